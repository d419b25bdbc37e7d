// The files a download leaves in the installation folder: the package "M.m.b.BIN", the delta
// "M.m.b.BIN.from-<64 hex>" or the new updater "M.m.b.BIN.updater", each with its growing body ".part", its
// resume file ".resume" and that file's replacement in progress ".resume.tmp". One matcher knows them all, so
// what a run leaves behind is recognised and removed by the same rule that names it.
#pragma once

#include <string>

#include "log/update_log.h"
#include "platform/fs.h"

namespace qx {

enum class DownloadKind { kPackage, kDelta, kUpdater };

// What a download file's name says: its kind and the name of the object's own file
// ("2.6.0.BIN", "2.6.0.BIN.from-<hex>" or "2.6.0.BIN.updater"), whatever its suffix.
struct DownloadFileName {
  DownloadKind kind = DownloadKind::kPackage;
  std::string object;
};

// Whether `name` is one of a download's files; `*parsed` receives what it says.
bool ParseDownloadFileName(const std::string& name, DownloadFileName* parsed);

// Removes the download files of `kind` in `folder` except those of the object file `keepName`
// (empty: all of them), each with a line in update.log.
void RemoveOtherDownloadFiles(platform::FileSystem& fs, const std::string& folder, DownloadKind kind,
                              const std::string& keepName, UpdateLog* log);

// "2.6.0.BIN.updater": the file the updater object of the package file `packageName` is
// downloaded into, and the suffix of its object key.
extern const char kUpdaterSuffix[];
std::string UpdaterFileName(const std::string& packageName);

// Removes every download file of any kind in `folder`, each with a line in update.log: once an
// update is installed, nothing a download left is of use.
void RemoveAllDownloadFiles(platform::FileSystem& fs, const std::string& folder, UpdateLog* log);

}  // namespace qx
