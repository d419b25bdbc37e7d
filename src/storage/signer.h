// The provider's request signer, chosen by the storage options: header signature version 1 of
// the object storage service, Signature Version 4 of S3-compatible stores, or no signature at all
// (a public bucket, or a CDN in front of one) when no key pair is configured. A new provider is
// one more StorageProvider value and one more signer in signer.cc.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_client.h"

namespace qx {

enum class StorageProvider {
  kOss,  // header signature version 1 (Authorization: OSS id:signature, with Date)
  kS3,   // Signature Version 4 (AWS4-HMAC-SHA256, x-amz-date, UNSIGNED-PAYLOAD)
};

// "oss" or "s3".
const char* StorageProviderName(StorageProvider provider);
// False for a name that is none of them (compared without regard to letter case).
bool ParseStorageProvider(const std::string& name, StorageProvider* provider);

// Whose request it is: the provider, the key pair (both empty: unsigned) and, for S3, the region.
struct SigningIdentity {
  StorageProvider provider = StorageProvider::kOss;
  std::string accessKeyId;
  std::string accessKeySecret;
  std::string region;
};

// What a signature covers, as the request is sent.
struct RequestToSign {
  std::string method;
  std::string bucket;  // empty for an unsigned request straight to an endpoint (a CDN)
  std::string key;
  // Sub-resources in the order they are sent, e.g. {"partNumber", "1"}, {"uploadId", id}; an
  // empty value is sent as the bare name ("?uploads").
  std::vector<std::pair<std::string, std::string>> query;
  std::string contentType;
  std::string contentMd5;  // base64 of the body's MD5, or empty
  std::string host;        // the Host header as the transport sends it
  std::string path;        // the percent-encoded path of the URL
  int64_t unixSeconds = 0;
};

// Whether the identity has a key pair to sign with.
inline bool SignsRequests(const SigningIdentity& identity) {
  return !identity.accessKeyId.empty() || !identity.accessKeySecret.empty();
}

// The headers that date and authenticate the request, appended to `headers` (none when the
// identity has no key pair).
void SignRequest(const SigningIdentity& identity, const RequestToSign& request,
                 platform::HttpHeaders* headers);

// The OSS canonical resource: "/bucket/key" and the sorted sub-resources.
std::string OssCanonicalResource(const std::string& bucket, const std::string& key,
                                 const std::vector<std::pair<std::string, std::string>>& query);

// The SigV4 canonical query: names and values encoded, sorted, "name=value" joined by '&'.
std::string SigV4CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

// The query text of a URL for the sub-resources ("?uploads", "?partNumber=1&uploadId=x"), or "".
std::string QueryText(const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace qx
