// Shared pieces of the download and installation tests: a snapshot of a folder's files, a
// signing key, sample executables and the run state of an announced update.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "package/package_download.h"
#include "package/package_update.h"
#include "package/signature.h"
#include "platform/base64.h"
#include "platform/signing.h"
#include "settings/settings_record.h"
#include "support/temp_dir.h"

namespace qx::testing {

namespace fs = std::filesystem;

inline std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Every regular file under `folder` by its relative name, with its contents.
inline std::map<std::string, std::vector<uint8_t>> Snapshot(const fs::path& folder) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = ReadBytes(entry.path());
  }
  return files;
}

// A sample executable: text-like runs (coded blocks) mixed with noise (raw blocks).
inline std::vector<uint8_t> SampleExecutable(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    const bool noisy = (i / 65536) % 3 == 2;
    bytes[i] = noisy ? static_cast<uint8_t>(state >> 16)
                     : static_cast<uint8_t>("MZ host code "[i % 13] + (i / 997) % 3);
  }
  return bytes;
}

// A signing key pair kept in a folder of its own.
// The package of `request` fetched and installed, as a run without a delta does it.
inline platform::Status FetchAndInstallPackage(const DeploymentSettings& settings,
                                               const PackageRequest& request,
                                               const FetchEnvironment& environment) {
  FetchedPackage package;
  const platform::Status fetched = FetchVerifiedPackage(settings, request, environment, &package);
  return fetched.ok() ? InstallVerifiedPackage(package.path, environment) : fetched;
}

// The offered update fetched the cheapest way and installed, as the run does it.
inline platform::Status FetchAndInstallUpdate(const DeploymentSettings& settings,
                                              const PackageRequest& request,
                                              const FetchEnvironment& environment) {
  FetchedUpdate update;
  const platform::Status fetched = FetchOfferedUpdate(settings, request, environment, &update);
  return fetched.ok() ? InstallFetchedUpdate(update, environment) : fetched;
}

class PackageSigner {
 public:
  PackageSigner() {
    std::vector<uint8_t> point;
    ok_ = platform::GenerateSigningKey(PemPath(), &point).ok();
    publicKey_ = EncodeBase64(point.data(), point.size());
  }
  bool ok() const { return ok_; }
  const std::string& publicKey() const { return publicKey_; }

  std::vector<uint8_t> Sign(const std::string& key, const std::vector<uint8_t>& package) const {
    const std::vector<uint8_t> message = SignedPackageMessage(key, package.data(), package.size());
    platform::EcdsaP256Signature signature{};
    if (!platform::SignEcdsaP256(PemPath(), message.data(), message.size(), &signature).ok()) return {};
    return {signature.begin(), signature.end()};
  }

 private:
  std::string PemPath() const { return (folder_.path() / "signer.pem").string(); }

  TempDir folder_;
  bool ok_ = false;
  std::string publicKey_;
};

constexpr const char* kPackageKey = "qx/2/6.0.BIN";
constexpr int32_t kEnglish = 1033;

}  // namespace qx::testing
