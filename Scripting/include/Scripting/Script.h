// The object "PBXScript": the services a routing script uses that do not act on its call: tracing,
// sleeping, ending, PIN checks, number comparison and conversion, busy queries on other users,
// vanity numbers, the scripts that ran before on the call, e-mail, language ids, localised texts
// and object creation.
#pragma once

#include <string>
#include <vector>

#include "PBXControl/script/ScriptRecords.h"
#include "Scripting/Collections.h"
#include "Scripting/ScriptObjectLinks.h"
#include "Scripting/TypeLib.h"
#include "com/DispatchTable.h"
#include "velklib/Object.h"

namespace Scripting {

class SPBXScript : public Com::SDispatchObject<SPBXScript, IPBXScript, false>,
                   public Tools::SConnectionObject,
                   public SScriptObjectLinks {
public:
  SPBXScript();
  ~SPBXScript() override;

  static const Com::SInterfaceInfo& DispatchInfo();
  void SetTraceId(unsigned long id) { traceId = id; }

  // ---- automation members ----
  HRESULT EndScript();
  HRESULT OutputTrace(BSTR message);
  HRESULT Break();
  HRESULT CreateObject(BSTR progId, IDispatch** out);
  HRESULT Sleep(int32_t milliseconds);
  HRESULT get_DataFolder(BSTR* out);
  HRESULT CheckPIN(BSTR clearTextPin, BSTR encryptedPin, int32_t* result);
  HRESULT CompareNumbers(BSTR numberList, BSTR number, int32_t* result);
  HRESULT IsUserOrGroupBusy(BSTR number, int32_t* result);
  HRESULT get_PreviousScripts(IDispatch** out);
  HRESULT GetAudioFileLength(BSTR file, int32_t* result);
  HRESULT get_InstallLanguageID(int32_t* out);
  HRESULT get_SystemLanguageID(int32_t* out);
  HRESULT GetUserNamesByVanityNumber(BSTR vanityNumber, VARIANT* names, VARIANT* paths, int32_t* result);
  HRESULT SendEMail(BSTR sender, BSTR replyTo, BSTR recipients, BSTR cc, BSTR bcc, BSTR subject, BSTR body,
                    BSTR attachmentFile, BSTR attachmentMimeType, int32_t isVoicemail, int32_t* result);
  HRESULT ConvertToCanonical(BSTR number, BSTR* out);
  HRESULT GetUserIDsByVanityNumber(BSTR vanityNumber, VARIANT* userIds, int32_t* result);
  HRESULT IsUserOrGroupBusyEx(BSTR number, int32_t* result);
  HRESULT OutputTraceEx(int32_t level, BSTR message);
  HRESULT GetString(int32_t resourceId, BSTR arg1, BSTR arg2, BSTR arg3, BSTR arg4, BSTR* out);

  // ---- confirmation setters (call side) ----
  void GetPrevScriptsConf(const std::vector<PBXCtl::SScriptInfo>& scripts);
  void SetUserIds(const std::vector<int>& ids);
  void SetBusyState(int state);
  void SetSendEMailResult(int result);
  void SetCompareResult(int result);

  // The installation's language id as a decimal text (set once by the start-up).
  static void SetInstallLanguage(const std::wstring& language);
  // The installation's language id (0 when unset or no number).
  static int32_t InstallLanguageId();
  // The system's language id from the locale of the environment (en-US without one).
  static int32_t SystemLanguage();
  // Replaces the first "{0}" to "{3}" of `text`, in this order, by the arguments; a null argument
  // leaves its placeholder.
  static std::wstring FillPlaceholders(std::wstring text, const BSTR args[4]);
  // The enciphered form of a clear-text PIN, as the store keeps PINs for scripts to compare.
  static std::wstring EncipherPin(const std::wstring& clearText);

private:
  template <class Request>
  HRESULT Ask(const char* traceName, bool counted, Request request);
  HRESULT BusyQuestion(const char* traceName, BSTR number, int32_t* result, bool withNotLoggedIn);
  void Signal();

  unsigned long traceId = 0;
  Com::SComPtr<SIPBXDispatchCollection> previousScripts;
  std::vector<int32_t> userIds;
  int failedPinAttempts = 0;
  bool compareResult = false;
  int busyState = 0;
  int emailResult = 0;
};

}  // namespace Scripting
