/*
 * Computes AWS Signature Version 4 for a request. SigV4Authorization drives the chain: canonical
 * request, its hash within the string to sign, a key derived from the secret and the scope, then
 * the final MAC. The URI, query and payload hash are used just as the request holds them, so the
 * caller must supply them in canonical form. The date and scope passed in must belong to the same
 * day.
 */
#include "storage/s3_signing.h"

#include <algorithm>
#include <cstdio>

#include "platform/civil_date.h"

namespace qx {
namespace {

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Trims blanks at both ends and folds inner runs of blanks into one space.
std::string CanonicalValue(const std::string& value) {
  std::string folded;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written when another character follows, which drops
      // trailing blanks; leading ones are never remembered. "  a \t b " becomes "a b".
      blank = !folded.empty();
      continue;
    }
    if (blank) folded.push_back(' ');
    blank = false;
    folded.push_back(c);
  }
  return folded;
}

std::vector<std::pair<std::string, std::string>> CanonicalHeaders(const SigV4Request& request) {
  std::vector<std::pair<std::string, std::string>> headers;
  // Names are lowered before the sort because capitals order differently: "X-Amz-Date" would come
  // before "host", but "x-amz-date" comes after it.
  for (const auto& [name, value] : request.headers) headers.emplace_back(Lower(name), CanonicalValue(value));
  std::sort(headers.begin(), headers.end());
  return headers;
}

// The raw digest bytes, not hex, serve as the next HMAC key. The size is passed because a digest
// may contain zero bytes.
std::string AsText(const platform::Sha256Digest& digest) {
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

std::string AmzDate(int64_t unixSeconds) {
  // Rounds down for times before 1970: -1 gives day -1 and second 86399. Time 0 gives
  // "19700101T000000Z".
  const int64_t days = unixSeconds / 86400 - (unixSeconds % 86400 < 0 ? 1 : 0);
  const int64_t seconds = unixSeconds - days * 86400;
  int64_t year;
  unsigned month, day;
  platform::CivilFromDays(days, &year, &month, &day);
  char text[40];
  std::snprintf(text, sizeof text, "%04lld%02u%02uT%02d%02d%02dZ", static_cast<long long>(year), month, day,
                static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60));
  return text;
}

// Lower case matters: the hash's hex text is itself signed, and the signature is compared as text.
// Percent escapes below use upper case instead.
std::string LowerHex(const uint8_t* data, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    text.push_back(kHex[data[i] >> 4]);
    text.push_back(kHex[data[i] & 15]);
  }
  return text;
}

// With `keepSlash`, for paths, "a/b c" becomes "a/b%20c"; without it, "a%2Fb%20c". A space is
// never written as '+'.
std::string SigV4UriEncode(const std::string& text, bool keepSlash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved || (keepSlash && c == '/')) {
      encoded.push_back(c);
    } else {
      const unsigned char byte = static_cast<unsigned char>(c);
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 15]);
    }
  }
  return encoded;
}

std::string SigV4SignedHeaders(const SigV4Request& request) {
  std::string names;
  // Uses the same sorted list as the canonical request, so the names announced match the header
  // lines signed, for example "host;x-amz-date".
  for (const auto& header : CanonicalHeaders(request)) {
    if (!names.empty()) names.push_back(';');
    names += header.first;
  }
  return names;
}

std::string SigV4CanonicalRequest(const SigV4Request& request) {
  std::string text = request.method + "\n" + request.canonicalUri + "\n" + request.canonicalQuery + "\n";
  for (const auto& [name, value] : CanonicalHeaders(request)) text += name + ":" + value + "\n";
  // Each header line already ends in a line break, so this one makes the empty line that closes
  // the header block.
  return text + "\n" + SigV4SignedHeaders(request) + "\n" + request.payloadHash;
}

std::string SigV4StringToSign(const std::string& amzDate, const SigV4Scope& scope,
                              const std::string& canonicalRequest) {
  // The canonical request enters the string to sign only as its SHA-256, so a change of one byte
  // in it changes the signature.
  const platform::Sha256Digest digest =
      platform::Sha256(reinterpret_cast<const uint8_t*>(canonicalRequest.data()), canonicalRequest.size());
  return "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope.Text() + "\n" + LowerHex(digest.data(), digest.size());
}

platform::Sha256Digest SigV4SigningKey(const std::string& secret, const SigV4Scope& scope) {
  // Each MAC is the key of the next, in the fixed order day, region, service. The secret enters
  // only this first step, and the final key holds for that one scope.
  const platform::Sha256Digest day = platform::HmacSha256("AWS4" + secret, scope.day);
  const platform::Sha256Digest region = platform::HmacSha256(AsText(day), scope.region);
  const platform::Sha256Digest service = platform::HmacSha256(AsText(region), scope.service);
  return platform::HmacSha256(AsText(service), "aws4_request");
}

std::string SigV4Signature(const platform::Sha256Digest& signingKey, const std::string& stringToSign) {
  const platform::Sha256Digest mac = platform::HmacSha256(AsText(signingKey), stringToSign);
  return LowerHex(mac.data(), mac.size());
}

std::string SigV4Authorization(const std::string& accessKeyId, const std::string& secret,
                               const SigV4Scope& scope, const std::string& amzDate,
                               const SigV4Request& request) {
  const std::string string_to_sign = SigV4StringToSign(amzDate, scope, SigV4CanonicalRequest(request));
  // The scope text here must equal the one inside the string to sign; both come from the same
  // `scope`. The secret itself is not part of the value, only the signature made with it.
  return "AWS4-HMAC-SHA256 Credential=" + accessKeyId + "/" + scope.Text() +
         ",SignedHeaders=" + SigV4SignedHeaders(request) +
         ",Signature=" + SigV4Signature(SigV4SigningKey(secret, scope), string_to_sign);
}

}  // namespace qx
