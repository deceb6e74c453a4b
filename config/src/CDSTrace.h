// Trace helpers of the configuration-store cache.
#pragma once

#include <ostream>
#include <string>

#include "cds/ConfigStore.h"
#include "config/CDSManager.h"
#include "velklib/Trace.h"

namespace CDS::Detail {

// A wide text in a narrow trace line (UTF-8).
struct W {
  const std::wstring& s;
};
inline std::ostream& operator<<(std::ostream& o, const W& w) { return o << SConfigStore::ToUtf8(w.s); }

// Starts a continuation line of the current trace line.
struct Cont {
  const void* object;
};
inline std::ostream& operator<<(std::ostream& o, const Cont& c) { return Tools::TraceContinueLine(o, c.object); }

// A store exception as the printers of the cache write it.
struct Ex {
  const SConfigStore::CMException& e;
};
inline std::ostream& operator<<(std::ostream& o, const Ex& x) {
  if (auto* b = dynamic_cast<const SConfigStore::CMSBaseException*>(&x.e))
    WriteCMSBaseException(o, TraceModule(), *b);
  else
    WriteCMException(o, TraceModule(), x.e);
  return o;
}

// Name and id of an entry for traces; an empty entry gives 0 and "".
template <class E>
std::wstring NameOf(const E& e) {
  try {
    return e.IsNull() ? std::wstring() : e.get_Name();
  } catch (...) {
    return std::wstring();
  }
}

}  // namespace CDS::Detail

#define CDS_TRACE(level, name, message) \
  VK_TRACE((level), ::CDS::TraceModule(), this, 0, "SCDSManager::" name, message)
