// Locale data shared by the time formatter and the date parser.
#pragma once

#include <string>

namespace Tools {

struct LocaleInfo {
  std::string months[12], shortMonths[12], days[7], shortDays[7];  // days from Sunday
  std::string am = "AM", pm = "PM";
  std::string timeSeparator = ":";
  std::string dateSeparator = "/";
  bool twelveHour = false;
  int dateOrder = 0;  // 0 month-day-year, 1 day-month-year, 2 year-month-day
};

// The user's locale (the environment's), read once.
const LocaleInfo& UserLocale();

}  // namespace Tools
