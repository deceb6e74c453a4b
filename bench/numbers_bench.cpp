// Number-replacement rules: expanding a trunk range of 10,000 extensions (time, rules and heap
// growth), and converting numbers against the expanded set. Heap figures come from mallinfo2 and
// read 0 in sanitizer builds; measure them in a release build.
#include <benchmark/benchmark.h>

#include "BenchMain.h"
#include <malloc.h>

#include <cwchar>
#include <memory>
#include <string>

#include "config/NumberReplace.h"

namespace {

SNumReplData RangeData(int prefixes) {
  SNumReplData data;
  data.countryCode = L"49";
  data.areaCode = L"89";
  data.ranges.push_back({L"49", L"89", L"123", L"0000", L"9999"});
  for (int i = 0; i < prefixes; ++i) data.publicPrefixes.push_back(std::to_wstring(i));
  SNumReplRule in;
  in.pattern = L"[plap][sn][ext]";
  in.replacement = L"[ext]";
  data.deviceRules.lists[SNumReplRuleLists::InboundCalled].push_back(in);
  SNumReplRule out;
  out.pattern = L"[ext]";
  out.replacement = L"+[cc][ac][sn][ext]";
  data.deviceRules.lists[SNumReplRuleLists::OutboundCalling].push_back(out);
  return data;
}

size_t HeapInUse() { return mallinfo2().uordblks; }

// Arg: number of public access prefixes (each multiplies the inbound rules).
void BM_ExpandRangeOf10000(benchmark::State& state) {
  const SNumReplData data = RangeData(static_cast<int>(state.range(0)));
  size_t rules = 0;
  size_t heap = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = std::make_unique<SNumberRepl>(0, 0);
    const size_t before = HeapInUse();
    state.ResumeTiming();
    bool ok = engine->Init(data);
    state.PauseTiming();
    heap = HeapInUse() - before;
    rules = engine->GetRuleSet(SNumberRepl::WhichDevice, SNumberRepl::DirInbound, SNumberRepl::PartyCalled).size() +
            engine->GetRuleSet(SNumberRepl::WhichDevice, SNumberRepl::DirOutbound, SNumberRepl::PartyCalling).size();
    benchmark::DoNotOptimize(ok);
    engine.reset();
    state.ResumeTiming();
  }
  state.counters["rules"] = static_cast<double>(rules);
  state.counters["heap_bytes"] = static_cast<double>(heap);
  state.counters["bytes_per_rule"] = rules ? static_cast<double>(heap) / static_cast<double>(rules) : 0;
}
BENCHMARK(BM_ExpandRangeOf10000)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

// Arg: the extension converted; rules are tried in order, so 9999 walks the whole set.
void BM_ConvertAgainst10000Rules(benchmark::State& state) {
  SNumberRepl engine(0, 0);
  if (!engine.Init(RangeData(1))) {
    state.SkipWithError("Init failed");
    return;
  }
  wchar_t ext[8];
  swprintf(ext, 8, L"%04d", static_cast<int>(state.range(0)));
  const SNumReplNumber in(std::wstring(L"0123") + ext, NumReplTypeUnknown, NumReplPlanUnknown);
  for (auto _ : state) {
    SNumReplNumber out;
    auto r = engine.replace(in, out, SNumberRepl::WhichBoth, SNumberRepl::DirInbound, SNumberRepl::PartyCalled, L"", 0);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.text.data());
  }
}
BENCHMARK(BM_ConvertAgainst10000Rules)->Arg(0)->Arg(9999)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return TarvoBench::RunBenchmarks(argc, argv); }
