// The outgoing subscription's state machine: SUBSCRIBE, its challenge, refresh, retry after a
// refusal, and the end with Expires 0.
#include "VkSIP/VkSIPActSubscr.h"

#include <climits>

#include "VkSIP/VkSIPConstants.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPExtHeader.h"
#include "VkSIP/VkSIPLink.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkSIP/VkSIPDigest.h"
#include "sipstack/Helper.h"
#include "sipstack/ResourceList.h"
#include "velklib/Exception.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace VkSIP {

#define A_TRACE(level, name, text) VK_TRACE(level, VkSIPSubTraceModule(), this, 0, name, text)

namespace {

std::string N(const std::wstring& text) { return Tools::ToNarrowString(text); }

// user@host (the host in lower case) with ":port" when the URI names one.
sipstack::Data AorLowerHost(const sipstack::Uri& uri) {
  sipstack::Data aor = uri.user().empty() ? uri.host().lowercase() : uri.user() + "@" + uri.host().lowercase();
  if (uri.port() > 0) aor.append(":").append(std::to_string(uri.port()));
  return aor;
}

}  // namespace

VkSIPActSubscrSipMsgEvent::VkSIPActSubscrSipMsgEvent(int id, const char* name, VkSIPMessage* message)
    : VkSIPActSubscrEvent(id, name), message(message) {
  if (message) VK_INCREF(message);
}

VkSIPActSubscrSipMsgEvent::~VkSIPActSubscrSipMsgEvent() {
  if (message) VK_DECREF(message);
}

using A = VkSIPActSubscr;
#define ERR(s) {2, {s, s}, &A::ActionOnFsmError}
const A::StateRecord A::table[8] = {
    {"Unsubscribed",
     &A::EnterStateUnsubsd,
     nullptr,
     {{2, {UnsubscribedSubscribeSent, Unsubscribed}, &A::ActOnStartSubscr}, ERR(Unsubscribed), ERR(Unsubscribed),
      ERR(Unsubscribed), ERR(Unsubscribed), ERR(Unsubscribed), ERR(Unsubscribed), ERR(Unsubscribed)}},
    {"UnsubscribedWaitResubscribe",
     &A::EntrStUnsubWaitResub,
     &A::LeavStUnsubWaitResub,
     {ERR(UnsubscribedWaitResubscribe),
      {2, {Unsubscribed, Unsubscribed}, &A::NoAction},
      ERR(UnsubscribedWaitResubscribe),
      ERR(UnsubscribedWaitResubscribe),
      ERR(UnsubscribedWaitResubscribe),
      ERR(UnsubscribedWaitResubscribe),
      ERR(UnsubscribedWaitResubscribe),
      {2, {UnsubscribedSubscribeSent, UnsubscribedWaitResubscribe}, &A::ActSendSubscribe}}},
    {"UnsubscribedSubscribeSent",
     nullptr,
     nullptr,
     {ERR(UnsubscribedSubscribeSent), ERR(UnsubscribedSubscribeSent),
      {2, {UnsubscribedSubscribeSent, UnsubscribedSubscribeSent}, &A::ActionOnNotify},
      {2, {Subscribed, UnsubscribedSubscribeSent}, &A::ActionOn2xx},
      {2, {UnsubscribedWaitResubscribe, UnsubscribedWaitResubscribe}, &A::ActOn3xx4xx5xx6xx},
      {2, {UnsubscribedAuthRequested, UnsubscribedSubscribeSent}, &A::ActionOn401or407},
      ERR(UnsubscribedSubscribeSent), ERR(UnsubscribedSubscribeSent)}},
    {"UnsubscribedAuthRequested",
     nullptr,
     nullptr,
     {ERR(UnsubscribedAuthRequested), ERR(UnsubscribedAuthRequested),
      {2, {UnsubscribedAuthRequested, UnsubscribedAuthRequested}, &A::ActionOnNotify},
      {2, {Subscribed, UnsubscribedAuthRequested}, &A::ActionOn2xx},
      {2, {UnsubscribedWaitResubscribe, UnsubscribedWaitResubscribe}, &A::ActOn3xx4xx5xx6xx},
      ERR(UnsubscribedAuthRequested), ERR(UnsubscribedAuthRequested), ERR(UnsubscribedAuthRequested)}},
    {"Subscribed",
     nullptr,
     nullptr,
     {ERR(Subscribed),
      {2, {Unsubscribing, Unsubscribing}, &A::ActionOnUnsubscr},
      {2, {Subscribed, Unsubscribed}, &A::ActionOnNotify},
      ERR(Subscribed), ERR(Subscribed), ERR(Subscribed),
      {2, {SubscribedSubscribeSent, Subscribed}, &A::ActSendSubscribe},
      ERR(Subscribed)}},
    {"SubscribedSubscribeSent",
     nullptr,
     nullptr,
     {ERR(SubscribedSubscribeSent), ERR(SubscribedSubscribeSent),
      {2, {SubscribedSubscribeSent, Unsubscribed}, &A::ActionOnNotify},
      {2, {Subscribed, SubscribedSubscribeSent}, &A::ActionOn2xx},
      ERR(SubscribedSubscribeSent),
      {2, {SubscribedAuthRequested, SubscribedSubscribeSent}, &A::ActionOn401or407},
      ERR(SubscribedSubscribeSent), ERR(SubscribedSubscribeSent)}},
    {"SubscribedAuthRequested",
     nullptr,
     nullptr,
     {ERR(SubscribedAuthRequested), ERR(SubscribedAuthRequested),
      {2, {SubscribedAuthRequested, Unsubscribed}, &A::ActionOnNotify},
      {2, {Subscribed, SubscribedAuthRequested}, &A::ActionOn2xx},
      ERR(SubscribedAuthRequested), ERR(SubscribedAuthRequested), ERR(SubscribedAuthRequested),
      ERR(SubscribedAuthRequested)}},
    {"Unsubscribing",
     &A::EnterStateUnsubsg,
     &A::LeaveStateUnsubsg,
     {ERR(Unsubscribing), {}, {2, {Unsubscribing, Unsubscribed}, &A::ActOnNotifyUnsubg}, {}, {}, {}, {},
      {2, {Unsubscribed, Unsubscribed}, &A::NoAction}}},
};
#undef ERR

VkSIPActSubscr::VkSIPActSubscr(VkSIPEndpoint* endpoint, VkSIPLink* link, const std::string& eventPackage,
                               const Tools::SIpAddress& localAddress)
    : Tools::SFsm<VkSIPActSubscr, 8, 8>(VkSIPSubTraceModule(), 0, table, Unsubscribed), endpoint(endpoint), link(link),
      eventPackage(eventPackage), localAddress(localAddress) {
  if (link) VK_INCREF(link);
  callId = sipstack::Helper::computeCallId();
  fromTag = sipstack::Helper::computeTag(4);
  localCSeq = VkSIPEndpoint::DrawRetryAfter(0, 0x7FFFFFFF) & 0x7FFFFFFF;
  expiryTimer.SetNotifier(Tools::SNotifier(new OnSubscriptExpiry_SNotifier(this)));
  fsmTimer.SetNotifier(Tools::SNotifier(new OnFsmTimeout_SNotifier(this)));
  A_TRACE(Tools::TraceInfo3, "VkSIPActSubscr::VkSIPActSubscr", "(" << eventPackage << ", " << localAddress.AsString() << ")");
}

VkSIPActSubscr::~VkSIPActSubscr() {
  expiryTimer.Stop(false);
  fsmTimer.Stop(false);
  ReleaseUserDevice();
}

void VkSIPActSubscr::ReleaseUserDevice() {
  if (link) {
    VK_DECREF(link);
    link = nullptr;
  }
  A_TRACE(Tools::TraceInfo, "VkSIPActSubscr::ReleaseUserDevice",
          "() Decremented reference counter of device " << localAddress.AddressAsString());
}

// The queue's run holds the subscription from its start to its end.
void VkSIPActSubscr::OnThreadStarted() { VK_INCREF(this); }
void VkSIPActSubscr::OnThreadStopped() { VK_DECREF(this); }

void VkSIPActSubscr::OnCatchedExeption(Tools::SEvent* event) {
  if (!event) {
    A_TRACE(Tools::TraceError, "VkSIPActSubscr::OnCatchedExeption", "(" << event << ") Invalid pointer to event object!");
    return;
  }
  A_TRACE(Tools::TraceInfo, "VkSIPActSubscr::OnCatchedExeption",
          "(" << event << ") Event '" << (event->name ? event->name : "") << "', type=" << event->id
              << ", state=" << GetCurrentStateName());
}

// ---- timers -------------------------------------------------------------------------------------------

void VkSIPActSubscr::StartTimer(Tools::STimer& timer, int64_t milliseconds) {
  if (milliseconds < 1) milliseconds = 1;
  if (milliseconds > INT_MAX) milliseconds = INT_MAX;
  VK_INCREF(this);  // the running timer's: given back when it is stopped or has fired
  timer = static_cast<int>(milliseconds);
}

bool VkSIPActSubscr::StopTimerNoWait(Tools::STimer& timer) {
  if (!timer.Stop(false)) return false;
  VK_DECREF(this);
  return true;
}

void VkSIPActSubscr::StopTimer() {
  static constexpr const char* kName = "VkSIPActSubscr::StopTimer";
  A_TRACE(Tools::TraceInfo3, kName, "() Stopping subscription expiry timer.");
  if (expiryTimer.Stop(true)) {
    A_TRACE(Tools::TraceInfo3, kName, "() Stopped subscription expiry timer.");
    VK_DECREF(this);
  }
  A_TRACE(Tools::TraceInfo3, kName, "() Stopping FSM timer.");
  if (fsmTimer.Stop(true)) {
    A_TRACE(Tools::TraceInfo3, kName, "() Stopped FSM timer.");
    VK_DECREF(this);
  }
}

void VkSIPActSubscr::OnSubscriptExpiry() {
  A_TRACE(Tools::TraceInfo, "VkSIPActSubscr::OnSubscriptExpiry", "() Subscription expiry timeout.");
  if (!QueueEvent(new VkSIPActSubscrEvent(evtSubscriptionExpiry, "evtSubscriptionExpiry")))
    A_TRACE(Tools::TraceError, "VkSIPActSubscr::OnSubscriptExpiry", "() Error adding event to event queue of subscription object!");
  VK_DECREF(this);
}

void VkSIPActSubscr::OnFsmTimeout() {
  A_TRACE(Tools::TraceInfo3, "VkSIPActSubscr::OnFsmTimeout", "() FSM timeout, adding event to event queue.");
  if (!QueueEvent(new VkSIPActSubscrEvent(evtFsmTimeout, "evtFsmTimeout")))
    A_TRACE(Tools::TraceError, "VkSIPActSubscr::OnFsmTimeout", "() Error adding event to event queue of subscription object!");
  VK_DECREF(this);
}

// ---- entry and leave functions ---------------------------------------------------------------------------

void VkSIPActSubscr::EnterStateUnsubsd(bool changed) {
  StopTimerNoWait(expiryTimer);
  A_TRACE(Tools::TraceInfo, "VkSIPActSubscr::EnterStateUnsubsd",
          "(" << changed << ") Erase this subscription from list of client subscriptions.");
  ClearQueue();
  endpoint->EraseActSubscr(callId);
}

void VkSIPActSubscr::EntrStUnsubWaitResub(bool changed) {
  const uint32_t wait = ResubscribeWaitSeconds();
  StartTimer(fsmTimer, static_cast<int64_t>(wait) * 1000);
  A_TRACE(Tools::TraceInfo3, "VkSIPActSubscr::EntrStUnsubWaitResub", "(" << changed << ") Starting FSM timer for " << wait << " seconds.");
}

void VkSIPActSubscr::LeavStUnsubWaitResub() { StopTimerNoWait(fsmTimer); }

void VkSIPActSubscr::EnterStateUnsubsg(bool changed) {
  StartTimer(fsmTimer, 10000);
  A_TRACE(Tools::TraceInfo3, "VkSIPActSubscr::EnterStateUnsubsg", "(" << changed << ") Starting FSM timer for 10 seconds.");
}

void VkSIPActSubscr::LeaveStateUnsubsg() { StopTimerNoWait(fsmTimer); }

// ---- requests --------------------------------------------------------------------------------------------

int VkSIPActSubscr::IncrAndGetLocCSeq() {
  Tools::SWaitAndSignal guard(cseqLock);
  localCSeq = localCSeq >= 0x7FFFFFFF || localCSeq < 0 ? 1 : localCSeq + 1;
  A_TRACE(Tools::TraceInfo3, "VkSIPActSubscr::IncrAndGetLocCSeq", "() CSeq=" << localCSeq);
  return localCSeq;
}

std::vector<std::wstring> VkSIPActSubscr::GetResourceUris() {
  Tools::SWaitAndSignal guard(resourceLock);
  std::vector<std::wstring> uris;
  for (const auto& u : resourceUsers) uris.push_back(u.uri);
  return uris;
}

std::unique_ptr<sipstack::SipMessage> VkSIPActSubscr::MakeSubscribeReq(bool unsubscribe) {
  static constexpr const char* kName = "VkSIPActSubscr::MakeSubscribeReq";
  try {
    sipstack::Uri target;
    target.scheme() = "sip";
    target.user() = VkSIPEndpoint::ConvWideToEscStr(user, 0);
    target.host() = VkSIPEndpoint::ConvWideToEscStr(registrarHost, 0);
    if (registrarPort != 5060 && registrarPort > 0) target.port() = registrarPort;
    auto request = std::make_unique<sipstack::SipMessage>();
    request->makeRequest(sipstack::SUBSCRIBE, target);

    std::wstring toText = resourceListMode ? resourceListUri : resourceUserUri;
    if (toText.rfind(L"sip:", 0) == 0) toText = toText.substr(4);
    const size_t at = toText.find(L'@');
    if (at == std::wstring::npos || toText.find(L'@', at + 1) != std::wstring::npos) {
      A_TRACE(Tools::TraceError, kName,
              (resourceListMode ? "() Could not parse resource list URI '" : "() Could not parse resource user URI '")
                  << N(toText) << "'");
      return nullptr;
    }
    sipstack::NameAddr& to = request->header(sipstack::h_To);
    to.uri().scheme() = "sip";
    to.uri().user() = VkSIPEndpoint::ConvWideToEscStr(toText.substr(0, at), 1);
    to.uri().host() = VkSIPEndpoint::ConvWideToEscStr(toText.substr(at + 1), 0);
    sipstack::NameAddr& from = request->header(sipstack::h_From);
    from.uri().scheme() = "sip";
    from.uri().user() = VkSIPEndpoint::ConvWideToEscStr(user, 1);
    from.uri().host() = VkSIPEndpoint::ConvWideToEscStr(domain, 0);
    // The same tag on every SUBSCRIBE of the subscription (RFC 3261 8.1.1.3).
    from.param(sipstack::p_tag) = fromTag;
    request->header(sipstack::h_MaxForwards).value() = 70;
    request->header(sipstack::h_CSeq) =
        sipstack::CSeqCategory(static_cast<uint32_t>(IncrAndGetLocCSeq()), sipstack::SUBSCRIBE);
    if (!link) {
      A_TRACE(Tools::TraceError, kName, "() Invalid device pointer!");
      return nullptr;
    }
    sipstack::Uri contact;
    contact.scheme() = "sip";
    contact.user() = from.uri().user();
    contact.host() = localAddress.AddressAsString();
    contact.port() = localAddress.GetPort();
    request->header(sipstack::h_Contacts).push_back(sipstack::NameAddr(contact));
    request->header(sipstack::h_CallId).value() = callId;
    sipstack::Via via;
    via.sentHost() = localAddress.AddressAsString();
    via.sentPort() = localAddress.GetPort();
    via.branch() = sipstack::Helper::computeUniqueBranch();
    via.setFlag(sipstack::p_rport);
    request->header(sipstack::h_Vias).push_back(via);
    request->header(sipstack::h_Allows).push_back(endpoint->GetAllowToken());
    request->header(sipstack::h_UserAgent).value() = endpoint->GetUserAgent();
    request->header(sipstack::h_Expires).value() = unsubscribe ? 0u : static_cast<uint32_t>(expiry > 0 ? expiry : 0);
    request->header(sipstack::h_Event) = sipstack::Token(eventPackage);
    if (callbackOnBusy) VkSIPExtHeader(*request).GetExtHeaderField(ExtHeader::CallbackOnBusy).SetIntValue(1);
    return request;
  } catch (const sipstack::BaseException& e) {
    A_TRACE(Tools::TraceError, kName, "() " << e.what());
    return nullptr;
  }
}

bool VkSIPActSubscr::AddResourceList(sipstack::SipMessage& request) {
  static constexpr const char* kName = "VkSIPActSubscr::AddResourceList";
  std::vector<std::pair<std::wstring, uint32_t>> users;
  {
    Tools::SWaitAndSignal guard(resourceLock);
    for (const auto& u : resourceUsers) {
      std::wstring uri = u.uri;
      if (uri.rfind(L"sip:", 0) == 0) uri = uri.substr(4);
      users.emplace_back(uri, u.userId);
    }
  }
  if (users.empty()) {
    A_TRACE(Tools::TraceError, kName, "() Size of presence resource user URI list is 0!");
    return false;
  }
  A_TRACE(Tools::TraceInfo, kName, "() Presence resource list subscription: size=" << users.size() << " - create resource list content");
  sipstack::ResourceList body;
  if (!endpoint->CreateResourceListCont(body, users)) {
    A_TRACE(Tools::TraceError, kName, "() Could not create ResourceList content!");
    return false;
  }
  request.setContents(&body);
  request.header(sipstack::h_Requires).push_back(sipstack::Token("recipient-list-subscribe"));
  request.header(sipstack::h_Supporteds).push_back(sipstack::Token("eventlist"));
  for (const char* subtype : {"rlmi+xml", "pidf+xml"})
    request.header(sipstack::h_Accepts).push_back(sipstack::Mime("application", subtype));
  request.header(sipstack::h_Accepts).push_back(sipstack::Mime("multipart", "related"));
  return true;
}

unsigned VkSIPActSubscr::SendSubscribe(const char* name) {
  std::unique_ptr<sipstack::SipMessage> request = MakeSubscribeReq(false);
  if (!request) {
    A_TRACE(Tools::TraceError, name, "() Could not make SIP request!");
    return 1;
  }
  if (resourceListMode && !AddResourceList(*request)) return 1;
  if (!request->header(sipstack::h_To).uri().empty())
    aor = VkSIPEndpoint::ConvEscToWideStr(AorLowerHost(request->header(sipstack::h_To).uri()));
  A_TRACE(Tools::TraceInfo3, name, "() AOR: " << N(aor));
  if (!endpoint->SendSipMessage(*request)) {
    A_TRACE(Tools::TraceError, name, "() Error sending SIP message!");
    return 1;
  }
  A_TRACE(Tools::TraceInfo, name, "() SEND SIP SUBSCRIBE");
  return 0;
}

// ---- actions ----------------------------------------------------------------------------------------------

VkSIPMessage* VkSIPActSubscr::MessageOf(Tools::SEvent* event, const char* name) {
  auto* e = dynamic_cast<VkSIPActSubscrSipMsgEvent*>(event);
  VkSIPMessage* holder = e ? e->GetMessage() : nullptr;
  if (!holder) {
    A_TRACE(Tools::TraceError, name, "() Invalid pointer to VkSIP message!");
    return nullptr;
  }
  if (!holder->GetSipMessage()) {
    A_TRACE(Tools::TraceError, name, "() Invalid pointer to SIP message!");
    return nullptr;
  }
  return holder;
}

template <class Fn>
unsigned VkSIPActSubscr::Guarded(const char* name, Fn&& body) {
  try {
    return body();
  } catch (const Tools::SAccessViolation& e) {
    A_TRACE(Tools::TraceFatal, name,
            "() ###### " << e.GetDescription() << " ######"
                         << (e.GetAccessKind() == Tools::SAccessViolation::Write ? "read/write" : "read")
                         << " access to: " << Tools::PointerText(e.GetAccessAddress())
                         << "thrown from: " << Tools::PointerText(e.GetAddress()));
  } catch (const Tools::SStructuredException& e) {
    A_TRACE(Tools::TraceFatal, name, "() ###### " << e.GetDescription() << " ######");
  } catch (...) {
    A_TRACE(Tools::TraceError, name, "() ##### Unknown exception (e.g. from SIP stack) thrown #####");
  }
  return 1;
}

unsigned VkSIPActSubscr::ActOnStartSubscr(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPActSubscr::ActOnStartSubscr";
  return Guarded(kName, [&]() -> unsigned {
    auto* start = dynamic_cast<VkSIPActSubscrStartSubscribeEvent*>(event);
    if (!start) return 1;
    const VkTCL::SSIPSettings& s = start->settings;
    {
      Tools::SWaitAndSignal guard(s.lock);
      user = s.linkUserId;
      authUser = s.authUserName;
      password = s.authPassword;
      domain = s.sipDomain;
      registrarHost = s.registrarHost;
      registrarPort = s.registrarPort;
      proxyHost = s.proxyHost;
      proxyPort = s.proxyPort;
      resourceListUri = s.resourceListUri;
      resourceListMode = !start->callbackOnBusy && s.useResourceList && eventPackage == EventPackagePresence;
      expiry = s.expiry >= 1 ? s.expiry : static_cast<int32_t>(endpoint->GetRegisterExpires());
    }
    resourceUserUri = start->uri;
    {
      Tools::SWaitAndSignal guard(resourceLock);
      resourceUsers = start->users;
    }
    callbackOnBusy = start->callbackOnBusy;
    endpoint->AddStunDestForRefresh(proxyHost, static_cast<unsigned short>(proxyPort & 0xFFFF));
    return SendSubscribe(kName);
  });
}

unsigned VkSIPActSubscr::ActSendSubscribe(Tools::SEvent*) {
  return Guarded("VkSIPActSubscr::ActSendSubscribe", [&]() -> unsigned { return SendSubscribe("VkSIPActSubscr::ActSendSubscribe"); });
}

unsigned VkSIPActSubscr::ActionOn2xx(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPActSubscr::ActionOn2xx";
  return Guarded(kName, [&]() -> unsigned {
    VkSIPMessage* holder = MessageOf(event, kName);
    if (!holder) return 1;
    const sipstack::SipMessage& response = *holder->GetSipMessage();
    if (!response.exists(sipstack::h_Expires)) {
      A_TRACE(Tools::TraceError, kName, "() No Expires header found in SIP message!");
      return 1;
    }
    const uint32_t e = response.header(sipstack::h_Expires).value();
    expiry = static_cast<int32_t>(e > 0x7FFFFFFFu ? 0x7FFFFFFFu : e);
    A_TRACE(Tools::TraceInfo, kName, "() Found Expires header value: " << e);
    if (e > 0) {
      // 64 bits and clamped: any granted period gives a valid timer.
      const int64_t seconds = static_cast<int64_t>(e) - static_cast<int64_t>(e / 10);
      if (StopTimerNoWait(expiryTimer)) A_TRACE(Tools::TraceInfo3, kName, "() Stopped subscription expiry timer.");
      StartTimer(expiryTimer, seconds * 1000);
      A_TRACE(Tools::TraceInfo, kName, "() Starting subscription expiry timer for " << seconds << " seconds.");
    }
    if (!link) {
      A_TRACE(Tools::TraceError, kName, "() Invalid pointer to base device!");
      return 1;
    }
    A_TRACE(Tools::TraceInfo, kName, "() SEND VkTCL OnSubscription(Success)");
    link->OnSubscription(0);
    return 0;
  });
}

unsigned VkSIPActSubscr::ActOn3xx4xx5xx6xx(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPActSubscr::ActOn3xx4xx5xx6xx";
  return Guarded(kName, [&]() -> unsigned {
    VkSIPMessage* holder = MessageOf(event, kName);
    if (!holder) return 1;
    const sipstack::SipMessage& response = *holder->GetSipMessage();
    try {
      if (response.exists(sipstack::h_RetryAfter)) {
        retryWait = response.header(sipstack::h_RetryAfter).value();
        A_TRACE(Tools::TraceInfo, kName, "() Found Retry-After header: " << retryWait);
      }
    } catch (const sipstack::BaseException&) {
      // An unreadable Retry-After leaves the last one.
    }
    return 0;
  });
}

unsigned VkSIPActSubscr::ActionOn401or407(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPActSubscr::ActionOn401or407";
  return Guarded(kName, [&]() -> unsigned {
    VkSIPMessage* holder = MessageOf(event, kName);
    if (!holder) return 1;
    VkSIPDigestChallenge challenge;
    if (!challenge.Read(*holder->GetSipMessage(), VkSIPSubTraceModule(), this, kName)) return 1;
    std::unique_ptr<sipstack::SipMessage> request = MakeSubscribeReq(false);
    if (!request) {
      A_TRACE(Tools::TraceError, kName, "() Could not make SIP request!");
      return 1;
    }
    challenge.Answer(*request, VkSIPEndpoint::ConvWideToQuotStr(authUser, false),
                     VkSIPEndpoint::ConvWideToQuotStr(password, true), "SUBSCRIBE",
                     AorLowerHost(request->header(sipstack::h_RequestLine).uri()), false);
    if (!endpoint->SendSipMessage(*request)) {
      A_TRACE(Tools::TraceError, kName, "() Error sending SIP message!");
      return 1;
    }
    A_TRACE(Tools::TraceInfo, kName, "() SEND SIP SUBSCRIBE");
    return 0;
  });
}

unsigned VkSIPActSubscr::ActionOnUnsubscr(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPActSubscr::ActionOnUnsubscr";
  return Guarded(kName, [&]() -> unsigned {
    if (auto* e = dynamic_cast<VkSIPActSubscrUnsubscribeEvent*>(event)) temporaryUnsubscribe = e->restart;
    std::unique_ptr<sipstack::SipMessage> request = MakeSubscribeReq(true);
    if (!request) {
      A_TRACE(Tools::TraceError, kName, "() Could not make SIP request!");
      return 1;
    }
    if (!endpoint->SendSipMessage(*request)) {
      A_TRACE(Tools::TraceError, kName, "() Error sending SIP message!");
      return 1;
    }
    A_TRACE(Tools::TraceInfo, kName, "() SEND SIP SUBSCRIBE");
    StopTimerNoWait(expiryTimer);
    return 0;
  });
}

void VkSIPActSubscr::SignalEnd(const std::string& state) {
  static constexpr const char* kName = "VkSIPActSubscr::SignalEnd";
  if (temporaryUnsubscribe) {
    A_TRACE(Tools::TraceInfo, kName, "() Found Subscription-State: " << state);
    A_TRACE(Tools::TraceInfo, kName,
            "() Unsubscription is temporary only -> stop subscription but do not send information to upper device level!");
    return;
  }
  A_TRACE(Tools::TraceInfo, kName, "() Found Subscription-State: " << state << " -> stop subscription.");
  if (!link) {
    A_TRACE(Tools::TraceError, kName, "() Invalid pointer to base device!");
    return;
  }
  A_TRACE(Tools::TraceInfo, kName, "() SEND VkTCL OnSubscription(AccountDisabled)");
  link->OnSubscription(7);
}

unsigned VkSIPActSubscr::NotifyResult(Tools::SEvent* event, bool unsubscribing) {
  std::string state;
  if (HandleNotify(event, state) != 0) return 1;
  // The value without its parameters, compared as written: "Terminated" does not end it.
  const std::string value = state.substr(0, state.find(';'));
  const std::string trimmed = sipstack::Data(value).trimmed();
  if (trimmed != "terminated") return unsubscribing && !resourceListMode ? 1 : 0;
  SignalEnd(trimmed);
  return 1;
}

unsigned VkSIPActSubscr::ActionOnNotify(Tools::SEvent* event) {
  return Guarded("VkSIPActSubscr::ActionOnNotify", [&]() -> unsigned { return NotifyResult(event, false); });
}

unsigned VkSIPActSubscr::ActOnNotifyUnsubg(Tools::SEvent* event) {
  return Guarded("VkSIPActSubscr::ActOnNotifyUnsubg", [&]() -> unsigned { return NotifyResult(event, true); });
}

unsigned VkSIPActSubscr::ActionOnFsmError(Tools::SEvent* event) {
  A_TRACE(Tools::TraceError, "VkSIPActSubscr::ActionOnFsmError",
          "() ###### Unexpected event " << (event && event->name ? event->name : "") << " in state "
                                        << GetCurrentStateName() << ". ######");
  return 0;
}

unsigned VkSIPActSubscr::NoAction(Tools::SEvent*) {
  A_TRACE(Tools::TraceInfo3, "VkSIPActSubscr::NoAction", "()");
  return 0;
}

}  // namespace VkSIP
