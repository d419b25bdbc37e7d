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
    Reap();
    return static_cast<int>(exit_code_);
  }

  // Windows reports every end as an exit code; a crash leaves the exception's NTSTATUS there.
  ProgramEnd WaitForEnd() override {
    Reap();
    ProgramEnd end;
    end.exitCode = static_cast<int>(exit_code_);
    end.crashed = IsCrashStatus(exit_code_);
    end.description = DescribeExitStatus(exit_code_);
    return end;
  }

  bool WaitAtMost(uint32_t milliseconds, int* code) override {
    if (process_ != nullptr && WaitForSingleObject(process_, milliseconds) != WAIT_OBJECT_0) return false;
    *code = Wait();
    return true;
  }

  void Kill() override {
    if (process_ != nullptr) TerminateProcess(process_, 1);
  }

 private:
  void Reap() {
    if (process_ == nullptr) return;
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    exit_code_ = GetExitCodeProcess(process_, &code) ? code : 0xFFFFFFFFu;
    CloseHandle(process_);
    process_ = nullptr;
  }

  HANDLE process_;
  DWORD exit_code_ = 0xFFFFFFFFu;
};

DWORD_PTR AffinityMask(const CpuSet& cpus) {
  DWORD_PTR mask = 0;
  for (int cpu : cpus) {
    if (cpu >= 0 && cpu < static_cast<int>(8 * sizeof(DWORD_PTR))) mask |= DWORD_PTR{1} << cpu;
  }
  return mask;
}

std::unique_ptr<ChildProcess> Start(const std::string& path, const std::string* argument,
                                    const CpuSet& affinity) {
  const std::wstring program = Utf8ToWide(path);
  if (program.empty()) return nullptr;
  // The command line is the quoted program name and the plain argument; the application name
  // decides what runs.
  std::wstring command_line = L"\"" + program + L"\"";
  if (argument != nullptr) command_line += L" " + Utf8ToWide(*argument);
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

}  // namespace

std::unique_ptr<ChildProcess> StartProgram(const std::string& path, const CpuSet& affinity) {
  return Start(path, nullptr, affinity);
}

std::unique_ptr<ChildProcess> StartProgramWithArgument(const std::string& path, const std::string& argument) {
  return Start(path, &argument, {});
}

std::string OwnExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::string();
    if (length < path.size()) {
      path.resize(length);
      return WideToUtf8(path);
    }
    path.resize(path.size() * 2);
  }
  return std::string();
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
