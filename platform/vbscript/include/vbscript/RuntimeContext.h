// What built-ins need of the engine that runs them: the locale, the clock, the random-number state.
// One per engine (engines share nothing); the evaluator may derive from it to keep its own state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "vbscript/Locale.h"

namespace Vbs {

class SRuntimeContext;

// What an object that may outlive the context keeps instead of a reference (an automation object
// holding a script object): `Get` answers null once the context is gone or its engine closed.
class SContextToken {
public:
  explicit SContextToken(SRuntimeContext* context) : context(context) {}
  SRuntimeContext* Get() const { return context.load(std::memory_order_acquire); }
  void Cut() { context.store(nullptr, std::memory_order_release); }

private:
  std::atomic<SRuntimeContext*> context;
};

class SRuntimeContext {
public:
  SRuntimeContext();
  virtual ~SRuntimeContext();
  // A copy is a context of its own, with its own token.
  SRuntimeContext(const SRuntimeContext& other);
  SRuntimeContext& operator=(const SRuntimeContext& other);

  const std::shared_ptr<SContextToken>& Token() const { return token; }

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

protected:
  // The context stops answering to its token (the engine closed); it cannot be undone.
  void CutToken() { token->Cut(); }

private:
  const SLocale* locale;
  std::shared_ptr<SContextToken> token;
};

}  // namespace Vbs
