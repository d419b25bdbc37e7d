// A small program for the process tests: writes "ran.txt" (its processor mask in hex) into the
// working directory and exits with code 7. With a file "crash" in the working directory it dies
// of an access violation instead, ending at once with the fault's code (no debugger is started).
#include <windows.h>

#include <cstdio>

namespace {

LONG WINAPI EndWithTheFaultsCode(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

void CrashWhenAsked() {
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
  std::fprintf(out, "%llx", static_cast<unsigned long long>(process_mask));
  std::fclose(out);
  return 7;
}
