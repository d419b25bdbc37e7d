#include <cpuid.h>
#include <windows.h>
#include <x86intrin.h>

// winnt.h makes the name a macro for the intrinsic.
#undef ReadTimeStampCounter

#include "platform/cpu.h"

namespace qx::platform {
namespace {

constexpr int kMaskBits = static_cast<int>(8 * sizeof(DWORD_PTR));

CpuSet CpusOf(DWORD_PTR mask) {
  CpuSet cpus;
  for (int i = 0; i < kMaskBits; ++i) {
    if (mask & (DWORD_PTR{1} << i)) cpus.push_back(i);
  }
  return cpus;
}

}  // namespace

CpuidRegisters Cpuid(uint32_t leaf) {
  CpuidRegisters r;
  __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

uint64_t ReadTimeStampCounter() { return __rdtsc(); }

// The native count: a 32-bit process under WOW64 sees the whole machine too.
int LogicalProcessorCount() {
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

CpuSet CurrentAffinity() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) return CpuSet();
  return CpusOf(process_mask);
}

// New threads take the process's mask on Windows, so the process is restricted along with the
// calling thread.
bool SetAffinity(const CpuSet& cpus) {
  DWORD_PTR mask = 0;
  for (int cpu : cpus) {
    if (cpu < 0 || cpu >= kMaskBits) return false;
    mask |= DWORD_PTR{1} << cpu;
  }
  if (mask == 0 || !SetProcessAffinityMask(GetCurrentProcess(), mask)) return false;
  return SetThreadAffinityMask(GetCurrentThread(), mask) != 0;
}

// The thread's mask only: it must lie inside the process's, which stays as it is.
bool HoldThreadOnProcessor(int cpu) {
  if (cpu < 0 || cpu >= kMaskBits) return false;
  return SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR{1} << cpu) != 0;
}

std::optional<uint64_t> TotalPhysicalMemory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status) || status.ullTotalPhys == 0) return std::nullopt;
  return static_cast<uint64_t>(status.ullTotalPhys);
}

// The process's priority class and the thread's priority. Without the privilege for real time,
// Windows grants the high class instead.
TimingPriority::TimingPriority() {
  const DWORD priority_class = GetPriorityClass(GetCurrentProcess());
  if (priority_class != 0 && SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS)) {
    saved_process_priority_ = static_cast<int>(priority_class);
    process_changed_ = true;
  }
  const int thread_priority = GetThreadPriority(GetCurrentThread());
  if (thread_priority != THREAD_PRIORITY_ERROR_RETURN &&
      SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
    saved_thread_priority_ = thread_priority;
    thread_changed_ = true;
  }
}

TimingPriority::~TimingPriority() {
  if (thread_changed_) SetThreadPriority(GetCurrentThread(), saved_thread_priority_);
  if (process_changed_) SetPriorityClass(GetCurrentProcess(), static_cast<DWORD>(saved_process_priority_));
}

// The true version from ntdll: GetVersionEx answers what the manifest admits to.
OsVersion OperatingSystemVersion() {
  OsVersion version;
  using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return version;
  auto get_version = reinterpret_cast<RtlGetVersionFunction>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (get_version == nullptr) return version;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (get_version(&info) != 0) return version;
  version.major = static_cast<int32_t>(info.dwMajorVersion);
  version.minor = static_cast<int32_t>(info.dwMinorVersion);
  return version;
}

}  // namespace qx::platform
