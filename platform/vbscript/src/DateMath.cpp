#include "DateMath.h"

#include <cmath>

namespace Vbs::DateMath {

namespace {
constexpr int64_t kEpochOffset = 25569;  // days from 30 Dec 1899 to 1 Jan 1970
}

int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + kEpochOffset;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z -= kEpochOffset;
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

double ToLinear(double date) {
  double whole = std::trunc(date);
  return whole + std::fabs(date - whole);
}

double FromLinear(double linear) {
  double day = std::floor(linear);
  double time = linear - day;
  return day >= 0 ? day + time : day - time;
}

SDateParts Split(double date) {
  SDateParts parts;
  double linear = ToLinear(date);
  double day = std::floor(linear);
  int64_t seconds = std::llround((linear - day) * 86400.0);
  int64_t days = static_cast<int64_t>(day);
  if (seconds >= 86400) {
    seconds -= 86400;
    ++days;
  }
  CivilFromDays(days, parts.year, parts.month, parts.day);
  parts.hour = static_cast<int>(seconds / 3600);
  parts.minute = static_cast<int>(seconds / 60 % 60);
  parts.second = static_cast<int>(seconds % 60);
  // 30 Dec 1899 was a Saturday.
  int64_t w = (days + 6) % 7;
  if (w < 0) w += 7;
  parts.weekday = static_cast<int>(w) + 1;
  return parts;
}

double Serial(int64_t year, int64_t month, int64_t day) {
  // Months carry into years first, then days count from the first of that month.
  int64_t m0 = month - 1;
  year += m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);
  m0 = ((m0 % 12) + 12) % 12;
  return static_cast<double>(DaysFromCivil(year, static_cast<int>(m0 + 1), 1) + day - 1);
}

double TimeSerial(int64_t hour, int64_t minute, int64_t second) {
  double seconds = static_cast<double>(hour * 3600 + minute * 60 + second);
  return FromLinear(seconds / 86400.0);
}

double Combine(double dayPart, double timeOfDay) {
  return FromLinear(std::trunc(dayPart) + timeOfDay);
}

// From the first moment of 1/1/100 to the last of 12/31/9999: a negative value's fraction is the
// time of its day, so -657434.5 is noon of the first day.
bool InRange(double date) { return date > kMinDate - 1.0 && date < 2958466.0; }

int ExpandYear(int year) {
  if (year >= 0 && year < 30) return year + 2000;
  if (year >= 30 && year < 100) return year + 1900;
  return year;
}

}  // namespace Vbs::DateMath
