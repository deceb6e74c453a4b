// Address resolution for the dialling actions, the placing of a resolution of clients and trunks
// through secondary call hubs, and the voice-call leg of the script (its device and its placing).
#include <vector>

#include "velklib/LockGuard.h"
#include "FsmInternal.h"
#include "Gatekeeper/Bandwidth.h"
#include "PBXControl/PBXEndpoint.h"
#include "Gatekeeper/Cdr.h"

namespace PBXCtl {

using namespace Fsm;

namespace {

// The address with `name` when it has none of its own (and is not empty).
VkTCL::SAddressParams Named(VkTCL::SAddressParams address, const std::wstring& name) {
  if (!address.IsEmpty() && address.GetName().empty()) address.SetName(name);
  return address;
}

// Both server-side called addresses are read, named and written back. An address that already has
// a name, or is empty, goes back unchanged, so a name from the resolution is not overwritten here.
void NameServerAddresses(VkTCL::SResolveAddressParams* p, const std::wstring& name) {
  p->SetSrvCalledAddrInt(Named(p->GetSrvCalledAddrInt(), name));
  p->SetSrvCalledAddr(Named(p->GetSrvCalledAddr(), name));
}

}  // namespace

// Resets the hub's view of the called party, fills in the caller's media and dialling device, lets
// the gatekeeper resolve, then copies the outcome into the hub and completes missing names. The
// return value is the gatekeeper's own result code; Failure also covers a missing hub, params or
// gatekeeper. mixed can only become true when devices were resolved.
int SPBXCtlFSM::InternalResolveAddr(VkTCL::SResolveAddressParams* params, bool& mixed) {
  namespace R = VkTCL::ResolveResults;
  SPBXCallHub* h = PbxHub();
  // The outputs and the group timeout are reset before the first return, so a caller that gets
  // Failure does not read values left from an earlier resolution.
  callResult = VkTCL::ResultUndefined;
  mixed = false;
  groupCallTimeout = 0;
  if (!h || !params) return R::Failure;
  h->usesMainHubResolution = false;
  h->calledEntityId = h->calledEntityType = h->calledGroupId = 0;
  // Only the first attempt clears the member states. Later retry steps keep what the earlier ones
  // recorded.
  if (params->GetRetryStep() == 0) h->ClearMemberStates(true);

  VkTCL::SMediaChannelInfoList media;
  VkTCL::STclCall* orig = OriginatingLeg();
  // A missing media list does not stop the resolution. The list is replaced by an empty one, so
  // nothing half filled by the failed call reaches the gatekeeper.
  if (!orig || orig->GetMCIList(media) != 0) {
    FSM_TRACE(Tools::TraceInfo, "InternalResolveAddr",
              "() Could NOT get media channel info from originating call -> address resolution will fallback to "
              "configured one!");
    media = VkTCL::SMediaChannelInfoList();
  }
  params->SetOrigMediaInfo(media);

  // A dialling device already set by the caller is kept. Otherwise the script device stands in
  // when the originator is a script leg, and the calling device in the ordinary case.
  if (!params->GetDialingDevice()) {
    if (h->origIsScriptLeg) {
      params->SetDialingDevice(h->scriptDevice);
      // For a script leg the dialling address is the number that was called in the previous
      // resolution, or in the current one if there is none before it. The internal form is
      // preferred and the plain server address is used only when that is empty.
      VkTCL::SResolveAddressParams* from = h->prevResolveParams ? h->prevResolveParams : params;
      params->SetDialingAddress(from->GetSrvCalledAddrInt().IsEmpty() ? from->GetSrvCalledAddr()
                                                                       : from->GetSrvCalledAddrInt());
    } else {
      params->SetDialingDevice(params->GetCallingDevice());
      params->SetDialingAddress(params->GetCallingAddress());
    }
  }

  VkTCL::SGatekeeper* gk = Gatekeeper();
  if (!gk) return R::Failure;
  const int r = gk->ResolveAddress(params, h->bandwidthAllocations);

  const auto& devices = params->GetRslvdDevs();
  if (!devices.empty()) {
    // The devices are stored before the result is judged, so the hub holds them even when the
    // function returns early with an unsuccessful result further down.
    h->SetResolvedDevices(devices);
    // For a group the called entity stays 0 from the reset above, because one member's device must
    // not pass for the called party. The group id is recorded separately below.
    if (r != R::SuccessGroup) h->calledEntityId = EntityOf(devices.front().GetDevice(), h->calledEntityType);
    mixed = params->MixedEntityTypes();
  }
  // An unregistered user is identified by the id the gatekeeper reports, which replaces any entity
  // taken from the device list.
  if (r == R::UserUnregistered) {
    h->resolveFlags[0] = true;
    h->calledEntityId = params->GetRslvdUnregUsr();
    h->calledEntityType = VkTCL::EntityTypes::Client;
  }
  // Four results carry on to the media and naming steps. Any other is returned as it is, with the
  // hub's media info and the names left untouched.
  if (r != R::Success && r != R::UserUnregistered && r != R::SuccessGroup && r != R::SuccessConferenceNoCallsAllowed)
    return r;

  const VkTCL::SMediaChannelInfo preferred = params->GetRslvdMediaInfo();
  // An undefined codec means the gatekeeper chose none, and the hub then keeps the media info it
  // already had.
  if (preferred.codec != VkTCL::CodecTypes::Undefined) h->hubMediaInfo = preferred;
  CDS::SCDSManager* cache = Cache();
  // The group case comes first, so a call to a group is named after the group and not after a
  // client behind it. Without a cache the group name is empty.
  if (params->GetRslvdGroup() != 0) {
    h->calledGroupId = params->GetRslvdGroup();
    const std::wstring group = cache ? cache->GetGrpName(h->calledGroupId, false) : std::wstring();
    if (h->dialledAddress.GetName().empty()) h->dialledAddress.SetName(group);
    NameServerAddresses(params, group);
    groupCallTimeout = params->GetGroupCallTimeout();
    if (groupCallTimeout > 0)
      FSM_TRACE(Tools::TraceInfo, "InternalResolveAddr", "(" << groupCallTimeout << " ms) set as group call timeout");
    // Unlike the earlier store, this one also runs with an empty device list, so a group without
    // resolved devices replaces what the hub held.
    h->SetResolvedDevices(params->GetRslvdDevs());
  } else if (h->dialledAddress.GetName().empty() && h->calledEntityType == VkTCL::EntityTypes::Client &&
             h->calledEntityId != 0 && cache) {
    const std::wstring user = cache->GetUsrNameByID(h->calledEntityId, false);
    h->dialledAddress.SetName(user);
    NameServerAddresses(params, user);
  }

  // The calling party's name, from the phone books when neither address of it has one.
  VkTCL::SAddressParams calling = params->GetSrvCallingAddr();
  if (calling.GetName().empty() && params->GetCallingAddress().GetName().empty()) {
    // The called client's id selects the phone book for the lookup. It is 0 when the called party
    // is not a client, for example a trunk or a group.
    const int book = h->calledEntityType == VkTCL::EntityTypes::Client ? h->calledEntityId : 0;
    if (MapAddrToNameByCds(calling, book) && !calling.GetName().empty()) {
      params->SetSrvCallingAddr(calling);
      params->SetCallingName(calling.GetName());
      VkTCL::SAddressParams own;
      // The originating leg takes the found name too, but only if its own address can be read and
      // has no name yet.
      if (orig && orig->GetOwnAddress(own) == 0 && own.GetName().empty()) {
        own.SetName(calling.GetName());
        orig->SetOwnAddress(&own);
      }
    }
  } else if (calling.GetName().empty()) {
    // Only the calling address has a name here, so it is copied to the server-side address to make
    // the two agree.
    calling.SetName(params->GetCallingAddress().GetName());
    params->SetSrvCallingAddr(calling);
  }
  return r;
}

// Splits the resolved devices by kind: all clients share one secondary hub, while each trunk gets
// a hub of its own. Returns 0 once the hubs are placed, 10 when there are no devices and 1 on
// failure. usedVoiceCallMedia is only ever set to true here, so the caller must initialise it to
// false.
int SPBXCtlFSM::InternalHdlResDev(VkTCL::SResolveAddressParams* params, bool& usedVoiceCallMedia) {
  SPBXCallHub* h = PbxHub();
  if (!params || !h) return 1;
  const auto& devices = params->GetRslvdDevs();
  if (devices.empty()) return 10;
  VkTCL::SGatekeeper* gk = Gatekeeper();
  SPBXEndpoint* ep = h->GetEndpoint() ? h->GetEndpoint() : GetPBXEndpoint();
  if (!gk || !ep) return 1;

  // The call id the new hubs' records share.
  uint32_t cdrId = 0;
  // With a voice call present, the id comes from a connected record that has both transferred call
  // ids; if several qualify, the last one wins. Without a voice call the hub simply adopts the
  // resolved media info.
  if (SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg())) {
    for (VkGk::SCDR* cdr : h->cdrs)
      if (cdr->GetState() == VkGk::CDRStateConnected && cdr->GetTransferredCallId1() != 0 &&
          cdr->GetTransferredCallId2() != 0)
        cdrId = cdr->GetCallId();
  } else {
    h->hubMediaInfo = params->GetRslvdMediaInfo();
  }
  // No transferred record gave an id, so the record found by FindCDR is used. If there is none
  // either, the id stays 0.
  if (cdrId == 0) {
    auto it = h->FindCDR(true);
    if (it != h->cdrs.end()) cdrId = (*it)->GetCallId();
  }
  if (params->MixedEntityTypes())
    FSM_TRACE(Tools::TraceInfo, "InternalHdlResDev",
              "() address resolution returned mixed entity types -> create own call hub for each entity type");

  // Two numbers are prepared: called, the internal address plus the additional digits, becomes the
  // leg's called address, while digits, the number as dialled, is what is signalled to the new
  // hub.
  VkTCL::SAddressParams called = params->GetSrvCalledAddrInt();
  called.Merge(VkTCL::SAddressParams(params->GetAdditionalDigits(), false));
  called.SetComplete(false);
  VkTCL::SAddressParams digits(h->dialledAddress.GetAddress(), true);

  VkTCL::SResolveAddressParams::SResolvedDeviceList clients;
  std::vector<VkTCL::SDevice*> trunks;
  for (const auto& d : devices) {
    VkTCL::SDevice* device = d.GetDevice();
    if (!device) continue;
    // The hub's list takes one reference for each device it adds. A device that is already listed
    // is skipped, so it is neither listed nor counted twice.
    if (std::find(h->resolvedDevices.begin(), h->resolvedDevices.end(), device) == h->resolvedDevices.end()) {
      VK_INCREF(device);
      h->resolvedDevices.push_back(device);
    }
    int type = 0;
    EntityOf(device, type);
    // Whatever is not a trunk counts as a client, including a device whose entity type stays 0.
    if (type == VkTCL::EntityTypes::Trunk) trunks.push_back(device);
    else clients.push_back(d);
  }

  // A failure gives the connect-to its answer at once: the hubs made so far must not ring on.
  std::vector<Tools::SRef<SPBXCallHub>> made;
  // Cancels each hub made so far, drops its reference and yields 1, so that callers can write
  // return fail().
  auto fail = [&] {
    for (Tools::SRef<SPBXCallHub>& hub : made) {
      FSM_TRACE(Tools::TraceInfo, "InternalHdlResDev", "() cancel secondary call hub " << hub.Get());
      hub->CancelCall();
      hub.Reset(VK_HERE);
    }
    return 1;
  };
  // One secondary hub behind a new pseudo-leg: the leg, or null when it cannot be made.
  auto makeHub = [&](unsigned long traceId, VkTCL::SResolveAddressParams* own) -> SHeld<SScrHdlCall> {
    // The leg needs a mutex of its own before it can be used. The local hold on it is dropped as
    // soon as the leg has been constructed with it.
    auto mutex = Tools::SRef<Tools::SRefMutex>::Adopt(GetRefMutex(__FILE__, __LINE__), VK_HERE);
    VkTCL::STclCall* orig = OriginatingLeg();
    // Constructing the leg already registers it with the main hub h, which is why the failure
    // branch below has to take it out again.
    SHeld<SScrHdlCall> leg(new SScrHdlCall(mutex.Get(), orig ? orig->GetDevice() : nullptr, h, static_cast<int>(traceId)));
    mutex.Reset(VK_HERE);
    SPBXEndpoint::SCreateCallHubParams p;
    p.originatingLeg = leg.get();
    p.cdrCallId = cdrId;
    p.cliMode = h->cliMode;
    p.connectTo = -1;
    p.scriptDevice = h->scriptDevice;
    p.resolveParams = own;
    p.allocations = h->bandwidthAllocations;
    SPBXCallHub* hub = ep->CreateCallHub(p);
    if (!hub) {
      // The main hub keeps the pseudo-leg as a connector until it is let go here.
      h->OnRemoveCall(leg.get());
      return SHeld<SScrHdlCall>();
    }
    // From here on fail can reach the hub. The reference in made also keeps it alive while the leg
    // is being set up and dialled.
    made.emplace_back(hub, VK_HERE);
    leg->SetOwnAddress(const_cast<VkTCL::SAddressParams*>(&params->GetCallingAddress()));
    leg->SetCalledAddress(called);
    return leg;
  };
  // Media info goes first and the dial follows only if it was accepted. A failure is logged and
  // does not lead to fail, so the remaining hubs are still tried.
  auto start = [&](SScrHdlCall* leg, VkTCL::SMediaChannelInfoList list, const char* skip) {
    if (leg->SignalMediaInfo(&list, false) != 0) {
      FSM_TRACE(Tools::TraceError, "InternalHdlResDev", "() failed to signal MInfoA -> skip ConnectTo attempt on this " << skip << "!");
      return;
    }
    // SignalDial takes a pointer to non-const, so each hub gets its own copy and a change made by
    // one cannot reach the next.
    VkTCL::SAddressParams dial = digits;
    if (leg->SignalDial(&dial) != 0)
      FSM_TRACE(Tools::TraceError, "InternalHdlResDev", "() failed to signal dial -> skip ConnectTo attempt on this " << skip << "!");
  };

  const VkTCL::SMediaChannelInfoList origMedia = params->GetOrigMediaInfo();
  if (!clients.empty()) {
    FSM_TRACE(Tools::TraceInfo3, "InternalHdlResDev",
              "() use originators media info list for client devices on sec CH: " << origMedia.Size() << " channel(s)");
    // The clients' hub works on its own parameters, created from the originals and then narrowed
    // to the client devices. As only one kind of device is left, the flag for mixed resolution is
    // cleared.
    auto own = Tools::SRef<VkTCL::SResolveAddressParams>::Adopt(
        gk->CreateResolveAddrParams(static_cast<int>(GetCallId()), params, __FILE__, __LINE__), VK_HERE);
    if (!own) return fail();
    own->SetRslvdDevs(clients);
    own->SetRslvdIntAndTrunk(false);
    own->SetRslvdMediaInfo(params->GetRslvdMediaInfo());
    SHeld<SScrHdlCall> leg = makeHub(GetCallId(), own.Get());
    own.Reset(VK_HERE);
    if (!leg) return fail();
    start(leg.get(), origMedia, "call hub");
  }

  if (!trunks.empty()) {
    const VkTCL::SMediaChannelInfo preferred = params->GetRslvdMediaInfo();
    VkTCL::SMediaChannelInfoList trunkMedia;
    // T.38 skips the voice call entirely, so the trunks are offered the caller's own media list.
    if (preferred.codec != VkTCL::CodecTypes::T38) {
      int result = 0;
      // Passing true keeps the devices just resolved. With false, GetVoiceCall would clear them
      // and the hub's called entity in the middle of this placement.
      SHeld<SPBXCall> voiceLeg = SHeld<SPBXCall>::Adopt(GetVoiceCall(result, true, VkTCL::SMediaChannelInfoList()));
      SVoiceCallItf* voice = voiceLeg && PBXServices().voiceCalls ? PBXServices().voiceCalls->VoiceCallOf(voiceLeg.get()) : nullptr;
      VkTCL::SMediaChannelInfoList sink;
      if (voice && voice->GetDataSinkMInfo(sink) == 0) {
        VkTCL::SMediaChannelInfo channel;
        // The voice call must support the resolved codec. If it does not, the whole placement
        // fails, and a client hub that was already started is cancelled as well.
        if (!sink.FindByCodec(preferred.codec, channel)) return fail();
        trunkMedia.Add(channel);
        FSM_TRACE(Tools::TraceInfo, "InternalHdlResDev",
                  "() (dummy) media channel info list for trunk call: " << CodecName(channel.codec));
        // The media is crossed over: the trunks are offered the voice call's receiving channel,
        // and the voice call is told the caller's channels.
        VkTCL::SMediaChannelInfoList toVoice = origMedia;
        if (voiceLeg->SignalMediaInfo(&toVoice, false) != 0) {
          FSM_TRACE(Tools::TraceError, "InternalHdlResDev", "() Failed to set media info to voice call!");
          return fail();
        }
        usedVoiceCallMedia = true;
      }
    }
    // Without the voice call's media the trunks are offered the caller's own, as with T.38.
    if (trunkMedia.Size() == 0) trunkMedia = origMedia;
    int n = 0;
    for (VkTCL::SDevice* device : trunks) {
      ++n;
      auto own = Tools::SRef<VkTCL::SResolveAddressParams>::Adopt(
          gk->CreateResolveAddrParams(static_cast<int>(GetCallId()), params, __FILE__, __LINE__), VK_HERE);
      if (!own) break;
      own->SetRslvdIntAndTrunk(false);
      // The list is still empty if the caller's media was unknown, and then the resolved media
      // info stands in.
      own->SetRslvdMediaInfo(trunkMedia.Size() > 0 ? trunkMedia[0] : preferred);
      VkTCL::SResolveAddressParams::SResolvedDeviceList one;
      for (const auto& d : devices)
        if (d.GetDevice() == device) one.push_back(d);
      own->SetRslvdDevs(one);
      // Each trunk leg gets a distinct trace id, while the clients' leg uses the plain call id.
      // With call id 5 the clients have 5, the first trunk 4194309 and the second 8388613.
      SHeld<SScrHdlCall> leg = makeHub(GetCallId() + 4194304ul * static_cast<unsigned long>(n), own.Get());
      own.Reset(VK_HERE);
      if (!leg) return fail();
      start(leg.get(), trunkMedia, "device");
    }
  }
  // On success the references are dropped without CancelCall, so the hubs go on ringing.
  made.clear();
  return 0;
}

// ---- the voice-call leg -------------------------------------------------------------------------

VkTCL::SDevice* SPBXCtlFSM::GetScrTargetDev() {
  SPBXCallHub* h = PbxHub();
  if (!h) return nullptr;
  // The script device is created once and kept in the hub, where GetVoiceCall and the secondary
  // hubs pick up the same one.
  if (h->scriptDevice) return h->scriptDevice;
  VkTCL::SGatekeeper* gk = Gatekeeper();
  if (gk && gk->CreateScrDev(&h->scriptDevice, h->scriptEntityId, GetCallId()) == 0 && h->scriptDevice)
    return h->scriptDevice;
  FSM_TRACE(Tools::TraceWarning, "GetScrTargetDev", "() could not get script target device");
  return nullptr;
}

// Returns the hub's voice-call leg, placing a call to the script device if there is none. The
// callers shown adopt the returned leg and so release it. With keepResolved false the call starts
// afresh: resolved devices are cleared, bandwidth is booked for the caller's location and the
// hub's media info is replaced.
SPBXCall* SPBXCtlFSM::GetVoiceCall(int& result, bool keepResolved, const VkTCL::SMediaChannelInfoList& mediaList) {
  namespace R = VkTCL::ResolveResults;
  result = 0;
  SPBXCallHub* h = PbxHub();
  if (!h) {
    result = VkTCL::ResultFailure;
    return nullptr;
  }
  // An existing leg is returned before anything is cleared or allocated, so repeated calls do not
  // book bandwidth again.
  if (SPBXCall* voice = h->FindVoiceCallLeg()) return voice;
  VkTCL::STclCall* orig = OriginatingLeg();
  if (!orig) {
    FSM_TRACE(Tools::TraceError, "GetVoiceCall", "() NO originating call!");
    result = VkTCL::ResultOriginatorDisconnected;
    return nullptr;
  }
  SHeld<VkTCL::SDevice> calling;
  if (!keepResolved) {
    ClearResolvedDevices(h, false);
    calling = SHeld<VkTCL::SDevice>(orig->GetDevice());
  }
  VkTCL::SMediaChannelInfoList media = mediaList;
  // A list from the caller takes precedence; the originator is asked only when it is empty.
  if (media.Size() == 0 && orig->GetMCIList(media) != 0) {
    FSM_TRACE(Tools::TraceWarning, "GetVoiceCall",
              "() Could NOT get media channel info from originating call -> address resolution will fallback to "
              "configured once!");
    media = VkTCL::SMediaChannelInfoList();
  }
  int e = 0;
  VkTCL::SGatekeeper* gk = Gatekeeper();
  // e holds a resolve result throughout and is translated into a call result only at the end.
  if (!h->scriptDevice) e = gk ? gk->CreateScrDev(&h->scriptDevice, h->scriptEntityId, GetCallId()) : R::Failure;

  if (!keepResolved && e == 0 && h->scriptDevice) {
    SPBXBwLtdCont* container = SPBXBwLtdCont::Instance();
    int location = 0;
    if (!calling) {
      FSM_TRACE(Tools::TraceError, "GetVoiceCall", "() No calling device");
      e = 1;
    } else if (container && !container->GetLocFromDevice(calling.get(), location, this)) {
      FSM_TRACE(Tools::TraceError, "GetVoiceCall", "() No location for CallingDevice " << calling.get());
      e = 1;
    } else if (!h->bandwidthAllocations) {
      FSM_TRACE(Tools::TraceError, "GetVoiceCall", "() No allocation container.");
      e = 1;
    } else if (container) {
      auto* allocations = dynamic_cast<SPBXBandwidthAllocations*>(h->bandwidthAllocations);
      // The lock spans both the check and the Add, so two calls cannot both find the location
      // free.
      Tools::SLockGuard guard(*h->bandwidthAllocations);
      // One unit per location is enough. With an entry of 1 for location 7 nothing is added; with
      // no entry or a 0, one unit is booked. Testing count first keeps the index operator from
      // inserting an entry for an unknown location.
      const bool free = !allocations || allocations->Map().count(static_cast<uint32_t>(location)) == 0 ||
                        allocations->Map()[static_cast<uint32_t>(location)] == 0;
      if (free) {
        if (h->bandwidthAllocations->Add(static_cast<uint32_t>(location), 1)) {
          FSM_TRACE(Tools::TraceInfo3, "GetVoiceCall", "() Allocated bandwidth (1) for calling location " << location << ".");
        } else {
          FSM_TRACE(Tools::TraceInfo, "GetVoiceCall", "() Bandwidth allocation for calling location " << location << " failed.");
          e = R::NoChannelAvailable;
        }
      }
    }
  }

  if (e != 0 || !h->scriptDevice) {
    FSM_TRACE(Tools::TraceError, "GetVoiceCall", "() got no device for voice call!");
    // If no error was reported but there is still no device, the cause is given as a general
    // failure, so result does not look like success.
    result = ResolveResultToCallResult(static_cast<VkTCL::ResolveResult>(e != 0 ? e : R::Failure));
    return nullptr;
  }
  VkTCL::SAddressParams called = h->resolveParams ? h->resolveParams->GetSrvCalledAddr() : VkTCL::SAddressParams();
  VkTCL::SResolveAddressParams::SResolvedDeviceList one;
  // The script device is passed on as the only resolved device, together with the address the
  // caller originally reached.
  one.emplace_back(h->scriptDevice, called, false);
  if (!keepResolved) {
    h->calledEntityId = 0;
    if (media.Size() > 0) h->hubMediaInfo = media[0];
  }
  callResult = VkTCL::ResultUndefined;
  // Here the pointer is null although result is still 0, so callers have to test the pointer and
  // not result alone.
  if (h->scriptEntityId == 0) return nullptr;
  const int placed = h->InitOutgoingCalls(h->scriptEntityId, VkTCL::EntityTypes::Client, 0, one, false, true);
  if (placed != 0) {
    // InitOutgoingCalls already answers with a value for the caller, so it is passed on without
    // the translation used above.
    result = placed;
    return nullptr;
  }
  return h->FindVoiceCallLeg();
}

}  // namespace PBXCtl
