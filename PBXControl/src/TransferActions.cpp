// Transfer: a user with a call in this hub and another in a second hub joins the two other parties.
// The second hub's other party moves into this hub in place of the user's leg, the second hub ends,
// and both remaining parties are asked for new media (or, before answer, joined at once).
#include <algorithm>

#include "FsmInternal.h"
#include "ScriptConnectTo.h"
#include "Gatekeeper/Bandwidth.h"
#include "Gatekeeper/Cdr.h"
#include "velklib/Ref.h"

namespace PBXCtl {

using namespace Fsm;

namespace {

// Two transfers in opposite directions each hold their own hub and want the other's: the later one
// gives up instead of waiting for ever.
constexpr int kOtherHubMutexWaitMs = 2000;

OnHoldFileMgr::SOnHoldFileManagerItf* HoldMusic() { return PBXServices().holdMusic; }

void StopMusic(VkTCL::STclCall* leg) {
  if (OnHoldFileMgr::SOnHoldFileManagerItf* m = HoldMusic(); m && leg) m->StopHoldFile(leg);
}

// An empty address also passes, because nothing in it fails the search. "4711" passes, "+4711"
// does not.
bool OnlyDigits(const VkTCL::SAddressParams& address) {
  return address.GetAddress().find_first_not_of(L"0123456789") == std::wstring::npos;
}

const char* YesNo(bool b) { return b ? "YES" : "no"; }

bool HasCodec(const VkTCL::SMediaChannelInfoList& list, std::initializer_list<int> codecs) {
  VkTCL::SMediaChannelInfo channel;
  for (int c : codecs)
    if (list.FindByCodec(c, channel)) return true;
  return false;
}

}  // namespace

// What one transfer action knows about the two hubs and their parties; the closing steps undo what
// the opening took.
struct STransferRun {
  // x is the leg the transfer event came in on, the user's leg in this hub. The constructor takes
  // no reference to the other hub and no mutex; Open does that.
  STransferRun(SPBXCtlFSM& f, SPBXCallHub* hub, SPBXCtlEvt& e, const char* n)
      : fsm(f), h(hub), event(EventAs<SPBXCtlTransferEvt>(e)), name(n), x(e.GetLeg()) {}
  // Runs after the legs and the mutex were let go, so the hub reference is the last thing given
  // up. Close clears o when the reference passes to blockedScriptHubs, and nothing is released
  // here then.
  ~STransferRun() {
    if (o) fsm.ReleaseHubAfterDrain(o);
  }
  STransferRun(const STransferRun&) = delete;
  STransferRun& operator=(const STransferRun&) = delete;

  SPBXCtlFSM& fsm;
  SPBXCallHub* h;
  SPBXCtlTransferEvt& event;
  std::string name;
  VkTCL::STclCall* x;
  VkTCL::STclCall* t = nullptr;
  SPBXCallHub* o = nullptr;  // one reference while set
  Tools::SRefMutex* oMutex = nullptr;  // held while set
  // A is the party across from x in this hub, B the one across from t, the same user's leg in the
  // other hub. m is B's leg after the move into this hub, and r is the party across from m there.
  SHeldLeg a, b, m, r;
  // This hub's voice call. Open fetches it for an ordinary transfer; ActOnTransferHoldBoth fetches
  // it itself.
  SHeld<SPBXCall> voice;
  VkTCL::SDevice* aDevice = nullptr;
  VkTCL::SDevice* bDevice = nullptr;
  int aEntityType = 0, aEntityId = 0, bEntityType = 0, bEntityId = 0;
  VkTCL::SMediaChannelInfoList aList, bList;
  int codec = 0;
  // True when this hub has a voice call while neither A nor B is on a Voicemail device, so the
  // voice call can be dropped once the two are joined.
  bool voiceFlag = false;
  // Asks Close to disconnect the hub's calls. Stopping without it leaves the calls to go on.
  bool endCall = false;
};

#define TX_TRACE(run, level, message) \
  VK_TRACE(level, ::PBXCtl::TraceModule(), &(run).fsm, (run).fsm.GetCallId(), ("SPBXCtlFSM::" + (run).name).c_str(), message)

namespace {

enum class Opening { Proceed, Stop };

int DeviceType(VkTCL::SDevice* d) { return d ? d->GetDeviceType() : 0; }

// Gives the leg's device its channel back (inbound for a trunk) and, when asked, ends the user's
// active call at the gatekeeper.
void GiveBackChannel(STransferRun& run, VkTCL::STclCall* leg, bool removeActiveCall) {
  // Script legs and legs without a device are skipped. Call this while the leg still has its
  // device, or nothing is given back.
  if (!leg || IsScriptLeg(leg)) return;
  VkTCL::SDevice* device = leg->GetDevice();
  if (!device) return;
  int type = 0;
  const int id = EntityOf(device, type);
  int count = 0;
  device->DecrChannelCount(count, type == VkTCL::EntityTypes::Trunk, run.fsm.GetCallId());
  if (removeActiveCall && type == VkTCL::EntityTypes::Client)
    if (VkTCL::SGatekeeper* gk = Gatekeeper())
      gk->RemoveActiveCallForUserId(id, leg, device, run.h->countChannels, run.fsm.GetCallId());
}

void ForgetResolvedDevice(SPBXCallHub* h, VkTCL::SDevice* device) {
  // The list owns one reference per entry, so it is dropped along with the entry. Only the first
  // match goes: a device listed twice stays listed once.
  auto it = std::find(h->resolvedDevices.begin(), h->resolvedDevices.end(), device);
  if (it == h->resolvedDevices.end()) return;
  if (*it) (*it)->DecRef(__FILE__, __LINE__);
  h->resolvedDevices.erase(it);
}

// Reads one party's device; false (traced) when it has none.
bool ReadParty(STransferRun& run, VkTCL::STclCall* leg, char label, bool withCodecs, VkTCL::SDevice*& device,
               int& entityType, int& entityId, VkTCL::SMediaChannelInfoList& list) {
  // Without withCodecs just the device is filled in; entity type and id stay 0 and the codec list
  // stays empty.
  device = leg->GetDevice();
  if (!device) {
    TX_TRACE(run, Tools::TraceInfo3, "() call " << label << " device invalid!");
    return false;
  }
  TX_TRACE(run, Tools::TraceInfo3,
           "() call " << label << " " << leg << " (" << device->GetDeviceType() << (withCodecs ? ") -> get supported codec list" : ")"));
  if (!withCodecs) return true;
  list = device->GetSupportedMIList();
  if (device->GetEntity(entityType, entityId) != 0) {
    run.endCall = true;
    return false;
  }
  return true;
}

// Takes what a transfer needs in a fixed order: other leg, other hub with a reference, its mutex,
// then parties A and B. Whatever was taken by the time it stops is recorded in the run, so the
// caller must still go through Close. `ordinary` is set by ActionOnTransfer, `beforeConnect` by
// ActOnTransfBeforeCon, and neither by ActOnTransferHoldBoth.
Opening Open(STransferRun& run, bool withCodecs, bool ordinary, bool beforeConnect) {
  SPBXCallHub* h = run.h;
  run.t = run.event.GetOtherLeg();
  if (!run.t) {
    TX_TRACE(run, Tools::TraceError, "() transferred call invalid -> discard transfer!");
    run.endCall = true;
    return Opening::Stop;
  }
  run.o = HubOfLeg(run.t);
  // Two legs in one hub make no transfer between hubs. o is cleared because no reference has been
  // taken yet, and the destructor would otherwise release one.
  if (!run.o || run.o == h) {
    run.o = nullptr;
    TX_TRACE(run, Tools::TraceError, "() call hub on transferred call invalid -> discard transfer!");
    run.endCall = true;
    return Opening::Stop;
  }
  run.o->IncRef(__FILE__, __LINE__);
  if (ordinary) run.voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
  auto mutex = Tools::SRef<Tools::SRefMutex>::Adopt(run.o->GetRefMutex(__FILE__, __LINE__), VK_HERE);
  // Waits at most 2000 ms. On a timeout only the reference to the mutex is dropped, and oMutex
  // stays null so that Close does not release a mutex that was not acquired.
  if (!mutex || !mutex->Wait(Tools::STimeInterval(kOtherHubMutexWaitMs))) {
    mutex.Reset(VK_HERE);
    TX_TRACE(run, Tools::TraceError, "() could NOT get other call hub mutex -> discard transfer!");
    run.endCall = true;
    return Opening::Stop;
  }
  run.oMutex = mutex.Detach();  // the run holds it, taken, until it releases it
  run.a = PeerOf(h, run.x);
  if (!run.a) {
    run.endCall = true;
    return Opening::Stop;
  }
  if (!ReadParty(run, run.a.get(), 'A', withCodecs, run.aDevice, run.aEntityType, run.aEntityId, run.aList)) {
    run.endCall = true;
    return Opening::Stop;
  }
  // B's side is looked up only now, with the other hub's mutex held, so that it is not read while
  // that hub is at work on its own legs.
  run.b = PeerOf(run.o, run.t);
  if (!run.b) {
    TX_TRACE(run, Tools::TraceError, "() call B invalid!");
    run.endCall = true;
    return Opening::Stop;
  }
  if (!ReadParty(run, run.b.get(), 'B', withCodecs, run.bDevice, run.bEntityType, run.bEntityId, run.bList)) {
    run.endCall = true;
    return Opening::Stop;
  }
  // ActOnTransferHoldBoth leaves here, without the checks below. If it turns into an ordinary
  // transfer, ActionOnTransfer opens again and runs them.
  if (!ordinary && !beforeConnect) return Opening::Proceed;
  const int aType = DeviceType(run.aDevice), bType = DeviceType(run.bDevice);
  if (aType == VkTCL::DeviceTypes::Conference && bType == VkTCL::DeviceTypes::Conference) {
    VkTCL::SAddressParams aOwn, bOwn;
    run.a->GetOwnAddress(aOwn);
    run.b->GetOwnAddress(bOwn);
    // Two purely numeric own addresses, such as 8001 and 8002, stop the transfer. endCall stays
    // false, so both calls go on. If either address holds another character, the next checks
    // decide.
    if (OnlyDigits(aOwn) && OnlyDigits(bOwn)) {
      TX_TRACE(run, Tools::TraceWarning, "() cannot connect two conference rooms");
      return Opening::Stop;
    }
  }
  if (aType == VkTCL::DeviceTypes::Voicemail && bType == VkTCL::DeviceTypes::Voicemail) {
    TX_TRACE(run, Tools::TraceWarning, "() transfering two Voicemail calls -> disconnect ALL calls!");
    run.endCall = true;
    return Opening::Stop;
  }
  if (ordinary)
    run.voiceFlag = run.voice && aType != VkTCL::DeviceTypes::Voicemail && bType != VkTCL::DeviceTypes::Voicemail;
  // States of a call whose destination is still being set up (from CallProceeding to AlertingMediaABTA).
  constexpr int kFirstSetUpState = 18, kLastSetUpState = 33;
  const SPBXCtlFSM* oFsm = run.o->GetFSM();
  const bool otherRings = ordinary && oFsm && oFsm->GetState() >= kFirstSetUpState && oFsm->GetState() <= kLastSetUpState;
  if (otherRings || (!h->HasScriptHost() && run.o->HasScriptHost() && bType == VkTCL::DeviceTypes::Voicemail)) {
    // The hub whose script runs must survive, and so must the one still being set up, which alone
    // can take its destination's answer: the transfer is asked again from its side.
    VkTCL::SBaseCall* xDeviceCall = run.x ? run.x->GetBaseCall() : nullptr;
    // t is asked to transfer to x's call, which is this transfer with the roles swapped. When that
    // is accepted, this attempt stops without endCall, so the calls live on for it.
    if (xDeviceCall && run.t->Transfer(xDeviceCall) == 0) {
      TX_TRACE(run, Tools::TraceInfo, "() rearrange transfer action to keep script handling callhub!");
      return Opening::Stop;
    }
    TX_TRACE(run, Tools::TraceError, "() failed to rearrange transfer action -> disconnect ALL calls!");
    run.endCall = true;
    return Opening::Stop;
  }
  return Opening::Proceed;
}

// Tries G.711, then G.729, then T.38, and takes the first that both parties support. If A has
// G.711 and G.729 but B only G.729, the first test fails on B and G.729 is chosen. No common codec
// ends the call.
bool ChooseCodec(STransferRun& run) {
  const bool a711 = HasCodec(run.aList, {VkTCL::CodecTypes::G711a, VkTCL::CodecTypes::G711u});
  const bool b711 = HasCodec(run.bList, {VkTCL::CodecTypes::G711a, VkTCL::CodecTypes::G711u});
  TX_TRACE(run, Tools::TraceInfo3, "() G.711 transfer: call A =" << YesNo(a711) << " - call B =" << YesNo(b711));
  if (a711 && b711) {
    TX_TRACE(run, Tools::TraceInfo, "() use G.711 for transfer");
    run.codec = VkTCL::CodecTypes::G711u;
    return true;
  }
  const bool a729 = HasCodec(run.aList, {VkTCL::CodecTypes::G729});
  const bool b729 = HasCodec(run.bList, {VkTCL::CodecTypes::G729});
  TX_TRACE(run, Tools::TraceInfo3, "() compr. transfer: call A =" << YesNo(a729) << " - call B =" << YesNo(b729));
  if (a729 && b729) {
    TX_TRACE(run, Tools::TraceInfo3, "() try to use compr. for transfer...");
    run.codec = VkTCL::CodecTypes::G729;
    return true;
  }
  const bool aT38 = HasCodec(run.aList, {VkTCL::CodecTypes::T38});
  const bool bT38 = HasCodec(run.bList, {VkTCL::CodecTypes::T38});
  TX_TRACE(run, Tools::TraceInfo3, "() T.38 transfer: call A =" << YesNo(aT38) << " - call B =" << YesNo(bT38));
  if (aT38 && bT38) {
    TX_TRACE(run, Tools::TraceInfo3, "() try to use T.38 for transfer...");
    run.codec = VkTCL::CodecTypes::T38;
    return true;
  }
  TX_TRACE(run, Tools::TraceError, "() found NOT matching codec -> fail transfer and disconnect call!");
  run.endCall = true;
  return false;
}

// The references held by the other list move along with the pointers, so none is added or dropped.
// This must happen before the other hub ends, or the waiting hubs would lose the machine that is
// to unblock them.
void MoveBlockedScriptHubs(STransferRun& run) {
  SPBXCtlFSM* other = run.o->GetFSM();
  if (!other || other->blockedScriptHubs.empty()) return;
  TX_TRACE(run, Tools::TraceInfo,
           "() other callhub referenced " << other->blockedScriptHubs.size()
                                          << " callhub(s) in state 'WaitForDisconnect' -> move callhub(s) to unblock after final disconnect!");
  for (SPBXCallHub* blocked : other->blockedScriptHubs) run.fsm.blockedScriptHubs.push_back(blocked);
  other->blockedScriptHubs.clear();
}

// `which` is "transfer" or "transferred"; `Which` the same with a capital.
void StopOneRecording(STransferRun& run, SPBXCtlFSM* owner, VkTCL::STclCall* leg, const char* which, const char* Which) {
  auto* pbx = dynamic_cast<SPBXCall*>(leg);
  if (!pbx) {
    TX_TRACE(run, Tools::TraceInfo, "() " << Which << " call is no SPBXCall.");
    return;
  }
  if (!pbx->IsRecording() || !owner) return;
  if (owner->StopRecording(leg, true))
    TX_TRACE(run, Tools::TraceInfo, "() Call recording was turned off for " << which << " call.");
  else
    TX_TRACE(run, Tools::TraceError, "() Call recording is not turned off for " << which << " call.");
}

void StopRecordings(STransferRun& run) {
  StopOneRecording(run, &run.fsm, run.x, "transfer", "Transfer");
  StopOneRecording(run, run.o->GetFSM(), run.t, "transferred", "Transferred");
}

// The other hub's previous parameters are preferred over its current ones. Suppose its service
// calling address is 200 and ours 100: device, calling address and service address are all taken
// over. With equal addresses ours stay. In either case prevResolveParams, if present, is then
// brought in line with resolveParams.
void CopyResolveParams(STransferRun& run) {
  VkTCL::SResolveAddressParams* source = run.o->prevResolveParams ? run.o->prevResolveParams : run.o->resolveParams;
  VkTCL::SResolveAddressParams* own = run.h->resolveParams;
  if (!source || !own) return;
  if (source->GetSrvCallingAddr().GetAddress() != own->GetSrvCallingAddr().GetAddress()) {
    own->SetCallingDevice(source->GetCallingDevice());
    own->SetCallingAddress(source->GetCallingAddress());
    own->SetSrvCallingAddr(source->GetSrvCallingAddr());
  }
  if (VkTCL::SResolveAddressParams* prev = run.h->prevResolveParams) {
    prev->SetCallingDevice(own->GetCallingDevice());
    prev->SetCallingAddress(own->GetCallingAddress());
    prev->SetSrvCallingAddr(own->GetSrvCallingAddr());
  }
}

void UpdateResolvedDevices(STransferRun& run, VkTCL::SDevice* mDevice) {
  TX_TRACE(run, Tools::TraceInfo, "() update resolved devices with " << mDevice);
  run.fsm.ClearResolvedDevices(run.h, false);
  mDevice->IncRef(__FILE__, __LINE__);
  run.h->resolvedDevices.push_back(mDevice);
}

void ChangeCodec(STransferRun& run) {
  if (run.codec == run.h->hubMediaInfo.codec) return;
  TX_TRACE(run, Tools::TraceInfo,
           "() change resolved codec from " << CodecName(run.h->hubMediaInfo.codec) << " to " << CodecName(run.codec)
                                            << " for call transfer");
  run.h->hubMediaInfo.codec = static_cast<VkTCL::CodecType>(run.codec);
}

// Moves B into this hub; false (the call is to end) when the other hub refused.
bool MoveOtherParty(STransferRun& run) {
  VkTCL::STclCall* moved = nullptr;
  const int r = run.o->TransferOtherCall(run.h, run.t, &moved);
  // Success needs both a zero answer and a leg. A leg that comes with an error still carries a
  // reference, which is dropped here.
  if (r != 0 || !moved) {
    if (moved) VK_DECREF(moved);
    return false;
  }
  run.m = SHeldLeg::Adopt(moved);
  return true;
}

// The common way out of the transfer actions, also after a failed Open. `result` is handed back
// unchanged, so callers can write the call as their return value.
int Close(STransferRun& run, int result, bool ordinary) {
  SPBXCallHub* h = run.h;
  if (run.endCall) h->DiscAllDecChannelCnt();
  h->dialledNumbers.clear();
  if (!run.fsm.secondStageDigits.empty())
    run.fsm.StartTimer(run.fsm.twoStagePauseTimer, CtlSettings().twoStageDialingGapLength);
  if (run.o) {
    // The script of the other hub still waits for the disconnect, so that hub must outlive this
    // transfer. Clearing o keeps the destructor from releasing it.
    if (run.o->GetScriptState() == ScrStWaitForDisconn) {
      TX_TRACE(run, Tools::TraceInfo,
               "() other callhub " << run.o << " is in state 'WaitForDisconnect' -> store callhub to unblock after final disconnect!");
      run.fsm.blockedScriptHubs.push_back(run.o);  // the run's reference stays with the list
      run.o = nullptr;
    }
  }
  if (ordinary && !run.fsm.blockedScriptHubs.empty()) {
    VkTCL::SAddressParams connected;
    // The address reported is that of the party that is not the caller: m, unless m took the
    // originating place, in which case it is r.
    if (run.m && run.m.get() != h->GetOriginatingLeg()) run.m->GetOwnAddress(connected);
    else if (run.r) run.r->GetOwnAddress(connected);
    if (!connected.GetAddress().empty()) {
      for (SPBXCallHub* blocked : run.fsm.blockedScriptHubs) {
        if (!blocked) continue;
        TX_TRACE(run, Tools::TraceInfo,
                 "() " << blocked << " update script handling callhub with connected address: " << N(connected.GetAddress()));
        blocked->connectedNumber = connected.GetAddress();
        blocked->connectedName = connected.GetName();
      }
    }
  }
  run.m.Reset();
  run.b.Reset();
  run.r.Reset();
  run.a.Reset();
  // The mutex is released after the legs but before the hub reference, which the destructor gives
  // up, because the mutex was obtained from that hub.
  if (run.oMutex) {
    run.oMutex->Release(__FILE__, __LINE__);
    run.oMutex = nullptr;
  }
  return result;
}

}  // namespace

// Returns 1 when the transfer failed or was stopped, 0 once both remaining parties were asked for
// their media. After Open it settles hold music, moves B in, retires x, corrects the call records
// and then drops the calls that are left over.
int SPBXCtlFSM::ActionOnTransfer(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  STransferRun run(*this, h, event, "ActionOnTransfer");
  if (Open(run, true, true, false) == Opening::Stop || !ChooseCodec(run)) return Close(run, 1, true);
  SPBXCallHub* o = run.o;
  OnHoldFileMgr::SOnHoldFileManagerItf* music = HoldMusic();
  // Hold music of the two hubs: a held caller of a script keeps its music suspended for later.
  if (h->holdMusicRecvCall && !run.voiceFlag && run.voice) {
    // Reached when A or B is on a Voicemail device: the hub has a voice call but voiceFlag is not
    // set. The held caller stays known through secondHoldCall.
    if (music) music->SuspendHoldFile(h->holdMusicRecvCall);
    h->secondHoldCall = h->holdMusicRecvCall;
    h->FreeBandwidthForHold(h->holdMusicRecvCall);
    if (o->holdMusicRecvCall) {
      h->holdMusicRecvCall = o->holdMusicRecvCall;
      StopMusic(h->holdMusicRecvCall);
      o->FreeBandwidthForHold(o->holdMusicRecvCall);
      o->holdMusicRecvCall = nullptr;
    }
  } else if (h->holdMusicRecvCall) {
    StopMusic(h->holdMusicRecvCall);
    h->FreeBandwidthForHold(h->holdMusicRecvCall);
    h->holdMusicRecvCall = h->secondHoldCall = nullptr;
    h->holdMusicId = 0;
    if (o->holdMusicRecvCall) {
      StopMusic(o->holdMusicRecvCall);
      o->FreeBandwidthForHold(o->holdMusicRecvCall);
      o->holdMusicRecvCall = nullptr;
      h->holdMusicId = 0;
    }
  } else if (o->holdMusicRecvCall) {
    StopMusic(o->holdMusicRecvCall);
    o->holdMusicRecvCall = nullptr;
  }
  MoveBlockedScriptHubs(run);
  StopRecordings(run);
  TX_TRACE(run, Tools::TraceInfo3, "() decr channel count for transferring device A " << run.t->GetDevice());
  // t's channel is given back before the move, because t loses its device when its hub ends with
  // it.
  GiveBackChannel(run, run.t, true);
  if (!MoveOtherParty(run)) {
    run.endCall = true;
    return Close(run, 1, true);
  }
  int xType = 0;
  const int xId = EntityOfLeg(run.x, xType);
  TX_TRACE(run, Tools::TraceInfo3, "() decr channel count and free bandwidth for transferring device B");
  GiveBackChannel(run, run.x, true);
  if (!IsScriptLeg(run.x)) ForgetResolvedDevice(h, run.x->GetDevice());
  run.x->SignalDisconnect(VkTCL::ResultCallTransferred, false, 0, h);
  VkTCL::SDevice* mDevice = run.m->GetDevice();
  if (!mDevice) {
    run.endCall = true;
    return Close(run, 1, true);
  }
  // From here on m stands in x's place in this hub, so PeerOf(h, m) finds the party x was talking
  // to.
  h->ReplaceCall(run.x, run.m.get());
  // Without an entity id on x, or with a script on t and voiceFlag unset, no transfer record is
  // made for a user, and the script's records are merged instead.
  if (xId == 0 || (IsScriptLeg(run.t) && !run.voiceFlag)) {
    if (h->MergeScrCDR(run.voiceFlag) != 0) TX_TRACE(run, Tools::TraceError, "() failed to merge scripting CDRs!");
  } else {
    bool merged = false;
    if (run.voiceFlag) {
      if (h->MergeScrCDR(true) == 0) merged = true;
      else TX_TRACE(run, Tools::TraceError, "() failed to merge scripting CDRs!");
    }
    int eaId = run.aEntityId, eaType = run.aEntityType, ebId = run.bEntityId, ebType = run.bEntityType;
    // Puts the voicemail side second. With A as voicemail 7 and B as client 42, the record gets 42
    // first and then 7.
    if (DeviceType(run.aDevice) == VkTCL::DeviceTypes::Voicemail) {
      std::swap(eaId, ebId);
      std::swap(eaType, ebType);
    }
    VkTCL::SAddressParams tOwn;
    run.t->GetOwnAddress(tOwn);
    uint32_t newCallId = 0;
    h->CreateTransferCDR(xId, tOwn.GetAddress(), run.voiceFlag, merged, eaId, eaType, ebId, ebType, newCallId);
    h->UpdCommitTransfCDR(xId, newCallId);
  }
  CopyResolveParams(run);
  // If m is not the caller it is the new destination, and the connected name, number and resolved
  // device must follow it. If m replaced the caller, the old destination still holds.
  if (run.m.get() != h->GetOriginatingLeg()) {
    VkTCL::SAddressParams mOwn;
    run.m->GetOwnAddress(mOwn);
    h->connectedNumber = mOwn.GetAddress();
    h->connectedName = mOwn.GetName();
    UpdateResolvedDevices(run, mDevice);
  }
  ChangeCodec(run);
  // The joined pair is no longer a group call, so neither the group nor its timeout may act on it
  // later.
  h->calledGroupId = 0;
  groupCallTimeout = 0;
  VkTCL::SMediaChannelInfo empty = EmptyMedia();
  // m is asked before r. A refusal by either ends the call, as x is already gone and there is
  // nothing to go back to.
  if (run.m->SignalMediaInfoReq(&empty) != 0) {
    run.endCall = true;
    return Close(run, 1, true);
  }
  run.r = PeerOf(h, run.m.get());
  if (!run.r || run.r->SignalMediaInfoReq(&empty) != 0) {
    run.endCall = true;
    return Close(run, 1, true);
  }
  if (run.voiceFlag) {
    h->DiscAllBut2DecrCC(run.m.get(), run.r.get(), VkTCL::ResultCallTransferred, 0, false, true, true);
    if (run.voice) {
      run.voice->SignalDisconnect(VkTCL::ResultCallTransferred, false, 0, h);
      h->OnRemoveCall(run.voice.get());
    }
  } else {
    o->MoveConnectorCalls(h);
    h->DiscAllBut2DecrCC(run.m.get(), run.r.get(), VkTCL::ResultCallTransferred, 0, false, true, false);
  }
  return Close(run, 0, true);
}

int SPBXCtlFSM::ActOnTransferHoldBoth(SPBXCtlEvt& event) {
  // Has two outcomes. If A or B is on a Voicemail device, the transfer is done here and returns 2,
  // with the moved party as the held call. Otherwise the event is handed to ActionOnTransfer. A
  // failure here gives 1.
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  {
    // The run lives in its own block so that its destructor drops the other hub before
    // ActionOnTransfer opens the same hub anew.
    STransferRun run(*this, h, event, "ActOnTransferHoldBoth");
    if (Open(run, true, false, false) == Opening::Stop) return Close(run, 1, false);
    if (DeviceType(run.aDevice) != VkTCL::DeviceTypes::Voicemail &&
        DeviceType(run.bDevice) != VkTCL::DeviceTypes::Voicemail) {
      // Neither party is the voice call: an ordinary transfer, with the other hub let go first.
      run.a.Reset();
      run.b.Reset();
      run.oMutex->Release(__FILE__, __LINE__);
      run.oMutex = nullptr;
    } else {
      if (!ChooseCodec(run)) return Close(run, 1, false);
      run.voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
      MoveBlockedScriptHubs(run);
      StopRecordings(run);
      if (!MoveOtherParty(run)) {
        run.endCall = true;
        return Close(run, 1, false);
      }
      SPBXCallHub* o = run.o;
      if (o->holdMusicRecvCall) {
        StopMusic(o->holdMusicRecvCall);
        o->FreeBandwidthForHold(o->holdMusicRecvCall);
        o->holdMusicRecvCall = nullptr;
        h->holdMusicId = 0;
      }
      // The music of the old held call stops before the next lines replace the pointer. The moved
      // party becomes the held call, and the voice call the second one.
      StopMusic(h->holdMusicRecvCall);
      h->secondHoldCall = run.voice.get();
      h->holdMusicRecvCall = run.m.get();
      TX_TRACE(run, Tools::TraceInfo3, "() decr channel count and free bandwidth for transferring device A");
      GiveBackChannel(run, run.t, false);
      int xType = 0;
      const int xId = EntityOfLeg(run.x, xType);
      TX_TRACE(run, Tools::TraceInfo3, "() decr channel count and free bandwidth for transferring device B");
      GiveBackChannel(run, run.x, false);
      if (!IsScriptLeg(run.x)) ForgetResolvedDevice(h, run.x->GetDevice());
      run.x->SignalDisconnect(VkTCL::ResultCallTransferred, false, 0, h);
      VkTCL::SDevice* mDevice = run.m->GetDevice();
      if (!mDevice) {
        run.endCall = true;
        return Close(run, 1, false);
      }
      h->ReplaceCall(run.x, run.m.get());
      if (xId != 0 && !IsScriptLeg(run.t)) {
        VkTCL::SAddressParams tOwn;
        run.t->GetOwnAddress(tOwn);
        uint32_t newCallId = 0;
        h->CreateTransferCDR(xId, tOwn.GetAddress(), false, false, run.aEntityId, run.aEntityType, run.bEntityId,
                             run.bEntityType, newCallId);
        h->UpdCommitTransfCDR(xId, newCallId);
        auto it = h->FindCDR(false);
        if (it != h->cdrs.end()) (*it)->SetState(VkGk::CDRStateTransferred);
      } else if (h->MergeScrCDR(false) != 0) {
        TX_TRACE(run, Tools::TraceError, "() failed to merge scripting CDRs!");
      }
      CopyResolveParams(run);
      if (run.m.get() != h->GetOriginatingLeg()) UpdateResolvedDevices(run, mDevice);
      ChangeCodec(run);
      h->calledGroupId = 0;
      groupCallTimeout = 0;
      VkTCL::SMediaChannelInfo empty = EmptyMedia();
      if (run.m->SignalMediaInfoReq(&empty) != 0) {
        run.endCall = true;
        return Close(run, 1, false);
      }
      return Close(run, 2, false);
    }
  }
  return ActionOnTransfer(event);
}

int SPBXCtlFSM::ActOnTransfBeforeCon(SPBXCtlEvt& event) {
  // Returns 0 when the two parties were connected at once, 1 when media was requested first, and 2
  // on failure. The media to use comes from the other hub, so Open is called without codec lists.
  SPBXCallHub* h = PbxHub();
  if (!h) return 2;
  STransferRun run(*this, h, event, "ActOnTransfBeforeCon");
  if (Open(run, false, false, true) == Opening::Stop) return Close(run, 2, false);
  SPBXCallHub* o = run.o;
  VkTCL::SDevice* tDevice = run.t->GetDevice();
  int tType = 0, tId = 0;
  if (!tDevice || tDevice->GetEntity(tType, tId) != 0) {
    run.endCall = true;
    return Close(run, 2, false);
  }
  std::vector<VkGk::SCDR*> earlier;
  // A snapshot of the records as they were before the move, which MergeCDRsOnAlert is given after
  // it. With no script in this hub it stays empty.
  if (h->HasScriptHost()) earlier.assign(h->cdrs.begin(), h->cdrs.end());
  if (h->holdMusicRecvCall) {
    StopMusic(h->holdMusicRecvCall);
    h->holdMusicRecvCall = h->secondHoldCall = nullptr;
    h->holdMusicId = 0;
  }
  if (o->holdMusicRecvCall) {
    StopMusic(o->holdMusicRecvCall);
    o->holdMusicRecvCall = nullptr;
    h->holdMusicId = 0;
  }
  MoveBlockedScriptHubs(run);
  // The transferring phone leaves both calls: its two channels and active calls are given back as
  // in a transfer after answer, or its user would stay busy for good. T's leg loses its device when
  // its hub ends with the move, so its device is kept for that.
  Tools::SRef<VkTCL::SDevice> tDeviceRef(tDevice, VK_HERE);
  const bool moved = MoveOtherParty(run);
  if (moved && !IsScriptLeg(run.t)) {
    int count = 0;
    tDevice->DecrChannelCount(count, tType == VkTCL::EntityTypes::Trunk, GetCallId());
    VkTCL::SGatekeeper* gk = Gatekeeper();
    if (gk && tType == VkTCL::EntityTypes::Client)
      gk->RemoveActiveCallForUserId(tId, run.t, tDevice, h->countChannels, GetCallId());
  }
  tDeviceRef.Reset(VK_HERE);
  if (!moved) return Close(run, 2, false);
  GiveBackChannel(run, run.x, true);
  if (!IsScriptLeg(run.x) && run.x->GetDevice()) ForgetResolvedDevice(h, run.x->GetDevice());
  run.x->SignalDisconnect(VkTCL::ResultCallTransferred, false, 0, h);
  VkTCL::SDevice* mDevice = run.m->GetDevice();
  if (!mDevice) {
    run.endCall = true;
    return Close(run, 2, false);
  }
  h->ReplaceCall(run.x, run.m.get());
  h->MergeCDRsOnAlert(earlier);
  if (o->prevResolveParams) {
    if (h->resolveParams) h->resolveParams->SetSrvCallingAddr(o->prevResolveParams->GetSrvCallingAddr());
    if (h->prevResolveParams) h->prevResolveParams->SetSrvCallingAddr(o->prevResolveParams->GetSrvCallingAddr());
  }
  VkTCL::STclCall* orig = h->GetOriginatingLeg();
  if (run.m.get() != orig) {
    UpdateResolvedDevices(run, mDevice);
    if (SPBXBwLtdCont* bandwidth = SPBXBwLtdCont::Instance())
      bandwidth->AdjAllocdBandwidth(h->bandwidthAllocations, orig ? orig->GetDevice() : nullptr, mDevice);
  }
  h->calledGroupId = 0;
  groupCallTimeout = 0;
  // o is still readable after its party moved, because the run holds a reference. The codec check
  // below uses the copied value.
  h->hubMediaInfo = o->hubMediaInfo;
  int aType = 0, bType = 0;
  EntityOf(run.aDevice, aType);
  EntityOf(run.bDevice, bType);
  int result = 1;
  // When the transferring phone made this call, the moved party becomes the caller of a destination
  // that has not answered: it cannot be connected, nor asked for media, before it answers. The moved
  // party is asked for its media now, the destination once it answers (ActOnConnWaitTransfer).
  const bool destinationRings = run.m.get() == orig && !IsScriptLeg(run.x) && !IsScriptLeg(run.t);
  if (destinationRings) {
    TX_TRACE(run, Tools::TraceInfo, "() destination has not answered yet -> join the transferred call when it answers");
    // The empty description asks for media only (a codec in it would ask the leg to transfer itself).
    VkTCL::SMediaChannelInfo empty = EmptyMedia();
    if (run.m->SignalMediaInfoReq(&empty) != 0) {
      run.endCall = true;
      return Close(run, 2, false);
    }
    run.r = PeerOf(h, run.m.get());
    if (!run.r) {
      run.endCall = true;
      return Close(run, 2, false);
    }
    // Tells ActOnConnWaitTransfer that the coming answer belongs to this transfer; r has not been
    // asked for anything yet.
    transferWaitsForAnswer = true;
  } else if (transfer ||
             (run.event.value == 0 && aType == VkTCL::EntityTypes::Client && bType == VkTCL::EntityTypes::Client)) {
    VkTCL::SMediaChannelInfoList list;
    if (run.m->GetMCIList(list) != 0) {
      run.endCall = true;
      return Close(run, 2, false);
    }
    VkTCL::SMediaChannelInfo mChannel;
    // The moved party must support the codec already resolved. With G.729 resolved and a list of
    // G.711 only, the call is aborted rather than connected without a common codec.
    if (!list.FindByCodec(h->hubMediaInfo.codec, mChannel)) {
      TX_TRACE(run, Tools::TraceError,
               "() NO match between destination call media channel info list: " << list << " and resolved codec: "
                                                                               << CodecName(h->hubMediaInfo.codec) << " -> abort call!");
      run.endCall = true;
      return Close(run, 2, false);
    }
    VkTCL::SAddressParams none;
    if (run.m->SignalConnect(&h->hubMediaInfo, false, h->hasRedirectingParty, &none) != 0) {
      run.endCall = true;
      return Close(run, 2, false);
    }
    run.r = PeerOf(h, run.m.get());
    if (!run.r || run.r->SignalConnect(&mChannel, false, h->hasRedirectingParty, &none) != 0) {
      run.endCall = true;
      return Close(run, 2, false);
    }
    // Both parties are connected, so neither the group timer nor the ConnectTo timer may fire on
    // this call any more.
    StopFSMTimers(TimerGroupCall);
    StopFSMTimers(TimerConnectTo);
    h->dialledNumbers.clear();
    if (h->HasScriptHost()) {
      callResult = VkTCL::ResultUndefined;
      // The script is told that its connect succeeded. If it cannot be told, that is only traced,
      // and the joined call stays up.
      if (!AnswerConnectTo(h, run.r.get(), VkTCL::ResultSuccess))
        TX_TRACE(run, Tools::TraceWarning, "() failed to sent connect to done to script");
    }
    result = 0;
  } else {
    if (run.m->SignalMediaInfoReq(&h->hubMediaInfo) != 0) {
      run.endCall = true;
      return Close(run, 2, false);
    }
    run.r = PeerOf(h, run.m.get());
    if (!run.r || run.r->SignalMediaInfoReq(&h->hubMediaInfo) != 0) {
      run.endCall = true;
      return Close(run, 2, false);
    }
  }
  h->DiscAllBut2DecrCC(run.m.get(), run.r.get(), VkTCL::ResultCallTransferred, 0, false, true, true);
  // With A or B on voicemail the voice call may be one of the joined parties, so it is ended only
  // when neither is.
  if (DeviceType(run.aDevice) != VkTCL::DeviceTypes::Voicemail && DeviceType(run.bDevice) != VkTCL::DeviceTypes::Voicemail)
    if (SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg())) {
      voice->SignalDisconnect(VkTCL::ResultCallTransferred, false, 0, h);
      h->OnRemoveCall(voice.get());
    }
  return Close(run, result, false);
}

// Runs when the destination answers after ActOnTransfBeforeCon set the flag. An answer without the
// flag, or one from the caller's own leg, is treated as an error.
int SPBXCtlFSM::ActOnConnWaitTransfer(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  VkTCL::STclCall* leg = event.GetLeg();
  if (!transferWaitsForAnswer || !h || !leg || leg == h->GetOriginatingLeg()) return ActionOnFSMError(event);
  // Cleared first, so that the media request is made once per transfer; a further connect goes to
  // ActionOnFSMError.
  transferWaitsForAnswer = false;
  FSM_TRACE(Tools::TraceInfo, "ActOnConnWaitTransfer",
            "() destination answered -> request its media to join it with the transferred call");
  if (!h->origIsScriptLeg) h->SetCDRState(VkGk::CDRStateConnected);
  VkTCL::SMediaChannelInfo empty = EmptyMedia();
  if (leg->SignalMediaInfoReq(&empty) != 0) h->DiscAllDecChannelCnt();
  return 0;
}

}  // namespace PBXCtl
