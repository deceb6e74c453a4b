// The server's one SIP endpoint: owns the stack, its transports and the receive thread, answers what
// no SIP object owns (OPTIONS, unknown methods), sends everything the SIP objects build, and carries
// the helpers they share (text conversions, addresses, load limits, SDP).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "VkSIP/VkSIPMessageDecorator.h"
#include "VkSIP/VkSIPResipLogger.h"
#include "VkTCL/Device.h"
#include "VkTCL/Endpoint.h"
#include "VkTCL/MediaInfo.h"
#include "VkTCL/Types.h"
#include "sipstack/Data.h"
#include "sipstack/ResourceList.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"
#include "sipstack/Token.h"
#include "sipstack/Tuple.h"
#include "sipstack/Uri.h"
#include "velklib/Address.h"
#include "velklib/Check.h"
#include "velklib/Lock.h"
#include "velklib/Ref.h"

namespace Tools {
class SThreadPool;
class SUDPSocket;
}  // namespace Tools

namespace sipstack {
class DialogInfo;
class MessageWaitingContents;
class MultipartRelatedContents;
class Pidf;
class ResourceList;
class XPidf;
class SelectInterruptor;
class SipStack;
class NameAddr;
}  // namespace sipstack

namespace VkTCL {
class SBaseCall;
class SGatekeeper;
}

namespace VkSIP {

class VkSIPActReg;
class VkSIPActSubscr;
class VkSIPBinding;
class VkSIPCall;
class VkSIPLink;
class VkSIPMessage;
class VkSIPReceiver;
class VkSIPRegistrar;
class VkSIPSrvSubscr;
struct SCompiledPattern;  // a compiled regular expression, kept out of this header
struct ResourceUserData;
class ResourceUserDataMap;

// Hold kind of an SDP body.
using SdpHoldType = unsigned;

class VkSIPEndpoint : public VkTCL::SBaseEndpoint {
public:
  // A compiled user-agent pattern with the text it came from (for traces).
  struct SUserAgentPattern {
    std::string text;
    std::shared_ptr<const SCompiledPattern> compiled;
  };

  VkSIPEndpoint();
  ~VkSIPEndpoint() override;

  // ---- lifecycle ------------------------------------------------------------------------------
  int InitThread() override { return 0; }
  int ExitThread() override { return 0; }
  bool Initialise(SInitialiseParam* param) override;
  void CleanUp() override;
  // The links of the trunks exist while the endpoint is initialised and active: the gatekeeper makes
  // them when both hold (Initialise, Enable) and unregisters and releases them on Disable and CleanUp.
  bool Enable() override;
  bool Disable() override;
  // The device types of the links to other SIP parties that the endpoint makes for trunks.
  static const std::vector<int>& LinkDeviceTypes();
  virtual void OnThreadShutdown();
  void ScheduleReceiverRestart();
  void RestartDone() { --pendingRestarts; }
  // Call legs alive on this endpoint: a leg still held by a timer or an event when the endpoint goes
  // reads it as it ends, so the endpoint waits for them.
  void CallBorn() { ++liveCalls; }
  void CallGone() {
    [[maybe_unused]] const int left = --liveCalls;
    VK_CHECK(left >= 0);  // each leg that goes was counted when it was born
  }
  bool AddTransport(int type, int port, Tools::SUDPSocket* socket, bool qos);
  // Ends the receive thread, waiting as long as it takes. A subclass that overrides the routing
  // operations calls it from its own destructor, before its members go.
  void WaitForReceiverEnd();
  VkSIPReceiver* GetReceiver() const { return receiver; }

  // ---- routing of received messages (the SIP objects' issues fill these in) --------------------
  virtual bool FwrdReqToCall(VkSIPMessage* message, int method);
  virtual bool FwrdResponseToCall(VkSIPMessage* message);
  virtual bool ForwardReqToSrvSubscr(VkSIPMessage* message, int method);
  virtual bool ForwardRespToSrvSubscr(VkSIPMessage* message);
  virtual bool ForwardReqToActSubscr(VkSIPMessage* message, int method);
  virtual bool ForwardRespToActSubscr(VkSIPMessage* message);
  virtual bool ForwardRespToActReg(VkSIPMessage* message);
  virtual bool HandleMessageRequest(VkSIPMessage* message);
  // The registrar: present only on the server once the registrar exists.
  virtual bool HasRegistrar() const;
  virtual bool FwrdReqToBinding(VkSIPMessage* message, int method);
  // Calls as the receive thread sees them: whether a call of that Call-ID exists, disconnecting a
  // call whose UPDATE showed it lost, and queueing a message event on it.
  virtual bool HasCall(const sipstack::Data& callId);
  virtual bool DisconnectLostCall(const sipstack::Data& callId);
  virtual bool QueueCallSipMsgEvent(const sipstack::Data& callId, VkSIPMessage* message, int event,
                                    const char* name);

  // ---- calls: the list of SIP call legs and the legs made for others ---------------------------
  // (VkSIPEndpointCalls.cpp; the routing of received messages in VkSIPEndpointRouting.cpp)
  VkSIPCall* AddCall(const std::string& callId, VkTCL::SDevice* device, int callNumber, unsigned initialState);
  VkSIPCall* GetCall(const std::string& callId);
  VkSIPCall* GetCallByTransferId(const std::string& transferId);
  void EraseCall(const std::string& callId);
  void ClearCallsList();
  // Disconnects every call leg and waits up to `waitMs` for the legs to be gone (the stop).
  void EndCalls(int waitMs);
  void PrintCalls();
  size_t GetCallCount();
  VkSIPCall* CreateTransferCall(VkSIPCall* transferor, VkTCL::SDevice* device, int callNumber);
  bool CreateBlindCall(VkSIPCall* transferor, VkTCL::SDevice* device, int callNumber, const std::wstring& target,
                       const VkTCL::SMediaChannelInfoList& list);
  int OutgoingCall(VkTCL::SDevice* device, VkTCL::SBaseCall** out, unsigned long callNumber) override;
  bool DisconnectAllCalls() override;

  // ---- sending --------------------------------------------------------------------------------
  // Virtual so that the call tests can watch what their legs send without a stack.
  virtual bool SendSipMessage(const sipstack::SipMessage& message);
  // The same for a message the caller does not keep: the stack takes it instead of a copy.
  virtual bool SendSipMessage(std::unique_ptr<sipstack::SipMessage> message);
  // A 2xx to INVITE the caller keeps to send it again while its ACK is late, the first time and the
  // repeats: handed over as its encoded text, without a copy, where the stack can (no outbound
  // rewriting).
  virtual bool SendKeptResponse(const sipstack::SipMessage& response);
  bool SendSipResponse(const sipstack::SipMessage& request, int code, const std::string& reason);
  bool DecorateReceivedMessage(sipstack::SipMessage& message);
  static std::string GetReasonPhrase(int code);
  static std::string GetStatusCodeText(int code);
  sipstack::Token GetAllowToken() const { return sipstack::Token(allow); }
  sipstack::Token GetAllowEventsToken() const { return sipstack::Token(allowEvents); }
  sipstack::Token GetSupportedToken() const { return sipstack::Token(supported); }
  int IncrAndGetLocCSeq();
  // Phones registered over a connection are reached over it. Each binding (address of record `aor`)
  // names its contacts here with the flow (`source`) of its accepted REGISTER; contacts it no longer
  // names are taken out. Requests to a contact registered over TCP go over that connection while it
  // is open, else over a new one to the contact. A connection some binding still uses is held open.
  void SetContactFlows(const std::wstring& aor, const std::vector<sipstack::NameAddr>& contacts,
                       const sipstack::Tuple& source);
  // Forgets the contacts of binding `aor` that are reached over `source` (a binding that ends).
  void RemoveContactFlows(const std::wstring& aor, const sipstack::Tuple& source);
  // The connection `request` goes over; false when its Request-URI names no contact registered over
  // one. Phones behind different NATs may register one private contact: among their bindings, the
  // one whose user the Request-URI, else the To header, names is chosen (else the contact's user).
  bool GetContactFlow(const sipstack::SipMessage& request, sipstack::Tuple& flow);
  // The CSeq after `current`: 2147483647 is followed by 1, so it is never 0 or negative.
  static int NextLocCSeq(int current) { return current >= 0x7FFFFFFF || current < 0 ? 1 : current + 1; }

  // ---- identification, load limits, user-agent classes -----------------------------------------
  sipstack::Data GetUserAgent() const { return userAgent; }
  bool CanUseThreadPoolForReg();
  bool CanUseThreadPoolForSub();
  bool CanUseThreadPoolForInv();
  // Where an INVITE is read, beside the door: the Retry-After of a new call this server turns away
  // for its thread pool's load or its bound of calls, 0 when it would take the call.
  unsigned RefusesNewCall();
  // The bounds on what peers make the server hold: registrations (bindings), calls and
  // subscriptions; false, with a trace line and a count, when `count` reached its bound.
  bool CanAddRegistration(size_t count) { return WithinBound(registrationBound, count); }
  bool CanAddCall() { return WithinBound(callBound, GetCallCount()); }
  bool CanAddSubscription() { return WithinBound(subscriptionBound, GetSrvSubscrCount()); }
  // Whether the device and its user may hold another subscription; `ownerKey` gets the user's key.
  bool CanAddSubscriptionOf(VkTCL::SDevice* device, int64_t& ownerKey);
  std::optional<bool> AdmitNewSrvSubscr(sipstack::SipMessage& request, const sipstack::Data& callId,
                                        const std::string& package, Tools::SRef<VkSIPSrvSubscr>& subscription);
  // Why no NOTIFY may be sent to a SUBSCRIBE's Contact (null: it may): "*", no host, a host that is
  // not the request's source, a name the local hosts table does not give the source's address, or
  // this server itself. A name that passes is replaced by the source's address.
  const char* CheckSubscribeContact(sipstack::SipMessage& request);
  // A NOTIFY to `target` went unanswered: for a while no new subscription sends there, so that
  // subscriptions naming a port nobody reads cannot multiply the server's packets at it.
  void MarkSilentTarget(const Tools::SIpAddress& target);
  bool IsSilentTarget(const Tools::SIpAddress& target);
  static constexpr uint64_t kSilentTargetSeconds = 60;
  // Adds the stack's overload refusals since the last call to the server's counter of them.
  void CountOverloadRefusals();
  // Retry-After of a refused REGISTER, SUBSCRIBE or INVITE (seconds, with the comment "Server busy").
  int GetRetryAfterReg() const { return DrawRetryAfter(minRetryReg, maxRetryReg); }
  int GetRetryAfterSub() const { return DrawRetryAfter(minRetrySub, maxRetrySub); }
  int GetRetryAfterInv() const { return DrawRetryAfter(minRetryInv, maxRetryInv); }
  static int DrawRetryAfter(int lower, int upper);
  void ReadNokiaDeviceUARegEx();
  void ReadNonStdSessTimerUA();
  bool IsNokiaDeviceUserAgent(const std::string& userAgent) const;
  bool IsNonStdSessTimerUA(const std::string& userAgent) const;
  int GetMaxSipPresenceNotifyBodies();
  int GetMaxSipPresenceSubscriptionSize();

  // ---- text conversions -----------------------------------------------------------------------
  static std::wstring ConvEscToWideStr(const std::string& text);
  static std::string ConvWideToEscStr(const std::wstring& text, int flags);
  static std::wstring ConvQuotToWideStr(const std::string& text);
  static std::string ConvWideToQuotStr(const std::wstring& text, bool hide);

  // ---- addresses, transports, STUN, helpers ----------------------------------------------------
  bool GetIpAddress(const sipstack::SipMessage& message, Tools::SIpAddress& address);
  void GetTransportType(const sipstack::SipMessage& message, int& type);
  bool ResolveHostAddress(const std::string& name, Tools::SInAddr& address);
  static bool IsNumericHost(const std::string& text);
  std::wstring& GetRealm(std::wstring& realm);
  std::wstring& GetPublServerIPAddr(std::wstring& address);
  bool GetStunExternalAddress(Tools::SInAddr& address, unsigned short& port);
  bool AddStunDestForRefresh(const std::wstring& host, unsigned short port);
  bool RemoveStunDestForRefresh(const std::wstring& host, unsigned short port);
  static bool GetUserPartFromSipUri(const std::wstring& uri, std::wstring& user);
  static bool GetUserIdAndRealmFromAOR(const std::wstring& aor, std::wstring& userId, std::wstring& realm);
  static void NameAddrToAddressParams(const sipstack::NameAddr& nameAddr, VkTCL::SAddressParams& address);
  static bool HasMWIContent(const sipstack::SipMessage& message);
  static bool HasPidfContent(const sipstack::SipMessage& message);
  static bool HasXPidfContent(const sipstack::SipMessage& message);
  static bool HasDialogContent(const sipstack::SipMessage& message);
  static bool HasResourceListContent(const sipstack::SipMessage& message);
  static bool HasMultipartRelatedContent(const sipstack::SipMessage& message);
  static bool HasSdpContent(const sipstack::SipMessage& message);
  static bool GetEventPackageName(int kind, std::string& name);
  static bool IsKnownEventPackage(const std::string& name);
  static bool IsSIPLineMgrCall(VkTCL::SBaseCall* call);
  std::string AppendUniqueSuffix(const std::string& text);

  // ---- SDP ------------------------------------------------------------------------------------
  bool CreateSDPContent(const VkTCL::SMediaChannelInfoList& list, sipstack::SdpContents& body, SdpHoldType hold);
  bool CreateSDPContentFromMediaInfo(const VkTCL::SMediaChannelInfo& channel, sipstack::SdpContents& body,
                                     SdpHoldType hold);
  bool CreateSDPContentT38(const VkTCL::SMediaChannelInfo& channel, sipstack::SdpContents::Session& session,
                           bool hasConnection);
  static bool HasAudioIdentIpAndPort(const VkTCL::SMediaChannelInfoList& list, VkTCL::SMediaChannelInfo& shared);
  static bool HasIdenticalIpAddress(const VkTCL::SMediaChannelInfoList& list);
  static std::string GetSdpHoldTypeName(SdpHoldType hold);
  bool GetSDPContent(const sipstack::SipMessage& message, VkTCL::SMediaChannelInfoList& list, SdpHoldType& hold);
  bool GetSDPContentT38(const sipstack::SdpContents::Session::Medium& medium, VkTCL::SMediaChannelInfo& channel);

  // ==== XML and message-summary bodies: presence, lists, dialog state (VkSIPEndpointBodies.cpp) ====
  // The builders fill a body from the server's data and answer true (the refusals are named); the
  // readers take a body out of a received message and answer false when it has none of that type,
  // no Content-Length, a body of another class or a body that does not parse. A status is the user
  // status record (VkTCL::SUserStatusPair: user id, VkTCL::UserStatus).
  bool SetMWIContent(unsigned newMessages, const sipstack::Uri& account, sipstack::MessageWaitingContents& body);
  bool GetMWIContent(const sipstack::SipMessage& message, sipstack::MessageWaitingContents& body);
  bool CreateDialogContent(sipstack::DialogInfo& body, const sipstack::Uri& entity, const sipstack::Data& dialogId,
                           const std::pair<uint32_t, int32_t>& status, VkTCL::SDevice* device, uint32_t version);
  bool CreateDialogContent(sipstack::DialogInfo& body, const sipstack::SipMessage& subscribe,
                           const std::pair<uint32_t, int32_t>& status, VkTCL::SDevice* device, uint32_t version);
  bool GetDialogContent(const sipstack::SipMessage& message, sipstack::DialogInfo& body);
  // False when an address of record does not split at one '@' (entries before it stay).
  bool CreateResourceListCont(sipstack::ResourceList& body,
                              const std::vector<std::pair<std::wstring, uint32_t>>& users);
  bool GetResourceListContent(const sipstack::SipMessage& message, sipstack::ResourceList& body);
  void PrintMWIHeader(const std::string& className, unsigned newCount, unsigned oldCount, bool hasUrgent,
                      unsigned urgentNew, unsigned urgentOld);
  void PrintMWIContent(const sipstack::MessageWaitingContents& body);
  void PrintDialogContent(const sipstack::DialogInfo& body);
  void PrintResourceListCont(const sipstack::ResourceList& body);
  bool CreatePidfContent(sipstack::Pidf& body, const sipstack::Uri& uri, const sipstack::Data& tupleId,
                         const std::pair<uint32_t, int32_t>& status);
  bool CreatePidfContent(sipstack::Pidf& body, const sipstack::SipMessage& request, const std::pair<uint32_t, int32_t>& status);
  bool CreateXPidfContent(sipstack::XPidf& body, const sipstack::Uri& uri, const sipstack::Data& atomId,
                          const std::pair<uint32_t, int32_t>& status);
  bool CreateXPidfContent(sipstack::XPidf& body, const sipstack::SipMessage& request,
                          const std::pair<uint32_t, int32_t>& status);
  bool GetPidfContent(const sipstack::SipMessage& message, sipstack::Pidf& body);
  bool GetXPidfContent(const sipstack::SipMessage& message, sipstack::XPidf& body);
  void PrintPidfContent(const sipstack::Pidf& body);
  void PrintXPidfContent(const sipstack::XPidf& body);
  // multipart/related: the RLMI document, then one presence document per resource user in map
  // order. False for an empty map, or for a single user with user id 0.
  bool CreatePidfMultiRelCont(sipstack::MultipartRelatedContents& body, const ResourceUserDataMap& users,
                              const sipstack::Uri& listUri, uint32_t version, bool fullState);
  bool CreatePidfMultiRelCont(sipstack::MultipartRelatedContents& body, const ResourceUserData& user,
                              const sipstack::Uri& listUri, uint32_t version, bool fullState);
  bool CreateXPidfMultRelCont(sipstack::MultipartRelatedContents& body, const ResourceUserDataMap& users,
                              const sipstack::Uri& listUri, uint32_t version, bool fullState);
  bool CreateXPidfMultRelCont(sipstack::MultipartRelatedContents& body, const ResourceUserData& user,
                              const sipstack::Uri& listUri, uint32_t version, bool fullState);
  bool GetMultipartRelContent(const sipstack::SipMessage& message, ResourceUserDataMap& users);
  // User status to presence values: PIDF basic and userstatus, XPIDF status and substatus.
  static bool PidfBasicForStatus(int status);
  static std::string PidfUserStatusForStatus(int status);
  static std::string XPidfStatusForStatus(int status);
  static std::string XPidfSubstatusForStatus(int status);
  // Presence values to user status, as a received list NOTIFY gives them.
  static int StatusFromPidfTuple(const sipstack::Data& userstatus, bool basicOpen, bool hasUserstatus);
  static int StatusFromXPidfStatus(const sipstack::Data& status);
  // ==== end of the body block =====================================================================

  // ==== registrar, bindings, subscriptions and links =============================================
  // (VkSIPEndpointBindings.cpp, ...Links.cpp, ...ActReg.cpp, ...Lookup.cpp, ...Message.cpp,
  // ...SrvSubscr.cpp, ...ActSubscr.cpp). Lookups hand out their object with one reference for the
  // caller, taken under the list's lock.
  // One recognised-URI range of a SIP link: user parts from UserFrom to UserTo (text order) at Host.
  struct RecogUriEntry {
    std::wstring UserFrom, UserTo, Host;
    VkSIPLink* Link = nullptr;
  };

  // -- bindings of registered devices, forced logoff
  void LinkBindingToDevice(VkSIPBinding* binding, VkTCL::SDevice* device);
  void ReleaseBindingFromDevice(VkTCL::SDevice* device);
  VkSIPBinding* GetBindingByDevice(VkTCL::SDevice* device);
  bool EraseBinding(const std::wstring& aor, const Tools::SIpAddress& address);
  int OnForcedUserLogoff(VkTCL::SDevice* device, int entityType, int entityId, int reserved) override;
  // The registrar with one reference for the caller; null outside the server.
  VkSIPRegistrar* GetRegistrar();
  // The process-wide gatekeeper (tests put their own in place).
  VkTCL::SGatekeeper* GetGatekeeper() const;
  void SetGatekeeper(VkTCL::SGatekeeper* gatekeeper) { gatekeeperOverride = gatekeeper; }

  // -- SIP link devices and their registries
  int CreateLinkDevice(SLinkDeviceParam param) override;
  int DeregisterLinkDevice(std::wstring name) override;
  bool AddRecogUri(const RecogUriEntry& entry, VkSIPLink* link);
  // The link's entries leave the list with it (they hold a reference on it).
  void RemoveRecogUris(VkSIPLink* link);
  bool AddSIPLinkNoRegDev(const std::wstring& key, VkSIPLink* link);
  bool RmvSIPLinkNoRegDev(const std::wstring& key);
  void AddPublicDevice(VkSIPLink* link);
  void RemovePublicDevice(VkTCL::SDevice* device);

  // -- device lookup for received requests
  // Virtual so that the call tests and the SIP test host can charge INVITEs to devices of their own.
  // A registered phone: its binding counts only for a packet from the IPv4 address of its REGISTER.
  virtual VkTCL::SDevice* GetDevice(const sipstack::Uri& uri, const Tools::SIpAddress& address,
                                    const sipstack::SipMessage& message);
  // The binding GetDevice charges the request to (one reference for the caller), or null.
  VkSIPBinding* FindUserBinding(const sipstack::Uri& uri, const Tools::SIpAddress& address,
                                const sipstack::SipMessage& message);
  // Whether an out-of-dialog request that GetDevice would charge to a registered phone (`identifying`
  // and `address` as GetDevice takes them) proves the phone's password. NotAPhone: it names no
  // phone registered from its host, the other lookups follow; Proven: on with it; Answered: a 407,
  // 400 or 403 went out, the request ends here; Failed: that answer could not be sent.
  enum class UserCheck { NotAPhone, Proven, Answered, Failed };
  virtual UserCheck CheckUserRequest(const sipstack::SipMessage& request, const sipstack::Uri& identifying,
                                     const Tools::SIpAddress& address);
  // The request came over the TCP connection of the binding's accepted REGISTER.
  static bool OnBindingFlow(const sipstack::SipMessage& request, VkSIPBinding* binding);
  // The 407 with a fresh nonce of the registrar (`stale`: the right password to an old nonce).
  bool SendUserChallenge(const sipstack::SipMessage& request, bool stale);
  virtual VkTCL::SDevice* GetDevByTAndIp(int deviceType, const Tools::SIpAddress& address);
  virtual VkTCL::SDevice* GetDeviceByToUri(const sipstack::Uri& uri);
  virtual VkTCL::SDevice* GetDeviceByRequestUri(const sipstack::Uri& uri);
  VkTCL::SDevice* GetDeviceViaActReg(const sipstack::Uri& uri);
  VkTCL::SDevice* GetDeviceByRecogUri(const sipstack::Uri& uri);
  virtual VkTCL::SDevice* GetDeviceByMsgSrcIP(const sipstack::SipMessage& message);
  VkTCL::SDevice* GetSIPLinkNoRegDev(const std::wstring& key);
  // Whether the lookups of links (by To and Request-URI, by the packet's source) search at all.
  bool SearchesLinks() const;
  virtual VkTCL::SDevice* GetPublicDevice();
  // The whole order for a new INVITE: phone, SIP gateway, link by To, link by Request-URI, link by
  // packet source, public link. `identifying` is the From URI (the Contact's for an anonymous From),
  // `address` what GetIpAddress gave.
  VkTCL::SDevice* GetDeviceForInvite(const sipstack::SipMessage& invite, const sipstack::Uri& identifying,
                                     const Tools::SIpAddress& address);

  // -- outgoing registrations of SIP links
  bool AddActRegByCallId(const std::string& callId, VkSIPActReg* registration);
  VkSIPActReg* GetActRegByCallId(const std::string& callId);
  void EraseActRegByCallId(const std::string& callId);
  bool AddActRegByAor(const std::string& aor, VkSIPActReg* registration);
  bool UpdateActRegByAor(const std::string& oldAor, const std::string& newAor, VkSIPActReg* registration);
  VkSIPActReg* GetActRegByAor(const std::string& aor);
  void EraseActRegByAor(const std::string& aor);
  void ClearActRegLists();

  // -- MESSAGE requests and info messages towards SIP devices
  bool SendMessageRequest(const std::wstring& requestUser, const std::wstring& requestHost, uint32_t requestPort,
                          const std::wstring& toUser, const std::wstring& toHost, const std::wstring& fromUser,
                          const std::wstring& fromHost, const Tools::SIpAddress& local,
                          const std::wstring& originatorName, const Tools::SInAddr& originatorIp,
                          const std::wstring& destinationName, const Tools::SInAddr& destinationIp,
                          const std::wstring& text, bool cti, uint32_t originatorUserId, uint32_t destinationUserId);
  int SignalInfoMessage(VkTCL::SDevice* device, VkTCL::SBaseInfoMessage* message) override;
  // A Call-ID of the stack's generator that no call of the endpoint uses; empty after 100 collisions.
  std::string GetNewCallId();

  // -- server subscriptions and the status fan-out
  // The new subscription with one reference for the caller (each list holds another).
  VkSIPSrvSubscr* AddSrvSubscr(const sipstack::Data& callId, const std::string& eventPackage, VkTCL::SDevice* device,
                               const Tools::SIpAddress& address, int64_t ownerKey = 0);
  VkSIPSrvSubscr* GetSrvSubscrByCallId(const sipstack::Data& callId);
  bool EraseSrvSubscr(const sipstack::Data& callId, VkTCL::SDevice* device);
  void TermAllSrvSubscrByDev(VkTCL::SDevice* device);
  void ClearSrvSubscrList();
  void PrintSrvSubscriptions();
  size_t GetSrvSubscrCount();
  int OnUserStatusChange(VkTCL::SDevice* device, int* status) override;
  bool ForwUserStatToSrvSubsc(VkTCL::SDevice* device, const VkTCL::SUserStatusPair& status);
  bool OnUserDataChanged(VkTCL::SDevice* device, uint32_t changeId);
  bool OnVoicemailStatus(VkTCL::SDevice* device, int value);
  bool GetResourceListEntries(const sipstack::SipMessage& message, std::vector<sipstack::ResourceList::Entry>& entries);
  // Tests: the pause that lets subscriptions send their last NOTIFY when the list is cleared.
  void SetSrvSubscrClearPauseMs(int ms) { srvSubscrClearPauseMs = ms; }

  // -- client subscriptions of SIP links and NOTIFY routing
  VkSIPActSubscr* AddActSubscr(VkSIPLink* link, const std::string& eventPackage, const Tools::SIpAddress& address);
  VkSIPActSubscr* GetActSubscr(const std::string& callId);
  VkSIPActSubscr* GetActSubscrByAOR(const std::string& eventPackage, const std::wstring& aor);
  // Every subscription in the list carries one reference for the caller (ReleaseActSubscrList).
  bool GetActSubscrListByDev(std::vector<VkSIPActSubscr*>& list, const std::string& eventPackage, VkSIPLink* link);
  static void ReleaseActSubscrList(std::vector<VkSIPActSubscr*>& list);
  void EraseActSubscr(const std::string& callId);
  void UnsubAllActSubscrByDev(VkTCL::SDevice* device);
  void ClearActSubscrList();
  void PrintActSubscriptions();
  size_t GetActSubscrCount();
  // ==== end of the registrar block =================================================================

  // ---- state read by the SIP objects -----------------------------------------------------------
  bool IsShuttingDown() const { return shuttingDown.load(); }
  bool IsPassive() const { return passive.load(); }
  int GetServiceType() const { return serviceType; }
  const Tools::SInAddr& GetLocalIpAddress() const { return localAddress; }
  int GetSipListenerPort() const { return listenerPort; }
  // Which listener could not be opened and why, after a failed Initialise; empty otherwise.
  const std::string& GetListenerProblem() const { return listenerProblem; }
  bool IsStunInUse() const { return stunSocket != nullptr; }
  bool HasOutboundProxy() const { return outboundProxyFlag; }
  const sipstack::Uri& GetOutboundProxy() const { return outboundProxy; }
  unsigned GetRegisterExpires() const { return registerExpiry; }
  unsigned GetSubscribeExpires() const { return subscribeExpiry; }
  int GetDtmfTxMode() const { return dtmfMode; }
  bool UseT38ParameterMapping() const { return t38ParameterMapping; }
  bool UseT38StreamSwitch() const { return t38StreamSwitch; }
  unsigned short GetSipDummyPort() const { return dummyPort; }
  bool UseNonInvite100Trying() const { return nonInvite100Trying; }
  bool UsePAssertedIdentityForGW() const { return pAssertedIdentityForGw; }
  bool SendDtmfInfoToTA() const { return dtmfInfoToTa; }
  int GetCodecConversion() const { return codecConversion; }
  int GetSessionInterval() const { return sessionInterval; }
  int GetMinSessionInterval() const { return minSessionInterval; }
  bool PreferLocalRefresh() const { return preferLocalRefresh; }
  bool RefreshWithUpdate() const { return refreshWithUpdate; }
  int GetNonStdSessionInterval() const { return nonStdSessionInterval; }
  int GetMaxPercentReg() const { return maxPercentReg; }
  int GetMaxPercentSub() const { return maxPercentSub; }
  int GetMaxPercentInv() const { return maxPercentInv; }
  const std::vector<SUserAgentPattern>& GetNokiaPatterns() const { return nokiaPatterns; }
  const std::vector<SUserAgentPattern>& GetNonStdSessTimerPatterns() const { return nonStdPatterns; }
  VkSIPMessageDecorator& GetInboundDecorator() { return inboundDecorator; }
  VkSIPMessageDecorator& GetOutboundDecorator() { return outboundDecorator; }
  sipstack::SipStack* GetStack() const { return stack; }

  // Tests: how long CleanUp waits for the receive thread, and the pause before a restart.
  void SetReceiverJoinTimeoutMs(int ms) { receiverJoinTimeoutMs = ms; }
  void SetReceiverRestartDelayMs(int ms) { receiverRestartDelayMs = ms; }
  int GetReceiverRestartDelayMs() const { return receiverRestartDelayMs; }
  // Tests: a thread-pool usage to use instead of the pool's own (-1: the pool's).
  void SetUsageOverride(int percent) { usageOverride = percent; }

  // The server identification: program name, "-", internal name, "/", file version. The version
  // block's values are handed in by the start-up before the endpoint is made.
  static std::string BuildUserAgent();
  static void SetVersionInfo(const std::string& internalName, const std::string& fileVersion);

  unsigned TraceModule() const;

private:
  // An INVITE that takes over the leg waiting for its transfer: the new leg joins that leg's call
  // mutex and control-side call. False when it could not (the new leg is disconnected then).
  bool TakeOverTransferredLeg(VkSIPCall* call, Tools::SRef<VkSIPCall> transferred);
  friend class VkSIPReceiver;
  bool Send(const sipstack::SipMessage& message, std::unique_ptr<sipstack::SipMessage> owned);
  bool CanUseThreadPool(int limit, const char* what, int counter);
  int GetPoolUsage() const;
  void ReadSettings();
  void ReadPatterns(std::vector<SUserAgentPattern>& active, const std::vector<std::string>& defaults,
                    const char* defaultKey, const char* key, const char* defaultTrace);
  bool MatchPatterns(const std::vector<SUserAgentPattern>& patterns, const std::string& text, const char* name,
                     const char* what) const;
  bool ResolveHost(const std::string& host, Tools::SInAddr& out);
  bool AddSdpChannel(const VkTCL::SMediaChannelInfo& channel, sipstack::SdpContents::Session::Medium& medium,
                     bool withPtime, bool& g729Traced);
  void ReleaseStack();

  // load limits
  int maxPercentReg = -1, maxPercentSub = -1, maxPercentInv = -1;
  struct SBound {
    SBound(const char* what, const char* setting, int limit, int counter)
        : what(what), setting(setting), limit(limit), counter(counter) {}
    const char* what;
    const char* setting;
    int limit;  // 0: none
    int counter;
    std::atomic<uint64_t> refused{0};
  };
  bool WithinBound(SBound& bound, size_t count);
  SBound registrationBound{"registrations", "SIPMaxRegistrations", 10000, 28};
  SBound callBound{"calls", "SIPMaxCalls", 4000, 30};
  SBound subscriptionBound{"subscriptions", "SIPMaxSubscriptions", 20000, 31};
  SBound deviceSubscriptionBound{"subscriptions of one device", "SIPMaxSubscriptionsPerDevice", 200, 31};
  SBound userSubscriptionBound{"subscriptions of one user", "SIPMaxSubscriptionsPerUser", 500, 31};
  uint64_t overloadRefusalsCounted = 0;  // the receive thread's
  int minRetryReg = 0, maxRetryReg = 0, minRetrySub = 0, maxRetrySub = 0, minRetryInv = 0, maxRetryInv = 0;
  std::atomic<int> usageOverride{-1};

  VkSIPResipLogger logger;
  sipstack::SelectInterruptor* interruptor = nullptr;
  sipstack::SipStack* stack = nullptr;
  Tools::SUDPSocket* stunSocket = nullptr;
  VkSIPReceiver* receiver = nullptr;
  // Guards the receiver pointer between a restart on a pool thread and the clean-up.
  std::mutex receiverMutex;
  std::atomic<int> pendingRestarts{0};
  std::atomic<int> liveCalls{0};
  std::unique_ptr<Tools::SThreadPool> threadPool;

  // The call list: one counted reference per entry.
  std::unordered_map<std::string, VkSIPCall*> callsByCallId;
  Tools::SMutex callListLock;

  std::atomic<int> presenceNotifyBodies{0};
  std::atomic<int> presenceSubscriptionSize{0};
  Tools::SMutex suffixMutex;
  unsigned suffixCounter = 0;

  int serviceType = -1;
  Tools::SInAddr localAddress;
  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> passive{true};
  bool registrarFlag = false;
  unsigned registerExpiry = 120;
  unsigned subscribeExpiry = 3600;
  std::string allow = "INVITE, ACK, CANCEL, BYE, NOTIFY, REFER, OPTIONS, INFO, SUBSCRIBE, UPDATE";
  std::string allowEvents;
  std::string userAgent;
  std::string supported;
  int listenerPort = 5060;
  std::string listenerProblem;
  bool outboundProxyFlag = false;
  sipstack::Uri outboundProxy;

  int dtmfMode = 1;
  bool t38ParameterMapping = false;
  bool t38StreamSwitch = true;
  unsigned short dummyPort = 1234;
  bool nonInvite100Trying = true;
  bool pAssertedIdentityForGw = false;
  bool dtmfInfoToTa = false;
  int codecConversion = 0;
  int sessionInterval = 90;
  int minSessionInterval = 90;
  bool preferLocalRefresh = true;
  bool refreshWithUpdate = true;
  int nonStdSessionInterval = 90;
  std::vector<SUserAgentPattern> nonStdPatterns;

  Tools::SMutex cseqMutex;
  int localCSeq = 0;

  VkSIPMessageDecorator inboundDecorator{true};
  VkSIPMessageDecorator outboundDecorator{false};
  std::vector<SUserAgentPattern> nokiaPatterns;

  // ---- registrar, subscriptions and links
  // Recognised URIs in Host order, equal hosts in the order added.
  struct RecogUriByHost {
    bool operator()(const RecogUriEntry& a, const RecogUriEntry& b) const { return a.Host < b.Host; }
  };
  // Outgoing-registration keys: those without "@" first, then by host, then by user.
  struct AorKeyLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  // The lifecycle of the registrar and the lists: made by Initialise (server), emptied by Disable
  // (bindings and server subscriptions) and CleanUp (all), released by the destructor.
  void CreateRegistrar();
  void ClearSipObjects(bool cleanUp);
  void ReleaseSipObjects();
  void ReleaseLinkRegistries();
  VkSIPRegistrar* registrar = nullptr;
  std::mutex registrarMutex;
  VkTCL::SGatekeeper* gatekeeperOverride = nullptr;
  Tools::SCriticalSection bindingContextLock;
  std::multiset<RecogUriEntry, RecogUriByHost> recogUriList;
  Tools::SCriticalSection recogUriListLock;
  std::map<std::wstring, VkSIPLink*> sipLinkNoRegList;
  Tools::SCriticalSection sipLinkNoRegListLock;
  std::set<VkTCL::SDevice*> publicDeviceList;
  VkTCL::SDevice* lastPublicDevice = nullptr;
  Tools::SCriticalSection publicDeviceListLock;
  std::unordered_map<std::string, VkSIPActReg*> actRegByCallId;
  std::map<std::string, VkSIPActReg*, AorKeyLess> actRegByAor;
  Tools::SMutex actRegListLock;
  std::map<std::string, VkSIPSrvSubscr*> srvSubscrByCallId;
  std::unordered_multimap<VkTCL::SDevice*, VkSIPSrvSubscr*> srvSubscrByDevice;
  std::unordered_map<int64_t, size_t> srvSubscrPerUser;  // by the subscription's owner key
  Tools::SMutex srvSubscrListLock;
  // NOTIFY targets that let a NOTIFY time out: address and port -> until when (seconds) no new
  // subscription sends to them.
  Tools::SCriticalSection silentTargetLock;
  std::unordered_map<uint64_t, uint64_t> silentTargets;
  int srvSubscrClearPauseMs = 2000;
  std::map<std::string, VkSIPActSubscr*> actSubscrByCallId;
  Tools::SMutex actSubscrListLock;
  // A binding's contact registered over a connection.
  struct SContactFlow {
    std::string contactUser;  // user part of the contact as registered
    std::string aorUser;      // user part of the binding's address of record
    sipstack::Tuple flow;
  };
  // The bindings of one contact host:port: address of record (lower case) -> the flow that binding
  // registered it over, and how many of those flows are connections (only those are ever picked, so
  // a contact without one needs no look at its bindings).
  struct SContactBindings {
    std::map<std::string, SContactFlow> byAor;
    size_t overConnection = 0;
  };
  std::unordered_map<std::string, SContactBindings> contactFlows;
  Tools::SCriticalSection contactFlowLock;
  // Removes one binding's entry, keeping the count of connections (contactFlowLock held).
  static void EraseContactFlow(SContactBindings& bindings, std::map<std::string, SContactFlow>::iterator entry);
  // Tells the stack which of `touched` still carry a registration (contactFlowLock held).
  void UpdateHeldFlows(const std::vector<sipstack::Tuple>& touched);

  // Starts or stops the trunks' links at the gatekeeper.
  void StartTrunkLinks();
  void StopTrunkLinks();
  bool trunkLinks = false;
  std::mutex trunkLinksMutex;

  int receiverJoinTimeoutMs = 10000;
  int receiverRestartDelayMs = 5000;
};

VkSIPEndpoint* CreateSIPEndpoint();
// The process's endpoint, made by the start-up; null before and after.
VkSIPEndpoint* GetSIPEndpoint();

}  // namespace VkSIP
