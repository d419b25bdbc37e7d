// The SHA-256 of the host executable (the delta's name needs it), computed on a thread of its own
// while the run waits anyway, so that it adds nothing to the time from the offer to the update.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/crypto.h"
#include "platform/fs.h"

namespace qx {

class HostDigestTask {
 public:
  HostDigestTask() = default;
  // Waits for a hashing under way: it reads a local file and ends by itself.
  ~HostDigestTask();
  HostDigestTask(const HostDigestTask&) = delete;
  HostDigestTask& operator=(const HostDigestTask&) = delete;

  // Starts hashing the host executable in `folder` through `fs`, which must outlive the task. Only
  // the first call starts anything; safe from any thread.
  void Start(platform::FileSystem& fs, const std::string& folder);

  // The digest as HashHostExecutable gives it: the result of the hashing Start began (waited
  // for), or, without Start, hashed now on the calling thread.
  bool Get(platform::FileSystem& fs, const std::string& folder, platform::Sha256Digest* digest);

 private:
  std::mutex lock_;
  std::condition_variable done_;
  bool started_ = false;
  bool finished_ = false;
  bool hashed_ = false;
  std::string folder_;
  platform::Sha256Digest digest_{};
};

}  // namespace qx
