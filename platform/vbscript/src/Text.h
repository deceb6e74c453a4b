// Case mapping and small text helpers shared by the library (full Unicode case mapping, independent
// of the process locale).
#pragma once

#include <string>
#include <string_view>

namespace Vbs::Text {

wchar_t Upper(wchar_t c);
wchar_t Lower(wchar_t c);
std::wstring Upper(std::wstring_view text);
std::wstring Lower(std::wstring_view text);
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);
// Blanks as the conversions skip them: space, tab, CR, LF, no-break space.
bool IsBlank(wchar_t c);
std::wstring_view TrimBlanks(std::wstring_view text);
// The value of a hexadecimal digit, or -1.
int HexDigitValue(wchar_t c);
// Windows-1252: the character of a byte, and the byte of a character ('?' when it has none).
wchar_t FromWindows1252(unsigned char byte);
int ToWindows1252(wchar_t c);

}  // namespace Vbs::Text
