// Fetching the announced package from object storage into one contiguous image.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "package/storage_client.h"
#include "settings/deployment_settings.h"

namespace qx {

// The fault message of a failed fetch or a rejected package, by language (Chinese in GBK).
extern const char kFaultMessageEnglish[];
extern const char kFaultMessageChinese[];
const char* FaultMessage(bool chinese);

// Everything a download holds; released as a whole by the installation.
struct PackageDownload {
  // The body of the package object as it arrived.
  std::vector<std::vector<uint8_t>> bodyBuffers;
  // The joined body followed by one zero byte.
  std::vector<uint8_t> image;
  uint32_t size = 0;
  // The object "<key>.sig"; empty when it could not be fetched.
  std::vector<uint8_t> signature;
};

// The storage options and bucket for the installation's language.
StorageOptions StorageOptionsFor(const DeploymentSettings& settings, bool chinese);
const std::string& BucketFor(const DeploymentSettings& settings, bool chinese);

// The object key that the run state announces.
std::string AnnouncedPackageKey();

// Fetches the announced package and its signature object. On a failed fetch of the package it
// writes the fault message into the status line and returns null; UpdateState stays as it is.
// ReceivedBytes follows the joining of the body, buffer by buffer.
std::unique_ptr<PackageDownload> DownloadPackage(const DeploymentSettings& settings,
                                                 const platform::HttpTransferLimits& limits = {});

}  // namespace qx
