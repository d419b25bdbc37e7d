// The sample host application: prints its version, and appends it to host-runs.log in its
// working folder so tests can see which version ran and how often. With QX_SAMPLE_HOST_HOLD set
// to a file name it keeps running until that file exists (at most a minute), so a test can
// watch what the updater does while the host runs. A file "host-crash-<version>" makes that
// version end badly after it has logged its run: its first word is the way ("segv", "abort",
// "fastfail", "exit1"), an optional second the milliseconds to wait before it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "sample_host_crash.h"

namespace {

bool Exists(const char* path) {
  if (std::FILE* file = std::fopen(path, "r")) {
    std::fclose(file);
    return true;
  }
  return false;
}

// Ends the program the way the crash file of this version asks, if there is one.
void CrashWhenAsked() {
  const std::string name = std::string("host-crash-") + QX_SAMPLE_VERSION;
  std::FILE* file = std::fopen(name.c_str(), "r");
  if (file == nullptr) return;
  char way[32] = {};
  long delay_millis = 0;
  const int fields = std::fscanf(file, "%31s %ld", way, &delay_millis);
  std::fclose(file);
  if (fields < 1) return;
  if (delay_millis > 0 && delay_millis < 600000)
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_millis));
  if (std::strcmp(way, "exit1") == 0) std::exit(1);
  qx::sample::Crash(way);
}

}  // namespace

int main() {
  std::printf("Quarrytone %s is running.\n", QX_SAMPLE_VERSION);
  if (std::FILE* log = std::fopen("host-runs.log", "a")) {
    std::fprintf(log, "%s\n", QX_SAMPLE_VERSION);
    std::fclose(log);
  }
  CrashWhenAsked();
  if (const char* hold = std::getenv("QX_SAMPLE_HOST_HOLD")) {
    for (int i = 0; i < 600 && !Exists(hold); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}
