/*
 * Reads and writes ASN.1 values as BER elements of tag, length and contents. Decoders match the
 * header against the object's own tag, then take the contents from the buffer at readPosition.
 * Arrays and sequences narrow windowEnd to their contents while their parts are read and restore
 * it afterwards. A sequence spreads this over several calls: the preamble first, then its fields,
 * then DecodeUnknownExtensions, which closes it. Where an object is chosen by the tag found, the
 * header is read ahead and the position set back, because the object reads the header again
 * itself.
 */
#include "asn/BerStream.h"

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

SBerStream::SBerStream() = default;

SBerStream::SBerStream(const unsigned char* data, size_t length) : SAsnStream(data, length) {}

// Collects one complete element from the channel without decoding its contents. The header octets
// are stored too, so that decoding can start at the tag.
bool SBerStream::Read(Tools::SChannel& channel) {
  clear();
  Rewind();
  auto next = [&](unsigned& octet) {
    const int c = channel.ReadChar();
    if (c < 0) return Fail("element ends early");
    octet = unsigned(c);
    push_back(static_cast<unsigned char>(c));
    return true;
  };
  unsigned octet = 0;
  if (!next(octet)) return false;
  // Low five bits all set mean that the tag number follows in groups of seven bits, the top bit
  // marking that more come. Five groups give 35 bits, enough for a 32-bit number.
  if ((octet & 0x1F) == 0x1F) {
    int groups = 0;
    do {
      if (++groups > 5) return Fail("tag number above 2^32 - 1");
      if (!next(octet)) return false;
    } while (octet & 0x80);
  }
  if (!next(octet)) return false;
  uint64_t length = octet;
  // In the long form the low seven bits count the length octets that follow: 82 01 00 is a length
  // of 256.
  if (octet & 0x80) {
    unsigned n = octet & 0x7F;
    length = 0;
    while (n-- > 0) {
      if (!next(octet)) return false;
      length = (length << 8) | octet;
      // Tested after each octet, so the 64-bit shift cannot overflow however many length octets
      // are announced. Leading zero octets pass.
      if (length > 0xFFFFFFFFu) return Fail("length above 2^32 - 1");
    }
  }
  // The contents arrive in runs, so the buffer grows only with what the peer really sends.
  while (length > 0) {
    const size_t run = size_t(std::min<uint64_t>(length, 65536));
    const size_t at = size();
    resize(at + run);
    if (!channel.ReadBlock(data() + at, int(run))) {
      // Cuts the buffer back to what arrived, so the unfilled rest of the run is not taken for
      // data.
      resize(at + size_t(channel.GetLastReadCount() > 0 ? channel.GetLastReadCount() : 0));
      readPosition = size();
      return Fail("element ends early");
    }
    length -= run;
  }
  return true;
}

// The encoding has to be completed before anything is sent. An empty stream counts as success and
// sends nothing.
bool SBerStream::Write(Tools::SChannel& channel) {
  if (!CompleteEncoding()) return false;
  return empty() || channel.Write(data(), int(size()));
}

// Leaves readPosition at the first content octet. After a tag mismatch it does not go back, so a
// caller that wants to try another type must restore the position itself.
bool SBerStream::DecodeHeader(const SAsnObject& object, unsigned& length) {
  unsigned tag = 0;
  int tagClass = 0;
  bool primitive = true;
  if (!DecodeBerHeader(tag, tagClass, primitive, length)) return false;
  if (tag != object.GetTag() || tagClass != object.GetTagClass()) return Fail("unexpected tag");
  return true;
}

// Call once per element, after DecodeHeader and with its length. The pointer refers to the
// stream's own buffer and holds only until that buffer changes.
const unsigned char* SBerStream::Contents(unsigned length) {
  const unsigned char* p = data() + readPosition;
  readPosition += length;  // DecodeBerHeader made sure the contents are there
  return p;
}

bool SBerStream::DecodeNull(SAsnNull& value) {
  unsigned length = 0;
  if (!DecodeHeader(value, length)) return false;
  // Steps over contents if there are some, so the next element is read from its proper start.
  Contents(length);
  return true;
}

void SBerStream::EncodeNull(const SAsnNull& value) { EncodeBerHeader(value); }

bool SBerStream::DecodeBoolean(SAsnBoolean& value) {
  unsigned length = 0;
  if (!DecodeHeader(value, length)) return false;
  const unsigned char* p = Contents(length);
  // The last octet decides, and any nonzero value is true. Without contents the value stays as it
  // was.
  if (length > 0) value.SetValue(p[length - 1] != 0);
  return true;
}

void SBerStream::EncodeBoolean(const SAsnBoolean& value) {
  EncodeBerHeader(value);
  WriteByte(value.GetValue() ? 1 : 0);
}

bool SBerStream::DecodeWholeNumber(unsigned length, bool unsignedValue, int64_t& out) {
  if (length == 0) return Fail("integer without octets");
  const unsigned char* p = Contents(length);
  // Redundant sign octets do not count; more than 4 octets remain only for an unsigned value of
  // 2^31 or more behind a zero octet.
  size_t at = 0;
  while (length - at > 1 && ((p[at] == 0x00 && !(p[at + 1] & 0x80)) || (p[at] == 0xFF && (p[at + 1] & 0x80)))) ++at;
  const size_t octets = length - at;
  // For 00 FF FF FF FF the zero stays, since the next octet has its top bit set; these five octets
  // are accepted for an unsigned value as 4294967295. 00 00 05 has shrunk to the single octet 05
  // by now.
  if (octets > 5 || (octets == 5 && !(unsignedValue && p[at] == 0))) return Fail("integer of more than 4 octets");
  // The first octet carries the sign, the others are plain magnitude: FF 7F gives -1 * 256 + 127 =
  // -129.
  int64_t v = int8_t(p[at]);
  for (size_t i = at + 1; i < length; ++i) v = v * 256 + p[i];
  out = v;
  return true;
}

// Writes the highest octet first. The cast to unsigned makes the shift of a negative value well
// defined and keeps its two's complement bits.
void SBerStream::EncodeWholeNumber(int64_t value) {
  for (int i = SAsnInteger::TwosComplementLength(value) - 1; i >= 0; --i)
    WriteByte(static_cast<unsigned char>(uint64_t(value) >> (8 * i)));
}

bool SBerStream::DecodeInteger(SAsnInteger& value) {
  unsigned length = 0;
  if (!DecodeHeader(value, length)) return false;
  int64_t v = 0;
  if (!DecodeWholeNumber(length, value.IsUnsigned(), v)) return false;
  if (v > int64_t(0xFFFFFFFFu) || v < INT32_MIN) return Fail("integer beyond 32 bits");
  if (v > INT32_MAX && !value.IsUnsigned()) return Fail("integer beyond 32 bits");
  // A negative number is kept as its 32-bit pattern, so -1 becomes 4294967295.
  value.SetValue(unsigned(v));
  return true;
}

void SBerStream::EncodeInteger(const SAsnInteger& value) {
  EncodeBerHeader(value);
  EncodeWholeNumber(value.AsNumber());
}

bool SBerStream::DecodeEnumeration(SAsnEnumeration& value) {
  unsigned length = 0;
  if (!DecodeHeader(value, length)) return false;
  int64_t v = 0;
  if (!DecodeWholeNumber(length, false, v)) return false;
  value.SetValue(unsigned(v));
  return true;
}

void SBerStream::EncodeEnumeration(const SAsnEnumeration& value) {
  EncodeBerHeader(value);
  // The signed cast mirrors the decoder, which stores the 32-bit pattern: 4294967295 goes out as
  // -1 and comes back as the same pattern.
  EncodeWholeNumber(int32_t(value.GetValue()));
}

bool SBerStream::DecodeReal(SAsnReal& value) {
  unsigned length = 0;
  if (!DecodeHeader(value, length)) return false;
  const unsigned char* p = Contents(length);
  if (!value.DecodeContents(p, length)) return Fail("malformed real");
  return true;
}

void SBerStream::EncodeReal(const SAsnReal& value) {
  EncodeBerHeader(value);
  const std::string contents = value.EncodeContents();
  WriteOctets(reinterpret_cast<const unsigned char*>(contents.data()), contents.size());
}

bool SBerStream::DecodeObjectId(SAsnObjectId& value) {
  unsigned length = 0;
  if (!DecodeHeader(value, length)) return false;
  // Unlike the other types, the object reads its contents from the stream itself, so readPosition
  // still stands at their start here.
  return value.DecodeContents(*this, length);
}

void SBerStream::EncodeObjectId(const SAsnObjectId& value) {
  // BER packs the first two arcs into one number, so fewer cannot be expressed. The test comes
  // before the header so that no partial element is written.
  if (value.GetValue().size() < 2) return FailEncoding("object identifier of fewer than two arcs");
  EncodeBerHeader(value);
  const size_t length = value.ContentLength();
  // The octets are written straight into the extended buffer, so ContentLength must agree with
  // what EncodeContents produces.
  if (length) value.EncodeContents(Extend(length));
}

bool SBerStream::DecodeBitString(SAsnBitString& value) {
  unsigned length = 0;
  if (!DecodeHeader(value, length)) return false;
  if (length == 0) return Fail("bit string without octets");
  const unsigned char* p = Contents(length);
  const unsigned unused = p[0];
  // The first octet tells how many bits of the last octet are unused, so it is at most 7, and 0
  // when no data octet follows.
  if (unused > 7 || (length == 1 && unused != 0)) return Fail("malformed bit string");
  value.Assign(p + 1, length - 1);
  // With 3 content octets and 4 unused bits this gives 8 * 2 - 4 = 12 bits. It follows Assign,
  // which is given whole octets only.
  value.SetSize(8 * (length - 1) - unused);
  return true;
}

void SBerStream::EncodeBitString(const SAsnBitString& value) {
  EncodeBerHeader(value);
  // The outer remainder turns 8 into 0 for full octets: 12 bits leave 4 unused, 16 bits leave
  // none.
  WriteByte(static_cast<unsigned char>((8 - value.GetSize() % 8) % 8));
  WriteOctets(value.bits, value.OctetCount());
}

bool SBerStream::DecodeOctetString(SAsnOctetString& value) {
  unsigned length = 0;
  if (!DecodeHeader(value, length)) return false;
  const unsigned char* p = Contents(length);
  value.Assign(p, length);
  return true;
}

void SBerStream::EncodeOctetString(const SAsnOctetString& value) {
  EncodeBerHeader(value);
  WriteOctets(value.octets.data(), value.octets.size());
}

bool SBerStream::DecodeConstrainedString(SAsnConstrainedString& value) {
  unsigned length = 0;
  if (!DecodeHeader(value, length)) return false;
  const unsigned char* p = Contents(length);
  // Stored directly instead of through SetString, so the permitted alphabet does not filter what
  // was received.
  value.value.assign(reinterpret_cast<const char*>(p), length);
  return true;
}

void SBerStream::EncodeConstrainedString(const SAsnConstrainedString& value) {
  EncodeBerHeader(value);
  WriteString(value.value);
}

bool SBerStream::DecodeBmpString(SAsnBmpString& value) {
  unsigned length = 0;
  if (!DecodeHeader(value, length)) return false;
  // An even length is what keeps p[i + 1] inside the contents in the loop below.
  if (length % 2) return Fail("BMP string of an odd number of octets");
  const unsigned char* p = Contents(length);
  value.value.clear();
  value.value.reserve(length / 2);
  // Each character is two octets, high octet first: 20 AC becomes 0x20AC.
  for (unsigned i = 0; i < length; i += 2) value.value.push_back(char16_t((p[i] << 8) | p[i + 1]));
  return true;
}

void SBerStream::EncodeBmpString(const SAsnBmpString& value) {
  EncodeBerHeader(value);
  for (char16_t c : value.value) {
    WriteByte(static_cast<unsigned char>(c >> 8));
    WriteByte(static_cast<unsigned char>(c));
  }
}

// A choice has no header of its own. The tag found ahead is given to SetTag to select the
// alternative, which then decodes the whole element from its start.
bool SBerStream::DecodeChoice(SAsnChoice& value) {
  const SAsnStream::Nesting nested(*this);
  if (!nested.Entered()) return false;
  const size_t start = readPosition;
  unsigned tag = 0, length = 0;
  int tagClass = 0;
  bool primitive = true;
  if (!DecodeBerHeader(tag, tagClass, primitive, length)) return false;
  SetPosition(start);
  {
    // The braces end the charge scope before WithinBudget is asked, so the object made for the
    // alternative is dealt with first.
    ChargeScope charge(*this);
    value.SetTag(tag, tagClass);
  }
  if (!WithinBudget()) return false;
  // A tag that names no alternative is no error: nothing is chosen and nothing read.
  if (!value.choice) return true;
  return value.choice->Decode(*this);
}

// With nothing chosen, nothing is written, not even a header.
void SBerStream::EncodeChoice(const SAsnChoice& value) {
  if (value.choice) value.choice->Encode(*this);
}

// BER gives no element count, so elements are read until the contents are used up. Earlier
// elements are removed first, even if decoding then fails.
bool SBerStream::DecodeArray(SAsnArray& value) {
  value.RemoveAll();
  const SAsnStream::Nesting nested(*this);
  if (!nested.Entered()) return false;
  unsigned length = 0;
  if (!DecodeHeader(value, length)) return false;
  const size_t end = readPosition + length;
  const size_t outer = windowEnd;
  windowEnd = end;
  bool ok = true;
  while (ok && readPosition < end) {
    SAsnObject* element;
    {
      ChargeScope charge(*this);
      element = value.CreateElement();
    }
    if (!element) {
      ok = Fail("no element for a sequence of");
      break;
    }
    // Accounts for the pointer slot in the array, separately from the element charged above.
    Charge(sizeof(SAsnObject*));
    // Added before it is decoded, so the array already holds the element if decoding fails.
    value.elements.push_back(element);
    ok = WithinBudget() && element->Decode(*this);
  }
  // Restored before the result is examined, so a failed element does not leave the outer value
  // with the narrowed window.
  windowEnd = outer;
  if (!ok) return false;
  SetPosition(end);
  return true;
}

void SBerStream::EncodeArray(const SAsnArray& value) {
  EncodeBerHeader(value);
  for (const SAsnObject* e : value.elements)
    if (e) e->Encode(*this);
}

// Opens a sequence and leaves it open for the field calls. DecodeUnknownExtensions must follow to
// restore windowEnd and leave the nesting level entered here.
bool SBerStream::DecodeSequencePreamble(SAsnSequence& value) {
  value.DeleteKept();
  if (!EnterConstructed()) return false;
  unsigned length = 0;
  if (!DecodeHeader(value, length)) return false;
  // The components are read inside the contents; DecodeUnknownExtensions closes them.
  value.berEnd = readPosition + length;
  // Kept in the value because another call restores it; nested sequences thus each remember their
  // own outer window.
  value.berOuterEnd = windowEnd;
  windowEnd = value.berEnd;
  return true;
}

void SBerStream::EncodeSequencePreamble(const SAsnSequence& value) { EncodeBerHeader(value); }

// BER has no presence bits, so presence is judged from the next identifier octet without consuming
// it. An absent field is removed and is no error.
bool SBerStream::DecodeOptionalField(SAsnSequence& value, unsigned index, SAsnObject& field) {
  bool present = false;
  if (readPosition < value.berEnd && readPosition < size()) {
    const unsigned char id = data()[readPosition];
    // A choice has no single tag to compare, so it counts as present while contents remain;
    // DecodeChoice then reads nothing if the tag fits no alternative.
    if (dynamic_cast<SAsnChoice*>(&field) != nullptr) {
      present = true;
    } else {
      // A tag number of 31 or more takes octets of its own: no field of ours has one.
      present = (id & 0x1F) != 31 && unsigned(id & 0x1F) == field.GetTag() && (id >> 6) == field.GetTagClass();
    }
  }
  if (!present) {
    value.RemoveOptionalField(index);
    return true;
  }
  value.IncludeOptionalField(index);
  return field.Decode(*this);
}

// Only for a component that must be there: reaching the end of the sequence is an error here,
// unlike in DecodeOptionalField.
bool SBerStream::DecodeKnownExtension(SAsnSequence& value, unsigned, SAsnObject& field) {
  if (readPosition >= value.berEnd) return Fail("component missing");
  return field.Decode(*this);
}

void SBerStream::EncodeKnownExtension(const SAsnSequence&, unsigned, const SAsnObject& field) { field.Encode(*this); }

// There are three outcomes: false on failure, true with an object that now belongs to the caller,
// and true with null for an element that was skipped.
bool SBerStream::DecodeElement(SAsnObject*& out) {
  out = nullptr;
  const size_t start = readPosition;
  unsigned tag = 0, length = 0;
  int tagClass = 0;
  bool primitive = true;
  if (!DecodeBerHeader(tag, tagClass, primitive, length)) return false;
  SAsnObject* object;
  {
    ChargeScope charge(*this);
    object = CreateObjectForTag(tag, tagClass, primitive);
  }
  if (!object) {
    // An element no value is made for is skipped.
    SetPosition(readPosition + length);
    return true;
  }
  SetPosition(start);
  if (!WithinBudget() || !object->Decode(*this)) {
    // The object has not been handed out yet, so it is released here and out stays null.
    delete object;
    return false;
  }
  out = object;
  return true;
}

// Here a skipped element is a failure too, so null always means that no value was obtained. The
// caller owns the result.
SAsnObject* SBerStream::DecodeAnyElement() {
  SAsnObject* object = nullptr;
  if (!DecodeElement(object)) return nullptr;
  if (!object) Fail("no value for the element's tag");
  return object;
}

// Keeps the elements left over after the known fields, so that EncodeUnknownExtensions can write
// them back, and then closes what DecodeSequencePreamble opened.
bool SBerStream::DecodeUnknownExtensions(SAsnSequence& value) {
  bool ok = true;
  while (ok && readPosition < value.berEnd) {
    SAsnObject* object = nullptr;
    ok = DecodeElement(object);
    // A failed element arrives as null, so only decoded objects are added to kept.
    if (object) {
      Charge(sizeof(SAsnObject*));
      value.kept.push_back(object);
    }
  }
  // The window and the nesting level are put back before ok is tested, so both are restored on
  // failure as well.
  windowEnd = value.berOuterEnd;
  LeaveConstructed();
  if (!ok) return false;
  SetPosition(value.berEnd);
  return true;
}

void SBerStream::EncodeUnknownExtensions(const SAsnSequence& value) {
  for (const SAsnObject* v : value.kept)
    if (v) v->Encode(*this);
}

// Tags without a case still get a value: a primitive element becomes an octet string, a
// constructed one a sequence. The tag and class are passed on because the object's own Decode
// compares them with the header it reads again.
SAsnObject* SBerStream::CreateObjectForTag(unsigned tag, int tagClass, bool primitive) {
  if (tagClass == AsnUniversal) {
    switch (tag) {
      case 1: return new SAsnBoolean(false, tag, tagClass);
      case 2: return new SAsnInteger(tag, tagClass, 0);
      case 3: return new SAsnBitString(tag, tagClass, 0);
      case 4: return new SAsnOctetString(tag, tagClass);
      case 5: return new SAsnNull(tag, tagClass);
      case 6: return new SAsnObjectId(tag, tagClass);
      case 9: return new SAsnReal(tag, tagClass, 0.0);
      case 10: return new SAsnEnumeration(tag, tagClass, 2147483647u, false, 0u);
      case 16: return new SAsnSequence(tag, tagClass, 0, false, 0);
      case 17: return new SAsnSet(tag, tagClass, 0, false, 0);
      case 18: return new SAsnNumericString(tag, tagClass);
      case 19: return new SAsnPrintableString(tag, tagClass);
      case 22: return new SAsnIA5String(tag, tagClass);
      case 26: return new SAsnVisibleString(tag, tagClass);
      case 27: return new SAsnGeneralString(tag, tagClass);
      case 30: return new SAsnBmpString(tag, tagClass);
      default: break;
    }
  }
  if (primitive) return new SAsnOctetString(tag, tagClass);
  return new SAsnSequence(tag, tagClass, 0, false, 0);
}
