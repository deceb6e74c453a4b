// The PostgreSQL side, through libpq: a connection URI, rows as parameters of a prepared statement.
#include <libpq-fe.h>

#include <atomic>
#include <map>

#include "pq/PqText.h"
#include "Backend.h"
#include "velklib/Utf8.h"

namespace CdrDb::Internal {

namespace {

using PqText::IgnoreNotice;
using PqText::PasswordOf;
using PqText::Scrubbed;
using PqText::TrimEnd;

constexpr const char* kSource = "cdrdb postgresql";
constexpr const char* kDefaultConnectTimeout = "10";

using Handle = std::shared_ptr<PGconn>;

// The error of a failed result: the server's message with its detail, its SQLSTATE.
SDbError ResultError(PGconn* conn, const PGresult* result, const std::string& secret) {
  std::string message;
  std::string state;
  if (result) {
    if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)) message = primary;
    if (const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL)) message += std::string(" (") + detail + ")";
    if (const char* s = PQresultErrorField(result, PG_DIAG_SQLSTATE)) state = s;
  }
  if (message.empty()) message = TrimEnd(result ? PQresultErrorMessage(result) : "");
  if (message.empty()) message = TrimEnd(PQerrorMessage(conn));
  if (message.empty()) message = "the statement failed";
  return Error(Scrubbed(message, secret), kSource, kErrorFail, state);
}

struct Result {
  explicit Result(PGresult* r) : r(r) {}
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() { PQclear(r); }
  bool Ok() const {
    const ExecStatusType s = PQresultStatus(r);
    return r && (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK);
  }
  PGresult* r;
};

class PostgresTable : public SDbTable {
public:
  PostgresTable(SDbConnection& connection, std::wstring name, std::vector<std::string> columns, const Handle& conn,
                std::string secret)
      : SDbTable(connection, std::move(name), std::move(columns)), conn(conn), secret(std::move(secret)) {}
  ~PostgresTable() override {
    Handle handle = conn.lock();
    if (!handle || PQstatus(handle.get()) != CONNECTION_OK) return;
    for (auto& [count, statement] : statements)
      PQclear(PQexec(handle.get(), ("DEALLOCATE " + statement).c_str()));
  }

protected:
  bool DoInsert(const std::vector<SDbValue>& values, std::vector<uint32_t>* status) override {
    Handle handle = conn.lock();
    if (!handle) {
      connection.AddError(Error("the connection is closed", kSource));
      return false;
    }
    const std::string* statement = Statement(handle.get(), values.size());
    if (!statement) return false;
    std::vector<std::string> texts(values.size());
    std::vector<const char*> params(values.size(), nullptr);
    for (size_t i = 0; i < values.size(); ++i) {
      const SDbValue& v = values[i];
      switch (v.kind) {
        case SDbValue::Kind::Null: continue;
        case SDbValue::Kind::Integer: texts[i] = std::to_string(v.integer); break;
        case SDbValue::Kind::Boolean: texts[i].assign(1, v.integer ? '1' : '0'); break;  // boolean and integer columns take it
        case SDbValue::Kind::Text:
          // A text parameter ends at its first NUL, and the server stores none: it becomes U+FFFD.
          for (char c : v.text) {
            if (c == '\0') texts[i] += "\xEF\xBF\xBD";
            else texts[i] += c;
          }
          break;
      }
      params[i] = texts[i].c_str();
    }
    Result result(PQexecPrepared(handle.get(), statement->c_str(), static_cast<int>(values.size()), params.data(),
                                 nullptr, nullptr, 0));
    if (result.Ok()) return true;
    connection.AddError(ResultError(handle.get(), result.r, secret));
    if (status && result.r) {
      const char* column = PQresultErrorField(result.r, PG_DIAG_COLUMN_NAME);
      const char* state = PQresultErrorField(result.r, PG_DIAG_SQLSTATE);
      const int index = column ? ColumnIndexOf(columns, column) : -1;
      if (index >= 0 && static_cast<size_t>(index) < values.size()) {
        const std::string s = state ? state : "";
        (*status)[static_cast<size_t>(index)] = s.rfind("23", 0) == 0 ? kStatusIntegrityViolation
                                                : s == "22001" || s == "22003" ? kStatusDataOverflow
                                                                                : kStatusCantConvert;
      }
    }
    return false;
  }

private:
  const std::string* Statement(PGconn* handle, size_t count) {
    auto found = statements.find(count);
    if (found != statements.end()) return &found->second;
    static std::atomic<unsigned> serial{0};
    std::string statementName = "tarvo_cdr_" + std::to_string(++serial);
    const std::string sql = InsertStatement(name, columns, count, '$');
    Result result(PQprepare(handle, statementName.c_str(), sql.c_str(), 0, nullptr));
    if (!result.Ok()) {
      connection.AddError(ResultError(handle, result.r, secret));
      return nullptr;
    }
    return &(statements[count] = std::move(statementName));
  }

  std::weak_ptr<PGconn> conn;
  std::string secret;
  std::map<size_t, std::string> statements;
};

class PostgresBackend : public SDbConnection::Backend {
public:
  PostgresBackend(Handle conn, std::string secret) : conn(std::move(conn)), secret(std::move(secret)) {}

  std::string Kind() const override { return "postgresql"; }

  bool Execute(SDbConnection& connection, const std::string& statement) override {
    Result result(PQexec(conn.get(), statement.c_str()));
    if (result.Ok()) return true;
    connection.AddError(ResultError(conn.get(), result.r, secret));
    return false;
  }

  std::unique_ptr<SDbTable> OpenTable(SDbConnection& connection, const std::wstring& name) override {
    // The name reaches the server as a parameter, read as one quoted identifier.
    const std::string quoted = QuoteIdentifier(Tools::WideToUtf8(name));
    const char* params[] = {quoted.c_str()};
    Result result(PQexecParams(conn.get(),
                               "SELECT attname FROM pg_catalog.pg_attribute WHERE attrelid = $1::regclass"
                               " AND attnum > 0 AND NOT attisdropped ORDER BY attnum",
                               1, nullptr, params, nullptr, nullptr, 0));
    if (!result.Ok()) {
      connection.AddError(ResultError(conn.get(), result.r, secret));
      return nullptr;
    }
    std::vector<std::string> columns;
    for (int row = 0; row < PQntuples(result.r); ++row) columns.emplace_back(PQgetvalue(result.r, row, 0));
    if (columns.empty()) {
      connection.AddError(Error("table " + quoted + " has no columns", kSource));
      return nullptr;
    }
    return std::make_unique<PostgresTable>(connection, name, std::move(columns), conn, secret);
  }

private:
  Handle conn;
  std::string secret;
};

}  // namespace

std::unique_ptr<SDbConnection::Backend> OpenPostgres(SDbConnection& connection, const std::string& uri) {
  const std::string secret = PasswordOf(uri);
  // Later entries win: the URI may set its own time-out, the text encoding is always ours.
  const char* keywords[] = {"connect_timeout", "dbname", "client_encoding", nullptr};
  const char* values[] = {kDefaultConnectTimeout, uri.c_str(), "UTF8", nullptr};
  Handle conn(PQconnectdbParams(keywords, values, 1), [](PGconn* c) { PQfinish(c); });
  if (!conn) {
    connection.AddError(Error("out of memory", kSource));
    return nullptr;
  }
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    std::string message = TrimEnd(PQerrorMessage(conn.get()));
    if (message.empty()) message = "cannot connect";
    connection.AddError(Error(Scrubbed(message, secret), kSource));
    return nullptr;
  }
  PQsetNoticeProcessor(conn.get(), IgnoreNotice, nullptr);
  return std::make_unique<PostgresBackend>(std::move(conn), secret);
}

}  // namespace CdrDb::Internal
