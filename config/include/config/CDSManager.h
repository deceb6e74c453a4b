// The server's cached access to the configuration store: lookups of users, trunks, locations, groups,
// number-format profiles, global settings and firmware, and the handling of the store's changes.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "VkTCL/Types.h"
#include "cds/ConfigStore.h"
#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/ThreadPool.h"
#include "velklib/Timer.h"

namespace CDS {

// One change of the store, handed to a callback, which owns and deletes it.
struct SDBChangeInfo {
  std::wstring Table;  // a table name, or a table and a sub-table joined by "#"
  int EntryID = 0;     // 0: none
  bool Deleted = false;
  SConfigStore::CMSDateTime ChangedAt;
};

// Notifier values are 32-bit integers, too narrow for a pointer: a change record travels to its
// callback as a handle. The callback is called as Notify(0, handle) and takes the record with
// TakeDBChangeInfo, which hands over the ownership (null for an unknown or taken handle).
int PutDBChangeInfo(SDBChangeInfo* info);
SDBChangeInfo* TakeDBChangeInfo(int handle);

class SCDSManager : public Tools::SObject {
public:
  // The notifier of the reset timer (its handler is OnRstReloadRestric).
  class OnResetReloadRestriction_SNotifier : public Tools::SNotifierFunction {
  public:
    explicit OnResetReloadRestriction_SNotifier(SCDSManager* t) : Tools::SNotifierFunction(t) {}
    void Notify(int, int) override { static_cast<SCDSManager*>(target)->OnRstReloadRestric(); }
  };

  SCDSManager();
  ~SCDSManager() override;
  SCDSManager(const SCDSManager&) = delete;
  SCDSManager& operator=(const SCDSManager&) = delete;

  // Virtual operations after those of Tools::SObject, in this order.
  virtual void OnRstReloadRestric();
  virtual void AsyncDeliverDBChangedCB(int dummy, int record);
  virtual void AsyncDeliverTrunkTableChangedCB(int dummy, int record);
  // The notifiers of the change work items. A work item that runs after its cache began to end
  // (or after another cache replaced it) drops its record without touching the cache.
  class AsyncDeliverDBChangedCB_SNotifier : public Tools::SNotifierFunction {
  public:
    explicit AsyncDeliverDBChangedCB_SNotifier(SCDSManager* t);
    void Notify(int first, int record) override;

  private:
    unsigned generation;
  };
  class AsyncDeliverTrunkTableChangedCB_SNotifier : public Tools::SNotifierFunction {
  public:
    explicit AsyncDeliverTrunkTableChangedCB_SNotifier(SCDSManager* t);
    void Notify(int first, int record) override;

  private:
    unsigned generation;
  };

  // ---- life -------------------------------------------------------------------------------------
  void Initialize(const std::wstring& baseUrl);
  void InitDatabase();

  // ---- users ------------------------------------------------------------------------------------
  SConfigStore::STarvoServer::CMUserEntry GetUsrID(int id, bool refresh);
  SConfigStore::STarvoServer::CMUserEntry GetUsrName(const std::wstring& name, bool refresh);
  SConfigStore::STarvoServer::CMUserEntry GetUsrH323(const std::wstring& alias, bool refresh);
  SConfigStore::STarvoServer::CMUserEntry GetUsrSIP(const std::wstring& sipUserId, bool refresh);
  SConfigStore::STarvoServer::CMUserEntry GetUsrPIN(const std::wstring& pin, bool refresh);
  SConfigStore::STarvoServer::CMUserEntry GetUsrMAC(const std::wstring& mac, bool refresh);
  SConfigStore::STarvoServer::CMUserEntry GetUsrMIN(const std::wstring& min, bool refresh);
  // A text that is no GUID (braces optional) raises SConfigStore::CMSArgumentException before any
  // cache access, so that callers' store handlers treat it as an unknown login id.
  SConfigStore::STarvoServer::CMUserEntry GetUsrLoginID(const std::wstring& guid, bool refresh);
  std::wstring GetUsrNameByID(int id, bool refresh);
  SConfigStore::STarvoServer::CMUserEntry GetCachedUserEntry(int id);
  SConfigStore::SUsers::CMUserEntry GetUsrEntryForUpd(int id, bool refresh);
  void AddUserEntry(SConfigStore::SUsers::CMUserEntry& entry);
  int ResetLoginID(int userId);
  std::vector<int> GetUserIDsByNTAccount(const std::wstring& account);
  int GetUserIDByNumber(const std::wstring& number, bool& ambiguous,
                        SConfigStore::STarvoServer::CMNumberOwnerListPrimaryCollection& owners);
  int GetUserIDByNumber(const std::wstring& number, std::wstring& matchedNumber, std::wstring& internalNumber,
                        bool& unique, bool& ambiguous);
  SConfigStore::STarvoServer::CMUserPrimaryCollection GetUserCollection();
  SConfigStore::CMLibManager GetLibManager();
  void GetLibManager(SConfigStore::CMLibManager& out);
  SConfigStore::STarvoServer::CMTarvoServerFacade GetServerFacade();
  void RemoveChangeInterest(SConfigStore::CMChangeInterest& interest);
  void SetSkipReloadTime(int seconds);
  int GetSkipReloadTime() const { return reloadRestriction.load(); }

  // ---- trunks, locations, groups, profiles, global settings, firmware ---------------------------
  SConfigStore::STarvoServer::CMPortEntry GetTrunkID(int id, bool refresh);
  SConfigStore::STarvoServer::CMPortEntry GetTrunkName(const std::wstring& name, bool refresh);
  SConfigStore::STarvoServer::CMPortEntry GetTrunkSIP(const std::wstring& sipUserId, bool refresh);
  std::wstring GetTrunkNameByID(int id, bool refresh);
  void FreeTrunkEntry(int id);
  SConfigStore::STarvoServer::CMLocationEntry GetLocID(int id, bool refresh);
  void FreeLocationEntry(int id);
  SConfigStore::STarvoServer::CMLocationEntry GetDefLoc();
  std::wstring GetDefLocUndelivNum();
  std::wstring GetEntName(VkTCL::EntityType type, int id);
  std::wstring GetEntName(int kind, int id);
  void RefreshGroupEnum(bool force);
  SConfigStore::SGroups::CMGroupEntry GetGrpID(int id, bool refresh);
  std::wstring GetGrpName(int id, bool refresh);
  SConfigStore::STarvoServer::CMNumberProfileEntry GetNumFmt(const std::wstring& profileId, bool refresh);
  SConfigStore::CMGlobalConfigEntry GetGlbCfg(bool refresh);
  void GetGlbCfg(SConfigStore::CMGlobalConfigEntry& out, bool refresh);
  SConfigStore::SFirmware::CMFirmwareEnum GetFirmwareEnum();

  // ---- change notifications ---------------------------------------------------------------------
  void SetDBChangedCB(const Tools::SNotifier& callback);
  void ClearDBChangedCB();
  void SetTrunkTableChangedCB(const Tools::SNotifier& callback);
  void ClearTrunkTableChangedCB();
  void ReinitChgIntrst();
  SConfigStore::CMChangeInterest MakePortChangeInterest(const SConfigStore::STarvoServer::CMPortEntry& entry);
  SConfigStore::CMChangeInterest MakeLocationChangeInterest(const SConfigStore::STarvoServer::CMLocationEntry& entry);
  void OnTrunkTableChanged(const std::wstring& table, int id, bool deleted, SConfigStore::CMSDateTime time);
  void OnLocationTblChanged(const std::wstring& table, int id, bool deleted, SConfigStore::CMSDateTime time);
  void OnUserNTAccTblChng(const std::wstring& table, int id, bool deleted, SConfigStore::CMSDateTime time);
  void OnChgIntCB(const std::wstring& table, int id, bool deleted, SConfigStore::CMSDateTime time);
  static bool IsPortTable(const std::wstring& table);
  static bool IsLocationsTable(const std::wstring& table);
  static bool IsUserNTAccountsTable(const std::wstring& table);

  // The count of queued change work items and the shutting-down flag.
  static long GetQueuedWorkItems() { return queuedWorkItems.load(); }
  static bool IsShuttingDown() { return shuttingDown.load(); }
  // True while the cache of this generation lives and is not ending.
  static bool IsCurrent(unsigned generation) { return !shuttingDown.load() && generation == currentGeneration.load(); }
  // Deletes a queued record whose delivery is dropped and counts its work item as done.
  static void DropChange(int record);

  // Shared with the trunk and user lookups: one load, retried once after a concurrency exception.
  template <class Load>
  static auto LoadWithRetry(Load load, std::function<void()> clear) -> decltype(load());

private:
  enum QueueTarget { ToDBChangedCB, ToTrunkTableCB };
  // Changes wait here in the order they came, and one work item at a time delivers them: a poll can
  // bring thousands at once (the call lists change twice a call), which as a work item each would
  // take every worker of the pool together. The list is shared with that work item, which touches
  // no cache itself (each change's own notifier checks its cache is still current).
  struct SPendingChanges {
    std::mutex lock;
    std::deque<std::pair<Tools::SNotifier, int>> changes;
    bool delivering = false;
  };
  class DeliverPendingChanges_SNotifier : public Tools::SNotifierFunction {
  public:
    explicit DeliverPendingChanges_SNotifier(std::shared_ptr<SPendingChanges> pending)
        : Tools::SNotifierFunction(nullptr), pending(std::move(pending)) {}
    void Notify(int, int) override;

  private:
    std::shared_ptr<SPendingChanges> pending;
  };
  void QueueChange(const std::wstring& table, int id, bool deleted, SConfigStore::CMSDateTime time,
                   QueueTarget target);
  void DeliverChange(int record, QueueTarget target);
  void TraceChange(const char* name, const std::wstring& table, int id, bool deleted,
                   const SConfigStore::CMSDateTime& time);
  SConfigStore::CMSUserNTAccountList AccountList();
  void SetAccountList(const SConfigStore::CMSUserNTAccountList& list);
  bool CachedKeyLookup(const char* name, const wchar_t* cachedText, const wchar_t* skippedText,
                       const wchar_t* storeText, const std::wstring& key,
                       const std::function<bool()>& contains,
                       const std::function<SConfigStore::STarvoServer::CMUserEntry()>& get, int kind, bool refresh,
                       SConfigStore::STarvoServer::CMUserEntry& result);

  // Members in the order of the store access's description.
  SConfigStore::CMLibManager libManager;
  SConfigStore::STarvoServer::CMTarvoServerFacade mainFacade;
  SConfigStore::STarvoServer::CMSTarvoServerFacadeRoundRobinList facadeList;
  SConfigStore::CMSUserNTAccountList accountList;
  SConfigStore::STarvoServer::CMUserNumberMappingList numberMapping;
  SConfigStore::CMGlobalConfigEnum globalEnum;
  SConfigStore::SUsers::CMUserEnum userEnum;
  SConfigStore::STarvoServer::CMPortPrimaryCollection trunkCache{true};
  SConfigStore::STarvoServer::CMNumberProfilePrimaryCollection profileCache{true};
  SConfigStore::STarvoServer::CMUserPrimaryCollection userCache{true};
  SConfigStore::STarvoServer::CMLocationPrimaryCollection locationCache{true};
  SConfigStore::STarvoServer::CMLocationEntry defaultLocation;
  std::wstring undelivNumber;
  bool undelivNumberRead = false;
  SConfigStore::SGroups::CMGroupEnum groupEnum;
  Tools::SCriticalSection groupLock;
  SConfigStore::CMSDateTime nextGroupRead;
  SConfigStore::CMSDateTime nextFirmwareRead;
  SConfigStore::SFirmware::CMFirmwareEnum firmwareEnum;
  Tools::SCriticalSection firmwareLock;
  std::atomic<int> reloadRestriction{0};
  Tools::STimer resetTimer;
  Tools::SThreadPool threadPool;
  std::shared_ptr<SPendingChanges> pendingChanges = std::make_shared<SPendingChanges>();
  Tools::SNotifier dbChangedCB;
  Tools::SNotifier trunkTableChangedCB;
  SConfigStore::CMChangeInterest userCacheInterest;
  SConfigStore::CMChangeInterest portInterest;
  SConfigStore::CMChangeInterest locationInterest;
  SConfigStore::CMChangeInterest accountInterest;
  // Handles and texts that change-handler threads replace while lookups read them.
  mutable std::mutex valueMutex;

  unsigned generation;

  static std::atomic<long> queuedWorkItems;
  static std::atomic<bool> shuttingDown;
  static std::atomic<unsigned> currentGeneration;
};

// The program-wide instance: every SCDSManager constructed registers itself here (the newest wins),
// its destructor clears it. The store's evaluators reach the cache through it.
SCDSManager* GetCDSManager();

// Printers of store exceptions for every caller's catch handler; the details (inner exceptions, stack
// trace) follow on continuation lines when the given trace module's level is 6 or more.
void WriteCMException(std::ostream& out, unsigned module, const SConfigStore::CMException& e);
void WriteCMSBaseException(std::ostream& out, unsigned module, const SConfigStore::CMSBaseException& e);
void WriteFileScope(std::ostream& out, int scope);
void WriteFileScope(std::wostream& out, int scope);

// The file categories the callers pass to the store's file lookups (with the file scope "All").
const std::vector<std::wstring>& GetHoldMusicCategories();
const std::vector<std::wstring>& GetAnnouncementCategories();
const std::vector<std::wstring>& GetOtherCategories();
const std::vector<std::wstring>& GetEmptyCategoryList();

// The cache's trace module "SrvCDS    ".
unsigned TraceModule();

template <class Load>
auto SCDSManager::LoadWithRetry(Load load, std::function<void()> clear) -> decltype(load()) {
  try {
    return load();
  } catch (SConfigStore::CMSDBConcurrencyException&) {
    if (clear) clear();
  }
  try {
    return load();
  } catch (SConfigStore::CMSDBConcurrencyException&) {
    return decltype(load())();
  }
}

}  // namespace CDS
