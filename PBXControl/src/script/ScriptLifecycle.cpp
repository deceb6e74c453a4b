// The life of a call's scripts: the first start, the next script of a chain, the end of a script,
// the caller going away while a script runs, and the end of a script that does not stop in time.
#include <chrono>
#include <iomanip>

#include "PBXControl/script/ScriptManagerItf.h"
#include "ScriptServerInternal.h"
#include "velklib/EventLog.h"
#include "velklib/Ref.h"

namespace PBXCtl {

namespace {

constexpr unsigned kEventScriptHung = 0x8102100E;
constexpr unsigned kEventScriptRecursion = 0x8102100F;

void WriteWarningEvent(unsigned id, const std::wstring& userName) {
  try {
    Tools::SEventLog log;
    log.NewEvent(id, Tools::EventLogWarningType, 1);
    log.AddString(userName);
    log.Report();
  } catch (const Tools::SEventLogException& e) {
    VK_TRACE(Tools::TraceError, ScriptTraceModule(), nullptr, 0, "SScrServer::ReportEvent",
             "() event log not available (error " << e.GetError() << "), event " << std::hex << id << " not written");
  }
}

}  // namespace

bool SScriptServer::CreateHost(int userId, const std::wstring& userName) {
  constexpr const char* name = "SScrServer::StartScript";
  const auto started = std::chrono::steady_clock::now();
  if (currentHost) {
    // A host whose script ended earlier on this call: it has been deleted already.
    currentHost->DecRef(__FILE__, __LINE__);
    currentHost = nullptr;
  }
  SScriptManagerItf* manager = GetScriptManager();
  currentHost = manager ? manager->CreateScriptHost(this, ScriptTraceId()) : nullptr;
  if (!currentHost) {
    SCR_TRACE(Tools::TraceError, name, "(" << userId << ", " << userName << ") could not initialize script host");
    return false;
  }
  const SScriptErr init = currentHost->Initialize(userId, std::wstring());
  if (init != ScriptErr::Success) {
    SCR_TRACE(Tools::TraceError, name, "(" << userId << ", " << userName << ") script host init failed, " << init);
    DeleteHost(currentHost, false);
    return false;
  }
  if (currentHost->StartScript() != ScriptErr::Success) {
    SCR_TRACE(Tools::TraceError, name, "(" << userId << ", " << userName << ") script host start script failed!");
    DeleteHost(currentHost, false);
    return false;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  SCR_TRACE(Tools::TraceInfo, name, "() script startup time " << std::fixed << std::setprecision(3) << seconds << "s");
  return true;
}

int SScriptServer::ActionOnScrStart(SPBXCtlEvt& event) {
  auto& start = EventAs<SPBXCtlScriptStartEvt>(event);
  if (start.value == 0) return 1;
  if (!CreateHost(start.value, start.text1)) return 1;
  currentScript = SScriptInfo();
  currentScript.id = start.value;
  currentScript.userName = start.text1;
  currentScript.calledInternalNumber = start.text2;
  currentScript.calledPublicNumber = start.text3;
  scriptFinished = false;
  if (callHub && callHub->ScrHasMachine() && !machineReferenced) {
    callHub->ScrMachineIncRef();
    machineReferenced = true;
  }
  return 0;
}

void SScriptServer::EndPreviousScript(int result) {
  if (!previousHost) return;
  previousHost->Delete(true);
  RestartTimer(endScriptTimer, shutdownTimeout * 1000LL);
  ConfirmPendingReq(previousHost, result);
}

int SScriptServer::ActionOnStartNewScr(SPBXCtlEvt& event) {
  constexpr const char* name = "SScrServer::ActionOnStartNewScr";
  auto& start = EventAs<SPBXCtlScriptStartEvt>(event);
  if (start.value == 0) return 1;
  StopTimer(waitForDisconnectTimer);
  RemoveHoldMusicFile();
  digits.clear();
  abortDigits.clear();
  pendingResult = VkTCL::ResultUndefined;

  const int leaving = currentScript.id;
  currentScript.endTime = Tools::STime();
  currentScript.finished = true;
  earlierScripts.push_back(currentScript);
  if (previousHost) {
    // A host still ending from an earlier hand-over: it was deleted already, only our hold remains.
    previousHost->DecRef(__FILE__, __LINE__);
  }
  previousHost = currentHost;
  currentHost = nullptr;

  bool refused = false;
  auto it = recursionCounts.find(start.value);
  if (it == recursionCounts.end()) {
    recursionCounts.emplace(leaving, 1);  // a present count stays
  } else if (it->second > recursionLimit) {
    SCR_TRACE(Tools::TraceError, name,
              "(" << start.value << " " << start.text1
                  << ") number of script recursions exceeded -> stop script excecution!");
    WriteWarningEvent(kEventScriptRecursion, start.text1);
    refused = true;
  } else {
    ++it->second;
  }
  const bool started = !refused && CreateHost(start.value, start.text1);

  if (started) {
    userDataFolder.clear();
    scriptFinished = false;
    cachedBusyState = 3;
    StopTimer(userBusyStateTimer);
    currentScript = SScriptInfo();
    currentScript.id = start.value;
    currentScript.userName = start.text1;
    currentScript.calledInternalNumber = start.text2;
    currentScript.calledPublicNumber = start.text3;
    EndPreviousScript(VkTCL::ResultScriptStarted);
    return 0;
  }
  EndPreviousScript(VkTCL::ResultFailure);
  auto* disconnect = new SPBXCtlScriptDisconnectCallEvt(event.GetLeg());
  disconnect->value = VkTCL::ResultFailure;
  Queue(disconnect);
  return 1;
}

int SScriptServer::OnScriptFinished(SScriptHostItf* host) {
  constexpr const char* name = "SScrServer::OnScriptFinished";
  SCR_TRACE(Tools::TraceInfo, name, "()");
  int answer = 0;
  SScriptLock lock(ScriptLockStore());
  const Tools::SRef<VkTCL::STclCall> held(OrigLeg(), VK_HERE);
  VkTCL::STclCall* orig = held.Get();
  scriptFinished = true;
  StopTimer(endScriptTimer);
  StopTimer(dtmfInputTimer);
  if (host && host == currentHost) {
    if (state == ScrStOnHold) {
      SCR_TRACE(Tools::TraceInfo, name, "() origination call is 'on Hold' but script ended -> disconnect call first!");
      SPBXCtlScriptDisconnectCallEvt disconnect(orig);
      disconnect.value = VkTCL::ResultCallDisconnected;
      ProcessFSM(disconnect);
    }
    SPBXCtlScriptFinishedEvt finish(orig);
    if (!ProcessFSM(finish)) answer = 1;
  } else if (host && host == previousHost) {
    previousHost->DecRef(__FILE__, __LINE__);
    previousHost = nullptr;
  }
  return answer;
}

int SScriptServer::QueueFinish(SPBXCtlEvt& event, int disconnect) {
  auto* finish = new SPBXCtlScriptFinishedEvt(event.GetLeg());
  finish->endCall = disconnect;
  if (pendingResult == VkTCL::ResultScriptActionTimeout || pendingResult == VkTCL::ResultUndefined) {
    finish->callResult = VkTCL::ResultSuccess;
  } else {
    finish->callResult = pendingResult;
    pendingResult = VkTCL::ResultUndefined;
  }
  return Queue(finish) ? 0 : 1;
}

int SScriptServer::ActionOnScrFinish(SPBXCtlEvt& event) {
  StopTimer(endScriptTimer);
  StopTimer(userBusyStateTimer);
  RemoveHoldMusicFile();
  int answer = 1;
  if (callHub) {
    SCR_TRACE(Tools::TraceInfo, "SScrServer::ActionOnScrFinish", "() script finished -> inform main FSM to finish call");
    answer = QueueFinish(event, 1);
  }
  if (currentHost) currentHost->Delete(false);
  return answer;
}

int SScriptServer::ActionOnScrFinishC(SPBXCtlEvt& event) {
  SCR_TRACE(Tools::TraceInfo, "SScrServer::ActionOnScrFinishC",
            "() script finished and state == 'Connected' -> inform main FSM");
  StopTimer(endScriptTimer);
  StopTimer(userBusyStateTimer);
  RemoveHoldMusicFile();
  if (previousHost) previousHost->DecRef(__FILE__, __LINE__);
  previousHost = nullptr;
  int answer = 1;
  if (callHub) {
    if (dtmfDetectionArmed) {
      callHub->ScrStopDTMFDetection();
      dtmfDetectionArmed = false;
    }
    answer = QueueFinish(event, 0);
  }
  // The call goes on without its script: nothing asks the ended host again (its engine thread holds
  // the host until it has wound down), so it does not stay for the rest of the call.
  DeleteHost(currentHost, false);
  return answer;
}

int SScriptServer::ActOnScrPeerTerm(SPBXCtlEvt& event) {
  constexpr const char* name = "SScrServer::ActOnScrPeerTerm";
  const int reason = EventAs<SPBXCtlScriptPeerTerminateEvt>(event).result;
  if (!currentHost) return 1;
  SCR_TRACE(Tools::TraceInfo, name,
            "(" << static_cast<const void*>(event.GetLeg()) << ") terminate call with reason "
                << GetResultName(ToPBXResult(reason)));
  int answer = 0;
  if ((state == ScrStWaitForDisconn || state == ScrStDisconnPending) && !callHubKept && callHub &&
      callHub->ScrHasMachine()) {
    SCR_TRACE(Tools::TraceInfo3, name, "() workaround: disconnect originator after WaitForDisconnect");
    auto* disconnect = new SPBXCtlScriptDisconnectCallEvt(event.GetLeg());
    disconnect->value = reason;
    Queue(disconnect);
    answer = 1;
  }
  if (callHub && event.GetLeg() && event.GetLeg() == callHub->ScrOriginatingLeg() && !scriptFinished) {
    RestartTimer(endScriptTimer, shutdownTimeout * 1000LL);
  }
  ConfirmPendingReq(currentHost, reason == VkTCL::ResultSuccess ? VkTCL::ResultCallDisconnected : reason);
  if (reason == VkTCL::ResultReject) pendingResult = VkTCL::ResultReject;
  return answer;
}

void SScriptServer::OnWaitForEndScriptTimeout() {
  constexpr const char* name = "SScrServer::OnWaitForEndScriptTimeout";
  {
    SScriptLock lock(ScriptLockStore());
    SCR_TRACE(Tools::TraceWarning, name, "() **** End script timeout event ****");
    const bool previous = previousHost != nullptr;
    SScriptHostItf* host = previous ? previousHost : currentHost;
    const std::wstring user =
        previous ? (earlierScripts.empty() ? std::wstring() : earlierScripts.back().userName) : currentScript.userName;
    if (host) {
      SCR_TRACE(Tools::TraceWarning, name, "(" << user << ") script hung will will be terminated!");
      WriteWarningEvent(kEventScriptHung, user);
      host->EndScript();
      host->Delete(true);
      if (previous) {
        previousHost->DecRef(__FILE__, __LINE__);
        previousHost = nullptr;
      }
    }
  }
  DecRef(__FILE__, __LINE__);
}

}  // namespace PBXCtl
