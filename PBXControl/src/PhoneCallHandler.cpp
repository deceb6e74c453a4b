#include "PBXControl/PhoneCallHandler.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <sstream>

#include "Gatekeeper/GkServices.h"
#include "PBXControl/CtlFsm.h"
#include "VkTCL/Device.h"
#include "VkTCL/Gatekeeper.h"
#include "cds/Base.h"
#include "config/CDSManager.h"
#include "seam/Services.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace PBXCtl {

#define PCH_TRACE(level, name, message) \
  VK_TRACE(level, TraceModule(), this, traceId, "SPhoneCallHandler::" name, message)
#define PC_TRACE(level, name, message) VK_TRACE(level, TraceModule(), this, traceId, "SPBXPhoneCall::" name, message)

namespace {

CDS::SCDSManager* Cache() {
  if (CDS::SCDSManager* m = PBXServices().configCache) return m;
  return CDS::GetCDSManager();
}

CDS::SCDSManager& RequireCache() {
  CDS::SCDSManager* m = Cache();
  if (!m) throw std::runtime_error("no configuration store");
  return *m;
}

SConfigStore::CMSDateTime StoreTime(const Tools::STime& t) {
  return SConfigStore::CMSDateTime::FromUnixMilliseconds(t.GetTime() * 1000);
}

std::string N(const std::wstring& s) { return Tools::ToNarrowString(s); }

SPhoneCallStore g_configStore;
std::atomic<SPhoneCallStore*> g_store{nullptr};

const char* Text(const std::exception& e) { return e.what(); }

// An entry as its traces show it, after "for user [".
std::string Fields(const SPBXPhoneCall& e) {
  std::ostringstream out;
  out << e.userId << "] " << N(e.userName) << ", CallId: " << e.callId << ", From: " << N(e.callingNumber) << "("
      << N(e.callingName) << "), DialedNum: " << N(e.dialledNumber) << ", DialedName: " << N(e.dialledName)
      << ", DialedUserId: " << e.dialledUserId << ", Time: " << e.time << ", " << N(PhoneCallStateName(e.state));
  return out.str();
}

}  // namespace

// ---- the store -----------------------------------------------------------------------------------

void SPhoneCallStore::AddPhoneCall(int userId, bool reload, const SPhoneCallRow& row) {
  CDS::SCDSManager& cache = RequireCache();
  auto user = cache.GetUsrID(userId, reload);
  auto facade = cache.GetServerFacade();
  user.AddPhoneCall(facade, row.callId, row.callingNumber, row.callingName,
                    static_cast<SConfigStore::STarvoServer::CMSPCState>(row.state), StoreTime(row.time),
                    row.dialledNumber, row.dialledName);
}

void SPhoneCallStore::AddRedialItem(int userId, bool reload, const SConfigStore::STarvoServer::CMRedialItemEntry& item) {
  CDS::SCDSManager& cache = RequireCache();
  auto user = cache.GetUsrID(userId, reload);
  auto facade = cache.GetServerFacade();
  user.AddRedialItem(facade, item.Clone());
}

void SPhoneCallStore::AddPhoneCallbackRequest(int callId, int requestingUserId, const std::wstring& calledNumber,
                                              const std::wstring& calledName, int userId, int state) {
  auto facade = RequireCache().GetServerFacade();
  facade.AddPhoneCallbackRequest(callId, requestingUserId, calledNumber, calledName, userId,
                                 static_cast<SConfigStore::STarvoServer::CMSPCBState>(state));
}

void SPhoneCallStore::DeletePhoneCallbackRequestByPeers(int callingUserId, int calledUserId) {
  auto facade = RequireCache().GetServerFacade();
  facade.DeletePhoneCallbackRequestByPeers(callingUserId, calledUserId);
}

std::wstring SPhoneCallStore::UserName(int userId) {
  CDS::SCDSManager* cache = Cache();
  if (!cache || userId == 0) return std::wstring();
  try {
    return cache->GetUsrNameByID(userId, false);
  } catch (...) {
    return std::wstring();
  }
}

bool SPhoneCallStore::IsLocked(int userId) {
  CDS::SCDSManager* cache = Cache();
  if (!cache) return false;
  auto user = cache->GetUsrID(userId, false);
  return !user.get_IsLockedNull() && user.get_Locked();
}

bool SPhoneCallStore::SuppressesOwnNumber(int userId) {
  CDS::SCDSManager* cache = Cache();
  if (!cache || userId == 0) return false;
  auto user = cache->GetUsrID(userId, false);
  return !user.get_IsSuppressOwnNumberNull() && user.get_SuppressOwnNumber() > 0;
}

SPhoneCallStore& PhoneCallStore() {
  SPhoneCallStore* s = g_store.load(std::memory_order_acquire);
  return s ? *s : g_configStore;
}

void SetPhoneCallStore(SPhoneCallStore* store) { g_store.store(store, std::memory_order_release); }

const wchar_t* PhoneCallStateName(int state) {
  static const wchar_t* const names[] = {L"Accepted",           L"Not Accepted",          L"Asked for callback",
                                         L"Called back",        L"Diverted/Picked up",    L"Diverted to voicemail",
                                         L"(unknown)",          L"Accepted by transfer"};
  return state >= 0 && state <= 7 ? names[state] : L"(unknown)";
}

// ---- one entry -----------------------------------------------------------------------------------

SPBXPhoneCall::SPBXPhoneCall(unsigned long id) : traceId(id) { connection = reinterpret_cast<void*>(id); }

int SPBXPhoneCall::Initialize(int call, int user) {
  if (user == 0) return 1;
  try {
    userName = PhoneCallStore().UserName(user);
  } catch (const std::exception& e) {
    PC_TRACE(Tools::TraceError, "Initialize", "() could not initialize phonecall in users [" << user << "] "
                                                  << N(userName) << " incoming calls list, CDSErr= " << Text(e));
    return 1;
  }
  callId = call;
  userId = user;
  time = Tools::STime();
  state = 1;
  return 0;
}

void SPBXPhoneCall::ChangeState(int newState) {
  if (newState == state) {
    PC_TRACE(Tools::TraceInfo3, "ChangeState", "() state not changed of phone call for user [" << Fields(*this));
    return;
  }
  PC_TRACE(Tools::TraceInfo3, "ChangeState",
           "() change state of phone call for user [" << userId << "] " << N(userName) << ", call from: " << N(callingNumber)
                                                      << "(" << N(callingName) << "), Time: " << time.GetTime() << ", "
                                                      << N(PhoneCallStateName(state)) << " -> " << N(PhoneCallStateName(newState)));
  state = newState;
}

SPhoneCallStore::SPhoneCallRow SPBXPhoneCall::Row() const {
  SPhoneCallStore::SPhoneCallRow row;
  row.callId = callId;
  row.callingNumber = callingNumber;
  row.callingName = callingName;
  row.state = state;
  row.time = time;
  row.dialledNumber = dialledNumber;
  row.dialledName = dialledName;
  return row;
}

int SPBXPhoneCall::Add() { return Add(Row()); }

int SPBXPhoneCall::Add(const SPhoneCallStore::SPhoneCallRow& row) {
  if (userId == 0) return 1;
  if (row.callId < 1) {
    PC_TRACE(Tools::TraceWarning, "Add", "() Failed to write phone call for user: " << N(userName));
    return 1;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      PhoneCallStore().AddPhoneCall(userId, attempt > 0, row);
      PC_TRACE(Tools::TraceInfo3, "Add", "() Write phone call for user [" << Fields(*this));
      return 0;
    } catch (const SConfigStore::CMSDBConcurrencyException&) {
      continue;  // the user's entry is read again
    } catch (const std::exception& e) {
      PC_TRACE(Tools::TraceError, "Add", "() could not add phonecall in users '" << N(userName)
                                                                                 << "' incoming calls list, CDSErr= " << Text(e));
      return 1;
    }
  }
  return 1;
}

void SPBXPhoneCall::SetCallbackInfo(int callbackState, int requester) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      PhoneCallStore().AddPhoneCallbackRequest(callId, requester, dialledNumber, dialledName, userId, callbackState);
      PC_TRACE(Tools::TraceInfo3, "SetCallbackInfo",
               "() change callbackinfo of phone call for user [" << userId << "] " << N(userName) << ", call from: "
                                                                 << N(callingNumber) << "(" << N(callingName)
                                                                 << "), Time: " << time.GetTime() << ", CBState: "
                                                                 << callbackState << ", CBReqId: " << requester);
      return;
    } catch (const SConfigStore::CMSDBConcurrencyException&) {
      continue;
    } catch (const std::exception& e) {
      PC_TRACE(Tools::TraceError, "SetCallbackInfo",
               "() could not change callbackinfo of phone call for user '" << N(userName) << "', CBState: " << callbackState
                                                                          << ", CBReqId: " << requester
                                                                          << ", CDSErr= " << Text(e));
      return;
    }
  }
}

// ---- the handler ---------------------------------------------------------------------------------

SPhoneCallHandler::SPhoneCallHandler(bool suppressInternal, unsigned long id)
    : suppressInternalNumbers(suppressInternal), traceId(id) {
  connection = reinterpret_cast<void*>(id);
}

SPhoneCallHandler::~SPhoneCallHandler() {
  for (auto& [user, entry] : entries) VK_DECREF(entry);
  entries.clear();
  for (auto& [user, entry] : commitQueue) VK_DECREF(entry);
  commitQueue.clear();
}

SPBXPhoneCall* SPhoneCallHandler::First(int userId) {
  auto it = entries.find(userId);
  return it == entries.end() ? nullptr : it->second;
}

void SPhoneCallHandler::Erase(SPBXPhoneCall* entry) {
  auto range = entries.equal_range(entry->userId);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second != entry) continue;
    entries.erase(it);
    VK_DECREF(entry);
    return;
  }
}

void SPhoneCallHandler::Insert(SPBXPhoneCall* entry) {
  VK_INCREF(entry);
  entries.emplace(entry->userId, entry);
}

VkTCL::SAddressParams SPhoneCallHandler::Presented(const VkTCL::SAddressParams& calling, int entityType, int entityId) {
  bool suppressOwn = false;
  if (entityType == VkTCL::EntityTypes::Client && entityId != 0) {
    try {
      suppressOwn = PhoneCallStore().SuppressesOwnNumber(entityId);
    } catch (const std::exception& e) {
      PCH_TRACE(Tools::TraceWarning, "Presented", "() " << Text(e));
    }
  }
  VkTCL::SAddressParams copy = calling;
  bool restricted = copy.IsPresRestricted();
  if (entityType == VkTCL::EntityTypes::Client && entityId != 0)
    restricted = !suppressInternalNumbers ? false : (suppressOwn || copy.IsPresRestricted());
  copy.SetPresRestricted(restricted);
  if (restricted) {
    copy.SetAddress(std::wstring());
    copy.SetName(std::wstring());
  }
  if (!copy.IsEmpty())
    if (VkTCL::SGatekeeper* gk = PBXServices().gatekeeper) gk->RemoveSpecialPrefixAddr(copy);
  return copy;
}

int SPhoneCallHandler::InitPhoneCall(const SInitRecord& r) {
  if (preventFurther) {
    PCH_TRACE(Tools::TraceInfo, "InitPhoneCall", "() prevent further phone calls");
    return 0;
  }
  if (r.kind == 0) {
    PCH_TRACE(Tools::TraceError, "InitPhoneCall", "() pc type NOT set");
    return 3;
  }
  if (!r.callingDevice) {
    PCH_TRACE(Tools::TraceError, "InitPhoneCall", "() calling device invalid");
    return 3;
  }
  if (r.id == 0) {
    PCH_TRACE(Tools::TraceError, "InitPhoneCall", "() ID not set");
    return 3;
  }
  if (r.callId == 0) {
    // An entry without call id could never be written.
    PCH_TRACE(Tools::TraceError, "InitPhoneCall", "() callId NOT set");
    return 3;
  }
  if (r.callingAddress.GetAddressType() == VkTCL::AddressTypes::Special) {
    PCH_TRACE(Tools::TraceInfo3, "InitPhoneCall", "() skip phonecall entry for special calls");
    return 0;
  }
  if (r.kind == KindUser) {
    try {
      if (PhoneCallStore().IsLocked(r.id)) {
        PCH_TRACE(Tools::TraceInfo3, "InitPhoneCall", "() skip phonecall entry for scripting only user");
        return 0;
      }
    } catch (const std::exception& e) {
      PCH_TRACE(Tools::TraceWarning, "InitPhoneCall", "() " << Text(e));
    }
    if (SPBXPhoneCall* old = First(r.id)) {
      PCH_TRACE(Tools::TraceInfo3, "InitPhoneCall", "() Delete already existing phone call for user [" << Fields(*old));
      Erase(old);
    }
  }
  int entityType = 0, entityId = 0;
  r.callingDevice->GetEntity(entityType, entityId);
  const VkTCL::SAddressParams presented = Presented(r.callingAddress, entityType, entityId);
  auto make = [&](int user) -> Tools::SRef<SPBXPhoneCall> {
    Tools::SRef<SPBXPhoneCall> entry(new SPBXPhoneCall(traceId), VK_HERE);
    if (entry->Initialize(r.callId, user) != 0) return nullptr;
    if (!presented.GetAddress().empty()) entry->callingNumber = presented.GetAddress();
    if (!presented.GetName().empty()) entry->callingName = presented.GetName();
    entry->dialledUserId = r.dialledUserId;
    if (!r.dialledNumber.empty()) entry->dialledNumber = r.dialledNumber;
    if (!r.dialledName.empty()) entry->dialledName = r.dialledName;
    else PCH_TRACE(Tools::TraceWarning, "InitPhoneCall", "() No dialed name available.");
    return entry;
  };
  if (r.kind == KindUser) {
    Tools::SRef<SPBXPhoneCall> entry = make(r.id);
    if (!entry) return 1;
    Insert(entry.Get());
    PCH_TRACE(Tools::TraceInfo3, "InitPhoneCall", "() Init phone call for user [" << Fields(*entry));
    return 0;
  }
  if (r.members.empty()) {
    PCH_TRACE(Tools::TraceWarning, "InitPhoneCall", "() NO members for group " << N(r.dialledName));
    return 1;
  }
  for (int member : r.members) {
    SPBXPhoneCall* existing = First(member);
    if (existing && existing->callId == r.callId && existing->state != 7) continue;
    Tools::SRef<SPBXPhoneCall> entry = make(member);
    if (!entry) continue;
    Insert(entry.Get());
    PCH_TRACE(Tools::TraceInfo3, "InitPhoneCall",
              "() Init group phone call for group user [" << Fields(*entry) << "\nDialedUserId:" << r.dialledUserId);
  }
  return 0;
}

int SPhoneCallHandler::InitAcptedByTPCs(int callId, int userA, int userB, int entityId, int entityType,
                                        const VkTCL::SAddressParams& cli, const VkTCL::SAddressParams& clpty, bool swap) {
  if (preventFurther) {
    PCH_TRACE(Tools::TraceInfo, "InitAcptedByTPCs", "() prevent further phone calls");
    return 0;
  }
  if (callId == 0) {
    PCH_TRACE(Tools::TraceError, "InitAcptedByTPCs", "() callId NOT set");
    return 3;
  }
  if (userA == 0 && userB == 0) {
    PCH_TRACE(Tools::TraceError, "InitAcptedByTPCs", "() NO user Id set");
    return 3;
  }
  if (cli.GetAddressType() == VkTCL::AddressTypes::Special) {
    PCH_TRACE(Tools::TraceInfo3, "InitAcptedByTPCs", "() skip phonecall entry for special calls");
    return 0;
  }
  PCH_TRACE(Tools::TraceInfo3, "InitAcptedByTPCs",
            "()\nCall A [" << userA << "] " << N(PhoneCallStore().UserName(userA)) << "\nCall B [" << userB << "] "
                          << N(PhoneCallStore().UserName(userB)) << "\nCLI   " << cli << "\nCLPTY " << clpty);
  const VkTCL::SAddressParams presented = Presented(cli, entityType, entityId);
  for (int i = 0; i < 2; ++i) {
    const int user = i == 0 ? userA : userB;
    if (user == 0) continue;
    Tools::SRef<SPBXPhoneCall> entry(new SPBXPhoneCall(traceId), VK_HERE);
    if (entry->Initialize(callId, user) != 0) return 1;
    entry->state = 7;
    const bool swapped = i == 1 && swap;
    const VkTCL::SAddressParams& calling = swapped ? clpty : presented;
    const VkTCL::SAddressParams& dialled = swapped ? presented : clpty;
    entry->callingNumber = calling.GetAddress();
    entry->callingName = calling.GetName();
    if (!dialled.GetAddress().empty()) entry->dialledNumber = dialled.GetAddress();
    if (!dialled.GetName().empty()) entry->dialledName = dialled.GetName();
    else PCH_TRACE(Tools::TraceWarning, "InitAcptedByTPCs", "() No dialed name available.");
    if (SPBXPhoneCall* old = First(user); old && old->callId == callId) {
      PCH_TRACE(Tools::TraceInfo3, "InitAcptedByTPCs",
                "() Delete already existing phone call for user [" << Fields(*old) << "\nDialed Info: ["
                                                                   << N(old->dialledNumber) << "] " << N(old->dialledName));
      Erase(old);
    }
    Insert(entry.Get());
    PCH_TRACE(Tools::TraceInfo3, "InitAcptedByTPCs", "() Init phone call for user user [" << Fields(*entry));
  }
  return 0;
}

int SPhoneCallHandler::UpdatePhoneCall(int userId, const VkTCL::SAddressParams& address, bool nameOnly) {
  if (userId == 0) return 1;
  SPBXPhoneCall* entry = First(userId);
  if (!entry) return 0;
  Tools::SWaitAndSignal guard(lock);  // the writer copies entries under it
  if (!nameOnly && !address.GetAddress().empty()) entry->callingNumber = address.GetAddress();
  if (!address.GetName().empty()) entry->callingName = address.GetName();
  PCH_TRACE(Tools::TraceInfo3, "UpdatePhoneCall", "() update phone call for user [" << userId << "] " << N(entry->userName)
                                                                                   << ", number: " << N(entry->callingNumber)
                                                                                   << "(" << N(entry->callingName) << ")");
  return 0;
}

int SPhoneCallHandler::GetPhoneCallId(int userId, SPBXPhoneCall** out) {
  if (userId == 0 || !out) return 1;
  *out = First(userId);
  return *out ? 0 : 1;
}

int SPhoneCallHandler::DelPhoneCalls(int userId, bool prevent) {
  SPBXPhoneCall* entry = First(userId);
  if (!entry) return 1;
  PCH_TRACE(Tools::TraceInfo3, "DelPhoneCalls", "() Delete phone call for user [" << Fields(*entry));
  Erase(entry);
  preventFurther = prevent;
  return 0;
}

int SPhoneCallHandler::ChgNotAcceptedPCalls(int state) {
  if (entries.empty()) return 1;
  Tools::SWaitAndSignal guard(lock);
  for (auto& [user, entry] : entries)
    if (entry->state == 1) entry->ChangeState(state);
  return 0;
}

void SPhoneCallHandler::Enqueue(SPBXPhoneCall* entry) {
  entry->queued = true;
  VK_INCREF(entry);  // the commit queue's reference, given back once the batch is written
  commitQueue.emplace(entry->userId, entry);
}

void SPhoneCallHandler::StartCommit() {
  // The work item holds the handler until it has run on the pool (AsyncProcessPhoneCalls gives it back).
  Tools::SRef<SPhoneCallHandler> self(this, VK_HERE);
  if (!pool.QueueWorkItem(Tools::SNotifier(new AsyncProcessPhoneCalls_SNotifier(this)), nullptr, 2))
    self.Reset(VK_HERE);
  else
    (void)self.Detach();
}

int SPhoneCallHandler::UpdPhoneCalls(int mode, int id) {
  if (id == 0) return 1;
  bool any = false;
  {
    Tools::SWaitAndSignal guard(lock);
    for (auto& [user, entry] : entries) {
      if (mode == 1 && user != id) continue;
      if (entry->queued) continue;
      Enqueue(entry);
    }
    any = !commitQueue.empty();
  }
  if (any) StartCommit();
  return 0;
}

int SPhoneCallHandler::FinishPhoneCalls(int state) {
  bool any = false;
  {
    Tools::SWaitAndSignal guard(lock);
    for (auto& [user, entry] : entries) {
      if (entry->queued) continue;
      if (state != 6 && entry->state != 7) entry->ChangeState(state);
      Enqueue(entry);
    }
    any = !commitQueue.empty();
  }
  if (any) StartCommit();
  return 0;
}

int SPhoneCallHandler::ProcPhoneCalls(const SProcRecord& r) {
  if (entries.empty()) {
    PCH_TRACE(Tools::TraceInfo3, "ProcPhoneCalls", "() NO phone calls -> skipped");
    return 0;
  }
  PCH_TRACE(Tools::TraceInfo3, "ProcPhoneCalls",
            "()\nOriginal destination: " << r.initialDestination << "\nResolved user:        " << r.resolvedUser
                                         << "\nResolved group:       " << r.resolvedGroup << "\nConnected user:       "
                                         << r.connectedUser << "\nCalling user:         " << r.callingUser
                                         << "\nResult:               " << VkTCL::CallResultName(r.callResult));
  if (r.callResult != VkTCL::ResultSuccess) {
    if (r.resolvedUser != r.initialDestination) UpdPhoneCalls(1, r.resolvedUser);
    if (r.resolvedGroup != 0) UpdPhoneCalls(2, r.resolvedGroup);
    return 0;
  }
  if (r.connectedUser != 0) {
    bool accepted = false;
    {
      Tools::SWaitAndSignal guard(lock);
      auto range = entries.equal_range(r.connectedUser);
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second->state == 7) continue;
        it->second->ChangeState(r.voicemail ? 5 : 0);
        accepted = accepted || !r.voicemail;
      }
    }
    UpdPhoneCalls(1, r.connectedUser);
    if (accepted && r.callingUser != 0) ChkRemoveCBReq(r.callingUser, r.connectedUser);
  }
  FinishPhoneCalls(4);
  return 0;
}

size_t SPhoneCallHandler::QueuedCount() {
  Tools::SWaitAndSignal guard(lock);
  return commitQueue.size();
}

void SPhoneCallHandler::AsyncProcessPhoneCalls() {
  // The batch is taken under the lock and written without it: an action that queues more entries
  // meanwhile never waits for the store.
  std::unordered_multimap<int, SPBXPhoneCall*> batch;
  std::vector<SPhoneCallStore::SPhoneCallRow> rows;
  {
    Tools::SWaitAndSignal guard(lock);
    batch.swap(commitQueue);
    rows.reserve(batch.size());
    for (auto& [user, entry] : batch) rows.push_back(entry->Row());
  }
  if (batch.empty()) {
    PCH_TRACE(Tools::TraceInfo3, "AsyncProcessPhoneCalls", "() already done");
  } else if (!VkGk::HostIsStopping()) {
    PCH_TRACE(Tools::TraceInfo3, "AsyncProcessPhoneCalls", "() will commit " << batch.size() << " phone call list entry(s)");
    VkTCL::SGatekeeper* gk = PBXServices().gatekeeper;
    size_t i = 0;
    for (auto& [user, entry] : batch) {
      SPhoneCallStore::SPhoneCallRow& row = rows[i++];
      if (VkGk::HostIsStopping()) break;  // the rest is dropped
      if (!row.callingNumber.empty() && gk) {
        std::wstring converted;
        if (gk->ConvertNumberForEntity(converted, row.callingNumber, 2, VkTCL::EntityTypes::Client, user, traceId) == 0 &&
            !converted.empty())
          row.callingNumber = converted;
      }
      if (entry->Add(row) != 0) {
        Tools::SWaitAndSignal guard(lock);
        entry->queued = false;
        PCH_TRACE(Tools::TraceError, "AsyncProcessPhoneCalls", "() failed to commit phone call " << user);
      }
    }
    PCH_TRACE(Tools::TraceInfo3, "AsyncProcessPhoneCalls", "() done");
  }
  for (auto& [user, entry] : batch) VK_DECREF(entry);  // the queue's references, taken by Enqueue
  DecRef(__FILE__, __LINE__);  // the work item's hold, taken by StartCommit
}

// ---- redial item and callback requests -----------------------------------------------------------

#define RI_TRACE(level, name, message) \
  VK_TRACE(level, TraceModule(), this, traceId, "SPBXRedialListItem::" name, message)

SPBXRedialListItem::SPBXRedialListItem(unsigned long id)
    : CMRedialItemEntry(CMRedialItemEntry::New()), traceId(id) {
  connection = reinterpret_cast<void*>(id);
}

int SPBXRedialListItem::Initialize(int userId, const Tools::STime& at) {
  if (userId == 0) return 1;
  try {
    userName = PhoneCallStore().UserName(userId);
    set_UserID(userId);
    set_DateTimeUTC(StoreTime(at));
    time = at;
  } catch (const std::exception& e) {
    RI_TRACE(Tools::TraceError, "Initialize", "() could not initialize redial item for user ["
                                                  << userId << "] " << N(userName) << " redial list, CDSErr= " << Text(e));
    return 1;
  }
  return 0;
}

int SPBXRedialListItem::Add(const VkTCL::SAddressParams& dialled) {
  if (dialled.IsEmpty()) return 1;
  const int userId = get_IsUserIDNull() ? 0 : get_UserID();
  if (suppress == 1) {
    RI_TRACE(Tools::TraceInfo3, "Add", "() Surpress redial list item for user [" << userId << "] " << N(userName));
    written = true;
    return 0;
  }
  if (userId == 0) return 1;
  set_Number(dialled.GetAddress());
  set_Name(dialled.GetName());
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      PhoneCallStore().AddRedialItem(userId, attempt > 0, *this);
      RI_TRACE(Tools::TraceInfo3, "Add",
               "() Write redial list item for user [" << userId << "] " << N(userName) << "\nTime:        "
                                                      << time.Format("yyyy-MM-dd hh:mm") << "\nDialedNum:   "
                                                      << N(get_Number()) << "\nDialedName:  " << N(get_Name()));
      written = true;
      return 0;
    } catch (const SConfigStore::CMSDBConcurrencyException&) {
      continue;
    } catch (const std::exception& e) {
      RI_TRACE(Tools::TraceError, "Add", "() could not add phonecall in user [" << userId << "] " << N(userName)
                                                                             << " incoming calls list, CDSErr= " << Text(e));
      return 1;
    }
  }
  return 1;
}

int SPhoneCallHandler::CreateRedialListItm(int userId) {
  if (redial || redialWritten) return 1;
  redial = std::make_unique<SPBXRedialListItem>(traceId);
  const int result = redial->Initialize(userId, Tools::STime());
  redial->suppress = pendingSuppression;
  return result;
}

int SPhoneCallHandler::SetSupprRedialLE(int value) {
  const auto v = static_cast<uint8_t>(value & 0xFF);
  if (redial) redial->suppress = v;
  else pendingSuppression = v;
  return 0;
}

int SPhoneCallHandler::AddRedialListItm(const VkTCL::SAddressParams& dialled) {
  if (dialled.IsEmpty()) {
    PCH_TRACE(Tools::TraceInfo, "AddRedialListItm", "() called number empty -> NO item written!");
    return 0;
  }
  if (!redial || redial->written) return 1;
  const int result = redial->Add(dialled);
  // A written (or suppressed) item is never written again: a held call need not keep its store
  // record until the call ends.
  if (redial->written) {
    redial.reset();
    redialWritten = true;
  }
  return result;
}

int SPhoneCallHandler::SetCallbackInfo(int userId, int requester) {
  SPBXPhoneCall* entry = First(userId);
  if (!entry) {
    PCH_TRACE(Tools::TraceWarning, "SetCallbackInfo", "() CBReq not possible, no phonecall object found");
    return 1;
  }
  entry->SetCallbackInfo(1, requester);
  return 0;
}

int SPhoneCallHandler::ChkRemoveCBReq(int calling, int called) {
  if (calling == 0 || called == 0) return 1;
  PCH_TRACE(Tools::TraceInfo3, "ChkRemoveCBReq", "()\nCallingUser [" << calling << "]\nCalledUser  [" << called << "]");
  try {
    PhoneCallStore().DeletePhoneCallbackRequestByPeers(calling, called);
  } catch (const std::exception& e) {
    PCH_TRACE(Tools::TraceError, "ChkRemoveCBReq", "() failed, CDSErr= " << Text(e));
    return 1;
  }
  PCH_TRACE(Tools::TraceInfo3, "ChkRemoveCBReq", "() done");
  return 0;
}

}  // namespace PBXCtl
