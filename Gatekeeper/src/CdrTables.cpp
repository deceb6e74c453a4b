// The CDR manager's tables of running calls: creation, commit and delete, cancellation, the per-entity
// entries, the active-call snapshot and the active-call counters.
#include <exception>
#include <mutex>
#include <new>
#include <ostream>
#include <vector>

#include "Gatekeeper/CdrManager.h"
#include "GkInternal.h"
#include "VkTCL/PerfObjects.h"
#include "VkTCL/Types.h"
#include "velklib/Check.h"
#include "velklib/Ref.h"

namespace VkGk {

namespace {

// Picks the records that RecalcActCallC counts afresh. Calls on hold or transferred still count as
// running; a record in another state stays in the active set but adds nothing to the counters.
bool IsActiveCall(const SCDR& cdr) {
  const CDRState state = cdr.GetState();
  return state == CDRStateConnected || state == CDRStateTransferred || state == CDRStateOnHold;
}

// One trunk party on either side makes the call external. The type is looked at only after its
// getter has succeeded, so a value left over from the originator is not taken for the
// destination's.
bool IsExternalCall(const SCDR& cdr) {
  int32_t id = 0, type = 0;
  if (cdr.GetOrigIdAndEntityType(id, type) && type == VkTCL::EntityTypes::Trunk) return true;
  return cdr.GetDestIdAndEntityType(id, type) && type == VkTCL::EntityTypes::Trunk;
}

// Only the first two characters matter: "##12" matches, while "#12", "#" and an empty number do
// not. A number shorter than two characters is compared as it is, without an exception.
bool IsSpecialOrigination(const std::wstring& number) { return number.compare(0, 2, L"##") == 0; }

}  // namespace

#define TBL_TRACE(level, object, name, message) VK_TRACE((level), SCDR::TraceModule(), (object), 0, (name), message)

// Returns 2 for a missing out pointer and 1 when no record could be set up; out is written only on
// success.
int SCDRManagerImpl::CreateCDR(int origEntityType, int origEntityId, SCDR** out, uint32_t callId, void* connection) {
  if (!out) return 2;
  if (origEntityId == 0) return 1;
  // A new block of call ids is stored before the manager's lock is taken, and the record (its call
  // id, its trace line) is made before it too: the lock covers only the tables.
  ReserveNextCallId("SCDRManagerImpl::CreateCDR");
  auto* cdr = new (std::nothrow) SCDR(this, callId, connection);
  if (!cdr) return 1;
  cdr->SetCreatorId(origEntityId);
  {
    SGuard guard(*this);
    if (cdr->SetOrigIdAndEntityType(origEntityId, origEntityType)) {
      // This reference belongs to the active set, and Delete gives it back when it takes the
      // record out.
      VK_INCREF(cdr);
      // Changes to the active set are made under both the manager's guard and activeLock. That is
      // why IsCDRInactive may read it under activeLock alone, and the other methods under the
      // guard alone.
      std::lock_guard<std::mutex> members(activeLock);
      active.insert(cdr);
      *out = cdr;
      return 0;
    }
  }
  // Reached only when the originator was refused. The record never entered the active set, and the
  // guard has been released by the closing brace above.
  delete cdr;
  return 1;
}

// Hands the record to the writer, or writes it here if there is none, and then takes it out of the
// tables. A failed write is only traced: the record leaves the tables all the same, and the result
// is that of Delete.
int SCDRManagerImpl::CommitCDR(SCDR* cdr, bool retain) {
  constexpr const char* kName = "SCDRManagerImpl::CommitCDR";
  if (!cdr) return 2;
  SGuard guard(*this);
  // Read up front because the trace lines in the handlers below need it after Delete may have
  // dropped the last reference to the record.
  void* connection = cdr->GetConnection();
  int result = 0;
  try {
    if (IsSpecialOrigination(cdr->GetOrigNumber())) {
      TBL_TRACE(Tools::TraceInfo, connection, kName, "() discard CDR due to special origination address " << *cdr);
    } else if (writer) {
      const SCDRWriterResult queued = writer->QueueCDR(cdr);
      if (queued != CDRWriterSuccess)
        TBL_TRACE(Tools::TraceError, connection, kName, "() could not write cdr, error: " << queued);
    } else {
      const int written = WriteCDR(cdr);
      if (written != 0) TBL_TRACE(Tools::TraceWarning, connection, kName, "() could not write CDR, err: " << written);
    }
    result = Delete(cdr, retain, kName);
  } catch (const std::exception& e) {
    TBL_TRACE(Tools::TraceFatal, connection, kName, "() ###### " << e.what());
  } catch (...) {
    TBL_TRACE(Tools::TraceFatal, connection, kName, "() ###### unknown exception");
  }
  return result;
}

int SCDRManagerImpl::DeleteCDR(SCDR* cdr) {
  if (!cdr) return 2;
  SGuard guard(*this);
  return Delete(cdr, false, "SCDRManagerImpl::DeleteCDR");
}

// Needs the manager's guard. The active set, each per-entity entry and the retained set hold one
// reference apiece, and each is given back where its entry is removed. With retain the record
// moves to the retained set and lives on until a later call without retain.
int SCDRManagerImpl::Delete(SCDR* cdr, bool retain, const char* function) {
  // Taken before the other references are dropped, so that the record cannot go away halfway
  // through. A second commit with retain finds it in the set already and adds no further
  // reference.
  if (retain && retained.insert(cdr).second) VK_INCREF(cdr);
  // Both parties are copied now because the record may be gone once the active set's reference is
  // dropped; from then on only the pointer's value is used.
  int32_t origId = 0, origType = 0, destId = 0, destType = 0;
  cdr->GetOrigIdAndEntityType(origId, origType);
  cdr->GetDestIdAndEntityType(destId, destType);
  if (active.count(cdr)) {
    // A call that never passed through the connected state was never counted.
    if (auto it = counted.find(cdr); it != counted.end()) {
      // The kind stored when the call was counted decides, not the present parties, so a call
      // counted as internal is taken off the internal counter even if a trunk has joined since.
      uint32_t& counter = it->second ? activeExternal : activeInternal;
      VK_CHECK(counter > 0);  // every counted record added one
      if (counter > 0) --counter;
      counted.erase(it);
      PublishCounters();
    }
    {
      std::lock_guard<std::mutex> members(activeLock);
      active.erase(cdr);
    }
    VK_DECREF(cdr);
  }
  if (origId != 0) EraseEntry(cdr, origId, origType, function, " -> originator) will be erased, current entries= ");
  if (destId != 0) EraseEntry(cdr, destId, destType, function, " -> destination) will be erased, current entries= ");
  if (retain) return 0;
  // Without retain, 0 means that the retained reference was given back here. A record that was not
  // in the retained set gives 2, although its other entries have been removed above.
  if (retained.erase(cdr)) {
    VK_DECREF(cdr);
    return 0;
  }
  return 2;
}

// Removes at most one entry, as ChangeEntity keeps no more than one per record under an id. If
// there is none, for instance after a diversion took it out, no reference is dropped, so calling
// it again does no harm.
void SCDRManagerImpl::EraseEntry(SCDR* cdr, int32_t id, int32_t entityType, const char* function, const char* what) {
  SCDRTable& table = entityType == VkTCL::EntityTypes::Trunk ? perTrunk : perUser;
  TBL_TRACE(Tools::TraceDebug, this, function, "(" << id << ", " << entityType << what << table.count(id));
  auto range = table.equal_range(id);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second != cdr) continue;
    table.erase(it);
    VK_DECREF(cdr);
    return;
  }
}

int SCDRManagerImpl::CancelCDR(uint32_t callId) {
  SGuard guard(*this);
  for (SCDR* cdr : active) {
    if (cdr->GetCallId() != callId) continue;
    // A reason already set is kept; 26 is filled in only where there is none.
    if (cdr->GetDisconnectReason() == CDRNoDisconnectReason) cdr->SetDisconnectReason(26);
    // The commit erases this record from the set being walked, so the loop must not go on after
    // it. It also takes the manager's guard again on the same thread, which the guard has to
    // allow.
    return CommitCDR(cdr, true);
  }
  return 1;
}

int SCDRManagerImpl::CleanupCDRfId(int userId) {
  constexpr const char* kName = "SCDRManagerImpl::CleanupCDRfId";
  TBL_TRACE(Tools::TraceInfo3, this, kName, "(" << userId << ")");
  // Collected first and committed after the loop, because each commit erases entries from perUser
  // and would break the walk over the range.
  std::vector<Tools::SRef<SCDR>> found;
  {
    SGuard guard(*this);
    auto range = perUser.equal_range(userId);
    for (auto it = range.first; it != range.second; ++it) {
      int32_t origId = 0, origType = 0, destId = 0, destType = 0;
      it->second->GetOrigIdAndEntityType(origId, origType);
      it->second->GetDestIdAndEntityType(destId, destType);
      // An entry can outlast the record's link to the user: one filed under 7 whose record now
      // names 12 and 15 is passed over.
      if (origId != userId && destId != userId) continue;
      found.emplace_back(it->second, VK_HERE);  // kept alive until its commit below
    }
  }
  TBL_TRACE(Tools::TraceInfo3, this, kName, "(" << userId << ") found " << found.size() << " CDRs to delete");
  for (Tools::SRef<SCDR>& cdr : found) {
    CommitCDR(cdr.Get(), true);
    cdr.Reset(VK_HERE);
  }
  return 0;
}

int SCDRManagerImpl::IsCDRInactive(SCDR* cdr) {
  if (!cdr) return 2;
  // Asked several times a call by every call: the set's own lock, not the manager's, which a commit
  // holds while it writes the CDR file.
  std::lock_guard<std::mutex> members(activeLock);
  return active.count(cdr) ? 0 : 1;
}

int SCDRManagerImpl::GetActiveCDRs(SCDRSnapshot& out) {
  try {
    SGuard guard(*this);
    for (SCDR* cdr : active) {
      const uint32_t id = cdr->GetCallId();
      // The first record with a call id wins, and entries already in the caller's map are left as
      // they are. The copies let the steps below run without the guard.
      if (!out.count(id)) out.try_emplace(id, *cdr);
    }
  } catch (const std::exception& e) {
    TBL_TRACE(Tools::TraceFatal, this, "SCDRManagerImpl::GetActiveCDRs", "() ###### " << e.what());
  }
  // A transferred call's costs belong to the call it went to; ascending ids let a chain add up.
  for (auto& [id, copy] : out) {
    // With call 5 costing 2 and sent to 8, and call 8 costing 3 and sent to 9, which costs 1, call
    // 8 first becomes 5 and call 9 then 6.
    const uint32_t to = copy.GetTransferredToCallId();
    if (to == 0) continue;
    auto target = out.find(to);
    if (target == out.end()) continue;
    const std::wstring currency = copy.GetCurrency();
    const std::wstring targetCurrency = target->second.GetCurrency();
    // Costs are added when the currencies match or one is unknown; amounts in two different
    // currencies are not mixed.
    if (currency.empty() || targetCurrency.empty() || currency == targetCurrency)
      target->second.SetCosts(target->second.GetCosts() + copy.GetCosts());
  }
  // A separate pass, since a transferred call has to stay in the map until its costs have been
  // passed on.
  for (auto it = out.begin(); it != out.end();) {
    const SCDR& copy = it->second;
    const bool drop = IsSpecialOrigination(copy.GetOrigNumber()) ||
                      (copy.GetTransferredToCallId() != 0 && copy.GetState() == CDRStateTransferred);
    it = drop ? out.erase(it) : std::next(it);
  }
  return 0;
}

int SCDRManagerImpl::GetActCallCounters(uint32_t& internalNow, uint32_t& externalNow, uint32_t& internalMax,
                                        uint32_t& externalMax) {
  // One guard for all four values, so that they belong to the same moment.
  SGuard guard(*this);
  internalNow = activeInternal;
  externalNow = activeExternal;
  internalMax = maxInternal;
  externalMax = maxExternal;
  return 0;
}

void SCDRManagerImpl::RecalcActCallC() {
  SGuard guard(*this);
  try {
    activeInternal = activeExternal = 0;
    // Cleared together with the counters, as each entry here stands for one unit in them. The
    // maxima are not reset.
    counted.clear();
    for (SCDR* cdr : active) {
      if (IsActiveCall(*cdr)) AddToCounters(cdr);
    }
    PublishCounters();
  } catch (const std::exception& e) {
    TBL_TRACE(Tools::TraceFatal, this, "SCDRManagerImpl::RecalcActCallC", "() ###### " << e.what());
  }
}

// One record at a time: walking every active record on each connect made a call's connect cost grow
// with the calls up, under the lock that every call's record needs.
void SCDRManagerImpl::CountConnected(SCDR* cdr) {
  SGuard guard(*this);
  try {
    // A repeated connect, or one that arrives after the record has left the active set, changes
    // nothing.
    if (!cdr || !active.count(cdr) || counted.count(cdr)) return;
    AddToCounters(cdr);
    PublishCounters();
  } catch (const std::exception& e) {
    TBL_TRACE(Tools::TraceFatal, this, "SCDRManagerImpl::CountConnected", "() ###### " << e.what());
  }
}

// The caller makes sure the record is not counted yet; otherwise the counter would rise twice for
// one entry, and Delete would take off only one.
void SCDRManagerImpl::AddToCounters(SCDR* cdr) {
  const bool external = IsExternalCall(*cdr);
  counted.emplace(cdr, external);
  uint32_t& now = external ? activeExternal : activeInternal;
  uint32_t& most = external ? maxExternal : maxInternal;
  if (++now > most) most = now;
}

void SCDRManagerImpl::PublishCounters() {
  // Connected calls now: with a trunk party (2), internal (3) and both (1).
  // One look-up: the global object may go between two.
  STrunkPerfObject* global = TarvoSrvPerfMgr::Instance().Global();
  // Nothing is lost without the object: the values are written as totals, not as steps, so the
  // next call brings it up to date.
  if (!global) return;
  Perf::SPerfSet::Counter(global, 2)->exchange(activeExternal);
  Perf::SPerfSet::Counter(global, 3)->exchange(activeInternal);
  Perf::SPerfSet::Counter(global, 1)->exchange(activeExternal + activeInternal);
}

int SCDRManagerImpl::ChgCDROrigEID(SCDR* cdr, int32_t id, int32_t entityType) {
  return ChangeEntity(cdr, id, entityType, Side::Orig);
}

int SCDRManagerImpl::ChgCDRDestEID(SCDR* cdr, int32_t id, int32_t entityType) {
  return ChangeEntity(cdr, id, entityType, Side::Dest);
}

// Moves the record's entry from the old party to the new one. The old party is read from the
// record, so this has to run before the record takes the new id; afterwards the two look equal and
// the tables stay as they were.
int SCDRManagerImpl::ChangeEntity(SCDR* cdr, int32_t id, int32_t entityType, Side side) {
  const char* kName = side == Side::Orig ? "SCDRManagerImpl::ChgCDROrigEID" : "SCDRManagerImpl::ChgCDRDestEID";
  if (!cdr || id == 0) return 2;
  SGuard guard(*this);
  TBL_TRACE(Tools::TraceInfo3, this, kName,
            "(" << static_cast<const void*>(cdr) << ", " << id << ", " << entityType << ")");
  int32_t oldId = 0, oldType = 0, otherId = 0, otherType = 0;
  const bool had = side == Side::Orig ? cdr->GetOrigIdAndEntityType(oldId, oldType)
                                      : cdr->GetDestIdAndEntityType(oldId, oldType);
  const bool other = side == Side::Orig ? cdr->GetDestIdAndEntityType(otherId, otherType)
                                        : cdr->GetOrigIdAndEntityType(otherId, otherType);
  if (had) {
    if (oldId == id && oldType == entityType) return 0;
    // One entry stands for both sides when they name the same party: it stays for the other side.
    const bool shared = other && otherId == oldId &&
                        (otherType == VkTCL::EntityTypes::Trunk) == (oldType == VkTCL::EntityTypes::Trunk);
    if (!shared) EraseEntry(cdr, oldId, oldType, kName, ") will be erased, current entries= ");
  }
  SCDRTable& table = entityType == VkTCL::EntityTypes::Trunk ? perTrunk : perUser;
  TBL_TRACE(Tools::TraceDebug, this, kName,
            "(" << id << ", " << entityType << ") will be inserted, current entries= " << table.count(id));
  auto range = table.equal_range(id);
  // When both sides name the same party, the entry made for the first serves for both, with a
  // single reference.
  for (auto it = range.first; it != range.second; ++it)
    if (it->second == cdr) return 0;
  VK_INCREF(cdr);
  table.emplace(id, cdr);
  return 0;
}

int SCDRManagerImpl::ChgCDROrigDivrt(SCDR* cdr) {
  if (!cdr) return 2;
  SGuard guard(*this);
  int32_t id = 0, type = 0;
  if (!cdr->GetDestIdAndEntityType(id, type)) return 1;
  // Only the table entry goes; this method leaves the record's destination as it is.
  EraseEntry(cdr, id, type, "SCDRManagerImpl::ChgCDROrigDivrt", ") will be erased, current entries= ");
  return 0;
}

int SCDRManagerImpl::CDRIsDiversion(SCDR* cdr) {
  if (!cdr) return 2;
  SGuard guard(*this);
  int32_t id = 0, type = 0;
  if (!cdr->GetOrigIdAndEntityType(id, type)) return 1;
  EraseEntry(cdr, id, type, "SCDRManagerImpl::CDRIsDiversion", ") will be erased, current entries= ");
  return 0;
}

int SCDRManagerImpl::CDRTransferred(SCDR* cdr, int32_t id) {
  constexpr const char* kName = "SCDRManagerImpl::CDRTransferred";
  if (!cdr || id == 0) return 2;
  SGuard guard(*this);
  TBL_TRACE(Tools::TraceInfo3, this, kName, "(" << static_cast<const void*>(cdr) << ", " << id << ") " << *cdr);
  int32_t origId = 0, origType = 0, destId = 0, destType = 0;
  const bool hasOrig = cdr->GetOrigIdAndEntityType(origId, origType);
  const bool hasDest = cdr->GetDestIdAndEntityType(destId, destType);
  // The originator is tried first, so an id that matches both sides removes the originator's
  // entry. An id that matches neither gives 1.
  if (hasOrig && id == origId)
    EraseEntry(cdr, origId, origType, kName, " -> originator) will be erased, current entries= ");
  else if (hasDest && id == destId)
    EraseEntry(cdr, destId, destType, kName, " -> destination) will be erased, current entries= ");
  else
    return 1;
  return 0;
}

size_t SCDRManagerImpl::ActiveCount() {
  SGuard guard(*this);
  return active.size();
}

size_t SCDRManagerImpl::RetainedCount() {
  SGuard guard(*this);
  return retained.size();
}

size_t SCDRManagerImpl::EntityEntries(bool trunk, int32_t id) {
  SGuard guard(*this);
  return (trunk ? perTrunk : perUser).count(id);
}

}  // namespace VkGk
