#include "package/package_download.h"

#include <cstring>

#include "run/run_state.h"
#include "settings/settings_record.h"

namespace qx {
namespace {

// A signature object is 64 bytes; anything much larger is not one.
constexpr int64_t kSignatureObjectLimit = 4096;

}  // namespace

const char kFaultMessageEnglish[] = "File fault, please try again later.";
// "更新文件存在故障, 请稍后再试。" in GBK.
const char kFaultMessageChinese[] =
    "\xB8\xFC\xD0\xC2\xCE\xC4\xBC\xFE\xB4\xE6\xD4\xDA\xB9\xCA\xD5\xCF, "
    "\xC7\xEB\xC9\xD4\xBA\xF3\xD4\xD9\xCA\xD4\xA1\xA3";

const char* FaultMessage(bool chinese) { return chinese ? kFaultMessageChinese : kFaultMessageEnglish; }

StorageOptions StorageOptionsFor(const DeploymentSettings& settings, bool chinese) {
  StorageOptions options;
  options.endpoint = chinese ? settings.endpointCn : settings.endpointHk;
  options.accessKeyId = settings.accessKeyId;
  options.accessKeySecret = settings.accessKeySecret;
  options.cname = false;
  return options;
}

const std::string& BucketFor(const DeploymentSettings& settings, bool chinese) {
  return chinese ? settings.bucketCn : settings.bucketHk;
}

std::string AnnouncedPackageKey() {
  const char* key = TheRunState().PackageKey;
  return std::string(key, strnlen(key, kPackageKeySize));
}

std::unique_ptr<PackageDownload> DownloadPackage(const DeploymentSettings& settings,
                                                 const platform::HttpTransferLimits& limits) {
  RunState& state = TheRunState();
  const bool chinese = IsChinese(TheSettingsRecord());
  StorageOptions options = StorageOptionsFor(settings, chinese);
  options.limits = limits;
  const std::string& bucket = BucketFor(settings, chinese);
  const std::string key = AnnouncedPackageKey();

  StorageObject object = GetObjectToBuffers(options, bucket, key);
  if (!object.status.ok()) {
    state.statusLine.Set(FaultMessage(chinese));
    return nullptr;
  }

  auto download = std::make_unique<PackageDownload>();
  download->bodyBuffers = std::move(object.body);
  uint64_t total = 0;
  for (const auto& buffer : download->bodyBuffers) total += buffer.size();
  download->image.assign(total + 1, 0);
  download->size = static_cast<uint32_t>(total);
  size_t copied = 0;
  for (const auto& buffer : download->bodyBuffers) {
    if (!buffer.empty()) std::memcpy(download->image.data() + copied, buffer.data(), buffer.size());
    copied += buffer.size();
    state.ReceivedBytes.store(static_cast<float>(copied));
  }

  StorageOptions signature_options = options;
  signature_options.limits.bodyLimitBytes = kSignatureObjectLimit;
  StorageObject signature = GetObjectToBuffers(signature_options, bucket, key + ".sig");
  if (signature.status.ok()) {
    for (const auto& buffer : signature.body) {
      download->signature.insert(download->signature.end(), buffer.begin(), buffer.end());
    }
  }
  return download;
}

}  // namespace qx
