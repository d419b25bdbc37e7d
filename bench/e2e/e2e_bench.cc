// Whole updates of host executables of 50, 100 and 200 MiB from qxstore on loopback, with the
// package streamed to a file and decoded from it.
//
// For each host size, first the steps in this process: a plain download of the package for
// reference, the updater's fetch (hashed as it is written, then verified), decoding and writing
// the new executable against a plain synced copy of the same bytes, keeping "prev", and the
// installation as a whole; then a fetch whose transfer qxstore cuts twice, counting the bytes
// fetched. Then the real Update.exe from start to end (with its window on a virtual X server
// when Xvfb is there): its milestones after the offer, and its peak memory against a run that
// finds nothing to install. A summary holds every size against its goal.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/package_file.h"
#include "log/update_log.h"
#include "package/package_download.h"
#include "package/package_install.h"
#include "package/package_update.h"
#include "platform/fs.h"
#include "settings/deployment_settings.h"
#include "state/run_state.h"
#include "storage/client.h"
#include "support/update_scenario.h"
#include "support/x11_probe.h"
#include "ui/progress_frame.h"

namespace qx {
namespace {

using Clock = std::chrono::steady_clock;
using qx::testing::BinPath;
using qx::testing::Child;
using qx::testing::ChildOptions;
using qx::testing::ReadBytes;
using qx::testing::ReadText;
using qx::testing::Stream;
using qx::testing::UpdateScenario;

constexpr size_t kHostSizesMiB[] = {50, 100, 200};
// The host size whose offer → in place is held against its goal.
constexpr size_t kOfferGoalHostMiB = 100;
constexpr const char* kObjectKey = "qx/2/6.0.BIN";
constexpr int32_t kEnglish = 1033;
constexpr int kRepeats = 5;

// The goals the summary checks.
constexpr double kMemoryGoalMiB = 32;           // update peak − no-update peak
constexpr double kDecodeWriteGoal = 1.2;        // decode-and-write / plain synced copy
constexpr double kPinnedDecodeWriteGoal = 2.0;  // the same, on two processors
constexpr double kInstallGoal = 1.5;            // installation over an old host / plain synced copy
constexpr double kAnnouncementSeconds = 1.0;    // the session's pause before the download
constexpr double kOfferSlackSeconds = 0.2;      // offer → in place beyond download + pause
constexpr double kDecoderGoalGBs = 1.0;         // decoding, bytes out per second of one core
constexpr double kFirstFrameGoal = 2.0;         // first frame / a minimal SDL2 window's
constexpr double kCutFetchGoal = 1.01;          // bytes fetched with two cuts / package
constexpr int kCuts = 2;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double MiB(double bytes) { return bytes / (1024.0 * 1024.0); }

// Processor time of this process (every thread), in seconds.
double CpuSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Wall and processor time of a step. The machine may be shared: the processor time shows what
// the step itself costs when others take turns on the cores.
// The best of the runs, and the first of them (in the bench's process, so memory may already be
// warm from earlier steps; TimeInFreshProcess measures a step as a user meets it).
struct Timing {
  double wall = 1e30;
  double cpu = 1e30;
  double first = 0;
};

Timing Time(const std::function<void()>& work) {
  const double cpu = CpuSeconds();
  const Clock::time_point start = Clock::now();
  work();
  return Timing{Seconds(Clock::now() - start), CpuSeconds() - cpu};
}
// The best of a few runs (the fastest is the least disturbed); `prepare` runs untimed before each.
Timing BestOf(int runs, const std::function<void()>& prepare, const std::function<void()>& work) {
  Timing best;
  for (int i = 0; i < runs; ++i) {
    prepare();
    const Timing t = Time(work);
    if (i == 0) best.first = t.wall;
    best.wall = std::min(best.wall, t.wall);
    best.cpu = std::min(best.cpu, t.cpu);
  }
  return best;
}

// A step run once in a process of its own, as Update.exe meets it: the package just arrived (in
// the page cache), the process's memory not warmed by earlier rounds. "--once install <folder>
// <package>" installs, "--once copy <from> <to>" makes the plain synced copy; either prints the
// wall seconds of the step alone and exits 0 when it worked.
bool CopyFileSynced(const std::string& from, const std::string& to);
int RunOnce(const std::string& step, const std::string& a, const std::string& b) {
  bool ok = false;
  const Timing t = Time([&] {
    if (step == "install") {
      ok = InstallPackageFile(*platform::DefaultFileSystem(), a, b) == InstallOutcome::kInstalled;
    } else if (step == "copy") {
      ok = CopyFileSynced(a, b);
    }
  });
  std::printf("%.6f\n", t.wall);
  return ok ? 0 : 1;
}

// Seconds of one step in a fresh process (RunOnce), on every processor or pinned to the first
// two (taskset -c 0,1); nothing when it failed.
std::optional<double> TimeInFreshProcess(bool pinned, const std::string& step, const std::string& a,
                                         const std::string& b) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {"--once", step, a, b};
  if (pinned) args.insert(args.begin(), {"-c", "0,1", self});
  ChildOptions options;
  options.output = Stream::kRead;
  Child child(pinned ? "taskset" : self, args, options);
  const std::string seconds = child.ReadLine(std::chrono::seconds(60));
  if (child.WaitFor(std::chrono::seconds(60)) != 0 || seconds.empty()) return std::nullopt;
  return std::stod(seconds);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The real executables and libraries of this machine, in a fixed order, so the host compresses
// like real code and every run builds the same bytes.
std::vector<std::string> MachineExecutables() {
  std::vector<std::string> found;
  for (const char* root : {"/usr/bin", "/usr/lib"}) {
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator
             it(root, std::filesystem::directory_options::skip_permission_denied, error),
         end;
         it != end; it.increment(error)) {
      if (error) break;
      if (!it->is_regular_file(error) || it->is_symlink(error) || it->file_size(error) < 4096) continue;
      char magic[4] = {};
      if (std::FILE* file = std::fopen(it->path().c_str(), "rb")) {
        const size_t got = std::fread(magic, 1, sizeof magic, file);
        std::fclose(file);
        if (got == 4 && std::memcmp(magic,
                                    "\x7f"
                                    "ELF",
                                    4) == 0)
          found.push_back(it->path().string());
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The sample host at `version` followed by the machine's executables up to `size` bytes: it
// still runs (the loader maps only what the program headers name) and records that it ran.
void MakeHost(const std::string& version, const std::vector<std::string>& padding, size_t size,
              const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  size_t written = 0;
  auto append = [&](const std::vector<uint8_t>& bytes) {
    const size_t count = std::min(bytes.size(), size - written);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(count));
    written += count;
  };
  append(ReadBytes(BinPath("sample-host-" + version)));
  for (const std::string& file : padding) {
    if (written == size) break;
    append(ReadBytes(file));
  }
  if (written < size) append(std::vector<uint8_t>(size - written, 0));
  out.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec,
                               std::filesystem::perm_options::add);
}

// Writes out what is still waiting in the page cache of the file system holding `path`: the hosts
// and copies the bench itself wrote would otherwise be written back during the steps it times,
// which a user's installation, whose host executable was written long before, does not meet.
void SettleDisk(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  syncfs(fd);
  close(fd);
}

// Copies the old host executable to `to`, written out, as an installed one is.
void PlaceOldHost(const std::string& old_host, const std::string& to) {
  std::filesystem::copy_file(old_host, to, std::filesystem::copy_options::overwrite_existing);
  SettleDisk(to);
}

// True when both files exist and hold the same bytes; compared in 1 MiB pieces.
bool SameFiles(const std::string& a, const std::string& b) {
  std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
  if (!in_a || !in_b) return false;
  std::vector<char> piece_a(size_t{1} << 20), piece_b(size_t{1} << 20);
  for (;;) {
    in_a.read(piece_a.data(), static_cast<std::streamsize>(piece_a.size()));
    in_b.read(piece_b.data(), static_cast<std::streamsize>(piece_b.size()));
    const std::streamsize got = in_a.gcount();
    if (got != in_b.gcount()) return false;
    if (got == 0) return true;
    if (std::memcmp(piece_a.data(), piece_b.data(), static_cast<size_t>(got)) != 0) return false;
  }
}

// A plain copy as a file manager makes it: read and write in 1 MiB pieces, then fsync.
bool CopyFileSynced(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = in >= 0 && out >= 0;
  std::vector<uint8_t> buffer(size_t{1} << 20);
  while (ok) {
    const ssize_t got = read(in, buffer.data(), buffer.size());
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    ok = write(out, buffer.data(), static_cast<size_t>(got)) == got;
  }
  ok = ok && fsync(out) == 0;
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return ok;
}

// A plain download: the body written to a file as it arrives, nothing hashed, nothing synced.
class FileReceiver final : public platform::HttpResponseReceiver {
 public:
  explicit FileReceiver(const std::string& path)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  ~FileReceiver() override {
    if (fd_ >= 0) close(fd_);
  }
  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;

  bool OnHead(int32_t status, const platform::HttpHeaders&) override {
    return fd_ >= 0 && status >= 200 && status <= 299;
  }
  bool OnBody(const uint8_t* data, size_t size) override {
    if (write(fd_, data, size) != static_cast<ssize_t>(size)) return false;
    bytes_ += size;
    return true;
  }
  uint64_t bytes() const { return bytes_; }

 private:
  int fd_;
  uint64_t bytes_ = 0;
};

struct FileIdentity {
  ino_t inode = 0;
  int64_t modified = 0;
  bool operator!=(const FileIdentity& other) const {
    return inode != other.inode || modified != other.modified;
  }
};
FileIdentity IdentityOf(const std::string& path) {
  FileIdentity identity;
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    identity.inode = info.st_ino;
    identity.modified = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  }
  return identity;
}
bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// Whether the installation's new executable is being written in `folder`: a temporary file
// beside the host executable.
bool TemporaryExecutableExists(const std::string& folder) {
  std::error_code error;
  const std::string prefix = std::string(kHostExecutableName) + ".qx-";
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().filename().string().compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// A memory field of a running process ("VmHWM:", "VmRSS:") in KiB; 0 once it has ended.
long ProcessMemoryKib(pid_t pid, const char* field) {
  std::istringstream lines(ReadText("/proc/" + std::to_string(pid) + "/status"));
  const size_t length = std::strlen(field);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length);
  }
  return 0;
}
// The high-water mark of a running process's own resident memory: unlike wait4's peak, it
// leaves out the programs the process waited for and what its parent carried into it.
long OwnPeakKib(pid_t pid) { return ProcessMemoryKib(pid, "VmHWM:"); }

void Row(const char* what, const Timing& t, double bytes) {
  std::printf("  %-44s %8.3f s %8.1f MiB/s   cpu %7.3f s   first run %7.3f s\n", what, t.wall,
              MiB(bytes) / t.wall, t.cpu, t.first);
}

// Processor time a running process has used so far, from /proc (fields 14 and 15 of stat).
double ProcessCpuSeconds(pid_t pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t end_of_name = stat.rfind(')');
  if (end_of_name == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end_of_name + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A qxstore of the bench's own over the scenario's buckets, with test switches and a log of
// its own; returns its port (0 when it did not start).
int StartOwnStore(const UpdateScenario& s, const std::vector<std::string>& extra, const std::string& log,
                  std::unique_ptr<Child>* process) {
  std::vector<std::string> args = {"--listen",
                                   "127.0.0.1:0",
                                   "--root",
                                   s.Work("store"),
                                   "--access-key-id",
                                   UpdateScenario::kAccessKeyId,
                                   "--access-key-secret",
                                   UpdateScenario::kAccessKeySecret};
  args.insert(args.end(), extra.begin(), extra.end());
  ChildOptions options;
  options.folder = s.Work("");
  options.output = Stream::kLog;
  options.errors = Stream::kLog;
  options.log = log;
  *process = std::make_unique<Child>(BinPath("qxstore"), args, options);
  int port = 0;
  qx::testing::Eventually([&] {
    std::smatch match;
    const std::string text = ReadText(log);
    if (std::regex_search(text, match, std::regex("listening on [0-9.]+:([0-9]+)"))) {
      port = std::stoi(match[1]);
      return true;
    }
    return false;
  });
  return port;
}

// Body bytes qxstore sent for `key`, from its log: an answer's length, or where it was cut.
uint64_t StoreSentBytes(const std::string& log, const std::string& key, int* answers) {
  std::istringstream lines(ReadText(log));
  const std::string target = "/" + key + " HTTP/";
  const std::regex sent(" bytes=([0-9]+)( cut=([0-9]+))?");
  uint64_t total = 0;
  *answers = 0;
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (line.find("\"GET ") == std::string::npos || line.find(target) == std::string::npos ||
        !std::regex_search(line, match, sent)) {
      continue;
    }
    total += std::stoull(match[3].matched ? match[3].str() : match[1].str());
    ++*answers;
  }
  return total;
}

void PrintIndented(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) std::printf("    %s\n", line.c_str());
}

// Decoding alone, in memory on one thread: what the decoding costs the processor. The image is
// freed on return, so it is not in this process when Update.exe is started.
Timing DecodeInMemory(const std::string& package, size_t host_size, bool* ok) {
  const std::vector<uint8_t> image = ReadBytes(package);
  platform::Status decodedStatus = platform::Status::Corruption("not decoded");
  uint64_t decoded = 0;
  const Timing time = BestOf(
      kRepeats, [] {},
      [&] {
        decoded = 0;
        decodedStatus = DecodePackage(image.data(), image.size(), [&](const uint8_t*, size_t size) {
          decoded += size;
          return true;
        });
      });
  *ok = decodedStatus.ok() && decoded == host_size;
  return time;
}

// Starts Update.exe with this process as small as it can be made. Linux carries the resident
// memory of the forked copy of this process into the child's wait4 peak across the exec, so
// that peak is at least this process's resident memory at the fork, returned in `bench_kib`.
std::unique_ptr<Child> StartUpdaterLean(UpdateScenario& s, const std::string& display, long* bench_kib) {
  malloc_trim(0);
  *bench_kib = ProcessMemoryKib(getpid(), "VmRSS:");
  return s.StartUpdater(display);
}

// Seconds of the steps each run in a fresh process, one per round.
struct ColdFigures {
  std::vector<double> copy;
  std::vector<double> decodeWrite;
  std::vector<double> install;
  double DecodeWriteRatio() const { return Median(decodeWrite) / Median(copy); }
  double InstallRatio() const { return Median(install) / Median(copy); }
};

// What one host size gave.
struct SizeFigures {
  size_t hostMiB = 0;
  uint64_t packageBytes = 0;
  bool ok = false;
  Timing download;
  Timing decodeWrite;
  Timing copy;
  Timing install;
  Timing decode;
  ColdFigures cold;
  ColdFigures coldPinned;  // taskset -c 0,1
  std::optional<double> firstFrame;
  std::optional<double> offerToInPlace;
  double peakMiB = 0;  // wait4: the updater and the host it waited for
  double noUpdatePeakMiB = 0;
  double ownPeakMiB = 0;  // VmHWM: the updater alone
  double noUpdateOwnPeakMiB = 0;
  uint64_t cutFetchedBytes = 0;  // as the fetch counted them
  uint64_t cutSentBytes = 0;     // as qxstore logged them
};

// The steps one by one in this process, the twice-cut fetch, and the real Update.exe.
bool MeasureHostSize(size_t host_mib, const std::vector<std::string>& padding, testing::Xvfb* xvfb,
                     SizeFigures* figures) {
  const size_t host_size = host_mib << 20;
  figures->hostMiB = host_mib;
  UpdateScenario s;
  std::printf("=== host executable of %zu MiB (work folder %s)\n", host_mib, s.Work("").c_str());
  const std::string old_host = s.Work("host-2.5.9999");
  const std::string new_host = s.Work("host-2.6.0");
  MakeHost("2.5.9999", padding, host_size, old_host);
  MakeHost("2.6.0", padding, host_size, new_host);

  s.MakeSigningKey();
  const std::string package = s.Work("2.6.0.BIN");
  const double pack_seconds = Time([&] { s.PackFile(new_host, package); }).wall;
  const std::string signature = s.Sign(package, kObjectKey);
  std::error_code missing;
  const uint64_t package_size = std::filesystem::file_size(package, missing);
  if (missing || package_size == 0) {
    std::fprintf(stderr, "qxpack did not make the package\n");
    return false;
  }
  figures->packageBytes = package_size;
  for (const char* bucket : {UpdateScenario::kBucketCn, UpdateScenario::kBucketHk}) {
    s.Publish(bucket, kObjectKey, package);
    s.Publish(bucket, std::string(kObjectKey) + ".sig", signature);
  }
  SettleDisk(package);
  s.StartStore();
  s.StartUpdateServer("2.6.0", package_size);
  if (s.store_port() == 0 || s.server_port() == 0) {
    std::fprintf(stderr, "qxstore or qxserver did not start\n");
    return false;
  }
  s.WriteUpdateIni();
  std::printf("package %llu bytes (%.1f MiB, %.1f %% of the host), packed in %.2f s by qxpack\n",
              static_cast<unsigned long long>(package_size), MiB(package_size),
              100.0 * package_size / host_size, pack_seconds);

  // The steps, one by one, in this process.
  platform::FileSystem& fs = *platform::DefaultFileSystem();
  const DeploymentSettings settings = LoadDeploymentSettings(fs, s.Install("update.ini"));
  const std::string scratch = s.Work("scratch") + "/";
  auto fresh_scratch = [&] {
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
  };
  PackageRequest request;
  request.key = kObjectKey;
  request.version = Version{2, 6, 0};
  request.announcedSize = static_cast<float>(package_size);
  FetchEnvironment environment;
  environment.folder = scratch;

  uint64_t downloaded = 0;
  const double store_cpu_before = ProcessCpuSeconds(s.store()->pid());
  figures->download = BestOf(kRepeats, fresh_scratch, [&] {
    FileReceiver receiver(scratch + "plain");
    const platform::Status status =
        StreamObject(StorageOptionsFor(settings, Region::kHongKong), BucketFor(settings, Region::kHongKong),
                     kObjectKey, {}, receiver, nullptr);
    downloaded = status.ok() ? receiver.bytes() : 0;
  });
  const double store_cpu = (ProcessCpuSeconds(s.store()->pid()) - store_cpu_before) / kRepeats;

  platform::Status fetched = platform::Status::NotFound("not fetched");
  FetchedPackage fetched_package;
  const Timing fetch_time = BestOf(kRepeats, fresh_scratch, [&] {
    fetched_package = FetchedPackage{};
    fetched = FetchVerifiedPackage(settings, request, environment, &fetched_package);
  });
  if (downloaded != package_size || !fetched.ok() || !SameFiles(fetched_package.path, package)) {
    std::fprintf(stderr, "a download failed: plain %llu bytes, fetch verified %d\n",
                 static_cast<unsigned long long>(downloaded), fetched.ok());
    return false;
  }

  bool decodes = false;
  const Timing decode_time = DecodeInMemory(package, host_size, &decodes);
  figures->decode = decode_time;
  if (!decodes) {
    std::fprintf(stderr, "the package does not decode in memory\n");
    return false;
  }

  // Decoding and writing: an installation folder without a host executable, so the
  // installation is the decoding into a synced file and its rename.
  InstallOutcome installed = InstallOutcome::kFailed;
  const std::string empty_folder = s.Work("decode") + "/";
  std::filesystem::create_directories(empty_folder);
  figures->decodeWrite = BestOf(
      kRepeats, [&] { std::filesystem::remove(empty_folder + kHostExecutableName); },
      [&] { installed = InstallPackageFile(fs, empty_folder, package); });
  if (installed != InstallOutcome::kInstalled || !SameFiles(empty_folder + kHostExecutableName, new_host)) {
    std::fprintf(stderr, "decoding into a file failed: %s\n", InstallOutcomeName(installed));
    return false;
  }
  std::filesystem::remove_all(empty_folder);
  bool copied = false;
  figures->copy =
      BestOf(kRepeats, fresh_scratch, [&] { copied = CopyFileSynced(new_host, scratch + "copy"); });
  bool kept = false;
  // Keeping "prev" as the swap does it: a second name of the old executable, made and renamed.
  const Timing keep_time = BestOf(
      kRepeats,
      [&] {
        fresh_scratch();
        PlaceOldHost(old_host, scratch + kHostExecutableName);
      },
      [&] {
        kept = fs.LinkFile(scratch + kHostExecutableName, scratch + "prev.tmp").ok() &&
               fs.RenameFile(scratch + "prev.tmp", scratch + "prev").ok() &&
               fs.SyncParentDirectory(scratch + "prev").ok();
      });
  // The installation over an old host: decoding, the comparison with the host, keeping "prev", the swap.
  figures->install = BestOf(
      kRepeats,
      [&] {
        fresh_scratch();
        PlaceOldHost(old_host, scratch + kHostExecutableName);
      },
      [&] { installed = InstallPackageFile(fs, scratch, package); });
  if (!copied || !kept || installed != InstallOutcome::kInstalled ||
      !SameFiles(scratch + kHostExecutableName, new_host) ||
      !SameFiles(scratch + kPreviousExecutableName, old_host)) {
    std::fprintf(stderr, "a step failed: copied %d, kept %d, installed %s\n", copied, kept,
                 InstallOutcomeName(installed));
    return false;
  }

  // The same three steps as a user meets them, each in a fresh process, on every processor and
  // pinned to two, in rounds so that a change in the machine's load falls on all of them alike.
  const std::string cold_folder = s.Work("cold") + "/";
  for (int round = 0; round < kRepeats; ++round) {
    for (bool pinned : {false, true}) {
      ColdFigures& cold = pinned ? figures->coldPinned : figures->cold;
      fresh_scratch();
      const std::optional<double> copy_once = TimeInFreshProcess(pinned, "copy", new_host, scratch + "copy");
      std::filesystem::remove_all(cold_folder);
      std::filesystem::create_directories(cold_folder);
      const std::optional<double> write_once = TimeInFreshProcess(pinned, "install", cold_folder, package);
      std::filesystem::remove_all(cold_folder);
      std::filesystem::create_directories(cold_folder);
      PlaceOldHost(old_host, cold_folder + kHostExecutableName);
      const std::optional<double> install_once = TimeInFreshProcess(pinned, "install", cold_folder, package);
      if (!copy_once || !write_once || !install_once ||
          !SameFiles(cold_folder + kHostExecutableName, new_host)) {
        std::fprintf(stderr, "a step in a fresh process failed\n");
        return false;
      }
      cold.copy.push_back(*copy_once);
      cold.decodeWrite.push_back(*write_once);
      cold.install.push_back(*install_once);
    }
  }
  std::filesystem::remove_all(cold_folder);

  std::printf("Steps in this process (best of %d):\n", kRepeats);
  Row("plain download from qxstore (to a file)", figures->download, package_size);
  std::printf("    (qxstore's own processor time for it: %.3f s)\n", store_cpu);
  Row("fetch: signature, body hashed to a file, verify", fetch_time, package_size);
  Row("decoding alone, in memory, one thread", decode_time, host_size);
  std::printf("    (%.2f GB/s of one core's time)   goal >= %.1f GB/s\n", host_size / decode_time.cpu / 1e9,
              kDecoderGoalGBs);
  Row("decode and write, to a synced file", figures->decodeWrite, host_size);
  Row("plain copy of the same bytes, synced", figures->copy, host_size);
  std::printf("  %-44s %8.2f x (cpu %.2f x)   goal <= %.1f x\n", "decode-and-write / plain copy",
              figures->decodeWrite.wall / figures->copy.wall, figures->decodeWrite.cpu / figures->copy.cpu,
              kDecodeWriteGoal);
  Row("keep prev (a link to the old executable)", keep_time, host_size);
  Row("installation over the old host", figures->install, host_size);
  std::printf("    (decode and write, compare with the host, keep prev, swap)\n");
  std::printf("  %-44s %8.2f x   goal <= %.1f x\n", "installation / plain copy",
              figures->install.wall / figures->copy.wall, kInstallGoal);
  for (bool pinned : {false, true}) {
    const ColdFigures& cold = pinned ? figures->coldPinned : figures->cold;
    std::printf("Each in a fresh process, %s, median of %d rounds (first round in brackets):\n",
                pinned ? "pinned to two processors" : "every processor", kRepeats);
    std::printf("  %-44s %8.3f s (%.3f s)\n", "plain copy, synced", Median(cold.copy), cold.copy[0]);
    std::printf("  %-44s %8.3f s (%.3f s) = %.2f x the copy\n", "decode and write, to a synced file",
                Median(cold.decodeWrite), cold.decodeWrite[0], cold.DecodeWriteRatio());
    std::printf("  %-44s %8.3f s (%.3f s) = %.2f x the copy\n", "installation over the old host",
                Median(cold.install), cold.install[0], cold.InstallRatio());
  }

  // A fetch whose transfer qxstore cuts twice at a third of the package: the body continues
  // with a range request each time, so nothing is fetched twice.
  {
    std::unique_ptr<Child> cut_store;
    const std::string cut_log = s.Work("qxstore-cut.log");
    const int cut_port = StartOwnStore(
        s, {"--cut-body-at", std::to_string(package_size / 3), "--cut-requests", std::to_string(kCuts)},
        cut_log, &cut_store);
    if (cut_port == 0) {
      std::fprintf(stderr, "the cutting qxstore did not start\n");
      return false;
    }
    DeploymentSettings cut_settings = settings;
    cut_settings.endpointCn = cut_settings.endpointHk = "127.0.0.1:" + std::to_string(cut_port);
    FetchEnvironment cut_environment = environment;
    cut_environment.retry.backoffMillis = {100};  // the bytes count here, not the waits
    fresh_scratch();
    UpdateLog log(platform::DefaultEnv(), scratch + kUpdateLogName);
    cut_environment.log = &log;
    FetchedPackage cut_package;
    const Clock::time_point start = Clock::now();
    fetched = FetchVerifiedPackage(cut_settings, request, cut_environment, &cut_package);
    const double cut_seconds = Seconds(Clock::now() - start);
    cut_store.reset();
    int answers = 0;
    figures->cutSentBytes = StoreSentBytes(cut_log, kObjectKey, &answers);
    figures->cutFetchedBytes = cut_package.fetchedBytes;
    std::printf("Fetch with the transfer cut %d times at %llu bytes (%.2f s, back-off 0.1 s): %s\n", kCuts,
                static_cast<unsigned long long>(package_size / 3), cut_seconds,
                fetched.ok() ? "verified" : "FAILED");
    std::printf("  fetched %llu bytes = %.4f x the package; qxstore sent %llu bytes in %d answers = %.4f x\n",
                static_cast<unsigned long long>(figures->cutFetchedBytes),
                static_cast<double>(figures->cutFetchedBytes) / package_size,
                static_cast<unsigned long long>(figures->cutSentBytes), answers,
                static_cast<double>(figures->cutSentBytes) / package_size);
    PrintIndented(ReadText(scratch + kUpdateLogName));
    if (!fetched.ok()) return false;
  }
  std::filesystem::remove_all(scratch);

  // The real updater, start to end.
  std::filesystem::copy_file(old_host, s.Install(kHostExecutableName),
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(s.Install(kHostExecutableName), std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  s.WriteRecord(2, 5, 9999, kEnglish);
  SettleDisk(s.Install(kHostExecutableName));
  const FileIdentity host_before = IdentityOf(s.Install(kHostExecutableName));
  FileIdentity settings_before = IdentityOf(s.Install("config.cfg"));
  const std::string profiles = s.Work("profiles.jsonl");
  const std::string package_name = PackageFileName(Version{2, 6, 0});

  const bool with_window = xvfb != nullptr;
  std::unique_ptr<testing::X11Probe> probe;
  if (with_window) probe = std::make_unique<testing::X11Probe>(xvfb->display());

  // Milestones, seen from outside as files appear: the body's part file, the verified package
  // file, the new executable's temporary file (the installation began), the swap.
  std::optional<double> first_frame, offer, fetching, verified, began, swapped, saved, host_started, ended;
  const Clock::time_point start = Clock::now();
  long bench_kib = 0;
  std::unique_ptr<Child> updater = StartUpdaterLean(s, with_window ? xvfb->display() : "", &bench_kib);
  unsigned long window = 0;
  long own_peak_kib = 0;
  std::optional<int> exit_code;
  while (!exit_code) {
    const double now = Seconds(Clock::now() - start);
    if (now > 600) break;
    if (probe && probe->connected() && !first_frame) {
      if (!window) window = probe->FindWindowByTitle(kWindowTitle);
      if (window) {
        const testing::X11Probe::Geometry g = probe->WindowGeometry(window);
        if (g.viewable) {
          // Xvfb shows black until the first frame is presented.
          const std::vector<uint32_t> pixels = probe->Capture(g.x, g.y, g.width, g.height);
          if (std::any_of(pixels.begin(), pixels.end(), [](uint32_t p) { return p != 0; })) first_frame = now;
        }
      }
    }
    std::error_code ignored;
    if (!offer && std::filesystem::file_size(profiles, ignored) > 0 && !ignored) {
      offer = now;
      // config.cfg is written back once as it is loaded, before the Hello; the save comes later.
      settings_before = IdentityOf(s.Install("config.cfg"));
    }
    if (!fetching && Exists(s.Install(package_name + ".part"))) fetching = now;
    if (!verified && Exists(s.Install(package_name))) verified = now;
    if (verified && !began && TemporaryExecutableExists(s.Install(""))) began = now;
    if (!swapped && IdentityOf(s.Install(kHostExecutableName)) != host_before) swapped = now;
    if (offer && !saved && IdentityOf(s.Install("config.cfg")) != settings_before) saved = now;
    if (!host_started && Exists(s.Install("host-runs.log"))) host_started = now;
    if (const long own = OwnPeakKib(updater->pid())) own_peak_kib = own;
    exit_code = updater->WaitFor(std::chrono::milliseconds(0));
    if (exit_code) ended = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(first_frame || !probe ? 1 : 2));
  }
  probe.reset();
  const bool updated = SameFiles(s.Install(kHostExecutableName), new_host);
  auto since_offer = [&](const std::optional<double>& t) { return t && offer ? *t - *offer : -1.0; };
  auto at = [](const std::optional<double>& t) { return t ? *t : -1.0; };
  std::printf("Update.exe, whole run (%s):\n", with_window ? "window on Xvfb" : "headless, Xvfb not found");
  std::printf("  exit code %d, host executable %s\n", exit_code.value_or(-1),
              updated ? "updated" : "NOT updated");
  if (with_window) std::printf("  %-44s %8.3f s\n", "start -> first frame", at(first_frame));
  std::printf("  %-44s %8.3f s\n", "start -> offer (Hello answered)", at(offer));
  std::printf("  %-44s %8.3f s\n", "offer -> body download started", since_offer(fetching));
  std::printf("  %-44s %8.3f s\n", "offer -> package verified", since_offer(verified));
  std::printf("  %-44s %8.3f s\n", "offer -> installation began", since_offer(began));
  std::printf("  %-44s %8.3f s\n", "offer -> new executable in place", since_offer(swapped));
  std::printf("  %-44s %8.3f s\n", "offer -> settings saved (completion)", since_offer(saved));
  std::printf("  %-44s %8.3f s\n", "start -> host application started", at(host_started));
  std::printf("  %-44s %8.3f s\n", "start -> exit", at(ended));
  std::printf("  %-44s %8.3f s\n", "processor time of the updater", updater->cpu_seconds());
  figures->peakMiB = MiB(updater->peak_rss_kib() * 1024.0);
  figures->ownPeakMiB = MiB(own_peak_kib * 1024.0);
  std::printf("  %-44s %8.1f MiB\n", "peak resident memory (wait4)", figures->peakMiB);
  std::printf("  %-44s %8.1f MiB\n", "  of the updater itself (VmHWM)", figures->ownPeakMiB);
  std::printf("  %-44s %8.1f MiB\n", "  this bench's own, when it started it", MiB(bench_kib * 1024.0));
  std::printf("  update.log:\n");
  PrintIndented(ReadText(s.Install(kUpdateLogName)));
  if (updated && swapped && offer) figures->offerToInPlace = *swapped - *offer;
  figures->firstFrame = first_frame;

  // The same installation again, now at the offered version: no download, the updater's own
  // footprint with its window.
  long no_update_bench_kib = 0;
  updater = StartUpdaterLean(s, with_window ? xvfb->display() : "", &no_update_bench_kib);
  const Clock::time_point no_update_start = Clock::now();
  std::optional<int> no_update_exit;
  own_peak_kib = 0;
  while (!no_update_exit && Clock::now() - no_update_start < std::chrono::seconds(120)) {
    if (const long own = OwnPeakKib(updater->pid())) own_peak_kib = own;
    no_update_exit = updater->WaitFor(std::chrono::milliseconds(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  figures->noUpdatePeakMiB = MiB(updater->peak_rss_kib() * 1024.0);
  figures->noUpdateOwnPeakMiB = MiB(own_peak_kib * 1024.0);
  std::printf("  %-44s %8.1f MiB (exit code %d)\n", "peak resident memory of a run without update",
              figures->noUpdatePeakMiB, no_update_exit.value_or(-1));
  std::printf("  %-44s %8.1f MiB\n", "  of the updater itself (VmHWM)", figures->noUpdateOwnPeakMiB);
  std::printf("  %-44s %8.1f MiB\n", "  this bench's own, when it started it",
              MiB(no_update_bench_kib * 1024.0));
  std::printf("  %-44s %+8.1f MiB (updater itself %+.1f MiB)   goal <= %.0f MiB\n\n",
              "update peak - no-update peak", figures->peakMiB - figures->noUpdatePeakMiB,
              figures->ownPeakMiB - figures->noUpdateOwnPeakMiB, kMemoryGoalMiB);
  figures->ok = exit_code == 0 && updated && no_update_exit == 0;
  return figures->ok;
}

const char* Verdict(bool held) { return held ? "yes" : "NO"; }

// Seconds from the start of a minimal SDL2 program to its window's first presented frame, seen
// from outside as the updater's is (Xvfb shows black until a frame is presented).
std::optional<double> MinimalWindowFirstFrame(const std::string& display) {
  testing::X11Probe probe(display);
  ChildOptions options;
  options.set.push_back("DISPLAY=" + display);
  options.output = Stream::kDiscard;
  options.errors = Stream::kDiscard;
  const Clock::time_point start = Clock::now();
  Child program(BinPath("minimal_sdl_window"), {}, options);
  unsigned long window = 0;
  std::optional<double> first_frame;
  while (!first_frame && Clock::now() - start < std::chrono::seconds(10)) {
    if (probe.connected()) {
      if (!window) window = probe.FindWindowByTitle("Minimal SDL2 window");
      if (window) {
        const testing::X11Probe::Geometry g = probe.WindowGeometry(window);
        if (g.viewable) {
          const std::vector<uint32_t> pixels = probe.Capture(g.x, g.y, g.width, g.height);
          if (std::any_of(pixels.begin(), pixels.end(), [](uint32_t p) { return p != 0; })) {
            first_frame = Seconds(Clock::now() - start);
          }
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  program.Kill();
  return first_frame;
}

int Run() {
  std::printf("Collecting this machine's binaries for the hosts...\n");
  const std::vector<std::string> padding = MachineExecutables();
  if (!InitializeStorageClient()) {
    std::fprintf(stderr, "the storage client did not start\n");
    return 1;
  }
  testing::Xvfb xvfb;
  const bool with_window = xvfb.Start(1024, 768);

  std::vector<SizeFigures> all;
  bool ok = true;
  for (size_t host_mib : kHostSizesMiB) {
    SizeFigures figures;
    ok = MeasureHostSize(host_mib, padding, with_window ? &xvfb : nullptr, &figures) && ok;
    all.push_back(figures);
  }
  TeardownStorageClient();
  // The reference for the first frame, measured the same way: the first start, and the best of
  // five.
  std::optional<double> minimal_first, minimal_best;
  if (with_window) {
    for (int run = 0; run < kRepeats; ++run) {
      const std::optional<double> frame = MinimalWindowFirstFrame(xvfb.display());
      if (!frame) continue;
      if (run == 0) minimal_first = frame;
      minimal_best = std::min(minimal_best.value_or(1e30), *frame);
    }
  }

  std::printf(
      "Summary (goals: update peak <= no-update peak + %.0f MiB; decode-and-write <= %.1f x a plain "
      "synced copy;\n offer -> in place <= download + %.1f s announcement + %.1f s; fetched with %d cuts "
      "<= %.2f x the package)\n\n",
      kMemoryGoalMiB, kDecodeWriteGoal, kAnnouncementSeconds, kOfferSlackSeconds, kCuts, kCutFetchGoal);
  std::printf(
      "| host | package | peak, update | peak, no update | difference | updater alone | held |"
      " decode-and-write / copy | held | offer -> in place | download + 1.2 s | held |"
      " fetched, %d cuts | held |\n",
      kCuts);
  std::printf("|---:|---:|---:|---:|---:|---:|---|---:|---|---:|---:|---|---:|---|\n");
  for (const SizeFigures& f : all) {
    if (f.packageBytes == 0) continue;
    const double difference = f.peakMiB - f.noUpdatePeakMiB;
    const double ratio = f.cold.DecodeWriteRatio();
    const double allowed = f.download.wall + kAnnouncementSeconds + kOfferSlackSeconds;
    const double cut_ratio = static_cast<double>(f.cutFetchedBytes) / static_cast<double>(f.packageBytes);
    const double own_difference = f.ownPeakMiB - f.noUpdateOwnPeakMiB;
    const bool memory_held =
        f.peakMiB > 0 && difference <= kMemoryGoalMiB && own_difference <= kMemoryGoalMiB;
    std::printf("| %zu MiB | %.1f MiB | %.1f MiB | %.1f MiB | %+.1f MiB | %+.1f MiB | %s | %.2f x | %s |",
                f.hostMiB, MiB(f.packageBytes), f.peakMiB, f.noUpdatePeakMiB, difference, own_difference,
                Verdict(memory_held), ratio, Verdict(ratio <= kDecodeWriteGoal));
    if (f.offerToInPlace) {
      std::printf(" %.2f s | %.2f s | %s%s |", *f.offerToInPlace, allowed,
                  Verdict(*f.offerToInPlace <= allowed), f.hostMiB == kOfferGoalHostMiB ? " (goal)" : "");
    } else {
      std::printf(" - | %.2f s | NO |", allowed);
    }
    std::printf(" %.4f x | %s |\n", cut_ratio, Verdict(cut_ratio > 0 && cut_ratio <= kCutFetchGoal));
  }
  std::printf(
      "\nAs a user meets it: the median of %d runs, each in a fresh process (memory not warmed by "
      "earlier rounds), on every\nprocessor and pinned to two (taskset -c 0,1); in brackets the best of %d "
      "in the bench's own process. Held: the fresh-process figure.\n\n",
      kRepeats, kRepeats);
  std::printf(
      "| host | decoder, one core | held | decode-and-write / copy | held | same, 2 processors | held |"
      " installation over the old host / copy | held |\n");
  std::printf("|---:|---:|---|---:|---|---:|---|---:|---|\n");
  for (const SizeFigures& f : all) {
    if (f.packageBytes == 0) continue;
    const double decoder = static_cast<double>(f.hostMiB << 20) / f.decode.cpu / 1e9;
    const double write_ratio = f.cold.DecodeWriteRatio();
    const double pinned_ratio = f.coldPinned.DecodeWriteRatio();
    const double install_ratio = f.cold.InstallRatio();
    std::printf("| %zu MiB | %.2f GB/s | %s | %.2f x (%.2f x) | %s | %.2f x | %s | %.2f x (%.2f x) | %s |\n",
                f.hostMiB, decoder, Verdict(decoder >= kDecoderGoalGBs), write_ratio,
                f.decodeWrite.wall / f.copy.wall, Verdict(write_ratio <= kDecodeWriteGoal), pinned_ratio,
                Verdict(pinned_ratio <= kPinnedDecodeWriteGoal), install_ratio, f.install.wall / f.copy.wall,
                Verdict(install_ratio <= kInstallGoal));
  }
  if (minimal_best) {
    std::printf(
        "\nFirst frame: a minimal SDL2 window %.3f s (first start %.3f s); goal: Update.exe <= %.1f x\n",
        *minimal_best, minimal_first.value_or(-1), kFirstFrameGoal);
    for (const SizeFigures& f : all) {
      if (!f.firstFrame) continue;
      std::printf("  %zu MiB run: %.3f s = %.2f x   %s\n", f.hostMiB, *f.firstFrame,
                  *f.firstFrame / *minimal_best, Verdict(*f.firstFrame <= kFirstFrameGoal * *minimal_best));
    }
  }
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace qx

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 5 && std::string(argv[1]) == "--once") return qx::RunOnce(argv[2], argv[3], argv[4]);
  return qx::Run();
}
