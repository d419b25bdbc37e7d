// Where an object lives: the endpoint setting's parts, the names the service accepts, and the URL
// of an object in virtual-host or path style.
#pragma once

#include <string>

namespace qx {

// The parts of an endpoint setting.
struct StorageEndpoint {
  bool https = false;
  std::string host;  // lower case; an IPv6 address keeps its brackets
  std::string port;  // digits, or empty
  bool hostIsAddress = false;

  std::string Authority() const { return port.empty() ? host : host + ":" + port; }
};

// False for an endpoint that is not [http[s]://]host[:port][/].
bool ParseStorageEndpoint(const std::string& text, StorageEndpoint* endpoint);

// Bucket names of the service: 3 to 63 of a-z, 0-9 and '-', not starting or ending with '-'.
bool IsValidBucketName(const std::string& bucket);

// Object keys: 1 to 1023 bytes, no control characters, not starting with '/' or '\'.
bool IsValidObjectKey(const std::string& key);

// Percent-encodes a key for the request path; unreserved characters and '/' stay as they are.
std::string EncodeObjectKey(const std::string& key);

// The URL of an object: virtual-host style (bucket.host), or path style (host/bucket) when the
// endpoint's host is an IP address.
std::string ObjectUrl(const StorageEndpoint& endpoint, const std::string& bucket, const std::string& key);

}  // namespace qx
