// The restricted character strings: NumericString, PrintableString, VisibleString, IA5String and
// GeneralString. Each keeps its text, its size constraint and an optional permitted alphabet (a FROM
// constraint), from which aligned PER takes the character width and the character mapping.
#pragma once

#include "asn/AsnObject.h"

#include <string>
#include <vector>

class SAsnConstrainedString : public SAsnConstrainedObject {
public:
  SAsnConstrainedString(unsigned tag, int tagClass, const char* canonicalSet, unsigned canonicalLength);
  SAsnConstrainedString(const SAsnConstrainedString&) = default;
  SAsnConstrainedString& operator=(const SAsnConstrainedString&) = default;
  ~SAsnConstrainedString() override;

  void PrintOn(std::ostream& out) const override;
  int GetContentLength() const override { return int(value.size()); }
  bool Decode(SAsnStream& stream) override;
  void Encode(SAsnStream& stream) const override;
  // Permitted alphabet: the canonical characters that occur in the text (kind 0: none).
  void SetCharacterSet(int kind, const char* characters) override;
  // Permitted alphabet: the characters first..last; a bound above 255 throws
  // Tools::SStandardAssertMessage 8.
  void SetCharacterRange(int kind, unsigned first, unsigned last) override;
  void SetPermittedAlphabet(const char* characters, size_t count, int kind);

  // The value becomes the characters of the text that the alphabet permits, in order; not cut to size.
  SAsnConstrainedString& SetValue(const char* text);
  SAsnConstrainedString& SetString(const std::string& text);
  SAsnConstrainedString& operator=(const std::string& text) { return SetString(text); }
  const std::string& GetValue() const { return value; }

  const std::string& GetPermittedAlphabet() const { return alphabet; }
  unsigned GetAlignedWidth() const { return alignedWidth; }
  unsigned GetUnalignedWidth() const { return unalignedWidth; }

  bool DecodePer(SAsnStream& stream);
  void EncodePer(SAsnStream& stream) const;

protected:
  // The characters the PER coding maps indexes to: the permitted alphabet, or the canonical set.
  const char* EffectiveAlphabet(size_t& count) const;
  bool UsesIndexes(unsigned width) const { return width < canonicalWidth || canonicalWidth <= 4; }

  std::string value;
  // A short alphabet (digits and a few signs) lives inside the value.
  std::string alphabet;
  const char* canonicalSet;
  unsigned canonicalLength;
  unsigned canonicalWidth;
  unsigned unalignedWidth;
  unsigned alignedWidth;

  friend class SBerStream;
};

class SAsnNumericString : public SAsnConstrainedString {
public:
  SAsnNumericString(unsigned tag = 18, int tagClass = AsnUniversal);
  Tools::SObject* Clone() const override { return new SAsnNumericString(*this); }
  std::string GetTypeName() const override { return "Numeric String"; }
};

class SAsnPrintableString : public SAsnConstrainedString {
public:
  SAsnPrintableString(unsigned tag = 19, int tagClass = AsnUniversal);
  Tools::SObject* Clone() const override { return new SAsnPrintableString(*this); }
  std::string GetTypeName() const override { return "Printable String"; }
};

class SAsnVisibleString : public SAsnConstrainedString {
public:
  SAsnVisibleString(unsigned tag = 26, int tagClass = AsnUniversal);
  Tools::SObject* Clone() const override { return new SAsnVisibleString(*this); }
  std::string GetTypeName() const override { return "Visible String"; }
};

class SAsnIA5String : public SAsnConstrainedString {
public:
  SAsnIA5String(unsigned tag = 22, int tagClass = AsnUniversal);
  Tools::SObject* Clone() const override { return new SAsnIA5String(*this); }
  std::string GetTypeName() const override { return "IA5 String"; }
};

class SAsnGeneralString : public SAsnConstrainedString {
public:
  SAsnGeneralString(unsigned tag = 27, int tagClass = AsnUniversal);
  Tools::SObject* Clone() const override { return new SAsnGeneralString(*this); }
  std::string GetTypeName() const override { return "General String"; }
};
