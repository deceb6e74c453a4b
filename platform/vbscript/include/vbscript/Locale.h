// The built-in locale table: what conversions, formats and date functions need of a locale.
// Patterns use the usual picture letters: d dd ddd dddd, M MM MMM MMMM, yy yyyy, h hh H HH, m mm,
// s ss, tt, and text in single quotes.
#pragma once

#include <cstdint>
#include <string_view>

namespace Vbs {

struct SLocale {
  uint32_t lcid;
  const wchar_t* tag;          // "en-US"
  wchar_t decimal;             // decimal separator
  wchar_t thousands;           // digit group separator (groups of three)
  const wchar_t* currency;     // currency symbol
  int currencyPositive;        // 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $"
  int currencyNegative;        // the 16 usual negative currency forms, 0 "($1)" ... 15 "(1 $)"
  int negativeNumber;          // 0 "(1)", 1 "-1", 2 "- 1", 3 "1-", 4 "1 -"
  const wchar_t* shortDate;    // "M/d/yyyy"
  const wchar_t* longDate;     // "dddd, MMMM d, yyyy"
  const wchar_t* longTime;     // "h:mm:ss tt"
  const wchar_t* shortTime;    // "h:mm tt"
  const wchar_t* am;
  const wchar_t* pm;
  int firstDayOfWeek;          // 1 Sunday ... 7 Saturday (vbUseSystemDayOfWeek)
  const wchar_t* dayNames[7];  // Sunday first
  const wchar_t* dayAbbrev[7];
  const wchar_t* monthNames[12];
  const wchar_t* monthAbbrev[12];
};

// The locale of an id, or null when the table has none.
const SLocale* FindLocale(uint32_t lcid);
// The locale of a tag ("de-DE", any case) or of a decimal id ("1031"), or null.
const SLocale* FindLocale(std::wstring_view tagOrId);
// en-US, the default.
const SLocale& DefaultLocale();

}  // namespace Vbs
