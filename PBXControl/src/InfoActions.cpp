// The answers to the script's busy question, the advice of charge during and at the end of a call,
// and the information messages (chiefly DTMF) between the legs, with the DTMF recording commands.
#include <algorithm>

#include "FsmInternal.h"

namespace PBXCtl {

using namespace Fsm;

void PrintUserBusyState(std::ostream& s, int state) {
  static const char* const names[] = {"Free", "Busy", "NotLoggedIn"};
  s << (state >= 0 && state <= 2 ? names[state] : "<unknown>");
}

namespace {

bool Contains(const std::vector<VkTCL::SDevice*>& devices, VkTCL::SDevice* device) {
  return std::find(devices.begin(), devices.end(), device) != devices.end();
}

}  // namespace

// The busy answer to the script; on success the question's legs and bookkeeping go.
void SPBXCtlFSM::SendBusyInfoAnswer(SPBXCallHub* h, int busy, bool& sent) {
  SPBXCtlScriptIsBusyDoneEvt done(h->KnownMemberAnswers().busyInfoTargets.empty() ? OriginatingLeg() : nullptr);
  done.result = busy;
  sent = h->ProcessFSM(done);
  if (!sent) {
    h->DiscAllDecChannelCnt();
    return;
  }
  h->RemoveCallsOfType(VkTCL::CallTypes::BusyInfoReq);
  h->ClearBusyInfo();
}

int SPBXCtlFSM::ActionOnBusyInfo(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h || !h->HasScriptHost()) return 1;
  VkTCL::STclCall* leg = event.GetLeg();
  VkTCL::SDevice* device = leg ? leg->GetDevice() : nullptr;
  if (!device) {
    if (leg) h->OnRemoveCall(leg);
    return 1;
  }
  auto& info = EventAs<SPBXCtlBusyInfoEvt>(event);
  SPBXCallHub::SMemberAnswers& m = h->MemberAnswers();
  auto& answers = info.callResult == VkTCL::ResultBusy ? m.busyInfoBusyAnswers : m.busyInfoFreeAnswers;
  if (!Contains(answers, device)) {
    VK_INCREF(device);
    answers.push_back(device);
  }
  const size_t asked = m.busyInfoTargets.empty() ? h->resolvedDevices.size() : m.busyInfoTargets.size();
  const bool allAnswered = asked == m.busyInfoBusyAnswers.size() + m.busyInfoFreeAnswers.size();
  CDS::SCDSManager* cache = Cache();
  int busy = -1;
  if (h->calledGroupId != 0 || m.busyInfoGroup != 0) {
    const int group = m.busyInfoGroup != 0 ? m.busyInfoGroup : h->calledGroupId;
    const std::wstring name = cache ? cache->GetEntName(2, group) : std::wstring();
    if (!m.busyInfoFreeAnswers.empty()) {
      FSM_TRACE(Tools::TraceInfo3, "ActionOnBusyInfo", "() group " << N(name) << " is free");
      busy = 0;
    } else if (allAnswered) {
      FSM_TRACE(Tools::TraceInfo3, "ActionOnBusyInfo", "() group " << N(name) << " is busy");
      busy = 1;
    }
  } else {
    int type = 0;
    const int user = EntityOf(device, type);
    const std::wstring name = cache ? cache->GetEntName(0, user) : std::wstring();
    if (!m.busyInfoBusyAnswers.empty()) {
      FSM_TRACE(Tools::TraceInfo3, "ActionOnBusyInfo", "() user " << N(name) << " is busy");
      busy = 1;
    } else if (allAnswered) {
      FSM_TRACE(Tools::TraceInfo3, "ActionOnBusyInfo", "() user " << N(name) << " is free");
      busy = 0;
    }
  }
  if (busy < 0) {
    h->OnRemoveCall(leg);
    return 1;
  }
  bool sent = false;
  SendBusyInfoAnswer(h, busy, sent);
  if (sent) StopFSMTimers(TimerBusyInfo);
  return 0;
}

int SPBXCtlFSM::ActionOnMisBusyInfo(SPBXCtlEvt&) {
  SPBXCallHub* h = PbxHub();
  if (!h || !h->HasScriptHost()) return 1;
  int busy = 1;
  const SPBXCallHub::SMemberAnswers& m = h->KnownMemberAnswers();
  const bool someFree = !m.busyInfoFreeAnswers.empty();
  if (h->calledGroupId != 0 || m.busyInfoGroup != 0) {
    if (someFree) {
      FSM_TRACE(Tools::TraceInfo, "ActionOnMisBusyInfo",
                "() timeout on BusyInfoReq, but one or more devices free for group call => group is free");
      busy = 0;
    } else {
      FSM_TRACE(Tools::TraceInfo, "ActionOnMisBusyInfo", "() timeout on BusyInfoReq => confirm script with 'busy'");
    }
  } else if (!m.busyInfoBusyAnswers.empty() || !someFree) {
    FSM_TRACE(Tools::TraceInfo, "ActionOnMisBusyInfo", "() timeout on BusyInfoReq => confirm script with 'busy'");
  } else {
    FSM_TRACE(Tools::TraceInfo, "ActionOnMisBusyInfo",
              "() timeout on BusyInfoReq, but one or more devices free => user is free");
    busy = 0;
  }
  bool sent = false;
  SendBusyInfoAnswer(h, busy, sent);
  return 0;
}

int SPBXCtlFSM::ActionOnCharges(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h || !OriginatingLeg()) return 1;
  auto& charges = EventAs<SPBXCtlChargesEvt>(event);
  if (VkTCL::STclCall* leg = event.GetLeg()) {
    auto* pbx = dynamic_cast<SPBXCall*>(leg);
    const uint32_t callId = pbx ? static_cast<uint32_t>(pbx->callId) : 0;
    FSM_TRACE(Tools::TraceInfo3, "ActionOnCharges", "() CallID: " << callId);
    StopFSMTimers(TimerCharging);
    h->UpdateCDRCharges(callId, charges.currency, static_cast<unsigned>(charges.units), charges.amount);
    h->SendCharges(leg, callId);
    return 0;
  }
  // No advice of charge from the network: the caller hears the running charges every 15 seconds.
  h->SendCharges(nullptr, 0);
  StartTimer(chargingTimer, 15000);
  return 0;
}

int SPBXCtlFSM::ActionOnAOCE(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  SHubHold hold(h);
  StopFSMTimers(TimerAOCE);
  if (!OriginatingLeg()) return 1;
  StopFSMTimers(TimerCharging);
  if (VkTCL::STclCall* leg = event.GetLeg()) {
    auto& charges = EventAs<SPBXCtlChargesEvt>(event);
    auto* pbx = dynamic_cast<SPBXCall*>(leg);
    const uint32_t callId = pbx ? static_cast<uint32_t>(pbx->callId) : 0;
    FSM_TRACE(Tools::TraceInfo3, "ActionOnAOCE", "() CallID: " << callId);
    h->UpdateCDRCharges(callId, charges.currency, static_cast<unsigned>(charges.units), charges.amount);
  } else {
    FSM_TRACE(Tools::TraceInfo3, "ActionOnAOCE", "() discard charges timeout!");
  }
  h->CommitCDRs(callResult, nullptr);
  return 0;
}

int SPBXCtlFSM::ActionOnAOCETimeout(SPBXCtlEvt&) {
  StopFSMTimers(TimerCharging);
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  SHubHold hold(h);
  h->CommitCDRs(callResult, nullptr);
  return 0;
}

int SPBXCtlFSM::ActionOnInfoMsg(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 0;
  auto& info = EventAs<SPBXCtlInfoMsgEvt>(event);
  VkTCL::STclCall* leg = event.GetLeg();
  auto* dtmf = dynamic_cast<VkTCL::SDTMFInfoMessage*>(info.GetMessage());
  auto* pbx = dynamic_cast<SPBXCall*>(leg);
  if (dtmf && pbx && dtmf->GetAction() == VkTCL::SDTMFInfoMessage::Tone) {
    pbx->AppendDTMFDigits(std::wstring(1, dtmf->GetTone()));
    HandleDtmfCommands(pbx, "SPBXCtlFSM::ActionOnInfoMsg");
  }
  for (VkTCL::STclCall* other : h->Legs())
    if (other != leg && info.GetMessage()) other->SignalInfoMessage(info.GetMessage());
  return 0;
}

int SPBXCtlFSM::ActionOnQInfoMsg(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 0;
  auto& info = EventAs<SPBXCtlInfoMsgEvt>(event);
  auto* dtmf = dynamic_cast<VkTCL::SDTMFInfoMessage*>(info.GetMessage());
  if (!dtmf || dtmf->GetAction() != VkTCL::SDTMFInfoMessage::Tone) return 0;
  if (!dtmf->GetFromAddress().empty()) FSM_TRACE(Tools::TraceInfo3, "ActionOnQInfoMsg", "() rcv DTMFMsg: " << *dtmf);
  if (h->HasScriptHost()) {
    SPBXCtlScriptGetDTMFInputDoneEvt done(event.GetLeg());
    done.digits = std::wstring(1, dtmf->GetTone());
    done.result = VkTCL::ResultSuccess;
    if (!h->ProcessFSM(done)) h->DiscAllDecChannelCnt();
  }
  return 0;
}

}  // namespace PBXCtl
