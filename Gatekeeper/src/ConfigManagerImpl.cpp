#include "Gatekeeper/ConfigManagerImpl.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "Gatekeeper/EntityConfigImpl.h"
#include "Gatekeeper/GkServices.h"
#include "Gatekeeper/SettingNames.h"
#include "GkInternal.h"
#include "velklib/Ref.h"
#include "velklib/String.h"

namespace VkGk {

using Internal::Ex;
using Internal::N;

namespace {

// The program's manager, and the lock that the change callback holds while it applies a change to
// it: the manager is replaced or deleted only outside a running callback.
std::atomic<SConfigManagerImpl*> programManager{nullptr};
std::mutex applyingChange;

void OnGlobalConfigChanged(const std::wstring& table, int entryId, bool deleted, SConfigStore::CMSDateTime changedAt,
                           int subscriber, const std::wstring& tableOfInterest) {
  std::lock_guard<std::mutex> guard(applyingChange);
  SConfigManagerImpl* manager = programManager.load();
  GK_TRACE(Tools::TraceInfo3, manager, "::CallbackOnCDSCangeNotificaton", "()");
  if (manager) manager->Reload();
}

// The realm when the store names none, worked out once for the process. While nothing gives one it
// is asked for again at the next call, so a machine that joins a domain later is seen then.
std::wstring ProcessDefaultRealm() {
  static std::mutex realmLock;
  static std::wstring realm;
  std::lock_guard<std::mutex> guard(realmLock);
  if (realm.empty()) realm = LocalSIPRealm();
  return realm;
}

// A user's configuration: each field only when the store holds a value for it.
void FillUser(SEntityConfigImpl& config, const SConfigStore::STarvoServer::CMUserEntry& user) {
  config.SetCodecT38(user.get_CodecT38());
  if (!user.get_IsSIPUserIDNull()) config.SetSIPUserID(user.get_SIPUserID());
  if (!user.get_IsSIPUserNameNull()) config.SetSIPUsername(user.get_SIPUserName());
  if (!user.get_IsSIPPasswordNull()) config.SetSIPPassword(user.get_SIPPasswordDecrypted());
  if (!user.get_IsNameNull()) config.SetName(user.get_Name());
  if (!user.get_IsTarvoPasswordNull()) config.SetTarvoPassword(user.get_TarvoPasswordDecrypted());
  if (!user.get_IsTarvoLoginAllowedNull()) config.SetTarvoLoginAllowed(user.get_TarvoLoginAllowed());
  if (!user.get_IsNewVoicemailNull()) config.SetNewVoicemail(user.get_NewVoicemail());
  std::vector<std::wstring> numbers;
  SConfigStore::STarvoServer::CMInternalNumberEntryCollection entries = user.get_InternalNumberEntryCollection();
  for (int i = 0; i < entries.get_Count(); ++i) numbers.push_back(entries.get_Item(i).get_Number());
  config.SetInternalNumbers(numbers);
}

// A trunk has SIP credentials and its realm, from which a SIP link takes registrar and domain.
void FillTrunk(SEntityConfigImpl& config, const SConfigStore::STarvoServer::CMPortEntry& trunk) {
  if (!trunk.get_isSIPUserIDNull()) config.SetSIPUserID(trunk.get_SIPUserID());
  if (!trunk.get_isSIPUserNameNull()) config.SetSIPUsername(trunk.get_SIPUserName());
  if (!trunk.get_isSIPPasswordNull()) config.SetSIPPassword(trunk.get_SIPPasswordDecrypted());
  config.SetTrunkSIPRealm(trunk.get_isSIPRealmNull() ? std::wstring() : trunk.get_SIPRealm());
  config.SetTrunkId(trunk.get_PortID());
}

}  // namespace

SConfigManagerImpl::SConfigManagerImpl() : shared(std::make_shared<SSharedEntityConfigs>()) {
  GK_TRACE(Tools::TraceInfo3, this, "SCfgMgr::SConfigMgrImpl", "()");
  Reload();
  CDS::SCDSManager* cds = CDS::GetCDSManager();
  if (!cds) return;
  try {
    globalConfigInterest = SConfigStore::CMChangeInterest::New();
    globalConfigInterest.SetTableOfInterest(L"GlobalConfig");
    globalConfigInterest.AddDBChangedMessageEvaluator(&OnGlobalConfigChanged);
    cds->GetLibManager().AddInterest(globalConfigInterest);
  } catch (const SConfigStore::CMException& e) {
    GK_TRACE(Tools::TraceError, this, "SCfgMgr::SConfigMgrImpl",
             "() config data store exception on adding interests: " << N(e.get_Message()));
  }
}

SConfigManagerImpl::~SConfigManagerImpl() {
  GK_TRACE(Tools::TraceInfo3, this, "SCfgMgr::~SConfigMgrImpl", "()");
  // Configurations calls still hold keep the table (and leave it when they go).
  std::map<SSharedEntityConfigs::Key, SEntityConfigImpl*> entries;
  {
    std::lock_guard<std::mutex> guard(shared->lock);
    entries.swap(shared->entries);
  }
  for (auto& [entity, config] : entries) VK_DECREF(config);
  {
    std::lock_guard<std::mutex> guard(applyingChange);
    SConfigManagerImpl* self = this;
    programManager.compare_exchange_strong(self, nullptr);
  }
  CDS::SCDSManager* cds = CDS::GetCDSManager();
  if (!cds || globalConfigInterest.IsNull()) return;
  try {
    cds->GetLibManager().RemoveInterest(globalConfigInterest);
  } catch (const SConfigStore::CMException& e) {
    GK_TRACE(Tools::TraceError, this, "SCfgMgr::~SConfigMgrImpl", "() " << N(e.get_Message()));
  }
}

void SConfigManagerImpl::Reload() {
  CDS::SCDSManager* cds = CDS::GetCDSManager();
  if (!cds) return;
  try {
    // Read afresh: the cache's copy of the global configuration is not renewed by the change that
    // brought us here, and a realm changed in the store must be the one the next registration sees.
    SConfigStore::CMGlobalConfigEntry global = cds->GetGlbCfg(true);
    if (!global.IsNull() && !global.get_IsDefaultSIPRealmNull()) {
      std::wstring realm = global.get_DefaultSIPRealm();
      Tools::SWaitAndSignal guard(lock);
      GK_TRACE(Tools::TraceInfo, this, "SCfgMgr::Reload", "() DefaultSIPRealm=" << N(realm));
      defaultSIPRealm = realm;
    }
    std::wstring address = cds->GetLibManager().GetGlobalConfigItems().get_PublicServerIPAddressString();
    Tools::SWaitAndSignal guard(lock);
    publicServerAddress = address;
  } catch (const SConfigStore::CMException& e) {
    // The values of the last reading stay.
    GK_TRACE(Tools::TraceError, this, "SCfgMgr::Reload", "() " << Ex(e));
  }
}

int SConfigManagerImpl::GetSIPRealm(std::wstring& realm) {
  {
    Tools::SWaitAndSignal guard(lock);
    realm = defaultSIPRealm;
  }
  if (realm.empty()) realm = ProcessDefaultRealm();
  GK_TRACE(Tools::TraceInfo3, this, "SCfgMgr::GetSIPRealm", "() Realm: " << N(realm));
  return 0;
}

int SConfigManagerImpl::GetPublicServerIPAddress(std::wstring& address) {
  Tools::SWaitAndSignal guard(lock);
  address = publicServerAddress;
  return 0;
}

int SConfigManagerImpl::GetEntityConfig(int entityType, int entityId, VkTCL::SEntityConfig** out) {
  if (!out) return 1;
  *out = nullptr;
  if (!VkTCL::IsReadable(tclEndpoint)) return 1;
  Tools::SRef<SEntityConfigImpl> config(new SEntityConfigImpl(), VK_HERE);
  try {
    if (entityType == VkTCL::EntityTypes::Client) {
      FillUser(*config, Internal::Cds().GetUsrID(entityId, false));
    } else if (entityType == VkTCL::EntityTypes::Trunk) {
      FillTrunk(*config, Internal::Cds().GetTrunkID(entityId, false));
    }
  } catch (const SConfigStore::CMException& e) {
    GK_TRACE(Tools::TraceError, this, "SCfgMgr::GetEntityConfig", "() " << N(e.get_Message()));
    return 1;
  }
  *out = Share(entityType, entityId, config.Detach());  // Share hands the caller's reference on
  return 0;
}

SEntityConfigImpl* SConfigManagerImpl::Share(int entityType, int entityId, SEntityConfigImpl* fresh) {
  SEntityConfigImpl* result = fresh;
  Tools::SRef<SEntityConfigImpl> released;  // given back outside the lock
  const SSharedEntityConfigs::Key key{entityType, entityId};
  {
    std::lock_guard<std::mutex> guard(shared->lock);
    auto [it, inserted] = shared->entries.try_emplace(key, nullptr);
    if (!inserted && it->second->SameAs(*fresh)) {
      result = it->second;
      VK_INCREF(result);
      released = Tools::SRef<SEntityConfigImpl>::Adopt(fresh, VK_HERE);
    } else {
      if (!inserted) released = Tools::SRef<SEntityConfigImpl>::Adopt(it->second, VK_HERE);  // callers keep what they hold; the table the new one
      fresh->SharedIn(shared, key);
      it->second = fresh;
      VK_INCREF(fresh);  // the table's
    }
  }
  return result;
}

size_t SConfigManagerImpl::SharedConfigurations() const { return shared->Size(); }

void SetConfigManager(SConfigManagerImpl* manager) {
  std::lock_guard<std::mutex> guard(applyingChange);
  programManager.store(manager);
}

SConfigManagerImpl* GetConfigManager() { return programManager.load(); }

}  // namespace VkGk
