// The leg's three timers. An expiry only queues an event; the reaction runs as an action like any
// other event. A pending timer holds one reference on the leg, given back by the expiry or by a stop
// that still found it pending. The state timer also repeats an unacknowledged 2xx in Connecting.
#include <algorithm>
#include <utility>

#include "VkSIPCallInternal.h"

namespace VkSIP {

namespace {

// RFC 3261 timer values of the 2xx retransmission.
constexpr uint32_t kT1 = 500;
constexpr uint32_t kT2 = 8 * kT1;
constexpr uint32_t kTimerH = 64 * kT1;

constexpr int kStateTimeouts[CallState::Count] = {
    -1,  // Idle
    10,  // InviteSent
    10,  // InviteWithAuthSent
    -1,  // Calling
    -1,  // Ringing
    -1,  // Proceeding
    -1,  // Connecting: own schedule
    10,  // ConnectingDisc
    -1,  // Connected
    -1,  // HoldInviteSent
    -1,  // OnMediaReceiveOnly
    -1,  // ActivateInviteSent
    -1,  // OnHoldActive
    10,  // PassiveTransfer
    -1,  // ActiveTransfer
    10,  // PassiveTransferPending
    10,  // PassiveTransferTarget
    30,  // BlindCallTransfer
    40,  // DiscPendingBCT
    10,  // Canceling
    60,  // Disconnecting
    10,  // DisconnectPending
    -1,  // Disconnected
};

}  // namespace

int VkSIPCall::GetStateTimeout(unsigned state) {
  if (state >= CallState::Count) {
    CALL_TRACE(Tools::TraceError, "VkSIPCall::GetStateTimeout", "() Invalid call state: " << state);
    return -1;
  }
  return kStateTimeouts[state];
}

void VkSIPCall::StartTimer(Tools::STimer& timer, int64_t milliseconds) {
  // One start gives at most one expiry: a pending start is taken back with its reference.
  StopTimerReleasing(timer, false);
  if (milliseconds <= 0) return;
  VK_INCREF(this);  // the running timer's: given back when it is stopped or has fired
  timer = Tools::STimeInterval(milliseconds);
}

bool VkSIPCall::StopTimerReleasing(Tools::STimer& timer, bool wait) {
  if (!timer.Stop(wait)) return false;
  VK_DECREF(this);
  return true;
}

void VkSIPCall::StartTimer(Tools::SOnDemandTimer& timer, int64_t milliseconds) {
  StopTimerReleasing(timer, false);
  if (milliseconds <= 0) return;
  VK_INCREF(this);  // the running timer's: given back when it is stopped or has fired
  timer = Tools::STimeInterval(milliseconds);
}

bool VkSIPCall::StopTimerReleasing(Tools::SOnDemandTimer& timer, bool wait) {
  if (!timer.Stop(wait)) return false;
  VK_DECREF(this);
  return true;
}

void VkSIPCall::EnterCallStateTimer(bool changed) {
  const int seconds = GetStateTimeout(GetCurrentState());
  CALL_TRACE(Tools::TraceInfo3, "VkSIPCall::EnterCallStateTimer",
             "() state " << GetCurrentStateName() << ", changed=" << changed << ", timeout " << seconds << " s");
  if (seconds > 0) StartTimer(fsmTimer, static_cast<int64_t>(seconds) * 1000);
}

void VkSIPCall::LeaveCallStateTimer() {
  if (StopTimerReleasing(fsmTimer, false))
    CALL_TRACE(Tools::TraceInfo3, "VkSIPCall::LeaveCallStateTimer", "() Stopped FSM timer.");
}

void VkSIPCall::EnterCSTimerConnecting(bool changed) {
  if (changed) {
    retransInterval = kT1;
    DeleteDeferredEvents();
  } else {
    retransInterval = std::min(2 * retransInterval, kT2);
    retransElapsed += retransInterval;
  }
  // After a repeat the next is due one interval after the last was due, however late that one went
  // out; any other event restarts the interval from now.
  const int64_t now = Tools::STimeInterval::Now().GetMilliseconds();
  const bool fromDue = !changed && std::exchange(retransFromDue, false);
  retransDueAt = (fromDue ? retransDueAt : now) + static_cast<int64_t>(retransInterval);
  const int64_t wait = std::max<int64_t>(1, retransDueAt - now);
  CALL_TRACE(Tools::TraceInfo3, "VkSIPCall::EnterCSTimerConnecting",
             "() changed=" << changed << ", interval " << retransInterval << " ms, elapsed " << retransElapsed
                           << " ms, next in " << wait << " ms");
  StartTimer(fsmTimer, wait);
}

void VkSIPCall::StopTimer() {
  StopTimerReleasing(fsmTimer, true);
  StopTimerReleasing(dialingTimer, true);
  StopTimerReleasing(sessionTimer, true);
}

namespace {

void QueueTimerEvent(VkSIPCall* leg, int number, const char* name) {
  if (!leg->QueueEvent(new VkSIPCallEvent(number, name)))
    VK_TRACE(Tools::TraceError, VkSIPTraceModule(), leg, leg->VkTCL::SBaseCall::GetConnectionId(), name,
             "() Error adding event to event queue of call object!");
}

}  // namespace

void VkSIPCall::OnFsmTimeout(int, int) {
  QueueTimerEvent(this, CallEvt::FsmTimeout, "evtFsmTimeout");
  VK_DECREF(this);
}

void VkSIPCall::OnSessionTimeout(int, int) {
  QueueTimerEvent(this, CallEvt::SessionTimeout, "evtSessionTimeout");
  VK_DECREF(this);
}

void VkSIPCall::OnDialingTimeout(int, int) {
  QueueTimerEvent(this, CallEvt::DialingTimeout, "evtDialingTimeout");
  VK_DECREF(this);
}

unsigned VkSIPCall::ActionOnFsmTimeout(Tools::SEvent*) {
  CALL_TRACE(Tools::TraceWarning, "VkSIPCall::ActionOnFsmTimeout", "() ### FSM timeout in state " << GetCurrentStateName());
  return 0;
}

unsigned VkSIPCall::ActOnFsmTOInviteSent(Tools::SEvent*) {
  static constexpr const char* kName = "VkSIPCall::ActOnFsmTOInviteSent";
  return Guarded(kName, [&]() -> unsigned {
    CALL_TRACE(Tools::TraceWarning, kName,
               "() FSM timeout in state " << GetCurrentStateName() << ", sending INVITE failed -> disconnecting call!");
    SignalDisconnectToTcl(VkTCL::ResultUnreachable, kName);
    return CancelAndClearInvites() ? 0 : 1;
  });
}

unsigned VkSIPCall::ActOnFsmTOConnecting(Tools::SEvent*) {
  static constexpr const char* kName = "VkSIPCall::ActOnFsmTOConnecting";
  return Guarded(kName, [&]() -> unsigned {
    if (retransElapsed > kTimerH) {
      CALL_TRACE(Tools::TraceWarning, kName,
                 "() FSM timeout in state " << GetCurrentStateName()
                                            << ", no ACK received and reached maximum retransmission timer value -> "
                                               "sending BYE.");
      SendBye();
      return 1;
    }
    CALL_TRACE(Tools::TraceWarning, kName,
               "() FSM timeout in state " << GetCurrentStateName() << ", no ACK received -> resend 200 OK!");
    if (!last2xxResponse) {
      CALL_TRACE(Tools::TraceError, kName, "() Invalid pointer to last 200 OK message!");
      return 1;
    }
    if (!endpoint->SendKeptResponse(*last2xxResponse)) {
      CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP message!");
      return 1;
    }
    retransFromDue = true;
    return 0;
  });
}

unsigned VkSIPCall::ActOnFsmTOPassiveTrsf(Tools::SEvent*) {
  static constexpr const char* kName = "VkSIPCall::ActOnFsmTOPassiveTrsf";
  return Guarded(kName, [&]() -> unsigned {
    CALL_TRACE(Tools::TraceWarning, kName,
               "() FSM timeout in state " << GetCurrentStateName()
                                          << ", passive transfer seems to be failed -> disconnecting call!");
    return SendBye() ? 0 : 1;
  });
}

}  // namespace VkSIP
