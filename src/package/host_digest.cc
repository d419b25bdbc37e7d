#include "package/host_digest.h"

#include <thread>

#include "package/delta_download.h"

namespace qx {

HostDigestTask::~HostDigestTask() {
  std::unique_lock<std::mutex> hold(lock_);
  done_.wait(hold, [this] { return !started_ || finished_; });
}

void HostDigestTask::Start(platform::FileSystem& fs, const std::string& folder) {
  std::lock_guard<std::mutex> hold(lock_);
  if (started_) return;
  started_ = true;
  folder_ = folder;
  // Detached: a run that never fetches does not ask for the digest, and a joinable thread nobody
  // joins is a leak at exit. The destructor waits for the hashing instead.
  std::thread([this, &fs, folder] {
    platform::Sha256Digest digest{};
    const bool hashed = HashHostExecutable(fs, folder, &digest);
    std::lock_guard<std::mutex> done(lock_);
    digest_ = digest;
    hashed_ = hashed;
    finished_ = true;
    done_.notify_all();
  }).detach();
}

bool HostDigestTask::Get(platform::FileSystem& fs, const std::string& folder,
                         platform::Sha256Digest* digest) {
  {
    std::unique_lock<std::mutex> hold(lock_);
    if (started_ && folder_ == folder) {
      done_.wait(hold, [this] { return finished_; });
      *digest = digest_;
      return hashed_;
    }
  }
  return HashHostExecutable(fs, folder, digest);
}

}  // namespace qx
