// Retrieve from hold: the held party's music stops and it is reconnected with the retriever's media;
// a script retrieve reconnects the caller with the voice call; a party still held by the other side
// gets hold music instead.
#include "FsmInternal.h"

namespace PBXCtl {

using namespace Fsm;

namespace {

// May be null when no hold music service is set, so each use tests the pointer first.
OnHoldFileMgr::SOnHoldFileManagerItf* HoldMusic() { return PBXServices().holdMusic; }

// The channel is taken by value because SignalConnect wants a pointer to non-const; the event's
// media info therefore stays unchanged. A null leg counts as a failed connect and gives 1.
int Reconnect(VkTCL::STclCall* leg, VkTCL::SMediaChannelInfo channel) {
  VkTCL::SAddressParams none;
  return leg ? leg->SignalConnect(&channel, false, false, &none) : 1;
}

bool NonG711(const VkTCL::SMediaChannelInfo& m) {
  return m.codec != VkTCL::CodecTypes::G711a && m.codec != VkTCL::CodecTypes::G711u;
}

}  // namespace

// Only logs; the caller must still end the call itself. It reads the local variable h, so it can
// be used only where h is in scope and not null.
#define CODEC_MISMATCH(name, act)                                                                          \
  FSM_TRACE(Tools::TraceError, name,                                                                       \
            "() Codec mismatch - activated MI: " << CodecName((act).codec)                                \
                                                 << ", resolved codec: " << CodecName(h->hubMediaInfo.codec) \
                                                 << " -> abort call!")

// Returns 0 when the held party has been reconnected, 1 when a script retrieve is waiting for new
// media info, and 2 when the retrieve failed or there was nothing to retrieve.
int SPBXCtlFSM::ActionOnActivate(SPBXCtlEvt& event) {
  FSM_TRACE(Tools::TraceInfo3, "ActionOnActivate", "()");
  SPBXCallHub* h = PbxHub();
  if (!h) return 2;
  const VkTCL::SMediaChannelInfo& activated = EventAs<SPBXCtlActivateEvt>(event).mediaInfo;
  VkTCL::STclCall* retriever = event.GetLeg();
  SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
  // An event with a leg is a retrieve by that party, so the held one is its peer. Without a leg
  // the script is retrieving, and the held party is the originator.
  SHeldLeg held = retriever ? PeerOf(h, retriever) : SHeldLeg(OriginatingLeg());
  if (!held) return 2;
  // Used once a held party is known: it takes down the calls and gives 2. The returns above it
  // give 2 without touching any call.
  auto abort = [&] {
    h->DiscAllDecChannelCnt();
    return 2;
  };
  // A held voice call has its script resumed here, while any other held party has its music file
  // stopped.
  if (held.get() != voice.get()) {
    if (OnHoldFileMgr::SOnHoldFileManagerItf* m = HoldMusic()) m->StopHoldFile(held.get());
  } else {
    h->ResumeScriptExecution();
  }
  h->FreeBandwidthForHold(held.get());
  int result = 0;
  if (retriever) {
    // The held party can only be connected with the codec the hub was resolved to, so a retriever
    // that comes back with another one ends the call.
    if (activated.codec != h->hubMediaInfo.codec) {
      CODEC_MISMATCH("ActionOnActivate", activated);
      return abort();
    }
    if (Reconnect(held.get(), activated) != 0) return abort();
  } else {
    if (!voice) return abort();
    // The script has no media of its own to offer, so an empty media info asks the held party to
    // send its full list. The reconnect itself has to wait for that answer, hence the result 1.
    VkTCL::SMediaChannelInfo empty = EmptyMedia();
    if (held->SignalMediaInfoReq(&empty) != 0) {
      FSM_TRACE(Tools::TraceError, "ActionOnActivate", "() Could NOT request new MInfoA -> disconnect all!!!");
      return abort();
    }
    FSM_TRACE(Tools::TraceInfo3, "ActionOnActivate", "() request full media channel info to activate from script...");
    result = 1;
  }
  // The hold state is cleared only on success; the aborting paths leave it as it was.
  h->holdMusicRecvCall = h->secondHoldCall = nullptr;
  h->holdMusicId = 0;
  return result;
}

// Handles a retrieve while the other side still holds. The retriever is connected to the voice
// call if that was the one hearing the music, and otherwise gets hold music itself, resumed or
// newly started. Apart from the retrieve without a leg, which is handed to ActionOnActivate, each
// path returns 2.
int SPBXCtlFSM::ActionOnActIfOnHoldVC(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 2;
  VkTCL::STclCall* retriever = event.GetLeg();
  if (!retriever) return ActionOnActivate(event);
  FSM_TRACE(Tools::TraceInfo3, "ActionOnActIfOnHoldVC", "()");
  const VkTCL::SMediaChannelInfo& activated = EventAs<SPBXCtlActivateEvt>(event).mediaInfo;
  auto abort = [&] {
    h->DiscAllDecChannelCnt();
    return 2;
  };
  if (activated.codec != h->hubMediaInfo.codec) {
    CODEC_MISMATCH("ActionOnActIfOnHoldVC", activated);
    return abort();
  }
  SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
  // Media is crossed over: the voice call is connected with the retriever's channel and the
  // retriever with the voice call's. The voice channel is looked up before either connect, so a
  // missing codec aborts with neither side changed.
  if (voice && h->holdMusicRecvCall == voice.get()) {
    VkTCL::SMediaChannelInfoList list;
    VkTCL::SMediaChannelInfo channel;
    if (voice->GetMCIList(list) != 0 || !list.FindByCodec(h->hubMediaInfo.codec, channel)) return abort();
    Reconnect(voice.get(), activated);
    if (Reconnect(retriever, channel) != 0) {
      FSM_TRACE(Tools::TraceError, "ActionOnActIfOnHoldVC", "() could not signal 'Connect'!");
      return abort();
    }
    // The retriever takes over the role of the party that is being entertained, and a later
    // retrieve finds it here.
    h->holdMusicRecvCall = retriever;
    return 2;
  }
  OnHoldFileMgr::SOnHoldFileManagerItf* m = HoldMusic();
  VkTCL::SMediaChannelInfo music;
  // Starts as a failure, so a missing music manager ends up in the same abort as a file that would
  // not play.
  int played = 1;
  if (m && h->secondHoldCall) {
    // The file already associated with the second held call continues for the retriever instead of
    // starting anew. The manager fills in music, the channel the retriever is then connected with.
    played = m->ResumeHoldFile(h->secondHoldCall, retriever, activated, music, NonG711(activated));
    h->secondHoldCall = nullptr;
    h->ResumeScriptExecution();
  } else if (m) {
    // The chosen id is used for this playback only and is not written back to the hub, unlike in
    // ActionOnActHoldBoth.
    const int id = ChooseHoldMusic(retriever, h->holdMusicId, false, "SPBXCtlFSM::ActionOnActIfOnHoldVC");
    played = m->PlayHoldFile(id, retriever, activated, music, NonG711(activated));
  }
  if (played != 0) {
    FSM_TRACE(Tools::TraceError, "ActionOnActIfOnHoldVC", "() could not start hold music -> abort call!");
    return abort();
  }
  if (Reconnect(retriever, music) != 0) {
    FSM_TRACE(Tools::TraceError, "ActionOnActIfOnHoldVC", "() could not signal 'Connect'!");
    return abort();
  }
  h->holdMusicRecvCall = retriever;
  return 2;
}

// One of two holding parties retrieves, and since the other still holds, it gets hold music.
// Returns 1 if the hub has a voice call, 0 if not, and 2 on failure.
int SPBXCtlFSM::ActionOnActHoldBoth(SPBXCtlEvt& event) {
  FSM_TRACE(Tools::TraceInfo3, "ActionOnActHoldBoth", "()");
  SPBXCallHub* h = PbxHub();
  if (!h) return 2;
  SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
  const int active = h->GetNumOfCalls(nullptr, true, true);
  // This step makes sense only between exactly two active calls. With any other number it gives up
  // without disconnecting anyone.
  if (active != 2) {
    FSM_TRACE(Tools::TraceError, "ActionOnActHoldBoth", "() num of active calls= " << active);
    return 2;
  }
  const VkTCL::SMediaChannelInfo& activated = EventAs<SPBXCtlActivateEvt>(event).mediaInfo;
  VkTCL::STclCall* retriever = event.GetLeg();
  if (activated.codec != h->hubMediaInfo.codec) {
    CODEC_MISMATCH("ActionOnActHoldBoth", activated);
    h->DiscAllDecChannelCnt();
    return 2;
  }
  // The choice is stored in the hub, so a later selection starts from this id.
  h->holdMusicId = ChooseHoldMusic(retriever, h->holdMusicId, true, "SPBXCtlFSM::ActionOnActHoldBoth");
  VkTCL::SMediaChannelInfo music;
  OnHoldFileMgr::SOnHoldFileManagerItf* m = HoldMusic();
  if (!m || m->PlayHoldFile(h->holdMusicId, retriever, activated, music, NonG711(activated)) != 0) {
    FSM_TRACE(Tools::TraceError, "ActionOnActHoldBoth", "() could not start hold music -> abort call!");
    h->DiscAllDecChannelCnt();
    return 2;
  }
  if (Reconnect(retriever, music) != 0) {
    FSM_TRACE(Tools::TraceError, "ActionOnActHoldBoth", "() could not signal 'Connect'!");
    h->DiscAllDecChannelCnt();
    return 2;
  }
  // Recorded only after the connect succeeded, so the hub does not name a party that never
  // received the music.
  h->holdMusicRecvCall = retriever;
  return voice ? 1 : 0;
}

// Completes a script retrieve once the media list has arrived: the voice call is connected with
// the matching channel, the music stops, and the originator gets the voice call's channel. Each
// return of 0 has set the record state to 2 first; 1 means failure, with the calls taken down if
// there was a hub.
int SPBXCtlFSM::ActionOnActMediaScr(SPBXCtlEvt& event) {
  FSM_TRACE(Tools::TraceInfo3, "ActionOnActMediaScr", "()");
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
  if (!voice) {
    h->SetCDRState(2);
    return 0;
  }
  auto& info = EventAs<SPBXCtlMediaInfoAEvt>(event);
  VkTCL::SMediaChannelInfo channel;
  if (!info.mediaInfo.FindByCodec(h->hubMediaInfo.codec, channel)) {
    FSM_TRACE(Tools::TraceError, "ActionOnActMediaScr", "() failed to get matching media channel info from call " << event.GetLeg());
    h->DiscAllDecChannelCnt();
    return 1;
  }
  // A voice call that refuses the connect is not treated as fatal: the record state is set and the
  // other calls stay up.
  if (Reconnect(voice.get(), channel) != 0) {
    h->SetCDRState(2);
    return 0;
  }
  // The music is stopped only after the voice call has accepted the connect; if it refuses, the
  // hold state stays as it is.
  if (h->holdMusicRecvCall) {
    if (OnHoldFileMgr::SOnHoldFileManagerItf* m = HoldMusic()) m->StopHoldFile(h->holdMusicRecvCall);
    h->holdMusicRecvCall = h->secondHoldCall = nullptr;
    h->holdMusicId = 0;
  }
  VkTCL::SMediaChannelInfoList list;
  if (voice->GetMCIList(list) != 0) {
    FSM_TRACE(Tools::TraceError, "ActionOnActMediaScr", "() Could NOT get media channel info from voice call!");
    h->DiscAllDecChannelCnt();
    return 1;
  }
  VkTCL::SMediaChannelInfo voiceChannel;
  if (!list.FindByCodec(h->hubMediaInfo.codec, voiceChannel)) {
    FSM_TRACE(Tools::TraceError, "ActionOnActMediaScr",
              "() NO match between orig call media channel info list: " << list.Size() << " channel(s) and resolved codec: "
                                                                        << CodecName(h->hubMediaInfo.codec) << " -> abort call!");
    h->DiscAllDecChannelCnt();
    return 1;
  }
  VkTCL::STclCall* orig = OriginatingLeg();
  // The originator is given the voice channel through SignalTonesAvailable and not through a
  // connect.
  if (!orig || orig->SignalTonesAvailable(&voiceChannel) != 0) {
    h->DiscAllDecChannelCnt();
    return 1;
  }
  // The state machine is told that the activation is complete by an event fed back through the
  // hub. If it does not accept the event, the calls are ended, so the record state is set only
  // afterwards.
  SPBXCtlScriptActivateDoneEvt done(event.GetLeg());
  done.result = 0;
  if (!h->ProcessFSM(done)) {
    h->DiscAllDecChannelCnt();
    return 1;
  }
  h->SetCDRState(2);
  return 0;
}

// Joins the activating leg to the voice call in a fixed order: connect the voice call with the
// leg's channel, signal alerting to it, then connect the leg with the voice call's channel. It
// returns 0 and 1 on the same terms as ActionOnActMediaScr.
int SPBXCtlFSM::ActionOnActNxtConToVC(SPBXCtlEvt& event) {
  FSM_TRACE(Tools::TraceInfo3, "ActionOnActNxtConToVC", "()");
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
  // The leg alone is not enough; it must also have a voice call object behind it. Otherwise there
  // is nothing to join and only the record state is set.
  if (!voice || !VoiceCallOf(voice.get())) {
    h->SetCDRState(2);
    return 0;
  }
  const VkTCL::SMediaChannelInfo& activated = EventAs<SPBXCtlActivateEvt>(event).mediaInfo;
  if (activated.codec != h->hubMediaInfo.codec) {
    CODEC_MISMATCH("ActionOnActNxtConToVC", activated);
    h->DiscAllDecChannelCnt();
    return 1;
  }
  if (Reconnect(voice.get(), activated) != 0) {
    h->SetCDRState(2);
    return 0;
  }
  VkTCL::SAddressParams none;
  if (voice->SignalAlerting(&none, 0, 0, 0, false) != 0) {
    h->DiscAllDecChannelCnt();
    return 1;
  }
  VkTCL::SMediaChannelInfoList list;
  VkTCL::SMediaChannelInfo channel;
  // The list is read only after connect and alerting, so it reflects the voice call as it is at
  // that point.
  if (voice->GetMCIList(list) != 0) {
    FSM_TRACE(Tools::TraceError, "ActionOnActNxtConToVC", "() Could NOT get media channel info from voice call!");
    h->DiscAllDecChannelCnt();
    return 1;
  }
  if (!list.FindByCodec(h->hubMediaInfo.codec, channel)) {
    FSM_TRACE(Tools::TraceError, "ActionOnActNxtConToVC",
              "() NO match between orig call media channel info list: " << list.Size() << " channel(s) and resolved codec: "
                                                                        << CodecName(h->hubMediaInfo.codec) << " -> abort call!");
    h->DiscAllDecChannelCnt();
    return 1;
  }
  if (Reconnect(event.GetLeg(), channel) != 0) {
    h->DiscAllDecChannelCnt();
    return 1;
  }
  h->SetCDRState(2);
  return 0;
}

}  // namespace PBXCtl
