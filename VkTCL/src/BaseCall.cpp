/*
 * Hands the requests of one call to the STclCall leg attached to it. The request methods go
 * through Relay, which locks the call's mutex store, checks that a leg is there, runs the leg's
 * method under the lock and returns its answer. SetTclCall and DetachTclCall change the leg
 * pointer under the same lock, so another thread cannot swap it between check and use. Without a
 * leg, the tornDown flag decides which answer the caller gets. Connect, Activate and MediaInfo
 * also store the media channels here before they relay, and GetMCIList reads them back.
 */
#include "VkTCL/BaseCall.h"

#include "TclInternal.h"
#include "VkTCL/Device.h"
#include "VkTCL/TclCall.h"

namespace VkTCL {

// Usable only inside members, since it needs this and GetConnectionId. The name must be a string
// literal because it is joined to the prefix by literal concatenation: "~SBaseCall" becomes
// "SBaseCall::~SBaseCall".
#define TCL_BASE_TRACE(level, name, message) \
  TCL_TRACE((level), this, GetConnectionId(), "SBaseCall::" name, message)

// Runs fn on the attached leg and returns its result. With no leg, fn is not called: the answer is
// tornDownValue once the call was torn down, otherwise missing. Most requests pass TclFailed and
// TclTornDown; queries with a plain value pass a neutral one. Some callers already hold the lock
// when they get here, so the same thread must be able to take the mutex again.
template <class T, class Fn>
T SBaseCall::Relay(T missing, T tornDownValue, Fn&& fn) {
  Tools::SRef<SBaseCall> keep;  // before the lock: given back after it
  Internal::StoreLock lock(*this);
  if (!IsReadable(tclCall)) {
    lock.Unlock();
    return tornDown ? tornDownValue : missing;
  }
  // The handler may release the last outside reference to this call (the PBX tearing the call down).
  if (GetRefCount() > 0) keep = Tools::SRef<SBaseCall>(this, VK_HERE);
  // The leg's method runs with the lock held, so a SetTclCall from another thread waits until it
  // returns.
  T result = fn(tclCall);
  // The lock goes first: giving back the reference may end this object, and the lock belongs to
  // it.
  lock.Unlock();
  keep.Reset(VK_HERE);
  return result;
}

// A device that is not readable is stored but not counted. The destructor makes the same check, so
// each count taken here is matched by one release. A connectionId of 0 means none was given, and
// the id is left alone.
SBaseCall::SBaseCall(SDevice* device, int connectionId) : device(device) {
  if (IsReadable(device)) VK_INCREF(device);
  if (connectionId != 0) SetConnectionId(static_cast<unsigned long>(connectionId));
  TCL_BASE_TRACE(Tools::TraceInfo3, "SBaseCall",
                 "(" << Internal::PointerText(device) << ", " << connectionId << ")");
}

SBaseCall::~SBaseCall() {
  Internal::StoreGuard guard(*this, __FILE__, __LINE__);
  SetTclCall(nullptr);
  if (IsReadable(device)) {
    // The member is cleared before the reference is given back, so code that runs during the
    // release finds no device here.
    SDevice* old = device;
    device = nullptr;
    VK_DECREF(old);
  }
  TCL_BASE_TRACE(Tools::TraceInfo3, "~SBaseCall", "()");
}

// Attaches a leg and takes a reference on it, or drops the current one when call is null. Dropping
// it this way is final for callers: later requests answer TclTornDown. Attaching a leg does not
// reset tornDown, but Relay looks at the flag only while no leg is there.
int SBaseCall::SetTclCall(STclCall* call) {
  Internal::KeepAlive keepAlive(*this);
  Internal::StoreLock lock(*this);
  STclCall* old = tclCall;
  if (IsReadable(call)) {
    tclCall = call;
    // The new leg is counted before the old one is released. If the same leg is set again while
    // this is its only reference, its count goes 1, 2, 1 and never touches 0.
    VK_INCREF(call);
  } else {
    tclCall = nullptr;
    tornDown = true;
  }
  if (IsReadable(old)) VK_DECREF(old);
  return TclOk;
}

// Lets the leg go like SetTclCall(nullptr) but leaves tornDown alone, so on a call not yet torn
// down later requests answer TclFailed instead of TclTornDown. Calling it with no leg attached is
// harmless and returns TclOk.
int SBaseCall::DetachTclCall() {
  Tools::SRef<SBaseCall> keep;  // before the lock: given back after it
  Internal::StoreLock lock(*this);
  if (!IsReadable(tclCall)) return TclOk;
  if (GetRefCount() > 0) keep = Tools::SRef<SBaseCall>(this, VK_HERE);
  STclCall* old = tclCall;
  tclCall = nullptr;
  VK_DECREF(old);  // the reference this call held as its member
  lock.Unlock();
  keep.Reset(VK_HERE);
  return TclOk;
}

int SBaseCall::SetMCIList(const SMediaChannelInfoList& list) {
  Internal::StoreGuard guard(*this, __FILE__, __LINE__);
  mciList = list;
  return TclOk;
}

// An empty list counts as not set: the answer is TclFailed and out keeps its old content.
int SBaseCall::GetMCIList(SMediaChannelInfoList& out) {
  Internal::StoreGuard guard(*this, __FILE__, __LINE__);
  if (mciList.Empty()) return TclFailed;
  out = mciList;
  return TclOk;
}

// ---- requests ----------------------------------------------------------------------------------------

int SBaseCall::MediaInfo(int a, SMediaChannelInfoList* list, bool earlyConnect) {
  // Relay gives back its own reference while the outer lock here is still held. keepAlive is
  // declared before that lock and so is destroyed after it, which keeps the call in place until
  // the lock is gone.
  Internal::KeepAlive keepAlive(*this);
  Internal::StoreLock lock(*this);
  // The list is stored even if no leg is attached and the relay then fails. A null list leaves the
  // stored one unchanged, while the leg still receives the pointer as given.
  if (IsReadable(list)) SetMCIList(*list);
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->MediaInfo(a, list, earlyConnect); });
}

int SBaseCall::SpareRequest(int a, int b) {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->SpareRequest(a, b); });
}

int SBaseCall::ReplaceCall(SMediaChannelInfoList* /*list*/, SAddressParams* /*callingParty*/) {
  // The hub's handler of this request takes no values.
  return SpareRequest(0, 0);
}

int SBaseCall::CallProceeding(SAddressParams* address) {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->CallProceeding(address); });
}

int SBaseCall::Alerting(int a, SAddressParams* address, bool redirected, int c) {
  return Relay(TclFailed, TclTornDown,
               [&](STclCall* leg) { return leg->Alerting(a, address, redirected, c); });
}

int SBaseCall::Alerting(SAddressParams* address, int a, int entityId, EntityType type) {
  return Relay(TclFailed, TclTornDown,
               [&](STclCall* leg) { return leg->Alerting(address, a, entityId, type); });
}

int SBaseCall::MediaInfoReq(Tools::SObject* request) {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->MediaInfoReq(request); });
}

int SBaseCall::GetCalledAddress(SAddressParams& out) {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->GetCalledAddress(out); });
}

int SBaseCall::SetCalledAddress(const SAddressParams& address) {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->SetCalledAddress(address); });
}

// Unlike the other address getters this answers TclOk when no leg is attached and the call is not
// torn down. In that case out was not written, so TclOk alone does not prove that an address was
// found.
int SBaseCall::GetPeerAddress(SAddressParams& out) {
  return Relay(TclOk, TclTornDown, [&](STclCall* leg) { return leg->GetPeerAddress(out); });
}

int SBaseCall::GetOrigEntity(int& entityType, int& entityId) {
  return Relay(TclFailed, TclTornDown,
               [&](STclCall* leg) { return leg->GetOrigEntity(entityType, entityId); });
}

int SBaseCall::GetDestEntity(int& entityType, int& entityId) {
  return Relay(TclFailed, TclTornDown,
               [&](STclCall* leg) { return leg->GetDestEntity(entityType, entityId); });
}

int SBaseCall::GetRedirEntity(int& entityType, int& entityId) {
  return Relay(TclFailed, TclTornDown,
               [&](STclCall* leg) { return leg->GetRedirEntity(entityType, entityId); });
}

// Without a leg the answer is false, torn down or not, so callers cannot tell that case from a leg
// that says no.
bool SBaseCall::IsRedialListEntrySup() {
  return Relay(false, false, [&](STclCall* leg) { return leg->IsRedialListEntrySup(); });
}

int SBaseCall::Dial(SAddressParams* number) {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->Dial(number); });
}

int SBaseCall::DirectCall() {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->DirectCall(); });
}

int SBaseCall::Hold(int a) {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->Hold(a); });
}

int SBaseCall::Hold(int a, SMediaChannelInfoList* list) {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->Hold(a, list); });
}

// Needs a leg on both sides. A null target, or a target without a leg, gives TclFailed and this
// call's leg is never asked; after a teardown of this call the answer is TclTornDown, whatever the
// target is.
int SBaseCall::Transfer(SBaseCall* target) {
  Internal::KeepAlive keepAlive(*this);
  // Held across the check and the relay, so the leg found by the check is the one that gets the
  // request.
  Internal::StoreLock lock(*this);
  if (!IsReadable(tclCall) || !IsReadable(target) || !IsReadable(target->GetTclCall())) {
    lock.Unlock();
    return tornDown ? TclTornDown : TclFailed;
  }
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->Transfer(target); });
}

int SBaseCall::ChargingInfo(const std::wstring& text, unsigned count, double amount) {
  return Relay(TclFailed, TclTornDown,
               [&](STclCall* leg) { return leg->ChargingInfo(text, count, amount); });
}

// other goes to the leg unchecked, unlike the target in Transfer; a null pointer reaches the leg's
// method as it is.
int SBaseCall::JoinConference(SBaseCall* other) {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->JoinConference(other); });
}

int SBaseCall::Disconnect(CallResult result, bool lateDisconnect, unsigned extCause) {
  const int answer = Relay(TclFailed, TclTornDown, [&](STclCall* leg) {
    return leg->Disconnect(result, lateDisconnect, extCause);
  });
  if (!lateDisconnect) tornDown = true;
  return answer;
}

int SBaseCall::GetPeerMCIList(SMediaChannelInfoList& out) {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->GetPeerMCIList(out); });
}

int SBaseCall::SetOwnAddress(SAddressParams* address) {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->SetOwnAddress(address); });
}

int SBaseCall::GetOwnAddress(SAddressParams& out) {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->GetOwnAddress(out); });
}

int SBaseCall::SetRedirAddress(const SAddressParams& address) {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->SetRedirAddress(address); });
}

int SBaseCall::GetRedirAddress(SAddressParams& out) {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->GetRedirAddress(out); });
}

int SBaseCall::TonesAvailable(Tools::SObject* info) {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->TonesAvailable(info); });
}

int SBaseCall::BusyInfo(int a) {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->BusyInfo(a); });
}

int SBaseCall::PlayVoiceMsgDone(CallResult result) {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->PlayVoiceMsgDone(result); });
}

int SBaseCall::RecVoiceMsgDone(CallResult result, const std::wstring& fileName, int a) {
  return Relay(TclFailed, TclTornDown,
               [&](STclCall* leg) { return leg->RecVoiceMsgDone(result, fileName, a); });
}

int SBaseCall::GetDTMFInfoDone(const std::wstring& digits, CallResult result) {
  return Relay(TclFailed, TclTornDown,
               [&](STclCall* leg) { return leg->GetDTMFInfoDone(digits, result); });
}

int SBaseCall::TransferInfo(SBaseCall* other, SAddressParams* address) {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->TransferInfo(other, address); });
}

int SBaseCall::InfoMessage(SBaseInfoMessage* message) {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->InfoMessage(message); });
}

int SBaseCall::SupprRedialListEntry(int a) {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->SupprRedialListEntry(a); });
}

int SBaseCall::CallbackRequest(int type) {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->CallbackRequest(type); });
}

int SBaseCall::CallbackRequestDone(int type, int a) {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->CallbackRequestDone(type, a); });
}

int SBaseCall::Deflect(SAddressParams* target) {
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->Deflect(target); });
}

bool SBaseCall::IsPreferRedirFrom() {
  return Relay(false, false, [&](STclCall* leg) { return leg->IsPreferRedirFrom(); });
}

// 0 stands for no leg as well as for a leg whose value is 0.
int SBaseCall::GetLegValue() {
  return Relay(0, 0, [&](STclCall* leg) { return leg->GetLegValue(); });
}

namespace {

// Turns an optional channel into a list of one entry, or an empty list for null.
SMediaChannelInfoList OneChannelList(const SMediaChannelInfo* channel) {
  SMediaChannelInfoList list;
  if (IsReadable(channel)) list.Add(*channel);
  return list;
}

}  // namespace

// Replaces the stored channels, then relays. A null channel stores an empty list, so a GetMCIList
// afterwards answers TclFailed even if channels were known before. MediaInfo differs here: its
// null list keeps the old channels.
int SBaseCall::Connect(SMediaChannelInfo* channel) {
  Internal::KeepAlive keepAlive(*this);
  // One lock spans storing and relaying, so no other thread sees the new channels before the leg
  // has handled the request.
  Internal::StoreLock lock(*this);
  SetMCIList(OneChannelList(channel));
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->Connect(channel); });
}

int SBaseCall::Connect(SMediaChannelInfo* channel, int a) {
  Internal::KeepAlive keepAlive(*this);
  Internal::StoreLock lock(*this);
  SetMCIList(OneChannelList(channel));
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->Connect(channel, a); });
}

// Keeps the channel and the lock in the same way as Connect; only the leg's method differs.
int SBaseCall::Activate(SMediaChannelInfo* channel) {
  Internal::KeepAlive keepAlive(*this);
  Internal::StoreLock lock(*this);
  SetMCIList(OneChannelList(channel));
  return Relay(TclFailed, TclTornDown, [&](STclCall* leg) { return leg->Activate(channel); });
}

}  // namespace VkTCL
