// The users' phone-call lists, redial lists and callback requests, as the call hubs write them.
#include "Backend.h"
#include "Internal.h"

namespace SConfigStore {

using namespace Detail;

namespace {

// The store operation `name`: the test hook runs first (and may throw), failures name the operation.
template <class F>
void Write(Store& s, const wchar_t* owner, const char* name, F f) {
  s.Call(name);
  try {
    std::lock_guard<StoreMutex> lock(s.mu);
    f();
  } catch (CMException& e) {
    e.AddStackLine(std::wstring(owner) + L"::" + FromUtf8(name));
    throw;
  }
}

// The same for a write handed to the background writer: no lock, the queue has its own (a closed
// store still raises, from the queue).
template <class F>
void Defer(Store& s, const wchar_t* owner, const char* name, F f) {
  s.Call(name);
  try {
    f();
  } catch (CMException& e) {
    e.AddStackLine(std::wstring(owner) + L"::" + FromUtf8(name));
    throw;
  }
}

// Empty texts are stored as unset, so that lists show "no number" alike however it came.
Value TextOrNull(const std::wstring& s) { return s.empty() ? Value() : Value(s); }

Store& FacadeStore(STarvoServer::CMTarvoServerFacade& facade) { return *CheckedFacade(facade.DataHandle())->store; }

int StoredUserId(const STarvoServer::CMUserEntry& user) {
  if (user.IsNull() || user.IsNew() || user.get_UserID() <= 0)
    throw CMSArgumentException(L"the user entry is not a stored user");
  return user.get_UserID();
}

void Run(Store& s, const std::string& sql, const std::vector<Value>& binds) {
  Stmt q(s, sql);
  for (size_t i = 0; i < binds.size(); ++i) q.Bind(static_cast<int>(i + 1), binds[i]);
  q.Run();
}

}  // namespace

namespace Detail {

void TakeCallListTurn(Store& store, int64_t userId) {
  if (!store.IsPostgres()) return;  // SQLite writes one transaction at a time anyway
  constexpr int64_t kCallListLocks = int64_t{0x5476} << 32;
  Stmt turn(store, "SELECT pg_advisory_xact_lock(?)");
  turn.BindInt(1, kCallListLocks | (userId & 0xFFFFFFFF));
  turn.Step();
}

}  // namespace Detail

namespace STarvoServer {

void CMUserEntry::AddPhoneCall(CMTarvoServerFacade& facade, int phoneCallId, const std::wstring& callingNumber,
                               const std::wstring& callingName, CMSPCState state, const CMSDateTime& time,
                               const std::wstring& calledNumber, const std::wstring& calledName) {
  Store& s = FacadeStore(facade);
  const int user = StoredUserId(*this);
  // The lists go to the background writer; a callback request may be stored before the entry it
  // belongs to (requests are written at once, list entries when the call ends).
  Defer(s, L"CMUserEntry", "AddPhoneCall", [&] {
    // Checked here as the table checks it: the caller hears of a bad entry, not the writer.
    if (state < 0 || state > 7) RaiseConstraint(ConstraintKind::Check, "State_valid");
    s.deferred.Queue(
        "INSERT INTO UserPhoneCalls (UserID, TarvoPhoneCallID, CallingNumber, CallingName, CalledNumber, CalledName,"
        " State, CallbackState, DateTimeUTC) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, COALESCE((SELECT CallbackState FROM"
        " UserPhoneCallbackRequests WHERE UserID = ?1 AND TarvoPhoneCallID = ?2"
        " ORDER BY UserPhoneCallbackRequestID DESC LIMIT 1), 0), ?8)",
        {Value(int64_t{user}), Value(int64_t{phoneCallId}), TextOrNull(callingNumber), TextOrNull(callingName),
         TextOrNull(calledNumber), TextOrNull(calledName), Value(int64_t{state}), Value(time.UnixMilliseconds())});
  });
}

void CMUserEntry::AddRedialItem(CMTarvoServerFacade& facade, const CMRedialItemEntry& item) {
  Store& s = FacadeStore(facade);
  const int user = StoredUserId(*this);
  if (item.IsNull()) throw CMSArgumentException(L"no redial item");
  const CMSDateTime time = item.get_IsDateTimeUTCNull() ? CMSDateTime::Now() : item.get_DateTimeUTC();
  Defer(s, L"CMUserEntry", "AddRedialItem", [&] {
    if (item.get_Number().empty()) RaiseConstraint(ConstraintKind::NotNull, "RedialItems.Number");
    s.deferred.Queue("INSERT INTO RedialItems (UserID, Number, Name, DateTimeUTC) VALUES (?, ?, ?, ?)",
        {Value(int64_t{user}), TextOrNull(item.get_Number()), TextOrNull(item.get_Name()),
         Value(time.UnixMilliseconds())});
  });
}

void CMUserEntry::DeleteRedialItems(CMTarvoServerFacade& facade) {
  Store& s = FacadeStore(facade);
  const int user = StoredUserId(*this);
  // Queued behind the items still waiting for the writer, so none of them outlives the delete.
  Defer(s, L"CMUserEntry", "DeleteRedialItems",
        [&] { s.deferred.Queue("DELETE FROM RedialItems WHERE UserID = ?", {Value(int64_t{user})}); });
}

void CMUserEntry::DeleteUserPhoneCalls(CMTarvoServerFacade& facade) {
  Store& s = FacadeStore(facade);
  const int user = StoredUserId(*this);
  Defer(s, L"CMUserEntry", "DeleteUserPhoneCalls",
        [&] { s.deferred.Queue("DELETE FROM UserPhoneCalls WHERE UserID = ?", {Value(int64_t{user})}); });
}

namespace {

// A stored user's store and id, for the list operations on the user entry itself.
std::shared_ptr<Store> UserStore(const CMUserEntry& user, int& id) {
  id = StoredUserId(user);
  std::shared_ptr<Store> store = user.DataHandle()->store;
  if (!store) throw CMSArgumentException(L"the user entry is not a stored user");
  return store;
}

template <class C>
C ReadList(const CMUserEntry& user, const TableDef& table, const char* name) {
  int id = 0;
  std::shared_ptr<Store> store = UserStore(user, id);
  store->Call(name);
  C out(true);
  try {
    for (auto& e : LoadRecords(store, table, "UserID = ?", {Value(int64_t{id})}, false)) out.Add(typename C::Entry(e));
  } catch (CMException& e) {
    e.AddStackLine(L"CMUserEntry::" + FromUtf8(name));
    throw;
  }
  return out;
}

// A deletion from the user's lists: queued behind the list entries still waiting for the writer, or,
// for callback requests (which are written at once), made at once.
void DeleteFromUserList(const CMUserEntry& user, const char* name, const std::string& sql,
                        const std::vector<Value>& more, bool queued = true) {
  int id = 0;
  std::shared_ptr<Store> store = UserStore(user, id);
  std::vector<Value> binds;
  binds.reserve(more.size() + 1);
  binds.emplace_back(int64_t{id});
  for (const Value& v : more) binds.push_back(v);
  if (queued)
    Defer(*store, L"CMUserEntry", name, [&] { store->deferred.Queue(sql, binds); });
  else
    Write(*store, L"CMUserEntry", name, [&] { Run(*store, sql, binds); });
}

}  // namespace

CMUserPhoneCallListPrimaryCollection CMUserEntry::GetUserPhoneCallList() const {
  return ReadList<CMUserPhoneCallListPrimaryCollection>(*this, PhoneCallTable(), "GetUserPhoneCallList");
}

CMUserPhoneCallbackRequestPrimaryCollection CMUserEntry::GetUserPhoneCallbackRequests() const {
  return ReadList<CMUserPhoneCallbackRequestPrimaryCollection>(*this, CallbackRequestTable(),
                                                               "GetUserPhoneCallbackRequests");
}

CMRedialItemEntryCollection CMUserEntry::GetRedialItems() const {
  return ReadList<CMRedialItemEntryCollection>(*this, RedialItemTable(), "GetRedialItems");
}

void CMUserEntry::DeleteUserPhoneCallbackRequests() {
  DeleteFromUserList(*this, "DeleteUserPhoneCallbackRequests", "DELETE FROM UserPhoneCallbackRequests WHERE UserID = ?",
                     {}, false);
}

void CMUserEntry::DeleteUserPhoneCallbackRequest(int phoneCallId) {
  DeleteFromUserList(*this, "DeleteUserPhoneCallbackRequest",
                     "DELETE FROM UserPhoneCallbackRequests WHERE UserID = ? AND TarvoPhoneCallID = ?",
                     {Value(int64_t{phoneCallId})}, false);
}

void CMUserEntry::DeleteUserPhoneCall(int phoneCallId) {
  DeleteFromUserList(*this, "DeleteUserPhoneCall",
                     "DELETE FROM UserPhoneCalls WHERE UserID = ? AND TarvoPhoneCallID = ?", {Value(int64_t{phoneCallId})});
}

void CMUserEntry::DeleteRedialItem(int redialItemId) {
  DeleteFromUserList(*this, "DeleteRedialItem", "DELETE FROM RedialItems WHERE UserID = ? AND RedialItemID = ?",
                     {Value(int64_t{redialItemId})});
}

void CMUserEntry::SetUserPhoneCallbackRequestState(int phoneCallId, int state) {
  int id = 0;
  std::shared_ptr<Store> store = UserStore(*this, id);
  if (state < NoCallback || state > CallbackCompleted)
    throw CMSArgumentException(L"no callback state " + std::to_wstring(state));
  Write(*store, L"CMUserEntry", "SetUserPhoneCallbackRequestState", [&] {
    Transaction tx(*store);
    TakeCallListTurn(*store, id);
    const Value user(int64_t{id}), call(int64_t{phoneCallId}), cbState(int64_t{state});
    Run(*store, "UPDATE UserPhoneCallbackRequests SET CallbackState = ? WHERE UserID = ? AND TarvoPhoneCallID = ?",
        {cbState, user, call});
    Run(*store, "UPDATE UserPhoneCalls SET CallbackState = ? WHERE UserID = ? AND TarvoPhoneCallID = ?",
        {cbState, user, call});
    tx.Commit();
  });
}

void CMTarvoServerFacade::AddPhoneCallbackRequest(int phoneCallId, int requestingUserId,
                                                  const std::wstring& calledNumber, const std::wstring& calledName,
                                                  int userId, CMSPCBState state) {
  Store& s = *D().store;
  Write(s, L"CMTarvoServerFacade", "AddPhoneCallbackRequest", [&] {
    Transaction tx(s);
    TakeCallListTurn(s, userId);
    const Value user(int64_t{userId}), call(int64_t{phoneCallId}), cbState(int64_t{state});
    Run(s,
        "INSERT INTO UserPhoneCallbackRequests (UserID, RequestingUserID, TarvoPhoneCallID, CalledNumber, CalledName,"
        " CallbackState, DateTimeUTC) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (UserID, RequestingUserID,"
        " TarvoPhoneCallID) DO UPDATE SET CallbackState = excluded.CallbackState, CalledNumber = excluded.CalledNumber,"
        " CalledName = excluded.CalledName, DateTimeUTC = excluded.DateTimeUTC",
        {user, Value(int64_t{requestingUserId}), call, TextOrNull(calledNumber), TextOrNull(calledName), cbState,
         Value(CMSDateTime::Now().UnixMilliseconds())});
    Run(s,
        "UPDATE UserPhoneCalls SET CallbackState = ? WHERE UserID = ? AND TarvoPhoneCallID = ?"
        " AND CallbackState <> ?",
        {cbState, user, call, cbState});
    tx.Commit();
  });
}

void CMTarvoServerFacade::DeletePhoneCallbackRequestByPeers(int callingUserId, int calledUserId) {
  Store& s = *D().store;
  Write(s, L"CMTarvoServerFacade", "DeletePhoneCallbackRequestByPeers", [&] {
    // Every call's end asks, and nearly always no request lies between the two: while the store has
    // not changed, the pairs with requests are taken as last read and a deletion that would find
    // nothing is left out.
    const uint64_t generation = s.Generation();
    if (generation != 0) {
      std::shared_ptr<const CallbackPeers> peers = s.callbackPeers.Find(generation, 0).value_or(nullptr);
      if (!peers) {
        constexpr int kMaxPairs = 4096;
        auto read = std::make_shared<CallbackPeers>();
        Stmt q(s, "SELECT DISTINCT UserID, RequestingUserID FROM UserPhoneCallbackRequests LIMIT " +
                      std::to_string(kMaxPairs + 1));
        while (q.Step()) read->pairs.emplace(q.Int(0), q.Int(1));
        if (read->pairs.size() > static_cast<size_t>(kMaxPairs)) {
          read->complete = false;
          read->pairs.clear();
        }
        s.callbackPeers.Keep(generation, 0, read);
        peers = std::move(read);
      }
      if (!peers->MayHave(callingUserId, calledUserId)) return;
    }
    const Value a(int64_t{callingUserId}), b(int64_t{calledUserId});
    Run(s,
        "DELETE FROM UserPhoneCallbackRequests WHERE (UserID = ? AND RequestingUserID = ?)"
        " OR (UserID = ? AND RequestingUserID = ?)",
        {a, b, b, a});
  });
}

}  // namespace STarvoServer
}  // namespace SConfigStore
