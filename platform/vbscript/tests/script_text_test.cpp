// Script bytes to text: marks, UTF-8 when valid, Windows-1252 otherwise, ill-formed UTF-16 kept.
#include <gtest/gtest.h>

#include "vbscript/ScriptText.h"

using namespace Vbs;

TEST(ScriptText, EachReadingAndTheMarkDropped) {
  struct SCase {
    std::string bytes;
    std::wstring text;
    EScriptEncoding encoding;
  };
  const SCase cases[] = {
      {"\xEF\xBB\xBFx = \"\xC3\xA4\"", L"x = \"\u00e4\"", EScriptEncoding::Utf8Bom},
      {std::string("\xFF\xFE" "a\0\xAC\x20=\0", 8), L"a\u20ac=", EScriptEncoding::Utf16LE},
      {std::string("\xFE\xFF\0a\xD8\x3D\xDE\x00", 8), L"a\U0001F600", EScriptEncoding::Utf16BE},
      {"caf\xC3\xA9 \xE2\x82\xAC", L"caf\u00e9 \u20ac", EScriptEncoding::Utf8},
      {"caf\xE9 \x80 \x81", L"caf\u00e9 \u20ac \u0081", EScriptEncoding::Windows1252},
      {"", L"", EScriptEncoding::Utf8},
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3), EScriptEncoding::Utf8},
  };
  for (const SCase& c : cases) {
    EScriptEncoding used{};
    EXPECT_EQ(DecodeScriptBytes(c.bytes, &used), c.text) << c.bytes;
    EXPECT_EQ(used, c.encoding) << c.bytes;
  }
}

TEST(ScriptText, IllFormedUtf16BecomesReplacementCharacters) {
  // a lone low surrogate, a high surrogate before a plain letter, an odd last byte
  std::string bytes("\xFF\xFE\x00\xDC" "\x00\xD8" "b\0" "c", 9);
  EXPECT_EQ(DecodeScriptBytes(bytes), L"\uFFFD\uFFFDb\uFFFD");
  // a lone high surrogate at the very end
  EXPECT_EQ(DecodeScriptBytes(std::string("\xFF\xFE\x3D\xD8", 4)), L"\uFFFD");
}
