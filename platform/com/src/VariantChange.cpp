// VariantChangeType: conversions between automation types in the invariant form (no locale).
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <string>

#include "ComInternal.h"
#include "com/Dispatch.h"
#include "com/SafeArray.h"
#include "com/Variant.h"

namespace {

// Dates run from 1 January 100 to 31 December 9999.
constexpr double kMinDate = -657434.0;
constexpr double kMaxDate = 2958465.99999999;
constexpr int kMaxObjectDepth = 8;

// Days from 1 March of year 0 in the proleptic Gregorian calendar, shifted so that 30 December 1899
// is day 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468 + 25569;
}

void CivilFromDays(int64_t days, int& year, int& month, int& day) {
  int64_t z = days - 25569 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (month <= 2));
}

int DaysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// A negative date counts its days back from day 0 but its time of day forward, as automation does.
double MakeDate(int64_t days, double timeOfDay) {
  return days >= 0 ? static_cast<double>(days) + timeOfDay : static_cast<double>(days) - timeOfDay;
}

std::wstring DateToText(double date) {
  double whole = std::trunc(date);
  int64_t days = static_cast<int64_t>(whole);
  int64_t seconds = std::llround(std::fabs(date - whole) * 86400.0);
  if (seconds >= 86400) {
    seconds -= 86400;
    ++days;
  }
  wchar_t buffer[64];
  std::wstring text;
  if (days != 0) {
    int y, m, d;
    CivilFromDays(days, y, m, d);
    std::swprintf(buffer, 64, L"%d/%d/%d", m, d, y);
    text = buffer;
  }
  if (seconds != 0 || days == 0) {
    int h = static_cast<int>(seconds / 3600), mi = static_cast<int>(seconds / 60 % 60), s = static_cast<int>(seconds % 60);
    std::swprintf(buffer, 64, L"%d:%02d:%02d %ls", h % 12 == 0 ? 12 : h % 12, mi, s, h < 12 ? L"AM" : L"PM");
    if (!text.empty()) text += L' ';
    text += buffer;
  }
  return text;
}

std::wstring Trim(const std::wstring& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::iswspace(text[begin])) ++begin;
  while (end > begin && std::iswspace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return i == a.size() && !b[i];
}

// Decimal numbers only: sign, digits with an optional point, optional exponent.
bool ParseNumber(const std::wstring& raw, long double& out) {
  std::wstring text = Trim(raw);
  size_t i = 0, n = text.size();
  if (i < n && (text[i] == L'+' || text[i] == L'-')) ++i;
  size_t digits = 0;
  while (i < n && std::iswdigit(text[i])) ++i, ++digits;
  if (i < n && text[i] == L'.') {
    ++i;
    while (i < n && std::iswdigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (text[i] == L'e' || text[i] == L'E')) {
    ++i;
    if (i < n && (text[i] == L'+' || text[i] == L'-')) ++i;
    size_t exponent = 0;
    while (i < n && std::iswdigit(text[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  if (i != n) return false;
  out = std::wcstold(text.c_str(), nullptr);
  return true;
}

// Reads an unsigned number of at most `maxDigits` digits at `pos`.
bool ReadField(const std::wstring& text, size_t& pos, int maxDigits, int& value) {
  int count = 0;
  value = 0;
  while (pos < text.size() && std::iswdigit(text[pos]) && count < maxDigits) {
    value = value * 10 + (text[pos] - L'0');
    ++pos, ++count;
  }
  return count > 0;
}

// "YYYY-MM-DD", "M/D/YYYY" (two-digit years: 00-29 this century, 30-99 the last), each optionally
// followed by a time "h:mm[:ss] [AM|PM]" (after a blank or a 'T'); or a time alone.
bool ParseDate(const std::wstring& raw, double& out) {
  std::wstring text = Trim(raw);
  size_t pos = 0;
  bool hasDate = false;
  int64_t days = 0;
  int a, b, c;
  size_t start = pos;
  if (ReadField(text, pos, 4, a) && pos < text.size() && (text[pos] == L'-' || text[pos] == L'/')) {
    wchar_t separator = text[pos++];
    if (!ReadField(text, pos, 2, b) || pos >= text.size() || text[pos++] != separator || !ReadField(text, pos, 4, c))
      return false;
    int year, month, day;
    if (separator == L'-') {
      if (pos - start < 8 || a < 100) return false;
      year = a, month = b, day = c;
    } else {
      month = a, day = b, year = c;
      if (year < 30) year += 2000;
      else if (year < 100) year += 1900;
    }
    if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
    days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    hasDate = true;
    if (pos < text.size() && (text[pos] == L'T' || text[pos] == L't')) ++pos;
    while (pos < text.size() && text[pos] == L' ') ++pos;
  } else {
    pos = start;
  }
  double timeOfDay = 0;
  if (pos < text.size()) {
    int h, mi, s = 0;
    if (!ReadField(text, pos, 2, h) || pos >= text.size() || text[pos++] != L':' || !ReadField(text, pos, 2, mi))
      return false;
    if (pos < text.size() && text[pos] == L':' && (++pos, !ReadField(text, pos, 2, s))) return false;
    std::wstring rest = Trim(text.substr(pos));
    if (!rest.empty()) {
      bool pm = EqualsNoCase(rest, L"PM");
      if (!pm && !EqualsNoCase(rest, L"AM")) return false;
      if (h < 1 || h > 12) return false;
      h = h % 12 + (pm ? 12 : 0);
    }
    if (h > 23 || mi > 59 || s > 59) return false;
    timeOfDay = (h * 3600 + mi * 60 + s) / 86400.0;
  } else if (!hasDate) {
    return false;
  }
  out = MakeDate(days, timeOfDay);
  return true;
}

std::wstring NumberText(const wchar_t* format, double value) {
  wchar_t buffer[64];
  std::swprintf(buffer, 64, format, value);
  return buffer;
}

std::wstring CurrencyText(int64_t value) {
  bool negative = value < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::wstring text = std::to_wstring(magnitude / 10000);
  uint64_t fraction = magnitude % 10000;
  if (fraction) {
    wchar_t digits[8];
    std::swprintf(digits, 8, L".%04u", static_cast<unsigned>(fraction));
    std::wstring tail = digits;
    while (tail.back() == L'0') tail.pop_back();
    text += tail;
  }
  return negative ? L"-" + text : text;
}

// A scalar read as a number: integers exactly, floating values as they are.
struct SNumber {
  long double value = 0;
  bool integral = true;
};

HRESULT ToNumber(const VARIANT& v, SNumber& out) {
  switch (v.vt) {
    case VT_EMPTY: out = {0, true}; return S_OK;
    case VT_I1: out = {static_cast<long double>(v.cVal), true}; return S_OK;
    case VT_UI1: out = {static_cast<long double>(v.bVal), true}; return S_OK;
    case VT_I2: out = {static_cast<long double>(v.iVal), true}; return S_OK;
    case VT_UI2: out = {static_cast<long double>(v.uiVal), true}; return S_OK;
    case VT_BOOL: out = {v.boolVal ? -1.0L : 0.0L, true}; return S_OK;
    case VT_I4: case VT_INT: out = {static_cast<long double>(v.lVal), true}; return S_OK;
    case VT_UI4: case VT_UINT: out = {static_cast<long double>(v.ulVal), true}; return S_OK;
    case VT_I8: out = {static_cast<long double>(v.llVal), true}; return S_OK;
    case VT_UI8: out = {static_cast<long double>(v.ullVal), true}; return S_OK;
    case VT_R4: out = {static_cast<long double>(v.fltVal), false}; return S_OK;
    case VT_R8: case VT_DATE: out = {static_cast<long double>(v.dblVal), false}; return S_OK;
    case VT_CY: out = {static_cast<long double>(v.cyVal.int64) / 10000.0L, v.cyVal.int64 % 10000 == 0}; return S_OK;
    case VT_BSTR: {
      std::wstring text = Com::BstrToWString(v.bstrVal);
      if (!ParseNumber(text, out.value)) {
        // A date text or a Boolean word converts as its number.
        double date;
        if (ParseDate(text, date)) {
          out = {date, false};
          return S_OK;
        }
        std::wstring word = Trim(text);
        if (EqualsNoCase(word, L"True") || EqualsNoCase(word, L"False")) {
          out = {EqualsNoCase(word, L"True") ? -1.0L : 0.0L, true};
          return S_OK;
        }
        return DISP_E_TYPEMISMATCH;
      }
      out.integral = out.value == std::trunc(out.value);
      return S_OK;
    }
    default: return DISP_E_TYPEMISMATCH;
  }
}

// Rounds to an integer in [low, high], halves to even.
template <class T>
HRESULT ToInteger(const SNumber& n, T& out) {
  long double value = n.integral ? n.value : std::nearbyintl(n.value);
  if (std::isnan(value) || value < static_cast<long double>(std::numeric_limits<T>::min()) ||
      value > static_cast<long double>(std::numeric_limits<T>::max()))
    return DISP_E_OVERFLOW;
  out = static_cast<T>(value);
  return S_OK;
}

HRESULT ToText(const VARIANT& v, uint16_t flags, std::wstring& out) {
  switch (v.vt) {
    case VT_EMPTY: out.clear(); return S_OK;
    case VT_BOOL:
      out = (flags & VARIANT_ALPHABOOL) ? (v.boolVal ? L"True" : L"False") : (v.boolVal ? L"-1" : L"0");
      return S_OK;
    case VT_I1: case VT_I2: case VT_I4: case VT_INT: case VT_I8: case VT_UI1: case VT_UI2: case VT_UI4: case VT_UINT: {
      SNumber n;
      ToNumber(v, n);
      out = std::to_wstring(static_cast<int64_t>(n.value));
      return S_OK;
    }
    case VT_UI8: out = std::to_wstring(v.ullVal); return S_OK;
    case VT_R4: out = NumberText(L"%.7G", v.fltVal); return S_OK;
    case VT_R8: out = NumberText(L"%.15G", v.dblVal); return S_OK;
    case VT_CY: out = CurrencyText(v.cyVal.int64); return S_OK;
    case VT_DATE: out = DateToText(v.date); return S_OK;
    default: return DISP_E_TYPEMISMATCH;
  }
}

HRESULT ChangeScalar(const VARIANT& source, uint16_t flags, VARTYPE vt, VARIANT& out) {
  VariantInit(&out);
  if (source.vt == VT_NULL) return vt == VT_NULL ? (out.vt = VT_NULL, S_OK) : DISP_E_TYPEMISMATCH;
  if (source.vt == VT_ERROR) return vt == VT_ERROR ? (out = source, S_OK) : DISP_E_TYPEMISMATCH;
  if (vt == VT_EMPTY || vt == VT_NULL || vt == VT_ERROR) return source.vt == VT_EMPTY && vt == VT_NULL ? (out.vt = VT_NULL, S_OK) : DISP_E_TYPEMISMATCH;
  if (vt == VT_BSTR) {
    std::wstring text;
    HRESULT hr = ToText(source, flags, text);
    if (FAILED(hr)) return hr;
    out.bstrVal = Com::BstrFromWString(text);
    if (!out.bstrVal) return E_OUTOFMEMORY;
    out.vt = VT_BSTR;
    return S_OK;
  }
  if (vt == VT_DATE && source.vt == VT_BSTR) {
    double date;
    if (!ParseDate(Com::BstrToWString(source.bstrVal), date)) return DISP_E_TYPEMISMATCH;
    out.vt = VT_DATE, out.date = date;
    return S_OK;
  }
  SNumber n;
  HRESULT hr = ToNumber(source, n);
  if (FAILED(hr)) return hr;
  switch (vt) {
    case VT_BOOL: out.boolVal = n.value != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_I1: hr = ToInteger(n, out.cVal); break;
    case VT_UI1: hr = ToInteger(n, out.bVal); break;
    case VT_I2: hr = ToInteger(n, out.iVal); break;
    case VT_UI2: hr = ToInteger(n, out.uiVal); break;
    case VT_I4: case VT_INT: hr = ToInteger(n, out.lVal); break;
    case VT_UI4: case VT_UINT: hr = ToInteger(n, out.ulVal); break;
    case VT_I8: hr = ToInteger(n, out.llVal); break;
    case VT_UI8: hr = ToInteger(n, out.ullVal); break;
    case VT_R4:
      if (std::fabs(n.value) > FLT_MAX) return DISP_E_OVERFLOW;
      out.fltVal = static_cast<float>(n.value);
      break;
    case VT_R8:
      if (std::fabs(n.value) > DBL_MAX) return DISP_E_OVERFLOW;
      out.dblVal = static_cast<double>(n.value);
      break;
    case VT_DATE:
      if (!(n.value >= kMinDate && n.value <= kMaxDate)) return DISP_E_OVERFLOW;
      out.date = static_cast<double>(n.value);
      break;
    case VT_CY: hr = ToInteger(SNumber{n.value * 10000.0L, false}, out.cyVal.int64); break;
    default: return DISP_E_BADVARTYPE;
  }
  if (FAILED(hr)) return hr;
  out.vt = vt;
  return S_OK;
}

bool IsTarget(VARTYPE vt) {
  switch (vt & ~VT_ARRAY) {
    case VT_EMPTY: case VT_NULL: case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_UI1: case VT_UI2:
    case VT_UI4: case VT_UI8: case VT_INT: case VT_UINT: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
    case VT_BSTR: case VT_BOOL: case VT_ERROR: case VT_DISPATCH: case VT_UNKNOWN: case VT_VARIANT:
      return (vt & VT_ARRAY) == 0 || ((vt & ~VT_ARRAY) != VT_EMPTY && (vt & ~VT_ARRAY) != VT_NULL);
    default: return false;
  }
}

HRESULT Change(const VARIANT& source, uint16_t flags, VARTYPE vt, VARIANT& out, int depth) {
  VariantInit(&out);
  if (vt == VT_VARIANT || vt == source.vt) return VariantCopyInd(&out, &source);
  if ((vt & VT_ARRAY) || (source.vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
  if (source.vt == VT_DISPATCH || source.vt == VT_UNKNOWN) {
    IUnknown* object = source.punkVal;
    if (vt == VT_UNKNOWN) {
      if (object) object->AddRef();
      out.vt = VT_UNKNOWN, out.punkVal = object;
      return S_OK;
    }
    if (vt == VT_DISPATCH) {
      if (!object) return out.vt = VT_DISPATCH, out.pdispVal = nullptr, S_OK;
      IDispatch* dispatch = nullptr;
      if (FAILED(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) return DISP_E_TYPEMISMATCH;
      out.vt = VT_DISPATCH, out.pdispVal = dispatch;
      return S_OK;
    }
    // The object's default value stands for it.
    if ((flags & VARIANT_NOVALUEPROP) || !object || depth >= kMaxObjectDepth) return DISP_E_TYPEMISMATCH;
    Com::SComPtr<IDispatch> dispatch;
    if (FAILED(object->QueryInterface(IID_IDispatch, dispatch.PutVoid()))) return DISP_E_TYPEMISMATCH;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    Com::SComVariant value;
    HRESULT hr = dispatch->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &none, &value,
                                  nullptr, nullptr);
    if (FAILED(hr)) return hr == DISP_E_MEMBERNOTFOUND ? DISP_E_TYPEMISMATCH : hr;
    return Change(value, flags, vt, out, depth + 1);
  }
  if (vt == VT_DISPATCH || vt == VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
  return ChangeScalar(source, flags, vt, out);
}

}  // namespace

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* source, uint16_t flags, VARTYPE vt) {
  if (!dest || !source) return E_INVALIDARG;
  if (!IsTarget(vt)) return DISP_E_BADVARTYPE;
  VARIANT value;
  HRESULT hr = Com::Detail::Dereference(source, &value);
  if (FAILED(hr)) return hr;
  VARIANT converted;
  hr = Change(value, flags, vt, converted, 0);
  if (FAILED(hr)) return hr;
  return Com::Detail::Replace(dest, converted);
}

HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* source, LCID, uint16_t flags, VARTYPE vt) {
  return VariantChangeType(dest, source, flags, vt);
}
