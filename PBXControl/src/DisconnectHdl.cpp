// The teardown of a call: who hung up, why and in which phase decides whether the call ends now,
// waits (for the remaining legs, the script's end, an advice of charge), tries the destination again
// (next routing entry of a trunk, the next group member, a mobile extension over its mobile path) or
// goes on with the originating leg alone.
#include "FsmInternal.h"
#include "Gatekeeper/Cdr.h"
#include "PBXControl/PhoneCallHandler.h"
#include "velklib/Ref.h"

namespace PBXCtl {

using namespace Fsm;

namespace {

// DiscExit carries the steps out in its own order, not in the order of the bit values. The
// handlers often write the mask as a number: 0x7b is every step except ExitStartAOCE, 0x6f every
// step except ExitCommit, 0x6b leaves out both, and 0x21 removes the leg and frees its device.
enum ExitStep : int {
  ExitClearResolved = 0x02, ExitFreeLegDevice = 0x01, ExitRedialAndEnd = 0x08, ExitCommit = 0x10,
  ExitStartAOCE = 0x04, ExitRemoveLeg = 0x20, ExitUnblockScripts = 0x40
};

// Indexed by the numeric value of the event type, as kDiscHdlModes is by the mode. The print
// functions check against the last enumerator, so a new value needs its text at the same position
// here, or the lookup reads a wrong or missing entry.
const char* const kDiscEvtTypes[] = {"Normal",          "CallCanceled", "ScriptTerminateCall",    "ScriptDisconnectCall",
                                     "ScriptFinished", "ScriptCallCanceled", "ScriptRecMessageCanceled"};
const char* const kDiscHdlModes[] = {"DiscHdlNormal",           "DiscHdlBeforeDial",        "DiscHdlInResolve",
                                     "DiscHdlInDialing",        "DiscHdlReuseMI",           "DiscHdlReuseMIInDialing",
                                     "DiscHdlReuseMIInResolved", "DiscHdlReuseMIInConTo",    "DiscHdlDiscPending",
                                     "DiscHdlInConnected"};

// Relies on the four reuse modes having consecutive values; a mode inserted between them would
// count as a reuse mode too.
bool IsReuseMode(int mode) { return mode >= DiscHdlReuseMI && mode <= DiscHdlReuseMIInConTo; }

// Dialing (10) to AlertingMediaABTA (33): a destination has not answered yet, and the connect-to's
// expiry gives the script (or the caller of a call without one) its answer.
constexpr int kLastStateBeforeAnswer = 33;
bool DestinationUnanswered(int state) { return state >= kStateDialing && state <= kLastStateBeforeAnswer; }

}  // namespace

void PrintDiscEvtType(std::ostream& s, int type) {
  s << (type >= 0 && type <= DiscScriptRecMessageCanceled ? kDiscEvtTypes[type] : "<unknown disc event type>");
}

void PrintDiscHdlMode(std::ostream& s, int mode) {
  s << (mode >= 0 && mode <= DiscHdlInConnected ? kDiscHdlModes[mode] : "<unknown disc handling type>");
}

// What one run of the disconnect handling works on.
struct SPBXCtlFSM::SDiscRun {
  // Not owned here: DisconnectHdl holds the hub for the length of the run.
  SPBXCallHub* h = nullptr;
  VkTCL::STclCall* leg = nullptr;  // the leg that disconnected, or none
  // The reported result may be replaced by DisconnectHdl when the connect-to has run out, so the
  // handlers read it from here. The type says what caused the disconnect, the mode in which phase
  // the call was.
  int result = 0, type = 0, mode = 0;
  bool late = false;
  SHeldLeg orig;
  SHeld<VkTCL::SDevice> origDevice;
  int origType = 0, origId = 0;
  // A plain pointer taken from the leg, unlike origDevice, which is held. It stays null when there
  // is no leg.
  VkTCL::SDevice* legDevice = nullptr;
  int legType = 0, legId = 0;
  SHeldLeg peer;
  int peerType = 0, peerId = 0;
  bool script = false;  // a routing script runs on the hub
  // The code DisconnectHdl returns. The handlers set 0 where the call ends, 8 where the
  // originating leg goes on, and 9 where another leg or attempt is still under way; the other
  // values stand for the different ways of waiting.
  int r = 0;
  // ExitStep bits for DiscExit, combined by the handler. Left at 0, nothing is released, committed
  // or started after the handler.
  int exits = 0;
};

// Can be called repeatedly: the pointer is cleared even when there is no music service, so a
// second call returns at once.
void SPBXCtlFSM::StopToneLeg(SPBXCallHub* h) {
  if (!h->holdMusicRecvCall) return;
  if (OnHoldFileMgr::SOnHoldFileManagerItf* music = PBXServices().holdMusic) music->StopHoldFile(h->holdMusicRecvCall);
  h->holdMusicRecvCall = nullptr;
}

namespace {

// The script hears that its peer is gone; false when it does not take it.
bool TellScriptPeerGone(SPBXCallHub* h, VkTCL::STclCall* leg, int result) {
  SPBXCtlScriptPeerTerminateEvt done(leg);
  done.result = result;
  return h->ProcessFSM(done);
}

// The users' (or the group's) phone-call entries of this call go to the store.
void UpdatePhoneCallLists(SPBXCallHub* h) {
  SPhoneCallHandler* pch = h->GetPhoneCallHandler();
  if (!pch) return;
  // The group takes precedence. With a group set but the setting switched off, the entry goes to
  // the called entity instead, and with neither id set nothing is written.
  if (h->calledGroupId != 0 && CallHubSettings().writePhoneCallListEntryOnGroupCall)
    pch->UpdPhoneCalls(SPhoneCallHandler::KindGroup, h->calledGroupId);
  else if (h->calledEntityId != 0)
    pch->UpdPhoneCalls(SPhoneCallHandler::KindUser, h->calledEntityId);
}

// With no leg named as an exception, the originating leg is disconnected as well;
// DisconnectAllButOrig is the variant for calls that go on.
void DisconnectAll(SPBXCallHub* h, int result) { h->DiscAllBut2DecrCC(nullptr, nullptr, result, 0, false, true, true); }

void DisconnectAllButOrig(SPBXCallHub* h, VkTCL::STclCall* orig, int result) {
  h->DiscAllBut2DecrCC(orig, nullptr, result, 0, false, true, true);
}

}  // namespace

// Prepares the run, settles which result counts, picks one of the five cases and finally lets
// DiscExit do the releasing the case asked for. The handlers put their outcome into the run, so
// the cleanup has one place and one order.
int SPBXCtlFSM::DisconnectHdl(VkTCL::STclCall* leg, int result, int type, bool late, int mode) {
  SDiscRun run;
  run.h = PbxHub();
  if (!run.h) return 0;
  SPBXCallHub* h = run.h;
  // The handlers and DiscExit remove legs and may finish the call, yet the hub is used right up to
  // the return, so it is held until then.
  SHubHold hold(h);
  run.leg = leg;
  run.result = result;
  run.type = type;
  run.late = late;
  run.mode = mode;
  VkTCL::STclCall* orig = OriginatingLeg();
  // Without an originating leg none of the cases applies, so the full cleanup runs directly. The
  // leg's device has not been looked up at this point, which makes DiscExit skip the channel
  // release for it.
  if (!orig) {
    FSM_TRACE(Tools::TraceWarning, "DisconnectHdl", "() disconnect action WITHOUT originating call!!!");
    h->AddRedialListItem(result);
    run.exits = 0x7f;
    DiscExit(run);
    return 0;
  }
  run.orig = SHeldLeg(orig);
  if (leg) {
    // These legs are sorted out before callResult or any timer is touched, so a stray disconnect
    // leaves the running call as it was. A script leg passes even if the hub does not list it.
    const int callType = CallTypeOf(leg);
    const char* ignored = callType == VkTCL::CallTypes::BusyInfoReq      ? ") ignore disconnect from 'BusyInfoReq' call!"
                          : callType == VkTCL::CallTypes::Notification   ? ") ignore disconnect from 'CallNotification' call!"
                          : !IsScriptLeg(leg) && !h->ContainsCall(leg) ? ") ignore disconnect from unknown call!"
                                                                         : nullptr;
    if (ignored) {
      FSM_TRACE(Tools::TraceWarning, "DisconnectHdl", "(" << leg << ignored);
      return 9;
    }
  }
  // Devices, ids and the peer are collected before any case runs, because the handlers disconnect
  // and remove legs and the later steps still need these values.
  run.origDevice = SHeld<VkTCL::SDevice>(orig->GetDevice());
  run.origId = EntityOf(run.origDevice.get(), run.origType);
  run.legDevice = leg ? leg->GetDevice() : nullptr;
  run.legId = EntityOf(run.legDevice, run.legType);
  VkTCL::SGatekeeper* gk = Gatekeeper();
  if (!late && run.legType == VkTCL::EntityTypes::Client && run.legId != 0 && gk)
    gk->RemoveActiveCallForUserId(run.legId, leg, run.legDevice, h->countChannels, GetCallId());
  run.peer = PeerOf(h, orig);
  run.peerId = EntityOfLeg(run.peer.get(), run.peerType);
  run.script = h->HasScriptHost();

  // A destination that fails once the connect-to has run out (a SIP leg that heard nothing of its
  // INVITE gives up after the same 10 s) ends the attempt as the time-out does, whichever of the two
  // the call handles first: the script hears the time-out, a call without one releases its caller
  // as a destination that did not answer.
  if (leg && leg != orig && type == DiscNormal && !IsScriptLeg(leg) && h->calledGroupId == 0 &&
      DestinationUnanswered(state) && ConnectToRunOut()) {
    // With a script on this hub or a script leg as the originator, the result becomes the script
    // time-out, otherwise no answer. A destination failing with ResultUnreachable in a call
    // without a script is thus handled as ResultNoAnswer.
    const int timedOut = run.script || h->origIsScriptLeg ? VkTCL::ResultScriptActionTimeout : VkTCL::ResultNoAnswer;
    if (result != timedOut)
      FSM_TRACE(Tools::TraceInfo, "DisconnectHdl",
                "(" << leg << ") destination failed (" << ResultName(result) << ") after the connect-to ran out -> "
                    << ResultName(timedOut));
    // Both copies must change: the local one feeds callResult just below, the one in the run is
    // read by the handlers.
    result = run.result = timedOut;
  }

  // The first meaningful result stays; only a failure gives way to what comes after it. A caller
  // whose media could not be agreed (a SIP answer in the ACK without a usable codec) did not hang up:
  // its call keeps that cause.
  const bool callerMediaFailed = leg == orig && result == VkTCL::ResultIncompatibleDestination;
  // When a phone caller hangs up, the reported result is replaced by ResultOriginatorDisconnected.
  // If callResult already holds ResultBusy from a destination, a later ResultNoAnswer does not
  // replace it; this is why every path that starts another attempt has to reset callResult to
  // ResultUndefined if the next outcome is to be recorded.
  if (callResult == VkTCL::ResultUndefined || callResult == VkTCL::ResultFailure)
    callResult = h->origIsScriptLeg || leg != orig || result == VkTCL::ResultFailure || callerMediaFailed
                     ? result
                     : VkTCL::ResultOriginatorDisconnected;
  {
    std::ostringstream modeName, typeName;
    PrintDiscHdlMode(modeName, mode);
    PrintDiscEvtType(typeName, type);
    FSM_TRACE(Tools::TraceInfo, "DisconnectHdl",
              "(" << modeName.str() << ", " << leg << ", " << ResultName(callResult) << ", " << typeName.str() << ", "
                  << (late ? "UseLateDisc" : "UseNormDisc") << ")");
  }
  // Done before the case is chosen, so that no handler goes on playing to a leg that has left.
  if (leg && leg == h->holdMusicRecvCall) StopToneLeg(h);

  // The order matters. The type is checked first because a script or administrative disconnect may
  // name any leg. The group and trunk handlers return false before they have changed anything, so
  // the next one can still take the run. A normal disconnect without a leg ends up in
  // DiscDestination.
  if (type != DiscNormal) {
    DiscScriptOrAdmin(run);
  } else if (leg == orig) {
    DiscOriginator(run);
  } else if (!(h->calledGroupId != 0 && DiscGroupMember(run)) && !DiscTrunkRetry(run)) {
    DiscDestination(run);
  }
  DiscExit(run);
  return run.r;
}

// First case: the script or the administration ends the call (or a part of it).
void SPBXCtlFSM::DiscScriptOrAdmin(SDiscRun& run) {
  SPBXCallHub* h = run.h;
  FSM_TRACE(Tools::TraceInfo3, "DisconnectHdl", "() 1st: disconnect initiated from script/admin");
  StopFSMTimers(TimerAllButState);
  UpdatePhoneCallLists(h);
  bool finish = true;
  // Returns true when there is no script to tell. If the script refuses the event, a failed redial
  // entry is written and the fallback is put into run.r, which the calling case may still
  // overwrite.
  auto peerGone = [&](int fallback) {
    if (!run.script) return true;
    if (TellScriptPeerGone(h, run.orig.get(), callResult)) return true;
    FSM_TRACE(Tools::TraceError, "DisconnectHdl", "() in 1st case: failed to sent peer terminate call to script");
    h->AddRedialListItem(VkTCL::ResultFailure);
    run.r = fallback;
    return false;
  };
  switch (run.type) {
    case DiscCallCanceled: {
      disconnectInitiated = true;
      StopStateTimer("() FSM timer stopped");
      DisconnectAll(h, callResult);
      peerGone(0);
      // If the check on the called address holds, the records are not committed yet: without a
      // script the mask is 0x6f, which starts the AOC-E timer and leaves out ExitCommit; with a
      // script the timer is all that is asked for. Otherwise 0x7b finishes everything at once.
      if (h->ChkSrvCalledAddrType()) {
        run.r = run.script ? 6 : 5;
        run.exits = run.script ? ExitStartAOCE : 0x6f;
      } else {
        run.r = run.script ? 3 : 0;
        run.exits = 0x7b;
      }
      if (!run.leg) run.exits &= ~ExitRemoveLeg;
      break;
    }
    case DiscScriptTerminateCall:
    case DiscScriptDisconnectCall:
      disconnectInitiated = true;
      // Here the script's result replaces whatever was recorded earlier, unlike the rule in
      // DisconnectHdl that the first result stays.
      callResult = run.result;
      DisconnectAll(h, callResult);
      run.r = 0;
      // Code 3 is returned when the script took the news of its peer; without a script, or when it
      // refused, the call ends with 0.
      if (run.script && peerGone(0)) run.r = 3;
      run.exits = 0x7b;
      break;
    case DiscScriptFinished:
      disconnectInitiated = true;
      StopStateTimer("() FSM timer stopped");
      DisconnectAll(h, callResult);
      run.r = 0;
      // 0x5b is 0x7b without ExitRemoveLeg.
      run.exits = run.leg ? 0x7b : 0x5b;
      break;
    // The originating leg survives: the other legs go and the script is told. callResult is reset
    // after the event, since the event carries it, and the reset lets the next attempt record its
    // own outcome. If the script does not take the event, the call is cleaned up with 0x7b.
    case DiscScriptCallCanceled:
      finish = false;
      DisconnectAllButOrig(h, run.orig.get(), callResult);
      if (TellScriptPeerGone(h, run.orig.get(), callResult)) {
        callResult = VkTCL::ResultUndefined;
        run.r = 8;
      } else {
        FSM_TRACE(Tools::TraceError, "DisconnectHdl", "() in 1st case: failed to sent peer terminate call to script");
        h->AddRedialListItem(VkTCL::ResultFailure);
        run.r = 3;
        run.exits = 0x7b;
      }
      break;
    case DiscScriptRecMessageCanceled:
      finish = false;
      DisconnectAllButOrig(h, run.orig.get(), callResult);
      callResult = VkTCL::ResultUndefined;
      run.r = 8;
      break;
    // Any other type drops the destinations. In a reuse mode the call then ends; in the remaining
    // modes the originator is asked for new media information and goes on with code 8.
    default:
      DisconnectAllButOrig(h, run.orig.get(), callResult);
      callResult = VkTCL::ResultUndefined;
      if (IsReuseMode(run.mode)) {
        run.exits = 0x7b;
        run.r = 0;
      } else {
        finish = false;
        run.orig->SignalMediaInfoReq(nullptr);
        run.r = 8;
      }
      break;
  }
  // Skipped where the originating leg was to go on, since the phone-call entries are still in use
  // there.
  if (finish)
    if (SPhoneCallHandler* pch = h->GetPhoneCallHandler()) pch->FinishPhoneCalls(6);
}

// Second case: the originator hung up.
void SPBXCtlFSM::DiscOriginator(SDiscRun& run) {
  SPBXCallHub* h = run.h;
  // Returns before StopFSMTimers, so the AOC-E timer keeps running and bounds the wait. The peer
  // is merely informed, and no exit step is set, so the records stay open for the charge.
  if (run.mode == DiscHdlDiscPending && !h->origIsScriptLeg && aoceTimer.IsRunning()) {
    FSM_TRACE(Tools::TraceInfo, "DisconnectHdl",
              "() 2nd: originating call disconnected while disconnect pending -> wait for AOC-E and destination "
              "disconnect!");
    if (run.peer) {
      auto* message = new VkTCL::SMediaSwitchInfoMessage(run.peer->GetDevice());
      Tools::SRef<VkTCL::SMediaSwitchInfoMessage> messageRef(message, VK_HERE);
      message->SetAction(1);
      run.peer->SignalInfoMessage(message);
    }
    run.r = 9;
    return;
  }
  FSM_TRACE(Tools::TraceInfo, "DisconnectHdl", "() 2nd: originating call disconnected -> disconnect all other calls!");
  StopToneLeg(h);
  if (h->origIsScriptLeg) {
    // The secondary hub of a connect-to: a group still ringing is left to its timer.
    if (callResult == VkTCL::ResultOriginatorDisconnected || run.result == VkTCL::ResultOriginatorDisconnected ||
        (!groupCallTimer.IsRunning() && groupCallTimeout <= 0)) {
      StopFSMTimers(TimerAllButState);
      if (run.mode != DiscHdlInResolve) DisconnectAll(h, callResult);
      h->RemoveCallsOfType(VkTCL::CallTypes::Notification);
      if (callResult == VkTCL::ResultCallTransferred)
        if (SPhoneCallHandler* pch = h->GetPhoneCallHandler()) pch->ChgNotAcceptedPCalls(4);
      UpdatePhoneCallLists(h);
      run.exits = h->ChkSrvCalledAddrType() ? 0x7f : 0x7b;
      run.r = 0;
    } else {
      // Nothing is disconnected in this branch; the flag records that the connect-to is over while
      // the group timer goes on.
      connectToExpired = true;
      FSM_TRACE(Tools::TraceInfo, "DisconnectHdl",
                "() 2nd: group call in progress -> await timeout to stop further retries!");
      run.r = 9;
    }
    return;
  }
  UpdatePhoneCallLists(h);
  disconnectInitiated = true;
  // Replaces even an earlier destination result: a recorded ResultBusy becomes
  // ResultOriginatorDisconnected when the caller gives up in DiscHdlNormal. With a disconnect
  // already pending, the cause that led there is kept, as is a failed media agreement.
  if (run.mode != DiscHdlDiscPending && run.result != VkTCL::ResultIncompatibleDestination)
    callResult = VkTCL::ResultOriginatorDisconnected;
  StopFSMTimers(TimerAllButState);
  // A negative step blocks further attempts: DiscTrunkRetry and the group retry in DiscDestination
  // both require at least 0, so a destination failing from now on is not dialled again for a
  // caller who has gone.
  if (h->resolveParams) h->resolveParams->SetRetryStep(-1);
  bool wait = false;
  switch (run.mode) {
    case DiscHdlBeforeDial:
      break;
    case DiscHdlNormal:
    case DiscHdlInDialing:
    case DiscHdlDiscPending:
    case DiscHdlInConnected: {
      VkTCL::SDevice* peerDevice = run.peer ? run.peer->GetDevice() : nullptr;
      const int peerDevType = peerDevice ? peerDevice->GetDeviceType() : 0;
      // A gateway or another server releases its side itself; the records wait for it.
      wait = peerDevType != VkTCL::DeviceTypes::Voicemail && peerDevType != VkTCL::DeviceTypes::Conference &&
             run.mode != DiscHdlDiscPending && peerDevice && peerDevType != VkTCL::DeviceTypes::PCClient &&
             peerDevType != VkTCL::DeviceTypes::Phone;
      // While waiting, the notification calls also stay, and the removal below is skipped.
      if (wait) h->DisconnectAllBut2(run.leg, nullptr, callResult, 0, true);
      else DisconnectAll(h, callResult);
      break;
    }
    default:
      DisconnectAll(h, callResult);
      break;
  }
  if (!wait) h->RemoveCallsOfType(VkTCL::CallTypes::Notification);
  // A script that cannot be told will not finish the call later, so the wait is given up and
  // everything is cleaned up here.
  if (run.script && !TellScriptPeerGone(h, run.orig.get(), callResult)) {
    FSM_TRACE(Tools::TraceError, "DisconnectHdl", "() 2nd: failed to sent peer terminate call to script");
    h->AddRedialListItem(VkTCL::ResultFailure);
    h->RemoveCallsOfType(VkTCL::CallTypes::Notification);
    run.exits = 0x7b;
    run.r = 0;
    return;
  }
  // The code tells four things apart: whether the called address passes the check, whether the
  // peer is waited for, and whether a script runs. Waiting for a gateway with a script gives 7 if
  // the check holds, with the AOC-E timer as the one exit step, and 2 with no exit step if it does
  // not.
  if (h->ChkSrvCalledAddrType()) {
    run.r = wait ? (run.script ? 7 : 5) : (run.script ? 6 : 4);
    run.exits = wait ? ExitStartAOCE : 0x6f;
  } else if (wait) {
    run.r = run.script ? 2 : 1;
  } else if (run.script) {
    h->NotifyCDRsTransferred(run.legId);
    h->NotifyCDRsTransferred(run.peerId);
    // 0x6b leaves out ExitCommit, so the records are not committed in this run while the script is
    // still to finish.
    run.exits = 0x6b;
    run.r = 3;
  } else {
    run.exits = 0x7b;
    run.r = 0;
  }
  if (!run.script)
    if (SPhoneCallHandler* pch = h->GetPhoneCallHandler()) pch->FinishPhoneCalls(6);
}

// Third case: one member of a group call left while others still ring.
bool SPBXCtlFSM::DiscGroupMember(SDiscRun& run) {
  SPBXCallHub* h = run.h;
  // Nothing has been changed when this returns false, so the last member can go on to the trunk
  // and destination cases.
  if (h->GetNumOfActGCDev(run.leg, run.result) <= 0) return false;
  FSM_TRACE(Tools::TraceInfo, "DisconnectHdl",
            "(" << run.leg << ") 3rd: disconnect from group call and at least one more call active -> DecrChCnt on disconnected device");
  if (VkTCL::SDevice* device = run.legDevice) {
    FSM_TRACE(Tools::TraceInfo3, "DisconnectHdl", "() decr channel count and free bandwidth for disconnecting device");
    int count = 0;
    device->DecrChannelCount(count, false, GetCallId());
    for (auto* list : {&h->resolvedDevices, &h->activeGroupDevices}) {
      // A leaving member is taken off the resolved devices, but off the active group devices just
      // when its result is ResultCallIgnored. This test needs callResult as it is before the reset
      // below.
      if (list == &h->activeGroupDevices && callResult != VkTCL::ResultCallIgnored) continue;
      auto it = std::find(list->begin(), list->end(), device);
      if (it != list->end()) {
        list->erase(it);
        VK_DECREF(device);  // the list's reference
      }
    }
  }
  // One member's refusal is not the outcome of the group call; after the reset the next member's
  // result can be recorded.
  callResult = VkTCL::ResultUndefined;
  run.exits = ExitRemoveLeg;
  run.r = 9;
  return true;
}

// Fourth case: a trunk could not take the call; the next routing entry may.
bool SPBXCtlFSM::DiscTrunkRetry(SDiscRun& run) {
  namespace R = VkTCL::ResolveResults;
  SPBXCallHub* h = run.h;
  VkTCL::SResolveAddressParams* params = h->resolveParams;
  // Tests callResult, so ResultBusy and ResultReject end the search for another route. A negative
  // retry step does the same; DiscOriginator sets it when the caller has hung up.
  if (!run.leg || IsScriptLeg(run.leg) || run.mode == DiscHdlDiscPending || run.mode == DiscHdlInConnected ||
      run.legType != VkTCL::EntityTypes::Trunk || run.legId == 0 || callResult == VkTCL::ResultBusy ||
      callResult == VkTCL::ResultReject || !params || params->GetRetryStep() < 0)
    return false;
  FSM_TRACE(Tools::TraceInfo, "DisconnectHdl", "() 4th: call attempt on trunk failed -> retry with next matching routing entry");
  ClearResolvedDevices(h, true);
  // Advanced before ResolveAddress so that the lookup moves on to the next entry, for example from
  // step 0 to step 1. Repeating it with the old step would ask for the route that has just failed.
  params->SetRetryStep(params->GetRetryStep() + 1);
  const int addressType = h->dialledAddress.GetAddressType();
  // Applies to overlap sending from a phone caller without a script. If the outbound conversion of
  // the dialled address differs from the address used so far, the complete dialled address becomes
  // the called one and the separately kept digits are emptied.
  if (params->GetOverlSending() && !h->origIsScriptLeg && addressType != VkTCL::AddressTypes::URI &&
      addressType != VkTCL::AddressTypes::Special && !run.script && params->GetDialingDevice()) {
    VkTCL::SAddressParams converted;
    if (params->GetDialingDevice()->ConvertNumber(converted, h->dialledAddress, VkTCL::NumConvDirections::OutboundCalled,
                                                  L"", GetCallId()) == 0 &&
        converted.GetAddress() != params->GetSrvCalledAddr().GetAddress()) {
      params->SetCalledAddress(h->dialledAddress);
      params->SetAdditionalDigits(L"");
    }
  }
  VkTCL::SGatekeeper* gk = Gatekeeper();
  // Without a gatekeeper the lookup counts as failed and takes the path for no further route.
  const int resolved = gk ? gk->ResolveAddress(params, h->bandwidthAllocations) : R::Failure;
  const auto devices = params->GetRslvdDevs();
  const bool found = (resolved == R::Success || resolved == R::SuccessGroup) && !devices.empty();
  if (!found) {
    StopFSMTimers(TimerConnectTo | TimerTwoStagePause);
    // A late disconnect is used just for a call without a script. With a script, the originating
    // leg is kept and the script moves to its next action.
    if (run.script || !run.late) {
      StopFSMTimers(TimerCharging);
      for (const auto& d : devices) {
        int count = 0;
        if (d.GetDevice()) d.GetDevice()->DecrChannelCount(count, false, GetCallId());
      }
      h->OnRemoveCall(run.leg);
      h->RemoveCallsOfType(VkTCL::CallTypes::Notification);
      if (!run.script) {
        FSM_TRACE(Tools::TraceInfo, "DisconnectHdl",
                  "() 4th: resolve address for call retry failed and NO late disconnect available -> disconnect call");
        h->AddRedialListItem(run.result);
        run.exits = 0x7b;
        run.r = 0;
        return true;
      }
      FSM_TRACE(Tools::TraceInfo, "DisconnectHdl",
                "() 4th: resolve address for call retry failed and NO late disconnect available -> proceed to next script action");
      callResult = VkTCL::ResultUndefined;
      // In these modes the script waits for its peer and gets an event; otherwise the originator
      // is asked for media information. DiscHdlReuseMIInResolved belongs to the second group here
      // although IsReuseMode includes it.
      if (run.mode == DiscHdlReuseMI || run.mode == DiscHdlReuseMIInDialing || run.mode == DiscHdlReuseMIInConTo) {
        if (TellScriptPeerGone(h, run.orig.get(), VkTCL::ResultUnreachable)) {
          run.r = 8;
        } else {
          FSM_TRACE(Tools::TraceError, "DisconnectHdl", "() 4th: failed to sent peer terminate call to script");
          h->AddRedialListItem(VkTCL::ResultFailure);
          run.exits = 0x7b;
          run.r = 0;
        }
      } else {
        // The hub has a callResult of its own, separate from the one of this state machine, so
        // both are reset.
        h->callResult = VkTCL::ResultUndefined;
        if (run.orig->SignalMediaInfoReq(nullptr) == 0) {
          run.r = 8;
        } else {
          FSM_TRACE(Tools::TraceError, "DisconnectHdl", "() failed to request new MIA");
          h->AddRedialListItem(VkTCL::ResultFailure);
          run.exits = 0x7f;
          run.r = 0;
        }
      }
      return true;
    }
    // The late disconnect keeps the originator connected for now, so the leg's device must take a
    // channel again first. If it has none, the call ends as ResultBusy. A leg that is not an
    // SPBXCall counts as not inbound.
    auto* pbx = dynamic_cast<SPBXCall*>(run.leg);
    int count = 0;
    if (run.legDevice && run.legDevice->IncrChannelCount(count, pbx && pbx->inboundTrunk, GetCallId()) == 0) {
      FSM_TRACE(Tools::TraceInfo, "DisconnectHdl", "() 4th: no further call retry available -> perform late disconnect");
      callResult = run.result;
      if (run.orig->SignalDisconnect(static_cast<VkTCL::CallResult>(callResult), true, 0, h) != 0) {
        FSM_TRACE(Tools::TraceError, "DisconnectHdl",
                  "() 4th: failed to disconnect originating call (using late disconnect) " << run.orig.get());
        h->AddRedialListItem(callResult);
        run.exits = 0x7f;
        run.r = 0;
      } else {
        run.exits = ExitStartAOCE;
        run.r = 5;
      }
    } else {
      FSM_TRACE(Tools::TraceError, "DisconnectHdl", "() device has no free channel!");
      h->AddRedialListItem(VkTCL::ResultBusy);
      run.exits = 0x7f;
      run.r = 0;
    }
    return true;
  }
  // No late disconnect follows for this leg: it goes now.
  if (run.late) run.leg->SignalDisconnect(static_cast<VkTCL::CallResult>(callResult), false, 0, h);
  // Without this reset the failure of the old trunk would stay as the result, and a ResultBusy
  // from the new one would not be recorded.
  callResult = VkTCL::ResultUndefined;
  h->SetResolvedDevices(devices);
  // The front element exists because found includes the check for an empty list.
  h->calledEntityId = EntityOf(devices.front().GetDevice(), h->calledEntityType);
  if (h->InitOutgoingCalls(h->calledEntityId, h->calledEntityType, 0, devices, false, !h->dialIncomplete) == 0) {
    // The cast comes before the multiplication, so the product is computed in 64 bits; a timeout
    // of 30 gives 30000.
    StartTimer(connectToTimer, static_cast<int64_t>(OutgoingCallTimeout()) * 1000);
    // ExitClearResolved must not be set here: it would clear the devices just stored for the new
    // attempt.
    run.exits = ExitRemoveLeg;
    run.r = 9;
  } else {
    h->OnRemoveCall(run.leg);
    h->AddRedialListItem(VkTCL::ResultBusy);
    run.exits = 0x7f;
    run.r = 0;
  }
  return true;
}

// Fifth case: a destination hung up (the last one of a group call among them).
void SPBXCtlFSM::DiscDestination(SDiscRun& run) {
  namespace R = VkTCL::ResolveResults;
  SPBXCallHub* h = run.h;
  VkTCL::SResolveAddressParams* params = h->resolveParams;
  if (h->calledGroupId != 0) {
    FSM_TRACE(Tools::TraceInfo, "DisconnectHdl", "() 5th: last group user disconnected!");
    bool retry = false;
    // Another round needs a group timeout above 0, a retry step that is not negative and a call
    // not yet connected. Busy and refusing members are noted first, so that IsChannelAvailable is
    // asked with the up-to-date lists; other results lead to a new round without that question.
    if (params && params->GetGroupCallTimeout() > 0 && params->GetRetryStep() >= 0 && run.mode != DiscHdlInConnected) {
      StopFSMTimers(TimerGroupCall);
      // Member 0 is entered when the leg does not belong to a client.
      const int user = run.legType == VkTCL::EntityTypes::Client ? run.legId : 0;
      switch (callResult) {
        case VkTCL::ResultBusy:
          h->MemberAnswers().busyMembers.insert(user);
          retry = h->IsChannelAvailable();
          break;
        case VkTCL::ResultReject:
        case VkTCL::ResultNoAnswer:
        case VkTCL::ResultUnreachable:
          h->MemberAnswers().rejectedMembers.insert(user);
          retry = h->IsChannelAvailable();
          break;
        default:
          retry = true;
          break;
      }
      if (!retry)
        FSM_TRACE(Tools::TraceInfo, "DisconnectHdl", "() ALL group members are busy/rejected call -> stop group call!");
    }
    if (retry) {
      QueueGroupDial(h, true);
      run.exits = 0x21;
      run.r = 8;
      return;
    }
    // Marks the group call as over for DiscOriginator, which tests for a value of 0 or less. A
    // final ResultNoAnswer becomes ResultCallDisconnected, while ResultBusy and ResultReject are
    // kept.
    groupCallTimeout = -1;
    if (callResult != VkTCL::ResultBusy && callResult != VkTCL::ResultReject) callResult = VkTCL::ResultCallDisconnected;
  } else {
    FSM_TRACE(Tools::TraceInfo, "DisconnectHdl", "() 5th: destination call disconnected!");
  }

  // Requiring step 0 and then raising it to 1 limits this to one extra attempt. If resolving or
  // dialling fails, the run continues below as an ordinary destination disconnect.
  if (run.leg && !IsScriptLeg(run.leg) && run.legDevice && run.legDevice->IsMemCompatibleSip() && params &&
      params->GetRetryStep() == 0) {
    FSM_TRACE(Tools::TraceInfo3, "DisconnectHdl", "() retry MEM compatible SIP call via GSM");
    DisconnectAllButOrig(h, run.orig.get(), VkTCL::ResultScriptActionTimeout);
    params->SetRetryStep(params->GetRetryStep() + 1);
    // The flag is saved before resolving and put back after a success, so the second attempt keeps
    // the setting of the first.
    const bool usesMain = h->usesMainHubResolution;
    bool mixed = false;
    const int resolved = InternalResolveAddr(params, mixed);
    const bool ok = resolved == R::Success || resolved == R::SuccessGroup;
    if (ok) h->usesMainHubResolution = usesMain;
    if (ok && !params->GetRslvdDevs().empty() &&
        h->InitOutgoingCalls(h->calledEntityId, h->calledEntityType, h->calledGroupId, params->GetRslvdDevs(), false,
                             true) == 0) {
      // Comes before the timer is started, because the timer takes its length from
      // OutgoingCallTimeout().
      if (h->calledEntityType == VkTCL::EntityTypes::Trunk) RaiseOutgoingCallTimeout(30);
      StartTimer(connectToTimer, static_cast<int64_t>(OutgoingCallTimeout()) * 1000);
      run.exits = 0x21;
      run.r = 9;
      return;
    }
  }

  if (!run.script || run.mode == DiscHdlDiscPending) {
    if (h->origIsScriptLeg) {
      // An unreachable or ignored destination does not end the connect-to while GetNumOfCalls
      // still counts another call; the result is then reset and code 9 returned. ResultBusy ends
      // it at once, however many calls are left.
      if ((callResult != VkTCL::ResultUnreachable && callResult != VkTCL::ResultCallIgnored) ||
          h->GetNumOfCalls(run.leg, true, false) == 0) {
        StopFSMTimers(TimerGroupCall | TimerConnectTo);
        h->AddRedialListItem(callResult);
        ProcessPhoneCalls(h, 0, 0, callResult);
        h->OnRemoveCall(run.orig.get());
        run.exits = 0x22;
        run.r = 0;
      } else {
        callResult = VkTCL::ResultUndefined;
        run.exits = 0x21;
        run.r = 9;
      }
      return;
    }
    StopFSMTimers(TimerCharging | TimerTwoStagePause);
    // With a disconnect already pending a second late disconnect is not signalled; the call ends
    // now.
    if (run.mode == DiscHdlDiscPending || !run.late) {
      StopFSMTimers(TimerGroupCall | TimerConnectTo | TimerAOCE);
      if (run.script && !TellScriptPeerGone(h, run.orig.get(), callResult)) {
        FSM_TRACE(Tools::TraceError, "DisconnectHdl", "() 5th: failed to sent peer terminate call to script");
        h->AddRedialListItem(VkTCL::ResultFailure);
      }
      h->AddRedialListItem(callResult);
      if (h->calledGroupId != 0) ProcessPhoneCalls(h, 0, 0, callResult);
      run.exits = 0x7b;
      run.r = 0;
      return;
    }
    FSM_TRACE(Tools::TraceInfo3, "DisconnectHdl", "() 5th: late disconnect requested -> signal to originating call...");
    if (run.orig->SignalDisconnect(static_cast<VkTCL::CallResult>(callResult), true, 0, h) != 0) {
      FSM_TRACE(Tools::TraceError, "DisconnectHdl",
                "() 5th: failed to disconnect originating call (using late disconnect) " << run.orig.get());
      h->AddRedialListItem(callResult);
      run.exits = 0x7f;
      run.r = 0;
      return;
    }
    // run.exits stays 0, so DiscExit does nothing: the destination leg, its channel and the
    // records remain while the originator hears the late disconnect.
    run.r = 5;
    return;
  }

  // The script decides what comes next, unless another call of the destination still rings.
  bool pending = false;
  // For mixed destinations, a script leg other than the first connector call leaves pending set.
  // The flag matters for ResultBusy alone, where it keeps a busy answer from being final.
  if (params && params->MixedEntityTypes() && IsScriptLeg(run.leg) && h->GetConnectorCalls().size() > 1) {
    pending = h->GetConnectorCalls().front() != run.leg;
  } else if (run.legType == VkTCL::EntityTypes::Client && run.legId != 0 && run.legDevice) {
    const int devType = run.legDevice->GetDeviceType();
    // The start value of -1 means that a setting that cannot be read counts as no second calls.
    int secondCalls = -1;
    try {
      secondCalls = h->SecondCallSetting(run.legId);
    } catch (const std::exception& e) {
      FSM_TRACE(Tools::TraceError, "DisconnectHdl", "() " << e.what());
    }
    pending = secondCalls > 0 && (devType == VkTCL::DeviceTypes::H323Client || devType == VkTCL::DeviceTypes::SIPClient);
  }
  // Outside a group, ResultReject, ResultCallDeflected and a ResultBusy without pending are final.
  // Other results wait while GetNumOfCalls reports 2 or more: ResultNoAnswer with a count of 2
  // returns 9, with a count of 1 it goes on to the script, and ResultReject goes on in both cases.
  if (h->calledGroupId != 0) {
    if (h->GetNumOfActGCDev(run.leg, run.result) > 0) {
      callResult = VkTCL::ResultUndefined;
      run.exits = 0x21;
      run.r = 9;
      return;
    }
  } else if (!(callResult == VkTCL::ResultReject || callResult == VkTCL::ResultCallDeflected ||
               (callResult == VkTCL::ResultBusy && !pending)) &&
             h->GetNumOfCalls(run.leg, true, false) >= 2) {
    callResult = VkTCL::ResultUndefined;
    run.exits = 0x21;
    run.r = 9;
    return;
  }
  UpdatePhoneCallLists(h);
  StopFSMTimers(TimerGroupCall | TimerConnectTo);
  DisconnectAllButOrig(h, run.orig.get(), callResult);
  if (run.mode != DiscHdlReuseMIInConTo) StopToneLeg(h);
  // Adopt takes over the reference FindVoiceCallLeg returns. Besides its use below, the leg
  // decides whether the records are committed.
  SHeld<SPBXCall> voiceLeg = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
  if (run.mode == DiscHdlReuseMI || run.mode == DiscHdlReuseMIInDialing || run.mode == DiscHdlReuseMIInConTo) {
    h->dialledNumbers.clear();
    if (SVoiceCallItf* voice = voiceLeg && PBXServices().voiceCalls ? PBXServices().voiceCalls->VoiceCallOf(voiceLeg.get()) : nullptr)
      voice->alertToneFile.clear();
    SPBXCtlScriptConnectToDoneEvt done(run.orig.get());
    done.result = callResult;
    FSM_TRACE(Tools::TraceInfo3, "DisconnectHdl",
              "() **** continue script with 'Connect To Done' event on call " << run.orig.get() << ", result= "
                                                                               << ResultName(callResult));
    // Cleared before the event is processed, because the script may set up its next step while
    // handling it; clearing afterwards would overwrite that.
    h->calledGroupId = 0;
    groupCallTimeout = 0;
    if (!h->ProcessFSM(done)) {
      FSM_TRACE(Tools::TraceError, "DisconnectHdl", "() failed to sent connect to done to script");
      h->AddRedialListItem(VkTCL::ResultFailure);
      run.exits = 0x7f;
      run.r = 0;
      return;
    }
    if (run.legType == VkTCL::EntityTypes::Client && run.legId != 0) ProcessPhoneCalls(h, 0, 0, callResult);
    callResult = VkTCL::ResultUndefined;
    // Asked again instead of using run.script, since the script may have ended while it handled
    // the event. If it has, ExitCommit is added because no later script step will close the
    // records.
    const bool stillRuns = h->HasScriptHost();
    if (stillRuns && !voiceLeg) h->UpdateCDRDest(VkTCL::SAddressParams(), 0, 0, true, false);
    run.exits = stillRuns ? ExitClearResolved : (ExitClearResolved | ExitCommit);
    run.r = 8;
    return;
  }
  if (run.mode == DiscHdlReuseMIInResolved) {
    callResult = VkTCL::ResultUndefined;
    run.exits = 0x21;
    run.r = 9;
    return;
  }
  // Passes the outcome to the hub's own field before new media information is requested, as this
  // path sends the script no event with the result.
  h->callResult = callResult;
  if (run.orig->SignalMediaInfoReq(nullptr) != 0) {
    FSM_TRACE(Tools::TraceError, "DisconnectHdl", "() failed to request new MIA");
    h->AddRedialListItem(VkTCL::ResultFailure);
    run.exits = 0x7f;
    run.r = 0;
    return;
  }
  run.r = 8;
  // With a voice call leg present the records stay open; without one this part of the call is
  // committed now.
  run.exits = voiceLeg ? ExitClearResolved : (ExitClearResolved | ExitCommit);
}

// Runs the chosen steps in a fixed order. Those that read callResult come before the commit, which
// resets it, and the leg is removed last because earlier steps still use the leg and its device.
void SPBXCtlFSM::DiscExit(SDiscRun& run) {
  SPBXCallHub* h = run.h;
  const int exits = run.exits;
  if (exits & ExitUnblockScripts) {
    // Each waiting hub is told about the leg and then released. The list is emptied afterwards, so
    // a later run does not release the same hubs again.
    for (SPBXCallHub* blocked : blockedScriptHubs) {
      if (!blocked) continue;
      FSM_TRACE(Tools::TraceInfo, "DisconnectHdl", "() " << blocked << " ExitAct: unblock old script handling callhub");
      TellScriptPeerGone(blocked, run.leg, callResult);
      ReleaseHubAfterDrain(blocked);
    }
    blockedScriptHubs.clear();
  }
  if (exits & ExitClearResolved) ClearResolvedDevices(h, false);
  if ((exits & ExitFreeLegDevice) && run.leg && run.legDevice) {
    FSM_TRACE(Tools::TraceInfo3, "DisconnectHdl", "() free bandwidth for resolved device [e]");
    if (h->bandwidthAllocations) h->bandwidthAllocations->Clear();
    int count = 0;
    run.legDevice->DecrChannelCount(count, false, GetCallId());
    // The list owns one reference per device, so erasing the entry and dropping the reference
    // belong together. If the device is no longer listed, the reference must not be dropped.
    auto it = std::find(h->resolvedDevices.begin(), h->resolvedDevices.end(), run.legDevice);
    if (it != h->resolvedDevices.end()) {
      h->resolvedDevices.erase(it);
      VK_DECREF(run.legDevice);  // the list's reference
    }
  }
  if (exits & ExitRedialAndEnd) {
    // A redial entry needs a trunk as the peer and a number that was not unknown. The end time is
    // set in either case and must precede the commit below.
    if (run.peerType == VkTCL::EntityTypes::Trunk && callResult != VkTCL::ResultUnknownNumber)
      if (SPhoneCallHandler* pch = h->GetPhoneCallHandler()) pch->AddRedialListItm(h->dialledAddress);
    h->SetCDREndTime(Tools::STime());
  }
  if (exits & ExitCommit) {
    StopToneLeg(h);
    h->CommitCDRs(callResult, nullptr);
    // The result now belongs to the committed records; the reset lets a following part of the call
    // start with its own.
    callResult = VkTCL::ResultUndefined;
  }
  if (exits & ExitStartAOCE) StartTimer(aoceTimer, 5000);
  // The originating leg is left alone here; DiscDestination removes it itself where a connect-to's
  // hub ends.
  if ((exits & ExitRemoveLeg) && run.leg && run.leg != OriginatingLeg()) h->OnRemoveCall(run.leg);
}

// ---- the actions of the Disconnect and Timeout events ----------------------------------------------

#define PBXCTL_DISC_ACTION(name, mode)                                                              \
  int SPBXCtlFSM::name(SPBXCtlEvt& event) {                                                         \
    auto& disc = EventAs<SPBXCtlDisconnectEvt>(event);                                              \
    return DisconnectHdl(event.GetLeg(), disc.reason, disc.kind, disc.lateDisconnect, mode);       \
  }
// All these actions share one body and differ in the mode, the phase of the call in which the
// event arrived. The code from DisconnectHdl is returned unchanged.
PBXCTL_DISC_ACTION(ActOnDiscNormal, DiscHdlNormal)
PBXCTL_DISC_ACTION(ActOnDiscBeforeDial, DiscHdlBeforeDial)
PBXCTL_DISC_ACTION(ActOnDiscInResolve, DiscHdlInResolve)
PBXCTL_DISC_ACTION(ActOnDiscInDialing, DiscHdlInDialing)
PBXCTL_DISC_ACTION(ActOnDiscReuseMI, DiscHdlReuseMI)
PBXCTL_DISC_ACTION(ActOnDiscReuseMIInDialing, DiscHdlReuseMIInDialing)
PBXCTL_DISC_ACTION(ActOnDiscReuseMIInResolved, DiscHdlReuseMIInResolved)
PBXCTL_DISC_ACTION(ActOnDiscReuseMIInConTo, DiscHdlReuseMIInConTo)
PBXCTL_DISC_ACTION(ActOnDiscDiscPending, DiscHdlDiscPending)
PBXCTL_DISC_ACTION(ActOnDiscInConnected, DiscHdlInConnected)
#undef PBXCTL_DISC_ACTION

int SPBXCtlFSM::ActOnToutInResolve(SPBXCtlEvt&) {
  FSM_TRACE(Tools::TraceInfo, "ActOnToutInResolve", "() Client did not dial / number not yet resolved -> cleanup call!");
  // The type DiscCallCanceled leads to DiscScriptOrAdmin although the originating leg is passed,
  // so the time-out is not taken for a caller who hung up. The returned code is not used.
  if (PbxHub()) DisconnectHdl(OriginatingLeg(), VkTCL::ResultCallCanceled, DiscCallCanceled, false, DiscHdlInResolve);
  return 0;
}

int SPBXCtlFSM::ActOnToutInDialing(SPBXCtlEvt&) {
  FSM_TRACE(Tools::TraceInfo, "ActOnToutInDialing", "() Timeout while call establishment!");
  SPBXCallHub* h = PbxHub();
  if (!h) return 2;
  // Held, since the leg is passed into a run that may remove it from the hub.
  SHeldLeg peer = PeerOf(h, OriginatingLeg());
  if (peer) {
    const int r = DisconnectHdl(peer.get(), VkTCL::ResultCallCanceled, DiscNormal, false, DiscHdlInDialing);
    // Translates the code for this event: 5 becomes 1, 0 becomes 2 and all others become 0. If
    // another group member is still ringing, for example, DisconnectHdl returns 9 and this action
    // 0.
    return r == 5 ? 1 : r == 0 ? 2 : 0;
  }
  // With no destination leg to blame, the whole call is cancelled and 2 is returned whatever
  // DisconnectHdl reports.
  DisconnectHdl(OriginatingLeg(), VkTCL::ResultCallCanceled, DiscCallCanceled, false, DiscHdlInDialing);
  return 2;
}

}  // namespace PBXCtl
