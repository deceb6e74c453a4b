// Least-cost routing as the rest of the server sees it: for an external number, the call-by-call
// provider that the vendor's rate library ranks best for the time of the call, and call prices.
// The one implementation is LCR::SLcrImpl (lcr/LcrImpl.h); LCR::SLcrConfig (lcr/LcrConfig.h) owns it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "velklib/Object.h"
#include "velklib/Time.h"

namespace LCR {

// Results of every operation. The library's own error codes are mapped onto them
// (SLcrImpl::MapLibraryError); the server adds the ones named here.
namespace Result {
inline constexpr int Success = 0;
inline constexpr int NoLibrary = 1;           // also: a library code without a mapping, a store error
inline constexpr int InvalidArgument = 3;
inline constexpr int LibraryNotFound = 5;     // "trilcrll.dll" cannot be loaded
inline constexpr int FunctionMissing = 6;     // an exported function is missing
inline constexpr int AreaCodeIncomplete = 7;  // the number is too short for a result
inline constexpr int NoResult = 8;
inline constexpr int DefaultProvider = 11;    // the best provider is the default rate
inline constexpr int LibraryInitFailed = 13;
inline constexpr int UnknownRate = 21;
}  // namespace Result

class SLcr : public Tools::SObject {
public:
  // One tariff of one call-by-call provider, as the library lists it.
  struct SRate {
    int32_t m_ProviderNumber = 0;
    std::wstring m_ProviderName;
    std::wstring m_RateName;
    int32_t m_RateId = 0;
    std::wstring m_Description;
    bool m_RegistrationRequired = false;
    std::wstring m_Prefix;
    bool m_Used = false;
    double m_InfoValue1 = 0, m_InfoValue2 = 0, m_InfoValue3 = 0, m_InfoValue4 = 0;
    bool m_InfoFlag1 = false, m_InfoFlag2 = false;
    int32_t m_InfoNumber = 0;
    std::wstring m_InfoText;
    bool m_FaxCapable = false;

    // "<prefix> (<provider name>)", as trace lines and lists name a rate.
    std::wstring DisplayName() const { return m_Prefix + L" (" + m_ProviderName + L")"; }
  };
  using SRateTable = std::unordered_map<int32_t, SRate>;
  using SRateUsage = std::map<int32_t, bool>;

  ~SLcr() override = default;

  // The stored location for the queries without one of their own; all three must be non-empty (3).
  virtual int SetLocation(const std::wstring& areaCode, const std::wstring& countryCode,
                          const std::wstring& intCallPrefix) = 0;
  // The provider the line reaches without a prefix; an empty prefix is refused (3).
  virtual int SetOwnProvider(const std::wstring& prefix) = 0;
  // 0 stands for rate 100; a rate the table does not hold is refused (21) and changes nothing.
  virtual int SetDefaultRate(int32_t rateId) = 0;
  virtual int32_t GetDefaultRate() const = 0;

  // The provider query. `number` is the number to route and, on success, the number to dial; `price`
  // is per minute in the currency, `priceType` 0 per minute, other per call; `rateId` (may be null)
  // receives the chosen rate and `provider` its call-by-call prefix. The forms differ in the location
  // (given, or the stored one) and in how the own provider is named (its rate id, or its prefix).
  virtual int GetBestProvider(std::wstring& number, const Tools::STime& time, int32_t duration, int32_t order,
                              double& price, int32_t& priceType, int32_t* rateId, std::wstring& provider,
                              const std::wstring& areaCode, const std::wstring& countryCode,
                              const std::wstring& intCallPrefix, int32_t ownRateId, bool faxOnly) = 0;
  virtual int GetBestProvider(std::wstring& number, const Tools::STime& time, int32_t duration, int32_t order,
                              double& price, int32_t& priceType, int32_t* rateId, std::wstring& provider,
                              int32_t ownRateId, bool faxOnly) = 0;
  virtual int GetBestProvider(std::wstring& number, const Tools::STime& time, int32_t duration, int32_t order,
                              double& price, int32_t& priceType, int32_t* rateId, std::wstring& provider,
                              const std::wstring& areaCode, const std::wstring& countryCode,
                              const std::wstring& intCallPrefix, const std::wstring& ownProvider,
                              bool faxOnly) = 0;
  virtual int GetBestProvider(std::wstring& number, const Tools::STime& time, int32_t duration, int32_t order,
                              double& price, int32_t& priceType, int32_t* rateId, std::wstring& provider,
                              const std::wstring& ownProvider, bool faxOnly) = 0;

  // The price of a call of `duration` seconds over a rate (0: the default rate): the charge in the
  // currency and the charging interval in seconds. Forms as for GetBestProvider.
  virtual int GetCallPrice(int32_t rateId, const std::wstring& number, const Tools::STime& time, int32_t duration,
                           double& charge, double& chargingInterval, const std::wstring& areaCode,
                           const std::wstring& countryCode, const std::wstring& intCallPrefix,
                           int32_t ownRateId) = 0;
  virtual int GetCallPrice(int32_t rateId, const std::wstring& number, const Tools::STime& time, int32_t duration,
                           double& charge, double& chargingInterval, int32_t ownRateId) = 0;
  virtual int GetCallPrice(int32_t rateId, const std::wstring& number, const Tools::STime& time, int32_t duration,
                           double& charge, double& chargingInterval, const std::wstring& areaCode,
                           const std::wstring& countryCode, const std::wstring& intCallPrefix,
                           const std::wstring& ownProvider) = 0;
  virtual int GetCallPrice(int32_t rateId, const std::wstring& number, const Tools::STime& time, int32_t duration,
                           double& charge, double& chargingInterval, const std::wstring& ownProvider) = 0;

  // The rate table and the used flags. GetRate and GetRateUsage answer true when the rate is not
  // found (GetRate also while no library is loaded).
  virtual bool GetRate(int32_t rateId, SRate& rate) = 0;
  virtual int SetRatesUsage(const SRateUsage& usage) = 0;
  virtual int SetRateUsage(int32_t rateId, bool use) = 0;
  virtual int GetRatesUsage(SRateUsage& usage) = 0;
  virtual bool GetRateUsage(int32_t rateId, bool& used) = 0;
  // Every rate in use exactly when it needs no registration.
  virtual int SetDefaultRatesUsage() = 0;
  // The table itself, read without the lock: it is refilled only by a reload, and only the used flags
  // change in between.
  virtual const SRateTable& GetRates() const = 0;
  // The start of the call-by-call prefixes (the setting "LCRPrefix", "010" when empty).
  virtual const std::wstring& GetLcrPrefix() const = 0;
  // The currency of every price: empty until the library was first loaded.
  virtual const std::wstring& GetCurrency() const = 0;
  // Removes a known call-by-call prefix from the front of the number.
  virtual void StripProviderPrefix(std::wstring& number) = 0;
  // The modification time of the rate data: 0, or 1 when it was not read.
  virtual int GetRateDataTime(Tools::STime& time) const = 0;
};

}  // namespace LCR
