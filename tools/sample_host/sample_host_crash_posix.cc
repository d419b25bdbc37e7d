#include <csignal>
#include <cstdlib>
#include <cstring>

#include "sample_host_crash.h"

namespace qx::sample {
namespace {

// Ends by `signal` as the kernel reports a fault, past any handler a sanitizer installed.
void EndBy(int signal) {
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

void Crash(const char* way) {
  if (std::strcmp(way, "segv") == 0) EndBy(SIGSEGV);
  if (std::strcmp(way, "abort") == 0 || std::strcmp(way, "fastfail") == 0) EndBy(SIGABRT);
}

}  // namespace qx::sample
