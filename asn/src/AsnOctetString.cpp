#include "asn/AsnOctetString.h"

#include "asn/PerStream.h"
#include "AsnInternal.h"
#include "AsnSpareBuffers.h"

#include "velklib/TraceUtil.h"

#include <algorithm>
#include <cstring>
#include <iomanip>

SAsnOctetString::SAsnOctetString(unsigned tag, int tagClass) : SAsnConstrainedObject(tag, tagClass) {}

SAsnOctetString::~SAsnOctetString() { AsnInternal::KeepSpare(octets); }

SAsnOctetString& SAsnOctetString::operator=(const char* text) {
  SetString(text ? std::string(text) : std::string());
  return *this;
}

void SAsnOctetString::SetValue(const std::vector<unsigned char>& v) { SetBytes(v.data(), v.size()); }

void SAsnOctetString::SetBytes(const void* data, size_t length) { Assign(data, std::min(length, Capacity())); }

void SAsnOctetString::SetString(const std::string& text) { Assign(text.data(), text.size()); }

void SAsnOctetString::Assign(const void* data, size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  if (octets.capacity() < length) {
    octets.clear();
    AsnInternal::ReserveSpare(octets, length);
  }
  octets.assign(p, p + length);
}

void SAsnOctetString::SetUInt32(uint32_t v) {
  const unsigned char word[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                 static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  Assign(word, 4);
}

uint32_t SAsnOctetString::GetUInt32() const {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && i < octets.size(); ++i) v |= uint32_t(octets[i]) << (8 * i);
  return v;
}

void SAsnOctetString::SetSizeConstraint(int kind, int lower, int upper) {
  SetBounds(kind, lower, upper);
}

int SAsnOctetString::Compare(const Tools::SObject& other) const {
  const auto& theirs = dynamic_cast<const SAsnOctetString&>(other);
  if (octets.size() > theirs.octets.size()) return 1;
  if (octets.size() < theirs.octets.size()) return -1;
  return octets == theirs.octets ? 0 : -1;
}

void SAsnOctetString::PrintOn(std::ostream& out) const {
  const bool fixed = constraintKind != AsnUnconstrained && lowerBound == upperBound;
  if (fixed && lowerBound == 4 && octets.size() == 4) {
    out << unsigned(octets[3]) << '.' << unsigned(octets[2]) << '.' << unsigned(octets[1]) << '.' << unsigned(octets[0]);
    return;
  }
  if (fixed && lowerBound == 16 && octets.size() == 16) {
    out << std::hex << std::setfill('0');
    for (int i = 15; i >= 0; --i) {
      out << std::setw(2) << unsigned(octets[size_t(i)]);
      if (i == 0) break;
      out << (i > 8 ? ':' : i > 5 ? '.' : '-');
    }
    out << std::dec << std::setfill(' ');
    return;
  }
  out << ' ' << octets.size() << " octets {\n" << Tools::TraceContinuationChar;
  AsnInternal::PrintRows(out, octets.size(), 16, 2, [this](size_t i) { return octets[i]; });
}

bool SAsnOctetString::EncodeSubType(const SAsnObject& object) {
  SPerStream stream;
  object.Encode(stream);
  if (!stream.CompleteEncoding()) return false;
  Assign(stream.data(), stream.size());
  return true;
}

bool SAsnOctetString::DecodeSubType(SAsnObject& object) const {
  SPerStream stream(octets);
  return object.Decode(stream);
}

bool SAsnOctetString::Decode(SAsnStream& stream) { return stream.DecodeOctetString(*this); }
void SAsnOctetString::Encode(SAsnStream& stream) const { stream.EncodeOctetString(*this); }

bool SAsnOctetString::DecodePer(SAsnStream& stream) {
  unsigned n = 0;
  SizeForm form;
  if (DecodeSizePer(stream, n, form) < 0) return false;
  octets.clear();
  if (n == 0) return true;
  if (n <= stream.OctetsLeft() + 1) AsnInternal::ReserveSpare(octets, n);
  // A fixed size of up to 2 octets goes as unaligned 8-bit fields; every other string is aligned (X.691).
  if (form == SizeFixed && n <= 2) {
    for (unsigned i = 0; i < n; ++i) {
      unsigned octet = 0;
      if (!stream.ReadBits(8, octet)) return false;
      octets.push_back(static_cast<unsigned char>(octet));
    }
    return true;
  }
  stream.Align(false);
  return stream.ReadOctets(octets, n) >= 0;
}

void SAsnOctetString::EncodePer(SAsnStream& stream) const {
  SizeForm form;
  const unsigned n = unsigned(std::min<size_t>(octets.size(), 0xFFFFFFFFu));
  // Room for the length and the octets at once: the octets are copied in one run.
  stream.reserve(stream.size() + n + 4);
  EncodeSizePer(stream, n, form);
  if (n == 0 || stream.HasFailed()) return;
  if (form == SizeFixed && n <= 2) {
    for (unsigned char o : octets) stream.WriteBits(o, 8);
    return;
  }
  stream.Align(true);
  stream.WriteOctets(octets.data(), octets.size());
}
