// Root of every ASN.1 value: the tag, its class and the extension marker, the constraint of the
// constrained kinds, and the virtual interface through which a value hands itself to a coding stream.
//
// Values are plain data used by one thread at a time. A value decodes in place from a stream and
// encodes into one; the stream holds the coding rules (PerStream.h, BerStream.h).
#pragma once

#include "velklib/Object.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

class SAsnStream;

// Tag classes. AsnDefaultTagClass passed to a constructor stores context-specific; passed to
// SetTag it keeps the present class.
enum : int {
  AsnUniversal = 0,
  AsnApplication = 1,
  AsnContextSpecific = 2,
  AsnPrivate = 3,
  AsnDefaultTagClass = 4
};

// Constraint kinds of SAsnConstrainedObject: for an INTEGER they bound the value, for strings,
// BIT STRING, OCTET STRING and SEQUENCE OF the size.
enum : int {
  AsnUnconstrained = 0,
  AsnLowerBoundOnly = 1,
  AsnFixedRange = 2,
  AsnExtendableRange = 3
};

// The upper bound that stands for "no upper bound" (lo..MAX).
constexpr int AsnNoUpperBound = 2147483647;

class SAsnObject : public Tools::SObject {
public:
  SAsnObject(unsigned tag, int tagClass, bool extendable = false)
      : extendable(extendable), tagClass(tagClass == AsnDefaultTagClass ? AsnContextSpecific : tagClass), tag(tag) {}
  SAsnObject(const SAsnObject&) = default;
  SAsnObject& operator=(const SAsnObject&) = default;
  ~SAsnObject() override = default;

  virtual std::string GetTypeName() const = 0;
  // Number of BER contents octets.
  virtual int GetContentLength() const = 0;
  virtual bool IsPrimitive() const { return true; }
  // Hand the value to the stream's operation of its kind. Decode returns false at the first failure
  // and leaves what it had set; it never throws on input.
  virtual bool Decode(SAsnStream& stream) = 0;
  virtual void Encode(SAsnStream& stream) const = 0;
  virtual void SetTag(unsigned tag, int tagClass);
  virtual void SetConstraintBounds(int kind, int lower, int upper) {}
  virtual void SetCharacterRange(int kind, unsigned first, unsigned last) {}
  virtual void SetCharacterSet(int kind, const char* characters) {}

  // Whole BER size: identifier octets, length octets and contents.
  int GetEncodedLength() const;

  unsigned GetTag() const { return tag; }
  int GetTagClass() const { return tagClass; }
  bool IsExtendable() const { return extendable; }

  // Values created while a stream decodes are charged to that stream's budget (see SAsnStream). The
  // delete takes the size, so that freed blocks can be used again by the next values of that size.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;
  // Gives the storage of freed values the calling thread keeps for its next values back to the
  // allocator, with the lists that kept it: for a thread that is about to wait for long (a call's
  // signalling thread between its messages; every pool worker after each item).
  static void ReleaseThreadStorage();
  // The same for a thread that then waits for the length of a call, but the blocks of the freed values
  // go to the thread pool's next worker that finishes an item, to be given back there: given back here,
  // the allocator's cache of small blocks of this thread would keep many of them for the whole wait.
  static void HandThreadStorageOver();

  // Sizes of the BER identifier of a tag and of the BER length octets of a content length.
  static int IdentifierLength(unsigned tag);
  static int LengthLength(unsigned length);

protected:
  bool extendable;
  int tagClass;
  unsigned tag;
};

// A value with a constraint: kind, lower and upper bound (0 and -1 without one).
class SAsnConstrainedObject : public SAsnObject {
public:
  SAsnConstrainedObject(unsigned tag, int tagClass, bool extendable = false) : SAsnObject(tag, tagClass, extendable) {}
  SAsnConstrainedObject(const SAsnConstrainedObject&) = default;
  SAsnConstrainedObject& operator=(const SAsnConstrainedObject&) = default;

  void SetConstraintBounds(int kind, int lower, int upper) override;

  int GetConstraintKind() const { return constraintKind; }
  int GetLowerBound() const { return lowerBound; }
  int GetUpperBound() const { return upperBound; }

  // The size length in aligned PER: 0 on success, -1 on failure. Decoding a size outside the bounds
  // (without the extension bit) fails.
  int DecodeLengthPer(SAsnStream& stream, unsigned& length) const;
  void EncodeLengthPer(SAsnStream& stream, unsigned length) const;
  // Writes the extension bit of an extendable constraint; true when the unconstrained form follows.
  bool EncodeConstraintBit(SAsnStream& stream, unsigned value) const;

  // How a size went on the wire, which decides the alignment of what follows it.
  enum SizeForm : int {
    SizeUnconstrained = 0,  // a length without upper bound (no constraint, or outside an extendable one)
    SizeRange = 1,          // a length within lower..upper
    SizeFixed = 2           // no length: lower = upper below 64K
  };
  // As DecodeLengthPer and EncodeLengthPer, also telling the form.
  int DecodeSizePer(SAsnStream& stream, unsigned& length, SizeForm& form) const;
  void EncodeSizePer(SAsnStream& stream, unsigned length, SizeForm& form) const;

protected:
  // The bounds alone (SetConstraintBounds without what a kind does with them).
  void SetBounds(int kind, int lower, int upper) {
    constraintKind = kind;
    lowerBound = kind != AsnUnconstrained ? lower : 0;
    upperBound = kind != AsnUnconstrained ? upper : -1;
    extendable = kind == AsnExtendableRange;
  }

  int constraintKind = AsnUnconstrained;
  int lowerBound = 0;
  int upperBound = -1;
};

// The name that prints stand for the type of a pointer to an ASN.1 value.
extern const char* const AsnObjectPointerTypeName;
