// The outgoing registrations of SIP links: listed by the Call-ID of their REGISTER dialog (responses
// find them) and by the addresses of record they registered (incoming requests find their link).
#include <set>

#include "VkSIP/VkSIPActReg.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPMessage.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkSIPRequestChecks.h"
#include "velklib/Ref.h"
#include "velklib/Trace.h"

namespace VkSIP {

// Keeps two maps under actRegListLock, one by Call-ID and one by address of record, in which an
// entry owns a reference to its registration. The lookups add a reference for their caller, while
// erasing and clearing take entries out under the lock and give the references back after it. A
// response to a REGISTER enters at ForwardRespToActReg, which finds the registration by Call-ID,
// maps the status code to an event and queues it there. The endpoint itself changes no
// registration state on that path.
#define EP_TRACE(level, name, text) VK_TRACE(level, VkSIPTraceModule(), this, 0, name, text)

namespace {

struct AorParts {
  bool hasAt;
  std::string user, host;
};

AorParts Split(const std::string& aor) {
  const size_t at = aor.find('@');
  if (at == std::string::npos) return {false, std::string(), aor};
  return {true, aor.substr(0, at), aor.substr(at + 1)};
}

}  // namespace

bool VkSIPEndpoint::AorKeyLess::operator()(const std::string& a, const std::string& b) const {
  const AorParts pa = Split(a), pb = Split(b);
  // Without this test "x" and "@x" would count as the same key, because both split into host "x"
  // and an empty user.
  if (pa.hasAt != pb.hasAt) return !pa.hasAt;
  if (pa.host != pb.host) return pa.host < pb.host;
  return pa.user < pb.user;
}

// A Call-ID that is already listed keeps its old entry. The new registration then gains no
// reference, so on false the caller holds exactly what it held before.
bool VkSIPEndpoint::AddActRegByCallId(const std::string& callId, VkSIPActReg* registration) {
  static constexpr const char* kName = "VkSIPEndpoint::AddActRegByCallId";
  Tools::SWaitAndSignal guard(actRegListLock);
  if (!actRegByCallId.emplace(callId, registration).second) {
    EP_TRACE(Tools::TraceError, kName, "() Registration with Call-ID '" << callId << "' is already in list of registrations!");
    return false;
  }
  EP_TRACE(Tools::TraceInfo, kName, "() Added registration '" << callId << "' to list of registrations!");
  // Counted while the guard still holds the lock, so an erase on another thread cannot give this
  // reference back before it is taken. A null registration is listed without a count, and the
  // lookup reports it as not found.
  if (registration) VK_INCREF(registration);  // the list's
  return true;
}

// The returned pointer carries a reference that the caller has to give back. An unknown Call-ID
// and an entry holding null both give nullptr.
VkSIPActReg* VkSIPEndpoint::GetActRegByCallId(const std::string& callId) {
  static constexpr const char* kName = "VkSIPEndpoint::GetActRegByCallId";
  Tools::SWaitAndSignal guard(actRegListLock);
  EP_TRACE(Tools::TraceInfo, kName, "() Search for registration with Call-ID '" << callId << "' ...");
  auto it = actRegByCallId.find(callId);
  if (it == actRegByCallId.end() || !it->second) {
    EP_TRACE(Tools::TraceInfo, kName, "() Could not find registration with Call-ID '" << callId << "' in list of registrations!");
    return nullptr;
  }
  EP_TRACE(Tools::TraceInfo, kName, "() Found registration with Call-ID '" << callId << "' in list of registrations.");
  // Taken under the lock: as soon as the lock is free an erase may drop the list's reference, and
  // then this one keeps the object alive.
  VK_INCREF(it->second);
  return it->second;
}

void VkSIPEndpoint::EraseActRegByCallId(const std::string& callId) {
  static constexpr const char* kName = "VkSIPEndpoint::EraseActRegByCallId";
  // Carries the pointer out of the locked block. The list's reference may be the last one, and the
  // destructor it triggers then runs without actRegListLock held.
  VkSIPActReg* erased = nullptr;
  {
    Tools::SWaitAndSignal guard(actRegListLock);
    EP_TRACE(Tools::TraceInfo, kName, "() Search for registration with Call-ID '" << callId << "' ...");
    auto it = actRegByCallId.find(callId);
    if (it == actRegByCallId.end()) {
      EP_TRACE(Tools::TraceInfo, kName, "() Could not find registration with Call-ID'" << callId << "' in list of registrations!");
      return;
    }
    erased = it->second;
    if (!erased) EP_TRACE(Tools::TraceError, kName, "() Invalid pointer to VkSIPActReg object!");
    actRegByCallId.erase(it);
    EP_TRACE(Tools::TraceInfo, kName, "() Erased registration with Call-ID '" << callId << "' from list of registrations!");
  }
  if (erased) VK_DECREF(erased);  // the list's reference, taken out of it above
}

// Follows the rules of AddActRegByCallId on the second map. One registration may stand here under
// several addresses, with a reference for each entry.
bool VkSIPEndpoint::AddActRegByAor(const std::string& aor, VkSIPActReg* registration) {
  static constexpr const char* kName = "VkSIPEndpoint::AddActRegByAor";
  Tools::SWaitAndSignal guard(actRegListLock);
  if (!actRegByAor.emplace(aor, registration).second) {
    EP_TRACE(Tools::TraceError, kName, "() Registration with AOR '" << aor << "' is already in list of registrations!");
    return false;
  }
  EP_TRACE(Tools::TraceInfo, kName, "() Added registration '" << aor << "' to list of registrations!");
  if (registration) VK_INCREF(registration);  // the list's
  return true;
}

// The result tells just whether oldAor was listed. No count is raised for the new entry, so
// registration has to be the pointer that the old entry holds.
bool VkSIPEndpoint::UpdateActRegByAor(const std::string& oldAor, const std::string& newAor, VkSIPActReg* registration) {
  static constexpr const char* kName = "VkSIPEndpoint::UpdateActRegByAor";
  VkSIPActReg* dropped = nullptr;
  {
    Tools::SWaitAndSignal guard(actRegListLock);
    auto it = actRegByAor.find(oldAor);
    if (it == actRegByAor.end()) {
      EP_TRACE(Tools::TraceInfo, kName, "() Update registration '" << oldAor << "' with '" << newAor << "' failed!");
      return false;
    }
    EP_TRACE(Tools::TraceInfo, kName, "() Registration with AOR '" << oldAor << "' found - update to '" << newAor << "'");
    // Erasing before the emplace lets an update to the same address succeed: with oldAor equal to
    // newAor the key is free again and the entry is put back.
    actRegByAor.erase(it);
    // The entry's reference moves with it; when the new key is taken already, it goes back.
    if (!actRegByAor.emplace(newAor, registration).second) dropped = registration;
  }
  if (dropped) VK_DECREF(dropped);
  return true;
}

VkSIPActReg* VkSIPEndpoint::GetActRegByAor(const std::string& aor) {
  static constexpr const char* kName = "VkSIPEndpoint::GetActRegByAor";
  Tools::SWaitAndSignal guard(actRegListLock);
  EP_TRACE(Tools::TraceInfo, kName, "() Search for registration with AOR '" << aor << "' ...");
  auto it = actRegByAor.find(aor);
  if (it == actRegByAor.end() || !it->second) {
    EP_TRACE(Tools::TraceInfo, kName, "() Could not find registration with AOR '" << aor << "' in list of registrations!");
    return nullptr;
  }
  EP_TRACE(Tools::TraceInfo, kName, "() Found registration with AOR '" << aor << "' in list of registrations.");
  VK_INCREF(it->second);
  return it->second;
}

void VkSIPEndpoint::EraseActRegByAor(const std::string& aor) {
  static constexpr const char* kName = "VkSIPEndpoint::EraseActRegByAor";
  VkSIPActReg* erased = nullptr;
  {
    Tools::SWaitAndSignal guard(actRegListLock);
    EP_TRACE(Tools::TraceInfo, kName, "() Search for registration with AOR '" << aor << "' ...");
    auto it = actRegByAor.find(aor);
    if (it == actRegByAor.end()) {
      EP_TRACE(Tools::TraceInfo, kName, "() Could not find registration with AOR '" << aor << "' in list of registrations!");
      return;
    }
    erased = it->second;
    if (!erased) EP_TRACE(Tools::TraceError, kName, "() Invalid pointer to VkSIPActReg object!");
    actRegByAor.erase(it);
    EP_TRACE(Tools::TraceInfo, kName, "() Erased registration with AOR '" << aor << "' from list of registrations!");
  }
  if (erased) VK_DECREF(erased);  // the list's reference, taken out of it above
}

void VkSIPEndpoint::ClearActRegLists() {
  // Gets one pointer per non-null entry of both lists. A registration listed under one Call-ID and
  // two addresses appears three times, matching the three references its entries own.
  std::vector<VkSIPActReg*> released;
  {
    Tools::SWaitAndSignal guard(actRegListLock);
    EP_TRACE(Tools::TraceInfo, "VkSIPEndpoint::ClearActRegLists", "()");
    for (auto& entry : actRegByAor) {
      if (entry.second) released.push_back(entry.second);
      else EP_TRACE(Tools::TraceError, "VkSIPEndpoint::ClearActRegLists", "() Invalid pointer to VkSIPActReg object!");
    }
    actRegByAor.clear();
    for (auto& entry : actRegByCallId) {
      if (entry.second) released.push_back(entry.second);
      else EP_TRACE(Tools::TraceError, "VkSIPEndpoint::ClearActRegLists", "() Invalid pointer to VkSIPActReg object!");
    }
    // Both lists are emptied within one hold of the lock, so no other thread sees one cleared and
    // the other still filled.
    actRegByCallId.clear();
  }
  // None of them will hear its peer any more: those still out of Unregistered give up.
  std::set<VkSIPActReg*> abandoned;
  // Runs after the lock is released, so Abandon may reach methods that take it. The set makes it
  // run once per registration, and the references still held through released keep the pointers
  // valid meanwhile.
  for (VkSIPActReg* r : released)
    if (abandoned.insert(r).second) r->Abandon();
  // Walks released and not the set, because references are counted per entry: three entries need
  // three decrements.
  for (VkSIPActReg* r : released) VK_DECREF(r);  // the lists' references, taken out of the cleared lists
}

// True means that nothing is left to do with the response, which includes one without a
// registration. False stands for an unusable message, an unexpected code or a failed queueing.
bool VkSIPEndpoint::ForwardRespToActReg(VkSIPMessage* message) {
  static constexpr const char* kName = "VkSIPEndpoint::ForwardRespToActReg";
  sipstack::SipMessage* response = Checks::SipOf(message, VkSIPTraceModule(), this, kName);
  if (!response) return false;
  if (!response->exists(sipstack::h_CallId)) {
    EP_TRACE(Tools::TraceError, kName, "() No Call-ID header in SIP message!");
    return false;
  }
  const std::string callId = response->header(sipstack::h_CallId).value();
  EP_TRACE(Tools::TraceInfo3, kName, "() Call-ID: " << callId);
  if (callId.empty()) {
    EP_TRACE(Tools::TraceError, kName, "() Call-ID is empty!");
    return false;
  }
  // Adopt takes over the reference that the lookup added, so it is given back on every return
  // below.
  auto registration = Tools::SRef<VkSIPActReg>::Adopt(GetActRegByCallId(callId), VK_HERE);
  if (!registration) {
    EP_TRACE(Tools::TraceInfo, kName, "() No registration object found for response messsage with Call-ID: '" << callId << "'");
    return true;
  }
  const int code = response->header(sipstack::h_StatusLine).statusCode();
  EP_TRACE(Tools::TraceInfo, kName, "() RECV SIP " << code << " " << response->header(sipstack::h_StatusLine).reason());
  // Stays at -1 for a code without an event, which relies on the event values of VkSIPActReg not
  // being negative.
  int event = -1;
  const char* eventName = nullptr;
  // 401 and 407 lie within 400 to 699 and so are tested before that range. Codes such as 180, 202
  // or 302 match no branch and end as unexpected with false.
  if (code == 200) {
    event = VkSIPActReg::evt200Received;
    eventName = "evt200Received";
  } else if (code == 401 || code == 407) {
    event = VkSIPActReg::evt401or407Received;
    eventName = "evt401or407Received";
  } else if (code >= 400 && code <= 699) {
    event = VkSIPActReg::evt4xx5xx6xxReceived;
    eventName = "evt4xx5xx6xxReceived";
  }
  bool handled;
  // A 100 is provisional, so the registration gets no event and goes on waiting for a final
  // response.
  if (code == 100) {
    EP_TRACE(Tools::TraceInfo, kName,
             "() No further handling of received SIP " << GetStatusCodeText(code) << " on REGISTER request!");
    handled = true;
  } else if (event < 0) {
    EP_TRACE(Tools::TraceError, kName, "() Unexpected response code: " << code);
    handled = false;
  } else {
    handled = registration->QueueEvent(new VkSIPActRegSipMsgEvent(event, eventName, message));
    if (!handled) EP_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of registration object!");
  }
  return handled;
}

}  // namespace VkSIP
