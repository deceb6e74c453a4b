// String functions.
#include <algorithm>

#include "BuiltinHelpers.h"
#include "Text.h"
#include "vbscript/Operators.h"

namespace Vbs::BuiltinImpl {

namespace {

// The text of an argument as a String Variant, shared with the argument when that is text already
// (so reading it copies nothing); `isNull` tells a Null apart (most string functions return Null
// then, with the text empty).
SVariant TextArg(const Args& args, size_t index, SRuntimeContext& ctx, bool* isNull = nullptr) {
  SVariant v = Arg(args, index, ctx);
  if (v.IsString()) return v;
  if (v.IsNull()) {
    // Callers that pass no isNull flag treat Null as an error; the others must test the flag
    // before using the empty text.
    if (!isNull) Raise(kErrInvalidNull);
    *isNull = true;
    return SVariant(std::wstring());
  }
  return SVariant(ToString(v, ctx));
}

// Reads a count or position that may not be negative. The result can be cast to size_t without
// wrapping.
int32_t CountArg(const Args& args, size_t index, SRuntimeContext& ctx) {
  SVariant v = Arg(args, index, ctx);
  if (v.IsNull()) Raise(kErrInvalidNull);
  int32_t n = ToLong(v, ctx);
  if (n < 0) Raise(kErrInvalidCall);
  return n;
}

// Finds the first match at or after `from`, or npos. A match always spans exactly what.size()
// characters, in text comparison too, and callers such as Replace and Split rely on that to step
// past it.
size_t Find(std::wstring_view text, std::wstring_view what, size_t from, bool textCompare) {
  if (!textCompare) return text.find(what, from);
  if (what.size() > text.size()) return std::wstring_view::npos;
  // Adding on the left, rather than subtracting from text.size(), keeps the unsigned bound from
  // wrapping.
  for (size_t i = from; i + what.size() <= text.size(); ++i)
    if (CompareStrings(text.substr(i, what.size()), what, true) == 0) return i;
  return std::wstring_view::npos;
}

SVariant Len(Args& a, SRuntimeContext& ctx) {
  bool isNull = false;
  SVariant sText = TextArg(a, 0, ctx, &isNull);
  // The reference points into sText, so that Variant must stay alive and unchanged while s is in
  // use. The other functions here follow the same pattern.
  const std::wstring& s = sText.StringValue();
  if (isNull) return SVariant::Null();
  return SVariant::Long(static_cast<int32_t>(s.size()));
}

SVariant Left(Args& a, SRuntimeContext& ctx) {
  bool isNull = false;
  SVariant sText = TextArg(a, 0, ctx, &isNull);
  const std::wstring& s = sText.StringValue();
  // The count is read before Null is answered, so a bad count raises an error even when the text
  // is Null.
  int32_t n = CountArg(a, 1, ctx);
  if (isNull) return SVariant::Null();
  // The whole text is wanted, so the Variant itself is returned and no new string is built.
  if (static_cast<size_t>(n) >= s.size()) return sText;
  return SVariant(s.substr(0, static_cast<size_t>(n)));
}

SVariant Right(Args& a, SRuntimeContext& ctx) {
  bool isNull = false;
  SVariant sText = TextArg(a, 0, ctx, &isNull);
  const std::wstring& s = sText.StringValue();
  int32_t n = CountArg(a, 1, ctx);
  if (isNull) return SVariant::Null();
  if (static_cast<size_t>(n) >= s.size()) return sText;
  // The test above guarantees that n is smaller than the length, so the subtraction cannot wrap.
  return SVariant(s.substr(s.size() - static_cast<size_t>(n)));
}

// Positions count from 1. Mid("abcde", 2, 3) takes three characters from index 1 and gives bcd.
SVariant Mid(Args& a, SRuntimeContext& ctx) {
  bool isNull = false;
  SVariant sText = TextArg(a, 0, ctx, &isNull);
  const std::wstring& s = sText.StringValue();
  int32_t start = CountArg(a, 1, ctx);
  if (start < 1) Raise(kErrInvalidCall);
  // Without a length the slice runs to the end; substr cuts a length that is too long.
  size_t length = std::wstring::npos;
  if (HasArgument(a, 2)) length = static_cast<size_t>(CountArg(a, 2, ctx));
  if (isNull) return SVariant::Null();
  // This must come before substr, which throws when its position lies beyond the end.
  if (static_cast<size_t>(start) > s.size()) return SVariant(L"");
  if (start == 1 && length >= s.size()) return sText;
  return SVariant(s.substr(static_cast<size_t>(start) - 1, length));
}

SVariant InStr(Args& a, SRuntimeContext& ctx) {
  size_t first = 0;
  int32_t start = 1;
  // The start position is an optional first argument, so its presence is known only from the
  // count. With three or more arguments the two texts move up by one, which `first` records.
  if (a.size() >= 3) {
    SVariant s = Arg(a, 0, ctx);
    if (s.IsNull()) Raise(kErrInvalidNull);
    start = HasArgument(a, 0) ? ToLong(s, ctx) : 1;
    if (start < 1) Raise(kErrInvalidCall);
    first = 1;
  }
  // The comparison mode is the fourth argument, so it can be given only together with a start.
  bool textCompare = a.size() >= 4 ? TextCompareArg(a, 3, ctx) : false;
  bool n1 = false, n2 = false;
  SVariant s1Text = TextArg(a, first, ctx, &n1);
  const std::wstring& s1 = s1Text.StringValue();
  SVariant s2Text = TextArg(a, first + 1, ctx, &n2);
  const std::wstring& s2 = s2Text.StringValue();
  if (n1 || n2) return SVariant::Null();
  // The order of these tests matters: searching empty text gives 0 even for an empty search text,
  // while an empty search text in a non-empty one is found at the start position.
  if (s1.empty() || static_cast<size_t>(start) > s1.size()) return SVariant::Long(0);
  if (s2.empty()) return SVariant::Long(start);
  size_t pos = Find(s1, s2, static_cast<size_t>(start) - 1, textCompare);
  // The result counts from 1 in the whole text, not from the start: InStr(3, "abcabc", "a") finds
  // index 3 and returns 4.
  return SVariant::Long(pos == std::wstring::npos ? 0 : static_cast<int32_t>(pos) + 1);
}

SVariant InStrRev(Args& a, SRuntimeContext& ctx) {
  bool n1 = false, n2 = false;
  SVariant s1Text = TextArg(a, 0, ctx, &n1);
  const std::wstring& s1 = s1Text.StringValue();
  SVariant s2Text = TextArg(a, 1, ctx, &n2);
  const std::wstring& s2 = s2Text.StringValue();
  int32_t start = OptLong(a, 2, -1, ctx);
  bool textCompare = TextCompareArg(a, 3, ctx);
  // -1 means the end of the text; 0 and other negative numbers are refused, even when one of the
  // texts is Null.
  if (start == 0 || start < -1) Raise(kErrInvalidCall);
  if (n1 || n2) return SVariant::Null();
  if (start == -1) start = static_cast<int32_t>(s1.size());
  if (s2.empty()) return SVariant::Long(start);
  if (static_cast<size_t>(start) > s1.size()) return SVariant::Long(0);
  // The match must fit into the first `start` characters. This test also keeps the subtraction in
  // the loop from wrapping.
  if (s2.size() > static_cast<size_t>(start)) return SVariant::Long(0);
  // Walks down from the last index where a match could still end at or before start. In "abcabc"
  // with start 5 and "abc" the indexes tried are 2, 1 and 0, so the answer is 1; from the end,
  // index 3 is tried first and the answer is 4. Decrementing inside the test lets an unsigned
  // index reach 0 and stop.
  for (size_t i = static_cast<size_t>(start) - s2.size() + 1; i-- > 0;) {
    if (CompareStrings(std::wstring_view(s1).substr(i, s2.size()), s2, textCompare) == 0)
      return SVariant::Long(static_cast<int32_t>(i) + 1);
  }
  return SVariant::Long(0);
}

// Null raises an error for each of the three texts. A count of -1 replaces without limit, and a
// count of 0 returns the text from start on unchanged.
SVariant Replace(Args& a, SRuntimeContext& ctx) {
  SVariant textText = TextArg(a, 0, ctx);
  const std::wstring& text = textText.StringValue();
  SVariant findText = TextArg(a, 1, ctx);
  const std::wstring& find = findText.StringValue();
  SVariant withText = TextArg(a, 2, ctx);
  const std::wstring& with = withText.StringValue();
  int32_t start = OptLong(a, 3, 1, ctx);
  int32_t count = OptLong(a, 4, -1, ctx);
  bool textCompare = TextCompareArg(a, 5, ctx);
  if (start < 1 || count < -1) Raise(kErrInvalidCall);
  if (static_cast<size_t>(start) > text.size()) return SVariant(L"");
  // The result begins at `start`: what lies before it is dropped.
  std::wstring rest = text.substr(static_cast<size_t>(start) - 1);
  // An empty search text must leave here, because in the loop below it would match without moving
  // forward.
  if (find.empty() || count == 0) return SVariant(std::move(rest));
  std::wstring out;
  size_t pos = 0;
  int32_t done = 0;
  while (count < 0 || done < count) {
    size_t hit = Find(rest, find, pos, textCompare);
    if (hit == std::wstring::npos) break;
    out.append(rest, pos, hit - pos);
    out += with;
    // Tested in each round, so a long replacement with many hits stops soon after passing the
    // limit instead of growing on.
    if (out.size() > kMaxStringLength) Raise(kErrOutOfStringSpace);
    // The search goes on behind the match and looks only at the source, so replacing a with aa
    // does not find its own output.
    pos = hit + find.size();
    ++done;
  }
  out.append(rest, pos, std::wstring::npos);
  return SVariant(std::move(out));
}

SVariant Split(Args& a, SRuntimeContext& ctx) {
  SVariant textText = TextArg(a, 0, ctx);
  const std::wstring& text = textText.StringValue();
  SVariant delimiterText = HasArgument(a, 1) ? TextArg(a, 1, ctx) : SVariant(L" ");
  const std::wstring& delimiter = delimiterText.StringValue();
  int32_t count = OptLong(a, 2, -1, ctx);
  bool textCompare = TextCompareArg(a, 3, ctx);
  if (count < -1) Raise(kErrInvalidCall);
  std::vector<SVariant> items;
  // Empty text gives an array with no items, not one empty item.
  if (text.empty() || count == 0) return MakeArray(std::move(items), EVarType::String);
  // An empty delimiter yields the whole text as one item. The loop below depends on this, since an
  // empty match would not move pos.
  if (delimiter.empty()) {
    items.emplace_back(text);
    return MakeArray(std::move(items), EVarType::String);
  }
  size_t pos = 0;
  // One item is held back for the remainder: "a,b,c" with a count of 2 gives a and then b,c.
  while (count < 0 || static_cast<int32_t>(items.size()) < count - 1) {
    size_t hit = Find(text, delimiter, pos, textCompare);
    if (hit == std::wstring::npos) break;
    items.emplace_back(text.substr(pos, hit - pos));
    pos = hit + delimiter.size();
  }
  // The remainder is added even when it is empty, so text ending in a delimiter has an empty last
  // item.
  items.emplace_back(text.substr(pos));
  return MakeArray(std::move(items), EVarType::String);
}

SVariant Join(Args& a, SRuntimeContext& ctx) {
  const SArray& list = ArrayArg(a, 0);
  SVariant delimiterText = HasArgument(a, 1) ? TextArg(a, 1, ctx) : SVariant(L" ");
  const std::wstring& delimiter = delimiterText.StringValue();
  std::wstring out;
  bool first = true;
  for (const SVariant& item : list.Items()) {
    // A Null item joins as empty text but still gets its delimiter.
    const std::wstring piece = item.IsNull() ? std::wstring() : ToString(item, ctx);
    // The size is tested before appending, so the joined text does not pass the limit.
    if (out.size() + (first ? 0 : delimiter.size()) + piece.size() > kMaxStringLength) Raise(kErrOutOfStringSpace);
    if (!first) out += delimiter;
    first = false;
    out += piece;
  }
  return SVariant(std::move(out));
}

// Turns a plain function from text to text into a builtin that answers Null with Null.
template <std::wstring (*F)(std::wstring_view)>
SVariant MapText(Args& a, SRuntimeContext& ctx) {
  bool isNull = false;
  SVariant sText = TextArg(a, 0, ctx, &isNull);
  const std::wstring& s = sText.StringValue();
  if (isNull) return SVariant::Null();
  return SVariant(F(s));
}

// Only the space character is trimmed, here and in the two below; tabs and line breaks stay. Text
// made of spaces alone becomes empty.
std::wstring TrimBoth(std::wstring_view s) {
  size_t b = s.find_first_not_of(L' ');
  if (b == std::wstring_view::npos) return {};
  size_t e = s.find_last_not_of(L' ');
  return std::wstring(s.substr(b, e - b + 1));
}
std::wstring TrimLeft(std::wstring_view s) {
  size_t b = s.find_first_not_of(L' ');
  return b == std::wstring_view::npos ? std::wstring() : std::wstring(s.substr(b));
}
std::wstring TrimRight(std::wstring_view s) {
  size_t e = s.find_last_not_of(L' ');
  return e == std::wstring_view::npos ? std::wstring() : std::wstring(s.substr(0, e + 1));
}
std::wstring Reverse(std::wstring_view s) { return std::wstring(s.rbegin(), s.rend()); }
std::wstring LowerText(std::wstring_view s) { return Text::Lower(s); }
std::wstring UpperText(std::wstring_view s) { return Text::Upper(s); }

// Does not go through MapText because Null is an error here, not a Null result. The temporary
// Variant lives until the end of the full expression, so Reverse can read its text.
SVariant StrReverse(Args& a, SRuntimeContext& ctx) { return SVariant(Reverse(TextArg(a, 0, ctx).StringValue())); }

SVariant Space(Args& a, SRuntimeContext& ctx) {
  int32_t n = CountArg(a, 0, ctx);
  // Tested before the string is built, so an oversized count allocates nothing.
  if (static_cast<size_t>(n) > kMaxStringLength) Raise(kErrOutOfStringSpace);
  return SVariant(std::wstring(static_cast<size_t>(n), L' '));
}

// Null for either the length or the character gives Null.
SVariant String(Args& a, SRuntimeContext& ctx) {
  SVariant count = Arg(a, 0, ctx);
  if (count.IsNull()) return SVariant::Null();
  int32_t n = ToLong(count, ctx);
  if (n < 0) Raise(kErrInvalidCall);
  SVariant c = Arg(a, 1, ctx);
  if (c.IsNull()) return SVariant::Null();
  wchar_t ch;
  if (c.IsString()) {
    if (c.StringValue().empty()) Raise(kErrInvalidCall);
    // Only the first character of a longer text is repeated.
    ch = c.StringValue()[0];
  } else {
    int32_t code = ToLong(c, ctx);
    // The remainder in C++ keeps the sign, so 256 is added and the remainder taken again: 321
    // becomes 65 and -1 becomes 255. Chr, by contrast, refuses codes outside 0 to 255.
    ch = Text::FromWindows1252(static_cast<unsigned char>(((code % 256) + 256) % 256));
  }
  if (static_cast<size_t>(n) > kMaxStringLength) Raise(kErrOutOfStringSpace);
  return SVariant(std::wstring(static_cast<size_t>(n), ch));
}

SVariant StrComp(Args& a, SRuntimeContext& ctx) {
  bool n1 = false, n2 = false;
  SVariant s1Text = TextArg(a, 0, ctx, &n1);
  const std::wstring& s1 = s1Text.StringValue();
  SVariant s2Text = TextArg(a, 1, ctx, &n2);
  const std::wstring& s2 = s2Text.StringValue();
  bool textCompare = TextCompareArg(a, 2, ctx);
  // Null on either side gives Null, not an ordering.
  if (n1 || n2) return SVariant::Null();
  return SVariant::Integer(static_cast<int16_t>(CompareStrings(s1, s2, textCompare)));
}

// The first character of a text argument (5 when the text is empty).
wchar_t FirstCharacter(Args& a, SRuntimeContext& ctx) {
  SVariant sText = TextArg(a, 0, ctx);
  const std::wstring& s = sText.StringValue();
  if (s.empty()) Raise(kErrInvalidCall);
  return s[0];
}

SVariant Asc(Args& a, SRuntimeContext& ctx) {
  return SVariant::Integer(static_cast<int16_t>(Text::ToWindows1252(FirstCharacter(a, ctx))));
}

SVariant AscW(Args& a, SRuntimeContext& ctx) {
  wchar_t c = FirstCharacter(a, ctx);
  if (c <= 0x7FFF) return SVariant::Integer(static_cast<int16_t>(c));
  // Units above 0x7FFF do not fit an Integer as positive numbers and come back negative: 0x8000
  // gives -32768 and 0xFFFF gives -1. ChrW accepts these values again.
  if (c <= 0xFFFF) return SVariant::Integer(static_cast<int16_t>(static_cast<int32_t>(c) - 0x10000));
  // Reached only where wchar_t is wider than 16 bits, for characters beyond 0xFFFF.
  return SVariant::Long(static_cast<int32_t>(c));
}

SVariant AscB(Args& a, SRuntimeContext& ctx) {
  wchar_t c = FirstCharacter(a, ctx);
  // Takes the first UTF-16 unit of the character, which beyond 0xFFFF is the high surrogate. Only
  // its low byte is returned, so U+20AC gives 0xAC, or 172.
  uint32_t unit = static_cast<uint32_t>(c) <= 0xFFFF ? static_cast<uint32_t>(c) : 0xD800 + ((c - 0x10000) >> 10);
  return SVariant::Integer(static_cast<int16_t>(unit & 0xFF));
}

SVariant Chr(Args& a, SRuntimeContext& ctx) {
  int32_t code = ToLong(Arg(a, 0, ctx), ctx);
  if (code < 0 || code > 255) Raise(kErrInvalidCall);
  return SVariant(std::wstring(1, Text::FromWindows1252(static_cast<unsigned char>(code))));
}

SVariant ChrW(Args& a, SRuntimeContext& ctx) {
  int32_t code = ToLong(Arg(a, 0, ctx), ctx);
  // One UTF-16 unit: -32768 ... -1 are the upper half written as an Integer.
  if (code < -32768 || code > 0xFFFF) Raise(kErrInvalidCall);
  // Undoes the wrap of AscW: -1 becomes 0xFFFF.
  if (code < 0) code += 0x10000;
  return SVariant(std::wstring(1, static_cast<wchar_t>(code)));
}

SVariant Filter(Args& a, SRuntimeContext& ctx) {
  // Null is caught ahead of ArrayArg so that it raises the error for an invalid Null.
  if (HasArgument(a, 0) && a[0].IsNull()) Raise(kErrInvalidNull);
  const SArray& list = ArrayArg(a, 0);
  SVariant valueText = TextArg(a, 1, ctx);
  const std::wstring& value = valueText.StringValue();
  bool include = HasArgument(a, 2) ? ToBoolean(Arg(a, 2, ctx), ctx) : true;
  bool textCompare = TextCompareArg(a, 3, ctx);
  std::vector<SVariant> items;
  for (const SVariant& item : list.Items()) {
    std::wstring s = item.IsNull() ? std::wstring() : ToString(item, ctx);
    // An empty search value is found in each item, so include keeps the whole list and its
    // opposite keeps nothing.
    bool hit = Find(s, value, 0, textCompare) != std::wstring::npos;
    if (hit == include) items.emplace_back(std::move(s));
  }
  return MakeArray(std::move(items), EVarType::String);
}

const wchar_t kHex[] = L"0123456789ABCDEF";

SVariant Escape(Args& a, SRuntimeContext& ctx) {
  bool isNull = false;
  SVariant sText = TextArg(a, 0, ctx, &isNull);
  const std::wstring& s = sText.StringValue();
  if (isNull) return SVariant::Null();
  std::wstring out;
  // Writes one 16-bit unit as %u and four hex digits, highest first, so 0x20AC becomes %u20AC.
  auto unit = [&](uint32_t u) {
    out += L"%u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(u >> shift) & 0xF];
  };
  for (wchar_t c : s) {
    // Letters, digits and these few signs stay as they are. Other characters below 0x100 take the
    // two-digit form, so a space becomes %20.
    if ((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
        std::wstring_view(L"@*_+-./").find(c) != std::wstring_view::npos) {
      out += c;
    } else if (c < 0x100) {
      out += L'%';
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
    } else if (static_cast<uint32_t>(c) <= 0xFFFF) {
      unit(static_cast<uint32_t>(c));
    } else {
      // A character beyond 0xFFFF is written as its surrogate pair. For U+1F600 v is 0xF600; the
      // upper bits give 0xD83D and the lower ten give 0xDE00.
      uint32_t v = static_cast<uint32_t>(c) - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    }
    if (out.size() > kMaxStringLength) Raise(kErrOutOfStringSpace);
  }
  return SVariant(std::move(out));
}

// Reads exactly `digits` hex digits at `at`. It fails if the text is too short or another
// character turns up, and value may then hold a partial number, so it counts only after true.
bool ReadHex(std::wstring_view s, size_t at, size_t digits, uint32_t& value) {
  if (at + digits > s.size()) return false;
  value = 0;
  for (size_t i = 0; i < digits; ++i) {
    int d = Text::HexDigitValue(s[at + i]);
    if (d < 0) return false;
    value = value * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

SVariant Unescape(Args& a, SRuntimeContext& ctx) {
  bool isNull = false;
  SVariant sText = TextArg(a, 0, ctx, &isNull);
  const std::wstring& s = sText.StringValue();
  if (isNull) return SVariant::Null();
  std::wstring out;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t v = 0;
    if (s[i] == L'%' && i + 1 < s.size() && s[i + 1] == L'u' && ReadHex(s, i + 2, 4, v)) {
      i += 6;
      uint32_t low = 0;
      // A high surrogate directly followed by an escaped low one is joined: 0xD83D and 0xDE00 make
      // 0x1F600. If no partner follows, the unit is kept alone and the next escape is read on its
      // own.
      if (v >= 0xD800 && v < 0xDC00 && i + 1 < s.size() && s[i] == L'%' && s[i + 1] == L'u' &&
          ReadHex(s, i + 2, 4, low) && low >= 0xDC00 && low < 0xE000) {
        v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
        i += 6;
      }
      out += static_cast<wchar_t>(v);
    } else if (s[i] == L'%' && ReadHex(s, i + 1, 2, v)) {
      out += static_cast<wchar_t>(v);
      i += 3;
    } else {
      // A percent sign that starts no complete escape is copied like other text, so %zz stays as
      // it is and raises no error.
      out += s[i++];
    }
  }
  return SVariant(std::move(out));
}

// The byte functions see text as the automation strings hold it: UTF-16 code units, two bytes each,
// low byte first. A slice that cuts a unit keeps the odd byte as a character of its own.
std::vector<uint8_t> Utf16Bytes(std::wstring_view text) {
  std::vector<uint8_t> bytes;
  auto unit = [&](uint32_t u) {
    // The low byte goes first, so A becomes 41 00 and U+20AC becomes AC 20.
    bytes.push_back(static_cast<uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<uint8_t>((u >> 8) & 0xFF));
  };
  for (wchar_t c : text) {
    auto v = static_cast<uint32_t>(c);
    // Where wchar_t holds whole characters, one beyond 0xFFFF takes two units and so four bytes.
    if (v >= 0x10000 && v <= 0x10FFFF) {
      unit(0xD800 + ((v - 0x10000) >> 10));
      unit(0xDC00 + ((v - 0x10000) & 0x3FF));
    } else {
      unit(v & 0xFFFF);
    }
  }
  return bytes;
}

std::wstring FromUtf16Bytes(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
  std::wstring out;
  size_t end = std::min(bytes.size(), from + count);
  size_t i = from;
  while (i + 1 < end) {
    uint32_t u = bytes[i] | (bytes[i + 1] << 8);
    i += 2;
    // A high surrogate is joined only if its partner lies wholly inside the slice; otherwise it is
    // kept as a unit of its own.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < end) {
      uint32_t low = bytes[i] | (bytes[i + 1] << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        out += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    out += static_cast<wchar_t>(u);
  }
  // An odd byte is left over when the slice cuts a unit: the first three bytes of "AB" are 41 00
  // 42, and the last one becomes the character 0x42.
  if (i < end) out += static_cast<wchar_t>(bytes[i]);
  return out;
}

SVariant LenB(Args& a, SRuntimeContext& ctx) {
  bool isNull = false;
  SVariant sText = TextArg(a, 0, ctx, &isNull);
  const std::wstring& s = sText.StringValue();
  if (isNull) return SVariant::Null();
  // Counts two bytes per UTF-16 unit, so "abc" gives 6.
  return SVariant::Long(static_cast<int32_t>(Utf16Bytes(s).size()));
}

SVariant LeftB(Args& a, SRuntimeContext& ctx) {
  bool isNull = false;
  SVariant sText = TextArg(a, 0, ctx, &isNull);
  const std::wstring& s = sText.StringValue();
  int32_t n = CountArg(a, 1, ctx);
  if (isNull) return SVariant::Null();
  return SVariant(FromUtf16Bytes(Utf16Bytes(s), 0, static_cast<size_t>(n)));
}

SVariant RightB(Args& a, SRuntimeContext& ctx) {
  bool isNull = false;
  SVariant sText = TextArg(a, 0, ctx, &isNull);
  const std::wstring& s = sText.StringValue();
  int32_t n = CountArg(a, 1, ctx);
  if (isNull) return SVariant::Null();
  std::vector<uint8_t> bytes = Utf16Bytes(s);
  // Limiting the count to the bytes present keeps the start index below from wrapping.
  size_t count = std::min(bytes.size(), static_cast<size_t>(n));
  // An odd count starts in the middle of a unit and shifts the pairing: the last three bytes of
  // "AB" are 00 42 00, which read as 0x4200 and a single 0.
  return SVariant(FromUtf16Bytes(bytes, bytes.size() - count, count));
}

SVariant MidB(Args& a, SRuntimeContext& ctx) {
  bool isNull = false;
  SVariant sText = TextArg(a, 0, ctx, &isNull);
  const std::wstring& s = sText.StringValue();
  // The start counts bytes, not characters, from 1. In "ABC" byte 3 is the low byte of B.
  int32_t start = CountArg(a, 1, ctx);
  if (start < 1) Raise(kErrInvalidCall);
  size_t length = HasArgument(a, 2) ? static_cast<size_t>(CountArg(a, 2, ctx)) : std::wstring::npos;
  if (isNull) return SVariant::Null();
  std::vector<uint8_t> bytes = Utf16Bytes(s);
  // Compared with the byte count, not the character count, since start is in bytes.
  if (static_cast<size_t>(start) > bytes.size()) return SVariant(L"");
  return SVariant(FromUtf16Bytes(bytes, static_cast<size_t>(start) - 1, length));
}

SVariant ChrB(Args& a, SRuntimeContext& ctx) {
  int32_t code = ToLong(Arg(a, 0, ctx), ctx);
  if (code < 0 || code > 255) Raise(kErrInvalidCall);
  // The code is used directly as the character value, with no Windows-1252 mapping, so 128 gives
  // U+0080 where Chr gives the euro sign.
  return SVariant(std::wstring(1, static_cast<wchar_t>(code)));
}

}  // namespace

// The argument limits belong to the handlers' logic: InStr tells its forms apart by the number of
// arguments, and Mid, Split and Replace fill in defaults for those left out.
void AddStringFunctions(std::vector<SBuiltin>& t) {
  t.insert(t.end(), {
                        {L"Len", 1, 1, Len},
                        {L"Left", 2, 2, Left},
                        {L"Right", 2, 2, Right},
                        {L"Mid", 2, 3, Mid},
                        {L"InStr", 2, 4, InStr},
                        {L"InStrRev", 2, 4, InStrRev},
                        {L"Replace", 3, 6, Replace},
                        {L"Split", 1, 4, Split},
                        {L"Join", 1, 2, Join},
                        {L"LCase", 1, 1, MapText<LowerText>},
                        {L"UCase", 1, 1, MapText<UpperText>},
                        {L"Trim", 1, 1, MapText<TrimBoth>},
                        {L"LTrim", 1, 1, MapText<TrimLeft>},
                        {L"RTrim", 1, 1, MapText<TrimRight>},
                        {L"Space", 1, 1, Space},
                        {L"String", 2, 2, String},
                        {L"StrComp", 2, 3, StrComp},
                        {L"StrReverse", 1, 1, StrReverse},
                        {L"Asc", 1, 1, Asc},
                        {L"AscW", 1, 1, AscW},
                        {L"AscB", 1, 1, AscB},
                        {L"Chr", 1, 1, Chr},
                        {L"ChrW", 1, 1, ChrW},
                        {L"Filter", 2, 4, Filter},
                        {L"LenB", 1, 1, LenB},
                        {L"LeftB", 2, 2, LeftB},
                        {L"RightB", 2, 2, RightB},
                        {L"MidB", 2, 3, MidB},
                        {L"ChrB", 1, 1, ChrB},
                        {L"Escape", 1, 1, Escape},
                        {L"Unescape", 1, 1, Unescape},
                    });
}

}  // namespace Vbs::BuiltinImpl
