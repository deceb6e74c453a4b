#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestAutomation.h"
#include "com/Dispatch.h"
#include "com/DispatchTable.h"
#include "com/SafeArray.h"

namespace {

using ComTest::STestCall;
using ComTest::STestCollection;

VARIANT Missing() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ERROR;
  v.scode = DISP_E_PARAMNOTFOUND;
  return v;
}

VARIANT Ref(VARIANT& target) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BYREF | VT_VARIANT;
  v.pvarVal = &target;
  return v;
}

struct SCall {
  HRESULT hr = S_OK;
  Com::SComVariant result;
  EXCEPINFO excep{};
  uint32_t argErr = UINT32_MAX;
  ~SCall() { Com::ClearExcepInfo(&excep); }
};

// Calls a member by name with the arguments in the order a script writes them (the copies are
// shallow: the caller keeps what they own).
void Call(IDispatch* object, const wchar_t* name, uint16_t flags, std::vector<VARIANT> args, SCall& call) {
  DISPID id = DISPID_UNKNOWN;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  call.result.Clear();  // Invoke takes the result slot as empty
  Com::ClearExcepInfo(&call.excep);
  call.hr = object->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
  if (FAILED(call.hr)) return;
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS params{reversed.data(), nullptr, static_cast<uint32_t>(reversed.size()), 0};
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) params.rgdispidNamedArgs = &put, params.cNamedArgs = 1;
  call.hr = object->Invoke(id, IID_NULL, 0, flags, &params, &call.result, &call.excep, &call.argErr);
}

class DispatchTable : public ::testing::Test {
protected:
  Com::SComPtr<STestCall> object = Com::MakeObject<STestCall>();
  IDispatch* dispatch = object.Get();
};

TEST_F(DispatchTable, OmittedOptionalArgumentsTakeTheTableDefaults) {
  Com::SComVariant music(L"hold.wav"), number(int32_t(7)), owner(L"me");
  struct Case {
    const wchar_t* name;
    std::vector<VARIANT> args;
    const wchar_t* log;
  } cases[] = {
      {L"Terminate", {}, L"Terminate(3)"},
      {L"Terminate", {number}, L"Terminate(7)"},
      {L"Hold", {}, L"Hold()"},
      {L"Hold", {music}, L"Hold(hold.wav)"},
      {L"GetString", {number}, L"GetString(7:0,0,0,0)"},
      {L"GetString", {number, music, Missing(), number}, L"GetString(7:hold.wav,0,7,0)"},
      {L"PlayMessage", {music}, L"PlayMessage(hold.wav, 0, 1, 0:3)"},
      {L"PlayMessage", {music, Missing(), Missing(), owner}, L"PlayMessage(hold.wav, 0, 1, me:8)"},
      {L"ConnectTo", {music}, L"ConnectTo(hold.wav, 0)"},
  };
  for (Case& c : cases) {
    SCall call;
    Call(dispatch, c.name, DISPATCH_METHOD, c.args, call);
    EXPECT_EQ(call.hr, S_OK) << c.log;
    EXPECT_EQ(object->log, c.log);
  }
}

TEST_F(DispatchTable, ArgumentsAreConvertedToTheirDeclaredTypes) {
  Com::SComVariant text(L" 42 "), real(2.5), flag(true), fraction(L"1.5"), big(3.0e10), x(L"x"), soon(L"soon");
  SCall call;
  Call(dispatch, L"connectto", DISPATCH_METHOD, {real, text}, call);  // names without regard to case
  EXPECT_EQ(call.hr, S_OK);
  EXPECT_EQ(object->log, L"ConnectTo(2.5, 42)");
  EXPECT_EQ(call.result.vt, VT_I4);

  Call(dispatch, L"RecordMessage", DISPATCH_METHOD, {fraction}, call);
  EXPECT_EQ(object->log, L"RecordMessage(1.5:5)");
  Call(dispatch, L"Terminate", DISPATCH_METHOD | DISPATCH_PROPERTYGET, {real}, call);
  EXPECT_EQ(object->log, L"Terminate(2)");  // halves round to even
  Call(dispatch, L"Terminate", DISPATCH_METHOD, {flag}, call);
  EXPECT_EQ(object->log, L"Terminate(-1)");

  struct Bad {
    std::vector<VARIANT> args;
    HRESULT hr;
    uint32_t argErr;
  } bad[] = {
      {{x, soon}, DISP_E_TYPEMISMATCH, 0},
      {{x, big}, DISP_E_OVERFLOW, 0},
  };
  for (Bad& b : bad) {
    SCall failed;
    Call(dispatch, L"ConnectTo", DISPATCH_METHOD, b.args, failed);
    EXPECT_EQ(failed.hr, b.hr);
    EXPECT_EQ(failed.argErr, b.argErr);
  }
}

TEST_F(DispatchTable, CountsAndMissingArgumentsAreChecked) {
  Com::SComVariant one(int32_t(1));
  struct Case {
    const wchar_t* name;
    std::vector<VARIANT> args;
    HRESULT hr;
  } cases[] = {
      {L"ConnectTo", {}, DISP_E_BADPARAMCOUNT},                      // required argument left off
      {L"ConnectTo", {one, one, one}, DISP_E_BADPARAMCOUNT},         // one too many
      {L"ConnectTo", {Missing(), one}, DISP_E_PARAMNOTOPTIONAL},     // gap where one is required
      {L"IsInternal", {one}, DISP_E_BADPARAMCOUNT},
      {L"Nonesuch", {}, DISP_E_UNKNOWNNAME},
  };
  for (Case& c : cases) {
    SCall call;
    Call(dispatch, c.name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, c.args, call);
    EXPECT_EQ(call.hr, c.hr) << Tools::ToNarrowString(c.name) << " " << c.args.size();
  }
  EXPECT_EQ(dispatch->Invoke(0x12345, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  // A put-only property cannot be read, a get-only one not written.
  SCall call;
  Call(dispatch, L"CLIMode", DISPATCH_PROPERTYGET, {}, call);
  EXPECT_EQ(call.hr, DISP_E_MEMBERNOTFOUND);
  Call(dispatch, L"IsInternal", DISPATCH_PROPERTYPUT, {one}, call);
  EXPECT_EQ(call.hr, DISP_E_MEMBERNOTFOUND);
}

TEST_F(DispatchTable, PropertiesShareTheirIdForGetAndPut) {
  Com::SComVariant number(int32_t(4711)), mode(L"2");
  SCall call;
  Call(dispatch, L"CallingPartyNumber", DISPATCH_PROPERTYPUT, {number}, call);
  EXPECT_EQ(call.hr, S_OK);
  EXPECT_EQ(object->callingNumber, L"4711");
  Call(dispatch, L"CallingPartyNumber", DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, call);
  ASSERT_EQ(call.hr, S_OK);
  ASSERT_EQ(call.result.vt, VT_BSTR);
  EXPECT_EQ(Com::BstrToWString(call.result.bstrVal), L"4711");
  Call(dispatch, L"CLIMode", DISPATCH_PROPERTYPUT, {mode}, call);
  EXPECT_EQ(object->cliMode, 2);
  // A put without its value.
  DISPID id = 0x60020002;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &none, nullptr, nullptr, nullptr),
            DISP_E_PARAMNOTFOUND);
}

TEST_F(DispatchTable, ByReferenceVariantsComeBackChanged) {
  Com::SComVariant text(L"x"), zero(int32_t(0)), digit(L"old");
  SCall call;
  Call(dispatch, L"ConnectToEx", DISPATCH_METHOD, {text, zero, zero, text, text, Ref(digit)}, call);
  ASSERT_EQ(call.hr, S_OK);
  EXPECT_EQ(object->log, L"ConnectToEx(x, 0, 0, x, x, old:8, 4294967295)");
  ASSERT_EQ(digit.vt, VT_BSTR);
  EXPECT_EQ(Com::BstrToWString(digit.bstrVal), L"5");
  EXPECT_EQ(call.result.lVal, ComTest::TestTimeout);

  // A value where a reference is declared: the member works on a copy, the caller's value stays.
  Com::SComVariant value(L"kept");
  Call(dispatch, L"ConnectToEx", DISPATCH_METHOD, {text, zero, zero, text, text, value, zero}, call);
  EXPECT_EQ(call.hr, S_OK);
  EXPECT_EQ(Com::BstrToWString(value.bstrVal), L"kept");
}

// A vector of variants 0, 1, 2 ...
SAFEARRAY* Numbers(uint32_t count) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, count);
  for (int32_t i = 0; i < static_cast<int32_t>(count); ++i) {
    Com::SComVariant number(i);
    SafeArrayPutElement(array, &i, &number);
  }
  return array;
}

std::wstring Elements(SAFEARRAY* array) {
  if (!array) return L"none";
  std::wstring text;
  for (uint32_t i = 0; i < array->rgsabound[0].cElements; ++i) {
    Com::SComVariant item;
    VariantChangeType(&item, &static_cast<VARIANT*>(array->pvData)[i], 0, VT_BSTR);
    text += (i ? L"," : L"") + Com::BstrToWString(item.bstrVal);
  }
  return text;
}

TEST_F(DispatchTable, ArraysOfVariantsByReferenceByValueAndAsResults) {
  // How the caller passes its array: as a value, in a variable by reference, or as a reference to
  // the array itself (directly or in a variable: a fixed-size array a script passes).
  enum EForm { Value, InVariable, ArrayRef, ArrayRefInVariable };
  struct Case {
    const wchar_t* member;
    EForm form;
    bool locked;
    HRESULT hr;
    const wchar_t* log;
    const wchar_t* after;  // the caller's elements afterwards
  } cases[] = {
      {L"FillArray", Value, false, S_OK, L"FillArray(0..2)", L"0,1,2"},
      {L"FillArray", InVariable, false, S_OK, L"FillArray(0..2)", L"0,10,20"},
      {L"FillArray", ArrayRef, true, S_OK, L"FillArray(0..2)", L"0,10,20"},
      {L"FillArray", ArrayRefInVariable, true, S_OK, L"FillArray(0..2)", L"0,10,20"},
      {L"GrowArray", Value, false, S_OK, L"GrowArray(0..2)", L"0,1,2"},
      {L"GrowArray", InVariable, false, S_OK, L"GrowArray(0..2)", L"0,1,2,,"},
      {L"GrowArray", ArrayRefInVariable, true, DISP_E_ARRAYISLOCKED, L"GrowArray(0..2)", L"0,1,2"},
      {L"ReplaceArray", InVariable, false, S_OK, L"ReplaceArray(0..2)", L"item0,item1"},
      {L"ReplaceArray", ArrayRef, true, DISP_E_ARRAYISLOCKED, L"ReplaceArray(0..2)", L"0,1,2"},
      {L"SumArray", Value, false, S_OK, L"SumArray(0..2)", L"0,1,2"},
      {L"SumArray", InVariable, false, S_OK, L"SumArray(0..2)", L"0,1,2"},
      {L"SumArray", ArrayRefInVariable, true, S_OK, L"SumArray(0..2)", L"0,1,2"},
  };
  for (const Case& c : cases) {
    const std::string shown = Tools::ToNarrowString(c.member) + " form " + std::to_string(c.form);
    Com::SComVariant variable;
    variable.vt = VT_ARRAY | VT_VARIANT;
    variable.parray = Numbers(3);
    SAFEARRAY*& array = variable.parray;
    if (c.locked) {
      array->fFeatures |= FADF_FIXEDSIZE;
      SafeArrayLock(array);
    }
    VARIANT reference;  // VT_BYREF|VT_ARRAY|VT_VARIANT to the caller's array
    VariantInit(&reference);
    reference.vt = VT_BYREF | VT_ARRAY | VT_VARIANT;
    reference.pparray = &array;
    VARIANT arg = c.form == Value ? static_cast<VARIANT>(variable)
                  : c.form == InVariable ? Ref(variable)
                  : c.form == ArrayRef   ? reference
                                         : Ref(reference);
    std::vector<VARIANT> args{arg};
    Com::SComVariant two(int32_t(2));
    if (std::wstring(c.member) == L"GrowArray") args.push_back(two);
    SCall call;
    Call(dispatch, c.member, DISPATCH_METHOD, args, call);
    EXPECT_EQ(call.hr, c.hr) << shown;
    EXPECT_EQ(object->log, c.log) << shown;
    EXPECT_EQ(Elements(array), c.after) << shown;
    if (std::wstring(c.member) == L"SumArray") {
      EXPECT_EQ(call.result.vt, VT_R8) << shown;
      EXPECT_EQ(call.result.dblVal, 3.0) << shown;
      EXPECT_NE(object->seenArray, array) << shown;  // a copy
    }
    if (c.locked) SafeArrayUnlock(array);
  }

  // Something else where an array is declared, and an optional array left off.
  Com::SComVariant text(L"x"), texts;
  texts.vt = VT_ARRAY | VT_BSTR;
  texts.parray = SafeArrayCreateVector(VT_BSTR, 0, 1);
  for (const wchar_t* member : {L"FillArray", L"SumArray"}) {
    for (VARIANT* bad : {static_cast<VARIANT*>(&text), static_cast<VARIANT*>(&texts)}) {
      SCall call;
      Call(dispatch, member, DISPATCH_METHOD, {Ref(*bad)}, call);
      EXPECT_EQ(call.hr, DISP_E_TYPEMISMATCH) << Tools::ToNarrowString(member);
      EXPECT_EQ(call.argErr, 0u);
    }
  }
  SCall call;
  Call(dispatch, L"SumArray", DISPATCH_METHOD, {}, call);
  EXPECT_EQ(call.hr, S_OK);
  EXPECT_EQ(object->log, L"SumArray(none)");

  // An array as the result.
  Com::SComVariant three(int32_t(3));
  Call(dispatch, L"MakeArray", DISPATCH_METHOD | DISPATCH_PROPERTYGET, {three}, call);
  ASSERT_EQ(call.hr, S_OK);
  ASSERT_EQ(call.result.vt, VT_ARRAY | VT_VARIANT);
  EXPECT_EQ(Elements(call.result.parray), L"item0,item1,item2");
  Com::SComVariant negative(int32_t(-1));
  Call(dispatch, L"MakeArray", DISPATCH_METHOD, {negative}, call);
  EXPECT_EQ(call.hr, E_INVALIDARG);
  EXPECT_EQ(call.result.vt, VT_EMPTY);
}

TEST_F(DispatchTable, FailuresAndExceptionsReachTheCaller) {
  SCall call;
  Call(dispatch, L"Fail", DISPATCH_METHOD, {}, call);
  EXPECT_EQ(call.hr, E_FAIL);
  Com::SComVariant description(L"not allowed");
  Call(dispatch, L"Raise", DISPATCH_METHOD, {description}, call);
  EXPECT_EQ(call.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(call.excep.scode, E_ACCESSDENIED);
  EXPECT_EQ(Com::BstrToWString(call.excep.bstrDescription), L"not allowed");
  EXPECT_EQ(Com::BstrToWString(call.excep.bstrSource), L"TestCall");
}

TEST_F(DispatchTable, CollectionsHaveADefaultMemberAndAnEnumerator) {
  SCall call;
  Call(dispatch, L"Digits", DISPATCH_PROPERTYGET, {}, call);
  ASSERT_EQ(call.result.vt, VT_DISPATCH);
  IDispatch* digits = call.result.pdispVal;

  Com::SComVariant index(L"1");
  VARIANT args[] = {index};
  DISPPARAMS params{args, nullptr, 1, 0};
  Com::SComVariant item;
  ASSERT_EQ(digits->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params, &item, nullptr,
                           nullptr),
            S_OK);
  EXPECT_EQ(Com::BstrToWString(item.bstrVal), L"two");

  Com::SComVariant enumerator;
  ASSERT_EQ(digits->Invoke(DISPID_NEWENUM, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, nullptr, &enumerator,
                           nullptr, nullptr),
            S_OK);
  ASSERT_EQ(enumerator.vt, VT_UNKNOWN);
  Com::SComPtr<IEnumVARIANT> walk;
  ASSERT_EQ(enumerator.punkVal->QueryInterface(IID_IEnumVARIANT, walk.PutVoid()), S_OK);
  VARIANT got[4];
  uint32_t fetched = 0;
  EXPECT_EQ(walk->Next(4, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 3u);
  EXPECT_EQ(got[0].lVal, 1);
  EXPECT_EQ(got[2].dblVal, 3.5);
  for (uint32_t i = 0; i < fetched; ++i) VariantClear(&got[i]);
  Com::SComPtr<IEnumVARIANT> again;
  ASSERT_EQ(walk->Clone(again.Put()), S_OK);
  EXPECT_EQ(again->Next(1, got, nullptr), S_FALSE);  // the clone stands where the original stood
  EXPECT_EQ(walk->Reset(), S_OK);
  EXPECT_EQ(walk->Skip(2), S_OK);
  EXPECT_EQ(walk->Next(1, got, nullptr), S_OK);
  EXPECT_EQ(got[0].dblVal, 3.5);
}

TEST_F(DispatchTable, NamesAndDispatchInfo) {
  LPOLESTR names[] = {const_cast<LPOLESTR>(L"CONNECTTO"), const_cast<LPOLESTR>(L"ntimeout"),
                      const_cast<LPOLESTR>(L"nope")};
  DISPID ids[3];
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 3, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 0x6002000b);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], DISPID_UNKNOWN);

  Com::SComPtr<IProvideDispatchInfo> info;
  ASSERT_EQ(Com::SComPtr<IDispatch>(dispatch).As(info), S_OK);
  const Com::SMemberInfo* member = info->GetDispatchInfo()->FindName(L"connecttoex");
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->params[5].type, VT_BYREF | VT_VARIANT);
  Com::SComVariant allowed;
  ASSERT_EQ(Com::MakeParamDefault(member->params[6], &allowed), S_OK);
  EXPECT_EQ(allowed.vt, VT_UINT);
  EXPECT_EQ(allowed.ulVal, 0xFFFFFFFFu);
}

}  // namespace
