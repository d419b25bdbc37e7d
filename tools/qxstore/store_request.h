// The steps every answer of the store shares: where a request points, who signed it, the error
// documents, and the names of object files. Used by the reads (object_store.cc) and the writes
// (object_writes.cc).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "object_store.h"

namespace qx::store {

// Where a request points: the Host without its port, the decoded path, its bucket and key, and
// the decoded query.
struct StoreTarget {
  std::string host;
  std::string path;
  std::string bucket;
  std::string key;
  std::vector<std::pair<std::string, std::string>> query;

  bool Has(const std::string& name) const {
    for (const auto& pair : query) {
      if (pair.first == name) return true;
    }
    return false;
  }
  std::string Value(const std::string& name) const {
    for (const auto& pair : query) {
      if (pair.first == name) return pair.second;
    }
    return "";
  }
};

// The service's XML error document.
StoreAnswer Error(int status, const std::string& code, const std::string& message,
                  const std::string& requestId, const std::string& host,
                  const std::map<std::string, std::string>& extra = {});

// A request's target; an answer other than 200 is its refusal (bad URI, query, bucket).
StoreAnswer ParseTarget(const StoreRequest& request, const StoreConfig& config, const std::string& requestId,
                        StoreTarget* target);

// Checks the request's signature (OSS v1 or SigV4) against the read and write keys; an answer
// other than a bare 200 is its refusal. `needWrite`: only the write key will do.
StoreAnswer Authenticate(const StoreConfig& config, const StoreRequest& request, const StoreTarget& target,
                         int64_t now, const std::string& requestId, bool needWrite);

// Whether an answer is the bare 200 of a step that let the request through.
inline bool IsAccepted(const StoreAnswer& answer) { return answer.status == 200 && !answer.body; }

// The file of an object: false for a key that is not safe or leaves its bucket folder.
bool ResolveObjectPath(const StoreConfig& config, const StoreTarget& target, std::filesystem::path* file);

// A key that names a file under its bucket folder: no empty, "." or ".." segments, no
// backslash or control characters.
bool IsSafeKey(const std::string& key);

// Compares in full whatever differs first, so the time does not tell how much matched.
bool SameText(const std::string& a, const std::string& b);

// A strong entity tag from what changes whenever the file is rewritten or replaced: its size,
// its modification time to the nanosecond, its inode and device. The contents are not read.
std::string EntityTag(const struct stat& info);

// Base64 of the MD5 of an open object's bytes (remembered per entity tag).
std::string ObjectMd5Base64(const ObjectFile& object);

}  // namespace qx::store
