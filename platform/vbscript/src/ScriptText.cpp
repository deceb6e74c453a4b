#include "vbscript/ScriptText.h"

#include "Text.h"
#include "velklib/Utf8.h"

namespace Vbs {

namespace {

std::wstring FromWindows1252(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (char c : bytes) out += Text::FromWindows1252(static_cast<unsigned char>(c));
  return out;
}

std::wstring FromUtf16(std::string_view bytes, bool bigEndian) {
  std::wstring out;
  out.reserve(bytes.size() / 2);
  auto unit = [&](size_t i) {
    auto a = static_cast<unsigned char>(bytes[i]);
    auto b = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? static_cast<uint32_t>(a << 8 | b) : static_cast<uint32_t>(b << 8 | a);
  };
  size_t i = 0;
  while (i + 1 < bytes.size()) {
    uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u < 0xDC00) {
      if (i + 1 < bytes.size()) {
        uint32_t low = unit(i);
        if (low >= 0xDC00 && low < 0xE000) {
          out += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          i += 2;
          continue;
        }
      }
      out += L'\uFFFD';
    } else if (u >= 0xDC00 && u < 0xE000) {
      out += L'\uFFFD';
    } else {
      out += static_cast<wchar_t>(u);
    }
  }
  if (i < bytes.size()) out += L'\uFFFD';
  return out;
}

}  // namespace

std::wstring DecodeScriptBytes(std::string_view bytes, EScriptEncoding* used) {
  auto set = [&](EScriptEncoding e) {
    if (used) *used = e;
  };
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    set(EScriptEncoding::Utf8Bom);
    return Tools::Utf8ToWide(bytes.substr(3));
  }
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
    set(EScriptEncoding::Utf16LE);
    return FromUtf16(bytes.substr(2), false);
  }
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") {
    set(EScriptEncoding::Utf16BE);
    return FromUtf16(bytes.substr(2), true);
  }
  bool clean = true;
  std::wstring text = Tools::Utf8ToWide(bytes, &clean);
  if (clean) {
    set(EScriptEncoding::Utf8);
    return text;
  }
  set(EScriptEncoding::Windows1252);
  return FromWindows1252(bytes);
}

}  // namespace Vbs
