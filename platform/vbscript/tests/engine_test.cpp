// The engine through its interface: expressions, syntax errors with their positions, the error
// record, named items and by-reference arguments, interruption, and engines side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <pthread.h>

#include "EngineFixture.h"
#include "vbscript/RuntimeError.h"

namespace {

using Vbs::SEngine;
using VbsTest::SEngineRun;

struct SExpressionCase {
  const wchar_t* expression;
  const wchar_t* value;     // CStr of the result in en-US
  const wchar_t* typeName;
};

TEST(Expressions, ValueAndSubtypeAsTheReferenceGives) {
  const SExpressionCase cases[] = {
      {L"CInt(2.5)", L"2", L"Integer"},
      {L"CInt(3.5)", L"4", L"Integer"},
      {L"DateAdd(\"m\", 1, #1/31/2020#)", L"2/29/2020", L"Date"},
      {L"1 + 2 * 3 ^ 2", L"19", L"Double"},
      {L"-2 ^ 2", L"4", L"Double"},
      {L"2 ^ -1", L"0.5", L"Double"},
      {L"7 \\ 2 Mod 3", L"0", L"Integer"},
      {L"10 Mod 3 + 1", L"2", L"Integer"},
      {L"32767 + 1", L"32768", L"Long"},
      {L"&HFFFF", L"-1", L"Integer"},
      {L"&H10000", L"65536", L"Long"},
      {L"&HFFFFFFFF", L"-1", L"Integer"},
      {L"\"a\" & 1 & Null", L"a1", L"String"},
      {L"Not 0", L"-1", L"Integer"},
      {L"True And Not False", L"True", L"Boolean"},
      {L"1 = 1 Or 1 / 1 = 2", L"True", L"Boolean"},
      {L"3 Xor 5", L"6", L"Integer"},
      {L"#2020-03-13 10:30#", L"3/13/2020 10:30:00 AM", L"Date"},
      {L"#10:30 PM#", L"10:30:00 PM", L"Date"},
      {L"1.5E3", L"1500", L"Double"},
      {L".5 + 1", L"1.5", L"Double"},
      {L"\"10\" + 5", L"15", L"Double"},
      {L"\"10\" & 5", L"105", L"String"},
      {L"Len(\"h\u00e4\U0001F600\")", L"3", L"Long"},
      {L"UBound(Array(1, 2, 3))", L"2", L"Long"},
      {L"IsEmpty(Empty) And IsNull(Null)", L"True", L"Boolean"},
      {L"TypeName(Nothing)", L"Nothing", L"String"},
      {L"(1 < 2) = True", L"True", L"Boolean"},
      {L"\"abc\" < \"abd\"", L"True", L"Boolean"},
      {L"Eval(\"1 + 1\")", L"2", L"Integer"},
  };
  for (const auto& c : cases) {
    SEngineRun run;
    std::wstring text = L"Function V : V = " + std::wstring(c.expression) + L" : End Function\n" +
                        L"Function T : T = TypeName(" + c.expression + L") : End Function\n";
    ASSERT_EQ(SEngine::EResult::Done, run.Run(text)) << c.expression;
    EXPECT_EQ(c.value, run.Call(L"V")) << c.expression;
    EXPECT_EQ(c.typeName, run.Call(L"t")) << c.expression;
  }
}

struct SSyntaxCase {
  const wchar_t* text;
  int number;
  uint32_t line;    // 1-based
  uint32_t column;  // 0-based
};

TEST(SyntaxErrors, NumberLineAndColumnOfTheBadToken) {
  const SSyntaxCase cases[] = {
      {L"x = ", 1023, 1, 4},
      {L"x = (1 + 2", 1006, 1, 10},
      {L"If x Then\n  y = 1\n", 1014, 3, 0},
      {L"If x Then\ny = 1\nEnd Sub", 1012, 3, 4},
      {L"For i = 1 10\nNext", 1013, 1, 10},
      {L"For i = 1 To 2\n", 1020, 2, 0},
      {L"Do\nx = 1\n", 1019, 3, 0},
      {L"While x\n", 1018, 2, 0},
      {L"Loop", 1038, 1, 0},
      {L"Next", 1055, 1, 0},
      {L"s = \"abc", 1033, 1, 4},
      {L"x = 1 2", 1025, 1, 6},
      {L"Dim 5", 1010, 1, 4},
      {L"Dim a(n)", 1026, 1, 6},
      {L"x = 1 $ 2", 1032, 1, 6},
      {L"Exit Do", 1039, 1, 0},
      {L"Sub A\nExit Function\nEnd Sub", 1039, 2, 0},
      {L"Select Case x\nx = 1\nEnd Select", 1021, 2, 0},
      {L"Const c = x", 1045, 1, 10},
      {L"f(1, 2)", 1044, 1, 0},
      {L"Class C\nProperty Let P\nEnd Property\nEnd Class", 1054, 2, 0},
      {L"Class C\nSub Class_Initialize(a)\nEnd Sub\nEnd Class", 1053, 2, 0},
      {L"Class C\nPublic Default Property Let P(v)\nEnd Property\nEnd Class", 1058, 2, 28},
      {L"Class C\nPrivate Default Function F\nEnd Function\nEnd Class", 1057, 2, 8},
      {L"Class C\nDim a\nDim a\nEnd Class", 1041, 3, 4},
      {L"Dim x : Dim x", 1041, 1, 12},
      {L"Dim p\nConst P = 1", 1041, 2, 6},
      {L"Sub A\nDim a, b\nDim B\nEnd Sub", 1041, 3, 4},
      {L"Sub A(v)\nDim v\nEnd Sub", 1041, 2, 4},
      {L"Property Get P\nEnd Property", 1048, 1, 0},
      {L"With x\n.a = 1\nEnd If", 1029, 3, 4},
      {L"x = #not a date#", 1002, 1, 4},
      {L"x = #1/2/2020", 1002, 1, 4},
      {L"x = Me", 1037, 1, 4},
      {L"On Error GoTo 10", 1002, 1, 14},
      {L"On Error GoTo 0.5", 1002, 1, 14},
      {L"Do Whilst x\nLoop", 1028, 1, 3},
      {L"x = &HFFFFFFFFF", 1031, 1, 4},
  };
  for (const auto& c : cases) {
    SEngineRun run;
    EXPECT_FALSE(run.engine.ParseScriptText(c.text, L"block")) << c.text;
    ASSERT_EQ(1u, run.errors.size()) << c.text;
    const Vbs::SErrorInfo& e = run.errors[0];
    EXPECT_EQ(c.number, e.number) << c.text;
    EXPECT_EQ(c.line, e.line) << c.text;
    EXPECT_EQ(c.column, e.column) << c.text;
    EXPECT_EQ(L"Microsoft VBScript compilation error", e.source);
    EXPECT_EQ(static_cast<int32_t>(0x800A0000u + c.number), e.scode);
    EXPECT_EQ(L"block", e.blockName);
  }
}

TEST(SyntaxErrors, NulOutsideAStringIsAnInvalidCharacter) {
  SEngineRun run;
  EXPECT_FALSE(run.engine.ParseScriptText(std::wstring(L"x = 1\0", 6), L"nul"));
  ASSERT_EQ(1u, run.errors.size());
  EXPECT_EQ(1032, run.errors[0].number);
  EXPECT_EQ(5u, run.errors[0].column);
  SEngineRun inString;
  EXPECT_EQ(SEngine::EResult::Done, inString.Run(std::wstring(L"Function L : L = Len(\"a\0b\") : End Function", 42)));
  EXPECT_EQ(L"3", inString.Call(L"L"));
}

TEST(SyntaxErrors, CarriageReturnAloneEndsALine) {
  SEngineRun run;
  EXPECT_FALSE(run.engine.ParseScriptText(L"x = 1\ry = (\rz = 2", L"cr"));
  ASSERT_EQ(1u, run.errors.size());
  EXPECT_EQ(1023u, static_cast<uint32_t>(run.errors[0].number));
  EXPECT_EQ(2u, run.errors[0].line);
  EXPECT_EQ(L"y = (", run.errors[0].lineText);
}

TEST(SyntaxErrors, DeepNestingIsRefusedNotACrash) {
  SEngineRun run;
  std::wstring text = L"x = " + std::wstring(10000, L'(') + L"1" + std::wstring(10000, L')');
  EXPECT_FALSE(run.engine.ParseScriptText(text, L"deep"));
  ASSERT_EQ(1u, run.errors.size());
  EXPECT_EQ(28, run.errors[0].number);

  SEngineRun blocks;
  std::wstring ifs;
  for (int i = 0; i < 5000; ++i) ifs += L"If x Then\n";
  EXPECT_FALSE(blocks.engine.ParseScriptText(ifs, L"deep"));
  ASSERT_EQ(1u, blocks.errors.size());
  EXPECT_EQ(28, blocks.errors[0].number);
}

TEST(SyntaxErrors, BadBlockLeavesNothingBehindAndOtherBlocksRun) {
  SEngineRun run;
  EXPECT_TRUE(run.engine.ParseScriptText(L"Function One : One = 1 : End Function", L"a"));
  EXPECT_FALSE(run.engine.ParseScriptText(L"Function Two : Two = 2 : End Function\nx = (", L"b"));
  EXPECT_EQ(SEngine::EResult::Done, run.engine.Start());
  EXPECT_EQ(L"1", run.Call(L"one"));
  EXPECT_EQ(SEngine::EResult::NotFound, run.engine.InvokeProcedure(L"Two"));
  // A block that names a class again is refused whole: its procedures before the class are not
  // left behind either (they would point into the refused block).
  EXPECT_TRUE(run.engine.ParseScriptText(L"Class C : End Class", L"c"));
  EXPECT_FALSE(run.engine.ParseScriptText(L"Function Three : Three = 3 : End Function\nClass C : End Class", L"d"));
  EXPECT_EQ(1041, run.errors.back().number);
  EXPECT_EQ(SEngine::EResult::NotFound, run.engine.InvokeProcedure(L"Three"));
}

TEST(RuntimeErrors, RecordCarriesNumberTextPositionAndLine) {
  SEngineRun run;
  EXPECT_EQ(SEngine::EResult::ErrorReported, run.Run(L"Dim a\n  a = 1 / 0\n"));
  ASSERT_EQ(1u, run.errors.size());
  const Vbs::SErrorInfo& e = run.errors[0];
  EXPECT_EQ(11, e.number);
  EXPECT_EQ(static_cast<int32_t>(0x800A000B), e.scode);
  EXPECT_EQ(11, e.code);
  EXPECT_EQ(L"Microsoft VBScript runtime error", e.source);
  EXPECT_EQ(L"Division by zero", e.description);
  EXPECT_EQ(L"test.vbs", e.blockName);
  EXPECT_EQ(2u, e.line);
  EXPECT_EQ(2u, e.column);
  EXPECT_EQ(L"  a = 1 / 0", e.lineText);
}

TEST(Engine, BlocksShareOneNamespaceAndRunInParseOrder) {
  SEngineRun run;
  ASSERT_TRUE(run.engine.ParseScriptText(L"Dim log : log = \"a\"", L"first"));
  ASSERT_TRUE(run.engine.ParseScriptText(L"log = log & \"b\" & Helper()", L"second"));
  ASSERT_TRUE(run.engine.ParseScriptText(L"Function Helper : Helper = \"c\" : End Function\n"
                                         L"Function Get : Get = log : End Function",
                                         L"third"));
  EXPECT_EQ(SEngine::EResult::Done, run.engine.Start());
  EXPECT_EQ(L"abc", run.Call(L"GET"));
}

TEST(Engine, OptionExplicitHoldsForItsOwnBlockOnly) {
  SEngineRun run;
  ASSERT_TRUE(run.engine.ParseScriptText(L"loose = 1\nSub Later : alsoLoose = 2 : End Sub", L"prelude"));
  ASSERT_TRUE(run.engine.ParseScriptText(L"Option Explicit\nDim strict\nstrict = loose\nLater\nundeclared = 3", L"script"));
  EXPECT_EQ(SEngine::EResult::ErrorReported, run.engine.Start());
  ASSERT_EQ(1u, run.errors.size());
  EXPECT_EQ(500, run.errors[0].number);
  EXPECT_EQ(L"script", run.errors[0].blockName);
  EXPECT_EQ(5u, run.errors[0].line);
}

TEST(Engine, ProceduresByNameWithArgumentsAndOutcomes) {
  SEngineRun run;
  ASSERT_EQ(SEngine::EResult::Done, run.Run(L"Function Add(a, b) : Add = a + b : End Function\n"
                                             L"Sub Fails : Err.Raise 5 : End Sub"));
  EXPECT_EQ(L"5", run.Call(L"add", {Vbs::SVariant::Long(2), Vbs::SVariant::Long(3)}));
  EXPECT_EQ(SEngine::EResult::NotFound, run.engine.InvokeProcedure(L"missing"));
  EXPECT_EQ(SEngine::EResult::ErrorReported, run.engine.InvokeProcedure(L"Fails"));
  EXPECT_EQ(5, run.errors.back().number);
  EXPECT_EQ(SEngine::EResult::ErrorReported, run.engine.InvokeProcedure(L"Add"));
  EXPECT_EQ(450, run.errors.back().number);
}

// A host object with one method that writes its by-reference argument and reads a property.
class SProbe : public Vbs::SHostObject {
public:
  int calls = 0;
  bool GetMemberId(std::wstring_view name, Vbs::DispId& id) override {
    std::wstring n(name);
    for (auto& c : n) c = static_cast<wchar_t>(std::towlower(c));
    if (n == L"fill") id = 1;
    else if (n == L"fail") id = 2;
    else return false;
    return true;
  }
  bool Invoke(Vbs::DispId id, unsigned, std::span<Vbs::SVariant* const> args, Vbs::SVariant* result,
              Vbs::SHostError& error) override {
    ++calls;
    if (id == 2) {
      error.scode = static_cast<int32_t>(0x80004005);
      error.source = L"Probe";
      error.description = L"probe failed";
      return false;
    }
    if (args.size() != 1) {
      error.scode = Vbs::VbsScode(450);
      return false;
    }
    *args[0] = Vbs::SVariant(L"filled");
    if (result) *result = Vbs::SVariant::Long(7);
    return true;
  }
};

TEST(NamedItems, AnyCaseByReferenceOutputsAndErrors) {
  SEngineRun run;
  auto* probe = new SProbe;
  run.engine.AddNamedItem(L"Probe", Vbs::SObjectRef(probe));
  ASSERT_EQ(SEngine::EResult::Done,
            run.Run(L"Dim a, b, r\n"
                    L"PROBE.Fill a\n"            // a plain variable goes by reference
                    L"probe.fill (b)\n"          // a parenthesised one as a copy
                    L"r = probe.Fill(x)\n"
                    L"On Error Resume Next\n"
                    L"probe.Fail\n"
                    L"Function Seen : Seen = a & \"|\" & b & \"|\" & r & \"|\" & Err.Number & \"|\" & Err.Source & \"|\" & Err.Description : End Function\n"));
  EXPECT_EQ(L"filled||7|-2147467259|Probe|probe failed", run.Call(L"Seen"));
  EXPECT_EQ(4, probe->calls);
}

TEST(NamedItems, ScriptCannotReplaceANamedItemOrConstant) {
  SEngineRun run;
  run.engine.AddNamedItem(L"Probe", Vbs::SObjectRef(new SProbe));
  run.engine.AddConstants({{L"PBXSuccess", Vbs::SVariant::Long(0)}, {L"PBXFailure", Vbs::SVariant::Long(1)}});
  ASSERT_EQ(SEngine::EResult::Done, run.Run(L"Function K : K = pbxfailure + PBXSuccess : End Function"));
  EXPECT_EQ(L"1", run.Call(L"K"));
  EXPECT_EQ(SEngine::EResult::ErrorReported, run.Run(L"PBXFailure = 5"));
  EXPECT_EQ(501, run.errors.back().number);
  EXPECT_EQ(SEngine::EResult::ErrorReported, run.Run(L"Set Probe = Nothing"));
  EXPECT_EQ(501, run.errors.back().number);
}

TEST(CreateObject, TheGateDecidesForTheLanguagesOwnCreateObject) {
  SEngineRun run;
  std::vector<std::wstring> asked;
  run.engine.SetCreateObjectGate([&](const std::wstring& progId) {
    asked.push_back(progId);
    return false;
  });
  ASSERT_EQ(SEngine::EResult::Done,
            run.Run(L"On Error Resume Next\nSet d = CreateObject(\"Scripting.Dictionary\")\n"
                    L"Function N : N = Err.Number : End Function"));
  EXPECT_EQ(L"429", run.Call(L"N"));
  ASSERT_EQ(1u, asked.size());
  EXPECT_EQ(L"Scripting.Dictionary", asked[0]);
}

TEST(CreateObject, FactoriesOfTheHostMakeObjectsTheGateAllows) {
  SEngineRun run;
  run.engine.SetCreateObjectGate([](const std::wstring& progId) { return progId == L"Test.Probe"; });
  run.engine.AddObjectFactory([](const std::wstring& progId) {
    return progId == L"Test.Probe" ? Vbs::SObjectRef(new SProbe) : Vbs::SObjectRef();
  });
  ASSERT_EQ(SEngine::EResult::Done,
            run.Run(L"Set p = CreateObject(\"Test.Probe\")\np.Fill v\nFunction V2 : V2 = v : End Function"));
  EXPECT_EQ(L"filled", run.Call(L"V2"));
}

// The loop ends soon after the interrupt. How soon is the engine's reaction plus the scheduler's, which
// a loaded machine can stretch to many milliseconds: the bound only tells an engine that reacts from
// one that runs on until something else stops it (the latency itself is a benchmark's matter).
TEST(Interrupt, AnotherThreadStopsABusyLoopThatResumeNextCannotCatch) {
  SEngineRun run;
  ASSERT_TRUE(run.engine.ParseScriptText(L"On Error Resume Next: Do: Loop", L"busy"));
  std::atomic<bool> running{false};
  std::chrono::steady_clock::time_point interruptedAt;
  std::thread stopper([&] {
    while (!running.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    interruptedAt = std::chrono::steady_clock::now();
    run.engine.Interrupt(0xC0DE);
  });
  running = true;
  SEngine::EResult result = run.engine.Start();
  auto stoppedAt = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_EQ(SEngine::EResult::Interrupted, result);
  ASSERT_EQ(1u, run.errors.size());
  EXPECT_EQ(0xC0DE, run.errors[0].scode);
  EXPECT_LT(stoppedAt - interruptedAt, std::chrono::seconds(2));
}

TEST(Interrupt, StopsRecursionAndHostCallsAndStaysStopped) {
  SEngineRun run;
  ASSERT_TRUE(run.engine.ParseScriptText(L"Sub R : On Error Resume Next : R : R : End Sub", L"rec"));
  ASSERT_EQ(SEngine::EResult::Done, run.engine.Start());
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    run.engine.Interrupt(static_cast<int32_t>(0x80004004));
  });
  EXPECT_EQ(SEngine::EResult::Interrupted, run.engine.InvokeProcedure(L"R"));
  stopper.join();
  EXPECT_EQ(SEngine::EResult::Interrupted, run.engine.InvokeProcedure(L"R"));
}

// Endless recursion on a thread with a small stack still ends in error 28.
TEST(Threads, RecursionOnASmallStackEndsInOutOfStackSpace) {
  struct SJob {
    int number = 0;
    static void* Run(void* self) {
      SEngineRun run;
      run.Run(L"Function F(n) : F = F(n + 1) + 1 : End Function\nx = F(0)");
      if (!run.errors.empty()) static_cast<SJob*>(self)->number = run.errors.back().number;
      return nullptr;
    }
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, &attr, &SJob::Run, &job));
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(28, job.number);
}

TEST(Threads, FiveHundredEnginesKeepTheirOwnLocales) {
  constexpr int kEngines = 500;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  threads.reserve(kEngines);
  for (int i = 0; i < kEngines; ++i) {
    threads.emplace_back([i, &wrong] {
      const bool german = i % 2 != 0;
      SEngineRun run;
      run.engine.SetLocale(german ? 1031 : 1033);
      if (run.Run(L"Function F(n) : Dim i, s : For i = 1 To n : s = CStr(i + 0.5) : Next : F = s : End Function") !=
          SEngine::EResult::Done) {
        ++wrong;
        return;
      }
      for (int k = 0; k < 5; ++k) {
        if (run.Call(L"F", {Vbs::SVariant::Long(20)}) != (german ? L"20,5" : L"20.5")) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
}

// Engines given the same block share its parse; what one engine learns of a name (its global, a
// built-in, a name the script later defines) must stay that engine's, in whatever order they run.
TEST(Engine, EnginesGivenTheSameBlockKeepTheirOwnNames) {
  const std::wstring text =
      L"Dim g : g = Seed * 10\n"
      L"Function F : F = g & \"|\" & Seed & \"|\" & Len(\"ab\") : End Function\n"
      L"Sub Shadow : ExecuteGlobal \"Function Len(x) : Len = -1 : End Function\" : End Sub\n"
      L"Function Bump : Execute \"g = g + 1\" : Bump = g : End Function\n"
      L"Sub Boom : g = 1 / 0 : End Sub\n";
  auto make = [&](int seed, const wchar_t* block) {
    auto run = std::make_unique<SEngineRun>();
    run->engine.AddConstants({{L"Seed", Vbs::SVariant::Long(seed)}});
    EXPECT_TRUE(run->engine.ParseScriptText(text, block));
    EXPECT_EQ(SEngine::EResult::Done, run->engine.Start());
    return run;
  };
  auto a = make(1, L"a.vbs");
  auto b = make(2, L"b.vbs");
  struct Step {
    SEngineRun* engine;
    const wchar_t* procedure;
    const wchar_t* result;
  };
  const Step steps[] = {
      {a.get(), L"F", L"10|1|2"},    {b.get(), L"F", L"20|2|2"},
      {a.get(), L"Shadow", L""},     {a.get(), L"F", L"10|1|-1"},  // a's own Len now
      {b.get(), L"F", L"20|2|2"},    {a.get(), L"Bump", L"11"},
      {b.get(), L"F", L"20|2|2"},    {b.get(), L"Bump", L"21"},
      {a.get(), L"F", L"11|1|-1"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.procedure);
    EXPECT_EQ(step.result, step.engine->Call(step.procedure));
  }
  // A run-time error names the block as this engine was given it.
  EXPECT_EQ(L"error 11", b->Call(L"Boom"));
  EXPECT_EQ(L"b.vbs", b->errors.back().blockName);
  // An engine that was there first may go; the others keep running the shared parse.
  a.reset();
  EXPECT_EQ(L"21|2|2", b->Call(L"F"));
  auto c = make(3, L"a.vbs");
  EXPECT_EQ(L"30|3|2", c->Call(L"F"));
}

TEST(Engine, CloseRunsClassTerminateAndLaterCallsDoNothing) {
  SEngineRun run;
  int terminated = 0;
  auto* probe = new SProbe;
  Vbs::SObjectRef keep(probe);
  run.engine.AddNamedItem(L"Probe", keep);
  ASSERT_EQ(SEngine::EResult::Done,
            run.Run(L"Class C : Sub Class_Terminate : Probe.Fill x : End Sub : End Class\n"
                    L"Dim keep : Set keep = New C"));
  EXPECT_EQ(0, probe->calls);
  run.engine.Close();
  terminated = probe->calls;
  EXPECT_EQ(1, terminated);
  EXPECT_EQ(SEngine::EResult::NotFound, run.engine.InvokeProcedure(L"anything"));
}

// A terminator that never ends is interrupted after the close's limit and the terminators after it
// stop at once; without one that hangs the terminators run whole.
TEST(Engine, CloseWithALimitStopsATerminatorThatNeverEnds) {
  const wchar_t* quick = L"Class Quick : Sub Class_Terminate : Probe.Fill x : End Sub : End Class\n";
  SEngineRun run;
  ASSERT_EQ(SEngine::EResult::Done,
            run.Run(L"Class Endless : Sub Class_Terminate : Do : Loop : End Sub : End Class\n"
                    L"Set b = New Endless : Set c = New Endless : Set d = New Endless"));
  const auto started = std::chrono::steady_clock::now();
  run.engine.Close(std::chrono::milliseconds(200));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(5)) << "one limit for all terminators";
  EXPECT_EQ(SEngine::EResult::NotFound, run.engine.InvokeProcedure(L"anything"));

  SEngineRun calm;
  auto* probe = new SProbe;
  Vbs::SObjectRef keep(probe);
  calm.engine.AddNamedItem(L"Probe", keep);
  ASSERT_EQ(SEngine::EResult::Done, calm.Run(std::wstring(quick) + L"Set a = New Quick : Set b = New Quick"));
  calm.engine.Close(std::chrono::milliseconds(200));
  EXPECT_EQ(2, probe->calls);
}

// Each node's release releases the next one: without a bound on the nesting a long list overflows
// the stack when its head goes, with or without Class_Terminate in the nodes.
TEST(Engine, ReleasingALongChainOfObjectsDoesNotExhaustTheStack) {
  SEngineRun run;
  ASSERT_EQ(SEngine::EResult::Done,
            run.Run(L"Class Node : Public NextNode : End Class\n"
                    L"Class Counted : Public NextNode : Sub Class_Terminate : gone = gone + 1 : End Sub : End Class\n"
                    L"Dim head, node, i, gone\n"
                    L"Function Build(cls, n)\n"
                    L"  Set head = Nothing\n"
                    L"  For i = 1 To n\n"
                    L"    If cls = 0 Then Set node = New Node Else Set node = New Counted\n"
                    L"    Set node.NextNode = head : Set head = node\n"
                    L"  Next\n"
                    L"  Set node = Nothing\n"
                    L"End Function\n"
                    L"Function ReleasePlain : Build 0, 100000 : Set head = Nothing : ReleasePlain = \"done\" : End Function\n"
                    L"Function ReleaseCounted : gone = 0 : Build 1, 10000 : Set head = Nothing : ReleaseCounted = gone : End Function\n"));
  EXPECT_EQ(L"done", run.Call(L"ReleasePlain"));
  EXPECT_EQ(L"10000", run.Call(L"ReleaseCounted"));
  // A chain still held when the engine closes goes the same way.
  ASSERT_EQ(L"", run.Call(L"Build", {Vbs::SVariant::Long(0), Vbs::SVariant::Long(100000)}));
  run.engine.Close();
  EXPECT_TRUE(run.errors.empty());
}

}  // namespace
