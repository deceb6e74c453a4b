// The least-cost-routing configuration: loading the library into the LCR object and keeping the
// rates' used flags in step with the configuration store.
#include "lcr/LcrConfig.h"

#include <algorithm>
#include <vector>

#include "LcrInternal.h"
#include "VkTCL/SettingNames.h"
#include "config/CDSManager.h"

namespace LCR {

using Internal::N;
using namespace SConfigStore;
using namespace SConfigStore::STarvoServer;

namespace {

CDS::SCDSManager& Store() {
  CDS::SCDSManager* cds = CDS::GetCDSManager();
  if (!cds) throw CMException(L"configuration store access not present");
  return *cds;
}

}  // namespace

SLcrConfig::SLcrConfig()
    : m_TraceModule(Tools::TraceRegisterModule(VkTCL::TraceTag::Lcr, VkTCL::TraceTag::DefaultLevel)) {
  LCR_TRACE(Tools::TraceDebug, "SLcrConfig::SLcrConfig", "()");
}

SLcrConfig::~SLcrConfig() {
  LCR_TRACE(Tools::TraceDebug, "SLcrConfig::~SLcrConfig", "()");
  delete m_Lcr.exchange(nullptr);
}

int SLcrConfig::Init(const std::wstring& folder) {
  Tools::SWaitAndSignal initLock(m_InitMutex);
  const char* name = "SLcrConfig::Init";
  if (!folder.empty()) m_Folder = folder;
  if (m_Folder.empty()) return Result::InvalidArgument;
  SLcrImpl* lcr = m_Lcr.load();
  if (lcr) {
    lcr->Unload();
  } else {
    lcr = CreateLcr(m_TraceModule).release();
    if (!lcr) return Result::NoLibrary;
    m_Lcr.store(lcr);
  }
  Tools::SWaitAndSignal lock(lcr->GetMutex());
  try {
    const int loaded = lcr->Init(m_Folder);
    if (loaded != Result::Success) return loaded;
    ReconcileRates(*lcr, folder);
    SetDefaultRateFromStore(*lcr);
    return Result::Success;
  } catch (const CMSBaseException& e) {
    LCR_TRACE(Tools::TraceError, name, "( " << N(folder) << ")  CDS Exception: " << N(e.get_MessageSummary()));
  } catch (const CMException& e) {
    LCR_TRACE(Tools::TraceError, name, "( " << N(folder) << ")  CDS Exception: " << N(e.get_Message()));
  }
  return Result::NoLibrary;
}

void SLcrConfig::ReconcileRates(SLcrImpl& lcr, const std::wstring& folderAsPassed) {
  try {
    CMTarvoServerFacade facade = Store().GetServerFacade();
    CMLcrRatePrimaryCollection stored = facade.GetLcrRates();
    std::vector<int32_t> present, stale;
    for (int i = 0; i < stored.get_Count(); ++i) {
      const CMLcrRateEntry entry = stored.get_Item(i);
      const int32_t rateId = entry.get_RateId();
      SLcr::SRate rate;
      if (lcr.GetRate(rateId, rate)) {
        stale.push_back(rateId);
        continue;
      }
      lcr.SetRateUsage(rateId, entry.get_Enabled());
      present.push_back(rateId);
    }
    for (int32_t rateId : stale) facade.RemoveLcrRate(rateId);
    // New rates enter the store with the flag the library listed them with.
    if (lcr.GetRates().size() > present.size()) {
      for (const auto& [rateId, rate] : lcr.GetRates())
        if (std::find(present.begin(), present.end(), rateId) == present.end()) facade.AddLcrRate(rateId, rate.m_Used);
    }
  } catch (const CMSBaseException&) {
    throw;
  } catch (const CMException& e) {
    // The library stays loaded: only the store's picture of the rates is behind.
    LCR_TRACE(Tools::TraceError, "SLcrConfig::Init",
              "( " << N(folderAsPassed) << ")  CDS Exception: " << N(e.get_Message()));
  }
}

void SLcrConfig::SetDefaultRateFromStore(SLcrImpl& lcr) {
  const char* name = "SLcrConfig::Init";
  const CMGlobalConfigEntry global = Store().GetGlbCfg(false);
  // The store keeps the own provider as a rate id; 0 names the provider that the plain line reaches,
  // the rate whose prefix is "0".
  if (!global.get_IsLCROwnProviderRateIdNull() && global.get_LCROwnProviderRateId() == 0) {
    for (const auto& [rateId, rate] : lcr.GetRates()) {
      if (rate.m_Prefix != L"0" || rate.m_RegistrationRequired) continue;
      const int result = lcr.SetDefaultRate(rateId);
      if (result != Result::Success) LCR_TRACE(Tools::TraceWarning, name, "() could not set default rate, err= " << result);
      return;
    }
    return;
  }
  const int result = global.get_IsLCROwnProviderRateIdNull() ? Result::NoLibrary
                                                              : lcr.SetDefaultRate(global.get_LCROwnProviderRateId());
  if (result != Result::Success) LCR_TRACE(Tools::TraceWarning, name, "() could not set default rate, err= " << result);
}

int SLcrConfig::CommitChanges() {
  const char* name = "SLcrConfig::CommitChanges";
  SLcrImpl* lcr = m_Lcr.load();
  if (!lcr) return Result::NoLibrary;
  try {
    CMTarvoServerFacade facade = Store().GetServerFacade();
    CMLcrRatePrimaryCollection stored = facade.GetLcrRates();
    Tools::SWaitAndSignal lock(lcr->GetMutex());
    try {
      for (int i = 0; i < stored.get_Count(); ++i) {
        const int32_t rateId = stored.get_Item(i).get_RateId();
        SLcr::SRate rate;
        if (!lcr->GetRate(rateId, rate)) facade.AddLcrRate(rateId, rate.m_Used);
      }
    } catch (const CMSBaseException&) {
      throw;
    } catch (const CMException& e) {
      LCR_TRACE(Tools::TraceError, name, "() could not commit new LCR config: " << N(e.get_Message()));
    }
    return Result::Success;
  } catch (const CMSBaseException& e) {
    LCR_TRACE(Tools::TraceError, name, "() CDS Exception: " << N(e.get_MessageSummary()));
  } catch (const CMException& e) {
    LCR_TRACE(Tools::TraceError, name, "() CDS Exception: " << N(e.get_Message()));
  }
  return Result::NoLibrary;
}

int SLcrConfig::Unload() {
  SLcrImpl* lcr = m_Lcr.load();
  if (!lcr) return Result::Success;
  Tools::SWaitAndSignal lock(lcr->GetMutex());
  return lcr->Unload();
}

int SLcrConfig::EnableLcr() {
  SLcrImpl* lcr = m_Lcr.load();
  if (!lcr) return Result::NoLibrary;
  Tools::SWaitAndSignal lock(lcr->GetMutex());
  return lcr->EnableLcr();
}

int SLcrConfig::DisableLcr() {
  SLcrImpl* lcr = m_Lcr.load();
  if (!lcr) return Result::NoLibrary;
  Tools::SWaitAndSignal lock(lcr->GetMutex());
  return lcr->DisableLcr();
}

const SLcr::SRateTable& SLcrConfig::GetRates() const {
  static const SLcr::SRateTable none;
  SLcrImpl* lcr = m_Lcr.load();
  return lcr ? lcr->GetRates() : none;
}

int SLcrConfig::GetRateDataTime(Tools::STime& time) const {
  SLcrImpl* lcr = m_Lcr.load();
  return lcr ? lcr->GetRateDataTime(time) : 1;
}

}  // namespace LCR
