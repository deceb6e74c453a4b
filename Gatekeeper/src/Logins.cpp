// The logins: a user by Windows account, PIN, MAC address, alias or SIP name, a trunk by alias or SIP
// name, the login id of a Windows-authenticated client, and what a successful login records.
#include <algorithm>
#include <cstdint>

#include <boost/regex.hpp>

#include "Gatekeeper/DeviceImpl.h"
#include "Gatekeeper/GatekeeperImpl.h"
#include "Gatekeeper/GkServices.h"
#include "Gatekeeper/SettingNames.h"
#include "GkInternal.h"
#include "velklib/Ref.h"
#include "velklib/String.h"

namespace VkGk {

using namespace Internal;
using namespace SConfigStore;
using namespace SConfigStore::STarvoServer;
using VkTCL::DeviceType;
namespace RR = VkTCL::ResolveResults;

namespace {

// Compares a PIN in a time that does not depend on where the texts differ.
bool SamePin(const std::wstring& stored, const std::wstring& given) {
  const size_t length = std::max(stored.size(), given.size());
  // The length difference seeds the result because a missing character is read as 0 below, so a
  // text that merely ends in extra zero characters would otherwise compare equal. With "1234"
  // stored and "12" given it starts at 4 ^ 2 = 6 and can no longer return to 0, since the loop
  // only ORs bits in.
  uint32_t difference = static_cast<uint32_t>(stored.size() ^ given.size());
  for (size_t i = 0; i < length; ++i) {
    const wchar_t a = i < stored.size() ? stored[i] : 0;
    const wchar_t b = i < given.size() ? given[i] : 0;
    difference |= static_cast<uint32_t>(a ^ b);
  }
  return difference == 0;
}

// A store look-up: false for "not found", including a store exception (traced at level 4).
template <class Entry, class Load>
bool Lookup(const void* object, const char* name, Entry& out, Load load) {
  // The look-up is passed in as a callable so that it runs inside this try block. After an
  // exception the entry keeps whatever it held before, so callers must test the result before they
  // read the entry.
  try {
    out = load();
  } catch (const CMException& e) {
    GK_TRACE(Tools::TraceInfo, object, name, "() " << Ex(e));
    return false;
  } catch (const std::exception& e) {
    GK_TRACE(Tools::TraceInfo, object, name, "() " << e.what());
    return false;
  }
  // A look-up that returns normally may still yield a null entry, and that counts as "not found"
  // too.
  return !out.IsNull();
}

// The order of the tests matters: the id is read only once the entry and its id are known not to
// be null. Ids of 0 or below count as no user, which lets 0 stand for "nobody" in the output
// parameters of the login methods.
bool IsUser(const CMUserEntry& user) { return !user.IsNull() && !user.get_IsUserIDNull() && user.get_UserID() > 0; }
bool IsTrunk(const CMPortEntry& trunk) { return !trunk.IsNull() && !trunk.get_IsPortIDNull() && trunk.get_PortID() > 0; }

// A refused login's entity for its event: the one the look-up named, else the user or trunk it found.
void RefusedEntity(const CMUserEntry& user, const CMPortEntry& trunk, int& type, int& id) {
  // An id of 0 means that the look-up named no entity. That happens when FindSIPEntity finds a
  // user whose login type is switched off: its output ids stay 0, but the user entry is filled and
  // can still be named in the event.
  if (id != 0) return;
  if (IsUser(user)) {
    type = VkTCL::EntityType::Client;
    id = user.get_UserID();
  } else if (IsTrunk(trunk)) {
    type = VkTCL::EntityType::Trunk;
    id = trunk.get_PortID();
  }
}

// Up to four numbers; missing parts are 0.
struct SVersion {
  long part[4] = {0, 0, 0, 0};
  friend bool operator<(const SVersion& a, const SVersion& b) {
    // The first differing part decides, and parts compare as numbers, not as text: 7.10 is newer
    // than 7.9 because 10 > 9, and 7.2 equals 7.2.0.0.
    for (int i = 0; i < 4; ++i)
      if (a.part[i] != b.part[i]) return a.part[i] < b.part[i];
    return false;
  }
};
std::ostream& operator<<(std::ostream& out, const SVersion& v) {
  return out << v.part[0] << "." << v.part[1] << "." << v.part[2] << "." << v.part[3] << ".";
}

// Gives the number that EnterClient stores with the user's device record. A SIP client that is a
// MEM device gets 0, the same as a type not listed here.
int DeviceKind(const SDeviceImpl* device) {
  switch (device->GetDeviceType()) {
    case DeviceType::PCClient: return 1;
    case DeviceType::H323Client: return 2;
    case DeviceType::Phone: return 3;
    case DeviceType::Conference: return 4;
    case DeviceType::SIPClient: return device->IsMEMDevice() ? 0 : 5;
    default: return 0;
  }
}

// An entry's own mode 1 demands authentication, mode 2 defers to the global mode, and other values
// do not ask for it. So (2, 1) gives true, while (2, 0) and (0, 1) give false.
bool NeedsAuthentication(int mode, int globalMode) { return mode == 1 || (mode == 2 && globalMode == 1); }

}  // namespace

// Looks the user up by PIN, confirms the PIN, then the lock state, and only then registers the
// device. The user id is filled as soon as a user is found, so a refused login can also return a
// non-zero id; callers must go by the result.
int SGatekeeperImpl::RegUsrPIN(SDeviceImpl* device, const std::wstring& pin, int* userId) {
  GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::RegUsrPIN", "()");
  if (!device || !userId || pin.empty()) return RR::InvalidArg;
  *userId = 0;
  CMUserEntry user;
  int result = RR::AccessDenied;
  if (Lookup(this, "SGkImpl::RegUsrPIN", user, [&] { return Cds().GetUsrPIN(pin, false); }) && IsUser(user)) {
    *userId = user.get_UserID();
    if (!SamePin(user.get_ZanduPinDecrypted(), pin))
      result = RR::AccessDenied;
    else if (user.get_Locked())
      result = RR::AccountDisabled;
    else
      result = RegisterClientData(device, user);
  }
  if (result != RR::Success) LogLoginFailure(result, device, VkTCL::EntityType::Client, *userId, L"", L"");
  return result;
}

// Works like RegUsrPIN, with the MAC address as the sole proof of identity, so the user must also
// have automatic login switched on.
int SGatekeeperImpl::RegUsrMAC(SDeviceImpl* device, const std::wstring& mac, int* userId) {
  GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::RegUsrMAC", "()");
  if (!device || !userId || mac.empty()) return RR::InvalidArg;
  *userId = 0;
  CMUserEntry user;
  if (!Lookup(this, "SGkImpl::RegUsrMAC", user, [&] { return Cds().GetUsrMAC(mac, false); }) || !IsUser(user))
    return RR::AccessDenied;
  *userId = user.get_UserID();
  int result = user.get_Locked() ? RR::AccountDisabled : RR::Success;
  // Comes after the lock test and overrides it: a locked user without automatic login gets
  // AccessDenied, not AccountDisabled.
  if (!user.get_AutoLogin()) result = RR::AccessDenied;
  if (result == RR::Success) result = RegisterClientData(device, user);
  return result;
}

// The device type decides which table is searched: an H.323 client can only become a user, while
// gateways, links and SIP line types can only become a trunk. Other types are refused without a
// look-up. The last parameter is unnamed and has no effect.
int SGatekeeperImpl::RegAlias(SDeviceImpl* device, const std::wstring& alias, int* entityType, int* entityId, int) {
  GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::RegAlias", "()");
  if (!device || !entityType || !entityId || alias.empty()) return RR::InvalidArg;
  *entityType = 0;
  *entityId = 0;
  int result = RR::AccessDenied;
  const int type = device->GetDeviceType();
  if (type == DeviceType::H323Client) {
    CMUserEntry user;
    if (Lookup(this, "SGkImpl::RegAlias", user, [&] { return Cds().GetUsrH323(alias, false); }) && IsUser(user)) {
      *entityType = VkTCL::EntityType::Client;
      *entityId = user.get_UserID();
      if (user.get_Locked())
        result = RR::AccountDisabled;
      else if (!user.get_H323LoginAllowed())
        result = RR::AccessDenied;
      else
        result = RegisterClientData(device, user);
    }
  } else if (type == DeviceType::Gateway || type == DeviceType::Link ||
             (type >= DeviceType::SIPLink && type <= DeviceType::SIPLineMgr)) {
    CMPortEntry trunk;
    if (Lookup(this, "SGkImpl::RegAlias", trunk, [&] { return Cds().GetTrunkName(alias, false); }) &&
        IsTrunk(trunk)) {
      *entityType = VkTCL::EntityType::Trunk;
      *entityId = trunk.get_PortID();
      // A trunk's Enabled flag plays the part that Locked plays for a user, with the opposite
      // sense, and both end in AccountDisabled.
      result = trunk.get_Enabled() ? RegisterTrunkData(device, trunk) : RR::AccountDisabled;
    }
  } else {
    GK_TRACE(Tools::TraceError, this, "SGkImpl::RegAlias", "() invalid device type " << N(VkTCL::DeviceTypeName(type)));
  }
  if (result != RR::Success) LogLoginFailure(result, device, *entityType, *entityId, L"", L"");
  return result;
}

// Maps a Windows account to a user. One account may belong to several users, so the client's name
// settles which is meant; without a name the caller gets the list of candidates and Ambiguous.
// With authenticateOnly set, the user is identified but the device is not entered in any table.
int SGatekeeperImpl::RegUsrSID(SDeviceImpl* device, const std::wstring& sid, const std::wstring& clientName,
                               std::vector<std::wstring>& candidates, int* userId, bool authenticateOnly) {
  GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::RegUsrSID", "()");
  if (!device || !userId || sid.empty()) return RR::InvalidArg;
  *userId = 0;
  std::vector<int> ids;
  try {
    // A store exception leaves the list empty, which matches none of the branches below and so
    // ends as AccessDenied.
    ids = Cds().GetUserIDsByNTAccount(sid);
  } catch (const CMException& e) {
    GK_TRACE(Tools::TraceInfo, this, "SGkImpl::RegUsrSID", "() " << Ex(e));
  }
  int result = RR::AccessDenied;
  CMUserEntry user;
  if (ids.size() == 1) {
    if (Lookup(this, "SGkImpl::RegUsrSID", user, [&] { return Cds().GetUsrID(ids.front(), false); }) && IsUser(user)) {
      // An empty client name accepts the single user found. A name that is given must match, apart
      // from case, even though the account alone is unambiguous.
      if (!clientName.empty() && !EqualsNoCase(clientName, user.get_Name())) {
        GK_TRACE(Tools::TraceWarning, this, "SGkImpl::RegUsrSID",
                 "() user names do not match. Client: " << N(clientName) << ", found via SID: " << N(user.get_Name()));
        result = RR::Failure;
      } else if (user.get_Locked()) {
        result = RR::AccountDisabled;
      } else {
        *userId = ids.front();
        result = RR::Success;
      }
    }
  } else if (ids.size() > 1 && clientName.empty()) {
    // Candidates that cannot be loaded are left out, so the list may be shorter than the number of
    // ids, or even empty.
    for (int id : ids) {
      CMUserEntry candidate;
      if (Lookup(this, "SGkImpl::RegUsrSID", candidate, [&] { return Cds().GetUsrID(id, false); }))
        candidates.push_back(candidate.get_Name());
    }
    result = RR::Ambiguous;
  } else if (ids.size() > 1) {
    result = RR::Failure;
    // The first user whose name matches decides, and a locked match ends the search as well. If
    // none matches, the result stays Failure and the user id 0.
    for (int id : ids) {
      CMUserEntry candidate;
      if (Lookup(this, "SGkImpl::RegUsrSID", candidate, [&] { return Cds().GetUsrID(id, false); }) &&
          EqualsNoCase(candidate.get_Name(), clientName)) {
        user = candidate;
        if (user.get_Locked()) {
          result = RR::AccountDisabled;
        } else {
          *userId = id;
          result = RR::Success;
        }
        break;
      }
    }
  }
  if (result == RR::Success && !authenticateOnly) result = RegisterClientData(device, user);
  // A filled candidate list means that the client can ask again with a name, so this is not
  // recorded as a failed login. The list is appended to and not cleared in this method, so it
  // should arrive empty; old content would suppress the event.
  if (result != RR::Success && candidates.empty()) {
    std::wstring account;
    if (!HostLookupAccount(sid, account)) account = L"<unknown>";
    LogLoginFailure(result, device, VkTCL::EntityType::Client, *userId, account, L"");
  }
  return result;
}

// First half of a two-step login: it checks the Windows account and parks the device in loginIds
// under a new id. The second half is RegSIPLocked, which receives that id as the SIP name and
// moves the waiting device's state to the registering one.
int SGatekeeperImpl::AuthUsrSID(SDeviceImpl* device, const std::wstring& sid, const std::wstring& clientName,
                                std::vector<std::wstring>& candidates, std::wstring* loginId, int* userId) {
  GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::AuthUsrSID", "()");
  if (!device || !loginId || !userId) return RR::InvalidArg;
  int type = 0, id = 0;
  // Both queries return 0 when there is something to report, so 0 means here that an
  // authentication is pending or, below, that an entity is already registered.
  if (device->GetPendingAuth(type, id) == 0) {
    GK_TRACE(Tools::TraceWarning, this, "SGkImpl::AuthUsrSID",
             "() cannot authenticate, another authentication is still pending");
    return RR::Failure;
  }
  if (device->GetEntity(type, id) == 0) {
    GK_TRACE(Tools::TraceWarning, this, "SGkImpl::AuthUsrSID",
             "() cannot authenticate, another entity is already registered");
    return RR::Failure;
  }
  // Runs before the lock is taken, so the store look-ups are not made under the lock of this
  // method. Passing true keeps the device out of the client tables until the login id is used.
  const int result = RegUsrSID(device, sid, clientName, candidates, userId, true);
  if (result != RR::Success) return result;
  GK_LOCK(*this);
  *loginId = NewGUIDString();
  if (loginId->empty()) return RR::Failure;
  // RegSIPLocked builds its search key with the same function. Both sides must keep doing so, or
  // an id handed out here would not be found again.
  const std::wstring key = LoginIdKey(*loginId);
  auto [it, added] = loginIds.emplace(key, device);
  if (!added) {
    // The table holds one reference for its entry. If the key is taken, the old device's reference
    // is given back before the pointer is replaced; the increment after this block then covers the
    // added and the replaced entry alike.
    if (VkTCL::IsReadable(it->second)) VK_DECREF(it->second);
    it->second = device;
  }
  VK_INCREF(device);
  GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::AuthUsrSID",
           "() loginID " << N(*loginId) << " added, " << loginIds.size() << " regs stored.");
  device->SetLoginTime(Tools::STime());
  return RR::Success;
}

int SGatekeeperImpl::RegSIP(SDeviceImpl* device, const std::wstring& name, int* entityType, int* entityId,
                            bool authenticated) {
  GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::RegSIP", "()");
  if (!device || !entityType || !entityId || name.empty()) return RR::InvalidArg;
  // RegSIPLocked changes loginIds and storedLoginIds and expects this lock to be held.
  // RegisterClientData and RegisterTrunkData take it again further down the same call, so the lock
  // has to allow nesting.
  GK_LOCK(*this);
  return RegSIPLocked(device, name, entityType, entityId, authenticated);
}

// Resolves the name in one of two ways, a login id or a SIP or user name, then applies the account
// checks and registers the device as a client or a trunk. Both output ids are reset first; after a
// refusal they may still name the entity found.
int SGatekeeperImpl::RegSIPLocked(SDeviceImpl* device, const std::wstring& name, int* entityType, int* entityId,
                                  bool authenticated) {
  *entityType = 0;
  *entityId = 0;
  int state = RR::Failure;
  CMUserEntry user;
  CMPortEntry trunk;
  const char* fn = "SGkImpl::RegSIP";

  // A name in GUID form is treated as a login id and is not tried as a user or trunk name.
  if (IsGUID(name)) {
    const std::wstring key = LoginIdKey(name);
    auto it = loginIds.find(key);
    if (it == loginIds.end()) {
      // Every failure to find the login id in the store counts as "not found".
      if (Lookup(this, fn, user, [&] { return Cds().GetUsrLoginID(name, false); }) && IsUser(user)) {
        // Remembers which user the stored login id belongs to. This happens before the lock test,
        // so a locked user's id is remembered too.
        storedLoginIds.emplace_back(user.get_UserID(), name);
        *entityId = user.get_UserID();
        *entityType = VkTCL::EntityType::Client;
        state = user.get_Locked() ? RR::AccountDisabled : RR::Success;
      } else {
        state = RR::AccessDenied;
      }
    } else {
      // Copied out of the table entry, because the entry is erased below while the device is still
      // needed.
      SDeviceImpl* waiting = it->second;
      if (!VkTCL::IsReadable(waiting)) {
        state = RR::AccessDenied;
      } else if (waiting->GetIPAddress().GetRawAddress() != device->GetIPAddress().GetRawAddress()) {
        // A login id is bound to the address it was requested from; the same id sent from another
        // address is refused, and the entry stays in the table for the waiting device.
        GK_TRACE(Tools::TraceWarning, this, fn, "() mismatching IP adress in login with ID " << N(name));
        state = RR::AccessDenied;
      } else {
        // State must be taken over, and the pending entity read, before ReleaseRegistration and
        // ReleaseDevice act on the waiting device.
        device->TakeOverFrom(*waiting);
        device->SetRegistrationName(name);
        int pendingType = 0, pendingId = 0;
        waiting->GetPendingAuth(pendingType, pendingId);
        *entityType = pendingType;
        *entityId = pendingId;
        state = RR::Success;
        // This reference keeps the waiting device alive while its registration, its device entry
        // and its login id are removed, as those steps may give up the references held elsewhere.
        // It is dropped once the last of them is done.
        Tools::SRef<SDeviceImpl> waitingRef(waiting, VK_HERE);
        waiting->ReleaseRegistration();
        ReleaseDevice(waiting);
        if (EraseLoginId(name))
          GK_TRACE(Tools::TraceInfo3, this, fn, "() loginID " << N(name) << " removed, " << loginIds.size() << " regs stored.");
        waitingRef.Reset(VK_HERE);
        // The pending authentication supplies just a type and an id, but the checks and the
        // registration below need the full user entry. The login id is already used up here, so
        // after a failure the client needs a new one.
        if (!Lookup(this, fn, user, [&] { return Cds().GetUsrID(*entityId, false); }) || !IsUser(user))
          state = RR::AccessDenied;
      }
    }
  } else {
    bool gateway = false;
    state = FindSIPEntity(name, device->GetDeviceType(), device->IsMEMDevice(), authenticated, user, trunk, entityType,
                          entityId, &gateway);
    // Done before registration, so that the device is registered with its final type.
    // FindSIPEntity only reports the gateway, since CheckSIPLogin calls it without having a
    // device.
    if (gateway) device->SetDeviceType(DeviceType::SIPGateway);
  }
  // FindSIPEntity has already applied these checks to an ordinary name, so only logins by id still
  // need them.
  if (state == RR::Success && IsGUID(name))
    state = SIPEntityState(*entityType, user, trunk, device->IsMEMDevice(), authenticated);
  if (state == RR::Success)
    state = *entityType == VkTCL::EntityType::Client ? RegisterClientData(device, user) : RegisterTrunkData(device, trunk);

  // GkMustAuthenticate asks the client to come back with credentials. It is an ordinary step of a
  // login and is not recorded as a failure.
  if (state != RR::Success && state != GkMustAuthenticate) {
    int type = *entityType, id = *entityId;
    RefusedEntity(user, trunk, type, id);
    LogLoginFailure(state, device, type, id, L"", name);
  }
  return state;
}

// Searches users first, then trunks, and changes no table or device, so CheckSIPLogin can use it
// for a trial run. Inside, Failure means "nothing decided yet" and lets the trunk search go on,
// whereas AccessDenied ends the search.
int SGatekeeperImpl::FindSIPEntity(const std::wstring& name, int type, bool memDevice, bool authenticated,
                                   CMUserEntry& user, CMPortEntry& trunk, int* entityType, int* entityId,
                                   bool* gateway) {
  const char* fn = "SGkImpl::RegSIP";
  int state = RR::Failure;
  *gateway = false;
  if (type == DeviceType::SIPClient || type == DeviceType::PCClient) {
    bool found = false;
    // PC clients and MEM devices log in under the user's name, other SIP clients under the SIP
    // user id. The permission tested afterwards differs accordingly.
    if (type == DeviceType::PCClient || memDevice) {
      GK_TRACE(Tools::TraceInfo3, this, fn, "() check '" << N(name) << "' against user name");
      if (Lookup(this, fn, user, [&] { return Cds().GetUsrName(name, false); }) && IsUser(user)) {
        found = true;
        if (!memDevice && !user.get_TarvoLoginAllowed()) {
          GK_TRACE(Tools::TraceInfo, this, fn, "() username/password authentication disabled, reject login");
          state = RR::AccessDenied;
          // Clearing the flag keeps the output ids at 0, and the AccessDenied set above stops the
          // name from being tried as a trunk.
          found = false;
        }
      }
    } else {
      GK_TRACE(Tools::TraceInfo3, this, fn, "() check '" << N(name) << "' against SIPUserID");
      if (Lookup(this, fn, user, [&] { return Cds().GetUsrSIP(name, false); }) && IsUser(user)) {
        found = true;
        if (!user.get_SIPLoginAllowed()) {
          GK_TRACE(Tools::TraceInfo, this, fn, "() SIP login disabled, reject login");
          state = RR::AccessDenied;
          found = false;
        }
      }
    }
    if (found) {
      *entityId = user.get_UserID();
      *entityType = VkTCL::EntityType::Client;
      state = RR::Success;
    }
  }
  // Reached with Failure if no user matched or if the type is not a client type. A SIP client may
  // therefore turn out to be a trunk, while a PC client whose name is unknown is refused in the
  // last branch.
  if (state == RR::Failure) {
    if (type == DeviceType::SIPClient || type == DeviceType::SIPGateway) {
      if (Lookup(this, fn, trunk, [&] { return Cds().GetTrunkSIP(name, false); }) && IsTrunk(trunk)) {
        *entityId = trunk.get_PortID();
        *entityType = VkTCL::EntityType::Trunk;
        state = RR::Success;
        *gateway = trunk.get_PortBundleType() == 32;
      } else {
        state = RR::AccessDenied;
      }
    } else {
      GK_TRACE(Tools::TraceError, this, fn, "() invalid device type " << N(VkTCL::DeviceTypeName(type)));
      state = RR::AccessDenied;
    }
  }
  // The ids are already filled at this point, so AccountDisabled and GkMustAuthenticate come back
  // together with the entity they concern.
  if (state == RR::Success) state = SIPEntityState(*entityType, user, trunk, memDevice, authenticated);
  return state;
}

// Decides whether an entity that was found may log in now: the account state comes first, then the
// need to authenticate. It reads either the user or the trunk, depending on the type, so the other
// entry may be null.
int SGatekeeperImpl::SIPEntityState(int entityType, const CMUserEntry& user, const CMPortEntry& trunk,
                                    bool memDevice, bool authenticated) {
  const char* fn = "SGkImpl::RegSIP";
  int globalMode = 0;
  try {
    globalMode = Cds().GetGlbCfg(false).get_SIPAuthMode();
  } catch (const CMException& e) {
    GK_TRACE(Tools::TraceInfo, this, fn, "() " << Ex(e));
  }
  if (entityType == VkTCL::EntityType::Client) {
    // Tested before the authenticated flag, so that valid credentials do not let a locked user in.
    if (user.get_Locked()) return RR::AccountDisabled;
    if (authenticated) return RR::Success;
    if (memDevice) {
      GK_TRACE(Tools::TraceInfo, this, fn, "() MEM device, allow login");
      return RR::Success;
    }
    return NeedsAuthentication(user.get_SIPAuthMode(), globalMode) ? GkMustAuthenticate : RR::Success;
  }
  if (!trunk.get_Enabled()) return RR::AccountDisabled;
  if (!authenticated && NeedsAuthentication(trunk.get_SIPAuthMode(), globalMode)) return GkMustAuthenticate;
  return RR::Success;
}

// Tries a SIP login before a device exists, using the device type and user agent in its place. It
// registers nothing. The entity is returned only with AuthenticationRequired, so that the caller
// knows whose credentials to ask for; the other results return 0 for both values.
int SGatekeeperImpl::CheckSIPLogin(const std::wstring& name, int deviceType, const std::wstring& userAgent,
                                  const Tools::SIpAddress& source, int& entityType, int& entityId) {
  entityType = entityId = 0;
  // A login ID is resolved against the device that waits for it, by RegisterSIP.
  if (name.empty() || IsGUID(name)) return VkTCL::RegisterResults::Success;
  CMUserEntry user;
  CMPortEntry trunk;
  bool gateway = false;
  GK_LOCK(*this);
  const int state = FindSIPEntity(name, deviceType, SDeviceImpl::IsMEMUserAgent(userAgent), false, user, trunk,
                                  &entityType, &entityId, &gateway);
  if (state == GkMustAuthenticate) return VkTCL::RegisterResults::AuthenticationRequired;
  // Keeps the entity for the failure event before the output values are cleared.
  int type = entityType, id = entityId;
  entityType = entityId = 0;
  if (state == RR::Success) return VkTCL::RegisterResults::Success;
  RefusedEntity(user, trunk, type, id);
  GK_TRACE(Tools::TraceInfo, this, "SGkImpl::CheckSIPLogin",
           "() SIP login of '" << N(name) << "' from " << source.AddressAsString() << " refused before registration: "
                               << state);
  LogLoginFailure(state, source, deviceType, type, id, L"", name);
  return ToRegisterResult(state);
}

// ---- what a login records ------------------------------------------------------------------------

void SGatekeeperImpl::AddLocation(SDeviceImpl* device, int locationId, bool trace) {
  // The first device of a location also sets up the interest in changes to that location. The
  // store calls come before the device is added, so if one throws, the device is not listed and no
  // reference is taken.
  if (locations.find(locationId) == locations.end()) {
    if (trace)
      GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::RegisterClientData",
               "() first device of location " << locationId << ", register DB change interest");
    CMLocationEntry location = Cds().GetLocID(locationId, false);
    locationInterests[locationId] = Cds().MakeLocationChangeInterest(location);
  }
  locations[locationId].push_back(device);
  VK_INCREF(device);
}

// Runs the checks in order, each only while the result is still Success, and then enters the
// device in the tables. The record collects what was entered, keyed by device, for the later
// release.
int SGatekeeperImpl::RegisterClientData(SDeviceImpl* device, const CMUserEntry& user) {
  GK_LOCK(*this);
  const char* fn = "SGkImpl::RegisterClientData";
  int result = RR::Success;
  SRegistration record;
  CMSGuid guid;
  const int userId = user.IsNull() || user.get_IsUserIDNull() ? 0 : user.get_UserID();
  try {
    // Thrown to leave the block at once; the handler below turns it into InvalidArg.
    if (userId == 0) throw std::invalid_argument("no user id");
    const std::wstring name = user.get_Name();
    const std::wstring shortName = user.get_ShortName();
    if (!LoginsEnabled(userId)) {
      GK_TRACE(Tools::TraceWarning, this, fn, "() No logins allowed");
      result = GkLoginsDisabled;
    }
    // Comes before ReplaceSameIPDevice, so a client that is too old cannot push out the user's
    // existing device.
    if (result == RR::Success && device->GetDeviceType() == DeviceType::PCClient)
      result = CheckClientVersion(device);
    // Must come before the device count. A user with four devices who logs in again from the
    // address of one of them is down to three by the time of the count and is accepted; in the
    // reverse order the old device would fill the last place.
    if (result == RR::Success) ReplaceSameIPDevice(device, user, name);
    if (result == RR::Success) result = CheckUserDeviceCount(device, userId, name);
    // MEM devices need the user's mobile extension permission, except for the user whose short
    // name is "memu".
    if (result == RR::Success && device->IsMEMDevice() && !EqualsNoCase(shortName, L"memu") &&
        !user.get_MobileExtensionEnabled()) {
      GK_TRACE(Tools::TraceWarning, this, fn, "() MEM not enabled for this user");
      result = RR::AccessDenied;
    }
    if (result == RR::Success) guid = EnterClient(device, user, userId, record);
  } catch (const CMException& e) {
    GK_TRACE(Tools::TraceWarning, this, fn, "() failed, " << Ex(e));
  } catch (const std::invalid_argument&) {
    result = RR::InvalidArg;
  }
  bool compatible = true, compatibleSip = false;
  IsCompatibleMEMDevice(&compatible, &compatibleSip, device->GetUserAgent());
  device->SetMEMCompatibility(compatible, compatibleSip);
  device->SetDeviceGuid(guid);
  record.deviceGuid = guid;
  // A refused login leaves nothing behind; a store failure after the checks keeps what was entered,
  // so that the release takes it out again.
  if (result == RR::Success) registrations[device] = record;
  if (result != RR::Success)
    GK_TRACE(Tools::TraceError, this, fn, "() failed, err = " << N(VkTCL::ResolveResultName(result)));
  GK_TRACE(Tools::TraceInfo3, this, fn, "() done");
  return result;
}

int SGatekeeperImpl::CheckClientVersion(SDeviceImpl* device) {
  const char* fn = "SGkImpl::RegisterClientData";
  const std::string minimum = OptionString(Setting::MinimumClientVersion, "");
  if (minimum.empty()) return RR::Success;
  SVersion wanted;
  std::vector<Tools::SString> parts = Tools::SString(minimum).Tokenize(".", true);
  for (size_t i = 0; i < parts.size() && i < 4; ++i) wanted.part[i] = std::atol(parts[i].c_str());
  GK_TRACE(Tools::TraceInfo3, this, fn, "() minimum client version: " << wanted);
  const std::string pattern = OptionString(Setting::RegExClientVersion, Setting::RegExClientVersionDefault);
  try {
    const boost::regex expression(pattern);
    // The text is lower-cased before the search, so a configured pattern has to be written for
    // lower-case letters.
    const std::string text = Tools::ToLower(N(device->GetVersion()));
    boost::smatch match;
    // The pattern may match anywhere in the text. If it does not match, there is no version to
    // compare and the login goes on.
    if (boost::regex_search(text, match, expression)) {
      SVersion current;
      // Group 0 is the whole match, so groups 1 to 4 fill parts 0 to 3. Optional groups that took
      // no part leave their 0.
      for (size_t i = 1; i < match.size() && i <= 4; ++i)
        if (match[i].matched) current.part[i - 1] = std::atol(match[i].str().c_str());
      GK_TRACE(Tools::TraceInfo3, this, fn, "() current client version: " << current);
      if (current < wanted) {
        GK_TRACE(Tools::TraceWarning, this, fn, "() client too old, deny access");
        return RR::AccountDisabled;
      }
    }
  } catch (const std::exception& e) {
    GK_TRACE(Tools::TraceWarning, this, fn,
             "() bad RegExClientVersion '" << pattern << "', version not checked: " << e.what());
  }
  return RR::Success;
}

void SGatekeeperImpl::ReplaceSameIPDevice(SDeviceImpl* device, const CMUserEntry& user, const std::wstring& name) {
  const char* fn = "SGkImpl::RegisterClientData";
  SDeviceImpl* found = nullptr;
  FindSameIPDevice(device, user, &found);
  // FindSameIPDevice hands over a reference along with the pointer. Adopt takes it without adding
  // another, and it keeps the device alive until the final Reset.
  auto same = Tools::SRef<SDeviceImpl>::Adopt(found, VK_HERE);
  if (!same) return;
  GK_TRACE(Tools::TraceInfo, this, fn,
           "() user '" << N(name) << "' already registered from the same ipaddress ("
                       << device->GetIPAddress().AddressAsString()
                       << ") with the following device, which will now be unregistered: " << Describe(same.Get()));
  // Read before the registration is released. A device that logged in by login id carries that id
  // as its registration name, so an entry left under it goes as well.
  const std::wstring sameName = same->GetRegistrationName();
  if (!sameName.empty() && EraseLoginId(sameName))
    GK_TRACE(Tools::TraceInfo3, this, fn,
             "() loginID " << N(sameName) << " removed, " << loginIds.size() << " regs stored.");
  same->ReleaseRegistration();
  ReleaseDevice(same.Get());
  same.Reset(VK_HERE);
}

// Limits a user to four devices, with an exception for QZ470 devices. Below four, and for MEM
// devices, the login passes at once. With four or more and no QZ470 among them, it is refused.
int SGatekeeperImpl::CheckUserDeviceCount(SDeviceImpl* device, int userId, const std::wstring& name) {
  const char* fn = "SGkImpl::RegisterClientData";
  auto mine = users.find(userId);
  const size_t total = mine == users.end() ? 0 : mine->second.size();
  GK_TRACE(Tools::TraceInfo3, this, fn, "() user " << N(name) << " (" << userId << ") has " << total << " devices");
  if (total < 4 || device->IsMEMDevice()) return RR::Success;
  size_t qz470 = 0;
  // The iterator is valid here, because a total of four or more means that the user was found.
  // Unreadable pointers are skipped but still count in the total.
  for (SDeviceImpl* other : mine->second)
    if (VkTCL::IsReadable(other) && EqualsNoCase(other->GetVersion(), L"QZ470")) ++qz470;
  if (qz470 > total) {
    GK_TRACE(Tools::TraceError, this, fn,
             "() User (" << N(name) << ") has " << total << " devices registered of which " << qz470
                         << " are qz470.");
    qz470 = 0;
  }
  if (qz470 == 0) {
    GK_TRACE(Tools::TraceWarning, this, fn, "() max 4 devices per User allowed");
    return RR::UserAlreadyRegistered;
  }
  // Once the user has a QZ470, further ones are accepted beyond four. Another kind of device is
  // accepted only while fewer than three non-QZ470 devices exist: with 4 devices and 1 QZ470, 4 -
  // 1 = 3 refuses it; with 2 of them, 4 - 2 = 2 lets it in.
  if (EqualsNoCase(device->GetVersion(), L"QZ470")) {
    GK_TRACE(Tools::TraceInfo, this, fn, "() allow additional qz470 registration");
  } else if (total - qz470 >= 3) {
    GK_TRACE(Tools::TraceWarning, this, fn,
             "() max 4 devices per User allowed (total devs: " << total << ", qz470: " << qz470 << ")");
    return RR::UserAlreadyRegistered;
  }
  return RR::Success;
}

// Enters the device in the alias, user and location tables and then in the store. The record is
// filled step by step through the reference, so if a store call throws, the caller still knows
// which aliases to take out again.
CMSGuid SGatekeeperImpl::EnterClient(SDeviceImpl* device, const CMUserEntry& user, int userId, SRegistration& record) {
  const std::wstring h323 = !user.get_IsH323AliasNull() ? Tools::ToLowerW(user.get_H323Alias()) : std::wstring();
  std::wstring sip = !user.get_IsSIPUserIDNull() ? Tools::ToLowerW(user.get_SIPUserID()) : std::wstring();
  // Equal names are dropped so that the device is not listed twice under one alias. H.323 alias
  // "Desk1", SIP id "desk1" and registration name "DESK1" all become "desk1" and leave a single
  // entry. Lower-casing the keys also makes aliases independent of case.
  if (sip == h323) sip.clear();
  std::wstring own = Tools::ToLowerW(device->GetRegistrationName());
  if (own == h323 || own == sip) own.clear();
  const std::wstring* chosen[3] = {&h323, &sip, &own};
  // Each table the device enters holds a reference of its own, given back when the device is
  // released from it.
  for (int i = 0; i < 3; ++i) {
    if (chosen[i]->empty()) continue;
    aliases[*chosen[i]].push_back(device);
    VK_INCREF(device);
    record.aliases[i] = *chosen[i];
  }
  users[userId].push_back(device);
  VK_INCREF(device);
  // A user without a location is filed under location 0.
  const int locationId = user.get_IsLocationIDNull() ? 0 : user.get_LocationID();
  record.locationId = locationId;
  AddLocation(device, locationId, true);
  StartDeviceCountTimer();
  device->SetLoginTime(Tools::STime());
  CMTarvoServerFacade facade = Cds().GetServerFacade();
  return facade.AddCurrentUserDevice(userId, device->GetVersion(), Tools::ToWideString(device->GetIPAddress().AddressAsString()),
                                     device->GetLoginIdentity(), CMSDateTime::Now(), device->IsCTI(), DeviceKind(device));
}

// The trunk counterpart of RegisterClientData and EnterClient, without their version and device
// count checks. Store exceptions are traced and the result is still Success, so callers must have
// checked the trunk beforehand.
int SGatekeeperImpl::RegisterTrunkData(SDeviceImpl* device, const CMPortEntry& trunk) {
  GK_LOCK(*this);
  const char* fn = "SGkImpl::RegisterTrunkData";
  SRegistration record;
  const int trunkId = trunk.get_PortID();
  bool entered = false;
  try {
    const std::wstring name = Tools::ToLowerW(trunk.get_Name());
    std::wstring sip = trunk.get_isSIPUserIDNull() ? std::wstring() : Tools::ToLowerW(trunk.get_SIPUserID());
    if (sip == name) sip.clear();
    const std::wstring* chosen[2] = {&name, &sip};
    for (int i = 0; i < 2; ++i) {
      if (chosen[i]->empty()) continue;
      aliases[*chosen[i]].push_back(device);
      VK_INCREF(device);
      record.aliases[i] = *chosen[i];
    }
    trunks[trunkId].push_back(device);
    VK_INCREF(device);
    // Set once the device is in the trunk table. From here on a registration record must exist,
    // even if a later store call throws, or the entries could not be traced back at release.
    entered = true;
    record.locationId = trunk.get_IsLocationIDNull() ? 0 : trunk.get_LocationID();
    AddLocation(device, record.locationId, false);
    StartDeviceCountTimer();
    CMSGuid guid = Cds().GetServerFacade().AddCurrentPortDevice(
        trunkId, device->GetVersion(), Tools::ToWideString(device->GetIPAddress().AddressAsString()),
        device->GetLoginIdentity(), CMSDateTime::Now(), false, 0);
    device->SetDeviceGuid(guid);
    record.deviceGuid = guid;
  } catch (const CMException& e) {
    GK_TRACE(Tools::TraceWarning, this, fn, "() failed, " << Ex(e));
  }
  // The registration stays with the entries made so far, so that the release takes them out again.
  if (entered) registrations[device] = record;
  // A separate block, so that trouble with the performance object does not undo or skip the
  // registration above. The first device of a trunk has the object created; later ones attach to
  // the existing object.
  try {
    auto object = trunkPerfObjects.find(trunkId);
    if (object == trunkPerfObjects.end()) {
      CreateUpdTrunkPerfObject(trunkId);
    } else {
      device->SetTrunkPerfObject(object->second);
      object->second->counter[5].store(1);
      if (trunkTotals) trunkTotals->counter[5].fetch_add(1);
    }
  } catch (const CMException& e) {
    GK_TRACE(Tools::TraceError, this, fn, "() failed, " << Ex(e));
  }
  GK_TRACE(Tools::TraceInfo3, this, fn, "() done");
  return RR::Success;
}

}  // namespace VkGk
