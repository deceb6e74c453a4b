// Helpers of the user attribute record's reading and writing.
#pragma once

#include <ctime>
#include <string>

#include "COM/ComMethod.h"
#include "COM/UserInterfaces.h"
#include "com/ComError.h"

namespace AdminCom::UserAttr {

// A new BSTR of the text; E_OUTOFMEMORY raised when it cannot be made.
inline BSTR NewBstr(const std::wstring& text) {
  BSTR s = SysAllocStringLen(text.c_str(), static_cast<uint32_t>(text.size()));
  if (!s) Com::IssueError(E_OUTOFMEMORY);
  return s;
}

// The text of a string field, limited; E_INVALIDARG raised when it is longer.
inline std::wstring Limited(BSTR source, size_t maximum) {
  std::wstring text;
  if (!SClUtils::CopyLimitedString(text, source, maximum)) Com::IssueError(E_INVALIDARG);
  return text;
}

// A stored time moved on by `biasMinutes` and split into its date and time of day (milliseconds and
// day of week dropped).
inline SClTime TimeParts(const SConfigStore::CMSDateTime& time, int32_t biasMinutes = 0) {
  const std::time_t seconds =
      static_cast<std::time_t>(time.UnixMilliseconds() / 1000) + static_cast<std::time_t>(biasMinutes) * 60;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  SClTime t;
  t.year = static_cast<uint16_t>(parts.tm_year + 1900);
  t.month = static_cast<uint8_t>(parts.tm_mon + 1);
  t.day = static_cast<uint8_t>(parts.tm_mday);
  t.hour = static_cast<uint8_t>(parts.tm_hour);
  t.minute = static_cast<uint8_t>(parts.tm_min);
  t.second = static_cast<uint8_t>(parts.tm_sec);
  return t;
}

}  // namespace AdminCom::UserAttr
