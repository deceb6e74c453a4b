// The client side of one event subscription of a SIP link at its peer: SUBSCRIBE for one resource or
// a resource list, the answer to a challenge, the refresh, the wait and retry after a refusal, the
// NOTIFYs handed to the link, and the end with Expires 0. A state machine of eight states by eight
// events on its own event queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "VkSIP/VkSIPEvents.h"
#include "VkSIP/VkSIPMessage.h"
#include "VkTCL/Config.h"
#include "VkTCL/Device.h"
#include "sipstack/SipMessage.h"
#include "velklib/Address.h"
#include "velklib/Fsm.h"
#include "velklib/Lock.h"
#include "velklib/Timer.h"

namespace VkSIP {

class VkSIPEndpoint;
class VkSIPLink;

// Holds one reference on the received message for its whole life.
class VkSIPActSubscrSipMsgEvent : public VkSIPActSubscrEvent {
public:
  VkSIPActSubscrSipMsgEvent(int id, const char* name, VkSIPMessage* message);
  ~VkSIPActSubscrSipMsgEvent() override;
  VkSIPActSubscrSipMsgEvent(const VkSIPActSubscrSipMsgEvent&) = delete;
  VkSIPActSubscrSipMsgEvent& operator=(const VkSIPActSubscrSipMsgEvent&) = delete;
  VkSIPMessage* GetMessage() const { return message; }

private:
  VkSIPMessage* message;
};

class VkSIPActSubscrStartSubscribeEvent : public VkSIPActSubscrEvent {
public:
  VkSIPActSubscrStartSubscribeEvent(const VkTCL::SSIPSettings& settings, const std::wstring& uri, bool callbackOnBusy)
      : VkSIPActSubscrEvent(0, "evtStartSubscribe"), settings(settings), uri(uri), callbackOnBusy(callbackOnBusy) {}
  VkSIPActSubscrStartSubscribeEvent(const VkTCL::SSIPSettings& settings, const VkTCL::SResourceUserList& users,
                                    bool callbackOnBusy)
      : VkSIPActSubscrEvent(0, "evtStartSubscribe"), settings(settings), users(users),
        callbackOnBusy(callbackOnBusy) {}
  VkTCL::SSIPSettings settings;
  std::wstring uri;
  VkTCL::SResourceUserList users;
  bool callbackOnBusy;
};

class VkSIPActSubscr : public Tools::SFsm<VkSIPActSubscr, 8, 8>, public Tools::SRefCnt {
public:
  enum State : unsigned {
    Unsubscribed = 0,
    UnsubscribedWaitResubscribe = 1,
    UnsubscribedSubscribeSent = 2,
    UnsubscribedAuthRequested = 3,
    Subscribed = 4,
    SubscribedSubscribeSent = 5,
    SubscribedAuthRequested = 6,
    Unsubscribing = 7
  };
  enum Event : int {
    evtStartSubscribe = 0,
    evtUnsubscribe = 1,
    evtNotify = 2,
    evt2xx = 3,
    evt3xx4xx5xx6xx = 4,
    evt401or407 = 5,
    evtSubscriptionExpiry = 6,
    evtFsmTimeout = 7
  };

  VkSIPActSubscr(VkSIPEndpoint* endpoint, VkSIPLink* link, const std::string& eventPackage,
                 const Tools::SIpAddress& localAddress);
  ~VkSIPActSubscr() override;
  VkSIPActSubscr(const VkSIPActSubscr&) = delete;
  VkSIPActSubscr& operator=(const VkSIPActSubscr&) = delete;

  void OnThreadStarted() override;
  void OnThreadStopped() override;
  void OnCatchedExeption(Tools::SEvent* event) override;
  void OnSubscriptExpiry();
  void OnFsmTimeout();
  void StopTimer();
  void ReleaseUserDevice();
  int IncrAndGetLocCSeq();
  std::unique_ptr<sipstack::SipMessage> MakeSubscribeReq(bool unsubscribe);

  // ---- state machine (VkSIPActSubscr.cpp) ---------------------------------------------------------
  void EnterStateUnsubsd(bool changed);
  void EntrStUnsubWaitResub(bool changed);
  void LeavStUnsubWaitResub();
  void EnterStateUnsubsg(bool changed);
  void LeaveStateUnsubsg();
  unsigned ActOnStartSubscr(Tools::SEvent* event);
  unsigned ActSendSubscribe(Tools::SEvent* event);
  unsigned ActionOn2xx(Tools::SEvent* event);
  unsigned ActOn3xx4xx5xx6xx(Tools::SEvent* event);
  unsigned ActionOn401or407(Tools::SEvent* event);
  unsigned ActionOnUnsubscr(Tools::SEvent* event);
  unsigned ActionOnNotify(Tools::SEvent* event);
  unsigned ActOnNotifyUnsubg(Tools::SEvent* event);
  unsigned ActionOnFsmError(Tools::SEvent* event);
  unsigned NoAction(Tools::SEvent* event);

  // ---- NOTIFY handling (VkSIPActSubscrNotify.cpp) ----------------------------------------------
  unsigned HandleNotify(Tools::SEvent* event, std::string& subscriptionState);
  // HandleNotify's steps. The readers add the body's entries to `presence` and answer whether the
  // body could be read; the others answer false when the NOTIFY fails on them.
  bool ReadPidf(const sipstack::SipMessage& notify, bool hasFrom, const std::wstring& fromUri,
                VkTCL::SResourceUserList& presence);
  bool ReadXPidf(const sipstack::SipMessage& notify, bool hasFrom, const std::wstring& fromUri,
                 VkTCL::SResourceUserList& presence);
  bool ReadDialogInfo(const sipstack::SipMessage& notify, bool hasFrom, const std::wstring& fromUri,
                      VkTCL::SResourceUserList& presence);
  bool PassMwi(const sipstack::SipMessage& notify, bool hasFrom, const std::wstring& fromUri);
  // Tells the link and updates the subscription's own resource users.
  bool PassPresence(const VkTCL::SResourceUserList& presence);
  // The server's own headers: a change of user data, a user logged off.
  bool ActOnServerHeaders(sipstack::SipMessage& notify);
  bool Send200Ok(const sipstack::SipMessage& notify);
  void UnsubIfCallbOnBus();

  // ---- what the endpoint and the link read ---------------------------------------------------
  const std::string& GetCallId() const { return callId; }
  const std::string& GetEventPackage() const { return eventPackage; }
  const std::wstring& GetAor() const { return aor; }
  VkSIPLink* GetLink() const { return link; }
  const Tools::SIpAddress& GetLocalAddress() const { return localAddress; }
  bool IsCallbackOnBusy() const { return callbackOnBusy; }
  bool IsResourceListMode() const { return resourceListMode; }
  // The URIs of a resource-list subscription, in order.
  std::vector<std::wstring> GetResourceUris();
  uint32_t GetRetryWait() const { return retryWait; }
  unsigned GetStateForTest() const { return GetCurrentState(); }
  int32_t GetExpiryForTest() const { return expiry; }
  bool IsTemporaryUnsubscribe() const { return temporaryUnsubscribe; }
  // The wait before a new attempt: the last Retry-After when it lies in 1..300 s, else the default.
  uint32_t ResubscribeWaitSeconds() const {
    return retryWait >= 1 && retryWait <= 300 ? retryWait : static_cast<uint32_t>(defaultRetryWait);
  }

private:
  VK_NOTIFIER(VkSIPActSubscr, OnSubscriptExpiry);
  VK_NOTIFIER(VkSIPActSubscr, OnFsmTimeout);
  VkSIPMessage* MessageOf(Tools::SEvent* event, const char* name);
  template <class Fn>
  unsigned Guarded(const char* name, Fn&& body);
  bool AddResourceList(sipstack::SipMessage& request);
  unsigned SendSubscribe(const char* name);
  unsigned NotifyResult(Tools::SEvent* event, bool unsubscribing);
  void SignalEnd(const std::string& state);
  void StartTimer(Tools::STimer& timer, int64_t milliseconds);
  bool StopTimerNoWait(Tools::STimer& timer);

  static const StateRecord table[8];

  VkSIPEndpoint* endpoint;
  VkSIPLink* link;
  std::string eventPackage;
  Tools::SIpAddress localAddress;
  std::string callId;
  std::string fromTag;
  int localCSeq = 0;
  Tools::SMutex cseqLock;
  Tools::STimer expiryTimer;
  Tools::STimer fsmTimer;
  std::wstring user, authUser, password, domain, proxyHost;
  int proxyPort = 0;
  std::wstring registrarHost;
  int registrarPort = 0;
  int32_t expiry = 0;
  std::wstring resourceUserUri;
  std::wstring resourceListUri;
  VkTCL::SResourceUserList resourceUsers;
  Tools::SCriticalSection resourceLock;  // the URI list is read by the link's thread
  bool resourceListMode = false;
  bool callbackOnBusy = false;
  uint32_t retryWait = 0;
  int32_t defaultRetryWait = 60;
  bool temporaryUnsubscribe = false;
  std::wstring aor;
};

}  // namespace VkSIP
