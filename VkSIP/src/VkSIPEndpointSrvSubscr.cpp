// The server subscriptions of registered devices: their list by Call-ID and by device, the routing of
// SUBSCRIBEs and of the responses to the NOTIFYs they send, and the fan-out of status, user-data and
// voicemail news to the subscriptions of a device.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>


#include "VkSIP/VkSIPConstants.h"
#include "VkSIP/VkSIPDigest.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPMessage.h"
#include "VkSIP/VkSIPSrvSubscr.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkSIPRequestChecks.h"
#include "VkTCL/Device.h"
#include "sipstack/Helper.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace VkSIP {

// Both macros pass `this`, so they work only in non-static members and in lambdas that capture it.
// The free functions below report through their return values instead.
#define SUB_TRACE(level, name, text) VK_TRACE(level, VkSIPSubTraceModule(), this, 0, name, text)
#define EP_TRACE(level, name, text) VK_TRACE(level, VkSIPTraceModule(), this, 0, name, text)

namespace {

// The Call-ID of a message, or why there is none.
enum class CallIdRead { Ok, Missing, Empty };
// On Missing, `id` keeps its former content. On Empty it has been overwritten with the empty
// value, so callers use it only after Ok.
CallIdRead ReadCallId(const sipstack::SipMessage& m, sipstack::Data& id) {
  if (!m.exists(sipstack::h_CallId)) return CallIdRead::Missing;
  id = m.header(sipstack::h_CallId).value();
  return id.empty() ? CallIdRead::Empty : CallIdRead::Ok;
}

}  // namespace

// A SUBSCRIBE of a dialog the server does not know yet: answered here (a refusal of its Contact,
// of load, of its sender or of its bounds), or given a new subscription in `subscription`, and then
// nothing is returned.
std::optional<bool> VkSIPEndpoint::AdmitNewSrvSubscr(sipstack::SipMessage& request, const sipstack::Data& callId,
                                                     const std::string& package,
                                                     Tools::SRef<VkSIPSrvSubscr>& subscription) {
  static constexpr const char* kName = "VkSIPEndpoint::ForwardReqToSrvSubscr";  // a step of that one
  // The bool says whether the request was dealt with, not whether the subscription was accepted: a
  // 404 that went out gives true, one that could not be sent gives false.
  auto respond = [&](int code) {
    if (SendSipResponse(request, code, "")) return true;
    SUB_TRACE(Tools::TraceError, kName, "() Could not send SIP " << GetStatusCodeText(code) << " response!");
    return false;
  };
  // This can rewrite the Contact host inside `request`, and the caller later queues that same
  // message, so it has to run before a subscription sees the request.
  if (const char* why = CheckSubscribeContact(request)) {
    SUB_TRACE(Tools::TraceInfo, kName, "() SUBSCRIBE refused: " << why);
    return SendSipResponse(request, 400, "Invalid Contact");
  }
  // Load is tested before the address, sender and device lookups, so a busy server spends no work
  // on them. The response is built by hand because SendSipResponse takes no Retry-After.
  if (!CanUseThreadPoolForSub() || !CanAddSubscription()) {
    std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(request, 503);
    const int retryAfter = GetRetryAfterSub();
    response->header(sipstack::h_RetryAfter).value() = static_cast<uint32_t>(retryAfter);
    response->header(sipstack::h_RetryAfter).comment() = "Server busy";
    if (!SendSipMessage(*response)) {
      SUB_TRACE(Tools::TraceError, kName, "() Could not send SIP " << GetStatusCodeText(503) << " response!");
      return false;
    }
    SUB_TRACE(Tools::TraceInfo, kName,
              "() SEND SIP " << GetStatusCodeText(503) << " (on Subscribe, Retry-After=" << retryAfter << ")");
    return true;
  }
  Tools::SIpAddress address(0u);
  if (!GetIpAddress(request, address)) {
    SUB_TRACE(Tools::TraceError, kName, "() Could not get IP address out of SIP message!");
    return respond(404);
  }
  // Placed after GetIpAddress, which fills the address it needs, and before the sender check and
  // the device lookup, which a target on the silent list therefore does not cost.
  if (IsSilentTarget(address)) {
    SUB_TRACE(Tools::TraceInfo, kName,
              "() SUBSCRIBE refused: NOTIFYs to " << address.AsString() << " went unanswered a moment ago");
    return SendSipResponse(request, 480, "");
  }
  // Both the sender check and the device lookup below read the From URI, so its presence is
  // settled first.
  if (!request.exists(sipstack::h_From)) {
    SUB_TRACE(Tools::TraceError, kName, "() No From header found in SIP message!");
    return respond(400);
  }
  // NotAPhone and Proven go on to the device lookup. Answered means a response has already gone
  // out, so the request counts as handled and no second one may follow. Failed ends with false.
  switch (CheckUserRequest(request, request.header(sipstack::h_From).uri(), address)) {
    case UserCheck::NotAPhone:
    case UserCheck::Proven: break;
    case UserCheck::Answered: return true;
    case UserCheck::Failed: return false;
  }
  // Adopt takes over the reference that GetDevice hands out rather than adding one. It is held
  // until AddSrvSubscr has used the raw pointer.
  auto device = Tools::SRef<VkTCL::SDevice>::Adopt(GetDevice(request.header(sipstack::h_From).uri(), address, request),
                                                   VK_HERE);
  if (!device) {
    SUB_TRACE(Tools::TraceInfo, kName, "() Could not get device, e.g. not registered!");
    return respond(404);
  }
  int64_t ownerKey = 0;
  // The bounds are read under the list lock, which is released again before AddSrvSubscr takes it.
  // They still hold because only the receive thread adds subscriptions; a removal in between can
  // only lower the counts. `ownerKey` is passed on so that the subscription is counted under the
  // key that was checked.
  if (!CanAddSubscriptionOf(device.Get(), ownerKey)) {
    device.Reset(VK_HERE);
    std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(request, 503);
    response->header(sipstack::h_RetryAfter).value() = static_cast<uint32_t>(GetRetryAfterSub());
    return SendSipMessage(*response);
  }
  subscription.ResetAdopt(AddSrvSubscr(callId, package, device.Get(), address, ownerKey), VK_HERE);
  device.Reset(VK_HERE);
  // AddSrvSubscr gives null when memory runs out or the Call-ID is already listed. No response is
  // sent from here in that case.
  if (!subscription) {
    SUB_TRACE(Tools::TraceError, kName, "() Invalid pointer to server subscription object!");
    return false;
  }
  // An empty optional tells the caller to go on and queue the request to `subscription`, which is
  // set at this point.
  return std::nullopt;
}

// Checks the Event header and the Call-ID, finds or creates the subscription, then hands the
// message to its event queue. True means that the request was answered here or queued. A request
// whose Call-ID is already listed skips AdmitNewSrvSubscr and goes straight to the queue.
bool VkSIPEndpoint::ForwardReqToSrvSubscr(VkSIPMessage* message, int method) {
  static constexpr const char* kName = "VkSIPEndpoint::ForwardReqToSrvSubscr";
  sipstack::SipMessage* request = Checks::SipOf(message, VkSIPSubTraceModule(), this, kName);
  if (!request) return false;
  auto respond = [&](int code) {
    if (SendSipResponse(*request, code, "")) return true;
    SUB_TRACE(Tools::TraceError, kName, "() Could not send SIP " << GetStatusCodeText(code) << " response!");
    return false;
  };
  if (!request->exists(sipstack::h_Event)) {
    SUB_TRACE(Tools::TraceError, kName, "() SIP request does not include Event header!");
    return respond(400);
  }
  std::string package;
  try {
    package = request->header(sipstack::h_Event).value();
  } catch (const sipstack::BaseException&) {
    // "Event: ;id=1" has no package token at all.
    package.clear();
  }
  // Also reached when parsing failed above, since the catch leaves `package` empty. An absent or
  // unreadable package gets 400, while a readable one that is not supported gets 489.
  if (package.empty()) {
    SUB_TRACE(Tools::TraceError, kName, "() Event header is empty!");
    return respond(400);
  }
  if (!IsKnownEventPackage(package)) {
    SUB_TRACE(Tools::TraceWarning, kName, "() Event package '" << package << "' is not supported!");
    return respond(489);
  }
  sipstack::Data callId;
  // Without a Call-ID there is no key for the subscription list, so both failures end the routing
  // with false and no response from here.
  switch (ReadCallId(*request, callId)) {
    case CallIdRead::Missing: SUB_TRACE(Tools::TraceError, kName, "() SIP request does not include Call-ID header!"); return false;
    case CallIdRead::Empty: SUB_TRACE(Tools::TraceError, kName, "() Call-ID is empty!"); return false;
    case CallIdRead::Ok: break;
  }
  // The lookup added a reference for this function and Adopt takes it over. It keeps the
  // subscription alive up to the QueueEvent call even if EraseSrvSubscr drops both lists'
  // references meanwhile.
  auto subscription = Tools::SRef<VkSIPSrvSubscr>::Adopt(GetSrvSubscrByCallId(callId), VK_HERE);
  if (!subscription) {
    if (const std::optional<bool> answered = AdmitNewSrvSubscr(*request, callId, package, subscription))
      return *answered;
  }
  bool queued = false;
  if (method != sipstack::SUBSCRIBE) {
    SUB_TRACE(Tools::TraceError, kName, "() Could not map method to event!");
  } else {
    // The SUBSCRIBE is not processed here: the subscription receives it as an event, so `queued`
    // tells only that it was placed in the queue.
    queued = subscription->QueueEvent(new VkSIPSrvSubscrSipMsgEvent(VkSIPSrvSubscr::evtSubscribe, "evtSubscribe", message));
    if (!queued) SUB_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of server subscription object!");
  }
  return queued;
}

namespace {

// A host name as RFC 1123 allows it: labels of letters, digits and hyphens, at most 253 characters.
bool IsHostName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  // Each round takes one label, the characters from `start` up to but not including `end`. For
  // "a-1.b" the rounds cover 0 to 3 and 4 to 5, and the second ends at the size, which gives true.
  // For "a." the second round starts and ends at 2, so a trailing dot is refused as an empty
  // label.
  for (size_t start = 0;;) {
    size_t end = name.find('.', start);
    if (end == std::string::npos) end = name.size();
    // The empty-label test stands first because the tests of the first and last character need a
    // label of at least one character.
    if (end == start || end - start > 63 || name[start] == '-' || name[end - 1] == '-') return false;
    // The cast matters: std::isalnum is undefined for negative values, which a plain char can hold
    // for bytes above 127. An underscore is refused too.
    for (size_t i = start; i < end; ++i)
      if (!std::isalnum(static_cast<unsigned char>(name[i])) && name[i] != '-') return false;
    if (end == name.size()) return true;
    start = end + 1;
  }
}

// The IPv4 addresses (network order) the local hosts table gives `name`.
std::vector<uint32_t> HostsTableAddresses(const std::string& name) {
  // The file is read anew on each call, so edits to it take effect without a restart. If it cannot
  // be opened the loop does not run and the result is empty, which the caller treats as an unknown
  // name.
  std::vector<uint32_t> found;
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    // Without a '#', find gives npos and substr keeps the whole line. Blank and comment-only lines
    // then yield no first word and are skipped.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address, alias;
    if (!(words >> address)) continue;
    in_addr parsed{};
    // Only IPv4 entries parse, so IPv6 lines are passed over. A name listed on several lines
    // collects several addresses.
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) continue;
    while (words >> alias)
      if (strcasecmp(alias.c_str(), name.c_str()) == 0) found.push_back(parsed.s_addr);
  }
  return found;
}

}  // namespace

// Returns null for an acceptable Contact, otherwise a string literal with the reason, which needs
// no freeing. The reason goes to the trace only; the sender just gets "Invalid Contact".
const char* VkSIPEndpoint::CheckSubscribeContact(sipstack::SipMessage& request) {
  try {
    if (!Checks::HasContacts(request)) return nullptr;  // NOTIFYs then go where the SUBSCRIBE came from
    sipstack::NameAddr& contact = request.header(sipstack::h_Contacts).front();
    if (contact.isAllContacts()) return "Contact '*'";
    sipstack::Uri& uri = contact.uri();
    const std::string host = uri.host();
    if (host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::") return "Contact without a usable host";
    // Compared directly with `s_addr`, so it has to be in network byte order like the hosts table
    // results. Both branches below require the Contact to lead back to this source, so a SUBSCRIBE
    // cannot steer NOTIFYs to a third host.
    const uint32_t source = request.getSource().getAddress();
    in_addr literal{};
    if (inet_pton(AF_INET, host.c_str(), &literal) == 1) {
      if (literal.s_addr != source) return "Contact host is not the sender";
    } else {
      // A name is looked up once, here, in the local hosts table only: the reader asks no name
      // server about a name a stranger chose. NOTIFYs then go to the address it gave, checked as
      // a literal would be.
      if (!IsHostName(host)) return "Contact host is no host name";
      const std::string lower = Tools::ToLower(host);
      // ".invalid" has 8 characters, so "x.invalid" with 9 is compared from position 1 and
      // refused. The size test keeps `size() - 8` from wrapping around for shorter names, where
      // compare would throw std::out_of_range.
      if (lower == "invalid" || (lower.size() > 8 && lower.compare(lower.size() - 8, 8, ".invalid") == 0))
        return "Contact host is a reserved name";
      const std::vector<uint32_t> addresses = HostsTableAddresses(host);
      if (addresses.empty()) return "Contact host name not known here";
      // One match is enough: a name with several table entries passes if the sender is among them.
      if (std::find(addresses.begin(), addresses.end(), source) == addresses.end())
        return "Contact host is not the sender";
      // `uri` refers into the request, so the rewritten host stays in the message. Later readers
      // of the Contact get the checked address and have no name left to resolve.
      uri.host() = request.getSource().presentationFormat();
    }
    // Port 0 stands for a URI without a port, where SIP's default 5060 applies. With a listener on
    // 5060, a Contact naming this server without a port is therefore recognised just as one with
    // ":5060".
    const int port = uri.port() != 0 ? uri.port() : 5060;
    // Comes after the rewrite, so a host name that leads to this server is caught like a literal.
    // Otherwise the server would send its NOTIFYs to itself.
    if (uri.host() == GetLocalIpAddress().AsString() && port == GetSipListenerPort()) return "Contact is this server";
    return nullptr;
  } catch (const sipstack::BaseException&) {
    // Header parsing errors become an ordinary refusal, so a malformed Contact does not throw into
    // the routing code.
    return "Unreadable Contact";
  }
}

namespace {
uint64_t TargetKey(const Tools::SIpAddress& target) {
  // Widening to 64 bits before the shift keeps the upper half of the address. A raw address of 1
  // with port 5060 gives 65536 + 5060 = 70596. Since the port is part of the key, two phones
  // behind one address are judged separately.
  return (uint64_t{target.GetRawAddress()} << 16) | target.GetPort();
}
constexpr size_t kMaxSilentTargets = 10000;
}  // namespace

void VkSIPEndpoint::MarkSilentTarget(const Tools::SIpAddress& target) {
  const uint64_t now = VkSIPNonceStore::NowSeconds();
  Tools::SWaitAndSignal guard(silentTargetLock);
  // Expired entries are swept only once the map is full, so the usual call costs a single
  // insertion. erase returns the next iterator, which keeps the walk valid.
  if (silentTargets.size() >= kMaxSilentTargets)
    for (auto it = silentTargets.begin(); it != silentTargets.end();) it = it->second <= now ? silentTargets.erase(it) : ++it;
  // The stored value is the end time, so marking a target again restarts its period. If 10000
  // entries are still running after the sweep, nothing is stored and the map grows no further.
  if (silentTargets.size() < kMaxSilentTargets) silentTargets[TargetKey(target)] = now + kSilentTargetSeconds;
}

bool VkSIPEndpoint::IsSilentTarget(const Tools::SIpAddress& target) {
  const uint64_t now = VkSIPNonceStore::NowSeconds();
  Tools::SWaitAndSignal guard(silentTargetLock);
  auto it = silentTargets.find(TargetKey(target));
  if (it == silentTargets.end()) return false;
  // The end second itself no longer counts as silent, which agrees with the `<= now` of the sweep
  // in MarkSilentTarget. An expired entry is dropped on this lookup.
  if (it->second > now) return true;
  silentTargets.erase(it);
  return false;
}

// Sets `ownerKey` whatever the result, and compares the current counts of the device and of its
// registered owner with their bounds. Key 0 means no known owner, and then only the device bound
// applies.
bool VkSIPEndpoint::CanAddSubscriptionOf(VkTCL::SDevice* device, int64_t& ownerKey) {
  int type = 0, id = 0;
  // Type goes to the upper 32 bits and ID to the lower: type 2 with ID 7 gives 8589934599. The
  // cast to uint32_t stops a negative ID from sign-extending over the type. As ID 0 is excluded,
  // the lower half of a real key is nonzero and cannot collide with the "no owner" value.
  ownerKey = device && device->GetRegisteredEntity(type, id) == 0 && id != 0
                 ? (static_cast<int64_t>(type) << 32) | static_cast<uint32_t>(id)
                 : 0;
  size_t ofDevice = 0, ofUser = 0;
  {
    Tools::SWaitAndSignal guard(srvSubscrListLock);
    ofDevice = srvSubscrByDevice.count(device);
    if (auto it = srvSubscrPerUser.find(ownerKey); ownerKey != 0 && it != srvSubscrPerUser.end()) ofUser = it->second;
  }
  return WithinBound(deviceSubscriptionBound, ofDevice) && (ownerKey == 0 || WithinBound(userSubscriptionBound, ofUser));
}

// Enters the subscription in both lists and in the owner's count under one lock, so other holders
// of the lock see either all of it or nothing. Each list and the caller get their own reference,
// three in total; the caller has to release its one.
VkSIPSrvSubscr* VkSIPEndpoint::AddSrvSubscr(const sipstack::Data& callId, const std::string& eventPackage,
                                            VkTCL::SDevice* device, const Tools::SIpAddress& address,
                                            int64_t ownerKey) {
  Tools::SWaitAndSignal guard(srvSubscrListLock);
  auto* subscription = new (std::nothrow) VkSIPSrvSubscr(this, callId, eventPackage, device, address);
  if (!subscription) return nullptr;
  if (!srvSubscrByCallId.emplace(callId, subscription).second) {
    // The receive thread is the only creator, so a listed Call-ID here means a caller's mistake.
    delete subscription;
    return nullptr;
  }
  VK_INCREF(subscription);  // the Call-ID list's
  // The key is stored in the subscription because EraseSrvSubscr reads it back from there, not
  // from the device. The decrement thus hits the entry incremented here, even if another user is
  // registered on the device by then.
  subscription->SetOwnerKey(ownerKey);
  if (ownerKey != 0) ++srvSubscrPerUser[ownerKey];
  srvSubscrByDevice.emplace(device, subscription);
  VK_INCREF(subscription);  // the device list's
  SUB_TRACE(Tools::TraceInfo, "VkSIPEndpoint::AddSrvSubscr",
            "() Added subscription (" << static_cast<const void*>(subscription) << ", " << eventPackage << ") CID='"
                                      << callId << "', device='" << static_cast<const void*>(device)
                                      << "' to call ID/device list of server subscriptions");
  // PrintSrvSubscriptions takes srvSubscrListLock again, so the lock has to be one its holder can
  // re-enter. TermAllSrvSubscrByDev depends on this as well.
  PrintSrvSubscriptions();
  VK_INCREF(subscription);  // the caller's
  return subscription;
}

VkSIPSrvSubscr* VkSIPEndpoint::GetSrvSubscrByCallId(const sipstack::Data& callId) {
  Tools::SWaitAndSignal guard(srvSubscrListLock);
  auto it = srvSubscrByCallId.find(callId);
  if (it == srvSubscrByCallId.end() || !it->second) {
    SUB_TRACE(Tools::TraceInfo2, "VkSIPEndpoint::GetSrvSubscrByCallId",
              "() Could not find subscription '" << callId << "' in list of server subscriptions.");
    return nullptr;
  }
  // Added while the lock is held. After unlocking, EraseSrvSubscr could drop the last reference
  // before the caller had its own.
  VK_INCREF(it->second);
  return it->second;
}

// `device` has to be the one given to AddSrvSubscr, since it selects the range to search. True
// means both entries are gone. If only the Call-ID entry is found, that one is removed and its
// reference released, but the result is false. A repeated call finds nothing and changes no count.
bool VkSIPEndpoint::EraseSrvSubscr(const sipstack::Data& callId, VkTCL::SDevice* device) {
  static constexpr const char* kName = "VkSIPEndpoint::EraseSrvSubscr";
  VkSIPSrvSubscr* found = nullptr;
  bool erasedByDevice = false;
  {
    Tools::SWaitAndSignal guard(srvSubscrListLock);
    auto it = srvSubscrByCallId.find(callId);
    if (it != srvSubscrByCallId.end()) {
      found = it->second;
      srvSubscrByCallId.erase(it);
    }
    if (found && found->GetOwnerKey() != 0) {
      auto it = srvSubscrPerUser.find(found->GetOwnerKey());
      // The entry goes when its count reaches 0, so the map holds only owners that have
      // subscriptions.
      if (it != srvSubscrPerUser.end() && --it->second == 0) srvSubscrPerUser.erase(it);
    }
    if (found) {
      // A device can have several subscriptions, so the pointer picks the right one in its range.
      // The erase invalidates `d`, hence the break before the loop would advance it.
      auto range = srvSubscrByDevice.equal_range(device);
      for (auto d = range.first; d != range.second; ++d)
        if (d->second == found) {
          srvSubscrByDevice.erase(d);
          erasedByDevice = true;
          break;
        }
    }
    // Traced before the references are dropped, because GetEventPackage needs the object alive.
    if (erasedByDevice)
      SUB_TRACE(Tools::TraceInfo, kName,
                "() Erased subscription (" << static_cast<const void*>(found) << ", " << found->GetEventPackage()
                                           << ") CID='" << callId << "', device='" << static_cast<const void*>(device)
                                           << "' from call ID/device list of server subscriptions.");
    else
      SUB_TRACE(Tools::TraceInfo, kName,
                "() Could not find subscription '" << callId << "', device=" << static_cast<const void*>(device)
                                                   << ") in list of server subscriptions.");
  }
  // Outside the lock: the last reference deletes the subscription. Both are the lists' references.
  if (found) VK_DECREF(found);
  if (erasedByDevice) VK_DECREF(found);
  return erasedByDevice;
}

void VkSIPEndpoint::TermAllSrvSubscrByDev(VkTCL::SDevice* device) {
  static constexpr const char* kName = "VkSIPEndpoint::TermAllSrvSubscrByDev";
  // The references collected here let the queueing run without the lock. The pauses then hold up
  // no other user of the lists, and a subscription erased meanwhile stays valid until its event is
  // queued.
  std::vector<Tools::SRef<VkSIPSrvSubscr>> ending;
  {
    Tools::SWaitAndSignal guard(srvSubscrListLock);
    PrintSrvSubscriptions();
    auto range = srvSubscrByDevice.equal_range(device);
    for (auto it = range.first; it != range.second; ++it) {
      if (!it->second) {
        SUB_TRACE(Tools::TraceError, kName, "() Invalid pointer to subscription object!");
        continue;
      }
      ending.emplace_back(it->second, VK_HERE);
    }
  }
  // Each ends with a NOTIFY: a device with many subscriptions gets them in paced batches, not all in
  // one burst of work and packets while everyone else waits.
  constexpr size_t kBatch = 20;
  // The calling thread does the waiting. With 45 subscriptions it pauses before indexes 20 and 40,
  // 20 ms in total; with 1000 it pauses 49 times, 490 ms.
  constexpr auto kPause = std::chrono::milliseconds(10);
  for (size_t i = 0; i < ending.size(); ++i) {
    if (i > 0 && i % kBatch == 0) std::this_thread::sleep_for(kPause);
    if (!ending[i]->QueueEvent(new VkSIPSrvSubscrTerminationEvent(false)))
      SUB_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of subscription object!");
  }
}

// Works in two phases: ask each subscription to end and give them time for it, then take whatever
// is still listed out of both lists and drop the lists' references.
void VkSIPEndpoint::ClearSrvSubscrList() {
  static constexpr const char* kName = "VkSIPEndpoint::ClearSrvSubscrList";
  // Noted under the lock and used after it, so that an empty list costs no pause. The pause itself
  // runs unlocked because EraseSrvSubscr needs the lock to take finished subscriptions out.
  bool any;
  {
    Tools::SWaitAndSignal guard(srvSubscrListLock);
    SUB_TRACE(Tools::TraceInfo, kName, "() Clear list of server subscriptions...");
    any = !srvSubscrByCallId.empty();
    for (auto& entry : srvSubscrByCallId) {
      if (!entry.second) continue;
      if (!entry.second->QueueEvent(new VkSIPSrvSubscrTerminationEvent(false)))
        SUB_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of subscription object!");
    }
  }
  // The subscriptions send their last NOTIFY and leave the list meanwhile.
  if (any && srvSubscrClearPauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(srvSubscrClearPauseMs));
  std::vector<VkSIPSrvSubscr*> released;
  // Each list entry stands for one reference, so a subscription found in both lists is collected
  // twice and released twice below. Dropping duplicates here would leak a reference.
  auto takeAll = [&](auto& list) {
    for (auto& entry : list) {
      if (entry.second) released.push_back(entry.second);
      else SUB_TRACE(Tools::TraceError, kName, "() Invalid pointer to server subscription object!");
    }
    list.clear();
  };
  {
    // Both lists and the owner counts are emptied under a single hold of the lock, so they stay in
    // step. The counts must go too: a later EraseSrvSubscr finds no entry and would not lower
    // them.
    Tools::SWaitAndSignal guard(srvSubscrListLock);
    takeAll(srvSubscrByCallId);
    takeAll(srvSubscrByDevice);
    srvSubscrPerUser.clear();
  }
  // Runs after the lock is released, as the last reference deletes the subscription. StopTimer
  // comes before the release because `s` may be gone afterwards; for one collected twice it is
  // simply called twice.
  for (VkSIPSrvSubscr* s : released) {
    s->StopTimer();
    VK_DECREF(s);  // the list's reference, taken out of the cleared list
  }
}

// Finds the subscription by Call-ID, sorts the status code into one of three event classes and
// queues the response. The subscription's own state decides what follows.
bool VkSIPEndpoint::ForwardRespToSrvSubscr(VkSIPMessage* message) {
  static constexpr const char* kName = "VkSIPEndpoint::ForwardRespToSrvSubscr";
  sipstack::SipMessage* response = Checks::SipOf(message, VkSIPSubTraceModule(), this, kName);
  if (!response) return false;
  sipstack::Data callId;
  switch (ReadCallId(*response, callId)) {
    case CallIdRead::Missing: SUB_TRACE(Tools::TraceError, kName, "() SIP response does not include Call-ID header!"); return false;
    case CallIdRead::Empty: SUB_TRACE(Tools::TraceError, kName, "() Call-ID is empty!"); return false;
    case CallIdRead::Ok: break;
  }
  const int code = response->header(sipstack::h_StatusLine).statusCode();
  auto subscription = Tools::SRef<VkSIPSrvSubscr>::Adopt(GetSrvSubscrByCallId(callId), VK_HERE);
  if (!subscription) {
    SUB_TRACE(Tools::TraceInfo, kName,
              "() RECV SIP " << code << " " << response->header(sipstack::h_StatusLine).reason()
                             << " but could not find server subscription object (may be already removed).");
    // Reported as handled: an answer to a final NOTIFY can arrive after the subscription has left
    // the list, so this is no error.
    return true;
  }
  int event;
  const char* eventName;
  // 100 gives evt1xx, 202 gives evt2xx and 481 gives evt3xx4xx5xx6xx. Codes outside 100 to 699,
  // such as 99 or 700, are not queued.
  if (code >= 100 && code <= 199) {
    event = VkSIPSrvSubscr::evt1xx;
    eventName = "evt1xx";
  } else if (code >= 200 && code <= 299) {
    event = VkSIPSrvSubscr::evt2xx;
    eventName = "evt2xx";
  } else if (code >= 300 && code <= 699) {
    event = VkSIPSrvSubscr::evt3xx4xx5xx6xx;
    eventName = "evt3xx4xx5xx6xx";
  } else {
    SUB_TRACE(Tools::TraceError, kName, "() Invalid response code: " << code);
    return false;
  }
  const bool queued = subscription->QueueEvent(new VkSIPSrvSubscrSipMsgEvent(event, eventName, message));
  if (!queued) SUB_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of server subscription object!");
  return queued;
}

void VkSIPEndpoint::PrintSrvSubscriptions() {
  // Tested before locking, so the calls spread over this code cost neither the lock nor a walk of
  // the list while debug tracing is off.
  if (!Tools::TraceTest(Tools::TraceDebug, VkSIPSubTraceModule())) return;
  Tools::SWaitAndSignal guard(srvSubscrListLock);
  for (auto& [callId, s] : srvSubscrByCallId) {
    if (!s) {
      SUB_TRACE(Tools::TraceDebug, "VkSIPEndpoint::PrintSrvSubscriptions", "() Subscription: " << callId << ", invalid pointer: 0");
      continue;
    }
    SUB_TRACE(Tools::TraceDebug, "VkSIPEndpoint::PrintSrvSubscriptions",
              "() Subscription: " << static_cast<const void*>(s) << ", " << callId << ", "
                                  << s->GetSubscriberAddress().AsString() << ", " << static_cast<const void*>(s->GetDevice())
                                  << ", " << s->GetEventPackage() << ", " << (s->IsResourceList() ? "multi" : "single")
                                  << ", " << Tools::ToNarrowString(s->GetSubscriberUserId()) << ", "
                                  << Tools::ToNarrowString(s->GetResourceUserIdText()) << ", "
                                  << s->GetResourceTarvoUserId() << ", " << s->IsCallbackOnBusy());
  }
}

size_t VkSIPEndpoint::GetSrvSubscrCount() {
  Tools::SWaitAndSignal guard(srvSubscrListLock);
  return srvSubscrByCallId.size();
}

// ---- status fan-out -----------------------------------------------------------------------------------

int VkSIPEndpoint::OnUserStatusChange(VkTCL::SDevice* device, int* status) {
  // `status` has to point to at least two ints: the user ID, then the status value. The result is
  // 0 in either case, so it does not tell whether a subscription was reached.
  if (!status) return 0;
  const VkTCL::SUserStatusPair record(static_cast<uint32_t>(status[0]), status[1]);
  EP_TRACE(Tools::TraceInfo3, "VkSIPEndpoint::OnUserStatusChange",
           "(" << static_cast<const void*>(device) << ", " << record.first << ", " << record.second << ")");
  ForwUserStatToSrvSubsc(device, record);
  return 0;
}

bool VkSIPEndpoint::ForwUserStatToSrvSubsc(VkTCL::SDevice* device, const VkTCL::SUserStatusPair& status) {
  static constexpr const char* kName = "VkSIPEndpoint::ForwUserStatToSrvSubsc";
  PrintSrvSubscriptions();
  // Held for the whole walk, so no other thread can erase an entry under the iterator or release a
  // subscription in use. UserStatusChange is called directly with the lock held, so it must not
  // wait for a thread that needs this lock.
  Tools::SWaitAndSignal guard(srvSubscrListLock);
  auto range = srvSubscrByDevice.equal_range(device);
  for (auto it = range.first; it != range.second; ++it) {
    VkSIPSrvSubscr* s = it->second;
    if (!s) {
      SUB_TRACE(Tools::TraceError, kName, "() Invalid pointer to subscription object!");
      continue;
    }
    const std::string& package = s->GetEventPackage();
    // A resource list covers several users, so it gets each change and the user ID is not compared
    // here. A single presence or dialog subscription gets only changes of the user it watches: a
    // change of user 7 passes by one that watches user 8.
    if (package == EventPackagePresence && s->IsResourceList()) {
      SUB_TRACE(Tools::TraceInfo, kName,
                "() Found resource list subscription " << static_cast<const void*>(s) << ", "
                                                       << static_cast<const void*>(device) << ", " << package);
      s->UserStatusChange(status);
    } else if ((package == EventPackagePresence || package == EventPackageDialog) &&
               s->GetResourceTarvoUserId() == status.first) {
      SUB_TRACE(Tools::TraceInfo, kName,
                "() Found subscription " << static_cast<const void*>(s) << ", " << static_cast<const void*>(device)
                                         << ", " << package << " for user ID " << status.first);
      s->UserStatusChange(status);
    }
  }
  return true;
}

// Tells the subscriptions of one device that user data changed. True means the device's range was
// walked, even if it was empty or an event could not be queued; queueing failures appear in the
// trace only.
bool VkSIPEndpoint::OnUserDataChanged(VkTCL::SDevice* device, uint32_t changeId) {
  static constexpr const char* kName = "VkSIPEndpoint::OnUserDataChanged";
  if (!device) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid device pointer!");
    return false;
  }
  if (changeId == 0) {
    EP_TRACE(Tools::TraceError, kName, "() User data change ID is zero!");
    return false;
  }
  PrintSrvSubscriptions();
  Tools::SWaitAndSignal guard(srvSubscrListLock);
  auto range = srvSubscrByDevice.equal_range(device);
  for (auto it = range.first; it != range.second; ++it) {
    VkSIPSrvSubscr* s = it->second;
    if (!s) {
      SUB_TRACE(Tools::TraceError, kName, "() Invalid pointer to subscription object!");
      continue;
    }
    // Stays null for packages this news does not concern. Each matching subscription gets an event
    // object of its own, and only the EventPackageTarvo one carries the change ID.
    Tools::SEvent* event = nullptr;
    if (s->GetEventPackage() == EventPackageTarvo) event = new VkSIPSrvSubscrUserDataChangeEvent(changeId);
    else if (s->GetEventPackage() == EventPackageMessageSummary) event = new VkSIPSrvSubscrVoicemailStatusEvent();
    if (event && !s->QueueEvent(event))
      SUB_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of server subscription object!");
  }
  return true;
}

// `value` is only traced. The queued event carries no voicemail figure, so it serves purely as a
// signal to the subscription.
bool VkSIPEndpoint::OnVoicemailStatus(VkTCL::SDevice* device, int value) {
  static constexpr const char* kName = "VkSIPEndpoint::OnVoicemailStatus";
  if (!device) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid device pointer!");
    return false;
  }
  SUB_TRACE(Tools::TraceInfo3, kName, "(" << static_cast<const void*>(device) << ", " << value << ")");
  PrintSrvSubscriptions();
  Tools::SWaitAndSignal guard(srvSubscrListLock);
  auto range = srvSubscrByDevice.equal_range(device);
  for (auto it = range.first; it != range.second; ++it) {
    VkSIPSrvSubscr* s = it->second;
    if (!s) {
      SUB_TRACE(Tools::TraceError, kName, "() Invalid pointer to subscription object!");
      continue;
    }
    // The device's other subscriptions are passed over, so presence and dialog ones get no event
    // from voicemail news.
    if (s->GetEventPackage() != EventPackageMessageSummary) continue;
    if (!s->QueueEvent(new VkSIPSrvSubscrVoicemailStatusEvent()))
      SUB_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of server subscription object!");
  }
  return true;
}

// On false, `entries` is left as the caller passed it: either the body could not be obtained, or
// entries() threw before the assignment took place. On true its former content has been replaced.
bool VkSIPEndpoint::GetResourceListEntries(const sipstack::SipMessage& message,
                                           std::vector<sipstack::ResourceList::Entry>& entries) {
  sipstack::ResourceList body;
  if (!GetResourceListContent(message, body)) return false;
  try {
    entries = body.entries();
    return true;
  } catch (const sipstack::BaseException& e) {
    SUB_TRACE(Tools::TraceError, "VkSIPEndpoint::GetResourceListEntries", "() " << e.what());
    return false;
  }
}

}  // namespace VkSIP
