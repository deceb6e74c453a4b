// Automation values: BSTR (counted wide text), VARIANT (a tagged value of any automation type) and the
// functions that make, copy, clear and convert them. The type numbers are the automation ones, since
// scripts see them through VarType.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "com/HResult.h"
#include "com/Unknown.h"

using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
using DATE = double;  // days from 30 December 1899; the fraction is the time of day
using SCODE = int32_t;
using LCID = uint32_t;
using OLECHAR = wchar_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
// Counted text: the characters are preceded by their length, so a BSTR may hold NULs. A null BSTR
// is the empty text.
using BSTR = OLECHAR*;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Currency: a fixed-point number with four decimals, held as the value times 10,000.
struct CY {
  int64_t int64;
};

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF
};

// Conversion flags of VariantChangeType.
enum : uint16_t {
  VARIANT_NOVALUEPROP = 0x1,  // an object is not asked for its default value
  VARIANT_ALPHABOOL = 0x2     // Booleans become "True"/"False" rather than "-1"/"0"
};

struct IDispatch;
struct SAFEARRAY;

// The value's type is `vt`; VT_BYREF marks a pointer to a value of the rest of the type, VT_ARRAY a
// SAFEARRAY of elements of the rest of the type. Only the member that `vt` names is meaningful.
struct VARIANT {
  VARTYPE vt;
  uint16_t wReserved1;
  uint16_t wReserved2;
  uint16_t wReserved3;
  union {
    int64_t llVal;
    uint64_t ullVal;
    int32_t lVal;
    uint32_t ulVal;
    int intVal;
    unsigned uintVal;
    int16_t iVal;
    uint16_t uiVal;
    int8_t cVal;
    uint8_t bVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    CY cyVal;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    int64_t* pllVal;
    uint64_t* pullVal;
    int32_t* plVal;
    uint32_t* pulVal;
    int* pintVal;
    unsigned* puintVal;
    int16_t* piVal;
    uint16_t* puiVal;
    int8_t* pcVal;
    uint8_t* pbVal;
    float* pfltVal;
    double* pdblVal;
    VARIANT_BOOL* pboolVal;
    SCODE* pscode;
    CY* pcyVal;
    DATE* pdate;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    SAFEARRAY** pparray;
    VARIANT* pvarVal;
    void* byref;
  };
};
using VARIANTARG = VARIANT;

// Null for a null text or when memory runs out.
BSTR SysAllocString(const OLECHAR* text);
// `length` characters of `text`, or that many zero characters when `text` is null.
BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length);
void SysFreeString(BSTR text);
uint32_t SysStringLen(BSTR text);
uint32_t SysStringByteLen(BSTR text);

void VariantInit(VARIANT* value);
// Releases what the value owns (text, interface, array) and leaves it empty. DISP_E_ARRAYISLOCKED
// for a locked array and DISP_E_BADVARTYPE for an unknown type; the value is then unchanged.
HRESULT VariantClear(VARIANT* value);
// A deep copy (text and array copied, interfaces with a reference); a by-reference value copies the
// pointer. `dest` is cleared first.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* source);
// As VariantCopy, but a by-reference value gives a copy of what it points at.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* source);
// Converts `source` (through a reference, and through an object's default value unless
// VARIANT_NOVALUEPROP) to type `vt` into `dest`; dest and source may be the same. Failures:
// DISP_E_TYPEMISMATCH (no such conversion, Null, text that is no number), DISP_E_OVERFLOW (out of
// the target's range), DISP_E_BADVARTYPE, E_OUTOFMEMORY; `dest` is then unchanged. Numbers become
// text and text numbers in the invariant form ("1.5", "1E+20"); dates as "M/D/YYYY h:mm:ss AM".
// Rounding to integers is to the nearest, halves to even.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* source, uint16_t flags, VARTYPE vt);
HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* source, LCID lcid, uint16_t flags, VARTYPE vt);

namespace Com {

// The text of a BSTR, embedded NULs included.
std::wstring BstrToWString(BSTR text);
// Null when memory runs out.
BSTR BstrFromWString(const std::wstring& text);

// An owned BSTR.
class SBstr {
public:
  SBstr() = default;
  explicit SBstr(const std::wstring& text) : text(BstrFromWString(text)) {}
  SBstr(const SBstr& other) : text(other.text ? SysAllocStringLen(other.text, SysStringLen(other.text)) : nullptr) {}
  SBstr(SBstr&& other) noexcept : text(other.Detach()) {}
  ~SBstr() { SysFreeString(text); }
  SBstr& operator=(SBstr other) noexcept {
    std::swap(text, other.text);
    return *this;
  }

  BSTR Get() const { return text; }
  uint32_t Length() const { return SysStringLen(text); }
  std::wstring ToWString() const { return BstrToWString(text); }
  // For out parameters: frees what is held and gives the slot.
  BSTR* Put() {
    SysFreeString(text);
    text = nullptr;
    return &text;
  }
  void Attach(BSTR other) {
    SysFreeString(text);
    text = other;
  }
  BSTR Detach() { return std::exchange(text, nullptr); }

private:
  BSTR text = nullptr;
};

// An owned VARIANT: cleared when it goes.
class SComVariant : public VARIANT {
public:
  SComVariant() { VariantInit(this); }
  SComVariant(const VARIANT& other) {  // NOLINT: implicit like the value types of the platform
    VariantInit(this);
    VariantCopy(this, &other);
  }
  SComVariant(const SComVariant& other) : SComVariant(static_cast<const VARIANT&>(other)) {}
  SComVariant(SComVariant&& other) noexcept : VARIANT(other) { VariantInit(&other); }
  explicit SComVariant(int32_t value) : SComVariant() { vt = VT_I4, lVal = value; }
  explicit SComVariant(double value) : SComVariant() { vt = VT_R8, dblVal = value; }
  explicit SComVariant(bool value) : SComVariant() { vt = VT_BOOL, boolVal = value ? VARIANT_TRUE : VARIANT_FALSE; }
  explicit SComVariant(const std::wstring& value) : SComVariant() {
    vt = VT_BSTR;
    bstrVal = BstrFromWString(value);
  }
  explicit SComVariant(const wchar_t* value) : SComVariant(std::wstring(value ? value : L"")) {}
  // Takes a reference on the object.
  explicit SComVariant(IDispatch* value);
  ~SComVariant() { VariantClear(this); }
  SComVariant& operator=(const SComVariant& other) {
    if (this != &other) VariantCopy(this, &other);
    return *this;
  }
  SComVariant& operator=(SComVariant&& other) noexcept {
    if (this != &other) {
      VariantClear(this);
      static_cast<VARIANT&>(*this) = other;
      VariantInit(&other);
    }
    return *this;
  }

  void Clear() { VariantClear(this); }
  // Gives up the value without clearing it.
  VARIANT Detach() {
    VARIANT out = *this;
    VariantInit(this);
    return out;
  }
  // Takes over a value without copying it.
  void Attach(const VARIANT& other) {
    VariantClear(this);
    static_cast<VARIANT&>(*this) = other;
  }
};

}  // namespace Com
