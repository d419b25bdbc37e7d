#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/instance_lock.h"

namespace qx::platform {
namespace {

// flock on the installation folder itself: no lock file to leave behind, released by the
// kernel when the process dies, and close-on-exec keeps it out of the host application.
class FolderLock : public InstanceLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {}
  ~FolderLock() override { close(fd_); }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<InstanceLock> TryLockFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<FolderLock>(fd);
}

}  // namespace qx::platform
