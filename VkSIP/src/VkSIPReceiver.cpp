/*
 * Runs the thread that drives the SIP stack and hands each received message to whatever serves it.
 * Main repeats RunPass until the endpoint shuts down or a serious exception ends the loop; a pass
 * lets the stack work, waits on its sockets and then takes a limited batch of messages.
 * HandleSipMessage rewrites the addresses first and then routes requests by method and responses
 * by the method in CSeq. Calls, subscriptions and registrations are served through the endpoint,
 * while OPTIONS and refusals are answered directly. Handlers report failure by returning false,
 * which is traced and does not stop the thread.
 */
#include "VkSIP/VkSIPReceiver.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPMessage.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "sipstack/BaseException.h"
#include "sipstack/FdSet.h"
#include "sipstack/Helper.h"
#include "sipstack/SelectInterruptor.h"
#include "sipstack/SipStack.h"
#include "velklib/Exception.h"
#include "velklib/Ref.h"
#include "velklib/Trace.h"

namespace VkSIP {

namespace {

// Shared by all receivers and consumed by the first pass that sees it. It is atomic because the
// thread that sets it need not be the receiver thread.
std::atomic<int> injectedFault{0};

// Both macros use this, so they work only in member functions and in lambdas that capture it.
// Registration traffic has a trace module of its own.
#define RCV_TRACE(level, name, text) VK_TRACE(level, VkSIPTraceModule(), this, 0, name, text)
#define REG_TRACE(level, name, text) VK_TRACE(level, VkSIPRegTraceModule(), this, 0, name, text)

// A stack exception made on purpose for the fault test.
class InjectedStackException : public sipstack::BaseException {
public:
  InjectedStackException() : sipstack::BaseException("injected", __FILE__, __LINE__) {}
  const char* name() const noexcept override { return "InjectedStackException"; }
};

// Serves the trace texts. The results are string literals, so callers may keep the pointer, and a
// value not listed gives "UNKNOWN" rather than null.
const char* MethodName(int method) {
  switch (method) {
    case sipstack::ACK: return "ACK";
    case sipstack::BYE: return "BYE";
    case sipstack::CANCEL: return "CANCEL";
    case sipstack::INVITE: return "INVITE";
    case sipstack::NOTIFY: return "NOTIFY";
    case sipstack::OPTIONS: return "OPTIONS";
    case sipstack::REFER: return "REFER";
    case sipstack::REGISTER: return "REGISTER";
    case sipstack::SUBSCRIBE: return "SUBSCRIBE";
    case sipstack::RESPONSE: return "RESPONSE";
    case sipstack::MESSAGE: return "MESSAGE";
    case sipstack::INFO: return "INFO";
    case sipstack::PRACK: return "PRACK";
    case sipstack::PUBLISH: return "PUBLISH";
    case sipstack::SERVICE: return "SERVICE";
    case sipstack::UPDATE: return "UPDATE";
    default: return "UNKNOWN";
  }
}

}  // namespace

// Lets a handler cover both failures, no wrapper and a wrapper without a message, with a single
// null test. The name passed in is the caller's, so the trace points at the handler concerned.
sipstack::SipMessage* VkSIPReceiver::CheckHolder(VkSIPMessage* message, const char* name) {
  if (!message) {
    RCV_TRACE(Tools::TraceError, name, "() Invalid pointer to VkSIP message!");
    return nullptr;
  }
  if (!message->GetSipMessage()) RCV_TRACE(Tools::TraceError, name, "() Invalid pointer to SIP message!");
  return message->GetSipMessage();
}

// Returns 1 for a call, 0 for a subscription and -1 if neither can be decided, in which case the
// reason is already traced. "Event: refer" gives 1 and "Event: presence" gives 0; without an Event
// header, a Call-ID the endpoint knows as a call gives 1. It serves NOTIFY requests and the
// responses to them alike.
int VkSIPReceiver::NotifyTarget(const sipstack::SipMessage& sip, const char* name) {
  // A transfer's progress belongs to its call; other packages to the subscriptions; without an
  // Event header the Call-ID decides.
  if (sip.exists(sipstack::h_Event)) return sip.header(sipstack::h_Event).value() == "refer" ? 1 : 0;
  if (!sip.exists(sipstack::h_CallId)) {
    RCV_TRACE(Tools::TraceError, name, "() No CallID header found in SIP message!");
    return -1;
  }
  const sipstack::Data callId = sip.header(sipstack::h_CallId).value();
  if (callId.empty()) {
    RCV_TRACE(Tools::TraceError, name, "() Call-ID is empty!");
    return -1;
  }
  return endpoint->HasCall(callId) ? 1 : 0;
}

// Kind 1 costs the receiver one pass, as Main carries on after a stack exception. Kinds 2 and 3
// end its loop and lead to a restart. A second call before the next pass replaces the first kind.
void VkSIPReceiver::InjectFault(int kind) { injectedFault.store(kind); }

VkSIPReceiver::VkSIPReceiver(VkSIPEndpoint* endpoint, sipstack::SipStack* stack,
                             sipstack::SelectInterruptor* interruptor)
    : Tools::SThread(30000, Tools::SThread::OwnerDeletes, Tools::SThread::PriorityAboveNormal),
      endpoint(endpoint), interruptor(interruptor), stack(stack) {
  RCV_TRACE(Tools::TraceInfo3, "VkSIPReceiver::VkSIPReceiver", "()");
  // Must stay the last step: once resumed, the thread can enter Main, which uses the pointers set
  // above.
  Resume();
}

VkSIPReceiver::~VkSIPReceiver() { RCV_TRACE(Tools::TraceInfo3, "VkSIPReceiver::~VkSIPReceiver", "()"); }

void VkSIPReceiver::RunPass() {
  // Reading and clearing in one step makes the fault fire once. If the value stayed set, the
  // restarted receiver would fail again on its first pass.
  switch (injectedFault.exchange(0)) {
    case 1: throw InjectedStackException();
    case 2: throw Tools::SAccessViolation();
    case 3: throw 42;
    default: break;
  }
  // The first call passes no ready sockets, so the stack can do its pending work before it is
  // asked for its descriptors and its next due time.
  sipstack::FdSet empty;
  stack->process(empty);
  sipstack::FdSet fdset;
  interruptor->buildFdSet(fdset);
  stack->buildFdSet(fdset);
  // The wait is capped so that the loop looks at the shutdown flag about once a second even if no
  // wake-up comes: 5000 ms becomes 1000, while 20 ms stays 20.
  long t = static_cast<long>(stack->getTimeTillNextProcessMS());
  if (t > 1000) t = 1000;
  // Messages left over from the last pass must not wait for the select to time out, nor a stop asked
  // for while this pass ran (its wake-up may have come before the interruptor was armed again).
  if (stack->hasMessage() || endpoint->IsShuttingDown()) t = 0;
  // A negative result skips both branches below, but messages already queued are still fetched in
  // this pass.
  const int ready = fdset.selectMilliSeconds(t);
  // With no descriptors and no wait, select returns at once, and the short sleep keeps the loop
  // from using a whole processor core.
  if (ready == 0 && t == 0 && fdset.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } else if (ready >= 0) {
    // The stack drains its own interruptor; draining it twice would cost a failing read.
    if (interruptor != &stack->getInterruptor()) interruptor->process(fdset);
    stack->process(fdset);
  }
  endpoint->CountOverloadRefusals();
  // Many messages a pass: the pass's own costs (two process calls, a select) are not paid for each
  // one. A stop is seen between two messages.
  for (int i = 0; i < kMessagesPerPass && !endpoint->IsShuttingDown(); ++i) {
    sipstack::SipMessage* received = stack->receive();
    if (!received) return;
    // The reference lasts until the end of this iteration, so the raw pointer stays valid
    // throughout the handling. The result is ignored because HandleSipMessage has already traced
    // any failure.
    Tools::SRef<VkSIPMessage> holder(new VkSIPMessage(received), VK_HERE);
    HandleSipMessage(holder.Get());
  }
}

void VkSIPReceiver::Main() {
  static constexpr const char* kName = "VkSIPReceiver::Main";
  RCV_TRACE(Tools::TraceInfo, kName, "() Started SIP receiver thread.");
  bool failed = false;
  while (!failed && !endpoint->IsShuttingDown()) {
    try {
      RunPass();
    } catch (const sipstack::BaseException&) {
      // The failed flag stays false here, so a stack exception ends just this pass and the loop
      // goes on. The two handlers below set it, which leaves the loop and leads to a restart.
      RCV_TRACE(Tools::TraceError, kName, "() SIP stack exception thrown, discard message!");
    } catch (const Tools::SStructuredException& e) {
      RCV_TRACE(Tools::TraceFatal, kName, "() ###### " << e.GetDescription());
      failed = true;
    } catch (...) {
      RCV_TRACE(Tools::TraceError, kName, "() ##### Unknown exception thrown #####");
      failed = true;
    }
  }
  RCV_TRACE(Tools::TraceInfo, kName, "() Stopped SIP receiver thread.");
  // A loop that ended because of a shutdown must not ask for a new thread.
  if (endpoint->IsShuttingDown()) return;
  // The length of the pause comes from the endpoint. A delay of 5000 ms is slept as 100 slices of
  // 50 ms, with the shutdown flag read before each one.
  RCV_TRACE(Tools::TraceInfo, kName, "() Trying to restart SIP receiver thread in 5 seconds...");
  // Sleep in slices so that a clean-up meanwhile does not wait for the whole pause.
  for (int waited = 0; waited < endpoint->GetReceiverRestartDelayMs() && !endpoint->IsShuttingDown(); waited += 50)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The thread does not restart itself: it leaves that to the endpoint and then ends. This point
  // is also reached when a shutdown cuts the pause short.
  endpoint->ScheduleReceiverRestart();
}

// True means that the message was routed without an exception, even if its handler reported an
// error. Exceptions are caught here so that one bad message does not reach Main, where an unknown
// exception would end the thread.
bool VkSIPReceiver::HandleSipMessage(VkSIPMessage* message) {
  static constexpr const char* kName = "VkSIPReceiver::HandleSipMessage";
  RCV_TRACE(Tools::TraceInfo3, kName, "() Start handling of received SIP message...");
  sipstack::SipMessage* sip = CheckHolder(message, kName);
  if (!sip) return false;
  try {
    // Has to come before the routing, so that the handlers work with the rewritten addresses.
    endpoint->DecorateReceivedMessage(*sip);
    if (sip->isRequest()) {
      if (!HandleSipRequest(message)) RCV_TRACE(Tools::TraceError, kName, "() Error handling SIP request!");
    } else if (sip->isResponse()) {
      if (!HandleSipResponse(message)) RCV_TRACE(Tools::TraceError, kName, "() Error handling SIP response!");
    } else {
      RCV_TRACE(Tools::TraceError, kName, "() Received neither SIP request nor SIP response!");
    }
    return true;
  } catch (const Tools::SStructuredException& e) {
    RCV_TRACE(Tools::TraceFatal, kName, "() ###### " << e.GetDescription());
  } catch (...) {
    RCV_TRACE(Tools::TraceError, kName, "() ##### Unknown exception (e.g. from SIP stack) thrown #####");
  }
  return false;
}

// Returns the required extensions that are not known here, joined by commas, or an empty string if
// nothing stands in the way. "Require: timer, foo, bar" gives "foo, bar". A header that cannot be
// read gives "?", which is not empty, so the caller refuses that request too.
std::string VkSIPReceiver::UnsupportedRequirements(const sipstack::SipMessage& request) {
  std::string unknown;
  try {
    if (!request.exists(sipstack::h_Requires)) return unknown;
    for (const sipstack::Token& tag : request.header(sipstack::h_Requires)) {
      // The lower-case copy is used for comparing only; the answer repeats the tag as the sender
      // spelled it.
      const sipstack::Data name = tag.value().lowercase();
      if (name == "eventlist" || name == "timer") continue;
      if (!unknown.empty()) unknown += ", ";
      unknown += tag.value();
    }
  } catch (const sipstack::BaseException&) {
    return std::string(1, '?');  // (an assignment here trips GCC 12's -Wrestrict at -O2)
  }
  return unknown;
}

bool VkSIPReceiver::HandleSipRequest(VkSIPMessage* message) {
  static constexpr const char* kName = "VkSIPReceiver::HandleSipRequest";
  sipstack::SipMessage* sip = CheckHolder(message, kName);
  if (!sip) return false;
  const int method = sip->method();
  auto traceRecv = [&] { RCV_TRACE(Tools::TraceInfo, kName, "() RECV SIP " << MethodName(method)); };
  // A Request-URI of a scheme we do not serve (RFC 3261 8.2.2.1), then an extension the request
  // requires and we do not know (8.2.2.3), are refused before anything else is done; an INVITE's call
  // checks its extensions itself, and an ACK is never answered.
  if (method != sipstack::ACK) {
    // Schemes are case-insensitive, so "SIP:" has to pass like "sip:".
    const sipstack::Data scheme = sip->header(sipstack::h_RequestLine).uri().scheme().lowercase();
    if (scheme != "sip" && scheme != "sips" && scheme != "tel") {
      RCV_TRACE(Tools::TraceError, kName,
                "() RECV SIP " << MethodName(method) << " for a Request-URI of scheme '" << scheme << "' -> 416");
      std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(*sip, 416);
      response->header(sipstack::h_UserAgent).value() = endpoint->GetUserAgent();
      // A refusal that was sent counts as success: false here means that the answer could not be
      // sent, not that the request was refused.
      return endpoint->SendSipMessage(*response);
    }
  }
  // CANCEL is left out as well, because RFC 3261 has a Require header in it ignored.
  if (method != sipstack::ACK && method != sipstack::CANCEL && method != sipstack::INVITE)
    if (std::string unknown = UnsupportedRequirements(*sip); !unknown.empty()) {
      RCV_TRACE(Tools::TraceError, kName,
                "() RECV SIP " << MethodName(method) << " requiring unknown extensions '" << unknown << "' -> 420");
      std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(*sip, 420);
      // The joined list is added as one value, since its commas already separate the tags.
      response->header(sipstack::h_Unsupporteds).push_back(sipstack::Token(unknown));
      response->header(sipstack::h_UserAgent).value() = endpoint->GetUserAgent();
      return endpoint->SendSipMessage(*response);
    }
  // Passes the result through unchanged and traces the text only on failure, so each case below
  // can return in one expression.
  auto failed = [&](bool ok, const char* text) {
    if (!ok) RCV_TRACE(Tools::TraceError, kName, text);
    return ok;
  };
  switch (method) {
    case sipstack::ACK:
    case sipstack::BYE:
    case sipstack::CANCEL:
    case sipstack::INVITE:
    case sipstack::REFER:
    case sipstack::INFO:
    case sipstack::UPDATE:
      traceRecv();
      return failed(HandleCallRequest(message, method), "() Error handling SIP call request!");
    case sipstack::NOTIFY: {
      traceRecv();
      // The case of -1 needs no trace of its own, as NotifyTarget has written one.
      switch (NotifyTarget(*sip, kName)) {
        case 1: return failed(HandleCallRequest(message, method), "() Error handling SIP call request!");
        case 0:
          return failed(endpoint->ForwardReqToActSubscr(message, method),
                        "() Error forwarding request to client subscription!");
        default: return false;
      }
    }
    case sipstack::OPTIONS:
      traceRecv();
      return failed(HandleOptionsRequest(message), "() Error handling OPTIONS request!");
    case sipstack::REGISTER:
      REG_TRACE(Tools::TraceInfo, kName, "() RECV SIP REGISTER");
      // Without a registrar, REGISTER is treated like a method that is not served and is answered
      // with 405.
      if (endpoint->HasRegistrar()) {
        const bool ok = HandleRegistrarReq(message, method);
        if (!ok) REG_TRACE(Tools::TraceError, kName, "() Error handling registrar SIP request!");
        return ok;
      }
      REG_TRACE(Tools::TraceWarning, kName, "() No registrar available for REGISTER request!");
      return failed(HandleUnknownSipReq(message), "() Error handling unknown SIP request!");
    case sipstack::SUBSCRIBE:
      traceRecv();
      // Whoever sends SUBSCRIBE wants notifications from us, so it goes to the server side; a
      // NOTIFY reports on a subscription of our own and goes to the client side.
      return failed(endpoint->ForwardReqToSrvSubscr(message, method),
                    "() Error forwarding request to server subscription!");
    case sipstack::MESSAGE:
      traceRecv();
      return failed(endpoint->HandleMessageRequest(message), "() Error handling SIP MESSAGE request!");
    // These methods are known by name but not served. They get the same 405 as the default case
    // and differ only in the trace.
    case sipstack::RESPONSE:
    case sipstack::PRACK:
    case sipstack::PUBLISH:
    case sipstack::SERVICE:
      traceRecv();
      return failed(HandleUnknownSipReq(message), "() Error handling unknown SIP request!");
    default:
      RCV_TRACE(Tools::TraceInfo, kName, "() Received unknown SIP request!");
      return failed(HandleUnknownSipReq(message), "() Error handling unknown SIP request!");
  }
}

bool VkSIPReceiver::HandleSipResponse(VkSIPMessage* message) {
  static constexpr const char* kName = "VkSIPReceiver::HandleSipResponse";
  sipstack::SipMessage* sip = CheckHolder(message, kName);
  if (!sip) return false;
  if (!sip->exists(sipstack::h_CSeq)) {
    RCV_TRACE(Tools::TraceError, kName, "() No CSeq  header found in SIP message!");
    return false;
  }
  auto failed = [&](bool ok, const char* text) {
    if (!ok) RCV_TRACE(Tools::TraceError, kName, text);
    return ok;
  };
  // A response names the method it answers only in CSeq, hence the check above. The sides are the
  // reverse of those for requests: "CSeq: 2 SUBSCRIBE" answers our own subscription, while a
  // response to NOTIFY belongs to the server side.
  switch (sip->header(sipstack::h_CSeq).method()) {
    case sipstack::NOTIFY:
      switch (NotifyTarget(*sip, kName)) {
        case 1: return failed(HandleCallResponse(message), "() Error handling SIP call response!");
        case 0:
          return failed(endpoint->ForwardRespToSrvSubscr(message),
                        "() Error forwarding response to server subscription!");
        default: return false;
      }
    case sipstack::REGISTER:
      return failed(endpoint->ForwardRespToActReg(message),
                    "() Error forwarding response to active registration object!");
    case sipstack::SUBSCRIBE:
      return failed(endpoint->ForwardRespToActSubscr(message), "() Error forwarding response to client subscription!");
    case sipstack::MESSAGE:
      RCV_TRACE(Tools::TraceInfo, kName, "() Until now no further handling of responses to SIP MESSAGE!");
      return true;
    case sipstack::UPDATE:
      return failed(HandleUpdateResponse(message), "() Error handling SIP UPDATE response!");
    default:
      return failed(HandleCallResponse(message), "() Error handling SIP call response!");
  }
}

bool VkSIPReceiver::HandleCallRequest(VkSIPMessage* message, int method) {
  if (endpoint->FwrdReqToCall(message, method)) return true;
  RCV_TRACE(Tools::TraceError, "VkSIPReceiver::HandleCallRequest", "() Error forwarding request to call!");
  return false;
}

bool VkSIPReceiver::HandleCallResponse(VkSIPMessage* message) {
  if (endpoint->FwrdResponseToCall(message)) return true;
  RCV_TRACE(Tools::TraceError, "VkSIPReceiver::HandleCallResponse", "() Error forwarding response to call!");
  return false;
}

bool VkSIPReceiver::HandleRegistrarReq(VkSIPMessage* message, int method) {
  static constexpr const char* kName = "VkSIPReceiver::HandleRegistrarReq";
  // Repeats the test made in HandleSipRequest, so this method does not depend on its caller for
  // it.
  if (!endpoint->HasRegistrar()) {
    REG_TRACE(Tools::TraceError, kName, "() Invalid pointer to registrar object!");
    return false;
  }
  const bool ok = endpoint->FwrdReqToBinding(message, method);
  if (!ok) REG_TRACE(Tools::TraceError, kName, "() Error forwarding request to binding!");
  return ok;
}

// Sorts the answers to our UPDATE into three groups: 408 and 481 end the call, 422 is queued for
// the call to deal with, and the rest, success included, is only traced.
bool VkSIPReceiver::HandleUpdateResponse(VkSIPMessage* message) {
  static constexpr const char* kName = "VkSIPReceiver::HandleUpdateResponse";
  sipstack::SipMessage* sip = CheckHolder(message, kName);
  if (!sip) return false;
  if (!sip->exists(sipstack::h_CallId)) {
    RCV_TRACE(Tools::TraceError, kName, "() No Call-ID header in SIP message!");
    return false;
  }
  const sipstack::Data callId = sip->header(sipstack::h_CallId).value();
  RCV_TRACE(Tools::TraceInfo3, kName, "() Call-ID: " << callId);
  if (callId.empty()) {
    RCV_TRACE(Tools::TraceError, kName, "() Call-ID is empty!");
    return false;
  }
  if (!endpoint->HasCall(callId)) {
    RCV_TRACE(Tools::TraceInfo, kName, "() No call object found for response messsage with Call-ID '" << callId << "'");
    // Reported as handled, since a response may well arrive after its call has ended.
    return true;
  }
  const int code = sip->header(sipstack::h_StatusLine).statusCode();
  // Relies on HandleSipResponse having found a CSeq header; it is not tested again here.
  const char* cseqMethod = MethodName(sip->header(sipstack::h_CSeq).method());
  // 408 means that no answer came in time and 481 that the peer does not know the dialog, so the
  // call has no working other end.
  if (code == 408 || code == 481) {
    RCV_TRACE(Tools::TraceWarning, kName,
              "() Received SIP " << VkSIPEndpoint::GetStatusCodeText(code) << " on SIP " << cseqMethod
                                 << " request -> call seems to be lost, disconnect it.");
    endpoint->DisconnectLostCall(callId);
    return true;
  }
  if (code == 422) {
    RCV_TRACE(Tools::TraceInfo, kName, "() RECV SIP " << code << " " << sip->header(sipstack::h_StatusLine).reason());
    // 422 says that the proposed session interval is too small. The message goes along with the
    // event, so the call can read the details from it; nothing is sent from here.
    if (!endpoint->QueueCallSipMsgEvent(callId, message, 15, "evt422")) {
      RCV_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of call object!");
      return false;
    }
    return true;
  }
  RCV_TRACE(Tools::TraceInfo, kName,
            "() Received SIP " << VkSIPEndpoint::GetStatusCodeText(code) << " on SIP " << cseqMethod
                               << " request -> ignoring it.");
  return true;
}

bool VkSIPReceiver::HandleOptionsRequest(VkSIPMessage* message) {
  static constexpr const char* kName = "VkSIPReceiver::HandleOptionsRequest";
  // Silence makes a standby server look unavailable to a peer that probes it with OPTIONS. It is
  // intended, so it returns true and no error is traced.
  if (endpoint->IsPassive()) {
    RCV_TRACE(Tools::TraceInfo, kName,
              "() Server is in passive standby mode -> not sending response on SIP OPTIONS request!");
    return true;
  }
  sipstack::SipMessage* sip = CheckHolder(message, kName);
  if (!sip) return false;
  std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(*sip, 200);
  // Becomes the Accept header, which tells the peer that SDP bodies are understood; the Allow
  // header does the same for the methods.
  sipstack::Mime sdp;
  sdp.type() = "application";
  sdp.subType() = "sdp";
  response->header(sipstack::h_Accepts).push_back(sdp);
  response->header(sipstack::h_Allows).push_back(endpoint->GetAllowToken());
  response->header(sipstack::h_UserAgent).value() = endpoint->GetUserAgent();
  if (!endpoint->SendSipMessage(*response)) {
    RCV_TRACE(Tools::TraceError, kName, "() Error sending SIP message!");
    return false;
  }
  RCV_TRACE(Tools::TraceInfo, kName, "() SEND SIP 200 OK");
  return true;
}

bool VkSIPReceiver::HandleUnknownSipReq(VkSIPMessage* message) {
  static constexpr const char* kName = "VkSIPReceiver::HandleUnknownSipReq";
  sipstack::SipMessage* sip = CheckHolder(message, kName);
  if (!sip) return false;
  std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(*sip, 405);
  // A 405 has to list the permitted methods in an Allow header, so the sender can tell what to use
  // instead.
  response->header(sipstack::h_Allows).push_back(endpoint->GetAllowToken());
  if (!endpoint->SendSipMessage(*response)) {
    RCV_TRACE(Tools::TraceError, kName, "() Error sending SIP message!");
    return false;
  }
  RCV_TRACE(Tools::TraceInfo, kName, "() SEND SIP 405 Method Not Allowed");
  return true;
}

}  // namespace VkSIP
