#include "VkSIP/VkSIPActReg.h"

#include <algorithm>
#include <climits>

#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPLink.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkSIPRequestChecks.h"
#include "VkTCL/Types.h"
#include "VkSIP/VkSIPDigest.h"
#include "sipstack/Helper.h"
#include "velklib/Exception.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"

namespace VkSIP {

#define A_TRACE(level, name, text) VK_TRACE(level, VkSIPRegTraceModule(), this, 0, name, text)

VkSIPActRegSipMsgEvent::VkSIPActRegSipMsgEvent(int id, const char* name, VkSIPMessage* message)
    : VkSIPActRegEvent(id, name), message(message) {
  if (message) VK_INCREF(message);
}

VkSIPActRegSipMsgEvent::~VkSIPActRegSipMsgEvent() {
  if (message) VK_DECREF(message);
}

using R = VkSIPActReg;
const R::StateRecord R::table[9] = {
    {"Unregistered",
     &R::EnterStateUnregistered,
     &R::LeaveStateUnregistered,
     {{2, {UnregisteredRegisterSent, Unregistered}, &R::ActionSendRegister}, {}, {}, {}, {}, {}, {}}},
    {"UnregisteredRegisterSent",
     nullptr,
     nullptr,
     {{},
      {1, {RegAbortedWaitingFor200}, &R::NoAction},
      {1, {Registered}, &R::ActionRegisterAor},
      {2, {UnregisteredAuthRequested, Unregistered}, &R::ActionSendRegisterWithNonce},
      {1, {Unregistered}, &R::ActonSigRegistrError},
      {},
      {}}},
    {"UnregisteredAuthRequested",
     nullptr,
     nullptr,
     {{},
      {1, {RegAbortedWaitingFor200}, &R::NoAction},
      {1, {Registered}, &R::ActionRegisterAor},
      {1, {Unregistered}, &R::ActonSigRegistrError},
      {1, {Unregistered}, &R::ActonSigRegistrError},
      {},
      {}}},
    {"Registered",
     &R::EnterStateRegistered,
     &R::LeaveStateRegistered,
     {{},
      {2, {RegisteredRegisterSent, Unregistered}, &R::ActionSendRegisterWith0},
      {},
      {},
      {},
      {2, {RegisteredRegisterSent, Registered}, &R::ActionSendRegister},
      {}}},
    {"RegisteredRegisterSent",
     nullptr,
     nullptr,
     {{},
      {1, {RegAbortedWaitingFor200}, &R::NoAction},
      {2, {Registered, Unregistered}, &R::ActionCheckExpiresHeader},
      {2, {RegisteredAuthRequested, Unregistered}, &R::ActionSendRegisterWithNonce},
      {1, {Unregistered}, &R::ActonSigRegistrError},
      {},
      {}}},
    {"RegisteredAuthRequested",
     nullptr,
     nullptr,
     {{},
      {1, {RegAbortedWaitingFor200}, &R::NoAction},
      {2, {Registered, Unregistered}, &R::ActionCheckExpiresHeader},
      {1, {Unregistered}, &R::ActonSigRegistrError},
      {1, {Unregistered}, &R::ActonSigRegistrError},
      {},
      {}}},
    {"RegAbortedWaitingFor200",
     nullptr,
     nullptr,
     {{},
      {},
      {2, {RegAbortedRegisterSent, Unregistered}, &R::ActionSendRegisterWith0},
      {1, {Unregistered}, &R::NoAction},
      {1, {Unregistered}, &R::NoAction},
      {},
      {}}},
    {"RegAbortedRegisterSent",
     nullptr,
     nullptr,
     {{},
      {},
      {1, {Unregistered}, &R::NoAction},
      {2, {RegAbortedAuthRequested, Unregistered}, &R::ActionSendRegisterWithNonce},
      {1, {Unregistered}, &R::NoAction},
      {},
      {}}},
    {"RegAbortedAuthRequested",
     nullptr,
     nullptr,
     {{},
      {},
      {1, {Unregistered}, &R::NoAction},
      {1, {Unregistered}, &R::NoAction},
      {1, {Unregistered}, &R::NoAction},
      {},
      {}}},
};

VkSIPActReg::VkSIPActReg(VkSIPEndpoint* endpoint, VkSIPLink* link, const Tools::SIpAddress& localAddress)
    : Tools::SFsm<VkSIPActReg, 9, 7>(VkSIPRegTraceModule(), 0, table, Unregistered), endpoint(endpoint), link(link),
      localAddress(localAddress) {
  reRegistrationTimer.SetNotifier(Tools::SNotifier(new OnReRegistrationTimout_SNotifier(this)));
  fsmTimer.SetNotifier(Tools::SNotifier(new OnFsmTimeout_SNotifier(this)));
  if (link) VK_INCREF(link);
  cseq = static_cast<uint32_t>(Tools::STimeInterval::Now().GetMilliseconds()) & 0x7FFFFFFFu;
  expiry = endpoint->GetRegisterExpires();
  callId = endpoint->GetNewCallId();
  if (callId.empty()) {
    A_TRACE(Tools::TraceWarning, "VkSIPActReg::VkSIPActReg", "() Could not get unique call ID -> use stack to compute call Id!");
    callId = sipstack::Helper::computeCallId();
  }
  // One From tag for all REGISTERs of this registration (RFC 3261 8.1.1.3 asks for one).
  fromTag = sipstack::Helper::computeTag(4);
}

VkSIPActReg::~VkSIPActReg() {
  reRegistrationTimer.Stop(false);
  fsmTimer.Stop(false);
  if (link) VK_DECREF(link);
}

bool VkSIPActReg::Deregister() {
  if (QueueEvent(new VkSIPActRegEvent(evtUnregister, "evtUnregister"))) return true;
  A_TRACE(Tools::TraceError, "VkSIPActReg::Deregister", "() Error adding event to event queue of registration object!");
  return false;
}

void VkSIPActReg::Abandon() {
  PrepareForDestruction(true, true);
  if (reRegistrationTimer.Stop(true)) VK_DECREF(this);
  if (GetCurrentState() == Unregistered) return;
  A_TRACE(Tools::TraceWarning, "VkSIPActReg::Abandon", "() still " << GetCurrentStateName() << ", given up");
  VK_DECREF(this);  // the reference held while out of Unregistered
}

VkSIPLink* VkSIPActReg::GetLinkDevice() {
  if (link) VK_INCREF(link);
  return link;
}

// The queue's run holds the registration from its start to its end.
void VkSIPActReg::OnThreadStarted() { VK_INCREF(this); }
void VkSIPActReg::OnThreadStopped() { VK_DECREF(this); }

void VkSIPActReg::OnCatchedExeption(Tools::SEvent* event) {
  A_TRACE(Tools::TraceInfo, "VkSIPActReg::OnCatchedExeption",
          "(" << event << ") Event '" << (event && event->name ? event->name : "UnknownEvent")
              << "', type=" << (event ? event->id : -1) << ", state=" << GetCurrentStateName());
}

void VkSIPActReg::OnReRegistrationTimout() {
  A_TRACE(Tools::TraceInfo, "VkSIPActReg::OnReRegistrationTimout", "() Re-registration timeout, adding event to event queue.");
  if (!QueueEvent(new VkSIPActRegEvent(evtReRegistration, "evtReRegistration")))
    A_TRACE(Tools::TraceError, "VkSIPActReg::OnReRegistrationTimout", "() Error adding event to event queue of registration object!");
  VK_DECREF(this);
}

void VkSIPActReg::OnFsmTimeout() {
  A_TRACE(Tools::TraceInfo, "VkSIPActReg::OnFsmTimeout", "() FSM timeout, adding event to event queue.");
  if (!QueueEvent(new VkSIPActRegEvent(evtFsmTimeout, "evtFsmTimeout")))
    A_TRACE(Tools::TraceError, "VkSIPActReg::OnFsmTimeout", "() Error adding event to event queue of registration object!");
  VK_DECREF(this);
}

// ---- entry and leave functions ---------------------------------------------------------------------------

void VkSIPActReg::EnterStateUnregistered(bool) {
  endpoint->EraseActRegByCallId(callId);
  endpoint->EraseActRegByAor(aorKey);
  endpoint->EraseActRegByAor(contactAorKey);
  expiry = endpoint->GetRegisterExpires();
  if (link) link->OnUnregisterLink(0);
  if (useStun) endpoint->RemoveStunDestForRefresh(proxyHost, static_cast<unsigned short>(proxyPort & 0xFFFF));
  VK_DECREF(this);
}

void VkSIPActReg::LeaveStateUnregistered() {
  if (auto known = Tools::SRef<VkSIPActReg>::Adopt(endpoint->GetActRegByCallId(callId), VK_HERE)) {
    A_TRACE(Tools::TraceInfo, "VkSIPActReg::LeaveStateUnregistered", "() registration object is already known by the enpoint");
  } else if (!endpoint->AddActRegByCallId(callId, this)) {
    A_TRACE(Tools::TraceError, "VkSIPActReg::LeaveStateUnregistered",
            "() failed to register registration object at the enpoint by call id: " << callId);
  }
  VK_INCREF(this);  // held while out of Unregistered: EnterStateUnregistered or Abandon gives it back
}

void VkSIPActReg::EnterStateRegistered(bool) {
  // In 64 bits and clamped: a granted period of any size gives a valid timer.
  int64_t ms = RefreshMilliseconds(expiry);
  if (ms < 1) ms = 1;
  if (ms > INT_MAX) ms = INT_MAX;
  VK_INCREF(this);  // the running timer's: given back when it is stopped or has fired
  reRegistrationTimer = static_cast<int>(ms);
  A_TRACE(Tools::TraceInfo, "VkSIPActReg::EnterStateRegistered", "() Re-registration in " << ms / 1000 << " seconds.");
  if (link) link->OnRegisterLink(0);
}

void VkSIPActReg::LeaveStateRegistered() {
  if (reRegistrationTimer.Stop(false)) {
    A_TRACE(Tools::TraceInfo3, "VkSIPActReg::LeaveStateRegistered", "() Stopped registration expiry timer.");
    VK_DECREF(this);
  }
}

// ---- actions ---------------------------------------------------------------------------------------------

VkSIPMessage* VkSIPActReg::MessageOf(Tools::SEvent* event) {
  auto* e = dynamic_cast<VkSIPActRegSipMsgEvent*>(event);
  VkSIPMessage* holder = e ? e->GetMessage() : nullptr;
  return holder && holder->GetSipMessage() ? holder : nullptr;
}

unsigned VkSIPActReg::NoAction(Tools::SEvent*) {
  A_TRACE(Tools::TraceInfo3, "VkSIPActReg::NoAction", "()");
  return 0;
}

bool VkSIPActReg::SendRegister(bool expiresZero, const char* name) {
  std::unique_ptr<sipstack::SipMessage> request = MakeRegisterRequest(expiresZero);
  if (!request) {
    A_TRACE(Tools::TraceError, name, "() Could not make new REGISTER request!");
    return false;
  }
  A_TRACE(Tools::TraceInfo, name, "() SEND SIP REGISTER");
  if (!endpoint->SendSipMessage(*request)) {
    A_TRACE(Tools::TraceError, name, "() Error sending SIP message!");
    return false;
  }
  return true;
}

unsigned VkSIPActReg::ActionSendRegister(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPActReg::ActionSendRegister";
  if (auto* reg = dynamic_cast<VkSIPActRegRegisterEvent*>(event)) {
    user = reg->user;
    authUser = reg->authUser;
    password = reg->password;
    domain = reg->domain;
    registrarHost = reg->registrarHost;
    registrarPort = reg->registrarPort;
    proxyHost = reg->proxyHost;
    proxyPort = reg->proxyPort;
    expiry = reg->expiry > 0 ? static_cast<uint32_t>(reg->expiry) : endpoint->GetRegisterExpires();
    if (expiry < minExpiry) {
      A_TRACE(Tools::TraceInfo, kName, "() registrar wants at least " << minExpiry << " s, asking for that");
      expiry = minExpiry;
    }
    useStun = reg->useStun;
    extraText = reg->extraText;
    extraValue = reg->extraValue;
    if (useStun) endpoint->AddStunDestForRefresh(proxyHost, static_cast<unsigned short>(proxyPort & 0xFFFF));
  }
  if (!SendRegister(false, kName)) return 1;
  lastWasDeregistration = false;
  return 0;
}

unsigned VkSIPActReg::ActionSendRegisterWith0(Tools::SEvent*) {
  if (!SendRegister(true, "VkSIPActReg::ActionSendRegisterWith0")) return 1;
  lastWasDeregistration = true;
  return 0;
}

unsigned VkSIPActReg::ActionRegisterAor(Tools::SEvent* event) {
  endpoint->AddActRegByAor(aorKey, this);
  endpoint->AddActRegByAor(contactAorKey, this);
  return RetrieveExpiresValue(event);
}

unsigned VkSIPActReg::RetrieveExpiresValue(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPActReg::RetrieveExpiresValue";
  if (!event || event->id != evt200Received) return 0;
  VkSIPMessage* holder = MessageOf(event);
  if (!holder) {
    A_TRACE(Tools::TraceError, kName, "() invalid SIP message in event");
    return 1;
  }
  const sipstack::SipMessage& response = *holder->GetSipMessage();
  expiry = 0;
  try {
    if (response.exists(sipstack::h_Expires)) {
      expiry = response.header(sipstack::h_Expires).value();
      A_TRACE(Tools::TraceInfo, kName, "() found expiry information in expiry header: " << expiry);
    }
  } catch (const sipstack::BaseException&) {
    expiry = 0;
  }
  try {
    if (response.exists(sipstack::h_Contacts))
      for (const sipstack::NameAddr& contact : response.header(sipstack::h_Contacts)) {
        if (contact.isAllContacts()) continue;
        const sipstack::Data aor = contact.uri().getAor();
        if ((aor == aorKey || aor == contactAorKey) && contact.exists(sipstack::p_expires)) {
          expiry = static_cast<uint32_t>(contact.param(sipstack::p_expires).convertUnsignedLong());
          A_TRACE(Tools::TraceInfo, kName, "() found expiry information in contact header: " << expiry);
        }
      }
  } catch (const sipstack::BaseException& e) {
    A_TRACE(Tools::TraceError, kName, "() Unreadable Contact: " << e.what());
  }
  if (expiry == 0) {
    // A registrar that refused a briefer period with its 423 grants at least the one it asked for.
    expiry = std::max(endpoint->GetRegisterExpires(), minExpiry);
    A_TRACE(Tools::TraceInfo, kName, "() no expiry information found. Assume " << expiry);
  } else {
    A_TRACE(Tools::TraceInfo, kName, "() registration expires in (secs): " << expiry);
  }
  return 0;
}

unsigned VkSIPActReg::ActionCheckExpiresHeader(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPActReg::ActionCheckExpiresHeader";
  VkSIPMessage* holder = MessageOf(event);
  if (!holder) {
    A_TRACE(Tools::TraceError, kName, "() Invalid pointer to SIP message!");
    return 1;
  }
  A_TRACE(Tools::TraceInfo, kName,
          "() Registration response '" << holder->GetSipMessage()->header(sipstack::h_StatusLine).reason() << "'");
  if (lastWasDeregistration) {
    A_TRACE(Tools::TraceInfo, kName, "() last register was sent to logoff from server -> go unregistered!");
    return 1;
  }
  return 0;
}

unsigned VkSIPActReg::ActonSigRegistrError(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPActReg::ActonSigRegistrError";
  VkSIPMessage* holder = MessageOf(event);
  if (!holder) {
    A_TRACE(Tools::TraceError, kName, "() Invalid pointer to SIP message!");
    if (link) link->OnRegistrationError(VkTCL::RegisterResults::Failure, 0, std::string());
    return 0;
  }
  const sipstack::SipMessage& response = *holder->GetSipMessage();
  const sipstack::Data reason = response.header(sipstack::h_StatusLine).reason();
  A_TRACE(Tools::TraceInfo, kName, "() Registration response '" << reason << "'");
  int result = VkTCL::RegisterResults::Failure;
  try {
    if (response.exists(sipstack::h_Warnings) && !response.header(sipstack::h_Warnings).empty()) {
      // warn-code SP warn-agent SP "warn-text"
      const std::string warning = response.header(sipstack::h_Warnings).front().value();
      const size_t first = warning.find(' ');
      const size_t quote = warning.find('"');
      const size_t close = warning.rfind('"');
      if (first != std::string::npos && warning.substr(0, first) == "399" && quote != std::string::npos &&
          close > quote) {
        const sipstack::Data text = sipstack::Data(warning.substr(quote + 1, close - quote - 1)).lowercase();
        if (text == "user ambiguous") result = VkTCL::RegisterResults::UserAmbiguous;
        else if (text == "access denied") result = VkTCL::RegisterResults::AccessDenied;
        else if (text == "user already registered") result = VkTCL::RegisterResults::UserAlreadyRegistered;
        else if (text == "account disabled") result = VkTCL::RegisterResults::AccountDisabled;
        if (result != VkTCL::RegisterResults::Failure)
          A_TRACE(Tools::TraceInfo, kName,
                  "() Mapped warning '" << text << "' to error: " << Tools::ToNarrowString(VkTCL::RegisterResultName(result)));
      }
    }
  } catch (const sipstack::BaseException&) {
    result = VkTCL::RegisterResults::Failure;
  }
  const int code = response.header(sipstack::h_StatusLine).statusCode();
  try {
    if (code == 423 && response.exists(sipstack::h_MinExpires)) {
      minExpiry = response.header(sipstack::h_MinExpires).value();
      A_TRACE(Tools::TraceWarning, kName, "() Interval too brief, registrar asks for at least " << minExpiry << " s");
    }
  } catch (const sipstack::BaseException&) {
    A_TRACE(Tools::TraceError, kName, "() Unreadable Min-Expires header");
  }
  if (link) link->OnRegistrationError(result, code, reason);
  return 0;
}

unsigned VkSIPActReg::ActionSendRegisterWithNonce(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPActReg::ActionSendRegisterWithNonce";
  try {
    VkSIPMessage* holder = MessageOf(event);
    if (!holder) {
      A_TRACE(Tools::TraceError, kName, "() Invalid pointer to VkSIP message!");
      return 1;
    }
    VkSIPDigestChallenge challenge;
    if (!challenge.Read(*holder->GetSipMessage(), VkSIPRegTraceModule(), this, kName)) return 1;
    std::unique_ptr<sipstack::SipMessage> request = MakeRegisterRequest(lastWasDeregistration);
    if (!request) {
      A_TRACE(Tools::TraceError, kName, "() Could not make new SIP request!");
      return 1;
    }
    challenge.Answer(*request, VkSIPEndpoint::ConvWideToQuotStr(authUser, false),
                     VkSIPEndpoint::ConvWideToQuotStr(password, true), "REGISTER",
                     request->header(sipstack::h_RequestLine).uri().getAor(), true);
    A_TRACE(Tools::TraceInfo, kName, "() SEND SIP REGISTER");
    if (!endpoint->SendSipMessage(*request)) {
      A_TRACE(Tools::TraceError, kName, "() Error sending SIP message!");
      return 1;
    }
    return 0;
  } catch (const Tools::SStructuredException& e) {
    A_TRACE(Tools::TraceFatal, kName, "() ###### " << e.GetDescription() << " ######");
  } catch (...) {
    A_TRACE(Tools::TraceError, kName, "() ##### Unknown exception (e.g. from SIP stack) thrown #####");
  }
  return 1;
}

std::unique_ptr<sipstack::SipMessage> VkSIPActReg::MakeRegisterRequest(bool expiresZero) {
  try {
    sipstack::Uri target;
    target.scheme() = "sip";
    target.host() = VkSIPEndpoint::ConvWideToEscStr(registrarHost, 0);
    if (registrarPort != 5060 && registrarPort != 0) target.port() = registrarPort;
    auto request = std::make_unique<sipstack::SipMessage>();
    request->makeRequest(sipstack::REGISTER, target);

    sipstack::NameAddr aor;
    aor.uri().scheme() = "sip";
    aor.uri().user() = VkSIPEndpoint::ConvWideToEscStr(user, 1);
    aor.uri().host() = VkSIPEndpoint::ConvWideToEscStr(domain, 0);
    request->header(sipstack::h_To) = aor;
    sipstack::NameAddr from = aor;
    from.param(sipstack::p_tag) = fromTag;
    request->header(sipstack::h_From) = from;
    aorKey = aor.uri().getAor();
    request->header(sipstack::h_MaxForwards).value() = 70;
    cseq = cseq + 1 >= 0x80000000u ? 1 : cseq + 1;
    request->header(sipstack::h_CSeq) = sipstack::CSeqCategory(cseq, sipstack::REGISTER);

    sipstack::Uri contact;
    contact.scheme() = "sip";
    contact.user() = aor.uri().user();
    Tools::SInAddr external;
    unsigned short externalPort = 0;
    const bool stun = useStun && endpoint->GetStunExternalAddress(external, externalPort);
    if (stun) {
      const std::string newAddress = external.AsString();
      if (!(lastExternalAddress == Tools::SInAddr(127, 0, 0, 1)) && !(lastExternalAddress == external)) {
        const std::string oldAddress = lastExternalAddress.AsString();
        for (std::string* key : {&aorKey, &contactAorKey}) {
          const size_t at = key->find(oldAddress);
          if (at == std::string::npos) continue;
          const std::string rewritten = key->substr(0, at) + newAddress + ":" + std::to_string(externalPort);
          endpoint->UpdateActRegByAor(*key, rewritten, this);
          *key = rewritten;
        }
      }
      contact.host() = newAddress;
      contact.port() = externalPort;
      lastExternalAddress = external;
    } else {
      contact.host() = localAddress.AddressAsString();
      contact.port() = localAddress.GetPort();
    }
    contactAorKey = contact.getAor();
    request->header(sipstack::h_Contacts).push_back(sipstack::NameAddr(contact));
    request->header(sipstack::h_CallId).value() = callId;
    sipstack::Via via;
    if (stun) {
      via.sentHost() = external.AsString();
      via.sentPort() = externalPort;
      A_TRACE(Tools::TraceInfo, "VkSIPActReg::MakeRegisterRequest",
              "() put STUN address/port to Via-header:" << external.AsString() << ":" << externalPort);
    } else {
      via.sentHost() = localAddress.AddressAsString();
      via.sentPort() = localAddress.GetPort();
    }
    request->header(sipstack::h_Vias).push_back(via);
    request->header(sipstack::h_Allows).push_back(endpoint->GetAllowToken());
    request->header(sipstack::h_UserAgent).value() = endpoint->GetUserAgent();
    request->header(sipstack::h_Expires).value() = expiresZero ? 0 : expiry;
    return request;
  } catch (const sipstack::BaseException& e) {
    A_TRACE(Tools::TraceError, "VkSIPActReg::MakeRegisterRequest", "() " << e.what());
    return nullptr;
  }
}

}  // namespace VkSIP
