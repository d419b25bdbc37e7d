// The delta file: what turns one exact old host executable into the new one.
//
//   header (160 bytes, little-endian)
//     magic "QXDELTA\x1A", version 1, flags 0
//     old executable: size, SHA-256      new executable: size, SHA-256
//     control, zero-run, change and extra streams: decoded size and stored size of each
//   the four streams in that order, each stored as blocks of the package container (2-byte
//   sizes, raw or LZ77-coded)
//
// The control stream is a list of entries (add, copy, seek), each a LEB128 number (seek
// zigzag-coded). Applying an entry writes `add` bytes, each the sum of the next difference byte
// and the old byte at the old cursor, which moves along; then `copy` bytes taken from the extra
// stream; then moves the old cursor by `seek`. The new executable ends exactly where the streams
// do.
//
// The difference bytes are mostly zero, and the block codec has no entropy stage, so they are
// stored as two streams: the zero-run stream, one byte per run (255: 255 zeros; below 255: that
// many zeros, then the next byte of the change stream), and the change stream, the non-zero
// bytes. The last run may end with the difference bytes, without its change byte.
//
// A delta for the package key K made from the old executable with digest D is stored as
// "K.from-<D in lowercase hex>" and signed like a package, over its own key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "settings/version.h"

namespace qx {

constexpr size_t kDeltaHeaderSize = 160;
constexpr uint32_t kDeltaFormatVersion = 1;

// Neither executable of a delta may be larger than this.
constexpr uint64_t kLargestDeltaExecutable = (uint64_t{1} << 31) - 1;

// True when `data` starts like a delta file (the magic alone).
bool LooksLikeDelta(const uint8_t* data, size_t size);

struct DeltaStreamSize {
  uint64_t decoded = 0;
  uint64_t stored = 0;
};

struct DeltaHeader {
  uint64_t oldSize = 0;
  platform::Sha256Digest oldDigest{};
  uint64_t newSize = 0;
  platform::Sha256Digest newDigest{};
  DeltaStreamSize control;
  DeltaStreamSize zeroRuns;
  DeltaStreamSize changes;
  DeltaStreamSize extra;

  // The size of the whole delta file this header describes.
  uint64_t FileSize() const {
    return kDeltaHeaderSize + control.stored + zeroRuns.stored + changes.stored + extra.stored;
  }
};

std::array<uint8_t, kDeltaHeaderSize> EncodeDeltaHeader(const DeltaHeader& header);

// Reads and checks a header: the magic, the version, no flags, sizes within the limits, streams
// no longer than the new executable, stored sizes that fit their decoded sizes. False for
// anything else.
bool DecodeDeltaHeader(const uint8_t* data, size_t size, DeltaHeader* header);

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
};

// The delta file of `streams`, with the executables' sizes and digests from `header` (its
// stream sizes are filled in here): the difference bytes split into zero runs and changes, each
// stream coded on up to `threads` threads. The publisher's side; the updater only reads deltas.
std::vector<uint8_t> EncodeDelta(const DeltaStreams& streams, DeltaHeader header, unsigned threads = 1);

// Appends an entry in its stored form.
void AppendDeltaControl(const DeltaControl& control, std::vector<uint8_t>* out);

// The zero-run and change streams of a run of difference bytes.
void SplitDifferences(const uint8_t* differences, size_t size, std::vector<uint8_t>* zeroRuns,
                      std::vector<uint8_t>* changes);

constexpr uint8_t kLongZeroRun = 255;

// Lowercase hex of a digest.
std::string DigestHex(const platform::Sha256Digest& digest);

// "<packageKey>.from-<hex of oldDigest>".
std::string DeltaObjectKey(const std::string& packageKey, const platform::Sha256Digest& oldDigest);

// True when `key` ends in ".from-" and 64 lowercase hex digits; `*packageKey` receives the rest.
bool SplitDeltaObjectKey(const std::string& key, std::string* packageKey);

}  // namespace qx
