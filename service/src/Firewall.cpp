#include "service/Firewall.h"

#include <unistd.h>

#include <climits>

#include "com/ClassTable.h"
#include "velklib/Hive.h"
#include "velklib/Process.h"
#include "velklib/Trace.h"

namespace Srv {

namespace {

std::string Narrow(const std::wstring& text) { return Tools::Plat::WideToUtf8(text); }

const char* ProfileName(int type) {
  switch (type) {
    case FwProfileDomain: return "DOMAIN";
    case FwProfileStandard: return "STANDARD";
    default: return "CURRENT";
  }
}

// "<text><hr> <error text>", the form of every failure line of the firewall helper.
#define FW_FAILURE(name, text, hr) \
  VK_TRACE(Tools::TraceError, traceModule, this, 0, name, text << Com::FormatHResult(hr) << " " << Com::GetErrorText(hr))

std::wstring ModulePath() {
  if (Tools::SProcess* process = Tools::SProcess::Instance())
    if (!process->GetModulePath().empty()) return process->GetModulePath();
  char buffer[PATH_MAX + 1] = {};
  ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
  return n > 0 ? Tools::Plat::Utf8ToWide(std::string(buffer, static_cast<size_t>(n))) : std::wstring();
}

}  // namespace

SFireWallHelper::SFireWallHelper(unsigned traceModule, SFirewallBackendFactory factory)
    : traceModule(traceModule), factory(std::move(factory)) {}

SFireWallHelper::~SFireWallHelper() {
  profile.reset();
  while (apartments > 0) {
    CoUninitialize();
    --apartments;
  }
}

HRESULT SFireWallHelper::Initialize(int type) {
  static const char* const kName = "SFireWallHelper::Initialize";
  if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) ++apartments;
  profile.reset();
  std::unique_ptr<SFirewallBackend> created = factory ? factory() : nullptr;
  if (!created || !created->IsAvailable()) {
    const HRESULT hr = HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE);
    VK_TRACE(Tools::TraceError, traceModule, this, 0, kName, "() firewall not available: firewalld is not running");
    FW_FAILURE(kName, "() CoCreateInstance failed: ", hr);
    return hr;
  }
  profileType = type;
  if (type == FwProfileDomain || type == FwProfileStandard) {
    VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, kName, "() Open " << ProfileName(type) << " profile");
  } else {
    profileType = FwProfileCurrent;
    const int current = created->CurrentProfileType();
    VK_TRACE(Tools::TraceInfo, traceModule, this, 0, kName,
             "() Open CURRENT (" << (current == FwProfileDomain ? "DOMAIN" : "STANDARD") << ") profile");
  }
  profile = std::move(created);
  return S_OK;
}

HRESULT SFireWallHelper::Cleanup() {
  if (profile) {
    VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, "SFireWallHelper::Cleanup",
             "() Close " << ProfileName(profileType) << " profile");
    profile.reset();
  }
  if (apartments > 0) {
    CoUninitialize();
    --apartments;
  }
  return S_OK;
}

HRESULT SFireWallHelper::AppIsEnabled(const std::wstring& imagePath, bool& enabled) {
  static const char* const kName = "SFireWallHelper::AppIsEnabled";
  enabled = false;
  if (!profile) return E_FAIL;
  const HRESULT hr = profile->AppIsEnabled(imagePath, enabled);
  if (FAILED(hr)) {
    FW_FAILURE(kName, "() get_AuthorizedApplications failed: ", hr);
    enabled = false;
    return hr;
  }
  VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, kName,
           "() Authorized application " << Narrow(imagePath)
                                        << (enabled ? " is enabled in the firewall." : " is disabled in the firewall."));
  return S_OK;
}

HRESULT SFireWallHelper::AddApp(const std::wstring& imagePath, int scope, const std::wstring& name) {
  static const char* const kName = "SFireWallHelper::AddApp";
  if (!profile) return E_FAIL;
  bool enabled = false;
  HRESULT hr = AppIsEnabled(imagePath, enabled);
  if (FAILED(hr)) {
    FW_FAILURE(kName, "() WindowsFirewallAppIsEnabled failed: ", hr);
    return hr;
  }
  if (enabled) return S_OK;
  hr = profile->AddApp(imagePath, scope, name);
  if (FAILED(hr)) {
    FW_FAILURE(kName, "() Add failed: ", hr);
    return hr;
  }
  VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, kName,
           "() Authorized application " << Narrow(imagePath) << " is now enabled in the firewall.");
  return S_OK;
}

HRESULT SFireWallHelper::RemoveApp(const std::wstring& imagePath) {
  static const char* const kName = "SFireWallHelper::RemoveApp";
  if (!profile) return E_FAIL;
  bool enabled = false;
  HRESULT hr = AppIsEnabled(imagePath, enabled);
  if (FAILED(hr)) {
    FW_FAILURE(kName, "() WindowsFirewallAppIsEnabled failed: ", hr);
    return hr;
  }
  if (!enabled) return S_OK;
  hr = profile->RemoveApp(imagePath);
  if (FAILED(hr)) {
    FW_FAILURE(kName, "() Remove failed: ", hr);
    return hr;
  }
  if (hr == S_OK)
    VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, kName,
             "() Authorized application " << Narrow(imagePath) << " is now removed from the firewall.");
  return S_OK;
}

HRESULT SFireWallHelper::PortIsEnabled(long port, int protocol, bool& enabled) {
  static const char* const kName = "SFireWallHelper::PortIsEnabled";
  enabled = false;
  if (!profile) return E_FAIL;
  const HRESULT hr = profile->PortIsEnabled(port, protocol, enabled);
  if (FAILED(hr)) {
    FW_FAILURE(kName, "() get_GloballyOpenPorts failed: ", hr);
    enabled = false;
    return hr;
  }
  VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, kName,
           "() Port " << port << (enabled ? " is open in the firewall." : " is not open in the firewall."));
  return S_OK;
}

HRESULT SFireWallHelper::PortAdd(long port, int protocol, int scope, const std::wstring& remoteAddresses,
                                 const std::wstring& name) {
  static const char* const kName = "SFireWallHelper::PortAdd";
  if (!profile) return E_FAIL;
  bool enabled = false;
  HRESULT hr = PortIsEnabled(port, protocol, enabled);
  if (FAILED(hr)) {
    FW_FAILURE(kName, "() WindowsFirewallPortIsEnabled failed: ", hr);
    return hr;
  }
  if (enabled) return S_OK;
  hr = profile->PortAdd(port, protocol, scope, remoteAddresses, name);
  if (FAILED(hr)) {
    FW_FAILURE(kName, "() Add failed: ", hr);
    return hr;
  }
  VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, kName, "() Port " << port << " is now open in the firewall.");
  return S_OK;
}

HRESULT SFireWallHelper::PortRemove(long port, int protocol) {
  static const char* const kName = "SFireWallHelper::PortRemove";
  if (!profile) return E_FAIL;
  bool enabled = false;
  HRESULT hr = PortIsEnabled(port, protocol, enabled);
  if (FAILED(hr)) {
    FW_FAILURE(kName, "() WindowsFirewallPortIsEnabled failed: ", hr);
    return hr;
  }
  if (!enabled) return S_OK;
  hr = profile->PortRemove(port, protocol);
  if (FAILED(hr)) {
    FW_FAILURE(kName, "() Remove failed: ", hr);
    return hr;
  }
  VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, kName, "() Port " << port << "  is now removed from the firewall.");
  return S_OK;
}

SXPSP2Cfg::SXPSP2Cfg(unsigned traceModule)
    : osVersion([](SOsVersion& version) {
        version = SOsVersion{6, 0, 0};
        return true;
      }),
      traceModule(traceModule) {}

bool SXPSP2Cfg::HasFirewallInterface(const SOsVersion& v) {
  return v.major > 5 || (v.major == 5 && v.minor >= 2) || (v.major == 5 && v.minor == 1 && v.servicePack >= 2);
}

HRESULT SXPSP2Cfg::CfgFWExceptions(const std::wstring& displayName, bool remove) {
  static const char* const kName = "SXPSP2Cfg::CfgFWExceptions";
  SOsVersion version;
  if (!osVersion || !osVersion(version)) {
    VK_TRACE(Tools::TraceError, traceModule, this, 0, kName, "() could not get OS version information");
    return E_FAIL;
  }
  if (!HasFirewallInterface(version)) return S_FALSE;

  const std::wstring path = ModulePath();
  if (path.empty()) {
    VK_TRACE(Tools::TraceError, traceModule, this, 0, kName, "() could not get module file name");
    return E_FAIL;
  }
  const std::string narrowPath = Narrow(path);

  SFireWallHelper firewall(traceModule, firewallFactory);
  HRESULT hr = firewall.Initialize(FwProfileCurrent);
  if (FAILED(hr)) {
    VK_TRACE(Tools::TraceError, traceModule, this, 0, kName, "() Could not initialize firewall API");
    firewall.Cleanup();
    return hr;
  }
  if (remove) {
    hr = firewall.RemoveApp(path);
    if (FAILED(hr)) {
      VK_TRACE(Tools::TraceError, traceModule, this, 0, kName, "() Could not remove application " << narrowPath);
    } else {
      hr = firewall.PortRemove(135, FwProtocolTcp);
      if (FAILED(hr)) VK_TRACE(Tools::TraceError, traceModule, this, 0, kName, "() Could not port 135 " << narrowPath);
    }
  } else {
    std::wstring name = displayName;
    if (name.empty())
      if (Tools::SProcess* process = Tools::SProcess::Instance()) name = Tools::Plat::Utf8ToWide(process->GetName());
    hr = firewall.AddApp(path, FwScopeLocalSubnet, name);
    if (FAILED(hr)) {
      VK_TRACE(Tools::TraceError, traceModule, this, 0, kName, "() Could not add application " << narrowPath);
    } else {
      hr = firewall.PortAdd(135, FwProtocolTcp, FwScopeLocalSubnet, std::wstring(), L"RPC Port (TCP 135)");
      if (FAILED(hr)) VK_TRACE(Tools::TraceError, traceModule, this, 0, kName, "() Could not port 135 " << narrowPath);
    }
  }
  firewall.Cleanup();
  return FAILED(hr) ? hr : S_OK;
}

}  // namespace Srv
