// The call hub's answers to its legs' signals: most become events of the state machine; the queries
// (the peer's presented address, the own address, the call's entities) are answered at once.
#include <exception>
#include <sstream>

#include "PBXControl/CallHub.h"
#include "PBXControl/CtlFsm.h"
#include "PBXControl/Events.h"
#include "PBXControl/PBXCall.h"
#include "PBXControl/PhoneCallHandler.h"
#include "VkTCL/Device.h"
#include "config/CDSManager.h"
#include "seam/Services.h"
#include "velklib/Ref.h"
#include "velklib/Trace.h"

namespace PBXCtl {

// The name has to be a string literal, as it is joined to "SPBXCallHub::" by the preprocessor. The
// message is a chain of << operands, and the macro works only inside members since it uses this.
#define SIG_TRACE(level, name, message) \
  VK_TRACE(level, TraceModule(), this, GetCallId(), "SPBXCallHub::" name, message)

namespace {

const char* YesNo(bool b) { return b ? "YES" : "no"; }

// For traces only: characters outside ASCII are lost, so "Müller" is written as "M?ller". Values
// put into events or addresses keep their wide form.
std::string Narrow(const std::wstring& s) {
  std::string out;
  for (wchar_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// An instance set in the services takes precedence over the global one. The result can be null,
// which UserName checks.
CDS::SCDSManager* ConfigCache() {
  if (CDS::SCDSManager* m = PBXServices().configCache) return m;
  return CDS::GetCDSManager();
}

// The user's name from the store; empty when it cannot be read.
std::wstring UserName(int userId) {
  CDS::SCDSManager* cache = ConfigCache();
  // Id 0 means that there is no user, so the store is not asked.
  if (!cache || userId == 0) return std::wstring();
  try {
    // A failed lookup must not fail the signal that wanted the name. OnSetOwnAddress has no
    // handler of its own, so an exception let through here would reach its caller.
    return cache->GetUsrID(userId, false).get_Name();
  } catch (...) {
    return std::wstring();
  }
}

}  // namespace

// The pattern for most signals below: refuse a leg that is not in this hub with 3, copy the
// arguments into an event, queue it and return 0. The 0 says that the signal was taken, not that
// the state machine has acted on it.
int SPBXCallHub::OnDial(VkTCL::STclCall* call, VkTCL::SAddressParams* number) {
  if (!ContainsCall(call)) {
    SIG_TRACE(Tools::TraceError, "OnDial", "(" << call << ") unknown call");
    return 3;
  }
  // A missing number becomes an empty address, so the trace and the event need no further null
  // check.
  VkTCL::SAddressParams address = number ? *number : VkTCL::SAddressParams();
  SIG_TRACE(Tools::TraceInfo, "OnDial",
            "(" << call << ", " << address << ", sendingComplete=" << YesNo(address.GetComplete()) << ")");
  auto* e = new SPBXCtlDialEvt(call);
  e->dialledAddress = address;
  Queue(e);
  return 0;
}

int SPBXCallHub::OnCallProceeding(VkTCL::STclCall* call, VkTCL::SAddressParams* address) {
  if (!ContainsCall(call)) {
    SIG_TRACE(Tools::TraceError, "OnCallProceeding", "(" << call << ") unknown call");
    return 3;
  }
  SIG_TRACE(Tools::TraceInfo, "OnCallProceeding", "(" << call << ", " << (address ? *address : VkTCL::SAddressParams()) << ") ");
  auto* e = new SPBXCtlCallProceedingEvt(call);
  // Fields are filled before Queue; afterwards the event belongs to the state machine and is not
  // touched here again.
  if (address) e->address = *address;
  Queue(e);
  return 0;
}

// The older form carries no entity of the alerting party.
int SPBXCallHub::OnAlerting(VkTCL::STclCall* call, int a, VkTCL::SAddressParams* address, bool, int) {
  // The trailing flag and number are dropped, and the address moves in front of the alert kind.
  // Entity id 0 with the type Unknown tells the state machine that the alerting party is not
  // known.
  return OnAlerting(call, address, a, 0, VkTCL::EntityTypes::Unknown);
}

// Both forms end here, so the membership check and the event are in one place.
int SPBXCallHub::OnAlerting(VkTCL::STclCall* call, VkTCL::SAddressParams* address, int a, int entityId,
                            VkTCL::EntityType type) {
  if (!ContainsCall(call)) {
    SIG_TRACE(Tools::TraceError, "OnAlerting", "() unknown call");
    return 3;
  }
  SIG_TRACE(Tools::TraceInfo, "OnAlerting", "(" << call << ", " << a << ")");
  auto* e = new SPBXCtlAlertEvt(call);
  e->alertKind = a;
  if (address) e->address = *address;
  e->param1 = entityId;  // the alerting party's entity id and kind
  e->param2 = type;
  Queue(e);
  return 0;
}

int SPBXCallHub::OnConnect(VkTCL::STclCall* call, VkTCL::SMediaChannelInfo* channel) {
  if (!ContainsCall(call)) {
    SIG_TRACE(Tools::TraceError, "OnConnect", "(" << call << ") unknown call");
    return 3;
  }
  // The leg is made the destination at once, before the event is queued, so the state machine
  // already finds it set when it handles the connect. A leg that is refused produces no event.
  if (!SetDestCall(call)) {
    SIG_TRACE(Tools::TraceError, "OnConnect", "() invalid call for 'connected'");
    return 3;
  }
  SIG_TRACE(Tools::TraceInfo, "OnConnect", "(" << call << ")");
  auto* e = new SPBXCtlConnectEvt(call);
  if (channel) e->mediaInfo = *channel;
  Queue(e);
  return 0;
}

// A leg that has already left the hub is traced as information and not as an error, unlike in the
// other signals. extCause appears only in the trace; the event carries the result and the late
// flag. OnDeflect also ends here.
int SPBXCallHub::OnDisconnect(VkTCL::STclCall* call, VkTCL::CallResult result, bool late, unsigned extCause) {
  if (!ContainsCall(call)) {
    SIG_TRACE(Tools::TraceInfo, "OnDisconnect", "(" << call << ") call not present in callhub");
    return 3;
  }
  SIG_TRACE(Tools::TraceInfo, "OnDisconnect",
            "(" << call << ", " << VkTCL::CallResultName(result) << ", lateDisconnect=" << (late ? "true" : "false")
                << ", extCause=" << extCause << ")");
  auto* e = new SPBXCtlDisconnectEvt(call);
  e->reason = result;
  e->lateDisconnect = late;
  Queue(e);
  return 0;
}

int SPBXCallHub::OnBusyInfo(VkTCL::STclCall* call, int result) {
  if (!ContainsCall(call)) {
    SIG_TRACE(Tools::TraceError, "OnBusyInfo", "() unknown call");
    return 3;
  }
  SIG_TRACE(Tools::TraceInfo, "OnBusyInfo", "(" << call << ", " << VkTCL::CallResultName(result) << ")");
  auto* e = new SPBXCtlBusyInfoEvt(call);
  e->callResult = result;
  Queue(e);
  return 0;
}

// The message is mandatory and is checked first. The event is given the pointer itself; no copy is
// made here.
int SPBXCallHub::OnInfoMessage(VkTCL::STclCall* call, VkTCL::SBaseInfoMessage* message) {
  if (!message) {
    SIG_TRACE(Tools::TraceError, "OnInfoMessage", "(" << call << ") invalid info message!");
    return 3;
  }
  if (!ContainsCall(call)) {
    SIG_TRACE(Tools::TraceError, "OnInfoMessage", "(" << call << ") unknown call!");
    return 3;
  }
  Queue(new SPBXCtlInfoMsgEvt(call, message));
  return 0;
}

int SPBXCallHub::OnMediaInfo(VkTCL::STclCall* call, int value, VkTCL::SMediaChannelInfoList* list, bool early) {
  if (!ContainsCall(call)) {
    SIG_TRACE(Tools::TraceError, "OnMediaInfo", "(" << call << ") unknown call");
    return 3;
  }
  SIG_TRACE(Tools::TraceInfo, "OnMediaInfo", "(" << call << ", " << (list ? list->Size() : 0) << " channel(s)"
                                                   << (early ? ", earlyconnect) " : ") "));
  // The leg decides the type of event: the first leg gives the A event and any other leg the B
  // event, with the same content. This lets the state machine tell the two sides apart without
  // comparing legs.
  if (call == firstCall.call) {
    auto* e = new SPBXCtlMediaInfoAEvt(call);
    e->value = value;
    e->earlyConnect = early;
    if (list) e->mediaInfo = *list;
    Queue(e);
  } else {
    auto* e = new SPBXCtlMediaInfoBEvt(call);
    e->value = value;
    e->earlyConnect = early;
    if (list) e->mediaInfo = *list;
    Queue(e);
  }
  return 0;
}

int SPBXCallHub::OnTonesAvailable(VkTCL::STclCall* call, Tools::SObject* info) {
  SIG_TRACE(Tools::TraceInfo, "OnTonesAvailable", "(" << call << ")");
  auto* e = new SPBXCtlTonesAvailableEvt(call);
  // The cast yields null for a missing object as well as for one of another type; the event then
  // keeps its default media info.
  if (auto* channel = dynamic_cast<VkTCL::SMediaChannelInfo*>(info)) e->mediaInfo = *channel;
  Queue(e);
  return 0;
}

int SPBXCallHub::OnPlayVoiceMsgDone(VkTCL::STclCall* call, VkTCL::CallResult result) {
  SIG_TRACE(Tools::TraceInfo, "OnPlayVoiceMsgDone", "(" << call << ", " << VkTCL::CallResultName(result) << ")");
  auto* e = new SPBXCtlScriptPlayMessageDoneEvt(call);
  e->result = result;
  Queue(e);
  return 0;
}

int SPBXCallHub::OnRecVoiceMsgDone(VkTCL::STclCall* call, VkTCL::CallResult result, const std::wstring& fileName,
                                   int value) {
  SIG_TRACE(Tools::TraceInfo, "OnRecVoiceMsgDone",
            "(" << call << ", " << VkTCL::CallResultName(result) << ", " << Narrow(fileName) << ", " << value << ")");
  // The file name is stored in the hub before the event is queued, so it is already there when the
  // state machine handles the end of the recording.
  SetLastRecMsg(fileName);
  auto* e = new SPBXCtlScriptRecordMessageDoneEvt(call);
  e->result = result;
  e->fileName = fileName;
  e->value = value;
  Queue(e);
  return 0;
}

int SPBXCallHub::OnGetDTMFInfoDone(VkTCL::STclCall* call, const std::wstring& digits, VkTCL::CallResult result) {
  SIG_TRACE(Tools::TraceInfo, "OnGetDTMFInfoDone", "(" << call << ", " << Narrow(digits) << ", " << result << ")");
  auto* e = new SPBXCtlScriptGetDTMFInputDoneEvt(call);
  e->digits = digits;
  e->result = result;
  Queue(e);
  return 0;
}

// The event names both legs: the one that asks for the transfer and the one it is to be joined
// with.
int SPBXCallHub::OnTransfer(VkTCL::STclCall* call, VkTCL::STclCall* target, int value) {
  SIG_TRACE(Tools::TraceInfo, "OnTransfer", "(" << call << ", " << target << ", " << value << ")");
  auto* e = new SPBXCtlTransferEvt(call, target);
  e->value = value;
  Queue(e);
  return 0;
}

// A transfer in which the caller names only the target; the hub's own voice leg takes the part of
// the transferring call. Without such a leg the answer is 1 and nothing is queued.
int SPBXCallHub::OnTransferForConTo(VkTCL::STclCall* target) {
  // FindVoiceCallLeg hands over a reference, which Adopt takes without adding another. It is held
  // until the event has been built and queued.
  auto voice = Tools::SRef<SPBXCall>::Adopt(FindVoiceCallLeg(), VK_HERE);
  if (!voice) return 1;
  SIG_TRACE(Tools::TraceInfo, "OnTransferForConTo", "(" << target << ", " << static_cast<VkTCL::STclCall*>(voice.Get()) << ")");
  Queue(new SPBXCtlTransferEvt(voice.Get(), target));
  voice.Reset(VK_HERE);
  return 0;
}

int SPBXCallHub::OnTransferInfo(VkTCL::STclCall* call, VkTCL::STclCall* other, VkTCL::SAddressParams* address) {
  SIG_TRACE(Tools::TraceInfo, "OnTransferInfo", "(" << call << ", " << other << ")");
  // A null address is passed on as an empty one, so the event has an address in either case.
  Queue(new SPBXCtlTransferInfoEvt(call, other, address ? *address : VkTCL::SAddressParams()));
  return 0;
}

int SPBXCallHub::OnChargingInfo(VkTCL::STclCall* call, const std::wstring& text, unsigned count, double amount) {
  SIG_TRACE(Tools::TraceInfo, "OnChargingInfo", "(" << call << ", " << Narrow(text) << "," << count << "," << amount << ")");
  auto* e = new SPBXCtlChargesEvt(call);
  e->currency = text;
  e->units = static_cast<int>(count);
  e->amount = amount;
  Queue(e);
  return 0;
}

// The rule on the number of active calls is checked in QueueHold, which OnMediaInfoReq uses too.
int SPBXCallHub::OnHold(VkTCL::STclCall* call, int kind) {
  SIG_TRACE(Tools::TraceInfo, "OnHold", "(" << call << ", " << kind << ")");
  return QueueHold(call, kind, false, "SPBXCallHub::OnHold");
}

// Holding needs one party to hold and one to be held, so exactly two active calls are required:
// with one or three the answer is 1 and no event is queued. byMediaChange lets the state machine
// tell a paused device from an explicit request, and name makes the trace show which signal came
// in.
int SPBXCallHub::QueueHold(VkTCL::STclCall* call, int kind, bool byMediaChange, const char* name) {
  const int active = GetNumOfCalls(nullptr, false, true);
  if (active != 2) {
    VK_TRACE(Tools::TraceError, TraceModule(), this, GetCallId(), name,
             "(" << call << ") 'Hold' impossible, active calls = " << active);
    return 1;
  }
  auto* e = new SPBXCtlHoldEvt(call);
  e->holdKind = kind;
  e->byMediaChange = byMediaChange;
  Queue(e);
  return 0;
}

// A leg asks for media without a codec when its device paused its own media (an H.323 phone's empty
// capability set): that is how such a phone holds the call, and the other party gets the hold music
// as on a hold request. The leg's request is answered with the held party's media once it is held.
int SPBXCallHub::OnMediaInfoReq(VkTCL::STclCall* call, Tools::SObject* request) {
  if (!ContainsCall(call)) {
    SIG_TRACE(Tools::TraceError, "OnMediaInfoReq", "(" << call << ") unknown call");
    return 3;
  }
  const auto* channel = dynamic_cast<const VkTCL::SMediaChannelInfo*>(request);
  // A missing request, another type of object and a request that names a codec are all answered
  // with 2, which keeps them apart from the 3 for an unknown leg.
  if (!channel || channel->codec != VkTCL::CodecTypes::Undefined) {
    SIG_TRACE(Tools::TraceWarning, "OnMediaInfoReq", "(" << call << ") only a request without codec is handled");
    return 2;
  }
  SIG_TRACE(Tools::TraceInfo, "OnMediaInfoReq", "(" << call << ") media paused -> hold");
  return QueueHold(call, 0, true, "SPBXCallHub::OnMediaInfoReq");
}

// The counterpart of QueueHold, with the same need for two active calls. The bandwidth reserved
// for the hold is released first; if that fails, it is traced and the activation goes on. The
// inner block gives the reference to the other leg back before the calls are counted.
int SPBXCallHub::OnActivate(VkTCL::STclCall* call, VkTCL::SMediaChannelInfo* channel) {
  SIG_TRACE(Tools::TraceInfo, "OnActivate", "(" << call << ")");
  {
    // GetOtherCall hands over a reference; the first leg is taken one of its own.
    auto other = call ? Tools::SRef<VkTCL::STclCall>::Adopt(GetOtherCall(call), VK_HERE)
                      : Tools::SRef<VkTCL::STclCall>(firstCall.call, VK_HERE);
    if (other && !FreeBandwidthForHold(other.Get()))
      SIG_TRACE(Tools::TraceError, "OnActivate", "() Freeing bandwidth allocated for HOLD on call " << other.Get() << " failed.");
  }
  const int active = GetNumOfCalls(nullptr, false, true);
  if (active != 2) {
    SIG_TRACE(Tools::TraceError, "OnActivate", "(" << call << ") 'Activate' impossible, active calls = " << active);
    return 1;
  }
  auto* e = new SPBXCtlActivateEvt(call);
  // Without a channel the event keeps its default media info.
  if (channel) e->mediaInfo = *channel;
  Queue(e);
  return 0;
}

// What happens depends on the number of legs. With one, there is nobody to connect directly yet,
// so the wish is only remembered in requestedCallType. With two, the state machine gets an event.
// Any other number, such as 0 or 3, gives 4.
int SPBXCallHub::OnDirectCall(VkTCL::STclCall* call) {
  SIG_TRACE(Tools::TraceInfo, "OnDirectCall", "(" << call << ")");
  const size_t n = GetNumCalls();
  if (n == 1) {
    requestedCallType = VkTCL::CallTypes::Direct;
    return 0;
  }
  if (n != 2) return 4;
  auto* e = new SPBXCtlDirectCallEvt(call);
  e->callType = VkTCL::CallTypes::Direct;
  Queue(e);
  return 0;
}

int SPBXCallHub::OnCallbackRequest(VkTCL::STclCall* call, int type) {
  if (!ContainsCall(call)) {
    SIG_TRACE(Tools::TraceError, "OnCallbackRequest", "(" << call << ") unknown call");
    return 3;
  }
  SIG_TRACE(Tools::TraceInfo, "OnCallbackRequest", "(" << call << ") cbtype: " << type);
  auto* e = new SPBXCtlCallbackRequestEvt(call);
  e->value = type;
  // Here the result of Queue is passed on: the requester gets 1 if the event was not accepted.
  return Queue(e) ? 0 : 1;
}

int SPBXCallHub::OnSupprRedialLE(VkTCL::STclCall* call, int value) {
  // Only the first leg may set this, and only while a phone call handler exists; all other cases
  // share the answer 3.
  if (!call || !ContainsCall(call) || call != firstCall.call || !phoneCallHandler) {
    SIG_TRACE(Tools::TraceError, "OnSupprRedialLE", "(" << call << ") unknown call");
    return 3;
  }
  // This goes straight to the handler without an event, so it takes effect before the method
  // returns.
  phoneCallHandler->SetSupprRedialLE(value);
  return 0;
}

// A deflection is a disconnect with its own result plus a target. The target is stored before
// OnDisconnect queues the event, so it is in place when the state machine handles the result. A
// null or empty target leaves deflectAddress as it was. The return value is that of OnDisconnect,
// for instance 3 for an unknown leg.
int SPBXCallHub::OnDeflect(VkTCL::STclCall* call, VkTCL::SAddressParams* target) {
  SIG_TRACE(Tools::TraceInfo, "OnDeflect", "(" << call << ", " << (target ? *target : VkTCL::SAddressParams()) << ") ");
  if (target && !target->IsEmpty()) deflectAddress = target->GetAddress();
  return OnDisconnect(call, VkTCL::ResultCallDeflected, false, 0);
}

// ---- queries -------------------------------------------------------------------------------------

int SPBXCallHub::OnGetOrigEntity(VkTCL::STclCall* call, int& entityType, int& entityId) {
  // The leg that asks is only checked for membership. The answer describes the first leg,
  // whichever side wants to know.
  if (!ContainsCall(call)) {
    VK_TRACE(Tools::TraceError, TraceModule(), this, GetCallId(), "SPBXCallhub::OnGetOrigEntity", "(" << call << ") unknown call");
    return 3;
  }
  VkTCL::SDevice* d = firstCall.call ? firstCall.call->GetDevice() : nullptr;
  if (!d) return 1;
  return d->GetEntity(entityType, entityId) == 0 ? 0 : 1;
}

// The destination is the leg opposite the first one, again regardless of which side asks. The
// answer is 1 while there is no second leg, or when its device is missing or cannot name its
// entity.
int SPBXCallHub::OnGetDestEntity(VkTCL::STclCall* call, int& entityType, int& entityId) {
  if (!ContainsCall(call)) {
    VK_TRACE(Tools::TraceError, TraceModule(), this, GetCallId(), "SPBXCallhub::OnGetDestEntity", "(" << call << ") unknown call");
    return 3;
  }
  if (!firstCall.call) return 1;
  // GetOtherCall hands over a reference. It is held to the end of the method, so the leg stays
  // referenced while its device is in use.
  const auto other = Tools::SRef<VkTCL::STclCall>::Adopt(GetOtherCall(firstCall.call), VK_HERE);
  if (!other) return 1;
  VkTCL::SDevice* d = other->GetDevice();
  return d && d->GetEntity(entityType, entityId) == 0 ? 0 : 1;
}

int SPBXCallHub::OnGetRedirEntity(VkTCL::STclCall* call, int& entityType, int& entityId) {
  if (!ContainsCall(call)) {
    VK_TRACE(Tools::TraceError, TraceModule(), this, GetCallId(), "SPBXCallhub::OnGetRedirEntity", "(" << call << ") unknown call");
    return 3;
  }
  // An id of 0 means that nobody redirected the call; the output arguments are then left
  // unchanged.
  if (redirectingEntityId == 0) return 1;
  entityType = redirectingEntityType;
  entityId = redirectingEntityId;
  return 0;
}

// Completes the address in place before the leg uses it. A missing address is no error and gives
// 0.
int SPBXCallHub::OnSetOwnAddress(VkTCL::STclCall* call, VkTCL::SAddressParams* address) {
  if (!address) return 0;
  // With this setting, a special address is shown even if it arrived marked as restricted.
  if (CallHubSettings().allowAnyCallingNumber == 1 && address->GetAddressType() == VkTCL::AddressTypes::Special)
    address->SetPresRestricted(false);
  // A name that came with the address is kept. Otherwise it is looked up, but only for a leg whose
  // device belongs to a client with a known id; a trunk gets no name here.
  if (address->GetName().empty() && !address->IsEmpty() && call) {
    int type = 0, id = 0;
    VkTCL::SDevice* d = call->GetDevice();
    if (d && d->GetEntity(type, id) == 0 && type == VkTCL::EntityTypes::Client && id != 0) address->SetName(UserName(id));
  }
  SIG_TRACE(Tools::TraceInfo3, "OnSetOwnAddress", "(" << Narrow(address->GetAddress()) << ", " << Narrow(address->GetName())
                                                    << ", suppressed=" << YesNo(address->IsPresRestricted()) << ")");
  return 0;
}

// Finds the address that the asking leg is to show for the other side, in three stages: choose a
// candidate in the server's number format, convert it to the format of the asking device, then
// settle the name and the presentation restriction. Later stages rely on the earlier ones, so
// their order matters.
int SPBXCallHub::OnGetPeerAddress(VkTCL::STclCall* call, VkTCL::SAddressParams& out) {
  out.SetPresRestricted(false);
  int answer = 0;
  // The first leg started the call, so it asks about the party it reached; any other leg asks
  // about the caller.
  const bool originator = call && call == firstCall.call;
  Tools::SRef<VkTCL::STclCall> peer;
  int askType = 0, askId = 0, peerType = 0, peerId = 0;
  bool entitiesKnown = false;
  try {
    // A null call has no other leg. Then no peer is found, the answer stays 0 and out keeps its
    // address.
    peer = Tools::SRef<VkTCL::STclCall>::Adopt(call ? GetOtherCall(call) : nullptr, VK_HERE);
    // The loop runs once. It exists so that break can leave the search early and still reach the
    // common steps at the end.
    do {
      if (!peer) break;
      VkTCL::SDevice* peerDev = peer->GetDevice();
      VkTCL::SDevice* askDev = call->GetDevice();
      // Both entities must be known, since every choice below compares them. The test stops at the
      // first failure, so no device is asked through a null pointer.
      if (!peerDev || !askDev || askDev->GetEntity(askType, askId) != 0 || peerDev->GetEntity(peerType, peerId) != 0) {
        answer = 1;
        SIG_TRACE(Tools::TraceError, "OnGetPeerAddress", "() 1");
        break;
      }
      entitiesKnown = true;
      VkTCL::SAddressParams candidate;
      bool unconverted = false;
      // Both legs belong to the same entity, for example a call that comes in on trunk 5 and
      // leaves on trunk 5 again. The caller's number is then taken from what the hub has stored,
      // in falling order: the presented address, the last one shown, the one from the resolution.
      if (askType == peerType && askId == peerId && !originator) {
        candidate = presentedCallingAddress;
        if (candidate.IsEmpty()) {
          if (!lastPresentedCallerAddress.IsEmpty()) {
            candidate = lastPresentedCallerAddress;
            // The last presented address is the result of an earlier query and already in the
            // device's format. Converting it again would apply the rules twice: if they put a 0 in
            // front, 301 went out as 0301 and would now become 00301.
            unconverted = true;
          } else if (resolveParams) {
            candidate = resolveParams->GetSrvCallingAddr();
          }
        }
      } else {
        // The base class fills out with the peer's address, which the branches below use as their
        // raw material. If it fails, its code becomes the answer.
        const int base = STclCallHub::OnGetPeerAddress(call, out);
        if (base != 0) {
          answer = base;
          SIG_TRACE(Tools::TraceError, "OnGetPeerAddress", "() " << base);
          break;
        }
        SIG_TRACE(Tools::TraceInfo3, "OnGetPeerAddress",
                  "() Asking: " << askId << " " << Narrow(UserName(askId)) << (originator ? " (Originator)" : ""));
        // The caller outside is to see the public number behind the client, not the internal one.
        if (askType == VkTCL::EntityTypes::Trunk && originator) {
          // Both resolutions led to the same internal number, so the public number dialled first
          // still describes the party reached and is used again.
          if (!connectToDevice && prevResolveParams && resolveParams &&
              prevResolveParams->GetSrvCalledAddrInt().GetAddress() == resolveParams->GetSrvCalledAddrInt().GetAddress()) {
            candidate = prevResolveParams->GetSrvCalledAddr();
            SIG_TRACE(Tools::TraceInfo3, "OnGetPeerAddress",
                      "() Mapped internal number: " << Narrow(resolveParams->GetSrvCalledAddrInt().GetAddress())
                                                    << " to initially called public number " << Narrow(candidate.GetAddress()));
          } else {
            // Otherwise the public number recorded with the first script is used. If there is
            // none, the candidate stays empty.
            SScriptInfo info;
            const int first = GetFirstScriptInfo(info);
            if (first == 0 && !info.calledPublicNumber.empty()) candidate = VkTCL::SAddressParams(info.calledPublicNumber, true);
          }
          SIG_TRACE(Tools::TraceInfo3, "OnGetPeerAddress", "() public number of client " << candidate);
        } else if (askType == VkTCL::EntityTypes::Trunk) {
          // A called party on a trunk is shown the number given out before, if there is one, so
          // repeated queries during a call agree. Only the first query has to work it out from the
          // presented or resolved address.
          if (!lastPresentedCallerAddress.IsEmpty()) {
            candidate = lastPresentedCallerAddress;
            unconverted = true;
          } else {
            candidate = presentedCallingAddress;
            if (candidate.IsEmpty() && resolveParams) candidate = resolveParams->GetSrvCallingAddr();
          }
          SIG_TRACE(Tools::TraceInfo3, "OnGetPeerAddress", "() public number of client " << candidate);
        } else if (origIsScriptLeg) {
          // The first leg is a script here, so the calling address set for the call has priority
          // over the address of that leg.
          candidate = presentedCallingAddress.IsEmpty() ? out : presentedCallingAddress;
        } else if (peerType == VkTCL::EntityTypes::Trunk) {
          SIG_TRACE(Tools::TraceInfo3, "OnGetPeerAddress", "() convert peers number to server format");
          // The peer's number is still in the trunk's format and must be brought to the server's
          // before the conversion for the asking device. If this fails, the number is taken as it
          // stands, with its type and plan reset because they belong to the trunk's format.
          if (peerDev->ConvertNumber(candidate, out, VkTCL::NumConvDirections::InboundCalling, L"", GetCallId()) != 0) {
            candidate = out;
            candidate.SetNumType(0);
            candidate.SetNumPlan(0);
          }
        } else {
          candidate = out;
        }
      }
      SIG_TRACE(Tools::TraceInfo3, "OnGetPeerAddress", "() peer address (server format): " << candidate);
      if (unconverted) {
        out = candidate;
      } else {
        SIG_TRACE(Tools::TraceInfo3, "OnGetPeerAddress", "() convert to asking device's specific number format");
        // If the conversion fails, the asking device gets the number in server format, which is
        // better than none.
        if (askDev->ConvertNumber(out, candidate, VkTCL::NumConvDirections::OutboundCalling, L"", GetCallId()) != 0)
          out = candidate;
      }
      const bool peerIsUser = peerType == VkTCL::EntityTypes::Client && peerId != 0;
      // A restricted address gets no name from the store, since the name would reveal the caller
      // just as the number does.
      if (!out.IsPresRestricted() && out.GetName().empty() && peerIsUser) out.SetName(UserName(peerId));
      if (peerIsUser && PhoneCallStore().SuppressesOwnNumber(peerId)) {
        SIG_TRACE(Tools::TraceInfo3, "OnGetPeerAddress", "() peer has enabled general number suppression");
        out.SetPresRestricted(true);
      }
      // Lifts the restriction between internal parties, so it has to come after the user's general
      // suppression is applied. If user 12 suppresses the number and calls user 15, the line above
      // restricts it and this one shows it again, provided that suppressInternalNumbers is 0.
      if (out.IsPresRestricted() && CallHubSettings().suppressInternalNumbers == 0 && peerIsUser &&
          (askType == VkTCL::EntityTypes::Client || !ChkSrvCalledAddrType()))
        out.SetPresRestricted(false);
      // Kept for later queries, which return it without another conversion. It is stored after the
      // name and the restriction are settled, so both are repeated as well. Queries from the first
      // leg do not count, as they concern the called party.
      if (!originator) lastPresentedCallerAddress = out;
    } while (false);
  } catch (const SConfigStore::CMException& e) {
    // An exception ends the search but not the method: it is traced, answer keeps the value it
    // had, and the steps below still run. Errors of the configuration store are traced one level
    // lower than unexpected ones.
    SIG_TRACE(Tools::TraceError, "OnGetPeerAddress", "() " << e.what());
  } catch (const std::exception& e) {
    SIG_TRACE(Tools::TraceFatal, "OnGetPeerAddress", "() ###### " << e.what() << " ######");
  } catch (...) {
    SIG_TRACE(Tools::TraceFatal, "OnGetPeerAddress", "() ###### unknown exception thrown ######");
  }
  // This stands outside the block so that it applies after every way out of it, an early break or
  // an exception included. In this mode the caller of a redirected call is hidden even if the
  // rules above allowed the number.
  if (!originator && hasRedirectingParty && cliMode == 3) {
    SIG_TRACE(Tools::TraceInfo3, "OnGetPeerAddress", "() CLIMode == CLIModeUseRedirectingNumberOnly -> suppress CLI");
    out.SetPresRestricted(true);
  }
  peer.Reset(VK_HERE);
  // The ids are meaningful only once both devices have named their entities; before that they may
  // still be the initial zeros.
  if (entitiesKnown)
    SIG_TRACE(Tools::TraceInfo3, "OnGetPeerAddress",
              "Asking: " << askId << " " << Narrow(UserName(askId)) << "\nPeer:   " << peerId << " "
                         << Narrow(UserName(peerId)) << "\nResult: " << out);
  return answer;
}

}  // namespace PBXCtl
