// A script's control of its call: call proceeding, alerting, terminate, disconnect, wait for the
// disconnect, connect-to, hold and retrieve; the requests and the actions of the machine.
#include <chrono>
#include <thread>

#include "ScriptServerInternal.h"
#include "VkTCL/TclCall.h"
#include "config/CDSManager.h"
#include "velklib/Utf8.h"

namespace PBXCtl {

namespace {

bool IsTransferState(int s) {
  return s == CtlStTransfer || s == CtlStTransferMIA || s == CtlStTransferMIB || s == CtlStTransferHold;
}

// "(" and the event's leg, as the refusal traces begin.
std::string LegText(const SPBXCtlEvt& event) {
  std::ostringstream s;
  s << "(" << static_cast<const void*>(event.GetLeg());
  return s.str();
}

std::string DeviceTypesText(unsigned types) {
  std::ostringstream s;
  SScriptServer::PrintDeviceTypes(s, types);
  return s.str();
}

}  // namespace

bool SScriptServer::HasHubAndMachine() { return callHub && callHub->ScrHasMachine(); }

bool SScriptServer::CommonChecks(const char* name, const std::string& what, const char* noHub, bool originator) {
  if (!HasHubAndMachine()) {
    if (currentHost) SCR_TRACE(Tools::TraceInfo, name, what << noHub);
    return false;
  }
  if (originator && currentHost && callHub->ScrOriginatorDisconnected()) {
    SCR_TRACE(Tools::TraceInfo, name, what << ") originator already disconnected -> stop script!");
    return false;
  }
  return true;
}

bool SScriptServer::WaitForTransfer(SScriptLock& lock) {
  bool waited = false;
  while (callHub && IsTransferState(callHub->ScrMachineState())) {
    waited = true;
    lock.Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    lock.Relock(ScriptLockStore());
    if (!lock.Held()) break;
  }
  return waited;
}

// ---- requests -------------------------------------------------------------------------------------

int SScriptServer::CCallProceedingReq() {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CCallProceedingReq", "()");
  SPBXCtlScriptCallProceedingEvt request(OrigLeg());
  return ProcessFSM(request) ? 0 : 1;
}

int SScriptServer::CallAlertingReq() {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallAlertingReq", "()");
  SPBXCtlScriptAlertingEvt request(OrigLeg());
  return ProcessFSM(request) ? 0 : 1;
}

int SScriptServer::CallSkipAlertingReq() {
  // The alerting flag belongs to the hub: it is set under the call lock like every other change.
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallSkipAlertingReq", "() will skip 'Alerting'");
  callHub->ScrSetAlerting();
  Confirm([](SScriptHostItf& h) { return h.CallResultConf(PBXRes::Success); });
  return 0;
}

int SScriptServer::CallTerminateReq(int cause) {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallTerminateReq", "(" << cause << ")");
  SPBXCtlScriptTerminateCallEvt request(OrigLeg());
  request.value = ToCallResult(cause);
  return ProcessFSM(request) ? 0 : 1;
}

int SScriptServer::CallDisconnectReq(int cause) {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallDisconnectReq", "(" << cause << ")");
  SPBXCtlScriptDisconnectCallEvt request(OrigLeg());
  request.value = ToCallResult(cause);
  return ProcessFSM(request) ? 0 : 1;
}

int SScriptServer::CallWaitForDiscReq(int timeoutSeconds) {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallWaitForDiscReq", "(" << timeoutSeconds << ")");
  SPBXCtlScriptWaitDisconnectEvt request(OrigLeg());
  request.timeout = timeoutSeconds;
  return ProcessFSM(request) ? 0 : 1;
}

int SScriptServer::CallConnectToReq(const std::wstring& destinations, int timeoutSeconds, bool proceed,
                                    const std::wstring& alertTone, const std::wstring& abort, unsigned types) {
  SScriptLock lock(ScriptLockStore());
  if (!HasHubAndMachine()) return 1;
  const bool delayed = WaitForTransfer(lock);
  if (!lock.Held() || !HasHubAndMachine()) return 1;
  SCR_TRACE(Tools::TraceInfo3, "SScrServer::CallConnectToReq",
            "(" << destinations << ", " << timeoutSeconds << ", " << YesNo(proceed) << ", '" << alertTone << "', '"
                << abort << "', " << DeviceTypesText(types) << ")"
                << (delayed ? " NOTE: was delayed to complete current call transfer" : ""));
  SPBXCtlScriptConnectToEvt request(OrigLeg());
  request.destinations = destinations;
  request.timeout = timeoutSeconds;
  request.proceed = proceed;
  request.alertTone = alertTone;
  request.abortDigits = abort;
  request.allowedDeviceTypes = static_cast<int>(types);
  return ProcessFSM(request) ? 0 : 1;
}

int SScriptServer::CallHoldReq(const std::wstring& holdMusicFile) {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallHoldReq", "(" << holdMusicFile << ")");
  SPBXCtlScriptHoldEvt request(OrigLeg());
  request.holdFile = holdMusicFile;
  return ProcessFSM(request) ? 0 : 1;
}

int SScriptServer::CallActivateReq() {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallActivateReq", "()");
  SPBXCtlScriptActivateEvt request(OrigLeg());
  return ProcessFSM(request) ? 0 : 1;
}

int SScriptServer::CallIsOnHoldReq() {
  SScriptLock lock(ScriptLockStore());
  if (!callHub || !OrigLeg()) return 1;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallIsOnHoldReq", "()");
  const int s = callHub->ScrMachineState();
  const bool onHold = s == CtlStOnHold || s == CtlStOnHoldVC || s == CtlStHoldBoth;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::CallIsOnHoldReq",
            "() -> " << (onHold ? "call IS on hold" : "call is NOT on hold"));
  Confirm([&](SScriptHostItf& h) { return h.CallIsOnHoldConf(onHold ? 1 : 0); });
  return 0;
}

// ---- call proceeding and alerting -----------------------------------------------------------------

int SScriptServer::ActionOnScrCallProc(SPBXCtlEvt& event) {
  constexpr const char* name = "SScrSrv::ActionOnScrCallProc";
  if (!CommonChecks(name, LegText(event), ") no callhub/FSM -> stop script!", false)) {
    Confirm([](SScriptHostItf& h) { return h.CallResultConf(PBXRes::Failure); });
    return 1;
  }
  SCR_TRACE(Tools::TraceInfo, name, "(" << event.GetLeg() << ") will sent 'CallProceeding'...");
  if (Queue(new SPBXCtlCallProceedingEvt(nullptr))) return 0;
  Confirm([](SScriptHostItf& h) { return h.CallResultConf(PBXRes::Failure); });
  return 1;
}

int SScriptServer::ActionOnScrAlerting(SPBXCtlEvt& event) {
  constexpr const char* name = "SScrSrv::ActionOnScrAlerting";
  if (!CommonChecks(name, LegText(event), ") no callhub/FSM -> stop script!", false)) {
    Confirm([](SScriptHostItf& h) { return h.CallResultConf(PBXRes::Failure); });
    return 1;
  }
  SCR_TRACE(Tools::TraceInfo, name, "(" << event.GetLeg() << ") will set to 'Alert'...");
  auto* alert = new SPBXCtlAlertEvt(nullptr);
  alert->alertKind = 0;
  if (Queue(alert)) return 0;
  Confirm([](SScriptHostItf& h) { return h.CallResultConf(PBXRes::Failure); });
  return 1;
}

int SScriptServer::ActOnScrCallProcDone(SPBXCtlEvt& event) {
  if (!currentHost) return 1;
  const int result = EventAs<SPBXCtlScriptCallProceedingDoneEvt>(event).result;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::ActOnScrCallProcDone", "(" << GetResultName(ToPBXResult(result)) << ")");
  pendingResult = result;
  currentHost->CallResultConf(ToPBXResult(result));
  return 0;
}

int SScriptServer::ActOnScrAlertingDone(SPBXCtlEvt& event) {
  if (!currentHost) return 1;
  const int result = EventAs<SPBXCtlScriptAlertingDoneEvt>(event).result;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::ActOnScrAlertingDone", "(" << GetResultName(ToPBXResult(result)) << ")");
  pendingResult = result;
  currentHost->CallResultConf(ToPBXResult(result));
  return 0;
}

int SScriptServer::ActOnScrCProcBreak(SPBXCtlEvt&) {
  SCR_TRACE(Tools::TraceWarning, "SScrSrv::ActOnScrCProcBreak", "() 'CallProceeding' NOT possible!");
  Confirm([](SScriptHostItf& h) { return h.CallResultConf(PBXRes::Failure); });
  return 0;
}

int SScriptServer::ActOnScrAlertingBreak(SPBXCtlEvt&) {
  SCR_TRACE(Tools::TraceWarning, "SScrSrv::ActOnScrAlertingBreak", "() 'Alerting' NOT possible!");
  Confirm([](SScriptHostItf& h) { return h.CallResultConf(PBXRes::Failure); });
  return 0;
}

// ---- connect-to ------------------------------------------------------------------------------------

int SScriptServer::ActionOnScrConTo(SPBXCtlEvt& event) {
  constexpr const char* name = "SScrServer::ActionOnScrConTo";
  auto& request = EventAs<SPBXCtlScriptConnectToEvt>(event);
  digits.clear();
  int failure = PBXRes::Failure;
  if (!CommonChecks(name, std::string("(").append(Tools::WideToUtf8(request.destinations)), "') no callhub -> stop script!", false)) {
  } else if (request.destinations.empty()) {
    SCR_TRACE(Tools::TraceError, name, "() no valid destination address -> confirm ConnectTo with 'UnknownNumber'!");
    failure = PBXRes::WrongNumber;
  } else {
    SCR_TRACE(Tools::TraceInfo, name,
              "(" << request.destinations << ", " << request.timeout << ", " << YesNo(request.proceed) << ", '"
                  << request.alertTone << "', '" << request.abortDigits << "', "
                  << DeviceTypesText(static_cast<unsigned>(request.allowedDeviceTypes)) << "')");
    pendingResult = VkTCL::ResultUndefined;
    auto* copy = new SPBXCtlScriptConnectToEvt(event.GetLeg());
    copy->destinations = request.destinations;
    copy->timeout = request.timeout;
    copy->proceed = request.proceed;
    copy->alertTone = request.alertTone;
    copy->abortDigits = request.abortDigits;
    copy->allowedDeviceTypes = request.allowedDeviceTypes;
    if (Queue(copy)) {
      abortDigits = request.abortDigits;
      ArmDigitDetection();  // a caller who listens to the voice call may abort with a digit
      return 0;
    }
  }
  Confirm([&](SScriptHostItf& h) { return h.CallConnectToConf(std::wstring(), failure); });
  return 1;
}

int SScriptServer::ActOnScrConToDone(SPBXCtlEvt& event) {
  constexpr const char* name = "SScrServer::ActOnScrConToDone";
  digits.clear();
  if (!currentHost) return 1;
  auto& done = EventAs<SPBXCtlScriptConnectToDoneEvt>(event);
  if (pendingResult != VkTCL::ResultSuccess && pendingResult != VkTCL::ResultUndefined) {
    // A result recorded while the connect-to ran decides.
    const int recorded = ToPBXResult(pendingResult);
    SCR_TRACE(Tools::TraceInfo, name, "(" << GetResultName(recorded) << ", " << done.text << ")");
    currentHost->CallConnectToConf(done.text, recorded);
    pendingResult = VkTCL::ResultUndefined;
    return 0;
  }
  const int converted = ToPBXResult(done.result);
  SCR_TRACE(Tools::TraceInfo, name, "(" << GetResultName(converted) << ", " << done.text << ")");
  currentHost->CallConnectToConf(done.text, converted);
  pendingResult = done.result;
  return converted != PBXRes::Success ? 1 : 0;
}

int SScriptServer::ActOnScrConToBreak(SPBXCtlEvt& event) {
  if (!currentHost) return 1;
  if (auto* request = dynamic_cast<SPBXCtlScriptConnectToEvt*>(&event))
    SCR_TRACE(Tools::TraceInfo, "SScrServer::ActOnScrConToBreak",
              "(" << request->destinations << ", " << request->timeout << ", ProceedWithDestScr= "
                  << YesNo(request->proceed) << ", " << request->alertTone << request->abortDigits << ", "
                  << DeviceTypesText(static_cast<unsigned>(request->allowedDeviceTypes)) << ")");
  else
    SCR_TRACE(Tools::TraceInfo, "SScrServer::ActOnScrConToBreak", "()");
  currentHost->CallConnectToConf(std::wstring(), PBXRes::Failure);
  return 0;
}

// ---- waiting for the disconnect ------------------------------------------------------------------

int SScriptServer::ActionOnScrWaitForDisc(SPBXCtlEvt& event) {
  constexpr const char* name = "SScrSrv::ActionOnScrWaitForDisc";
  const int timeout = EventAs<SPBXCtlScriptWaitDisconnectEvt>(event).timeout;
  if (!callHub) {
    if (currentHost) SCR_TRACE(Tools::TraceInfo, name, "(" << timeout << ") no callhub -> stop script!");
    Confirm([](SScriptHostItf& h) { return h.CallWaitForDiscConf(PBXRes::Failure); });
    return 1;
  }
  RemoveHoldMusicFile();
  StopTimer(waitForDisconnectTimer);
  if (timeout > 0) {
    SCR_TRACE(Tools::TraceInfo, name, "(" << timeout << ")");
    StartTimer(waitForDisconnectTimer, timeout * 1000LL);
  } else {
    SCR_TRACE(Tools::TraceInfo, name, "(infinite)");
  }
  return 0;
}

int SScriptServer::ActOnScrWaitForDiscTout(SPBXCtlEvt&) {
  SCR_TRACE(Tools::TraceInfo, "SScrSrv::ActionOnScrWaitForDisc", "() 'WaitForDisconnect' timeout!");
  Confirm([](SScriptHostItf& h) { return h.CallWaitForDiscConf(PBXRes::Timeout); });
  return 0;
}

int SScriptServer::ActOnScrWaitFDiscToutDiscard(SPBXCtlEvt&) {
  SCR_TRACE(Tools::TraceWarning, "SScrSrv::ActionOnScrWaitForDisc", "() discard 'WaitForDisconnect' timeout!");
  return 0;
}

int SScriptServer::ActOnScrWaitFDiscBreak(SPBXCtlEvt&) {
  SCR_TRACE(Tools::TraceWarning, "SScrSrv::ActOnScrWaitFDiscBreak", "() 'WaitForDisconnect' NOT possible!");
  Confirm([](SScriptHostItf& h) { return h.CallWaitForDiscConf(PBXRes::Failure); });
  return 0;
}

// ---- hold and retrieve ----------------------------------------------------------------------------

int SScriptServer::ActionOnScrHold(SPBXCtlEvt& event) {
  constexpr const char* name = "SScrSrv::ActionOnScrHold";
  const std::wstring file = EventAs<SPBXCtlScriptHoldEvt>(event).holdFile;
  if (!CommonChecks(name, std::string("(").append(Tools::WideToUtf8(file)), ") no callhub/FSM -> stop script!", true)) {
    Confirm([](SScriptHostItf& h) { return h.CallHoldConf(PBXRes::Failure); });
    return 1;
  }
  auto* hold = new SPBXCtlHoldEvt(nullptr);
  RemoveHoldMusicFile();
  int id = 0;
  if (!file.empty() && file.rfind(L"*hold*", 0) != 0) {
    std::wstring path;
    OnHoldFileMgr::SOnHoldFileManagerItf* music = PBXServices().holdMusic;
    if (FindFile(file, CDS::GetHoldMusicCategories(), path) && music) {
      if (music->AddOnHoldFile(path, id) != 0) id = 0;
    } else {
      SCR_TRACE(Tools::TraceWarning, name, "(" << file << ") file not found, play default hold music");
    }
  }
  SCR_TRACE(Tools::TraceInfo, name, "(" << file << ") play hold file id " << id);
  holdMusicFileId = id;
  hold->holdKind = id;
  if (Queue(hold)) {
    SCR_TRACE(Tools::TraceInfo, name, "(" << file << ") hold initiated...");
    return 0;
  }
  Confirm([](SScriptHostItf& h) { return h.CallHoldConf(PBXRes::Failure); });
  return 1;
}

int SScriptServer::ActOnScrHoldDone(SPBXCtlEvt& event) {
  if (!currentHost) return 1;
  const int result = EventAs<SPBXCtlScriptHoldDoneEvt>(event).result;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::ActOnScrHoldDone", "(" << GetResultName(ToPBXResult(result)) << ")");
  pendingResult = result;
  currentHost->CallHoldConf(ToPBXResult(result));
  return result != VkTCL::ResultSuccess ? 1 : 0;
}

int SScriptServer::ActOnScrHoldBreak(SPBXCtlEvt&) {
  SCR_TRACE(Tools::TraceWarning, "SScrSrv::ActOnScrHoldBreak", "() 'Hold' NOT possible!");
  Confirm([](SScriptHostItf& h) { return h.CallHoldConf(PBXRes::Failure); });
  return 0;
}

int SScriptServer::ActionOnScrActivate(SPBXCtlEvt& event) {
  constexpr const char* name = "SScrSrv::ActionOnScrActivate";
  if (!CommonChecks(name, LegText(event), ") no callhub/FSM -> stop script!", true)) {
    Confirm([](SScriptHostItf& h) { return h.CallActivateConf(PBXRes::Failure); });
    return 1;
  }
  OnHoldFileMgr::SOnHoldFileManagerItf* music = PBXServices().holdMusic;
  if (!music || !music->IsConToHoldFile(event.GetLeg())) {
    SCR_TRACE(Tools::TraceError, name, "(" << event.GetLeg() << ") NOT on hold!");
    Confirm([](SScriptHostItf& h) { return h.CallActivateConf(PBXRes::Failure); });
    return 1;
  }
  SCR_TRACE(Tools::TraceInfo, name, "(" << event.GetLeg() << ") will be activated...");
  if (Queue(new SPBXCtlActivateEvt(nullptr))) return 0;
  Confirm([](SScriptHostItf& h) { return h.CallActivateConf(PBXRes::Failure); });
  return 1;
}

int SScriptServer::ActOnScrActivateDone(SPBXCtlEvt& event) {
  if (!currentHost) return 1;
  const int result = EventAs<SPBXCtlScriptActivateDoneEvt>(event).result;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::ActOnScrActivateDone", "(" << GetResultName(ToPBXResult(result)) << ")");
  pendingResult = result;
  currentHost->CallActivateConf(ToPBXResult(result));
  return 0;
}

int SScriptServer::ActOnScrActivateBreak(SPBXCtlEvt&) {
  SCR_TRACE(Tools::TraceWarning, "SScrSrv::ActOnScrActivateBreak", "() 'Activate' NOT possible!");
  Confirm([](SScriptHostItf& h) { return h.CallActivateConf(PBXRes::Failure); });
  return 0;
}

// ---- disconnect and terminate ---------------------------------------------------------------------

int SScriptServer::ActionOnScrDiscCall(SPBXCtlEvt& event) {
  constexpr const char* name = "SScrSrv::ActionOnScrDiscCall";
  const int cause = EventAs<SPBXCtlScriptDisconnectCallEvt>(event).value;
  if (!CommonChecks(name, std::string("(").append(std::to_string(cause)), ") no callhub/FSM -> stop script!", false)) {
    Confirm([](SScriptHostItf& h) { return h.CallDisconnectConf(PBXRes::Failure); });
    return 1;
  }
  SCR_TRACE(Tools::TraceInfo, name, "(" << GetResultName(ToPBXResult(cause)) << ")");
  auto* copy = new SPBXCtlScriptDisconnectCallEvt(event.GetLeg());
  copy->value = cause;
  pendingResult = cause;
  if (Queue(copy)) return 0;  // answered when the call has ended
  Confirm([](SScriptHostItf& h) { return h.CallDisconnectConf(PBXRes::Failure); });
  return 1;
}

int SScriptServer::ActionOnScrTermCall(SPBXCtlEvt& event) {
  constexpr const char* name = "SScrSrv::ActionOnScrTermCall";
  const int cause = EventAs<SPBXCtlScriptTerminateCallEvt>(event).value;
  if (!CommonChecks(name, std::string("(").append(std::to_string(cause)), ") no callhub/FSM -> stop script!", false)) {
    Confirm([](SScriptHostItf& h) { return h.CallTerminateConf(PBXRes::Failure); });
    return 1;
  }
  SCR_TRACE(Tools::TraceInfo, name, "(" << GetResultName(ToPBXResult(cause)) << ")");
  auto* copy = new SPBXCtlScriptTerminateCallEvt(event.GetLeg());
  copy->value = cause;
  if (Queue(copy)) {
    Confirm([](SScriptHostItf& h) { return h.CallTerminateConf(PBXRes::Success); });
    pendingResult = cause;
    return 0;
  }
  Confirm([](SScriptHostItf& h) { return h.CallTerminateConf(PBXRes::Failure); });
  return 1;
}

int SScriptServer::ActOnScrTermCallBreak(SPBXCtlEvt& event) {
  if (!currentHost) return 1;
  const int cause = EventAs<SPBXCtlScriptTerminateCallEvt>(event).value;
  SCR_TRACE(Tools::TraceInfo, "SScrSrv::ActOnScrTermCallBreak",
            "(" << CallResultText(cause) << ") script state == 'connected' -> discard 'TerminateCall' request!");
  currentHost->CallTerminateConf(PBXRes::Failure);
  return 0;
}

}  // namespace PBXCtl
