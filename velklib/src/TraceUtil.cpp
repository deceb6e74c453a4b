#include "velklib/TraceUtil.h"

#include <cwchar>

namespace Tools {

const char TraceContinuationChar = '~';

std::ostream& TraceNewLine(std::ostream& s) { return s << '\n' << TraceContinuationChar; }
std::ostream& TraceNextLine(std::ostream& s) { return TraceNewLine(s); }

std::wostream& WriteDumpLineHeaderW(std::wostream& s, unsigned long number) {
  wchar_t text[32];
  std::swprintf(text, sizeof text / sizeof text[0], L"%08lu ", number);
  return s << L'\n' << static_cast<wchar_t>(TraceContinuationChar) << text;
}

std::wostream& WriteDumpLineHeaderW(std::wostream& s) {
  return s << L'\n' << static_cast<wchar_t>(TraceContinuationChar);
}

}  // namespace Tools
