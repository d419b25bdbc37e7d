// The download pipeline against qxstore on loopback: the signature first, the body streamed to
// the package file, continued after breaks within a run and across runs, the other region as a
// fallback, a proxy, and the installation through the entry point that the run calls.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "codec/package_file.h"
#include "integration/package_fetch/store_fixture.h"
#include "link/version_decision.h"
#include "link/wire.h"
#include "package/package_download.h"
#include "package/package_install.h"
#include "package/package_update.h"
#include "support/fake_env.h"
#include "support/fault_fs.h"
#include "unit/package_fetch/fetch_support.h"

namespace qx {
namespace {

using namespace qx::testing;

// Runs downloads against a store whose two buckets hold different packages under the same key.
// Tests change the store, the settings or the leftovers in the installation, then judge by the
// files on disk and by the requests in the store's log.
class DownloadInstallTest : public StoreFixture {
 public:
  void SetUp() override {
    ASSERT_TRUE(signer_->ok());
    // Different executables per region, so the bytes that arrive tell which bucket delivered them.
    host_cn_ = SampleExecutable(450000, 21);
    host_hk_ = SampleExecutable(450000, 22);
    Publish(kBucketCn, BuildPackage(host_cn_.data(), host_cn_.size()));
    Publish(kBucketHk, BuildPackage(host_hk_.data(), host_hk_.size()));
    StartStore();
    old_host_ = SampleExecutable(5000, 23);
    WriteBytes(Installation() / "Quarrytone.exe", old_host_);
  }

  // Only tests that called EnterInstallation have a directory to go back to. Without this the
  // following test would run inside this test's folder.
  void TearDown() override {
    if (!saved_directory_.empty()) {
      ASSERT_EQ(::chdir(saved_directory_.c_str()), 0);
    }
  }

  void StartStore(const std::vector<std::string>& flags = {}) {
    // The mark is an offset into the store's log and means nothing for the log of a newly started
    // store.
    log_mark_ = 0;
    StartStoreForBothRegions(flags);
  }

  // Puts a package and its signature object into a bucket.
  void Publish(const std::string& bucket, const std::vector<uint8_t>& package) {
    WriteBytes(Root() / bucket / kPackageKey, package);
    // The signature covers the key together with the bytes, so whoever changes an object through
    // Publish gets a matching pair.
    WriteBytes(Root() / bucket / (std::string(kPackageKey) + ".sig"), signer_->Sign(kPackageKey, package));
  }

  std::vector<uint8_t> Package(const std::string& bucket) const {
    return ReadBytes(Root() / bucket / kPackageKey);
  }

  // The object key qx/2/6.0.BIN is kept locally as 2.6.0.BIN; while a download is in progress,
  // .part holds the bytes so far and .resume what is needed to continue.
  fs::path PackageFile() const { return Installation() / "2.6.0.BIN"; }
  fs::path PartFile() const { return Installation() / "2.6.0.BIN.part"; }
  FetchEnvironment Environment(const platform::CancelSignal* cancel = nullptr) const {
    FetchEnvironment environment = QuickEnvironment();
    environment.cancel = cancel;
    environment.limits.proxy = proxy_;
    // This method is const, yet the hook stores into the fixture, which is why last_progress_ is
    // mutable. It is atomic because the cancel test fetches on a second thread.
    environment.progress = [this](uint64_t bytes) { last_progress_ = bytes; };
    return environment;
  }

  PackageRequest Request(bool chinese = false) const {
    PackageRequest request;
    request.key = kPackageKey;
    request.version = Version{2, 6, 0};
    // Taken from the bucket at the time of the call. A test that replaces the object has to build
    // its request afterwards, or the size would belong to the old package.
    request.announcedSize = static_cast<float>(Package(chinese ? kBucketCn : kBucketHk).size());
    request.region = chinese ? Region::kChina : Region::kHongKong;
    return request;
  }

  platform::Status Fetch(FetchedPackage* package, const PackageRequest& request,
                         const platform::CancelSignal* cancel = nullptr) {
    return FetchVerifiedPackage(settings_, request, Environment(cancel), package);
  }

  // From here on StoreRequests counts (the store keeps its log open: it is not removed).
  void MarkStoreLog() {
    std::error_code missing;
    // On failure file_size returns the largest possible value, not zero. Kept as the mark, it
    // would lie beyond the end of the log, hence the reset on the next line.
    log_mark_ = fs::file_size(StoreLog(), missing);
    if (missing) log_mark_ = 0;
  }

  // The store's log lines since the mark that ask for `key` (the package unless told otherwise).
  std::vector<std::string> StoreRequests(const std::string& key = kPackageKey) const {
    return StoreRequestsFrom(log_mark_, key);
  }

  // The run sequence installs into the working directory.
  void EnterInstallation() {
    // Only the first call saves the directory. A second call already runs inside the installation
    // and would otherwise save that as the place to return to.
    if (saved_directory_.empty()) {
      char directory[4096];
      ASSERT_NE(::getcwd(directory, sizeof directory), nullptr);
      saved_directory_ = directory;
    }
    ASSERT_EQ(::chdir(Installation().c_str()), 0);
  }

  // The installation's files, leaving out those of a download in progress.
  std::map<std::string, std::vector<uint8_t>> InstalledFiles() const {
    auto files = Snapshot(Installation());
    for (auto it = files.begin(); it != files.end();) {
      // The prefix is nine characters long and covers the package file, its .part and its .resume
      // alike. erase returns the following element, so the loop advances without using an erased
      // iterator.
      it = it->first.compare(0, 9, "2.6.0.BIN") == 0 ? files.erase(it) : std::next(it);
    }
    return files;
  }

  std::vector<uint8_t> host_cn_, host_hk_, old_host_;
  std::string saved_directory_;
  platform::ProxyServer proxy_;  // not configured unless a test sets it
  uintmax_t log_mark_ = 0;
  mutable std::atomic<uint64_t> last_progress_{0};
};

TEST_F(DownloadInstallTest, FetchesAndVerifiesFromTheRegionOfTheLanguage) {
  for (int32_t language : {kLanguageChinese, kEnglish, 0, 1041}) {
    SCOPED_TRACE(language);
    // The region is chosen here from the language: kLanguageChinese asks the mainland bucket, and
    // English, 0 and 1041 all ask Hong Kong.
    const bool chinese = language == kLanguageChinese;
    FetchedPackage package;
    ASSERT_TRUE(Fetch(&package, Request(chinese)).ok());
    const std::vector<uint8_t> expected = Package(chinese ? kBucketCn : kBucketHk);
    EXPECT_EQ(package.path, PackageFile().string());
    EXPECT_EQ(ReadBytes(PackageFile()), expected);
    EXPECT_EQ(package.size, expected.size());
    // Equal to the full size, so nothing was taken from an earlier run and nothing came twice.
    EXPECT_EQ(package.fetchedBytes, expected.size());
    EXPECT_EQ(last_progress_.load(), expected.size()) << "the progress follows the body to its end";
    EXPECT_FALSE(fs::exists(PartFile()));
    EXPECT_FALSE(fs::exists(Installation() / "2.6.0.BIN.resume"));
    // A complete package left here would be verified and reused, and the next language would
    // download nothing.
    fs::remove(PackageFile());
  }
}

TEST_F(DownloadInstallTest, InstallsTheDownloadedPackageInTheWorkingDirectory) {
  for (int32_t language : {kEnglish, kLanguageChinese}) {
    SCOPED_TRACE(language);
    // The previous round replaced the executable and left a backup. Both are reset, so that the
    // checks below speak for this language alone.
    WriteBytes(Installation() / "Quarrytone.exe", old_host_);
    fs::remove(Installation() / "prev");
    EnterInstallation();
    FetchEnvironment environment = Environment();
    environment.folder.clear();  // the working directory, as the run installs
    EXPECT_TRUE(FetchAndInstallPackage(settings_, Request(language == kLanguageChinese), environment).ok());
    const std::vector<uint8_t>& expected = language == kLanguageChinese ? host_cn_ : host_hk_;
    EXPECT_EQ(ReadBytes(Installation() / "Quarrytone.exe"), expected);
    EXPECT_EQ(ReadBytes(Installation() / "prev"), old_host_);
    EXPECT_EQ(Snapshot(Installation()).size(), 2u) << "only Quarrytone.exe and prev";
  }
}

// What a failure case changes: the store or the settings.
struct Arrangement {
  // Gives the case functions access to the fixture, so they can be written without capturing it.
  DownloadInstallTest* test;
  std::string bucket;  // of the installation's language
  std::string* endpoint;
};

TEST_F(DownloadInstallTest, AFailedFetchInstallsNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> storeFlags;
    std::function<void(const Arrangement&)> arrange;
    bool packageRequested;  // false: the signature alone must stop it
  };
  // Changes both buckets, because the other region steps in for a missing package: with only one
  // of them emptied, the fetch could still succeed.
  auto both_buckets = [](const Arrangement& a, const std::function<void(const fs::path&)>& change) {
    for (const char* bucket : {kBucketCn, kBucketHk}) change(a.test->Root() / bucket);
  };
  const Case cases[] = {
      {"missing object in both regions",
       {},
       [&](const Arrangement& a) { both_buckets(a, [](const fs::path& b) { fs::remove(b / kPackageKey); }); },
       true},
      {"missing bucket",
       {},
       [](const Arrangement& a) {
         // Both regions point to a bucket the store does not have, so the signature request fails
         // first and the package is not asked for.
         a.test->settings_.bucketHk = a.test->settings_.bucketCn = "qx-update-nowhere";
       },
       false},
      {"wrong secret",
       {},
       [](const Arrangement& a) { a.test->settings_.accessKeySecret = "Not-The-Secret-Of-The-Store-00"; },
       false},
      {"no access key configured",
       {},
       [](const Arrangement& a) { a.test->settings_.accessKeyId.clear(); },
       false},
      {"no public key configured",
       {},
       [](const Arrangement& a) { a.test->settings_.publicKey.clear(); },
       false},
      {"server error", {"--fail-status", "500"}, nullptr, false},
      {"every body cut short", {"--cut-body-at", "1000"}, nullptr, true},
      {"refused connections",
       {},
       [](const Arrangement& a) {
         // Both endpoints use a loopback port on which nothing listens, so the other region cannot
         // help either.
         a.test->settings_.endpointCn = a.test->settings_.endpointHk =
             "127.0.0.1:" + std::to_string(ClosedLoopbackPort());
       },
       false},
      {"missing signature object",
       {},
       [](const Arrangement& a) { fs::remove(a.test->Root() / a.bucket / "qx/2/6.0.BIN.sig"); },
       false},
      {"oversized signature object",
       {},
       [](const Arrangement& a) {
         // Far longer than a signature, and only in the bucket of the installation's language. The
         // other region stays intact, yet the fetch has to fail without asking for the package.
         WriteBytes(a.test->Root() / a.bucket / "qx/2/6.0.BIN.sig", std::vector<uint8_t>(5000, 1));
       },
       false},
      {"short signature object",
       {},
       [](const Arrangement& a) {
         // Too short to be a signature, which can be told before any of the package is downloaded.
         WriteBytes(a.test->Root() / a.bucket / "qx/2/6.0.BIN.sig", {1, 2, 3});
       },
       false},
      {"tampered package",
       {},
       [](const Arrangement& a) {
         // One bit in the middle is changed and the signature is left as it was. That shows only
         // once the body has been read, so the package is requested in this case.
         std::vector<uint8_t> package = ReadBytes(a.test->Root() / a.bucket / kPackageKey);
         package[package.size() / 2] ^= 1;
         WriteBytes(a.test->Root() / a.bucket / kPackageKey, package);
       },
       true},
      {"signature by another key",
       {},
       [](const Arrangement& a) {
         // Well formed and made over the right key and bytes, but with a signing key other than
         // the configured one.
         PackageSigner other;
         WriteBytes(a.test->Root() / a.bucket / "qx/2/6.0.BIN.sig",
                    other.Sign(kPackageKey, ReadBytes(a.test->Root() / a.bucket / kPackageKey)));
       },
       true},
      {"old package under the new key",
       {},
       [](const Arrangement& a) {
         // An older package that is intact and properly signed, but for its own key. It has to be
         // refused because the signature binds the bytes to the object key; otherwise an old
         // release could pass for the new one.
         const std::vector<uint8_t> old_package =
             BuildPackage(a.test->old_host_.data(), a.test->old_host_.size());
         WriteBytes(a.test->Root() / a.bucket / kPackageKey, old_package);
         WriteBytes(a.test->Root() / a.bucket / "qx/2/6.0.BIN.sig",
                    signer_->Sign("qx/2/5.0.BIN", old_package));
       },
       true},
  };
  EnterInstallation();
  for (const Case& c : cases) {
    for (int32_t language : {kEnglish, kLanguageChinese}) {
      SCOPED_TRACE(std::string(c.what) + (language == kLanguageChinese ? " (Chinese)" : " (English)"));
      // Publishes intact objects again and puts the old executable back, undoing what the previous
      // case did to them.
      SetUp();
      // SetUp has started a store without flags; a case that needs a misbehaving one starts it
      // anew.
      if (!c.storeFlags.empty()) StartStore(c.storeFlags);
      const bool chinese = language == kLanguageChinese;
      if (c.arrange) {
        // Runs after SetUp, which would otherwise publish the objects again and undo the case's
        // change.
        c.arrange({this, chinese ? settings_.bucketCn : settings_.bucketHk,
                   chinese ? &settings_.endpointCn : &settings_.endpointHk});
      }
      MarkStoreLog();
      // Leaves out the download's own files, since a failed transfer may keep a partial file for
      // later. The executable must be unchanged and no backup may have appeared.
      const auto before = InstalledFiles();
      const platform::Status refused = FetchAndInstallPackage(settings_, Request(chinese), Environment());
      // The refusal has to be an error of its own and not be reported as a cancellation.
      EXPECT_FALSE(refused.ok() || refused.IsCancelled()) << refused.message();
      EXPECT_EQ(InstalledFiles(), before);
      EXPECT_FALSE(fs::exists(PackageFile())) << "an unverified package is never kept";
      // Checked in one direction only: false demands that no package request was made, while true
      // demands nothing.
      if (!c.packageRequested) {
        EXPECT_EQ(StoreRequests().size(), 0u) << "the package was requested";
      }
    }
  }
}

TEST_F(DownloadInstallTest, ABreakResumesInTheSameRunWithoutFetchingABodyByteTwice) {
  const size_t size = Package(kBucketHk).size();
  // The extremes and the middle: one byte received, half of the body, and all but the last byte.
  for (size_t cut : {size_t{1}, size / 2, size - 1}) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(size));
    // The suffix .BIN limits the cuts to the package, as the signature's key ends in .sig. At most
    // two answers are cut.
    StartStore({"--cut-body-at", std::to_string(cut), "--cut-requests", "2", "--cut-key-suffix", ".BIN"});
    MarkStoreLog();
    fs::remove(PackageFile());
    FetchedPackage package;
    ASSERT_TRUE(Fetch(&package, Request()).ok());
    EXPECT_EQ(ReadBytes(PackageFile()), Package(kBucketHk));
    // The sum over all answers equals the package's size, so no byte was transferred twice.
    EXPECT_EQ(package.fetchedBytes, size);
    // A cut after 1 byte leaves a long rest, which is cut again: three requests. A cut after size
    // - 1 leaves one byte, which fits: two requests. At size / 2 an even size leaves exactly the
    // cut, so two; an odd size leaves one byte more, so three.
    const std::vector<std::string> requests = StoreRequests();
    // Each answer longer than the cut is cut, twice at most.
    ASSERT_EQ(requests.size(), size - cut > cut ? 3u : 2u) << std::ifstream(StoreLog()).rdbuf();
    EXPECT_NE(requests[1].find("bytes=" + std::to_string(cut) + "-"), std::string::npos) << requests[1];
  }
}

TEST_F(DownloadInstallTest, ServerErrorsAreRetriedWithBackOff) {
  // The first three answers are 503 and the fourth is normal, so the fetch succeeds only if its
  // attempts reach that far.
  StartStore({"--fail-status", "503", "--fail-requests", "3"});
  FetchedPackage package;
  ASSERT_TRUE(Fetch(&package, Request()).ok());
  EXPECT_EQ(ReadBytes(PackageFile()), Package(kBucketHk));
}

TEST_F(DownloadInstallTest, TheBackOffWaitsOneTwoAndFourSecondsOnTheRunsClock) {
  StartStore({"--fail-status", "503", "--fail-requests", "3"});
  FakeEnv env;  // each wait moves the clock to its end at once
  FetchEnvironment environment = Environment();
  environment.env = &env;
  // The default policy replaces the shortened one of the test environment, because its real
  // waiting times are what is measured.
  environment.retry = RetryPolicy{};
  const int64_t start = env.clock.NowMillis();
  FetchedPackage package;
  ASSERT_TRUE(FetchVerifiedPackage(settings_, Request(), environment, &package).ok());
  EXPECT_EQ(ReadBytes(PackageFile()), Package(kBucketHk));
  // Only waiting moves this clock, so the time the transfers take does not count and the sum is
  // exact: 7000 ms for three failures.
  EXPECT_EQ(env.clock.NowMillis() - start, 1000 + 2000 + 4000);
}

TEST_F(DownloadInstallTest, AClockAnHourOffIsCorrectedByTheStoresTimeAndTheUpdateInstalls) {
  // One hour in either direction, well outside the 900 seconds that the store tolerates.
  for (int64_t off : {-3600, 3600}) {
    SCOPED_TRACE(off);
    WriteBytes(Installation() / "Quarrytone.exe", old_host_);
    fs::remove(Installation() / "prev");
    const fs::path log_path = Installation() / "clock.log";
    // The log lies in the installation folder and would carry the first round's message into the
    // second.
    fs::remove(log_path);
    FakeEnv env;
    env.wallClockOffsetSeconds = off;  // the store allows 15 minutes
    UpdateLog log(env, log_path.string());
    FetchEnvironment environment = Environment();
    environment.env = &env;
    environment.log = &log;
    MarkStoreLog();
    EXPECT_TRUE(FetchAndInstallPackage(settings_, Request(), environment).ok());
    EXPECT_EQ(ReadBytes(Installation() / "Quarrytone.exe"), host_hk_);
    // The first request (the signature's) is refused once for its date and asked again with the
    // store's time, which the package's request is then signed with at once.
    const std::vector<std::string> signature = StoreRequests(std::string(kPackageKey) + ".sig");
    // Exactly two: the refusal for the date and one repeat. More would mean that the correction
    // did not take effect at once.
    ASSERT_EQ(signature.size(), 2u) << ReadText(StoreLog());
    EXPECT_NE(signature[0].find("status=403 code=RequestTimeTooSkewed"), std::string::npos) << signature[0];
    EXPECT_NE(signature[1].find("status=200"), std::string::npos) << signature[1];
    const std::vector<std::string> package = StoreRequests();
    // A single request shows that the corrected time is remembered beyond the signature's request;
    // otherwise the package would be refused once as well.
    ASSERT_EQ(package.size(), 1u) << ReadText(StoreLog());
    EXPECT_NE(package[0].find("status=200"), std::string::npos) << package[0];
    const std::string text = ReadText(log_path.string());
    const std::string expected =
        std::string("this machine's clock is 3600 s ") + (off < 0 ? "behind" : "ahead of");
    EXPECT_NE(text.find(expected), std::string::npos) << text;
  }
}

TEST_F(DownloadInstallTest, ARegionThatFailsIsReplacedByTheOtherOnce) {
  // Hong Kong's endpoint is a store that answers 503 to everything; the mainland one is healthy.
  QxStoreProcess down;
  // Serves the same folder as the healthy store, so the two differ only in how they answer.
  ASSERT_TRUE(down.Start(Root().string(), (folder_.path() / "down.log").string(), {"--fail-status", "503"}));
  // Only Hong Kong's endpoint is redirected, and that is the region the request names.
  settings_.endpointHk = down.VirtualHostEndpoint();
  FetchedPackage package;
  ASSERT_TRUE(Fetch(&package, Request(false)).ok());
  // The mainland bucket holds a different package, so its bytes prove where the download came
  // from.
  EXPECT_EQ(ReadBytes(PackageFile()), Package(kBucketCn));
}

TEST_F(DownloadInstallTest, ARunStoppedMidDownloadIsContinuedByTheNext) {
  // The first run is a child process killed while the store trickles the body.
  StartStore({"--throttle-bps", "200000"});
  const size_t size = Package(kBucketHk).size();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child does nothing but fetch and leaves through _exit, which skips destructors and exit
  // handlers. The store process and the temporary folder belong to the parent and must not be torn
  // down twice.
  if (child == 0) {
    FetchedPackage package;
    Fetch(&package, Request());
    ::_exit(0);
  }
  uintmax_t part = 0;
  // Polls for up to 200 * 25 ms = 5 s until a quarter of the body is on disk, so that the kill
  // lands in the middle of the transfer.
  for (int i = 0; i < 200 && part < size / 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::error_code ignored;
    part = fs::file_size(PartFile(), ignored);
    // While the file does not exist, file_size yields the largest possible value, which would end
    // the loop at once as if enough had arrived.
    if (ignored) part = 0;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Measured again after the child is gone, since it may have written more between the last poll
  // and the kill. Only this final size gives the right remainder below.
  part = fs::file_size(PartFile());
  ASSERT_GT(part, 0u);
  ASSERT_LT(part, size);
  ASSERT_TRUE(fs::exists(Installation() / "2.6.0.BIN.resume"));

  // Restarted without the throttle, so the remainder arrives at full speed.
  StartStore();
  MarkStoreLog();
  FetchedPackage package;
  ASSERT_TRUE(Fetch(&package, Request()).ok());
  EXPECT_EQ(ReadBytes(PackageFile()), Package(kBucketHk));
  // Just the missing bytes were fetched, although the first run had no chance to finish its work
  // in order.
  EXPECT_EQ(package.fetchedBytes, size - part);
}

TEST_F(DownloadInstallTest, ACancelledDownloadStopsPromptlyAndIsContinued) {
  StartStore({"--throttle-bps", "100000"});
  platform::CancelSignal cancel;
  FetchedPackage package;
  platform::Status fetched;
  // The fetch blocks, so it runs on a thread of its own while this one cancels it.
  std::thread fetch([&] { fetched = Fetch(&package, Request(), &cancel); });
  // Waits until the partial file exists, at most 5 s. Cancelling earlier could end the fetch
  // during the signature request, with nothing to continue.
  for (int i = 0; i < 200 && !fs::exists(PartFile()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  cancel.Cancel();
  // The thread writes fetched; joining it first makes the result complete and readable from here.
  fetch.join();
  EXPECT_TRUE(fetched.IsCancelled()) << fetched.message();
  const uintmax_t part = fs::file_size(PartFile());

  StartStore();
  FetchedPackage rest;
  ASSERT_TRUE(Fetch(&rest, Request()).ok());
  // What the cancelled run wrote is kept and counted: both runs together fetch the package exactly
  // once.
  EXPECT_EQ(rest.fetchedBytes, Package(kBucketHk).size() - part);
}

TEST_F(DownloadInstallTest, ABodyThatCannotBeContinuedStartsOver) {
  struct Case {
    const char* what;
    std::vector<std::string> storeFlags;
    bool replaceObject;
  };
  const Case cases[] = {
      {"the object was replaced between runs", {}, true},
      {"the store ignores ranges", {"--ignore-range"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(PackageFile());
    // A first run that stops after its first piece, with no other region to turn to.
    StartStore({"--cut-body-at", "70000", "--cut-requests", "1"});
    FetchEnvironment first = Environment();
    // A single attempt, so the run does not continue the cut body itself and leaves it to the next
    // run.
    first.retry.maxAttempts = 1;
    DeploymentSettings one_region = settings_;
    // The other region refuses connections; otherwise it would deliver the package and no partial
    // file would remain.
    one_region.endpointCn = "127.0.0.1:" + std::to_string(ClosedLoopbackPort());
    FetchedPackage package;
    ASSERT_EQ(FetchVerifiedPackage(one_region, Request(), first, &package).code(),
              platform::Status::Code::kTransfer)
        << "no region delivered";
    // The partial file holds exactly what came before the cut, which is the state both cases start
    // from.
    ASSERT_EQ(fs::file_size(PartFile()), 70000u);

    std::vector<uint8_t> expected = Package(kBucketHk);
    if (c.replaceObject) {
      // Another executable gives another package under the same key. Joining its tail to the old
      // 70000 bytes would produce a file that matches neither.
      const std::vector<uint8_t> host = SampleExecutable(450000, 99);
      expected = BuildPackage(host.data(), host.size());
      Publish(kBucketHk, expected);
    }
    StartStore(c.storeFlags);
    FetchedPackage rest;
    // Built after the object was replaced, so that the offered size is the new package's.
    PackageRequest request = Request();
    ASSERT_TRUE(Fetch(&rest, request).ok());
    EXPECT_EQ(ReadBytes(PackageFile()), expected);
    // The full size and not size - 70000: the earlier bytes were discarded, both when the object
    // changed and when the store answers a range request with the whole body.
    EXPECT_EQ(rest.fetchedBytes, expected.size());
  }
}

TEST_F(DownloadInstallTest, LinksPlantedUnderTheDownloadsNamesAreNeverWrittenThrough) {
  // A ".part" (with a ".resume" that names the object, so it would be continued) and a complete
  // package file, each a link to a file elsewhere: the download writes only files it created,
  // and the victims keep their bytes and mode.
  TempDir elsewhere;
  const std::vector<uint8_t> precious = Bytes("precious bytes of another file");
  // The two names are taken up differently: a .part is opened to be continued, a complete file is
  // read to be verified and then replaced.
  for (const char* name : {"2.6.0.BIN.part", "2.6.0.BIN"}) {
    SCOPED_TRACE(name);
    for (const auto& entry : fs::directory_iterator(Installation())) {
      if (entry.path().filename().string().compare(0, 9, "2.6.0.BIN") == 0) fs::remove(entry.path());
    }
    const fs::path victim = elsewhere.path() / "victim";
    WriteBytes(victim, precious);
    ::chmod(victim.c_str(), 0600);
    // Opening this name for writing would follow the link and change the victim, so the download
    // has to get rid of the link and create a file of its own.
    fs::create_symlink(victim, Installation() / name);
    WriteBytes(Installation() / "2.6.0.BIN.resume",
               Bytes(std::string("qx-resume-v1\nkey=") + kPackageKey + "\netag=\n"));
    StartStore();
    FetchedPackage package;
    ASSERT_TRUE(Fetch(&package, Request()).ok());
    EXPECT_EQ(ReadBytes(PackageFile()), Package(kBucketHk));
    // Equal contents alone would not be enough, as reading through a link gives the same bytes;
    // the name itself must now be a regular file.
    EXPECT_FALSE(fs::is_symlink(PackageFile()));
    EXPECT_EQ(ReadBytes(victim), precious);
    struct stat info;
    ASSERT_EQ(::stat(victim.c_str(), &info), 0);
    // A mode changed through the link would show here; 07777 masks the file type and keeps the
    // permission bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
}

TEST_F(DownloadInstallTest, AContinuedBodyThatDoesNotVerifyIsFetchedWholeOnce) {
  // A leftover whose bytes are not the object's (a foreign or damaged file) under a resume file
  // that names the key: only the signature decides, and it is fetched again from zero.
  const std::vector<uint8_t> package = Package(kBucketHk);
  // 1000 bytes that do not belong to the package. Continued from there, the file would reach the
  // right length with a wrong beginning, which the length alone cannot reveal.
  WriteBytes(PartFile(), std::vector<uint8_t>(1000, 0xAB));
  std::ofstream(Installation() / "2.6.0.BIN.resume") << "qx-resume-v1\nkey=" << kPackageKey << "\netag=\n";
  FetchedPackage fetched;
  ASSERT_TRUE(Fetch(&fetched, Request()).ok());
  EXPECT_EQ(ReadBytes(PackageFile()), package);
}

TEST_F(DownloadInstallTest, ACompletePackageOfAnEarlierRunIsVerifiedNotFetched) {
  WriteBytes(PackageFile(), Package(kBucketHk));
  WriteBytes(Installation() / "2.5.0.BIN", {1, 2, 3});
  WriteBytes(Installation() / "2.5.0.BIN.part", {1, 2, 3});
  MarkStoreLog();
  FetchedPackage package;
  ASSERT_TRUE(Fetch(&package, Request()).ok());
  EXPECT_EQ(package.fetchedBytes, 0u);
  // Counts requests for the package only. The signature may still be fetched, since the file on
  // disk has to be checked against it.
  EXPECT_EQ(StoreRequests().size(), 0u);
  EXPECT_FALSE(fs::exists(Installation() / "2.5.0.BIN")) << "a package file of another version stays";
  EXPECT_FALSE(fs::exists(Installation() / "2.5.0.BIN.part"));

  // A damaged one is not trusted.
  std::vector<uint8_t> damaged = Package(kBucketHk);
  // One changed bit keeps the size right, so only verification can tell that the file has to be
  // downloaded again.
  damaged[100] ^= 1;
  WriteBytes(PackageFile(), damaged);
  ASSERT_TRUE(Fetch(&package, Request()).ok());
  EXPECT_EQ(ReadBytes(PackageFile()), Package(kBucketHk));
}

TEST_F(DownloadInstallTest, ABodyOverTheOfferedSizeStopsThere) {
  const size_t size = Package(kBucketHk).size();
  PackageRequest request = Request();
  // 5000 bytes short is more than the rounding allowance of about 1 KiB for a package of this
  // size, so the limit falls below the true size.
  request.announcedSize = static_cast<float>(size - 5000);
  FetchedPackage package;
  EXPECT_TRUE(Fetch(&package, request).IsTooLarge());
  // Nothing is kept, unlike after a broken transfer: continuing a body that exceeds the offer
  // would only run into the limit again.
  EXPECT_FALSE(fs::exists(PartFile()));
  EXPECT_FALSE(fs::exists(PackageFile()));
  EXPECT_EQ(PackageSizeLimit(static_cast<float>(size)) >= size, true);
}

// A disk with room for `room` more bytes of package download files.
class FillingDisk : public FileSystemWrapper {
 public:
  // The room is shared by every file opened through this object; it is not an allowance per file.
  FillingDisk(platform::FileSystem* base, uint64_t room) : FileSystemWrapper(base), room_(room) {}

  platform::Status NewWritableFile(const std::string& path,
                                   std::unique_ptr<platform::WritableFile>* file) override {
    std::unique_ptr<platform::WritableFile> base;
    platform::Status status = base_->NewWritableFile(path, &base);
    // Wrapped only if the base could open the file; on failure the caller's pointer is left
    // untouched and the status is passed on.
    if (status.ok()) *file = std::make_unique<File>(this, std::move(base));
    return status;
  }
  platform::Status NewAppendableFile(const std::string& path, std::unique_ptr<platform::WritableFile>* file,
                                     uint64_t* size) override {
    std::unique_ptr<platform::WritableFile> base;
    platform::Status status = base_->NewAppendableFile(path, &base, size);
    // Appending draws on the same remaining room. The size reported is the base's and does not
    // reduce that room, as those bytes were already there.
    if (status.ok()) *file = std::make_unique<File>(this, std::move(base));
    return status;
  }

 private:
  class File : public platform::WritableFile {
   public:
    File(FillingDisk* disk, std::unique_ptr<platform::WritableFile> base)
        : disk_(disk), base_(std::move(base)) {}
    platform::Status Append(const void* data, size_t size) override {
      // Writes as much as still fits and then reports the error, like a real disk that fills in
      // the middle of a write. With 100 bytes left, an append of 150 stores 100 and fails, and
      // room_ is 0 from then on.
      const size_t fits = static_cast<size_t>(std::min<uint64_t>(size, disk_->room_));
      disk_->room_ -= fits;
      platform::Status status = base_->Append(data, fits);
      // An error of the underlying file takes precedence over the simulated one.
      if (!status.ok()) return status;
      return fits == size ? status : platform::Status::IoError("No space left on device");
    }
    platform::Status Sync() override { return base_->Sync(); }
    platform::Status Close() override { return base_->Close(); }

   private:
    FillingDisk* disk_;
    std::unique_ptr<platform::WritableFile> base_;
  };

  // Bytes left to write. It cannot drop below zero, because Append subtracts at most what remains.
  uint64_t room_;
};

TEST_F(DownloadInstallTest, ADiskThatFillsStopsTheTransferCleanly) {
  EnterInstallation();
  // Meant to run out in the middle of the package, after the signature has been dealt with.
  FillingDisk disk(platform::DefaultFileSystem(), 100000);
  FetchEnvironment environment = Environment();
  environment.fs = &disk;
  const auto before = InstalledFiles();
  MarkStoreLog();
  EXPECT_EQ(FetchAndInstallPackage(settings_, Request(), environment).code(),
            platform::Status::Code::kIoError);
  // The installation step was not reached: the executable is unchanged and there is no backup.
  EXPECT_EQ(InstalledFiles(), before);
  EXPECT_LE(fs::file_size(PartFile()), 100000u) << "the partial file stays to be continued";
  EXPECT_EQ(StoreRequests().size(), 1u) << "a full disk is not retried";
}

TEST(PackageSizeLimitTest, AllowsForTheRoundingOfTheOfferAndNeverPassesOneGibibyte) {
  // Covers tiny sizes, exact powers of two and 16777217, which is 2^24 + 1 and the first whole
  // number a float cannot hold. The last is one byte below a gibibyte.
  for (uint64_t size : {uint64_t{1}, uint64_t{1000}, uint64_t{1048576}, uint64_t{16777217},
                        uint64_t{123456789}, uint64_t{1} << 29, (uint64_t{1} << 30) - 1}) {
    SCOPED_TRACE(size);
    // What the session announces for a package of `size` bytes.
    const float announced = ExpectedPackageBytes(PackageSizeField(size));
    const uint64_t limit = PackageSizeLimit(announced);
    // The limit may not cut off an honest package, even where the announced figure was rounded
    // down on its way.
    EXPECT_GE(limit, size);
    // One step of the size field is 1024 * 1024 / 1000 = 1048.576 bytes, hence 1049; the last term
    // covers float rounding, which grows with the size. For 123456789 bytes the allowance is 1049
    // + 235 = 1284.
    EXPECT_LE(limit, size + 1049 + size / (1 << 19));
  }
  // Zero, a negative number, a value above 2^30 and NaN are no usable sizes, so the general
  // maximum applies. NaN needs care because every ordering comparison with it is false.
  for (float nothing : {0.0f, -1.0f, 3e9f, std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ(PackageSizeLimit(nothing), kLargestPackage);
  }
}

// tinyproxy on loopback, with a configuration and log of its own.
class TinyProxy {
 public:
  bool Start(const fs::path& folder) {
    port_ = ClosedLoopbackPort();
    log_ = folder / "tinyproxy.log";
    const fs::path config = folder / "tinyproxy.conf";
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete on disk before the proxy starts and reads it.
    std::ofstream(config) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                          << "LogFile \"" << log_.string() << "\"\nLogLevel Connect\nMaxClients 20\n"
                          << "User nobody\nGroup nogroup\n";
    std::error_code ignored;
    // The proxy gives up root for the user nobody and still has to write its log into this folder.
    // An error is ignored here; a proxy that cannot start shows up in the loop below.
    fs::permissions(folder, fs::perms::all, fs::perm_options::add, ignored);
    // With -d the proxy stays in the foreground, so the Child object holds the proxy itself and
    // not a launcher that exits at once.
    process_ = std::make_unique<Child>("tinyproxy", std::vector<std::string>{"-d", "-c", config.string()});
    // Ready when it accepts connections.
    for (int i = 0; i < 100; ++i) {
      // A new socket for each try, because after a failed connect the state of a socket is
      // unspecified.
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port_));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (connected) return true;
      // 100 tries with 50 ms between them give the proxy about 5 s to come up before Start reports
      // failure.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::unique_ptr<Child> process_;
  int port_ = 0;
  fs::path log_;
};

TEST_F(DownloadInstallTest, GoesThroughTheConfiguredProxy) {
  TinyProxy proxy;
  ASSERT_TRUE(proxy.Start(folder_.path())) << "tinyproxy did not start";
  // Fills the fixture's proxy_, which Environment() copies into the limits, so it has to happen
  // before the fetch.
  ASSERT_TRUE(platform::ParseProxyUrl(proxy.Url(), &proxy_));
  // The proxy resolves names itself: the bucket's virtual host name is not one it knows.
  settings_.endpointHk = store_->PathStyleEndpoint();
  FetchedPackage package;
  ASSERT_TRUE(Fetch(&package, Request()).ok());
  EXPECT_EQ(ReadBytes(PackageFile()), Package(kBucketHk));
  // The right bytes could also have come over a direct connection; only the proxy's own log proves
  // the route.
  const std::string log = proxy.Log();
  EXPECT_NE(log.find("6.0.BIN.sig"), std::string::npos) << log;
  // The blank and HTTP after the name match the end of a request line for the package itself, so
  // the signature's request cannot satisfy this check.
  EXPECT_NE(log.find("6.0.BIN HTTP"), std::string::npos) << log;
}

}  // namespace
}  // namespace qx
