#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "TestAutomation.h"
#include "com/ClassTable.h"
#include "com/SafeArray.h"
#include "vbscript/Engine.h"
#include "vbscript/RuntimeContext.h"
#include "vbscript/RuntimeError.h"
#include "vbscript/com/ComBinding.h"

namespace {

using ComTest::STestCall;
using Vbs::SHostError;
using Vbs::SHostObject;
using Vbs::SVariant;

SVariant Missing() { return SVariant::Error(DISP_E_PARAMNOTFOUND); }

class ComBinding : public ::testing::Test {
protected:
  Vbs::SRuntimeContext ctx;
  Com::SComPtr<STestCall> call = Com::MakeObject<STestCall>();
  Vbs::SObjectRef object = Vbs::WrapDispatch(call.Get(), ctx);
  SHostObject* host = object.As<SHostObject>();

  Vbs::DispId Id(const wchar_t* name) {
    Vbs::DispId id = Vbs::DispIdUnknown;
    EXPECT_TRUE(host->GetMemberId(name, id)) << Tools::ToNarrowString(name);
    return id;
  }
  // Calls with the arguments as cells, script order; the cells stay readable in `cells`.
  bool Call(SHostObject* target, Vbs::DispId id, unsigned kind, std::vector<SVariant>& cells, SVariant* result,
            SHostError& error) {
    std::vector<SVariant*> pointers;
    for (SVariant& cell : cells) pointers.push_back(&cell);
    return target->Invoke(id, kind, pointers, result, error);
  }
  bool Call(const wchar_t* name, unsigned kind, std::vector<SVariant> cells, SVariant* result, SHostError& error) {
    return Call(host, Id(name), kind, cells, result, error);
  }
};

TEST_F(ComBinding, ArgumentsFollowTheScriptsConversionsAndTheTablesDefaults) {
  struct Case {
    const wchar_t* name;
    std::vector<SVariant> args;
    const wchar_t* log;
  } cases[] = {
      {L"terminate", {}, L"Terminate(3)"},
      {L"Terminate", {SVariant::Double(2.5)}, L"Terminate(2)"},
      {L"Hold", {}, L"Hold()"},
      {L"GetString", {SVariant::Integer(7)}, L"GetString(7:0,0,0,0)"},
      {L"GetString", {SVariant(L"7"), SVariant::Boolean(true), Missing(), SVariant::Double(1.5)},
       L"GetString(7:True,0,1.5,0)"},
      {L"PlayMessage", {SVariant(L"a.wav")}, L"PlayMessage(a.wav, 0, 1, 0:3)"},
      {L"PlayMessage", {SVariant(L"a.wav"), Missing(), Missing(), SVariant::Integer(4)},
       L"PlayMessage(a.wav, 0, 1, 4:2)"},
      {L"RecordMessage", {SVariant(L"2.5")}, L"RecordMessage(2.5:5)"},
      {L"ConnectTo", {SVariant::Long(100), SVariant(L" 30 ")}, L"ConnectTo(100, 30)"},
  };
  for (Case& c : cases) {
    SHostError error;
    SVariant result;
    EXPECT_TRUE(Call(c.name, Vbs::InvokeMethod, c.args, &result, error)) << error.scode;
    EXPECT_EQ(call->log, c.log);
  }
  // CStr of a Boolean is the script's "True", not automation's "-1".
  SVariant result;
  SHostError error;
  ASSERT_TRUE(Call(L"GetString", Vbs::InvokeMethod | Vbs::InvokeGet, {SVariant::Long(1), SVariant::Boolean(false)},
                   &result, error));
  ASSERT_TRUE(result.IsString());
  EXPECT_EQ(result.StringValue(), L"1:False,0,0,0");
}

TEST_F(ComBinding, FailuresBecomeTheScriptsErrors) {
  Com::SComPtr<IDispatch> digits;
  ASSERT_EQ(call->get_Digits(digits.Put()), S_OK);
  Vbs::SObjectRef collection = Vbs::WrapDispatch(digits.Get(), ctx);
  struct Case {
    const wchar_t* name;
    std::vector<SVariant> args;
    int32_t scode;
    const wchar_t* description;  // empty: the engine fills in its own text for the number
  } cases[] = {
      {L"ConnectTo", {SVariant(L"x"), SVariant(L"soon")}, Vbs::VbsScode(13), L"Type mismatch"},
      {L"ConnectTo", {SVariant(L"x"), SVariant::Double(1e10)}, Vbs::VbsScode(6), L"Overflow"},
      {L"ConnectTo", {}, Vbs::VbsScode(450), L""},
      {L"ConnectTo", {SVariant(L"x"), SVariant::Long(1), SVariant::Long(2)}, Vbs::VbsScode(450), L""},
      {L"ConnectTo", {Missing(), SVariant::Long(1)}, Vbs::VbsScode(449), L""},
      {L"Fail", {}, E_FAIL, L"Unspecified error"},
      {L"Raise", {SVariant(L"not now")}, E_ACCESSDENIED, L"not now"},
  };
  for (Case& c : cases) {
    SHostError error;
    SVariant result;
    EXPECT_FALSE(Call(c.name, Vbs::InvokeMethod, c.args, &result, error)) << Tools::ToNarrowString(c.name);
    EXPECT_EQ(error.scode, c.scode) << Tools::ToNarrowString(c.name);
    EXPECT_EQ(error.description, c.description) << Tools::ToNarrowString(c.name);
  }
  SHostError error;
  std::vector<SVariant> none;
  EXPECT_FALSE(Call(host, 0x12345, Vbs::InvokeMethod, none, nullptr, error));
  EXPECT_EQ(error.scode, Vbs::VbsScode(438));
  Vbs::DispId id;
  EXPECT_FALSE(host->GetMemberId(L"NoSuchMember", id));
  // E_INVALIDARG from a member: 5.
  std::vector<SVariant> outside{SVariant::Long(9)};
  EXPECT_FALSE(Call(collection.As<SHostObject>(), Vbs::DispIdValue, Vbs::InvokeMethod | Vbs::InvokeGet, outside,
                    nullptr, error));
  EXPECT_EQ(error.scode, Vbs::VbsScode(5));
  // A described exception keeps the object's source.
  SVariant result;
  Call(L"Raise", Vbs::InvokeMethod, {SVariant(L"why")}, &result, error);
  EXPECT_EQ(error.source, L"TestCall");
}

TEST_F(ComBinding, ByReferenceArgumentsComeBackIntoTheScriptsVariable) {
  std::vector<SVariant> cells{SVariant(L"x"), SVariant::Long(0), SVariant::Long(0), SVariant(L""), SVariant(L""),
                              SVariant::Integer(1)};
  SHostError error;
  SVariant result;
  ASSERT_TRUE(Call(host, Id(L"ConnectToEx"), Vbs::InvokeMethod | Vbs::InvokeGet, cells, &result, error));
  EXPECT_EQ(call->log, L"ConnectToEx(x, 0, 0, , , 1:2, 4294967295)");
  ASSERT_TRUE(cells[5].IsString());
  EXPECT_EQ(cells[5].StringValue(), L"5");
  EXPECT_EQ(result.Type(), Vbs::EVarType::Long);
  EXPECT_EQ(result.IntValue(), ComTest::TestTimeout);
  // The other arguments were passed by value: untouched.
  EXPECT_EQ(cells[1].Type(), Vbs::EVarType::Long);
}

TEST_F(ComBinding, PropertiesDefaultMembersAndForEach) {
  SHostError error;
  std::vector<SVariant> value{SVariant::Double(4711)};
  ASSERT_TRUE(Call(host, Id(L"CallingPartyNumber"), Vbs::InvokePut, value, nullptr, error));
  EXPECT_EQ(call->callingNumber, L"4711");
  SVariant number;
  std::vector<SVariant> none;
  ASSERT_TRUE(Call(host, Id(L"CallingPartyNumber"), Vbs::InvokeGet, none, &number, error));
  EXPECT_EQ(number.StringValue(), L"4711");

  SVariant digits;
  ASSERT_TRUE(Call(host, Id(L"Digits"), Vbs::InvokeGet, none, &digits, error));
  ASSERT_TRUE(digits.IsObject());
  EXPECT_EQ(Vbs::TypeName(digits), L"TestCollection");
  auto* collection = digits.ObjectRef().As<SHostObject>();
  SVariant item;
  std::vector<SVariant> index{SVariant(L"1")};
  ASSERT_TRUE(Call(collection, Vbs::DispIdValue, Vbs::InvokeMethod | Vbs::InvokeGet, index, &item, error));
  EXPECT_EQ(item.StringValue(), L"two");
  // Its default member needs an index, so it has no plain value.
  EXPECT_THROW(collection->GetDefaultValue(item, ctx), Vbs::SRuntimeError);

  auto walk = collection->Enumerate(error);
  ASSERT_NE(walk, nullptr);
  std::vector<std::wstring> seen;
  while (walk->Next(item, error)) seen.push_back(item.DebugString());
  EXPECT_EQ(error.scode, 0);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], SVariant(L"two").DebugString());
  // An object without an enumerator is no collection.
  EXPECT_EQ(host->Enumerate(error), nullptr);
  EXPECT_EQ(error.scode, Vbs::VbsScode(438));
}

// A script object as automation sees it: a counter with a default member and a ByRef doubler.
class SScriptCounter : public SHostObject {
public:
  int calls = 0;
  bool GetMemberId(std::wstring_view name, Vbs::DispId& id) override {
    if (name == L"Double") return id = 1, true;
    if (name == L"Value") return id = 0, true;
    return false;
  }
  bool Invoke(Vbs::DispId id, unsigned, std::span<SVariant* const> args, SVariant* result, SHostError& error) override {
    ++calls;
    if (id == 1 && args.size() == 1) {
      *args[0] = SVariant::Long(static_cast<int32_t>(args[0]->IntValue() * 2));
      return true;
    }
    if (id == 0) {
      if (result) *result = SVariant(L"counter");
      return true;
    }
    error.scode = Vbs::VbsScode(438);
    return false;
  }
};

TEST_F(ComBinding, ValuesCrossBothWaysAndObjectsKeepTheirIdentity) {
  Vbs::SArray array({{1, 2}, {0, 3}});
  array.Items()[4] = SVariant(L"e");
  array.Items()[5] = SVariant::Date(43890.5);
  std::vector<SVariant> values{SVariant(), SVariant::Null(), SVariant::Integer(-3), SVariant::Long(70000),
                               SVariant::Single(1.5f), SVariant::Double(0.1), SVariant::CurrencyScaled(25000),
                               SVariant::Date(2.25), SVariant(L"text"), SVariant::Boolean(true), SVariant::Byte(200),
                               SVariant::Error(E_FAIL), object.Get() ? SVariant::Object(object) : SVariant(),
                               SVariant::FromArray(array)};
  for (const SVariant& value : values) {
    Com::SComVariant com;
    Vbs::ToComVariant(value, com, ctx);
    SVariant back = Vbs::FromComVariant(com, ctx);
    EXPECT_EQ(back.DebugString(), value.DebugString());
  }
  // An automation object goes out as itself and comes back as a wrapper of the same object.
  Com::SComVariant out;
  Vbs::ToComVariant(SVariant::Object(object), out, ctx);
  EXPECT_EQ(out.pdispVal, static_cast<IDispatch*>(call.Get()));
  SVariant again = Vbs::FromComVariant(out, ctx);
  EXPECT_EQ(again.ObjectRef().As<SHostObject>()->Identity(), host->Identity());

  // A script object goes out as an IDispatch and comes back as itself.
  auto* counter = new SScriptCounter;
  Vbs::SObjectRef counterRef(counter);
  Com::SComVariant dispatch;
  Vbs::ToComVariant(SVariant::Object(counterRef), dispatch, ctx);
  ASSERT_EQ(dispatch.vt, VT_DISPATCH);
  EXPECT_EQ(Vbs::FromComVariant(dispatch, ctx).ObjectRef().Get(), counter);
  Com::SComVariant text;
  ASSERT_EQ(VariantChangeType(&text, &dispatch, 0, VT_BSTR), S_OK);  // through its default member
  EXPECT_EQ(Com::BstrToWString(text.bstrVal), L"counter");
  LPOLESTR name[] = {const_cast<LPOLESTR>(L"Double")};
  DISPID id;
  ASSERT_EQ(dispatch.pdispVal->GetIDsOfNames(IID_NULL, name, 1, 0, &id), S_OK);
  Com::SComVariant cell(int32_t(21));
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_VARIANT;
  ref.pvarVal = &cell;
  DISPPARAMS params{&ref, nullptr, 1, 0};
  ASSERT_EQ(dispatch.pdispVal->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(cell.lVal, 42);
  EXPECT_EQ(dispatch.pdispVal->Invoke(7, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);

  // Unsigned values beyond Long become Double; types the language lacks raise 458.
  Com::SComVariant wide;
  wide.vt = VT_UI4, wide.ulVal = 0xFFFFFFFFu;
  EXPECT_EQ(Vbs::FromComVariant(wide, ctx).Type(), Vbs::EVarType::Double);
  Com::SComVariant odd;
  odd.vt = VT_DECIMAL;
  try {
    Vbs::FromComVariant(odd, ctx);
    ADD_FAILURE() << "no error";
  } catch (const Vbs::SRuntimeError& e) {
    EXPECT_EQ(e.Number(), 458);
  }
  odd.vt = VT_EMPTY;
}

// A script member that changes an array it is given: Set writes every element, Grow adds one.
class SScriptArrays : public SHostObject {
public:
  bool GetMemberId(std::wstring_view name, Vbs::DispId& id) override {
    if (name == L"Set") return id = 1, true;
    if (name == L"Grow") return id = 2, true;
    return false;
  }
  bool Invoke(Vbs::DispId id, unsigned, std::span<SVariant* const> args, SVariant*, SHostError&) override {
    Vbs::SArray& array = args[0]->MutableArray();
    if (id == 1) {
      for (SVariant& item : array.Items()) item = SVariant(L"set");
    } else {
      array.Redim({{0, static_cast<int32_t>(array.Size()) + 1}}, true);
    }
    return true;
  }
};

TEST_F(ComBinding, ArraysGivenToScriptMembersByReferenceComeBackInTheirPlace) {
  Vbs::SObjectRef arrays(new SScriptArrays);
  Com::SComVariant dispatch;
  Vbs::ToComVariant(SVariant::Object(arrays), dispatch, ctx);
  EXCEPINFO excep{};
  auto invoke = [&](const wchar_t* name, VARIANT& arg) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(dispatch.pdispVal->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    DISPPARAMS params{&arg, nullptr, 1, 0};
    Com::ClearExcepInfo(&excep);
    return dispatch.pdispVal->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, &excep, nullptr);
  };
  auto element = [](SAFEARRAY* array, int32_t at) {
    Com::SComVariant item;
    EXPECT_EQ(SafeArrayGetElement(array, &at, &item), S_OK);
    return item.vt == VT_BSTR ? Com::BstrToWString(item.bstrVal) : std::wstring(L"empty");
  };
  // A fixed-size array the engine passes: a reference to it, in a variable by reference.
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  SAFEARRAY* const first = array;
  array->fFeatures |= FADF_FIXEDSIZE;
  ASSERT_EQ(SafeArrayLock(array), S_OK);
  VARIANT reference;
  VariantInit(&reference);
  reference.vt = VT_BYREF | VT_ARRAY | VT_VARIANT;
  reference.pparray = &array;
  VARIANT variable;
  VariantInit(&variable);
  variable.vt = VT_BYREF | VT_VARIANT;
  variable.pvarVal = &reference;
  EXPECT_EQ(invoke(L"Set", variable), S_OK);
  EXPECT_EQ(array, first);
  EXPECT_EQ(reference.vt, VT_BYREF | VT_ARRAY | VT_VARIANT);
  EXPECT_EQ(element(array, 1), L"set");
  EXPECT_EQ(invoke(L"Grow", reference), DISP_E_EXCEPTION);  // its size stays
  EXPECT_EQ(excep.scode, Vbs::VbsScode(10));
  EXPECT_EQ(array, first);
  // Unlocked and not fixed, the longer array takes its place.
  ASSERT_EQ(SafeArrayUnlock(array), S_OK);
  array->fFeatures = static_cast<uint16_t>(array->fFeatures & ~FADF_FIXEDSIZE);
  EXPECT_EQ(invoke(L"Grow", reference), S_OK);
  int32_t upper = 0;
  ASSERT_EQ(SafeArrayGetUBound(array, 1, &upper), S_OK);
  EXPECT_EQ(upper, 2);
  EXPECT_EQ(element(array, 0), L"set");
  Com::ClearExcepInfo(&excep);
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);
}

TEST(ComBindingErrors, HResultsAndExceptionRecordsMapToScriptErrors) {
  struct Case {
    HRESULT hr;
    int32_t scode;
  } cases[] = {
      {DISP_E_MEMBERNOTFOUND, Vbs::VbsScode(438)}, {DISP_E_UNKNOWNNAME, Vbs::VbsScode(438)},
      {DISP_E_TYPEMISMATCH, Vbs::VbsScode(13)},    {DISP_E_PARAMNOTOPTIONAL, Vbs::VbsScode(449)},
      {DISP_E_BADPARAMCOUNT, Vbs::VbsScode(450)},  {E_INVALIDARG, Vbs::VbsScode(5)},
      {E_OUTOFMEMORY, Vbs::VbsScode(7)},           {DISP_E_OVERFLOW, Vbs::VbsScode(6)},
      {Vbs::VbsScode(91), Vbs::VbsScode(91)},      {E_NOTIMPL, E_NOTIMPL},
  };
  for (const Case& c : cases) EXPECT_EQ(Vbs::HostErrorFromHResult(c.hr).scode, c.scode) << std::hex << c.hr;
  EXPECT_EQ(Vbs::HostErrorFromHResult(E_NOTIMPL).description, L"Not implemented");

  EXCEPINFO info{};
  info.wCode = 1001;
  info.bstrDescription = SysAllocString(L"custom");
  info.bstrSource = SysAllocString(L"Maker");
  SHostError error = Vbs::HostErrorFromHResult(DISP_E_EXCEPTION, &info);
  EXPECT_EQ(error.scode, Vbs::VbsScode(1001));
  EXPECT_EQ(error.description, L"custom");
  EXPECT_EQ(error.source, L"Maker");
  Com::ClearExcepInfo(&info);
  info.scode = E_HANDLE;
  error = Vbs::HostErrorFromHResult(DISP_E_EXCEPTION, &info);
  EXPECT_EQ(error.scode, E_HANDLE);
  EXPECT_EQ(error.description, L"The handle is invalid.");
}

}  // namespace

namespace {

using ComTest::STestCall;

constexpr CLSID kTestCallClass = Com::GuidLiteral("{5B1E8C2D-3F4A-4B6C-9D7E-0A1B2C3D4E5F}");

TEST(ComBindingObjects, CreateObjectFindsClassesOfTheClassTableByProgId) {
  ASSERT_EQ(Com::RegisterInprocClass(kTestCallClass, L"Tarvo.TestCall", &Com::CreateObjectInstance<STestCall>), S_OK);
  Vbs::SRuntimeContext ctx;
  auto factory = Vbs::ComObjectFactory(ctx);
  Vbs::SObjectRef made = factory(L"tarvo.testcall");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->TypeName(), L"TestCall");
  EXPECT_FALSE(factory(L"Tarvo.NoSuchThing"));
  EXPECT_TRUE(Com::RevokeInprocClass(kTestCallClass));
  EXPECT_FALSE(factory(L"Tarvo.TestCall"));
}

TEST(ComBindingObjects, EnumerationsBecomeConstants) {
  static constexpr Com::SEnumMember kResult[] = {{L"PBXSuccess", 0}, {L"PBXFailure", 1}};
  static constexpr Com::SEnumMember kState[] = {{L"PhoneCallStateUnknown", -1}};
  const Com::SEnumInfo enums[] = {Com::MakeEnumInfo(L"PBXResult", kResult), Com::MakeEnumInfo(L"PhoneCallState", kState)};
  auto constants = Vbs::EnumConstants(enums);
  ASSERT_EQ(constants.size(), 3u);
  EXPECT_EQ(constants[1].first, L"PBXFailure");
  EXPECT_EQ(constants[2].second.Type(), Vbs::EVarType::Long);
  EXPECT_EQ(constants[2].second.IntValue(), -1);
}

// An automation object may keep a script object, or the script's wrapper of itself, after the
// engine is gone: calls then fail cleanly with 424 instead of reaching the freed engine.
TEST(ComBindingLifetime, ObjectsKeptPastTheirEngineAnswerObjectRequired) {
  auto run = std::make_unique<VbsTest::SEngineRun>();
  ASSERT_EQ(Vbs::SEngine::EResult::Done,
            run->Run(L"Class Owner : Public Function Twice(n) : Twice = n * 2 : End Function : End Class\n"
                     L"Function Make : Set Make = New Owner : End Function\n"));
  SVariant owner;
  ASSERT_EQ(Vbs::SEngine::EResult::Done, run->engine.InvokeProcedure(L"Make", {}, &owner));
  Com::SComVariant kept;
  Vbs::ToComVariant(owner, kept, run->engine.Context());
  const SVariant ownerKept = owner;
  ASSERT_EQ(ownerKept.ObjectRef().As<Vbs::SScriptObject>()->TypeName(), L"Owner");
  owner = SVariant();
  ASSERT_EQ(kept.vt, VT_DISPATCH);
  IDispatch* script = kept.pdispVal;
  LPOLESTR name[] = {const_cast<LPOLESTR>(L"Twice")};
  DISPID id = DISPID_UNKNOWN;
  ASSERT_EQ(script->GetIDsOfNames(IID_NULL, name, 1, 0, &id), S_OK);

  Com::SComPtr<STestCall> call = Com::MakeObject<STestCall>();
  SVariant wrapped = Vbs::FromComVariant(Com::SComVariant(static_cast<IDispatch*>(call.Get())), run->engine.Context());
  auto* host = wrapped.ObjectRef().As<SHostObject>();
  ASSERT_NE(host, nullptr);
  Vbs::DispId hold = Vbs::DispIdUnknown;
  ASSERT_TRUE(host->GetMemberId(L"Hold", hold));

  Com::SComVariant arg(int32_t(21));
  DISPPARAMS params{&arg, nullptr, 1, 0};
  Com::SComVariant result;
  ASSERT_EQ(script->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.lVal, 42);

  run.reset();  // closes and frees the engine
  // The class was the engine's: its name is not read from freed memory.
  EXPECT_EQ(ownerKept.ObjectRef().As<Vbs::SScriptObject>()->TypeName(), L"Object");
  EXCEPINFO excep{};
  EXPECT_EQ(script->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, &excep, nullptr), DISP_E_EXCEPTION);
  EXPECT_EQ(excep.scode, static_cast<int32_t>(0x800A01A8u));
  EXPECT_EQ(Com::BstrToWString(excep.bstrDescription), L"Object required");
  Com::ClearExcepInfo(&excep);
  EXPECT_EQ(script->GetIDsOfNames(IID_NULL, name, 1, 0, &id), DISP_E_UNKNOWNNAME);

  SHostError error;
  std::vector<SVariant*> none;
  EXPECT_FALSE(host->Invoke(hold, Vbs::InvokeMethod, none, nullptr, error));
  EXPECT_EQ(error.scode, static_cast<int32_t>(0x800A01A8u));
  EXPECT_FALSE(host->GetMemberId(L"Hold", hold));
  EXPECT_EQ(call->log, L"");
}

}  // namespace
