#include "com/Variant.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "com/Dispatch.h"
#include "com/SafeArray.h"
#include "ComInternal.h"

namespace {

// A BSTR is preceded by its length in bytes and followed by a terminating zero.
constexpr uint32_t kMaxBstrLength = (std::numeric_limits<uint32_t>::max() - 16) / sizeof(OLECHAR);

uint32_t* Header(BSTR text) { return reinterpret_cast<uint32_t*>(text) - 1; }

// The types VariantClear and VariantCopy know.
bool IsKnownType(VARTYPE vt) {
  VARTYPE base = vt & VT_TYPEMASK;
  if ((vt & ~(VT_TYPEMASK | VT_BYREF | VT_ARRAY)) != 0) return false;
  switch (base) {
    case VT_EMPTY:
    case VT_NULL:
      return (vt & (VT_BYREF | VT_ARRAY)) == 0;
    case VT_VARIANT:
      return (vt & (VT_BYREF | VT_ARRAY)) != 0;
    case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BSTR:
    case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN: case VT_I1: case VT_UI1:
    case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
      return true;
    default:
      return false;
  }
}

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length) {
  if (length > kMaxBstrLength) return nullptr;
  auto* block = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) + (size_t(length) + 1) * sizeof(OLECHAR)));
  if (!block) return nullptr;
  *block = static_cast<uint32_t>(length * sizeof(OLECHAR));
  auto* chars = reinterpret_cast<OLECHAR*>(block + 1);
  if (text)
    std::memcpy(chars, text, length * sizeof(OLECHAR));
  else
    std::memset(chars, 0, length * sizeof(OLECHAR));
  chars[length] = 0;
  return chars;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, static_cast<uint32_t>(std::wcslen(text)));
}

void SysFreeString(BSTR text) {
  if (text) std::free(Header(text));
}

uint32_t SysStringByteLen(BSTR text) { return text ? *Header(text) : 0; }
uint32_t SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

namespace Com {

std::wstring BstrToWString(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

BSTR BstrFromWString(const std::wstring& text) {
  if (text.size() > kMaxBstrLength) return nullptr;
  return SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
}

SComVariant::SComVariant(IDispatch* value) : SComVariant() {
  vt = VT_DISPATCH;
  pdispVal = value;
  if (value) value->AddRef();
}

void ClearExcepInfo(EXCEPINFO* info) {
  if (!info) return;
  SysFreeString(info->bstrSource);
  SysFreeString(info->bstrDescription);
  SysFreeString(info->bstrHelpFile);
  *info = EXCEPINFO{};
}

}  // namespace Com

void VariantInit(VARIANT* value) {
  if (!value) return;
  value->vt = VT_EMPTY;
  value->wReserved1 = value->wReserved2 = value->wReserved3 = 0;
  value->llVal = 0;
}

HRESULT VariantClear(VARIANT* value) {
  if (!value) return E_INVALIDARG;
  if (!IsKnownType(value->vt)) return DISP_E_BADVARTYPE;
  if (!(value->vt & VT_BYREF)) {
    if (value->vt & VT_ARRAY) {
      if (value->parray) {
        HRESULT hr = SafeArrayDestroy(value->parray);
        if (FAILED(hr)) return hr;
      }
    } else if (value->vt == VT_BSTR) {
      SysFreeString(value->bstrVal);
    } else if (value->vt == VT_DISPATCH || value->vt == VT_UNKNOWN) {
      if (value->punkVal) value->punkVal->Release();
    }
  }
  VariantInit(value);
  return S_OK;
}

namespace {

// A deep copy of a value that is not by reference into an empty, separate `dest`.
HRESULT CopyValue(VARIANT* dest, const VARIANT* source) {
  VARIANT copy = *source;
  if (source->vt & VT_ARRAY) {
    copy.parray = nullptr;
    if (source->parray) {
      HRESULT hr = SafeArrayCopy(source->parray, &copy.parray);
      if (FAILED(hr)) return hr;
    }
  } else if (source->vt == VT_BSTR) {
    if (source->bstrVal) {
      copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
      if (!copy.bstrVal) return E_OUTOFMEMORY;
    }
  } else if (source->vt == VT_DISPATCH || source->vt == VT_UNKNOWN) {
    if (source->punkVal) source->punkVal->AddRef();
  }
  *dest = copy;
  return S_OK;
}

}  // namespace

HRESULT VariantCopy(VARIANT* dest, const VARIANT* source) {
  if (!dest || !source) return E_INVALIDARG;
  if (dest == source) return S_OK;
  if (!IsKnownType(source->vt)) return DISP_E_BADVARTYPE;
  VARIANT copy;
  VariantInit(&copy);
  HRESULT hr = (source->vt & VT_BYREF) ? (copy = *source, S_OK) : CopyValue(&copy, source);
  if (FAILED(hr)) return hr;
  return Com::Detail::Replace(dest, copy);
}

namespace Com::Detail {

HRESULT Replace(VARIANT* dest, VARIANT& value) {
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&value);
    return hr;
  }
  *dest = value;
  return S_OK;
}

// The value a by-reference variant points at, as a value that shares what it owns (no copy made).
HRESULT Dereference(const VARIANT* source, VARIANT* out) {
  if (!(source->vt & VT_BYREF)) {
    *out = *source;
    return S_OK;
  }
  VARTYPE vt = source->vt & ~VT_BYREF;
  if (!source->byref) return E_INVALIDARG;
  if (vt == VT_VARIANT) {
    const VARIANT* inner = source->pvarVal;
    if (inner->vt == (VT_BYREF | VT_VARIANT)) return E_INVALIDARG;  // one level only
    return Dereference(inner, out);
  }
  VariantInit(out);
  out->vt = vt;
  if (vt & VT_ARRAY) {
    out->parray = *source->pparray;
    return S_OK;
  }
  switch (vt) {
    case VT_I1: case VT_UI1: out->bVal = *source->pbVal; break;
    case VT_I2: case VT_UI2: case VT_BOOL: out->iVal = *source->piVal; break;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: case VT_R4: out->lVal = *source->plVal; break;
    case VT_I8: case VT_UI8: case VT_R8: case VT_DATE: case VT_CY: out->llVal = *source->pllVal; break;
    case VT_BSTR: out->bstrVal = *source->pbstrVal; break;
    case VT_DISPATCH: case VT_UNKNOWN: out->punkVal = *source->ppunkVal; break;
    default: return DISP_E_BADVARTYPE;
  }
  return S_OK;
}

}  // namespace Com::Detail

HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* source) {
  if (!dest || !source) return E_INVALIDARG;
  if (!IsKnownType(source->vt)) return DISP_E_BADVARTYPE;
  VARIANT shared, copy;
  HRESULT hr = Com::Detail::Dereference(source, &shared);
  if (FAILED(hr)) return hr;
  hr = CopyValue(&copy, &shared);
  if (FAILED(hr)) return hr;
  return Com::Detail::Replace(dest, copy);
}
