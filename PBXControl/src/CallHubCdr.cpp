// The call detail records of a call hub: creation, the current record, states, commit.
#include <algorithm>

#include "Gatekeeper/Cdr.h"
#include "Gatekeeper/CdrManager.h"
#include "PBXControl/CallHub.h"
#include "PBXControl/CtlFsm.h"
#include "PBXControl/PBXCall.h"
#include "PBXControl/Services.h"
#include "VkTCL/Device.h"
#include "config/CDSManager.h"
#include "service_base/ResourceTexts.h"
#include "velklib/Trace.h"

namespace PBXCtl {

#define CDR_TRACE(level, name, message) \
  VK_TRACE(level, TraceModule(), this, GetCallId(), "SPBXCallHub::" name, message)

namespace {

VkGk::SCDRManager* Manager() { return PBXServices().cdrManager; }

const std::wstring& VoicemailPartyName() { return Srv::Res::CdrScriptDestination; }

// The part after the last "(call routing) " marker; empty when the name has none.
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
  SPBXCall* voice = FindVoiceCallLeg();
  for (VkGk::SCDR* cdr : cdrs) {
    if (cdr->GetState() != VkGk::CDRStateTransferred) cdr->SetState(static_cast<VkGk::CDRState>(state));
    if (!voice) {
      std::wstring name = cdr->GetDestName();
      if (StripRoutingMarker(name)) cdr->SetDestName(name);
      name = cdr->GetCalledName();
      if (StripRoutingMarker(name)) cdr->SetCalledName(name);
      if (cdr->GetState() == VkGk::CDRStateConnected && !cdr->HasConnectTime()) cdr->SetConnectTime(Tools::STime());
    } else if (cdr->GetState() == VkGk::CDRStateConnected && !cdr->HasScriptConnectTime()) {
      cdr->SetScriptConnectTime(Tools::STime());
    }
    CDR_TRACE(Tools::TraceInfo3, "SetCDRState", "(" << state << ") changed cdr: " << *cdr);
  }
  if (voice) VK_DECREF(voice);
  return 0;
}

uint32_t SPBXCallHub::GetCDRCallId() {
  auto it = FindCDR(false);
  if (it == cdrs.end()) return cdrCallId;
  return *it ? (*it)->GetCallId() : 0;
}

void SPBXCallHub::FinishCDR(VkGk::SCDR* cdr, int reason, bool setReason) {
  VkGk::SCDRManager* manager = Manager();
  if (!manager || !cdr) return;
  if (origIsScriptLeg || cdr->GetOrigDevice() == VoicemailPartyName()) {
    CDR_TRACE(Tools::TraceInfo3, "FinishCDR",
              "(" << *cdr << (origIsScriptLeg ? ") delete seconday callhub CDR" : ") delete internal scripting CDR"));
    manager->DeleteCDR(cdr);
    return;
  }
  if (cdr->GetDestDevice() == VoicemailPartyName()) {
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
