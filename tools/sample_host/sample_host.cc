// The sample host application: prints its version, and appends it to host-runs.log in its
// working folder so tests can see which version ran and how often. With QX_SAMPLE_HOST_HOLD set
// to a file name it keeps running until that file exists (at most a minute), so a test can
// watch what the updater does while the host runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

bool Exists(const char* path) {
  if (std::FILE* file = std::fopen(path, "r")) {
    std::fclose(file);
    return true;
  }
  return false;
}

}  // namespace

int main() {
  std::printf("Quarrytone %s is running.\n", QX_SAMPLE_VERSION);
  if (std::FILE* log = std::fopen("host-runs.log", "a")) {
    std::fprintf(log, "%s\n", QX_SAMPLE_VERSION);
    std::fclose(log);
  }
  if (const char* hold = std::getenv("QX_SAMPLE_HOST_HOLD")) {
    for (int i = 0; i < 600 && !Exists(hold); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}
