// Targeted releases end to end: real updaters (Update.exe on loopback) whose machines differ in
// operating-system version and language are each offered the release the manifest lists for them,
// and the profile file says which. The updater reads the kernel's version on Linux; the second
// machine's is made older with the kernel's own personality switch (setarch --uname-2.6).
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <fstream>
#include <string>
#include <vector>

#include "server_process.h"
#include "support/child_process.h"
#include "support/update_scenario.h"

namespace qx {
namespace {

using testing::ServerProcess;
using testing::UpdateScenario;

constexpr int32_t kEnglish = 1033;
constexpr int32_t kChinese = 2052;

// Runs the installation's Update.exe to its end, as a machine with an old kernel version when
// `old_version`; its exit code, or -1.
int RunUpdater(UpdateScenario& run, bool old_version) {
  testing::ChildOptions options = testing::Headless(run.Install(""));
  options.output = testing::Stream::kLog;
  options.errors = testing::Stream::kLog;
  options.log = run.Work("updater.log");
  utsname name{};
  uname(&name);
  const std::vector<std::string> arguments =
      old_version ? std::vector<std::string>{name.machine, "--uname-2.6", run.Install("Update.exe")}
                  : std::vector<std::string>{};
  testing::Child updater(old_version ? "setarch" : run.Install("Update.exe"), arguments, options);
  return updater.WaitFor(std::chrono::seconds(90)).value_or(-1);
}

// What the profile file says of each recorded Hello: "OSMAJOR.OSMINOR LANGUAGE RELEASE".
std::vector<std::string> Offered(const std::string& path) {
  auto number = [](const std::string& line, const std::string& key) {
    const size_t at = line.find("\"" + key + "\":");
    return at == std::string::npos ? std::string("?")
                                   : std::to_string(std::stol(line.substr(at + key.size() + 3)));
  };
  std::vector<std::string> seen;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("\"release\":\"");
    const std::string release =
        at == std::string::npos ? "?" : line.substr(at + 11, line.find('"', at + 11) - at - 11);
    seen.push_back(number(line, "osMajor") + "." + number(line, "osMinor") + " " +
                   number(line, "languageId") + " " + release);
  }
  return seen;
}

TEST(QxServerTargeting, EachRealUpdaterIsOfferedTheReleaseListedForItsMachine) {
  if (testing::RunToEnd("setarch", {"--help"}).exitCode != 0) GTEST_SKIP() << "setarch is not installed";
  utsname name{};
  uname(&name);
  const int kernel_major = std::atoi(name.release);
  ASSERT_GE(kernel_major, 3) << "the test tells machines apart by a kernel version of 3 or later";

  UpdateScenario run;
  run.InstallHost("2.5.9999");
  const std::string manifest = run.Work("offer.txt");
  const std::string profiles = run.Work("profiles.jsonl");
  std::ofstream(manifest)
      << "[release]  # Chinese machines first\nversion = 3.1.0\nsize_bytes = 1000\n"
         "os_min = 3.0\nlanguages = 2052\n"
         "[release]\nversion = 3.0.0\nsize_bytes = 1000\nos_min = 3.0\n"
         "[release]  # the last one for the old systems\nversion = 2.9.4\nsize_bytes = 1000\n"
         "os_max = 2.255\n";
  ServerProcess server({"--manifest", manifest, "--profiles", profiles});
  ASSERT_NE(server.port(), 0);
  run.UseUpdateServerPort(server.port());
  run.WriteUpdateIni();

  // Recorded above every release, so each run takes its verdict ("no update") and starts the host.
  const struct {
    int32_t language;
    bool oldVersion;
  } machines[] = {{kEnglish, false}, {kChinese, false}, {kEnglish, true}, {kChinese, true}};
  for (const auto& machine : machines) {
    run.WriteRecord(9, 0, 0, machine.language);
    EXPECT_EQ(RunUpdater(run, machine.oldVersion), 0) << testing::ReadText(run.Work("updater.log"));
  }
  server.Stop();
  const std::vector<std::string> offered = Offered(profiles);
  ASSERT_EQ(offered.size(), 4u);
  EXPECT_EQ(offered[0].substr(offered[0].find(' ')), " 1033 3.0.0") << offered[0];
  EXPECT_EQ(offered[1].substr(offered[1].find(' ')), " 2052 3.1.0") << offered[1];
  EXPECT_EQ(offered[2], "2.6 1033 2.9.4");
  EXPECT_EQ(offered[3], "2.6 2052 2.9.4");
  EXPECT_GE(std::atoi(offered[0].c_str()), 3) << offered[0];
}

}  // namespace
}  // namespace qx
