// The background writer of the store's volatile state (see DeferredWrites in Internal.h).
#include "Internal.h"

#include "Backend.h"

#include "velklib/Trace.h"

#include <algorithm>
#include <iterator>
#include <system_error>

namespace SConfigStore::Detail {

namespace {

void RunOne(Store& s, const std::string& sql, const std::vector<Value>& binds) {
  Stmt q(s, sql);
  for (size_t i = 0; i < binds.size(); ++i) q.Bind(static_cast<int>(i + 1), binds[i]);
  q.Run();
}

// The user of a phone-call entry the write adds, 0 for other writes.
int64_t PhoneCallUser(const std::string& sql, const std::vector<Value>& binds) {
  if (sql.rfind("INSERT INTO UserPhoneCalls", 0) != 0 || binds.empty()) return 0;
  auto* user = std::get_if<int64_t>(&binds[0]);
  return user ? *user : 0;
}

}  // namespace

bool DeferredWrites::Touches(const std::string& sql) {
  for (const char* table : {"CurrentUserDevices", "CurrentPortDevices", "UserPhoneCalls", "RedialItems", "ChangeLog"})
    if (sql.find(table) != std::string::npos) return true;
  return false;
}

void DeferredWrites::Queue(std::string sql, std::vector<Value> binds) {
  bool writeNow = false;
  {
    std::lock_guard<std::mutex> g(m_);
    // The database has been unreachable for so long that the queue is full: the caller fails, as it
    // would writing itself, and the queue stays bounded.
    if (queue_.size() >= kQueueLimit && store_.db && store_.db->Unreachable())
      throw CMException("the configuration store is unreachable: " + std::to_string(queue_.size()) +
                        " writes wait for it");
    queue_.push_back(Item{std::move(sql), std::move(binds)});
    pending_.store(true, std::memory_order_release);
    if (!thread_.joinable() && !stop_) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        writeNow = true;  // no thread to spare: written on the caller's path as before
      }
    }
    // The writer falls behind, or the store is closing: the caller pays, the queue stays bounded.
    writeNow = writeNow || stop_ || queue_.size() >= kQueueLimit;
    if (queue_.size() == 1 || queue_.size() >= kBatchWake) wake_.notify_one();
  }
  if (writeNow) Flush();
}

void DeferredWrites::Flush() {
  std::lock_guard<StoreMutex> lock(store_.mu);
  if (flusher_.load(std::memory_order_acquire) == std::this_thread::get_id()) return;  // the batch's own statements
  // One batch at a time: with a pool of connections a reader waits for the batch another thread is
  // writing, so that it sees it. A thread inside a transaction of its own does not wait (the batch
  // being written may wait for rows that transaction holds); its statements flushed when it began.
  std::unique_lock<std::mutex> one(flushMu_, std::defer_lock);
  if (store_.mu.TxDepth() == 0)
    one.lock();
  else if (!one.try_lock())
    return;
  std::vector<Item> batch;
  {
    std::lock_guard<std::mutex> g(m_);
    batch.swap(queue_);
    pending_.store(false, std::memory_order_release);
  }
  if (batch.empty()) return;
  store_.Db();  // raises once the store is closed
  flusher_.store(std::this_thread::get_id(), std::memory_order_release);
  try {
    // The batch's rows are volatile state: they leave the store's generation where it was.
    UnkeptRows unkept(store_);
    WriteBatch(batch);
  } catch (...) {
    flusher_.store(std::thread::id(), std::memory_order_release);
    throw;
  }
  flusher_.store(std::thread::id(), std::memory_order_release);
}

// One transaction for the batch; its commit does not wait for the disk. When the batch fails as a
// whole, each write is tried alone, so that one bad write costs only itself.
void DeferredWrites::WriteBatch(std::vector<Item>& batch) {
  Store& s = store_;
  const bool outer = s.mu.TxDepth() == 0;
  const bool sqlite = !s.IsPostgres();
  try {
    if (outer && sqlite) {
      if (synchronous_ < 0) {
        Stmt q(s, "PRAGMA synchronous");
        synchronous_ = q.Step() ? static_cast<int>(q.Int(0)) : 2;
      }
      s.Exec("PRAGMA synchronous = NORMAL");
    }
    {
      LazyCommits lazy;
      Transaction tx(s);
      if (outer && !sqlite) s.Exec("SET LOCAL synchronous_commit = off");
      if (!sqlite) {
        // The users whose phone-call entries the batch adds, each once and in order, before it writes
        // anything (so that it holds nothing another writer could wait for meanwhile).
        std::vector<int64_t> users;
        for (const Item& i : batch)
          if (int64_t user = PhoneCallUser(i.sql, i.binds)) users.push_back(user);
        std::sort(users.begin(), users.end());
        users.erase(std::unique(users.begin(), users.end()), users.end());
        for (int64_t user : users) TakeCallListTurn(s, user);
      }
      for (const Item& item : batch) RunOne(s, item.sql, item.binds);
      tx.Commit();
    }
    if (outer && sqlite) s.Exec("PRAGMA synchronous = " + std::to_string(synchronous_));
    return;
  } catch (const CMException& e) {
    if (outer && sqlite && s.db) {
      try {
        s.Exec("PRAGMA synchronous = " + std::to_string(synchronous_ < 0 ? 2 : synchronous_));
      } catch (const CMException&) {
      }
    }
    if (!s.db) throw;
    // The database cannot be reached, or the batch ran inside a transaction that failed: the writes
    // wait for the next batch, in their order, rather than being lost.
    if (!outer || s.db->Unreachable()) {
      PutBack(batch, 0);
      throw;
    }
    VK_TRACE(Tools::TraceWarning, TraceModule(), &s, 0, "DeferredWrites::WriteBatch",
             "() batch of " << batch.size() << " failed, written one by one: " << e.what());
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    const Item& item = batch[i];
    try {
      const int64_t user = sqlite ? 0 : PhoneCallUser(item.sql, item.binds);
      if (user) {
        Transaction alone(s);
        TakeCallListTurn(s, user);
        RunOne(s, item.sql, item.binds);
        alone.Commit();
      } else {
        RunOne(s, item.sql, item.binds);
      }
    } catch (const CMException& e) {
      if (s.db->Unreachable()) {
        PutBack(batch, i);
        throw;
      }
      VK_TRACE(Tools::TraceError, TraceModule(), &s, 0, "DeferredWrites::WriteBatch",
               "() " << item.sql << " failed: " << e.what());
    }
  }
}

void DeferredWrites::PutBack(std::vector<Item>& batch, size_t from) {
  std::lock_guard<std::mutex> g(m_);
  queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(from)),
                std::make_move_iterator(batch.end()));
  pending_.store(true, std::memory_order_release);
}

void DeferredWrites::Run() {
  std::unique_lock<std::mutex> g(m_);
  for (;;) {
    // The period starts with the first write queued.
    wake_.wait(g, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    wake_.wait_for(g, kFlushPeriod, [this] { return stop_ || queue_.size() >= kBatchWake; });
    if (stop_) return;
    g.unlock();
    try {
      Flush();
    } catch (const CMException& e) {
      // An unreachable database was traced once by the connection; the writes wait for it.
      if (!store_.db || !store_.db->Unreachable())
        VK_TRACE(Tools::TraceError, TraceModule(), &store_, 0, "DeferredWrites::Run", "() " << e.what());
    }
    g.lock();
  }
}

void DeferredWrites::Stop() {
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace SConfigStore::Detail
