// Placing the outgoing legs of a call and the Notification legs of its call-notification receivers,
// and the helpers the actions use around them: counting legs and group devices, the group channel
// check, disconnecting all legs but two, the DTMF info to the caller.
#include <algorithm>
#include <ostream>
#include <sstream>
#include <set>

#include "Gatekeeper/Bandwidth.h"
#include "PBXControl/CallHub.h"
#include "PBXControl/CtlFsm.h"
#include "PBXControl/PBXCall.h"
#include "PBXControl/PBXEndpoint.h"
#include "PBXControl/PhoneCallHandler.h"
#include "PBXControl/ScrHdlCall.h"
#include "VkTCL/BaseCall.h"
#include "VkTCL/Device.h"
#include "config/CDSManager.h"
#include "seam/Services.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace PBXCtl {

#define OUT_TRACE(level, name, message) \
  VK_TRACE(level, TraceModule(), this, GetCallId(), "SPBXCallHub::" name, message)

namespace {

// The manager set in the services takes precedence over the global one. The result can be null, so
// callers check it.
CDS::SCDSManager* Cache() {
  if (CDS::SCDSManager* m = PBXServices().configCache) return m;
  return CDS::GetCDSManager();
}

std::string N(const std::wstring& s) { return Tools::ToNarrowString(s); }

// Returns the entity id and puts its type into the reference. Without a device, or when GetEntity
// reports an error, both are 0, so callers can test for 0 without looking at the error code.
int EntityOf(VkTCL::SDevice* device, int& type) {
  int id = 0;
  type = 0;
  if (device && device->GetEntity(type, id) != 0) {
    type = 0;
    id = 0;
  }
  return id;
}

}  // namespace

// The mode is unsigned so that one comparison covers both ends: a negative cliMode cast by the
// caller becomes a huge number and prints as unknown instead of indexing before the table.
std::ostream& WriteCLIMode(std::ostream& out, unsigned mode) {
  static const char* const names[] = {"PreferCallingPartyNumber", "PreferRedirectingNumber",
                                      "UseCallingPartyNumberOnly", "UseRedirectingNumberOnly"};
  return out << (mode <= 3 ? names[mode] : "<unknown CLI mode>");
}

// Three-way answer: -1 when there is no cache, no user or no stored value, otherwise the stored
// setting, where callers treat 0 as disabled and 1 as enabled. The cache look-up can throw; both
// callers catch it and go on with their default.
int SPBXCallHub::SecondCallSetting(int userId) {
  CDS::SCDSManager* cache = Cache();
  if (!cache || userId == 0) return -1;
  const SConfigStore::STarvoServer::CMUserEntry user = cache->GetUsrID(userId, false);
  return user.get_IsSecondCallEnabledNull() ? -1 : user.get_SecondCallEnabled();
}

// True means the device must not ring. That takes a client user whose setting is exactly 0 and who
// already has an active call according to the gatekeeper; every doubt, such as a missing setting,
// an exception or no gatekeeper, lets the call through. Voicemail devices are exempt.
bool SPBXCallHub::ProhibitSecondaryCal(VkTCL::SDevice* device) {
  if (!device || device->GetDeviceType() == VkTCL::DeviceTypes::Voicemail) return false;
  int type = 0;
  const int user = EntityOf(device, type);
  if (type != VkTCL::EntityTypes::Client || user == 0) return false;
  // Starts as unknown, so an exception below leaves -1 and the call is delivered.
  int setting = -1;
  try {
    setting = SecondCallSetting(user);
  } catch (const std::exception& e) {
    OUT_TRACE(Tools::TraceWarning, "ProhibitSecondaryCal", "() Exception: " << e.what());
  }
  if (setting != 0) return false;
  VkTCL::SGatekeeper* gk = PBXServices().gatekeeper;
  bool external = false;
  if (!gk || !gk->HasUserIdActiveCalls(user, &external, GetCallId())) return false;
  OUT_TRACE(Tools::TraceInfo3, "ProhibitSecondaryCal", "() secondary call disabled, do not deliver to: " << device);
  return true;
}

// Tells whether at least one logged-in group member has neither rejected nor been found busy.
// Without resolve parameters the answer is false.
bool SPBXCallHub::IsChannelAvailable() {
  if (!resolveParams) return false;
  const SMemberAnswers& known = KnownMemberAnswers();
  // A set, because a member can be in both lists and must count once. Rejected 7 and 8 with busy 8
  // gives 2 unavailable, not 3.
  std::set<int> unavailable(known.rejectedMembers.begin(), known.rejectedMembers.end());
  unavailable.insert(known.busyMembers.begin(), known.busyMembers.end());
  int members = resolveParams->GetGrpLoggedInMembers();
  // The caller cannot be a target of the own group call. With 4 logged in and the caller among
  // them 3 remain, so 2 unavailable members leave a channel and 3 do not.
  if (resolveParams->GetCallerInGroup()) --members;
  return static_cast<int>(unavailable.size()) < members;
}

// Handles a group leg that has ended: takes its device out of activeGroupDevices and, unless the
// user's other devices may go on ringing, ends the user's other legs as well. Calling it changes
// the hub, so it is no plain getter.
int SPBXCallHub::GetNumOfActGCDev(VkTCL::STclCall* leg, int result) {
  // Taken before anything is erased, because the result is worked out from the original count.
  const int d = static_cast<int>(activeGroupDevices.size());
  VkTCL::SDevice* device = leg ? leg->GetDevice() : nullptr;
  int type = 0;
  const int user = EntityOf(device, type);
  if (!device || user == 0) return 0;
  bool secondCalls = false;
  try {
    secondCalls = SecondCallSetting(user) == 1;
  } catch (const std::exception& e) {
    OUT_TRACE(Tools::TraceError, "GetNumOfActGCDev",
              "() could not retrieve secondary call status for Id=" << user << ", CDSErr= " << e.what());
  }
  // Counts the user's devices in the list while the leaving device is still in it, so that one is
  // included; this must run before the erase below.
  int n = 0;
  for (VkTCL::SDevice* d2 : activeGroupDevices) {
    int t = 0;
    if (EntityOf(d2, t) == user && t == VkTCL::EntityTypes::Client) ++n;
  }
  auto it = std::find(activeGroupDevices.begin(), activeGroupDevices.end(), device);
  if (it != activeGroupDevices.end()) {
    activeGroupDevices.erase(it);
    VK_DECREF(device);  // the list's reference, taken when the group call was started
  }
  const int devType = device->GetDeviceType();
  // Decides whether the result concerns one device or the whole user. No answer, unreachable or
  // ignored on one phone says nothing about the user's others. Busy does so only if second calls
  // are enabled and the device is an H323 or SIP client; any other result ends the user's
  // remaining legs.
  const bool othersRing =
      n > 1 && (result == VkTCL::ResultNoAnswer || result == VkTCL::ResultUnreachable || result == VkTCL::ResultCallIgnored ||
                (result == VkTCL::ResultBusy && secondCalls &&
                 (devType == VkTCL::DeviceTypes::H323Client || devType == VkTCL::DeviceTypes::SIPClient)));
  if (othersRing) {
    --n;
  } else {
    for (VkTCL::STclCall* other : Legs()) {
      if (other == leg) continue;
      VkTCL::SDevice* od = other->GetDevice();
      int t = 0;
      if (!od || EntityOf(od, t) != user || t != VkTCL::EntityTypes::Client) continue;
      // The group list and the gatekeeper's active calls are updated only when the leg accepted
      // the disconnect, signalled by 0. The entry is erased together with its reference.
      if (other->SignalDisconnect(VkTCL::ResultTooLate, false, 0, nullptr) == 0) {
        auto found = std::find(activeGroupDevices.begin(), activeGroupDevices.end(), od);
        if (found != activeGroupDevices.end()) {
          activeGroupDevices.erase(found);
          VK_DECREF(od);
        }
        if (VkTCL::SGatekeeper* gk = PBXServices().gatekeeper)
          gk->RemoveActiveCallForUserId(user, other, od, countChannels, GetCallId());
      }
      // The qualified name calls the base class version directly, bypassing any override of
      // OnRemoveCall.
      STclCallHub::OnRemoveCall(other);
    }
  }
  OUT_TRACE(Tools::TraceInfo3, "GetNumOfActGCDev",
            "(" << leg << ") act devices= " << d << ", num of dev for disc user= " << n
                << " -> number of active devices remaining= " << d - n);
  return d - n;
}

// Places one leg per device and reports one result for all: Success as soon as a leg has started,
// otherwise the reason of the first skipped device, or Failure if there was none. An empty list
// returns Unreachable before any state of the hub is touched.
int SPBXCallHub::InitOutgoingCalls(int entityId, int entityType, int groupId,
                                   const VkTCL::SResolveAddressParams::SResolvedDeviceList& devices, bool, bool complete) {
  if (devices.empty()) return VkTCL::ResultUnreachable;
  // The outgoing time-out the machine starts after this counts from here, before any leg can start
  // a time-out of its own.
  if (fsm) fsm->NotePlacing();
  // Skipped devices replace this value only while it is still Failure. A prohibited device
  // followed by a started one gives Busy, then Success; a started one followed by a prohibited one
  // stays Success.
  int result = VkTCL::ResultFailure;
  hasRedirectingParty = false;
  specialCall = false;
  redirectingEntityId = redirectingEntityType = 0;
  redirectingAddress = VkTCL::SAddressParams();
  presentedCallingAddress = VkTCL::SAddressParams();
  lastPresentedCallerAddress = VkTCL::SAddressParams();
  const bool group = groupId != 0;
  for (const auto& target : devices) {
    VkTCL::SDevice* device = target.GetDevice();
    if (!device) continue;
    const bool special =
        resolveParams && (resolveParams->GetCalledAddress().GetAddressType() == VkTCL::AddressTypes::Special ||
                          resolveParams->GetAdditionalDigits().find(L"*24*") != std::wstring::npos ||
                          resolveParams->GetCallType() == VkTCL::CallTypes::Direct ||
                          resolveParams->GetCallType() == VkTCL::CallTypes::Supervisor);
    // Special calls bypass both the second-call check and the exclusion of MEM devices from
    // groups. The member flag outlives this method and makes InitiateCallNotif return at once.
    if (special) {
      specialCall = true;
    } else if (ProhibitSecondaryCal(device)) {
      if (result == VkTCL::ResultFailure) result = VkTCL::ResultBusy;
      continue;
    } else if (group && device->IsMEMDevice()) {
      if (result == VkTCL::ResultFailure) result = VkTCL::ResultUnreachable;
      continue;
    }
    int devType = 0;
    const int devEntity = EntityOf(device, devType);
    OUT_TRACE(Tools::TraceInfo, "InitOutgoingCalls",
              "() resolved script user Id " << scriptEntityId
                                            << (group ? ", called group Id " : ", called enity Id ") << (group ? groupId : entityId)
                                            << (group ? "" : ", called entity type= ") << (group ? std::string() : std::to_string(entityType)));
    SetRedirectingParty(entityId, entityType, group, device, target.GetAddress());
    // The number is converted for this target device into a separate object, so a failed
    // conversion leaves the unconverted address in place.
    if (hasRedirectingParty) {
      VkTCL::SAddressParams converted;
      if (device->ConvertNumber(converted, redirectingAddress, VkTCL::NumConvDirections::OutboundCalling, L"", GetCallId()) == 0)
        redirectingAddress = converted;
    } else {
      redirectingEntityId = redirectingEntityType = 0;
    }
    VkTCL::STclEndpoint* ep = endpoint ? static_cast<VkTCL::STclEndpoint*>(endpoint) : GetPBXEndpoint();
    VkTCL::SBaseCall* deviceCall = nullptr;
    // A device whose call cannot be created is passed over without changing result, so the
    // remaining devices still get their chance.
    if (!ep || ep->OutgoingCall(this, device, &deviceCall, GetCallId()) != 0 || !deviceCall) continue;
    // The device call's reference from OutgoingCall goes once the leg has started it; the leg's own
    // after the hub took it (or gave it up again).
    auto deviceCallRef = Tools::SRef<VkTCL::SBaseCall>::Adopt(deviceCall, VK_HERE);
    deviceCall->SetConnectionId(GetCallId());
    auto* leg = new SPBXCall(deviceCall, false, 0);
    Tools::SRef<SPBXCall> legRef(leg, VK_HERE);
    const uint32_t cdrId = GetCDRCallId();
    leg->callId = static_cast<int>(cdrId);
    // The leg joins the hub before it is started, so signals raised during StartCall find it
    // there; a failed start is undone by OnRemoveCall below.
    AddOutgoingCall(leg, firstCall.entityType, firstCall.entityId);
    VkTCL::SAddressParams called = target.GetAddress();
    // Additional digits go to the called address only when nobody is shown as redirecting.
    // Conference devices are the exception and get the digits in either case.
    if ((!hasRedirectingParty || device->GetDeviceType() == VkTCL::DeviceTypes::Conference) && resolveParams &&
        !resolveParams->GetAdditionalDigits().empty())
      called.Merge(VkTCL::SAddressParams(resolveParams->GetAdditionalDigits(), false));
    // The name is looked for in steps: the target address, then the internal called address, or
    // the other called address if the internal one is empty, and last the configuration cache.
    if (called.GetName().empty() && resolveParams) {
      const VkTCL::SAddressParams& internal = resolveParams->GetSrvCalledAddrInt();
      called.SetName(!internal.IsEmpty() ? internal.GetName() : resolveParams->GetSrvCalledAddr().GetName());
    }
    if (called.GetName().empty()) {
      if (CDS::SCDSManager* cache = Cache()) {
        // The name is an extra: an exception in the cache leaves it empty and must not stop the
        // call from being placed.
        try {
          if (group) called.SetName(cache->GetGrpName(groupId, false));
          else if (entityId != 0 && entityType == VkTCL::EntityTypes::Client) called.SetName(cache->GetUsrNameByID(entityId, false));
        } catch (...) {
        }
      }
    }
    called.SetComplete(complete);
    leg->SetCalledAddress(called);
    // A script leg as originator has its calling address taken from the resolve result; for other
    // calls the new leg is asked for its peer address.
    if (origIsScriptLeg && resolveParams) {
      presentedCallingAddress = resolveParams->GetSrvCallingAddr();
    } else {
      // The hub reads presentedCallingAddress while it answers: the answer must not land in it.
      VkTCL::SAddressParams presented;
      leg->GetPeerAddress(presented);
      presentedCallingAddress = presented;
    }
    // Mode 2 is UseCallingPartyNumberOnly, so here the leg gets no redirecting address at all.
    if (cliMode != 2) leg->SetRedirAddress(redirectingAddress);
    VkTCL::SMediaChannelInfo channel;
    bool haveChannel = false;
    // With a script leg the hub's own channel description is offered as it stands. Otherwise the
    // entry comes from the caller's list, so that the offer carries the caller's data for the
    // resolved codec.
    if (origIsScriptLeg) {
      channel = hubMediaInfo;
      haveChannel = true;
    } else {
      VkTCL::SMediaChannelInfoList list;
      // Failing here or in the codec search ends the whole loop. Both depend on the first call and
      // the hub's codec, not on the target, so further devices would meet the same obstacle.
      // result still tells whether an earlier device was started.
      if (!firstCall.call || firstCall.call->GetMCIList(list) != 0) {
        OUT_TRACE(Tools::TraceError, "InitOutgoingCalls", "() failed to get media channel info from call " << firstCall.call);
        deviceCallRef.Reset(VK_HERE);
        return result;
      }
      haveChannel = list.FindByCodec(hubMediaInfo.codec, channel);
      if (!haveChannel) {
        OUT_TRACE(Tools::TraceError, "InitOutgoingCalls",
                  "(" << N(called.GetAddress()) << ", device " << device << " with media " << list.Size()
                      << " channel(s), resolved codec= " << hubMediaInfo.codec
                      << ") NO matching codec in orignal call media channel info -> abort call!");
        deviceCallRef.Reset(VK_HERE);
        return result;
      }
    }
    if (resolveParams) {
      device->SetCallMediaType(resolveParams->GetCallMediaType());
      if (firstCall.call && firstCall.call->GetDevice()) firstCall.call->GetDevice()->SetCallMediaType(resolveParams->GetCallMediaType());
    }
    {
      std::ostringstream cli;
      WriteCLIMode(cli, static_cast<unsigned>(cliMode));
      OUT_TRACE(Tools::TraceInfo, "InitOutgoingCalls",
                "()\nid:               " << cdrId << "\nDevice:           " << device << "\nCalledAddress:    "
                                         << called << "\nSuppress CLI:     "
                                         << (presentedCallingAddress.IsPresRestricted() ? "YES" : "no")
                                         << "\nCallingPartyAddr: " << presentedCallingAddress
                                         << (hasRedirectingParty ? "\nCLIMode:          " + cli.str() : std::string()));
    }
    // Only the resolved codec is offered, which holds the new leg to the codec that
    // DistributeMInfoB later looks for in its reply.
    VkTCL::SMediaChannelInfoList one;
    one.Add(channel);
    const int started = leg->StartCall(static_cast<int>(cdrId), group ? VkTCL::CallTypes::Group : requestedCallType, &one);
    deviceCallRef.Reset(VK_HERE);
    if (started != 0) {
      OnRemoveCall(leg);
    } else {
      // Only legs that really started enter the list, because GetNumOfActGCDev derives the number
      // of devices still ringing from its size.
      if (group) {
        VK_INCREF(device);  // held by the list until the member leaves or the hub clears it
        activeGroupDevices.push_back(device);
      }
      result = VkTCL::ResultSuccess;
    }
    (void)devEntity;
  }
  return result;
}

// Decides who is shown as having redirected the call, for one target device. It does nothing
// without a script user. Otherwise there are three cases: a group, a destination other than the
// script user, and the script user's own devices. The result lies in hasRedirectingParty and the
// redirecting fields, not in a return value.
void SPBXCallHub::SetRedirectingParty(int entityId, int entityType, bool group, VkTCL::SDevice* device,
                                      const VkTCL::SAddressParams& deviceAddress) {
  const int s = scriptEntityId;
  if (s == 0) return;
  SScriptInfo record;
  // 0 means that record was filled. The start value 1 keeps an empty record from being used when
  // the first call is no SScrHdlCall.
  int found = 1;
  if (origIsScriptLeg) {
    if (auto* scr = dynamic_cast<SScrHdlCall*>(firstCall.call)) found = scr->GetMainScriptInfo(record);
  } else {
    found = GetPreviousScriptInfo(record);
  }
  int devType = 0;
  EntityOf(device, devType);
  // Takes the redirecting party from the script record. A trunk target gets the public number,
  // other targets the internal one, so the address fits the side that will display it.
  auto fromRecord = [&] {
    redirectingEntityId = record.id;
    redirectingEntityType = VkTCL::EntityTypes::Client;
    redirectingAddress = VkTCL::SAddressParams(
        devType == VkTCL::EntityTypes::Trunk ? record.callingPublicNumber : record.calledInternalNumber, true);
    redirectingAddress.SetName(record.userName);
  };
  // True if the record describes the script user and its internal number is that of the target
  // device or of the caller. Such a record shows no real detour: script user 12 with number 200,
  // ringing a device with address 200, has not been redirected by anybody else.
  auto sameScriptUser = [&] {
    const std::wstring& internal = record.calledInternalNumber;
    return record.id == s && (internal == deviceAddress.GetAddress() ||
                              (resolveParams && internal == resolveParams->GetSrvCallingAddr().GetAddress()));
  };
  const bool destIsScriptUser = entityType == VkTCL::EntityTypes::Client && entityId == s;
  if (group) {
    hasRedirectingParty = true;
    redirectingEntityId = s;
    redirectingEntityType = VkTCL::EntityTypes::Client;
    if (origIsScriptLeg) {
      if (found == 0) {
        redirectingAddress = VkTCL::SAddressParams(record.calledInternalNumber, true);
        redirectingAddress.SetName(record.userName);
      }
    } else if (prevResolveParams) {
      redirectingAddress = prevResolveParams->GetSrvCalledAddrInt();
    }
  } else if (entityId != 0 && !destIsScriptUser) {
    hasRedirectingParty = true;
    redirectingEntityId = s;
    redirectingEntityType = VkTCL::EntityTypes::Client;
    // For destinations that are not clients, such as trunks, the record is not consulted: the
    // dialing address is used, or the calling address if that is empty.
    if (entityType != VkTCL::EntityTypes::Client) {
      if (resolveParams)
        redirectingAddress = !resolveParams->GetSrvDialingAddr().IsEmpty() ? resolveParams->GetSrvDialingAddr()
                                                                           : resolveParams->GetSrvCallingAddr();
    } else if (found != 0) {
      if (prevResolveParams) redirectingAddress = prevResolveParams->GetSrvCalledAddrInt();
      else if (resolveParams) redirectingAddress = resolveParams->GetDialingAddress();
    } else if (sameScriptUser()) {
      hasRedirectingParty = false;
    } else {
      fromRecord();
    }
  } else if (destIsScriptUser && found == 0 && !sameScriptUser()) {
    hasRedirectingParty = true;
    fromRecord();
  }
  if (hasRedirectingParty)
    OUT_TRACE(Tools::TraceInfo, "InitOutgoingCalls",
              "() resolved script user Id " << s << ", called enity Id " << entityId << ", called entity type = " << entityType
                                            << ", dest entity type = " << devType << ", redir address " << redirectingAddress);
}

// Starts Notification legs to the devices that are to be told about a call for this user. Returns
// 0 if at least one started, or if the call is special and needs none, and 1 otherwise.
int SPBXCallHub::InitiateCallNotif(int userId) {
  if (specialCall) return 0;
  int answer = 1;
  VkTCL::SGatekeeper* gk = PBXServices().gatekeeper;
  VkTCL::SDeviceSet targets;
  std::set<int> users{userId};
  // The gatekeeper hands over one reference per target; all of them are given back below.
  VkTCL::SDevice* origDevice = firstCall.call ? firstCall.call->GetDevice() : nullptr;
  if (!gk || gk->GetIncomingCallSigTargts(origDevice, &users, &targets, GetCallId()) != 0) {
    OUT_TRACE(Tools::TraceError, "InitiateCallNotif", "() failed to get call signal targets!");
    // References may have been handed over even though the call failed, so they are given back
    // here. Clearing the set afterwards keeps the release at the end from running twice on them.
    for (VkTCL::SDevice* d : targets) VK_DECREF(d);
    targets.clear();
  }
  // Plain pointers without references of their own: they live on those held by targets, which may
  // therefore be released only after the loop over the candidates.
  std::vector<VkTCL::SDevice*> candidates;
  for (VkTCL::SDevice* d : targets) {
    if (!d || d == origDevice) continue;
    // A device that is already a target of the call itself needs no notification, and one in
    // notifyDevices has been served by an earlier run, so calling this method again does not
    // notify it twice.
    if (std::find(resolvedDevices.begin(), resolvedDevices.end(), d) != resolvedDevices.end()) continue;
    if (std::find(notifyDevices.begin(), notifyDevices.end(), d) != notifyDevices.end()) continue;
    VkTCL::SMediaChannelInfo probe;
    // Devices without the resolved codec are dropped here, before a device call and a leg are
    // created for them.
    if (!d->GetSupportedMIList().FindByCodec(hubMediaInfo.codec, probe)) continue;
    candidates.push_back(d);
  }
  VkTCL::STclEndpoint* ep = endpoint ? static_cast<VkTCL::STclEndpoint*>(endpoint) : GetPBXEndpoint();
  for (VkTCL::SDevice* device : candidates) {
    VkTCL::SBaseCall* deviceCall = nullptr;
    if (!ep || ep->OutgoingCall(this, device, &deviceCall, GetCallId()) != 0 || !deviceCall) continue;
    auto deviceCallRef = Tools::SRef<VkTCL::SBaseCall>::Adopt(deviceCall, VK_HERE);
    deviceCall->SetConnectionId(GetCallId());
    auto* leg = new SPBXCall(deviceCall, false, 0);
    Tools::SRef<SPBXCall> legRef(leg, VK_HERE);
    const uint32_t cdrId = GetCDRCallId();
    leg->callId = static_cast<int>(cdrId);
    AddOutgoingCall(leg, firstCall.entityType, firstCall.entityId);
    VkTCL::SAddressParams called;
    if (resolveParams)
      called = !resolveParams->GetSrvCalledAddrInt().IsEmpty() ? resolveParams->GetSrvCalledAddrInt()
                                                               : resolveParams->GetSrvCalledAddr();
    called.SetComplete(true);
    leg->SetCalledAddress(called);
    leg->SetRedirAddress(redirectingAddress);
    VkTCL::SMediaChannelInfoList list;
    VkTCL::SMediaChannelInfo channel;
    bool stop = false;
    if (!firstCall.call || firstCall.call->GetMCIList(list) != 0) {
      OUT_TRACE(Tools::TraceError, "InitiateCallNotif", "() failed to get media channel info from call " << firstCall.call);
      stop = true;
    } else if (!list.FindByCodec(hubMediaInfo.codec, channel)) {
      OUT_TRACE(Tools::TraceError, "InitiateCallNotif",
                "(" << userId << ")\ncalled:    " << called << "\nto device: " << device
                    << "\nNO matching codec in orignal call media channel info -> abort call!");
      stop = true;
    }
    if (stop) {
      // Leaving the loop instead of the method matters: the references in targets still have to be
      // given back below. The missing codec concerns the caller's list, so the other candidates
      // would fail alike.
      deviceCallRef.Reset(VK_HERE);
      break;
    }
    OUT_TRACE(Tools::TraceInfo3, "InitiateCallNotif",
              "(" << userId << ") call notification for\ncalled address: " << called << "\nto device     : " << device);
    VkTCL::SMediaChannelInfoList one;
    one.Add(channel);
    const int started = leg->StartCall(static_cast<int>(cdrId), VkTCL::CallTypes::Notification, &one);
    deviceCallRef.Reset(VK_HERE);
    if (started != 0) {
      OnRemoveCall(leg);
    } else {
      VK_INCREF(device);  // held by the list until the hub clears it
      notifyDevices.push_back(device);
      answer = 0;
    }
  }
  // Covers every target, including those filtered out. Notified devices survive this through the
  // extra reference taken for notifyDevices.
  for (VkTCL::SDevice* d : targets) VK_DECREF(d);
  return answer;
}

// Ends all legs and connector calls except the two given; keep2 may be null to keep just one.
// Signalling comes first for all legs, then the accounting, then the release of bandwidth. With
// late set the legs are only signalled and neither the hub nor the gatekeeper is updated for them.
int SPBXCallHub::DisconnectAllBut2(VkTCL::STclCall* keep1, VkTCL::STclCall* keep2, int result, unsigned extCause, bool late) {
  // The legs disconnected here stay alive until their accounting below is done.
  std::vector<Tools::SRef<VkTCL::STclCall>> remembered;
  for (VkTCL::STclCall* leg : Legs()) {
    if (leg == keep1 || (keep2 && leg == keep2)) continue;
    // A late disconnect keeps the legs in the hub and counts nothing back.
    if (!late) {
      remembered.emplace_back(leg, VK_HERE);
    }
    OUT_TRACE(Tools::TraceInfo3, "DisconnectAllBut2",
              "(" << result << ", " << (late ? "late disconnect" : "") << ") on TCL call " << leg);
    leg->SignalDisconnect(static_cast<VkTCL::CallResult>(result), late, extCause, this);
  }
  // A copy, because the loop below removes entries from connectorCalls, which would invalidate an
  // iterator standing on the removed element.
  std::list<VkTCL::STclCall*> connectors;
  for (VkTCL::STclCall* c : connectorCalls)
    if (c != keep1 && c != keep2) connectors.push_back(c);
  for (VkTCL::STclCall* c : connectors) {
    // Taken off the list before signalling, so anything the disconnect sets off no longer finds it
    // there. The list's reference goes last, as the trace and the signal still use the call.
    connectorCalls.remove(c);
    OUT_TRACE(Tools::TraceInfo3, "DisconnectAllBut2", "(" << result << ", ) on connector call " << c);
    c->SignalDisconnect(static_cast<VkTCL::CallResult>(result), false, 0, this);
    VK_DECREF(c);  // the connector list's reference
  }
  VkTCL::SGatekeeper* gk = PBXServices().gatekeeper;
  for (Tools::SRef<VkTCL::STclCall>& held : remembered) {
    VkTCL::STclCall* leg = held.Get();
    auto* pbx = dynamic_cast<SPBXCall*>(leg);
    const int type = pbx ? pbx->callType : 0;
    VkTCL::SDevice* device = leg->GetDevice();
    // BusyInfoReq and Notification legs are left out of the active call bookkeeping, so nothing is
    // taken back for them at the gatekeeper.
    if (type != VkTCL::CallTypes::BusyInfoReq && type != VkTCL::CallTypes::Notification && device) {
      int et = 0;
      const int user = EntityOf(device, et);
      if (et == VkTCL::EntityTypes::Client && gk) gk->RemoveActiveCallForUserId(user, leg, device, countChannels, GetCallId());
    }
    // The first call and voicemail legs stay in the hub here; the others are removed. The held
    // reference keeps the leg valid until both this and the look at its device are done.
    if (leg != firstCall.call && !(device && device->GetDeviceType() == VkTCL::DeviceTypes::Voicemail)) OnRemoveCall(leg);
    held.Reset(VK_HERE);
  }
  if (SPBXBwLtdCont* container = SPBXBwLtdCont::Instance())
    if (bandwidthAllocations) container->FreeBandwidthEx2C(bandwidthAllocations, keep1, keep2);
  return 0;
}

// Like DisconnectAllBut2, but it also counts down the channels of the devices. Two switches widen
// it: removeFromLists drops the devices from the group and resolved lists, withConnectors ends the
// connector calls too.
int SPBXCallHub::DiscAllBut2DecrCC(VkTCL::STclCall* keep1, VkTCL::STclCall* keep2, int result, int, bool late,
                                   bool removeFromLists, bool withConnectors) {
  // The legs disconnected here stay alive until their accounting below is done.
  std::vector<Tools::SRef<VkTCL::STclCall>> remembered;
  for (VkTCL::STclCall* leg : Legs()) {
    if (leg == keep1 || (keep2 && leg == keep2)) continue;
    if (!late) {
      remembered.emplace_back(leg, VK_HERE);
    }
    leg->SignalDisconnect(static_cast<VkTCL::CallResult>(result), late, 0, this);
  }
  if (withConnectors) {
    // The search restarts from the beginning each time, because OnRemoveCall may alter the list
    // and make iterators stale. The loop ends only when no foreign entry is left, so it relies on
    // OnRemoveCall taking the call out of connectorCalls.
    for (;;) {
      auto it = std::find_if(connectorCalls.begin(), connectorCalls.end(),
                             [&](VkTCL::STclCall* c) { return c != keep1 && c != keep2; });
      if (it == connectorCalls.end()) break;
      VkTCL::STclCall* c = *it;
      OUT_TRACE(Tools::TraceInfo3, "DiscAllBut2DecrCC", "(" << result << ", ) on connector call " << c);
      c->SignalDisconnect(static_cast<VkTCL::CallResult>(result), late, 0, this);
      OnRemoveCall(c);
    }
  }
  VkTCL::SGatekeeper* gk = PBXServices().gatekeeper;
  for (Tools::SRef<VkTCL::STclCall>& held : remembered) {
    VkTCL::STclCall* leg = held.Get();
    auto* pbx = dynamic_cast<SPBXCall*>(leg);
    const int type = pbx ? pbx->callType : 0;
    VkTCL::SDevice* device = leg->GetDevice();
    if (type != VkTCL::CallTypes::BusyInfoReq && type != VkTCL::CallTypes::Notification && device) {
      const bool voicemail = device->GetDeviceType() == VkTCL::DeviceTypes::Voicemail;
      // No channel is counted back for voicemail devices, nor for the first call when it is a
      // script leg. List removal below lies outside this test and so applies to voicemail devices
      // as well.
      if (!voicemail && !(leg == firstCall.call && origIsScriptLeg)) {
        int et = 0;
        const int user = EntityOf(device, et);
        if (et == VkTCL::EntityTypes::Client && gk) gk->RemoveActiveCallForUserId(user, leg, device, countChannels, GetCallId());
        int count = 0;
        device->DecrChannelCount(count, pbx && pbx->inboundTrunk, GetCallId());
      }
      // Each list owns a reference of its own, so a device found in both is released twice, once
      // per erased entry.
      if (removeFromLists) {
        auto g = std::find(activeGroupDevices.begin(), activeGroupDevices.end(), device);
        if (g != activeGroupDevices.end()) {
          activeGroupDevices.erase(g);
          VK_DECREF(device);
        }
        auto r = std::find(resolvedDevices.begin(), resolvedDevices.end(), device);
        if (r != resolvedDevices.end()) {
          resolvedDevices.erase(r);
          VK_DECREF(device);
        }
      }
    }
    if (leg != firstCall.call && !(device && device->GetDeviceType() == VkTCL::DeviceTypes::Voicemail)) OnRemoveCall(leg);
    held.Reset(VK_HERE);
  }
  if (SPBXBwLtdCont* container = SPBXBwLtdCont::Instance())
    if (bandwidthAllocations) container->FreeBandwidthEx2C(bandwidthAllocations, keep1, keep2);
  return 0;
}

// Clears dtmfInfoSent first, even if there is no first call and 1 is returned. Otherwise the
// result is the first leg's own answer to the message.
int SPBXCallHub::SendDTMFInfoToOrigLeg() {
  dtmfInfoSent = false;
  if (!firstCall.call) return 1;
  auto* message = new VkTCL::SDTMFInfoMessage(firstCall.call->GetDevice(), L"", Tools::SIpAddress(0u), L"",
                                              Tools::SIpAddress(0u), 1);
  // Holds the message for the duration of the signal; the local reference is dropped on return.
  Tools::SRef<VkTCL::SDTMFInfoMessage> messageRef(message, VK_HERE);
  const int answer = firstCall.call->SignalInfoMessage(message);
  return answer;
}

// Places a BusyInfoReq leg, which asks a device for its busy state and is left out of media
// distribution and of the active call accounting on disconnect. Returns 0 when started and a
// nonzero code otherwise.
int SPBXCallHub::CreateBusyInfoReqCall(VkTCL::SDevice* device, const VkTCL::SAddressParams& called) {
  if (!device) return 1;
  VkTCL::STclEndpoint* ep = endpoint ? static_cast<VkTCL::STclEndpoint*>(endpoint) : GetPBXEndpoint();
  if (!ep) return 1;
  VkTCL::SBaseCall* deviceCall = nullptr;
  const int err = ep->OutgoingCall(this, device, &deviceCall, GetCallId());
  // A success code without a call object is turned into 1, so the caller never reads 0 when no leg
  // exists.
  if (err != 0 || !deviceCall) return err != 0 ? err : 1;
  // Given back in this order: the leg's reference, then the device call's from OutgoingCall.
  auto deviceCallRef = Tools::SRef<VkTCL::SBaseCall>::Adopt(deviceCall, VK_HERE);
  deviceCall->SetConnectionId(GetCallId());
  auto* leg = new SPBXCall(deviceCall, false, 0);
  Tools::SRef<SPBXCall> legRef(leg, VK_HERE);
  const uint32_t cdrId = GetCDRCallId();
  leg->callId = static_cast<int>(cdrId);
  AddOutgoingCall(leg, firstCall.entityType, firstCall.entityId);
  leg->SetCalledAddress(called);
  VkTCL::SMediaChannelInfoList one;
  // A default channel entry fills the list, since this request takes no codec from the caller.
  one.Add(VkTCL::SMediaChannelInfo());
  return leg->StartCall(static_cast<int>(cdrId), VkTCL::CallTypes::BusyInfoReq, &one);
}

}  // namespace PBXCtl
