// FormatNumber, FormatCurrency, FormatPercent, FormatDateTime.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BuiltinHelpers.h"
#include "DateFormat.h"
#include "DateMath.h"
#include "vbscript/Locale.h"

namespace Vbs::BuiltinImpl {

namespace {

// Turns numbers and dates into text in the style of the context's locale. The three number
// formatters share one path: ReadNumberArgs checks the arguments, DecimalDigits rounds the
// absolute value to plain digits, and Digits adds the separators. The sign is dropped on that
// path, so each formatter takes it again from the original value and places the minus or
// parentheses itself. FormatDateTime takes its own route through date pictures. AddFormatFunctions
// adds the four to the table of builtins.
constexpr int kUseDefault = -2;

// Tristate argument: -1 true, 0 false, -2 the locale's choice.
int TristateArg(const Args& a, size_t i, SRuntimeContext& ctx) {
  if (!HasArgument(a, i)) return kUseDefault;
  int32_t v = ToLong(Arg(a, i, ctx), ctx);
  // Other numbers are refused rather than read as true, so 1 raises an error.
  if (v != -1 && v != 0 && v != kUseDefault) Raise(kErrInvalidCall);
  return v;
}

// The whole and fraction digits of |value| with `decimals` places: the value is first taken to 15
// significant digits (so 1.005 is 1.005, not 1.00499..) and then rounded half away from zero.
// A value past the range of a Double (a percentage of one near its limit) is an overflow.
void DecimalDigits(double value, int decimals, std::string& whole, std::string& fraction) {
  if (!std::isfinite(value)) Raise(kErrOverflow);
  char buffer[64];
  // The sign is left to the callers. Fifteen digits, a point and an exponent of up to three digits
  // fit the buffer easily.
  std::snprintf(buffer, sizeof buffer, "%.14e", std::fabs(value));
  std::string text(buffer);
  size_t e = text.find('e');
  int exponent = std::atoi(text.c_str() + e + 1);
  std::string digits;
  for (size_t i = 0; i < e; ++i)
    if (text[i] != '.') digits += text[i];
  // digits d0 d1 ... stand for d0.d1.. x 10^exponent; the point sits after `point` digits.
  int point = exponent + 1;
  // A small value needs zeros between the point and its first digit. 0.005 has exponent -3, so
  // point is -2; two zeros go in front and the digits read 00500... with the point before them.
  if (point < 0) {
    digits.insert(0, static_cast<size_t>(-point), '0');
    point = 0;
  }
  int keep = point + decimals;
  if (static_cast<int>(digits.size()) < keep) digits.append(static_cast<size_t>(keep) - digits.size(), '0');
  // The first dropped digit alone decides. 1.005 with two places keeps 100 of 1005000..., sees the
  // 5 and becomes 101, which is 1.01.
  bool roundUp = static_cast<int>(digits.size()) > keep && digits[static_cast<size_t>(keep)] >= '5';
  digits.resize(static_cast<size_t>(keep));
  if (roundUp) {
    int i = keep - 1;
    for (; i >= 0; --i) {
      if (digits[static_cast<size_t>(i)] == '9') {
        digits[static_cast<size_t>(i)] = '0';
      } else {
        ++digits[static_cast<size_t>(i)];
        break;
      }
    }
    // The carry ran off the front, so a new leading 1 moves the point. 9.995 with two places goes
    // from 999 to 000 to 1000 and gives 10.00. With nothing kept, as for 0.5 with no places, the
    // same step yields 1.
    if (i < 0) {
      digits.insert(0, 1, '1');
      ++point;
    }
  }
  whole = digits.substr(0, static_cast<size_t>(point));
  fraction = digits.substr(static_cast<size_t>(point));
  // Zeros put in front for small values are stripped again, but a whole part of nothing but zeros,
  // or an empty one, stays a single 0.
  size_t nonZero = whole.find_first_not_of('0');
  whole = nonZero == std::string::npos ? "0" : whole.substr(nonZero);
}

// The digits of |value| with `decimals` places, grouped and with the locale's separators.
std::wstring Digits(double value, int decimals, bool leadingZero, bool group, const SLocale& locale) {
  std::string whole, fraction;
  DecimalDigits(value, decimals, whole, fraction);
  std::wstring out;
  // With no decimals the 0 stays, since otherwise the result would be empty text.
  if (whole == "0" && !leadingZero && decimals > 0) whole.clear();
  for (size_t i = 0; i < whole.size(); ++i) {
    // A separator goes in wherever a multiple of three digits remains: 1234567 is split before
    // index 1 and index 4.
    if (group && i > 0 && (whole.size() - i) % 3 == 0) out += locale.thousands;
    out += static_cast<wchar_t>(whole[i]);
  }
  if (decimals > 0) {
    out += locale.decimal;
    for (char c : fraction) out += static_cast<wchar_t>(c);
  }
  return out;
}

// Tells whether rounding left nothing but zeros, ignoring separators and a percent sign. It keeps
// -0.001 with two places from being shown as a negative zero.
bool AllZero(const std::wstring& digits) {
  for (wchar_t c : digits)
    if (c >= L'1' && c <= L'9') return false;
  return true;
}

struct SNumberArgs {
  double value;
  int decimals;
  bool leadingZero;
  int parens;
  bool group;
};

// Reads the arguments common to the number formatters. A decimals value of -1 stands for two
// places, and the locale's choice for the leading zero and for grouping counts as yes. Only parens
// keeps its three states, because the formatters resolve it differently.
SNumberArgs ReadNumberArgs(const Args& a, SRuntimeContext& ctx) {
  SVariant v = Arg(a, 0, ctx);
  if (v.IsNull()) Raise(kErrInvalidNull);
  SNumberArgs n;
  n.value = ToDouble(v, ctx);
  int32_t decimals = OptLong(a, 1, -1, ctx);
  if (decimals < -1 || decimals > 99) Raise(kErrInvalidCall);
  n.decimals = decimals == -1 ? 2 : decimals;
  n.leadingZero = TristateArg(a, 2, ctx) != 0;
  n.parens = TristateArg(a, 3, ctx);
  n.group = TristateArg(a, 4, ctx) != 0;
  return n;
}

SVariant FormatNumber(Args& a, SRuntimeContext& ctx) {
  SNumberArgs n = ReadNumberArgs(a, ctx);
  const SLocale& l = ctx.Locale();
  std::wstring digits = Digits(n.value, n.decimals, n.leadingZero, n.group, l);
  if (n.value >= 0 || AllZero(digits)) return SVariant(digits);
  bool parens = n.parens == -1 || (n.parens == kUseDefault && l.negativeNumber == 0);
  if (parens) return SVariant(L"(" + digits + L")");
  return SVariant(L"-" + digits);
}

SVariant FormatPercent(Args& a, SRuntimeContext& ctx) {
  SNumberArgs n = ReadNumberArgs(a, ctx);
  const SLocale& l = ctx.Locale();
  // The product may exceed the Double range even when the value does not; DecimalDigits then
  // raises the overflow. The percent sign is added before the sign is placed, so it ends up inside
  // the parentheses.
  std::wstring digits = Digits(n.value * 100.0, n.decimals, n.leadingZero, n.group, l) + L"%";
  if (n.value >= 0 || AllZero(digits)) return SVariant(digits);
  // Unlike FormatNumber, this does not ask the locale: the default setting gives a minus.
  if (n.parens == -1) return SVariant(L"(" + digits + L")");
  return SVariant(L"-" + digits);
}

// Lays out a negative amount from its digits d and symbol s. The form numbers follow the Windows
// negative currency setting, 0 to 15, with 15 handled by the default branch.
std::wstring CurrencyNegative(int form, const std::wstring& d, const std::wstring& s) {
  switch (form) {
    case 0: return L"(" + s + d + L")";
    case 1: return L"-" + s + d;
    case 2: return s + L"-" + d;
    case 3: return s + d + L"-";
    case 4: return L"(" + d + s + L")";
    case 5: return L"-" + d + s;
    case 6: return d + L"-" + s;
    case 7: return d + s + L"-";
    case 8: return L"-" + d + L" " + s;
    case 9: return L"-" + s + L" " + d;
    case 10: return d + L" " + s + L"-";
    case 11: return s + L" " + d + L"-";
    case 12: return s + L" -" + d;
    case 13: return d + L"- " + s;
    case 14: return L"(" + s + L" " + d + L")";
    default: return L"(" + d + L" " + s + L")";
  }
}

std::wstring CurrencyPositive(int form, const std::wstring& d, const std::wstring& s) {
  switch (form) {
    case 0: return s + d;
    case 1: return d + s;
    case 2: return s + L" " + d;
    default: return d + L" " + s;
  }
}

SVariant FormatCurrency(Args& a, SRuntimeContext& ctx) {
  SNumberArgs n = ReadNumberArgs(a, ctx);
  const SLocale& l = ctx.Locale();
  std::wstring digits = Digits(n.value, n.decimals, n.leadingZero, n.group, l);
  std::wstring symbol = l.currency;
  if (n.value >= 0 || AllZero(digits)) return SVariant(CurrencyPositive(l.currencyPositive, digits, symbol));
  int form = l.currencyNegative;
  bool localeParens = form == 0 || form == 4 || form == 14 || form == 15;
  // Parentheses were asked for but the locale's form has none, so they are put around the positive
  // layout. If the form already has them, it is used as it stands below.
  if (n.parens == -1 && !localeParens) return SVariant(L"(" + CurrencyPositive(l.currencyPositive, digits, symbol) + L")");
  if (n.parens == 0 && localeParens) {
    // Maps the forms with parentheses to the same layout with a minus: 0 to 1, 4 to 5, 14 to 9 and
    // 15 to 8. The other entries are not read, because localeParens guards the lookup.
    static const int kWithoutParens[] = {1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 8};
    form = kWithoutParens[form];
  }
  return SVariant(CurrencyNegative(form, digits, symbol));
}

SVariant FormatDateTime(Args& a, SRuntimeContext& ctx) {
  SVariant v = Arg(a, 0, ctx);
  if (v.IsNull()) Raise(kErrInvalidNull);
  double date = ToDate(v, ctx);
  int32_t kind = OptLong(a, 1, 0, ctx);
  const SLocale& l = ctx.Locale();
  DateMath::SDateParts p = DateMath::Split(date);
  switch (kind) {
    case 0: return SVariant(FormatDateValue(date, l));
    case 1: return SVariant(DateFormat::Picture(p, l.longDate, l));
    case 2: return SVariant(DateFormat::Picture(p, l.shortDate, l));
    case 3: return SVariant(DateFormat::Picture(p, l.longTime, l));
    // This time picture is fixed at 24 hours, whatever the locale's long time looks like.
    case 4: return SVariant(DateFormat::Picture(p, L"HH:mm", l));
    default: Raise(kErrInvalidCall);
  }
}

}  // namespace

// Each row holds the script name, the fewest and most arguments, and the handler. The upper limit
// must cover the highest argument index the handler reads.
void AddFormatFunctions(std::vector<SBuiltin>& t) {
  t.insert(t.end(), {
                        {L"FormatNumber", 1, 5, FormatNumber},
                        {L"FormatCurrency", 1, 5, FormatCurrency},
                        {L"FormatPercent", 1, 5, FormatPercent},
                        {L"FormatDateTime", 1, 2, FormatDateTime},
                    });
}

}  // namespace Vbs::BuiltinImpl
