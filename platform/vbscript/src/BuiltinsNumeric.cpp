// Conversion, math, test, array and engine functions.
#include <chrono>
#include <cmath>
#include <cstring>

#include "BuiltinHelpers.h"
#include "DateMath.h"
#include "vbscript/Locale.h"

namespace Vbs::BuiltinImpl {

namespace {

template <EVarType T>
SVariant Convert(Args& a, SRuntimeContext& ctx) {
  SVariant v = Arg(a, 0, ctx);
  // Null is refused before ChangeType runs, so the conversions built on this template report it in
  // the same way.
  if (v.IsNull()) Raise(kErrInvalidNull);
  return ChangeType(v, T, ctx);
}

SVariant NumericArg(Args& a, size_t i, SRuntimeContext& ctx) { return ToNumeric(Arg(a, i, ctx), ctx); }

// Writes the bit pattern of a number in base 16 or 8, with bitsPerDigit 4 or 3. Negative numbers
// appear as two's complement, so the width of the subtype matters. Null must be dealt with by the
// caller.
std::wstring Radix(Args& a, SRuntimeContext& ctx, int bitsPerDigit) {
  SVariant v = Arg(a, 0, ctx);
  uint32_t bits;
  if (v.IsEmpty()) return L"0";
  switch (v.Type()) {
    case EVarType::Byte: bits = static_cast<uint32_t>(v.IntValue()); break;
    case EVarType::Integer:
    // Cutting to 16 bits keeps the sign extension out of the result: an Integer -1 gives FFFF in
    // Hex, while a Long -1 gives FFFFFFFF.
    case EVarType::Boolean: bits = static_cast<uint16_t>(v.IntValue()); break;
    default: bits = static_cast<uint32_t>(ToLong(v, ctx)); break;
  }
  const wchar_t* digits = L"0123456789ABCDEF";
  std::wstring out;
  uint32_t mask = (1u << bitsPerDigit) - 1;
  // The body runs once even for zero, so the result has at least one digit. In octal, 8 gives a 0
  // first and then a 1 in front of it, which reads 10.
  do {
    out.insert(out.begin(), digits[bits & mask]);
    bits >>= bitsPerDigit;
  } while (bits);
  return out;
}

SVariant Hex(Args& a, SRuntimeContext& ctx) {
  if (Arg(a, 0, ctx).IsNull()) return SVariant::Null();
  return SVariant(Radix(a, ctx, 4));
}

SVariant Oct(Args& a, SRuntimeContext& ctx) {
  if (Arg(a, 0, ctx).IsNull()) return SVariant::Null();
  return SVariant(Radix(a, ctx, 3));
}

// Int and Fix keep the subtype of their argument.
template <bool kFloor>
SVariant IntFix(Args& a, SRuntimeContext& ctx) {
  SVariant v = NumericArg(a, 0, ctx);
  // The two differ only below zero: -2.5 becomes -3 with floor and -2 with trunc.
  auto cut = [](double d) { return kFloor ? std::floor(d) : std::trunc(d); };
  switch (v.Type()) {
    case EVarType::Null:
    case EVarType::Integer:
    case EVarType::Long:
    case EVarType::Byte:
      return v;
    case EVarType::Single: return SVariant::Single(static_cast<float>(cut(v.RealValue())));
    case EVarType::Date: return SVariant::Date(cut(v.RealValue()));
    case EVarType::Currency: {
      int64_t s = v.IntValue();
      // Currency is held as an integer count of ten-thousandths, and integer division cuts toward
      // zero, which is what Fix needs. Int must go one lower when a negative remainder is left:
      // -2.5 is -25000, giving -2 with remainder -5000, hence -3. For -2 the remainder is 0 and
      // nothing changes.
      int64_t whole = s / 10000;
      if (kFloor && s % 10000 < 0) --whole;
      return SVariant::CurrencyScaled(whole * 10000);
    }
    default: return SVariant::Double(cut(v.RealValue()));
  }
}

// Round keeps the subtype of its argument (a Boolean stays Boolean); Empty gives Integer 0 and
// text a Double.
SVariant Round(Args& a, SRuntimeContext& ctx) {
  SVariant given = Arg(a, 0, ctx);
  // A Boolean bypasses ToNumeric so that its subtype survives to the return below.
  SVariant v = given.Type() == EVarType::Boolean ? given : ToNumeric(given, ctx);
  int32_t places = OptLong(a, 1, 0, ctx);
  if (places < 0) Raise(kErrInvalidCall);
  switch (v.Type()) {
    case EVarType::Null:
    case EVarType::Boolean:
    case EVarType::Integer:
    case EVarType::Long:
    case EVarType::Byte:
      return v;
    case EVarType::Currency: {
      // Currency has four decimal places, so there is nothing to round at four or more.
      if (places >= 4) return v;
      int64_t unit = 1;
      // The unit is the weight of the last place kept, in ten-thousandths. With two places it is
      // 100, so 1.2345, held as 12345, is scaled to 123.45, rounded to 123 and stored as 12300, or
      // 1.23.
      for (int i = places; i < 4; ++i) unit *= 10;
      double scaled = static_cast<double>(v.IntValue()) / static_cast<double>(unit);
      return SVariant::CurrencyScaled(static_cast<int64_t>(RoundHalfEven(scaled)) * unit);
    }
    default: {
      double d = v.RealValue();
      // The cap keeps the power finite for a huge count of places. Above 15 places the factor is
      // not used and the value is returned as it is.
      double factor = std::pow(10.0, std::min(places, 22));
      // A value so large that scaling it leaves the Double range has no digits at those places.
      double scaled = d * factor;
      double r = places > 15 || !std::isfinite(scaled) ? d : RoundHalfEven(scaled) / factor;
      if (v.Type() == EVarType::Single) return SVariant::Single(static_cast<float>(r));
      if (v.Type() == EVarType::Date) return SVariant::Date(r);
      return SVariant::Double(r);
    }
  }
}

SVariant Abs(Args& a, SRuntimeContext& ctx) {
  SVariant v = NumericArg(a, 0, ctx);
  switch (v.Type()) {
    case EVarType::Null: return v;
    case EVarType::Integer:
      // The lowest Integer has no positive partner in 16 bits, so the result widens to Long. The
      // lowest Long widens to Double below for the same reason.
      if (v.IntValue() == -32768) return SVariant::Long(32768);
      return SVariant::Integer(static_cast<int16_t>(std::llabs(v.IntValue())));
    case EVarType::Long:
      if (v.IntValue() == INT32_MIN) return SVariant::Double(2147483648.0);
      return SVariant::Long(static_cast<int32_t>(std::llabs(v.IntValue())));
    case EVarType::Byte: return v;
    case EVarType::Currency:
      // Currency has no wider subtype to move to here, so its lowest value is an overflow.
      if (v.IntValue() == INT64_MIN) Raise(kErrOverflow);
      return SVariant::CurrencyScaled(std::llabs(v.IntValue()));
    case EVarType::Single: return SVariant::Single(std::fabs(static_cast<float>(v.RealValue())));
    case EVarType::Date: return SVariant::Date(std::fabs(v.RealValue()));
    default: return SVariant::Double(std::fabs(v.RealValue()));
  }
}

// Sgn needs a number: Null raises 94 (Abs, Fix and Int pass Null on).
SVariant Sgn(Args& a, SRuntimeContext& ctx) {
  SVariant v = Arg(a, 0, ctx);
  double d = ToDouble(v, ctx);
  return SVariant::Integer(static_cast<int16_t>(d > 0 ? 1 : d < 0 ? -1 : 0));
}

// Wraps a function of one Double. kDomain picks the check made beforehand: 1 refuses negative
// numbers, 2 refuses zero as well, and 0 checks nothing. Null is passed through.
template <double (*F)(double), int kDomain>
SVariant Math(Args& a, SRuntimeContext& ctx) {
  SVariant v = Arg(a, 0, ctx);
  if (v.IsNull()) return v;
  double d = ToDouble(v, ctx);
  if (kDomain == 1 && d < 0) Raise(kErrInvalidCall);   // Sqr
  if (kDomain == 2 && d <= 0) Raise(kErrInvalidCall);  // Log
  double r = F(d);
  // Catches results outside the Double range, such as Exp of 1000. The domain checks come first so
  // that Log of 0, which would be minus infinity, is an invalid call and not an overflow.
  if (!std::isfinite(r)) Raise(kErrOverflow);
  return SVariant::Double(r);
}

// These wrappers have one plain Double signature each, which Math can take as a template argument
// without choosing among the overloads in std.
double Sqrt(double d) { return std::sqrt(d); }
double Exp(double d) { return std::exp(d); }
double Log(double d) { return std::log(d); }
double Sin(double d) { return std::sin(d); }
double Cos(double d) { return std::cos(d); }
double Tan(double d) { return std::tan(d); }
double Atn(double d) { return std::atan(d); }

// The documented 24-bit generator of Rnd.
void RndStep(SRuntimeContext& ctx) {
  // Only the low 24 bits are kept, so bits lost when the unsigned product wraps do not matter.
  // From a seed of 0 the next one is 0xC39EC3, or about 0.764 after the division.
  ctx.rndSeed = (ctx.rndSeed * 0x43FD43FDu + 0xC39EC3u) & 0xFFFFFFu;
  // Dividing by 2 to the 24th gives a value from 0 up to but not including 1. A float holds 24
  // significant bits, so the largest seed is not rounded up to 1.
  ctx.lastRnd = static_cast<float>(ctx.rndSeed) / 16777216.0f;
}

// A missing or positive argument takes the next number, zero repeats the last one without a step,
// and a negative one reseeds first, so the same negative argument gives the same number.
SVariant Rnd(Args& a, SRuntimeContext& ctx) {
  if (HasArgument(a, 0)) {
    float n = ToSingle(Arg(a, 0, ctx), ctx);
    if (n == 0.0f) return SVariant::Single(ctx.lastRnd);
    if (n < 0.0f) {
      uint32_t bits;
      std::memcpy(&bits, &n, sizeof bits);
      // Folds the top byte, with the sign and most of the exponent, into the low 24 bits. For -1
      // the bits are 0xBF800000, which gives a seed of 0x8000BF.
      ctx.rndSeed = (bits + (bits >> 24)) & 0xFFFFFFu;
    }
  }
  RndStep(ctx);
  return SVariant::Single(ctx.lastRnd);
}

double TimerValue(SRuntimeContext& ctx) {
  double now = DateMath::ToLinear(ctx.Now());
  // The fraction of the day in seconds: noon is 0.5 and gives 43200. Using floor keeps the
  // fraction from going negative.
  return (now - std::floor(now)) * 86400.0;
}

// Reseeds from a number or, without one, from the time of day. Only the upper 16 bits of the
// 24-bit seed are replaced, so the sequence that follows also depends on the state before the
// call. A negative Rnd just before fixes that state and makes the sequence repeatable.
SVariant Randomize(Args& a, SRuntimeContext& ctx) {
  double seed = HasArgument(a, 0) ? ToDouble(Arg(a, 0, ctx), ctx) : TimerValue(ctx);
  uint64_t bits;
  std::memcpy(&bits, &seed, sizeof bits);
  uint32_t high = static_cast<uint32_t>(bits >> 32);
  // The upper half of the Double is folded to 16 bits and moved above the byte that is kept. For
  // 1.0 the upper half is 0x3FF00000, so mixed is 0x3FF000.
  uint32_t mixed = ((high & 0xFFFFu) ^ (high >> 16)) << 8;
  ctx.rndSeed = (ctx.rndSeed & 0xFFu) | (mixed & 0xFFFF00u);
  return SVariant();
}

SVariant Timer(Args&, SRuntimeContext& ctx) { return SVariant::Single(static_cast<float>(TimerValue(ctx))); }

// In this group an empty argument list counts as Empty: IsEmpty answers True and the others False.
SVariant IsArray(Args& a, SRuntimeContext&) { return SVariant::Boolean(!a.empty() && a[0].IsArray()); }
SVariant IsEmpty(Args& a, SRuntimeContext&) { return SVariant::Boolean(a.empty() || a[0].IsEmpty()); }
SVariant IsNull(Args& a, SRuntimeContext&) { return SVariant::Boolean(!a.empty() && a[0].IsNull()); }
SVariant IsObject(Args& a, SRuntimeContext&) { return SVariant::Boolean(!a.empty() && a[0].IsObject()); }

SVariant IsNumeric(Args& a, SRuntimeContext& ctx) {
  if (a.empty()) return SVariant::Boolean(false);
  SVariant v = a[0];
  if (v.IsObject()) {
    // An object is judged by its default value. One that is Nothing, or gives no default value, is
    // simply not numeric and raises no error. Only one level is followed: a default value that is
    // itself an object ends in the False branch.
    if (!v.ObjectRef()) return SVariant::Boolean(false);
    SVariant inner;
    if (!v.ObjectRef()->GetDefaultValue(inner, ctx)) return SVariant::Boolean(false);
    v = inner;
  }
  // Empty counts as a number, but Date and Null do not and fall to the default branch.
  switch (v.Type()) {
    case EVarType::Empty:
    case EVarType::Integer:
    case EVarType::Long:
    case EVarType::Single:
    case EVarType::Double:
    case EVarType::Currency:
    case EVarType::Boolean:
    case EVarType::Byte:
      return SVariant::Boolean(true);
    case EVarType::String: {
      auto number = ParseNumber(v.StringValue(), ctx.Locale());
      // Text that parses to a value beyond the Double range is not numeric.
      return SVariant::Boolean(number && std::isfinite(*number));
    }
    default: return SVariant::Boolean(false);
  }
}

SVariant IsDate(Args& a, SRuntimeContext& ctx) {
  if (a.empty()) return SVariant::Boolean(false);
  const SVariant& v = a[0];
  if (v.Type() == EVarType::Date) return SVariant::Boolean(true);
  // A plain number is not a date here; apart from the Date subtype only text is tried.
  if (!v.IsString()) return SVariant::Boolean(false);
  int year = DateMath::Split(ctx.Now()).year;
  return SVariant::Boolean(ParseDate(v.StringValue(), ctx.Locale(), year).has_value());
}

SVariant VarType(Args& a, SRuntimeContext&) { return SVariant::Integer(static_cast<int16_t>(a.empty() ? 0 : a[0].VarType())); }
SVariant TypeNameFn(Args& a, SRuntimeContext&) { return SVariant(a.empty() ? std::wstring(L"Empty") : TypeName(a[0])); }

SVariant Array(Args& a, SRuntimeContext&) {
  std::vector<SVariant> items;
  items.reserve(a.size());
  // The items are moved out of the argument list, so the arguments must not be read after this
  // call.
  for (SVariant& v : a) items.push_back(std::move(v));
  return MakeArray(std::move(items));
}

template <bool kUpper>
SVariant Bound(Args& a, SRuntimeContext& ctx) {
  if (a.empty() || !a[0].IsArray()) Raise(kErrTypeMismatch);
  const SArray& array = a[0].ArrayValue();
  int32_t dim = OptLong(a, 1, 1, ctx);
  // Dimensions count from 1, with 1 as the default, and the check must come before the index is
  // turned to base 0 below.
  if (dim < 1 || dim > array.Rank()) Raise(kErrSubscript);
  const SArrayBound& b = array.Bounds()[static_cast<size_t>(dim - 1)];
  return SVariant::Long(kUpper ? b.Upper() : b.lower);
}

SVariant RGB(Args& a, SRuntimeContext& ctx) {
  int32_t parts[3];
  for (size_t i = 0; i < 3; ++i) {
    int32_t v = ToLong(Arg(a, i, ctx), ctx);
    // Negative parts are an error, while parts above 255 are cut to 255.
    if (v < 0) Raise(kErrInvalidCall);
    parts[i] = v > 255 ? 255 : v;
  }
  // Red sits in the lowest byte and blue in the highest: RGB(255, 128, 0) is 255 + 32768 = 33023.
  return SVariant::Long(parts[0] + parts[1] * 256 + parts[2] * 65536);
}

SVariant GetLocale(Args&, SRuntimeContext& ctx) { return SVariant::Long(static_cast<int32_t>(ctx.LocaleId())); }

// Accepts a locale name or number and returns the id in force before the call, which is why that
// id is read first. An unknown name raises an error before anything changes; a missing argument or
// 0 goes back to the default locale.
SVariant SetLocale(Args& a, SRuntimeContext& ctx) {
  int32_t previous = static_cast<int32_t>(ctx.LocaleId());
  SVariant v = Arg(a, 0, ctx);
  if (v.IsString()) {
    const SLocale* found = FindLocale(std::wstring_view(v.StringValue()));
    if (!found) Raise(kErrInvalidCall);
    ctx.SetLocale(found->lcid);
  } else {
    int32_t lcid = HasArgument(a, 0) ? ToLong(v, ctx) : 0;
    ctx.SetLocale(lcid == 0 ? DefaultLocale().lcid : static_cast<uint32_t>(lcid));
  }
  return SVariant::Long(previous);
}

// Together with the three below, a fixed identity for scripts that ask: version 5.8, build 1.
SVariant ScriptEngine(Args&, SRuntimeContext&) { return SVariant(L"VBScript"); }
SVariant ScriptEngineMajorVersion(Args&, SRuntimeContext&) { return SVariant::Long(5); }
SVariant ScriptEngineMinorVersion(Args&, SRuntimeContext&) { return SVariant::Long(8); }
SVariant ScriptEngineBuildVersion(Args&, SRuntimeContext&) { return SVariant::Long(1); }

}  // namespace

// Each row gives the script name, the fewest and most arguments, and the handler. The template
// arguments matter: swapping the flag of IntFix or Bound, or the domain code of Math, changes
// behavior without a compile error.
void AddNumericFunctions(std::vector<SBuiltin>& t) {
  t.insert(t.end(), {
                        {L"CBool", 1, 1, Convert<EVarType::Boolean>},
                        {L"CByte", 1, 1, Convert<EVarType::Byte>},
                        {L"CCur", 1, 1, Convert<EVarType::Currency>},
                        {L"CDate", 1, 1, Convert<EVarType::Date>},
                        {L"CDbl", 1, 1, Convert<EVarType::Double>},
                        {L"CInt", 1, 1, Convert<EVarType::Integer>},
                        {L"CLng", 1, 1, Convert<EVarType::Long>},
                        {L"CSng", 1, 1, Convert<EVarType::Single>},
                        {L"CStr", 1, 1, Convert<EVarType::String>},
                        {L"Hex", 1, 1, Hex},
                        {L"Oct", 1, 1, Oct},
                        {L"Fix", 1, 1, IntFix<false>},
                        {L"Int", 1, 1, IntFix<true>},
                        {L"Round", 1, 2, Round},
                        {L"Abs", 1, 1, Abs},
                        {L"Sgn", 1, 1, Sgn},
                        {L"Sqr", 1, 1, Math<Sqrt, 1>},
                        {L"Exp", 1, 1, Math<Exp, 0>},
                        {L"Log", 1, 1, Math<Log, 2>},
                        {L"Sin", 1, 1, Math<Sin, 0>},
                        {L"Cos", 1, 1, Math<Cos, 0>},
                        {L"Tan", 1, 1, Math<Tan, 0>},
                        {L"Atn", 1, 1, Math<Atn, 0>},
                        {L"Rnd", 0, 1, Rnd},
                        {L"Randomize", 0, 1, Randomize},
                        {L"Timer", 0, 0, Timer},
                        {L"IsArray", 1, 1, IsArray},
                        {L"IsDate", 1, 1, IsDate},
                        {L"IsEmpty", 1, 1, IsEmpty},
                        {L"IsNull", 1, 1, IsNull},
                        {L"IsNumeric", 1, 1, IsNumeric},
                        {L"IsObject", 1, 1, IsObject},
                        {L"VarType", 1, 1, VarType},
                        {L"TypeName", 1, 1, TypeNameFn},
                        {L"Array", 0, 255, Array},
                        {L"LBound", 1, 2, Bound<false>},
                        {L"UBound", 1, 2, Bound<true>},
                        {L"RGB", 3, 3, RGB},
                        {L"GetLocale", 0, 0, GetLocale},
                        {L"SetLocale", 1, 1, SetLocale},
                        {L"ScriptEngine", 0, 0, ScriptEngine},
                        {L"ScriptEngineMajorVersion", 0, 0, ScriptEngineMajorVersion},
                        {L"ScriptEngineMinorVersion", 0, 0, ScriptEngineMinorVersion},
                        {L"ScriptEngineBuildVersion", 0, 0, ScriptEngineBuildVersion},
                    });
}

}  // namespace Vbs::BuiltinImpl
