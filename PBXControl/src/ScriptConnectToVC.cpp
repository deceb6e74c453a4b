// A routing script connects its call onward while the caller is with the voice call: the caller
// hears the alert tone (or hold music) from the voice call while the destinations ring and is joined
// to the first that answers. Also the events that arrive meanwhile.
#include "FsmInternal.h"
#include "Gatekeeper/Cdr.h"
#include "PBXControl/PBXEndpoint.h"
#include "PBXControl/ScrHdlCall.h"
#include "ScriptConnectTo.h"

namespace PBXCtl {

using namespace Fsm;

namespace {

// Compared with the whole alertTone text of a request. On a match PrepareConToVC takes the hold
// file with id 0; other non-empty text is used as the tone file itself.
constexpr const wchar_t* kHoldMusicTone = L"##holdmusic#";

// The resolve results after which the devices found can be rung. UserUnregistered counts as well,
// so such a destination still reaches InternalHdlResDev. SuccessConferenceNoCallsAllowed is left
// out; the actions that accept it test for it beside this check.
bool Placeable(int r) {
  namespace R = VkTCL::ResolveResults;
  return r == R::Success || r == R::SuccessGroup || r == R::UserUnregistered;
}

}  // namespace

// What a connect-to with the voice call has found before it resolves anything.
struct SConToVCRun {
  SPBXCallHub* h = nullptr;
  VkTCL::STclCall* orig = nullptr;
  // Holds the voice call for the length of the attempt. vc points into the same call, so it must
  // not be used after voice lets go.
  SHeld<SPBXCall> voice;
  SVoiceCallItf* vc = nullptr;
  VkGk::SCDR* cdr = nullptr;
  // Timeout of this attempt in milliseconds. With -1 no timer starts, because ActOnAlertNextConTo
  // wants a value above zero.
  int pending = -1;
  // Means something only after PrepareConToVC has returned false; the callers then pass it on to
  // ConToVCFail.
  int failure = VkTCL::ResultFailure;
  // A connect-to after an earlier one: its refusal with ResultFailure ends the call, and the devices
  // the earlier attempt still holds give their channels back.
  bool afterConnectTo = false;
};

// Works only in members of the state machine, as it uses this and GetCallId(). The free function
// below therefore has its own trace lambda.
#define CV_TRACE(level, name, message) VK_TRACE(level, TraceModule(), this, GetCallId(), name, message)

// The checks, record, alert tone and two-stage digits both connect-to actions start with; false
// with run.failure set when the request is to be refused.
static bool PrepareConToVC(SPBXCtlFSM& fsm, SConToVCRun& run, SPBXCtlScriptConnectToEvt& req, const char* name,
                           VkTCL::SAddressParams& address) {
  SPBXCallHub* h = run.h;
  // The request's timeout is scaled by 1000: 30 becomes 30000 ms, while 0 or a negative value
  // becomes -1, which means no limit.
  run.pending = req.timeout > 0 ? req.timeout * 1000 : -1;
  auto trace = [&](int level, const std::string& text) {
    VK_TRACE(level, TraceModule(), &fsm, fsm.GetCallId(), name, text);
  };
  // The checks run before the CDR or the voice call is touched, so a refused request leaves both
  // as they were. Until the voice call is found run.vc is null, and ConToVCFail then skips the
  // tone.
  if (!run.orig) {
    trace(Tools::TraceError, "() no originating call -> fail 'ConnectTo' attempt!");
    run.failure = VkTCL::ResultFailure;
    return false;
  }
  if (req.destinations.empty()) {
    trace(Tools::TraceError, "() dial number empty -> discard 'ConnectTo' attempt!");
    run.failure = VkTCL::ResultUnknownNumber;
    return false;
  }
  run.voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
  run.vc = run.voice ? VoiceCallOf(run.voice.get()) : nullptr;
  if (!run.vc) {
    trace(Tools::TraceError, "() no voice call -> fail 'ConnectTo' attempt!");
    run.failure = VkTCL::ResultFailure;
    return false;
  }
  // A connected record that carries both transferred call ids is preferred, and the first such one
  // wins. Otherwise FindCDR(false) chooses. run.cdr may still be null after that, so later uses
  // have to test it.
  for (VkGk::SCDR* c : h->cdrs)
    if (c->GetState() == VkGk::CDRStateConnected && c->GetTransferredCallId1() && c->GetTransferredCallId2()) {
      run.cdr = c;
      break;
    }
  if (!run.cdr) {
    auto it = h->FindCDR(false);
    if (it != h->cdrs.end()) run.cdr = *it;
  }
  if (run.cdr) {
    // The delivered time belongs to one attempt. It is cleared here and set again when the new
    // destinations have been placed.
    run.cdr->ResetDeliveredTime();
    run.cdr->SetPublicAccessPrefix(std::wstring());
  }
  run.voice->SignalDisconnect(VkTCL::ResultSuccess, false, 0, h);
  // The tone file comes from one of three places: the system default for an empty name, the hold
  // music for the reserved name, or the script's own text. If the service asked for is absent, the
  // file name is left empty. ConToVCFail clears the name again when the attempt is refused.
  if (req.alertTone.empty()) {
    SAlertToneItf* tones = PBXServices().alertTone;
    run.vc->alertToneFile = tones ? tones->DefaultAlertToneFile() : std::wstring();
    trace(Tools::TraceInfo3, "() use system alerting tone for new 'ConnectTo' attempt...");
  } else if (req.alertTone == kHoldMusicTone) {
    OnHoldFileMgr::SOnHoldFileManagerItf* music = PBXServices().holdMusic;
    run.vc->alertToneFile = music ? music->GetHoldFileForId(0) : std::wstring();
    trace(Tools::TraceInfo3, "() use system hold music '" + N(run.vc->alertToneFile) + "' for new 'ConnectTo' attempt...");
  } else {
    run.vc->alertToneFile = req.alertTone;
    trace(Tools::TraceInfo3, "() set user defined file '" + N(req.alertTone) + "' for new 'ConnectTo' attempt...");
  }
  // Both callers split address, not req.destinations, into the list to dial. It is passed by
  // reference, so whatever CheckForTwoStageDial changes in it reaches that list; the split has to
  // come after this call.
  address = VkTCL::SAddressParams(req.destinations, true);
  fsm.CheckForTwoStageDial(address);
  return true;
}

// Common way out for a refused attempt: takes back the tone, the timeout, the call type and the
// resolved devices, then gives the script its result. It returns 2 on both paths, so callers can
// return its value directly.
int SPBXCtlFSM::ConToVCFail(SConToVCRun& run, int result, const char* name) {
  if (run.vc) run.vc->alertToneFile.clear();
  connectToTimeout = -1;
  run.h->requestedCallType = 0;
  if (run.afterConnectTo)
    CV_TRACE(Tools::TraceInfo3, name,
             "() decr channel count and free bandwidth for resolved device [i]");
  // Done before the script is answered, so that a further request made in reply does not meet the
  // devices of this attempt.
  ClearResolvedDevices(run.h, true);
  // If the script cannot be told, nobody is left to steer the call. A first connect-to disconnects
  // at once; a later one turns the result into ResultFailure, which makes the check below
  // disconnect.
  if (!AnswerConnectTo(run.h, run.orig, result)) {
    if (!run.afterConnectTo) {
      CV_TRACE(Tools::TraceError, name, "() failed to sent ConnectToDone to script");
      run.h->DiscAllDecChannelCnt();
      return 2;
    }
    CV_TRACE(Tools::TraceError, name, "() failed to sent connect to done to script");
    result = VkTCL::ResultFailure;
  }
  // After an earlier connect-to the result decides whether the call lives on. A delivered
  // ResultUnknownNumber leaves it up, so the script may try another number, while ResultFailure
  // disconnects everything.
  if (run.afterConnectTo && result == VkTCL::ResultFailure) run.h->DiscAllDecChannelCnt();
  return 2;
}

// Resolves and places every destination of the list from a copy of the dial-time resolution;
// answers whether one was placed, `mapped` the script's answer when none was.
bool SPBXCtlFSM::PlaceConToVCDestinations(SConToVCRun& run, int allowedDeviceTypes, int& mapped, bool& noCopy,
                                          const char* name) {
  SPBXCallHub* h = run.h;
  VkTCL::SGatekeeper* gk = Gatekeeper();
  bool placed = false;
  // noCopy keeps two kinds of false apart. A refused destination is answered to the script through
  // mapped, but a missing parameter copy makes the connect-to actions disconnect the call.
  noCopy = false;
  // Stays in force when the list holds nothing but empty entries, since no resolution then runs to
  // replace it.
  mapped = VkTCL::ResultUnknownNumber;
  if (h->dialledNumbers.size() > 1) CV_TRACE(Tools::TraceInfo, name, "() work on multiple destination addresses...");
  for (const std::wstring& destination : h->dialledNumbers) {
    if (destination.empty()) continue;
    // Every destination gets its own copy, so the called address and device types set below
    // neither change the dial-time resolution nor carry over to the next number. Without a
    // gatekeeper or a dial-time resolution there is nothing to copy. That ends the loop with false
    // even if an earlier destination was already placed, and the callers then disconnect all legs.
    auto copy = Tools::SRef<VkTCL::SResolveAddressParams>::Adopt(
        gk && h->prevResolveParams
            ? gk->CreateResolveAddrParams(static_cast<int>(GetCallId()), h->prevResolveParams, __FILE__, __LINE__)
            : nullptr,
        VK_HERE);
    if (!copy) {
      noCopy = true;
      return false;
    }
    copy->SetAllowedDeviceTypes(allowedDeviceTypes);
    VkTCL::SAddressParams called(destination, true);
    copy->SetCalledAddress(called);
    copy->SetCallType(h->requestedCallType);
    copy->SetDialingDevice(GetScrTargetDev());
    VkTCL::SAddressParams dialling;
    SScriptInfo previous;
    // Chooses the number shown as dialling. With cliMode 1 or 3, a non-zero answer from
    // GetPreviousScriptInfo or a finished previous script selects the dial-time called address. If
    // that script is still running, its calledInternalNumber is used, or the caller's own address
    // when that is empty. With cliMode 0 the query is not made at all and previous stays as
    // constructed. The query must stand left of the finished test, because it fills previous.
    const bool usePrev = (h->cliMode == 1 || h->cliMode == 3) &&
                         (h->GetPreviousScriptInfo(previous) != 0 || previous.finished);
    // prevResolveParams cannot be null here, as the copy above is made only when it is set.
    if (usePrev) dialling = h->prevResolveParams->GetSrvCalledAddrInt();
    else if (!previous.calledInternalNumber.empty()) dialling = VkTCL::SAddressParams(previous.calledInternalNumber, true);
    else run.orig->GetOwnAddress(dialling);
    copy->SetDialingAddress(dialling);
    const int r = gk->ResolveAddress(copy.Get(), h->bandwidthAllocations);
    if (Placeable(r)) {
      NoteProjectNumber(copy.Get());
      bool mixed = false;
      // One success is enough for the whole list; a later destination that fails does not reset
      // placed.
      if (InternalHdlResDev(copy.Get(), mixed) == 0) placed = true;
      // The finding is noted on the hub's own parameters because the copy ends with this pass of
      // the loop.
      if (mixed && h->resolveParams && !h->resolveParams->MixedEntityTypes()) h->resolveParams->SetRslvdIntAndTrunk(true);
    } else if (!placed) {
      // The last refusal wins: if two numbers are refused, the script hears the result of the
      // second. Once a destination is placed the value no longer matters and is left alone.
      mapped = ConToResult(r, ConToColumn::WithVoiceCall);
    }
  }
  return placed;
}

// First connect-to while the caller is with the voice call. It returns 0 when destinations are
// placed and the tone plays, 1 when it waits for new media information from the caller, and 2 when
// the attempt was refused or the call disconnected.
int SPBXCtlFSM::ActOnScrCTInConInVC(SPBXCtlEvt& event) {
  static const char* const name = "SPBXCtlFSM::ActOnScrCTInConInVC";
  SPBXCallHub* h = PbxHub();
  auto& req = EventAs<SPBXCtlScriptConnectToEvt>(event);
  if (!h || !h->HasScriptHost()) return 2;
  SConToVCRun run;
  run.h = h;
  run.orig = OriginatingLeg();
  VkTCL::SAddressParams address;
  if (!PrepareConToVC(*this, run, req, name, address)) return ConToVCFail(run, run.failure, name);
  h->dialledNumbers = SplitDestinations(address.GetAddress());
  // With proceed nothing is resolved yet. The destinations stay in h->dialledNumbers, where
  // ActionOnNewMIADestS finds the first one, and the timeout is stored before the request goes
  // out. Sending an empty media description asks the caller's side for a fresh one.
  if (req.proceed) {
    CV_TRACE(Tools::TraceInfo, name, "() request new media info A to start over with destination script!");
    connectToTimeout = run.pending;
    VkTCL::SMediaChannelInfo empty = EmptyMedia();
    if (run.orig->SignalMediaInfoReq(&empty) != 0) {
      CV_TRACE(Tools::TraceError, name, "() Could NOT request new MInfoA -> disconnect all!!!");
      h->DiscAllDecChannelCnt();
      return 2;
    }
    return 1;
  }
  if (h->resolveParams) h->resolveParams->SetRetryStep(0);
  // Both copies of the result are reset, since ActionOnNewMIADestS and ActionOnMInfoAInConTo
  // prefer a defined h->callResult to their own answer. A value from an earlier attempt would
  // reach the script as the outcome of this one.
  h->callResult = callResult = VkTCL::ResultUndefined;
  connectToTimeout = run.pending;
  int mapped = VkTCL::ResultUnknownNumber;
  bool noCopy = false;
  const bool placed = PlaceConToVCDestinations(run, req.allowedDeviceTypes, mapped, noCopy, name);
  if (noCopy) {
    h->DiscAllDecChannelCnt();
    return 2;
  }
  if (!placed) return ConToVCFail(run, mapped, name);
  // Destinations have been placed by now, so a failure here takes the legs down instead of going
  // through ConToVCFail, which would only answer the script.
  if (IntPlayAlertingTone() != 0) {
    h->DiscAllDecChannelCnt();
    return 2;
  }
  // ActOnAlertNextConTo starts the timer from this value when a destination alerts.
  connectToTimeout = run.pending;
  if (run.cdr) {
    run.cdr->SetDeliveredTime(Tools::STime());
    CV_TRACE(Tools::TraceInfo3, name, "() set delivered time to CDR " << *run.cdr);
  }
  return 0;
}

// Connect-to that follows an earlier one. With proceed it goes to the first destination's script
// or to a secondary hub; otherwise it rings the whole list in parallel. It returns 0 when
// something rings, and 2 when the attempt was refused, disconnected or handed to another script.
int SPBXCtlFSM::ActScrCTInCRMwithVC(SPBXCtlEvt& event) {
  static const char* const name = "SPBXCtlFSM::ActScrCTInCRMwithVC";
  SPBXCallHub* h = PbxHub();
  auto& req = EventAs<SPBXCtlScriptConnectToEvt>(event);
  if (!h || !h->HasScriptHost()) return 2;
  SConToVCRun run;
  run.h = h;
  run.afterConnectTo = true;
  run.orig = OriginatingLeg();
  VkTCL::SAddressParams address;
  if (!PrepareConToVC(*this, run, req, name, address)) return ConToVCFail(run, run.failure, name);
  h->callResult = callResult = VkTCL::ResultUndefined;
  h->dialledNumbers = SplitDestinations(address.GetAddress());
  // resize(1) keeps the front entry: of 11, 12 and 13 only 11 is dialled. The test reads the call
  // type left on the hub, which ConToVCFail sets back to 0 after a refusal.
  if (h->dialledNumbers.size() > 1 && h->requestedCallType == VkTCL::CallTypes::Direct) {
    CV_TRACE(Tools::TraceInfo, name, "() restrict parallel call to first dialed number in case of intercom call!");
    h->dialledNumbers.resize(1);
  }
  if (req.proceed) {
    // The first destination's own script takes over when it is a user; otherwise its legs ring.
    const int oldScriptUser = h->scriptEntityId;
    const bool oldUnregistered = h->resolveFlags[1];
    VkTCL::SResolveAddressParams* params = h->resolveParams;
    connectToTimeout = run.pending;
    VkTCL::SMediaChannelInfoList media;
    // The caller's current media list feeds the resolution, so without it the attempt is refused.
    // As afterConnectTo is set, this ResultFailure also ends the call.
    if (!params || run.orig->GetMCIList(media) != 0) {
      CV_TRACE(Tools::TraceError, name, "() Could NOT get media channel info from originating call!");
      return ConToVCFail(run, VkTCL::ResultFailure, name);
    }
    VkTCL::SAddressParams own;
    run.orig->GetOwnAddress(own);
    // This branch works on the hub's own parameters, not on a copy, because the hub fields read
    // after InternalResolveAddr must describe this destination.
    params->SetCallingDevice(run.orig->GetDevice());
    params->SetCallingAddress(own);
    params->SetOrigMediaInfo(media);
    params->SetDialingDevice(GetScrTargetDev());
    params->SetAllowedDeviceTypes(req.allowedDeviceTypes);
    h->dialledAddress = VkTCL::SAddressParams(h->dialledNumbers.front(), true);
    params->SetCalledAddress(h->dialledAddress);
    // The group, its timeout, its timer and the devices of the previous attempt go first. After
    // the resolution calledGroupId and groupCallTimeout are read as its findings, and old values
    // would pass for new ones.
    h->calledGroupId = 0;
    groupCallTimeout = 0;
    StopFSMTimers(TimerGroupCall);
    ClearResolvedDevices(h, false);
    bool mixed = false;
    const int r = InternalResolveAddr(params, mixed);
    if (!Placeable(r) && r != VkTCL::ResolveResults::SuccessConferenceNoCallsAllowed) {
      std::ostringstream rn;
      VkTCL::WriteResolveResult(rn, r);
      CV_TRACE(Tools::TraceWarning, name, "() address resolution failed -> fail ConnectTo with result=" << rn.str());
      return ConToVCFail(run, ConToResult(r, ConToColumn::WithVoiceCall), name);
    }
    NoteProjectNumber(params);
    if (h->calledGroupId != 0 && groupCallTimeout > 0)
      CV_TRACE(Tools::TraceInfo, name, "(" << groupCallTimeout << " ms) set as group call timeout");
    // Only a single user has a script that can take over. A group, reported as SuccessGroup, goes
    // on to the connector even if the entity type is Client.
    if (h->calledEntityType == VkTCL::EntityTypes::Client && r != VkTCL::ResolveResults::SuccessGroup &&
        h->HasScriptHost()) {
      ConnectToDestinationScript(h, oldScriptUser, oldUnregistered, run.cdr, ScriptHandOver::DuringConnectTo, 'h');
      return 2;
    }
    UpdateCDRCalledParty();
    // The present script stays in charge on this path, so its entity and flag are put back as they
    // were before the resolution.
    h->scriptEntityId = oldScriptUser;
    h->resolveFlags[1] = oldUnregistered;
    return ConToVCViaConnector(run, name);
  }
  if (h->resolveParams) h->resolveParams->SetRetryStep(0);
  int mapped = VkTCL::ResultUnknownNumber;
  bool noCopy = false;
  const bool placed = PlaceConToVCDestinations(run, req.allowedDeviceTypes, mapped, noCopy, name);
  if (noCopy) {
    h->DiscAllDecChannelCnt();
    return 2;
  }
  if (!placed) return ConToVCFail(run, mapped, name);
  VkTCL::SMediaChannelInfoList list;
  // The legs are already ringing here. A refusal from this point carries ResultFailure, and with
  // afterConnectTo set ConToVCFail then takes those legs down along with the call.
  if (run.orig->GetMCIList(list) != 0) {
    CV_TRACE(Tools::TraceError, name, "() Could NOT get media channel info from originating call!");
    return ConToVCFail(run, VkTCL::ResultFailure, name);
  }
  VkTCL::SMediaChannelInfo channel;
  // The caller must offer the codec the destinations were resolved with, or the two sides could
  // not be joined later: ActionOnConInVCall rejects a connect whose codec differs from the hub's.
  if (!list.FindByCodec(h->hubMediaInfo.codec, channel)) {
    CV_TRACE(Tools::TraceError, name,
             "() NO match between orig call media channel info list: " << list << " and resolved codec: "
                                                                       << CodecName(h->hubMediaInfo.codec) << " -> abort call!");
    return ConToVCFail(run, VkTCL::ResultFailure, name);
  }
  VkTCL::SAddressParams none;
  run.orig->SignalAlerting(&none, 0, 0, 0, false);
  connectToTimeout = run.pending;
  // A parallel attempt has no group of its own. With groupCallTimeout at 0, ActOnAlertNextConTo
  // leaves the group call timer alone.
  h->calledGroupId = 0;
  groupCallTimeout = 0;
  if (run.cdr) {
    run.cdr->SetDeliveredTime(Tools::STime());
    CV_TRACE(Tools::TraceInfo3, name, "() set delivered time to CDR " << *run.cdr);
  }
  return 0;
}

// The first destination is not a user whose script would take over: a secondary hub behind a
// connector call rings it on its own state machine while the caller stays with the voice call here.
int SPBXCtlFSM::ConToVCViaConnector(SConToVCRun& run, const char* name) {
  // Builds the second hub step by step: a copy of the resolution, the connector as its originating
  // leg, the addresses, the media information and, last, the dial. It returns 0 once the dial is
  // signalled and 2 otherwise.
  SPBXCallHub* h = run.h;
  CV_TRACE(Tools::TraceInfo, name, "() create connector call and secondary call hub");
  SPBXEndpoint* ep = h->GetEndpoint() ? h->GetEndpoint() : GetPBXEndpoint();
  VkTCL::SGatekeeper* gk = Gatekeeper();
  // The secondary hub gets a copy, so the flag changed below stays off this hub's own parameters.
  auto own = Tools::SRef<VkTCL::SResolveAddressParams>::Adopt(
      gk && h->resolveParams ? gk->CreateResolveAddrParams(static_cast<int>(GetCallId()), h->resolveParams, __FILE__, __LINE__)
                             : nullptr,
      VK_HERE);
  if (!ep || !own) {
    own.Reset(VK_HERE);
    return ConToVCFail(run, VkTCL::ResultFailure, name);
  }
  // The secondary hub rings what was resolved here instead of resolving the number again.
  own->SetRslvdIntAndTrunk(false);
  // The connector is built on this state machine's own mutex. The local reference is needed only
  // for the construction and is given back right after it.
  auto mutex = Tools::SRef<Tools::SRefMutex>::Adopt(GetRefMutex(__FILE__, __LINE__), VK_HERE);
  SHeld<SScrHdlCall> connector(new SScrHdlCall(mutex.Get(), run.orig->GetDevice(), h, static_cast<int>(GetCallId())));
  mutex.Reset(VK_HERE);
  SPBXEndpoint::SCreateCallHubParams p;
  p.originatingLeg = connector.get();
  // 0 tells the new hub that there is no record to refer to.
  p.cdrCallId = run.cdr ? run.cdr->GetCallId() : 0;
  p.cliMode = h->cliMode;
  p.scriptDevice = h->scriptDevice;
  p.resolveParams = own.Get();
  p.allocations = h->bandwidthAllocations;
  SPBXCallHub* created = ep->CreateCallHub(p);
  own.Reset(VK_HERE);
  if (!created) {
    // Without a secondary hub the connector has no purpose, so it is taken out of this hub before
    // the script gets its answer.
    h->OnRemoveCall(connector.get());
    return ConToVCFail(run, VkTCL::ResultFailure, name);
  }
  Tools::SRef<SPBXCallHub> secondary(created, VK_HERE);
  // From here a failure must not leave the secondary hub ringing.
  auto fail = [&] {
    // The hub is cancelled while the reference is still held, and only then let go; in the other
    // order secondary could no longer be used for the call.
    secondary->CancelCall();
    secondary.Reset(VK_HERE);
    return ConToVCFail(run, VkTCL::ResultFailure, name);
  };
  VkTCL::SAddressParams ownAddress, called;
  run.orig->GetOwnAddress(ownAddress);
  run.orig->GetCalledAddress(called);
  connector->SetOwnAddress(&ownAddress);
  connector->SetCalledAddress(called);
  if (run.cdr) {
    run.cdr->SetDeliveredTime(Tools::STime());
    CV_TRACE(Tools::TraceInfo3, name, "() set delivered time to CDR " << *run.cdr);
  }
  CV_TRACE(Tools::TraceInfo3, name, "() reuse media info A");
  VkTCL::SMediaChannelInfoList list;
  // The one failure after the hub exists that does not go through fail: without the caller's media
  // the whole call is disconnected and the script gets no answer from here.
  if (run.orig->GetMCIList(list) != 0) {
    CV_TRACE(Tools::TraceError, name, "() could NOT get media infos -> disconnect all!!!");
    secondary->CancelCall();
    secondary.Reset(VK_HERE);
    h->DiscAllDecChannelCnt();
    return 2;
  }
  // With several channels the resolved codec is moved to the front. If the list is G729, G711 and
  // the hub resolved G711, it becomes G711, G729. A list with a single entry is passed on as it
  // is.
  if (list.Size() > 1) {
    VkTCL::SMediaChannelInfo channel;
    if (!list.FindByCodec(h->hubMediaInfo.codec, channel)) {
      CV_TRACE(Tools::TraceError, name,
               "() NO match between media channel info A: " << list << " and resolved codec: "
                                                            << CodecName(h->hubMediaInfo.codec) << " -> abort call!");
      return fail();
    }
    list.RemoveChannel(channel.codec);
    list.InsertFront(channel);
    CV_TRACE(Tools::TraceInfo, name, "() Reordered media channel info A: " << list);
  }
  if (run.voice) run.voice->SignalMediaInfo(&list, true);
  // The media information goes ahead of the dial, so the secondary hub knows the caller's channels
  // when the number arrives. The connector receives the same reordered list as the voice call.
  if (connector->SignalMediaInfo(&list, false) != 0) {
    CV_TRACE(Tools::TraceError, name, "() failed to signal MInfoA -> skip ConnectTo attempt!");
    return fail();
  }
  VkTCL::SAddressParams dial = h->dialledAddress;
  if (connector->SignalDial(&dial) != 0) {
    CV_TRACE(Tools::TraceError, name, "() failed to signal dial -> skip ConnectTo attempt!");
    return fail();
  }
  // The set-up is complete and fail is not called after this point, so the reference that kept the
  // hub within reach can go.
  secondary.Reset(VK_HERE);
  ClearResolvedDevices(h, false);
  h->dialledAddress = VkTCL::SAddressParams();
  // The number has been passed to the secondary hub. The empty list also steers
  // ActionOnMInfoAInConTo: it dials through connectors only while exactly one number is left, and
  // otherwise answers the script.
  h->dialledNumbers.clear();
  h->calledGroupId = 0;
  groupCallTimeout = 0;
  return 0;
}

// Resolves the first stored destination again once the caller's new media information is there. It
// returns 2 when the destination rings, 1 when the present script was told of a failure, 3 when
// the call was disconnected, or the hand-over's own value when another script took the call.
int SPBXCtlFSM::ActionOnNewMIADestS(SPBXCtlEvt& event) {
  static const char* const name = "SPBXCtlFSM::ActionOnNewMIADestS";
  namespace R = VkTCL::ResolveResults;
  SPBXCallHub* h = PbxHub();
  VkTCL::STclCall* orig = OriginatingLeg();
  if (!h || !orig || !h->HasScriptHost()) {
    if (h) h->DiscAllDecChannelCnt();
    return 3;
  }
  if (h->dialledNumbers.empty()) {
    CV_TRACE(Tools::TraceError, name, "() NO destination address to dial -> cancel call!");
    h->DiscAllDecChannelCnt();
    return 3;
  }
  VkTCL::SResolveAddressParams* params = h->resolveParams;
  if (params) params->SetRetryStep(0);
  // Must be undefined before the resolution, because a result set in the meantime replaces the
  // answer further down.
  h->callResult = callResult = VkTCL::ResultUndefined;
  h->requestedCallType = 0;
  h->calledEntityId = h->calledGroupId = 0;
  h->calledEntityType = 0;
  groupCallTimeout = 0;
  ClearResolvedDevices(h, false);
  VkTCL::SMediaChannelInfoList media;
  if (!params || orig->GetMCIList(media) != 0) {
    CV_TRACE(Tools::TraceError, name, "() Could NOT get media channel info from originating call!");
    h->DiscAllDecChannelCnt();
    return 3;
  }
  // Taken before the resolution, which works on the hub, so that the hand-over can be told which
  // script user and flag applied until now.
  const int oldScriptUser = h->scriptEntityId;
  const bool oldUnregistered = h->resolveFlags[1];
  VkTCL::SAddressParams own;
  orig->GetOwnAddress(own);
  params->SetCallingDevice(orig->GetDevice());
  params->SetCallingAddress(own);
  params->SetDialingDevice(GetScrTargetDev());
  params->SetOrigMediaInfo(media);
  h->dialledAddress = VkTCL::SAddressParams(h->dialledNumbers.front(), true);
  params->SetCalledAddress(h->dialledAddress);
  bool mixed = false;
  const int r = InternalResolveAddr(params, mixed);
  int answer = 0;
  if (Placeable(r) || r == R::SuccessConferenceNoCallsAllowed) {
    NoteProjectNumber(params);
    // The number to dial is kept in h->dialledAddress, so the list can go before a hand-over or
    // ringing begins.
    h->dialledNumbers.clear();
    bool placed = false;
    if (h->calledEntityType == VkTCL::EntityTypes::Client && r != R::SuccessGroup) {
      auto it = h->FindCDR(false);
      const int handedOver = ConnectToDestinationScript(h, oldScriptUser, oldUnregistered,
                                                        it == h->cdrs.end() ? nullptr : *it, ScriptHandOver::AfterNewMedia, 'd');
      // A failed hand-over falls through with placed still false, and the present script gets
      // ResultFailure instead of losing the call.
      if (handedOver != kScriptHandOverFailed) return handedOver;
    } else {
      UpdateCDRCalledParty();
      bool usedVoice = false;
      // The tone is tried only if the devices could be rung. If either step fails, the attempt
      // counts as not placed.
      placed = InternalHdlResDev(params, usedVoice) == 0 && IntPlayAlertingTone() == 0;
    }
    if (placed) {
      h->dialledAddress = VkTCL::SAddressParams();
      ClearResolvedDevices(h, false);
      return 2;
    }
    answer = VkTCL::ResultFailure;
  } else {
    answer = ConToResult(r, ConToColumn::NewMediaDest);
  }
  ClearResolvedDevices(h, false);
  if (SPhoneCallHandler* pch = h->GetPhoneCallHandler()) pch->UpdPhoneCalls(1, h->scriptEntityId);
  h->dialledNumbers.clear();
  CV_TRACE(Tools::TraceError, name, "() continue current script with 'ConnectToDone' event on call " << orig);
  // A result reported during the attempt is more exact than the mapped one and wins. If there is
  // none, the mapped answer is stored in both places so that they agree.
  if (h->callResult != VkTCL::ResultUndefined) answer = h->callResult;
  else h->callResult = callResult = answer;
  if (!AnswerConnectTo(h, orig, answer)) {
    CV_TRACE(Tools::TraceError, name, "() failed to sent ConnectToDone to script");
    h->DiscAllDecChannelCnt();
    return 3;
  }
  return 1;
}

// Continues the connect-to when the caller's media information arrives. A single number with
// connector calls is dialled through them, two or more numbers are placed in parallel, and in the
// remaining cases the script gets its connect-to result. It returns 1 while destinations ring, 0
// when the script was answered, and 2 on a missing peer or a failure that disconnected the call.
int SPBXCtlFSM::ActionOnMInfoAInConTo(SPBXCtlEvt& event) {
  static const char* const name = "SPBXCtlFSM::ActionOnMInfoAInConTo";
  SPBXCallHub* h = PbxHub();
  VkTCL::STclCall* orig = OriginatingLeg();
  if (!h || !orig) return 2;
  auto& info = EventAs<SPBXCtlMediaInfoAEvt>(event);
  SHeldLeg other = PeerOf(h, event.GetLeg());
  if (!other) {
    CV_TRACE(Tools::TraceError, name, "() ###### could not get peer call. Connection will be canceled. ######");
    h->DiscAllDecChannelCnt();
    return 2;
  }
  VkTCL::SMediaChannelInfo channel;
  if (!info.mediaInfo.FindByCodec(h->hubMediaInfo.codec, channel)) {
    CV_TRACE(Tools::TraceError, name,
             "() NO match between media channel info A: " << info.mediaInfo << " and resolved codec: "
                                                          << CodecName(h->hubMediaInfo.codec) << " -> abort call!");
    h->DiscAllDecChannelCnt();
    return 2;
  }
  // From here on just the one matching channel is passed along, which binds the other side to the
  // codec already resolved.
  VkTCL::SMediaChannelInfoList narrowed;
  narrowed.Add(channel);
  SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
  if (voice) other->SignalMediaInfo(&narrowed, info.earlyConnect);
  // The loop runs over a copy of the list, so a connector that leaves the hub while it is being
  // signalled does not upset the iteration.
  const std::list<VkTCL::STclCall*> connectors = h->GetConnectorCalls();
  if (!connectors.empty() && h->dialledNumbers.size() == 1) {
    CV_TRACE(Tools::TraceInfo3, name, "() queue media info A event via connector call(s)");
    for (VkTCL::STclCall* c : connectors) {
      if (!c) continue;
      if (c->SignalMediaInfo(&narrowed, false) != 0) {
        CV_TRACE(Tools::TraceError, name, "() failed to queue MInfoA event -> skip call destination!");
        // Gives up this connector alone; the others are still dialled.
        continue;
      }
      VkTCL::SAddressParams destination(h->dialledNumbers.front(), true);
      c->SignalDial(&destination);
    }
  } else if (h->dialledNumbers.size() < 2) {
    if (voice)
      if (SVoiceCallItf* vc = VoiceCallOf(voice.get())) vc->alertToneFile.clear();
    h->dialledNumbers.clear();
    // The timeout result is the default and gives way to a result the hub has noted. That one is
    // then reset to undefined, so it is reported once and not again for a later attempt.
    int result = VkTCL::ResultScriptActionTimeout;
    if (h->callResult != VkTCL::ResultUndefined) {
      result = h->callResult;
      h->callResult = VkTCL::ResultUndefined;
    }
    SPBXCtlScriptConnectToDoneEvt done(orig);
    done.result = result;
    CV_TRACE(Tools::TraceInfo3, name,
             "() 1 **** continue script with 'Connect To Done' event on call " << orig << ", result= " << ResultName(result)
                                                                               << ", dtmf=" << N(done.text));
    if (!h->ProcessFSM(done)) {
      CV_TRACE(Tools::TraceError, name, "() failed to sent connect to done to script");
      h->DiscAllDecChannelCnt();
      return 2;
    }
    // The phone call records are updated only for a real outcome. A peer that is not a user is
    // entered as 0.
    if (result != VkTCL::ResultScriptActionTimeout) {
      int type = 0;
      const int user = EntityOfLeg(other.get(), type);
      ProcessPhoneCalls(h, type == VkTCL::EntityTypes::Client ? user : 0, UserOfLeg(orig), result);
    }
    return 0;
  } else {
    CV_TRACE(Tools::TraceInfo, name, "() work on multiple destination addresses...");
    if (h->resolveParams) h->resolveParams->SetRetryStep(0);
    // Just h and orig are filled in, the two members PlaceConToVCDestinations reads. mapped is
    // ignored below, because a failure here disconnects the call.
    SConToVCRun run;
    run.h = h;
    run.orig = orig;
    int mapped = 0;
    bool noCopy = false;
    if (!PlaceConToVCDestinations(run, h->allowedDeviceTypes, mapped, noCopy, name)) {
      h->DiscAllDecChannelCnt();
      return 2;
    }
  }
  // Reached by the connector and the parallel branch; the branch that answers the script has
  // returned before. The tone covers the time until a destination answers.
  if (IntPlayAlertingTone() != 0) {
    h->DiscAllDecChannelCnt();
    return 2;
  }
  return 1;
}

int SPBXCtlFSM::ActionOnDialInConTo(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  VkTCL::STclCall* leg = event.GetLeg();
  if (!h || !leg) return 1;
  // Digits from the caller belong to the script while one is attached, so they are delivered as a
  // finished DTMF input. Dial events from other legs go to the peer below.
  if (leg == OriginatingLeg() && h->HasScriptHost()) {
    SPBXCtlScriptGetDTMFInputDoneEvt done(leg);
    done.digits = EventAs<SPBXCtlDialEvt>(event).dialledAddress.GetAddress();
    done.result = VkTCL::ResultSuccess;
    if (h->ProcessFSM(done)) return 1;
    h->DiscAllDecChannelCnt();
    return 0;
  }
  SHeldLeg other = PeerOf(h, leg);
  if (!other) {
    FSM_TRACE(Tools::TraceWarning, "ActionOnDialInConTo", "() no peer call found -> discard event!");
    return 1;
  }
  other->SignalDial(&EventAs<SPBXCtlDialEvt>(event).dialledAddress);
  return 1;
}

// Runs when a destination alerts, and starts the timers whose lengths the connect-to actions
// stored.
int SPBXCtlFSM::ActOnAlertNextConTo(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  VkTCL::STclCall* orig = OriginatingLeg();
  if (!h || !orig) {
    if (h) h->DiscAllDecChannelCnt();
    return 0;
  }
  // An event without a leg has no alerting destination behind it, so the script is told
  // ResultFailure and no timer starts.
  if (!event.GetLeg()) {
    SPBXCtlScriptAlertingDoneEvt done(orig);
    done.result = VkTCL::ResultFailure;
    if (!h->ProcessFSM(done)) h->DiscAllDecChannelCnt();
    return 0;
  }
  // Zeroing the value makes the timer start once per attempt. With 30000 stored, the first alert
  // starts 30 seconds; a second destination alerting later finds 0 and does not extend them. The
  // group timer below works the same way.
  if (connectToTimeout > 0) {
    FSM_TRACE(Tools::TraceInfo, "ActOnAlertNextConTo", "(" << connectToTimeout << " ms) start ConnectTo timer");
    StartTimer(connectToTimer, connectToTimeout);
    connectToTimeout = 0;
  }
  if (groupCallTimeout >= 1) {
    FSM_TRACE(Tools::TraceInfo, "ActOnAlertNextConTo", "(" << groupCallTimeout << " ms) start group call timer");
    StartTimer(groupCallTimer, groupCallTimeout);
    groupCallTimeout = 0;
  }
  return 0;
}

// Joins the caller to the destination that answered. It returns 0 when the caller is connected,
// and 1 when there was nothing to join or the call was disconnected.
int SPBXCtlFSM::ActionOnConInVCall(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  VkTCL::STclCall* orig = OriginatingLeg();
  if (!h || !orig) return 1;
  VkTCL::SMediaChannelInfo channel = EventAs<SPBXCtlConnectEvt>(event).mediaInfo;
  // Checked before the caller is signalled, because the caller's side was set up for the hub's
  // codec and would not match another one.
  if (channel.codec != h->hubMediaInfo.codec) {
    FSM_TRACE(Tools::TraceError, "ActionOnConInVCall",
              "() Codec mismatch - connected MI: " << channel << ", resolved codec: " << CodecName(h->hubMediaInfo.codec)
                                                  << " -> abort call!");
    h->DiscAllDecChannelCnt();
    return 1;
  }
  VkTCL::SAddressParams none;
  if (orig->SignalConnect(&channel, false, false, &none) != 0) {
    FSM_TRACE(Tools::TraceError, "ActionOnConInVCall", "() SignalConnect() failed -> abort call!");
    h->DiscAllDecChannelCnt();
    return 1;
  }
  int type = 0;
  const int user = EntityOfLeg(event.GetLeg(), type);
  // Only a user replaces the destination in the call record. For other answering parties the entry
  // stays, and just the state below changes.
  if (type == VkTCL::EntityTypes::Client) {
    VkTCL::SAddressParams own;
    event.GetLeg()->GetOwnAddress(own);
    h->UpdateCDRDest(own, VkTCL::EntityTypes::Client, user, true, false);
  }
  h->SetCDRState(VkGk::CDRStateConnected);
  return 0;
}

int SPBXCtlFSM::ActOnScrConToToutSecCH(SPBXCtlEvt&) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  // Held to the end of the action, so the list of connectors and the hub fields are handled under
  // one lock.
  Tools::SRefMutexLock lock(h->GetMutexStore(), __FILE__, __LINE__);
  if (!OriginatingLeg()) {
    FSM_TRACE(Tools::TraceError, "ActOnScrConToToutSecCH", "() No origination call -> disconnect all!");
    h->DiscAllDecChannelCnt();
    return 1;
  }
  // Set before the connectors are disconnected, so that whatever their disconnects trigger can
  // already see that the time ran out.
  connectToExpired = true;
  const std::list<VkTCL::STclCall*> connectors = h->GetConnectorCalls();
  for (VkTCL::STclCall* c : connectors)
    if (c) c->SignalDisconnect(VkTCL::ResultScriptActionTimeout, false, 0, h);
  if (h->resolveParams) h->resolveParams->SetRetryStep(0);
  h->calledGroupId = 0;
  groupCallTimeout = 0;
  h->requestedCallType = 0;
  return 0;
}

}  // namespace PBXCtl
