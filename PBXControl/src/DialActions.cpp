// Dialling: the Dial event in the set-up states (collect, resolve, start the user's script or place
// the legs, refuse), in the later states (overlap digits, the next hunt-group member) and during the
// call (DTMF to the peer, recording commands), and the direct-call request.
#include <algorithm>

#include "FsmInternal.h"
#include "Gatekeeper/Cdr.h"
#include "PBXControl/PhoneCallHandler.h"
#include "cds/Manager.h"
#include "velklib/Ref.h"

namespace PBXCtl {

using namespace Fsm;

namespace R = VkTCL::ResolveResults;

// What one run of ActionOnDial carries between its steps.
struct SPBXCtlFSM::SDialRun {
  // The run itself takes no ownership of the hub, event or leg pointers. ActionOnDial puts a hold
  // on the hub for its whole duration, and the Dial... helpers run inside that hold.
  SPBXCallHub* h = nullptr;
  SPBXCtlDialEvt* event = nullptr;
  VkTCL::STclCall* leg = nullptr;  // the leg that dialled
  // Decides how a refusal ends: a script leg gets result 0 and waits for another number, another
  // leg gets 3.
  bool scriptLeg = false;
  SHeld<VkTCL::SDevice> device;  // the dialling device
  int dialType = 0, dialId = 0;  // the dialling entity (a user, or none)
  VkTCL::SAddressParams calling;
  // DialFinishRefusal reads this: 0 restarts the dial timer, so it has to be set before that call.
  int result = 0;
  // Handed to ClearResolvedDevices at the end of a refusal. Set once placing the legs has failed
  // and no script call is there to be told.
  bool releaseChannels = false;
  // Set when the dialling device and every resolved device can use the mobile path. It keeps
  // DialPlaceLegs from starting the called user's script.
  bool mem = false;
};

namespace {

// Both addresses may be empty, and then the result is empty too. UpdateCDRCalledParty has its own
// choice, because it also looks at the dialling entity and falls back to the dialled number.
VkTCL::SAddressParams InternalOrPublic(const VkTCL::SResolveAddressParams* p) {
  return p->GetSrvCalledAddrInt().IsEmpty() ? p->GetSrvCalledAddr() : p->GetSrvCalledAddrInt();
}

// Empty parts are kept: "a;;b" gives "a", "" and "b". An empty string gives one empty part, so the
// result holds at least one element and a number without the separator comes back as a single
// part.
std::vector<std::wstring> SplitAt(const std::wstring& s, wchar_t c) {
  std::vector<std::wstring> parts;
  size_t from = 0;
  for (;;) {
    const size_t at = s.find(c, from);
    parts.push_back(s.substr(from, at == std::wstring::npos ? std::wstring::npos : at - from));
    if (at == std::wstring::npos) break;
    from = at + 1;
  }
  return parts;
}

}  // namespace

// Cuts the address at the first x of either case: "123x45" leaves "123" to be dialled and ",45" in
// secondStageDigits, and "12X3x4" leaves "12" and ",3x4". A bare trailing x still stores ",", so
// secondStageDigits is non-empty whenever a cut was made; ActionOnDialCont and ActionOnDTMFDial
// test just that. A hub whose originator is a script leg skips the cut.
void SPBXCtlFSM::CheckForTwoStageDial(VkTCL::SAddressParams& address) {
  SPBXCallHub* h = PbxHub();
  if ((h && h->origIsScriptLeg) || address.IsEmpty()) return;
  const std::wstring digits = address.GetAddress();
  FSM_TRACE(Tools::TraceInfo3, "CheckForTwoStageDial", "() address: " << N(digits));
  const size_t x = Tools::ToLowerW(digits).find(L'x');
  if (x == std::wstring::npos) return;
  secondStageDigits = L"," + digits.substr(x + 1);
  address.SetAddress(digits.substr(0, x));
  FSM_TRACE(Tools::TraceInfo3, "CheckForTwoStageDial", "() dial 2nd stage: " << N(secondStageDigits));
}

// Picks the address for the record in this order: the internal called address, the public one,
// then the number as dialled. If the dialling device belongs to a trunk, the internal address is
// passed over even when present. Without resolveParams the record stays as it is, so callers must
// have the resolver's results stored in the hub first.
void SPBXCtlFSM::UpdateCDRCalledParty() {
  SPBXCallHub* h = PbxHub();
  if (!h || !h->resolveParams) return;
  const VkTCL::SResolveAddressParams* p = h->resolveParams;
  int type = 0;
  EntityOf(p->GetDialingDevice(), type);
  if (p->GetSrvCalledAddrInt().IsEmpty() || type == VkTCL::EntityTypes::Trunk) {
    if (!p->GetSrvCalledAddr().IsEmpty()) {
      FSM_TRACE(Tools::TraceInfo3, "UpdateCDRCalledParty", "() Updating CDR with ServerCalledAddress");
      h->UpdCDRCalledParty(p->GetSrvCalledAddr());
    } else {
      FSM_TRACE(Tools::TraceInfo3, "UpdateCDRCalledParty", "() Updating CDR with DialedAddress");
      h->UpdCDRCalledParty(h->dialledAddress);
    }
  } else {
    FSM_TRACE(Tools::TraceInfo3, "UpdateCDRCalledParty", "() Updating CDR with ServerCalledAddressInternal");
    h->UpdCDRCalledParty(p->GetSrvCalledAddrInt());
  }
}

// The called party's name from the phone books (the dialling user's own as well). Unlike the calling
// party's mapping, hidden names ("#...") never win, and with several entries the last one does.
void SPBXCtlFSM::LookUpCalledPartyName(SPBXCallHub* h, int dialler) {
  CDS::SCDSManager* cache = Cache();
  if (!cache || !h->resolveParams) return;
  VkTCL::SAddressParams called = h->resolveParams->GetSrvCalledAddr();
  const std::wstring number = called.GetAddress();
  // The new name is collected in the local copy and stored as the last step of the block, so an
  // exception on the way leaves resolveParams unchanged.
  try {
    SConfigStore::STarvoServer::CMTarvoServerFacade facade = cache->GetServerFacade();
    SConfigStore::STarvoServer::CMNamesByNumberPrimaryCollection names =
        dialler != 0 ? facade.GetNamesByNumber(number, 1, dialler) : facade.GetNamesByNumber(number, 1);
    const int count = names.get_Count();
    // An empty name passes this test. With the entries "Ann" and "" the loop below ends on the
    // empty one, and then nothing is written back.
    auto usable = [](const SConfigStore::STarvoServer::CMNamesByNumberEntry& e) {
      return !e.get_IsNameNull() && (e.get_Name().empty() || e.get_Name()[0] != L'#');
    };
    if (count == 1) {
      SConfigStore::STarvoServer::CMNamesByNumberEntry e = names.get_Item(0);
      if (e.get_IsNameNull()) {
        FSM_TRACE(Tools::TraceError, "ActionOnDial",
                  "() Mapped called party number '" << N(number) << "' to: name is NUL.");
      } else if (usable(e)) {
        called.SetName(e.get_Name());
        FSM_TRACE(Tools::TraceInfo, "ActionOnDial",
                  "() Mapped called party number '" << N(number) << "' to '" << N(e.get_Name())
                                                    << "' (m_pResolveAddressParams->ServerCalledAddress).");
      }
    } else if (count == 0) {
      FSM_TRACE(Tools::TraceInfo, "ActionOnDial", "() No name for called party number '" << N(number) << "' in CDS.");
    } else {
      FSM_TRACE(Tools::TraceInfo3, "ActionOnDial",
                "() found " << count << " names for called party number '" << N(number) << "' in CDS.");
      for (int i = 0; i < count; ++i) {
        SConfigStore::STarvoServer::CMNamesByNumberEntry e = names.get_Item(i);
        if (usable(e)) called.SetName(e.get_Name());
      }
    }
    // No usable entry means no name, and the stored address is left alone.
    if (!called.GetName().empty()) h->resolveParams->SetSrvCalledAddr(called);
  } catch (const SConfigStore::CMException& e) {
    FSM_TRACE(Tools::TraceError, "ActionOnDial", "() raised exception: " << N(e.get_Message()));
  }
}

// Results: 0 waits for more digits with the dial timer running, 1 means the user's script was
// started or a Dial for the next group member is queued, 2 means the legs are placed, 3 means the
// attempt has failed. The steps depend on their order: channel, record, dialling entity,
// resolution, then placing or refusing. DialFinishRefusal takes back what the earlier steps took.
int SPBXCtlFSM::ActionOnDial(SPBXCtlEvt& event) {
  // Each Dial event ends the wait for digits. The paths that go on waiting start the timer again
  // themselves.
  StopFSMTimers(TimerDial);
  SDialRun run;
  run.h = PbxHub();
  run.event = &EventAs<SPBXCtlDialEvt>(event);
  VkTCL::STclCall* orig = OriginatingLeg();
  if (!run.h || !orig) return 3;
  SPBXCallHub* h = run.h;
  SHubHold hold(h);
  // An event without a leg counts as dialled by the originator.
  run.leg = event.GetLeg() ? event.GetLeg() : orig;
  run.scriptLeg = IsScriptLeg(run.leg);

  h->dialledAddress.Merge(run.event->dialledAddress);
  // URI and special addresses may contain an x as an ordinary character: "max@host" would
  // otherwise be cut to "ma".
  const int addressType = h->dialledAddress.GetAddressType();
  if (addressType != VkTCL::AddressTypes::URI && addressType != VkTCL::AddressTypes::Special)
    CheckForTwoStageDial(h->dialledAddress);

  VkTCL::SGatekeeper* gk = Gatekeeper();
  run.device = SHeld<VkTCL::SDevice>(run.leg->GetDevice());
  int deviceType = 0;
  const int deviceId = EntityOf(run.device.get(), deviceType);
  // The channel is counted once per call, however many Dial events bring its digits.
  // dialIncomplete still holds the value of the previous Dial event here, as it is renewed further
  // down. dialChannelTaken records that there is a channel to give back, which DialFinishRefusal
  // does.
  if (run.device && !h->dialIncomplete && !run.scriptLeg && !dialChannelTaken) {
    auto* pbx = dynamic_cast<SPBXCall*>(run.leg);
    int count = 0;
    // Nonzero means the device has no channel left. dialChannelTaken stays false in that case, so
    // no later refusal gives back a channel that was not counted.
    if (run.device->IncrChannelCount(count, pbx && pbx->inboundTrunk, GetCallId()) != 0) {
      FSM_TRACE(Tools::TraceError, "ActionOnDial", "() originator's device has no free channel!");
      run.leg->SignalDisconnect(VkTCL::ResultNoChannelAvailable, false, 0, h);
      callResult = VkTCL::ResultNoChannelAvailable;
      return 3;
    }
    dialChannelTaken = true;
    if (deviceType == VkTCL::EntityTypes::Client && gk)
      gk->SetActiveCallForUserId(deviceId, run.leg, run.device.get(), true, false, GetCallId());
  }

  // Later Dial events of the same call find the record already there and go on with it.
  if (h->cdrs.empty()) {
    if (h->InitCDR(nullptr) != 0) {
      // Without a record the call could never be accounted for: refused as any other failure.
      FSM_TRACE(Tools::TraceError, "ActionOnDial", "() could not create the call detail record -> refuse call!");
      run.leg->SignalDisconnect(VkTCL::ResultFailure, false, 0, h);
      callResult = VkTCL::ResultFailure;
      // Must precede DialFinishRefusal, which would start the dial timer for a result of 0.
      run.result = 3;
      DialFinishRefusal(run);
      return run.result;
    }
  }

  VkTCL::SAddressParams called;
  orig->GetCalledAddress(called);
  run.leg->GetOwnAddress(run.calling);
  // Who is dialling depends on whether the number differs from the one the originator called. If a
  // caller reached user 7 on "100" and "200" is dialled now, user 7's script is dialling and
  // dialId becomes 7. Otherwise it is the user of the dialling device, or nobody (0) for a device
  // that belongs to no user.
  if (run.event->dialledAddress.GetAddress() != called.GetAddress() && h->scriptEntityId != 0) {
    run.dialType = VkTCL::EntityTypes::Client;
    run.dialId = h->scriptEntityId;
  } else if (run.device && deviceType == VkTCL::EntityTypes::Client && !h->origIsScriptLeg) {
    run.dialType = VkTCL::EntityTypes::Client;
    run.dialId = deviceId;
    if (SPhoneCallHandler* pch = h->GetPhoneCallHandler()) pch->CreateRedialListItm(deviceId);
  }

  // The devices of an earlier, shorter number must go before the longer one is resolved.
  ClearResolvedDevices(h, false);
  h->dialIncomplete = !h->dialledAddress.GetComplete();
  VkTCL::SResolveAddressParams* params = h->resolveParams;
  // The loop over several numbers reads this start value. It has to differ from Success, or the
  // first number's result would not be stored.
  int resolved = 22;  // none yet
  // Nothing has been dialled yet, so there is nothing to resolve. The call waits with the ordinary
  // dial timeout, since the shorter wait for ambiguous numbers needs at least one digit.
  if (h->dialIncomplete && h->dialledAddress.IsEmpty()) {
    if (!h->origIsScriptLeg) h->UpdateCDROrig(run.calling, run.dialType, run.dialId);
    resolved = R::Ambiguous;
  } else if (!params) {
    resolved = R::Failure;
  } else if (h->origIsScriptLeg && !params->GetRslvdDevs().empty()) {
    // A secondary hub dials what its main hub resolved.
    FSM_TRACE(Tools::TraceInfo, "ActionOnDial",
              "() use address resolution output from main callhub, resDev= " << params->GetRslvdDevs().size());
    // DialPlaceLegs writes no phone call entry for a called user while this is set, and
    // ActionOnDialCont carries it over to the next group member.
    h->usesMainHubResolution = true;
    h->hubMediaInfo = params->GetRslvdMediaInfo();
    h->UpdateCDROrig(params->GetSrvCallingAddr(), VkTCL::EntityTypes::Client, 0);
    h->UpdCDRCalledEntity(InternalOrPublic(params), VkTCL::EntityTypes::Client, h->scriptEntityId);
    h->SetResolvedDevices(params->GetRslvdDevs());
    if (params->GetRslvdGroup() != 0) {
      h->calledGroupId = params->GetRslvdGroup();
      groupCallTimeout = params->GetGroupCallTimeout();
      if (groupCallTimeout > 0)
        FSM_TRACE(Tools::TraceInfo, "ActionOnDial", "(" << groupCallTimeout << " ms) set as group call timeout");
      CDS::SCDSManager* cache = Cache();
      const std::wstring group = cache ? cache->GetGrpName(h->calledGroupId, false) : std::wstring();
      // Fills in the group's name where the address has none. The parameter is a copy, so the
      // result has to be stored back, and empty internal or public addresses are skipped below so
      // that they stay empty.
      auto named = [&](VkTCL::SAddressParams a) {
        if (a.GetName().empty()) a.SetName(group);
        return a;
      };
      params->SetCalledAddress(named(params->GetCalledAddress()));
      if (!params->GetSrvCalledAddrInt().IsEmpty()) params->SetSrvCalledAddrInt(named(params->GetSrvCalledAddrInt()));
      if (!params->GetSrvCalledAddr().IsEmpty()) params->SetSrvCalledAddr(named(params->GetSrvCalledAddr()));
      resolved = R::SuccessGroup;
    } else {
      // The first device stands for the called entity. The list has at least one element here, as
      // this branch is entered with a non-empty list.
      h->calledEntityId = EntityOf(params->GetRslvdDevs().front().GetDevice(), h->calledEntityType);
      h->requestedCallType = params->GetCallType();
      resolved = R::Success;
    }
  } else {
    h->usesMainHubResolution = false;
    // "200;201" is resolved as two numbers and "200" as one. An empty address that is marked
    // complete also gives one part and goes to the resolver as it is.
    h->dialledNumbers = SplitAt(h->dialledAddress.GetAddress(), L';');
    params->SetOverlSending(h->dialIncomplete);
    params->SetCallingDevice(run.device.get());
    params->SetCallingAddress(run.calling);
    params->SetAllowedDeviceTypes(h->allowedDeviceTypes);
    // The restriction holds for one resolution: once handed to the resolver it returns to -1, the
    // value the next Dial event passes unless it is set again.
    h->allowedDeviceTypes = -1;
    bool mixed = false;
    if (h->dialledNumbers.size() <= 1) {
      params->SetCalledAddress(h->dialledAddress);
      resolved = InternalResolveAddr(params, mixed);
    } else {
      FSM_TRACE(Tools::TraceInfo, "ActionOnDial", "() work on multiple destination addresses");
      for (const std::wstring& number : h->dialledNumbers) {
        params->SetCalledAddress(VkTCL::SAddressParams(number, false));
        const int r = InternalResolveAddr(params, mixed);
        // Success sticks, and until then each number's result replaces the one before.
        // NoResolution, Success, PermissionDenied ends as Success; without a Success the last
        // number decides.
        if (resolved != R::Success) resolved = r;
      }
    }
    h->UpdateCDROrig(params->GetSrvCallingAddr().IsEmpty() ? params->GetCallingAddress() : params->GetSrvCallingAddr(),
                     run.dialType, run.dialId);
  }
  // A caller whose offer kept no codec (none this server knows, none its device may use) reaches no
  // destination: refused as incompatible, as the call of a fax to a phone is.
  if ((resolved == R::Success || resolved == R::SuccessGroup || resolved == R::UserUnregistered) && !run.scriptLeg &&
      OfferWithoutCodec(orig)) {
    FSM_TRACE(Tools::TraceError, "ActionOnDial", "() the caller's offer holds no usable codec -> refuse call!");
    // Changing the result instead of returning here sends the call through DialRefused, which
    // closes the record and clears the devices just resolved.
    resolved = R::IncompatibleDestination;
  }

  switch (resolved) {
    case R::Success:
    case R::UserUnregistered:
    case R::SuccessGroup:
    case R::SuccessConferenceNoCallsAllowed:
      return DialPlaceLegs(run, resolved);
    case R::Ambiguous:
      // Ambiguous normally means waiting for more digits. When the number is complete and not sent
      // in parts, none will come, so it is refused as an unknown number.
      if (params && !params->GetOverlSending() && params->GetCalledAddress().GetComplete())
        return DialRefused(run, R::NoResolution);
      break;
    case R::NoResolution:
    case R::PermissionDenied:
    case R::NoLoginsAllowed:
    case R::NoChannelAvailable:
    case R::IncompatibleDestination:
      return DialRefused(run, resolved);
    default:
      break;
  }
  // More digits may make the number resolvable.
  const int seconds = resolved == R::Ambiguous && !h->dialledAddress.IsEmpty() ? CtlSettings().ambiguousNumberTimeout
                                                                              : CtlSettings().dialTimeout;
  // The settings are in seconds and the timer takes milliseconds: 15 becomes 15000. Widening to 64
  // bits before multiplying keeps a large setting from overflowing an int.
  StartTimer(dialTimer, static_cast<int64_t>(seconds) * 1000);
  return 0;
}

bool SPBXCtlFSM::OfferWithoutCodec(VkTCL::STclCall* orig) {
  // IdleMediaA and InResolveMediaA: the caller's offer has come.
  constexpr int kIdleMediaA = 1, kInResolveMediaA = 3;
  const int state = GetState();
  // In any other state the offer is not judged, and the call is not refused for its codecs.
  if (state != kIdleMediaA && state != kInResolveMediaA) return false;
  VkTCL::SMediaChannelInfoList media;
  // A media list that cannot be read counts as an offer without a codec, and so does an empty one,
  // which passes the loop below without a hit.
  if (orig->GetMCIList(media) != 0) return true;
  for (const VkTCL::SMediaChannelInfo& channel : media.GetChannels())
    if (channel.codec != VkTCL::CodecTypes::Undefined) return false;
  return true;
}

// A resolution that ends the attempt: the dialling leg is told why.
int SPBXCtlFSM::DialRefused(SDialRun& run, int resolved) {
  // The cause is what the dialling leg is told, callResult is what the call records. They differ
  // in one case: a script leg that dials an unknown number is told so, while the call records
  // NoAnswer.
  struct SRefusal {
    int cause, callResult;
  } refusal{};
  switch (resolved) {
    case R::NoResolution:
      refusal = {VkTCL::ResultUnknownNumber, run.scriptLeg ? VkTCL::ResultNoAnswer : VkTCL::ResultUnknownNumber};
      break;
    case R::NoChannelAvailable:
      refusal = {VkTCL::ResultNoChannelAvailable, VkTCL::ResultNoChannelAvailable};
      break;
    case R::IncompatibleDestination:
      refusal = {VkTCL::ResultIncompatibleDestination, VkTCL::ResultIncompatibleDestination};
      break;
    // PermissionDenied and NoLoginsAllowed both end here and look the same to the caller.
    default:
      refusal = {VkTCL::ResultPermissionDenied, VkTCL::ResultPermissionDenied};
      break;
  }
  // The record of a refused call still names the number dialled.
  UpdateCDRCalledParty();
  run.leg->SignalDisconnect(static_cast<VkTCL::CallResult>(refusal.cause), false, 0, run.h);
  callResult = refusal.callResult;
  // With 0 the script leg stays and may dial another number, and DialFinishRefusal starts the dial
  // timer for it. With 3 the attempt is over.
  run.result = run.scriptLeg ? 0 : 3;
  if (!run.scriptLeg && (resolved == R::NoChannelAvailable || resolved == R::PermissionDenied ||
                         resolved == R::NoLoginsAllowed) && run.device)
    if (SPhoneCallHandler* pch = run.h->GetPhoneCallHandler()) pch->AddRedialListItm(run.h->dialledAddress);
  DialFinishRefusal(run);
  return run.result;
}

// Step 19 and 20 of the refusal: records, books and channels go back; a pseudo-leg waits for digits.
void SPBXCtlFSM::DialFinishRefusal(SDialRun& run) {
  // Callers set callResult and run.result first: callResult is committed to the records and
  // decides on the redial entry, run.result decides whether the dial timer starts.
  SPBXCallHub* h = run.h;
  // An unknown number is not put on the redial list from here.
  if (!run.scriptLeg && callResult != VkTCL::ResultUnknownNumber)
    if (SPhoneCallHandler* pch = h->GetPhoneCallHandler()) pch->AddRedialListItm(h->dialledAddress);
  h->CommitCDRs(callResult, nullptr);
  if (run.dialType == VkTCL::EntityTypes::Client && run.dialId != 0)
    if (VkTCL::SGatekeeper* gk = Gatekeeper())
      gk->RemoveActiveCallForUserId(run.dialId, run.leg, run.device.get(), h->countChannels, GetCallId());
  ClearResolvedDevices(h, run.releaseChannels);
  if (h->bandwidthAllocations) h->bandwidthAllocations->Clear();
  VkTCL::STclCall* orig = OriginatingLeg();
  // Counterpart of the channel count taken in ActionOnDial. Clearing the flag keeps a second
  // refusal, such as a script leg's next wrong number, from counting the same channel down twice,
  // and lets a further attempt take one again.
  if (run.device && orig && !IsScriptLeg(orig) && dialChannelTaken) {
    FSM_TRACE(Tools::TraceInfo3, "ActionOnDial", "() decr channel count and free bandwidth for dialing device");
    auto* pbx = dynamic_cast<SPBXCall*>(orig);
    int count = 0;
    run.device->DecrChannelCount(count, pbx && pbx->inboundTrunk, GetCallId());
    dialChannelTaken = false;
  }
  if (run.result == 0) StartTimer(dialTimer, static_cast<int64_t>(CtlSettings().dialTimeout) * 1000);
}

int SPBXCtlFSM::DialPlaceLegs(SDialRun& run, int resolved) {
  SPBXCallHub* h = run.h;
  VkTCL::SResolveAddressParams* params = h->resolveParams;
  if (params->MixedEntityTypes())
    FSM_TRACE(Tools::TraceInfo, "ActionOnDial", "() address resolution returned mixed entity types");
  // There may be no record, so cdr can be null and each use below tests it.
  auto cdrIt = h->FindCDR(false);
  VkGk::SCDR* cdr = cdrIt == h->cdrs.end() ? nullptr : *cdrIt;
  if (!params->GetProjectNumber().empty() && cdr) cdr->SetProjectNumber(params->GetProjectNumber());
  h->UpdCdrPAPrefix(params->GetPubAccPrefix());
  // Mobile extension: every destination must take the call over the mobile path.
  if (params->GetSrvCalledAddr().GetAddressType() != VkTCL::AddressTypes::Special && !h->resolvedDevices.empty()) {
    // One device that cannot take the mobile path rules it out for the whole call. The list was
    // checked for being non-empty, as an empty one would leave this true.
    bool all = true;
    for (VkTCL::SDevice* d : h->resolvedDevices)
      if (!d || !d->IsMemCompatibleSip()) {
        all = false;
        break;
      }
    if (all && run.device && run.device->IsMobileExtension()) {
      run.mem = true;
      h->memCall = true;
      if (SPhoneCallHandler* pch = h->GetPhoneCallHandler()) pch->mobileExtension = true;
    }
  }
  // A call to a user goes to that user's script, which then dials through its own leg. Legs are
  // placed below for what is left: dialling by a script leg, groups, non-user destinations,
  // conferences and mobile calls.
  if ((resolved == R::Success || resolved == R::UserUnregistered) && !run.mem && h->calledEntityId != 0 &&
      h->calledEntityType == VkTCL::EntityTypes::Client && !run.scriptLeg)
    return DialStartScript(run);

  if (h->calledGroupId != 0 && run.device)
    if (SPhoneCallHandler* pch = h->GetPhoneCallHandler()) pch->AddRedialListItm(h->dialledAddress);
  if (params->GetSrvCalledAddr().GetName().empty()) LookUpCalledPartyName(h, run.dialType == 1 ? run.dialId : 0);
  UpdateCDRCalledParty();
  // Differs from run.dialType: this entity belongs to the dialling device stored with the
  // resolution, which need not be the device of the leg that sent the event.
  int dialType = 0;
  const int dialUser = EntityOf(params->GetDialingDevice(), dialType);
  SPhoneCallHandler* pch = h->GetPhoneCallHandler();
  const int callId = cdr ? static_cast<int>(cdr->GetCallId()) : 0;
  // A user entry is written when the dialling device's user differs from the called one: user 7
  // reaching user 9 gives an entry for 9 that names 7, while 7 reaching 7 gives none. Group calls
  // have their own entry below, if the setting asks for it.
  if (pch && h->calledGroupId == 0 && !h->usesMainHubResolution && h->calledEntityType == VkTCL::EntityTypes::Client &&
      dialType == VkTCL::EntityTypes::Client && dialUser != 0 && dialUser != h->calledEntityId) {
    SPhoneCallHandler::SInitRecord r;
    r.kind = SPhoneCallHandler::KindUser;
    r.callId = callId;
    r.id = h->calledEntityId;
    r.callingDevice = params->GetCallingDevice();
    r.callingAddress = params->GetSrvCallingAddr();
    r.dialledUserId = dialUser;
    r.dialledNumber = params->GetSrvDialingAddr().GetAddress();
    r.dialledName = params->GetSrvDialingAddr().GetName();
    pch->InitPhoneCall(r);
  } else if (pch && h->calledGroupId != 0 && CallHubSettings().writePhoneCallListEntryOnGroupCall) {
    SPhoneCallHandler::SInitRecord r;
    r.kind = SPhoneCallHandler::KindGroup;
    r.callId = callId;
    r.id = h->calledGroupId;
    r.members = params->GetUnregGrpMembers();
    r.callingDevice = params->GetCallingDevice();
    r.callingAddress = params->GetSrvCallingAddr();
    r.dialledNumber = params->GetSrvCalledAddrInt().GetAddress();
    CDS::SCDSManager* cache = Cache();
    r.dialledName = cache ? cache->GetGrpName(h->calledGroupId, false) : std::wstring();
    pch->InitPhoneCall(r);
  }
  // A group's number counts as complete even if the event did not say so.
  const bool complete = resolved == R::SuccessGroup || run.event->dialledAddress.GetComplete();
  // 0 means the legs are under way; any other value is the call result that explains the failure
  // and is passed on as such below.
  const int placed = h->InitOutgoingCalls(h->calledEntityId, h->calledEntityType, h->calledGroupId,
                                          params->GetRslvdDevs(), resolved == R::SuccessConferenceNoCallsAllowed,
                                          complete);
  if (placed == 0) {
    if (h->calledEntityType == VkTCL::EntityTypes::Trunk) RaiseOutgoingCallTimeout(30);
    StartTimer(connectToTimer, static_cast<int64_t>(OutgoingCallTimeout()) * 1000);
    if (cdr) {
      if (h->calledGroupId == 0) h->UpdateCDRDest(VkTCL::SAddressParams(), 0, 0, true, false);
      cdr->SetDeliveredTime(Tools::STime());
      FSM_TRACE(Tools::TraceInfo3, "ActionOnDial", "() set delivered time to CDR " << *cdr);
    }
    return 2;
  }
  // Must come before the refusal steps: a busy or unreachable group member is followed by a new
  // Dial event, and the call has to stay up for it.
  if (RetryWithNextMember(h, placed)) return 1;
  callResult = placed;
  if (h->HasScriptCall()) {
    SPBXCtlScriptConnectToDoneEvt done(OriginatingLeg());
    done.result = placed;
    // The script asked for this connection, so it hears the result and the dialling leg is not
    // disconnected here. If no state accepts the event, the call is recorded as unreachable
    // instead.
    if (!h->ProcessFSM(done)) {
      SHubHold again(h);
      h->AddRedialListItem(VkTCL::ResultUnreachable);
      callResult = VkTCL::ResultUnreachable;
    }
  } else {
    run.leg->SignalDisconnect(static_cast<VkTCL::CallResult>(placed), false, 0, h);
    run.releaseChannels = true;
  }
  run.result = 3;
  ProcessPhoneCalls(h, 0, run.dialType == VkTCL::EntityTypes::Client ? run.dialId : 0, callResult);
  DialFinishRefusal(run);
  return run.result;
}

// Hands the call to the called user's script. What the resolver reserved is given back, the record
// and phone call entry are filled in, the script is started, and a copy of the resolution is kept.
// DialPlaceLegs calls this with calledEntityId set to a user. Returns 1 once the script runs and 3
// on failure.
int SPBXCtlFSM::DialStartScript(SDialRun& run) {
  SPBXCallHub* h = run.h;
  VkTCL::SResolveAddressParams* params = h->resolveParams;
  h->UpdCDRCalledEntity(InternalOrPublic(params), VkTCL::EntityTypes::Client, h->calledEntityId);
  // From now on ActionOnDial takes this user as the dialling entity when a number other than the
  // called one is dialled.
  h->scriptEntityId = h->calledEntityId;
  h->resolveFlags[1] = h->resolveFlags[0];
  FSM_TRACE(Tools::TraceInfo3, "ActionOnDial", "() free bandwidth for resolved device [c]");
  if (h->bandwidthAllocations) h->bandwidthAllocations->Clear();
  // No leg goes to these devices from here, so the channel counted for each is given back. The
  // list itself is kept, since the check for the script device below depends on it.
  for (VkTCL::SDevice* d : h->resolvedDevices) {
    int count = 0;
    if (d) d->DecrChannelCount(count, false, GetCallId());
  }
  std::wstring name, shortName;
  if (CDS::SCDSManager* cache = Cache()) {
    SConfigStore::STarvoServer::CMUserEntry user = cache->GetUsrID(h->scriptEntityId, false);
    if (!user.get_IsNameNull()) name = user.get_Name();
    if (!user.get_IsShortNameNull()) shortName = user.get_ShortName();
  }
  FSM_TRACE(Tools::TraceInfo3, "ActionOnDial",
            "() Resolved dest name by CDS: (" << params->GetSrvCalledAddrInt() << ") '" << N(name) << "'.");
  SPhoneCallHandler* pch = h->GetPhoneCallHandler();
  // Set before the number is handed to the redial list on the next line. The comparison ignores
  // case.
  if (pch && Tools::ToLowerW(shortName) == L"memu") pch->SetSupprRedialLE(1);
  if (pch && run.device) pch->AddRedialListItm(h->dialledAddress);
  UpdateCDRCalledParty();
  auto cdrIt = h->FindCDR(false);
  VkGk::SCDR* cdr = cdrIt == h->cdrs.end() ? nullptr : *cdrIt;
  // A name already in the record is kept. Otherwise the originator's own name is used, and if that
  // is empty, the calling name in the script user's phone call entry.
  if (cdr && cdr->GetOrigName().empty()) {
    VkTCL::SAddressParams own;
    std::wstring origName;
    if (VkTCL::STclCall* orig = OriginatingLeg(); orig && orig->GetOwnAddress(own) == 0) origName = own.GetName();
    SPBXPhoneCall* entry = nullptr;
    if (origName.empty() && pch && pch->GetPhoneCallId(h->scriptEntityId, &entry) == 0 && entry)
      origName = entry->callingName;
    h->SetCDROrigName(origName);
  }
  // Clearing scriptEntityId matters: a later Dial event would otherwise be charged to a user whose
  // script is not running.
  auto refuse = [&] {
    h->scriptEntityId = 0;
    run.leg->SignalDisconnect(VkTCL::ResultCallRoutingFailed, false, 0, h);
    callResult = VkTCL::ResultCallRoutingFailed;
    run.result = 3;
    DialFinishRefusal(run);
    return run.result;
  };
  // The script needs a device to act for the user when none was resolved, as can happen with an
  // unregistered user. One left from an earlier attempt is used again.
  if (!h->scriptDevice && h->resolvedDevices.empty()) {
    VkTCL::SGatekeeper* gk = Gatekeeper();
    if (!gk || gk->CreateScrDev(&h->scriptDevice, h->scriptEntityId, GetCallId()) != 0 || !h->scriptDevice) {
      run.leg->SignalDisconnect(VkTCL::ResultFailure, false, 0, h);
      callResult = VkTCL::ResultFailure;
      run.result = 3;
      DialFinishRefusal(run);
      return run.result;
    }
  }
  if (pch) {
    SPhoneCallHandler::SInitRecord r;
    r.kind = SPhoneCallHandler::KindUser;
    r.callId = cdr ? static_cast<int>(cdr->GetCallId()) : 0;
    r.id = h->scriptEntityId;
    VkTCL::STclCall* orig = OriginatingLeg();
    r.callingDevice = orig ? orig->GetDevice() : nullptr;
    r.callingAddress = params->GetSrvCallingAddr();
    // Called and dialled user are the same here, as the caller dialled this user directly; the
    // user entry in DialPlaceLegs has two different ones.
    r.dialledUserId = h->scriptEntityId;
    r.dialledNumber = params->GetSrvCalledAddrInt().GetAddress();
    r.dialledName = name;
    pch->InitPhoneCall(r);
  }
  if (h->StartScript(h->scriptEntityId, name, params->GetSrvCalledAddrInt().GetAddress(),
                     params->GetSrvCalledAddr().GetAddress()) != 0)
    return refuse();
  VkTCL::SGatekeeper* gk = Gatekeeper();
  // The script's own dialling may overwrite resolveParams, so the resolution that led to the
  // script is kept as a separate copy. ActionOnDialCont adds later digits to that copy when there
  // is one.
  auto copy = Tools::SRef<VkTCL::SResolveAddressParams>::Adopt(
      gk ? gk->CreateResolveAddrParams(static_cast<int>(GetCallId()), params, __FILE__, __LINE__) : nullptr, VK_HERE);
  if (!copy) return refuse();
  h->SetPrevResolveParams(copy.Get());
  // Gives up the local reference. The copy is reached through the hub from here on.
  copy.Reset(VK_HERE);
  h->prevResolveParams->SetDialingDevice(GetScrTargetDev());
  return 1;
}

// ---- later Dial events ----------------------------------------------------------------------------

void SPBXCtlFSM::QueueGroupDial(SPBXCallHub* h, bool post) {
  // The event carries the internal called address on purpose: ActionOnDialCont compares it with
  // the one in resolveParams and so tells the next hunt attempt from digits typed by the caller.
  // For group "500" an event with "500" means the next member, one with "5" is an overlap digit.
  h->dialledAddress.SetComplete(true);
  auto* next = new SPBXCtlDialEvt(OriginatingLeg());
  if (h->resolveParams)
    next->dialledAddress = VkTCL::SAddressParams(h->resolveParams->GetSrvCalledAddrInt().GetAddress(), true);
  QueueEvent(next, post);
}

// Returns true if a Dial for the next member has been queued, and the caller must then leave the
// call alone. It applies to a busy or unreachable result in a group with a positive group timeout;
// any other failure ends the attempt.
bool SPBXCtlFSM::RetryWithNextMember(SPBXCallHub* h, int placed) {
  if ((placed != VkTCL::ResultBusy && placed != VkTCL::ResultUnreachable) || h->calledGroupId == 0 ||
      groupCallTimeout <= 0)
    return false;
  // Reads resolvedDevices, so it has to run before they are cleared. The users go into a set, and
  // a member with several devices is noted once.
  for (VkTCL::SDevice* d : h->resolvedDevices) {
    int type = 0;
    const int user = EntityOf(d, type);
    if (type == VkTCL::EntityTypes::Client && user != 0) h->MemberAnswers().busyMembers.insert(user);
  }
  // Without a free channel another attempt could not be placed, so the hunt ends here although the
  // members are already marked.
  if (!h->IsChannelAvailable()) return false;
  QueueGroupDial(h, false);
  return true;
}

// Returns 0 when the legs are placed and the timer runs, 1 when the next member is queued or the
// script has taken the result, and 2 when a disconnect is queued.
int SPBXCtlFSM::PlaceResolvedDevices(SPBXCallHub* h, bool secondary) {
  VkTCL::SResolveAddressParams* params = h->resolveParams;
  const int placed = h->InitOutgoingCalls(h->calledEntityId, h->calledEntityType, h->calledGroupId,
                                          params->GetRslvdDevs(), false, true);
  if (placed == 0) {
    auto it = h->FindCDR(false);
    if (it != h->cdrs.end()) {
      (*it)->SetDeliveredTime(Tools::STime());
      FSM_TRACE(Tools::TraceInfo3, "ActionOnDialCont", "() set delivered time to CDR " << **it);
    }
    // Reset before the timer is started on the next line, so that no earlier value of it is used
    // for a secondary hub.
    if (secondary) connectToTimeout = -1;
    StartTimer(connectToTimer, static_cast<int64_t>(OutgoingCallTimeout()) * 1000);
    groupCallTimeout = params->GetGroupCallTimeout();
    if (groupCallTimeout > 0)
      FSM_TRACE(Tools::TraceInfo, "ActionOnDialCont", "(" << groupCallTimeout << " ms) set as group call timeout");
    return 0;
  }
  if (RetryWithNextMember(h, placed)) return 1;
  // Only now may the devices go, as RetryWithNextMember still needed them to mark the busy
  // members.
  ClearResolvedDevices(h, true);
  callResult = placed;
  return DialNextGroupMember(h, params, placed);
}

// The end of the hunt: the script hears "busy", else the call goes down with the last placing result.
int SPBXCtlFSM::DialNextGroupMember(SPBXCallHub* h, VkTCL::SResolveAddressParams*, int placed) {
  FSM_TRACE(Tools::TraceInfo, "ActionOnDialCont", "() no further hunt group members to call -> disconnect call!");
  // With -1, RetryWithNextMember refuses any further attempt, so a late failure cannot revive the
  // hunt.
  groupCallTimeout = -1;
  if (h->HasScriptCall()) {
    SPBXCtlScriptConnectToDoneEvt done(OriginatingLeg());
    done.result = VkTCL::ResultBusy;
    if (h->ProcessFSM(done)) return 1;
    FSM_TRACE(Tools::TraceError, "ActionOnDialCont", "() failed to confirm script ConnectTo request");
  }
  auto* disc = new SPBXCtlDisconnectEvt(nullptr);
  // ActionOnDialCont passes ResultFailure when the resolver offered no member at all; otherwise
  // this is the result of the last placing.
  disc->reason = placed;
  disc->lateDisconnect = false;
  FSM_TRACE(Tools::TraceInfo3, "ActionOnDialCont", "() queue disconnect event to stop call");
  QueueEvent(disc, true);
  return 2;
}

// Serves three kinds of Dial: the delayed retry of the same device, the next attempt of a hunt
// group, and digits the caller adds to a number already being dialled. The kinds are told apart in
// that order.
int SPBXCtlFSM::ActionOnDialCont(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 2;
  auto& dial = EventAs<SPBXCtlDialEvt>(event);
  VkTCL::SResolveAddressParams* params = h->resolveParams;
  if (dial.placeResolved) {
    // The pending flag is used up by the first retry. An event that arrives without it belongs to
    // an attempt that is over, and places nothing.
    if (!sameDevicePending || !params) return 2;
    sameDevicePending = false;
    return PlaceResolvedDevices(h, h->origIsScriptLeg);
  }
  const bool nextAttempt =
      h->calledGroupId != 0 && params && dial.dialledAddress.GetAddress() == params->GetSrvCalledAddrInt().GetAddress();
  if (!nextAttempt) {
    // A number already marked complete is not extended, though the digits still go on to the peer
    // below.
    if (!h->dialledAddress.GetComplete()) h->dialledAddress.Merge(dial.dialledAddress);
    if (VkTCL::SResolveAddressParams* p = h->prevResolveParams ? h->prevResolveParams : params)
      p->AddAdditionalDigits(dial.dialledAddress.GetAddress());
    const int type = h->dialledAddress.GetAddressType();
    if (type != VkTCL::AddressTypes::URI && type != VkTCL::AddressTypes::Special) {
      CheckForTwoStageDial(h->dialledAddress);
      // The digits after the x are kept for the second stage, so nothing of this event is
      // signalled to the peer.
      if (!secondStageDigits.empty()) return 0;
    }
    SHeldLeg peer = PeerOf(h, event.GetLeg());
    if (!peer) return 2;
    if (params) {
      // The public address grows with the digits before UpdateCDRCalledParty reads it, so the
      // record can show the longer number.
      VkTCL::SAddressParams called = params->GetSrvCalledAddr();
      called.Merge(dial.dialledAddress);
      params->SetSrvCalledAddr(called);
    }
    UpdateCDRCalledParty();
    VkTCL::SAddressParams digits = dial.dialledAddress;
    peer->SignalDial(&digits);
    return 0;
  }

  SHeld<VkTCL::SDevice> previous;
  // The device is held before the list is cleared, so the pointer comparison below is made against
  // a device that still exists.
  if (params->GetRslvdDevs().size() == 1 && !h->resolvedDevices.empty())
    previous = SHeld<VkTCL::SDevice>(h->resolvedDevices.front());
  ClearResolvedDevices(h, true);
  // Saved because resolving again may change it, and restored once a member has been found.
  const bool usesMain = h->usesMainHubResolution;
  bool mixed = false;
  int r = InternalResolveAddr(params, mixed);
  // Skips members whose devices do not fit the call. The number of logged-in members bounds the
  // loop: with 3 of them there are at most 3 further tries after the first.
  for (int attempts = 1; r == R::IncompatibleDestination && params->NumLoggedInMembers() >= attempts; ++attempts)
    r = InternalResolveAddr(params, mixed);
  int placed = VkTCL::ResultFailure;
  if (r == R::SuccessGroup && !h->resolvedDevices.empty()) {
    h->usesMainHubResolution = usesMain;
    int type = 0;
    const int user = EntityOf(h->resolvedDevices.front(), type);
    // A member who has already declined is not rung again. The search goes on through a new Dial
    // event, not by looping here.
    if (type == VkTCL::EntityTypes::Client && h->KnownMemberAnswers().rejectedMembers.count(user) != 0) {
      CDS::SCDSManager* cache = Cache();
      FSM_TRACE(Tools::TraceInfo3, "ActionOnDialCont",
                "() user [" << user << "] " << N(cache ? cache->GetUsrNameByID(user, false) : std::wstring())
                            << " rejected call -> proceed to next group member!");
      QueueGroupDial(h, false);
      return 1;
    }
    if (previous && previous.get() == h->resolvedDevices.front()) {
      // The device may still be busy with the leg just dropped; the machine goes on serving the
      // call's other events meanwhile.
      FSM_TRACE(Tools::TraceInfo3, "ActionOnDialCont", "() will call same device as before -> delay call for 1sec!");
      // The resolved devices stay in place during the delay. The retry finds this flag at the top
      // of the method and places those devices without resolving again.
      sameDevicePending = true;
      StartTimer(sameDeviceTimer, 1000);
      return 0;
    }
    return PlaceResolvedDevices(h, h->origIsScriptLeg);
  }
  return DialNextGroupMember(h, params, placed);
}

// Returns 0 when the digits have been passed to the peer and 1 when there was nothing to do or
// nobody to pass them to.
int SPBXCtlFSM::ActionOnDTMFDial(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h || !OriginatingLeg()) return 1;
  auto& dial = EventAs<SPBXCtlDialEvt>(event);
  if (dial.placeResolved) return 1;  // a retry whose call moved on meanwhile
  // The pause starts afresh with each Dial event that arrives while second-stage digits are
  // waiting.
  if (!secondStageDigits.empty())
    StartTimer(twoStagePauseTimer, CtlSettings().twoStageDialingGapLength);
  VkTCL::STclCall* leg = event.GetLeg();
  if (auto* pbx = dynamic_cast<SPBXCall*>(leg)) {
    // The digits are appended before the commands are looked for, so the newest key is part of
    // what is checked. They still go on to the peer afterwards, whether or not they made up a
    // command.
    pbx->AppendDTMFDigits(dial.dialledAddress.GetAddress());
    HandleDtmfCommands(pbx, "SPBXCtlFSM::ActionOnDTMFDial");
  }
  SHeldLeg peer = PeerOf(h, leg);
  if (!peer) {
    FSM_TRACE(Tools::TraceError, "ActionOnDTMFDial", "() no peer call found!");
    return 1;
  }
  const std::wstring& digits = dial.dialledAddress.GetAddress();
  // A single key travels as a tone message and several as a dial string: "5" is sent as the tone
  // 5, "123" through SignalDial. An empty address gives a tone of '\0'.
  if (digits.size() < 2) {
    auto* message = new VkTCL::SDTMFInfoMessage(leg ? leg->GetDevice() : nullptr);
    Tools::SRef<VkTCL::SDTMFInfoMessage> messageRef(message, VK_HERE);
    message->SetAction(VkTCL::SDTMFInfoMessage::Tone);
    message->SetTone(digits.empty() ? L'\0' : digits[0]);
    peer->SignalInfoMessage(message);
  } else {
    VkTCL::SAddressParams address = dial.dialledAddress;
    peer->SignalDial(&address);
  }
  return 0;
}

// Acts when the hub counts exactly two calls, so that the peer of the sending leg is unambiguous;
// with one or three it returns 1 and signals nobody.
int SPBXCtlFSM::ActionOnDirectCall(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h || h->GetNumOfCalls(nullptr, true, false) != 2) return 1;
  SHeldLeg peer = PeerOf(h, event.GetLeg());
  if (peer) peer->SignalDirectCall(static_cast<VkTCL::CallType>(EventAs<SPBXCtlDirectCallEvt>(event).callType));
  return 0;
}

}  // namespace PBXCtl
