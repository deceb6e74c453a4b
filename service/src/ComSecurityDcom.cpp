// The DCOM half of the firewall and DCOM set-up: the server's launch permission and the machine-wide
// launch limit, both descriptors of our own in the settings hives.
#include <cerrno>
#include <new>
#include <vector>

#include "com/AccessCheck.h"
#include "com/SecurityDescriptor.h"
#include "service/ComSecurity.h"
#include "service/Firewall.h"
#include "service/SettingNames.h"
#include "velklib/Hive.h"
#include "velklib/Trace.h"

namespace Plat = Tools::Plat;

namespace Srv {

namespace {

constexpr uint32_t kMaskExecute = 1;
constexpr uint32_t kMaskAll = 31;          // execute, local and remote execution and activation
constexpr uint32_t kMaskRemote = 25;       // execute, local and remote activation
constexpr uint32_t kMaskLocal = 9;         // execute and local activation
constexpr uint32_t kActivationBits = 0x19;

std::string Narrow(const std::wstring& text) { return Plat::WideToUtf8(text); }

HRESULT LastHiveError() { return Com::HResultFromErrno(errno ? errno : EIO); }

}  // namespace

// A launch descriptor of the machine hive's OLE key as stored bytes; this runtime's default when the
// value is not there.
static HRESULT ReadOleDescriptor(unsigned traceModule, const void* object, const char* functionName,
                                 const wchar_t* valueName, const Com::SSecurityDescriptor& fallback,
                                 std::vector<uint8_t>& blob) {
  Plat::RegValue value;
  if (!Plat::GetValue(Plat::Hive::Machine, OleKey, valueName, value)) {
    blob = fallback.Serialize();
    return S_OK;
  }
  try {
    blob = value.data;
  } catch (const std::bad_alloc&) {
    VK_TRACE(Tools::TraceError, traceModule, object, 0, functionName,
             "() out of memory when allocating " << value.data.size() << " bytes");
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT SXPSP2Cfg::CfgDCOMSecurity(const std::wstring& appId, bool alsoAuthenticatedUsers, bool remoteActivation) {
  static const char* const kName = "SXPSP2Cfg::CfgDCOMSecurity";
  std::vector<uint8_t> blob;
  HRESULT hr = ReadOleDescriptor(traceModule, this, kName, L"DefaultLaunchPermission", Com::DefaultLaunchPermission(), blob);
  if (FAILED(hr)) return hr;

  Com::SSecurityDescriptor sd;
  std::string reason;
  if (!Com::SSecurityDescriptor::Parse(blob, sd, &reason)) {
    VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, kName, "() Default LaunchPermission SD invalid: " << reason);
    return HRESULT_FROM_WIN32(ERROR_INVALID_SECURITY_DESCR);
  }
  for (Com::SAce& ace : sd.GetDacl())
    if (ace.mask == kMaskExecute) ace.mask = kMaskAll;

  const std::string optionsKey = Narrow(AdminOptionsKey());
  std::wstring sidText;
  bool keyFound = false;
  long error = ReadAdminGroupSid(sidText, keyFound);
  if (!keyFound) {
    VK_TRACE(Tools::TraceError, traceModule, this, 0, kName, "() Could not open HKLM\\" << optionsKey << "for reading");
    return HRESULT_FROM_WIN32(error);
  }
  if (error != ERROR_SUCCESS) {
    VK_TRACE(Tools::TraceError, traceModule, this, 0, kName,
             "() Could not read HKLM\\" << optionsKey << "\\" << VkTCL::Setting::AdminCom::AdminGroupSID << " for reading");
    return HRESULT_FROM_WIN32(error);
  }
  Com::SSid adminGroup;
  error = Com::ConvertStringSidToSid(sidText, adminGroup);
  if (error != ERROR_SUCCESS) {
    VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, kName,
             "() AdminGroupSID " << Narrow(sidText) << " invalid: " << Com::GetErrorText(HRESULT_FROM_WIN32(error)));
    return HRESULT_FROM_WIN32(error);
  }
  const uint32_t mask = remoteActivation ? kMaskRemote : kMaskLocal;
  sd.AddAllowed(adminGroup, mask);
  if (alsoAuthenticatedUsers) sd.AddAllowed(Com::SidAuthenticatedUsers(), mask);

  const std::wstring appKey = L"AppID\\" + appId;
  if (appId.empty() || appId.find(L'\\') != std::wstring::npos || !Plat::KeyExists(Plat::Hive::Classes, appKey)) {
    VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, kName, "() could not open HKCR\\" << Narrow(appKey) << " for writing.");
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  const std::vector<uint8_t> stored = sd.Serialize();
  if (stored.empty()) {
    VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, kName, "() could not create self relative SD: invalid descriptor");
    return HRESULT_FROM_WIN32(ERROR_INVALID_SECURITY_DESCR);
  }
  errno = 0;
  if (!Plat::SetValue(Plat::Hive::Classes, appKey, Plat::MakeBinaryValue(L"LaunchPermission", stored.data(), stored.size()))) {
    hr = LastHiveError();
    VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, kName,
             "() could not write HKCR\\" << Narrow(appKey) << "\\" << "LaunchPermission");
    return hr;
  }
  VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, kName,
           "() added DCOM activation permission for " << VkTCL::Setting::AdminCom::AdminGroupSID
                                                      << (alsoAuthenticatedUsers ? " and authenticated users" : ""));
  return ChkMachineActLim();
}

HRESULT SXPSP2Cfg::ChkMachineActLim() {
  static const char* const kName = "SXPSP2Cfg::ChkMachineActLim";
  static const wchar_t kValue[] = L"MachineLaunchRestriction";
  std::vector<uint8_t> blob;
  HRESULT hr = ReadOleDescriptor(traceModule, this, kName, kValue, Com::DefaultMachineLaunchRestriction(), blob);
  if (FAILED(hr)) return hr;

  Com::SSecurityDescriptor sd;
  std::string reason;
  if (!Com::SSecurityDescriptor::Parse(blob, sd, &reason)) {
    VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, kName, "() Default MachineLaunchRestrictionsSD invalid: " << reason);
    return HRESULT_FROM_WIN32(ERROR_INVALID_SECURITY_DESCR);
  }

  const Com::SSid authenticated = Com::SidAuthenticatedUsers();
  bool allowedFound = false, changed = false;
  long deniedIndex = -1;
  std::vector<Com::SAce>& dacl = sd.GetDacl();
  for (size_t i = 0; i < dacl.size(); ++i) {
    Com::SAce& ace = dacl[i];
    if (ace.sid != authenticated) continue;
    if (ace.type == Com::AceTypeAllowed) {
      allowedFound = true;
      if ((ace.mask & kActivationBits) != kActivationBits) {
        ace.mask |= kActivationBits;
        changed = true;
      }
    } else if (ace.type == Com::AceTypeDenied) {
      deniedIndex = static_cast<long>(i);  // the last one wins
      changed = true;
    }
  }
  if (deniedIndex >= 0) dacl.erase(dacl.begin() + deniedIndex);

  if (!allowedFound || changed) {
    if (!allowedFound) sd.AddAllowed(authenticated, kActivationBits);
    const std::vector<uint8_t> stored = sd.Serialize();
    if (stored.empty()) {
      VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, kName, "() could not create self relative SD: invalid descriptor");
      return HRESULT_FROM_WIN32(ERROR_INVALID_SECURITY_DESCR);
    }
    errno = 0;
    if (!Plat::SetValue(Plat::Hive::Machine, OleKey, Plat::MakeBinaryValue(kValue, stored.data(), stored.size()))) {
      hr = LastHiveError();
      VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, kName,
               "() could not write HKCR\\" << Narrow(OleKey) << "\\" << Narrow(kValue));
      return hr;
    }
  }
  VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, kName, "() checked and set machine wide DCOM activation permissions");
  return S_OK;
}

}  // namespace Srv
