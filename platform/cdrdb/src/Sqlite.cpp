// The SQLite side: a database file opened for reading and writing, never created.
#include <sqlite3.h>

#include <map>

#include "Backend.h"
#include "velklib/Utf8.h"

namespace CdrDb::Internal {

namespace {

constexpr const char* kSource = "cdrdb sqlite";
// Another program holding the file (a reader with the sqlite3 shell) delays a row this long at most.
constexpr int kBusyTimeoutMs = 5000;

using Handle = std::shared_ptr<sqlite3>;

SDbError LastError(sqlite3* db, const std::string& prefix = {}) {
  return Error(prefix + sqlite3_errmsg(db), kSource, kErrorFail, {}, sqlite3_extended_errcode(db));
}

// The column a refused row names: "NOT NULL constraint failed: T.c", "cannot store TEXT value in
// INTEGER column T.c".
int RefusedColumn(const std::vector<std::string>& columns, const std::string& message) {
  size_t space = message.rfind(' ');
  std::string name = space == std::string::npos ? message : message.substr(space + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name = name.substr(dot + 1);
  return ColumnIndexOf(columns, name);
}

class SqliteTable : public SDbTable {
public:
  SqliteTable(SDbConnection& connection, std::wstring name, std::vector<std::string> columns, const Handle& db)
      : SDbTable(connection, std::move(name), std::move(columns)), db(db) {}
  ~SqliteTable() override {
    for (auto& [count, statement] : statements) sqlite3_finalize(statement);
  }

protected:
  bool DoInsert(const std::vector<SDbValue>& values, std::vector<uint32_t>* status) override {
    Handle handle = db.lock();
    if (!handle) {
      connection.AddError(Error("the connection is closed", kSource));
      return false;
    }
    sqlite3_stmt* statement = Statement(handle.get(), values.size());
    if (!statement) return false;
    for (size_t i = 0; i < values.size(); ++i) {
      const int index = static_cast<int>(i) + 1;
      const SDbValue& v = values[i];
      switch (v.kind) {
        case SDbValue::Kind::Null: sqlite3_bind_null(statement, index); break;
        case SDbValue::Kind::Integer:
        case SDbValue::Kind::Boolean: sqlite3_bind_int64(statement, index, v.integer); break;
        case SDbValue::Kind::Text:
          sqlite3_bind_text(statement, index, v.text.data(), static_cast<int>(v.text.size()), SQLITE_TRANSIENT);
          break;
      }
    }
    const int rc = sqlite3_step(statement);
    bool ok = rc == SQLITE_DONE;
    if (!ok) {
      const std::string message = sqlite3_errmsg(handle.get());
      connection.AddError(LastError(handle.get()));
      const int extended = sqlite3_extended_errcode(handle.get());
      if (status && (extended == SQLITE_CONSTRAINT_NOTNULL || extended == SQLITE_CONSTRAINT_DATATYPE)) {
        const int column = RefusedColumn(columns, message);
        if (column >= 0 && static_cast<size_t>(column) < values.size())
          (*status)[static_cast<size_t>(column)] =
              extended == SQLITE_CONSTRAINT_NOTNULL ? kStatusIntegrityViolation : kStatusCantConvert;
      }
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return ok;
  }

private:
  sqlite3_stmt* Statement(sqlite3* handle, size_t count) {
    auto found = statements.find(count);
    if (found != statements.end()) return found->second;
    std::string sql = "INSERT INTO " + QuoteIdentifier(Tools::WideToUtf8(name)) + " (";
    std::string params;
    for (size_t i = 0; i < count; ++i) {
      sql += (i ? ", " : "") + QuoteIdentifier(columns[i]);
      params += (i ? ", ?" : "?") + std::to_string(i + 1);
    }
    sql += ") VALUES (" + params + ")";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      connection.AddError(LastError(handle));
      sqlite3_finalize(statement);
      return nullptr;
    }
    statements[count] = statement;
    return statement;
  }

  std::weak_ptr<sqlite3> db;
  std::map<size_t, sqlite3_stmt*> statements;
};

class SqliteBackend : public SDbConnection::Backend {
public:
  explicit SqliteBackend(Handle db) : db(std::move(db)) {}

  std::string Kind() const override { return "sqlite"; }

  bool Execute(SDbConnection& connection, const std::string& statement) override {
    if (sqlite3_exec(db.get(), statement.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    connection.AddError(LastError(db.get()));
    return false;
  }

  std::unique_ptr<SDbTable> OpenTable(SDbConnection& connection, const std::wstring& name) override {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT name FROM pragma_table_info(?1) ORDER BY cid", -1, &statement,
                           nullptr) != SQLITE_OK) {
      connection.AddError(LastError(db.get()));
      return nullptr;
    }
    const std::string narrow = Tools::WideToUtf8(name);
    sqlite3_bind_text(statement, 1, narrow.data(), static_cast<int>(narrow.size()), SQLITE_TRANSIENT);
    std::vector<std::string> columns;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
      columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    if (rc != SQLITE_DONE) connection.AddError(LastError(db.get()));
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) return nullptr;
    if (columns.empty()) {
      connection.AddError(Error("no such table: " + narrow, kSource, kErrorFail, {}, SQLITE_ERROR));
      return nullptr;
    }
    return std::make_unique<SqliteTable>(connection, name, std::move(columns), db);
  }

private:
  Handle db;
};

}  // namespace

std::unique_ptr<SDbConnection::Backend> OpenSqlite(SDbConnection& connection, const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  Handle db(raw, [](sqlite3* d) { sqlite3_close_v2(d); });
  if (rc != SQLITE_OK) {
    connection.AddError(Error("cannot open the database " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)),
                              kSource, kErrorFail, {}, raw ? sqlite3_extended_errcode(raw) : rc));
    return nullptr;
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // Opening reads nothing yet: a file that is no database shows here, not at the first row.
  if (sqlite3_exec(raw, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) != SQLITE_OK) {
    connection.AddError(LastError(raw, "cannot open the database " + path + ": "));
    return nullptr;
  }
  return std::make_unique<SqliteBackend>(std::move(db));
}

}  // namespace CdrDb::Internal
