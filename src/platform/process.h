// Process service: start a program and wait for it, end this process, the working directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qx::platform {

// Logical processors a process may run on; empty means "inherit the caller's".
using CpuSet = std::vector<int>;

// How a program ended, as the OS reports it.
struct ProgramEnd {
  // True when it returned from main or called exit (with any code); false when the OS ended it
  // (a signal on POSIX).
  bool exited = true;
  // The exit code (on Windows the process's whole 32-bit exit code, an NTSTATUS after a crash).
  int exitCode = 0;
  // The signal that ended it (POSIX), else 0.
  int signal = 0;
  // The OS reports a crash: on POSIX an end by SIGSEGV, SIGABRT, SIGBUS, SIGILL or SIGFPE; on
  // Windows an exit code that is an error NTSTATUS of the system (access violation, stack
  // overflow, heap corruption, a fast-fail, ...). A normal exit with any code is no crash.
  bool crashed = false;
  // For the log: "exit code 1", "signal 11 (SIGSEGV)", "exit code 0xC0000005 (access violation)".
  std::string description;
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Waits without a time limit until the program has exited; returns its exit code.
  virtual int Wait() = 0;
  // Waits at most `milliseconds`: true, with the exit code in `*code`, when the program has
  // exited by then.
  virtual bool WaitAtMost(uint32_t milliseconds, int* code) {
    (void)milliseconds;
    *code = Wait();
    return true;
  }
  // Ends the program at once; Wait then reaps it.
  virtual void Kill() {}
  // Waits likewise and says how it ended. A stand-in that only knows an exit code reports a
  // normal exit with it.
  virtual ProgramEnd WaitForEnd();
};

// Whether a Windows exit code is an error NTSTATUS of the system: severity "error", no customer
// bit, facility 0, and not the end a user asks for with Ctrl+C (STATUS_CONTROL_C_EXIT).
bool IsCrashStatus(uint32_t exitCode);
// "exit code 1", or for a crash status "exit code 0xC0000005 (access violation)".
std::string DescribeExitStatus(uint32_t exitCode);

// Starts the program file `path` (taken as it stands, relative to the working directory, with
// no search path), with no arguments and this process's environment and working directory,
// restricted to `affinity` when it is not empty. Null when it could not be started.
std::unique_ptr<ChildProcess> StartProgram(const std::string& path, const CpuSet& affinity);

// Starts the program file `path` as StartProgram does, with the one command-line argument
// `argument` (a plain word: no blanks or quotes) and the inherited affinity.
std::unique_ptr<ChildProcess> StartProgramWithArgument(const std::string& path, const std::string& argument);

// The absolute path of this process's own program file, or "" when it cannot be found.
std::string OwnExecutablePath();

// Ends the process at once with `code`, without running destructors of static objects (other
// threads are still running). Standard output is flushed first.
[[noreturn]] void ExitProcessNow(int code);

// The absolute path of the working directory, or "" when it cannot be found.
std::string WorkingDirectory();

// True when the process can open windows (on X11: a display is set).
bool HasDisplay();

}  // namespace qx::platform
