#include "asn/AsnBmpString.h"

#include "asn/AsnStream.h"
#include "AsnInternal.h"
#include "AsnSpareBuffers.h"

#include "velklib/String.h"
#include "velklib/TraceUtil.h"

#include <algorithm>
#include <cstring>
#include <iomanip>

SAsnBmpString::SAsnBmpString(unsigned tag, int tagClass) : SAsnConstrainedObject(tag, tagClass) {}

SAsnBmpString::~SAsnBmpString() { AsnInternal::KeepSpare(value); }

SAsnBmpString::SAsnBmpString(const char* text) : SAsnConstrainedObject(30, AsnUniversal) {
  if (text) SetValue(std::string(text));
}

bool SAsnBmpString::IsPermitted(char16_t c) const {
  return c >= firstCode && c <= lastCode && (permitted.empty() || permitted.find(c) != std::u16string::npos);
}

void SAsnBmpString::SetValue(const std::u16string& text) {
  std::u16string result;
  size_t examine = text.size();
  if (constraintKind != AsnUnconstrained) examine = std::min<size_t>(examine, unsigned(upperBound));
  result.reserve(examine);
  for (size_t i = 0; i < examine; ++i)
    if (IsPermitted(text[i])) result.push_back(text[i]);
  if (constraintKind != AsnUnconstrained && lowerBound > 0 && result.size() < size_t(lowerBound)) {
    char16_t fill = firstCode;
    if (!permitted.empty()) {
      for (char16_t c : permitted)
        if (IsPermitted(c)) {
          fill = c;
          break;
        }
    }
    result.resize(size_t(lowerBound), fill);
  }
  value = std::move(result);
}

void SAsnBmpString::SetValue(const std::wstring& text) {
  std::u16string units;
  units.reserve(text.size());
  for (wchar_t c : text) units.push_back(unsigned(c) > 0xFFFF ? char16_t(0xFFFD) : char16_t(c));
  SetValue(units);
}

void SAsnBmpString::SetValue(const std::string& text) { SetValue(Tools::ToWideString(text)); }

std::string SAsnBmpString::GetAsString() const {
  std::string text;
  text.reserve(value.size());
  for (char16_t c : value) {
    if (c >= 1 && c < 128) {
      text.push_back(char(c));
    } else if (c >= 128 && c < 256) {
      text.push_back(char(0xC0 | (c >> 6)));
      text.push_back(char(0x80 | (c & 0x3F)));
    } else {
      text += Tools::FormatString("&#%u;", unsigned(c));
    }
  }
  return text;
}

void SAsnBmpString::ApplyAlphabet(int kind, const std::u16string& set) {
  if (kind == AsnUnconstrained) {
    firstCode = 0;
    lastCode = 0xFFFF;
    permitted.clear();
    return;
  }
  permitted = set;
  unalignedWidth = SAsnStream::CountBits(unsigned(lastCode) - firstCode + 1);
  if (!permitted.empty()) {
    const auto inside = unsigned(std::count_if(permitted.begin(), permitted.end(),
                                               [this](char16_t c) { return c >= firstCode && c <= lastCode; }));
    const unsigned width = SAsnStream::CountBits(inside);
    if (width < unalignedWidth) unalignedWidth = width;
  }
  alignedWidth = AsnInternal::AlignedWidth(unalignedWidth);
  const std::u16string present = value;
  SetValue(present);
}

void SAsnBmpString::SetCharacterRange(int kind, unsigned first, unsigned last) {
  if (kind != AsnUnconstrained) {
    firstCode = char16_t(first);
    lastCode = char16_t(last);
  }
  const std::u16string set = permitted;
  ApplyAlphabet(kind, set);
}

void SAsnBmpString::SetCharacterSet(int kind, const char* characters) {
  std::u16string set;
  if (characters)
    for (const char* p = characters; *p && set.size() < 16383; ++p) set.push_back(static_cast<unsigned char>(*p));
  ApplyAlphabet(kind, set);
}

void SAsnBmpString::PrintOn(std::ostream& out) const {
  out << ' ' << value.size() << " characters {\n" << Tools::TraceContinuationChar;
  AsnInternal::PrintRows(out, value.size(), 8, 4, [this](size_t i) { return value[i]; });
}

bool SAsnBmpString::Decode(SAsnStream& stream) { return stream.DecodeBmpString(*this); }
void SAsnBmpString::Encode(SAsnStream& stream) const { stream.EncodeBmpString(*this); }

bool SAsnBmpString::DecodePer(SAsnStream& stream) {
  unsigned n = 0;
  SizeForm form;
  if (DecodeSizePer(stream, n, form) < 0) return false;
  if (n > SAsnStream::MaxCharacters) return stream.Fail("string of more than 16384 characters");
  const unsigned width = stream.IsAligned() ? alignedWidth : unalignedWidth;
  if (stream.IsAligned() && n > 0 && AsnInternal::CharactersAligned(form, unsigned(upperBound), width)) stream.ByteAlign(false);
  value.clear();
  if (uint64_t(n) * width > stream.BitsLeft()) return stream.Fail("characters run past the end of the data");
  AsnInternal::ReserveSpare(value, n);
  for (unsigned i = 0; i < n; ++i) {
    unsigned bits = 0;
    if (!stream.ReadBits(width, bits)) return false;
    if (permitted.empty()) {
      if (bits > unsigned(lastCode) - firstCode) return stream.Fail("character beyond the permitted range");
      value.push_back(char16_t(firstCode + bits));
    } else {
      if (bits >= permitted.size()) return stream.Fail("character index beyond the permitted alphabet");
      value.push_back(permitted[bits]);
    }
  }
  return true;
}

void SAsnBmpString::EncodePer(SAsnStream& stream) const {
  const unsigned n = unsigned(std::min<size_t>(value.size(), 0xFFFFFFFFu));
  SizeForm form;
  EncodeSizePer(stream, n, form);
  if (n == 0 || stream.HasFailed()) return;
  const unsigned width = stream.IsAligned() ? alignedWidth : unalignedWidth;
  if (stream.IsAligned() && AsnInternal::CharactersAligned(form, unsigned(upperBound), width)) stream.ByteAlign(true);
  for (char16_t c : value) {
    if (permitted.empty()) {
      stream.WriteBits(unsigned(c) - firstCode, width);
    } else {
      const size_t at = permitted.find(c);
      stream.WriteBits(at == std::u16string::npos ? 0u : unsigned(at), width);
    }
  }
}
