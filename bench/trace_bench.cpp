// Cost of one trace line: the lock-free level test when the module is below the line's level, and the
// whole line (header, function header, message, append under the lock) when it is not. The sink
// discards the text, so the figures leave out the file system.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <ostream>
#include <streambuf>

#include "velklib/Trace.h"

namespace {

class NullBuffer : public std::streambuf {
protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

NullBuffer g_nullBuffer;
std::ostream g_nullSink(&g_nullBuffer);

unsigned Module() {
  static const unsigned module = [] {
    Tools::TraceInit();
    Tools::TraceSetStream(&g_nullSink);
    return Tools::TraceRegisterModule("Bench     ", Tools::TraceInfo);
  }();
  return module;
}

void BM_TraceLineFiltered(benchmark::State& state) {
  const unsigned module = Module();
  int value = 0;
  for (auto _ : state) {
    VK_TRACE(Tools::TraceDebug, module, &value, 7, "SBench::Run", "() value " << value << " text");
    benchmark::DoNotOptimize(++value);
  }
}
BENCHMARK(BM_TraceLineFiltered);

void BM_TraceLineWritten(benchmark::State& state) {
  const unsigned module = Module();
  int value = 0;
  for (auto _ : state) {
    VK_TRACE(Tools::TraceInfo, module, &value, 7, "SBench::Run", "() value " << value << " text");
    benchmark::DoNotOptimize(++value);
  }
}
BENCHMARK(BM_TraceLineWritten)->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char** argv) { return TarvoBench::RunBenchmarks(argc, argv); }
