// qxconfig: the support tool for config.cfg, the host application's settings file encrypted
// at rest. The key text comes from --key-text or from update.ini in the current folder.
// Exit codes: 0 done, 1 failed (message on standard error), 2 malformed command line.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/decimal.h"
#include "platform/fs.h"
#include "settings/deployment_settings.h"
#include "settings/encrypted_settings.h"
#include "settings/encrypted_settings_file.h"
#include "settings/settings_record.h"

namespace qx {
namespace {

// The zeros stand only until ParseVersion fills them. Set reads these fields only after a
// successful parse, so neither an absent nor a half-parsed version reaches the record.
struct Version {
  int32_t major = 0;
  int32_t minor = 0;
  int32_t build = 0;
};

// Returns the exit code for failure, so a caller can print and leave in one statement: return
// Fail(...).
int Fail(const std::string& message) {
  std::fprintf(stderr, "qxconfig: %s\n", message.c_str());
  return 1;
}

// MAJOR.MINOR.BUILD, three non-negative numbers.
bool ParseVersion(const std::string& text, Version* version) {
  size_t first = text.find('.');
  // Without a first dot, second becomes npos as well, so the single test below refuses both "6"
  // and "6.0".
  size_t second = first == std::string::npos ? first : text.find('.', first + 1);
  if (second == std::string::npos) return false;
  std::string_view all(text);
  // For "6.0.12", first is 1 and second is 3, which gives the pieces "6", "0" and "12". Text after
  // a third dot stays in the last piece, so ParseDecimal decides on it. A failure can leave
  // earlier fields already written; the caller must then discard the version.
  return platform::ParseDecimal(all.substr(0, first), &version->major) &&
         platform::ParseDecimal(all.substr(first + 1, second - first - 1), &version->minor) &&
         platform::ParseDecimal(all.substr(second + 1), &version->build);
}

// The key text to use, or an error message in `problem`.
std::optional<std::string> ResolveKeyText(const std::string& option, std::string* problem) {
  // A given option is final: when it is malformed the command fails instead of falling back to
  // update.ini, so a typing error can't silently select another key. An empty option counts as not
  // given.
  if (!option.empty()) {
    if (IsValidKeyText(option)) return option;
    *problem = "--key-text must be 8 ASCII digits";
    return std::nullopt;
  }
  DeploymentSettings settings = LoadDeploymentSettings(*platform::DefaultFileSystem());
  if (IsValidKeyText(settings.keyText)) return settings.keyText;
  *problem = settings.keyText.empty()
                 ? "no key text: give --key-text or set key_text in [settings_file] of update.ini"
                 : "key_text in update.ini must be 8 ASCII digits";
  return std::nullopt;
}

// The plain content of an encrypted settings file, or an error message in `problem`.
std::optional<std::vector<uint8_t>> ReadPlain(const std::string& path, const std::string& keyText,
                                              std::string* problem) {
  std::vector<uint8_t> stored;
  // Reading and decrypting fail with separate messages, so that a wrong path can be told from a
  // wrong key.
  platform::Status status = platform::DefaultFileSystem()->ReadFile(path, &stored);
  if (!status.ok()) {
    *problem = "cannot read " + status.message();
    return std::nullopt;
  }
  std::vector<uint8_t> plain;
  platform::Status decrypted = DecryptSettings(stored.data(), stored.size(), keyText, &plain);
  if (!decrypted.ok()) {
    *problem = path + " does not decrypt: " + decrypted.message();
    return std::nullopt;
  }
  return plain;
}

// The record as the updater sees it: the first 2068 bytes, zero beyond a shorter content.
SettingsRecord RecordOf(const std::vector<uint8_t>& plain) {
  SettingsRecord record;
  // The min keeps the copy inside both buffers. A content of 100 bytes copies 100, and one of 3000
  // copies only the first 2068.
  std::copy(plain.begin(), plain.begin() + static_cast<long>(std::min(plain.size(), kSettingsRecordSize)),
            record.bytes);
  return record;
}

void PrintRecord(const SettingsRecord& record) {
  std::printf("version %s\n", DisplayedVersion(record.version()).c_str());
  std::printf("language %d\n", record.language());
}

int Decrypt(const std::string& file, const std::string& out, const std::string& keyText) {
  platform::Status why;
  // The result is either a byte count or a negative code. The two named codes are tested first, so
  // any other negative value is reported as a failed write; zero counts as success.
  int result = DecryptSettingsFile(*platform::DefaultFileSystem(), file, out, keyText, &why);
  if (result == kSettingsFileUnreadable) return Fail("cannot read " + file);
  if (result == kSettingsFileNotDecryptable) return Fail(file + " does not decrypt: " + why.message());
  if (result < 0) return Fail("cannot write " + out);
  std::printf("%s: %d plain bytes\n", out.c_str(), result);
  return 0;
}

int Encrypt(const std::string& plain, const std::string& file, const std::string& keyText) {
  // The paths come in the opposite order to Decrypt: the plain input first, then the encrypted
  // file. The clock is passed as a function, not as a reading.
  int result =
      EncryptSettingsFile(*platform::DefaultFileSystem(), plain, file, keyText, platform::TickCountMillis);
  if (result == kSettingsFileUnreadable) return Fail("cannot read " + plain);
  if (result < 0) return Fail("cannot write " + file);
  std::printf("%s: %d encrypted bytes\n", file.c_str(), result);
  return 0;
}

int Show(const std::string& file, const std::string& keyText) {
  std::string problem;
  std::optional<std::vector<uint8_t>> plain = ReadPlain(file, keyText, &problem);
  if (!plain) return Fail(problem);
  PrintRecord(RecordOf(*plain));
  return 0;
}

int Set(const std::string& file, const std::string& keyText, const std::string& versionText,
        std::optional<int32_t> language) {
  Version version;
  // Both option checks come before any file access, so a malformed version or an empty request
  // leaves the file as it was.
  if (!versionText.empty() && !ParseVersion(versionText, &version)) {
    return Fail("--version must be MAJOR.MINOR.BUILD, three non-negative numbers: " + versionText);
  }
  if (versionText.empty() && !language) return Fail("nothing to set: give --version or --language");

  // A missing file starts from the record of a new installation.
  std::vector<uint8_t> plain;
  if (platform::DefaultFileSystem()->FileExists(file)) {
    std::string problem;
    std::optional<std::vector<uint8_t>> stored = ReadPlain(file, keyText, &problem);
    // An existing file that can't be read or decrypted ends the command. Starting from a fresh
    // record here would overwrite the user's settings after a mere key mistake.
    if (!stored) return Fail(problem);
    plain = std::move(*stored);
  } else {
    SettingsRecord fresh = DefaultSettingsRecord();
    plain.assign(fresh.bytes, fresh.bytes + kSettingsRecordSize);
  }
  // Makes room for the whole record, which is copied back below. A content of 100 bytes grows to
  // 2068; one of 3000 keeps its length.
  if (plain.size() < kSettingsRecordSize) plain.resize(kSettingsRecordSize, 0);

  // The edit works on a copy of the front part. Fields that no option names keep their stored
  // values, and bytes beyond the record stay untouched in plain.
  SettingsRecord record = RecordOf(plain);
  if (!versionText.empty()) record.setVersion(version.major, version.minor, version.build);
  if (language) record.setLanguage(*language);
  std::copy(record.bytes, record.bytes + kSettingsRecordSize, plain.begin());

  std::vector<uint8_t> encrypted;
  // The whole content is encrypted in memory first, so a refusal here happens before the file is
  // written.
  if (!EncryptSettings(plain.data(), plain.size(), keyText, DrawBaseState(platform::TickCountMillis),
                       &encrypted)) {
    return Fail("content of " + file + " is too large");
  }
  platform::Status status =
      platform::WriteFileAtomically(*platform::DefaultFileSystem(), file, encrypted.data(), encrypted.size());
  if (!status.ok()) return Fail("cannot write " + status.message());
  // Printed only after the write succeeded, so the output shows what the file now holds.
  PrintRecord(record);
  return 0;
}

int Run(int argc, char** argv) {
  CLI::App app{
      "qxconfig: decrypt, encrypt, show and edit config.cfg, the host application's settings file.\n"
      "The key text comes from --key-text or from key_text in [settings_file] of update.ini in\n"
      "the current folder."};
  // Exactly one subcommand must be given, which is why the last return of this function can assume
  // set.
  app.require_subcommand(1);
  std::string keyTextOption;
  app.add_option("--key-text", keyTextOption, "The 8 ASCII digits of the settings-file key");

  // The subcommands share these two variables, since only one of them runs. For decrypt, other is
  // the output path; for encrypt it is the input path.
  std::string file;
  std::string other;
  CLI::App* decrypt = app.add_subcommand("decrypt", "Write the plain content of FILE to OUT");
  decrypt->add_option("FILE", file, "Encrypted settings file")->required();
  decrypt->add_option("OUT", other, "Plain output file")->required();
  CLI::App* encrypt = app.add_subcommand("encrypt", "Encrypt the plain file PLAIN into FILE");
  encrypt->add_option("PLAIN", other, "Plain input file")->required();
  encrypt->add_option("FILE", file, "Encrypted settings file to write")->required();
  CLI::App* show = app.add_subcommand("show", "Print the version and the language of FILE");
  show->add_option("FILE", file, "Encrypted settings file")->required();
  CLI::App* set =
      app.add_subcommand("set", "Change the version or the language in FILE (created when missing)");
  set->add_option("FILE", file, "Encrypted settings file")->required();
  std::string versionText;
  // Optional, so that a language of 0 can be told from no --language at all.
  std::optional<int32_t> language;
  set->add_option("--version", versionText, "Installed version, MAJOR.MINOR.BUILD");
  set->add_option("--language", language, "Windows language identifier (2052: Chinese, PRC)");
  // Lets --key-text, which belongs to the main command, also be written after the subcommand and
  // its arguments.
  for (CLI::App* command : {decrypt, encrypt, show, set}) command->fallthrough();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help exits 0; a malformed command line 2, apart from the failures (1).
    return app.exit(error) == 0 ? 0 : 2;
  }

  // The key is resolved only after parsing, so --help and usage errors need no key and no
  // update.ini.
  std::string problem;
  std::optional<std::string> keyText = ResolveKeyText(keyTextOption, &problem);
  if (!keyText) return Fail(problem);
  if (decrypt->parsed()) return Decrypt(file, other, *keyText);
  if (encrypt->parsed()) return Encrypt(other, file, *keyText);
  if (show->parsed()) return Show(file, *keyText);
  return Set(file, *keyText, versionText, language);
}

}  // namespace
}  // namespace qx

int main(int argc, char** argv) { return qx::Run(argc, argv); }
