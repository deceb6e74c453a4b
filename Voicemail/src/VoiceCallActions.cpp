// The voice call's media actions: the script's play, digit and record requests, the alert tone while a
// script rings another number, the start of pending actions at a connect or media change, the reports
// of their ends, and detected digits passed on as DTMF info messages.
#include "Voicemail/VoiceCall.h"

#include "VoiceCallTrace.h"

#include "VkTCL/InfoMessage.h"
#include "config/CDSManager.h"
#include "service_base/ResourceTexts.h"
#include "velklib/Ref.h"

#include <climits>
#include <new>

namespace Voicemail {

namespace {

// Scope argument of FindFile. The narrower value is passed just for a play request that names a
// file owner; digit prompts and alert tones search with the wider one even when an owner is given.
constexpr int kAllScopes = INT_MAX;
constexpr int kOwnerScope = 3;

// The default alert tone: the resource text, or its shipped name while no resources are loaded.
std::wstring DefaultAlertTone() {
  return Srv::Res::DefaultAlertToneFile.empty() ? std::wstring(L"alerttone.wav") : Srv::Res::DefaultAlertToneFile;
}

// Alert tones are left out on purpose of this test: in SignalConnect a play waits for a blind
// transfer to finish, while a pending alert tone starts at once.
bool IsPlay(int action) { return action == PlayMessage || action == PlayMessageForDTMF; }
bool IsAlertTone(int action) { return action == PlayDefaultAlertTone || action == PlayUserAlertTone; }

}  // namespace

// ---- the script's requests, as the call control passes them ------------------------------------

int SVoiceCall::SigPlayVoiceMsg(const PBXCtl::SPlayMessageRequest& r) {
  // param1 travels as the repetitions and param2 as the pause in seconds; the answer is that of
  // SignalPlayVoiceMsg.
  return SignalPlayVoiceMsg(r.soundFile, r.skipFirstSeconds, r.param1, r.param2, r.repeatAfterHold ? 1 : 0, r.fileOwner);
}

int SVoiceCall::SigRecVoiceMsg(const PBXCtl::SRecordMessageRequest& r) {
  return SignalRecVoiceMsg(r.recordTimeout, r.stopAfterSilence);
}

int SVoiceCall::SigGetDTMFInfo(const PBXCtl::SGetDTMFInputRequest& r) {
  return SignalGetDTMFInfo(r.soundFile, r.skipFirstSeconds, r.repetitions, r.repetitionInterval, r.digitMask, r.timeout,
                           r.repeatAfterHold ? 1 : 0, r.fileOwner);
}

// ---- play ------------------------------------------------------------------------------------------

int SVoiceCall::SignalPlayVoiceMsg(const std::wstring& pattern, int skipSeconds, int repetitions, int pauseSeconds,
                                   unsigned repeatAfterHoldOrTransfer, int fileOwner) {
  // The request is stored as pending first, then the state of the call decides. A connected call
  // in transfer or on hold leaves it pending and answers 0, a call still to be answered goes
  // through the answering step, and otherwise the play starts now. A failure answers 1.
  static const char* const kName = "SVoiceMailCall::SignalPlayVoiceMsg";
  SCallGuard callGuard(*this);
  // Every failure is confirmed as a success: scripts wait for this answer and go on with it.
  auto fail = [&] {
    {
      // The block ends before the report goes out, so the lock is free again and both actions read
      // NoAction by the time PlayVoiceMsgDone runs.
      Tools::SWaitAndSignal guard(lock);
      pendingAction = NoAction;
      currentAction = NoAction;
    }
    PlayVoiceMsgDone(VkTCL::ResultSuccess);
    return 1;
  };
  if (!voxBox) {
    VC_TRACE(Tools::TraceError, kName, "() no vox box!");
    return fail();
  }
  if (pattern.empty()) {
    VC_TRACE(Tools::TraceError, kName, "() no message file name given!");
    return fail();
  }
  {
    Tools::SWaitAndSignal guard(lock);
    // An earlier SignalDisconnect may have left this flag set, and OnPlayMessageFinished would
    // then swallow the report of the new play.
    aborted = false;
    pendingAction = PlayMessage;
    // These values are kept even if the play starts right away: SignalConnect and CaSVCAction
    // start or repeat it later from the fields, long after the arguments are gone.
    playSkipSeconds = skipSeconds;
    playRepetitions = repetitions;
    playPauseSeconds = pauseSeconds;
    playRepeatAfterHoldOrTransfer = repeatAfterHoldOrTransfer != 0;
  }
  std::wstring file;
  // Owner 17 searches with kOwnerScope and id 17; owner 0 means none given and searches with
  // kAllScopes and the call's own userId.
  if (!FindFile(pattern, fileOwner ? kOwnerScope : kAllScopes, fileOwner ? fileOwner : userId,
                CDS::GetAnnouncementCategories(), file)) {
    VC_TRACE(Tools::TraceError, kName, "() message file name not found!");
    return fail();
  }
  {
    Tools::SWaitAndSignal guard(lock);
    // Written after a successful search, so the name a deferred start picks up has been resolved
    // by FindFile and is not the raw pattern.
    playFile = file;
  }
  if (IsConnected()) {
    if (IsTransferInProgress()) {
      VC_TRACE(Tools::TraceInfo3, kName, "(" << file << ") wait until transfer completed before playing message...");
      // Answering 0 without a sound is the deferral: pendingAction stays PlayMessage, and the next
      // SignalConnect or media change starts it.
      return 0;
    }
    if (IsOnHold()) {
      VC_TRACE(Tools::TraceInfo3, kName, "(" << file << ") wait until activation from hold before playing message...");
      return 0;
    }
  } else if (!skipAlerting) {
    // The stored request stays pending across this step, so nothing is started here.
    return AnswerWithAlerting(kName);
  } else if (!AnswerAtOnce(true, kName)) {
    return 1;
  }
  // A hold or transfer request clears this state, and it comes back once SignalMediaInfo or
  // SignalConnect has taken the caller's new channel. A play asked for in between has no channel
  // to go to.
  if (!IsRemoteMediaSet()) {
    VC_TRACE(Tools::TraceError, kName, "(" << file << ") no media info set -> fail voice action!");
    return fail();
  }
  if (GetCurrentAction() != NoAction) {
    // The stopped play, prompt or alert tone is not reported; a stopped recording still is.
    {
      // This must come before the stop. OnPlayMessageFinished and OnPlayMessageForDTMFFinished
      // take NoAction as their cue to stay silent, whereas OnRecordMessageFinished does not test
      // it and still reports.
      Tools::SWaitAndSignal guard(lock);
      currentAction = NoAction;
    }
    if (!StopRunningAction()) {
      VC_TRACE(Tools::TraceError, kName, "() Could not stop voice action in progress!");
      return fail();
    }
  }
  return BeginPlay(PlayMessage, file, skipSeconds, repetitions, pauseSeconds, kName) ? 0 : fail();
}

// Last step shared by the play and digit requests: an owed TonesAvailable goes out before the box
// makes its first sound. It reports nothing to the script; a false leaves that to the fail path of
// the request that called it.
bool SVoiceCall::BeginPlay(int action, const std::wstring& file, int skip, int repetitions, int pause, const char* name) {
  const char* what = action == PlayMessageForDTMF ? "start playing (for DTMF input)" : "start playing";
  SendPendingTonesAvailable();
  if (StartPlay(action, file, skip, repetitions, pause) != VoxBox::Ok) {
    VC_TRACE(Tools::TraceError, name, "(" << file << ") " << what << " failed");
    return false;
  }
  VC_TRACE(Tools::TraceInfo2, name, "() " << what << " " << file);
  return true;
}

// Answers the caller without an alerting phase, by Connect or, with connect false, by
// TonesAvailable. Either message carries the first local channel, so an owed TonesAvailable is
// dropped and the call counts as connected from here on. If sending fails, the state stays as it
// was.
bool SVoiceCall::AnswerAtOnce(bool connect, const char* name) {
  VkTCL::SMediaChannelInfo first = FirstLocalChannel();
  if (connect ? Connect(&first) != VkTCL::TclOk : TonesAvailable(&first) != VkTCL::TclOk) {
    VC_TRACE(Tools::TraceError, name, (connect ? "() Failed to sent 'Connect'" : "() Failed to sent 'TonesAvailable'"));
    return false;
  }
  Tools::SWaitAndSignal guard(lock);
  tonesAvailablePending = false;
  connected = true;
  return true;
}

void SVoiceCall::SendPendingTonesAvailable() {
  {
    // Testing and clearing the flag in one locked block lets one caller at most send the message;
    // the sending itself happens after the lock is released.
    Tools::SWaitAndSignal guard(lock);
    if (!tonesAvailablePending) return;
    tonesAvailablePending = false;
  }
  VkTCL::SMediaChannelInfo first = FirstLocalChannel();
  TonesAvailable(&first);
}

// ---- digits ----------------------------------------------------------------------------------------

int SVoiceCall::SignalGetDTMFInfo(const std::wstring& pattern, int skipSeconds, int repetitions, int pauseSeconds,
                                  const std::wstring&, int, unsigned repeatAfterHoldOrTransfer, int fileOwner) {
  // Follows the course of SignalPlayVoiceMsg, but with fields of its own, so a stored digit
  // request does not overwrite the parameters of a stored play. Failures that are reported go out
  // as ResultFailure with no digits, not as a success.
  static const char* const kName = "SVoiceMailCall::SignalGetDTMFInfo";
  SCallGuard callGuard(*this);
  auto fail = [&] {
    GetDTMFInfoDone(std::wstring(), VkTCL::ResultFailure);
    return 1;
  };
  if (!voxBox) {
    VC_TRACE(Tools::TraceError, kName, "() no vox box!");
    return fail();
  }
  {
    Tools::SWaitAndSignal guard(lock);
    aborted = false;
    pendingAction = PlayMessageForDTMF;
    // Emptied first so that a request without a prompt cannot inherit the file of an earlier one;
    // SignalConnect tells the two cases apart by this name being empty.
    digitPromptFile.clear();
    digitSkipSeconds = skipSeconds;
    digitRepetitions = repetitions;
    digitPauseSeconds = pauseSeconds;
    digitRepeatAfterHoldOrTransfer = repeatAfterHoldOrTransfer != 0;
  }
  std::wstring file;
  // A missing pattern is a valid request here, unlike in a play: the search is skipped and file
  // stays empty.
  if (!pattern.empty()) {
    // The owner changes just whose id is searched with. Scope and category list stay the same with
    // or without one, in contrast to the play request.
    if (!FindFile(pattern, kAllScopes, fileOwner ? fileOwner : userId, CDS::GetEmptyCategoryList(), file)) {
      VC_TRACE(Tools::TraceError, kName, "(" << pattern << ") message file name not found!");
      Tools::SWaitAndSignal guard(lock);
      pendingAction = NoAction;
      return fail();
    }
    Tools::SWaitAndSignal guard(lock);
    digitPromptFile = file;
  }
  if (IsConnected()) {
    if (IsTransferInProgress()) {
      VC_TRACE(Tools::TraceInfo3, kName,
               "(" << file << ") wait until transfer completed before playing message (for DTMF)...");
      // As with a play, the request stays pending and is started from the digit fields when the
      // caller is back.
      return 0;
    }
    if (IsOnHold()) {
      VC_TRACE(Tools::TraceInfo3, kName,
               "(" << file << ") wait until activation from hold before playing message (for DTMF)...");
      return 0;
    }
  } else if (!skipAlerting) {
    // For an unanswered call, skipAlerting chooses between this step and an immediate answer, and
    // connectCaller then decides whether that answer is a Connect or a TonesAvailable.
    return AnswerWithAlerting(kName);
  } else if (!AnswerAtOnce(connectCaller, kName)) {
    return 1;
  }
  if (!IsRemoteMediaSet()) {
    VC_TRACE(Tools::TraceError, kName, "(" << file << ") no media info set -> fail voice action!");
    return fail();
  }
  // A running play is stopped with its report, before the prompt starts.
  if (GetCurrentAction() != NoAction && !StopRunningAction()) {
    VC_TRACE(Tools::TraceError, kName, "() Could not stop voice action in progress!");
    return fail();
  }
  // An action that was running has been stopped with currentAction still set, so its notifier has
  // not been silenced by this request, as a play request would have done.
  return BeginPlay(PlayMessageForDTMF, file, skipSeconds, repetitions, pauseSeconds, kName) ? 0 : fail();
}

// ---- record ----------------------------------------------------------------------------------------

int SVoiceCall::SignalRecVoiceMsg(int timeoutMs, int silenceMs) {
  // Stores the limits, answers or reconnects the caller, stops what is running and starts the box,
  // in that order. The result of the recording itself arrives later, through
  // OnRecordMessageFinished.
  static const char* const kName = "SVoiceMailCall::SignalRecVoiceMsg";
  SCallGuard callGuard(*this);
  auto fail = [&] {
    RecVoiceMsgDone(VkTCL::ResultFailure, std::wstring(), 0);
    return 1;
  };
  if (!voxBox) {
    VC_TRACE(Tools::TraceError, kName, "() no vox box!");
    return fail();
  }
  {
    Tools::SWaitAndSignal guard(lock);
    // StartRecord is called without arguments, here as well as in SignalConnect and CaSVCAction,
    // so the limits have to be in these fields before a start.
    recordTimeoutMs = timeoutMs;
    recordSilenceMs = silenceMs;
    aborted = false;
    pendingAction = RecordMessage;
  }
  // With a call that is already connected, or with alerting skipped, control falls through to the
  // Connect below.
  if (!IsConnected() && !skipAlerting) return AnswerWithAlerting(kName);
  // A recording is not deferred by a transfer or a hold: the caller is connected (again) for it.
  VkTCL::SMediaChannelInfo first = FirstLocalChannel();
  if (Connect(&first) != VkTCL::TclOk) {
    VC_TRACE(Tools::TraceError, kName, "() Failed to sent 'Connect'");
    return 1;
  }
  {
    Tools::SWaitAndSignal guard(lock);
    connected = true;
  }
  if (GetCurrentAction() != NoAction && !StopRunningAction()) {
    VC_TRACE(Tools::TraceError, kName, "() Could not stop voice action in progress!");
    return fail();
  }
  {
    Tools::SWaitAndSignal guard(lock);
    // The Connect above has already carried the first local channel, so a TonesAvailable still
    // owed from a media change is dropped and not sent during the recording.
    tonesAvailablePending = false;
  }
  if (StartRecord() != VoxBox::Ok) {
    VC_TRACE(Tools::TraceError, kName, "() start recording failed");
    return fail();
  }
  VC_TRACE(Tools::TraceInfo2, kName,
           "() start recording - timeout " << timeoutMs << ", silenceTimeout " << silenceMs << " ms");
  return 0;
}

// ---- alert tone ------------------------------------------------------------------------------------

bool SVoiceCall::ResolveAlertTone() {
  // Tries the user's tone and falls back to the default one when no name is set or its file is not
  // found. On true, playFile and pendingAction match: the user's file with PlayUserAlertTone, or
  // the default file with PlayDefaultAlertTone. On false playFile is empty and pendingAction is
  // unchanged. The caller must hold the lock, since both fields are written without taking it
  // here.
  playFile.clear();
  std::wstring file;
  if (!alertToneFile.empty() &&
      FindFile(alertToneFile, kAllScopes, userId, CDS::GetAnnouncementCategories(), file) && !file.empty()) {
    playFile = file;
    pendingAction = PlayUserAlertTone;
  }
  if (playFile.empty() && FindFile(DefaultAlertTone(), kAllScopes, userId, CDS::GetAnnouncementCategories(), file) &&
      !file.empty()) {
    playFile = file;
    pendingAction = PlayDefaultAlertTone;
  }
  return !playFile.empty();
}

int SVoiceCall::SignalAlerting(VkTCL::SAddressParams*, int, int, int, bool) {
  static const char* const kName = "SVoiceMailCall::SignalAlerting";
  SCallGuard callGuard(*this);
  Tools::SWaitAndSignal guard(lock);
  // This early answer leaves the state untouched, including alertToneFile, so the chosen tone is
  // still there for a later request.
  if (!voxBox || !remoteMediaSet) return 1;
  const std::wstring pattern = alertToneFile.empty() ? DefaultAlertTone() : alertToneFile;
  auto fail = [&] {
    VC_TRACE(Tools::TraceError, kName, "() Failed to start playing alert tone");
    alertToneFile.clear();
    pendingAction = NoAction;
    return 1;
  };
  if (!ResolveAlertTone()) return fail();
  // The same values go to StartPlay below; they are stored as well because SignalConnect starts an
  // interrupted tone again from these fields.
  playRepetitions = -1;
  playSkipSeconds = 0;
  playPauseSeconds = 0;
  if (currentAction != NoAction && !StopRunningAction()) {
    VC_TRACE(Tools::TraceError, kName, "() Could not stop playing!");
    alertToneFile.clear();
    return 1;
  }
  if (StartPlay(pendingAction, playFile, 0, -1, 0) != VoxBox::Ok) return fail();
  VC_TRACE(Tools::TraceInfo3, kName, "() Start playing alert tone file '" << pattern << "', cached as: " << playFile);
  // The name serves for one alerting. Left in place, it would make the next hold or transfer
  // request prepare the alert tone in place of repeating an interrupted play.
  alertToneFile.clear();
  return 0;
}

// ---- connect and media change ----------------------------------------------------------------------

bool SVoiceCall::ConfirmInterrupted(bool transferred) {
  // Delivers the report that SignalMediaInfoReq held back when it interrupted a play or digit
  // request that is not to be repeated. Example: a PlayMessage without repeat is cut off by a
  // transfer; the next SignalConnect comes here with true, and the script gets PlayVoiceMsgDone
  // with ResultCallTransferred.
  int action;
  {
    Tools::SWaitAndSignal guard(lock);
    action = actionToConfirm;
    // Fetched and cleared under one lock, so an interrupted action is confirmed once, however
    // often the call reconnects.
    actionToConfirm = NoAction;
  }
  const VkTCL::CallResult result = transferred ? VkTCL::ResultCallTransferred : VkTCL::ResultSuccess;
  switch (action) {
    case NoAction:
      // Nothing held back is the normal case and counts as success.
      return true;
    case PlayMessage:
      PlayVoiceMsgDone(result);
      return true;
    case PlayMessageForDTMF:
      GetDTMFInfoDone(std::wstring(), result);
      return true;
    default:
      VC_TRACE(Tools::TraceError, "SVoiceMailCall::ConfirmAction", "() unknown voice call action to confirm -> do nothing!");
      return false;
  }
}

int SVoiceCall::SignalConnect(VkTCL::SMediaChannelInfo* peer, bool, bool, VkTCL::SAddressParams*) {
  // Works in three stages: the call's flags decide under the lock whether this connect goes on, a
  // running action is then stopped, and the pending action is started on the peer's channel. At
  // the end a held-back report is delivered and the transfer and hold flags are cleared.
  static const char* const kName = "SVoiceMailCall::SignalConnect";
  SCallGuard callGuard(*this);
  if (!voxBox) return 1;
  const VkTCL::SMediaChannelInfo channel = peer ? *peer : VkTCL::SMediaChannelInfo();
  int pending;
  {
    Tools::SWaitAndSignal guard(lock);
    pending = pendingAction;
    // First connect of a call under blind transfer. With nothing pending, or with a play, it just
    // marks the call connected and returns; the following connect then finds connected set and
    // reaches the switch below. A pending alert tone or recording goes on with this connect.
    if (!connected && transferInProgress) {
      if (pending == NoAction) {
        VC_TRACE(Tools::TraceInfo, kName, "() awaiting blind call transfer...");
        connected = true;
        return 0;
      }
      if (IsPlay(pending)) {
        VC_TRACE(Tools::TraceInfo, kName,
                 "() awaiting blind call transfer -> starting " << VoiceCallActionName(pending) << " after successful transfer");
        connected = true;
        return 0;
      }
      VC_TRACE(Tools::TraceInfo, kName, "() call transfer done -> starting " << VoiceCallActionName(pending));
      connected = true;
    } else if (!connected) {
      VC_TRACE(Tools::TraceInfo, kName, "(" << channel << ")");
    } else if (onHold) {
      VC_TRACE(Tools::TraceInfo, kName, "() on hold -> send media infos to complete activation from hold");
      // The hold request stored these channels when it offered them; offering them once more
      // completes the retrieval. onHold stays set for now, because the record case below still
      // asks for it.
      VkTCL::SMediaChannelInfoList offer = localChannels;
      const int result = MediaInfo(0, &offer, false);
      if (result != VkTCL::TclOk) {
        VC_TRACE(Tools::TraceError, kName, "() Failed to sent media info");
        return result;
      }
    } else if (currentAction != NoAction) {
      // A repeated connect on an active call is answered with success and must not restart what
      // the caller is hearing.
      VC_TRACE(Tools::TraceInfo, kName, "(" << channel << ") ignored!");
      return 0;
    } else {
      VC_TRACE(Tools::TraceInfo, kName, "(" << channel << ")");
    }
  }
  // Reached with an action running if the call was not yet connected, for instance during an alert
  // tone, or was on hold. The pending action was read before this stop.
  if (GetCurrentAction() != NoAction && !StopRunningAction()) {
    VC_TRACE(Tools::TraceError, kName, "() Could not stop VoxBox action!");
    return 1;
  }
  auto keepChannel = [&] {
    Tools::SWaitAndSignal guard(lock);
    remoteMediaSet = true;
    remoteChannel = channel;
  };
  switch (pending) {
    case NoAction:
      // Compare gives 0 for equal channels, so a connect that brings no change leaves the box
      // alone.
      if (channel.Compare(GetRemoteChannel()) != 0) {
        // The box is stopped before its channel is exchanged. The wait is limited by kStopWaitMs
        // and is skipped when Stop does not return Ok, as no end may be signalled then.
        if (voxBox->Stop(false) == VoxBox::Ok) actionDone.Wait(Tools::STimeInterval(kStopWaitMs));
        const int applied = voxBox->SetRemoteMediaChInfo(channel);
        {
          Tools::SWaitAndSignal guard(lock);
          remoteMediaSet = true;
          // The next play or prompt has to announce itself with TonesAvailable, because the media
          // it runs on has changed.
          tonesAvailablePending = true;
        }
        if (applied != VoxBox::Ok) return 1;
        VC_TRACE(Tools::TraceInfo2, kName, "(" << channel << ") media info changed -> set new media info!");
      }
      break;
    case PlayMessage:
    case PlayDefaultAlertTone:
    case PlayUserAlertTone: {
      // A channel that is already set is not applied again. When it has to be applied, an alert
      // tone is also announced to the caller, which a play does not need.
      if (!remoteMediaSet) {
        if (!ApplyWhenNeeded(channel)) return 1;
        if (IsAlertTone(pending)) {
          VkTCL::SMediaChannelInfo first = FirstLocalChannel();
          TonesAvailable(&first);
        }
      }
      keepChannel();
      if (StartPlay(pending, playFile, playSkipSeconds, playRepetitions, playPauseSeconds) != VoxBox::Ok) return 1;
      VC_TRACE(Tools::TraceInfo3, kName, "() Start playing " << playFile);
      break;
    }
    case PlayMessageForDTMF:
      if (!ApplyWhenNeeded(channel)) return 1;
      keepChannel();
      if (!digitPromptFile.empty()) {
        if (StartPlay(PlayMessageForDTMF, digitPromptFile, digitSkipSeconds, digitRepetitions, digitPauseSeconds) !=
            VoxBox::Ok)
          return 1;
        VC_TRACE(Tools::TraceInfo2, kName, "() start playing (for DTMF input) " << digitPromptFile);
      } else {
        // Without a prompt there is nothing to wait for: the request ends as if its prompt had played out.
        actionDone.Reset();
        {
          Tools::SWaitAndSignal guard(lock);
          pendingAction = NoAction;
          currentAction = NoAction;
        }
        // The same result as OnPlayMessageForDTMFFinished gives for a prompt that was played to
        // its end.
        GetDTMFInfoDone(std::wstring(), VkTCL::ResultScriptActionTimeout);
      }
      break;
    case RecordMessage:
      if (!ApplyWhenNeeded(channel)) return 1;
      keepChannel();
      // SignalMediaInfoReq suspends a recording for a hold and does not end it, so after a hold
      // the same recording goes on; otherwise a new one is started.
      if (IsOnHold()) {
        VC_TRACE(Tools::TraceInfo3, kName, "() Resume recording");
        if (ResumeRecord() != VoxBox::Ok) return 1;
      } else {
        if (StartRecord() != VoxBox::Ok) return 1;
        VC_TRACE(Tools::TraceInfo3, kName,
                 "() start recording - timeout " << recordTimeoutMs << ", silenceTimeout " << recordSilenceMs << " ms");
      }
      break;
    default:
      VC_TRACE(Tools::TraceError, kName, "() unknown voice call action -> do nothing!");
      return 1;
  }
  if (!ConfirmInterrupted(IsTransferInProgress())) return 1;
  Tools::SWaitAndSignal guard(lock);
  // These flags are cleared last: the record case needed onHold to choose between resuming and
  // starting, and ConfirmInterrupted needed transferInProgress to choose its result.
  transferInProgress = false;
  onHold = false;
  connected = true;
  return 0;
}

// Continues after SignalMediaInfo has taken over new media: the pending action starts on the given
// channel. Before the call is connected it does nothing and answers 0, which leaves the action to
// SignalConnect.
int SVoiceCall::CaSVCAction(const VkTCL::SMediaChannelInfo& channel) {
  static const char* const kName = "SVoiceMailCall::CaSVCAction";
  int pending;
  {
    Tools::SWaitAndSignal guard(lock);
    if (!connected) return 0;
    pending = pendingAction;
  }
  auto keepChannel = [&] {
    Tools::SWaitAndSignal guard(lock);
    remoteMediaSet = true;
    remoteChannel = channel;
  };
  switch (pending) {
    case NoAction:
      break;
    case PlayMessage:
      if (!ApplyWhenNeeded(channel)) return 1;
      keepChannel();
      // SignalMediaInfo has just set this flag, so the caller gets TonesAvailable before the play
      // starts on the new media.
      SendPendingTonesAvailable();
      if (StartPlay(PlayMessage, playFile, playSkipSeconds, playRepetitions, playPauseSeconds) != VoxBox::Ok) return 1;
      VC_TRACE(Tools::TraceInfo3, kName, "() Start playing " << playFile);
      break;
    case PlayMessageForDTMF:
      if (!ApplyWhenNeeded(channel)) return 1;
      keepChannel();
      SendPendingTonesAvailable();
      if (StartPlay(PlayMessageForDTMF, digitPromptFile, digitSkipSeconds, digitRepetitions, digitPauseSeconds) !=
          VoxBox::Ok)
        return 1;
      VC_TRACE(Tools::TraceInfo2, kName, "() start playing (for DTMF input) " << digitPromptFile);
      break;
    case RecordMessage: {
      {
        Tools::SWaitAndSignal guard(lock);
        // A recording plays nothing to announce, so the owed message is dropped. The channel needs
        // no storing either, as SignalMediaInfo has done that before calling here.
        tonesAvailablePending = false;
      }
      if (IsOnHold()) {
        if (ResumeRecord() != VoxBox::Ok) return 1;
        VC_TRACE(Tools::TraceInfo3, kName, "() Resume recording");
      } else {
        if (StartRecord() != VoxBox::Ok) return 1;
        VC_TRACE(Tools::TraceInfo3, kName,
                 "() start recording - timeout " << recordTimeoutMs << ", silenceTimeout " << recordSilenceMs << " ms");
      }
      break;
    }
    default: {
      Tools::SWaitAndSignal guard(lock);
      pendingAction = NoAction;
      currentAction = NoAction;
      VC_TRACE(Tools::TraceError, kName, "() unknown voice call action -> do nothing!");
      return 1;
    }
  }
  // A mere media change is no transfer, so a held-back request is confirmed with ResultSuccess.
  return ConfirmInterrupted(false) ? 0 : 1;
}

// ---- the ends of actions -------------------------------------------------------------------------

void SVoiceCall::OnPlayMessageFinished(VoxBox*, int value) {
  // The order matters: settle the state, wake a waiter, report to the script, give back the
  // reference. A nonzero value means the play was stopped, but the result sent does not depend on
  // it.
  static const char* const kName = "SVoiceMailCall::OnPlayMessageFinished";
  bool silent;
  VkTCL::CallResult result;
  std::wstring file;
  {
    Tools::SWaitAndSignal guard(lock);
    // Must be read before currentAction is overwritten below. NoAction at this point means that
    // whoever stopped the play repeats, replaces or confirms it, and aborted means that the call
    // has ended; in both cases the script hears nothing from here.
    silent = aborted || currentAction == NoAction;
    // SignalTransferInfo stops a play with currentAction still set, so its end arrives here and is
    // reported as transferred. The flag is used up by this one report.
    result = transferInProgress ? VkTCL::ResultCallTransferred : VkTCL::ResultSuccess;
    transferInProgress = false;
    currentAction = NoAction;
    file = playFile;
  }
  if (value != 0)
    VC_TRACE(Tools::TraceInfo3, kName, "() play action '" << file << "' stopped");
  else
    VC_TRACE(Tools::TraceInfo3, kName, "() successful played " << file);
  // Signalled after currentAction is cleared, so the thread that waits for the stop finds the call
  // idle, and before the report, so that it need not wait for the script.
  actionDone.Signal();
  if (!silent) PlayVoiceMsgDone(result);
  // Has to stay the last statement: this may be the last reference, and no member may be touched
  // after it.
  DecRef(__FILE__, __LINE__);
}

void SVoiceCall::OnPlayMessageForDTMFFinished(VoxBox*, int value) {
  static const char* const kName = "SVoiceMailCall::OnPlayMessageForDTMFFinished";
  bool silent;
  std::wstring file;
  {
    Tools::SWaitAndSignal guard(lock);
    silent = aborted || currentAction == NoAction;
    transferInProgress = false;
    currentAction = NoAction;
    file = digitPromptFile;
  }
  if (value != 0)
    VC_TRACE(Tools::TraceInfo3, kName, "() play action (for DTMF input) '" << file << "' stopped");
  else
    VC_TRACE(Tools::TraceInfo3, kName, "() successful played (for DTMF input) " << file);
  actionDone.Signal();
  // A stopped prompt counts as success, one played to its end as a timeout. The digit text is
  // empty here; detected digits go out separately from OnDTMFReceived.
  if (!silent) GetDTMFInfoDone(std::wstring(), value != 0 ? VkTCL::ResultSuccess : VkTCL::ResultScriptActionTimeout);
  DecRef(__FILE__, __LINE__);
}

void SVoiceCall::OnRecordMessageFinished(VoxBox* box, int value) {
  // Sorts the end by three things, in this order: suspended, which is not reported; ended during a
  // hold, which waits for a restart; and finished, which is reported with file and length. The
  // last two drop the recording's reference, the first keeps it.
  static const char* const kName = "SVoiceMailCall::OnRecordMessageFinished";
  bool held, byTransfer;
  {
    Tools::SWaitAndSignal guard(lock);
    held = onHold;
    byTransfer = recordEndedByTransfer;
    currentAction = NoAction;
  }
  actionDone.Signal();
  std::wstring file;
  int64_t milliseconds = 0;
  // Without a box the report carries an empty file name and a length of 0.
  if (box) {
    box->GetRecordFileName(file);
    milliseconds = box->GetRecordLength().GetMilliseconds();
  }
  // Part seconds are cut off: 2999 ms are reported as 2 seconds, 999 ms as 0.
  int seconds = static_cast<int>(milliseconds / 1000);
  if (value == VoxBox::RecordSuspended) {
    if (held) {
      VC_TRACE(Tools::TraceInfo3, kName, "() message recording suspended and wait for resume..., current length= " << seconds);
    } else {
      // Suspended by a transfer request: the recording is reported once, when its file is complete.
      Tools::SWaitAndSignal guard(lock);
      // With this set, the next end takes the finished path even if the call is on hold by then.
      recordEndedByTransfer = true;
      VC_TRACE(Tools::TraceInfo3, kName, "() message recording suspended by transfer, current length= " << seconds);
    }
    // No reference is dropped here, since the suspended recording will come through this method
    // again.
    return;
  }
  if (held && !byTransfer) {
    // A later retrieval starts it again (and takes a reference of its own then).
    VC_TRACE(Tools::TraceInfo3, kName, "() message recording aborted -> wait for restart...");
    DropRecordingReference();
    return;
  }
  VkTCL::CallResult result = VkTCL::ResultSuccess;
  if (byTransfer) {
    VC_TRACE(Tools::TraceInfo3, kName, "() suspended message recording now finished, length= " << seconds);
    Tools::SWaitAndSignal guard(lock);
    // Reset so that the next recording is judged by its own value; for this one the value is
    // ignored and the result stays ResultSuccess.
    recordEndedByTransfer = false;
  } else if (value == VoxBox::RecordMaxTime) {
    // A negative length becomes 1 while 0 is kept: -1500 ms give -1 and are reported as 1, -500 ms
    // are cut to 0 and stay 0.
    if (seconds < 0) seconds = 1;
    VC_TRACE(Tools::TraceInfo3, kName, "() message recorded with timeout, length= " << seconds);
    result = VkTCL::ResultScriptActionTimeout;
  } else if (value == VoxBox::RecordStopped) {
    VC_TRACE(Tools::TraceInfo3, kName, "() message recording stopped, length= " << seconds);
    // An explicit stop of the box is reported as a disconnected call, whereas an end by silence is
    // an ordinary success.
    result = VkTCL::ResultCallDisconnected;
  } else if (value == VoxBox::RecordSilence) {
    VC_TRACE(Tools::TraceInfo3, kName, "() message recording stopped by silence, length= " << seconds);
  } else {
    VC_TRACE(Tools::TraceInfo3, kName, "() suspended message recording now finished, length= " << seconds);
  }
  RecVoiceMsgDone(result, file, seconds);
  DropRecordingReference();
}

// Ends an alert tone without a report, as no script request waits for one; a waiter on actionDone
// is still woken and the tone's reference given back last.
void SVoiceCall::OnAlertingFinished(VoxBox*, int) {
  {
    Tools::SWaitAndSignal guard(lock);
    currentAction = NoAction;
  }
  actionDone.Signal();
  DecRef(__FILE__, __LINE__);
}

// Turns a digit detected by the box into an info message for the call; other values, or a missing
// box, are ignored. It changes no action state, so a running prompt or recording is not affected.
void SVoiceCall::OnDTMFReceived(VoxBox* box, int value) {
  if (value != VoxBox::DtmfDetected || !box) return;
  const std::wstring digits = box->GetLastDTMF();
  auto* message = new (std::nothrow) VkTCL::SDTMFInfoMessage(device, std::wstring(), Tools::SIpAddress(0u),
                                                             std::wstring(), Tools::SIpAddress(0u), 3);
  if (!message) return;
  message->SetAction(VkTCL::SDTMFInfoMessage::Tone);
  // With no digit text the tone is the null character, which avoids indexing an empty string.
  message->SetTone(digits.empty() ? L'\0' : digits[0]);
  message->SetDuration(1);
  // Holds the message for the duration of the call below and lets go of it on return, so there is
  // no delete here.
  Tools::SRef<VkTCL::SDTMFInfoMessage> messageRef(message, VK_HERE);
  InfoMessage(message);
}

}  // namespace Voicemail
