// The queries: the best provider for a number, the price of a call, and the call-by-call prefixes of
// numbers.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "LcrInternal.h"
#include "lcr/LcrImpl.h"

namespace LCR {

using Internal::N;
using Internal::TraceTime;

namespace {

// The server's own code for a price it cannot use.
constexpr int kPriceError = -100;

// The library's location texts are at most ten characters long.
std::string LocationText(const std::wstring& text) {
  std::string narrow = N(text);
  if (narrow.size() > LcrApi::LocationChars) narrow.resize(LcrApi::LocationChars);
  return narrow;
}

bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// 0 for a usable price, else the library error code it stands for: a negative price is the library's
// error code (its whole part); a price that is no number, infinite, or negative without a whole part
// that names an error is no price at all.
int PriceErrorCode(double price) {
  if (!std::isfinite(price)) return kPriceError;
  if (price >= 0) return 0;
  if (price <= static_cast<double>(INT_MIN)) return kPriceError;
  const int code = static_cast<int>(price);
  return code == 0 ? kPriceError : code;
}

// The number, narrow, in the library's 40-byte buffer: at most 39 characters and the terminator.
void FillNumberBuffer(char (&buffer)[LcrApi::NumberBufferSize], const std::wstring& number) {
  const std::string narrow = N(number);
  const size_t length = std::min(narrow.size(), LcrApi::NumberBufferSize - 1);
  std::memcpy(buffer, narrow.data(), length);
  buffer[length] = '\0';
}

}  // namespace

// ---- provider query ---------------------------------------------------------------------------------

std::wstring SLcrImpl::OwnPrefixOfRate(int32_t rateId) {
  SRate rate;
  return GetRate(rateId, rate) ? std::wstring() : rate.m_Prefix;
}

int SLcrImpl::GetBestProvider(std::wstring& number, const Tools::STime& time, int32_t duration, int32_t order,
                              double& price, int32_t& priceType, int32_t* rateId, std::wstring& provider,
                              const std::wstring& areaCode, const std::wstring& countryCode,
                              const std::wstring& intCallPrefix, int32_t ownRateId, bool faxOnly) {
  return GetBestProvider(number, time, duration, order, price, priceType, rateId, provider, areaCode, countryCode,
                         intCallPrefix, OwnPrefixOfRate(ownRateId), faxOnly);
}

int SLcrImpl::GetBestProvider(std::wstring& number, const Tools::STime& time, int32_t duration, int32_t order,
                              double& price, int32_t& priceType, int32_t* rateId, std::wstring& provider,
                              int32_t ownRateId, bool faxOnly) {
  return GetBestProvider(number, time, duration, order, price, priceType, rateId, provider,
                         OwnPrefixOfRate(ownRateId), faxOnly);
}

int SLcrImpl::GetBestProvider(std::wstring& number, const Tools::STime& time, int32_t duration, int32_t order,
                              double& price, int32_t& priceType, int32_t* rateId, std::wstring& provider,
                              const std::wstring& areaCode, const std::wstring& countryCode,
                              const std::wstring& intCallPrefix, const std::wstring& ownProvider, bool faxOnly) {
  const std::wstring location[3] = {areaCode, countryCode, intCallPrefix};
  return BestProviderByPrefix(number, time, duration, order, price, priceType, rateId, provider, location,
                              ownProvider, faxOnly);
}

int SLcrImpl::GetBestProvider(std::wstring& number, const Tools::STime& time, int32_t duration, int32_t order,
                              double& price, int32_t& priceType, int32_t* rateId, std::wstring& provider,
                              const std::wstring& ownProvider, bool faxOnly) {
  return BestProviderByPrefix(number, time, duration, order, price, priceType, rateId, provider, nullptr,
                              ownProvider, faxOnly);
}

int SLcrImpl::SendLocation(const std::wstring* location, const char* function, bool listValues) {
  const std::wstring& area = location ? location[0] : m_AreaCode;
  const std::wstring& country = location ? location[1] : m_CountryCode;
  const std::wstring& international = location ? location[2] : m_IntCallPrefix;
  if (listValues)
    LCR_TRACE(Tools::TraceDebug, function,
              "() LCR module SetLocation" << Tools::TraceNewLine << "OwnAreaCode:    " << N(area)
                                          << Tools::TraceNewLine << "OwnCountryCode: " << N(country)
                                          << Tools::TraceNewLine << "IntCallPrefix:  " << N(international));
  const int code = m_Entry.setLocation(LocationText(area).c_str(), LocationText(country).c_str(),
                                       LocationText(international).c_str());
  if (code != 0) LCR_TRACE(Tools::TraceWarning, function, "() SetLocation failed, err " << code);
  return code;
}

int SLcrImpl::BestProviderByPrefix(std::wstring& number, const Tools::STime& time, int32_t duration, int32_t order,
                                   double& price, int32_t& priceType, int32_t* rateId, std::wstring& provider,
                                   const std::wstring* location, const std::wstring& ownProvider, bool faxOnly) {
  Tools::SWaitAndSignal lock(m_Mutex);
  const char* name = "SLcrImpl::GetBestProvider";
  if (!IsReady()) return Result::NoLibrary;
  if (const int code = SendLocation(location, name, false); code != 0) return MapLibraryError(code);
  if (const int result = InternalSetOwnProv(ownProvider); result != Result::Success) {
    LCR_TRACE(Tools::TraceWarning, name,
              (location ? "() SetOwnProvider failed, err " : "()  SetOwnProvider failed, err ") << result);
    return result;
  }
  const std::wstring given = number;
  const int result =
      InternalGetBestProvider(number, time, duration, order, price, priceType, rateId, faxOnly, provider);
  if (result == Result::Success) StripOwnProviderPrefix(number, ownProvider);
  const std::wstring& area = location ? location[0] : m_AreaCode;
  const std::wstring& country = location ? location[1] : m_CountryCode;
  const std::wstring& international = location ? location[2] : m_IntCallPrefix;
  LCR_TRACE(Tools::TraceInfo, name,
            "(" << N(given) << ", " << TraceTime(time) << ", " << duration << ", " << order << ", "
                << (faxOnly ? "fax only" : "") << (result == Result::Success ? ") for location " : ")  for location ")
                << N(international) << N(country) << "(" << N(area) << ")"
                << (result == Result::Success ? " returned " + N(number) : " failed, err " + std::to_string(result)));
  return result;
}

int SLcrImpl::InternalGetBestProvider(std::wstring& number, const Tools::STime& time, int32_t duration,
                                      int32_t order, double& price, int32_t& priceType, int32_t* rateId,
                                      bool faxOnly, std::wstring& provider) {
  const char* name = "SLcrImpl::InternalGetBestProvider";
  char buffer[LcrApi::NumberBufferSize];
  FillNumberBuffer(buffer, number);
  const std::string date = time.Format("ddMMyyyy");
  const std::string clock = time.Format("hhmmss");
  int code = 0;
  if (m_Enabled) {
    LCR_TRACE(Tools::TraceDebug, name,
              "() LCR module calling GetBestProvider with" << Tools::TraceNewLine << "Number:   " << buffer
                                                           << Tools::TraceNewLine << "Date:     " << date
                                                           << Tools::TraceNewLine << "Time:     " << clock
                                                           << Tools::TraceNewLine << "Duration: " << duration
                                                           << Tools::TraceNewLine << "Order:    " << order);
    if (faxOnly) SwitchOffNonFaxProv();
    code = m_Entry.getBestProvider(buffer, date.c_str(), clock.c_str(), duration, order, &price, &priceType);
    // The library's answer is read as a text, whether or not it terminated it.
    buffer[LcrApi::NumberBufferSize - 1] = '\0';
    if (code > 0 && PriceErrorCode(price) != 0) {
      LCR_TRACE(Tools::TraceWarning, name, "() LCR GetBestProvider returned an invalid price " << price);
      code = PriceErrorCode(price);
    }
    auto chosen = m_Rates.find(code);
    if (code > 0 && chosen != m_Rates.end() && code == m_DefaultRateId.load()) {
      LCR_TRACE(Tools::TraceInfo, name, "() LCR GetBestProvider returned default provider!");
      code = -5;
    } else {
      LCR_TRACE(Tools::TraceDebug, name,
                "() LCR GetBestProvider returned" << Tools::TraceNewLine << "Number:   " << buffer
                    << Tools::TraceNewLine << "Price:    " << price << Tools::TraceNewLine << "Rate:     " << code
                    << " " << (chosen == m_Rates.end() ? std::string() : N(chosen->second.m_Prefix))
                    << Tools::TraceNewLine << (priceType != 0 ? "per call" : "per minute"));
      provider = chosen == m_Rates.end() ? std::wstring() : chosen->second.m_Prefix;
    }
    if (faxOnly) ResetRateUsage();
  } else {
    code = m_OwnRateId;
    LCR_TRACE(Tools::TraceDebug, name,
              "() LCR module calling GetProviderPrice with" << Tools::TraceNewLine << "Rate:     " << code
                                                            << Tools::TraceNewLine << "Number:   " << buffer
                                                            << Tools::TraceNewLine << "Date:     " << date
                                                            << Tools::TraceNewLine << "Time:     " << clock
                                                            << Tools::TraceNewLine << "Duration: " << duration);
    double first = 0, following = 0, intervalPrice = 0, delta = 0;
    price = m_Entry.getProviderPrice(code, buffer, date.c_str(), clock.c_str(), duration, 0, &first, &following,
                                     &intervalPrice, &delta, &priceType);
    buffer[LcrApi::NumberBufferSize - 1] = '\0';
    LCR_TRACE(Tools::TraceDebug, name,
              "() LCR GetProviderPrice returned" << Tools::TraceNewLine << "Price:    " << price
                                                 << Tools::TraceNewLine << "I0:       " << first
                                                 << Tools::TraceNewLine << "IX:       " << following
                                                 << Tools::TraceNewLine << "IPrice:   " << intervalPrice
                                                 << Tools::TraceNewLine << "Delta:    " << delta);
    // A negative price is an error of the library, never a price to hand on.
    if (code > 0 && PriceErrorCode(price) != 0) code = PriceErrorCode(price);
  }
  if (code > 0) {
    number = Tools::ToWideString(buffer);
    if (rateId) *rateId = code;
    return Result::Success;
  }
  LCR_TRACE(Tools::TraceWarning, name, "() failed, err " << code);
  int result = code == 0 ? Result::NoResult : MapLibraryError(code);
  if (result == Result::NoResult &&
      ((StartsWith(number, L"0") && number.size() < 5) || (StartsWith(number, L"03") && number.size() < 6))) {
    LCR_TRACE(Tools::TraceDebug, name, "() workaround, returning 'AreaCodeIncomplete'");
    result = Result::AreaCodeIncomplete;
  }
  return result;
}

void SLcrImpl::StripOwnProviderPrefix(std::wstring& number, const std::wstring& ownProvider) {
  const std::wstring& prefix = ownProvider.empty() ? m_OwnProvider : ownProvider;
  if (!prefix.empty() && StartsWith(number, prefix)) number.erase(0, prefix.size());
}

// ---- price query ------------------------------------------------------------------------------------

int SLcrImpl::GetCallPrice(int32_t rateId, const std::wstring& number, const Tools::STime& time, int32_t duration,
                           double& charge, double& chargingInterval, const std::wstring& areaCode,
                           const std::wstring& countryCode, const std::wstring& intCallPrefix, int32_t ownRateId) {
  return GetCallPrice(rateId, number, time, duration, charge, chargingInterval, areaCode, countryCode, intCallPrefix,
                      OwnPrefixOfRate(ownRateId));
}

int SLcrImpl::GetCallPrice(int32_t rateId, const std::wstring& number, const Tools::STime& time, int32_t duration,
                           double& charge, double& chargingInterval, int32_t ownRateId) {
  return GetCallPrice(rateId, number, time, duration, charge, chargingInterval, OwnPrefixOfRate(ownRateId));
}

int SLcrImpl::GetCallPrice(int32_t rateId, const std::wstring& number, const Tools::STime& time, int32_t duration,
                           double& charge, double& chargingInterval, const std::wstring& areaCode,
                           const std::wstring& countryCode, const std::wstring& intCallPrefix,
                           const std::wstring& ownProvider) {
  const std::wstring location[3] = {areaCode, countryCode, intCallPrefix};
  return CallPriceByPrefix(rateId, number, time, duration, charge, chargingInterval, location, ownProvider);
}

int SLcrImpl::GetCallPrice(int32_t rateId, const std::wstring& number, const Tools::STime& time, int32_t duration,
                           double& charge, double& chargingInterval, const std::wstring& ownProvider) {
  return CallPriceByPrefix(rateId, number, time, duration, charge, chargingInterval, nullptr, ownProvider);
}

int SLcrImpl::CallPriceByPrefix(int32_t rateId, const std::wstring& number, const Tools::STime& time,
                                int32_t duration, double& charge, double& chargingInterval,
                                const std::wstring* location, const std::wstring& ownProvider) {
  Tools::SWaitAndSignal lock(m_Mutex);
  const char* name = "SLcrImpl::GetCallPrice";
  if (!IsReady()) return Result::NoLibrary;
  if (const int code = SendLocation(location, name, true); code != 0) return MapLibraryError(code);
  if (const int result = InternalSetOwnProv(ownProvider); result != Result::Success) {
    LCR_TRACE(Tools::TraceWarning, name, "() SetOwnProvider failed, err " << result);
    return result;
  }
  const int result = InternalGetCallPrice(rateId, number, time, duration, charge, chargingInterval);
  LCR_TRACE(Tools::TraceInfo, name,
            "(" << rateId << ", " << N(number) << ", " << TraceTime(time) << ", " << duration
                << (result == Result::Success ? ") returned " : ") failed, err ")
                << (result == Result::Success ? std::to_string(charge) : std::to_string(result)));
  return result;
}

int SLcrImpl::InternalGetCallPrice(int32_t rateId, const std::wstring& number, const Tools::STime& time,
                                   int32_t duration, double& charge, double& chargingInterval) {
  const char* name = "SLcrImpl::InternalGetCallPrice";
  std::wstring copy = number.substr(0, 35);
  StripProviderPrefix(copy);
  const std::string date = time.Format("ddMMyyyy");
  const std::string clock = time.Format("hhmmss");
  const int32_t rate = !m_Enabled ? m_OwnRateId : (rateId != 0 ? rateId : m_DefaultRateId.load());
  SRate record;
  std::wstring display;
  GetRateName(rate, record, display);
  LCR_TRACE(Tools::TraceDebug, name,
            "() LCR module calling GetProviderPrice with" << Tools::TraceNewLine << "Rate:     " << rate << " "
                << N(display) << Tools::TraceNewLine << "Number:   " << N(copy) << Tools::TraceNewLine
                << "Date:     " << date << Tools::TraceNewLine << "Time:     " << clock << Tools::TraceNewLine
                << "Duration: " << duration);
  double first = 0, following = 0, intervalPrice = 0, delta = 0;
  int32_t priceType = 0;
  const double price = m_Entry.getProviderPrice(rate, N(copy).c_str(), date.c_str(), clock.c_str(), duration, 0,
                                                &first, &following, &intervalPrice, &delta, &priceType);
  const int error = price > 999 ? kPriceError : PriceErrorCode(price);
  if (error != 0) {
    LCR_TRACE(Tools::TraceDebug, name, "() failed, err=" << MapLibraryError(error));
    return MapLibraryError(error);
  }
  LCR_TRACE(Tools::TraceDebug, name,
            "() LCR GetProviderPrice returned" << Tools::TraceNewLine << "Price:    " << price << Tools::TraceNewLine
                << "I0:       " << first << Tools::TraceNewLine << "IX:       " << following << Tools::TraceNewLine
                << "IPrice:   " << intervalPrice << Tools::TraceNewLine << "Delta:    " << delta
                << Tools::TraceNewLine << "Type:     " << priceType);
  const double seconds = duration;
  if (first == 0 || following == 0) {
    charge = std::ceil(seconds / 60) * price;
    chargingInterval = 60;
  } else if (seconds < first) {
    charge = first * price / 60;
    chargingInterval = first;
  } else {
    charge = first * price / 60 + std::ceil((seconds - first) / following) * following * price / 60;
    chargingInterval = following;
  }
  return Result::Success;
}

// ---- prefixes --------------------------------------------------------------------------------------

void SLcrImpl::StripProviderPrefix(std::wstring& number) {
  Tools::SWaitAndSignal lock(m_Mutex);
  if (!m_LcrPrefix.empty() && StartsWith(number, m_LcrPrefix)) {
    const size_t keyLength = number.size() >= 4 && number[3] == L'0' ? 6 : 5;
    if (number.size() >= keyLength && m_PrefixIndex.count(number.substr(0, keyLength)) != 0)
      number.erase(0, keyLength);
    return;
  }
  if (!StartsWith(number, L"01900")) return;
  for (const std::wstring& prefix : m_PrefixOrder) {
    if (!prefix.empty() && StartsWith(number, prefix)) {
      number.erase(0, prefix.size());
      return;
    }
  }
}

}  // namespace LCR
