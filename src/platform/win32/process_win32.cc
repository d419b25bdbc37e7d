// Programs started with CreateProcessW: the path as it stands (no search path, no default
// extension), no handles inherited, and the affinity set while the child is still suspended so
// that it never runs a single instruction elsewhere.
#include <windows.h>

#include <cstdio>

#include "platform/process.h"
#include "platform/win32/wide_text.h"

namespace qx::platform {
namespace {

class Win32ChildProcess : public ChildProcess {
 public:
  explicit Win32ChildProcess(HANDLE process) : process_(process) {}
  ~Win32ChildProcess() override { Wait(); }

  int Wait() override {
    if (process_ == nullptr) return exit_code_;
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    exit_code_ = GetExitCodeProcess(process_, &code) ? static_cast<int>(code) : -1;
    CloseHandle(process_);
    process_ = nullptr;
    return exit_code_;
  }

 private:
  HANDLE process_;
  int exit_code_ = -1;
};

DWORD_PTR AffinityMask(const CpuSet& cpus) {
  DWORD_PTR mask = 0;
  for (int cpu : cpus) {
    if (cpu >= 0 && cpu < static_cast<int>(8 * sizeof(DWORD_PTR))) mask |= DWORD_PTR{1} << cpu;
  }
  return mask;
}

}  // namespace

std::unique_ptr<ChildProcess> StartProgram(const std::string& path, const CpuSet& affinity) {
  const std::wstring program = Utf8ToWide(path);
  if (program.empty()) return nullptr;
  // The command line is the quoted program name alone; the application name decides what runs.
  std::wstring command_line = L"\"" + program + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const DWORD_PTR mask = AffinityMask(affinity);
  const DWORD flags = mask != 0 ? CREATE_SUSPENDED : 0;
  std::fflush(nullptr);
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                      &startup, &info)) {
    return nullptr;
  }
  if (mask != 0) {
    SetProcessAffinityMask(info.hProcess, mask);  // a refused mask leaves the inherited one
    ResumeThread(info.hThread);
  }
  CloseHandle(info.hThread);
  return std::make_unique<Win32ChildProcess>(info.hProcess);
}

void ExitProcessNow(int code) {
  std::fflush(nullptr);
  // Ends every thread at once, without the library's exit handlers or static destructors.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  ExitProcess(static_cast<UINT>(code));
}

std::string WorkingDirectory() {
  const DWORD needed = GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return std::string();
  std::wstring folder(needed, L'\0');
  const DWORD length = GetCurrentDirectoryW(needed, folder.data());
  if (length == 0 || length >= needed) return std::string();
  folder.resize(length);
  return WideToUtf8(folder);
}

// A Windows process on an interactive desktop can always open windows.
bool HasDisplay() { return GetDesktopWindow() != nullptr; }

}  // namespace qx::platform
