// A whole update on loopback, built from the real programs: an installation folder with the
// sample host application, a signed package published in a qxstore folder, qxstore and qxserver
// started on free ports, and Update.exe run in the installation folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "settings/settings_record.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qx::testing {

inline std::string BinPath(const std::string& program) { return std::string(QX_BIN_DIR) + "/" + program; }

struct RecordedVersion {
  int32_t major = -1, minor = -1, build = -1, language = -1;
};

class UpdateScenario {
 public:
  static constexpr const char* kKeyText = "27182818";
  static constexpr const char* kAccessKeyId = "QXTESTKEYID00001";
  static constexpr const char* kAccessKeySecret = "qxtestsecret0123456789abcdefgh";
  static constexpr const char* kBucketCn = "qx-update-cn-main";
  static constexpr const char* kBucketHk = "qx-update-hk";

  UpdateScenario() {
    install_ = dir_.File("install");
    store_ = dir_.File("store");
    std::filesystem::create_directories(install_);
    std::filesystem::create_directories(store_ + "/" + kBucketCn);
    std::filesystem::create_directories(store_ + "/" + kBucketHk);
    std::filesystem::copy_file(BinPath("Update.exe"), Install("Update.exe"));
  }

  std::string Install(const std::string& name) const { return install_ + "/" + name; }
  std::string Work(const std::string& name) const { return dir_.File(name); }

  // Runs a tool to its end; returns its exit code and leaves its output in `output`.
  int RunTool(const std::string& tool, const std::vector<std::string>& args, std::string* output = nullptr) {
    std::string log = Work("tool-" + std::to_string(++tool_runs_) + ".log");
    Child child(BinPath(tool), args, Logged(dir_.path().string(), log));
    std::optional<int> code = child.WaitFor(std::chrono::seconds(120));
    if (output) *output = ReadText(log);
    return code.value_or(-1);
  }

  // The installed host at `version` (a sample host build) and its settings record.
  void InstallHost(const std::string& version) {
    std::filesystem::copy_file(BinPath("sample-host-" + version), Install("Quarrytone.exe"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  void WriteRecord(int32_t major, int32_t minor, int32_t build, int32_t language) {
    std::vector<uint8_t> record(kSettingsRecordSize, 0);
    // Host-private bytes around the fields must survive the run untouched.
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 31 + 7);
    PutInt(&record, kVersionBuildOffset, build);
    PutInt(&record, kVersionMajorOffset, major);
    PutInt(&record, kVersionMinorOffset, minor);
    PutInt(&record, kLanguageOffset, language);
    record_ = record;
    WriteBytes(Work("record.plain"), record);
    RunTool("qxconfig", {"encrypt", "--key-text", kKeyText, Work("record.plain"), Install("config.cfg")});
  }

  // The plain record now in config.cfg.
  std::vector<uint8_t> ReadRecord() {
    std::filesystem::remove(Work("record.out"));
    RunTool("qxconfig", {"decrypt", "--key-text", kKeyText, Install("config.cfg"), Work("record.out")});
    return ReadBytes(Work("record.out"));
  }
  RecordedVersion ReadVersion() {
    std::vector<uint8_t> record = ReadRecord();
    RecordedVersion v;
    if (record.size() < kLanguageOffset + 4) return v;
    v.build = GetInt(record, kVersionBuildOffset);
    v.major = GetInt(record, kVersionMajorOffset);
    v.minor = GetInt(record, kVersionMinorOffset);
    v.language = GetInt(record, kLanguageOffset);
    return v;
  }
  // True when every byte but the version fields is as written.
  bool HostBytesKept() {
    std::vector<uint8_t> now = ReadRecord();
    if (now.size() != record_.size()) return false;
    for (size_t i = 0; i < now.size(); ++i) {
      bool version_field = i >= kVersionBuildOffset && i < kVersionMinorOffset + 4;
      if (!version_field && now[i] != record_[i]) return false;
    }
    return true;
  }

  // Packs the sample host at `version` and signs it for `object_key`.
  void MakeSigningKey() {
    std::string output;
    RunTool("qxpack", {"keygen", Work("signing.pem")}, &output);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) public_key_ = line;
    }
  }
  std::string Pack(const std::string& version) {
    std::string package = Work(version + ".BIN");
    RunTool("qxpack", {"pack", BinPath("sample-host-" + version), package});
    return package;
  }
  // Packs any file as a host executable into `package`.
  void PackFile(const std::string& host, const std::string& package) {
    RunTool("qxpack", {"pack", host, package});
  }
  std::string Sign(const std::string& package, const std::string& object_key) {
    std::string signature = package + ".sig";
    RunTool("qxpack", {"sign", "--key", Work("signing.pem"), "--object-key", object_key, package, signature});
    return signature;
  }
  void Publish(const std::string& bucket, const std::string& object_key, const std::string& file) {
    std::string target = store_ + "/" + bucket + "/" + object_key;
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    std::filesystem::copy_file(file, target, std::filesystem::copy_options::overwrite_existing);
  }

  void StartStore(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {
        "--listen",   "127.0.0.1:0",         "--root",        store_, "--access-key-id",
        kAccessKeyId, "--access-key-secret", kAccessKeySecret};
    args.insert(args.end(), extra.begin(), extra.end());
    store_port_ = StartServer("qxstore", args, &store_process_);
  }
  void StartUpdateServer(const std::string& offer, uint64_t size_bytes,
                         const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--listen",   server_listen_,        "--offer",
                                     offer,        "--size-bytes",        std::to_string(size_bytes),
                                     "--profiles", Work("profiles.jsonl")};
    args.insert(args.end(), extra.begin(), extra.end());
    server_port_ = StartServer("qxserver", args, &update_server_);
  }
  // The next StartUpdateServer listens on `port` of 127.0.0.1 instead of a free one.
  void ListenUpdateServerOn(int port) { server_listen_ = "127.0.0.1:" + std::to_string(port); }
  // Points update.ini at an update server of the test's own instead of qxserver.
  void UseUpdateServerPort(int port) { server_port_ = port; }
  int store_port() const { return store_port_; }
  int server_port() const { return server_port_; }
  Child* update_server() { return update_server_.get(); }
  Child* store() { return store_process_.get(); }

  // update.ini for the servers started here; `extra` is appended as it stands.
  void WriteUpdateIni(const std::string& extra = "", const std::string& secret = kAccessKeySecret) {
    std::string endpoint = "127.0.0.1:" + std::to_string(store_port_);
    WriteText(Install("update.ini"),
              "[server]\nhost = 127.0.0.1\nport = " + std::to_string(server_port_ ? server_port_ : 1) +
                  "\n[storage]\nendpoint_cn = " + endpoint + "\nendpoint_hk = " + endpoint +
                  "\nbucket_cn = " + kBucketCn + "\nbucket_hk = " + kBucketHk +
                  "\naccess_key_id = " + kAccessKeyId + "\naccess_key_secret = " + secret +
                  "\n[settings_file]\nkey_text = " + kKeyText + "\n[package]\npublic_key = " + public_key_ +
                  "\n" + extra);
  }

  // Headless, or with its window on the X display `display` (":N") when given. With
  // `holdHost` the host keeps running until ReleaseHost.
  std::unique_ptr<Child> StartUpdater(const std::string& display = "", bool holdHost = false) {
    ChildOptions options = Headless(install_);
    options.output = Stream::kLog;
    options.errors = Stream::kLog;
    options.log = Work("updater.log");
    if (!display.empty()) options.set.push_back("DISPLAY=" + display);
    if (holdHost) options.set.push_back("QX_SAMPLE_HOST_HOLD=" + Work("host-may-exit"));
    return std::make_unique<Child>(Install("Update.exe"), std::vector<std::string>{}, options);
  }
  // Runs Update.exe to its end (at most `limit`); -1 when it did not end.
  int RunUpdater(std::chrono::seconds limit = std::chrono::seconds(90)) {
    std::unique_ptr<Child> updater = StartUpdater();
    return updater->WaitFor(limit).value_or(-1);
  }

  void ReleaseHost() { WriteText(Work("host-may-exit"), "now"); }

  // The versions of the host application that ran, in order.
  std::vector<std::string> HostRuns() const {
    std::vector<std::string> runs;
    std::istringstream lines(ReadText(Install("host-runs.log")));
    for (std::string line; std::getline(lines, line);) runs.push_back(line);
    return runs;
  }
  bool SameFile(const std::string& a, const std::string& b) const { return ReadBytes(a) == ReadBytes(b); }
  const std::string& public_key() const { return public_key_; }

 private:
  static void PutInt(std::vector<uint8_t>* bytes, size_t offset, int32_t value) {
    for (int i = 0; i < 4; ++i)
      (*bytes)[offset + i] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
  }
  static int32_t GetInt(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | bytes[offset + i];
    return static_cast<int32_t>(value);
  }

  // Runs in `folder` with standard output and error appended to `log`.
  static ChildOptions Logged(const std::string& folder, const std::string& log) {
    ChildOptions options;
    options.folder = folder;
    options.output = Stream::kLog;
    options.errors = Stream::kLog;
    options.log = log;
    return options;
  }

  // Starts a server that prints "listening on ADDR:PORT" and returns PORT (0 on failure).
  int StartServer(const std::string& tool, const std::vector<std::string>& args,
                  std::unique_ptr<Child>* process) {
    std::string log = Work(tool + ".log");
    *process = std::make_unique<Child>(BinPath(tool), args, Logged(dir_.path().string(), log));
    int port = 0;
    Eventually([&] {
      std::smatch match;
      std::string text = ReadText(log);
      if (std::regex_search(text, match, std::regex("listening on [0-9.]+:([0-9]+)"))) {
        port = std::stoi(match[1]);
        return true;
      }
      return false;
    });
    return port;
  }

  TempDir dir_;
  std::string install_;
  std::string store_;
  std::string public_key_;
  std::vector<uint8_t> record_;
  int tool_runs_ = 0;
  int store_port_ = 0;
  int server_port_ = 0;
  std::string server_listen_ = "127.0.0.1:0";
  std::unique_ptr<Child> store_process_;
  std::unique_ptr<Child> update_server_;
};

}  // namespace qx::testing
