// Hand-made executables for the delta tests: x86-64 code of many small functions that call one
// another and load RIP-relative data, laid out in a PE32+ or an ELF64 file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "platform/coding.h"

namespace qx::testing {

// One function: the functions it calls and the data it loads, in order.
struct SyntheticFunction {
  std::vector<size_t> calls;
  std::vector<uint32_t> loads;  // offsets into the data section
  size_t padding = 0;           // bytes of arithmetic between references
};

inline std::vector<SyntheticFunction> SyntheticFunctions(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<SyntheticFunction> functions(count);
  for (SyntheticFunction& function : functions) {
    for (int i = 0, n = 2 + static_cast<int>(rng() % 6); i < n; ++i) function.calls.push_back(rng() % count);
    for (int i = 0, n = static_cast<int>(rng() % 3); i < n; ++i) function.loads.push_back((rng() % 4096) * 8);
    function.padding = rng() % 12;
  }
  return functions;
}

inline size_t SyntheticFunctionSize(const SyntheticFunction& f) {
  return 4 + f.calls.size() * 5 + f.loads.size() * 7 + f.padding * 3 + 2;
}

// The code of `functions` loaded at `codeAddress`, with the data section at `dataAddress`.
inline std::vector<uint8_t> SyntheticCode(const std::vector<SyntheticFunction>& functions,
                                          uint32_t codeAddress, uint32_t dataAddress) {
  // Each function's size does not depend on the addresses, so a first pass places them.
  auto size = SyntheticFunctionSize;
  std::vector<uint32_t> starts;
  uint32_t at = codeAddress;
  for (const SyntheticFunction& f : functions) {
    starts.push_back(at);
    at += static_cast<uint32_t>(size(f));
  }
  std::vector<uint8_t> code;
  for (const SyntheticFunction& f : functions) {
    code.insert(code.end(), {0x55, 0x48, 0x89, 0xE5});  // push rbp; mov rbp, rsp
    size_t load = 0;
    for (size_t call : f.calls) {
      if (load < f.loads.size()) {
        code.insert(code.end(), {0x48, 0x8B, 0x05});  // mov rax, [rip + disp32]
        const uint32_t end = codeAddress + static_cast<uint32_t>(code.size()) + 4;
        PutFixed32(&code, dataAddress + f.loads[load++] - end);
      }
      code.push_back(0xE8);  // call rel32
      const uint32_t end = codeAddress + static_cast<uint32_t>(code.size()) + 4;
      PutFixed32(&code, starts[call] - end);
    }
    for (; load < f.loads.size(); ++load) {
      code.insert(code.end(), {0x48, 0x8B, 0x05});
      const uint32_t end = codeAddress + static_cast<uint32_t>(code.size()) + 4;
      PutFixed32(&code, dataAddress + f.loads[load] - end);
    }
    for (size_t i = 0; i < f.padding; ++i) code.insert(code.end(), {0x48, 0x01, 0xC8});  // add rax, rcx
    code.insert(code.end(), {0x5D, 0xC3});                                               // pop rbp; ret
  }
  return code;
}

// A PE32+ file: headers, .text at 0x1000 (file 0x400), .data after it.
inline std::vector<uint8_t> SyntheticPe(const std::vector<SyntheticFunction>& functions,
                                        const std::vector<uint8_t>& data) {
  const uint32_t textAddress = 0x1000;
  // The code's size does not depend on where the data is.
  const size_t codeSize = SyntheticCode(functions, textAddress, 0).size();
  const uint32_t dataAddress = textAddress + ((static_cast<uint32_t>(codeSize) + 0xFFF) & ~0xFFFu);
  const std::vector<uint8_t> code = SyntheticCode(functions, textAddress, dataAddress);
  std::vector<uint8_t> file(0x400, 0);
  file[0] = 'M';
  file[1] = 'Z';
  EncodeFixed32(file.data() + 0x3C, 0x40);
  uint8_t* pe = file.data() + 0x40;
  EncodeFixed32(pe, 0x00004550);
  pe[4] = 0x64, pe[5] = 0x86;  // x64
  pe[6] = 2;                   // sections
  pe[20] = 0xF0;               // optional header size
  uint8_t* optional = pe + 24;
  optional[0] = 0x0B, optional[1] = 0x02;
  EncodeFixed32(optional + 56, dataAddress + ((static_cast<uint32_t>(data.size()) + 0xFFF) & ~0xFFFu));
  EncodeFixed32(optional + 60, 0x400);
  uint8_t* text = optional + 0xF0;
  const uint32_t dataOffset = 0x400 + ((static_cast<uint32_t>(code.size()) + 0x1FF) & ~0x1FFu);
  std::memcpy(text, ".text", 5);
  EncodeFixed32(text + 8, static_cast<uint32_t>(code.size()));
  EncodeFixed32(text + 12, textAddress);
  EncodeFixed32(text + 16, dataOffset - 0x400);
  EncodeFixed32(text + 20, 0x400);
  EncodeFixed32(text + 36, 0x60000020);
  uint8_t* dataSection = text + 40;
  std::memcpy(dataSection, ".data", 5);
  EncodeFixed32(dataSection + 8, static_cast<uint32_t>(data.size()));
  EncodeFixed32(dataSection + 12, dataAddress);
  EncodeFixed32(dataSection + 16, static_cast<uint32_t>(data.size()));
  EncodeFixed32(dataSection + 20, dataOffset);
  EncodeFixed32(dataSection + 36, 0xC0000040);
  // Sized once and filled in place (GCC 12 at -O3 warns wrongly about growing it by insertion).
  file.resize(dataOffset + data.size(), 0xCC);
  std::memcpy(file.data() + 0x400, code.data(), code.size());
  std::memcpy(file.data() + dataOffset, data.data(), data.size());
  return file;
}

// How the address tables of SyntheticPeWithTables are cut.
enum class RelocationFlaw { kNone, kLastFieldPastTheSection, kTruncated, kUnknownKind };

// A PE32+ file as SyntheticPe makes it, loaded at 0x140000000, whose data section holds an unwind
// table (an entry per function: its start, end and an unwind record in the data), a table of
// pointers to the functions and the base relocations naming them, the last pointer being the
// section's last 8 bytes.
inline std::vector<uint8_t> SyntheticPeWithTables(const std::vector<SyntheticFunction>& functions,
                                                  RelocationFlaw flaw = RelocationFlaw::kNone) {
  const uint64_t imageBase = 0x140000000;
  const uint32_t textAddress = 0x1000;
  std::vector<uint32_t> starts;
  uint32_t at = textAddress;
  for (const SyntheticFunction& f : functions) {
    starts.push_back(at);
    at += static_cast<uint32_t>(SyntheticFunctionSize(f));
  }
  starts.push_back(at);
  const uint32_t dataAddress = textAddress + ((at - textAddress + 0xFFF) & ~0xFFFu);
  const size_t count = functions.size();
  const size_t unwind = 0, table = 64, pointers = table + 12 * count;
  const size_t relocations = pointers + 8 * count;
  std::vector<uint8_t> relocationTable;
  // Blocks per page of the pointer table, then one for the section's last 8 bytes.
  std::vector<uint32_t> fields;
  for (size_t i = 0; i < count; ++i) fields.push_back(dataAddress + static_cast<uint32_t>(pointers + 8 * i));
  size_t dataSize = relocations + 8 * (count + 8) + 64;  // room for the relocation table
  dataSize = (dataSize + 7) & ~size_t{7};
  const uint32_t lastField = dataAddress + static_cast<uint32_t>(dataSize - 8);
  fields.push_back(flaw == RelocationFlaw::kLastFieldPastTheSection ? lastField + 4 : lastField);
  for (size_t i = 0; i < fields.size();) {
    const uint32_t page = fields[i] & ~0xFFFu;
    const size_t blockStart = relocationTable.size();
    PutFixed32(&relocationTable, page);
    PutFixed32(&relocationTable, 0);
    for (; i < fields.size() && (fields[i] & ~0xFFFu) == page; ++i) {
      const uint16_t kind = flaw == RelocationFlaw::kUnknownKind && i == 5 ? 4 : 10;
      const uint16_t entry = static_cast<uint16_t>(kind << 12 | (fields[i] & 0xFFF));
      relocationTable.push_back(static_cast<uint8_t>(entry));
      relocationTable.push_back(static_cast<uint8_t>(entry >> 8));
    }
    if (relocationTable.size() % 4 != 0) relocationTable.insert(relocationTable.end(), 2, 0);  // padding
    EncodeFixed32(relocationTable.data() + blockStart + 4,
                  static_cast<uint32_t>(relocationTable.size() - blockStart));
  }
  std::vector<uint8_t> data(dataSize, 0);
  for (size_t i = 0; i < 8; ++i) EncodeFixed64(data.data() + unwind + 8 * i, 0x0104 + i);
  for (size_t i = 0; i < count; ++i) {
    uint8_t* entry = data.data() + table + 12 * i;
    EncodeFixed32(entry, starts[i]);
    EncodeFixed32(entry + 4, starts[i + 1]);
    EncodeFixed32(entry + 8, dataAddress + static_cast<uint32_t>(unwind + 8 * (i % 8)));
    EncodeFixed64(data.data() + pointers + 8 * i, imageBase + starts[i]);
  }
  EncodeFixed64(data.data() + dataSize - 8, imageBase + starts[0]);
  std::memcpy(data.data() + relocations, relocationTable.data(), relocationTable.size());
  std::vector<uint8_t> file = SyntheticPe(functions, data);
  uint8_t* optional = file.data() + 0x40 + 24;
  EncodeFixed64(optional + 24, imageBase);
  EncodeFixed32(optional + 108, 16);
  EncodeFixed32(optional + 112 + 3 * 8, dataAddress + static_cast<uint32_t>(table));
  EncodeFixed32(optional + 112 + 3 * 8 + 4, static_cast<uint32_t>(12 * count));
  const size_t relocationSize =
      flaw == RelocationFlaw::kTruncated ? relocationTable.size() - 6 : relocationTable.size();
  EncodeFixed32(optional + 112 + 5 * 8, dataAddress + static_cast<uint32_t>(relocations));
  EncodeFixed32(optional + 112 + 5 * 8 + 4, static_cast<uint32_t>(relocationSize));
  return file;
}

// The pair of releases the committed version-2 delta (data/synthetic_pe.delta) was made from:
// 2000 functions, then three more inserted at place 100 and a call added to one.
inline void SyntheticPeRelease(std::vector<uint8_t>* old, std::vector<uint8_t>* neu) {
  std::vector<SyntheticFunction> functions = SyntheticFunctions(2000, 11);
  std::vector<uint8_t> data(4096 * 8);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + (i >> 9));
  *old = SyntheticPe(functions, data);
  for (SyntheticFunction& function : functions) {
    for (size_t& call : function.calls) call += call >= 100 ? 3 : 0;
  }
  const std::vector<SyntheticFunction> inserted = SyntheticFunctions(3, 12);
  functions.insert(functions.begin() + 100, inserted.begin(), inserted.end());
  functions[1500].calls.push_back(17);
  *neu = SyntheticPe(functions, data);
}

}  // namespace qx::testing
