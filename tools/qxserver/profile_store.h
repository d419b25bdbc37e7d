// The profile database: one table of recorded Hellos, in an SQLite file (one server) or a
// PostgreSQL database (several servers writing to one). Both speak the same SQL here; values
// travel only as statement parameters.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "hello_record.h"

namespace qx::server {

// The table, created when missing. Times are Unix seconds; the profile's unsigned 32-bit
// fields are BIGINT so PostgreSQL holds them whole; its text fields are printable ASCII (other
// bytes written as \xHH) so any client's bytes fit a UTF-8 database. `offered_release` is the
// version offered ("2.6.0", "" for none); a table made before it had the column gets it.
extern const char* const kProfileSchema[];
extern const size_t kProfileSchemaStatements;
extern const char* const kProfileColumnNames;  // in the order of ProfileRowValues, comma-separated
extern const char* const kInsertProfile;       // $1.. in the order of ProfileRowValues
constexpr int kProfileColumns = 17;

// The parameters of one row for kInsertProfile, as text; `offered` as "1" or "0".
std::vector<std::string> ProfileRowValues(const HelloRecord& record, const std::string& instance);

// A profile text field as the database keeps it: printable ASCII, other bytes as \xHH.
std::string PrintableText(const char* text);

// Rows of a query's answer, each value as text (NULL as "").
using QueryRows = std::vector<std::vector<std::string>>;

// One connection to the database. Errors are results: false with the reason in *error.
class ProfileStore {
 public:
  virtual ~ProfileStore() = default;
  // Creates the table and its index when missing, in one transaction under a lock that every
  // server takes for it, so that any number of servers may start together on a fresh database.
  bool CreateSchema(std::string* error);
  // Inserts the rows in one transaction: all of them or none.
  virtual bool InsertRows(const std::deque<HelloRecord>& rows, const std::string& instance,
                          std::string* error);
  // Whether the database still answers.
  virtual bool Ping(std::string* error) = 0;
  // Runs a query whose only parameter, $1, is a BIGINT.
  virtual bool Query(const std::string& sql, int64_t parameter, QueryRows* rows, std::string* error) = 0;
  // Whether qx_profiles has `column` (false too when there is no such table), without changing
  // the database: a table of an older server lacks the columns added since.
  virtual bool HasColumn(const char* column, bool* has, std::string* error) = 0;

 protected:
  // Runs a statement without parameters or answer rows.
  virtual bool Execute(const char* sql, std::string* error) = 0;
  // Opens the transaction of a schema change, holding the database's schema lock until its end.
  virtual bool BeginSchemaChange(std::string* error) = 0;
  // Adds a column to qx_profiles unless it has it; `declaration` is its type and constraints.
  virtual bool AddColumnIfMissing(const char* column, const char* declaration, std::string* error) = 0;
  // Runs kInsertProfile with `values`, prepared once per connection.
  virtual bool InsertRow(const std::vector<std::string>& values, std::string* error) = 0;
};

// "sqlite:PATH" or "postgresql://..." (also "postgres://..."); false when the URL names neither.
bool IsProfileDatabaseUrl(const std::string& url);

// Connects; nullptr with the reason in *error. An SQLite file is created when missing only
// with `create` (the report reads an existing one). Every wait on the database is bounded.
std::unique_ptr<ProfileStore> ConnectProfileStore(const std::string& url, std::string* error,
                                                  bool create = true);

// The URL as logs may show it: a password in it is replaced by "***".
std::string MaskedUrl(const std::string& url);

// The store behind each URL scheme.
std::unique_ptr<ProfileStore> ConnectSqlite(const std::string& path, bool create, std::string* error);
std::unique_ptr<ProfileStore> ConnectPostgres(const std::string& url, std::string* error);

}  // namespace qx::server
