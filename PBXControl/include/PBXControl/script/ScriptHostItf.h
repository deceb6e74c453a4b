// The script host of one routing script, as the call side sees it: the confirmations that answer the
// script's requests (each stores the answer for the script object that asked and releases the
// script's engine thread; 1 when that object does not exist, with no effect), then the operations
// with which the script server starts and ends the host. PBXResult values travel as int. The order of
// the operations is fixed.
#pragma once

#include <string>
#include <vector>

#include "PBXControl/script/ScriptRecords.h"
#include "velklib/Object.h"

namespace PBXCtl {

class SScriptHostItf : public virtual Tools::SRefCnt {
public:
  ~SScriptHostItf() override = default;

  // Loads the user's script and parses it on a new engine thread; the second argument is not used.
  virtual SScriptErr Initialize(int userId, const std::wstring& unused) = 0;
  // Lets the parsed script run; 0.
  virtual SScriptErr StartScript() = 0;
  virtual SScriptErr Reserved() = 0;  // 5
  // Passed to the script server at once.
  virtual SScriptErr ConvertToCanonical(std::wstring& number) = 0;

  virtual SScriptErr CallTerminateConf(int result) = 0;
  virtual SScriptErr CallDisconnectConf(int result) = 0;
  virtual SScriptErr CallWaitForDiscConf(int result) = 0;
  virtual SScriptErr CallConnectToConf(const std::wstring& detectedDigit, int result) = 0;
  virtual SScriptErr CallPlayMessageConf(int result) = 0;
  virtual SScriptErr CallRecMessageConf(const std::wstring& detectedDigits, int result) = 0;
  virtual SScriptErr CallSendEMailConf(int result) = 0;
  virtual SScriptErr GetDtmfInputConf(const std::wstring& digits, int result) = 0;
  virtual SScriptErr CallHoldConf(int result) = 0;
  virtual SScriptErr CallActivateConf(int result) = 0;
  virtual SScriptErr CallIsOnHoldConf(int onHold) = 0;
  virtual SScriptErr GetCallingNumConf(const std::wstring& number) = 0;
  virtual SScriptErr GetCallingNameConf(const std::wstring& name) = 0;
  virtual SScriptErr SetCallingNumConf() = 0;
  virtual SScriptErr SetPostDialingDigitsConf() = 0;
  virtual SScriptErr SetCallingNameConf() = 0;
  virtual SScriptErr SetCLIModeConf() = 0;
  virtual SScriptErr CallGetCalledNumConf(const std::wstring& number) = 0;
  virtual SScriptErr CallIsInternalConf(int internal) = 0;
  virtual SScriptErr CallGLastRecMsgConf(const std::wstring& file) = 0;
  virtual SScriptErr CallGLastRecMsgLenConf(int length) = 0;
  virtual SScriptErr GetCallIdConf(int callId) = 0;
  virtual SScriptErr CallGetConnNumConf(const std::wstring& number) = 0;
  virtual SScriptErr CallGetConnNameConf(const std::wstring& name) = 0;
  virtual SScriptErr CallGetPCEConf(const SPhoneCallInfo& entry) = 0;
  virtual SScriptErr CallSetPCEConf() = 0;
  virtual SScriptErr CallDelPCEConf(int result) = 0;
  virtual SScriptErr CallIsOrigDiscConf(int disconnected) = 0;
  virtual SScriptErr CallGetDialedNumConf(const std::wstring& number) = 0;
  virtual SScriptErr CallPostDialDigitsConf(const std::wstring& digits) = 0;
  virtual SScriptErr CallGetDeflAdrConf(const std::wstring& address) = 0;
  virtual SScriptErr GetPrevScriptsConf(const std::vector<SScriptInfo>& scripts) = 0;
  virtual SScriptErr CallGetCallingDTConf(const std::wstring& deviceType) = 0;
  virtual SScriptErr CallGetCallTypeConf(const std::wstring& callType) = 0;
  virtual SScriptErr CallSetCallTypeConf(int value) = 0;
  virtual SScriptErr CallGetCallingDNConf(const std::wstring& deviceName) = 0;
  virtual SScriptErr UserIsLoggedInConf(bool loggedIn) = 0;
  virtual SScriptErr UserIsBusyConf(bool busy) = 0;
  virtual SScriptErr IsMatchingSitConf(int value) = 0;  // 5
  virtual SScriptErr UncondRedirConf(bool on) = 0;
  virtual SScriptErr UncondRedirNumConf(const std::wstring& number) = 0;
  virtual SScriptErr BusyRedirConf(bool on) = 0;
  virtual SScriptErr BusyRedirNumConf(const std::wstring& number) = 0;
  virtual SScriptErr DelayedRedirectConf(bool on) = 0;
  virtual SScriptErr DelayedRedirNumConf(const std::wstring& number) = 0;
  virtual SScriptErr DelayedRedirTOConf(int timeout) = 0;
  virtual SScriptErr VMailWelcomeMsgConf(const std::wstring& file) = 0;
  virtual SScriptErr VMailRecordingConf(bool on) = 0;
  virtual SScriptErr VoicemailRecTOConf(int timeout) = 0;
  virtual SScriptErr VMailEMailAddrConf(const std::wstring& address) = 0;
  virtual SScriptErr NumOfNewVMailsConf(int count) = 0;
  virtual SScriptErr UserPinConf(const std::wstring& pin) = 0;
  virtual SScriptErr UserDataFolderConf(const std::wstring& folder) = 0;
  virtual SScriptErr SetUncondRedirConf(bool done) = 0;
  virtual SScriptErr SetUncRedirNumConf(bool done) = 0;
  virtual SScriptErr SetBusyRedirConf(bool done) = 0;
  virtual SScriptErr SetBusyRedirNumConf(bool done) = 0;
  virtual SScriptErr SetDelayedRedirConf(bool done) = 0;
  virtual SScriptErr SetDelayedRedirNumConf(bool done) = 0;
  virtual SScriptErr SetDelayedRedTOConf(bool done) = 0;
  virtual SScriptErr SetVMailWelcMsgConf(bool done) = 0;
  virtual SScriptErr SetVMailRecConf(bool done) = 0;
  virtual SScriptErr SetVMailRecTOConf(bool done) = 0;
  virtual SScriptErr SetVMailEMailConf(bool done) = 0;
  virtual SScriptErr SetNumOfNewVMailsConf(bool done) = 0;
  virtual SScriptErr SetUserSetPinConf(bool done) = 0;
  // Passed to the script server at once.
  virtual SScriptErr DataFolder(std::wstring& folder) = 0;
  virtual SScriptErr IsConfUserConf(bool conferenceUser) = 0;
  virtual SScriptErr GetUNByVanityNumConf(const std::vector<int>& userIds) = 0;
  virtual SScriptErr UserGetUsrIDConf(int userId) = 0;
  virtual SScriptErr UserGetNameConf(const std::wstring& name) = 0;
  virtual SScriptErr UserGetUTCBiasConf(int biasMinutes) = 0;
  virtual SScriptErr IsUserOrGrpBusyConf(int busyResult) = 0;
  virtual SScriptErr SendEmailExConf(int result) = 0;
  virtual SScriptErr CompareNumConf(int match) = 0;
  virtual SScriptErr UserGetRIEnabledConf(bool on) = 0;
  virtual SScriptErr UserSetRIEnabledConf(bool done) = 0;
  virtual SScriptErr UserGetRIServernameConf(const std::wstring& serverName) = 0;
  virtual SScriptErr UserSetRIServernameConf(bool done) = 0;
  virtual SScriptErr UserGetRIUsernameConf(const std::wstring& userName) = 0;
  virtual SScriptErr UserSetRIUsernameConf(bool done) = 0;
  virtual SScriptErr UserGetRIPasswordConf(const std::wstring& password) = 0;
  virtual SScriptErr UserSetRIPasswordConf(bool done) = 0;
  virtual SScriptErr UserGetRIFolderConf(const std::wstring& folder) = 0;
  virtual SScriptErr UserSetRIFolderConf(bool done) = 0;
  virtual SScriptErr UserGetRIUseSSLConf(bool on) = 0;
  virtual SScriptErr UserSetRIUseSSLConf(bool done) = 0;
  virtual SScriptErr UserGetRIUsePINConf(bool on) = 0;
  virtual SScriptErr UserSetRIUsePINConf(bool done) = 0;
  virtual SScriptErr UserGetRIPINConf(const std::wstring& pin) = 0;
  virtual SScriptErr UserSetRIPINConf(bool done) = 0;
  virtual SScriptErr UserGetRIUseFromAddrConf(bool on) = 0;
  virtual SScriptErr UserSetRIUseFromAddrConf(bool done) = 0;
  virtual SScriptErr UserGetEnablePCallConf(bool on) = 0;
  virtual SScriptErr UserSetEnablePCallConf(bool done) = 0;
  virtual SScriptErr UserGetPCallNumbersConf(const std::wstring& numbers) = 0;
  virtual SScriptErr UserSetPCallNumbersConf(bool done) = 0;
  virtual SScriptErr UserGetMobilePhoneNumberConf(const std::wstring& number) = 0;
  virtual SScriptErr UserSetMobilePhoneNumberConf(bool done) = 0;
  virtual SScriptErr UserGetEnableMobileExtensionsConf(bool on) = 0;
  virtual SScriptErr UserSetEnableMobileExtensionsConf(bool done) = 0;
  virtual SScriptErr UserGetMobileIdentificationNumbersConf(const std::wstring& numbers) = 0;
  virtual SScriptErr UserSetMobileIdentificationNumbersConf(bool done) = 0;
  // The SScriptErr of the upload: 0 done.
  virtual SScriptErr UploadFileConf(SScriptErr code) = 0;

  // ---- what the script server calls besides the confirmations ----
  // Ends the host's work before the server drops its reference; with detach the script's later
  // requests fail with ScriptCancled.
  virtual void Delete(bool detach) = 0;
  // Interrupts the running script at its next statement.
  virtual void EndScript() = 0;
  // The confirmation of the requests answered by a PBXResult alone (call proceeding, alerting,
  // skip alerting).
  virtual SScriptErr CallResultConf(int result) = 0;
};

}  // namespace PBXCtl
