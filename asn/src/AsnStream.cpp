#include "asn/AsnStream.h"

#include "asn/AsnObject.h"
#include "asn/AsnSequence.h"
#include "asn/PerStream.h"
#include "AsnSpareBuffers.h"

#include <algorithm>
#include <bit>

SAsnStream::SAsnStream() = default;

SAsnStream::SAsnStream(const unsigned char* data, size_t length)
    : std::vector<unsigned char>(data, data + length) {}

SAsnStream::~SAsnStream() { AsnInternal::KeepSpare(static_cast<std::vector<unsigned char>&>(*this)); }

void SAsnStream::ReserveFirst() {
  if (empty())
    AsnInternal::ReserveSpare(static_cast<std::vector<unsigned char>&>(*this), 256);
  else
    reserve(256);
}

void SAsnStream::Rewind() {
  ResetDecoder();
  complete = false;
}

namespace {

inline unsigned BitsFor(unsigned n) { return n == 0 ? 32 : n == 1 ? 1 : unsigned(std::bit_width(n - 1)); }

}  // namespace

unsigned SAsnStream::CountBits(unsigned n) { return BitsFor(n); }

bool SAsnStream::DecodeOptionalField(SAsnSequence& value, unsigned index, SAsnObject& field) {
  return !value.HasOptionalField(index) || field.Decode(*this);
}

bool SAsnStream::Fail(const char* reason) {
  if (!failed) {
    failed = true;
    errorOffset = readPosition;
    errorReason = reason;
  }
  return false;
}

void SAsnStream::FailEncoding(const char* reason) {
  if (!failed) {
    failed = true;
    errorOffset = size();
    errorReason = reason;
  }
}

void SAsnStream::WriteBits(unsigned value, unsigned n) {
  if (n == 0) return;
  if (n > 32) n = 32;
  const uint64_t field = n < 32 ? value & ((1u << n) - 1) : value;
  if (n < bitCounter) {
    // The field fits the partial octet.
    bitCounter -= n;
    bitBuffer = static_cast<unsigned char>(bitBuffer | (field << bitCounter));
    return;
  }
  // The bits of the partial octet, then the new ones; every whole octet goes out at once.
  unsigned total = 8 - bitCounter + n;
  const uint64_t bits = (uint64_t(bitBuffer >> bitCounter) << n) | field;
  while (total >= 8) {
    total -= 8;
    Put(static_cast<unsigned char>(bits >> total));
  }
  bitBuffer = static_cast<unsigned char>(total ? (bits << (8 - total)) : 0);
  bitCounter = 8 - total;
}

bool SAsnStream::ReadBits(unsigned n, unsigned& out) {
  const size_t limit = Limit();
  if (readPosition >= limit) return Fail("end of data");
  if (n > 32) return Fail("bit field wider than 32 bits");
  // The field runs from the first unread bit of the present octet.
  const unsigned total = 8 - bitCounter + n;
  if (total > 8 * (limit - readPosition)) return Fail("end of data inside a field");
  const unsigned char* p = data() + readPosition;
  if (total <= 8) {
    out = (unsigned(p[0]) >> (8 - total)) & ((1u << n) - 1);
  } else {
    // The octets that hold the field (at most five), then the field cut out of them.
    const unsigned octets = (total + 7) / 8;
    uint64_t bits = 0;
    for (unsigned i = 0; i < octets; ++i) bits = (bits << 8) | p[i];
    bits >>= 8 * octets - total;
    out = n < 32 ? unsigned(bits & ((uint64_t(1) << n) - 1)) : unsigned(bits);
  }
  readPosition += total / 8;
  bitCounter = 8 - total % 8;
  return true;
}

bool SAsnStream::ReadBit() {
  unsigned bit = 0;
  return ReadBits(1, bit) && bit != 0;
}

void SAsnStream::WriteByte(unsigned char octet) {
  ByteAlign(true);
  Put(octet);
}

unsigned char SAsnStream::ReadByte() {
  ByteAlign(false);
  if (IsAtEnd()) return 0;
  return (*this)[readPosition++];
}

bool SAsnStream::CompleteEncoding() {
  if (!complete) {
    ByteAlign(true);
    complete = true;
  }
  return !failed;
}

void SAsnStream::ResetDecoder() {
  readPosition = 0;
  bitCounter = 8;
  bitBuffer = 0;
  windowEnd = SIZE_MAX;
  nesting = 0;
  charged = 0;
  failed = false;
  errorOffset = 0;
  errorReason = "";
}

void SAsnStream::ResetBitBuffer() {
  bitCounter = 8;
  bitBuffer = 0;
}

void SAsnStream::SetData(const std::vector<unsigned char>& octets) {
  std::vector<unsigned char>::operator=(octets);
  Rewind();
  aligned = true;
}

void SAsnStream::SetPosition(size_t position) {
  readPosition = std::min(position, Limit());
  bitCounter = 8;
}

int SAsnStream::ReadOctets(std::vector<unsigned char>& out, unsigned n) {
  ByteAlign(false);
  if (n == 0) return 0;
  if (n > OctetsLeft()) {
    Fail("octets run past the end of the data");
    return -1;
  }
  const unsigned char* p = data() + readPosition;
  out.insert(out.end(), p, p + n);
  readPosition += n;
  return int(n);
}

unsigned char* SAsnStream::Extend(size_t n) {
  ByteAlign(true);
  const size_t at = size();
  resize(at + n);
  return data() + at;
}

void SAsnStream::WriteOctets(const unsigned char* octets, size_t n) {
  if (n == 0) return;
  ByteAlign(true);
  insert(end(), octets, octets + n);
}

void SAsnStream::WriteOctets(const std::vector<unsigned char>& octets, unsigned n) {
  const size_t count = n == 0 ? octets.size() : std::min<size_t>(n, octets.size());
  WriteOctets(octets.data(), count);
}

int SAsnStream::ReadString(std::string& out, unsigned n) {
  ByteAlign(false);
  if (n == 0) return 0;
  if (n > OctetsLeft()) {
    Fail("characters run past the end of the data");
    return -1;
  }
  const char* p = reinterpret_cast<const char*>(data()) + readPosition;
  out.append(p, n);
  readPosition += n;
  return int(n);
}

void SAsnStream::WriteString(const std::string& text, unsigned n) {
  const size_t count = n == 0 ? text.size() : std::min<size_t>(n, text.size());
  WriteOctets(reinterpret_cast<const unsigned char*>(text.data()), count);
}

int SAsnStream::DecodeConstrainedNumber(int lower, int upper, unsigned& out) {
  if (lower == upper) {
    out = unsigned(lower);
    return 0;
  }
  if (IsAtEnd()) {
    Fail("end of data");
    return -1;
  }
  const unsigned range = unsigned(upper) - unsigned(lower) + 1;
  unsigned bits = BitsFor(range);
  if (aligned && (range == 0 || range > 255)) {
    if (bits > 16) {
      unsigned octets = 0;
      if (DecodeLength(1, (bits + 7) / 8, octets) < 0) return -1;
      bits = 8 * octets;
    } else if (bits > 8) {
      bits = 16;
    }
    ByteAlign(false);
  }
  unsigned offset = 0;
  if (!ReadBits(bits, offset)) return -1;
  if (range != 0 && offset > range - 1) {
    Fail("constrained number above its upper bound");
    return -1;
  }
  out = unsigned(lower) + offset;
  return 0;
}

void SAsnStream::EncodeConstrainedNumber(unsigned value, int lower, int upper) {
  if (lower == upper) return;
  const unsigned range = unsigned(upper) - unsigned(lower) + 1;
  unsigned bits = BitsFor(range);
  const bool below = lower < 0 ? int(value) < lower : value < unsigned(lower);
  const unsigned offset = below ? 0 : value - unsigned(lower);
  if (range != 0 && offset > range - 1) {
    FailEncoding("number above its upper bound");
    return;
  }
  if (aligned && (range == 0 || range > 255)) {
    if (bits > 16) {
      const unsigned octets = offset == 0 ? 1 : (BitsFor(offset + 1) + 7) / 8;
      EncodeLength(octets, 1, (bits + 7) / 8);
      bits = 8 * octets;
    } else if (bits > 8) {
      bits = 16;
    }
    ByteAlign(true);
  }
  WriteBits(offset, bits);
}

int SAsnStream::DecodeLength(unsigned lower, unsigned upper, unsigned& out) {
  if (upper < 65536) return DecodeConstrainedNumber(int(lower), int(upper), out);
  Align(false);
  // At an octet boundary the octets are taken as they are.
  const size_t limit = Limit();
  const bool whole = bitCounter == 8;
  unsigned first = 0;
  if (whole && readPosition < limit)
    first = (*this)[readPosition++];
  else if (!ReadBits(8, first))
    return -1;
  if ((first & 0x80) == 0) {
    out = first;
  } else if ((first & 0x40) == 0) {
    unsigned second = 0;
    if (whole && readPosition < limit)
      second = (*this)[readPosition++];
    else if (!ReadBits(8, second))
      return -1;
    out = ((first & 0x3F) << 8) | second;
  } else {
    Fail("fragmented length");
    return -1;
  }
  if (out < lower || out > upper) {
    Fail("length outside its bounds");
    return -1;
  }
  return 0;
}

void SAsnStream::EncodeLength(unsigned length, unsigned lower, unsigned upper) {
  if (length < lower || length > upper) {
    FailEncoding("size outside its constraint");
    return;
  }
  if (upper < 65536) {
    EncodeConstrainedNumber(length, int(lower), int(upper));
    return;
  }
  if (length >= 16384) {
    FailEncoding("length of 16384 or more");
    return;
  }
  Align(true);
  if (length < 128)
    WriteBits(length, 8);
  else
    WriteBits(0x8000u | length, 16);
}

bool SAsnStream::DecodeSmallNumber(unsigned& out) {
  unsigned large = 0;
  if (!ReadBits(1, large)) return false;
  if (!large) return ReadBits(6, out);
  unsigned octets = 0;
  if (DecodeLength(0, NoUpperBound, octets) < 0) return false;
  if (octets == 0 || octets > 4) return Fail("normally small number of more than 4 octets");
  Align(false);
  return ReadBits(8 * octets, out);
}

void SAsnStream::EncodeSmallNumber(unsigned value) {
  if (value < 64) {
    WriteBits(value, 7);
    return;
  }
  WriteBit(true);
  const unsigned octets = value < 0x100u ? 1 : value < 0x10000u ? 2 : value < 0x1000000u ? 3 : 4;
  EncodeLength(octets, 0, NoUpperBound);
  Align(true);
  WriteBits(value, 8 * octets);
}

void SAsnStream::EncodeOpenType(const SAsnObject* object) {
  if (!object) return;
  if (!aligned || failed) {
    EncodeOpenTypeApart(*object);
    return;
  }
  // Aligned: the value is encoded in place behind a one-octet length, which becomes two octets when
  // the value needs them.
  const size_t before = size();
  const unsigned char partialBits = bitBuffer;
  const unsigned partialCount = bitCounter;
  ByteAlign(true);
  const size_t lengthAt = size();
  Put(0);
  object->Encode(*this);
  ByteAlign(true);
  // An empty encoding is one zero octet.
  if (size() == lengthAt + 1) Put(0);
  const size_t length = size() - lengthAt - 1;
  if (!failed && length >= 16384) FailEncoding("length of 16384 or more");
  if (failed) {
    // Nothing of the value stays; the failure is reported where it began.
    resize(before);
    bitBuffer = partialBits;
    bitCounter = partialCount;
    errorOffset = before;
    return;
  }
  if (length < 128) {
    (*this)[lengthAt] = static_cast<unsigned char>(length);
    return;
  }
  insert(begin() + std::ptrdiff_t(lengthAt) + 1, static_cast<unsigned char>(length));
  (*this)[lengthAt] = static_cast<unsigned char>(0x80 | (length >> 8));
}

void SAsnStream::EncodeOpenTypeApart(const SAsnObject& object) {
  SPerStream inner(aligned);
  object.Encode(inner);
  if (inner.empty() && inner.bitCounter == 8) inner.WriteBit(false);
  if (!inner.CompleteEncoding()) {
    FailEncoding(inner.GetErrorReason());
    return;
  }
  EncodeLength(unsigned(std::min<size_t>(inner.size(), 0xFFFFFFFFu)), 0, NoUpperBound);
  if (!failed) WriteOctets(inner.data(), inner.size());
}

bool SAsnStream::DecodeOpenTypeWindow(unsigned length, SAsnObject& object) {
  Align(false);
  if (length > OctetsLeft()) return Fail("open type runs past the end of the data");
  const size_t end = readPosition + length;
  const size_t outer = windowEnd;
  windowEnd = end;
  const bool ok = object.Decode(*this);
  windowEnd = outer;
  if (!ok) return false;
  SetPosition(end);
  return true;
}

void SAsnStream::EncodeBerHeader(const SAsnObject& object) {
  const unsigned tag = object.GetTag();
  const unsigned char classBits = static_cast<unsigned char>((unsigned(object.GetTagClass()) & 3) << 6);
  const unsigned char constructed = object.IsPrimitive() ? 0 : 0x20;
  if (tag < 31) {
    WriteByte(static_cast<unsigned char>(classBits | constructed | tag));
  } else {
    WriteByte(static_cast<unsigned char>(classBits | constructed | 0x1F));
    int groups = SAsnObject::IdentifierLength(tag) - 1;
    while (groups-- > 0) {
      const unsigned char group = static_cast<unsigned char>((tag >> (7 * groups)) & 0x7F);
      WriteByte(static_cast<unsigned char>(group | (groups > 0 ? 0x80 : 0)));
    }
  }
  const int content = object.GetContentLength();
  const unsigned length = content < 0 ? 0 : unsigned(content);
  if (length < 128) {
    WriteByte(static_cast<unsigned char>(length));
  } else {
    const int octets = SAsnObject::LengthLength(length) - 1;
    WriteByte(static_cast<unsigned char>(0x80 | octets));
    for (int i = octets - 1; i >= 0; --i) WriteByte(static_cast<unsigned char>(length >> (8 * i)));
  }
}

bool SAsnStream::DecodeBerHeader(unsigned& tag, int& tagClass, bool& primitive, unsigned& length) {
  ByteAlign(false);
  if (IsAtEnd()) return Fail("end of data before an identifier");
  const unsigned char* data = this->data();
  const unsigned char id = data[readPosition++];
  tagClass = id >> 6;
  primitive = (id & 0x20) == 0;
  tag = id & 0x1F;
  if (tag == 31) {
    tag = 0;
    for (;;) {
      if (IsAtEnd()) return Fail("end of data inside an identifier");
      const unsigned char octet = data[readPosition++];
      if (tag > (0xFFFFFFFFu >> 7)) return Fail("tag number above 2^32 - 1");
      tag = (tag << 7) | (octet & 0x7Fu);
      if ((octet & 0x80) == 0) break;
    }
  }
  if (IsAtEnd()) return Fail("end of data before a length");
  const unsigned char first = data[readPosition++];
  if (first < 0x80) {
    length = first;
  } else {
    // The indefinite form (0x80) reads as length 0; a long form of any number of octets is read
    // octet by octet, and a length that needs more than 32 bits fails.
    unsigned n = first & 0x7Fu;
    uint64_t value = 0;
    while (n-- > 0) {
      if (IsAtEnd()) return Fail("end of data inside a length");
      value = (value << 8) | data[readPosition++];
      if (value > 0xFFFFFFFFu) return Fail("length above 2^32 - 1");
    }
    length = unsigned(value);
  }
  if (length > Limit() - readPosition) return Fail("contents run past the end of the data");
  return true;
}

