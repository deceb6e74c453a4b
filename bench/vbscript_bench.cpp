// The script engine: statements per second in a loop-heavy script, and parsing a script of 5,000
// lines.
#include <benchmark/benchmark.h>

#include <string>

#include "BenchMain.h"
#include "vbscript/Engine.h"

namespace {

// Each turn of the loop runs four statements: three assignments and an If.
const wchar_t kLoopScript[] =
    L"Function Work(n)\n"
    L"  Dim i, a, b, c\n"
    L"  For i = 1 To n\n"
    L"    a = a + i Mod 7\n"
    L"    b = a * 2\n"
    L"    c = b - a\n"
    L"    If c > 100000 Then a = 0\n"
    L"  Next\n"
    L"  Work = c\n"
    L"End Function\n";

void BM_LoopStatements(benchmark::State& state) {
  Vbs::SEngine engine;
  engine.ParseScriptText(kLoopScript, L"loop.vbs");
  engine.Start();
  const long turns = state.range(0);
  for (auto _ : state) {
    Vbs::SVariant result;
    engine.InvokeProcedure(L"Work", {Vbs::SVariant::Long(static_cast<int32_t>(turns))}, &result);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * turns * 4);
  state.SetLabel("items = statements");
}
BENCHMARK(BM_LoopStatements)->Arg(100000)->Unit(benchmark::kMillisecond);

std::wstring FiveThousandLines() {
  std::wstring text = L"Option Explicit\nDim total\n";
  int lines = 2;
  for (int p = 0; lines < 5000; ++p) {
    std::wstring n = std::to_wstring(p);
    text += L"Function Step" + n + L"(a, ByVal b)\n"
            L"  Dim i, s\n"
            L"  s = \"step " + n + L"\" & a\n"
            L"  For i = 1 To b Step 2\n"
            L"    If i Mod 3 = 0 Then\n"
            L"      s = s & Mid(\"abcdef\", i Mod 5 + 1, 2)\n"
            L"    ElseIf i > 10 Then\n"
            L"      s = UCase(s)\n"
            L"    Else\n"
            L"      total = total + i * 2.5 - (a \\ 3)\n"
            L"    End If\n"
            L"  Next\n"
            L"  Select Case a\n"
            L"    Case 1, 2 : Step" + n + L" = s\n"
            L"    Case Else : Step" + n + L" = Len(s)\n"
            L"  End Select\n"
            L"End Function\n";
    lines += 17;
  }
  return text;
}

void BM_Parse5000Lines(benchmark::State& state) {
  const std::wstring text = FiveThousandLines();
  for (auto _ : state) {
    Vbs::SEngine engine;
    bool ok = engine.ParseScriptText(text, L"big.vbs");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations() * 5000);
  state.SetLabel("items = lines");
}
BENCHMARK(BM_Parse5000Lines)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return TarvoBench::RunBenchmarks(argc, argv); }
