// The script server object: construction and destruction, what the call control calls (start,
// suspend, resume, removal, the last recording), the script records and the confirmation of the
// request a script waits for.
#include <algorithm>
#include <atomic>
#include <limits>
#include <filesystem>

#include "PBXControl/CtlHub.h"
#include "ScriptServerInternal.h"
#include "VkTCL/SettingNames.h"
#include "velklib/Config.h"
#include "velklib/Utf8.h"

namespace PBXCtl {

namespace {

std::atomic<unsigned> g_module{0};

void RemoveFile(const std::wstring& name) {
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(Tools::WideToUtf8(name)), ec);
}

}  // namespace

unsigned ScriptTraceModule() {
  unsigned m = g_module.load(std::memory_order_acquire);
  if (m == 0) {
    m = Tools::TraceRegisterModule(VkTCL::TraceTag::Script, VkTCL::TraceTag::DefaultLevel);
    g_module.store(m, std::memory_order_release);
  }
  return m;
}

SScriptServer::SScriptServer() {
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  auto read = [&](const char* name, int def) {
    const int v = options.GetNumValue(name, -1);
    return v == -1 ? def : v;
  };
  shutdownTimeout = read("MaxScriptShutdownTimeout", 30);
  recursionLimit = read("MaxScriptRecursionNumber", 10);
  holdOverlayVolume = read("MasterVolumeForHoldOverlay", 20);
  busyStateCacheTime = read("IsUserBusyStateTimeout", 5);
  Transition(0, EvScrStart);  // the table exists before the first script runs
  VK_TRACE(Tools::TraceInfo3, ScriptTraceModule(), this, 0, "SScrServer::SScriptServer",
           "() shutdown timeout=" << shutdownTimeout << ", recursion number=" << recursionLimit);
}

SScriptServer::~SScriptServer() {
  if (holdMusicFileId != 0) {
    OnHoldFileMgr::SOnHoldFileManagerItf* music = PBXServices().holdMusic;
    if (music && music->RemoveOnHoldFile(holdMusicFileId) == 0) holdMusicFileId = 0;
  }
  if (currentHost) currentHost->DecRef(__FILE__, __LINE__);
  if (previousHost) previousHost->DecRef(__FILE__, __LINE__);
  currentHost = previousHost = nullptr;
  if (!lastRecMsg.empty() && !lastRecMsgCopy.empty()) {
    RemoveFile(lastRecMsg);
    RemoveFile(lastRecMsgCopy);
  }
  // Stopping releases nothing here: a running timer would still hold a reference on this object.
  for (Tools::SOnDemandTimer* t : {&waitForDisconnectTimer, &endScriptTimer, &dtmfInputTimer, &userBusyStateTimer})
    t->Stop(true);
  VK_TRACE(Tools::TraceInfo3, ScriptTraceModule(), this, 0, "SScrServer::~SScriptServer", "()");
}

SCtlScriptServerItf* SScriptServer::Registered() {
  auto of = PBXServices().scriptServerOf;
  return of ? of(ScriptHub()) : nullptr;
}

// ---- the call control's side ----------------------------------------------------------------------

bool SScriptServer::HasScriptHost() {
  if (SCtlScriptServerItf* stand = Registered()) return stand->HasScriptHost();
  return IsScriptRunning();
}

bool SScriptServer::HasScriptCall() {
  if (SCtlScriptServerItf* stand = Registered()) return stand->HasScriptCall();
  return IsWaitingForConnectTo();
}

int SScriptServer::StartScript(int userId, const std::wstring& userName, const std::wstring& calledInternal,
                               const std::wstring& calledPublic) {
  SCR_TRACE(Tools::TraceInfo, "SScrServer::StartScript",
            "(" << userId << ", " << userName << ", " << calledInternal << ", " << calledPublic << ")");
  SScriptLock lock(ScriptLockStore());
  if (SCtlScriptServerItf* stand = Registered()) {
    const int answer = stand->StartScript(userId, userName, calledInternal, calledPublic);
    if (answer == 0) {
      // The stand-in runs no machine: keep the records as a real start would.
      if (currentScript.id != 0) {
        currentScript.endTime = Tools::STime();
        currentScript.finished = true;
        earlierScripts.push_back(currentScript);
      }
      currentScript = SScriptInfo();
      currentScript.id = userId;
      currentScript.userName = userName;
      currentScript.calledInternalNumber = calledInternal;
      currentScript.calledPublicNumber = calledPublic;
    }
    return answer;
  }
  const bool hadHub = callHub != nullptr;
  if (!callHub) callHub = OwnCallHub();
  if (!callHub || userId == 0) {
    if (!hadHub) callHub = nullptr;
    return 1;
  }
  SPBXCtlScriptStartEvt start(callHub->ScrOriginatingLeg());
  start.value = userId;
  start.text1 = userName;
  start.text2 = calledInternal;
  start.text3 = calledPublic;
  if (ProcessFSM(start) && state != ScrStIdle) {
    currentScript.startTime = Tools::STime();
    return 0;
  }
  callHub = nullptr;
  return 1;
}

void SScriptServer::SuspScriptExecution() {
  SScriptLock lock(ScriptLockStore());
  if (SCtlScriptServerItf* stand = Registered()) return stand->SuspScriptExecution();
  waitForDisconnectTimer.Suspend();
  suspended = true;
  SCR_TRACE(Tools::TraceInfo3, "SScrServer::SuspScriptExecution", "()");
}

void SScriptServer::ResumeScriptExecution() {
  SScriptLock lock(ScriptLockStore());
  if (SCtlScriptServerItf* stand = Registered()) return stand->ResumeScriptExecution();
  suspended = false;
  if (sleepPoint.IsWaiting()) sleepPoint.Signal();
  waitForDisconnectTimer.Resume();
  SCR_TRACE(Tools::TraceInfo3, "SScrServer::ResumeScriptExecution", "()");
}

bool SScriptServer::RemoveCallHub() {
  SScriptLock lock(ScriptLockStore());
  if (SCtlScriptServerItf* stand = Registered()) return stand->RemoveCallHub();
  if (state == ScrStWaitForDisconn) {
    callHubKept = true;
    SCR_TRACE(Tools::TraceInfo3, "SScrServer::RemoveCallHub", "() callhub NOT removed because of WaitForDisconnect");
  } else {
    if (callHub && machineReferenced && callHub->ScrHasMachine()) callHub->ScrMachineDecRef();
    machineReferenced = false;
    callHub = nullptr;
  }
  return !callHubKept;
}

void SScriptServer::SetLastRecMsg(const std::wstring& fileName) {
  SScriptLock lock(ScriptLockStore());
  if (SCtlScriptServerItf* stand = Registered()) stand->SetLastRecMsg(fileName);
  SetLastRecording(fileName);
}

void SScriptServer::SetLastRecording(const std::wstring& fileName) {
  if (fileName.empty()) return;
  // Only the last recording is kept for the script; the earlier one and its copy are not wanted.
  if (!lastRecMsg.empty() && lastRecMsg != fileName) {
    RemoveFile(lastRecMsg);
    lastRecMsg.clear();
  }
  if (!lastRecMsgCopy.empty()) {
    RemoveFile(lastRecMsgCopy);
    lastRecMsgCopy.clear();
  }
  lastRecMsg = fileName;
}

// ---- script records -------------------------------------------------------------------------------

int SScriptServer::GetCurrentScriptInfo(SScriptInfo& out) {
  if (currentScript.id == 0) {
    SCR_TRACE(Tools::TraceInfo3, "SScrServer::GetCurrentScriptInfo", "() no current script available");
    return 1;
  }
  out = currentScript;
  SCR_TRACE(Tools::TraceInfo3, "SScrServer::GetCurrentScriptInfo", "() return " << out);
  return 0;
}

int SScriptServer::GetPreviousScriptInfo(SScriptInfo& out) {
  if (earlierScripts.empty()) {
    SCR_TRACE(Tools::TraceInfo3, "SScrServer::GetPreviousScriptInfo", "() no previous script available");
    return 1;
  }
  out = earlierScripts.back();
  SCR_TRACE(Tools::TraceInfo3, "SScrServer::GetPreviousScriptInfo", "() return " << out);
  return 0;
}

int SScriptServer::GetFirstScriptInfo(SScriptInfo& out) {
  if (earlierScripts.empty()) {
    SCR_TRACE(Tools::TraceInfo3, "SScrServer::GetFirstScriptInfo", "() only one script available");
    return 1;
  }
  out = earlierScripts.front();
  SCR_TRACE(Tools::TraceInfo3, "SScrServer::GetFirstScriptInfo", "() return " << out);
  return 0;
}

int SScriptServer::GetPrevScriptsReq() {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  Confirm([&](SScriptHostItf& h) { return h.GetPrevScriptsConf(earlierScripts); });
  return 0;
}

int SScriptServer::SetScriptError(const SScriptErrorInfo&) {
  SScriptLock lock(ScriptLockStore());
  // Reported to the call control when the script ends: the call ends as routing failed.
  pendingResult = VkTCL::ResultCallRoutingFailed;
  return 0;
}

// ---- the fixed answers ----------------------------------------------------------------------------

int SScriptServer::UserSetRIPasswordReq(const std::wstring&) { return ScriptErr::NotImplemented; }
int SScriptServer::UserSetPCallNumbersReq(const std::wstring&) { return ScriptErr::NotImplemented; }
int SScriptServer::UserSetMobilePhoneNumberReq(const std::wstring&) { return ScriptErr::NotImplemented; }
int SScriptServer::UserSetEnableMobileExtensionsReq(bool) { return ScriptErr::NotImplemented; }
int SScriptServer::UserSetMobileIdentificationNumbersReq(const std::wstring&) { return ScriptErr::NotImplemented; }

// ---- confirming the pending request ----------------------------------------------------------------

void SScriptServer::ConfirmPendingReq(SScriptHostItf* host, int result) {
  constexpr const char* name = "SScrServer::ConfirmPendingReq";
  if (!host) {
    SCR_TRACE(Tools::TraceWarning, name,
              "(" << static_cast<const void*>(host) << ", " << CallResultText(result)
                  << ") invalid script host -> script finished!");
    SPBXCtlScriptFinishedEvt finish(callHub ? callHub->ScrOriginatingLeg() : nullptr);
    ProcessFSM(finish);
    return;
  }
  const std::string res = std::string("(").append(CallResultText(result));
  const int shortResult = ToPBXResultShort(result);
  const int fullResult = ToPBXResult(result);
  auto confirmPlay = [&] {
    host->CallPlayMessageConf(result == VkTCL::ResultScriptActionTimeout ? PBXRes::Success : shortResult);
  };
  auto confirmDigits = [&] {
    StopTimer(dtmfInputTimer);
    dtmfInputTimeout = -1;
    host->GetDtmfInputConf(digits, shortResult);
  };
  switch (state) {
    case ScrStIdle:
      SCR_TRACE(Tools::TraceInfo, name, res << ") do nothing!");
      StopTimer(endScriptTimer);
      break;
    case ScrStRunning:
      SCR_TRACE(Tools::TraceInfo, name, res << ") script in state 'Running' -> nothing to confirm!");
      break;
    case ScrStCallProceeding:
      SCR_TRACE(Tools::TraceInfo, name, res << ") confirming CallProceeding");
      Confirm([](SScriptHostItf& h) { return h.CallResultConf(PBXRes::OriginatorDisconnected); });
      break;
    case ScrStAlerting:
      SCR_TRACE(Tools::TraceInfo, name, res << ") confirming Alerting");
      Confirm([](SScriptHostItf& h) { return h.CallResultConf(PBXRes::OriginatorDisconnected); });
      break;
    case ScrStIsUserBusy:
      SCR_TRACE(Tools::TraceInfo, name, res << ") confirming IsUserBusy");
      host->UserIsBusyConf(true);
      break;
    case ScrStPlayMessage:
      SCR_TRACE(Tools::TraceInfo, name, res << ") confirming PlayMessage");
      confirmPlay();
      break;
    case ScrStRecordMessage:
      SCR_TRACE(Tools::TraceInfo, name, res << ") RecordMessage will be confirmed by RecMsgDone event");
      break;
    case ScrStGetDTMFInfo:
      SCR_TRACE(Tools::TraceInfo, name, res << ") confirming GetDTMFInput");
      confirmDigits();
      break;
    case ScrStConnectTo:
      SCR_TRACE(Tools::TraceInfo, name, res << ") confirming ConnectTo");
      host->CallConnectToConf(digits, fullResult);
      break;
    case ScrStConnected:
      SCR_TRACE(Tools::TraceInfo, name, res << ") script in state 'Connected' -> nothing to confirm!");
      break;
    case ScrStWaitForDisconn:
      SCR_TRACE(Tools::TraceInfo, name, res << ") confirming WaitForDisconnect");
      StopTimer(waitForDisconnectTimer);
      host->CallWaitForDiscConf(shortResult);
      break;
    case ScrStDisconnPending:
      SCR_TRACE(Tools::TraceInfo, name, res << ") confirming DisconnectPending");
      host->CallDisconnectConf(PBXRes::Success);
      break;
    case ScrStOnHold:
      SCR_TRACE(Tools::TraceInfo, name, res << ") confirming Hold");
      host->CallHoldConf(result != VkTCL::ResultSuccess ? PBXRes::Failure : PBXRes::Success);
      break;
    case ScrStOnHoldPlayMsg:
      SCR_TRACE(Tools::TraceInfo, name, res << ") confirming PlayMessage during hold");
      RemoveOverlay();
      confirmPlay();
      break;
    case ScrStOnHoldGetDTMFI:
      SCR_TRACE(Tools::TraceInfo, name, res << ") confirming GetDTMFInfo during hold");
      RemoveOverlay();
      confirmDigits();
      break;
    case ScrStOnHoldConnectTo:
      SCR_TRACE(Tools::TraceInfo, name, res << ") confirming ConnnectTo during hold");
      RemoveOverlay();
      host->CallConnectToConf(digits, fullResult);
      break;
    case ScrStDisconnectCall:
      SCR_TRACE(Tools::TraceInfo, name, res << ") confirming DisconnectCall");
      host->CallDisconnectConf(result == VkTCL::ResultFailure ? PBXRes::Failure : PBXRes::Success);
      break;
    case ScrStTerminateCall:
      SCR_TRACE(Tools::TraceInfo, name, res << ") confirming TerminateCall");
      host->CallTerminateConf(result == VkTCL::ResultFailure ? PBXRes::Failure : PBXRes::Success);
      break;
    default:
      SCR_TRACE(Tools::TraceWarning, name, res << ") unknown state for confirm!");
      break;
  }
  if (result == VkTCL::ResultOriginatorDisconnected) {
    // A script that sleeps must notice that its caller has gone.
    suspended = false;
    if (sleepPoint.IsWaiting()) sleepPoint.Signal();
  }
  digits.clear();
  abortDigits.clear();
}

// ---- helpers --------------------------------------------------------------------------------------

VkTCL::STclCall* SScriptServer::OrigLeg() { return callHub ? callHub->ScrOriginatingLeg() : nullptr; }

bool SScriptServer::StopTimer(Tools::SOnDemandTimer& timer) {
  // A paused timer (the script is suspended) is out of the timer list but still holds its reference.
  const bool paused = timer.GetState() == Tools::STimer::Paused;
  if (!timer.Stop(false) && !paused) return false;
  DecRef(__FILE__, __LINE__);
  return true;
}

void SScriptServer::StartTimer(Tools::SOnDemandTimer& timer, int64_t milliseconds) {
  IncRef(__FILE__, __LINE__);
  // A script's time-out in seconds may be far beyond what a timer counts in milliseconds.
  timer = Tools::STimeInterval(std::clamp<int64_t>(milliseconds, 1, std::numeric_limits<int32_t>::max()));
}

void SScriptServer::RestartTimer(Tools::SOnDemandTimer& timer, int64_t milliseconds) {
  StopTimer(timer);
  StartTimer(timer, milliseconds);
}

void SScriptServer::RemoveHoldMusicFile() {
  if (holdMusicFileId == 0) return;
  OnHoldFileMgr::SOnHoldFileManagerItf* music = PBXServices().holdMusic;
  if (music && music->RemoveOnHoldFile(holdMusicFileId) == 0) holdMusicFileId = 0;
}

void SScriptServer::DeleteHost(SScriptHostItf*& host, bool detach) {
  if (!host) return;
  SScriptHostItf* h = host;
  host = nullptr;
  h->Delete(detach);
  h->DecRef(__FILE__, __LINE__);
}

bool SScriptServer::Queue(SPBXCtlEvt* event) {
  if (!callHub) {
    delete event;
    return false;
  }
  return callHub->ScrQueueEvent(event);
}

void SScriptServer::RemoveOverlay() {
  VkTCL::STclCall* consumer = callHub ? callHub->ScrHoldMusicConsumer() : nullptr;
  OnHoldFileMgr::SOnHoldFileManagerItf* music = PBXServices().holdMusic;
  if (consumer && music) music->RemoveOverlaySrc(consumer);
}

std::wstring SScriptServer::FilterDigits(const std::wstring& received) const {
  std::wstring kept;
  for (wchar_t c : received)
    if (abortDigits.find(c) != std::wstring::npos) kept += c;
  return kept;
}

}  // namespace PBXCtl
