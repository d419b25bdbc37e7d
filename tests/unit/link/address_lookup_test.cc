// The public-address lookup over pages and a clock of the test's own: the budget ends a lookup
// whose pages never answer, in no wall time, and an answer that the order settles ends it at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "link/address_discovery.h"
#include "support/fake_env.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using qx::testing::FakeClock;
using qx::testing::FakeEnv;
using qx::testing::FixedWebPage;
using qx::testing::SilentWebPage;

// Counts the pages that are gone, so the test ends only when no page thread still needs it.
class TrackedPage : public platform::WebPage {
 public:
  TrackedPage(std::unique_ptr<platform::WebPage> page, std::atomic<int>& closed)
      : page_(std::move(page)), closed_(closed) {}
  ~TrackedPage() override { ++closed_; }
  size_t Read(char* buffer, size_t length) override { return page_->Read(buffer, length); }
  bool Failed() const override { return page_->Failed(); }

 private:
  std::unique_ptr<platform::WebPage> page_;
  std::atomic<int>& closed_;
};

TEST(AddressLookupTest, TheBudgetOrTheSettledOrderEndsTheLookup) {
  struct Case {
    const char* what;
    FakeClock::Mode mode;
    const char* answers[kEchoServices];  // null: the page never answers
    const char* expected;
    int64_t elapsedMillis;
  };
  const Case cases[] = {
      {"no page answers: the whole budget",
       FakeClock::Mode::kSleepsAdvance,
       {nullptr, nullptr, nullptr},
       "0.0.0.0",
       5000},
      {"the first page in the order answers: no waiting for the others",
       FakeClock::Mode::kTestAdvances,
       {nullptr, nullptr, "203.0.113.7"},
       "203.0.113.7",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEnv env(c.mode);
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    env.openWebPage = [&](const std::string& url, const platform::CancelSignal* cancel) {
      ++opened;
      const char* answer = c.answers[url.back() - '0'];
      std::unique_ptr<platform::WebPage> page;
      if (answer != nullptr) {
        page = std::make_unique<FixedWebPage>(answer);
      } else {
        page = std::make_unique<SilentWebPage>(cancel);
      }
      return std::make_unique<TrackedPage>(std::move(page), closed);
    };
    const std::string urls[kEchoServices] = {"http://echo/0", "http://echo/1", "http://echo/2"};
    const int64_t start = env.clock.NowMillis();
    EXPECT_EQ(LookUpPublicAddress(env, urls, 5000ms), c.expected);
    EXPECT_EQ(env.clock.NowMillis() - start, c.elapsedMillis);
    // Every page is opened and, cancelled or answered, closed again.
    for (int i = 0; i < 5000 && closed < static_cast<int>(kEchoServices); ++i)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(opened.load(), static_cast<int>(kEchoServices));
    EXPECT_EQ(closed.load(), static_cast<int>(kEchoServices));
  }
}

}  // namespace
}  // namespace qx
