#include "delta/executable_layout.h"

#include <algorithm>

#include "platform/coding.h"

namespace qx {
namespace {

constexpr uint16_t kMachineI386 = 0x14C;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kOptionalMagic32 = 0x10B;
constexpr uint16_t kOptionalMagic64 = 0x20B;
constexpr uint32_t kSectionCode = 0x20;
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr size_t kMostSections = 96;
constexpr size_t kSectionHeaderSize = 40;

constexpr size_t kExceptionDirectory = 3;
constexpr size_t kRelocationDirectory = 5;
constexpr uint64_t kUnwindEntrySize = 12;
constexpr uint16_t kRelocationHighLow = 3;
constexpr uint16_t kRelocationDir64 = 10;
constexpr uint16_t kRelocationAbsolute = 0;  // padding

constexpr uint16_t kElfMachine386 = 3;
constexpr uint16_t kElfMachineX8664 = 62;
constexpr uint32_t kElfLoad = 1;
constexpr uint32_t kElfExecute = 1;
constexpr size_t kMostProgramHeaders = 256;

uint16_t Read16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

// True when [offset, offset + count) lies inside `size` bytes.
bool Inside(uint64_t offset, uint64_t count, uint64_t size) {
  return offset <= size && count <= size - offset;
}

bool ParsePe(const uint8_t* data, size_t size, ExecutableLayout* layout) {
  if (size < 64 || data[0] != 'M' || data[1] != 'Z') return false;
  const uint64_t pe = DecodeFixed32(data + 0x3C);
  if (!Inside(pe, 24, size) || DecodeFixed32(data + pe) != 0x00004550) return false;  // "PE\0\0"
  const uint16_t machine = Read16(data + pe + 4);
  const size_t sectionCount = Read16(data + pe + 6);
  const uint64_t optionalSize = Read16(data + pe + 20);
  if (machine != kMachineI386 && machine != kMachineAmd64) return false;
  const bool mode64 = machine == kMachineAmd64;
  const uint64_t optional = pe + 24;
  const uint64_t leastOptional = mode64 ? 112 : 96;
  if (sectionCount == 0 || sectionCount > kMostSections || optionalSize < leastOptional ||
      !Inside(optional, optionalSize, size))
    return false;
  if (Read16(data + optional) != (mode64 ? kOptionalMagic64 : kOptionalMagic32)) return false;
  const uint64_t imageSize = DecodeFixed32(data + optional + 56);
  const uint64_t table = optional + optionalSize;
  if (!Inside(table, sectionCount * kSectionHeaderSize, size)) return false;
  ExecutableLayout result;
  result.mode64 = mode64;
  if (!mode64 && imageSize <= UINT32_MAX - DecodeFixed32(data + optional + 28)) {
    result.imageBase = DecodeFixed32(data + optional + 28);
    result.imageSize = static_cast<uint32_t>(imageSize);
  }
  for (size_t i = 0; i < sectionCount; ++i) {
    const uint8_t* header = data + table + i * kSectionHeaderSize;
    const uint64_t virtualSize = DecodeFixed32(header + 8);
    const uint64_t address = DecodeFixed32(header + 12);
    const uint64_t rawSize = DecodeFixed32(header + 16);
    const uint64_t rawOffset = DecodeFixed32(header + 20);
    const uint32_t characteristics = DecodeFixed32(header + 36);
    if (rawSize > 0 && !Inside(rawOffset, rawSize, size)) return false;
    if (!Inside(address, virtualSize, imageSize)) return false;
    // The file holds at most the section's virtual size (the rest of its raw size is padding).
    const uint64_t held = virtualSize > 0 ? std::min(rawSize, virtualSize) : rawSize;
    if (held == 0) continue;
    if (!Inside(address, held, UINT32_MAX)) return false;
    ExecutableSection section;
    section.offset = rawOffset;
    section.size = held;
    section.address = static_cast<uint32_t>(address);
    section.code = (characteristics & (kSectionCode | kSectionExecute)) != 0;
    result.sections.push_back(section);
  }
  *layout = std::move(result);
  return true;
}

bool ParseElf(const uint8_t* data, size_t size, ExecutableLayout* layout) {
  if (size < 52 || data[0] != 0x7F || data[1] != 'E' || data[2] != 'L' || data[3] != 'F') return false;
  const bool class64 = data[4] == 2;
  if ((data[4] != 1 && data[4] != 2) || data[5] != 1 || data[6] != 1) return false;
  if (class64 && size < 64) return false;
  const uint16_t machine = Read16(data + 18);
  if (machine != (class64 ? kElfMachineX8664 : kElfMachine386)) return false;
  const uint64_t phoff = class64 ? DecodeFixed64(data + 32) : DecodeFixed32(data + 28);
  const uint64_t entrySize = Read16(data + (class64 ? 54 : 42));
  const uint64_t count = Read16(data + (class64 ? 56 : 44));
  if (entrySize != (class64 ? 56u : 32u) || count == 0 || count > kMostProgramHeaders ||
      !Inside(phoff, count * entrySize, size))
    return false;
  ExecutableLayout result;
  result.mode64 = class64;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* header = data + phoff + i * entrySize;
    if (DecodeFixed32(header) != kElfLoad) continue;
    const uint32_t flags = DecodeFixed32(header + (class64 ? 4 : 24));
    const uint64_t offset = class64 ? DecodeFixed64(header + 8) : DecodeFixed32(header + 4);
    const uint64_t address = class64 ? DecodeFixed64(header + 16) : DecodeFixed32(header + 8);
    const uint64_t fileSize = class64 ? DecodeFixed64(header + 32) : DecodeFixed32(header + 16);
    const uint64_t memorySize = class64 ? DecodeFixed64(header + 40) : DecodeFixed32(header + 20);
    if (!Inside(offset, fileSize, size) || !Inside(address, fileSize, UINT32_MAX)) return false;
    // 32-bit addresses are absolute: the image runs from 0 to the end of its last segment.
    if (!class64 && Inside(address, memorySize, UINT32_MAX))
      result.imageSize = std::max(result.imageSize, static_cast<uint32_t>(address + memorySize));
    if (fileSize == 0) continue;
    ExecutableSection section;
    section.offset = offset;
    section.size = fileSize;
    section.address = static_cast<uint32_t>(address);
    section.code = (flags & kElfExecute) != 0;
    result.sections.push_back(section);
  }
  *layout = std::move(result);
  return true;
}

// The PE headers' fields the data address fields are read with.
struct PeHeaders {
  bool mode64 = false;
  uint64_t imageBase = 0;
  uint64_t imageSize = 0;
  uint64_t optional = 0;
  uint64_t optionalSize = 0;
};

bool ReadPeHeaders(const uint8_t* data, size_t size, PeHeaders* headers) {
  if (size < 64 || data[0] != 'M' || data[1] != 'Z') return false;
  const uint64_t pe = DecodeFixed32(data + 0x3C);
  if (!Inside(pe, 24, size) || DecodeFixed32(data + pe) != 0x00004550) return false;
  const uint16_t machine = Read16(data + pe + 4);
  if (machine != kMachineI386 && machine != kMachineAmd64) return false;
  headers->mode64 = machine == kMachineAmd64;
  headers->optional = pe + 24;
  headers->optionalSize = Read16(data + pe + 20);
  if (headers->optionalSize < (headers->mode64 ? 112u : 96u) ||
      !Inside(headers->optional, headers->optionalSize, size))
    return false;
  const uint8_t* optional = data + headers->optional;
  headers->imageBase = headers->mode64 ? DecodeFixed64(optional + 24) : DecodeFixed32(optional + 28);
  headers->imageSize = DecodeFixed32(optional + 56);
  return true;
}

// The data directory `index` as the file range it occupies, when one section holds all of it.
bool DirectoryRange(const uint8_t* data, const PeHeaders& headers, const ExecutableLayout& layout,
                    size_t index, uint64_t* offset, uint64_t* length) {
  const uint64_t countAt = headers.mode64 ? 108 : 92;
  const uint64_t entry = countAt + 4 + index * 8;
  if (entry + 8 > headers.optionalSize || DecodeFixed32(data + headers.optional + countAt) <= index)
    return false;
  const uint32_t address = DecodeFixed32(data + headers.optional + entry);
  const uint32_t size = DecodeFixed32(data + headers.optional + entry + 4);
  if (size == 0) return false;
  for (const ExecutableSection& section : layout.sections) {
    if (address >= section.address && address - section.address < section.size &&
        size <= section.size - (address - section.address)) {
      *offset = section.offset + (address - section.address);
      *length = size;
      return true;
    }
  }
  return false;
}

// The file offset of `width` bytes at image address `address`, when one section holds them.
bool OffsetOfAddress(const ExecutableLayout& layout, uint64_t address, uint64_t width, uint64_t* offset) {
  for (const ExecutableSection& section : layout.sections) {
    if (address >= section.address && address - section.address < section.size &&
        width <= section.size - (address - section.address)) {
      *offset = section.offset + (address - section.address);
      return true;
    }
  }
  return false;
}

void AddUnwindTable(const uint8_t* data, const PeHeaders& headers, const ExecutableLayout& layout,
                    std::vector<AddressField>* fields) {
  uint64_t offset = 0, length = 0;
  if (!headers.mode64 || !DirectoryRange(data, headers, layout, kExceptionDirectory, &offset, &length))
    return;
  const uint64_t words = length / kUnwindEntrySize * 3;
  for (uint64_t i = 0; i < words; ++i) fields->push_back({offset + i * 4, AddressFieldKind::kImage32});
}

// Every block of the relocation table: its page address, its size (at least its own 8 bytes,
// even, inside the table) and its entries; an entry of another kind, or naming bytes no section
// holds, makes the whole table malformed.
bool ReadRelocations(const uint8_t* data, const PeHeaders& headers, const ExecutableLayout& layout,
                     std::vector<AddressField>* fields) {
  uint64_t offset = 0, length = 0;
  if (!DirectoryRange(data, headers, layout, kRelocationDirectory, &offset, &length)) return false;
  std::vector<AddressField> found;
  uint64_t at = 0;
  while (length - at >= 8) {
    const uint32_t page = DecodeFixed32(data + offset + at);
    const uint32_t blockSize = DecodeFixed32(data + offset + at + 4);
    if (blockSize < 8 || blockSize % 2 != 0 || blockSize > length - at) return false;
    for (uint64_t entry = 8; entry < blockSize; entry += 2) {
      const uint16_t value = Read16(data + offset + at + entry);
      const uint16_t type = value >> 12;
      if (type == kRelocationAbsolute) continue;
      const bool wide = type == kRelocationDir64;
      if (!(wide ? headers.mode64 : type == kRelocationHighLow)) return false;
      uint64_t fieldOffset = 0;
      if (!OffsetOfAddress(layout, uint64_t{page} + (value & 0xFFF), wide ? 8 : 4, &fieldOffset))
        return false;
      found.push_back({fieldOffset, wide ? AddressFieldKind::kAbsolute64 : AddressFieldKind::kAbsolute32});
    }
    at += blockSize;
  }
  if (at != length) return false;
  fields->insert(fields->end(), found.begin(), found.end());
  return true;
}

}  // namespace

bool FindDataAddressFields(const uint8_t* data, size_t size, const ExecutableLayout& layout,
                           uint64_t* imageBase, uint32_t* imageSize, std::vector<AddressField>* fields) {
  PeHeaders headers;
  if (!ReadPeHeaders(data, size, &headers) || headers.mode64 != layout.mode64 ||
      headers.imageSize > UINT32_MAX)
    return false;
  fields->clear();
  AddUnwindTable(data, headers, layout, fields);
  ReadRelocations(data, headers, layout, fields);
  *imageBase = headers.imageBase;
  *imageSize = static_cast<uint32_t>(headers.imageSize);
  return !fields->empty();
}

bool ParseExecutableLayout(const uint8_t* data, size_t size, ExecutableLayout* layout) {
  return ParsePe(data, size, layout) || ParseElf(data, size, layout);
}

std::vector<CodeRange> CodeRanges(const ExecutableLayout& layout) {
  std::vector<ExecutableSection> code;
  for (const ExecutableSection& section : layout.sections) {
    if (section.code) code.push_back(section);
  }
  std::stable_sort(code.begin(), code.end(), [](const ExecutableSection& a, const ExecutableSection& b) {
    return a.offset < b.offset;
  });
  std::vector<CodeRange> ranges;
  uint64_t end = 0;
  for (const ExecutableSection& section : code) {
    if (section.offset < end || ranges.size() == kMostCodeRanges) continue;
    ranges.push_back({section.offset, section.size, section.address});
    end = section.offset + section.size;
  }
  return ranges;
}

bool AddressOfOffset(const ExecutableLayout& layout, uint64_t offset, uint32_t* address, uint64_t* room) {
  for (const ExecutableSection& section : layout.sections) {
    if (offset >= section.offset && offset - section.offset < section.size) {
      *address = static_cast<uint32_t>(section.address + (offset - section.offset));
      *room = section.size - (offset - section.offset);
      return true;
    }
  }
  return false;
}

}  // namespace qx
