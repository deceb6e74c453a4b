#include "CodecTrace.h"

#include "codecs/CodecTesting.h"

#include "velklib/Trace.h"

#include <atomic>

namespace Codecs {

namespace {
std::atomic<unsigned> g_module{0};
std::atomic<int> g_failAfter{-1};  // allocations still to succeed before one fails
}  // namespace

unsigned CodecTraceModule() {
  unsigned m = g_module.load(std::memory_order_relaxed);
  if (m == 0) {
    m = Tools::TraceRegisterModule("MSCodec   ", Tools::TraceError);
    g_module.store(m, std::memory_order_relaxed);
  }
  return m;
}

bool CodecAllocationAllowed() {
  int n = g_failAfter.load(std::memory_order_relaxed);
  while (n >= 0) {
    if (g_failAfter.compare_exchange_weak(n, n - 1)) return n != 0;
  }
  return true;
}

void CodecFailAllocationAfter(int skip) { g_failAfter.store(skip < 0 ? -1 : skip); }

}  // namespace Codecs
