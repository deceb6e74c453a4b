// Hold: a party or the script holds the other party, which hears hold music from the process-wide
// hold-music manager; further holds change the music, hold both sides or are refused.
#include "FsmInternal.h"

namespace PBXCtl {

using namespace Fsm;

namespace {

// May be null when no manager is registered, so callers test the pointer; a missing manager then
// counts as having no hold file.
OnHoldFileMgr::SOnHoldFileManagerItf* HoldMusic() { return PBXServices().holdMusic; }

// The acknowledgement carries empty media for both outcomes. A null leg yields 1, which callers
// comparing with 0 read as a failure.
int HoldAck(VkTCL::STclCall* leg, int result) {
  VkTCL::SMediaChannelInfo empty = EmptyMedia();
  return leg ? leg->SignalHoldAck(static_cast<VkTCL::CallResult>(result), &empty) : 1;
}

// The media of `leg`'s peer in the call's codec; the call's codec alone when the peer has none.
VkTCL::SMediaChannelInfo PeerMedia(SPBXCallHub* h, VkTCL::STclCall* leg) {
  VkTCL::SMediaChannelInfoList list;
  VkTCL::SMediaChannelInfo media;
  SHeldLeg peer = PeerOf(h, leg);
  // Three things lead to the hub's own description instead: no peer, a peer whose list can't be
  // read, or a list without an entry for the hub's codec.
  if (peer && peer->GetMCIList(list) == 0 && list.FindByCodec(h->hubMediaInfo.codec, media)) return media;
  return h->hubMediaInfo;
}

// A leg that holds by pausing its media asked for media, not for a hold: a refusal leaves it
// unanswered (its media stays paused until it resumes), an accepted hold answers with `media`, or
// with its peer's when the hold changed no media (the leg waits for an answer all the same).
int AnswerHolder(SPBXCallHub* h, VkTCL::STclCall* leg, int result, bool byMediaChange,
                 const VkTCL::SMediaChannelInfo* media = nullptr) {
  // A real hold request is acknowledged whether it was accepted or refused, so `media` matters
  // just for legs that paused their media.
  if (!byMediaChange) return HoldAck(leg, result);
  // Sending nothing counts as success here: a refused media change returns 0, so callers that
  // check the result don't treat the silence as a signalling error.
  if (result != 0 || !leg) return 0;
  VkTCL::SMediaChannelInfoList list;
  list.Add(media ? *media : PeerMedia(h, leg));
  return leg->SignalMediaInfo(&list, false);
}

// Feeds the outcome back into the state machine as an event of its own, from inside the running
// action. False means the event was not processed; actions that depend on the script knowing the
// result then disconnect the call.
bool HoldDoneToScript(SPBXCallHub* h, VkTCL::STclCall* leg, int result) {
  SPBXCtlScriptHoldDoneEvt done(leg);
  done.result = result;
  return h->ProcessFSM(done);
}

// Decides the `delayedStart` argument when music first starts for a held leg: phones get a delayed
// start, other devices an immediate one.
bool IsPhone(VkTCL::STclCall* leg) { return DeviceTypeOf(leg) == VkTCL::DeviceTypes::Phone; }

// Neither the wanted file nor the default one: no hold at all.
bool HoldMusicExists(int id) {
  // Id 0 is the default file that ChooseHoldMusic falls back to, so either file is enough. With id
  // 5 missing and 0 present this is true, and 0 is what gets played.
  OnHoldFileMgr::SOnHoldFileManagerItf* m = HoldMusic();
  return m && (m->IsHoldFileAvl(id) || m->IsHoldFileAvl(0));
}

}  // namespace

// Hold music for `held`. Without it (every port pair of the RTP range taken, or the player failing)
// the held party hears silence and the call goes on: the hold is kept and retrieved as any other.
bool SPBXCtlFSM::StartHoldMusic(int id, VkTCL::STclCall* held, const VkTCL::SMediaChannelInfo& channel,
                                VkTCL::SMediaChannelInfo& music, bool delayedStart, const char* name) {
  // `music` is meant for SignalTonesAvailable, and callers pass it on just after a true result. A
  // missing manager takes the same path as a failed player.
  OnHoldFileMgr::SOnHoldFileManagerItf* m = HoldMusic();
  if (m && m->PlayHoldFile(id, held, channel, music, delayedStart) == 0) return true;
  VK_TRACE(Tools::TraceError, TraceModule(), this, GetCallId(), name,
           "() could not start hold music (no free RTP port?) -> call " << held << " held in silence");
  return false;
}

// Picks the id to play: `wanted` if its file is available, else 0. With `conferenceStep`, a leg
// whose user is marked as a conference user has `wanted` replaced by -2 first. For example, 5
// becomes -2 for such a user, and 0 if there is no file for -2.
int SPBXCtlFSM::ChooseHoldMusic(VkTCL::STclCall* leg, int wanted, bool conferenceStep, const char* name) {
  if (conferenceStep) {
    int type = 0;
    const int user = EntityOfLeg(leg, type);
    // Legs of other entity kinds, or without an entity, keep the requested id, as does every leg
    // when there is no configuration cache. An unset conference flag in the user's entry counts as
    // no.
    if (type == VkTCL::EntityTypes::Client && user != 0)
      if (CDS::SCDSManager* cache = Cache()) {
        SConfigStore::STarvoServer::CMUserEntry entry = cache->GetUsrID(user, false);
        if (!entry.get_IsConferenceUserNull() && entry.get_ConferenceUser()) wanted = -2;
      }
  }
  OnHoldFileMgr::SOnHoldFileManagerItf* m = HoldMusic();
  if (m && m->IsHoldFileAvl(wanted)) {
    VK_TRACE(Tools::TraceInfo3, TraceModule(), this, GetCallId(), name, "() play hold music with id= " << wanted);
    return wanted;
  }
  VK_TRACE(Tools::TraceWarning, TraceModule(), this, GetCallId(), name,
           "() hold music with id= " << wanted << " NOT available -> use default hold music!");
  // The default is returned without asking the manager about it; if it can't be played either,
  // StartHoldMusic reports that and the party is held in silence.
  return 0;
}

// First half of a hold: books bandwidth for the held leg, makes sure some music exists and asks
// the held leg for new media. The music starts and the requester is answered later, in
// ActionOnHoldMediaInfo, or ActionOnHoldMTimeout refuses the request. A 0 means the hold is
// pending, 1 that it failed.
int SPBXCtlFSM::ActionOnHold(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  const int id = EventAs<SPBXCtlHoldEvt>(event).holdKind;
  const bool byMediaChange = EventAs<SPBXCtlHoldEvt>(event).byMediaChange;
  // An event without a leg comes from the script, which is represented by its voice-call leg.
  // FindVoiceCallLeg hands over a reference, hence Adopt rather than a second count.
  SHeldLeg requester(event.GetLeg());
  if (!requester) requester = SHeldLeg::Adopt(h->FindVoiceCallLeg());
  if (!requester) return 1;
  // Forgets the previous hold before anything can be refused, so that a failed request leaves no
  // stale leg or music id for the other hold actions to compare with.
  h->holdMusicRecvCall = h->secondHoldCall = h->holdRequester = nullptr;
  h->holdMusicId = 0;
  h->holdByMediaChange = false;
  SHeldLeg held = PeerOf(h, requester.get());
  // AllocateBandwidthHld points these at the booked amount and location. They stay null until it
  // is called, which `release` relies on.
  int* amount = nullptr;
  int* location = nullptr;
  // Undoes the booking on the failure paths after it. A null or zero amount means nothing was
  // booked, so neither the hub nor the location is touched.
  auto release = [&](VkTCL::STclCall* leg) {
    if (!amount || *amount == 0) return;
    if (!leg) {
      FSM_TRACE(Tools::TraceError, "ActionOnHold",
                "() Can not free bandwidth allocated for held call because pCallToSetOnHold is invalid.");
    } else if (h->FreeBandwidthForHold(leg)) {
      FSM_TRACE(Tools::TraceInfo3, "ActionOnHold", "() Freed bandwidth for held call .");
    } else {
      FSM_TRACE(Tools::TraceError, "ActionOnHold", "() Can not free bandwidth allocated for held call.");
    }
    // Cleared even if freeing failed, because ActionOnSecondHold takes a non-zero location as a
    // sign of an existing booking.
    if (location) *location = 0;
  };
  // Nothing is booked when this fails, so the refusal needs no release, unlike the ones further
  // down.
  if (!h->AllocateBandwidthHld(held.get(), &amount, &location)) {
    FSM_TRACE(Tools::TraceError, "ActionOnHold", "() fail hold request!");
    AnswerHolder(h, requester.get(), 1, byMediaChange);
    return 1;
  }
  FSM_TRACE(Tools::TraceInfo, "ActionOnHold",
            "() Allocated bandwidth " << (amount ? *amount : 0) << " for call " << held.get() << " at location "
                                      << (location ? *location : 0));
  if (!HoldMusicExists(id)) {
    FSM_TRACE(Tools::TraceError, "ActionOnHold", "(" << id << ") hold music not available -> fail hold request!");
    AnswerHolder(h, requester.get(), 1, byMediaChange);
    release(held.get());
    return 1;
  }
  // Recorded after both checks have passed. While the media request is pending, this tells
  // ActionOnHoldWhileHold whose hold is in progress and ActionOnHoldMTimeout whom to refuse.
  h->holdRequester = requester.get();
  h->holdByMediaChange = byMediaChange;
  if (!held) return 0;
  VkTCL::SMediaChannelInfo empty = EmptyMedia();
  // The empty description asks the held leg for fresh media. The id is stored for the later start
  // of the music, once the request has gone out.
  if (held->SignalMediaInfoReq(&empty) == 0) {
    h->holdMusicId = id;
    return 0;
  }
  FSM_TRACE(Tools::TraceError, "ActionOnHold", "() Could NOT request new media info for HOLD -> disconnect all!!!");
  // The requester gets no hold answer here because the whole call ends. `held` still has its
  // counted reference, so the bandwidth can be released after the disconnect.
  h->DiscAllDecChannelCnt();
  release(held.get());
  return 1;
}

// Second half of a hold, run when the held leg delivers its media: here the event's leg is the
// held party and its peer the holder. Returns 2 after disconnecting the call, otherwise 1 if a
// voice call takes part and 0 if not.
int SPBXCtlFSM::ActionOnHoldMediaInfo(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 2;
  VkTCL::STclCall* held = event.GetLeg();
  SHeldLeg holder = PeerOf(h, held);
  SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
  auto abort = [&] {
    h->DiscAllDecChannelCnt();
    return 2;
  };
  // PeerOf gives null for a null leg, so this test also guarantees that `held` can be dereferenced
  // below.
  if (!holder) return abort();
  VkTCL::SMediaChannelInfoList list;
  if (held->GetMCIList(list) != 0) {
    FSM_TRACE(Tools::TraceError, "ActionOnHoldMediaInfo", "() Could NOT get media channel info from hold initiating call!");
    return abort();
  }
  VkTCL::SMediaChannelInfo channel;
  // The entry in the call's codec serves twice: as the target of the hold music and as the media
  // answered to a holder that paused its own.
  if (!list.FindByCodec(h->hubMediaInfo.codec, channel)) {
    FSM_TRACE(Tools::TraceError, "ActionOnHoldMediaInfo",
              "() NO media channel info for codec " << CodecName(h->hubMediaInfo.codec) << " from call " << held);
    return abort();
  }
  // The script's own leg is held without music, but it is still recorded as the held leg so that
  // later actions can find it.
  if (held == voice.get()) {
    FSM_TRACE(Tools::TraceInfo3, "ActionOnHoldMediaInfo", "() do not play hold music to voice call");
    h->holdMusicRecvCall = held;
  } else {
    // The chosen id is written back, so later actions see the conference id or the default. If 7
    // was requested and has no file, the hub now holds 0.
    h->holdMusicId = ChooseHoldMusic(held, h->holdMusicId, true, "SPBXCtlFSM::ActionOnHoldMediaInfo");
    VkTCL::SMediaChannelInfo music;
    // Held in silence, the call is held all the same: the retrieve finds it.
    if (!StartHoldMusic(h->holdMusicId, held, channel, music, IsPhone(held), "SPBXCtlFSM::ActionOnHoldMediaInfo") ||
        held->SignalTonesAvailable(&music) == 0)
      h->holdMusicRecvCall = held;
    else
      FSM_TRACE(Tools::TraceError, "ActionOnHoldMediaInfo", "() could not signal 'TonesAvailable'!");
  }
  // A script that holds through its voice-call leg learns the result by event, and the call can't
  // continue if that fails. A party gets an acknowledgement, or the held leg's channel if it
  // paused its media.
  if (holder.get() == voice.get()) {
    if (!HoldDoneToScript(h, held, 0)) return abort();
  } else {
    AnswerHolder(h, holder.get(), 0, h->holdByMediaChange, &channel);
  }
  h->SetCDRState(4);
  return voice ? 1 : 0;
}

// The held leg did not deliver its media in time. This takes back what ActionOnHold set up,
// refuses the requester and leaves the call connected.
int SPBXCtlFSM::ActionOnHoldMTimeout(SPBXCtlEvt&) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 2;
  FSM_TRACE(Tools::TraceWarning, "ActionOnHoldMTimeout", "() timeout while waiting for new media infos for HOLD -> fail request!");
  if (VkTCL::STclCall* requester = h->holdRequester) {
    // The booking belongs to the held leg, which is reached through the requester. If that leg has
    // gone, nothing can be freed, but the requester is still answered.
    if (SHeldLeg other = PeerOf(h, requester)) {
      if (!h->FreeBandwidthForHold(other.get()))
        FSM_TRACE(Tools::TraceError, "ActionOnHoldMTimeout",
                  "() Freeing bandwidth allocated for HOLD on call " << other.get() << " failed.");
    } else {
      FSM_TRACE(Tools::TraceWarning, "ActionOnHoldMTimeout",
                "() Hold initiator has no peer call. Freeing bandwidth allocated for HOLD not possible.");
    }
    AnswerHolder(h, requester, 1, h->holdByMediaChange);
    // Cleared once answered, so a later hold from the same leg is not mistaken for an update of
    // this one.
    h->holdRequester = nullptr;
  } else {
    FSM_TRACE(Tools::TraceWarning, "ActionOnHoldMTimeout",
              "() Hold initiator not known. Freeing bandwidth allocated for HOLD not possible.");
  }
  SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
  return voice ? 1 : 0;
}

// A further hold arrives while the first still waits for media. The same requester may change the
// music; anyone else is refused and the pending hold goes on.
int SPBXCtlFSM::ActionOnHoldWhileHold(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  const int id = EventAs<SPBXCtlHoldEvt>(event).holdKind;
  const bool byMediaChange = EventAs<SPBXCtlHoldEvt>(event).byMediaChange;
  VkTCL::STclCall* leg = event.GetLeg();
  if (leg && leg == h->holdRequester) {
    // Id -2 is accepted without a file check; other ids need their own file or the default. A
    // refusal leaves the stored id as it was.
    if (id != -2 && !HoldMusicExists(id)) {
      FSM_TRACE(Tools::TraceError, "ActionOnHoldWhileHold", "(" << id << ") hold music not available -> fail hold request!");
      AnswerHolder(h, leg, 1, byMediaChange);
      return 1;
    }
    // Storing the id is enough, since ActionOnHoldMediaInfo reads it when it starts the music. No
    // answer is sent here: the requester gets one when the pending hold completes or times out.
    h->holdMusicId = id;
    FSM_TRACE(Tools::TraceInfo3, "ActionOnHoldWhileHold", "(" << id << ") updated hold music id");
    return 0;
  }
  FSM_TRACE(Tools::TraceError, "ActionOnHoldWhileHold", "() received HOLD while working on other calls HOLD -> discard request!");
  // A request without a leg is the script's, so its refusal goes back as an event.
  if (leg)
    AnswerHolder(h, leg, 1, byMediaChange);
  else
    HoldDoneToScript(h, nullptr, 1);
  return 1;
}

// A hold on top of an established one. From the held leg it means both sides now hold, which
// returns 0; from the holder it means a change of music. Any other sender, or an event without a
// leg, ends in fail(), which disconnects the call.
int SPBXCtlFSM::ActionOnSecondHold(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  const int id = EventAs<SPBXCtlHoldEvt>(event).holdKind;
  const bool byMediaChange = EventAs<SPBXCtlHoldEvt>(event).byMediaChange;
  VkTCL::STclCall* e = event.GetLeg();
  SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
  VkTCL::STclCall* p = PeerOf(h, e).get();  // only compared and booked, never used as a leg
  bool reserved = false;
  // `p` is the leg that `e` wants to hold. If it already receives the hold music, its bandwidth
  // was dealt with by the first hold, and only a newly held leg needs a booking.
  if (p && p != h->holdMusicRecvCall) {
    // The hub keeps one amount and one location per side, selected by true for the originating leg
    // and false for the other.
    const bool heldCalling = h->holdMusicRecvCall == h->GetOriginatingLeg();
    const bool pCalling = p == h->GetOriginatingLeg();
    // Both sides at the same non-zero location share one booking, kept on the calling side and
    // marked by the flag. Say the held leg is the called one with 64 at location 3, and the
    // calling side is also at 3: the calling side then gets 64 and 3, and the called side 0 and 0.
    if (*h->HoldLocationOf(heldCalling) == *h->HoldLocationOf(pCalling) && *h->HoldLocationOf(heldCalling) != 0) {
      h->holdBandwidthFlag = true;
      if (!heldCalling) {
        *h->HoldAmountOf(true) = *h->HoldAmountOf(false);
        *h->HoldLocationOf(true) = *h->HoldLocationOf(false);
        *h->HoldAmountOf(false) = *h->HoldLocationOf(false) = 0;
      }
    } else {
      int* amount = nullptr;
      int* location = nullptr;
      // Returns before any music or hold state has changed, so the first hold stays in force.
      if (!h->AllocateBandwidthHld(p, &amount, &location)) {
        FSM_TRACE(Tools::TraceError, "ActionOnSecondHold", "() Bandwidth allocation failed -> second call will not be put on hold.");
        return 1;
      }
      FSM_TRACE(Tools::TraceInfo, "ActionOnSecondHold", "() Bandwidth allocated for second call on hold.");
      // Lets fail() free just what this run has booked; a shared or earlier booking is left alone.
      reserved = true;
    }
  }
  auto fail = [&] {
    if (reserved) h->FreeBandwidthForHold(p);
    h->DiscAllDecChannelCnt();
    return 1;
  };
  // Null when no leg is recorded as held, which rules out the holder case below.
  SHeldLeg holder = PeerOf(h, h->holdMusicRecvCall);
  OnHoldFileMgr::SOnHoldFileManagerItf* m = HoldMusic();
  if (e && e == h->holdMusicRecvCall) {
    // Nobody is listening any more once both sides hold, so the player is stopped and no leg stays
    // recorded as receiving music. The new id is kept in the hub.
    if (m) m->StopHoldFile(e);
    h->holdMusicId = id;
    h->holdMusicRecvCall = h->secondHoldCall = h->holdRequester = nullptr;
    // Both hold now: a leg that paused its media is answered with its holder's.
    if (AnswerHolder(h, e, 0, byMediaChange) == 0) return 0;
    return fail();
  }
  if (holder && holder.get() == e) {
    if (!h->holdMusicRecvCall) h->holdMusicRecvCall = holder.get();
    VkTCL::SMediaChannelInfoList list;
    if (h->holdMusicRecvCall->GetMCIList(list) != 0) {
      FSM_TRACE(Tools::TraceError, "ActionOnSecondHold", "() Could NOT get media channel info from activation initiating call!");
      return fail();
    }
    // Only the conference outcome is taken from ChooseHoldMusic; otherwise the requested id is
    // stored even if its file is missing. With id 5 missing and no conference user, the hub keeps
    // 5 while `play` below stays at the default 0.
    h->holdMusicId = ChooseHoldMusic(h->holdMusicRecvCall, id, true, "SPBXCtlFSM::ActionOnSecondHold") == -2 ? -2 : id;
    VkTCL::SMediaChannelInfo channel;
    if (!list.FindByCodec(h->hubMediaInfo.codec, channel)) {
      FSM_TRACE(Tools::TraceError, "ActionOnSecondHold",
                "() NO media channel info for codec " << CodecName(h->hubMediaInfo.codec) << " from call " << e);
      return fail();
    }
    if (h->holdMusicRecvCall == voice.get()) {
      FSM_TRACE(Tools::TraceInfo3, "ActionOnSecondHold", "() don't change hold music for voice call!");
    } else {
      int play = 0;
      if (m && m->IsHoldFileAvl(h->holdMusicId)) {
        FSM_TRACE(Tools::TraceInfo3, "ActionOnSecondHold", "() switch to hold file with id= " << h->holdMusicId);
        play = h->holdMusicId;
      } else {
        FSM_TRACE(Tools::TraceWarning, "ActionOnSecondHold",
                  "() hold music with id= " << id << " NOT available -> switch to default hold file!");
      }
      // Switches the file of the playback already running, so no channel is passed. Unlike a
      // failed start, which leaves the party in silence, a failed switch ends the call.
      if (!m || m->ChgHoldFile(play, h->holdMusicRecvCall) != 0) {
        FSM_TRACE(Tools::TraceError, "ActionOnSecondHold", "() could not start hold music -> abort call!");
        return fail();
      }
    }
    // The holder's answer carries the held leg's channel, the same media it would get when the
    // hold first completed.
    if (AnswerHolder(h, e, 0, byMediaChange, &channel) != 0) return fail();
    h->holdRequester = nullptr;
    // A successful change of music returns 1 too, because one side is still held by the other.
    return 1;
  }
  return fail();
}

// The held leg has sent new media, so its hold music is restarted towards the new channel. Returns
// 0 after the restart, even a silent one, and 1 if the message was discarded or the call
// disconnected.
int SPBXCtlFSM::ActionOnMInfoAOnHold(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h || !OriginatingLeg()) return 1;
  VkTCL::STclCall* leg = event.GetLeg();
  // Media from the holding side must not redirect the music, so it is dropped without touching the
  // playback.
  if (leg != h->holdMusicRecvCall) {
    FSM_TRACE(Tools::TraceWarning, "ActionOnMInfoAOnHold", "(" << leg << ") NOT from call on hold -> discard MInfoA!");
    return 1;
  }
  OnHoldFileMgr::SOnHoldFileManagerItf* m = HoldMusic();
  // The running player was started for the old channel, so it has to stop before another is
  // started for the same leg.
  if (m) m->StopHoldFile(leg);
  VkTCL::SMediaChannelInfoList list;
  if (!h->holdMusicRecvCall || h->holdMusicRecvCall->GetMCIList(list) != 0) {
    FSM_TRACE(Tools::TraceError, "ActionOnMInfoAOnHold", "() Could NOT get media channel info from activation initiating call!");
    h->DiscAllDecChannelCnt();
    return 1;
  }
  VkTCL::SMediaChannelInfo channel;
  if (!list.FindByCodec(h->hubMediaInfo.codec, channel)) {
    FSM_TRACE(Tools::TraceError, "ActionOnMInfoAOnHold",
              "() NO media channel info for codec " << CodecName(h->hubMediaInfo.codec) << " from call " << leg);
    h->DiscAllDecChannelCnt();
    return 1;
  }
  // The false skips the conference lookup. A fallback stays local: if the hub holds 4 and that
  // file is missing, 0 is played and the hub keeps 4.
  const int id = ChooseHoldMusic(leg, h->holdMusicId, false, "SPBXCtlFSM::ActionOnMInfoAOnHold");
  VkTCL::SMediaChannelInfo music;
  // The result is ignored because a failed start means silence, not the end of the hold.
  StartHoldMusic(id, leg, channel, music, false, "SPBXCtlFSM::ActionOnMInfoAOnHold");
  return 0;
}

// Neither side is listening, so no player is started or switched; the request is accepted and its
// id recorded.
int SPBXCtlFSM::ActionOnHldIfHldBoth(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  const int id = EventAs<SPBXCtlHoldEvt>(event).holdKind;
  VkTCL::STclCall* leg = event.GetLeg();
  if (!h || !leg) {
    FSM_TRACE(Tools::TraceError, "ActionOnHldIfHldBoth", "(" << leg << ", " << id << ") invalid call -> discard request!");
    return 0;
  }
  // A voice call still in the hub would play to a party on hold, so it is disconnected with a
  // success result.
  if (SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg())) {
    FSM_TRACE(Tools::TraceInfo, "ActionOnHldIfHldBoth", "(" << leg << ", " << id << ") both calls on hold -> stop voice call playback");
    voice->SignalDisconnect(VkTCL::ResultSuccess, false, 0, nullptr);
  } else {
    FSM_TRACE(Tools::TraceInfo, "ActionOnHldIfHldBoth",
              "(" << leg << ", " << id << ") both calls on hold -> set requested hold music Id only!");
  }
  h->holdMusicId = id;
  h->holdRequester = nullptr;
  // No media is passed, so a leg that paused its own is answered with its peer's channel or,
  // failing that, the hub's description.
  AnswerHolder(h, leg, 0, EventAs<SPBXCtlHoldEvt>(event).byMediaChange);
  return 0;
}

// The script already holds this leg, and now the leg itself holds. The script and the music are
// paused rather than ended, and the hold is accepted.
int SPBXCtlFSM::ActionOnSecHldWithVC(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  const int id = EventAs<SPBXCtlHoldEvt>(event).holdKind;
  VkTCL::STclCall* leg = event.GetLeg();
  if (!h || !leg) {
    FSM_TRACE(Tools::TraceError, "ActionOnSecHldWithVC", "(" << leg << ") invalid call -> discard request!");
    return 0;
  }
  FSM_TRACE(Tools::TraceWarning, "ActionOnSecHldWithVC", "(" << leg << ") call already on hold by script-> suspend script!");
  h->SuspScriptExecution();
  // Suspended, where ActionOnSecondHold stops the player: the leg stays recorded as the receiver
  // of the music, and the playback is kept.
  if (OnHoldFileMgr::SOnHoldFileManagerItf* m = HoldMusic()) m->SuspendHoldFile(leg);
  // Marks the leg that put its own hold on top of the script's. ActionOnHold and the both-sides
  // case of ActionOnSecondHold clear it.
  h->secondHoldCall = leg;
  h->holdMusicId = id;
  h->holdRequester = nullptr;
  AnswerHolder(h, leg, 0, EventAs<SPBXCtlHoldEvt>(event).byMediaChange);
  return 0;
}

// Refuses the hold without touching the music, the bandwidth or the call. A leg that asked by
// pausing its media gets no message at all.
int SPBXCtlFSM::ActionOnHldNoPosble(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  VkTCL::STclCall* leg = event.GetLeg();
  if (!h || !leg) {
    FSM_TRACE(Tools::TraceError, "ActionOnHldNoPosble", "(" << leg << ") invalid call -> discard request!");
    return 0;
  }
  FSM_TRACE(Tools::TraceInfo3, "ActionOnHldNoPosble", "(" << leg << ") hold not possible -> discard request!");
  h->holdRequester = nullptr;
  AnswerHolder(h, leg, 1, EventAs<SPBXCtlHoldEvt>(event).byMediaChange);
  return 0;
}

// The script holds the caller using media the caller has already given. With no media request to
// wait for, booking, music and the script's answer all happen in this one run. Returns 1 when
// held, 2 after a disconnect.
int SPBXCtlFSM::ActionOnHldReuseMedia(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 2;
  const int id = EventAs<SPBXCtlHoldEvt>(event).holdKind;
  int* amount = nullptr;
  int* location = nullptr;
  // Declared ahead of `abort`, which captures it by reference: early aborts see it empty along
  // with a null `amount`, and so skip the release.
  SHeldLeg caller;
  auto abort = [&] {
    if (amount && *amount != 0) {
      if (!caller)
        FSM_TRACE(Tools::TraceError, "ActionOnHldReuseMedia",
                  "() Can not free bandwidth allocated for held call because pHoldMusicRecvCall is invalid.");
      else if (h->FreeBandwidthForHold(caller.get()))
        FSM_TRACE(Tools::TraceInfo3, "ActionOnHldReuseMedia", "() Freed bandwidth for held call .");
      else
        FSM_TRACE(Tools::TraceError, "ActionOnHldReuseMedia", "() Can not free bandwidth allocated for held call.");
      if (location) *location = 0;
    }
    h->DiscAllDecChannelCnt();
    return 2;
  };
  // A leg in the event means that a party asked, and this action serves just the script's own
  // request.
  if (event.GetLeg()) return abort();
  SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
  if (!voice) return abort();
  caller = PeerOf(h, voice.get());
  if (!caller) return abort();
  VkTCL::SMediaChannelInfoList list;
  if (caller->GetMCIList(list) != 0) {
    FSM_TRACE(Tools::TraceError, "ActionOnHldReuseMedia", "() Could NOT get media channel info from hold initiating call!");
    return abort();
  }
  VkTCL::SMediaChannelInfo channel;
  if (!list.FindByCodec(h->hubMediaInfo.codec, channel)) {
    FSM_TRACE(Tools::TraceError, "ActionOnHldReuseMedia",
              "() NO media channel info for codec " << CodecName(h->hubMediaInfo.codec) << " from call " << caller.get());
    return abort();
  }
  if (caller.get() == voice.get()) {
    FSM_TRACE(Tools::TraceInfo3, "ActionOnHldReuseMedia", "() do not play hold music to voice call");
    h->holdMusicRecvCall = caller.get();
  } else {
    // Booked after the media checks, so that their aborts have nothing to free. From here on
    // `abort` also gives the bandwidth back.
    if (!h->AllocateBandwidthHld(caller.get(), &amount, &location)) {
      FSM_TRACE(Tools::TraceError, "ActionOnHldReuseMedia",
                "() Allocating bandwidth " << (amount ? *amount : 0) << " for call " << caller.get() << " at location "
                                           << (location ? *location : 0) << " failed.");
      return abort();
    }
    FSM_TRACE(Tools::TraceInfo, "ActionOnHldReuseMedia",
              "() Allocated bandwidth " << (amount ? *amount : 0) << " for call " << caller.get() << " at location "
                                        << (location ? *location : 0));
    const int play = ChooseHoldMusic(caller.get(), id, true, "SPBXCtlFSM::ActionOnHldReuseMedia");
    VkTCL::SMediaChannelInfo music;
    // A failed start ends the condition early: the caller is recorded as held in silence, and
    // SignalTonesAvailable is not called with a description no player stands behind.
    if (!StartHoldMusic(play, caller.get(), channel, music, IsPhone(caller.get()), "SPBXCtlFSM::ActionOnHldReuseMedia") ||
        caller->SignalTonesAvailable(&music) == 0)
      h->holdMusicRecvCall = caller.get();
    else
      FSM_TRACE(Tools::TraceError, "ActionOnHldReuseMedia", "() could not signal 'TonesAvailable'!");
  }
  // The script has to learn that its hold is done before it can go on; if it can't be told, the
  // booking is released and the call disconnected.
  if (!HoldDoneToScript(h, caller.get(), 0)) return abort();
  h->SetCDRState(4);
  return 1;
}

// Refuses a hold by reporting result 1 to the script. The call is disconnected if that event is
// not processed, as the script would be left without an answer.
int SPBXCtlFSM::ActOnHoldInScr(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  if (HoldDoneToScript(h, event.GetLeg(), 1)) return 0;
  h->DiscAllDecChannelCnt();
  return 1;
}

// While the call is on hold with a voice call, digits the originating leg dials are handed to the
// script as finished DTMF input instead of starting a new dial.
int SPBXCtlFSM::ActOnDialAsDTMFOnHoldVC(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  VkTCL::STclCall* leg = event.GetLeg();
  if (!h || !leg) return 2;
  // Without a script host, or from another leg, the digits have no receiver; the dial is ignored
  // and the call stays up.
  if (!h->HasScriptHost() || leg != OriginatingLeg()) return 1;
  SPBXCtlScriptGetDTMFInputDoneEvt done(leg);
  // The whole dialled address becomes one input: dialling 42 gives the script the digits 42 in a
  // single event.
  done.digits = EventAs<SPBXCtlDialEvt>(event).dialledAddress.GetAddress();
  done.result = VkTCL::ResultSuccess;
  if (h->ProcessFSM(done)) return 0;
  h->DiscAllDecChannelCnt();
  return 1;
}

}  // namespace PBXCtl
