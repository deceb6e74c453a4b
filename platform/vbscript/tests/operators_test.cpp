// Operators and literal typing: result subtypes, overflow promotion, Null propagation, errors, and
// the comparison rules for numbers against strings.
#include <gtest/gtest.h>

#include "TestContext.h"
#include "vbscript/Conversions.h"
#include "vbscript/Operators.h"
#include "vbscript/RuntimeError.h"
#include "velklib/Utf8.h"

using namespace Vbs;

namespace {

SVariant I(int16_t v) { return SVariant::Integer(v); }
SVariant L(int32_t v) { return SVariant::Long(v); }
SVariant D(double v) { return SVariant::Double(v); }
SVariant S(const wchar_t* v) { return SVariant(v); }
SVariant B(bool v) { return SVariant::Boolean(v); }
SVariant N() { return SVariant::Null(); }
SVariant E() { return SVariant(); }

std::string Show(const SVariant& v, SRuntimeContext& ctx) {
  return Tools::WideToUtf8(TypeName(v) + L":" + (v.IsNull() ? std::wstring() : ToString(v, ctx)));
}

struct SCase {
  EBinaryOp op;
  SVariant a, b;
  const char* expected;
  bool aLiteral = false, bLiteral = false;
};

std::string Evaluate(const SCase& c, SRuntimeContext& ctx) {
  try {
    return Show(BinaryOperation(c.op, c.a, c.b, ctx, c.aLiteral, c.bLiteral), ctx);
  } catch (const SRuntimeError& e) {
    return "error " + std::to_string(e.Number());
  }
}

using Op = EBinaryOp;

TEST(Operators, ArithmeticSubtypesOverflowAndErrors) {
  SRuntimeContext ctx = VbsTest::MakeContext();
  const SCase cases[] = {
      {Op::Add, I(1), I(2), "Integer:3"},
      {Op::Add, I(32767), I(1), "Long:32768"},
      {Op::Add, L(2147483647), I(1), "Double:2147483648"},
      {Op::Add, SVariant::Byte(200), SVariant::Byte(100), "Integer:300"},
      {Op::Add, B(true), B(true), "Integer:-2"},
      {Op::Add, E(), E(), "Integer:0"},
      {Op::Add, S(L"1"), I(1), "Double:2"},
      {Op::Add, S(L"a"), S(L"b"), "String:ab"},
      {Op::Add, S(L"a"), E(), "String:a"},
      {Op::Add, S(L"a"), I(1), "error 13"},
      {Op::Add, N(), I(1), "Null:"},
      {Op::Add, SVariant::Date(43861), I(1), "Date:2/1/2020"},
      {Op::Add, SVariant::CurrencyScaled(15000), I(1), "Currency:2.5"},
      {Op::Add, SVariant::Single(1.5f), I(1), "Single:2.5"},
      {Op::Add, D(1.7976931348623157e308), D(1.7976931348623157e308), "error 6"},
      {Op::Subtract, SVariant::Date(43862), SVariant::Date(43861), "Double:1"},
      {Op::Subtract, S(L"5"), S(L"2"), "Double:3"},
      {Op::Subtract, I(-32768), I(1), "Long:-32769"},
      {Op::Multiply, I(300), I(300), "Long:90000"},
      {Op::Multiply, SVariant::Date(2), I(2), "Double:4"},
      {Op::Divide, I(1), I(2), "Double:0.5"},
      {Op::Divide, I(1), I(0), "error 11"},
      {Op::Divide, I(0), I(0), "error 6"},
      {Op::Divide, N(), I(0), "Null:"},
      {Op::IntDivide, D(7.5), I(2), "Long:4"},
      {Op::IntDivide, I(7), I(2), "Integer:3"},
      {Op::IntDivide, I(-7), I(2), "Integer:-3"},
      {Op::IntDivide, I(1), D(0.4), "error 11"},
      {Op::IntDivide, D(3e10), I(1), "error 6"},
      {Op::Mod, I(-7), I(3), "Integer:-1"},
      {Op::Mod, D(5.5), I(3), "Long:0"},
      {Op::Mod, I(1), E(), "error 11"},
      {Op::Power, I(2), I(10), "Double:1024"},
      {Op::Power, I(-8), D(1.0 / 3), "error 5"},
      {Op::Power, I(0), I(-1), "error 11"},
      {Op::Concat, I(1), D(2.5), "String:12.5"},
      {Op::Concat, N(), S(L"a"), "String:a"},
      {Op::Concat, N(), N(), "Null:"},
      {Op::Concat, B(false), E(), "String:False"},
  };
  for (const SCase& c : cases) EXPECT_EQ(Evaluate(c, ctx), c.expected) << Show(c.a, ctx) << " " << int(c.op);
}

TEST(Operators, LogicalOperatorsAreBitwiseWithNullRules) {
  SRuntimeContext ctx = VbsTest::MakeContext();
  const SCase cases[] = {
      {Op::And, B(true), B(false), "Boolean:False"},
      {Op::And, I(12), I(10), "Integer:8"},
      {Op::Or, I(12), L(3), "Long:15"},
      {Op::Xor, B(true), B(true), "Boolean:False"},
      {Op::Eqv, B(false), B(false), "Boolean:True"},
      {Op::Imp, B(true), B(false), "Boolean:False"},
      {Op::Imp, B(false), B(false), "Boolean:True"},
      {Op::And, D(2.5), I(3), "Long:2"},
      {Op::And, N(), B(false), "Boolean:False"},
      {Op::And, N(), B(true), "Null:"},
      {Op::Or, N(), B(true), "Boolean:True"},
      {Op::Or, N(), B(false), "Null:"},
      {Op::Xor, N(), B(true), "Null:"},
      {Op::Imp, N(), B(true), "Boolean:True"},
      {Op::Imp, B(false), N(), "Boolean:True"},
      {Op::Imp, B(true), N(), "Null:"},
      {Op::And, S(L"x"), B(true), "error 13"},
  };
  for (const SCase& c : cases) EXPECT_EQ(Evaluate(c, ctx), c.expected) << int(c.op);
  EXPECT_EQ(Show(Not(B(true), ctx), ctx), "Boolean:False");
  EXPECT_EQ(Show(Not(I(0), ctx), ctx), "Integer:-1");
  EXPECT_EQ(Show(Not(E(), ctx), ctx), "Integer:-1");
  EXPECT_EQ(Show(Not(N(), ctx), ctx), "Null:");
  EXPECT_EQ(Show(Negate(I(-32768), ctx), ctx), "Long:32768");
  EXPECT_EQ(Show(Negate(S(L"2"), ctx), ctx), "Double:-2");
  EXPECT_EQ(Show(Negate(E(), ctx), ctx), "Integer:0");
}

TEST(Operators, ComparisonsOfNumbersAgainstStringsDependOnLiterals) {
  SRuntimeContext ctx = VbsTest::MakeContext();
  const SCase cases[] = {
      // string variable against a numeric literal: read as a number
      {Op::Equal, S(L"1"), I(1), "Boolean:True", false, true},
      {Op::Less, S(L"9"), I(10), "Boolean:True", false, true},
      {Op::Equal, S(L"x"), I(1), "error 13", false, true},
      {Op::Equal, S(L"true"), B(true), "Boolean:True", false, true},
      {Op::Equal, S(L"1/31/2020"), SVariant::Date(43861), "Boolean:True", false, true},
      // both literals: the text decides ("True" = True)
      {Op::Equal, S(L"True"), B(true), "Boolean:True", true, true},
      // numeric variable against a string literal: compared as text
      {Op::Equal, I(1), S(L"1"), "Boolean:True", false, true},
      {Op::Less, I(10), S(L"9"), "Boolean:True", false, true},
      // both variables: any number is less than any string
      {Op::Equal, S(L"1"), I(1), "Boolean:False"},
      {Op::Greater, S(L"100"), I(1000), "Boolean:True"},
      {Op::Less, I(5), S(L""), "Boolean:True"},
      {Op::Equal, I(2), D(2.0), "Boolean:True"},
      {Op::Less, S(L"a"), S(L"B"), "Boolean:False"},
      {Op::Equal, E(), I(0), "Boolean:True"},
      {Op::Equal, E(), S(L""), "Boolean:True"},
      {Op::Equal, E(), E(), "Boolean:True"},
      {Op::Equal, N(), N(), "Null:"},
      {Op::NotEqual, N(), I(1), "Null:"},
      {Op::Equal, B(true), I(-1), "Boolean:True"},
      {Op::Less, SVariant::Date(-1.25), SVariant::Date(-1.5), "Boolean:True"},
      {Op::Equal, SVariant::CurrencyScaled(10000), I(1), "Boolean:True"},
      {Op::Is, S(L"a"), S(L"a"), "error 424"},
      {Op::Is, SVariant::Nothing(), SVariant::Nothing(), "Boolean:True"},
  };
  for (const SCase& c : cases) EXPECT_EQ(Evaluate(c, ctx), c.expected) << Show(c.a, ctx) << " vs " << Show(c.b, ctx);
  EXPECT_EQ(CompareVariants(S(L"abc"), S(L"ABC"), ctx, false, false, true), 0);
  EXPECT_FALSE(IsTrue(N(), ctx));
  EXPECT_TRUE(IsTrue(S(L"True"), ctx));
  EXPECT_THROW(IsTrue(S(L"maybe"), ctx), SRuntimeError);
}

TEST(Operators, LiteralTyping) {
  SRuntimeContext ctx = VbsTest::MakeContext();
  const std::pair<const wchar_t*, const char*> cases[] = {
      {L"12", "Integer:12"},         {L"32767", "Integer:32767"},      {L"32768", "Long:32768"},
      {L"2147483648", "Double:2147483648"}, {L"1.5", "Double:1.5"},    {L"1e3", "Double:1000"},
      {L"&HFF", "Integer:255"},      {L"&HFFFF", "Integer:-1"},        {L"&H8000", "Integer:-32768"},
      {L"&H10000", "Long:65536"},    {L"&HFFFFFFFF", "Integer:-1"},       {L"&O17", "Integer:15"},
      {L"&17", "Integer:15"},        {L"&HFFFF&", "Long:65535"},       {L"&H10&", "Integer:16"},
      {L"&H7FFFFFFF", "Long:2147483647"},
  };
  for (const auto& [text, expected] : cases) {
    auto v = NumberLiteral(text);
    ASSERT_TRUE(v.has_value()) << Tools::WideToUtf8(text);
    EXPECT_EQ(Show(*v, ctx), expected);
  }
  EXPECT_FALSE(NumberLiteral(L"&H123456789").has_value());
  EXPECT_FALSE(NumberLiteral(L"&H").has_value());
  EXPECT_FALSE(NumberLiteral(L"1x").has_value());

  ASSERT_TRUE(DateLiteral(L"1/31/2020").has_value());
  EXPECT_EQ(*DateLiteral(L"1/31/2020"), 43861.0);
  EXPECT_EQ(*DateLiteral(L"12/30/1899"), 0.0);
  EXPECT_DOUBLE_EQ(*DateLiteral(L"6:00 PM"), 0.75);
  EXPECT_FALSE(DateLiteral(L"2/30/2020").has_value());
  EXPECT_FALSE(DateLiteral(L"25:00").has_value());
  EXPECT_FALSE(DateLiteral(L"").has_value());
  // The literal is read month first even where the locale reads day first.
  EXPECT_EQ(*DateLiteral(L"3/1/2020"), 43891.0);
}

TEST(Operators, ArraysCopyOnWriteAndCheckBounds) {
  SArray array({SArrayBound{0, 3}});
  SVariant a = SVariant::FromArray(array);
  SVariant b = a;
  int32_t index = 1;
  b.MutableArray().At(&index, 1) = SVariant::Integer(7);
  EXPECT_TRUE(a.ArrayValue().At(&index, 1).IsEmpty());
  EXPECT_EQ(b.ArrayValue().At(&index, 1).IntValue(), 7);
  int32_t bad = 3;
  EXPECT_THROW(b.ArrayValue().At(&bad, 1), SRuntimeError);

  SArray grid({SArrayBound{0, 2}, SArrayBound{0, 2}});
  int32_t at[2] = {1, 1};
  grid.At(at, 2) = SVariant(L"kept");
  grid.Redim({SArrayBound{0, 2}, SArrayBound{0, 4}}, true);
  EXPECT_EQ(grid.At(at, 2).StringValue(), L"kept");
  EXPECT_THROW(grid.Redim({SArrayBound{0, 3}, SArrayBound{0, 4}}, true), SRuntimeError);
  try {
    SArray huge({SArrayBound{0, 100000}, SArrayBound{0, 100000}});
    FAIL() << "a huge array was made";
  } catch (const SRuntimeError& e) {
    EXPECT_EQ(e.Number(), 7);
  }
}

}  // namespace

namespace {

TEST(Operators, RunawayTextEndsInOutOfStringSpace) {
  SRuntimeContext ctx = VbsTest::MakeContext();
  SVariant s(std::wstring(kMaxStringLength / 2 + 1, L'x'));
  for (EBinaryOp op : {EBinaryOp::Concat, EBinaryOp::Add}) {
    try {
      BinaryOperation(op, s, s, ctx);
      FAIL() << "joined beyond the limit";
    } catch (const SRuntimeError& e) {
      EXPECT_EQ(e.Number(), 14);
    }
  }
}

}  // namespace
