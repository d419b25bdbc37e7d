// The layout of a Windows (PE, x86 and x64) or Linux (ELF, x86 and x86-64) executable, as the
// differ's executable stage needs it: where each section lies in the file, at what address it is
// loaded, and whether it holds code. Every field is checked against the file; anything malformed
// or of another kind is refused, and the delta is then made without the stage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "delta/exe_stage.h"

namespace qx {

struct ExecutableSection {
  uint64_t offset = 0;  // in the file
  uint64_t size = 0;    // bytes the file holds for it
  uint32_t address = 0;
  bool code = false;
};

struct ExecutableLayout {
  bool mode64 = false;
  // 32-bit: where the image is loaded (absolute addresses are this plus an image address) and
  // how large it is loaded; 0 for 64-bit.
  uint32_t imageBase = 0;
  uint32_t imageSize = 0;
  std::vector<ExecutableSection> sections;  // in the order of the file's table
};

bool ParseExecutableLayout(const uint8_t* data, size_t size, ExecutableLayout* layout);

// The code sections as the stage's ranges: in file order, a section that overlaps one before it
// left out.
std::vector<CodeRange> CodeRanges(const ExecutableLayout& layout);

// The address of the file offset `offset`, when a section holds it; `*room` receives how many
// bytes from there the same section holds.
bool AddressOfOffset(const ExecutableLayout& layout, uint64_t offset, uint32_t* address, uint64_t* room);

// The address fields a PE executable's data holds: each entry of its x64 unwind table (begin,
// end, unwind information) and each field its base relocations name (32- or 64-bit absolute),
// with the image base and size they are read against. A malformed table gives none of its fields.
// False when the file holds none.
bool FindDataAddressFields(const uint8_t* data, size_t size, const ExecutableLayout& layout,
                           uint64_t* imageBase, uint32_t* imageSize, std::vector<AddressField>* fields);

}  // namespace qx
