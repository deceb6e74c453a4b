// The script server's state machine: the table of 18 states by 26 events, the dispatcher, the
// default action and the handlers of the timers.
#include <exception>

#include "ScriptServerInternal.h"
#include "velklib/Exception.h"

namespace PBXCtl {

namespace {

constexpr int kEvents = EvScrFinish - EvScrCallProc + 1;

struct STable {
  SScriptServer::STransition entries[ScrStCount][kEvents];

  using S = SScriptServer;
  void Set(int s, int e, SScriptServer::Action action, int next0, int next1) {
    SScriptServer::STransition& t = entries[s][e - EvScrCallProc];
    t.action = action;
    t.next[0] = next0;
    t.next[1] = next1;
  }
  void NoTransition(int s, std::initializer_list<int> events) {
    for (int e : events) entries[s][e - EvScrCallProc].action = nullptr;
  }

  STable() {
    // Whatever a state does not expect runs the default action and stays.
    for (int s = 0; s < ScrStCount; ++s)
      for (int e = 0; e < kEvents; ++e) {
        entries[s][e].action = &S::ActionOnFSMError;
        entries[s][e].next[0] = entries[s][e].next[1] = s;
      }
    Set(ScrStIdle, EvScrPeerTerm, &S::ActOnScrPeerTerm, ScrStIdle, ScrStIdle);
    Set(ScrStIdle, EvScrStart, &S::ActionOnScrStart, ScrStRunning, ScrStIdle);
    Set(ScrStIdle, EvScrFinish, &S::ActionOnScrFinish, ScrStIdle, ScrStIdle);
    NoTransition(ScrStIdle, {EvScrConToDone, EvScrDiscCall, EvScrTermCall, EvScrPlayMsgDone, EvScrRecMsgDone, EvScrGetDTMFDone, EvScrIsBusyDone});
    Set(ScrStRunning, EvScrCallProc, &S::ActionOnScrCallProc, ScrStCallProceeding, ScrStRunning);
    Set(ScrStRunning, EvScrAlerting, &S::ActionOnScrAlerting, ScrStAlerting, ScrStRunning);
    Set(ScrStRunning, EvScrConnectTo, &S::ActionOnScrConTo, ScrStConnectTo, ScrStRunning);
    Set(ScrStRunning, EvScrDiscCall, &S::ActionOnScrDiscCall, ScrStDisconnectCall, ScrStRunning);
    Set(ScrStRunning, EvScrTermCall, &S::ActionOnScrTermCall, ScrStTerminateCall, ScrStRunning);
    Set(ScrStRunning, EvScrPlayMsg, &S::ActionOnScrPlayMsg, ScrStPlayMessage, ScrStRunning);
    Set(ScrStRunning, EvScrRecMsg, &S::ActionOnScrRecMsg, ScrStRecordMessage, ScrStRunning);
    Set(ScrStRunning, EvScrGetDTMF, &S::ActOnScrGetDTMFInp, ScrStGetDTMFInfo, ScrStRunning);
    Set(ScrStRunning, EvScrGetDTMFDone, &S::ActOnScrGetDTMFIDScrRun, ScrStRunning, ScrStRunning);
    Set(ScrStRunning, EvScrIsBusy, &S::ActionOnScrIsUserBusy, ScrStIsUserBusy, ScrStRunning);
    Set(ScrStRunning, EvScrHold, &S::ActionOnScrHold, ScrStOnHold, ScrStRunning);
    Set(ScrStRunning, EvScrActivate, &S::ActOnScrActivateBreak, ScrStRunning, ScrStRunning);
    Set(ScrStRunning, EvScrPeerTerm, &S::ActOnScrPeerTerm, ScrStRunning, ScrStRunning);
    Set(ScrStRunning, EvScrWaitDisconn, &S::ActOnScrWaitFDiscBreak, ScrStRunning, ScrStRunning);
    Set(ScrStRunning, EvScrWaitDiscTout, &S::ActOnScrWaitFDiscToutDiscard, ScrStRunning, ScrStRunning);
    Set(ScrStRunning, EvScrFinish, &S::ActionOnScrFinish, ScrStIdle, ScrStIdle);
    NoTransition(ScrStRunning, {EvScrCallProcDone, EvScrAlertingDone, EvScrConToTimeout, EvScrConToDone, EvScrPlayMsgDone, EvScrRecMsgDone, EvScrIsBusyDone, EvScrHoldDone, EvScrActivateDone});
    Set(ScrStCallProceeding, EvScrCallProcDone, &S::ActOnScrCallProcDone, ScrStRunning, ScrStCallProceeding);
    Set(ScrStCallProceeding, EvScrPeerTerm, &S::ActOnScrPeerTerm, ScrStRunning, ScrStCallProceeding);
    Set(ScrStCallProceeding, EvScrFinish, &S::ActionOnScrFinish, ScrStIdle, ScrStIdle);
    Set(ScrStAlerting, EvScrAlertingDone, &S::ActOnScrAlertingDone, ScrStRunning, ScrStAlerting);
    Set(ScrStAlerting, EvScrPeerTerm, &S::ActOnScrPeerTerm, ScrStRunning, ScrStAlerting);
    Set(ScrStAlerting, EvScrFinish, &S::ActionOnScrFinish, ScrStIdle, ScrStIdle);
    Set(ScrStIsUserBusy, EvScrIsBusyDone, &S::ActOnScrIsUserBusyDone, ScrStRunning, ScrStIsUserBusy);
    Set(ScrStIsUserBusy, EvScrPeerTerm, &S::ActOnScrPeerTerm, ScrStRunning, ScrStIsUserBusy);
    Set(ScrStIsUserBusy, EvScrWaitDiscTout, &S::ActOnScrWaitFDiscToutDiscard, ScrStIsUserBusy, ScrStIsUserBusy);
    Set(ScrStIsUserBusy, EvScrFinish, &S::ActionOnScrFinish, ScrStIdle, ScrStIdle);
    Set(ScrStPlayMessage, EvScrPlayMsgDone, &S::ActOnScrPlayMsgDon, ScrStRunning, ScrStPlayMessage);
    Set(ScrStPlayMessage, EvScrPeerTerm, &S::ActOnScrPeerTerm, ScrStRunning, ScrStPlayMessage);
    Set(ScrStPlayMessage, EvScrWaitDiscTout, &S::ActOnScrWaitFDiscToutDiscard, ScrStPlayMessage, ScrStPlayMessage);
    Set(ScrStPlayMessage, EvScrFinish, &S::ActionOnScrFinish, ScrStIdle, ScrStIdle);
    NoTransition(ScrStPlayMessage, {EvScrConToDone, EvScrGetDTMFDone});
    Set(ScrStRecordMessage, EvScrRecMsgDone, &S::ActOnScrRecMsgDone, ScrStRunning, ScrStRecordMessage);
    Set(ScrStRecordMessage, EvScrGetDTMFDone, &S::ActOnScrGetDTMFIDInRecM, ScrStRecordMessage, ScrStRecordMessage);
    Set(ScrStRecordMessage, EvScrPeerTerm, &S::ActOnScrPeerTerm, ScrStRecordMessage, ScrStRecordMessage);
    Set(ScrStRecordMessage, EvScrWaitDiscTout, &S::ActOnScrWaitFDiscToutDiscard, ScrStRecordMessage, ScrStRecordMessage);
    Set(ScrStRecordMessage, EvScrFinish, &S::ActionOnScrFinish, ScrStIdle, ScrStIdle);
    NoTransition(ScrStRecordMessage, {EvScrConToDone});
    Set(ScrStGetDTMFInfo, EvScrPlayMsgDone, &S::ActOnScrPMsgDoneGDI, ScrStRunning, ScrStGetDTMFInfo);
    Set(ScrStGetDTMFInfo, EvScrGetDTMFDone, &S::ActOnScrGetDTMFID, ScrStRunning, ScrStGetDTMFInfo);
    Set(ScrStGetDTMFInfo, EvScrPeerTerm, &S::ActOnScrPeerTerm, ScrStRunning, ScrStGetDTMFInfo);
    Set(ScrStGetDTMFInfo, EvScrWaitDiscTout, &S::ActOnScrWaitFDiscToutDiscard, ScrStGetDTMFInfo, ScrStGetDTMFInfo);
    Set(ScrStGetDTMFInfo, EvScrFinish, &S::ActionOnScrFinish, ScrStIdle, ScrStIdle);
    NoTransition(ScrStGetDTMFInfo, {EvScrConToDone});
    Set(ScrStConnectTo, EvScrConnectTo, &S::ActionOnScrConTo, ScrStConnectTo, ScrStConnectTo);
    Set(ScrStConnectTo, EvScrConToDone, &S::ActOnScrConToDone, ScrStConnected, ScrStRunning);
    Set(ScrStConnectTo, EvScrGetDTMFDone, &S::ActOnScrGetDTMFIDInConTo, ScrStConnectTo, ScrStConnectTo);
    Set(ScrStConnectTo, EvScrPeerTerm, &S::ActOnScrPeerTerm, ScrStRunning, ScrStConnectTo);
    Set(ScrStConnectTo, EvScrWaitDiscTout, &S::ActOnScrWaitFDiscToutDiscard, ScrStConnectTo, ScrStConnectTo);
    Set(ScrStConnectTo, EvScrStart, &S::ActionOnStartNewScr, ScrStRunning, ScrStDisconnectCall);
    Set(ScrStConnectTo, EvScrFinish, &S::ActionOnScrFinish, ScrStIdle, ScrStIdle);
    NoTransition(ScrStConnectTo, {EvScrPlayMsgDone, EvScrRecMsgDone});
    Set(ScrStConnected, EvScrCallProc, &S::ActOnScrCProcBreak, ScrStConnected, ScrStConnected);
    Set(ScrStConnected, EvScrAlerting, &S::ActOnScrAlertingBreak, ScrStConnected, ScrStConnected);
    Set(ScrStConnected, EvScrConnectTo, &S::ActOnScrConToBreak, ScrStConnected, ScrStConnected);
    Set(ScrStConnected, EvScrConToTimeout, &S::ActOnScrConToBreak, ScrStConnected, ScrStConnected);
    Set(ScrStConnected, EvScrDiscCall, &S::ActionOnScrDiscCall, ScrStDisconnPending, ScrStConnected);
    Set(ScrStConnected, EvScrTermCall, &S::ActOnScrTermCallBreak, ScrStConnected, ScrStConnected);
    Set(ScrStConnected, EvScrPlayMsg, &S::ActScrPlayMsgBreak, ScrStConnected, ScrStConnected);
    Set(ScrStConnected, EvScrRecMsg, &S::ActScrRecMsgBreak, ScrStConnected, ScrStConnected);
    Set(ScrStConnected, EvScrGetDTMF, &S::ActOnScrDTMFBreak, ScrStConnected, ScrStConnected);
    Set(ScrStConnected, EvScrIsBusy, &S::ActOnScrIsUserBusyBreak, ScrStConnected, ScrStConnected);
    Set(ScrStConnected, EvScrHold, &S::ActOnScrHoldBreak, ScrStConnected, ScrStConnected);
    Set(ScrStConnected, EvScrActivate, &S::ActOnScrActivateBreak, ScrStConnected, ScrStConnected);
    Set(ScrStConnected, EvScrPeerTerm, &S::ActOnScrPeerTerm, ScrStRunning, ScrStConnected);
    Set(ScrStConnected, EvScrWaitDisconn, &S::ActionOnScrWaitForDisc, ScrStWaitForDisconn, ScrStConnected);
    Set(ScrStConnected, EvScrWaitDiscTout, &S::ActOnScrWaitFDiscToutDiscard, ScrStConnected, ScrStConnected);
    Set(ScrStConnected, EvScrFinish, &S::ActionOnScrFinishC, ScrStIdle, ScrStIdle);
    NoTransition(ScrStConnected, {EvScrGetDTMFDone});
    Set(ScrStWaitForDisconn, EvScrPeerTerm, &S::ActOnScrPeerTerm, ScrStRunning, ScrStDisconnectCall);
    Set(ScrStWaitForDisconn, EvScrWaitDiscTout, &S::ActOnScrWaitForDiscTout, ScrStConnected, ScrStWaitForDisconn);
    Set(ScrStWaitForDisconn, EvScrFinish, &S::ActionOnScrFinishC, ScrStIdle, ScrStIdle);
    NoTransition(ScrStWaitForDisconn, {EvScrCallProcDone, EvScrAlertingDone, EvScrConToDone, EvScrPlayMsgDone, EvScrRecMsgDone, EvScrGetDTMFDone, EvScrIsBusyDone});
    Set(ScrStDisconnPending, EvScrPeerTerm, &S::ActOnScrPeerTerm, ScrStRunning, ScrStDisconnectCall);
    Set(ScrStDisconnPending, EvScrFinish, &S::ActionOnScrFinishC, ScrStIdle, ScrStIdle);
    Set(ScrStOnHold, EvScrCallProc, &S::ActOnScrCProcBreak, ScrStOnHold, ScrStOnHold);
    Set(ScrStOnHold, EvScrAlerting, &S::ActOnScrAlertingBreak, ScrStOnHold, ScrStOnHold);
    Set(ScrStOnHold, EvScrConnectTo, &S::ActionOnScrConTo, ScrStOnHoldConnectTo, ScrStOnHold);
    Set(ScrStOnHold, EvScrConToDone, &S::ActOnScrConToDone, ScrStConnected, ScrStOnHold);
    Set(ScrStOnHold, EvScrDiscCall, &S::ActionOnScrDiscCall, ScrStDisconnPending, ScrStOnHold);
    Set(ScrStOnHold, EvScrTermCall, &S::ActOnScrTermCallBreak, ScrStOnHold, ScrStOnHold);
    Set(ScrStOnHold, EvScrPlayMsg, &S::ActionOnScrPlayMsgInH, ScrStOnHoldPlayMsg, ScrStOnHold);
    Set(ScrStOnHold, EvScrRecMsg, &S::ActScrRecMsgBreak, ScrStOnHold, ScrStOnHold);
    Set(ScrStOnHold, EvScrGetDTMF, &S::ActionOnScrGetDTMFInfHld, ScrStOnHoldGetDTMFI, ScrStOnHold);
    Set(ScrStOnHold, EvScrIsBusy, &S::ActionOnScrIsUserBusy, ScrStOnHold, ScrStOnHold);
    Set(ScrStOnHold, EvScrIsBusyDone, &S::ActOnScrIsUserBusyDone, ScrStOnHold, ScrStOnHold);
    Set(ScrStOnHold, EvScrHold, &S::ActOnScrHoldBreak, ScrStOnHold, ScrStOnHold);
    Set(ScrStOnHold, EvScrHoldDone, &S::ActOnScrHoldDone, ScrStOnHold, ScrStRunning);
    Set(ScrStOnHold, EvScrActivate, &S::ActionOnScrActivate, ScrStOnHold, ScrStOnHold);
    Set(ScrStOnHold, EvScrActivateDone, &S::ActOnScrActivateDone, ScrStRunning, ScrStOnHold);
    Set(ScrStOnHold, EvScrPeerTerm, &S::ActOnScrPeerTerm, ScrStRunning, ScrStOnHold);
    Set(ScrStOnHold, EvScrWaitDisconn, &S::ActOnScrWaitFDiscBreak, ScrStOnHold, ScrStOnHold);
    Set(ScrStOnHold, EvScrFinish, &S::ActionOnScrFinishC, ScrStIdle, ScrStIdle);
    NoTransition(ScrStOnHold, {EvScrCallProcDone, EvScrAlertingDone, EvScrPlayMsgDone, EvScrRecMsgDone, EvScrGetDTMFDone});
    Set(ScrStOnHoldPlayMsg, EvScrCallProc, &S::ActOnScrCProcBreak, ScrStOnHoldPlayMsg, ScrStOnHoldPlayMsg);
    Set(ScrStOnHoldPlayMsg, EvScrAlerting, &S::ActOnScrAlertingBreak, ScrStOnHoldPlayMsg, ScrStOnHoldPlayMsg);
    Set(ScrStOnHoldPlayMsg, EvScrConnectTo, &S::ActOnScrConToBreak, ScrStOnHoldPlayMsg, ScrStOnHoldPlayMsg);
    Set(ScrStOnHoldPlayMsg, EvScrDiscCall, &S::ActionOnScrDiscCall, ScrStDisconnPending, ScrStOnHoldPlayMsg);
    Set(ScrStOnHoldPlayMsg, EvScrTermCall, &S::ActOnScrTermCallBreak, ScrStOnHoldPlayMsg, ScrStOnHoldPlayMsg);
    Set(ScrStOnHoldPlayMsg, EvScrPlayMsg, &S::ActionOnScrPlayMsgInH, ScrStOnHoldPlayMsg, ScrStOnHoldPlayMsg);
    Set(ScrStOnHoldPlayMsg, EvScrPlayMsgDone, &S::ActOnScrPlayMsgDon, ScrStOnHold, ScrStOnHold);
    Set(ScrStOnHoldPlayMsg, EvScrRecMsg, &S::ActScrRecMsgBreak, ScrStOnHoldPlayMsg, ScrStOnHoldPlayMsg);
    Set(ScrStOnHoldPlayMsg, EvScrGetDTMF, &S::ActOnScrDTMFBreak, ScrStOnHoldPlayMsg, ScrStOnHoldPlayMsg);
    Set(ScrStOnHoldPlayMsg, EvScrIsBusy, &S::ActOnScrIsUserBusyBreak, ScrStOnHoldPlayMsg, ScrStOnHoldPlayMsg);
    Set(ScrStOnHoldPlayMsg, EvScrHold, &S::ActOnScrHoldBreak, ScrStOnHoldPlayMsg, ScrStOnHoldPlayMsg);
    Set(ScrStOnHoldPlayMsg, EvScrHoldDone, &S::ActOnScrHoldDone, ScrStOnHoldPlayMsg, ScrStRunning);
    Set(ScrStOnHoldPlayMsg, EvScrActivate, &S::ActionOnScrActivate, ScrStOnHoldPlayMsg, ScrStOnHoldPlayMsg);
    Set(ScrStOnHoldPlayMsg, EvScrActivateDone, &S::ActOnScrActivateDone, ScrStRunning, ScrStOnHoldPlayMsg);
    Set(ScrStOnHoldPlayMsg, EvScrPeerTerm, &S::ActOnScrPeerTerm, ScrStRunning, ScrStOnHoldPlayMsg);
    Set(ScrStOnHoldPlayMsg, EvScrWaitDisconn, &S::ActOnScrWaitFDiscBreak, ScrStOnHoldPlayMsg, ScrStOnHoldPlayMsg);
    Set(ScrStOnHoldPlayMsg, EvScrFinish, &S::ActionOnScrFinishC, ScrStIdle, ScrStIdle);
    NoTransition(ScrStOnHoldPlayMsg, {EvScrCallProcDone, EvScrAlertingDone, EvScrConToDone, EvScrRecMsgDone, EvScrGetDTMFDone, EvScrIsBusyDone});
    Set(ScrStOnHoldGetDTMFI, EvScrCallProc, &S::ActOnScrCProcBreak, ScrStOnHoldGetDTMFI, ScrStOnHoldGetDTMFI);
    Set(ScrStOnHoldGetDTMFI, EvScrAlerting, &S::ActOnScrAlertingBreak, ScrStOnHoldGetDTMFI, ScrStOnHoldGetDTMFI);
    Set(ScrStOnHoldGetDTMFI, EvScrConnectTo, &S::ActOnScrConToBreak, ScrStOnHoldGetDTMFI, ScrStOnHoldGetDTMFI);
    Set(ScrStOnHoldGetDTMFI, EvScrDiscCall, &S::ActionOnScrDiscCall, ScrStDisconnPending, ScrStOnHoldGetDTMFI);
    Set(ScrStOnHoldGetDTMFI, EvScrTermCall, &S::ActOnScrTermCallBreak, ScrStOnHoldGetDTMFI, ScrStOnHoldGetDTMFI);
    Set(ScrStOnHoldGetDTMFI, EvScrPlayMsg, &S::ActScrPlayMsgBreak, ScrStOnHoldGetDTMFI, ScrStOnHoldGetDTMFI);
    Set(ScrStOnHoldGetDTMFI, EvScrPlayMsgDone, &S::ActOnScrPlayMsgDon, ScrStOnHold, ScrStOnHold);
    Set(ScrStOnHoldGetDTMFI, EvScrRecMsg, &S::ActScrRecMsgBreak, ScrStOnHoldGetDTMFI, ScrStOnHoldGetDTMFI);
    Set(ScrStOnHoldGetDTMFI, EvScrGetDTMF, &S::ActOnScrDTMFBreak, ScrStOnHoldGetDTMFI, ScrStOnHoldGetDTMFI);
    Set(ScrStOnHoldGetDTMFI, EvScrGetDTMFDone, &S::ActOnScrGetDTMFIDInHold, ScrStOnHold, ScrStOnHoldGetDTMFI);
    Set(ScrStOnHoldGetDTMFI, EvScrIsBusy, &S::ActOnScrIsUserBusyBreak, ScrStOnHoldGetDTMFI, ScrStOnHoldGetDTMFI);
    Set(ScrStOnHoldGetDTMFI, EvScrHold, &S::ActOnScrHoldBreak, ScrStOnHoldGetDTMFI, ScrStOnHoldGetDTMFI);
    Set(ScrStOnHoldGetDTMFI, EvScrHoldDone, &S::ActOnScrHoldDone, ScrStOnHoldGetDTMFI, ScrStRunning);
    Set(ScrStOnHoldGetDTMFI, EvScrActivate, &S::ActionOnScrActivate, ScrStOnHoldGetDTMFI, ScrStOnHoldGetDTMFI);
    Set(ScrStOnHoldGetDTMFI, EvScrActivateDone, &S::ActOnScrActivateDone, ScrStRunning, ScrStOnHoldGetDTMFI);
    Set(ScrStOnHoldGetDTMFI, EvScrPeerTerm, &S::ActOnScrPeerTerm, ScrStRunning, ScrStOnHoldGetDTMFI);
    Set(ScrStOnHoldGetDTMFI, EvScrWaitDisconn, &S::ActOnScrWaitFDiscBreak, ScrStOnHoldGetDTMFI, ScrStOnHoldGetDTMFI);
    Set(ScrStOnHoldGetDTMFI, EvScrFinish, &S::ActionOnScrFinishC, ScrStIdle, ScrStIdle);
    NoTransition(ScrStOnHoldGetDTMFI, {EvScrCallProcDone, EvScrAlertingDone, EvScrConToDone, EvScrRecMsgDone, EvScrIsBusyDone});
    Set(ScrStOnHoldConnectTo, EvScrCallProc, &S::ActOnScrCProcBreak, ScrStOnHoldConnectTo, ScrStOnHoldConnectTo);
    Set(ScrStOnHoldConnectTo, EvScrAlerting, &S::ActOnScrAlertingBreak, ScrStOnHoldConnectTo, ScrStOnHoldConnectTo);
    Set(ScrStOnHoldConnectTo, EvScrConnectTo, &S::ActOnScrConToBreak, ScrStOnHoldConnectTo, ScrStOnHoldConnectTo);
    Set(ScrStOnHoldConnectTo, EvScrConToDone, &S::ActOnScrConToDone, ScrStConnected, ScrStOnHold);
    Set(ScrStOnHoldConnectTo, EvScrDiscCall, &S::ActionOnScrDiscCall, ScrStDisconnPending, ScrStOnHoldConnectTo);
    Set(ScrStOnHoldConnectTo, EvScrTermCall, &S::ActOnScrTermCallBreak, ScrStOnHoldConnectTo, ScrStOnHoldConnectTo);
    Set(ScrStOnHoldConnectTo, EvScrPlayMsg, &S::ActScrPlayMsgBreak, ScrStOnHoldConnectTo, ScrStOnHoldConnectTo);
    Set(ScrStOnHoldConnectTo, EvScrPlayMsgDone, &S::ActOnScrPlayMsgDon, ScrStOnHoldConnectTo, ScrStOnHold);
    Set(ScrStOnHoldConnectTo, EvScrRecMsg, &S::ActScrRecMsgBreak, ScrStOnHoldConnectTo, ScrStOnHoldConnectTo);
    Set(ScrStOnHoldConnectTo, EvScrGetDTMF, &S::ActOnScrDTMFBreak, ScrStOnHoldConnectTo, ScrStOnHoldConnectTo);
    Set(ScrStOnHoldConnectTo, EvScrGetDTMFDone, &S::ActOnScrGetDTMFIDInConTo, ScrStOnHoldConnectTo, ScrStOnHoldConnectTo);
    Set(ScrStOnHoldConnectTo, EvScrIsBusy, &S::ActOnScrIsUserBusyBreak, ScrStOnHoldConnectTo, ScrStOnHoldConnectTo);
    Set(ScrStOnHoldConnectTo, EvScrHold, &S::ActOnScrHoldBreak, ScrStOnHoldConnectTo, ScrStOnHoldConnectTo);
    Set(ScrStOnHoldConnectTo, EvScrHoldDone, &S::ActOnScrHoldDone, ScrStOnHoldConnectTo, ScrStRunning);
    Set(ScrStOnHoldConnectTo, EvScrActivate, &S::ActionOnScrActivate, ScrStOnHoldConnectTo, ScrStOnHoldConnectTo);
    Set(ScrStOnHoldConnectTo, EvScrPeerTerm, &S::ActOnScrPeerTerm, ScrStOnHold, ScrStOnHoldConnectTo);
    Set(ScrStOnHoldConnectTo, EvScrWaitDisconn, &S::ActOnScrWaitFDiscBreak, ScrStOnHoldConnectTo, ScrStOnHoldConnectTo);
    Set(ScrStOnHoldConnectTo, EvScrFinish, &S::ActionOnScrFinishC, ScrStIdle, ScrStIdle);
    NoTransition(ScrStOnHoldConnectTo, {EvScrCallProcDone, EvScrAlertingDone, EvScrRecMsgDone, EvScrIsBusyDone});
    Set(ScrStDisconnectCall, EvScrCallProc, &S::ActOnScrCProcBreak, ScrStDisconnectCall, ScrStDisconnectCall);
    Set(ScrStDisconnectCall, EvScrAlerting, &S::ActOnScrAlertingBreak, ScrStDisconnectCall, ScrStDisconnectCall);
    Set(ScrStDisconnectCall, EvScrConnectTo, &S::ActOnScrConToBreak, ScrStDisconnectCall, ScrStDisconnectCall);
    Set(ScrStDisconnectCall, EvScrConToDone, &S::ActOnScrConToDone, ScrStDisconnectCall, ScrStDisconnectCall);
    Set(ScrStDisconnectCall, EvScrTermCall, &S::ActOnScrTermCallBreak, ScrStDisconnectCall, ScrStDisconnectCall);
    Set(ScrStDisconnectCall, EvScrPlayMsg, &S::ActScrPlayMsgBreak, ScrStDisconnectCall, ScrStDisconnectCall);
    Set(ScrStDisconnectCall, EvScrPlayMsgDone, &S::ActOnScrPlayMsgDon, ScrStDisconnectCall, ScrStDisconnectCall);
    Set(ScrStDisconnectCall, EvScrRecMsg, &S::ActScrRecMsgBreak, ScrStDisconnectCall, ScrStDisconnectCall);
    Set(ScrStDisconnectCall, EvScrRecMsgDone, &S::ActOnScrRecMsgDone, ScrStDisconnectCall, ScrStDisconnectCall);
    Set(ScrStDisconnectCall, EvScrGetDTMF, &S::ActOnScrDTMFBreak, ScrStDisconnectCall, ScrStDisconnectCall);
    Set(ScrStDisconnectCall, EvScrGetDTMFDone, &S::ActOnScrGetDTMFID, ScrStDisconnectCall, ScrStDisconnectCall);
    Set(ScrStDisconnectCall, EvScrIsBusy, &S::ActOnScrIsUserBusyBreak, ScrStDisconnectCall, ScrStDisconnectCall);
    Set(ScrStDisconnectCall, EvScrHold, &S::ActOnScrHoldBreak, ScrStDisconnectCall, ScrStDisconnectCall);
    Set(ScrStDisconnectCall, EvScrActivate, &S::ActOnScrActivateBreak, ScrStDisconnectCall, ScrStDisconnectCall);
    Set(ScrStDisconnectCall, EvScrPeerTerm, &S::ActOnScrPeerTerm, ScrStRunning, ScrStRunning);
    Set(ScrStDisconnectCall, EvScrWaitDisconn, &S::ActOnScrWaitFDiscBreak, ScrStDisconnectCall, ScrStDisconnectCall);
    Set(ScrStDisconnectCall, EvScrWaitDiscTout, &S::ActOnScrWaitFDiscToutDiscard, ScrStDisconnectCall, ScrStDisconnectCall);
    Set(ScrStDisconnectCall, EvScrFinish, &S::ActionOnScrFinish, ScrStIdle, ScrStIdle);
    Set(ScrStTerminateCall, EvScrCallProc, &S::ActionOnScrCallProc, ScrStTerminateCall, ScrStTerminateCall);
    Set(ScrStTerminateCall, EvScrAlerting, &S::ActOnScrAlertingBreak, ScrStTerminateCall, ScrStTerminateCall);
    Set(ScrStTerminateCall, EvScrConnectTo, &S::ActOnScrConToBreak, ScrStTerminateCall, ScrStTerminateCall);
    Set(ScrStTerminateCall, EvScrConToDone, &S::ActOnScrConToDone, ScrStTerminateCall, ScrStTerminateCall);
    Set(ScrStTerminateCall, EvScrTermCall, &S::ActOnScrTermCallBreak, ScrStTerminateCall, ScrStTerminateCall);
    Set(ScrStTerminateCall, EvScrPlayMsg, &S::ActScrPlayMsgBreak, ScrStTerminateCall, ScrStTerminateCall);
    Set(ScrStTerminateCall, EvScrPlayMsgDone, &S::ActOnScrPlayMsgDon, ScrStTerminateCall, ScrStTerminateCall);
    Set(ScrStTerminateCall, EvScrRecMsg, &S::ActScrRecMsgBreak, ScrStTerminateCall, ScrStTerminateCall);
    Set(ScrStTerminateCall, EvScrRecMsgDone, &S::ActOnScrRecMsgDone, ScrStTerminateCall, ScrStTerminateCall);
    Set(ScrStTerminateCall, EvScrGetDTMF, &S::ActOnScrDTMFBreak, ScrStTerminateCall, ScrStTerminateCall);
    Set(ScrStTerminateCall, EvScrGetDTMFDone, &S::ActOnScrGetDTMFID, ScrStTerminateCall, ScrStTerminateCall);
    Set(ScrStTerminateCall, EvScrHold, &S::ActOnScrHoldBreak, ScrStTerminateCall, ScrStTerminateCall);
    Set(ScrStTerminateCall, EvScrActivate, &S::ActOnScrActivateBreak, ScrStTerminateCall, ScrStTerminateCall);
    Set(ScrStTerminateCall, EvScrPeerTerm, &S::ActOnScrPeerTerm, ScrStTerminateCall, ScrStTerminateCall);
    Set(ScrStTerminateCall, EvScrWaitDisconn, &S::ActOnScrWaitFDiscBreak, ScrStTerminateCall, ScrStTerminateCall);
    Set(ScrStTerminateCall, EvScrWaitDiscTout, &S::ActOnScrWaitFDiscToutDiscard, ScrStTerminateCall, ScrStTerminateCall);
    Set(ScrStTerminateCall, EvScrFinish, &S::ActionOnScrFinish, ScrStIdle, ScrStIdle);
  }
};

}  // namespace

const SScriptServer::STransition& SScriptServer::Transition(int s, int event) {
  static const STable table;
  return table.entries[s][event - EvScrCallProc];
}

bool SScriptServer::ProcessFSM(SPBXCtlEvt& event) {
  if (SCtlScriptServerItf* stand = Registered()) return stand->ProcessFSM(event);
  const int id = event.GetId();
  if (id < EvScrCallProc || id > EvScrFinish) return false;
  const int old = state;
  const STransition& entry = Transition(old < 0 || old >= ScrStCount ? ScrStIdle : old, id);
  if (!entry.action) {
    SCR_TRACE(Tools::TraceInfo, "SScrServer::ProcessFSM",
              "() " << StateText(old) << " --" << EventNameText(id) << "--> *** No transition ***");
    return true;
  }
  int newState = entry.next[entry.n - 1];
  try {
    int r = (this->*entry.action)(event);
    if (r < 0 || r >= entry.n) r = entry.n - 1;
    newState = entry.next[r];
    SCR_TRACE(Tools::TraceInfo, "SScrServer::ProcessFSM",
              "() " << StateText(old) << " --" << EventNameText(id) << "--> " << StateText(newState)
                    << " (Result: " << r << ")");
  } catch (const Tools::SStructuredException& x) {
    SCR_TRACE(Tools::TraceFatal, "SScrServer::ProcessFSM",
              "() " << StateText(old) << "\t" << EventNameText(id)
                    << "\tResult: false ##### exception thrown #####\tNewSt: " << StateText(newState));
    SCR_TRACE(Tools::TraceFatal, "SScrServer::ProcessFSM", "() ###### " << x.GetDescription() << " ######");
  } catch (...) {
    SCR_TRACE(Tools::TraceFatal, "SScrServer::ProcessFSM",
              "() " << StateText(old) << "\t" << EventNameText(id)
                    << "\tResult: false ##### exception thrown, #####\tNewSt: " << StateText(newState));
  }
  state = newState;
  return true;
}

int SScriptServer::ActionOnFSMError(SPBXCtlEvt& event) {
  SCR_TRACE(Tools::TraceError, "SScrServer::ActionOnFSMError",
            "() ###### unexpected event " << EventNameText(event.GetId()) << " in state " << StateText(state)
                                          << ". ######");
  ConfirmPendingReq(currentHost, VkTCL::ResultFailure);
  return 1;
}

// ---- timers ---------------------------------------------------------------------------------------

void SScriptServer::OnDTMFInputTimeout() {
  {
    SScriptLock lock(ScriptLockStore());
    SPBXCtlScriptGetDTMFInputDoneEvt done(OrigLeg());
    if (!digits.empty()) {
      done.result = VkTCL::ResultSuccess;
      done.digits = digits;
      digits.clear();
    } else {
      done.result = VkTCL::ResultScriptActionTimeout;
    }
    ProcessFSM(done);
  }
  DecRef(__FILE__, __LINE__);
}

void SScriptServer::OnUserBusyStateTimeout() {
  {
    SScriptLock lock(ScriptLockStore());
    cachedBusyState = 3;
  }
  DecRef(__FILE__, __LINE__);
}

void SScriptServer::OnWaitForDisconnectTimeout() {
  {
    SScriptLock lock(ScriptLockStore());
    SPBXCtlScriptWaitDisconnectTimeoutEvt timeout(nullptr);
    ProcessFSM(timeout);
  }
  DecRef(__FILE__, __LINE__);
}

}  // namespace PBXCtl
