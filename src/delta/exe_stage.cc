#include "delta/exe_stage.h"

#include <algorithm>
#include <vector>

#include "delta/leb128.h"
#include "delta/x86_decode.h"
#include "platform/coding.h"

namespace qx {
namespace {

constexpr uint8_t kMode32 = 1;
constexpr uint8_t kMode64 = 2;
// A checkpoint per 256 bytes of old code: a window's rewrite sweeps at most about that far before
// its first byte.
constexpr uint64_t kCheckpointSpacing = 256;
constexpr size_t kSweepChunk = 1 << 20;
// Bytes past the last instruction start a sweep may read: an instruction's longest.
constexpr size_t kLookahead = kLongestX86Instruction + 1;

uint64_t RangeEnd(const CodeRange& range) { return range.offset + range.size; }

// Calls visit(offset, instruction) for each instruction of `range` from `from` while its offset
// is below `until`, over `bytes` (the file's bytes [bytesStart, bytesEnd), which reach
// kLookahead bytes past `until` or to the range's end). Returns the next instruction's offset.
template <typename Visit>
uint64_t Sweep(const CodeRange& range, bool mode64, const uint8_t* bytes, uint64_t bytesStart,
               uint64_t bytesEnd, uint64_t from, uint64_t until, Visit visit) {
  const uint64_t rangeEnd = RangeEnd(range);
  const uint64_t limit = std::min(until, rangeEnd);
  const uint64_t available = std::min(rangeEnd, bytesEnd);
  uint64_t at = from;
  while (at < limit) {
    const X86Instruction instruction =
        DecodeX86(bytes + (at - bytesStart), static_cast<size_t>(available - at), mode64);
    if (instruction.length == 0) {
      ++at;
      continue;
    }
    visit(at, instruction);
    at += instruction.length;
  }
  return at;
}

// The address just past an instruction, from which its relative field counts.
uint32_t EndAddress(const CodeRange& range, uint64_t at, const X86Instruction& instruction) {
  return static_cast<uint32_t>(range.address + (at + instruction.length - range.offset));
}

// Rewrites every field of `range` in `bytes` (file offsets [bytesStart, bytesEnd)) between
// `from` and `until` with what `rewrite(field value, end address)` gives; returns the next
// instruction's offset.
template <typename Rewrite>
uint64_t RewriteFields(const CodeRange& range, bool mode64, uint8_t* bytes, uint64_t bytesStart,
                       uint64_t bytesEnd, uint64_t from, uint64_t until, Rewrite rewrite) {
  return Sweep(range, mode64, bytes, bytesStart, bytesEnd, from, until,
               [&](uint64_t at, const X86Instruction& instruction) {
                 if (instruction.relative32 < 0) return;
                 uint8_t* field = bytes + (at - bytesStart) + instruction.relative32;
                 EncodeFixed32(field, rewrite(DecodeFixed32(field), EndAddress(range, at, instruction)));
               });
}

// The old executable's fields of `range`: relative ones as their targets, absolute ones inside
// the image (32-bit code) as well, both carried through the map.
uint64_t RewriteOldFields(const ExecutableStage& stage, const CodeRange& range, uint8_t* bytes,
                          uint64_t bytesStart, uint64_t bytesEnd, uint64_t from, uint64_t until) {
  const bool absolutes = !stage.mode64 && stage.imageSize > 0;
  return Sweep(range, stage.mode64, bytes, bytesStart, bytesEnd, from, until,
               [&](uint64_t at, const X86Instruction& instruction) {
                 uint8_t* start = bytes + (at - bytesStart);
                 if (instruction.relative32 >= 0) {
                   uint8_t* field = start + instruction.relative32;
                   const uint32_t target = EndAddress(range, at, instruction) + DecodeFixed32(field);
                   EncodeFixed32(field, MapOldAddress(stage.map, target));
                 }
                 if (!absolutes) return;
                 for (const int8_t place : instruction.absolute32) {
                   if (place < 0) continue;
                   uint8_t* field = start + place;
                   const uint32_t address = DecodeFixed32(field) - stage.imageBase;
                   if (address < stage.imageSize)
                     EncodeFixed32(field, MapOldAddress(stage.map, address) + stage.imageBase);
                 }
               });
}

// The old executable's address fields in data that start in [from, until) carried through the
// map; `bytes` (file offsets [bytesStart, bytesEnd)) holds each of them whole.
void RewriteOldDataFields(const ExecutableStage& stage, uint8_t* bytes, uint64_t bytesStart,
                          uint64_t bytesEnd, uint64_t from, uint64_t until) {
  const AddressFields& fields = stage.oldFields;
  auto run = std::upper_bound(fields.runs.begin(), fields.runs.end(), from,
                              [](uint64_t value, const AddressFieldRun& r) { return value < RunEnd(r); });
  for (; run != fields.runs.end() && run->offset < until; ++run) {
    const uint64_t width = AddressFieldWidth(run->kind);
    const uint64_t first = from > run->offset ? (from - run->offset + width - 1) / width : 0;
    for (uint64_t at = run->offset + first * width; at < RunEnd(*run) && at < until; at += width) {
      if (at + width > bytesEnd) return;
      uint8_t* field = bytes + (at - bytesStart);
      switch (run->kind) {
        case AddressFieldKind::kImage32: {
          const uint32_t address = DecodeFixed32(field);
          if (address < fields.imageSize) EncodeFixed32(field, MapOldAddress(stage.map, address));
          break;
        }
        case AddressFieldKind::kAbsolute32: {
          const uint32_t base = static_cast<uint32_t>(fields.imageBase);
          const uint32_t address = DecodeFixed32(field) - base;
          if (address < fields.imageSize) EncodeFixed32(field, MapOldAddress(stage.map, address) + base);
          break;
        }
        case AddressFieldKind::kValue32:
          EncodeFixed32(field, MapOldAddress(fields.valueMap, DecodeFixed32(field)));
          break;
        case AddressFieldKind::kAbsolute64: {
          const uint64_t address = DecodeFixed64(field) - fields.imageBase;
          if (address < fields.imageSize)
            EncodeFixed64(field, MapOldAddress(stage.map, static_cast<uint32_t>(address)) + fields.imageBase);
          break;
        }
      }
    }
  }
}

uint64_t ZigZag(int64_t value) {
  return value < 0 ? ~(static_cast<uint64_t>(value) << 1) : static_cast<uint64_t>(value) << 1;
}

int64_t UnZigZag(uint64_t value) {
  return static_cast<int64_t>(value >> 1) ^ -static_cast<int64_t>(value & 1);
}

void AppendRanges(const std::vector<CodeRange>& ranges, std::vector<uint8_t>* out) {
  AppendNumber(ranges.size(), out);
  for (const CodeRange& range : ranges) {
    AppendNumber(range.offset, out);
    AppendNumber(range.size, out);
    AppendNumber(range.address, out);
  }
}

// Ranges in file order, without overlap, each inside the file and its addresses below 4 GiB.
bool ReadRanges(NumberReader* reader, uint64_t fileSize, std::vector<CodeRange>* ranges) {
  uint64_t count = 0;
  if (!reader->Number(&count) || count > kMostCodeRanges) return false;
  uint64_t previousEnd = 0;
  for (uint64_t i = 0; i < count; ++i) {
    CodeRange range;
    uint64_t address = 0;
    if (!reader->Number(&range.offset) || !reader->Number(&range.size) || !reader->Number(&address))
      return false;
    if (range.size == 0 || range.offset < previousEnd || range.offset > fileSize ||
        range.size > fileSize - range.offset || address > UINT32_MAX || range.size > UINT32_MAX - address)
      return false;
    range.address = static_cast<uint32_t>(address);
    previousEnd = RangeEnd(range);
    ranges->push_back(range);
  }
  return true;
}

// A map: count, then each entry's old address as the step from the previous one, its shift as
// the change from the previous shift (zigzag), its length.
void AppendMap(const std::vector<AddressMapEntry>& map, std::vector<uint8_t>* out) {
  AppendNumber(map.size(), out);
  uint32_t previousOld = 0;
  int64_t previousShift = 0;
  for (const AddressMapEntry& entry : map) {
    const int64_t shift = static_cast<int64_t>(entry.newAddress) - entry.oldAddress;
    AppendNumber(entry.oldAddress - previousOld, out);
    AppendNumber(ZigZag(shift - previousShift), out);
    AppendNumber(entry.length, out);
    previousOld = entry.oldAddress;
    previousShift = shift;
  }
}

// A map in old order, its entries without overlap, every address below 4 GiB.
bool ReadMap(NumberReader* reader, std::vector<AddressMapEntry>* map) {
  uint64_t count = 0;
  if (!reader->Number(&count) || count > kMostAddressMapEntries) return false;
  map->reserve(static_cast<size_t>(count));
  uint64_t oldAddress = 0;
  int64_t shift = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t step = 0, shiftChange = 0, length = 0;
    if (!reader->Number(&step) || !reader->Number(&shiftChange) || !reader->Number(&length)) return false;
    const int64_t change = UnZigZag(shiftChange);
    if (step > UINT32_MAX || change < -int64_t{UINT32_MAX} || change > int64_t{UINT32_MAX}) return false;
    oldAddress += step;
    shift += change;
    const int64_t newAddress = static_cast<int64_t>(oldAddress) + shift;
    if (oldAddress > UINT32_MAX || length == 0 || length > UINT32_MAX - oldAddress || newAddress < 0 ||
        newAddress > UINT32_MAX || static_cast<uint64_t>(newAddress) + length > UINT32_MAX)
      return false;
    map->push_back({static_cast<uint32_t>(oldAddress), static_cast<uint32_t>(newAddress),
                    static_cast<uint32_t>(length)});
  }
  return true;
}

void AppendFields(const AddressFields& fields, std::vector<uint8_t>* out) {
  AppendNumber(fields.imageBase, out);
  AppendNumber(fields.imageSize, out);
  AppendNumber(fields.runs.size(), out);
  uint64_t previousEnd = 0;
  for (const AddressFieldRun& run : fields.runs) {
    AppendNumber(run.offset - previousEnd, out);
    out->push_back(static_cast<uint8_t>(run.kind));
    AppendNumber(run.count, out);
    previousEnd = RunEnd(run);
  }
  AppendMap(fields.valueMap, out);
}

// Runs in file order without overlap, inside the old file and outside its code ranges.
bool ReadFields(NumberReader* reader, uint64_t oldSize, const std::vector<CodeRange>& code,
                AddressFields* fields) {
  uint64_t imageSize = 0, count = 0;
  if (!reader->Number(&fields->imageBase) || !reader->Number(&imageSize) || imageSize > UINT32_MAX ||
      !reader->Number(&count) || count > kMostAddressFieldRuns)
    return false;
  fields->imageSize = static_cast<uint32_t>(imageSize);
  uint64_t previousEnd = 0;
  size_t range = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t gap = 0, fieldCount = 0;
    uint8_t kind = 0;
    if (!reader->Number(&gap) || !reader->Byte(&kind) || !reader->Number(&fieldCount)) return false;
    if (kind < 1 || kind > 4 || fieldCount == 0 || fieldCount > UINT32_MAX || gap > oldSize - previousEnd)
      return false;
    AddressFieldRun run;
    run.offset = previousEnd + gap;
    run.count = static_cast<uint32_t>(fieldCount);
    run.kind = static_cast<AddressFieldKind>(kind);
    if (fieldCount > (oldSize - run.offset) / AddressFieldWidth(run.kind)) return false;
    while (range < code.size() && RangeEnd(code[range]) <= run.offset) ++range;
    if (range < code.size() && code[range].offset < RunEnd(run)) return false;
    previousEnd = RunEnd(run);
    fields->runs.push_back(run);
  }
  return ReadMap(reader, &fields->valueMap);
}

}  // namespace

uint64_t AddressFieldWidth(AddressFieldKind kind) { return kind == AddressFieldKind::kAbsolute64 ? 8 : 4; }

std::vector<AddressFieldRun> AddressFieldRuns(std::vector<AddressField> fields,
                                              const std::vector<CodeRange>& code) {
  std::stable_sort(fields.begin(), fields.end(),
                   [](const AddressField& a, const AddressField& b) { return a.offset < b.offset; });
  std::vector<AddressFieldRun> runs;
  uint64_t end = 0;
  size_t range = 0;
  for (const AddressField& field : fields) {
    const uint64_t width = AddressFieldWidth(field.kind);
    if (field.offset < end) continue;
    while (range < code.size() && RangeEnd(code[range]) <= field.offset) ++range;
    if (range < code.size() && code[range].offset < field.offset + width) continue;
    if (!runs.empty() && runs.back().kind == field.kind && RunEnd(runs.back()) == field.offset &&
        runs.back().count < UINT32_MAX) {
      ++runs.back().count;
    } else {
      if (runs.size() == kMostAddressFieldRuns) break;
      runs.push_back({field.offset, 1, field.kind});
    }
    end = field.offset + width;
  }
  return runs;
}

std::vector<uint8_t> EncodeExecutableStage(const ExecutableStage& stage) {
  std::vector<uint8_t> out;
  out.push_back(stage.mode64 ? kMode64 : kMode32);
  AppendNumber(stage.imageBase, &out);
  AppendNumber(stage.imageSize, &out);
  AppendRanges(stage.oldCode, &out);
  AppendRanges(stage.newCode, &out);
  AppendMap(stage.map, &out);
  if (!stage.oldFields.runs.empty() || !stage.oldFields.valueMap.empty()) AppendFields(stage.oldFields, &out);
  return out;
}

bool DecodeExecutableStage(const uint8_t* data, size_t size, uint64_t oldSize, uint64_t newSize,
                           ExecutableStage* stage) {
  NumberReader reader(data, size);
  ExecutableStage result;
  uint8_t mode = 0;
  if (!reader.Byte(&mode) || (mode != kMode32 && mode != kMode64)) return false;
  result.mode64 = mode == kMode64;
  uint64_t imageBase = 0, imageSize = 0;
  if (!reader.Number(&imageBase) || !reader.Number(&imageSize) || imageBase > UINT32_MAX ||
      imageSize > UINT32_MAX)
    return false;
  result.imageBase = static_cast<uint32_t>(imageBase);
  result.imageSize = static_cast<uint32_t>(imageSize);
  if (!ReadRanges(&reader, oldSize, &result.oldCode) || !ReadRanges(&reader, newSize, &result.newCode))
    return false;
  if (!ReadMap(&reader, &result.map)) return false;
  if (!reader.AtEnd() && !ReadFields(&reader, oldSize, result.oldCode, &result.oldFields)) return false;
  if (!reader.AtEnd()) return false;
  *stage = std::move(result);
  return true;
}

uint32_t MapOldAddress(const std::vector<AddressMapEntry>& map, uint32_t address) {
  auto after =
      std::upper_bound(map.begin(), map.end(), address,
                       [](uint32_t value, const AddressMapEntry& entry) { return value < entry.oldAddress; });
  if (after == map.begin()) return address;
  const AddressMapEntry& entry = *(after - 1);
  return static_cast<uint32_t>(address - entry.oldAddress + entry.newAddress);
}

void RewriteOldExecutable(const ExecutableStage& stage, uint8_t* old, size_t size) {
  for (const CodeRange& range : stage.oldCode) {
    RewriteOldFields(stage, range, old, 0, size, range.offset, RangeEnd(range));
  }
  RewriteOldDataFields(stage, old, 0, size, 0, size);
}

bool RewriteNewExecutable(const ExecutableStage& stage, uint8_t* neu, size_t size) {
  const std::vector<uint8_t> given(neu, neu + size);
  for (const CodeRange& range : stage.newCode) {
    RewriteFields(range, stage.mode64, neu, 0, size, range.offset, RangeEnd(range),
                  [](uint32_t value, uint32_t end) { return end + value; });
  }
  std::vector<uint8_t> back(neu, neu + size);
  NewRestorer restorer(&stage);
  if (restorer.Restore(0, back.data(), back.size(), true) == size && back == given) return true;
  std::copy(given.begin(), given.end(), neu);
  return false;
}

bool OldRewriter::Build(const ExecutableStage& stage,
                        const std::function<bool(uint64_t, uint8_t*, size_t)>& read) {
  stage_ = &stage;
  checkpoints_.assign(stage.oldCode.size(), {});
  std::vector<uint8_t> chunk;
  for (size_t r = 0; r < stage.oldCode.size(); ++r) {
    const CodeRange& range = stage.oldCode[r];
    const uint64_t rangeEnd = RangeEnd(range);
    std::vector<uint8_t>& checkpoints = checkpoints_[r];
    checkpoints.reserve(static_cast<size_t>((range.size + kCheckpointSpacing - 1) / kCheckpointSpacing));
    checkpoints.push_back(0);  // a sweep starts at the range's start
    uint64_t at = range.offset;
    while (at < rangeEnd) {
      const uint64_t chunkEnd = std::min<uint64_t>(rangeEnd, at + kSweepChunk + kLookahead);
      chunk.resize(static_cast<size_t>(chunkEnd - at));
      if (!read(at, chunk.data(), chunk.size())) return false;
      const uint64_t until = chunkEnd == rangeEnd ? rangeEnd : chunkEnd - kLookahead;
      const uint64_t chunkStart = at;
      at = Sweep(
          range, stage.mode64, chunk.data(), chunkStart, chunkEnd, at, until,
          [&](uint64_t offset, const X86Instruction&) {
            const uint64_t relative = offset - range.offset;
            while (checkpoints.size() * kCheckpointSpacing <= relative)
              checkpoints.push_back(static_cast<uint8_t>(relative - checkpoints.size() * kCheckpointSpacing));
          });
    }
    // The blocks that the last instruction runs into start where the range ends.
    while (checkpoints.size() * kCheckpointSpacing < range.size)
      checkpoints.push_back(static_cast<uint8_t>(range.size - checkpoints.size() * kCheckpointSpacing));
  }
  return true;
}

uint64_t OldRewriter::WindowStart(uint64_t offset) const {
  if (stage_ == nullptr) return offset;
  for (size_t r = 0; r < stage_->oldCode.size(); ++r) {
    const CodeRange& range = stage_->oldCode[r];
    if (offset < range.offset || offset >= RangeEnd(range)) continue;
    const std::vector<uint8_t>& checkpoints = checkpoints_[r];
    const uint64_t relative = offset - range.offset;
    size_t block = static_cast<size_t>(relative / kCheckpointSpacing);
    // The block's first instruction may start after `offset`: the one before starts earlier.
    if (block > 0 && block * kCheckpointSpacing + checkpoints[block] > relative) --block;
    return range.offset + block * kCheckpointSpacing + checkpoints[block];
  }
  const std::vector<AddressFieldRun>& runs = stage_->oldFields.runs;
  auto run = std::upper_bound(runs.begin(), runs.end(), offset,
                              [](uint64_t value, const AddressFieldRun& r) { return value < RunEnd(r); });
  if (run != runs.end() && run->offset <= offset) {
    const uint64_t width = AddressFieldWidth(run->kind);
    return offset - (offset - run->offset) % width;
  }
  return offset;
}

uint64_t OldRewriter::Rewrite(uint64_t start, uint8_t* window, uint64_t from, uint64_t until,
                              uint64_t end) const {
  if (stage_ == nullptr) return until;
  uint64_t next = from;
  for (const CodeRange& range : stage_->oldCode) {
    if (RangeEnd(range) <= from) continue;
    if (range.offset >= until) break;  // the ranges are in file order
    next = RewriteOldFields(*stage_, range, window, start, end, std::max(from, range.offset), until);
  }
  RewriteOldDataFields(*stage_, window, start, end, from, until);
  // Past the last range's end, the bytes up to `until` are not code.
  return std::max(next, until);
}

size_t NewRestorer::Restore(uint64_t start, uint8_t* bytes, size_t size, bool last) {
  const uint64_t end = start + size;
  while (range_ < stage_->newCode.size()) {
    const CodeRange& range = stage_->newCode[range_];
    const uint64_t rangeEnd = RangeEnd(range);
    if (!started_) {
      at_ = range.offset;
      started_ = true;
    }
    if (at_ >= rangeEnd) {
      ++range_;
      started_ = false;
      continue;
    }
    if (at_ >= end) break;
    // Sweep while every instruction has all the bytes it may need.
    const uint64_t until =
        last ? end : (end >= rangeEnd ? rangeEnd : end - std::min<uint64_t>(end, kLookahead));
    if (at_ >= until) return static_cast<size_t>(at_ - start);
    at_ = Sweep(range, stage_->mode64, bytes, start, end, at_, until,
                [&](uint64_t at, const X86Instruction& ins) {
                  if (ins.relative32 < 0) return;
                  uint8_t* field = bytes + (at - start) + ins.relative32;
                  EncodeFixed32(field, DecodeFixed32(field) - EndAddress(range, at, ins));
                });
    if (at_ < rangeEnd && !last) return static_cast<size_t>(std::min(at_, end) - start);
  }
  return size;
}

}  // namespace qx
