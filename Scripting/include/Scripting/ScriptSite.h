// The site the script engine works with: it finds the three named objects and their type
// information, hears the engine's state changes, and takes the errors the engine reports in the
// script (traced with their source line, written to the event log and, once the script runs,
// passed to the call's script server, which then ends the call as routing failed). Script debugging
// has no debugger on this platform: the settings are read and traced, the debug interfaces answer
// that there is none.
#pragma once

#include <string>

#include "PBXControl/script/ScriptServerItf.h"
#include "Scripting/TypeLib.h"
#include "com/Dispatch.h"
#include "com/Unknown.h"
#include "vbscript/ErrorInfo.h"
#include "velklib/Object.h"

namespace Vbs {
class SEngine;
}

// What GetItemInfo is asked for.
enum : uint32_t { SCRIPTINFO_IUNKNOWN = 0x1, SCRIPTINFO_ITYPEINFO = 0x2 };

// The engine's view of its host. Errors arrive as the engine's error record; a null record stands
// for an error whose details could not be read.
struct IActiveScriptSite : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{8E2B5A40-6C13-4D9F-A1E2-3B7C90D4F301}");
  virtual HRESULT GetLCID(uint32_t* lcid) = 0;
  virtual HRESULT GetItemInfo(const wchar_t* name, uint32_t mask, IUnknown** object,
                              Scripting::IPBXTypeInfo** typeInfo) = 0;
  virtual HRESULT GetDocVersionString(BSTR* version) = 0;
  virtual HRESULT OnScriptTerminate(const VARIANT* result, const EXCEPINFO* exception) = 0;
  virtual HRESULT OnStateChange(int state) = 0;
  virtual HRESULT OnScriptError(const Vbs::SErrorInfo* error) = 0;
  virtual HRESULT OnEnterScript() = 0;
  virtual HRESULT OnLeaveScript() = 0;

protected:
  ~IActiveScriptSite() = default;
};

// The debugger's view of the site. Without a debugger there is no document or application.
struct IActiveScriptSiteDebug : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{8E2B5A40-6C13-4D9F-A1E2-3B7C90D4F302}");
  virtual HRESULT GetDocumentContextFromPosition(uint32_t sourceContext, uint32_t offset, uint32_t length,
                                                 IUnknown** context) = 0;
  virtual HRESULT GetApplication(IUnknown** application) = 0;
  virtual HRESULT GetRootApplicationNode(IUnknown** node) = 0;
  virtual HRESULT OnScriptErrorDebug(const Vbs::SErrorInfo* error, bool* enterDebugger, bool* callOnScriptError) = 0;

protected:
  ~IActiveScriptSiteDebug() = default;
};

namespace Scripting {

class SScriptHost;

class SPBXScriptSite : public Com::SComObjectNoLock<IActiveScriptSite, IActiveScriptSiteDebug>,
                       public Tools::SConnectionObject {
public:
  SPBXScriptSite();
  ~SPBXScriptSite() override;

  // E_INVALIDARG without a server or one of the objects; else the type library's answer.
  HRESULT Init(PBXCtl::SScriptServerItf* server, SScriptHost* host, IDispatch* call, IDispatch* user,
               IDispatch* script);
  void SetScriptServer(PBXCtl::SScriptServerItf* server) { this->server = server; }
  void SetTraceId(unsigned long id) { traceId = id; }
  void SetupDebugging(Vbs::SEngine* engine, const std::wstring& text, const std::wstring& documentName);
  void CauseBreak();

  // IActiveScriptSite
  HRESULT GetLCID(uint32_t* lcid) override;
  HRESULT GetItemInfo(const wchar_t* name, uint32_t mask, IUnknown** object, IPBXTypeInfo** typeInfo) override;
  HRESULT GetDocVersionString(BSTR* version) override;
  HRESULT OnScriptTerminate(const VARIANT* result, const EXCEPINFO* exception) override;
  HRESULT OnStateChange(int state) override;
  HRESULT OnScriptError(const Vbs::SErrorInfo* error) override;
  HRESULT OnEnterScript() override;
  HRESULT OnLeaveScript() override;

  // IActiveScriptSiteDebug
  HRESULT GetDocumentContextFromPosition(uint32_t sourceContext, uint32_t offset, uint32_t length,
                                         IUnknown** context) override;
  HRESULT GetApplication(IUnknown** application) override;
  HRESULT GetRootApplicationNode(IUnknown** node) override;
  HRESULT OnScriptErrorDebug(const Vbs::SErrorInfo* error, bool* enterDebugger, bool* callOnScriptError) override;

  // The source-code block of an error's trace: the line, and a caret under the column when the line
  // is that long.
  static std::string SourceBlock(const std::wstring& line, uint32_t column);

private:
  Com::SComPtr<IPBXTypeInfo> callInfo, userInfo, scriptInfo;
  Com::SComPtr<IDispatch> call, user, script;
  PBXCtl::SScriptServerItf* server = nullptr;
  SScriptHost* host = nullptr;
  unsigned long traceId = 0;
};

}  // namespace Scripting
