// One registration of one SIP device: the state machine that answers the device's REGISTERs,
// challenges it, registers it at the gatekeeper as a device of the telephony control layer and keeps
// it until it expires or is removed. Calls and subscriptions find it from the gatekeeper device
// (VkSIPEndpoint::GetBindingByDevice) to read the device's addresses, contacts and user agent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VkSIP/VkSIPMessage.h"
#include "sipstack/NameAddr.h"
#include "sipstack/SipMessage.h"
#include "sipstack/Tuple.h"
#include "velklib/Address.h"
#include "velklib/Fsm.h"
#include "velklib/Lock.h"
#include "velklib/Time.h"
#include "velklib/Timer.h"

namespace VkTCL {
class SDevice;
}

namespace VkSIP {

class VkSIPEndpoint;
class VkSIPRegistrar;

class VkSIPBindingEvent : public Tools::SEvent {
public:
  VkSIPBindingEvent(int id, const char* name) : Tools::SEvent(id, name) {}
  ~VkSIPBindingEvent() override = default;
};

// Holds one reference on the received message for its whole life.
class VkSIPBindingSipMsgEvent : public VkSIPBindingEvent {
public:
  VkSIPBindingSipMsgEvent(int id, const char* name, VkSIPMessage* message);
  ~VkSIPBindingSipMsgEvent() override;
  VkSIPBindingSipMsgEvent(const VkSIPBindingSipMsgEvent&) = delete;
  VkSIPBindingSipMsgEvent& operator=(const VkSIPBindingSipMsgEvent&) = delete;
  VkSIPMessage* GetMessage() const { return message; }
  // The registrar checked the REGISTER's digest answer for this entity before any binding existed.
  void SetAuthenticated(int32_t type, int32_t id) {
    authenticatedType = type;
    authenticatedId = id;
  }
  bool IsAuthenticatedAs(int32_t type, int32_t id) const {
    return authenticatedId != 0 && authenticatedType == type && authenticatedId == id;
  }

private:
  VkSIPMessage* message;
  int32_t authenticatedType = 0, authenticatedId = 0;
};

// What a digest answer is checked against: the user's SIP and Tarvo names and passwords.
struct VkSIPUserSecrets {
  std::wstring sipUser, sipPassword, tarvoUser, tarvoPassword;
  bool tarvoAllowed = false;
};

// What a line manager's User-Agent tells besides its product and version.
struct VkSIPUserAgentDetails {
  std::wstring product, version, language, lineMgrFile, lineMgrVersion, osName, osVersion, serialNumber, ipAddress,
      macAddress;
  bool ctiMaster = false;
};

class VkSIPBinding : public Tools::SFsm<VkSIPBinding, 3, 5>, public Tools::SRefCnt {
public:
  enum State : unsigned { Unregistered = 0, WaitingAuth = 1, Registered = 2 };
  enum Event : int {
    evtRegister = 0,
    evtUnregister = 1,
    evtForceUserLogoff = 2,
    evtRegistrationExpiry = 3,
    evtFsmTimeout = 4
  };
  // What a REGISTER's Authorization header proves for this binding's user.
  enum CredentialCheck { NoCredentials = 0, ValidCredentials = 1, InvalidCredentials = 2 };
  // The outcome of one digest check, in the order the checks run.
  enum DigestResult {
    DigestValid = 0,
    DigestNoUserData,        // no credentials of the user could be read
    DigestMissingParameter,  // username, realm, uri, nonce or response missing
    DigestWrongRealm,        // an answer to another server's challenge
    DigestLockedOut,         // too many wrong passwords of this user from this address: not checked
    DigestUnknownUser,       // neither the SIP nor the Tarvo user name
    DigestTarvoNotAllowed,   // the Tarvo user name while Tarvo login is off
    DigestWrongResponse,
    DigestNonceRefused,      // not this server's, too old, or used before
    DigestStale              // the right password with a nonce of ours that is too old or used
  };

  VkSIPBinding(VkSIPEndpoint* endpoint, const std::wstring& aor, const Tools::SIpAddress& deviceAddress,
               bool dialerModeSupported);
  ~VkSIPBinding() override;
  VkSIPBinding(const VkSIPBinding&) = delete;
  VkSIPBinding& operator=(const VkSIPBinding&) = delete;

  // ---- event queue hooks ------------------------------------------------------------------------
  void OnThreadStarted() override;
  void OnThreadStopped() override;
  void OnCatchedExeption(Tools::SEvent* event) override;

  // ---- timers -----------------------------------------------------------------------------------
  void OnRegistrationExpiry();
  void OnFsmTimeout();
  // Stops both timers, waiting for a running callback.
  void StopTimer();

  // ---- state machine ----------------------------------------------------------------------------
  void EnterStateUnregistered(bool changed);
  void EnterStateWaitingAuth(bool changed);
  void LeaveStateWaitingAuth();
  void EnterStateRegistered(bool changed);
  void LeaveStateRegistered();
  unsigned ActOnRegisterUnregistd(Tools::SEvent* event);
  unsigned ActOnRegisterWaitAuth(Tools::SEvent* event);
  unsigned ActOnRegisterRegisterd(Tools::SEvent* event);
  unsigned ActionOnUnregister(Tools::SEvent* event);
  unsigned ActOnForceUserLogoff(Tools::SEvent* event);
  unsigned ActionOnRegistrExpiry(Tools::SEvent* event);
  unsigned ActionOnFsmTimeout(Tools::SEvent* event);
  unsigned ActionOnFsmError(Tools::SEvent* event);

  // ---- responses to the REGISTER ------------------------------------------------------------------
  bool Send200Ok(const sipstack::SipMessage& request, bool withExpiry);
  bool Send400BadRequest(const sipstack::SipMessage& request, const std::string& warning);
  bool Send401Unauthorized(const sipstack::SipMessage& request, bool stale = false);
  bool Send403Forbidden(const sipstack::SipMessage& request, const std::string& warning);
  // The Warning of the 403 that refuses a login with this RegisterResult ("" when it names none).
  static const char* RefusalWarning(int registerResult);

  // ---- credentials --------------------------------------------------------------------------------
  // Of the entity that waits for authentication (`registered` false) or that is registered on the
  // device (true).
  bool GetUserNameAndPassw(std::wstring& sipUser, std::wstring& sipPassword, std::wstring& tarvoUser,
                           std::wstring& tarvoPassword, bool& tarvoLoginAllowed, bool registered = false);
  bool GetTarvoUserNameReg(std::wstring& tarvoUser);
  // The REGISTER's credentials against the registered user's (digest, and a nonce of this server
  // that has not authenticated before). Callable from any thread.
  CredentialCheck CheckCredentials(const sipstack::SipMessage& request);
  // The secrets of an entity from the configuration; false when it has none.
  static bool ReadSecrets(VkSIPEndpoint* endpoint, int entityType, int entityId, VkSIPUserSecrets& secrets);
  // A digest answer of `userId` (lower case) from `from` against `secrets`: realm, the lock-out
  // of wrong passwords, the response and the nonce, in that order. `object` and `name` are the
  // caller's for its trace lines.
  static DigestResult CheckDigestOf(VkSIPEndpoint* endpoint, const VkSIPUserSecrets& secrets, const std::wstring& userId,
                                    const sipstack::Auth& auth, const sipstack::Tuple& from, const void* object,
                                    const char* name, const sipstack::Data& method = "REGISTER");

  // ---- device identification and gatekeeper registration -------------------------------------------
  bool GetUserId(const sipstack::SipMessage& message, std::wstring& userId);
  bool GetUserAgentString(const sipstack::SipMessage& message, std::wstring& userAgent);
  bool SetUserAgentDetails(const std::wstring& userAgent);
  bool IsDexor(const std::wstring& userAgent);
  // "Dexor" or "Pavisto" for a line manager's User-Agent, else null.
  static const wchar_t* LineManagerOf(const std::wstring& userAgent);
  static bool CtiMasterOf(const std::wstring& userAgent, bool& ctiMaster);
  // The gatekeeper device type a REGISTER with this User-Agent logs in from.
  static int LoginDeviceType(const std::wstring& userAgent);
  bool IsSIPVelkPhone();
  bool HasCtiMaster(const std::wstring& userAgent, bool& ctiMaster);
  bool GetDexorUsrAgntDetails(const std::wstring& userAgent, VkSIPUserAgentDetails& details);
  static std::wstring DexorVersionText(const VkSIPUserAgentDetails& details);
  bool GetHeaderValues(const sipstack::SipMessage& message);
  int RegisterUserDevice(const Tools::SIpAddress& address, const std::wstring& userId, const std::wstring& userAgent,
                         const sipstack::SipMessage& message);
  // Gives the device back to the gatekeeper; also a device whose authentication never completed.
  void ReleaseUserDevice();

  // ---- what the endpoint, calls and subscriptions read ---------------------------------------------
  const std::wstring& GetAor() const { return aor; }
  const Tools::SIpAddress& GetDeviceAddress() const { return deviceAddress; }
  // Written by the registrar (it indexes them) while its lock is held.
  const std::wstring& GetUserIdText() const { return userId; }
  int32_t GetInternalUserId() const { return internalUserId; }
  int32_t GetEntityType() const { return entityType; }
  bool IsDialerModeSupported() const { return dialerModeSupported; }
  // The gatekeeper device with one reference for the caller, or null.
  VkTCL::SDevice* GetDeviceRef();
  bool HasDevice();
  Tools::SIpAddress GetViaAddress();
  // The IPv4 address (network order) from which the binding's REGISTER came; 0 before it came.
  uint32_t GetSourceIp();
  // The flow of the binding's accepted REGISTER: address, port, transport and connection.
  sipstack::Tuple GetSource();
  std::vector<sipstack::NameAddr> GetContacts();
  int GetTransportType() const { return transportType; }
  void GetDeviceStrings(std::wstring& manufacturerOut, std::wstring& productOut, std::wstring& versionOut);
  bool IsDexor() const { return isLineManager; }
  bool IsSIPVelkPhone() const { return isVelkPhone; }
  unsigned GetStateForTest() const { return GetCurrentState(); }
  // Tests of the calls: what an accepted REGISTER leaves in a binding, without a registrar behind it.
  void SetContactsForTest(const std::vector<sipstack::NameAddr>& list) {
    Tools::SWaitAndSignal guard(fieldLock);
    contacts = list;
  }
  void SetTransportTypeForTest(int type) { transportType = type; }
  void SetLineManagerForTest(bool value) { isLineManager = value; }
  void SetVelkPhoneForTest(bool value) { isVelkPhone = value; }

  // Filled from the device's REGISTER (To user and host, From user and host, the device's IPv4
  // address, its User-Agent, its classification); written while the REGISTER is processed, before
  // the gatekeeper lets calls reach the device.
  std::wstring registeredUser, registeredDomain, fromUser, fromHost;
  Tools::SIpAddress deviceAddress;
  std::wstring userAgentText;
  std::wstring manufacturer, productType, firmwareVersion;

private:
  friend class VkSIPRegistrar;
  VK_NOTIFIER(VkSIPBinding, OnRegistrationExpiry);
  VK_NOTIFIER(VkSIPBinding, OnFsmTimeout);

  sipstack::SipMessage* MessageOf(Tools::SEvent* event, const char* name);
  // Catches what an action throws; the action then ends the binding.
  template <class Fn>
  unsigned Guarded(const char* name, Fn&& body);
  void Send503Failure(const sipstack::SipMessage& request);
  // The gatekeeper's side of a checked digest answer: the device's login completes; 0 when it did
  // (200 sent), else 1 (refusal sent).
  unsigned CompleteAuthentication(const sipstack::SipMessage& request, const char* name);
  void TerminateSubscriptions();
  void StoreContacts(const sipstack::SipMessage& request);
  bool IsExpiresZero(const sipstack::SipMessage& request) const;
  void StartTimer(Tools::STimer& timer, int64_t milliseconds);
  bool StopTimerNoWait(Tools::STimer& timer);
  void SetDevice(VkTCL::SDevice* device);
  // The digest check shared by the challenged REGISTER and the checks of a registered binding.
  DigestResult CheckDigest(const sipstack::Auth& auth, const sipstack::Tuple& from, bool registeredEntity,
                           const char* name);

  static const StateRecord table[3];

  Tools::STimer registrationExpiryTimer;
  Tools::STimer fsmTimer;
  VkSIPEndpoint* endpoint;
  std::wstring aor;
  std::wstring userId;
  int32_t internalUserId = 0;
  std::wstring tarvoUserName;
  std::vector<sipstack::NameAddr> contacts;
  sipstack::Data callId;
  sipstack::Tuple source;
  Tools::SIpAddress viaAddress{0u};
  VkTCL::SDevice* device = nullptr;
  bool isLineManager = false;
  bool isVelkPhone = false;
  bool dialerModeSupported;
  int transportType = 0;
  int32_t entityType = 0;
  // Registered with the user's password: every later REGISTER must prove it again.
  bool passwordLogin = false;
  // A challenge that did not renew the registration keeps its expiry: the entry of Registered then
  // restarts the timer with the time left instead of the full period.
  bool keepExpiry = false;
  Tools::STimeInterval expiryDeadline;
  // The registrar's reference held while the queue is processed, and the runs that hold it.
  VkSIPRegistrar* heldRegistrar = nullptr;
  int queueRuns = 0;
  // Guards the fields other threads read: device, source, Via address, contacts; and the queue runs.
  Tools::SCriticalSection fieldLock;
};

}  // namespace VkSIP
