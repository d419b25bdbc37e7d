// The executable stage of a delta: address fields expressed as the addresses they point at.
//
// In a point release most code moves, and every call, jump and RIP-relative reference across a
// moved boundary changes its 32-bit offset, though it still points at the same function or
// datum. The stage rewrites, in the code ranges of both executables, each such field (found by
// the length decoder, x86_decode.h) as the address it points at: in the new executable that
// address itself, in the old one that address carried through the old->new address map (the
// alignment of the two files, as address ranges). A reference whose target only moved then has
// the same bytes in both, and costs nothing in the delta. The delta is made between the two
// rewritten files; applying it gives the rewritten new executable, which the stage turns back
// field by field (address - end of the instruction), exactly, as it is produced.
//
// The stage's stream in the delta:
//   mode (1: x86, 2: x86-64), image base and size (LEB128)
//   old code ranges: count, then each file offset, size, address (LEB128)
//   new code ranges: the same
//   address map: count, then each entry's old address (as the step from the previous one),
//   its shift to the new address (zigzag, as the change from the previous shift) and length
//   optionally, the old executable's address fields held in data:
//   image base and size (LEB128), count of runs, then each run's gap from the previous run's end,
//   kind (a byte) and field count (LEB128); then the value map, as the address map
// Ranges are in file order without overlap, inside their file; the maps are in old order;
// runs are in file order, inside the old file, and outside its code ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qx {

// A code range: where in the file, how long, and at what address it is loaded (image-relative).
struct CodeRange {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t address = 0;
};

// Old addresses [oldAddress, oldAddress + length) are new addresses from newAddress on.
struct AddressMapEntry {
  uint32_t oldAddress = 0;
  uint32_t newAddress = 0;
  uint32_t length = 0;
};

// Fields of the old executable's data that hold an address: an image-relative 32-bit address (x64
// unwind table), or an absolute 32- or 64-bit one (the fields the base relocations name); or a
// 32-bit value that moves with what it counts or points into in a way the differ learnt from the
// two files (offsets into a table, positions relative to a section), carried through the value map.
enum class AddressFieldKind : uint8_t { kImage32 = 1, kAbsolute32 = 2, kAbsolute64 = 3, kValue32 = 4 };

// `count` fields of one kind, one after another from `offset`.
struct AddressFieldRun {
  uint64_t offset = 0;
  uint32_t count = 0;
  AddressFieldKind kind = AddressFieldKind::kImage32;
};

uint64_t AddressFieldWidth(AddressFieldKind kind);
inline uint64_t RunEnd(const AddressFieldRun& run) {
  return run.offset + run.count * AddressFieldWidth(run.kind);
}

struct AddressFields {
  uint64_t imageBase = 0;  // absolute fields hold this plus an image address
  uint32_t imageSize = 0;  // a field is carried through the map only when it lies inside the image
  std::vector<AddressFieldRun> runs;
  // Old values [oldAddress, oldAddress + length) become new ones from newAddress on; a value
  // between entries moves as the entry before it, one below all of them stays (MapOldAddress).
  std::vector<AddressMapEntry> valueMap;
};

struct ExecutableStage {
  bool mode64 = false;
  // 32-bit code: the address the image is loaded at and its size. A 32-bit field of the old
  // executable's code that may hold an absolute address (x86_decode.h) and holds one inside the
  // image is carried through the map; the new executable's are left as they are.
  uint32_t imageBase = 0;
  uint32_t imageSize = 0;
  std::vector<CodeRange> oldCode;
  std::vector<CodeRange> newCode;
  std::vector<AddressMapEntry> map;  // in old-address order
  AddressFields oldFields;
};

// Limits that keep the applier's memory bounded.
constexpr size_t kMostCodeRanges = 256;
constexpr size_t kMostAddressMapEntries = size_t{1} << 19;
constexpr uint64_t kLargestExecutableStage = 8u << 20;
constexpr size_t kMostAddressFieldRuns = size_t{1} << 20;

// One field at `offset` of the old executable's data.
struct AddressField {
  uint64_t offset = 0;
  AddressFieldKind kind = AddressFieldKind::kImage32;
};

// The fields as runs: in file order, those that overlap one before them or a code range left out.
std::vector<AddressFieldRun> AddressFieldRuns(std::vector<AddressField> fields,
                                              const std::vector<CodeRange>& code);

std::vector<uint8_t> EncodeExecutableStage(const ExecutableStage& stage);

// Reads and checks a stage for executables of `oldSize` and `newSize` bytes: every range inside
// its file and in order, the map in order, counts within the limits, nothing after the end.
bool DecodeExecutableStage(const uint8_t* data, size_t size, uint64_t oldSize, uint64_t newSize,
                           ExecutableStage* stage);

// The new address of the old address `address`: through the map entry that holds it, else
// shifted as the nearest entry before it, else unchanged.
uint32_t MapOldAddress(const std::vector<AddressMapEntry>& map, uint32_t address);

// The publisher's side: the two files rewritten in place. The new one's rewrite must turn back
// exactly when applied: where it would not (an undecodable byte whose decoding looked at a later
// instruction's field, which applying sees rewritten), RewriteNewExecutable leaves `neu` as it was
// and returns false, and the delta goes without the stage.
void RewriteOldExecutable(const ExecutableStage& stage, uint8_t* old, size_t size);
bool RewriteNewExecutable(const ExecutableStage& stage, uint8_t* neu, size_t size);

// Where a sweep through a range finds its instructions, a checkpoint per 256 bytes of the old
// executable's code, so that any window of it can be rewritten without sweeping from the start.
// A checkpoint is one byte: the first instruction at or after a block's start begins within an
// instruction's length of it (an undecodable byte counts as one of one byte).
class OldRewriter {
 public:
  // `read` gives the old executable's bytes at an offset (false on a read error); the sweep reads
  // each code range once, through a buffer of 1 MiB.
  bool Build(const ExecutableStage& stage, const std::function<bool(uint64_t, uint8_t*, size_t)>& read);

  // The offset a window holding `offset` starts at: an instruction boundary at most about 512
  // bytes before it when it is code, else the start of the address field holding it, else `offset`.
  uint64_t WindowStart(uint64_t offset) const;

  // Rewrites the old bytes of `window` (the file from `start` on, its bytes running on to `end`)
  // from `from`, an instruction boundary (the window's start or what the last call returned), to
  // at least `until` (`end` at least 16 bytes past it, or the file's end). Returns where the next
  // call starts: every byte before it is rewritten.
  uint64_t Rewrite(uint64_t start, uint8_t* window, uint64_t from, uint64_t until, uint64_t end) const;

 private:
  const ExecutableStage* stage_ = nullptr;
  // Per range, per block of 256 bytes: where its first instruction starts, from the block's start.
  std::vector<std::vector<uint8_t>> checkpoints_;
};

// Turns the rewritten new executable back as its bytes arrive in order.
class NewRestorer {
 public:
  explicit NewRestorer(const ExecutableStage* stage) : stage_(stage) {}

  // Restores the fields of the bytes [start, start + size) of `bytes` (the new file from `start`
  // on, every byte before start + size already given). Returns how many of them are final; the
  // rest (at most 15) must be given again, with what follows, next time. With `last` all are.
  size_t Restore(uint64_t start, uint8_t* bytes, size_t size, bool last);

 private:
  const ExecutableStage* stage_;
  size_t range_ = 0;
  uint64_t at_ = 0;  // the next instruction's offset
  bool started_ = false;
};

}  // namespace qx
