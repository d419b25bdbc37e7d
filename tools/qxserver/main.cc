// qxserver: the update server that publishers run.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "fleet_report.h"
#include "platform/clock.h"
#include "platform/decimal.h"
#include "profile_store.h"
#include "record_queue.h"
#include "update_server.h"

namespace {

// "ADDRESS:PORT" or "[IPv6]:PORT" into its parts; a bare "PORT" or ":PORT" takes `fallback`.
bool SplitAddress(const std::string& text, const std::string& fallback, std::string* address,
                  uint16_t* port) {
  const size_t colon = text.rfind(':');
  *address = colon == std::string::npos ? "" : text.substr(0, colon);
  if (address->empty()) *address = fallback;
  if (address->size() > 2 && address->front() == '[' && address->back() == ']') {
    *address = address->substr(1, address->size() - 2);
  }
  const std::string digits = colon == std::string::npos ? text : text.substr(colon + 1);
  return qx::platform::ParseDecimal(digits, port);
}

// Prints the fleet report of the database's rows of the last `since_days` days (0: all).
int RunReport(const std::string& url, unsigned since_days, bool json) {
  std::string error;
  std::unique_ptr<qx::server::ProfileStore> store = qx::server::ConnectProfileStore(url, &error, false);
  qx::server::FleetReport report;
  const int64_t since = since_days ? qx::platform::UnixSeconds() - int64_t{86400} * since_days : 0;
  if (!store || !qx::server::ReadFleetReport(*store, since, &report, &error)) {
    std::fprintf(stderr, "qxserver report: the profile database %s: %s\n", qx::server::MaskedUrl(url).c_str(),
                 error.c_str());
    return 1;
  }
  const std::string text =
      json ? qx::server::FleetReportJson(report) + "\n" : qx::server::FleetReportText(report);
  std::fputs(text.c_str(), stdout);
  return 0;
}

bool ValidDatabaseUrl(const std::string& url) {
  // Empty passes because recording to a database is optional for the server.
  if (url.empty() || qx::server::IsProfileDatabaseUrl(url)) return true;
  std::fprintf(stderr, "qxserver: --profiles-db wants sqlite:PATH or postgresql://..., got '%s'\n",
               qx::server::MaskedUrl(url).c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  qx::server::ServerOptions options;
  std::string listen = "0.0.0.0:9910";
  std::string version;
  uint64_t size_bytes = 0;
  std::string rollout_percent;
  std::string rollout_seed;

  CLI::App app{"qxserver: answers updaters with the offered version and records their machine profiles"};
  app.add_option("--listen", listen, "ADDRESS:PORT to listen on (port 0: any free port)")
      ->capture_default_str();
  auto* offer = app.add_option("--offer", version, "the offered version, MAJOR.MINOR.BUILD");
  auto* size = app.add_option("--size-bytes", size_bytes, "the size of the offered package in bytes");
  auto* manifest = app.add_option(
      "--manifest", options.manifestPath,
      "file with 'version = M.m.b', 'size_bytes = N' and optionally 'rollout_percent = P', "
      "'rollout_seed = TEXT', 'paused = true|false', 'os_min = M.m', 'os_max = M.m', 'languages = ID, ...'; "
      "several releases each under a line [release]; re-read when it changes and on SIGHUP");
  auto* percent = app.add_option("--rollout-percent", rollout_percent,
                                 "offer the version to this share of machines, 0 to 100 (default 100)");
  auto* seed = app.add_option("--rollout-seed", rollout_seed, "text that picks which machines come first");
  offer->needs(size);
  size->needs(offer);
  offer->excludes(manifest);
  percent->needs(offer);
  seed->needs(offer);
  std::string metrics;
  app.add_option("--metrics", metrics,
                 "serve Prometheus metrics at http://ADDRESS:PORT/metrics; a bare PORT listens on 127.0.0.1");
  app.add_option("--profiles", options.profilesPath, "append each Hello's machine profile as a JSON line");
  app.add_option("--profile-queue", options.profileQueue,
                 "profile lines that may wait for the file; past it lines are dropped and counted")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{1} << 24));
  app.add_option(
      "--profiles-db", options.profilesDb,
      "also record each Hello as a row of a database: sqlite:PATH or postgresql://USER@HOST:PORT/DB");
  app.add_option("--profile-db-queue", options.profileDbQueue,
                 "profile rows that may wait for the database; past it rows are dropped and counted")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{1} << 24));
  app.add_option("--instance", options.instance,
                 "this server's name in the database's rows (default HOSTNAME:PID)");
  app.add_option("--idle-timeout", options.idleSeconds, "drop a client silent for this many seconds")
      ->capture_default_str()
      ->check(CLI::Range(1u, 86400u));
  app.add_option("--hello-timeout", options.helloSeconds,
                 "drop a client that has not sent its Hello this many seconds after connecting")
      ->capture_default_str()
      ->check(CLI::Range(1u, 3600u));
  app.add_option("--max-per-address", options.maxPerAddress,
                 "connections held at once from one IPv4 address or IPv6 /64; more are closed at once")
      ->capture_default_str()
      ->check(CLI::Range(1u, 1u << 24));
  app.add_flag("--reuse-port", options.reusePort,
               "share the port with other qxserver processes started the same way (SO_REUSEPORT); "
               "without it a port already taken is an error");
  app.set_config("--config", "", "read these options from a file of 'option = value' lines (INI or TOML)");
  app.add_option("--threads", options.workers, "worker threads (0: one per processor)")
      ->capture_default_str();
  app.add_option("--stats-every", options.statsSeconds, "print client counts every N seconds (0: never)");
  std::string report_db;
  unsigned since_days = 0;
  bool report_json = false;
  CLI::App* report = app.add_subcommand("report", "print what the recorded Hellos say about the fleet");
  report->add_option("--profiles-db", report_db, "the database: sqlite:PATH or postgresql://...")->required();
  report->add_option("--since", since_days, "only the last DAYS days (0: every row)")
      ->check(CLI::Range(0u, 36500u));
  report->add_flag("--json", report_json, "one JSON object instead of tables");
  CLI11_PARSE(app, argc, argv);
  if (*report) return ValidDatabaseUrl(report_db) ? RunReport(report_db, since_days, report_json) : 2;
  if (!ValidDatabaseUrl(options.profilesDb)) return 2;

  if (version.empty() && options.manifestPath.empty()) {
    std::fprintf(stderr, "qxserver: give --offer and --size-bytes, or --manifest\n");
    return 2;
  }
  if (!version.empty()) {
    qx::server::Release release;
    if (!qx::server::ParseVersion(version, &release)) {
      std::fprintf(stderr, "qxserver: --offer wants MAJOR.MINOR.BUILD, got '%s'\n", version.c_str());
      return 2;
    }
    release.sizeBytes = size_bytes;
    if (!rollout_percent.empty() &&
        !qx::server::ParseRolloutPercent(rollout_percent, &release.rollout.basisPoints)) {
      std::fprintf(
          stderr,
          "qxserver: --rollout-percent wants a number from 0 to 100 (at most two decimals), got '%s'\n",
          rollout_percent.c_str());
      return 2;
    }
    release.rollout.seed = rollout_seed;
    options.manifest.releases = {release};
  }
  if (listen.find(':') == std::string::npos ||
      !SplitAddress(listen, "0.0.0.0", &options.address, &options.port)) {
    std::fprintf(stderr, "qxserver: --listen wants ADDRESS:PORT, got '%s'\n", listen.c_str());
    return 2;
  }
  if (!metrics.empty() &&
      !SplitAddress(metrics, "127.0.0.1", &options.metricsAddress, &options.metricsPort)) {
    std::fprintf(stderr, "qxserver: --metrics wants ADDRESS:PORT (or PORT on 127.0.0.1), got '%s'\n",
                 metrics.c_str());
    return 2;
  }
  return qx::server::RunUpdateServer(options);
}
