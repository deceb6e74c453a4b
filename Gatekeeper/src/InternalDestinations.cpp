// The search for an internal destination of a dialled number: a user with all his devices, or a group
// whose members' devices are rung by the group's delivery mode.
#include <sstream>
#include <set>

#include "Gatekeeper/DeviceImpl.h"
#include "ResolveInternal.h"

namespace VkGk {

using namespace Internal;
namespace RR = VkTCL::ResolveResults;
using namespace SConfigStore::STarvoServer;

namespace {

const char* MatchTypeName(int type) {
  switch (type) {
    case 0: return "UserNumber";
    case 1: return "GroupNumber";
    case 3: return "GroupName";
    case 4: return "GroupIntName";
    case 5: return "UserName";
    case 6: return "UserIntName";
    case 7: return "UserH323Alias";
    case 8: return "SIPUserID";
    case 9: return "UserMobile";
    default: return "";
  }
}

const char* DeliveryName(int mode) {
  static const char* const names[] = {"Parallel", "Random", "RoundRobin", "Sequential"};
  return mode >= 0 && mode < 4 ? names[mode] : "";
}

const char* DeliveryStepName(int mode) {
  static const char* const names[] = {"parallel", "random", "round robin", "sequential"};
  return mode >= 0 && mode < 4 ? names[mode] : "";
}

bool IsUserMatch(int type) { return type == 0 || (type >= 5 && type <= 9); }
bool IsGroupMatch(int type) { return type == 1 || type == 3 || type == 4; }

VkTCL::SAddressParams WithName(const VkTCL::SAddressParams& address, const std::wstring& name) {
  VkTCL::SAddressParams out(address);
  out.SetName(name);
  return out;
}

std::string EntriesText(const VkTCL::SResolveAddressParams::SResolvedDeviceList& list, size_t from) {
  std::string text;
  for (size_t i = from; i < list.size(); ++i) {
    text += ' ';
    text += N(list[i].Print());
  }
  return text;
}

}  // namespace

namespace Internal {
SHeldDevices::~SHeldDevices() {
  for (SDeviceImpl* device : list) VK_DECREF(device);
}
}  // namespace Internal

std::vector<SDeviceImpl*> SGatekeeperImpl::EntityDevicesInOrder(int entityType, int entityId, bool includeCTI,
                                                                 size_t limit) {
  std::vector<SDeviceImpl*> out;
  GK_LOCK(*this);
  auto& table = entityType == VkTCL::EntityType::Client ? users : trunks;
  auto it = table.find(entityId);
  if (it == table.end()) return out;
  for (SDeviceImpl* device : it->second)
    if (VkTCL::IsReadable(device) && (includeCTI || !device->IsCTI())) {
      VK_INCREF(device);  // the caller's (an SHeldDevices gives them back)
      out.push_back(device);
      if (out.size() == limit) break;
    }
  return out;
}

int SGatekeeperImpl::SelectIntDest(SResolveAddressParamsImpl& p, bool dialingIsTrunk, int dialingId, bool& mobile) {
  const unsigned long trace = static_cast<unsigned long>(p.GetTraceId());
  const char* name = "SGkImpl::SelectIntDest";
  mobile = false;
  int result = RR::Success;
  const std::wstring number = p.GetSrvCalledAddr().GetAddress();
  const bool callingChanged = p.GetCallingAddress().GetAddress() != p.GetSrvCallingAddr().GetAddress();
  try {
    [&] {
      bool ambiguous = false;
      CMNumberOwnerListPrimaryCollection owners(true);
      const int uid = Cds().GetUserIDByNumber(number, ambiguous, owners);
      if (ambiguous) {
        if (!p.GetSrvCalledAddr().GetComplete()) {
          VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name,
                   "() found more than one possible internal match in user public number mapping list, need more "
                   "digits");
          result = RR::Ambiguous;
          return;
        }
        if (callingChanged) {
          VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name,
                   "() found more than one possible internal match in user public number mapping list, but called "
                   "address is already complete!");
          result = RR::Ambiguous;
          return;
        }
      } else if (uid > 0) {
        if (!p.IsCalledAddrOwn()) p.SetCalledAddrOwn(true);
        VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name, "() address matches by: UserNumber");
        result = HandleUsrMatch(p, owners);
        return;
      }
      int hits = 0;
      bool own = false;
      CMTarvoServerFacade facade = Cds().GetServerFacade();
      owners = facade.GetMatchingNumberOwners(dialingId, dialingIsTrunk ? 1 : 0, number, true, true,
                                              p.GetRetryStep() == 0, hits, own);
      if (!p.IsCalledAddrOwn()) p.SetCalledAddrOwn(own);
      const int count = owners.IsNull() ? 0 : owners.get_Count();
      if (hits == 0 && count == 0) {
        VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name,
                 "() found no hits for internal destination " << N(number));
        result = RR::NoResolution;
        return;
      }
      if (hits > 1 || (hits == 1 && count == 0)) {
        if (!p.GetSrvCalledAddr().GetComplete()) {
          VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name,
                   "() found " << hits << " possible internal matches, need more digits");
          result = RR::Ambiguous;
        } else if (callingChanged) {
          VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name,
                   "() found " << hits << " possible internal matches, but called address is already complete!");
          result = RR::Ambiguous;
        } else {
          result = RR::NoResolution;
        }
        return;
      }
      const CMNumberOwnerListEntry first = owners.get_Item(0);
      if (!first.get_NumberAccessGranted()) {
        VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name, "() no permission to call " << N(number));
        result = RR::PermissionDenied;
        return;
      }
      const int type = first.get_MatchType();
      if (IsUserMatch(type)) {
        VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name, "() address matches by: " << MatchTypeName(type));
        if (type == 9) mobile = true;
        result = HandleUsrMatch(p, owners);
      } else if (IsGroupMatch(type)) {
        const int mode = first.get_IsCallingTypeNull() ? -1 : first.get_CallingType();
        VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name,
                 "() address matches by " << MatchTypeName(type) << ", delivery: " << DeliveryName(mode));
        int groupId = 0;
        result = HandleGrpMatch(p, owners, groupId);
      } else {
        result = RR::Success;
      }
    }();
  } catch (const SConfigStore::CMException& e) {
    VK_TRACE(Tools::TraceError, TraceAdr(), this, trace, name, "() " << Ex(e));
    result = RR::Failure;
  }
  VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name, "() result=" << ResultName(result));
  return result;
}

int SGatekeeperImpl::HandleUsrMatch(SResolveAddressParamsImpl& p, const CMNumberOwnerListPrimaryCollection& owners) {
  const unsigned long trace = static_cast<unsigned long>(p.GetTraceId());
  const char* name = "SGkImpl::HandleUsrMatch";
  int result = RR::NoResolution;
  try {
    if (owners.IsNull() || owners.get_Count() == 0) return RR::NoResolution;
    const CMNumberOwnerListEntry first = owners.get_Item(0);
    if (first.get_IsUserIDNull() || first.get_UserID() == 0) return RR::NoResolution;
    const int userId = first.get_UserID();
    const CMUserEntry user = Cds().GetUsrID(userId, false);
    const std::wstring userName = user.get_Name();
    if (!first.get_NumberAccessGranted()) {
      VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name,
               "() no permission to call internal user " << userId << " " << N(userName));
      return RR::PermissionDenied;
    }
    const int type = first.get_MatchType();
    const bool hasInternal = !first.get_IsInternalNumberNull() && !first.get_InternalNumber().empty();
    const std::wstring internalNumber = hasInternal ? first.get_InternalNumber() : std::wstring();
    const std::wstring called = p.GetSrvCalledAddr().GetAddress();
    const std::wstring matched = first.get_Number();
    if (p.GetSrvCalledAddrInt().IsEmpty()) {
      if ((type == 0 || type == 9) && hasInternal) {
        VkTCL::SAddressParams internal(internalNumber, false);
        internal.SetName(p.GetSrvCalledAddr().GetName());
        p.SetSrvCalledAddrInt(internal);
        if (type == 0 && matched.size() < called.size()) {
          p.SetAdditionalDigits(called.substr(matched.size()));
          VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name,
                   "() found additional dialing digits: " << N(p.GetAdditionalDigits()));
        }
      } else {
        p.SetSrvCalledAddrInt(p.GetSrvCalledAddr());
      }
    }
    if (type == 0 && called.size() < internalNumber.size()) {
      VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name,
               "() found '" << N(internalNumber) << "'. Dialed number '" << N(called)
                            << "' unique, but too short, return 'ambiguous'");
      return RR::Ambiguous;
    }
    const VkTCL::SAddressParams address(type == 0 ? internalNumber : matched, false);
    const bool fax = !user.get_IsFaxTypeNull() && user.get_FaxType() == 2;
    VkTCL::SDevice* calling = p.GetCallingDevice();
    const bool callerIsMEM = VkTCL::IsReadable(calling) && calling->IsMEMDevice();
    {
      SHeldDevices devices(EntityDevicesInOrder(VkTCL::EntityType::Client, userId, true));
      for (SDeviceImpl* device : devices.list) {
        if (type == 9 && !(callerIsMEM && device->IsMEMCompatibleSIP())) continue;
        p.AddRslvdDevInfo(VkTCL::SResolveAddressParams::SResolvedDeviceInfo(device, address, fax));
      }
    }
    if (!p.GetRslvdDevs().empty()) {
      result = RR::Success;
    } else if (type == 9 && callerIsMEM) {
      VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name,
               "() MEM dialed mobile number, no device found, we must fail internal number match to prevent "
               "starting the user's script");
      result = RR::NoResolution;
    } else {
      VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name, "() found logged off user " << userId << " " << N(userName));
      p.SetRslvdUnregUsr(userId);
      result = RR::UserUnregistered;
    }
    if (p.GetSrvCalledAddr().GetName().empty()) p.SetSrvCalledAddr(WithName(p.GetSrvCalledAddr(), userName));
    if (p.GetSrvCalledAddrInt().GetName().empty()) p.SetSrvCalledAddrInt(WithName(p.GetSrvCalledAddrInt(), userName));
  } catch (const SConfigStore::CMException& e) {
    VK_TRACE(Tools::TraceError, TraceAdr(), this, trace, name, "() " << Ex(e));
    result = RR::Failure;
  }
  return result;
}

int SGatekeeperImpl::HandleGrpMatch(SResolveAddressParamsImpl& p, const CMNumberOwnerListPrimaryCollection& owners,
                                    int& groupId) {
  const unsigned long trace = static_cast<unsigned long>(p.GetTraceId());
  const char* name = "SGkImpl::HandleGrpMatch";
  std::vector<int> memberList;  // the members other than the caller, for the call hub's lists
  int result = RR::SuccessGroup;
  groupId = 0;
  try {
    [&] {
      if (owners.IsNull() || owners.get_Count() == 0) {
        result = RR::NoResolution;
        return;
      }
      const CMNumberOwnerListEntry first = owners.get_Item(0);
      groupId = first.get_GroupID();
      p.SetRslvdGroup(groupId);
      const std::wstring groupName = Cds().GetGrpName(groupId, false);
      const std::wstring called = p.GetSrvCalledAddr().GetAddress();
      const std::wstring internalNumber = first.get_IsInternalNumberNull() ? std::wstring() : first.get_InternalNumber();
      if (!internalNumber.empty() && p.GetSrvCalledAddrInt().IsEmpty()) {
        VkTCL::SAddressParams internal(internalNumber, false);
        internal.SetName(p.GetSrvCalledAddr().GetName());
        p.SetSrvCalledAddrInt(internal);
        const std::wstring matched = first.get_Number();
        if (matched.size() < called.size()) {
          p.SetAdditionalDigits(called.substr(matched.size()));
          VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name,
                   "() found additional dialing digits: " << N(p.GetAdditionalDigits()));
        }
      }
      if (p.GetCalledAddress().GetAddressType() != VkTCL::AddressType::Special && called.size() < internalNumber.size()) {
        VK_TRACE(Tools::TraceInfo, TraceAdr(), this, trace, name,
                 "() found '" << N(internalNumber) << "'. Dialed number '" << N(called)
                              << "' unique, but too short, return 'ambiguous'");
        result = RR::Ambiguous;
        return;
      }

      struct Member {
        int id;
        std::wstring number;
      };
      std::vector<Member> members;
      for (int i = 0; i < owners.get_Count(); ++i) {
        const CMNumberOwnerListEntry entry = owners.get_Item(i);
        if (entry.get_IsUserIDNull() || entry.get_UserID() == 0) continue;
        members.push_back({entry.get_UserID(), entry.get_IsInternalNumberNull() ? std::wstring() : entry.get_InternalNumber()});
      }
      const int n = static_cast<int>(members.size());
      const int mode = first.get_IsCallingTypeNull() ? 0 : first.get_CallingType();
      int callerType = 0, callerId = 0;
      VkTCL::SDevice* calling = p.GetCallingDevice();
      if (VkTCL::IsReadable(calling)) calling->GetEntity(callerType, callerId);
      const auto isCaller = [&](int id) { return callerType == VkTCL::EntityType::Client && id == callerId; };
      const auto othersThanCaller = [&] {
        std::vector<int> out;
        for (const Member& m : members)
          if (!isCaller(m.id)) out.push_back(m.id);
        return out;
      };
      const auto userName = [&](int id) { return N(Cds().GetUsrNameByID(id, false)); };

      if (mode != 0) {
        int loggedIn = 0;
        for (const Member& m : members) {
          SHeldDevices devices(EntityDevicesInOrder(VkTCL::EntityType::Client, m.id, true));
          if (!devices.list.empty()) ++loggedIn;
          if (isCaller(m.id)) p.SetCallerInGroup(true);
        }
        VK_TRACE(Tools::TraceInfo, TraceAdr(), this, trace, name,
                 "() group [" << groupId << "] " << N(groupName) << " has " << n
                              << " member(s), currently logged in " << loggedIn << " member(s)");
        p.SetGrpLoggedInMembers(loggedIn);
        if (!p.GetStatusQuery() && loggedIn == 0) {
          memberList = othersThanCaller();
          result = RR::UserUnregistered;
          return;
        }
      }
      if (n == 0) {
        result = RR::UserUnregistered;
        return;
      }

      std::set<int> tried;
      // A random choice may pick a member twice; the bound keeps an unlucky run finite.
      for (int round = 0; round < 64 * n + 64; ++round) {
        int pos = -1;
        if (!p.GetStatusQuery()) {
          switch (mode) {
            case 1:
              pos = GenerateRandomNumber(n);
              break;
            case 2: {
              std::lock_guard<std::mutex> guard(roundRobinLock);
              int& next = roundRobinPositions.try_emplace(groupId, 0).first->second;
              pos = next % n;
              next = (pos + 1) % n;
              break;
            }
            case 3:
              if (p.GetRetryStep() == 0 && tried.empty()) p.SetGrpSeqPos(0);
              pos = ((p.GetGrpSeqPos() % n) + n) % n;
              p.SetGrpSeqPos((pos + 1) % n);
              break;
            default:
              break;
          }
        }
        if (mode == 0 || p.GetStatusQuery()) {
          p.SetGroupCallTimeout(-1);
          std::wstring address;
          for (const Member& m : members)
            if (!m.number.empty()) {
              address = m.number;
              break;
            }
          int lastHandled = 0;
          for (const Member& m : members) {
            if (isCaller(m.id)) {
              VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name,
                       "() skip calling group user " << m.id << " " << userName(m.id));
              continue;
            }
            memberList.push_back(m.id);
            lastHandled = m.id;
            const size_t before = p.GetRslvdDevs().size();
            SHeldDevices devices(EntityDevicesInOrder(VkTCL::EntityType::Client, m.id, true));
            for (SDeviceImpl* device : devices.list)
              p.AddRslvdDevInfo(
                  VkTCL::SResolveAddressParams::SResolvedDeviceInfo(device, VkTCL::SAddressParams(address, false), false));
            if (devices.list.empty())
              VK_TRACE(Tools::TraceInfo, TraceAdr(), this, trace, name,
                       "() found logged off user [" << m.id << "] " << userName(m.id));
            else
              VK_TRACE(Tools::TraceInfo, TraceAdr(), this, trace, name,
                       "() found logged in user [" << m.id << "] " << userName(m.id)
                                                   << EntriesText(p.GetRslvdDevs(), before));
          }
          if (!p.GetRslvdDevs().empty()) {
            result = RR::SuccessGroup;
          } else {
            if (lastHandled != 0) tried.insert(lastHandled);
            result = RR::UserUnregistered;
          }
          break;
        }
        const Member& m = members[static_cast<size_t>(pos)];
        tried.insert(m.id);
        const char* step = DeliveryStepName(mode);
        bool found = false;
        if (isCaller(m.id)) {
          VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name,
                   "() " << step << " delivery at pos " << pos << " - skip calling group user [" << m.id << "] "
                         << userName(m.id));
          result = RR::UserUnregistered;
        } else {
          SHeldDevices devices(EntityDevicesInOrder(VkTCL::EntityType::Client, m.id, true));
          if (devices.list.empty()) {
            VK_TRACE(Tools::TraceInfo2, TraceAdr(), this, trace, name,
                     "() " << step << " delivery at pos " << pos << " - skip logged off group user [" << m.id << "] "
                           << userName(m.id));
            result = RR::UserUnregistered;
          } else {
            for (SDeviceImpl* device : devices.list)
              p.AddRslvdDevInfo(
                  VkTCL::SResolveAddressParams::SResolvedDeviceInfo(device, VkTCL::SAddressParams(m.number, false), false));
            p.SetGroupCallTimeout(first.get_IsCallingTimeoutNull() ? -1 : first.get_CallingTimeout());
            VK_TRACE(Tools::TraceInfo, TraceAdr(), this, trace, name,
                     "() " << step << " delivery at pos " << pos << " - found logged in user [" << m.id << "] "
                           << userName(m.id) << EntriesText(p.GetRslvdDevs(), 0));
            result = RR::SuccessGroup;
            found = true;
          }
          memberList = othersThanCaller();
        }
        if (found) break;
        if (static_cast<int>(tried.size()) + (p.GetCallerInGroup() ? 1 : 0) > n) break;
      }
      p.SetRetryStep(p.GetRetryStep() + static_cast<int>(tried.size()));
      if (result == RR::SuccessGroup) {
        if (p.GetSrvCalledAddr().GetName().empty()) p.SetSrvCalledAddr(WithName(p.GetSrvCalledAddr(), groupName));
        if (p.GetSrvCalledAddrInt().GetName().empty())
          p.SetSrvCalledAddrInt(WithName(p.GetSrvCalledAddrInt(), groupName));
      }
    }();
  } catch (const SConfigStore::CMException& e) {
    VK_TRACE(Tools::TraceError, TraceAdr(), this, trace, name, "() " << Ex(e));
    result = RR::Failure;
  }
  p.SetUnregGrpMembers(memberList);
  return result;
}

}  // namespace VkGk
