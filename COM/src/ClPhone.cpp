#include "COM/ClPhone.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <cstdio>
#include <new>
#include <sstream>

#include "COM/ClEndpoint.h"
#include "COM/ClEventImpl.h"
#include "COM/ClPinGuard.h"
#include "COM/Firmware.h"
#include "COM/ClPBX.h"
#include "COM/ClUser.h"
#include "seam/Services.h"
#include "VkTCL/Gatekeeper.h"
#include "com/AccessCheck.h"
#include "com/GlobalInterfaceTable.h"
#include "config/CDSManager.h"
#include "media_settings/CompressionCodec.h"
#include "service/ServiceModule.h"
#include "velklib/Config.h"
#include "velklib/Utf8.h"

namespace {

std::atomic<int> g_clientAliveScaleMs{3000};

constexpr HRESULT HR_SHUTDOWN = HRESULT_FROM_WIN32(1115);
constexpr HRESULT HR_SETUP_MODE = HRESULT_FROM_WIN32(1614);
constexpr HRESULT HR_LOGINS_DISABLED = HRESULT_FROM_WIN32(1062);
constexpr HRESULT HR_BUSY = HRESULT_FROM_WIN32(170);
constexpr HRESULT HR_SECOND_LOGON = HRESULT_FROM_WIN32(1238);
constexpr HRESULT HR_ACCOUNT_DISABLED = HRESULT_FROM_WIN32(1331);

VkTCL::SGatekeeper* Gatekeeper() { return PBXCtl::PBXServices().gatekeeper; }

bool SetupMode() {
  CServiceModule* module = CServiceModule::Current();
  return module && module->IsSetupMode();
}

bool LoginsEnabled() {
  VkTCL::SGatekeeper* gatekeeper = Gatekeeper();
  return gatekeeper && gatekeeper->LoginsEnabled(0);
}

std::string Narrow(const std::wstring& text) { return Tools::WideToUtf8(text); }

std::string AddressText(const Tools::SIpAddress& address) {
  std::ostringstream text;
  text << address;
  return text.str();
}

const char* DeviceTypeName(int type) {
  switch (type) {
    case 1: return "PCClient";
    case 6: return "Phone";
    case 9: return "Conference";
  }
  return "?";
}

bool IsZeroMac(const uint8_t mac[6]) {
  for (int i = 0; i < 6; ++i)
    if (mac[i]) return false;
  return true;
}

}  // namespace

namespace ClientCom {

HRESULT CreateSClPhone(IUnknown* outer, REFIID iid, void** out) { return Com::CreateObjectInstance<SClPhone>(outer, iid, out); }

std::wstring MacText(const uint8_t mac[6]) {
  char text[18];
  std::snprintf(text, sizeof(text), "%02x-%02x-%02x-%02x-%02x-%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return Tools::Utf8ToWide(text);
}

HRESULT LogonResultToHResult(int result) {
  switch (result) {
    case 0: return S_OK;
    case 2: return E_NOTIMPL;
    case 3: return E_INVALIDARG;
    case 4:
    case 5: return E_ACCESSDENIED;
    case 6: return HR_SECOND_LOGON;
    case 7: return HR_ACCOUNT_DISABLED;
  }
  return E_FAIL;
}

}  // namespace ClientCom

#define PHONE_TRACE(level, name, message) VK_TRACE(level, ::AdminCom::TraceModule(), this, 0, "SClPhone::" name, message)

void SClPhone::SetClientAliveScale(int millisecondsPerSecond) { g_clientAliveScaleMs.store(millisecondsPerSecond); }

SClPhone::SClPhone() {
  if (const Com::SCallContext* call = Com::SCallContext::Current()) {
    m_Connection = call->GetConnection();
    m_Caller = call->GetCaller().principal;
  }
  Com::SComPtr<ICl6EventImpl> events;
  HRESULT hr = ClientCom::CreateEventImpl(ICl6EventImpl::Iid, events.PutVoid());
  if (SUCCEEDED(hr)) hr = CoRegItfInGlb(events.Get(), ICl6EventImpl::Iid, &m_EventCookie);
  // Without its event object the phone still logs on; its events then fail where they are fired.
  if (FAILED(hr)) STraceCOMError::TraceHResult(this, AdminCom::TraceModule(), "SClPhone::SClPhone", hr);
  m_ClientAliveTimer.SetNotifier(Tools::SNotifier(new OnClientAliveTimeout_SNotifier(this)));
  PHONE_TRACE(Tools::TraceInfo3, "SClPhone", "()");
}

SClPhone::~SClPhone() {
  if (m_EventCookie) CoRevItfFromGlb(m_EventCookie);
  if (m_pDevice) {
    RevokeDeviceCookie();
    m_pDevice->ReleaseRegistration();
    DropDevice(true);
  }
  m_ClientAliveTimer.Stop(true);
  for (auto& [id, user] : m_Users)
    if (user) {
      user->ReleasePhone();
      user->Release();
    }
  PHONE_TRACE(Tools::TraceInfo3, "~SClPhone", "()");
}

VkTCL::SDevice* SClPhone::GetDevice() {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  return m_pDevice;
}

// ---- versions of the logons --------------------------------------------------------------------------

HRESULT SClPhone::LogonUser(const std::wstring* user, uint32_t ipaddr, REFIID riid, IUnknown** ppIClUser,
                            uint32_t* pMaxUsers, std::vector<std::wstring>* pbxUsers, uint32_t* pNumReturned) {
  return LogonUserFull(1, user, ipaddr, nullptr, 1, 0, riid, ppIClUser, pMaxUsers, pbxUsers, pNumReturned, nullptr,
                       nullptr, nullptr);
}

HRESULT SClPhone::LogonUser(const std::wstring* user, uint32_t ipaddr, const std::wstring* version, REFIID riid,
                            IUnknown** ppIClUser, uint32_t* pMaxUsers, std::vector<std::wstring>* pbxUsers,
                            uint32_t* pNumReturned) {
  return LogonUserFull(1, user, ipaddr, version, 1, 0, riid, ppIClUser, pMaxUsers, pbxUsers, pNumReturned, nullptr,
                       nullptr, nullptr);
}

HRESULT SClPhone::LogonUser(const std::wstring* user, uint32_t ipaddr, const std::wstring* version, uint32_t codecMask,
                            REFIID riid, IUnknown** ppIClUser, uint32_t* pMaxUsers, std::vector<std::wstring>* pbxUsers,
                            uint32_t* pNumReturned) {
  return LogonUserFull(1, user, ipaddr, version, codecMask, 0, riid, ppIClUser, pMaxUsers, pbxUsers, pNumReturned,
                       nullptr, nullptr, nullptr);
}

HRESULT SClPhone::LogonConference(const std::wstring* user, uint32_t ipaddr, const std::wstring* version,
                                  uint32_t codecMask, REFIID riid, IUnknown** ppIClUser, uint32_t* pMaxUsers,
                                  std::vector<std::wstring>* pbxUsers, uint32_t* pNumReturned) {
  return LogonUserFull(9, user, ipaddr, version, codecMask, 0, riid, ppIClUser, pMaxUsers, pbxUsers, pNumReturned,
                       nullptr, nullptr, nullptr);
}

HRESULT SClPhone::LogonUserPin(const std::wstring* pin, uint32_t ipaddr, const uint8_t mac[6], uint8_t endpt,
                               REFIID riid, IUnknown** ppIClUser) {
  return LogonUserPin(pin, ipaddr, mac, endpt, nullptr, riid, ppIClUser);
}

HRESULT SClPhone::LogonUserPin(const std::wstring* pin, uint32_t ipaddr, const uint8_t mac[6], uint8_t endpt,
                               const std::wstring* version, REFIID riid, IUnknown** ppIClUser) {
  return LogonUserPinFull(pin, ipaddr, mac, endpt, version, 1, riid, ppIClUser, nullptr, nullptr);
}

HRESULT SClPhone::AutoLogonPhone(const uint8_t mac[6], uint8_t endpt, uint32_t ipaddr, REFIID riid,
                                 IUnknown** ppIClUser) {
  return AutoLogonPhone(mac, endpt, ipaddr, nullptr, riid, ppIClUser);
}

HRESULT SClPhone::AutoLogonPhone(const uint8_t mac[6], uint8_t endpt, uint32_t ipaddr, const std::wstring* version,
                                 REFIID riid, IUnknown** ppIClUser) {
  return AutoLogonPhoneFull(mac, endpt, ipaddr, version, 1, riid, ppIClUser, nullptr, nullptr);
}

HRESULT SClPhone::LogOff(uint32_t userId) { return LogOff(userId, 0); }


// ---- the logon work item ---------------------------------------------------------------------------

void SClPhone::RunLogonWorkItem(SClLogonRequest& request) {
  {
    // Keeps the phone alive while the work item runs on the pool's thread.
    Com::SComPtr<SClPhone> self(this);
    if (!m_Pool.QueueWorkItem(Tools::SNotifier(new WorkItemGkRegister_SNotifier(this, &request)), nullptr, 2))
      Com::IssueError(E_FAIL);
    request.done.Wait();
  }
  if (FAILED(request.hr)) Com::IssueError(request.hr);
  if (request.failed != 0) Com::IssueError(E_FAIL);
}

void SClPhone::WorkItemGkRegister(SClLogonRequest* request) {
  static const char* const kName = "SClPhone::WorkItemGkRegister";
  try {
    if (AdminCom::ServiceIsStopping()) {
      request->failed = 1;
      Com::IssueError(HR_SHUTDOWN);
    }
    if (SetupMode()) {
      request->failed = 1;
      Com::IssueError(HR_SETUP_MODE);
    }
    PHONE_TRACE(Tools::TraceInfo3, "WorkItemGkRegister", "() Register Device, ip=" << AddressText(request->clientAddress));
    VkTCL::SGatekeeper* gatekeeper = Gatekeeper();
    request->failed = gatekeeper ? gatekeeper->RegisterDevice(request->deviceType, request->clientAddress,
                                                              request->deviceSlot, request->cti)
                                 : 1;
    VkTCL::SDevice* device = request->deviceSlot ? *request->deviceSlot : nullptr;
    if (request->failed == 0 && device) {
      if (!request->clientVersion.empty()) device->SetVersion(request->clientVersion);
      // One codec-only channel per bit of the mask: G.711 mu-law, then G.729.
      const VkTCL::SMediaChannelInfoList media((request->codecMask & 1) != 0, (request->codecMask & 2) != 0, false);
      device->SetSupportedMIList(media);
      int userId = 0;
      switch (request->kind) {
        case SClLogonRequest::UserLogin:
          PHONE_TRACE(Tools::TraceInfo3, "WorkItemGkRegister",
                      "() RegisterUserSID, sid=" << Narrow(request->account) << ", pbxusr= " << Narrow(request->userName));
          request->loginResult = device->RegisterUserSID(request->account, request->userName, request->userNames, userId);
          break;
        case SClLogonRequest::UserAuthentication:
          PHONE_TRACE(Tools::TraceInfo3, "WorkItemGkRegister",
                      "() AuthenticateUserSID, sid=" << Narrow(request->account)
                                                     << ", pbxusr= " << Narrow(request->userName));
          request->loginResult =
              device->AuthUserSID(request->account, request->userName, request->userNames, request->loginId, userId);
          break;
        case SClLogonRequest::PinLogin:
          PHONE_TRACE(Tools::TraceInfo3, "WorkItemGkRegister", "() RegisterUserPIN, mac=" << Narrow(request->mac));
          request->loginResult = device->RegisterUserPIN(request->pin, request->mac, userId);
          break;
        case SClLogonRequest::MacLogin:
          PHONE_TRACE(Tools::TraceInfo3, "WorkItemGkRegister", "() RegisterUserMAC, mac=" << Narrow(request->mac));
          request->loginResult = device->RegisterUserMAC(request->mac, userId);
          break;
        default: break;
      }
      request->userId = static_cast<uint32_t>(userId);
    }
  } catch (const _com_error& e) {
    STraceCOMError::TraceComError(this, AdminCom::TraceModule(), kName, e);
    request->hr = e.Error();
  } catch (const std::exception& e) {
    PHONE_TRACE(Tools::TraceFatal, "WorkItemGkRegister", "() ###### std::exception ###### " << e.what());
    request->hr = RPC_E_SERVERFAULT;
  } catch (...) {
    request->hr = RPC_E_SERVERFAULT;
  }
  request->done.Signal();
}

// ---- shared steps ------------------------------------------------------------------------------------

void SClPhone::RegisterInternalCookie() {
  if (!m_pDevice) return;
  uint32_t cookie = 0;
  const HRESULT hr = CoRegItfInGlb(static_cast<ICl2PhoneInternal*>(this), ICl2PhoneInternal::Iid, &cookie);
  if (FAILED(hr)) Com::IssueError(hr);
  m_pDevice->SetEndpointValue(static_cast<int>(cookie));
}

void SClPhone::RevokeDeviceCookie() {
  if (!m_pDevice) return;
  const int cookie = m_pDevice->GetEndpointValue();
  if (cookie > 0) CoRevItfFromGlb(static_cast<uint32_t>(cookie));
  m_pDevice->SetEndpointValue(0);
}

void SClPhone::DropDevice(bool releaseAtGatekeeper) {
  if (!m_pDevice) return;
  if (releaseAtGatekeeper)
    if (VkTCL::SGatekeeper* gatekeeper = Gatekeeper()) gatekeeper->ReleaseDevice(m_pDevice);
  VK_DECREF(m_pDevice);
  m_pDevice = nullptr;
}

void SClPhone::CleanupFailedLogon(bool ranWorkItem, uint32_t userId) {
  if (!ranWorkItem || !m_pDevice) return;
  if (userId) m_pDevice->Release(VkTCL::EntityType::Client, static_cast<int>(userId));
  RevokeDeviceCookie();
  DropDevice(true);
}

std::wstring SClPhone::UserName(uint32_t userId) {
  CDS::SCDSManager* cds = CDS::GetCDSManager();
  if (!cds || !userId) return std::wstring();
  try {
    return cds->GetUsrNameByID(static_cast<int>(userId), false);
  } catch (...) {
    return std::wstring();
  }
}

void SClPhone::CreateClUserInstance(REFIID riid, uint32_t userId, IUnknown** out, bool connect) {
  static const char* const kName = "SClPhone::CreateClUserInstance";
  PHONE_TRACE(Tools::TraceInfo3, "CreateClUserInstance", "(user " << userId << ", connect to phone " << (connect ? 1 : 0) << ")");
  try {
    Com::SComPtr<IUnknown> user;
    HRESULT hr = AdminCom::CreateSClUser(userId, riid, user.PutVoid());
    if (FAILED(hr)) Com::IssueError(hr);
    Com::SComPtr<IClUserInternal> internal;
    hr = user->QueryInterface(IClUserInternal::Iid, internal.PutVoid());
    if (FAILED(hr)) Com::IssueError(hr);
    hr = internal->SetDbUserAndPhone(userId, ICl2PhoneInternal::Iid,
                                     connect ? static_cast<ICl2PhoneInternal*>(this) : nullptr);
    if (FAILED(hr)) Com::IssueError(hr);
    if (connect) {
      auto it = m_Users.find(userId);
      if (it != m_Users.end() && it->second) {
        it->second->ReleasePhone();
        it->second->Release();
      }
      m_Users[userId] = internal.Detach();
    }
    *out = user.Detach();
  } catch (const _com_error& e) {
    STraceCOMError::TraceComError(this, AdminCom::TraceModule(), kName, e);
    throw;
  }
}

HRESULT SClPhone::CallerAccount(std::wstring& sid) {
  Com::SCallerIdentity caller = Com::ProcessIdentity();
  if (const Com::SCallContext* call = Com::SCallContext::Current()) caller = call->GetCaller();
  if (!caller.hasAccount || caller.uid == static_cast<uid_t>(-1)) {
    PHONE_TRACE(Tools::TraceFatal, "LogonUser", "() could not get client SID, OpenThreadToken() failed, error " << E_ACCESSDENIED);
    return E_ACCESSDENIED;
  }
  sid = Tools::Utf8ToWide(Com::SSid::UnixUser(caller.uid).ToString());
  return S_OK;
}

bool SClPhone::IsPhoneController() { return AdminCom::CallerIsPhoneController(); }

std::unique_lock<std::mutex> SClPhone::CheckLogonsOfCaller(SClEndpoint* endpoint, const char* name) {
  // A phone controller logs on the desk phones it serves; any other caller has a few phones at most.
  if (!endpoint || m_Caller.empty() || IsPhoneController()) return {};
  // One logon of a caller at a time, so that logons at once do not pass the count together.
  static std::mutex mapLock;
  static std::map<std::string, std::unique_ptr<std::mutex>> logonLocks;
  std::mutex* mine = nullptr;
  {
    std::lock_guard<std::mutex> guard(mapLock);
    std::unique_ptr<std::mutex>& entry = logonLocks[m_Caller];
    if (!entry) entry = std::make_unique<std::mutex>();
    mine = entry.get();
  }
  std::unique_lock<std::mutex> slot(*mine);
  Tools::SConfig options(Tools::SConfig::SourceRegistry);
  const size_t most = static_cast<size_t>(std::max(1, options.GetNumValue(kMaxLogonsSetting, kMaxLogonsDefault)));
  const size_t held = endpoint->PhonesOfCaller(m_Caller);
  if (held < most) return slot;
  VK_TRACE(Tools::TraceWarning, ::AdminCom::TraceModule(), this, 0, name,
           "() " << m_Caller << " has " << held << " phones logged on, no more are allowed");
  Com::IssueError(E_ACCESSDENIED);
}

bool SClPhone::PhoneLogonThrottled(SClEndpoint* endpoint, const char* name, uint32_t* retryTime) {
  if (!endpoint) return false;
  if (retryTime) *retryTime = static_cast<uint32_t>(endpoint->GetRetryTimeout());
  if (!endpoint->ThrottleReg()) return false;
  VK_TRACE(Tools::TraceWarning, ::AdminCom::TraceModule(), this, 0, name,
           "() registration flow control, reject registration, return ERROR_BUSY");
  return true;
}

HRESULT SClPhone::FailedLogon(const char* name, bool ranWorkItem, uint32_t userId, uint32_t* retryTime) {
  CleanupFailedLogon(ranWorkItem, userId);
  try {
    throw;
  } catch (const _com_error& e) {
    if (retryTime) VK_TRACE(Tools::TraceInfo, ::AdminCom::TraceModule(), this, 0, name, "() retry after " << *retryTime << " s");
    // A refused logon by MAC address is no fault of the server's.
    if (e.Error() == E_ACCESSDENIED && std::string(name) == "SClPhone::AutoLogonPhone") {
      VK_TRACE(Tools::TraceInfo, ::AdminCom::TraceModule(), this, 0, name, "() " << STraceCOMError::ErrorText(e.Error()));
      return E_ACCESSDENIED;
    }
    return AdminCom::HandleComError(this, name, e);
  } catch (const SConfigStore::CMException& e) {
    return AdminCom::HandleStoreException(this, name, e);
  } catch (...) {
    return AdminCom::HandleUnexpected(this, name);
  }
}

void SClPhone::CompleteDeskPhoneLogon(const char* name, const char* via, REFIID riid, uint32_t userId, IUnknown** out,
                                      SClEndpoint* endpoint, const std::wstring& displayName,
                                      const std::wstring& macText) {
  CreateClUserInstance(riid, userId, out, true);
  if (endpoint) endpoint->AddPhone(this, userId);
  VK_TRACE(Tools::TraceInfo, ::AdminCom::TraceModule(), this, 0, name,
           "() User logged in via " << via << "\n~name: " << Narrow(displayName) << "\n~id:   " << userId
                                    << "\n~ver:  " << Narrow(m_pDevice->GetVersion()) << "\n~mac:  " << Narrow(macText)
                                    << "\n~dev:  " << Narrow(m_pDevice->GetDescription()));
}

// ---- LogonUser ---------------------------------------------------------------------------------------

HRESULT SClPhone::LogonUserFull(int deviceType, const std::wstring* user, uint32_t ipaddr, const std::wstring* version,
                                uint32_t codecMask, int type, REFIID riid, IUnknown** ppIClUser, uint32_t* pMaxUsers,
                                std::vector<std::wstring>* pbxUsers, uint32_t* pNumReturned, std::wstring* codecName,
                                std::wstring* loginId, uint32_t* retryTime) {
  static const char* const kName = "SClPhone::LogonUser";
  const Tools::SIpAddress address(ipaddr);
  const std::wstring userName = user ? *user : std::wstring();
  // The name is the client's: a long one is shown cut.
  PHONE_TRACE(Tools::TraceInfo3, "LogonUser",
              "(" << DeviceTypeName(deviceType) << ", " << Narrow(userName.substr(0, 256)) << ", "
                  << AddressText(address) << ", ...)");
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  if (!pNumReturned || !ppIClUser) return E_POINTER;
  *pNumReturned = 0;
  *ppIClUser = nullptr;
  SClEndpoint* endpoint = ClientCom::GetClientEndpoint();
  if (retryTime && endpoint) *retryTime = static_cast<uint32_t>(endpoint->GetRetryTimeout());
  if (AdminCom::ServiceIsStopping()) return HR_SHUTDOWN;
  if (SetupMode()) return HR_SETUP_MODE;
  if (!LoginsEnabled()) return HR_LOGINS_DISABLED;
  if (endpoint && endpoint->ThrottleReg()) {
    PHONE_TRACE(Tools::TraceWarning, "LogonUser", "() registration flow control, reject registration, return ERROR_BUSY");
    return HR_BUSY;
  }
  bool ranWorkItem = false;
  bool added = false;
  uint32_t userId = 0;
  try {
    if (codecName) *codecName = Tools::Utf8ToWide(VkMedia::GetDefaultCompressionCodec());
    std::wstring account;
    HRESULT hr = CallerAccount(account);
    if (FAILED(hr)) Com::IssueError(hr);
    if (m_pDevice) {
      PHONE_TRACE(Tools::TraceError, "LogonUser", "() second logon on same phone, returning " << HR_SECOND_LOGON);
      Com::IssueError(HR_SECOND_LOGON);
    }
    std::unique_lock<std::mutex> slot;
    if (!loginId) slot = CheckLogonsOfCaller(endpoint, kName);
    SClLogonRequest request;
    request.kind = loginId ? SClLogonRequest::UserAuthentication : SClLogonRequest::UserLogin;
    request.deviceType = deviceType;
    request.account = account;
    request.userName = userName;
    request.clientAddress = address;
    request.deviceSlot = &m_pDevice;
    request.cti = type == 1;
    request.clientVersion = version ? *version : std::wstring();
    request.codecMask = codecMask;
    ranWorkItem = true;
    RunLogonWorkItem(request);
    RegisterInternalCookie();
    std::wstring displayName = UserName(request.userId);
    if (request.loginResult == 4) {
      if (pMaxUsers && *pMaxUsers < request.userNames.size()) {
        *pMaxUsers = static_cast<uint32_t>(request.userNames.size());
      } else if (pbxUsers) {
        *pbxUsers = request.userNames;
        *pNumReturned = static_cast<uint32_t>(request.userNames.size());
      }
      RevokeDeviceCookie();
      DropDevice(true);
      return S_FALSE;
    }
    if (request.loginResult != 0) {
      RevokeDeviceCookie();
      Com::IssueError(ClientCom::LogonResultToHResult(request.loginResult));
    }
    userId = request.userId;
    const bool authOnly = loginId != nullptr;
    if (authOnly && !request.loginId.empty()) {
      *loginId = request.loginId;
    } else if (endpoint) {
      added = endpoint->AddPhone(this, userId);
    }
    CreateClUserInstance(riid, userId, ppIClUser, !authOnly);
    const std::wstring clientVersion = m_pDevice ? m_pDevice->GetVersion() : std::wstring();
    PHONE_TRACE(Tools::TraceInfo, "LogonUser",
                (authOnly ? "() User authenticated:" : "() User logged in:")
                    << "\n~name:     " << Narrow(displayName) << "\n~acc:      " << Narrow(account)
                    << "\n~id:       " << userId << "\n~ver:      " << Narrow(clientVersion)
                    << "\n~ci:       " << VkMedia::GetDefaultCompressionCodec() << "\n~type:     " << type
                    << "\n~loginID:  " << Narrow(request.loginId)
                    << "\n~dev:      " << (m_pDevice ? Narrow(m_pDevice->GetDescription()) : std::string()));
    if (authOnly) {
      RevokeDeviceCookie();
      DropDevice(false);
      m_bAuthOnly = true;
    }
    return S_OK;
  } catch (const _com_error& e) {
    CleanupFailedLogon(ranWorkItem, userId);
    if (added) endpoint->RemovePhone(this);
    if (retryTime) PHONE_TRACE(Tools::TraceInfo, "LogonUser", "() retry after " << *retryTime << " s");
    return AdminCom::HandleComError(this, kName, e);
  } catch (const SConfigStore::CMException& e) {
    CleanupFailedLogon(ranWorkItem, userId);
    return AdminCom::HandleStoreException(this, kName, e);
  } catch (...) {
    CleanupFailedLogon(ranWorkItem, userId);
    return AdminCom::HandleUnexpected(this, kName);
  }
}

// ---- LogonUserPin ------------------------------------------------------------------------------------

void SClPhone::StoreAutoLoginPhone(uint32_t userId, const std::wstring& mac) {
  CDS::SCDSManager* cds = CDS::GetCDSManager();
  if (!cds) return;
  try {
    SConfigStore::STarvoServer::CMUserEntry user = cds->GetUsrID(static_cast<int>(userId), false);
    if (!user.get_IsAutoLoginPhoneNull() || !user.get_AutoLogin()) return;
    SConfigStore::SUsers::CMUserEntry entry = cds->GetUsrEntryForUpd(static_cast<int>(userId), false);
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        entry.set_AutoLoginPhone(mac);
        entry.Update(true);
        return;
      } catch (const SConfigStore::CMSDBConcurrencyException& e) {
        PHONE_TRACE(Tools::TraceWarning, "LogonUserPin", "() user changed in database, reload and write again\n~" << e.what());
        entry.Update(false);
      }
    }
  } catch (const SConfigStore::CMException& e) {
    PHONE_TRACE(Tools::TraceError, "LogonUserPin", "() " << e.what());
  }
}

std::string SClPhone::CallerPrincipal() {
  const Com::SCallContext* call = Com::SCallContext::Current();
  return call ? call->GetCaller().principal : std::string();
}

HRESULT SClPhone::LogonUserPinFull(const std::wstring* pin, uint32_t ipaddr, const uint8_t mac[6], uint8_t /*endpt*/,
                                   const std::wstring* version, uint32_t codecMask, REFIID riid, IUnknown** ppIClUser,
                                   std::wstring* codecName, uint32_t* retryTime) {
  static const char* const kName = "SClPhone::LogonUserPin";
  const Tools::SIpAddress address(ipaddr);
  PHONE_TRACE(Tools::TraceInfo3, "LogonUserPin", "(" << AddressText(address) << ")");
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  SClEndpoint* endpoint = ClientCom::GetClientEndpoint();
  if (PhoneLogonThrottled(endpoint, kName, retryTime)) return HR_BUSY;
  std::wstring displayName = L"IP:";
  bool ranWorkItem = false;
  uint32_t userId = 0;
  const std::wstring macText = mac ? ClientCom::MacText(mac) : std::wstring();
  try {
    if (!ppIClUser || !mac) Com::IssueError(E_POINTER);
    *ppIClUser = nullptr;
    if (AdminCom::ServiceIsStopping()) Com::IssueError(HR_SHUTDOWN);
    if (SetupMode()) Com::IssueError(HR_SETUP_MODE);
    if (!LoginsEnabled()) Com::IssueError(HR_LOGINS_DISABLED);
    if (!pin || pin->empty()) Com::IssueError(E_INVALIDARG);
    if (m_pDevice) {
      PHONE_TRACE(Tools::TraceError, "LogonUserPin", "() second logon on same phone, returning " << HR_SECOND_LOGON);
      Com::IssueError(HR_SECOND_LOGON);
    }
    const std::unique_lock<std::mutex> slot = CheckLogonsOfCaller(endpoint, kName);
    // Guessing PINs: a MAC or a caller that failed too often waits before it may try again. While
    // it waits its attempts are refused before the PIN is looked at, so that the answer (and its
    // time) tells nothing of the PIN; the failures count against the guesser, never against the
    // users whose PINs a sweep happens to hit.
    int waitSeconds = 0;
    const std::string caller = CallerPrincipal();
    if (ClientCom::PinGuard().IsLockedOut(macText, caller, waitSeconds)) {
      PHONE_TRACE(Tools::TraceWarning, "LogonUserPin",
                  "() too many wrong PINs for mac " << Narrow(macText) << " or " << caller << ", locked out for " << waitSeconds
                                                    << " s");
      if (retryTime) *retryTime = static_cast<uint32_t>(waitSeconds);
      Com::IssueError(E_ACCESSDENIED);
    }
    if (codecName) *codecName = Tools::Utf8ToWide(VkMedia::GetDefaultCompressionCodec());
    displayName += Tools::Utf8ToWide(AddressText(address));
    SClLogonRequest request;
    request.kind = SClLogonRequest::PinLogin;
    request.deviceType = 6;
    request.clientAddress = address;
    request.pin = *pin;
    request.mac = macText;
    request.deviceSlot = &m_pDevice;
    request.clientVersion = version ? *version : std::wstring();
    request.codecMask = codecMask;
    ranWorkItem = true;
    RunLogonWorkItem(request);
    if (!m_pDevice) Com::IssueError(E_FAIL);
    if (request.userId) {
      const std::wstring name = UserName(request.userId);
      if (!name.empty()) displayName = name;
    }
    if (request.loginResult != 0) {
      if (request.loginResult == 5) ClientCom::PinGuard().Failed(macText, caller);
      userId = 0;  // the login was refused: there is none to release
      Com::IssueError(ClientCom::LogonResultToHResult(request.loginResult));
    }
    ClientCom::PinGuard().Succeeded(macText, caller);
    if (!IsZeroMac(mac))
      StoreAutoLoginPhone(request.userId, macText);
    else
      PHONE_TRACE(Tools::TraceWarning, "LogonUserPin", "() mac address 00-00-00-00-00-00 given, ignored");
    RegisterInternalCookie();
    userId = request.userId;
    CompleteDeskPhoneLogon(kName, "PIN", riid, userId, ppIClUser, endpoint, displayName, macText);
    return S_OK;
  } catch (...) {
    return FailedLogon(kName, ranWorkItem, userId, retryTime);
  }
}

// ---- AutoLogonPhone ----------------------------------------------------------------------------------

HRESULT SClPhone::AutoLogonPhoneFull(const uint8_t mac[6], uint8_t /*endpt*/, uint32_t ipaddr,
                                     const std::wstring* version, uint32_t codecMask, REFIID riid,
                                     IUnknown** ppIClUser, std::wstring* codecName, uint32_t* retryTime) {
  static const char* const kName = "SClPhone::AutoLogonPhone";
  const Tools::SIpAddress address(ipaddr);
  const std::wstring macText = mac ? ClientCom::MacText(mac) : std::wstring();
  PHONE_TRACE(Tools::TraceInfo3, "AutoLogonPhone", "(" << AddressText(address) << ", " << Narrow(macText) << ")");
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  SClEndpoint* endpoint = ClientCom::GetClientEndpoint();
  if (PhoneLogonThrottled(endpoint, kName, retryTime)) return HR_BUSY;
  std::wstring displayName = L"MAC:";
  bool ranWorkItem = false;
  uint32_t userId = 0;
  try {
    if (!ppIClUser || !mac) Com::IssueError(E_POINTER);
    *ppIClUser = nullptr;
    if (riid != IID_IClUser && riid != IID_ICl2User) Com::IssueError(E_INVALIDARG);
    // A MAC address is no secret: only the phone controllers may log a phone on by it.
    if (!IsPhoneController()) {
      PHONE_TRACE(Tools::TraceWarning, "AutoLogonPhone", "() caller is not in the phone-controller group");
      Com::IssueError(E_ACCESSDENIED);
    }
    if (AdminCom::ServiceIsStopping()) Com::IssueError(HR_SHUTDOWN);
    if (SetupMode()) Com::IssueError(HR_SETUP_MODE);
    if (!LoginsEnabled()) Com::IssueError(HR_LOGINS_DISABLED);
    if (m_pDevice) {
      PHONE_TRACE(Tools::TraceError, "AutoLogonPhone", "() second logon on same phone, returning " << HR_SECOND_LOGON);
      Com::IssueError(HR_SECOND_LOGON);
    }
    if (codecName) *codecName = Tools::Utf8ToWide(VkMedia::GetDefaultCompressionCodec());
    if (IsZeroMac(mac)) Com::IssueError(E_ACCESSDENIED);
    displayName += macText;
    SClLogonRequest request;
    request.kind = SClLogonRequest::MacLogin;
    request.deviceType = 6;
    request.clientAddress = address;
    request.mac = macText;
    request.deviceSlot = &m_pDevice;
    request.clientVersion = version ? *version : std::wstring();
    request.codecMask = codecMask;
    ranWorkItem = true;
    RunLogonWorkItem(request);
    if (!m_pDevice) Com::IssueError(E_FAIL);
    RegisterInternalCookie();
    if (request.loginResult != 0) Com::IssueError(ClientCom::LogonResultToHResult(request.loginResult));
    userId = request.userId;
    const std::wstring name = UserName(userId);
    if (!name.empty()) displayName = name;
    CompleteDeskPhoneLogon(kName, "MAC", riid, userId, ppIClUser, endpoint, displayName, macText);
    return S_OK;
  } catch (...) {
    return FailedLogon(kName, ranWorkItem, userId, retryTime);
  }
}

// ---- LogOff and IsLoggedIn ---------------------------------------------------------------------------

HRESULT SClPhone::LogOff(uint32_t userId, uint32_t value) {
  static const char* const kName = "SClPhone::LogOff";
  PHONE_TRACE(Tools::TraceInfo3, "LogOff", "(user " << userId << ", " << value << ")");
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  m_ClientAliveTimer.Stop(false);
  m_ClientAliveMs = 0;
  std::wstring name;
  HRESULT result = S_OK;
  try {
    if (AdminCom::ServiceIsStopping()) Com::IssueError(HR_SHUTDOWN);
    if (SClEndpoint* endpoint = ClientCom::GetClientEndpoint()) endpoint->RemovePhone(this);
    if (m_bAuthOnly) {
      m_bAuthOnly = false;
      PHONE_TRACE(Tools::TraceInfo3, "LogOff", "() ignored, nobody logged in");
      return S_OK;
    }
    if (!m_pDevice) {
      PHONE_TRACE(Tools::TraceWarning, "LogOff", "()  device pointer invalid");
      result = E_FAIL;
    } else {
      if (userId == 0) {
        PHONE_TRACE(Tools::TraceError, "LogOff", "() invalid user id: 0");
        Com::IssueError(E_INVALIDARG);
      }
      auto it = m_Users.find(userId);
      if (it == m_Users.end()) Com::IssueError(E_INVALIDARG);
      IClUserInternal* user = it->second;
      if (!user) {
        PHONE_TRACE(Tools::TraceFatal, "LogOff", "() pIClUserInternal invalid");
        Com::IssueError(E_FAIL);
      }
      uint32_t dbUser = 0;
      if (SUCCEEDED(user->GetDbUser(&dbUser))) name = UserName(dbUser);
      m_Users.erase(it);
      user->ReleasePhone();
      user->Release();
      if (m_pDevice->Release(VkTCL::EntityType::Client, static_cast<int>(userId)) == 0) {
        RevokeDeviceCookie();
        DropDevice(true);
      }
    }
  } catch (const _com_error& e) {
    if (e.Error() == E_FAIL) {
      PHONE_TRACE(Tools::TraceWarning, "LogOff", "() " << STraceCOMError::ErrorText(E_FAIL));
      result = E_FAIL;
    } else {
      result = AdminCom::HandleComError(this, kName, e);
    }
  } catch (...) {
    result = AdminCom::HandleUnexpected(this, kName);
  }
  PHONE_TRACE(Tools::TraceInfo, "LogOff", "() User " << Narrow(name) << " id= " << userId << " logged off.");
  return result;
}

void SClPhone::ArmClientAliveTimer(uint32_t interval) {
  if (interval == 0 || interval > 3600) {
    m_ClientAliveTimer.Stop(true);
    m_ClientAliveMs = 0;
    return;
  }
  m_ClientAliveMs = static_cast<int64_t>(std::max<uint32_t>(interval, 30)) * g_clientAliveScaleMs.load();
  m_ClientAliveTimer = Tools::STimeInterval(m_ClientAliveMs);
}

HRESULT SClPhone::IsLoggedIn(uint32_t userId, uint32_t interval, int32_t* state) {
  static const char* const kName = "SClPhone::IsLoggedIn";
  PHONE_TRACE(Tools::TraceInfo3, "IsLoggedIn", "(user " << userId << ", interval " << interval << ")");
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  return AdminCom::RunMethod(this, kName, {}, [&]() -> HRESULT {
    if (!state) Com::IssueError(E_POINTER);
    if (m_bAuthOnly) {
      *state = 1;
    } else if (m_pDevice) {
      int kind = 0, id = 0;
      if (m_pDevice->GetEntity(kind, id) == 0 && kind == VkTCL::EntityType::Client && static_cast<uint32_t>(id) == userId) {
        *state = 0;
        m_pDevice->ReRegistered();
      } else {
        *state = 1;
      }
      ArmClientAliveTimer(interval);
    } else {
      PHONE_TRACE(Tools::TraceWarning, "IsLoggedIn", "() device pointer invalid, nobody logged in");
      *state = 2;
    }
    return S_OK;
  });
}

// ---- dead clients ------------------------------------------------------------------------------------

void SClPhone::OnClientAliveTimeout() {
  static const char* const kName = "SClPhone::OnClientAliveTimeout";
  PHONE_TRACE(Tools::TraceInfo3, "OnClientAliveTimeout", "()");
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  std::wstring name = L"<unknown";
  if (!m_pDevice) {
    PHONE_TRACE(Tools::TraceWarning, "OnClientAliveTimeout", "() device pointer invalid, nobody logged in");
    return;
  }
  try {
    m_ClientAliveTimer.Stop(false);
    m_ClientAliveMs = 0;
    int kind = 0, id = 0;
    m_pDevice->GetEntity(kind, id);
    if (kind == VkTCL::EntityType::Client && id != 0) name = UserName(static_cast<uint32_t>(id));
    PHONE_TRACE(Tools::TraceWarning, "OnClientAliveTimeout",
                "() dead client, initiating user log off " << id << " " << Narrow(name));
    SClEndpoint* endpoint = ClientCom::GetClientEndpoint();
    if (!endpoint) Com::IssueError(E_FAIL);
    endpoint->CancelCall(m_pDevice);
    if (!endpoint->CleanupDeadPhone(this)) Com::IssueError(E_FAIL);
    PHONE_TRACE(Tools::TraceWarning, "OnClientAliveTimeout", "() dead client, user log off initiated" << id << " " << Narrow(name));
  } catch (const _com_error& e) {
    STraceCOMError::TraceComError(this, AdminCom::TraceModule(), kName, e);
  } catch (...) {
    STraceCOMError::TraceHResult(this, AdminCom::TraceModule(), kName, RPC_E_SERVERFAULT);
  }
}

void SClPhone::DeferredCleanup() {
  static const char* const kName = "SClPhone::DeferredCleanup";
  PHONE_TRACE(Tools::TraceInfo3, "DeferredCleanup", "()");
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  std::wstring name = L"<unknown";
  if (!m_pDevice) {
    PHONE_TRACE(Tools::TraceWarning, "DeferredCleanup", "() device pointer invalid, nobody logged in");
    return;
  }
  try {
    int kind = 0, id = 0;
    m_pDevice->GetEntity(kind, id);
    if (id == 0) throw std::runtime_error("nobody logged in");
    if (kind == VkTCL::EntityType::Client) name = UserName(static_cast<uint32_t>(id));
    PHONE_TRACE(Tools::TraceWarning, "DeferredCleanup", "() dead client, logging off user" << id << " " << Narrow(name));
    const HRESULT hr = static_cast<IClPhone*>(this)->LogOff(static_cast<uint32_t>(id));
    if (FAILED(hr)) Com::IssueError(hr);
    PHONE_TRACE(Tools::TraceWarning, "DeferredCleanup", "() dead client, server logged off user " << id << " " << Narrow(name));
  } catch (const _com_error& e) {
    STraceCOMError::TraceComError(this, AdminCom::TraceModule(), kName, e);
  } catch (...) {
    STraceCOMError::TraceHResult(this, AdminCom::TraceModule(), kName, RPC_E_SERVERFAULT);
  }
}
