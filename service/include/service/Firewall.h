// Firewall and DCOM set-up of "-XPSP2Config": the server's program and the RPC port 135 as firewall
// exceptions, and the launch and activation permissions of the COM server.
//
// The firewall is firewalld, driven through firewall-cmd; without a running firewalld the firewall is
// "not available" and its set-up fails with HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE). firewalld
// filters by port, never by program: every program counts as an enabled application, so program
// exceptions are never added or removed. The DCOM permissions are our own stored descriptors
// (com/SecurityDescriptor.h blobs) in the machine and classes hives.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "com/HResult.h"

namespace Srv {

// Scopes and protocols of firewall exceptions.
enum : int { FwScopeAll = 0, FwScopeLocalSubnet = 1, FwScopeCustom = 2 };
enum : int { FwProtocolTcp = 6, FwProtocolUdp = 17 };
// Profile types: 0 domain, 1 standard, 2 current.
enum : int { FwProfileDomain = 0, FwProfileStandard = 1, FwProfileCurrent = 2 };

// What the firewall helper asks of the system's firewall.
class SFirewallBackend {
public:
  virtual ~SFirewallBackend() = default;
  // False when there is no firewall to configure.
  virtual bool IsAvailable() = 0;
  virtual int CurrentProfileType() = 0;
  virtual HRESULT AppIsEnabled(const std::wstring& imagePath, bool& enabled) = 0;
  virtual HRESULT AddApp(const std::wstring& imagePath, int scope, const std::wstring& name) = 0;
  // S_FALSE when there was nothing to remove.
  virtual HRESULT RemoveApp(const std::wstring& imagePath) = 0;
  virtual HRESULT PortIsEnabled(long port, int protocol, bool& enabled) = 0;
  // `remoteAddresses`: comma-separated addresses or networks ("*" all, "LocalSubnet"); when empty the
  // scope decides.
  virtual HRESULT PortAdd(long port, int protocol, int scope, const std::wstring& remoteAddresses,
                          const std::wstring& name) = 0;
  virtual HRESULT PortRemove(long port, int protocol) = 0;
};

using SFirewallBackendFactory = std::function<std::unique_ptr<SFirewallBackend>()>;
// firewalld through firewall-cmd.
std::unique_ptr<SFirewallBackend> CreateFirewalldBackend();

class SFireWallHelper {
public:
  explicit SFireWallHelper(unsigned traceModule, SFirewallBackendFactory factory = &CreateFirewalldBackend);
  ~SFireWallHelper();
  SFireWallHelper(const SFireWallHelper&) = delete;
  SFireWallHelper& operator=(const SFireWallHelper&) = delete;

  HRESULT Initialize(int profileType);
  HRESULT Cleanup();
  HRESULT AppIsEnabled(const std::wstring& imagePath, bool& enabled);
  HRESULT AddApp(const std::wstring& imagePath, int scope, const std::wstring& name);
  HRESULT RemoveApp(const std::wstring& imagePath);
  HRESULT PortIsEnabled(long port, int protocol, bool& enabled);
  HRESULT PortAdd(long port, int protocol, int scope, const std::wstring& remoteAddresses, const std::wstring& name);
  HRESULT PortRemove(long port, int protocol);

private:
  unsigned traceModule;
  SFirewallBackendFactory factory;
  std::unique_ptr<SFirewallBackend> profile;  // null until Initialize succeeds
  int profileType = FwProfileCurrent;
  int apartments = 0;
};

struct SOsVersion {
  unsigned major = 0, minor = 0, servicePack = 0;
};

class SXPSP2Cfg {
public:
  explicit SXPSP2Cfg(unsigned traceModule);

  // 0 done, 1 nothing to do (a system without the firewall interface), else the failing step's result.
  HRESULT CfgFWExceptions(const std::wstring& displayName, bool remove);
  // Launch and activation permission of the AppID for the administrator group (and authenticated
  // users), then the machine-wide limit (ChkMachineActLim).
  HRESULT CfgDCOMSecurity(const std::wstring& appId, bool alsoAuthenticatedUsers, bool remoteActivation);
  HRESULT ChkMachineActLim();

  // Whether a system of this version has the firewall interface.
  static bool HasFirewallInterface(const SOsVersion& version);

  // Replaceable for tests: the system version (this platform always has the firewall interface and
  // reports 6.0) and the firewall.
  std::function<bool(SOsVersion&)> osVersion;
  SFirewallBackendFactory firewallFactory = &CreateFirewalldBackend;

private:
  unsigned traceModule;
};

// The machine hive's key of the DCOM defaults and limits.
inline constexpr wchar_t OleKey[] = L"Software\\Microsoft\\Ole";

}  // namespace Srv
