/*
 * Links a call hub to the script server registered for it and keeps a history of the scripts that
 * ran on the call. Requests are passed on to the server, which is looked up afresh for each one,
 * and a missing server is tolerated. StartScript adds an entry to scriptRuns after a successful
 * start, newest last, and the script info getters read from that list. RemoveCallHub stops the
 * hub's machine unless the server still needs the hub.
 */
#include "PBXControl/ScriptServer.h"

#include <filesystem>

#include "PBXControl/CtlFsm.h"
#include "PBXControl/Events.h"
#include "velklib/Trace.h"

namespace PBXCtl {

#define SCR_TRACE(level, name, message) \
  VK_TRACE(level, TraceModule(), this, ScriptTraceId(), "SScriptServer::" name, message)

SCtlScriptServerItf* SScriptServer::Registered() {
  auto of = PBXServices().scriptServerOf;
  return of ? of(ScriptHub()) : nullptr;
}

// Without a server, events with an id from EvScrCallProc upwards count as taken and lower ones as
// not taken.
bool SScriptServer::ProcessFSM(SPBXCtlEvt& event) {
  if (SCtlScriptServerItf* server = Registered()) return server->ProcessFSM(event);
  return event.GetId() >= EvScrCallProc;
}

int SScriptServer::StartScript(int userId, const std::wstring& userName, const std::wstring& internalCalled,
                               const std::wstring& called) {
  SCtlScriptServerItf* server = Registered();
  if (!server) return 1;
  const int answer = server->StartScript(userId, userName, internalCalled, called);
  if (answer == 0) {
    SScriptInfo info;
    info.id = userId;
    info.userName = userName;
    info.calledInternalNumber = internalCalled;
    info.calledPublicNumber = called;
    // The previous run must be closed before the new one is added, as back() would be the new
    // entry afterwards.
    if (!scriptRuns.empty()) scriptRuns.back().endTime = Tools::STime();
    scriptRuns.push_back(info);
  }
  return answer;
}

bool SScriptServer::RemoveCallHub() {
  if (SCtlScriptServerItf* server = Registered()) {
    if (!server->RemoveCallHub()) {
      requestState = ReqWaitForDisconnect;
      SCR_TRACE(Tools::TraceInfo3, "RemoveCallHub", "() callhub NOT removed because of WaitForDisconnect");
      return false;
    }
  }
  StopHubMachine();
  return true;
}

void SScriptServer::SuspScriptExecution() {
  if (SCtlScriptServerItf* server = Registered()) server->SuspScriptExecution();
}

void SScriptServer::ResumeScriptExecution() {
  if (SCtlScriptServerItf* server = Registered()) server->ResumeScriptExecution();
}

void SScriptServer::SetLastRecMsg(const std::wstring& fileName) {
  // Only the last recording is kept for the script; the earlier one is not wanted any more.
  if (!lastRecMsg.empty() && lastRecMsg != fileName) {
    // The error_code form reports failure without throwing, so a file that is already gone does
    // not stop the update.
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(lastRecMsg), ec);
  }
  lastRecMsg = fileName;
  if (SCtlScriptServerItf* server = Registered()) server->SetLastRecMsg(fileName);
}

void SScriptServer::SetCLIMode(int mode) { ApplyCLIMode(mode); }

void SScriptServer::GetCurrentScriptInfo(SScriptInfo& out) const {
  if (!scriptRuns.empty()) out = scriptRuns.back();
}

void SScriptServer::GetFirstScriptInfo(int& answer, SScriptInfo& out) const {
  if (scriptRuns.size() > 1) {
    out = scriptRuns.front();
    answer = 0;
    return;
  }
  answer = 1;
  VK_TRACE(Tools::TraceInfo3, TraceModule(), this, ScriptTraceId(), "SScriptServer::GetFirstScriptInfo",
           "() only one script available");
}

void SScriptServer::GetPreviousScriptInfo(int& answer, SScriptInfo& out) const {
  if (scriptRuns.size() > 1) {
    // With three runs this is index 1, the second one; with two it equals the first.
    out = scriptRuns[scriptRuns.size() - 2];
    answer = 0;
    return;
  }
  answer = 1;
}

}  // namespace PBXCtl
