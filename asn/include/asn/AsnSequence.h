// SEQUENCE and SET values: presence of OPTIONAL components and extension additions, the additions a
// type does not know (kept as received so a relayed value encodes again with them), and the hooks
// through which a generated class codes its preamble and additions.
#pragma once

#include "asn/AsnBitString.h"
#include "asn/AsnObject.h"

#include <cstddef>
#include <vector>

class SAsnSequence : public SAsnObject {
public:
  SAsnSequence(unsigned tag = 16, int tagClass = AsnUniversal, unsigned optionalCount = 0,
               bool extendable = false, unsigned knownAdditionCount = 0);
  SAsnSequence(const SAsnSequence& other);
  SAsnSequence& operator=(const SAsnSequence& other);
  ~SAsnSequence() override;

  Tools::SObject* Clone() const override { return new SAsnSequence(*this); }
  void PrintOn(std::ostream& out) const override;
  std::string GetTypeName() const override { return "Sequence"; }
  int GetContentLength() const override;
  bool IsPrimitive() const override { return false; }
  bool Decode(SAsnStream& stream) override;
  void Encode(SAsnStream& stream) const override;

  // Presence by index: the OPTIONAL root components first (0 ...), then the extension additions.
  bool HasOptionalField(unsigned index) const {
    const unsigned optionalCount = optionalMap.GetSize();
    return index < optionalCount ? optionalMap.GetBit(index) : extensionMap.GetBit(index - optionalCount);
  }
  // Sets the bit; including an addition makes the extension map at least as long as the additions
  // the type knows (and as the one included).
  void IncludeOptionalField(unsigned index);
  void RemoveOptionalField(unsigned index);

  // Hooks of the generated Decode and Encode, in this order: preamble, root components, every known
  // addition, then the unknown additions (which closes the value's decode).
  bool DecodePreamble(SAsnStream& stream);
  void EncodePreamble(SAsnStream& stream) const;
  bool DecodeKnownExtension(SAsnStream& stream, unsigned index, SAsnObject& field);
  // An OPTIONAL root component of a BER module: the stream decides its presence (PER: the preamble's
  // bit; BER: whether the next element carries the component's tag).
  bool DecodeOptionalField(SAsnStream& stream, unsigned index, SAsnObject& field);
  void EncodeKnownExtension(SAsnStream& stream, unsigned index, const SAsnObject& field) const;
  bool DecodeUnknownExtensions(SAsnStream& stream);
  void EncodeUnknownExtensions(SAsnStream& stream) const;

  unsigned GetOptionalCount() const { return optionalMap.GetSize(); }
  unsigned GetKnownAdditionCount() const { return knownAdditionCount; }
  const SAsnBitString& GetExtensionMap() const { return extensionMap; }
  // Additions the type does not know (PER: raw octets, empty for absent ones), or the components of
  // a SEQUENCE that BER decoded without a generated class.
  const std::vector<SAsnObject*>& GetKeptAdditions() const { return kept; }
  // Appends an owned value to the kept list (a BER SEQUENCE built without a generated class).
  void AddKeptAddition(SAsnObject* value) { kept.push_back(value); }

protected:
  void DeleteKept() {
    if (!kept.empty()) DeleteKeptValues();
  }
  void DeleteKeptValues();

  std::vector<SAsnObject*> kept;
  SAsnBitString optionalMap;
  unsigned knownAdditionCount;
  // 0 no addition present; negative: present, map not yet read or written in this pass; positive:
  // the size of the map read or written.
  mutable int extensionState = 0;
  SAsnBitString extensionMap;
  // BER: end of the contents, and the window end that was in force outside them.
  size_t berEnd = 0;
  size_t berOuterEnd = 0;

  friend class SPerStream;
  friend class SBerStream;
};

class SAsnSet : public SAsnSequence {
public:
  SAsnSet(unsigned tag = 17, int tagClass = AsnUniversal, unsigned optionalCount = 0, bool extendable = false,
          unsigned knownAdditionCount = 0)
      : SAsnSequence(tag, tagClass, optionalCount, extendable, knownAdditionCount) {}
  SAsnSet(const SAsnSet&) = default;
  SAsnSet& operator=(const SAsnSet&) = default;

  Tools::SObject* Clone() const override { return new SAsnSet(*this); }
  std::string GetTypeName() const override { return "Set"; }
};
