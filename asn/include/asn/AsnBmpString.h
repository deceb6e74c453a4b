// BMPString values: 16-bit characters, a size constraint and an optional permitted alphabet.
#pragma once

#include "asn/AsnObject.h"

#include <string>
#include <vector>

class SAsnBmpString : public SAsnConstrainedObject {
public:
  SAsnBmpString(unsigned tag, int tagClass);
  // UNIVERSAL 30; the text (UTF-8) set as the value when given.
  explicit SAsnBmpString(const char* text = nullptr);
  SAsnBmpString(const SAsnBmpString&) = default;
  SAsnBmpString& operator=(const SAsnBmpString&) = default;
  ~SAsnBmpString() override;
  SAsnBmpString& operator=(const std::string& text) { SetValue(text); return *this; }

  Tools::SObject* Clone() const override { return new SAsnBmpString(*this); }
  void PrintOn(std::ostream& out) const override;
  std::string GetTypeName() const override { return "BMP String"; }
  int GetContentLength() const override { return int(2 * value.size()); }
  bool Decode(SAsnStream& stream) override;
  void Encode(SAsnStream& stream) const override;
  void SetCharacterRange(int kind, unsigned first, unsigned last) override;
  void SetCharacterSet(int kind, const char* characters) override;

  // The value is replaced: of the given characters the first upper-bound many are examined, the
  // permitted ones kept, and the value filled up to the lower bound with the first permitted code.
  // A character above U+FFFF becomes U+FFFD.
  void SetValue(const std::wstring& text);
  void SetValue(const std::string& text);  // UTF-8
  void SetValue(const std::u16string& text);
  const std::u16string& GetValue() const { return value; }
  bool IsPermitted(char16_t c) const;
  // Narrow (UTF-8) text: 1..255 as the character, 0 and 256 up as "&#%u;".
  std::string GetAsString() const;

  unsigned GetAlignedWidth() const { return alignedWidth; }
  unsigned GetUnalignedWidth() const { return unalignedWidth; }

  bool DecodePer(SAsnStream& stream);
  void EncodePer(SAsnStream& stream) const;

private:
  void ApplyAlphabet(int kind, const std::u16string& set);

  std::u16string value;
  std::u16string permitted;
  char16_t firstCode = 0;
  char16_t lastCode = 0xFFFF;
  unsigned unalignedWidth = 16;
  unsigned alignedWidth = 16;

  friend class SBerStream;
};
