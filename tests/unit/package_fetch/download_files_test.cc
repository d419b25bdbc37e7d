#include "package/download_files.h"

#include <gtest/gtest.h>

#include <set>

#include "support/temp_dir.h"
#include "unit/package_fetch/fetch_support.h"

namespace qx {
namespace {

using namespace qx::testing;

const std::string kHex(64, 'a');

TEST(DownloadFileName, KnowsThePackageTheDeltaAndTheUpdaterWithEverySuffix) {
  struct Case {
    std::string name;
    bool matches;
    DownloadKind kind;
    std::string object;
  } const cases[] = {
      {"2.6.0.BIN", true, DownloadKind::kPackage, "2.6.0.BIN"},
      {"2.6.0.BIN.part", true, DownloadKind::kPackage, "2.6.0.BIN"},
      {"2.6.0.BIN.resume", true, DownloadKind::kPackage, "2.6.0.BIN"},
      {"2.6.0.BIN.resume.tmp", true, DownloadKind::kPackage, "2.6.0.BIN"},
      {"10.20.3000.BIN", true, DownloadKind::kPackage, "10.20.3000.BIN"},
      {"2.6.0.BIN.from-" + kHex, true, DownloadKind::kDelta, "2.6.0.BIN.from-" + kHex},
      {"2.6.0.BIN.from-" + kHex + ".part", true, DownloadKind::kDelta, "2.6.0.BIN.from-" + kHex},
      {"2.6.0.BIN.from-" + kHex + ".resume", true, DownloadKind::kDelta, "2.6.0.BIN.from-" + kHex},
      {"2.6.0.BIN.from-" + kHex + ".resume.tmp", true, DownloadKind::kDelta, "2.6.0.BIN.from-" + kHex},
      {"2.6.0.BIN.updater", true, DownloadKind::kUpdater, "2.6.0.BIN.updater"},
      {"2.6.0.BIN.updater.part", true, DownloadKind::kUpdater, "2.6.0.BIN.updater"},
      {"2.6.0.BIN.updater.resume.tmp", true, DownloadKind::kUpdater, "2.6.0.BIN.updater"},
      {"2.6.BIN.updater", false, DownloadKind::kPackage, ""},
      {"Update.exe.updater", false, DownloadKind::kPackage, ""},
      {"2.6.0.BIN.updater.old", false, DownloadKind::kPackage, ""},
      // Not ours: the host's own files and near misses.
      {"Quarrytone.exe", false, DownloadKind::kPackage, ""},
      {"update.log", false, DownloadKind::kPackage, ""},
      {".BIN", false, DownloadKind::kPackage, ""},
      {"2.6.BIN", false, DownloadKind::kPackage, ""},
      {"2.6.0.0.BIN", false, DownloadKind::kPackage, ""},
      {"2..0.BIN", false, DownloadKind::kPackage, ""},
      {"2.6.0.bin", false, DownloadKind::kPackage, ""},
      {"a.6.0.BIN", false, DownloadKind::kPackage, ""},
      {"2.6.0.BIN.old", false, DownloadKind::kPackage, ""},
      {"2.6.0.BIN.part.part", false, DownloadKind::kPackage, ""},
      {"2.6.0.BIN.from-" + std::string(63, 'a'), false, DownloadKind::kPackage, ""},
      {"2.6.0.BIN.from-" + std::string(64, 'A'), false, DownloadKind::kPackage, ""},
      {"2.6.BIN.from-" + kHex, false, DownloadKind::kPackage, ""},
      {"x.from-" + kHex, false, DownloadKind::kPackage, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadFileName parsed;
    ASSERT_EQ(ParseDownloadFileName(c.name, &parsed), c.matches);
    if (!c.matches) continue;
    EXPECT_EQ(parsed.kind, c.kind);
    EXPECT_EQ(parsed.object, c.object);
  }
}

// The names left in `folder`.
std::set<std::string> Names(const TempDir& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path()))
    names.insert(entry.path().filename().string());
  return names;
}

TEST(DownloadFileName, LeftoversOfEveryKindAreRemovedAndNothingElse) {
  TempDir folder;
  const std::string delta = "2.6.0.BIN.from-" + kHex;
  const std::string otherDelta = "2.6.0.BIN.from-" + std::string(64, 'b');
  const std::set<std::string> unrelated = {"Quarrytone.exe", "prev", "update.log", "2.6.0.BIN.old"};
  const std::set<std::string> package = {"2.6.0.BIN", "2.6.0.BIN.part", "2.6.0.BIN.resume"};
  const std::set<std::string> oldPackage = {"2.5.0.BIN", "2.5.0.BIN.part", "2.5.0.BIN.resume.tmp"};
  const std::set<std::string> ourDelta = {delta + ".part", delta + ".resume"};
  const std::set<std::string> otherDeltas = {otherDelta, otherDelta + ".part",
                                             "2.5.0.BIN.from-" + kHex + ".resume"};
  const std::set<std::string> updaters = {"2.6.0.BIN.updater.part", "2.6.0.BIN.updater.resume"};
  const std::set<std::string> oldUpdaters = {"2.5.0.BIN.updater"};
  for (const auto* group :
       {&unrelated, &package, &oldPackage, &ourDelta, &otherDeltas, &updaters, &oldUpdaters}) {
    for (const std::string& name : *group) WriteBytes(folder.path() / name, {1, 2, 3});
  }
  platform::FileSystem& files = *platform::DefaultFileSystem();

  RemoveOtherDownloadFiles(files, folder.prefix(), DownloadKind::kPackage, "2.6.0.BIN", nullptr);
  std::set<std::string> expected = unrelated;
  for (const auto* group : {&package, &ourDelta, &otherDeltas, &updaters, &oldUpdaters})
    expected.insert(group->begin(), group->end());
  EXPECT_EQ(Names(folder), expected) << "only the packages of other versions go";

  RemoveOtherDownloadFiles(files, folder.prefix(), DownloadKind::kDelta, delta, nullptr);
  for (const std::string& name : otherDeltas) expected.erase(name);
  EXPECT_EQ(Names(folder), expected) << "only the deltas of other versions or executables go";

  RemoveOtherDownloadFiles(files, folder.prefix(), DownloadKind::kUpdater, "2.6.0.BIN.updater", nullptr);
  for (const std::string& name : oldUpdaters) expected.erase(name);
  EXPECT_EQ(Names(folder), expected) << "only the updaters of other versions go";

  RemoveAllDownloadFiles(files, folder.prefix(), nullptr);
  EXPECT_EQ(Names(folder), unrelated);
}

}  // namespace
}  // namespace qx
