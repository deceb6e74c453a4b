// Conversions between subtypes with the language's rules: strings read by the locale, rounding half to
// even, 6 on overflow, 13 on a mismatch, 94 on Null where a value is required. Objects are replaced by
// their default value first (438 when they have none, 91 for Nothing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vbscript/Variant.h"

namespace Vbs {

class SRuntimeContext;
struct SLocale;

// The plain value of a Variant: an object's default value, anything else itself.
SVariant PlainValue(const SVariant& value, SRuntimeContext& ctx);

// Whether `text` (blanks around it allowed) is one of the Boolean words "True", "False",
// "#TRUE#", "#FALSE#" in any case; `out` receives its value.
bool BooleanWord(std::wstring_view text, bool& out);

// CBool, CByte, CInt, CLng, CSng, CDbl, CCur (scaled by 10,000), CDate (a Date value), CStr.
bool ToBoolean(const SVariant& value, SRuntimeContext& ctx);
uint8_t ToByte(const SVariant& value, SRuntimeContext& ctx);
int16_t ToInteger(const SVariant& value, SRuntimeContext& ctx);
int32_t ToLong(const SVariant& value, SRuntimeContext& ctx);
float ToSingle(const SVariant& value, SRuntimeContext& ctx);
double ToDouble(const SVariant& value, SRuntimeContext& ctx);
int64_t ToCurrency(const SVariant& value, SRuntimeContext& ctx);
double ToDate(const SVariant& value, SRuntimeContext& ctx);
std::wstring ToString(const SVariant& value, SRuntimeContext& ctx);

// The Variant converted to the given subtype (what CInt ... CStr return, and what a host's declared
// parameter type asks for). Null stays Null for every type but String/numbers, which raise 94.
SVariant ChangeType(const SVariant& value, EVarType type, SRuntimeContext& ctx);

// A value for arithmetic: numbers as they are, Empty as Integer 0, Boolean as Integer, strings read
// as Double (13 when they are not numbers), Null as Null.
SVariant ToNumeric(const SVariant& value, SRuntimeContext& ctx);

// Reads a number as IsNumeric/CDbl do: blanks around it, sign, digit groups, the locale's decimal
// separator, an exponent, the currency symbol, &H/&O prefixes. Nothing when it is not a number.
std::optional<double> ParseNumber(std::wstring_view text, const SLocale& locale);

// Reads a date and/or time as CDate/IsDate/DateValue do: in the locale's day/month/year order, with
// month names, an optional time with AM/PM. A date without a year takes `currentYear` (0: the
// system clock's). Nothing when it is not a date.
std::optional<double> ParseDate(std::wstring_view text, const SLocale& locale, int currentYear = 0);

// CStr of a Double/Single/Date/Currency in a locale.
std::wstring FormatDoubleValue(double value, int significantDigits, const SLocale& locale);
std::wstring FormatCurrencyValue(int64_t scaled, const SLocale& locale);
std::wstring FormatDateValue(double date, const SLocale& locale);

// Literal typing for the lexer. `text` is the literal as written without sign: "12", "40000",
// "1.5", "1e3", "&HFF", "&O17". Decimal integers are Integer when they fit, else Long, else
// Double; hex and octal are 16-bit patterns up to 4 hex digits (6 octal) without a trailing &
// (&HFFFF = -1), else 32-bit patterns, and Integer wherever the value fits one (&HFFFF& is Long
// 65535, &HFFFFFFFF& Integer -1). Nothing when the text is malformed or a hex/octal value needs
// more than 32 bits.
std::optional<SVariant> NumberLiteral(std::wstring_view text);

// A date literal's text between the # signs ("1/31/2020", "2020-01-31 10:00", "10:30 PM"), read in
// month/day/year order whatever the locale. Nothing when it is not a date.
std::optional<double> DateLiteral(std::wstring_view text);

// Stores `value` into an array element; the elements of a text array (Split, Filter) stay text.
void StoreElement(SArray& array, const int32_t* indexes, size_t count, SVariant value, SRuntimeContext& ctx);

// Rounds half to even (banker's rounding), as the integer conversions do.
double RoundHalfEven(double value);

}  // namespace Vbs
