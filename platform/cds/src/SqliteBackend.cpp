// The embedded back end: one SQLite file (WAL journal), statements kept prepared for reuse.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "Backend.h"
#include "velklib/Trace.h"

namespace SConfigStore::Detail {

namespace {

// "UNIQUE constraint failed: Users.ZanduPinHash" -> "ZanduPin"; "CHECK constraint failed: Number_valid"
// -> "Number"; "UNIQUE constraint failed: index 'Locations_IsDefault'" -> "IsDefault".
std::string FieldOfConstraint(const std::string& msg) {
  size_t colon = msg.find(": ");
  std::string f = colon == std::string::npos ? std::string() : msg.substr(colon + 2);
  if (f.rfind("index '", 0) == 0) {
    f = f.substr(7);
    if (!f.empty() && f.back() == '\'') f.pop_back();
    size_t u = f.find('_');
    if (u != std::string::npos) f = f.substr(u + 1);
  }
  std::string out;
  std::istringstream parts(f);
  std::string one;
  while (std::getline(parts, one, ',')) {
    while (!one.empty() && one.front() == ' ') one.erase(0, 1);
    size_t dot = one.find('.');
    if (dot != std::string::npos) one = one.substr(dot + 1);
    if (!out.empty()) out += ", ";
    out += one;
  }
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string UriPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// Copies the journal's pages into the database file once the journal holds kPages, on a thread and a
// connection of its own. SQLite's own automatic checkpoint runs inside the commit that fills the
// journal, on the committing thread: the store's lock stayed held through the checkpoint's writes and
// its two syncs of the disk, and every reader of the store on a call's path waited for the disk. A
// passive checkpoint of another connection waits for no reader or writer of this one.
class Checkpointer {
public:
  // SQLite's own threshold for its automatic checkpoint, in journal pages.
  static constexpr int kPages = 1000;

  explicit Checkpointer(std::string path) : path_(std::move(path)) {}
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  ~Checkpointer() { Stop(); }

  // A checkpoint is due; false when no thread or connection of its own can run it, and the caller
  // checkpoints itself as SQLite would.
  bool Request() {
    std::lock_guard<std::mutex> g(m_);
    if (stop_ || failed_) return false;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        failed_ = true;
        return false;
      }
    }
    due_ = true;
    wake_.notify_one();
    return true;
  }

  // Ends the thread after the checkpoint it may be running, and closes its connection.
  void Stop() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

private:
  void Run() {
    sqlite3* db = nullptr;
    // A connection checkpoints only once it has read the file and found its journal: one read first.
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db);
      db = nullptr;
    }
    std::unique_lock<std::mutex> g(m_);
    // Without a connection the requests go back to the committing thread; the one pending is run
    // by the next commit.
    if (!db) failed_ = true;
    while (db && !stop_) {
      wake_.wait(g, [this] { return stop_ || due_; });
      if (stop_) break;
      due_ = false;
      g.unlock();
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      g.lock();
    }
    g.unlock();
    sqlite3_close_v2(db);
  }

  const std::string path_;
  std::mutex m_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stop_ = false;
  bool failed_ = false;
  std::thread thread_;
};

// The journal of a connection whose durable commits are synced after the store's lock (see
// SyncOwedCommits). SQLite writes the commit's pages into the journal under the lock, with the
// connection's sync level at NORMAL; fdatasync of the journal file afterwards puts them on the disk as
// the FULL level would have before the commit returned.
class JournalSync {
public:
  explicit JournalSync(std::string path) : path_(std::move(path) + "-wal") {}
  JournalSync(const JournalSync&) = delete;
  JournalSync& operator=(const JournalSync&) = delete;
  ~JournalSync() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Sync() noexcept {
    std::lock_guard<std::mutex> g(m_);
    struct stat st{};
    if (::stat(path_.c_str(), &st) != 0) return;  // no journal: nothing was committed through one
    if (fd_ < 0 || st.st_dev != dev_ || st.st_ino != ino_) {
      // A journal file new to this process: its name in the folder goes to the disk too.
      if (fd_ >= 0) ::close(fd_);
      fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) return Failed("open");
      dev_ = st.st_dev;
      ino_ = st.st_ino;
      const size_t slash = path_.rfind('/');
      const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
      const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
      }
    }
    if (::fdatasync(fd_) != 0) Failed("fdatasync");
  }

private:
  void Failed(const char* what) {
    VK_TRACE(Tools::TraceError, TraceModule(), this, 0, "JournalSync::Sync",
             "() " << what << " of " << path_ << " failed: " << std::strerror(errno));
  }

  const std::string path_;
  std::mutex m_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// The journal whose sync the calling thread owes its caller, and the depth of its LazyCommits.
thread_local std::shared_ptr<JournalSync> owedSync;
thread_local int lazyDepth = 0;

class SqliteBackend;

class SqliteCursor : public Cursor {
public:
  SqliteCursor(SqliteBackend& owner, sqlite3_stmt* s) : owner_(owner), s_(s) {}
  ~SqliteCursor() override { sqlite3_finalize(s_); }
  void BindInt(int index, int64_t v) override { sqlite3_bind_int64(s_, index, v); }
  void BindReal(int index, double v) override { sqlite3_bind_double(s_, index, v); }
  void BindUtf8(int index, const std::string& v) override {
    sqlite3_bind_text(s_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void BindBlob(int index, const std::vector<unsigned char>& v) override {
    sqlite3_bind_blob64(s_, index, v.empty() ? "" : static_cast<const void*>(v.data()), v.size(), SQLITE_TRANSIENT);
  }
  void BindNull(int index) override { sqlite3_bind_null(s_, index); }
  bool Step() override;
  void Reset() override {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  bool IsNull(int col) const override { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  int64_t Int(int col) const override { return sqlite3_column_int64(s_, col); }
  double Real(int col) const override { return sqlite3_column_double(s_, col); }
  std::string Utf8(int col) const override {
    const unsigned char* p = sqlite3_column_text(s_, col);
    int n = sqlite3_column_bytes(s_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  std::vector<unsigned char> Blob(int col) const override {
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s_, col));
    int n = sqlite3_column_bytes(s_, col);
    return p ? std::vector<unsigned char>(p, p + n) : std::vector<unsigned char>();
  }

private:
  SqliteBackend& owner_;
  sqlite3_stmt* s_;
};

class SqliteBackend : public Backend {
public:
  SqliteBackend(sqlite3* db, std::string path, bool readOnly) : db_(db), path_(std::move(path)), readOnly_(readOnly) {
    // Replaces SQLite's automatic checkpoint of this connection (see Checkpointer).
    if (!readOnly_) {
      checkpointer_ = std::make_unique<Checkpointer>(path_);
      sqlite3_wal_hook(db_, &SqliteBackend::JournalWritten, this);
    }
    // A file already in the journal's mode leaves the sync of each commit to JournalWritten.
    if (!readOnly_ && InJournalMode()) {
      journal_ = std::make_shared<JournalSync>(path_);
      Exec("PRAGMA synchronous = NORMAL");
    }
  }
  ~SqliteBackend() override { Close(); }

  bool IsPostgres() const override { return false; }

  std::unique_ptr<Cursor> Prepare(const std::string& sql) override {
    auto it = prepared_.find(sql);
    if (it != prepared_.end()) {
      auto c = std::move(it->second);
      prepared_.erase(it);
      return c;
    }
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr);
    if (rc != SQLITE_OK) Fail(sqlite3_extended_errcode(db_), "prepare");
    return std::make_unique<SqliteCursor>(*this, s);
  }

  void Release(const std::string& sql, std::unique_ptr<Cursor> cursor) override {
    cursor->Reset();
    if (prepared_.size() < 256) prepared_.emplace(sql, std::move(cursor));
  }

  void Exec(const std::string& sql) override {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (err) sqlite3_free(err);
    if (rc != SQLITE_OK) Fail(sqlite3_extended_errcode(db_), "exec");
  }

  void Begin() override { Exec("BEGIN IMMEDIATE"); }
  void Commit() override { Exec("COMMIT"); }
  void Rollback() noexcept override {
    if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  int64_t Changes() const override { return sqlite3_changes64(db_); }
  int64_t LastInsertId(const std::string&, const std::string&) override { return sqlite3_last_insert_rowid(db_); }

  bool HasTable(const std::string& name) override {
    // Checked before anything is written: a foreign file stays as it was.
    sqlite3_stmt* probe = nullptr;
    int rc = sqlite3_prepare_v2(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", -1, &probe,
                                nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_text(probe, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      rc = sqlite3_step(probe);
    }
    sqlite3_finalize(probe);
    int primary = sqlite3_extended_errcode(db_) & 0xFF;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      std::string msg = sqlite3_errmsg(db_);
      if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT)
        throw CMException(path_ + ": not a configuration store (" + msg + ")");
      throw CMException(path_ + ": " + msg);
    }
    return rc == SQLITE_ROW;
  }

  void SetBusyTimeout(int ms) override { sqlite3_busy_timeout(db_, ms); }

  bool ChangeMarks(uint64_t& others, uint64_t& own) override {
    // The data version moves with every commit of another connection, never with this one's, whose
    // written rows the total count follows (rolled back ones too: a needless move at worst).
    if (!db_) return false;
    if (!dataVersion_ && sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &dataVersion_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(dataVersion_);
      dataVersion_ = nullptr;
      return false;
    }
    const bool read = sqlite3_step(dataVersion_) == SQLITE_ROW;
    others = read ? static_cast<uint64_t>(sqlite3_column_int64(dataVersion_, 0)) : 0;
    sqlite3_reset(dataVersion_);
    own = RowsWritten();
    return read;
  }

  uint64_t RowsWritten() const override { return db_ ? static_cast<uint64_t>(sqlite3_total_changes64(db_)) : 0; }

  void RunScript(const std::string& sql, const std::string& sourceName) override {
    size_t offset = 0;
    while (true) {
      offset = StatementStart(sql, offset);
      if (offset >= sql.size()) break;
      int line = LineOf(sql, offset);
      const char* begin = sql.c_str() + offset;
      const char* tail = nullptr;
      sqlite3_stmt* stmt = nullptr;
      int rc = sqlite3_prepare_v2(db_, begin, static_cast<int>(sql.size() - offset), &stmt, &tail);
      std::string where = sourceName + ":" + std::to_string(line) + ": ";
      if (rc != SQLITE_OK) {
        std::string msg = sqlite3_errmsg(db_);
        sqlite3_finalize(stmt);
        throw CMSBaseException(FromUtf8(where + msg));
      }
      size_t consumed = tail ? static_cast<size_t>(tail - begin) : sql.size() - offset;
      if (stmt) {
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        int ext = sqlite3_extended_errcode(db_);
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) {
          try {
            Fail(ext, "seed");
          } catch (CMSConstraintException& e) {
            throw CMSConstraintException(FromUtf8(where) + e.get_Message(), e.get_Field());
          } catch (CMException& e) {
            throw CMSBaseException(FromUtf8(where) + e.get_Message());
          }
        }
      }
      offset += consumed;
      if (consumed == 0) break;
    }
  }

  void Close() noexcept override {
    if (!db_) return;
    prepared_.clear();
    sqlite3_finalize(dataVersion_);
    dataVersion_ = nullptr;
    if (checkpointer_) checkpointer_->Stop();
    if (!readOnly_) {
      // Another process reading the store may hold the journal for a moment; what cannot be copied
      // now is copied by the next writer, so the wait stays short.
      sqlite3_busy_timeout(db_, 1000);
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  [[noreturn]] void Fail(int rc, const std::string& context) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    int primary = rc & 0xFF;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
      throw CMSBaseException(FromUtf8("the configuration store is locked by another connection (" + context + ")"));
    if (primary == SQLITE_CONSTRAINT) {
      ConstraintKind kind = ConstraintKind::Other;
      if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) kind = ConstraintKind::Unique;
      else if (rc == SQLITE_CONSTRAINT_NOTNULL) kind = ConstraintKind::NotNull;
      else if (rc == SQLITE_CONSTRAINT_FOREIGNKEY) kind = ConstraintKind::ForeignKey;
      else if (rc == SQLITE_CONSTRAINT_CHECK) kind = ConstraintKind::Check;
      RaiseConstraint(kind, FieldOfConstraint(msg));
    }
    throw CMException(FromUtf8(path_ + ": " + msg + " (" + context + ")"));
  }

private:
  // After each commit of this connection, with the journal's length in pages. The journal starts
  // again from its head only once a checkpoint has copied all of it; writes that keep coming while
  // the thread copies could keep it from ever getting there, so from kLimitPages a commit copies what
  // is left itself, as SQLite would have, when no checkpoint is running at that moment (a running one
  // makes it go on at once).
  // A durable commit's sync is owed until the thread lets go of its store lock, or made now by a
  // thread that holds none.
  static constexpr int kLimitPages = 4 * Checkpointer::kPages;
  static int JournalWritten(void* self, sqlite3* db, const char* name, int pages) {
    auto* backend = static_cast<SqliteBackend*>(self);
    if (backend->journal_ && lazyDepth == 0) {
      if (owedSync && owedSync != backend->journal_) owedSync->Sync();  // another store's, owed before
      if (HoldsAStoreLock())
        owedSync = backend->journal_;
      else
        backend->journal_->Sync();
    }
    if (pages < Checkpointer::kPages) return SQLITE_OK;
    if (pages >= kLimitPages || !backend->checkpointer_->Request())
      sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }

  bool InJournalMode() {
    sqlite3_stmt* mode = nullptr;
    bool wal = false;
    if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &mode, nullptr) == SQLITE_OK && sqlite3_step(mode) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(mode, 0);
      wal = text && std::strcmp(reinterpret_cast<const char*>(text), "wal") == 0;
    }
    sqlite3_finalize(mode);
    return wal;
  }

  sqlite3* db_;
  std::string path_;
  bool readOnly_;
  std::unique_ptr<Checkpointer> checkpointer_;
  std::shared_ptr<JournalSync> journal_;  // set when commits are synced by JournalWritten
  std::unordered_multimap<std::string, std::unique_ptr<Cursor>> prepared_;
  sqlite3_stmt* dataVersion_ = nullptr;
};

bool SqliteCursor::Step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  rc = sqlite3_extended_errcode(sqlite3_db_handle(s_));
  sqlite3_reset(s_);
  owner_.Fail(rc, "statement");
}

}  // namespace

void SyncOwedCommits() noexcept {
  if (std::shared_ptr<JournalSync> owed = std::exchange(owedSync, nullptr)) owed->Sync();
}

LazyCommits::LazyCommits() { ++lazyDepth; }
LazyCommits::~LazyCommits() { --lazyDepth; }

std::unique_ptr<Backend> OpenSqliteBackend(const std::string& path, bool readOnly, int busyTimeoutMs) {
  sqlite3* db = nullptr;
  int rc;
  if (readOnly) {
    // A journal beside the file belongs to a writer that may be running: its pages are read through
    // the shared index. Without one the file holds everything and is read as it is, creating nothing.
    std::string uri = "file:" + UriPath(path) + (FileExists(path + "-wal") ? "?mode=ro" : "?immutable=1");
    rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr);
  } else {
    rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  }
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw CMException("cannot open the configuration store " + path + ": " + msg);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busyTimeoutMs);
  auto backend = std::make_unique<SqliteBackend>(db, path, readOnly);
  backend->Exec("PRAGMA foreign_keys = ON");
  return backend;
}

}  // namespace SConfigStore::Detail
