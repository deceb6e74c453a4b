#include "COM/LcrRates.h"

#include <ctime>

#include "lcr/LcrConfig.h"

namespace CUE {

HRESULT GenericCopy<SClLCRRate, AdminCom::SLcrRateTable::value_type>::Copy(
    SClLCRRate& record, const AdminCom::SLcrRateTable::value_type& entry, int32_t) {
  const LCR::SLcr::SRate& rate = entry.second;
  constexpr size_t kShortText = 30;
  record.m_RateId = static_cast<uint32_t>(entry.first);
  record.m_ShortText = SysAllocString(rate.m_RateName.substr(0, kShortText).c_str());
  record.m_bUsed = rate.m_Used ? 1 : 0;
  record.m_bRegistrationRequired = rate.m_RegistrationRequired ? 1 : 0;
  record.m_Name = SysAllocString(rate.m_Prefix.c_str());
  record.m_bFlag1 = rate.m_InfoFlag1 ? 1 : 0;
  record.m_bFax = rate.m_FaxCapable ? 1 : 0;
  record.m_bFlag2 = rate.m_InfoFlag2 ? 1 : 0;
  record.m_SecondName = SysAllocString(rate.m_ProviderName.c_str());
  if (!record.m_ShortText || !record.m_Name || !record.m_SecondName) {
    Clear(record);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void GenericCopy<SClLCRRate, AdminCom::SLcrRateTable::value_type>::Clear(SClLCRRate& record) {
  SysFreeString(record.m_ShortText);
  SysFreeString(record.m_Name);
  SysFreeString(record.m_SecondName);
  record.m_ShortText = record.m_Name = record.m_SecondName = nullptr;
}

}  // namespace CUE

namespace SClLCREnum {

SClLCR::SClLCR() { COMAPI_TRACE(Tools::TraceInfo3, this, "SClLCR::SClLCR", "()"); }

SClLCR::~SClLCR() { COMAPI_TRACE(Tools::TraceInfo3, this, "SClLCR::~SClLCR", "()"); }

void SClLCR::Bind(CUE::CGenericDataHolder<AdminCom::SLcrRateTable>* holder, std::shared_ptr<LCR::SLcrConfig> config) {
  Init(holder);
  m_pLcrConfig = std::move(config);
}

HRESULT SClLCR::EnableRate(uint32_t rateId, int32_t enable) {
  static const char* const kName = "SClLCR::EnableRate";
  LCR::SLcr* lcr = m_pLcrConfig ? m_pLcrConfig->GetLcr() : nullptr;
  if (!lcr) return E_FAIL;
  const int result = lcr->SetRateUsage(static_cast<int32_t>(rateId), enable != 0);
  const HRESULT hr = result == 0 ? S_OK : E_FAIL;
  COMAPI_TRACE(Tools::TraceInfo3, this, kName, "(" << rateId << ", " << enable << ") " << (hr == S_OK ? "S_OK" : "E_FAIL"));
  return hr;
}

HRESULT SClLCR::EnableRates(uint32_t count, const uint32_t* rateIds) {
  static const char* const kName = "SClLCR::EnableRates";
  LCR::SLcr* lcr = m_pLcrConfig ? m_pLcrConfig->GetLcr() : nullptr;
  if (!lcr) return E_FAIL;
  if (count > 0 && !rateIds) return E_POINTER;
  const LCR::SLcr::SRateTable rates = lcr->GetRates();
  for (const auto& [id, rate] : rates) lcr->SetRateUsage(id, false);
  for (uint32_t i = 0; i < count; ++i) {
    if (lcr->SetRateUsage(static_cast<int32_t>(rateIds[i]), true) != 0) {
      COMAPI_TRACE(Tools::TraceInfo3, this, kName, "(" << rateIds[i] << ") E_FAIL");
      return E_FAIL;
    }
  }
  COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
  return S_OK;
}

HRESULT SClLCR::CommitChanges() {
  if (!m_pLcrConfig) return E_FAIL;
  return m_pLcrConfig->CommitChanges() == 0 ? S_OK : E_FAIL;
}

HRESULT SClLCR::GetLCRDataDate(SClTime* date) {
  if (!date) return E_POINTER;
  LCR::SLcr* lcr = m_pLcrConfig ? m_pLcrConfig->GetLcr() : nullptr;
  Tools::STime when;
  if (!lcr || lcr->GetRateDataTime(when) != 0) return E_FAIL;
  const std::time_t seconds = static_cast<std::time_t>(when.GetTime());
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return E_FAIL;
  date->year = static_cast<uint16_t>(local.tm_year + 1900);
  date->month = static_cast<uint8_t>(local.tm_mon + 1);
  date->day = static_cast<uint8_t>(local.tm_mday);
  date->hour = static_cast<uint8_t>(local.tm_hour);
  date->minute = static_cast<uint8_t>(local.tm_min);
  date->second = static_cast<uint8_t>(local.tm_sec);
  date->fill = 0;
  return S_OK;
}

HRESULT SClLCR::Create(std::shared_ptr<LCR::SLcrConfig> config, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  using Holder = CUE::CGenericDataHolder<AdminCom::SLcrRateTable>;
  if (!config || !config->GetLcr()) return E_FAIL;
  Com::SComPtr<Holder> holder = Com::MakeObject<Holder>();
  if (!holder) return E_OUTOFMEMORY;
  holder->SetData(config->GetLcr()->GetRates());
  Com::SComPtr<SClLCR> object = Com::MakeObject<SClLCR>();
  if (!object) return E_OUTOFMEMORY;
  object->Bind(holder.Get(), std::move(config));
  return object->QueryInterface(iid, out);
}

}  // namespace SClLCREnum
