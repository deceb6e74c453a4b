// Media descriptions between the legs, narrowed to the call's one codec: the caller's (MediaInfoA) and
// the destinations' (MediaInfoB), the media after a retrieve, with the voice call and after a
// connect-to, and an answer that comes before the caller's media is known.
#include "FsmInternal.h"
#include "Gatekeeper/Cdr.h"
#include "PBXControl/PhoneCallHandler.h"

namespace PBXCtl {

using namespace Fsm;

namespace {

const wchar_t kVoicemailAddress[] = L"dvoicemail";

VkTCL::SMediaChannelInfoList OneChannel(const VkTCL::SMediaChannelInfo& channel) {
  VkTCL::SMediaChannelInfoList list;
  list.Add(channel);
  return list;
}

// The media of a MediaInfoA or MediaInfoB event.
const VkTCL::SMediaChannelInfoList& EventMedia(SPBXCtlEvt& event) {
  return event.GetId() == EvMediaInfoA ? EventAs<SPBXCtlMediaInfoAEvt>(event).mediaInfo
                                       : EventAs<SPBXCtlMediaInfoBEvt>(event).mediaInfo;
}

}  // namespace

int SPBXCtlFSM::ActionOnMInfoA(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  VkTCL::STclCall* orig = OriginatingLeg();
  if (!h || !orig) return 1;
  auto& info = EventAs<SPBXCtlMediaInfoAEvt>(event);
  VkTCL::STclCall* leg = event.GetLeg();
  if (IsScriptLeg(leg)) {
    leg->SetMCIList(info.mediaInfo);
    if (!h->origIsScriptLeg) return 1;
  }
  const int codec = h->hubMediaInfo.codec;
  VkTCL::SMediaChannelInfo channel;
  if (codec != VkTCL::CodecTypes::Undefined && !info.mediaInfo.FindByCodec(codec, channel)) {
    FSM_TRACE(Tools::TraceError, "ActionOnMInfoA",
              "(" << info.mediaInfo.Size() << " channel(s)) failed to get matching media channel info A to resolved codec "
                  << CodecName(codec));
    h->DiscAllDecChannelCnt();
    return 1;
  }
  if (codec == VkTCL::CodecTypes::Undefined && leg && leg->GetDevice()) {
    // Before the resolution chose a codec, the caller is only offered what its own device can do.
    const VkTCL::SMediaChannelInfoList& supported = leg->GetDevice()->GetSupportedMIList();
    VkTCL::SMediaChannelInfoList kept = info.mediaInfo;
    bool removed = false;
    for (size_t i = 0; i < info.mediaInfo.Size(); ++i) {
      VkTCL::SMediaChannelInfo probe;
      if (supported.FindByCodec(info.mediaInfo[i].codec, probe)) continue;
      while (kept.RemoveChannel(info.mediaInfo[i].codec)) removed = true;
    }
    if (removed) {
      FSM_TRACE(Tools::TraceInfo3, "ActionOnMInfoA", "() updated MIA to: " << kept.Size() << " channel(s)");
      leg->SetMCIList(kept);
    }
  }
  if (h->DistributeMInfoA(info)) {
    h->DiscAllDecChannelCnt();
    return 1;
  }
  if (h->callResult == VkTCL::ResultUndefined) return 0;
  SPBXCtlScriptConnectToDoneEvt done(orig);
  done.result = h->callResult;
  FSM_TRACE(Tools::TraceInfo3, "ActionOnMInfoA",
            "() **** continue script with 'Connect To Done' event on call " << orig << ", result= " << ResultName(done.result));
  if (!h->ProcessFSM(done)) {
    FSM_TRACE(Tools::TraceError, "ActionOnMInfoA", "() failed to sent connect to done to script");
    h->DiscAllDecChannelCnt();
    return 1;
  }
  h->callResult = VkTCL::ResultUndefined;
  h->dialledNumbers.clear();
  return 0;
}

int SPBXCtlFSM::ActionOnMInfoB(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  auto& info = EventAs<SPBXCtlMediaInfoBEvt>(event);
  VkTCL::SMediaChannelInfo channel;
  if (info.mediaInfo.FindByCodec(h->hubMediaInfo.codec, channel)) {
    if (!h->DistributeMInfoB(info)) return 0;
  } else {
    FSM_TRACE(Tools::TraceError, "ActionOnMInfoB",
              "(" << info.mediaInfo.Size() << " channel(s)) failed to get matching media channel info to resolved codec "
                  << CodecName(h->hubMediaInfo.codec));
  }
  // A group member that cannot take the call's codec drops out alone; the others ring on.
  if (h->calledGroupId != 0) {
    if (VkTCL::STclCall* leg = event.GetLeg()) leg->SignalDisconnect(VkTCL::ResultCallCanceled, false, 0, h);
  } else {
    h->DiscAllDecChannelCnt();
  }
  return 1;
}

int SPBXCtlFSM::ActionOnVCMInfoB(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  VkTCL::STclCall* leg = event.GetLeg();
  SVoiceCallItf* voice = leg && PBXServices().voiceCalls ? PBXServices().voiceCalls->VoiceCallOf(leg) : nullptr;
  if (!voice) {
    FSM_TRACE(Tools::TraceError, "ActionOnVCMInfoB", "(" << leg << ") is NOT a voice call -> abort call!");
    h->DiscAllDecChannelCnt();
    return 1;
  }
  auto& info = EventAs<SPBXCtlMediaInfoBEvt>(event);
  VkTCL::SMediaChannelInfo channel;
  if (info.mediaInfo.FindByCodec(h->hubMediaInfo.codec, channel)) return 0;
  FSM_TRACE(Tools::TraceError, "ActionOnVCMInfoB",
            "(" << info.mediaInfo.Size() << " channel(s)) failed to get matching media channel info to resolved codec "
                << CodecName(h->hubMediaInfo.codec));
  h->DiscAllDecChannelCnt();
  return 1;
}

int SPBXCtlFSM::ActionOnActMedia(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 2;
  VkTCL::STclCall* leg = event.GetLeg();
  FSM_TRACE(Tools::TraceInfo3, "ActionOnActMedia", "(" << leg << ")");
  int result = 2;
  SHeldLeg peer = PeerOf(h, leg);
  SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
  if (!peer) {
    h->DiscAllDecChannelCnt();
    return 2;
  }
  const VkTCL::SMediaChannelInfoList& media = EventMedia(event);
  VkTCL::SMediaChannelInfo channel;
  if (!media.FindByCodec(h->hubMediaInfo.codec, channel)) {
    FSM_TRACE(Tools::TraceError, "ActionOnActMedia", "() failed to get matching media channel info from call " << leg);
    h->DiscAllDecChannelCnt();
    return 2;
  }
  VkTCL::SAddressParams none;
  if (peer->SignalConnect(&channel, false, false, &none) == 0) {
    if (leg && leg == static_cast<VkTCL::STclCall*>(voice.get())) {
      result = 1;
    } else {
      if (h->holdMusicRecvCall && PBXServices().holdMusic) PBXServices().holdMusic->StopHoldFile(h->holdMusicRecvCall);
      h->holdMusicRecvCall = nullptr;
      h->secondHoldCall = nullptr;
      h->holdMusicId = 0;
      result = 0;
    }
  }
  h->SetCDRState(VkGk::CDRStateConnected);
  return result;
}

bool SPBXCtlFSM::ForwardMInfoAToVoiceCall(SPBXCallHub* h, SPBXCtlMediaInfoAEvt& info, const char* name) {
  SHeldLeg peer = PeerOf(h, info.GetLeg());
  if (!peer) {
    VK_TRACE(Tools::TraceError, TraceModule(), this, GetCallId(), name,
             "() ###### could not get peer call. Connection will be canceled. ######");
    h->DiscAllDecChannelCnt();
    return false;
  }
  VkTCL::SMediaChannelInfo channel;
  if (!info.mediaInfo.FindByCodec(h->hubMediaInfo.codec, channel)) {
    VK_TRACE(Tools::TraceError, TraceModule(), this, GetCallId(), name,
             "() NO match between media channel info A: " << info.mediaInfo.Size() << " channel(s) and resolved codec: "
                                                          << CodecName(h->hubMediaInfo.codec) << " -> abort call!");
    h->DiscAllDecChannelCnt();
    return false;
  }
  if (DeviceTypeOf(peer.get()) == VkTCL::DeviceTypes::Voicemail) {
    VkTCL::SMediaChannelInfoList one = OneChannel(channel);
    peer->SignalMediaInfo(&one, info.earlyConnect);
  }
  return true;
}

int SPBXCtlFSM::ActionOnMInfoAInVC(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  return ForwardMInfoAToVoiceCall(h, EventAs<SPBXCtlMediaInfoAEvt>(event), "SPBXCtlFSM::ActionOnMInfoAInVC") ? 0 : 1;
}

int SPBXCtlFSM::ActionOnWaitNewMInfoA(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  VkTCL::STclCall* orig = OriginatingLeg();
  if (!h || !orig) return 1;
  auto& info = EventAs<SPBXCtlMediaInfoAEvt>(event);
  if (!h->GetConnectorCalls().empty()) {
    FSM_TRACE(Tools::TraceInfo3, "ActionOnWaitNewMInfoA", "() queue media info A event via connector call(s)");
    const std::vector<VkTCL::STclCall*> connectors(h->GetConnectorCalls().begin(), h->GetConnectorCalls().end());
    for (size_t i = 0; i < connectors.size(); ++i) {
      SHeldLeg connector(connectors[i]);
      VkTCL::SMediaChannelInfoList list = info.mediaInfo;
      if (connector->SignalMediaInfo(&list, info.earlyConnect) != 0) {
        FSM_TRACE(Tools::TraceError, "ActionOnWaitNewMInfoA", "() failed to queue MInfoA event -> skip call destination!");
        continue;
      }
      if (i < h->dialledNumbers.size()) {
        VkTCL::SAddressParams number(h->dialledNumbers[i], true);
        connector->SignalDial(&number);
      }
    }
    h->dialledNumbers.clear();
    return 0;
  }
  SHeld<SPBXCall> voiceLeg = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
  if (SVoiceCallItf* voice = voiceLeg && PBXServices().voiceCalls ? PBXServices().voiceCalls->VoiceCallOf(voiceLeg.get()) : nullptr)
    voice->alertToneFile.clear();
  h->dialledNumbers.clear();
  SPBXCtlScriptConnectToDoneEvt done(orig);
  if (callResult != VkTCL::ResultUndefined) {
    done.result = callResult;
  } else if (h->callResult != VkTCL::ResultUndefined) {
    done.result = h->callResult;
    h->callResult = VkTCL::ResultUndefined;
  } else {
    done.result = VkTCL::ResultScriptActionTimeout;
  }
  if (h->ProcessFSM(done)) return 0;
  FSM_TRACE(Tools::TraceError, "ActionOnWaitNewMInfoA", "() failed to sent ConnectToDone to script");
  h->DiscAllDecChannelCnt();
  return 1;
}

int SPBXCtlFSM::ActionOnWaitNewMIAWFD(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  VkTCL::STclCall* orig = OriginatingLeg();
  if (!h || !orig) return 1;
  if (!h->GetConnectorCalls().empty()) return ActionOnWaitNewMInfoA(event);
  SPBXCtlScriptPeerTerminateEvt done(orig);
  done.result = VkTCL::ResultCallDisconnected;
  if (h->ProcessFSM(done)) return 0;
  FSM_TRACE(Tools::TraceError, "ActionOnWaitNewMIAWFD", "() failed to sent PeerTerminateEvt to script");
  h->DiscAllDecChannelCnt();
  return 1;
}

int SPBXCtlFSM::ActionOnMInfoACTTout(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  VkTCL::STclCall* orig = OriginatingLeg();
  if (!h || !orig) return 1;
  if (!ForwardMInfoAToVoiceCall(h, EventAs<SPBXCtlMediaInfoAEvt>(event), "SPBXCtlFSM::ActionOnMInfoACTTout")) return 1;
  SPBXCtlScriptConnectToDoneEvt done(orig);
  done.result = h->callResult == VkTCL::ResultUndefined ? VkTCL::ResultScriptActionTimeout : h->callResult;
  FSM_TRACE(Tools::TraceInfo3, "ActionOnMInfoACTTout",
            "() 2 **** continue script with 'Connect To Done' event on call " << orig << ", result= "
                                                                             << ResultName(done.result) << ", dtmf=" << N(done.text));
  if (!h->ProcessFSM(done)) {
    FSM_TRACE(Tools::TraceError, "ActionOnMInfoACTTout", "() failed to sent connect to done to script");
    h->DiscAllDecChannelCnt();
    return 1;
  }
  h->callResult = VkTCL::ResultUndefined;
  h->dialledNumbers.clear();
  return 0;
}

int SPBXCtlFSM::ActOnAlertInVC(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  VkTCL::STclCall* orig = OriginatingLeg();
  if (!orig) {
    h->DiscAllDecChannelCnt();
    return 1;
  }
  VkTCL::STclCall* leg = event.GetLeg();
  if (!leg) return AnswerAlertingToScript(h, VkTCL::ResultSuccess);
  SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
  if (!voice) return 0;
  auto& alert = EventAs<SPBXCtlAlertEvt>(event);
  if (leg != static_cast<VkTCL::STclCall*>(voice.get())) {
    if (IntPlayAlertingTone() != 0) {
      h->DiscAllDecChannelCnt();
      return 1;
    }
    ArmPendingTimers(true, "start ConnectTo timer");
    return 1;
  }
  VkTCL::SAddressParams called;
  if (h->resolveParams)
    called = h->resolveParams->GetSrvCalledAddrInt().IsEmpty() ? h->resolveParams->GetSrvCalledAddr()
                                                               : h->resolveParams->GetSrvCalledAddrInt();
  orig->SignalAlerting(&called, alert.alertKind, alert.param1, alert.param2, h->hasRedirectingParty);
  if (called.GetAddress() == kVoicemailAddress)
    h->UpdateCDRDest(VkTCL::SAddressParams(), 0, 0, true, true);
  else
    h->UpdateCDRDest(called, alert.param2, alert.param1, true, false);
  h->SetCDRState(VkGk::CDRStateAlerting);
  return 0;
}

int SPBXCtlFSM::ActionOnConnNoMInfoA(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  auto& connect = EventAs<SPBXCtlConnectEvt>(event);
  if (connect.mediaInfo.codec != h->hubMediaInfo.codec) {
    FSM_TRACE(Tools::TraceError, "ActionOnConnNoMInfoA",
              "() Codec mismatch - connected MI: " << CodecName(connect.mediaInfo.codec) << ", resolved codec: "
                                                   << CodecName(h->hubMediaInfo.codec) << " -> abort call!");
    h->DiscAllDecChannelCnt();
    return 1;
  }
  VkTCL::STclCall* leg = event.GetLeg();
  int bType = 0;
  const int bId = EntityOfLeg(leg, bType);
  SHeldLeg peer = PeerOf(h, leg);
  if (!peer) return 0;
  VkTCL::SAddressParams none;
  if (IsScriptLeg(peer.get())) {
    peer->SignalConnect(&connect.mediaInfo, false, false, &none);
    return 0;
  }
  if (peer->SignalConnect(&connect.mediaInfo, false, false, &none) != 0) {
    h->DiscAllDecChannelCnt();
    return 1;
  }
  if (!connectToTimer.IsRunning()) return 0;
  // A script's connect-to waits for this answer: it is answered now, so its time-out is over (left
  // running, it fired into the connected call when the ring time ran out).
  StopFSMTimers(TimerConnectTo);
  h->dialledNumbers.clear();
  int aType = 0;
  const int aId = EntityOfLeg(peer.get(), aType);
  SPBXCtlScriptConnectToDoneEvt done(leg);
  done.result = VkTCL::ResultSuccess;
  if (!h->ProcessFSM(done)) {
    FSM_TRACE(Tools::TraceError, "ActionOnConnNoMInfoA", "() failed to sent connect to done to script");
    h->DiscAllDecChannelCnt();
    return 1;
  }
  ProcessPhoneCalls(h, bType == VkTCL::EntityTypes::Client ? bId : 0, aType == VkTCL::EntityTypes::Client ? aId : 0,
                    VkTCL::ResultSuccess);
  return 0;
}

int SPBXCtlFSM::ActionOnConnMInfoA(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  VkTCL::STclCall* orig = OriginatingLeg();
  if (!h || !orig) return 1;
  auto& info = EventAs<SPBXCtlMediaInfoAEvt>(event);
  VkTCL::STclCall* a = event.GetLeg();
  SHeldLeg b = PeerOf(h, a);
  if (!b) {
    FSM_TRACE(Tools::TraceError, "ActionOnConnMInfoA", "() ###### could not get peer call. Connection will be canceled. ######");
    h->DiscAllDecChannelCnt();
    return 1;
  }
  const int codec = h->hubMediaInfo.codec;
  VkTCL::SMediaChannelInfo aChannel;
  if (!info.mediaInfo.FindByCodec(codec, aChannel)) {
    FSM_TRACE(Tools::TraceError, "ActionOnConnMInfoA",
              "() NO match between media channel info A: " << info.mediaInfo.Size() << " channel(s) and resolved codec: "
                                                           << CodecName(codec) << " -> abort call!");
    h->DiscAllDecChannelCnt();
    return 1;
  }
  StopFSMTimers(TimerGroupCall);
  StopFSMTimers(TimerConnectTo);
  h->dialledNumbers.clear();
  if (!a || !a->GetDevice()) {
    h->DiscAllDecChannelCnt();
    return 1;
  }
  int aType = 0;
  const int aId = EntityOfLeg(a, aType);
  VkTCL::SAddressParams none;
  VkTCL::SMediaChannelInfoList bList;
  VkTCL::SMediaChannelInfo bChannel;
  bool ok = b->SignalConnect(&aChannel, false, h->hasRedirectingParty, &h->redirectingAddress) == 0;
  ok = ok && b->GetMCIList(bList) == 0;
  if (ok && !bList.FindByCodec(codec, bChannel)) {
    FSM_TRACE(Tools::TraceError, "ActionOnConnMInfoA",
              "() NO match between orig call media channel info list: " << bList.Size() << " channel(s) and resolved codec: "
                                                                        << CodecName(codec) << " -> abort call!");
    ok = false;
  }
  ok = ok && a->SignalConnect(&bChannel, false, false, &none) == 0;
  if (!ok) {
    h->DiscAllDecChannelCnt();
    return 1;
  }
  h->DisconnectAllBut2(a, b.get(), VkTCL::ResultTooLate, 0, false);

  VkTCL::SAddressParams connected;
  b->GetOwnAddress(connected);
  VkTCL::SDevice* bDevice = b->GetDevice();
  int bType = 0;
  const int bId = EntityOf(bDevice, bType);
  // The voice call answered before the caller's media was known (an H.323 caller without fast start):
  // the caller is with the script's media now, not with a user.
  const bool voiceCall = bDevice && bDevice->GetDeviceType() == VkTCL::DeviceTypes::Voicemail;
  if (bDevice && bType != 0) {
    VkTCL::SGatekeeper* gk = Gatekeeper();
    if (gk && !voiceCall && bType == VkTCL::EntityTypes::Client && bId != 0)
      gk->SetActiveCallForUserId(bId, a, bDevice, false, aType == VkTCL::EntityTypes::Trunk, GetCallId());
    if (gk && aType == VkTCL::EntityTypes::Client && aId != 0)
      gk->UpdateActiveCallForUserId(aId, orig, h->ChkSrvCalledAddrType(), GetCallId());
    if (connected.GetAddress() == kVoicemailAddress) {
      h->UpdateCDRDest(VkTCL::SAddressParams(), bType, bId, true, true);
    } else {
      if (!connected.IsEmpty() && bType == VkTCL::EntityTypes::Trunk) {
        VkTCL::SAddressParams converted;
        if (bDevice->ConvertNumber(converted, connected, VkTCL::NumConvDirections::InboundCalling, L"", GetCallId()) == 0) {
          if (converted.GetName().empty()) converted.SetName(connected.GetName());
          connected = converted;
        } else {
          FSM_TRACE(Tools::TraceWarning, "ActionOnConnMInfoA",
                    "() Number conversion (connected address) failed, continue with unconverted address");
        }
      }
      if (connected.GetName().empty() &&
          MapAddrToNameByCds(connected, aType == VkTCL::EntityTypes::Client ? aId : 0))
        FSM_TRACE(Tools::TraceInfo, "ActionOnConnMInfoA",
                  "() Connected address name is: '" << N(connected.GetName()) << "' (" << N(connected.GetAddress()) << ").");
      h->UpdateCDRDest(connected, bType, bId, false, false);
    }
  }
  h->SetCDRState(VkGk::CDRStateConnected);
  if (voiceCall) {
    if (!h->dtmfInfoSent) h->SendDTMFInfoToVoiceCall();
    return 2;
  }
  if (auto* pbx = dynamic_cast<SPBXCall*>(b.get()); pbx && pbx->callType == VkTCL::CallTypes::Notification)
    pbx->callType = VkTCL::CallTypes::Normal;
  if (h->HasScriptCall()) {
    SPBXCtlScriptConnectToDoneEvt done(a);
    done.result = VkTCL::ResultSuccess;
    if (!h->ProcessFSM(done)) {
      FSM_TRACE(Tools::TraceError, "ActionOnConnMInfoA", "() failed to sent connect to done to script");
      h->DiscAllDecChannelCnt();
      return 1;
    }
  }
  ProcessPhoneCalls(h, bType == VkTCL::EntityTypes::Client ? bId : 0, aId, VkTCL::ResultSuccess);
  return 0;
}

int SPBXCtlFSM::ActOnMInfoBChkHub(SPBXCtlEvt&) { return PbxHub() ? 0 : 1; }

// A connected leg whose media moved (an H.323 phone that opened its channels only after the answer,
// a re-INVITE): its partner is told the new address; the partner's leg decides whether anything changed.
int SPBXCtlFSM::ActionOnConnNewMedia(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 0;
  VkTCL::STclCall* leg = event.GetLeg();
  const VkTCL::SMediaChannelInfoList& media = EventMedia(event);
  VkTCL::SMediaChannelInfo channel;
  if (!media.FindByCodec(h->hubMediaInfo.codec, channel) || !channel.HasAddress()) {
    FSM_TRACE(Tools::TraceInfo3, "ActionOnConnNewMedia",
              "(" << leg << ") no media address of the call's codec " << CodecName(h->hubMediaInfo.codec) << " -> ignored");
    return 0;
  }
  SHeldLeg peer = PeerOf(h, leg);
  if (!peer || IsScriptLeg(peer.get())) return 0;
  FSM_TRACE(Tools::TraceInfo, "ActionOnConnNewMedia", "(" << leg << ") new media while connected, passed on to " << peer.get());
  VkTCL::SAddressParams none;
  if (peer->SignalConnect(&channel, false, false, &none) != 0)
    FSM_TRACE(Tools::TraceWarning, "ActionOnConnNewMedia", "() the other leg " << peer.get() << " did not take the new media");
  return 0;
}

}  // namespace PBXCtl
