#include "delta/format.h"

#include <cstring>

#include "codec/lz77.h"
#include "codec/package_file.h"
#include "delta/exe_stage.h"
#include "platform/coding.h"
#include "platform/status.h"

namespace qx {
namespace {

using platform::Status;

constexpr uint8_t kMagic[8] = {'Q', 'X', 'D', 'E', 'L', 'T', 'A', 0x1A};
constexpr char kFromInfix[] = ".from-";
constexpr size_t kDigestHexSize = 64;

constexpr size_t kStreamDescriptorSize = 24;
constexpr size_t kStreamCount = sizeof kDeltaStreamKinds / sizeof kDeltaStreamKinds[0];

// The bytes of a stream of `decoded` bytes stored as blocks: at least a header per 64 KiB, at
// most a raw copy with its headers (blocks shorter than 64 KiB are legal, but no encoder of ours
// writes them, so none can be larger than this either). Range-coded: at least the coder's five
// bytes, and no more than the blocks could take, as the encoder keeps the smaller.
bool StoredSizeFits(const DeltaStreamSize& stream) {
  if (stream.decoded == 0) return stream.stored == 0;
  const uint64_t blocks = (stream.decoded + kMaxBlockSize - 1) / kMaxBlockSize;
  const uint64_t largest = stream.decoded + blocks * kPackageBlockHeaderSize;
  if (stream.coding == DeltaCoding::kRange) return stream.stored >= 5 && stream.stored <= largest;
  return stream.stored >= blocks * kPackageBlockHeaderSize && stream.stored <= largest;
}

bool KnownCoding(uint8_t coding) {
  return coding == static_cast<uint8_t>(DeltaCoding::kBlocks) ||
         coding == static_cast<uint8_t>(DeltaCoding::kRange);
}

bool AllZero(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

// Version 1: the first four streams' sizes at 96, all in blocks; it has no executable stage.
constexpr size_t kStreamCountV1 = 4;
void DecodeStreamsV1(const uint8_t* data, DeltaHeader* header) {
  for (size_t i = 0; i < kStreamCountV1; ++i) {
    DeltaStreamSize& stream = header->*kDeltaStreamKinds[i].size;
    stream.decoded = DecodeFixed64(data + 96 + 16 * i);
    stream.stored = DecodeFixed64(data + 104 + 16 * i);
    stream.coding = DeltaCoding::kBlocks;
  }
}

// Version 2: the count, then a descriptor per stream, each the one kDeltaStreamKinds has there.
bool DecodeStreamsV2(const uint8_t* data, DeltaHeader* header) {
  if (DecodeFixed32(data + 96) != kStreamCount || DecodeFixed32(data + 100) != 0) return false;
  for (size_t i = 0; i < kStreamCount; ++i) {
    const uint8_t* descriptor = data + 104 + kStreamDescriptorSize * i;
    if (descriptor[0] != kDeltaStreamKinds[i].id || !KnownCoding(descriptor[1]) ||
        !AllZero(descriptor + 2, 6))
      return false;
    DeltaStreamSize& stream = header->*kDeltaStreamKinds[i].size;
    stream.coding = static_cast<DeltaCoding>(descriptor[1]);
    stream.decoded = DecodeFixed64(descriptor + 8);
    stream.stored = DecodeFixed64(descriptor + 16);
  }
  return true;
}

// The coded form of one stream: blocks, or (version 2) range-coded when that is smaller.
std::vector<uint8_t> CodeStream(const std::vector<uint8_t>& plain, const DeltaStreamKind& kind,
                                uint32_t version, unsigned threads, DeltaCoding* coding) {
  std::vector<uint8_t> blocks = BuildPackage(plain.data(), plain.size(), threads);
  *coding = DeltaCoding::kBlocks;
  if (version == kDeltaFormatVersion1 || plain.empty()) return blocks;
  std::vector<uint8_t> ranged = RangeEncode(plain.data(), plain.size(), kind.model);
  if (ranged.size() >= blocks.size()) return blocks;
  *coding = DeltaCoding::kRange;
  return ranged;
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

std::vector<uint8_t> EncodeDeltaHeader(const DeltaHeader& header) {
  std::vector<uint8_t> out(header.HeaderSize(), 0);
  uint8_t* at = out.data();
  std::memcpy(at, kMagic, sizeof kMagic);
  EncodeFixed32(at + 8, header.version);
  EncodeFixed32(at + 12, 0);  // flags
  EncodeFixed64(at + 16, header.oldSize);
  std::memcpy(at + 24, header.oldDigest.data(), 32);
  EncodeFixed64(at + 56, header.newSize);
  std::memcpy(at + 64, header.newDigest.data(), 32);
  if (header.version == kDeltaFormatVersion1) {
    for (size_t i = 0; i < kStreamCountV1; ++i) {
      const DeltaStreamSize& stream = header.*kDeltaStreamKinds[i].size;
      EncodeFixed64(at + 96 + 16 * i, stream.decoded);
      EncodeFixed64(at + 104 + 16 * i, stream.stored);
    }
    return out;
  }
  EncodeFixed32(at + 96, static_cast<uint32_t>(kStreamCount));
  for (size_t i = 0; i < kStreamCount; ++i) {
    const DeltaStreamSize& stream = header.*kDeltaStreamKinds[i].size;
    uint8_t* descriptor = at + 104 + kStreamDescriptorSize * i;
    descriptor[0] = kDeltaStreamKinds[i].id;
    descriptor[1] = static_cast<uint8_t>(stream.coding);
    EncodeFixed64(descriptor + 8, stream.decoded);
    EncodeFixed64(descriptor + 16, stream.stored);
  }
  return out;
}

bool DecodeDeltaHeader(const uint8_t* data, size_t size, DeltaHeader* header) {
  if (size < kDeltaHeaderSizeV1 || !LooksLikeDelta(data, size)) return false;
  DeltaHeader result;
  result.version = DecodeFixed32(data + 8);
  if (result.version != kDeltaFormatVersion1 && result.version != kDeltaFormatVersion2) return false;
  if (DecodeFixed32(data + 12) != 0 || size < result.HeaderSize()) return false;
  result.oldSize = DecodeFixed64(data + 16);
  std::memcpy(result.oldDigest.data(), data + 24, 32);
  result.newSize = DecodeFixed64(data + 56);
  std::memcpy(result.newDigest.data(), data + 64, 32);
  if (result.oldSize > kLargestDeltaExecutable || result.newSize == 0 ||
      result.newSize > kLargestDeltaExecutable)
    return false;
  if (result.version == kDeltaFormatVersion1) {
    DecodeStreamsV1(data, &result);
  } else if (!DecodeStreamsV2(data, &result)) {
    return false;
  }
  // The differ writes at most one entry per byte of the new executable and one more, each at
  // most 30 bytes long.
  if (result.control.decoded == 0 || result.control.decoded > 30 * (result.newSize + 1) ||
      result.zeroRuns.decoded > result.newSize || result.changes.decoded > result.newSize ||
      result.extra.decoded > result.newSize || result.executable.decoded > kLargestExecutableStage) {
    return false;
  }
  for (const DeltaStreamKind& kind : kDeltaStreamKinds) {
    if (!StoredSizeFits(result.*kind.size)) return false;
  }
  *header = result;
  return true;
}

Status DecodeDeltaStream(const uint8_t* delta, size_t deltaSize, const DeltaHeader& header,
                         const DeltaStreamKind& kind, std::vector<uint8_t>* out) {
  const DeltaStreamSize& stream = header.*kind.size;
  const uint64_t offset = header.StreamOffset(kind.size);
  if (offset > deltaSize || stream.stored > deltaSize - offset)
    return Status::CutShort(std::string("the ") + kind.name + " stream is cut short");
  const uint8_t* stored = delta + offset;
  const size_t storedSize = static_cast<size_t>(stream.stored);
  const size_t decodedSize = static_cast<size_t>(stream.decoded);
  if (stream.coding == DeltaCoding::kRange)
    return RangeDecodeAll(stored, storedSize, kind.model, decodedSize, out);
  out->clear();
  Status status = DecodePackage(stored, storedSize, [out](const uint8_t* data, size_t size) {
    out->insert(out->end(), data, data + size);
    return true;
  });
  if (status.ok() && out->size() != decodedSize)
    status = Status::Corruption(std::string("the ") + kind.name + " stream is not its stated size");
  return status;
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
  const std::vector<uint8_t>* plain[] = {&streams.control, &zeroRuns, &changes, &streams.extra,
                                         &streams.executable};
  static_assert(sizeof plain / sizeof plain[0] == kStreamCount, "one plain stream per kind");
  std::vector<uint8_t> coded[kStreamCount];
  // Version 1 has no executable stage: the caller gives it none.
  const size_t streamCount = header.version == kDeltaFormatVersion1 ? kStreamCountV1 : kStreamCount;
  for (size_t i = 0; i < streamCount; ++i) {
    DeltaStreamSize& size = header.*kDeltaStreamKinds[i].size;
    coded[i] = CodeStream(*plain[i], kDeltaStreamKinds[i], header.version, threads, &size.coding);
    size.decoded = plain[i]->size();
    size.stored = coded[i].size();
  }
  std::vector<uint8_t> delta = EncodeDeltaHeader(header);
  for (const auto& stream : coded) delta.insert(delta.end(), stream.begin(), stream.end());
  return delta;
}

}  // namespace qx
