// The octet buffer into which a value tree encodes and from which it decodes, with the bit-level
// machinery and the X.691 building blocks both coding rules use. SPerStream (aligned PER with TPKT
// framing) and SBerStream (BER) implement the per-kind operations.
//
// The buffer is the stream itself: a caller may fill or empty it directly (the H.323 stack frames its
// PDUs itself) and then decode from the start.
//
// Decoding reads only octets of the buffer (or of the window an open type or a BER element opened)
// and never throws on input: every limit makes the operation return false, and the stream keeps the
// octet offset and the reason of the first failure for the caller's trace. Encoding never writes a
// field it cannot carry: it marks the stream failed instead, which CompleteEncoding reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Tools {
class SChannel;
}

class SAsnObject;
class SAsnNull;
class SAsnBoolean;
class SAsnInteger;
class SAsnEnumeration;
class SAsnReal;
class SAsnObjectId;
class SAsnBitString;
class SAsnOctetString;
class SAsnConstrainedString;
class SAsnBmpString;
class SAsnChoice;
class SAsnArray;
class SAsnSequence;

class SAsnStream : public std::vector<unsigned char> {
public:
  // Lengths and counts with this upper bound have no upper bound.
  static constexpr unsigned NoUpperBound = 2147483647u;
  // Constructed values one decode may nest.
  static constexpr unsigned MaxNesting = 64;
  // Bytes of value objects one decode may create.
  static constexpr size_t DecodeBudget = size_t(4) << 20;
  // Characters of a string decoded character by character.
  static constexpr unsigned MaxCharacters = 16384;

  SAsnStream();
  SAsnStream(const unsigned char* data, size_t length);
  SAsnStream(const SAsnStream&) = default;
  SAsnStream& operator=(const SAsnStream&) = default;
  virtual ~SAsnStream();

  // Per-kind operations; decode operations return false at the first failure.
  virtual bool Read(Tools::SChannel& channel) = 0;
  virtual bool Write(Tools::SChannel& channel) = 0;
  virtual bool DecodeNull(SAsnNull& value) = 0;
  virtual void EncodeNull(const SAsnNull& value) = 0;
  virtual bool DecodeBoolean(SAsnBoolean& value) = 0;
  virtual void EncodeBoolean(const SAsnBoolean& value) = 0;
  virtual bool DecodeInteger(SAsnInteger& value) = 0;
  virtual void EncodeInteger(const SAsnInteger& value) = 0;
  virtual bool DecodeEnumeration(SAsnEnumeration& value) = 0;
  virtual void EncodeEnumeration(const SAsnEnumeration& value) = 0;
  virtual bool DecodeReal(SAsnReal& value) = 0;
  virtual void EncodeReal(const SAsnReal& value) = 0;
  virtual bool DecodeObjectId(SAsnObjectId& value) = 0;
  virtual void EncodeObjectId(const SAsnObjectId& value) = 0;
  virtual bool DecodeBitString(SAsnBitString& value) = 0;
  virtual void EncodeBitString(const SAsnBitString& value) = 0;
  virtual bool DecodeOctetString(SAsnOctetString& value) = 0;
  virtual void EncodeOctetString(const SAsnOctetString& value) = 0;
  virtual bool DecodeConstrainedString(SAsnConstrainedString& value) = 0;
  virtual void EncodeConstrainedString(const SAsnConstrainedString& value) = 0;
  virtual bool DecodeBmpString(SAsnBmpString& value) = 0;
  virtual void EncodeBmpString(const SAsnBmpString& value) = 0;
  virtual bool DecodeChoice(SAsnChoice& value) = 0;
  virtual void EncodeChoice(const SAsnChoice& value) = 0;
  virtual bool DecodeArray(SAsnArray& value) = 0;
  virtual void EncodeArray(const SAsnArray& value) = 0;
  virtual bool DecodeSequencePreamble(SAsnSequence& value) = 0;
  virtual void EncodeSequencePreamble(const SAsnSequence& value) = 0;
  virtual bool DecodeKnownExtension(SAsnSequence& value, unsigned index, SAsnObject& field) = 0;
  // An OPTIONAL root component: decoded when the preamble marked it present.
  virtual bool DecodeOptionalField(SAsnSequence& value, unsigned index, SAsnObject& field);
  virtual void EncodeKnownExtension(const SAsnSequence& value, unsigned index, const SAsnObject& field) = 0;
  virtual bool DecodeUnknownExtensions(SAsnSequence& value) = 0;
  virtual void EncodeUnknownExtensions(const SAsnSequence& value) = 0;

  // Bits needed for n distinct values (n = 0 stands for 2^32).
  static unsigned CountBits(unsigned n);

  // Bits and octets. Writes append the low n bits of a value, most significant first; a completed
  // octet goes into the buffer at once.
  void WriteBit(bool bit) { WriteBits(bit ? 1u : 0u, 1); }
  void WriteBits(unsigned value, unsigned n);
  // False when no bit is left (or the bit is 0).
  bool ReadBit();
  // Fails at the end of the data (even for n = 0), for n above 32 and when fewer than n bits are left.
  bool ReadBits(unsigned n, unsigned& out);
  // At an octet boundary nothing; else encoding pads the partial octet, decoding skips the rest of it.
  void ByteAlign(bool encoding) {
    if (bitCounter == 8) return;
    if (encoding) {
      Put(bitBuffer);
      bitBuffer = 0;
    } else {
      ++readPosition;
    }
    bitCounter = 8;
  }
  void WriteByte(unsigned char octet);
  // Aligns and reads one octet; 0 at the end.
  unsigned char ReadByte();
  // Once per stream: flushes a partial octet. False when the encoding failed.
  bool CompleteEncoding();
  void ResetDecoder();
  void ResetBitBuffer();
  void SetData(const std::vector<unsigned char>& octets);
  bool IsAtEnd() const { return readPosition >= Limit(); }
  // Bits left to read (in the present window).
  size_t BitsLeft() const {
    const size_t limit = Limit();
    return readPosition < limit ? 8 * (limit - readPosition) + bitCounter - 8 : 0;
  }
  // Whole octets left after the present octet boundary.
  size_t OctetsLeft() const {
    const size_t limit = Limit();
    const size_t start = readPosition + (bitCounter != 8 ? 1 : 0);
    return start < limit ? limit - start : 0;
  }
  // Moves the read position (to the end of the window when it lies beyond) to an octet boundary.
  void SetPosition(size_t position);
  size_t GetPosition() const { return readPosition; }
  bool IsComplete() const { return complete; }
  bool IsAligned() const { return aligned; }

  // Octet runs. Reading aligns first and returns n, or -1 (and fails) when fewer than n are left;
  // writing aligns first unless there is nothing to write.
  int ReadOctets(std::vector<unsigned char>& out, unsigned n);
  void WriteOctets(const std::vector<unsigned char>& octets, unsigned n = 0);
  void WriteOctets(const unsigned char* octets, size_t n);
  int ReadString(std::string& out, unsigned n);
  void WriteString(const std::string& text, unsigned n = 0);

  // X.691 building blocks; decode operations return 0 on success and -1 on failure.
  int DecodeConstrainedNumber(int lower, int upper, unsigned& out);
  void EncodeConstrainedNumber(unsigned value, int lower, int upper);
  int DecodeLength(unsigned lower, unsigned upper, unsigned& out);
  void EncodeLength(unsigned length, unsigned lower, unsigned upper);
  bool DecodeSmallNumber(unsigned& out);
  void EncodeSmallNumber(unsigned value);
  // The object's complete aligned-PER encoding (one zero octet for an empty one) behind its length;
  // a null object encodes nothing.
  void EncodeOpenType(const SAsnObject* object);
  // Decodes the object inside a window of `length` octets from the read position, then moves to the
  // window's end whatever the object read. Running past the window fails.
  bool DecodeOpenTypeWindow(unsigned length, SAsnObject& object);

  // BER identifier and length of an object (the length is its content length).
  void EncodeBerHeader(const SAsnObject& object);
  // Reads an identifier and a length; false when they end early, when the tag or the length does
  // not fit 32 bits, or when the contents would run past the end of the data.
  bool DecodeBerHeader(unsigned& tag, int& tagClass, bool& primitive, unsigned& length);

  // Failure record: the first failure's octet offset (decoding: the read position; encoding: the
  // buffer size) and reason.
  bool Fail(const char* reason);
  void FailEncoding(const char* reason);
  bool HasFailed() const { return failed; }
  size_t GetErrorOffset() const { return errorOffset; }
  const char* GetErrorReason() const { return errorReason; }

  // Nesting of constructed values in one decode; false (failed) beyond MaxNesting.
  bool EnterConstructed() {
    if (nesting >= MaxNesting) return Fail("values nested more than 64 deep");
    ++nesting;
    return true;
  }
  void LeaveConstructed() { if (nesting > 0) --nesting; }
  // One constructed value for as long as it lives; Entered() false when that is one too deep.
  class Nesting {
  public:
    explicit Nesting(SAsnStream& stream) : stream(stream), entered(stream.EnterConstructed()) {}
    ~Nesting() {
      if (entered) stream.LeaveConstructed();
    }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    bool Entered() const { return entered; }

  private:
    SAsnStream& stream;
    bool entered;
  };
  // Bytes of value objects created in this decode (see SAsnObject::operator new).
  void Charge(size_t bytes) { charged += bytes; }
  // False (failed) once the decode created more than DecodeBudget bytes of values.
  bool WithinBudget() { return charged <= DecodeBudget || Fail("decode creates more than 4 MiB of values"); }

  // While one lives, values allocated on this thread are charged to the stream.
  class ChargeScope {
  public:
    explicit ChargeScope(SAsnStream& stream) : previous(chargedStream) { chargedStream = &stream; }
    ~ChargeScope() { chargedStream = previous; }
    ChargeScope(const ChargeScope&) = delete;
    ChargeScope& operator=(const ChargeScope&) = delete;

  private:
    SAsnStream* previous;
  };
  static SAsnStream* ChargedStream() { return chargedStream; }

  // The present window end and a new one (no window: SIZE_MAX).
  size_t GetWindowEnd() const { return windowEnd; }
  void SetWindowEnd(size_t end) { windowEnd = end; }

  // Alignment of the coding rules: ByteAlign in the aligned variant, nothing in the unaligned one.
  void Align(bool encoding) {
    if (aligned) ByteAlign(encoding);
  }

protected:
  // The stream that values allocated on this thread are charged to (see ChargeScope).
  static inline thread_local SAsnStream* chargedStream = nullptr;

  // Appends a whole octet; a PDU's first octet reserves room for a typical message, so that its
  // octets do not move again.
  void Put(unsigned char octet) {
    if (size() == capacity() && capacity() < 256) ReserveFirst();
    push_back(octet);
  }
  // Room for a typical message, taken from a freed stream's storage when one is kept.
  void ReserveFirst();
  size_t Limit() const { return windowEnd < size() ? windowEnd : size(); }
  // An open type encoded in a stream of its own, then copied behind its length.
  void EncodeOpenTypeApart(const SAsnObject& object);
  // Aligns and appends n octets (n > 0) for the caller to fill; returns the first.
  unsigned char* Extend(size_t n);
  void Rewind();

  size_t readPosition = 0;
  unsigned char bitBuffer = 0;
  unsigned bitCounter = 8;
  bool complete = false;
  bool aligned = true;

  size_t windowEnd = SIZE_MAX;
  unsigned nesting = 0;
  size_t charged = 0;
  bool failed = false;
  size_t errorOffset = 0;
  const char* errorReason = "";
};
