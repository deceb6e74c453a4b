// The server's least-cost-routing object around the vendor's rate library: it loads and binds the
// library, keeps a rate table of its own with a prefix index, hands each query the caller's location
// and the own provider, enforces the server's rules (default rate, own rate, fax-only queries,
// too-short numbers), maps the library's codes onto LCR results, rewrites numbers and prices calls.
//
// One recursive lock serialises every operation that talks to the library, so that the location,
// preselection and usage changes of one query never mix with another's.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lcr/Lcr.h"
#include "lcrapi/LcrLibrary.h"
#include "velklib/Lock.h"

namespace LCR {

class SLcrImpl : public SLcr {
public:
  // `traceModule` 0: the object registers "SrvLCR    " itself.
  explicit SLcrImpl(unsigned traceModule);
  ~SLcrImpl() override;
  SLcrImpl(const SLcrImpl&) = delete;
  SLcrImpl& operator=(const SLcrImpl&) = delete;

  int SetLocation(const std::wstring& areaCode, const std::wstring& countryCode,
                  const std::wstring& intCallPrefix) override;
  int SetOwnProvider(const std::wstring& prefix) override;
  int SetDefaultRate(int32_t rateId) override;
  int32_t GetDefaultRate() const override { return m_DefaultRateId.load(); }

  int GetBestProvider(std::wstring& number, const Tools::STime& time, int32_t duration, int32_t order, double& price,
                      int32_t& priceType, int32_t* rateId, std::wstring& provider, const std::wstring& areaCode,
                      const std::wstring& countryCode, const std::wstring& intCallPrefix, int32_t ownRateId,
                      bool faxOnly) override;
  int GetBestProvider(std::wstring& number, const Tools::STime& time, int32_t duration, int32_t order, double& price,
                      int32_t& priceType, int32_t* rateId, std::wstring& provider, int32_t ownRateId,
                      bool faxOnly) override;
  int GetBestProvider(std::wstring& number, const Tools::STime& time, int32_t duration, int32_t order, double& price,
                      int32_t& priceType, int32_t* rateId, std::wstring& provider, const std::wstring& areaCode,
                      const std::wstring& countryCode, const std::wstring& intCallPrefix,
                      const std::wstring& ownProvider, bool faxOnly) override;
  int GetBestProvider(std::wstring& number, const Tools::STime& time, int32_t duration, int32_t order, double& price,
                      int32_t& priceType, int32_t* rateId, std::wstring& provider, const std::wstring& ownProvider,
                      bool faxOnly) override;

  int GetCallPrice(int32_t rateId, const std::wstring& number, const Tools::STime& time, int32_t duration,
                   double& charge, double& chargingInterval, const std::wstring& areaCode,
                   const std::wstring& countryCode, const std::wstring& intCallPrefix, int32_t ownRateId) override;
  int GetCallPrice(int32_t rateId, const std::wstring& number, const Tools::STime& time, int32_t duration,
                   double& charge, double& chargingInterval, int32_t ownRateId) override;
  int GetCallPrice(int32_t rateId, const std::wstring& number, const Tools::STime& time, int32_t duration,
                   double& charge, double& chargingInterval, const std::wstring& areaCode,
                   const std::wstring& countryCode, const std::wstring& intCallPrefix,
                   const std::wstring& ownProvider) override;
  int GetCallPrice(int32_t rateId, const std::wstring& number, const Tools::STime& time, int32_t duration,
                   double& charge, double& chargingInterval, const std::wstring& ownProvider) override;

  bool GetRate(int32_t rateId, SRate& rate) override;
  int SetRatesUsage(const SRateUsage& usage) override;
  int SetRateUsage(int32_t rateId, bool use) override;
  int GetRatesUsage(SRateUsage& usage) override;
  bool GetRateUsage(int32_t rateId, bool& used) override;
  int SetDefaultRatesUsage() override;
  const SRateTable& GetRates() const override { return m_Rates; }
  const std::wstring& GetLcrPrefix() const override { return m_LcrPrefix; }
  const std::wstring& GetCurrency() const override { return m_Currency; }
  void StripProviderPrefix(std::wstring& number) override;
  int GetRateDataTime(Tools::STime& time) const override;

  // Routing on or off; off at construction. Off, a query chooses no provider: it prices the call at
  // the own rate and leaves the number as it is.
  int EnableLcr();
  int DisableLcr();
  bool IsEnabled();

  // Loads "trilcrll.dll" from `folder` (a folder name that ends with a path separator), binds its ten
  // functions, initialises it and reads its provider list into the rate table: 0, 1, 5, 6 or the
  // mapped code of the library's initialisation. A library loaded before is unloaded first.
  int Init(const std::wstring& folder);
  // Frees the library; the rate table, the prefix index and the currency stay.
  int Unload();

  // The object's lock, for callers that keep several operations together (the configuration).
  Tools::SMutex& GetMutex() { return m_Mutex; }
  // The LCR result of a library error code.
  static int MapLibraryError(int code);

private:
  // A query or a usage call may talk to the library: it is loaded, fully bound and initialised.
  bool IsReady() const { return m_Library && m_Ready; }

  int InternalSetOwnProv(const std::wstring& prefix);
  int BestProviderByPrefix(std::wstring& number, const Tools::STime& time, int32_t duration, int32_t order,
                           double& price, int32_t& priceType, int32_t* rateId, std::wstring& provider,
                           const std::wstring* location, const std::wstring& ownProvider, bool faxOnly);
  int InternalGetBestProvider(std::wstring& number, const Tools::STime& time, int32_t duration, int32_t order,
                              double& price, int32_t& priceType, int32_t* rateId, bool faxOnly,
                              std::wstring& provider);
  int CallPriceByPrefix(int32_t rateId, const std::wstring& number, const Tools::STime& time, int32_t duration,
                        double& charge, double& chargingInterval, const std::wstring* location,
                        const std::wstring& ownProvider);
  int InternalGetCallPrice(int32_t rateId, const std::wstring& number, const Tools::STime& time, int32_t duration,
                           double& charge, double& chargingInterval);
  // Hands the location (given as three texts, or the stored one for null) to the library.
  int SendLocation(const std::wstring* location, const char* function, bool listValues);
  std::wstring OwnPrefixOfRate(int32_t rateId);
  void StripOwnProviderPrefix(std::wstring& number, const std::wstring& ownProvider);
  int LoadProviderInfo();
  void SwitchOffNonFaxProv();
  void ResetRateUsage();
  int GetRateName(int32_t rateId, SRate& rate, std::wstring& name);
  // The rates filed under a prefix, in the library's order.
  const std::vector<int32_t>& RatesWithPrefix(const std::wstring& prefix) const;

  std::unique_ptr<LcrApi::SLcrLibrary> m_Library;
  Tools::SMutex m_Mutex;
  std::wstring m_AreaCode, m_CountryCode, m_IntCallPrefix;
  std::wstring m_OwnProvider;
  int32_t m_OwnRateId = 0;
  std::wstring m_LcrPrefix;
  SRateTable m_Rates;
  // Every rate under its call-by-call prefix, in the order the library listed them; the keys in the
  // order they first came.
  std::unordered_map<std::wstring, std::vector<int32_t>> m_PrefixIndex;
  std::vector<std::wstring> m_PrefixOrder;
  LcrApi::SLcrEntryPoints m_Entry;
  std::wstring m_Currency;
  std::atomic<int32_t> m_DefaultRateId{0};
  bool m_Enabled = false;
  // Seconds since 1970 of the rate data file; -1 while not read.
  std::atomic<int64_t> m_RateDataTime{-1};
  bool m_Ready = false;
  unsigned m_TraceModule = 0;
};

// Creates the one object of the server (null when it cannot be allocated).
std::unique_ptr<SLcrImpl> CreateLcr(unsigned traceModule);

}  // namespace LCR
