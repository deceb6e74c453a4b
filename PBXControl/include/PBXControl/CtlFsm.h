// The call-control state machine of one call hub: queues the call's events, drains them one at a
// time on the thread pool with the call's mutex held, dispatches each through the transition table
// and runs the state timer and the actions' seven further timers.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "PBXControl/CtlHub.h"
#include "PBXControl/Events.h"
#include "PBXControl/Transition.h"
#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/ThreadPool.h"
#include "velklib/Timer.h"

namespace PBXCtl {

// The trace module of call control ("SrvPBXCtl ", level 2 by default).
unsigned TraceModule();

// Bits of StopFSMTimers; the state timer has none.
enum FsmTimerBits : int {
  TimerCharging = 0x01, TimerAOCE = 0x02, TimerConnectTo = 0x04, TimerBusyInfo = 0x08,
  TimerTwoStagePause = 0x10, TimerDial = 0x20, TimerGroupCall = 0x40, TimerAllButState = 0x7F
};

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
  // Which of the eight timers run, the state timer as bit 0x80.
  int RunningTimers() const;

  // Shared by the dialling, connect, disconnect, transfer and script actions.
  void ClearResolvedDevices(SPBXCtlHub* hub, bool giveBack);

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
  int callResult = VkTCL::ResultUndefined;
  bool disconnectInitiated = false;
  bool transfer = false;
  bool originatorDisconnected = false;  // the originating leg has hung up (a running script asks)
  std::wstring secondStageDigits;

  // Timers the actions start (IncRef, then assign the interval) and stop (StopFSMTimers).
  Tools::STimer chargingTimer, aoceTimer, connectToTimer, groupCallTimer, busyInfoTimer, twoStagePauseTimer,
      dialTimer;

  // Timer handlers (run by the timers; public for the work items).
  void OnStateTransitionTimeout();
  void OnChargingTimeout();
  void OnAOCETimeout();
  void OnConnectToTimeout();
  void OnGroupCallTimeout();
  void OnBusyReqTimeout();
  void OnTwoStageDialingPauseTimeout();
  void OnDialTimeout();

  VK_NOTIFIER(SPBXCtlFSM, OnStateTransitionTimeout);
  VK_NOTIFIER(SPBXCtlFSM, OnChargingTimeout);
  VK_NOTIFIER(SPBXCtlFSM, OnAOCETimeout);
  VK_NOTIFIER(SPBXCtlFSM, OnConnectToTimeout);
  VK_NOTIFIER(SPBXCtlFSM, OnGroupCallTimeout);
  VK_NOTIFIER(SPBXCtlFSM, OnBusyReqTimeout);
  VK_NOTIFIER(SPBXCtlFSM, OnTwoStageDialingPauseTimeout);
  VK_NOTIFIER(SPBXCtlFSM, OnDialTimeout);
  VK_NOTIFIER(SPBXCtlFSM, ProcessFSM);

protected:
  ~SPBXCtlFSM() override;

  // Runs the action of an entry; sets `bound` false when no code serves it. Tests override it to
  // drive a fixture table.
  virtual int InvokeAction(ActionId action, SPBXCtlEvt& event, bool& bound);

  // The originating leg, or null without hub.
  VkTCL::STclCall* OriginatingLeg() const;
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

  const STransitionTable& table;
  unsigned long callId = 0;
  int state = 0;
  Tools::SCriticalSection queueLock;
  std::deque<SPBXCtlEvt*> queue;
  bool draining = false;
  Tools::SThreadPool pool{1, 3};
  int refCount = 0;
  bool stopped = false;
  Tools::STimer stateTimer;
  SPBXCtlHub* hub = nullptr;
};

}  // namespace PBXCtl
