#include "delta/format.h"

#include <cstring>

#include "codec/lz77.h"
#include "codec/package_file.h"
#include "platform/coding.h"

namespace qx {
namespace {

constexpr uint8_t kMagic[8] = {'Q', 'X', 'D', 'E', 'L', 'T', 'A', 0x1A};
constexpr char kFromInfix[] = ".from-";
constexpr size_t kDigestHexSize = 64;

// The bytes of a stream of `decoded` bytes stored as blocks: at least a header per 64 KiB, at
// most a raw copy with its headers (blocks shorter than 64 KiB are legal, but no encoder of ours
// writes them, so none can be larger than this either).
bool StoredSizeFits(const DeltaStreamSize& stream) {
  if (stream.decoded == 0) return stream.stored == 0;
  const uint64_t blocks = (stream.decoded + kMaxBlockSize - 1) / kMaxBlockSize;
  return stream.stored >= blocks * kPackageBlockHeaderSize &&
         stream.stored <= stream.decoded + blocks * kPackageBlockHeaderSize;
}

bool IsLowerHex(const std::string& text, size_t from, size_t count) {
  if (text.size() - from != count) return false;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void AppendNumber(uint64_t value, std::vector<uint8_t>* out) {
  while (value >= 0x80) {
    out->push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<uint8_t>(value));
}

}  // namespace

bool LooksLikeDelta(const uint8_t* data, size_t size) {
  return size >= sizeof kMagic && std::memcmp(data, kMagic, sizeof kMagic) == 0;
}

std::array<uint8_t, kDeltaHeaderSize> EncodeDeltaHeader(const DeltaHeader& header) {
  std::array<uint8_t, kDeltaHeaderSize> out{};
  uint8_t* at = out.data();
  std::memcpy(at, kMagic, sizeof kMagic);
  EncodeFixed32(at + 8, kDeltaFormatVersion);
  EncodeFixed32(at + 12, 0);  // flags
  EncodeFixed64(at + 16, header.oldSize);
  std::memcpy(at + 24, header.oldDigest.data(), 32);
  EncodeFixed64(at + 56, header.newSize);
  std::memcpy(at + 64, header.newDigest.data(), 32);
  const DeltaStreamSize* streams[] = {&header.control, &header.zeroRuns, &header.changes, &header.extra};
  for (size_t i = 0; i < 4; ++i) {
    EncodeFixed64(at + 96 + 16 * i, streams[i]->decoded);
    EncodeFixed64(at + 104 + 16 * i, streams[i]->stored);
  }
  return out;
}

bool DecodeDeltaHeader(const uint8_t* data, size_t size, DeltaHeader* header) {
  if (size < kDeltaHeaderSize || !LooksLikeDelta(data, size)) return false;
  if (DecodeFixed32(data + 8) != kDeltaFormatVersion || DecodeFixed32(data + 12) != 0) return false;
  DeltaHeader result;
  result.oldSize = DecodeFixed64(data + 16);
  std::memcpy(result.oldDigest.data(), data + 24, 32);
  result.newSize = DecodeFixed64(data + 56);
  std::memcpy(result.newDigest.data(), data + 64, 32);
  if (result.oldSize > kLargestDeltaExecutable || result.newSize == 0 ||
      result.newSize > kLargestDeltaExecutable)
    return false;
  DeltaStreamSize* streams[] = {&result.control, &result.zeroRuns, &result.changes, &result.extra};
  for (size_t i = 0; i < 4; ++i) {
    streams[i]->decoded = DecodeFixed64(data + 96 + 16 * i);
    streams[i]->stored = DecodeFixed64(data + 104 + 16 * i);
  }
  // The differ writes at most one entry per byte of the new executable and one more, each at
  // most 30 bytes long.
  if (result.control.decoded == 0 || result.control.decoded > 30 * (result.newSize + 1) ||
      result.zeroRuns.decoded > result.newSize || result.changes.decoded > result.newSize ||
      result.extra.decoded > result.newSize) {
    return false;
  }
  for (const DeltaStreamSize* stream : streams) {
    if (!StoredSizeFits(*stream)) return false;
  }
  *header = result;
  return true;
}

void AppendDeltaControl(const DeltaControl& control, std::vector<uint8_t>* out) {
  AppendNumber(control.add, out);
  AppendNumber(control.copy, out);
  const uint64_t seek = static_cast<uint64_t>(control.seek);
  AppendNumber(control.seek < 0 ? ~(seek << 1) : seek << 1, out);
}

void SplitDifferences(const uint8_t* differences, size_t size, std::vector<uint8_t>* zeroRuns,
                      std::vector<uint8_t>* changes) {
  size_t zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    if (differences[i] == 0) {
      ++zeros;
      continue;
    }
    for (; zeros >= kLongZeroRun; zeros -= kLongZeroRun) zeroRuns->push_back(kLongZeroRun);
    zeroRuns->push_back(static_cast<uint8_t>(zeros));
    changes->push_back(differences[i]);
    zeros = 0;
  }
  for (; zeros >= kLongZeroRun; zeros -= kLongZeroRun) zeroRuns->push_back(kLongZeroRun);
  if (zeros > 0) zeroRuns->push_back(static_cast<uint8_t>(zeros));
}

std::string DigestHex(const platform::Sha256Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : digest) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

std::string DeltaObjectKey(const std::string& packageKey, const platform::Sha256Digest& oldDigest) {
  return packageKey + kFromInfix + DigestHex(oldDigest);
}

bool SplitDeltaObjectKey(const std::string& key, std::string* packageKey) {
  const size_t infix = sizeof kFromInfix - 1;
  if (key.size() <= infix + kDigestHexSize) return false;
  const size_t at = key.size() - kDigestHexSize - infix;
  if (key.compare(at, infix, kFromInfix) != 0 || !IsLowerHex(key, at + infix, kDigestHexSize)) return false;
  *packageKey = key.substr(0, at);
  return true;
}

std::vector<uint8_t> EncodeDelta(const DeltaStreams& streams, DeltaHeader header, unsigned threads) {
  std::vector<uint8_t> zeroRuns, changes;
  SplitDifferences(streams.diff.data(), streams.diff.size(), &zeroRuns, &changes);
  const std::vector<uint8_t>* plain[] = {&streams.control, &zeroRuns, &changes, &streams.extra};
  DeltaStreamSize* sizes[] = {&header.control, &header.zeroRuns, &header.changes, &header.extra};
  std::vector<uint8_t> coded[4];
  for (int i = 0; i < 4; ++i) {
    coded[i] = BuildPackage(plain[i]->data(), plain[i]->size(), threads);
    sizes[i]->decoded = plain[i]->size();
    sizes[i]->stored = coded[i].size();
  }
  const auto head = EncodeDeltaHeader(header);
  std::vector<uint8_t> delta(head.begin(), head.end());
  for (const auto& stream : coded) delta.insert(delta.end(), stream.begin(), stream.end());
  return delta;
}

}  // namespace qx
