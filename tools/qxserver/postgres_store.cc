// The profile database in PostgreSQL: several servers write to one database, the report reads it.
#include <libpq-fe.h>

#include <deque>
#include <string>

#include "profile_store.h"

namespace qx::server {
namespace {

constexpr char kInsertName[] = "qx_insert_profile";

// The advisory lock every qxserver takes for its schema change: "qxschema" in ASCII.
constexpr int64_t kSchemaLock = 0x7178736368656d61;

// Up to this many bytes of COPY data go to libpq at a time.
constexpr size_t kCopyChunk = 1 << 20;

// A value in COPY's text format: backslash, tab, line feed and carriage return escaped.
void AppendCopyValue(const std::string& value, std::string* out) {
  for (char c : value) {
    switch (c) {
      case '\\':
        *out += "\\\\";
        break;
      case '\t':
        *out += "\\t";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      default:
        *out += c;
    }
  }
}

struct ResultCloser {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultCloser>;

// The connection's last error on one line: libpq's line feeds and tabs become spaces.
std::string LastError(const PGconn* connection) {
  std::string text = connection ? PQerrorMessage(connection) : "out of memory";
  for (char& c : text) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

class PostgresStore : public ProfileStore {
 public:
  explicit PostgresStore(PGconn* connection) : connection_(connection) {}
  ~PostgresStore() override { PQfinish(connection_); }

  // The table as the queries find it (by the search path); to_regclass gives NULL without one.
  bool HasColumn(const char* column, bool* has, std::string* error) override {
    const char* values[] = {column};
    Result result(
        PQexecParams(connection_,
                     "SELECT COUNT(*) FROM pg_attribute WHERE attrelid = to_regclass('qx_profiles') "
                     "AND attname = $1 AND attnum > 0 AND NOT attisdropped",
                     1, nullptr, values, nullptr, nullptr, 0));
    if (!Succeeded(result.get(), PGRES_TUPLES_OK, error)) return false;
    *has = PQntuples(result.get()) == 1 && std::string(PQgetvalue(result.get(), 0, 0)) != "0";
    return true;
  }

  bool Query(const std::string& sql, int64_t parameter, QueryRows* rows, std::string* error) override {
    const std::string text = std::to_string(parameter);
    const char* values[] = {text.c_str()};
    Result result(PQexecParams(connection_, sql.c_str(), 1, nullptr, values, nullptr, nullptr, 0));
    if (!Succeeded(result.get(), PGRES_TUPLES_OK, error)) return false;
    rows->clear();
    for (int r = 0; r < PQntuples(result.get()); ++r) {
      std::vector<std::string> row;
      for (int c = 0; c < PQnfields(result.get()); ++c) row.emplace_back(PQgetvalue(result.get(), r, c));
      rows->push_back(std::move(row));
    }
    return true;
  }

 private:
  bool Succeeded(const PGresult* result, ExecStatusType wanted, std::string* error) {
    if (result != nullptr && PQresultStatus(result) == wanted) return true;
    *error = LastError(connection_);
    return false;
  }

  bool Execute(const char* sql, std::string* error) override {
    Result result(PQexec(connection_, sql));
    return Succeeded(result.get(), PGRES_COMMAND_OK, error);
  }

  // The lock is the transaction's: it ends with the COMMIT or ROLLBACK, or with the connection.
  bool BeginSchemaChange(std::string* error) override {
    if (!Execute("BEGIN", error)) return false;
    QueryRows ignored;
    if (Query("SELECT pg_advisory_xact_lock($1)", kSchemaLock, &ignored, error)) return true;
    std::string also;
    Execute("ROLLBACK", &also);
    return false;
  }

  bool AddColumnIfMissing(const char* column, const char* declaration, std::string* error) override {
    const std::string alter =
        std::string("ALTER TABLE qx_profiles ADD COLUMN IF NOT EXISTS ") + column + " " + declaration;
    return Execute(alter.c_str(), error);
  }

  bool Ping(std::string* error) override {
    QueryRows ignored;
    return Query("SELECT $1::bigint", 1, &ignored, error);
  }

  // One COPY per batch: the rows travel in one stream and commit as one statement, so a batch
  // costs one round trip whatever its size.
  bool InsertRows(const std::deque<HelloRecord>& rows, const std::string& instance,
                  std::string* error) override {
    const std::string copy = std::string("COPY qx_profiles (") + kProfileColumnNames + ") FROM STDIN";
    Result started(PQexec(connection_, copy.c_str()));
    if (!Succeeded(started.get(), PGRES_COPY_IN, error)) return false;
    std::string data;
    bool sent = true;
    for (const HelloRecord& row : rows) {
      const std::vector<std::string> values = ProfileRowValues(row, instance);
      for (size_t i = 0; i < values.size(); ++i) {
        if (i) data += '\t';
        AppendCopyValue(values[i], &data);
      }
      data += '\n';
      if (data.size() >= kCopyChunk) {
        sent = sent && PQputCopyData(connection_, data.data(), static_cast<int>(data.size())) == 1;
        data.clear();
      }
    }
    if (!data.empty())
      sent = sent && PQputCopyData(connection_, data.data(), static_cast<int>(data.size())) == 1;
    if (PQputCopyEnd(connection_, sent ? nullptr : "qxserver could not send the rows") != 1) {
      *error = LastError(connection_);
      return false;
    }
    bool stored = true;
    for (PGresult* raw; (raw = PQgetResult(connection_)) != nullptr;) {
      Result result(raw);
      if (stored && !Succeeded(result.get(), PGRES_COMMAND_OK, error)) stored = false;
    }
    return stored && sent;
  }

  bool PrepareInsert(std::string* error) {
    Result result(PQprepare(connection_, kInsertName, kInsertProfile, kProfileColumns, nullptr));
    prepared_ = Succeeded(result.get(), PGRES_COMMAND_OK, error);
    return prepared_;
  }

  bool InsertRow(const std::vector<std::string>& values, std::string* error) override {
    if (!prepared_ && !PrepareInsert(error)) return false;
    const char* texts[kProfileColumns];
    for (int i = 0; i < kProfileColumns; ++i) texts[i] = values[static_cast<size_t>(i)].c_str();
    Result result(PQexecPrepared(connection_, kInsertName, kProfileColumns, texts, nullptr, nullptr, 0));
    return Succeeded(result.get(), PGRES_COMMAND_OK, error);
  }

  PGconn* connection_;
  bool prepared_ = false;
};

}  // namespace

// The URL's own settings win over these defaults, which bound every wait: the connection
// attempt, and a peer that stops acknowledging what was sent.
std::unique_ptr<ProfileStore> ConnectPostgres(const std::string& url, std::string* error) {
  const char* keys[] = {"connect_timeout",  "tcp_user_timeout", "keepalives_idle",
                        "application_name", "dbname",           nullptr};
  const char* values[] = {"5", "10000", "10", "qxserver", url.c_str(), nullptr};
  PGconn* connection = PQconnectdbParams(keys, values, 1);
  if (connection == nullptr || PQstatus(connection) != CONNECTION_OK) {
    *error = LastError(connection);
    PQfinish(connection);
    return nullptr;
  }
  // Notices (a table that already exists) are not the server's business to print.
  PQsetNoticeProcessor(
      connection, [](void*, const char*) {}, nullptr);
  return std::make_unique<PostgresStore>(connection);
}

}  // namespace qx::server
