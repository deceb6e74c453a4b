// What an administration tool does to the running server and checks before it stores an entry:
// devices of a user, a gateway or a link forced off, least-cost routing switched, a link address
// tried, an account name resolved, and the installation-information component handed out.
#include <atomic>
#include <sstream>

#include "COM/ClEndpoint.h"
#include "COM/ClPBX.h"
#include "Gatekeeper/GatekeeperImpl.h"
#include "VkTCL/Device.h"
#include "VkTCL/SettingNames.h"
#include "com/ClassTable.h"
#include "com/Variant.h"
#include "lcr/LcrConfig.h"
#include "service/MachineIdentity.h"
#include "service/TcpConnectionTest.h"
#include "velklib/Config.h"
#include "velklib/Utf8.h"

using AdminCom::RunMethod;
using AdminCom::SMethodOptions;

namespace AdminCom {

namespace {
// The call-signalling port a link address is tried at.
std::atomic<unsigned short> g_linkCheckPort{1720};
// "Some names could not be mapped": the account resolves to nothing, which is an answer, not a failure.
constexpr HRESULT HR_SOME_NOT_MAPPED = HRESULT_FROM_WIN32(1301);
}  // namespace

void SetLinkCheckPort(unsigned short port) { g_linkCheckPort.store(port); }

}  // namespace AdminCom

namespace {

constexpr int kEntityUser = 1;
constexpr int kEntityTrunk = 2;

std::string DeviceText(const VkTCL::SDevice* device) {
  std::ostringstream out;
  VkTCL::WriteDevice(out, device);
  return out.str();
}

VkTCL::SBaseEndpoint* ClientEndpoint() { return ClientCom::GetClientEndpoint(); }

int ForcedLogoff(VkTCL::SDevice* device, int entityType, uint32_t id) {
  VkTCL::SBaseEndpoint* endpoint = ClientEndpoint();
  if (!endpoint) return VkTCL::TclFailed;
  return endpoint->ForcedUserLogoff(device, entityType, static_cast<int>(id));
}

VkGk::SGatekeeperImpl& Gatekeeper() {
  VkGk::SGatekeeperImpl* gk = VkGk::GetGatekeeper();
  if (!gk) Com::IssueError(E_FAIL);
  return *gk;
}

// Drops the references the gatekeeper handed over with a device set, also when a log-off raises.
struct SDeviceSetGuard {
  VkTCL::SDeviceSet devices;
  ~SDeviceSetGuard() {
    for (VkTCL::SDevice* device : devices)
      if (device) VK_DECREF(device);
  }
  void Drop(VkTCL::SDevice* device) {
    if (devices.erase(device) && device) VK_DECREF(device);
  }
};

// The trunk's devices forced off one by one; every device is tried, E_FAIL when one failed or the
// gatekeeper knows none.
HRESULT ForceTrunkOff(const void* object, const char* name, uint32_t trunkId) {
  return RunMethod(object, name, SMethodOptions{}, [&]() -> HRESULT {
    AdminCom::RequireAdmin();
    SDeviceSetGuard set;
    if (Gatekeeper().GetDevicesForEntity(kEntityTrunk, static_cast<int>(trunkId), &set.devices, true) != 0)
      Com::IssueError(E_FAIL);
    bool failed = false;
    const VkTCL::SDeviceSet devices = set.devices;
    for (VkTCL::SDevice* device : devices) {
      if (ForcedLogoff(device, kEntityTrunk, trunkId) != 0) failed = true;
      set.Drop(device);
    }
    if (failed) Com::IssueError(E_FAIL);
    COMAPI_TRACE(Tools::TraceInfo3, object, name, "() " << STraceCOMError::ErrorText(S_OK));
    return S_OK;
  });
}

}  // namespace

bool SClPBX::IsHostNameChar(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'-' || c == L'.';
}

bool SClPBX::IsDigitChar(wchar_t c) { return c >= L'0' && c <= L'9'; }

HRESULT SClPBX::ForceLogOffUser(uint32_t userId) {
  static const char* const kName = "SClPBX::ForceLogOffUser";
  COMAPI_TRACE(Tools::TraceInfo3, this, kName, "(" << userId << ")");
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    AdminCom::RequireAdmin();
    SDeviceSetGuard set;
    // A user without devices (and the id 0) gives an empty set: nothing to do.
    Gatekeeper().GetDevicesForEntity(kEntityUser, static_cast<int>(userId), &set.devices, true);
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "(" << userId << ") found " << set.devices.size() << " logged in devices");
    const VkTCL::SDeviceSet devices = set.devices;
    for (VkTCL::SDevice* device : devices) {
      int answer = 0;
      if (!VkTCL::IsReadable(device)) {
        COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() forcing logoff user " << userId);
        answer = ForcedLogoff(nullptr, kEntityUser, userId);
      } else {
        COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() forcing logoff device" << DeviceText(device));
        answer = ForcedLogoff(device, kEntityUser, userId);
        set.Drop(device);
      }
      if (answer != 0) Com::IssueError(E_FAIL);
    }
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}

HRESULT SClPBX::ForceLogOffGateway(uint32_t gatewayId) {
  return ForceTrunkOff(this, "SClPBX::ForceLogOffGateway", gatewayId);
}

HRESULT SClPBX::ForceLinkDisconnect(uint32_t linkId) {
  return ForceTrunkOff(static_cast<ICl5PBX*>(this), "SClPBX::ForceLinkDisconnect", linkId);
}

HRESULT SClPBX::EnableLCR(int32_t enable) {
  static const char* const kName = "SClPBX::EnableLCR";
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    AdminCom::RequireAdmin();
    const std::shared_ptr<LCR::SLcrConfig> lcr = LCR::GetLcrConfig();
    // Without a configuration, or one that holds no routing object, there is nothing to switch.
    if (!lcr || !lcr->GetLcr()) Com::IssueError(E_FAIL);
    if (enable)
      lcr->EnableLcr();
    else
      lcr->DisableLcr();
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "(" << enable << ") S_OK");
    return S_OK;
  });
}

HRESULT SClPBX::CheckLinkAddress(const std::wstring& address, int32_t* result) {
  static const char* const kName = "SClPBX::CheckLinkAddress";
  const std::string text = Tools::WideToUtf8(address);
  return RunMethod(static_cast<ICl12PBX*>(this), kName, SMethodOptions{}, [&]() -> HRESULT {
    // The server connects out to the host it is given: administrators only.
    AdminCom::RequireAdmin();
    if (!result) Com::IssueError(E_POINTER);
    *result = 1;
    for (wchar_t c : address)
      if (!IsHostNameChar(c)) {
        *result = 2;
        COMAPI_TRACE(Tools::TraceInfo, this, kName, "(" << text << ") invalid charcters found");
        return S_OK;
      }
    std::vector<std::wstring> parts;
    for (size_t at = 0; at <= address.size();) {
      const size_t end = std::min(address.find(L'.', at), address.size());
      if (end > at) parts.push_back(address.substr(at, end - at));
      at = end + 1;
    }
    // A last part that begins with a digit makes the whole a dotted address, which must be complete.
    if (parts.size() > 1 && IsDigitChar(parts.back()[0])) {
      if (parts.size() != 4) {
        *result = 2;
        COMAPI_TRACE(Tools::TraceInfo, this, kName, "(" << text << ") invalid format");
        return S_OK;
      }
      for (const std::wstring& part : parts) {
        bool digits = true;
        for (wchar_t c : part) digits = digits && IsDigitChar(c);
        if (!digits) {
          *result = 2;
          COMAPI_TRACE(Tools::TraceInfo, this, kName, "(" << text << ") invalid format, non-digit in ip-address found");
          return S_OK;
        }
        // Long runs of digits stay above 255 without overflowing.
        if (part.size() > 3 || std::stoi(part) > 255) {
          *result = 2;
          COMAPI_TRACE(Tools::TraceInfo, this, kName, "(" << text << ") invalid format, ip address part of out range");
          return S_OK;
        }
      }
    }
    switch (Srv::TestTcpConnection(text, AdminCom::g_linkCheckPort.load())) {
      case Srv::TcpTestConnected: COMAPI_TRACE(Tools::TraceInfo, this, kName, "(" << text << ") success"); break;
      case Srv::TcpTestUnknownHost:
        *result = 3;
        COMAPI_TRACE(Tools::TraceInfo, this, kName, "(" << text << ") unknown host name");
        break;
      case Srv::TcpTestFailed:
        *result = 4;
        COMAPI_TRACE(Tools::TraceInfo, this, kName, "(" << text << ") connection failed");
        break;
      default: *result = 4; break;
    }
    return S_OK;
  });
}

HRESULT SClPBX::VerifyNTAccount(const std::wstring& account) {
  static const char* const kName = "SClPBX::VerifyNTAccount";
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    AdminCom::RequireAdmin();
    if (account.empty()) Com::IssueError(E_INVALIDARG);
    std::wstring name = account;
    if (name.rfind(L".\\", 0) == 0) name.erase(0, 2);
    // Accounts are this machine's (looked up in its user database, no program is run for it); a
    // name that is not one is asked of the domain's controller when there is one.
    std::wstring sid;
    HRESULT hr = CheckNTAccount(L"", &name, sid);
    if (FAILED(hr)) {
      std::wstring controller;
      Com::CheckHr(Srv::TarvoSecUtil::GetAnyDCName(controller));
      hr = CheckNTAccount(controller, &name, sid);
    }
    if (hr == AdminCom::HR_SOME_NOT_MAPPED) hr = S_FALSE;
    Com::CheckHr(hr);
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() " << STraceCOMError::ErrorText(hr));
    return hr;
  });
}

HRESULT SClPBX::GetInstallInfoItf(REFIID riid, void** out) {
  static const char* const kName = "SClPBX::GetInstallInfoItf";
  const void* self = static_cast<ICl6PBX*>(this);
  const HRESULT hr = RunMethod(self, kName, SMethodOptions{}, [&]() -> HRESULT {
    AdminCom::RequireAdmin();
    if (!out) Com::IssueError(E_POINTER);
    *out = nullptr;
    Com::SComPtr<AdminCom::IInstallInfo> info;
    HRESULT hr = ::CoCreateInstance(AdminCom::ClsidInstallInfo, nullptr, CLSCTX_ALL, AdminCom::IInstallInfo::Iid,
                                    info.PutVoid());
    if (FAILED(hr)) {
      COMAPI_TRACE(Tools::TraceError, self, kName, "() CoCreateInstance() returned " << STraceCOMError::ErrorText(hr));
      Com::IssueError(hr);
    }
    Tools::SConfig options(Tools::SConfig::SourceRegistry);
    Com::SBstr code(Tools::Utf8ToWide(options.GetString(VkTCL::Setting::AdminCom::ProductCode, "")));
    hr = info->SetDefaultProductCode(code.Get());
    if (FAILED(hr)) {
      COMAPI_TRACE(Tools::TraceError, self, kName, "() SetDefaultProductCode() returned " << STraceCOMError::ErrorText(hr));
      Com::IssueError(hr);
    }
    hr = info->QueryInterface(riid, out);
    if (FAILED(hr)) {
      COMAPI_TRACE(Tools::TraceError, self, kName, "() QueryInterface() returned " << STraceCOMError::ErrorText(hr));
      Com::IssueError(hr);
    }
    COMAPI_TRACE(Tools::TraceInfo3, self, kName, "() S_OK");
    return S_OK;
  });
  if (hr == RPC_E_SERVERFAULT)
    COMAPI_TRACE(Tools::TraceError, self, kName, "() Mapped unhandled exception to RPC_E_SERVERFAULT");
  return hr;
}
