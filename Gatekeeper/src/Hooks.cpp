// The call-rate limit, the subscriber to trunk-table changes and the event-log entry of a refused
// login.
#include <optional>

#include "Gatekeeper/DeviceImpl.h"
#include "Gatekeeper/GatekeeperImpl.h"
#include "Gatekeeper/LinkManager.h"
#include "Gatekeeper/SettingNames.h"
#include "GkInternal.h"
#include "com/HResult.h"
#include "velklib/EventLog.h"
#include "velklib/Exception.h"
#include "velklib/String.h"

namespace VkGk {

using namespace Internal;

bool SGatekeeperImpl::CallLimitExceeded() {
  const int interval = OptionNumber(Setting::CallLimitInterval, 0);
  if (interval <= 0) return false;
  bool refused;
  {
    Tools::SWaitAndSignal guard(callLimitLock);
    const Tools::STimeInterval now = Tools::STimeInterval::Now();
    refused = lastAcceptedCall + Tools::STimeInterval(interval) > now;
    if (!refused) lastAcceptedCall = now;
  }
  if (refused)
    GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::CallLimitExceeded", "() = true, CallLimitInterval=" << interval);
  return refused;
}

void SGatekeeperImpl::OnTrunkDataChanged(int, int handle) {
  GK_LOCK(*this);
  const char* fn = "SGkImpl::OnTrunkDataChanged";
  GK_TRACE(Tools::TraceInfo, this, fn, "()");
  CDS::SDBChangeInfo* record = CDS::TakeDBChangeInfo(handle);
  if (!record) return;
  try {
    if (record->Table == L"Port") {
      if (record->Deleted) {
        auto object = trunkPerfObjects.find(record->EntryID);
        TarvoSrvPerfMgr& manager = TarvoSrvPerfMgr::Instance();
        std::optional<SPerfLock> perfLock;
        if (object != trunkPerfObjects.end()) perfLock.emplace(manager);
        if (perfLock && perfLock->Result() == 0) {
          STrunkPerfObject* instance = object->second;
          if (trunkTotals) trunkTotals->counter[4].fetch_sub(instance->counter[4].load());
          trunkPerfObjects.erase(object);
          if (trunks.find(record->EntryID) == trunks.end()) {
            manager.ReleaseInstance(instance);
            GK_TRACE(Tools::TraceInfo3, this, fn, "() removed trunk perf object for " << record->EntryID);
          } else {
            GK_TRACE(Tools::TraceInfo3, this, fn,
                     "() keep trunk perf object for " << record->EntryID << " until device logs off");
          }
        }
      } else {
        CreateUpdTrunkPerfObject(record->EntryID);
      }
      if (SLinkManager* links = linkManager.load()) links->TrunksChanged();
    }
  } catch (const SConfigStore::CMException& e) {
    GK_TRACE(Tools::TraceError, this, fn, "() " << Ex(e));
  } catch (const Tools::SException& e) {
    GK_TRACE(Tools::TraceError, this, fn, "() " << e.what());
  }
  delete record;
}

void SGatekeeperImpl::LogLoginFailure(int result, VkTCL::SDevice* device, int entityType, int entityId,
                                      const std::wstring& accountName, const std::wstring& loginName) {
  if (!VkTCL::IsReadable(device)) {
    WriteLoginFailure(result, nullptr, L"", L"", entityType, entityId, accountName, loginName);
    return;
  }
  const std::wstring typeName = VkTCL::DeviceTypeName(device->GetDeviceType());
  std::wstring identity = device->GetLoginIdentity();
  // A PIN is a secret: the event log only learns that one was given. MAC addresses stay.
  if (const auto* impl = dynamic_cast<const SDeviceImpl*>(device); impl && impl->IsPINLogin()) identity = L"xxx";
  const Tools::SIpAddress address = device->GetIPAddress();
  WriteLoginFailure(result, &address, typeName, identity, entityType, entityId, accountName, loginName);
}

void SGatekeeperImpl::LogLoginFailure(int result, const Tools::SIpAddress& source, int deviceType, int entityType,
                                      int entityId, const std::wstring& accountName, const std::wstring& loginName) {
  WriteLoginFailure(result, &source, VkTCL::DeviceTypeName(deviceType), L"", entityType, entityId, accountName,
                    loginName);
}

void SGatekeeperImpl::WriteLoginFailure(int result, const Tools::SIpAddress* source, const std::wstring& typeName,
                                        const std::wstring& identity, int entityType, int entityId,
                                        const std::wstring& accountName, const std::wstring& loginName) {
  std::wstring name = loginName;
  if (name.empty() && entityId != 0) {
    try {
      name = Cds().GetEntName(entityType == VkTCL::EntityType::Client ? 0 : 1, entityId);
    } catch (const SConfigStore::CMException&) {
    }
  }
  std::wstring deviceText;
  if (source) {
    deviceText = Tools::ToWideString(source->AddressAsString());
    if (!typeName.empty()) deviceText += L" (" + typeName + L")";
  }
  if (entityId == 0 && source && !UnknownLoginEventDue(source->GetRawAddress())) {
    GK_TRACE(Tools::TraceInfo, this, "SGkImpl::LogLoginFailure",
             "() login of unknown '" << N(name) << "' from " << N(deviceText) << " refused (event written at most once a minute)");
    return;
  }
  unsigned eventId = Setting::EventLoginDenied;
  std::wstring detail;
  bool withDetail = true;
  switch (result) {
    case VkTCL::ResolveResult::Ambiguous:
    case VkTCL::ResolveResult::AccessDenied: detail = Com::GetErrorTextW(E_ACCESSDENIED); break;
    case VkTCL::ResolveResult::UserAlreadyRegistered:
      eventId = Setting::EventLoginTooManyDevices;
      withDetail = false;
      break;
    case VkTCL::ResolveResult::AccountDisabled:
      eventId = Setting::EventLoginDisabled;
      withDetail = false;
      break;
    default: detail = VkTCL::ResolveResultName(result); break;
  }
  while (!detail.empty() && (detail.back() == L'\n' || detail.back() == L'\r')) detail.pop_back();
  try {
    Tools::SEventLog log;
    log.NewEvent(eventId, Tools::EventLogAuditFailure, 1);
    log.AddString(name);
    log.AddString(accountName);
    log.AddString(deviceText);
    log.AddString(identity);
    if (withDetail) log.AddString(detail);
    log.Report();
  } catch (const Tools::SEventLogException& e) {
    GK_TRACE(Tools::TraceError, this, "SGkImpl::LogLoginFailure",
             "() event log not available (error " << e.GetError() << "), login failure of '" << N(name)
                                                  << "' not written");
  }
}

bool SGatekeeperImpl::UnknownLoginEventDue(uint32_t address) {
  static constexpr int64_t kIntervalMs = 60000;
  static constexpr size_t kMaxAddresses = 4096;
  const int64_t now = Tools::STimeInterval::Now().GetMilliseconds();
  Tools::SWaitAndSignal guard(unknownLoginLock);
  auto it = unknownLoginEvents.find(address);
  if (it != unknownLoginEvents.end()) {
    if (now - it->second < kIntervalMs) return false;
    it->second = now;
    return true;
  }
  if (unknownLoginEvents.size() >= kMaxAddresses)
    std::erase_if(unknownLoginEvents, [&](const auto& entry) { return now - entry.second >= kIntervalMs; });
  if (unknownLoginEvents.size() >= kMaxAddresses) return false;
  unknownLoginEvents.emplace(address, now);
  return true;
}

}  // namespace VkGk
