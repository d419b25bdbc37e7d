/*
 * Checks folder locking: a folder has one holder for as long as the returned object lives, and a
 * second try meanwhile yields null.
 */
#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qx::platform {
namespace {

using qx::testing::TempDir;

TEST(InstanceLockTest, OneHolderPerFolderUntilReleased) {
  TempDir first, second;
  std::unique_ptr<InstanceLock> held = TryLockFolder(first.path().string());
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(TryLockFolder(first.path().string()), nullptr);
  // Another installation is not blocked.
  EXPECT_NE(TryLockFolder(second.path().string()), nullptr);
  held.reset();
  // This lock is a temporary and ends with the statement.
  EXPECT_NE(TryLockFolder(first.path().string()), nullptr);
}

TEST(InstanceLockTest, AMissingFolderCannotBeLocked) {
  EXPECT_EQ(TryLockFolder("/nonexistent/qx-folder"), nullptr);
}

}  // namespace
}  // namespace qx::platform
