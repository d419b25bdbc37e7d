// A small program for the process tests: writes "ran.txt" (the processors it may run on, by
// number, separated by commas) into the working directory and exits with code 7. With a file "crash" in the
// working directory it dies of an access violation instead, ending at once with the fault's code (no debugger
// is started); with a file "fastfail" it ends by a fast-fail.
#include <windows.h>

#include <cstdio>

namespace {

// What __fastfail(FAST_FAIL_FATAL_APP_EXIT) compiles to: the system ends the process at once,
// with no handler run, as STATUS_STACK_BUFFER_OVERRUN.
[[noreturn]] void FastFail() {
  asm volatile("int $0x29" : : "c"(7));
  __builtin_unreachable();
}

LONG WINAPI EndWithTheFaultsCode(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

void CrashWhenAsked() {
  if (GetFileAttributesA("fastfail") != INVALID_FILE_ATTRIBUTES) FastFail();
  if (GetFileAttributesA("crash") == INVALID_FILE_ATTRIBUTES) return;
  SetUnhandledExceptionFilter(EndWithTheFaultsCode);
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

}  // namespace

int main() {
  CrashWhenAsked();
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask);
  std::FILE* out = std::fopen("ran.txt", "w");
  if (out == nullptr) return 1;
  const char* separator = "";
  for (unsigned processor = 0; processor < sizeof process_mask * 8; ++processor) {
    if ((process_mask >> processor & 1) == 0) continue;
    std::fprintf(out, "%s%u", separator, processor);
    separator = ",";
  }
  std::fclose(out);
  return 7;
}
