// The database behind a store: an embedded SQLite file or a PostgreSQL database reached through libpq.
// Statements are written once, in the SQL both understand, with '?' placeholders; each back end
// prepares, binds and reads them its own way and turns its errors into the store's exceptions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Internal.h"

namespace SConfigStore::Detail {

// ---- connection texts ---------------------------------------------------------------------------

// The local setting that names the store, and its value when the setting is not there.
inline constexpr char kStoreConnectionSetting[] = "ConfigStoreConnection";
inline constexpr char kDefaultStoreConnection[] = "sqlite:cds/store.db";

// True for a libpq connection URI ("postgresql://..." or "postgres://...").
bool IsPostgresText(const std::string& text);
// The text with the password of its URI (or key=value pairs) replaced by "xxx".
std::string MaskedConnection(const std::string& text);

// Raises the store's exception for a refused write: `fields` names the columns or constraints as the
// database gave them ("Users.ZanduPinHash", "Number_valid", "IsDefault").
enum class ConstraintKind { Unique, NotNull, ForeignKey, Check, Other };
[[noreturn]] void RaiseConstraint(ConstraintKind kind, const std::string& fields);

// ---- statements ---------------------------------------------------------------------------------

// One prepared statement of a back end. Placeholders are numbered from 1.
class Cursor {
public:
  virtual ~Cursor() = default;
  virtual void BindInt(int index, int64_t v) = 0;
  virtual void BindReal(int index, double v) = 0;
  virtual void BindUtf8(int index, const std::string& v) = 0;
  virtual void BindBlob(int index, const std::vector<unsigned char>& v) = 0;
  virtual void BindNull(int index) = 0;
  virtual bool Step() = 0;  // true: a row is there; raises on errors
  virtual void Reset() = 0;  // ready to run again, bindings cleared
  virtual bool IsNull(int col) const = 0;
  virtual int64_t Int(int col) const = 0;
  virtual double Real(int col) const = 0;
  virtual std::string Utf8(int col) const = 0;
  virtual std::vector<unsigned char> Blob(int col) const = 0;
};

// The database: one connection, or a pool of them. Used under the store's lock. A pool lends each
// thread that takes the lock a connection of its own (Lease), and every call of that thread goes to it
// until Unlease; a call made without a lease borrows a connection for its own length.
class Backend {
public:
  virtual ~Backend() = default;
  virtual bool IsPostgres() const = 0;
  // Waits for a free connection and lends it to the calling thread.
  virtual void Lease() {}
  virtual void Unlease() noexcept {}
  virtual std::unique_ptr<Cursor> Prepare(const std::string& sql) = 0;
  // A cursor handed back for reuse by a later Prepare of the same text.
  virtual void Release(const std::string& sql, std::unique_ptr<Cursor> cursor) = 0;
  // Runs statements (several separated by ';') that return no rows.
  virtual void Exec(const std::string& sql) = 0;
  virtual void Begin() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() noexcept = 0;
  virtual int64_t Changes() const = 0;
  // The key of the record the last INSERT into `table` made.
  virtual int64_t LastInsertId(const std::string& table, const std::string& keyColumn) = 0;
  virtual bool HasTable(const std::string& name) = 0;
  virtual void SetBusyTimeout(int ms) = 0;
  // Runs a seed script statement by statement; an error names `sourceName` and the line.
  virtual void RunScript(const std::string& sql, const std::string& sourceName) = 0;
  virtual void Close() noexcept = 0;
  // Makes every later transaction of this connection (also after it was opened again) read-only.
  virtual void SetReadOnly() {}
  // True while the database cannot be reached (the back end has said so in the trace already).
  virtual bool Unreachable() const { return false; }
  // Wakes `wake` soon after another connection commits a change (empty: nobody is woken). A back end
  // without such signals never calls it; the poller's interval stays the fallback.
  virtual void SetChangeWaker(std::function<void()> wake) { (void)wake; }
  // Two counts that together move on with every change of the database: commits of other
  // connections (and processes) and rows this connection wrote. False when the back end cannot tell
  // at once (a pool of connections learns of others' commits only through its notifications).
  virtual bool ChangeMarks(uint64_t& others, uint64_t& own) {
    (void)others;
    (void)own;
    return false;
  }
  // The rows this connection has written so far (the own count of ChangeMarks).
  virtual uint64_t RowsWritten() const { return 0; }
};

// SQLite: a commit that is to be durable leaves the disk's sync of its journal until the committing
// thread holds no store lock any more (see StoreMutex::unlock), so that the readers waiting for the
// lock do not wait for the disk too. The thread still returns to its caller only once the commit is
// on the disk. The calling thread's commits owed so far are synced by this.
void SyncOwedCommits() noexcept;
// While one lives, the calling thread's commits are not synced by the store: the system writes them
// in its own time (the background writer's batches of volatile state).
class LazyCommits {
public:
  LazyCommits();
  ~LazyCommits();
  LazyCommits(const LazyCommits&) = delete;
  LazyCommits& operator=(const LazyCommits&) = delete;
};
// True while the calling thread holds the lock of a store.
bool HoldsAStoreLock();

// SQLite: `readOnly` opens without writing anything beside the file.
std::unique_ptr<Backend> OpenSqliteBackend(const std::string& path, bool readOnly, int busyTimeoutMs);
// PostgreSQL: raises CMException (never with the password) when the database cannot be reached.
std::unique_ptr<Backend> OpenPostgresBackend(const std::string& uri, int busyTimeoutMs);

// The offset just past the statement that begins at `from` (after its ';', or the end), skipping
// quoted texts, identifiers and comments; used to cut seed scripts into statements.
size_t StatementEnd(const std::string& sql, size_t from);
// Offset of the first character of the next statement: blanks and comments are skipped.
size_t StatementStart(const std::string& sql, size_t from);
int LineOf(const std::string& text, size_t offset);

// ---- the PostgreSQL form of the schema ------------------------------------------------------------

// The schema's SQL (tables, indexes, upgrades) in PostgreSQL's types: INTEGER PRIMARY KEY becomes an
// identity column, TEXT COLLATE NOCASE the case-insensitive citext, BLOB bytea.
std::string PostgresDdl(const std::string& sqliteDdl);
// The change-log and row-version triggers of every table (or of the tables named), as functions.
std::string PostgresTriggerSql(const std::vector<std::string>& onlyTables = {});
// After rows were written with their keys given (seed scripts, copies): the identity columns go on
// after the highest key (of every table, or of the tables named).
std::string PostgresResyncSql(const std::vector<std::string>& onlyTables = {});
// The channel of the change notifications and the payload the triggers send.
inline constexpr char kNotifyChannel[] = "tarvo_cds_changes";
inline constexpr char kNotifyPayload[] = "changelog";

}  // namespace SConfigStore::Detail
