// Sending, reason phrases, the local CSeq, and the routing defaults of an endpoint without SIP objects.
#include <cstdio>
#include <memory>

#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPMessage.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "sipstack/Helper.h"
#include "sipstack/SipStack.h"
#include "velklib/Trace.h"

namespace VkSIP {

#define EP_TRACE(level, name, text) VK_TRACE(level, VkSIPTraceModule(), this, 0, name, text)

bool VkSIPEndpoint::SendSipMessage(const sipstack::SipMessage& message) {
  if (!stack) {
    EP_TRACE(Tools::TraceError, "VkSIPEndpoint::SendSipMessage", "() Invalid pointer to SIP stack!");
    return false;
  }
  const sipstack::SipMessage* toSend = &message;
  std::unique_ptr<sipstack::SipMessage> decorated;
  if (!outboundDecorator.GetPublServerIPAddr().empty()) {
    // The caller keeps its message as it built it; the stack runs the decorator on its copy.
    decorated.reset(message.clone());
    decorated->addOutboundDecorator(
        std::shared_ptr<sipstack::MessageDecorator>(std::shared_ptr<void>(), &outboundDecorator));
    toSend = decorated.get();
  }
  if (outboundProxyFlag) stack->sendTo(*toSend, outboundProxy);
  else stack->send(*toSend);
  return true;
}

bool VkSIPEndpoint::SendSipResponse(const sipstack::SipMessage& request, int code, const std::string& reason) {
  static constexpr const char* kName = "VkSIPEndpoint::SendSipResponse";
  std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(request, code, reason);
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
  switch (code) {
    case 100: return "Trying";
    case 180: return "Ringing";
    case 181: return "Call Is Being Forwarded";
    case 182: return "Queued";
    case 183: return "Session Progress";
    case 200: return "OK";
    case 202: return "Accepted";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 305: return "Use Proxy";
    case 380: return "Alternative Service";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 412: return "Conditional Request Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Unsupported URI Scheme";
    case 420: return "Bad Extension";
    case 421: return "Extension Required";
    case 422: return "Session Interval Too Small";
    case 423: return "Interval Too Brief";
    case 429: return "Provide Referrer Identity";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call/Transaction Does Not Exist";
    case 482: return "Loop Detected";
    case 483: return "Too Many Hops";
    case 484: return "Address Incomplete";
    case 485: return "Ambiguous";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
    case 488: return "Not Acceptable Here";
    case 489: return "Bad Event";
    case 491: return "Request Pending";
    case 493: return "Undecipherable";
    case 494: return "Security Agreement Required";
    case 500: return "Server Internal Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Server Time-out";
    case 505: return "Version Not Supported";
    case 513: return "Message Too Large";
    case 580: return "Precondition Failure";
    case 600: return "Busy Everywhere";
    case 603: return "Decline";
    case 604: return "Does Not Exist Anywhere";
    case 606: return "Not Acceptable";
    default: return "UNKNOWN";
  }
}

std::string VkSIPEndpoint::GetStatusCodeText(int code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%d ", code);
  return buffer + GetReasonPhrase(code);
}

int VkSIPEndpoint::IncrAndGetLocCSeq() {
  Tools::SWaitAndSignal lock(cseqMutex);
  localCSeq = localCSeq == 0x7FFFFFFF ? 1 : localCSeq + 1;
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

// ---- routing defaults: the SIP objects' own issues override these ---------------------------

namespace {
constexpr const char* kNoHandler = "() No handler for this message on this endpoint";
}

#define NO_HANDLER(name)                                          \
  EP_TRACE(Tools::TraceWarning, "VkSIPEndpoint::" name, kNoHandler); \
  return false

bool VkSIPEndpoint::FwrdReqToCall(VkSIPMessage*, int) { NO_HANDLER("FwrdReqToCall"); }
bool VkSIPEndpoint::FwrdResponseToCall(VkSIPMessage*) { NO_HANDLER("FwrdResponseToCall"); }
bool VkSIPEndpoint::ForwardReqToSrvSubscr(VkSIPMessage*, int) { NO_HANDLER("ForwardReqToSrvSubscr"); }
bool VkSIPEndpoint::ForwardRespToSrvSubscr(VkSIPMessage*) { NO_HANDLER("ForwardRespToSrvSubscr"); }
bool VkSIPEndpoint::ForwardReqToActSubscr(VkSIPMessage*, int) { NO_HANDLER("ForwardReqToActSubscr"); }
bool VkSIPEndpoint::ForwardRespToActSubscr(VkSIPMessage*) { NO_HANDLER("ForwardRespToActSubscr"); }
bool VkSIPEndpoint::ForwardRespToActReg(VkSIPMessage*) { NO_HANDLER("ForwardRespToActReg"); }
bool VkSIPEndpoint::HandleMessageRequest(VkSIPMessage*) { NO_HANDLER("HandleMessageRequest"); }
bool VkSIPEndpoint::FwrdReqToBinding(VkSIPMessage*, int) { NO_HANDLER("FwrdReqToBinding"); }
bool VkSIPEndpoint::HasCall(const sipstack::Data&) { return false; }
bool VkSIPEndpoint::DisconnectLostCall(const sipstack::Data&) { NO_HANDLER("DisconnectLostCall"); }
bool VkSIPEndpoint::QueueCallSipMsgEvent(const sipstack::Data&, VkSIPMessage*, int, const char*) {
  NO_HANDLER("QueueCallSipMsgEvent");
}

}  // namespace VkSIP
