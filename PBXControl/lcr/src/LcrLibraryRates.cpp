// The vendor library and the rate table: loading and binding, the provider list, the used flags, the
// currency and the time of the rate data.
#include <cstring>
#include <iomanip>

#include "LcrInternal.h"
#include "VkTCL/Constants.h"
#include "lcr/LcrImpl.h"
#include "velklib/File.h"

namespace LCR {

using Internal::N;

namespace {

// A library text up to its field's bound: the library may fill a field without a terminator, and the
// record is never written to.
std::wstring FieldText(const char* field, size_t bound) {
  return Tools::ToWideString(std::string(field, strnlen(field, bound)));
}

SLcr::SRate MakeRate(const LcrProviderRecord& p, const LcrProviderInfoRecord& i) {
  SLcr::SRate r;
  r.m_ProviderName = FieldText(p.providerName, LcrApi::ProviderNameChars);
  r.m_ProviderNumber = p.providerNumber;
  r.m_RateName = FieldText(p.rateName, LcrApi::RateNameChars);
  r.m_RateId = p.rateId;
  r.m_Description = FieldText(p.description, LcrApi::DescriptionChars);
  r.m_RegistrationRequired = p.registrationRequired != 0;
  r.m_Prefix = FieldText(p.prefix, LcrApi::PrefixChars);
  r.m_Used = p.used != 0;
  r.m_InfoValue1 = i.infoValue1;
  r.m_InfoValue2 = i.infoValue2;
  r.m_InfoValue3 = i.infoValue3;
  r.m_InfoValue4 = i.infoValue4;
  r.m_InfoFlag1 = i.infoFlag1 != 0;
  r.m_InfoFlag2 = i.infoFlag2 != 0;
  r.m_InfoNumber = i.infoNumber;
  r.m_InfoText = FieldText(i.infoText, LcrApi::InfoTextChars);
  r.m_FaxCapable = i.faxCapable != 0;
  return r;
}

}  // namespace

int SLcrImpl::MapLibraryError(int code) {
  switch (code) {
    case 0: return Result::Success;
    case -1: return 7;
    case -2: return 8;
    case -3: return 9;
    case -4: return 10;
    case -5: return 11;
    case -6: return 12;
    case -7: case -11: case -12: case -13: return 13;
    case -8: return 14;
    case -9: return 15;
    case -10: return 16;
    case -14: return 17;
    case -15: return 18;
    case -16: return 19;
    case -17: return 20;
    case -18: return 21;
    case -19: return 22;
    case -20: return 23;
    default: return Result::NoLibrary;
  }
}

int SLcrImpl::Init(const std::wstring& folder) {
  Tools::SWaitAndSignal lock(m_Mutex);
  const char* name = "SLcrImpl::Init";
  // A reload must not leave entry points into a library that is about to be freed.
  m_Ready = false;
  m_Entry.Clear();
  m_Library.reset(new (std::nothrow) LcrApi::SLcrLibrary());
  if (!m_Library) return Result::NoLibrary;
  if (!m_Library->Open(folder + Tools::ToWideString(LcrApi::LibraryFile))) {
    LCR_TRACE(Tools::TraceInfo, name, "() could not load trilcrll.dll");
    return Result::LibraryNotFound;
  }
  const char* missing = nullptr;
  if (!m_Library->Bind(m_Entry, missing)) {
    LCR_TRACE(Tools::TraceError, name, "() could not load get " << missing << " API");
    return Result::FunctionMissing;
  }
  const int code = m_Entry.init(N(folder).c_str());
  if (code != 0) {
    LCR_TRACE(Tools::TraceError, name, "() could not init trilcrll.dll");
    return MapLibraryError(code);
  }
  const int loaded = LoadProviderInfo();
  if (loaded != 0) {
    LCR_TRACE(Tools::TraceError, name, "() could not init LCR provider info");
    return loaded;
  }
  // Written once: readers take the currency without the lock.
  if (m_Currency.empty()) m_Currency = VkTCL::Const::DefaultCurrency;
  Tools::SFile data;
  if (data.Open(folder + Tools::ToWideString(LcrApi::DataFile), 0)) {
    Tools::SFileInfo info;
    if (data.GetFileInfo(info)) m_RateDataTime.store(info.modified.GetTime());
    data.Close();
  }
  m_Ready = true;
  return Result::Success;
}

int SLcrImpl::Unload() {
  Tools::SWaitAndSignal lock(m_Mutex);
  m_Ready = false;
  m_Entry.Clear();
  m_Library.reset();
  return Result::Success;
}

int SLcrImpl::LoadProviderInfo() {
  m_Rates.clear();
  m_PrefixIndex.clear();
  m_PrefixOrder.clear();
  LcrProviderRecord provider{};
  LcrProviderInfoRecord info{};
  int p = m_Entry.getFirstProvider(&provider);
  int i = m_Entry.getFirstProviderInfo(&info);
  // The two lists run in parallel and end at the shorter one.
  while (p == 0 && i == 0) {
    SRate rate = MakeRate(provider, info);
    auto [slot, fresh] = m_PrefixIndex.try_emplace(rate.m_Prefix);
    if (fresh) m_PrefixOrder.push_back(rate.m_Prefix);
    slot->second.push_back(rate.m_RateId);
    // A later record with the same rate id replaces the earlier one.
    m_Rates[rate.m_RateId] = std::move(rate);
    p = m_Entry.getNextProvider(&provider);
    i = m_Entry.getNextProviderInfo(&info);
  }
  return Result::Success;
}

int SLcrImpl::GetRateDataTime(Tools::STime& time) const {
  const int64_t seconds = m_RateDataTime.load();
  if (seconds < 0) return 1;
  time = Tools::STime::FromSeconds(seconds);
  return 0;
}

bool SLcrImpl::GetRate(int32_t rateId, SRate& rate) {
  Tools::SWaitAndSignal lock(m_Mutex);
  if (!m_Library) return true;
  auto it = m_Rates.find(rateId);
  if (it == m_Rates.end()) return true;
  rate = it->second;
  return false;
}

int SLcrImpl::GetRateName(int32_t rateId, SRate& rate, std::wstring& name) {
  if (GetRate(rateId, rate)) return Result::UnknownRate;
  name = rate.DisplayName();
  return Result::Success;
}

const std::vector<int32_t>& SLcrImpl::RatesWithPrefix(const std::wstring& prefix) const {
  static const std::vector<int32_t> none;
  auto it = m_PrefixIndex.find(prefix);
  return it == m_PrefixIndex.end() ? none : it->second;
}

int SLcrImpl::SetRateUsage(int32_t rateId, bool use) {
  Tools::SWaitAndSignal lock(m_Mutex);
  const char* name = "SLcrImpl::SetRateUsage";
  auto it = m_Rates.find(rateId);
  if (it == m_Rates.end()) return Result::NoLibrary;
  // The flag is kept even when the library refuses it: it is what the administration chose.
  SRate& rate = it->second;
  rate.m_Used = use;
  // Without a working library the flag waits for the next load, which hands it over.
  if (!IsReady()) return Result::NoLibrary;
  const int code = m_Entry.useProvider(rateId, use ? 1 : 0);
  if (code != 0) {
    LCR_TRACE(Tools::TraceWarning, name,
              "(" << rateId << ", " << use << ") LCR: UseProvider failed, err " << code);
    return MapLibraryError(code);
  }
  LCR_TRACE(Tools::TraceDebug, name,
            "(" << std::setw(5) << rateId << ", " << use << ") LCR: "
                << (use ? "use       " : "don't use ") << N(rate.DisplayName())
                << (rate.m_RegistrationRequired ? " reg. req." : " no reg. req."));
  return Result::Success;
}

int SLcrImpl::SetRatesUsage(const SRateUsage& usage) {
  Tools::SWaitAndSignal lock(m_Mutex);
  for (const auto& [rateId, use] : usage) SetRateUsage(rateId, use);
  return Result::Success;
}

int SLcrImpl::GetRatesUsage(SRateUsage& usage) {
  Tools::SWaitAndSignal lock(m_Mutex);
  for (const auto& [rateId, rate] : m_Rates) usage[rateId] = rate.m_Used;
  return Result::Success;
}

bool SLcrImpl::GetRateUsage(int32_t rateId, bool& used) {
  Tools::SWaitAndSignal lock(m_Mutex);
  auto it = m_Rates.find(rateId);
  if (it == m_Rates.end()) return true;
  used = it->second.m_Used;
  return false;
}

int SLcrImpl::SetDefaultRatesUsage() {
  Tools::SWaitAndSignal lock(m_Mutex);
  for (const auto& [rateId, rate] : m_Rates) SetRateUsage(rateId, !rate.m_RegistrationRequired);
  return Result::Success;
}

void SLcrImpl::SwitchOffNonFaxProv() {
  const char* name = "SLcrImpl::SwitchOffNonFaxProv";
  LCR_TRACE(Tools::TraceDebug, name, "() switch off all provider not supporting fax");
  for (const auto& [rateId, rate] : m_Rates) {
    if (rate.m_FaxCapable) continue;
    const int code = m_Entry.useProvider(rateId, 0);
    if (code != 0) LCR_TRACE(Tools::TraceWarning, name, "(" << rateId << ", 0) LCR: UseProvider failed, err " << code);
  }
}

void SLcrImpl::ResetRateUsage() {
  LCR_TRACE(Tools::TraceDebug, "SLcrImpl::ResetRateUsage", "() reset provider usage to configured settings");
  for (const auto& [rateId, rate] : m_Rates) SetRateUsage(rateId, rate.m_Used);
}

}  // namespace LCR
