#include "asn/PerStream.h"

#include "AsnSpareBuffers.h"

#include "asn/AsnArray.h"
#include "asn/AsnBitString.h"
#include "asn/AsnBmpString.h"
#include "asn/AsnChoice.h"
#include "asn/AsnInteger.h"
#include "asn/AsnObjectId.h"
#include "asn/AsnOctetString.h"
#include "asn/AsnSequence.h"
#include "asn/AsnSimple.h"
#include "asn/AsnString.h"

#include "velklib/Channel.h"

#include <algorithm>

SPerStream::SPerStream(bool aligned) { this->aligned = aligned; }

SPerStream::SPerStream(const std::vector<unsigned char>& octets, bool aligned)
    : SPerStream(octets.data(), octets.size(), aligned) {}

SPerStream::SPerStream(const unsigned char* data, size_t length, bool aligned) : SAsnStream(data, length) {
  this->aligned = aligned;
}

bool SPerStream::Read(Tools::SChannel& channel) {
  clear();
  Rewind();
  unsigned char header[4];
  if (!channel.ReadBlock(header, 4)) return Fail("TPKT header not read");
  if (header[0] != 3) return true;
  const unsigned length = (unsigned(header[2]) << 8) | header[3];
  if (length < 4) return Fail("TPKT length below 4");
  resize(length - 4);
  if (length == 4) return true;
  if (!channel.ReadBlock(data(), int(length - 4))) {
    resize(size_t(channel.GetLastReadCount() > 0 ? channel.GetLastReadCount() : 0));
    return Fail("TPKT payload not read");
  }
  return true;
}

bool SPerStream::Write(Tools::SChannel& channel) {
  if (!CompleteEncoding()) return false;
  if (size() > 65535 - 4) {
    FailEncoding("PDU too long for a TPKT frame");
    return false;
  }
  const unsigned length = unsigned(size()) + 4;
  const unsigned char header[4] = {3, 0, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  if (!channel.Write(header, 4)) return false;
  return empty() || channel.Write(data(), int(size()));
}

bool SPerStream::DecodeNull(SAsnNull&) { return true; }
void SPerStream::EncodeNull(const SAsnNull&) {}

bool SPerStream::DecodeBoolean(SAsnBoolean& value) {
  unsigned bit = 0;
  if (!ReadBits(1, bit)) return false;
  value.SetValue(bit != 0);
  return true;
}

void SPerStream::EncodeBoolean(const SAsnBoolean& value) { WriteBit(value.GetValue()); }

bool SPerStream::DecodeInteger(SAsnInteger& value) { return value.DecodePer(*this); }
void SPerStream::EncodeInteger(const SAsnInteger& value) { value.EncodePer(*this); }
bool SPerStream::DecodeEnumeration(SAsnEnumeration& value) { return value.DecodePer(*this); }
void SPerStream::EncodeEnumeration(const SAsnEnumeration& value) { value.EncodePer(*this); }

// REAL: a length and the X.690 contents octets.
bool SPerStream::DecodeReal(SAsnReal& value) {
  unsigned length = 0;
  if (DecodeLength(0, NoUpperBound, length) < 0) return false;
  std::vector<unsigned char> contents;
  if (ReadOctets(contents, length) < 0) return false;
  if (!value.DecodeContents(contents.data(), contents.size())) return Fail("malformed real");
  return true;
}

void SPerStream::EncodeReal(const SAsnReal& value) {
  const std::string contents = value.EncodeContents();
  EncodeLength(unsigned(contents.size()), 0, NoUpperBound);
  WriteOctets(reinterpret_cast<const unsigned char*>(contents.data()), contents.size());
}

bool SPerStream::DecodeObjectId(SAsnObjectId& value) {
  unsigned length = 0;
  if (DecodeLength(0, NoUpperBound, length) < 0) return false;
  return value.DecodeContents(*this, length);
}

void SPerStream::EncodeObjectId(const SAsnObjectId& value) {
  if (value.GetValue().size() < 2) return FailEncoding("object identifier of fewer than two arcs");
  const size_t length = value.ContentLength();
  EncodeLength(unsigned(std::min<size_t>(length, 0xFFFFFFFFu)), 0, NoUpperBound);
  if (!failed && length) value.EncodeContents(Extend(length));
}

bool SPerStream::DecodeBitString(SAsnBitString& value) { return value.DecodePer(*this); }
void SPerStream::EncodeBitString(const SAsnBitString& value) { value.EncodePer(*this); }
bool SPerStream::DecodeOctetString(SAsnOctetString& value) { return value.DecodePer(*this); }
void SPerStream::EncodeOctetString(const SAsnOctetString& value) { value.EncodePer(*this); }
bool SPerStream::DecodeConstrainedString(SAsnConstrainedString& value) { return value.DecodePer(*this); }
void SPerStream::EncodeConstrainedString(const SAsnConstrainedString& value) { value.EncodePer(*this); }
bool SPerStream::DecodeBmpString(SAsnBmpString& value) { return value.DecodePer(*this); }
void SPerStream::EncodeBmpString(const SAsnBmpString& value) { value.EncodePer(*this); }
bool SPerStream::DecodeChoice(SAsnChoice& value) { return value.DecodePer(*this); }
void SPerStream::EncodeChoice(const SAsnChoice& value) { value.EncodePer(*this); }

bool SPerStream::DecodeArray(SAsnArray& value) {
  value.RemoveAll();
  const SAsnStream::Nesting nested(*this);
  if (!nested.Entered()) return false;
  unsigned count = 0;
  if (value.DecodeLengthPer(*this, count) < 0) return false;
  // Elements are made one at a time, each charged to the decode's budget, so a count the data
  // cannot back stops as soon as the budget runs out.
  Charge(size_t(count) * sizeof(SAsnObject*));
  if (!WithinBudget()) return false;
  AsnInternal::ReserveSpare(value.elements, count);
  for (unsigned i = 0; i < count; ++i) {
    SAsnObject* element;
    {
      ChargeScope charge(*this);
      element = value.CreateElement();
    }
    if (!element) return Fail("no element for a sequence of");
    value.elements.push_back(element);
    if (!WithinBudget()) return false;
    if (!element->Decode(*this)) return false;
  }
  return true;
}

void SPerStream::EncodeArray(const SAsnArray& value) {
  value.EncodeLengthPer(*this, unsigned(value.elements.size()));
  for (const SAsnObject* e : value.elements) {
    if (failed) return;
    if (e) e->Encode(*this);
  }
}

bool SPerStream::DecodeSequencePreamble(SAsnSequence& value) {
  if (!EnterConstructed()) return false;
  unsigned extension = 0;
  if (value.extendable) {
    if (IsAtEnd()) return Fail("end of data before a sequence");
    if (!ReadBits(1, extension)) return false;
  }
  value.extensionState = extension ? -1 : 0;
  if (!extension) {
    // A value received without additions has none: what it held before is gone.
    value.extensionMap.SetSize(0);
    value.DeleteKept();
  }
  // The presence bits of the OPTIONAL components: one unaligned field (X.691).
  return value.optionalMap.DecodeBits(*this, value.optionalMap.GetSize());
}

void SPerStream::EncodeSequencePreamble(const SAsnSequence& value) {
  if (value.extendable) {
    const bool any = value.extensionMap.Any();
    WriteBit(any);
    value.extensionState = any ? -1 : 0;
  } else {
    value.extensionState = 0;
  }
  value.optionalMap.EncodeBits(*this);
}

bool SPerStream::ReadExtensionMapIfDue(SAsnSequence& value) {
  if (value.extensionState >= 0) return true;
  if (!value.extensionMap.DecodeExtensionMap(*this)) return false;
  value.extensionState = int(value.extensionMap.GetSize());
  return true;
}

void SPerStream::WriteExtensionMapIfDue(const SAsnSequence& value) {
  if (value.extensionState >= 0) return;
  value.extensionMap.EncodeExtensionMap(*this);
  value.extensionState = int(value.extensionMap.GetSize());
}

bool SPerStream::DecodeKnownExtension(SAsnSequence& value, unsigned index, SAsnObject& field) {
  if (value.extensionState == 0) return true;
  if (!ReadExtensionMapIfDue(value)) return false;
  if (!value.HasOptionalField(index)) return true;
  unsigned length = 0;
  if (DecodeLength(0, NoUpperBound, length) < 0) return false;
  return DecodeOpenTypeWindow(length, field);
}

void SPerStream::EncodeKnownExtension(const SAsnSequence& value, unsigned index, const SAsnObject& field) {
  if (value.extensionState == 0) return;
  WriteExtensionMapIfDue(value);
  if (value.HasOptionalField(index)) EncodeOpenType(&field);
}

bool SPerStream::DecodeUnknownExtensions(SAsnSequence& value) {
  const bool ok = [&] {
    if (value.extensionState == 0) return true;
    if (!ReadExtensionMapIfDue(value)) return false;
    // Whatever the value kept before is replaced by what this one carries.
    value.DeleteKept();
    const unsigned size = value.extensionMap.GetSize();
    if (size <= value.knownAdditionCount) return true;
    const unsigned count = size - value.knownAdditionCount;
    value.kept.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      SAsnOctetString* entry;
      {
        ChargeScope charge(*this);
        entry = new SAsnOctetString(4, AsnUniversal);
      }
      value.kept.push_back(entry);
      if (!WithinBudget()) return false;
      if (value.extensionMap.GetBit(value.knownAdditionCount + i) && !entry->Decode(*this)) return false;
    }
    return true;
  }();
  LeaveConstructed();
  return ok;
}

void SPerStream::EncodeUnknownExtensions(const SAsnSequence& value) {
  if (value.extensionState == 0) return;
  WriteExtensionMapIfDue(value);
  const unsigned size = value.extensionMap.GetSize();
  for (unsigned bit = value.knownAdditionCount; bit < size; ++bit) {
    if (!value.extensionMap.GetBit(bit)) continue;
    const size_t at = bit - value.knownAdditionCount;
    if (at >= value.kept.size() || !value.kept[at]) {
      FailEncoding("addition marked present without a value");
      return;
    }
    value.kept[at]->Encode(*this);
  }
}
