#include "CodecTrace.h"

#include "codecs/CodecTesting.h"

#include "velklib/Trace.h"

#include <atomic>

namespace Codecs {

namespace {
std::atomic<unsigned> g_module{0};
std::atomic<int> g_failAllocations{0};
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
  int n = g_failAllocations.load();
  while (n > 0) {
    if (g_failAllocations.compare_exchange_weak(n, n - 1)) return false;
  }
  return true;
}

void CodecFailAllocations(int count) { g_failAllocations.store(count < 0 ? 0 : count); }

}  // namespace Codecs
