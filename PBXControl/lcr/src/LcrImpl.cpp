// The least-cost-routing object: construction, the stored location, the own provider, the default
// rate and the routing switch.
#include "LcrInternal.h"
#include "VkTCL/Constants.h"
#include "VkTCL/SettingNames.h"
#include "lcr/LcrImpl.h"
#include "velklib/Config.h"

namespace LCR {

using Internal::N;

std::string Internal::TraceTime(const Tools::STime& time) { return time.Format("ddMMyyyy hhmmss"); }

std::unique_ptr<SLcrImpl> CreateLcr(unsigned traceModule) {
  return std::unique_ptr<SLcrImpl>(new (std::nothrow) SLcrImpl(traceModule));
}

SLcrImpl::SLcrImpl(unsigned traceModule) : m_TraceModule(traceModule) {
  if (m_TraceModule == 0) m_TraceModule = Tools::TraceRegisterModule(VkTCL::TraceTag::Lcr, VkTCL::TraceTag::DefaultLevel);
  Tools::SConfig options(Tools::SConfig::SourceRegistry);
  m_LcrPrefix = Tools::ToWideString(options.GetString(VkTCL::Setting::PbxCallHub::LCRPrefix));
  if (m_LcrPrefix.empty()) m_LcrPrefix = VkTCL::Const::DefaultLcrPrefix;
}

SLcrImpl::~SLcrImpl() {
  m_Entry.Clear();
  m_Library.reset();
}

int SLcrImpl::EnableLcr() {
  Tools::SWaitAndSignal lock(m_Mutex);
  m_Enabled = true;
  return Result::Success;
}

int SLcrImpl::DisableLcr() {
  Tools::SWaitAndSignal lock(m_Mutex);
  m_Enabled = false;
  return Result::Success;
}

bool SLcrImpl::IsEnabled() {
  Tools::SWaitAndSignal lock(m_Mutex);
  return m_Enabled;
}

int SLcrImpl::SetLocation(const std::wstring& areaCode, const std::wstring& countryCode,
                          const std::wstring& intCallPrefix) {
  Tools::SWaitAndSignal lock(m_Mutex);
  if (areaCode.empty() || countryCode.empty() || intCallPrefix.empty()) {
    LCR_TRACE(Tools::TraceWarning, "SLcrImpl::SetLocation",
              "(" << N(areaCode) << ", " << N(countryCode) << ", " << N(intCallPrefix) << ") error: invalid argument");
    return Result::InvalidArgument;
  }
  m_AreaCode = areaCode;
  m_CountryCode = countryCode;
  m_IntCallPrefix = intCallPrefix;
  return Result::Success;
}

int SLcrImpl::SetOwnProvider(const std::wstring& prefix) {
  Tools::SWaitAndSignal lock(m_Mutex);
  if (prefix.empty()) {
    LCR_TRACE(Tools::TraceWarning, "SLcrImpl::SetOwnProvider", "(" << N(prefix) << ") error: invalid argument");
    return Result::InvalidArgument;
  }
  // Without a library the prefix is only remembered; every query hands it over anew.
  if (!IsReady()) {
    m_OwnProvider = prefix;
    return Result::NoLibrary;
  }
  return InternalSetOwnProv(prefix);
}

int SLcrImpl::SetDefaultRate(int32_t rateId) {
  Tools::SWaitAndSignal lock(m_Mutex);
  if (rateId == 0) rateId = 100;
  auto it = m_Rates.find(rateId);
  if (it == m_Rates.end()) return Result::UnknownRate;
  m_DefaultRateId.store(rateId);
  LCR_TRACE(Tools::TraceDebug, "SLcrImpl::SetDefaultRate", "(" << rateId << ") " << N(it->second.DisplayName()));
  return Result::Success;
}

int SLcrImpl::InternalSetOwnProv(const std::wstring& prefix) {
  const char* name = "SLcrImpl::InternalSetOwnProv";
  int code = 0;
  const std::wstring& preselection = prefix.empty() ? m_OwnProvider : prefix;
  if (!preselection.empty()) {
    LCR_TRACE(Tools::TraceDebug, name, "() LCR module SetPreselection " << N(preselection));
    code = m_Entry.setPreselection(N(preselection).c_str());
    // Taken whatever the library answered: the next query names it again.
    m_OwnProvider = preselection;
  } else {
    LCR_TRACE(Tools::TraceDebug, name, "() LCR module using provider of default rate");
    const int32_t defaultRate = m_DefaultRateId.load();
    if (defaultRate == 0) {
      if (SetDefaultRate(100) != Result::Success) {
        for (int32_t candidate : RatesWithPrefix(L"01033")) {
          auto it = m_Rates.find(candidate);
          if (it == m_Rates.end() || it->second.m_RegistrationRequired) continue;
          SetDefaultRate(candidate);
          break;
        }
      }
    } else if (auto it = m_Rates.find(defaultRate); it != m_Rates.end()) {
      LCR_TRACE(Tools::TraceDebug, name, "() LCR module SetPreselection " << N(it->second.m_Prefix));
      code = m_Entry.setPreselection(N(it->second.m_Prefix).c_str());
    }
  }
  m_OwnRateId = m_DefaultRateId.load();
  for (int32_t candidate : RatesWithPrefix(m_OwnProvider)) {
    auto it = m_Rates.find(candidate);
    if (it == m_Rates.end() || it->second.m_RegistrationRequired) continue;
    m_OwnRateId = candidate;
    break;
  }
  auto own = m_Rates.find(m_OwnRateId);
  LCR_TRACE(Tools::TraceDebug, name, "() OwnProvider: " << (own == m_Rates.end() ? std::string() : N(own->second.DisplayName())));
  return code == 0 ? Result::Success : MapLibraryError(code);
}

}  // namespace LCR
