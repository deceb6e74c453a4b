// Scripts driving an automation object through the engine: each parameter kind, defaults filled,
// by-reference outputs and arrays back, For Each, default members, errors trapped and reported.
#include <gtest/gtest.h>

#include <string>

#include "EngineFixture.h"
#include "TestAutomation.h"
#include "com/ClassTable.h"
#include "vbscript/com/ComBinding.h"

namespace {

using ComTest::STestCall;
using Vbs::SEngine;

// The test object as an automation object without a table the engine could read: every argument
// goes to it by reference, as scripts pass variables.
class SPlainDispatch : public Com::SComObject<IDispatch> {
public:
  explicit SPlainDispatch(IDispatch* inner) : inner(inner) {}
  HRESULT GetTypeInfoCount(uint32_t* count) override { return Com::NoTypeInfoCount(count); }
  HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo** info) override { return Com::NoTypeInfo(info); }
  HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, uint32_t count, LCID lcid, DISPID* ids) override {
    return inner->GetIDsOfNames(iid, names, count, lcid, ids);
  }
  HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, uint32_t* argErr) override {
    return inner->Invoke(id, iid, lcid, flags, params, result, excepInfo, argErr);
  }

private:
  Com::SComPtr<IDispatch> inner;
};

class ScriptsDriveAutomation : public ::testing::Test {
protected:
  VbsTest::SEngineRun run;
  Com::SComPtr<STestCall> call = Com::MakeObject<STestCall>();
  Com::SComPtr<SPlainDispatch> plain = Com::MakeObject<SPlainDispatch>(call.Get());

  void SetUp() override {
    run.engine.AddNamedItem(L"PBXCall", Vbs::WrapDispatch(call.Get(), run.engine.Context()));
    run.engine.AddNamedItem(L"Plain", Vbs::WrapDispatch(plain.Get(), run.engine.Context()));
    static constexpr Com::SEnumMember kResult[] = {{L"PBXSuccess", 0}, {L"PBXCallTermNormalCallClearing", 3}};
    const Com::SEnumInfo enums[] = {Com::MakeEnumInfo(L"PBXResult", kResult)};
    run.engine.AddConstants(Vbs::EnumConstants(enums));
  }
  // Runs `body` as the body of Function F and gives CStr of its result ("error N" when it failed).
  std::wstring Eval(const std::wstring& body) {
    EXPECT_EQ(SEngine::EResult::Done, run.Run(L"Function F\n" + body + L"\nEnd Function\n")) << body.c_str();
    return run.Call(L"F");
  }
};

TEST_F(ScriptsDriveAutomation, DefaultsFillOmittedArguments) {
  struct Case {
    const wchar_t* body;
    const wchar_t* log;
  } cases[] = {
      {L"F = PBXCall.Terminate", L"Terminate(3)"},
      {L"F = PBXCall.Terminate(PBXSuccess)", L"Terminate(0)"},
      {L"PBXCall.Hold", L"Hold()"},
      {L"F = PBXCall.GetString(12)", L"GetString(12:0,0,0,0)"},
      {L"F = PBXCall.GetString(12, , \"b\")", L"GetString(12:0,b,0,0)"},
      {L"Dim d : PBXCall.ConnectToEx \"100\", 20, True, \"tone\", \"#\", d", L"ConnectToEx(100, 20, -1, tone, #, :0, 4294967295)"},
      {L"PBXCall.PlayMessage \"a.wav\", \"2\"", L"PlayMessage(a.wav, 2, 1, 0:3)"},
      {L"PBXCall.RecordMessage 1.5", L"RecordMessage(1.5:5)"},
  };
  for (const Case& c : cases) {
    Eval(c.body);
    EXPECT_EQ(call->log, c.log) << c.body;
  }
  EXPECT_EQ(Eval(L"F = PBXCall.GetString(1, True)"), L"1:True,0,0,0");
  EXPECT_EQ(Eval(L"F = TypeName(PBXCall.Terminate())"), L"Long");
}

TEST_F(ScriptsDriveAutomation, ByReferenceOutputsComeBack) {
  EXPECT_EQ(Eval(L"Dim d : d = \"x\"\nPBXCall.ConnectToEx \"100\", 0, 0, \"\", \"\", d\nF = d & TypeName(d)"),
            L"5String");
  // In parentheses the argument is a copy.
  EXPECT_EQ(Eval(L"Dim d : d = \"x\"\nPBXCall.ConnectToEx \"100\", 0, 0, \"\", \"\", (d)\nF = d"), L"x");
  EXPECT_EQ(Eval(L"Dim a(1) : a(1) = 7\nPBXCall.ConnectToEx \"100\", 0, 0, \"\", \"\", a(1)\nF = a(1)"), L"5");
}

TEST_F(ScriptsDriveAutomation, ArraysGoByReferenceWhereVariablesDo) {
  const std::wstring fill = L"Sub FillOf(x) : PBXCall.FillArray x : End Sub\n";
  struct Case {
    const wchar_t* body;
    const wchar_t* result;
  } cases[] = {
      // A fixed-size array by reference is a reference to the array itself, a dynamic one the array;
      // in parentheses either is a copy.
      {L"Dim a(2) : F = PBXCall.ArrayKind(a) & a(0)", L"600Cseen"},
      {L"ReDim a(2) : F = PBXCall.ArrayKind(a) & a(0)", L"200Cseen"},
      {L"Dim a(2) : F = PBXCall.ArrayKind((a)) & IsEmpty(a(0))", L"200CTrue"},
      {L"Dim a(2) : F = Plain.ArrayKind(a) & a(0)", L"600Cseen"},
      {L"F = PBXCall.ArrayKind(Array(1, 2))", L"200C"},
      // Changes in place come back, through a table or without, and through a parameter by reference.
      {L"Dim a(2) : PBXCall.FillArray a : F = Join(a, \",\")", L"0,10,20"},
      {L"Dim a(1, 1) : F = PBXCall.FillArray(a) & \":\" & a(1, 0) & a(0, 1)", L"4:1020"},
      {L"ReDim a(2) : PBXCall.FillArray a : F = Join(a, \",\")", L"0,10,20"},
      {L"Dim a(2) : Plain.FillArray a : F = Join(a, \",\")", L"0,10,20"},
      {L"ReDim a(2) : Plain.FillArray a : F = Join(a, \",\")", L"0,10,20"},
      {L"Dim a(1) : FillOf a : F = Join(a, \",\")", L"0,10"},
      {L"Dim a(2) : PBXCall.FillArray (a) : F = Join(a, \",\")", L",,"},
      {L"Dim a(2) : Call PBXCall.FillArray((a)) : F = Join(a, \",\")", L",,"},
      // A fixed-size array keeps its size: the host can neither change nor replace it.
      {L"Dim a(2) : PBXCall.GrowArray a, 2", L"error 10"},
      {L"Dim a(2) : Plain.GrowArray a, 2", L"error 10"},
      {L"Dim a(1) : PBXCall.ReplaceArray a", L"error 10"},
      {L"Dim a(2) : a(1) = \"kept\"\nOn Error Resume Next\nPBXCall.GrowArray a, 2\nF = Err.Number & UBound(a) & a(1)",
       L"102kept"},
      {L"ReDim a(2) : a(2) = 5 : PBXCall.GrowArray a, 2 : F = UBound(a) & a(2)", L"45"},
      {L"ReDim a(2) : PBXCall.ReplaceArray a : F = Join(a, \",\")", L"item0,item1"},
      {L"Dim a(2) : PBXCall.FillArray a\nReDim a(3)", L"error 10"},
      // A value written into the variable replaces it, as an assignment does.
      {L"Dim a(1) : PBXCall.ConnectToEx \"100\", 0, 0, \"\", \"\", a : F = a & TypeName(a)", L"5String"},
      // By value, and as a result.
      {L"Dim a(2) : a(0) = 1 : a(1) = \"2\" : a(2) = 3.5 : F = PBXCall.SumArray(a)", L"6.5"},
      {L"F = PBXCall.SumArray(Array(1, 2)) + PBXCall.SumArray()", L"3"},
      {L"Dim r : r = PBXCall.MakeArray(3) : F = TypeName(r) & UBound(r) & r(2)", L"Variant()2item2"},
      {L"PBXCall.SumArray \"x\"", L"error 13"},
      {L"Dim e : PBXCall.FillArray e", L"error 13"},
  };
  run.Run(fill);
  for (const Case& c : cases) EXPECT_EQ(Eval(c.body), c.result) << c.body;
}

TEST_F(ScriptsDriveAutomation, PropertiesCollectionsAndForEach) {
  EXPECT_EQ(Eval(L"PBXCall.CallingPartyNumber = 4711\nF = PBXCall.CallingPartyNumber & TypeName(PBXCall.CallingPartyNumber)"),
            L"4711String");
  EXPECT_EQ(Eval(L"Dim x, s\nFor Each x In PBXCall.Digits\n s = s & x & \",\"\nNext\nF = s"), L"1,two,3.5,");
  EXPECT_EQ(Eval(L"F = PBXCall.Digits(1) & PBXCall.Digits.Count"), L"two3");
  EXPECT_EQ(Eval(L"Dim c : Set c = PBXCall.Digits\nF = TypeName(c) & (c Is c) & c(2)"), L"TestCollectionTrue3.5");
  EXPECT_EQ(Eval(L"PBXCall.CLIMode = \"3\"\nF = PBXCall.IsInternal"), L"1");
  EXPECT_EQ(call->cliMode, 3);
}

TEST_F(ScriptsDriveAutomation, ErrorsAreTrappedOrReported) {
  EXPECT_EQ(Eval(L"On Error Resume Next\nPBXCall.Fail\nF = Err.Number & \"|\" & Err.Description"),
            L"-2147467259|Unspecified error");
  EXPECT_EQ(Eval(L"On Error Resume Next\nPBXCall.Raise \"no way\"\nF = Err.Number & \"|\" & Err.Description & \"|\" & Err.Source"),
            L"-2147024891|no way|TestCall");
  struct Case {
    const wchar_t* body;
    int number;
  } cases[] = {
      {L"PBXCall.Nonesuch", 438},
      {L"PBXCall.ConnectTo", 450},
      {L"PBXCall.ConnectTo \"x\", 1, 2", 450},
      {L"PBXCall.ConnectTo , 1", 449},
      {L"PBXCall.ConnectTo \"x\", \"soon\"", 13},
      {L"PBXCall.ConnectTo \"x\", 1E10", 6},
      {L"F = PBXCall.Digits(7)", 5},
      {L"PBXCall.IsInternal = 1", 438},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Eval(c.body), L"error " + std::to_wstring(c.number)) << c.body;
    ASSERT_FALSE(run.errors.empty());
    EXPECT_EQ(run.errors.back().line, 2u) << c.body;
  }
  // An HRESULT that is not the language's: its own number, the system's text.
  Eval(L"PBXCall.Fail");
  ASSERT_FALSE(run.errors.empty());
  EXPECT_EQ(run.errors.back().scode, E_FAIL);
  EXPECT_EQ(run.errors.back().description, L"Unspecified error");
}

TEST_F(ScriptsDriveAutomation, ScriptObjectsAndConstantsCrossTheBinding) {
  EXPECT_EQ(Eval(L"F = PBXCallTermNormalCallClearing"), L"3");
  run.Run(L"Class Owner\n Public Default Function Name : Name = \"owner\" : End Function\nEnd Class\n");
  Eval(L"Dim o : Set o = New Owner\nPBXCall.PlayMessage \"a.wav\", , , o");
  EXPECT_EQ(call->log, L"PlayMessage(a.wav, 0, 1, <object>)");
  // Where a text is declared, the object's default member gives it.
  Eval(L"Dim o : Set o = New Owner\nPBXCall.Hold o");
  EXPECT_EQ(call->log, L"Hold(owner)");
}

constexpr CLSID kScriptTestCall = Com::GuidLiteral("{7C2A9E41-0B3D-4E8F-A1C6-5D4E3F2A1B0C}");

TEST_F(ScriptsDriveAutomation, CreateObjectMakesRegisteredClassesBehindTheGate) {
  ASSERT_EQ(Com::RegisterInprocClass(kScriptTestCall, L"Tarvo.ScriptTestCall", &Com::CreateObjectInstance<STestCall>),
            S_OK);
  Vbs::AddComObjects(run.engine);
  EXPECT_EQ(Eval(L"Dim o : Set o = CreateObject(\"tarvo.scripttestcall\")\nF = TypeName(o) & o.Terminate(5) & o.Log"),
            L"TestCall0Terminate(5)");
  EXPECT_EQ(Eval(L"Set F = CreateObject(\"Tarvo.NoSuchClass\")"), L"error 429");
  run.engine.SetCreateObjectGate([](const std::wstring&) { return false; });
  EXPECT_EQ(Eval(L"Set F = CreateObject(\"Tarvo.ScriptTestCall\")"), L"error 429");
  Com::RevokeInprocClass(kScriptTestCall);
}

}  // namespace
