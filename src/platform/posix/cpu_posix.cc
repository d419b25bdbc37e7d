#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define QX_HAVE_X86 1
#endif

namespace qx::platform {

CpuidRegisters Cpuid(uint32_t leaf) {
  CpuidRegisters r;
#ifdef QX_HAVE_X86
  // Subleaf 0 is set explicitly, because some leaves read ecx as an input.
  __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
#else
  (void)leaf;
#endif
  return r;
}

uint64_t ReadTimeStampCounter() {
#ifdef QX_HAVE_X86
  return __rdtsc();
#else
  return static_cast<uint64_t>(MonotonicNanos());
#endif
}

int LogicalProcessorCount() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<int>(count) : 1;
}

CpuSet CurrentAffinity() {
  CpuSet cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  // On failure the set is empty, which SetAffinity refuses, so a failed read cannot be applied
  // later as a real set.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

// sched_setaffinity with pid 0 is the calling thread's alone on Linux.
bool HoldThreadOnProcessor(int cpu) {
  if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

bool SetAffinity(const CpuSet& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) {
    // CPU_SET does not cover numbers outside the fixed-size set; one such number refuses the whole
    // request before anything changes.
    if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
    CPU_SET(cpu, &set);
  }
  return !cpus.empty() && sched_setaffinity(0, sizeof set, &set) == 0;
}

std::optional<uint64_t> TotalPhysicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

// The process priority is the nice value; the thread's is its scheduling policy, raised to
// first-in-first-out real time where the system allows it.
TimingPriority::TimingPriority() {
  // -1 is a valid nice value as well as the error result, so only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  int nice_value = getpriority(PRIO_PROCESS, 0);
  if (errno == 0 && setpriority(PRIO_PROCESS, 0, -20) == 0) {
    saved_process_priority_ = nice_value;
    process_changed_ = true;
  }
  sched_param param{};
  int policy = 0;
  if (pthread_getschedparam(pthread_self(), &policy, &param) == 0) {
    sched_param raised{};
    raised.sched_priority = sched_get_priority_max(SCHED_FIFO);
    // Commonly refused without privileges; the thread then keeps its policy and the destructor
    // leaves it alone.
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &raised) == 0) {
      saved_thread_policy_ = policy;
      saved_thread_priority_ = param.sched_priority;
      thread_changed_ = true;
    }
  }
}

TimingPriority::~TimingPriority() {
  if (thread_changed_) {
    sched_param param{};
    param.sched_priority = saved_thread_priority_;
    pthread_setschedparam(pthread_self(), saved_thread_policy_, &param);
  }
  if (process_changed_) setpriority(PRIO_PROCESS, 0, saved_process_priority_);
}

OsVersion OperatingSystemVersion() {
  OsVersion version;
  utsname name{};
  if (uname(&name) != 0) return version;
  char* end = nullptr;
  version.major = static_cast<int32_t>(std::strtol(name.release, &end, 10));
  // A release of "6.8.0-generic" gives major 6, with `end` at the dot, then minor 8; parsing stops
  // at the next non-digit.
  if (end && *end == '.') version.minor = static_cast<int32_t>(std::strtol(end + 1, nullptr, 10));
  return version;
}

}  // namespace qx::platform
