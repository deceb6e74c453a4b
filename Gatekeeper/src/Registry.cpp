// The device registry: devices in, devices out, look-ups by address, alias, user, trunk and
// location, the end of a login, the clean-up of login ids and the delayed recount of devices.
#include <algorithm>
#include <unordered_set>

#include "Gatekeeper/DeviceImpl.h"
#include "Gatekeeper/GatekeeperImpl.h"
#include "Gatekeeper/GkServices.h"
#include "Gatekeeper/SettingNames.h"
#include "GkInternal.h"
#include "VkTCL/PerfObjects.h"
#include "velklib/Ref.h"
#include "velklib/String.h"

namespace VkGk {

using namespace Internal;
using VkTCL::DeviceType;

namespace {

// Removes the first entry under `key` that names the device and drops its reference.
template <class Table, class Key>
bool EraseDevice(Table& table, const Key& key, SDeviceImpl* device) {
  auto it = table.find(key);
  if (it == table.end()) return false;
  auto& list = it->second;
  auto found = std::find(list.begin(), list.end(), device);
  if (found == list.end()) return false;
  list.erase(found);
  if (list.empty()) table.erase(it);
  VK_DECREF(device);
  return true;
}

// Hands the device to the collector; one reference for the caller when it was new there.
bool Collect(VkTCL::SDeviceSet* collector, SDeviceImpl* device, bool addReference) {
  const bool added = collector->insert(device).second;
  if (added && addReference) VK_INCREF(device);
  return added;
}

// The readable devices a table keeps under `id`, each handed over with a reference (lock held).
template <typename Table>
int CollectFrom(const Table& table, int id, VkTCL::SDeviceSet* collector) {
  auto it = table.find(id);
  if (it == table.end()) return VkTCL::ResolveResult::Failure;
  for (SDeviceImpl* device : it->second)
    if (VkTCL::IsReadable(device)) Collect(collector, device, true);
  return VkTCL::ResolveResult::Success;
}

}  // namespace

int SGatekeeperImpl::RegisterDevice(int deviceType, Tools::SIpAddress address, VkTCL::SDevice** out, bool cti) {
  GK_LOCK(*this);
  GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::RegisterDevice  ", "()");
  if (!out) return VkTCL::ResolveResult::InvalidArg;
  if (!loginsEnabled.load()) {
    GK_TRACE(Tools::TraceWarning, this, "SGkImpl::RegisterDevice", "() No logins allowed");
    return GkLoginsDisabled;
  }
  const int bound = OptionNumber(Setting::MaxDevices, Setting::MaxDevicesDefault);
  if (bound > 0 && devices.size() >= static_cast<size_t>(bound)) {
    const uint64_t refused = ++devicesRefusedAtBound;
    if ((refused & (refused - 1)) == 0)  // 1st, 2nd, 4th ...: a flood does not flood the trace too
      GK_TRACE(Tools::TraceWarning, this, "SGkImpl::RegisterDevice",
               "() Device of " << address.AddressAsString() << " refused: " << devices.size() << " devices reached "
                               << Setting::MaxDevices << "=" << bound << " (" << refused << " refused so far)");
    if (std::atomic<uint32_t>* counter = GlobalPerfCounter(TarvoSrvPerfMgr::RefusedDevicesAtBound)) counter->fetch_add(1);
    return VkTCL::ResolveResult::Failure;
  }
  SDeviceImpl* device = new (std::nothrow) SDeviceImpl(this, deviceType, address, 0);
  if (!device) {
    GK_TRACE(Tools::TraceError, this, "SGkImpl::RegisterDevice", "() Out of memory error");
    return VkTCL::ResolveResult::Failure;
  }
  device->SetCTI(cti);
  EnterDevice(device);
  *out = device;
  VK_INCREF(device);  // the caller's, beside the tables' own
  return VkTCL::ResolveResult::Success;
}

int SGatekeeperImpl::RegisterOwnDevice(SDeviceImpl* device) {
  if (!VkTCL::IsReadable(device)) return VkTCL::ResolveResult::InvalidArg;
  GK_LOCK(*this);
  GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::RegisterOwnDevice", "()");
  EnterDevice(device);
  return VkTCL::ResolveResult::Success;
}

void SGatekeeperImpl::EnterDevice(SDeviceImpl* device) {
  const int deviceType = device->GetDeviceType();
  const Tools::SIpAddress& address = device->GetIPAddress();
  devices.insert(device);
  VK_INCREF(device);
  ipTable[address.GetRawAddress()].push_back(device);
  VK_INCREF(device);
  if (deviceType == DeviceType::Conference) {
    conferences.insert(device);
    VK_INCREF(device);
  }
  GK_TRACE(Tools::TraceInfo, this, "SGkImpl::RegisterDevice", "() Device registered " << Describe(device));
}

int SGatekeeperImpl::ReleaseDevice(VkTCL::SDevice* device) {
  if (!VkTCL::IsReadable(device)) return VkTCL::ResolveResult::InvalidArg;
  device->ReleaseRegistration();
  GK_LOCK(*this);
  SDeviceImpl* impl = dynamic_cast<SDeviceImpl*>(device);
  if (!impl || devices.count(impl) == 0) {
    GK_TRACE(Tools::TraceInfo, this, "SGkImpl::ReleaseDevice", "() failed, no such device registered");
    return VkTCL::ResolveResult::DeviceNotFound;
  }
  EraseDevice(ipTable, impl->GetIPAddress().GetRawAddress(), impl);
  if (conferences.erase(impl) != 0) VK_DECREF(impl);
  devices.erase(impl);
  DropTempRegistrationsOf(impl);
  const std::wstring name = impl->GetRegistrationName();
  if (!name.empty() && EraseLoginId(name))
    GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::ReleaseDevice",
             "() loginID " << N(name) << " removed, " << loginIds.size() << " regs stored.");
  // A device that still waits with a login id of its own takes it along: the table must not hold
  // a device that is gone from the registry.
  std::vector<std::wstring> waiting;
  for (const auto& [key, each] : loginIds)
    if (each == impl) waiting.push_back(key);
  for (const std::wstring& key : waiting)
    if (EraseLoginId(key))
      GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::ReleaseDevice",
               "() loginID " << N(key) << " removed, " << loginIds.size() << " regs stored.");
  GK_TRACE(Tools::TraceInfo, this, "SGkImpl::ReleaseDevice", "() Device released " << Describe(impl));
  VK_DECREF(impl);
  return VkTCL::ResolveResult::Success;
}

bool SGatekeeperImpl::EraseLoginId(const std::wstring& loginId) {
  auto it = loginIds.find(LoginIdKey(loginId));
  if (it == loginIds.end()) return false;
  SDeviceImpl* device = it->second;
  loginIds.erase(it);
  if (VkTCL::IsReadable(device)) VK_DECREF(device);
  return true;
}

int SGatekeeperImpl::ReleaseEntity(SDeviceImpl* device, int entityType, int entityId) {
  if (!VkTCL::IsReadable(device)) return VkTCL::ResolveResult::InvalidArg;
  SServerRole* role = GetServerRole();
  const bool manageRecords = !role || role->IsActive();

  GK_LOCK(*this);
  auto reg = registrations.find(device);
  if (reg == registrations.end()) {
    GK_TRACE(Tools::TraceInfo, this, "SGkImpl::ReleaseEntity", "() no device registration info found, nothing to do");
    return VkTCL::ResolveResult::Failure;
  }
  const SRegistration record = reg->second;
  const std::wstring* a = record.aliases;
  if (!a[0].empty()) RemoveAlias(a[0], device);
  if (!a[1].empty() && a[1] != a[0]) RemoveAlias(a[1], device);
  if (!a[2].empty() && a[2] != a[0] && a[2] != a[1]) RemoveAlias(a[2], device);

  if (entityType == VkTCL::EntityType::Client)
    ReleaseClientEntries(device, entityId);
  else
    ReleaseTrunkEntries(device, entityId);
  ReleaseLocationEntry(device, record.locationId);

  if (manageRecords) {
    try {
      SConfigStore::STarvoServer::CMTarvoServerFacade facade = Cds().GetServerFacade();
      if (entityType == VkTCL::EntityType::Client)
        facade.DeleteCurrentUserDevice(record.deviceGuid);
      else
        facade.DeleteCurrentPortDevice(record.deviceGuid);
    } catch (const SConfigStore::CMException& e) {
      GK_TRACE(Tools::TraceWarning, this, "SGkImpl::ReleaseEntity", "() failed, " << Ex(e));
    }
  }
  registrations.erase(device);
  StartDeviceCountTimer();
  return VkTCL::ResolveResult::Success;
}

// The steps of ReleaseEntity, under the gatekeeper lock: a user's tables, calls and status
// indications; a trunk's table and performance object; the location the device was counted at.
void SGatekeeperImpl::ReleaseClientEntries(SDeviceImpl* device, int entityId) {
  EraseDevice(users, entityId, device);
  if (users.find(entityId) == users.end()) {
    std::vector<SUserCall> calls;
    {
      std::lock_guard<std::mutex> guard(userCallsLock);
      auto entry = userCalls.find(entityId);
      if (entry != userCalls.end()) {
        calls.swap(entry->second);
        userCalls.erase(entry);
      }
    }
    if (!calls.empty()) {
      std::wstring name;
      try {
        name = Cds().GetEntName(VkTCL::EntityType::Client, entityId);
      } catch (const SConfigStore::CMException&) {
      }
      for (SUserCall& call : calls)  // the records' references
        if (VkTCL::IsReadable(call.device)) VK_DECREF(call.device);
      GK_TRACE(Tools::TraceWarning, this, "SGkImpl::ReleaseEntity",
               "(" << entityId << ", " << N(name) << ") had " << calls.size() << " active call(s)!");
    }
  }
  std::set<int> watched = device->GetStatusIndications();
  DeRegStatIndReq(device, &watched);
}

void SGatekeeperImpl::ReleaseTrunkEntries(SDeviceImpl* device, int entityId) {
  EraseDevice(trunks, entityId, device);
  if (STrunkPerfObject* object = device->GetTrunkPerfObject()) {
    auto it = std::find_if(trunkPerfObjects.begin(), trunkPerfObjects.end(),
                           [object](const auto& entry) { return entry.second == object; });
    if (it != trunkPerfObjects.end()) {
      object->counter[5].store(0);
      if (trunkTotals) trunkTotals->counter[5].fetch_sub(1);
    }
    device->SetTrunkPerfObject(nullptr);
    if (it == trunkPerfObjects.end()) {
      // The trunk was deleted meanwhile; its maximum calls left the totals then.
      ReleaseTrunkPerfInstance(object);
      GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::ReleaseEntity", "() removed trunk perf object for " << entityId);
    }
  }
}

void SGatekeeperImpl::ReleaseLocationEntry(SDeviceImpl* device, int locationId) {
  RemoveDevFromLocation(locationId, device);
  if (locations.find(locationId) == locations.end()) {
    GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::ReleaseEntity",
             "() last device of location " << locationId << ", remove DB change interest");
    auto interest = locationInterests.find(locationId);
    if (interest != locationInterests.end()) {
      try {
        Cds().RemoveChangeInterest(interest->second);
      } catch (const SConfigStore::CMException& e) {
        GK_TRACE(Tools::TraceWarning, this, "SGkImpl::ReleaseEntity",
                 "() remove DB change interest failed: " << Ex(e));
      }
      locationInterests.erase(interest);
    }
  }
}

void SGatekeeperImpl::StartDeviceCountTimer() {
  if (!deviceCountTimer.IsRunning()) deviceCountTimer = 3000;
}

bool SGatekeeperImpl::IsUserLoggedIn(int userId, VkTCL::SDevice** out, bool anyDevice) {
  GK_LOCK(*this);
  auto it = users.find(userId);
  if (it == users.end() || it->second.empty() || !VkTCL::IsReadable(it->second.front())) return false;
  SDeviceImpl* first = it->second.front();
  int loginTypes = 0;
  SConfigStore::STarvoServer::CMUserEntry user;
  try {
    user = Cds().GetUsrID(userId, false);
    loginTypes = user.get_LoginDeviceType();
    if (loginTypes == 1) loginTypes = Cds().GetGlbCfg(false).get_LoginDeviceType();
  } catch (const SConfigStore::CMException& e) {
    GK_TRACE(Tools::TraceError, this, "SGkImpl::IsUserLoggedIn", "() " << Ex(e));
    return false;
  }
  bool counted = anyDevice;
  for (size_t i = 0; !counted && i < it->second.size(); ++i) {
    SDeviceImpl* device = it->second[i];
    if (!VkTCL::IsReadable(device)) continue;
    switch (device->GetDeviceType()) {
      case DeviceType::PCClient: counted = (loginTypes & 0x02) != 0; break;
      case DeviceType::Phone: counted = (loginTypes & 0x04) != 0; break;
      case DeviceType::H323Client: counted = (loginTypes & 0x08) != 0; break;
      case DeviceType::Gateway:
      case DeviceType::Link: counted = (loginTypes & 0x20) != 0; break;
      case DeviceType::Conference: counted = true; break;
      case DeviceType::SIPClient:
        if (device->IsMEMDevice())
          counted = EqualsNoCase(user.get_ShortName(), L"memu") && (loginTypes & 0x10) != 0;
        else
          counted = (loginTypes & 0x10) != 0;
        break;
      default: break;
    }
  }
  if (counted && out) {
    *out = first;
    VK_INCREF(first);  // the caller's
  }
  return counted;
}

bool SGatekeeperImpl::IsDevWithIPLoggedIn(int deviceType, const Tools::SIpAddress& address, VkTCL::SDevice** out) {
  GK_LOCK(*this);
  if (!out) return false;
  *out = nullptr;
  auto it = ipTable.find(address.GetRawAddress());
  if (it == ipTable.end()) return false;
  for (SDeviceImpl* device : it->second) {
    if (!VkTCL::IsReadable(device) || device->GetDeviceType() != deviceType) continue;
    GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::IsDevWithIPLoggedIn",
             "(" << address.AsString() << ", " << N(VkTCL::DeviceTypeName(deviceType))
                 << ") already registered as device " << static_cast<const void*>(device));
    *out = device;
    VK_INCREF(device);  // the caller's
    return true;
  }
  return false;
}

int SGatekeeperImpl::FindSameIPDevice(SDeviceImpl* device, const SConfigStore::STarvoServer::CMUserEntry& user,
                                      SDeviceImpl** out) {
  *out = nullptr;
  const int type = device->GetDeviceType();
  const bool applies = type == DeviceType::Phone || (type == DeviceType::PCClient && !device->IsCTI()) ||
                       type == DeviceType::Conference;
  if (skipIpAddressCheck || !applies) return 0;
  auto it = ipTable.find(device->GetIPAddress().GetRawAddress());
  if (it == ipTable.end()) return 0;
  const int userId = user.get_UserID();
  SDeviceImpl* picked = nullptr;
  for (SDeviceImpl* other : it->second) {
    if (!VkTCL::IsReadable(other) || other == device) continue;
    int otherType = 0, otherId = 0;
    if (other->GetEntity(otherType, otherId) != 0 || otherType != VkTCL::EntityType::Client || otherId != userId)
      continue;
    if (other->GetDeviceType() == type && !other->IsCTI()) picked = other;
  }
  if (picked) {
    *out = picked;
    VK_INCREF(picked);  // the caller's
  }
  return 0;
}

int SGatekeeperImpl::GetDevicesForUserId(int userId, VkTCL::SDeviceSet* collector, bool includeCTI,
                                         bool addReference) {
  if (userId == 0 || !collector) return VkTCL::ResolveResult::InvalidArg;
  GK_LOCK(*this);
  auto it = users.find(userId);
  if (it == users.end()) return VkTCL::ResolveResult::Failure;
  for (SDeviceImpl* device : it->second)
    if (VkTCL::IsReadable(device) && (includeCTI || !device->IsCTI())) Collect(collector, device, addReference);
  return VkTCL::ResolveResult::Success;
}

int SGatekeeperImpl::GetDevicesForTrunkId(int trunkId, VkTCL::SDeviceSet* collector) {
  if (trunkId == 0 || !collector) return VkTCL::ResolveResult::InvalidArg;
  GK_LOCK(*this);
  return CollectFrom(trunks, trunkId, collector);
}

int SGatekeeperImpl::GetDevicesForLocation(int locationId, VkTCL::SDeviceSet* collector) {
  if (locationId == 0 || !collector) return VkTCL::ResolveResult::InvalidArg;
  GK_LOCK(*this);
  return CollectFrom(locations, locationId, collector);
}

int SGatekeeperImpl::GetDevicesForUser(int userId, VkTCL::SDeviceSet* collector, bool includeCTI) {
  return GetDevicesForUserId(userId, collector, includeCTI, true);
}

int SGatekeeperImpl::GetDevicesForEntity(int entityType, int entityId, VkTCL::SDeviceSet* collector,
                                         bool includeCTI) {
  if (entityType == VkTCL::EntityType::Client) return GetDevicesForUserId(entityId, collector, includeCTI, true);
  return GetDevicesForTrunkId(entityId, collector);
}

namespace {
bool IsH323Kind(int type) {
  return type == DeviceType::H323Client || type == DeviceType::Gateway || type == DeviceType::Link;
}
}  // namespace

int SGatekeeperImpl::GetDevicesForAlias(const std::wstring& alias, VkTCL::SDeviceSet* collector, int) {
  if (alias.empty() || !collector) return VkTCL::ResolveResult::InvalidArg;
  const std::wstring key = Tools::ToLowerW(alias);
  GK_LOCK(*this);
  auto it = aliases.find(key);
  if (it == aliases.end()) return VkTCL::ResolveResult::Success;
  for (SDeviceImpl* device : it->second)
    if (VkTCL::IsReadable(device) && !IsH323Kind(device->GetDeviceType())) {
      Tools::SRef<SDeviceImpl> held(device, VK_HERE);
      if (collector->insert(device).second) (void)held.Detach();  // the collector's owner gives it back
    }
  return VkTCL::ResolveResult::Success;
}

int SGatekeeperImpl::ResolveH323Alias(const std::wstring& alias, VkTCL::SDeviceSet* collector, int) {
  if (alias.empty() || !collector) return VkTCL::ResolveResult::InvalidArg;
  const Tools::SWString lower(Tools::ToLowerW(alias));
  if (lower.Tokenize(L"|", false).size() != 1) {
    GK_TRACE(Tools::TraceWarning, this, "SGkImpl::ResolveH323Alias", "() invalid parameter, alias=" << N(alias));
    return VkTCL::ResolveResult::InvalidArg;
  }
  GK_LOCK(*this);
  auto it = aliases.find(lower);
  if (it == aliases.end()) return VkTCL::ResolveResult::Success;
  for (SDeviceImpl* device : it->second)
    if (VkTCL::IsReadable(device) && IsH323Kind(device->GetDeviceType())) {
      Tools::SRef<SDeviceImpl> held(device, VK_HERE);
      if (collector->insert(device).second) (void)held.Detach();  // the collector's owner gives it back
    }
  return VkTCL::ResolveResult::Success;
}

int SGatekeeperImpl::ResolveH323Alias(const std::wstring& alias, VkTCL::SDeviceSet* collector, int, int) {
  return ResolveH323Alias(alias, collector, 0);
}

bool SGatekeeperImpl::RemoveAlias(const std::wstring& alias, SDeviceImpl* device) {
  return EraseDevice(aliases, alias, device);
}

bool SGatekeeperImpl::RemoveDevFromLocation(int locationId, SDeviceImpl* device) {
  return EraseDevice(locations, locationId, device);
}

int SGatekeeperImpl::GetNumIncomplRegs() {
  // Under the lock: the aborter thread and the logins change the table while this is asked.
  GK_LOCK(*this);
  const int count = static_cast<int>(loginIds.size());
  GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::GetNumIncomplRegs", "() return " << count);
  return count;
}

int SGatekeeperImpl::GetLoginStatistics(SLoginStatistics& out) {
  auto c = [this](int i) { return counters[i].load(std::memory_order_relaxed); };
  out.pcClients = c(0);
  out.phones = c(2);
  out.h323Clients = c(3);
  out.conferences = c(1);
  out.sipClients = c(4);
  out.gateways = c(5);
  out.links = c(6);
  out.trunks = c(7);
  out.maxPcClients = c(9);
  out.maxPhones = c(11);
  out.maxH323Clients = c(12);
  out.maxConferences = c(10);
  out.maxSipClients = c(13);
  out.maxGateways = c(14);
  out.maxLinks = c(15);
  out.maxTrunks = c(16);
  out.loggedInUsers = c(17);
  out.maxLoggedInUsers = c(18);
  return 0;
}

void SGatekeeperImpl::OnDelDCRecalc(int, int) {
  GK_LOCK(*this);
  GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::OnDelDCRecalc", "()");
  uint32_t count[7] = {};
  std::unordered_set<int> loggedInUsers;
  for (SDeviceImpl* device : devices) {
    int type = 0, id = 0;
    if (!VkTCL::IsReadable(device) || device->GetEntity(type, id) != 0 || type == 0 || id == 0) continue;
    int index = -1;
    switch (device->GetDeviceType()) {
      case DeviceType::PCClient: index = 0; break;
      case DeviceType::Conference: index = 1; break;
      case DeviceType::Phone: index = 2; break;
      case DeviceType::H323Client: index = 3; break;
      case DeviceType::SIPClient: index = 4; break;
      case DeviceType::Gateway: index = 5; break;
      case DeviceType::Link: index = 6; break;
      default: break;
    }
    if (index < 0) continue;
    ++count[index];
    if (type == VkTCL::EntityType::Client) loggedInUsers.insert(id);
  }
  auto raise = [this](int current, int maximum) {
    if (counters[maximum].load() < counters[current].load()) counters[maximum].store(counters[current].load());
  };
  for (int i = 0; i < 7; ++i) {
    counters[i].store(count[i]);
    raise(i, 9 + i);
  }
  counters[7].store(count[5] + count[6]);
  raise(7, 16);
  counters[8].store(count[4] + count[2] + count[0] + count[3] + count[1]);
  counters[17].store(static_cast<uint32_t>(loggedInUsers.size()));
  raise(17, 18);
  if (globalPerfObject) {
    static constexpr int kPositions[9] = {6, 7, 8, 9, 10, 19, 20, 21, 22};
    for (int i = 0; i < 9; ++i) globalPerfObject->counter[kPositions[i]].exchange(counters[i].load());
  }
}

void SGatekeeperImpl::RemAbandonedLoginIDs(const Tools::STimeInterval& age) {
  GK_LOCK(*this);
  const Tools::STime threshold = Tools::STime() - age;
  GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::RemAbandonedLoginIDs",
           "() remove all abandoned loginIDs older than " << threshold.Format("dd.MM.yy hh:mm:ss"));
  // Collected first: releasing a device changes the table.
  std::vector<std::pair<std::wstring, SDeviceImpl*>> expired;
  for (const auto& [loginId, device] : loginIds) {
    Tools::STime loginTime;
    if (VkTCL::IsReadable(device) && device->SDeviceImpl::GetLoginTime(loginTime) && loginTime < threshold)
      expired.emplace_back(loginId, device);
  }
  for (auto& [loginId, device] : expired) {
    Tools::SRef<SDeviceImpl> held(device, VK_HERE);
    device->ReleaseRegistration();
    ReleaseDevice(device);
    if (EraseLoginId(loginId))
      GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::RemAbandonedLoginIDs",
               "() loginID " << N(loginId) << " removed, " << loginIds.size() << " regs stored.");
  }

  if (!loginIdRetries.empty()) {
    if (resetRoundsLeft <= 0) {
      loginIdRetries.clear();
      resetRoundsLeft = 100;
      GK_TRACE(Tools::TraceWarning, this, "SGkImpl::RemAbandonedLoginIDs",
               "() gave up resetting expired login IDs, already tried 100 times.");
    } else {
      std::list<std::pair<int, std::wstring>> retries;
      retries.swap(loginIdRetries);
      std::list<std::pair<int, std::wstring>> kept;
      for (auto& entry : retries) {
        try {
          Cds().ResetLoginID(entry.first);
          GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::RemAbandonedLoginIDs",
                   "() removed expired loginID '" << N(entry.second) << "' of user " << entry.first);
        } catch (const SConfigStore::CMException& e) {
          GK_TRACE(Tools::TraceWarning, this, "SGkImpl::RemAbandonedLoginIDs",
                   "() Exception, try again next time " << Ex(e));
          kept.push_back(entry);
        }
      }
      if (kept.empty()) {
        resetRoundsLeft = 100;
      } else {
        loginIdRetries.swap(kept);
        --resetRoundsLeft;
      }
    }
  }
  ResetStoredLoginIds();
}

void SGatekeeperImpl::ResetStoredLoginIds() {
  for (auto& entry : storedLoginIds) {
    try {
      Cds().ResetLoginID(entry.first);
      GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::RemAbandonedLoginIDs",
               "() removed expired loginID '" << N(entry.second) << "' of user " << entry.first);
    } catch (const SConfigStore::CMException& e) {
      GK_TRACE(Tools::TraceWarning, this, "SGkImpl::RemAbandonedLoginIDs",
               "() Exception, try again next time " << Ex(e));
      loginIdRetries.push_back(entry);
    }
  }
  storedLoginIds.clear();
}

int SGatekeeperImpl::CreateScrDev(VkTCL::SDevice** out, int userId, unsigned long traceId) {
  VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, traceId, "SGkImpl::CreateScrDev", "()");
  if (!out) return VkTCL::ResolveResult::InvalidArg;
  SDeviceImpl* device = new (std::nothrow) SDeviceImpl(this, DeviceType::Voicemail, Tools::SIpAddress(), traceId);
  if (!device) return VkTCL::ResolveResult::Failure;
  VK_INCREF(device);  // the caller's, handed out through `out`
  std::wstring name;
  try {
    name = Cds().GetUsrNameByID(userId, false);
  } catch (const SConfigStore::CMException& e) {
    VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, traceId, "SGkImpl::CreateScrDev", "() " << Ex(e));
  }
  device->SetScriptLogin(userId, name);
  // Every script's device offers the same codecs: one list for all of them.
  static const auto scriptCodecs = [] {
    auto list = std::make_shared<VkTCL::SMediaChannelInfoList>();
    for (int codec : {2, 1, 4}) list->Add(VkTCL::SMediaChannelInfo(VkTCL::EmptyMediaAddress(), 0, codec));
    return std::shared_ptr<const VkTCL::SMediaChannelInfoList>(std::move(list));
  }();
  device->SetSupportedMIList(scriptCodecs);
  bool mem = false;
  try {
    mem = EqualsNoCase(Cds().GetUsrID(userId, false).get_ShortName(), L"memu");
  } catch (const SConfigStore::CMException& e) {
    VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, traceId, "SGkImpl::CreateScrDev", "() " << Ex(e));
  }
  device->InitNumConv(VkTCL::EntityType::Client, userId, mem);
  *out = device;
  VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, traceId, "SGkImpl::CreateScrDev", "() returning " << Describe(device));
  return VkTCL::ResolveResult::Success;
}

}  // namespace VkGk
