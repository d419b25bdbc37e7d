// Independent clients of qxstore: the storage vendor's Node.js SDK (ali-oss) and an S3 client
// (@aws-sdk/client-s3), installed from npm into a cache folder of the build the first time. Each
// runs GET, HEAD, a range, PUT, a multipart upload and a refused key against a qxstore with a
// read key and a write key (npm_clients.js). Without node, or with npm unreachable within its
// time, the test is skipped and says why.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "qxstore_process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

using qx::testing::Child;
using qx::testing::ChildOptions;
using qx::testing::Stream;

constexpr const char* kPackages[] = {"ali-oss@6.23.0", "@aws-sdk/client-s3@3.1200.0"};
constexpr const char* kWriteKeyId = "QXWRITE000000001";
constexpr const char* kWriteSecret = "qx-write-secret-for-the-sdks-01";
const fs::path kModules = fs::path(QX_BIN_DIR) / ".." / "npm-clients";

// Runs a program to its end within `limit`; its exit code, -1 when it did not end.
int RunBounded(const std::string& program, const std::vector<std::string>& args, const std::string& log,
               std::chrono::seconds limit) {
  ChildOptions options;
  options.output = Stream::kLog;
  options.errors = Stream::kLog;
  options.log = log;
  Child child(program, args, options);
  return child.WaitFor(limit).value_or(-1);
}

bool Installed() {
  return fs::exists(kModules / "node_modules" / "ali-oss" / "package.json") &&
         fs::exists(kModules / "node_modules" / "@aws-sdk" / "client-s3" / "package.json");
}

class NpmClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunBounded("node", {"--version"}, dir_.File("node.log"), std::chrono::seconds(20)) != 0)
      GTEST_SKIP() << "SKIPPED: node is not installed (scripts/bootstrap installs nodejs and npm)";
    if (!Installed()) {
      fs::create_directories(kModules);
      std::vector<std::string> args = {
          "install",   "--prefix",  kModules.string(),       "--no-audit",
          "--no-fund", "--no-save", "--fetch-timeout=60000", "--fetch-retries=1"};
      args.insert(args.end(), std::begin(kPackages), std::end(kPackages));
      const int code = RunBounded("npm", args, dir_.File("npm.log"), std::chrono::seconds(180));
      if (code != 0 || !Installed()) {
        GTEST_SKIP() << "SKIPPED: npm could not install the clients (exit " << code
                     << "): " << qx::testing::ReadText(dir_.File("npm.log")).substr(0, 2000);
      }
    }
    fs::create_directories(dir_.File("root/qx-bucket"));
    fs::create_directories(dir_.File("work"));
    qx::testing::WriteText(dir_.File("write.key"), std::string(kWriteSecret) + "\n");
    ASSERT_TRUE(
        store_.Start(dir_.File("root"), dir_.File("qxstore.log"),
                     {"--write-key-id", kWriteKeyId, "--write-key-secret-file", dir_.File("write.key")}));
  }

  qx::testing::TempDir dir_;
  qx::testing::QxStoreProcess store_;
};

TEST_F(NpmClientsTest, TheVendorSdkAndAnS3ClientReadAndWriteTheStore) {
  const std::string script = std::string(QX_SOURCE_DIR) + "/tests/integration/package_fetch/npm_clients.js";
  const int failures = RunBounded(
      "node",
      {script, kModules.string(), std::to_string(store_.port()), "qx-bucket", qx::testing::kStoreKeyId,
       qx::testing::kStoreSecret, kWriteKeyId, kWriteSecret, dir_.File("work")},
      dir_.File("clients.log"), std::chrono::seconds(120));
  const std::string output = qx::testing::ReadText(dir_.File("clients.log"));
  EXPECT_EQ(failures, 0) << output << "\nqxstore:\n" << qx::testing::ReadText(dir_.File("qxstore.log"));
  for (const char* check :
       {"ali-oss put", "ali-oss head", "ali-oss get", "ali-oss range", "ali-oss multipart",
        "ali-oss wrong secret refused", "ali-oss read key may not write", "s3 put", "s3 head", "s3 get",
        "s3 range", "s3 multipart", "s3 wrong secret refused", "s3 read key may not write"}) {
    EXPECT_NE(output.find(std::string("ok ") + check + "\n"), std::string::npos) << check << "\n" << output;
  }
}

}  // namespace
}  // namespace qx
