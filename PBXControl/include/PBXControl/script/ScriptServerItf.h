// What a routing script's objects call on the script server of their call. Requests (names ending
// in "Req"/"Rq") answer 0 when accepted, and the answer then reaches the script through the named
// confirmation of the script host (ScriptHostItf.h), before the request returns or later; any other
// answer refuses the request and no confirmation follows. The order of the operations is fixed: the
// script objects are written against it.
#pragma once

#include <string>

#include "PBXControl/script/ScriptRecords.h"

namespace PBXCtl {

class SScriptHostItf;

// The script server is part of its call hub and shares the hub's reference count: a host holds the
// call with IncRef until it lets the server go with DecRef.
class SScriptServerItf {
public:
  virtual ~SScriptServerItf() = default;
  virtual int IncRef(const char* file, int line) = 0;
  virtual int DecRef(const char* file, int line) = 0;

  // ---- call control ----
  virtual int CCallProceedingReq() = 0;
  virtual int CallAlertingReq() = 0;
  virtual int CallSkipAlertingReq() = 0;
  virtual int CallTerminateReq(int cause) = 0;   // cause index of the call object
  virtual int CallDisconnectReq(int cause) = 0;  // cause index of the call object
  virtual int CallWaitForDiscReq(int timeoutSeconds) = 0;
  virtual int CallConnectToReq(const std::wstring& destinations, int timeoutSeconds, bool proceedWithDestScript,
                               const std::wstring& alertTone, const std::wstring& abortDigits,
                               unsigned allowedDeviceTypes) = 0;
  // ---- media ----
  virtual int CallPlayMessageReq(const std::wstring& file, int skipSeconds, bool repeatAfterHold, int ownerUserId,
                                 const std::wstring& ownerUserName) = 0;
  virtual int CallRecMessageReq(int timeoutMs, int stopAfterSilenceMs, const std::wstring& stopDigitMask) = 0;
  virtual int CallSendEMailReq(const std::wstring& address, const std::wstring& subject, const std::wstring& body,
                               bool attachRecording) = 0;
  virtual int GetDtmfInputReq(const std::wstring& prompt, int skipSeconds, int repetitions, int intervalSeconds,
                              const std::wstring& digitMask, int timeoutSeconds, bool repeatAfterHold,
                              int ownerUserId, const std::wstring& ownerUserName) = 0;
  virtual int CallHoldReq(const std::wstring& holdMusicFile) = 0;
  virtual int CallActivateReq() = 0;
  virtual int CallIsOnHoldReq() = 0;
  // ---- call information ----
  virtual int GetCallingNumReq() = 0;
  virtual int SetCallingNumReq(const std::wstring& number) = 0;
  virtual int SetCLIMode(int mode) = 0;
  virtual int CallGetCalledNumReq(bool canonical) = 0;
  virtual int CallIsInternalReq() = 0;
  virtual int CallGetCallingNameReq() = 0;
  virtual int SetCallingName(const std::wstring& name) = 0;
  virtual int CallGLastRecMsg() = 0;
  virtual int CallGLastRecMsgLen() = 0;
  virtual int GetCallIdReq() = 0;
  virtual int CallGetConnNumReq() = 0;
  virtual int CallGetConnNameReq() = 0;
  virtual int CallGetPCEReq() = 0;
  virtual int CallSetPCEReq(const SPhoneCallInfo& entry) = 0;
  virtual int CallDelPCEReq() = 0;
  virtual int GetPrevScriptsReq() = 0;
  virtual int CallGetCallingDTReq() = 0;
  virtual int CallGetCallTypeReq() = 0;
  virtual int CallSetCallTypeReq(const std::wstring& callType) = 0;
  virtual int CallIsOrigDiscRq() = 0;
  virtual int CallGetDialedNumReq() = 0;
  virtual int SetPostDialingDigits(const std::wstring& digits) = 0;
  virtual int CallPostDialDigitsReq() = 0;
  virtual int CallGetDeflAdrReq() = 0;
  virtual int CallGetCallingDNReq() = 0;
  // Returns when the sleep ends; no confirmation.
  virtual int CallSleepReq(int milliseconds) = 0;
  virtual int UserIsLoggedInReq() = 0;
  virtual int UserIsBusyReq() = 0;
  // Direct answer: 5 (not implemented), 1 without call.
  virtual int IsMatchingSit(int situation) = 0;
  // ---- the user's redirection and voicemail settings ----
  virtual int UncondRedirReq() = 0;
  virtual int UncondRedirNumReq() = 0;
  virtual int BusyRedirReq() = 0;
  virtual int BusyRedirNumReq() = 0;
  virtual int DelayedRedirectReq() = 0;
  virtual int DelayedRedirNumReq() = 0;
  virtual int DelayedRedirTOReq() = 0;
  virtual int VMailWelcomeMsgReq() = 0;
  virtual int VMailRecordingReq() = 0;
  virtual int VoicemailRecTOReq() = 0;
  virtual int VMailEMailAddrReq() = 0;
  virtual int NumOfNewVMailsReq() = 0;
  virtual int UserPinReq() = 0;
  virtual int UserDataFolderReq() = 0;
  virtual int SetUncondRedirReq(bool on) = 0;
  virtual int SetUncRedirNumReq(const std::wstring& number) = 0;
  virtual int SetBusyRedirReq(bool on) = 0;
  virtual int SetBusyRedirNumRq(const std::wstring& number) = 0;
  virtual int SetDelayedRedirReq(bool on) = 0;
  virtual int SetDelayedRedirNumRq(const std::wstring& number) = 0;
  virtual int SetDelayedRedTORq(int timeout) = 0;
  virtual int SetVMailWelcMsgReq(const std::wstring& file) = 0;
  virtual int SetVMailRecReq(bool on) = 0;
  virtual int SetVMailRecTOReq(int timeout) = 0;
  virtual int SetVMailEMailReq(const std::wstring& address) = 0;
  virtual int SetNumOfNewVMailsReq(int count) = 0;
  virtual int SetUserSetPinReq(const std::wstring& pin) = 0;
  // ---- direct answers ----
  // The server's data folder; left unwritten without call.
  virtual void DataFolder(std::wstring& folder) = 0;
  // Whole seconds; 0 when the file cannot be found or read.
  virtual void GetAudioFileLength(const std::wstring& file, int& lengthSeconds) = 0;
  // The running script's own record (no copy).
  virtual const SScriptInfo& GetScriptInfo() = 0;
  // ---- the user and other users ----
  virtual int IsConfUserReq() = 0;
  virtual int GetUNByVanityNum(const std::wstring& vanityNumber) = 0;
  virtual int UserGetUsrIDRq() = 0;
  virtual int UserGetNameRq() = 0;
  virtual int UserGetUTCBias() = 0;
  virtual int IsUserOrGrpBusyReq(const std::wstring& number) = 0;
  virtual int SendEmailReqEx(const SEMailRequest& mail) = 0;
  // ---- remote inquiry, parallel calls, mobile extensions ----
  virtual int UserGetRIEnabledReq() = 0;
  virtual int UserSetRIEnabledReq(bool on) = 0;
  virtual int UserGetRIServernameReq() = 0;
  virtual int UserSetRIServernameReq(const std::wstring& serverName) = 0;
  virtual int UserGetRIUsernameReq() = 0;
  virtual int UserSetRIUsernameReq(const std::wstring& userName) = 0;
  virtual int UserGetRIPasswordReq() = 0;
  virtual int UserSetRIPasswordReq(const std::wstring& password) = 0;  // always 5
  virtual int UserGetRIFolderReq() = 0;
  virtual int UserSetRIFolderReq(const std::wstring& folder) = 0;
  virtual int UserGetRIUseSSLReq() = 0;
  virtual int UserSetRIUseSSLReq(bool on) = 0;
  virtual int UserGetRIUsePINReq() = 0;
  virtual int UserSetRIUsePINReq(bool on) = 0;
  virtual int UserGetRIPINReq() = 0;
  virtual int UserSetRIPINReq(const std::wstring& pin) = 0;
  virtual int UserGetRIUseFromAddrReq() = 0;
  virtual int UserSetRIUseFromAddrReq(bool on) = 0;
  virtual int UserGetEnablePCallReq() = 0;
  virtual int UserSetEnablePCallReq(bool on) = 0;
  virtual int UserGetPCallNumbersReq() = 0;
  virtual int UserSetPCallNumbersReq(const std::wstring& numbers) = 0;  // always 5
  virtual int UserGetMobilePhoneNumberReq() = 0;
  virtual int UserSetMobilePhoneNumberReq(const std::wstring& number) = 0;  // always 5
  virtual int UserGetEnableMobileExtensionsReq() = 0;
  virtual int UserSetEnableMobileExtensionsReq(bool on) = 0;  // always 5
  virtual int UserGetMobileIdentificationNumbersReq() = 0;
  virtual int UserSetMobileIdentificationNumbersReq(const std::wstring& numbers) = 0;  // always 5
  // ---- the script's lifecycle ----
  // The host's script has ended; 1 when the state machine refused the end.
  virtual int OnScriptFinished(SScriptHostItf* host) = 0;
  // The engine reported an error in the script: the call ends as routing failed. Always 0.
  virtual int SetScriptError(const SScriptErrorInfo& error) = 0;
  // 0 with the record of the script that ran before the current one; 1 when there is none.
  virtual int GetPreviousScriptInfo(SScriptInfo& out) = 0;
  // 0 with the record of the call's first script; 1 when only one script ran.
  virtual int GetFirstScriptInfo(SScriptInfo& out) = 0;
  // In place; 0 converted, 1 left as it was.
  virtual int ConvertToCanonical(std::wstring& number) = 0;
  virtual int CompareNumReq(const std::wstring& number, const std::wstring& list) = 0;
  virtual int UploadFileReq(const SUploadFileParams& params) = 0;
};

}  // namespace PBXCtl
