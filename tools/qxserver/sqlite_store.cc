// The profile database in an SQLite file: one server writes it, the report reads it.
#include <sqlite3.h>

#include <string>

#include "profile_store.h"

namespace qx::server {
namespace {

constexpr int kBusyMilliseconds = 5000;  // the longest a statement waits for another's lock

// Lets unique_ptr finalize a statement on every return path.
struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

class SqliteStore : public ProfileStore {
 public:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  ~SqliteStore() override {
    // The statement must go first: sqlite3_close refuses to close a connection that still has one,
    // and the member itself would be destroyed only after this body.
    insert_.reset();
    sqlite3_close(db_);
  }

  bool HasColumn(const char* column, bool* has, std::string* error) override {
    Statement columns;
    if (!Prepare("SELECT name FROM pragma_table_info('qx_profiles')", &columns, error)) return false;
    *has = false;
    int step;
    while ((step = sqlite3_step(columns.get())) == SQLITE_ROW) {
      const unsigned char* name = sqlite3_column_text(columns.get(), 0);
      if (name && std::string(reinterpret_cast<const char*>(name)) == column) *has = true;
    }
    return Succeeded(step, error);
  }

  bool Query(const std::string& sql, int64_t parameter, QueryRows* rows, std::string* error) override {
    Statement statement;
    if (!Prepare(sql.c_str(), &statement, error)) return false;
    // Parameter indexes start at 1. SQLite treats $1 as a name and numbers names by first
    // appearance, which is why kInsertProfile must mention its parameters in ascending order.
    sqlite3_bind_int64(statement.get(), 1, parameter);
    rows->clear();
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int column = 0; column < sqlite3_column_count(statement.get()); ++column) {
        // SQLite converts numbers to text here. The pointer holds only until the next step, so the
        // text is copied into the row; a null pointer stands for NULL.
        const unsigned char* text = sqlite3_column_text(statement.get(), column);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      rows->push_back(std::move(row));
    }
    // The loop ends with SQLITE_DONE or an error code; after an error, `rows` keeps what was read
    // before it.
    return Succeeded(step, error);
  }

 private:
  bool Succeeded(int code, std::string* error) {
    if (code == SQLITE_OK || code == SQLITE_DONE) return true;
    *error = sqlite3_errmsg(db_);
    return false;
  }

  bool Prepare(const char* sql, Statement* statement, std::string* error) {
    sqlite3_stmt* raw = nullptr;
    const int code = sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr);
    statement->reset(raw);
    return Succeeded(code, error);
  }

  bool Execute(const char* sql, std::string* error) override {
    return Succeeded(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), error);
  }

  // Takes the database's write lock at once (waiting up to the busy time-out for another
  // server's), so that a second server's schema change waits for the first one's to end.
  bool BeginSchemaChange(std::string* error) override { return Execute("BEGIN IMMEDIATE", error); }

  bool AddColumnIfMissing(const char* column, const char* declaration, std::string* error) override {
    bool has = false;
    if (!HasColumn(column, &has, error)) return false;
    if (has) return true;
    const std::string alter = std::string("ALTER TABLE qx_profiles ADD COLUMN ") + column + " " + declaration;
    return Execute(alter.c_str(), error);
  }

  bool Ping(std::string* error) override { return Execute("SELECT 1", error); }

  bool InsertRow(const std::vector<std::string>& values, std::string* error) override {
    if (!insert_ && !Prepare(kInsertProfile, &insert_, error)) return false;
    sqlite3_stmt* statement = insert_.get();
    // A statement that has been stepped must be reset before it accepts new values.
    sqlite3_reset(statement);
    for (size_t i = 0; i < values.size(); ++i) {
      // Every value is bound as text; the column types make SQLite store the numeric ones as
      // integers.
      sqlite3_bind_text(statement, static_cast<int>(i + 1), values[i].c_str(),
                        static_cast<int>(values[i].size()), SQLITE_TRANSIENT);
    }
    return Succeeded(sqlite3_step(statement), error);
  }

  sqlite3* db_;
  Statement insert_;
};

}  // namespace

std::unique_ptr<ProfileStore> ConnectSqlite(const std::string& path, bool create, std::string* error) {
  sqlite3* db = nullptr;
  const int code = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX,
      nullptr);
  if (code != SQLITE_OK) {
    *error = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyMilliseconds);
  // The report may read while the server writes; write-ahead logging lets both go on.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  return std::make_unique<SqliteStore>(db);
}

}  // namespace qx::server
