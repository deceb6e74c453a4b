// Value classes written the way the generated message classes are, for the runtime's tests, its
// benchmark and its fuzz targets: the shapes of H.245's request -> masterSlaveDetermination and of
// H.225.0's RasMessage -> unregistrationConfirm, generic CHOICE and SEQUENCE shapes for the coding
// rules, a record that holds every kind, a recursive CHOICE, a byte channel over memory and a thread
// with a small stack.
#pragma once

#include "asn/Asn.h"

#include "velklib/Channel.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace AsnTest {

// SEQUENCE { terminalType INTEGER (0..255), statusDeterminationNumber INTEGER (0..16777215), ... }
class MasterSlaveDetermination : public SAsnSequence {
public:
  MasterSlaveDetermination(unsigned tag = 16, int tagClass = 0)
      : SAsnSequence(tag, tagClass, 0, true, 0), terminalType(2, 0), statusDeterminationNumber(2, 0) {
    terminalType.SetConstraintBounds(2, 0, 255);
    statusDeterminationNumber.SetConstraintBounds(2, 0, 16777215);
  }
  Tools::SObject* Clone() const override { return new MasterSlaveDetermination(*this); }
  bool Decode(SAsnStream& s) override {
    return DecodePreamble(s) && terminalType.Decode(s) && statusDeterminationNumber.Decode(s) &&
           DecodeUnknownExtensions(s);
  }
  void Encode(SAsnStream& s) const override {
    EncodePreamble(s);
    terminalType.Encode(s);
    statusDeterminationNumber.Encode(s);
    EncodeUnknownExtensions(s);
  }

  SAsnInteger terminalType;
  SAsnInteger statusDeterminationNumber;
};

// CHOICE of 11 root alternatives and "...": index 1 is masterSlaveDetermination.
class RequestMessage : public SAsnChoice {
public:
  RequestMessage(unsigned tag = 0, int tagClass = 0)
      : SAsnChoice(tag, tagClass, 11, true,
                   "nonStandard masterSlaveDetermination terminalCapabilitySet openLogicalChannel "
                   "closeLogicalChannel requestChannelClose multiplexEntrySend requestMultiplexEntry "
                   "requestMode roundTripDelayRequest maintenanceLoopRequest ") {}
  Tools::SObject* Clone() const override { return new RequestMessage(*this); }
  bool CreateAlternative() override {
    if (tag != 1) return false;
    choice = new MasterSlaveDetermination(16, 0);
    return true;
  }
};

// SEQUENCE { mcuNumber INTEGER (0..192), terminalNumber INTEGER (0..192), ... }
class TerminalLabel : public SAsnSequence {
public:
  TerminalLabel(unsigned tag = 16, int tagClass = 0) : SAsnSequence(tag, tagClass, 0, true, 0), mcuNumber(2, 0), terminalNumber(2, 0) {
    mcuNumber.SetConstraintBounds(2, 0, 192);
    terminalNumber.SetConstraintBounds(2, 0, 192);
  }
  Tools::SObject* Clone() const override { return new TerminalLabel(*this); }
  bool Decode(SAsnStream& s) override {
    return DecodePreamble(s) && mcuNumber.Decode(s) && terminalNumber.Decode(s) && DecodeUnknownExtensions(s);
  }
  void Encode(SAsnStream& s) const override {
    EncodePreamble(s);
    mcuNumber.Encode(s);
    terminalNumber.Encode(s);
    EncodeUnknownExtensions(s);
  }

  SAsnInteger mcuNumber;
  SAsnInteger terminalNumber;
};

// SEQUENCE { terminalLabel TerminalLabel, conferenceID OCTET STRING (SIZE (1..32)), ... }
class ConferenceIDResponse : public SAsnSequence {
public:
  ConferenceIDResponse(unsigned tag = 16, int tagClass = 0) : SAsnSequence(tag, tagClass, 0, true, 0), conferenceID(4, 0) {
    conferenceID.SetSizeConstraint(2, 1, 32);
  }
  Tools::SObject* Clone() const override { return new ConferenceIDResponse(*this); }
  bool Decode(SAsnStream& s) override {
    return DecodePreamble(s) && terminalLabel.Decode(s) && conferenceID.Decode(s) && DecodeUnknownExtensions(s);
  }
  void Encode(SAsnStream& s) const override {
    EncodePreamble(s);
    terminalLabel.Encode(s);
    conferenceID.Encode(s);
    EncodeUnknownExtensions(s);
  }

  TerminalLabel terminalLabel;
  SAsnOctetString conferenceID;
};

// CHOICE of 8 root alternatives and "...": index 2 is conferenceIDResponse.
class ConferenceResponse : public SAsnChoice {
public:
  ConferenceResponse(unsigned tag = 0, int tagClass = 0) : SAsnChoice(tag, tagClass, 8, true, "") {}
  Tools::SObject* Clone() const override { return new ConferenceResponse(*this); }
  bool CreateAlternative() override {
    if (tag != 2) return false;
    choice = new ConferenceIDResponse(16, 0);
    return true;
  }
};

// CHOICE of 19 root alternatives and "...": extension index 20 is conferenceResponse.
class ResponseMessage : public SAsnChoice {
public:
  ResponseMessage(unsigned tag = 0, int tagClass = 0) : SAsnChoice(tag, tagClass, 19, true, "") {}
  Tools::SObject* Clone() const override { return new ResponseMessage(*this); }
  bool CreateAlternative() override {
    if (tag != 20) return false;
    choice = new ConferenceResponse(0, 0);
    return true;
  }
};

// CHOICE of 4 root alternatives and "...": index 0 is request, 1 response.
class MultimediaSystemControlMessage : public SAsnChoice {
public:
  MultimediaSystemControlMessage(unsigned tag = 0, int tagClass = 0)
      : SAsnChoice(tag, tagClass, 4, true, "request response command indication ") {}
  Tools::SObject* Clone() const override { return new MultimediaSystemControlMessage(*this); }
  bool CreateAlternative() override {
    if (tag == 0)
      choice = new RequestMessage(0, 0);
    else if (tag == 1)
      choice = new ResponseMessage(0, 0);
    else
      return false;
    return true;
  }
};

// request -> masterSlaveDetermination with the two numbers.
inline MultimediaSystemControlMessage MasterSlavePdu(unsigned terminalType, unsigned statusDeterminationNumber) {
  MultimediaSystemControlMessage pdu;
  pdu.SetTag(0, 4);
  auto& request = static_cast<RequestMessage&>(pdu.GetObject());
  request.SetTag(1, 4);
  auto& msd = static_cast<MasterSlaveDetermination&>(request.GetObject());
  msd.terminalType.SetValue(terminalType);
  msd.statusDeterminationNumber.SetValue(statusDeterminationNumber);
  return pdu;
}

// SEQUENCE { requestSeqNum INTEGER (1..65535), nonStandardData OPTIONAL, ... }
class UnregistrationConfirm : public SAsnSequence {
public:
  UnregistrationConfirm(unsigned tag = 16, int tagClass = 0)
      : SAsnSequence(tag, tagClass, 1, true, 0), requestSeqNum(2, 0), nonStandardData(4, 0) {
    requestSeqNum.SetConstraintBounds(2, 1, 65535);
  }
  enum OptionalField { e_nonStandardData };
  Tools::SObject* Clone() const override { return new UnregistrationConfirm(*this); }
  bool Decode(SAsnStream& s) override {
    if (!DecodePreamble(s) || !requestSeqNum.Decode(s)) return false;
    if (HasOptionalField(e_nonStandardData) && !nonStandardData.Decode(s)) return false;
    return DecodeUnknownExtensions(s);
  }
  void Encode(SAsnStream& s) const override {
    EncodePreamble(s);
    requestSeqNum.Encode(s);
    if (HasOptionalField(e_nonStandardData)) nonStandardData.Encode(s);
    EncodeUnknownExtensions(s);
  }

  SAsnInteger requestSeqNum;
  SAsnOctetString nonStandardData;
};

// CHOICE of 25 root alternatives and "...": index 7 is unregistrationConfirm.
class RasMessage : public SAsnChoice {
public:
  RasMessage(unsigned tag = 0, int tagClass = 0)
      : SAsnChoice(tag, tagClass, 25, true,
                   "gatekeeperRequest gatekeeperConfirm gatekeeperReject registrationRequest "
                   "registrationConfirm registrationReject unregistrationRequest unregistrationConfirm ") {}
  Tools::SObject* Clone() const override { return new RasMessage(*this); }
  bool CreateAlternative() override {
    if (tag != 7) return false;
    choice = new UnregistrationConfirm(16, 0);
    return true;
  }
};

// CHOICE of `rootCount` alternatives (extendable or not) of which the first `known` exist: each an
// INTEGER (0..255).
class IntChoice : public SAsnChoice {
public:
  IntChoice(unsigned rootCount, bool extendable, unsigned known, const char* names = "")
      : SAsnChoice(0, 0, rootCount, extendable, names), known(known) {}
  Tools::SObject* Clone() const override { return new IntChoice(*this); }
  bool CreateAlternative() override {
    if (tag >= known) return false;
    auto* v = new SAsnInteger(2, 0);
    v->SetConstraintBounds(2, 0, 255);
    choice = v;
    return true;
  }

private:
  unsigned known;
};

// SEQUENCE with `optional` OPTIONAL BOOLEAN components, then `additions` known extension additions
// that are INTEGER (0..255); those listed in `mandatory` are switched on by the constructor.
class FlagSequence : public SAsnSequence {
public:
  FlagSequence(unsigned optional, bool extendable, unsigned additions, std::vector<unsigned> mandatory = {})
      : SAsnSequence(16, 0, optional, extendable, additions) {
    for (unsigned i = 0; i < optional; ++i) flags.emplace_back(std::make_shared<SAsnBoolean>(false, 1, 0));
    for (unsigned i = 0; i < additions; ++i) {
      auto v = std::make_shared<SAsnInteger>(2, 0);
      v->SetConstraintBounds(2, 0, 255);
      extras.push_back(v);
    }
    for (unsigned i : mandatory) IncludeOptionalField(optional + i);
  }
  FlagSequence(const FlagSequence& other) : SAsnSequence(other) {
    for (const auto& f : other.flags) flags.push_back(std::make_shared<SAsnBoolean>(*f));
    for (const auto& e : other.extras) extras.push_back(std::make_shared<SAsnInteger>(*e));
  }
  Tools::SObject* Clone() const override { return new FlagSequence(*this); }
  bool Decode(SAsnStream& s) override {
    if (!DecodePreamble(s)) return false;
    for (unsigned i = 0; i < flags.size(); ++i)
      if (HasOptionalField(i) && !flags[i]->Decode(s)) return false;
    for (unsigned i = 0; i < extras.size(); ++i)
      if (!DecodeKnownExtension(s, unsigned(flags.size()) + i, *extras[i])) return false;
    return DecodeUnknownExtensions(s);
  }
  void Encode(SAsnStream& s) const override {
    EncodePreamble(s);
    for (unsigned i = 0; i < flags.size(); ++i)
      if (HasOptionalField(i)) flags[i]->Encode(s);
    for (unsigned i = 0; i < extras.size(); ++i) EncodeKnownExtension(s, unsigned(flags.size()) + i, *extras[i]);
    EncodeUnknownExtensions(s);
  }

  std::vector<std::shared_ptr<SAsnBoolean>> flags;
  std::vector<std::shared_ptr<SAsnInteger>> extras;
};

// SEQUENCE OF with elements made by a factory.
template <class Element>
class ArrayOf : public SAsnArray {
public:
  ArrayOf(unsigned tag = 16, int tagClass = 0) : SAsnArray(tag, tagClass) {}
  Tools::SObject* Clone() const override { return new ArrayOf(*this); }
  SAsnObject* CreateElement() override { return new Element(); }
};

// SEQUENCE OF INTEGER (0..255).
class ByteArray : public SAsnArray {
public:
  ByteArray(unsigned tag = 16, int tagClass = 0) : SAsnArray(tag, tagClass) {}
  Tools::SObject* Clone() const override { return new ByteArray(*this); }
  SAsnObject* CreateElement() override {
    auto* v = new SAsnInteger(2, 0);
    v->SetConstraintBounds(2, 0, 255);
    return v;
  }
};

// Nest ::= CHOICE { leaf NULL, nested Nest }: recursion without bound.
class Nest : public SAsnChoice {
public:
  Nest(unsigned tag = 0, int tagClass = 0) : SAsnChoice(tag, tagClass, 2, false, "leaf nested ") {}
  Tools::SObject* Clone() const override { return new Nest(*this); }
  bool CreateAlternative() override {
    if (tag == 0)
      choice = new SAsnNull(5, 0);
    else if (tag == 1)
      choice = new Nest(0, 0);
    else
      return false;
    return true;
  }
};

// Small CHOICE inside the record: { none NULL, count INTEGER (0..3), label IA5String (SIZE (1..8)),
// ..., more SEQUENCE OF INTEGER (0..255) }.
class Pick : public SAsnChoice {
public:
  Pick(unsigned tag = 0, int tagClass = 0) : SAsnChoice(tag, tagClass, 3, true, "none count label more ") {}
  Tools::SObject* Clone() const override { return new Pick(*this); }
  bool CreateAlternative() override {
    switch (tag) {
      case 0: choice = new SAsnNull(5, 0); return true;
      case 1: {
        auto* v = new SAsnInteger(2, 0);
        v->SetConstraintBounds(2, 0, 3);
        choice = v;
        return true;
      }
      case 2: {
        auto* v = new SAsnIA5String(18, 0);
        v->SetConstraintBounds(2, 1, 8);
        choice = v;
        return true;
      }
      case 3: choice = new ByteArray(16, 0); return true;
      default: return false;
    }
  }
};

// A record of every kind the PER stream codes:
//   flag BOOLEAN, small INTEGER (0..7), wide INTEGER (0..4294967295), plain INTEGER,
//   ranged INTEGER (0..16383, ...), above INTEGER (5..MAX) OPTIONAL [0], colour ENUMERATED
//   { red, green, blue, ... }, oid OBJECT IDENTIFIER, bits BIT STRING (SIZE (0..64)),
//   mask BIT STRING (SIZE (12)), digits IA5String (SIZE (1..128)) FROM ("0123456789#*,"),
//   name BMPString (SIZE (1..256)) OPTIONAL [1], number NumericString (SIZE (0..4)),
//   data OCTET STRING, addr OCTET STRING (SIZE (4)), cause OCTET STRING (SIZE (2..32)),
//   list SEQUENCE OF INTEGER (0..255) (SIZE (0..10)) OPTIONAL [2], pick Pick, real REAL OPTIONAL [3],
//   ..., note IA5String (SIZE (1..8)) [4] (present from construction), seen BOOLEAN [5]
class Record : public SAsnSequence {
public:
  enum OptionalField { e_above, e_name, e_list, e_real, e_note, e_seen };
  Record()
      : SAsnSequence(16, 0, 4, true, 2),
        colour(10, 0, 2, true, "red green blue "),
        mask(3, 0, 0),
        digits(18, 0),
        name(30, 0),
        number(18, 0),
        list(16, 0),
        pick(0, 0),
        note(18, 0),
        seen(false, 1, 0) {
    small.SetConstraintBounds(2, 0, 7);
    wide.SetConstraintBounds(2, 0, -1);
    ranged.SetConstraintBounds(3, 0, 16383);
    above.SetConstraintBounds(1, 5, AsnNoUpperBound);
    bits.SetSizeConstraint(2, 0, 64);
    mask.SetSizeConstraint(2, 12, 12);
    digits.SetConstraintBounds(2, 1, 128);
    digits.SetCharacterSet(2, "0123456789#*,");
    name.SetConstraintBounds(2, 1, 256);
    number.SetConstraintBounds(2, 0, 4);
    addr.SetSizeConstraint(2, 4, 4);
    cause.SetSizeConstraint(2, 2, 32);
    list.SetConstraintBounds(2, 0, 10);
    note.SetConstraintBounds(2, 1, 8);
    IncludeOptionalField(e_note);
  }
  Tools::SObject* Clone() const override { return new Record(*this); }
  bool Decode(SAsnStream& s) override {
    if (!DecodePreamble(s)) return false;
    if (!flag.Decode(s) || !small.Decode(s) || !wide.Decode(s) || !plain.Decode(s) || !ranged.Decode(s)) return false;
    if (HasOptionalField(e_above) && !above.Decode(s)) return false;
    if (!colour.Decode(s) || !oid.Decode(s) || !bits.Decode(s) || !mask.Decode(s) || !digits.Decode(s)) return false;
    if (HasOptionalField(e_name) && !name.Decode(s)) return false;
    if (!number.Decode(s) || !data.Decode(s) || !addr.Decode(s) || !cause.Decode(s)) return false;
    if (HasOptionalField(e_list) && !list.Decode(s)) return false;
    if (!pick.Decode(s)) return false;
    if (HasOptionalField(e_real) && !real.Decode(s)) return false;
    return DecodeKnownExtension(s, e_note, note) && DecodeKnownExtension(s, e_seen, seen) && DecodeUnknownExtensions(s);
  }
  void Encode(SAsnStream& s) const override {
    EncodePreamble(s);
    flag.Encode(s);
    small.Encode(s);
    wide.Encode(s);
    plain.Encode(s);
    ranged.Encode(s);
    if (HasOptionalField(e_above)) above.Encode(s);
    colour.Encode(s);
    oid.Encode(s);
    bits.Encode(s);
    mask.Encode(s);
    digits.Encode(s);
    if (HasOptionalField(e_name)) name.Encode(s);
    number.Encode(s);
    data.Encode(s);
    addr.Encode(s);
    cause.Encode(s);
    if (HasOptionalField(e_list)) list.Encode(s);
    pick.Encode(s);
    if (HasOptionalField(e_real)) real.Encode(s);
    EncodeKnownExtension(s, e_note, note);
    EncodeKnownExtension(s, e_seen, seen);
    EncodeUnknownExtensions(s);
  }

  // A value with every component set and present.
  static Record Sample() {
    Record r;
    r.flag.SetValue(true);
    r.small.SetValue(5);
    r.wide.SetValue(0xDEADBEEF);
    r.plain.SetValue(unsigned(-300));
    r.ranged.SetValue(1000);
    r.IncludeOptionalField(e_above);
    r.above.SetValue(700);
    r.colour.SetValue(2);
    r.oid = "0.0.8.2250.0.5";
    r.bits.SetSize(20);
    r.bits.SetBit(0);
    r.bits.SetBit(19);
    r.mask.SetBit(3);
    r.digits.SetValue("0301234#*");
    r.IncludeOptionalField(e_name);
    r.name = std::string("Zo\xC3\xAB");
    r.number.SetValue("12");
    r.data.SetString("octets of data");
    r.addr.SetUInt32(0x0100A8C0);
    r.cause.SetString("\x80\x90");
    r.IncludeOptionalField(e_list);
    r.list.SetSize(3);
    static_cast<SAsnInteger&>(r.list[2]).SetValue(200);
    r.pick.SetTag(2, 4);
    static_cast<SAsnIA5String&>(r.pick.GetObject()).SetValue("label");
    r.IncludeOptionalField(e_real);
    r.real.SetValue(-2.5);
    r.note.SetValue("hi");
    r.IncludeOptionalField(e_seen);
    r.seen.SetValue(true);
    return r;
  }

  SAsnBoolean flag{false, 1, 0};
  SAsnInteger small{2, 0};
  SAsnInteger wide{2, 0};
  SAsnInteger plain{2, 0};
  SAsnInteger ranged{2, 0};
  SAsnInteger above{2, 0};
  SAsnEnumeration colour;
  SAsnObjectId oid{6, 0};
  SAsnBitString bits{3, 0, 0};
  SAsnBitString mask;
  SAsnIA5String digits;
  SAsnBmpString name;
  SAsnNumericString number;
  SAsnOctetString data{4, 0};
  SAsnOctetString addr{4, 0};
  SAsnOctetString cause{4, 0};
  ByteArray list;
  Pick pick;
  SAsnReal real{9, 0, 0.0};
  SAsnIA5String note;
  SAsnBoolean seen;
};

// Encodes a value into a completed aligned-PER buffer.
inline std::vector<unsigned char> EncodePer(const SAsnObject& value) {
  SPerStream stream;
  value.Encode(stream);
  stream.CompleteEncoding();
  return std::vector<unsigned char>(stream.begin(), stream.end());
}

inline std::vector<unsigned char> EncodeBer(const SAsnObject& value) {
  SBerStream stream;
  value.Encode(stream);
  stream.CompleteEncoding();
  return std::vector<unsigned char>(stream.begin(), stream.end());
}

inline std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  int high = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<unsigned char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string ToHex(const std::vector<unsigned char>& octets) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < octets.size(); ++i) {
    if (i) text += ' ';
    text += digits[octets[i] >> 4];
    text += digits[octets[i] & 15];
  }
  return text;
}

// A byte channel over memory: reads hand out at most `chunk` bytes at a time; writes append.
class MemoryChannel : public Tools::SChannel {
public:
  explicit MemoryChannel(std::vector<unsigned char> input = {}, size_t chunk = SIZE_MAX)
      : input(std::move(input)), chunk(chunk ? chunk : 1) {}
  bool IsOpen() const override { return true; }
  bool Read(void* buffer, int length) override {
    const size_t n = std::min({size_t(length < 0 ? 0 : length), chunk, input.size() - at});
    if (n) std::memcpy(buffer, input.data() + at, n);
    at += n;
    lastReadCount = int(n);
    return n > 0;
  }
  bool Write(const void* data, int length) override {
    const auto* p = static_cast<const unsigned char*>(data);
    output.insert(output.end(), p, p + length);
    lastWriteCount = length;
    return true;
  }
  size_t Consumed() const { return at; }

  std::vector<unsigned char> input;
  std::vector<unsigned char> output;

private:
  size_t chunk;
  size_t at = 0;
};

// Runs the function on a thread with a stack of 256 KiB (a decode must never need more) and waits.
inline bool OnSmallStack(const std::function<void()>& body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_t thread;
  auto* call = new std::function<void()>(body);
  const int created = pthread_create(
      &thread, &attributes,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      },
      call);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    delete call;
    return false;
  }
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace AsnTest
