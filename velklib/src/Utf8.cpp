#include "velklib/Utf8.h"

#include <cstdint>

namespace Tools {

namespace {

constexpr wchar_t kReplacement = static_cast<wchar_t>(0xFFFD);

bool IsScalar(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// The allowed range of the second byte depends on the first one: that is what rules out overlong
// forms, surrogates and values beyond U+10FFFF without decoding them first.
struct Lead {
  int length;  // 0: the byte cannot begin a character
  unsigned char low, high;
};

Lead LeadOf(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::wstring Utf8ToWide(std::string_view text, bool* clean) {
  std::wstring out;
  out.reserve(text.size());
  bool replaced = false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const Lead lead = LeadOf(p[i]);
    if (lead.length == 1) {
      out += static_cast<wchar_t>(p[i++]);
      continue;
    }
    if (lead.length == 0) {
      out += kReplacement;
      replaced = true;
      ++i;
      continue;
    }
    uint32_t c = p[i] & (lead.length == 2 ? 0x1Fu : lead.length == 3 ? 0x0Fu : 0x07u);
    size_t k = 1;
    for (; k < static_cast<size_t>(lead.length) && i + k < n; ++k) {
      const unsigned char b = p[i + k];
      const unsigned char low = k == 1 ? lead.low : 0x80, high = k == 1 ? lead.high : 0xBF;
      if (b < low || b > high) break;
      c = (c << 6) | (b & 0x3Fu);
    }
    if (k == static_cast<size_t>(lead.length)) {
      out += static_cast<wchar_t>(c);
    } else {
      out += kReplacement;
      replaced = true;
    }
    i += k;
  }
  if (clean) *clean = !replaced;
  return out;
}

std::string WideToUtf8(std::wstring_view text, bool* clean) {
  std::string out;
  out.reserve(text.size());
  bool replaced = false;
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (!IsScalar(c)) {
      c = 0xFFFD;
      replaced = true;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  if (clean) *clean = !replaced;
  return out;
}

}  // namespace Tools
