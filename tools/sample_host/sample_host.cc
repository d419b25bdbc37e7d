// The sample host application: prints its version, and appends it to host-runs.log in its
// working folder so tests can see which version ran and how often.
#include <cstdio>

int main() {
  std::printf("Quarrytone %s is running.\n", QX_SAMPLE_VERSION);
  if (std::FILE* log = std::fopen("host-runs.log", "a")) {
    std::fprintf(log, "%s\n", QX_SAMPLE_VERSION);
    std::fclose(log);
  }
  return 0;
}
