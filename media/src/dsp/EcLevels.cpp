#include "media/dsp/EcLevels.h"

#include "media/MediaTrace.h"
#include "velklib/Trace.h"

#include <cmath>
#include <ostream>

namespace Media {

namespace {

struct Bins {
  uint32_t from;
  int shift;  // bin width 2^shift
  uint32_t to;
};
// Bins below 2^31 whose upper edge stands for every value inside them.
constexpr Bins kBins[] = {{256, 6, 16384}, {16384, 12, 1u << 20}, {1u << 20, 18, 1u << 26}, {1u << 26, 24, 1u << 31}};

struct PowerTables {
  int16_t small[256];
  int16_t binned[4][252];
  int16_t log2[256];
  PowerTables() {
    for (int v = 0; v < 256; ++v) small[v] = Db(v + 1.0);
    for (int b = 0; b < 4; ++b) {
      const uint32_t count = (kBins[b].to - kBins[b].from) >> kBins[b].shift;
      for (uint32_t k = 0; k < count && k < 252; ++k)
        binned[b][k] = Db(double(kBins[b].from) + double(k + 1) * double(1u << kBins[b].shift));
    }
    log2[0] = 0;
    for (int v = 1; v < 256; ++v) log2[v] = static_cast<int16_t>(std::lround(512.0 * std::log2(double(v))));
  }
  static int16_t Db(double u) { return static_cast<int16_t>(std::floor(2560.0 * std::log10(u))); }
};

const PowerTables& Tables() {
  static const PowerTables tables;
  return tables;
}

}  // namespace

int EcPowerToDb(uint32_t v) {
  const PowerTables& t = Tables();
  if (v < 256) return t.small[v];
  for (int b = 0; b < 4; ++b) {
    if (v < kBins[b].to) return t.binned[b][(v - kBins[b].from) >> kBins[b].shift];
  }
  return 32767;
}

int EcLog2(uint32_t v) {
  const PowerTables& t = Tables();
  int add = 0;
  while (v >= 256) {
    v >>= 8;
    add += 4096;
  }
  return t.log2[v] + add;
}

int EcEnergyToDb(uint32_t energy) {
  if (energy > (1u << 30)) return 0;
  const int x = EcPowerToDb(energy) - 23119;
  return x >= 0 ? x / 256 : -((-x + 255) / 256);
}

namespace {
template <typename... Ints>
void EcTraceLine(const void* instance, uint32_t traceId, const char* text, Ints... values) {
  const unsigned module = EchoTraceModule();
  if (!Tools::TraceTest(Tools::TraceInfo, module)) return;
  std::ostream* s = Tools::TraceBeginLine(Tools::TraceInfo, module, __FILE__, __LINE__);
  if (!s) return;
  Tools::TraceFuncHeader(*s, instance, traceId, "EC") << (text ? text : "");
  ((*s << ", " << values), ...);
  *s << '\n';
  s->flush();
  Tools::TraceEndLine();
}
}  // namespace

void EcTrace(const void* instance, uint32_t traceId, const char* text) { EcTraceLine(instance, traceId, text); }
void EcTrace1(const void* instance, uint32_t traceId, const char* text, int a) {
  EcTraceLine(instance, traceId, text, a);
}
void EcTrace2(const void* instance, uint32_t traceId, const char* text, int a, int b) {
  EcTraceLine(instance, traceId, text, a, b);
}
void EcTrace3(const void* instance, uint32_t traceId, const char* text, int a, int b, int c) {
  EcTraceLine(instance, traceId, text, a, b, c);
}
void EcTrace4(const void* instance, uint32_t traceId, const char* text, int a, int b, int c, int d) {
  EcTraceLine(instance, traceId, text, a, b, c, d);
}

}  // namespace Media
