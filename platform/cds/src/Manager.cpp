// The library manager: connection, change interests and their poller, enumerations, small helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "Backend.h"
#include "cds/Admin.h"
#include "velklib/Thread.h"
#include "velklib/Trace.h"

namespace SConfigStore {

using namespace Detail;

namespace Detail {

// The module is registered on the first call and the number kept in a function-local static, so
// later calls, from whichever thread, reuse it without registering again.
unsigned TraceModule() {
  static const unsigned module = Tools::TraceRegisterModule("CfgStore  ", 2);
  return module;
}

namespace {

// Counts on the steady clock, so setting the system time neither delays nor hurries the sealing
// retry in Poll. The number has no calendar meaning; only compare it with another result of this
// function.
uint64_t SteadyMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

}  // namespace Detail

// ---- change interests -----------------------------------------------------------------------------

CMChangeInterest CMChangeInterest::New() {
  CMChangeInterest i;
  i.impl_ = std::make_shared<InterestData>();
  return i;
}

// Creates the data on first use, so the setters work on an empty handle as well. The getters go
// through As instead and answer with defaults, creating nothing.
std::shared_ptr<InterestData> CMChangeInterest::DataHandle() {
  if (!impl_) impl_ = std::make_shared<InterestData>();
  return std::static_pointer_cast<InterestData>(impl_);
}

// Turns the table filter on. From then on InterestMatches compares names, whereas an interest
// whose table was never set accepts changes of every table.
void CMChangeInterest::SetTableOfInterest(const std::wstring& table) {
  auto d = DataHandle();
  std::lock_guard<std::mutex> g(d->m);
  d->table = table;
  d->hasTable = true;
}

// Entry id 0 means every entry of the table, see InterestMatches.
void CMChangeInterest::SetEntryIdOfInterest(int entryId) {
  auto d = DataHandle();
  std::lock_guard<std::mutex> g(d->m);
  d->entryId = entryId;
}

void CMChangeInterest::SetSubscriberNum(int subscriber) {
  auto d = DataHandle();
  std::lock_guard<std::mutex> g(d->m);
  d->subscriber = subscriber;
}

// A null evaluator is refused here because Poll calls what it finds without testing it. Evaluators
// run in the order they were added, and one added twice runs twice for each change.
void CMChangeInterest::AddDBChangedMessageEvaluator(CMDBChangedMessageEvaluator evaluator) {
  if (!evaluator) throw CMSArgumentException(L"an evaluator is needed");
  auto d = DataHandle();
  std::lock_guard<std::mutex> g(d->m);
  d->evaluators.push_back(evaluator);
}

std::wstring CMChangeInterest::GetTableOfInterest() const {
  auto* d = As<InterestData>();
  if (!d) return std::wstring();
  std::lock_guard<std::mutex> g(d->m);
  return d->table;
}

int CMChangeInterest::GetEntryIdOfInterest() const {
  auto* d = As<InterestData>();
  if (!d) return 0;
  std::lock_guard<std::mutex> g(d->m);
  return d->entryId;
}

int CMChangeInterest::GetSubscriberNum() const {
  auto* d = As<InterestData>();
  if (!d) return 0;
  std::lock_guard<std::mutex> g(d->m);
  return d->subscriber;
}

namespace {
// Decides whether a change concerns an interest. The table matches when it is equal or continues
// with '#': an interest in "Users" takes "Users" and "Users#5" but not "UsersOld" or "User". The
// entry id must then be equal too, unless the interest holds 0.
bool InterestMatches(const InterestData& d, const std::wstring& table, int entryId) {
  std::lock_guard<std::mutex> g(d.m);
  if (d.hasTable) {
    if (table.size() < d.table.size() || table.compare(0, d.table.size(), d.table) != 0) return false;
    // Only reached when the prefix is equal, and the longer size makes the index valid.
    if (table.size() > d.table.size() && table[d.table.size()] != L'#') return false;
  }
  return d.entryId == 0 || d.entryId == entryId;
}
}  // namespace

// An empty handle matches nothing, while a handle with data but no table and no entry id matches
// everything.
bool CMChangeInterest::Matches(const std::wstring& table, int entryId) const {
  auto* d = As<InterestData>();
  return d && InterestMatches(*d, table, entryId);
}

// ---- the poller -----------------------------------------------------------------------------------

namespace Detail {

// Reads the change log in the background: it waits for the interval or a signal, polls, and starts
// over until it is told to stop. The manager owns the object, first in `poller`, then possibly in
// `retired`. The flags it waits on live in a separately shared SWake, so a signal can arrive from
// code that outlives the thread object.
class PollerThread : public Tools::SThread {
public:
  explicit PollerThread(LibManagerData* manager)
      : Tools::SThread(16384, OwnerDeletes, PriorityNormal), manager_(manager) {}

  void Main() override {
    // Recorded by the thread itself, so that OnThisThread can tell a call made from inside an
    // evaluator from one made elsewhere.
    runner_ = std::this_thread::get_id();
    for (;;) {
      int seconds;
      {
        // The interval is read anew each round, so a changed setting counts from the next wait.
        // The lower bound of 1 keeps a zero or negative setting from turning the loop into a busy
        // one. The manager's lock is given back before the wait.
        std::lock_guard<std::mutex> g(manager_->m);
        seconds = std::max(1, manager_->pollSeconds);
      }
      {
        // A store that signals its changes wakes the poller early; the interval stays the fallback.
        std::unique_lock<std::mutex> lk(waker_->m);
        // The predicate tests the flags, not just the notification: a signal given while Poll was
        // running ends the next wait at once, and a spurious wakeup goes back to waiting.
        waker_->cv.wait_for(lk, std::chrono::seconds(seconds), [this] { return waker_->stop || waker_->woken; });
        // Tested before polling, so a stop request wins over a pending signal and no further poll
        // is begun.
        if (waker_->stop) break;
        // Cleared before the poll, not after it. A change signalled during the poll may have
        // missed its read of the log and must cause another round. Several signals before this
        // point cost one poll.
        waker_->woken = false;
      }
      try {
        // Does not queue behind a poll that another thread is running; it returns 0 and the loop
        // waits again. Exceptions are caught below because one that left Main would end the
        // polling.
        manager_->Poll(false);
      } catch (CMException& e) {
        // A database that cannot be reached is traced once, by its connection.
        if (!manager_->StoreUnreachable())
          VK_TRACE(Tools::TraceError, TraceModule(), this, 0, "CMLibManager::Poller", "() " << e.what());
      } catch (std::exception& e) {
        VK_TRACE(Tools::TraceError, TraceModule(), this, 0, "CMLibManager::Poller", "() " << e.what());
      }
    }
  }

  // The flag is set under the mutex, so the thread cannot test it, find it false and fall asleep
  // after the notification has passed. This only asks; waiting for the end is up to the caller.
  void RequestStop() {
    std::lock_guard<std::mutex> g(waker_->m);
    waker_->stop = true;
    waker_->cv.notify_all();
  }

  // What another thread calls to make the poller read the change log now.
  std::function<void()> Waker() const {
    // The function holds the shared SWake and not `this`, so the store may keep it and call it
    // after this thread object has been deleted; it then sets a flag nobody reads.
    return [w = waker_] {
      std::lock_guard<std::mutex> g(w->m);
      w->woken = true;
      w->cv.notify_all();
    };
  }

  // Before Main has run, `runner_` is the default id, which equals no running thread, so the
  // answer is false.
  bool OnThisThread() const { return runner_ == std::this_thread::get_id(); }

private:
  struct SWake {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    bool woken = false;
  };
  // A plain pointer, because the manager owns this object: a shared one would form a cycle and
  // keep the manager from ever ending.
  LibManagerData* manager_;
  std::shared_ptr<SWake> waker_ = std::make_shared<SWake>();
  std::thread::id runner_;
};

// The threads use the manager through their plain pointer, so they are waited for before its
// members go. Retired threads were asked to stop but not waited for by StopPoller. A thread that
// is itself running this destructor is skipped, since waiting for itself would never end.
LibManagerData::~LibManagerData() {
  StopPoller();
  for (auto& p : retired)
    if (!p->OnThisThread()) p->WaitForTermination();
}

// Ends the polling thread, if there is one. On return the thread has finished, unless the call
// came from that thread itself.
void LibManagerData::StopPoller() {
  std::unique_ptr<PollerThread> p;
  {
    // The pointer is taken out under the lock and the waiting is done without it: the thread needs
    // the same mutex in its loop and in Poll, so holding it would block both for good. With two
    // callers at once, one gets the thread and the other finds null and returns.
    std::lock_guard<std::mutex> g(m);
    p = std::move(poller);
  }
  if (!p) return;
  p->RequestStop();
  if (p->OnThisThread()) {
    // Stopped from one of its own evaluators: it ends after this poll; the object is released when
    // the manager ends.
    std::lock_guard<std::mutex> g(m);
    // The object must outlive the code now running on it, so it is moved to `retired` and not
    // destroyed at the end of this method.
    retired.push_back(std::move(p));
    return;
  }
  p->WaitForTermination();
}

// Brings the thread in line with the settings: it should run exactly when polling is enabled and a
// store is open. GetStore calls this after opening and set_DataPollingEnabled after a change, so
// the two can happen in either order. Must be called without `m`, which it takes itself.
void LibManagerData::UpdatePoller() {
  bool want;
  std::shared_ptr<Store> s;
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> g(m);
    want = pollingEnabled && store != nullptr;
    if (want && poller) return;
    if (!want && !poller) return;
    if (want) {
      // Created and started under the lock, so two callers at once cannot start two threads. The
      // new thread waits for the lock before its first interval.
      poller = std::make_unique<PollerThread>(this);
      poller->Resume();
      s = store;
      wake = poller->Waker();
    }
  }
  // StopPoller takes `m` itself and waits for the thread, so it is called only after the block
  // above has released the lock.
  if (!want) {
    StopPoller();
    return;
  }
  // The store's lock is taken after `m` is released. Without an open database there is nothing to
  // signal from, and the thread goes by its interval alone.
  std::lock_guard<StoreMutex> lock(s->mu);
  if (s->db) s->db->SetChangeWaker(std::move(wake));
}

// Opens the store on first use and returns the same one afterwards. `m` is held throughout the
// opening, so threads that arrive together share one connection, and other users of the manager's
// settings wait meanwhile. If opening throws, `store` stays null and the next call tries again.
std::shared_ptr<Store> LibManagerData::GetStore() {
  std::shared_ptr<Store> s;
  {
    std::lock_guard<std::mutex> g(m);
    if (store) return store;
    // Reached only without a store. Close takes the store away and sets `closed` in one step, so a
    // closed manager raises here and is not opened again by a late call.
    if (closed) throw CMException(L"the connection to the configuration store is closed");
    std::wstring url = baseUrl;
    // The lower-case copy serves only to recognise the form; paths are cut from `url`, because
    // file names can differ by case.
    std::wstring lower = LowerAscii(url);
    std::string database;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    auto local = [&](const std::wstring& prefix) { return lower.rfind(prefix, 0) == 0; };
    if (url.empty() || lower == L"localhost" || local(L"http://localhost") || local(L"https://localhost") ||
        local(L"http://127.0.0.1") || local(L"https://127.0.0.1"))
      database = Admin::DefaultPaths().database;
    else if (local(L"file:"))
      database = ToUtf8(url.substr(5));
    else if (local(L"sqlite:") || local(L"postgresql://") || local(L"postgres://"))
      database = Admin::StoreDatabase(ToUtf8(url));
    else if (url[0] == L'/')
      database = ToUtf8(url);
    else
      throw CMException(L"the configuration store at '" + FromUtf8(MaskedConnection(ToUtf8(url))) +
                        L"' cannot be reached: use sqlite:PATH or postgresql://...");
    std::string key = keyPath.empty() ? Admin::DefaultPaths().key : keyPath;
    // A timeout of 0 or more set by the caller wins. A negative one means not set: then 5000
    // applies with the client timeout enabled and 60000 without it.
    int busy = busyTimeoutMs >= 0 ? busyTimeoutMs : (clientTimeout ? 5000 : 60000);
    s = Store::Open(database, key, readOnly ? Store::Mode::ReadOnly : Store::Mode::OpenExisting, busy, hook);
    // Done before the store is published and the poller started, so the first Read finds a started
    // log.
    if (!changeLog.Started()) changeLog.Start(*s);
    store = s;
  }
  // Called after the block has released `m`, since UpdatePoller locks that non-recursive mutex
  // again.
  UpdatePoller();
  return s;
}

// Lets the poller leave out a message about a lost database. It copies the pointer and does not
// call GetStore, so asking never opens a store; with no store yet it answers false and a failed
// opening is traced.
bool LibManagerData::StoreUnreachable() {
  std::shared_ptr<Store> s;
  {
    std::lock_guard<std::mutex> g(m);
    s = store;
  }
  if (!s) return false;
  std::lock_guard<StoreMutex> lock(s->mu);
  return s->db && s->db->Unreachable();
}

// Stops the poller first, so that no background poll is using the connection when it closes,
// unless Close is called from one of the poller's own evaluators. A second call finds no store and
// does nothing more.
void LibManagerData::Close() {
  StopPoller();
  std::shared_ptr<Store> s;
  {
    std::lock_guard<std::mutex> g(m);
    closed = true;
    s = std::move(store);
  }
  // Facades, enumerations and records share this connection: closed here, not when the last of them
  // goes, so that none held past the end keeps the journal open.
  if (s) s->Close();
}

// Reads new changes and hands them to the matching interests, one poll at a time. With `wait`
// false a poll already running makes this return 0, as that one delivers the changes. `pollMutex`
// stays held while evaluators run, so an evaluator must not call SetChangeLogClock or a waiting
// Poll on the same manager.
int LibManagerData::Poll(bool wait) {
  std::unique_lock<std::mutex> pollLock(pollMutex, std::defer_lock);
  if (wait)
    pollLock.lock();
  else if (!pollLock.try_lock())
    return 0;
  auto s = GetStore();
  s->Call("PollDBDataChanges");
  std::vector<Change> changes = changeLog.Read(*s, this);
  // Pruning runs on polls 100, 200 and so on. It comes after Read, so what this poll is about to
  // deliver is already in memory.
  if (++pollCount % 100 == 0) {
    // The log is shared by every process on this store; an hour is far longer than any poll interval.
    try {
      changeLog.Prune(*s, clock ? clock() : CMSDateTime::Now().UnixMilliseconds());
    } catch (CMException&) {
      // Busy: pruned on a later poll.
    }
  }
  // Tried at most once a second, however often polls are signalled. The time and the poll count
  // need no lock of their own, since `pollMutex` covers them.
  if (s->sealOwed.load() && SteadyMs() >= nextSealMs) {
    // Records whose clear values another connection held locked when the store was opened.
    nextSealMs = SteadyMs() + 1000;
    try {
      // The result is what is still owed: a value other than 0 brings another try on a later poll,
      // and 0 ends the tries.
      s->sealOwed = SealRecords(*s, SealMode::Tidy);
    } catch (CMException& e) {
      s->sealOwed = 0;  // said once; the next start tries again
      VK_TRACE(Tools::TraceWarning, TraceModule(), this, 0, "CMLibManager::PollDBDataChanges",
               "() sealing the clear values failed: " << e.what());
    }
  }
  if (changes.empty()) return 0;
  std::vector<std::shared_ptr<InterestData>> list;
  {
    std::lock_guard<std::mutex> g(m);
    // Works on a copy, so evaluators may add or remove interests without blocking on `m` or
    // disturbing the loop. An interest removed during this poll can therefore still receive its
    // changes.
    list = interests;
  }
  for (const Change& c : changes) {
    for (auto& i : list) {
      if (!InterestMatches(*i, c.table, c.entryId)) continue;
      std::function<void(const Change&)> before;
      std::vector<CMDBChangedMessageEvaluator> evaluators;
      std::wstring table;
      int subscriber;
      {
        // The fields are copied and the lock released before anything is called, so an evaluator
        // may change its own interest. New settings of that kind count from the next change in the
        // loop.
        std::lock_guard<std::mutex> g(i->m);
        before = i->before;
        evaluators = i->evaluators;
        table = i->table;
        subscriber = i->subscriber;
      }
      // Runs ahead of the evaluators for the same change. Whatever it throws is dropped, and the
      // evaluators run all the same.
      if (before) {
        try {
          before(c);
        } catch (...) {
        }
      }
      for (auto ev : evaluators) {
        // Each evaluator has its own try block: the change has already been read from the log, so
        // a failure that ended the loop would lose it for the remaining evaluators and interests.
        try {
          ev(c.table, c.entryId, c.deleted, c.at, subscriber, table);
        } catch (CMException& e) {
          VK_TRACE(Tools::TraceWarning, TraceModule(), this, 0, "CMLibManager::PollDBDataChanges",
                   "() evaluator failed: " << e.what());
        } catch (std::exception& e) {
          VK_TRACE(Tools::TraceWarning, TraceModule(), this, 0, "CMLibManager::PollDBDataChanges",
                   "() evaluator failed: " << e.what());
        } catch (...) {
          VK_TRACE(Tools::TraceWarning, TraceModule(), this, 0, "CMLibManager::PollDBDataChanges",
                   "() evaluator failed");
        }
      }
    }
  }
  // Counts the changes read, not those delivered: three changes that match no interest still give
  // 3.
  return static_cast<int>(changes.size());
}

// Refuses both an empty handle and a facade without a store, and returns its argument so that the
// check can stand inside an expression.
std::shared_ptr<FacadeData> CheckedFacade(const std::shared_ptr<FacadeData>& f) {
  if (!f || !f->store) throw CMException(L"the server facade is not connected");
  return f;
}

}  // namespace Detail

// ---- the library manager --------------------------------------------------------------------------

CMLibManager::CMLibManager() : CMObject(std::make_shared<LibManagerData>()) {}
// Makes another handle on an existing manager, sharing its connection and interests. A null
// pointer is accepted here and raises only when D is first used.
CMLibManager::CMLibManager(std::shared_ptr<LibManagerData> d) : CMObject(std::move(d)) {}

std::shared_ptr<LibManagerData> CMLibManager::DataHandle() const {
  return std::static_pointer_cast<LibManagerData>(impl_);
}

// Turns the use of an empty handle into an exception. DataHandle does not check and passes the
// null on.
LibManagerData& CMLibManager::D() const {
  if (!impl_) throw CMException(L"the library manager handle is empty");
  return *As<LibManagerData>();
}

// Defines a setter that stores its value under the manager's lock and does nothing else; an open
// store is not told.
#define CDS_SETTER(Method, Type, member)     \
  void CMLibManager::Method(Type v) {        \
    std::lock_guard<std::mutex> g(D().m);    \
    D().member = v;                          \
  }

// GetStore reads the URL, client timeout, key path and read-only flag while it opens the store, so
// they must be set before the first call that needs the store. The pooling flag is read at each
// FreeForReuse and can change later.
CDS_SETTER(set_WSBaseUrl, const std::wstring&, baseUrl)
CDS_SETTER(set_BaseProtocol, int, baseProtocol)
CDS_SETTER(set_AuthenticationMode, int, authenticationMode)
CDS_SETTER(set_PoolingEnabled, bool, pooling)
CDS_SETTER(set_ClientTimeoutEnabled, bool, clientTimeout)
CDS_SETTER(set_KeyFilePath, const std::string&, keyPath)
CDS_SETTER(set_ReadOnly, bool, readOnly)

void CMLibManager::Close() { D().Close(); }

// Unlike the plain setters this one reaches a store that is already open. The manager's lock is
// released before the store's is taken, so a long call on the store does not block the manager's
// other settings.
void CMLibManager::set_BusyTimeoutMilliseconds(int ms) {
  std::shared_ptr<Store> s;
  {
    std::lock_guard<std::mutex> g(D().m);
    D().busyTimeoutMs = ms;
    s = D().store;
  }
  if (s) {
    std::lock_guard<StoreMutex> lock(s->mu);
    s->busyTimeoutMs = ms;
    if (s->db) s->db->SetBusyTimeout(ms);
  }
}

std::wstring CMLibManager::get_WSBaseUrl() const {
  std::lock_guard<std::mutex> g(D().m);
  return D().baseUrl;
}

// Enabling before a store is open only records the wish; GetStore starts the thread later.
// Disabling waits for a running poll to finish, except when an evaluator on the polling thread
// calls it. The flag has its own block because UpdatePoller takes the same lock.
void CMLibManager::set_DataPollingEnabled(bool on) {
  {
    std::lock_guard<std::mutex> g(D().m);
    D().pollingEnabled = on;
  }
  D().UpdatePoller();
}

bool CMLibManager::get_DataPollingEnabled() const {
  std::lock_guard<std::mutex> g(D().m);
  return D().pollingEnabled;
}

// Counts from the poller's next wait and does not cut short the present one. Values below 1 are
// stored and returned as given, but the poller waits one second.
void CMLibManager::set_DBPollingIntervalSeconds(int seconds) {
  std::lock_guard<std::mutex> g(D().m);
  D().pollSeconds = seconds;
}

int CMLibManager::get_DBPollingIntervalSeconds() const {
  std::lock_guard<std::mutex> g(D().m);
  return D().pollSeconds;
}

// A maximum above 0 replaces the limit of 16 in FreeForReuse for user enumerations; 0 or less
// leaves that limit in force.
void CMLibManager::set_UserEnumPoolSize(int maximum, int minimum) {
  std::lock_guard<std::mutex> g(D().m);
  D().userEnumMax = maximum;
  D().userEnumMin = minimum;
}

void CMLibManager::set_UserPhoneBookEnumPoolSize(int maximum) {
  std::lock_guard<std::mutex> g(D().m);
  D().phoneBookEnumMax = maximum;
}

void CMLibManager::set_GroupEnumPoolSize(int maximum, int minimum) {
  std::lock_guard<std::mutex> g(D().m);
  D().groupEnumMax = maximum;
  D().groupEnumMin = minimum;
}

// Uses `pollMutex` and not `m`, because Poll reads the clock under that lock. The call therefore
// waits until a running poll has ended.
void CMLibManager::SetChangeLogClock(std::function<int64_t()> nowMs) {
  std::lock_guard<std::mutex> g(D().pollMutex);
  D().clock = std::move(nowMs);
}

// Kept in the manager for a store opened later and handed to one already open. The first
// assignment must copy, since the hook is still needed below, where it can be moved.
void CMLibManager::SetStoreCallHook(std::function<void(std::string_view)> hook) {
  std::shared_ptr<Store> s;
  {
    std::lock_guard<std::mutex> g(D().m);
    D().hook = hook;
    s = D().store;
  }
  if (s) {
    std::lock_guard<std::mutex> g(s->hookMutex);
    s->hook = std::move(hook);
  }
}

// Gives 0 before the first use and after Close; asking does not open the store.
uint64_t CMLibManager::get_StoreCallCount() const {
  std::shared_ptr<Store> s;
  {
    std::lock_guard<std::mutex> g(D().m);
    s = D().store;
  }
  return s ? s->calls.load() : 0;
}

// Connects on demand: if the store cannot be opened, GetStore raises here, so a facade is not
// handed out without one.
STarvoServer::CMTarvoServerFacade CMLibManager::GetTarvoServerFacade() {
  auto f = std::make_shared<FacadeData>();
  f->store = D().GetStore();
  f->manager = DataHandle();
  return STarvoServer::CMTarvoServerFacade(f);
}

namespace {

// Reuses a pooled enumeration of the same table or builds a new one. Tables are compared by
// address, so the functions such as UserTable must return the same object each time. GetStore
// comes first so that a closed manager raises even while the pool still has a match.
std::shared_ptr<EnumData> TakeEnum(LibManagerData& d, const std::shared_ptr<LibManagerData>& self, const TableDef& t) {
  auto store = d.GetStore();
  {
    std::lock_guard<std::mutex> g(d.m);
    for (auto it = d.enumPool.begin(); it != d.enumPool.end(); ++it) {
      if ((*it)->table == &t) {
        // The pointer is copied before the erase, which destroys the pool's own reference.
        auto e = *it;
        d.enumPool.erase(it);
        return e;
      }
    }
  }
  auto e = std::make_shared<EnumData>();
  e->table = &t;
  e->store = store;
  e->manager = self;
  e->primary = std::make_shared<CollectionData>(t);
  return e;
}

}  // namespace

SUsers::CMUserEnum CMLibManager::GetUserEnum() { return SUsers::CMUserEnum(TakeEnum(D(), DataHandle(), UserTable())); }
SGroups::CMGroupEnum CMLibManager::GetGroupEnum() {
  return SGroups::CMGroupEnum(TakeEnum(D(), DataHandle(), GroupTable()));
}
SFirmware::CMFirmwareEnum CMLibManager::GetFirmwareEnum() {
  return SFirmware::CMFirmwareEnum(TakeEnum(D(), DataHandle(), FirmwareTable()));
}
CMGlobalConfigEnum CMLibManager::GetGlobalConfigEnum() {
  return CMGlobalConfigEnum(TakeEnum(D(), DataHandle(), GlobalConfigTable()));
}
SInternalNumbers::CMInternalNumberEnum CMLibManager::GetInternalNumberEnum() {
  return SInternalNumbers::CMInternalNumberEnum(TakeEnum(D(), DataHandle(), InternalNumberTable()));
}
SUserPhoneBook::CMUserPhoneBookEnum CMLibManager::GetUserPhoneBookEnum() {
  return SUserPhoneBook::CMUserPhoneBookEnum(TakeEnum(D(), DataHandle(), PhoneBookTable()));
}
// Shares its table with GetUserPhoneBookEnum, so either may receive data the other put in the
// pool. That works because FreeForReuse clears it first and the filters differ only in the calls
// made afterwards.
SEditablePhoneBook::CMEditablePhonebookEnum CMLibManager::GetEditablePhonebookEnum() {
  return SEditablePhoneBook::CMEditablePhonebookEnum(TakeEnum(D(), DataHandle(), PhoneBookTable()));
}
STarvoServer::CMTrunkGroupEnum CMLibManager::GetTrunkGroupEnum() {
  return STarvoServer::CMTrunkGroupEnum(TakeEnum(D(), DataHandle(), TrunkGroupTable()));
}

CMGlobalConfigItems CMLibManager::GetGlobalConfigItems() {
  auto f = std::make_shared<FacadeData>();
  f->store = D().GetStore();
  f->manager = DataHandle();
  return CMGlobalConfigItems(f);
}

SFiles::CMFilesFacade CMLibManager::GetFilesFacade() {
  auto f = std::make_shared<FacadeData>();
  f->store = D().GetStore();
  f->manager = DataHandle();
  return SFiles::CMFilesFacade(f);
}

// Interests are told apart by their shared data, so adding a second handle on the same data
// changes nothing. An empty handle is given data here and can be configured afterwards.
void CMLibManager::AddInterest(CMChangeInterest& interest) {
  auto d = interest.DataHandle();
  std::lock_guard<std::mutex> g(D().m);
  auto& list = D().interests;
  if (std::find(list.begin(), list.end(), d) == list.end()) list.push_back(d);
}

void CMLibManager::RemoveInterest(CMChangeInterest& interest) {
  // Without this test DataHandle would create data for an empty handle just to look for it in
  // vain.
  if (interest.IsNull()) return;
  auto d = interest.DataHandle();
  std::lock_guard<std::mutex> g(D().m);
  auto& list = D().interests;
  list.erase(std::remove(list.begin(), list.end(), d), list.end());
}

int CMLibManager::PollDBDataChanges() {
  try {
    return D().Poll();
  } catch (CMException& e) {
    e.AddStackLine(L"CMLibManager::PollDBDataChanges");
    // Rethrows the exception caught by reference, so its type and the added stack line both reach
    // the caller.
    throw;
  }
}

// ---- enumerations ---------------------------------------------------------------------------------

CMSEnum::CMSEnum(std::shared_ptr<EnumData> d) : CMObject(std::move(d)) {}

std::shared_ptr<EnumData> CMSEnum::DataHandle() const { return std::static_pointer_cast<EnumData>(impl_); }

EnumData& CMSEnum::D() const {
  if (!impl_) throw CMException(L"the enumeration handle is empty");
  return *As<EnumData>();
}

// Locks the collection, not the cursor. The moving methods call it with the cursor's lock held, so
// the order is the enumeration's lock first, then the collection's.
int CMSEnum::Count() const {
  std::lock_guard<std::mutex> g(D().primary->m);
  return static_cast<int>(D().primary->items.size());
}

// The cursor is -1 before the first record and the record count past the last. On an empty
// enumeration it becomes -1 and the result is false.
bool CMSEnum::MoveFirst() {
  std::lock_guard<std::mutex> g(D().m);
  D().cursor = Count() > 0 ? 0 : -1;
  return D().cursor == 0;
}

// With two records the cursor goes from -1 to 0 and 1, both true, then to 2 with false. Further
// calls stay at 2, because 3 is not below the count.
bool CMSEnum::MoveNext() {
  std::lock_guard<std::mutex> g(D().m);
  int n = Count();
  if (D().cursor + 1 >= n) {
    D().cursor = n;
    return false;
  }
  ++D().cursor;
  return true;
}

// Right after a filter the cursor is -1, so this tells whether there is a record at all.
bool CMSEnum::HasNext() const {
  std::lock_guard<std::mutex> g(D().m);
  return D().cursor + 1 < Count();
}

void CMSEnum::Reset() {
  std::lock_guard<std::mutex> g(D().m);
  D().cursor = -1;
}

void CMSEnum::Clear() {
  D().primary->Clear();
  std::lock_guard<std::mutex> g(D().m);
  D().cursor = -1;
}

// Empties the enumeration and offers it to the pool, from which TakeEnum may hand it to someone
// else. The caller must not go on using the handle, which still refers to the same data. If the
// manager is gone, the data is only cleared.
void CMSEnum::FreeForReuse() {
  if (!impl_) return;
  auto self = DataHandle();
  Clear();
  auto mgr = D().manager.lock();
  if (mgr) {
    std::lock_guard<std::mutex> g(mgr->m);
    // The limit holds for each table separately. With 16 user enumerations pooled a further one is
    // not kept, but a group enumeration still is; a userEnumMax of 4 makes the fifth user
    // enumeration the first to be dropped.
    size_t max = 16;
    if (D().table == &UserTable() && mgr->userEnumMax > 0) max = static_cast<size_t>(mgr->userEnumMax);
    if (D().table == &GroupTable() && mgr->groupEnumMax > 0) max = static_cast<size_t>(mgr->groupEnumMax);
    if (D().table == &PhoneBookTable() && mgr->phoneBookEnumMax > 0) max = static_cast<size_t>(mgr->phoneBookEnumMax);
    size_t same = static_cast<size_t>(std::count_if(mgr->enumPool.begin(), mgr->enumPool.end(),
                                                    [&](auto& e) { return e->table == D().table; }));
    // The search keeps a second call on the same handle from pooling it twice, which would let two
    // callers share one cursor and one set of records.
    if (mgr->pooling && same < max && std::find(mgr->enumPool.begin(), mgr->enumPool.end(), self) == mgr->enumPool.end())
      mgr->enumPool.push_back(self);
  }
}

// Writes new and changed records in one transaction, so a failure in any of them leaves before
// Commit. It walks a snapshot, so the collection is not locked while the store works.
void CMSEnum::Update() {
  EnumData& d = D();
  d.store->Call("CMSEnum::Update");
  Transaction tx(*d.store);
  for (auto& e : d.primary->Snapshot()) {
    bool write;
    {
      std::lock_guard<std::mutex> g(e->m);
      // A record built apart from a store gets this enumeration's store before it is written; one
      // that has a store keeps it.
      if (!e->store) e->store = d.store;
      write = !e->stored || e->dirty;
    }
    if (write) WriteRecord(*e);
  }
  tx.Commit();
}

namespace {

// Builds the text after ORDER BY, for example "Name ASC, UserID DESC". What goes into the SQL is
// the column name from the table definition, not the caller's text, and an unknown field raises.
// An empty list gives an empty text.
std::string OrderClause(const TableDef& t, const CMOrderByList& order) {
  std::string s;
  for (auto& [field, asc] : order.Items()) {
    int i = t.ColumnIndex(ToUtf8(field));
    if (i < 0) throw CMSArgumentException(L"unknown field '" + field + L"' in the sort order");
    s += (s.empty() ? "" : ", ") + t.columns[static_cast<size_t>(i)].name + (asc ? " ASC" : " DESC");
  }
  return s;
}

// Loads first and replaces afterwards, so a query that throws leaves the old records in place. The
// cursor ends before the first record, so callers need MoveFirst or MoveNext before they ask for
// the current one.
void Fill(EnumData& d, const std::string& where, const std::vector<Value>& binds, const std::string& order) {
  auto rows = LoadRecords(d.store, *d.table, where, binds, true, order);
  d.primary->Clear();
  for (auto& r : rows) d.primary->Put(r);
  std::lock_guard<std::mutex> g(d.m);
  d.cursor = -1;
}

}  // namespace

void CMSEnum::ExecuteFilterAll(const CMOrderByList& order) {
  D().store->Call("ExecuteFilterAll");
  Fill(D(), "", {}, OrderClause(*D().table, order));
}

// Takes the first column as the key, which the table definitions must keep to. An id without a row
// gives an empty enumeration, not an exception.
void CMSEnum::ExecuteIDFilter(int id) {
  D().store->Call("ExecuteIDFilter");
  Fill(D(), D().table->columns[0].name + " = ?", {Value(static_cast<int64_t>(id))}, "");
}

// The caller puts the wildcards in the pattern, which is bound as a value; the field must be a
// column of the table.
void CMSEnum::ExecuteFilter(const std::wstring& field, const std::wstring& likePattern, const CMOrderByList& order) {
  int i = D().table->ColumnIndex(ToUtf8(field));
  if (i < 0) throw CMSArgumentException(L"unknown field '" + field + L"'");
  // An encrypted column holds something other than the clear text, so a pattern could not find it.
  // It is refused, as an empty result would look like a true answer.
  if (Encrypted(D().table->columns[static_cast<size_t>(i)].kind))
    throw CMSArgumentException(L"'" + field + L"' cannot be searched");
  D().store->Call("ExecuteFilter");
  Fill(D(), D().table->columns[static_cast<size_t>(i)].name + " LIKE ?", {Value(likePattern)},
       OrderClause(*D().table, order));
}

void CMSEnum::ExecuteNameFilter(const std::wstring& likePattern, const CMOrderByList& order) {
  if (D().table->nameColumn.empty()) throw CMSArgumentException(L"these records have no name");
  ExecuteFilter(FromUtf8(D().table->nameColumn), likePattern, order);
}

// Takes the entries that belong to no user, sorted by name, with the id deciding among equal
// names.
void SEditablePhoneBook::CMEditablePhonebookEnum::ExecuteFilter() {
  D().store->Call("ExecuteFilter");
  Fill(D(), "UserID IS NULL", {}, "Name, PhoneBookID");
}

void SEditablePhoneBook::CMEditablePhonebookEnum::ExecuteFilter(int id) {
  D().store->Call("ExecuteFilter");
  Fill(D(), "PhoneBookID = ? AND UserID IS NULL", {Value(static_cast<int64_t>(id))}, "");
}

// Stores a new entry that belongs to no user and returns its key. An entry that is already stored
// is refused, as writing it here would take it away from its owner.
int SEditablePhoneBook::CMEditablePhonebookEnum::AddEditablePhoneBookEntry(STarvoServer::CMPBXPhonebookEntry& entry) {
  EnumData& d = D();
  try {
    d.store->Call("AddEditablePhoneBookEntry");
    auto e = entry.DataHandle();
    {
      std::lock_guard<std::mutex> g(e->m);
      if (e->stored) throw CMSArgumentException(L"the phone-book entry is stored already");
      e->store = d.store;
    }
    // Clears the owner whatever the caller had set, so that the filters and the deletion in this
    // class, which ask for an empty UserID, find the entry.
    e->Set(PhoneBookTable().ColumnIndex("UserID"), Value());
    WriteRecord(*e);
    // Comes after the write: the entry is kept under the key it has once stored, and one that
    // failed to be written is not added.
    d.primary->Put(e);
    return static_cast<int>(e->Key());
  } catch (CMException& e) {
    e.AddStackLine(L"CMEditablePhonebookEnum::AddEditablePhoneBookEntry");
    throw;
  }
}

bool SEditablePhoneBook::CMEditablePhonebookEnum::DeleteEditablePhoneBookEntry(int id) {
  EnumData& d = D();
  try {
    d.store->Call("DeleteEditablePhoneBookEntry");
    Store& s = *d.store;
    std::lock_guard<StoreMutex> lock(s.mu);
    // The second condition keeps the id of a user's own entry from being deleted through this
    // enumeration; the result is then false.
    Stmt del(s, "DELETE FROM PhoneBook WHERE PhoneBookID = ? AND UserID IS NULL");
    del.BindInt(1, id).Run();
    // Read while the store's lock is still held, because another statement on this connection
    // would replace the count.
    const bool gone = s.Changes() > 0;
    d.primary->RemoveKey(id);
    return gone;
  } catch (CMException& e) {
    e.AddStackLine(L"CMEditablePhonebookEnum::DeleteEditablePhoneBookEntry");
    throw;
  }
}

// Cursor and records are read under separate locks, so the range test covers both a cursor before
// or past the records and a collection that shrank in between.
std::shared_ptr<EntryData> CMSEnum::CurrentData() const {
  EnumData& d = D();
  int cursor;
  {
    std::lock_guard<std::mutex> g(d.m);
    cursor = d.cursor;
  }
  auto items = d.primary->Snapshot();
  if (cursor < 0 || static_cast<size_t>(cursor) >= items.size())
    throw CMSArgumentException(L"the enumeration has no current record");
  return items[static_cast<size_t>(cursor)];
}

// Looks only among the records already loaded, whatever the cursor; it does not query the store.
std::shared_ptr<EntryData> CMSEnum::KeyData(int key) const {
  auto e = D().primary->Find(key);
  if (!e) throw CMSArgumentException(L"no record " + std::to_wstring(key) + L" in the enumeration");
  return e;
}

std::shared_ptr<CollectionData> CMSEnum::PrimaryData() const { return D().primary; }

// Adds to what the enumeration holds, where the filters replace it, and leaves the cursor alone.
// An unknown user raises.
STarvoServer::CMUserEntry SUsers::CMUserEnum::AddUserToEnumByUserID(int userId) {
  D().store->Call("AddUserToEnumByUserID");
  auto e = LoadOne(D().store, UserTable(), userId);
  if (!e) throw CMException(L"User " + std::to_wstring(userId) + L" not found");
  D().primary->Put(e);
  return STarvoServer::CMUserEntry(e);
}

// Builds one id and text list for each of the three keys below and refuses any other kind. The
// store is locked per list, so a change made by another thread can fall between two of them.
CMValueLists SUsers::CMUserEnum::getValueLists(int kind) {
  if (kind != 1) throw CMSArgumentException(L"unknown kind of value lists: " + std::to_wstring(kind));
  D().store->Call("getValueLists");
  CMValueLists lists;
  auto fill = [&](const char* name, const char* sql) {
    STarvoServer::CMValueList list(true);
    std::lock_guard<StoreMutex> lock(D().store->mu);
    Stmt q(*D().store, sql);
    while (q.Step()) {
      auto item = NewRecord(ValueListItemTable());
      // The select statements must return the id first and the text second, the order in which the
      // item's values are filled.
      item->values[0] = Value(q.Int(0));
      item->values[1] = Value(q.Text(1));
      list.Add(STarvoServer::CMValueListItem(item));
    }
    lists.lists_[FromUtf8(name)] = list;
  };
  fill("InternalNumberID", "SELECT InternalNumberID, Number FROM InternalNumbers ORDER BY InternalNumberID");
  fill("LocationID", "SELECT LocationID, Name FROM Locations ORDER BY LocationID");
  fill("UserID", "SELECT UserID, Name FROM Users ORDER BY UserID");
  return lists;
}

// Names are compared exactly and are those filled in by getValueLists; another name raises and
// does not give an empty list.
STarvoServer::CMValueList CMValueLists::get_Item(const std::wstring& name) const {
  auto it = lists_.find(name);
  if (it == lists_.end()) throw CMSArgumentException(L"no value list '" + name + L"'");
  return it->second;
}

// Reads the record with id 1 on the first call and returns the kept one afterwards, so later
// changes in the store show only after Clear or a new filter.
CMGlobalConfigEntry CMGlobalConfigEnum::GetCurrentObject() {
  EnumData& d = D();
  auto items = d.primary->Snapshot();
  if (items.empty()) {
    d.store->Call("GetGlobalConfig");
    auto e = LoadOne(d.store, GlobalConfigTable(), 1);
    if (!e) throw CMException(L"the configuration store holds no global configuration");
    d.primary->Put(e);
    std::lock_guard<std::mutex> g(d.m);
    d.cursor = 0;
    return CMGlobalConfigEntry(e);
  }
  return CMGlobalConfigEntry(items.front());
}

// ---- global configuration items -------------------------------------------------------------------

CMGlobalConfigItems::CMGlobalConfigItems(std::shared_ptr<FacadeData> d) : CMObject(std::move(d)) {}

FacadeData& CMGlobalConfigItems::D() const {
  if (!impl_) throw CMException(L"the configuration items handle is empty");
  return *CheckedFacade(std::static_pointer_cast<FacadeData>(impl_));
}

// All three parts of the key must be equal. A missing row and a null value give the default, while
// a stored empty text is returned as it is.
std::wstring CMGlobalConfigItems::ReadGlobalConfigItem(const std::wstring& group, const std::wstring& name,
                                                       const std::wstring& server, const std::wstring& defaultValue) {
  Store& s = *D().store;
  s.Call("ReadGlobalConfigItem");
  std::lock_guard<StoreMutex> lock(s.mu);
  Stmt q(s, "SELECT Value FROM GlobalConfigItems WHERE ServerName = ? AND GroupName = ? AND Name = ?");
  q.BindText(1, server).BindText(2, group).BindText(3, name);
  if (!q.Step() || q.IsNull(0)) return defaultValue;
  return q.Text(0);
}

int CMGlobalConfigItems::ReadGlobalConfigIntItem(const std::wstring& group, const std::wstring& name,
                                                 const std::wstring& server, int defaultValue) {
  std::wstring v = ReadGlobalConfigItem(group, name, server, L"");
  if (v.empty()) return defaultValue;
  try {
    size_t pos = 0;
    long long n = std::stoll(v, &pos);
    // The whole text must be a number: "12x" stops at position 2 of 3 and gives the default. Text
    // with no number at the start makes stoll throw and ends in the same default.
    if (pos != v.size()) return defaultValue;
    return static_cast<int>(n);
  } catch (...) {
    return defaultValue;
  }
}

void CMGlobalConfigItems::WriteGlobalConfigItem(const std::wstring& group, const std::wstring& name,
                                                const std::wstring& server, const std::wstring& value) {
  Store& s = *D().store;
  s.Call("WriteGlobalConfigItem");
  std::lock_guard<StoreMutex> lock(s.mu);
  // No kept read depends on these items: their rows leave the store's generation where it was, so
  // that the last call id's write does not drop the kept routing records, permissions and script
  // lists of every call.
  s.Db();  // raises once the store is closed
  // Lives to the end of the method, so it is in force when the statement below runs. The store's
  // lock is held over both, which keeps other threads' writes out of its effect.
  UnkeptRows unkept(s);
  Stmt q(s,
         "INSERT INTO GlobalConfigItems (ServerName, GroupName, Name, Value) VALUES (?, ?, ?, ?)"
         " ON CONFLICT (ServerName, GroupName, Name) DO UPDATE SET Value = excluded.Value");
  q.BindText(1, server).BindText(2, group).BindText(3, name).BindText(4, value).Run();
}

// Stored as decimal text, the form ReadGlobalConfigIntItem reads back: 42 is kept as "42".
void CMGlobalConfigItems::WriteGlobalConfigItem(const std::wstring& group, const std::wstring& name,
                                                const std::wstring& server, int value) {
  WriteGlobalConfigItem(group, name, server, std::to_wstring(value));
}

std::wstring CMGlobalConfigItems::get_PublicServerIPAddressString() {
  return ReadGlobalConfigItem(L"GlobalConfig", L"PublicServerIPAddress", L"Server", L"");
}

// ---- account list, requests, facade list ----------------------------------------------------------

namespace {
struct AccountListData {
  std::map<std::wstring, std::vector<int>> byAccount;  // lower-case account
};
}  // namespace

// Accounts that differ only in case become one entry with the ids of both: "LAB\X" with 1 and
// "lab\x" with 2 give one account with 1 and 2. An id listed under both spellings appears twice.
CMSUserNTAccountList::CMSUserNTAccountList(std::map<std::wstring, std::vector<int>> byAccount) {
  auto d = std::make_shared<AccountListData>();
  for (auto& [k, v] : byAccount) {
    auto& ids = d->byAccount[LowerAscii(k)];
    ids.insert(ids.end(), v.begin(), v.end());
  }
  impl_ = d;
}

bool CMSUserNTAccountList::ContainsKey(const std::wstring& account) const {
  auto* d = As<AccountListData>();
  return d && d->byAccount.count(LowerAscii(account)) != 0;
}

// Raises for an unknown account, so callers that are not sure ask ContainsKey first. An empty
// handle acts like an empty list.
CMSIntList CMSUserNTAccountList::get_Item(const std::wstring& account) const {
  auto* d = As<AccountListData>();
  if (d) {
    auto it = d->byAccount.find(LowerAscii(account));
    if (it != d->byAccount.end()) return CMSIntList(it->second);
  }
  throw CMSArgumentException(L"no account '" + account + L"' in the account list");
}

// Counts accounts after the spellings were merged, which can be fewer than the map given to the
// constructor had.
int CMSUserNTAccountList::get_Count() const {
  auto* d = As<AccountListData>();
  return d ? static_cast<int>(d->byAccount.size()) : 0;
}

// Holds the question and its answer together: the calling party, number and switches are set by
// the caller, the hits, own-number flag and owners by SetResult. There is no lock, so one request
// belongs to one thread at a time.
struct CMMatchingNumberOwnerRequest::Data {
  int callingPartyId = 0;
  int callingPartyType = 0;
  std::wstring number;
  bool includePublic = false;
  bool includeInternal = false;
  int possibleHits = 0;
  bool ownNumber = false;
  STarvoServer::CMNumberOwnerListPrimaryCollection owners{true};
};

CMMatchingNumberOwnerRequest::CMMatchingNumberOwnerRequest() : CMObject(std::make_shared<Data>()) {}
CMMatchingNumberOwnerRequest::Data& CMMatchingNumberOwnerRequest::D() const { return *As<Data>(); }
void CMMatchingNumberOwnerRequest::set_CallingPartyID(int id) { D().callingPartyId = id; }
void CMMatchingNumberOwnerRequest::set_CallingPartyType(int type) { D().callingPartyType = type; }
void CMMatchingNumberOwnerRequest::set_Number(const std::wstring& number) { D().number = number; }
void CMMatchingNumberOwnerRequest::set_IncludePublicNumbers(bool on) { D().includePublic = on; }
void CMMatchingNumberOwnerRequest::set_IncludeInternalNumbers(bool on) { D().includeInternal = on; }
int CMMatchingNumberOwnerRequest::get_CallingPartyID() const { return D().callingPartyId; }
int CMMatchingNumberOwnerRequest::get_CallingPartyType() const { return D().callingPartyType; }
std::wstring CMMatchingNumberOwnerRequest::get_Number() const { return D().number; }
bool CMMatchingNumberOwnerRequest::get_IncludePublicNumbers() const { return D().includePublic; }
bool CMMatchingNumberOwnerRequest::get_IncludeInternalNumbers() const { return D().includeInternal; }
int CMMatchingNumberOwnerRequest::get_PossibleHits() const { return D().possibleHits; }
bool CMMatchingNumberOwnerRequest::get_OwnNumber() const { return D().ownNumber; }
STarvoServer::CMNumberOwnerListPrimaryCollection CMMatchingNumberOwnerRequest::get_PrimaryCollection() const {
  return D().owners;
}
// Replaces all three results at once; until then the getters return 0, false and the initial
// collection.
void CMMatchingNumberOwnerRequest::SetResult(int possibleHits, bool ownNumber,
                                             const STarvoServer::CMNumberOwnerListPrimaryCollection& owners) {
  D().possibleHits = possibleHits;
  D().ownNumber = ownNumber;
  D().owners = owners;
}

namespace STarvoServer {

// `next` is the position of the facade to hand out and is guarded by the same mutex as the list.
struct CMSTarvoServerFacadeRoundRobinList::Data {
  std::mutex m;
  std::vector<CMTarvoServerFacade> facades;
  size_t next = 0;
};

CMSTarvoServerFacadeRoundRobinList::CMSTarvoServerFacadeRoundRobinList() : d_(std::make_shared<Data>()) {}

// A facade added twice gets two turns in each round. Additions while the list is in use do not
// disturb the position.
void CMSTarvoServerFacadeRoundRobinList::Add(const CMTarvoServerFacade& facade) {
  std::lock_guard<std::mutex> g(d_->m);
  d_->facades.push_back(facade);
}

// Hands out the facades in turn: with three of them the positions are 0, 1, 2, 0. An empty list
// gives an empty facade and no exception, and the early return also keeps the division below from
// having a zero divisor.
CMTarvoServerFacade CMSTarvoServerFacadeRoundRobinList::Next() {
  std::lock_guard<std::mutex> g(d_->m);
  if (d_->facades.empty()) return CMTarvoServerFacade();
  CMTarvoServerFacade f = d_->facades[d_->next % d_->facades.size()];
  d_->next = (d_->next + 1) % d_->facades.size();
  return f;
}

int CMSTarvoServerFacadeRoundRobinList::get_Count() const {
  std::lock_guard<std::mutex> g(d_->m);
  return static_cast<int>(d_->facades.size());
}

}  // namespace STarvoServer

}  // namespace SConfigStore
