// One incoming subscription: the dialog a SUBSCRIBE of a registered device opens with the server as
// notifier, for presence (one user or a resource list), dialog state, message waiting or the server's
// own package. A state machine of three states by ten events on its own event queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VkSIP/VkSIPEvents.h"
#include "VkSIP/VkSIPMessage.h"
#include "VkSIP/VkSIPResourceUserData.h"
#include "VkTCL/Device.h"
#include "sipstack/Data.h"
#include "sipstack/NameAddr.h"
#include "sipstack/SipMessage.h"
#include "sipstack/Uri.h"
#include "velklib/Address.h"
#include "velklib/Exception.h"
#include "velklib/Fsm.h"
#include "velklib/Lock.h"
#include "velklib/Timer.h"

namespace sipstack {
class Contents;
}

namespace VkSIP {

class VkSIPEndpoint;

// Holds one reference on the received message for its whole life.
class VkSIPSrvSubscrSipMsgEvent : public VkSIPSrvSubscrEvent {
public:
  VkSIPSrvSubscrSipMsgEvent(int id, const char* name, VkSIPMessage* message);
  ~VkSIPSrvSubscrSipMsgEvent() override;
  VkSIPSrvSubscrSipMsgEvent(const VkSIPSrvSubscrSipMsgEvent&) = delete;
  VkSIPSrvSubscrSipMsgEvent& operator=(const VkSIPSrvSubscrSipMsgEvent&) = delete;
  VkSIPMessage* GetMessage() const { return message; }

private:
  VkSIPMessage* message;
};

class VkSIPSrvSubscrUserStatusChangeEvent : public VkSIPSrvSubscrEvent {
public:
  explicit VkSIPSrvSubscrUserStatusChangeEvent(const VkTCL::SUserStatusPair& status)
      : VkSIPSrvSubscrEvent(5, "evtUserStatusChange"), status(status) {}
  VkTCL::SUserStatusPair status;
};

class VkSIPSrvSubscr : public Tools::SFsm<VkSIPSrvSubscr, 3, 10>, public Tools::SRefCnt {
public:
  enum State : unsigned { Unsubscribed = 0, WaitingAuth = 1, Subscribed = 2 };
  enum Event : int {
    evtSubscribe = 0,
    evt1xx = 1,
    evt2xx = 2,
    evt3xx4xx5xx6xx = 3,
    evtUserDataChange = 4,
    evtUserStatusChange = 5,
    evtVoicemailStatus = 6,
    evtSubscriptionTermination = 7,
    evtSubscriptionExpiry = 8,
    evtFsmTimeout = 9
  };

  VkSIPSrvSubscr(VkSIPEndpoint* endpoint, const sipstack::Data& callId, const std::string& eventPackage,
                 VkTCL::SDevice* device, const Tools::SIpAddress& subscriberAddress);
  ~VkSIPSrvSubscr() override;
  VkSIPSrvSubscr(const VkSIPSrvSubscr&) = delete;
  VkSIPSrvSubscr& operator=(const VkSIPSrvSubscr&) = delete;

  // ---- event queue hooks and timers -------------------------------------------------------------
  void OnThreadStarted() override;
  void OnThreadStopped() override;
  void OnCatchedExeption(Tools::SEvent* event) override;
  void OnSubscriptionExpiry();
  void OnFsmTimeout();
  void StopTimer();

  // ---- state machine (VkSIPSrvSubscr.cpp) ---------------------------------------------------------
  void EnterStateUnsubsc(bool changed);
  void EnterStateWaitAut(bool changed);
  void LeaveStateWaitAut();
  unsigned ActOnSubscribeUnsub(Tools::SEvent* event);
  unsigned ActOnSubscrSubscrbd(Tools::SEvent* event);
  unsigned ActOnSubscrWaitAuth(Tools::SEvent* event);
  unsigned ActOn3xx4xx5xx6xx(Tools::SEvent* event);
  unsigned ActOnSubscrTerm(Tools::SEvent* event);
  unsigned ActOnSubscrExpiry(Tools::SEvent* event);
  unsigned ActionOnFsmError(Tools::SEvent* event);
  unsigned ActionOnFsmTimeout(Tools::SEvent* event);
  bool Send200Ok(const sipstack::SipMessage& request, bool grant);
  bool Send421ExtRequired(const sipstack::SipMessage& request);
  bool HandleSubscribe(const sipstack::SipMessage& request, bool refresh);
  bool HandleSubscriExp0(const sipstack::SipMessage& request);
  // What a presence or dialog SUBSCRIBE registers at the gatekeeper: nothing for a refresh, the
  // one-time "status free" indication for a callback on busy, else the status of the watched user
  // (of the list's users with `list`). False when that failed: the subscription is ending and
  // `result` is the handler's answer.
  bool RegisterWatch(const sipstack::SipMessage& request, bool refresh, bool list, const char* name, bool& result);
  // The subscriber's device and the watched user a status registration needs, traced when missing.
  bool HasResourceUser(const char* name);
  // The answers to an accepted SUBSCRIBE: 200 and the end for Expires 0 (the action's result 1), 200
  // and the NOTIFYs otherwise (0 when both went out).
  unsigned Unsubscribe(const sipstack::SipMessage& request, const char* name);
  unsigned Accept(const sipstack::SipMessage& request, bool refresh, const char* name);
  // A request of the dialog; null when none can be made. The caller adds Event, Subscription-State
  // and the body, sends it and deletes it.
  std::unique_ptr<sipstack::SipMessage> MakeRequest(sipstack::MethodTypes method);
  int IncrAndGetLocCSeq();
  // The CSeq after `current`: 2147483647 is followed by 1.
  static int NextCSeq(int current) { return current >= 0x7FFFFFFF || current < 0 ? 1 : current + 1; }

  // ---- users and status indications (VkSIPSrvSubscrUser.cpp) --------------------------------------
  bool GetSubscrUserId(const sipstack::SipMessage& message, std::wstring& id);
  bool GetResourceUserId(const sipstack::SipMessage& message, std::wstring& id);
  bool GetManufacturer(std::wstring& manufacturer);
  int GetNewAndUnreadVMail();
  void ReleaseUserDevice();
  bool RegStatusIndicat(bool& userUnknown);
  bool RegOneTimeStFrInd();
  bool DeregStatusIndic();
  bool DeregStatIndRscList();
  bool UserStatusChange(const VkTCL::SUserStatusPair& status);
  // The SIP user name and password of the user registered on the subscriber's device.
  bool GetUserNameAndPw(std::wstring& user, std::wstring& password);

  // ---- event packages (VkSIPSrvSubscrPackages.cpp) ---------------------------------------------
  bool HandleSubscribMWI(const sipstack::SipMessage& request);
  bool HandleSubscrPres(const sipstack::SipMessage& request, bool refresh);
  bool HandleSubscDialog(const sipstack::SipMessage& request, bool refresh);
  bool HndleSubscrXTarvo(const sipstack::SipMessage& request);
  bool HndlSubscrExp0MWI(const sipstack::SipMessage& request);
  bool HndlSubscrExp0Pre(const sipstack::SipMessage& request);
  bool HndlSubscrExp0Dia(const sipstack::SipMessage& request);
  bool HndlSubsExp0XTarvo(const sipstack::SipMessage& request);
  unsigned ActOnUserStatChan(Tools::SEvent* event);
  unsigned ActOnUserDataChan(Tools::SEvent* event);
  unsigned ActOnVoicemailStat(Tools::SEvent* event);
  bool RegStatIndRscList();
  bool HndlSubPresRscList(const std::string& state);
  bool HndlSubPresRscList(const std::string& state, const ResourceUserData& entry);
  bool SendNotifyMWI(const sipstack::Contents& body, const std::string& state);
  bool SendNotifyPresPidf(const sipstack::Contents& body, const std::string& state);
  bool SendNotifyPresXPidf(const sipstack::Contents& body, const std::string& state);
  bool SendNotifyPresMulRel(const sipstack::Contents& body, const std::string& state);
  bool SendNotifyDialog(const sipstack::Contents& body, const std::string& state);
  bool SendNotifyXTarvo(const std::string& state, uint32_t changeId);

  // ---- what the endpoint reads ----------------------------------------------------------------
  const sipstack::Data& GetCallId() const { return callId; }
  const std::string& GetEventPackage() const { return eventPackage; }
  VkTCL::SDevice* GetDevice() const { return device; }
  uint32_t GetResourceTarvoUserId() const { return resourceTarvoUserId; }
  bool IsResourceList() const { return resourceList; }
  const Tools::SIpAddress& GetSubscriberAddress() const { return subscriberAddress; }
  bool IsCallbackOnBusy() const { return callbackOnBusy; }
  const std::wstring& GetSubscriberUserId() const { return subscriberUserId; }
  const std::wstring& GetResourceUserIdText() const { return resourceUserId; }
  unsigned GetStateForTest() const { return GetCurrentState(); }
  size_t GetResourceCount() const { return resourceUsers.size(); }
  // The subscriber's user (entity type and id), which the endpoint counts subscriptions by; 0: none.
  int64_t GetOwnerKey() const { return ownerKey; }
  void SetOwnerKey(int64_t key) { ownerKey = key; }

private:
  VK_NOTIFIER(VkSIPSrvSubscr, OnSubscriptionExpiry);
  VK_NOTIFIER(VkSIPSrvSubscr, OnFsmTimeout);

  sipstack::SipMessage* MessageOf(Tools::SEvent* event, const char* name);
  // Runs an action; what it throws is traced and gives `onError`.
  template <class Fn>
  unsigned Guarded(const char* name, unsigned onError, Fn&& body) {
    try {
      return body();
    } catch (const Tools::SStructuredException& e) {
      TraceException(name, e.GetDescription().c_str());
    } catch (...) {
      TraceException(name, nullptr);
    }
    return onError;
  }
  void TraceException(const char* name, const char* description);
  bool SendNotify(const sipstack::Contents* body, const std::string& state, bool multipart, uint32_t changeId,
                  const char* name);
  std::unique_ptr<sipstack::SipMessage> MakeResponse(const sipstack::SipMessage& request, int code);
  bool SendResponse(sipstack::SipMessage& response, const char* name, const char* sentText);
  bool QueueTermination(bool userNotFound);
  bool UseXPidf();
  uint32_t NextRlmiVersion();
  uint32_t NextDialogVersion();
  sipstack::Data ResourceTag() const;
  void StartTimer(Tools::STimer& timer, int64_t milliseconds);
  bool StopTimerNoWait(Tools::STimer& timer);
  bool SendPresenceBody(const std::string& state, const sipstack::SipMessage* request,
                        const VkTCL::SUserStatusPair& status);
  bool SendDialogBody(const std::string& state, const sipstack::SipMessage* request,
                      const VkTCL::SUserStatusPair& status);
  bool SendMwi(int count, const std::string& state);

  static const StateRecord table[3];

  Tools::STimer expiryTimer;
  Tools::STimer fsmTimer;
  VkSIPEndpoint* endpoint;
  std::string eventPackage;
  Tools::SIpAddress subscriberAddress;
  int64_t ownerKey = 0;
  std::wstring subscriberUserId;
  VkTCL::SDevice* device = nullptr;
  std::wstring resourceUserId;
  uint32_t resourceTarvoUserId = 0;
  bool resourceList = false;
  sipstack::Uri resourceListUri;
  VkTCL::SUserStatusPair resourceUserStatus{0, 0};
  // The status of resourceUserStatus for UserStatusChange, which runs on the gatekeeper's thread.
  std::atomic<int32_t> knownStatus{0};
  void SetResourceUserStatus(const VkTCL::SUserStatusPair& status) {
    resourceUserStatus = status;
    knownStatus.store(status.second);
  }
  ResourceUserDataMap resourceUsers;
  sipstack::Uri messageAccountUri;
  uint32_t dialogVersion = 0xFFFFFFFFu;
  uint32_t rlmiVersion = 0xFFFFFFFFu;
  int localCSeq = 0;
  Tools::SMutex cseqLock;
  int voicemailCount = 0;
  Tools::SMutex voicemailLock;
  bool callbackOnBusy = false;
  sipstack::NameAddr remoteParty;
  sipstack::NameAddr localParty;
  sipstack::Data localTag;
  sipstack::Data remoteTag;
  std::vector<sipstack::NameAddr> routeSet;
  std::vector<sipstack::NameAddr> contactList;
  sipstack::Data callId;
};

}  // namespace VkSIP
