/*
 * Holds character strings limited to a canonical set, which a permitted alphabet can narrow, and
 * codes them in PER. The constructors fix the canonical set and its bit widths; a new alphabet
 * recomputes the widths, and the setters then drop characters outside it. DecodePer and EncodePer
 * mirror each other: size first, then the characters as whole octets or as fields of the current
 * width. Both ends need the same alphabet, because it decides the width and what an index means.
 */
#include "asn/AsnString.h"

#include "asn/AsnStream.h"
#include "AsnInternal.h"
#include "AsnSpareBuffers.h"

#include "velklib/StandardAssert.h"
#include "velklib/String.h"

#include <algorithm>
#include <cstring>

namespace {

// Canonical character sets, in canonical order.
const char kNumeric[] = " 0123456789";
// Ascending code order matters here: an index on the wire is a position in this table, or in an
// alphabet filtered from it.
const char kPrintable[] = " '()+,-./0123456789:=?ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The table carries no terminator, and kIA5 and kGeneral contain code 0 itself, so a length always
// goes with it: 126 - 32 + 1 = 95 for kVisible.
struct CodeRange {
  char codes[256];
  CodeRange(int first, int last) {
    for (int c = first; c <= last; ++c) codes[c - first] = char(c);
  }
};
const CodeRange kVisible(32, 126);
const CodeRange kIA5(0, 127);
const CodeRange kGeneral(0, 255);

}  // namespace

// The set is kept as a pointer, so the table must outlive the object. canonicalWidth feeds the two
// other widths and therefore has to be declared before them in the class.
SAsnConstrainedString::SAsnConstrainedString(unsigned tag, int tagClass, const char* canonicalSet,
                                             unsigned canonicalLength)
    : SAsnConstrainedObject(tag, tagClass),
      canonicalSet(canonicalSet),
      canonicalLength(canonicalLength),
      canonicalWidth(SAsnStream::CountBits(canonicalLength)),
      unalignedWidth(canonicalWidth),
      alignedWidth(AsnInternal::AlignedWidth(canonicalWidth)) {}

SAsnConstrainedString::~SAsnConstrainedString() { AsnInternal::KeepSpare(value); }

SAsnNumericString::SAsnNumericString(unsigned tag, int tagClass)
    : SAsnConstrainedString(tag, tagClass, kNumeric, sizeof kNumeric - 1) {}
SAsnPrintableString::SAsnPrintableString(unsigned tag, int tagClass)
    : SAsnConstrainedString(tag, tagClass, kPrintable, sizeof kPrintable - 1) {}
SAsnVisibleString::SAsnVisibleString(unsigned tag, int tagClass)
    : SAsnConstrainedString(tag, tagClass, kVisible.codes, 95) {}
SAsnIA5String::SAsnIA5String(unsigned tag, int tagClass) : SAsnConstrainedString(tag, tagClass, kIA5.codes, 128) {}
SAsnGeneralString::SAsnGeneralString(unsigned tag, int tagClass)
    : SAsnConstrainedString(tag, tagClass, kGeneral.codes, 256) {}

// Marks the given codes, then walks the canonical set, so the result is in canonical order without
// duplicates or foreign characters: "3113x" on the numeric set gives "13". An empty result means
// the whole canonical set applies. A value already held is not filtered again.
void SAsnConstrainedString::SetPermittedAlphabet(const char* characters, size_t count, int kind) {
  alphabet.clear();
  if (kind != AsnUnconstrained) {
    bool given[256] = {};
    // Plain char may be signed; without the cast, codes above 127 could index before the array.
    for (size_t i = 0; i < count; ++i) given[static_cast<unsigned char>(characters[i])] = true;
    char permitted[256];
    size_t n = 0;
    for (unsigned i = 0; i < canonicalLength && n < sizeof permitted; ++i)
      if (given[static_cast<unsigned char>(canonicalSet[i])]) permitted[n++] = canonicalSet[i];
    alphabet.assign(permitted, permitted + n);
  }
  // Without an alphabet the canonical set is the one PER codes.
  unalignedWidth = SAsnStream::CountBits(alphabet.empty() ? canonicalLength : unsigned(alphabet.size()));
  alignedWidth = AsnInternal::AlignedWidth(unalignedWidth);
}

// A null pointer counts as an empty list. The text ends at its first zero, so code 0 can only be
// permitted through SetCharacterRange.
void SAsnConstrainedString::SetCharacterSet(int kind, const char* characters) {
  SetPermittedAlphabet(characters ? characters : "", characters ? std::strlen(characters) : 0, kind);
}

// Both ends are included: 48 to 57 gives the ten digits. If first is above last the list is empty,
// which leaves the whole canonical set in force.
void SAsnConstrainedString::SetCharacterRange(int kind, unsigned first, unsigned last) {
  if (first > 255 || last > 255) throw Tools::StandardAssertBadArgument;
  std::string characters;
  for (unsigned c = first; c <= last; ++c) characters.push_back(char(c));
  SetPermittedAlphabet(characters.data(), characters.size(), kind);
}

// Null gives an empty value. With the alphabet "0123456789", "a1b2" is stored as "12"; without an
// alphabet the text is stored unfiltered.
SAsnConstrainedString& SAsnConstrainedString::SetValue(const char* text) {
  value.clear();
  if (!text) return *this;
  if (alphabet.empty()) {
    value = text;
    return *this;
  }
  for (const char* p = text; *p; ++p)
    if (std::find(alphabet.begin(), alphabet.end(), *p) != alphabet.end()) value.push_back(*p);
  return *this;
}

// Goes by the string's length, so embedded zero characters get through where SetValue would stop.
SAsnConstrainedString& SAsnConstrainedString::SetString(const std::string& text) {
  if (alphabet.empty()) {
    value = text;
    return *this;
  }
  value.clear();
  for (char c : text)
    if (std::find(alphabet.begin(), alphabet.end(), c) != alphabet.end()) value.push_back(c);
  return *this;
}

// The result is not terminated, so count must be used with it, and it may point into alphabet,
// which the next SetPermittedAlphabet changes.
const char* SAsnConstrainedString::EffectiveAlphabet(size_t& count) const {
  if (alphabet.empty()) {
    count = canonicalLength;
    return canonicalSet;
  }
  count = alphabet.size();
  return alphabet.data();
}

void SAsnConstrainedString::PrintOn(std::ostream& out) const {
  out << '"';
  for (char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out << "\\\""; break;
      case 7: out << "\\a"; break;
      case 8: out << "\\b"; break;
      case 12: out << "\\f"; break;
      case 10: out << "\\n"; break;
      case 13: out << "\\r"; break;
      case 9: out << "\\t"; break;
      case 11: out << "\\v"; break;
      default:
        // Three octal digits keep a digit that follows from being read as part of the escape: code
        // 200 prints as \310.
        if (c < 32 || c > 126)
          out << Tools::FormatString("\\%03o", unsigned(c));
        else
          out << ch;
    }
  }
  out << '"';
}

bool SAsnConstrainedString::Decode(SAsnStream& stream) { return stream.DecodeConstrainedString(*this); }
void SAsnConstrainedString::Encode(SAsnStream& stream) const { stream.EncodeConstrainedString(*this); }

bool SAsnConstrainedString::DecodePer(SAsnStream& stream) {
  value.clear();
  unsigned n = 0;
  SizeForm form;
  if (DecodeSizePer(stream, n, form) < 0) return false;
  if (n == 0) return true;
  const unsigned width = stream.IsAligned() ? alignedWidth : unalignedWidth;
  const bool align = stream.IsAligned() && AsnInternal::CharactersAligned(form, unsigned(upperBound), width);
  if (align && width == 8) {
    // Reserves only when the remaining data could hold n octets, so a large announced size alone
    // claims no memory.
    if (n <= stream.OctetsLeft() + 1) AsnInternal::ReserveSpare(value, n);
    return stream.ReadString(value, n) >= 0;
  }
  if (n > SAsnStream::MaxCharacters) return stream.Fail("string of more than 16384 characters");
  if (align) stream.ByteAlign(false);
  // Checked after the alignment, which may use up bits, and before the reservation below.
  if (uint64_t(n) * width > stream.BitsLeft()) return stream.Fail("characters run past the end of the data");
  size_t count = 0;
  const char* set = EffectiveAlphabet(count);
  const bool indexes = UsesIndexes(width);
  AsnInternal::ReserveSpare(value, n);
  for (unsigned i = 0; i < n; ++i) {
    unsigned bits = 0;
    if (!stream.ReadBits(width, bits)) return false;
    if (indexes) {
      // A width can express more indexes than there are characters: 11 characters in 4 bits leave
      // 11 to 15 without meaning.
      if (bits >= count) return stream.Fail("character index beyond the permitted alphabet");
      value.push_back(set[bits]);
    } else {
      value.push_back(char(bits));
    }
  }
  return true;
}

void SAsnConstrainedString::EncodePer(SAsnStream& stream) const {
  const unsigned n = unsigned(std::min<size_t>(value.size(), 0xFFFFFFFFu));
  SizeForm form;
  EncodeSizePer(stream, n, form);
  if (n == 0 || stream.HasFailed()) return;
  const unsigned width = stream.IsAligned() ? alignedWidth : unalignedWidth;
  const bool align = stream.IsAligned() && AsnInternal::CharactersAligned(form, unsigned(upperBound), width);
  if (align && width == 8) {
    stream.WriteString(value);
    return;
  }
  if (align) stream.ByteAlign(true);
  size_t count = 0;
  const char* set = EffectiveAlphabet(count);
  const bool indexes = UsesIndexes(width);
  for (char c : value) {
    if (indexes) {
      // A character missing from the set goes out as index 0, so the number of fields still agrees
      // with the size already written.
      const char* at = std::find(set, set + count, c);
      stream.WriteBits(at == set + count ? 0u : unsigned(at - set), width);
    } else {
      stream.WriteBits(static_cast<unsigned char>(c), width);
    }
  }
}
