// The transfer record of a call hub: the joined call X to Y that a user's transfer makes of two calls.
#include <deque>

#include "Gatekeeper/Bandwidth.h"
#include "Gatekeeper/Cdr.h"
#include "Gatekeeper/CdrManager.h"
#include "PBXControl/CallHub.h"
#include "PBXControl/CtlFsm.h"
#include "PBXControl/PhoneCallHandler.h"
#include "config/CDSManager.h"
#include "seam/Services.h"
#include "service_base/ResourceTexts.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace PBXCtl {

#define TR_TRACE(level, name, message) \
  VK_TRACE(level, TraceModule(), this, GetCallId(), "SPBXCallHub::" name, message)

namespace {

struct SParty {
  int32_t origId = 0, origType = 0, calledId = 0, calledType = 0, destId = 0, destType = 0;
  VkGk::SCDR* cdr = nullptr;
};

SParty PartyOf(VkGk::SCDR* cdr) {
  SParty p;
  p.cdr = cdr;
  cdr->GetOrigIdAndEntityType(p.origId, p.origType);
  cdr->GetCalledIdAndEntityType(p.calledId, p.calledType);
  cdr->GetDestIdAndEntityType(p.destId, p.destType);
  return p;
}

// The earlier of two optional times.
bool Earlier(bool hasA, const Tools::STime& a, bool hasB, const Tools::STime& b, Tools::STime& out) {
  if (hasA && hasB) out = a < b ? a : b;
  else if (hasA) out = a;
  else if (hasB) out = b;
  return hasA || hasB;
}

}  // namespace

// Joins two of the hub's calls in four steps: deal with a transfer record that already exists,
// pick the two records to join, create and fill the new record, then close and link the two old
// ones. Returns 0 when done and also when there is nothing to do, and 1 when no usable pair is
// found or the record cannot be created. newCallId is written only when a new record is made, so
// the caller must set it beforehand.
int SPBXCallHub::CreateTransferCDR(int transferrer, const std::wstring& number, bool discard, bool checkOnly, int aId,
                                   int aType, int bId, int bType, uint32_t& newCallId) {
  VkGk::SCDRManager* manager = PBXServices().cdrManager;
  if (cdrs.size() < 2 || !manager) {
    TR_TRACE(Tools::TraceInfo3, "CreateTransferCDR", "() less than two CDRs available -> skippped");
    return 0;
  }
  TR_TRACE(Tools::TraceInfo3, "CreateTransferCDR",
           "(TransferrerId " << transferrer << ",num " << Tools::ToNarrowString(number) << (discard ? ", YES" : ", no")
                             << ") Current CDRs: " << CDRLines());
  TR_TRACE(Tools::TraceInfo3, "CreateTransferCDR", "() EntityAId " << aId << ", EntityBId " << bId);
  for (auto it = cdrs.begin(); it != cdrs.end(); ++it) {
    VkGk::SCDR* cdr = *it;
    const int st = cdr->GetState();
    if (st != VkGk::CDRStateConnected && st != VkGk::CDRStateOnHold) continue;
    int32_t oId = 0, oType = 0, dId = 0, dType = 0;
    cdr->GetOrigIdAndEntityType(oId, oType);
    cdr->GetDestIdAndEntityType(dId, dType);
    TR_TRACE(Tools::TraceInfo3, "CreateTransferCDR", "()C  OrigID1 " << oId << ", DestID1 " << dId);
    // A record counts as an existing transfer result if it carries both joined call ids, or if its
    // parties equal A and B in that direction, types included. With A 7 and B 9, a record from 7
    // to 9 matches and one from 9 to 7 does not.
    const bool existing = (cdr->GetTransferredCallId1() && cdr->GetTransferredCallId2()) ||
                          (oId == aId && oType == aType && dId == bId && dType == bType);
    if (!existing) continue;
    // A check leaves the list of records as it is. Its one possible change, made only with discard
    // set, is to clear a destination device that still names the script destination.
    if (checkOnly) {
      if (discard && cdr->GetDestDevice() == Srv::Res::CdrScriptDestination) cdr->SetDestDevice(L"");
      TR_TRACE(Tools::TraceInfo3, "CreateTransferCDR", "() transfer CDR already exist: " << *cdr);
      return 0;
    }
    if (discard) {
      TR_TRACE(Tools::TraceInfo3, "CreateTransferCDR", "() transfer CDR already exist (and will be discarded!): " << *cdr);
      // The record leaves the list before it is deleted and its reference dropped, so the list
      // never holds a dead pointer. The erase also ends the use of the iterator, which is why the
      // loop must break afterwards.
      EraseCDR(it);
      manager->DeleteCDR(cdr);
      VK_DECREF(cdr);  // the list's reference, taken when the record was inserted
    } else {
      TR_TRACE(Tools::TraceInfo3, "CreateTransferCDR", "() transfer CDR already exist (will be commited): " << *cdr);
      cdr->SetEndTime(Tools::STime());
      // The calls joined by the earlier transfer are finished, so they are written and leave the
      // list, while their result stays and can be joined again. With X and Y joined into R, and a
      // new call Z, the list shrinks from X, Y, R, Z to R and Z, the pair joined next.
      for (uint32_t id : {cdr->GetTransferredCallId1(), cdr->GetTransferredCallId2()}) {
        VkGk::SCDR* joined = id ? FindCDRByCallId(id) : nullptr;
        if (!joined || joined == cdr) continue;
        joined->SetDisconnectReason(VkTCL::ResultCallTransferred);
        EraseCDR(cdrs.find(joined));
        manager->CommitCDR(joined, false);
        VK_DECREF(joined);
      }
    }
    break;
  }
  // Counted again because the loop may have taken records out: discarding one of two leaves a
  // single call, and there is nothing left to join.
  if (cdrs.size() < 2) {
    TR_TRACE(Tools::TraceInfo3, "CreateTransferCDR", "() less than two CDRs available -> skippped");
    return 0;
  }
  VkGk::SCDR* a = nullptr;
  VkGk::SCDR* b = nullptr;
  // The first call must lie between connected and on hold, while the second may be as early as
  // alerting, so a transfer can complete while the second destination still rings. Both range
  // tests depend on the order of the state enumerators.
  for (VkGk::SCDR* cdr : cdrs) {
    const int st = cdr->GetState();
    if (st >= VkGk::CDRStateConnected && st <= VkGk::CDRStateOnHold) {
      a = cdr;
      break;
    }
  }
  for (VkGk::SCDR* cdr : cdrs) {
    if (!a || cdr->GetCallId() == a->GetCallId()) continue;
    const int st = cdr->GetState();
    if (st >= VkGk::CDRStateAlerting && st <= VkGk::CDRStateOnHold) {
      b = cdr;
      break;
    }
  }
  if (!a || !b) {
    TR_TRACE(Tools::TraceError, "CreateTransferCDR", "() failed to find usable CDR's");
    return 1;
  }
  std::deque<SParty> parties{PartyOf(a), PartyOf(b)};
  const SParty& pa = parties.front();
  TR_TRACE(Tools::TraceInfo3, "CreateTransferCDR",
           "() OrigID1 " << pa.origId << ", CalledID1 " << pa.calledId << ", DestID1 " << pa.destId);
  TR_TRACE(Tools::TraceInfo3, "CreateTransferCDR",
           "() OrigID2 " << parties.back().origId << ", CalledID2 " << parties.back().calledId << ", DestID2 "
                         << parties.back().destId);
  int createId = 0, createType = 0;
  std::wstring origNumber, origName, origDevice;
  // The new record starts from the first party of call a that is known and is not the transferring
  // user, tried as originator, called party, then destination. If user 5 called 8 and transfers,
  // the originator is skipped and 8 becomes the origin with the called number and name. No device
  // is known in that case, so none is set below.
  if (pa.origId != 0 && pa.origId != transferrer) {
    createId = pa.origId, createType = pa.origType;
    origNumber = a->GetOrigNumber(), origName = a->GetOrigName(), origDevice = a->GetOrigDevice();
  } else if (pa.calledId != 0 && pa.calledId != transferrer) {
    createId = pa.calledId, createType = pa.calledType;
    origNumber = a->GetCalledNumber(false), origName = a->GetCalledName();
  } else if (pa.destId != 0) {
    createId = pa.destId, createType = pa.destType;
    origNumber = a->GetDestNumber(false), origName = a->GetDestName(), origDevice = a->GetDestDevice();
  }
  VkGk::SCDR* record = nullptr;
  if (createId == 0 || manager->CreateCDR(createType, createId, &record, 0, connection) != 0 || !record) {
    TR_TRACE(Tools::TraceError, "CreateTransferCDR", "() failed to create transfer CDR");
    return 1;
  }
  record->SetOrigNumber(origNumber);
  record->SetOrigName(origName);
  if (!origDevice.empty()) record->SetOrigDevice(origDevice);
  // The destination: the other party of the transferring user, searched from the second entry on.
  for (size_t i = 1; i <= parties.size(); ++i) {
    const SParty& p = parties[i % parties.size()];
    TR_TRACE(Tools::TraceInfo3, "CreateTransferCDR",
             "() try to match B to OrigID " << p.origId << ", CalledID " << p.calledId << ", DestID " << p.destId);
    // Only a call that the transferring user originated supplies the destination. If there is
    // none, the loop ends without setting destination or called fields.
    if (p.origId != transferrer) continue;
    TR_TRACE(Tools::TraceInfo3, "CreateTransferCDR", "() match orig B to transferrer");
    record->SetDestNumber(p.cdr->GetDestNumber(false));
    record->SetDestName(p.cdr->GetDestName());
    record->SetDestDevice(p.cdr->GetDestDevice());
    record->SetCalledNumber(p.cdr->GetCalledNumber(false));
    record->SetCalledName(p.cdr->GetCalledName());
    if (p.calledId) record->SetCalledIdAndEntityType(p.calledId, p.calledType);
    if (p.destId) record->SetDestIdAndEntityType(p.destId, p.destType);
    break;
  }
  // One time value serves as the start of the new record and the end of both joined ones, so they
  // meet without a gap or overlap.
  const Tools::STime now;
  record->SetStartTime(now);
  record->SetTransferredByNumber(number);
  if (CDS::SCDSManager* cache = PBXServices().configCache ? PBXServices().configCache : CDS::GetCDSManager()) {
    // The name is only extra information for the record. A failing lookup is swallowed so that it
    // cannot stop the transfer halfway.
    try {
      record->SetTransferredByName(cache->GetUsrNameByID(transferrer, false));
    } catch (...) {
    }
  }
  // The link is kept in both directions. These two ids let a later call of this method recognise
  // the record as a transfer result, and the id set on the joined calls below lets
  // UpdCommitTransfCDR() tell them from those of earlier transfers.
  record->SetTransferredCallId1(a->GetCallId());
  record->SetTransferredCallId2(b->GetCallId());
  newCallId = record->GetCallId();
  for (VkGk::SCDR* joined : {a, b}) {
    joined->SetTransferredToCallId(newCallId);
    joined->SetState(VkGk::CDRStateTransferred);
    manager->CDRTransferred(joined, transferrer);
    joined->SetTransferTime(now);
    joined->SetEndTime(now);
    joined->SetDisconnectReason(VkTCL::ResultCallTransferred);
  }
  Tools::STime t;
  if (Earlier(a->HasScriptConnectTime(), a->GetScriptConnectTime(), b->HasScriptConnectTime(), b->GetScriptConnectTime(), t))
    record->SetScriptConnectTime(t);
  if (Earlier(a->HasDeliveredTime(), a->GetDeliveredTime(), b->HasDeliveredTime(), b->GetDeliveredTime(), t))
    record->SetDeliveredTime(t);
  VK_INCREF(record);  // the hub's list holds its own reference until the record is committed
  InsertCDR(record);
  TR_TRACE(Tools::TraceInfo3, "CreateTransferCDR", "() done, current CDRs: " << CDRLines());
  return 0;
}

// Writes out the records that earlier transfers left behind, sparing the new result. Lists of up
// to three records are left alone, which is the size after one transfer of two calls: both joined
// calls and their result.
int SPBXCallHub::UpdCommitTransfCDR(int transferrer, uint32_t newCallId) {
  VkGk::SCDRManager* manager = PBXServices().cdrManager;
  if (cdrs.size() <= 3 || !manager) return 0;
  TR_TRACE(Tools::TraceInfo3, "UpdCommitTransfCDR", "() Current CDRs: " << CDRLines());
  for (auto it = cdrs.begin(); it != cdrs.end();) {
    VkGk::SCDR* cdr = *it;
    int32_t oId = 0, oType = 0, dId = 0, dType = 0;
    cdr->GetOrigIdAndEntityType(oId, oType);
    cdr->GetDestIdAndEntityType(dId, dType);
    // This picks a call of the transferring user that was joined into some other result than the
    // new one.
    const bool oldTransferred = cdr->GetState() == VkGk::CDRStateTransferred && cdr->GetCallId() != newCallId &&
                                cdr->GetTransferredToCallId() != newCallId && (oId == transferrer || dId == transferrer);
    // Any other record with a transferred-by number or name is an earlier result, whoever made
    // that transfer. One that was itself joined into the new call fails the test above but passes
    // here, so it is written as well.
    const bool oldTransfer = !oldTransferred && cdr->GetCallId() != newCallId &&
                             (!cdr->GetTransferredByNumber().empty() || !cdr->GetTransferredByName().empty());
    if (!oldTransferred && !oldTransfer) {
      ++it;
      continue;
    }
    cdr->SetEndTime(Tools::STime());
    cdr->SetDisconnectReason(VkTCL::ResultCallTransferred);
    TR_TRACE(Tools::TraceInfo3, "UpdCommitTransfCDR",
             (oldTransferred ? "() write old transferred CDR" : "() write old transfer result CDR"));
    // The following position is taken before the erase, which makes the current iterator unusable.
    auto next = std::next(it);
    EraseCDR(it);
    it = next;
    manager->CommitCDR(cdr, false);
    VK_DECREF(cdr);  // the list's reference
  }
  return 0;
}

// Hands the peer of the given call to another hub, in a fixed order: records, the call itself,
// bandwidth, then the end of the legs left here. Returns 3 for a missing argument or device, 1
// when the transfer is not possible, and otherwise the result of the base class if that is not 0.
int SPBXCallHub::TransferOtherCall(VkTCL::STclCallHub* newHub, VkTCL::STclCall* call, VkTCL::STclCall** peer) {
  TR_TRACE(Tools::TraceInfo, "TransferOtherCall", "(NewCH= " << newHub << ", pCall= " << call << ")");
  if (!call || !peer) return 3;
  {
    // Only whether the call has a peer matters here; the peer is given back at once.
    auto other = Tools::SRef<VkTCL::STclCall>::Adopt(GetOtherCall(call), VK_HERE);
    if (!other) return 1;
    other.Reset(VK_HERE);
  }
  VkTCL::SDevice* device = call->GetDevice();
  if (!device) return 3;
  auto* target = dynamic_cast<SPBXCallHub*>(newHub);
  if (!target || target == this) return 1;
  {
    // The target is locked only while the records change hands, and the lock is gone before the
    // base class moves the call.
    Tools::SRefMutexLock targetLock(*target, __FILE__, __LINE__);
    int type = 0, id = 0;
    if (device->GetEntity(type, id) != 0) return 1;
    VkGk::SCDRManager* manager = PBXServices().cdrManager;
    // The pointers are copied first because emptying the list would lose them. No reference count
    // changes on the way.
    std::vector<VkGk::SCDR*> moving(cdrs.begin(), cdrs.end());
    while (!cdrs.empty()) EraseCDR(cdrs.begin());
    for (VkGk::SCDR* cdr : moving) {
      if (!cdr) continue;
      target->InsertCDR(cdr);  // the reference moves along
      if (!origIsScriptLeg && manager) manager->CDRTransferred(cdr, id);
    }
  }
  const int moved = STclCallHub::TransferOtherCall(newHub, call, peer);
  if (moved != 0) return moved;
  if (SPBXBwLtdCont* bandwidth = SPBXBwLtdCont::Instance())
    bandwidth->TransferBandwidth(bandwidthAllocations, target->bandwidthAllocations, *peer);
  {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    // Nothing is kept: every leg left here (the transferring user's among them) ends with the transfer.
    DisconnectAllBut2(nullptr, nullptr, VkTCL::ResultCallTransferred, 0, false);
  }
  // The machine is stopped before the hub is deleted, and no member is touched after Delete().
  if (RemoveCallHub()) {
    StopHubMachine();
    Delete();
  } else if (phoneCallHandler) {
    phoneCallHandler->ChgNotAcceptedPCalls(4);
  }
  return 0;
}

}  // namespace PBXCtl
