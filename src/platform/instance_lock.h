// Single-instance lock, one per installation folder: held by the running updater until the
// process ends, released by the OS when it dies. Not inherited by started programs.
#pragma once

#include <memory>
#include <string>

namespace qx::platform {

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// Takes the lock of `folder` without waiting. Returns null when another process holds it.
std::unique_ptr<InstanceLock> TryLockFolder(const std::string& folder);

}  // namespace qx::platform
