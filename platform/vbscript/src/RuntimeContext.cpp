#include "vbscript/RuntimeContext.h"

#include <chrono>
#include <ctime>

#include "vbscript/RuntimeError.h"

namespace Vbs {

SRuntimeContext::SRuntimeContext() : locale(&DefaultLocale()), token(std::make_shared<SContextToken>(this)) {}

SRuntimeContext::~SRuntimeContext() { token->Cut(); }

SRuntimeContext::SRuntimeContext(const SRuntimeContext& other)
    : clock(other.clock),
      rndSeed(other.rndSeed),
      lastRnd(other.lastRnd),
      locale(other.locale),
      token(std::make_shared<SContextToken>(this)) {}

SRuntimeContext& SRuntimeContext::operator=(const SRuntimeContext& other) {
  clock = other.clock;
  rndSeed = other.rndSeed;
  lastRnd = other.lastRnd;
  locale = other.locale;
  return *this;
}

void SRuntimeContext::SetLocale(uint32_t lcid) {
  const SLocale* found = FindLocale(lcid);
  if (!found) Raise(kErrInvalidCall);
  locale = found;
}

double SRuntimeContext::Now() const {
  if (clock) return clock();
  using namespace std::chrono;
  auto now = system_clock::now();
  time_t seconds = system_clock::to_time_t(now);
  auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  // Days from 30 Dec 1899 to the local calendar day, by the civil-from-days arithmetic.
  int y = local.tm_year + 1900;
  unsigned m = static_cast<unsigned>(local.tm_mon + 1);
  unsigned d = static_cast<unsigned>(local.tm_mday);
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long daysSince1970 = era * 146097L + static_cast<long>(doe) - 719468L;
  const double time = (local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + millis / 1000.0) / 86400.0;
  return static_cast<double>(daysSince1970 + 25569) + time;
}

}  // namespace Vbs
