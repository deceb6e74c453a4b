#include "ChangeReader.h"

#include <algorithm>
#include <charconv>

#include "Backend.h"
#include "velklib/Trace.h"

namespace SConfigStore::Detail {

namespace {

constexpr char kColumns[] = "SELECT Seq, TableName, EntryID, Deleted, ChangedAt";

Change Read(Stmt& q) {
  return Change{q.Int(0), q.Text(1), static_cast<int>(q.Int(2)), q.Int(3) != 0,
                CMSDateTime::FromUnixMilliseconds(q.Int(4))};
}

bool Number(std::string_view text, int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

// The transaction ids as a PostgreSQL array literal: "{1,2}".
std::string ArrayText(const std::vector<int64_t>& ids) {
  std::string out = "{";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "}";
}

// Rows no snapshot places: without transaction id, or with one the database has not given yet.
constexpr char kOdd[] =
    "TxId IS NULL OR TxId >= CAST(CAST(pg_snapshot_xmax(pg_current_snapshot()) AS text) AS bigint)";

// The number the log's last change took (SQLite: kept apart from the rows, so pruning leaves it).
int64_t LastNumber(Store& s) {
  Stmt q(s, "SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'ChangeLog'), 0)");
  return q.Step() ? q.Int(0) : 0;
}

PgSnapshot CurrentSnapshot(Store& s) {
  std::lock_guard<StoreMutex> lock(s.mu);
  Stmt q(s, "SELECT CAST(pg_current_snapshot() AS text)");
  PgSnapshot snap;
  if (!q.Step() || !PgSnapshot::Parse(q.Utf8(0), snap))
    throw CMException(L"the configuration store gave no snapshot of its transactions");
  return snap;
}

}  // namespace

bool PgSnapshot::Parse(const std::string& text, PgSnapshot& out) {
  size_t a = text.find(':');
  size_t b = a == std::string::npos ? a : text.find(':', a + 1);
  if (b == std::string::npos) return false;
  PgSnapshot snap;
  std::string_view all(text);
  if (!Number(all.substr(0, a), snap.xmin) || !Number(all.substr(a + 1, b - a - 1), snap.xmax)) return false;
  for (size_t at = b + 1; at < text.size();) {
    size_t comma = std::min(text.find(',', at), text.size());
    int64_t id = 0;
    if (!Number(all.substr(at, comma - at), id)) return false;
    snap.running.push_back(id);
    at = comma + 1;
  }
  snap.text = text;
  out = std::move(snap);
  return true;
}

void ChangeReader::Start(Store& s) {
  std::lock_guard<StoreMutex> lock(s.mu);
  if (s.IsPostgres()) {
    seen_ = CurrentSnapshot(s);
    target_ = PgSnapshot();
    cursor_ = 0;
    oddRead_.clear();
    Stmt q(s, "SELECT Seq FROM ChangeLog WHERE " + std::string(kOdd));
    while (q.Step()) oddRead_.insert(q.Int(0));
  } else {
    highest_ = LastNumber(s);
  }
  started_ = true;
}

std::vector<Change> ChangeReader::Read(Store& s, const void* who) {
  {
    // This connection's queued writes are changes of before this read.
    std::lock_guard<StoreMutex> lock(s.mu);
    if (s.deferred.Pending() && s.mu.TxDepth() == 0) s.deferred.Flush();
  }
  return s.IsPostgres() ? ReadPostgres(s, who) : ReadSqlite(s, who);
}

std::vector<Change> ChangeReader::ReadSqlite(Store& s, const void* who) {
  std::vector<Change> out;
  for (bool more = true; more;) {
    std::lock_guard<StoreMutex> lock(s.mu);
    Stmt q(s, std::string(kColumns) + " FROM ChangeLog WHERE Seq > ? ORDER BY Seq LIMIT ?");
    q.BindInt(1, highest_).BindInt(2, static_cast<int64_t>(kSlice));
    const size_t before = out.size();
    while (q.Step()) {
      out.push_back(Detail::Read(q));
      highest_ = out.back().seq;
    }
    more = out.size() - before == kSlice && out.size() < kMostARead;
  }
  if (out.empty() && Restarted(s, who)) return ReadSqlite(s, who);
  return out;
}

std::vector<Change> ChangeReader::ReadPostgres(Store& s, const void* who) {
  std::vector<Change> out;
  if (target_.text.empty()) {
    target_ = CurrentSnapshot(s);
    cursor_ = 0;
  }
  // Not finished when seen_ was taken (from its xmax on, or running then), finished in target_.
  const std::string sql = std::string(kColumns) +
                          " FROM ChangeLog WHERE (TxId >= ? OR TxId = ANY(CAST(? AS bigint[]))) AND TxId < ?"
                          " AND pg_visible_in_snapshot(CAST(CAST(TxId AS text) AS xid8), CAST(? AS pg_snapshot))"
                          " AND Seq > ? ORDER BY Seq LIMIT ?";
  const std::string running = ArrayText(seen_.running);
  bool done = false;
  while (true) {
    std::lock_guard<StoreMutex> lock(s.mu);
    Stmt q(s, sql);
    q.BindInt(1, seen_.xmax).BindUtf8(2, running).BindInt(3, target_.xmax).BindUtf8(4, target_.text);
    q.BindInt(5, cursor_).BindInt(6, static_cast<int64_t>(kSlice));
    size_t n = 0;
    while (q.Step()) {
      out.push_back(Detail::Read(q));
      cursor_ = out.back().seq;
      ++n;
    }
    if (n < kSlice) {
      done = true;
      break;
    }
    if (out.size() >= kMostARead) break;  // the rest at the next read
  }
  if (done) {
    seen_ = std::move(target_);
    target_ = PgSnapshot();
    cursor_ = 0;
  }
  ReadOdd(s, who, out);
  std::sort(out.begin(), out.end(), [](const Change& a, const Change& b) { return a.seq < b.seq; });
  return out;
}

void ChangeReader::ReadOdd(Store& s, const void* who, std::vector<Change>& out) {
  std::lock_guard<StoreMutex> lock(s.mu);
  Stmt q(s, std::string(kColumns) +
                ", TxId, CAST(CAST(pg_snapshot_xmax(pg_current_snapshot()) AS text) AS bigint) FROM ChangeLog WHERE " +
                kOdd + " ORDER BY Seq");
  std::set<int64_t> odd;
  while (q.Step()) {
    Change c = Detail::Read(q);
    odd.insert(c.seq);
    if (oddRead_.count(c.seq)) continue;
    if (q.IsNull(5)) {
      VK_TRACE(Tools::TraceWarning, TraceModule(), who, 0, "CMLibManager::PollDBDataChanges",
               "() change " << c.seq << " of the change log (" << ToUtf8(c.table) << " " << c.entryId
                            << ") has no transaction id; handed on as it is.");
    } else {
      VK_TRACE(Tools::TraceWarning, TraceModule(), who, 0, "CMLibManager::PollDBDataChanges",
               "() change " << c.seq << " of the change log (" << ToUtf8(c.table) << " " << c.entryId
                            << ") names the transaction " << q.Int(5) << ", which the database has not begun yet (next "
                            << q.Int(6) << "); handed on once.");
    }
    out.push_back(std::move(c));
  }
  oddRead_ = std::move(odd);
}

bool ChangeReader::Restarted(Store& s, const void* who) {
  int64_t last = 0;
  {
    std::lock_guard<StoreMutex> lock(s.mu);
    last = LastNumber(s);
  }
  if (last >= highest_) return false;
  VK_TRACE(Tools::TraceWarning, TraceModule(), who, 0, "CMLibManager::PollDBDataChanges",
           "() the change log's numbers start again (at " << last << ", after change " << highest_
                                                         << " was read): it was emptied by hand. It is read from its start.");
  highest_ = 0;
  return true;
}

void ChangeReader::Prune(Store& s, int64_t nowMs) {
  std::lock_guard<StoreMutex> lock(s.mu);
  if (!s.IsPostgres()) {
    Stmt prune(s, "DELETE FROM ChangeLog WHERE ChangedAt < ?");
    prune.BindInt(1, nowMs - kKeepMs).Run();
    return;
  }
  // A change may commit long after it was written; it goes only once every reader has read it: its
  // transaction finished before a snapshot this reader took at least kKeepMs ago, and every reader
  // reads far more often than that.
  horizons_.emplace_back(nowMs, seen_.xmin);
  const int64_t old = nowMs - kKeepMs;
  while (horizons_.size() >= 2 && horizons_[1].first <= old) horizons_.pop_front();
  const int64_t below = horizons_.front().first <= old ? horizons_.front().second : 0;
  Stmt prune(s, "DELETE FROM ChangeLog WHERE ChangedAt < ? AND (TxId IS NULL OR TxId < ?)");
  prune.BindInt(1, old).BindInt(2, below).Run();
}

}  // namespace SConfigStore::Detail
