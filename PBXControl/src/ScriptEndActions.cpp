// The script ends its call (disconnect, terminate), asks whether a user or group is busy, and the
// end of the script decides whether the call goes on.
#include <map>

#include "FsmInternal.h"
#include "Gatekeeper/Cdr.h"

namespace PBXCtl {

using namespace Fsm;

namespace {

// Sends the script the answer to its busy query. If the script does not take it, the call is
// disconnected and false is returned, so callers must not go on with the call after that.
bool AnswerBusy(SPBXCallHub* h, VkTCL::STclCall* leg, int state) {
  SPBXCtlScriptIsBusyDoneEvt done(leg);
  done.result = state;
  if (h->ProcessFSM(done)) return true;
  h->DiscAllDecChannelCnt();
  return false;
}

// Goes unchanged into the result of the busy answer, so the numbers are part of what the script
// receives and must not be reordered.
enum BusyState { Free = 0, Busy = 1, NotLoggedIn = 2 };

}  // namespace

// ---- disconnect and terminate ----------------------------------------------------------------------

namespace {

// Queues the disconnect instead of carrying it out here, so the current action can finish first.
// The event is allocated for the queue and must not be touched after QueueEvent. It returns 0,
// which the two actions pass on as their own result.
int QueueScriptDisconnect(SPBXCtlFSM& fsm, VkTCL::STclCall* orig, int cause, int kind) {
  auto* disc = new SPBXCtlDisconnectEvt(orig);
  disc->reason = cause;
  disc->lateDisconnect = false;
  disc->kind = kind;
  fsm.QueueEvent(disc, true);
  return 0;
}

}  // namespace

int SPBXCtlFSM::ActionOnScrDiscCall(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  VkTCL::STclCall* orig = OriginatingLeg();
  if (!h || !orig) return 1;
  const int cause = EventAs<SPBXCtlScriptDisconnectCallEvt>(event).value;
  FSM_TRACE(Tools::TraceInfo3, "ActionOnScrDiscCall",
            "(" << ResultName(cause) << ") 'DisconnectCall' requested -> queue disconnect !");
  // The kind is what sets this apart from ActionOnScrTermCall: the cause and the path are alike,
  // and later handling can tell the two requests apart by it alone.
  return QueueScriptDisconnect(*this, orig, cause, DiscScriptDisconnectCall);
}

int SPBXCtlFSM::ActionOnScrTermCall(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  VkTCL::STclCall* orig = OriginatingLeg();
  if (!h || !orig) return 1;
  const int cause = EventAs<SPBXCtlScriptTerminateCallEvt>(event).value;
  FSM_TRACE(Tools::TraceInfo3, "ActionOnScrTermCall",
            "(" << ResultName(cause) << ") 'TerminateCall' requested -> queue disconnect !");
  return QueueScriptDisconnect(*this, orig, cause, DiscScriptTerminateCall);
}

namespace {

// Tells the script that its peer is gone, with an event that carries no leg. It returns 0 when the
// script took the event, and 1 after disconnecting everything because it did not.
template <class Fsm>
int StopScriptWithPeerTerminate(Fsm& fsm, SPBXCallHub* h, int callResult) {
  SPBXCtlScriptPeerTerminateEvt term(nullptr);
  term.result = callResult;
  if (h->ProcessFSM(term)) return 0;
  h->DiscAllDecChannelCnt();
  return 1;
}

}  // namespace

int SPBXCtlFSM::ActScrDiscCallBreak(SPBXCtlEvt&) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  FSM_TRACE(Tools::TraceInfo3, "ActScrDiscCallBreak", "() stop script with 'PeerTerminate' event in disconnected state");
  // Passes the state machine's own callResult, since the event that led here is not looked at.
  const int r = StopScriptWithPeerTerminate(*this, h, callResult);
  if (r) FSM_TRACE(Tools::TraceError, "ActScrDiscCallBreak", "() failed to sent PeerTerminateEvt to script");
  return r;
}

int SPBXCtlFSM::ActScrTermCallBreak(SPBXCtlEvt&) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  FSM_TRACE(Tools::TraceInfo3, "ActScrTermCallBreak", "() stop script with 'PeerTerminate' event in disconnected state");
  const int r = StopScriptWithPeerTerminate(*this, h, callResult);
  if (r) FSM_TRACE(Tools::TraceError, "ActScrTermCallBreak", "() failed to sent PeerTerminateEvt to script");
  return r;
}

// ---- the end of the script ---------------------------------------------------------------------------

int SPBXCtlFSM::ActionOnScrFinished(SPBXCtlEvt& event) {
  if (!PbxHub()) return 2;
  auto& fin = EventAs<SPBXCtlScriptFinishedEvt>(event);
  return HdlScriptFinished(event.GetLeg(), fin.callResult, fin.endCall);
}

// endCall decides the outcome. If it is non-zero, a disconnect is queued and 1 returned. If it is
// zero, the script and its voice call leave while the other legs go on, and 0 is returned.
int SPBXCtlFSM::HdlScriptFinished(VkTCL::STclCall*, int result, int endCall) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  // The holder keeps the voice call usable to the end of the method, even after OnRemoveCall has
  // taken it out of the hub. It may be empty, hence the tests before signalling.
  SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
  if (endCall) {
    auto* disc = new SPBXCtlDisconnectEvt(voice.get());
    disc->reason = result;
    disc->lateDisconnect = false;
    disc->kind = DiscScriptFinished;
    QueueEvent(disc, true);
    // The first argument tells the voice call which way the script ended: 1 with the call, 0
    // further down when the call continues.
    if (voice) voice->SignalScriptFinished(1, result);
    return 1;
  }
  VkTCL::STclCall* orig = OriginatingLeg();
  int origType = 0, otherType = 0, otherId = 0;
  VkTCL::SDevice* origDevice = orig ? orig->GetDevice() : nullptr;
  const int origId = EntityOf(origDevice, origType);
  // The peer is held just for this statement, so its id and type are copied out for the record
  // below.
  if (SHeldLeg other = PeerOf(h, orig)) otherId = EntityOfLeg(other.get(), otherType);
  if (SPhoneCallHandler* pch = h->GetPhoneCallHandler()) {
    SPhoneCallHandler::SProcRecord p;
    p.initialDestination = h->scriptEntityId;
    // Ids are entered only for users. A trunk or other entity is recorded as 0, as is a missing
    // leg.
    p.resolvedUser = h->calledEntityType == VkTCL::EntityTypes::Client ? h->calledEntityId : 0;
    p.resolvedGroup = h->calledGroupId;
    p.connectedUser = otherType == VkTCL::EntityTypes::Client ? otherId : 0;
    p.callingUser = origType == VkTCL::EntityTypes::Client ? origId : 0;
    p.callResult = VkTCL::ResultSuccess;
    p.voicemail = voice.get() != nullptr;
    pch->ProcPhoneCalls(p);
  }
  // With no originating device the records are committed at this point. Setting callResult back to
  // undefined keeps ActOnScrFinInDisc from committing them a second time, as it tests for that
  // value.
  if (!origDevice) {
    h->CommitCDRs(callResult, nullptr);
    callResult = VkTCL::ResultUndefined;
  }
  // The voice call hears of the end while it still belongs to the hub; the removal follows.
  if (voice) voice->SignalScriptFinished(0, result);
  h->OnRemoveCall(voice.get());
  return 0;
}

int SPBXCtlFSM::ActOnScrFinInDisc(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  // The three timers go first, so that none of them fires for a script that has ended.
  StopFSMTimers(TimerGroupCall);
  StopFSMTimers(TimerConnectTo);
  StopFSMTimers(TimerBusyInfo);
  if (SPhoneCallHandler* pch = h->GetPhoneCallHandler()) pch->FinishPhoneCalls(6);
  // A defined result means the records are still open. It is reset after the commit so that this
  // happens once.
  if (callResult != VkTCL::ResultUndefined) {
    h->CommitCDRs(callResult, nullptr);
    callResult = VkTCL::ResultUndefined;
  }
  if (SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg()))
    voice->SignalScriptFinished(0, EventAs<SPBXCtlScriptFinishedEvt>(event).callResult);
  return 0;
}

// ---- busy query ----------------------------------------------------------------------------------------

int SPBXCtlFSM::ActionOnScrIsUserBusy(SPBXCtlEvt& event) {
  namespace R = VkTCL::ResolveResults;
  // Time the devices have to answer the busy request. The timer starts only if entries are left to
  // wait for; the action then returns 0, and 1 means that the query is already settled.
  constexpr int kBusyInfoMs = 5000;
  SPBXCallHub* h = PbxHub();
  if (!h || !h->HasScriptHost()) return 1;
  auto& req = EventAs<SPBXCtlScriptIsBusyReqEvt>(event);
  VkTCL::STclCall* leg = event.GetLeg();
  // Without the dial-time resolution neither the own devices nor the dialling address are known,
  // so the answer is Busy.
  if (!h->prevResolveParams) {
    AnswerBusy(h, nullptr, Busy);
    return 1;
  }
  // True when the query concerns the destination of this call itself. Its devices then come from
  // the dial-time resolution, and finding no user counts as Free; for a named destination the same
  // finding is NotLoggedIn.
  const bool own = leg || req.who.empty();
  VkTCL::SAddressParams called;
  // Keyed by user id, with 0 for entries that are not users. The devices of one user therefore
  // stand side by side and can be dropped together.
  std::multimap<int, VkTCL::SResolveAddressParams::SResolvedDeviceInfo> devices;
  h->ClearBusyInfo();
  auto add = [&](const VkTCL::SResolveAddressParams::SResolvedDeviceList& list) {
    for (const auto& entry : list) {
      VkTCL::SDevice* d = entry.GetDevice();
      int type = 0, id = 0;
      if (!d || d->GetEntity(type, id) != 0) continue;
      devices.emplace(type == VkTCL::EntityTypes::Client ? id : 0, entry);
    }
  };
  if (own) {
    called = h->prevResolveParams->GetSrvCalledAddrInt();
    add(h->prevResolveParams->GetRslvdDevs());
  } else {
    VkTCL::STclCall* orig = OriginatingLeg();
    VkTCL::SMediaChannelInfoList media;
    if (!orig || orig->GetMCIList(media) != 0) {
      FSM_TRACE(Tools::TraceWarning, "ActionOnScrIsUserBusy",
                "() Could NOT get media channel info from originating call -> address resolution will fallback to "
                "configured once!");
      media = VkTCL::SMediaChannelInfoList();
    }
    VkTCL::SGatekeeper* gk = Gatekeeper();
    // Starts from empty parameters, unlike the copies made for a connect-to, so nothing of the
    // dial-time resolution slips in except what is set below.
    auto block = Tools::SRef<VkTCL::SResolveAddressParams>::Adopt(
        gk ? gk->CreateResolveAddrParams(static_cast<int>(GetCallId()), nullptr, __FILE__, __LINE__) : nullptr, VK_HERE);
    if (!block) return 0;
    VkTCL::SDevice* origDevice = orig ? orig->GetDevice() : nullptr;
    block->SetDialingDevice(h->scriptDevice ? h->scriptDevice : origDevice);
    block->SetCallingDevice(origDevice);
    block->SetOrigMediaInfo(media);
    VkTCL::SAddressParams own;
    if (orig) orig->GetOwnAddress(own);
    block->SetCallingAddress(own);
    block->SetCalledAddress(VkTCL::SAddressParams(req.who, false));
    block->SetDialingDevice(GetScrTargetDev());
    block->SetDialingAddress(h->prevResolveParams->GetSrvCalledAddrInt());
    block->SetBusyQuery(true);
    const int r = gk->ResolveAddress(block.Get(), h->bandwidthAllocations);
    const auto resolved = block->GetRslvdDevs();
    // A group counts only if at least one device was found; an empty group is answered like a user
    // who is not logged in.
    if (r != R::Success && !(r == R::SuccessGroup && !resolved.empty())) {
      FSM_TRACE(Tools::TraceInfo, "ActionOnScrIsUserBusy",
                "() no logged in user devices => confirm script with 'NotLoggedIn'");
      AnswerBusy(h, nullptr, NotLoggedIn);
      FSM_TRACE(Tools::TraceInfo3, "ActionOnScrIsUserBusy", "() free bandwidth for resolved device [j]");
      if (h->bandwidthAllocations) h->bandwidthAllocations->Clear();
      block.Reset(VK_HERE);
      return 1;
    }
    if (r == R::SuccessGroup) h->MemberAnswers().busyInfoGroup = block->GetRslvdGroup();
    add(resolved);
    called = block->GetSrvCalledAddr();
    // The device entries and the called address have been copied by now, so the parameters can go
    // before the requests start.
    block.Reset(VK_HERE);
  }
  bool anyUser = false;
  for (const auto& [key, entry] : devices) anyUser = anyUser || key >= 1;
  if (!anyUser) {
    FSM_TRACE(Tools::TraceInfo, "ActionOnScrIsUserBusy",
              "() no logged in user devices => confirm script with " << (own ? "'Free'" : "'NotLoggedIn'"));
    AnswerBusy(h, own ? leg : nullptr, own ? Free : NotLoggedIn);
    return 1;
  }
  called.SetComplete(true);
  VkTCL::SGatekeeper* gk = Gatekeeper();
  CDS::SCDSManager* cache = Cache();
  // The loop has no step of its own, because erasing already yields the next iterator. Each path
  // through the body has to move it on exactly once.
  for (auto it = devices.begin(); it != devices.end();) {
    const int user = it->first;
    VkTCL::SDevice* device = it->second.GetDevice();
    if (user == 0) {
      FSM_TRACE(Tools::TraceInfo3, "ActionOnScrIsUserBusy", "() skip BusyInfoReq to trunk device");
      // For the own destination the remaining entries become the hub's resolved devices, so trunk
      // entries are removed. For a named one they are merely passed over.
      it = own ? devices.erase(it) : std::next(it);
      continue;
    }
    const std::wstring name = cache ? cache->GetEntName(0, user) : std::wstring();
    bool external = false;
    // Second calls count as allowed when the setting is unset or cannot be read.
    bool secondCalls = true;
    // The setting matters only for a user who has active calls. Then -1 and 1 allow a further
    // call, and 0 makes the user busy.
    if (gk && gk->HasUserIdActiveCalls(user, &external, GetCallId())) {
      try {
        const int setting = h->SecondCallSetting(user);
        secondCalls = setting == -1 || setting > 0;
      } catch (const std::exception& e) {
        FSM_TRACE(Tools::TraceError, "ActionOnScrIsUserBusy",
                  "() could not retrieve secondary call status for user[" << user << "] " << N(name)
                                                                          << ", CDSErr= " << e.what());
      }
    }
    if (!secondCalls) {
      FSM_TRACE(Tools::TraceInfo3, "ActionOnScrIsUserBusy",
                "() user has at least one call and secondary call is disabled => user is 'BUSY'");
      // Covers the remaining devices of this user in one go. With keys 0, 12, 12, 15 and the
      // iterator on the first 12, end is the entry for 15, so both devices of user 12 are noted as
      // busy and erased.
      auto end = devices.upper_bound(user);
      // Each busy answer holds a reference on its device until the hub clears the busy information.
      for (auto j = it; j != end; ++j) {
        if (j->second.GetDevice()) j->second.GetDevice()->IncRef(__FILE__, __LINE__);
        h->MemberAnswers().busyInfoBusyAnswers.push_back(j->second.GetDevice());
      }
      it = devices.erase(it, end);
      continue;
    }
    if (h->CreateBusyInfoReqCall(device, called) != 0) {
      FSM_TRACE(Tools::TraceWarning, "ActionOnScrIsUserBusy",
                "() failed to initiate BusyInfoReq to user " << N(name) << ", " << device->GetDeviceType());
      // A device that cannot be asked is counted as a busy answer, with a reference as above, but
      // its entry stays in the map.
      device->IncRef(__FILE__, __LINE__);
      h->MemberAnswers().busyInfoBusyAnswers.push_back(device);
    } else {
      FSM_TRACE(Tools::TraceInfo3, "ActionOnScrIsUserBusy",
                "() initiate BusyInfoReq to user '" << N(name) << "', type= " << device->GetDeviceType());
      // The hub gets a heap copy, since devices is local and gone when this action returns, while
      // the answers come in later.
      if (!own) h->MemberAnswers().busyInfoTargets.push_back(new VkTCL::SResolveAddressParams::SResolvedDeviceInfo(it->second));
    }
    ++it;
  }
  if (!devices.empty()) {
    if (own) {
      // The old devices are released before the new ones are added; otherwise the call would give
      // back the references just taken.
      ClearResolvedDevices(h, false);
      // The hub's resolved devices hold a reference each; ClearResolvedDevices gives them back.
      for (const auto& [key, entry] : devices)
        if (VkTCL::SDevice* d = entry.GetDevice()) {
          d->IncRef(__FILE__, __LINE__);
          h->resolvedDevices.push_back(d);
        }
    }
    StartTimer(busyInfoTimer, kBusyInfoMs);
    return 0;
  }
  FSM_TRACE(Tools::TraceInfo, "ActionOnScrIsUserBusy",
            "() failed to initiate BusyInfoReq to any device => user/group is busy");
  // Clears the noted busy answers, and with them their device references, before the script hears
  // the result and can ask again.
  h->ClearBusyInfo();
  AnswerBusy(h, own ? leg : nullptr, Busy);
  return 1;
}

// Answers Busy without any lookup. The originating leg is named only for a query about the call's
// own destination, that is, when who is empty. It returns 0 when the script took the answer, and 1
// without a hub or after a failed answer.
int SPBXCtlFSM::ActOnScrIsBusyRefuse(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  const bool ownDestination = EventAs<SPBXCtlScriptIsBusyReqEvt>(event).who.empty();
  return AnswerBusy(h, ownDestination ? OriginatingLeg() : nullptr, Busy) ? 0 : 1;
}

}  // namespace PBXCtl
