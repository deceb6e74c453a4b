// The interface of a registered device (implemented by the gatekeeper), the control-side device that a
// link device reports to, and the small records that travel with device operations.
#pragma once

#include <atomic>

#include <cstdint>
#include <iosfwd>
#include <list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "VkTCL/Common.h"
#include "VkTCL/MediaInfo.h"
#include "VkTCL/Types.h"
#include "velklib/Address.h"
#include "velklib/Object.h"

namespace Tools {
class STime;
}

// One line of a status-indication resource list; built by the client COM interface and the SIP
// subscriptions.
struct SStatusIndReqEntry;

namespace VkTCL {

class SBaseInfoMessage;
class SDevice;

// The devices that a gatekeeper look-up hands out; insert tells whether a device was new.
using SDeviceSet = std::set<SDevice*>;
// A user status record: the user id and a UserStatus value.
using SUserStatusPair = std::pair<uint32_t, int32_t>;

// One resource user of a link's subscription or presence notification.
struct SResourceUserEntry {
  SResourceUserEntry() = default;
  SResourceUserEntry(const std::wstring& uri, uint32_t userId = 0,
                     UserStatus status = UserStatus::Unavailable)
      : uri(uri), userId(userId), status(status) {}

  std::wstring uri;
  uint32_t userId = 0;  // 0 when not given
  UserStatus status = UserStatus::Unavailable;
};

// One message-waiting notification: the mailbox URI and its number of new messages.
struct SMwiEntry {
  SMwiEntry() = default;
  SMwiEntry(const std::wstring& uri, int32_t newMessages) : uri(uri), newMessages(newMessages) {}

  std::wstring uri;
  int32_t newMessages = 0;
};

using SResourceUserList = std::list<SResourceUserEntry>;
using SMwiList = std::list<SMwiEntry>;

// A registered device. The gatekeeper implements it; link devices of the protocol layers derive
// from SBaseDevice. Trace ids are the caller's id for the trace line header (0: the device's own).
// Register results are RegisterResult values.
class SDevice : public Tools::SObject, public Tools::SRefCnt {
public:
  SDevice() = default;
  SDevice(const SDevice&) = delete;
  SDevice& operator=(const SDevice&) = delete;
  ~SDevice() override = default;

  // Logins.
  virtual int RegisterUserSID(const std::wstring& sid, const std::wstring& clientUserName,
                              std::vector<std::wstring>& candidateNames, int& userId) {
    return TclNotImpl;
  }
  virtual int RegisterUserPIN(const std::wstring& pin, const std::wstring& loginIdentity, int& userId) {
    return TclNotImpl;
  }
  virtual int RegisterUserMAC(const std::wstring& mac, int& userId) { return TclNotImpl; }
  virtual int RegisterAlias(const std::wstring& alias, int& entityType, int& entityId) {
    return TclNotImpl;
  }
  virtual int RegisterSIP(const std::wstring& sipName, int& entityType, int& entityId) {
    return TclNotImpl;
  }
  virtual int AuthUserSID(const std::wstring& sid, const std::wstring& clientUserName,
                          std::vector<std::wstring>& candidateNames, std::wstring& loginId,
                          int& userId) {
    return TclNotImpl;
  }
  virtual int AuthSucceeded() { return TclNotImpl; }
  virtual int Release(int entityType, int entityId) { return TclNotImpl; }
  // 0 with both written when a user or trunk is logged on; 1 and both untouched otherwise.
  virtual int GetEntity(int& entityType, int& entityId) { return TclNotImpl; }
  virtual int GetPendingAuth(int& entityType, int& entityId) { return TclNotImpl; }
  virtual int Reserved18(int first, int second) { return TclNotImpl; }
  virtual int ReleaseRegistration() { return TclNotImpl; }
  virtual int ReRegistered() { return TclNotImpl; }

  // Identity and capabilities.
  virtual const Tools::SIpAddress& GetIPAddress() const = 0;
  virtual int GetDeviceType() const = 0;
  virtual const std::wstring& GetVersion() const = 0;
  virtual int SetVersion(const std::wstring& version) = 0;
  virtual void SetCallMediaType(int value) {}
  virtual void Reserved26(int value) {}
  // A pointer that the protocol side that registered the device keeps here; not owned.
  virtual void* GetEndpointData() const = 0;
  virtual void SetEndpointData(void* data) = 0;
  virtual void SetEndpointValue(int value) {}
  virtual int GetEndpointValue() const { return TclInvalidArg; }
  virtual const SMediaChannelInfoList& GetSupportedMIList() const = 0;
  virtual int SetSupportedMIList(const SMediaChannelInfoList& list) = 0;
  virtual bool IsCTI() const = 0;
  virtual void SetCTI(bool cti) = 0;
  virtual std::wstring GetLoginIdentity() const { return L"NOTIMPL"; }
  virtual void SetLoginIdentity(const std::wstring& identity) {}
  virtual bool GetLoginTime(Tools::STime& out) const { return false; }
  virtual void SetFaxDevice(bool fax) = 0;
  virtual bool IsFaxDevice() const = 0;
  virtual const std::wstring& GetUserAgent() const = 0;
  virtual int SetUserAgent(const std::wstring& userAgent) = 0;
  virtual bool IsMEMDevice() const = 0;
  virtual bool IsK742() const { return false; }
  virtual bool IsMEMCompatible() const = 0;
  virtual bool IsMEMCompatibleSIP() const = 0;

  // Channel counting: 0 done, 1 limit reached or nothing to decrement, 3 nobody logged on.
  virtual int IncrChannelCount(int& newCount, bool inbound, unsigned long traceId) {
    return TclNotImpl;
  }
  virtual int DecrChannelCount(int& newCount, bool inbound, unsigned long traceId) {
    return TclNotImpl;
  }
  virtual int GetChannelCount(bool inbound) const { return TclNotImpl; }

  // Status indications.
  virtual int RegStatusIndReqRegCont(std::list<SStatusIndReqEntry>* entries) {
    return TclNotImpl;
  }
  virtual int RegStatusIndReqForNum(std::vector<std::wstring>* numbers,
                                    std::vector<SUserStatusPair>* answer) {
    return TclNotImpl;
  }
  virtual int RegStatusIndReqForIDs(std::set<int>* userIds, std::vector<SUserStatusPair>* answer) = 0;
  virtual int DeRegStatIndReq(std::set<int>* userIds) = 0;
  virtual int RegTempStatusIndReq(const std::wstring& address, int* userId, unsigned long traceId) {
    return TclNotImpl;
  }
  virtual int RegTempStatusIndReq(int userId, unsigned long traceId) { return TclNotImpl; }

  // Hands an info message to the device's own client.
  virtual int SignalInfoMsg(SBaseInfoMessage* message) { return TclNotImpl; }
  // 0 converted, 4 ambiguous, 1 otherwise.
  virtual int ConvertNumber(SAddressParams& out, const SAddressParams& in, int direction,
                            const std::wstring& prefix, unsigned long traceId) {
    return TclNotImpl;
  }
  // "Device: 0x<address> <type>, IP: <address>, CTI: <0|1>, MI: <supported media>".
  virtual std::wstring GetDescription() const;

  // Other names under which the protocol layers know some of the operations above.
  int GetRegisteredEntity(int& entityType, int& entityId) { return GetEntity(entityType, entityId); }
  int GetLoggedInEntity(int& entityType, int& entityId) { return GetEntity(entityType, entityId); }
  int GetUser(int& entityType, int& entityId) { return GetEntity(entityType, entityId); }
  int GetNonAuthenticatedEntity(int& entityType, int& entityId) {
    return GetPendingAuth(entityType, entityId);
  }
  void* GetContext() const { return GetEndpointData(); }
  void SetContext(void* context) { SetEndpointData(context); }
  bool IsMobileExtension() const { return IsMEMDevice(); }
  bool IsMemCompatibleSip() const { return IsMEMCompatibleSIP(); }
  bool IsCTIDevice() const { return IsCTI(); }
  const Tools::SIpAddress& GetIpAddress() const { return GetIPAddress(); }
  int RegisterStatusIndicationRequest(std::vector<std::wstring>* numbers,
                                      std::vector<SUserStatusPair>* answer) {
    return RegStatusIndReqForNum(numbers, answer);
  }
  int RegisterStatusIndicationRequest(std::list<SStatusIndReqEntry>* entries) {
    return RegStatusIndReqRegCont(entries);
  }
  int DeRegisterStatusIndicationRequest(std::set<int>* userIds) { return DeRegStatIndReq(userIds); }
  int RegisterOneTimeStatusFreeIndication(const std::wstring& number, int* userId,
                                          unsigned long traceId) {
    return RegTempStatusIndReq(number, userId, traceId);
  }

  // The fax kind H.323 calls of this device announce in our non-standard data: 0 no fax, 1 fax,
  // 2 T.38 fax.
  int GetNSCallType() const { return nsCallType.load(); }
  void SetNSCallType(int type) { nsCallType = type; }

private:
  std::atomic<int> nsCallType{0};
};

// The device's description into a narrow or a wide stream.
std::ostream& WriteDevice(std::ostream& out, const SDevice* device);
std::wostream& WriteDevice(std::wostream& out, const SDevice* device);

// The control-side object that a link device (SBaseDevice) reports its registration, subscription and
// info-message events to; the PBX and the gatekeeper implement it. Unimplemented events answer 2.
class STclDevice : public SDevice {
public:
  virtual int OnRegisterLink(int result) { return 2; }
  virtual int OnUnregisterLink(int reason) { return 2; }
  virtual int OnRegistrationError(int result, int statusCode, const std::string& reason) { return 2; }
  virtual int InfoMessage(SBaseInfoMessage* message) { return 2; }
  virtual int OnSubscription(int result) { return 2; }
  virtual int OnNotifyPresence(const SResourceUserList& users) { return 2; }
  virtual int OnNotifyMWI(const SMwiList& entries) { return 2; }
  // The link device this control-side device stands behind, with one reference for the caller; null
  // when there is none. Calls routed to the control-side device go through it.
  virtual SDevice* GetLinkDevice() { return nullptr; }
};

}  // namespace VkTCL
