/*
 * Builds the text that a version 1 signature covers, signs it with HMAC-SHA1 and wraps the result
 * as an Authorization value. The fields signed must equal those sent, or the service computes
 * another signature.
 */
#include "storage/oss_signing.h"

#include "platform/base64.h"
#include "platform/crypto.h"

namespace qx {

std::string StringToSign(const std::string& method, const std::string& contentMd5,
                         const std::string& contentType, const std::string& date,
                         const std::map<std::string, std::string>& ossHeaders, const std::string& resource) {
  // An empty MD5 or content type still keeps its line.
  std::string text = method + "\n" + contentMd5 + "\n" + contentType + "\n" + date + "\n";
  // The map yields the names in sorted order, as the signature requires.
  for (const auto& [name, value] : ossHeaders) text += name + ":" + value + "\n";
  return text + resource;
}

std::string SignatureV1(const std::string& accessKeySecret, const std::string& stringToSign) {
  const platform::Sha1Digest digest = platform::HmacSha1(accessKeySecret, stringToSign);
  return EncodeBase64(digest.data(), digest.size());
}

std::string AuthorizationV1(const std::string& accessKeyId, const std::string& accessKeySecret,
                            const std::string& stringToSign) {
  return "OSS " + accessKeyId + ":" + SignatureV1(accessKeySecret, stringToSign);
}

}  // namespace qx
