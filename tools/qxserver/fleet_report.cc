#include "fleet_report.h"

#include <cstdio>

#include "platform/civil_date.h"
#include "platform/decimal.h"
#include "profile_json.h"

namespace qx::server {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// The columns that name one machine.
constexpr char kMachine[] = "address, proc_id_count, processor_count, physical_memory_mb";

// One table: the integer key each row is counted under, and how a key reads.
struct Dimension {
  const char* title;
  const char* key;
  const char* expression;  // an SQL expression over a row giving an integer, or text when `label` is null
  std::string (*label)(int64_t);
  // A column added to the table after its first release, which a table of an older server lacks,
  // and the expression counted in its place then; null for the first release's columns.
  const char* column = nullptr;
  const char* withoutColumn = nullptr;
};

std::string Number(int64_t value) { return std::to_string(value); }
// Undoes the packing in the OS query: 6.1 is counted under 6 * 256 + 1 = 1537, and 1537 / 256
// gives 6, 1537 % 256 gives 1. The numeric key also sorts 6.1 before 10.0, which text would not.
std::string OsVersion(int64_t key) { return std::to_string(key / 256) + "." + std::to_string(key % 256); }
std::string OfferedLabel(int64_t key) { return key ? "offered" : "not offered"; }

// Indexed by the CASE result of the memory query, so bands and thresholds must change together:
// 4096 MB is not below 4096 but is below 8192, which gives 2, "4-8 GB".
const char* const kMemoryBands[] = {"<2 GB", "2-4 GB", "4-8 GB", "8-16 GB", ">=16 GB"};
std::string MemoryBand(int64_t key) { return key >= 0 && key < 5 ? kMemoryBands[key] : "?"; }

const Dimension kDimensions[] = {
    {"by OS version", "os_version", "os_major * 256 + os_minor", OsVersion},
    {"by language", "language", "language_id", Number},
    {"by memory", "memory",
     "CASE WHEN physical_memory_mb < 2048 THEN 0 WHEN physical_memory_mb < 4096 THEN 1 "
     "WHEN physical_memory_mb < 8192 THEN 2 WHEN physical_memory_mb < 16384 THEN 3 ELSE 4 END",
     MemoryBand},
    {"by processor count", "processors", "processor_count", Number},
    {"by offer", "offered", "CASE WHEN offered THEN 1 ELSE 0 END", OfferedLabel},
    // A row offered a release but naming none was written before the column existed.
    {"by release offered", "release",
     "CASE WHEN offered_release <> '' THEN offered_release WHEN offered THEN 'unknown' ELSE 'none' END",
     nullptr, "offered_release", "CASE WHEN offered THEN 'unknown' ELSE 'none' END"},
    {"by day (UTC)", "day", "received / 86400", DayText},
};

// Distinct machines per key; the SQL is built from the constants above only.
std::string DimensionQuery(const char* expression) {
  return std::string("SELECT k, COUNT(*) FROM (SELECT DISTINCT ") + kMachine + ", " + expression +
         " AS k FROM qx_profiles WHERE received >= $1) AS m GROUP BY k ORDER BY k";
}

// The dimension's expression, or its stand-in when the table lacks the column it reads. The
// report only reads: a table of an older server is reported as it stands, not altered.
bool DimensionExpression(ProfileStore& store, const Dimension& dimension, const char** expression,
                         std::string* error) {
  *expression = dimension.expression;
  if (dimension.column == nullptr) return true;
  bool has = false;
  if (!store.HasColumn(dimension.column, &has, error)) return false;
  if (!has) *expression = dimension.withoutColumn;
  return true;
}

bool ParseCount(const std::string& text, int64_t* value) { return platform::ParseDecimal(text, value); }

bool ReadTable(ProfileStore& store, int64_t since, const Dimension& dimension, ReportTable* table,
               std::string* error) {
  const char* expression = nullptr;
  if (!DimensionExpression(store, dimension, &expression, error)) return false;
  QueryRows rows;
  if (!store.Query(DimensionQuery(expression), since, &rows, error)) return false;
  table->title = dimension.title;
  table->key = dimension.key;
  for (const auto& row : rows) {
    int64_t key = 0;
    int64_t count = 0;
    if (row.size() != 2 || (dimension.label && !ParseCount(row[0], &key)) || !ParseCount(row[1], &count)) {
      *error = "unexpected answer to the query " + std::string(dimension.key);
      return false;
    }
    table->counts.emplace_back(dimension.label ? dimension.label(key) : row[0], static_cast<uint64_t>(count));
  }
  return true;
}

bool ReadTotals(ProfileStore& store, int64_t since, FleetReport* report, std::string* error) {
  // Two scalar subqueries give a single row of two columns, distinct machines and then all rows,
  // both cut off by the same $1.
  const std::string sql = std::string("SELECT (SELECT COUNT(*) FROM (SELECT DISTINCT ") + kMachine +
                          " FROM qx_profiles WHERE received >= $1) AS m), "
                          "(SELECT COUNT(*) FROM qx_profiles WHERE received >= $1)";
  QueryRows rows;
  if (!store.Query(sql, since, &rows, error)) return false;
  int64_t machines = 0;
  int64_t hellos = 0;
  if (rows.size() != 1 || rows[0].size() != 2 || !ParseCount(rows[0][0], &machines) ||
      !ParseCount(rows[0][1], &hellos)) {
    *error = "unexpected answer to the totals query";
    return false;
  }
  report->machines = static_cast<uint64_t>(machines);
  report->hellos = static_cast<uint64_t>(hellos);
  return true;
}

std::string Share(uint64_t part, uint64_t whole) {
  char text[16];
  // An empty report has no machines, so the share is 0.0 instead of a division by zero. Shares of
  // one table can add up to more than 100%, since a machine may count under several keys.
  std::snprintf(text, sizeof text, "%5.1f%%",
                whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
  return text;
}

}  // namespace

std::string DayText(int64_t day) {
  int64_t year = 0;
  unsigned month = 0;
  unsigned day_of_month = 0;
  platform::CivilFromDays(day, &year, &month, &day_of_month);
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(year), month, day_of_month);
  return text;
}

bool ReadFleetReport(ProfileStore& store, int64_t since, FleetReport* report, std::string* error) {
  *report = FleetReport{};
  report->since = since;
  if (!ReadTotals(store, since, report, error)) return false;
  for (const Dimension& dimension : kDimensions) {
    ReportTable table;
    // On failure the report keeps the totals and the tables read so far, so use it only when this
    // function returns true.
    if (!ReadTable(store, since, dimension, &table, error)) return false;
    report->tables.push_back(std::move(table));
  }
  return true;
}

std::string FleetReportText(const FleetReport& report) {
  std::string text = "machines " + std::to_string(report.machines) + ", hellos " +
                     std::to_string(report.hellos) +
                     (report.since > 0 ? ", since " + DayText(report.since / kSecondsPerDay) : "") + "\n";
  for (const ReportTable& table : report.tables) {
    text += "\n" + table.title + "\n";
    for (const auto& [value, count] : table.counts) {
      char line[128];
      // Shares are taken of the distinct machines, not of the Hellos.
      std::snprintf(line, sizeof line, "  %-14s %10llu  %s\n", value.c_str(),
                    static_cast<unsigned long long>(count), Share(count, report.machines).c_str());
      text += line;
    }
  }
  return text;
}

std::string FleetReportJson(const FleetReport& report) {
  std::string json = "{\"since\":" + std::to_string(report.since) +
                     ",\"machines\":" + std::to_string(report.machines) +
                     ",\"hellos\":" + std::to_string(report.hellos);
  for (const ReportTable& table : report.tables) {
    json += ",\"" + table.key + "\":{";
    for (size_t i = 0; i < table.counts.size(); ++i) {
      // Labels are escaped by JsonString, while table keys are written as they stand and so must
      // stay plain names.
      json += (i ? "," : "") + JsonString(table.counts[i].first.c_str()) + ":" +
              std::to_string(table.counts[i].second);
    }
    json += "}";
  }
  return json + "}";
}

}  // namespace qx::server
