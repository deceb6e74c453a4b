// The script-server side of a call hub: what the call control uses of the routing script that may
// run on the call. The operations reach the script server registered in the PBX services; without
// one the call behaves as for a user who has no script.
#pragma once

#include <string>
#include <vector>

#include "PBXControl/Services.h"
#include "PBXControl/script/ScriptRecords.h"
#include "velklib/Time.h"

namespace PBXCtl {

class SPBXCtlEvt;
class SPBXCtlHub;

class SScriptServer {
public:
  // Request states of the script that the call control reads.
  enum RequestState : int {
    ReqNone = 0, ReqConnectTo = 8, ReqConnected = 9, ReqWaitForDisconnect = 10, ReqHold = 12,
    ReqPlayMessageHold = 13, ReqGetDTMFHold = 14, ReqConnectToHold = 15
  };

  SScriptServer() = default;
  SScriptServer(const SScriptServer&) = delete;
  SScriptServer& operator=(const SScriptServer&) = delete;
  virtual ~SScriptServer() = default;

  // False only for an event id below 22.
  bool ProcessFSM(SPBXCtlEvt& event);
  // 0 when the script was started; 1 without a script server.
  int StartScript(int userId, const std::wstring& userName, const std::wstring& internalCalled,
                  const std::wstring& called);
  // False while the script waits for the disconnect: the script still holds the hub.
  bool RemoveCallHub();
  void SuspScriptExecution();
  void ResumeScriptExecution();
  void SetLastRecMsg(const std::wstring& fileName);
  void SetCLIMode(int mode);

  void GetCurrentScriptInfo(SScriptInfo& out) const;
  // 0 with the first run's record when the call ran more than one script, else 1.
  void GetFirstScriptInfo(int& answer, SScriptInfo& out) const;
  // 0 with the previous run's record when there is one.
  void GetPreviousScriptInfo(int& answer, SScriptInfo& out) const;

  // Fields of the running script the call control reads.
  void* scriptHost = nullptr;
  void* scriptCall = nullptr;
  int requestState = ReqNone;
  std::wstring connectedNumber;
  std::wstring connectedName;
  std::wstring lastRecMsg;

protected:
  // The hub as the services know it.
  virtual SPBXCtlHub* ScriptHub() = 0;
  // Stops the hub's machine and forgets it.
  virtual void StopHubMachine() = 0;
  virtual void ApplyCLIMode(int mode) = 0;
  virtual unsigned long ScriptTraceId() const = 0;

  std::vector<SScriptInfo> scriptRuns;

private:
  // The registered script server of this hub; null without one.
  SCtlScriptServerItf* Registered();
};

}  // namespace PBXCtl
