#include "asn/AsnInteger.h"

#include "asn/AsnStream.h"

#include <cstring>


SAsnInteger::SAsnInteger(unsigned tag, int tagClass, unsigned value) : SAsnConstrainedObject(tag, tagClass), value(value) {}

SAsnInteger& SAsnInteger::SetValue(unsigned v) {
  if (constraintKind == AsnUnconstrained) {
    value = v;
  } else if (lowerBound >= 0) {
    if (v < unsigned(lowerBound))
      v = unsigned(lowerBound);
    else if (v > unsigned(upperBound))
      v = unsigned(upperBound);
    value = v;
  } else {
    int s = int(v);
    if (s < lowerBound)
      s = lowerBound;
    else if (upperBound < AsnNoUpperBound && s > upperBound)
      s = upperBound;
    value = unsigned(s);
  }
  return *this;
}

void SAsnInteger::SetConstraintBounds(int kind, int lower, int upper) {
  SetBounds(kind, lower, upper);
  SetValue(value);
}

void SAsnInteger::PrintOn(std::ostream& out) const {
  if (IsUnsigned())
    out << value;
  else
    out << int(value);
}

int SAsnInteger::TwosComplementLength(int64_t v) {
  int octets = 1;
  while (octets < 8 && (v < -(int64_t(1) << (8 * octets - 1)) || v >= (int64_t(1) << (8 * octets - 1)))) ++octets;
  return octets;
}

int SAsnInteger::GetContentLength() const { return TwosComplementLength(AsNumber()); }
bool SAsnInteger::Decode(SAsnStream& stream) { return stream.DecodeInteger(*this); }
void SAsnInteger::Encode(SAsnStream& stream) const { stream.EncodeInteger(*this); }

bool SAsnInteger::DecodePer(SAsnStream& stream) {
  unsigned outside = 0;
  if (extendable && !stream.ReadBits(1, outside)) return false;
  if (constraintKind == AsnFixedRange || (constraintKind == AsnExtendableRange && !outside)) {
    unsigned v = 0;
    if (stream.DecodeConstrainedNumber(lowerBound, upperBound, v) < 0) return false;
    value = v;
    return true;
  }
  unsigned octets = 0;
  if (stream.DecodeLength(0, SAsnStream::NoUpperBound, octets) < 0) return false;
  if (octets == 0) return stream.Fail("integer without octets");
  // A value with only a lower bound is its offset from that bound in the fewest octets; any other
  // is the two's complement of the value (X.691).
  const bool offsetForm = constraintKind == AsnLowerBoundOnly;
  if (octets > 4) {
    // Five octets hold only an unsigned value of 2^31 or more, behind a zero octet.
    if (octets != 5 || !(offsetForm || IsUnsigned())) return stream.Fail("integer of more than 4 octets");
    unsigned lead = 0;
    if (!stream.ReadBits(8, lead)) return false;
    if (lead != 0) return stream.Fail("integer of more than 4 octets");
    octets = 4;
  }
  unsigned raw = 0;
  if (!stream.ReadBits(8 * octets, raw)) return false;
  if (offsetForm) {
    const int64_t v = int64_t(lowerBound) + raw;
    if (v > (lowerBound >= 0 ? int64_t(0xFFFFFFFFu) : int64_t(AsnNoUpperBound)))
      return stream.Fail("integer above its range");
    value = unsigned(v);
    return true;
  }
  if (octets < 4 && (raw & (1u << (8 * octets - 1)))) raw |= ~0u << (8 * octets);
  value = raw;
  return true;
}

void SAsnInteger::EncodePer(SAsnStream& stream) const {
  const bool unconstrained = EncodeConstraintBit(stream, value);
  if (!unconstrained) {
    if (lowerBound != upperBound) stream.EncodeConstrainedNumber(value, lowerBound, upperBound);
    return;
  }
  unsigned octets;
  uint64_t bits;
  if (constraintKind == AsnLowerBoundOnly) {
    const bool below = lowerBound < 0 ? int(value) < lowerBound : value < unsigned(lowerBound);
    const unsigned offset = below ? 0 : value - unsigned(lowerBound);
    octets = offset == 0 ? 1 : (SAsnStream::CountBits(offset + 1) + 7) / 8;
    bits = offset;
  } else {
    const int64_t v = AsNumber();
    octets = unsigned(TwosComplementLength(v));
    bits = uint64_t(v);
  }
  stream.EncodeLength(octets, 0, SAsnStream::NoUpperBound);
  stream.Align(true);
  if (octets > 4) {
    stream.WriteBits(unsigned(bits >> 32), 8 * (octets - 4));
    octets = 4;
  }
  stream.WriteBits(unsigned(bits), 8 * octets);
}

SAsnEnumeration::SAsnEnumeration(unsigned tag, int tagClass, unsigned maxRootValue, bool extendable, unsigned value)
    : SAsnObject(tag, tagClass, extendable), maxRootValue(maxRootValue), value(value), names("") {}

SAsnEnumeration::SAsnEnumeration(unsigned tag, int tagClass, unsigned maxRootValue, bool extendable,
                                 const char* names, unsigned value)
    : SAsnObject(tag, tagClass, extendable), maxRootValue(maxRootValue), value(value), names(names ? names : "") {}

bool SAsnEnumeration::GetName(unsigned v, std::string& name) const { return AsnFindName(names, v, name); }

void SAsnEnumeration::PrintOn(std::ostream& out) const {
  std::string name;
  if (GetName(value, name))
    out << name;
  else
    out << '<' << value << '>';
}

int SAsnEnumeration::GetContentLength() const { return SAsnInteger::TwosComplementLength(int32_t(value)); }
bool SAsnEnumeration::Decode(SAsnStream& stream) { return stream.DecodeEnumeration(*this); }
void SAsnEnumeration::Encode(SAsnStream& stream) const { stream.EncodeEnumeration(*this); }

bool SAsnEnumeration::DecodePer(SAsnStream& stream) {
  unsigned extension = 0;
  if (extendable && !stream.ReadBits(1, extension)) return false;
  if (!extension) {
    unsigned v = 0;
    if (stream.DecodeConstrainedNumber(0, int(maxRootValue), v) < 0) return false;
    value = v;
    return true;
  }
  unsigned n = 0;
  if (!stream.DecodeSmallNumber(n)) return false;
  if (n >= 0xFFFFFFFFu - maxRootValue) return stream.Fail("enumeration extension beyond 2^32 - 1");
  value = maxRootValue + 1 + n;
  return true;
}

void SAsnEnumeration::EncodePer(SAsnStream& stream) const {
  if (extendable) {
    const bool extension = value > maxRootValue;
    stream.WriteBit(extension);
    if (extension) {
      stream.EncodeSmallNumber(value - maxRootValue - 1);
      return;
    }
  }
  stream.EncodeConstrainedNumber(value, 0, int(maxRootValue));
}

bool AsnFindName(const char* names, unsigned index, std::string& name) {
  if (!names) return false;
  unsigned counter = 0;
  const char* p = names;
  for (;;) {
    while (*p == ' ') ++p;
    if (!*p) return false;
    const char* start = p;
    while (*p && *p != ' ') ++p;
    const char* end = p;
    const char* equals = static_cast<const char*>(std::memchr(start, '=', size_t(end - start)));
    if (equals) {
      unsigned number = 0;
      for (const char* d = equals + 1; d < end && *d >= '0' && *d <= '9'; ++d) number = number * 10 + unsigned(*d - '0');
      counter = number;
    }
    // The first name entered under a number stays: a later one with the same number is skipped.
    if (counter == index) {
      name.assign(start, equals ? equals : end);
      return true;
    }
    ++counter;
  }
}
