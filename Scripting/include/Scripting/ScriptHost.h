// The script host of one routing script: it has the user's script loaded, runs it on an engine thread
// of its own with the objects PBXCall, PBXUser and PBXScript, and answers the script's requests with
// the confirmations of SScriptHostItf, each of which stores the answer in the object that asked and
// releases the engine thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PBXControl/script/ScriptHostItf.h"
#include "PBXControl/script/ScriptServerItf.h"
#include "Scripting/DbgTimer.h"
#include "Scripting/SyncPointWithMonitoring.h"
#include "com/Dispatch.h"
#include "com/Unknown.h"
#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/Thread.h"
#include "velklib/ThreadPool.h"
#include "velklib/Timer.h"
#include "vbscript/HostObject.h"

namespace Vbs {
class SEngine;
struct SErrorInfo;
}

namespace Scripting {

class SPBXScriptCall;
class SPBXScriptUser;
class SPBXScript;
class SPBXScriptSite;
class SScriptManager;

class SScriptHost : public PBXCtl::SScriptHostItf, public Tools::SConnectionObject, public SDbgTimer {
public:
  VK_NOTIFIER(SScriptHost, OnCheckScriptActivityTimeout);

  // A calendar query on a pool thread; holds a reference on the host while it lives.
  class QueryIsOutlookBusy_SNotifierRef : public Tools::SNotifierFunction {
  public:
    explicit QueryIsOutlookBusy_SNotifierRef(SScriptHost* host);
    ~QueryIsOutlookBusy_SNotifierRef() override;
    void Notify(int first, int second) override;
  };
  class QueryIsOutOfOffice_SNotifierRef : public Tools::SNotifierFunction {
  public:
    explicit QueryIsOutOfOffice_SNotifierRef(SScriptHost* host);
    ~QueryIsOutOfOffice_SNotifierRef() override;
    void Notify(int first, int second) override;
  };

  // The run of the script on an engine thread (Algorithms of the engine thread in
  // ScriptEngineThread.cpp). Engine threads are kept for the next script once one has ended; a run
  // deletes itself when it has ended.
  class ScriptEngineThread : public Tools::SConnectionObject {
  public:
    explicit ScriptEngineThread(SScriptHost* host);
    ~ScriptEngineThread() override;
    // Hands the run to an idle engine thread, or a new one; false when no thread could be had (the
    // run is then the caller's to delete).
    bool Start();
    void Main();

  private:
    void Run(bool& parsed, bool& comInitialised, bool& reported);
    // The steps of Run. The script's objects and its site, linked to the host (which holds each) and
    // to `server`; the engine with the objects as its named items; the parse (false, traced, when it
    // failed); the run of the script's main once the host started it.
    Com::SComPtr<SPBXScriptSite> MakeScriptObjects(PBXCtl::SScriptServerItf* server);
    Vbs::SEngine& PrepareEngine(SPBXScriptSite& site);
    bool ParseScript(Vbs::SEngine& vbs);
    void RunMain(Vbs::SEngine& vbs);

    SScriptHost* host;
    // The last error the engine reported (the parse's, for its trace).
    std::shared_ptr<Vbs::SErrorInfo> lastError;
  };

  // How many engine threads the process may have ("MaxScriptEngineThreads" until set; 0 or less: the
  // default).
  static void SetEngineThreadBound(int bound);

  // Made by the script manager for `server` (a reference is taken on it).
  SScriptHost(PBXCtl::SScriptServerItf* server, SScriptManager* manager, unsigned long traceId);
  ~SScriptHost() override;

  // ---- SScriptHostItf ----
  PBXCtl::SScriptErr Initialize(int userId, const std::wstring& unused) override;
  PBXCtl::SScriptErr StartScript() override;
  PBXCtl::SScriptErr Reserved() override;
  PBXCtl::SScriptErr ConvertToCanonical(std::wstring& number) override;
  PBXCtl::SScriptErr CallTerminateConf(int result) override;
  PBXCtl::SScriptErr CallDisconnectConf(int result) override;
  PBXCtl::SScriptErr CallWaitForDiscConf(int result) override;
  PBXCtl::SScriptErr CallConnectToConf(const std::wstring& detectedDigit, int result) override;
  PBXCtl::SScriptErr CallPlayMessageConf(int result) override;
  PBXCtl::SScriptErr CallRecMessageConf(const std::wstring& detectedDigits, int result) override;
  PBXCtl::SScriptErr CallSendEMailConf(int result) override;
  PBXCtl::SScriptErr GetDtmfInputConf(const std::wstring& digits, int result) override;
  PBXCtl::SScriptErr CallHoldConf(int result) override;
  PBXCtl::SScriptErr CallActivateConf(int result) override;
  PBXCtl::SScriptErr CallIsOnHoldConf(int onHold) override;
  PBXCtl::SScriptErr GetCallingNumConf(const std::wstring& number) override;
  PBXCtl::SScriptErr GetCallingNameConf(const std::wstring& name) override;
  PBXCtl::SScriptErr SetCallingNumConf() override;
  PBXCtl::SScriptErr SetPostDialingDigitsConf() override;
  PBXCtl::SScriptErr SetCallingNameConf() override;
  PBXCtl::SScriptErr SetCLIModeConf() override;
  PBXCtl::SScriptErr CallGetCalledNumConf(const std::wstring& number) override;
  PBXCtl::SScriptErr CallIsInternalConf(int internal) override;
  PBXCtl::SScriptErr CallGLastRecMsgConf(const std::wstring& file) override;
  PBXCtl::SScriptErr CallGLastRecMsgLenConf(int length) override;
  PBXCtl::SScriptErr GetCallIdConf(int callId) override;
  PBXCtl::SScriptErr CallGetConnNumConf(const std::wstring& number) override;
  PBXCtl::SScriptErr CallGetConnNameConf(const std::wstring& name) override;
  PBXCtl::SScriptErr CallGetPCEConf(const PBXCtl::SPhoneCallInfo& entry) override;
  PBXCtl::SScriptErr CallSetPCEConf() override;
  PBXCtl::SScriptErr CallDelPCEConf(int result) override;
  PBXCtl::SScriptErr CallIsOrigDiscConf(int disconnected) override;
  PBXCtl::SScriptErr CallGetDialedNumConf(const std::wstring& number) override;
  PBXCtl::SScriptErr CallPostDialDigitsConf(const std::wstring& digits) override;
  PBXCtl::SScriptErr CallGetDeflAdrConf(const std::wstring& address) override;
  PBXCtl::SScriptErr GetPrevScriptsConf(const std::vector<PBXCtl::SScriptInfo>& scripts) override;
  PBXCtl::SScriptErr CallGetCallingDTConf(const std::wstring& deviceType) override;
  PBXCtl::SScriptErr CallGetCallTypeConf(const std::wstring& callType) override;
  PBXCtl::SScriptErr CallSetCallTypeConf(int value) override;
  PBXCtl::SScriptErr CallGetCallingDNConf(const std::wstring& deviceName) override;
  PBXCtl::SScriptErr UserIsLoggedInConf(bool loggedIn) override;
  PBXCtl::SScriptErr UserIsBusyConf(bool busy) override;
  PBXCtl::SScriptErr IsMatchingSitConf(int value) override;
  PBXCtl::SScriptErr UncondRedirConf(bool on) override;
  PBXCtl::SScriptErr UncondRedirNumConf(const std::wstring& number) override;
  PBXCtl::SScriptErr BusyRedirConf(bool on) override;
  PBXCtl::SScriptErr BusyRedirNumConf(const std::wstring& number) override;
  PBXCtl::SScriptErr DelayedRedirectConf(bool on) override;
  PBXCtl::SScriptErr DelayedRedirNumConf(const std::wstring& number) override;
  PBXCtl::SScriptErr DelayedRedirTOConf(int timeout) override;
  PBXCtl::SScriptErr VMailWelcomeMsgConf(const std::wstring& file) override;
  PBXCtl::SScriptErr VMailRecordingConf(bool on) override;
  PBXCtl::SScriptErr VoicemailRecTOConf(int timeout) override;
  PBXCtl::SScriptErr VMailEMailAddrConf(const std::wstring& address) override;
  PBXCtl::SScriptErr NumOfNewVMailsConf(int count) override;
  PBXCtl::SScriptErr UserPinConf(const std::wstring& pin) override;
  PBXCtl::SScriptErr UserDataFolderConf(const std::wstring& folder) override;
  PBXCtl::SScriptErr SetUncondRedirConf(bool done) override;
  PBXCtl::SScriptErr SetUncRedirNumConf(bool done) override;
  PBXCtl::SScriptErr SetBusyRedirConf(bool done) override;
  PBXCtl::SScriptErr SetBusyRedirNumConf(bool done) override;
  PBXCtl::SScriptErr SetDelayedRedirConf(bool done) override;
  PBXCtl::SScriptErr SetDelayedRedirNumConf(bool done) override;
  PBXCtl::SScriptErr SetDelayedRedTOConf(bool done) override;
  PBXCtl::SScriptErr SetVMailWelcMsgConf(bool done) override;
  PBXCtl::SScriptErr SetVMailRecConf(bool done) override;
  PBXCtl::SScriptErr SetVMailRecTOConf(bool done) override;
  PBXCtl::SScriptErr SetVMailEMailConf(bool done) override;
  PBXCtl::SScriptErr SetNumOfNewVMailsConf(bool done) override;
  PBXCtl::SScriptErr SetUserSetPinConf(bool done) override;
  PBXCtl::SScriptErr DataFolder(std::wstring& folder) override;
  PBXCtl::SScriptErr IsConfUserConf(bool conferenceUser) override;
  PBXCtl::SScriptErr GetUNByVanityNumConf(const std::vector<int>& userIds) override;
  PBXCtl::SScriptErr UserGetUsrIDConf(int userId) override;
  PBXCtl::SScriptErr UserGetNameConf(const std::wstring& name) override;
  PBXCtl::SScriptErr UserGetUTCBiasConf(int biasMinutes) override;
  PBXCtl::SScriptErr IsUserOrGrpBusyConf(int busyResult) override;
  PBXCtl::SScriptErr SendEmailExConf(int result) override;
  PBXCtl::SScriptErr CompareNumConf(int match) override;
  PBXCtl::SScriptErr UserGetRIEnabledConf(bool on) override;
  PBXCtl::SScriptErr UserSetRIEnabledConf(bool done) override;
  PBXCtl::SScriptErr UserGetRIServernameConf(const std::wstring& serverName) override;
  PBXCtl::SScriptErr UserSetRIServernameConf(bool done) override;
  PBXCtl::SScriptErr UserGetRIUsernameConf(const std::wstring& userName) override;
  PBXCtl::SScriptErr UserSetRIUsernameConf(bool done) override;
  PBXCtl::SScriptErr UserGetRIPasswordConf(const std::wstring& password) override;
  PBXCtl::SScriptErr UserSetRIPasswordConf(bool done) override;
  PBXCtl::SScriptErr UserGetRIFolderConf(const std::wstring& folder) override;
  PBXCtl::SScriptErr UserSetRIFolderConf(bool done) override;
  PBXCtl::SScriptErr UserGetRIUseSSLConf(bool on) override;
  PBXCtl::SScriptErr UserSetRIUseSSLConf(bool done) override;
  PBXCtl::SScriptErr UserGetRIUsePINConf(bool on) override;
  PBXCtl::SScriptErr UserSetRIUsePINConf(bool done) override;
  PBXCtl::SScriptErr UserGetRIPINConf(const std::wstring& pin) override;
  PBXCtl::SScriptErr UserSetRIPINConf(bool done) override;
  PBXCtl::SScriptErr UserGetRIUseFromAddrConf(bool on) override;
  PBXCtl::SScriptErr UserSetRIUseFromAddrConf(bool done) override;
  PBXCtl::SScriptErr UserGetEnablePCallConf(bool on) override;
  PBXCtl::SScriptErr UserSetEnablePCallConf(bool done) override;
  PBXCtl::SScriptErr UserGetPCallNumbersConf(const std::wstring& numbers) override;
  PBXCtl::SScriptErr UserSetPCallNumbersConf(bool done) override;
  PBXCtl::SScriptErr UserGetMobilePhoneNumberConf(const std::wstring& number) override;
  PBXCtl::SScriptErr UserSetMobilePhoneNumberConf(bool done) override;
  PBXCtl::SScriptErr UserGetEnableMobileExtensionsConf(bool on) override;
  PBXCtl::SScriptErr UserSetEnableMobileExtensionsConf(bool done) override;
  PBXCtl::SScriptErr UserGetMobileIdentificationNumbersConf(const std::wstring& numbers) override;
  PBXCtl::SScriptErr UserSetMobileIdentificationNumbersConf(bool done) override;
  PBXCtl::SScriptErr UploadFileConf(PBXCtl::SScriptErr code) override;
  void Delete(bool detach) override;
  void EndScript() override;
  PBXCtl::SScriptErr CallResultConf(int result) override;

  // ---- own virtual operations ----
  virtual void QueryIsOutlookBusy(int first, int second);
  virtual void QueryIsOutOfOffice(int first, int second);
  virtual void OnCheckScriptActivityTimeout();

  // ---- for the script objects and the site ----
  void Break();
  void CountTraceOutput();
  // The text of a script line (1 is the first) into `text`; unchanged beyond the script's end.
  void GetSourceLine(std::wstring& text, uint32_t line) const;
  bool IsOutlookBusy();
  bool IsOutOfOffice();
  bool IsCreateObjectAllowed() const { return createObjectAllowed; }
  const std::wstring& ScriptDescription() const { return scriptDescription; }
  // An object the script engine itself makes (Scripting.Dictionary, VBScript.RegExp), as an
  // automation object; null when the engine knows no such ProgID or does not run.
  Com::SComPtr<IDispatch> CreateEngineObject(const std::wstring& progId);
  // Whether the script may create the object (EnableCreateObject, the signature's right); a refusal
  // for want of the right writes its event.
  bool MayCreateObject(const std::wstring& progId, const char* traceName);
  PBXCtl::SScriptServerItf* ScriptServer() const { return scriptServer.load(std::memory_order_acquire); }
  unsigned long TraceId() const { return traceId; }
  bool IsEnded() const { return ended.load(std::memory_order_acquire); }
  bool IsEngineRunning() const { return engineRunning.load(std::memory_order_acquire); }
  HRESULT EngineResult() const { return engineResult.load(); }
  const std::wstring& ScriptText() const;
  SSyncPointWithMonitoring& ConfirmationPoint() { return syncConfirm; }

  // How long the Class_Terminate procedures of an ending script may run in all.
  static constexpr std::chrono::seconds kTerminateLimit{5};
  // The process-wide settings read at the first host's construction.
  static bool DebugScript();
  static bool ScriptBreakOnStartup();
  static bool UseSTAForScripts();

private:
  // Delivers a confirmation to one of the three objects: 1 when the object is gone or no request
  // waits for it (traced), else 0 after `deliver` stored the answer and released the script.
  template <class Object, class Deliver>
  PBXCtl::SScriptErr Confirm(Object* SScriptHost::*object, const char* name, Deliver deliver);
  bool CalendarQuestion(std::atomic<int>& cached, bool outlookBusy);
  void CalendarQuery(std::atomic<int>& cached, bool outlookBusy);
  // Drops the reference on the script server once (whoever comes first).
  void ReleaseScriptServer();
  void DumpScript();
  // The engine thread's hold on the engine, for EndScript from other threads.
  void SetEngine(Vbs::SEngine* engine);
  // Closes the engine and deletes it. It stays reachable for EndScript while its Class_Terminate
  // procedures run, and they are interrupted after kTerminateLimit.
  void CloseEngine();

  // Shared by the hosts of the same text: a host lives as long as its call, and each of thousands of
  // held calls would otherwise keep a copy of the routing script.
  std::shared_ptr<const std::wstring> script;
  std::atomic<PBXCtl::SScriptServerItf*> scriptServer;
  Tools::SThreadPool threadPool;
  int calendarTimeout;
  Tools::SSyncPoint syncCalendar;
  Tools::STimer timerActivity;
  unsigned maxActions;
  unsigned maxTraceActions;
  int timeFrameMs;
  std::atomic<unsigned> traceOutputsTotal{0};
  std::atomic<unsigned> traceOutputs{0};
  Vbs::SEngine* activeScript = nullptr;  // guarded by engineLock
  mutable std::mutex engineLock;
  SSyncPointWithMonitoring syncConfirm;
  // The objects; created and released by the engine thread, read by confirmations under objectLock.
  SPBXScriptCall* scriptCall = nullptr;
  SPBXScriptUser* scriptUser = nullptr;
  SPBXScript* scriptObject = nullptr;
  SPBXScriptSite* scriptSite = nullptr;
  std::mutex objectLock;
  Tools::SSyncPoint syncEngineReady;
  Tools::SSyncPoint syncStart;
  std::wstring scriptDescription;
  SScriptManager* scriptManager;
  std::wstring mailbox;
  bool createObjectAllowed = false;
  std::atomic<int> isOutlookBusy{-1};
  std::atomic<int> isOutOfOffice{-1};
  std::atomic<HRESULT> engineResult{0};
  std::atomic<bool> engineRunning{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> detached{false};
  std::atomic<bool> timerHoldsHost{false};
  unsigned long traceId;
  std::wstring userName;
};

}  // namespace Scripting
