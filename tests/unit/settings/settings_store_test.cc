// Loading and saving the settings record through config.cfg encrypted at rest: the default
// record, short and long contents, damaged files kept as config.cfg.bad[.N], plain records
// adopted, files that cannot be used (no key text, no access), and crash safety with a failure
// or a stop at every file operation.
#include "settings/settings_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "memory_fs.h"
#include "settings/encrypted_settings.h"
#include "settings/encrypted_settings_file.h"
#include "support/fake_env.h"
#include "support/fault_fs.h"
#include "support/temp_dir.h"
#include "test_bytes.h"

namespace qx {
namespace {

using testing::Pattern;

constexpr char kKeyText[] = "27182818";
constexpr char kConfig[] = "config.cfg";
constexpr char kDamagedCopy[] = "config.cfg.bad";

// The default base state differs from what the fixtures' tick sources lead to, so a file written
// again by the store can be told from one planted by a test.
std::vector<uint8_t> Encrypt(const std::vector<uint8_t>& plain, int32_t baseState = 4242,
                             const char* keyText = kKeyText) {
  std::vector<uint8_t> encrypted;
  EXPECT_TRUE(EncryptSettings(plain.data(), plain.size(), keyText, baseState, &encrypted));
  return encrypted;
}

// An empty optional compares unequal to every vector, so a file that does not decrypt fails the
// comparison in the test without being dereferenced.
std::optional<std::vector<uint8_t>> Decrypt(const std::vector<uint8_t>& stored) {
  std::vector<uint8_t> plain;
  if (!DecryptSettings(stored.data(), stored.size(), kKeyText, &plain).ok()) return std::nullopt;
  return plain;
}

std::vector<uint8_t> BytesOf(const SettingsRecord& record) {
  return std::vector<uint8_t>(record.bytes, record.bytes + kSettingsRecordSize);
}

// The record that LoadSettings makes of plain content: its first 2068 bytes, zero beyond.
std::vector<uint8_t> RecordOf(const std::vector<uint8_t>& content) {
  std::vector<uint8_t> record(
      content.begin(), content.begin() + static_cast<long>(std::min(content.size(), kSettingsRecordSize)));
  // Content of 2000 bytes gets 68 zero bytes added; content of 3000 bytes was already cut to 2068
  // above.
  record.resize(kSettingsRecordSize, 0);
  return record;
}

// The pattern fills the whole record, version and language included. Tests also use it to fill an
// output record beforehand, so that a load which does not write it is noticed.
SettingsRecord SomeRecord(uint32_t seed) {
  SettingsRecord record;
  std::vector<uint8_t> bytes = Pattern(kSettingsRecordSize, seed);
  std::copy(bytes.begin(), bytes.end(), record.bytes);
  return record;
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<SettingsFile> OpenFile(platform::FileSystem& fs, const std::string& path = kConfig,
                                         const std::string& keyText = kKeyText) {
    // Each read of the tick source gives a value 7 higher, so each write gets a new base state.
    // The function captures the fixture, so the returned file must not outlive it.
    return MakeEncryptedSettingsFile(fs, path, keyText, [this] { return tick_ += 7; });
  }

  // Gives no value both when the file is missing and when it does not decrypt.
  std::optional<std::vector<uint8_t>> StoredPlain(const std::string& path = kConfig) {
    auto found = fs_.files.find(path);
    if (found == fs_.files.end()) return std::nullopt;
    return Decrypt(found->second);
  }

  testing::MemoryFileSystem fs_;
  // Starts away from 0, because DrawBaseState reads a tick count of 0 again.
  uint32_t tick_ = 100000;
};

TEST_F(SettingsStoreTest, MissingFileGivesTheDefaultRecordEncryptedOnDisk) {
  auto file = OpenFile(fs_);
  // Holds other content before the load, so the comparison shows that the default record was
  // really written into it.
  SettingsRecord record = SomeRecord(1);
  ASSERT_EQ(LoadSettings(*file, &record), LoadOutcome::kGoOn);
  EXPECT_EQ(BytesOf(record), BytesOf(DefaultSettingsRecord()));
  // 2068 bytes are 8 chunks of 272 and a tail of 32, plus the 24 bytes of the trailer.
  ASSERT_EQ(fs_.files[kConfig].size(), 2232u);
  EXPECT_EQ(StoredPlain(), BytesOf(DefaultSettingsRecord()));
  EXPECT_EQ(fs_.files.size(), 1u);  // no temporary file, no copy left behind
}

TEST_F(SettingsStoreTest, LoadAndSaveRewriteWithANewSeedEveryTime) {
  const SettingsRecord stored = SomeRecord(2);
  fs_.files[kConfig] = Encrypt(BytesOf(stored));
  const std::vector<uint8_t> before = fs_.files[kConfig];

  auto file = OpenFile(fs_);
  SettingsRecord record;
  ASSERT_EQ(LoadSettings(*file, &record), LoadOutcome::kGoOn);
  EXPECT_EQ(BytesOf(record), BytesOf(stored));
  const std::vector<uint8_t> afterLoad = fs_.files[kConfig];
  // A load alone already writes the file again under a new base state, while the content stays the
  // same.
  EXPECT_NE(afterLoad, before);
  EXPECT_EQ(StoredPlain(), BytesOf(stored));

  record.setVersion(2, 6, 0);
  ASSERT_TRUE(SaveSettings(*file, record));
  EXPECT_NE(fs_.files[kConfig], afterLoad);
  EXPECT_EQ(StoredPlain(), BytesOf(record));
  const std::vector<uint8_t> firstSave = fs_.files[kConfig];
  // Saves the unchanged record a second time: the bytes on disk must differ even so, because the
  // base state is drawn for each write.
  ASSERT_TRUE(SaveSettings(*file, record));
  EXPECT_NE(fs_.files[kConfig], firstSave);
  EXPECT_EQ(StoredPlain(), BytesOf(record));
  // Uses count, since operator[] would create the entry it is asking about.
  EXPECT_EQ(fs_.files.count(kDamagedCopy), 0u);
}

TEST_F(SettingsStoreTest, ShortAndLongContents) {
  // The sizes include one byte on either side of the record's 2068. Size 0 is an encrypted file
  // with no content, just a trailer; it is valid and loads as a record of zeros, not as the
  // default record with its language 2052.
  for (size_t size : {size_t{0}, size_t{52}, size_t{2000}, kSettingsRecordSize - 1, kSettingsRecordSize + 1,
                      size_t{3000}}) {
    SCOPED_TRACE(size);
    fs_.files.clear();
    const std::vector<uint8_t> content = Pattern(size, static_cast<uint32_t>(size));
    fs_.files[kConfig] = Encrypt(content);
    auto file = OpenFile(fs_);
    SettingsRecord record = SomeRecord(3);
    ASSERT_EQ(LoadSettings(*file, &record), LoadOutcome::kGoOn);
    EXPECT_EQ(BytesOf(record), RecordOf(content));  // a 2000-byte file leaves 2000..2067 zero
    EXPECT_EQ(StoredPlain(), content);              // written back whole until the next save
    ASSERT_TRUE(SaveSettings(*file, record));
    EXPECT_EQ(StoredPlain(), RecordOf(content));  // the save keeps exactly the record
  }
}

// Loads a damaged file and checks what the run and the disk are left with: its bytes kept in
// `copy`, the default record in memory and, encrypted, on disk.
void ExpectKeptAsDamaged(testing::MemoryFileSystem& fs, const std::vector<uint8_t>& original,
                         std::unique_ptr<SettingsFile> file, const std::string& copy = kDamagedCopy) {
  // Other files are left in place, so a caller can let damaged copies pile up over several calls;
  // a caller that wants an empty disk clears it first.
  fs.files[kConfig] = original;
  SettingsRecord record = SomeRecord(4);
  std::string note;
  // A fatal check in here leaves just this helper, and the caller's loop goes on with its next
  // case.
  ASSERT_EQ(LoadSettings(*file, &record, &note), LoadOutcome::kGoOn);
  ASSERT_EQ(fs.files[copy], original);
  ASSERT_EQ(BytesOf(record), BytesOf(DefaultSettingsRecord()));
  ASSERT_EQ(Decrypt(fs.files[kConfig]), BytesOf(DefaultSettingsRecord()));
  EXPECT_NE(note.find(copy), std::string::npos) << note;
}

TEST_F(SettingsStoreTest, EveryTruncationIsKeptAsDamagedCopyAndTheDefaultRecordUsed) {
  SettingsRecord stored = SomeRecord(5);
  stored.setVersion(2, 5, 0);
  stored.setLanguage(1033);
  const std::vector<uint8_t> whole = Encrypt(BytesOf(stored));
  ASSERT_EQ(whole.size(), 2232u);
  // Length 0 is included: an empty file that exists is treated as damaged, with a note that names
  // the copy, unlike a missing file. The length 24 and above leaves cipher bytes where the trailer
  // is expected.
  for (size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    fs_.files.clear();
    ExpectKeptAsDamaged(fs_, std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(length)),
                        OpenFile(fs_));
  }
}

TEST_F(SettingsStoreTest, FlippedTrailerAndWrongKeyAreDamagedWhileAPlainRecordIsAdopted) {
  const std::vector<uint8_t> whole = Encrypt(BytesOf(SomeRecord(6)));
  for (size_t at = whole.size() - kSettingsTrailerSize; at < whole.size(); ++at) {
    SCOPED_TRACE(at);
    fs_.files.clear();
    std::vector<uint8_t> damaged = whole;
    // Changes four bits of one byte. Over the loop each of the 24 trailer bytes is damaged once,
    // including the base state.
    damaged[at] ^= 0x5A;
    ExpectKeptAsDamaged(fs_, damaged, OpenFile(fs_));
  }
  {
    SCOPED_TRACE("wrong key text");
    fs_.files.clear();
    // Intact in itself but encrypted with a key text that differs in the last digit. It cannot be
    // told from damaged data, so it is kept as a copy in the same way.
    ExpectKeptAsDamaged(fs_, Encrypt(BytesOf(SomeRecord(7)), 4242, "27182819"), OpenFile(fs_));
  }
  // A plain record of an older installation, whole or shorter, loads as itself and is
  // encrypted from then on; no plain copy is left on disk.
  for (size_t size : {kSettingsRecordSize, size_t{2000}, size_t{52}}) {
    SCOPED_TRACE(size);
    fs_.files.clear();
    SettingsRecord plain = DefaultSettingsRecord();
    plain.setVersion(1, 5, 100);
    std::vector<uint8_t> bytes = BytesOf(plain);
    bytes.resize(size);
    fs_.files[kConfig] = bytes;
    SettingsRecord record;
    ASSERT_EQ(LoadSettings(*OpenFile(fs_), &record), LoadOutcome::kGoOn);
    EXPECT_EQ(BytesOf(record), RecordOf(bytes));
    // The adopted file keeps its own length: 52 plain bytes are stored as 52 encrypted bytes of
    // content, while the record in memory is filled up with zeros.
    EXPECT_EQ(Decrypt(fs_.files[kConfig]), bytes);
    // Just config.cfg is left: no temporary file, and no config.cfg.bad that would hold the plain
    // bytes.
    EXPECT_EQ(fs_.files.size(), 1u);
  }
}

TEST_F(SettingsStoreTest, TheNoteSaysWhyTheFileDoesNotDecrypt) {
  struct Case {
    const char* what;
    std::vector<uint8_t> stored;
    const char* why;
  };
  const Case cases[] = {
      {"shorter than the trailer", Pattern(kSettingsTrailerSize - 1, 41), "shorter than the 24-byte trailer"},
      {"junk", Pattern(2232, 42), "the trailer does not describe the file"},
      {"another key text", Encrypt(BytesOf(SomeRecord(43)), 4242, "27182819"),
       "a chunk does not decipher (wrong key text or damaged data)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs_.files.clear();
    fs_.files[kConfig] = c.stored;
    std::vector<uint8_t> plain;
    std::string note;
    // Calls Read itself instead of LoadSettings, to see the result kDamaged and the note directly.
    // The reason in brackets is the message of the status that DecryptSettings gives.
    ASSERT_EQ(OpenFile(fs_)->Read(&plain, &note), SettingsReadResult::kDamaged);
    EXPECT_EQ(note, std::string("config.cfg does not decrypt (") + c.why +
                        "): kept as config.cfg.bad, the default record is used");
  }
}

TEST_F(SettingsStoreTest, EarlierDamagedCopiesAreKept) {
  // Three damaged starts in a row keep three copies; a fourth replaces only the newest.
  const std::vector<uint8_t> first = Pattern(1000, 31), second = Pattern(1001, 32), third = Pattern(1002, 33),
                             fourth = Pattern(1003, 34);
  // The disk is not cleared between these calls, so each one finds the copies of those before it
  // and has to choose the next name.
  ExpectKeptAsDamaged(fs_, first, OpenFile(fs_), "config.cfg.bad");
  ExpectKeptAsDamaged(fs_, second, OpenFile(fs_), "config.cfg.bad.1");
  ExpectKeptAsDamaged(fs_, third, OpenFile(fs_), "config.cfg.bad.2");
  ExpectKeptAsDamaged(fs_, fourth, OpenFile(fs_), "config.cfg.bad.2");
  EXPECT_EQ(fs_.files["config.cfg.bad"], first);
  EXPECT_EQ(fs_.files["config.cfg.bad.1"], second);
  // config.cfg and three copies. The first two copies are never replaced, so the earliest damaged
  // contents survive however often the start is repeated.
  EXPECT_EQ(fs_.files.size(), 4u);
}

TEST_F(SettingsStoreTest, ADamagedFileWhoseCopyCannotBeMadeIsLeftAndNothingUpdated) {
  const std::vector<uint8_t> damaged = Pattern(2232, 8);
  // Every single operation of the copy in turn: create, append, sync, close, rename.
  for (int failing = 1; failing <= 5; ++failing) {
    SCOPED_TRACE(failing);
    fs_.files.clear();
    fs_.files[kConfig] = damaged;
    // Wraps the in-memory file system, so what really reached the disk can still be read from fs_.
    testing::FaultInjectingFileSystem faulty(&fs_);
    faulty.FailAt(failing);
    auto file = OpenFile(faulty);
    SettingsRecord record;
    std::string note;
    ASSERT_EQ(LoadSettings(*file, &record, &note), LoadOutcome::kHostOnly);
    EXPECT_EQ(note,
              "config.cfg does not decrypt (the trailer does not describe the file) and no copy of it can be "
              "kept: left as it is");
    // The refusal protects the damaged bytes: with no copy made, config.cfg is the one place that
    // still holds them, and a save would replace them.
    EXPECT_FALSE(SaveSettings(*file, record));
    EXPECT_EQ(fs_.files[kConfig], damaged);
    EXPECT_EQ(fs_.files.count(kDamagedCopy), 0u);
  }
}

TEST_F(SettingsStoreTest, WithoutAValidKeyTextNothingIsReadOrWrittenAndNothingUpdated) {
  const std::vector<uint8_t> hostFile = Encrypt(BytesOf(SomeRecord(9)));
  // Two wrong lengths, besides no text at all, and two texts of the right length that are not all
  // digits.
  for (const char* keyText : {"", "1234567", "123456789", "1234567a", "abcdefgh"}) {
    SCOPED_TRACE(keyText);
    fs_.files.clear();
    fs_.files[kConfig] = hostFile;
    auto file = OpenFile(fs_, kConfig, keyText);
    SettingsRecord record;
    std::string note;
    ASSERT_EQ(LoadSettings(*file, &record, &note), LoadOutcome::kHostOnly);
    // The note has to name the setting, so that whoever reads the log knows which entry to
    // correct.
    EXPECT_NE(note.find("[settings_file] key_text"), std::string::npos) << note;
    EXPECT_FALSE(SaveSettings(*file, record));
    EXPECT_EQ(fs_.files.size(), 1u);
    EXPECT_EQ(fs_.files[kConfig], hostFile);

    // The same file object with nothing on disk: without a key text a missing file is not created
    // either, since it could not be encrypted.
    fs_.files.clear();
    ASSERT_EQ(LoadSettings(*file, &record), LoadOutcome::kHostOnly);
    EXPECT_TRUE(fs_.files.empty());
  }
}

TEST_F(SettingsStoreTest, AFileThatCannotBeReadOrReplacedIsLeftAndNothingUpdated) {
  // Stands for a folder entry without read access, and for a read-only file.
  struct Case {
    const char* name;
    bool readable;
    bool writable;
  };
  // In the read-only case ReadFile works, so the lack of write access shows in CheckReadWrite
  // alone. The load must notice it there and stop before it has changed anything.
  for (const Case& c : {Case{"unreadable", false, true}, Case{"read-only", true, false}}) {
    SCOPED_TRACE(c.name);
    class LockedFs : public testing::MemoryFileSystem {
     public:
      LockedFs(bool readable, bool writable) : readable_(readable), writable_(writable) {}
      platform::Status ReadFile(const std::string& path, std::vector<uint8_t>* contents) override {
        if (!readable_) return platform::Status::IoError(path + ": permission denied");
        return MemoryFileSystem::ReadFile(path, contents);
      }
      platform::Status CheckReadWrite(const std::string& path) override {
        if (!readable_ || !writable_) return platform::Status::IoError(path + ": permission denied");
        return platform::Status::Ok();
      }

     private:
      bool readable_, writable_;
    } fs(c.readable, c.writable);
    fs.files[kConfig] = Encrypt(BytesOf(SomeRecord(10)));
    const std::vector<uint8_t> before = fs.files[kConfig];
    auto file = OpenFile(fs);
    SettingsRecord record;
    std::string note;
    EXPECT_EQ(LoadSettings(*file, &record, &note), LoadOutcome::kHostOnly);
    EXPECT_NE(note.find("config.cfg cannot be opened for reading and writing"), std::string::npos) << note;
    EXPECT_EQ(fs.files[kConfig], before);
    // No copy and no temporary file may appear, since the contents were never found to be damaged.
    EXPECT_EQ(fs.files.size(), 1u);
  }
}

// Crash safety on the real file system: a write that fails, or a process that stops, at every
// file operation leaves config.cfg whole, old or new, and never plain.
class SettingsCrashTest : public ::testing::Test {
 protected:
  std::string Config() const { return folder_.File(kConfig); }
  std::string DamagedCopy() const { return folder_.File(kDamagedCopy); }

  std::unique_ptr<SettingsFile> OpenFile(platform::FileSystem& fs) {
    return MakeEncryptedSettingsFile(fs, Config(), kKeyText, [this] { return tick_ += 13; });
  }

  // The number of file operations a run of `action` takes without faults.
  template <typename Action>
  int CountOperations(Action action) {
    // A wrapper with no fault set, used as a counter. The result gives the loops their upper
    // bound, so they follow the code when its number of file operations changes.
    testing::FaultInjectingFileSystem counting(platform::DefaultFileSystem());
    action(counting);
    return counting.operations();
  }

  testing::TempDir folder_;
  uint32_t tick_ = 5000;
};

TEST_F(SettingsCrashTest, SaveLeavesTheOldOrTheNewRecord) {
  // Without a folder the paths built from it would point somewhere else, so the test must not go
  // on to write files.
  ASSERT_FALSE(folder_.path().empty());
  const SettingsRecord oldRecord = SomeRecord(11);
  const SettingsRecord newRecord = SomeRecord(12);
  auto save = [&](platform::FileSystem& fs) { return SaveSettings(*OpenFile(fs), newRecord); };
  // The file has to be there before the counting run, so that it takes the same steps as the runs
  // with faults.
  testing::WriteBytes(Config(), Encrypt(BytesOf(oldRecord)));
  const int operations = CountOperations(save);
  // Create, append, sync, close and rename are the least a replacement in one step needs. A
  // smaller count would mean that the loop below tests too little.
  ASSERT_GE(operations, 5);

  for (int at = 1; at <= operations; ++at) {
    for (bool stop : {false, true}) {
      SCOPED_TRACE(std::to_string(at) + (stop ? " stop" : " fail"));
      // Each round starts from the old record again, because the round before may have replaced
      // it.
      testing::WriteBytes(Config(), Encrypt(BytesOf(oldRecord)));
      testing::FaultInjectingFileSystem faulty(platform::DefaultFileSystem());
      stop ? faulty.StopAt(at) : faulty.FailAt(at);
      const bool saved = save(faulty);
      // Read from the disk directly and not through the faulty file system, as the next start of
      // the program would find it.
      std::optional<std::vector<uint8_t>> plain = Decrypt(testing::ReadBytes(Config()));
      // Whatever the fault, the file must decrypt; a partly written one would fail here.
      ASSERT_TRUE(plain.has_value());
      // A save that reports success has replaced the file; one that failed has not.
      EXPECT_EQ(*plain, BytesOf(saved ? newRecord : oldRecord));
    }
  }
}

TEST_F(SettingsCrashTest, LoadOfADamagedFileKeepsItsCopyBeforeReplacingIt) {
  ASSERT_FALSE(folder_.path().empty());
  const std::vector<uint8_t> damaged = Pattern(2100, 13);
  auto load = [&](platform::FileSystem& fs) {
    SettingsRecord record;
    return LoadSettings(*OpenFile(fs), &record);
  };
  testing::WriteBytes(Config(), damaged);
  const int operations = CountOperations(load);
  ASSERT_GE(operations, 10);  // the copy, then config.cfg

  for (int at = 1; at <= operations; ++at) {
    for (bool stop : {false, true}) {
      SCOPED_TRACE(std::to_string(at) + (stop ? " stop" : " fail"));
      // A copy from the round before would make this load choose the name config.cfg.bad.1, and
      // the check below would look at the old copy.
      std::filesystem::remove(DamagedCopy());
      testing::WriteBytes(Config(), damaged);
      testing::FaultInjectingFileSystem faulty(platform::DefaultFileSystem());
      stop ? faulty.StopAt(at) : faulty.FailAt(at);
      const LoadOutcome outcome = load(faulty);
      const std::vector<uint8_t> now = testing::ReadBytes(Config());
      // Nothing is required while config.cfg still holds the damaged bytes, as the fault may have
      // come before the copy was finished. Once it has changed, the copy must be complete: this
      // proves the order, copy first and replacement second.
      if (now != damaged) {
        EXPECT_EQ(outcome, LoadOutcome::kGoOn);
        EXPECT_EQ(Decrypt(now), BytesOf(DefaultSettingsRecord()));
        EXPECT_EQ(testing::ReadBytes(DamagedCopy()), damaged);
      }
    }
  }
}

TEST_F(SettingsCrashTest, FirstStartLeavesNoFileOrTheWholeDefault) {
  ASSERT_FALSE(folder_.path().empty());
  auto load = [&](platform::FileSystem& fs) {
    SettingsRecord record;
    return LoadSettings(*OpenFile(fs), &record);
  };
  std::filesystem::remove(Config());
  // Counted with no file on disk, since a first start takes other steps than a load of an existing
  // file.
  const int operations = CountOperations(load);
  for (int at = 1; at <= operations; ++at) {
    for (bool stop : {false, true}) {
      SCOPED_TRACE(std::to_string(at) + (stop ? " stop" : " fail"));
      std::filesystem::remove(Config());
      testing::FaultInjectingFileSystem faulty(platform::DefaultFileSystem());
      stop ? faulty.StopAt(at) : faulty.FailAt(at);
      // With no file there is nothing to lose, so even a failed write of the default record lets
      // the run go on.
      EXPECT_EQ(load(faulty), LoadOutcome::kGoOn);
      // Either the rename has not happened and there is no config.cfg, or the whole encrypted
      // default is there.
      if (std::filesystem::exists(Config())) {
        EXPECT_EQ(Decrypt(testing::ReadBytes(Config())), BytesOf(DefaultSettingsRecord()));
      }
    }
  }
}

TEST(SettingsFileOperations, ResultsOfEncryptAndDecrypt) {
  testing::TempDir folder;
  ASSERT_FALSE(folder.path().empty());
  platform::FileSystem& fs = *platform::DefaultFileSystem();
  const std::string plainPath = folder.File("plain.bin");
  const std::string encryptedPath = folder.File(kConfig);
  const std::string backPath = folder.File("back.bin");
  // A constant tick count makes the base state the same on each call, so the encrypted file can be
  // compared with one made in memory.
  auto ticks = [] { return 31337u; };
  const std::vector<uint8_t> plain = Pattern(kSettingsRecordSize, 21);
  testing::WriteBytes(plainPath, plain);

  EXPECT_EQ(EncryptSettingsFile(fs, folder.File("missing"), encryptedPath, kKeyText, ticks),
            kSettingsFileUnreadable);
  EXPECT_EQ(EncryptSettingsFile(fs, plainPath, encryptedPath, "1234", ticks), kSettingsFileBadKeyText);
  // Neither failure, an unreadable source or a bad key text, may leave an output file behind.
  EXPECT_FALSE(std::filesystem::exists(encryptedPath));
  // On success the result is the number of bytes written; the failures are named constants
  // returned through the same int.
  EXPECT_EQ(EncryptSettingsFile(fs, plainPath, encryptedPath, kKeyText, ticks), 2232);
  EXPECT_EQ(testing::ReadBytes(encryptedPath), Encrypt(plain, DrawBaseState(ticks)));

  platform::Status why;
  EXPECT_EQ(DecryptSettingsFile(fs, encryptedPath, backPath, "27182819", &why), kSettingsFileNotDecryptable);
  EXPECT_TRUE(why.IsCorruption());
  EXPECT_EQ(why.message(), "a chunk does not decipher (wrong key text or damaged data)");
  // The output is written after the whole input has deciphered, so a wrong key text leaves no
  // partial file.
  EXPECT_FALSE(std::filesystem::exists(backPath));
  EXPECT_EQ(DecryptSettingsFile(fs, folder.File("missing"), backPath, kKeyText), kSettingsFileUnreadable);
  EXPECT_EQ(DecryptSettingsFile(fs, encryptedPath, folder.File("no/such/folder"), kKeyText),
            kSettingsFileUnwritable);
  EXPECT_EQ(DecryptSettingsFile(fs, encryptedPath, backPath, kKeyText, &why), static_cast<int>(plain.size()));
  // The status still held the corruption of the earlier call, so success has to overwrite it.
  EXPECT_TRUE(why.ok());
  EXPECT_EQ(testing::ReadBytes(backPath), plain);

  // In place, both ways.
  EXPECT_EQ(EncryptSettingsFile(fs, backPath, backPath, kKeyText, ticks), 2232);
  // Source and target are the same path, which works because the input is read in full before the
  // output replaces it.
  EXPECT_EQ(DecryptSettingsFile(fs, backPath, backPath, kKeyText), static_cast<int>(plain.size()));
  EXPECT_EQ(testing::ReadBytes(backPath), plain);
}

TEST(OpenSettingsFile, UsesTheDeploymentKeyTextAndTheSeedOfTheEnvsTickCount) {
  testing::TempDir folder;
  ASSERT_FALSE(folder.path().empty());
  testing::FakeEnv env;
  DeploymentSettings settings = DefaultDeploymentSettings();
  settings.keyText = kKeyText;
  auto file = OpenSettingsFile(env, folder.File(kConfig), settings);
  SettingsRecord record;
  ASSERT_EQ(LoadSettings(*file, &record), LoadOutcome::kGoOn);
  const std::vector<uint8_t> stored = testing::ReadBytes(folder.File(kConfig));
  EXPECT_EQ(Decrypt(stored), BytesOf(DefaultSettingsRecord()));
  // Encrypting again with the env's tick count must give the same bytes, which proves where the
  // seed came from. It holds as long as the fake tick count has not moved since the load.
  EXPECT_EQ(stored, Encrypt(BytesOf(DefaultSettingsRecord()),
                            DrawBaseState([&env] { return env.TickCountMillis(); })));

  // Without a usable key text the file still opens as an object. The refusal comes at the load,
  // and nothing is created on disk.
  settings.keyText = "";
  auto unkeyed = OpenSettingsFile(env, folder.File("other.cfg"), settings);
  ASSERT_EQ(LoadSettings(*unkeyed, &record), LoadOutcome::kHostOnly);
  EXPECT_FALSE(std::filesystem::exists(folder.File("other.cfg")));
}

}  // namespace
}  // namespace qx
