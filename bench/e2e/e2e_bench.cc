// A whole update of a 100 MiB host executable from qxstore on loopback.
//
// First the steps of an installation, called here one by one and timed: the download from
// qxstore, the signature check, the decoding, the writing, the installation as the updater runs
// it, and a plain copy of the same bytes for reference. Then the real Update.exe from start to
// end (with its window on a virtual X server when Xvfb is there): when the offer came, when the
// new executable was in place, when the settings were saved, the first frame, and its peak
// memory against the package size.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "package/compress_lz77.h"
#include "package/package_download.h"
#include "package/package_file.h"
#include "package/package_install.h"
#include "package/package_update.h"
#include "package/signature.h"
#include "platform/fs.h"
#include "run/run_state.h"
#include "settings/deployment_settings.h"
#include "settings/settings_record.h"
#include "support/update_scenario.h"
#include "support/x11_probe.h"
#include "ui/progress_frame.h"

namespace qx {
namespace {

using Clock = std::chrono::steady_clock;
using qx::testing::BinPath;
using qx::testing::ReadBytes;
using qx::testing::UpdateScenario;
using qx::testing::WriteBytes;

constexpr size_t kHostSize = size_t{100} << 20;
constexpr const char* kObjectKey = "qx/2/6.0.BIN";
constexpr int32_t kEnglish = 1033;
constexpr int kRepeats = 3;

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
struct Timing {
  double wall = 1e30;
  double cpu = 1e30;
};

Timing Time(const std::function<void()>& work) {
  const double cpu = CpuSeconds();
  const Clock::time_point start = Clock::now();
  work();
  return Timing{Seconds(Clock::now() - start), CpuSeconds() - cpu};
}
// The best of a few runs: the fastest run is the least disturbed.
Timing BestOf(int runs, const std::function<void()>& work) {
  Timing best;
  for (int i = 0; i < runs; ++i) {
    const Timing t = Time(work);
    best.wall = std::min(best.wall, t.wall);
    best.cpu = std::min(best.cpu, t.cpu);
  }
  return best;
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

// The sample host at `version` followed by the machine's executables up to kHostSize: it still
// runs (the loader maps only what the program headers name) and records that it ran.
void MakeHost(const std::string& version, const std::vector<std::string>& padding, const std::string& path) {
  std::vector<uint8_t> host = ReadBytes(BinPath("sample-host-" + version));
  for (const std::string& file : padding) {
    if (host.size() >= kHostSize) break;
    std::vector<uint8_t> bytes = ReadBytes(file);
    host.insert(host.end(), bytes.begin(), bytes.end());
  }
  host.resize(kHostSize);
  WriteBytes(path, host);
  std::filesystem::permissions(path, std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec,
                               std::filesystem::perm_options::add);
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

void Row(const char* what, const Timing& t, double bytes) {
  std::printf("  %-40s %8.3f s %8.1f MiB/s   cpu %7.3f s %8.1f MiB/s\n", what, t.wall, MiB(bytes) / t.wall,
              t.cpu, MiB(bytes) / t.cpu);
}

// Processor time a running process has used so far, from /proc (fields 14 and 15 of stat).
double ProcessCpuSeconds(pid_t pid) {
  std::string stat = qx::testing::ReadText("/proc/" + std::to_string(pid) + "/stat");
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

// Sets up the run state as the session does when it announces version 2.6.0.
void AnnounceOffer(size_t package_size) {
  RunState& state = TheRunState();
  TheSettingsRecord().setLanguage(kEnglish);
  TheSettingsRecord().setVersion(2, 5, 9999);
  std::memset(state.PackageKey, 0, sizeof state.PackageKey);
  std::strcpy(state.PackageKey, kObjectKey);
  state.OfferedVersion = Version{2, 6, 0};
  state.ExpectedPackageSize.store(static_cast<float>(package_size));
  state.UpdateState.store(kUpdateDue, std::memory_order_release);
}

int Run() {
  UpdateScenario s;
  std::printf("Building two 100 MiB host executables from this machine's binaries...\n");
  const std::vector<std::string> padding = MachineExecutables();
  const std::string old_host = s.Work("host-2.5.9999");
  const std::string new_host = s.Work("host-2.6.0");
  MakeHost("2.5.9999", padding, old_host);
  MakeHost("2.6.0", padding, new_host);

  s.MakeSigningKey();
  const std::string package = s.Work("2.6.0.BIN");
  const double pack_seconds = Time([&] { s.PackFile(new_host, package); }).wall;
  const std::string signature = s.Sign(package, kObjectKey);
  const size_t package_size = std::filesystem::file_size(package);
  for (const char* bucket : {UpdateScenario::kBucketCn, UpdateScenario::kBucketHk}) {
    s.Publish(bucket, kObjectKey, package);
    s.Publish(bucket, std::string(kObjectKey) + ".sig", signature);
  }
  s.StartStore();
  s.StartUpdateServer("2.6.0", package_size);
  if (s.store_port() == 0 || s.server_port() == 0) {
    std::fprintf(stderr, "qxstore or qxserver did not start\n");
    return 1;
  }
  s.WriteUpdateIni();

  std::printf("host executable  %zu bytes (%.1f MiB)\n", kHostSize, MiB(kHostSize));
  std::printf("package          %zu bytes (%.1f MiB, %.1f %% of the host), packed in %.2f s by qxpack\n\n",
              package_size, MiB(package_size), 100.0 * package_size / kHostSize, pack_seconds);

  // The steps, one by one, in this process.
  platform::FileSystem& fs = *platform::DefaultFileSystem();
  const DeploymentSettings settings = LoadDeploymentSettings(fs, s.Install("update.ini"));
  AnnounceOffer(package_size);
  if (!InitializeStorageClient()) {
    std::fprintf(stderr, "the storage client did not start\n");
    return 1;
  }
  std::unique_ptr<PackageDownload> download;
  const double store_cpu_before = ProcessCpuSeconds(s.store()->pid());
  const Timing download_time = Time([&] { download = DownloadPackage(settings); });
  const double store_cpu = ProcessCpuSeconds(s.store()->pid()) - store_cpu_before;
  if (!download || download->size != package_size) {
    std::fprintf(stderr, "the download failed\n");
    return 1;
  }
  bool verified = false;
  const Timing verify_time = BestOf(kRepeats, [&] {
    verified = VerifyPackageSignature(settings.publicKey, kObjectKey, download->image.data(), download->size,
                                      download->signature.data(), download->signature.size());
  });
  CCompressLZ77 codec;
  uint64_t checksum = 0;
  PackageError decoded = PackageError::kBadBlock;
  const Timing decode_time = BestOf(kRepeats, [&] {
    decoded =
        DecodePackage(download->image.data(), download->size, codec, [&](const uint8_t* block, size_t size) {
          checksum += block[0] + block[size - 1];
          return true;
        });
  });
  const std::string scratch = s.Work("scratch");
  std::filesystem::create_directories(scratch);
  bool decode_written = false;
  const Timing decode_write_time = BestOf(kRepeats, [&] {
    std::unique_ptr<platform::WritableFile> file;
    if (!fs.NewWritableFile(scratch + "/decoded", &file).ok()) return;
    const PackageError error =
        DecodePackage(download->image.data(), download->size, codec,
                      [&](const uint8_t* block, size_t size) { return file->Append(block, size).ok(); });
    decode_written = error == PackageError::kNone && file->Sync().ok();
    decode_written = file->Close().ok() && decode_written;
  });
  bool copied = false;
  const Timing copy_time = BestOf(kRepeats, [&] { copied = CopyFileSynced(new_host, scratch + "/copy"); });
  if (!verified || decoded != PackageError::kNone || !decode_written || !copied ||
      ReadBytes(scratch + "/decoded") != ReadBytes(new_host)) {
    std::fprintf(stderr, "a step failed: verified %d, decoded %d, written %d, copied %d\n", verified,
                 decoded == PackageError::kNone, decode_written, copied);
    return 1;
  }
  bool kept = false;
  const Timing keep_time = BestOf(kRepeats, [&] {
    kept = platform::CopyFileAtomically(fs, old_host, scratch + "/prev").ok();
  });
  if (!kept) {
    std::fprintf(stderr, "keeping the previous executable failed\n");
    return 1;
  }
  std::filesystem::remove(scratch + "/prev");
  std::filesystem::remove(scratch + "/decoded");
  std::filesystem::remove(scratch + "/copy");
  std::filesystem::copy_file(old_host, scratch + "/" + kHostExecutableName);
  const Timing install_time =
      Time([&] { verified = InstallPackage(fs, scratch + "/", settings, std::move(download)); });
  TeardownStorageClient();
  if (!verified || ReadBytes(scratch + "/" + kHostExecutableName) != ReadBytes(new_host)) {
    std::fprintf(stderr, "the installation failed\n");
    return 1;
  }
  std::filesystem::remove_all(scratch);

  const Timing write_time{decode_write_time.wall - decode_time.wall, decode_write_time.cpu - decode_time.cpu};
  std::printf("Steps in this process (verification, decoding, copies: best of %d):\n", kRepeats);
  Row("download from qxstore (loopback)", download_time, package_size);
  std::printf("    (qxstore's own processor time for it: %.3f s)\n", store_cpu);
  Row("verification (SHA-256 + ECDSA P-256)", verify_time, package_size);
  Row("decoding, to memory", decode_time, kHostSize);
  Row("writing (decode and write - decoding)", write_time, kHostSize);
  Row("decode and write, to a synced file", decode_write_time, kHostSize);
  Row("plain copy of the same bytes, synced", copy_time, kHostSize);
  std::printf("  %-40s %8.2f (cpu %.2f)\n", "decode-and-write / plain copy",
              decode_write_time.wall / copy_time.wall, decode_write_time.cpu / copy_time.cpu);
  Row("keep prev (streamed atomic copy)", keep_time, kHostSize);
  Row("installation as the updater does it", install_time, kHostSize);
  std::printf("    (verification, package file, decode and write, keep prev, swap)\n\n");

  // The real updater, start to end.
  std::filesystem::copy_file(old_host, s.Install("Quarrytone.exe"),
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(s.Install("Quarrytone.exe"), std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  s.WriteRecord(2, 5, 9999, kEnglish);
  const FileIdentity host_before = IdentityOf(s.Install("Quarrytone.exe"));
  FileIdentity settings_before = IdentityOf(s.Install("config.cfg"));
  const std::string profiles = s.Work("profiles.jsonl");

  testing_support::Xvfb xvfb;
  const bool with_window = xvfb.Start(1024, 768);
  std::unique_ptr<testing_support::X11Probe> probe;
  if (with_window) probe = std::make_unique<testing_support::X11Probe>(xvfb.display());

  std::optional<double> first_frame, offer, swapped, saved, host_started, ended;
  const Clock::time_point start = Clock::now();
  std::unique_ptr<qx::testing::Child> updater = s.StartUpdater(with_window ? xvfb.display() : "");
  unsigned long window = 0;
  std::optional<int> exit_code;
  while (!exit_code) {
    const double now = Seconds(Clock::now() - start);
    if (now > 600) break;
    if (probe && probe->connected() && !first_frame) {
      if (!window) window = probe->FindWindowByTitle(kWindowTitle);
      if (window) {
        const testing_support::X11Probe::Geometry g = probe->WindowGeometry(window);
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
    if (!swapped && IdentityOf(s.Install("Quarrytone.exe")) != host_before) swapped = now;
    if (offer && !saved && IdentityOf(s.Install("config.cfg")) != settings_before) saved = now;
    if (!host_started && std::filesystem::exists(s.Install("host-runs.log"))) host_started = now;
    exit_code = updater->WaitFor(std::chrono::milliseconds(0));
    if (exit_code) ended = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(first_frame || !probe ? 1 : 2));
  }
  const bool updated = ReadBytes(s.Install("Quarrytone.exe")) == ReadBytes(new_host);
  auto at = [](const std::optional<double>& t) { return t ? *t : -1.0; };
  std::printf("Update.exe, whole run (%s):\n", with_window ? "window on Xvfb" : "headless, Xvfb not found");
  std::printf("  exit code %d, host executable %s\n", exit_code.value_or(-1),
              updated ? "updated" : "NOT updated");
  if (with_window) std::printf("  %-44s %8.3f s\n", "start -> first frame", at(first_frame));
  std::printf("  %-44s %8.3f s\n", "start -> offer (Hello answered)", at(offer));
  std::printf("  %-44s %8.3f s\n", "offer -> new executable in place", at(swapped) - at(offer));
  std::printf("  %-44s %8.3f s\n", "offer -> settings saved (completion)", at(saved) - at(offer));
  std::printf("  %-44s %8.3f s\n", "start -> host application started", at(host_started));
  std::printf("  %-44s %8.3f s\n", "start -> exit", at(ended));
  std::printf("  %-44s %8.3f s\n", "processor time of the updater", updater->cpu_seconds());
  const double peak = updater->peak_rss_kib() * 1024.0;
  std::printf("  %-44s %8.1f MiB = %.2f x the package, %.2f x the host\n", "peak resident memory", MiB(peak),
              peak / package_size, peak / kHostSize);
  std::printf(
      "  (offer -> in place runs: the 1 s announcement pause, download, verification, decoding and\n"
      "   writing, keep prev, swap; the steps above split it)\n");

  // The same installation again, now at the offered version: no download, the updater's own
  // footprint with its window.
  updater = s.StartUpdater(with_window ? xvfb.display() : "");
  const std::optional<int> no_update_exit = updater->WaitFor(std::chrono::seconds(120));
  std::printf("  %-44s %8.1f MiB (exit code %d)\n", "peak resident memory of a run without update",
              MiB(updater->peak_rss_kib() * 1024.0), no_update_exit.value_or(-1));
  (void)checksum;
  return exit_code == 0 && updated ? 0 : 1;
}

}  // namespace
}  // namespace qx

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return qx::Run();
}
