#include "asn/AsnBitString.h"

#include "asn/AsnStream.h"

#include <algorithm>
#include <cstring>

SAsnBitString::SAsnBitString(const SAsnBitString& other) : SAsnConstrainedObject(other), bits(small) {
  Assign(other.bits, other.OctetCount());
  bitCount = other.bitCount;
}

SAsnBitString& SAsnBitString::operator=(const SAsnBitString& other) {
  if (this == &other) return *this;
  SAsnConstrainedObject::operator=(other);
  Assign(other.bits, other.OctetCount());
  bitCount = other.bitCount;
  return *this;
}

void SAsnBitString::Reserve(size_t n) {
  if (n <= capacity) return;
  auto* block = new unsigned char[n];
  std::memcpy(block, bits, OctetCount());
  if (bits != small) delete[] bits;
  bits = block;
  capacity = n;
}

void SAsnBitString::Assign(const unsigned char* data, size_t n) {
  Reserve(n);
  if (n) std::memmove(bits, data, n);
  bitCount = unsigned(8 * n);
}

void SAsnBitString::Resize(unsigned n) {
  const size_t before = OctetCount();
  const size_t after = (size_t(n) + 7) / 8;
  Reserve(after);
  // Octets that come into use are 0, and so are the bits past the count in the last one.
  if (after > before) std::memset(bits + before, 0, after - before);
  bitCount = n;
  if (n % 8) bits[after - 1] &= static_cast<unsigned char>(0xFF << (8 - n % 8));
}

void SAsnBitString::SetBit(unsigned i) {
  if (i < bitCount) bits[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
}

void SAsnBitString::ClearBit(unsigned i) {
  if (i < bitCount) bits[i / 8] &= static_cast<unsigned char>(~(0x80 >> (i % 8)));
}

bool SAsnBitString::Any() const {
  const size_t n = OctetCount();
  return std::any_of(bits, bits + n, [](unsigned char o) { return o != 0; });
}

void SAsnBitString::SetOctets(const std::vector<unsigned char>& value, unsigned n) {
  Assign(value.data(), value.size());
  SetSize(n);
}

void SAsnBitString::SetSizeConstraint(int kind, int lower, int upper) {
  SetConstraintBounds(kind, lower, upper);
  if (kind == AsnUnconstrained) return;
  if (bitCount < unsigned(lowerBound))
    SetSize(unsigned(lowerBound));
  else if (bitCount > unsigned(upperBound))
    SetSize(unsigned(upperBound));
}

void SAsnBitString::PrintOn(std::ostream& out) const {
  for (unsigned i = 0; i < bitCount; ++i) out << (GetBit(i) ? '1' : '0');
}

bool SAsnBitString::Decode(SAsnStream& stream) { return stream.DecodeBitString(*this); }
void SAsnBitString::Encode(SAsnStream& stream) const { stream.EncodeBitString(*this); }

bool SAsnBitString::DecodeBits(SAsnStream& stream, unsigned n) {
  if (n > stream.BitsLeft()) return stream.Fail("end of data inside a bit string");
  SetSize(n);
  for (unsigned i = 0; i < n; i += 8) {
    const unsigned width = std::min(8u, n - i);
    unsigned field = 0;
    if (!stream.ReadBits(width, field)) return false;
    bits[i / 8] = static_cast<unsigned char>(field << (8 - width));
  }
  return true;
}

void SAsnBitString::EncodeBits(SAsnStream& stream) const {
  for (unsigned i = 0; i < bitCount; i += 8) {
    const unsigned width = std::min(8u, bitCount - i);
    stream.WriteBits(unsigned(bits[i / 8]) >> (8 - width), width);
  }
}

bool SAsnBitString::DecodePer(SAsnStream& stream) {
  unsigned n = 0;
  SizeForm form;
  if (DecodeSizePer(stream, n, form) < 0) return false;
  if (n == 0) {
    SetSize(0);
    return true;
  }
  // A fixed size of up to 16 bits is not aligned; every other bit string is (X.691).
  if (!(form == SizeFixed && n <= 16)) stream.Align(false);
  return DecodeBits(stream, n);
}

void SAsnBitString::EncodePer(SAsnStream& stream) const {
  SizeForm form;
  EncodeSizePer(stream, bitCount, form);
  if (bitCount == 0) return;
  if (!(form == SizeFixed && bitCount <= 16)) stream.Align(true);
  EncodeBits(stream);
}

bool SAsnBitString::DecodeExtensionMap(SAsnStream& stream) {
  unsigned sizeLess1 = 0;
  if (!stream.DecodeSmallNumber(sizeLess1)) return false;
  if (sizeLess1 >= stream.BitsLeft()) return stream.Fail("extension map longer than the data");
  return DecodeBits(stream, sizeLess1 + 1);
}

void SAsnBitString::EncodeExtensionMap(SAsnStream& stream) const {
  stream.EncodeSmallNumber(bitCount ? bitCount - 1 : 0);
  if (bitCount == 0)
    stream.WriteBit(false);
  else
    EncodeBits(stream);
}
