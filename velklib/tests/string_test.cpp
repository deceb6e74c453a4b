/*
 * Checks the narrow and wide string classes, the free formatting and conversion helpers, and the
 * streams built on them, comparing each result with a fixed expected value. Number construction
 * and tokenizing run from case tables that feed the same input to both widths; wide expectations
 * are derived by converting the narrow ones. The tests are independent of each other. Only the
 * debug stream test keeps state outside its body, a pointer through which its callback reaches the
 * test's local vector.
 */
#include "velklib/String.h"

#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include "velklib/DebugStream.h"

namespace {

using Tools::SString;
using Tools::SWString;

TEST(StringTest, NumberConstructor) {
  struct Case {
    // Kind 0 prints the value as signed, kind 1 as unsigned 32-bit, so -1 becomes 4294967295; kind
    // 2 yields an empty string. A signed negative keeps a minus before its magnitude in any base:
    // -255 in base 16 is "-FF".
    int kind, value, base;
    const char* expected;
  } cases[] = {
      {0, -255, 16, "-FF"}, {1, -1, 10, "4294967295"}, {2, 5, 10, ""},   {0, 0, 10, "0"},
      {1, 0, 2, "0"},       {0, 35, 36, "Z"},          {0, INT_MIN, 10, "-2147483648"},
      {1, 255, 2, "11111111"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SString(c.kind, c.value, c.base), c.expected) << c.kind << ' ' << c.value << ' ' << c.base;
    EXPECT_EQ(SWString(c.kind, c.value, c.base), Tools::ToWideString(c.expected));
  }
}

TEST(StringTest, Tokenize) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    // Each character separates on its own, so " ;" splits "a b;c" into three; an empty set leaves
    // the text whole.
    const char* delimiters;
    // When true, n delimiters give n + 1 tokens: ",a," has two commas and yields "", "a", "".
    // Empty text is the exception and yields no token at all.
    bool keepEmpty;
    V expected;
  } cases[] = {
      {"a,,b", ",", false, {"a", "b"}},
      {"a,,b", ",", true, {"a", "", "b"}},
      {",a,", ",", false, {"a"}},
      {",a,", ",", true, {"", "a", ""}},
      {"", ",", true, {}},
      {",,,", ",", false, {}},
      {"a b;c", " ;", false, {"a", "b", "c"}},
      {"abc", "", true, {"abc"}},
  };
  for (const Case& c : cases) {
    V got;
    for (const SString& token : SString(c.text).Tokenize(c.delimiters, c.keepEmpty)) got.push_back(token);
    EXPECT_EQ(got, c.expected) << '"' << c.text << "\" keep " << c.keepEmpty;
    // The wide variant is compared by token count only.
    std::vector<SWString> wide = SWString(Tools::ToWideString(c.text)).Tokenize(SWString(Tools::ToWideString(c.delimiters)), c.keepEmpty);
    EXPECT_EQ(wide.size(), c.expected.size());
  }
}

TEST(StringTest, TrimNumbersAndEnds) {
  EXPECT_EQ(SString("   \t").Trim(), "");
  EXPECT_EQ(SString(" \ta b\t ").Trim(), "a b");
  EXPECT_EQ(SString("  x ").TrimLeft(), "x ");
  EXPECT_EQ(SString("  x \n").TrimRight(), "  x \n");  // only blanks and tabs count
  EXPECT_EQ(SString("  -42abc").ToLong(10), -42);
  EXPECT_EQ(SString("abc").ToLong(10), 0);
  EXPECT_EQ(SString("0x1F").ToLong(16), 31);
  // Base 0 takes the base from the prefix: a leading 0 means octal, so 017 is 1 * 8 + 7 = 15.
  EXPECT_EQ(SString("017").ToLong(0), 15);
  // A minus sign is accepted and the value wraps around, as with strtoul.
  EXPECT_EQ(SString("-1").ToULong(10), ULONG_MAX);
  EXPECT_TRUE(SString("abc").EndsWith("bc"));
  EXPECT_FALSE(SString("abc").EndsWith("abcd"));
  EXPECT_TRUE(SWString(L"abc").EndsWith(L""));
}

TEST(StringTest, Formatting) {
  // The first argument picks the notation: 2 is fixed, 3 is exponential, and 1 gives an empty
  // string. The last is the number of decimals.
  EXPECT_EQ(Tools::FormatDouble(2, 1.5, 3), "1.500");
  EXPECT_EQ(Tools::FormatDouble(3, 1500, 2), "1.50e+03");
  EXPECT_EQ(Tools::FormatDouble(1, 1.5, 3), "");
  EXPECT_EQ(Tools::FormatString("%d-%s", 7, "x"), "7-x");
  EXPECT_EQ(Tools::FormatWString(L"%u.%u", 1u, 2u), L"1.2");

  // Format keeps at most 2047 characters in either width and drops the rest without failing, so
  // 3000 characters come back shortened.
  const std::string long3000(3000, 'x');
  SString narrow;
  narrow.Format("%s", long3000.c_str());
  EXPECT_EQ(narrow, std::string(2047, 'x'));
  const std::wstring wide3000(3000, L'y');
  SWString wide;
  wide.Format(L"%ls", wide3000.c_str());
  EXPECT_EQ(wide, std::wstring(2047, L'y'));
  EXPECT_EQ(Tools::FormatWStringEx(4, L"0x%x (%u)", 255u, 255u), L"0xff (255)");
  EXPECT_EQ(Tools::FormatWStringEx(3, L"%u", 1u), L"");
}

TEST(StringTest, FileNamePart) {
  // With a slash present, a backslash is an ordinary character; it separates only in text that has
  // no slash.
  EXPECT_STREQ(Tools::GetFileNamePart("a/b\\c"), "b\\c");
  EXPECT_STREQ(Tools::GetFileNamePart("a\\b\\c"), "c");
  EXPECT_STREQ(Tools::GetFileNamePart("name"), "name");
  EXPECT_STREQ(Tools::GetFileNamePart("dir/"), "");
}

TEST(StringTest, WidthConversions) {
  // Holds UTF-8 sequences of two, three and four bytes; the last must become a single wide
  // character, which needs a 32-bit wchar_t.
  const std::string utf8 = "M\xc3\xbcller \xe2\x82\xac \xf0\x9f\x93\x9e";
  const std::wstring wide = L"M\u00fcller \u20ac \U0001F4DE";
  EXPECT_EQ(Tools::ToWideString(utf8), wide);
  EXPECT_EQ(Tools::ToNarrowString(wide), utf8);
  EXPECT_EQ(Tools::ToWideString(""), L"");
  // Beyond the fixed conversion buffer.
  std::string longText;
  // Each round adds three bytes that make two wide characters: 300 bytes in, 200 characters out.
  for (int i = 0; i < 100; ++i) longText += "\xc3\xa9x";
  EXPECT_EQ(Tools::ToNarrowString(Tools::ToWideString(longText)), longText);
  EXPECT_EQ(Tools::ToWideString(longText).size(), 200u);

  // Unconvertible input gives an empty string.
  for (const char* bad : {"\xff", "ab\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"})
    EXPECT_EQ(Tools::ToWideString(bad), L"") << "bad narrow input";
  // The narrow inputs above are an impossible lead byte, a cut-off sequence, an overlong form, a
  // surrogate and a value past U+10FFFF. Here a lone surrogate and 0x110000 fail likewise, and the
  // convertible "ok" in front is not kept.
  EXPECT_EQ(Tools::ToNarrowString(std::wstring(1, static_cast<wchar_t>(0xD800))), "");
  EXPECT_EQ(Tools::ToNarrowString(std::wstring(L"ok") + static_cast<wchar_t>(0x110000)), "");

  // Across widths by construction, assignment and appending.
  SString n(std::wstring(L"wide"));
  SWString w("narrow");
  EXPECT_EQ(n, "wide");
  EXPECT_EQ(w, L"narrow");
  w += std::string(" \xc3\xa9");
  EXPECT_EQ(w, L"narrow \u00e9");
  w += 'x';
  EXPECT_EQ(w.back(), L'x');
  EXPECT_EQ(w.find("row"), 3u);
  // A single wide character is appended to narrow text as one char, so whatever needs more than
  // one UTF-8 byte turns into an underscore.
  SString ascii("a");
  ascii += L'b';
  ascii += static_cast<wchar_t>(0xE9);  // needs two bytes
  ascii += static_cast<wchar_t>(0x4E2D);
  EXPECT_EQ(ascii, "ab__");
  EXPECT_EQ(SString("x").ToWString(), L"x");

  // Case mapping touches ASCII letters only; the bytes of other letters pass through unchanged.
  EXPECT_EQ(Tools::ToLower("AbC-\xc3\x84"), "abc-\xc3\x84");
  EXPECT_EQ(Tools::ToUpper("aBc"), "ABC");
  EXPECT_EQ(Tools::ToLowerW(L"ABC\u00c4"), L"abc\u00c4");
}

TEST(StringTest, WideTextOnNarrowStreams) {
  std::ostringstream out;
  out << std::wstring(L"\u00fc") << ' ' << SWString(L"w") << ' ' << L"ptr";
  Tools::WriteWString(out, L"!");
  EXPECT_EQ(out.str(), "\xc3\xbc w ptr!");
}

TEST(StringTest, StringStreamIsItsOwnString) {
  Tools::SStringStream s;
  for (int i = 0; i < 1000; ++i) s << 'x';
  EXPECT_EQ(s.size(), 1000u);

  // Writing appends to the initial text, whereas a default std::wstringstream would overwrite it
  // from the start.
  Tools::SWStringStream w(L"abc");
  w << L"de";
  EXPECT_EQ(static_cast<const std::wstring&>(w), L"abcde");
  wchar_t first = 0;
  w >> first;
  EXPECT_EQ(first, L'a');

  Tools::SStringStream numbers;
  numbers << 12 << ' ' << 34;
  EXPECT_EQ(numbers.str(), "12 34");
  int a = 0, b = 0;
  numbers >> a >> b;
  EXPECT_EQ(a, 12);
  EXPECT_EQ(b, 34);
  // Reading 34 ran into the end of the text; seekg drops that end state and the numbers can be
  // read again.
  numbers.seekg(0);
  numbers >> b;
  EXPECT_EQ(b, 12);
  std::string copy = numbers;
  EXPECT_EQ(copy, "12 34");
  numbers >> a >> a;  // 34, then past the end: the stream fails
  EXPECT_TRUE(numbers.fail());
  // Unlike the standard stream's clear(), this empties the text as well as resetting the error
  // state.
  numbers.clear();
  EXPECT_TRUE(numbers.empty());
  EXPECT_TRUE(numbers.good());
  numbers << 5;
  numbers >> a;
  EXPECT_EQ(a, 5);
}

TEST(StringTest, ArrayDumps) {
  std::vector<unsigned char> bytes;
  for (int i = 0; i < 20; ++i) bytes.push_back(static_cast<unsigned char>(i < 16 ? 'A' + i : i));
  std::ostringstream out;
  // The dump takes its layout from the stream's own settings: precision is the indent, width the
  // entries per line, and base and fill shape the numbers.
  out.precision(0);  // the indent
  Tools::PrintHexDump(out, bytes);
  std::string first;
  for (int i = 0; i < 16; ++i) {
    if (i == 8) first += ' ';
    char b[16];
    std::snprintf(b, sizeof b, "%3d ", 'A' + i);
    first += b;
  }
  first += "  ABCDEFGHIJKLMNOP";
  // The twelve absent entries are padded with four columns each, plus one for the mid-line gap, so
  // the text column lines up with the first line.
  std::string second = "\n~ 16  17  18  19 " + std::string(12 * 4 + 1, ' ') + "  ....";
  EXPECT_EQ(out.str(), first + second);

  // Hexadecimal, 4 per line, indent 2.
  std::ostringstream hex;
  hex << std::hex;
  hex.fill('0');
  hex.width(4);
  hex.precision(2);
  Tools::PrintHexDump(hex, {0x41, 0x0a, 0xff});
  EXPECT_EQ(hex.str(), "  41 0a  ff      A..");

  std::ostringstream words;
  words.precision(0);
  Tools::PrintWordDump(words, {-1, 65});
  EXPECT_EQ(words.str(), "         -1          65  " + std::string(2 * 12, ' ') + "  .A");
}

// The callback receives nothing but the text, so the vector to fill must be set here before a
// debug stream writes.
std::vector<std::string>* g_debugOut = nullptr;
void CaptureDebug(const char* text) { g_debugOut->push_back(text); }

TEST(StringTest, DebugStreamPassesPiecesOf249Characters) {
  std::vector<std::string> pieces;
  g_debugOut = &pieces;
  {
    Tools::SDebugStream debug(&CaptureDebug);
    // Of 300 characters, 249 go out at once and 51 stay buffered until the flush below.
    debug << std::string(300, 'a');
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], std::string(249, 'a'));
    debug << 1234567 << 1.5;
    debug.flush();
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[1], std::string(51, 'a') + "12345671.5");  // "C" numbers: no grouping
    debug << "tail";
  }
  ASSERT_EQ(pieces.size(), 3u);  // destruction passes the rest on
  EXPECT_EQ(pieces[2], "tail");
  g_debugOut = nullptr;
}

}  // namespace
