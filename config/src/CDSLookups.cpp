// The configuration-store cache: trunk, location, group, number-format, global and firmware lookups.
#include "CDSTrace.h"
#include "config/CDSManager.h"

namespace CDS {

using namespace SConfigStore;
using namespace SConfigStore::STarvoServer;
using Detail::Ex;
using Detail::NameOf;
using Detail::W;

namespace {
template <class E>
int PortIdOf(const E& e) {
  return e.IsNull() ? 0 : e.get_PortID();
}
}  // namespace

// ---- trunks ---------------------------------------------------------------------------------------

CMPortEntry SCDSManager::GetTrunkID(int id, bool refresh) {
  auto load = [&] { return mainFacade.AddPortWithPortID(trunkCache, id); };
  auto clear = [&] { trunkCache.ClearLocalCollection(); };
  CMPortEntry result;
  try {
    result = trunkCache.GetObjectByPrimaryKey(id);
    if (refresh) result = LoadWithRetry(load, clear);
    CDS_TRACE(Tools::TraceInfo3, "GetTrunkID",
              "() got cached trunk " << (refresh ? "(refreshed)" : "") << " via ID: " << id << " " << W{NameOf(result)});
  } catch (CMException&) {
    CDS_TRACE(Tools::TraceInfo3, "GetTrunkID", "() trunk not cached, get from db: " << id);
    result = LoadWithRetry(load, clear);
  }
  return result;
}

CMPortEntry SCDSManager::GetTrunkName(const std::wstring& name, bool refresh) {
  auto load = [&] { return mainFacade.AddPortWithH323Alias(trunkCache, name); };
  auto clear = [&] { trunkCache.ClearLocalCollection(); };
  CMPortEntry result;
  try {
    if (trunkCache.ContainsEntryInLocalCollectionByName(name)) {
      result = trunkCache.GetEntryFromLocalCollectionByName(name);
      if (refresh) result = LoadWithRetry(load, clear);
      CDS_TRACE(Tools::TraceInfo3, "GetTrunkName",
                "() got cached trunk " << (refresh ? "(refreshed)" : "") << " via name '" << W{name}
                                       << "': " << PortIdOf(result) << " " << W{NameOf(result)});
    } else {
      result = LoadWithRetry(load, clear);
      CDS_TRACE(Tools::TraceInfo3, "GetTrunkName",
                "() got trunk from db via name '" << W{name} << "': " << PortIdOf(result) << " " << W{NameOf(result)});
    }
  } catch (CMException&) {
    CDS_TRACE(Tools::TraceInfo3, "GetTrunkName", "() trunk not cached, get from db via name: " << W{name});
    result = mainFacade.AddPortWithH323Alias(trunkCache, name);
  }
  return result;
}

CMPortEntry SCDSManager::GetTrunkSIP(const std::wstring& sipUserId, bool refresh) {
  auto load = [&] { return mainFacade.AddPortWithSIPUserID(trunkCache, sipUserId); };
  auto clear = [&] { trunkCache.ClearLocalCollection(); };
  CMPortEntry result;
  try {
    if (trunkCache.ContainsEntryInLocalCollectionBySipUserID(sipUserId)) {
      result = trunkCache.GetEntryFromLocalCollectionBySipUserID(sipUserId);
      if (refresh) result = LoadWithRetry(load, clear);
      CDS_TRACE(Tools::TraceInfo3, "GetTrunkSIP",
                "() got cached trunk " << (refresh ? "(refreshed)" : "") << " via SIPUserID '" << W{sipUserId}
                                       << "': " << PortIdOf(result) << " " << W{NameOf(result)});
    } else {
      result = LoadWithRetry(load, clear);
      CDS_TRACE(Tools::TraceInfo3, "GetTrunkSIP",
                "() got trunk from db via SIP user ID '" << W{sipUserId} << "': " << PortIdOf(result) << " "
                                                          << W{NameOf(result)});
    }
  } catch (CMException&) {
    result = LoadWithRetry(load, clear);
  }
  return result;
}

std::wstring SCDSManager::GetTrunkNameByID(int id, bool refresh) {
  try {
    return GetTrunkID(id, refresh).get_Name();
  } catch (CMException&) {
    return std::wstring();
  }
}

void SCDSManager::FreeTrunkEntry(int id) {
  try {
    CMPortEntry e = trunkCache.GetObjectByPrimaryKey(id);
    trunkCache.Remove(e);
    CDS_TRACE(Tools::TraceInfo3, "FreeTrunkEntry",
              "() trunk entry " << id << " freed, " << trunkCache.get_Count() << " still cached");
  } catch (CMSBaseException& e) {
    CDS_TRACE(Tools::TraceWarning, "FreeTrunkEntry", "()" << Ex{e});
  } catch (CMException& e) {
    CDS_TRACE(Tools::TraceWarning, "FreeTrunkEntry", "()" << Ex{e});
  }
}

// ---- locations ------------------------------------------------------------------------------------

CMLocationEntry SCDSManager::GetLocID(int id, bool refresh) {
  if (!refresh && locationCache.ContainsObjectByPrimaryKey(id)) {
    CMLocationEntry result = locationCache.GetObjectByPrimaryKey(id);
    CDS_TRACE(Tools::TraceInfo3, "GetLocID", "() got cached location  via id " << id << " : " << W{NameOf(result)});
    return result;
  }
  CMTarvoServerFacade facade = libManager.GetTarvoServerFacade();
  CMLocationEntry result = facade.AddLocationByID(locationCache, id);
  CDS_TRACE(Tools::TraceInfo3, "GetLocID", "() location not cached, got from db via id " << id << ": " << W{NameOf(result)});
  facade.FreeForReuse();
  return result;
}

void SCDSManager::FreeLocationEntry(int id) {
  try {
    CMLocationEntry e = locationCache.GetObjectByPrimaryKey(id);
    locationCache.Remove(e);
    CDS_TRACE(Tools::TraceInfo3, "FreeLocationEntry",
              "() location  entry " << id << " freed, " << locationCache.get_Count() << " still cached");
  } catch (CMSBaseException& e) {
    CDS_TRACE(Tools::TraceWarning, "FreeLocationEntry", "()" << Ex{e});
  } catch (CMException& e) {
    CDS_TRACE(Tools::TraceWarning, "FreeLocationEntry", "()" << Ex{e});
  }
}

CMLocationEntry SCDSManager::GetDefLoc() {
  {
    std::lock_guard<std::mutex> g(valueMutex);
    if (!defaultLocation.IsNull() && defaultLocation.get_LocationID() != 0) return defaultLocation;
  }
  CMLocationEntry copy = GetLocID(0, false).Clone();
  CDS_TRACE(Tools::TraceInfo3, "GetDefLoc",
            "() got default location " << copy.get_LocationID() << " " << W{NameOf(copy)});
  std::lock_guard<std::mutex> g(valueMutex);
  defaultLocation = copy;
  return copy;
}

std::wstring SCDSManager::GetDefLocUndelivNum() {
  bool read;
  {
    std::lock_guard<std::mutex> g(valueMutex);
    read = undelivNumberRead;
  }
  if (!read) {
    try {
      CMLocationEntry loc = GetDefLoc();
      std::wstring number;
      if (!loc.get_IsInternalNumberIDForUndeliverableCallsNull()) {
        int wanted = loc.get_InternalNumberIDForUndeliverableCalls();
        SUsers::CMUserEnum users = libManager.GetUserEnum();
        CMValueLists lists = users.getValueLists(1);
        CMValueList list = lists.get_Item(L"InternalNumberID");
        for (int i = 0; i < list.get_Count(); ++i) {
          CMValueListItem item = list.get_Item(i);
          if (item.get_KeyInt() == wanted) number = item.get_Text();
        }
        users.FreeForReuse();
      }
      std::lock_guard<std::mutex> g(valueMutex);
      undelivNumber = number;
      undelivNumberRead = true;
    } catch (CMSBaseException& e) {
      CDS_TRACE(Tools::TraceWarning, "GetDefLocUndelivNum", "()" << Ex{e});
    } catch (CMException& e) {
      CDS_TRACE(Tools::TraceWarning, "GetDefLocUndelivNum", "()" << Ex{e});
    }
  }
  std::wstring number;
  {
    std::lock_guard<std::mutex> g(valueMutex);
    number = undelivNumber;
  }
  CDS_TRACE(Tools::TraceInfo3, "GetDefLocUndelivNum", "() return " << W{number});
  return number;
}

// ---- names ----------------------------------------------------------------------------------------

std::wstring SCDSManager::GetEntName(VkTCL::EntityType type, int id) {
  CDS_TRACE(Tools::TraceInfo3, "GetEntName", "(" << W{std::wstring(VkTCL::EntityTypeName(type))} << "," << id << ")");
  switch (type) {
    case VkTCL::EntityTypes::Client: return GetUsrNameByID(id, false);
    case VkTCL::EntityTypes::Trunk: return GetTrunkNameByID(id, false);
    default: return std::wstring();
  }
}

std::wstring SCDSManager::GetEntName(int kind, int id) {
  CDS_TRACE(Tools::TraceInfo3, "GetEntName", "(" << kind << "," << id << ")");
  switch (kind) {
    case 0: return GetUsrNameByID(id, false);
    case 1: return GetTrunkNameByID(id, false);
    case 2: return GetGrpName(id, false);
    default: return std::wstring();
  }
}

// ---- groups ---------------------------------------------------------------------------------------

void SCDSManager::RefreshGroupEnum(bool force) {
  {
    Tools::SWaitAndSignal lock(groupLock);
    if (force || nextGroupRead.CompareTo(CMSDateTime::Now()) < 0) {
      try {
        groupEnum.ExecuteNameFilter(L"%", CMOrderByList());
        CDS_TRACE(Tools::TraceInfo3, "RefreshGroupEnum",
                  "() Read Groups:" << groupEnum.get_PrimaryCollection().get_Count() << " found");
        nextGroupRead = CMSDateTime::Now().Add(CMSTimeSpan(0, 1, 0));
      } catch (CMException& e) {
        CDS_TRACE(Tools::TraceError, "RefreshGroupEnum", "() Reading all groups failed:" << Ex{e});
      }
    }
  }
  CDS_TRACE(Tools::TraceInfo3, "RefreshGroupEnum", "()");
}

SGroups::CMGroupEntry SCDSManager::GetGrpID(int id, bool refresh) {
  SGroups::CMGroupEntry result;
  try {
    result = groupEnum.GetObjectByPrimaryKey(id);
    if (refresh) result.Update(false);
    CDS_TRACE(Tools::TraceInfo3, "GetGrpID",
              "() got cached group " << (refresh ? "(refreshed)" : "") << " via ID: " << id << " " << W{NameOf(result)});
    return result;
  } catch (CMException&) {
  }
  RefreshGroupEnum(true);
  if (!groupEnum.get_PrimaryCollection().ContainsObjectByPrimaryKey(id)) throw CMException(L"Group Not Found");
  result = groupEnum.GetObjectByPrimaryKey(id);
  CDS_TRACE(Tools::TraceInfo3, "GetGrpID", "() group not cached, got from db: " << id << " " << W{NameOf(result)});
  return result;
}

std::wstring SCDSManager::GetGrpName(int id, bool refresh) {
  try {
    return GetGrpID(id, refresh).get_Name();
  } catch (CMException&) {
    return std::wstring();
  }
}

// ---- number formats, global settings, firmware ----------------------------------------------------

CMNumberProfileEntry SCDSManager::GetNumFmt(const std::wstring& profileId, bool refresh) {
  CMNumberProfileEntry result;
  try {
    if (refresh || !profileCache.ContainsEntryInLocalCollectionByProfileID(profileId)) {
      result = mainFacade.AddNumberFormatProfileByID(profileCache, profileId);
      CDS_TRACE(Tools::TraceInfo3, "GetNumFmt", "() got profile " << W{profileId} << " from database");
    } else {
      result = profileCache.GetEntryFromLocalCollectionByProfileID(profileId);
      CDS_TRACE(Tools::TraceInfo3, "GetNumFmt", "() got cached profile " << W{profileId});
    }
  } catch (CMSBaseException& e) {
    CDS_TRACE(Tools::TraceWarning, "GetNumFmt", "() " << Ex{e});
    result = CMNumberProfileEntry();
  } catch (CMException& e) {
    CDS_TRACE(Tools::TraceWarning, "GetNumFmt", "() " << Ex{e});
    result = CMNumberProfileEntry();
  }
  return result;
}

CMGlobalConfigEntry SCDSManager::GetGlbCfg(bool refresh) {
  CMGlobalConfigEntry result;
  try {
    result = globalEnum.GetCurrentObject();
    if (refresh) result.Update(false);
    CDS_TRACE(Tools::TraceInfo3, "GetGlbCfg", "(" << (refresh ? 1 : 0) << ") got glbcfg");
  } catch (CMSBaseException& e) {
    CDS_TRACE(Tools::TraceWarning, "GetGlbCfg", "() " << Ex{e});
    result = CMGlobalConfigEntry();
  } catch (CMException& e) {
    CDS_TRACE(Tools::TraceWarning, "GetGlbCfg", "() " << Ex{e});
    result = CMGlobalConfigEntry();
  }
  return result;
}

void SCDSManager::GetGlbCfg(CMGlobalConfigEntry& out, bool refresh) { out = GetGlbCfg(refresh); }

SFirmware::CMFirmwareEnum SCDSManager::GetFirmwareEnum() {
  {
    Tools::SWaitAndSignal lock(firmwareLock);
    try {
      if (nextFirmwareRead.CompareTo(CMSDateTime::Now()) < 0) {
        CDS_TRACE(Tools::TraceInfo3, "GetFirmwareEnum",
                  "() Reading from database. Next Read: " << W{nextFirmwareRead.ToLongTimeString()});
        firmwareEnum.ExecuteFilterAll(CMOrderByList());
        nextFirmwareRead = CMSDateTime::Now().Add(CMSTimeSpan(0, 1, 0));
      } else {
        CDS_TRACE(Tools::TraceInfo3, "GetFirmwareEnum",
                  "() Returning cached enum. Next Read: " << W{nextFirmwareRead.ToLongTimeString()});
      }
    } catch (...) {
      CDS_TRACE(Tools::TraceError, "GetFirmwareEnum", "() Reading from database failed");
    }
  }
  CDS_TRACE(Tools::TraceInfo3, "GetFirmwareEnum", "()");
  return firmwareEnum;
}

}  // namespace CDS
