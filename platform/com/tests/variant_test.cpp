#include <gtest/gtest.h>

#include <string>

#include "TestAutomation.h"
#include "com/Dispatch.h"
#include "com/SafeArray.h"
#include "com/Variant.h"

namespace {

TEST(Bstr, KeepsItsLengthAndEmbeddedZeros) {
  const wchar_t text[] = {L'a', 0, L'b'};
  BSTR s = SysAllocStringLen(text, 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(SysStringByteLen(s), 3 * sizeof(wchar_t));
  EXPECT_EQ(s[3], 0);
  EXPECT_EQ(Com::BstrToWString(s), std::wstring(text, 3));
  SysFreeString(s);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);  // too long: refused, not wrapped
}

TEST(Variant, CopiesAreDeepAndByReferenceValuesAreFollowed) {
  Com::SComVariant text(L"hello");
  Com::SComVariant copy = text;
  ASSERT_NE(copy.bstrVal, text.bstrVal);
  EXPECT_EQ(Com::BstrToWString(copy.bstrVal), L"hello");

  auto object = Com::MakeObject<ComTest::STestCall>();
  {
    Com::SComVariant held(static_cast<IDispatch*>(object.Get()));
    Com::SComVariant again = held;
    EXPECT_EQ(object->GetRefCount(), 3u);
  }
  EXPECT_EQ(object->GetRefCount(), 1u);

  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_VARIANT;
  ref.pvarVal = &text;
  Com::SComVariant direct;
  ASSERT_EQ(VariantCopyInd(&direct, &ref), S_OK);
  EXPECT_EQ(direct.vt, VT_BSTR);
  int32_t number = 12;
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &number;
  ASSERT_EQ(VariantCopyInd(&direct, &ref), S_OK);
  EXPECT_EQ(direct.vt, VT_I4);
  EXPECT_EQ(direct.lVal, 12);

  VARIANT bad;
  VariantInit(&bad);
  bad.vt = 0x0FFF;
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
}

Com::SComVariant Date(double days) {
  Com::SComVariant v;
  v.vt = VT_DATE;
  v.date = days;
  return v;
}

TEST(Variant, ChangeTypeConvertsAsAutomationDoes) {
  Com::SComVariant empty, null;
  null.vt = VT_NULL;
  CY cy{25000};
  Com::SComVariant currency;
  currency.vt = VT_CY, currency.cyVal = cy;
  struct Case {
    Com::SComVariant source;
    VARTYPE vt;
    uint16_t flags;
    HRESULT hr;
    const wchar_t* text;  // the result as text, when it converted
  } cases[] = {
      {Com::SComVariant(2.5), VT_I4, 0, S_OK, L"2"},
      {Com::SComVariant(3.5), VT_I4, 0, S_OK, L"4"},
      {Com::SComVariant(-2.5), VT_I2, 0, S_OK, L"-2"},
      {Com::SComVariant(L" 12 "), VT_I4, 0, S_OK, L"12"},
      {Com::SComVariant(L"1.5e3"), VT_R8, 0, S_OK, L"1500"},
      {Com::SComVariant(L"12abc"), VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
      {Com::SComVariant(L""), VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
      {Com::SComVariant(L"inf"), VT_R8, 0, DISP_E_TYPEMISMATCH, nullptr},
      {Com::SComVariant(40000.0), VT_I2, 0, DISP_E_OVERFLOW, nullptr},
      {Com::SComVariant(-1.0), VT_UI4, 0, DISP_E_OVERFLOW, nullptr},
      {Com::SComVariant(1e300), VT_R4, 0, DISP_E_OVERFLOW, nullptr},
      {Com::SComVariant(1e9), VT_DATE, 0, DISP_E_OVERFLOW, nullptr},
      {Com::SComVariant(true), VT_BSTR, 0, S_OK, L"-1"},
      {Com::SComVariant(true), VT_BSTR, VARIANT_ALPHABOOL, S_OK, L"True"},
      {Com::SComVariant(L"false"), VT_BOOL, VARIANT_ALPHABOOL, S_OK, L"False"},
      {Com::SComVariant(0.1), VT_BSTR, 0, S_OK, L"0.1"},
      {Com::SComVariant(1e20), VT_BSTR, 0, S_OK, L"1E+20"},
      {Com::SComVariant(1.0 / 3), VT_BSTR, 0, S_OK, L"0.333333333333333"},
      {currency, VT_BSTR, 0, S_OK, L"2.5"},
      {currency, VT_I4, 0, S_OK, L"2"},
      {empty, VT_I4, 0, S_OK, L"0"},
      {empty, VT_BSTR, 0, S_OK, L""},
      {null, VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
      {null, VT_BSTR, 0, DISP_E_TYPEMISMATCH, nullptr},
      {Com::SComVariant(int32_t(1)), VT_DISPATCH, 0, DISP_E_TYPEMISMATCH, nullptr},
      {Date(43890.5), VT_BSTR, 0, S_OK, L"2/29/2020 12:00:00 PM"},
      {Date(0), VT_BSTR, 0, S_OK, L"12:00:00 AM"},
      {Date(-1.25), VT_BSTR, 0, S_OK, L"12/29/1899 6:00:00 AM"},
      {Com::SComVariant(L"2020-02-29 12:00"), VT_DATE, 0, S_OK, L"2/29/2020 12:00:00 PM"},
      {Com::SComVariant(L"1/31/2020 1:05:09 am"), VT_DATE, 0, S_OK, L"1/31/2020 1:05:09 AM"},
      {Com::SComVariant(L"2/30/2020"), VT_DATE, 0, DISP_E_TYPEMISMATCH, nullptr},
      {Com::SComVariant(L"13:00 PM"), VT_DATE, 0, DISP_E_TYPEMISMATCH, nullptr},
      {Com::SComVariant(int32_t(7)), 0x0FFF, 0, DISP_E_BADVARTYPE, nullptr},
  };
  for (Case& c : cases) {
    Com::SComVariant out;
    HRESULT hr = VariantChangeType(&out, &c.source, c.flags, c.vt);
    EXPECT_EQ(hr, c.hr) << c.vt << " " << (c.text ? Tools::ToNarrowString(c.text) : "");
    if (FAILED(hr) || !c.text) {
      EXPECT_EQ(out.vt, VT_EMPTY);
      continue;
    }
    EXPECT_EQ(out.vt, c.vt);
    Com::SComVariant text;
    ASSERT_EQ(VariantChangeType(&text, &out, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
    EXPECT_EQ(Com::BstrToWString(text.bstrVal), c.text);
  }
}

TEST(Variant, ChangeTypeInPlaceAndThroughAnObjectsDefaultValue) {
  Com::SComVariant value(L"42");
  ASSERT_EQ(VariantChangeType(&value, &value, 0, VT_I4), S_OK);
  EXPECT_EQ(value.vt, VT_I4);
  EXPECT_EQ(value.lVal, 42);

  auto collection = Com::MakeObject<ComTest::STestCollection>();
  Com::SComVariant object(static_cast<IDispatch*>(collection.Get()));
  Com::SComVariant out;
  // Its default member wants an index: the object has no plain value.
  EXPECT_EQ(VariantChangeType(&out, &object, 0, VT_BSTR), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(VariantChangeType(&out, &object, VARIANT_NOVALUEPROP, VT_BSTR), DISP_E_TYPEMISMATCH);
  ASSERT_EQ(VariantChangeType(&out, &object, 0, VT_UNKNOWN), S_OK);
  EXPECT_EQ(out.punkVal, static_cast<IUnknown*>(static_cast<IDispatch*>(collection.Get())));
}

TEST(SafeArray, BoundsIndicesAndOwnership) {
  SAFEARRAYBOUND bounds[] = {{2, 1}, {3, -1}};  // (1 To 2, -1 To 1)
  SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 2, bounds);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(SafeArrayGetDim(array), 2u);
  int32_t low = 0, high = 0;
  EXPECT_EQ(SafeArrayGetLBound(array, 2, &low), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(array, 2, &high), S_OK);
  EXPECT_EQ(low, -1);
  EXPECT_EQ(high, 1);
  EXPECT_EQ(SafeArrayGetUBound(array, 3, &high), DISP_E_BADINDEX);

  Com::SComVariant text(L"x");
  int32_t at[] = {2, 0};
  ASSERT_EQ(SafeArrayPutElement(array, at, &text), S_OK);
  // The first dimension varies fastest: (2, 0) is element 1 + 1 * 2.
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(array, &data), S_OK);
  EXPECT_EQ(static_cast<VARIANT*>(data)[3].vt, VT_BSTR);
  EXPECT_EQ(SafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
  ASSERT_EQ(SafeArrayUnaccessData(array), S_OK);
  EXPECT_EQ(SafeArrayUnlock(array), E_UNEXPECTED);

  int32_t outside[] = {3, 0};
  EXPECT_EQ(SafeArrayPutElement(array, outside, &text), DISP_E_BADINDEX);
  Com::SComVariant got;
  ASSERT_EQ(SafeArrayGetElement(array, at, &got), S_OK);
  EXPECT_EQ(Com::BstrToWString(got.bstrVal), L"x");

  // A variant holding the array copies it whole and frees it.
  Com::SComVariant holder;
  holder.vt = VT_ARRAY | VT_VARIANT;
  holder.parray = array;
  Com::SComVariant copy = holder;
  ASSERT_NE(copy.parray, array);
  got.Clear();  // an out parameter: what it held is not released
  ASSERT_EQ(SafeArrayGetElement(copy.parray, at, &got), S_OK);
  EXPECT_EQ(Com::BstrToWString(got.bstrVal), L"x");

  SAFEARRAY* texts = SafeArrayCreateVector(VT_BSTR, 0, 2);
  int32_t first[] = {0};
  BSTR word = SysAllocString(L"word");
  ASSERT_EQ(SafeArrayPutElement(texts, first, word), S_OK);  // a text goes in as itself, copied
  SysFreeString(word);
  BSTR back = nullptr;
  ASSERT_EQ(SafeArrayGetElement(texts, first, &back), S_OK);
  EXPECT_EQ(Com::BstrToWString(back), L"word");
  SysFreeString(back);
  EXPECT_EQ(SafeArrayDestroy(texts), S_OK);

  SAFEARRAYBOUND huge[] = {{0x7FFFFFFF, 0}, {0x7FFFFFFF, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_VARIANT, 2, huge), nullptr);
  SAFEARRAYBOUND past[] = {{2, 0x7FFFFFFF}};
  EXPECT_EQ(SafeArrayCreate(VT_I4, 1, past), nullptr);  // its upper bound would not fit
  EXPECT_EQ(SafeArrayCreate(VARTYPE(36), 1, bounds), nullptr);
}

TEST(SafeArray, RedimChangesTheLastDimensionOnly) {
  SAFEARRAYBOUND bounds[] = {{2, 0}, {2, 0}};  // (0 To 1, 0 To 1)
  SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 2, bounds);
  ASSERT_NE(array, nullptr);
  for (int32_t i = 0; i < 2; ++i)
    for (int32_t j = 0; j < 2; ++j) {
      int32_t at[] = {i, j};
      Com::SComVariant text(std::to_wstring(i) + std::to_wstring(j));
      ASSERT_EQ(SafeArrayPutElement(array, at, &text), S_OK);
    }
  auto element = [&](int32_t i, int32_t j) {
    int32_t at[] = {i, j};
    Com::SComVariant got;
    HRESULT hr = SafeArrayGetElement(array, at, &got);
    if (FAILED(hr)) return std::wstring(L"bad");
    return got.vt == VT_EMPTY ? std::wstring(L"empty") : Com::BstrToWString(got.bstrVal);
  };
  SAFEARRAYBOUND longer{3, 0};
  ASSERT_EQ(SafeArrayRedim(array, &longer), S_OK);
  EXPECT_EQ(element(1, 1), L"11");  // kept in place
  EXPECT_EQ(element(1, 2), L"empty");
  SAFEARRAYBOUND shorter{1, 5};  // the elements of the second column go, texts freed
  ASSERT_EQ(SafeArrayRedim(array, &shorter), S_OK);
  EXPECT_EQ(element(1, 5), L"10");
  EXPECT_EQ(element(1, 6), L"bad");
  int32_t high = 0;
  ASSERT_EQ(SafeArrayGetUBound(array, 2, &high), S_OK);
  EXPECT_EQ(high, 5);
  SAFEARRAYBOUND none{0, 0};
  ASSERT_EQ(SafeArrayRedim(array, &none), S_OK);
  ASSERT_EQ(SafeArrayRedim(array, &longer), S_OK);
  EXPECT_EQ(element(0, 0), L"empty");

  // Neither a locked nor a fixed-size array changes; nor one whose size would not fit.
  ASSERT_EQ(SafeArrayLock(array), S_OK);
  EXPECT_EQ(SafeArrayRedim(array, &shorter), DISP_E_ARRAYISLOCKED);
  ASSERT_EQ(SafeArrayUnlock(array), S_OK);
  array->fFeatures |= FADF_FIXEDSIZE;
  EXPECT_EQ(SafeArrayRedim(array, &shorter), DISP_E_ARRAYISLOCKED);
  array->fFeatures = static_cast<uint16_t>(array->fFeatures & ~FADF_FIXEDSIZE);
  SAFEARRAYBOUND huge{0x7FFFFFFF, 0}, past{2, 0x7FFFFFFF};
  EXPECT_EQ(SafeArrayRedim(array, &huge), E_OUTOFMEMORY);
  EXPECT_EQ(SafeArrayRedim(array, &past), E_INVALIDARG);
  EXPECT_EQ(SafeArrayRedim(nullptr, &shorter), E_INVALIDARG);
  EXPECT_EQ(element(1, 2), L"empty");
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);
}

}  // namespace
