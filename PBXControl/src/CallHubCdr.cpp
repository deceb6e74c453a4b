// The call detail records of a call hub: creation, the current record, states, commit.
#include <algorithm>
#include <sstream>

#include "Gatekeeper/Cdr.h"
#include "Gatekeeper/CdrManager.h"
#include "PBXControl/CallHub.h"
#include "PBXControl/CtlFsm.h"
#include "PBXControl/PBXCall.h"
#include "PBXControl/PhoneCallHandler.h"
#include "VkTCL/Device.h"
#include "config/CDSManager.h"
#include "seam/Services.h"
#include "service_base/ResourceTexts.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace PBXCtl {

#define CDR_TRACE(level, name, message) \
  VK_TRACE(level, TraceModule(), this, GetCallId(), "SPBXCallHub::" name, message)

namespace {

VkGk::SCDRManager* Manager() { return PBXServices().cdrManager; }

const std::wstring& VoicemailPartyName() { return Srv::Res::CdrScriptDestination; }

// Whether a record's device name marks the script or voicemail side. Without the resource text every
// record would carry the mark (an empty device name), and the calls' records would be dropped.
bool IsVoicemailParty(const std::wstring& device) {
  return !VoicemailPartyName().empty() && device == VoicemailPartyName();
}

// The part after the last "(call routing) " marker; empty when the name has none.
std::string CdrStateName(int state) {
  std::ostringstream out;
  VkGk::PrintCDRState(out, state);
  return out.str();
}

bool StripRoutingMarker(std::wstring& name) {
  static const std::wstring marker = L"(call routing) ";
  const size_t at = name.rfind(marker);
  if (at == std::wstring::npos) return false;
  name = name.substr(at + marker.size());
  return true;
}

}  // namespace

void SPBXCallHub::InsertCDR(VkGk::SCDR* cdr) {
  cdrs.insert(cdr);
  std::lock_guard<std::mutex> lock(cdrIdLock);
  cdrCallIds.push_back(cdr->GetCallId());
}

void SPBXCallHub::EraseCDR(CDRSet::iterator it) {
  const uint32_t id = (*it)->GetCallId();
  cdrs.erase(it);
  std::lock_guard<std::mutex> lock(cdrIdLock);
  auto found = std::find(cdrCallIds.begin(), cdrCallIds.end(), id);
  if (found != cdrCallIds.end()) cdrCallIds.erase(found);
}

bool SPBXCallHub::HasCDRCallId(int callId) {
  std::lock_guard<std::mutex> lock(cdrIdLock);
  return std::find(cdrCallIds.begin(), cdrCallIds.end(), static_cast<uint32_t>(callId)) != cdrCallIds.end();
}

SPBXCallHub::CDRSet::iterator SPBXCallHub::FindCDR(bool skipTransferred) {
  VkGk::SCDRManager* manager = Manager();
  int ids[2] = {firstCall.entityId, 0};
  int type = 0;
  if (firstCall.call && firstCall.call->GetDevice()) firstCall.call->GetDevice()->GetEntity(type, ids[1]);
  for (auto it = cdrs.begin(); it != cdrs.end(); ++it) {
    VkGk::SCDR* cdr = *it;
    if (manager && manager->IsCDRInactive(cdr)) continue;
    if (skipTransferred && cdr->GetState() == VkGk::CDRStateTransferred) continue;
    const int creator = cdr->GetCreatorId();
    if ((ids[0] != 0 && creator == ids[0]) || (ids[1] != 0 && creator == ids[1])) return it;
  }
  return cdrs.end();
}

VkGk::SCDR* SPBXCallHub::FindCDRByCallId(uint32_t callId) {
  if (callId == 0) {
    auto it = FindCDR(false);
    return it == cdrs.end() ? nullptr : *it;
  }
  for (VkGk::SCDR* cdr : cdrs)
    if (cdr->GetCallId() == callId) return cdr;
  return nullptr;
}

int SPBXCallHub::InitCDR(VkGk::SCDR** out) {
  VkGk::SCDRManager* manager = Manager();
  VkGk::SCDR* cdr = nullptr;
  if (!manager || manager->CreateCDR(firstCall.entityType, firstCall.entityId, &cdr, cdrCallId, connection) != 0 || !cdr)
    return 1;
  cdr->SetStartTime(Tools::STime());
  VkTCL::SDevice* device = firstCall.call ? firstCall.call->GetDevice() : nullptr;
  int type = 0, id = 0;
  if (device && device->GetEntity(type, id) == 0) {
    if (type == VkTCL::EntityTypes::Trunk) {
      if (CDS::SCDSManager* cache = PBXServices().configCache ? PBXServices().configCache : CDS::GetCDSManager()) {
        try {
          cdr->SetOrigDevice(cache->GetEntName(2, id));
        } catch (...) {
        }
      }
    } else if (device->IsMEMDevice()) {
      cdr->SetOrigDevice(L"MEM");
    }
  }
  VK_INCREF(cdr);
  InsertCDR(cdr);
  if (out) *out = cdr;
  if (auto* leg = dynamic_cast<SPBXCall*>(firstCall.call)) leg->callId = static_cast<int>(cdr->GetCallId());
  CDR_TRACE(Tools::TraceInfo3, "InitCDR", "() created cdr: " << *cdr);
  return 0;
}

int SPBXCallHub::SetCDREndTime(const Tools::STime& time) {
  auto it = FindCDR(false);
  if (it == cdrs.end()) {
    CDR_TRACE(Tools::TraceWarning, "SetCDREndTime", "() no CDR found");
    return 1;
  }
  (*it)->SetEndTime(time);
  CDR_TRACE(Tools::TraceInfo3, "SetCDREndTime", "() " << **it);
  return 0;
}

int SPBXCallHub::SetCDRState(int state) {
  if (cdrs.empty()) return 1;
  auto voice = Tools::SRef<SPBXCall>::Adopt(FindVoiceCallLeg(), VK_HERE);
  uint32_t pcleCallId = 0;
  std::wstring destText, calledText;  // what followed the routing marker; the last record walked decides
  for (VkGk::SCDR* cdr : cdrs) {
    if (cdr->GetState() != VkGk::CDRStateTransferred) cdr->SetState(static_cast<VkGk::CDRState>(state));
    if (!voice) {
      if (pcleCallId == 0 && cdr->GetTransferredToCallId() != 0) {
        pcleCallId = cdr->GetTransferredToCallId();
        CDR_TRACE(Tools::TraceInfo3, "SetCDRState", "() ulCallIdForPCLE: " << pcleCallId);
      }
      std::wstring name = cdr->GetDestName();
      if (StripRoutingMarker(name)) {
        cdr->SetDestName(name);
        destText = name;
      } else {
        destText.clear();
      }
      name = cdr->GetCalledName();
      if (StripRoutingMarker(name)) {
        cdr->SetCalledName(name);
        calledText = name;
      } else {
        calledText.clear();
      }
      if (cdr->GetState() == VkGk::CDRStateConnected && !cdr->HasConnectTime()) cdr->SetConnectTime(Tools::STime());
    } else if (cdr->GetState() == VkGk::CDRStateConnected && !cdr->HasScriptConnectTime()) {
      cdr->SetScriptConnectTime(Tools::STime());
    }
  }
  voice.Reset(VK_HERE);
  if (pcleCallId != 0)
    if (VkGk::SCDR* found = FindCDRByCallId(pcleCallId)) InitAcceptedByTransfer(*found, pcleCallId, destText, calledText);
  for (VkGk::SCDR* cdr : cdrs)
    CDR_TRACE(Tools::TraceInfo3, "SetCDRState", "(" << CdrStateName(cdr->GetState()) << ") changed cdr: " << *cdr);
  return 0;
}

// The phone-call entries of the two parties a transfer connected.
void SPBXCallHub::InitAcceptedByTransfer(VkGk::SCDR& cdr, uint32_t pcleCallId, const std::wstring& destText,
                                         const std::wstring& calledText) {
  int32_t origId = 0, origType = 0, destId = 0, destType = 0, calledId = 0, calledType = 0;
  if (!cdr.GetOrigIdAndEntityType(origId, origType) || !cdr.GetDestIdAndEntityType(destId, destType) ||
      !cdr.GetCalledIdAndEntityType(calledId, calledType))
    return;
  if (origType == VkTCL::EntityTypes::Trunk && destType == VkTCL::EntityTypes::Trunk && calledType == 0) return;
  const int origUser = origType == VkTCL::EntityTypes::Client ? origId : 0;
  const int destUser = destType == VkTCL::EntityTypes::Client     ? destId
                       : calledType == VkTCL::EntityTypes::Client ? calledId
                                                                  : 0;
  VkTCL::SAddressParams first, second;
  if (origUser == 0) {
    first.SetAddress(cdr.GetOrigNumber());
    first.SetName(cdr.GetOrigName());
    second.SetAddress(cdr.GetDestNumber(false));
    second.SetName(destText.empty() ? cdr.GetDestName() : destText);
  } else {
    second.SetAddress(cdr.GetOrigNumber());
    second.SetName(cdr.GetOrigName());
    const bool calledIsDest = (calledId == destId && calledType == destType) ||
                              (calledId == origId && calledType == origType) || (calledId == 0 && calledType == 0);
    if (calledIsDest) {
      first.SetAddress(cdr.GetDestNumber(false));
      first.SetName(destText.empty() ? cdr.GetDestName() : destText);
    } else {
      first.SetAddress(cdr.GetCalledNumber(false));
      first.SetName(calledText.empty() ? cdr.GetCalledName() : calledText);
    }
  }
  if (Tools::ToLowerW(second.GetAddress()) == Tools::ToLowerW(second.GetName())) {
    CDR_TRACE(Tools::TraceInfo3, "SetCDRState", "() called address equals name -> skip name!");
    second.SetName(L"");
  }
  int32_t transferrerId = 0, transferrerType = 0;
  const uint32_t id1 = cdr.GetTransferredCallId1(), id2 = cdr.GetTransferredCallId2();
  if (VkGk::SCDR* transferrer = FindCDRByCallId(std::min(id1, id2)))
    if (!transferrer->GetOrigIdAndEntityType(transferrerId, transferrerType)) transferrerId = transferrerType = 0;
  if (phoneCallHandler)
    phoneCallHandler->InitAcptedByTPCs(static_cast<int>(pcleCallId), origUser, destUser, transferrerId,
                                       transferrerType, first, second, origUser != 0);
}

uint32_t SPBXCallHub::GetCDRCallId() {
  auto it = FindCDR(false);
  if (it == cdrs.end()) return cdrCallId;
  return *it ? (*it)->GetCallId() : 0;
}

void SPBXCallHub::FinishCDR(VkGk::SCDR* cdr, int reason, bool setReason) {
  VkGk::SCDRManager* manager = Manager();
  if (!manager || !cdr) return;
  if (origIsScriptLeg || IsVoicemailParty(cdr->GetOrigDevice())) {
    CDR_TRACE(Tools::TraceInfo3, "FinishCDR",
              "(" << *cdr << (origIsScriptLeg ? ") delete seconday callhub CDR" : ") delete internal scripting CDR"));
    manager->DeleteCDR(cdr);
    return;
  }
  if (IsVoicemailParty(cdr->GetDestDevice())) {
    cdr->SetDestNumber(cdr->GetCalledNumber(false));
    cdr->SetDestName(cdr->GetCalledName());
  }
  if (setReason) {
    int r = cdr->GetState() == VkGk::CDRStateTransferred ? VkTCL::ResultCallTransferred : reason;
    if (r == VkTCL::ResultSuccess) r = VkTCL::ResultCallDisconnected;
    cdr->SetDisconnectReason(static_cast<uint32_t>(r));
  }
  if (!cdr->HasEndTime() || !(cdr->GetEndTime() > cdr->GetStartTime())) cdr->SetEndTime(Tools::STime());
  manager->CommitCDR(cdr, false);
}

int SPBXCallHub::CommitCDRs(int reason, VkGk::SCDR* keep) {
  if (cdrs.empty()) {
    CDR_TRACE(Tools::TraceInfo3, "CommitCDRs", "() no CDR found");
    return 1;
  }
  VkGk::SCDRManager* manager = Manager();
  for (auto it = cdrs.begin(); it != cdrs.end();) {
    VkGk::SCDR* cdr = *it;
    if (cdr == keep) {
      ++it;
      continue;
    }
    auto next = std::next(it);
    EraseCDR(it);
    it = next;
    if (!manager || manager->IsCDRInactive(cdr)) {
      VK_DECREF(cdr);
      continue;
    }
    FinishCDR(cdr, reason, true);
    VK_DECREF(cdr);
  }
  return 0;
}

}  // namespace PBXCtl

namespace PBXCtl {

#define CDRU_TRACE(level, name, message) \
  VK_TRACE(level, TraceModule(), this, GetCallId(), "SPBXCallHub::" name, message)

namespace {

VkGk::SCDRManager* Mgr() { return PBXServices().cdrManager; }

}  // namespace

int SPBXCallHub::UpdateCDROrig(const VkTCL::SAddressParams& address, int entityType, int entityId) {
  CDRU_TRACE(Tools::TraceInfo3, "UpdateCDROrig", "(" << address << ", " << entityType << ", " << entityId << ")");
  auto it = FindCDR(false);
  if (it == cdrs.end()) {
    CDRU_TRACE(Tools::TraceWarning, "UpdateCDROrig", "() no CDR found");
    return 1;
  }
  VkGk::SCDR* cdr = *it;
  std::wstring number = address.GetAddress();
  static const std::wstring conference = L"##conference#";
  if (number.rfind(conference, 0) == 0) number.erase(0, conference.size());
  cdr->SetOrigNumber(number);
  if (cdr->GetOrigName().empty()) cdr->SetOrigName(address.GetName());
  int32_t id = 0, type = 0;
  if (entityId != 0 && cdr->GetOrigIdAndEntityType(id, type) && (id != entityId || type != entityType))
    cdr->SetOrigIdAndEntityType(entityId, entityType);
  CDRU_TRACE(Tools::TraceInfo3, "UpdateCDROrig", "() changed cdr: " << *cdr);
  return 0;
}

int SPBXCallHub::UpdCDRCalledEntity(const VkTCL::SAddressParams& address, int entityType, int entityId) {
  auto it = FindCDR(false);
  if (it == cdrs.end()) {
    CDRU_TRACE(Tools::TraceWarning, "UpdCDRCalledEntity", "() no CDR found");
    return 1;
  }
  VkGk::SCDR* cdr = *it;
  if (entityType == 0 && entityId == 0) {
    CDRU_TRACE(Tools::TraceInfo2, "UpdCDRCalledEntity", "() no update necessary - cdr: " << *cdr);
    return 0;
  }
  if (!address.IsEmpty()) {
    cdr->SetCalledNumber(address.GetAddress());
    cdr->SetCalledName(address.GetName());
  }
  if (entityId != 0) cdr->SetCalledIdAndEntityType(entityId, entityType);
  CDRU_TRACE(Tools::TraceInfo2, "UpdCDRCalledEntity", "() changed cdr: " << *cdr);
  return 0;
}

int SPBXCallHub::UpdCDRCalledParty(const VkTCL::SAddressParams& address) {
  if (address.IsEmpty()) {
    CDRU_TRACE(Tools::TraceInfo3, "UpdCDRCalledParty", "() no called address available");
    return 0;
  }
  auto it = FindCDR(true);
  if (it == cdrs.end()) {
    CDRU_TRACE(Tools::TraceWarning, "UpdCDRCalledParty", "() no CDR found");
    return 1;
  }
  VkGk::SCDR* cdr = *it;
  if (cdr->GetCalledNumber(false).empty() || dialIncomplete) {
    std::wstring number = address.GetAddress();
    VkTCL::SGatekeeper* gk = PBXServices().gatekeeper;
    if (gk && gk->ChkAndReplLNumStr(number) == 4) return 1;  // an ambiguous line selection
    cdr->SetCalledNumber(number);
    if (!address.GetName().empty()) cdr->SetCalledName(address.GetName());
    else CDRU_TRACE(Tools::TraceWarning, "UpdCDRCalledParty", "() No called party name available.");
  }
  CDRU_TRACE(Tools::TraceInfo3, "UpdCDRCalledParty", "() changed cdr: " << *cdr);
  return 0;
}

int SPBXCallHub::UpdateCDRDest(const VkTCL::SAddressParams& address, int entityType, int entityId, bool overwrite,
                               bool sameAsCalled) {
  CDRU_TRACE(Tools::TraceInfo3, "UpdateCDRDest", "(" << address << ", " << entityType << ", " << entityId
                                                     << ", sameAsCalledPty=" << (sameAsCalled ? "YES" : "no") << ")");
  auto it = FindCDR(true);
  if (it == cdrs.end()) {
    CDRU_TRACE(Tools::TraceWarning, "UpdateCDRDest", "() no CDR found");
    return 1;
  }
  VkGk::SCDR* cdr = *it;
  auto ifEmpty = [&](const std::wstring& current) { return current.empty() || overwrite; };
  if (sameAsCalled) {
    cdr->SetDestNumber(cdr->GetCalledNumber(false));
    cdr->SetDestName(cdr->GetCalledName());
  } else if (!address.GetAddress().empty() || !address.GetName().empty()) {
    if (!address.GetAddress().empty() && ifEmpty(cdr->GetDestNumber(false))) cdr->SetDestNumber(address.GetAddress());
    if (!address.GetName().empty() && ifEmpty(cdr->GetDestName())) cdr->SetDestName(address.GetName());
  } else if (overwrite) {
    cdr->SetDestNumber(L"");
    cdr->SetDestName(L"");
  }
  if (VkTCL::STclCall* other = firstCall.call ? GetOtherCall(firstCall.call) : nullptr) {
    if (VkTCL::SDevice* device = other->GetDevice()) {
      cdr->SetDestEntityFromDevice(device);
      if (ifEmpty(cdr->GetDestDevice())) {
        if (device->GetDeviceType() == VkTCL::DeviceTypes::Voicemail) {
          cdr->SetDestDevice(VoicemailPartyName());
          cdr->SetDestNumber(cdr->GetCalledNumber(false));
        } else if (IsVoicemailParty(cdr->GetDestDevice())) {
          cdr->SetDestDevice(L"");
        } else if (device->IsMEMDevice()) {
          cdr->SetDestDevice(L"MEM");
        }
      }
    }
    VK_DECREF(other);
  }
  if (entityId != 0) cdr->SetDestIdAndEntityType(entityId, entityType);
  if (cdr->GetCalledName().empty() && cdr->GetCalledNumber(false) == cdr->GetDestNumber(false))
    cdr->SetCalledName(cdr->GetDestName());
  CDRU_TRACE(Tools::TraceInfo3, "UpdateCDRDest", "() changed cdr: " << *cdr);
  return 0;
}

int SPBXCallHub::UpdCdrPAPrefix(const std::wstring& prefix) {
  if (prefix.empty()) return 1;
  auto it = FindCDR(false);
  if (it == cdrs.end()) return 1;
  (*it)->SetPublicAccessPrefix(prefix);
  return 0;
}

int SPBXCallHub::SetCDROrigName(const std::wstring& name) {
  if (name.empty()) return 1;
  auto it = FindCDR(false);
  if (it == cdrs.end()) return 1;
  (*it)->SetOrigName(name);
  return 0;
}

int SPBXCallHub::UpdateCDRCharges(uint32_t callId, const std::wstring& currencyIn, unsigned units, double amount) {
  double costs = 0.0;
  std::wstring currency = currencyIn;
  if (amount != 0.0 || !currency.empty()) {
    costs = amount * units;
  } else if (CDS::SCDSManager* cache = PBXServices().configCache ? PBXServices().configCache : CDS::GetCDSManager()) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        auto global = cache->GetGlbCfg(attempt > 0);
        costs = global.get_ChargingUnitValue() * units;
        currency = global.get_ChargingUnitCurrency();
        break;
      } catch (const std::exception& e) {
        CDRU_TRACE(attempt == 0 ? Tools::TraceWarning : Tools::TraceError, "UpdateCDRCharges", "() Exception: " << e.what());
      }
    }
  }
  VkGk::SCDR* cdr = FindCDRByCallId(callId);
  if (!cdr) return 1;
  cdr->SetAOC(true);
  cdr->SetCosts(costs);
  cdr->SetCurrency(currency.empty() ? L"???" : currency);
  CDRU_TRACE(Tools::TraceInfo3, "UpdateCDRCharges", "() changed cdr: " << *cdr);
  return 0;
}

int SPBXCallHub::SendCharges(VkTCL::STclCall* leg, uint32_t callId) {
  VkGk::SCDR* cdr = FindCDRByCallId(callId);
  if (!cdr || !(cdr->GetCosts() > 0)) return 0;
  // GetOtherCall hands over a reference; the first leg is taken one of its own.
  auto target = leg ? Tools::SRef<VkTCL::STclCall>::Adopt(GetOtherCall(leg), VK_HERE)
                    : Tools::SRef<VkTCL::STclCall>(firstCall.call, VK_HERE);
  if (!target) {
    CDRU_TRACE(Tools::TraceWarning, "SendCharges", "() no peer call found for sending charges");
    return 0;
  }
  target->SignalChargingInfo(cdr->GetCurrency(), 1, cdr->GetCosts());
  return 0;
}

std::string SPBXCallHub::CDRLines(const std::vector<VkGk::SCDR*>& records) {
  std::ostringstream out;
  for (VkGk::SCDR* cdr : records)
    if (cdr) out << "\n" << *cdr;
  return out.str();
}

int SPBXCallHub::MergeCDRsOnAlert(const std::vector<VkGk::SCDR*>& earlier) {
  if (cdrs.empty()) return 1;
  CDRU_TRACE(Tools::TraceInfo3, "MergeCDRsOnAlert", "() CDRs: " << CDRLines(earlier) << "\nCurrent CDRs: " << CDRLines());
  VkGk::SCDRManager* manager = Mgr();
  std::wstring calledNumber, calledName;
  int32_t calledId = 0, calledType = 0;
  bool removed = false;
  for (VkGk::SCDR* old : earlier) {
    auto it = cdrs.find(old);
    if (it == cdrs.end()) continue;
    calledNumber = old->GetCalledNumber(false);
    calledName = old->GetCalledName();
    old->GetCalledIdAndEntityType(calledId, calledType);
    removed = true;
    EraseCDR(it);
    if (manager) manager->DeleteCDR(old);
    VK_DECREF(old);
  }
  if (cdrs.empty()) return 1;
  VkGk::SCDR* first = *cdrs.begin();
  first->SetCalledNumber(removed ? calledNumber : L"");
  first->SetCalledName(removed ? calledName : L"");
  if (removed && calledId != 0) first->SetCalledIdAndEntityType(calledId, calledType);
  first->SetState(VkGk::CDRStateConnected);
  CDRU_TRACE(Tools::TraceInfo3, "MergeCDRsOnAlert", "() resulting CDR " << *first);
  return 0;
}

int SPBXCallHub::MergeScrCDR(bool removeVoiceCall) {
  if (cdrs.size() < 2) {
    CDRU_TRACE(Tools::TraceInfo3, "MergeScrCDR", "() less than two CDRs available -> skippped");
    return 0;
  }
  VkGk::SCDR* target = nullptr;
  VkGk::SCDR* source = nullptr;
  for (VkGk::SCDR* x : cdrs) {
    for (VkGk::SCDR* y : cdrs) {
      if (y == x || y->GetCallId() != x->GetCallId()) continue;
      const bool xLater = x->GetStartTime() > y->GetStartTime();
      target = xLater ? x : y;
      source = xLater ? y : x;
      break;
    }
  }
  if (!target) return 0;
  CDRU_TRACE(Tools::TraceInfo3, "MergeScrCDR",
             "(remove voicecall: " << (removeVoiceCall ? "YES" : "no") << ") merge CDRs " << CDRLines({source, target})
                                   << "\nSrc:" << *source << "\nTgt:" << *target);
  if (target->GetState() < VkGk::CDRStateConnected) target->SetState(source->GetState());
  if (removeVoiceCall) {
    target->SetCalledNumber(source->GetCalledNumber(false));
    target->SetCalledName(source->GetCalledName());
    int32_t id = 0, type = 0;
    source->GetCalledIdAndEntityType(id, type);
    if (id != 0) target->SetCalledIdAndEntityType(id, type);
    target->SetDestDevice(IsVoicemailParty(source->GetDestDevice()) ? std::wstring() : source->GetDestDevice());
  } else if (target->GetCalledNumber(false).empty()) {
    target->SetCalledNumber(source->GetCalledNumber(false));
    target->SetCalledName(source->GetCalledName());
  }
  if (source->HasDeliveredTime()) target->SetDeliveredTime(source->GetDeliveredTime());
  else target->ResetDeliveredTime();
  if (source->GetState() == VkGk::CDRStateTransferred) {
    target->SetTransferredByNumber(source->GetTransferredByNumber());
    target->SetTransferredByName(source->GetTransferredByName());
    target->SetTransferredToCallId(source->GetTransferredToCallId());
    target->SetTransferredCallId1(source->GetTransferredCallId1());
    target->SetTransferredCallId2(source->GetTransferredCallId2());
  }
  if (uint32_t to = target->GetTransferredToCallId()) {
    if (VkGk::SCDR* next = FindCDRByCallId(to); next && next != target) {
      next->SetDestNumber(target->GetDestNumber(false));
      next->SetDestName(target->GetDestName());
      int32_t id = 0, type = 0;
      if (target->GetDestIdAndEntityType(id, type)) next->SetDestIdAndEntityType(id, type);
    }
  }
  CDRU_TRACE(Tools::TraceInfo3, "MergeScrCDR", "() resulting CDR " << *target);
  EraseCDR(cdrs.find(source));
  if (VkGk::SCDRManager* manager = Mgr()) manager->DeleteCDR(source);
  VK_DECREF(source);
  return 0;
}

int SPBXCallHub::SignalTransferInfoToLegs(VkTCL::STclCall* leg, const VkTCL::SAddressParams& address) {
  auto send = [&](VkTCL::STclCall* target) {
    VkTCL::SAddressParams converted = address;
    VkTCL::SDevice* device = target->GetDevice();
    VkTCL::SAddressParams out;
    if (device && device->ConvertNumber(out, address, VkTCL::NumConvDirections::OutboundCalling, L"", GetCallId()) == 0)
      converted = out;
    target->SignalTransferInfo(&converted);
  };
  for (VkTCL::STclCall* other : Legs()) {
    if (other == leg) continue;
    auto* pbx = dynamic_cast<SPBXCall*>(other);
    const int type = pbx ? pbx->callType : 0;
    if (type == VkTCL::CallTypes::BusyInfoReq || type == VkTCL::CallTypes::Notification) continue;
    send(other);
  }
  for (VkTCL::STclCall* c : std::vector<VkTCL::STclCall*>(connectorCalls.begin(), connectorCalls.end())) send(c);
  return 0;
}

int SPBXCallHub::SendDTMFInfoToVoiceCall() {
  auto voice = Tools::SRef<SPBXCall>::Adopt(FindVoiceCallLeg(), VK_HERE);
  const bool same = static_cast<VkTCL::STclCall*>(voice.Get()) == destCall;
  voice.Reset(VK_HERE);
  if (!same) {
    dtmfInfoSent = true;
    return 1;
  }
  if (!firstCall.call) return 1;
  auto* message = new VkTCL::SDTMFInfoMessage(firstCall.call->GetDevice(), L"", Tools::SIpAddress(0u), L"",
                                              Tools::SIpAddress(0u), 0);
  Tools::SRef<VkTCL::SDTMFInfoMessage> messageRef(message, VK_HERE);
  const int answer = firstCall.call->SignalInfoMessage(message);
  messageRef.Reset(VK_HERE);
  dtmfInfoSent = true;
  return answer;
}

void SPBXCallHub::NotifyCDRsTransferred(int party) {
  VkGk::SCDRManager* manager = Mgr();
  if (!manager) return;
  for (VkGk::SCDR* cdr : cdrs) manager->CDRTransferred(cdr, party);
}

}  // namespace PBXCtl
