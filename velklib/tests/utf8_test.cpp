/*
 * Runs the UTF-8 codec in both directions over tables of inputs with their exact results, then
 * checks the width conversions that go with it. The flag a codec call reports is not listed per
 * row but derived from the expected result: it must be true just when no replacement character
 * appears there. A row holding a genuine U+FFFD would therefore break that check.
 */
#include <gtest/gtest.h>

#include <string>

#include "velklib/String.h"
#include "velklib/Utf8.h"

namespace {

constexpr wchar_t R = static_cast<wchar_t>(0xFFFD);

// The number of replacements depends on how far the bytes could still have begun a character. E2
// 82 at the end is a valid beginning, so it gives one; in E0 80 AF the 80 may not follow E0, so
// the three bytes give three.
TEST(Utf8, DecodingReplacesEachMaximalInvalidSubpart) {
  struct Case {
    const char* what;
    std::string bytes;
    std::wstring text;
  } cases[] = {
      {"ASCII and NUL", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
      {"two, three and four bytes", "\xc3\xbc\xe2\x82\xac\xf0\x9f\x93\x9e", L"\u00fc\u20ac\U0001F4DE"},
      {"limits", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       L"\x7f\u0080\u07ff\u0800\uffff\U00010000\U0010FFFF"},
      {"lone continuation bytes", "a\x80\xbf" "b", {L'a', R, R, L'b'}},
      {"overlong two bytes", "\xc0\xaf\xc1\xbf", {R, R, R, R}},
      {"overlong three bytes", "\xe0\x80\xaf", {R, R, R}},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", {R, R, R, R}},
      {"encoded surrogates", "\xed\xa0\x80\xed\xbf\xbf", {R, R, R, R, R, R}},
      {"last character before the surrogates", "\xed\x9f\xbf", L"\ud7ff"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", {R, R, R, R}},
      {"bytes that never begin a character", "\xf5\x80\xfe\xff", {R, R, R, R}},
      {"truncated at the end", "ab\xe2\x82", {L'a', L'b', R}},
      {"truncated four bytes at the end", "\xf0\x9f\x93", {R}},
      {"cut short by ASCII: the ASCII stays", "\xe2\x82" "a\xc3" "b", {R, L'a', R, L'b'}},
      {"cut short by a new lead: the lead starts afresh", "\xe2\xc3\xbc", {R, L'\u00fc'}},
  };
  for (const Case& c : cases) {
    bool clean = true;
    EXPECT_EQ(Tools::Utf8ToWide(c.bytes, &clean), c.text) << c.what;
    EXPECT_EQ(clean, c.text.find(R) == std::wstring::npos) << c.what;
  }
}

// The rows need a wchar_t wider than 16 bits, or 0x110000 would not fit. A bad unit becomes EF BF
// BD and its neighbours stay.
TEST(Utf8, EncodingReplacesWhatIsNoScalarValue) {
  struct Case {
    const char* what;
    std::wstring text;
    std::string bytes;
  } cases[] = {
      {"every length", L"a\u00fc\u20ac\U0001F4DE", "a\xc3\xbc\xe2\x82\xac\xf0\x9f\x93\x9e"},
      {"lone high surrogate", {L'a', static_cast<wchar_t>(0xD800), L'b'}, "a\xef\xbf\xbd" "b"},
      {"lone low surrogate", {static_cast<wchar_t>(0xDFFF)}, "\xef\xbf\xbd"},
      {"beyond U+10FFFF", {static_cast<wchar_t>(0x110000)}, "\xef\xbf\xbd"},
      {"negative", {static_cast<wchar_t>(-1)}, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    bool clean = true;
    EXPECT_EQ(Tools::WideToUtf8(c.text, &clean), c.bytes) << c.what;
    EXPECT_EQ(clean, c.bytes.find("\xef\xbf\xbd") == std::string::npos) << c.what;
  }
}

// The width conversions refuse what the codec had to mend instead of passing the replacement on.
TEST(Utf8, WidthConversionsGiveEmptyForWhatTheCodecMends) {
  // One bad sequence empties the whole result: the second input loses even its valid "ok".
  for (const char* bad : {"\xed\xa0\x80", "ok\xe2\x82", "\xf4\x90\x80\x80"}) EXPECT_EQ(Tools::ToWideString(bad), L"");
  EXPECT_EQ(Tools::ToWideString("\xef\xbf\xbd"), std::wstring(1, R)) << "a real U+FFFD is no error";
}

}  // namespace
