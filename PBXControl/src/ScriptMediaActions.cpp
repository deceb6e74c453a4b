// A routing script's media requests: play, record and collect digits through the voice-call leg,
// the voice call's completion reports back to the script, the refusals while the call is on hold
// or ending, digits typed by the caller, and the script's call-proceeding request.
#include "FsmInternal.h"

namespace PBXCtl {

using namespace Fsm;

namespace {

// Hands an answer to the script; false when the script server did not take it.
bool ToScript(SPBXCallHub* h, SPBXCtlEvt& answer) { return h->ProcessFSM(answer); }

// Done is an answer event that is built from a leg and has a result field. It serves play and
// call-proceeding answers. The leg may be null, as when ActionOnScrCallProc finds no originating
// leg.
template <class Done>
bool AnswerResult(SPBXCallHub* h, VkTCL::STclCall* leg, int result) {
  Done done(leg);
  done.result = result;
  return ToScript(h, done);
}

// Carries two kinds of answer. Typed digits travel with ResultSuccess, while the end or refusal of
// a collection travels with an empty string, so the script learns of it from the result alone.
bool AnswerDigits(SPBXCallHub* h, VkTCL::STclCall* leg, const std::wstring& digits, int result) {
  SPBXCtlScriptGetDTMFInputDoneEvt done(leg);
  done.digits = digits;
  done.result = result;
  return ToScript(h, done);
}

// The defaults fit a recording that never took place: no file name and a value of 0.
// ActOnScrRecMsgDone is the one caller that passes real ones.
bool AnswerRecording(SPBXCallHub* h, VkTCL::STclCall* leg, int result, const std::wstring& file = std::wstring(),
                     int value = 0) {
  SPBXCtlScriptRecordMessageDoneEvt done(leg);
  done.result = result;
  done.fileName = file;
  done.value = value;
  return ToScript(h, done);
}

// The caller has heard ringing already (or the voice call is not the destination): the voice call
// answers without alerting again.
void SkipVoiceCallAlerting(VkTCL::STclCall* voiceLeg) {
  if (SVoiceCallItf* voice = VoiceCallOf(voiceLeg)) {
    voice->skipAlerting = true;
    voice->connectCaller = true;
  }
}

}  // namespace

// ---- requests before the caller is with the voice call ------------------------------------------

int SPBXCtlFSM::ActionOnScrPlayMsg(SPBXCtlEvt& event) {
  // The request has two ways out. Either the voice call takes the play and 1 is returned, leaving
  // the answer to ActOnScrPlayMsgDone, or the script is answered here at once and 2 is returned.
  // Exactly one of the two must happen, or the script would wait for ever or hear twice about one
  // play.
  SPBXCallHub* h = PbxHub();
  if (!h) return 2;
  auto& req = EventAs<SPBXCtlScriptPlayMessageEvt>(event);
  int failure = VkTCL::ResultSuccess;
  if (OriginatingLeg()) {
    h->callResult = VkTCL::ResultUndefined;
    // An empty sound file leaves nothing to play, so the voice call is not fetched and the script
    // gets ResultSuccess straight away.
    if (!req.soundFile.empty()) {
      int result = 0;
      // Adopt takes over the reference that comes with the returned leg, so it is given back on
      // each way out of the block, the early return included.
      SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(GetVoiceCall(result, false, VkTCL::SMediaChannelInfoList()));
      if (voice) {
        if (h->alertingSent) SkipVoiceCallAlerting(voice.get());
        FSM_TRACE(Tools::TraceInfo3, "ActionOnScrPlayMsg",
                  "(" << N(req.soundFile) << ", " << req.skipFirstSeconds << ") on voice call " << voice.get());
        if (voice->SignalPlayVoiceMsg(req.soundFile, req.skipFirstSeconds, req.param1, req.param2,
                                      req.repeatAfterHold, req.fileOwner) == 0)
          return 1;
        // A play the voice call does not take is answered as failed: no script waits for ever.
        failure = VkTCL::ResultFailure;
      }
    }
  }
  // A script that cannot be told the outcome cannot route the call any further, so the call is
  // ended when the answer is not taken.
  if (!AnswerResult<SPBXCtlScriptPlayMessageDoneEvt>(h, event.GetLeg(), failure)) h->DiscAllDecChannelCnt();
  return 2;
}

int SPBXCtlFSM::ActionOnScrRecMsg(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 2;
  auto& req = EventAs<SPBXCtlScriptRecordMessageEvt>(event);
  int result = VkTCL::ResultFailure;
  if (OriginatingLeg()) {
    h->callResult = VkTCL::ResultUndefined;
    // GetVoiceCall can put its own reason into result. When it yields no voice call, that value is
    // what the script receives further down.
    SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(GetVoiceCall(result, false, VkTCL::SMediaChannelInfoList()));
    if (voice) {
      if (h->alertingSent) SkipVoiceCallAlerting(voice.get());
      FSM_TRACE(Tools::TraceInfo3, "ActionOnScrRecMsg",
                "(" << req.recordTimeout << ", " << req.stopAfterSilence << ") on voice call " << voice.get());
      if (voice->SignalRecVoiceMsg(req.recordTimeout, req.stopAfterSilence) == 0) return 1;
      result = VkTCL::ResultSuccess;
    }
  }
  if (!AnswerRecording(h, event.GetLeg(), result)) h->DiscAllDecChannelCnt();
  return 2;
}

// Starts the collection only. The digits themselves reach the script through ActOnDTMFInfoToScr
// and ActOnDialAsDTMFInVC, and ActOnScrGetDTMFDone reports the end. Returns 1 once the voice call
// collects.
int SPBXCtlFSM::ActionOnScrGetDTMFInp(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 2;
  auto& req = EventAs<SPBXCtlScriptGetDTMFInputEvt>(event);
  int result = VkTCL::ResultFailure;
  if (OriginatingLeg()) {
    h->callResult = VkTCL::ResultUndefined;
    SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(GetVoiceCall(result, false, VkTCL::SMediaChannelInfoList()));
    if (voice) {
      if (h->alertingSent) SkipVoiceCallAlerting(voice.get());
      int answer = 1;
      if (!req.soundFile.empty()) {
        FSM_TRACE(Tools::TraceInfo3, "ActionOnScrGetDTMFInp",
                  "(" << N(req.soundFile) << ") will be played on voice call " << voice.get());
        // The voice call plays the prompt once before it counts repetitions.
        answer = voice->SignalGetDTMFInfo(req.soundFile, req.skipFirstSeconds, req.repetitions - 1,
                                          req.repetitionInterval, req.digitMask, req.timeout, req.repeatAfterHold,
                                          req.fileOwner);
      } else {
        FSM_TRACE(Tools::TraceInfo3, "ActionOnScrGetDTMFInp", "((<No play file>) on voice call " << voice.get());
        // Without a prompt the skip, repetition and interval arguments are zero, while digit mask,
        // timeout, hold flag and owner still apply.
        answer = voice->SignalGetDTMFInfo(std::wstring(), 0, 0, 0, req.digitMask, req.timeout, req.repeatAfterHold,
                                          req.fileOwner);
      }
      if (answer == 0) return 1;
      result = VkTCL::ResultSuccess;
    }
  }
  if (!AnswerDigits(h, event.GetLeg(), std::wstring(), result)) h->DiscAllDecChannelCnt();
  return 2;
}

// ---- requests while the caller is with the voice call (or on hold with it) -----------------------

int SPBXCtlFSM::ActionOnScrPlayMsgVC(SPBXCtlEvt& event) {
  // Here the voice call must already exist: FindVoiceCallLeg looks it up, where ActionOnScrPlayMsg
  // calls GetVoiceCall. Returns 0 when the voice call took the play and 2 when the script was
  // answered at once.
  SPBXCallHub* h = PbxHub();
  if (!h) return 2;
  auto& req = EventAs<SPBXCtlScriptPlayMessageEvt>(event);
  int failure = VkTCL::ResultSuccess;
  if (OriginatingLeg() && !req.soundFile.empty()) {
    SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
    if (!voice) {
      FSM_TRACE(Tools::TraceError, "ActionOnScrPlayMsgVC", "() NO voice call found -> skip script command!");
    } else {
      h->callResult = VkTCL::ResultUndefined;
      // When the voice call is the hub's destination itself, its alerting and connecting are left
      // as they are.
      if (voice.get() != h->GetDestCall()) SkipVoiceCallAlerting(voice.get());
      FSM_TRACE(Tools::TraceInfo3, "ActionOnScrPlayMsgVC",
                "(" << N(req.soundFile) << ", " << req.skipFirstSeconds << ") on voice call " << voice.get());
      if (voice->SignalPlayVoiceMsg(req.soundFile, req.skipFirstSeconds, req.param1, req.param2, req.repeatAfterHold,
                                    req.fileOwner) == 0)
        return 0;
      failure = VkTCL::ResultFailure;
    }
  }
  if (!AnswerResult<SPBXCtlScriptPlayMessageDoneEvt>(h, event.GetLeg(), failure)) h->DiscAllDecChannelCnt();
  return 2;
}

// Returns 0 when the recording was taken. A missing caller, a missing voice call and a refusal all
// end in the same failed answer, with no file name, and return 1.
int SPBXCtlFSM::ActionOnScrRecMsgVC(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  auto& req = EventAs<SPBXCtlScriptRecordMessageEvt>(event);
  if (OriginatingLeg()) {
    SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
    if (!voice) {
      FSM_TRACE(Tools::TraceError, "ActionOnScrRecMsgVC", "() NO voice call found -> skip script command!");
    } else {
      h->callResult = VkTCL::ResultUndefined;
      if (voice.get() != h->GetDestCall()) SkipVoiceCallAlerting(voice.get());
      FSM_TRACE(Tools::TraceInfo3, "ActionOnScrRecMsgVC",
                "(" << req.recordTimeout << ", " << req.stopAfterSilence << ") on voice call " << voice.get());
      if (voice->SignalRecVoiceMsg(req.recordTimeout, req.stopAfterSilence) == 0) return 0;
    }
  }
  if (!AnswerRecording(h, event.GetLeg(), VkTCL::ResultFailure)) h->DiscAllDecChannelCnt();
  return 1;
}

// Returns 0 once the voice call collects. Otherwise the script gets an empty digit string with
// ResultFailure, and 2 is returned.
int SPBXCtlFSM::ActOnScrGetDTMFInpVC(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 2;
  auto& req = EventAs<SPBXCtlScriptGetDTMFInputEvt>(event);
  if (OriginatingLeg()) {
    SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
    if (!voice) {
      FSM_TRACE(Tools::TraceError, "ActOnScrGetDTMFInpVC", "() NO voice call found -> skip script command!");
    } else {
      h->callResult = VkTCL::ResultUndefined;
      const bool isDestination = voice.get() == h->GetDestCall();
      if (!isDestination) SkipVoiceCallAlerting(voice.get());
      int answer = 1;
      if (!req.soundFile.empty()) {
        FSM_TRACE(Tools::TraceInfo3, "ActOnScrGetDTMFInpVC",
                  "(" << N(req.soundFile) << ") will be played on voice call " << voice.get());
        answer = voice->SignalGetDTMFInfo(req.soundFile, req.skipFirstSeconds, req.repetitions, req.repetitionInterval,
                                          req.digitMask, req.timeout, req.repeatAfterHold, req.fileOwner);
      } else if (!isDestination) {
        FSM_TRACE(Tools::TraceInfo3, "ActOnScrGetDTMFInpVC", "((<No play file>) on voice call " << voice.get());
        answer = voice->SignalGetDTMFInfo(std::wstring(), 0, 0, 0, req.digitMask, req.timeout, req.repeatAfterHold,
                                          req.fileOwner);
      }
      if (answer == 0) return 0;
    }
  }
  if (!AnswerDigits(h, event.GetLeg(), std::wstring(), VkTCL::ResultFailure)) h->DiscAllDecChannelCnt();
  return 2;
}

// ---- the voice call's completion reports ---------------------------------------------------------

int SPBXCtlFSM::ActOnScrPlayMsgDone(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h || !OriginatingLeg()) return 1;
  const int result = EventAs<SPBXCtlScriptPlayMessageDoneEvt>(event).result;
  if (AnswerResult<SPBXCtlScriptPlayMessageDoneEvt>(h, event.GetLeg(), result)) return 0;
  h->DiscAllDecChannelCnt();
  return 1;
}

// Unlike the play report, this one is passed on without asking for an originating leg, so the name
// of a finished recording can still reach the script after the caller has gone.
int SPBXCtlFSM::ActOnScrRecMsgDone(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  auto& done = EventAs<SPBXCtlScriptRecordMessageDoneEvt>(event);
  if (AnswerRecording(h, event.GetLeg(), done.result, done.fileName, done.value)) return 0;
  h->DiscAllDecChannelCnt();
  return 1;
}

int SPBXCtlFSM::ActOnScrGetDTMFDone(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  const int reported = EventAs<SPBXCtlScriptGetDTMFInputDoneEvt>(event).result;
  // The digits went to the script one by one while they were typed; the end of the collection
  // itself is a timeout unless the voice call says why it stopped.
  int result = VkTCL::ResultScriptActionTimeout;
  // Four reasons are passed through. For example, ResultCallDisconnected stays as it is, while
  // ResultSuccess becomes ResultScriptActionTimeout.
  if (reported == VkTCL::ResultFailure || reported == VkTCL::ResultScriptActionTimeout ||
      reported == VkTCL::ResultCallDisconnected || reported == VkTCL::ResultOriginatorDisconnected)
    result = reported;
  if (!AnswerDigits(h, OriginatingLeg(), std::wstring(), result)) {
    h->DiscAllDecChannelCnt();
    return 1;
  }
  // The voice call has done its work once the collection is over. It is ended only after the
  // script took the answer; on the failed path above, DiscAllDecChannelCnt deals with the calls.
  if (SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg()))
    voice->SignalDisconnect(VkTCL::ResultSuccess, false, 0, nullptr);
  return 0;
}

// ---- refusals (on hold or disconnecting) ---------------------------------------------------------

int SPBXCtlFSM::ActOnScrPlayMsgRefuse(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  AnswerResult<SPBXCtlScriptPlayMessageDoneEvt>(h, event.GetLeg(), VkTCL::ResultFailure);
  return 0;
}

int SPBXCtlFSM::ActOnScrRecMsgRefuse(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  if (AnswerRecording(h, event.GetLeg(), VkTCL::ResultFailure)) return 0;
  h->DiscAllDecChannelCnt();
  return 1;
}

int SPBXCtlFSM::ActOnScrGetDTMFRefuse(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  if (AnswerDigits(h, event.GetLeg(), std::wstring(), VkTCL::ResultFailure)) return 0;
  h->DiscAllDecChannelCnt();
  return 1;
}

// ---- digits typed by the caller ------------------------------------------------------------------

int SPBXCtlFSM::ActOnDialAsDTMFInVC(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  VkTCL::STclCall* leg = event.GetLeg();
  // Digits count only when a script runs here and the caller's own leg sent them; dialling from
  // another leg must not look like the caller's input to the script.
  if (!h || !leg || !h->HasScriptHost() || leg != OriginatingLeg()) return 1;
  // A dial event may carry several digits, and they go to the script as one string: an address of
  // 123 makes one answer with 123.
  const std::wstring digits = EventAs<SPBXCtlDialEvt>(event).dialledAddress.GetAddress();
  if (AnswerDigits(h, leg, digits, VkTCL::ResultSuccess)) return 0;
  h->DiscAllDecChannelCnt();
  return 1;
}

int SPBXCtlFSM::ActOnDTMFInfoToScr(SPBXCtlEvt& event) {
  // Returns 0 on every path, whether the digit was passed on, ignored or could not be delivered.
  SPBXCallHub* h = PbxHub();
  if (!h) return 0;
  VkTCL::SBaseInfoMessage* message = EventAs<SPBXCtlInfoMsgEvt>(event).GetMessage();
  // A null message is ignored too, since dynamic_cast turns null into null.
  auto* dtmf = dynamic_cast<VkTCL::SDTMFInfoMessage*>(message);
  // Only a plain digit message counts; its subclasses carry other orders.
  if (!dtmf || typeid(*dtmf) != typeid(VkTCL::SDTMFInfoMessage) || dtmf->GetAction() != VkTCL::SDTMFInfoMessage::Tone)
    return 0;
  if (!h->HasScriptHost() || !event.GetLeg() || event.GetLeg() != OriginatingLeg()) return 0;
  // Each tone becomes a string of one character, so typing 4 and then 2 gives two answers, "4" and
  // "2".
  if (!AnswerDigits(h, event.GetLeg(), std::wstring(1, dtmf->GetTone()), VkTCL::ResultSuccess))
    h->DiscAllDecChannelCnt();
  return 0;
}

// ---- call proceeding -----------------------------------------------------------------------------

int SPBXCtlFSM::ActionOnScrCallProc(SPBXCtlEvt& event) {
  // One event serves two senders, told apart by the leg. Without a leg it is the script's request
  // and is answered here; with a leg no answer is sent, and the wait for the destination is timed
  // instead.
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  if (!event.GetLeg()) {
    // The script's own request: too late once the call got this far.
    VkTCL::STclCall* orig = OriginatingLeg();
    const bool sent = orig ? AnswerResult<SPBXCtlScriptCallProceedingDoneEvt>(h, orig, VkTCL::ResultFailure)
                           : AnswerResult<SPBXCtlScriptCallProceedingDoneEvt>(h, nullptr,
                                                                                VkTCL::ResultOriginatorDisconnected);
    if (sent) return 0;
    h->DiscAllDecChannelCnt();
    return 1;
  }
  // With a timeout of zero or less no timer is started, and the wait has no limit from here.
  if (connectToTimeout > 0) {
    FSM_TRACE(Tools::TraceInfo, "ActionOnScrCallProc",
              "(" << connectToTimeout << " ms) start ConnectTo timer (maybe restarted by Alert event)");
    StartTimer(connectToTimer, connectToTimeout);
  }
  return 0;
}

}  // namespace PBXCtl
