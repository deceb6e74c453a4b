// Built-in functions called the way the evaluator calls them, results checked as "TypeName:CStr".
#include <gtest/gtest.h>

#include "TestContext.h"
#include "vbscript/Builtins.h"
#include "vbscript/Conversions.h"
#include "vbscript/Locale.h"
#include "vbscript/RuntimeError.h"
#include "velklib/Utf8.h"

using namespace Vbs;

namespace {

SVariant D(double v) { return SVariant::Double(v); }
SVariant I(int16_t v) { return SVariant::Integer(v); }
SVariant S(const wchar_t* v) { return SVariant(v); }
SVariant Dt(const wchar_t* literal) { return SVariant::Date(*DateLiteral(literal)); }

SVariant Call(const wchar_t* name, std::vector<SVariant> args, SRuntimeContext& ctx) {
  const SBuiltin* f = SBuiltins::Find(name);
  if (!f) throw std::runtime_error("no such built-in");
  if (args.size() < f->minArgs || args.size() > f->maxArgs) Raise(kErrWrongArgCount);
  return f->function(args, ctx);
}

std::string Show(const SVariant& v, SRuntimeContext& ctx) {
  std::wstring text = v.IsNull() ? L"" : v.IsArray() ? L"" : ToString(v, ctx);
  return Tools::WideToUtf8(TypeName(v) + L":" + text);
}

struct SCase {
  const wchar_t* function;
  std::vector<SVariant> args;
  const char* expected;  // "TypeName:CStr", or "error N"
};

void RunCases(const std::vector<SCase>& cases, uint32_t lcid) {
  SRuntimeContext ctx = VbsTest::MakeContext(lcid);
  for (const SCase& c : cases) {
    std::string got;
    try {
      got = Show(Call(c.function, c.args, ctx), ctx);
    } catch (const SRuntimeError& e) {
      got = "error " + std::to_string(e.Number());
    }
    EXPECT_EQ(got, c.expected) << Tools::WideToUtf8(c.function);
  }
}

TEST(Builtins, ConversionsRoundHalfToEvenAndRaiseOverflowAndMismatch) {
  RunCases({
               {L"CInt", {D(2.5)}, "Integer:2"},
               {L"CInt", {D(3.5)}, "Integer:4"},
               {L"CInt", {D(-2.5)}, "Integer:-2"},
               {L"CInt", {S(L" 12 ")}, "Integer:12"},
               {L"CInt", {D(32767.5)}, "error 6"},
               {L"CInt", {S(L"abc")}, "error 13"},
               {L"CInt", {SVariant::Null()}, "error 94"},
               {L"CLng", {D(2147483647.4)}, "Long:2147483647"},
               {L"CLng", {D(2147483647.5)}, "error 6"},
               {L"CByte", {D(255.5)}, "error 6"},
               {L"CByte", {D(-0.5)}, "Byte:0"},
               {L"CBool", {S(L"true")}, "Boolean:True"},
               {L"CBool", {S(L"0")}, "Boolean:False"},
               {L"CBool", {S(L"yes")}, "error 13"},
               {L"CDbl", {S(L"1,234.5")}, "Double:1234.5"},
               {L"CDbl", {S(L"1e3")}, "Double:1000"},
               {L"CDbl", {S(L"&HFF")}, "Double:255"},
               {L"CCur", {D(1.23456)}, "Currency:1.2346"},
               {L"CCur", {D(0.00005)}, "Currency:0"},
               {L"CSng", {D(1.0 / 3)}, "Single:0.3333333"},
               {L"CStr", {D(1.0 / 3)}, "String:0.333333333333333"},
               {L"CStr", {D(1e15)}, "String:1E+15"},
               {L"CStr", {D(123456789012345.0)}, "String:123456789012345"},
               {L"CStr", {D(-1.5e-7)}, "String:-1.5E-07"},
               {L"CStr", {D(0.00001)}, "String:0.00001"},
               {L"CStr", {SVariant::Boolean(true)}, "String:True"},
               {L"CStr", {SVariant()}, "String:"},
               {L"CDate", {S(L"1/31/2020")}, "Date:1/31/2020"},
               {L"CDate", {S(L"31.01.2020 10:05")}, "Date:1/31/2020 10:05:00 AM"},
               {L"CDate", {S(L"January 31, 2020")}, "Date:1/31/2020"},
               {L"CDate", {S(L"2020-01-31")}, "Date:1/31/2020"},
               {L"CDate", {S(L"10:30 PM")}, "Date:10:30:00 PM"},
               {L"CDate", {S(L"not a date")}, "error 13"},
               {L"CDate", {D(0)}, "Date:12:00:00 AM"},
               {L"Hex", {I(-1)}, "String:FFFF"},
               {L"Hex", {SVariant::Long(-1)}, "String:FFFFFFFF"},
               {L"Hex", {D(255.5)}, "String:100"},
               {L"Oct", {I(8)}, "String:10"},
               {L"Hex", {SVariant::Null()}, "Null:"},
               {L"Int", {D(-2.5)}, "Double:-3"},
               {L"Fix", {D(-2.5)}, "Double:-2"},
               {L"Int", {S(L"2.7")}, "Double:2"},
               {L"Round", {D(2.5)}, "Double:2"},
               {L"Round", {D(3.5)}, "Double:4"},
               {L"Round", {D(1.2345), I(2)}, "Double:1.23"},
               {L"Round", {D(0.125), I(2)}, "Double:0.12"},
               {L"Round", {D(1), I(-1)}, "error 5"},
               {L"Abs", {I(-32768)}, "Long:32768"},
               {L"Sgn", {D(-0.1)}, "Integer:-1"},
               {L"Sqr", {D(-1)}, "error 5"},
               {L"Log", {D(0)}, "error 5"},
               {L"Exp", {D(1000)}, "error 6"},
               {L"RGB", {I(1), I(2), I(300)}, "Long:16712193"},
           },
           1033);
}

TEST(Builtins, ConversionsReadAndWriteTheGermanLocale) {
  RunCases({
               {L"CDbl", {S(L"1.234,5")}, "Double:1234,5"},
               {L"CDbl", {S(L"1.5")}, "Double:15"},
               {L"CStr", {D(0.5)}, "String:0,5"},
               {L"CDate", {S(L"31.01.2020")}, "Date:31.01.2020"},
               {L"CDate", {S(L"1.2.2020 13:05:09")}, "Date:01.02.2020 13:05:09"},
               {L"CStr", {Dt(L"1/31/2020 10:00 PM")}, "String:31.01.2020 22:00:00"},
               {L"FormatNumber", {D(-1234.567)}, "String:-1.234,57"},
               {L"FormatCurrency", {D(1234.5)}, "String:1.234,50 \xe2\x82\xac"},
               {L"FormatCurrency", {D(-3)}, "String:-3,00 \xe2\x82\xac"},
               {L"FormatPercent", {D(0.256), I(1)}, "String:25,6%"},
               {L"FormatDateTime", {Dt(L"3/1/2020"), I(1)}, "String:Sonntag, 1. M\xc3\xa4rz 2020"},
               {L"WeekdayName", {I(1)}, "String:Sonntag"},
               {L"MonthName", {I(3), SVariant::Boolean(true)}, "String:Mrz"},
               {L"IsNumeric", {S(L"1.234,5")}, "Boolean:True"},
               {L"IsDate", {S(L"31.12.2019")}, "Boolean:True"},
           },
           1031);
}

TEST(Builtins, StringFunctionsCountCodePointsAndPropagateNull) {
  std::wstring astral = L"a\U0001F600b";
  RunCases({
               {L"Len", {SVariant(astral)}, "Long:3"},
               {L"Mid", {SVariant(astral), I(2), I(1)}, "String:\xf0\x9f\x98\x80"},
               {L"AscW", {SVariant(astral.substr(1))}, "Long:128512"},
               {L"AscW", {S(L"\u20ac")}, "Integer:8364"},
               {L"Asc", {S(L"\u20ac")}, "Integer:128"},
               {L"Chr", {I(128)}, "String:\xe2\x82\xac"},
               {L"ChrW", {I(-1)}, "String:\xef\xbf\xbf"},
               {L"Chr", {I(256)}, "error 5"},
               {L"Asc", {S(L"")}, "error 5"},
               {L"Len", {SVariant::Null()}, "Null:"},
               {L"Len", {I(123)}, "Long:3"},
               {L"Left", {S(L"hello"), I(2)}, "String:he"},
               {L"Left", {S(L"hello"), I(-1)}, "error 5"},
               {L"Right", {S(L"hello"), I(9)}, "String:hello"},
               {L"Mid", {S(L"hello"), I(0)}, "error 5"},
               {L"Mid", {S(L"hello"), I(9)}, "String:"},
               {L"InStr", {S(L"abcabc"), S(L"c")}, "Long:3"},
               {L"InStr", {I(4), S(L"abcabc"), S(L"c")}, "Long:6"},
               {L"InStr", {I(1), S(L"ABC"), S(L"b"), I(1)}, "Long:2"},
               {L"InStr", {S(L"abc"), SVariant::Null()}, "Null:"},
               {L"InStr", {I(0), S(L"abc"), S(L"a")}, "error 5"},
               {L"InStrRev", {S(L"abcabc"), S(L"bc")}, "Long:5"},
               {L"InStrRev", {S(L"abcabc"), S(L"bc"), I(4)}, "Long:2"},
               {L"Replace", {S(L"aXbXc"), S(L"x"), S(L"-"), I(1), I(-1), I(1)}, "String:a-b-c"},
               {L"Replace", {S(L"aXbXc"), S(L"X"), S(L"-"), I(3)}, "String:b-c"},
               {L"Replace", {S(L"aXbXc"), S(L"X"), S(L""), I(1), I(1)}, "String:abXc"},
               {L"Trim", {S(L"  a b  ")}, "String:a b"},
               {L"LTrim", {S(L"  a ")}, "String:a "},
               {L"UCase", {S(L"stra\u00dfe \u00e4")}, "String:STRA\xc3\x9f" "E \xc3\x84"},
               {L"LCase", {SVariant::Null()}, "Null:"},
               {L"Space", {I(3)}, "String:   "},
               {L"String", {I(3), S(L"xy")}, "String:xxx"},
               {L"String", {I(2), I(65)}, "String:AA"},
               {L"StrComp", {S(L"a"), S(L"B")}, "Integer:1"},
               {L"StrComp", {S(L"a"), S(L"A"), I(1)}, "Integer:0"},
               {L"StrComp", {S(L"a"), S(L"A"), I(2)}, "error 5"},
               {L"StrReverse", {S(L"abc")}, "String:cba"},
               {L"LenB", {SVariant(astral)}, "Long:8"},
               {L"LeftB", {S(L"abc"), I(4)}, "String:ab"},
               {L"MidB", {S(L"abc"), I(3), I(2)}, "String:b"},
               {L"RightB", {SVariant(astral), I(6)}, "String:\xf0\x9f\x98\x80" "b"},
               {L"Escape", {S(L"a b\u00e9\u20ac@")}, "String:a%20b%E9%u20AC@"},
               {L"Unescape", {S(L"a%20b%E9%u20AC%zz")}, "String:a b\xc3\xa9\xe2\x82\xac%zz"},
               {L"Escape", {SVariant(std::wstring(L"\U0001F600"))}, "String:%uD83D%uDE00"},
               {L"Unescape", {S(L"%uD83D%uDE00")}, "String:\xf0\x9f\x98\x80"},
           },
           1033);
}

TEST(Builtins, ArraysSplitJoinFilterAndBounds) {
  SRuntimeContext ctx = VbsTest::MakeContext();
  SVariant parts = Call(L"Split", {S(L"a,b,,c"), S(L",")}, ctx);
  ASSERT_TRUE(parts.IsArray());
  EXPECT_EQ(Show(Call(L"UBound", {parts}, ctx), ctx), "Long:3");
  EXPECT_EQ(Show(Call(L"Join", {parts, S(L"|")}, ctx), ctx), "String:a|b||c");
  EXPECT_EQ(Show(Call(L"UBound", {Call(L"Split", {S(L"")}, ctx)}, ctx), ctx), "Long:-1");
  EXPECT_EQ(Show(Call(L"UBound", {Call(L"Split", {S(L"a b c"), S(L" "), I(2)}, ctx)}, ctx), ctx), "Long:1");
  SVariant limited = Call(L"Split", {S(L"a b c"), S(L" "), I(2)}, ctx);
  EXPECT_EQ(Show(limited.ArrayValue().Items()[1], ctx), "String:b c");
  SVariant caseless = Call(L"Split", {S(L"aXbxc"), S(L"x"), I(-1), I(1)}, ctx);
  EXPECT_EQ(caseless.ArrayValue().Size(), 3u);

  SVariant list = Call(L"Array", {S(L"apple"), S(L"Banana"), S(L"cherry")}, ctx);
  EXPECT_EQ(Show(Call(L"Join", {Call(L"Filter", {list, S(L"an")}, ctx), S(L",")}, ctx), ctx), "String:Banana");
  EXPECT_EQ(Show(Call(L"Join", {Call(L"Filter", {list, S(L"A"), SVariant::Boolean(false), I(1)}, ctx)}, ctx), ctx),
            "String:cherry");
  EXPECT_EQ(Show(Call(L"LBound", {list}, ctx), ctx), "Long:0");
  EXPECT_EQ(Show(Call(L"TypeName", {list}, ctx), ctx), "String:Variant()");
  EXPECT_EQ(Show(Call(L"VarType", {list}, ctx), ctx), "Integer:8204");
  EXPECT_THROW(Call(L"UBound", {list, I(2)}, ctx), SRuntimeError);
  EXPECT_THROW(Call(L"UBound", {S(L"x")}, ctx), SRuntimeError);
  EXPECT_THROW(Call(L"Join", {S(L"x")}, ctx), SRuntimeError);

  SArray grid({SArrayBound{1, 2}, SArrayBound{0, 3}});
  SVariant g = SVariant::FromArray(grid);
  EXPECT_EQ(Show(Call(L"LBound", {g, I(1)}, ctx), ctx), "Long:1");
  EXPECT_EQ(Show(Call(L"UBound", {g, I(2)}, ctx), ctx), "Long:2");
}

TEST(Builtins, DateArithmeticAndParts) {
  RunCases({
               {L"DateAdd", {S(L"m"), I(1), Dt(L"1/31/2020")}, "Date:2/29/2020"},
               {L"DateAdd", {S(L"m"), I(1), Dt(L"1/31/2021")}, "Date:2/28/2021"},
               {L"DateAdd", {S(L"yyyy"), I(1), Dt(L"2/29/2020")}, "Date:2/28/2021"},
               {L"DateAdd", {S(L"q"), I(-1), Dt(L"5/31/2020")}, "Date:2/29/2020"},
               {L"DateAdd", {S(L"d"), I(-1), Dt(L"1/1/2000")}, "Date:12/31/1999"},
               {L"DateAdd", {S(L"h"), I(25), Dt(L"1/1/2000 11:00 PM")}, "Date:1/3/2000"},
               {L"DateAdd", {S(L"n"), I(90), Dt(L"1/1/2000")}, "Date:1/1/2000 1:30:00 AM"},
               {L"DateAdd", {S(L"x"), I(1), Dt(L"1/1/2000")}, "error 5"},
               {L"DateAdd", {S(L"yyyy"), I(9000), Dt(L"1/1/2000")}, "error 5"},
               {L"DateDiff", {S(L"d"), Dt(L"1/31/2020"), Dt(L"3/1/2020")}, "Long:30"},
               {L"DateDiff", {S(L"m"), Dt(L"1/31/2020"), Dt(L"2/1/2020")}, "Long:1"},
               {L"DateDiff", {S(L"yyyy"), Dt(L"12/31/2019"), Dt(L"1/1/2020")}, "Long:1"},
               {L"DateDiff", {S(L"h"), Dt(L"1/1/2020 10:59 PM"), Dt(L"1/1/2020 11:01 PM")}, "Long:1"},
               {L"DateDiff", {S(L"ww"), Dt(L"3/7/2020"), Dt(L"3/8/2020")}, "Long:1"},
               {L"DateDiff", {S(L"w"), Dt(L"3/7/2020"), Dt(L"3/8/2020")}, "Long:0"},
               {L"DateDiff", {S(L"s"), Dt(L"3/8/2020"), Dt(L"3/7/2020")}, "Long:-86400"},
               {L"DatePart", {S(L"y"), Dt(L"12/31/2020")}, "Integer:366"},
               {L"DatePart", {S(L"q"), Dt(L"8/1/2020")}, "Integer:3"},
               {L"DatePart", {S(L"w"), Dt(L"3/13/2020"), I(2)}, "Integer:5"},
               {L"DatePart", {S(L"ww"), Dt(L"1/1/2021")}, "Integer:1"},
               {L"DatePart", {S(L"ww"), Dt(L"1/1/2021"), I(2), I(2)}, "Integer:53"},
               {L"DatePart", {S(L"ww"), Dt(L"1/4/2021"), I(2), I(2)}, "Integer:1"},
               {L"DateSerial", {I(2020), I(13), I(1)}, "Date:1/1/2021"},
               {L"DateSerial", {I(2020), I(3), I(0)}, "Date:2/29/2020"},
               {L"DateSerial", {I(99), I(1), I(1)}, "Date:1/1/1999"},
               {L"DateSerial", {I(20), I(1), I(1)}, "Date:1/1/2020"},
               {L"DateSerial", {I(10000), I(1), I(1)}, "error 5"},
               {L"TimeSerial", {I(13), I(61), I(0)}, "Date:2:01:00 PM"},
               {L"DateValue", {S(L"2/3/2020 4:05 PM")}, "Date:2/3/2020"},
               {L"TimeValue", {S(L"2/3/2020 4:05 PM")}, "Date:4:05:00 PM"},
               {L"Year", {Dt(L"2/3/1899")}, "Integer:1899"},
               {L"Day", {SVariant::Null()}, "Null:"},
               {L"Hour", {S(L"4:05:06 PM")}, "Integer:16"},
               {L"Second", {S(L"4:05:06 PM")}, "Integer:6"},
               {L"Weekday", {Dt(L"3/13/2020")}, "Integer:6"},
               {L"Weekday", {Dt(L"3/13/2020"), I(2)}, "Integer:5"},
               {L"WeekdayName", {I(1), SVariant::Boolean(true), I(2)}, "String:Mon"},
               {L"WeekdayName", {I(8)}, "error 5"},
               {L"MonthName", {I(12)}, "String:December"},
               {L"Date", {}, "Date:3/13/2020"},
               {L"Time", {}, "Date:2:30:15 PM"},
               {L"Now", {}, "Date:3/13/2020 2:30:15 PM"},
               {L"Timer", {}, "Single:52215"},
               {L"CStr", {Dt(L"12/29/1899 6:00 AM")}, "String:12/29/1899 6:00:00 AM"},
           },
           1033);
}

TEST(Builtins, FormatsInEnglish) {
  RunCases({
               {L"FormatNumber", {D(1234567.891)}, "String:1,234,567.89"},
               // formats round half away from zero, on the value's 15 significant digits
               {L"FormatNumber", {D(0.5), I(0)}, "String:1"},
               {L"FormatNumber", {D(2.5), I(0)}, "String:3"},
               {L"FormatNumber", {D(1.005), I(2)}, "String:1.01"},
               {L"FormatNumber", {D(999.996)}, "String:1,000.00"},
               {L"FormatNumber", {D(1e20), I(0)}, "String:100,000,000,000,000,000,000"},
               {L"FormatNumber", {D(0.000123), I(5)}, "String:0.00012"},
               {L"FormatNumber", {D(0.25), I(1), I(0)}, "String:.3"},
               {L"FormatNumber", {D(-1), I(0), I(-2), I(-1)}, "String:(1)"},
               {L"FormatNumber", {D(1234), I(0), I(-2), I(-2), I(0)}, "String:1234"},
               {L"FormatNumber", {D(-0.001)}, "String:0.00"},
               {L"FormatNumber", {S(L"x")}, "error 13"},
               {L"FormatCurrency", {D(-5)}, "String:($5.00)"},
               {L"FormatCurrency", {D(-5), SVariant::Error(kMissingArgument), SVariant::Error(kMissingArgument), I(0)},
                "String:-$5.00"},
               {L"FormatCurrency", {D(1234.5)}, "String:$1,234.50"},
               {L"FormatPercent", {D(0.5)}, "String:50.00%"},
               {L"FormatDateTime", {Dt(L"3/13/2020 2:05 PM")}, "String:3/13/2020 2:05:00 PM"},
               {L"FormatDateTime", {Dt(L"3/13/2020 2:05 PM"), I(1)}, "String:Friday, March 13, 2020"},
               {L"FormatDateTime", {Dt(L"3/13/2020 2:05 PM"), I(2)}, "String:3/13/2020"},
               {L"FormatDateTime", {Dt(L"3/13/2020 2:05 PM"), I(3)}, "String:2:05:00 PM"},
               {L"FormatDateTime", {Dt(L"3/13/2020 2:05 PM"), I(4)}, "String:14:05"},
               {L"FormatDateTime", {Dt(L"3/13/2020"), I(5)}, "error 5"},
           },
           1033);
}

TEST(Builtins, TestsAndTypes) {
  RunCases({
               {L"IsNumeric", {S(L"$1,000.50")}, "Boolean:True"},
               {L"IsNumeric", {S(L"1e")}, "Boolean:False"},
               {L"IsNumeric", {S(L"")}, "Boolean:False"},
               {L"IsNumeric", {SVariant()}, "Boolean:True"},
               {L"IsNumeric", {SVariant::Null()}, "Boolean:False"},
               {L"IsDate", {S(L"2/30/2020")}, "Boolean:False"},
               {L"IsDate", {S(L"Feb 29 2020")}, "Boolean:True"},
               {L"IsEmpty", {SVariant()}, "Boolean:True"},
               {L"IsNull", {SVariant::Null()}, "Boolean:True"},
               {L"IsObject", {SVariant::Nothing()}, "Boolean:True"},
               {L"TypeName", {SVariant::Nothing()}, "String:Nothing"},
               {L"TypeName", {SVariant::CurrencyScaled(1)}, "String:Currency"},
               {L"VarType", {S(L"x")}, "Integer:8"},
               {L"VarType", {SVariant::Byte(1)}, "Integer:17"},
               {L"ScriptEngine", {}, "String:VBScript"},
               {L"GetLocale", {}, "Long:1033"},
               {L"SetLocale", {S(L"de-de")}, "Long:1033"},
               {L"GetLocale", {}, "Long:1031"},
               {L"SetLocale", {I(9999)}, "error 5"},
               {L"GetLocale", {}, "Long:1031"},
           },
           1033);
}

TEST(Builtins, LookupIsCaseInsensitiveAndConstantsAreTyped) {
  ASSERT_NE(SBuiltins::Find(L"instrrev"), nullptr);
  EXPECT_STREQ(SBuiltins::Find(L"INSTRREV")->name, L"InStrRev");
  EXPECT_EQ(SBuiltins::Find(L"Eval"), nullptr);
  ASSERT_NE(SBuiltins::FindConstant(L"VBCRLF"), nullptr);
  EXPECT_EQ(SBuiltins::FindConstant(L"vbCrLf")->StringValue(), L"\r\n");
  EXPECT_EQ(SBuiltins::FindConstant(L"vbObjectError")->IntValue(), -2147221504);
  EXPECT_EQ(SBuiltins::FindConstant(L"vbNope"), nullptr);
}

TEST(Builtins, RndFollowsTheDocumentedGeneratorAndRepeatsForANegativeSeed) {
  SRuntimeContext ctx = VbsTest::MakeContext();
  SVariant first = Call(L"Rnd", {}, ctx);
  // (0x50000 * 0x43FD43FD + 0xC39EC3) mod 2^24, over 2^24
  EXPECT_FLOAT_EQ(static_cast<float>(first.RealValue()), static_cast<float>(((0x50000u * 0x43FD43FDu + 0xC39EC3u) & 0xFFFFFFu) / 16777216.0));
  EXPECT_EQ(Call(L"Rnd", {I(0)}, ctx).RealValue(), first.RealValue());
  double a = Call(L"Rnd", {I(-3)}, ctx).RealValue();
  double b = Call(L"Rnd", {I(-3)}, ctx).RealValue();
  EXPECT_EQ(a, b);
  Call(L"Randomize", {D(42)}, ctx);
  double r = Call(L"Rnd", {}, ctx).RealValue();
  EXPECT_GE(r, 0.0);
  EXPECT_LT(r, 1.0);
}

}  // namespace

namespace {

TEST(Locales, EveryRequiredLocaleByIdAndTagWithItsDateAndNumberForms) {
  struct SRow {
    uint32_t lcid;
    const wchar_t* tag;
    const char* dateTime;  // CStr(#3/1/2020 2:05:09 PM#)
    const char* number;    // CStr(-1234.5)
  };
  const SRow rows[] = {
      {1033, L"en-US", "3/1/2020 2:05:09 PM", "-1234.5"}, {2057, L"en-GB", "01/03/2020 14:05:09", "-1234.5"},
      {1031, L"de-DE", "01.03.2020 14:05:09", "-1234,5"}, {3079, L"de-AT", "01.03.2020 14:05:09", "-1234,5"},
      {2055, L"de-CH", "01.03.2020 14:05:09", "-1234.5"}, {1036, L"fr-FR", "01/03/2020 14:05:09", "-1234,5"},
      {1040, L"it-IT", "01/03/2020 14:05:09", "-1234,5"}, {3082, L"es-ES", "01/03/2020 14:05:09", "-1234,5"},
      {1043, L"nl-NL", "1-3-2020 14:05:09", "-1234,5"},
  };
  for (const SRow& row : rows) {
    const SLocale* byId = FindLocale(row.lcid);
    ASSERT_NE(byId, nullptr) << row.lcid;
    EXPECT_EQ(FindLocale(std::wstring_view(row.tag)), byId);
    EXPECT_EQ(FindLocale(std::wstring_view(std::to_wstring(row.lcid))), byId);
    SRuntimeContext ctx = VbsTest::MakeContext(row.lcid);
    EXPECT_EQ(Tools::WideToUtf8(ToString(Dt(L"3/1/2020 2:05:09 PM"), ctx)), row.dateTime) << row.lcid;
    EXPECT_EQ(Tools::WideToUtf8(ToString(D(-1234.5), ctx)), row.number) << row.lcid;
    // what a locale writes it reads back
    EXPECT_EQ(ToDate(SVariant(ToString(Dt(L"3/1/2020 2:05:09 PM"), ctx)), ctx), *DateLiteral(L"3/1/2020 2:05:09 PM"));
    EXPECT_EQ(ToDouble(SVariant(ToString(D(-1234.5), ctx)), ctx), -1234.5);
  }
  EXPECT_EQ(FindLocale(std::wstring_view(L"DE_de")), FindLocale(1031));
  EXPECT_EQ(FindLocale(9999), nullptr);
  EXPECT_EQ(FindLocale(std::wstring_view(L"xx-YY")), nullptr);
  SRuntimeContext ctx;
  EXPECT_THROW(ctx.SetLocale(9999), SRuntimeError);
  EXPECT_EQ(ctx.LocaleId(), 1033u);
}

}  // namespace
