/*
 * Drives one call through a table of states and events. Events from the endpoints and from expired
 * timers are put in a queue, a pool thread drains it under the call's mutex, and each event runs
 * the action its table entry names. The action's result selects the next state and the state
 * timer. The machine is counted by hand: each queued drain and each running timer holds a
 * reference, and it is deleted once it has been stopped and the count is zero. Locks are taken in
 * the order call mutex, then queue lock. The process-wide settings and the table of bound actions
 * also live here.
 */
#include "PBXControl/CtlFsm.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>

#include "cds/Base.h"
#include "velklib/Admission.h"
#include "velklib/Check.h"
#include "velklib/Config.h"
#include "velklib/Exception.h"
#include "velklib/LockGuard.h"
#include "velklib/Ref.h"
#include "velklib/Trace.h"
#include "PBXControl/CallHub.h"
#include "PBXControl/PBXEndpoint.h"
#include "PBXControl/SettingNames.h"
#include "VkTCL/SettingNames.h"

namespace PBXCtl {

namespace {

// Zero means the trace module is not registered yet; TraceModule() fills it in on first use.
std::atomic<unsigned> g_module{0};

// Guards the read flag and the settings. The outgoing call timeout is an atomic of its own because
// it can be raised without this lock.
std::mutex g_settingsLock;
bool g_settingsRead = false;
SPBXCtlSettings g_settings;
std::atomic<int> g_outgoingCallTimeout{10};

// The value -1 marks a missing setting, so a setting stored as -1 also yields the default.
int ReadSetting(Tools::SConfig& config, const char* name, int def) {
  const int v = config.GetNumValue(name, -1);
  return v == -1 ? def : v;
}

// Cuts the path from a file name for the reference traces: "src/CtlFsm.cpp" gives "CtlFsm.cpp",
// and a name without a slash comes back whole.
const char* BaseName(const char* file) {
  const char* base = file;
  for (const char* p = file; *p; ++p)
    if (*p == '/') base = p + 1;
  return base;
}

// How the built actions are reached from the table; entries left null are not built yet.
struct SBindings {
  // Indexed by the numeric value of ActionId. An action added to the enumeration needs a Bind()
  // line below, or ProcessEvent() will refuse the events that lead to it.
  SPBXCtlFSM::Action action[kActionCount] = {};
  void Bind(ActionId id, SPBXCtlFSM::Action a) { action[static_cast<int>(id)] = a; }
  SBindings() {
    Bind(ActionId::ActionOnFSMError, &SPBXCtlFSM::ActionOnFSMError);
    Bind(ActionId::ActionOnSTransTimeout, &SPBXCtlFSM::ActionOnSTransTimeout);
    Bind(ActionId::ActOnInfoMsgIgnore, &SPBXCtlFSM::ActOnInfoMsgIgnore);
    Bind(ActionId::ActionOnCallbackReq, &SPBXCtlFSM::ActionOnCallbackReq);
    Bind(ActionId::ActionOnWrongCBReq, &SPBXCtlFSM::ActionOnWrongCBReq);
    Bind(ActionId::ActionOnDial, &SPBXCtlFSM::ActionOnDial);
    Bind(ActionId::ActionOnDialCont, &SPBXCtlFSM::ActionOnDialCont);
    Bind(ActionId::ActionOnDTMFDial, &SPBXCtlFSM::ActionOnDTMFDial);
    Bind(ActionId::ActionOnDirectCall, &SPBXCtlFSM::ActionOnDirectCall);
    Bind(ActionId::ActionOnCallProc, &SPBXCtlFSM::ActionOnCallProc);
    Bind(ActionId::ActionOnAlerting, &SPBXCtlFSM::ActionOnAlerting);
    Bind(ActionId::ActOnAlertInConTA, &SPBXCtlFSM::ActOnAlertInConTA);
    Bind(ActionId::ActOnAlertAgain, &SPBXCtlFSM::ActOnAlertAgain);
    Bind(ActionId::ActionOnConnect, &SPBXCtlFSM::ActionOnConnect);
    Bind(ActionId::ActionOnTonesAvail, &SPBXCtlFSM::ActionOnTonesAvail);
    Bind(ActionId::ActionOnTAInAlert, &SPBXCtlFSM::ActionOnTAInAlert);
    Bind(ActionId::ActionOnTonesAvailInTA, &SPBXCtlFSM::ActionOnTonesAvailInTA);
    Bind(ActionId::ActionOnToneAvailICon, &SPBXCtlFSM::ActionOnToneAvailICon);
    Bind(ActionId::ActionOnGrpCallTout, &SPBXCtlFSM::ActionOnGrpCallTout);
    Bind(ActionId::ActionOnCancelCall, &SPBXCtlFSM::ActionOnCancelCall);
    Bind(ActionId::ActionOnMInfoA, &SPBXCtlFSM::ActionOnMInfoA);
    Bind(ActionId::ActionOnMInfoB, &SPBXCtlFSM::ActionOnMInfoB);
    Bind(ActionId::ActionOnVCMInfoB, &SPBXCtlFSM::ActionOnVCMInfoB);
    Bind(ActionId::ActionOnActMedia, &SPBXCtlFSM::ActionOnActMedia);
    Bind(ActionId::ActionOnMInfoAInVC, &SPBXCtlFSM::ActionOnMInfoAInVC);
    Bind(ActionId::ActionOnWaitNewMInfoA, &SPBXCtlFSM::ActionOnWaitNewMInfoA);
    Bind(ActionId::ActionOnWaitNewMIAWFD, &SPBXCtlFSM::ActionOnWaitNewMIAWFD);
    Bind(ActionId::ActionOnMInfoACTTout, &SPBXCtlFSM::ActionOnMInfoACTTout);
    Bind(ActionId::ActOnAlertInVC, &SPBXCtlFSM::ActOnAlertInVC);
    Bind(ActionId::ActionOnConnMInfoA, &SPBXCtlFSM::ActionOnConnMInfoA);
    Bind(ActionId::ActionOnConnNoMInfoA, &SPBXCtlFSM::ActionOnConnNoMInfoA);
    Bind(ActionId::ActOnMInfoBChkHub, &SPBXCtlFSM::ActOnMInfoBChkHub);
    Bind(ActionId::ActionOnConnNewMedia, &SPBXCtlFSM::ActionOnConnNewMedia);
    Bind(ActionId::ActOnDiscNormal, &SPBXCtlFSM::ActOnDiscNormal);
    Bind(ActionId::ActOnDiscBeforeDial, &SPBXCtlFSM::ActOnDiscBeforeDial);
    Bind(ActionId::ActOnDiscInResolve, &SPBXCtlFSM::ActOnDiscInResolve);
    Bind(ActionId::ActOnDiscInDialing, &SPBXCtlFSM::ActOnDiscInDialing);
    Bind(ActionId::ActOnDiscReuseMI, &SPBXCtlFSM::ActOnDiscReuseMI);
    Bind(ActionId::ActOnDiscReuseMIInDialing, &SPBXCtlFSM::ActOnDiscReuseMIInDialing);
    Bind(ActionId::ActOnDiscReuseMIInResolved, &SPBXCtlFSM::ActOnDiscReuseMIInResolved);
    Bind(ActionId::ActOnDiscReuseMIInConTo, &SPBXCtlFSM::ActOnDiscReuseMIInConTo);
    Bind(ActionId::ActOnDiscDiscPending, &SPBXCtlFSM::ActOnDiscDiscPending);
    Bind(ActionId::ActOnDiscInConnected, &SPBXCtlFSM::ActOnDiscInConnected);
    Bind(ActionId::ActOnToutInResolve, &SPBXCtlFSM::ActOnToutInResolve);
    Bind(ActionId::ActOnToutInDialing, &SPBXCtlFSM::ActOnToutInDialing);
    Bind(ActionId::ActionOnBusyInfo, &SPBXCtlFSM::ActionOnBusyInfo);
    Bind(ActionId::ActionOnMisBusyInfo, &SPBXCtlFSM::ActionOnMisBusyInfo);
    Bind(ActionId::ActionOnCharges, &SPBXCtlFSM::ActionOnCharges);
    Bind(ActionId::ActionOnAOCE, &SPBXCtlFSM::ActionOnAOCE);
    Bind(ActionId::ActionOnAOCETimeout, &SPBXCtlFSM::ActionOnAOCETimeout);
    Bind(ActionId::ActionOnInfoMsg, &SPBXCtlFSM::ActionOnInfoMsg);
    Bind(ActionId::ActionOnQInfoMsg, &SPBXCtlFSM::ActionOnQInfoMsg);
    Bind(ActionId::ActionOnScrPlayMsg, &SPBXCtlFSM::ActionOnScrPlayMsg);
    Bind(ActionId::ActionOnScrRecMsg, &SPBXCtlFSM::ActionOnScrRecMsg);
    Bind(ActionId::ActionOnScrGetDTMFInp, &SPBXCtlFSM::ActionOnScrGetDTMFInp);
    Bind(ActionId::ActionOnScrPlayMsgVC, &SPBXCtlFSM::ActionOnScrPlayMsgVC);
    Bind(ActionId::ActionOnScrRecMsgVC, &SPBXCtlFSM::ActionOnScrRecMsgVC);
    Bind(ActionId::ActOnScrGetDTMFInpVC, &SPBXCtlFSM::ActOnScrGetDTMFInpVC);
    Bind(ActionId::ActOnScrPlayMsgDone, &SPBXCtlFSM::ActOnScrPlayMsgDone);
    Bind(ActionId::ActOnScrRecMsgDone, &SPBXCtlFSM::ActOnScrRecMsgDone);
    Bind(ActionId::ActOnScrGetDTMFDone, &SPBXCtlFSM::ActOnScrGetDTMFDone);
    Bind(ActionId::ActOnScrPlayMsgRefuse, &SPBXCtlFSM::ActOnScrPlayMsgRefuse);
    Bind(ActionId::ActOnScrRecMsgRefuse, &SPBXCtlFSM::ActOnScrRecMsgRefuse);
    Bind(ActionId::ActOnScrGetDTMFRefuse, &SPBXCtlFSM::ActOnScrGetDTMFRefuse);
    Bind(ActionId::ActOnDialAsDTMFInVC, &SPBXCtlFSM::ActOnDialAsDTMFInVC);
    Bind(ActionId::ActOnDTMFInfoToScr, &SPBXCtlFSM::ActOnDTMFInfoToScr);
    Bind(ActionId::ActionOnScrCallProc, &SPBXCtlFSM::ActionOnScrCallProc);
    Bind(ActionId::ActionOnScrConnectTo, &SPBXCtlFSM::ActionOnScrConnectTo);
    Bind(ActionId::ActOnScrConToRefuse, &SPBXCtlFSM::ActOnScrConToRefuse);
    Bind(ActionId::ActOnScrConToTimeout, &SPBXCtlFSM::ActOnScrConToTimeout);
    Bind(ActionId::ActOnScrConToToutTA, &SPBXCtlFSM::ActOnScrConToToutTA);
    Bind(ActionId::ActionOnScrConToDone, &SPBXCtlFSM::ActionOnScrConToDone);
    Bind(ActionId::ActionOnScrIsUserBusy, &SPBXCtlFSM::ActionOnScrIsUserBusy);
    Bind(ActionId::ActOnScrIsBusyRefuse, &SPBXCtlFSM::ActOnScrIsBusyRefuse);
    Bind(ActionId::ActionOnScrDiscCall, &SPBXCtlFSM::ActionOnScrDiscCall);
    Bind(ActionId::ActionOnScrTermCall, &SPBXCtlFSM::ActionOnScrTermCall);
    Bind(ActionId::ActScrDiscCallBreak, &SPBXCtlFSM::ActScrDiscCallBreak);
    Bind(ActionId::ActScrTermCallBreak, &SPBXCtlFSM::ActScrTermCallBreak);
    Bind(ActionId::ActionOnScrFinished, &SPBXCtlFSM::ActionOnScrFinished);
    Bind(ActionId::ActOnScrFinInDisc, &SPBXCtlFSM::ActOnScrFinInDisc);
    Bind(ActionId::ActionOnHold, &SPBXCtlFSM::ActionOnHold);
    Bind(ActionId::ActionOnHoldMediaInfo, &SPBXCtlFSM::ActionOnHoldMediaInfo);
    Bind(ActionId::ActionOnHoldMTimeout, &SPBXCtlFSM::ActionOnHoldMTimeout);
    Bind(ActionId::ActionOnHoldWhileHold, &SPBXCtlFSM::ActionOnHoldWhileHold);
    Bind(ActionId::ActionOnSecondHold, &SPBXCtlFSM::ActionOnSecondHold);
    Bind(ActionId::ActionOnMInfoAOnHold, &SPBXCtlFSM::ActionOnMInfoAOnHold);
    Bind(ActionId::ActionOnHldIfHldBoth, &SPBXCtlFSM::ActionOnHldIfHldBoth);
    Bind(ActionId::ActionOnSecHldWithVC, &SPBXCtlFSM::ActionOnSecHldWithVC);
    Bind(ActionId::ActionOnHldNoPosble, &SPBXCtlFSM::ActionOnHldNoPosble);
    Bind(ActionId::ActionOnHldReuseMedia, &SPBXCtlFSM::ActionOnHldReuseMedia);
    Bind(ActionId::ActOnHoldInScr, &SPBXCtlFSM::ActOnHoldInScr);
    Bind(ActionId::ActOnDialAsDTMFOnHoldVC, &SPBXCtlFSM::ActOnDialAsDTMFOnHoldVC);
    Bind(ActionId::ActionOnActivate, &SPBXCtlFSM::ActionOnActivate);
    Bind(ActionId::ActionOnActIfOnHoldVC, &SPBXCtlFSM::ActionOnActIfOnHoldVC);
    Bind(ActionId::ActionOnActHoldBoth, &SPBXCtlFSM::ActionOnActHoldBoth);
    Bind(ActionId::ActionOnActMediaScr, &SPBXCtlFSM::ActionOnActMediaScr);
    Bind(ActionId::ActionOnActNxtConToVC, &SPBXCtlFSM::ActionOnActNxtConToVC);
    Bind(ActionId::ActionOnTransfer, &SPBXCtlFSM::ActionOnTransfer);
    Bind(ActionId::ActOnTransferHoldBoth, &SPBXCtlFSM::ActOnTransferHoldBoth);
    Bind(ActionId::ActOnTransfBeforeCon, &SPBXCtlFSM::ActOnTransfBeforeCon);
    Bind(ActionId::ActOnConnWaitTransfer, &SPBXCtlFSM::ActOnConnWaitTransfer);
    Bind(ActionId::ActionOnTransMInfoA, &SPBXCtlFSM::ActionOnTransMInfoA);
    Bind(ActionId::ActionOnTransMInfoB, &SPBXCtlFSM::ActionOnTransMInfoB);
    Bind(ActionId::ActOnTransMInfoHold, &SPBXCtlFSM::ActOnTransMInfoHold);
    Bind(ActionId::ActOnConToToutInTransfer, &SPBXCtlFSM::ActOnConToToutInTransfer);
    Bind(ActionId::ActionOnTransferInfo, &SPBXCtlFSM::ActionOnTransferInfo);
    Bind(ActionId::ActOnScrCTInConInVC, &SPBXCtlFSM::ActOnScrCTInConInVC);
    Bind(ActionId::ActScrCTInCRMwithVC, &SPBXCtlFSM::ActScrCTInCRMwithVC);
    Bind(ActionId::ActionOnNewMIADestS, &SPBXCtlFSM::ActionOnNewMIADestS);
    Bind(ActionId::ActionOnMInfoAInConTo, &SPBXCtlFSM::ActionOnMInfoAInConTo);
    Bind(ActionId::ActionOnDialInConTo, &SPBXCtlFSM::ActionOnDialInConTo);
    Bind(ActionId::ActOnAlertNextConTo, &SPBXCtlFSM::ActOnAlertNextConTo);
    Bind(ActionId::ActionOnConInVCall, &SPBXCtlFSM::ActionOnConInVCall);
    Bind(ActionId::ActOnScrConToToutSecCH, &SPBXCtlFSM::ActOnScrConToToutSecCH);
  }
};
const SBindings& Bindings() {
  // Built on the first call, which the language makes safe between threads, and constant
  // afterwards, so lookups need no lock.
  static const SBindings bindings;
  return bindings;
}

// Gives up one reference on each hub of the list and empties it.
void ReleaseHubs(std::vector<SPBXCallHub*>& hubs) {
  // Dropping the last reference may take the other call's lock, so ProcessFSM() calls this only
  // after leaving its own.
  for (SPBXCallHub* h : hubs)
    if (h) h->DecRef(__FILE__, __LINE__);
  hubs.clear();
}

std::string StateText(int s) {
  std::ostringstream o;
  PrintStateName(o, s);
  return o.str();
}
std::string EventText(int e) {
  std::ostringstream o;
  PrintEvtName(o, e);
  return o.str();
}

}  // namespace

unsigned TraceModule() {
  unsigned m = g_module.load(std::memory_order_acquire);
  if (m == 0) {
    m = Tools::TraceRegisterModule(PBXCtl::TraceTag::PbxControl, VkTCL::TraceTag::DefaultLevel);
    g_module.store(m, std::memory_order_release);
  }
  return m;
}

// The first call reads the settings and later calls return the stored ones, until
// ResetCtlSettings() asks for a new read.
const SPBXCtlSettings& CtlSettings() {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  if (!g_settingsRead) {
    namespace S = PBXCtl::Setting;
    Tools::SConfig config(Tools::SConfig::SourceRegistry);
    // The values are gathered in a local copy, so a read that throws halfway leaves the old
    // settings in place and the flag unset, and the next call tries again.
    SPBXCtlSettings s;
    s.twoStageDialingPauseLength = ReadSetting(config, S::TwoStageDialingPauseLength, 2000);
    s.twoStageDialingGapLength = ReadSetting(config, S::TwoStageDialingGapLength, 500);
    s.dialTimeout = ReadSetting(config, S::DialTimeout, 30);
    s.ambiguousNumberTimeout = ReadSetting(config, S::AmbiguousNumberTimeout, 5);
    s.outgoingCallTimeout = ReadSetting(config, S::OutgoingCallTimeout, 10);
    s.disableAddressToNameMapping = ReadSetting(config, S::DisableAddressToNameMapping, 0) != 0;
    g_settings = s;
    // Each new read overwrites the atomic, so a timeout raised earlier is lost after a reset and
    // has to be raised again.
    g_outgoingCallTimeout.store(s.outgoingCallTimeout, std::memory_order_relaxed);
    g_settingsRead = true;
  }
  return g_settings;
}

void ResetCtlSettings() {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  // Only the flag changes here. The old values stay in g_settings until the next CtlSettings()
  // replaces them.
  g_settingsRead = false;
}

int OutgoingCallTimeout() {
  // Makes sure the configured value has been stored; otherwise the atomic could still hold its
  // initial 10.
  CtlSettings();
  return g_outgoingCallTimeout.load(std::memory_order_relaxed);
}

// The timeout can only grow here. Raising 10 to 15 and to 25 from two threads ends at 25 in either
// order.
void RaiseOutgoingCallTimeout(int seconds) {
  CtlSettings();
  int current = g_outgoingCallTimeout.load(std::memory_order_relaxed);
  // A failed exchange reloads the current value, so the loop ends when the store succeeds or
  // another thread has already set as much or more.
  while (current < seconds && !g_outgoingCallTimeout.compare_exchange_weak(current, seconds, std::memory_order_relaxed)) {
  }
}

// Reduces the many results of a number lookup to the fewer results a call can end with. Results
// not listed, including ones added later, become a general failure.
VkTCL::CallResult ResolveResultToCallResult(VkTCL::ResolveResult result) {
  namespace R = VkTCL::ResolveResults;
  switch (static_cast<int>(result)) {
    case R::Success:
    case R::SuccessVoiceMail:
    case R::SuccessGroup:
    case R::SuccessConferenceNoCallsAllowed:
      return VkTCL::ResultSuccess;
    case R::AccessDenied:
    case R::AccountDisabled:
    case R::PermissionDenied:
    case R::NoLoginsAllowed:
    case R::EntityNeedsAuthentication:
      return VkTCL::ResultPermissionDenied;
    case R::DeviceNotFound:
      return VkTCL::ResultCallRoutingFailed;
    case R::UserUnregistered:
      return VkTCL::ResultUnreachable;
    case R::NoResolution:
      return VkTCL::ResultUnknownNumber;
    case R::NoChannelAvailable:
      return VkTCL::ResultNoChannelAvailable;
    case R::IncompatibleDestination:
      return VkTCL::ResultIncompatibleDestination;
    default:
      return VkTCL::ResultFailure;
  }
}

#define FSM_TRACE(level, name, message) VK_TRACE(level, TraceModule(), this, callId, "SPBXCtlFSM::" name, message)

// The machine takes a reference on the hub and shares the hub's mutex, so one lock guards both. It
// also keeps its own copy of the call id, because traces need it after the hub has been let go.
SPBXCtlFSM::SPBXCtlFSM(SPBXCtlHub* hub, const STransitionTable& table) : table(table), hub(hub) {
  stateTimer.SetNotifier(Tools::SNotifier(new OnStateTransitionTimeout_SNotifier(this)));
  if (hub) {
    // Given back by EndOfCall() or Stop(), whichever comes first; both clear the pointer, so it
    // cannot be given back twice.
    hub->IncRef(__FILE__, __LINE__);
    callId = hub->GetCallId();
    connection = reinterpret_cast<void*>(callId);
    auto m = Tools::SRef<Tools::SRefMutex>::Adopt(hub->GetMutexStore().GetRefMutex(__FILE__, __LINE__), VK_HERE);
    SetRefMutex(m.Get(), __FILE__, __LINE__);
    m.Reset(VK_HERE);
  }
  CtlSettings();
  FSM_TRACE(Tools::TraceInfo3, "SPBXCtlFSM", "()");
}

// Reached only with a count of zero, so no timer reference is counted down here.
SPBXCtlFSM::~SPBXCtlFSM() {
  stateTimer.Stop(false);
  for (SOnDemandTimer* t : {&chargingTimer, &aoceTimer, &connectToTimer, &groupCallTimer, &busyInfoTimer,
                            &twoStagePauseTimer, &dialTimer, &sameDeviceTimer})
    t->Stop(false);
  // Events can remain if the machine was stopped before a drain ran. The machine owns them from
  // QueueEvent() on.
  for (SPBXCtlEvt* e : queue) delete e;
  ReleaseHubs(blockedScriptHubs);
  ReleaseHubs(hubsAfterDrain);
  queue.clear();
  FSM_TRACE(Tools::TraceInfo3, "~SPBXCtlFSM", "()");
}

// The count is a plain field: only a thread that may hold the call's mutex changes it. The check
// catches a change made while another thread holds the mutex.
void SPBXCtlFSM::AssertCallMutex() {
#ifndef NDEBUG
  Tools::SRefMutex* m = PeekRefMutex();
  assert(!m || !m->WouldBlock());
#endif
}

int SPBXCtlFSM::IncRef(const char* file, int line) {
  AssertCallMutex();
  ++refCount;
  FSM_TRACE(Tools::TraceDebug, "IncRef", "() " << refCount << " " << BaseName(file) << " (" << line << ")");
  return refCount;
}

// Never deletes, even at zero. Use it where another reference remains or the count is checked
// afterwards, as Stop() does; where the last one may go, use Release().
int SPBXCtlFSM::DecRef(const char* file, int line) {
  AssertCallMutex();
  VK_CHECK(refCount > 0);
  --refCount;
  FSM_TRACE(Tools::TraceDebug, "DecRef", "() " << refCount << " " << BaseName(file) << " (" << line << ")");
  return refCount;
}

// Tells the caller whether to delete the machine. A count of zero is normal between events while
// the machine runs, so stopped must be set as well. The caller deletes only after leaving the
// lock, which still needs the object.
bool SPBXCtlFSM::Release(const char* file, int line) { return DecRef(file, line) == 0 && stopped; }

// Takes over the event and arranges for a drain. Returns false only for a null event; true also
// covers an event dropped because the machine is stopped, so the caller must never delete or use
// the event after true.
bool SPBXCtlFSM::QueueEvent(SPBXCtlEvt* event, bool post) {
  if (!event) return false;
  bool deleteMe = false;
  {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    if (stopped) {
      // Nothing would ever drain it.
      FSM_TRACE(Tools::TraceError, "QueueEvent", "() machine stopped, event " << EventText(event->GetId()) << " dropped");
      delete event;
      return true;
    }
    Tools::SWaitAndSignal q(queueLock);
    queue.push_back(event);
    // While a drain is running, its loop will find the new event, so no further work item is
    // needed. With post set, one is queued anyway.
    if (!draining || post) {
      // This reference belongs to the work item and keeps the machine alive until ProcessFSM()
      // gives it back.
      IncRef(__FILE__, __LINE__);
      if (!pool.QueueWorkItem(Tools::SNotifier(new ProcessFSM_SNotifier(this)), nullptr, 1)) {
        FSM_TRACE(Tools::TraceError, "QueueEvent", "() cannot queue the drain");
        deleteMe = Release(__FILE__, __LINE__);
      }
    }
  }
  if (deleteMe) delete this;
  return true;
}

// Runs on a pool thread and empties the queue, holding the call's mutex for the whole drain, so
// the events of one call are handled one at a time and in order.
void SPBXCtlFSM::ProcessFSM() {
  bool deleteMe = false;
  // The last reference on a leg of another call (a transfer event's other leg) or on another hub
  // takes that call's lock when it goes. Dropped under this call's lock, it would order the two locks
  // against a machine of the other call doing the same the other way round: they go after the lock.
  std::vector<SPBXCtlEvt*> processed;
  std::vector<SPBXCallHub*> hubs;
  {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    draining = true;
    Tools::SLockGuard queueGuard(queueLock);
    // After Stop() the remaining events are collected for deletion without being handled, since
    // the hub is gone.
    if (stopped) {
      for (SPBXCtlEvt* e : queue) processed.push_back(e);
      queue.clear();
    } else {
      // The protocol endpoints prepare the pool thread for their calls (the COM client endpoint its
      // apartment) and release it after the last event.
      SPBXEndpoint* endpoint = GetPBXEndpoint();
      if (endpoint) endpoint->InitThread();
      while (!queue.empty()) {
        SPBXCtlEvt* event = queue.front();
        queue.pop_front();
        // The queue lock is open while an action runs, because the action may queue events for
        // this same machine. They go to the back and are handled by this loop before it ends.
        queueGuard.Unlock();
        ProcessEvent(*event);
        // Kept until the lock is released, and not deleted here, because an event can hold the
        // last reference on a leg of another call.
        processed.push_back(event);
        queueGuard.Lock();
      }
      if (endpoint) endpoint->ExitThread();
    }
    draining = false;
    // The list is taken over while still locked. As draining is already false, a later
    // ReleaseHubAfterDrain() gives its reference back at once.
    hubs.swap(hubsAfterDrain);
    deleteMe = Release(__FILE__, __LINE__);
  }
  for (SPBXCtlEvt* e : processed) delete e;
  ReleaseHubs(hubs);
  if (deleteMe) delete this;
}

// Takes over the caller's reference on another hub. During a drain it is parked until the call's
// lock is free; otherwise it is dropped here.
void SPBXCtlFSM::ReleaseHubAfterDrain(SPBXCallHub* other) {
  if (!other) return;
  if (draining) hubsAfterDrain.push_back(other);
  else other->DecRef(__FILE__, __LINE__);
}

// An unbound action also yields 0, which looks like a valid result, so the caller must check bound
// before using the return value.
int SPBXCtlFSM::InvokeAction(ActionId action, SPBXCtlEvt& event, bool& bound) {
  const int i = static_cast<int>(action);
  Action a = i >= 0 && i < kActionCount ? Bindings().action[i] : nullptr;
  bound = a != nullptr;
  return a ? (this->*a)(event) : 0;
}

// Looks up the entry for the current state and the event, runs its action, and applies the state
// and timer listed for the result. Returns true only when a transition was made; on every false
// the state and the state timer stay as they were.
bool SPBXCtlFSM::ProcessEvent(SPBXCtlEvt& event) {
  const int s = state, e = event.GetId();
  // Both indexes are checked before the table is read, as either would reach past its rows or
  // columns.
  if (e < 0 || e >= kEventCount || s < 0 || s >= table.stateCount) {
    FSM_TRACE(Tools::TraceError, "ProcessEvent",
              "() ###### no transition: state " << s << " " << StateText(s) << ", event " << e << " " << EventText(e)
                                                << " outside the table ######");
    return false;
  }
  if (e == EvScrConToTimeout) {
    // Queued behind an event that ended or restarted the connect-to it timed: the call has moved on.
    if (ConnectToExpiryStale()) {
      FSM_TRACE(Tools::TraceInfo3, "ProcessEvent", "() " << StateText(s) << " --" << EventText(e) << "--> stale, dropped");
      return false;
    }
    connectToPending = false;
  }
  // A placing noted by an earlier event is not this event's.
  placingAt = -1;
  const STransition& entry = table.rows[s][e];
  if (!entry.HasAction()) {
    FSM_TRACE(Tools::TraceInfo, "ProcessEvent", "() " << StateText(s) << " --" << EventText(e) << "--> *** No transition ***");
    return false;
  }
  FSM_TRACE(Tools::TraceInfo, "ProcessEvent", "() " << StateText(s) << " --" << EventText(e) << "--> start processing... ");
  int newState = 0, t = 0;
  try {
    bool bound = true;
    const int r = InvokeAction(entry.action, event, bound);
    if (!bound) {
      FSM_TRACE(Tools::TraceError, "ProcessEvent", "() action " << ActionName(entry.action) << " not built yet");
      return false;
    }
    if (r < 0 || r >= entry.n) {
      FSM_TRACE(Tools::TraceError, "ProcessEvent",
                "() ###### no transition: state " << StateText(s) << ", event " << EventText(e) << ", action "
                                                   << ActionName(entry.action) << " returned result " << r
                                                   << " outside 0-" << entry.n - 1 << " ######");
      // Every action answers one of the results its table entry lists: anything else is a fault of
      // the action or of the table.
      VK_CHECK(r >= 0 && r < entry.n);
      return false;
    }
    // The result indexes both lists: an action returning 2 in an entry with three results moves to
    // next[2] and uses timer[2].
    newState = entry.next[r];
    t = entry.timer[r];
    if (t > 0)
      FSM_TRACE(Tools::TraceInfo, "ProcessEvent",
                "() " << StateText(s) << " --" << EventText(e) << "--> " << StateText(newState) << " (Result: " << r
                      << ", Timeout: " << t << ")");
    else
      FSM_TRACE(Tools::TraceInfo, "ProcessEvent",
                "() " << StateText(s) << " --" << EventText(e) << "--> " << StateText(newState) << " (Result: " << r << ")");
  } catch (...) {
    // An action that throws has no result, so the state listed last in the entry is taken and the
    // call still moves on.
    newState = entry.next[entry.n - 1];
    t = entry.timer[0];
    char id[16];
    // The mask keeps the id to eight hex digits, which fit the buffer with room to spare.
    std::snprintf(id, sizeof id, "%08lx", callId & 0xFFFFFFFFul);
    std::string text, detail;
    try {
      // Thrown again only to sort it by type, so that the description can be traced. Nothing
      // leaves this block.
      throw;
    } catch (const Tools::SStructuredException& x) {
      text = "Result: false ##### exception thrown #####";
      detail = "\n" + x.GetDescription();
    } catch (const SConfigStore::CMException& x) {
      text = "Result: false ##### CDS exception thrown #####";
      detail = std::string("\n() ###### ") + x.what();
    } catch (...) {
      text = "Result: false ### exception thrown, ###";
    }
    FSM_TRACE(Tools::TraceFatal, "ProcessEvent",
              "() \n~" << id << " " << StateText(s) << "\t" << EventText(e) << "\t" << text << "\tNewSt: "
                       << StateText(newState) << detail);
  }
  // Set only after the action has run, so an action that reads state still sees the one the event
  // arrived in.
  state = newState;
  // The call is over when the disconnected state is reached or the hub has lost its originating
  // leg, whatever state the table gave. No state timer is started then.
  if (hub && (newState == kStateDisconnected || !hub->GetOriginatingLeg())) {
    EndOfCall(newState);
    return true;
  }
  // The table gives seconds: 30 starts the timer with 30000 ms, a negative value stops it, and 0
  // lets a running timer go on across the transition.
  if (t > 0) {
    // Only a timer that was still running gives its reference back here. If it has already
    // expired, its handler holds that reference and returns it itself.
    if (stateTimer.Stop(false)) DecRef(__FILE__, __LINE__);
    IncRef(__FILE__, __LINE__);
    stateTimerArmed = true;
    stateTimer = t * 1000;
  } else if (t < 0) {
    StopStateTimer("() FSM timer stopped");
  }
  return true;
}

void SPBXCtlFSM::StopStateTimer(const char* trace) {
  // Cleared even if the timer no longer runs: an expiry waiting for the mutex then finds the flag
  // off and drops itself.
  stateTimerArmed = false;
  if (stateTimer.Stop(false)) {
    FSM_TRACE(Tools::TraceInfo3, "ProcessEvent", trace);
    DecRef(__FILE__, __LINE__);
  }
}

// Lets go of the hub at the end of the call. The member is cleared before Delete(), so code that
// reaches the machine from there finds no hub and cannot end the call a second time.
void SPBXCtlFSM::EndOfCall(int newState) {
  SPBXCtlHub* h = hub;
  Tools::SRef<SPBXCtlHub> hRef(h, VK_HERE);
  hub = nullptr;
  if (newState == kStateDisconnected) StopStateTimer("() final stop FSM timer");
  h->Delete();
  hRef.Reset(VK_HERE);
  // The reference taken in the constructor goes last, because the hub may disappear with it.
  h->DecRef(__FILE__, __LINE__);
}

// Ends the machine for good and deletes it at once if no drain or timer handler is outstanding.
// Otherwise the last of those deletes it, so the caller must not use the pointer afterwards.
void SPBXCtlFSM::Stop() {
  bool deleteMe = false;
  {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    Tools::SWaitAndSignal q(queueLock);
    // The hub is already gone if the call ended through EndOfCall().
    if (hub) {
      SPBXCtlHub* h = hub;
      hub = nullptr;
      h->DecRef(__FILE__, __LINE__);
    }
    // A running timer would keep the machine alive until it fires for nothing.
    stateTimerArmed = false;
    if (stateTimer.Stop(false)) DecRef(__FILE__, __LINE__);
    StopFSMTimers(TimerAllButState);
    // From here on QueueEvent() drops events and timer handlers skip their work, doing no more
    // than giving back their references.
    stopped = true;
    deleteMe = refCount == 0;
  }
  if (deleteMe) delete this;
}

// Stops the timers chosen by the mask and returns whether any of them was still running. The state
// timer is not among them; Stop() and StopStateTimer() deal with it.
bool SPBXCtlFSM::StopFSMTimers(int mask) {
  struct {
    int bit;
    SOnDemandTimer* timer;
    const char* text;
  } const timers[] = {
      {TimerCharging, &chargingTimer, "() stopped charging info timer"},
      {TimerAOCE, &aoceTimer, "() stopped AOC-E timer"},
      {TimerConnectTo, &connectToTimer, "() stopped ConnectTo timer"},
      {TimerBusyInfo, &busyInfoTimer, "() stopped BusyInfo timer"},
      {TimerTwoStagePause, &twoStagePauseTimer, "() stopped TwoStageDialingPause timer"},
      {TimerDial, &dialTimer, "() stopped Dial timer"},
      {TimerGroupCall, &groupCallTimer, "() stopped group call timer"},
      {TimerSameDevice, &sameDeviceTimer, "() stopped same-device retry timer"},
  };
  // An expiry already on its way (its handler waiting for the call's mutex, or its event queued) is
  // stale from now on, whether or not the timer still ran.
  if (mask & TimerConnectTo) connectToPending = false;
  bool any = false;
  for (const auto& t : timers) {
    // Stop() answers true only for a timer that still ran, and only then is its reference returned
    // here. An expired one leaves that to its handler.
    if ((mask & t.bit) && t.timer->Stop(false)) {
      FSM_TRACE(Tools::TraceInfo3, "StopFSMTimers", t.text);
      DecRef(__FILE__, __LINE__);
      any = true;
    }
  }
  return any;
}

// Bits 0 to 7 follow the order of the array and bit 8 is the state timer. With only the dial and
// state timers running the result is 32 + 256 = 288.
int SPBXCtlFSM::RunningTimers() const {
  const SOnDemandTimer* timers[] = {&chargingTimer,      &aoceTimer, &connectToTimer, &busyInfoTimer,
                                    &twoStagePauseTimer, &dialTimer, &groupCallTimer, &sameDeviceTimer};
  int bits = 0;
  for (int i = 0; i < 8; ++i)
    if (timers[i]->IsRunning()) bits |= 1 << i;
  if (stateTimer.IsRunning()) bits |= 1 << 8;
  return bits;
}

VkTCL::STclCall* SPBXCtlFSM::OriginatingLeg() const { return hub ? hub->GetOriginatingLeg() : nullptr; }

// Null when the hub has been let go or is of another kind, so callers must check it.
SPBXCallHub* SPBXCtlFSM::PbxHub() const { return dynamic_cast<SPBXCallHub*>(hub); }

// Starts or restarts a timer together with the reference it needs. The connect-to timer also gets
// a deadline, counted from when the current event placed its call.
void SPBXCtlFSM::StartTimer(SOnDemandTimer& timer, int64_t milliseconds) {
  if (timer.Stop(false)) DecRef(__FILE__, __LINE__);
  if (&timer == &connectToTimer) {
    connectToPending = true;
    // Stands for no deadline: with a time of 0 or less, ConnectToRunOut() never reports true.
    connectToDueAt = std::numeric_limits<int64_t>::max();
    if (milliseconds > 0) {
      const int64_t now = Tools::STimeInterval::Now().GetMilliseconds();
      // Time already spent since the placing is taken off. Placed at 10000 with 5000 ms allowed,
      // the deadline is 15000; if it is now 10400, the timer runs for 4600 ms.
      connectToDueAt = (placingAt >= 0 && placingAt <= now ? placingAt : now) + milliseconds;
      // A deadline already passed still gives 1 ms, so the expiry takes the usual way through the
      // timer handler.
      milliseconds = std::max<int64_t>(1, connectToDueAt - now);
    }
  }
  IncRef(__FILE__, __LINE__);
  timer = milliseconds;
}

void SPBXCtlFSM::NotePlacing() {
  const int64_t now = Tools::STimeInterval::Now().GetMilliseconds();
  // Only the first placing of an event counts, since ProcessEvent() resets the value to -1 before
  // each action.
  if (placingAt < 0) placingAt = now;
  // The routing delay is reported once in the life of the machine, at its first placing, measured
  // from startedAt.
  if (!routingNoted) {
    routingNoted = true;
    Tools::SAdmission::Process().NoteRoutingDelay(now, now - startedAt);
  }
}

bool SPBXCtlFSM::ConnectToRunOut() const {
  // Lets an action see that the time is up even if the expiry event has not been handled yet.
  return connectToPending && connectToDueAt <= Tools::STimeInterval::Now().GetMilliseconds();
}

template <class Work>
void SPBXCtlFSM::TimerHandler(const char* file, int line, Work work) {
  bool deleteMe = false;
  {
    Tools::SRefMutexLock lock(*this, file, line);
    if (!stopped) work();
    deleteMe = Release(file, line);
  }
  if (deleteMe) delete this;
}

void SPBXCtlFSM::OnStateTransitionTimeout() {
  TimerHandler(__FILE__, __LINE__, [this] {
    // An event may have restarted or stopped the timer between its expiry and this handler (which
    // waited for the call's mutex): that expiry belongs to a state the call has left. The restarted
    // timer keeps its own reference; the handler gives back only the expired one's.
    if (!stateTimerArmed || stateTimer.IsRunning()) {
      FSM_TRACE(Tools::TraceInfo3, "OnStateTransitionTimeout", "() stale expiry of the state timer dropped");
      return;
    }
    // Uses up this expiry. The flag is set again only when ProcessEvent() starts the timer for a
    // new state.
    stateTimerArmed = false;
    QueueOwn(new SPBXCtlTimeoutEvt(nullptr));
  });
}

void SPBXCtlFSM::OnChargingTimeout() {
  TimerHandler(__FILE__, __LINE__, [this] { QueueOwn(new SPBXCtlChargesEvt(nullptr)); });
}

void SPBXCtlFSM::OnAOCETimeout() {
  TimerHandler(__FILE__, __LINE__, [this] { QueueOwn(new SPBXCtlAOCETimeoutEvt(nullptr)); });
}

void SPBXCtlFSM::OnConnectToTimeout() {
  TimerHandler(__FILE__, __LINE__, [this] {
    // The connect-to ended (its destination failed or answered) or was started anew while this
    // handler waited for the call's mutex.
    if (ConnectToExpiryStale()) {
      FSM_TRACE(Tools::TraceInfo3, "OnConnectToTimeout", "() stale expiry of the connect-to timer dropped");
      return;
    }
    // While the group call timer still runs, the expiry is only noted in connectToExpired, and no
    // timeout event is queued.
    if (groupCallTimer.IsRunning()) {
      groupCallTimeout = -1;
      connectToExpired = true;
      return;
    }
    // Once the call has ended there is no hub and so no leg to report the timeout for.
    if (hub) QueueOwn(new SPBXCtlScriptConnectToTimeoutEvt(OriginatingLeg()));
  });
}

void SPBXCtlFSM::OnGroupCallTimeout() {
  TimerHandler(__FILE__, __LINE__, [this] {
    if (hub) QueueOwn(new SPBXCtlGroupCallTimeoutEvt(OriginatingLeg()));
  });
}

void SPBXCtlFSM::OnBusyReqTimeout() {
  TimerHandler(__FILE__, __LINE__, [this] { QueueOwn(new SPBXCtlBusyInfoTimeoutEvt(nullptr)); });
}

// Works through the second-stage digits one step per expiry. A comma costs a further pause and a
// digit is sent as a dial event of its own: for ",42" the first expiry only waits again and the
// next one dials 4, leaving "2".
void SPBXCtlFSM::OnTwoStageDialingPauseTimeout() {
  TimerHandler(__FILE__, __LINE__, [this] {
    if (!hub) return;
    FSM_TRACE(Tools::TraceInfo3, "OnTwoStageDialingPauseTimeout",
              "() digits: " << std::string(secondStageDigits.begin(), secondStageDigits.end()));
    if (!secondStageDigits.empty() && secondStageDigits[0] == L',') {
      secondStageDigits.erase(0, 1);
      // The restarted timer needs a reference of its own, because TimerHandler() returns the one
      // of the expiry now being handled.
      IncRef(__FILE__, __LINE__);
      twoStagePauseTimer = CtlSettings().twoStageDialingPauseLength;
    } else if (!secondStageDigits.empty()) {
      auto* dial = new SPBXCtlDialEvt(OriginatingLeg());
      dial->dialledAddress.SetAddress(secondStageDigits.substr(0, 1));
      secondStageDigits.erase(0, 1);
      QueueOwn(dial);
    }
  });
}

void SPBXCtlFSM::OnDialTimeout() {
  TimerHandler(__FILE__, __LINE__, [this] {
    if (!hub) return;
    // With no digits dialled, or no leg left to dial for, there is nothing to route and the call
    // is cancelled.
    if (hub->IsDialledAddressEmpty() || !OriginatingLeg()) {
      FSM_TRACE(Tools::TraceWarning, "OnDialTimeout", "() timeout while waiting for dial digits -> cancel call!");
      auto* disc = new SPBXCtlDisconnectEvt(nullptr);
      disc->kind = DiscCallCanceled;
      disc->reason = VkTCL::ResultCallCanceled;
      disc->lateDisconnect = false;
      QueueOwn(disc);
    } else {
      FSM_TRACE(Tools::TraceInfo, "OnDialTimeout",
                "() timeout with ambiguous number -> deliver call to 'undeliverable calls' number!");
      // The number is marked complete before the dial event is queued. The event carries no new
      // digits, so the dial action works with those already collected.
      hub->SetDialledAddressComplete();
      QueueOwn(new SPBXCtlDialEvt(OriginatingLeg()));
    }
  });
}

void SPBXCtlFSM::OnSameDeviceTimeout() {
  TimerHandler(__FILE__, __LINE__, [this] {
    // The retry may have been settled while this handler waited for the mutex; then no dial event
    // is queued.
    if (!hub || !sameDevicePending) return;
    auto* dial = new SPBXCtlDialEvt(OriginatingLeg());
    dial->placeResolved = true;
    QueueOwn(dial);
  });
}

// Empties the hub's three device lists and drops the reference each entry holds. With giveBack
// set, the channel counted on each resolved device is returned too; the notified and group devices
// have none returned here.
void SPBXCtlFSM::ClearResolvedDevices(SPBXCtlHub* h, bool giveBack) {
  if (!h) return;
  // Done before the references go, since a device may not outlive its last one.
  if (giveBack) {
    for (VkTCL::SDevice* d : h->ResolvedDevices()) {
      int count = 0;
      if (d) d->DecrChannelCount(count, false, callId);
    }
  }
  // Each entry holds a reference of its own (as the notified and the group devices do).
  for (auto* list : {&h->ResolvedDevices(), &h->NotifyDevices(), &h->ActiveGroupDevices()}) {
    for (VkTCL::SDevice* d : *list)
      if (d) d->DecRef(__FILE__, __LINE__);
    list->clear();
  }
}

// Returns 1, so each table entry that names this action must list at least two results, or
// ProcessEvent() rejects the answer.
int SPBXCtlFSM::ActionOnFSMError(SPBXCtlEvt& event) {
  FSM_TRACE(Tools::TraceError, "ActionOnFSMError",
            "() ###### unexpected event " << EventText(event.GetId()) << " in state " << StateText(state) << ". ######");
  return 1;
}

// The state timer ran out before the call moved on, so all its legs are disconnected; the entry's
// first result then sets the next state.
int SPBXCtlFSM::ActionOnSTransTimeout(SPBXCtlEvt&) {
  FSM_TRACE(Tools::TraceInfo, "ActionOnSTransTimeout",
            "() ###### state transition in state " << StateText(state) << ". ###### -> disconnect all calls!");
  if (hub) hub->DiscAllDecChannelCnt();
  return 0;
}

// Does nothing on purpose: the event counts as handled, and the entry's first result decides the
// state and timer.
int SPBXCtlFSM::ActOnInfoMsgIgnore(SPBXCtlEvt&) { return 0; }

// Names the actions without a Bind() line, in the order of their ids. An empty list means that no
// table entry can fail for want of an action.
std::vector<std::string> SPBXCtlFSM::UnboundActions() {
  std::vector<std::string> names;
  for (int i = 0; i < kActionCount; ++i)
    if (!Bindings().action[i]) names.emplace_back(ActionName(static_cast<ActionId>(i)));
  return names;
}

}  // namespace PBXCtl
