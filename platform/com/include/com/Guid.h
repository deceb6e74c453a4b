// GUIDs (class, interface and application ids) and their braced text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "com/HResult.h"

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};

  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return false;
    return true;
  }
  friend constexpr bool operator<(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return a.Data4[i] < b.Data4[i];
    return false;
  }
};

using CLSID = GUID;
using IID = GUID;
using REFGUID = const GUID&;
using REFCLSID = const GUID&;
using REFIID = const GUID&;

constexpr GUID GUID_NULL{};
constexpr bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }

namespace Com {

namespace Detail {
template <class C>
constexpr int HexValue(C c) {
  if (c >= C('0') && c <= C('9')) return int(c - C('0'));
  if (c >= C('a') && c <= C('f')) return int(c - C('a')) + 10;
  if (c >= C('A') && c <= C('F')) return int(c - C('A')) + 10;
  return -1;
}

// Exactly the 38 characters of the braced form, hexadecimal digits in either case.
template <class C>
constexpr bool ParseBraced(std::basic_string_view<C> text, GUID& out) {
  if (text.size() != 38 || text[0] != C('{') || text[37] != C('}')) return false;
  for (size_t dash : {size_t(9), size_t(14), size_t(19), size_t(24)})
    if (text[dash] != C('-')) return false;
  uint8_t bytes[16] = {};
  size_t pos = 1;
  for (int i = 0; i < 16; ++i) {
    if (text[pos] == C('-')) ++pos;
    int hi = HexValue(text[pos]), lo = HexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    pos += 2;
  }
  GUID g;
  g.Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
  g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  out = g;
  return true;
}
}  // namespace Detail

// A GUID constant from its braced text, at compile time only: a malformed literal does not compile.
consteval GUID GuidLiteral(std::string_view text) {
  GUID g;
  if (!Detail::ParseBraced(text, g)) throw std::invalid_argument("malformed GUID literal");
  return g;
}

// False for anything but the braced form; `out` is then unchanged.
bool ParseGuid(const std::string& text, GUID& out);
bool ParseGuid(const std::wstring& text, GUID& out);
// The braced form, upper-case unless asked for lower case (the form registration records use).
std::string GuidToString(REFGUID guid, bool lowerCase = false);
std::wstring GuidToWString(REFGUID guid, bool lowerCase = false);

}  // namespace Com

// CO_E_CLASSSTRING for a malformed text (the class id becomes GUID_NULL).
HRESULT CLSIDFromString(const wchar_t* text, CLSID* clsid);
// E_INVALIDARG for a malformed text.
HRESULT IIDFromString(const wchar_t* text, IID* iid);
// Writes the braced form with its terminating zero; the characters written, or 0 when the buffer
// holds fewer than 39.
int StringFromGUID2(REFGUID guid, wchar_t* buffer, int size);

std::ostream& operator<<(std::ostream& out, const GUID& guid);

template <>
struct std::hash<GUID> {
  size_t operator()(const GUID& g) const noexcept {
    uint64_t a = (uint64_t(g.Data1) << 32) | (uint64_t(g.Data2) << 16) | g.Data3, b = 0;
    for (int i = 0; i < 8; ++i) b = (b << 8) | g.Data4[i];
    return std::hash<uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};
