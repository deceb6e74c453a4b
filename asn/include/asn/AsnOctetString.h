// OCTET STRING values. They also carry complete aligned-PER encodings of other values (operation
// arguments, additions a module does not know).
#pragma once

#include "asn/AsnObject.h"

#include <cstdint>
#include <string>
#include <vector>

class SAsnOctetString : public SAsnConstrainedObject {
public:
  SAsnOctetString(unsigned tag = 4, int tagClass = AsnUniversal);
  SAsnOctetString(const SAsnOctetString&) = default;
  SAsnOctetString& operator=(const SAsnOctetString&) = default;
  ~SAsnOctetString() override;
  SAsnOctetString& operator=(const std::vector<unsigned char>& v) { SetValue(v); return *this; }
  SAsnOctetString& operator=(const std::string& text) { SetString(text); return *this; }
  SAsnOctetString& operator=(const char* text);

  Tools::SObject* Clone() const override { return new SAsnOctetString(*this); }
  // Orders by length first; equal lengths give 0 for equal octets, else -1. Another class throws
  // std::bad_cast.
  int Compare(const Tools::SObject& other) const override;
  void PrintOn(std::ostream& out) const override;
  std::string GetTypeName() const override { return "Octet String"; }
  int GetContentLength() const override { return int(octets.size()); }
  bool Decode(SAsnStream& stream) override;
  void Encode(SAsnStream& stream) const override;
  // The bounds only; the octets stay.
  virtual void SetSizeConstraint(int kind, int lower, int upper);

  // Replace the octets by at most upper-bound many of the given ones.
  void SetValue(const std::vector<unsigned char>& v);
  void SetBytes(const void* data, size_t length);
  // Replace the octets by the characters (not cut).
  void SetString(const std::string& text);
  std::string GetAsString() const { return std::string(octets.begin(), octets.end()); }
  const std::vector<unsigned char>& GetValue() const { return octets; }
  size_t GetSize() const { return octets.size(); }
  // Four octets, least significant first (an IPv4 address word in network order gives the
  // address's octets in order).
  void SetUInt32(uint32_t v);
  uint32_t GetUInt32() const;

  // The octets become the complete aligned-PER encoding of the object; false (octets unchanged)
  // when it cannot be encoded.
  bool EncodeSubType(const SAsnObject& object);
  // Decodes the object from the octets with an aligned PER stream.
  bool DecodeSubType(SAsnObject& object) const;

  bool DecodePer(SAsnStream& stream);
  void EncodePer(SAsnStream& stream) const;

private:
  // Most octets a value may hold: the upper bound without sign.
  size_t Capacity() const { return constraintKind == AsnUnconstrained ? size_t(-1) : size_t(unsigned(upperBound)); }
  // Replaces the octets by the given ones (not cut).
  void Assign(const void* data, size_t length);

  std::vector<unsigned char> octets;

  friend class SBerStream;
};
