// Sending (requests to phones registered over TCP go over their connection), reason phrases, the
// local CSeq, and the routing defaults of an endpoint without SIP objects.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <set>

#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPMessage.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "sipstack/Helper.h"
#include "sipstack/SipStack.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace VkSIP {

#define EP_TRACE(level, name, text) VK_TRACE(level, VkSIPTraceModule(), this, 0, name, text)

bool VkSIPEndpoint::SendSipMessage(const sipstack::SipMessage& message) { return Send(message, nullptr); }

bool VkSIPEndpoint::SendSipMessage(std::unique_ptr<sipstack::SipMessage> message) {
  if (!message) return false;
  const sipstack::SipMessage& view = *message;
  return Send(view, std::move(message));
}

bool VkSIPEndpoint::SendKeptResponse(const sipstack::SipMessage& response) {
  if (!stack || !outboundDecorator.GetPublServerIPAddr().empty()) return Send(response, nullptr);
  stack->sendKept(response);
  return true;
}

// `owned`: `message` itself when the caller gave it away, else null (the stack copies it).
bool VkSIPEndpoint::Send(const sipstack::SipMessage& message, std::unique_ptr<sipstack::SipMessage> owned) {
  if (!stack) {
    EP_TRACE(Tools::TraceError, "VkSIPEndpoint::SendSipMessage", "() Invalid pointer to SIP stack!");
    return false;
  }
  if (!outboundDecorator.GetPublServerIPAddr().empty()) {
    // The caller keeps its message as it built it; the stack runs the decorator on its copy.
    if (!owned) owned.reset(message.clone());
    owned->addOutboundDecorator(
        std::shared_ptr<sipstack::MessageDecorator>(std::shared_ptr<void>(), &outboundDecorator));
  }
  const sipstack::SipMessage& toSend = owned ? *owned : message;
  sipstack::Tuple flow;
  if (outboundProxyFlag) {
    if (owned) stack->sendTo(std::move(owned), outboundProxy);
    else stack->sendTo(toSend, outboundProxy);
  } else if (toSend.isRequest() && !(toSend.exists(sipstack::h_Routes) && !toSend.header(sipstack::h_Routes).empty()) &&
             GetContactFlow(toSend, flow)) {
    if (owned) stack->sendOverFlow(std::move(owned), flow);
    else stack->sendOverFlow(toSend, flow);
  } else if (owned) {
    stack->send(std::move(owned));
  } else {
    stack->send(toSend);
  }
  return true;
}

namespace {

// A contact as requests name it: host without regard to case, and its port (5060 when none).
std::string ContactKey(const sipstack::Uri& uri) {
  return std::string(sipstack::Data(uri.host()).lowercase()) + ":" + std::to_string(uri.port() != 0 ? uri.port() : 5060);
}

// The user part of an address of record ("sip:user@host", with or without scheme).
std::string AorUser(const std::string& aor) {
  std::string rest = aor;
  const size_t colon = rest.find(':');
  if (colon != std::string::npos && rest.find('@') != std::string::npos && colon < rest.find('@'))
    rest = rest.substr(colon + 1);
  const size_t at = rest.find('@');
  return at == std::string::npos ? std::string() : rest.substr(0, at);
}

}  // namespace

void VkSIPEndpoint::EraseContactFlow(SContactBindings& bindings, std::map<std::string, SContactFlow>::iterator entry) {
  if (entry->second.flow.getType() == sipstack::TCP) --bindings.overConnection;
  bindings.byAor.erase(entry);
}

// The connections whose registrations changed are held while some binding still names them.
void VkSIPEndpoint::UpdateHeldFlows(const std::vector<sipstack::Tuple>& touched) {
  if (!stack) return;
  for (const sipstack::Tuple& flow : touched) {
    if (flow.getType() != sipstack::TCP) continue;
    bool held = false;
    for (const auto& [key, bindings] : contactFlows)
      if (bindings.overConnection != 0)
        for (const auto& [aor, entry] : bindings.byAor) held = held || entry.flow == flow;
    stack->holdConnection(flow, held);
  }
}

void VkSIPEndpoint::SetContactFlows(const std::wstring& aor, const std::vector<sipstack::NameAddr>& contacts,
                                    const sipstack::Tuple& source) {
  const std::string binding = Tools::ToNarrowString(Tools::ToLowerW(aor));
  std::set<std::string> named;
  for (const sipstack::NameAddr& contact : contacts)
    if (!contact.isAllContacts()) named.insert(ContactKey(contact.uri()));
  Tools::SWaitAndSignal guard(contactFlowLock);
  std::vector<sipstack::Tuple> touched{source};
  // Contacts the binding no longer names go.
  for (auto it = contactFlows.begin(); it != contactFlows.end();) {
    auto entry = it->second.byAor.find(binding);
    if (entry != it->second.byAor.end() && !named.count(it->first)) {
      touched.push_back(entry->second.flow);
      EraseContactFlow(it->second, entry);
    }
    it = it->second.byAor.empty() ? contactFlows.erase(it) : std::next(it);
  }
  // Those registered over UDP are kept too, so that another binding's connection to the same private
  // contact is never taken for theirs.
  for (const sipstack::NameAddr& contact : contacts) {
    if (contact.isAllContacts()) continue;
    SContactBindings& bindings = contactFlows[ContactKey(contact.uri())];
    auto [pos, added] = bindings.byAor.try_emplace(binding);
    SContactFlow& entry = pos->second;
    if (!added) {
      touched.push_back(entry.flow);
      if (entry.flow.getType() == sipstack::TCP) --bindings.overConnection;
    }
    entry.contactUser = std::string(contact.uri().user());
    entry.aorUser = AorUser(binding);
    entry.flow = source;
    if (source.getType() == sipstack::TCP) ++bindings.overConnection;
  }
  UpdateHeldFlows(touched);
}

void VkSIPEndpoint::RemoveContactFlows(const std::wstring& aor, const sipstack::Tuple& source) {
  const std::string binding = Tools::ToNarrowString(Tools::ToLowerW(aor));
  Tools::SWaitAndSignal guard(contactFlowLock);
  for (auto it = contactFlows.begin(); it != contactFlows.end();) {
    auto entry = it->second.byAor.find(binding);
    if (entry != it->second.byAor.end() && entry->second.flow == source) EraseContactFlow(it->second, entry);
    it = it->second.byAor.empty() ? contactFlows.erase(it) : std::next(it);
  }
  UpdateHeldFlows({source});
}

bool VkSIPEndpoint::GetContactFlow(const sipstack::SipMessage& request, sipstack::Tuple& flow) {
  Tools::SWaitAndSignal guard(contactFlowLock);
  if (contactFlows.empty() || !request.isRequest()) return false;
  const sipstack::Uri& target = request.header(sipstack::h_RequestLine).uri();
  auto it = contactFlows.find(ContactKey(target));
  if (it == contactFlows.end()) return false;
  // Only a connection is ever chosen: when none of the contact's bindings came over one (the phones
  // of a network behind one address, over UDP) there is nothing to tell apart.
  if (it->second.overConnection == 0) return false;
  const auto& bindings = it->second.byAor;
  const SContactFlow* chosen = &bindings.begin()->second;
  if (bindings.size() > 1) {
    // One private contact registered by several bindings (phones behind different NATs): requests
    // to a registered phone name its user in the Request-URI and the To header.
    const auto userOf = [](const sipstack::Data& user) {
      return Tools::ToNarrowString(Tools::ToLowerW(ConvEscToWideStr(std::string(user))));
    };
    const std::string targetUser = userOf(target.user());
    const std::string toUser = request.exists(sipstack::h_To) ? userOf(request.header(sipstack::h_To).uri().user()) : "";
    const SContactFlow* byTarget = nullptr;
    const SContactFlow* byTo = nullptr;
    const SContactFlow* byContact = nullptr;
    int contactMatches = 0;
    for (const auto& [aor, entry] : bindings) {
      if (!byTarget && !targetUser.empty() && entry.aorUser == targetUser) byTarget = &entry;
      if (!byTo && !toUser.empty() && entry.aorUser == toUser) byTo = &entry;
      if (!entry.contactUser.empty() && entry.contactUser == std::string(target.user())) {
        byContact = contactMatches == 0 ? &entry : nullptr;  // only when it tells them apart
        ++contactMatches;
      }
    }
    // None of them: no guess at another phone's connection; the request goes to the contact itself.
    chosen = byTarget ? byTarget : byTo ? byTo : byContact;
    if (!chosen) return false;
  }
  if (chosen->flow.getType() != sipstack::TCP) return false;
  flow = chosen->flow;
  return true;
}

bool VkSIPEndpoint::SendSipResponse(const sipstack::SipMessage& request, int code, const std::string& reason) {
  static constexpr const char* kName = "VkSIPEndpoint::SendSipResponse";
  // The stack's phrases are those of RFC 3261; for the codes of its extensions
  // (489 Bad Event) it has none, and the server's own table fills in.
  std::string phrase = reason;
  if (phrase.empty() && sipstack::Helper::getResponseCodeReason(code) == "UNKNOWN") phrase = GetReasonPhrase(code);
  std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(request, code, phrase);
  if (!response) {
    EP_TRACE(Tools::TraceError, kName, "() Could not make new SIP response!");
    return false;
  }
  response->header(sipstack::h_Allows).push_back(GetAllowToken());
  response->header(sipstack::h_UserAgent).value() = userAgent;
  if (code == 489) response->header(sipstack::h_AllowEvents).push_back(GetAllowEventsToken());
  const bool sent = SendSipMessage(*response);
  if (sent) EP_TRACE(Tools::TraceInfo, kName, "() SEND SIP " << GetStatusCodeText(code));
  else EP_TRACE(Tools::TraceError, kName, "() Error sending SIP message!");
  return sent;
}

bool VkSIPEndpoint::DecorateReceivedMessage(sipstack::SipMessage& message) {
  if (!inboundDecorator.GetPublServerIPAddr().empty()) {
    // Run at once on the received message; it is not kept as one of the message's send hooks.
    inboundDecorator.decorateMessage(message, sipstack::Tuple(), sipstack::Tuple());
  }
  return true;
}

std::string VkSIPEndpoint::GetReasonPhrase(int code) {
  // The stack's table of RFC 3261, with the extension codes the server uses and
  // without 428, which the server does not name.
  switch (code) {
    case 412: return "Conditional Request Failed";
    case 489: return "Bad Event";
    case 580: return "Precondition Failure";
    case 428: return "UNKNOWN";
    default: return sipstack::Helper::getResponseCodeReason(code);
  }
}

std::string VkSIPEndpoint::GetStatusCodeText(int code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%d ", code);
  return buffer + GetReasonPhrase(code);
}

int VkSIPEndpoint::IncrAndGetLocCSeq() {
  Tools::SWaitAndSignal lock(cseqMutex);
  localCSeq = NextLocCSeq(localCSeq);
  EP_TRACE(Tools::TraceInfo3, "VkSIPEndpoint::IncrAndGetLocCSeq", "() CSeq=" << localCSeq);
  return localCSeq;
}

std::string VkSIPEndpoint::AppendUniqueSuffix(const std::string& text) {
  unsigned value;
  {
    Tools::SWaitAndSignal lock(suffixMutex);
    value = ++suffixCounter;
  }
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "_(%u)", value);
  return text + buffer;
}

// ---- routing defaults of the objects not built yet (calls: VkSIPEndpointRouting.cpp) ---------------------------

namespace {
constexpr const char* kNoHandler = "() No handler for this message on this endpoint";
}

#define NO_HANDLER(name)                                          \
  EP_TRACE(Tools::TraceWarning, "VkSIPEndpoint::" name, kNoHandler); \
  return false


}  // namespace VkSIP
