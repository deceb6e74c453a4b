// The server subscription's state machine: its table, the first and the refreshing SUBSCRIBE, the 200
// and 421 answers, the requests of the dialog, the terminating NOTIFYs and the timers.
#include "VkSIP/VkSIPSrvSubscr.h"

#include <algorithm>
#include <climits>

#include "VkSIP/VkSIPConstants.h"
#include "VkSIP/VkSIPDigest.h"
#include "VkSIP/VkSIPDigestCheck.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPExtHeader.h"
#include "VkSIP/VkSIPRegistrar.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkSIPRequestChecks.h"
#include "sipstack/Helper.h"
#include "velklib/Exception.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

namespace VkSIP {

#define S_TRACE(level, name, text) VK_TRACE(level, VkSIPSubTraceModule(), this, 0, name, text)

VkSIPSrvSubscrSipMsgEvent::VkSIPSrvSubscrSipMsgEvent(int id, const char* name, VkSIPMessage* message)
    : VkSIPSrvSubscrEvent(id, name), message(message) {
  if (message) VK_INCREF(message);
}

VkSIPSrvSubscrSipMsgEvent::~VkSIPSrvSubscrSipMsgEvent() {
  if (message) VK_DECREF(message);
}

using S = VkSIPSrvSubscr;
const S::StateRecord S::table[3] = {
    {"Unsubscribed",
     &S::EnterStateUnsubsc,
     nullptr,
     {
         {3, {Subscribed, Unsubscribed, WaitingAuth}, &S::ActOnSubscribeUnsub},
         {2, {Unsubscribed, Unsubscribed}, &S::ActionOnFsmError},
         {},
         {2, {Unsubscribed, Unsubscribed}, &S::ActionOnFsmError},
         {},
         {},
         {},
         {},
         {},
         {2, {Unsubscribed, Unsubscribed}, &S::ActionOnFsmError},
     }},
    {"WaitingAuth",
     &S::EnterStateWaitAut,
     &S::LeaveStateWaitAut,
     {
         {2, {Subscribed, Unsubscribed}, &S::ActOnSubscrWaitAuth},
         {2, {WaitingAuth, WaitingAuth}, &S::ActionOnFsmError},
         {2, {WaitingAuth, WaitingAuth}, &S::ActionOnFsmError},
         {2, {WaitingAuth, WaitingAuth}, &S::ActionOnFsmError},
         {},
         {2, {WaitingAuth, WaitingAuth}, &S::ActionOnFsmError},
         {},
         {2, {Unsubscribed, Unsubscribed}, &S::ActOnSubscrTerm},
         {},
         {2, {Unsubscribed, Unsubscribed}, &S::ActionOnFsmTimeout},
     }},
    {"Subscribed",
     nullptr,
     nullptr,
     {
         {2, {Subscribed, Unsubscribed}, &S::ActOnSubscrSubscrbd},
         {2, {Subscribed, Subscribed}, &S::ActionOnFsmError},
         {},
         {2, {Subscribed, Unsubscribed}, &S::ActOn3xx4xx5xx6xx},
         {2, {Subscribed, Subscribed}, &S::ActOnUserDataChan},
         {2, {Subscribed, Subscribed}, &S::ActOnUserStatChan},
         {2, {Subscribed, Subscribed}, &S::ActOnVoicemailStat},
         {2, {Unsubscribed, Unsubscribed}, &S::ActOnSubscrTerm},
         {2, {Unsubscribed, Unsubscribed}, &S::ActOnSubscrExpiry},
         {2, {Subscribed, Unsubscribed}, &S::ActionOnFsmError},
     }},
};

VkSIPSrvSubscr::VkSIPSrvSubscr(VkSIPEndpoint* endpoint, const sipstack::Data& callId, const std::string& eventPackage,
                               VkTCL::SDevice* device, const Tools::SIpAddress& subscriberAddress)
    : Tools::SFsm<VkSIPSrvSubscr, 3, 10>(VkSIPSubTraceModule(), 0, table, Unsubscribed), endpoint(endpoint),
      eventPackage(eventPackage), subscriberAddress(subscriberAddress), device(device), callId(callId) {
  expiryTimer.SetNotifier(Tools::SNotifier(new OnSubscriptionExpiry_SNotifier(this)));
  fsmTimer.SetNotifier(Tools::SNotifier(new OnFsmTimeout_SNotifier(this)));
  if (device) VK_INCREF(device);
}

VkSIPSrvSubscr::~VkSIPSrvSubscr() {
  expiryTimer.Stop(false);
  fsmTimer.Stop(false);
  ReleaseUserDevice();
}

// The queue's run holds the subscription from its start to its end.
void VkSIPSrvSubscr::OnThreadStarted() { VK_INCREF(this); }
void VkSIPSrvSubscr::OnThreadStopped() { VK_DECREF(this); }

void VkSIPSrvSubscr::OnCatchedExeption(Tools::SEvent* event) {
  if (!event) {
    S_TRACE(Tools::TraceError, "VkSIPSrvSubscr::OnCatchedExeption", "(" << event << ") Invalid pointer to event object!");
    return;
  }
  S_TRACE(Tools::TraceInfo, "VkSIPSrvSubscr::OnCatchedExeption",
          "(" << event << ") Event '" << (event->name ? event->name : "") << "', type=" << event->id
              << ", state=" << GetCurrentStateName());
}

// ---- timers -----------------------------------------------------------------------------------------

void VkSIPSrvSubscr::StartTimer(Tools::STimer& timer, int64_t milliseconds) {
  if (milliseconds < 1) milliseconds = 1;
  if (milliseconds > INT_MAX) milliseconds = INT_MAX;
  VK_INCREF(this);  // the running timer's: given back when it is stopped or has fired
  timer = static_cast<int>(milliseconds);
}

bool VkSIPSrvSubscr::StopTimerNoWait(Tools::STimer& timer) {
  if (!timer.Stop(false)) return false;
  VK_DECREF(this);
  return true;
}

void VkSIPSrvSubscr::StopTimer() {
  static constexpr const char* kName = "VkSIPSrvSubscr::StopTimer";
  S_TRACE(Tools::TraceInfo3, kName, "() Stopping subscription expiry timer.");
  if (expiryTimer.Stop(true)) {
    S_TRACE(Tools::TraceInfo3, kName, "() Stopped subscription expiry timer.");
    VK_DECREF(this);
  }
  S_TRACE(Tools::TraceInfo3, kName, "() Stopping FSM timer.");
  if (fsmTimer.Stop(true)) {
    S_TRACE(Tools::TraceInfo3, kName, "() Stopped FSM timer.");
    VK_DECREF(this);
  }
}

void VkSIPSrvSubscr::OnSubscriptionExpiry() {
  S_TRACE(Tools::TraceWarning, "VkSIPSrvSubscr::OnSubscriptionExpiry",
          "() Server subscription expiry timeout of subscription '" << eventPackage << "'|'" << callId << "' ("
                                                                   << subscriberAddress.AddressAsString() << ").");
  if (!QueueEvent(new VkSIPSrvSubscrEvent(evtSubscriptionExpiry, "evtSubscriptionExpiry")))
    S_TRACE(Tools::TraceError, "VkSIPSrvSubscr::OnSubscriptionExpiry",
            "() Error adding event to event queue of subscription object!");
  VK_DECREF(this);
}

void VkSIPSrvSubscr::OnFsmTimeout() {
  S_TRACE(Tools::TraceInfo, "VkSIPSrvSubscr::OnFsmTimeout", "() FSM timeout, adding event to event queue.");
  if (!QueueEvent(new VkSIPSrvSubscrEvent(evtFsmTimeout, "evtFsmTimeout")))
    S_TRACE(Tools::TraceError, "VkSIPSrvSubscr::OnFsmTimeout", "() Error adding event to event queue of subscription object!");
  VK_DECREF(this);
}

// ---- entry and leave functions ------------------------------------------------------------------------

void VkSIPSrvSubscr::EnterStateUnsubsc(bool changed) {
  if (StopTimerNoWait(expiryTimer))
    S_TRACE(Tools::TraceInfo3, "VkSIPSrvSubscr::EnterStateUnsubsc", "() Stopped subscription expiry timer.");
  S_TRACE(Tools::TraceInfo, "VkSIPSrvSubscr::EnterStateUnsubsc",
          "(" << changed << ") Erase subscription with call ID '" << callId << "' and device '"
              << static_cast<const void*>(device) << "' from list of subscriptions.");
  ClearQueue();
  endpoint->EraseSrvSubscr(callId, device);
}

void VkSIPSrvSubscr::EnterStateWaitAut(bool changed) {
  StartTimer(fsmTimer, 30000);
  S_TRACE(Tools::TraceInfo3, "VkSIPSrvSubscr::EnterStateWaitAut", "(" << changed << ") Starting FSM timer for " << 30 << " seconds.");
}

void VkSIPSrvSubscr::LeaveStateWaitAut() { StopTimerNoWait(fsmTimer); }

// ---- helpers ---------------------------------------------------------------------------------------

sipstack::SipMessage* VkSIPSrvSubscr::MessageOf(Tools::SEvent* event, const char* name) {
  auto* e = dynamic_cast<VkSIPSrvSubscrSipMsgEvent*>(event);
  VkSIPMessage* holder = e ? e->GetMessage() : nullptr;
  if (!holder) {
    S_TRACE(Tools::TraceError, name, "() Invalid pointer to VkSIP message!");
    return nullptr;
  }
  if (!holder->GetSipMessage()) S_TRACE(Tools::TraceError, name, "() Invalid pointer to SIP message!");
  return holder->GetSipMessage();
}

void VkSIPSrvSubscr::TraceException(const char* name, const char* description) {
  if (description) S_TRACE(Tools::TraceFatal, name, "() ###### " << description << " ######");
  else S_TRACE(Tools::TraceError, name, "() ##### Unknown exception (e.g. from SIP stack) thrown #####");
}

std::unique_ptr<sipstack::SipMessage> VkSIPSrvSubscr::MakeResponse(const sipstack::SipMessage& request, int code) {
  std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(request, code);
  if (!response) return response;
  response->header(sipstack::h_Allows).push_back(endpoint->GetAllowToken());
  response->header(sipstack::h_UserAgent).value() = endpoint->GetUserAgent();
  if (resourceList) response->header(sipstack::h_Requires).push_back(sipstack::Token("eventlist"));
  return response;
}

bool VkSIPSrvSubscr::SendResponse(sipstack::SipMessage& response, const char* name, const char* sentText) {
  if (!endpoint->SendSipMessage(response)) {
    S_TRACE(Tools::TraceError, name, "() Error sending SIP message!");
    return false;
  }
  S_TRACE(Tools::TraceInfo, name, sentText);
  return true;
}

int VkSIPSrvSubscr::IncrAndGetLocCSeq() {
  Tools::SWaitAndSignal guard(cseqLock);
  localCSeq = NextCSeq(localCSeq);
  S_TRACE(Tools::TraceInfo3, "VkSIPSrvSubscr::IncrAndGetLocCSeq", "() CSeq=" << localCSeq);
  return localCSeq;
}

std::unique_ptr<sipstack::SipMessage> VkSIPSrvSubscr::MakeRequest(sipstack::MethodTypes method) {
  auto request = std::make_unique<sipstack::SipMessage>();
  sipstack::Uri target;
  if (!contactList.empty()) target = contactList.front().uri();
  request->makeRequest(method, target);
  sipstack::NameAddr to = remoteParty;
  to.remove(sipstack::p_tag);
  if (!remoteTag.empty()) to.param(sipstack::p_tag) = remoteTag;
  request->header(sipstack::h_To) = to;
  sipstack::NameAddr from = localParty;
  from.remove(sipstack::p_tag);
  if (!localTag.empty()) from.param(sipstack::p_tag) = localTag;
  request->header(sipstack::h_From) = from;
  request->header(sipstack::h_MaxForwards).value() = 70;
  request->header(sipstack::h_CSeq) = sipstack::CSeqCategory(static_cast<uint32_t>(IncrAndGetLocCSeq()), method);
  sipstack::Uri contact;
  contact.scheme() = "sip";
  contact.user() = localParty.uri().user();
  contact.host() = endpoint->GetLocalIpAddress().AsString();
  contact.port() = endpoint->GetSipListenerPort();
  request->header(sipstack::h_Contacts).push_back(sipstack::NameAddr(contact));
  request->header(sipstack::h_CallId).value() = callId;
  sipstack::Via via;
  via.sentHost() = endpoint->GetLocalIpAddress().AsString();
  via.sentPort() = endpoint->GetSipListenerPort();
  via.branch() = sipstack::Helper::computeUniqueBranch();
  request->header(sipstack::h_Vias).push_back(via);
  request->header(sipstack::h_Allows).push_back(endpoint->GetAllowToken());
  request->header(sipstack::h_UserAgent).value() = endpoint->GetUserAgent();
  for (const sipstack::NameAddr& route : routeSet) request->header(sipstack::h_Routes).push_back(route);
  return request;
}

// ---- SUBSCRIBE ------------------------------------------------------------------------------------------

bool VkSIPSrvSubscr::Send200Ok(const sipstack::SipMessage& request, bool grant) {
  static constexpr const char* kName = "VkSIPSrvSubscr::Send200Ok";
  std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(request, 200);
  if (!response) {
    S_TRACE(Tools::TraceError, kName, "() Could not make new SIP response!");
    return false;
  }
  response->remove(sipstack::h_Contacts);
  sipstack::Uri contact;
  contact.scheme() = "sip";
  contact.host() = endpoint->GetLocalIpAddress().AsString();
  contact.port() = endpoint->GetSipListenerPort();
  response->header(sipstack::h_Contacts).push_back(sipstack::NameAddr(contact));
  if (grant) {
    if (expiryTimer.Stop(true)) {
      VK_DECREF(this);
      S_TRACE(Tools::TraceInfo3, kName, "() Stopped subscription expiry timer.");
    }
    // What was asked for, never more than our period (a notifier may shorten, never lengthen).
    int64_t seconds = endpoint->GetSubscribeExpires();
    try {
      if (request.exists(sipstack::h_Expires))
        seconds = std::min<int64_t>(seconds, request.header(sipstack::h_Expires).value());
    } catch (const sipstack::BaseException&) {
      // unreadable: our period
    }
    response->header(sipstack::h_Expires).value() = static_cast<uint32_t>(seconds);
    // A little grace for the refresh on its way.
    const int64_t wait = seconds + 5;
    S_TRACE(Tools::TraceInfo, kName, "() Granted " << seconds << " s; starting subscription expiry timer for " << wait << " seconds.");
    StartTimer(expiryTimer, wait * 1000);
  }
  response->header(sipstack::h_Allows).push_back(endpoint->GetAllowToken());
  response->header(sipstack::h_UserAgent).value() = endpoint->GetUserAgent();
  response->header(sipstack::h_Event) = sipstack::Token(eventPackage);
  if (resourceList) response->header(sipstack::h_Requires).push_back(sipstack::Token("eventlist"));
  localTag = response->header(sipstack::h_To).param(sipstack::p_tag);
  return SendResponse(*response, kName, "() SEND SIP 200 OK");
}

bool VkSIPSrvSubscr::Send421ExtRequired(const sipstack::SipMessage& request) {
  static constexpr const char* kName = "VkSIPSrvSubscr::Send421ExtRequired";
  std::unique_ptr<sipstack::SipMessage> response = MakeResponse(request, 421);
  if (!response) {
    S_TRACE(Tools::TraceError, kName, "() Could not make new SIP response!");
    return false;
  }
  return SendResponse(*response, kName, "() SEND SIP 421 Extension Required");
}

unsigned VkSIPSrvSubscr::ActOnSubscribeUnsub(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPSrvSubscr::ActOnSubscribeUnsub";
  return Guarded(kName, 1, [&]() -> unsigned {
    sipstack::SipMessage* request = MessageOf(event, kName);
    if (!request) return 1;
    if (request->exists(sipstack::h_From)) {
      remoteParty = request->header(sipstack::h_From);
      if (remoteParty.exists(sipstack::p_tag)) remoteTag = remoteParty.param(sipstack::p_tag);
    }
    if (request->exists(sipstack::h_To)) localParty = request->header(sipstack::h_To);
    if (request->exists(sipstack::h_RecordRoutes)) {
      routeSet.clear();
      for (const sipstack::NameAddr& r : request->header(sipstack::h_RecordRoutes)) {
        routeSet.push_back(r);
        S_TRACE(Tools::TraceInfo3, kName, "() stored route header " << r);
      }
    }
    if (Checks::HasContacts(*request)) {
      const auto& contacts = request->header(sipstack::h_Contacts);
      contactList.assign(contacts.begin(), contacts.end());
    }
    if (!GetSubscrUserId(*request, subscriberUserId)) {
      S_TRACE(Tools::TraceError, kName, "() Could not get subscriber user ID out of SUBSCRIBE message!");
      return 1;
    }
    if (!GetResourceUserId(*request, resourceUserId)) {
      S_TRACE(Tools::TraceError, kName, "() Could not get resource user ID out of SUBSCRIBE message!");
      return 1;
    }
    if (VkSIPEndpoint::HasResourceListContent(*request)) {
      resourceList = true;
      S_TRACE(Tools::TraceInfo3, kName, "() Message contains presence resource list - check Supported header");
      bool eventlist = false;
      try {
        eventlist = request->exists(sipstack::h_Supporteds) && !request->header(sipstack::h_Supporteds).empty() &&
                    request->header(sipstack::h_Supporteds).front().value() == "eventlist";
      } catch (const sipstack::BaseException&) {
        eventlist = false;
      }
      if (!eventlist) {
        S_TRACE(Tools::TraceWarning, kName,
                "() Supported header is not 'eventlist' - send SIP 421 Extension Required and erase subscription!");
        if (!Send421ExtRequired(*request))
          S_TRACE(Tools::TraceError, kName, "() Could not send SIP 421 Extension Required response!");
        return 1;
      }
      std::vector<sipstack::ResourceList::Entry> entries;
      if (!endpoint->GetResourceListEntries(*request, entries)) {
        S_TRACE(Tools::TraceError, kName, "() Cannot get resource list entries from SIP message!");
        return 1;
      }
      for (const sipstack::ResourceList::Entry& entry : entries) {
        const std::wstring key = VkSIPEndpoint::ConvEscToWideStr(entry.uri.user());
        if (entry.uri.user().empty() || key.empty()) {
          S_TRACE(Tools::TraceError, kName,
                  "() User ID from resource list (uri='" << entry.uri << "') is empty or could not be converted!");
          return 1;
        }
        if (resourceUsers.find(key)) {
          S_TRACE(Tools::TraceInfo, kName,
                  "() User ID " << Tools::ToNarrowString(key) << " already in resource user hash map! Taking the first");
          continue;
        }
        ResourceUserData data;
        data.UserId = static_cast<int32_t>(entry.userid.convertUnsignedLong());
        data.Resource.uri = entry.uri;
        data.Resource.instance.cid = sipstack::Data(VkSIPEndpoint::DrawRetryAfter(0, 0x7FFFFFFF));
        data.Resource.instance.id = sipstack::Data(VkSIPEndpoint::DrawRetryAfter(0, 0x7FFFFFFF));
        data.Resource.instance.state = "active";
        resourceUsers.insert(key, data);
      }
      resourceListUri = request->header(sipstack::h_To).uri();
    }
    if (Checks::ExpiresHeaderIsZero(*request)) return Unsubscribe(*request, kName);
    return Accept(*request, false, kName);
  });
}

unsigned VkSIPSrvSubscr::Unsubscribe(const sipstack::SipMessage& request, const char* name) {
  S_TRACE(Tools::TraceInfo, name,
          "() Received SUBSCRIBE message with 'Expires: 0' -> unsubscribe, subscription will be erased.");
  if (!Send200Ok(request, false)) {
    S_TRACE(Tools::TraceError, name, "() Could not send SIP 200 OK response!");
    return 1;
  }
  if (!HandleSubscriExp0(request)) S_TRACE(Tools::TraceError, name, "() Error handling SUBSCRIBE with 'Expires: 0'!");
  return 1;
}

unsigned VkSIPSrvSubscr::Accept(const sipstack::SipMessage& request, bool refresh, const char* name) {
  if (!Send200Ok(request, true)) {
    S_TRACE(Tools::TraceError, name, "() Could not send SIP 200 OK response!");
    return 1;
  }
  if (!HandleSubscribe(request, refresh)) {
    S_TRACE(Tools::TraceError, name, "() Error handling SUBSCRIBE!");
    return 1;
  }
  return 0;
}

unsigned VkSIPSrvSubscr::ActOnSubscrSubscrbd(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPSrvSubscr::ActOnSubscrSubscrbd";
  return Guarded(kName, 1, [&]() -> unsigned {
    sipstack::SipMessage* request = MessageOf(event, kName);
    if (!request) return 1;
    if (Checks::ExpiresHeaderIsZero(*request)) return Unsubscribe(*request, kName);
    if (request->exists(sipstack::h_RecordRoutes)) {
      routeSet.clear();
      for (const sipstack::NameAddr& r : request->header(sipstack::h_RecordRoutes)) {
        routeSet.push_back(r);
        S_TRACE(Tools::TraceInfo3, kName, "() stored route header " << r);
      }
    }
    return Accept(*request, true, kName);
  });
}

unsigned VkSIPSrvSubscr::ActOnSubscrWaitAuth(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPSrvSubscr::ActOnSubscrWaitAuth";
  return Guarded(kName, 1, [&]() -> unsigned {
    sipstack::SipMessage* request = MessageOf(event, kName);
    if (!request) return 1;
    auto answer = [&](int code, const std::string& warning, const char* sentText) {
      std::unique_ptr<sipstack::SipMessage> response = MakeResponse(*request, code);
      if (!response) return;
      if (!warning.empty())
        response->header(sipstack::h_Warnings).push_back(
            sipstack::StringCategory("399 " + endpoint->GetLocalIpAddress().AsString() + " \"" + warning + "\""));
      SendResponse(*response, kName, sentText);
    };
    std::wstring user, password;
    if (!Checks::HasAuthorization(*request) || !GetUserNameAndPw(user, password)) {
      answer(403, "", "() SEND SIP 403 Forbidden");
      return 1;
    }
    const VkSIPDigestCredentials c =
        VkSIPDigestCredentials::FromAuth(request->header(sipstack::h_Authorizations).front());
    if (!c.complete) {
      answer(400, "Missing parameter in Authorization header", "() SEND SIP 400 BadRequest");
      return 1;
    }
    if (!c.NamesRequestUri(*request)) {
      S_TRACE(Tools::TraceError, kName, "() Digest uri '" << c.uri << "' differs from the Request-URI!");
      answer(400, "Digest uri differs from the Request-URI", "() SEND SIP 400 BadRequest");
      return 1;
    }
    if (Tools::Utf8ToWide(c.username) != user) {
      answer(403, "", "() SEND SIP 403 Forbidden");
      return 1;
    }
    std::wstring wideRealm;
    const std::string realm = Tools::ToNarrowString(endpoint->GetRealm(wideRealm));
    auto r = Tools::SRef<VkSIPRegistrar>::Adopt(endpoint->GetRegistrar(), VK_HERE);
    const VkSIPDigestCheck::Result result =
        r ? VkSIPDigestCheck::Run(r->GetAuthGuard(), r->GetNonces(), realm, c, "SUBSCRIBE",
                                  Tools::ToNarrowString(Tools::ToLowerW(subscriberUserId)), {password},
                                  request->getSource(), VkSIPSubTraceModule(), this, kName)
          : VkSIPDigestCheck::NonceRefused;
    if (result == VkSIPDigestCheck::LockedOut) {
      answer(403, "", "() SEND SIP 403 Forbidden");
      return 1;
    }
    if (result != VkSIPDigestCheck::Valid) {
      if (realm.empty()) {
        S_TRACE(Tools::TraceError, kName, "() Could not get valid realm!");
      } else if (std::unique_ptr<sipstack::SipMessage> response = MakeResponse(*request, 401)) {
        if (r)
          response->header(sipstack::h_WWWAuthenticates)
              .push_back(MakeChallenge(r->GetNonces(), realm, request->getSource().getAddress(),
                                       result == VkSIPDigestCheck::Stale));
        SendResponse(*response, kName, "() SEND SIP 401 Unauthorized");
      }
      return 1;
    }
    r.Reset(VK_HERE);
    if (!Send200Ok(*request, true)) return 1;
    return HandleSubscribe(*request, false) ? 0 : 1;
  });
}

bool VkSIPSrvSubscr::HandleSubscribe(const sipstack::SipMessage& request, bool refresh) {
  static constexpr const char* kName = "VkSIPSrvSubscr::HandleSubscribe";
  bool ok;
  if (eventPackage == EventPackageMessageSummary) ok = HandleSubscribMWI(request);
  else if (eventPackage == EventPackagePresence) ok = HandleSubscrPres(request, refresh);
  else if (eventPackage == EventPackageDialog) ok = HandleSubscDialog(request, refresh);
  else if (eventPackage == EventPackageTarvo) ok = HndleSubscrXTarvo(request);
  else {
    S_TRACE(Tools::TraceError, kName, "() Could not handle SUBSCRIBE for event package '" << eventPackage << "'!");
    return false;
  }
  if (!ok) S_TRACE(Tools::TraceError, kName, "() Error handling SUBSCRIBE (" << eventPackage << ")!");
  return ok;
}

bool VkSIPSrvSubscr::HandleSubscriExp0(const sipstack::SipMessage& request) {
  static constexpr const char* kName = "VkSIPSrvSubscr::HandleSubscriExp0";
  bool ok;
  if (eventPackage == EventPackageMessageSummary) ok = HndlSubscrExp0MWI(request);
  else if (eventPackage == EventPackagePresence) ok = HndlSubscrExp0Pre(request);
  else if (eventPackage == EventPackageDialog) ok = HndlSubscrExp0Dia(request);
  else if (eventPackage == EventPackageTarvo) ok = HndlSubsExp0XTarvo(request);
  else {
    S_TRACE(Tools::TraceError, kName,
            "() Could not handle SUBSCRIBE with 'Expires: 0' for event package '" << eventPackage << "'!");
    return false;
  }
  if (!ok) S_TRACE(Tools::TraceError, kName, "() Error handling SUBSCRIBE (" << eventPackage << ") with 'Expires: 0'!");
  return ok;
}

// ---- responses to NOTIFY, termination and expiry --------------------------------------------------------

unsigned VkSIPSrvSubscr::ActOn3xx4xx5xx6xx(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPSrvSubscr::ActOn3xx4xx5xx6xx";
  return Guarded(kName, 0, [&]() -> unsigned {
    sipstack::SipMessage* response = MessageOf(event, kName);
    if (!response) return 0;
    const int code = response->header(sipstack::h_StatusLine).statusCode();
    if (code == 408) {
      // Also what the stack reports when nobody answered the NOTIFY at all: the subscriber is gone.
      S_TRACE(Tools::TraceInfo, kName, "() NOTIFY timed out (408) -> remove subscription");
      // Made up by the stack (no source): nobody answered at all.
      if (endpoint && response->getSource().isAnyInterface()) endpoint->MarkSilentTarget(subscriberAddress);
      return 1;
    }
    if (code == 481) {
      S_TRACE(Tools::TraceInfo, kName, "() Received SIP response 481 Subscription does not exist -> remove subscription");
      return 1;
    }
    S_TRACE(Tools::TraceInfo, kName,
            "() Received SIP response " << VkSIPEndpoint::GetStatusCodeText(code) << " -> remove subscription");
    return 1;
  });
}

namespace {

unsigned SendFinalNotify(VkSIPSrvSubscr& s, VkSIPEndpoint* endpoint, const char* reason, bool logoff, bool resourceList,
                         const std::string& package, const char* name) {
  std::unique_ptr<sipstack::SipMessage> request = s.MakeRequest(sipstack::NOTIFY);
  if (!request) {
    VK_TRACE(Tools::TraceError, VkSIPSubTraceModule(), &s, 0, name, "() Could not make SIP request!");
    return 1;
  }
  request->header(sipstack::h_Event) = sipstack::Token(package);
  sipstack::Token state("terminated");
  state.param(sipstack::p_reason) = reason;
  request->header(sipstack::h_SubscriptionState) = state;
  if (resourceList) request->header(sipstack::h_Requires).push_back(sipstack::Token("eventlist"));
  if (logoff) VkSIPExtHeader(*request).GetExtHeaderField(ExtHeader::UserLogoff).SetIntValue(1);
  if (!endpoint->SendSipMessage(*request)) {
    VK_TRACE(Tools::TraceError, VkSIPSubTraceModule(), &s, 0, name, "() Error sending SIP message!");
    return 1;
  }
  VK_TRACE(Tools::TraceInfo, VkSIPSubTraceModule(), &s, 0, name, "() SEND SIP NOTIFY");
  return 0;
}

}  // namespace

unsigned VkSIPSrvSubscr::ActOnSubscrTerm(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPSrvSubscr::ActOnSubscrTerm";
  return Guarded(kName, 1, [&]() -> unsigned {
    auto* term = dynamic_cast<VkSIPSrvSubscrTerminationEvent*>(event);
    const bool noResource = term && term->userNotFound;
    return SendFinalNotify(*this, endpoint, noResource ? "noresource" : "deactivated", eventPackage == EventPackageTarvo,
                           resourceList, eventPackage, kName);
  });
}

unsigned VkSIPSrvSubscr::ActOnSubscrExpiry(Tools::SEvent*) {
  static constexpr const char* kName = "VkSIPSrvSubscr::ActOnSubscrExpiry";
  return Guarded(kName, 1,
                 [&]() -> unsigned { return SendFinalNotify(*this, endpoint, "timeout", false, resourceList, eventPackage, kName); });
}

unsigned VkSIPSrvSubscr::ActionOnFsmError(Tools::SEvent* event) {
  S_TRACE(Tools::TraceError, "VkSIPSrvSubscr::ActionOnFsmError",
          "() ###### Unexpected event " << (event && event->name ? event->name : "") << " in state "
                                        << GetCurrentStateName() << ". ######");
  return 0;
}

unsigned VkSIPSrvSubscr::ActionOnFsmTimeout(Tools::SEvent*) {
  S_TRACE(Tools::TraceWarning, "VkSIPSrvSubscr::ActionOnFsmTimeout", "() ### FSM timeout in state " << GetCurrentStateName());
  return 0;
}

}  // namespace VkSIP
