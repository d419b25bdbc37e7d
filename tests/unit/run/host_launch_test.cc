// Starting the host application through the Env: the program and affinity asked for, the pause
// before waiting for it, and a host that cannot be started.
#include "run/host_launch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/fake_env.h"

namespace qx {
namespace {

using qx::testing::FakeEnv;

// A host that exits as soon as it is waited for; notes the clock at that moment.
class InstantHost : public platform::ChildProcess {
 public:
  InstantHost(FakeEnv& env, int64_t* waitedAt) : env_(env), waited_at_(waitedAt) {}
  int Wait() override {
    *waited_at_ = env_.clock.NowMillis();
    return 0;
  }

 private:
  FakeEnv& env_;
  int64_t* waited_at_;
};

TEST(HostLaunchTest, StartsTheHostWithTheAffinityAndWaitsForItAfterThePause) {
  struct Case {
    const char* what;
    bool starts;
    platform::CpuSet affinity;
  };
  const Case cases[] = {
      {"inherited affinity", true, {}},
      {"the affinity at the updater's start", true, {0, 2}},
      {"a host that cannot be started", false, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEnv env;
    const int64_t start = env.clock.NowMillis();
    std::string started_path;
    platform::CpuSet started_affinity{-1};
    int64_t waited_at = -1;
    env.startProgram = [&](const std::string& path, const platform::CpuSet& affinity) {
      started_path = path;
      started_affinity = affinity;
      return c.starts ? std::make_unique<InstantHost>(env, &waited_at) : nullptr;
    };
    LaunchHostApplication(env, c.affinity);
    EXPECT_EQ(started_path, kHostExecutable);
    EXPECT_EQ(started_affinity, c.affinity);
    EXPECT_EQ(env.clock.NowMillis() - start, 200);
    EXPECT_EQ(waited_at, c.starts ? start + 200 : -1);
  }
}

}  // namespace
}  // namespace qx
