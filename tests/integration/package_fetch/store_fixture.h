// The fixture of the download tests against qxstore: a signing key for the whole suite, a store
// folder with a bucket per region, an installation folder, one qxstore answering for both regions
// and the deployment settings that point at it.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "integration/package_fetch/qxstore_process.h"
#include "package/package_download.h"
#include "package/package_update.h"
#include "settings/deployment_settings.h"
#include "unit/package_fetch/fetch_support.h"

namespace qx::testing {

constexpr const char* kBucketCn = "qx-update-cn-main";
constexpr const char* kBucketHk = "qx-update-hk";

class StoreFixture : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    ASSERT_TRUE(InitializeStorageClient());
    signer_ = new PackageSigner();
  }
  static void TearDownTestSuite() {
    delete signer_;
    signer_ = nullptr;
    TeardownStorageClient();
  }

  fs::path Root() const { return folder_.path() / "root"; }
  fs::path Installation() const { return folder_.path() / "installation"; }
  std::string StoreLog() const { return (folder_.path() / "qxstore.log").string(); }

  // Starts the store: the mainland endpoint in path style, Hong Kong in virtual-host style.
  void StartStoreForBothRegions(const std::vector<std::string>& flags) {
    store_ = std::make_unique<QxStoreProcess>();
    ASSERT_TRUE(store_->Start(Root().string(), StoreLog(), flags));
    settings_.endpointCn = store_->PathStyleEndpoint();
    settings_.endpointHk = store_->VirtualHostEndpoint();
    settings_.bucketCn = kBucketCn;
    settings_.bucketHk = kBucketHk;
    settings_.accessKeyId = kStoreKeyId;
    settings_.accessKeySecret = kStoreSecret;
    settings_.publicKey = signer_->publicKey();
  }

  // Quick back-off: the policy's shape with waits a test can afford.
  FetchEnvironment QuickEnvironment() const {
    FetchEnvironment environment;
    environment.folder = Installation().string() + "/";
    environment.retry.backoffMillis = {10, 20, 40, 80};
    return environment;
  }

  // The store's log lines from byte `from` on that ask for exactly `key`.
  std::vector<std::string> StoreRequestsFrom(uintmax_t from, const std::string& key) const {
    std::ifstream in(StoreLog());
    in.seekg(static_cast<std::streamoff>(from));
    std::vector<std::string> lines;
    const std::string needle = "/" + key + " ";
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  static inline PackageSigner* signer_ = nullptr;
  TempDir folder_;
  std::unique_ptr<QxStoreProcess> store_;
  DeploymentSettings settings_;
};

}  // namespace qx::testing
