// The voice call following its call: new media from the caller, hold and transfer requests (the box's
// media offered again), a blind transfer, and the end of the call.
#include "Voicemail/VoiceCall.h"

#include "RemoteAddress.h"
#include "VoiceCallTrace.h"

#include "config/CDSManager.h"

#include <climits>
#include <sstream>

namespace Voicemail {

namespace {

// Gives references on the call back after the call's guard, declared before it, has let go.
struct SDeferredRelease {
  Tools::SRefCnt* object;
  int count = 0;
  // Locals are destroyed in reverse order, so a guard declared after this object unlocks first. A
  // DecRef that destroys the call can then no longer take away the mutex the guard is using.
  ~SDeferredRelease() {
    for (; count > 0; --count) object->DecRef(__FILE__, __LINE__);
  }
};

std::string ResultText(int result) {
  std::ostringstream text;
  VkTCL::WriteCallResult(text, result);
  return text.str();
}

}  // namespace

int SVoiceCall::SignalMediaInfo(VkTCL::SMediaChannelInfoList* list, bool) {
  // Picks one channel from the list, stops a running play and keeps it pending, hands the channel
  // to the box, fetches the box's own channels for that codec and lets CaSVCAction start the
  // pending action again. A running recording is not interrupted by this.
  static const char* const kName = "SVoiceMailCall::SignalMediaInfo";
  SCallGuard callGuard(*this);
  if (!voxBox) return 1;
  if (!list || list->Empty()) {
    VC_TRACE(Tools::TraceError, kName, "() empty media channel info list -> ignored");
    return 1;
  }
  VkTCL::SMediaChannelInfo chosen;
  int running;
  {
    Tools::SWaitAndSignal guard(lock);
    // Of several channels the one with the codec already in use wins, wherever it stands in the
    // list; without a match the first one is taken.
    if (list->Size() > 1 && list->FindByCodec(remoteChannel.codec, chosen)) {
      VC_TRACE(Tools::TraceInfo3, kName, "() MORE than one media channel information available -> use " << chosen);
    } else {
      chosen = list->Front();
    }
    aborted = false;
    // The caller's telephone-event type alone (an H.323 caller's capability set after its fast start)
    // changes nothing here: its keys come on the type this side announced, and a running prompt goes on.
    VkTCL::SMediaChannelInfo sameEvents = chosen;
    // Equalising this one field makes two channels that differ in nothing else compare as equal,
    // which ends the method below before a prompt is touched.
    sameEvents.eventPayloadType = remoteChannel.eventPayloadType;
    if (sameEvents.Compare(remoteChannel) == 0) {
      VC_TRACE(Tools::TraceInfo3, kName, "(" << chosen << ") media information not changed -> do nothing");
      return 0;
    }
    running = currentAction;
    if (running == PlayMessage || running == PlayMessageForDTMF) {
      // Pending lets CaSVCAction start the same play again from its stored values, and the cleared
      // currentAction keeps the notifier from reporting the stop to the script as an end.
      pendingAction = running;
      currentAction = NoAction;
    }
  }
  if (running == PlayMessage || running == PlayMessageForDTMF) {
    if (!StopRunningAction()) VC_TRACE(Tools::TraceError, kName, "() Could not stop recording or playing!");
    Tools::SWaitAndSignal guard(lock);
    // Stays false if a step below fails, so that a later play request is refused until valid media
    // has arrived.
    remoteMediaSet = false;
  }
  // Without a usable address the box's remote side is left as it is, but the local channels are
  // still fetched.
  if (UsableRemoteAddress(chosen)) {
    if (running == RecordMessage) {
      // The recording goes on: only its transmitter follows the caller.
      if (voxBox->UpdateRemoteMediaChInfo(chosen) != VoxBox::Ok) {
        VC_TRACE(Tools::TraceError, kName, "() Failed to update remote RTP");
        return 1;
      }
      VC_TRACE(Tools::TraceInfo3, kName, "(" << chosen << ") successful updated new remote RTP");
      return 0;
    }
    if (voxBox->SetRemoteMediaChInfo(chosen) != VoxBox::Ok) {
      VC_TRACE(Tools::TraceError, kName, "() Failed to set remote RTP");
      return 1;
    }
    VC_TRACE(Tools::TraceInfo3, kName, "(" << chosen << ") successful set new remote RTP");
  }
  VkTCL::SMediaChannelInfoList offer;
  if (voxBox->GetMCInfoByCodec(chosen, offer) != VoxBox::Ok) {
    VC_TRACE(Tools::TraceError, kName, "() Failed to get local address for recording");
    return 1;
  }
  {
    Tools::SWaitAndSignal guard(lock);
    // All four fields change under one lock, so another thread cannot see the new remote channel
    // together with the old local ones. The pending flag makes CaSVCAction announce a play on the
    // new media.
    localChannels = offer;
    remoteMediaSet = true;
    tonesAvailablePending = true;
    remoteChannel = chosen;
  }
  return CaSVCAction(chosen);
}

int SVoiceCall::SignalMediaInfoReq(Tools::SObject* request) {
  // Serves hold and transfer alike: the running action is interrupted in the way its kind needs,
  // the caller's channel is forgotten, and the box's channels are offered again. What is to happen
  // on the return is left in pendingAction or actionToConfirm.
  static const char* const kName = "SVoiceMailCall::SignalMediaInfoReq";
  SCallGuard callGuard(*this);
  if (!voxBox) return 1;
  // A request without a channel asks, like one without a codec, for a hold.
  const auto* asked = dynamic_cast<const VkTCL::SMediaChannelInfo*>(request);
  const VkTCL::SMediaChannelInfo requested = asked ? *asked : VkTCL::SMediaChannelInfo();
  // A codec means transfer and an undefined one hold, so exactly one of transferInProgress and
  // onHold is set below.
  const bool transfer = requested.codec != VkTCL::CodecTypes::Undefined;
  bool stop = false;
  bool suspend = false;
  bool alertTone = false;
  {
    Tools::SWaitAndSignal guard(lock);
    aborted = false;
    transferInProgress = transfer;
    onHold = !transfer;
    switch (currentAction) {
      case PlayMessage:
      case PlayMessageForDTMF: {
        const bool repeat =
            currentAction == PlayMessage ? playRepeatAfterHoldOrTransfer : digitRepeatAfterHoldOrTransfer;
        if (!repeat) {
          // Not to be repeated: the stop itself stays silent, and ConfirmInterrupted reports the
          // action when the caller is back.
          actionToConfirm = currentAction;
          VC_TRACE(Tools::TraceInfo3, kName,
                   "() voice call set on hold -> if reconnected confirm "
                       << (currentAction == PlayMessage ? "PlayMessage action" : "GetDTMFInput action"));
          currentAction = NoAction;
        } else if (alertToneFile.empty()) {
          // To be repeated: the script hears nothing of the interruption, and the action starts
          // again from its stored values.
          pendingAction = currentAction;
          VC_TRACE(Tools::TraceInfo3, kName,
                   "() voice call set on hold -> if reconnected repeat: "
                       << (currentAction == PlayMessage ? playFile : digitPromptFile));
          currentAction = NoAction;
        } else {
          // The caller hears the alert tone when it comes back; the interrupted action ends with its
          // report when it stops.
          pendingAction = PlayUserAlertTone;
          std::wstring file;
          if (!FindFile(alertToneFile, INT_MAX, userId, CDS::GetAnnouncementCategories(), file) || file.empty()) {
            VC_TRACE(Tools::TraceError, kName, "() message file name not found!");
            return 1;
          }
          playFile = file;
          VC_TRACE(Tools::TraceInfo3, kName, "() voice call set on hold -> if reconnected play: " << playFile);
        }
        stop = true;
        break;
      }
      case RecordMessage:
        // A recording is suspended and not stopped, so what the caller has said so far is kept;
        // pending makes the reconnect continue with it.
        pendingAction = RecordMessage;
        currentAction = NoAction;
        suspend = true;
        break;
      case PlayDefaultAlertTone:
      case PlayUserAlertTone:
        pendingAction = currentAction;
        // The call counts as unanswered again, so CaSVCAction leaves the tone alone and the next
        // SignalConnect starts it.
        connected = false;
        currentAction = NoAction;
        stop = true;
        alertTone = true;
        break;
      default:
        if (transferInProgress) {
          VC_TRACE(Tools::TraceInfo3, kName, "() call transfer in progress...");
          if (pendingAction == RecordMessage) {
            // The recording a transfer suspended ends now; its notifier reports it.
            if (voxBox->Stop(false) == VoxBox::Ok && !actionDone.Wait(Tools::STimeInterval(kStopWaitMs)))
              VC_TRACE(Tools::TraceWarning, kName, "() Could not stop recording or playing!");
          }
        }
        if (onHold) VC_TRACE(Tools::TraceInfo3, kName, "() hold in progress...");
        break;
    }
  }
  // The switch above just decides; the stop itself is done after the lock is released, since the
  // notifier takes that lock to record the end.
  if (stop && !StopRunningAction()) VC_TRACE(Tools::TraceError, kName, "() Could not stop recording or playing!");
  if (alertTone)
    VC_TRACE(Tools::TraceInfo3, kName, "() voice call transfer -> if reconnected repeat alert file: " << playFile);
  if (suspend) {
    voxBox->SuspendRecording();
    // OnRecordMessageFinished signals this when the box reports the suspension. If that takes
    // longer than kStopWaitMs, the request fails before new media is offered.
    if (!actionDone.Wait(Tools::STimeInterval(kStopWaitMs))) {
      VC_TRACE(Tools::TraceError, kName, "() Could not suspend recording!");
      return 1;
    }
    VC_TRACE(Tools::TraceInfo3, kName, "() voice call set on hold -> after reconnect the record action will be resumed!");
  }
  VkTCL::SMediaChannelInfoList offer;
  {
    Tools::SWaitAndSignal guard(lock);
    remoteMediaSet = false;
    // With the old channel forgotten, SignalMediaInfo does not dismiss a caller who returns on the
    // very same channel as unchanged.
    remoteChannel = VkTCL::SMediaChannelInfo();
  }
  if (voxBox->GetMCInfoByCodec(requested, offer) != VoxBox::Ok) {
    VC_TRACE(Tools::TraceError, kName, "() Failed to get local address for recording");
    return 1;
  }
  {
    Tools::SWaitAndSignal guard(lock);
    // Kept because SignalConnect offers these channels a second time when it retrieves the call
    // from hold.
    localChannels = offer;
  }
  if (MediaInfo(0, &offer, false) != VkTCL::TclOk) {
    VC_TRACE(Tools::TraceError, kName, "() Failed to sent media info");
    return 1;
  }
  return 0;
}

int SVoiceCall::SignalTransferInfo(VkTCL::SAddressParams* target) {
  // Marks the transfer, stops a running play or prompt and, if the call was still alerting,
  // answers it. The target is used for the trace alone and may be null.
  static const char* const kName = "SVoiceMailCall::SignalTransferInfo";
  SDeferredRelease release{this};
  SCallGuard callGuard(*this);
  if (!voxBox) return 1;
  const std::wstring address = target ? target->GetAddress() : std::wstring();
  const std::wstring name = target ? target->GetName() : std::wstring();
  bool stop = false;
  {
    Tools::SWaitAndSignal guard(lock);
    transferInProgress = true;
    if (currentAction == PlayMessage || currentAction == PlayMessageForDTMF) {
      // Played again if the caller comes back; its end is reported as transferred.
      pendingAction = currentAction;
      if (currentAction == PlayMessage)
        VC_TRACE(Tools::TraceInfo3, kName,
                 "(" << address << ", " << name << ") blind call transfer initiated and repeat playing " << playFile);
      else
        VC_TRACE(Tools::TraceInfo3, kName,
                 "(" << address << ", " << name << ") blind call transfer initiated and repeat playing (for DTMF input) "
                     << digitPromptFile);
      stop = true;
    }
  }
  if (stop) {
    if (!StopRunningAction()) {
      VC_TRACE(Tools::TraceError, kName, "() Could not stop recording or playing!");
      return 1;
    }
  } else {
    VC_TRACE(Tools::TraceInfo3, kName, "(" << address << ", " << name << ") blind call transfer initiated...");
  }
  // A true answer means the timer was still running, so its reference is now this method's to give
  // back.
  if (sendConnectTimer.Stop(false)) {
    // The call was still alerting: it is answered now.
    VkTCL::SMediaChannelInfo first = FirstLocalChannel();
    if (Connect(&first) == VkTCL::TclOk) {
      Tools::SWaitAndSignal guard(lock);
      connected = true;
    } else {
      // A caller who cannot be connected has no more use for the box.
      ReleaseBox();
    }
    // Counted here and released by the object declared above, because callGuard still needs the
    // call at this point.
    ++release.count;  // the timer's
  }
  return 0;
}

int SVoiceCall::SignalDisconnect(VkTCL::CallResult result, bool lateDisconnect, unsigned) {
  static const char* const kName = "SVoiceMailCall::SignalDisconnect";
  VC_TRACE(Tools::TraceInfo, kName,
           "(" << ResultText(result) << ", lateDisconnect=" << (lateDisconnect ? "true)" : "false)"));
  SDeferredRelease release{this};
  SCallGuard callGuard(*this);
  if (!voxBox) return 1;
  {
    Tools::SWaitAndSignal guard(lock);
    // Set before the box is stopped, so that the play and digit notifiers stay silent towards a
    // script whose call is over. A recording does not test this flag and is still reported with
    // its file. The next request clears it.
    aborted = true;
  }
  if (sendConnectTimer.Stop(false)) ++release.count;  // the timer's
  int answer = 0;
  switch (result) {
    case VkTCL::ResultCallTransferred:
      // The three results handled by name do not wait for the end of the action; the default
      // branch does, through StopRunningAction.
      voxBox->Stop(true);
      VC_TRACE(Tools::TraceInfo3, kName,
               "(" << ResultText(result) << ") peer got transferred/cancled, we are not needed anymore, destroy STclCall link");
      DetachTclCall();
      break;
    case VkTCL::ResultTooLate:
      voxBox->Stop(true);
      VC_TRACE(Tools::TraceInfo3, kName, "(" << ResultText(result) << ") peer was picked up, delete voice call later on...");
      break;
    case VkTCL::ResultScriptFinished:
      voxBox->Stop(true);
      VC_TRACE(Tools::TraceInfo3, kName, "(" << ResultText(result) << ") script finished, delete voice call...");
      break;
    default: {
      bool idle;
      {
        Tools::SWaitAndSignal guard(lock);
        // A pending action counts as well, since a suspended recording shows up there and not in
        // currentAction.
        idle = currentAction == NoAction && pendingAction == NoAction;
        if (!idle) {
          // Cleared before the stop, because OnRecordMessageFinished reads onHold: still set, it
          // would make a recording ended by the disconnect wait for a restart and go unreported.
          transferInProgress = false;
          onHold = false;
        }
      }
      if (!idle && !StopRunningAction()) {
        VC_TRACE(Tools::TraceError, kName, "() Could not stop VoxBox action!");
        // The failed stop is passed on in the answer, after the timer's reference has been counted
        // for release.
        answer = 1;
      }
      break;
    }
  }
  return answer;
}

}  // namespace Voicemail
