#include "state/updater_state.h"

#include <algorithm>
#include <cstring>

#include "platform/coding.h"

namespace qx {
namespace {

using platform::Status;

constexpr uint8_t kMagic[4] = {'Q', 'X', 'U', 'S'};
constexpr size_t kHeaderSize = 12;
constexpr size_t kDigestSize = 32;

void PutVersion(std::vector<uint8_t>* out, const Version& version) {
  PutFixed32(out, version.major);
  PutFixed32(out, version.minor);
  PutFixed32(out, version.build);
}

void PutText(std::vector<uint8_t>* out, const std::string& text, size_t limit) {
  const size_t size = std::min(text.size(), limit);
  PutFixed16(out, static_cast<uint16_t>(size));
  out->insert(out->end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size));
}

std::vector<uint8_t> EncodeBody(const UpdaterState& state) {
  std::vector<uint8_t> body;
  body.push_back(state.hasFloor ? 1 : 0);
  PutVersion(&body, state.floor);
  body.push_back(static_cast<uint8_t>(state.swap.kind));
  PutVersion(&body, state.swap.from);
  PutVersion(&body, state.swap.to);
  body.push_back(state.swap.hostKnown ? 1 : 0);
  body.insert(body.end(), state.swap.hostBefore.begin(), state.swap.hostBefore.end());
  body.push_back(state.probation.active ? 1 : 0);
  PutVersion(&body, state.probation.version);
  PutVersion(&body, state.probation.previous);
  PutFixed32(&body, state.probation.startsLeft);
  PutFixed32(&body, state.probation.crashesInARow);
  const size_t refused = std::min(state.refused.size(), kMaxRefusedVersions);
  body.push_back(static_cast<uint8_t>(refused));
  for (size_t i = state.refused.size() - refused; i < state.refused.size(); ++i)
    PutVersion(&body, state.refused[i]);
  const size_t rejected = std::min(state.rejected.size(), kMaxRejectedObjects);
  body.push_back(static_cast<uint8_t>(rejected));
  for (size_t i = state.rejected.size() - rejected; i < state.rejected.size(); ++i) {
    const RejectedObject& object = state.rejected[i];
    PutText(&body, object.key, kMaxObjectKeyBytes);
    PutText(&body, object.etag, kMaxEtagBytes);
    PutFixed64(&body, static_cast<uint64_t>(object.rejectedAtUnixSeconds));
  }
  return body;
}

// Reads the body front to back; any read past its end, or a value out of its range, fails it.
class BodyReader {
 public:
  BodyReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool ok() const { return ok_; }
  bool AtEnd() const { return at_ == size_; }

  uint8_t Byte() { return Take(1) ? data_[at_ - 1] : 0; }
  uint32_t Fixed32() { return Take(4) ? DecodeFixed32(data_ + at_ - 4) : 0; }
  uint64_t Fixed64() { return Take(8) ? DecodeFixed64(data_ + at_ - 8) : 0; }
  bool Flag() {
    const uint8_t value = Byte();
    if (value > 1) ok_ = false;
    return value == 1;
  }
  Version ReadVersion() {
    Version version;
    version.major = Fixed32();
    version.minor = Fixed32();
    version.build = Fixed32();
    return version;
  }
  std::string Text(size_t limit) {
    const uint16_t size = Take(2) ? DecodeFixed16(data_ + at_ - 2) : 0;
    if (size > limit || !Take(size)) {
      ok_ = false;
      return std::string();
    }
    return std::string(reinterpret_cast<const char*>(data_ + at_ - size), size);
  }
  void Bytes(uint8_t* out, size_t size) {
    if (Take(size)) std::memcpy(out, data_ + at_ - size, size);
  }
  // At most `limit`.
  size_t Count(size_t limit) {
    const uint8_t count = Byte();
    if (count > limit) ok_ = false;
    return ok_ ? count : 0;
  }

 private:
  bool Take(size_t size) {
    if (!ok_ || size_ - at_ < size) {
      ok_ = false;
      return false;
    }
    at_ += size;
    return true;
  }

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  bool ok_ = true;
};

bool DecodeBody(BodyReader& in, UpdaterState* state) {
  state->hasFloor = in.Flag();
  state->floor = in.ReadVersion();
  const uint8_t kind = in.Byte();
  if (kind > static_cast<uint8_t>(PendingSwap::Kind::kRollback)) return false;
  state->swap.kind = static_cast<PendingSwap::Kind>(kind);
  state->swap.from = in.ReadVersion();
  state->swap.to = in.ReadVersion();
  state->swap.hostKnown = in.Flag();
  in.Bytes(state->swap.hostBefore.data(), state->swap.hostBefore.size());
  state->probation.active = in.Flag();
  state->probation.version = in.ReadVersion();
  state->probation.previous = in.ReadVersion();
  state->probation.startsLeft = in.Fixed32();
  state->probation.crashesInARow = in.Fixed32();
  const size_t refused = in.Count(kMaxRefusedVersions);
  for (size_t i = 0; i < refused && in.ok(); ++i) state->refused.push_back(in.ReadVersion());
  const size_t rejected = in.Count(kMaxRejectedObjects);
  for (size_t i = 0; i < rejected && in.ok(); ++i) {
    RejectedObject object;
    object.key = in.Text(kMaxObjectKeyBytes);
    object.etag = in.Text(kMaxEtagBytes);
    object.rejectedAtUnixSeconds = static_cast<int64_t>(in.Fixed64());
    state->rejected.push_back(std::move(object));
  }
  return in.ok() && in.AtEnd();
}

}  // namespace

int64_t VersionNumber(const Version& version) {
  return int64_t{version.major} * 1000000 + int64_t{version.minor} * 10000 + version.build;
}

std::vector<uint8_t> EncodeUpdaterState(const UpdaterState& state) {
  const std::vector<uint8_t> body = EncodeBody(state);
  std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
  PutFixed16(&out, kUpdaterStateFormat);
  PutFixed16(&out, 0);
  PutFixed32(&out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  const platform::Sha256Digest digest = platform::Sha256(out.data(), out.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

Status DecodeUpdaterState(const uint8_t* data, size_t size, UpdaterState* state) {
  *state = UpdaterState();
  if (size < kHeaderSize + kDigestSize) return Status::Corruption("update.state: too short");
  if (std::memcmp(data, kMagic, sizeof kMagic) != 0)
    return Status::Corruption("update.state: not a state file");
  if (DecodeFixed16(data + 4) != kUpdaterStateFormat || DecodeFixed16(data + 6) != 0) {
    return Status::Corruption("update.state: a format this updater does not know");
  }
  const uint32_t body_size = DecodeFixed32(data + 8);
  if (body_size != size - kHeaderSize - kDigestSize) return Status::Corruption("update.state: wrong length");
  const platform::Sha256Digest digest = platform::Sha256(data, size - kDigestSize);
  if (std::memcmp(digest.data(), data + size - kDigestSize, kDigestSize) != 0) {
    return Status::Corruption("update.state: checksum does not match");
  }
  BodyReader in(data + kHeaderSize, body_size);
  if (!DecodeBody(in, state)) {
    *state = UpdaterState();
    return Status::Corruption("update.state: malformed body");
  }
  return Status::Ok();
}

Status ReadUpdaterState(platform::FileSystem& fs, const std::string& path, UpdaterState* state) {
  *state = UpdaterState();
  std::vector<uint8_t> bytes;
  Status status = platform::ReadFileUpTo(fs, path, kUpdaterStateLimit, &bytes);
  if (!status.ok()) return status;
  return DecodeUpdaterState(bytes.data(), bytes.size(), state);
}

Status WriteUpdaterState(platform::FileSystem& fs, const std::string& path, const UpdaterState& state) {
  const std::vector<uint8_t> bytes = EncodeUpdaterState(state);
  return platform::WriteFileAtomically(fs, path, bytes.data(), bytes.size());
}

Status UpdaterStateFile::Load() {
  std::lock_guard<std::mutex> hold(lock_);
  return ReadUpdaterState(fs_, path_, &state_);
}

UpdaterState UpdaterStateFile::Get() const {
  std::lock_guard<std::mutex> hold(lock_);
  return state_;
}

void RefuseVersion(UpdaterState* state, const Version& version) {
  if (IsRefused(*state, version)) return;
  state->refused.push_back(version);
  if (state->refused.size() > kMaxRefusedVersions) state->refused.erase(state->refused.begin());
}

bool IsRefused(const UpdaterState& state, const Version& version) {
  return std::find(state.refused.begin(), state.refused.end(), version) != state.refused.end();
}

void NoteRejectedObject(UpdaterState* state, const std::string& key, const std::string& etag,
                        int64_t nowUnix) {
  ForgetRejectedObject(state, key);
  RejectedObject object;
  object.key = key.substr(0, kMaxObjectKeyBytes);
  object.etag = etag.substr(0, kMaxEtagBytes);
  object.rejectedAtUnixSeconds = nowUnix;
  state->rejected.push_back(std::move(object));
  if (state->rejected.size() > kMaxRejectedObjects) state->rejected.erase(state->rejected.begin());
}

const RejectedObject* StandingRejection(const UpdaterState& state, const std::string& key, int64_t nowUnix) {
  for (const RejectedObject& object : state.rejected) {
    if (object.key != key.substr(0, kMaxObjectKeyBytes)) continue;
    const int64_t age = nowUnix - object.rejectedAtUnixSeconds;
    return age >= 0 && age < kRejectionHoldSeconds ? &object : nullptr;
  }
  return nullptr;
}

void ForgetRejectedObject(UpdaterState* state, const std::string& key) {
  const std::string stored = key.substr(0, kMaxObjectKeyBytes);
  state->rejected.erase(
      std::remove_if(state->rejected.begin(), state->rejected.end(),
                     [&stored](const RejectedObject& object) { return object.key == stored; }),
      state->rejected.end());
}

}  // namespace qx
