// The end of a transfer: once both joined parties (or the moved held party) have sent their new
// media, each gets the other's channel of the call's codec. Beside it the announcement of a coming
// transfer and the connect-to time-out that arrives meanwhile.
#include "FsmInternal.h"
#include "ScriptConnectTo.h"
#include "Gatekeeper/Cdr.h"

namespace PBXCtl {

using namespace Fsm;

namespace {

OnHoldFileMgr::SOnHoldFileManagerItf* HoldMusic() { return PBXServices().holdMusic; }

// Returns 1 for a missing leg, so callers need one test: any non-zero result means the leg was not
// connected.
int Connect(VkTCL::STclCall* leg, VkTCL::SMediaChannelInfo& channel) {
  VkTCL::SAddressParams none;
  return leg ? leg->SignalConnect(&channel, false, false, &none) : 1;
}

}  // namespace

// Shared by the two completions: `fromOrig` says the event came from the originating leg.
static int CompleteTransfer(SPBXCtlFSM& fsm, SPBXCallHub* h, SPBXCtlEvt& event, bool fromOrig, const char* name);

int SPBXCtlFSM::ActionOnTransMInfoA(SPBXCtlEvt& event) {
  return CompleteTransfer(*this, PbxHub(), event, true, "SPBXCtlFSM::ActionOnTransMInfoA");
}

int SPBXCtlFSM::ActionOnTransMInfoB(SPBXCtlEvt& event) {
  return CompleteTransfer(*this, PbxHub(), event, false, "SPBXCtlFSM::ActionOnTransMInfoB");
}

// Takes `fsm` and `name` from the enclosing scope, so it works only where both exist. That way the
// one shared body traces under the name of the action that called it.
#define CT_TRACE(level, message) VK_TRACE(level, TraceModule(), &fsm, fsm.GetCallId(), name, message)

// The result tells the state machine how the transfer ended: 4 for failure, 3 when a voice leg was
// alerted because connector calls exist, 2 when hold music resumed for the second held party, 1
// for any other call with a voice leg, 0 for an ordinary call between two parties. Except when
// there is no hub, every failure disconnects all legs through `end` before 4 is returned.
static int CompleteTransfer(SPBXCtlFSM& fsm, SPBXCallHub* h, SPBXCtlEvt& event, bool fromOrig, const char* name) {
  if (!h) return 4;
  VkTCL::STclCall* c = h->GetOriginatingLeg();
  SHeldLeg p = PeerOf(h, c);
  // Looked up once and kept to the end, because the presence of a voice leg later decides both
  // whether the script gets its connect-to answer and which result is returned.
  SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
  auto end = [&] {
    h->DiscAllDecChannelCnt();
    return 4;
  };
  if (!c) return end();
  if (!p) {
    CT_TRACE(Tools::TraceError, "() ###### could not get peer call. Connection will be canceled. ######");
    return end();
  }
  const int codec = h->hubMediaInfo.codec;
  const VkTCL::SMediaChannelInfoList& list =
      fromOrig ? EventAs<SPBXCtlMediaInfoAEvt>(event).mediaInfo : EventAs<SPBXCtlMediaInfoBEvt>(event).mediaInfo;
  VkTCL::SMediaChannelInfo eventChannel;
  // Only the codec already settled for the hub counts. If the sender's list lacks it, the call is
  // ended and no other codec is tried.
  if (!list.FindByCodec(codec, eventChannel)) {
    CT_TRACE(Tools::TraceError, "() NO match between media channel info " << (fromOrig ? "A" : "B") << ": " << list
                                                                           << " and resolved codec: " << CodecName(codec)
                                                                           << " -> abort call!");
    return end();
  }
  // Cleared only once a matching channel is found, but before the legs are connected, so a failing
  // connect below still leaves both flags false.
  fsm.transfer = false;
  fsm.transferWaitsForAnswer = false;
  VkTCL::STclCall* eventSide = fromOrig ? c : p.get();
  VkTCL::STclCall* otherSide = fromOrig ? p.get() : c;
  // The crossover has two halves: first the other side gets the channel that came with the event,
  // then its own channel of the same codec goes back to the sender. For an event from the
  // originating leg, the peer is connected first and the originating leg second.
  if (Connect(otherSide, eventChannel) != 0) return end();
  VkTCL::SMediaChannelInfoList ownList;
  if (otherSide->GetMCIList(ownList) != 0) return end();
  VkTCL::SMediaChannelInfo ownChannel;
  if (!ownList.FindByCodec(codec, ownChannel)) {
    CT_TRACE(Tools::TraceError,
             "() NO match between own media channel info: " << ownList << " and resolved codec: " << CodecName(codec) << " -> abort call!");
    return end();
  }
  if (Connect(eventSide, ownChannel) != 0) return end();
  // Whichever leg sent the event, this is the originating leg's channel; the hold music below is
  // resumed with it.
  const VkTCL::SMediaChannelInfo origChannel = fromOrig ? eventChannel : ownChannel;
  if (auto* pbx = dynamic_cast<SPBXCall*>(p.get()); pbx && pbx->callType == VkTCL::CallTypes::Notification)
    pbx->callType = VkTCL::CallTypes::Normal;
  h->requestedCallType = 0;
  if (h->resolveParams) h->resolveParams->SetRetryStep(-1);
  const int scriptState = h->GetScriptState();
  // `connectToExpired` stands in for the script state here: a connect-to time-out that came during
  // the transfer was only noted, so the script is still owed its answer. With a voice leg present
  // no answer is sent.
  if (h->HasScriptHost() && (scriptState == ScrStConnectTo || scriptState == ScrStOnHoldConnectTo || fsm.connectToExpired) &&
      !voice) {
    if (!AnswerConnectTo(h, event.GetLeg(), VkTCL::ResultSuccess)) {
      CT_TRACE(Tools::TraceError, "() failed to sent connect to done to script");
      return end();
    }
    // Reached only after the script has been answered; a failed answer ends the call before any
    // timer is stopped.
    fsm.StopFSMTimers(TimerAllButState);
  }
  fsm.connectToExpired = false;
  int cType = 0, pType = 0;
  const int cId = EntityOfLeg(c, cType);
  int pId = EntityOfLeg(p.get(), pType);
  // A trunk peer has no user of its own to report. With mixed entity types it is booked as the
  // client the script belongs to; otherwise its id becomes 0 while the type stays Trunk, so
  // `connectedUser` below is 0 as well.
  if (pType == VkTCL::EntityTypes::Trunk) {
    if (h->resolveParams && h->resolveParams->MixedEntityTypes()) {
      pId = h->scriptEntityId;
      pType = VkTCL::EntityTypes::Client;
    } else {
      pId = 0;
    }
  }
  fsm.callResult = VkTCL::ResultUndefined;
  h->dialledNumbers.clear();
  h->SetCDRState(VkGk::CDRStateConnected);
  // Calls with a voice leg leave inside this block, so neither the phone call records nor the
  // recording check further down runs for them.
  if (voice) {
    if (!h->dtmfInfoSent) h->SendDTMFInfoToVoiceCall();
    if (!h->GetConnectorCalls().empty()) {
      VkTCL::SAddressParams none;
      if (voice->SignalAlerting(&none, 0, 0, 0, false) != 0) return end();
      return 3;
    }
    if (h->secondHoldCall) {
      VkTCL::SMediaChannelInfo musicMedia;
      OnHoldFileMgr::SOnHoldFileManagerItf* music = HoldMusic();
      if (music && music->ResumeHoldFile(h->secondHoldCall, h->holdMusicRecvCall, origChannel, musicMedia, false) == 0) {
        CT_TRACE(Tools::TraceInfo3, "() play hold music with id= " << h->holdMusicId);
        h->ResumeScriptExecution();
        return 2;
      }
      // The music could not be resumed, so its receiver is forgotten and the call goes on as a
      // plain voice leg call with result 1.
      h->holdMusicRecvCall = nullptr;
    }
    return 1;
  }
  SPhoneCallHandler* pch = h->GetPhoneCallHandler();
  if (pch) {
    SPhoneCallHandler::SProcRecord rec;
    rec.initialDestination = h->scriptEntityId;
    // User fields are filled only for client entities. If a group was called, `resolvedUser` is 0
    // and the group shows in `resolvedGroup` alone.
    rec.resolvedUser = h->calledEntityType == VkTCL::EntityTypes::Client ? h->calledEntityId : 0;
    rec.resolvedGroup = h->calledGroupId;
    rec.connectedUser = pType == VkTCL::EntityTypes::Client ? pId : 0;
    rec.callingUser = cType == VkTCL::EntityTypes::Client ? cId : 0;
    rec.callResult = VkTCL::ResultSuccess;
    rec.voicemail = false;
    pch->ProcPhoneCalls(rec);
  }
  fsm.RecordIfWanted(nullptr, false, cId, cType, pId, pType, name);
  return 0;
}

// Connects the held party, the leg that sent the event, either to hold music or to the voice leg,
// depending on the script state. It returns 0 on every path; a failure shows only in the
// disconnecting of all legs done by `end`.
int SPBXCtlFSM::ActOnTransMInfoHold(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 0;
  VkTCL::STclCall* c = h->GetOriginatingLeg();
  SHeldLeg p = PeerOf(h, c);
  VkTCL::STclCall* e = event.GetLeg();
  auto end = [&] {
    h->DiscAllDecChannelCnt();
    return 0;
  };
  if (!c) return end();
  if (!p) {
    FSM_TRACE(Tools::TraceError, "ActOnTransMInfoHold", "() ###### could not get peer call. Connection will be canceled. ######");
    return end();
  }
  const int codec = h->hubMediaInfo.codec;
  const VkTCL::SMediaChannelInfoList& list = event.GetId() == EvMediaInfoA
                                                 ? EventAs<SPBXCtlMediaInfoAEvt>(event).mediaInfo
                                                 : EventAs<SPBXCtlMediaInfoBEvt>(event).mediaInfo;
  VkTCL::SMediaChannelInfo channel;
  if (!list.FindByCodec(codec, channel)) {
    FSM_TRACE(Tools::TraceError, "ActOnTransMInfoHold",
              "() NO match between media channel info A: " << list << " and resolved codec: " << CodecName(codec) << " -> abort call!");
    return end();
  }
  // The event's list only proves that the codec is on offer. The channel handed to the music or
  // voice leg is taken from the leg itself.
  VkTCL::SMediaChannelInfoList eList;
  if (!e || e->GetMCIList(eList) != 0) {
    FSM_TRACE(Tools::TraceError, "ActOnTransMInfoHold", "() Could NOT get media channel info from hold initiating call!");
    return end();
  }
  const bool phone = DeviceTypeOf(e) == VkTCL::DeviceTypes::Phone;
  VkTCL::SMediaChannelInfo eChannel;
  if (!eList.FindByCodec(codec, eChannel)) {
    FSM_TRACE(Tools::TraceError, "ActOnTransMInfoHold", "() NO media channel info for codec " << CodecName(codec) << " from call " << e);
    return end();
  }
  VkTCL::SMediaChannelInfo forE;
  const int scriptState = h->GetScriptState();
  // Relies on the order of the script states: `ScrStOnHold` and everything after it count as on
  // hold. Inserting a state changes which branch it takes.
  if (scriptState >= ScrStOnHold) {
    OnHoldFileMgr::SOnHoldFileManagerItf* music = HoldMusic();
    int id = h->holdMusicId;
    // An unavailable music falls back to id 0: with `holdMusicId` 7 and no such file, 0 is played
    // while the hub's field keeps 7.
    if (music && music->IsHoldFileAvl(id)) {
      FSM_TRACE(Tools::TraceInfo3, "ActOnTransMInfoHold", "() play hold music with id= " << id);
    } else {
      FSM_TRACE(Tools::TraceWarning, "ActOnTransMInfoHold", "() hold music with id= " << id << " NOT available -> use default hold music!");
      id = 0;
    }
    // A music that cannot start leaves the party without sound but connected: the script decides.
    if (music) music->PlayHoldFile(id, e, eChannel, forE, phone);
    h->ResumeScriptExecution();
    // In these two states the script is waiting for a message to finish, so it is told that
    // playing ended successfully.
    if (scriptState == ScrStOnHoldPlayMsg || scriptState == ScrStOnHoldGetDTMFI) {
      SPBXCtlScriptPlayMessageDoneEvt done(e);
      done.result = VkTCL::ResultSuccess;
      if (!h->ProcessFSM(done)) return end();
    }
  } else {
    SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
    // Without hold, the voice leg takes the place of the music: it receives the party's channel,
    // and its own channel of the codec goes back through `forE`.
    if (!voice || Connect(voice.get(), eChannel) != 0) return end();
    VkTCL::SMediaChannelInfoList vList;
    if (voice->GetMCIList(vList) != 0 || !vList.FindByCodec(codec, forE)) return end();
    h->secondHoldCall = h->holdMusicRecvCall = nullptr;
    h->holdMusicId = 0;
  }
  if (Connect(e, forE) != 0) return end();
  h->requestedCallType = 0;
  if (h->resolveParams) h->resolveParams->SetRetryStep(-1);
  connectToExpired = false;
  callResult = VkTCL::ResultUndefined;
  h->dialledNumbers.clear();
  h->SetCDRState(VkGk::CDRStateOnHold);
  return 0;
}

// Only notes the time-out and leaves the call untouched. CompleteTransfer reads the flag to answer
// the script and then clears it; ActOnTransMInfoHold clears it without an answer.
int SPBXCtlFSM::ActOnConToToutInTransfer(SPBXCtlEvt&) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  Tools::SRefMutexLock lock(h->GetMutexStore(), __FILE__, __LINE__);
  connectToExpired = true;
  return 0;
}

// Returns 0 when the transfer was announced or the event was discarded, 1 on failure.
int SPBXCtlFSM::ActionOnTransferInfo(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h || !OriginatingLeg()) return 1;
  auto& info = EventAs<SPBXCtlTransferInfoEvt>(event);
  VkTCL::STclCall* t = info.GetOtherLeg();
  if (!t) {
    h->DiscAllDecChannelCnt();
    return 1;
  }
  SPBXCallHub* other = HubOfLeg(t);
  if (!other) {
    FSM_TRACE(Tools::TraceError, "ActionOnTransferInfo", "() call hub on transferred call invalid -> disconnect all!");
    h->DiscAllDecChannelCnt();
    return 1;
  }
  SHeldLeg q = PeerOf(other, t);
  // A missing peer is not treated as an error: the announcement is dropped, `transfer` stays as it
  // was and no leg is disconnected.
  if (!q) {
    FSM_TRACE(Tools::TraceWarning, "ActionOnTransferInfo", "() could not get peer call -> discard");
    return 0;
  }
  VkTCL::SAddressParams address = info.address;
  // The address is chosen in three steps: the one in the event, else the peer's own address
  // converted by its device, else that own address unconverted.
  if (address.IsEmpty()) {
    VkTCL::SAddressParams own;
    q->GetOwnAddress(own);
    VkTCL::SDevice* device = q->GetDevice();
    VkTCL::SAddressParams converted;
    if (device && device->ConvertNumber(converted, own, 0, std::wstring(), GetCallId()) == 0) {
      address = converted;
    } else {
      FSM_TRACE(Tools::TraceWarning, "ActionOnTransferInfo",
                "() Number conversion (tranfer info) failed, continue with unconverted address");
      address = own;
    }
  }
  // CompleteTransfer lowers this flag again once the new media has a matching channel.
  transfer = true;
  if (h->SignalTransferInfoToLegs(event.GetLeg(), address) != 0) {
    h->DiscAllDecChannelCnt();
    return 1;
  }
  return 0;
}

}  // namespace PBXCtl
