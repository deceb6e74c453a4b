/*
 * Provides the object through which a script reaches its host and the phone system. Local members
 * answer directly from the host, the server, the environment or the text catalogue. Requests go
 * through Ask to the script server; the answer arrives through a confirmation setter, which stores
 * it in a field and signals the sync point, and the asking method reads that field once Ask has
 * succeeded. DispatchInfo lists what a script can call.
 */
#include "Scripting/Script.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "Scripting/Common.h"
#include "Scripting/ScriptHost.h"
#include "VkTCL/SettingNames.h"
#include "com/ClassTable.h"
#include "com/ComError.h"
#include "vbscript/Locale.h"
#include "velklib/Config.h"
#include "velklib/Process.h"
#include "velklib/Rc4.h"
#include "velklib/Resource.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

namespace Scripting {

#define SCRIPT_TRACE(level, name, message) VK_TRACE(level, ScriptApiModule(), this, traceId, name, message)

namespace {

using PBXCtl::SScriptServerItf;

// SysStringLen gives the length, so characters after an embedded null are kept; a null BSTR
// becomes an empty text.
std::wstring Text(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }
std::string Narrow(const std::wstring& s) { return Tools::WideToUtf8(s); }

std::string HResultText(HRESULT hr) { return Com::FormatHResult(hr) + " " + Com::GetErrorText(hr); }

// Guards the language below, which is shared by all script objects of the process.
std::mutex g_languageLock;
std::wstring g_installLanguage;

int MaxFailedPinAttempts() {
  // The setting is read once per process, so a change to it takes effect only after a restart.
  static const int limit = [] {
    Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
    const int value = options.GetNumValue(VkTCL::Setting::ScriptHost::MaxScriptFailedPinCheckAttempts, -1);
    return value == -1 ? VkTCL::Setting::Default::MaxScriptFailedPinCheckAttempts : value;
  }();
  return limit;
}

// The catalogue of the scripts' texts beside the program, read on first use and kept; a missing one
// is tried again at the next call.
std::mutex g_catalogueLock;
// Callers get a shared pointer to a constant map, so they can go on reading it after the lock is
// released.
std::shared_ptr<const std::map<unsigned, std::string>> g_catalogue;

std::shared_ptr<const std::map<unsigned, std::string>> Catalogue(unsigned long traceId) {
  // Held while the file is read as well, so threads that arrive together load the catalogue once.
  std::lock_guard<std::mutex> guard(g_catalogueLock);
  if (g_catalogue) return g_catalogue;
  std::wstring folder;
  if (Tools::SProcess* process = Tools::SProcess::Instance()) folder = process->GetModulePath();
  const size_t slash = folder.find_last_of(L"/\\");
  // "/opt/x/host" gives "/opt/x". Without a process object, or with a path that has no slash, the
  // current folder is used.
  folder = slash == std::wstring::npos ? std::wstring(L".") : folder.substr(0, slash);
  // The texts go into a local map and are published only after a complete load, so a failed read
  // leaves nothing half filled behind.
  auto texts = std::make_shared<std::map<unsigned, std::string>>();
  const int result = Tools::ReadResourceFile(folder + L"/TarvoScriptRes.txt", *texts);
  if (result != Tools::ResourceLoaded) {
    VK_TRACE(Tools::TraceError, ScriptModule(), nullptr, traceId, "SPBXScript::GetString",
             "() could not load resource dll, error 0x" << std::hex << result << std::dec << " ");
    return nullptr;
  }
  g_catalogue = texts;
  return g_catalogue;
}

// Looks at every character instead of stopping at the first difference, so the time taken does not
// show how much of the text matched. Texts of different length are told apart at once.
bool SameInConstantTime(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  unsigned difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned>(a[i] ^ b[i]);
  return difference == 0;
}

const char* PinResultName(int result) {
  switch (result) {
    case 0: return "PBXCheckPinResultOk";
    case 1: return "PBXCheckPinResultFailure";
    case 2: return "PBXCheckPinResultMaxAttemptsReached";
    default: return "<unknown result>";
  }
}

}  // namespace

SPBXScript::SPBXScript() {
  // The result is not needed here; the call makes the first script object read the setting, so
  // that a PIN check finds it ready.
  MaxFailedPinAttempts();
  SCRIPT_TRACE(Tools::TraceInfo3, "SPBXScript::SPBXScript", "()");
}

SPBXScript::~SPBXScript() { SCRIPT_TRACE(Tools::TraceInfo3, "SPBXScript::~SPBXScript", "()"); }

void SPBXScript::SetInstallLanguage(const std::wstring& language) {
  std::lock_guard<std::mutex> guard(g_languageLock);
  g_installLanguage = language;
}

int32_t SPBXScript::InstallLanguageId() {
  std::wstring language;
  {
    // The text is copied under the lock and parsed outside it, which keeps the lock short.
    std::lock_guard<std::mutex> guard(g_languageLock);
    language = g_installLanguage;
  }
  wchar_t* end = nullptr;
  // The language is expected as a decimal number: "1031" gives 1031, and an empty text or one
  // without leading digits gives 0.
  const long value = std::wcstol(language.c_str(), &end, 10);
  return end && end != language.c_str() ? static_cast<int32_t>(value) : 0;
}

int32_t SPBXScript::SystemLanguage() {
  std::string tag;
  // The first variable that is set and not empty wins; this is the order in which POSIX ranks them
  // for messages.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      tag = value;
      break;
    }
  }
  // "de_DE.UTF-8" becomes "de_DE" here and "de-DE" on the next line, the form handed to
  // FindLocale.
  tag = tag.substr(0, tag.find_first_of(".@"));
  std::replace(tag.begin(), tag.end(), '_', '-');
  const Vbs::SLocale* locale = tag.empty() ? nullptr : Vbs::FindLocale(Tools::Utf8ToWide(tag));
  // The low 16 bits of a locale id are the language id; the sort order above them is dropped. An
  // empty or unknown tag falls back to the default locale.
  return static_cast<int32_t>((locale ? locale->lcid : Vbs::DefaultLocale().lcid) & 0xFFFF);
}

// Sends one request to the server and turns the outcome into an HRESULT: 0 becomes S_OK, anything
// else is traced and becomes E_FAIL. Without a sync point nothing is sent. The answer itself is
// not returned here; callers must read its field only after success, since after a failure it may
// still hold an earlier answer.
template <class Request>
HRESULT SPBXScript::Ask(const char* traceName, bool counted, Request request) {
  if (!SyncPoint()) return E_FAIL;
  const int outcome = SScriptObjectLinks::Ask(counted, request);
  if (outcome != 0) {
    SCRIPT_TRACE(Tools::TraceWarning, traceName, "() failed, SScriptErr = " << outcome);
    return E_FAIL;
  }
  return S_OK;
}

// ---- local members ---------------------------------------------------------------------------------------

HRESULT SPBXScript::EndScript() {
  // A script without a host gets S_OK too, here and in Break, as there is nothing to act on.
  if (SScriptHost* host = Host()) host->EndScript();
  return S_OK;
}

HRESULT SPBXScript::Break() {
  if (SScriptHost* host = Host()) host->Break();
  return S_OK;
}

HRESULT SPBXScript::OutputTrace(BSTR message) {
  // What the script writes goes to the Script trace module, while the object's own messages go to
  // the ScriptApi one.
  VK_TRACE(Tools::TraceInfo, ScriptModule(), this, traceId, "SPBXScript::OutputTrace", "() " << Narrow(Text(message)));
  if (SScriptHost* host = Host()) host->CountTraceOutput();
  return S_OK;
}

HRESULT SPBXScript::OutputTraceEx(int32_t level, BSTR message) {
  // Trace levels as the base library numbers them; anything outside goes out at level 4.
  const int traceLevel = level >= Tools::TraceFatal && level <= Tools::TraceDebug3 ? level : Tools::TraceInfo;
  VK_TRACE(traceLevel, ScriptModule(), this, traceId, "SPBXScript::OutputTraceEx", "() " << Narrow(Text(message)));
  if (SScriptHost* host = Host()) host->CountTraceOutput();
  return S_OK;
}

HRESULT SPBXScript::Sleep(int32_t milliseconds) {
  static const char* const kName = "SPBXScript::Sleep";
  SCRIPT_TRACE(Tools::TraceInfo, kName, "(" << milliseconds << ")");
  if (milliseconds <= 0) {
    SCRIPT_TRACE(Tools::TraceWarning, kName, "() invalid interval ignored.");
    return S_OK;
  }
  // Slept in slices without the object's lock: a host that is deleted or ends its script ends the
  // sleep at the next slice, and the call side never waits for a sleeping script.
  constexpr int kSlice = 250;
  int left = milliseconds;
  bool first = true;
  while (left > 0) {
    // Host and server are fetched again for every slice, because either can go away while the last
    // one ran.
    SScriptHost* host = Host();
    // Only a host that has ended or been aborted stops the sleep; having no host does not.
    if (host && (host->IsEnded() || host->ConfirmationPoint().IsAborted())) break;
    SScriptServerItf* server = nullptr;
    {
      Tools::SWaitAndSignal guard(Lock());
      server = Server();
    }
    if (!server) {
      // A server lost between slices ends the sleep quietly with S_OK. It is an error only when
      // not even the first slice could run; the same holds for a failed request below.
      if (!first) break;
      SCRIPT_TRACE(Tools::TraceWarning, kName, "() failed, SScriptErr = " << PBXCtl::ScriptErr::ScriptCancled);
      return E_FAIL;
    }
    // A sleep of 600 ms is done as 250, 250 and 100.
    const int part = std::min(left, kSlice);
    const auto started = std::chrono::steady_clock::now();
    const int outcome = server->CallSleepReq(part);
    if (outcome != 0) {
      SCRIPT_TRACE(Tools::TraceWarning, kName, "() failed, SScriptErr = " << outcome);
      if (first) return E_FAIL;
      break;
    }
    first = false;
    left -= part;
    // The check below allows 20 ms of slack: a slice of 250 ms that took 230 ms counts as
    // complete, one that took 229 ms as cut short.
    const auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // A slice that ended well before its time was released by the call side: the sleep is over.
    if (slept.count() + 20 < part) break;
  }
  SCRIPT_TRACE(Tools::TraceInfo3, kName, "(" << milliseconds << ") done");
  return S_OK;
}

HRESULT SPBXScript::get_DataFolder(BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  SCRIPT_TRACE(Tools::TraceInfo, "SPBXScript::DataFolder", "()");
  std::wstring folder;
  if (SScriptHost* host = Host()) host->DataFolder(folder);
  // Without a folder the result stays a null BSTR, which automation reads as an empty string.
  if (!folder.empty()) *out = Com::BstrFromWString(folder);
  SCRIPT_TRACE(Tools::TraceInfo3, "SPBXScript::DataFolder", "() " << Narrow(folder));
  return S_OK;
}

HRESULT SPBXScript::ConvertToCanonical(BSTR number, BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::wstring value = Text(number);
  SCRIPT_TRACE(Tools::TraceInfo, "SPBXScript::ConvertToCanonical", "(" << Narrow(value) << ")");
  SScriptHost* host = Host();
  // With no host or no number the result is an empty string and not an error.
  if (!host || value.empty()) return S_OK;
  // The host rewrites the number in place, so value holds the result afterwards.
  host->ConvertToCanonical(value);
  SCRIPT_TRACE(Tools::TraceInfo3, "SPBXScript::ConvertToCanonical", "() result: " << Narrow(value));
  if (!value.empty()) *out = Com::BstrFromWString(value);
  return S_OK;
}

HRESULT SPBXScript::GetAudioFileLength(BSTR file, int32_t* result) {
  if (!result) return E_POINTER;
  int length = 0;
  // Asked of the server directly, without Ask and its sync point. With no server the length is
  // reported as 0.
  if (SScriptServerItf* server = Server()) server->GetAudioFileLength(Text(file), length);
  *result = length;
  return S_OK;
}

std::wstring SPBXScript::EncipherPin(const std::wstring& clearText) {
  const std::string narrow = Tools::WideToUtf8(clearText);
  // Each byte becomes two hex digits, so a PIN of four digits needs 8 characters; the spare ninth
  // is cut off again below.
  std::string hex(2 * narrow.size() + 1, '\0');
  Tools::CCryptRC4 cipher;
  cipher.EncryptToHex(narrow.c_str(), hex.data());
  hex.resize(2 * narrow.size());
  return Tools::Utf8ToWide(hex);
}

HRESULT SPBXScript::CheckPIN(BSTR clearTextPin, BSTR encryptedPin, int32_t* result) {
  if (!result) return E_POINTER;
  int outcome = 1;
  if (failedPinAttempts >= MaxFailedPinAttempts()) {
    outcome = 2;
  } else if (!clearTextPin || !encryptedPin) {
    ++failedPinAttempts;
  } else {
    // The clear PIN is enciphered and compared with the stored text, which is never deciphered.
    // The comparison is exact, so the case of the hex digits counts.
    outcome = SameInConstantTime(EncipherPin(Text(clearTextPin)), Text(encryptedPin)) ? 0 : 1;
  }
  // Neither PIN is ever written to the trace.
  SCRIPT_TRACE(Tools::TraceInfo3, "SPBXScript::CheckPIN", "(***, ***) result: " << PinResultName(outcome));
  *result = outcome;
  return S_OK;
}

HRESULT SPBXScript::get_InstallLanguageID(int32_t* out) {
  // A missing place for the result gives E_INVALIDARG here, where most members of this object
  // answer E_POINTER.
  if (!out) {
    SCRIPT_TRACE(Tools::TraceError, "SPBXScript::get_InstallLanguageID", "() no place for the result");
    return E_INVALIDARG;
  }
  *out = InstallLanguageId();
  SCRIPT_TRACE(Tools::TraceInfo, "SPBXScript::get_InstallLanguageID", "() returning " << std::hex << *out << std::dec);
  return S_OK;
}

HRESULT SPBXScript::get_SystemLanguageID(int32_t* out) {
  if (!out) {
    SCRIPT_TRACE(Tools::TraceError, "SPBXScript::get_InstallLanguageID", "() no place for the result");
    return E_INVALIDARG;
  }
  *out = SystemLanguage();
  SCRIPT_TRACE(Tools::TraceInfo, "SPBXScript::get_InstallLanguageID", "() returning " << std::hex << *out << std::dec);
  return S_OK;
}

std::wstring SPBXScript::FillPlaceholders(std::wstring text, const BSTR args[4]) {
  for (int i = 0; i < 4; ++i) {
    if (!args[i]) continue;
    const std::wstring placeholder = L"{" + std::to_wstring(i) + L"}";
    const size_t at = text.find(placeholder);
    if (at != std::wstring::npos) text.replace(at, placeholder.size(), Text(args[i]));
  }
  return text;
}

// Without a catalogue, or with an id that is not in it, the script gets an empty text and S_OK, so
// it cannot tell this from an entry that is empty.
HRESULT SPBXScript::GetString(int32_t resourceId, BSTR arg1, BSTR arg2, BSTR arg3, BSTR arg4, BSTR* out) {
  if (!out) return E_POINTER;
  std::wstring text;
  if (auto catalogue = Catalogue(traceId)) {
    auto it = catalogue->find(static_cast<unsigned>(resourceId));
    // The keys are unsigned, so a negative id would turn into a large key; the sign check keeps it
    // from matching one.
    if (resourceId >= 0 && it != catalogue->end()) text = Tools::Utf8ToWide(it->second);
  }
  // The limit applies to the text before its placeholders are filled, so the result can be longer
  // than 1023 characters.
  if (text.size() > 1023) text.resize(1023);
  if (!text.empty()) {
    const BSTR args[4] = {arg1, arg2, arg3, arg4};
    text = FillPlaceholders(text, args);
  }
  std::string shown;
  // Line breaks are written as \r and \n, so the text stays on one line of the trace. The script
  // gets the real characters.
  for (char c : Narrow(text)) shown += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
  VK_TRACE(Tools::TraceInfo3, ScriptModule(), this, traceId, "SPBXScript::GetString",
           "(" << resourceId << ") returning '" << shown << "'");
  *out = Com::BstrFromWString(text);
  return S_OK;
}

HRESULT SPBXScript::CreateObject(BSTR progId, IDispatch** out) {
  static const char* const kName = "SPBXScript::CreateObject";
  if (!out) return E_POINTER;
  *out = nullptr;
  const std::wstring id = Text(progId);
  SScriptHost* host = Host();
  if (!host) {
    SCRIPT_TRACE(Tools::TraceInfo, kName, "() CreateObject not allowed, returning " << HResultText(DISP_E_MEMBERNOTFOUND));
    return DISP_E_MEMBERNOTFOUND;
  }
  // A refused object looks to the script as if CreateObject did not exist, the same answer as
  // without a host.
  if (!host->MayCreateObject(id, kName)) return DISP_E_MEMBERNOTFOUND;
  CLSID clsid{};
  // A registered class comes first. The engine's own objects are tried only when the name is not
  // registered, not when a registered class fails to start.
  HRESULT hr = CLSIDFromProgID(id.c_str(), &clsid);
  if (SUCCEEDED(hr)) {
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, reinterpret_cast<void**>(out));
  } else if (Com::SComPtr<IDispatch> own = host->CreateEngineObject(id)) {
    // The objects the script language makes itself.
    *out = own.Detach();
    // hr still holds the failed lookup of the name at this point.
    hr = S_OK;
  }
  SCRIPT_TRACE(Tools::TraceInfo, kName, "() returned " << Com::FormatHResult(hr));
  return hr;
}

// ---- requests ------------------------------------------------------------------------------------------

HRESULT SPBXScript::CompareNumbers(BSTR numberList, BSTR number, int32_t* result) {
  static const char* const kName = "SPBXScript::CompareNumbers";
  if (!result) return E_POINTER;
  const std::wstring list = Text(numberList), one = Text(number);
  SCRIPT_TRACE(Tools::TraceInfo3, kName, "() compare: " << Narrow(one) << " with " << Narrow(list));
  // The answer arrives through SetCompareResult. A match is handed to the script as -1, the value
  // of True in automation, so it works in a condition and in a comparison with True.
  HRESULT hr = Ask(kName, false, [&](SScriptServerItf& s) { return s.CompareNumReq(one, list); });
  if (FAILED(hr)) return hr;
  *result = compareResult ? -1 : 0;
  SCRIPT_TRACE(Tools::TraceInfo3, kName, "() result " << *result);
  return S_OK;
}

// Serves both busy questions, which send the same request and differ only in how they read the
// answer. The result is 0 until an answer has come.
HRESULT SPBXScript::BusyQuestion(const char* traceName, BSTR number, int32_t* result, bool withNotLoggedIn) {
  if (!result) return E_POINTER;
  *result = 0;
  const std::wstring value = Text(number);
  HRESULT hr = Ask(traceName, false, [&](SScriptServerItf& s) { return s.IsUserOrGrpBusyReq(value); });
  // Busy state 1 gives 1 in both forms. State 2, not logged in, gives 1 in the plain form and 2 in
  // the extended one.
  if (FAILED(hr)) return hr;
  // The plain question counts a user who is not logged in as busy.
  if (withNotLoggedIn)
    *result = busyState == 0 ? 0 : busyState == 2 ? 2 : 1;
  else
    *result = busyState > 0 ? 1 : 0;
  SCRIPT_TRACE(Tools::TraceInfo3, traceName, "() result " << *result);
  return S_OK;
}

HRESULT SPBXScript::IsUserOrGroupBusy(BSTR number, int32_t* result) {
  return BusyQuestion("SPBXScript::IsUserOrGroupBusy", number, result, false);
}

HRESULT SPBXScript::IsUserOrGroupBusyEx(BSTR number, int32_t* result) {
  return BusyQuestion("SPBXScript::IsUserOrGroupBusyEx", number, result, true);
}

HRESULT SPBXScript::get_PreviousScripts(IDispatch** out) {
  static const char* const kName = "SPBXScript::get_PreviousScripts";
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!SyncPoint()) return E_FAIL;
  // The collection must exist before the request goes out, because GetPrevScriptsConf fills only
  // one that is already there. It is kept for later reads, so a script that still holds it from an
  // earlier read sees the new contents too.
  if (!previousScripts) {
    previousScripts = Com::MakeObject<SIPBXDispatchCollection>(ScriptApiModule(), traceId);
    if (!previousScripts) {
      SCRIPT_TRACE(Tools::TraceError, kName, "() failed to create previous script collection, returning "
                                                 << HResultText(E_OUTOFMEMORY));
      return E_OUTOFMEMORY;
    }
    SCRIPT_TRACE(Tools::TraceInfo2, kName, "() previous script collection created");
  }
  HRESULT hr = Ask(kName, false, [](SScriptServerItf& s) { return s.GetPrevScriptsReq(); });
  if (FAILED(hr)) return hr;
  // QueryInterface adds the reference that the caller receives; the object keeps its own.
  hr = previousScripts->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(out));
  if (FAILED(hr))
    SCRIPT_TRACE(Tools::TraceError, kName,
                 "() failed to query Itf for previous script collection, returning " << HResultText(hr));
  return hr;
}

HRESULT SPBXScript::GetUserIDsByVanityNumber(BSTR vanityNumber, VARIANT* ids, int32_t*) {
  static const char* const kName = "SPBXScript::GetUNByVanityNumEx";
  const std::wstring number = Text(vanityNumber);
  HRESULT hr = Ask(kName, true, [&](SScriptServerItf& s) { return s.GetUNByVanityNum(number); });
  if (FAILED(hr)) return hr;
  Com::SComPtr<SVarCollection> collection = Com::MakeObject<SVarCollection>(traceId);
  if (!collection) return E_OUTOFMEMORY;
  // The ids are copied, so a later lookup does not change a collection the script already has.
  collection->integers = userIds;
  Com::SComPtr<IDispatch> dispatch;
  hr = collection->QueryInterface(IID_IDispatch, dispatch.PutVoid());
  if (FAILED(hr)) {
    SCRIPT_TRACE(Tools::TraceError, kName, "() failed to query Itf for user id collection, returning " << HResultText(hr));
    return hr;
  }
  if (ids) {
    // The script passes its own variable, whose old contents have to be freed before it is
    // overwritten.
    VariantClear(ids);
    ids->vt = VT_DISPATCH;
    // Detach gives the reference to the variant; a plain copy of the pointer would be released
    // when this method returns.
    ids->pdispVal = dispatch.Detach();
  }
  return S_OK;
}

HRESULT SPBXScript::GetUserNamesByVanityNumber(BSTR, VARIANT* names, VARIANT* paths, int32_t*) {
  static const char* const kName = "SPBXScript::GetUNByVanityNum";
  HRESULT hr = S_OK;
  VARIANT* outputs[2] = {names, paths};
  const char* const failures[2] = {"() failed to query Itf for usernames collection, returning ",
                                   "() failed to query Itf for path collection, returning "};
  for (int i = 0; i < 2; ++i) {
    Com::SComPtr<SVarCollection> collection = Com::MakeObject<SVarCollection>(traceId);
    if (!collection) return E_OUTOFMEMORY;
    Com::SComPtr<IDispatch> dispatch;
    hr = collection->QueryInterface(IID_IDispatch, dispatch.PutVoid());
    if (FAILED(hr)) {
      SCRIPT_TRACE(Tools::TraceError, kName, failures[i] << HResultText(hr));
      continue;
    }
    if (outputs[i]) {
      VariantClear(outputs[i]);
      outputs[i]->vt = VT_DISPATCH;
      outputs[i]->pdispVal = dispatch.Detach();
    }
  }
  return hr;
}

HRESULT SPBXScript::SendEMail(BSTR sender, BSTR replyTo, BSTR recipients, BSTR cc, BSTR bcc, BSTR subject, BSTR body,
                              BSTR attachmentFile, BSTR attachmentMimeType, int32_t isVoicemail, int32_t* result) {
  static const char* const kName = "SPBXScript::SendEMail";
  if (!result) return E_POINTER;
  // Checked before the texts are copied, so a script that is cut off does no needless work.
  if (!SyncPoint()) return E_FAIL;
  PBXCtl::SEMailRequest mail;
  mail.sender = Text(sender);
  mail.replyTo = Text(replyTo);
  mail.recipients = Text(recipients);
  mail.cc = Text(cc);
  mail.bcc = Text(bcc);
  mail.subject = Text(subject);
  mail.body = Text(body);
  mail.attachmentFile = Text(attachmentFile);
  mail.attachmentMimeType = Text(attachmentMimeType);
  // Any value other than 0 marks the mail as a voicemail, so both 1 and the automation True of -1
  // work.
  mail.voicemail = isVoicemail != 0;
  // Exceptions are turned into HRESULTs here, because they must not pass through a COM call into
  // the script engine.
  try {
    // SetSendEMailResult delivers the answer. A value other than 0 or 1 reaches the script as
    // PBXFailure, with the call itself still S_OK.
    HRESULT hr = Ask(kName, true, [&](SScriptServerItf& s) { return s.SendEmailReqEx(mail); });
    if (FAILED(hr)) return hr;
    *result = CheckAllowedResult({0, 1}, emailResult, kName, traceId);
    SCRIPT_TRACE(Tools::TraceInfo3, kName, "() result: " << *result);
    return S_OK;
  } catch (const Com::SComError& e) {
    SCRIPT_TRACE(Tools::TraceError, kName, "() failed, error " << HResultText(e.Error()));
    return e.Error();
  } catch (...) {
    SCRIPT_TRACE(Tools::TraceError, kName, "() failed, unknown exception");
    return E_FAIL;
  }
}

// ---- confirmation setters ---------------------------------------------------------------------------------

void SPBXScript::Signal() {
  // Has to be the last step of a setter: the asking side may read the field as soon as it is
  // signalled, so a value stored later could be missed.
  if (SSyncPointWithMonitoring* sync = SyncPoint()) sync->Signal();
}

void SPBXScript::GetPrevScriptsConf(const std::vector<PBXCtl::SScriptInfo>& scripts) {
  static const char* const kName = "SPBXScript::get_PreviousScripts";
  if (!SyncPoint()) return;
  if (previousScripts) {
    // The collection answers the latest question: a second read shows each earlier script once.
    previousScripts->Clear();
    for (const PBXCtl::SScriptInfo& info : scripts) {
      Com::SComPtr<SPBXPreviousScript> entry = Com::MakeObject<SPBXPreviousScript>(traceId);
      // An entry that cannot be made is left out and the others still appear, so the collection
      // can be shorter than the list received.
      if (!entry) continue;
      // With id 0 there is no user to show: name and id keep their initial values, and only the
      // times are filled in.
      if (info.id != 0) {
        entry->userName = info.userName;
        entry->userId = info.id;
      }
      entry->startTime = info.startTime;
      entry->endTime = info.endTime;
      Com::SComPtr<IDispatch> dispatch;
      HRESULT hr = entry->QueryInterface(IID_IDispatch, dispatch.PutVoid());
      if (FAILED(hr)) {
        SCRIPT_TRACE(Tools::TraceError, kName, "() QI IDispatch failed: " << Com::FormatHResult(hr));
        continue;
      }
      previousScripts->Add(dispatch.Get());
    }
    if (!scripts.empty()) SCRIPT_TRACE(Tools::TraceInfo2, kName, "() previous script collection size= " << scripts.size());
  }
  // Signalled even when there was no collection to fill, so the asking side is not left waiting.
  Signal();
}

void SPBXScript::SetUserIds(const std::vector<int>& ids) {
  // Without a sync point the answer is dropped, here as in the other setters.
  if (!SyncPoint()) return;
  // Replaces the ids of the previous lookup instead of adding to them; GetUserIDsByVanityNumber
  // copies them from here.
  userIds.assign(ids.begin(), ids.end());
  Signal();
}

void SPBXScript::SetBusyState(int state) {
  if (!SyncPoint()) return;
  // Stored as received; BusyQuestion decides what each value means to the script.
  busyState = state;
  Signal();
}

void SPBXScript::SetSendEMailResult(int result) {
  if (!SyncPoint()) return;
  // Stored unchecked; SendEMail replaces values that are not allowed when it reads the field.
  emailResult = result;
  Signal();
}

void SPBXScript::SetCompareResult(int result) {
  if (!SyncPoint()) return;
  // Every value other than 0 counts as a match.
  compareResult = result != 0;
  Signal();
}

// ---- the dispatch table ----------------------------------------------------------------------------------

const Com::SInterfaceInfo& SPBXScript::DispatchInfo() {
  using M = Com::SMembersOf<SPBXScript>;
  static constexpr Com::SParamInfo kMessage[] = {{L"bstrMsg", VT_BSTR}};
  static constexpr Com::SParamInfo kProgId[] = {{L"bstrProgId", VT_BSTR}};
  static constexpr Com::SParamInfo kSleep[] = {{L"iMilliseconds", VT_INT}};
  static constexpr Com::SParamInfo kPin[] = {{L"bstrClearTextPIN", VT_BSTR}, {L"bstrEncryptedPIN", VT_BSTR}};
  static constexpr Com::SParamInfo kCompare[] = {{L"bstrNumList", VT_BSTR}, {L"bstrNum1", VT_BSTR}};
  static constexpr Com::SParamInfo kNumber[] = {{L"bstrNumber", VT_BSTR}};
  static constexpr Com::SParamInfo kAudio[] = {{L"bstrAudioFile", VT_BSTR}};
  // By-reference variants are places for results: the script passes its variables and the method
  // puts the collections into them.
  static constexpr Com::SParamInfo kVanityNames[] = {{L"bstrVanityNumber", VT_BSTR},
                                                     {L"pNamesCollection", VT_BYREF | VT_VARIANT},
                                                     {L"pPathCollection", VT_BYREF | VT_VARIANT}};
  // The last two parameters are optional; a script that leaves them out sends an empty attachment
  // type and a mail that is no voicemail.
  static constexpr Com::SParamInfo kMail[] = {{L"bstrSender", VT_BSTR},
                                              {L"bstrReplyTo", VT_BSTR},
                                              {L"bstrRecipients", VT_BSTR},
                                              {L"bstrCC", VT_BSTR},
                                              {L"bstrBCC", VT_BSTR},
                                              {L"bstrSubject", VT_BSTR},
                                              {L"bstrBody", VT_BSTR},
                                              {L"bstrAttachmentFile", VT_BSTR},
                                              {L"bstrAttachmentMimeType", VT_BSTR, true, Com::DefaultText(L"")},
                                              {L"bIsVoicemail", VT_I4, true, Com::DefaultInt(0)}};
  static constexpr Com::SParamInfo kVanityIds[] = {{L"bstrVanityNumber", VT_BSTR},
                                                   {L"pUserIDCollection", VT_BYREF | VT_VARIANT}};
  static constexpr Com::SParamInfo kTraceEx[] = {{L"TraceLevel", VT_INT}, {L"bstrMsg", VT_BSTR}};
  // A left-out argument arrives as the text "0", not as null, so its placeholder is replaced by 0
  // and does not stay in the text.
  static constexpr Com::SParamInfo kString[] = {{L"ResourceID", VT_INT},
                                                {L"bstrArg1", VT_BSTR, true, Com::DefaultText(L"0")},
                                                {L"bstrArg2", VT_BSTR, true, Com::DefaultText(L"0")},
                                                {L"bstrArg3", VT_BSTR, true, Com::DefaultText(L"0")},
                                                {L"bstrArg4", VT_BSTR, true, Com::DefaultText(L"0")}};
  // Callers look up a name once and may then keep using its id, so an id must not move to another
  // member. The ids need not be consecutive: 0x60020010 is not assigned in this table.
  static constexpr Com::SMemberInfo kMembers[] = {
      M::Method<&SPBXScript::EndScript>(0x60020000, L"EndScript"),
      M::Method<&SPBXScript::OutputTrace>(0x60020001, L"OutputTrace", kMessage),
      M::Method<&SPBXScript::Break>(0x60020002, L"Break"),
      M::Method<&SPBXScript::CreateObject>(0x60020003, L"CreateObject", kProgId, VT_DISPATCH),
      M::Method<&SPBXScript::Sleep>(0x60020004, L"Sleep", kSleep),
      M::Get<&SPBXScript::get_DataFolder>(0x60020005, L"DataFolder", VT_BSTR),
      M::Method<&SPBXScript::CheckPIN>(0x60020006, L"CheckPIN", kPin, VT_I4),
      M::Method<&SPBXScript::CompareNumbers>(0x60020007, L"CompareNumbers", kCompare, VT_I4),
      M::Method<&SPBXScript::IsUserOrGroupBusy>(0x60020008, L"IsUserOrGroupBusy", kNumber, VT_I4),
      M::Get<&SPBXScript::get_PreviousScripts>(0x60020009, L"PreviousScripts", VT_DISPATCH),
      M::Method<&SPBXScript::GetAudioFileLength>(0x6002000a, L"GetAudioFileLength", kAudio, VT_I4),
      M::Get<&SPBXScript::get_InstallLanguageID>(0x6002000b, L"InstallLanguageID", VT_I4),
      M::Get<&SPBXScript::get_SystemLanguageID>(0x6002000c, L"SystemLanguageID", VT_I4),
      M::Method<&SPBXScript::GetUserNamesByVanityNumber>(0x6002000d, L"GetUserNamesByVanityNumber", kVanityNames, VT_I4),
      M::Method<&SPBXScript::SendEMail>(0x6002000e, L"SendEMail", kMail, VT_I4),
      M::Method<&SPBXScript::ConvertToCanonical>(0x6002000f, L"ConvertToCanonical", kNumber, VT_BSTR),
      M::Method<&SPBXScript::GetUserIDsByVanityNumber>(0x60020011, L"GetUserIDsByVanityNumber", kVanityIds, VT_I4),
      M::Method<&SPBXScript::IsUserOrGroupBusyEx>(0x60020012, L"IsUserOrGroupBusyEx", kNumber, VT_I4),
      M::Method<&SPBXScript::OutputTraceEx>(0x60020013, L"OutputTraceEx", kTraceEx),
      M::Method<&SPBXScript::GetString>(0x60020014, L"GetString", kString, VT_BSTR),
  };
  static constexpr Com::SInterfaceInfo kInfo = Com::MakeInterfaceInfo(L"PBXScript", kMembers);
  return kInfo;
}

}  // namespace Scripting
