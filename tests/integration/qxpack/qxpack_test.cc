// qxpack as the publisher runs it: a real process on real files in a temporary folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

class Qxpack : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }

  ToolRun Qx(const std::vector<std::string>& args) const { return qx::testing::RunToEnd(kQxpack, args); }

  static std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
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
    std::vector<uint8_t> random(100000);
    std::mt19937 rng(1);
    for (auto& b : random) b = static_cast<uint8_t>(rng());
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
    const ToolRun run = qx::testing::RunToEnd(kQxpack, {"keygen", keyPath}, qx::testing::Stream::kDiscard);
    const std::string line = FirstLine(run.output);
    if (run.exitCode != 0 || line.empty()) return {};
    std::string publicKey(line);
    if (publicKey.empty() || publicKey.back() != '\n') return {};
    publicKey.pop_back();
    return publicKey;
  }

  qx::testing::TempDir dir_;
};

TEST_F(Qxpack, PackThenUnpackGivesBackTheFile) {
  const std::vector<Host> cases = Hosts();
  ASSERT_GT(cases.back().data.size(), 16u * 65536);  // large enough to be packed on several threads
  for (const Host& c : cases) {
    WriteFile(Path("host.exe"), c.data);
    ToolRun run = Qx({"pack", Path("host.exe"), Path("out.BIN")});
    ASSERT_EQ(run.exitCode, 0) << c.name << ": " << run.output;
    run = Qx({"unpack", Path("out.BIN"), Path("back.exe")});
    ASSERT_EQ(run.exitCode, 0) << c.name << ": " << run.output;
    EXPECT_EQ(ReadFile(Path("back.exe")), c.data) << c.name;
    EXPECT_EQ(Qx({"info", Path("out.BIN")}).exitCode, 0) << c.name;
  }
}

TEST_F(Qxpack, PackOutputDoesNotDependOnThreads) {
  const std::string host = std::string(QX_BIN_DIR) + "/qxpack";
  ASSERT_EQ(Qx({"pack", "--threads", "1", host, Path("one.BIN")}).exitCode, 0);
  ASSERT_EQ(Qx({"pack", "--threads", "2", host, Path("two.BIN")}).exitCode, 0);
  const std::vector<uint8_t> one = ReadFile(Path("one.BIN"));
  EXPECT_EQ(one, ReadFile(Path("two.BIN")));
  // And it is the package the library builds.
  const std::vector<uint8_t> data = ReadFile(host);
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
    EXPECT_LE(best.size(), ReadFile(Path("default.BIN")).size());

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
  EXPECT_FALSE(fs::exists(Path("out.exe")));
  EXPECT_FALSE(fs::exists(Path("out.BIN")));
}

// An empty file is a valid walk of no blocks, but the updater would install an empty executable
// from it: every command that reads a package refuses it, and says why.
TEST_F(Qxpack, EveryCommandRefusesAnEmptyPackage) {
  WriteFile(Path("empty.BIN"), {});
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
  EXPECT_EQ(point.size(), 65u);
  EXPECT_EQ(fs::status(Path("key.pem")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Qx({"keygen", Path("key.pem")}).exitCode, 1) << "an existing key is never replaced";

  ToolRun run = Qx(
      {"sign", "--key", Path("key.pem"), "--object-key", "qx/2/6.0.BIN", Path("pkg.BIN"), Path("pkg.sig")});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(ReadFile(Path("pkg.sig")).size(), 64u);

  run = Qx({"verify", "--public-key", publicKey, "--object-key", "qx/2/6.0.BIN", Path("pkg.BIN"),
            Path("pkg.sig")});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(Qx({"verify", "--public-key", publicKey, "--object-key", "qx/2/5.0.BIN", Path("pkg.BIN"),
                Path("pkg.sig")})
                .exitCode,
            1);

  std::vector<uint8_t> tampered = ReadFile(Path("pkg.BIN"));
  tampered[tampered.size() / 2] ^= 1;
  WriteFile(Path("tampered.BIN"), tampered);
  EXPECT_EQ(Qx({"verify", "--public-key", publicKey, "--object-key", "qx/2/6.0.BIN", Path("tampered.BIN"),
                Path("pkg.sig")})
                .exitCode,
            1);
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
  for (auto& b : oldHost) b = static_cast<uint8_t>(rng() % 16);
  std::vector<uint8_t> newHost = oldHost;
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
  ASSERT_EQ(key.size(), 18u + 64u);
  EXPECT_LT(ReadFile(Path("new.delta")).size(), newHost.size() / 10);

  // The whole key is taken as well, when it names the same old executable.
  EXPECT_EQ(Qx({"delta", "--from", Path("old.exe"), "--to", Path("new.exe"), "--object-key", key,
                Path("again.delta")})
                .exitCode,
            0);
  EXPECT_EQ(ReadFile(Path("again.delta")), ReadFile(Path("new.delta")));
  const std::string otherKey = "qx/2/6.0.BIN.from-" + std::string(64, '0');
  EXPECT_EQ(Qx({"delta", "--from", Path("old.exe"), "--to", Path("new.exe"), "--object-key", otherKey,
                Path("other.delta")})
                .exitCode,
            1);

  ToolRun run = Qx({"info", Path("new.delta")});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("decodes      yes"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(key.substr(18)), std::string::npos) << "the old executable's SHA-256";

  EXPECT_EQ(Qx({"sign", "--key", Path("key.pem"), "--object-key", key, Path("new.delta"), Path("new.sig")})
                .exitCode,
            0);
  for (const std::string& wrong : {std::string("qx/2/6.0.BIN"), otherKey}) {
    run = Qx({"sign", "--key", Path("key.pem"), "--object-key", wrong, Path("new.delta"), Path("x.sig")});
    EXPECT_EQ(run.exitCode, 1) << wrong;
  }
  std::vector<uint8_t> cut = ReadFile(Path("new.delta"));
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

class QxpackRelease : public Qxpack {
 protected:
  // Every file under `folder` with its bytes, by relative path.
  static std::map<std::string, std::vector<uint8_t>> Tree(const fs::path& folder) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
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
  std::vector<uint8_t> old_exe = ReadFile(std::string(QX_BIN_DIR) + "/qxconfig");
  fs::create_directories(Path("releases/2.5.9999"));
  WriteFile(Path("releases/2.5.9999/Quarrytone.exe"), old_exe);
  std::vector<uint8_t> new_exe = old_exe;
  for (size_t i = 1000; i < new_exe.size(); i += 4099) new_exe[i] ^= 0x5A;
  WriteFile(Path("Quarrytone.exe"), new_exe);

  ToolRun run = Release("2.6.0", {"--rollout-percent", "12.5"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string delta_key = "qx/2/6.0.BIN.from-" + [&] {
    const platform::Sha256Digest digest = platform::Sha256(old_exe.data(), old_exe.size());
    std::string hex;
    for (uint8_t byte : digest) {
      char two[3];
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
  EXPECT_NE(manifest.find("size_bytes = " + std::to_string(first.at("qx-bucket/qx/2/6.0.BIN").size()) + "\n"),
            std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("rollout_percent = 12.5\n"), std::string::npos) << manifest;
  EXPECT_NE(run.output.find(delta_key), std::string::npos) << run.output;
  EXPECT_EQ(ReadFile(Path("releases/2.6.0/Quarrytone.exe")), new_exe);
  // What it wrote, the updater takes: the signature verifies, the package unpacks to the executable.
  ASSERT_EQ(Qx({"unpack", Path("out-2.6.0/qx-bucket/qx/2/6.0.BIN"), Path("unpacked")}).exitCode, 0);
  EXPECT_EQ(ReadFile(Path("unpacked")), new_exe);

  ASSERT_EQ(Release("2.6.0", {"--rollout-percent", "12.5"}).exitCode, 0);
  EXPECT_EQ(Tree(Path("out-2.6.0")), first) << "a re-run writes the same bytes";

  // The next release finds this one; an old version is not released again with other bytes.
  new_exe[7] ^= 1;
  WriteFile(Path("Quarrytone.exe"), new_exe);
  run = Release("2.6.0");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("released before with another executable"), std::string::npos) << run.output;
  ASSERT_EQ(Release("2.6.1", {"--deltas", "1"}).exitCode, 0);
  size_t deltas = 0;
  for (const auto& [name, bytes] : Tree(Path("out-2.6.1"))) {
    if (name.find(".from-") != std::string::npos && name.find(".sig") == std::string::npos) ++deltas;
  }
  EXPECT_EQ(deltas, 1u) << "from 2.6.0 only";
  run = Release("2.6.01");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("is not MAJOR.MINOR.BUILD"), std::string::npos) << run.output;
}

TEST_F(QxpackRelease, KeepsNoDeltaThatIsNotSmallerThanThePackage) {
  ASSERT_FALSE(Keygen(Path("key.pem")).empty());
  std::mt19937 rng(3);
  std::vector<uint8_t> unrelated(200000), fresh(200000);
  for (auto& b : unrelated) b = static_cast<uint8_t>(rng());
  for (auto& b : fresh) b = static_cast<uint8_t>(rng());
  fs::create_directories(Path("releases/1.0.0"));
  WriteFile(Path("releases/1.0.0/Quarrytone.exe"), unrelated);
  WriteFile(Path("Quarrytone.exe"), fresh);
  const ToolRun run = Release("2.0.0");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("no delta from 1.0.0"), std::string::npos) << run.output;
  for (const auto& [name, bytes] : Tree(Path("out-2.0.0")))
    EXPECT_EQ(name.find(".from-"), std::string::npos) << name;
}

}  // namespace
}  // namespace qx
