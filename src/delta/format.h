// The delta file: what turns one exact old host executable into the new one.
//
//   header (little-endian)
//     magic "QXDELTA\x1A", version (4 bytes)
//     version 1 (160 bytes): flags 0 (4 bytes); old executable: size (8 bytes), SHA-256; new
//       executable: size, SHA-256; the control, zero-run, change and extra streams' decoded and
//       stored sizes (8 bytes each), each stream stored as blocks of the package container
//       (2-byte sizes, raw or LZ77-coded)
//     version 2 (51 to 174 bytes): old executable's size (LEB128), new executable's size
//       (LEB128), the first 8 bytes of the old executable's SHA-256 (enough to tell a wrong old
//       file early; the delta's key and signature name the whole digest), the new SHA-256, then per stream in
//       the order of kDeltaStreamKinds its coding (a byte: 0 empty, 1 blocks as in version 1, 2 range-coded
//       with the stream's model, see range_coder.h, 3 stored as they are); but for an empty stream its
//       decoded size (LEB128), and for blocks and range-coded streams its stored size (LEB128)
//   the streams in that order
//
// The control stream is a list of entries (add, copy, seek), each a LEB128 number (seek
// zigzag-coded). Applying an entry writes `add` bytes, each the sum of the next difference byte
// and the old byte at the old cursor, which moves along; then `copy` bytes taken from the extra
// stream; then moves the old cursor by `seek`. The new executable ends exactly where the streams
// do.
//
// The difference bytes are mostly zero, so they are stored as two streams: the zero-run stream,
// one entry per run, and the change stream, the non-zero bytes. In version 1 a run's entry is a
// byte (255: 255 zeros; below 255: that many zeros, then the next byte of the change stream); in
// version 2 a byte below 255 is the same, and 255 is followed by a LEB128 number n: 255 + n
// zeros, then the next change byte. The last run may end with the difference bytes, without its
// change byte.
//
// An updater that knows only version 1 refuses version 2 (its version check) and takes the full
// package instead.
//
// A delta for the package key K made from the old executable with digest D is stored as
// "K.from-<D in lowercase hex>" and signed like a package, over its own key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "delta/range_coder.h"
#include "platform/crypto.h"
#include "platform/status.h"
#include "settings/version.h"

namespace qx {

constexpr uint32_t kDeltaFormatVersion1 = 1;
constexpr uint32_t kDeltaFormatVersion2 = 2;
// The version the publisher's tools write unless told otherwise.
constexpr uint32_t kDeltaFormatVersion = kDeltaFormatVersion2;
constexpr size_t kDeltaHeaderSizeV1 = 160;
// The bytes of the old executable's digest a version-2 header keeps.
constexpr size_t kOldDigestPrefixV2 = 8;
// Version 2's header is this long with one-byte sizes and no streams, and at most the largest.
constexpr size_t kSmallestDeltaHeaderV2 = 12 + 2 + kOldDigestPrefixV2 + 32 + 5;
constexpr size_t kLargestDeltaHeaderV2 = 12 + 2 * 10 + kOldDigestPrefixV2 + 32 + 5 * (1 + 2 * 10);
// Enough bytes to read any header this program knows, and fewer than any header has.
constexpr size_t kLargestDeltaHeader = kLargestDeltaHeaderV2;
constexpr size_t kSmallestDeltaHeader = kSmallestDeltaHeaderV2;

// Neither executable of a delta may be larger than this.
constexpr uint64_t kLargestDeltaExecutable = (uint64_t{1} << 31) - 1;

// True when `data` starts like a delta file (the magic alone).
bool LooksLikeDelta(const uint8_t* data, size_t size);

// How a stream's bytes are stored.
enum class DeltaCoding : uint8_t {
  kEmpty = 0,   // version 2: no bytes
  kBlocks = 1,  // blocks of the package container
  kRange = 2,   // range-coded with the stream's model
  kStored = 3,  // version 2: the bytes as they are
};

struct DeltaStreamSize {
  uint64_t decoded = 0;
  uint64_t stored = 0;
  DeltaCoding coding = DeltaCoding::kBlocks;
};

struct DeltaHeader {
  uint32_t version = kDeltaFormatVersion;
  uint64_t oldSize = 0;
  platform::Sha256Digest oldDigest{};  // version 2: its first kOldDigestPrefixV2 bytes, the rest 0
  uint64_t newSize = 0;
  platform::Sha256Digest newDigest{};
  DeltaStreamSize control;
  DeltaStreamSize zeroRuns;
  DeltaStreamSize changes;
  DeltaStreamSize extra;
  DeltaStreamSize executable;  // version 2: the executable stage (exe_stage.h), or empty

  // The bytes of the header in the form of its version.
  size_t HeaderSize() const;
  // The bytes of the old executable's digest the header keeps.
  size_t OldDigestKept() const { return version == kDeltaFormatVersion1 ? 32 : kOldDigestPrefixV2; }
  // Where the header keeps the digests.
  size_t OldDigestOffset() const;
  size_t NewDigestOffset() const { return OldDigestOffset() + OldDigestKept(); }
  // True when `digest` is the old executable's as far as the header keeps it.
  bool MadeFrom(const platform::Sha256Digest& digest) const;
  // Where the stream `member` starts in the delta file.
  uint64_t StreamOffset(DeltaStreamSize DeltaHeader::*member) const;
  // The size of the whole delta file this header describes.
  uint64_t FileSize() const;
};

// One of a delta's streams: its name for people, where the header keeps its sizes, and the
// model it is range-coded with. A new stream is one more entry.
struct DeltaStreamKind {
  const char* name;
  DeltaStreamSize DeltaHeader::*size;
  ByteModel model;
};

// The streams in their order in the file.
inline constexpr DeltaStreamKind kDeltaStreamKinds[] = {
    {"control", &DeltaHeader::control, ByteModel::kNumberPosition},
    {"zero runs", &DeltaHeader::zeroRuns, ByteModel::kPreviousByte},
    {"changes", &DeltaHeader::changes, ByteModel::kPreviousByte},
    {"extra", &DeltaHeader::extra, ByteModel::kTwoBytes},
    {"executable", &DeltaHeader::executable, ByteModel::kNumberPosition},
};

inline uint64_t DeltaHeader::StreamOffset(DeltaStreamSize DeltaHeader::*member) const {
  uint64_t offset = HeaderSize();
  for (const DeltaStreamKind& kind : kDeltaStreamKinds) {
    if (kind.size == member) break;
    offset += (this->*kind.size).stored;
  }
  return offset;
}

inline uint64_t DeltaHeader::FileSize() const {
  uint64_t size = HeaderSize();
  for (const DeltaStreamKind& kind : kDeltaStreamKinds) size += (this->*kind.size).stored;
  return size;
}

// The header in the form of its version (version 1: every stream in blocks).
std::vector<uint8_t> EncodeDeltaHeader(const DeltaHeader& header);

// Reads and checks a header of either version from the `size` bytes at `data` (at least its
// own size): the magic, the version, no flags, sizes within the limits, streams no longer than
// the new executable, codings the version knows, stored sizes that fit their decoded sizes.
// False for anything else.
bool DecodeDeltaHeader(const uint8_t* data, size_t size, DeltaHeader* header);

// Decodes the stream `kind` of a whole delta file in memory into `*out`, checking that it ends
// exactly with its stored bytes. For the publisher's tools.
platform::Status DecodeDeltaStream(const uint8_t* delta, size_t deltaSize, const DeltaHeader& header,
                                   const DeltaStreamKind& kind, std::vector<uint8_t>* out);

// One entry of the control stream.
struct DeltaControl {
  uint64_t add = 0;
  uint64_t copy = 0;
  int64_t seek = 0;
};

// A delta's streams before coding: the control entries in their stored form, the difference
// bytes of the add regions one after the other, the extra bytes.
struct DeltaStreams {
  std::vector<uint8_t> control;
  std::vector<uint8_t> diff;
  std::vector<uint8_t> extra;
  std::vector<uint8_t> executable;  // the executable stage, applied around the other streams
};

// The delta file of `streams` in the form of `header.version`, with the executables' sizes and
// digests from `header` (its stream sizes are filled in here): the difference bytes split into
// zero runs and changes, each stream block-coded on up to `threads` threads or (version 2)
// range-coded or stored, whichever is smallest. The publisher's side; the updater only reads deltas.
std::vector<uint8_t> EncodeDelta(const DeltaStreams& streams, DeltaHeader header, unsigned threads = 1);

// Appends an entry in its stored form.
void AppendDeltaControl(const DeltaControl& control, std::vector<uint8_t>* out);

// The zero-run and change streams of a run of difference bytes, in the form of `version`.
void SplitDifferences(const uint8_t* differences, size_t size, uint32_t version,
                      std::vector<uint8_t>* zeroRuns, std::vector<uint8_t>* changes);

constexpr uint8_t kLongZeroRun = 255;

// Lowercase hex of a digest.
std::string DigestHex(const platform::Sha256Digest& digest);

// "<packageKey>.from-<hex of oldDigest>".
std::string DeltaObjectKey(const std::string& packageKey, const platform::Sha256Digest& oldDigest);

// True when `key` ends in ".from-" and 64 lowercase hex digits; `*packageKey` receives the rest.
bool SplitDeltaObjectKey(const std::string& key, std::string* packageKey);

}  // namespace qx
