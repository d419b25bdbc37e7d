#include "package/host_digest.h"

#include "package/delta_download.h"

namespace qx {

HostDigestTask::~HostDigestTask() {
  if (thread_.joinable()) thread_.join();
}

void HostDigestTask::Start(platform::FileSystem& fs, const std::string& folder) {
  std::lock_guard<std::mutex> hold(lock_);
  if (started_) return;
  started_ = true;
  folder_ = folder;
  thread_ = std::thread([this, &fs, folder] {
    platform::Sha256Digest digest{};
    const bool hashed = HashHostExecutable(fs, folder, &digest);
    std::lock_guard<std::mutex> done(lock_);
    digest_ = digest;
    hashed_ = hashed;
    finished_ = true;
    done_.notify_all();
  });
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
