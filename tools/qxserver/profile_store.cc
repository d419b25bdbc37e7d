#include "profile_store.h"

#include <cstdio>

namespace qx::server {

const char* const kProfileSchema[] = {
    "CREATE TABLE IF NOT EXISTS qx_profiles ("
    "received BIGINT NOT NULL, "
    "instance TEXT NOT NULL, "
    "peer TEXT NOT NULL, "
    "address TEXT NOT NULL, "
    "offered BOOLEAN NOT NULL, "
    "proc_id_count BIGINT NOT NULL, "
    "processor_count BIGINT NOT NULL, "
    "cpu_clock_mhz BIGINT NOT NULL, "
    "physical_memory_mb BIGINT NOT NULL, "
    "reserved BIGINT NOT NULL, "
    "public_address TEXT NOT NULL, "
    "fixed_byte INTEGER NOT NULL, "
    "os_major INTEGER NOT NULL, "
    "os_minor INTEGER NOT NULL, "
    "language_id INTEGER NOT NULL, "
    "tag TEXT NOT NULL, "
    "offered_release TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX IF NOT EXISTS qx_profiles_received ON qx_profiles (received)",
};
const size_t kProfileSchemaStatements = sizeof kProfileSchema / sizeof kProfileSchema[0];

#define QX_PROFILE_COLUMNS                                                                           \
  "received, instance, peer, address, offered, proc_id_count, processor_count, cpu_clock_mhz, "      \
  "physical_memory_mb, reserved, public_address, fixed_byte, os_major, os_minor, language_id, tag, " \
  "offered_release"
const char* const kProfileColumnNames = QX_PROFILE_COLUMNS;
const char* const kInsertProfile =
    "INSERT INTO qx_profiles (" QX_PROFILE_COLUMNS
    ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, "
    "$16, $17)";
#undef QX_PROFILE_COLUMNS

std::string PrintableText(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // The backslash is escaped too, as \x5c, so a client that sends the four characters \x41
    // cannot be confused with an escaped byte.
    if (c >= 0x20 && c <= 0x7E && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

std::vector<std::string> ProfileRowValues(const HelloRecord& record, const std::string& instance) {
  const MachineProfile p = DecodeMachineProfile(record.profile.data());
  return {std::to_string(record.unixSeconds),
          instance,
          record.peer,
          record.address,
          record.offered ? "1" : "0",
          std::to_string(p.procIdCount),
          std::to_string(p.processorCount),
          std::to_string(p.cpuClockMHz),
          std::to_string(p.physicalMemoryMB),
          std::to_string(p.reserved),
          PrintableText(p.publicAddress),
          std::to_string(p.fixedByte),
          std::to_string(p.osMajor),
          std::to_string(p.osMinor),
          std::to_string(p.languageId),
          PrintableText(p.tag),
          PrintableText(record.release.c_str())};
}

bool ProfileStore::CreateSchema(std::string* error) {
  if (!BeginSchemaChange(error)) return false;
  bool done = true;
  for (size_t i = 0; done && i < kProfileSchemaStatements; ++i) done = Execute(kProfileSchema[i], error);
  done = done && AddColumnIfMissing("offered_release", "TEXT NOT NULL DEFAULT ''", error);
  if (done && Execute("COMMIT", error)) return true;
  std::string ignored;
  Execute("ROLLBACK", &ignored);
  return false;
}

bool ProfileStore::InsertRows(const std::deque<HelloRecord>& rows, const std::string& instance,
                              std::string* error) {
  if (!Execute("BEGIN", error)) return false;
  for (const HelloRecord& row : rows) {
    if (!InsertRow(ProfileRowValues(row, instance), error)) {
      // The rollback's own error goes to a separate string, so the caller still sees why the
      // insert failed.
      std::string ignored;
      Execute("ROLLBACK", &ignored);
      return false;
    }
  }
  return Execute("COMMIT", error);
}

namespace {

constexpr const char kSqlitePrefix[] = "sqlite:";

// With a start position of 0, rfind can match only at the beginning and does not scan the rest of
// the text.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool IsPostgresUrl(const std::string& url) {
  return StartsWith(url, "postgresql://") || StartsWith(url, "postgres://");
}

}  // namespace

bool IsProfileDatabaseUrl(const std::string& url) {
  // sizeof counts the closing NUL, hence the minus one: the prefix is 7 characters, and "sqlite:"
  // without a path is refused.
  return (StartsWith(url, kSqlitePrefix) && url.size() > sizeof kSqlitePrefix - 1) || IsPostgresUrl(url);
}

std::unique_ptr<ProfileStore> ConnectProfileStore(const std::string& url, std::string* error, bool create) {
  if (StartsWith(url, kSqlitePrefix))
    return ConnectSqlite(url.substr(sizeof kSqlitePrefix - 1), create, error);
  if (IsPostgresUrl(url)) return ConnectPostgres(url, error);
  *error = "not a profile database URL (sqlite:PATH or postgresql://...)";
  return nullptr;
}

// The password sits between the user's ':' and the '@' that ends the user part of the
// authority; a "password=" query parameter is masked too.
std::string MaskedUrl(const std::string& url) {
  std::string masked = url;
  const size_t scheme = masked.find("://");
  if (scheme != std::string::npos) {
    const size_t start = scheme + 3;
    const size_t end = masked.find_first_of("/?", start);
    // The search runs backwards from the end of the authority, so an '@' inside the password stays
    // part of it and one in the path is ignored.
    const size_t at = masked.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= start) {
      const size_t colon = masked.find(':', start);
      if (colon != std::string::npos && colon < at) masked.replace(colon + 1, at - colon - 1, "***");
    }
  }
  for (size_t key = masked.find("password="); key != std::string::npos;
       key = masked.find("password=", key + 1)) {
    // 9 is the length of "password="; the value ends at the next '&' or at the end of the URL.
    const size_t value = key + 9;
    const size_t end = masked.find('&', value);
    masked.replace(value, (end == std::string::npos ? masked.size() : end) - value, "***");
  }
  return masked;
}

}  // namespace qx::server
