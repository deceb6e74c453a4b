// BIT STRING values: a bit count and the bits, most significant bit of each octet first.
#pragma once

#include "asn/AsnObject.h"

#include <cstddef>
#include <vector>

class SAsnBitString : public SAsnConstrainedObject {
public:
  // Every SEQUENCE holds two (its presence maps): made and gone inline.
  SAsnBitString(unsigned tag = 3, int tagClass = AsnUniversal, unsigned bitCount = 0)
      : SAsnConstrainedObject(tag, tagClass), bits(small) {
    // The inline octets start as 0.
    if (bitCount <= 8 * InlineOctets)
      this->bitCount = bitCount;
    else
      SetSize(bitCount);
  }
  SAsnBitString(const SAsnBitString& other);
  SAsnBitString& operator=(const SAsnBitString& other);
  ~SAsnBitString() override {
    if (bits != small) delete[] bits;
  }

  Tools::SObject* Clone() const override { return new SAsnBitString(*this); }
  void PrintOn(std::ostream& out) const override;
  std::string GetTypeName() const override { return "Bit String"; }
  int GetContentLength() const override { return int((bitCount + 7) / 8 + 1); }
  bool Decode(SAsnStream& stream) override;
  void Encode(SAsnStream& stream) const override;
  void SetConstraintBounds(int kind, int lower, int upper) override {
    SetBounds(kind, lower, upper);
    SetSize(bitCount);
  }
  // The bounds, then the bit count moved into them.
  virtual void SetSizeConstraint(int kind, int lower, int upper);

  // Bit count n; new bits are 0.
  void SetSize(unsigned n) {
    if (n != bitCount) Resize(n);
  }
  unsigned GetSize() const { return bitCount; }
  bool GetBit(unsigned i) const { return i < bitCount && ((bits[i / 8] >> (7 - i % 8)) & 1); }
  void SetBit(unsigned i);
  void ClearBit(unsigned i);
  // True when any bit is set.
  bool Any() const;
  std::vector<unsigned char> GetOctets() const { return std::vector<unsigned char>(bits, bits + OctetCount()); }
  void SetOctets(const std::vector<unsigned char>& value, unsigned n);

  bool DecodePer(SAsnStream& stream);
  void EncodePer(SAsnStream& stream) const;
  // The extension-addition presence map of a SEQUENCE: a normally small number (size - 1), then the
  // bits, unaligned. Reading fails when fewer bits are left than the map announces.
  bool DecodeExtensionMap(SAsnStream& stream);
  void EncodeExtensionMap(SAsnStream& stream) const;
  // `n` bits as one unaligned field (the presence bits of a SEQUENCE preamble).
  bool DecodeBits(SAsnStream& stream, unsigned n);
  void EncodeBits(SAsnStream& stream) const;

private:
  // Up to this many octets live in the value itself: the presence maps of a SEQUENCE never allocate.
  static constexpr size_t InlineOctets = 8;

  size_t OctetCount() const { return (size_t(bitCount) + 7) / 8; }
  // The bits past the count are always 0: a string that grows shows 0 bits.
  void Resize(unsigned n);
  // Room for n octets; the octets held so far are kept.
  void Reserve(size_t n);
  // The octets of `data` as the value's n octets.
  void Assign(const unsigned char* data, size_t n);

  unsigned bitCount = 0;
  // The octets: `small`, or a heap block of `capacity` octets once more are needed.
  unsigned char* bits;
  size_t capacity = InlineOctets;
  unsigned char small[InlineOctets] = {};

  friend class SBerStream;
};
