// Request signing of the object storage service, header signature version 1.
#pragma once

#include <map>
#include <string>

namespace qx {

// The string to sign. `ossHeaders` maps lower-case x-oss-* names to their values; `resource` is
// the canonical resource ("/bucket/key").
std::string StringToSign(const std::string& method, const std::string& contentMd5,
                         const std::string& contentType, const std::string& date,
                         const std::map<std::string, std::string>& ossHeaders, const std::string& resource);

// Base64 of HMAC-SHA1 of `stringToSign` under the secret.
std::string SignatureV1(const std::string& accessKeySecret, const std::string& stringToSign);

// The Authorization header value: "OSS " id ":" signature.
std::string AuthorizationV1(const std::string& accessKeyId, const std::string& accessKeySecret,
                            const std::string& stringToSign);

}  // namespace qx
