// Call progress from the destinations to the caller: call proceeding, alerting, in-band tones, the
// answer, the hunt-group timer and the administration's cancel; and the script's own proceeding and
// alerting requests, which arrive as the same events without a leg.
#include "FsmInternal.h"
#include "Gatekeeper/Cdr.h"
#include "PBXControl/PhoneCallHandler.h"

namespace PBXCtl {

using namespace Fsm;

namespace {

// Compared as a whole with the alerted or connected address. On a match the call record's
// destination is written with an empty address and the last argument of UpdateCDRDest set to true,
// so this text is not written there as a number.
const wchar_t kVoicemailAddress[] = L"dvoicemail";

// The internal form of the called address wins over the public one. Null params give an empty
// address, so callers need not test the pointer first.
VkTCL::SAddressParams InternalOrPublic(const VkTCL::SResolveAddressParams* p) {
  if (!p) return VkTCL::SAddressParams();
  return p->GetSrvCalledAddrInt().IsEmpty() ? p->GetSrvCalledAddr() : p->GetSrvCalledAddrInt();
}

// The address in the server's number format, as the leg's device writes it; unchanged (with the
// trace) when the device cannot convert it.
void ConvertForDevice(VkTCL::SDevice* device, VkTCL::SAddressParams& address, unsigned long traceId,
                      const std::function<void()>& failed) {
  // Without a device the address stays as it is and failed is not called, so this case leaves no
  // trace.
  if (!device) return;
  VkTCL::SAddressParams out;
  if (device->ConvertNumber(out, address, VkTCL::NumConvDirections::InboundCalling, L"", traceId) == 0) {
    // The conversion writes into a fresh object. A name the caller already had is carried over
    // here, otherwise the assignment below would lose it.
    if (out.GetName().empty()) out.SetName(address.GetName());
    address = out;
  } else {
    failed();
  }
}

}  // namespace

// connectToTimeout has three meanings: a positive value is a time in ms still to be started, -1
// asks for the running timer to be stopped, 0 asks for nothing. Starting is one-shot: with 20000
// the first call starts the timer and sets the field to 0, so a second alert leaves the running
// timer alone.
void SPBXCtlFSM::ArmPendingTimers(bool groupToo, const char* connectToTrace) {
  if (connectToTimeout > 0) {
    FSM_TRACE(Tools::TraceInfo, "ArmPendingTimers", "(" << connectToTimeout << " ms) " << connectToTrace);
    StartTimer(connectToTimer, connectToTimeout);
    connectToTimeout = 0;
  } else if (connectToTimeout == -1) {
    StopFSMTimers(TimerConnectTo);
  }
  // The group timer follows the same one-shot rule but has no stop value. ActOnAlertInConTA passes
  // false and so leaves it pending.
  if (groupToo && groupCallTimeout > 0) {
    FSM_TRACE(Tools::TraceInfo, "ArmPendingTimers", "(" << groupCallTimeout << " ms) start group call timer");
    StartTimer(groupCallTimer, groupCallTimeout);
    groupCallTimeout = 0;
  }
}

// Serves two senders. An event with a leg comes from a destination and returns 0 only when the
// caller is a trunk that was told; an event without a leg is the script's request and must be
// answered with a done event.
int SPBXCtlFSM::ActionOnCallProc(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  VkTCL::STclCall* orig = OriginatingLeg();
  VkTCL::SAddressParams internal = h->resolveParams ? h->resolveParams->GetSrvCalledAddrInt() : VkTCL::SAddressParams();
  if (event.GetLeg()) {
    if (connectToTimeout > 0) {
      FSM_TRACE(Tools::TraceInfo, "ActionOnCallProc",
                "(" << connectToTimeout << " ms) start ConnectTo timer (maybe restarted by Alert event)");
      // Unlike ArmPendingTimers this keeps connectToTimeout. With 15000 the timer starts now, and
      // an alert 5 seconds later starts it again with the full 15000 ms.
      StartTimer(connectToTimer, connectToTimeout);
    } else if (connectToTimeout == -1) {
      StopFSMTimers(TimerConnectTo);
    }
    int type = 0;
    EntityOfLeg(orig, type);
    // Just a trunk caller is told that the call proceeds; for other callers the result is 1 and
    // nothing is signalled.
    if (orig && type == VkTCL::EntityTypes::Trunk) {
      orig->SignalCallProceeding(&internal, false);
      return 0;
    }
    return 1;
  }
  SPBXCtlScriptCallProceedingDoneEvt done(orig);
  done.result = VkTCL::ResultSuccess;
  // A missing originating leg and the result 7 both reach the script as a disconnected originator.
  // Other results count as success.
  if (!orig || orig->SignalCallProceeding(&internal, false) == 7) done.result = VkTCL::ResultOriginatorDisconnected;
  // If the done event is not taken, the script would wait for an answer that cannot come, so all
  // legs are dropped.
  if (h->ProcessFSM(done)) return 0;
  h->DiscAllDecChannelCnt();
  return 1;
}

// The gatekeeper's books and the user's monitors learn that a user's device rings.
void SPBXCtlFSM::NotifyAlerted(SPBXCallHub* h, VkTCL::STclCall* leg, const SPBXCtlAlertEvt& event) {
  // In the alert event param1 is the id and param2 the entity type of the ringing party. Script
  // legs, parties that are not users and user 0 have nothing to report.
  if (!leg || IsScriptLeg(leg) || event.param2 != VkTCL::EntityTypes::Client || event.param1 == 0) return;
  const int callType = CallTypeOf(leg);
  VkTCL::SDevice* device = leg->GetDevice();
  if ((callType != VkTCL::CallTypes::Normal && callType != VkTCL::CallTypes::Group) || !device ||
      device->GetDeviceType() == VkTCL::DeviceTypes::Voicemail)
    return;
  int origType = 0;
  EntityOfLeg(OriginatingLeg(), origType);
  // The gatekeeper may be absent; the notification below goes out all the same.
  if (VkTCL::SGatekeeper* gk = Gatekeeper())
    gk->SetAlertedCallForUserId(event.param1, leg, device, origType == VkTCL::EntityTypes::Trunk, GetCallId());
  h->InitiateCallNotif(event.param1);
}

// Reports the result of an alerting request to the script. Returns 0 when the event was taken, or
// 1 after dropping all legs.
int SPBXCtlFSM::AnswerAlertingToScript(SPBXCallHub* h, int result) {
  SPBXCtlScriptAlertingDoneEvt done(OriginatingLeg());
  done.result = result;
  if (h->ProcessFSM(done)) return 0;
  h->DiscAllDecChannelCnt();
  return 1;
}

// Settles the address shown to the caller, then its name, then the redial entry, and only then
// signals alerting. The order matters: the redial step can still supply a name for the alerted
// address, and the signal and the call record should carry it.
int SPBXCtlFSM::ActionOnAlerting(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  VkTCL::STclCall* orig = OriginatingLeg();
  if (!h || !orig) return 1;
  auto& alert = EventAs<SPBXCtlAlertEvt>(event);
  VkTCL::SResolveAddressParams* params = h->resolveParams;

  // origUser stays 0 unless the caller is a client. The name lookups receive that 0, and the
  // redial part further down is skipped for it.
  int origType = 0, origUser = 0;
  if (orig->GetOriginationEntity(origType, origUser) != 0) {
    FSM_TRACE(Tools::TraceWarning, "ActionOnAlerting", "() GetOriginationEntity() on originating call failed.");
    origUser = 0;
  } else if (origType != VkTCL::EntityTypes::Client) {
    FSM_TRACE(Tools::TraceInfo3, "ActionOnAlerting",
              "() Originating entity is not a client (type " << N(VkTCL::EntityTypeName(origType)) << ").");
    origUser = 0;
  } else {
    FSM_TRACE(Tools::TraceInfo3, "ActionOnAlerting", "() Originating entity is client " << origUser << ".");
  }

  VkTCL::STclCall* leg = event.GetLeg();
  VkTCL::SAddressParams alerted;
  // For a hunt group the caller sees the called address and not that of the member that rings. The
  // same address stands in when the alert brings none or has no leg with a device to convert it.
  if (h->calledGroupId != 0 || alert.address.IsEmpty() || !leg || !leg->GetDevice()) {
    alerted = InternalOrPublic(params);
  } else {
    alerted = alert.address;
    ConvertForDevice(leg->GetDevice(), alerted, GetCallId(), [&] {
      FSM_TRACE(Tools::TraceWarning, "ActionOnAlerting",
                "() Number conversion (alerted address) failed, continue with unconverted address");
    });
  }
  // MapAddrToNameByCds fills the name in place and returns true when it found one. A name that
  // came with the address is kept.
  if (alerted.GetName().empty() && MapAddrToNameByCds(alerted, origUser))
    FSM_TRACE(Tools::TraceInfo, "ActionOnAlerting",
              "() Alerted address name is: '" << N(alerted.GetName()) << "' (" << N(alerted.GetAddress()) << ").");

  if (!h->origIsScriptLeg && origUser != 0) {
    // Work is done on a copy, since conversion may rewrite the number. The dialled address keeps
    // its digits as dialled and takes over just the name.
    VkTCL::SAddressParams redial = h->dialledAddress;
    if (redial.GetName().empty())
      ConvertForDevice(orig->GetDevice(), redial, GetCallId(), [&] {
        FSM_TRACE(Tools::TraceWarning, "ActionOnAlerting",
                  "() Number conversion (dialed address) failed, continue with unconverted address");
      });
    // When the dialled and the alerted number are equal after conversion, the name already found
    // is reused without a second lookup.
    if (redial.GetAddress() == alerted.GetAddress()) {
      h->dialledAddress.SetName(alerted.GetName());
    } else if (MapAddrToNameByCds(redial, origUser)) {
      FSM_TRACE(Tools::TraceInfo, "ActionOnAlerting",
                "() Redial address name is: '" << N(redial.GetName()) << "' (" << N(redial.GetAddress()) << ").");
      h->dialledAddress.SetName(redial.GetName());
      // The name found for the dialled number also goes to the called address, provided that
      // address has no name and there is no earlier resolution in prevResolveParams. The address
      // is fetched, changed and set back as a whole.
      if (!h->prevResolveParams && params && params->GetSrvCalledAddr().GetName().empty()) {
        VkTCL::SAddressParams called = params->GetSrvCalledAddr();
        called.SetName(redial.GetName());
        params->SetSrvCalledAddr(called);
        if (alerted.GetName().empty()) alerted.SetName(redial.GetName());
      }
    } else {
      FSM_TRACE(Tools::TraceWarning, "ActionOnAlerting",
                "() No name found for redial address '" << N(redial.GetAddress()) << "' (user Id " << origUser << ").");
    }
    // Reached with or without a name, so a number that could not be matched still enters the
    // redial list.
    if (SPhoneCallHandler* pch = h->GetPhoneCallHandler()) pch->AddRedialListItm(h->dialledAddress);
  }

  if (leg) {
    // A hunt group clears its member states here with false, while the answer in ActionOnConnect
    // passes true. A call to a single destination sets its retry step to -1 instead.
    if (h->calledGroupId != 0) h->ClearMemberStates(false);
    else if (params) params->SetRetryStep(-1);
    if (!IsScriptLeg(leg)) {
      VkTCL::SAddressParams own;
      // The destination leg is given the resolved name only if its own address has none, so a name
      // the device reported is not overwritten.
      if (leg->GetOwnAddress(own) == 0 && own.GetName().empty() && !alerted.GetName().empty()) {
        own.SetName(alerted.GetName());
        leg->SetOwnAddress(&own);
      }
    }
    orig->SignalAlerting(&alerted, alert.alertKind, alert.param1, alert.param2, h->hasRedirectingParty);
    NotifyAlerted(h, leg, alert);
    ArmPendingTimers(true, "start ConnectTo timer");
    // For a hunt group the destination is not recorded while it rings, as another member may still
    // answer. ActionOnConnect writes it once the answering party is known.
    if (h->calledGroupId == 0) {
      if (alerted.GetAddress() == kVoicemailAddress)
        h->UpdateCDRDest(VkTCL::SAddressParams(), 0, 0, true, true);
      else
        h->UpdateCDRDest(alerted, alert.param2, alert.param1, true, false);
    }
  } else {
    SPBXCtlScriptAlertingDoneEvt done(orig);
    done.result = VkTCL::ResultSuccess;
    // The script must learn whether the caller was still there: a nonzero result from the signal
    // is reported as a disconnected originator, not as success.
    if (orig->SignalAlerting(&alerted, alert.alertKind, alert.param1, alert.param2, h->hasRedirectingParty) != 0)
      done.result = VkTCL::ResultOriginatorDisconnected;
    if (!h->ProcessFSM(done)) {
      h->DiscAllDecChannelCnt();
      return 1;
    }
  }
  // Both values are set after either branch has succeeded. The early return above leaves the
  // record's state and alertingSent untouched.
  h->SetCDRState(VkGk::CDRStateAlerting);
  h->alertingSent = true;
  return 0;
}

// Handles an alert without signalling it to the caller: it records the destination and arms the
// timer. A request without a leg is answered to the script as a failure.
int SPBXCtlFSM::ActOnAlertInConTA(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  VkTCL::STclCall* leg = event.GetLeg();
  if (!leg) return AnswerAlertingToScript(h, VkTCL::ResultFailure);
  auto& alert = EventAs<SPBXCtlAlertEvt>(event);
  VkTCL::SAddressParams alerted = alert.address;
  // With no address in the alert, the number the originating leg called is recorded instead.
  if (alerted.IsEmpty())
    if (VkTCL::STclCall* orig = OriginatingLeg()) orig->GetCalledAddress(alerted);
  if (h->calledGroupId == 0) {
    if (alerted.GetAddress() == kVoicemailAddress)
      h->UpdateCDRDest(VkTCL::SAddressParams(), 0, 0, true, true);
    else
      h->UpdateCDRDest(alerted, alert.param2, alert.param1, true, false);
  }
  ArmPendingTimers(false, "start ConnectTo timer");
  return 0;
}

// A further alert repeats nothing towards the caller; it just reports the ringing user. A script
// request is refused, with the reason telling whether the caller is still there, and the result is
// 0 in both cases.
int SPBXCtlFSM::ActOnAlertAgain(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  VkTCL::STclCall* leg = event.GetLeg();
  if (leg) {
    NotifyAlerted(h, leg, EventAs<SPBXCtlAlertEvt>(event));
    return 0;
  }
  AnswerAlertingToScript(h, OriginatingLeg() ? VkTCL::ResultFailure : VkTCL::ResultOriginatorDisconnected);
  return 0;
}

// Common failure exit of ActionOnConnect: it stamps the end time in the call record, then drops
// all legs. The 2 it returns is also what ActionOnConnect gives when the hub or the caller is
// missing.
int SPBXCtlFSM::ConnectAbort(SPBXCallHub* h) {
  h->SetCDREndTime(Tools::STime());
  h->DiscAllDecChannelCnt();
  return 2;
}

// Joins caller and answering leg. Returns 0 when the call is connected to a normal device, 1 when
// the answering side has no device or is voicemail, and 2 when the call was aborted or could not
// be handled.
int SPBXCtlFSM::ActionOnConnect(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  VkTCL::STclCall* orig = OriginatingLeg();
  if (!h || !orig) return 2;
  auto& connect = EventAs<SPBXCtlConnectEvt>(event);
  VkTCL::STclCall* leg = event.GetLeg();
  VkTCL::SResolveAddressParams* params = h->resolveParams;
  if (h->calledGroupId != 0) {
    h->ClearMemberStates(true);
  } else if (params) {
    params->SetRetryStep(-1);
  }
  auto cdrIt = h->FindCDR(false);
  VkGk::SCDR* cdr = cdrIt == h->cdrs.end() ? nullptr : *cdrIt;
  const int codec = h->hubMediaInfo.codec;
  // The answer must use the codec resolved for the hub, because the same codec selects the
  // caller's channel below. Any other codec ends the call.
  if (connect.mediaInfo.codec != codec) {
    FSM_TRACE(Tools::TraceError, "ActionOnConnect",
              "() Codec mismatch - connected MI: " << CodecName(connect.mediaInfo.codec) << " and resolved codec: "
                                                   << CodecName(codec) << " -> abort call!");
    return ConnectAbort(h);
  }
  // pbxLeg is null when there is no leg or it is of another class. Such a leg counts as a normal
  // call in the rest of the method.
  auto* pbxLeg = dynamic_cast<SPBXCall*>(leg);
  const bool notification = pbxLeg && pbxLeg->callType == VkTCL::CallTypes::Notification;
  VkTCL::SAddressParams none;
  // The caller is connected first. Its channel for the codec is read after that and handed to the
  // destination, so swapping the two signals would leave nothing to hand over.
  if (orig->SignalConnect(&connect.mediaInfo, notification, false, &none) != 0) return ConnectAbort(h);
  VkTCL::SMediaChannelInfoList origMedia;
  if (orig->GetMCIList(origMedia) != 0) return ConnectAbort(h);
  VkTCL::SMediaChannelInfo channel;
  if (!origMedia.FindByCodec(codec, channel)) {
    FSM_TRACE(Tools::TraceError, "ActionOnConnect",
              "() NO match between orig call media channel info list: " << origMedia.Size()
                                                                        << " channel(s), resolved codec: "
                                                                        << CodecName(codec) << " -> abort call!");
    return ConnectAbort(h);
  }
  VkTCL::SDevice* device = leg ? leg->GetDevice() : nullptr;
  int type = 0;
  const int id = EntityOf(device, type);
  if (notification && device) {
    int count = 0;
    device->IncrChannelCount(count, false, GetCallId());
    // The answering device becomes the single resolved device of the hub. The old list must be
    // cleared before the push, and the added reference belongs to the new list entry.
    ClearResolvedDevices(h, false);
    VK_INCREF(device);
    h->resolvedDevices.push_back(device);
  }
  if (!h->origIsScriptLeg && leg && leg->SignalConnect(&channel, false, h->hasRedirectingParty, &h->redirectingAddress) != 0)
    return ConnectAbort(h);
  // The legs that lost the race are dropped with the reason "too late", leaving the caller and the
  // answering leg. Both timers are then stopped, since a timeout now would act on an answered
  // call.
  h->DiscAllBut2DecrCC(orig, leg, VkTCL::ResultTooLate, 0, false, true, true);
  StopFSMTimers(TimerGroupCall | TimerConnectTo);

  int origType = 0;
  const int origId = EntityOfLeg(orig, origType);
  const int origUser = origType == VkTCL::EntityTypes::Client ? origId : 0;
  VkTCL::SAddressParams connected;
  if (leg) leg->GetOwnAddress(connected);
  if (connected.GetAddress() == kVoicemailAddress) {
    h->UpdateCDRDest(VkTCL::SAddressParams(), type, id, true, true);
  } else {
    if (!connected.IsEmpty() && type == VkTCL::EntityTypes::Trunk)
      ConvertForDevice(device, connected, GetCallId(), [&] {
        FSM_TRACE(Tools::TraceWarning, "ActionOnConnect",
                  "() Number conversion (connected address) failed, continue with unconverted address");
      });
    if (connected.GetName().empty() && MapAddrToNameByCds(connected, origUser))
      FSM_TRACE(Tools::TraceInfo, "ActionOnConnect",
                "() Connected address name is: '" << N(connected.GetName()) << "' (" << N(connected.GetAddress()) << ").");
    // Last source for a name: a user without a name by number is looked up by id in the
    // configuration store.
    if (connected.GetName().empty() && type == VkTCL::EntityTypes::Client && id != 0)
      if (CDS::SCDSManager* cache = Cache()) connected.SetName(cache->GetUsrNameByID(id, false));
    const int callType = pbxLeg ? pbxLeg->callType : VkTCL::CallTypes::Normal;
    // For notification, group and script calls the answering party may replace a destination
    // recorded earlier. Other calls pass false here.
    const bool overwrite = callType == VkTCL::CallTypes::Notification || callType == VkTCL::CallTypes::Group ||
                           h->origIsScriptLeg;
    h->UpdateCDRDest(connected, type, id, overwrite, false);
  }
  // Must come after the overwrite decision, which still needs to see the notification type. From
  // here on the leg counts as a normal call.
  if (notification) pbxLeg->callType = VkTCL::CallTypes::Normal;
  if (!h->origIsScriptLeg) {
    h->SetCDRState(VkGk::CDRStateConnected);
    // No leg is passed, so TestShallRecord and TestCanRecord choose one themselves. Calls started
    // by a script are not considered here.
    RecordIfWanted(nullptr, false, origId, origType, id, type, "ActionOnConnect");
  }

  SPhoneCallHandler* pch = h->GetPhoneCallHandler();
  // Applies when a user other than the dialled entity answers. If entity 12 was dialled and user
  // 15 answers, a record is opened for 15 with 12 as the dialled user; if 12 answers, nothing is
  // added. A dialled entity that is not a client gives a dialled user id of 0.
  if (pch && h->calledEntityId != 0 && h->calledEntityId != id && type == VkTCL::EntityTypes::Client) {
    SPhoneCallHandler::SInitRecord r;
    r.kind = SPhoneCallHandler::KindUser;
    r.callId = cdr ? static_cast<int>(cdr->GetCallId()) : 0;
    r.id = id;
    r.callingDevice = orig->GetDevice();
    if (params) {
      r.callingAddress = params->GetSrvCallingAddr();
      r.dialledNumber = params->GetSrvCalledAddrInt().GetAddress();
    }
    r.dialledUserId = h->calledEntityType == VkTCL::EntityTypes::Client ? h->calledEntityId : 0;
    if (CDS::SCDSManager* cache = Cache())
      r.dialledName = h->calledEntityType == VkTCL::EntityTypes::Client ? cache->GetEntName(0, h->calledEntityId)
                      : h->calledGroupId != 0                          ? cache->GetGrpName(h->calledGroupId, false)
                                                                       : std::wstring();
    pch->InitPhoneCall(r);
  }

  // Voicemail and legs without a device end here: no active call is registered for a user, and no
  // connect-to-done event goes to the script.
  if (!device || device->GetDeviceType() == VkTCL::DeviceTypes::Voicemail) {
    if (!h->dtmfInfoSent) h->SendDTMFInfoToVoiceCall();
    return 1;
  }
  VkTCL::SGatekeeper* gk = Gatekeeper();
  if (gk && type == VkTCL::EntityTypes::Client && id != 0)
    gk->SetActiveCallForUserId(id, leg, device, false, origType == VkTCL::EntityTypes::Trunk, GetCallId());
  if (gk && origUser != 0) gk->UpdateActiveCallForUserId(origUser, orig, h->ChkSrvCalledAddrType(), GetCallId());
  // Digits left for a second dialling stage are not sent at once; the timer puts a configured
  // pause between the answer and them.
  if (!secondStageDigits.empty()) StartTimer(twoStagePauseTimer, CtlSettings().twoStageDialingGapLength);
  const bool scriptRuns = h->HasScriptHost();
  if (scriptRuns) {
    // The script may dial again later, so the result and the numbers of this attempt are cleared
    // before it is told of the success.
    callResult = VkTCL::ResultUndefined;
    h->dialledNumbers.clear();
    SPBXCtlScriptConnectToDoneEvt done(leg);
    done.result = VkTCL::ResultSuccess;
    if (!h->ProcessFSM(done)) {
      FSM_TRACE(Tools::TraceError, "ActionOnConnect", "() failed to sent connect to done to script");
      return ConnectAbort(h);
    }
    SPBXPhoneCall* entry = nullptr;
    // The user's call entry goes to state 0 when the dialled entity itself answered, and to 4 when
    // another user did.
    if (pch && type == VkTCL::EntityTypes::Client && id != 0 && pch->GetPhoneCallId(id, &entry) == 0 && entry)
      entry->ChangeState(id == h->calledEntityId ? 0 : 4);
  } else {
    ProcessPhoneCalls(h, type == VkTCL::EntityTypes::Client ? id : 0, origUser, VkTCL::ResultSuccess);
  }
  return 0;
}

// ---- in-band tones --------------------------------------------------------------------------------

int SPBXCtlFSM::TonesAvailable(SPBXCtlEvt& event, bool checkGroup, const char* name) {
  SPBXCallHub* h = PbxHub();
  VkTCL::STclCall* orig = OriginatingLeg();
  if (!h || !orig) return 1;
  // With a hunt group or mixed kinds of destination, tones from one of them do not stand for the
  // whole call, so they are not passed to the caller.
  if (checkGroup && (h->calledGroupId != 0 || (h->resolveParams && h->resolveParams->MixedEntityTypes()))) return 1;
  auto& tones = EventAs<SPBXCtlTonesAvailableEvt>(event);
  VkTCL::SMediaChannelInfoList list;
  if (orig->GetMCIList(list) != 0) {
    // Traced under the name passed in, so the log shows which of the calling actions failed.
    VK_TRACE(Tools::TraceError, TraceModule(), this, GetCallId(), name,
             "() Failed to get orig call media channel info list -> abort call!");
    h->DiscAllDecChannelCnt();
    return 1;
  }
  VkTCL::SMediaChannelInfo channel;
  // The caller needs a channel for the codec of the tones. Without one the call is dropped, not
  // continued in silence.
  if (!list.FindByCodec(tones.mediaInfo.codec, channel)) {
    VK_TRACE(Tools::TraceError, TraceModule(), this, GetCallId(), name,
             "() NO match between orig call media channel info list: " << list.Size() << " channel(s) and 'TonesAvailable' codec: "
                                                                      << CodecName(tones.mediaInfo.codec) << " -> abort call!");
    h->DiscAllDecChannelCnt();
    return 1;
  }
  orig->SignalTonesAvailable(&tones.mediaInfo);
  return 0;
}

int SPBXCtlFSM::ActionOnTonesAvail(SPBXCtlEvt& event) {
  return TonesAvailable(event, true, "SPBXCtlFSM::ActionOnTonesAvail");
}

int SPBXCtlFSM::ActionOnTAInAlert(SPBXCtlEvt& event) {
  return TonesAvailable(event, true, "SPBXCtlFSM::ActionOnTAInAlert");
}

int SPBXCtlFSM::ActionOnToneAvailICon(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  SHeld<SPBXCall> voiceLeg = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
  SVoiceCallItf* voice = voiceLeg && PBXServices().voiceCalls ? PBXServices().voiceCalls->VoiceCallOf(voiceLeg.get()) : nullptr;
  // A configured alert tone file takes precedence over tones from the destination. Otherwise the
  // tones go on without the group check, as this action passes false.
  if (voice && !voice->alertToneFile.empty()) {
    FSM_TRACE(Tools::TraceInfo, "ActionOnToneAvailICon", "() use user defined alert tone file -> discard tones available!");
    return 1;
  }
  return TonesAvailable(event, false, "SPBXCtlFSM::ActionOnToneAvailICon");
}

int SPBXCtlFSM::ActionOnTonesAvailInTA(SPBXCtlEvt& event) {
  SPBXCallHub* h = PbxHub();
  VkTCL::STclCall* orig = OriginatingLeg();
  if (!h || !orig) return 1;
  auto& tones = EventAs<SPBXCtlTonesAvailableEvt>(event);
  const int codec = tones.mediaInfo.codec;
  VkTCL::SMediaChannelInfoList origList;
  VkTCL::SMediaChannelInfo channel;
  if (orig->GetMCIList(origList) != 0 || !origList.FindByCodec(codec, channel)) {
    FSM_TRACE(Tools::TraceError, "ActionOnTonesAvailInTA",
              "() NO match between orig call media channel info list: " << origList.Size() << " channel(s) and 'TonesAvailable' codec: "
                                                                        << CodecName(codec) << " -> abort call!");
    h->DiscAllDecChannelCnt();
    return 1;
  }
  VkTCL::SMediaChannelInfoList destList;
  VkTCL::SMediaChannelInfo dest;
  bool haveDest = false;
  if (VkTCL::STclCall* leg = event.GetLeg()) {
    leg->GetMCIList(destList);
    haveDest = destList.FindByCodec(codec, dest);
    // An empty channel list on the destination is accepted and leads to an update below. A list
    // that has channels but none for this codec ends the call.
    if (destList.Size() > 0 && !haveDest) {
      FSM_TRACE(Tools::TraceError, "ActionOnTonesAvailInTA",
                "() NO match between dest call media channel info list: " << destList.Size() << " channel(s) and 'TonesAvailable' codec: "
                                                                          << CodecName(codec) << " -> abort call!");
      h->DiscAllDecChannelCnt();
      return 1;
    }
  }
  // The caller is updated only on a real difference. If the destination's channel equals that of
  // the tones, nothing is sent; if it differs or is unknown, a list with this one channel goes
  // out.
  if (!haveDest || tones.mediaInfo.Compare(dest) != 0) {
    VkTCL::SMediaChannelInfoList updated;
    updated.Add(tones.mediaInfo);
    FSM_TRACE(Tools::TraceInfo3, "ActionOnTonesAvailInTA", "() Updated media channel info B: " << CodecName(codec));
    orig->SignalMediaInfo(&updated, true);
  }
  return 0;
}

// Lets the voice leg supply the ringing tone: it is told to alert, and the caller then receives
// that leg's channel for the hub's codec. The result is 0 only if both accept; on failure this
// method returns 1 and disconnects nothing itself.
int SPBXCtlFSM::IntPlayAlertingTone() {
  SPBXCallHub* h = PbxHub();
  VkTCL::STclCall* orig = OriginatingLeg();
  if (!h || !orig) return 1;
  SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
  if (!voice) return 1;
  VkTCL::SMediaChannelInfoList list;
  if (voice->GetMCIList(list) != 0) {
    FSM_TRACE(Tools::TraceError, "IntPlayAlertingTone", "() Could NOT get media channel info from voice call!");
    return 1;
  }
  VkTCL::SMediaChannelInfo channel;
  if (!list.FindByCodec(h->hubMediaInfo.codec, channel)) {
    FSM_TRACE(Tools::TraceError, "IntPlayAlertingTone",
              "() NO match between orig call media channel info list: " << list.Size() << " channel(s) and resolved codec: "
                                                                        << CodecName(h->hubMediaInfo.codec) << " -> abort call!");
    return 1;
  }
  VkTCL::SAddressParams none;
  if (voice->SignalAlerting(&none, 0, 0, 0, false) != 0) return 1;
  return orig->SignalTonesAvailable(&channel) == 0 ? 0 : 1;
}

// ---- timers and cancel ----------------------------------------------------------------------------

int SPBXCtlFSM::ActionOnGrpCallTout(SPBXCtlEvt&) {
  StopFSMTimers(TimerCharging);
  SPBXCallHub* h = PbxHub();
  if (!h) return 1;
  // Keeps the hub alive to the end of the method while legs are being dropped.
  SHubHold hold(h);
  FSM_TRACE(Tools::TraceInfo3, "ActionOnGrpCallTout", "() handle hunt group call timeout...");
  VkTCL::STclCall* orig = OriginatingLeg();
  SHeld<SPBXCall> voice = SHeld<SPBXCall>::Adopt(h->FindVoiceCallLeg());
  // As long as the script's overall time has not run out, a group timeout just ends this round:
  // the ringing members are dropped, caller and voice leg stay, and the next dial is queued.
  if (!connectToExpired) {
    h->DisconnectAllBut2(orig, voice.get(), VkTCL::ResultCallDisconnected, 0, false);
    QueueGroupDial(h, true);
    return 0;
  }
  // Overall time is up and a script started the call. There is no caller to go back to, so a
  // disconnect event with the script timeout as its reason ends the call.
  if (h->origIsScriptLeg) {
    h->DiscAllBut2DecrCC(orig, voice.get(), VkTCL::ResultCallDisconnected, 0, false, true, true);
    auto* disc = new SPBXCtlDisconnectEvt(nullptr);
    disc->kind = DiscCallCanceled;
    disc->reason = VkTCL::ResultScriptActionTimeout;
    disc->lateDisconnect = false;
    QueueEvent(disc, true);
    FSM_TRACE(Tools::TraceInfo3, "ActionOnGrpCallTout", "() **** queued disconnect event to stop call ****");
    return 1;
  }
  // Overall time is up with a real caller: caller and voice leg stay connected, and the script is
  // told of the timeout so that it can go on.
  h->DisconnectAllBut2(orig, voice.get(), VkTCL::ResultCallDisconnected, 0, false);
  QueueEvent(new SPBXCtlScriptConnectToTimeoutEvt(orig), true);
  FSM_TRACE(Tools::TraceInfo3, "ActionOnGrpCallTout", "() **** queued 'Connect To' timeout event for script ****");
  return 1;
}

// Drops no leg itself. The cancel is queued as a disconnect event without a leg and takes the same
// path as other disconnects, with ResultCallCanceled as the reason.
int SPBXCtlFSM::ActionOnCancelCall(SPBXCtlEvt&) {
  auto* disc = new SPBXCtlDisconnectEvt(nullptr);
  disc->kind = DiscCallCanceled;
  disc->reason = VkTCL::ResultCallCanceled;
  disc->lateDisconnect = false;
  FSM_TRACE(Tools::TraceInfo3, "ActionOnCancelCall", "() queue disconnect event to cancel call");
  QueueEvent(disc, true);
  return 1;
}

}  // namespace PBXCtl
