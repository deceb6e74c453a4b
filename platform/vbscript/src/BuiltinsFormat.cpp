// FormatNumber, FormatCurrency, FormatPercent, FormatDateTime.
#include <cmath>
#include <cstdio>

#include "BuiltinHelpers.h"
#include "DateFormat.h"
#include "DateMath.h"
#include "vbscript/Locale.h"

namespace Vbs::BuiltinImpl {

namespace {

constexpr int kUseDefault = -2;

// Tristate argument: -1 true, 0 false, -2 the locale's choice.
int TristateArg(const Args& a, size_t i, SRuntimeContext& ctx) {
  if (!HasArgument(a, i)) return kUseDefault;
  int32_t v = ToLong(Arg(a, i, ctx), ctx);
  if (v != -1 && v != 0 && v != kUseDefault) Raise(kErrInvalidCall);
  return v;
}

// The digits of |value| with `decimals` places, grouped and with the locale's separators.
std::wstring Digits(double value, int decimals, bool leadingZero, bool group, const SLocale& locale) {
  double magnitude = std::fabs(value);
  if (decimals <= 15 && magnitude < 1e15) {
    double scale = std::pow(10.0, decimals);
    magnitude = RoundHalfEven(magnitude * scale) / scale;
  }
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, magnitude);
  std::string text(buffer);
  size_t dot = text.find('.');
  std::string whole = text.substr(0, dot);
  std::string fraction = dot == std::string::npos ? std::string() : text.substr(dot + 1);
  std::wstring out;
  if (whole == "0" && !leadingZero && decimals > 0) whole.clear();
  for (size_t i = 0; i < whole.size(); ++i) {
    if (group && i > 0 && (whole.size() - i) % 3 == 0) out += locale.thousands;
    out += static_cast<wchar_t>(whole[i]);
  }
  if (decimals > 0) {
    out += locale.decimal;
    for (char c : fraction) out += static_cast<wchar_t>(c);
  }
  return out;
}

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
  std::wstring digits = Digits(n.value * 100.0, n.decimals, n.leadingZero, n.group, l) + L"%";
  if (n.value >= 0 || AllZero(digits)) return SVariant(digits);
  if (n.parens == -1) return SVariant(L"(" + digits + L")");
  return SVariant(L"-" + digits);
}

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
  if (n.parens == -1 && !localeParens) return SVariant(L"(" + CurrencyPositive(l.currencyPositive, digits, symbol) + L")");
  if (n.parens == 0 && localeParens) {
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
    case 4: return SVariant(DateFormat::Picture(p, L"HH:mm", l));
    default: Raise(kErrInvalidCall);
  }
}

}  // namespace

void AddFormatFunctions(std::vector<SBuiltin>& t) {
  t.insert(t.end(), {
                        {L"FormatNumber", 1, 5, FormatNumber},
                        {L"FormatCurrency", 1, 5, FormatCurrency},
                        {L"FormatPercent", 1, 5, FormatPercent},
                        {L"FormatDateTime", 1, 2, FormatDateTime},
                    });
}

}  // namespace Vbs::BuiltinImpl
