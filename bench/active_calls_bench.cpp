// The active-calls enumerator over 1,000 running calls: the CDR manager's snapshot copied into the
// enumerator's holder, then every element made (texts, names, charges, times) in chunks of 100.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "BenchMain.h"
#include "COM/ActiveCalls.h"
#include "Gatekeeper/CdrManager.h"
#include "seam/Services.h"

namespace {

void BM_EnumerateThousandActiveCalls(benchmark::State& state) {
  VkGk::SCDRManagerImpl cdrs(L"Tarvo bench");
  PBXCtl::PBXServices().cdrManager = &cdrs;
  std::vector<VkGk::SCDR*> calls;
  for (int i = 0; i < 1000; ++i) {
    VkGk::SCDR* cdr = nullptr;
    if (cdrs.CreateCDR(1, 1 + i % 50, &cdr, 0, nullptr) != 0) return state.SkipWithError("no record");
    cdr->SetOrigNumber(L"2" + std::to_wstring(i % 50));
    cdr->SetDestNumber(L"0891234" + std::to_wstring(i));
    cdr->SetOrigName(L"Caller " + std::to_wstring(i));
    cdr->SetDestName(L"Callee");
    cdr->SetCurrency(L"EUR");
    cdr->SetCosts(0.12 * i);
    cdr->SetStartTime(Tools::STime());
    calls.push_back(cdr);
  }
  std::vector<SClActiveCall7> chunk(100);
  for (auto _ : state) {
    Com::SComPtr<ICl7EnumActiveCalls> e;
    if (FAILED(AdminCom::CreateActiveCallsEnum(ICl7EnumActiveCalls::Iid, e.PutVoid()))) return state.SkipWithError("no enumerator");
    uint32_t fetched = 0, total = 0;
    HRESULT hr = S_OK;
    do {
      hr = e->Next(100, chunk.data(), &fetched);
      for (uint32_t i = 0; i < fetched; ++i) SClActiveCallsEnum::SClActiveCalls<VkGk::SCDR>::ClearElement(chunk[i]);
      total += fetched;
    } while (hr == S_OK);
    if (total != 1000) state.SkipWithError("lost calls");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  for (VkGk::SCDR* cdr : calls) cdrs.DeleteCDR(cdr);
  PBXCtl::PBXServices().cdrManager = nullptr;
}
BENCHMARK(BM_EnumerateThousandActiveCalls)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  TarvoBench::UseOwnHome("active_calls_bench");
  return TarvoBench::RunBenchmarks(argc, argv);
}
