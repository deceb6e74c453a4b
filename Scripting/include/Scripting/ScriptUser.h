// The object "PBXUser": the user whose routing script runs. Its members read and change the user's
// settings (redirections, voicemail, PIN, remote inquiry, parallel calls), tell the user's state and
// calendar state, and upload files into the user's file store; nearly all of them are requests on the
// call's script server answered through the host's confirmations.
#pragma once

#include <string>

#include "Scripting/ScriptObjectLinks.h"
#include "Scripting/TypeLib.h"
#include "com/DispatchTable.h"
#include "velklib/Object.h"

namespace Scripting {

class SPBXScriptUser : public Com::SDispatchObject<SPBXScriptUser, IPBXScriptUser, false>,
                       public Tools::SConnectionObject,
                       public SScriptObjectLinks {
public:
  SPBXScriptUser();
  ~SPBXScriptUser() override;

  static const Com::SInterfaceInfo& DispatchInfo();
  void SetTraceId(unsigned long id) { traceId = id; }

#define USER_FLAG(Name) \
  HRESULT get_##Name(int32_t* out); \
  HRESULT put_##Name(int32_t value);
#define USER_TEXT(Name) \
  HRESULT get_##Name(BSTR* out);    \
  HRESULT put_##Name(BSTR value);
#define USER_INT(Name)              \
  HRESULT get_##Name(int32_t* out); \
  HRESULT put_##Name(int32_t value);
  HRESULT get_IsLoggedIn(int32_t* out);
  HRESULT get_IsBusy(int32_t* out);
  HRESULT get_IsOutOfOffice(int32_t* out);
  HRESULT get_IsOutlookBusy(int32_t* out);
  HRESULT get_IsWithinWorkingHours(int32_t* out);
  HRESULT IsMatchingSituation(int32_t situation, int32_t* out);
  USER_FLAG(UnconditionalRedirect)
  USER_TEXT(UnconditionalRedirectNumber)
  USER_FLAG(BusyRedirect)
  USER_TEXT(BusyRedirectNumber)
  USER_FLAG(DelayedRedirect)
  USER_TEXT(DelayedRedirectNumber)
  USER_INT(DelayedRedirectTimeout)
  USER_TEXT(VoicemailWelcomeMessage)
  USER_FLAG(VoicemailRecording)
  USER_INT(VoicemailRecordingTimeout)
  USER_TEXT(VoicemailEMailAddress)
  USER_INT(NumberOfNewVoicemails)
  USER_TEXT(Pin)
  HRESULT get_DataFolder(BSTR* out);
  HRESULT get_IsConferenceUser(int32_t* out);
  HRESULT get_LanguageID(int32_t* out);
  HRESULT get_UserId(uint32_t* out);
  HRESULT get_Name(BSTR* out);
  HRESULT get_Now(VARIANT* out);
  USER_FLAG(RIEnabled)
  USER_TEXT(RIServername)
  USER_TEXT(RIUsername)
  HRESULT get_RIPassword(BSTR* out);
  HRESULT get_RIPasswordDecrypted(BSTR* out);
  HRESULT put_RIPassword(BSTR value);
  USER_TEXT(RIFolder)
  USER_FLAG(RIUseSSL)
  USER_FLAG(RIUsePIN)
  USER_TEXT(RIPIN)
  USER_FLAG(RIUseFromAddress)
  USER_FLAG(EnableParallelCall)
  USER_TEXT(ParallelCallNumbers)
  USER_TEXT(MobilePhoneNumber)
  USER_FLAG(EnableMobileExtensions)
  USER_TEXT(MobileIdentificationNumbers)
  HRESULT UploadFile(BSTR filePath, int32_t fileCategory, BSTR name, BSTR description, int32_t overwrite,
                     int32_t compress, int32_t* result);
#undef USER_FLAG
#undef USER_TEXT
#undef USER_INT

  // ---- confirmation setters (call side) ----
  void SetBoolResult(bool value);
  void SetTextResult(const std::wstring& value);
  void SetIntResult(int value);

  // The automation date of a moment given in seconds since 1970 (taken as the calendar's own time).
  static double DateOfSeconds(int64_t seconds);

private:
  template <class Request>
  bool Read(const char* traceName, Request request);
  template <class Request>
  HRESULT ReadFlag(const char* traceName, int32_t* out, Request request);
  template <class Request>
  HRESULT ReadText(const char* traceName, BSTR* out, Request request, bool enciphered = false);
  template <class Request>
  HRESULT ReadInt(const char* traceName, int32_t* out, Request request);
  template <class Request>
  HRESULT Write(const char* traceName, Request request);
  HRESULT CalendarQuestion(int32_t* out, bool outlookBusy);

  unsigned long traceId = 0;
  bool boolResult = false;
  std::wstring textResult;
  int intResult = 0;
};

}  // namespace Scripting
