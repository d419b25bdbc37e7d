#include "delta/differ.h"

#include <divsufsort.h>

#include <algorithm>
#include <cstring>

#include "delta/exe_stage.h"
#include "delta/executable_layout.h"
#include "delta/format.h"
#include "platform/coding.h"
#include "platform/crypto.h"

namespace qx {
namespace {

// A match that is this much longer than what the current alignment already gives starts a
// new region.
constexpr int64_t kBetterMatchMargin = 8;
constexpr int64_t kProgressStep = 1 << 20;

int64_t MatchLength(const uint8_t* a, int64_t aSize, const uint8_t* b, int64_t bSize) {
  const int64_t limit = std::min(aSize, bSize);
  int64_t n = 0;
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

// The old executable and its suffix array.
class SuffixIndex {
 public:
  SuffixIndex(const uint8_t* data, int64_t size) : data_(data), size_(size), suffixes_(size) {
    if (size > 0) divsufsort(data, suffixes_.data(), static_cast<saidx_t>(size));
  }

  // The longest run of `text` that occurs in the old executable; `*at` receives where.
  int64_t LongestMatch(const uint8_t* text, int64_t length, int64_t* at) const {
    size_t low = 0;
    size_t high = suffixes_.size() - 1;
    while (high - low >= 2) {
      const size_t middle = low + (high - low) / 2;
      const int64_t start = suffixes_[middle];
      const size_t compared = static_cast<size_t>(std::min(size_ - start, length));
      if (std::memcmp(data_ + start, text, compared) < 0) {
        low = middle;
      } else {
        high = middle;
      }
    }
    const int64_t lowLength = MatchLength(data_ + suffixes_[low], size_ - suffixes_[low], text, length);
    const int64_t highLength = MatchLength(data_ + suffixes_[high], size_ - suffixes_[high], text, length);
    *at = lowLength > highLength ? suffixes_[low] : suffixes_[high];
    return std::max(lowLength, highLength);
  }

 private:
  const uint8_t* data_;
  int64_t size_;
  std::vector<saidx_t> suffixes_;
};

class Differ {
 public:
  Differ(const uint8_t* oldData, int64_t oldSize, const uint8_t* newData, int64_t newSize)
      : old_(oldData), oldSize_(oldSize), new_(newData), newSize_(newSize), index_(oldData, oldSize) {}

  DeltaStreams Run(const DiffProgress& progress) {
    streams_.diff.reserve(static_cast<size_t>(newSize_));
    if (oldSize_ == 0) {
      Emit(0, newSize_, 0);
      return std::move(streams_);
    }
    int64_t scan = 0, length = 0, position = 0, lastOffset = 0;
    int64_t nextReport = 0;
    while (scan < newSize_) {
      if (progress && scan >= nextReport) {
        progress(static_cast<uint64_t>(scan), static_cast<uint64_t>(newSize_));
        nextReport = scan + kProgressStep;
      }
      // Moves on until a match is found that the current alignment (lastOffset) does not
      // already give: `score` counts the bytes the alignment matches over the same span.
      int64_t score = 0;
      int64_t scored = scan += length;
      for (; scan < newSize_; ++scan) {
        length = index_.LongestMatch(new_ + scan, newSize_ - scan, &position);
        for (; scored < scan + length; ++scored) {
          if (AlignedEqual(scored, lastOffset)) ++score;
        }
        if ((length == score && length != 0) || length > score + kBetterMatchMargin) break;
        if (AlignedEqual(scan, lastOffset)) --score;
      }
      if (length != score || scan == newSize_) {
        CloseRegion(scan, position);
        lastOffset = position - scan;
      }
    }
    if (progress) progress(static_cast<uint64_t>(newSize_), static_cast<uint64_t>(newSize_));
    return std::move(streams_);
  }

 private:
  bool AlignedEqual(int64_t at, int64_t offset) const {
    const int64_t oldAt = at + offset;
    return oldAt >= 0 && oldAt < oldSize_ && old_[oldAt] == new_[at];
  }

  // Ends the region that started at lastScan_/lastPosition_ where the match at scan/position
  // begins: the old region's alignment is extended forwards and the new match's backwards while
  // more than half their bytes agree, the rest between them being extra bytes.
  void CloseRegion(int64_t scan, int64_t position) {
    int64_t forward = 0;
    {
      int64_t same = 0, best = 0;
      for (int64_t i = 0; lastScan_ + i < scan && lastPosition_ + i < oldSize_;) {
        if (old_[lastPosition_ + i] == new_[lastScan_ + i]) ++same;
        ++i;
        if (same * 2 - i > best * 2 - forward) {
          best = same;
          forward = i;
        }
      }
    }
    int64_t backward = 0;
    if (scan < newSize_) {
      int64_t same = 0, best = 0;
      for (int64_t i = 1; scan >= lastScan_ + i && position >= i; ++i) {
        if (old_[position - i] == new_[scan - i]) ++same;
        if (same * 2 - i > best * 2 - backward) {
          best = same;
          backward = i;
        }
      }
    }
    if (lastScan_ + forward > scan - backward) {
      // The two extensions overlap: split the overlap where the bytes favour each side most.
      const int64_t overlap = (lastScan_ + forward) - (scan - backward);
      int64_t same = 0, best = 0, split = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        if (new_[lastScan_ + forward - overlap + i] == old_[lastPosition_ + forward - overlap + i]) ++same;
        if (new_[scan - backward + i] == old_[position - backward + i]) --same;
        if (same > best) {
          best = same;
          split = i + 1;
        }
      }
      forward += split - overlap;
      backward -= split;
    }
    for (int64_t i = 0; i < forward; ++i) {
      streams_.diff.push_back(static_cast<uint8_t>(new_[lastScan_ + i] - old_[lastPosition_ + i]));
    }
    const int64_t extraLength = (scan - backward) - (lastScan_ + forward);
    Emit(forward, extraLength, (position - backward) - (lastPosition_ + forward));
    lastScan_ = scan - backward;
    lastPosition_ = position - backward;
  }

  void Emit(int64_t add, int64_t copy, int64_t seek) {
    const int64_t extraStart = lastScan_ + add;
    streams_.extra.insert(streams_.extra.end(), new_ + extraStart, new_ + extraStart + copy);
    AppendDeltaControl({static_cast<uint64_t>(add), static_cast<uint64_t>(copy), seek}, &streams_.control);
  }

  const uint8_t* old_;
  const int64_t oldSize_;
  const uint8_t* new_;
  const int64_t newSize_;
  SuffixIndex index_;
  DeltaStreams streams_;
  int64_t lastScan_ = 0;
  int64_t lastPosition_ = 0;
};

}  // namespace

DeltaStreams DiffExecutables(const uint8_t* oldData, size_t oldSize, const uint8_t* newData, size_t newSize,
                             const DiffProgress& progress) {
  return Differ(oldData, static_cast<int64_t>(oldSize), newData, static_cast<int64_t>(newSize)).Run(progress);
}

namespace {

// Regions of the alignment shorter than this say too little about where code went.
constexpr uint64_t kShortestMappedRegion = 32;

// The add regions of a control stream as (old offset, new offset, length).
struct AlignedRegion {
  uint64_t oldAt;
  uint64_t newAt;
  uint64_t length;
};

std::vector<AlignedRegion> AlignedRegions(const std::vector<uint8_t>& control) {
  std::vector<AlignedRegion> regions;
  size_t at = 0;
  auto number = [&]() {
    uint64_t value = 0;
    for (int shift = 0; at < control.size(); shift += 7) {
      const uint8_t byte = control[at++];
      value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) break;
    }
    return value;
  };
  uint64_t oldAt = 0, newAt = 0;
  while (at < control.size()) {
    const uint64_t add = number(), copy = number(), seek = number();
    if (add > 0) regions.push_back({oldAt, newAt, add});
    oldAt += add;
    newAt += add + copy;
    const int64_t distance = static_cast<int64_t>(seek >> 1) ^ -static_cast<int64_t>(seek & 1);
    oldAt = static_cast<uint64_t>(static_cast<int64_t>(oldAt) + distance);
  }
  return regions;
}

// A map in which each old address is in one entry at most: an entry inside the one before it
// (a short chance match within a long region) is left out, one that overlaps its end starts after it.
std::vector<AddressMapEntry> WithoutOverlaps(const std::vector<AddressMapEntry>& sorted) {
  std::vector<AddressMapEntry> map;
  uint64_t covered = 0;  // the end of the entries kept so far
  for (AddressMapEntry entry : sorted) {
    const uint64_t end = uint64_t{entry.oldAddress} + entry.length;
    if (end <= covered) continue;
    if (entry.oldAddress < covered) {
      const uint32_t cut = static_cast<uint32_t>(covered - entry.oldAddress);
      entry.oldAddress += cut;
      entry.newAddress += cut;
      entry.length -= cut;
    }
    map.push_back(entry);
    covered = end;
  }
  return map;
}

// The old->new address map of an alignment: each aligned region, cut where a section of either
// file ends, as addresses; the parts outside every section left out.
std::vector<AddressMapEntry> AddressMap(const std::vector<AlignedRegion>& regions,
                                        const ExecutableLayout& oldLayout, const ExecutableLayout& newLayout,
                                        uint64_t shortest) {
  std::vector<AddressMapEntry> map;
  for (const AlignedRegion& region : regions) {
    if (region.length < shortest) continue;
    uint64_t done = 0;
    while (done < region.length) {
      uint32_t oldAddress = 0, newAddress = 0;
      uint64_t oldRoom = 0, newRoom = 0;
      const bool oldMapped = AddressOfOffset(oldLayout, region.oldAt + done, &oldAddress, &oldRoom);
      const bool newMapped = AddressOfOffset(newLayout, region.newAt + done, &newAddress, &newRoom);
      if (!oldMapped || !newMapped) {
        ++done;
        continue;
      }
      const uint64_t length =
          std::min({region.length - done, oldRoom, newRoom, uint64_t{UINT32_MAX - oldAddress},
                    uint64_t{UINT32_MAX - newAddress}});
      if (length == 0) break;
      if (length >= shortest) map.push_back({oldAddress, newAddress, static_cast<uint32_t>(length)});
      done += length;
    }
  }
  std::stable_sort(map.begin(), map.end(), [](const AddressMapEntry& a, const AddressMapEntry& b) {
    return a.oldAddress < b.oldAddress;
  });
  return WithoutOverlaps(map);
}

// The old executable's address fields held in data, when the new one is loaded at the same place
// (else its absolute fields would not match the old's carried over).
void PlanDataAddressFields(const uint8_t* oldData, size_t oldSize, const uint8_t* newData, size_t newSize,
                           const ExecutableLayout& oldLayout, const ExecutableLayout& newLayout,
                           ExecutableStage* stage) {
  uint64_t oldBase = 0, newBase = 0;
  uint32_t oldImageSize = 0, newImageSize = 0;
  std::vector<AddressField> fields, newFields;
  if (!FindDataAddressFields(oldData, oldSize, oldLayout, &oldBase, &oldImageSize, &fields)) return;
  FindDataAddressFields(newData, newSize, newLayout, &newBase, &newImageSize, &newFields);
  if (oldBase != newBase) {
    fields.erase(std::remove_if(fields.begin(), fields.end(),
                                [](const AddressField& f) { return f.kind != AddressFieldKind::kImage32; }),
                 fields.end());
  }
  stage->oldFields.imageBase = oldBase;
  stage->oldFields.imageSize = oldImageSize;
  stage->oldFields.runs = AddressFieldRuns(std::move(fields), stage->oldCode);
}

// A word of the old executable's data and the word the alignment puts in its place in the new one.
struct AlignedWord {
  uint64_t offset;  // in the old executable
  uint32_t oldValue;
  uint32_t newValue;
};

// A value map needs this many changed words that agree on an entry for it to be kept.
constexpr size_t kLeastValueSupport = 4;

// The aligned 32-bit words of the old executable's sections outside its code and its address
// fields, in old-offset order, each once. (Bytes outside every section, such as data appended to
// the image, are left as they are.)
std::vector<AlignedWord> AlignedDataWords(const uint8_t* oldData, const uint8_t* newData,
                                          const std::vector<AlignedRegion>& regions,
                                          const ExecutableLayout& oldLayout, const ExecutableStage& stage) {
  std::vector<AlignedWord> words;
  for (const AlignedRegion& region : regions) {
    uint64_t room = 0;  // bytes of the current section from `at` on
    for (uint64_t at = (region.oldAt + 3) & ~uint64_t{3}; at + 4 <= region.oldAt + region.length;
         at += 4, room -= std::min<uint64_t>(room, 4)) {
      uint32_t address = 0;
      if (room < 4 && (!AddressOfOffset(oldLayout, at, &address, &room) || room < 4)) {
        room = 0;
        continue;
      }
      const uint64_t newAt = region.newAt + (at - region.oldAt);
      words.push_back({at, DecodeFixed32(oldData + at), DecodeFixed32(newData + newAt)});
    }
  }
  std::stable_sort(words.begin(), words.end(),
                   [](const AlignedWord& a, const AlignedWord& b) { return a.offset < b.offset; });
  words.erase(std::unique(words.begin(), words.end(),
                          [](const AlignedWord& a, const AlignedWord& b) { return a.offset == b.offset; }),
              words.end());
  // Leaves out the words in code and in the address fields already found.
  std::vector<CodeRange> taken = stage.oldCode;
  for (const AddressFieldRun& run : stage.oldFields.runs)
    taken.push_back({run.offset, RunEnd(run) - run.offset, 0});
  std::sort(taken.begin(), taken.end(),
            [](const CodeRange& a, const CodeRange& b) { return a.offset < b.offset; });
  size_t next = 0;
  uint64_t takenEnd = 0;
  std::vector<AlignedWord> free;
  for (const AlignedWord& word : words) {
    while (next < taken.size() && taken[next].offset < word.offset + 4) {
      takenEnd = std::max(takenEnd, taken[next].offset + taken[next].size);
      ++next;
    }
    if (takenEnd > word.offset) continue;
    free.push_back(word);
  }
  return free;
}

// The value map the words agree on: sorted by old value, each stretch of words whose values
// moved by one amount (or stayed) is an entry, kept when enough words support it and it moves
// them otherwise than the entry before.
// With `unchanged`, the words that kept their values take part too: the map then leaves more of
// them alone, but where they mix with moved ones it moves fewer.
std::vector<AddressMapEntry> LearnValueMap(const std::vector<AlignedWord>& words, size_t support,
                                           bool unchanged) {
  std::vector<std::pair<uint32_t, uint32_t>> changed;
  for (const AlignedWord& word : words) {
    if (unchanged || word.oldValue != word.newValue) changed.emplace_back(word.oldValue, word.newValue);
  }
  // Shifts that few words share are noise: they would only cut the stretches of the others.
  std::vector<uint32_t> shifts;
  shifts.reserve(changed.size());
  for (const auto& pair : changed) shifts.push_back(pair.second - pair.first);
  std::sort(shifts.begin(), shifts.end());
  auto common = [&](uint32_t shift) {
    const auto range = std::equal_range(shifts.begin(), shifts.end(), shift);
    return static_cast<size_t>(range.second - range.first) >= support;
  };
  changed.erase(std::remove_if(changed.begin(), changed.end(),
                               [&](const std::pair<uint32_t, uint32_t>& pair) {
                                 return !common(pair.second - pair.first);
                               }),
                changed.end());
  std::sort(changed.begin(), changed.end());
  std::vector<AddressMapEntry> map;
  size_t first = 0;
  for (size_t i = 1; i <= changed.size(); ++i) {
    const bool sameShift = i < changed.size() && changed[i].second - changed[i].first ==
                                                     changed[first].second - changed[first].first;
    if (sameShift) continue;
    const uint32_t from = changed[first].first;
    const uint64_t length = uint64_t{changed[i - 1].first} - from + 1;
    const uint32_t to = changed[first].second;
    // The entry may not run past 4 GiB on either side, nor overlap the one before it.
    const bool fits = length <= UINT32_MAX && uint64_t{to} + length <= UINT32_MAX &&
                      uint64_t{from} + length <= UINT32_MAX &&
                      (map.empty() || uint64_t{map.back().oldAddress} + map.back().length <= from);
    // A value between entries moves as the entry before it: one value of each is enough.
    const bool sameAsBefore =
        map.empty() ? from == to : map.back().newAddress - map.back().oldAddress == to - from;
    if (i - first >= support && fits && !sameAsBefore) map.push_back({from, to, 1});
    first = i;
  }
  return map;
}

// The runs of words that `map` turns into their new values, as fields of `kind`: each run starts
// and ends with such a word, has no gap, and holds no word that the map would change though the
// new file has it as it was.
template <typename Map>
std::vector<AddressField> MappedFields(const std::vector<AlignedWord>& words, AddressFieldKind kind,
                                       Map map) {
  std::vector<AddressField> fields;
  std::vector<AddressField> pending;  // neutral words since the last one that gains
  uint64_t expected = UINT64_MAX;     // the offset that continues the open run
  bool open = false;
  for (const AlignedWord& word : words) {
    const uint32_t mapped = map(word.oldValue);
    const bool gains = word.oldValue != word.newValue && mapped == word.newValue;
    const bool harms = mapped != word.newValue && word.oldValue == word.newValue;
    if (open && (harms || word.offset != expected)) {
      open = false;
      pending.clear();
    }
    expected = word.offset + 4;
    if (harms) continue;
    if (gains) {
      fields.insert(fields.end(), pending.begin(), pending.end());
      pending.clear();
      fields.push_back({word.offset, kind});
      open = true;
    } else if (open) {
      pending.push_back({word.offset, kind});
    }
  }
  return fields;
}

// About what the delta pays for the value fields `fields` of `words` and the map: the bytes of a
// run, of a map entry, and of each word still changed after the rewrite.
size_t ValueFieldsCost(const std::vector<AlignedWord>& words, const std::vector<AddressField>& fields,
                       const std::vector<AddressMapEntry>& map) {
  constexpr size_t kRunCost = 3, kEntryCost = 5, kChangedWordCost = 3;
  size_t runs = 0, changed = 0, next = 0;
  uint64_t runEnd = UINT64_MAX;
  for (const AlignedWord& word : words) {
    while (next < fields.size() && fields[next].offset < word.offset) ++next;
    const bool field = next < fields.size() && fields[next].offset == word.offset;
    uint32_t value = word.oldValue;
    if (field) {
      if (word.offset != runEnd) ++runs;
      runEnd = word.offset + 4;
      value = MapOldAddress(map, value);
    }
    if (value != word.newValue) ++changed;
  }
  return runs * kRunCost + map.size() * kEntryCost + changed * kChangedWordCost;
}

// The words not among `fields` (both in offset order).
std::vector<AlignedWord> WordsOutside(const std::vector<AlignedWord>& words,
                                      const std::vector<AddressField>& fields) {
  std::vector<AlignedWord> rest;
  size_t next = 0;
  for (const AlignedWord& word : words) {
    while (next < fields.size() && fields[next].offset < word.offset) ++next;
    if (next < fields.size() && fields[next].offset == word.offset) continue;
    rest.push_back(word);
  }
  return rest;
}

uint32_t LowestSectionAddress(const ExecutableLayout& layout) {
  uint32_t lowest = UINT32_MAX;
  for (const ExecutableSection& section : layout.sections) lowest = std::min(lowest, section.address);
  return lowest;
}

// The bytes from the lowest to the highest address the sections are loaded at.
uint32_t ImageExtent(const ExecutableLayout& layout) {
  uint64_t end = 0;
  for (const ExecutableSection& section : layout.sections)
    end = std::max(end, section.address + section.size);
  return static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX));
}

// The old executable's 32-bit data words that the alignment shows holding addresses inside the
// image without a relocation (exception and unwind tables, handler addresses), carried through the
// address map; then those that move together in another way (offsets into tables, positions
// relative to a section), as value fields with the map they were seen to move by.
void PlanValueFields(const uint8_t* oldData, const uint8_t* newData,
                     const std::vector<AlignedRegion>& regions, const ExecutableLayout& oldLayout,
                     ExecutableStage* stage) {
  AddressFields& old = stage->oldFields;
  if (old.imageSize == 0) old.imageSize = ImageExtent(oldLayout);
  const std::vector<AlignedWord> words = AlignedDataWords(oldData, newData, regions, oldLayout, *stage);
  std::vector<AddressField> fields;
  size_t leastCost = SIZE_MAX;
  for (const bool unchanged : {false, true}) {
    std::vector<AddressMapEntry> valueMap;
    for (size_t support = kLeastValueSupport;; support *= 2) {
      valueMap = LearnValueMap(words, support, unchanged);
      if (valueMap.size() <= kMostAddressMapEntries) break;
    }
    if (valueMap.empty()) continue;
    std::vector<AddressField> values = MappedFields(
        words, AddressFieldKind::kValue32, [&](uint32_t value) { return MapOldAddress(valueMap, value); });
    const size_t cost = ValueFieldsCost(words, values, valueMap);
    if (values.empty() || cost >= leastCost) continue;
    leastCost = cost;
    fields = std::move(values);
    old.valueMap = std::move(valueMap);
  }
  // Addresses start past the image's headers: smaller values are more often counts and sizes.
  const uint32_t lowest = LowestSectionAddress(oldLayout);
  const uint32_t imageSize = old.imageSize;
  const std::vector<AddressField> addresses =
      MappedFields(WordsOutside(words, fields), AddressFieldKind::kImage32, [&](uint32_t value) {
        return value >= lowest && value < imageSize ? MapOldAddress(stage->map, value) : value;
      });
  fields.insert(fields.end(), addresses.begin(), addresses.end());
  if (fields.empty()) return;
  for (const AddressFieldRun& run : old.runs) {
    const uint64_t width = AddressFieldWidth(run.kind);
    for (uint64_t i = 0; i < run.count; ++i) fields.push_back({run.offset + i * width, run.kind});
  }
  old.runs = AddressFieldRuns(std::move(fields), stage->oldCode);
}

// The executable stage for the pair, when both are executables of one kind with code: their
// code ranges and the map of the alignment of the plain files (`plainControl`).
bool PlanExecutableStage(const uint8_t* oldData, size_t oldSize, const uint8_t* newData, size_t newSize,
                         const std::vector<uint8_t>& plainControl, ExecutableStage* stage) {
  ExecutableLayout oldLayout, newLayout;
  if (!ParseExecutableLayout(oldData, oldSize, &oldLayout) ||
      !ParseExecutableLayout(newData, newSize, &newLayout) || oldLayout.mode64 != newLayout.mode64)
    return false;
  stage->mode64 = oldLayout.mode64;
  // Absolute addresses are carried over only between images loaded at the same place.
  if (oldLayout.imageBase == newLayout.imageBase) {
    stage->imageBase = oldLayout.imageBase;
    stage->imageSize = oldLayout.imageSize;
  }
  stage->oldCode = CodeRanges(oldLayout);
  stage->newCode = CodeRanges(newLayout);
  if (stage->oldCode.empty() || stage->newCode.empty()) return false;
  PlanDataAddressFields(oldData, oldSize, newData, newSize, oldLayout, newLayout, stage);
  const std::vector<AlignedRegion> regions = AlignedRegions(plainControl);
  for (uint64_t shortest = kShortestMappedRegion;; shortest *= 2) {
    stage->map = AddressMap(regions, oldLayout, newLayout, shortest);
    if (stage->map.size() <= kMostAddressMapEntries) break;
  }
  PlanValueFields(oldData, newData, regions, oldLayout, stage);
  return true;
}

}  // namespace

std::vector<uint8_t> MakeDelta(const uint8_t* oldData, size_t oldSize, const uint8_t* newData, size_t newSize,
                               unsigned threads, const DiffProgress& progress, uint32_t version) {
  DeltaHeader header;
  header.version = version;
  header.oldSize = oldSize;
  header.oldDigest = platform::Sha256(oldData, oldSize);
  header.newSize = newSize;
  header.newDigest = platform::Sha256(newData, newSize);
  const DeltaStreams plainStreams = DiffExecutables(oldData, oldSize, newData, newSize, progress);
  std::vector<uint8_t> plain = EncodeDelta(plainStreams, header, threads);
  // Address fields cost bytes only where the files align: when most of the new file is new
  // bytes, the stage cannot gain what its second alignment costs.
  const bool mostlyNew = plainStreams.extra.size() > newSize / 2;
  ExecutableStage stage;
  if (version == kDeltaFormatVersion1 || mostlyNew ||
      !PlanExecutableStage(oldData, oldSize, newData, newSize, plainStreams.control, &stage))
    return plain;
  // The files with their address fields rewritten, aligned again.
  std::vector<uint8_t> oldTargets(oldData, oldData + oldSize), newTargets(newData, newData + newSize);
  if (!RewriteNewExecutable(stage, newTargets.data(), newTargets.size())) return plain;
  RewriteOldExecutable(stage, oldTargets.data(), oldTargets.size());
  DeltaStreams streams = DiffExecutables(oldTargets.data(), oldSize, newTargets.data(), newSize, progress);
  streams.executable = EncodeExecutableStage(stage);
  std::vector<uint8_t> staged = EncodeDelta(streams, header, threads);
  // The stage costs its stream and a slower apply: kept only when it makes the delta smaller.
  return staged.size() < plain.size() ? staged : plain;
}

}  // namespace qx
