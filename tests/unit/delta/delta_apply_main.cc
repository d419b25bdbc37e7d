// qx_delta_apply DELTA OLD OUT: applies a delta file to the old executable into OUT with the
// updater's patcher, as the updater does (file to file, nothing else in memory), and prints the
// time it took and the process's peak memory, before and after. bench/delta/apply_figures.sh runs
// the Linux and the 32-bit Windows builds of it (the latter under Wine) on the same pairs.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "delta/patch.h"
#include "platform/fs.h"
#include "platform/memory_use.h"

namespace {

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qx_delta_apply DELTA OLD OUT\n");
    return 2;
  }
  const qx::platform::PeakMemory before = qx::platform::PeakMemoryOfThisProcess();
  qx::platform::FileSystem& files = *qx::platform::DefaultFileSystem();
  const auto start = std::chrono::steady_clock::now();
  qx::FileBytes delta, old;
  qx::platform::Status status = qx::OpenDeltaFiles(files, argv[1], argv[2], &delta, &old);
  std::unique_ptr<qx::platform::WritableFile> out;
  if (status.ok()) status = files.NewWritableFile(argv[3], &out);
  uint64_t written = 0;
  if (status.ok()) {
    status = qx::ApplyDelta(delta, old, nullptr, [&out, &written](const uint8_t* data, size_t size) {
      written += size;
      return out->Append(data, size).ok();
    });
    const qx::platform::Status closed = out->Close();
    if (status.ok()) status = closed;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const qx::platform::PeakMemory after = qx::platform::PeakMemoryOfThisProcess();
  if (!status.ok()) {
    std::fprintf(stderr, "qx_delta_apply: %s\n", status.message().c_str());
    return 1;
  }
  std::printf(
      "applied %llu bytes in %.3f s; peak resident %.1f MiB (%.1f at start), private %.1f MiB (%.1f at "
      "start)\n",
      static_cast<unsigned long long>(written), seconds, MiB(after.residentBytes), MiB(before.residentBytes),
      MiB(after.privateBytes), MiB(before.privateBytes));
  return 0;
}
