// Delta benchmark: for each pair of executables (old, new), our delta (both format versions)
// against Debian's bsdiff, zstd --patch-from and xdelta3, all measured in this run: size as a share of the
// new executable, time to make it, time and peak memory to apply it. Each application runs as a process of
// its own (ours: this program with --apply) started by a small process of its own, so its peak memory is its
// own.
//
//   qx_delta_bench OLD NEW [OLD NEW ...]     real version pairs (see fetch_pairs.sh)
//   qx_delta_bench --large MIB DIR            a MIB MiB executable joined from DIR's files and a
//                                             point release of it: our apply against a plain copy
//   qx_delta_bench --make OLD NEW DELTA       writes our version-2 delta, to apply elsewhere
//   qx_delta_bench --apply DELTA OLD OUT      applies it with the updater's patcher
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "delta/differ.h"
#include "delta/patch.h"
#include "platform/fs.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A finished child process: wall seconds, processor seconds and peak resident memory.
struct Run {
  bool ok = false;
  double seconds = 0;
  double cpuSeconds = 0;
  double peakMiB = 0;
};

// Runs `args` to its end from the calling process.
Run RunDirectly(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  Run run;
  run.seconds = Since(start);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return run;
}

std::string Self() { return fs::read_symlink("/proc/self/exe").string(); }

// A child's peak memory counts the pages it shared with its parent before its exec, so every
// measured program is started by a small process of its own: this program with --measure,
// which reports to a file.
Run RunProcess(const std::vector<std::string>& args) {
  const std::string report =
      (fs::temp_directory_path() / ("qx-delta-bench-run-" + std::to_string(getpid()))).string();
  std::vector<std::string> measured = {Self(), "--measure", report};
  measured.insert(measured.end(), args.begin(), args.end());
  RunDirectly(measured);
  Run run;
  std::ifstream in(report);
  int ok = 0;
  in >> ok >> run.seconds >> run.cpuSeconds >> run.peakMiB;
  run.ok = ok == 1;
  fs::remove(report);
  return run;
}

int MeasureMain(const std::string& report, const std::vector<std::string>& args) {
  const Run run = RunDirectly(args);
  std::ofstream(report) << (run.ok ? 1 : 0) << " " << run.seconds << " " << run.cpuSeconds << " "
                        << run.peakMiB << "\n";
  return 0;
}

// This program's --apply: the updater's patcher from file to file, nothing else in memory.
int ApplyMain(const std::string& deltaPath, const std::string& oldPath, const std::string& outPath) {
  qx::platform::FileSystem& files = *qx::platform::DefaultFileSystem();
  qx::FileBytes delta, old;
  if (!delta.Open(files, deltaPath) || !old.Open(files, oldPath)) return 1;
  std::unique_ptr<qx::platform::WritableFile> out;
  if (!files.NewWritableFile(outPath, &out).ok()) return 1;
  const qx::platform::Status applied = qx::ApplyDelta(
      delta, old, nullptr, [&out](const uint8_t* data, size_t size) { return out->Append(data, size).ok(); });
  const bool closed = out->Close().ok();
  if (!applied.ok()) std::fprintf(stderr, "apply: %s\n", applied.message().c_str());
  return applied.ok() && closed ? 0 : 1;
}

double Percent(uint64_t part, uint64_t whole) {
  return 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// This program's --make: our version-2 delta of a pair into a file, for applying it with --apply
// here or with the Windows program under Wine (bench/delta/wine_apply.sh).
int MakeMain(const std::string& oldPath, const std::string& newPath, const std::string& deltaPath) {
  const Bytes oldData = ReadAll(oldPath), newData = ReadAll(newPath);
  const auto start = Clock::now();
  const Bytes delta = qx::MakeDelta(oldData.data(), oldData.size(), newData.data(), newData.size(), 2);
  const double seconds = Since(start);
  qx::DeltaHeader header;
  const bool staged =
      qx::DecodeDeltaHeader(delta.data(), delta.size(), &header) && header.executable.decoded > 0;
  std::printf("%s: %zu bytes (%.2f %% of the new file, %s executable stage), made in %.2f s\n",
              deltaPath.c_str(), delta.size(), Percent(delta.size(), newData.size()),
              staged ? "with the" : "no", seconds);
  WriteAll(deltaPath, delta);
  return 0;
}

void PrintRow(const char* tool, uint64_t size, uint64_t newSize, double makeSeconds, const Run& apply,
              bool same) {
  std::printf("| %-22s | %6.2f %% | %9llu | %7.2f s | %6.3f s | %7.1f MiB | %s |\n", tool,
              Percent(size, newSize), static_cast<unsigned long long>(size), makeSeconds, apply.seconds,
              apply.peakMiB, apply.ok && same ? "yes" : "NO");
}

bool SameFile(const std::string& a, const Bytes& b) { return ReadAll(a) == b; }

// One pair's figures against bsdiff's, for the summary over all pairs.
struct PairRatios {
  double size = 0;  // our delta / bsdiff's
  double make = 0;  // our make time / bsdiff's
  double v1Size = 0;
  bool ok = false;
};

PairRatios ComparePair(const std::string& oldPath, const std::string& newPath, const fs::path& work) {
  const Bytes oldData = ReadAll(oldPath), newData = ReadAll(newPath);
  std::printf("\n%s -> %s (%zu -> %zu bytes)\n\n", oldPath.c_str(), newPath.c_str(), oldData.size(),
              newData.size());
  std::printf("| %-22s | %8s | %9s | %9s | %8s | %11s | %s |\n", "delta", "size", "bytes", "make", "apply",
              "apply peak", "exact");
  std::printf("|---|---:|---:|---:|---:|---:|---|\n");
  const std::string out = (work / "out").string();
  PairRatios ratios;
  ratios.ok = true;

  uint64_t oursSize[2] = {};
  double oursMake = 0;
  for (const uint32_t version : {qx::kDeltaFormatVersion2, qx::kDeltaFormatVersion1}) {
    auto start = Clock::now();
    const Bytes delta =
        qx::MakeDelta(oldData.data(), oldData.size(), newData.data(), newData.size(), 2, {}, version);
    const double make = Since(start);
    const std::string ours = (work / "ours.delta").string();
    WriteAll(ours, delta);
    fs::remove(out);  // the patcher's output file is created, never replaced
    Run apply = RunProcess({Self(), "--apply", ours, oldPath, out});
    const bool same = SameFile(out, newData);
    ratios.ok = ratios.ok && apply.ok && same;
    PrintRow(version == qx::kDeltaFormatVersion2 ? "qxpack delta" : "qxpack delta, version 1", delta.size(),
             newData.size(), make, apply, same);
    oursSize[version - 1] = delta.size();
    if (version == qx::kDeltaFormatVersion2) oursMake = make;
  }

  const std::string bsdiff = (work / "bsdiff.patch").string();
  Run made = RunProcess({"bsdiff", oldPath, newPath, bsdiff});
  Run apply = RunProcess({"bspatch", oldPath, out, bsdiff});
  PrintRow("bsdiff", fs::file_size(bsdiff), newData.size(), made.seconds, apply,
           made.ok && SameFile(out, newData));
  ratios.size = static_cast<double>(oursSize[1]) / static_cast<double>(fs::file_size(bsdiff));
  ratios.v1Size = static_cast<double>(oursSize[0]) / static_cast<double>(fs::file_size(bsdiff));
  ratios.make = oursMake / made.seconds;

  const std::string zstd = (work / "zstd.patch").string();
  made = RunProcess(
      {"zstd", "-q", "-f", "--ultra", "-22", "--long=31", "--patch-from=" + oldPath, newPath, "-o", zstd});
  apply = RunProcess({"zstd", "-q", "-f", "-d", "--long=31", "--patch-from=" + oldPath, zstd, "-o", out});
  PrintRow("zstd -22 --patch-from", fs::file_size(zstd), newData.size(), made.seconds, apply,
           made.ok && SameFile(out, newData));

  const std::string xdelta = (work / "xdelta3.patch").string();
  made = RunProcess({"xdelta3", "-f", "-e", "-9", "-S", "djw", "-s", oldPath, newPath, xdelta});
  apply = RunProcess({"xdelta3", "-f", "-d", "-s", oldPath, xdelta, out});
  PrintRow("xdelta3 -9 -S djw", fs::file_size(xdelta), newData.size(), made.seconds, apply,
           made.ok && SameFile(out, newData));
  std::printf("\nours / bsdiff: size %.3f (version 1: %.3f), make time %.2f\n", ratios.size, ratios.v1Size,
              ratios.make);
  return ratios;
}

// A point release of a large executable: a few regions inserted, removed and rewritten, and
// the 4-byte operands after the first insertion moved, as addresses move.
Bytes PointRelease(const Bytes& old) {
  std::mt19937 rng(7);
  Bytes neu = old;
  for (int edit = 0; edit < 40; ++edit) {
    const size_t at = rng() % (neu.size() - 100000);
    switch (edit % 3) {
      case 0: {
        Bytes inserted(1000 + rng() % 20000);
        for (auto& b : inserted) b = static_cast<uint8_t>(rng());
        neu.insert(neu.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
        break;
      }
      case 1:
        neu.erase(neu.begin() + static_cast<std::ptrdiff_t>(at),
                  neu.begin() + static_cast<std::ptrdiff_t>(at + 1000 + rng() % 20000));
        break;
      default:
        for (size_t i = at; i < at + 50000; i += 97) neu[i] = static_cast<uint8_t>(neu[i] + 1 + rng() % 8);
    }
  }
  return neu;
}

int LargeMain(size_t mib, const std::string& folder, const fs::path& work) {
  Bytes old;
  const size_t size = mib << 20;
  std::vector<fs::path> files;
  for (const auto& entry :
       fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied)) {
    if (entry.is_regular_file() && !entry.is_symlink() && entry.file_size() > 100000)
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    if (old.size() >= size) break;
    const Bytes bytes = ReadAll(file.string());
    old.insert(old.end(), bytes.begin(),
               bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), size - old.size())));
  }
  const Bytes neu = PointRelease(old);
  const std::string oldPath = (work / "large.old").string(), newPath = (work / "large.new").string();
  WriteAll(oldPath, old);
  WriteAll(newPath, neu);
  std::printf("\n%zu MiB executable joined from %zu files of %s, %d edits\n\n", mib, files.size(),
              folder.c_str(), 40);
  auto start = Clock::now();
  const Bytes delta = qx::MakeDelta(old.data(), old.size(), neu.data(), neu.size(), 2);
  const double make = Since(start);
  const std::string deltaPath = (work / "large.delta").string(), out = (work / "large.out").string();
  WriteAll(deltaPath, delta);
  // Each measured once cold-ish after the other has warmed the page cache, then the best of three.
  Run best, copy;
  for (int round = 0; round < 3; ++round) {
    fs::remove(out);  // created, never replaced: a second round into the same name would fail at once
    Run apply = RunProcess({Self(), "--apply", deltaPath, oldPath, out});
    Run plain = RunProcess({"cp", oldPath, out + ".copy"});
    if (round == 0 || (apply.ok && apply.seconds < best.seconds)) best = apply;
    if (round == 0 || plain.seconds < copy.seconds) copy = plain;
  }
  const bool same = SameFile(out, neu);
  std::printf("| %-22s | %8s | %9s | %9s | %8s | %11s | %s |\n", "", "size", "bytes", "make", "apply",
              "apply peak", "exact");
  std::printf("|---|---:|---:|---:|---:|---:|---|\n");
  PrintRow("qxpack delta", delta.size(), neu.size(), make, best, same);
  std::printf("| %-22s | %8s | %9s | %9s | %6.3f s | %7.1f MiB | |\n", "cp (reference)", "", "", "",
              copy.seconds, copy.peakMiB);
  std::printf("\napply / plain copy: %.2f times the time\n", best.seconds / copy.seconds);
  return best.ok && same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--apply") == 0) return ApplyMain(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::strcmp(argv[1], "--make") == 0) return MakeMain(argv[2], argv[3], argv[4]);
  if (argc >= 4 && std::strcmp(argv[1], "--measure") == 0)
    return MeasureMain(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  const fs::path work = fs::temp_directory_path() / ("qx-delta-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  int code = 0;
  if (argc == 4 && std::strcmp(argv[1], "--large") == 0) {
    code = LargeMain(std::stoul(argv[2]), argv[3], work);
  } else if (argc >= 3 && argc % 2 == 1) {
    double logSize = 0, logV1Size = 0, logMake = 0;
    int pairs = 0;
    for (int i = 1; i + 1 < argc; i += 2, ++pairs) {
      const PairRatios ratios = ComparePair(argv[i], argv[i + 1], work);
      logSize += std::log(ratios.size);
      logV1Size += std::log(ratios.v1Size);
      logMake += std::log(ratios.make);
      if (!ratios.ok) code = 1;
    }
    std::printf(
        "\ngeometric mean over %d pairs, ours / bsdiff: size %.3f (version 1: %.3f), make time %.2f\n", pairs,
        std::exp(logSize / pairs), std::exp(logV1Size / pairs), std::exp(logMake / pairs));
  } else {
    std::fprintf(stderr, "usage: qx_delta_bench OLD NEW [OLD NEW ...] | --large MIB DIR\n");
    code = 2;
  }
  fs::remove_all(work);
  return code;
}
