/*
 * Converts SVariant values to the script's types, prints numbers, currency amounts and dates as
 * text, and reads them back from text. The conversions to a type take a context for the locale and
 * the clock, first reduce an object to its default value through PlainValue, and report failure
 * with Raise. The readers ParseNumber, NumberLiteral and ParseDate return an empty optional for
 * text they reject, and StringToDouble and ToDate turn that into a type mismatch. ChangeType is
 * the entry by target type and hands over to the matching conversion. The code depends on Raise
 * not returning, since switch cases and function ends after it supply no value.
 */
#include "vbscript/Conversions.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "DateFormat.h"
#include "DateMath.h"
#include "Text.h"
#include "vbscript/Locale.h"
#include "vbscript/RuntimeContext.h"
#include "vbscript/RuntimeError.h"

namespace Vbs {

namespace {

// The largest int64_t divided by 10000, because Currency is held as an integer count of
// ten-thousandths.
constexpr double kCurrencyLimit = 922337203685477.5807;

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// "&H..", "&O.." or "&.." (octal) after the '&': the value as the literal rule types it.
std::optional<SVariant> RadixLiteral(std::wstring_view text) {
  // Octal is the default, so both &O17 and &17 give 15.
  int radix = 8;
  if (!text.empty() && (text[0] == L'H' || text[0] == L'h')) {
    radix = 16;
    text.remove_prefix(1);
  } else if (!text.empty() && (text[0] == L'O' || text[0] == L'o')) {
    text.remove_prefix(1);
  }
  bool forceLong = false;
  if (!text.empty() && text.back() == L'&') {
    forceLong = true;
    text.remove_suffix(1);
  }
  // A bare "&", "&H" or "&H&" has no digits left here and is rejected.
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (wchar_t c : text) {
    int digit = Text::HexDigitValue(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    // Checking inside the loop keeps the accumulator from wrapping: before a step it is at most
    // 0xFFFFFFFF, and that times 16 plus 15 still fits in 64 bits.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  // Up to four hex digits (six octal) without the & are a 16-bit pattern, anything else the 32-bit
  // one; the value is an Integer where it fits one (&H10& and &HFFFFFFFF& are Integer 16 and -1).
  int32_t v = !forceLong && value <= 0xFFFF ? static_cast<int16_t>(static_cast<uint16_t>(value))
                                            : static_cast<int32_t>(static_cast<uint32_t>(value));
  // The forced 32-bit pattern matters from &H8000 up: &HFFFF passes through int16_t and becomes
  // Integer -1, while &HFFFF& stays 65535 and becomes a Long.
  if (v >= INT16_MIN && v <= INT16_MAX) return SVariant::Integer(static_cast<int16_t>(v));
  return SVariant::Long(v);
}

double CheckedDouble(double value) {
  if (!std::isfinite(value)) Raise(kErrOverflow);
  return value;
}

// Scaled values beyond 2^53 can lose their last digits here. ToIntegral and ToCurrency therefore
// work on the scaled integer itself when they are given a Currency.
double CurrencyToDouble(int64_t scaled) { return static_cast<double>(scaled) / 10000.0; }

double StringToDouble(const std::wstring& text, SRuntimeContext& ctx) {
  if (auto number = ParseNumber(text, ctx.Locale())) {
    // ParseNumber accepts well-formed text such as "1e999" and returns infinity for it, so that
    // text is reported as an overflow and not as a type mismatch.
    if (!std::isfinite(*number)) Raise(kErrOverflow);
    return *number;
  }
  Raise(kErrTypeMismatch);
}

int CurrentYear(SRuntimeContext& ctx) { return DateMath::Split(ctx.Now()).year; }

}  // namespace

// Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. Because floor is used, negatives
// follow the same path: -2.5 has floor -3 and difference 0.5, -3 is odd, so the result is -2.
double RoundHalfEven(double value) {
  double floorValue = std::floor(value);
  double diff = value - floorValue;
  if (diff > 0.5) return floorValue + 1.0;
  if (diff < 0.5) return floorValue;
  return std::fmod(floorValue, 2.0) == 0.0 ? floorValue : floorValue + 1.0;
}

// The caller's value is taken by copy so that it can be converted and then moved into the element.
void StoreElement(SArray& array, const int32_t* indexes, size_t count, SVariant value, SRuntimeContext& ctx) {
  SVariant& element = array.At(indexes, count);
  // A String array holds only strings, so other values are converted on the way in. Null has no
  // string form and raises kErrInvalidNull, which leaves the element as it was.
  if (array.ElementType() == EVarType::String && !value.IsString()) value = SVariant(ToString(value, ctx));
  element = std::move(value);
}

// Values that are not objects come back unchanged. An object is replaced by its default value, and
// if that is again an object the search goes on, so the result is not an object. An empty
// reference and an object without a default value raise different errors.
SVariant PlainValue(const SVariant& value, SRuntimeContext& ctx) {
  if (!value.IsObject()) return value;
  const SObjectRef& object = value.ObjectRef();
  if (!object) Raise(kErrObjectNotSet);
  SVariant result;
  if (!object->GetDefaultValue(result, ctx)) Raise(kErrNoSuchMember);
  if (result.IsObject()) return PlainValue(result, ctx);
  return result;
}

// The common route to a number for the other conversions. It may return an infinity or NaN already
// held in a real value, so callers with a narrower target check the result themselves. Arrays and
// Error values end in the type mismatch.
double ToDouble(const SVariant& value, SRuntimeContext& ctx) {
  switch (value.Type()) {
    case EVarType::Empty: return 0.0;
    case EVarType::Null: Raise(kErrInvalidNull);
    case EVarType::Integer:
    case EVarType::Long:
    case EVarType::Byte:
    case EVarType::Boolean:
      return static_cast<double>(value.IntValue());
    case EVarType::Currency: return CurrencyToDouble(value.IntValue());
    case EVarType::Single:
    case EVarType::Double:
    case EVarType::Date:
      return value.RealValue();
    case EVarType::String: return StringToDouble(value.StringValue(), ctx);
    case EVarType::Object: return ToDouble(PlainValue(value, ctx), ctx);
    default: Raise(kErrTypeMismatch);
  }
}

namespace {
// The value as an integer by the integer conversions' rule: rounded half to even, within [lo, hi].
int64_t ToIntegral(const SVariant& value, SRuntimeContext& ctx, int64_t lo, int64_t hi) {
  switch (value.Type()) {
    case EVarType::Integer:
    case EVarType::Long:
    case EVarType::Byte:
    case EVarType::Boolean: {
      int64_t v = value.IntValue();
      if (v < lo || v > hi) Raise(kErrOverflow);
      return v;
    }
    // Rounds in integers, without going through a double. 2.5 is 25000: whole 2, rest 5000, and 2
    // is even, so it stays 2. 3.5 has an odd whole and becomes 4. Division truncates toward zero,
    // so a negative amount has a negative rest and needs the mirrored test: -35000 gives -3 and
    // -5000, then -4.
    case EVarType::Currency: {
      int64_t scaled = value.IntValue();
      int64_t whole = scaled / 10000;
      int64_t rest = scaled % 10000;
      if (rest > 5000 || (rest == 5000 && (whole & 1))) ++whole;
      if (rest < -5000 || (rest == -5000 && (whole & 1))) --whole;
      if (whole < lo || whole > hi) Raise(kErrOverflow);
      return whole;
    }
    default: {
      double d = ToDouble(value, ctx);
      // NaN makes both range comparisons below false, so without this test it would reach the
      // integer cast, which is undefined for it.
      if (std::isnan(d)) Raise(kErrOverflow);
      // Rounding comes before the range check, so the rounded value decides: for a Byte 255.4
      // becomes 255 and is accepted, while 255.5 becomes 256 and overflows.
      double r = RoundHalfEven(d);
      if (r < static_cast<double>(lo) || r > static_cast<double>(hi)) Raise(kErrOverflow);
      return static_cast<int64_t>(r);
    }
  }
}
}  // namespace

// Leaves out untouched when the text is neither word, so the return value must be tested first.
bool BooleanWord(std::wstring_view text, bool& out) {
  text = Text::TrimBlanks(text);
  if (Text::EqualsNoCase(text, L"True") || Text::EqualsNoCase(text, L"#TRUE#")) {
    out = true;
    return true;
  }
  if (Text::EqualsNoCase(text, L"False") || Text::EqualsNoCase(text, L"#FALSE#")) {
    out = false;
    return true;
  }
  return false;
}

bool ToBoolean(const SVariant& value, SRuntimeContext& ctx) {
  switch (value.Type()) {
    case EVarType::Empty: return false;
    case EVarType::Null: Raise(kErrInvalidNull);
    case EVarType::Integer:
    case EVarType::Long:
    case EVarType::Byte:
    case EVarType::Boolean:
    case EVarType::Currency:
      // A Currency is tested by its scaled integer, so 0.0001 (scaled 1) is already True.
      return value.IntValue() != 0;
    case EVarType::Single:
    case EVarType::Double:
    case EVarType::Date:
      return value.RealValue() != 0.0;
    case EVarType::String: {
      bool b = false;
      // The words must be tried before the number, because StringToDouble raises a type mismatch
      // for "True". Text such as "0.5" goes on to the numeric test and is True.
      if (BooleanWord(value.StringValue(), b)) return b;
      return StringToDouble(value.StringValue(), ctx) != 0.0;
    }
    case EVarType::Object: return ToBoolean(PlainValue(value, ctx), ctx);
    default: Raise(kErrTypeMismatch);
  }
}

uint8_t ToByte(const SVariant& value, SRuntimeContext& ctx) {
  return static_cast<uint8_t>(ToIntegral(value, ctx, 0, 255));
}

int16_t ToInteger(const SVariant& value, SRuntimeContext& ctx) {
  return static_cast<int16_t>(ToIntegral(value, ctx, -32768, 32767));
}

int32_t ToLong(const SVariant& value, SRuntimeContext& ctx) {
  return static_cast<int32_t>(ToIntegral(value, ctx, std::numeric_limits<int32_t>::min(),
                                         std::numeric_limits<int32_t>::max()));
}

float ToSingle(const SVariant& value, SRuntimeContext& ctx) {
  double d = ToDouble(value, ctx);
  // The range is checked on the double, since converting a value outside float's range is
  // undefined. Tiny values are not errors and may become zero.
  if (!std::isfinite(d) || std::fabs(d) > FLT_MAX) Raise(kErrOverflow);
  return static_cast<float>(d);
}

// Returns the amount in ten-thousandths, not in whole units: 2.5 comes back as 25000.
int64_t ToCurrency(const SVariant& value, SRuntimeContext& ctx) {
  // A Currency is already scaled and must leave here, or it would lose digits by passing through a
  // double.
  if (value.Type() == EVarType::Currency) return value.IntValue();
  if (value.Type() == EVarType::Integer || value.Type() == EVarType::Long || value.Type() == EVarType::Byte ||
      value.Type() == EVarType::Boolean)
    return value.IntValue() * 10000;
  double d = ToDouble(value, ctx);
  if (!std::isfinite(d) || std::fabs(d) > kCurrencyLimit) Raise(kErrOverflow);
  // Whole units and the fraction apart: d * 10000 of a large d is not exact (922337203685477
  // would come out as ...476.9664).
  // At the bound the double nearest the limit rounds past it: such a value is an overflow, never a
  // wrapped result.
  double whole = std::trunc(d);
  // The sum is formed in 128 bits because it can pass the int64_t range at the very limit. The
  // double nearest the limit is 922337203685477.625, which gives 9223372036854776250 against a
  // maximum of 9223372036854775807.
  const __int128 scaled = static_cast<__int128>(static_cast<int64_t>(whole)) * 10000 +
                          static_cast<int64_t>(RoundHalfEven((d - whole) * 10000.0));
  if (scaled > std::numeric_limits<int64_t>::max() || scaled < std::numeric_limits<int64_t>::min()) Raise(kErrOverflow);
  return static_cast<int64_t>(scaled);
}

double ToDate(const SVariant& value, SRuntimeContext& ctx) {
  switch (value.Type()) {
    case EVarType::Date: return value.RealValue();
    case EVarType::Null: Raise(kErrInvalidNull);
    case EVarType::String: {
      // Only text IsDate takes: "45000" or "&H10" is a number, not a date.
      if (auto date = ParseDate(value.StringValue(), ctx.Locale(), CurrentYear(ctx))) return *date;
      Raise(kErrTypeMismatch);
    }
    case EVarType::Object: return ToDate(PlainValue(value, ctx), ctx);
    default: {
      // Numbers are taken as day counts, and Empty becomes date 0. Only this branch tests the
      // range; a value that is already a Date is returned as it is.
      double d = ToDouble(value, ctx);
      if (!DateMath::InRange(d)) Raise(kErrOverflow);
      return d;
    }
  }
}

// Prints at most significantDigits digits without trailing zeros, in plain notation where the
// exponent allows it and otherwise in the form 1.5E+20. The decimal mark comes from the locale; no
// group separators are written.
std::wstring FormatDoubleValue(double value, int significantDigits, const SLocale& locale) {
  // Negative zero also compares equal to 0.0, so it prints without a sign.
  if (value == 0.0) return L"0";
  if (std::isnan(value)) return L"NaN";
  if (std::isinf(value)) return value > 0 ? L"1.#INF" : L"-1.#INF";
  char buffer[64];
  // One digit stands before the point, hence the precision of significantDigits - 1. The exponent
  // is read after this rounding: at 15 digits 999999999999999.9 becomes 1.00000000000000e+15 and
  // so prints as 1E+15.
  std::snprintf(buffer, sizeof buffer, "%.*e", significantDigits - 1, value);
  // buffer: [-]d.ddddde[+-]xx
  std::string text(buffer);
  bool negative = text[0] == '-';
  if (negative) text.erase(0, 1);
  size_t e = text.find('e');
  int exponent = std::atoi(text.c_str() + e + 1);
  std::string digits;
  for (size_t i = 0; i < e; ++i)
    if (text[i] != '.') digits += text[i];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::wstring out = negative ? L"-" : L"";
  // With 15 digits, 1E+14 is still written out in full and 1E+15 is not. At the small end 0.00001
  // has exponent -5 and stays plain, while 0.000001 becomes 1E-06.
  if (exponent >= significantDigits || exponent < -5) {
    out += static_cast<wchar_t>(digits[0]);
    if (digits.size() > 1) {
      out += locale.decimal;
      for (size_t i = 1; i < digits.size(); ++i) out += static_cast<wchar_t>(digits[i]);
    }
    out += exponent < 0 ? L"E-" : L"E+";
    int magnitude = std::abs(exponent);
    if (magnitude < 10) out += L'0';
    out += std::to_wstring(magnitude);
    return out;
  }
  if (exponent < 0) {
    out += L'0';
    out += locale.decimal;
    // The zeros between the mark and the first digit: 0.0015 has exponent -3, so two zeros precede
    // "15".
    out.append(static_cast<size_t>(-exponent - 1), L'0');
    for (char c : digits) out += static_cast<wchar_t>(c);
    return out;
  }
  size_t intDigits = static_cast<size_t>(exponent) + 1;
  // Trailing zeros were removed from digits and have to be put back before the decimal mark: 1500
  // has digits "15" and exponent 3, so two zeros are appended.
  for (size_t i = 0; i < intDigits; ++i) out += i < digits.size() ? static_cast<wchar_t>(digits[i]) : L'0';
  if (digits.size() > intDigits) {
    out += locale.decimal;
    for (size_t i = intDigits; i < digits.size(); ++i) out += static_cast<wchar_t>(digits[i]);
  }
  return out;
}

std::wstring FormatCurrencyValue(int64_t scaled, const SLocale& locale) {
  bool negative = scaled < 0;
  // Negating in unsigned arithmetic also handles the smallest int64_t, whose magnitude does not
  // fit the signed type.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  std::wstring out = negative ? L"-" : L"";
  out += std::to_wstring(magnitude / 10000);
  uint64_t fraction = magnitude % 10000;
  if (fraction) {
    std::wstring f = std::to_wstring(fraction);
    // The fraction needs its leading zeros before trailing ones are cut: 10500 is 1 and 500,
    // padded to "0500", trimmed to "05", giving 1.05.
    f.insert(0, 4 - f.size(), L'0');
    while (f.back() == L'0') f.pop_back();
    out += locale.decimal;
    out += f;
  }
  return out;
}

std::wstring FormatDateValue(double date, const SLocale& locale) {
  DateMath::SDateParts parts = DateMath::Split(date);
  double linear = DateMath::ToLinear(date);
  // Day 0 (30 Dec 1899) shows as a time alone, a time of midnight as a date alone.
  if (linear >= 0.0 && linear < 1.0) return DateFormat::Picture(parts, locale.longTime, locale);
  if (!parts.hour && !parts.minute && !parts.second) return DateFormat::Picture(parts, locale.shortDate, locale);
  return DateFormat::Picture(parts, locale.shortDate, locale) + L" " +
         DateFormat::Picture(parts, locale.longTime, locale);
}

std::wstring ToString(const SVariant& value, SRuntimeContext& ctx) {
  switch (value.Type()) {
    case EVarType::Empty: return {};
    case EVarType::Null: Raise(kErrInvalidNull);
    case EVarType::Integer:
    case EVarType::Long:
    case EVarType::Byte:
      return std::to_wstring(value.IntValue());
    case EVarType::Boolean: return value.BoolValue() ? L"True" : L"False";
    // Seven digits hide the noise of widening a float: 0.1 held as a Single is about 0.10000000149
    // as a double, and still prints as 0.1.
    case EVarType::Single: return FormatDoubleValue(value.RealValue(), 7, ctx.Locale());
    case EVarType::Double: return FormatDoubleValue(value.RealValue(), 15, ctx.Locale());
    case EVarType::Currency: return FormatCurrencyValue(value.IntValue(), ctx.Locale());
    case EVarType::Date: return FormatDateValue(value.RealValue(), ctx.Locale());
    case EVarType::String: return value.StringValue();
    case EVarType::Error: return L"Error " + std::to_wstring(value.IntValue());
    case EVarType::Object: return ToString(PlainValue(value, ctx), ctx);
    default: Raise(kErrTypeMismatch);
  }
}

SVariant ChangeType(const SVariant& value, EVarType type, SRuntimeContext& ctx) {
  // A value that already has the type is returned without the checks of the conversions. Objects
  // are left to their own case below, which also returns them unchanged and does not ask for a
  // default value.
  if (value.Type() == type && type != EVarType::Object) return value;
  switch (type) {
    case EVarType::Empty: return SVariant();
    case EVarType::Null: return SVariant::Null();
    case EVarType::Integer: return SVariant::Integer(ToInteger(value, ctx));
    case EVarType::Long: return SVariant::Long(ToLong(value, ctx));
    case EVarType::Single: return SVariant::Single(ToSingle(value, ctx));
    case EVarType::Double: return SVariant::Double(CheckedDouble(ToDouble(value, ctx)));
    case EVarType::Currency: return SVariant::CurrencyScaled(ToCurrency(value, ctx));
    case EVarType::Date: return SVariant::Date(ToDate(value, ctx));
    case EVarType::String: return SVariant(ToString(value, ctx));
    case EVarType::Boolean: return SVariant::Boolean(ToBoolean(value, ctx));
    case EVarType::Byte: return SVariant::Byte(ToByte(value, ctx));
    case EVarType::Object:
      if (!value.IsObject()) Raise(kErrObjectRequired);
      return value;
    case EVarType::Variant: return value;
    case EVarType::Array:
      if (!value.IsArray()) Raise(kErrTypeMismatch);
      return value;
    default: Raise(kErrTypeMismatch);
  }
}

SVariant ToNumeric(const SVariant& value, SRuntimeContext& ctx) {
  switch (value.Type()) {
    case EVarType::Empty: return SVariant::Integer(0);
    case EVarType::Null:
    case EVarType::Integer:
    case EVarType::Long:
    case EVarType::Byte:
    case EVarType::Single:
    case EVarType::Double:
    case EVarType::Currency:
    case EVarType::Date:
      return value;
    case EVarType::Boolean: return SVariant::Integer(value.BoolValue() ? -1 : 0);
    case EVarType::String: return SVariant::Double(StringToDouble(value.StringValue(), ctx));
    case EVarType::Object: return ToNumeric(PlainValue(value, ctx), ctx);
    default: Raise(kErrTypeMismatch);
  }
}

// Strips the decorations from the outside in (parentheses, currency symbol, sign), then copies
// what is left into a plain string for strtod. The whole text must be used up, so "12abc" is
// rejected. The result can be infinite.
std::optional<double> ParseNumber(std::wstring_view text, const SLocale& locale) {
  text = Text::TrimBlanks(text);
  if (text.empty()) return std::nullopt;
  if (text[0] == L'&') {
    auto radix = RadixLiteral(text.substr(1));
    if (!radix) return std::nullopt;
    // The literal's 16-bit or 32-bit sign carries over, so the text "&HFFFF" reads as -1.
    return static_cast<double>(radix->IntValue());
  }
  bool negative = false;
  // Accounting style: "(5)" is -5.
  if (text.size() >= 2 && text.front() == L'(' && text.back() == L')') {
    negative = true;
    text = Text::TrimBlanks(text.substr(1, text.size() - 2));
  }
  std::wstring_view currency = locale.currency;
  auto stripCurrency = [&](std::wstring_view& t) {
    // substr shortens its count when the text is too short, so this comparison needs no size test.
    // The suffix test below does, because its start position is found by subtraction and would
    // wrap.
    if (!currency.empty() && t.substr(0, currency.size()) == currency) {
      t = Text::TrimBlanks(t.substr(currency.size()));
      return true;
    }
    if (!currency.empty() && t.size() >= currency.size() && t.substr(t.size() - currency.size()) == currency) {
      t = Text::TrimBlanks(t.substr(0, t.size() - currency.size()));
      return true;
    }
    return false;
  };
  bool hadCurrency = stripCurrency(text);
  if (!text.empty() && (text[0] == L'-' || text[0] == L'+')) {
    if (text[0] == L'-') negative = !negative;
    text = Text::TrimBlanks(text.substr(1));
  }
  // The symbol may stand on either side of the sign, as in "$-5" and "-$5" where the locale's
  // symbol is "$". A second try is made only if the first found nothing, so a doubled symbol is
  // left in place and rejected.
  if (!hadCurrency) stripCurrency(text);
  if (!text.empty() && (text.back() == L'-' || text.back() == L'+')) {
    if (text.back() == L'-') negative = !negative;
    text = Text::TrimBlanks(text.substr(0, text.size() - 1));
  }

  std::string ascii;
  size_t i = 0;
  bool digits = false;
  // 0xA0 is the no-break space. A locale that groups with it also accepts the ordinary space.
  // Separators count only after a first digit and the size of the groups is not checked, so with a
  // comma as separator "1,2,3" reads as 123.
  bool spaceGroups = locale.thousands == 0xA0;
  while (i < text.size()) {
    wchar_t c = text[i];
    if (IsDigit(c)) {
      ascii += static_cast<char>(c);
      digits = true;
    } else if (digits && (c == locale.thousands || (spaceGroups && c == L' ')) && c != locale.decimal) {
      // digit group separator: skipped
    } else {
      break;
    }
    ++i;
  }
  if (i < text.size() && text[i] == locale.decimal) {
    ascii += '.';
    ++i;
    while (i < text.size() && IsDigit(text[i])) {
      ascii += static_cast<char>(text[i]);
      digits = true;
      ++i;
    }
  }
  // At least one digit is required on either side of the decimal mark: ".5" and "5." pass, a lone
  // mark does not.
  if (!digits) return std::nullopt;
  if (i < text.size() && (text[i] == L'e' || text[i] == L'E' || text[i] == L'd' || text[i] == L'D')) {
    // Both E and D are accepted as exponent letters, but strtod knows only e for decimal numbers,
    // so "1D3" is handed over as "1e3" and gives 1000.
    std::string exponent = "e";
    size_t j = i + 1;
    if (j < text.size() && (text[j] == L'+' || text[j] == L'-')) exponent += static_cast<char>(text[j++]);
    bool expDigits = false;
    while (j < text.size() && IsDigit(text[j])) {
      exponent += static_cast<char>(text[j++]);
      expDigits = true;
    }
    if (!expDigits) return std::nullopt;
    ascii += exponent;
    i = j;
  }
  if (i != text.size()) return std::nullopt;
  double value = std::strtod(ascii.c_str(), nullptr);
  return negative ? -value : value;
}

// Reads a number as written in source code: no locale, sign, currency symbol or group separator is
// accepted, and the point is the decimal mark. The spelling picks the type, so 5 is an Integer
// while 5.0 and 5e0 are Doubles.
std::optional<SVariant> NumberLiteral(std::wstring_view text) {
  if (text.empty()) return std::nullopt;
  if (text[0] == L'&') return RadixLiteral(text.substr(1));
  std::string ascii;
  bool isReal = false;
  for (size_t i = 0; i < text.size(); ++i) {
    wchar_t c = text[i];
    if (IsDigit(c)) {
      ascii += static_cast<char>(c);
    } else if (c == L'.') {
      isReal = true;
      ascii += '.';
    } else if ((c == L'e' || c == L'E') && i + 1 < text.size()) {
      isReal = true;
      ascii += 'e';
      if (text[i + 1] == L'+' || text[i + 1] == L'-') ascii += static_cast<char>(text[++i]);
    } else {
      return std::nullopt;
    }
  }
  char* end = nullptr;
  double value = std::strtod(ascii.c_str(), &end);
  // The loop checks characters, not their arrangement; strtod does that. For "1.2.3" it stops at
  // the second point, end is not at the terminator, and the literal is rejected.
  if (end == ascii.c_str() || *end != '\0') return std::nullopt;
  if (!std::isfinite(value)) return std::nullopt;
  // Whole numbers take the smallest type that holds them: 32767 is an Integer, 32768 a Long,
  // 2147483648 a Double. No lower bound is needed because a minus sign was already rejected.
  if (!isReal) {
    if (value <= 32767) return SVariant::Integer(static_cast<int16_t>(value));
    if (value <= 2147483647.0) return SVariant::Long(static_cast<int32_t>(value));
  }
  return SVariant::Double(value);
}

// ---- dates from text --------------------------------------------------------------------------

namespace {

// The digit count keeps what the value loses: "05" and "0005" are both 5, but only the second is
// long enough to count as a year.
struct SDateNumber {
  int value;
  size_t digits;
};

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap years only when divisible by 400: 2000 has 29 February, 1900 does not.
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

bool ValidDay(int year, int month, int day) {
  // The month must be tested before DaysInMonth is called, since it indexes a table of twelve
  // entries.
  return month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month) && year >= 100 && year <= 9999;
}

// Returns 1 to 12, or 0 when no name matches. The given locale is tried before the default one, so
// its names win where the two differ.
int MonthFromName(std::wstring_view word, const SLocale& locale) {
  const SLocale& english = DefaultLocale();
  for (const SLocale* l : {&locale, &english}) {
    for (int m = 0; m < 12; ++m) {
      std::wstring_view full = l->monthNames[m];
      std::wstring_view abbrev = l->monthAbbrev[m];
      // ParseDate ends a word at a full stop, so the word arrives without it and a stored
      // abbreviation such as "Jan." must lose its own to match.
      if (!abbrev.empty() && abbrev.back() == L'.') abbrev.remove_suffix(1);
      if (Text::EqualsNoCase(word, full) || Text::EqualsNoCase(word, abbrev)) return m + 1;
    }
  }
  return 0;
}

bool IsDayName(std::wstring_view word, const SLocale& locale) {
  const SLocale& english = DefaultLocale();
  for (const SLocale* l : {&locale, &english}) {
    for (int d = 0; d < 7; ++d) {
      std::wstring_view abbrev = l->dayAbbrev[d];
      if (!abbrev.empty() && abbrev.back() == L'.') abbrev.remove_suffix(1);
      if (Text::EqualsNoCase(word, l->dayNames[d]) || Text::EqualsNoCase(word, abbrev)) return true;
    }
  }
  return false;
}

// 0 none, 1 AM, 2 PM
int AmPm(std::wstring_view word, const SLocale& locale) {
  if ((*locale.am && Text::EqualsNoCase(word, locale.am)) || Text::EqualsNoCase(word, L"AM") ||
      Text::EqualsNoCase(word, L"A"))
    return 1;
  if ((*locale.pm && Text::EqualsNoCase(word, locale.pm)) || Text::EqualsNoCase(word, L"PM") ||
      Text::EqualsNoCase(word, L"P"))
    return 2;
  return 0;
}

enum class EOrder { MDY, DMY, YMD };

// The first M, d or y in the short date picture decides: "dd.MM.yyyy" gives DMY. The match is case
// sensitive.
EOrder LocaleOrder(const SLocale& locale) {
  for (const wchar_t* p = locale.shortDate; *p; ++p) {
    if (*p == L'M') return EOrder::MDY;
    if (*p == L'd') return EOrder::DMY;
    if (*p == L'y') return EOrder::YMD;
  }
  return EOrder::MDY;
}

}  // namespace

// Works in two passes. The scan sorts the text into plain numbers, at most one month name and at
// most one time; the second part decides from the count, length and size of the numbers which is
// day, month and year. The result is a serial date, or a bare fraction of a day for a time alone.
// A currentYear of 0 means the year is taken from the clock.
std::optional<double> ParseDate(std::wstring_view text, const SLocale& locale, int currentYear) {
  text = Text::TrimBlanks(text);
  if (text.empty()) return std::nullopt;
  if (currentYear == 0) {
    SRuntimeContext clock;
    currentYear = DateMath::Split(clock.Now()).year;
  }
  std::vector<SDateNumber> numbers;
  int month = 0;
  bool hasTime = false;
  int hour = 0, minute = 0, second = 0, ampm = 0;
  size_t i = 0;
  while (i < text.size()) {
    wchar_t c = text[i];
    if (IsDigit(c)) {
      size_t start = i;
      int64_t value = 0;
      while (i < text.size() && IsDigit(text[i])) {
        value = value * 10 + (text[i] - L'0');
        // The cap stops the accumulation long before it could overflow and makes the later casts
        // to int exact.
        if (value > 99999) return std::nullopt;
        ++i;
      }
      // A colon marks the number just read as the hour, so it is not added to numbers. Missing
      // seconds stay 0: "10:30" gives parts 30 and 0.
      if (i < text.size() && text[i] == L':') {
        if (hasTime) return std::nullopt;
        hasTime = true;
        hour = static_cast<int>(value);
        int parts[2] = {0, 0};
        int count = 0;
        while (count < 2 && i < text.size() && text[i] == L':') {
          ++i;
          if (i >= text.size() || !IsDigit(text[i])) return std::nullopt;
          int v = 0;
          size_t n = 0;
          while (i < text.size() && IsDigit(text[i])) {
            v = v * 10 + (text[i] - L'0');
            // Minutes and seconds take one or two digits; their upper limit is checked after the
            // scan.
            if (++n > 2) return std::nullopt;
            ++i;
          }
          parts[count++] = v;
        }
        minute = parts[0];
        second = parts[1];
        // fractions of a second are read and dropped
        if (i < text.size() && text[i] == L'.' && i + 1 < text.size() && IsDigit(text[i + 1])) {
          ++i;
          while (i < text.size() && IsDigit(text[i])) ++i;
        }
        continue;
      }
      numbers.push_back({static_cast<int>(value), i - start});
      continue;
    }
    // Characters above 0x7F count as letters even if iswalpha does not know them, so month names
    // with accents or in other scripts stay whole.
    if (std::iswalpha(static_cast<wint_t>(c)) || c > 0x7F) {
      size_t start = i;
      while (i < text.size() && (std::iswalpha(static_cast<wint_t>(text[i])) || text[i] > 0x7F) && !Text::IsBlank(text[i]))
        ++i;
      std::wstring_view word = text.substr(start, i - start);
      if (int mark = AmPm(word, locale)) {
        if (ampm) return std::nullopt;
        ampm = mark;
        if (!hasTime) {
          // "10 PM": the number before the mark is the hour
          if (numbers.empty()) return std::nullopt;
          hasTime = true;
          // Only the last number is taken, so "5/6/2020 10 PM" keeps its three date numbers and
          // gets hour 10.
          hour = numbers.back().value;
          numbers.pop_back();
        }
        continue;
      }
      if (int m = MonthFromName(word, locale)) {
        if (month) return std::nullopt;
        month = m;
        continue;
      }
      // A day name is accepted and dropped; it is not compared with the date.
      if (IsDayName(word, locale)) continue;
      return std::nullopt;
    }
    // Separators carry no meaning and may be mixed or repeated, so "5/6-2020" reads like
    // "5/6/2020".
    if (c == L'/' || c == L'-' || c == L'.' || c == L',' || Text::IsBlank(c)) {
      ++i;
      continue;
    }
    return std::nullopt;
  }

  if (hasTime) {
    // With a mark the hour must be 1 to 12. Setting 12 to 0 before adding the afternoon offset
    // makes 12 AM hour 0 and 12 PM hour 12.
    if (ampm) {
      if (hour < 1 || hour > 12) return std::nullopt;
      if (hour == 12) hour = 0;
      if (ampm == 2) hour += 12;
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  }
  // Time as a fraction of a day: 18:00 is 64800 / 86400 = 0.75.
  double time = hasTime ? (hour * 3600 + minute * 60 + second) / 86400.0 : 0.0;

  int year = 0, day = 0;
  // The length decides, not the value: "99" goes through ExpandYear, while "0099" is the year 99
  // and later fails ValidDay.
  auto fullYear = [](const SDateNumber& n) { return n.digits <= 2 ? DateMath::ExpandYear(n.value) : n.value; };
  // A number above 31 cannot be a day, so it is read as a year even with two digits.
  auto looksLikeYear = [](const SDateNumber& n) { return n.digits >= 3 || n.value > 31; };
  // Day and month in the locale's order, the other way round when that order gives no date.
  auto dayAndMonth = [&](const SDateNumber& first, const SDateNumber& second) {
    // The year must be set before this is called, because ValidDay uses it for 29 February. In MDY
    // order "13/5/2020" first gives month 13, which is no date, and is swapped to 13 May. YMD is
    // treated like MDY here: the month comes first.
    bool dayFirst = LocaleOrder(locale) == EOrder::DMY;
    day = dayFirst ? first.value : second.value;
    month = dayFirst ? second.value : first.value;
    if (!ValidDay(year, month, day)) std::swap(day, month);
  };
  if (month) {
    if (numbers.size() == 1) {
      // "May 2020" means the first of that month, while "5 May" means that day in the current
      // year.
      if (looksLikeYear(numbers[0])) {
        year = fullYear(numbers[0]);
        day = 1;
      } else {
        day = numbers[0].value;
        year = currentYear;
      }
    } else if (numbers.size() == 2) {
      if (looksLikeYear(numbers[0])) {
        year = fullYear(numbers[0]);
        day = numbers[1].value;
      } else {
        day = numbers[0].value;
        year = fullYear(numbers[1]);
      }
    } else {
      return std::nullopt;
    }
  } else if (numbers.empty()) {
    if (!hasTime) return std::nullopt;
    // A time alone has no date part and is returned as the fraction itself.
    return time;
  } else if (numbers.size() == 2) {
    const SDateNumber& a = numbers[0];
    const SDateNumber& b = numbers[1];
    year = currentYear;
    // Without a month name, a number of three or more digits is the year and the other the month:
    // "5/2020" is 1 May 2020. Two short numbers are day and month of the current year.
    if (a.digits >= 3) {
      year = a.value;
      month = b.value;
      day = 1;
    } else if (b.digits >= 3) {
      month = a.value;
      year = b.value;
      day = 1;
    } else {
      dayAndMonth(a, b);
    }
  } else if (numbers.size() == 3) {
    const SDateNumber& a = numbers[0];
    const SDateNumber& b = numbers[1];
    const SDateNumber& c = numbers[2];
    // A leading year is followed by month and day: "2020-05-13" is 13 May whatever the locale. If
    // that gives no date, the last two are swapped. Otherwise the year comes last and the locale
    // orders the first two.
    if (a.digits >= 3 || a.value > 31) {
      year = fullYear(a);
      month = b.value;
      day = c.value;
      if (!ValidDay(year, month, day)) std::swap(month, day);
    } else {
      year = fullYear(c);
      dayAndMonth(a, b);
    }
  } else {
    return std::nullopt;
  }
  // The branches above assign without a final check, and a swap may still leave an impossible date
  // such as 30 February, so Serial is reached only past this test.
  if (!ValidDay(year, month, day)) return std::nullopt;
  double date = DateMath::Serial(year, month, day);
  return DateMath::Combine(date, time);
}

// Literals use the default locale and not the context's, so the same source text has the same day
// and month order under any script locale.
std::optional<double> DateLiteral(std::wstring_view text) { return ParseDate(text, DefaultLocale()); }

}  // namespace Vbs
