/*
 * Implements the control-side leg of a call, which stands between a call hub and a device-side
 * call and carries messages both ways. Requests from the device run through ToHub into the hub's
 * On methods, and commands to the device run largely through ToDevice into the base call's Signal
 * methods; without a readable target they return TclFailed. The leg holds a reference on its hub
 * and on its base call, and losing the hub also lets the base call go. Besides forwarding, it
 * keeps the called, own and redirection addresses, while the media channel list stays with the
 * base call.
 */
#include "VkTCL/TclCall.h"

#include <sstream>

#include "TclInternal.h"
#include "VkTCL/BaseCall.h"
#include "VkTCL/Device.h"
#include "VkTCL/TclCallHub.h"
#include "velklib/Ref.h"

namespace VkTCL {

using Internal::TrueFalse;
using Internal::YesNo;

namespace {

// The trace form of a media list: the channel itself when there is one, else one entry per channel.
std::string ListText(const SMediaChannelInfoList* list) {
  std::ostringstream out;
  // The pointer is tested before its first use, since a trace may be written before the request
  // itself has checked its arguments.
  if (!IsReadable(list)) {
    out << "(<null>)";
  } else if (list->Size() == 1) {
    out << "(" << (*list)[0] << ")";
  } else {
    out << "() media channel info list:";
    // The base is set back to decimal in each round in case printing a channel left the stream in
    // another one. Two channels a and b give the heading followed by [0] a [1] b; an empty list
    // gives the heading alone.
    for (size_t i = 0; i < list->Size(); ++i) out << " [" << std::dec << i << "] " << (*list)[i];
  }
  return out.str();
}

// A null or unreadable address becomes a fixed marker, so that callers can trace optional
// arguments without a test of their own. ChannelText does the same for a channel.
std::string AddressText(const SAddressParams* address) {
  std::ostringstream out;
  if (IsReadable(address))
    out << *address;
  else
    out << "<null>";
  return out.str();
}

std::string ChannelText(const SMediaChannelInfo* channel) {
  std::ostringstream out;
  if (IsReadable(channel))
    out << *channel;
  else
    out << "<null>";
  return out.str();
}

// A mail request or similar object, traced through its own description.
std::string ObjectText(const Tools::SObject* object) {
  // This prints the content of the object, where the other SObject arguments in these traces
  // appear only as pointer text.
  std::ostringstream out;
  if (IsReadable(object))
    out << *object;
  else
    out << "<null>";
  return out.str();
}

// A missing list counts as empty, and the short circuit keeps Empty() from being called on it.
// MediaInfo and SignalMediaInfo use this to refuse a request that carries no channel.
bool ListIsEmpty(const SMediaChannelInfoList* list) { return !IsReadable(list) || list->Empty(); }

}  // namespace

// The name has to be a string literal because it is joined to the class prefix at compile time.
// The message is a chain of stream operands such as "(" << a << ")", and the use of this limits
// the macro to member functions.
#define TCL_CALL_TRACE(level, name, message) \
  TCL_TRACE((level), this, GetConnectionId(), "STclCall::" name, message)

// Runs fn with the current hub and returns its result unchanged. If there is no hub, fn does not
// run, so output arguments that it would fill keep their old values.
template <class Fn>
int STclCall::ToHub(Fn&& fn) {
  if (!IsReadable(callHub)) return TclFailed;
  // The caller must already hold the call's mutex; nothing is locked here. The check comes after
  // the hub test, so a leg without a hub fails before it is reached.
  TCL_ASSERT_CALL_MUTEX(*this);
  return fn(callHub);
}

// Runs fn on the device-side call under an extra reference. A command can lead back into this leg
// and make it drop or replace its base call, and the call must outlive the method running on it.
template <class Fn>
int STclCall::ToDevice(Fn&& fn) {
  if (!IsReadable(baseCall)) return TclFailed;
  TCL_ASSERT_CALL_MUTEX(*this);
  // The local copy keeps fn and the reference on the same call even if baseCall changes meanwhile.
  SBaseCall* call = baseCall;
  Tools::SRef<SBaseCall> callRef(call, VK_HERE);
  const int result = fn(call);
  return result;
}

// The device-side call is let go: it counts as torn down from now on, unless it already serves
// another control-side leg (SetBaseCall handed it over), which this leg must not cut off.
void STclCall::ReleaseBaseCall(SBaseCall* call) {
  // Suppose legs A and B have both held this call and it now names B as its leg. When A releases
  // it, the owner is B, so the link stays and A gives back only its reference. Had the call still
  // named A, the link would be cleared, so that it does not point to a leg that has let go.
  STclCall* owner = call->GetTclCall();
  if (owner == this || !IsReadable(owner)) call->SetTclCall(nullptr);
  // The reference goes last because it may be the final one, after which the call must not be
  // touched.
  VK_DECREF(call);
}

// ---- lifecycle -------------------------------------------------------------------------------------

STclCall::STclCall(SBaseCall* call, int /*spare*/, int connectionId) {
  // A leg may start without a device side; commands through ToDevice then return TclFailed until
  // SetBaseCall supplies a call.
  if (IsReadable(call)) {
    baseCall = call;
    VK_INCREF(baseCall);
    // The mutex is settled between call and leg before the next line makes the leg reachable
    // through the call.
    Internal::AdoptMutex(*baseCall, *this, __FILE__, __LINE__);
    baseCall->SetTclCall(this);
  }
  // An explicit id wins over that of the base call. With connectionId 7 the leg gets 7; with 0 and
  // a base call whose id is 12 it gets 12; with 0 and no base call it gets 0.
  SetConnectionId(connectionId != 0 ? static_cast<unsigned long>(connectionId)
                                    : (baseCall ? baseCall->GetConnectionId() : 0));
  TCL_CALL_TRACE(Tools::TraceInfo3, "STclCall", "()");
}

STclCall::~STclCall() {
  if (IsReadable(baseCall)) {
    SBaseCall* call = baseCall;
    // The member is cleared before the release, so that code which comes back to this leg during
    // the release finds no base call. SetCallHub keeps the same order.
    baseCall = nullptr;
    ReleaseBaseCall(call);
  }
  TCL_CALL_TRACE(Tools::TraceInfo3, "~STclCall", "()");
}

// Moves the leg to another hub, or detaches it when hub is null. A move from one hub to another
// leaves the device side attached; a detached leg gives up its base call as well.
void STclCall::SetCallHub(STclCallHub* hub) {
  // Releasing the old hub can release the last outside reference to this leg; a leg that nobody
  // references yet (being adopted by its first hub) must not be deleted by this guard.
  Internal::KeepAlive keepAlive(*this);
  // Locals are destroyed in reverse order, so this guard ends while keepAlive still holds the leg.
  // Swapped, the guard could finish on a leg that is already deleted.
  Internal::StoreGuard guard(*this, __FILE__, __LINE__);
  TCL_CALL_TRACE(Tools::TraceInfo3, "SetCallHub", "(" << Internal::PointerText(hub) << ")");
  // Setting the same hub again leaves its reference count alone, so the leg cannot drop the
  // reference it still relies on.
  if (hub != callHub) {
    if (IsReadable(callHub)) {
      TCL_CALL_TRACE(Tools::TraceInfo3, "SetCallHub",
                     ") remove old callhub " << Internal::PointerText(callHub));
      STclCallHub* old = callHub;
      // The pointer is cleared first, since dropping the reference can run the old hub's clean-up,
      // and a call back into this leg must not find that hub.
      callHub = nullptr;
      VK_DECREF(old);
    }
    // An unreadable new hub is treated like null: callHub stays empty and the block below releases
    // the base call.
    if (IsReadable(hub)) {
      TCL_CALL_TRACE(Tools::TraceInfo3, "SetCallHub",
                     ") set new callhub " << Internal::PointerText(hub));
      callHub = hub;
      VK_INCREF(callHub);
    }
  }
  // This is tested even when the hub did not change, so a second SetCallHub(nullptr) still
  // releases a base call attached in between, and does nothing if there is none.
  if (!IsReadable(callHub) && IsReadable(baseCall)) {
    TCL_CALL_TRACE(Tools::TraceInfo3, "SetCallHub",
                   "() callhub gone, remove reference to SBaseCall " << Internal::PointerText(baseCall));
    SBaseCall* call = baseCall;
    baseCall = nullptr;
    ReleaseBaseCall(call);
  }
}

// Exchanges the device-side call and returns TclOk for null too, which leaves the leg without one.
// The back pointers of the old and new call are not changed here, which is why ReleaseBaseCall
// asks the call for its owner instead of assuming it is this leg.
int STclCall::SetBaseCall(SBaseCall* call) {
  Internal::StoreLock lock(*this);
  SBaseCall* old = baseCall;
  baseCall = nullptr;
  if (IsReadable(call)) {
    baseCall = call;
    // The new reference is taken before the old one is given back. If the same call is passed in
    // and this leg holds its only reference, the count goes from 1 to 2 and back to 1; the other
    // order would reach 0 and destroy the call.
    VK_INCREF(baseCall);
  }
  if (IsReadable(old)) VK_DECREF(old);
  return TclOk;
}

// The new mutex is passed on to the base call, so that leg and device side go on sharing one lock.
// The hub is not told from here.
void STclCall::SetRefMutex(Tools::SRefMutex* newMutex, const char* file, int line) {
  Tools::SRefMutexStore::SetRefMutex(newMutex, file, line);
  if (IsReadable(baseCall)) baseCall->SetRefMutex(newMutex, file, line);
}

// ---- requests to the hub ---------------------------------------------------------------------------

int STclCall::Dial(SAddressParams* number) {
  TCL_CALL_TRACE(Tools::TraceInfo, "Dial", "(" << AddressText(number) << ")");
  return ToHub([&](STclCallHub* hub) {
    // Dialled parts are merged only while the called address is incomplete. SignalCallProceeding,
    // SignalAlerting and SignalConnect mark it complete; a later Dial then leaves it as it is, but
    // the number still goes to the hub.
    if (!calledAddress.GetComplete() && IsReadable(number)) calledAddress.Merge(*number);
    TCL_CALL_TRACE(Tools::TraceInfo3, "Dial",
                   "(" << AddressText(number) << ") called address now " << calledAddress);
    return hub->OnDial(this, number);
  });
}

int STclCall::DirectCall() {
  // The trace stands before the hub check in ToHub, so the log shows a request even if the leg has
  // no hub and the request fails. The plain forwarding methods below follow the same order.
  TCL_CALL_TRACE(Tools::TraceInfo, "DirectCall", "()");
  return ToHub([&](STclCallHub* hub) { return hub->OnDirectCall(this); });
}

// The trace name marks this overload, so that the log tells it from Hold(int). Unlike MediaInfo,
// it passes an empty or missing list on and leaves the decision to the hub.
int STclCall::Hold(int a, SMediaChannelInfoList* list) {
  TCL_TRACE(Tools::TraceInfo, this, GetConnectionId(), "STclCall::Hold with MediaInfoList",
            "(" << a << ", " << ListText(list) << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnHold(this, a, list); });
}

int STclCall::Hold(int a) {
  TCL_CALL_TRACE(Tools::TraceInfo, "Hold", "(" << a << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnHold(this, a); });
}

int STclCall::MediaInfo(int a, SMediaChannelInfoList* list, bool earlyConnect) {
  TCL_CALL_TRACE(Tools::TraceInfo, "MediaInfo",
                 ListText(list) << " " << a << ", earlyConnect=" << TrueFalse(earlyConnect));
  if (!IsReadable(callHub)) return TclFailed;
  // A request without a channel stops here and the hub does not hear of it; the caller gets the
  // same TclFailed as for a missing hub.
  if (ListIsEmpty(list)) return TclFailed;
  return ToHub([&](STclCallHub* hub) { return hub->OnMediaInfo(this, a, list, earlyConnect); });
}

int STclCall::SpareRequest(int a, int b) {
  TCL_CALL_TRACE(Tools::TraceInfo, "SpareRequest", "(" << a << ", " << b << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnSpareRequest(this, a, b); });
}

// The address only travels to the hub here. The leg's own called address is marked complete by the
// opposite direction, SignalCallProceeding.
int STclCall::CallProceeding(SAddressParams* address) {
  TCL_CALL_TRACE(Tools::TraceInfo, "CallProceeding", "(" << AddressText(address) << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnCallProceeding(this, address); });
}

int STclCall::Alerting(int a, SAddressParams* address, bool redirected, int c) {
  TCL_CALL_TRACE(Tools::TraceInfo, "Alerting",
                 "(" << a << ", " << AddressText(address) << ", redirected=" << YesNo(redirected)
                     << ", " << c << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnAlerting(this, a, address, redirected, c); });
}

// The order of the arguments selects the overload: with the address first, an entity id and type
// go along in place of the redirected flag.
int STclCall::Alerting(SAddressParams* address, int a, int entityId, EntityType type) {
  TCL_CALL_TRACE(Tools::TraceInfo, "Alerting",
                 "(" << AddressText(address) << ", " << a << ", " << entityId << ", "
                     << Internal::Narrow(EntityTypeName(type)) << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnAlerting(this, address, a, entityId, type); });
}

// The hub is only told of the disconnect. The leg keeps its hub and base call until SetCallHub,
// SetBaseCall or the destructor releases them.
int STclCall::Disconnect(CallResult result, bool lateDisconnect, unsigned extCause) {
  TCL_CALL_TRACE(Tools::TraceInfo, "Disconnect",
                 "(" << CallResultName(result) << ", lateDisconnect=" << TrueFalse(lateDisconnect)
                     << ", extCause=" << extCause << ")");
  return ToHub([&](STclCallHub* hub) {
    return hub->OnDisconnect(this, result, lateDisconnect, extCause);
  });
}

int STclCall::Transfer(SBaseCall* target) {
  // The device names its target by a device-side call, but the hub works with legs, so the target
  // is translated first. A missing target, or one without a leg, reaches the hub as a null leg.
  // JoinConference and TransferInfo translate in the same way.
  STclCall* targetLeg = IsReadable(target) ? target->GetTclCall() : nullptr;
  TCL_CALL_TRACE(Tools::TraceInfo, "Transfer",
                 "(" << Internal::PointerText(target) << ") target leg "
                     << Internal::PointerText(targetLeg));
  return ToHub([&](STclCallHub* hub) { return hub->OnTransfer(this, targetLeg, 0); });
}

int STclCall::PassiveTransfer(const std::wstring& a, const std::wstring& b) {
  TCL_CALL_TRACE(Tools::TraceInfo, "PassiveTransfer",
                 "(" << Internal::Narrow(a) << ", " << Internal::Narrow(b) << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnPassiveTransfer(this, a, b); });
}

int STclCall::JoinConference(SBaseCall* other) {
  STclCall* otherLeg = IsReadable(other) ? other->GetTclCall() : nullptr;
  TCL_CALL_TRACE(Tools::TraceInfo, "JoinConference",
                 "(" << Internal::PointerText(other) << ") other leg "
                     << Internal::PointerText(otherLeg));
  return ToHub([&](STclCallHub* hub) { return hub->OnJoinConference(this, otherLeg); });
}

int STclCall::TonesAvailable(Tools::SObject* info) {
  TCL_CALL_TRACE(Tools::TraceInfo, "TonesAvailable", "(" << Internal::PointerText(info) << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnTonesAvailable(this, info); });
}

// The outcome arrives here as a CallResult, apart from the int that SignalPlayVoiceMsg returned
// when the command was given. Digit input, e-mail and recording have matching Done methods.
int STclCall::PlayVoiceMsgDone(CallResult result) {
  TCL_CALL_TRACE(Tools::TraceInfo, "PlayVoiceMsgDone", "(" << CallResultName(result) << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnPlayVoiceMsgDone(this, result); });
}

int STclCall::GetDTMFInfoDone(const std::wstring& digits, CallResult result) {
  TCL_CALL_TRACE(Tools::TraceInfo, "GetDTMFInfoDone",
                 "(" << Internal::Narrow(digits) << ", " << CallResultName(result) << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnGetDTMFInfoDone(this, digits, result); });
}

int STclCall::SendEMailMsgDone(CallResult result) {
  TCL_CALL_TRACE(Tools::TraceInfo, "SendEMailMsgDone", "(" << CallResultName(result) << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnSendEMailMsgDone(this, result); });
}

int STclCall::BusyInfo(int a) {
  TCL_CALL_TRACE(Tools::TraceInfo, "BusyInfo", "(" << a << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnBusyInfo(this, a); });
}

int STclCall::MediaInfoReq(Tools::SObject* request) {
  TCL_CALL_TRACE(Tools::TraceInfo, "MediaInfoReq", "(" << Internal::PointerText(request) << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnMediaInfoReq(this, request); });
}

bool STclCall::IsRedialListEntrySup() {
  // The hub is tested here and not through ToHub, because the answer is a bool: a TclFailed
  // converted to bool could read as yes. Without a hub the answer is no.
  if (!IsReadable(callHub)) return false;
  TCL_ASSERT_CALL_MUTEX(*this);
  const bool result = callHub->OnIsRedialListEntrySup(this);
  TCL_CALL_TRACE(Tools::TraceInfo, "IsRedialListEntrySup", "() " << TrueFalse(result));
  return result;
}

// The hub fills out. Without a hub out keeps its old value, so the caller has to look at the
// result before using it; the entity getters below work alike.
int STclCall::GetPeerAddress(SAddressParams& out) {
  TCL_CALL_TRACE(Tools::TraceInfo, "GetPeerAddress", "()");
  return ToHub([&](STclCallHub* hub) { return hub->OnGetPeerAddress(this, out); });
}

int STclCall::GetOrigEntity(int& entityType, int& entityId) {
  TCL_CALL_TRACE(Tools::TraceInfo, "GetOrigEntity", "()");
  return ToHub([&](STclCallHub* hub) { return hub->OnGetOrigEntity(this, entityType, entityId); });
}

int STclCall::GetDestEntity(int& entityType, int& entityId) {
  TCL_CALL_TRACE(Tools::TraceInfo, "GetDestEntity", "()");
  return ToHub([&](STclCallHub* hub) { return hub->OnGetDestEntity(this, entityType, entityId); });
}

int STclCall::GetRedirEntity(int& entityType, int& entityId) {
  TCL_CALL_TRACE(Tools::TraceInfo, "GetRedirEntity", "()");
  return ToHub([&](STclCallHub* hub) { return hub->OnGetRedirEntity(this, entityType, entityId); });
}

int STclCall::Connect(SMediaChannelInfo* channel) {
  // ToHub would return the same TclFailed; the separate test is there to log a connect without a
  // hub as a warning instead of an ordinary request.
  if (!IsReadable(callHub)) {
    TCL_CALL_TRACE(Tools::TraceWarning, "Connect", "() no call hub object");
    return TclFailed;
  }
  TCL_CALL_TRACE(Tools::TraceInfo, "Connect", "(" << ChannelText(channel) << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnConnect(this, channel); });
}

int STclCall::Connect(SMediaChannelInfo* channel, int a) {
  TCL_CALL_TRACE(Tools::TraceInfo, "Connect", "(" << ChannelText(channel) << ", " << a << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnConnect(this, channel, a); });
}

int STclCall::Activate(SMediaChannelInfo* channel) {
  TCL_CALL_TRACE(Tools::TraceInfo, "Activate", "(" << ChannelText(channel) << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnActivate(this, channel); });
}

int STclCall::ChargingInfo(const std::wstring& text, unsigned count, double amount) {
  TCL_CALL_TRACE(Tools::TraceInfo, "ChargingInfo",
                 "(" << Internal::Narrow(text) << ", " << count << ", " << amount << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnChargingInfo(this, text, count, amount); });
}

// Offers the address to the hub and stores it only if the hub agrees. A null address is offered as
// a default one, which is the way to clear the own address.
int STclCall::SetOwnAddress(SAddressParams* address) {
  if (!IsReadable(callHub)) return TclFailed;
  // The hub receives a pointer to this copy, so changes it makes do not reach the caller's object.
  SAddressParams copy = IsReadable(address) ? *address : SAddressParams();
  const int result = ToHub([&](STclCallHub* hub) { return hub->OnSetOwnAddress(this, &copy); });
  if (result == TclOk) {
    // What is stored is the copy as the hub left it, which may differ from the address passed in.
    // On failure the former own address stays in force.
    ownAddress = copy;
    TCL_CALL_TRACE(Tools::TraceInfo3, "SetOwnAddress",
                   "() setting own address to " << Internal::Narrow(ownAddress.GetAddress())
                       << ", name=" << Internal::Narrow(ownAddress.GetName())
                       << ", suppressed=" << YesNo(ownAddress.IsPresRestricted()));
  }
  return result;
}

// Answers from the leg's stored value without asking the hub, and so works on a detached leg too.
// Until a SetOwnAddress succeeds, this is the address the leg was created with.
int STclCall::GetOwnAddress(SAddressParams& out) {
  out = ownAddress;
  TCL_CALL_TRACE(Tools::TraceInfo3, "GetOwnAddress", "() return: " << ownAddress);
  return TclOk;
}

int STclCall::RecVoiceMsgDone(CallResult result, const std::wstring& fileName, int a) {
  TCL_CALL_TRACE(Tools::TraceInfo, "RecVoiceMsgDone",
                 "(" << CallResultName(result) << ", " << Internal::Narrow(fileName) << ", " << a << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnRecVoiceMsgDone(this, result, fileName, a); });
}

// Either argument may be missing: the other call then becomes a null leg, and the address is
// passed on as it came.
int STclCall::TransferInfo(SBaseCall* other, SAddressParams* address) {
  STclCall* otherLeg = IsReadable(other) ? other->GetTclCall() : nullptr;
  TCL_CALL_TRACE(Tools::TraceInfo, "TransferInfo",
                 "(" << Internal::PointerText(other) << ", " << AddressText(address) << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnTransferInfo(this, otherLeg, address); });
}

int STclCall::InfoMessage(SBaseInfoMessage* message) {
  TCL_CALL_TRACE(Tools::TraceInfo, "InfoMessage", "(" << Internal::PointerText(message) << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnInfoMessage(this, message); });
}

int STclCall::SupprRedialListEntry(int a) {
  TCL_CALL_TRACE(Tools::TraceInfo, "SupprRedialListEntry", "(" << a << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnSupprRedialLE(this, a); });
}

int STclCall::CallbackRequest(int type) {
  TCL_CALL_TRACE(Tools::TraceInfo, "CallbackRequest", "(" << type << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnCallbackRequest(this, type); });
}

int STclCall::CallbackRequestDone(int type, int a) {
  TCL_CALL_TRACE(Tools::TraceInfo, "CallbackRequestDone", "(" << type << ", " << a << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnCallbackRequestDone(this, type, a); });
}

int STclCall::Deflect(SAddressParams* target) {
  TCL_CALL_TRACE(Tools::TraceInfo, "Deflect", "(" << AddressText(target) << ")");
  return ToHub([&](STclCallHub* hub) { return hub->OnDeflect(this, target); });
}

bool STclCall::IsPreferRedirFrom() {
  // As in IsRedialListEntrySup, a bool answer needs its own hub test, and a leg without a hub
  // answers no.
  if (!IsReadable(callHub)) return false;
  TCL_ASSERT_CALL_MUTEX(*this);
  return callHub->OnPreferRedirFrom(this);
}

// This asks the hub for the list of the other side; GetMCIList reads the list of the leg's own
// base call.
int STclCall::GetPeerMCIList(SMediaChannelInfoList& out) {
  TCL_CALL_TRACE(Tools::TraceInfo, "GetPeerMCIList", "()");
  return ToHub([&](STclCallHub* hub) { return hub->OnGetPeerMCIList(this, out); });
}

// ---- commands to the device side ---------------------------------------------------------------------

int STclCall::SignalDial(SAddressParams* number) {
  // Device commands also trace the base call pointer, so the log shows which device-side call was
  // addressed, or that there was none. The number is not merged into calledAddress here; only Dial
  // does that.
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalDial",
                 "(" << AddressText(number) << ") " << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) { return call->SignalDial(number); });
}

int STclCall::SignalMediaInfo(SMediaChannelInfoList* list, bool earlyConnect) {
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalMediaInfo",
                 ListText(list) << " earlyConnect=" << TrueFalse(earlyConnect) << ") "
                                << Internal::PointerText(baseCall));
  // An empty list is refused before the device side is touched, as MediaInfo does in the other
  // direction.
  if (ListIsEmpty(list)) return TclFailed;
  return ToDevice([&](SBaseCall* call) { return call->SignalMediaInfo(list, earlyConnect); });
}

int STclCall::SignalCallProceeding(SAddressParams* address, bool redirected) {
  // The address counts as complete from now on, whether or not the device can be reached: the mark
  // is set before ToDevice tests the base call, so it holds even when this method returns
  // TclFailed.
  calledAddress.SetComplete(true);
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalCallProceeding",
                 "(" << AddressText(address) << ", redirected=" << YesNo(redirected) << ") "
                     << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) { return call->SignalCallProceeding(address, redirected); });
}

int STclCall::SignalAlerting(SAddressParams* address, int a, int b, int c, bool redirected) {
  // Alerting can come without a CallProceeding before it, so it closes the called address itself;
  // setting the mark twice does no harm.
  calledAddress.SetComplete(true);
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalAlerting",
                 "(" << AddressText(address) << ", " << a << ", " << b << ", " << c
                     << ", redirected=" << YesNo(redirected) << ") "
                     << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) { return call->SignalAlerting(address, a, b, c, redirected); });
}

int STclCall::SignalConnect(SMediaChannelInfo* channel, bool callPickedUp, bool redirected,
                            SAddressParams* redirectedFrom) {
  // A call may be answered with no earlier progress signal, so this is the last of the three
  // places that stop Dial from merging further digits.
  calledAddress.SetComplete(true);
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalConnect",
                 "(" << ChannelText(channel) << ", callPickedUp=" << YesNo(callPickedUp)
                     << ", redirected=" << YesNo(redirected) << ", " << AddressText(redirectedFrom)
                     << ") " << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) {
    return call->SignalConnect(channel, callPickedUp, redirected, redirectedFrom);
  });
}

// The device side is told, but the leg does not drop its reference, so later commands can still
// reach the base call until the leg is detached.
int STclCall::SignalDisconnect(CallResult result, bool lateDisconnect, unsigned extCause,
                               STclCallHub* from) {
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalDisconnect",
                 "(" << CallResultName(result) << ", lateDisconnect=" << TrueFalse(lateDisconnect)
                     << ", extCause=" << extCause << ") " << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) {
    return call->SignalDisconnect(result, lateDisconnect, extCause);
  });
}

// Result and channel travel together and the channel may be null, for which the trace prints its
// marker. The acknowledgements for conference and hold have the same form.
int STclCall::SignalActivateAck(CallResult result, SMediaChannelInfo* channel) {
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalActivateAck",
                 "(" << CallResultName(result) << ", " << ChannelText(channel) << ") "
                     << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) { return call->SignalActivateAck(result, channel); });
}

int STclCall::SignalJoinConferenceAck(CallResult result, SMediaChannelInfo* channel) {
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalJoinConferenceAck",
                 "(" << CallResultName(result) << ", " << ChannelText(channel) << ") "
                     << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) { return call->SignalJoinConferenceAck(result, channel); });
}

int STclCall::SignalChargingInfo(const std::wstring& text, unsigned count, double amount) {
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalChargingInfo",
                 "(" << Internal::Narrow(text) << ", " << count << ", " << amount << ") "
                     << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) { return call->SignalChargingInfo(text, count, amount); });
}

int STclCall::SignalTonesAvailable(Tools::SObject* info) {
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalTonesAvailable",
                 "(" << Internal::PointerText(info) << ") " << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) { return call->SignalTonesAvailable(info); });
}

// The returned int is the device side's direct answer to the command; PlayVoiceMsgDone brings the
// outcome of the playback.
int STclCall::SignalPlayVoiceMsg(const std::wstring& fileName, int a, int b, int c, unsigned d, int e) {
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalPlayVoiceMsg",
                 "(" << Internal::Narrow(fileName) << ", " << a << ", " << b << ", " << c << ", " << d
                     << ", " << e << ") " << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) { return call->SignalPlayVoiceMsg(fileName, a, b, c, d, e); });
}

int STclCall::SignalRecVoiceMsg(int timeout, int silenceTimeout) {
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalRecVoiceMsg",
                 "(" << timeout << ", " << silenceTimeout << ") " << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) { return call->SignalRecVoiceMsg(timeout, silenceTimeout); });
}

int STclCall::SignalGetDTMFInfo(const std::wstring& fileName, int a, int b, int c,
                                const std::wstring& digitMask, int d, unsigned e, int f) {
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalGetDTMFInfo",
                 "(" << Internal::Narrow(fileName) << ", " << a << ", " << b << ", " << c << ", "
                     << Internal::Narrow(digitMask) << ", " << d << ", " << e << ", " << f << ") "
                     << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) {
    return call->SignalGetDTMFInfo(fileName, a, b, c, digitMask, d, e, f);
  });
}

int STclCall::SignalSendEMailMsg(Tools::SObject* request) {
  // The request is written out with its content, and this happens before ToDevice tests the base
  // call, hence the null check inside ObjectText.
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalSendEMailMsg",
                 "(" << ObjectText(request) << ") "
                     << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) { return call->SignalSendEMailMsg(request); });
}

int STclCall::SignalScriptStarted(int a) {
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalScriptStarted",
                 "(" << a << ") " << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) { return call->SignalScriptStarted(a); });
}

int STclCall::SignalScriptFinished(int a, int b) {
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalScriptFinished",
                 "(" << a << ", " << b << ") " << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) { return call->SignalScriptFinished(a, b); });
}

int STclCall::SignalDeflect(SAddressParams* target) {
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalDeflect",
                 "(" << AddressText(target) << ") " << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) { return call->SignalDeflect(target); });
}

int STclCall::SignalMediaInfoReq(Tools::SObject* request) {
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalMediaInfoReq",
                 "(" << Internal::PointerText(request) << ") " << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) { return call->SignalMediaInfoReq(request); });
}

int STclCall::SignalHold(int a) {
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalHold", "(" << a << ") " << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) { return call->SignalHold(a); });
}

int STclCall::SignalTransfer(SBaseCall* target) {
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalTransfer",
                 "(" << Internal::PointerText(target) << ") " << Internal::PointerText(baseCall));
  // Two calls take part, so ToDevice, which checks and holds only the leg's own base call, is not
  // enough. Both are tested before either is used.
  if (!IsReadable(baseCall) || !IsReadable(target)) return TclFailed;
  TCL_ASSERT_CALL_MUTEX(*this);
  SBaseCall* call = baseCall;
  // Both calls are held for the length of the transfer, because it may make their legs let go of
  // them while SignalTransfer is still running.
  Tools::SRef<SBaseCall> callRef(call, VK_HERE);
  const Tools::SRef<SBaseCall> targetRef(target, VK_HERE);
  return call->SignalTransfer(target);
}

int STclCall::SignalTransferInfo(SAddressParams* address) {
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalTransferInfo",
                 "(" << AddressText(address) << ") " << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) { return call->SignalTransferInfo(address); });
}

int STclCall::SignalInfoMessage(SBaseInfoMessage* message) {
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalInfoMessage",
                 "(" << Internal::PointerText(message) << ") " << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) { return call->SignalInfoMessage(message); });
}

// Reports the end of a callback request to the device with the user concerned; CallbackRequestDone
// carries the report from the device to the hub.
int STclCall::SignalCBReqDone(int type, CallResult result, int userId) {
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalCBReqDone",
                 "(" << type << ", " << CallResultName(result) << ", " << userId << ") "
                     << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) { return call->SignalCBReqDone(type, result, userId); });
}

int STclCall::SignalCallBackRequest() {
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalCallBackRequest", "() " << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) { return call->SignalCallbackRequest(); });
}

int STclCall::SignalDirectCall(CallType type) {
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalDirectCall",
                 "(" << CallTypeName(type) << ") " << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) { return call->SignalDirectCall(type); });
}

int STclCall::SignalHoldAck(CallResult result, SMediaChannelInfo* channel) {
  TCL_CALL_TRACE(Tools::TraceInfo, "SignalHoldAck",
                 "(" << CallResultName(result) << ", " << ChannelText(channel) << ") "
                     << Internal::PointerText(baseCall));
  return ToDevice([&](SBaseCall* call) { return call->SignalHoldAck(result, channel); });
}

// Hands call id, type and media list to the base call. Apart from the test for a base call, the
// code before the last line only prepares the trace.
int STclCall::StartCall(int callId, CallType type, SMediaChannelInfoList* list) {
  if (!IsReadable(baseCall)) return TclFailed;
  // A single channel is printed in front of the call type on one short line; an empty, longer or
  // missing list takes the other form.
  if (IsReadable(list) && list->Size() == 1) {
    TCL_CALL_TRACE(Tools::TraceInfo, "StartCall",
                   "(" << (*list)[0] << ", " << CallTypeName(type) << ") to base call "
                       << Internal::PointerText(baseCall));
  } else {
    std::ostringstream media;
    // With an unreadable list the text stays empty, and the pointer still goes to the base call
    // below, which has to cope with it.
    if (IsReadable(list)) media << *list;
    TCL_CALL_TRACE(Tools::TraceInfo, "StartCall",
                   "(" << CallTypeName(type) << ") to base call " << Internal::PointerText(baseCall)
                       << " - media info(s):" << media.str());
  }
  return baseCall->StartCall(callId, type, list);
}

// ---- data ------------------------------------------------------------------------------------------

SDevice* STclCall::GetDevice() { return IsReadable(baseCall) ? baseCall->GetDevice() : nullptr; }

// Replaces whatever earlier Dial calls have merged; a later Dial continues from this new value.
int STclCall::SetCalledAddress(const SAddressParams& address) {
  calledAddress = address;
  return TclOk;
}

int STclCall::GetCalledAddress(SAddressParams& out) {
  out = calledAddress;
  return TclOk;
}

int STclCall::SetRedirAddress(const SAddressParams& address) {
  // The redirection address is allocated only once one is set. From then on the object is reused:
  // setting address A and then a default address keeps the object, now holding the default, and
  // GetRedirAddress returns that default.
  if (redirAddress) {
    *redirAddress = address;
    return TclOk;
  }
  // An unset address stored where none was set reads the same as none.
  if (address == SAddressParams()) return TclOk;
  redirAddress = std::make_unique<SAddressParams>(address);
  return TclOk;
}

int STclCall::GetRedirAddress(SAddressParams& out) {
  // No stored object reads as a default address, so the caller cannot tell "never set" from "set
  // back to default", and the method does not fail.
  out = redirAddress ? *redirAddress : SAddressParams();
  return TclOk;
}

// The leg keeps no copy of the media channel list. Setting and reading both go to the base call,
// and without one both return TclFailed.
int STclCall::SetMCIList(const SMediaChannelInfoList& list) {
  if (!IsReadable(baseCall)) return TclFailed;
  return baseCall->SetMCIList(list);
}

int STclCall::GetMCIList(SMediaChannelInfoList& out) {
  // On this path out is left untouched, so an old list in it must not be taken for the answer.
  if (!IsReadable(baseCall)) return TclFailed;
  return baseCall->GetMCIList(out);
}

}  // namespace VkTCL
