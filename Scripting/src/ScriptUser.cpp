/*
 * Offers a PBX user's settings to scripts as a COM object, turning property accesses into requests
 * to the script server. A getter resets the result fields, sends its request through Ask and reads
 * the field that SetBoolResult, SetTextResult or SetIntResult filled with the answer; setters go
 * through Write. The result fields are shared by the object's requests, so one request has to end
 * before the next starts. In the common read and write patterns a failed request shows up as
 * false, zero, empty text or a trace line, not as an error code. DispatchInfo lists the members a
 * script can reach by name.
 */
#include "Scripting/ScriptUser.h"

#include <cstdio>
#include <ctime>

#include "Scripting/Common.h"
#include "Scripting/PhoneCallListEntry.h"
#include "Scripting/Script.h"
#include "Scripting/ScriptHost.h"
#include "com/ComError.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

namespace Scripting {

#define USER_TRACE(level, name, message) VK_TRACE(level, ScriptApiModule(), this, traceId, name, message)

namespace {

using PBXCtl::SScriptServerItf;

// Takes the length from the BSTR itself, so characters after an embedded null are kept. A null
// BSTR is a valid empty string in COM and becomes an empty text.
std::wstring Text(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

}  // namespace

SPBXScriptUser::SPBXScriptUser() { USER_TRACE(Tools::TraceInfo3, "SPBXScriptUser::SPBXScriptUser", "()"); }

SPBXScriptUser::~SPBXScriptUser() { USER_TRACE(Tools::TraceInfo3, "SPBXScriptUser::~SPBXScriptUser", "()"); }

// ---- the patterns -------------------------------------------------------------------------------------------

template <class Request>
bool SPBXScriptUser::Read(const char* traceName, Request request) {
  // The fields may still hold the answer to an earlier request. Clearing them first means that a
  // getter which cannot ask returns false, empty or 0 and not another property's value.
  boolResult = false;
  textResult.clear();
  intResult = 0;
  // Without a sync point there is nothing to wait on for the answer, so the request is not sent at
  // all.
  if (!SyncPoint()) return false;
  // An outcome of 0 means that the request was answered and the matching field can be read; any
  // other value is a failure.
  const int outcome = Ask(true, request);
  if (outcome != 0) {
    USER_TRACE(Tools::TraceInfo3, traceName, "() failed");
    // The reset value, also when an answer came after the wait had been given up.
    boolResult = false;
    textResult.clear();
    intResult = 0;
    return false;
  }
  return true;
}

template <class Request>
HRESULT SPBXScriptUser::ReadFlag(const char* traceName, int32_t* out, Request request) {
  // Checked before Read, so that a call with nowhere to put the answer sends no request.
  if (!out) return E_POINTER;
  // The return value can be ignored, because Read leaves boolResult false when it fails; the
  // script then sees 0 together with S_OK. True is given as -1, the Automation value with all bits
  // set, which VBScript's Not turns into 0.
  Read(traceName, request);
  *out = boolResult ? -1 : 0;
  return S_OK;
}

template <class Request>
HRESULT SPBXScriptUser::ReadText(const char* traceName, BSTR* out, Request request, bool enciphered) {
  if (!out) return E_POINTER;
  Read(traceName, request);
  // Only a text that is there gets enciphered: an empty secret stays empty, so a script can still
  // tell that none is set.
  const std::wstring value = enciphered && !textResult.empty() ? SPBXScript::EncipherPin(textResult) : textResult;
  *out = Com::BstrFromWString(value);
  // A null BSTR stands for an empty text and is no error. It means a failed allocation only when
  // there were characters to copy.
  return *out || value.empty() ? S_OK : E_OUTOFMEMORY;
}

template <class Request>
HRESULT SPBXScriptUser::ReadInt(const char* traceName, int32_t* out, Request request) {
  if (!out) return E_POINTER;
  // After a failed request intResult is 0, so the caller cannot tell a failure from a real zero;
  // only the trace shows it.
  Read(traceName, request);
  *out = intResult;
  return S_OK;
}

template <class Request>
HRESULT SPBXScriptUser::Write(const char* traceName, Request request) {
  // A confirmation may arrive through SetBoolResult, so the old value is removed first. Write
  // itself does not look at the answer.
  boolResult = false;
  if (!SyncPoint()) return S_OK;
  // A failed write is traced as a warning and the script still gets S_OK, so a setting that could
  // not be stored does not stop the script.
  if (Ask(true, request) != 0) USER_TRACE(Tools::TraceWarning, traceName, "() failed");
  return S_OK;
}

// ---- members ------------------------------------------------------------------------------------------------

#define USER_READ_FLAG(Name, Request)                                                                 \
  HRESULT SPBXScriptUser::get_##Name(int32_t* out) {                                                  \
    return ReadFlag("SPBXScriptUser::get_" #Name, out, [](SScriptServerItf& s) { return s.Request(); }); \
  }
// Name is used twice, in the method's name and, through #Name, in the trace text, so the two
// cannot drift apart. The enciphered argument is left at its default.
#define USER_READ_TEXT(Name, Request)                                                                 \
  HRESULT SPBXScriptUser::get_##Name(BSTR* out) {                                                     \
    return ReadText("SPBXScriptUser::get_" #Name, out, [](SScriptServerItf& s) { return s.Request(); }); \
  }
// For numbers that the server answers through SetIntResult; a text or flag request used here would
// leave intResult at 0.
#define USER_READ_INT(Name, Request)                                                                 \
  HRESULT SPBXScriptUser::get_##Name(int32_t* out) {                                                 \
    return ReadInt("SPBXScriptUser::get_" #Name, out, [](SScriptServerItf& s) { return s.Request(); }); \
  }
// Any value but 0 counts as true, so a script may pass True, which is -1, as well as 1; the server
// receives a plain bool.
#define USER_WRITE_FLAG(Name, Request)                                                                            \
  HRESULT SPBXScriptUser::put_##Name(int32_t value) {                                                             \
    return Write("SPBXScriptUser::put_" #Name, [&](SScriptServerItf& s) { return s.Request(value != 0); });        \
  }
// The text is copied out of the BSTR before the request is made. The lambda refers to this local
// copy, so the request has to be run before the method returns.
#define USER_WRITE_TEXT(Name, Request)                                                                     \
  HRESULT SPBXScriptUser::put_##Name(BSTR value) {                                                         \
    const std::wstring text = Text(value);                                                                 \
    return Write("SPBXScriptUser::put_" #Name, [&](SScriptServerItf& s) { return s.Request(text); });      \
  }
// The number goes to the server as it came, without a range check here.
#define USER_WRITE_INT(Name, Request)                                                                  \
  HRESULT SPBXScriptUser::put_##Name(int32_t value) {                                                  \
    return Write("SPBXScriptUser::put_" #Name, [&](SScriptServerItf& s) { return s.Request(value); }); \
  }

// Each line below defines one member and ties it to one server request. The macro has to fit the
// kind of answer that request gives, because it decides which result field is read. A member
// defined here becomes callable by name only through an entry in DispatchInfo.
USER_READ_FLAG(IsLoggedIn, UserIsLoggedInReq)
USER_READ_FLAG(IsBusy, UserIsBusyReq)
USER_READ_FLAG(UnconditionalRedirect, UncondRedirReq)
USER_WRITE_FLAG(UnconditionalRedirect, SetUncondRedirReq)
USER_READ_TEXT(UnconditionalRedirectNumber, UncondRedirNumReq)
USER_WRITE_TEXT(UnconditionalRedirectNumber, SetUncRedirNumReq)
USER_READ_FLAG(BusyRedirect, BusyRedirReq)
USER_WRITE_FLAG(BusyRedirect, SetBusyRedirReq)
USER_READ_TEXT(BusyRedirectNumber, BusyRedirNumReq)
USER_WRITE_TEXT(BusyRedirectNumber, SetBusyRedirNumRq)
USER_READ_FLAG(DelayedRedirect, DelayedRedirectReq)
USER_WRITE_FLAG(DelayedRedirect, SetDelayedRedirReq)
USER_READ_TEXT(DelayedRedirectNumber, DelayedRedirNumReq)
USER_WRITE_TEXT(DelayedRedirectNumber, SetDelayedRedirNumRq)
USER_READ_INT(DelayedRedirectTimeout, DelayedRedirTOReq)
USER_WRITE_INT(DelayedRedirectTimeout, SetDelayedRedTORq)
USER_READ_TEXT(VoicemailWelcomeMessage, VMailWelcomeMsgReq)
USER_WRITE_TEXT(VoicemailWelcomeMessage, SetVMailWelcMsgReq)
USER_READ_FLAG(VoicemailRecording, VMailRecordingReq)
USER_WRITE_FLAG(VoicemailRecording, SetVMailRecReq)
USER_READ_INT(VoicemailRecordingTimeout, VoicemailRecTOReq)
USER_WRITE_INT(VoicemailRecordingTimeout, SetVMailRecTOReq)
USER_READ_TEXT(VoicemailEMailAddress, VMailEMailAddrReq)
USER_WRITE_TEXT(VoicemailEMailAddress, SetVMailEMailReq)
USER_READ_INT(NumberOfNewVoicemails, NumOfNewVMailsReq)
USER_WRITE_INT(NumberOfNewVoicemails, SetNumOfNewVMailsReq)
USER_READ_TEXT(Pin, UserPinReq)
USER_WRITE_TEXT(Pin, SetUserSetPinReq)
USER_READ_TEXT(DataFolder, UserDataFolderReq)
USER_READ_FLAG(IsConferenceUser, IsConfUserReq)
USER_READ_TEXT(Name, UserGetNameRq)
USER_READ_FLAG(RIEnabled, UserGetRIEnabledReq)
USER_WRITE_FLAG(RIEnabled, UserSetRIEnabledReq)
USER_READ_TEXT(RIServername, UserGetRIServernameReq)
USER_WRITE_TEXT(RIServername, UserSetRIServernameReq)
USER_READ_TEXT(RIUsername, UserGetRIUsernameReq)
USER_WRITE_TEXT(RIUsername, UserSetRIUsernameReq)
USER_READ_TEXT(RIPasswordDecrypted, UserGetRIPasswordReq)
USER_WRITE_TEXT(RIPassword, UserSetRIPasswordReq)
USER_READ_TEXT(RIFolder, UserGetRIFolderReq)
USER_WRITE_TEXT(RIFolder, UserSetRIFolderReq)
USER_READ_FLAG(RIUseSSL, UserGetRIUseSSLReq)
USER_WRITE_FLAG(RIUseSSL, UserSetRIUseSSLReq)
USER_READ_FLAG(RIUsePIN, UserGetRIUsePINReq)
USER_WRITE_FLAG(RIUsePIN, UserSetRIUsePINReq)
USER_WRITE_TEXT(RIPIN, UserSetRIPINReq)
USER_READ_FLAG(RIUseFromAddress, UserGetRIUseFromAddrReq)
USER_WRITE_FLAG(RIUseFromAddress, UserSetRIUseFromAddrReq)
USER_READ_FLAG(EnableParallelCall, UserGetEnablePCallReq)
USER_WRITE_FLAG(EnableParallelCall, UserSetEnablePCallReq)
USER_READ_TEXT(ParallelCallNumbers, UserGetPCallNumbersReq)
USER_WRITE_TEXT(ParallelCallNumbers, UserSetPCallNumbersReq)
USER_READ_TEXT(MobilePhoneNumber, UserGetMobilePhoneNumberReq)
USER_WRITE_TEXT(MobilePhoneNumber, UserSetMobilePhoneNumberReq)
USER_READ_FLAG(EnableMobileExtensions, UserGetEnableMobileExtensionsReq)
USER_WRITE_FLAG(EnableMobileExtensions, UserSetEnableMobileExtensionsReq)
USER_READ_TEXT(MobileIdentificationNumbers, UserGetMobileIdentificationNumbersReq)
USER_WRITE_TEXT(MobileIdentificationNumbers, UserSetMobileIdentificationNumbersReq)

// The stored secrets leave the server only enciphered.
HRESULT SPBXScriptUser::get_RIPassword(BSTR* out) {
  // The last argument makes ReadText encipher the answer. The request is the same one that
  // get_RIPasswordDecrypted uses without it.
  return ReadText("SPBXScriptUser::get_RIPassword", out, [](SScriptServerItf& s) { return s.UserGetRIPasswordReq(); }, true);
}

HRESULT SPBXScriptUser::get_RIPIN(BSTR* out) {
  // Enciphered in the same way as the password; an empty PIN comes back empty.
  return ReadText("SPBXScriptUser::get_RIPIN", out, [](SScriptServerItf& s) { return s.UserGetRIPINReq(); }, true);
}

HRESULT SPBXScriptUser::get_UserId(uint32_t* out) {
  if (!out) return E_POINTER;
  // The id travels through the signed intResult and is cast back to unsigned, which keeps all
  // bits: -1 would come out as 4294967295. A failed request gives 0.
  Read("SPBXScriptUser::get_UserId", [](SScriptServerItf& s) { return s.UserGetUsrIDRq(); });
  *out = static_cast<uint32_t>(intResult);
  return S_OK;
}

// Answers from the script host and not through a server request, so neither the sync point nor the
// result fields are touched. The lock ends with the inner block, before the answer is written out.
HRESULT SPBXScriptUser::CalendarQuestion(int32_t* out, bool outlookBusy) {
  if (!out) return E_POINTER;
  bool answer = false;
  {
    // Held for the whole question, so that the links do not change under it.
    Tools::SWaitAndSignal guard(Lock());
    // With no host linked the answer stays false, and the script sees 0.
    if (SScriptHost* host = Host()) answer = outlookBusy ? host->IsOutlookBusy() : host->IsOutOfOffice();
  }
  *out = answer ? -1 : 0;
  return S_OK;
}

HRESULT SPBXScriptUser::get_IsOutOfOffice(int32_t* out) { return CalendarQuestion(out, false); }
HRESULT SPBXScriptUser::get_IsOutlookBusy(int32_t* out) { return CalendarQuestion(out, true); }

HRESULT SPBXScriptUser::get_IsWithinWorkingHours(int32_t* out) {
  if (!out) return E_POINTER;
  *out = 1;
  return S_OK;
}

HRESULT SPBXScriptUser::IsMatchingSituation(int32_t, int32_t*) {
  USER_TRACE(Tools::TraceError, "SPBXScriptUser::IsMatchingSituation", "() E_NOTIMPL");
  return E_NOTIMPL;
}

// Needs no request: the value is the install language that the start-up hands to SPBXScript. A
// null pointer gives E_INVALIDARG here, where the other getters return E_POINTER.
HRESULT SPBXScriptUser::get_LanguageID(int32_t* out) {
  if (!out) return E_INVALIDARG;
  *out = SPBXScript::InstallLanguageId();
  USER_TRACE(Tools::TraceInfo, "SPBXScriptUser::get_LanguageID", "() returning " << *out);
  return S_OK;
}

double SPBXScriptUser::DateOfSeconds(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // The seconds passed in are already shifted to the user's zone, so they are split as if they
  // were UTC. A conversion to local time would add the server's own offset on top.
  gmtime_r(&t, &tm);
  return AutomationDate(tm);
}

// Builds the date from the server machine's clock and the offset that the script server knows for
// the user. Unlike the getters above it returns E_FAIL when there is no sync point.
HRESULT SPBXScriptUser::get_Now(VARIANT* out) {
  static const char* const kName = "SPBXScriptUser::get_Now";
  if (!out) return E_POINTER;
  // Makes the result VT_EMPTY, which is what the script receives with S_OK when the request below
  // fails.
  VariantInit(out);
  if (!SyncPoint()) return E_FAIL;
  // Only intResult is used here, so this does the part of Read's reset that matters.
  intResult = 0;
  // The answer is taken as minutes to add to UTC: 120 becomes 7200 seconds and turns 12:00 UTC
  // into 14:00, and -300 turns it into 07:00.
  const int outcome = Ask(true, [](SScriptServerItf& s) { return s.UserGetUTCBias(); });
  if (outcome != 0) {
    USER_TRACE(Tools::TraceWarning, kName, "() failed, SScriptErr = " << outcome);
    return S_OK;
  }
  // The user's local time: now, shifted by the user's offset from UTC.
  const int64_t local = Tools::STime().GetTime() + static_cast<int64_t>(intResult) * 60;
  // The type tag has to match the union member written next, because the reader of the VARIANT
  // goes by the tag.
  out->vt = VT_DATE;
  out->date = DateOfSeconds(local);
  const std::time_t t = static_cast<std::time_t>(local);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char shown[80];  // room for any int the fields can hold
  // tm_mon counts from 0 and tm_year from 1900, so a month of 2 and a year of 124 are shown as 3
  // and 2024. This text is for the trace only.
  std::snprintf(shown, sizeof shown, "%d.%d.%d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  USER_TRACE(Tools::TraceInfo3, kName, "() returning " << shown);
  return S_OK;
}

// Reports failure on two levels. A request that fails or throws gives an error HRESULT and leaves
// *result unwritten, while a request that the server answered with no gives S_OK and PBXFailure.
HRESULT SPBXScriptUser::UploadFile(BSTR filePath, int32_t fileCategory, BSTR name, BSTR description,
                                   int32_t overwrite, int32_t compress, int32_t* result) {
  static const char* const kName = "SPBXScriptUser::UploadFile";
  if (!result) return E_POINTER;
  if (!SyncPoint()) return E_FAIL;
  // The values are gathered in one local record, to which the request lambda refers; the record
  // has to live until Ask returns.
  PBXCtl::SUploadFileParams params;
  params.FilePath = Text(filePath);
  params.FileCategory = fileCategory;
  params.Name = Text(name);
  params.Description = Text(description);
  // Scripts pass these two as numbers, and any value but 0 switches the option on.
  params.bOverWrite = overwrite != 0;
  params.bCompress = compress != 0;
  // No exception may leave a COM method, because its caller expects an HRESULT. A COM error keeps
  // its own code, and anything else becomes E_FAIL.
  try {
    // Without the reset, a true left by an earlier request could pass for a successful upload.
    boolResult = false;
    const int outcome = Ask(true, [&](SScriptServerItf& s) { return s.UploadFileReq(params); });
    if (outcome != 0) {
      USER_TRACE(Tools::TraceWarning, kName, "() failed, SScriptErr = " << outcome);
      return E_FAIL;
    }
    *result = boolResult ? PBXSuccess : PBXFailure;
    USER_TRACE(Tools::TraceInfo3, kName, "() result: " << *result);
    return S_OK;
  } catch (const Com::SComError& e) {
    USER_TRACE(Tools::TraceError, kName, "() failed, error " << Com::FormatHResult(e.Error()) << " " << e.ErrorMessage());
    return e.Error();
  } catch (...) {
    USER_TRACE(Tools::TraceError, kName, "() failed, unknown exception");
    return E_FAIL;
  }
}

// ---- confirmation setters --------------------------------------------------------------------------------

void SPBXScriptUser::SetBoolResult(bool value) {
  // The three setters bring the server's answer in. With no sync point nobody can be waiting, so
  // the answer is dropped and the field stays as it is.
  SSyncPointWithMonitoring* sync = SyncPoint();
  if (!sync) return;
  // Stored before Signal, because the waiting side may read the field as soon as it wakes; in the
  // other order it could still see the reset value.
  boolResult = value;
  sync->Signal();
}

void SPBXScriptUser::SetTextResult(const std::wstring& value) {
  SSyncPointWithMonitoring* sync = SyncPoint();
  if (!sync) return;
  // As with the flag, the text has to be complete before the waiting side is woken.
  textResult = value;
  sync->Signal();
}

void SPBXScriptUser::SetIntResult(int value) {
  SSyncPointWithMonitoring* sync = SyncPoint();
  if (!sync) return;
  // Also carries the user id and the UTC offset, so the meaning of the number depends on the
  // request that is running.
  intResult = value;
  sync->Signal();
}

// ---- the dispatch table -------------------------------------------------------------------------------------

const Com::SInterfaceInfo& SPBXScriptUser::DispatchInfo() {
  using M = Com::SMembersOf<SPBXScriptUser>;
  using U = SPBXScriptUser;
  // The parameter lists are static because the member table refers to them after this function has
  // returned.
  static constexpr Com::SParamInfo kFlag[] = {{L"value", VT_I4}};
  static constexpr Com::SParamInfo kText[] = {{L"value", VT_BSTR}};
  static constexpr Com::SParamInfo kInt[] = {{L"value", VT_I4}};
  static constexpr Com::SParamInfo kSituation[] = {{L"situationID", VT_I4}};
  // The order and types here have to match the parameters of UploadFile. The final out parameter
  // is not listed; its type stands in the member entry as the return type.
  static constexpr Com::SParamInfo kUpload[] = {{L"bstrFilePath", VT_BSTR},   {L"fileCategory", VT_I4},
                                                {L"bstrName", VT_BSTR},       {L"bstrDescription", VT_BSTR},
                                                {L"bOverWrite", VT_I4},       {L"bCompress", VT_I4}};
  // Base of the dispatch ids. The offset is the row's position in the table, except that a setter
  // takes the id of its getter: UnconditionalRedirect has 0x60020006 for both, its setter's row
  // uses up offset 7, and the next property starts at 8. RIPassword follows the same rule with
  // another getter in between, so its setter has 44 and RIFolder starts at 47.
  constexpr int32_t b = 0x60020000;
  static constexpr Com::SMemberInfo kMembers[] = {
      M::Get<&U::get_IsLoggedIn>(b + 0, L"IsLoggedIn", VT_I4),
      M::Get<&U::get_IsBusy>(b + 1, L"IsBusy", VT_I4),
      M::Get<&U::get_IsOutOfOffice>(b + 2, L"IsOutOfOffice", VT_I4),
      M::Get<&U::get_IsOutlookBusy>(b + 3, L"IsOutlookBusy", VT_I4),
      M::Get<&U::get_IsWithinWorkingHours>(b + 4, L"IsWithinWorkingHours", VT_I4),
      M::Method<&U::IsMatchingSituation>(b + 5, L"IsMatchingSituation", kSituation, VT_I4),
      M::Get<&U::get_UnconditionalRedirect>(b + 6, L"UnconditionalRedirect", VT_I4),
      M::Put<&U::put_UnconditionalRedirect>(b + 6, L"UnconditionalRedirect", kFlag),
      M::Get<&U::get_UnconditionalRedirectNumber>(b + 8, L"UnconditionalRedirectNumber", VT_BSTR),
      M::Put<&U::put_UnconditionalRedirectNumber>(b + 8, L"UnconditionalRedirectNumber", kText),
      M::Get<&U::get_BusyRedirect>(b + 10, L"BusyRedirect", VT_I4),
      M::Put<&U::put_BusyRedirect>(b + 10, L"BusyRedirect", kFlag),
      M::Get<&U::get_BusyRedirectNumber>(b + 12, L"BusyRedirectNumber", VT_BSTR),
      M::Put<&U::put_BusyRedirectNumber>(b + 12, L"BusyRedirectNumber", kText),
      M::Get<&U::get_DelayedRedirect>(b + 14, L"DelayedRedirect", VT_I4),
      M::Put<&U::put_DelayedRedirect>(b + 14, L"DelayedRedirect", kFlag),
      M::Get<&U::get_DelayedRedirectNumber>(b + 16, L"DelayedRedirectNumber", VT_BSTR),
      M::Put<&U::put_DelayedRedirectNumber>(b + 16, L"DelayedRedirectNumber", kText),
      M::Get<&U::get_DelayedRedirectTimeout>(b + 18, L"DelayedRedirectTimeout", VT_I4),
      M::Put<&U::put_DelayedRedirectTimeout>(b + 18, L"DelayedRedirectTimeout", kInt),
      M::Get<&U::get_VoicemailWelcomeMessage>(b + 20, L"VoicemailWelcomeMessage", VT_BSTR),
      M::Put<&U::put_VoicemailWelcomeMessage>(b + 20, L"VoicemailWelcomeMessage", kText),
      M::Get<&U::get_VoicemailRecording>(b + 22, L"VoicemailRecording", VT_I4),
      M::Put<&U::put_VoicemailRecording>(b + 22, L"VoicemailRecording", kFlag),
      M::Get<&U::get_VoicemailRecordingTimeout>(b + 24, L"VoicemailRecordingTimeout", VT_I4),
      M::Put<&U::put_VoicemailRecordingTimeout>(b + 24, L"VoicemailRecordingTimeout", kInt),
      M::Get<&U::get_VoicemailEMailAddress>(b + 26, L"VoicemailEMailAddress", VT_BSTR),
      M::Put<&U::put_VoicemailEMailAddress>(b + 26, L"VoicemailEMailAddress", kText),
      M::Get<&U::get_NumberOfNewVoicemails>(b + 28, L"NumberOfNewVoicemails", VT_I4),
      M::Put<&U::put_NumberOfNewVoicemails>(b + 28, L"NumberOfNewVoicemails", kInt),
      M::Get<&U::get_Pin>(b + 30, L"Pin", VT_BSTR),
      M::Put<&U::put_Pin>(b + 30, L"Pin", kText),
      M::Get<&U::get_DataFolder>(b + 32, L"DataFolder", VT_BSTR),
      M::Get<&U::get_IsConferenceUser>(b + 33, L"IsConferenceUser", VT_I4),
      M::Get<&U::get_LanguageID>(b + 34, L"LanguageID", VT_I4),
      M::Get<&U::get_UserId>(b + 35, L"UserId", VT_UI4),
      M::Get<&U::get_Name>(b + 36, L"Name", VT_BSTR),
      M::Get<&U::get_Now>(b + 37, L"Now", VT_VARIANT),
      M::Get<&U::get_RIEnabled>(b + 38, L"RIEnabled", VT_I4),
      M::Put<&U::put_RIEnabled>(b + 38, L"RIEnabled", kFlag),
      M::Get<&U::get_RIServername>(b + 40, L"RIServername", VT_BSTR),
      M::Put<&U::put_RIServername>(b + 40, L"RIServername", kText),
      M::Get<&U::get_RIUsername>(b + 42, L"RIUsername", VT_BSTR),
      M::Put<&U::put_RIUsername>(b + 42, L"RIUsername", kText),
      M::Get<&U::get_RIPassword>(b + 44, L"RIPassword", VT_BSTR),
      M::Get<&U::get_RIPasswordDecrypted>(b + 45, L"RIPasswordDecrypted", VT_BSTR),
      M::Put<&U::put_RIPassword>(b + 44, L"RIPassword", kText),
      M::Get<&U::get_RIFolder>(b + 47, L"RIFolder", VT_BSTR),
      M::Put<&U::put_RIFolder>(b + 47, L"RIFolder", kText),
      M::Get<&U::get_RIUseSSL>(b + 49, L"RIUseSSL", VT_I4),
      M::Put<&U::put_RIUseSSL>(b + 49, L"RIUseSSL", kFlag),
      M::Get<&U::get_RIUsePIN>(b + 51, L"RIUsePIN", VT_I4),
      M::Put<&U::put_RIUsePIN>(b + 51, L"RIUsePIN", kFlag),
      M::Get<&U::get_RIPIN>(b + 53, L"RIPIN", VT_BSTR),
      M::Put<&U::put_RIPIN>(b + 53, L"RIPIN", kText),
      M::Get<&U::get_RIUseFromAddress>(b + 55, L"RIUseFromAddress", VT_I4),
      M::Put<&U::put_RIUseFromAddress>(b + 55, L"RIUseFromAddress", kFlag),
      M::Get<&U::get_EnableParallelCall>(b + 57, L"EnableParallelCall", VT_I4),
      M::Put<&U::put_EnableParallelCall>(b + 57, L"EnableParallelCall", kFlag),
      M::Get<&U::get_ParallelCallNumbers>(b + 59, L"ParallelCallNumbers", VT_BSTR),
      M::Put<&U::put_ParallelCallNumbers>(b + 59, L"ParallelCallNumbers", kText),
      M::Get<&U::get_MobilePhoneNumber>(b + 61, L"MobilePhoneNumber", VT_BSTR),
      M::Get<&U::get_EnableMobileExtensions>(b + 62, L"EnableMobileExtensions", VT_I4),
      M::Get<&U::get_MobileIdentificationNumbers>(b + 63, L"MobileIdentificationNumbers", VT_BSTR),
      M::Method<&U::UploadFile>(b + 64, L"UploadFile", kUpload, VT_I4),
  };
  // Static as well, since callers receive a reference, and the coclass table in TypeLib.cpp keeps
  // its address.
  static constexpr Com::SInterfaceInfo kInfo = Com::MakeInterfaceInfo(L"PBXUser", kMembers);
  return kInfo;
}

}  // namespace Scripting
