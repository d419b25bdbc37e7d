// What the run shows and records for the session's verdict and for the outcome of a fetch and an
// installation, in both languages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "package/package_download.h"
#include "package/package_update.h"
#include "run/run.h"
#include "run/updater_steps.h"

namespace qx {
namespace {

// The conversion to std::string stops at the first NUL, so this relies on CopyTo ending the text
// within kStatusLineSize bytes; the buffer itself starts uninitialised.
std::string StatusText(const RunState& state) {
  char text[kStatusLineSize];
  state.statusLine.CopyTo(text);
  return text;
}

// A run that was offered 2.6.0 while 2.5.9999 is recorded, in `language`.
void Offered(Run* run, int32_t language) {
  run->settings = DefaultSettingsRecord();
  run->settings.setVersion(Version{2, 5, 9999});
  run->settings.setLanguage(language);
  OfferVerdict verdict;
  verdict.update = true;
  verdict.offered = Version{2, 6, 0};
  verdict.packageKey = "qx/2/6.0.BIN";
  verdict.announcedBytes = 123456.0f;
  verdict.statusLine = "New version 2.06.0000 found, updating...";
  run->model.percent.store(40);
  std::shared_ptr<VerdictSink> sink = MakeRunVerdicts(*run);
  sink->Announce(verdict);
  sink->Publish(verdict);
  run->state.ReceivedBytes.store(123000.0f);
}

TEST(RunVerdicts, AnUpdateLandsInTheRunStateAndResetsTheBar) {
  qx::Run run;
  Offered(&run, 1033);
  EXPECT_EQ(run.state.UpdateState.load(), UpdateStage::kDue);
  EXPECT_TRUE(run.state.offer.version == (Version{2, 6, 0}));
  EXPECT_EQ(run.state.offer.key, "qx/2/6.0.BIN");
  EXPECT_EQ(run.state.ExpectedPackageSize.load(), 123456.0f);
  EXPECT_EQ(StatusText(run.state), "New version 2.06.0000 found, updating...");
  EXPECT_EQ(run.model.percent.load(), 0);
  // The bar's scale follows whatever is fetched (a delta, the end of the installation); the
  // download's limit keeps reading the offer's announced bytes.
  run.state.ExpectedPackageSize.store(4000.0f);
  for (int32_t language : {1033, kLanguageChinese}) {
    const PackageRequest request = RequestOfVerdict(run.state, language);
    EXPECT_EQ(request.key, "qx/2/6.0.BIN");
    EXPECT_TRUE(request.version == (Version{2, 6, 0}));
    EXPECT_EQ(request.announcedSize, 123456.0f);
    EXPECT_EQ(request.region, language == kLanguageChinese ? Region::kChina : Region::kHongKong);
  }

  // No update: only the state and the text; the bar and the offer stay as they are.
  qx::Run quiet;
  quiet.model.percent.store(40);
  OfferVerdict none;
  none.statusLine = "No new version, the current version is 2.05.9999";
  none.announcedBytes = 1048576.0f;
  std::shared_ptr<VerdictSink> sink = MakeRunVerdicts(quiet);
  sink->Announce(none);
  sink->Publish(none);
  EXPECT_EQ(quiet.state.UpdateState.load(), UpdateStage::kNotDue);
  EXPECT_TRUE(quiet.state.offer.key.empty());
  EXPECT_EQ(quiet.model.percent.load(), 40);
  EXPECT_EQ(StatusText(quiet.state), none.statusLine);
}

// Each case starts from the same offer. Success ends the stage and records 2.6.0; a failure or a
// cancel leaves the stage due and 2.5.9999 recorded, and a cancel also leaves the offer's text on
// the status line.
TEST(RunOutcome, ShowsAndRecordsTheOutcomeInTheInstallationsLanguage) {
  struct Case {
    const char* what;
    int32_t language;
    platform::Status outcome;
    UpdateStage stage;
    const char* text;
    Version recorded;
  };
  const Case cases[] = {
      {"installed, English", 1033, platform::Status::Ok(), UpdateStage::kEnded, kCompletionMessageEnglish,
       Version{2, 6, 0}},
      {"installed, Chinese", kLanguageChinese, platform::Status::Ok(), UpdateStage::kEnded,
       kCompletionMessageChinese, Version{2, 6, 0}},
      {"failed, English", 1033, platform::Status::IoError("the disk is full"), UpdateStage::kDue,
       kFaultMessageEnglish, Version{2, 5, 9999}},
      {"failed, Chinese", kLanguageChinese, platform::Status::IoError("the disk is full"), UpdateStage::kDue,
       kFaultMessageChinese, Version{2, 5, 9999}},
      {"cancelled", 1033, platform::Status::Cancelled(), UpdateStage::kDue,
       "New version 2.06.0000 found, updating...", Version{2, 5, 9999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qx::Run run;
    Offered(&run, c.language);
    // No language is passed here: Offered has put the case's language in the settings.
    RecordInstallOutcome(run.state, run.settings, c.outcome);
    EXPECT_EQ(run.state.UpdateState.load(), c.stage);
    EXPECT_EQ(StatusText(run.state), c.text);
    EXPECT_TRUE(run.settings.version() == c.recorded);
    // 100 % only after an installation: the expected size then equals the bytes received.
    EXPECT_EQ(run.state.ExpectedPackageSize.load() == run.state.ReceivedBytes.load(), c.outcome.ok());
  }
  // Compared byte for byte, with escapes so that the expected value does not depend on this source
  // file's encoding; a re-encoded constant fails here.
  EXPECT_STREQ(kCompletionMessageChinese, "\xB8\xFC\xD0\xC2\xD2\xD1\xBE\xAD\xCD\xEA\xB3\xC9\xA3\xA1");
}

TEST(RunOutcome, AFailedFetchShowsTheFaultAndChangesNothingElse) {
  for (bool chinese : {false, true}) {
    qx::Run run;
    Offered(&run, chinese ? kLanguageChinese : 1033);
    const int32_t language = chinese ? kLanguageChinese : 1033;
    RecordFetchOutcome(run.state, language, platform::Status::Corruption("the signature does not verify"));
    EXPECT_EQ(StatusText(run.state), chinese ? kFaultMessageChinese : kFaultMessageEnglish);
    EXPECT_EQ(run.state.UpdateState.load(), UpdateStage::kDue);
    EXPECT_TRUE(run.settings.version() == (Version{2, 5, 9999}));
    RecordFetchOutcome(run.state, language, platform::Status::Cancelled());
    EXPECT_EQ(StatusText(run.state), chinese ? kFaultMessageChinese : kFaultMessageEnglish);
  }
}

}  // namespace
}  // namespace qx
