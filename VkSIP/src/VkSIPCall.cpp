// The leg's life: construction, the references of its queue runs, destruction, the screening of each
// received message before the table sees it, and the control layer's signals that only queue events.
#include <memory>
#include <optional>
#include <random>

#include "VkSIPCallInternal.h"
#include "VkSIP/VkSIPMessage.h"
#include "VkTCL/Device.h"
#include "VkTCL/InfoMessage.h"
#include "sipstack/Helper.h"

namespace VkSIP {

using CallDetail::Narrow;

// ---- names and small readers -------------------------------------------------------------------

const char* CallEvt::Name(int number) {
  static const char* const names[CallEvt::Count] = {
      "evtInvite", "evtCancel", "evtAck", "evtBye", nullptr, "evtInfo", nullptr, "evtNotify", "evtRefer",
      "evtUpdate", "evt1xx", "evt180", "evt2xx", "evt3xx4xx5xx6xx", "evt401or407", "evt422", "evt484",
      "evtBlindCallTransfer", "evtStartCall", "evtSigDial", "evtSigCallProceeding", "evtSigTonesAvailable",
      "evtSigAlerting", "evtSigDeflect", "evtSigConnect", "evtSigMediaInfo", "evtSigMediaInfoReq", "evtSigTransfer",
      "evtSigTransferInfo", "evtSigHoldAck", "evtSigChargingInfo", "evtSigDTMFInfoMesssage", "evtSigCallbackRequest",
      "evtSigCallbackRequestDone", "evtSigDisconnect", "evtDialingTimeout", "evtSessionTimeout", "evtFsmTimeout"};
  return number >= 0 && number < CallEvt::Count ? names[number] : nullptr;
}

const char* CallState::Name(unsigned state) {
  static const char* const names[CallState::Count] = {
      "Idle", "InviteSent", "InviteWithAuthSent", "Calling", "Ringing", "Proceeding", "Connecting", "ConnectingDisc",
      "Connected", "HoldInviteSent", "OnMediaReceiveOnly", "ActivateInviteSent", "OnHoldActive", "PassiveTransfer",
      "ActiveTransfer", "PassiveTransferPending", "PassiveTransferTarget", "BlindCallTransfer", "DiscPendingBCT",
      "Canceling", "Disconnecting", "DisconnectPending", "Disconnected"};
  return state < CallState::Count ? names[state] : "";
}

namespace CallDetail {

bool CSeqOf(const sipstack::SipMessage& message, uint32_t& number, sipstack::MethodTypes& method) {
  if (!message.exists(sipstack::h_CSeq)) return false;
  const auto& cseq = message.header(sipstack::h_CSeq);
  number = cseq.sequence();
  method = cseq.method();
  return true;
}

sipstack::Data ToTag(const sipstack::SipMessage& message) {
  if (!message.exists(sipstack::h_To)) return sipstack::Data();
  return message.header(sipstack::h_To).param(sipstack::p_tag);
}

sipstack::Data FromTag(const sipstack::SipMessage& message) {
  if (!message.exists(sipstack::h_From)) return sipstack::Data();
  return message.header(sipstack::h_From).param(sipstack::p_tag);
}

int StatusOf(const sipstack::SipMessage& response) { return response.header(sipstack::h_StatusLine).statusCode(); }

ResponseFacts ReadResponse(const sipstack::SipMessage& response) {
  ResponseFacts facts{StatusOf(response), 0, sipstack::UNKNOWN, false};
  facts.hasCSeq = CSeqOf(response, facts.number, facts.method);
  return facts;
}

bool ListHas(const sipstack::ParserContainer<sipstack::Token>& list, const char* token) {
  for (const sipstack::Token& t : list) {
    // A value may hold a whole comma list, as the server's own Allow token does.
    std::string value = t.value();
    size_t start = 0;
    while (start <= value.size()) {
      size_t end = value.find(',', start);
      if (end == std::string::npos) end = value.size();
      if (sipstack::Data(value.substr(start, end - start)).trimmed().isEqualNoCase(token)) return true;
      start = end + 1;
    }
  }
  return false;
}

std::string HostText(const Tools::SIpAddress& address) { return address.AddressAsString(); }

sipstack::Data NewTag() { return sipstack::Helper::computeTag(4); }

}  // namespace CallDetail

// ---- construction and destruction --------------------------------------------------------------

namespace {

unsigned FsmModule() { return Tools::TraceRegisterModule("VelkLib   ", Tools::TraceError); }

}  // namespace

VkSIPCall::VkSIPCall(VkSIPEndpoint* endpoint, const std::string& callId, VkTCL::SDevice* device, int callNumber,
                     unsigned initialState)
    : VkTCL::SBaseCall(device, callNumber),
      Fsm(FsmModule(), static_cast<unsigned long>(callNumber), GetStateTable(), initialState),
      endpoint(endpoint),
      callId(callId) {
  static constexpr const char* kName = "VkSIPCall::VkSIPCall";
  if (endpoint) endpoint->CallBorn();
  // SFsm wrote the connection id as its own identifier; a leg without number has none yet.
  SetConnectionId(static_cast<unsigned long>(callNumber));
  if (endpoint) {
    sessionExpires = static_cast<uint32_t>(std::max(0, endpoint->GetSessionInterval()));
    minSE = static_cast<uint32_t>(std::max(1, endpoint->GetMinSessionInterval()));
    localRefresher = endpoint->PreferLocalRefresh();
    refreshWithUpdate = endpoint->RefreshWithUpdate();
  }
  fsmTimer.SetNotifier(Tools::SNotifier(new OnFsmTimeout_SNotifier(this)));
  // The handlers only queue an event: the housekeeping thread can run them.
  fsmTimer.SetUseThreadPool(false);

  VkTCL::SConfigManager* manager = endpoint ? endpoint->GetConfigManager() : nullptr;
  if (!manager) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not get user ID: Invalid config manager pointer!");
  } else {
    int entityType = 0, entityId = 0;
    VkTCL::SEntityConfig* config = nullptr;
    const bool found = device && device->GetRegisteredEntity(entityType, entityId) == 0 &&
                       manager->GetEntityConfig(entityType, entityId, &config) == 0;
    auto held = Tools::SRef<VkTCL::SEntityConfig>::Adopt(config, VK_HERE);
    if (found && held) {
      entityConfig = held.Detach();  // the reference the manager handed out, given back by the destructor
    } else {
      held.Reset(VK_HERE);
      CALL_TRACE(Tools::TraceError, kName, "() Could not get user ID: GetRegisteredEntity or GetEntityConfig failed!");
    }
  }
  CALL_TRACE(Tools::TraceInfo3, kName,
             "() Call-ID: " << callId << ", device: " << static_cast<const void*>(device) << ", call number: "
                            << callNumber);
}

VkSIPCall::~VkSIPCall() {
  static constexpr const char* kName = "VkSIPCall::~VkSIPCall";
  last2xxResponse.reset();
  ClearInvitesList();
  if (!stunRefreshHost.empty() && stunRefreshPort != 0 && endpoint)
    endpoint->RemoveStunDestForRefresh(Tools::ToWideString(stunRefreshHost), stunRefreshPort);
  DeleteDeferredEvents();
  if (entityConfig) {
    VK_DECREF(entityConfig);
    entityConfig = nullptr;
  }
  // Nothing may reach a leg that is going: a partner still named here gives its reference back.
  if (peerBlindCall) VK_DECREF(std::exchange(peerBlindCall, nullptr));
  if (transferCall) VK_DECREF(std::exchange(transferCall, nullptr));
  CALL_TRACE(Tools::TraceInfo3, kName, "()");
  if (endpoint) endpoint->CallGone();  // the last use of the endpoint
}

void VkSIPCall::DeleteDeferredEvents() {
  while (!deferredEvents.empty()) {
    Tools::SEvent* event = deferredEvents.front();
    deferredEvents.pop_front();
    CALL_TRACE(Tools::TraceWarning, "VkSIPCall::DeleteDeferredEvents",
               "() remaining event=" << static_cast<const void*>(event));
    delete event;
  }
}

// ---- processing --------------------------------------------------------------------------------

void VkSIPCall::OnThreadStarted() {
  VK_INCREF(this);  // the run's, given back by OnThreadStopped
  CALL_TRACE(Tools::TraceInfo3, "VkSIPCall::OnThreadStarted", "()");
}

void VkSIPCall::OnThreadStopped() {
  CALL_TRACE(Tools::TraceInfo3, "VkSIPCall::OnThreadStopped", "()");
  VK_DECREF(this);
}

void VkSIPCall::OnCatchedExeption(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::OnCatchedExeption";
  if (!event) {
    CALL_TRACE(Tools::TraceError, kName, "(" << static_cast<const void*>(event) << ") Invalid pointer to event object!");
    return;
  }
  CALL_TRACE(Tools::TraceInfo, kName,
             "(" << static_cast<const void*>(event) << ") Event '" << (event->name ? event->name : "") << "', type="
                 << event->id << ", state=" << GetCurrentState());
}

void VkSIPCall::OnTransition(const char* fromState, const char* event, const char* toState, unsigned result) {
  TraceTransition(fromState, event, toState, result);
}

void VkSIPCall::TraceTransition(const char* fromState, const char* event, const char* toState, unsigned result) {
  CALL_TRACE(Tools::TraceInfo, "VkSIPCall::TraceTransition",
             "() " << fromState << " --" << event << "--> " << toState << " (Result: " << result << ")");
}

sipstack::SipMessage* VkSIPCall::MessageOf(Tools::SEvent* event, const char* name) {
  auto* e = dynamic_cast<VkSIPCallSipMsgEvent*>(event);
  if (!e || !e->message) {
    CALL_TRACE(Tools::TraceError, name, "() Invalid pointer to VkSIP message!");
    return nullptr;
  }
  sipstack::SipMessage* sip = e->message->GetSipMessage();
  if (!sip) CALL_TRACE(Tools::TraceError, name, "() Invalid pointer to SIP message!");
  return sip;
}

bool VkSIPCall::HasPendingOwnInvite() {
  switch (GetCurrentState()) {
    case CallState::InviteSent:
    case CallState::InviteWithAuthSent:
    case CallState::Calling:
    case CallState::Ringing:
    case CallState::HoldInviteSent:
    case CallState::ActivateInviteSent:
    case CallState::PassiveTransferTarget:
    case CallState::Canceling:
    case CallState::Disconnecting:
      return true;
    default:
      return false;
  }
}

bool VkSIPCall::IsTransferPending() {
  const unsigned state = GetCurrentState();
  return state == CallState::ActiveTransfer || state == CallState::PassiveTransfer ||
         state == CallState::PassiveTransferPending;
}

void VkSIPCall::AnswerUnhandledRequest(const sipstack::SipMessage& request) {
  static constexpr const char* kName = "VkSIPCall::AnswerUnhandledRequest";
  const sipstack::MethodTypes method = request.method();
  if (method == sipstack::ACK) return;
  if ((method == sipstack::INVITE || method == sipstack::UPDATE) && HasPendingOwnInvite()) {
    // RFC 3261 14.1: our own INVITE is still open, the offers would cross.
    if (!SendSipResponse(request, 491, ""))
      CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(491) << " response!");
    return;
  }
  if (method == sipstack::REFER && IsTransferPending()) {
    // As while a blind transfer runs: the peer may try again once this transfer has ended.
    if (!SendSipResponse(request, 491, ""))
      CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(491) << " response!");
    return;
  }
  if (remoteTag.empty() && !dialogConfirmed) {
    if (!SendSipResponse(request, 481, ""))
      CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(481) << " response!");
    return;
  }
  std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(request, 500);
  if (!response) return;
  // Made by a thread's first use: kept inline in every thread's own storage, the generator's 5 KB would
  // be written at each thread's start, the H.323 calls' signalling threads included.
  static thread_local std::unique_ptr<std::mt19937> random;
  if (!random) random = std::make_unique<std::mt19937>(std::random_device{}());
  response->header(sipstack::h_RetryAfter).value() = std::uniform_int_distribution<uint32_t>(0, 10)(*random);
  if (!SendSipResponse(std::move(response), 500, ""))
    CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(500) << " response!");
}

bool VkSIPCall::CancelMatchesLastInvite(const sipstack::SipMessage& cancel) {
  uint32_t number = 0;
  std::optional<sipstack::Data> branch;  // unset: the INVITE had no Via
  {
    Tools::SWaitAndSignal lock(inviteListMutex);
    if (answeredInvite.kept && inviteList.empty()) {
      number = answeredInvite.cseq;
      branch = answeredInvite.branch;
    } else {
      const sipstack::SipMessage* invite = GetLastInvite(number);
      if (!invite) return false;
      if (invite->exists(sipstack::h_Vias) && !invite->header(sipstack::h_Vias).empty())
        branch = invite->header(sipstack::h_Vias).front().branch();
    }
  }
  if (!cancel.exists(sipstack::h_CSeq) || cancel.header(sipstack::h_CSeq).sequence() != number) return false;
  if (!cancel.exists(sipstack::h_Vias) || cancel.header(sipstack::h_Vias).empty() || !branch) return false;
  return cancel.header(sipstack::h_Vias).front().branch() == *branch;
}

void VkSIPCall::OnProcessEvent(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPCall::OnProcessEvent";
  if (event && event->id >= CallEvt::Invite && event->id <= CallEvt::Rsp484) {
    auto* e = dynamic_cast<VkSIPCallSipMsgEvent*>(event);
    sipstack::SipMessage* sip = e && e->message ? e->message->GetSipMessage() : nullptr;
    const unsigned current = GetCurrentState();
    try {
      if (sip && sip->isRequest() && current == CallState::Disconnected) {
        // The leg has ended; a request still queued for it gets the answer of a dialog that is gone.
        if (sip->method() != sipstack::ACK && !SendSipResponse(*sip, 481, ""))
          CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(481)
                                                                       << " response!");
      } else if (sip && sip->isRequest()) {
        const sipstack::MethodTypes method = sip->method();
        const bool opensDialog = method == sipstack::INVITE && current == CallState::Idle;
        const sipstack::Data from = CallDetail::FromTag(*sip);
        const sipstack::Data to = CallDetail::ToTag(*sip);
        bool matches = true;
        if (!opensDialog && method != sipstack::CANCEL) {
          // RFC 3261 12.2.2: the request must name this dialog; an overlap INVITE has no To tag yet.
          if (!remoteTag.empty() && from != remoteTag) matches = false;
          const bool overlapInvite = method == sipstack::INVITE && current == CallState::Proceeding && to.empty();
          if (!localTag.empty() && !overlapInvite && to != localTag) matches = false;
        }
        if (!matches) {
          CALL_TRACE(Tools::TraceWarning, kName,
                     "() " << sipstack::getMethodName(method) << " with tags from '" << from << "' to '" << to
                           << "' does not match the dialog -> 481");
          if (method != sipstack::ACK && !SendSipResponse(*sip, 481, ""))
            CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(481)
                                                                         << " response!");
          return;
        }
        if (method == sipstack::CANCEL && !CancelMatchesLastInvite(*sip)) {
          CALL_TRACE(Tools::TraceWarning, kName, "() CANCEL does not match the leg's INVITE -> 481");
          if (!SendSipResponse(*sip, 481, ""))
            CALL_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(481)
                                                                         << " response!");
          return;
        }
        const StateRecord* table = GetStateTable();
        if (table && !table[current].transitions[event->id].action) AnswerUnhandledRequest(*sip);
      } else if (sip && sip->isResponse()) {
        uint32_t number = 0;
        sipstack::MethodTypes method = sipstack::UNKNOWN;
        if (!localTag.empty() && sip->exists(sipstack::h_From) && CallDetail::FromTag(*sip) != localTag) {
          CALL_TRACE(Tools::TraceWarning, kName, "() Response " << sip->brief() << " is not for this leg -> dropped");
          return;
        }
        if (CallDetail::CSeqOf(*sip, number, method)) {
          if (event->id == CallEvt::Rsp2xx && method == sipstack::INVITE && dialogConfirmed &&
              number == ackedInviteCSeq && current != CallState::Disconnected) {
            // A repeat of the 2xx the leg took: its ACK was lost, the repeat gets it again.
            CALL_TRACE(Tools::TraceInfo, kName, "() Repeated " << sip->brief() << " -> ACK again");
            SendAck(number);
            return;
          }
          if (event->id == CallEvt::Rsp2xx && method == sipstack::INVITE &&
              number > static_cast<uint32_t>(GetLocalCSeq())) {
            CALL_TRACE(Tools::TraceWarning, kName,
                       "() " << sip->brief() << " answers a CSeq this leg never sent -> dropped");
            return;
          }
          const bool finalFailure = event->id == CallEvt::Rsp3xx4xx5xx6xx || event->id == CallEvt::Rsp401or407;
          const bool answersOwnRequest =
              method == sipstack::INVITE || (method == sipstack::REFER && current == CallState::PassiveTransfer) ||
              (method == sipstack::BYE &&
               (current == CallState::Disconnecting || current == CallState::DisconnectPending));
          // A failure to an INFO or UPDATE is not the answer to the leg's INVITE: it ends nothing.
          if (finalFailure && !answersOwnRequest && current != CallState::Connected) {
            CALL_TRACE(Tools::TraceInfo, kName,
                       "() " << sip->brief() << " in state " << GetCurrentStateName()
                             << " does not answer the leg's INVITE -> ignored");
            return;
          }
        }
      }
    } catch (const sipstack::BaseException& error) {
      // The actions meet the same header and answer for it themselves.
      CALL_TRACE(Tools::TraceError, kName, "() Unreadable message: " << error.what());
    }
  }
  Fsm::OnProcessEvent(event);
}

// ---- signals of the control layer ----------------------------------------------------------------

namespace {

// Queues `event` (taken) on `leg`; 0 queued, 1 not.
int Queue(VkSIPCall* leg, Tools::SEvent* event, const char* name) {
  if (!event) return 1;
  if (!leg->QueueEvent(event)) {
    VK_TRACE(Tools::TraceError, VkSIPTraceModule(), leg, leg->VkTCL::SBaseCall::GetConnectionId(), name,
             "() Error adding event to event queue of call object!");
    return 1;
  }
  return 0;
}

std::wstring AddressOf(const VkTCL::SAddressParams* address) { return address ? address->GetAddress() : std::wstring(); }

}  // namespace

int VkSIPCall::SignalDial(VkTCL::SAddressParams* number) {
  static constexpr const char* kName = "VkSIPCall::SignalDial";
  CALL_TRACE(Tools::TraceInfo, kName,
             "() RECV VkTCL SignalDial(" << Narrow(AddressOf(number)) << ", complete=" << (number && number->GetComplete())
                                         << ")");
  return Queue(this, new VkSIPCallDialEvent(AddressOf(number), number && number->GetComplete()), kName);
}

int VkSIPCall::SignalHoldAck(VkTCL::CallResult result, VkTCL::SMediaChannelInfo* channel) {
  static constexpr const char* kName = "VkSIPCall::SignalHoldAck";
  CALL_TRACE(Tools::TraceInfo, kName, "() RECV VkTCL SignalHoldAck(" << VkTCL::CallResultName(result) << ")");
  return Queue(this, new VkSIPCallHoldAckEvent(result, channel ? *channel : VkTCL::SMediaChannelInfo()), kName);
}

int VkSIPCall::SignalMediaInfo(VkTCL::SMediaChannelInfoList* list, bool earlyConnect) {
  static constexpr const char* kName = "VkSIPCall::SignalMediaInfo";
  CALL_TRACE(Tools::TraceInfo, kName, "() RECV VkTCL SignalMediaInfo(" << (list ? list->Size() : 0) << " channels, "
                                                                       << earlyConnect << ")");
  return Queue(this, new VkSIPCallMediaInfoEvent(list ? *list : VkTCL::SMediaChannelInfoList(), earlyConnect), kName);
}

int VkSIPCall::SignalCallProceeding(VkTCL::SAddressParams* address, bool redirected) {
  static constexpr const char* kName = "VkSIPCall::SignalCallProceeding";
  CALL_TRACE(Tools::TraceInfo, kName,
             "() RECV VkTCL SignalCallProceeding(" << Narrow(AddressOf(address)) << ", " << redirected << ")");
  return Queue(this, new VkSIPCallCallProceedingEvent(AddressOf(address), redirected), kName);
}

int VkSIPCall::SignalAlerting(VkTCL::SAddressParams* address, int alertType, int, int, bool redirected) {
  static constexpr const char* kName = "VkSIPCall::SignalAlerting";
  CALL_TRACE(Tools::TraceInfo, kName,
             "() RECV VkTCL SignalAlerting(" << Narrow(AddressOf(address)) << ", " << alertType << ", " << redirected
                                             << ")");
  return Queue(this,
               new VkSIPCallAlertingEvent(address ? *address : VkTCL::SAddressParams(), alertType, redirected), kName);
}

int VkSIPCall::SignalConnect(VkTCL::SMediaChannelInfo* channel, bool, bool redirected,
                             VkTCL::SAddressParams* connectedAddress) {
  static constexpr const char* kName = "VkSIPCall::SignalConnect";
  CALL_TRACE(Tools::TraceInfo, kName, "() RECV VkTCL SignalConnect(redirected=" << redirected << ", "
                                                                                << Narrow(AddressOf(connectedAddress)) << ")");
  return Queue(this,
               new VkSIPCallConnectEvent(channel ? *channel : VkTCL::SMediaChannelInfo(), redirected,
                                         connectedAddress ? *connectedAddress : VkTCL::SAddressParams()),
               kName);
}

int VkSIPCall::SignalChargingInfo(const std::wstring& currency, unsigned amount, double multiplier) {
  static constexpr const char* kName = "VkSIPCall::SignalChargingInfo";
  CALL_TRACE(Tools::TraceInfo, kName,
             "() RECV VkTCL SignalChargingInfo(" << Narrow(currency) << ", " << amount << ", " << multiplier << ")");
  return Queue(this, new VkSIPCallChargingInfoEvent(currency, amount, multiplier), kName);
}

int VkSIPCall::SignalDisconnect(VkTCL::CallResult result, bool lateDisconnect, unsigned extCause) {
  static constexpr const char* kName = "VkSIPCall::SignalDisconnect";
  CALL_TRACE(Tools::TraceInfo, kName,
             "() RECV VkTCL SignalDisconnect(" << VkTCL::CallResultName(result) << ", " << lateDisconnect << ", "
                                               << extCause << ")");
  return Queue(this, new VkSIPCallDisconnectEvent(result, lateDisconnect, extCause), kName);
}

int VkSIPCall::SignalMediaInfoReq(Tools::SObject* request) {
  static constexpr const char* kName = "VkSIPCall::SignalMediaInfoReq";
  CALL_TRACE(Tools::TraceInfo, kName, "() RECV VkTCL SignalMediaInfoReq()");
  const auto* channel = dynamic_cast<const VkTCL::SMediaChannelInfo*>(request);
  return Queue(this, new VkSIPCallMediaInfoReqEvent(channel ? *channel : VkTCL::SMediaChannelInfo()), kName);
}

int VkSIPCall::SignalTransfer(VkTCL::SBaseCall* target) {
  static constexpr const char* kName = "VkSIPCall::SignalTransfer";
  CALL_TRACE(Tools::TraceInfo, kName, "() RECV VkTCL SignalTransfer(" << static_cast<const void*>(target) << ")");
  return Queue(this, new VkSIPCallTransferEvent(target), kName);
}

int VkSIPCall::SignalTonesAvailable(Tools::SObject* info) {
  static constexpr const char* kName = "VkSIPCall::SignalTonesAvailable";
  CALL_TRACE(Tools::TraceInfo, kName, "() RECV VkTCL SignalTonesAvailable()");
  const auto* channel = dynamic_cast<const VkTCL::SMediaChannelInfo*>(info);
  return Queue(this, new VkSIPCallTonesAvailableEvent(channel ? *channel : VkTCL::SMediaChannelInfo()), kName);
}

int VkSIPCall::SignalTransferInfo(VkTCL::SAddressParams* address) {
  static constexpr const char* kName = "VkSIPCall::SignalTransferInfo";
  CALL_TRACE(Tools::TraceInfo, kName, "() RECV VkTCL SignalTransferInfo(" << Narrow(AddressOf(address)) << ")");
  return Queue(this, new VkSIPCallTransferInfoEvent(address ? *address : VkTCL::SAddressParams()), kName);
}

int VkSIPCall::SignalDeflect(VkTCL::SAddressParams* target) {
  static constexpr const char* kName = "VkSIPCall::SignalDeflect";
  CALL_TRACE(Tools::TraceInfo, kName, "() RECV VkTCL SignalDeflect(" << Narrow(AddressOf(target)) << ")");
  return Queue(this, new VkSIPCallDeflectEvent(AddressOf(target)), kName);
}

int VkSIPCall::SignalInfoMessage(VkTCL::SBaseInfoMessage* message) {
  static constexpr const char* kName = "VkSIPCall::SignalInfoMessage";
  auto* dtmf = dynamic_cast<VkTCL::SDTMFInfoMessage*>(message);
  if (!dtmf) {
    CALL_TRACE(Tools::TraceInfo, kName, "() RECV VkTCL SignalInfoMessage(unknown) -> until now not handled!");
    return 0;
  }
  CALL_TRACE(Tools::TraceInfo, kName, "() RECV VkTCL SignalInfoMessage(SDTMFInfoMessage)");
  return Queue(this,
               new VkSIPCallDTMFInfoMessageEvent(dtmf->GetAction(), static_cast<uint16_t>(dtmf->GetTone()),
                                                 static_cast<uint32_t>(dtmf->GetDuration())),
               kName);
}

int VkSIPCall::SignalCBReqDone(int type, VkTCL::CallResult result, int third) {
  static constexpr const char* kName = "VkSIPCall::SignalCBReqDone";
  CALL_TRACE(Tools::TraceInfo, kName,
             "(" << type << ", " << VkTCL::CallResultName(result) << ", " << third
                 << ") RECV VkTCL SignalCallbackRequestDone");
  return Queue(this, new VkSIPCallCallbackRequestDoneEvent(type, result, third), kName);
}

int VkSIPCall::SignalCallbackRequest() {
  static constexpr const char* kName = "VkSIPCall::SignalCallbackRequest";
  CALL_TRACE(Tools::TraceInfo, kName, "() RECV VkTCL SignalCallbackRequest()");
  return Queue(this, new VkSIPCallCallbackRequestEvent(), kName);
}

void VkSIPCall::DisconnectCall() {
  static constexpr const char* kName = "VkSIPCall::DisconnectCall";
  CALL_TRACE(Tools::TraceInfo, kName, "() Force call disconnect by queuing disconnect event.");
  Queue(this, new VkSIPCallDisconnectEvent(VkTCL::ResultCallDisconnected, false, 0), kName);
}

// ---- the message and transfer events -------------------------------------------------------------

VkSIPCallSipMsgEvent::VkSIPCallSipMsgEvent(int id, const char* name, VkSIPMessage* message)
    : VkSIPCallEvent(id, name), message(message) {
  if (message) VK_INCREF(message);
  VK_TRACE(Tools::TraceInfo3, VkSIPTraceModule(), this, 0, "VkSIPCallSipMsgEvent::VkSIPCallSipMsgEvent", "()");
}

VkSIPCallSipMsgEvent::~VkSIPCallSipMsgEvent() {
  VK_TRACE(Tools::TraceInfo3, VkSIPTraceModule(), this, 0, "VkSIPCallSipMsgEvent::~VkSIPCallSipMsgEvent", "()");
  if (message) VK_DECREF(message);
}

VkSIPCallTransferEvent::VkSIPCallTransferEvent(VkTCL::SBaseCall* other)
    : VkSIPCallEvent(CallEvt::SigTransfer, "evtSigTransfer"), other(other) {
  if (other) VK_INCREF(other);
}

VkSIPCallTransferEvent::VkSIPCallTransferEvent(const VkSIPCallTransferEvent& source)
    : VkSIPCallEvent(source), other(source.other) {
  if (other) VK_INCREF(other);
}

VkSIPCallTransferEvent::~VkSIPCallTransferEvent() {
  if (other) VK_DECREF(other);
}

}  // namespace VkSIP
