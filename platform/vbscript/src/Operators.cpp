#include "vbscript/Operators.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "DateMath.h"
#include "Text.h"
#include "vbscript/Conversions.h"
#include "vbscript/RuntimeContext.h"
#include "vbscript/RuntimeError.h"

namespace Vbs {

namespace {

// The rank of numeric subtypes for arithmetic results.
enum class ERank { Byte, Integer, Long, Single, Double, Currency, Date };

ERank RankOf(const SVariant& v) {
  switch (v.Type()) {
    case EVarType::Byte: return ERank::Byte;
    case EVarType::Integer:
    case EVarType::Boolean:
    case EVarType::Empty:
      return ERank::Integer;
    case EVarType::Long: return ERank::Long;
    case EVarType::Single: return ERank::Single;
    case EVarType::Currency: return ERank::Currency;
    case EVarType::Date: return ERank::Date;
    default: return ERank::Double;
  }
}

bool IsIntegral(ERank r) { return r == ERank::Byte || r == ERank::Integer || r == ERank::Long; }

bool IsShortOrLong(const SVariant& v) { return v.Type() == EVarType::Integer || v.Type() == EVarType::Long; }

double AsDouble(const SVariant& v) {
  switch (v.Type()) {
    case EVarType::Single:
    case EVarType::Double:
    case EVarType::Date:
      return v.RealValue();
    case EVarType::Currency: return static_cast<double>(v.IntValue()) / 10000.0;
    case EVarType::Empty: return 0.0;
    default: return static_cast<double>(v.IntValue());
  }
}

int64_t AsInt(const SVariant& v) { return v.Type() == EVarType::Empty ? 0 : v.IntValue(); }

// An integer result in the narrowest subtype at or above `rank` that holds it, else a Double.
SVariant FitIntegral(int64_t value, ERank rank) {
  if (rank == ERank::Byte && value >= 0 && value <= 255) return SVariant::Byte(static_cast<uint8_t>(value));
  if (rank <= ERank::Integer && value >= -32768 && value <= 32767) return SVariant::Integer(static_cast<int16_t>(value));
  if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max())
    return SVariant::Long(static_cast<int32_t>(value));
  return SVariant::Double(static_cast<double>(value));
}

SVariant FitReal(double value, ERank rank) {
  if (!std::isfinite(value)) Raise(kErrOverflow);
  if (rank == ERank::Single && std::fabs(value) <= FLT_MAX) return SVariant::Single(static_cast<float>(value));
  return SVariant::Double(value);
}

SVariant FitCurrency(double value) {
  if (!std::isfinite(value) || std::fabs(value) > 922337203685477.5807) Raise(kErrOverflow);
  return SVariant::CurrencyScaled(static_cast<int64_t>(RoundHalfEven(value * 10000.0)));
}

SVariant FitDate(double linear) {
  double date = DateMath::FromLinear(linear);
  if (!DateMath::InRange(date)) Raise(kErrOverflow);
  return SVariant::Date(date);
}

ERank Wider(ERank a, ERank b) {
  // Currency with a real gives a Double; Date dominates the rest.
  if ((a == ERank::Currency && (b == ERank::Single || b == ERank::Double)) ||
      (b == ERank::Currency && (a == ERank::Single || a == ERank::Double)))
    return ERank::Double;
  return a > b ? a : b;
}

enum class EArith { Add, Subtract, Multiply };

SVariant Arithmetic(EArith op, const SVariant& a, const SVariant& b) {
  ERank ra = RankOf(a), rb = RankOf(b);
  ERank rank = Wider(ra, rb);
  if (IsIntegral(rank)) {
    int64_t x = AsInt(a), y = AsInt(b);
    int64_t r = op == EArith::Add ? x + y : op == EArith::Subtract ? x - y : x * y;
    // Boolean with Boolean, Empty with Empty give Integer; Byte only with Byte.
    return FitIntegral(r, rank);
  }
  if (rank == ERank::Currency) {
    if (op == EArith::Multiply) return FitCurrency(AsDouble(a) * AsDouble(b));
    __int128 x = a.Type() == EVarType::Currency ? a.IntValue() : static_cast<__int128>(AsInt(a)) * 10000;
    __int128 y = b.Type() == EVarType::Currency ? b.IntValue() : static_cast<__int128>(AsInt(b)) * 10000;
    __int128 r = op == EArith::Add ? x + y : x - y;
    if (r > std::numeric_limits<int64_t>::max() || r < std::numeric_limits<int64_t>::min()) Raise(kErrOverflow);
    return SVariant::CurrencyScaled(static_cast<int64_t>(r));
  }
  if (rank == ERank::Date) {
    double x = a.Type() == EVarType::Date ? DateMath::ToLinear(a.RealValue()) : AsDouble(a);
    double y = b.Type() == EVarType::Date ? DateMath::ToLinear(b.RealValue()) : AsDouble(b);
    if (op == EArith::Add) return FitDate(x + y);
    if (op == EArith::Subtract) {
      if (ra == ERank::Date && rb == ERank::Date) return FitReal(x - y, ERank::Double);
      return FitDate(x - y);
    }
    return FitReal(AsDouble(a) * AsDouble(b), ERank::Double);
  }
  double x = AsDouble(a), y = AsDouble(b);
  double r = op == EArith::Add ? x + y : op == EArith::Subtract ? x - y : x * y;
  return FitReal(r, rank);
}

// Operands of And/Or/Xor/Eqv/Imp/Not: Boolean stays Boolean, integers stay, the rest become Long.
SVariant LogicalOperand(const SVariant& v, SRuntimeContext& ctx) {
  switch (v.Type()) {
    case EVarType::Null:
    case EVarType::Boolean:
    case EVarType::Byte:
    case EVarType::Integer:
    case EVarType::Long:
      return v;
    case EVarType::Empty: return SVariant::Integer(0);
    case EVarType::String: {
      bool word = false;
      if (BooleanWord(v.StringValue(), word)) return SVariant::Boolean(word);
      return SVariant::Long(ToLong(v, ctx));
    }
    case EVarType::Object: return LogicalOperand(PlainValue(v, ctx), ctx);
    default: return SVariant::Long(ToLong(v, ctx));
  }
}

SVariant LogicalResult(int64_t bits, const SVariant& a, const SVariant& b) {
  EVarType ta = a.Type(), tb = b.Type();
  if (ta == EVarType::Null) ta = tb;
  if (tb == EVarType::Null) tb = ta;
  if (ta == EVarType::Boolean && tb == EVarType::Boolean) return SVariant::Boolean(bits != 0);
  if (ta == EVarType::Byte && tb == EVarType::Byte) return SVariant::Byte(static_cast<uint8_t>(bits));
  if (ta == EVarType::Long || tb == EVarType::Long) return SVariant::Long(static_cast<int32_t>(bits));
  return SVariant::Integer(static_cast<int16_t>(bits));
}

SVariant Logical(EBinaryOp op, const SVariant& a0, const SVariant& b0, SRuntimeContext& ctx) {
  SVariant a = LogicalOperand(a0, ctx);
  SVariant b = LogicalOperand(b0, ctx);
  bool an = a.IsNull(), bn = b.IsNull();
  if (an || bn) {
    // The Null rules: a known operand decides where it can.
    const SVariant& known = an ? b : a;
    int64_t k = known.IsNull() ? 0 : known.IntValue();
    bool allOnes = !known.IsNull() && (known.Type() == EVarType::Byte ? k == 255 : k == -1);
    switch (op) {
      case EBinaryOp::And:
        if (!known.IsNull() && k == 0) return LogicalResult(0, a, b);
        return SVariant::Null();
      case EBinaryOp::Or:
        if (allOnes) return LogicalResult(k, a, b);
        return SVariant::Null();
      case EBinaryOp::Imp:
        if (an && !bn && allOnes) return LogicalResult(k, a, b);               // Null Imp True
        if (bn && !an && !known.IsNull() && k == 0) return LogicalResult(-1, a, b);  // False Imp Null
        return SVariant::Null();
      default:
        return SVariant::Null();
    }
  }
  int64_t x = a.IntValue(), y = b.IntValue();
  int64_t r = 0;
  switch (op) {
    case EBinaryOp::And: r = x & y; break;
    case EBinaryOp::Or: r = x | y; break;
    case EBinaryOp::Xor: r = x ^ y; break;
    case EBinaryOp::Eqv: r = ~(x ^ y); break;
    case EBinaryOp::Imp: r = ~x | y; break;
    default: break;
  }
  return LogicalResult(r, a, b);
}

// Operands of \ and Mod: rounded to integers.
SVariant IntegerOperand(const SVariant& v, SRuntimeContext& ctx) {
  switch (v.Type()) {
    case EVarType::Null:
    case EVarType::Byte:
    case EVarType::Integer:
    case EVarType::Long:
      return v;
    case EVarType::Empty: return SVariant::Integer(0);
    case EVarType::Boolean: return SVariant::Integer(v.BoolValue() ? -1 : 0);
    default: return SVariant::Long(ToLong(v, ctx));
  }
}

SVariant Divide(const SVariant& a, const SVariant& b) {
  double x = AsDouble(a), y = AsDouble(b);
  if (y == 0.0) Raise(x == 0.0 ? kErrOverflow : kErrDivisionByZero);
  ERank ra = RankOf(a), rb = RankOf(b);
  auto smallOrSingle = [](ERank r) { return r == ERank::Byte || r == ERank::Integer || r == ERank::Single; };
  if ((ra == ERank::Single && smallOrSingle(rb)) || (rb == ERank::Single && smallOrSingle(ra)))
    return FitReal(x / y, ERank::Single);
  if ((ra == ERank::Currency) != (rb == ERank::Currency) && ra != ERank::Double && rb != ERank::Double &&
      ra != ERank::Single && rb != ERank::Single)
    return FitCurrency(x / y);
  return FitReal(x / y, ERank::Double);
}

SVariant Power(const SVariant& a, const SVariant& b) {
  double x = AsDouble(a), y = AsDouble(b);
  if (x == 0.0 && y < 0.0) Raise(kErrDivisionByZero);
  if (x < 0.0 && y != std::trunc(y)) Raise(kErrInvalidCall);
  return FitReal(std::pow(x, y), ERank::Double);
}

// Two texts joined in one new block; when one side is empty the other is shared, not copied.
SVariant JoinTexts(const SVariant& left, const SVariant& right) {
  const std::wstring& l = left.StringValue();
  const std::wstring& r = right.StringValue();
  if (r.empty()) return left;
  if (l.empty()) return right;
  if (l.size() + r.size() > kMaxStringLength) Raise(kErrOutOfStringSpace);
  std::wstring joined;
  joined.reserve(l.size() + r.size());
  joined.append(l).append(r);
  return SVariant(std::move(joined));
}

SVariant Concat(const SVariant& a, const SVariant& b, SRuntimeContext& ctx) {
  if (a.IsNull() && b.IsNull()) return SVariant::Null();
  auto text = [&](const SVariant& v) {
    if (v.IsString()) return v;
    return SVariant(v.IsNull() ? std::wstring() : ToString(v, ctx));
  };
  return JoinTexts(text(a), text(b));
}

// Plain operands for an arithmetic operator: objects resolved, strings read as numbers.
SVariant Operand(const SVariant& v, SRuntimeContext& ctx) {
  if (v.IsObject()) return Operand(PlainValue(v, ctx), ctx);
  if (v.IsArray() || v.Type() == EVarType::Error) Raise(kErrTypeMismatch);
  if (v.IsString()) return ToNumeric(v, ctx);
  return v;
}

SVariant Compare(EBinaryOp op, const SVariant& a, const SVariant& b, SRuntimeContext& ctx, bool al, bool bl) {
  int c = CompareVariants(a, b, ctx, al, bl, false);
  if (c == 2) return SVariant::Null();
  switch (op) {
    case EBinaryOp::Equal: return SVariant::Boolean(c == 0);
    case EBinaryOp::NotEqual: return SVariant::Boolean(c != 0);
    case EBinaryOp::Less: return SVariant::Boolean(c < 0);
    case EBinaryOp::LessEqual: return SVariant::Boolean(c <= 0);
    case EBinaryOp::Greater: return SVariant::Boolean(c > 0);
    default: return SVariant::Boolean(c >= 0);
  }
}

int Sign(double d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

bool IsNumberLike(const SVariant& v) { return v.IsNumeric(); }

int CompareNumbers(const SVariant& a, const SVariant& b) {
  if (a.Type() == EVarType::Currency && b.Type() == EVarType::Currency) {
    int64_t x = a.IntValue(), y = b.IntValue();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (IsIntegral(RankOf(a)) && IsIntegral(RankOf(b))) {
    int64_t x = AsInt(a), y = AsInt(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  double x = a.Type() == EVarType::Date ? DateMath::ToLinear(a.RealValue()) : AsDouble(a);
  double y = b.Type() == EVarType::Date ? DateMath::ToLinear(b.RealValue()) : AsDouble(b);
  return Sign(x - y);
}

}  // namespace

int CompareStrings(std::wstring_view a, std::wstring_view b, bool textCompare) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    wchar_t x = a[i], y = b[i];
    if (textCompare) {
      x = Text::Lower(x);
      y = Text::Lower(y);
    }
    if (x != y) return static_cast<uint32_t>(x) < static_cast<uint32_t>(y) ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int CompareVariants(const SVariant& a0, const SVariant& b0, SRuntimeContext& ctx, bool aLiteral, bool bLiteral,
                    bool textCompare) {
  if (IsShortOrLong(a0) && IsShortOrLong(b0)) {
    int64_t x = a0.IntValue(), y = b0.IntValue();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  SVariant a = a0.IsObject() ? PlainValue(a0, ctx) : a0;
  SVariant b = b0.IsObject() ? PlainValue(b0, ctx) : b0;
  if (a.IsArray() || b.IsArray() || a.Type() == EVarType::Error || b.Type() == EVarType::Error)
    Raise(kErrTypeMismatch);
  if (a.IsNull() || b.IsNull()) return 2;
  if (a.IsEmpty() && b.IsEmpty()) return 0;
  if (a.IsString() && b.IsString()) return CompareStrings(a.StringValue(), b.StringValue(), textCompare);
  if (a.IsEmpty()) {
    if (b.IsString()) return CompareStrings(L"", b.StringValue(), textCompare);
    return CompareNumbers(SVariant::Integer(0), b);
  }
  if (b.IsEmpty()) {
    if (a.IsString()) return CompareStrings(a.StringValue(), L"", textCompare);
    return CompareNumbers(a, SVariant::Integer(0));
  }
  if (IsNumberLike(a) && IsNumberLike(b)) return CompareNumbers(a, b);
  // One number, one string.
  bool aIsString = a.IsString();
  const SVariant& text = aIsString ? a : b;
  const SVariant& number = aIsString ? b : a;
  bool textLiteral = aIsString ? aLiteral : bLiteral;
  bool numberLiteral = aIsString ? bLiteral : aLiteral;
  int result;
  if (textLiteral) {
    // a numeric variable against a string literal: compared as text
    std::wstring numberText = ToString(number, ctx);
    result = CompareStrings(text.StringValue(), numberText, textCompare);
  } else if (numberLiteral) {
    // a string variable against a literal: read as the literal's type
    SVariant converted;
    if (number.Type() == EVarType::Boolean) {
      converted = SVariant::Boolean(ToBoolean(text, ctx));
    } else if (number.Type() == EVarType::Date) {
      converted = SVariant::Date(ToDate(text, ctx));
    } else {
      auto parsed = ParseNumber(text.StringValue(), ctx.Locale());
      if (!parsed) Raise(kErrTypeMismatch);
      converted = SVariant::Double(*parsed);
    }
    result = CompareNumbers(converted, number);
  } else {
    // otherwise any string is greater than any number
    result = 1;
  }
  return aIsString ? result : -result;
}

namespace {

// A comparison operator on two plain numbers of one type; false for the other operators.
template <class T>
bool Compared(EBinaryOp op, T x, T y, SVariant& out) {
  switch (op) {
    case EBinaryOp::Equal: out = SVariant::Boolean(x == y); return true;
    case EBinaryOp::NotEqual: out = SVariant::Boolean(x != y); return true;
    case EBinaryOp::Less: out = SVariant::Boolean(x < y); return true;
    case EBinaryOp::LessEqual: out = SVariant::Boolean(x <= y); return true;
    case EBinaryOp::Greater: out = SVariant::Boolean(x > y); return true;
    case EBinaryOp::GreaterEqual: out = SVariant::Boolean(x >= y); return true;
    default: return false;
  }
}

// Integer and Long operands, the common case of loops and counters: the result without the general
// conversions. False when the general rules must decide (division by zero, a result too large).
bool IntegralOperation(EBinaryOp op, const SVariant& a, const SVariant& b, SVariant& out) {
  const int64_t x = a.IntValue(), y = b.IntValue();
  const ERank rank = a.Type() == EVarType::Long || b.Type() == EVarType::Long ? ERank::Long : ERank::Integer;
  int64_t r;
  switch (op) {
    case EBinaryOp::Add: r = x + y; break;
    case EBinaryOp::Subtract: r = x - y; break;
    case EBinaryOp::Multiply: r = x * y; break;
    case EBinaryOp::Mod:
    case EBinaryOp::IntDivide:
      if (y == 0) return false;
      r = op == EBinaryOp::Mod ? x % y : x / y;
      if (r < std::numeric_limits<int32_t>::min() || r > std::numeric_limits<int32_t>::max()) return false;
      break;
    default: return Compared(op, x, y, out);
  }
  out = FitIntegral(r, rank);
  return true;
}

// A Double with a Double, Integer or Long (sums that outgrew Long): Add, Subtract, Multiply and the
// comparisons give what the general rules give.
bool RealOperation(EBinaryOp op, const SVariant& a, const SVariant& b, SVariant& out) {
  const double x = a.Type() == EVarType::Double ? a.RealValue() : static_cast<double>(a.IntValue());
  const double y = b.Type() == EVarType::Double ? b.RealValue() : static_cast<double>(b.IntValue());
  switch (op) {
    case EBinaryOp::Add: out = FitReal(x + y, ERank::Double); return true;
    case EBinaryOp::Subtract: out = FitReal(x - y, ERank::Double); return true;
    case EBinaryOp::Multiply: out = FitReal(x * y, ERank::Double); return true;
    default: return Compared(op, x, y, out);
  }
}

bool IsDoubleOrIntegral(const SVariant& v) { return v.Type() == EVarType::Double || IsShortOrLong(v); }

}  // namespace

SVariant BinaryOperation(EBinaryOp op, const SVariant& a, const SVariant& b, SRuntimeContext& ctx, bool aLiteral,
                         bool bLiteral) {
  if (IsShortOrLong(a) && IsShortOrLong(b)) {
    SVariant out;
    if (IntegralOperation(op, a, b, out)) return out;
  } else if (IsDoubleOrIntegral(a) && IsDoubleOrIntegral(b)) {
    SVariant out;
    if (RealOperation(op, a, b, out)) return out;
  }
  switch (op) {
    case EBinaryOp::Is: {
      if (!a.IsObject() || !b.IsObject()) Raise(kErrObjectRequired);
      return SVariant::Boolean(a.ObjectRef() == b.ObjectRef());
    }
    case EBinaryOp::Equal:
    case EBinaryOp::NotEqual:
    case EBinaryOp::Less:
    case EBinaryOp::LessEqual:
    case EBinaryOp::Greater:
    case EBinaryOp::GreaterEqual:
      return Compare(op, a, b, ctx, aLiteral, bLiteral);
    case EBinaryOp::Concat: {
      SVariant x = a.IsObject() ? PlainValue(a, ctx) : a;
      SVariant y = b.IsObject() ? PlainValue(b, ctx) : b;
      return Concat(x, y, ctx);
    }
    case EBinaryOp::And:
    case EBinaryOp::Or:
    case EBinaryOp::Xor:
    case EBinaryOp::Eqv:
    case EBinaryOp::Imp:
      return Logical(op, a, b, ctx);
    case EBinaryOp::Add: {
      SVariant x = a.IsObject() ? PlainValue(a, ctx) : a;
      SVariant y = b.IsObject() ? PlainValue(b, ctx) : b;
      if (x.IsNull() || y.IsNull()) return SVariant::Null();
      // + joins text when both sides are text, or text meets Empty
      if ((x.IsString() && (y.IsString() || y.IsEmpty())) || (y.IsString() && x.IsEmpty())) {
        if (!x.IsString()) return y;
        if (!y.IsString()) return x;
        return JoinTexts(x, y);
      }
      return Arithmetic(EArith::Add, Operand(x, ctx), Operand(y, ctx));
    }
    default:
      break;
  }
  SVariant x = Operand(a, ctx);
  SVariant y = Operand(b, ctx);
  if (x.IsNull() || y.IsNull()) return SVariant::Null();
  switch (op) {
    case EBinaryOp::Subtract: return Arithmetic(EArith::Subtract, x, y);
    case EBinaryOp::Multiply: return Arithmetic(EArith::Multiply, x, y);
    case EBinaryOp::Divide: return Divide(x, y);
    case EBinaryOp::Power: return Power(x, y);
    case EBinaryOp::IntDivide:
    case EBinaryOp::Mod: {
      SVariant p = IntegerOperand(x, ctx);
      SVariant q = IntegerOperand(y, ctx);
      int64_t dividend = p.IntValue(), divisor = q.IntValue();
      if (divisor == 0) Raise(kErrDivisionByZero);
      int64_t r = op == EBinaryOp::IntDivide ? dividend / divisor : dividend % divisor;
      ERank rank = Wider(RankOf(p), RankOf(q));
      SVariant result = FitIntegral(r, rank);
      if (result.Type() == EVarType::Double) Raise(kErrOverflow);
      return result;
    }
    default:
      Raise(kErrTypeMismatch);
  }
}

SVariant Negate(const SVariant& value, SRuntimeContext& ctx) {
  SVariant v = Operand(value, ctx);
  switch (v.Type()) {
    case EVarType::Null: return v;
    case EVarType::Empty: return SVariant::Integer(0);
    case EVarType::Byte:
    case EVarType::Boolean:
    case EVarType::Integer:
      return FitIntegral(-v.IntValue(), ERank::Integer);
    case EVarType::Long: return FitIntegral(-v.IntValue(), ERank::Long);
    case EVarType::Currency:
      if (v.IntValue() == std::numeric_limits<int64_t>::min()) Raise(kErrOverflow);
      return SVariant::CurrencyScaled(-v.IntValue());
    case EVarType::Single: return SVariant::Single(-static_cast<float>(v.RealValue()));
    case EVarType::Date: return FitDate(-DateMath::ToLinear(v.RealValue()));
    default: return SVariant::Double(-v.RealValue());
  }
}

SVariant Not(const SVariant& value, SRuntimeContext& ctx) {
  SVariant v = LogicalOperand(value, ctx);
  switch (v.Type()) {
    case EVarType::Null: return v;
    case EVarType::Boolean: return SVariant::Boolean(!v.BoolValue());
    case EVarType::Byte: return SVariant::Byte(static_cast<uint8_t>(~v.IntValue()));
    case EVarType::Integer: return SVariant::Integer(static_cast<int16_t>(~v.IntValue()));
    default: return SVariant::Long(static_cast<int32_t>(~v.IntValue()));
  }
}

bool IsTrue(const SVariant& value, SRuntimeContext& ctx) {
  if (value.Type() == EVarType::Boolean) return value.BoolValue();
  if (value.IsNull()) return false;
  return ToBoolean(value, ctx);
}

}  // namespace Vbs
