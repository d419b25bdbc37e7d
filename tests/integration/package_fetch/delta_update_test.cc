// Updates by delta against qxstore on loopback: the delta named after the host executable's
// SHA-256 is asked for first and, when it is there and sound, is all that is downloaded; any
// refused delta leaves the full package to install in the same call.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "codec/package_file.h"
#include "delta/differ.h"
#include "delta/exe_stage.h"
#include "delta/format.h"
#include "integration/package_fetch/store_fixture.h"
#include "log/update_log.h"
#include "package/package_update.h"
#include "unit/package_fetch/fetch_support.h"

namespace qx {
namespace {

using namespace qx::testing;
using Bytes = std::vector<uint8_t>;

// The new release: the old one with a region inserted and a region rewritten.
Bytes NewRelease(const Bytes& old) {
  // Keeps old bytes 0 to 99999, then inserts 20000 others, so everything behind them moves up by
  // 20000. An old file of 450000 bytes gives a new one of 470000.
  Bytes out(old.begin(), old.begin() + 100000);
  const Bytes inserted = SampleExecutable(20000, 77);
  out.insert(out.end(), inserted.begin(), inserted.end());
  out.insert(out.end(), old.begin() + 100000, old.end());
  // The positions count in the new file: 300000 to 300399 are old bytes 280000 to 280399 after the
  // shift. XOR with a value other than zero changes every one of them.
  for (size_t i = 300000; i < 300400; ++i) out[i] ^= 0x5A;
  return out;
}

// Sets up an installation that holds the old executable and a store that offers the new one both
// ways, as a full package and as a delta. SetUp can be called again within a test: it rebuilds
// everything and starts the store with the current flags_.
class DeltaUpdateTest : public StoreFixture {
 public:
  void SetUp() override {
    ASSERT_TRUE(signer_->ok());
    old_host_ = SampleExecutable(450000, 31);
    new_host_ = NewRelease(old_host_);
    // The installed file must be old_host_ byte for byte, because the delta's key is derived from
    // its SHA-256.
    WriteBytes(Installation() / "Quarrytone.exe", old_host_);
    package_ = BuildPackage(new_host_.data(), new_host_.size());
    delta_ = MakeDelta(old_host_.data(), old_host_.size(), new_host_.data(), new_host_.size());
    // Both regions get the same objects, so the outcome does not depend on which one is asked.
    for (const char* bucket : {kBucketCn, kBucketHk}) {
      Publish(bucket, kPackageKey, package_);
      Publish(bucket, DeltaKey(), delta_);
    }
    StartStoreForBothRegions(flags_);
  }

  // Follows old_host_ and not the file on disk. A test that installs another executable has to
  // derive that one's key itself.
  std::string DeltaKey() const {
    return DeltaObjectKey(kPackageKey, platform::Sha256(old_host_.data(), old_host_.size()));
  }

  // Puts an object and its signature object (over `signedKey`, its own key unless told) into a bucket.
  void Publish(const std::string& bucket, const std::string& key, const Bytes& object,
               const std::string& signedKey = "", const PackageSigner* signer = nullptr) {
    WriteBytes(Root() / bucket / key, object);
    WriteBytes(Root() / bucket / (key + ".sig"),
               (signer ? *signer : *signer_).Sign(signedKey.empty() ? key : signedKey, object));
  }

  // Publishes the plain delta's streams with `stage` as their executable stage, signed.
  void PublishDeltaWithStage(const ExecutableStage& stage) {
    // Control and diff streams come from a real comparison, and the header states the true sizes
    // and digests. Signature and header checks therefore pass, and what goes wrong comes from the
    // stage.
    DeltaStreams streams =
        DiffExecutables(old_host_.data(), old_host_.size(), new_host_.data(), new_host_.size());
    streams.executable = EncodeExecutableStage(stage);
    DeltaHeader header;
    header.oldSize = old_host_.size();
    header.oldDigest = platform::Sha256(old_host_.data(), old_host_.size());
    header.newSize = new_host_.size();
    header.newDigest = platform::Sha256(new_host_.data(), new_host_.size());
    // Replaces only this bucket's copy; the other bucket keeps the delta from SetUp.
    Publish(kBucketHk, DeltaKey(), EncodeDelta(streams, header));
  }

  std::string UpdateLogPath() const { return (folder_.path() / "update.log").string(); }

  // The hooks write into the fixture: last_progress_ keeps the latest byte count only, while
  // expected_sizes_ collects each announced size, so a switch from delta to package remains
  // visible.
  FetchEnvironment Environment() {
    FetchEnvironment environment = QuickEnvironment();
    environment.progress = [this](uint64_t bytes) { last_progress_ = bytes; };
    environment.expectedSize = [this](uint64_t bytes) { expected_sizes_.push_back(bytes); };
    environment.log = &log_;
    return environment;
  }

  PackageRequest Request() const {
    PackageRequest request;
    request.key = kPackageKey;
    request.version = Version{2, 6, 0};
    // A float cannot hold every size above 2^24 exactly, so a check against this value has to go
    // through the same cast.
    request.announcedSize = static_cast<float>(package_.size());
    return request;
  }

  // The store's answers to requests for exactly `key`.
  std::vector<std::string> StoreRequests(const std::string& key) const { return StoreRequestsFrom(0, key); }

  std::string UpdateLogText() const {
    std::ifstream in(UpdateLogPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The count of two matters as much as the contents: it shows that the downloaded file, its
  // partial file and its resume file were cleared away after the installation.
  void ExpectNewHostInstalled() {
    EXPECT_EQ(ReadBytes(Installation() / "Quarrytone.exe"), new_host_);
    EXPECT_EQ(ReadBytes(Installation() / "prev"), old_host_);
    EXPECT_EQ(Snapshot(Installation()).size(), 2u) << "only Quarrytone.exe and prev";
  }

  std::vector<std::string> flags_;
  Bytes old_host_, new_host_, package_, delta_;
  // The path depends on folder_, a base class member and therefore already constructed. SetUp does
  // not recreate the log, so lines of an earlier case stay unless the test removes the file.
  UpdateLog log_{platform::DefaultEnv(), UpdateLogPath()};
  uint64_t last_progress_ = 0;
  std::vector<uint64_t> expected_sizes_;
};

TEST_F(DeltaUpdateTest, AnUpdateWithADeltaDownloadsOnlyTheDelta) {
  // A precondition of the scenario: a delta above half the package's size is refused, so this one
  // has to be well below that for the test to mean anything.
  ASSERT_LT(delta_.size(), package_.size() / 4);
  EXPECT_TRUE(FetchAndInstallUpdate(settings_, Request(), Environment()).ok());
  ExpectNewHostInstalled();
  // Keys are matched exactly, so the object and its signature are counted apart. Each is asked for
  // once, and neither the package nor its signature at all.
  EXPECT_EQ(StoreRequests(DeltaKey() + ".sig").size(), 1u);
  EXPECT_EQ(StoreRequests(DeltaKey()).size(), 1u);
  EXPECT_EQ(StoreRequests(kPackageKey).size(), 0u) << "the package was downloaded";
  EXPECT_EQ(StoreRequests(std::string(kPackageKey) + ".sig").size(), 0u);
  EXPECT_EQ(last_progress_, delta_.size()) << "the progress follows the delta's bytes";
  ASSERT_FALSE(expected_sizes_.empty());
  // The last announced size is the one the progress is measured against, here the delta's.
  EXPECT_EQ(expected_sizes_.back(), delta_.size());
  EXPECT_NE(UpdateLogText().find("installed from the delta"), std::string::npos) << UpdateLogText();
}

TEST_F(DeltaUpdateTest, ADeltaForAnotherExecutableIsNeverAskedFor) {
  // The installed host is a third build: the store's delta is not for it.
  const Bytes other = SampleExecutable(450000, 32);
  // Other bytes give another digest and so another delta key, one under which the store has
  // nothing.
  WriteBytes(Installation() / "Quarrytone.exe", other);
  const std::string ours = DeltaObjectKey(kPackageKey, platform::Sha256(other.data(), other.size()));
  EXPECT_TRUE(FetchAndInstallUpdate(settings_, Request(), Environment()).ok());
  // The package carries the complete executable, so it installs over any host, unlike a delta.
  EXPECT_EQ(ReadBytes(Installation() / "Quarrytone.exe"), new_host_);
  EXPECT_EQ(StoreRequests(DeltaKey()).size() + StoreRequests(DeltaKey() + ".sig").size(), 0u);
  // ASSERT, because the next line indexes the first element.
  ASSERT_EQ(StoreRequests(ours + ".sig").size(), 1u);
  EXPECT_NE(StoreRequests(ours + ".sig")[0].find("status=404"), std::string::npos);
  EXPECT_EQ(StoreRequests(kPackageKey).size(), 1u);
  EXPECT_NE(UpdateLogText().find("no delta from this host executable"), std::string::npos) << UpdateLogText();
  ASSERT_FALSE(expected_sizes_.empty());
  EXPECT_EQ(expected_sizes_.back(), static_cast<uint64_t>(static_cast<float>(package_.size())))
      << "the bar follows the package again";
}

// A delta of the right shape for the installation with hand-made streams, signed for its key.
Bytes HandMadeDelta(const Bytes& old, const Bytes& neu, std::initializer_list<DeltaControl> entries,
                    size_t diffBytes) {
  DeltaStreams streams;
  for (const DeltaControl& entry : entries) AppendDeltaControl(entry, &streams.control);
  // The diff bytes are plain zeros: these cases are refused for what their control entries say.
  streams.diff.assign(diffBytes, 0);
  DeltaHeader header;
  header.oldSize = old.size();
  header.oldDigest = platform::Sha256(old.data(), old.size());
  header.newSize = neu.size();
  header.newDigest = platform::Sha256(neu.data(), neu.size());
  return EncodeDelta(streams, header);
}

// Each case spoils the delta in one way and names the log text of the check that must catch it.
// The update has to succeed regardless, through a single request for the full package.
TEST_F(DeltaUpdateTest, ARefusedDeltaLeavesTheFullPackageToInstallInTheSameRun) {
  struct Case {
    const char* what;
    std::function<void(DeltaUpdateTest&)> arrange;
    const char* logged;  // what update.log says about the delta
  };
  const Case cases[] = {
      {"tampered delta",
       [](DeltaUpdateTest& t) {
         Bytes tampered = t.delta_;
         // Written without a new signature, so the one from SetUp no longer matches the changed
         // bit.
         tampered[tampered.size() / 2] ^= 1;
         WriteBytes(t.Root() / kBucketHk / t.DeltaKey(), tampered);
       },
       "the signature does not verify"},
      {"wrong target hash",
       [](DeltaUpdateTest& t) {
         Bytes wrong = t.delta_;
         DeltaHeader header;
         ASSERT_TRUE(DecodeDeltaHeader(wrong.data(), wrong.size(), &header));
         // Published with a fresh signature, so the delta is accepted and applied; only the final
         // comparison of the result with the stated digest can catch it.
         wrong[header.NewDigestOffset()] ^= 1;  // the first byte of the new executable's SHA-256
         t.Publish(kBucketHk, t.DeltaKey(), wrong);
       },
       "the result is not the executable the delta names"},
      {"signed by another key",
       [](DeltaUpdateTest& t) {
         // A new signer has a key of its own, which is not the one the settings hold.
         PackageSigner other;
         t.Publish(kBucketHk, t.DeltaKey(), t.delta_, "", &other);
       },
       "the signature does not verify"},
      {"signed for another object key",
       [](DeltaUpdateTest& t) { t.Publish(kBucketHk, t.DeltaKey(), t.delta_, kPackageKey); },
       "the signature does not verify"},
      {"reads outside the old file",
       [](DeltaUpdateTest& t) {
         // The first control entry writes nothing and moves the old position to 449990. The second
         // then wants 470000 bytes from there, of which the old file has 10.
         const uint64_t past = t.old_host_.size() - 10;
         t.Publish(kBucketHk, t.DeltaKey(),
                   HandMadeDelta(t.old_host_, t.new_host_,
                                 {{0, 0, static_cast<int64_t>(past)}, {t.new_host_.size(), 0, 0}},
                                 t.new_host_.size()));
       },
       "the delta reads outside the old executable"},
      {"writes past the stated size",
       [](DeltaUpdateTest& t) {
         // One byte more than the header allows: 470001 against a stated size of 470000.
         t.Publish(kBucketHk, t.DeltaKey(),
                   HandMadeDelta(t.old_host_, t.new_host_, {{t.new_host_.size() + 1, 0, 0}},
                                 t.new_host_.size() + 1));
       },
       "the delta writes past the new executable's size"},
      {"a signed file that is no delta",
       [](DeltaUpdateTest& t) { t.Publish(kBucketHk, t.DeltaKey(), Bytes(5000, 0x42)); }, "not a delta"},
      {"a delta larger than half the package, refused before its body",
       [](DeltaUpdateTest& t) {
         Bytes large = t.delta_;
         // The delta is below a quarter of the package, so this pads it with zeros to just over
         // the limit of half. It is signed in that form, which leaves its size as the only reason
         // to refuse it.
         large.resize(t.package_.size() / 2 + 1000);
         t.Publish(kBucketHk, t.DeltaKey(), large);
       },
       "too-large"},
      {"a lying stream size",
       [](DeltaUpdateTest& t) {
         Bytes lying = t.delta_;
         DeltaHeader header;
         ASSERT_TRUE(DecodeDeltaHeader(lying.data(), lying.size(), &header));
         // Taken before the header is changed, since it marks where the original header ends and
         // the streams begin.
         const size_t headerSize = header.HeaderSize();
         // States one byte more than the control stream decodes to, while the stream's own bytes
         // stay as they are.
         ++header.control.decoded;
         Bytes head = EncodeDeltaHeader(header);
         head.insert(head.end(), lying.begin() + static_cast<std::ptrdiff_t>(headerSize), lying.end());
         lying = head;
         t.Publish(kBucketHk, t.DeltaKey(), lying);
       },
       "rejected"},
      {"an executable stage that does not invert",
       [](DeltaUpdateTest& t) {
         ExecutableStage stage;
         stage.mode64 = true;
         // Declares the whole new file as code though the streams were not made that way, so
         // undoing the stage alters bytes that were already right and the digest no longer
         // matches.
         stage.newCode = {{0, t.new_host_.size(), 0x1000}};
         t.PublishDeltaWithStage(stage);
       },
       "the result is not the executable the delta names"},
      {"an executable stage whose map is out of order",
       [](DeltaUpdateTest& t) {
         ExecutableStage stage;
         stage.oldCode = {{0, 1000, 0x1000}};
         // The first addresses of the entries fall from 0x5000 to 0x1000, whereas a map is
         // expected in ascending order.
         stage.map = {{0x5000, 0x5000, 10}, {0x1000, 0x1000, 10}};
         t.PublishDeltaWithStage(stage);
       },
       "the executable stage of the delta is malformed"},
      {"a delta larger than the package",
       [](DeltaUpdateTest& t) {
         Bytes large = t.delta_;
         large.resize(t.package_.size() + 100000);
         t.Publish(kBucketHk, t.DeltaKey(), large);
       },
       "the delta did not deliver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Publishes sound objects again and restores the old executable, which the previous case
    // replaced; without this a case would start from an installation that is already updated.
    SetUp();
    // The log and prev outlive SetUp. Left in place, an earlier case's message or backup could
    // satisfy this case's checks.
    fs::remove(UpdateLogPath());
    fs::remove(Installation() / "prev");
    c.arrange(*this);
    EXPECT_TRUE(FetchAndInstallUpdate(settings_, Request(), Environment()).ok());
    ExpectNewHostInstalled();
    // Counted from the start of the store's log, which has to hold this case's requests only.
    EXPECT_EQ(StoreRequests(kPackageKey).size(), 1u) << "the package was not fetched";
    const std::string log = UpdateLogText();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_NE(log.find("the full package"), std::string::npos) << log;
  }
}

TEST_F(DeltaUpdateTest, ABrokenDeltaTransferIsContinuedWithoutFetchingAByteTwice) {
  const std::string key = DeltaKey();
  // The cut applies to keys ending in the delta key's last 16 characters. The signature's key ends
  // in .sig, so it arrives whole, and one cut request means that the second try completes.
  flags_ = {"--cut-body-at",    std::to_string(delta_.size() / 2), "--cut-requests", "1",
            "--cut-key-suffix", key.substr(key.size() - 16)};
  // The flags take effect only when the store starts, so the fixture is set up a second time; the
  // same seeds give the same executables.
  SetUp();
  FetchedUpdate update;
  // Fetching and installing are called separately here, so the byte count can be examined in
  // between.
  ASSERT_TRUE(FetchOfferedUpdate(settings_, Request(), Environment(), &update).ok());
  ASSERT_TRUE(update.fromDelta);
  EXPECT_EQ(update.delta.fetchedBytes, delta_.size());
  const std::vector<std::string> requests = StoreRequests(key);
  ASSERT_EQ(requests.size(), 2u);
  // The second request has to begin at the first missing byte: a cut after n bytes, numbered 0 to
  // n - 1, continues at n.
  EXPECT_NE(requests[1].find("range=bytes=" + std::to_string(delta_.size() / 2) + "-"), std::string::npos)
      << requests[1];
  EXPECT_TRUE(InstallFetchedUpdate(update, Environment()).ok());
  ExpectNewHostInstalled();
}

TEST_F(DeltaUpdateTest, AContinuedDeltaThatDoesNotVerifyIsFetchedWholeOnce) {
  // A leftover whose bytes are not the delta's under a resume file that names its key.
  const std::string name = "2.6.0.BIN" + DeltaKey().substr(std::string(kPackageKey).size());
  // The local name is the package's file name plus what the delta's key adds to the package's key.
  WriteBytes(Installation() / (name + ".part"), Bytes(delta_.size() / 2, 0xAB));
  std::ofstream(Installation() / (name + ".resume")) << "qx-resume-v1\nkey=" << DeltaKey() << "\netag=\n";
  FetchedUpdate update;
  ASSERT_TRUE(FetchOfferedUpdate(settings_, Request(), Environment(), &update).ok()) << UpdateLogText();
  ASSERT_TRUE(update.fromDelta) << UpdateLogText();
  // Nothing has been installed yet, so the verified delta is still in the folder.
  EXPECT_EQ(ReadBytes(Installation() / name), delta_);
  EXPECT_EQ(StoreRequests(DeltaKey()).size(), 2u) << "continued, then fetched whole";
  EXPECT_EQ(StoreRequests(kPackageKey).size(), 0u);
  EXPECT_NE(UpdateLogText().find("a continued body does not verify: fetching it whole"), std::string::npos)
      << UpdateLogText();
}

TEST_F(DeltaUpdateTest, AnUpdateByDeltaRemovesTheLeftoversOfBothKinds) {
  // 64 characters, the length of a SHA-256 in hex, and not the digest of the installed executable.
  const std::string otherHost(64, '0');
  const char* const leftovers[] = {
      "2.5.0.BIN",  // a package of another version, whole and partial
      "2.5.0.BIN.part",
      "2.5.0.BIN.resume",
      "2.6.0.BIN.part",  // this version's package, of no use once the delta installed
      "2.6.0.BIN.resume.tmp",
  };
  // Three arbitrary bytes will do, as leftovers are recognised by their names.
  for (const char* name : leftovers) WriteBytes(Installation() / name, {1, 2, 3});
  // Deltas of another version or another executable.
  for (const std::string& name : {"2.5.0.BIN.from-" + otherHost, "2.6.0.BIN.from-" + otherHost + ".part",
                                  "2.6.0.BIN.from-" + otherHost + ".resume"}) {
    WriteBytes(Installation() / name, {1, 2, 3});
  }
  EXPECT_TRUE(FetchAndInstallUpdate(settings_, Request(), Environment()).ok());
  // The check for exactly two files proves that all eight leftovers are gone; the log is then
  // examined for two of them.
  ExpectNewHostInstalled();
  EXPECT_EQ(StoreRequests(kPackageKey).size(), 0u);
  const std::string log = UpdateLogText();
  EXPECT_NE(log.find("remove 2.5.0.BIN.from-" + otherHost), std::string::npos) << log;
  EXPECT_NE(log.find("remove 2.5.0.BIN.part"), std::string::npos) << log;
}

}  // namespace
}  // namespace qx
