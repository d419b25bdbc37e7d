// Request signing of S3-compatible stores, Signature Version 4 (HMAC-SHA256 over a canonical
// request, with a key derived from the secret, the day, the region and the service).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto.h"

namespace qx {

// The payload hash of a request whose body is not part of the signature.
constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";

// The parts of a request that the signature covers.
struct SigV4Request {
  std::string method;
  std::string canonicalUri;    // the path, percent-encoded once ("/bucket/key")
  std::string canonicalQuery;  // sorted name=value pairs joined by '&', or empty
  // The signed headers, in any order and letter case; values are trimmed and inner runs of
  // blanks folded into one, as the algorithm asks.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payloadHash;  // lower-case hex SHA-256 of the body, or kUnsignedPayload
};

// Where a signature is valid: "YYYYMMDD/region/service/aws4_request".
struct SigV4Scope {
  std::string day;  // YYYYMMDD
  std::string region;
  std::string service = "s3";

  std::string Text() const { return day + "/" + region + "/" + service + "/aws4_request"; }
};

// "YYYYMMDDTHHMMSSZ" for a time in seconds since 1970 (the x-amz-date header).
std::string AmzDate(int64_t unixSeconds);

std::string SigV4CanonicalRequest(const SigV4Request& request);

// The lower-case names of the signed headers, sorted and joined by ';'.
std::string SigV4SignedHeaders(const SigV4Request& request);

std::string SigV4StringToSign(const std::string& amzDate, const SigV4Scope& scope,
                              const std::string& canonicalRequest);

platform::Sha256Digest SigV4SigningKey(const std::string& secret, const SigV4Scope& scope);

// Lower-case hex of HMAC-SHA256 of the string to sign under the signing key.
std::string SigV4Signature(const platform::Sha256Digest& signingKey, const std::string& stringToSign);

// The Authorization header value of a request signed at `amzDate` in `scope`.
std::string SigV4Authorization(const std::string& accessKeyId, const std::string& secret,
                               const SigV4Scope& scope, const std::string& amzDate,
                               const SigV4Request& request);

// Lower-case hex of bytes.
std::string LowerHex(const uint8_t* data, size_t size);

// Percent-encodes text as the algorithm asks: unreserved characters stay, '/' stays when
// `keepSlash`, every other byte becomes %XX with upper-case hex.
std::string SigV4UriEncode(const std::string& text, bool keepSlash);

}  // namespace qx
