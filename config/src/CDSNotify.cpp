// The configuration-store cache: change interests, cache upkeep on changes and delivery to subscribers.
#include <algorithm>

#include "CDSTrace.h"
#include "config/CDSManager.h"

namespace CDS {

using namespace SConfigStore;
using namespace SConfigStore::STarvoServer;
using Detail::Cont;
using Detail::Ex;
using Detail::NameOf;
using Detail::W;

namespace {

// Evaluators of the store: each passes the change to its handler on the program-wide cache.
void EvalTrunkTable(const std::wstring& table, int id, bool deleted, CMSDateTime at, int, const std::wstring&) {
  if (SCDSManager* m = GetCDSManager()) m->OnTrunkTableChanged(table, id, deleted, at);
}
void EvalLocationTable(const std::wstring& table, int id, bool deleted, CMSDateTime at, int, const std::wstring&) {
  if (SCDSManager* m = GetCDSManager()) m->OnLocationTblChanged(table, id, deleted, at);
}
void EvalAccountTable(const std::wstring& table, int id, bool deleted, CMSDateTime at, int, const std::wstring&) {
  if (SCDSManager* m = GetCDSManager()) m->OnUserNTAccTblChng(table, id, deleted, at);
}
void EvalChangeInterest(const std::wstring& table, int id, bool deleted, CMSDateTime at, int, const std::wstring&) {
  if (SCDSManager* m = GetCDSManager()) m->OnChgIntCB(table, id, deleted, at);
}

// The first piece of a table name split at "#" (runs of "#" count as one, empty pieces dropped),
// lower-cased; empty when there is none.
std::wstring FirstPiece(const std::wstring& table) {
  size_t b = table.find_first_not_of(L'#');
  if (b == std::wstring::npos) return std::wstring();
  size_t e = table.find(L'#', b);
  std::wstring piece = table.substr(b, e == std::wstring::npos ? std::wstring::npos : e - b);
  for (auto& c : piece)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return piece;
}

std::wstring Lower(std::wstring s) {
  for (auto& c : s)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return s;
}

}  // namespace

bool SCDSManager::IsPortTable(const std::wstring& table) { return FirstPiece(table) == L"port"; }
bool SCDSManager::IsLocationsTable(const std::wstring& table) { return FirstPiece(table) == L"locations"; }
bool SCDSManager::IsUserNTAccountsTable(const std::wstring& table) { return FirstPiece(table) == L"userntaccounts"; }

// ---- subscribers ----------------------------------------------------------------------------------

void SCDSManager::SetDBChangedCB(const Tools::SNotifier& callback) {
  std::lock_guard<std::mutex> g(valueMutex);
  dbChangedCB = callback;
}

void SCDSManager::ClearDBChangedCB() {
  std::lock_guard<std::mutex> g(valueMutex);
  dbChangedCB = Tools::SNotifier();
}

void SCDSManager::SetTrunkTableChangedCB(const Tools::SNotifier& callback) {
  std::lock_guard<std::mutex> g(valueMutex);
  trunkTableChangedCB = callback;
}

void SCDSManager::ClearTrunkTableChangedCB() {
  std::lock_guard<std::mutex> g(valueMutex);
  trunkTableChangedCB = Tools::SNotifier();
}

// ---- interests ------------------------------------------------------------------------------------

void SCDSManager::ReinitChgIntrst() {
  CDS_TRACE(Tools::TraceInfo, "ReinitChgIntrst", "()");
  for (CMChangeInterest* i : {&portInterest, &locationInterest, &accountInterest})
    if (!i->IsNull()) libManager.RemoveInterest(*i);
  struct {
    CMChangeInterest* interest;
    const wchar_t* table;
    CMDBChangedMessageEvaluator evaluator;
  } const tables[] = {{&portInterest, L"Port", &EvalTrunkTable},
                      {&locationInterest, L"Locations", &EvalLocationTable},
                      {&accountInterest, L"UserNTAccounts", &EvalAccountTable}};
  for (auto& t : tables) {
    *t.interest = CMChangeInterest::New();
    t.interest->SetTableOfInterest(t.table);
    t.interest->AddDBChangedMessageEvaluator(t.evaluator);
    libManager.AddInterest(*t.interest);
  }
  try {
    userCache.DeInitNotificationSystem();
  } catch (...) {
  }
  userCacheInterest = CMChangeInterest::New();
  userCacheInterest.AddDBChangedMessageEvaluator(&EvalChangeInterest);
  userCache.InitNotificationSystem(libManager, userCacheInterest);
}

CMChangeInterest SCDSManager::MakePortChangeInterest(const CMPortEntry& entry) {
  CMChangeInterest interest = entry.CreateInterestTemplate(true);
  interest.SetTableOfInterest(L"Port");
  interest.SetEntryIdOfInterest(entry.get_PortID());
  interest.SetSubscriberNum(static_cast<int>(reinterpret_cast<uintptr_t>(this)));
  interest.AddDBChangedMessageEvaluator(&EvalChangeInterest);
  libManager.AddInterest(interest);
  return interest;
}

CMChangeInterest SCDSManager::MakeLocationChangeInterest(const CMLocationEntry& entry) {
  CMChangeInterest interest = entry.CreateInterestTemplate(true);
  interest.SetSubscriberNum(static_cast<int>(reinterpret_cast<uintptr_t>(this)));
  interest.AddDBChangedMessageEvaluator(&EvalChangeInterest);
  libManager.AddInterest(interest);
  return interest;
}

// ---- handlers -------------------------------------------------------------------------------------

void SCDSManager::TraceChange(const char* name, const std::wstring& table, int id, bool deleted,
                              const CMSDateTime& time) {
  std::string fn = std::string("SCDSManager::") + name;
  VK_TRACE(Tools::TraceInfo3, TraceModule(), this, 0, fn.c_str(),
           "()" << Cont{this} << "Table:     " << W{table} << Cont{this} << "EntryID:   " << id << Cont{this}
                << "Deleted:   " << (deleted ? 1 : 0) << Cont{this} << "ChangedAt: " << W{time.ToShortDateString()}
                << " " << W{time.ToShortTimeString()});
}

void SCDSManager::QueueChange(const std::wstring& table, int id, bool deleted, CMSDateTime time, QueueTarget target) {
  auto* info = new SDBChangeInfo{table, id, deleted, time};
  if (shuttingDown.load()) {
    delete info;
    return;
  }
  queuedWorkItems.fetch_add(1);
  int handle = PutDBChangeInfo(info);
  Tools::SNotifier notifier(target == ToDBChangedCB
                                ? static_cast<Tools::SNotifierFunction*>(new AsyncDeliverDBChangedCB_SNotifier(this))
                                : new AsyncDeliverTrunkTableChangedCB_SNotifier(this));
  bool startDelivery;
  {
    std::lock_guard<std::mutex> g(pendingChanges->lock);
    pendingChanges->changes.emplace_back(notifier, handle);
    startDelivery = !pendingChanges->delivering;
    pendingChanges->delivering = true;
  }
  if (startDelivery &&
      !threadPool.QueueWorkItem(Tools::SNotifier(new DeliverPendingChanges_SNotifier(pendingChanges)), nullptr, 0)) {
    // No pool (the process is ending): the records would never be delivered nor freed.
    std::deque<std::pair<Tools::SNotifier, int>> dropped;
    {
      std::lock_guard<std::mutex> g(pendingChanges->lock);
      dropped.swap(pendingChanges->changes);
      pendingChanges->delivering = false;
    }
    for (auto& change : dropped) DropChange(change.second);
  }
}

void SCDSManager::DeliverPendingChanges_SNotifier::Notify(int, int) {
  for (;;) {
    std::pair<Tools::SNotifier, int> next;
    {
      std::lock_guard<std::mutex> g(pending->lock);
      if (pending->changes.empty()) {
        pending->delivering = false;
        return;
      }
      next = std::move(pending->changes.front());
      pending->changes.pop_front();
    }
    try {
      next.first.Notify(0, next.second);
    } catch (...) {
      // One change's failure does not hold up the ones behind it.
    }
  }
}

void SCDSManager::OnTrunkTableChanged(const std::wstring& table, int id, bool deleted, CMSDateTime time) {
  if (shuttingDown.load()) return;
  TraceChange("OnTrunkTableChanged", table, id, deleted, time);
  if (id == 0) return;
  try {
    if (deleted) {
      FreeTrunkEntry(id);
    } else if (trunkCache.ContainsObjectByPrimaryKey(id)) {
      CMPortEntry trunk = GetTrunkID(id, true);
      CDS_TRACE(Tools::TraceInfo3, "OnTrunkTableChanged",
                "() Trunk " << id << " " << W{NameOf(trunk)} << " refreshed from database");
    }
  } catch (CMSBaseException& e) {
    CDS_TRACE(Tools::TraceWarning, "OnTrunkTableChanged", "()" << Ex{e});
  } catch (CMException& e) {
    CDS_TRACE(Tools::TraceWarning, "OnTrunkTableChanged", "()" << Ex{e});
  }
  QueueChange(table, id, deleted, time, ToTrunkTableCB);
}

void SCDSManager::OnLocationTblChanged(const std::wstring& table, int id, bool deleted, CMSDateTime time) {
  if (shuttingDown.load()) return;
  TraceChange("OnLocationTblChanged", table, id, deleted, time);
  if (id == 0) return;
  try {
    if (deleted) {
      FreeLocationEntry(id);
      std::lock_guard<std::mutex> g(valueMutex);
      if (!defaultLocation.IsNull() && defaultLocation.get_LocationID() == id) {
        // The default location is gone: the next request finds the new one.
        defaultLocation = CMLocationEntry();
        undelivNumber.clear();
        undelivNumberRead = false;
      }
      return;
    }
    CMLocationEntry location;
    if (locationCache.ContainsObjectByPrimaryKey(id)) {
      location = GetLocID(id, true);
      CDS_TRACE(Tools::TraceInfo3, "OnLocationTblChanged",
                "() Location " << id << " " << W{NameOf(location)} << " refreshed from database");
    } else {
      CDS_TRACE(Tools::TraceInfo3, "OnLocationTblChanged", "() Location " << id << "  not cached, do nothing.");
    }
    bool isDefault;
    {
      std::lock_guard<std::mutex> g(valueMutex);
      isDefault = !defaultLocation.IsNull() && defaultLocation.get_LocationID() != 0 &&
                  defaultLocation.get_LocationID() == id;
    }
    if (isDefault) {
      if (location.IsNull()) location = GetLocID(id, true);
      {
        std::lock_guard<std::mutex> g(valueMutex);
        defaultLocation = location.Clone();
        undelivNumber.clear();
        undelivNumberRead = false;
      }
      GetDefLocUndelivNum();
      CDS_TRACE(Tools::TraceInfo3, "OnLocationTblChanged",
                "() Default location " << id << " " << W{NameOf(location)} << " refreshed from database");
    }
  } catch (CMSBaseException& e) {
    CDS_TRACE(Tools::TraceWarning, "OnLocationTblChanged", "()" << Ex{e});
  } catch (CMException& e) {
    CDS_TRACE(Tools::TraceWarning, "OnLocationTblChanged", "()" << Ex{e});
  }
}

void SCDSManager::OnUserNTAccTblChng(const std::wstring& table, int id, bool deleted, CMSDateTime time) {
  if (shuttingDown.load()) return;
  TraceChange("OnUserNTAccTblChng", table, id, deleted, time);
  try {
    SetAccountList(mainFacade.GetAllUserNTAccounts());
  } catch (CMException& e) {
    CDS_TRACE(Tools::TraceWarning, "OnUserNTAccTblChng", "()" << Ex{e});
  }
}

void SCDSManager::OnChgIntCB(const std::wstring& table, int id, bool deleted, CMSDateTime time) {
  if (shuttingDown.load()) return;
  TraceChange("OnChgIntCB", table, id, deleted, time);
  // A deleted record cannot be read again; its change is still passed on.
  if (IsPortTable(table) && Lower(table) != L"port") {
    CDS_TRACE(Tools::TraceInfo3, "OnChgIntCB", "() reload trunk entry " << id);
    if (!deleted) GetTrunkID(id, true);
  } else if (IsLocationsTable(table)) {
    CDS_TRACE(Tools::TraceInfo3, "OnChgIntCB", "() reload location entry " << id);
    if (!deleted) GetLocID(id, true);
  } else if (IsUserNTAccountsTable(table)) {
    CDS_TRACE(Tools::TraceInfo3, "OnChgIntCB", "() reload UserNTAccountList");
    SetAccountList(GetServerFacade().GetAllUserNTAccounts());
  }
  QueueChange(table, id, deleted, time, ToDBChangedCB);
}

// ---- work items -----------------------------------------------------------------------------------

void SCDSManager::DeliverChange(int record, QueueTarget target) {
  SDBChangeInfo* info = TakeDBChangeInfo(record);
  if (!shuttingDown.load()) {
    Tools::SNotifier callback;
    {
      std::lock_guard<std::mutex> g(valueMutex);
      callback = target == ToDBChangedCB ? dbChangedCB : trunkTableChangedCB;
    }
    if (callback) {
      int handle = PutDBChangeInfo(info);
      try {
        callback.Notify(0, handle);
      } catch (...) {
      }
      delete TakeDBChangeInfo(handle);  // a callback that did not take its record
    } else {
      const char* fn = target == ToDBChangedCB ? "SCDSManager::AsyncDeliverDBChangedCB"
                                               : "SCDSManager::AsyncDeliverTrunkTableChangedCB";
      VK_TRACE(Tools::TraceInfo3, TraceModule(), this, 0, fn, "() nobody interested in the change");
      delete info;
    }
  } else {
    delete info;
  }
  queuedWorkItems.fetch_sub(1);
}

void SCDSManager::DropChange(int record) {
  delete TakeDBChangeInfo(record);
  queuedWorkItems.fetch_sub(1);
}

SCDSManager::AsyncDeliverDBChangedCB_SNotifier::AsyncDeliverDBChangedCB_SNotifier(SCDSManager* t)
    : Tools::SNotifierFunction(t), generation(t->generation) {}

void SCDSManager::AsyncDeliverDBChangedCB_SNotifier::Notify(int first, int record) {
  if (!IsCurrent(generation)) return DropChange(record);
  static_cast<SCDSManager*>(target)->AsyncDeliverDBChangedCB(first, record);
}

SCDSManager::AsyncDeliverTrunkTableChangedCB_SNotifier::AsyncDeliverTrunkTableChangedCB_SNotifier(SCDSManager* t)
    : Tools::SNotifierFunction(t), generation(t->generation) {}

void SCDSManager::AsyncDeliverTrunkTableChangedCB_SNotifier::Notify(int first, int record) {
  if (!IsCurrent(generation)) return DropChange(record);
  static_cast<SCDSManager*>(target)->AsyncDeliverTrunkTableChangedCB(first, record);
}

void SCDSManager::AsyncDeliverDBChangedCB(int, int record) { DeliverChange(record, ToDBChangedCB); }
void SCDSManager::AsyncDeliverTrunkTableChangedCB(int, int record) { DeliverChange(record, ToTrunkTableCB); }

}  // namespace CDS
