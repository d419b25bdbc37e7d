// Deployment settings: the values a publisher supplies in update.ini (working directory).
// Every key the file lacks keeps its build-time default. Secrets are never printed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "platform/proxy.h"

namespace qx {

struct DeploymentSettings {
  // [server]
  std::string serverHost;
  uint16_t serverPort = 0;
  // [address_echo]: url0, url1, url2; asked in the order 2, 0, 1. Empty: not asked.
  std::string addressEchoUrls[3];
  // [storage]
  std::string endpointCn;
  std::string endpointHk;
  std::string bucketCn;
  std::string bucketHk;
  std::string accessKeyId;      // secret; with the secret empty too, requests go unsigned
  std::string accessKeySecret;  // secret
  // provider_cn, provider_hk: how each region's store signs requests, "oss" (signature version 1)
  // or "s3" (Signature Version 4); s3_region_cn, s3_region_hk: the region a SigV4 signature names.
  std::string providerCn = "oss";
  std::string providerHk = "oss";
  std::string s3RegionCn = "us-east-1";
  std::string s3RegionHk = "us-east-1";
  // [settings_file]
  std::string keyText;  // secret: the 8 ASCII digits of the settings-file key
  // [package]
  std::string publicKey;  // base64 of the 65-byte uncompressed P-256 point
  // [address_echo] timeout_s: the budget of the three pages together.
  uint32_t addressEchoTimeoutSeconds = 5;
  // [run] verdict_timeout_s (0: wait while the window is open) and foreground_download_s (0: no
  // limit): how long the run may hold the host back for the server's verdict and for an update.
  uint32_t verdictTimeoutSeconds = 10;
  uint32_t foregroundDownloadSeconds = 60;
  // [run] no_progress_s (0: never): a foreground fetch that has received no byte for this long
  // goes to the background, so a store that cannot be reached does not hold the host.
  uint32_t noProgressSeconds = 3;
  // [run] probation_starts (0..100; 0: none), crash_window_s and rollback (on/off): a new
  // version's first starts are watched, a crash within the window after a start counts, and two
  // in a row restore the previous version when rollback is on.
  uint32_t probationStarts = 3;
  uint32_t crashWindowSeconds = 10;
  bool rollback = true;
  // [network]
  // The proxy of the storage, the pages and (when the direct connection fails) the update
  // server's link: "http://[USER:PASSWORD@]HOST:PORT"; empty: the system's. proxy_user and
  // proxy_password, when set, take the place of credentials in the URL.
  std::string proxy;          // secret: may carry credentials
  std::string proxyUser;      // secret
  std::string proxyPassword;  // secret

  // Values of update.ini that could not be read, named by section and key (never by value);
  // the default stands in for each.
  std::vector<std::string> problems;
};

// What is wrong with the values themselves, one line per key, named by section and key and never
// by value: a key text that is not 8 digits, a page URL or endpoint that is not a plain
// http(s) address, a proxy that is not http://[USER:PASSWORD@]HOST:PORT, proxy credentials without
// a proxy, a storage provider that is not oss or s3, an S3 region name that is not lower-case
// letters, digits and '-', an access key id without its secret or a secret without its id.
std::vector<std::string> DeploymentValueProblems(const DeploymentSettings& settings);

// The configured proxy with its credentials (proxy_user and proxy_password over those of the
// URL); not configured when [network] proxy is empty or not of a form platform::ParseProxyUrl
// reads.
platform::ProxyServer ConfiguredProxy(const DeploymentSettings& settings);

constexpr const char* kDeploymentFileName = "update.ini";
// A larger update.ini is not read (a planted file must not exhaust a 32-bit process).
constexpr size_t kDeploymentFileSizeLimit = 1 << 20;

// The build-time defaults.
DeploymentSettings DefaultDeploymentSettings();

// Applies the keys of an INI text over `settings`. Sections and keys are matched without
// regard to letter case; a value runs from the first '=' to the end of the line, trimmed, and
// may be enclosed in double quotes. Comment lines start with ';' or '#', and a ';' or '#' after
// a blank starts a comment at the end of a line. A line that is none of these or an unknown key
// is ignored; a port outside 1..65535, a number of seconds that is not 0..86400, a number of
// watched starts that is not 0..100 or a switch that is not on/off, true/false, yes/no or 1/0 keeps
// the default and is named in `settings->problems`.
void ApplyDeploymentIni(std::string_view text, DeploymentSettings* settings);

// The defaults with update.ini at `path` applied; a missing or unreadable file gives the
// defaults.
DeploymentSettings LoadDeploymentSettings(platform::FileSystem& fs,
                                          const std::string& path = kDeploymentFileName);

// A one-line description for diagnostics, with every secret shown only as set or unset.
std::string DescribeDeploymentSettings(const DeploymentSettings& settings);

}  // namespace qx
