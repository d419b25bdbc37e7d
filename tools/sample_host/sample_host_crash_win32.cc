// A crashing host ends at once with the fault's status, as Windows Error Reporting leaves it,
// and never waits on a debugger.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "sample_host_crash.h"

namespace qx::sample {
namespace {

// What __fastfail(FAST_FAIL_FATAL_APP_EXIT) compiles to: the system ends the process at once,
// with no handler run, as STATUS_STACK_BUFFER_OVERRUN.
[[noreturn]] void FastFail() {
  asm volatile("int $0x29" : : "c"(7));
  __builtin_unreachable();
}

LONG WINAPI EndWithTheFaultsCode(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

}  // namespace

void Crash(const char* way) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(EndWithTheFaultsCode);
  if (std::strcmp(way, "segv") == 0) {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  if (std::strcmp(way, "fastfail") == 0) FastFail();
  if (std::strcmp(way, "abort") == 0) std::abort();
}

}  // namespace qx::sample
