// Objects whose signature failed are not fetched again and again: the key of each is kept in
// update.state with its ETag and a digest of the signature it failed against, and the object is
// fetched again only once either has changed (the publisher replaced the object or re-signed
// it) or a day has passed. Whether the object changed is asked with a HEAD, which has no body.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/object_download.h"
#include "package/package_download.h"

namespace qx {

// What a rejection is remembered by: the object's ETag and the start of the SHA-256 of its
// signature object.
std::string RejectionTag(const std::string& etag, const std::vector<uint8_t>& signature);

// True when `source`'s object was rejected less than a day ago against the same signature and
// its ETag is still the same (or cannot be asked for now): it is not fetched. The log says which.
bool StillRejected(const ObjectSource& source, const std::vector<uint8_t>& signature,
                   const FetchEnvironment& environment);

// Remembers that the object of `source` at `etag` failed `signature`.
void RememberRejected(const ObjectSource& source, const std::string& etag,
                      const std::vector<uint8_t>& signature, const FetchEnvironment& environment);

// A verified object is no longer held against its key.
void ForgetRejected(const ObjectSource& source, const FetchEnvironment& environment);

}  // namespace qx
