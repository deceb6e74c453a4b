#include "DateFormat.h"

#include "vbscript/Locale.h"

namespace Vbs::DateFormat {

namespace {
void AppendNumber(std::wstring& out, int value, size_t width) {
  std::wstring digits = std::to_wstring(value);
  if (digits.size() < width) out.append(width - digits.size(), L'0');
  out += digits;
}
}  // namespace

std::wstring Picture(const DateMath::SDateParts& parts, std::wstring_view picture, const SLocale& locale) {
  std::wstring out;
  size_t i = 0;
  while (i < picture.size()) {
    wchar_t c = picture[i];
    if (c == L'\'') {
      size_t end = picture.find(L'\'', i + 1);
      if (end == std::wstring_view::npos) end = picture.size();
      out.append(picture.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    size_t run = 1;
    while (i + run < picture.size() && picture[i + run] == c) ++run;
    switch (c) {
      case L'd':
        if (run == 1) AppendNumber(out, parts.day, 1);
        else if (run == 2) AppendNumber(out, parts.day, 2);
        else if (run == 3) out += locale.dayAbbrev[parts.weekday - 1];
        else out += locale.dayNames[parts.weekday - 1];
        break;
      case L'M':
        if (run == 1) AppendNumber(out, parts.month, 1);
        else if (run == 2) AppendNumber(out, parts.month, 2);
        else if (run == 3) out += locale.monthAbbrev[parts.month - 1];
        else out += locale.monthNames[parts.month - 1];
        break;
      case L'y':
        if (run <= 2) AppendNumber(out, parts.year % 100, run);
        else AppendNumber(out, parts.year, 4);
        break;
      case L'h':
        AppendNumber(out, parts.hour % 12 == 0 ? 12 : parts.hour % 12, run >= 2 ? 2 : 1);
        break;
      case L'H':
        AppendNumber(out, parts.hour, run >= 2 ? 2 : 1);
        break;
      case L'm':
        AppendNumber(out, parts.minute, run >= 2 ? 2 : 1);
        break;
      case L's':
        AppendNumber(out, parts.second, run >= 2 ? 2 : 1);
        break;
      case L't': {
        std::wstring_view mark = parts.hour < 12 ? locale.am : locale.pm;
        out.append(run == 1 ? mark.substr(0, 1) : mark);
        break;
      }
      default:
        out.append(run, c);
        break;
    }
    i += run;
  }
  // A picture whose AM/PM mark is empty in this locale leaves no stray blank behind.
  while (!out.empty() && out.back() == L' ') out.pop_back();
  return out;
}

}  // namespace Vbs::DateFormat
