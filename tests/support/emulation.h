// Where the 32-bit Windows tests run emulated. Without 32-bit support in the kernel, Wine's i386
// loader runs under QEMU user-mode emulation, and scripts/test sets QX_EMULATED_I386=1. QEMU
// hands a memory fault of the emulated program to Wine as an illegal instruction: an access
// violation arrives as STATUS_ILLEGAL_INSTRUCTION and a guard page never raises
// STATUS_GUARD_PAGE_VIOLATION. A check of how a memory fault is reported skips itself there,
// saying why.
#pragma once

#include <cstdlib>
#include <cstring>

namespace qx::testing {

inline bool MemoryFaultsAreMisreported() {
  const char* emulated = std::getenv("QX_EMULATED_I386");
  return emulated != nullptr && std::strcmp(emulated, "1") == 0;
}

constexpr const char kMemoryFaultsMisreported[] =
    "QX_EMULATED_I386=1: under QEMU a 32-bit memory fault reaches Wine as an illegal instruction, "
    "so the fault's own code cannot be seen here (checked on a 64-bit or native 32-bit run)";

}  // namespace qx::testing
