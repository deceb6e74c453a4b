// The one UTF-8 codec of the code base: narrow text is UTF-8, wide text is UTF-32 in a 32-bit wchar_t.
//
// Invalid input is never dropped silently and never stops a conversion:
// - Decoding replaces every maximal subpart of an ill-formed sequence with one U+FFFD (the Unicode
//   "substitution of maximal subparts" practice): a byte that cannot begin a character (80..BF, C0,
//   C1, F5..FF), an overlong form, an encoded surrogate (ED A0..BF ..), a value beyond U+10FFFF
//   (F4 90.. and up) and a sequence cut short by a wrong or a missing continuation byte. The byte that
//   cut a sequence short is decoded afresh, so one bad byte never swallows a good character after it.
// - Encoding replaces every wide character that is no Unicode scalar value (a surrogate D800..DFFF,
//   or a value beyond 10FFFF) with U+FFFD.
// - NUL is a character like any other.
// `clean`, when given, is set to false when anything was replaced, so callers that must refuse
// unconvertible text (rather than repair it) learn of it from the same codec.
#pragma once

#include <string>
#include <string_view>

namespace Tools {

std::wstring Utf8ToWide(std::string_view text, bool* clean = nullptr);
std::string WideToUtf8(std::wstring_view text, bool* clean = nullptr);

}  // namespace Tools
