#include "settings/deployment_settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "deployment_defaults.h"
#include "platform/decimal.h"

namespace qx {
namespace {

// Returns a view into the caller's text, so that text must outlive the result. '\r' counts as a
// blank, which removes the rest of a Windows line ending after the split at '\n'.
std::string_view Trim(std::string_view text) {
  const char* blanks = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  // The unsigned char parameter matters: std::tolower is undefined for a negative char, which
  // bytes above 0x7F can be.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string_view Unquote(std::string_view value) {
  // The size test keeps a lone quote from being taken as both ends. One pair is removed, and
  // blanks inside it survive.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    return value.substr(1, value.size() - 2);
  return value;
}

bool ParsePort(std::string_view text, uint16_t* port) {
  uint16_t value = 0;
  if (!platform::ParseDecimal(text, &value) || value == 0) return false;
  *port = value;
  return true;
}

bool ParseSeconds(std::string_view text, uint32_t* seconds) {
  return platform::ParseDecimal(text, seconds, 86400);
}

constexpr uint32_t kMostProbationStarts = 100;

bool ParseSwitch(std::string_view text, bool* on) {
  const std::string word = Lower(text);
  if (word == "on" || word == "true" || word == "yes" || word == "1") {
    *on = true;
    return true;
  }
  if (word == "off" || word == "false" || word == "no" || word == "0") {
    *on = false;
    return true;
  }
  return false;
}

// The seconds field that a section and key name, or null.
uint32_t* SecondsField(DeploymentSettings* s, const std::string& section, const std::string& key) {
  if (section == "address_echo" && key == "timeout_s") return &s->addressEchoTimeoutSeconds;
  if (section == "run" && key == "verdict_timeout_s") return &s->verdictTimeoutSeconds;
  if (section == "run" && key == "foreground_download_s") return &s->foregroundDownloadSeconds;
  if (section == "run" && key == "no_progress_s") return &s->noProgressSeconds;
  if (section == "run" && key == "crash_window_s") return &s->crashWindowSeconds;
  return nullptr;
}

// The string field that a section and key name, or null for an unknown key.
std::string* StringField(DeploymentSettings* s, const std::string& section, const std::string& key) {
  struct Entry {
    const char* section;
    const char* key;
    std::string DeploymentSettings::*field;
  };
  static const Entry kEntries[] = {
      {"server", "host", &DeploymentSettings::serverHost},
      {"storage", "endpoint_cn", &DeploymentSettings::endpointCn},
      {"storage", "endpoint_hk", &DeploymentSettings::endpointHk},
      {"storage", "bucket_cn", &DeploymentSettings::bucketCn},
      {"storage", "bucket_hk", &DeploymentSettings::bucketHk},
      {"storage", "access_key_id", &DeploymentSettings::accessKeyId},
      {"storage", "access_key_secret", &DeploymentSettings::accessKeySecret},
      {"settings_file", "key_text", &DeploymentSettings::keyText},
      {"package", "public_key", &DeploymentSettings::publicKey},
      {"network", "proxy", &DeploymentSettings::proxy},
      {"network", "proxy_user", &DeploymentSettings::proxyUser},
      {"network", "proxy_password", &DeploymentSettings::proxyPassword},
  };
  for (const Entry& entry : kEntries) {
    if (section == entry.section && key == entry.key) return &(s->*entry.field);
  }
  if (section == "address_echo" && key.size() == 4 && key.compare(0, 3, "url") == 0 && key[3] >= '0' &&
      key[3] <= '2') {
    return &s->addressEchoUrls[key[3] - '0'];
  }
  return nullptr;
}

// The text before an inline comment: ';' or '#' after a blank, outside double quotes.
std::string_view WithoutInlineComment(std::string_view value) {
  bool quoted = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"') {
      // Quotes toggle, so a ';' between two of them is kept. Outside quotes, "a;b" stays whole
      // while "a ;b" is cut to "a ", and the caller trims the blank.
      quoted = !quoted;
    } else if (!quoted && (c == ';' || c == '#') && i > 0 && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
      return value.substr(0, i);
    }
  }
  return value;
}

bool IsStorageProvider(const std::string& provider) {
  const std::string lower = Lower(provider);
  return lower == "oss" || lower == "s3";
}

bool IsRegionName(const std::string& region) {
  return !region.empty() && region.size() <= 32 && std::all_of(region.begin(), region.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The provider and S3 region fields that a [storage] key names, checked as they are read: a
// value that is none of the allowed ones keeps the default and is named in `problems`.
bool ApplyStorageChoice(const std::string& key, std::string_view value, DeploymentSettings* s) {
  struct Entry {
    const char* key;
    std::string DeploymentSettings::*field;
    bool (*valid)(const std::string&);
    const char* problem;
  };
  static const Entry kEntries[] = {
      {"provider_cn", &DeploymentSettings::providerCn, IsStorageProvider, "is not oss or s3"},
      {"provider_hk", &DeploymentSettings::providerHk, IsStorageProvider, "is not oss or s3"},
      {"s3_region_cn", &DeploymentSettings::s3RegionCn, IsRegionName,
       "is not a region name (lower-case letters, digits and '-')"},
      {"s3_region_hk", &DeploymentSettings::s3RegionHk, IsRegionName,
       "is not a region name (lower-case letters, digits and '-')"},
  };
  for (const Entry& entry : kEntries) {
    if (key != entry.key) continue;
    const std::string text(value);
    if (entry.valid(text)) {
      s->*entry.field = Lower(text);
    } else {
      s->problems.push_back(std::string("[storage] ") + entry.key + " " + entry.problem);
    }
    return true;
  }
  return false;
}

void ApplyLine(const std::string& section, std::string_view line, DeploymentSettings* settings) {
  size_t equals = line.find('=');
  if (equals == std::string_view::npos) return;
  std::string key = Lower(Trim(line.substr(0, equals)));
  std::string_view value = Unquote(Trim(WithoutInlineComment(line.substr(equals + 1))));
  if (section == "server" && key == "port") {
    if (!ParsePort(value, &settings->serverPort)) {
      settings->problems.push_back("[server] port is not a number from 1 to 65535");
    }
    return;
  }
  if (section == "run" && key == "probation_starts") {
    if (!platform::ParseDecimal(value, &settings->probationStarts, kMostProbationStarts)) {
      settings->problems.push_back("[run] probation_starts is not a number from 0 to 100");
    }
    return;
  }
  if (section == "run" && key == "rollback") {
    if (!ParseSwitch(value, &settings->rollback)) {
      settings->problems.push_back("[run] rollback is not on or off");
    }
    return;
  }
  if (uint32_t* seconds = SecondsField(settings, section, key)) {
    if (!ParseSeconds(value, seconds)) {
      settings->problems.push_back("[" + section + "] " + key +
                                   " is not a number of seconds from 0 to 86400");
    }
    return;
  }
  if (section == "storage" && ApplyStorageChoice(key, value, settings)) return;
  if (std::string* field = StringField(settings, section, key)) *field = std::string(value);
}

// Text that may go into a request header: no control character.
bool IsHeaderText(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

platform::ProxyServer ConfiguredProxy(const DeploymentSettings& settings) {
  platform::ProxyServer proxy;
  if (settings.proxy.empty() || !platform::ParseProxyUrl(settings.proxy, &proxy))
    return platform::ProxyServer();
  if (!settings.proxyUser.empty() && IsHeaderText(settings.proxyUser + settings.proxyPassword)) {
    proxy.user = settings.proxyUser;
    proxy.password = settings.proxyPassword;
  }
  return proxy;
}

namespace {

bool IsPlainAddressText(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // Accepts 0x21 to 0x7E. The casts keep bytes above 0x7F from comparing as negative numbers
    // where char is signed.
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) return false;
  }
  return true;
}

// "http://" or "https://" and something after it, without blanks or control characters.
bool IsWebAddress(std::string_view url) {
  const std::string lower = Lower(url.substr(0, 8));
  const size_t scheme = lower.compare(0, 7, "http://") == 0    ? 7
                        : lower.compare(0, 8, "https://") == 0 ? 8
                                                               : 0;
  return scheme > 0 && url.size() > scheme && IsPlainAddressText(url);
}

// A host with an optional port, with or without an http(s) scheme.
bool IsEndpoint(std::string_view endpoint) {
  const std::string lower = Lower(endpoint.substr(0, 8));
  if (lower.compare(0, 7, "http://") == 0 || lower.compare(0, 8, "https://") == 0)
    return IsWebAddress(endpoint);
  return IsPlainAddressText(endpoint) && endpoint.find('/') == std::string_view::npos;
}

void CheckStorageValues(const DeploymentSettings& s, std::vector<std::string>* problems) {
  if (s.accessKeyId.empty() != s.accessKeySecret.empty()) {
    problems->push_back(s.accessKeyId.empty() ? "[storage] access_key_secret is set without access_key_id"
                                              : "[storage] access_key_id is set without access_key_secret");
  }
}

}  // namespace

std::vector<std::string> DeploymentValueProblems(const DeploymentSettings& s) {
  std::vector<std::string> problems;
  if (s.keyText.empty()) {
    problems.push_back("[settings_file] key_text is not set");
  } else if (s.keyText.size() != 8 ||
             !std::all_of(s.keyText.begin(), s.keyText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    problems.push_back("[settings_file] key_text is not 8 ASCII digits");
  }
  for (int i = 0; i < 3; ++i) {
    if (!s.addressEchoUrls[i].empty() && !IsWebAddress(s.addressEchoUrls[i])) {
      problems.push_back("[address_echo] url" + std::to_string(i) + " is not an http:// or https:// address");
    }
  }
  if (!IsEndpoint(s.endpointCn)) problems.push_back("[storage] endpoint_cn is not a host, host:port or URL");
  if (!IsEndpoint(s.endpointHk)) problems.push_back("[storage] endpoint_hk is not a host, host:port or URL");
  CheckStorageValues(s, &problems);
  platform::ProxyServer proxy;
  if (!s.proxy.empty() && !platform::ParseProxyUrl(s.proxy, &proxy))
    problems.push_back("[network] proxy is not http://[USER:PASSWORD@]HOST:PORT");
  if (s.proxy.empty() && !s.proxyUser.empty())
    problems.push_back("[network] proxy_user is set without a proxy");
  if (!s.proxyUser.empty() && !IsHeaderText(s.proxyUser + s.proxyPassword))
    problems.push_back("[network] proxy_user or proxy_password holds a control character");
  return problems;
}

DeploymentSettings DefaultDeploymentSettings() {
  DeploymentSettings s;
  s.serverHost = QX_DEFAULT_SERVER_HOST;
  s.serverPort = QX_DEFAULT_SERVER_PORT;
  s.addressEchoUrls[0] = QX_DEFAULT_ADDRESS_ECHO_URL0;
  s.addressEchoUrls[1] = QX_DEFAULT_ADDRESS_ECHO_URL1;
  s.addressEchoUrls[2] = QX_DEFAULT_ADDRESS_ECHO_URL2;
  s.endpointCn = QX_DEFAULT_ENDPOINT_CN;
  s.endpointHk = QX_DEFAULT_ENDPOINT_HK;
  s.bucketCn = QX_DEFAULT_BUCKET_CN;
  s.bucketHk = QX_DEFAULT_BUCKET_HK;
  s.accessKeyId = QX_DEFAULT_ACCESS_KEY_ID;
  s.accessKeySecret = QX_DEFAULT_ACCESS_KEY_SECRET;
  s.keyText = QX_DEFAULT_KEY_TEXT;
  s.publicKey = QX_DEFAULT_PUBLIC_KEY;
  s.addressEchoTimeoutSeconds = QX_DEFAULT_ADDRESS_ECHO_TIMEOUT_S;
  s.verdictTimeoutSeconds = QX_DEFAULT_VERDICT_TIMEOUT_S;
  s.foregroundDownloadSeconds = QX_DEFAULT_FOREGROUND_DOWNLOAD_S;
  s.noProgressSeconds = QX_DEFAULT_NO_PROGRESS_S;
  s.probationStarts = QX_DEFAULT_PROBATION_STARTS;
  s.crashWindowSeconds = QX_DEFAULT_CRASH_WINDOW_S;
  s.rollback = QX_DEFAULT_ROLLBACK != 0;
  return s;
}

void ApplyDeploymentIni(std::string_view text, DeploymentSettings* settings) {
  // Notepad saves UTF-8 with a byte-order mark.
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.remove_prefix(3);
  // Keys that come before the first header belong to the empty section, which matches no field,
  // and so are dropped.
  std::string section;
  while (!text.empty()) {
    // On a last line without '\n', `end` is npos: substr then takes the whole rest, and the text
    // is emptied to end the loop.
    size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      // A broken section header ends the current section, so its keys cannot land elsewhere.
      section = close == std::string_view::npos ? std::string() : Lower(Trim(line.substr(1, close - 1)));
      continue;
    }
    ApplyLine(section, line, settings);
  }
}

DeploymentSettings LoadDeploymentSettings(platform::FileSystem& fs, const std::string& path) {
  DeploymentSettings settings = DefaultDeploymentSettings();
  std::vector<uint8_t> contents;
  const platform::Status read = platform::ReadFileUpTo(fs, path, kDeploymentFileSizeLimit, &contents);
  if (read.ok()) {
    std::string_view text(reinterpret_cast<const char*>(contents.data()), contents.size());
    ApplyDeploymentIni(text, &settings);
  } else if (!read.IsNotFound()) {
    settings.problems.push_back(std::string(kDeploymentFileName) + " cannot be read (" + read.message() +
                                "): the built-in defaults are used");
  }
  return settings;
}

std::string DescribeDeploymentSettings(const DeploymentSettings& s) {
  auto secret = [](const std::string& value) { return value.empty() ? "unset" : "set"; };
  std::string text = "server=" + s.serverHost + ":" + std::to_string(s.serverPort);
  for (int i = 0; i < 3; ++i) text += " url" + std::to_string(i) + "=" + s.addressEchoUrls[i];
  text += " endpoint_cn=" + s.endpointCn + " endpoint_hk=" + s.endpointHk;
  text += " bucket_cn=" + s.bucketCn + " bucket_hk=" + s.bucketHk;
  text += " provider_cn=" + s.providerCn + " provider_hk=" + s.providerHk;
  text += " s3_region_cn=" + s.s3RegionCn + " s3_region_hk=" + s.s3RegionHk;
  text += std::string(" access_key_id=") + secret(s.accessKeyId);
  text += std::string(" access_key_secret=") + secret(s.accessKeySecret);
  text += std::string(" key_text=") + secret(s.keyText);
  text += " public_key=" + s.publicKey;
  text += " echo_timeout_s=" + std::to_string(s.addressEchoTimeoutSeconds);
  text += " verdict_timeout_s=" + std::to_string(s.verdictTimeoutSeconds);
  text += " foreground_download_s=" + std::to_string(s.foregroundDownloadSeconds);
  text += " no_progress_s=" + std::to_string(s.noProgressSeconds);
  text += " probation_starts=" + std::to_string(s.probationStarts);
  text += " crash_window_s=" + std::to_string(s.crashWindowSeconds);
  text += std::string(" rollback=") + (s.rollback ? "on" : "off");
  text += std::string(" proxy=") + secret(s.proxy);  // may carry a user name and password
  text += std::string(" proxy_user=") + secret(s.proxyUser);
  text += std::string(" proxy_password=") + secret(s.proxyPassword);
  return text;
}

}  // namespace qx
