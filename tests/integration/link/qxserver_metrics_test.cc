// qxserver's metrics endpoint, scraped over HTTP and read by the Prometheus project's own text
// parser (Debian's python3-prometheus-client), against the traffic the test sent.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "link/machine_profile.h"
#include "link/wire.h"
#include "loopback.h"
#include "server_process.h"
#include "support/temp_dir.h"

namespace qx {
namespace {

using testing::Fd;
using testing::ServerProcess;
using testing::TempDir;

// Fetches the URL, parses it with prometheus_client and prints one line per sample
// ("name{label=value,...} value"), after a line per family that lacks HELP or a type, or is a
// counter whose samples are not named *_total.
constexpr const char* kParser = R"(import sys, urllib.request
try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("python3-prometheus-client is missing: run scripts/bootstrap"); sys.exit(3)
with urllib.request.urlopen(sys.argv[1], timeout=10) as answer:
    if answer.headers.get_content_type() != "text/plain": print("bad content type"); sys.exit(4)
    text = answer.read().decode("utf-8")
print("parsed")
for family in text_string_to_metric_families(text):
    if not family.documentation or family.type == "unknown": print("undocumented " + family.name)
    for sample in family.samples:
        if family.type == "counter" and not sample.name.endswith("_total"): print("counter not _total " + sample.name)
        labels = ",".join("%s=%s" % item for item in sorted(sample.labels.items()))
        print("%s{%s} %r" % (sample.name, labels, sample.value))
)";

// The samples of one scrape by name with labels ("qxserver_version_offers_total{offer=none}"),
// and under "" every line that was not a sample (the parser's complaints).
std::map<std::string, double> Scrape(const std::string& url) {
  TempDir folder;
  const std::string script = folder.File("parse.py");
  std::ofstream(script) << kParser;
  std::map<std::string, double> samples;
  const testing::ChildRun run = testing::RunToEnd("/usr/bin/python3", {script, url});
  std::string complaints;
  bool parsed = false;
  std::istringstream lines(run.output);
  for (std::string text; std::getline(lines, text);) {
    const size_t space = text.rfind(' ');
    if (text == "parsed") {
      parsed = true;
    } else if (parsed && text.rfind("qxserver_", 0) == 0 && space != std::string::npos) {
      samples[text.substr(0, space)] = std::stod(text.substr(space + 1));
    } else {
      complaints += text + "\n";
    }
  }
  const int status = run.exitCode;
  if (status != 0 || !complaints.empty()) samples[""] = 1;
  EXPECT_EQ(status, 0) << complaints;
  EXPECT_EQ(complaints, "");
  return samples;
}

MachineProfile Machine(int i) {
  MachineProfile profile;
  profile.procIdCount = 1;
  profile.processorCount = 4;
  profile.fixedByte = 2;
  profile.physicalMemoryMB = 4096 + static_cast<uint32_t>(i);
  SetProfileText(profile.publicAddress, kPublicAddressSize, kNoPublicAddress);
  SetProfileText(profile.tag, kProfileTagSize, kProfileTag);
  return profile;
}

std::vector<uint8_t> Hello(int i) {
  const auto hello = EncodeHello(Machine(i));
  return {hello.begin(), hello.end()};
}

TEST(QxServerMetrics, CountsWhatTheClientsDidInPrometheusTextFormat) {
  TempDir folder;
  const std::string profiles = folder.File("profiles.jsonl");
  ServerProcess server({"--offer", "2.6.0", "--size-bytes", "1", "--rollout-percent", "50", "--profiles",
                        profiles, "--metrics", "127.0.0.1:0"});
  const std::string announced = server.ReadLine();
  ASSERT_EQ(announced.rfind("metrics on http://127.0.0.1:", 0), 0u) << announced;
  const std::string url = announced.substr(std::string("metrics on ").size());

  // Before any client: every metric is there, at zero.
  std::map<std::string, double> before = Scrape(url);
  ASSERT_EQ(before.count(""), 0u);
  for (const char* name :
       {"qxserver_clients_connected{}", "qxserver_hellos_total{}",
        "qxserver_version_offers_total{offer=release}", "qxserver_version_offers_total{offer=none}",
        "qxserver_close_notices_total{}", "qxserver_malformed_streams_total{}",
        "qxserver_repeated_hellos_total{}", "qxserver_profile_lines_queued_total{}",
        "qxserver_profile_lines_written_total{}", "qxserver_profile_lines_dropped_total{}"}) {
    ASSERT_EQ(before.count(name), 1u) << name;
    EXPECT_EQ(before[name], 0) << name;
  }
  ASSERT_EQ(before.count("qxserver_event_loop_lag_seconds{}"), 1u);
  EXPECT_GE(before["qxserver_event_loop_lag_seconds{}"], 0);

  // 30 machines ask once each; the rollout sends some the release and the rest 0.0.0.
  constexpr int kMachines = 30;
  int releases = 0;
  for (int i = 0; i < kMachines; ++i) {
    Fd client = testing::ConnectLoopback(server.port());
    testing::WriteAll(client.get(), Hello(i));
    const std::vector<uint8_t> offer = testing::ReadBytes(client.get(), kVersionOfferSize);
    ASSERT_EQ(offer.size(), kVersionOfferSize);
    releases += DecodeVersionOfferBody(offer.data() + 2).major == 2;
  }
  // One stays and beats three times; two send garbage; one sends its Hello twice.
  Fd staying = testing::ConnectLoopback(server.port());
  std::vector<uint8_t> stream = Hello(100);
  for (int i = 0; i < 3; ++i) stream.insert(stream.end(), {0x04, 0x10});
  testing::WriteAll(staying.get(), stream);
  const std::vector<uint8_t> kept = testing::ReadBytes(staying.get(), kVersionOfferSize);
  ASSERT_EQ(kept.size(), kVersionOfferSize);
  releases += DecodeVersionOfferBody(kept.data() + 2).major == 2;
  for (int i = 0; i < 2; ++i) {
    Fd garbage = testing::ConnectLoopback(server.port());
    testing::WriteAll(garbage.get(), std::vector<uint8_t>{0x99, 0x99});
    EXPECT_TRUE(testing::SeesEndOfFile(garbage.get()));
  }
  Fd twice = testing::ConnectLoopback(server.port());
  std::vector<uint8_t> two = Hello(200);
  two.insert(two.end(), two.begin(), two.end());
  testing::WriteAll(twice.get(), two);
  const std::vector<uint8_t> first = testing::ReadBytes(twice.get(), kVersionOfferSize);
  ASSERT_EQ(first.size(), kVersionOfferSize);
  releases += DecodeVersionOfferBody(first.data() + 2).major == 2;
  EXPECT_TRUE(testing::SeesEndOfFile(twice.get()));

  // Closing and writing lines run behind the answers: wait for the counts to settle.
  constexpr int kHellos = kMachines + 2;  // the staying client's and the first of the double Hello
  std::map<std::string, double> m;
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        m = Scrape(url);
        return m["qxserver_clients_connected{}"] == 1 && m["qxserver_heartbeats_total{}"] == 3 &&
               m["qxserver_profile_lines_written_total{}"] == kHellos;
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(m.count(""), 0u);
  EXPECT_EQ(m["qxserver_clients_connected{}"], 1);
  EXPECT_EQ(m["qxserver_connections_accepted_total{}"], kMachines + 4);
  EXPECT_EQ(m["qxserver_hellos_total{}"], kHellos);
  EXPECT_EQ(
      m["qxserver_version_offers_total{offer=release}"] + m["qxserver_version_offers_total{offer=none}"],
      kHellos);
  EXPECT_EQ(m["qxserver_version_offers_total{offer=release}"], releases);
  EXPECT_EQ(m["qxserver_version_offers_total{offer=none}"], kHellos - releases);
  EXPECT_GT(releases, 0);
  EXPECT_LT(releases, kHellos);
  EXPECT_EQ(m["qxserver_heartbeats_total{}"], 3);
  EXPECT_EQ(m["qxserver_malformed_streams_total{}"], 2);
  EXPECT_EQ(m["qxserver_repeated_hellos_total{}"], 1);
  EXPECT_EQ(m["qxserver_profile_lines_queued_total{}"], kHellos);
  EXPECT_EQ(m["qxserver_profile_lines_written_total{}"], kHellos);
  EXPECT_EQ(m["qxserver_profile_lines_dropped_total{}"], 0);
  EXPECT_EQ(m["qxserver_close_notices_total{}"], 0);
  EXPECT_GE(m["qxserver_event_loop_lag_max_seconds{}"], m["qxserver_event_loop_lag_seconds{}"]);

  // The staying client gets the only CloseNotice.
  server.Stop();
  std::string summary;
  for (std::string line = server.ReadLine(); !line.empty(); line = server.ReadLine()) summary = line;
  EXPECT_NE(summary.find(" close_notices 1"), std::string::npos) << summary;
}

// Anything but GET /metrics is refused with its status, and a scraper that never finishes its
// request neither holds the endpoint nor stays open.
TEST(QxServerMetrics, RefusesOtherRequestsAndBoundsSlowOnes) {
  ServerProcess server({"--offer", "2.6.0", "--size-bytes", "1", "--metrics", "0"});
  const std::string announced = server.ReadLine();
  const size_t colon = announced.rfind(':');
  ASSERT_NE(colon, std::string::npos) << announced;
  const uint16_t port = static_cast<uint16_t>(std::stoi(announced.substr(colon + 1)));
  EXPECT_EQ(announced.rfind("metrics on http://127.0.0.1:", 0), 0u) << announced;

  auto status_of = [&](const std::string& request) {
    Fd client = testing::ConnectLoopback(port);
    testing::WriteAll(client.get(), request.data(), request.size());
    const std::vector<uint8_t> head = testing::ReadBytes(client.get(), 12);
    return std::string(head.begin(), head.end());
  };
  EXPECT_EQ(status_of("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 200");
  EXPECT_EQ(status_of("GET /other HTTP/1.1\r\n\r\n"), "HTTP/1.1 404");
  EXPECT_EQ(status_of("POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), "HTTP/1.1 405");
  EXPECT_EQ(status_of("GARBAGE\r\n\r\n"), "HTTP/1.1 400");
  EXPECT_EQ(status_of("GET /metrics HTTP/1.1\r\nX: " + std::string(8000, 'a')), "HTTP/1.1 431");

  // More silent connections than the endpoint serves at once: each is closed at its deadline,
  // and a scrape after them is answered.
  std::vector<Fd> silent;
  for (int i = 0; i < 9; ++i) silent.push_back(testing::ConnectLoopback(port));
  for (Fd& s : silent) EXPECT_TRUE(testing::SeesEndOfFile(s.get(), std::chrono::seconds(30)));
  EXPECT_EQ(status_of("GET /metrics HTTP/1.0\r\n\r\n"), "HTTP/1.1 200");
}

}  // namespace
}  // namespace qx
