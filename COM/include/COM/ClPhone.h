// The client phone: a client program logs a user on through it (by its account, by a desk phone's PIN
// or by the phone's MAC address), keeps the login alive by polling IsLoggedIn, watches other users'
// status, and receives its events through its sink.
//
// Every method holds the phone's lock for its whole run; a logon waits there for its gatekeeper work,
// which runs as a long work item of the thread pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "COM/ClientInterfaces.h"
#include "COM/ComMethod.h"
#include "COM/UserInterfaces.h"
#include "VkTCL/Device.h"
#include "velklib/Address.h"
#include "velklib/Lock.h"
#include "velklib/ThreadPool.h"
#include "velklib/Timer.h"

// The inputs and outputs of one logon's gatekeeper work.
struct SClLogonRequest {
  enum EKind { UserLogin = 0, UserAuthentication = 1, PinLogin = 2, MacLogin = 3, None = 4 };
  int kind = None;
  int deviceType = 16;
  Tools::SIpAddress clientAddress{0u};
  std::wstring clientVersion;
  bool cti = false;
  std::wstring account;
  std::wstring userName;
  std::wstring pin;
  std::wstring mac;
  uint32_t codecMask = 0;
  int failed = 1;
  int loginResult = 1;
  VkTCL::SDevice** deviceSlot = nullptr;
  uint32_t userId = 0;
  std::vector<std::wstring> userNames;
  std::wstring loginId;
  HRESULT hr = S_OK;
  Tools::SSyncPoint done;
};

using SClPhoneComBase =
    Com::SComObjectNoLock<IClPhone, ICl2Phone, ICl3Phone, ICl5Phone, ICl6Phone, ICl7Phone, ICl9Phone, ICl10Phone,
                          ICl11Phone, ICl2PhoneInternal, ICl6EventErrorNotifier, ICl6InfoMessage>;

class SClEndpoint;

class SClPhone : public SClPhoneComBase, public SAccessCheck, public STraceCOMError {
public:
  SClPhone();
  ~SClPhone() override;

  // IClPhone
  HRESULT LogonUser(const std::wstring* user, uint32_t ipaddr, REFIID riid, IUnknown** ppIClUser, uint32_t* pMaxUsers,
                    std::vector<std::wstring>* pbxUsers, uint32_t* pNumReturned) override;
  HRESULT LogonSecondaryUser() override { return E_NOTIMPL; }
  HRESULT LogonUserPin(const std::wstring* pin, uint32_t ipaddr, const uint8_t mac[6], uint8_t endpt, REFIID riid,
                       IUnknown** ppIClUser) override;
  HRESULT AutoLogonPhone(const uint8_t mac[6], uint8_t endpt, uint32_t ipaddr, REFIID riid,
                         IUnknown** ppIClUser) override;
  HRESULT LogOff(uint32_t userId) override;
  HRESULT CreateCall(REFIID riid, IUnknown** call) override;
  HRESULT SetEventInterface(REFIID riid, IUnknown* sink, uint32_t* cookie) override;
  HRESULT ReleaseEventInterface(uint32_t cookie) override;
  // ICl2Phone
  HRESULT LogonUser(const std::wstring* user, uint32_t ipaddr, const std::wstring* version, REFIID riid,
                    IUnknown** ppIClUser, uint32_t* pMaxUsers, std::vector<std::wstring>* pbxUsers,
                    uint32_t* pNumReturned) override;
  HRESULT LogonUserPin(const std::wstring* pin, uint32_t ipaddr, const uint8_t mac[6], uint8_t endpt,
                       const std::wstring* version, REFIID riid, IUnknown** ppIClUser) override;
  HRESULT AutoLogonPhone(const uint8_t mac[6], uint8_t endpt, uint32_t ipaddr, const std::wstring* version, REFIID riid,
                         IUnknown** ppIClUser) override;
  HRESULT LogOff(uint32_t userId, uint32_t value) override;
  HRESULT RegStatusIndications(uint32_t count, const std::vector<std::wstring>& numbers,
                               std::vector<SClStatusResult>* results) override;
  HRESULT RelStatusIndications(uint32_t count, const std::vector<uint32_t>& userIds) override;
  // ICl3Phone
  HRESULT IsLoggedIn(uint32_t userId, uint32_t interval, int32_t* state) override;
  // ICl5Phone
  HRESULT LogonUser(const std::wstring* user, uint32_t ipaddr, const std::wstring* version, uint32_t codecMask,
                    REFIID riid, IUnknown** ppIClUser, uint32_t* pMaxUsers, std::vector<std::wstring>* pbxUsers,
                    uint32_t* pNumReturned) override;
  // ICl6Phone
  HRESULT LogonConference(const std::wstring* user, uint32_t ipaddr, const std::wstring* version, uint32_t codecMask,
                          REFIID riid, IUnknown** ppIClUser, uint32_t* pMaxUsers, std::vector<std::wstring>* pbxUsers,
                          uint32_t* pNumReturned) override;
  // ICl7Phone
  HRESULT RegOneTimeStatFreeInd(const std::wstring* address, int32_t value, int32_t third) override;
  // ICl11Phone
  HRESULT RegStatusIndications(uint32_t count, std::vector<SClStatusRecord>* records) override;
  // ICl6EventErrorNotifier
  HRESULT EventFailed(const SClEventRecord* record, HRESULT hr) override;
  HRESULT ProxySecurityLowered(const SClEventRecord* record, HRESULT hr) override;
  // ICl2PhoneInternal
  HRESULT Unused(int32_t) override { return E_NOTIMPL; }
  HRESULT IncomingCall(int32_t callType, const std::wstring* callerNumber, const std::wstring* callerName,
                       const std::wstring* calledNumber, const std::wstring* calledName, const IID* riid, IUnknown* call,
                       int32_t redirected, const std::wstring* redirNumber, const std::wstring* redirName,
                       uintptr_t context, int32_t startValue, int32_t origEntity, int32_t destEntity) override;
  HRESULT UserDataChanged(uint32_t user, uint32_t context) override;
  // ICl6InfoMessage
  HRESULT SendMessage(const std::wstring* fromAddress, uint32_t fromIp, const std::wstring* toAddress, uint32_t toIp,
                      const std::wstring* text) override;
  // An info message of the phone's device (CTI text, changed user data); true when the phone does not
  // take that kind.
  bool SignalInfoMessage(VkTCL::SBaseInfoMessage* message);
  bool AlwaysLowersProxySecurity() const { return m_bAlwaysLowerProxySec; }

  // The full forms every version ends in.
  virtual HRESULT LogonUserFull(int deviceType, const std::wstring* user, uint32_t ipaddr, const std::wstring* version,
                                uint32_t codecMask, int type, REFIID riid, IUnknown** ppIClUser, uint32_t* pMaxUsers,
                                std::vector<std::wstring>* pbxUsers, uint32_t* pNumReturned, std::wstring* codecName,
                                std::wstring* loginId, uint32_t* retryTime);
  virtual HRESULT LogonUserPinFull(const std::wstring* pin, uint32_t ipaddr, const uint8_t mac[6], uint8_t endpt,
                                   const std::wstring* version, uint32_t codecMask, REFIID riid, IUnknown** ppIClUser,
                                   std::wstring* codecName, uint32_t* retryTime);
  virtual HRESULT AutoLogonPhoneFull(const uint8_t mac[6], uint8_t endpt, uint32_t ipaddr, const std::wstring* version,
                                     uint32_t codecMask, REFIID riid, IUnknown** ppIClUser, std::wstring* codecName,
                                     uint32_t* retryTime);
  // The gatekeeper work of a logon (a pool thread).
  virtual void WorkItemGkRegister(SClLogonRequest* request);
  // The client stopped calling in: its call is cancelled and its user logged off on a work item.
  virtual void OnClientAliveTimeout();
  // The dead client's log-off (the phone manager's work item).
  void DeferredCleanup();

  // Queues an event on the phone's event object; `notifier` null fires without error notification (the
  // phone passes itself where a failed delivery concerns it).
  HRESULT FireEvent(const SClEventRecord& record, ICl6EventErrorNotifier* notifier, uintptr_t context = 0);

  VkTCL::SDevice* GetDevice();
  // The wire connection the phone's client called from (null in process).
  const void* GetConnection() const { return m_Connection; }
  // The client that created the phone, as its connection knows it (empty in process).
  const std::string& GetCaller() const { return m_Caller; }
  // Phones one caller may have logged on at once (phone controllers excepted).
  static constexpr char kMaxLogonsSetting[] = "ComMaxLogonsPerAccount";
  static constexpr int kMaxLogonsDefault = 16;
  // The period the client-alive timer runs with (0: stopped).
  int64_t ClientAliveMs() const { return m_ClientAliveMs; }
  // Milliseconds per announced second of the client-alive period (3000 ms: three announced intervals).
  static void SetClientAliveScale(int millisecondsPerSecond);
  // The pause before a client whose incoming call could not be delivered is logged off (500 ms; tests
  // shorten it).
  static void SetDeadClientPause(int milliseconds);

  class OnClientAliveTimeout_SNotifier : public Tools::SNotifierFunction {
  public:
    explicit OnClientAliveTimeout_SNotifier(SClPhone* phone) : Tools::SNotifierFunction(phone) {}
    void Notify(int, int) override { static_cast<SClPhone*>(target)->OnClientAliveTimeout(); }
  };
  class WorkItemGkRegister_SNotifier : public Tools::SNotifierFunction {
  public:
    WorkItemGkRegister_SNotifier(SClPhone* phone, SClLogonRequest* request)
        : Tools::SNotifierFunction(phone), request(request) {}
    void Notify(int, int) override { static_cast<SClPhone*>(target)->WorkItemGkRegister(request); }

  private:
    SClLogonRequest* request;
  };

private:
  void RunLogonWorkItem(SClLogonRequest& request);
  void CreateClUserInstance(REFIID riid, uint32_t userId, IUnknown** out, bool connect);
  // The device registered by a failed logon goes again, with the user's login when one was noted.
  void CleanupFailedLogon(bool ranWorkItem, uint32_t userId);
  // The registration throttle of a desk-phone logon (with the retry time); true when refused.
  bool PhoneLogonThrottled(SClEndpoint* endpoint, const char* name, uint32_t* retryTime);
  // The end of a successful PIN or MAC logon: the user object, the phone manager's entry, the trace.
  void CompleteDeskPhoneLogon(const char* name, const char* via, REFIID riid, uint32_t userId, IUnknown** out,
                              SClEndpoint* endpoint, const std::wstring& displayName, const std::wstring& macText);
  // Inside a catch block: cleans a failed logon up and gives the exception's HRESULT.
  HRESULT FailedLogon(const char* name, bool ranWorkItem, uint32_t userId, uint32_t* retryTime);
  void RegisterInternalCookie();
  void RevokeDeviceCookie();
  void DropDevice(bool releaseAtGatekeeper);
  void ArmClientAliveTimer(uint32_t interval);
  std::wstring UserName(uint32_t userId);
  void StoreAutoLoginPhone(uint32_t userId, const std::wstring& mac);
  // Raises E_ACCESSDENIED when the phone's caller has as many phones logged on as it may; otherwise
  // the caller's logon lock, held until the logon is done.
  std::unique_lock<std::mutex> CheckLogonsOfCaller(SClEndpoint* endpoint, const char* name);
  // The account or certificate the calling client connected as.
  static std::string CallerPrincipal();
  // The caller's account as a security identifier text.
  HRESULT CallerAccount(std::wstring& sid);
  // Whether the caller belongs to the configured phone-controller group.
  bool IsPhoneController();
  HRESULT StatusDeviceCheck(const char* name);

  VkTCL::SDevice* m_pDevice = nullptr;
  bool m_bAuthOnly = false;
  std::unordered_map<uint32_t, IClUserInternal*> m_Users;
  std::recursive_mutex m_Lock;
  uint32_t m_EventCookie = 0;
  std::atomic<bool> m_bAlwaysLowerProxySec{false};
  Tools::SThreadPool m_Pool;
  Tools::STimer m_ClientAliveTimer;
  int64_t m_ClientAliveMs = 0;
  const void* m_Connection = nullptr;
  std::string m_Caller;  // who created the phone over the wire ("unix:uid=1000", "tls:..."); empty in process
};

namespace ClientCom {
// Creates a phone for a client (the class object's creator).
HRESULT CreateSClPhone(IUnknown* outer, REFIID iid, void** out);
// The MAC text "xx-xx-xx-xx-xx-xx" (lower-case hexadecimal).
std::wstring MacText(const uint8_t mac[6]);
// The HRESULT a logon returns for a registration result.
HRESULT LogonResultToHResult(int result);
}  // namespace ClientCom
