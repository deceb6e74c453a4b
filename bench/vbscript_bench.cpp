// The script engine: statements per second in a loop-heavy script, parsing a script of 5,000 lines,
// the loops bench/vbscript_loops.py runs in python3 for comparison (a For loop, a Do While with an If,
// in a Function and as global code), text that grows by appending, and a routing script's text work.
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

// Calls `function` of `script` with the benchmark's argument n per iteration; items are n times
// `itemsPerTurn`.
void RunFunction(benchmark::State& state, const wchar_t* script, const wchar_t* function, long itemsPerTurn = 1) {
  Vbs::SEngine engine;
  engine.ParseScriptText(script, L"bench.vbs");
  engine.Start();
  const long turns = state.range(0);
  for (auto _ : state) {
    Vbs::SVariant result;
    if (engine.InvokeProcedure(function, {Vbs::SVariant::Long(static_cast<int32_t>(turns))}, &result) !=
        Vbs::SEngine::EResult::Done)
      state.SkipWithError("the script failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * turns * itemsPerTurn);
}

void BM_LoopStatements(benchmark::State& state) {
  RunFunction(state, kLoopScript, L"Work", 4);
  state.SetLabel("items = statements");
}
BENCHMARK(BM_LoopStatements)->Arg(100000)->Unit(benchmark::kMillisecond);

// The loops python3 runs in bench/vbscript_loops.py, written the same way.
const wchar_t kLoops[] =
    L"Function ForLoop(n)\n"
    L"  Dim i, total\n"
    L"  total = 0\n"
    L"  For i = 1 To n\n"
    L"    total = total + i\n"
    L"  Next\n"
    L"  ForLoop = total\n"
    L"End Function\n"
    L"Function DoWhileIf(n)\n"
    L"  Dim i, k\n"
    L"  i = 0 : k = 0\n"
    L"  Do While i < n\n"
    L"    i = i + 1\n"
    L"    If i Mod 3 = 0 Then k = k + 1\n"
    L"  Loop\n"
    L"  DoWhileIf = k\n"
    L"End Function\n"
    L"Function AppendCharacters(n)\n"
    L"  Dim i, s\n"
    L"  s = \"\"\n"
    L"  For i = 1 To n\n"
    L"    s = s & \"x\"\n"
    L"  Next\n"
    L"  AppendCharacters = Len(s)\n"
    L"End Function\n"
    L"Function AppendPieces(n)\n"
    L"  Dim i, s, piece\n"
    L"  s = \"\" : piece = String(100, \"x\")\n"
    L"  For i = 1 To n\n"
    L"    s = s & piece\n"
    L"  Next\n"
    L"  AppendPieces = Len(s)\n"
    L"End Function\n"
    L"Function LenOfLongText(n)\n"
    L"  Dim i, s, k\n"
    L"  s = String(100000, \"x\")\n"
    L"  For i = 1 To n\n"
    L"    k = Len(s)\n"
    L"  Next\n"
    L"  LenOfLongText = k\n"
    L"End Function\n";

// One Function of kLoops; items are the Function's turns.
void RunLoop(benchmark::State& state, const wchar_t* function) { RunFunction(state, kLoops, function); }

void BM_ForLoop(benchmark::State& state) { RunLoop(state, L"ForLoop"); }
BENCHMARK(BM_ForLoop)->Arg(1000000)->Unit(benchmark::kMillisecond);
void BM_DoWhileIf(benchmark::State& state) { RunLoop(state, L"DoWhileIf"); }
BENCHMARK(BM_DoWhileIf)->Arg(1000000)->Unit(benchmark::kMillisecond);
void BM_AppendCharacters(benchmark::State& state) { RunLoop(state, L"AppendCharacters"); }
BENCHMARK(BM_AppendCharacters)->Arg(40000)->Unit(benchmark::kMillisecond);
void BM_AppendPieces(benchmark::State& state) { RunLoop(state, L"AppendPieces"); }
BENCHMARK(BM_AppendPieces)->Arg(2000)->Unit(benchmark::kMillisecond);
void BM_LenOfLongText(benchmark::State& state) { RunLoop(state, L"LenOfLongText"); }
BENCHMARK(BM_LenOfLongText)->Arg(100000)->Unit(benchmark::kMillisecond);

// A routing script's text work: a dialled number taken from a list, cleaned of blanks and
// punctuation, an international prefix rewritten, a SIP address reduced to its user part, the
// target chosen by its length, a trace line built and compared without regard to case. Items are
// numbers routed.
const wchar_t kRoutingStrings[] =
    L"Function RouteCalls(n)\n"
    L"  Dim i, parts, dialled, digits, target, result, line, total\n"
    L"  parts = Split(\"100;+49 (89) 1234-567;0049891234567;sip:Alice@example.com;**21*200#\", \";\")\n"
    L"  total = 0\n"
    L"  For i = 1 To n\n"
    L"    dialled = parts(i Mod 5)\n"
    L"    digits = Replace(Replace(Replace(Replace(dialled, \" \", \"\"), \"(\", \"\"), \")\", \"\"), \"-\", \"\")\n"
    L"    If Left(digits, 1) = \"+\" Then digits = \"00\" & Mid(digits, 2)\n"
    L"    If InStr(1, digits, \"SIP:\", vbTextCompare) = 1 Then\n"
    L"      target = LCase(Mid(digits, 5, InStr(digits, \"@\") - 5))\n"
    L"    ElseIf Left(digits, 4) = \"0049\" Then\n"
    L"      target = \"0\" & Mid(digits, 5)\n"
    L"    Else\n"
    L"      target = digits\n"
    L"    End If\n"
    L"    Select Case Len(target)\n"
    L"      Case 3 : result = \"ext:\" & target\n"
    L"      Case Else : result = \"trunk:\" & UCase(target)\n"
    L"    End Select\n"
    L"    line = \"Call \" & i & \" to \" & result & \" (\" & Right(\"00000\" & CStr(i Mod 1000), 5) & \")\"\n"
    L"    If StrComp(Left(line, 4), \"CALL\", vbTextCompare) = 0 Then total = total + Len(line)\n"
    L"  Next\n"
    L"  RouteCalls = total\n"
    L"End Function\n";

void BM_RoutingStrings(benchmark::State& state) {
  RunFunction(state, kRoutingStrings, L"RouteCalls");
  state.SetLabel("items = numbers routed");
}
BENCHMARK(BM_RoutingStrings)->Arg(20000)->Unit(benchmark::kMillisecond);

// The same two loops as global code, run by Start on a fresh engine each time.
void RunGlobal(benchmark::State& state, const wchar_t* text) {
  for (auto _ : state) {
    Vbs::SEngine engine;
    engine.ParseScriptText(text, L"global.vbs");
    if (engine.Start() != Vbs::SEngine::EResult::Done) state.SkipWithError("the script failed");
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}

void BM_ForLoopGlobal(benchmark::State& state) {
  RunGlobal(state, L"Dim i, total\ntotal = 0\nFor i = 1 To 1000000\n  total = total + i\nNext\n");
}
BENCHMARK(BM_ForLoopGlobal)->Unit(benchmark::kMillisecond);
void BM_DoWhileIfGlobal(benchmark::State& state) {
  RunGlobal(state, L"Dim i, k\ni = 0 : k = 0\nDo While i < 1000000\n  i = i + 1\n  If i Mod 3 = 0 Then k = k + 1\nLoop\n");
}
BENCHMARK(BM_DoWhileIfGlobal)->Unit(benchmark::kMillisecond);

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
