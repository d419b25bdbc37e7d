// The fleet report: what the recorded Hellos say about the machines that ask for updates.
//
// A machine is the rollout's identity: the peer address (without port) with the profile's
// procIdCount, processorCount and physicalMemoryMB. Each table counts distinct machines per
// value; a machine whose value changed within the window (an OS upgrade, a later offer) counts
// under each value it had.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "profile_store.h"

namespace qx::server {

struct ReportTable {
  std::string title;                                     // "by OS version"
  std::string key;                                       // its name in the JSON object: "os_version"
  std::vector<std::pair<std::string, uint64_t>> counts;  // value, machines; in the value's order
};

struct FleetReport {
  int64_t since = 0;  // Unix seconds; rows received before it are left out
  uint64_t machines = 0;
  uint64_t hellos = 0;  // rows
  std::vector<ReportTable> tables;
};

// Reads the report from the database's rows received at `since` or later.
bool ReadFleetReport(ProfileStore& store, int64_t since, FleetReport* report, std::string* error);

// Plain text: a heading line, then one table per dimension with counts and shares.
std::string FleetReportText(const FleetReport& report);

// One JSON object: {"since":..., "machines":..., "hellos":..., "os_version":{"6.1":3,...}, ...}.
std::string FleetReportJson(const FleetReport& report);

// "2026-12-16" of a Unix day number.
std::string DayText(int64_t day);

}  // namespace qx::server
