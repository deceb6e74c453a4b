// A routing script connects its call to other numbers while no leg is connected to the caller:
// resolving and dialling the destinations, handing the call to a destination's own script, the
// connect-to timer, its expiry, the end of the attempt and the refusal.
#include <sstream>

#include "FsmInternal.h"
#include "ScriptConnectTo.h"
#include "Gatekeeper/Cdr.h"
#include "cds/Base.h"

namespace PBXCtl {

using namespace Fsm;

namespace Fsm {

// The text is cut at each semicolon, and the last piece runs to the end of the string. "100;;200"
// gives "100", "" and "200", "100;" gives "100" and "", and an empty text gives one empty string,
// so the result has at least one entry.
std::vector<std::wstring> SplitDestinations(const std::wstring& text) {
  std::vector<std::wstring> out;
  std::wstring::size_type start = 0;
  while (true) {
    const auto end = text.find(L';', start);
    out.push_back(text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return out;
}

// Both conference results and refused logins depend on the column. NoLoginsAllowed becomes
// ResultUnknownNumber for Single but ResultPermissionDenied for Several. A resolution without a
// row of its own, NoResolution among them, ends as ResultUnknownNumber.
int ConToResult(int resolved, ConToColumn column) {
  namespace R = VkTCL::ResolveResults;
  switch (resolved) {
    case R::Success:
    case R::UserUnregistered:
    case R::SuccessGroup:
      return VkTCL::ResultSuccess;
    case R::SuccessConferenceNoCallsAllowed:
      return column == ConToColumn::Several || column == ConToColumn::WithVoiceCall ? VkTCL::ResultUnknownNumber
                                                                                    : VkTCL::ResultSuccess;
    case R::PermissionDenied:
      return VkTCL::ResultPermissionDenied;
    case R::NoChannelAvailable:
      return VkTCL::ResultNoChannelAvailable;
    case R::IncompatibleDestination:
      return VkTCL::ResultIncompatibleDestination;
    case R::NoLoginsAllowed:
      return column == ConToColumn::Single || column == ConToColumn::NewMediaDest ? VkTCL::ResultUnknownNumber
                                                                                 : VkTCL::ResultPermissionDenied;
    default:
      return VkTCL::ResultUnknownNumber;
  }
}

// The event lives on this stack frame and is run through the state machine before the function
// returns, so the hub's state may have changed by the time the caller goes on.
bool AnswerConnectTo(SPBXCallHub* h, VkTCL::STclCall* leg, int result) {
  SPBXCtlScriptConnectToDoneEvt done(leg);
  done.result = result;
  return h->ProcessFSM(done);
}

}  // namespace Fsm

namespace {

// Narrower than the test in the single destination branch: SuccessConferenceNoCallsAllowed is not
// placeable here, so in a list of destinations or in the retry after a time-out it counts as a
// failure.
bool Placeable(int r) {
  namespace R = VkTCL::ResolveResults;
  return r == R::Success || r == R::SuccessGroup || r == R::UserUnregistered;
}

}  // namespace

// The called address starts as a copy of the hub's last dialled address, and number type, name and
// completeness are then overwritten so that nothing of the previous number's identity sticks to
// the new one.
void SPBXCtlFSM::SetUpDestination(VkTCL::SResolveAddressParams* params, const std::wstring& destination) {
  SPBXCallHub* h = PbxHub();
  VkTCL::SAddressParams called = h->dialledAddress;
  called.SetAddress(destination);
  called.SetNumType(0);
  called.SetName(std::wstring());
  called.SetComplete(true);
  params->SetCalledAddress(called);
  VkTCL::SAddressParams dialling;
  // In these two modes the number dialled before, taken from the previous resolution, stands as
  // the dialling address. Otherwise it is the caller's own address, and without an originating leg
  // it stays a default one.
  if ((h->cliMode == 1 || h->cliMode == 3) && h->prevResolveParams) {
    dialling = h->prevResolveParams->GetSrvCalledAddrInt();
  } else if (VkTCL::STclCall* orig = OriginatingLeg()) {
    orig->GetOwnAddress(dialling);
  }
  params->SetDialingAddress(dialling);
}

// An empty project number leaves the one already in the record alone, while the public access
// prefix is passed on in either case.
void SPBXCtlFSM::NoteProjectNumber(VkTCL::SResolveAddressParams* params) {
  SPBXCallHub* h = PbxHub();
  if (!h || !params) return;
  if (!params->GetProjectNumber().empty()) {
    auto it = h->FindCDR(false);
    if (it != h->cdrs.end()) (*it)->SetProjectNumber(params->GetProjectNumber());
  }
  h->UpdCdrPAPrefix(params->GetPubAccPrefix());
}

// Common exit of an attempt that came to nothing. It only clears the hub and does not answer the
// script, so callers send their answer first. The call type must go back to 0: left at Direct, it
// would cut the next connect-to down to one number. The 2 is handed on as the action's result.
int SPBXCtlFSM::ConnectToEnd(SPBXCallHub* h) {
  h->requestedCallType = 0;
  h->calledEntityId = 0;
  h->calledGroupId = 0;
  groupCallTimeout = 0;
  ClearResolvedDevices(h, true);
  h->dialledNumbers.clear();
  return 2;
}

// Result 0 means that destinations are being called, or that a group dial was queued again, and
// the answer to the script is still to come. Result 1 means that the hub, the caller, the script
// host or the caller's device is missing, and no answer is sent. Result 2 means that the attempt
// ended or that the call went to the destination's own script.
int SPBXCtlFSM::ActionOnScrConnectTo(SPBXCtlEvt& event) {
  namespace R = VkTCL::ResolveResults;
  SPBXCallHub* h = PbxHub();
  auto& req = EventAs<SPBXCtlScriptConnectToEvt>(event);
  FSM_TRACE(Tools::TraceInfo3, "ActionOnScrConnectTo",
            "(" << N(req.destinations) << ", " << req.timeout << " s, proceed=" << req.proceed << ")");
  if (!h) return 1;
  // Both values are read before anything is changed, because the hand-over to another script
  // overwrites them and needs the old ones to go back to if that script does not start.
  const bool oldUnregistered = h->resolveFlags[1];
  const int oldScriptUser = h->scriptEntityId;
  h->deflectAddress.clear();
  h->dialledNumbers.clear();
  VkTCL::STclCall* orig = OriginatingLeg();
  if (!orig || !h->HasScriptHost()) return 1;
  transfer = false;
  h->calledEntityId = 0;
  h->calledGroupId = 0;
  groupCallTimeout = 0;
  h->callResult = VkTCL::ResultUndefined;
  h->ActiveGroupDevices().clear();
  h->notifyDevices.clear();
  VkTCL::SDevice* device = orig->GetDevice();
  if (!device) {
    FSM_TRACE(Tools::TraceError, "ActionOnScrConnectTo", "() could not get originator's device");
    return 1;
  }
  // Without a request timeout the destinations may ring for ever once they ring.
  const int pending = req.timeout > 0 ? req.timeout * 1000 : -1;
  // When the script does not take the answer, the attempt is at least noted in the redial list as
  // a failure. The paths above the resolve parameters call AnswerConnectTo directly and do without
  // that entry.
  auto answer = [&](int result) {
    if (!AnswerConnectTo(h, orig, result)) {
      FSM_TRACE(Tools::TraceError, "ActionOnScrConnectTo", "() Failed to send ConnectToDone to script.");
      SHubHold again(h);
      h->AddRedialListItem(VkTCL::ResultFailure);
    }
  };

  VkTCL::SAddressParams own;
  orig->GetOwnAddress(own);
  VkTCL::SDevice* scriptDev = GetScrTargetDev();
  ClearResolvedDevices(h, false);
  VkTCL::SMediaChannelInfoList media;
  // Without the caller's media nothing can be offered to a destination, so the script is told of
  // the failure first and then the whole call is taken down.
  if (orig->GetMCIList(media) != 0) {
    FSM_TRACE(Tools::TraceWarning, "ActionOnScrConnectTo", "() Could NOT get media channel info from originating call!");
    AnswerConnectTo(h, orig, VkTCL::ResultFailure);
    h->DiscAllDecChannelCnt();
    return 2;
  }
  // May stay null: when the hub has records but FindCDR matches none of them, the attempt goes on
  // without one. That is why later uses test the pointer. A new record is made only when the hub
  // has none at all, and there a failure ends the attempt.
  VkGk::SCDR* cdr = nullptr;
  if (!h->cdrs.empty()) {
    auto it = h->FindCDR(false);
    if (it != h->cdrs.end()) cdr = *it;
  } else if (h->InitCDR(&cdr) != 0 || !cdr) {
    FSM_TRACE(Tools::TraceError, "ActionOnScrConnectTo", "() Could NOT init new CDR!");
    AnswerConnectTo(h, orig, VkTCL::ResultFailure);
    return 2;
  }
  VkTCL::SResolveAddressParams* params = h->resolveParams;
  VkTCL::SGatekeeper* gk = Gatekeeper();
  if (!params || !gk) {
    answer(VkTCL::ResultFailure);
    return ConnectToEnd(h);
  }
  params->SetCallingDevice(device);
  params->SetCallingAddress(own);
  params->SetDialingDevice(scriptDev);
  params->SetOrigMediaInfo(media);
  // Cleared for each attempt, since the loop over several destinations sets it again as soon as
  // one of them turns out to be mixed.
  params->SetRslvdIntAndTrunk(false);
  params->SetCallType(h->requestedCallType);
  params->SetAllowedDeviceTypes(req.allowedDeviceTypes);

  // Empty entries are kept, so "100;" counts as two destinations and takes the branch for several,
  // where the empty one is skipped.
  for (const std::wstring& d : SplitDestinations(req.destinations)) h->dialledNumbers.push_back(d);
  if (h->dialledNumbers.size() > 1 && h->requestedCallType == VkTCL::CallTypes::Direct) {
    FSM_TRACE(Tools::TraceInfo, "ActionOnScrConnectTo", "() restrict parallel call to first dialed number in case of intercom call!");
    h->dialledNumbers.resize(1);
  }

  // With proceed set, a list goes to the single branch below instead, and only its first entry is
  // dialled.
  if (h->dialledNumbers.size() > 1 && !req.proceed) {
    FSM_TRACE(Tools::TraceInfo, "ActionOnScrConnectTo", "() work on multiple destination addresses...");
    connectToTimeout = pending;
    int last = R::NoResolution;
    int placed = 1;
    bool any = false;
    for (const std::wstring& destination : h->dialledNumbers) {
      if (destination.empty()) continue;
      // Every destination is resolved in its own copy, so the results of one do not leak into the
      // next and the hub's parameters stay the common template with caller, media and allowed
      // device types.
      auto copy = Tools::SRef<VkTCL::SResolveAddressParams>::Adopt(
          gk->CreateResolveAddrParams(static_cast<int>(GetCallId()), params, __FILE__, __LINE__), VK_HERE);
      if (!copy) {
        answer(VkTCL::ResultFailure);
        return ConnectToEnd(h);
      }
      SetUpDestination(copy.Get(), destination);
      last = gk->ResolveAddress(copy.Get(), h->bandwidthAllocations);
      any = true;
      if (Placeable(last)) {
        NoteProjectNumber(copy.Get());
        bool mixed = false;
        placed = InternalHdlResDev(copy.Get(), mixed);
        if (mixed && !params->MixedEntityTypes()) params->SetRslvdIntAndTrunk(true);
      } else {
        placed = 1;
      }
      copy.Reset(VK_HERE);
    }
    if (any && placed == 0) {
      h->UpdateCDRDest(VkTCL::SAddressParams(), 0, 0, true, true);
      // The timer runs on the outgoing call time-out, 25 s being armed as 25000. The limit the
      // script asked for is not used here but kept in connectToTimeout.
      StartTimer(connectToTimer, static_cast<int64_t>(OutgoingCallTimeout()) * 1000);
      return 0;
    }
    // A last destination that resolved but could not be called is unreachable; one that did not
    // resolve gets the mapped reason. For ";" both entries are skipped, last is still NoResolution
    // and the script gets ResultUnknownNumber.
    answer(Placeable(last) ? VkTCL::ResultUnreachable : ConToResult(last, ConToColumn::Several));
    return ConnectToEnd(h);
  }

  FSM_TRACE(Tools::TraceInfo, "ActionOnScrConnectTo", "() work on single destination address...");
  const std::wstring first = h->dialledNumbers.empty() ? std::wstring() : h->dialledNumbers.front();
  if (first.empty()) {
    // Nothing to dial: the number is unknown.
    FSM_TRACE(Tools::TraceWarning, "ActionOnScrConnectTo", "(" << N(req.destinations) << ") address resolution returned= NoResolution");
    callResult = VkTCL::ResultUnknownNumber;
    answer(VkTCL::ResultUnknownNumber);
    return ConnectToEnd(h);
  }
  params->SetCalledAddress(VkTCL::SAddressParams());
  SetUpDestination(params, first);
  // Kept for later steps: the hand-over puts this address in the redial list, and the next
  // SetUpDestination starts from it.
  h->dialledAddress = params->GetCalledAddress();
  bool mixed = false;
  const int r = InternalResolveAddr(params, mixed);
  // Wider than Placeable by the conference that takes no calls, which is passed to
  // InitOutgoingCalls further down as a flag of its own.
  if (r != R::Success && r != R::SuccessGroup && r != R::SuccessConferenceNoCallsAllowed && r != R::UserUnregistered) {
    std::ostringstream rn;
    VkTCL::WriteResolveResult(rn, r);
    FSM_TRACE(Tools::TraceWarning, "ActionOnScrConnectTo", "(" << N(req.destinations) << ") address resolution returned= " << rn.str());
    h->requestedCallType = 0;
    callResult = ConToResult(r, ConToColumn::Single);
    if (!AnswerConnectTo(h, orig, callResult)) {
      FSM_TRACE(Tools::TraceError, "ActionOnScrConnectTo", "() failed to sent ConnectToDone to script");
      SHubHold again(h);
      h->AddRedialListItem(VkTCL::ResultFailure);
    }
    return ConnectToEnd(h);
  }
  if (mixed) FSM_TRACE(Tools::TraceInfo, "ActionOnScrConnectTo", "() address resolution returned mixed entity types");
  NoteProjectNumber(params);
  // The internal form of the number is preferred for the record; the other one is used only when
  // the internal form is empty.
  h->UpdateCDRDest(params->GetSrvCalledAddrInt().IsEmpty() ? params->GetSrvCalledAddr() : params->GetSrvCalledAddrInt(),
                   h->calledEntityType, h->calledEntityId, true, false);

  int origType = 0;
  const int origId = EntityOf(device, origType);
  // A user whose call resolves to that same user is refused: caller client 17 and called client 17
  // match. The test on 0 keeps two unset ids from counting as a match. Group results, callers on a
  // conference device and calls whose previous called address was of the special type are let
  // through.
  const bool backToCaller = r == R::Success && device->GetDeviceType() != VkTCL::DeviceTypes::Conference &&
                            !(h->prevResolveParams &&
                              h->prevResolveParams->GetCalledAddress().GetAddressType() == VkTCL::AddressTypes::Special) &&
                            h->calledEntityType == VkTCL::EntityTypes::Client && h->calledEntityId != 0 &&
                            origType == VkTCL::EntityTypes::Client && origId == h->calledEntityId;
  if (backToCaller) {
    CDS::SCDSManager* cache = Cache();
    FSM_TRACE(Tools::TraceInfo, "ActionOnScrConnectTo",
              "(" << N(req.destinations) << ") Will not connect back to caller "
                  << N(cache ? cache->GetUsrNameByID(h->calledEntityId, false) : std::wstring()));
    answer(VkTCL::ResultDivertToCallerImpossible);
    return ConnectToEnd(h);
  }

  // Only a single user can take the call over with a script of its own. Groups, trunks and
  // requests without proceed go on to ring below. The values saved at the top go along for the way
  // back.
  if (h->calledEntityType == VkTCL::EntityTypes::Client && r != R::SuccessGroup && req.proceed)
    return ConnectToDestinationScript(h, oldScriptUser, oldUnregistered, cdr);

  // The destinations ring as ordinary legs.
  SPhoneCallHandler* pch = h->GetPhoneCallHandler();
  // An entry is written only when the script sends the call on to a different user than its own.
  // It then names the called user as the owner and the script's user as the one who was dialled.
  if (pch && h->prevResolveParams && h->calledGroupId == 0 && h->calledEntityId != h->scriptEntityId &&
      h->calledEntityType == VkTCL::EntityTypes::Client) {
    SPhoneCallHandler::SInitRecord rec;
    rec.kind = SPhoneCallHandler::KindUser;
    rec.callId = cdr ? static_cast<int>(cdr->GetCallId()) : 0;
    rec.id = h->calledEntityId;
    rec.callingDevice = params->GetCallingDevice();
    rec.callingAddress = params->GetSrvCallingAddr();
    rec.dialledUserId = h->scriptEntityId;
    rec.dialledNumber = h->prevResolveParams->GetSrvCalledAddrInt().GetAddress();
    CDS::SCDSManager* cache = Cache();
    rec.dialledName = cache ? cache->GetUsrNameByID(h->scriptEntityId, false) : std::wstring();
    pch->InitPhoneCall(rec);
  } else if (pch && h->calledGroupId != 0 && CallHubSettings().writePhoneCallListEntryOnGroupCall) {
    // Here the entry belongs to the group and carries its unregistered members. It depends on a
    // setting, and the update after a failed attempt tests the same setting.
    SPhoneCallHandler::SInitRecord rec;
    rec.kind = SPhoneCallHandler::KindGroup;
    rec.callId = cdr ? static_cast<int>(cdr->GetCallId()) : 0;
    rec.id = h->calledGroupId;
    rec.members = params->GetUnregGrpMembers();
    rec.callingDevice = params->GetCallingDevice();
    rec.callingAddress = params->GetSrvCallingAddr();
    rec.dialledNumber = params->GetSrvCalledAddrInt().GetAddress();
    CDS::SCDSManager* cache = Cache();
    rec.dialledName = cache ? cache->GetGrpName(h->calledGroupId, false) : std::wstring();
    pch->InitPhoneCall(rec);
  }
  // Timers of an earlier attempt must be stopped before new legs are placed, or their expiry would
  // hit the new destinations. The connect-to timer is armed again only once placing has succeeded.
  StopFSMTimers(TimerGroupCall);
  StopFSMTimers(TimerConnectTo);
  int placed = 1;
  if (params->MixedEntityTypes()) {
    bool usedVoice = false;
    placed = InternalHdlResDev(params, usedVoice);
  } else {
    // A group is passed by its group id with entity 0, a single destination the other way round:
    // client 42 gives entity 42 and group 0.
    placed = h->InitOutgoingCalls(r == R::SuccessGroup ? 0 : h->calledEntityId, h->calledEntityType,
                                  r == R::SuccessGroup ? h->calledGroupId : 0, params->GetRslvdDevs(),
                                  r == R::SuccessConferenceNoCallsAllowed, true);
  }
  if (placed == 0) {
    // Has to come before StartTimer, which reads the outgoing call time-out two steps further
    // down.
    if (h->calledEntityType == VkTCL::EntityTypes::Trunk) RaiseOutgoingCallTimeout(30);
    callResult = h->callResult = VkTCL::ResultUndefined;
    connectToTimeout = pending;
    StartTimer(connectToTimer, static_cast<int64_t>(OutgoingCallTimeout()) * 1000);
    if (cdr) {
      cdr->SetDeliveredTime(Tools::STime());
      FSM_TRACE(Tools::TraceInfo3, "ActionOnScrConnectTo", "() set delivered time to CDR " << *cdr);
    }
    return 0;
  }
  // A group that could not be called yet is tried again rather than reported: the same internal
  // address is queued as a new dial event and the script keeps waiting. Without a free channel,
  // without a group time-out of at least 1 or when queueing fails, the failure is answered below.
  if ((placed == 2 || placed == 10) && h->calledGroupId != 0 && groupCallTimeout >= 1) {
    if (h->IsChannelAvailable()) {
      h->dialledAddress.SetComplete(true);
      auto* again = new SPBXCtlDialEvt(orig);
      again->dialledAddress = params->GetSrvCalledAddrInt();
      again->dialledAddress.SetComplete(true);
      if (QueueEvent(again, true)) {
        connectToTimeout = pending;
        return 0;
      }
    }
  }
  // Apart from the unregistered user, the value from placing the calls is handed to the script
  // unchanged as its call result.
  answer(r == R::UserUnregistered ? VkTCL::ResultUnreachable : placed);
  // Must run before ConnectToEnd, which sets the group and entity ids used here to 0.
  if (pch) {
    if (h->calledGroupId != 0 && CallHubSettings().writePhoneCallListEntryOnGroupCall)
      pch->UpdPhoneCalls(2, h->calledGroupId);
    else if (r != R::UserUnregistered)
      pch->UpdPhoneCalls(1, h->calledEntityId);
  }
  return ConnectToEnd(h);
}

// Replaces the script that runs the call with the one of the called user: device and user are
// switched, the script is started, and voice call, phone call entry and call records follow. In
// the ordinary mode each way out returns 2. After new media the result is kScriptHandOverFailed
// when the start fails, 0 when there is no new voice call and 1 when there is one.
int SPBXCtlFSM::ConnectToDestinationScript(SPBXCallHub* h, int oldScriptUser, bool oldUnregistered, VkGk::SCDR* cdr,
                                           ScriptHandOver mode, char label) {
  const bool afterNewMedia = mode == ScriptHandOver::AfterNewMedia;
  const char* const name = afterNewMedia ? "SPBXCtlFSM::ActionOnNewMIADestS" : "SPBXCtlFSM::ActionOnScrConnectTo";
#define HO_TRACE(level, message) VK_TRACE(level, ::PBXCtl::TraceModule(), this, GetCallId(), name, message)
  VkTCL::STclCall* orig = OriginatingLeg();
  VkTCL::SResolveAddressParams* params = h->resolveParams;
  if (afterNewMedia) {
    // The caller's media was renegotiated for the new script: the old bookings go with the old one.
    HO_TRACE(Tools::TraceInfo3, "() free bandwidth for resolved device [" << label << "]");
    if (h->bandwidthAllocations) h->bandwidthAllocations->Clear();
  } else {
    HO_TRACE(Tools::TraceInfo3, "() decr channel count and free bandwidth for resolved device [" << label << "]");
  }
  // The resolved devices will not ring, since the user's script takes the call, so the channel
  // counted on each of them is given back. The count that comes out is not needed.
  for (VkTCL::SDevice* d : h->resolvedDevices) {
    int count = 0;
    if (d) d->DecrChannelCount(count, false, GetCallId());
  }
  const int newScriptUser = h->calledEntityId;
  const bool newUnregistered = h->resolveFlags[0];
  // Used only up to the point where the old voice call is dropped. Beyond that the new script is
  // running and there is no way back to the old user.
  auto restore = [&] {
    h->scriptEntityId = oldScriptUser;
    h->resolveFlags[1] = oldUnregistered;
    if (afterNewMedia) return kScriptHandOverFailed;  // the caller answers the script itself
    AnswerConnectTo(h, orig, VkTCL::ResultFailure);
    return ConnectToEnd(h);
  };
  SPhoneCallHandler* pch = h->GetPhoneCallHandler();
  if (h->scriptDevice && pch) pch->AddRedialListItm(h->dialledAddress);
  // The hub holds a reference on connectToDevice. The new one is counted before the old one is
  // released, because both may be the same device and the release could drop its last reference.
  // It also has to happen before SetScriptDevice lets go of the script device.
  VkTCL::SDevice* previous = afterNewMedia ? h->scriptDevice : params->GetCallingDevice();
  if (previous) previous->IncRef(__FILE__, __LINE__);
  if (h->connectToDevice) h->connectToDevice->DecRef(__FILE__, __LINE__);
  h->connectToDevice = previous;
  // Dropping the old script device clears the script user with it: the new user is set after.
  h->SetScriptDevice(nullptr);
  h->scriptEntityId = newScriptUser;
  h->resolveFlags[1] = newUnregistered;
  GetScrTargetDev();
  CDS::SCDSManager* cache = Cache();
  const std::wstring user = cache ? cache->GetUsrNameByID(h->scriptEntityId, false) : std::wstring();
  if (h->StartScript(h->scriptEntityId, user, params->GetSrvCalledAddrInt().GetAddress(),
                     params->GetSrvCalledAddr().GetAddress()) != 0)
    return restore();
  VkTCL::SGatekeeper* gk = Gatekeeper();
  auto copy = Tools::SRef<VkTCL::SResolveAddressParams>::Adopt(
      gk ? gk->CreateResolveAddrParams(static_cast<int>(GetCallId()), params, __FILE__, __LINE__) : nullptr, VK_HERE);
  if (!copy) return restore();
  // A copy, because the new script's own connect-to writes into the hub's parameters. What is kept
  // here later supplies the dialling address, the check for a call back to the caller and the
  // number shown as dialled.
  h->SetPrevResolveParams(copy.Get());
  copy.Reset(VK_HERE);
  SHeld<SPBXCall> fresh;
  // The old script's voice call is disconnected, removed from the hub and released before a new
  // one is requested. If there was none, none is created, and fresh stays empty.
  if (SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg())) {
    voice->SignalDisconnect(VkTCL::ResultCallCanceled, false, 0, h);
    h->OnRemoveCall(voice.get());
    voice.Reset();
    int result = 0;
    fresh = SHeld<SPBXCall>::Adopt(GetVoiceCall(result, false, VkTCL::SMediaChannelInfoList()));
    if (!fresh) {
      HO_TRACE(Tools::TraceError, "() Failed to create new voice call!");
      // After new media the hand-over goes on without a voice call and reports this at the end
      // with 0.
      if (!afterNewMedia) return ConnectToEnd(h);
    }
  }
  if (afterNewMedia && fresh) {
    // The caller stays with the voice call: the new script's voice call is its peer and answers its
    // requests at once instead of ringing the caller again.
    h->SetDestCall(fresh.get());
    if (SVoiceCallItf* vc = VoiceCallOf(fresh.get())) {
      vc->skipAlerting = true;
      vc->connectCaller = true;
    }
  }
  callResult = h->callResult = VkTCL::ResultUndefined;
  h->dialledNumbers.clear();
  if (pch) {
    SPhoneCallHandler::SInitRecord rec;
    rec.kind = SPhoneCallHandler::KindUser;
    rec.callId = cdr ? static_cast<int>(cdr->GetCallId()) : 0;
    rec.id = h->scriptEntityId;
    rec.callingDevice = params->GetCallingDevice();
    rec.callingAddress = params->GetSrvCallingAddr();
    // After several hand-overs the entry should show whom the caller reached first, so the first
    // script's user and number are used. Without that information the new script's user stands in
    // for it.
    SScriptInfo first;
    if (GetFirstScriptInfoOf(h, first)) {
      rec.dialledUserId = first.id;
      rec.dialledNumber = first.calledInternalNumber;
      rec.dialledName = first.userName;
    } else {
      rec.dialledUserId = h->scriptEntityId;
      rec.dialledNumber = params->GetSrvCalledAddrInt().GetAddress();
      rec.dialledName = user;
    }
    pch->InitPhoneCall(rec);
  }
  // The hand-over starts a record of its own, and the two point at each other: with old call 100
  // and new call 101, the new one carries 100 and the old one 101. A failure here is only logged,
  // as the script is already running.
  VkGk::SCDR* record = nullptr;
  if (h->InitCDR(&record) != 0 || !record) {
    HO_TRACE(Tools::TraceError, "() Could NOT init new CDR!");
  } else {
    if (cdr) {
      record->SetTransferredCallId1(cdr->GetCallId());
      record->SetOrigName(cdr->GetOrigName());
      cdr->SetTransferredCallId1(record->GetCallId());
    }
    record->SetScriptConnectTime(Tools::STime());
    h->CommitCDRs(VkTCL::ResultScriptStarted, record);
  }
  int origType = 0;
  const int origId = EntityOf(orig ? orig->GetDevice() : nullptr, origType);
  h->UpdateCDROrig(params->GetSrvCallingAddr().IsEmpty() ? params->GetCallingAddress() : params->GetSrvCallingAddr(),
                   origType, origId);
  h->UpdCDRCalledEntity(params->GetSrvCalledAddrInt().IsEmpty() ? params->GetSrvCalledAddr() : params->GetSrvCalledAddrInt(),
                        VkTCL::EntityTypes::Client, h->scriptEntityId);
  if (!afterNewMedia) return 2;
  if (!fresh) return 0;
  VkTCL::SAddressParams called;
  fresh->GetCalledAddress(called);
  // The destination written to the record is the address of the new voice call, since that is the
  // caller's peer now.
  h->UpdateCDRDest(called, VkTCL::EntityTypes::Client, h->scriptEntityId, true, false);
  return 1;
#undef HO_TRACE
}

bool SPBXCtlFSM::GetFirstScriptInfoOf(SPBXCallHub* h, SScriptInfo& out) {
  return h->GetFirstScriptInfo(out) == 0;
}

// Answers on the leg that brought the request, which need not be the originating one. Timers,
// called ids and ringing legs are left as they are, so an attempt already under way is not
// disturbed. The result is 0 whether or not the script took the answer.
int SPBXCtlFSM::ActOnScrConToRefuse(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  h->callResult = VkTCL::ResultUndefined;
  AnswerConnectTo(h, event.GetLeg(), VkTCL::ResultFailure);
  return 0;
}

// Tries three ways in turn: one retry over GSM for a suitable SIP destination, giving up the
// destination when no script is waiting, and otherwise ending the legs and telling the script that
// its time ran out.
int SPBXCtlFSM::ActOnScrConToTimeout(SPBXCtlEvt&) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  Tools::SRefMutexLock lock(h->GetMutexStore(), __FILE__, __LINE__);
  VkTCL::STclCall* orig = OriginatingLeg();
  if (!orig) {
    FSM_TRACE(Tools::TraceError, "ActOnScrConToTimeout", "() No origination call -> disconnect all!");
    h->DiscAllDecChannelCnt();
    return 1;
  }
  VkTCL::SResolveAddressParams* params = h->resolveParams;
  SHeldLeg other = PeerOf(h, orig);
  VkTCL::SDevice* otherDevice = other ? other->GetDevice() : nullptr;
  // The step allows one retry per attempt. It goes from 0 to 1 before resolving, so the resolution
  // already works with the new step and a second expiry does not come in here again. If the retry
  // cannot be placed, the time-out is handled as usual below.
  if (otherDevice && otherDevice->IsMemCompatibleSip() && params && params->GetRetryStep() == 0) {
    FSM_TRACE(Tools::TraceInfo3, "ActOnScrConToTimeout", "() retry MEM compatible SIP call via GSM");
    h->DiscAllBut2DecrCC(orig, nullptr, VkTCL::ResultScriptActionTimeout, 0, false, true, true);
    params->SetRetryStep(params->GetRetryStep() + 1);
    bool mixed = false;
    const int r = InternalResolveAddr(params, mixed);
    if (Placeable(r) && !params->GetRslvdDevs().empty() &&
        h->InitOutgoingCalls(h->calledEntityId, h->calledEntityType, h->calledGroupId, params->GetRslvdDevs(), false,
                             true) == 0)
      return 0;
  }
  // A call without a script whose destination never answered within the outgoing call time-out:
  // nobody waits for a connect-to answer. Result 1 keeps the dialling state, but for Dialing (10),
  // whose result 1 leads to a script's state: there 0 leads to Resolved, which takes the Disconnect.
  if (!h->HasScriptHost() && !h->origIsScriptLeg)
    return GiveUpUnansweredDestination(h, orig, state == kStateDialing ? 0 : 1);
  h->DiscAllBut2DecrCC(orig, nullptr, VkTCL::ResultScriptActionTimeout, 0, false, true, true);
  connectToExpired = false;
  // Back to 0 so that the next connect-to of this script has its retry again.
  if (params) params->SetRetryStep(0);
  h->calledGroupId = 0;
  groupCallTimeout = 0;
  h->requestedCallType = 0;
  h->UpdateCDRDest(VkTCL::SAddressParams(), 0, 0, true, false);
  FSM_TRACE(Tools::TraceInfo3, "ActOnScrConToTimeout", "() **** continue script with 'Connect To Done' event on call " << orig);
  if (AnswerConnectTo(h, orig, VkTCL::ResultScriptActionTimeout)) return 0;
  FSM_TRACE(Tools::TraceError, "ActOnScrConToTimeout", "() failed to sent connect to done to script");
  h->DiscAllDecChannelCnt();
  return 1;
}

// The result is chosen by the caller to suit its state and is returned unchanged on both paths.
int SPBXCtlFSM::GiveUpUnansweredDestination(SPBXCallHub* h, VkTCL::STclCall* orig, int result) {
  SHeldLeg other = PeerOf(h, orig);
  // Several destinations ring (a user on two phones, a group): the disconnect of one would leave the
  // others ringing with the timer spent, so every leg ends here.
  if (!other || h->GetNumOfCalls(orig, true, false) != 1) {
    h->DiscAllDecChannelCnt();
    return result;
  }
  // As a destination whose own time-out ran out: its leg gives up with ResultNoAnswer and its
  // disconnect takes the common way (the next routing entry of a trunk, else the caller is released
  // with the same result and the records written with it).
  FSM_TRACE(Tools::TraceInfo, "ActOnScrConToTimeout",
            "() destination " << other.get() << " did not answer within the outgoing call time-out -> give up");
  other->SignalDisconnect(VkTCL::ResultNoAnswer, false, 0, h);
  // The disconnect is queued as an event with the same reason as the signal, so that the state
  // machine handles it like one that came from the destination.
  auto* disconnect = new SPBXCtlDisconnectEvt(other.get());
  disconnect->kind = DiscNormal;
  disconnect->reason = VkTCL::ResultNoAnswer;
  disconnect->lateDisconnect = false;
  QueueEvent(disconnect, true);
  return result;
}

// Unlike ActOnScrConToTimeout it neither retries nor answers the script. It ends the destinations
// and sends the caller a request with empty media; if that cannot be sent, the whole call is taken
// down.
int SPBXCtlFSM::ActOnScrConToToutTA(SPBXCtlEvt&) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  Tools::SRefMutexLock lock(h->GetMutexStore(), __FILE__, __LINE__);
  VkTCL::STclCall* orig = OriginatingLeg();
  if (!orig) {
    FSM_TRACE(Tools::TraceError, "ActOnScrConToToutTA", "() No origination call -> disconnect all!");
    h->DiscAllDecChannelCnt();
    return 1;
  }
  if (!h->HasScriptHost() && !h->origIsScriptLeg) return GiveUpUnansweredDestination(h, orig, 1);
  if (h->resolveParams) h->resolveParams->SetRetryStep(0);
  h->requestedCallType = 0;
  h->DiscAllBut2DecrCC(orig, nullptr, VkTCL::ResultScriptActionTimeout, 0, false, true, true);
  VkTCL::SMediaChannelInfo empty = EmptyMedia();
  if (orig->SignalMediaInfoReq(&empty) == 0) return 0;
  h->DiscAllDecChannelCnt();
  return 1;
}

// Result 0 means that the other legs were dropped and no answer was sent from here, 1 that the
// script has its answer, and 3 that the hub or caller is missing or the script did not take the
// answer.
int SPBXCtlFSM::ActionOnScrConToDone(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  VkTCL::STclCall* orig = OriginatingLeg();
  if (!h || !orig) return 3;
  Tools::SRefMutexLock lock(h->GetMutexStore(), __FILE__, __LINE__);
  const int result = EventAs<SPBXCtlScriptConnectToDoneEvt>(event).result;
  h->callResult = result;
  // Stopped first, so that no expiry reports a second end for an attempt that is already over.
  StopFSMTimers(TimerGroupCall);
  StopFSMTimers(TimerConnectTo);
  if (h->origIsScriptLeg) {
    h->DisconnectAllBut2(orig, nullptr, result, 0, false);
    return 0;
  }
  if (!h->GetConnectorCalls().empty()) {
    // Works on a copy, because disconnecting a connector may change the hub's own list during the
    // loop.
    const std::list<VkTCL::STclCall*> connectors = h->GetConnectorCalls();
    for (VkTCL::STclCall* c : connectors)
      if (c) c->SignalDisconnect(static_cast<VkTCL::CallResult>(result), false, 0, h);
    if (SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg()))
      if (SVoiceCallItf* vc = VoiceCallOf(voice.get())) vc->alertToneFile.clear();
    if (AnswerConnectTo(h, orig, result)) {
      ProcessPhoneCalls(h, 0, 0, result);
      return 1;
    }
    FSM_TRACE(Tools::TraceError, "ActionOnScrConToDone", "() failed to sent connect to done to script");
    h->DiscAllDecChannelCnt();
    return 3;
  }
  // Without connectors the script is not answered here: the other legs end, and the caller is sent
  // a request with empty media.
  h->DisconnectAllBut2(orig, nullptr, result, 0, false);
  VkTCL::SMediaChannelInfo empty = EmptyMedia();
  orig->SignalMediaInfoReq(&empty);
  return 0;
}

}  // namespace PBXCtl
