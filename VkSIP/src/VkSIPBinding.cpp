// The registration binding's state machine: its table, entry and leave functions, timers and the
// actions on REGISTER, un-registration, forced logoff and expiry.
#include "VkSIP/VkSIPBinding.h"

#include <climits>
#include <utility>

#include "VkSIP/VkSIPDigest.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPRegistrar.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkSIPRequestChecks.h"
#include "VkTCL/Device.h"
#include "velklib/Exception.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace VkSIP {

#define B_TRACE(level, name, text) VK_TRACE(level, VkSIPRegTraceModule(), this, 0, name, text)

namespace {
// EnterStateWaitingAuth starts its timer with this value but traces a literal 30, so a change here
// needs one there too.
constexpr int64_t kWaitAuthMs = 30000;
}

// The event holds its own reference to the message, because it is handled later from the binding's
// queue; a null message is allowed and reported by MessageOf.
VkSIPBindingSipMsgEvent::VkSIPBindingSipMsgEvent(int id, const char* name, VkSIPMessage* message)
    : VkSIPBindingEvent(id, name), message(message) {
  if (message) VK_INCREF(message);
}

VkSIPBindingSipMsgEvent::~VkSIPBindingSipMsgEvent() {
  if (message) VK_DECREF(message);
}

// Each row names a state, its enter and leave functions and five event entries, in the order
// REGISTER, unregister, forced logoff, registration expiry and FSM timeout. An action's return
// value picks the next state from the entry's list: a REGISTER in WaitingAuth that returns 0 leads
// to Registered, 1 to Unregistered and 2 to WaitingAuth. An action must therefore return less than
// the number that opens its entry. An empty entry names no action and no next state.
const VkSIPBinding::StateRecord VkSIPBinding::table[3] = {
    {"Unregistered",
     &VkSIPBinding::EnterStateUnregistered,
     nullptr,
     {
         {3, {Registered, Unregistered, WaitingAuth}, &VkSIPBinding::ActOnRegisterUnregistd},
         {2, {Unregistered, Unregistered}, &VkSIPBinding::ActionOnUnregister},
         {},
         {},
         {2, {Unregistered, Unregistered}, &VkSIPBinding::ActionOnFsmError},
     }},
    {"WaitingAuth",
     &VkSIPBinding::EnterStateWaitingAuth,
     &VkSIPBinding::LeaveStateWaitingAuth,
     {
         {3, {Registered, Unregistered, WaitingAuth}, &VkSIPBinding::ActOnRegisterWaitAuth},
         {2, {Unregistered, Unregistered}, &VkSIPBinding::ActionOnUnregister},
         {},
         {},
         {2, {Unregistered, Unregistered}, &VkSIPBinding::ActionOnFsmTimeout},
     }},
    {"Registered",
     &VkSIPBinding::EnterStateRegistered,
     &VkSIPBinding::LeaveStateRegistered,
     {
         {2, {Registered, Unregistered}, &VkSIPBinding::ActOnRegisterRegisterd},
         {2, {Unregistered, Unregistered}, &VkSIPBinding::ActionOnUnregister},
         {2, {Unregistered, Unregistered}, &VkSIPBinding::ActOnForceUserLogoff},
         {2, {Unregistered, Unregistered}, &VkSIPBinding::ActionOnRegistrExpiry},
         {2, {Registered, Unregistered}, &VkSIPBinding::ActionOnFsmError},
     }},
};

VkSIPBinding::VkSIPBinding(VkSIPEndpoint* endpoint, const std::wstring& aor, const Tools::SIpAddress& deviceAddress,
                           bool dialerModeSupported)
    : Tools::SFsm<VkSIPBinding, 3, 5>(VkSIPRegTraceModule(), 0, table, Unregistered),
      deviceAddress(deviceAddress), endpoint(endpoint), aor(aor), dialerModeSupported(dialerModeSupported) {
  registrationExpiryTimer.SetNotifier(Tools::SNotifier(new OnRegistrationExpiry_SNotifier(this)));
  fsmTimer.SetNotifier(Tools::SNotifier(new OnFsmTimeout_SNotifier(this)));
  B_TRACE(Tools::TraceInfo3, "VkSIPBinding::VkSIPBinding",
          "(" << Tools::ToNarrowString(aor) << ", " << deviceAddress.AsString() << ")");
}

VkSIPBinding::~VkSIPBinding() {
  ReleaseUserDevice();
  B_TRACE(Tools::TraceInfo3, "VkSIPBinding::~VkSIPBinding", "()");
}

// ---- queue hooks ------------------------------------------------------------------------------------

// The queue announces a new run before the end of the last one is reported when an event comes in
// between; the runs are counted so that the registrar is held once, until the last run ended.
void VkSIPBinding::OnThreadStarted() {
  VK_INCREF(this);  // the run's, given back by OnThreadStopped
  auto r = Tools::SRef<VkSIPRegistrar>::Adopt(endpoint ? endpoint->GetRegistrar() : nullptr, VK_HERE);
  {
    Tools::SWaitAndSignal guard(fieldLock);
    ++queueRuns;
    // A second run announced early finds the registrar already held; r then gives its extra
    // reference back when the function ends, after fieldLock is released. For start, start, stop,
    // stop the count goes 1, 2, 1, 0, and the registrar is let go at the last stop.
    if (!heldRegistrar) heldRegistrar = r.Detach();  // held until the last run ended
  }
}

void VkSIPBinding::OnThreadStopped() {
  Tools::SRef<VkSIPRegistrar> r;
  {
    Tools::SWaitAndSignal guard(fieldLock);
    // Moves the reference out under the lock, while the Reset below drops it outside, because
    // releasing the registrar may run its destructor, which shouldn't happen with fieldLock held.
    if (queueRuns > 0 && --queueRuns == 0) r.ResetAdopt(std::exchange(heldRegistrar, nullptr), VK_HERE);
  }
  r.Reset();
  // Comes last, because this may be the reference that keeps the object alive.
  VK_DECREF(this);  // the run's, taken by OnThreadStarted
}

void VkSIPBinding::OnCatchedExeption(Tools::SEvent* event) {
  if (!event) {
    B_TRACE(Tools::TraceError, "VkSIPBinding::OnCatchedExeption", "(" << event << ") Invalid pointer to event object!");
    return;
  }
  B_TRACE(Tools::TraceInfo, "VkSIPBinding::OnCatchedExeption",
          "(" << event << ") Event '" << (event->name ? event->name : "") << "', type=" << event->id
              << ", state=" << GetCurrentStateName());
}

// ---- timers -------------------------------------------------------------------------------------------

void VkSIPBinding::StartTimer(Tools::STimer& timer, int64_t milliseconds) {
  // The timer takes whole int milliseconds; a period beyond that waits the longest it can.
  if (milliseconds < 1) milliseconds = 1;
  if (milliseconds > INT_MAX) milliseconds = INT_MAX;
  VK_INCREF(this);  // the running timer's: given back when it is stopped or has fired
  timer = static_cast<int>(milliseconds);
}

// True means the timer was stopped before firing, so its reference is given back here. On false
// there is nothing to give back: either the timer wasn't running, or it has fired and
// OnRegistrationExpiry or OnFsmTimeout drops the reference. Doing both would release it twice.
bool VkSIPBinding::StopTimerNoWait(Tools::STimer& timer) {
  if (!timer.Stop(false)) return false;
  VK_DECREF(this);
  return true;
}

// Stops both timers with Stop(true), where the leave functions use Stop(false) through
// StopTimerNoWait. Each running timer has a reference of its own, so up to two are dropped here,
// and the caller needs another one to keep the object alive through the call.
void VkSIPBinding::StopTimer() {
  static constexpr const char* kName = "VkSIPBinding::StopTimer";
  B_TRACE(Tools::TraceInfo3, kName, "() Stopping registration expiry timer.");
  if (registrationExpiryTimer.Stop(true)) {
    B_TRACE(Tools::TraceInfo3, kName, "() Stopped registration expiry timer.");
    VK_DECREF(this);
  }
  B_TRACE(Tools::TraceInfo3, kName, "() Stopping FSM timer.");
  if (fsmTimer.Stop(true)) {
    B_TRACE(Tools::TraceInfo3, kName, "() Stopped FSM timer.");
    VK_DECREF(this);
  }
}

void VkSIPBinding::OnRegistrationExpiry() {
  static constexpr const char* kName = "VkSIPBinding::OnRegistrationExpiry";
  B_TRACE(Tools::TraceWarning, kName,
          "() Registration expiry timeout of binding '" << Tools::ToNarrowString(aor) << "' ("
                                                         << deviceAddress.AsString() << ").");
  // The timer's callback changes no state itself: it queues an event, so the table's action runs
  // in turn with REGISTER and the other events. The reference is dropped after queueing, as it may
  // be the last one.
  if (!QueueEvent(new VkSIPBindingEvent(evtRegistrationExpiry, "evtRegistrationExpiry")))
    B_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of binding object!");
  VK_DECREF(this);  // the fired timer's, taken by StartTimer
}

void VkSIPBinding::OnFsmTimeout() {
  static constexpr const char* kName = "VkSIPBinding::OnFsmTimeout";
  B_TRACE(Tools::TraceInfo, kName, "() FSM timeout, adding event to event queue.");
  if (!QueueEvent(new VkSIPBindingEvent(evtFsmTimeout, "evtFsmTimeout")))
    B_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of binding object!");
  VK_DECREF(this);  // the fired timer's, taken by StartTimer
}

// ---- entry and leave functions -------------------------------------------------------------------------

void VkSIPBinding::EnterStateUnregistered(bool changed) {
  B_TRACE(Tools::TraceInfo, "VkSIPBinding::EnterStateUnregistered",
          "(" << changed << ") Erase this binding from list of bindings.");
  // Events still waiting are dropped, since the binding is about to leave the endpoint's list. The
  // object outlives EraseBinding while the queue run holds its reference from OnThreadStarted.
  ClearQueue();
  endpoint->EraseBinding(aor, deviceAddress);
  if (HasDevice()) {
    auto held = Tools::SRef<VkTCL::SDevice>::Adopt(GetDeviceRef(), VK_HERE);
    endpoint->ReleaseBindingFromDevice(held.Get());
  }
}

void VkSIPBinding::EnterStateWaitingAuth(bool) {
  StartTimer(fsmTimer, kWaitAuthMs);
  B_TRACE(Tools::TraceInfo3, "VkSIPBinding::EnterStateWaitingAuth", "Starting FSM timer for " << 30 << " seconds.");
}

void VkSIPBinding::LeaveStateWaitingAuth() { StopTimerNoWait(fsmTimer); }

void VkSIPBinding::EnterStateRegistered(bool) {
  static constexpr const char* kName = "VkSIPBinding::EnterStateRegistered";
  const Tools::STimeInterval now = Tools::STimeInterval::Now();
  // ActOnRegisterRegisterd sets the flag for a REGISTER it challenged. The timer then runs for
  // what is left to the old deadline, so unproven requests can't prolong a registration: with 3610
  // seconds set and 1000 gone, it gets 2610. A deadline already passed gives a negative value,
  // which StartTimer raises to 1 ms, so expiry follows at once.
  if (keepExpiry) {
    keepExpiry = false;
    const int64_t left = expiryDeadline.GetMilliseconds() - now.GetMilliseconds();
    StartTimer(registrationExpiryTimer, left);
    B_TRACE(Tools::TraceInfo, kName,
            "Keeping registration expiry timer with " << (left > 0 ? left : 0) / 1000 << " seconds left.");
    return;
  }
  // Computed in 64 bits: any configured expiry gives a valid (clamped) period.
  const int64_t seconds = static_cast<int64_t>(endpoint->GetRegisterExpires()) + 10;
  // The period is the endpoint's expiry plus 10 seconds, so a refresh sent right at the end can
  // still arrive in time: 3600 gives 3610 seconds, or 3610000 ms.
  const int64_t ms = seconds * 1000;
  expiryDeadline = Tools::STimeInterval(now.GetMilliseconds() + ms);
  StartTimer(registrationExpiryTimer, ms);
  B_TRACE(Tools::TraceInfo, kName, "Starting registration expiry timer for " << seconds << " seconds.");
}

void VkSIPBinding::LeaveStateRegistered() { StopTimerNoWait(registrationExpiryTimer); }

// ---- helpers ---------------------------------------------------------------------------------------

sipstack::SipMessage* VkSIPBinding::MessageOf(Tools::SEvent* event, const char* name) {
  // The cast gives null for a null event and for one that carries no message, so both end in the
  // same error path. The pointer returned is borrowed and good as long as the event holds its
  // message.
  auto* msgEvent = dynamic_cast<VkSIPBindingSipMsgEvent*>(event);
  VkSIPMessage* holder = msgEvent ? msgEvent->GetMessage() : nullptr;
  if (!holder) {
    B_TRACE(Tools::TraceError, name, "() Invalid pointer to VkSIP message!");
    return nullptr;
  }
  if (!holder->GetSipMessage()) B_TRACE(Tools::TraceError, name, "() Invalid pointer to SIP message!");
  return holder->GetSipMessage();
}

// Runs an action's body and turns any exception into result 1. For the REGISTER actions, which use
// it, index 1 is Unregistered in the table, so a request that throws ends the binding and the
// exception doesn't reach the event queue.
template <class Fn>
unsigned VkSIPBinding::Guarded(const char* name, Fn&& body) {
  try {
    return body();
  } catch (const Tools::SAccessViolation& e) {
    B_TRACE(Tools::TraceFatal, name,
            "() ###### " << e.GetDescription() << " ###### " << (e.GetAccessKind() == Tools::SAccessViolation::Write ? "read/write" : "read")
                         << " access to: " << Tools::PointerText(e.GetAccessAddress())
                         << " thrown from: " << Tools::PointerText(e.GetAddress()));
  } catch (const Tools::SStructuredException& e) {
    B_TRACE(Tools::TraceFatal, name,
            "() ###### " << e.GetDescription() << " ###### thrown from: " << Tools::PointerText(e.GetAddress()));
  } catch (...) {
    B_TRACE(Tools::TraceError, name, "() ##### Unknown exception (e.g. from SIP stack) thrown #####");
  }
  return 1;
}

bool VkSIPBinding::IsExpiresZero(const sipstack::SipMessage& request) const {
  return Checks::ExpiresHeaderIsZero(request) || Checks::FirstContactExpiresZero(request);
}

// A REGISTER without contacts leaves the stored list as it was; one with contacts replaces it as a
// whole.
void VkSIPBinding::StoreContacts(const sipstack::SipMessage& request) {
  if (!Checks::HasContacts(request)) return;
  Tools::SWaitAndSignal guard(fieldLock);
  const auto& list = request.header(sipstack::h_Contacts);
  contacts.assign(list.begin(), list.end());
}

void VkSIPBinding::TerminateSubscriptions() {
  if (!HasDevice()) {
    B_TRACE(Tools::TraceError, "VkSIPBinding::TerminateSubscriptions", "() Invalid device pointer!");
    return;
  }
  auto held = Tools::SRef<VkTCL::SDevice>::Adopt(GetDeviceRef(), VK_HERE);
  endpoint->TermAllSrvSubscrByDev(held.Get());
}

// Returns the device with a reference the caller must give back, which is why the callers wrap it
// in SRef::Adopt. Reading and counting happen under one lock, so SetDevice can't swap the pointer
// between them.
VkTCL::SDevice* VkSIPBinding::GetDeviceRef() {
  Tools::SWaitAndSignal guard(fieldLock);
  if (device) VK_INCREF(device);
  return device;
}

bool VkSIPBinding::HasDevice() {
  Tools::SWaitAndSignal guard(fieldLock);
  return device != nullptr;
}

void VkSIPBinding::SetDevice(VkTCL::SDevice* value) {
  Tools::SWaitAndSignal guard(fieldLock);
  device = value;
}

Tools::SIpAddress VkSIPBinding::GetViaAddress() {
  Tools::SWaitAndSignal guard(fieldLock);
  return viaAddress;
}

uint32_t VkSIPBinding::GetSourceIp() {
  Tools::SWaitAndSignal guard(fieldLock);
  return source.getAddress();
}

sipstack::Tuple VkSIPBinding::GetSource() {
  Tools::SWaitAndSignal guard(fieldLock);
  return source;
}

std::vector<sipstack::NameAddr> VkSIPBinding::GetContacts() {
  Tools::SWaitAndSignal guard(fieldLock);
  return contacts;
}

void VkSIPBinding::GetDeviceStrings(std::wstring& manufacturerOut, std::wstring& productOut,
                                    std::wstring& versionOut) {
  manufacturerOut = manufacturer;
  productOut = productType;
  versionOut = firmwareVersion;
}

// ---- actions -----------------------------------------------------------------------------------------

unsigned VkSIPBinding::ActOnRegisterUnregistd(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPBinding::ActOnRegisterUnregistd";
  // Handles the first REGISTER of a binding: it notes the sender, finds the user and lets the
  // result of RegisterUserDevice decide. It returns 0 for Registered, 1 for Unregistered and 2 for
  // WaitingAuth after a challenge.
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* request = MessageOf(event, kName);
    if (!request) return 1;
    StoreContacts(*request);
    const sipstack::Data id = Checks::CallIdOf(*request);
    // Kept for ActOnRegisterWaitAuth, which uses the Call-ID to tell a new registration attempt
    // from a repeat of this one.
    if (!id.empty()) callId = id;
    {
      Tools::SWaitAndSignal guard(fieldLock);
      source = request->getSource();
    }
    // Checked before the user and device work, so an un-registration that finds no registered
    // binding gets its 200 without logging anyone in.
    if (IsExpiresZero(*request)) {
      B_TRACE(Tools::TraceInfo, kName, "() Received REGISTER message with Expires: 0 -> unregister, binding will be erased.");
      if (!Send200Ok(*request, false)) B_TRACE(Tools::TraceError, kName, "() Could not send SIP 200 OK response!");
      ReleaseUserDevice();
      return 1;
    }
    endpoint->GetTransportType(*request, transportType);
    std::wstring agent;
    GetUserAgentString(*request, agent);
    userAgentText = agent;
    isLineManager = IsDexor(agent);
    isVelkPhone = IsSIPVelkPhone();
    std::wstring id16;
    if (!GetUserId(*request, id16)) {
      B_TRACE(Tools::TraceError, kName, "() Could not get user ID out of REGISTER message!");
      // Nobody can be registered without a user; the phone is told so instead of timing out.
      endpoint->SendSipResponse(*request, 404, "");
      return 1;
    }
    // The user ID has to be in place before RegisterUserDevice below, which takes it, and
    // ActOnRegisterWaitAuth compares later requests with it. With a registrar the change goes
    // through it; without one the field is set directly.
    if (auto r = Tools::SRef<VkSIPRegistrar>::Adopt(endpoint->GetRegistrar(), VK_HERE)) {
      r->SetBindingUserId(this, id16);
    } else {
      userId = id16;
    }
    GetHeaderValues(*request);
    if (endpoint->UseNonInvite100Trying() && !endpoint->SendSipResponse(*request, 100, ""))
      B_TRACE(Tools::TraceError, kName, "() Could not send SIP 100 Trying response!");

    const int result = RegisterUserDevice(deviceAddress, userId, userAgentText, *request);
    switch (result) {
      case VkTCL::RegisterResults::Success:
        if (!Send200Ok(*request, true)) {
          B_TRACE(Tools::TraceError, kName, "() Could not send SIP 200 OK response!");
          return 1;
        }
        return 0;
      case VkTCL::RegisterResults::Failure: Send503Failure(*request); return 1;
      // A request whose answer was checked before it got here and fits this user needs no second
      // round: it goes straight to CompleteAuthentication. Anything else is challenged with 401,
      // and result 2 puts the binding in WaitingAuth, where kWaitAuthMs limits the wait.
      case VkTCL::RegisterResults::AuthenticationRequired:
        if (auto* checked = dynamic_cast<VkSIPBindingSipMsgEvent*>(event);
            checked && checked->IsAuthenticatedAs(entityType, internalUserId)) {
          B_TRACE(Tools::TraceInfo, kName, "() Authentication response checked before the binding was made");
          return CompleteAuthentication(*request, kName);
        }
        if (!Send401Unauthorized(*request)) {
          B_TRACE(Tools::TraceError, kName, "() Could not send SIP 401 Unauthorized response!");
          return 1;
        }
        return 2;
      default: Send403Forbidden(*request, RefusalWarning(result)); return 1;
    }
  });
}

unsigned VkSIPBinding::ActOnRegisterWaitAuth(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPBinding::ActOnRegisterWaitAuth";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* request = MessageOf(event, kName);
    if (!request) return 1;
    StoreContacts(*request);
    std::wstring id16;
    if (!GetUserId(*request, id16)) {
      B_TRACE(Tools::TraceError, kName, "() Could not get user ID out of REGISTER message!");
      return 1;
    }
    if (id16 != userId) {
      B_TRACE(Tools::TraceError, kName,
              "() User ID '" << Tools::ToNarrowString(id16) << "' is different to old one '"
                             << Tools::ToNarrowString(userId) << "'");
      return 1;
    }
    if (!Checks::HasAuthorization(*request)) {
      const sipstack::Data id = Checks::CallIdOf(*request);
      // A new Call-ID marks a fresh attempt, as after a phone restart, and is challenged again;
      // the same one without credentials is refused. After a challenge to Call-ID A, a bare
      // REGISTER with B gets 401 and B is remembered, and a second bare one with B gets 403.
      if (!id.empty() && id != callId) {
        callId = id;
        if (!Send401Unauthorized(*request)) {
          B_TRACE(Tools::TraceError, kName, "() Could not send SIP 401 Unauthorized response!");
          return 1;
        }
        return 2;
      }
      B_TRACE(Tools::TraceError, kName, "() No Authorization header found in SIP message!");
      Send403Forbidden(*request, "");
      return 1;
    }
    if (endpoint->UseNonInvite100Trying() && !endpoint->SendSipResponse(*request, 100, ""))
      B_TRACE(Tools::TraceError, kName, "() Could not send SIP 100 Trying response!");

    const sipstack::Auth auth = request->header(sipstack::h_Authorizations).front();
    const VkSIPDigestCredentials given = VkSIPDigestCredentials::FromAuth(auth);
    // A digest answer covers the uri it names, so one made for another uri is refused before the
    // password check. Incomplete credentials pass on to CheckDigest, whose DigestMissingParameter
    // has an answer of its own.
    if (given.complete && !given.NamesRequestUri(*request)) {
      B_TRACE(Tools::TraceError, kName,
              "() Digest uri '" << given.uri << "' differs from the Request-URI '"
                                << request->header(sipstack::h_RequestLine).uri() << "'!");
      Send400BadRequest(*request, "Digest uri differs from the Request-URI");
      return 1;
    }
    // Each failure returns 1 and so ends the binding, even where the phone gets a 401 and may try
    // again; that next REGISTER starts over from Unregistered. A wrong answer, realm or nonce gets
    // a fresh challenge, the rest a 403 or 400.
    switch (CheckDigest(auth, request->getSource(), false, kName)) {
      case DigestNoUserData:
        B_TRACE(Tools::TraceError, kName, "() Could not get user name and password!");
        Send403Forbidden(*request, "");
        return 1;
      case DigestMissingParameter:
        B_TRACE(Tools::TraceError, kName, "() Missing parameter in header 'Authorization'!");
        Send400BadRequest(*request, "Missing parameter in Authorization header");
        return 1;
      case DigestUnknownUser:
      case DigestTarvoNotAllowed:
      case DigestLockedOut: Send403Forbidden(*request, ""); return 1;
      case DigestWrongResponse:
        B_TRACE(Tools::TraceInfo, kName, "() Authentication response NOT OK!");
        Send401Unauthorized(*request);
        return 1;
      case DigestWrongRealm:
      case DigestNonceRefused: Send401Unauthorized(*request); return 1;
      case DigestStale: Send401Unauthorized(*request, true); return 1;
      case DigestValid: break;
    }
    B_TRACE(Tools::TraceInfo, kName, "() Authentication response OK!");
    return CompleteAuthentication(*request, kName);
  });
}

// Last step of both ways to log in with a password: the answer checked in WaitingAuth, or the one
// checked before the binding was made. It returns 0 for Registered or 1 for Unregistered, which
// fits the next-state lists of both callers.
unsigned VkSIPBinding::CompleteAuthentication(const sipstack::SipMessage& request, const char* kName) {
  auto held = Tools::SRef<VkTCL::SDevice>::Adopt(GetDeviceRef(), VK_HERE);
  if (!held) {
    B_TRACE(Tools::TraceError, kName, "() Invalid device pointer!");
    return 1;
  }
  if (!isLineManager) {
    std::wstring agent;
    // A request without a User-Agent keeps the text of the earlier REGISTER, as a line manager
    // does. The version is set before AuthSucceeded below, so the device has it by then.
    if (GetUserAgentString(request, agent) && !agent.empty()) {
      held->SetVersion(agent);
      userAgentText = agent;
    }
  }
  const int result = held->AuthSucceeded();
  held.Reset(VK_HERE);
  if (result == VkTCL::RegisterResults::Success) {
    passwordLogin = true;
    if (!Send200Ok(request, true)) {
      B_TRACE(Tools::TraceError, kName, "() Could not send SIP 200 OK response!");
      return 1;
    }
    return 0;
  }
  B_TRACE(Tools::TraceError, kName,
          "() Error at AuthenticationSucceeded for device " << deviceAddress.AsString() << " with user ID '"
                                                            << Tools::ToNarrowString(userId) << "' ("
                                                            << Tools::ToNarrowString(VkTCL::RegisterResultName(result))
                                                            << ")");
  Send403Forbidden(request, RefusalWarning(result));
  return 1;
}

const char* VkSIPBinding::RefusalWarning(int result) {
  switch (result) {
    case VkTCL::RegisterResults::UserAmbiguous: return "user ambiguous";
    case VkTCL::RegisterResults::AccessDenied: return "access denied";
    case VkTCL::RegisterResults::UserAlreadyRegistered: return "user already registered";
    case VkTCL::RegisterResults::AccountDisabled: return "account disabled";
    default: return "";
  }
}

unsigned VkSIPBinding::ActOnRegisterRegisterd(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPBinding::ActOnRegisterRegisterd";
  return Guarded(kName, [&]() -> unsigned {
    sipstack::SipMessage* request = MessageOf(event, kName);
    if (!request) return 1;
    const sipstack::Tuple& from = request->getSource();
    const bool expiresZero = IsExpiresZero(*request);
    sipstack::Tuple stored;
    {
      Tools::SWaitAndSignal guard(fieldLock);
      stored = source;
    }
    const bool sameAddress = from.getAddress() == stored.getAddress();
    // A registration made with the user's password is refreshed, changed or ended only with it (the
    // registrar checked the answer, or challenged, before the REGISTER came here); one made without
    // still needs the credentials from another host: a forged Via or Contact alone must not log a
    // phone off.
    auto* checked = dynamic_cast<VkSIPBindingSipMsgEvent*>(event);
    const bool proven = checked && checked->IsAuthenticatedAs(entityType, internalUserId);
    // The condition holds two cases. After a password login the address doesn't matter: without a
    // checked answer the request is challenged. Otherwise a request from the registered address
    // passes without credentials, and CheckCredentials is asked just for another address.
    if (passwordLogin ? !proven : !sameAddress && CheckCredentials(*request) != ValidCredentials) {
      B_TRACE(Tools::TraceInfo, kName,
              "() REGISTER (source " << from << ", registered from " << stored
                                     << ") without valid credentials of the user -> challenge");
      // Result 0 below keeps the phone registered, and this flag makes EnterStateRegistered keep
      // the old deadline instead of starting a full period.
      keepExpiry = true;
      if (!Send401Unauthorized(*request))
        B_TRACE(Tools::TraceError, kName, "() Could not send SIP 401 Unauthorized response!");
      return 0;
    }
    // The subscriptions are ended here while the device is still linked; after result 1,
    // EnterStateUnregistered erases the binding and releases the device. The binding ends even if
    // the 200 couldn't be sent.
    if (expiresZero) {
      B_TRACE(Tools::TraceInfo, kName, "() Received REGISTER message with Expires: 0 -> unregister, binding will be erased.");
      if (Send200Ok(*request, false)) {
        B_TRACE(Tools::TraceInfo, kName,
                "() Unregister was received and therefore all associated subscriptions will be terminated.");
        TerminateSubscriptions();
      } else {
        B_TRACE(Tools::TraceError, kName, "() Could not send SIP 200 OK response!");
      }
      return 1;
    }
    if (sameAddress) {
      StoreContacts(*request);
      {
        // A phone that reconnected comes from another port: the latest REGISTER's connection counts.
        Tools::SWaitAndSignal guard(fieldLock);
        source = from;
      }
      if (!Send200Ok(*request, true)) {
        B_TRACE(Tools::TraceError, kName, "() Could not send SIP 200 OK response!");
        return 1;
      }
      if (auto held = Tools::SRef<VkTCL::SDevice>::Adopt(GetDeviceRef(), VK_HERE)) held->ReRegistered();
      return 0;
    }
    // Reached with valid credentials but from another address. The binding isn't moved: it ends
    // with a 404 and its subscriptions are terminated, so the phone has to register anew from
    // where it is now.
    B_TRACE(Tools::TraceInfo, kName,
            "() Unregister client because of source IP change (old=" << stored << ", new=" << from
                                                                      << ") - terminate all subscriptions!");
    if (!endpoint->SendSipResponse(*request, 404, "Not Found - source IP changed"))
      B_TRACE(Tools::TraceError, kName, "() Could not send SIP 404 response!");
    if (HasDevice()) TerminateSubscriptions();
    return 1;
  });
}

// Does no work beyond the trace: both results lead to Unregistered, and EnterStateUnregistered
// erases the binding and releases the device.
unsigned VkSIPBinding::ActionOnUnregister(Tools::SEvent*) {
  B_TRACE(Tools::TraceInfo, "VkSIPBinding::ActionOnUnregister", "() Unregister binding '" << Tools::ToNarrowString(aor) << "'");
  return 0;
}

unsigned VkSIPBinding::ActOnForceUserLogoff(Tools::SEvent*) {
  B_TRACE(Tools::TraceInfo, "VkSIPBinding::ActOnForceUserLogoff", "() Forced logoff of binding '" << Tools::ToNarrowString(aor) << "'");
  return 0;
}

unsigned VkSIPBinding::ActionOnRegistrExpiry(Tools::SEvent*) {
  static constexpr const char* kName = "VkSIPBinding::ActionOnRegistrExpiry";
  B_TRACE(Tools::TraceInfo, kName,
          "() The registration timed out and therefore all associated subscriptions will be terminated.");
  // The call and the subscriptions are ended here because entering Unregistered releases the
  // device they are found by. A missing device gives result 1, which leads to Unregistered as
  // well, so the binding goes either way.
  auto held = Tools::SRef<VkTCL::SDevice>::Adopt(GetDeviceRef(), VK_HERE);
  if (!held) {
    B_TRACE(Tools::TraceError, kName, "() Invalid device pointer!");
    return 1;
  }
  endpoint->CancelCall(held.Get());
  endpoint->TermAllSrvSubscrByDev(held.Get());
  return 0;
}

// The table names this action for WaitingAuth, when no usable answer came within 30 seconds; both
// results lead to Unregistered.
unsigned VkSIPBinding::ActionOnFsmTimeout(Tools::SEvent*) {
  B_TRACE(Tools::TraceWarning, "VkSIPBinding::ActionOnFsmTimeout", "() ### FSM timeout in state " << GetCurrentStateName());
  return 0;
}

// Result 0 keeps the state in the two rows that name this action: Unregistered stays Unregistered
// and Registered stays Registered. An FSM timeout can still get here when it was queued just
// before LeaveStateWaitingAuth tried to stop the timer.
unsigned VkSIPBinding::ActionOnFsmError(Tools::SEvent* event) {
  B_TRACE(Tools::TraceError, "VkSIPBinding::ActionOnFsmError",
          "() ###### Unexpected event " << (event && event->name ? event->name : "") << " in state "
                                        << GetCurrentStateName() << ". ######");
  return 0;
}

}  // namespace VkSIP
