/*
 * Measures one instruction by walking it from the front: prefixes, opcode, ModRM operand,
 * immediate, with a running offset counting the bytes passed. Two constexpr functions say what
 * follows an opcode, and their answers are laid out as tables at compile time; VEX, EVEX and the
 * 0F 38 and 0F 3A maps are handled in the walk itself. Positions of 32-bit fields are noted as the
 * walk crosses them, counted from the instruction's first byte, prefixes included. The steps
 * cannot be reordered, because the same byte value is a prefix, a REX or an opcode depending on
 * where it stands. Nothing is kept between calls.
 */
#include "delta/x86_decode.h"

namespace qx {
namespace {

// What follows an opcode: a ModRM byte, and an immediate of a kind.
enum Immediate : uint8_t {
  kNone,
  kImm8,
  kImm16,
  // Operand-sized: 4 bytes, or 2 after a 66 prefix; DecodeX86 widens it to 8 for B8 to BF with
  // REX.W.
  kImmOperand,
  kImm16And8,
  // An operand-sized offset followed by a 2-byte selector.
  kFarPointer,
  // A bare memory address with no ModRM, sized by the address width and not by the operand.
  kMoffs,
  kRel8,
  kRel32
};

// The layout after an opcode, without sizes: those depend on prefixes, which the tables do not
// see.
struct Operands {
  bool modrm = false;
  Immediate immediate = kNone;
};

// The one-byte opcodes that are not prefixes (those are handled before).
constexpr Operands OneByte(uint8_t op, bool mode64, bool* known) {
  *known = true;
  // The arithmetic block repeats every 8 opcodes, so the low three bits give the form: 3D (cmp
  // eax, imm) has 5 there and takes an operand-sized immediate. The segment prefixes and 0F also
  // fall in this range, but DecodeX86 takes them before it looks here.
  if (op < 0x40) {
    switch (op & 7) {
      case 0:
      case 1:
      case 2:
      case 3:
        return {true, kNone};
      case 4:
        return {false, kImm8};
      case 5:
        return {false, kImmOperand};
      default:
        // push/pop of a segment register, and daa/das/aaa/aas: none in 64-bit mode
        if (mode64) *known = false;
        return {false, kNone};
    }
  }
  if (op < 0x60) return {false, kNone};  // inc/dec (32-bit), push/pop
  switch (op) {
    case 0x60:
    case 0x61:
      if (mode64) *known = false;
      return {false, kNone};
    case 0x62:
      if (mode64) *known = false;
      return {true, kNone};
    case 0x63:
      return {true, kNone};
    case 0x68:
      return {false, kImmOperand};
    case 0x69:
      return {true, kImmOperand};
    case 0x6A:
      return {false, kImm8};
    case 0x6B:
      return {true, kImm8};
    case 0x6C:
    case 0x6D:
    case 0x6E:
    case 0x6F:
      return {false, kNone};
    default:
      break;
  }
  if (op >= 0x70 && op <= 0x7F) return {false, kRel8};
  switch (op) {
    case 0x80:
    case 0x83:
      return {true, kImm8};
    case 0x82:
      if (mode64) *known = false;
      return {true, kImm8};
    case 0x81:
      return {true, kImmOperand};
    default:
      break;
  }
  if (op >= 0x84 && op <= 0x8F) return {true, kNone};
  if (op >= 0x90 && op <= 0x9F) {
    if (op == 0x9A) {
      if (mode64) *known = false;
      return {false, kFarPointer};
    }
    return {false, kNone};
  }
  if (op >= 0xA0 && op <= 0xA3) return {false, kMoffs};
  // A8 and A9 must be tested before the A4 to AF range below, which would give them no immediate.
  if (op == 0xA8) return {false, kImm8};
  if (op == 0xA9) return {false, kImmOperand};
  if (op >= 0xA4 && op <= 0xAF) return {false, kNone};
  if (op >= 0xB0 && op <= 0xB7) return {false, kImm8};
  if (op >= 0xB8 && op <= 0xBF) return {false, kImmOperand};  // imm64 with REX.W, see below
  switch (op) {
    case 0xC0:
    case 0xC1:
    case 0xC6:
      return {true, kImm8};
    case 0xC2:
    case 0xCA:
      return {false, kImm16};
    case 0xC3:
    case 0xC9:
    case 0xCB:
    case 0xCC:
    case 0xCF:
      return {false, kNone};
    case 0xC4:
    case 0xC5:
      return {true, kNone};  // les/lds (VEX is handled before)
    case 0xC7:
      return {true, kImmOperand};
    case 0xC8:
      return {false, kImm16And8};
    case 0xCD:
      return {false, kImm8};
    case 0xCE:
      if (mode64) *known = false;
      return {false, kNone};
    case 0xD0:
    case 0xD1:
    case 0xD2:
    case 0xD3:
      return {true, kNone};
    case 0xD4:
    case 0xD5:
      if (mode64) *known = false;
      return {false, kImm8};
    case 0xD6:
      *known = false;
      return {false, kNone};
    case 0xD7:
      return {false, kNone};
    default:
      break;
  }
  if (op >= 0xD8 && op <= 0xDF) return {true, kNone};  // x87
  if (op >= 0xE0 && op <= 0xE3) return {false, kRel8};
  if (op >= 0xE4 && op <= 0xE7) return {false, kImm8};
  switch (op) {
    case 0xE8:
    case 0xE9:
      return {false, kRel32};
    case 0xEA:
      if (mode64) *known = false;
      return {false, kFarPointer};
    case 0xEB:
      return {false, kRel8};
    case 0xEC:
    case 0xED:
    case 0xEE:
    case 0xEF:
    case 0xF1:
    case 0xF4:
    case 0xF5:
      return {false, kNone};
    case 0xF6:
    case 0xF7:
    case 0xFE:
    case 0xFF:
      return {true, kNone};  // F6/F7 /0 /1 add an immediate
    default:
      break;
  }
  if (op >= 0xF8 && op <= 0xFD) return {false, kNone};
  *known = false;
  // The values that get here are the prefixes 64 to 67, F0, F2 and F3, which DecodeX86 has already
  // consumed.
  return {false, kNone};
}

// The opcodes after 0F (not 0F 38 and 0F 3A, which always have a ModRM).
constexpr Operands TwoByte(uint8_t op, bool* known) {
  *known = true;
  if (op >= 0x80 && op <= 0x8F) return {false, kRel32};
  switch (op) {
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0B:
    case 0x0E:
    case 0x30:
    case 0x31:
    case 0x32:
    case 0x33:
    case 0x34:
    case 0x35:
    case 0x37:
    case 0x77:
    case 0xA0:
    case 0xA1:
    case 0xA2:
    case 0xA8:
    case 0xA9:
    case 0xAA:
      return {false, kNone};
    case 0x04:
    case 0x0A:
    case 0x0C:
    case 0x24:
    case 0x25:
    case 0x26:
    case 0x27:
    case 0x36:
    case 0x39:
    case 0x3B:
    case 0x3C:
    case 0x3D:
    case 0x3E:
    case 0x3F:
    case 0x7A:
    case 0x7B:
    case 0xA6:
    case 0xA7:
    case 0xFF:
      *known = false;
      return {false, kNone};
    case 0x70:
    case 0x71:
    case 0x72:
    case 0x73:
    case 0xA4:
    case 0xAC:
    case 0xBA:
    case 0xC2:
    case 0xC4:
    case 0xC5:
    case 0xC6:
      return {true, kImm8};
    default:
      break;
  }
  if (op >= 0xC8 && op <= 0xCF) return {false, kNone};  // bswap
  // An opcode not named above gets a ModRM and no immediate, as 0F B6 (movzx) does; one with
  // another layout has to be listed.
  return {true, kNone};
}

// The opcode maps above as tables, looked up once per instruction.
struct OpcodeEntry {
  Operands operands;
  bool known = false;
};
struct OpcodeTables {
  OpcodeEntry oneByte[2][256];  // [mode64]
  OpcodeEntry twoByte[256];
};

// Entries for bytes that DecodeX86 branches on first, such as 0F in the one-byte map or 38 and 3A
// in the other, are filled in but not consulted.
constexpr OpcodeTables MakeOpcodeTables() {
  OpcodeTables tables{};
  for (int op = 0; op < 256; ++op) {
    for (int mode64 = 0; mode64 < 2; ++mode64) {
      bool known = true;
      const Operands operands = OneByte(static_cast<uint8_t>(op), mode64 != 0, &known);
      tables.oneByte[mode64][op] = {operands, known};
    }
    bool known = true;
    const Operands operands = TwoByte(static_cast<uint8_t>(op), &known);
    tables.twoByte[op] = {operands, known};
  }
  return tables;
}

constexpr OpcodeTables kOpcodeTables = MakeOpcodeTables();

// The bytes of a ModRM operand after the ModRM byte (SIB and displacement); `*ripRelative` is
// set for a disp32 relative to the next instruction (64-bit mode, mod 00, r/m 101).
// `*disp32` receives where a 32-bit displacement starts after the ModRM byte, or -1.
size_t ModRmTail(const uint8_t* at, size_t available, bool address16, bool mode64, bool* ripRelative,
                 int* disp32) {
  const uint8_t modrm = at[0];
  const uint8_t mod = modrm >> 6, rm = modrm & 7;
  *ripRelative = false;
  *disp32 = -1;
  // A register operand: nothing follows the ModRM byte.
  if (mod == 3) return 0;
  // 16-bit addressing has no SIB byte, so it must return before rm 4 is taken to mean one. Its
  // displacements are at most 2 bytes and are not reported.
  if (address16) {
    if (mod == 0) return rm == 6 ? 2 : 0;
    return mod == 1 ? 1 : 2;
  }
  size_t tail = 0;
  if (rm == 4) {
    if (available < 2) return 0;
    tail = 1;
    // Base 5 with mod 0 means no base register but a disp32 after the SIB byte, 5 bytes in all. It
    // is absolute even in 64-bit mode, so it is not flagged as RIP-relative.
    if (mod == 0 && (at[1] & 7) == 5) {
      *disp32 = 1;
      return tail + 4;
    }
  } else if (mod == 0 && rm == 5) {
    *ripRelative = mode64;
    *disp32 = 0;
    return 4;
  }
  // An 8-bit displacement is counted but not reported: 8B 44 24 08 has a SIB byte and a disp8, a
  // tail of 2.
  if (mod == 1) return tail + 1;
  if (mod == 2) {
    *disp32 = static_cast<int>(tail);
    return tail + 4;
  }
  return tail;
}

}  // namespace

X86Instruction DecodeX86(const uint8_t* code, size_t available, bool mode64) {
  X86Instruction unknown;
  // The cap also keeps the offsets stored below small enough for their int8_t fields.
  if (available > kLongestX86Instruction) available = kLongestX86Instruction;
  size_t at = 0;
  bool operand16 = false, address16 = false, rexW = false;
  // Prefixes, then in 64-bit mode an optional REX right before the opcode.
  for (;; ++at) {
    if (at >= available) return unknown;
    const uint8_t b = code[at];
    if (b == 0x66) {
      operand16 = true;
    } else if (b == 0x67) {
      address16 = !mode64;  // 32-bit addresses in 64-bit mode use the same ModRM forms
    } else if (b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x26 ||
               b == 0x64 || b == 0x65) {
    } else {
      break;
    }
  }
  // REX counts only directly before the opcode, so it is looked for once, after the prefix loop.
  // In 32-bit mode 40 to 4F stay inc and dec.
  if (mode64 && (code[at] & 0xF0) == 0x40) {
    rexW = (code[at] & 8) != 0;
    if (++at >= available) return unknown;
  }
  const uint8_t op = code[at++];
  Operands operands{};
  bool known = true;
  bool vex = false;
  // In 32-bit mode C4 and C5 are also les and lds, which need a memory operand. Top bits 11 would
  // be a register form, so there they mark VEX.
  if ((op == 0xC4 || op == 0xC5) && at < available && (mode64 || (code[at] & 0xC0) == 0xC0)) {
    // VEX: two or three bytes, then the opcode of a map and a ModRM; map 3 adds an imm8.
    const uint8_t map = op == 0xC5 ? 1 : (code[at] & 0x1F);
    at += op == 0xC5 ? 1 : 2;
    if (at >= available || map < 1 || map > 3) return unknown;
    ++at;  // the opcode
    operands = {true, map == 3 ? kImm8 : kNone};
    vex = true;
  } else if (op == 0x62 && mode64) {
    // EVEX: three payload bytes, the opcode of a map and a ModRM.
    if (at + 3 >= available) return unknown;
    const uint8_t map = code[at] & 7;
    if (map < 1 || map > 3) return unknown;
    at += 4;
    operands = {true, map == 3 ? kImm8 : kNone};
    vex = true;
  } else if (op == 0x0F) {
    if (at >= available) return unknown;
    const uint8_t second = code[at++];
    if (second == 0x38) {
      if (at >= available) return unknown;
      // The third opcode byte is stepped over unread, since its map alone settles the layout.
      ++at;
      operands = {true, kNone};
    } else if (second == 0x3A) {
      if (at >= available) return unknown;
      ++at;
      operands = {true, kImm8};
    } else {
      operands = kOpcodeTables.twoByte[second].operands;
      known = kOpcodeTables.twoByte[second].known;
    }
  } else {
    operands = kOpcodeTables.oneByte[mode64 ? 1 : 0][op].operands;
    known = kOpcodeTables.oneByte[mode64 ? 1 : 0][op].known;
  }
  if (!known) return unknown;

  X86Instruction result;
  if (operands.modrm) {
    if (at >= available) return unknown;
    const uint8_t modrm = code[at];
    bool ripRelative = false;
    int disp32 = -1;
    const size_t tail = ModRmTail(code + at, available - at, address16, mode64, &ripRelative, &disp32);
    // F6 and F7 are groups whose ModRM reg field picks the operation; /0 and /1 are test, which
    // carries an immediate the table cannot know about.
    if (!vex && (op == 0xF6 || op == 0xF7) && ((modrm >> 3) & 7) < 2)
      operands.immediate = op == 0xF6 ? kImm8 : kImmOperand;
    ++at;
    // The displacement starts right after the ModRM byte, but is relative to the instruction's
    // end, so an immediate behind it counts too.
    if (ripRelative) result.relative32 = static_cast<int8_t>(at);
    // Slot 0 is for the displacement and slot 1 for the immediate or memory offset, as one
    // instruction can hold both. In 32-bit code C7 05 with a disp32 and an imm32 gives 2 and 6,
    // length 10.
    if (!mode64 && disp32 >= 0) result.absolute32[0] = static_cast<int8_t>(at + disp32);
    at += tail;
  }
  const size_t operandBytes = operand16 ? 2 : 4;
  switch (operands.immediate) {
    case kNone:
      break;
    case kImm8:
    case kRel8:
      at += 1;
      break;
    case kImm16:
      at += 2;
      break;
    case kImm16And8:
      at += 3;
      break;
    case kImmOperand:
      if (!mode64 && operandBytes == 4) result.absolute32[1] = static_cast<int8_t>(at);
      // `op` still holds 0F for two-byte opcodes, so 0F B8 to 0F BF cannot match here. 48 B8 takes
      // 8 bytes, length 10; other immediates stay at 4 under REX.W.
      at += (!vex && op >= 0xB8 && op <= 0xBF && rexW) ? 8 : operandBytes;
      break;
    case kFarPointer:
      at += operandBytes + 2;
      break;
    case kMoffs:
      if (!mode64 && !address16) result.absolute32[1] = static_cast<int8_t>(at);
      at += mode64 ? 8 : (address16 ? 2 : 4);
      break;
    case kRel32:
      // A 66 prefix shortens the offset to 16 bits in 32-bit code, leaving no 32-bit field to
      // report; 64-bit code keeps 4 bytes. A plain E8 gives field 1, length 5.
      if (operand16 && !mode64) {
        at += 2;
      } else {
        result.relative32 = static_cast<int8_t>(at);
        at += 4;
      }
      break;
  }
  // Displacements and immediates were added without looking at them, so the sum can pass the
  // readable bytes; the result is then length 0, with no field positions.
  if (at > available) return unknown;
  result.length = static_cast<uint8_t>(at);
  return result;
}

}  // namespace qx
