// The client programming interface: the phone's interface family, the event object's interfaces, the
// clients' event sinks in their four versions and the event record they receive.
//
// The event record is the full record of the client interface: a type code and thirteen 32-bit words
// whose meaning depends on the type. A word that carries a string holds it in the parallel text slot
// (the word itself stays 0); IncomingCall carries its call object and its interface identifier apart.
// Sinks of the older versions receive the same shape, converted as their version defines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "com/Guid.h"
#include "com/Unknown.h"

namespace ClientCom {
inline constexpr CLSID ClsidSClPhone = Com::GuidLiteral("{F8E55293-4C00-11D3-80BC-00105A653379}");
inline constexpr CLSID ClsidSClEventImpl = Com::GuidLiteral("{F8E55299-4C00-11D3-80BC-00105A653379}");
}  // namespace ClientCom

enum SClEventType : int32_t {
  SClETIncomingCall = 0,
  SClETUserDataChanged = 1,
  SClETCallDialAck = 2,
  SClETCallAlerting = 3,
  SClETCallConnected = 4,
  SClETCallChargInfo = 5,
  SClETCallDisconnected = 6,
  SClETCallHold = 7,
  SClETCallDetails = 8,
  SClETCallConferenceInfo = 9,
  SClETServerDown = 10,
  SClETCallMediaReq = 11,
  SClETForcedLogOff = 12,
  SClETStatusIndication = 13,
  SClETTransferInfo = 14,
  SClETMediaInfo = 15,
  SClETTransferAck = 16,
  SClETInfoMsg = 17,
  SClETCBReqConf = 18,
  SClETDTMFDial = 19,
  SClETRelEvtItf = 20,
  SClETSetEvtItf = 21,
};

// The printable name of an event type; "<unknown>" outside 0 to 21.
const char* SClEventTypeString(int32_t type);

// Word index of a byte offset of the record (offset 4 is word 0).
constexpr size_t SClWord(size_t offset) { return offset / 4 - 1; }

struct SClEventRecord {
  static constexpr size_t Words = 13;
  int32_t type = 0;
  uint32_t words[Words] = {};
  std::wstring texts[Words];     // the string of a word that carries one
  bool hasText[Words] = {};      // which words carry strings (a string may be empty)
  IUnknown* callObject = nullptr;  // IncomingCall: the call object (no reference of the record's own)
  IID callIid = IID_IUnknown;      // IncomingCall: the interface the call object is

  void SetText(size_t offset, const std::wstring& text) {
    texts[SClWord(offset)] = text;
    hasText[SClWord(offset)] = true;
  }
  void SetWord(size_t offset, uint32_t value) { words[SClWord(offset)] = value; }
  uint32_t Word(size_t offset) const { return words[SClWord(offset)]; }
};

// The sinks: one method, OnEvent, with the record of the version.
struct IClEvent : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55285-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT OnEvent(const SClEventRecord* record) = 0;
};
struct ICl2Event : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E552FB-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT OnEvent(const SClEventRecord* record) = 0;
};
struct ICl3Event : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5533A-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT OnEvent(const SClEventRecord* record) = 0;
};
struct ICl7Event : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5541F-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT OnEvent(const SClEventRecord* record) = 0;
};

// What a failed delivery tells the firing object; never called under the event object's lock.
struct ICl6EventErrorNotifier : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E553D2-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT EventFailed(const SClEventRecord* record, HRESULT hr) = 0;
  virtual HRESULT ProxySecurityLowered(const SClEventRecord* record, HRESULT hr) = 0;
};

// The event object of a phone or a call.
struct ICl3EventImpl : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5533D-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT SetEventInterface(REFIID riid, IUnknown* sink, const std::wstring* clientId, uint32_t* cookie) = 0;
  virtual HRESULT ReleaseEventInterface(uint32_t cookie) = 0;
  virtual HRESULT Reserved(int32_t a, int32_t b, int32_t c, int32_t d) = 0;
  virtual HRESULT SetConnection(const void* connection) = 0;
  virtual HRESULT SetAlwaysLowerProxySec(int32_t flag) = 0;
};
struct ICl6EventImpl : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E553D1-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT FireEvent(const SClEventRecord* record, REFIID riid, ICl6EventErrorNotifier* notifier,
                            uintptr_t context) = 0;
};

// ICl2Phone's result pair of a status registration by number.
struct SClStatusResult {
  uint32_t userId = 0;
  int32_t status = 0;
};
// ICl11Phone's status registration record (updated in place).
struct SClStatusRecord {
  uint32_t clientId = 0;
  std::wstring address;
  uint32_t userId = 0;
  int32_t status = 0;
};

// The phone's interfaces. A BSTR argument that may be null is a pointer here; out arguments that may
// be left out are null pointers.
struct IClPhone : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55284-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT LogonUser(const std::wstring* user, uint32_t ipaddr, REFIID riid, IUnknown** ppIClUser,
                            uint32_t* pMaxUsers, std::vector<std::wstring>* pbxUsers, uint32_t* pNumReturned) = 0;
  virtual HRESULT LogonSecondaryUser() = 0;
  virtual HRESULT LogonUserPin(const std::wstring* pin, uint32_t ipaddr, const uint8_t mac[6], uint8_t endpt,
                               REFIID riid, IUnknown** ppIClUser) = 0;
  virtual HRESULT AutoLogonPhone(const uint8_t mac[6], uint8_t endpt, uint32_t ipaddr, REFIID riid,
                                 IUnknown** ppIClUser) = 0;
  virtual HRESULT LogOff(uint32_t userId) = 0;
  virtual HRESULT CreateCall(REFIID riid, IUnknown** call) = 0;
  virtual HRESULT SetEventInterface(REFIID riid, IUnknown* sink, uint32_t* cookie) = 0;
  virtual HRESULT ReleaseEventInterface(uint32_t cookie) = 0;
};
struct ICl2Phone : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E552F4-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT LogonUser(const std::wstring* user, uint32_t ipaddr, const std::wstring* version, REFIID riid,
                            IUnknown** ppIClUser, uint32_t* pMaxUsers, std::vector<std::wstring>* pbxUsers,
                            uint32_t* pNumReturned) = 0;
  virtual HRESULT LogonUserPin(const std::wstring* pin, uint32_t ipaddr, const uint8_t mac[6], uint8_t endpt,
                               const std::wstring* version, REFIID riid, IUnknown** ppIClUser) = 0;
  virtual HRESULT AutoLogonPhone(const uint8_t mac[6], uint8_t endpt, uint32_t ipaddr, const std::wstring* version,
                                 REFIID riid, IUnknown** ppIClUser) = 0;
  virtual HRESULT LogOff(uint32_t userId, uint32_t value) = 0;
  virtual HRESULT RegStatusIndications(uint32_t count, const std::vector<std::wstring>& numbers,
                                       std::vector<SClStatusResult>* results) = 0;
  virtual HRESULT RelStatusIndications(uint32_t count, const std::vector<uint32_t>& userIds) = 0;
};
struct ICl3Phone : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55341-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT IsLoggedIn(uint32_t userId, uint32_t interval, int32_t* state) = 0;
};
struct ICl5Phone : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55380-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT LogonUser(const std::wstring* user, uint32_t ipaddr, const std::wstring* version,
                            uint32_t codecMask, REFIID riid, IUnknown** ppIClUser, uint32_t* pMaxUsers,
                            std::vector<std::wstring>* pbxUsers, uint32_t* pNumReturned) = 0;
};
// The conference client's logon: the same arguments as ICl5Phone's.
struct ICl6Phone : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E553CE-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT LogonConference(const std::wstring* user, uint32_t ipaddr, const std::wstring* version,
                                  uint32_t codecMask, REFIID riid, IUnknown** ppIClUser, uint32_t* pMaxUsers,
                                  std::vector<std::wstring>* pbxUsers, uint32_t* pNumReturned) = 0;
};
struct ICl7Phone : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55427-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT RegOneTimeStatFreeInd(const std::wstring* address, int32_t value, int32_t third) = 0;
};
struct ICl9Phone : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5549B-4C00-11D3-80BC-00105A653379}");
};
struct ICl10Phone : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E554F5-4C00-11D3-80BC-00105A653379}");
};
struct ICl11Phone : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55567-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT RegStatusIndications(uint32_t count, std::vector<SClStatusRecord>* records) = 0;
};
// How the server reaches a phone (through the device's cookie).
struct ICl2PhoneInternal : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E553EB-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT Unused(int32_t value) = 0;
  // A call to the phone's device starts: the phone hands `call` (an IClCall, as `riid` says) to its
  // client in the IncomingCall event. The texts belong to the caller; `context` names the call in
  // traces, `startValue` is the id of the call's detail record.
  virtual HRESULT IncomingCall(int32_t callType, const std::wstring* callerNumber, const std::wstring* callerName,
                               const std::wstring* calledNumber, const std::wstring* calledName, const IID* riid,
                               IUnknown* call, int32_t redirected, const std::wstring* redirNumber,
                               const std::wstring* redirName, uintptr_t context, int32_t startValue,
                               int32_t origEntity, int32_t destEntity) = 0;
  // The data of a user of the phone changed; `context` goes on to the client.
  virtual HRESULT UserDataChanged(uint32_t user, uint32_t context) = 0;
};
struct ICl6InfoMessage : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5540A-4C00-11D3-80BC-00105A653379}");
  // A CTI message from the phone's device into the PBX.
  virtual HRESULT SendMessage(const std::wstring* fromAddress, uint32_t fromIp, const std::wstring* toAddress,
                              uint32_t toIp, const std::wstring* text) = 0;
};

// ---- the client call ---------------------------------------------------------------------------------

// The client's codecs (SClCodec) and the answers of its call requests.
enum SClCodec : int32_t { SClG711a = 1, SClG711u = 2, SClG723 = 3, SClG729 = 4, SClMaxCodec = 5 };
enum SClRejectReason : int32_t { SClRRNormal = 0, SClRRIgnore = 1, SClRRBusy = 2 };
enum SClBusyInfo : int32_t { SClBIFree = 0, SClBIBusy = 1, SClBIUnknown = 2 };

// Where the client receives media: IP address (network order as a 32-bit value), RTP and RTCP port.
struct SClAudioAddress {
  uint32_t ipAddress = 0;
  uint16_t port = 0;
  uint16_t controlPort = 0;
};
// One codec the client can use, with its frame size in milliseconds.
struct SClMediaInfo {
  int32_t codec = 0;
  int32_t frameSize = 0;
};
// The client device rings: secondary alerting (m_Info not 0), the alerted party (texts may be absent).
struct SClEvntCallAlerting {
  int32_t m_Info = 0;
  std::optional<std::wstring> m_AlertedNumber;
  std::optional<std::wstring> m_AlertedName;
  int32_t m_bRedirected = 0;
};

struct IClCall : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55283-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT SetEventInterface(REFIID riid, IUnknown* sink, uint32_t* cookie) = 0;
  virtual HRESULT ReleaseEventInterface(uint32_t cookie) = 0;
  virtual HRESULT SetAudioAddress(const SClAudioAddress& addr, uint32_t numCodecs, const SClMediaInfo* codecs) = 0;
  virtual HRESULT Dial(const std::wstring* number, int32_t direct) = 0;
  virtual HRESULT Disconnect() = 0;
  virtual HRESULT Hold(int32_t holdMusicId) = 0;
  virtual HRESULT Activate(const SClAudioAddress& addr, uint32_t numCodecs, const SClMediaInfo* codecs) = 0;
  virtual HRESULT Accept() = 0;
  virtual HRESULT Reject(int32_t reason) = 0;
  virtual HRESULT Transfer(REFIID riid, IClCall* other) = 0;
  virtual HRESULT JoinConference(REFIID riid, IClCall* other) = 0;
  virtual HRESULT DirectCall() = 0;
  virtual HRESULT GetCallDetails(void* details) = 0;
  virtual HRESULT SetCaller(const std::wstring* number) = 0;
  virtual HRESULT Forward(const std::wstring* number) = 0;
  virtual HRESULT Alert(const SClEvntCallAlerting& info) = 0;
  virtual HRESULT BusyInfo(int32_t state) = 0;
};
struct ICl3Call : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5533B-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT TransferInfo(REFIID riid, IClCall* other) = 0;
  virtual HRESULT SuppressNumber(int32_t suppress) = 0;
};
struct ICl6Call : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E553EA-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT SupprRedialListEntry(int32_t suppress) = 0;
};
struct ICl7Call : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5540C-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT RequestCallback(int32_t type) = 0;
};
struct ICl8Call : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55568-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT StopMedia() = 0;
};

namespace VkTCL {
class SDevice;
}
// How the phone and the client endpoint prepare a call before its client sees it.
struct IClCallInternal : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5531F-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT SetDevice(VkTCL::SDevice* device) = 0;
  // Announces a call the client places to the PBX (once); the call's trace context.
  virtual HRESULT StartIncomingCall(uintptr_t* connection) = 0;
  virtual HRESULT SetConnection(uintptr_t connection) = 0;
  virtual HRESULT LowerProxySec(int32_t flag) = 0;
  virtual HRESULT SetErrorNotifier(IUnknown* notifier) = 0;
};

// The user objects the phone hands out (IClUser and ICl2User).
inline constexpr IID IID_IClUser = Com::GuidLiteral("{F8E55282-4C00-11D3-80BC-00105A653379}");
inline constexpr IID IID_ICl2User = Com::GuidLiteral("{F8E552E8-4C00-11D3-80BC-00105A653379}");
