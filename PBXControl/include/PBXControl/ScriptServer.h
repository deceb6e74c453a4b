// The script server of a call: every call hub is one. The routing script of the call acts on it
// through SScriptServerItf; each request runs under the call lock, is answered at once through the
// script host's confirmation or becomes an event of the script server's own state machine, whose
// actions hand the work to the call-control machine and answer the script when that reports back.
// The call control starts, suspends, resumes and ends scripts and feeds the "Done" events in.
//
// A stand-in installed in the PBX services' script-server slot (tests) takes the call-control side's
// calls instead; production installs none.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "PBXControl/script/ScriptCallHub.h"
#include "PBXControl/script/ScriptRecords.h"
#include "PBXControl/script/ScriptServerItf.h"
#include "seam/Services.h"
#include "velklib/Lock.h"
#include "velklib/OnDemandTimer.h"
#include "velklib/Timer.h"

namespace CDS {
class SCDSManager;
}
namespace SConfigStore::STarvoServer {
class CMUserEntry;
}

namespace PBXCtl {

class SPBXCtlEvt;
class SPBXCtlHub;
class SScriptHostItf;
class SScriptLock;

// States of the script-server machine.
enum ScriptState : int {
  ScrStIdle = 0, ScrStRunning, ScrStCallProceeding, ScrStAlerting, ScrStIsUserBusy, ScrStPlayMessage,
  ScrStRecordMessage, ScrStGetDTMFInfo, ScrStConnectTo, ScrStConnected, ScrStWaitForDisconn,
  ScrStDisconnPending, ScrStOnHold, ScrStOnHoldPlayMsg, ScrStOnHoldGetDTMFI, ScrStOnHoldConnectTo,
  ScrStDisconnectCall, ScrStTerminateCall, ScrStCount
};

// The results a script sees (its type library's PBXResult).
namespace PBXRes {
enum : int {
  Success = 0, Failure = 1, Timeout = 2, NormalCallClearing = 3, DestinationBusy = 4, Reject = 5, Canceled = 6,
  Transferred = 7, JoinedConference = 8, NoAnswer = 9, TooLate = 10, DirectCallImpossible = 11, WrongNumber = 12,
  ConnectToCallerImpossible = 13, DestinationUnreachable = 14, WrongDTMFDigit = 15, RedirectionNotPossible = 16,
  CallIgnored = 17, NoChannelAvailable = 18, NetworkCongestion = 19, IncompatibleDestination = 20,
  NumberChanged = 21, OriginatorDisconnected = 22, DestinationScriptStarted = 23, CallDeflected = 24,
  PermissionDenied = 25
};
}  // namespace PBXRes

// The trace module of the script server ("SrvScript ").
unsigned ScriptTraceModule();

// The trace form of a script's mail.
std::ostream& PrintEMailRequest(std::ostream& out, const SEMailRequest& mail);

class SScriptServer : public SScriptServerItf {
public:
  using Action = int (SScriptServer::*)(SPBXCtlEvt&);
  // One entry of the machine's table.
  struct STransition {
    int n = 2;
    int next[5] = {0, 0, 0, 0, 0};
    Action action = nullptr;
  };

  SScriptServer();
  SScriptServer(const SScriptServer&) = delete;
  SScriptServer& operator=(const SScriptServer&) = delete;

  // ---- what the call control calls ----
  // Runs one script event (ids 22-47) through the machine; false only outside that range.
  bool ProcessFSM(SPBXCtlEvt& event);
  // 0 when the user's script started on this call, 1 otherwise.
  int StartScript(int userId, const std::wstring& userName, const std::wstring& calledInternal,
                  const std::wstring& calledPublic);
  void SuspScriptExecution();
  void ResumeScriptExecution();
  // False while the script waits for the disconnect and keeps the hub; the caller stops the hub's
  // machine when it answers true.
  bool RemoveCallHub();
  void SetLastRecMsg(const std::wstring& fileName);
  // Answers the request the script waits for in the current state.
  void ConfirmPendingReq(SScriptHostItf* host, int result);
  // 0 with the running script's record; 1 when no script ran.
  int GetCurrentScriptInfo(SScriptInfo& out);
  // A script runs (its host exists).
  bool IsScriptRunning() const { return currentHost != nullptr; }
  // The script waits for the outcome of its connect-to.
  bool IsWaitingForConnectTo() const { return state == ScrStConnectTo || state == ScrStOnHoldConnectTo; }
  // As the call control sees them: the stand-in's answers when one is registered.
  bool HasScriptHost();
  bool HasScriptCall();
  int GetScriptState() const { return state; }

  // The party the script connected the call to; the transfer sets them to the moved party.
  std::wstring connectedNumber;
  std::wstring connectedName;

  // ---- SScriptServerItf ----
  int CCallProceedingReq() override;
  int CallAlertingReq() override;
  int CallSkipAlertingReq() override;
  int CallTerminateReq(int cause) override;
  int CallDisconnectReq(int cause) override;
  int CallWaitForDiscReq(int timeoutSeconds) override;
  int CallConnectToReq(const std::wstring& destinations, int timeoutSeconds, bool proceedWithDestScript,
                       const std::wstring& alertTone, const std::wstring& abortDigits,
                       unsigned allowedDeviceTypes) override;
  int CallPlayMessageReq(const std::wstring& file, int skipSeconds, bool repeatAfterHold, int ownerUserId,
                         const std::wstring& ownerUserName) override;
  int CallRecMessageReq(int timeoutMs, int stopAfterSilenceMs, const std::wstring& stopDigitMask) override;
  int CallSendEMailReq(const std::wstring& address, const std::wstring& subject, const std::wstring& body,
                       bool attachRecording) override;
  int GetDtmfInputReq(const std::wstring& prompt, int skipSeconds, int repetitions, int intervalSeconds,
                      const std::wstring& digitMask, int timeoutSeconds, bool repeatAfterHold, int ownerUserId,
                      const std::wstring& ownerUserName) override;
  int CallHoldReq(const std::wstring& holdMusicFile) override;
  int CallActivateReq() override;
  int CallIsOnHoldReq() override;
  int GetCallingNumReq() override;
  int SetCallingNumReq(const std::wstring& number) override;
  int SetCLIMode(int mode) override;
  int CallGetCalledNumReq(bool canonical) override;
  int CallIsInternalReq() override;
  int CallGetCallingNameReq() override;
  int SetCallingName(const std::wstring& name) override;
  int CallGLastRecMsg() override;
  int CallGLastRecMsgLen() override;
  int GetCallIdReq() override;
  int CallGetConnNumReq() override;
  int CallGetConnNameReq() override;
  int CallGetPCEReq() override;
  int CallSetPCEReq(const SPhoneCallInfo& entry) override;
  int CallDelPCEReq() override;
  int GetPrevScriptsReq() override;
  int CallGetCallingDTReq() override;
  int CallGetCallTypeReq() override;
  int CallSetCallTypeReq(const std::wstring& callType) override;
  int CallIsOrigDiscRq() override;
  int CallGetDialedNumReq() override;
  int SetPostDialingDigits(const std::wstring& digits) override;
  int CallPostDialDigitsReq() override;
  int CallGetDeflAdrReq() override;
  int CallGetCallingDNReq() override;
  int CallSleepReq(int milliseconds) override;
  int UserIsLoggedInReq() override;
  int UserIsBusyReq() override;
  int IsMatchingSit(int situation) override;
  int UncondRedirReq() override;
  int UncondRedirNumReq() override;
  int BusyRedirReq() override;
  int BusyRedirNumReq() override;
  int DelayedRedirectReq() override;
  int DelayedRedirNumReq() override;
  int DelayedRedirTOReq() override;
  int VMailWelcomeMsgReq() override;
  int VMailRecordingReq() override;
  int VoicemailRecTOReq() override;
  int VMailEMailAddrReq() override;
  int NumOfNewVMailsReq() override;
  int UserPinReq() override;
  int UserDataFolderReq() override;
  int SetUncondRedirReq(bool on) override;
  int SetUncRedirNumReq(const std::wstring& number) override;
  int SetBusyRedirReq(bool on) override;
  int SetBusyRedirNumRq(const std::wstring& number) override;
  int SetDelayedRedirReq(bool on) override;
  int SetDelayedRedirNumRq(const std::wstring& number) override;
  int SetDelayedRedTORq(int timeout) override;
  int SetVMailWelcMsgReq(const std::wstring& file) override;
  int SetVMailRecReq(bool on) override;
  int SetVMailRecTOReq(int timeout) override;
  int SetVMailEMailReq(const std::wstring& address) override;
  int SetNumOfNewVMailsReq(int count) override;
  int SetUserSetPinReq(const std::wstring& pin) override;
  void DataFolder(std::wstring& folder) override;
  void GetAudioFileLength(const std::wstring& file, int& lengthSeconds) override;
  const SScriptInfo& GetScriptInfo() override { return currentScript; }
  int IsConfUserReq() override;
  int GetUNByVanityNum(const std::wstring& vanityNumber) override;
  int UserGetUsrIDRq() override;
  int UserGetNameRq() override;
  int UserGetUTCBias() override;
  int IsUserOrGrpBusyReq(const std::wstring& number) override;
  int SendEmailReqEx(const SEMailRequest& mail) override;
  int UserGetRIEnabledReq() override;
  int UserSetRIEnabledReq(bool on) override;
  int UserGetRIServernameReq() override;
  int UserSetRIServernameReq(const std::wstring& serverName) override;
  int UserGetRIUsernameReq() override;
  int UserSetRIUsernameReq(const std::wstring& userName) override;
  int UserGetRIPasswordReq() override;
  int UserSetRIPasswordReq(const std::wstring& password) override;
  int UserGetRIFolderReq() override;
  int UserSetRIFolderReq(const std::wstring& folder) override;
  int UserGetRIUseSSLReq() override;
  int UserSetRIUseSSLReq(bool on) override;
  int UserGetRIUsePINReq() override;
  int UserSetRIUsePINReq(bool on) override;
  int UserGetRIPINReq() override;
  int UserSetRIPINReq(const std::wstring& pin) override;
  int UserGetRIUseFromAddrReq() override;
  int UserSetRIUseFromAddrReq(bool on) override;
  int UserGetEnablePCallReq() override;
  int UserSetEnablePCallReq(bool on) override;
  int UserGetPCallNumbersReq() override;
  int UserSetPCallNumbersReq(const std::wstring& numbers) override;
  int UserGetMobilePhoneNumberReq() override;
  int UserSetMobilePhoneNumberReq(const std::wstring& number) override;
  int UserGetEnableMobileExtensionsReq() override;
  int UserSetEnableMobileExtensionsReq(bool on) override;
  int UserGetMobileIdentificationNumbersReq() override;
  int UserSetMobileIdentificationNumbersReq(const std::wstring& numbers) override;
  int OnScriptFinished(SScriptHostItf* host) override;
  int SetScriptError(const SScriptErrorInfo& error) override;
  int GetPreviousScriptInfo(SScriptInfo& out) override;
  int GetFirstScriptInfo(SScriptInfo& out) override;
  int ConvertToCanonical(std::wstring& number) override;
  int CompareNumReq(const std::wstring& number, const std::wstring& list) override;
  int UploadFileReq(const SUploadFileParams& params) override;

  // ---- own handlers (timers and the hold-music overlay) ----
  virtual void OnDTMFInputTimeout();
  virtual void OnUserBusyStateTimeout();
  virtual void OnOverlayPlayMessageDone(int connectionId, int completed);
  virtual void OnWaitForDisconnectTimeout();
  virtual void OnWaitForEndScriptTimeout();
  VK_NOTIFIER(SScriptServer, OnDTMFInputTimeout);
  VK_NOTIFIER(SScriptServer, OnUserBusyStateTimeout);
  VK_NOTIFIER(SScriptServer, OnOverlayPlayMessageDone);
  VK_NOTIFIER(SScriptServer, OnWaitForDisconnectTimeout);
  VK_NOTIFIER(SScriptServer, OnWaitForEndScriptTimeout);

  // ---- tables ----
  static int ToPBXResult(int callResult);
  static int ToPBXResultShort(int callResult);
  // The cause index a script object passes for a terminate or disconnect, as a call result.
  static int ToCallResult(int cause);
  static const char* GetResultName(int pbxResult);
  static std::ostream& PrintFileCategory(std::ostream& out, int category);
  static std::ostream& PrintUploadFileParams(std::ostream& out, const SUploadFileParams& params);
  static std::ostream& PrintDeviceTypes(std::ostream& out, unsigned types);
  static std::ostream& PrintUserBusyState(std::ostream& out, int busyState);
  static std::ostream& PrintScriptState(std::ostream& out, int state);
  // Drops tabs, line feeds, carriage returns, backspaces and (unless kept) blanks.
  static std::wstring StripWhitespace(const std::wstring& text, bool keepSpaces);
  // The data folder of a user whose script path (or name) is `baseName`, below the users' root
  // (the server's user-data folder, ending with a separator).
  static std::wstring UserDataFolderFor(const std::wstring& baseName);
  static std::wstring UsersDataRoot();
  // The machine's table, built once.
  static const STransition& Transition(int state, int event);

  // ---- the machine's actions ----
  int ActionOnFSMError(SPBXCtlEvt& event);
  // Lifecycle.
  int ActionOnScrStart(SPBXCtlEvt& event);
  int ActionOnStartNewScr(SPBXCtlEvt& event);
  int ActionOnScrFinish(SPBXCtlEvt& event);
  int ActionOnScrFinishC(SPBXCtlEvt& event);
  int ActOnScrPeerTerm(SPBXCtlEvt& event);
  // Call control.
  int ActionOnScrCallProc(SPBXCtlEvt& event);
  int ActOnScrCallProcDone(SPBXCtlEvt& event);
  int ActOnScrCProcBreak(SPBXCtlEvt& event);
  int ActionOnScrAlerting(SPBXCtlEvt& event);
  int ActOnScrAlertingDone(SPBXCtlEvt& event);
  int ActOnScrAlertingBreak(SPBXCtlEvt& event);
  int ActionOnScrConTo(SPBXCtlEvt& event);
  int ActOnScrConToBreak(SPBXCtlEvt& event);
  int ActOnScrConToDone(SPBXCtlEvt& event);
  int ActionOnScrWaitForDisc(SPBXCtlEvt& event);
  int ActOnScrWaitForDiscTout(SPBXCtlEvt& event);
  int ActOnScrWaitFDiscToutDiscard(SPBXCtlEvt& event);
  int ActOnScrWaitFDiscBreak(SPBXCtlEvt& event);
  int ActionOnScrHold(SPBXCtlEvt& event);
  int ActOnScrHoldDone(SPBXCtlEvt& event);
  int ActOnScrHoldBreak(SPBXCtlEvt& event);
  int ActionOnScrActivate(SPBXCtlEvt& event);
  int ActOnScrActivateDone(SPBXCtlEvt& event);
  int ActOnScrActivateBreak(SPBXCtlEvt& event);
  int ActionOnScrDiscCall(SPBXCtlEvt& event);
  int ActionOnScrTermCall(SPBXCtlEvt& event);
  int ActOnScrTermCallBreak(SPBXCtlEvt& event);
  // Media.
  int ActionOnScrPlayMsg(SPBXCtlEvt& event);
  int ActionOnScrPlayMsgInH(SPBXCtlEvt& event);
  int ActScrPlayMsgBreak(SPBXCtlEvt& event);
  int ActOnScrPlayMsgDon(SPBXCtlEvt& event);
  int ActOnScrPMsgDoneGDI(SPBXCtlEvt& event);
  int ActionOnScrRecMsg(SPBXCtlEvt& event);
  int ActScrRecMsgBreak(SPBXCtlEvt& event);
  int ActOnScrRecMsgDone(SPBXCtlEvt& event);
  int ActOnScrGetDTMFInp(SPBXCtlEvt& event);
  int ActOnScrDTMFBreak(SPBXCtlEvt& event);
  int ActOnScrGetDTMFID(SPBXCtlEvt& event);
  int ActOnScrGetDTMFIDScrRun(SPBXCtlEvt& event);
  int ActOnScrGetDTMFIDInConTo(SPBXCtlEvt& event);
  int ActOnScrGetDTMFIDInRecM(SPBXCtlEvt& event);
  int ActionOnScrGetDTMFInfHld(SPBXCtlEvt& event);
  int ActOnScrGetDTMFIDInHold(SPBXCtlEvt& event);
  int ActionOnScrIsUserBusy(SPBXCtlEvt& event);
  int ActOnScrIsUserBusyDone(SPBXCtlEvt& event);
  int ActOnScrIsUserBusyBreak(SPBXCtlEvt& event);

protected:
  ~SScriptServer() override;

  // The hub this script server belongs to (itself, seen as a hub).
  virtual SScriptCallHubItf* OwnCallHub() = 0;
  // The store of the call lock.
  virtual Tools::SRefMutexStore* ScriptLockStore() = 0;
  virtual unsigned long ScriptTraceId() const = 0;
  // The hub as the PBX services know it (for the script-server slot).
  virtual SPBXCtlHub* ScriptHub() = 0;

  // The call hub while a script may act on it; null before the start and after RemoveCallHub.
  SScriptCallHubItf* callHub = nullptr;
  // The state of the machine (ScriptState).
  int state = ScrStIdle;

private:
  // The stand-in in the PBX services' slot, or null.
  SCtlScriptServerItf* Registered();

  // ---- helpers (ScriptServer*.cpp) ----
  // Confirms with `fn(host)` when the current host exists; the host's answer, or 1 without host.
  template <class Fn>
  int Confirm(Fn&& fn);
  // The originating leg; null without hub.
  VkTCL::STclCall* OrigLeg();
  // Stops a timer; releases the reference it held when it was running or paused. True when it did.
  bool StopTimer(Tools::SOnDemandTimer& timer);
  // Takes a reference and starts the timer.
  void StartTimer(Tools::SOnDemandTimer& timer, int64_t milliseconds);
  // Stops the timer when it runs, then starts it anew.
  void RestartTimer(Tools::SOnDemandTimer& timer, int64_t milliseconds);
  // Removes the hold-music file the script's hold registered; the id is cleared on success.
  void RemoveHoldMusicFile();
  // Deletes a host (without or with detaching its script) and drops its reference.
  void DeleteHost(SScriptHostItf*& host, bool detach);
  // Ends the script that is being replaced or left: deletes it with detach, arms the end-script timer
  // and confirms its pending request with `result`.
  void EndPreviousScript(int result);
  // Makes, initialises and starts a host for `userId`; false with the traces of a failed step.
  bool CreateHost(int userId, const std::wstring& userName);
  // A ScrFinish for the call-control machine with the pending result.
  int QueueFinish(SPBXCtlEvt& event, int disconnect);
  bool Queue(SPBXCtlEvt* event);
  // The script's playing ended (message or a digit collection's prompt).
  int PlayMessageDone(SPBXCtlEvt& event, const char* name, bool prompt);
  // Starts digit detection on the originating leg for the abort digits while the caller is connected
  // to the voice call.
  void ArmDigitDetection();
  // Remembers the call's last recording: an earlier recording and the copy handed to the script are
  // deleted; an empty name changes nothing.
  void SetLastRecording(const std::wstring& fileName);
  // Removes the overlay played over the held caller's hold music.
  void RemoveOverlay();
  // Registers the overlay's end notifier; takes a hub reference when accepted.
  void RegisterOverlayNotifier(VkTCL::STclCall* consumer);
  // Keeps only the received digits that are in the abort digits.
  std::wstring FilterDigits(const std::wstring& digits) const;
  // Waits in rounds of 500 ms, without the lock, while the machine transfers the call; true when it
  // waited.
  bool WaitForTransfer(SScriptLock& lock);
  // The file a play or prompt request names, resolved in the announcements; false when not found.
  bool FindFile(const std::wstring& name, const std::vector<std::wstring>& categories, std::wstring& path);
  bool HasHubAndMachine();
  // The common checks of the forwarding actions: a hub with its machine and, when asked, a caller
  // who is still there. False with the refusal traced after `what` (the caller confirms it).
  bool CommonChecks(const char* name, const std::string& what, const char* noHub, bool originator);
  // Digits the caller typed ahead answer a digit collection with `mask` without its prompt.
  bool AnswerWithTypedDigits(const char* name, const std::wstring& mask);
  // The user id of a file owner given by name; -1 with the store's reason when there is none.
  int OwnerByName(const std::wstring& userName, std::wstring& reason);

  // ---- call information (ScriptCallInfo.cpp) ----
  int IntGetCallingNumReq(std::wstring& number, bool& restricted, bool preferDialTime);
  std::wstring IntGetCallingName();
  int IntSendEmailReq(const SEMailRequest& mail);

  // ---- the user's settings (ScriptUserSettings.cpp) ----
  // The frame of a request on the script's user: under the call lock, 1 without hub, without user
  // (when needed) or after a store exception (traced at `exceptionLevel`); else what `work` answers.
  int UserRequest(const char* name, bool needUser, int exceptionLevel,
                  const std::function<int(CDS::SCDSManager&, int)>& work);
  // Writes the user's editable entry, then the cached one: 0 done, 2 changed by another writer twice.
  int WriteUser(CDS::SCDSManager& store, int user, bool refresh,
                const std::function<void(SConfigStore::STarvoServer::CMUserEntry&)>& set);
  // The content of a file a script copies into the store: only regular files below the server's
  // recording, data and private temporary folders or the script user's data folder.
  bool ReadAllowedFile(const std::wstring& path, std::vector<unsigned char>& content);

  // ---- fields ----
  // The objects first, then the numbers and the flags together: a call hub is its own script server
  // and lives on a slab, so every hole between members is paid by every call.
  int lastRecMsgLength = 0;  // beside the state above
  std::wstring userDataFolder;
  std::wstring lastRecMsg;
  std::wstring lastRecMsgCopy;
  Tools::SSyncPoint sleepPoint;
  std::vector<SScriptInfo> earlierScripts;
  std::map<int, int> recursionCounts;
  SScriptHostItf* currentHost = nullptr;
  SScriptHostItf* previousHost = nullptr;
  SScriptInfo currentScript;
  std::wstring digits;
  std::wstring abortDigits;
  // Made when a script first waits for digits or asks a user's busy state; most scripts do neither.
  Tools::SOnDemandTimer dtmfInputTimer{this, &Tools::SOnDemandTimer::Make<OnDTMFInputTimeout_SNotifier, SScriptServer>};
  Tools::SOnDemandTimer userBusyStateTimer{this,
                                           &Tools::SOnDemandTimer::Make<OnUserBusyStateTimeout_SNotifier, SScriptServer>};
  // Made when a script first waits for the disconnect, or first ends while the call goes on.
  Tools::SOnDemandTimer waitForDisconnectTimer{
      this, &Tools::SOnDemandTimer::Make<OnWaitForDisconnectTimeout_SNotifier, SScriptServer>};
  Tools::SOnDemandTimer endScriptTimer{this,
                                       &Tools::SOnDemandTimer::Make<OnWaitForEndScriptTimeout_SNotifier, SScriptServer>};
  int shutdownTimeout = 30;
  int recursionLimit = 10;
  int holdOverlayVolume = 20;
  int cachedBusyState = 3;
  int pendingResult = VkTCL::ResultUndefined;
  int dtmfInputTimeout = -1;
  int busyStateCacheTime = 5;
  int holdMusicFileId = 0;
  std::atomic<bool> suspended{false};  // read by a sleeping script without the lock
  bool dtmfDetectionArmed = false;
  bool scriptFinished = false;
  bool machineReferenced = false;  // the reference a started script holds on the call-control machine
  bool callHubKept = false;
};

}  // namespace PBXCtl
