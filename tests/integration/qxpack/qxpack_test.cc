// qxpack as the publisher runs it: a real process on real files in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/package_file.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

using ToolRun = qx::testing::ChildRun;  // standard output and standard error together

const std::string kQxpack = std::string(QX_BIN_DIR) + "/qxpack";

// The first line of `output` with its line feed; "" when there is no whole line.
std::string FirstLine(const std::string& output) {
  const size_t end = output.find('\n');
  return end == std::string::npos ? "" : output.substr(0, end + 1);
}

// Unlike the settings tests, the tool is not given the folder as its working directory, so every
// file argument has to go through Path().
class Qxpack : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }

  // Messages and results arrive in one string here. A test that needs standard output alone calls
  // RunToEnd itself with Stream::kDiscard.
  ToolRun Qx(const std::vector<std::string>& args) const { return qx::testing::RunToEnd(kQxpack, args); }

  static std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // A missing file reads as empty. Tests that care about the difference check fs::exists.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
  }
  static void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }

  struct Host {
    std::string name;
    std::vector<uint8_t> data;
  };
  // Host executables of every shape; the last one is a real executable.
  static std::vector<Host> Hosts() {
    // The seed is fixed, so every run packs the same bytes. 100000 bytes are one whole block of
    // 65536 and a partial one of 34464, with nothing for a compressor to gain.
    std::vector<uint8_t> random(100000);
    std::mt19937 rng(1);
    for (auto& b : random) b = static_cast<uint8_t>(rng());
    // The order matters: callers take cases.back() for the real executable, and the check after
    // the loop in the --best test relies on that host being packed last.
    return {
        {"one byte", {42}},
        {"exactly one block", std::vector<uint8_t>(65536, 7)},
        {"random", random},
        {"an executable", ReadFile(std::string(QX_BIN_DIR) + "/qxpack")},
    };
  }

  // Makes a key pair in `keyPath` and gives the public key, which keygen prints alone on standard
  // output; empty when it fails.
  std::string Keygen(const std::string& keyPath) const {
    // Standard error is discarded, so a message printed there cannot be taken for the key.
    const ToolRun run = qx::testing::RunToEnd(kQxpack, {"keygen", keyPath}, qx::testing::Stream::kDiscard);
    const std::string line = FirstLine(run.output);
    // A failed run and output without a line feed both give an empty string. Callers must check
    // for that before they use the key.
    if (run.exitCode != 0 || line.empty()) return {};
    std::string publicKey(line);
    if (publicKey.empty() || publicKey.back() != '\n') return {};
    // The key is passed on as a command-line argument, where the line feed would become part of
    // its value.
    publicKey.pop_back();
    return publicKey;
  }

  qx::testing::TempDir dir_;
};

TEST_F(Qxpack, PackThenUnpackGivesBackTheFile) {
  const std::vector<Host> cases = Hosts();
  // 16 blocks are 1048576 bytes. Should the executable ever be smaller, this stops the test
  // instead of letting it pass without covering the threaded path.
  ASSERT_GT(cases.back().data.size(), 16u * 65536);  // large enough to be packed on several threads
  for (const Host& c : cases) {
    WriteFile(Path("host.exe"), c.data);
    ToolRun run = Qx({"pack", Path("host.exe"), Path("out.BIN")});
    // The file names are reused for every host. Going on after a failed pack would unpack the
    // package left by the previous one.
    ASSERT_EQ(run.exitCode, 0) << c.name << ": " << run.output;
    run = Qx({"unpack", Path("out.BIN"), Path("back.exe")});
    ASSERT_EQ(run.exitCode, 0) << c.name << ": " << run.output;
    EXPECT_EQ(ReadFile(Path("back.exe")), c.data) << c.name;
    EXPECT_EQ(Qx({"info", Path("out.BIN")}).exitCode, 0) << c.name;
  }
}

TEST_F(Qxpack, PackOutputDoesNotDependOnThreads) {
  const std::string host = std::string(QX_BIN_DIR) + "/qxpack";
  // The host must span several blocks, or two threads would have nothing to share. The tool's own
  // executable is large enough.
  ASSERT_EQ(Qx({"pack", "--threads", "1", host, Path("one.BIN")}).exitCode, 0);
  ASSERT_EQ(Qx({"pack", "--threads", "2", host, Path("two.BIN")}).exitCode, 0);
  const std::vector<uint8_t> one = ReadFile(Path("one.BIN"));
  EXPECT_EQ(one, ReadFile(Path("two.BIN")));
  // And it is the package the library builds.
  const std::vector<uint8_t> data = ReadFile(host);
  // Comparing with the library ties both runs to one expected result. Two thread counts that
  // agreed on the same wrong bytes would otherwise pass.
  EXPECT_EQ(one, BuildPackage(data.data(), data.size()));
}

TEST_F(Qxpack, PackBestGivesASmallerPackageThatVerifiesAndUnpacks) {
  const std::string publicKey = Keygen(Path("key.pem"));
  ASSERT_FALSE(publicKey.empty());
  const std::vector<Host> cases = Hosts();
  ASSERT_GT(cases.back().data.size(), 2u * 65536);
  for (const Host& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("host.exe"), c.data);
    ToolRun run = Qx({"pack", "--best", Path("host.exe"), Path("best.BIN")});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_EQ(Qx({"pack", Path("host.exe"), Path("default.BIN")}).exitCode, 0);
    const std::vector<uint8_t> best = ReadFile(Path("best.BIN"));
    // Less or equal, because a single byte or random data may leave nothing to gain. A real gain
    // is demanded only of the executable, after the loop.
    EXPECT_LE(best.size(), ReadFile(Path("default.BIN")).size());

    // A package made with --best must pass the same signing, verifying and unpacking as a default
    // one, without any option that says how it was packed.
    run = Qx({"sign", "--key", Path("key.pem"), "--object-key", "qx/2/6.0.BIN", Path("best.BIN"),
              Path("best.sig")});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    run = Qx({"verify", "--public-key", publicKey, "--object-key", "qx/2/6.0.BIN", Path("best.BIN"),
              Path("best.sig")});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    run = Qx({"unpack", Path("best.BIN"), Path("back.exe")});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(ReadFile(Path("back.exe")), c.data);
    EXPECT_EQ(Qx({"info", Path("best.BIN")}).exitCode, 0);
    // The package the library builds, whatever the thread count.
    EXPECT_EQ(best, BuildPackage(c.data.data(), c.data.size(), 1, {}, BlockCoder::kOptimal));
  }
  // Code gains: at least 3 % below the default encoder's package.
  EXPECT_LT(ReadFile(Path("best.BIN")).size() * 100, ReadFile(Path("default.BIN")).size() * 97);
}

TEST_F(Qxpack, RefusesBadInputWithClearExitCodes) {
  WriteFile(Path("empty.exe"), {});
  WriteFile(Path("cut.BIN"), {0x10, 0x00, 0x10, 0x00, 1, 2, 3});
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exitCode;
  };
  // Exit code 2 means that the command line itself is wrong, 1 that the command was understood but
  // its files would not do. The missing output gives 2 although its input is empty as well, so the
  // arguments are judged first.
  const std::vector<Case> cases = {
      {"no command", {}, 2},
      {"missing output", {"pack", Path("empty.exe")}, 2},
      {"unknown command", {"explode"}, 2},
      {"missing input", {"pack", Path("none.exe"), Path("out.BIN")}, 1},
      {"empty input", {"pack", Path("empty.exe"), Path("out.BIN")}, 1},
      {"truncated package", {"unpack", Path("cut.BIN"), Path("out.exe")}, 1},
      {"truncated package info", {"info", Path("cut.BIN")}, 1},
      {"help", {"--help"}, 0},
  };
  for (const Case& c : cases) {
    const ToolRun run = Qx(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.output;
  }
  // Checked once after all cases, as no case may leave an output behind, not even an empty or
  // partial one.
  EXPECT_FALSE(fs::exists(Path("out.exe")));
  EXPECT_FALSE(fs::exists(Path("out.BIN")));
}

// An empty file is a valid walk of no blocks, but the updater would install an empty executable
// from it: every command that reads a package refuses it, and says why.
TEST_F(Qxpack, EveryCommandRefusesAnEmptyPackage) {
  WriteFile(Path("empty.BIN"), {});
  // unused.pem is never created. The sign case must still complain about the package, so the
  // package has to be checked before a missing key file can end the run.
  const std::vector<std::vector<std::string>> commands = {
      {"info", Path("empty.BIN")},
      {"info", "--summary", Path("empty.BIN")},
      {"unpack", Path("empty.BIN"), Path("out.exe")},
      {"sign", "--key", Path("unused.pem"), "--object-key", "qx/2/6.0.BIN", Path("empty.BIN"),
       Path("out.sig")},
  };
  for (const auto& args : commands) {
    const ToolRun run = Qx(args);
    EXPECT_EQ(run.exitCode, 1) << args[0] << ": " << run.output;
    // The message must give both the file and the reason. Either one alone would not tell the
    // publisher which input to replace.
    EXPECT_NE(run.output.find("empty.BIN"), std::string::npos) << args[0] << ": " << run.output;
    EXPECT_NE(run.output.find("the package is empty"), std::string::npos) << args[0] << ": " << run.output;
  }
  EXPECT_FALSE(fs::exists(Path("out.exe")));
  EXPECT_FALSE(fs::exists(Path("out.sig")));
}

TEST_F(Qxpack, SignAndVerify) {
  WriteFile(Path("host.exe"), std::vector<uint8_t>(200000, 0x90));
  ASSERT_EQ(Qx({"pack", Path("host.exe"), Path("pkg.BIN")}).exitCode, 0);

  const std::string publicKey = Keygen(Path("key.pem"));
  ASSERT_FALSE(publicKey.empty());
  std::vector<uint8_t> point;
  ASSERT_TRUE(DecodeBase64(publicKey, &point));
  // 65 bytes are an uncompressed point on a 256-bit curve: one leading byte and two coordinates of
  // 32 bytes each.
  EXPECT_EQ(point.size(), 65u);
  // The mask keeps the read, write and execute bits of owner, group and others. The private key
  // must be readable and writable by its owner and closed to everyone else.
  EXPECT_EQ(fs::status(Path("key.pem")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Qx({"keygen", Path("key.pem")}).exitCode, 1) << "an existing key is never replaced";

  ToolRun run = Qx(
      {"sign", "--key", Path("key.pem"), "--object-key", "qx/2/6.0.BIN", Path("pkg.BIN"), Path("pkg.sig")});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The signature has a fixed size, two numbers of 32 bytes, and no encoding around them that
  // would make its length vary.
  EXPECT_EQ(ReadFile(Path("pkg.sig")).size(), 64u);

  run = Qx({"verify", "--public-key", publicKey, "--object-key", "qx/2/6.0.BIN", Path("pkg.BIN"),
            Path("pkg.sig")});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // The package and the signature are unchanged and only the object key differs. The signature
  // must cover the key too, or a package could be served under another version's name.
  EXPECT_EQ(Qx({"verify", "--public-key", publicKey, "--object-key", "qx/2/5.0.BIN", Path("pkg.BIN"),
                Path("pkg.sig")})
                .exitCode,
            1);

  std::vector<uint8_t> tampered = ReadFile(Path("pkg.BIN"));
  // One flipped bit in the middle keeps the size and both ends as they were, so only a check over
  // the whole content notices it.
  tampered[tampered.size() / 2] ^= 1;
  WriteFile(Path("tampered.BIN"), tampered);
  EXPECT_EQ(Qx({"verify", "--public-key", publicKey, "--object-key", "qx/2/6.0.BIN", Path("tampered.BIN"),
                Path("pkg.sig")})
                .exitCode,
            1);
  // A value that is not a public key counts as a wrong command line and gives 2. A signature that
  // does not match gives 1, so a script can tell the two apart.
  EXPECT_EQ(Qx({"verify", "--public-key", "bm90IGEga2V5", "--object-key", "qx/2/6.0.BIN", Path("pkg.BIN"),
                Path("pkg.sig")})
                .exitCode,
            2);
  EXPECT_EQ(
      Qx({"sign", "--key", Path("key.pem"), "--object-key", "", Path("pkg.BIN"), Path("x.sig")}).exitCode, 1);
  EXPECT_EQ(
      Qx({"sign", "--key", Path("none.pem"), "--object-key", "k", Path("pkg.BIN"), Path("x.sig")}).exitCode,
      1);
}

// A delta's key names the old executable: qxpack prints it, signs the delta only under it, and
// info, verify and sign take deltas by their magic.
TEST_F(Qxpack, DeltaIsKeyedByTheOldExecutableAndSignedUnderThatKeyOnly) {
  std::vector<uint8_t> oldHost(300000);
  std::mt19937 rng(5);
  // Sixteen equally likely values carry 4 bits a byte, so these 300000 bytes cannot be packed much
  // below 150000. The delta must stay under 30300, a tenth of the new file, which it can reach
  // only by reusing the old bytes.
  for (auto& b : oldHost) b = static_cast<uint8_t>(rng() % 16);
  std::vector<uint8_t> newHost = oldHost;
  // The insertion moves everything after offset 1000 by 3000 bytes. Comparing equal offsets would
  // find almost nothing in common, so the delta has to find data that has moved.
  newHost.insert(newHost.begin() + 1000, 3000, 0x42);
  WriteFile(Path("old.exe"), oldHost);
  WriteFile(Path("new.exe"), newHost);
  ASSERT_EQ(Qx({"keygen", Path("key.pem")}).exitCode, 0);

  // The key alone on standard output, its last line.
  const ToolRun made = qx::testing::RunToEnd(kQxpack,
                                             {"delta", "--from", Path("old.exe"), "--to", Path("new.exe"),
                                              "--object-key", "qx/2/6.0.BIN", Path("new.delta")},
                                             qx::testing::Stream::kDiscard);
  ASSERT_EQ(made.exitCode, 0);
  const std::string line = FirstLine(made.output);
  ASSERT_FALSE(line.empty());
  std::string key(line);
  ASSERT_EQ(key.back(), '\n');
  key.pop_back();
  ASSERT_EQ(key.rfind("qx/2/6.0.BIN.from-", 0), 0u) << key;
  // The prefix is 18 characters, 12 for the package key and 6 for ".from-". The other 64 are a
  // SHA-256 digest in hexadecimal.
  ASSERT_EQ(key.size(), 18u + 64u);
  EXPECT_LT(ReadFile(Path("new.delta")).size(), newHost.size() / 10);

  // The whole key is taken as well, when it names the same old executable.
  EXPECT_EQ(Qx({"delta", "--from", Path("old.exe"), "--to", Path("new.exe"), "--object-key", key,
                Path("again.delta")})
                .exitCode,
            0);
  // A delta depends on the two executables and not on which form of the key was given, and making
  // it twice gives the same bytes.
  EXPECT_EQ(ReadFile(Path("again.delta")), ReadFile(Path("new.delta")));
  // Well formed, but it names another old executable than old.exe. delta must compare the digest
  // with the file and not merely check the key's shape.
  const std::string otherKey = "qx/2/6.0.BIN.from-" + std::string(64, '0');
  EXPECT_EQ(Qx({"delta", "--from", Path("old.exe"), "--to", Path("new.exe"), "--object-key", otherKey,
                Path("other.delta")})
                .exitCode,
            1);

  // The texts searched for include the spacing of info's columns, so a new layout needs changes
  // here. In the digest check, substr(18, 16) takes the 16 hexadecimal digits of the first 8
  // bytes, and the line feed after them proves that no more are printed.
  ToolRun run = Qx({"info", Path("new.delta")});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("decodes      yes"), std::string::npos) << run.output;
  // A version-2 header keeps the first 8 bytes of the old executable's SHA-256.
  EXPECT_NE(run.output.find("SHA-256 " + key.substr(18, 16) + "\n"), std::string::npos)
      << "the old executable's SHA-256";

  EXPECT_EQ(Qx({"sign", "--key", Path("key.pem"), "--object-key", key, Path("new.delta"), Path("new.sig")})
                .exitCode,
            0);
  // Neither key describes this delta: the first is that of a full package, the second names
  // another old executable. Signed under either, it would pass for something it is not.
  for (const std::string& wrong : {std::string("qx/2/6.0.BIN"), otherKey}) {
    run = Qx({"sign", "--key", Path("key.pem"), "--object-key", wrong, Path("new.delta"), Path("x.sig")});
    EXPECT_EQ(run.exitCode, 1) << wrong;
  }
  std::vector<uint8_t> cut = ReadFile(Path("new.delta"));
  // Losing the last byte leaves the start of the file intact, so it is still recognised as a
  // delta. sign and info must therefore read it to its end before they accept it.
  cut.pop_back();
  WriteFile(Path("cut.delta"), cut);
  EXPECT_EQ(
      Qx({"sign", "--key", Path("key.pem"), "--object-key", key, Path("cut.delta"), Path("x.sig")}).exitCode,
      1);
  EXPECT_EQ(Qx({"info", Path("cut.delta")}).exitCode, 1);
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// Adds the folders that the release command works with. Earlier executables lie in
// releases/VERSION/Quarrytone.exe, and each version's results go to out-VERSION, with one folder
// for each bucket beside the manifest and the summary. key.pem and Quarrytone.exe must exist
// before Release is called.
class QxpackRelease : public Qxpack {
 protected:
  // Every file under `folder` with its bytes, by relative path.
  static std::map<std::string, std::vector<uint8_t>> Tree(const fs::path& folder) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      // Folders are left out, so an empty one makes no difference. The generic form of the path
      // uses forward slashes on every platform, so the names can be compared with object keys.
      if (entry.is_regular_file())
        files[fs::relative(entry.path(), folder).generic_string()] = ReadFile(entry.path());
    }
    return files;
  }

  ToolRun Release(const std::string& version, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"release",        "--exe", Path("Quarrytone.exe"), "--version",
                                     version,          "--key", Path("key.pem"),        "--releases",
                                     Path("releases"), "--out", Path("out-" + version), "--bucket",
                                     "qx-bucket"};
    // The extra options follow the fixed ones, so another --bucket adds a second bucket to
    // qx-bucket and does not replace it.
    args.insert(args.end(), extra.begin(), extra.end());
    return Qx(args);
  }
};

TEST_F(Qxpack, SignRefusesAKeyNoVersionGivesAndSaysWhichItMeant) {
  ASSERT_FALSE(Keygen(Path("key.pem")).empty());
  WriteFile(Path("host.exe"), std::vector<uint8_t>(5000, 3));
  ASSERT_EQ(Qx({"pack", Path("host.exe"), Path("pkg.BIN")}).exitCode, 0);
  struct Case {
    const char* key;
    const char* says;  // in the refusal, or in the success line
    int exitCode;
  };
  // Version 2.6.0 belongs to qx/2/6.0.BIN: the first dot becomes a slash. Where the version can
  // still be read, as with a missing prefix, a dot for the slash or a leading zero, the refusal
  // names the right key. Otherwise it gives only the form.
  const Case cases[] = {
      {"qx/2/6.0.BIN", "version 2.6.0", 0},
      {"2.6.0.BIN", "for version 2.6.0 the package key is qx/2/6.0.BIN", 1},
      {"qx/2.6.0.BIN", "for version 2.6.0 the package key is qx/2/6.0.BIN", 1},
      {"qx/2/06.0.BIN", "for version 2.6.0 the package key is qx/2/6.0.BIN", 1},
      {"qx/2/6.0.bin", "not of the form qx/MAJOR/MINOR.BUILD.BIN", 1},
      {"qx/2/6.0.BIN.from-abc", "not of the form", 1},
      {"packages/latest", "not of the form qx/MAJOR/MINOR.BUILD.BIN", 1},
  };
  for (const Case& c : cases) {
    const ToolRun run =
        Qx({"sign", "--key", Path("key.pem"), "--object-key", c.key, Path("pkg.BIN"), Path("x.sig")});
    EXPECT_EQ(run.exitCode, c.exitCode) << c.key << ": " << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.key << ": " << run.output;
  }
}

TEST_F(QxpackRelease, OneCommandMakesTheWholeReleaseAndTheSameInputTheSameBytes) {
  ASSERT_FALSE(Keygen(Path("key.pem")).empty());
  // A real executable as the earlier release. The release command searches the releases folder for
  // old versions to make deltas from, so this file must be there first.
  std::vector<uint8_t> old_exe = ReadFile(std::string(QX_BIN_DIR) + "/qxconfig");
  fs::create_directories(Path("releases/2.5.9999"));
  WriteFile(Path("releases/2.5.9999/Quarrytone.exe"), old_exe);
  std::vector<uint8_t> new_exe = old_exe;
  // One byte in every 4099 changes, and XOR with a nonzero value always alters it. Nearly
  // everything can still be copied from the old file, so the delta is smaller than the package and
  // is kept.
  for (size_t i = 1000; i < new_exe.size(); i += 4099) new_exe[i] ^= 0x5A;
  WriteFile(Path("Quarrytone.exe"), new_exe);

  ToolRun run = Release("2.6.0", {"--rollout-percent", "12.5"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The digest is computed here from the old bytes and not taken from the tool's output, so a
  // delta named after the wrong file is caught.
  const std::string delta_key = "qx/2/6.0.BIN.from-" + [&] {
    const platform::Sha256Digest digest = platform::Sha256(old_exe.data(), old_exe.size());
    std::string hex;
    for (uint8_t byte : digest) {
      char two[3];
      // Two digits for every byte, so 0x0A gives "0a" and the name keeps its 64 digits. The third
      // character is the terminating zero.
      std::snprintf(two, sizeof two, "%02x", byte);
      hex += two;
    }
    return hex;
  }();
  const auto first = Tree(Path("out-2.6.0"));
  for (const std::string& object :
       std::vector<std::string>{"qx/2/6.0.BIN", "qx/2/6.0.BIN.sig", delta_key, delta_key + ".sig"})
    EXPECT_EQ(first.count("qx-bucket/" + object), 1u) << object << "\n" << run.output;
  const std::string manifest(first.at("manifest.txt").begin(), first.at("manifest.txt").end());
  EXPECT_NE(manifest.find("version = 2.6.0\n"), std::string::npos) << manifest;
  // The manifest gives the size of the package that is downloaded, not that of the executable
  // inside it.
  EXPECT_NE(manifest.find("size_bytes = " + std::to_string(first.at("qx-bucket/qx/2/6.0.BIN").size()) + "\n"),
            std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("rollout_percent = 12.5\n"), std::string::npos) << manifest;
  EXPECT_NE(run.output.find(delta_key), std::string::npos) << run.output;
  // The release files its own executable in the releases folder. Later releases find it there for
  // their deltas, and a repeated version is compared with it.
  EXPECT_EQ(ReadFile(Path("releases/2.6.0/Quarrytone.exe")), new_exe);
  // What it wrote, the updater takes: the signature verifies, the package unpacks to the executable.
  ASSERT_EQ(Qx({"unpack", Path("out-2.6.0/qx-bucket/qx/2/6.0.BIN"), Path("unpacked")}).exitCode, 0);
  EXPECT_EQ(ReadFile(Path("unpacked")), new_exe);

  ASSERT_EQ(Release("2.6.0", {"--rollout-percent", "12.5"}).exitCode, 0);
  // The comparison includes the signatures, so signing the same content must give the same bytes
  // each time. By now 2.6.0 is in the releases folder too, and the second run must not make a
  // delta from the version to itself.
  EXPECT_EQ(Tree(Path("out-2.6.0")), first) << "a re-run writes the same bytes";

  // The next release finds this one; an old version is not released again with other bytes.
  new_exe[7] ^= 1;
  // The changed executable is offered under a version already filed with other bytes. That has to
  // fail, because users may already have the first one.
  WriteFile(Path("Quarrytone.exe"), new_exe);
  run = Release("2.6.0");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("released before with another executable"), std::string::npos) << run.output;
  // Two older versions are on file, 2.5.9999 and 2.6.0, but the option limits the release to one
  // delta.
  ASSERT_EQ(Release("2.6.1", {"--deltas", "1"}).exitCode, 0);
  size_t deltas = 0;
  for (const auto& [name, bytes] : Tree(Path("out-2.6.1"))) {
    // Each delta has a signature whose name also contains ".from-", so signatures are skipped to
    // count the deltas alone. With a second bucket each delta would be counted twice.
    if (name.find(".from-") != std::string::npos && name.find(".sig") == std::string::npos) ++deltas;
  }
  EXPECT_EQ(deltas, 1u) << "from 2.6.0 only";
  // As a number this would equal 2.6.1, but a leading zero is refused, so one version cannot have
  // two spellings.
  run = Release("2.6.01");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("is not MAJOR.MINOR.BUILD"), std::string::npos) << run.output;
}

TEST_F(QxpackRelease, KeepsNoDeltaThatIsNotSmallerThanThePackage) {
  ASSERT_FALSE(Keygen(Path("key.pem")).empty());
  std::mt19937 rng(3);
  // Both vectors are filled from one generator, the second continuing where the first stopped, so
  // they share nothing useful. A delta would have to carry all the new data, just as the package
  // does.
  std::vector<uint8_t> unrelated(200000), fresh(200000);
  for (auto& b : unrelated) b = static_cast<uint8_t>(rng());
  for (auto& b : fresh) b = static_cast<uint8_t>(rng());
  fs::create_directories(Path("releases/1.0.0"));
  WriteFile(Path("releases/1.0.0/Quarrytone.exe"), unrelated);
  WriteFile(Path("Quarrytone.exe"), fresh);
  const ToolRun run = Release("2.0.0");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // Leaving a delta out is not a failure: the command exits with 0 and says which old version it
  // skipped.
  EXPECT_NE(run.output.find("no delta from 1.0.0"), std::string::npos) << run.output;
  for (const auto& [name, bytes] : Tree(Path("out-2.0.0")))
    EXPECT_EQ(name.find(".from-"), std::string::npos) << name;
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// The start of a Windows executable for `machine` (0x8664 x64, 0x014C x86): an MS-DOS header
// pointing at a PE header, then bytes of its own so that two fixtures differ.
std::vector<uint8_t> PeExecutable(uint16_t machine, uint8_t fill) {
  std::vector<uint8_t> bytes(4096, fill);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  const uint32_t pe = 0x80;
  // Offset 0x3C of an MS-DOS header holds the PE header's position in four bytes, least
  // significant first: 0x80 is stored as 80 00 00 00.
  for (int i = 0; i < 4; ++i) bytes[0x3C + i] = static_cast<uint8_t>(pe >> (8 * i));
  // The machine number follows the four signature bytes directly, low byte first, so 0x8664 is
  // stored as 64 86.
  const uint8_t signature[] = {
      'P', 'E', 0, 0, static_cast<uint8_t>(machine), static_cast<uint8_t>(machine >> 8)};
  std::copy(std::begin(signature), std::end(signature), bytes.begin() + pe);
  return bytes;
}

// An updater is signed over its own key, <package key>.updater, and only when it is an executable.
TEST_F(Qxpack, SignTakesAnUpdaterUnderItsOwnKeyOnly) {
  const std::string public_key = Keygen(Path("key.pem"));
  ASSERT_FALSE(public_key.empty());
  WriteFile(Path("x64.exe"), PeExecutable(0x8664, 1));
  WriteFile(Path("x86.exe"), PeExecutable(0x014C, 2));
  WriteFile(Path("arm.exe"), PeExecutable(0x01C4, 3));  // 32-bit ARM: no updater runs there
  std::vector<uint8_t> no_pe = PeExecutable(0x8664, 4);
  // Only the P of the PE signature changes. The MS-DOS header and its pointer stay valid, so the
  // refusal must come from the signature check itself.
  no_pe[0x80] = 'N';
  WriteFile(Path("no-pe.exe"), no_pe);
  // Four bytes end long before offset 0x3C, so the pointer to the PE header cannot be read at all.
  WriteFile(Path("short.exe"), {'M', 'Z', 0x90, 0});
  std::vector<uint8_t> pointing_out = PeExecutable(0x8664, 6);
  // This is the highest byte of the pointer, which turns from 0x80 into 0x7F000080. The position
  // must be checked against the file's 4096 bytes before anything is read there.
  pointing_out[0x3F] = 0x7F;  // the PE header far past the end
  WriteFile(Path("pointing-out.exe"), pointing_out);
  WriteFile(Path("host.exe"), std::vector<uint8_t>(5000, 3));
  ASSERT_EQ(Qx({"pack", Path("host.exe"), Path("pkg.BIN")}).exitCode, 0);
  // The updater of this very build, so that sign also meets a complete executable beside the
  // 4096-byte ones made above.
  const std::string elf = std::string(QX_BIN_DIR) + "/Update.exe";
  struct Case {
    std::string file;
    const char* key;
    int exitCode;
    const char* says;  // in the refusal, or in the success line
  };
  // The key decides what the file is checked as: the same x64.exe is accepted under an updater key
  // and is an invalid package under a package key. The last four files are each refused for a
  // reason of their own, so the text is checked as well as the exit code.
  const Case cases[] = {
      {Path("x64.exe"), "qx/2/6.0.BIN.updater", 0, "signed for version 2.6.0"},
      {Path("x86.exe"), "qx/2/6.0.BIN.updater", 0, "signed for version 2.6.0"},
      {elf, "qx/3/0.1.BIN.updater", 0, "signed for version 3.0.1"},
      {Path("x64.exe"), "qx/2/6.0.BIN", 1, "is not a valid package"},
      {Path("x64.exe"), "2.6.0.BIN.updater", 1, "for version 2.6.0 the updater key is qx/2/6.0.BIN.updater"},
      {Path("x64.exe"), "qx/2/6.0.updater", 1, "for version 2.6.0 the updater key is qx/2/6.0.BIN.updater"},
      {Path("pkg.BIN"), "qx/2/6.0.BIN.updater", 1, "neither a Windows (PE) nor a Linux (ELF) executable"},
      {Path("no-pe.exe"), "qx/2/6.0.BIN.updater", 1, "no PE header"},
      {Path("short.exe"), "qx/2/6.0.BIN.updater", 1, "ends inside its MS-DOS header"},
      {Path("pointing-out.exe"), "qx/2/6.0.BIN.updater", 1, "no PE header"},
      {Path("arm.exe"), "qx/2/6.0.BIN.updater", 1, "a processor Windows updaters do not run on"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Qx({"sign", "--key", Path("key.pem"), "--object-key", c.key, c.file, Path("u.sig")});
    EXPECT_EQ(run.exitCode, c.exitCode) << c.file << " " << c.key << ": " << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.file << " " << c.key << ": " << run.output;
  }
  // The signature binds the key: the same bytes under the package's key, or another release's, fail.
  ASSERT_EQ(Qx({"sign", "--key", Path("key.pem"), "--object-key", "qx/2/6.0.BIN.updater", Path("x64.exe"),
                Path("x64.sig")})
                .exitCode,
            0);
  for (const auto& [key, exit_code] : std::vector<std::pair<std::string, int>>{
           {"qx/2/6.0.BIN.updater", 0}, {"qx/2/6.0.BIN", 1}, {"qx/2/7.0.BIN.updater", 1}}) {
    EXPECT_EQ(
        Qx({"verify", "--public-key", public_key, "--object-key", key, Path("x64.exe"), Path("x64.sig")})
            .exitCode,
        exit_code)
        << key;
  }
}

TEST_F(QxpackRelease, ShipsAnUpdaterBesideThePackageInEveryBucket) {
  const std::string public_key = Keygen(Path("key.pem"));
  ASSERT_FALSE(public_key.empty());
  WriteFile(Path("Quarrytone.exe"), std::vector<uint8_t>(300000, 0x90));
  const std::vector<uint8_t> updater = PeExecutable(0x014C, 9);
  WriteFile(Path("Update.exe"), updater);
  // Release already names qx-bucket, so this makes two buckets.
  const std::vector<std::string> both_buckets = {"--updater", Path("Update.exe"), "--bucket", "qx-other"};

  ToolRun run = Release("2.6.0", both_buckets);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const auto first = Tree(Path("out-2.6.0"));
  for (const std::string bucket : {"qx-bucket", "qx-other"}) {
    // ASSERT, because at() throws when the name is missing, and the output of the run would then
    // not be shown.
    ASSERT_EQ(first.count(bucket + "/qx/2/6.0.BIN.updater"), 1u) << bucket << "\n" << run.output;
    EXPECT_EQ(first.at(bucket + "/qx/2/6.0.BIN.updater"), updater) << "shipped as it is";
    // The signed key holds no bucket name, so one signature serves the same object in every
    // bucket.
    EXPECT_EQ(first.at(bucket + "/qx/2/6.0.BIN.updater.sig"), first.at("qx-bucket/qx/2/6.0.BIN.updater.sig"));
  }
  // Verified as the updater will: over its own key only.
  EXPECT_EQ(Qx({"verify", "--public-key", public_key, "--object-key", "qx/2/6.0.BIN.updater",
                Path("out-2.6.0/qx-other/qx/2/6.0.BIN.updater"),
                Path("out-2.6.0/qx-other/qx/2/6.0.BIN.updater.sig")})
                .exitCode,
            0);
  EXPECT_EQ(Qx({"verify", "--public-key", public_key, "--object-key", "qx/2/6.0.BIN",
                Path("out-2.6.0/qx-other/qx/2/6.0.BIN.updater"),
                Path("out-2.6.0/qx-other/qx/2/6.0.BIN.updater.sig")})
                .exitCode,
            1);
  const std::string summary(first.at("summary.txt").begin(), first.at("summary.txt").end());
  EXPECT_NE(summary.find("updater Windows x86"), std::string::npos) << summary;
  // The line feed is part of the search. Without it the line that ends in ".updater.sig" would
  // match too, and a missing updater would go unnoticed.
  EXPECT_NE(summary.find("qx/2/6.0.BIN.updater\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("qx/2/6.0.BIN.updater.sig\n"), std::string::npos) << summary;

  ASSERT_EQ(Release("2.6.0", both_buckets).exitCode, 0);
  EXPECT_EQ(Tree(Path("out-2.6.0")), first) << "a re-run writes the same bytes";

  // Released again without it, the output holds no updater to upload by mistake.
  run = Release("2.6.0", {"--bucket", "qx-other"});
  // The version and the executable are the same as before, so the repeat is allowed. The updater
  // files of the earlier run must be gone from the output folder, not merely left unwritten.
  ASSERT_EQ(run.exitCode, 0) << run.output;
  for (const auto& [name, bytes] : Tree(Path("out-2.6.0")))
    EXPECT_EQ(name.find(".updater"), std::string::npos) << name;
  // Shows that the folder was filled again. The loop above would also pass on an output with
  // nothing in it.
  EXPECT_EQ(Tree(Path("out-2.6.0")).count("qx-bucket/qx/2/6.0.BIN.sig"), 1u);

  // Not an executable, or the host application in its place: refused before anything is written.
  WriteFile(Path("notes.txt"), std::vector<uint8_t>(100, 'a'));
  // Quarrytone.exe holds only 0x90 bytes here and is no executable either. The expected text shows
  // that the comparison with the host comes first, which gives the more helpful message for a
  // mixed-up path.
  for (const auto& [file, says] : std::vector<std::pair<std::string, std::string>>{
           {Path("notes.txt"), "neither a Windows (PE) nor a Linux (ELF) executable"},
           {Path("Quarrytone.exe"), "is the host executable itself"},
           {Path("missing.exe"), "cannot read"}}) {
    run = Release("2.7.0", {"--updater", file});
    EXPECT_EQ(run.exitCode, 1) << file;
    EXPECT_NE(run.output.find(says), std::string::npos) << run.output;
    // A refused release must not be filed either. If releases/2.7.0 stayed behind, a later 2.7.0
    // with another executable would be refused as released before.
    EXPECT_FALSE(fs::exists(Path("out-2.7.0"))) << file;
    EXPECT_FALSE(fs::exists(Path("releases/2.7.0"))) << file;
  }
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// A qxstore of the test's own on a free loopback port, taking uploads signed with a write key.
class QxpackUpload : public QxpackRelease {
 protected:
  static constexpr const char* kWriteKeyId = "QXWRITEKEY000001";

  // Starts the store before each test and learns its address. The folder for qx-bucket and both
  // key files have to be in place first, because the command line refers to them.
  void SetUp() override {
    fs::create_directories(Path("store/qx-bucket"));
    WriteText(Path("read.key"), "qx-read-secret-0123456789abcdef\n");
    WriteText(Path("write.key"), "qx-write-secret-0123456789abcd\n");
    qx::testing::ChildOptions options;
    // Standard output is read here for the address line, while standard error goes to the log file
    // in which PutsInOrder looks for the requests.
    options.output = qx::testing::Stream::kRead;
    options.errors = qx::testing::Stream::kLog;
    options.log = Path("qxstore.log");
    store_ = std::make_unique<qx::testing::Child>(
        std::string(QX_BIN_DIR) + "/qxstore",
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--root", Path("store"), "--access-key-id",
                                 "QXREADKEY0000001", "--access-key-secret-file", Path("read.key"),
                                 "--write-key-id", kWriteKeyId, "--write-key-secret-file", Path("write.key")},
        options);
    // Port 0 lets the system choose a free port, and this line tells which one. Reading it also
    // makes the test wait until the store is listening, so the first upload does not come too
    // early.
    const std::string line = store_->ReadLine();
    const size_t colon = line.rfind(':');
    ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
    endpoint_ = "127.0.0.1:" + line.substr(colon + 1);
  }

  static void WriteText(const std::string& path, const std::string& text) {
    WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
  }

  // The write key's id is given directly but its secret only as a file name, the one way the
  // release command accepts it.
  std::vector<std::string> UploadOptions() const {
    return {"--endpoint",     endpoint_, "--access-key-id", kWriteKeyId, "--access-key-secret-file",
            Path("write.key")};
  }

  // The keys the store was sent PUTs for, in the order it took them.
  std::vector<std::string> PutsInOrder() const {
    // The log grows for as long as the store runs, so the result covers all uploads since SetUp
    // and not just those of the last command.
    const std::vector<uint8_t> log = ReadFile(Path("qxstore.log"));
    std::vector<std::string> keys;
    const std::string text(log.begin(), log.end()), marker = "\"PUT /qx-bucket/";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      // The key lies between the marker and the next space: a request for
      // "/qx-bucket/qx/2/6.0.BIN" gives qx/2/6.0.BIN. Requests for other buckets do not match the
      // marker.
      const size_t start = at + marker.size();
      keys.push_back(text.substr(start, text.find(' ', start) - start));
    }
    return keys;
  }

  // A member of the derived class, so it is destroyed before dir_ in the base class, and the
  // store's folder still exists at that moment.
  std::unique_ptr<qx::testing::Child> store_;
  std::string endpoint_;
};

TEST_F(QxpackUpload, ReleaseUploadsInOneCommandEachSignatureAfterWhatItSigns) {
  ASSERT_FALSE(Keygen(Path("key.pem")).empty());
  WriteFile(Path("Quarrytone.exe"), std::vector<uint8_t>(300000, 0x90));
  WriteFile(Path("Update.exe"), PeExecutable(0x8664, 5));
  std::vector<std::string> args = {"--updater", Path("Update.exe"), "--upload"};
  const std::vector<std::string> upload = UploadOptions();
  args.insert(args.end(), upload.begin(), upload.end());
  ToolRun run = Release("2.6.0", args);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("every object in place and checked"), std::string::npos) << run.output;

  const auto released = Tree(Path("out-2.6.0/qx-bucket"));
  // Comparing the whole trees shows that every object arrived with the right bytes and also that
  // the store holds nothing else.
  EXPECT_EQ(Tree(Path("store/qx-bucket")), released);
  // The package, the updater and a signature for each. There is no earlier release, so there is no
  // delta.
  EXPECT_EQ(released.size(), 4u);
  const std::vector<std::string> puts = PutsInOrder();
  // The place of a key in the order of uploads. A key that was never sent gets puts.size(), which
  // is beyond every real place.
  auto position = [&](const std::string& key) {
    return std::find(puts.begin(), puts.end(), key) - puts.begin();
  };
  ASSERT_EQ(puts.size(), 4u) << run.output;
  // With this order the store never offers a signature before the object it belongs to, even if
  // the upload breaks off halfway.
  EXPECT_LT(position("qx/2/6.0.BIN"), position("qx/2/6.0.BIN.sig"));
  EXPECT_LT(position("qx/2/6.0.BIN.updater"), position("qx/2/6.0.BIN.updater.sig"));
  EXPECT_LT(position("qx/2/6.0.BIN.updater"), position("qx/2/6.0.BIN.sig"))
      << "every object before any signature";

  // Run again, nothing is sent twice.
  run = Release("2.6.0", args);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The log still holds the four uploads of the first run, so an unchanged count means that the
  // second run sent nothing.
  EXPECT_EQ(PutsInOrder().size(), 4u) << run.output;
}

// What the upload needs is checked before the release is made; its options without --upload are a
// slip, and the write key's secret never comes from a command-line value.
TEST_F(QxpackUpload, AnUploadThatCannotGoFailsBeforeTheReleaseIsMade) {
  ASSERT_FALSE(Keygen(Path("key.pem")).empty());
  WriteFile(Path("Quarrytone.exe"), std::vector<uint8_t>(300000, 0x90));
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // Each case leaves out or spoils one thing that an upload needs, except the last two: one gives
  // upload options without --upload, the other puts the secret itself on the command line, where
  // other users could see it in the process list.
  const Case cases[] = {
      {{"--upload", "--endpoint", endpoint_, "--access-key-id", kWriteKeyId}, "no write key secret"},
      {{"--upload", "--endpoint", endpoint_, "--access-key-id", kWriteKeyId, "--access-key-secret-file",
        Path("missing.key")},
       "cannot read the write key's secret"},
      {{"--upload", "--access-key-id", kWriteKeyId, "--access-key-secret-file", Path("write.key")},
       "--endpoint or --bucket-endpoint is needed"},
      {{"--upload", "--endpoint", endpoint_, "--access-key-secret-file", Path("write.key")},
       "--access-key-id"},
      {{"--endpoint", endpoint_, "--access-key-id", kWriteKeyId}, "requires --upload"},
      {{"--upload", "--endpoint", endpoint_, "--access-key-id", kWriteKeyId, "--access-key-secret",
        "qx-write-secret-0123456789abcd"},
       "--access-key-secret"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Release("2.6.0", c.args);
    // All of these count as command-line mistakes, even the key file that cannot be read, so they
    // give 2 and not 1.
    EXPECT_EQ(run.exitCode, 2) << c.says << ": " << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    // No case may leave a release behind. Otherwise the publisher would have a version on file
    // that was never uploaded, and the cases after it would fail here as well.
    EXPECT_FALSE(fs::exists(Path("out-2.6.0"))) << c.says;
    EXPECT_FALSE(fs::exists(Path("releases/2.6.0"))) << c.says;
  }
  // The store was running the whole time, so a request that slipped through would be in its log.
  EXPECT_TRUE(PutsInOrder().empty());
}

}  // namespace
}  // namespace qx
