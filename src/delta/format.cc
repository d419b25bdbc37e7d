#include "delta/format.h"

#include <cstring>

#include "codec/lz77.h"
#include "codec/package_file.h"
#include "delta/exe_stage.h"
#include "delta/leb128.h"
#include "platform/coding.h"
#include "platform/status.h"

namespace qx {
namespace {

using platform::Status;

constexpr uint8_t kMagic[8] = {'Q', 'X', 'D', 'E', 'L', 'T', 'A', 0x1A};
constexpr char kFromInfix[] = ".from-";
constexpr size_t kDigestHexSize = 64;

constexpr size_t kStreamCount = sizeof kDeltaStreamKinds / sizeof kDeltaStreamKinds[0];

// The bytes of a stream of `decoded` bytes stored as blocks: at least a header per 64 KiB, at
// most a raw copy with its headers (blocks shorter than 64 KiB are legal, but no encoder of ours
// writes them, so none can be larger than this either). Range-coded: at least one byte, and no more than the
// blocks could take, as the encoder keeps the smaller.
bool StoredSizeFits(const DeltaStreamSize& stream) {
  if (stream.decoded == 0) return stream.stored == 0;
  if (stream.coding == DeltaCoding::kStored) return stream.stored == stream.decoded;
  const uint64_t blocks = (stream.decoded + kMaxBlockSize - 1) / kMaxBlockSize;
  const uint64_t largest = stream.decoded + blocks * kPackageBlockHeaderSize;
  if (stream.coding == DeltaCoding::kRange) return stream.stored >= 1 && stream.stored <= largest;
  return stream.stored >= blocks * kPackageBlockHeaderSize && stream.stored <= largest;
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

// A stream's coding and sizes in version 2: the sizes it has no coding for are implied.
bool ReadStreamV2(NumberReader* in, DeltaStreamSize* stream) {
  uint8_t coding = 0;
  if (!in->Byte(&coding) || coding > static_cast<uint8_t>(DeltaCoding::kStored)) return false;
  stream->coding = static_cast<DeltaCoding>(coding);
  stream->decoded = stream->stored = 0;
  if (stream->coding == DeltaCoding::kEmpty) return true;
  if (!in->Number(&stream->decoded) || stream->decoded == 0) return false;
  if (stream->coding == DeltaCoding::kStored) {
    stream->stored = stream->decoded;
    return true;
  }
  return in->Number(&stream->stored);
}

bool DecodeHeaderV2(const uint8_t* data, size_t size, DeltaHeader* header) {
  NumberReader in(data + 12, size - 12);
  if (!in.Number(&header->oldSize) || !in.Number(&header->newSize) ||
      !in.Bytes(header->oldDigest.data(), kOldDigestPrefixV2) || !in.Bytes(header->newDigest.data(), 32))
    return false;
  for (const DeltaStreamKind& kind : kDeltaStreamKinds) {
    if (!ReadStreamV2(&in, &(header->*kind.size))) return false;
  }
  // The header's size is its fields': one written otherwise (an overlong number) is refused.
  return 12 + in.consumed() == header->HeaderSize();
}

std::vector<uint8_t> EncodeHeaderV2(const DeltaHeader& header) {
  std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
  out.resize(12);
  EncodeFixed32(out.data() + 8, header.version);
  AppendNumber(header.oldSize, &out);
  AppendNumber(header.newSize, &out);
  out.insert(out.end(), header.oldDigest.begin(), header.oldDigest.begin() + kOldDigestPrefixV2);
  out.insert(out.end(), header.newDigest.begin(), header.newDigest.end());
  for (const DeltaStreamKind& kind : kDeltaStreamKinds) {
    const DeltaStreamSize& stream = header.*kind.size;
    const DeltaCoding coding = stream.decoded == 0 ? DeltaCoding::kEmpty : stream.coding;
    out.push_back(static_cast<uint8_t>(coding));
    if (coding == DeltaCoding::kEmpty) continue;
    AppendNumber(stream.decoded, &out);
    if (coding != DeltaCoding::kStored) AppendNumber(stream.stored, &out);
  }
  return out;
}

// The coded form of one stream: blocks, or (version 2) range-coded when that is smaller.
std::vector<uint8_t> CodeStream(const std::vector<uint8_t>& plain, const DeltaStreamKind& kind,
                                uint32_t version, unsigned threads, DeltaCoding* coding) {
  std::vector<uint8_t> blocks = BuildPackage(plain.data(), plain.size(), threads);
  *coding = DeltaCoding::kBlocks;
  if (version == kDeltaFormatVersion1) return blocks;
  if (plain.empty()) {
    *coding = DeltaCoding::kEmpty;
    return {};
  }
  std::vector<uint8_t> best = std::move(blocks);
  std::vector<uint8_t> ranged = RangeEncode(plain.data(), plain.size(), kind.model);
  if (ranged.size() < best.size()) {
    best = std::move(ranged);
    *coding = DeltaCoding::kRange;
  }
  if (plain.size() <= best.size()) {
    best = plain;
    *coding = DeltaCoding::kStored;
  }
  return best;
}

bool IsLowerHex(const std::string& text, size_t from, size_t count) {
  if (text.size() - from != count) return false;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool LooksLikeDelta(const uint8_t* data, size_t size) {
  return size >= sizeof kMagic && std::memcmp(data, kMagic, sizeof kMagic) == 0;
}

size_t DeltaHeader::HeaderSize() const {
  if (version == kDeltaFormatVersion1) return kDeltaHeaderSizeV1;
  size_t size = 12 + NumberSize(oldSize) + NumberSize(newSize) + kOldDigestPrefixV2 + 32;
  for (const DeltaStreamKind& kind : kDeltaStreamKinds) {
    const DeltaStreamSize& stream = this->*kind.size;
    ++size;
    if (stream.decoded == 0) continue;
    size += NumberSize(stream.decoded);
    if (stream.coding != DeltaCoding::kStored) size += NumberSize(stream.stored);
  }
  return size;
}

size_t DeltaHeader::OldDigestOffset() const {
  return version == kDeltaFormatVersion1 ? 24 : 12 + NumberSize(oldSize) + NumberSize(newSize);
}

bool DeltaHeader::MadeFrom(const platform::Sha256Digest& digest) const {
  return std::memcmp(digest.data(), oldDigest.data(), OldDigestKept()) == 0;
}

std::vector<uint8_t> EncodeDeltaHeader(const DeltaHeader& header) {
  if (header.version != kDeltaFormatVersion1) return EncodeHeaderV2(header);
  std::vector<uint8_t> out(kDeltaHeaderSizeV1, 0);
  uint8_t* at = out.data();
  std::memcpy(at, kMagic, sizeof kMagic);
  EncodeFixed32(at + 8, header.version);
  EncodeFixed32(at + 12, 0);  // flags
  EncodeFixed64(at + 16, header.oldSize);
  std::memcpy(at + 24, header.oldDigest.data(), 32);
  EncodeFixed64(at + 56, header.newSize);
  std::memcpy(at + 64, header.newDigest.data(), 32);
  for (size_t i = 0; i < kStreamCountV1; ++i) {
    const DeltaStreamSize& stream = header.*kDeltaStreamKinds[i].size;
    EncodeFixed64(at + 96 + 16 * i, stream.decoded);
    EncodeFixed64(at + 104 + 16 * i, stream.stored);
  }
  return out;
}

bool DecodeDeltaHeader(const uint8_t* data, size_t size, DeltaHeader* header) {
  if (size < 12 || !LooksLikeDelta(data, size)) return false;
  DeltaHeader result;
  result.version = DecodeFixed32(data + 8);
  if (result.version == kDeltaFormatVersion1) {
    if (size < kDeltaHeaderSizeV1 || DecodeFixed32(data + 12) != 0) return false;
    result.oldSize = DecodeFixed64(data + 16);
    std::memcpy(result.oldDigest.data(), data + 24, 32);
    result.newSize = DecodeFixed64(data + 56);
    std::memcpy(result.newDigest.data(), data + 64, 32);
    DecodeStreamsV1(data, &result);
  } else if (result.version != kDeltaFormatVersion2 || !DecodeHeaderV2(data, size, &result)) {
    return false;
  }
  if (result.oldSize > kLargestDeltaExecutable || result.newSize == 0 ||
      result.newSize > kLargestDeltaExecutable)
    return false;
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
  if (stream.coding == DeltaCoding::kStored || stream.coding == DeltaCoding::kEmpty) {
    out->assign(stored, stored + storedSize);
    return Status::Ok();
  }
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

namespace {

// A run of `zeros` zeros in the zero-run stream of `version`.
void AppendZeroRun(uint64_t zeros, uint32_t version, std::vector<uint8_t>* zeroRuns) {
  if (version != kDeltaFormatVersion1 && zeros >= kLongZeroRun) {
    zeroRuns->push_back(kLongZeroRun);
    AppendNumber(zeros - kLongZeroRun, zeroRuns);
    return;
  }
  for (; zeros >= kLongZeroRun; zeros -= kLongZeroRun) zeroRuns->push_back(kLongZeroRun);
  zeroRuns->push_back(static_cast<uint8_t>(zeros));
}

}  // namespace

void SplitDifferences(const uint8_t* differences, size_t size, uint32_t version,
                      std::vector<uint8_t>* zeroRuns, std::vector<uint8_t>* changes) {
  uint64_t zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    if (differences[i] == 0) {
      ++zeros;
      continue;
    }
    AppendZeroRun(zeros, version, zeroRuns);
    changes->push_back(differences[i]);
    zeros = 0;
  }
  if (zeros == 0) return;
  if (version != kDeltaFormatVersion1) {
    AppendZeroRun(zeros, version, zeroRuns);
    return;
  }
  // Version 1 ends with whole runs of 255 and what is left, if anything.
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
  SplitDifferences(streams.diff.data(), streams.diff.size(), header.version, &zeroRuns, &changes);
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
