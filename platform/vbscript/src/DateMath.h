// Calendar arithmetic on Date values (days since 30 Dec 1899; for dates before that day the fraction
// still counts forward from midnight: -1.25 is 29 Dec 1899 06:00).
#pragma once

#include <cstdint>

namespace Vbs::DateMath {

// The Date range of the language: 1 Jan 100 to 31 Dec 9999.
inline constexpr double kMinDate = -657434.0;
inline constexpr double kMaxDate = 2958465.999988426;

struct SDateParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0;
  int weekday = 7;  // 1 Sunday ... 7 Saturday
};

// Days since 30 Dec 1899 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t year, int month, int day);
void CivilFromDays(int64_t days, int& year, int& month, int& day);

// Date value <-> a straight count of days (time included) for arithmetic.
double ToLinear(double date);
double FromLinear(double linear);

// The parts of a Date value, seconds rounded to the nearest.
SDateParts Split(double date);
// A Date value from parts, months and days past their ends carried as DateSerial does.
double Serial(int64_t year, int64_t month, int64_t day);
double TimeSerial(int64_t hour, int64_t minute, int64_t second);
// A date's day part joined to a time of day (0 <= time < 1).
double Combine(double dayPart, double timeOfDay);

bool InRange(double date);
// The two-digit year rule: 0..29 is 2000.., 30..99 is 1930..
int ExpandYear(int year);

}  // namespace Vbs::DateMath
