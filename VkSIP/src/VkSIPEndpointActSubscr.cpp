// The client subscriptions of SIP links: their list by Call-ID, the routing of NOTIFYs and of the
// responses to their SUBSCRIBEs, and their ending in bulk.
#include "VkSIP/VkSIPActSubscr.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPLink.h"
#include "VkSIP/VkSIPMessage.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkSIPRequestChecks.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace VkSIP {

// Matches NOTIFYs and responses to SUBSCRIBEs with a client subscription by Call-ID and turns them
// into events on its queue. The list behind this is guarded by actSubscrListLock and owns a
// reference per entry, and lookups add another for their caller. Ending subscriptions, for one
// device or for the whole list, also goes through the queues, by an unsubscribe event. Erasing and
// clearing give the list's references back after the lock is released.
#define SUB_TRACE(level, name, text) VK_TRACE(level, VkSIPSubTraceModule(), this, 0, name, text)

// Checks the Event header first, then the Call-ID, then looks for the subscription. True means
// that the request was queued or that an error response went out for it, so true alone does not
// tell that a subscription got the message.
bool VkSIPEndpoint::ForwardReqToActSubscr(VkSIPMessage* message, int method) {
  static constexpr const char* kName = "VkSIPEndpoint::ForwardReqToActSubscr";
  sipstack::SipMessage* request = Checks::SipOf(message, VkSIPSubTraceModule(), this, kName);
  if (!request) return false;
  // Sends an error response and turns its success into the method's result. An empty reason is
  // passed on as it is, and the trace then shows the standard phrase for the code.
  auto respond = [&](int code, const std::string& reason) {
    if (SendSipResponse(*request, code, reason)) return true;
    SUB_TRACE(Tools::TraceError, kName,
              "() Could not send SIP " << code << " " << (reason.empty() ? GetReasonPhrase(code) : reason)
                                       << " response!");
    return false;
  };
  if (!request->exists(sipstack::h_Event)) {
    SUB_TRACE(Tools::TraceError, kName, "() SIP request does not include Event header!");
    return respond(400, "");
  }
  std::string package;
  // Reading the value may throw when the header does not parse. Clearing package sends that case
  // down the same path as an empty header, which is answered with 400.
  try {
    package = request->header(sipstack::h_Event).value();
  } catch (const sipstack::BaseException&) {
    package.clear();
  }
  if (package.empty()) {
    SUB_TRACE(Tools::TraceError, kName, "() Event header is empty!");
    return respond(400, "");
  }
  // Tested before the subscription lookup, so an unknown package gets 489 even when its Call-ID
  // belongs to a listed subscription.
  if (!IsKnownEventPackage(package)) {
    SUB_TRACE(Tools::TraceWarning, kName, "() Event package '" << package << "' is not supported!");
    return respond(489, "");
  }
  // Without a usable Call-ID no response is sent from here; the caller just gets false.
  if (!request->exists(sipstack::h_CallId)) {
    SUB_TRACE(Tools::TraceError, kName, "() SIP request does not include Call-ID header!");
    return false;
  }
  const std::string callId = request->header(sipstack::h_CallId).value();
  if (callId.empty()) {
    SUB_TRACE(Tools::TraceError, kName, "() Call-ID is empty!");
    return false;
  }
  // Takes over the reference added by GetActSubscr, so the subscription stays alive until this
  // method returns even if it is erased from the list meanwhile.
  auto subscription = Tools::SRef<VkSIPActSubscr>::Adopt(GetActSubscr(callId), VK_HERE);
  if (!subscription) {
    SUB_TRACE(Tools::TraceWarning, kName, "() Could not find client subscription object!");
    return respond(481, "Subscription does not exist");
  }
  bool queued = false;
  // Other methods pass the same checks as a NOTIFY but have no event, so they leave with false and
  // without a response.
  if (method != sipstack::NOTIFY) {
    SUB_TRACE(Tools::TraceError, kName, "() Could not map method to event!");
  } else {
    queued = subscription->QueueEvent(new VkSIPActSubscrSipMsgEvent(VkSIPActSubscr::evtNotify, "evtNotify", message));
    if (!queued) SUB_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of client subscription object!");
  }
  return queued;
}

bool VkSIPEndpoint::ForwardRespToActSubscr(VkSIPMessage* message) {
  static constexpr const char* kName = "VkSIPEndpoint::ForwardRespToActSubscr";
  sipstack::SipMessage* response = Checks::SipOf(message, VkSIPSubTraceModule(), this, kName);
  if (!response) return false;
  if (!response->exists(sipstack::h_CallId)) {
    SUB_TRACE(Tools::TraceError, kName, "() SIP response does not include Call-ID header!");
    return false;
  }
  const std::string callId = response->header(sipstack::h_CallId).value();
  if (callId.empty()) {
    SUB_TRACE(Tools::TraceError, kName, "() Call-ID is empty!");
    return false;
  }
  auto subscription = Tools::SRef<VkSIPActSubscr>::Adopt(GetActSubscr(callId), VK_HERE);
  // A response may arrive after its subscription was erased. It then concerns nobody and counts as
  // handled.
  if (!subscription) {
    SUB_TRACE(Tools::TraceInfo, kName, "() Could not find client subscription object!");
    return true;
  }
  const int code = response->header(sipstack::h_StatusLine).statusCode();
  int event = -1;
  const char* eventName = nullptr;
  bool handled = true;
  // The whole 2xx range is a success here, so 202 gives evt2xx. 401 and 407 are tested before the
  // range 300 to 699 that contains them, while 302 and 503 share one event. A 183 matches no
  // branch and gives false.
  if (code >= 200 && code <= 299) {
    event = VkSIPActSubscr::evt2xx;
    eventName = "evt2xx";
  } else if (code == 401 || code == 407) {
    event = VkSIPActSubscr::evt401or407;
    eventName = "evt401or407";
  } else if (code >= 300 && code <= 699) {
    event = VkSIPActSubscr::evt3xx4xx5xx6xx;
    eventName = "evt3xx4xx5xx6xx";
  } else if (code == 100) {
    SUB_TRACE(Tools::TraceInfo, kName,
              "() No further handling of received SIP " << GetStatusCodeText(code) << " on SUBSCRIBE request!");
  } else {
    SUB_TRACE(Tools::TraceError, kName, "() Unexpected response code: " << code);
    handled = false;
  }
  // A 100 leaves event at -1 and handled at true, so it returns as handled without anything being
  // queued.
  if (event >= 0) {
    handled = subscription->QueueEvent(new VkSIPActSubscrSipMsgEvent(event, eventName, message));
    if (!handled) SUB_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of client subscription object!");
  }
  return handled;
}

// Creates a subscription and lists it under the Call-ID it gives itself. The caller gets a
// reference of its own besides the list's and has to give it back. Failed allocation and a Call-ID
// that is already listed both return nullptr.
VkSIPActSubscr* VkSIPEndpoint::AddActSubscr(VkSIPLink* link, const std::string& eventPackage,
                                            const Tools::SIpAddress& address) {
  Tools::SWaitAndSignal guard(actSubscrListLock);
  auto* subscription = new (std::nothrow) VkSIPActSubscr(this, link, eventPackage, address);
  if (!subscription) return nullptr;
  if (!actSubscrByCallId.emplace(subscription->GetCallId(), subscription).second) {
    // No reference has been counted at this point, so the object is deleted directly and the entry
    // already listed stays as it is.
    delete subscription;
    return nullptr;
  }
  VK_INCREF(subscription);  // the list's
  SUB_TRACE(Tools::TraceInfo, "VkSIPEndpoint::AddActSubscr",
            "() Added subscription '" << subscription->GetCallId() << "' (" << address.AsString()
                                      << ") to list of client subscription!");
  // PrintActSubscriptions takes actSubscrListLock again while the guard above holds it, so that
  // lock has to remain re-entrant for its own thread.
  PrintActSubscriptions();
  VK_INCREF(subscription);  // the caller's
  return subscription;
}

VkSIPActSubscr* VkSIPEndpoint::GetActSubscr(const std::string& callId) {
  Tools::SWaitAndSignal guard(actSubscrListLock);
  auto it = actSubscrByCallId.find(callId);
  if (it == actSubscrByCallId.end() || !it->second) {
    SUB_TRACE(Tools::TraceInfo, "VkSIPEndpoint::GetActSubscr",
              "() Could not find subscription '" << callId << "' in list of client subscriptions.");
    return nullptr;
  }
  VK_INCREF(it->second);
  return it->second;
}

// Searches entry by entry, because the list is keyed by Call-ID. The first subscription matching
// both package and address wins and is returned with a reference for the caller.
VkSIPActSubscr* VkSIPEndpoint::GetActSubscrByAOR(const std::string& eventPackage, const std::wstring& aor) {
  Tools::SWaitAndSignal guard(actSubscrListLock);
  for (auto& [callId, s] : actSubscrByCallId) {
    if (!s) {
      SUB_TRACE(Tools::TraceError, "VkSIPEndpoint::GetActSubscrByAOR", "() Invalid pointer to subscription object!");
      continue;
    }
    if (s->GetEventPackage() == eventPackage && s->GetAor() == aor) {
      VK_INCREF(s);
      return s;
    }
  }
  return nullptr;
}

// Appends to list, adding a reference per match, which ReleaseActSubscrList gives back. The result
// tells whether list holds something at the end, so pass an empty one to learn whether there were
// matches.
bool VkSIPEndpoint::GetActSubscrListByDev(std::vector<VkSIPActSubscr*>& list, const std::string& eventPackage,
                                          VkSIPLink* link) {
  if (!link) return false;
  Tools::SWaitAndSignal guard(actSubscrListLock);
  for (auto& [callId, s] : actSubscrByCallId) {
    if (!s) {
      SUB_TRACE(Tools::TraceError, "VkSIPEndpoint::GetActSubscrListByDev", "() Invalid pointer to subscription object!");
      continue;
    }
    if (s->GetEventPackage() == eventPackage && s->GetLink() == link) {
      VK_INCREF(s);
      list.push_back(s);
    }
  }
  return !list.empty();
}

// Needs no list lock, since it touches just the caller's vector and the references held through
// it. Clearing the vector keeps the pointers from being released twice.
void VkSIPEndpoint::ReleaseActSubscrList(std::vector<VkSIPActSubscr*>& list) {
  for (VkSIPActSubscr* s : list)
    if (s) VK_DECREF(s);
  list.clear();
}

void VkSIPEndpoint::EraseActSubscr(const std::string& callId) {
  static constexpr const char* kName = "VkSIPEndpoint::EraseActSubscr";
  // Carries the pointer out of the locked block, so a destructor run by the last reference does
  // not run under actSubscrListLock.
  VkSIPActSubscr* erased = nullptr;
  {
    Tools::SWaitAndSignal guard(actSubscrListLock);
    auto it = actSubscrByCallId.find(callId);
    if (it == actSubscrByCallId.end()) {
      SUB_TRACE(Tools::TraceInfo, kName,
                "() Could not find subscription with Call-ID '" << callId << "' in list of client subscriptions!");
      return;
    }
    erased = it->second;
    actSubscrByCallId.erase(it);
    SUB_TRACE(Tools::TraceInfo, kName,
              "() Erased subscription with Call-ID '" << callId << "' from list of client subscriptions.");
  }
  if (erased) VK_DECREF(erased);  // the list's reference, taken out of it above
}

// Asks the subscriptions of one device to end but leaves them in the list, so later messages with
// their Call-ID still find them until EraseActSubscr is called.
void VkSIPEndpoint::UnsubAllActSubscrByDev(VkTCL::SDevice* device) {
  static constexpr const char* kName = "VkSIPEndpoint::UnsubAllActSubscrByDev";
  Tools::SWaitAndSignal guard(actSubscrListLock);
  for (auto& [callId, s] : actSubscrByCallId) {
    if (!s) {
      SUB_TRACE(Tools::TraceError, kName, "() Invalid pointer to subscription object!");
      continue;
    }
    // Compares base class pointers, because the caller knows the link just as a gatekeeper device.
    if (static_cast<VkTCL::SDevice*>(s->GetLink()) != device) continue;
    if (!s->QueueEvent(new VkSIPActSubscrUnsubscribeEvent(false)))
      SUB_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of subscription object!");
  }
}

void VkSIPEndpoint::ClearActSubscrList() {
  static constexpr const char* kName = "VkSIPEndpoint::ClearActSubscrList";
  std::vector<VkSIPActSubscr*> released;
  {
    Tools::SWaitAndSignal guard(actSubscrListLock);
    SUB_TRACE(Tools::TraceInfo, kName, "() Clear list of client subscriptions...");
    for (auto& [callId, s] : actSubscrByCallId) {
      if (!s) {
        SUB_TRACE(Tools::TraceError, kName, "() Invalid pointer to client subscription object!");
        continue;
      }
      // Queued while the list's reference still keeps the subscription alive. A failure is traced,
      // and the entry leaves the list all the same.
      if (!s->QueueEvent(new VkSIPActSubscrUnsubscribeEvent(false)))
        SUB_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of subscription object!");
      released.push_back(s);
    }
    actSubscrByCallId.clear();
  }
  // A subscription whose unsubscribe is still queued lives on through its queue's reference.
  for (VkSIPActSubscr* s : released) {
    // The timer is stopped before the reference goes, because the object may be deleted by the
    // decrement on the next line.
    s->StopTimer();
    VK_DECREF(s);  // the list's reference, taken out of the cleared list
  }
}

void VkSIPEndpoint::PrintActSubscriptions() {
  // Tested first, so that without this trace level neither the lock is taken nor the list walked.
  if (!Tools::TraceTest(Tools::TraceInfo3, VkSIPSubTraceModule())) return;
  Tools::SWaitAndSignal guard(actSubscrListLock);
  for (auto& [callId, s] : actSubscrByCallId) {
    if (!s) continue;
    SUB_TRACE(Tools::TraceInfo3, "VkSIPEndpoint::PrintActSubscriptions",
              "() Subscription: " << static_cast<const void*>(s) << ", " << callId << ", " << s->GetEventPackage() << ", "
                                  << Tools::ToNarrowString(s->GetAor()) << ", " << s->GetLocalAddress().AsString() << ", "
                                  << static_cast<const void*>(s->GetLink()) << ", " << s->IsCallbackOnBusy());
  }
}

size_t VkSIPEndpoint::GetActSubscrCount() {
  Tools::SWaitAndSignal guard(actSubscrListLock);
  return actSubscrByCallId.size();
}

}  // namespace VkSIP
