/*
 * Keeps the list of legs that belong to one call and lets each leg reach its peer. The list
 * entries own one reference per leg, while firstCall and destCall are plain pointers beside them,
 * so the methods that take a leg out also clear those two. Most methods lock the call mutex that
 * the hub adopts from its first leg. Removing a leg means erasing its entry, detaching it with
 * SetCallHub(nullptr) and giving back the list's reference, in that order.
 */
#include "VkTCL/TclCallHub.h"

#include <vector>

#include "TclInternal.h"
#include "VkTCL/Device.h"
#include "VkTCL/TclCall.h"
#include "velklib/Ref.h"

namespace VkTCL {

namespace {
// What GetOtherCall hands over: a reference on a readable leg, none otherwise.
Tools::SRef<STclCall> AdoptPeer(STclCall* other) {
  // Adopt takes over the reference that GetOtherCall counted and adds none. The IsReadable test
  // mirrors the one there: a leg that fails it was not counted, so it must not be released either.
  return Tools::SRef<STclCall>::Adopt(IsReadable(other) ? other : nullptr, VK_HERE);
}
}  // namespace

#define TCL_HUB_TRACE(level, name, message) \
  TCL_TRACE((level), this, GetConnectionId(), "STclCallHub::" name, message)

STclCallHub::STclCallHub(STclCall* first) {
  if (!IsReadable(first)) {
    TCL_HUB_TRACE(Tools::TraceError, "STclCallHub", "() no first call");
    return;
  }
  // These defaults stand if the leg has no readable device or GetEntity writes nothing.
  int entityType = EntityType::Unknown;
  int entityId = 0;
  if (SDevice* device = first->GetDevice(); IsReadable(device)) device->GetEntity(entityType, entityId);

  // Must come before the guard: a StoreGuard on an object without a mutex locks nothing.
  Internal::AdoptMutex(*first, *this, __FILE__, __LINE__);

  Internal::StoreGuard guard(*this, __FILE__, __LINE__);
  first->SetCallHub(this);
  firstCall = SCallContainerItem(first, entityId, static_cast<EntityType>(entityType));
  calls.push_back(firstCall);
  // This one reference belongs to the list entry; firstCall is a copy of the entry and counts none
  // of its own.
  VK_INCREF(first);
  connection = ConnectionPointerOf(first->GetConnectionId());
  TCL_HUB_TRACE(Tools::TraceInfo3, "STclCallHub",
                "(" << Internal::PointerText(first) << ") numCalls= " << calls.size());
}

STclCallHub::~STclCallHub() {
  RemoveAllCallsUnlocked();
  TCL_HUB_TRACE(Tools::TraceInfo3, "~STclCallHub", "()");
}

int STclCallHub::AddOutgoingCall(STclCall* call, EntityType type, int entityId) {
  if (!IsReadable(call)) return TclInvalidArg;
  Internal::StoreGuard guard(*this, __FILE__, __LINE__);
  calls.emplace_back(call, entityId, type);
  VK_INCREF(call);
  TCL_HUB_TRACE(Tools::TraceInfo3, "AddOutgoingCall",
                "(" << Internal::PointerText(call) << ", " << Internal::Narrow(EntityTypeName(type))
                    << ", " << entityId << ") numCalls= " << calls.size());
  call->SetCallHub(this);
  // Only a leg without a number takes the hub's; one that already has a connection id keeps it.
  if (call->GetConnectionId() == 0) call->SetConnectionId(GetConnectionId());
  return TclOk;
}

// Returns false when the entry was replaced and true when `old` is not in the list. No reference
// counts change: the caller must supply the list's reference on `replacement` and takes over the
// one held on `old`. The entry keeps its entity type and id. A destination that pointed to `old`
// is cleared, not moved to the replacement.
bool STclCallHub::ReplaceCall(STclCall* old, STclCall* replacement) {
  Internal::StoreGuard guard(*this, __FILE__, __LINE__);
  for (SCallContainerItem& item : calls) {
    if (item.call != old) continue;
    if (firstCall.call == old) firstCall.call = replacement;
    if (destCall == old) destCall = nullptr;
    item.call = replacement;
    // The new leg may come with a mutex of its own; from here on it has to lock the same one as
    // the rest of the call.
    if (IsReadable(replacement)) replacement->SetRefMutex(mutex, __FILE__, __LINE__);
    return false;
  }
  return true;
}

bool STclCallHub::ContainsCall(STclCall* call) {
  if (!call) return false;
  Internal::StoreGuard guard(*this, __FILE__, __LINE__);
  if (call == firstCall.call) return true;
  for (const SCallContainerItem& item : calls)
    if (item.call == call) return true;
  return false;
}

bool STclCallHub::IsOrigCall(STclCall* call) {
  if (!call) return false;
  Internal::StoreGuard guard(*this, __FILE__, __LINE__);
  return call == firstCall.call;
}

// Picks the peer by role. With legs A (first), B and C, C's peer is A; A's peer is C, the last
// added, until SetDestCall(B) makes it B. A lone first leg gets null. A readable result carries a
// reference that the caller must release.
STclCall* STclCallHub::GetOtherCall(STclCall* call) {
  Internal::StoreGuard guard(*this, __FILE__, __LINE__);
  STclCall* other = nullptr;
  if (!calls.empty()) {
    if (firstCall.call && firstCall.call != call)
      other = firstCall.call;
    else if (call == firstCall.call && destCall)
      other = destCall;
    else if (calls.size() > 1)
      other = calls.back().call;
  }
  if (IsReadable(other)) VK_INCREF(other);  // the caller's, given back by it
  return other;
}

int STclCallHub::OnGetPeerAddress(STclCall* call, SAddressParams& out) {
  const auto other = AdoptPeer(GetOtherCall(call));
  if (!other) {
    // Clears what the caller passed in, so a failed query leaves no stale address behind.
    out = SAddressParams();
    return TclFailed;
  }
  return other->GetOwnAddress(out);
}

int STclCallHub::OnGetPeerRedirAddress(STclCall* call, SAddressParams& out) {
  const auto other = AdoptPeer(GetOtherCall(call));
  if (!other) {
    out = SAddressParams();
    return TclFailed;
  }
  return other->GetRedirAddress(out);
}

// Uses list neighbours, unlike GetOtherCall: in A, B, C the peer of A is B, of B is A and of C is
// B. On failure `out` is left untouched.
int STclCallHub::OnGetPeerMCIList(STclCall* call, SMediaChannelInfoList& out) {
  Internal::StoreGuard guard(*this, __FILE__, __LINE__);
  auto it = calls.begin();
  while (it != calls.end() && it->call != call) ++it;
  if (it == calls.end() || calls.size() < 2) return TclFailed;
  auto peer = (it == calls.begin()) ? std::next(it) : std::prev(it);
  if (!IsReadable(peer->call)) return TclFailed;
  return peer->call->GetMCIList(out);
}

int STclCallHub::OnRemoveCall(STclCall* call) {
  Internal::StoreLock lock(*this);
  auto it = calls.begin();
  while (it != calls.end() && it->call != call) ++it;
  if (it == calls.end()) return TclFailed;
  if (firstCall.call == call) firstCall.call = nullptr;
  if (destCall == call) destCall = nullptr;
  TCL_HUB_TRACE(Tools::TraceInfo3, "OnRemoveCall",
                "(" << Internal::PointerText(call) << ") numCalls (before erase)= " << calls.size());
  calls.erase(it);
  // Unlocking at the end of the scope would come after the leg has let the hub go, when the hub
  // may no longer exist.
  lock.Unlock();
  // The leg lets the hub go here; that may be the hub's last reference, so nothing touches the hub
  // afterwards.
  if (IsReadable(call)) {
    call->SetCallHub(nullptr);
    VK_DECREF(call);
  }
  return TclOk;
}

// Detaches the peer of `call` and points it at newHub, but does not enter it in newHub's list. Two
// references are in play: the list's is dropped, and the one from GetOtherCall goes to the caller
// through `peer`.
int STclCallHub::TransferOtherCall(STclCallHub* newHub, STclCall* call, STclCall** peer) {
  if (!IsReadable(call) || !IsReadable(peer)) return TclInvalidArg;
  STclCall* other = GetOtherCall(call);
  if (!IsReadable(other)) {
    TCL_HUB_TRACE(Tools::TraceError, "TransferOtherCall",
                  "(NewCH=" << Internal::PointerText(newHub) << ", pCall="
                            << Internal::PointerText(call) << ") no peer found");
    return TclFailed;
  }
  Internal::StoreLock lock(*this);
  *peer = other;
  for (auto it = calls.begin(); it != calls.end(); ++it) {
    if (it->call == other) {
      calls.erase(it);
      VK_DECREF(other);  // the list's reference; the caller keeps the one of GetOtherCall
      break;
    }
  }
  if (firstCall.call == other) firstCall.call = nullptr;
  if (destCall == other) destCall = nullptr;
  TCL_HUB_TRACE(Tools::TraceInfo3, "TransferOtherCall",
                "(NewCH=" << Internal::PointerText(newHub) << ", pCall=" << Internal::PointerText(call)
                          << ") pPeerCall=" << Internal::PointerText(other) << " (connid: "
                          << other->GetConnectionId() << " moved to callhub "
                          << Internal::PointerText(newHub));
  other->SetCallHub(newHub);
  lock.Unlock();
  return TclOk;
}

int STclCallHub::DisconnectAll(CallResult result, bool lateDisconnect) {
  // Declared before the guard so that it is destroyed after it: the mutex is given back while the
  // hub is still referenced.
  Internal::KeepAlive keepAlive(*this);
  Internal::StoreGuard guard(*this, __FILE__, __LINE__);
  TCL_HUB_TRACE(Tools::TraceInfo3, "DisconnectAll",
                "(" << CallResultName(result) << ", lateDisconnect=" << (lateDisconnect ? "true) " : "false) "));
  // The protocol layers may take legs out of the list while they are disconnected; the extra
  // references keep each leg alive until the loop is done.
  std::vector<Tools::SRef<STclCall>> legs;
  for (const SCallContainerItem& item : calls) {
    if (!IsReadable(item.call)) continue;
    legs.emplace_back(item.call, VK_HERE);
  }
  // The legs' own results are dropped, and this loop erases no entries itself.
  for (const auto& leg : legs) leg->SignalDisconnect(result, lateDisconnect, 0, this);
  for (auto& leg : legs) leg.Reset(VK_HERE);
  return TclOk;
}

int STclCallHub::DisconnectAllBut2(STclCall* keep1, STclCall* keep2, CallResult result,
                                   bool lateDisconnect) {
  Internal::KeepAlive keepAlive(*this);
  Internal::StoreGuard guard(*this, __FILE__, __LINE__);
  // Without a first leg to keep nothing is disconnected, even if keep2 is given.
  if (!IsReadable(keep1)) return TclOk;
  std::vector<Tools::SRef<STclCall>> legs;
  for (const SCallContainerItem& item : calls) {
    if (!IsReadable(item.call) || item.call == keep1) continue;
    if (IsReadable(keep2) && item.call == keep2) continue;
    legs.emplace_back(item.call, VK_HERE);
  }
  for (const auto& leg : legs) leg->SignalDisconnect(result, lateDisconnect, 0, this);
  for (auto& leg : legs) leg.Reset(VK_HERE);
  return TclOk;
}

void STclCallHub::RemoveAllCalls() {
  Internal::KeepAlive keepAlive(*this);
  Internal::StoreGuard guard(*this, __FILE__, __LINE__);
  RemoveAllCallsUnlocked();
}

void STclCallHub::RemoveAllCallsUnlocked() {
  std::list<SCallContainerItem> legs;
  // Emptying the member first means that calls coming back into the hub during the loop find no
  // entries, and the loop's own list cannot change under it.
  legs.swap(calls);
  for (const SCallContainerItem& item : legs) {
    if (!IsReadable(item.call)) continue;
    if (firstCall.call == item.call) firstCall.call = nullptr;
    if (destCall == item.call) destCall = nullptr;
    item.call->SetCallHub(nullptr);
    VK_DECREF(item.call);
  }
}

// Refuses the first leg, because GetOtherCall would then name it as its own peer. The hub takes no
// reference on the destination.
bool STclCallHub::SetDestCall(STclCall* call) {
  if (call == firstCall.call) return false;
  destCall = call;
  return true;
}

}  // namespace VkTCL
