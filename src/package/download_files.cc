#include "package/download_files.h"

#include <cstring>
#include <functional>
#include <vector>

#include "delta/format.h"

namespace qx {
namespace {

constexpr const char* kSuffixes[] = {".resume.tmp", ".resume", ".part"};
constexpr const char kPackageTail[] = ".BIN";

bool EndsWith(const std::string& text, const char* tail) {
  const size_t length = std::strlen(tail);
  return text.size() >= length && text.compare(text.size() - length, length, tail) == 0;
}

bool IsDigitRun(const std::string& text, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// "M.m.b.BIN": three runs of digits and the package's extension.
bool IsPackageObjectName(const std::string& name) {
  if (!EndsWith(name, kPackageTail)) return false;
  const size_t end = name.size() - std::strlen(kPackageTail);
  const size_t first = name.find('.');
  if (first >= end) return false;
  const size_t second = name.find('.', first + 1);
  if (second >= end) return false;
  return IsDigitRun(name, 0, first) && IsDigitRun(name, first + 1, second) &&
         IsDigitRun(name, second + 1, end);
}

// The name without a download suffix.
std::string ObjectNameOf(const std::string& name) {
  for (const char* suffix : kSuffixes) {
    if (EndsWith(name, suffix)) return name.substr(0, name.size() - std::strlen(suffix));
  }
  return name;
}

}  // namespace

const char kUpdaterSuffix[] = ".updater";

std::string UpdaterFileName(const std::string& packageName) { return packageName + kUpdaterSuffix; }

bool ParseDownloadFileName(const std::string& name, DownloadFileName* parsed) {
  const std::string object = ObjectNameOf(name);
  std::string package = object;
  DownloadKind kind = DownloadKind::kPackage;
  if (SplitDeltaObjectKey(object, &package)) {
    kind = DownloadKind::kDelta;
  } else if (EndsWith(object, kUpdaterSuffix)) {
    kind = DownloadKind::kUpdater;
    package = object.substr(0, object.size() - std::strlen(kUpdaterSuffix));
  }
  if (!IsPackageObjectName(package)) return false;
  parsed->kind = kind;
  parsed->object = object;
  return true;
}

namespace {

// Removes the download files in `folder` that `chosen` picks, each with a log line naming it as `what`.
void RemoveMatching(platform::FileSystem& fs, const std::string& folder,
                    const std::function<bool(const DownloadFileName&)>& chosen, const char* what,
                    UpdateLog* log) {
  std::vector<std::string> names;
  if (!fs.ListFolder(folder, &names).ok()) return;
  for (const std::string& name : names) {
    DownloadFileName parsed;
    if (!ParseDownloadFileName(name, &parsed) || !chosen(parsed)) continue;
    if (!fs.RemoveFile(folder + name).ok()) continue;
    LogEntry entry;
    entry.step = "remove " + name;
    entry.outcome = "ok";
    entry.detail = what;
    LogStep(log, entry);
  }
}

}  // namespace

void RemoveOtherDownloadFiles(platform::FileSystem& fs, const std::string& folder, DownloadKind kind,
                              const std::string& keepName, UpdateLog* log) {
  const char* what = kind == DownloadKind::kPackage ? "a package file of another version"
                     : kind == DownloadKind::kDelta ? "a delta file of another version or executable"
                                                    : "an updater file of another version";
  RemoveMatching(
      fs, folder, [&](const DownloadFileName& file) { return file.kind == kind && file.object != keepName; },
      what, log);
}

void RemoveAllDownloadFiles(platform::FileSystem& fs, const std::string& folder, UpdateLog* log) {
  RemoveMatching(
      fs, folder, [](const DownloadFileName&) { return true; }, "a download file, of no use once installed",
      log);
}

}  // namespace qx
