// A small program for the process tests: writes "ran.txt" (its processor mask in hex) into the
// working directory and exits with code 7.
#include <windows.h>

#include <cstdio>

int main() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask);
  std::FILE* out = std::fopen("ran.txt", "w");
  if (out == nullptr) return 1;
  std::fprintf(out, "%llx", static_cast<unsigned long long>(process_mask));
  std::fclose(out);
  return 7;
}
