// A length decoder for x86 and x86-64 code: how long the instruction at a place is and where, if
// anywhere, it holds a 32-bit field relative to its end (the offset of a call, a jump or a
// conditional jump, or a RIP-relative displacement), and in 32-bit code the fields that may
// hold an absolute address. It reads only prefixes, opcodes, ModRM and
// SIB bytes, never the displacements or immediates, so changing those fields leaves every
// instruction boundary where it was: the executable stage of the delta relies on that.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

constexpr size_t kLongestX86Instruction = 15;

struct X86Instruction {
  uint8_t length = 0;      // 0: not an instruction this decoder knows; the caller moves on a byte
  int8_t relative32 = -1;  // where the relative 32-bit field starts, or -1
  // 32-bit mode: where 32-bit fields that may hold an absolute address start (a displacement, an
  // immediate or a memory offset), or -1. Whether one does depends on its value.
  int8_t absolute32[2] = {-1, -1};
};

// Decodes the instruction at `code`, of which `available` bytes may be read (the decoder reads
// at most kLongestX86Instruction; fewer may end the instruction early, which then is unknown).
X86Instruction DecodeX86(const uint8_t* code, size_t available, bool mode64);

}  // namespace qx
