// What the server object does to the running server: the version check, least-cost routing reloaded
// or unloaded, a call cancelled, calls and logins switched, and the phone-controller component made.
#include "COM/ClPBX.h"

#include "Gatekeeper/GatekeeperImpl.h"
#include "PBXControl/PBXEndpoint.h"
#include "com/ClassTable.h"
#include "lcr/LcrConfig.h"
#include "seam/StandbySeam.h"
#include "velklib/Config.h"
#include "velklib/Utf8.h"

using AdminCom::RunMethod;
using AdminCom::SMethodOptions;

namespace AdminCom {
// The versions this server offers: server 6.20, script interface 2.0.
constexpr uint32_t kServerVersionMajor = 6, kServerVersionMinor = 20;
constexpr uint32_t kScriptVersionMajor = 2, kScriptVersionMinor = 0;
constexpr char kPhoneControllerProgIdSetting[] = "PhoneControllerProgID";
constexpr char kPhoneControllerProgIdDefault[] = "PhoneController.SPhoneController";
}  // namespace AdminCom

HRESULT SClPBX::VerifyServerVersion(uint32_t major, uint32_t minor, uint32_t scriptMajor, uint32_t scriptMinor,
                                    int32_t* match) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  // A server of a pair that is not serving answers nothing.
  bool serving = true;
  Srv::UseStandbyStatus([&](Srv::IStandbyStatus* standby) {
    if (!standby) return;
    int32_t active = 0;
    standby->GetServerStateAndType(&active, nullptr, nullptr);
    serving = active != 0;
  });
  if (!serving) return E_FAIL;
  using namespace AdminCom;
  const bool server = major < kServerVersionMajor || (major == kServerVersionMajor && minor <= kServerVersionMinor);
  const bool script =
      scriptMajor < kScriptVersionMajor || (scriptMajor == kScriptVersionMajor && scriptMinor <= kScriptVersionMinor);
  if (match) *match = server && script ? 1 : 0;
  return S_OK;
}

HRESULT SClPBX::LoadLCR(int32_t load) {
  static const char* const kName = "SClPBX::LoadLCR";
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    AdminCom::RequireAdmin();
    const std::shared_ptr<LCR::SLcrConfig> lcr = LCR::GetLcrConfig();
    if (!lcr) Com::IssueError(E_FAIL);
    if (load)
      lcr->Init(std::wstring());
    else
      lcr->Unload();
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() " << STraceCOMError::ErrorText(S_OK));
    return S_OK;
  });
}

HRESULT SClPBX::CancelCall(uint32_t callId) {
  static const char* const kName = "SClPBX::CancelCall";
  return RunMethod(this, kName, SMethodOptions{true, &m_Lock}, [&]() -> HRESULT {
    // Call ids run in sequence: ending any call is the administrators' right.
    AdminCom::RequireAdmin();
    // The call's hub ends every leg; the answer is only traced.
    int answer = VkTCL::TclNotImpl;
    if (PBXCtl::SPBXEndpoint* pbx = PBXCtl::GetPBXEndpoint()) answer = pbx->CancelCall(static_cast<int>(callId));
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "(" << callId << ") " << answer);
    return S_OK;
  });
}

namespace {
VkGk::SGatekeeperImpl& RunningGatekeeper() {
  VkGk::SGatekeeperImpl* gk = VkGk::GetGatekeeper();
  if (!gk) Com::IssueError(E_FAIL);
  return *gk;
}
}  // namespace

HRESULT SClPBX::EnableCallsLogins(int32_t enableCalls, int32_t enableLogins) {
  static const char* const kName = "SClPBX::EnableCallsLogins";
  return RunMethod(this, kName, SMethodOptions{true, &m_Lock}, [&]() -> HRESULT {
    AdminCom::RequireAdmin();
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() bEnableCalls=" << enableCalls << ", bEnableLogins=" << enableLogins);
    VkGk::SGatekeeperImpl& gk = RunningGatekeeper();
    gk.EnableCalls(enableCalls != 0);
    gk.EnableLogins(enableLogins != 0);
    return S_OK;
  });
}

HRESULT SClPBX::CallsLoginsEnabled(int32_t* callsEnabled, int32_t* loginsEnabled) {
  static const char* const kName = "SClPBX::CallsLoginsEnabled";
  return RunMethod(this, kName, SMethodOptions{true, &m_Lock}, [&]() -> HRESULT {
    AdminCom::RequireAdmin();
    if (!callsEnabled || !loginsEnabled) Com::IssueError(E_POINTER);
    VkGk::SGatekeeperImpl& gk = RunningGatekeeper();
    *callsEnabled = gk.CallsEnabled(0) ? 1 : 0;
    *loginsEnabled = gk.LoginsEnabled(0) ? 1 : 0;
    COMAPI_TRACE(Tools::TraceInfo3, this, kName,
                 "() bCallsEnabled=" << *callsEnabled << ", bLoginsEnabled=" << *loginsEnabled);
    return S_OK;
  });
}

HRESULT SClPBX::GetPhoneController(IUnknown** controller) {
  static const char* const kName = "SClPBX::GetPhoneController";
  COMAPI_TRACE(Tools::TraceInfo3, this, kName, "()");
  if (!controller) return E_POINTER;
  *controller = nullptr;
  Tools::SConfig options(Tools::SConfig::SourceRegistry);
  const std::string progId =
      options.GetStringWithDefault(AdminCom::kPhoneControllerProgIdSetting, AdminCom::kPhoneControllerProgIdDefault);
  COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() ProgID: " << progId);
  CLSID clsid{};
  HRESULT hr = ::CLSIDFromProgID(Tools::Utf8ToWide(progId).c_str(), &clsid);
  if (FAILED(hr)) return hr;
  COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() creating instance...");
  hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(controller));
  COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() returning " << STraceCOMError::ErrorText(hr));
  return hr;
}
