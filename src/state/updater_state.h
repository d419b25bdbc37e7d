// update.state: what the updater keeps for itself across runs, beside update.log. The lowest
// version it may install (the last one installed or found recorded, so a damaged config.cfg
// cannot be walked back to an older release), a swap under way (finished by the next start when
// a run is stopped before it saves config.cfg), the probation of a new version, the versions
// refused after a rollback, and the objects whose signature failed.
//
// The file, all integers little-endian:
//   "QXUS", format u16 (1), reserved u16 (0), body length u32, body, SHA-256 of all before it.
//   body: floor      u8 present, version
//         swap       u8 kind (0 none, 1 install, 2 rollback), version from, version to,
//                    u8 host digest known, 32 bytes SHA-256 of the host executable before it
//         probation  u8 active, version, version previous, u32 starts left, u32 crashes in a row
//         refused    u8 count (<= 8), versions
//         rejected   u8 count (<= 16), each: u16 key length (<= 255), key,
//                    u16 ETag length (<= 128), ETag, i64 Unix seconds of the rejection
//   version: u32 major, u32 minor, u32 build.
// A file that is not exactly this (short, long, another format, a checksum that does not
// match) is damaged: the run goes on with an empty state and writes a whole one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/status.h"
#include "settings/version.h"

namespace qx {

constexpr const char* kUpdaterStateName = "update.state";
constexpr uint16_t kUpdaterStateFormat = 1;
constexpr size_t kUpdaterStateLimit = 16 * 1024;
constexpr size_t kMaxRefusedVersions = 8;
constexpr size_t kMaxRejectedObjects = 16;
constexpr size_t kMaxObjectKeyBytes = 255;
constexpr size_t kMaxEtagBytes = 128;

// A swap of the host executable noted before it begins and cleared once config.cfg records its
// outcome.
struct PendingSwap {
  enum class Kind : uint8_t { kNone = 0, kInstall = 1, kRollback = 2 };
  Kind kind = Kind::kNone;
  Version from;  // the version of the executable being replaced
  Version to;    // the version it is replaced with
  // The host executable before the swap: a host that differs from it has been swapped.
  bool hostKnown = false;
  platform::Sha256Digest hostBefore{};
};

// The first starts of a newly installed version, watched for crashes.
struct Probation {
  bool active = false;
  Version version;   // the version on probation
  Version previous;  // what "prev" holds, restored by a rollback
  uint32_t startsLeft = 0;
  uint32_t crashesInARow = 0;
};

// A package or delta whose signature failed: not fetched again while its ETag is the same, for
// a day.
struct RejectedObject {
  std::string key;
  std::string etag;
  int64_t rejectedAtUnixSeconds = 0;
};

struct UpdaterState {
  bool hasFloor = false;
  Version floor;
  PendingSwap swap;
  Probation probation;
  std::vector<Version> refused;
  std::vector<RejectedObject> rejected;
};

// major * 1000000 + minor * 10000 + build, in 64 bits (no wrap).
int64_t VersionNumber(const Version& version);

std::vector<uint8_t> EncodeUpdaterState(const UpdaterState& state);
// Corruption for anything but a whole file of this format.
platform::Status DecodeUpdaterState(const uint8_t* data, size_t size, UpdaterState* state);

// Reads `path`: NotFound when there is none, Corruption when damaged, another failure when it is
// not a plain file (a FIFO, a device, a folder: refused without waiting) or larger than
// kUpdaterStateLimit (TooLarge). `*state` is empty on any failure.
platform::Status ReadUpdaterState(platform::FileSystem& fs, const std::string& path, UpdaterState* state);
// Replaces `path` whole (temporary file, flush, rename).
platform::Status WriteUpdaterState(platform::FileSystem& fs, const std::string& path,
                                   const UpdaterState& state);

// Adds `version` to the refused ones (the oldest goes when there are too many).
void RefuseVersion(UpdaterState* state, const Version& version);
bool IsRefused(const UpdaterState& state, const Version& version);

// Notes the rejection of `key` at `etag` (replacing an older note of the key; the oldest note
// goes when there are too many).
void NoteRejectedObject(UpdaterState* state, const std::string& key, const std::string& etag,
                        int64_t nowUnix);
// The note of `key` while it still holds: within a day of the rejection (and not in the future:
// a clock set back does not keep it for ever). Null otherwise.
const RejectedObject* StandingRejection(const UpdaterState& state, const std::string& key, int64_t nowUnix);
void ForgetRejectedObject(UpdaterState* state, const std::string& key);

constexpr int64_t kRejectionHoldSeconds = 24 * 60 * 60;

// The run's copy of update.state, shared by its threads: each change is applied under one lock
// and written whole before the lock is let go, so the file always holds the last change made.
class UpdaterStateFile {
 public:
  UpdaterStateFile(platform::FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}

  // Reads the file. NotFound is a first run; any other failure (damaged, not a plain file, too
  // large) leaves the empty state, which the next change writes whole over it.
  platform::Status Load();
  UpdaterState Get() const;
  // Applies `change` and writes the file; the change stays in memory when the write fails.
  template <typename Change>
  platform::Status Update(Change change) {
    std::lock_guard<std::mutex> hold(lock_);
    change(&state_);
    return WriteUpdaterState(fs_, path_, state_);
  }

 private:
  mutable std::mutex lock_;
  platform::FileSystem& fs_;
  std::string path_;
  UpdaterState state_;
};

}  // namespace qx
