// Where a reader of the change log stands, and reading on from there.
//
// SQLite has one writer at a time: its changes commit in the order of their numbers, and the reader
// reads on from the highest number it has read.
//
// On PostgreSQL a change takes its number when it is written and becomes visible when its
// transaction commits, which may be long after later numbers. So the reader goes by commit
// visibility instead: every change carries the id of the transaction that wrote it, and the reader
// keeps the database snapshot of its last read. Each read takes a new snapshot and reads the changes
// of the transactions that were not finished in the old one but are in the new one. Every committed
// change is read exactly once, however late it commits; a rolled-back write is never visible and a
// gap in the numbers means nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace SConfigStore::Detail {

struct Store;
struct Change;

// A database snapshot in its text form "xmin:xmax:xip,...".
struct PgSnapshot {
  int64_t xmin = 0;
  int64_t xmax = 0;
  std::vector<int64_t> running;  // in progress when it was taken
  std::string text;
  // False for a text that is no snapshot.
  static bool Parse(const std::string& text, PgSnapshot& out);
};

class ChangeReader {
public:
  // Changes read at most in one call, in slices with the store's lock let go between them.
  static constexpr size_t kSlice = 500;
  static constexpr size_t kMostARead = 10000;
  // How old a change is before it is pruned from the log.
  static constexpr int64_t kKeepMs = 3600 * 1000;

  bool Started() const { return started_; }
  // Takes the present end of the log: what is committed now counts as read; a transaction in flight
  // now is read once it commits.
  void Start(Store& s);
  // The changes committed since the last read, in the order of their numbers; `who` is the trace's
  // object.
  std::vector<Change> Read(Store& s, const void* who);
  // Deletes the changes older than kKeepMs that every reader has read (`nowMs`: ms since 1970).
  void Prune(Store& s, int64_t nowMs);

private:
  std::vector<Change> ReadSqlite(Store& s, const void* who);
  std::vector<Change> ReadPostgres(Store& s, const void* who);
  // Rows no snapshot can place (written by hand): without transaction id, or with one the database
  // has not given yet. Each is handed on once, with a trace line.
  void ReadOdd(Store& s, const void* who, std::vector<Change>& out);
  // SQLite: a log whose numbers start again below those read was emptied by hand (its numbering
  // too): said, and read from its start.
  bool Restarted(Store& s, const void* who);

  bool started_ = false;
  int64_t highest_ = 0;  // SQLite: the highest number read
  // PostgreSQL
  PgSnapshot seen_;       // the changes of transactions finished in it have been read
  PgSnapshot target_;     // a read that stopped at kMostARead goes on to this snapshot
  int64_t cursor_ = 0;    // ... after this number
  std::set<int64_t> oddRead_;  // the rows of ReadOdd handed on (while they are in the log)
  std::deque<std::pair<int64_t, int64_t>> horizons_;  // (ms since 1970, xmin of seen_ then)
};

}  // namespace SConfigStore::Detail
