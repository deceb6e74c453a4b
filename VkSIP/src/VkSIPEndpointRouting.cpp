// Received requests and responses to their call legs: each becomes one event on the leg found by its
// Call-ID. An INVITE of no leg is checked here, charged to a device, made into a new leg, introduced
// to the control layer (or, for a transfer this server started, given the transferred leg's
// control-side call) and only then queued on it.
#include "VkSIP/VkSIPCall.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPMessage.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkTCL/Device.h"
#include "VkTCL/TclCall.h"
#include "sipstack/Helper.h"
#include "velklib/Admission.h"
#include "velklib/LockGuard.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

namespace VkSIP {

#define EP_TRACE(level, name, text) VK_TRACE(level, VkSIPTraceModule(), this, 0, name, text)
#define REG_TRACE(level, name, text) VK_TRACE(level, VkSIPRegTraceModule(), this, 0, name, text)

namespace {

// The event of a request method; -1 for methods that are no call events.
int RequestEvent(int method, const char*& name) {
  switch (method) {
    case sipstack::INVITE: name = "evtInvite"; return CallEvt::Invite;
    case sipstack::CANCEL: name = "evtCancel"; return CallEvt::Cancel;
    case sipstack::ACK: name = "evtAck"; return CallEvt::Ack;
    case sipstack::BYE: name = "evtBye"; return CallEvt::Bye;
    case sipstack::INFO: name = "evtInfo"; return CallEvt::Info;
    case sipstack::NOTIFY: name = "evtNotify"; return CallEvt::Notify;
    case sipstack::REFER: name = "evtRefer"; return CallEvt::Refer;
    case sipstack::UPDATE: name = "evtUpdate"; return CallEvt::Update;
    default: name = nullptr; return -1;
  }
}

// The event of a response status, tested in this order; -1 for statuses outside 100 to 699.
int ResponseEvent(int code, const char*& name) {
  if (code == 180) { name = "evt180"; return CallEvt::Rsp180; }
  if (code >= 100 && code <= 199) { name = "evt1xx"; return CallEvt::Rsp1xx; }
  if (code >= 200 && code <= 299) { name = "evt2xx"; return CallEvt::Rsp2xx; }
  if (code == 401 || code == 407) { name = "evt401or407"; return CallEvt::Rsp401or407; }
  if (code == 422) { name = "evt422"; return CallEvt::Rsp422; }
  if (code == 484) { name = "evt484"; return CallEvt::Rsp484; }
  if (code >= 300 && code <= 699) { name = "evt3xx4xx5xx6xx"; return CallEvt::Rsp3xx4xx5xx6xx; }
  name = nullptr;
  return -1;
}

// The holder's message and its Call-ID; false (traced) when either is missing.
bool CallIdOf(VkSIPEndpoint* endpoint, VkSIPMessage* message, const char* name, std::string& callId) {
  auto trace = [&](int level, const char* text) { VK_TRACE(level, VkSIPTraceModule(), endpoint, 0, name, text); };
  if (!message) {
    trace(Tools::TraceError, "() Invalid pointer to VkSIP message!");
    return false;
  }
  sipstack::SipMessage* sip = message->GetSipMessage();
  if (!sip) {
    trace(Tools::TraceError, "() Invalid pointer to SIP message!");
    return false;
  }
  if (!sip->exists(sipstack::h_CallId)) {
    trace(Tools::TraceError, "() No Call-ID header in SIP message!");
    return false;
  }
  callId = sip->header(sipstack::h_CallId).value();
  VK_TRACE(Tools::TraceInfo3, VkSIPTraceModule(), endpoint, 0, name, "() Call-ID: " << callId);
  if (callId.empty()) {
    trace(Tools::TraceError, "() Call-ID is empty!");
    return false;
  }
  return true;
}

// Queues a received message on its leg as `event` (-1: none fits, `unmapped` is traced); the leg's
// reference goes when the holder does.
bool QueueOnLeg(VkSIPEndpoint* endpoint, Tools::SRef<VkSIPCall> call, int event, const char* eventName,
                VkSIPMessage* message, const char* name, const std::string& unmapped) {
  bool result = false;
  if (event < 0) {
    VK_TRACE(Tools::TraceError, VkSIPTraceModule(), endpoint, 0, name, unmapped);
  } else if (call->QueueEvent(new VkSIPCallSipMsgEvent(event, eventName, message))) {
    result = true;
  } else {
    VK_TRACE(Tools::TraceError, VkSIPTraceModule(), endpoint, 0, name, "() Error adding event to event queue of call object!");
  }
  call.Reset(VK_HERE);
  return result;
}

}  // namespace

bool VkSIPEndpoint::QueueCallSipMsgEvent(const sipstack::Data& callId, VkSIPMessage* message, int event,
                                         const char* name) {
  auto call = Tools::SRef<VkSIPCall>::Adopt(GetCall(callId), VK_HERE);
  if (!call) return false;
  return call->QueueEvent(new VkSIPCallSipMsgEvent(event, name, message));
}

bool VkSIPEndpoint::HasCall(const sipstack::Data& callId) {
  return Tools::SRef<VkSIPCall>::Adopt(GetCall(callId), VK_HERE) ? true : false;
}

bool VkSIPEndpoint::DisconnectLostCall(const sipstack::Data& callId) {
  auto call = Tools::SRef<VkSIPCall>::Adopt(GetCall(callId), VK_HERE);
  if (!call) return false;
  call->DisconnectCall();
  call.Reset(VK_HERE);
  return true;
}

bool VkSIPEndpoint::FwrdReqToCall(VkSIPMessage* message, int method) {
  static constexpr const char* kName = "VkSIPEndpoint::FwrdReqToCall";
  std::string callId;
  if (!CallIdOf(this, message, kName, callId)) return false;
  sipstack::SipMessage& sip = *message->GetSipMessage();
  const char* eventName = nullptr;
  const int event = RequestEvent(method, eventName);

  if (auto call = Tools::SRef<VkSIPCall>::Adopt(GetCall(callId), VK_HERE)) {
    return QueueOnLeg(this, std::move(call), event, eventName, message, kName, "() Could not map method to event!");
  }
  if (method != sipstack::INVITE) {
    EP_TRACE(Tools::TraceWarning, kName, "() No call object found for non-INVITE messsage with Call-ID '" << callId << "'");
    // RFC 3261 12.2.2: a request for a dialog that does not exist is answered 481, or the peer
    // repeats it for half a minute. An ACK has no answer; a CANCEL the stack has answered.
    if (method != sipstack::ACK && method != sipstack::CANCEL && !SendSipResponse(sip, 481, ""))
      EP_TRACE(Tools::TraceError, kName, "() Could not send SIP " << GetStatusCodeText(481) << " response!");
    return true;
  }

  auto answer = [&](int code) {
    if (SendSipResponse(sip, code, "")) return true;
    EP_TRACE(Tools::TraceError, kName, "() Could not send SIP " << GetStatusCodeText(code) << " response!");
    return false;
  };

  // A new call takes a place at the server's door before anything is made for it (where its INVITE
  // was read, or here). One admitted where it was read has met the thread pool's limit there, and
  // keeps its place whatever the pool does while it waited for this thread; the bound of calls
  // holds for every call, and the caller's host holds no more than its share of the door.
  std::string overload;
  const bool admittedWhereRead = sip.hasAdmission();
  Tools::SAdmission::STicket admitted =
      admittedWhereRead ? sip.takeAdmission()
                        : Tools::SAdmission::AdmitNewCall(overload, false,
                                                          Tools::SAdmission::HostKey(sip.getSource().getAddress()));
  if (!admitted || (serviceType == 1 && ((!admittedWhereRead && !CanUseThreadPoolForInv()) || !CanAddCall()))) {
    std::unique_ptr<sipstack::SipMessage> busy = sipstack::Helper::makeResponse(sip, 503);
    const int seconds = GetRetryAfterInv();
    busy->header(sipstack::h_RetryAfter).value() = static_cast<uint32_t>(seconds);
    busy->header(sipstack::h_RetryAfter).comment() = "Server busy";
    if (!SendSipMessage(*busy)) {
      REG_TRACE(Tools::TraceError, kName, "() Could not send SIP " << GetStatusCodeText(503) << " response!");
      return false;
    }
    REG_TRACE(Tools::TraceInfo, kName, "() SEND SIP " << GetStatusCodeText(503) << " (on Invite, Retry-After=" << seconds << ")");
    return true;
  }

  sipstack::Uri callerUri, toUri, requestUri;
  bool reject = false;
  if (serviceType == 1) {
    if (sip.exists(sipstack::h_From)) {
      callerUri = sip.header(sipstack::h_From).uri();
      EP_TRACE(Tools::TraceInfo3, kName, "() from URI: " << callerUri);
      const std::wstring display = ConvQuotToWideStr(sip.header(sipstack::h_From).displayName());
      EP_TRACE(Tools::TraceInfo, kName, "() Display name: '" << Tools::ToNarrowString(display) << "'");
      if (Tools::ToLower(Tools::ToNarrowString(display)).rfind("anonymous", 0) == 0) {
        // An anonymous caller is known by its Contact.
        if (!sip.exists(sipstack::h_Contacts) || sip.header(sipstack::h_Contacts).empty()) {
          EP_TRACE(Tools::TraceError, kName,
                   "() no uri in the contact header to be used as workaround for the anonymous case!");
          reject = true;
        } else {
          callerUri = sip.header(sipstack::h_Contacts).front().uri();
          if (ConvEscToWideStr(callerUri.user()).empty()) {
            EP_TRACE(Tools::TraceError, kName,
                     "() Anonymous user but user ID from the Contact header is empty or could not be converted!");
            reject = true;
          } else {
            EP_TRACE(Tools::TraceInfo3, kName, "() from URI: " << callerUri);
          }
        }
      }
    } else {
      EP_TRACE(Tools::TraceError, kName, "() No From header found in SIP INVITE message -> reject request!");
      reject = true;
    }
  }
  if (serviceType == 1 || serviceType == 3) {
    if (sip.exists(sipstack::h_To)) {
      toUri = sip.header(sipstack::h_To).uri();
      EP_TRACE(Tools::TraceInfo3, kName, "() to URI: " << toUri);
    } else {
      EP_TRACE(Tools::TraceError, kName, "() No To header found in SIP INVITE message -> reject request!");
      reject = true;
    }
    requestUri = sip.header(sipstack::h_RequestLine).uri();
    EP_TRACE(Tools::TraceInfo3, kName, "() request URI: " << requestUri);
  }
  if (reject) return answer(400);

  Tools::SIpAddress caller(0u);
  if (!GetIpAddress(sip, caller)) {
    EP_TRACE(Tools::TraceError, kName, "() Could not get IP address out of INVITE message -> reject request!");
    return answer(400);
  }
  switch (CheckUserRequest(sip, callerUri, caller)) {
    case UserCheck::NotAPhone:
    case UserCheck::Proven: break;
    case UserCheck::Answered: return true;
    case UserCheck::Failed: return false;
  }
  auto device = Tools::SRef<VkTCL::SDevice>::Adopt(GetDeviceForInvite(sip, callerUri, caller), VK_HERE);
  if (!device) {
    EP_TRACE(Tools::TraceInfo, kName,
             "() Received SIP INVITE but could not find SIP device -> sending SIP " << GetStatusCodeText(404));
    return answer(404);
  }

  if (!sip.exists(sipstack::h_To)) {
    EP_TRACE(Tools::TraceError, kName, "() No To header found in SIP message!");
    device.Reset(VK_HERE);
    return false;
  }
  const std::string transferId = Tools::ToNarrowString(ConvEscToWideStr(sip.header(sipstack::h_To).uri().user()));
  auto transferred = Tools::SRef<VkSIPCall>::Adopt(GetCallByTransferId(transferId), VK_HERE);
  // Only the device the REFER went to, while its leg waits for the transfer, takes over that leg.
  if (transferred &&
      (transferred->GetCurrentState() != CallState::PassiveTransfer || transferred->GetDevice() != device.Get())) {
    EP_TRACE(Tools::TraceWarning, kName,
             "() Transfer ID '" << transferId << "' of a leg in state " << transferred->GetCurrentStateName()
                                << " not taken by this INVITE -> new call");
    transferred.Reset(VK_HERE);
  }

  const int callNumber = transferred ? static_cast<int>(transferred->VkTCL::SBaseCall::GetConnectionId()) : 0;
  VkSIPCall* call = AddCall(callId, device.Get(), callNumber, CallState::Idle);
  device.Reset(VK_HERE);
  if (!call) {
    transferred.Reset(VK_HERE);
    EP_TRACE(Tools::TraceWarning, kName, "() Could not add new call -> reject incoming call!");
    return answer(403);
  }

  if (!transferred) {
    int result;
    const bool lineManager = IsSIPLineMgrCall(call);
    if (lineManager) {
      EP_TRACE(Tools::TraceInfo, kName, "() SEND VkTCL PrepareCall(" << static_cast<const void*>(call) << ")");
      result = PrepareCall(call);
    } else {
      EP_TRACE(Tools::TraceInfo, kName, "() SEND VkTCL IncomingCall(" << static_cast<const void*>(call) << ")");
      result = IncomingCall(call);
    }
    if (result != 0) {
      EP_TRACE(Tools::TraceError, kName,
               (lineManager ? "() Error at PrepareCall! Error: " : "() Error at IncomingCall! Error: ") << result);
      // A leg the control layer did not take would wait for ever: the caller hears of it now.
      answer(500);
      EraseCall(callId);
      return false;
    }
  } else if (!TakeOverTransferredLeg(call, std::move(transferred))) {
    return false;
  }
  call->HoldAdmission(std::move(admitted));
  if (!call->QueueEvent(new VkSIPCallSipMsgEvent(CallEvt::Invite, "evtInvite", message))) {
    EP_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of call object!");
    return false;
  }
  return true;
}

bool VkSIPEndpoint::TakeOverTransferredLeg(VkSIPCall* call, Tools::SRef<VkSIPCall> transferred) {
  static constexpr const char* kName = "VkSIPEndpoint::FwrdReqToCall";
  auto mutex = Tools::SRef<Tools::SRefMutex>::Adopt(transferred->GetRefMutex(VK_HERE), VK_HERE);
  if (!mutex) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid mutex pointer!");
    return false;
  }
  Tools::SRefMutex* held = mutex->WaitForStore(transferred->GetRefMutexSlot());
  Tools::SLockGuard holding(*held, std::adopt_lock);
  call->SetRefMutex(held, VK_HERE);
  VkTCL::STclCall* tcl = transferred->GetTclCall();
  if (!tcl) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid TCL call pointer!");
    transferred.Reset(VK_HERE);
    holding.Unlock();
    mutex.Reset(VK_HERE);
    call->DisconnectCall();
    return false;
  }
  Tools::SRef<VkTCL::STclCall> tclRef(tcl, VK_HERE);
  tcl->SetBaseCall(call);
  call->SetTclCall(tcl);
  transferred->SetTclCall(nullptr);
  tclRef.Reset(VK_HERE);
  transferred.Reset(VK_HERE);
  call->SetMovedToTransferHub(true);
  holding.Unlock();
  mutex.Reset(VK_HERE);
  EP_TRACE(Tools::TraceInfo3, kName, "() Moved new call sucessfully to old call hub of transfer call!");
  return true;
}

bool VkSIPEndpoint::FwrdResponseToCall(VkSIPMessage* message) {
  static constexpr const char* kName = "VkSIPEndpoint::FwrdResponseToCall";
  std::string callId;
  if (!CallIdOf(this, message, kName, callId)) return false;
  sipstack::SipMessage& sip = *message->GetSipMessage();
  auto call = Tools::SRef<VkSIPCall>::Adopt(GetCall(callId), VK_HERE);
  if (!call) {
    EP_TRACE(Tools::TraceInfo, kName, "() No call object found for response messsage with Call-ID '" << callId << "'");
    return true;
  }
  const int code = sip.header(sipstack::h_StatusLine).statusCode();
  EP_TRACE(Tools::TraceInfo, kName, "() RECV SIP " << code << " " << sip.header(sipstack::h_StatusLine).reason());
  const char* eventName = nullptr;
  const int event = ResponseEvent(code, eventName);
  return QueueOnLeg(this, std::move(call), event, eventName, message, kName,
                    "() Invalid response code: " + std::to_string(code));
}

}  // namespace VkSIP
