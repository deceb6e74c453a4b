// What built-ins need of the engine that runs them: the locale, the clock, the random-number state.
// One per engine (engines share nothing); the evaluator may derive from it to keep its own state.
#pragma once

#include <cstdint>
#include <functional>

#include "vbscript/Locale.h"

namespace Vbs {

class SRuntimeContext {
public:
  SRuntimeContext();
  virtual ~SRuntimeContext() = default;
  SRuntimeContext(const SRuntimeContext&) = default;
  SRuntimeContext& operator=(const SRuntimeContext&) = default;

  const SLocale& Locale() const { return *locale; }
  uint32_t LocaleId() const { return locale->lcid; }
  // Raises 5 for an id the table does not hold; the locale stays as it was.
  void SetLocale(uint32_t lcid);

  // The local time as a Date value (days since 30 Dec 1899, the fraction the time of day).
  // Tests set `clock` to a fixed time; unset means the system's local time.
  std::function<double()> clock;
  double Now() const;

  // The state of Rnd/Randomize: the 24-bit generator the language documents.
  uint32_t rndSeed = 0x50000;
  float lastRnd = 0.0f;

private:
  const SLocale* locale;
};

}  // namespace Vbs
