// The call-control state machine of one call hub: queues the call's events, drains them one at a
// time on the thread pool with the call's mutex held, dispatches each through the transition table
// and runs the state timer and the actions' seven further timers.
#pragma once

#include <atomic>

#include "velklib/Fifo.h"
#include <iosfwd>
#include <string>
#include <vector>

#include "VkTCL/Gatekeeper.h"

#include "PBXControl/CtlHub.h"
#include "PBXControl/Events.h"
#include "PBXControl/Transition.h"
#include "velklib/Lock.h"
#include "velklib/OnDemandTimer.h"
#include "velklib/Object.h"
#include "velklib/ThreadPool.h"
#include "velklib/Time.h"
#include "velklib/Timer.h"

namespace VkGk {
class SCDR;
}

namespace PBXCtl {

struct SScriptInfo;
struct SConToVCRun;

// The trace module of call control ("SrvPBXCtl ", level 2 by default).
unsigned TraceModule();

class SPBXCall;
class SPBXCallHub;

// Bits of StopFSMTimers; the state timer has none. The same-device retry is the one-shot wait before
// a hunt group rings the device it just rang again.
enum FsmTimerBits : int {
  TimerCharging = 0x01, TimerAOCE = 0x02, TimerConnectTo = 0x04, TimerBusyInfo = 0x08,
  TimerTwoStagePause = 0x10, TimerDial = 0x20, TimerGroupCall = 0x40, TimerSameDevice = 0x80,
  TimerAllButState = 0xFF
};

// Disconnect handling modes (the actions of the Disconnect event) and their trace names.
enum DiscHdlMode : int {
  DiscHdlNormal = 0, DiscHdlBeforeDial, DiscHdlInResolve, DiscHdlInDialing, DiscHdlReuseMI,
  DiscHdlReuseMIInDialing, DiscHdlReuseMIInResolved, DiscHdlReuseMIInConTo, DiscHdlDiscPending,
  DiscHdlInConnected
};
void PrintDiscEvtType(std::ostream& s, int type);
void PrintDiscHdlMode(std::ostream& s, int mode);
// The answers to a busy question: 0 "Free", 1 "Busy", 2 "NotLoggedIn".
void PrintUserBusyState(std::ostream& s, int state);

// The local settings the machine reads once per process ("Options").
struct SPBXCtlSettings {
  int twoStageDialingPauseLength = 2000;  // ms
  int twoStageDialingGapLength = 500;     // ms
  int dialTimeout = 30;                   // s
  int ambiguousNumberTimeout = 5;         // s
  int outgoingCallTimeout = 10;           // s
  bool disableAddressToNameMapping = false;
};
const SPBXCtlSettings& CtlSettings();
// Reads the settings again on the next use (tests).
void ResetCtlSettings();
// "OutgoingCallTimeout" in seconds; the first call placed to a trunk raises it to 30 for the rest of
// the process (a trunk needs longer to answer than a phone).
int OutgoingCallTimeout();
void RaiseOutgoingCallTimeout(int seconds);

// The result reported for a destination whose resolution failed.
VkTCL::CallResult ResolveResultToCallResult(VkTCL::ResolveResult result);

class SPBXCtlFSM : public Tools::SConnectionObject, public Tools::SRefMutexStore {
public:
  using Action = int (SPBXCtlFSM::*)(SPBXCtlEvt&);

  // Takes one reference on the hub and shares its mutex. `table` lets tests run a fixture table.
  explicit SPBXCtlFSM(SPBXCtlHub* hub, const STransitionTable& table = TransitionTable());
  SPBXCtlFSM(const SPBXCtlFSM&) = delete;
  SPBXCtlFSM& operator=(const SPBXCtlFSM&) = delete;

  // Takes ownership of the event. post false: the caller is the running drain, which processes the
  // event after the ones already queued. After Stop the event is freed unprocessed.
  bool QueueEvent(SPBXCtlEvt* event, bool post);
  // The drain work item.
  void ProcessFSM();
  // Dispatches one event; false when the entry has no action (or none that is built).
  bool ProcessEvent(SPBXCtlEvt& event);
  // Detaches the hub and stops every timer; the machine is deleted at once when nothing refers to
  // it any more, else by whichever release brings the count to 0.
  void Stop();

  // Counted under the call's mutex; neither deletes (see Stop).
  int IncRef(const char* file, int line);
  int DecRef(const char* file, int line);
  // Stops the timers named by `mask` (FsmTimerBits); true when one was running.
  bool StopFSMTimers(int mask);

  int GetState() const { return state; }
  SPBXCtlHub* GetHub() const { return hub; }
  unsigned long GetCallId() const { return callId; }
  int GetRefCount() const { return refCount; }
  bool IsStopped() const { return stopped; }
  bool IsStateTimerRunning() const { return stateTimer.IsRunning(); }
  // Which of the nine timers run: the bits of FsmTimerBits in their order, then the state timer.
  int RunningTimers() const;

  // Shared by the dialling, connect, disconnect, transfer and script actions.
  void ClearResolvedDevices(SPBXCtlHub* hub, bool giveBack);

  // ---- dialling and address resolution ----
  int ActionOnDial(SPBXCtlEvt& event);
  int ActionOnDialCont(SPBXCtlEvt& event);
  int ActionOnDTMFDial(SPBXCtlEvt& event);
  int ActionOnDirectCall(SPBXCtlEvt& event);
  // Splits the digits at the first 'x': what follows goes, after a pause, to the connected peer.
  void CheckForTwoStageDial(VkTCL::SAddressParams& address);
  void UpdateCDRCalledParty();
  // One resolution of `params` filed in the hub; answers the gatekeeper's ResolveResult.
  int InternalResolveAddr(VkTCL::SResolveAddressParams* params, bool& mixed);
  // Places a resolution of clients and trunks through secondary hubs: 0 done, 1 failure, 10 no device.
  int InternalHdlResDev(VkTCL::SResolveAddressParams* params, bool& usedVoiceCallMedia);
  // Names the address from the phone books of the store (with `user`'s own when not 0).
  bool MapAddrToNameByCds(VkTCL::SAddressParams& address, int user);
  // Whether the leg's own address matches an entry of numbers, "low-high" ranges and SIP patterns.
  bool TestForAutoNumber(VkTCL::STclCall* leg, const std::vector<std::wstring>& list,
                         std::vector<std::wstring>::const_iterator& position);

  // ---- call progress ----
  int ActionOnCallProc(SPBXCtlEvt& event);
  int ActionOnAlerting(SPBXCtlEvt& event);
  int ActOnAlertInConTA(SPBXCtlEvt& event);
  int ActOnAlertAgain(SPBXCtlEvt& event);
  int ActionOnConnect(SPBXCtlEvt& event);
  int ActionOnTonesAvail(SPBXCtlEvt& event);
  int ActionOnTAInAlert(SPBXCtlEvt& event);
  int ActionOnTonesAvailInTA(SPBXCtlEvt& event);
  int ActionOnToneAvailICon(SPBXCtlEvt& event);
  int ActionOnGrpCallTout(SPBXCtlEvt& event);
  int ActionOnCancelCall(SPBXCtlEvt& event);
  // The voice-call leg plays the ring-back tone to the caller: 0 done, 1 not.
  int IntPlayAlertingTone();

  // ---- media information ----
  int ActionOnMInfoA(SPBXCtlEvt& event);
  int ActionOnMInfoB(SPBXCtlEvt& event);
  int ActionOnVCMInfoB(SPBXCtlEvt& event);
  int ActionOnActMedia(SPBXCtlEvt& event);
  int ActionOnMInfoAInVC(SPBXCtlEvt& event);
  int ActionOnWaitNewMInfoA(SPBXCtlEvt& event);
  int ActionOnWaitNewMIAWFD(SPBXCtlEvt& event);
  int ActionOnMInfoACTTout(SPBXCtlEvt& event);
  int ActOnAlertInVC(SPBXCtlEvt& event);
  int ActionOnConnMInfoA(SPBXCtlEvt& event);
  int ActionOnConnNoMInfoA(SPBXCtlEvt& event);
  int ActOnMInfoBChkHub(SPBXCtlEvt& event);
  int ActionOnConnNewMedia(SPBXCtlEvt& event);

  // ---- disconnect ----
  // The one teardown routine: 0 ends the call, 1-7 what it still waits for, 8 goes on with the
  // originator, 9 absorbed.
  int DisconnectHdl(VkTCL::STclCall* leg, int result, int type, bool late, int mode);
  int ActOnDiscNormal(SPBXCtlEvt& event);
  int ActOnDiscBeforeDial(SPBXCtlEvt& event);
  int ActOnDiscInResolve(SPBXCtlEvt& event);
  int ActOnDiscInDialing(SPBXCtlEvt& event);
  int ActOnDiscReuseMI(SPBXCtlEvt& event);
  int ActOnDiscReuseMIInDialing(SPBXCtlEvt& event);
  int ActOnDiscReuseMIInResolved(SPBXCtlEvt& event);
  int ActOnDiscReuseMIInConTo(SPBXCtlEvt& event);
  int ActOnDiscDiscPending(SPBXCtlEvt& event);
  int ActOnDiscInConnected(SPBXCtlEvt& event);
  int ActOnToutInResolve(SPBXCtlEvt& event);
  int ActOnToutInDialing(SPBXCtlEvt& event);

  // ---- call recording ----
  bool TestShallRecord(bool& startedByDtmf, VkTCL::STclCall*& leg, int callerId, int callerType, int calleeId,
                       int calleeType);
  bool TestCanRecord(VkTCL::STclCall* leg, bool startedByDtmf, VkTCL::STclCall*& recordingLeg);
  bool TestDeviceCanRecord(VkTCL::STclCall* leg);
  bool StartRecording(VkTCL::STclCall* recordingLeg, VkTCL::STclCall* owningLeg, bool startedByDtmf);
  bool StopRecording(VkTCL::STclCall* owningLeg, VkTCL::STclCall* recordingLeg);
  bool StopRecording(VkTCL::STclCall* leg, bool all);
  // The whole decision of a connect or a DTMF command: test, choose the leg, start.
  void RecordIfWanted(VkTCL::STclCall* leg, bool startedByDtmf, int callerId, int callerType, int calleeId,
                      int calleeType, const char* trace);

  // ---- busy information, charges, information messages ----
  int ActionOnBusyInfo(SPBXCtlEvt& event);
  int ActionOnMisBusyInfo(SPBXCtlEvt& event);
  int ActionOnCharges(SPBXCtlEvt& event);
  int ActionOnAOCE(SPBXCtlEvt& event);
  int ActionOnAOCETimeout(SPBXCtlEvt& event);
  int ActionOnInfoMsg(SPBXCtlEvt& event);
  int ActionOnQInfoMsg(SPBXCtlEvt& event);
  bool IsRecOnDTMF(VkTCL::STclCall* leg);
  bool IsRecOffDTMF(VkTCL::STclCall* leg);

  // ---- the voice-call leg of the script ----
  // The hub's script device, created on first use; null when it cannot be had.
  VkTCL::SDevice* GetScrTargetDev();
  // The hub's voice-call leg (one reference), placed when there is none; null with `result`.
  SPBXCall* GetVoiceCall(int& result, bool keepResolved, const VkTCL::SMediaChannelInfoList& mediaList);

  // ---- script media requests ----
  int ActionOnScrPlayMsg(SPBXCtlEvt& event);
  int ActionOnScrRecMsg(SPBXCtlEvt& event);
  int ActionOnScrGetDTMFInp(SPBXCtlEvt& event);
  int ActionOnScrPlayMsgVC(SPBXCtlEvt& event);
  int ActionOnScrRecMsgVC(SPBXCtlEvt& event);
  int ActOnScrGetDTMFInpVC(SPBXCtlEvt& event);
  int ActOnScrPlayMsgDone(SPBXCtlEvt& event);
  int ActOnScrRecMsgDone(SPBXCtlEvt& event);
  int ActOnScrGetDTMFDone(SPBXCtlEvt& event);
  int ActOnScrPlayMsgRefuse(SPBXCtlEvt& event);
  int ActOnScrRecMsgRefuse(SPBXCtlEvt& event);
  int ActOnScrGetDTMFRefuse(SPBXCtlEvt& event);
  int ActOnDialAsDTMFInVC(SPBXCtlEvt& event);
  int ActOnDTMFInfoToScr(SPBXCtlEvt& event);
  int ActionOnScrCallProc(SPBXCtlEvt& event);

  // ---- script connect-to ----
  int ActionOnScrConnectTo(SPBXCtlEvt& event);
  int ActOnScrConToRefuse(SPBXCtlEvt& event);
  int ActOnScrConToTimeout(SPBXCtlEvt& event);
  int ActOnScrConToToutTA(SPBXCtlEvt& event);
  int ActionOnScrConToDone(SPBXCtlEvt& event);
  int ActOnScrCTInConInVC(SPBXCtlEvt& event);
  int ActScrCTInCRMwithVC(SPBXCtlEvt& event);
  int ActionOnNewMIADestS(SPBXCtlEvt& event);
  int ActionOnMInfoAInConTo(SPBXCtlEvt& event);
  int ActionOnDialInConTo(SPBXCtlEvt& event);
  int ActOnAlertNextConTo(SPBXCtlEvt& event);
  int ActionOnConInVCall(SPBXCtlEvt& event);
  int ActOnScrConToToutSecCH(SPBXCtlEvt& event);

  // ---- script busy query, disconnect and end ----
  int ActionOnScrIsUserBusy(SPBXCtlEvt& event);
  int ActOnScrIsBusyRefuse(SPBXCtlEvt& event);
  int ActionOnScrDiscCall(SPBXCtlEvt& event);
  int ActionOnScrTermCall(SPBXCtlEvt& event);
  int ActScrDiscCallBreak(SPBXCtlEvt& event);
  int ActScrTermCallBreak(SPBXCtlEvt& event);
  int ActionOnScrFinished(SPBXCtlEvt& event);
  int ActOnScrFinInDisc(SPBXCtlEvt& event);
  // 1 when the call ends with the script, 0 when it goes on.
  int HdlScriptFinished(VkTCL::STclCall* leg, int result, int endCall);

  // ---- hold and retrieve ----
  int ActionOnHold(SPBXCtlEvt& event);
  int ActionOnHoldMediaInfo(SPBXCtlEvt& event);
  int ActionOnHoldMTimeout(SPBXCtlEvt& event);
  int ActionOnHoldWhileHold(SPBXCtlEvt& event);
  int ActionOnSecondHold(SPBXCtlEvt& event);
  int ActionOnMInfoAOnHold(SPBXCtlEvt& event);
  int ActionOnHldIfHldBoth(SPBXCtlEvt& event);
  int ActionOnSecHldWithVC(SPBXCtlEvt& event);
  int ActionOnHldNoPosble(SPBXCtlEvt& event);
  int ActionOnHldReuseMedia(SPBXCtlEvt& event);
  int ActOnHoldInScr(SPBXCtlEvt& event);
  int ActOnDialAsDTMFOnHoldVC(SPBXCtlEvt& event);
  int ActionOnActivate(SPBXCtlEvt& event);
  int ActionOnActIfOnHoldVC(SPBXCtlEvt& event);
  int ActionOnActHoldBoth(SPBXCtlEvt& event);
  int ActionOnActMediaScr(SPBXCtlEvt& event);
  int ActionOnActNxtConToVC(SPBXCtlEvt& event);
  // The hold music id to play to `leg` for the wanted one: -2 for a conference user, the default
  // when the wanted one has no file.
  int ChooseHoldMusic(VkTCL::STclCall* leg, int wanted, bool conferenceStep, const char* name);
  // Starts hold music `id` towards `held`; false (traced, the held party in silence) when it cannot.
  bool StartHoldMusic(int id, VkTCL::STclCall* held, const VkTCL::SMediaChannelInfo& channel,
                      VkTCL::SMediaChannelInfo& music, bool delayedStart, const char* name);

  // ---- transfer ----
  int ActionOnTransfer(SPBXCtlEvt& event);
  int ActOnTransferHoldBoth(SPBXCtlEvt& event);
  int ActOnTransfBeforeCon(SPBXCtlEvt& event);
  int ActOnConnWaitTransfer(SPBXCtlEvt& event);
  int ActionOnTransMInfoA(SPBXCtlEvt& event);
  int ActionOnTransMInfoB(SPBXCtlEvt& event);
  int ActOnTransMInfoHold(SPBXCtlEvt& event);
  int ActOnConToToutInTransfer(SPBXCtlEvt& event);
  int ActionOnTransferInfo(SPBXCtlEvt& event);

  // Actions built here.
  int ActionOnFSMError(SPBXCtlEvt& event);
  int ActionOnSTransTimeout(SPBXCtlEvt& event);
  int ActOnInfoMsgIgnore(SPBXCtlEvt& event);
  // Callback requests of the caller (the call hub's phone-call lists).
  int ActionOnCallbackReq(SPBXCtlEvt& event);
  int ActionOnWrongCBReq(SPBXCtlEvt& event);

  // The actions the table names that no code serves yet.
  static std::vector<std::string> UnboundActions();

  // Fields the actions share.
  int connectToTimeout = -1;  // ms; -1 none
  int groupCallTimeout = 0;   // ms
  bool connectToExpired = false;
  // Set while a connect-to timed by connectToTimer waits for its answer: from StartTimer until the
  // timer is stopped (StopFSMTimers) or its expiry is processed. An expiry that finds it clear, or the
  // timer running again, belongs to a connect-to that has ended and is dropped.
  bool connectToPending = false;
  bool ConnectToExpiryStale() const { return !connectToPending || connectToTimer.IsRunning(); }
  // When the pending connect-to runs out (ms on STimeInterval::Now's clock). A connect-to started by
  // the event that placed its legs counts from the placing (placingAt: noted by the hub's first
  // placing in the event being processed, cleared as each event starts), so that a leg's own
  // time-out of the same length never runs out before it: a SIP leg whose INVITE hears nothing gives
  // up after 10 s, the outgoing call time-out's default.
  int64_t connectToDueAt = 0;
  int64_t placingAt = -1;
  // The hub places outgoing legs (SPBXCallHub::InitOutgoingCalls). The call's first placing ends the
  // server's own part of its set-up: the door hears how long that took from the machine's start.
  void NotePlacing();
  const int64_t startedAt = Tools::STimeInterval::Now().GetMilliseconds();
  bool routingNoted = false;
  // The pending connect-to has run out, whether or not its expiry has been handled yet.
  bool ConnectToRunOut() const;
  int callResult = VkTCL::ResultUndefined;
  bool disconnectInitiated = false;
  bool transfer = false;
  // A transfer before connect moved a party in as the caller of a destination that still rings: the
  // destination's answer, not its media, comes first (ActOnConnWaitTransfer).
  bool transferWaitsForAnswer = false;
  bool originatorDisconnected = false;  // the originating leg has hung up (a running script asks)
  std::wstring secondStageDigits;
  // Other hubs whose script waits for this call (one reference each).
  std::vector<SPBXCallHub*> blockedScriptHubs;
  // Gives up one reference on another hub: inside a drain of the queue once the drain has let the
  // call's lock go (the hub's end takes its own lock), otherwise at once.
  void ReleaseHubAfterDrain(SPBXCallHub* other);

  // Timers of the machine that most calls never start are made at their first start and kept until
  // the machine goes, so that a call does not carry the ones it never uses.
  using SOnDemandTimer = Tools::SOnDemandTimer;

  // Timers the actions start (IncRef, then assign the interval) and stop (StopFSMTimers).
  SOnDemandTimer chargingTimer{this, &SOnDemandTimer::Make<OnChargingTimeout_SNotifier, SPBXCtlFSM>};
  SOnDemandTimer aoceTimer{this, &SOnDemandTimer::Make<OnAOCETimeout_SNotifier, SPBXCtlFSM>};
  SOnDemandTimer connectToTimer{this, &SOnDemandTimer::Make<OnConnectToTimeout_SNotifier, SPBXCtlFSM>};
  SOnDemandTimer groupCallTimer{this, &SOnDemandTimer::Make<OnGroupCallTimeout_SNotifier, SPBXCtlFSM>};
  SOnDemandTimer busyInfoTimer{this, &SOnDemandTimer::Make<OnBusyReqTimeout_SNotifier, SPBXCtlFSM>};
  SOnDemandTimer twoStagePauseTimer{this,
                                    &SOnDemandTimer::Make<OnTwoStageDialingPauseTimeout_SNotifier, SPBXCtlFSM>};
  SOnDemandTimer dialTimer{this, &SOnDemandTimer::Make<OnDialTimeout_SNotifier, SPBXCtlFSM>};
  SOnDemandTimer sameDeviceTimer{this, &SOnDemandTimer::Make<OnSameDeviceTimeout_SNotifier, SPBXCtlFSM>};
  // Stops `timer` (dropping its reference when it ran), takes a reference and starts it.
  void StartTimer(SOnDemandTimer& timer, int64_t milliseconds);

  // Timer handlers (run by the timers; public for the work items).
  void OnStateTransitionTimeout();
  void OnChargingTimeout();
  void OnAOCETimeout();
  void OnConnectToTimeout();
  void OnGroupCallTimeout();
  void OnBusyReqTimeout();
  void OnTwoStageDialingPauseTimeout();
  void OnDialTimeout();
  void OnSameDeviceTimeout();

  VK_NOTIFIER(SPBXCtlFSM, OnStateTransitionTimeout);
  VK_NOTIFIER(SPBXCtlFSM, OnChargingTimeout);
  VK_NOTIFIER(SPBXCtlFSM, OnAOCETimeout);
  VK_NOTIFIER(SPBXCtlFSM, OnConnectToTimeout);
  VK_NOTIFIER(SPBXCtlFSM, OnGroupCallTimeout);
  VK_NOTIFIER(SPBXCtlFSM, OnBusyReqTimeout);
  VK_NOTIFIER(SPBXCtlFSM, OnTwoStageDialingPauseTimeout);
  VK_NOTIFIER(SPBXCtlFSM, OnDialTimeout);
  VK_NOTIFIER(SPBXCtlFSM, OnSameDeviceTimeout);
  VK_NOTIFIER(SPBXCtlFSM, ProcessFSM);

protected:
  ~SPBXCtlFSM() override;

  // Runs the action of an entry; sets `bound` false when no code serves it. Tests override it to
  // drive a fixture table.
  virtual int InvokeAction(ActionId action, SPBXCtlEvt& event, bool& bound);

  // The originating leg, or null without hub.
  VkTCL::STclCall* OriginatingLeg() const;
  // The hub as the PBX's call hub; null without one (or under a test's hub double).
  SPBXCallHub* PbxHub() const;
  // Queues an event built by a timer handler (post true).
  void QueueOwn(SPBXCtlEvt* event) { QueueEvent(event, true); }

private:
  // Drops one reference; true when the caller must delete the machine once it has let go of the
  // call's mutex.
  bool Release(const char* file, int line);
  void AssertCallMutex();
  // A timer handler's frame: lock, work, drop the running timer's reference, unlock, maybe delete.
  template <class Work>
  void TimerHandler(const char* file, int line, Work work);
  void StopStateTimer(const char* trace);
  void EndOfCall(int newState);

  // Parts of the larger actions (DialActions.cpp, DisconnectHdl.cpp, ProgressActions.cpp).
  struct SDialRun;
  int DialRefused(SDialRun& run, int resolveResult);
  // Whether the caller's offer has come and holds no codec the call can use.
  bool OfferWithoutCodec(VkTCL::STclCall* orig);
  int DialPlaceLegs(SDialRun& run, int resolveResult);
  int DialStartScript(SDialRun& run);
  void DialFinishRefusal(SDialRun& run);
  int DialNextGroupMember(SPBXCallHub* h, VkTCL::SResolveAddressParams* params, int placed);
  int PlaceResolvedDevices(SPBXCallHub* h, bool secondary);
  void LookUpCalledPartyName(SPBXCallHub* h, int dialler);
  struct SDiscRun;
  void DiscExit(SDiscRun& run);
  void DiscScriptOrAdmin(SDiscRun& run);
  void DiscOriginator(SDiscRun& run);
  bool DiscGroupMember(SDiscRun& run);
  bool DiscTrunkRetry(SDiscRun& run);
  void DiscDestination(SDiscRun& run);
  void StopToneLeg(SPBXCallHub* h);
  int ConnectAbort(SPBXCallHub* h);
  int TonesAvailable(SPBXCtlEvt& event, bool checkGroup, const char* name);
  void NotifyAlerted(SPBXCallHub* h, VkTCL::STclCall* leg, const SPBXCtlAlertEvt& event);
  void ArmPendingTimers(bool groupToo, const char* connectToTrace);
  int AnswerAlertingToScript(SPBXCallHub* h, int result);
  void SendBusyInfoAnswer(SPBXCallHub* h, int busy, bool& sent);
  // The Dial that rings the group (its next member) again.
  void QueueGroupDial(SPBXCallHub* h, bool post);
  // A busy or unreachable group member makes way for the next one when one is left; true when queued.
  bool RetryWithNextMember(SPBXCallHub* h, int placed);
  // The recording commands a leg's digits end with.
  void HandleDtmfCommands(SPBXCall* leg, const char* name);
  // Connect-to parts (ScriptConnectTo.cpp).
  void SetUpDestination(VkTCL::SResolveAddressParams* params, const std::wstring& destination);
  void NoteProjectNumber(VkTCL::SResolveAddressParams* params);
  int ConnectToEnd(SPBXCallHub* h);
  // A destination user's script takes the call over: during a connect-to, or once the caller's new
  // media has come (the caller then stays with a fresh voice call, which answers: 1; 0 without one).
  enum class ScriptHandOver { DuringConnectTo, AfterNewMedia };
  static constexpr int kScriptHandOverFailed = -1;
  // The connect-to time-out of a call without a script: the destination leg gives up with
  // ResultNoAnswer and its Disconnect event is queued. Answers `result` (the entry's result that
  // keeps a dialling state).
  int GiveUpUnansweredDestination(SPBXCallHub* h, VkTCL::STclCall* orig, int result);  // the script could not start; nothing was answered
  // `label` names the hand-over in its trace line ("... resolved device [f]").
  int ConnectToDestinationScript(SPBXCallHub* h, int oldScriptUser, bool oldUnregistered, VkGk::SCDR* cdr,
                                 ScriptHandOver mode = ScriptHandOver::DuringConnectTo, char label = 'f');
  bool GetFirstScriptInfoOf(SPBXCallHub* h, SScriptInfo& out);
  // Connect-to with the voice call (ScriptConnectToVC.cpp): the refusal answer, and the placing of
  // every destination from a copy of the dial-time resolution.
  int ConToVCFail(SConToVCRun& run, int result, const char* name);
  bool PlaceConToVCDestinations(SConToVCRun& run, int allowedDeviceTypes, int& mapped, bool& noCopy, const char* name);
  int ConToVCViaConnector(SConToVCRun& run, const char* name);
  // Both legs are PBX legs (traced when not).
  bool ArePbxLegs(const char* name, VkTCL::STclCall* a, VkTCL::STclCall* b);
  // The new A-side media while the caller is with the voice call: to the voice call, narrowed to the
  // call's codec; false after the clean-up when that is impossible.
  bool ForwardMInfoAToVoiceCall(SPBXCallHub* h, SPBXCtlMediaInfoAEvt& info, const char* name);
  // The Dial of the same-device retry waits for its timer; the action places the legs then.
  bool sameDevicePending = false;
  // The dialling device's channel is taken once per call, however often the caller dials.
  bool dialChannelTaken = false;
  // (The machine's other flags sit here too, beside these two: one machine a call, no holes.)
  bool draining = false;
  bool stopped = false;
  // Set while the state timer was started and neither stopped nor consumed by its expiry: an expiry
  // whose handler finds it clear (or the timer running again) is stale.
  bool stateTimerArmed = false;

  const STransitionTable& table;
  unsigned long callId = 0;
  SPBXCtlHub* hub = nullptr;
  int state = 0;
  int refCount = 0;
  Tools::SCriticalSection queueLock;
  Tools::SFifo<SPBXCtlEvt*> queue;
  std::vector<SPBXCallHub*> hubsAfterDrain;  // one reference each, given up when the drain ends
  Tools::SThreadPool pool{1, 3};
  Tools::STimer stateTimer;
};

}  // namespace PBXCtl
