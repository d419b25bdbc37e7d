// A release as a publisher ships it: made by qxpack release, put into the buckets of a qxstore by
// qxpack upload with a write key of its own, and installed by Update.exe through each storage
// provider setting. An upload killed at any moment never leaves a signature whose object is
// missing, and running it again completes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "support/update_scenario.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

using qx::testing::BinPath;
using qx::testing::Child;
using qx::testing::UpdateScenario;

// This pair is separate from the scenario's own access key, with which TheWriteKeyAloneMayUpload
// tries to upload. StartStore gives it to the store and UploadArgs to the uploader.
constexpr const char* kWriteKeyId = "QXWRITEKEY000001";
constexpr const char* kWriteSecret = "qx-write-secret-0123456789abcd";

// The steps have a fixed order. MakeRelease writes the release and write.key, StartStore passes
// that key file to the store, and UploadArgs needs the port of the started store. Tests then
// compare the release folder with the store's files on disk.
class ReleaseUploadTest : public ::testing::Test {
 protected:
  // A release 2.6.0 made from an earlier 2.5.9999, into Work("out"); of the sample host, or of
  // `bytes` when given.
  void MakeRelease(const std::string& bytes = "") {
    scenario_.MakeSigningKey();
    // The earlier release sits in a folder named after its version, under the directory given as
    // --releases.
    fs::create_directories(scenario_.Work("releases/2.5.9999"));
    fs::copy_file(BinPath("sample-host-2.5.9999"), scenario_.Work("releases/2.5.9999/Quarrytone.exe"));
    if (bytes.empty()) {
      fs::copy_file(BinPath("sample-host-2.6.0"), scenario_.Work("Quarrytone.exe"));
    } else {
      qx::testing::WriteText(scenario_.Work("Quarrytone.exe"), bytes);
    }
    std::string output;
    ASSERT_EQ(scenario_.RunTool("qxpack",
                                {"release", "--exe", scenario_.Work("Quarrytone.exe"), "--version", "2.6.0",
                                 "--key", scenario_.Work("signing.pem"), "--releases",
                                 scenario_.Work("releases"), "--out", scenario_.Work("out")},
                                &output),
              0)
        << output;
    qx::testing::WriteText(scenario_.Work("write.key"), std::string(kWriteSecret) + "\n");
  }

  // `extra` goes after the write key's options, so a test can add switches such as --public-read
  // or --delay-ms.
  void StartStore(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--write-key-id", kWriteKeyId, "--write-key-secret-file",
                                     scenario_.Work("write.key")};
    args.insert(args.end(), extra.begin(), extra.end());
    scenario_.StartStore(args);
    ASSERT_NE(scenario_.store_port(), 0);
  }

  // The order matters to callers: TheWriteKeyAloneMayUpload replaces element 7, the key id, and
  // element 9, the secret file. Parts are 102400 bytes, 100 KiB.
  std::vector<std::string> UploadArgs(const std::string& provider) const {
    return {"upload",
            scenario_.Work("out"),
            "--endpoint",
            "127.0.0.1:" + std::to_string(scenario_.store_port()),
            "--provider",
            provider,
            "--access-key-id",
            kWriteKeyId,
            "--access-key-secret-file",
            scenario_.Work("write.key"),
            "--part-bytes",
            "102400"};
  }

  // The store keeps each object as a plain file at store/BUCKET/KEY, so tests can look at it
  // without a request.
  std::string Stored(const std::string& bucket, const std::string& key) const {
    return scenario_.Work("store/" + bucket + "/" + key);
  }

  // Every object under the release folder, as BUCKET/KEY.
  std::vector<std::string> ReleaseObjects() const {
    std::vector<std::string> objects;
    const fs::path out = scenario_.Work("out");
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
      const std::string relative = fs::relative(entry.path(), out).generic_string();
      // Files directly in the release folder have no slash in their relative path and belong to no
      // bucket, so they are left out.
      if (entry.is_regular_file() && relative.find('/') != std::string::npos) objects.push_back(relative);
    }
    return objects;
  }

  UpdateScenario scenario_;
};

// The same release installs whichever way the installation's store signs its requests.
TEST_F(ReleaseUploadTest, AnUploadedReleaseInstallsThroughEveryProviderSetting) {
  struct Case {
    const char* name;
    const char* uploadProvider;
    // Text handed to WriteUpdateIni; an empty one adds no settings of the case's own.
    const char* ini;
    const char* auth;  // how the store saw the updater's requests signed
  };
  const Case cases[] = {
      {"OSS signature v1", "oss", "", "auth=oss"},
      {"S3 Signature Version 4", "s3", "[storage]\nprovider_hk = s3\ns3_region_hk = eu-west-1\n",
       "auth=sigv4"},
      {"unsigned GET of a public bucket", "oss", "[storage]\naccess_key_id =\naccess_key_secret =\n",
       "auth=none"},
  };
  MakeRelease();
  // Public reading is needed by the last case, whose blank keys leave the GET requests unsigned.
  StartStore({"--public-read"});
  std::string output;
  // Uploaded once as s3 and then again as oss: what is already stored must be recognised whichever
  // way the requests are signed.
  ASSERT_EQ(scenario_.RunTool("qxpack", UploadArgs("s3"), &output), 0) << output;
  for (const std::string& object : ReleaseObjects()) {
    EXPECT_TRUE(scenario_.SameFile(scenario_.Work("out/" + object), scenario_.Work("store/" + object)))
        << object;
  }
  // Everything is in place: a second upload sends nothing.
  ASSERT_EQ(scenario_.RunTool("qxpack", UploadArgs("oss"), &output), 0) << output;
  EXPECT_EQ(output.find("uploaded "), std::string::npos) << output;

  const uintmax_t package_size = fs::file_size(Stored(UpdateScenario::kBucketHk, "qx/2/6.0.BIN"));
  scenario_.StartUpdateServer("2.6.0", package_size);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before has installed 2.6.0, so the old host, the record and the settings are put
    // back for every case.
    scenario_.InstallHost("2.5.9999");
    fs::remove(scenario_.Install("prev"));
    // A fresh installation: the updater's own record of what it installed goes too.
    fs::remove(scenario_.Install("update.state"));
    scenario_.WriteRecord(2, 5, 9999, 1033);
    scenario_.WriteUpdateIni(c.ini);
    // The store's log keeps growing over the cases; its length before the run lets substr keep
    // only this run's requests.
    const size_t log_before = qx::testing::ReadText(scenario_.Work("qxstore.log")).size();
    EXPECT_EQ(scenario_.RunUpdater(), 0);
    const std::string requests = qx::testing::ReadText(scenario_.Work("qxstore.log")).substr(log_before);
    // Also guards the count below, since with no GET at all 0 would equal 0.
    EXPECT_NE(requests.find("\"GET /qx-update-hk/qx/2/6.0.BIN"), std::string::npos) << requests;
    size_t gets = 0, signed_so = 0;
    for (size_t at = requests.find("\"GET "); at != std::string::npos; at = requests.find("\"GET ", at + 1)) {
      ++gets;
      // On a last line without a newline find gives npos, and the resulting oversized length makes
      // substr take the rest.
      const std::string line = requests.substr(at, requests.find('\n', at) - at);
      signed_so += line.find(std::string(" ") + c.auth) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(signed_so, gets) << requests;
    EXPECT_TRUE(scenario_.SameFile(scenario_.Install("Quarrytone.exe"), BinPath("sample-host-2.6.0")))
        << qx::testing::ReadText(scenario_.Install("update.log"));
    const qx::testing::RecordedVersion version = scenario_.ReadVersion();
    // Packs the version into one number: 2 * 100000 + 6 * 10000 + 0 = 260000. The old 2.5.9999
    // would give 200000 + 50000 + 9999 = 259999.
    EXPECT_EQ(version.major * 100000 + version.minor * 10000 + version.build, 260000);
  }
}

TEST_F(ReleaseUploadTest, TheWriteKeyAloneMayUpload) {
  MakeRelease();
  StartStore();
  std::vector<std::string> with_read_key = UploadArgs("oss");
  // A matching id and secret that lack the right to write: the expected refusal is AccessDenied.
  with_read_key[7] = UpdateScenario::kAccessKeyId;
  qx::testing::WriteText(scenario_.Work("read.key"), std::string(UpdateScenario::kAccessKeySecret) + "\n");
  with_read_key[9] = scenario_.Work("read.key");
  std::string output;
  EXPECT_EQ(scenario_.RunTool("qxpack", with_read_key, &output), 1);
  EXPECT_NE(output.find("AccessDenied"), std::string::npos) << output;
  qx::testing::WriteText(scenario_.Work("wrong.key"), "not-the-secret\n");
  // Here the id is the right one and only the secret differs, so the refusal must concern the
  // signature instead.
  std::vector<std::string> wrong_secret = UploadArgs("s3");
  wrong_secret[9] = scenario_.Work("wrong.key");
  EXPECT_EQ(scenario_.RunTool("qxpack", wrong_secret, &output), 1);
  EXPECT_NE(output.find("SignatureDoesNotMatch"), std::string::npos) << output;
  // A refused upload must leave neither the package nor its signature behind.
  EXPECT_FALSE(fs::exists(Stored(UpdateScenario::kBucketHk, "qx/2/6.0.BIN")));
  EXPECT_FALSE(fs::exists(Stored(UpdateScenario::kBucketHk, "qx/2/6.0.BIN.sig")));
}

// Killed at several moments, the upload leaves every signature beside a whole object; run again,
// it completes.
TEST_F(ReleaseUploadTest, AnUploadKilledHalfwayLeavesNoSignatureForAMissingObject) {
  MakeRelease();
  // The delay stretches the upload so that the kills can fall while objects are still on their
  // way.
  StartStore({"--delay-ms", "40"});
  // Listed before any upload, because the uploader keeps its part records under the same folder
  // and a killed run may leave some there.
  const std::vector<std::string> objects = ReleaseObjects();
  // The store is not emptied between rounds, so each upload starts from what the killed one before
  // it left.
  for (int kill_after_ms : {150, 400, 700}) {
    qx::testing::ChildOptions options;
    options.output = qx::testing::Stream::kDiscard;
    options.errors = qx::testing::Stream::kDiscard;
    Child upload(BinPath("qxpack"), UploadArgs("oss"), options);
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
    upload.Kill();
    for (const std::string& object : objects) {
      const std::string stored = scenario_.Work("store/" + object);
      // Only signatures that reached the store are of interest. The length test comes first
      // because size() - 4 would wrap around for a shorter name.
      if (object.size() < 4 || object.compare(object.size() - 4, 4, ".sig") != 0 || !fs::exists(stored))
        continue;
      // Dropping the last four characters turns qx/2/6.0.BIN.sig into qx/2/6.0.BIN, the object it
      // signs.
      const std::string signed_object = scenario_.Work("store/" + object.substr(0, object.size() - 4));
      // The contents are compared too, as a signature beside a partly written object would be as
      // useless as one beside none.
      EXPECT_TRUE(
          fs::exists(signed_object) &&
          scenario_.SameFile(signed_object, scenario_.Work("out/" + object.substr(0, object.size() - 4))))
          << object << " after " << kill_after_ms << " ms";
    }
  }
  std::string output;
  ASSERT_EQ(scenario_.RunTool("qxpack", UploadArgs("oss"), &output), 0) << output;
  for (const std::string& object : objects) {
    EXPECT_TRUE(scenario_.SameFile(scenario_.Work("out/" + object), scenario_.Work("store/" + object)))
        << object;
  }
}

// A multipart upload stopped after a part continues from the parts the store took.
TEST_F(ReleaseUploadTest, AStoppedMultipartUploadResumesWithTheRemainingParts) {
  // Bytes that do not compress: a package of six parts of 100 KiB, whatever the build.
  std::string incompressible(600 * 1024, '\0');
  // The fixed seed yields the same bytes on every run.
  std::mt19937 random(7);
  for (char& byte : incompressible) byte = static_cast<char>(random());
  MakeRelease(incompressible);
  StartStore({"--delay-ms", "100"});
  // The record's path repeats the bucket and key under .qxpack-upload, with .parts added.
  const std::string record = scenario_.Work("out/.qxpack-upload/qx-update-cn-main/qx/2/6.0.BIN.parts");
  {
    qx::testing::ChildOptions options;
    options.output = qx::testing::Stream::kLog;
    options.errors = qx::testing::Stream::kLog;
    options.log = scenario_.Work("stopped-upload.log");
    Child upload(BinPath("qxpack"), UploadArgs("oss"), options);
    // Until the record holds a part: its header, the upload id, then one line per part.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Counts finished lines less the two leading ones: three newlines mean one part. With fewer
    // than two the result is negative, still below the 1 waited for.
    auto parts_recorded = [&] {
      const std::string text = qx::testing::ReadText(record);
      return std::count(text.begin(), text.end(), '\n') - 2;
    };
    // The deadline keeps a stuck upload from hanging the test; the ASSERT after the kill then
    // fails and prints both logs.
    while (parts_recorded() < 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The kill comes right after the first recorded part, while the store's delay still holds up
    // the others, so there is something left to resume.
    upload.Kill();
    ASSERT_GE(parts_recorded(), 1) << qx::testing::ReadText(scenario_.Work("stopped-upload.log"))
                                   << qx::testing::ReadText(scenario_.Work("qxstore.log"));
  }
  // The signature may only follow its complete object, and this one was stopped among its parts.
  EXPECT_FALSE(fs::exists(Stored(UpdateScenario::kBucketCn, "qx/2/6.0.BIN.sig")));
  std::string output;
  ASSERT_EQ(scenario_.RunTool("qxpack", UploadArgs("oss"), &output), 0) << output;
  EXPECT_NE(output.find("resuming qx-update-cn-main/qx/2/6.0.BIN"), std::string::npos) << output;
  EXPECT_TRUE(scenario_.SameFile(Stored(UpdateScenario::kBucketCn, "qx/2/6.0.BIN"),
                                 scenario_.Work("out/qx-update-cn-main/qx/2/6.0.BIN")));
  // A finished upload removes its record, so a later run has nothing stale to resume from.
  EXPECT_FALSE(fs::exists(record));
  const std::string log = qx::testing::ReadText(scenario_.Work("qxstore.log"));
  // The whole log is searched, covering both the stopped and the resumed run, so a part sent by
  // each would count as 2. The & after the number keeps partNumber=1 from matching 10 or more.
  size_t first_parts = 0;
  for (size_t at = log.find("\"PUT /qx-update-cn-main/qx/2/6.0.BIN?partNumber=1&"); at != std::string::npos;
       at = log.find("\"PUT /qx-update-cn-main/qx/2/6.0.BIN?partNumber=1&", at + 1)) {
    ++first_parts;
  }
  EXPECT_EQ(first_parts, 1u) << "the first part is not sent again";
}

}  // namespace
}  // namespace qx
