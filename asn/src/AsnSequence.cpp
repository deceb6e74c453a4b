#include "asn/AsnSequence.h"

#include "asn/AsnStream.h"

#include "velklib/TraceUtil.h"

#include <iomanip>

SAsnSequence::SAsnSequence(unsigned tag, int tagClass, unsigned optionalCount, bool extendable,
                           unsigned knownAdditionCount)
    : SAsnObject(tag, tagClass, extendable), optionalMap(3, AsnUniversal, optionalCount),
      knownAdditionCount(knownAdditionCount), extensionMap(3, AsnUniversal, 0) {
  optionalMap.SetConstraintBounds(AsnFixedRange, int(optionalCount), int(optionalCount));
}

SAsnSequence::SAsnSequence(const SAsnSequence& other)
    : SAsnObject(other),
      optionalMap(other.optionalMap),
      knownAdditionCount(other.knownAdditionCount),
      extensionState(other.extensionState),
      extensionMap(other.extensionMap) {
  kept.reserve(other.kept.size());
  for (const SAsnObject* value : other.kept) kept.push_back(value ? static_cast<SAsnObject*>(value->Clone()) : nullptr);
}

SAsnSequence& SAsnSequence::operator=(const SAsnSequence& other) {
  if (this == &other) return *this;
  // Cloned before the old values go: the source may lie inside them.
  std::vector<SAsnObject*> copies;
  copies.reserve(other.kept.size());
  for (const SAsnObject* value : other.kept) copies.push_back(value ? static_cast<SAsnObject*>(value->Clone()) : nullptr);
  SAsnObject::operator=(other);
  optionalMap = other.optionalMap;
  knownAdditionCount = other.knownAdditionCount;
  extensionState = other.extensionState;
  extensionMap = other.extensionMap;
  DeleteKept();
  kept = std::move(copies);
  return *this;
}

SAsnSequence::~SAsnSequence() { DeleteKept(); }

void SAsnSequence::DeleteKeptValues() {
  for (SAsnObject* value : kept) delete value;
  kept.clear();
}

void SAsnSequence::IncludeOptionalField(unsigned index) {
  const unsigned optionalCount = optionalMap.GetSize();
  if (index < optionalCount) {
    optionalMap.SetBit(index);
    return;
  }
  const unsigned bit = index - optionalCount;
  // The map carries a bit for every addition the type knows (X.691), and for the one included.
  unsigned size = extensionMap.GetSize();
  if (size < knownAdditionCount) size = knownAdditionCount;
  if (size < bit + 1) size = bit + 1;
  if (size != extensionMap.GetSize()) extensionMap.SetSize(size);
  extensionMap.SetBit(bit);
}

void SAsnSequence::RemoveOptionalField(unsigned index) {
  const unsigned optionalCount = optionalMap.GetSize();
  if (index < optionalCount)
    optionalMap.ClearBit(index);
  else
    extensionMap.ClearBit(index - optionalCount);
}

int SAsnSequence::GetContentLength() const {
  int length = 0;
  for (const SAsnObject* value : kept)
    if (value) length += value->GetEncodedLength();
  return length;
}

bool SAsnSequence::Decode(SAsnStream& stream) {
  if (!DecodePreamble(stream)) return false;
  return DecodeUnknownExtensions(stream);
}

void SAsnSequence::Encode(SAsnStream& stream) const {
  EncodePreamble(stream);
  EncodeUnknownExtensions(stream);
}

bool SAsnSequence::DecodePreamble(SAsnStream& stream) { return stream.DecodeSequencePreamble(*this); }
void SAsnSequence::EncodePreamble(SAsnStream& stream) const { stream.EncodeSequencePreamble(*this); }

bool SAsnSequence::DecodeOptionalField(SAsnStream& stream, unsigned index, SAsnObject& field) {
  return stream.DecodeOptionalField(*this, index, field);
}

bool SAsnSequence::DecodeKnownExtension(SAsnStream& stream, unsigned index, SAsnObject& field) {
  return stream.DecodeKnownExtension(*this, index, field);
}

void SAsnSequence::EncodeKnownExtension(SAsnStream& stream, unsigned index, const SAsnObject& field) const {
  stream.EncodeKnownExtension(*this, index, field);
}

bool SAsnSequence::DecodeUnknownExtensions(SAsnStream& stream) { return stream.DecodeUnknownExtensions(*this); }
void SAsnSequence::EncodeUnknownExtensions(SAsnStream& stream) const { stream.EncodeUnknownExtensions(*this); }

void SAsnSequence::PrintOn(std::ostream& out) const {
  static const char* const classWords[] = {"Universal", "Application", "ContextSpecific", "Private"};
  const int p = int(out.precision());
  out << "{\n" << Tools::TraceContinuationChar;
  for (size_t i = 0; i < kept.size(); ++i) {
    const SAsnObject* value = kept[i];
    out << std::setw(p + 8) << "field[" << i << "] <";
    const int cls = value ? value->GetTagClass() : -1;
    if (cls >= 0 && cls <= 3) out << classWords[cls];
    out << '-' << (value ? value->GetTag() : 0) << '-' << AsnObjectPointerTypeName << "> = ";
    out.precision(p + 2);
    if (value) value->PrintOn(out);
    out << Tools::TraceNewLine;
  }
  out.precision(p);
  out << std::setw(p + 1) << "}";
}
