#include "settings/deployment_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/proxy_cases.h"

namespace qx {
namespace {

DeploymentSettings Apply(const std::string& ini) {
  DeploymentSettings settings = DefaultDeploymentSettings();
  ApplyDeploymentIni(ini, &settings);
  return settings;
}

TEST(DeploymentSettingsTest, DefaultsAreTheBuildSettingsAndCarryNoSecrets) {
  DeploymentSettings settings = DefaultDeploymentSettings();
  EXPECT_EQ(settings.serverHost, "127.0.0.1");
  EXPECT_EQ(settings.serverPort, 9910);
  EXPECT_TRUE(settings.accessKeyId.empty());
  EXPECT_TRUE(settings.accessKeySecret.empty());
  EXPECT_TRUE(settings.keyText.empty());
  EXPECT_TRUE(settings.publicKey.empty());
}

TEST(DeploymentSettingsTest, EveryKeyOverridesItsDefault) {
  DeploymentSettings s = Apply(
      "[server]\nhost = updates.example.net\nport = 19910\n"
      "[address_echo]\nurl0 = http://a.example/\nurl1=http://b.example/\nurl2 = https://c.example/ip.php\n"
      "[storage]\nendpoint_cn = oss-cn.example.com\nendpoint_hk = https://oss-hk.example.com\n"
      "bucket_cn = bucket-cn\nbucket_hk = bucket-hk\naccess_key_id = ID123\naccess_key_secret = S3CR3T\n"
      "[settings_file]\nkey_text = 12345678\n"
      "[package]\npublic_key = BASE64==\n"
      "[address_echo]\ntimeout_s = 3\n[run]\nverdict_timeout_s = 0\nforeground_download_s = "
      "120\nno_progress_s = 7\n"
      "[network]\nproxy = http://proxy.example:3128\n");
  EXPECT_EQ(s.serverHost, "updates.example.net");
  EXPECT_EQ(s.addressEchoTimeoutSeconds, 3u);
  EXPECT_EQ(s.verdictTimeoutSeconds, 0u);
  EXPECT_EQ(s.foregroundDownloadSeconds, 120u);
  EXPECT_EQ(s.noProgressSeconds, 7u);
  EXPECT_EQ(s.proxy, "http://proxy.example:3128");
  EXPECT_EQ(s.serverPort, 19910);
  EXPECT_EQ(s.addressEchoUrls[0], "http://a.example/");
  EXPECT_EQ(s.addressEchoUrls[1], "http://b.example/");
  EXPECT_EQ(s.addressEchoUrls[2], "https://c.example/ip.php");
  EXPECT_EQ(s.endpointCn, "oss-cn.example.com");
  EXPECT_EQ(s.endpointHk, "https://oss-hk.example.com");
  EXPECT_EQ(s.bucketCn, "bucket-cn");
  EXPECT_EQ(s.bucketHk, "bucket-hk");
  EXPECT_EQ(s.accessKeyId, "ID123");
  EXPECT_EQ(s.accessKeySecret, "S3CR3T");
  EXPECT_EQ(s.keyText, "12345678");
  // A value keeps every '=' after the first one (base64 padding).
  EXPECT_EQ(s.publicKey, "BASE64==");
}

TEST(DeploymentSettingsTest, BudgetsOutsideTheirRangeKeepTheirDefaults) {
  for (const char* value : {"-1", "86401", "ten", "", "1e3", "99999999999"}) {
    SCOPED_TRACE(value);
    const DeploymentSettings s = Apply(std::string("[run]\nverdict_timeout_s = ") + value + "\n");
    EXPECT_EQ(s.verdictTimeoutSeconds, DefaultDeploymentSettings().verdictTimeoutSeconds);
  }
  EXPECT_EQ(Apply("[run]\nforeground_download_s = 86400\n").foregroundDownloadSeconds, 86400u);
}

// Each region's store: its provider and S3 region, checked as read; a value that is none of the
// allowed ones keeps the default and is named by key, never shown.
TEST(DeploymentSettingsTest, StorageProviderAndRegionPerRegion) {
  struct Case {
    const char* ini;
    const char* providerCn;
    const char* providerHk;
    const char* regionCn;
    const char* regionHk;
    const char* problem;  // "" for none
  };
  const Case cases[] = {
      {"", "oss", "oss", "us-east-1", "us-east-1", ""},
      {"provider_hk = s3\ns3_region_hk = eu-west-1", "oss", "s3", "us-east-1", "eu-west-1", ""},
      {"provider_cn = S3\nprovider_hk = OSS", "s3", "oss", "us-east-1", "us-east-1", ""},
      {"s3_region_cn = cn-north-1", "oss", "oss", "cn-north-1", "us-east-1", ""},
      {"provider_cn = gcs", "oss", "oss", "us-east-1", "us-east-1", "[storage] provider_cn is not oss or s3"},
      {"provider_hk = ", "oss", "oss", "us-east-1", "us-east-1", "[storage] provider_hk is not oss or s3"},
      {"s3_region_hk = EU West", "oss", "oss", "us-east-1", "us-east-1",
       "[storage] s3_region_hk is not a region name (lower-case letters, digits and '-')"},
  };
  for (const Case& c : cases) {
    const DeploymentSettings s = Apply(std::string("[storage]\n") + c.ini + "\n");
    EXPECT_EQ(s.providerCn, c.providerCn) << c.ini;
    EXPECT_EQ(s.providerHk, c.providerHk) << c.ini;
    EXPECT_EQ(s.s3RegionCn, c.regionCn) << c.ini;
    EXPECT_EQ(s.s3RegionHk, c.regionHk) << c.ini;
    if (*c.problem == '\0') {
      EXPECT_TRUE(s.problems.empty()) << c.ini;
    } else {
      ASSERT_EQ(s.problems.size(), 1u) << c.ini;
      EXPECT_EQ(s.problems[0], c.problem);
    }
  }
}

// No key pair: unsigned requests (a public bucket or a CDN). Half a key pair is a mistake.
TEST(DeploymentSettingsTest, HalfAKeyPairIsNamedAndNoneIsFine) {
  auto storage_problems = [](const std::string& ini) {
    std::vector<std::string> found;
    for (const std::string& problem : DeploymentValueProblems(Apply(ini))) {
      if (problem.rfind("[storage] access", 0) == 0) found.push_back(problem);
    }
    return found;
  };
  EXPECT_TRUE(storage_problems("").empty());
  EXPECT_TRUE(storage_problems("[storage]\naccess_key_id = ID\naccess_key_secret = S\n").empty());
  EXPECT_EQ(storage_problems("[storage]\naccess_key_id = ID\n"),
            std::vector<std::string>{"[storage] access_key_id is set without access_key_secret"});
  EXPECT_EQ(storage_problems("[storage]\naccess_key_secret = S\n"),
            std::vector<std::string>{"[storage] access_key_secret is set without access_key_id"});
}

TEST(DeploymentSettingsTest, TheProbationSettingsAreReadAndCheckedByKey) {
  const DeploymentSettings defaults = DefaultDeploymentSettings();
  EXPECT_EQ(defaults.probationStarts, 3u);
  EXPECT_EQ(defaults.crashWindowSeconds, 10u);
  EXPECT_TRUE(defaults.rollback);
  const DeploymentSettings s =
      Apply("[run]\nprobation_starts = 5\ncrash_window_s = 30 ; half a minute\nrollback = Off\n");
  EXPECT_EQ(s.probationStarts, 5u);
  EXPECT_EQ(s.crashWindowSeconds, 30u);
  EXPECT_FALSE(s.rollback);
  EXPECT_TRUE(s.problems.empty());
  struct Case {
    const char* ini;
    const char* problem;
  };
  const Case cases[] = {
      {"[run]\nprobation_starts = 101\n", "[run] probation_starts is not a number from 0 to 100"},
      {"[run]\nprobation_starts = three\n", "[run] probation_starts is not a number from 0 to 100"},
      {"[run]\ncrash_window_s = 86401\n", "[run] crash_window_s is not a number of seconds from 0 to 86400"},
      {"[run]\nrollback = maybe\n", "[run] rollback is not on or off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    const DeploymentSettings bad = Apply(c.ini);
    EXPECT_EQ(bad.probationStarts, defaults.probationStarts);
    EXPECT_EQ(bad.crashWindowSeconds, defaults.crashWindowSeconds);
    EXPECT_EQ(bad.rollback, defaults.rollback);
    ASSERT_EQ(bad.problems.size(), 1u);
    EXPECT_EQ(bad.problems[0], c.problem);
  }
  for (const char* on : {"on", "TRUE", "yes", "1"})
    EXPECT_TRUE(Apply(std::string("[run]\nrollback = ") + on).rollback);
  for (const char* off : {"off", "false", "No", "0"})
    EXPECT_FALSE(Apply(std::string("[run]\nrollback = ") + off).rollback);
}

TEST(DeploymentSettingsTest, InlineCommentsAfterABlankAreNotPartOfTheValue) {
  struct Case {
    const char* line;
    const char* host;
  };
  const Case cases[] = {
      {"host = updates.example.com      ; update server", "updates.example.com"},
      {"host = updates.example.com\t# the server", "updates.example.com"},
      {"host = updates.example.com;no-blank", "updates.example.com;no-blank"},
      {"host = a#b", "a#b"},
      {"host = \"quoted ; kept\" ; comment", "quoted ; kept"},
      {"host = ; nothing", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Apply(std::string("[server]\n") + c.line + "\n").serverHost, c.host) << c.line;
  }
  // The README's own example reads as written.
  const DeploymentSettings s = Apply(
      "[server]\nport = 9910                     ; default 9910\n"
      "[run]                           ; how long a run may hold the application back\n"
      "verdict_timeout_s = 7          ; for the server's verdict\n"
      "[network]\nproxy = http://proxy.corp:3128  ; for the storage and the pages\n");
  EXPECT_EQ(s.serverPort, 9910);
  EXPECT_EQ(s.verdictTimeoutSeconds, 7u);
  EXPECT_EQ(s.proxy, "http://proxy.corp:3128");
}

TEST(DeploymentSettingsTest, TheProxyCheckAndTheConfiguredProxyFollowTheOneTable) {
  for (const testing::ProxyTextCase& c : testing::kProxyTextCases) {
    DeploymentSettings s = Apply("[settings_file]\nkey_text = 12345678\n");
    s.proxy = c.text;
    const std::vector<std::string> problems = DeploymentValueProblems(s);
    const bool named = std::find(problems.begin(), problems.end(),
                                 "[network] proxy is not http://[USER:PASSWORD@]HOST:PORT") != problems.end();
    EXPECT_EQ(named, c.hostPort == nullptr && *c.text != '\0') << c.text;
    const platform::ProxyServer proxy = ConfiguredProxy(s);
    EXPECT_EQ(proxy.configured(), c.hostPort != nullptr) << c.text;
    if (c.hostPort != nullptr) {
      EXPECT_EQ(proxy.HostPort(), c.hostPort) << c.text;
    }
  }
}

TEST(DeploymentSettingsTest, ProxyCredentialKeysTakeThePlaceOfThoseInTheUrlAndAreNeverDescribed) {
  DeploymentSettings s = Apply(
      "[network]\nproxy = http://url-user:url-pass@proxy.corp:3128\n"
      "proxy_user = \"CORP\\alice\"\nproxy_password = \"s3cret pass\"\n");
  platform::ProxyServer proxy = ConfiguredProxy(s);
  EXPECT_EQ(proxy.HostPort(), "proxy.corp:3128");
  EXPECT_EQ(proxy.user, "CORP\\alice");
  EXPECT_EQ(proxy.password, "s3cret pass");
  const std::string described = DescribeDeploymentSettings(s);
  for (const char* secret : {"url-pass", "url-user", "alice", "s3cret"}) {
    EXPECT_EQ(described.find(secret), std::string::npos) << described;
  }
  s.proxyUser.clear();
  s.proxyPassword.clear();
  proxy = ConfiguredProxy(s);
  EXPECT_EQ(proxy.user, "url-user");
  EXPECT_EQ(proxy.password, "url-pass");

  DeploymentSettings alone = Apply("[network]\nproxy_user = bob\nproxy_password = pw\n");
  const std::vector<std::string> problems = DeploymentValueProblems(alone);
  EXPECT_NE(std::find(problems.begin(), problems.end(), "[network] proxy_user is set without a proxy"),
            problems.end());
  for (const std::string& problem : problems) EXPECT_EQ(problem.find("bob"), std::string::npos) << problem;
}

TEST(DeploymentSettingsTest, LinesThatAreNotSettingsAreIgnored) {
  struct Case {
    const char* ini;
    const char* expected_host;
    uint16_t expected_port;
  };
  const Case cases[] = {
      {"[server]\nhost updates.example.net\n", "127.0.0.1", 9910},        // no '='
      {"host = elsewhere\n", "127.0.0.1", 9910},                          // no section yet
      {"[server\nhost = elsewhere\n", "127.0.0.1", 9910},                 // broken section header
      {"[storage]\nhost = elsewhere\n", "127.0.0.1", 9910},               // key of another section
      {"[server]\n; host = elsewhere\n# port = 1\n", "127.0.0.1", 9910},  // comments
      {"[server]\nport = 0\n", "127.0.0.1", 9910},                        // ports out of range
      {"[server]\nport = 65536\n", "127.0.0.1", 9910},
      {"[server]\nport = 99x\n", "127.0.0.1", 9910},
      {"[server]\nport = -5\n", "127.0.0.1", 9910},
      {"[server]\nport = 123456789012345678901234567890\n", "127.0.0.1", 9910},
      {"[server]\ncolour = blue\nhost = h1\n", "h1", 9910},                // unknown key, then a good one
      {"\xEF\xBB\xBF[server]\r\nHost = \"h2\"\r\nPORT=80\r\n", "h2", 80},  // CRLF, case, quotes
      {"  [ SERVER ]  \n\thost\t=\th3 \n", "h3", 9910},                    // blanks around everything
      {"[server]\nhost =\n", "", 9910},                                    // an empty value is a value
      {"[server]\n=\n==\n[\n]\n\n\n", "127.0.0.1", 9910},                  // debris
  };
  for (const Case& c : cases) {
    DeploymentSettings s = Apply(c.ini);
    EXPECT_EQ(s.serverHost, c.expected_host) << c.ini;
    EXPECT_EQ(s.serverPort, c.expected_port) << c.ini;
  }
}

TEST(DeploymentSettingsTest, ArbitraryBytesNeverCrashTheReader) {
  std::string text;
  for (int i = 0; i < 4096; ++i) text += static_cast<char>((i * 7919) % 256);
  DeploymentSettings s = Apply(text.c_str());
  EXPECT_EQ(s.serverPort, 9910);
}

TEST(DeploymentSettingsTest, DescriptionNeverShowsSecrets) {
  DeploymentSettings s = Apply(
      "[storage]\naccess_key_id = VISIBLEID\naccess_key_secret = TOPSECRET\n"
      "[settings_file]\nkey_text = 87654321\n");
  std::string description = DescribeDeploymentSettings(s);
  EXPECT_EQ(description.find("VISIBLEID"), std::string::npos);
  EXPECT_EQ(description.find("TOPSECRET"), std::string::npos);
  EXPECT_EQ(description.find("87654321"), std::string::npos);
  EXPECT_NE(description.find("access_key_secret=set"), std::string::npos);
  EXPECT_NE(description.find("key_text=set"), std::string::npos);
}

}  // namespace
}  // namespace qx
