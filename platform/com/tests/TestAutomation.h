// Automation objects for tests: a call-like object whose members use every parameter kind the script
// objects use (texts, integers of both widths, unsigned, floating, variants by value and by
// reference, optional parameters with defaults, enumerations, object results, arrays of variants by
// reference, by value and as results), and a collection with
// a default member and an enumerator. Each call is written to `log` as "Name(arg, arg)".
#pragma once

#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "com/ComError.h"
#include "com/DispatchTable.h"
#include "com/EnumVariant.h"
#include "com/SafeArray.h"
#include "velklib/String.h"

namespace ComTest {

enum ETestResult : int32_t { TestSuccess = 0, TestFailure = 1, TestTimeout = 2, TestNormalClearing = 3 };

inline std::wstring Describe(const VARIANT& v) {
  if (v.vt == (VT_BYREF | VT_VARIANT)) return L"&" + Describe(*v.pvarVal);
  if (v.vt == VT_ERROR) return L"<missing>";
  if (v.vt == VT_DISPATCH) return v.pdispVal ? L"<object>" : L"Nothing";
  Com::SComVariant text;
  if (FAILED(VariantChangeType(&text, &v, VARIANT_ALPHABOOL, VT_BSTR))) return L"?";
  return Com::BstrToWString(text.bstrVal) + L":" + std::to_wstring(v.vt);
}

class STestCall : public Com::SDispatchObject<STestCall> {
public:
  std::wstring log;
  std::wstring callingNumber = L"100";
  int32_t cliMode = 0;

  HRESULT get_CallingPartyNumber(BSTR* out) {
    *out = Com::BstrFromWString(callingNumber);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT put_CallingPartyNumber(BSTR value) {
    callingNumber = Com::BstrToWString(value);
    log = L"put_CallingPartyNumber(" + callingNumber + L")";
    return S_OK;
  }
  HRESULT put_CLIMode(int32_t mode) {
    cliMode = mode;
    log = L"put_CLIMode(" + std::to_wstring(mode) + L")";
    return S_OK;
  }
  HRESULT get_Log(BSTR* out) {
    *out = Com::BstrFromWString(log);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT get_IsInternal(int32_t* out) {
    *out = 1;
    return S_OK;
  }
  HRESULT Terminate(ETestResult cause, ETestResult* out) {
    log = L"Terminate(" + std::to_wstring(cause) + L")";
    *out = TestSuccess;
    return S_OK;
  }
  HRESULT ConnectTo(BSTR destination, int32_t timeout, ETestResult* out) {
    log = L"ConnectTo(" + Com::BstrToWString(destination) + L", " + std::to_wstring(timeout) + L")";
    *out = timeout < 0 ? TestFailure : TestSuccess;
    return S_OK;
  }
  // Writes the "detected digit" back through the reference.
  HRESULT ConnectToEx(BSTR destination, int32_t timeout, int32_t proceed, BSTR tone, BSTR abortDigits,
                      VARIANT* detectedDigit, uint32_t deviceTypes, ETestResult* out) {
    log = L"ConnectToEx(" + Com::BstrToWString(destination) + L", " + std::to_wstring(timeout) + L", " +
          std::to_wstring(proceed) + L", " + Com::BstrToWString(tone) + L", " + Com::BstrToWString(abortDigits) +
          L", " + Describe(*detectedDigit) + L", " + std::to_wstring(deviceTypes) + L")";
    Com::SComVariant digit(L"5");
    VariantCopy(detectedDigit, &digit);
    *out = TestTimeout;
    return S_OK;
  }
  HRESULT PlayMessage(BSTR file, int32_t skip, int32_t repeat, VARIANT owner, ETestResult* out) {
    log = L"PlayMessage(" + Com::BstrToWString(file) + L", " + std::to_wstring(skip) + L", " +
          std::to_wstring(repeat) + L", " + Describe(owner) + L")";
    *out = TestSuccess;
    return S_OK;
  }
  HRESULT RecordMessage(double timeout, ETestResult* out) {
    log = L"RecordMessage(" + Describe(Com::SComVariant(timeout)) + L")";
    *out = TestSuccess;
    return S_OK;
  }
  HRESULT Hold(BSTR music, ETestResult* out) {
    log = L"Hold(" + Com::BstrToWString(music) + L")";
    *out = TestSuccess;
    return S_OK;
  }
  HRESULT GetString(int32_t id, BSTR a1, BSTR a2, BSTR a3, BSTR a4, BSTR* out) {
    std::wstring text = std::to_wstring(id) + L":" + Com::BstrToWString(a1) + L"," + Com::BstrToWString(a2) + L"," +
                        Com::BstrToWString(a3) + L"," + Com::BstrToWString(a4);
    log = L"GetString(" + text + L")";
    *out = Com::BstrFromWString(text);
    return S_OK;
  }
  // A member that fails the plain way and one that raises a described exception.
  HRESULT Fail() {
    log = L"Fail()";
    return E_FAIL;
  }
  HRESULT Raise(BSTR description) { throw Com::SComError(E_ACCESSDENIED, Tools::ToNarrowString(Com::BstrToWString(description))); }
  // Another object as a result: a fresh collection of three values.
  HRESULT get_Digits(IDispatch** out);

  // Arrays of variants. By reference: each element set to ten times its position, in place.
  HRESULT FillArray(SAFEARRAY** items, int32_t* out) {
    SAFEARRAY* array = *items;
    log = L"FillArray(" + Bounds(array) + L")";
    *out = 0;
    if (!array) return S_OK;
    VARIANT* data = nullptr;
    HRESULT hr = SafeArrayAccessData(array, reinterpret_cast<void**>(&data));
    if (FAILED(hr)) return hr;
    for (uint64_t i = 0; i < Count(array); ++i) {
      VariantClear(&data[i]);
      data[i].vt = VT_I4;
      data[i].lVal = static_cast<int32_t>(10 * i);
    }
    *out = static_cast<int32_t>(Count(array));
    return SafeArrayUnaccessData(array);
  }
  // The last dimension made `by` elements longer.
  HRESULT GrowArray(SAFEARRAY** items, int32_t by) {
    log = L"GrowArray(" + Bounds(*items) + L")";
    if (!*items) return E_INVALIDARG;
    SAFEARRAYBOUND bound = (*items)->rgsabound[(*items)->cDims - 1];
    bound.cElements += static_cast<uint32_t>(by);
    return SafeArrayRedim(*items, &bound);
  }
  // Another array in its place: "new0", "new1".
  HRESULT ReplaceArray(SAFEARRAY** items) {
    log = L"ReplaceArray(" + Bounds(*items) + L")";
    HRESULT hr = SafeArrayDestroy(*items);
    if (FAILED(hr)) return hr;
    *items = nullptr;
    return MakeArray(2, items);
  }
  // By value: the sum of the elements (0 without an array); the copy it gets is recorded.
  HRESULT SumArray(SAFEARRAY* items, double* out) {
    seenArray = items;
    log = L"SumArray(" + Bounds(items) + L")";
    *out = 0;
    for (uint64_t i = 0; items && i < Count(items); ++i) {
      Com::SComVariant number;
      HRESULT hr = VariantChangeType(&number, &static_cast<VARIANT*>(items->pvData)[i], 0, VT_R8);
      if (FAILED(hr)) return hr;
      *out += number.dblVal;
    }
    return S_OK;
  }
  // As a result: "item0" ... of `count` elements.
  HRESULT MakeArray(int32_t count, SAFEARRAY** out) {
    if (count < 0) return E_INVALIDARG;
    *out = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<uint32_t>(count));
    if (!*out) return E_OUTOFMEMORY;
    for (int32_t i = 0; i < count; ++i) {
      Com::SComVariant item(L"item" + std::to_wstring(i));
      SafeArrayPutElement(*out, &i, &item);
    }
    return S_OK;
  }
  // What a variant by reference holds, as its hexadecimal type ("200C" an array, "600C" a
  // reference to one); an array's first element becomes "seen".
  HRESULT ArrayKind(VARIANT* value, BSTR* out) {
    wchar_t text[8];
    std::swprintf(text, 8, L"%X", value->vt);
    SAFEARRAY* array = value->vt == (VT_ARRAY | VT_VARIANT)             ? value->parray
                       : value->vt == (VT_BYREF | VT_ARRAY | VT_VARIANT) ? *value->pparray
                                                                         : nullptr;
    if (array && Count(array)) {
      Com::SComVariant seen(L"seen");
      VariantCopy(static_cast<VARIANT*>(array->pvData), &seen);
    }
    *out = SysAllocString(text);
    return S_OK;
  }
  SAFEARRAY* seenArray = nullptr;

  static const Com::SInterfaceInfo& DispatchInfo();

private:
  static uint64_t Count(SAFEARRAY* array) {
    uint64_t count = 1;
    for (uint32_t d = 0; d < array->cDims; ++d) count *= array->rgsabound[d].cElements;
    return count;
  }
  // "lower..upper" of each dimension, "none" for no array.
  static std::wstring Bounds(SAFEARRAY* array) {
    if (!array) return L"none";
    std::wstring text;
    for (uint32_t d = 0; d < array->cDims; ++d) {
      const SAFEARRAYBOUND& b = array->rgsabound[d];
      text += (d ? L"," : L"") + std::to_wstring(b.lLbound) + L"..";
      text += std::to_wstring(int64_t(b.lLbound) + b.cElements - 1);
    }
    return text;
  }
};

class STestCollection : public Com::SDispatchObject<STestCollection> {
public:
  std::vector<Com::SComVariant> items;

  HRESULT get__NewEnum(IUnknown** out) {
    IEnumVARIANT* enumerator = nullptr;
    HRESULT hr = Com::CreateEnumVariant(items, &enumerator);
    *out = enumerator;
    return hr;
  }
  HRESULT Item(VARIANT index, VARIANT* out) {
    Com::SComVariant position;
    if (FAILED(VariantChangeType(&position, &index, 0, VT_I4))) return DISP_E_TYPEMISMATCH;
    if (position.lVal < 0 || static_cast<size_t>(position.lVal) >= items.size()) return E_INVALIDARG;
    return VariantCopy(out, &items[static_cast<size_t>(position.lVal)]);
  }
  HRESULT get_Count(int32_t* out) {
    *out = static_cast<int32_t>(items.size());
    return S_OK;
  }

  static const Com::SInterfaceInfo& DispatchInfo() {
    using M = Com::SMembersOf<STestCollection>;
    static constexpr Com::SParamInfo kItem[] = {{L"index", VT_VARIANT}};
    static constexpr Com::SMemberInfo kMembers[] = {
        M::Get<&STestCollection::get__NewEnum>(DISPID_NEWENUM, L"_NewEnum", VT_UNKNOWN),
        M::Method<&STestCollection::Item>(DISPID_VALUE, L"Item", kItem, VT_VARIANT),
        M::Get<&STestCollection::get_Count>(1, L"Count", VT_I4),
    };
    static constexpr Com::SInterfaceInfo kInfo = Com::MakeInterfaceInfo(L"TestCollection", kMembers);
    return kInfo;
  }
};

inline HRESULT STestCall::get_Digits(IDispatch** out) {
  auto collection = Com::MakeObject<STestCollection>();
  if (!collection) return E_OUTOFMEMORY;
  collection->items.emplace_back(int32_t(1));
  collection->items.emplace_back(L"two");
  collection->items.emplace_back(3.5);
  *out = collection.Detach();
  return S_OK;
}

inline const Com::SInterfaceInfo& STestCall::DispatchInfo() {
  using M = Com::SMembersOf<STestCall>;
  using Com::DefaultInt;
  using Com::DefaultText;
  static constexpr Com::SParamInfo kText[] = {{L"bstr", VT_BSTR}};
  static constexpr Com::SParamInfo kInt[] = {{L"mode", VT_INT}};
  static constexpr Com::SParamInfo kTerminate[] = {{L"cause", VT_I4, true, DefaultInt(3)}};
  static constexpr Com::SParamInfo kConnectTo[] = {{L"bstrDestinationAddresses", VT_BSTR},
                                                   {L"nTimeOut", VT_INT, true, DefaultInt(0)}};
  static constexpr Com::SParamInfo kConnectToEx[] = {
      {L"bstrDestinationAddresses", VT_BSTR}, {L"nTimeOut", VT_INT},
      {L"bProceedWithDestinationScript", VT_I4}, {L"bstrUserDefinedAlertTone", VT_BSTR},
      {L"bstrAbortDTMFDigits", VT_BSTR}, {L"DetectedDigit", VT_BYREF | VT_VARIANT},
      {L"AllowedDeviceTypes", VT_UINT, true, DefaultInt(0xFFFFFFFF)}};
  static constexpr Com::SParamInfo kPlayMessage[] = {{L"bstrSoundfile", VT_BSTR},
                                                     {L"nSkipFirstSeconds", VT_INT, true, DefaultInt(0)},
                                                     {L"bRepeatAfterHoldOrTransfer", VT_I4, true, DefaultInt(1)},
                                                     {L"FileOwner", VT_VARIANT, true, DefaultInt(0)}};
  static constexpr Com::SParamInfo kRecord[] = {{L"TimeOut", VT_R8}};
  static constexpr Com::SParamInfo kHold[] = {{L"bstrHoldMusicFile", VT_BSTR, true, DefaultText(L"")}};
  static constexpr Com::SParamInfo kGetString[] = {{L"ResourceID", VT_INT},
                                                   {L"bstrArg1", VT_BSTR, true, DefaultText(L"0")},
                                                   {L"bstrArg2", VT_BSTR, true, DefaultText(L"0")},
                                                   {L"bstrArg3", VT_BSTR, true, DefaultText(L"0")},
                                                   {L"bstrArg4", VT_BSTR, true, DefaultText(L"0")}};
  static constexpr Com::SParamInfo kRaise[] = {{L"description", VT_BSTR}};
  static constexpr Com::SParamInfo kArrayRef[] = {{L"items", VT_BYREF | VT_ARRAY | VT_VARIANT}};
  static constexpr Com::SParamInfo kGrow[] = {{L"items", VT_BYREF | VT_ARRAY | VT_VARIANT}, {L"by", VT_I4}};
  static constexpr Com::SParamInfo kArray[] = {{L"items", VT_ARRAY | VT_VARIANT, true}};
  static constexpr Com::SParamInfo kCount[] = {{L"count", VT_I4}};
  static constexpr Com::SParamInfo kVariantRef[] = {{L"value", VT_BYREF | VT_VARIANT}};
  static constexpr Com::SMemberInfo kMembers[] = {
      M::Get<&STestCall::get_CallingPartyNumber>(0x60020000, L"CallingPartyNumber", VT_BSTR),
      M::Put<&STestCall::put_CallingPartyNumber>(0x60020000, L"CallingPartyNumber", kText),
      M::Put<&STestCall::put_CLIMode>(0x60020002, L"CLIMode", kInt),
      M::Get<&STestCall::get_IsInternal>(0x60020004, L"IsInternal", VT_I4),
      M::Method<&STestCall::Terminate>(0x60020008, L"Terminate", kTerminate, VT_I4),
      M::Method<&STestCall::ConnectTo>(0x6002000b, L"ConnectTo", kConnectTo, VT_I4),
      M::Method<&STestCall::ConnectToEx>(0x6002000c, L"ConnectToEx", kConnectToEx, VT_I4),
      M::Method<&STestCall::PlayMessage>(0x6002000d, L"PlayMessage", kPlayMessage, VT_I4),
      M::Method<&STestCall::RecordMessage>(0x6002000e, L"RecordMessage", kRecord, VT_I4),
      M::Method<&STestCall::Hold>(0x60020013, L"Hold", kHold, VT_I4),
      M::Method<&STestCall::GetString>(0x60020014, L"GetString", kGetString, VT_BSTR),
      M::Method<&STestCall::Fail>(0x60020020, L"Fail"),
      M::Method<&STestCall::Raise>(0x60020021, L"Raise", kRaise),
      M::Get<&STestCall::get_Digits>(0x60020022, L"Digits", VT_DISPATCH),
      M::Get<&STestCall::get_Log>(0x60020023, L"Log", VT_BSTR),
      M::Method<&STestCall::FillArray>(0x60020030, L"FillArray", kArrayRef, VT_I4),
      M::Method<&STestCall::GrowArray>(0x60020031, L"GrowArray", kGrow),
      M::Method<&STestCall::ReplaceArray>(0x60020032, L"ReplaceArray", kArrayRef),
      M::Method<&STestCall::SumArray>(0x60020033, L"SumArray", kArray, VT_R8),
      M::Method<&STestCall::MakeArray>(0x60020034, L"MakeArray", kCount, VT_ARRAY | VT_VARIANT),
      M::Method<&STestCall::ArrayKind>(0x60020035, L"ArrayKind", kVariantRef, VT_BSTR),
  };
  static constexpr Com::SInterfaceInfo kInfo = Com::MakeInterfaceInfo(L"TestCall", kMembers);
  return kInfo;
}

}  // namespace ComTest
