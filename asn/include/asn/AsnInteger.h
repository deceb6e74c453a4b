// INTEGER and ENUMERATED values.
#pragma once

#include "asn/AsnObject.h"

#include <cstdint>

// A 32-bit INTEGER. With a constraint its value is kept inside it: setting clamps, decoding refuses a
// value the constraint cannot hold.
class SAsnInteger : public SAsnConstrainedObject {
public:
  SAsnInteger(unsigned tag = 2, int tagClass = AsnUniversal, unsigned value = 0);
  SAsnInteger(const SAsnInteger&) = default;
  SAsnInteger& operator=(const SAsnInteger&) = default;
  SAsnInteger& operator=(unsigned v) { return SetValue(v); }

  Tools::SObject* Clone() const override { return new SAsnInteger(*this); }
  void PrintOn(std::ostream& out) const override;
  std::string GetTypeName() const override { return "Integer"; }
  int GetContentLength() const override;
  bool Decode(SAsnStream& stream) override;
  void Encode(SAsnStream& stream) const override;
  void SetConstraintBounds(int kind, int lower, int upper) override;

  // Stores the value clamped into the constraint.
  SAsnInteger& SetValue(unsigned v);
  unsigned GetValue() const { return value; }
  int GetSignedValue() const { return int(value); }
  // Constrained with a lower bound of 0 or more: the value is unsigned for printing, clamping and coding.
  bool IsUnsigned() const { return constraintKind != AsnUnconstrained && lowerBound >= 0; }

  bool DecodePer(SAsnStream& stream);
  void EncodePer(SAsnStream& stream) const;

  // Number of two's-complement octets of a value (1 to 4; 5 for an unsigned value of 2^31 or more).
  static int TwosComplementLength(int64_t value);

protected:
  // The value as a number: unsigned or signed by IsUnsigned.
  int64_t AsNumber() const { return IsUnsigned() ? int64_t(value) : int64_t(int32_t(value)); }

  unsigned value;

  friend class SBerStream;
};

// An ENUMERATED value: the value and the largest value of the root; names for printing.
class SAsnEnumeration : public SAsnObject {
public:
  // `names` is the text of the value names ("a b=5 c"), kept by pointer: a literal, or text that
  // outlives the value and its copies.
  SAsnEnumeration(unsigned tag, int tagClass, unsigned maxRootValue, bool extendable, unsigned value = 0);
  SAsnEnumeration(unsigned tag, int tagClass, unsigned maxRootValue, bool extendable, const char* names,
                  unsigned value = 0);
  SAsnEnumeration(const SAsnEnumeration&) = default;
  SAsnEnumeration& operator=(const SAsnEnumeration&) = default;

  Tools::SObject* Clone() const override { return new SAsnEnumeration(*this); }
  void PrintOn(std::ostream& out) const override;
  std::string GetTypeName() const override { return "Enumeration"; }
  int GetContentLength() const override;
  bool Decode(SAsnStream& stream) override;
  void Encode(SAsnStream& stream) const override;

  unsigned GetValue() const { return value; }
  void SetValue(unsigned v) { value = v; }
  SAsnEnumeration& operator=(unsigned v) { value = v; return *this; }
  unsigned GetMaxRootValue() const { return maxRootValue; }
  // The name of a value; false when it has none.
  bool GetName(unsigned v, std::string& name) const;

  bool DecodePer(SAsnStream& stream);
  void EncodePer(SAsnStream& stream) const;

protected:
  unsigned maxRootValue;
  unsigned value;
  const char* names;
};

// Looks up the name of number `index` in a names text: blank-separated names, numbered from 0; a
// token name=n gives that name the number n and the following names continue from n + 1; the first
// name given a number wins. False when the number has no name.
bool AsnFindName(const char* names, unsigned index, std::string& name);
