/*
 * Signs storage requests by appending the headers that date and authenticate them, in the scheme
 * of the identity's provider. SignRequest picks the signer, which turns the request's time into
 * date text once, builds the text to sign and derives the Authorization value from it. The
 * canonical builders sort the query for signing, while QueryText writes it for the URL in the
 * order given. The caller must send the same values that were signed.
 */
#include "storage/signer.h"

#include <algorithm>

#include "storage/http_date.h"
#include "storage/oss_signing.h"
#include "storage/s3_signing.h"

namespace qx {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The Date header repeats the exact text that was signed, since the server computes its own
// signature from the header it receives.
void SignOss(const SigningIdentity& identity, const RequestToSign& request, platform::HttpHeaders* headers) {
  const std::string date = FormatHttpDate(request.unixSeconds);
  const std::string string_to_sign =
      StringToSign(request.method, request.contentMd5, request.contentType, date, {},
                   OssCanonicalResource(request.bucket, request.key, request.query));
  headers->emplace_back("Date", date);
  headers->emplace_back("Authorization",
                        AuthorizationV1(identity.accessKeyId, identity.accessKeySecret, string_to_sign));
}

void SignS3(const SigningIdentity& identity, const RequestToSign& request, platform::HttpHeaders* headers) {
  const std::string amz_date = AmzDate(request.unixSeconds);
  SigV4Request canonical;
  canonical.method = request.method;
  canonical.canonicalUri = request.path;
  canonical.canonicalQuery = SigV4CanonicalQuery(request.query);
  canonical.payloadHash = kUnsignedPayload;
  canonical.headers = {
      {"host", request.host}, {"x-amz-content-sha256", kUnsignedPayload}, {"x-amz-date", amz_date}};
  // Content type and MD5 are signed only when set. They are not appended to `headers` here, so the
  // caller has to send them, and the host, with these same values.
  if (!request.contentType.empty()) canonical.headers.emplace_back("content-type", request.contentType);
  if (!request.contentMd5.empty()) canonical.headers.emplace_back("content-md5", request.contentMd5);
  // The day is cut from the front of the timestamp, the eight characters before the 'T', so scope
  // and x-amz-date cannot disagree around midnight.
  const SigV4Scope scope{amz_date.substr(0, 8), identity.region, "s3"};
  headers->emplace_back("x-amz-date", amz_date);
  headers->emplace_back("x-amz-content-sha256", kUnsignedPayload);
  headers->emplace_back("Authorization", SigV4Authorization(identity.accessKeyId, identity.accessKeySecret,
                                                            scope, amz_date, canonical));
}

}  // namespace

const char* StorageProviderName(StorageProvider provider) {
  return provider == StorageProvider::kS3 ? "s3" : "oss";
}

bool ParseStorageProvider(const std::string& name, StorageProvider* provider) {
  const std::string lower = Lower(name);
  if (lower == "oss") {
    *provider = StorageProvider::kOss;
  } else if (lower == "s3") {
    *provider = StorageProvider::kS3;
  } else {
    // `provider` keeps its former value here.
    return false;
  }
  return true;
}

std::string OssCanonicalResource(const std::string& bucket, const std::string& key, const Query& query) {
  // Sorts a copy, as the URL keeps the caller's order: bucket "b", key "k" and {"uploadId", "x"},
  // {"partNumber", "1"} give "/b/k?partNumber=1&uploadId=x". Values go in unencoded.
  Query sorted = query;
  std::sort(sorted.begin(), sorted.end());
  std::string resource = "/" + bucket + "/" + key;
  char separator = '?';
  for (const auto& [name, value] : sorted) {
    resource += separator + name + (value.empty() ? "" : "=" + value);
    separator = '&';
  }
  return resource;
}

std::string SigV4CanonicalQuery(const Query& query) {
  std::vector<std::string> pairs;
  // Encoding comes before sorting because the order is that of the encoded text. The '=' stays
  // even for an empty value, so {"uploads", ""} is signed as "uploads=" though QueryText sends
  // "?uploads".
  for (const auto& [name, value] : query)
    pairs.push_back(SigV4UriEncode(name, false) + "=" + SigV4UriEncode(value, false));
  std::sort(pairs.begin(), pairs.end());
  std::string text;
  for (const std::string& pair : pairs) text += (text.empty() ? "" : "&") + pair;
  return text;
}

std::string QueryText(const Query& query) {
  std::string text;
  for (const auto& [name, value] : query) {
    text += (text.empty() ? "?" : "&") + SigV4UriEncode(name, false);
    if (!value.empty()) text += "=" + SigV4UriEncode(value, false);
  }
  return text;
}

void SignRequest(const SigningIdentity& identity, const RequestToSign& request,
                 platform::HttpHeaders* headers) {
  if (!SignsRequests(identity)) return;
  switch (identity.provider) {
    case StorageProvider::kOss:
      return SignOss(identity, request, headers);
    case StorageProvider::kS3:
      return SignS3(identity, request, headers);
  }
}

}  // namespace qx
