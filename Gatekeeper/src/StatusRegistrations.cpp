// Status-indication registrations: a user's device registers for other users' status (by user ids,
// numbers or a resource list), deregisters, or asks once to hear when a busy user becomes free. Every
// registration answers with the current status of the users asked for.
#include <algorithm>
#include <map>
#include <sstream>

#include "Gatekeeper/DeviceImpl.h"
#include "Gatekeeper/GatekeeperImpl.h"
#include "GkInternal.h"
#include "VkTCL/StatusIndReqEntry.h"
#include "velklib/Ref.h"

namespace VkGk {

using namespace Internal;
using SConfigStore::CMMatchingNumberOwnerRequest;
using SConfigStore::CMMatchingNumberOwnerRequestList;

namespace {

// Signal kind handed to GetSignalSenders; the list that comes back decides whose status
// RegStatusIndReqForIDs reports.
constexpr int kStatusSignal = 1;

// The user a device is registered for, or 0 when it is not registered for a user.
int DeviceUser(VkTCL::SDevice* device) {
  // Readability is tested before the first call on the pointer. A failed GetEntity and an entity
  // other than a client both give 0, so callers need only one test for "no user".
  if (!VkTCL::IsReadable(device)) return 0;
  int type = 0, id = 0;
  if (device->GetEntity(type, id) != 0 || type != VkTCL::EntityType::Client) return 0;
  return id;
}

// Builds one lookup of a number as seen by the given user, matching public and internal numbers
// alike. The owner is filled in later, when a whole list of requests goes to the server in one
// call, and is then read with OwnerOf.
CMMatchingNumberOwnerRequest OwnerRequest(int userId, const std::wstring& number) {
  CMMatchingNumberOwnerRequest request;
  request.set_CallingPartyID(userId);
  request.set_CallingPartyType(0);
  request.set_Number(number);
  request.set_IncludePublicNumbers(true);
  request.set_IncludeInternalNumbers(true);
  return request;
}

// The owner of a resolved number: the first hit decides, and only a user's own number kinds count.
int OwnerOf(const CMMatchingNumberOwnerRequest& request) {
  // Every doubtful result ends as 0: no hits, an empty collection, or a first entry with a null
  // match type or null user id. Later entries are not tried: with a first hit of type 1 and a
  // second of type 0, the number still counts as unknown.
  if (request.get_PossibleHits() <= 0) return 0;
  SConfigStore::STarvoServer::CMNumberOwnerListPrimaryCollection owners = request.get_PrimaryCollection();
  if (owners.get_Count() == 0) return 0;
  SConfigStore::STarvoServer::CMNumberOwnerListEntry first = owners.get_Item(0);
  if (first.get_IsMatchTypeNull() || first.get_IsUserIDNull()) return 0;
  const int type = first.get_MatchType();
  return type == 0 || type == 5 || type == 6 || type == 7 ? first.get_UserID() : 0;
}

// Used for trace text only. The exception is swallowed here so that a failed name lookup leaves a
// gap in the trace instead of ending the registration that is being traced.
std::string UserNameOf(int userId) {
  try {
    return N(Cds().GetUsrNameByID(userId, false));
  } catch (const SConfigStore::CMException&) {
    return std::string();
  }
}

// The counter is unsigned, so a negative delta works by wraparound: -3 becomes 4294967293, and
// adding that modulo 2^32 takes 3 away. Without a counter object nothing happens.
void MoveRegisteredCounter(int delta) {
  if (std::atomic<uint32_t>* counter = GlobalPerfCounter(24)) counter->fetch_add(static_cast<uint32_t>(delta));
}

}  // namespace

// Uses this, so it works only inside member functions, and fn must be a string literal because it
// is joined to the prefix at compile time. It traces with id 0; the temporary registrations call
// VK_TRACE directly to pass their own trace id.
#define SR_TRACE(level, fn, message) \
  VK_TRACE((level), SGatekeeperImpl::TraceStatInd(), this, 0, "SGkImpl::" fn, message)

// Common end of all the lasting registrations: the number and list variants resolve their input to
// user ids and then call this. Pairs are appended to answer in ascending id order, one for each id
// in the set, and what answer already holds is kept.
int SGatekeeperImpl::RegStatusIndReqForIDs(VkTCL::SDevice* device, std::set<int>* userIds,
                                           std::vector<VkTCL::SUserStatusPair>* answer) {
  GK_LOCK(*this);
  const int user = DeviceUser(device);
  auto* impl = dynamic_cast<SDeviceImpl*>(device);
  if (user == 0 || !impl || !userIds || !answer) return VkTCL::ResolveResult::InvalidArg;
  try {
    SConfigStore::STarvoServer::CMUserEntry entry = Cds().GetUsrID(user, false);
    // Registration does not depend on the sender list read below: an id missing from that list is
    // still added to the device, and only its answer is Unavailable. Id 0 stands for no user and
    // is never added.
    for (int id : *userIds)
      if (id != 0) impl->AddStatusIndication(id);
    SConfigStore::STarvoServer::CMTarvoServerFacade facade = Cds().GetServerFacade();
    const SConfigStore::CMSIntList senders = entry.GetSignalSenders(facade, kStatusSignal);
    {
      std::ostringstream list;
      WriteIntList(list, senders.Items());
      SR_TRACE(Tools::TraceInfo3, "RegStatusIndReqForIDs",
               "() status senders of " << N(entry.get_Name()) << "(" << user << "): " << list.str());
    }
    for (int id : *userIds) {
      int status = VkTCL::UserStatus::Unavailable;
      if (id != 0 && senders.Contains(id)) {
        // A call outranks the login state, so a user with an active call is reported Active
        // without IsUserLoggedIn being asked. Only users without calls are split into LoggedOn and
        // LoggedOff.
        if (HasUserIdActiveCalls(id, nullptr, 0))
          status = VkTCL::UserStatus::Active;
        else
          status = IsUserLoggedIn(id, nullptr, false) ? VkTCL::UserStatus::LoggedOn : VkTCL::UserStatus::LoggedOff;
      }
      answer->emplace_back(static_cast<uint32_t>(id), status);
      SR_TRACE(Tools::TraceInfo3, "RegStatusIndReqForIDs", "() UserID: " << id << ", Status: " << status);
    }
  } catch (const SConfigStore::CMException& e) {
    SR_TRACE(Tools::TraceError, "RegStatusIndReqForIDs", "() " << Ex(e));
    return VkTCL::ResolveResult::Failure;
  }
  MoveRegisteredCounter(static_cast<int>(userIds->size()));
  SR_TRACE(Tools::TraceInfo3, "RegStatusIndReqForIDs",
           "(" << Describe(device) << ") registered " << userIds->size() << " userIDs");
  PrintRelships();
  return VkTCL::ResolveResult::Success;
}

// Resolves all numbers in one server call, registers the distinct owners, then spreads the
// statuses back over the positions. For numbers owned by 7, nobody and 7, ids is {7} and positions
// holds 7->0 and 7->2, so answer[0] and answer[2] get the pair of user 7 and answer[1] stays (0,
// 0).
int SGatekeeperImpl::RegStatusIndReqForNum(VkTCL::SDevice* device, std::vector<std::wstring>* numbers,
                                           std::vector<VkTCL::SUserStatusPair>* answer) {
  // RegStatusIndReqForIDs takes this lock again further down, so it has to stay one that its
  // holder can enter a second time.
  GK_LOCK(*this);
  if (!numbers || !answer) return VkTCL::ResolveResult::InvalidArg;
  // Done before the device is checked, so answer matches numbers in length on every later return.
  // A pair of (0, 0) marks a number without a status, be it unknown or part of a failed request.
  answer->assign(numbers->size(), VkTCL::SUserStatusPair(0, 0));
  const int user = DeviceUser(device);
  if (user == 0) return VkTCL::ResolveResult::InvalidArg;
  try {
    CMMatchingNumberOwnerRequestList requests;
    for (const std::wstring& number : *numbers) requests.Add(OwnerRequest(user, number));
    // The owners are written into the requests themselves. Request i belongs to number i, which
    // the loop below relies on, so no number may be left out when the list is built.
    if (requests.get_Count() > 0) Cds().GetServerFacade().GetMultipleMatchingNumberOwners(requests);
    std::set<int> ids;
    std::multimap<int, size_t> positions;
    for (size_t i = 0; i < numbers->size(); ++i) {
      const int owner = OwnerOf(requests.get_Item(static_cast<int>(i)));
      if (owner == 0) {
        SR_TRACE(Tools::TraceInfo3, "RegStatusIndReqForNum", "() unknown number " << N((*numbers)[i]));
        continue;
      }
      SR_TRACE(Tools::TraceInfo3, "RegStatusIndReqForNum",
               "() found user " << UserNameOf(owner) << " for number " << N((*numbers)[i]));
      ids.insert(owner);
      positions.emplace(owner, i);
    }
    std::vector<VkTCL::SUserStatusPair> statuses;
    const int result = RegStatusIndReqForIDs(device, &ids, &statuses);
    if (result == VkTCL::ResolveResult::Success)
      for (const VkTCL::SUserStatusPair& pair : statuses) {
        auto range = positions.equal_range(static_cast<int>(pair.first));
        for (auto it = range.first; it != range.second; ++it) (*answer)[it->second] = pair;
      }
    return result;
  } catch (const SConfigStore::CMException& e) {
    SR_TRACE(Tools::TraceError, "RegStatusIndReqForNum", "() " << Ex(e));
    return VkTCL::ResolveResult::Failure;
  }
}

// Works on the entries in place: userId is confirmed, replaced or set to 0, and status is filled
// in at the end. The lock is not held during the lookups here; RegStatusIndReqForIDs takes it for
// the registration itself.
int SGatekeeperImpl::RegStatusIndReqRegCont(VkTCL::SDevice* device, std::list<SStatusIndReqEntry>* entries) {
  const int user = DeviceUser(device);
  if (user == 0 || !entries) return VkTCL::ResolveResult::InvalidArg;
  try {
    CMMatchingNumberOwnerRequestList requests;
    // Runs parallel to requests: requesters[j] is the entry that asked request j, so both must
    // always grow together. The pointers stay valid because they point into a std::list that is
    // not changed in length here.
    std::vector<SStatusIndReqEntry*> requesters;
    for (SStatusIndReqEntry& entry : *entries) {
      if (entry.userId != 0) {
        SR_TRACE(Tools::TraceInfo3, "RegStatusIndReqRegCont", "() userid: " << entry.userId);
        // An own try block for each entry, so that one user id that cannot be read costs only that
        // entry and the rest of the list goes on.
        try {
          SConfigStore::STarvoServer::CMUserEntry owner = Cds().GetUsrID(entry.userId, false);
          SConfigStore::STarvoServer::CMInternalNumberPrimaryCollection numbers = owner.get_InternalNumberEntryCollection();
          bool owns = false;
          // The given user id is trusted only if one of that user's internal numbers equals the
          // entry's number exactly. The loop stops at the first match.
          for (int i = 0; i < numbers.get_Count() && !owns; ++i) owns = numbers.get_Item(i).get_Number() == entry.number;
          if (!owns) {
            // Cleared before the lookup, so that an entry whose number turns out to have no owner
            // stays at 0 and is not registered under the old user.
            entry.userId = 0;
            requests.Add(OwnerRequest(user, entry.number));
            requesters.push_back(&entry);
            SR_TRACE(Tools::TraceInfo3, "RegStatusIndReqRegCont",
                     "() number " << N(entry.number) << " needs to be resolved (given user does not have it)");
          }
        } catch (const SConfigStore::CMException& e) {
          SR_TRACE(Tools::TraceWarning, "RegStatusIndReqRegCont", "() Exception " << Ex(e));
          // With 0 the entry drops out of the registration below. It is not queued either, so its
          // number is not looked up.
          entry.userId = 0;
        }
      } else {
        requests.Add(OwnerRequest(user, entry.number));
        requesters.push_back(&entry);
        SR_TRACE(Tools::TraceInfo3, "RegStatusIndReqRegCont",
                 "() number " << N(entry.number) << " needs to be resolved (no userid)");
      }
    }
    if (requests.get_Count() > 0) {
      Cds().GetServerFacade().GetMultipleMatchingNumberOwners(requests);
      for (int j = 0; j < requests.get_Count(); ++j) {
        SStatusIndReqEntry& entry = *requesters[static_cast<size_t>(j)];
        const int owner = OwnerOf(requests.get_Item(j));
        if (owner == 0) {
          SR_TRACE(Tools::TraceInfo3, "RegStatusIndReqRegCont", "() unknown number " << N(entry.number));
          continue;
        }
        entry.userId = owner;
        SR_TRACE(Tools::TraceInfo3, "RegStatusIndReqRegCont",
                 "() found user " << owner << " " << UserNameOf(owner) << " for number " << N(entry.number));
      }
    }
    std::set<int> ids;
    // Several entries may lead to the same user, who is registered once but has to be reported to
    // each of them. Entries for users 12, 12 and 15 give ids {12, 15}, and the one status of 12 is
    // written to both of its entries.
    std::multimap<int, SStatusIndReqEntry*> byId;
    for (SStatusIndReqEntry& entry : *entries) {
      // Unresolved entries are passed over, and their status field keeps the value the caller put
      // there.
      if (entry.userId == 0) continue;
      ids.insert(entry.userId);
      byId.emplace(entry.userId, &entry);
      SR_TRACE(Tools::TraceInfo3, "RegStatusIndReqRegCont", "() add userid " << entry.userId << " to rel. check list.");
    }
    std::vector<VkTCL::SUserStatusPair> statuses;
    const int result = RegStatusIndReqForIDs(device, &ids, &statuses);
    if (result == VkTCL::ResolveResult::Success)
      for (const VkTCL::SUserStatusPair& pair : statuses) {
        auto range = byId.equal_range(static_cast<int>(pair.first));
        for (auto it = range.first; it != range.second; ++it) it->second->status = pair.second;
      }
    SR_TRACE(Tools::TraceInfo3, "RegStatusIndReqRegCont", "() done");
    return result;
  } catch (const SConfigStore::CMException& e) {
    SR_TRACE(Tools::TraceWarning, "RegStatusIndReqRegCont", "() Exception " << Ex(e));
    return VkTCL::ResolveResult::Failure;
  }
}

int SGatekeeperImpl::DeRegStatIndReq(VkTCL::SDevice* device, std::set<int>* userIds) {
  // The cast reads the object, so it is tried only on a readable pointer. All arguments are
  // checked before the lock is taken, and an empty set is refused here, whereas registering
  // accepts one.
  auto* impl = VkTCL::IsReadable(device) ? dynamic_cast<SDeviceImpl*>(device) : nullptr;
  if (!impl || !userIds || userIds->empty()) {
    SR_TRACE(Tools::TraceWarning, "DeRegStatIndReq", "() Invalid Arg");
    return VkTCL::ResolveResult::InvalidArg;
  }
  GK_LOCK(*this);
  for (int id : *userIds) impl->RemoveStatusIndication(id);
  // The size is cast to int before the minus, because negating the unsigned size would wrap.
  MoveRegisteredCounter(-static_cast<int>(userIds->size()));
  PrintRelships();
  SR_TRACE(Tools::TraceInfo3, "DeRegStatIndReq",
           "(" << Describe(device) << ") deregistered " << userIds->size() << " userIDs");
  return VkTCL::ResolveResult::Success;
}

// Records the wish on both sides: the device remembers the watched user, and tempRegistrations
// lists, under the watched user, the ids of the receiving users. DropTempRegistrationsOf starts
// from the first to clean up the second.
int SGatekeeperImpl::RegTempStatusIndReq(VkTCL::SDevice* device, int userId, unsigned long traceId) {
  GK_LOCK(*this);
  const int receiver = DeviceUser(device);
  auto* impl = dynamic_cast<SDeviceImpl*>(device);
  if (receiver == 0 || !impl || userId == 0) return VkTCL::ResolveResult::InvalidArg;
  try {
    impl->AddTempStatusIndication(userId);
    // One entry a receiver and watched user, however many devices either has.
    auto once = [&](int watched) {
      // Indexing creates an empty list for a user nobody has waited for yet; the receiver is then
      // added, so no empty list is left behind.
      std::vector<int>& list = tempRegistrations[watched];
      if (std::find(list.begin(), list.end(), receiver) == list.end()) list.push_back(receiver);
    };
    once(userId);
    // A device listed under userId can report another client as its entity, and the receiver is
    // then listed under that id too. If a device of user 10 reports 14, the receiver ends up under
    // both 10 and 14; if it reports 10, the second call adds nothing. CTI devices are left out.
    auto devices = users.find(userId);
    if (devices != users.end())
      for (SDeviceImpl* each : devices->second) {
        if (!VkTCL::IsReadable(each) || each->IsCTI()) continue;
        int type = 0, id = 0;
        if (each->GetEntity(type, id) != 0 || type != VkTCL::EntityType::Client || id == 0) continue;
        once(id);
        VK_TRACE(Tools::TraceInfo3, TraceStatInd(), this, traceId, "SGkImpl::RegTempStatusIndReq",
                 "() Register temp. stat. sign. from User " << id << " (" << UserNameOf(id) << ") to device "
                                                            << Describe(device));
      }
    VK_TRACE(Tools::TraceInfo3, TraceStatInd(), this, traceId, "SGkImpl::RegTempStatusIndReq",
             "() Register temp. stat. sign. from User " << userId << " " << N(Cds().GetUsrNameByID(userId, false))
                                                        << ") to device " << Describe(device));
  } catch (const SConfigStore::CMException& e) {
    VK_TRACE(Tools::TraceError, TraceStatInd(), this, traceId, "SGkImpl::RegTempStatusIndReq", "() " << Ex(e));
    return VkTCL::ResolveResult::Failure;
  }
  return VkTCL::ResolveResult::Success;
}

// Takes no lock itself, while the other methods touch tempRegistrations under the gatekeeper's
// lock, so the caller must already hold it.
void SGatekeeperImpl::DropTempRegistrationsOf(SDeviceImpl* released) {
  for (int user : released->GetTempStatusIndications()) {
    auto entries = tempRegistrations.find(user);
    if (entries == tempRegistrations.end()) continue;
    // A receiver keeps the entry while one of his other registered devices still waits for the user.
    auto waits = [&](int receiver) {
      auto receivers = users.find(receiver);
      if (receivers == users.end()) return false;
      // The released device still carries its own indication at this point and has to be skipped,
      // or it would keep the entry alive itself. A device must also still be in devices before it
      // is looked into.
      for (SDeviceImpl* each : receivers->second)
        if (each != released && devices.count(each) && VkTCL::IsReadable(each) &&
            each->GetTempStatusIndications().count(user))
          return true;
      return false;
    };
    std::vector<int>& list = entries->second;
    // All receivers of the watched user are tested, not just the one who had the released device.
    // With receivers {3, 4}, where 3 has no other waiting device and 4 still has one, the list
    // becomes {4}.
    list.erase(std::remove_if(list.begin(), list.end(), [&](int receiver) { return !waits(receiver); }), list.end());
    // This destroys the vector that list refers to, so list must not be used after it.
    if (list.empty()) tempRegistrations.erase(entries);
    released->RemoveTempStatusIndication(user);
    SR_TRACE(Tools::TraceInfo3, "ReleaseDevice",
             "() removed temp. stat. sign. from User " << user << " to released device " << Describe(released));
  }
}

// Counts receiving users, not devices. It searches instead of indexing, so that asking about a
// user creates no entry for him.
size_t SGatekeeperImpl::GetTempRegistrationCount(int userId) {
  GK_LOCK(*this);
  auto entries = tempRegistrations.find(userId);
  return entries == tempRegistrations.end() ? 0 : entries->second.size();
}

// Resolves the address as if the device were dialling it and registers for the user found, through
// the overload that takes a user id. The userId pointer may be null.
int SGatekeeperImpl::RegTempStatusIndReq(VkTCL::SDevice* device, const std::wstring& address, int* userId,
                                         unsigned long traceId) {
  // Without the gatekeeper's lock: a resolution takes its turn first and the gatekeeper's lock inside
  // it, never the other way round; the registration below takes the lock itself.
  if (DeviceUser(device) == 0) return VkTCL::ResolveResult::InvalidArg;
  // The record's reference goes however the resolution ends.
  auto params = Tools::SRef<VkTCL::SResolveAddressParams>::Adopt(
      CreateResolveAddrParams(static_cast<int>(traceId), nullptr, VK_HERE), VK_HERE);
  if (!params) {
    VK_TRACE(Tools::TraceError, TraceStatInd(), this, traceId, "SGkImpl::RegTempStatusIndReq", "() no resolve record");
    return VkTCL::ResolveResult::Failure;
  }
  try {
    params->SetOrigMediaInfo(VkTCL::SMediaChannelInfoList(true, true, true));
    VkTCL::SAddressParams called(address, false);
    params->SetCalledAddress(called);
    params->SetCallingDevice(device);
    params->SetDialingDevice(device);
    int result = ResolveAddress(params.Get(), nullptr);
    // An unregistered user is accepted as well, since he can be waited for without having a
    // device. Any other result goes back to the caller with nothing registered.
    if (result == VkTCL::ResolveResult::Success || result == VkTCL::ResolveResult::UserUnregistered) {
      VkTCL::SResolveAddressParams::SResolvedDeviceList& resolved = params->GetRslvdDevs();
      if (!resolved.empty()) {
        // Only the first resolved device decides whose status is watched, even if the address
        // leads to several.
        const int owner = DeviceUser(resolved.front().GetDevice());
        if (owner != 0) {
          if (RegTempStatusIndReq(device, owner, traceId) == VkTCL::ResolveResult::Success && userId) *userId = owner;
        } else if (userId) {
          *userId = 0;
        }
      } else if (const int unregistered = params->GetRslvdUnregUsr(); unregistered != 0) {
        // The registration's result replaces that of the resolution, so a caller sees Success here
        // and not UserUnregistered once the registration has worked.
        result = RegTempStatusIndReq(device, unregistered, traceId);
        if (result == VkTCL::ResolveResult::Success && userId) *userId = unregistered;
      }
    }
    return result;
  } catch (const SConfigStore::CMException& e) {
    VK_TRACE(Tools::TraceError, TraceStatInd(), this, traceId, "SGkImpl::RegTempStatusIndReq", "() " << Ex(e));
    return VkTCL::ResolveResult::Failure;
  }
}

}  // namespace VkGk
