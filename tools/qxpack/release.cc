/*
 * Makes a whole release in memory and writes it out only once every object has been made and
 * checked. RunRelease checks the arguments, then Releaser::Run goes through fixed steps: Prepare
 * loads the inputs and picks the earlier releases, PackAndCheck adds the package, AddUpdater and
 * AddDelta add the optional objects, and WriteOutput lays everything out. The steps share
 * objects_, where the package must come first because the deltas and the manifest look it up
 * there. Each object is followed by its signature. A step that fails returns false with the reason
 * in `error`, and Run stops there.
 */
#include "release.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "codec/package_file.h"
#include "delta/differ.h"
#include "delta/format.h"
#include "delta/patch.h"
#include "object_keys.h"
#include "package/signature.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/signing.h"
#include "progress_bar.h"
#include "storage/endpoint.h"
#include "updater_file.h"

namespace qx::tools {
namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

// 65,536 bytes short of 2 GiB, the round figure the error messages give.
constexpr size_t kMaxPackageInput = 0x7FFF0000;

struct Failure {
  std::string message;
};

// One object as the buckets hold it.
struct ReleaseObject {
  std::string key;
  Bytes bytes;
  std::string note;       // what it is, for the summary
  uint64_t unpacked = 0;  // the size of what it carries, for the ratio; 0 for a signature or the updater
  ReleaseObjectKind kind = ReleaseObjectKind::kPackage;  // what its signature is checked as
};

// Only the path is kept here; AddDelta reads the bytes when their turn comes, so the old
// executables are not all in memory at once.
struct EarlierRelease {
  ReleaseVersion version;
  fs::path executable;
};

std::string Percent(uint64_t part, uint64_t whole) {
  char text[32];
  // 300 of 1200 gives "25.0%"; a whole of 0 gives "0.0%" rather than a division by zero.
  std::snprintf(text, sizeof text, "%.1f%%", whole == 0 ? 0.0 : 100.0 * double(part) / double(whole));
  return text;
}

std::string Sha256Hex(const Bytes& bytes) { return DigestHex(platform::Sha256(bytes.data(), bytes.size())); }

bool ReadFile(const fs::path& path, Bytes* data, std::string* error) {
  const platform::Status status = platform::DefaultFileSystem()->ReadFile(path.string(), data);
  if (status.ok()) return true;
  *error = "cannot read " + path.string() + ": " + status.message();
  return false;
}

// A file that is missing or cannot be read counts as different, and the reason is dropped: callers
// only need to know whether the bytes are already there.
bool SameFileBytes(const fs::path& path, const Bytes& bytes) {
  Bytes existing;
  std::string ignored;
  return fs::is_regular_file(path) && ReadFile(path, &existing, &ignored) && existing == bytes;
}

// Writes a file atomically, leaving one that already holds these bytes alone.
bool WriteFile(const fs::path& path, const Bytes& bytes, std::string* error) {
  if (SameFileBytes(path, bytes)) return true;
  std::error_code made;
  // The result in `made` is not looked at; the status of the write below decides whether this
  // succeeded.
  fs::create_directories(path.parent_path(), made);
  const platform::Status status = platform::WriteFileAtomically(*platform::DefaultFileSystem(), path.string(),
                                                                bytes.data(), bytes.size());
  if (status.ok()) return true;
  *error = "cannot write " + path.string() + ": " + status.message();
  return false;
}

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The earlier releases: each folder of `releases` named by a version, holding the executable as
// it was shipped (the file of the new executable's name, or the folder's only file).
bool FindEarlierReleases(const fs::path& releases, const std::string& name,
                         std::vector<EarlierRelease>* found, std::string* error) {
  std::error_code failed;
  if (!fs::exists(releases, failed)) return true;  // the first release
  for (const fs::directory_entry& entry : fs::directory_iterator(releases, failed)) {
    ReleaseVersion version;
    // Anything not named exactly like a version is passed over, so a folder "notes" or "02.6.0" is
    // no release and no error.
    if (!entry.is_directory() || !ParseReleaseVersion(entry.path().filename().string(), &version)) continue;
    fs::path executable = entry.path() / name;
    if (!fs::is_regular_file(executable)) {
      // The executable may have had another name in that release. A single file is then taken to
      // be it; with none or several there is no telling, and the run fails rather than make a
      // delta from the wrong file.
      std::vector<fs::path> files;
      for (const fs::directory_entry& file : fs::directory_iterator(entry.path(), failed)) {
        if (file.is_regular_file()) files.push_back(file.path());
      }
      if (files.size() != 1) {
        *error = entry.path().string() + " holds no " + name + " and not exactly one other file";
        return false;
      }
      executable = files.front();
    }
    found->push_back({version, executable});
  }
  // A folder that cannot be opened gives an iterator already at its end, so the loop above does
  // nothing and the failure shows only here.
  if (failed) {
    *error = "cannot list " + releases.string() + ": " + failed.message();
    return false;
  }
  // Newest first, by swapping the arguments: Prepare relies on this order when it takes the first
  // few as the latest.
  std::sort(found->begin(), found->end(),
            [](const EarlierRelease& a, const EarlierRelease& b) { return IsEarlier(b.version, a.version); });
  return true;
}

// Carries one release from its options to the output. It serves for a single Run, since objects_,
// earlier_ and skipped_ are only ever added to.
class Releaser {
 public:
  explicit Releaser(const ReleaseOptions& options) : options_(options) {}

  int Run();

 private:
  bool Prepare(std::string* error);
  bool ReadUpdater(std::string* error);
  bool PackAndCheck(std::string* error);
  bool AddUpdater(std::string* error);
  bool AddSignature(const ReleaseObject& object, std::string* error);
  bool AddDelta(const EarlierRelease& earlier, std::string* error);
  bool WriteOutput(std::string* error);
  bool IsObjectOfThisRelease(const std::string& key) const;
  void RemoveStaleObjects();
  std::string Summary() const;
  std::string Manifest() const;

  // A reference, so the caller's options must outlive this object.
  const ReleaseOptions& options_;
  ReleaseVersion version_;
  std::string packageKey_;
  // Base64 of the public point derived from the signing key; each signature, new or kept, is
  // verified against it.
  std::string publicKey_;
  Bytes executable_;
  // Empty when no updater is shipped, which is what Run tests before calling AddUpdater.
  Bytes updater_;
  std::string updaterKind_;  // "Windows x64"
  // Newest first, at most options_.deltas of them, each earlier than version_.
  std::vector<EarlierRelease> earlier_;
  // The package, its signature, then the updater and the deltas, each with its signature right
  // after it. front() is the package from PackAndCheck onwards.
  std::vector<ReleaseObject> objects_;
  std::vector<std::string> skipped_;  // the deltas not made, and why, for the summary
};

bool Releaser::Prepare(std::string* error) {
  if (!ParseReleaseVersion(options_.version, &version_)) {
    *error = "the version " + options_.version + " is not MAJOR.MINOR.BUILD";
    return false;
  }
  packageKey_ = PackageKeyFor(version_);
  ReleaseVersion named;
  if (!CheckReleaseObjectKey(packageKey_, ReleaseObjectKind::kPackage, &named, error)) return false;
  if (!ReadFile(options_.executable, &executable_, error)) return false;
  if (executable_.empty() || executable_.size() > kMaxPackageInput) {
    *error = options_.executable + " is empty or larger than a package holds (2 GiB)";
    return false;
  }
  // Must come after the executable is read, because ReadUpdater compares the two.
  if (!options_.updater.empty() && !ReadUpdater(error)) return false;
  Bytes point;
  const platform::Status key = platform::SigningKeyPublicPoint(options_.signingKey, &point);
  if (!key.ok()) {
    *error = key.message();
    return false;
  }
  publicKey_ = EncodeBase64(point.data(), point.size());

  const std::string name = fs::path(options_.executable).filename().string();
  std::vector<EarlierRelease> all;
  if (!FindEarlierReleases(options_.releases, name, &all, error)) return false;
  for (const EarlierRelease& release : all) {
    // The version being released is never a base for a delta, and its folder must hold the same
    // bytes. An executable that cannot be read there counts as another one and stops the run.
    if (release.version == version_) {
      // Released before: only a re-run with the very same executable.
      if (!SameFileBytes(release.executable, executable_)) {
        *error = "version " + VersionText(version_) + " was released before with another executable (" +
                 release.executable.string() + "); a new build takes a new version";
        return false;
      }
    } else if (IsEarlier(release.version, version_) && earlier_.size() < options_.deltas) {
      // Later releases are left out: for 2.5.1 with 2.6.0, 2.5.0 and 2.4.0 in the folder and a
      // limit of 1, only 2.5.0 is taken.
      earlier_.push_back(release);
    }
  }
  return true;
}

// The updater goes out as it is; it must be an executable, and not the host application given
// in its place (every machine would start that for the updater's self-check).
bool Releaser::ReadUpdater(std::string* error) {
  if (!ReadFile(options_.updater, &updater_, error)) return false;
  if (updater_.size() > kMaxPackageInput) {
    *error = "the updater " + options_.updater + " is larger than 2 GiB";
    return false;
  }
  if (updater_ == executable_) {
    *error = "the updater " + options_.updater + " is the host executable itself; --updater takes Update.exe";
    return false;
  }
  std::string why;
  // On success this also fills updaterKind_, which AddUpdater puts in the summary.
  if (!CheckUpdaterExecutable(updater_, &updaterKind_, &why)) {
    *error = "the updater " + options_.updater + " is not an executable to ship: " + why;
    return false;
  }
  return true;
}

bool Releaser::PackAndCheck(std::string* error) {
  unsigned threads = options_.threads;
  // hardware_concurrency may return 0 when the number is not known, so at least one thread is
  // asked for.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  ReleaseObject package{packageKey_, {}, "package " + VersionText(version_), executable_.size()};
  {
    // The block ends the bar's life, and with it its line on the terminal, before anything else
    // can be printed.
    ProgressBar bar("packing", options_.showProgress);
    package.bytes = BuildPackage(
        executable_.data(), executable_.size(), threads,
        [&](size_t done, size_t total) { bar.Update(done, total); },
        options_.best ? BlockCoder::kOptimal : BlockCoder::kGreedy);
  }
  // Decoded as the updater will, before it is handed out.
  size_t at = 0;
  bool same = true;
  const platform::Status decoded =
      DecodePackage(package.bytes.data(), package.bytes.size(), [&](const uint8_t* data, size_t size) {
        // Compares piece by piece, so no second copy of the executable is needed. The size test
        // keeps memcmp within the executable, and testing `same` first matters: after a mismatch
        // `at` may have passed the end, and the subtraction would wrap.
        same =
            same && size <= executable_.size() - at && std::memcmp(data, executable_.data() + at, size) == 0;
        at += size;
        return same;
      });
  // The last test catches output that is right but too short: for 1000 bytes, pieces of 600 and
  // 400 bring `at` to 1000, while 600 alone would match and still fail here.
  if (!decoded.ok() || !same || at != executable_.size()) {
    *error = "the new package does not decode to the executable";
    return false;
  }
  objects_.push_back(std::move(package));
  return AddSignature(objects_.back(), error);
}

// The updater object beside the package, signed over its own key like a package.
bool Releaser::AddUpdater(std::string* error) {
  // The unpacked size of 0 leaves the ratio blank in the summary, as the updater is shipped
  // unpacked.
  objects_.push_back(
      {UpdaterObjectKey(packageKey_), updater_, "updater " + updaterKind_, 0, ReleaseObjectKind::kUpdater});
  return AddSignature(objects_.back(), error);
}

// Signs an object for its key and checks the signature as the updater will. A signature already
// in the output that verifies for the same bytes is kept, so a re-run writes the same bytes
// (an ECDSA signature differs at every signing).
bool Releaser::AddSignature(const ReleaseObject& object, std::string* error) {
  ReleaseVersion named;
  // The last check of the key before it is signed, made for the kind of the object, so a delta's
  // key cannot pass as a package's.
  if (!CheckReleaseObjectKey(object.key, object.kind, &named, error)) return false;
  ReleaseObject signature{object.key + ".sig", {}, "signature", 0, object.kind};
  // The first signature that verifies, in the order of the buckets, is used for all of them. One
  // left from other bytes or another key does not verify and is passed over.
  for (const std::string& bucket : options_.buckets) {
    Bytes existing;
    std::string ignored;
    const fs::path path = fs::path(options_.output) / bucket / signature.key;
    if (fs::is_regular_file(path) && ReadFile(path, &existing, &ignored) &&
        VerifyPackageSignature(publicKey_, object.key, object.bytes.data(), object.bytes.size(),
                               existing.data(), existing.size())) {
      signature.bytes = existing;
      break;
    }
  }
  if (signature.bytes.empty()) {
    // The message is formed from the key as well as the bytes, so the key must be final before
    // this point.
    const Bytes message = SignedPackageMessage(object.key, object.bytes.data(), object.bytes.size());
    platform::EcdsaP256Signature made{};
    const platform::Status signed_ =
        platform::SignEcdsaP256(options_.signingKey, message.data(), message.size(), &made);
    if (!signed_.ok()) {
      *error = signed_.message();
      return false;
    }
    signature.bytes.assign(made.begin(), made.end());
  }
  // Verifies a kept signature and a new one alike, with the same call the search above uses.
  if (!VerifyPackageSignature(publicKey_, object.key, object.bytes.data(), object.bytes.size(),
                              signature.bytes.data(), signature.bytes.size())) {
    *error = "the signature of " + object.key + " does not verify";
    return false;
  }
  // Must stay the last step: `object` usually refers to an element of objects_, and growing the
  // vector may move the elements and leave that reference dangling.
  objects_.push_back(std::move(signature));
  return true;
}

bool Releaser::AddDelta(const EarlierRelease& earlier, std::string* error) {
  Bytes old;
  if (!ReadFile(earlier.executable, &old, error)) return false;
  if (old == executable_) return true;  // nothing to update
  // Beyond the size a delta can handle, none is made and the release goes on; unlike a delta that
  // is too large, this leaves no line in the summary.
  if (old.size() > kLargestDeltaExecutable || executable_.size() > kLargestDeltaExecutable) return true;
  unsigned threads = options_.threads;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  ReleaseObject delta;
  {
    ProgressBar bar("delta from " + VersionText(earlier.version), options_.showProgress);
    delta.bytes = MakeDelta(old.data(), old.size(), executable_.data(), executable_.size(), threads,
                            [&](uint64_t done, uint64_t total) { bar.Update(done, total); });
  }
  MemoryBytes delta_bytes(delta.bytes.data(), delta.bytes.size()), old_bytes(old.data(), old.size());
  size_t at = 0;
  bool same = true;
  const platform::Status applied =
      ApplyDelta(delta_bytes, old_bytes, nullptr, [&](const uint8_t* data, size_t size) {
        // The same running comparison as in PackAndCheck, here on the result of applying the delta
        // to the old executable.
        same =
            same && size <= executable_.size() - at && std::memcmp(data, executable_.data() + at, size) == 0;
        at += size;
        return same;
      });
  if (!applied.ok() || !same || at != executable_.size()) {
    *error = "the delta from " + VersionText(earlier.version) + " does not apply";
    return false;
  }
  // A delta no smaller than the package saves nothing: the installations of that release take the
  // package.
  if (delta.bytes.size() >= objects_.front().bytes.size()) {
    // Returning true keeps the release going. With a package of 5,000,000 bytes, a delta of
    // 5,000,000 is dropped and one of 4,999,999 is kept.
    skipped_.push_back("no delta from " + VersionText(earlier.version) + ": " +
                       std::to_string(delta.bytes.size()) + " bytes, not smaller than the package");
    return true;
  }
  // The key names the bytes the delta starts from, not their version, so it is computed from the
  // old file as read here.
  delta.key = DeltaObjectKey(packageKey_, platform::Sha256(old.data(), old.size()));
  delta.note = "delta from " + VersionText(earlier.version);
  delta.unpacked = executable_.size();
  delta.kind = ReleaseObjectKind::kDelta;
  objects_.push_back(std::move(delta));
  return AddSignature(objects_.back(), error);
}

std::string Releaser::Manifest() const {
  std::string text =
      "# qxserver manifest of release " + VersionText(version_) + ", written by qxpack release\n";
  text += "version = " + VersionText(version_) + "\n";
  // The size of the package as it is stored, not of the executable inside it.
  text += "size_bytes = " + std::to_string(objects_.front().bytes.size()) + "\n";
  // A full rollout is written by leaving both rollout lines out.
  if (options_.rolloutPercent < 100) {
    char percent[32];
    // Two decimals, then the needless ones are cut: "12.50" becomes "12.5" and "25.00" becomes
    // "25". The point stops the loop, so "10.00" ends as "10" and not "1", and "0.00" as "0".
    std::snprintf(percent, sizeof percent, "%.2f", options_.rolloutPercent);
    std::string shown = percent;
    while (shown.back() == '0') shown.pop_back();
    if (shown.back() == '.') shown.pop_back();
    text += "rollout_percent = " + shown + "\n";
    text += "rollout_seed = " + VersionText(version_) + "\n";
  }
  return text;
}

std::string Releaser::Summary() const {
  std::string text;
  char line[512];
  std::snprintf(line, sizeof line, "%-20s %10s %8s  %-64s  %s\n", "object", "bytes", "ratio", "SHA-256",
                "key");
  text += line;
  for (const ReleaseObject& object : objects_) {
    // A package of 300 bytes for an executable of 1200 shows 25.0%. The text from Percent is a
    // temporary that lives until the end of this call, so its c_str() must not be kept beyond it.
    std::snprintf(line, sizeof line, "%-20s %10zu %8s  %s  %s\n", object.note.c_str(), object.bytes.size(),
                  object.unpacked == 0 ? "" : Percent(object.bytes.size(), object.unpacked).c_str(),
                  Sha256Hex(object.bytes).c_str(), object.key.c_str());
    text += line;
  }
  // The executable is not an object of the release; its size and digest are listed for comparison.
  std::snprintf(line, sizeof line, "%-20s %10zu %8s  %s\n", "executable", executable_.size(), "",
                Sha256Hex(executable_).c_str());
  text += line;
  for (const std::string& skipped : skipped_) text += skipped + "\n";
  return text;
}

// Signatures are in objects_ too, so they are recognised by their own keys.
bool Releaser::IsObjectOfThisRelease(const std::string& key) const {
  return std::any_of(objects_.begin(), objects_.end(),
                     [&](const ReleaseObject& object) { return object.key == key; });
}

// Objects of this version left in the output by an earlier run with other options (an updater no
// longer shipped, a delta from a release no longer among the last ones) would be uploaded with
// this release: they go. Said on standard output only, so that the summary of a re-run stays the
// same.
void Releaser::RemoveStaleObjects() {
  const fs::path out(options_.output);
  for (const std::string& bucket : options_.buckets) {
    // For "qx/2/6.0.BIN" the folder is BUCKET/qx/2 in the output and `name` is "6.0.BIN".
    const fs::path folder = (out / bucket / packageKey_).parent_path();
    const std::string name = fs::path(packageKey_).filename().string();
    std::error_code failed;
    // If the folder does not exist yet, the iterator is at its end at once and there is nothing to
    // remove.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, failed)) {
      const std::string file = entry.path().filename().string();
      // generic_string gives forward slashes on Windows too, as the keys in objects_ have them.
      const std::string key = (fs::path(packageKey_).parent_path() / file).generic_string();
      // The dot after the name limits this to objects that hang on this package: "6.0.BIN.sig"
      // matches, while "6.0.BIN" itself and "6.1.BIN.sig" do not. Files with ".qx-" in their names
      // are left alone.
      if (!entry.is_regular_file() || file.compare(0, name.size() + 1, name + ".") != 0 ||
          IsObjectOfThisRelease(key) || file.find(".qx-") != std::string::npos) {
        continue;
      }
      std::error_code removed;
      if (fs::remove(entry.path(), removed)) {
        std::printf("removed %s/%s: an object of an earlier run that this release does not have\n",
                    bucket.c_str(), key.c_str());
      }
    }
  }
}

bool Releaser::WriteOutput(std::string* error) {
  const fs::path out(options_.output);
  RemoveStaleObjects();
  for (const std::string& bucket : options_.buckets) {
    for (const ReleaseObject& object : objects_) {
      if (!WriteFile(out / bucket / object.key, object.bytes, error)) return false;
    }
  }
  // The manifest comes after the objects, so if one of them cannot be written, the manifest is not
  // yet replaced by one that announces this release.
  if (!WriteFile(out / "manifest.txt", TextBytes(Manifest()), error)) return false;
  if (!WriteFile(out / "summary.txt", TextBytes(Summary()), error)) return false;
  // The next release finds this one among the earlier releases.
  const fs::path shipped =
      fs::path(options_.releases) / VersionText(version_) / fs::path(options_.executable).filename();
  // Comes last, because from here on Prepare refuses another executable for this version; a run
  // that failed earlier does not use the version up.
  return WriteFile(shipped, executable_, error);
}

int Releaser::Run() {
  std::string error;
  // The order matters and the first failure ends the chain: Prepare fills updater_ before it is
  // tested, and the package goes into objects_ ahead of the updater.
  if (!Prepare(&error) || !PackAndCheck(&error) || (!updater_.empty() && !AddUpdater(&error))) {
    std::fprintf(stderr, "qxpack: %s\n", error.c_str());
    return 1;
  }
  // Needs the package in place, since AddDelta compares each delta's size with it.
  for (const EarlierRelease& earlier : earlier_) {
    if (!AddDelta(earlier, &error)) {
      std::fprintf(stderr, "qxpack: %s\n", error.c_str());
      return 1;
    }
  }
  if (!WriteOutput(&error)) {
    std::fprintf(stderr, "qxpack: %s\n", error.c_str());
    return 1;
  }
  std::printf("release %s: %zu objects in %zu buckets under %s\n\n%s\nmanifest (%s):\n%s",
              VersionText(version_).c_str(), objects_.size(), options_.buckets.size(),
              options_.output.c_str(), Summary().c_str(),
              (fs::path(options_.output) / "manifest.txt").string().c_str(), Manifest().c_str());
  return 0;
}

}  // namespace

// Wrong arguments return 2 before any file is read or written; what fails after that returns 1.
int RunRelease(const ReleaseOptions& options) {
  if (options.buckets.empty()) {
    std::fprintf(stderr, "qxpack: no bucket to lay the objects out for\n");
    return 2;
  }
  for (const std::string& bucket : options.buckets) {
    if (!IsValidBucketName(bucket)) {
      std::fprintf(stderr, "qxpack: %s is not a bucket name (3 to 63 of a-z, 0-9 and '-')\n", bucket.c_str());
      return 2;
    }
  }
  // Written as a negated range so that a NaN, for which both comparisons are false, is refused
  // too.
  if (!(options.rolloutPercent >= 0 && options.rolloutPercent <= 100)) {
    std::fprintf(stderr, "qxpack: the rollout share is a percentage from 0 to 100\n");
    return 2;
  }
  return Releaser(options).Run();
}

}  // namespace qx::tools
