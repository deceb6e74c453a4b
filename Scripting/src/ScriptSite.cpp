/*
 * Connects a script engine to the PBX server: the engine asks here for the named objects a script
 * may use and reports the script's errors here. Init has to succeed first, because it stores the
 * objects and type information that GetItemInfo later gives out. Errors travel the other way,
 * through OnScriptError to the trace, the event log and the script server. The debugger callbacks
 * answer that there is nothing to debug, so a script runs on without one.
 */
#include "Scripting/ScriptSite.h"

#include <iomanip>
#include <sstream>

#include "Scripting/Common.h"
#include "Scripting/ScriptHost.h"
#include "velklib/EventLog.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

namespace Scripting {

#define SITE_TRACE(level, name, message) VK_TRACE(level, ScriptApiModule(), this, traceId, name, message)

namespace {
std::string Narrow(const std::wstring& s) { return Tools::WideToUtf8(s); }
}  // namespace

SPBXScriptSite::SPBXScriptSite() { SITE_TRACE(Tools::TraceInfo3, "SPBXScriptSite::SPBXScriptSite", "()"); }

SPBXScriptSite::~SPBXScriptSite() { SITE_TRACE(Tools::TraceInfo3, "SPBXScriptSite::~SPBXScriptSite", "()"); }

// The host may be null, and OnScriptError tests for that; the other four arguments are required.
// The type information is fetched in a chain: the first failure skips the rest and is returned,
// while the objects stored before it stay set.
HRESULT SPBXScriptSite::Init(PBXCtl::SScriptServerItf* scriptServer, SScriptHost* scriptHost, IDispatch* callObject,
                             IDispatch* userObject, IDispatch* scriptObject) {
  if (!scriptServer || !callObject || !userObject || !scriptObject) return E_INVALIDARG;
  server = scriptServer;
  host = scriptHost;
  call = callObject;
  user = userObject;
  script = scriptObject;
  HRESULT hr = TypeLib::GetTypeInfoOfGuid(TypeLib::CLSID_PBXScriptCall, callInfo.Put());
  if (SUCCEEDED(hr)) hr = TypeLib::GetTypeInfoOfGuid(TypeLib::CLSID_PBXScriptUser, userInfo.Put());
  if (SUCCEEDED(hr)) hr = TypeLib::GetTypeInfoOfGuid(TypeLib::CLSID_PBXScript, scriptInfo.Put());
  return hr;
}

void SPBXScriptSite::SetupDebugging(Vbs::SEngine*, const std::wstring&, const std::wstring& documentName) {
  SITE_TRACE(Tools::TraceWarning, "SPBXScriptSite::SetupDebugging",
             "(" << Narrow(documentName) << ") script debugging is on, but no script debugger exists on this platform");
}

void SPBXScriptSite::CauseBreak() {
  SITE_TRACE(Tools::TraceWarning, "SPBXScriptSite::CauseBreak", "() no debugger, the script goes on");
}

HRESULT SPBXScriptSite::GetLCID(uint32_t*) { return E_NOTIMPL; }

HRESULT SPBXScriptSite::GetItemInfo(const wchar_t* name, uint32_t mask, IUnknown** object, IPBXTypeInfo** typeInfo) {
  // An out pointer is needed only for what the mask asks, so a request for type information alone
  // may pass a null object.
  if (((mask & SCRIPTINFO_IUNKNOWN) && !object) || ((mask & SCRIPTINFO_ITYPEINFO) && !typeInfo)) return E_INVALIDARG;
  // Cleared before the name is looked at, so that every failure below leaves null with the caller
  // and not an old pointer.
  if (mask & SCRIPTINFO_IUNKNOWN) *object = nullptr;
  if (mask & SCRIPTINFO_ITYPEINFO) *typeInfo = nullptr;
  if (!name) return E_FAIL;
  const std::wstring item(name);
  IDispatch* found = nullptr;
  IPBXTypeInfo* info = nullptr;
  // The comparison is case-sensitive: "pbxcall" matches none of the three names and ends in
  // E_FAIL.
  if (item == L"PBXCall") {
    found = call.Get(), info = callInfo.Get();
  } else if (item == L"PBXUser") {
    found = user.Get(), info = userInfo.Get();
  } else if (item == L"PBXScript") {
    found = script.Get(), info = scriptInfo.Get();
  } else {
    return E_FAIL;
  }
  // One hit is enough for S_OK. With both bits set and only the object present, the call succeeds
  // and typeInfo stays null.
  HRESULT hr = E_FAIL;
  if ((mask & SCRIPTINFO_IUNKNOWN) && found) {
    // The caller receives a reference of its own and has to release it.
    found->AddRef();
    *object = found;
    hr = S_OK;
  }
  if ((mask & SCRIPTINFO_ITYPEINFO) && info) {
    info->AddRef();
    *typeInfo = info;
    hr = S_OK;
  }
  return hr;
}

HRESULT SPBXScriptSite::GetDocVersionString(BSTR* version) {
  if (version) *version = nullptr;
  return S_OK;
}

HRESULT SPBXScriptSite::OnScriptTerminate(const VARIANT*, const EXCEPINFO*) { return S_OK; }

HRESULT SPBXScriptSite::OnStateChange(int state) {
  SITE_TRACE(Tools::TraceInfo2, "SPBXScriptSite::OnStateChange", "() ScriptState: " << state);
  return S_OK;
}

HRESULT SPBXScriptSite::OnEnterScript() { return S_OK; }
HRESULT SPBXScriptSite::OnLeaveScript() { return S_OK; }

std::string SPBXScriptSite::SourceBlock(const std::wstring& line, uint32_t column) {
  std::string block = "Source code:\n" + Narrow(line);
  // The marker is indented by as many spaces as the column says: column 4 puts the caret under the
  // fifth character. Column 0, or a column beyond the length of the line, such as 6 in a line of
  // 5, gets no marker.
  if (column > 0 && line.size() >= column) block.append("\n").append(column, ' ').append("^ error position");
  return block;
}

// A null error is still reported, with the values a new SScriptErrorInfo has. The mask below drops
// the top two bits, so 0x800AC0DE and 0x000AC0DE both count as the interruption and return before
// anything is traced or reported.
HRESULT SPBXScriptSite::OnScriptError(const Vbs::SErrorInfo* error) {
  PBXCtl::SScriptErrorInfo info;
  if (error) {
    // The interruption with which EndScript stops a script is no error of the script.
    if ((static_cast<uint32_t>(error->scode) & 0x3FFFFFFFu) == 0xAC0DEu) return S_OK;
    std::wstring lineText = error->lineText;
    if (lineText.empty() && host) host->GetSourceLine(lineText, error->line);
    if (Tools::TraceTest(Tools::TraceError, ScriptApiModule())) {
      std::ostringstream code, retVal;
      code << std::hex << error->code;
      // The width holds only for the next output, so it has to stand directly before the number; a
      // scode of 5 becomes 0x00000005.
      retVal << "0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0')
             << static_cast<uint32_t>(error->scode);
      SITE_TRACE(Tools::TraceError, "SPBXScriptSite::OnScriptError",
                 "()\nCode:   " << code.str() << "\nSrc:    "
                               << (error->source.empty() ? std::string("<unknown>") : Narrow(error->source))
                               << "\nDesc:   "
                               << (error->description.empty() ? std::string("<unknown>") : Narrow(error->description))
                               << "\nRetVal: " << retVal.str() << "\nLine:   " << error->line << " \nColumn: "
                               << error->column << "\n"
                               << SourceBlock(lineText, error->column));
    }
    // The scode wins when it is set; only a scode of 0 falls back to the engine's own code.
    info.code = error->scode != 0 ? static_cast<uint32_t>(error->scode) : error->code;
    info.source = error->source;
    info.description = error->description;
    info.line = error->line;
    info.column = error->column;
    info.sourceLine = error->lineText;
  }
  std::ostringstream code;
  code << std::hex << info.code;
  ReportEvent(Event::ScriptError, Tools::EventLogWarningType,
              {host ? host->ScriptDescription() : std::wstring(),
               info.source + L", " + info.description + L", " + Tools::Utf8ToWide(code.str())});
  if (server) server->SetScriptError(info);
  return S_OK;
}

HRESULT SPBXScriptSite::GetDocumentContextFromPosition(uint32_t, uint32_t, uint32_t, IUnknown** context) {
  if (context) *context = nullptr;
  return E_UNEXPECTED;  // no debug document without a debugger
}

HRESULT SPBXScriptSite::GetApplication(IUnknown** application) {
  if (!application) return E_POINTER;
  *application = nullptr;
  return E_FAIL;
}

HRESULT SPBXScriptSite::GetRootApplicationNode(IUnknown** node) {
  if (!node) return E_POINTER;
  *node = nullptr;
  return E_UNEXPECTED;
}

HRESULT SPBXScriptSite::OnScriptErrorDebug(const Vbs::SErrorInfo*, bool* enterDebugger, bool* callOnScriptError) {
  // No debugger to enter: the error goes the ordinary way.
  if (enterDebugger) *enterDebugger = false;
  // This sends the engine on to OnScriptError, where the reporting is done.
  if (callOnScriptError) *callOnScriptError = true;
  return S_OK;
}

}  // namespace Scripting
