// Aligned PER beyond the single vectors: whole values through both directions, the refusals of the
// hardened decoder and encoder, copies, comparison and the printed forms of constructed values.
#include "AsnTestTypes.h"

#include "velklib/StandardAssert.h"
#include "velklib/ThreadPool.h"
#include "velklib/TraceUtil.h"

#include <gtest/gtest.h>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

using namespace AsnTest;

namespace {

struct Outcome {
  bool ok;
  size_t offset;
  std::string reason;
};

Outcome Decode(SAsnObject& value, const std::vector<unsigned char>& octets) {
  SPerStream s(octets);
  const bool ok = value.Decode(s);
  return {ok, s.GetErrorOffset(), s.GetErrorReason()};
}

}  // namespace

TEST(AsnPer, RecordOfEveryKindReadsBackAndEncodesTheSameOctets) {
  const Record sample = Record::Sample();
  const auto octets = EncodePer(sample);
  Record back;
  ASSERT_TRUE(Decode(back, octets).ok);
  EXPECT_EQ(EncodePer(back), octets);
  EXPECT_TRUE(back.flag.GetValue());
  EXPECT_EQ(back.small.GetValue(), 5u);
  EXPECT_EQ(back.wide.GetValue(), 0xDEADBEEFu);
  EXPECT_EQ(back.plain.GetSignedValue(), -300);
  EXPECT_EQ(back.ranged.GetValue(), 1000u);
  EXPECT_EQ(back.above.GetValue(), 700u);
  EXPECT_EQ(back.colour.GetValue(), 2u);
  EXPECT_TRUE(back.oid == "0.0.8.2250.0.5");
  EXPECT_EQ(back.bits.GetSize(), 20u);
  EXPECT_TRUE(back.bits.GetBit(19));
  EXPECT_TRUE(back.mask.GetBit(3));
  EXPECT_EQ(back.digits.GetValue(), "0301234#*");
  EXPECT_EQ(back.name.GetAsString(), "Zo\xC3\xAB");
  EXPECT_EQ(back.number.GetValue(), "12");
  EXPECT_EQ(back.data.GetAsString(), "octets of data");
  EXPECT_EQ(back.addr.GetUInt32(), 0x0100A8C0u);
  EXPECT_EQ(back.cause.GetSize(), 2u);
  ASSERT_EQ(back.list.GetSize(), 3u);
  EXPECT_EQ(static_cast<SAsnInteger&>(back.list[2]).GetValue(), 200u);
  EXPECT_EQ(back.pick.GetAsIA5String().GetValue(), "label");
  EXPECT_EQ(back.real.GetValue(), -2.5);
  EXPECT_EQ(back.note.GetValue(), "hi");
  EXPECT_TRUE(back.HasOptionalField(Record::e_seen));
  EXPECT_TRUE(back.seen.GetValue());

}

TEST(AsnPer, TheShapesOfRealPdusCodeAsTheirStandardsSay) {
  const MultimediaSystemControlMessage pdu = MasterSlavePdu(50, 0x123456);
  EXPECT_EQ(ToHex(EncodePer(pdu)), "01 00 32 80 12 34 56");

  RasMessage ras;
  ras.SetTag(7, 4);
  static_cast<UnregistrationConfirm&>(ras.GetObject()).requestSeqNum.SetValue(42);
  EXPECT_EQ(ToHex(EncodePer(ras)), "1C 00 29");

  std::ostringstream out;
  out.precision(2);
  pdu.PrintOn(out);
  EXPECT_EQ(out.str(), "request masterSlaveDetermination {\n~  }");
}

TEST(AsnPer, TheDecoderRefusesWhatItCannotHoldAndSaysWhere) {
  struct Case {
    const char* what;
    std::function<SAsnObject*()> make;
    const char* hex;
    size_t offset;
    const char* reason;
  };
  const Case cases[] = {
      {"constrained number above its bound",
       [] {
         auto* i = new SAsnInteger(2, 0);
         i->SetConstraintBounds(2, 0, 4);
         return i;
       },
       "E0", 0, "constrained number above its upper bound"},
      {"CHOICE root index beyond the alternatives", [] { return new IntChoice(5, false, 5); }, "E0", 0,
       "constrained number above its upper bound"},
      {"ENUMERATED beyond its root", [] { return new SAsnEnumeration(10, 0, 2, false, 0u); }, "C0", 0,
       "constrained number above its upper bound"},
      {"known addition that runs past its window",
       [] {
         auto* s = new FlagSequence(0, true, 1);
         s->extras[0]->SetConstraintBounds(2, 0, 65535);
         return s;
       },
       "80 80 01 12 34", 3, "end of data inside a field"},
      {"extension map longer than the data", [] { return new FlagSequence(0, true, 1); }, "BF", 1,
       "extension map longer than the data"},
      {"IA5 character index beyond its alphabet",
       [] {
         auto* d = new SAsnIA5String(18, 0);
         d->SetConstraintBounds(2, 1, 128);
         d->SetCharacterSet(2, "0123456789#*,");
         return d;
       },
       "00 F0", 1, "character index beyond the permitted alphabet"},
      {"BMP character beyond its range",
       [] {
         auto* b = new SAsnBmpString(30, 0);
         b->SetConstraintBounds(2, 1, 8);
         b->SetCharacterRange(2, 0x30, 0x39);
         return b;
       },
       "00 F0", 1, "character beyond the permitted range"},
      {"OBJECT IDENTIFIER subidentifier above 2^32 - 1", [] { return new SAsnObjectId(6, 0); },
       "06 00 90 80 80 80 00", 7, "object identifier subidentifier above 2^32 - 1"},
      {"fragmented length", [] { return new SAsnOctetString(4, 0); }, "C1 00", 1, "fragmented length"},
      {"octet string longer than the data", [] { return new SAsnOctetString(4, 0); }, "BF FF 00", 2,
       "octets run past the end of the data"},
      {"REAL whose count runs past the data", [] { return new SAsnReal(9, 0, 0.0); }, "05 80", 1,
       "octets run past the end of the data"},
      {"unconstrained INTEGER of 5 octets", [] { return new SAsnInteger(2, 0); }, "05 01 02 03 04 05", 1,
       "integer of more than 4 octets"},
      {"empty unknown CHOICE addition", [] { return new IntChoice(2, true, 2); }, "80 00", 2, "empty choice extension"},
      {"CHOICE addition whose open type runs past the data", [] { return new IntChoice(2, true, 3); }, "80 05 01", 2,
       "open type runs past the end of the data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<SAsnObject> value(c.make());
    const Outcome o = Decode(*value, FromHex(c.hex));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.offset, c.offset);
    EXPECT_STREQ(o.reason.c_str(), c.reason);
  }
}

TEST(AsnPer, DecodingReplacesWhatTheValueHeldBefore) {
  // A value that already keeps unknown additions reads every addition of the next message.
  FlagSequence s(0, true, 1);
  ASSERT_TRUE(Decode(s, FromHex("83 B0 01 05 01 AA 02 BB CC")).ok);
  ASSERT_TRUE(Decode(s, FromHex("82 60 01 AA 01 DD")).ok);
  ASSERT_EQ(s.GetKeptAdditions().size(), 2u);
  EXPECT_EQ(static_cast<SAsnOctetString*>(s.GetKeptAdditions()[1])->GetAsString(), "\xDD");
  EXPECT_EQ(ToHex(EncodePer(s)), "82 60 01 AA 01 DD");
  // Without additions the next message leaves none behind.
  ASSERT_TRUE(Decode(s, FromHex("00")).ok);
  EXPECT_TRUE(s.GetKeptAdditions().empty());
  EXPECT_FALSE(s.HasOptionalField(0));
  // A CHOICE drops its old alternative even when the new one fails.
  IntChoice c(3, false, 2);
  ASSERT_TRUE(Decode(c, FromHex("40 07")).ok);
  EXPECT_FALSE(Decode(c, FromHex("80")).ok);
  EXPECT_EQ(c.GetObjectPtr(), nullptr);
}

TEST(AsnPer, TheEncoderNeverWritesAFieldItCannotCarry) {
  struct Case {
    const char* what;
    std::function<SAsnObject*()> make;
    const char* reason;
  };
  const Case cases[] = {
      {"string longer than its SIZE",
       [] {
         auto* d = new SAsnIA5String(18, 0);
         d->SetConstraintBounds(2, 1, 4);
         d->SetValue("12345");
         return d;
       },
       "size outside its constraint"},
      {"empty string under SIZE (1..n)",
       [] {
         auto* o = new SAsnOctetString(4, 0);
         o->SetSizeConstraint(2, 1, 16);
         return o;
       },
       "size outside its constraint"},
      {"list above its bound",
       [] {
         auto* a = new ByteArray();
         a->SetConstraintBounds(2, 0, 2);
         a->SetSize(3);
         return a;
       },
       "size outside its constraint"},
      {"unconstrained length of 16384",
       [] {
         auto* o = new SAsnOctetString(4, 0);
         o->SetString(std::string(16384, 'x'));
         return o;
       },
       "length of 16384 or more"},
      {"CHOICE with nothing chosen", [] {
         auto* c = new IntChoice(3, false, 3);
         c->SetTag(SAsnChoice::NoIndex, 4);
         return c;
       }, "choice without a chosen alternative"},
      {"ENUMERATED beyond a root without ...", [] { return new SAsnEnumeration(10, 0, 2, false, 7u); },
       "number above its upper bound"},
      {"an addition that cannot be carried inside its open type",
       [] {
         auto* r = new Record();
         r->oid.SetValue("0.0.8.2250");
         r->note.SetValue("123456789");
         return r;
       },
       "size outside its constraint"},
      // An object identifier has at least two arcs; fewer would go out as an empty field.
      {"OBJECT IDENTIFIER without arcs", [] { return new SAsnObjectId(6, 0); }, "object identifier of fewer than two arcs"},
      {"OBJECT IDENTIFIER of one arc",
       [] {
         auto* o = new SAsnObjectId(6, 0);
         o->SetValue("1");
         return o;
       },
       "object identifier of fewer than two arcs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<SAsnObject> value(c.make());
    SPerStream s;
    value->Encode(s);
    EXPECT_FALSE(s.CompleteEncoding());
    EXPECT_STREQ(s.GetErrorReason(), c.reason);
    // Framed output: nothing reaches the channel.
    SPerStream framed;
    value->Encode(framed);
    MemoryChannel channel;
    EXPECT_FALSE(framed.Write(channel));
    EXPECT_TRUE(channel.output.empty());
  }
}

TEST(AsnPer, SubTypesTravelAsOctetStrings) {
  MasterSlaveDetermination msd;
  msd.terminalType.SetValue(60);
  msd.statusDeterminationNumber.SetValue(7);
  SAsnOctetString carrier;
  ASSERT_TRUE(carrier.EncodeSubType(msd));
  EXPECT_EQ(ToHex(carrier.GetValue()), "00 3C 00 07");
  MasterSlaveDetermination back;
  ASSERT_TRUE(carrier.DecodeSubType(back));
  EXPECT_EQ(back.terminalType.GetValue(), 60u);
  EXPECT_EQ(back.statusDeterminationNumber.GetValue(), 7u);
}

TEST(AsnPer, CopiesAreDeepAndCompareAsTheRuntimeDefines) {
  Record a = Record::Sample();
  std::unique_ptr<Record> b(static_cast<Record*>(a.Clone()));
  static_cast<SAsnIA5String&>(b->pick.GetObject()).SetValue("other");
  static_cast<SAsnInteger&>(b->list[0]).SetValue(9);
  EXPECT_EQ(a.pick.GetAsIA5String().GetValue(), "label");
  EXPECT_EQ(static_cast<SAsnInteger&>(a.list[0]).GetValue(), 0u);
  Pick assigned;
  assigned = a.pick;
  assigned = assigned;
  EXPECT_EQ(assigned.GetAsIA5String().GetValue(), "label");
  // A value assigned from a value inside it.
  Nest nest;
  nest.SetTag(1, 4);
  static_cast<Nest&>(nest.GetObject()).SetTag(0, 4);
  nest = static_cast<Nest&>(nest.GetObject());
  EXPECT_EQ(nest.GetTag(), 0u);
  EXPECT_EQ(nest.GetObject().GetTypeName(), "Null");
  ArrayOf<ByteArray> lists;
  lists.SetSize(1);
  static_cast<ByteArray&>(lists[0]).SetSize(2);
  static_cast<SAsnArray&>(lists) = static_cast<SAsnArray&>(lists[0]);
  EXPECT_EQ(lists.GetSize(), 2u);

  SAsnOctetString x, y, longer;
  x.SetString("ab");
  y.SetString("ac");
  longer.SetString("abc");
  EXPECT_EQ(x.Compare(x), 0);
  EXPECT_EQ(x.Compare(y), -1);
  EXPECT_EQ(longer.Compare(x), 1);
  EXPECT_EQ(x.Compare(longer), -1);
  EXPECT_THROW(x.Compare(SAsnNull()), std::bad_cast);
  // Other leaf values compare by class alone.
  EXPECT_EQ(SAsnInteger(2, 0, 1).Compare(SAsnInteger(2, 0, 2)), 0);
  EXPECT_THROW(a.list.GetAt(3), std::out_of_range);
}

TEST(AsnPer, ConstructedValuesPrintOneTraceEntryIndentedByPrecision) {
  ByteArray list;
  list.SetSize(2);
  static_cast<SAsnInteger&>(list[1]).SetValue(7);
  Pick nothing;
  Pick unnamed;
  unnamed.SetTag(9, 4);
  IntChoice uninitialised(2, false, 2);
  uninitialised.SetTag(SAsnChoice::NoIndex, 4);
  struct Outer : SAsnChoice {
    Outer() : SAsnChoice(0, 0, 8, false, "") {}
    bool CreateAlternative() override {
      choice = new Pick(0, 0);
      return true;
    }
  } outer;
  outer.SetTag(5, 4);
  SAsnOctetString data;
  data.SetString(std::string("0123456789abcdefXY\x01", 19));
  SAsnOctetString guid;
  guid.SetSizeConstraint(2, 16, 16);
  guid.SetString(std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16));
  SAsnBmpString name;
  name = std::string("Alice");

  const struct {
    const SAsnObject& value;
    int precision;
    std::string text;
  } cases[] = {
      {list, 2, "2 entries {\n~    [0]=0\n~    [1]=7\n~  }"},
      {nothing, 0, "none (0)"},
      {unnamed, 0, "<9> (0)"},
      {uninitialised, 0, "<uninitialised> (0)"},
      {outer, 0, "class SAsnObject *-><5> <5> (0)"},
      {data, 0,
       " 19 octets {\n~  30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66   0123456789abcdef\n"
       "~  58 59 01" + std::string(42, ' ') + "XY \n~}"},
      {guid, 0, "0f:0e:0d:0c:0b:0a:09:08.07.06.05-04-03-02-01-00"},
      {name, 0, " 5 characters {\n~  0041 006c 0069 0063 0065" + std::string(18, ' ') + "Alice\n~}"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    out.precision(c.precision);
    c.value.PrintOn(out);
    EXPECT_EQ(out.str(), c.text);
  }
}

TEST(AsnPer, PermittedAlphabetsFilterValuesAndNarrowTheCharacters) {
  SAsnBmpString bmp;
  bmp.SetConstraintBounds(2, 1, 4);
  bmp = std::string("AXB");
  bmp.SetCharacterSet(2, "ABC");  // filters the value already there
  EXPECT_EQ(bmp.GetAsString(), "AB");
  EXPECT_EQ(bmp.GetAlignedWidth(), 2u);
  const auto octets = EncodePer(bmp);
  EXPECT_EQ(ToHex(octets), "44");
  SAsnBmpString back = bmp;
  back = std::string("C");
  SPerStream s(octets);
  ASSERT_TRUE(back.Decode(s));
  EXPECT_EQ(back.GetAsString(), "AB");

  SAsnBmpString digits;
  digits.SetCharacterRange(2, '0', '9');
  digits = std::string("a1b2");
  EXPECT_EQ(digits.GetAsString(), "12");
  EXPECT_EQ(digits.GetUnalignedWidth(), 4u);

  SAsnPrintableString letters(19, 0);
  letters.SetCharacterRange(2, 'a', 'f');
  letters.SetValue("cafe babe!");
  EXPECT_EQ(letters.GetValue(), "cafebabe");
  EXPECT_EQ(letters.GetUnalignedWidth(), 3u);
  try {
    letters.SetCharacterRange(2, 'a', 300);
    ADD_FAILURE() << "a range beyond 255 was taken";
  } catch (Tools::SStandardAssertMessage m) {
    EXPECT_EQ(m, Tools::StandardAssertBadArgument);
  }
  letters.SetCharacterSet(0, nullptr);
  EXPECT_TRUE(letters.GetPermittedAlphabet().empty());
}

namespace {

// An extendable CHOICE: root NULL, then the extension alternatives NULL (1) and OCTET STRING (2).
class OpenChoice : public SAsnChoice {
public:
  OpenChoice() : SAsnChoice(0, 0, 1, true, "root empty octets ") {}
  Tools::SObject* Clone() const override { return new OpenChoice(*this); }
  bool CreateAlternative() override {
    if (tag > 2) return false;
    choice = tag == 2 ? static_cast<SAsnObject*>(new SAsnOctetString(4, 0)) : new SAsnNull();
    return true;
  }
};

}  // namespace

TEST(AsnPer, OpenTypesTakeTheLengthTheirContentsNeed) {
  struct Case {
    unsigned alternative;
    size_t octets;     // of the OCTET STRING alternative
    const char* head;  // the encoding's first octets
    size_t size;       // and its whole size
  };
  const Case cases[] = {
      {1, 0, "80 01 00", 3},            // an empty value is one zero octet
      {2, 0, "81 01 00", 3},            // an empty OCTET STRING: its length octet only
      {2, 126, "81 7F 7E 00", 129},     // 127 octets: the one-octet length
      {2, 127, "81 80 80 7F 00", 131},  // 128 octets: the two-octet length moves the contents
      {2, 300, "81 81 2E 81 2C 00", 305},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.octets);
    OpenChoice value;
    value.SetTag(c.alternative, 4);
    if (c.alternative == 2)
      static_cast<SAsnOctetString&>(value.GetObject()).SetValue(std::vector<unsigned char>(c.octets, 0));
    const std::vector<unsigned char> octets = EncodePer(value);
    const std::string head = c.head;
    EXPECT_EQ(ToHex(octets).substr(0, head.size()), head);
    EXPECT_EQ(octets.size(), c.size);
    OpenChoice back;
    ASSERT_TRUE(Decode(back, octets).ok);
    EXPECT_EQ(back.GetTag(), c.alternative);
    EXPECT_EQ(EncodePer(back), octets);
  }
  // Behind a partial octet, and after a failure inside it nothing of the value stays.
  SPerStream s;
  s.WriteBits(5, 3);
  OpenChoice value;
  value.SetTag(2, 4);
  static_cast<SAsnOctetString&>(value.GetObject()).SetValue(std::vector<unsigned char>(2, 0xAB));
  s.EncodeOpenType(&value);
  ASSERT_TRUE(s.CompleteEncoding());
  EXPECT_EQ(ToHex(s), "A0 05 81 03 02 AB AB");
  SPerStream failing;
  failing.WriteBits(5, 3);
  OpenChoice empty;
  empty.SetTag(SAsnChoice::NoIndex, 4);
  failing.EncodeOpenType(&empty);
  EXPECT_FALSE(failing.CompleteEncoding());
  EXPECT_STREQ(failing.GetErrorReason(), "choice without a chosen alternative");
  EXPECT_EQ(failing.GetErrorOffset(), 0u);
  EXPECT_EQ(ToHex(failing), "A0");
}

TEST(AsnPer, BitStringsKeepTheirBitsBeyondTheInlineOctets) {
  SAsnBitString bits(3, 0, 10);
  bits.SetBit(0);
  bits.SetBit(9);
  bits.SetSize(100);  // leaves the value's own octets
  EXPECT_TRUE(bits.GetBit(0));
  EXPECT_TRUE(bits.GetBit(9));
  for (unsigned i = 10; i < 100; ++i) ASSERT_FALSE(bits.GetBit(i)) << i;
  bits.SetBit(99);
  SAsnBitString copy(bits);
  SAsnBitString assigned;
  assigned = bits;
  bits.ClearBit(99);
  EXPECT_TRUE(copy.GetBit(99));
  EXPECT_TRUE(assigned.GetBit(99));
  EXPECT_FALSE(bits.GetBit(99));
  // Shrunk and grown again, the bits past the short count come back 0.
  copy.SetSize(5);
  copy.SetSize(100);
  EXPECT_TRUE(copy.GetBit(0));
  EXPECT_FALSE(copy.GetBit(9));
  EXPECT_FALSE(copy.GetBit(99));
  EXPECT_EQ(copy.GetOctets().size(), 13u);
  // 100 bits: a length, then 13 aligned octets; read back into a value that held other bits.
  const std::vector<unsigned char> octets = EncodePer(assigned);
  EXPECT_EQ(ToHex(octets), "64 80 40 00 00 00 00 00 00 00 00 00 00 10");
  SAsnBitString back(3, 0, 3);
  back.SetBit(2);
  ASSERT_TRUE(Decode(back, octets).ok);
  EXPECT_EQ(back.GetSize(), 100u);
  EXPECT_EQ(EncodePer(back), octets);
}

namespace {

// An octet string, an IA5 string and a BMP string of the texts and a list of `listSize` booleans,
// encoded one after the other.
std::vector<unsigned char> EncodeFourValues(const std::string& octetsText, const std::string& ia5Text,
                                            const std::string& bmpText, size_t listSize) {
  SAsnOctetString octets;
  octets.SetString(octetsText);
  SAsnIA5String ia5;
  ia5.SetString(ia5Text);
  SAsnBmpString bmp;
  bmp.SetValue(bmpText);
  ArrayOf<SAsnBoolean> list;
  list.SetSize(listSize);
  SPerStream out;
  octets.Encode(out);
  ia5.Encode(out);
  bmp.Encode(out);
  list.Encode(out);
  EXPECT_TRUE(out.CompleteEncoding());
  return std::vector<unsigned char>(out.begin(), out.end());
}

}  // namespace

// Freed values' octets, characters, element arrays and stream buffers are used again by the next
// values on the thread: every size after every other, each value shows only what it decoded; the same
// when the thread gave what it kept back in between.
TEST(AsnPer, StorageOfFreedValuesServesTheNextOnesWithTheirOwnContents) {
  // (16,000 wide characters are 32,000 octets, the stream of the largest beyond what a thread keeps)
  const size_t sizes[] = {1, 3, 7, 8, 15, 16, 17, 100, 300, 5000, 16000};
  auto text = [](size_t n, char first) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t.push_back(char(first + i % 23));
    return t;
  };
  for (bool release : {false, true})
  for (size_t previous : sizes) {
    for (size_t n : sizes) {
      SCOPED_TRACE(std::to_string(previous) + " then " + std::to_string(n) + (release ? ", released between" : ""));
      std::vector<std::vector<unsigned char>> encoded;
      for (size_t size : {previous, n})
        encoded.push_back(EncodeFourValues(text(size, 'a'), text(size, 'A'), text(size, '0'), std::min<size_t>(size, 300)));
      // The first value decodes and goes, the second comes into what it left.
      for (size_t i = 0; i < 2; ++i) {
        const size_t size = i == 0 ? previous : n;
        if (i == 1 && release) SAsnObject::ReleaseThreadStorage();
        SPerStream in(encoded[i]);
        SAsnOctetString octets;
        SAsnIA5String ia5;
        SAsnBmpString bmp;
        ArrayOf<SAsnBoolean> list;
        ASSERT_TRUE(octets.Decode(in) && ia5.Decode(in) && bmp.Decode(in) && list.Decode(in));
        EXPECT_EQ(octets.GetAsString(), text(size, 'a'));
        EXPECT_EQ(ia5.GetValue(), text(size, 'A'));
        EXPECT_EQ(bmp.GetAsString(), text(size, '0'));
        EXPECT_EQ(list.GetSize(), std::min<size_t>(size, 300));
        SPerStream again;
        octets.Encode(again);
        ia5.Encode(again);
        bmp.Encode(again);
        list.Encode(again);
        ASSERT_TRUE(again.CompleteEncoding());
        EXPECT_TRUE(std::equal(again.begin(), again.end(), encoded[i].begin(), encoded[i].end()));
      }
    }
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// Without the sanitizer, the program counts what operator new hands out and gets back: the C
// library's own figures count the blocks its per-thread caches keep for reuse as in use.
namespace {
std::atomic<long> g_liveBytes{0};
}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  g_liveBytes.fetch_add(long(malloc_usable_size(block)), std::memory_order_relaxed);
  return block;
}
void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  g_liveBytes.fetch_sub(long(malloc_usable_size(block)), std::memory_order_relaxed);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
#endif

namespace {

// The bytes the program has allocated and not freed: the sanitizer's count, else our own.
long LiveHeap() {
#if defined(__SANITIZE_ADDRESS__)
  return long(__sanitizer_get_current_allocated_bytes());
#else
  return g_liveBytes.load();
#endif
}

class RunOnce : public Tools::SNotifierFunction {
public:
  explicit RunOnce(std::function<void()> run) : Tools::SNotifierFunction(nullptr), run(std::move(run)) {}
  void Notify(int, int) override { run(); }

private:
  std::function<void()> run;
};

}  // namespace

// What a thread keeps of freed values, and the lists that keep it, go back once it gives its storage
// back, on a call's signalling thread between messages and on a pool worker after each item: the
// thread then holds no more heap than before it coded anything. A thread that hands its storage over
// before a long wait leaves the blocks to the pool: they go once a worker has finished an item.
TEST(AsnPer, ThreadStorageGivenBackLeavesNothingOnTheHeap) {
  auto codeValues = [] {
    for (int round = 0; round < 3; ++round) {
      SPerStream in(EncodeFourValues(std::string(200, 'a'), std::string(100, 'b'), std::string(50, 'c'), 40));
      SAsnOctetString octetsBack;
      SAsnIA5String ia5Back;
      SAsnBmpString bmpBack;
      ArrayOf<SAsnBoolean> listBack;
      ASSERT_TRUE(octetsBack.Decode(in) && ia5Back.Decode(in) && bmpBack.Decode(in) && listBack.Decode(in));
    }
  };
  for (bool onPoolWorker : {false, true}) {
    SCOPED_TRACE(onPoolWorker ? "pool worker" : "thread of its own");
    long before = 0, kept = 0, after = 0;
    auto measured = [&] {
      before = LiveHeap();
      codeValues();
      kept = LiveHeap();
      if (!onPoolWorker) SAsnObject::ReleaseThreadStorage();
    };
    if (onPoolWorker) {
      Tools::SThreadPool pool(1, 1);
      std::promise<void> ran;
      ASSERT_TRUE(pool.QueueWorkItem(Tools::SNotifier(new RunOnce([&] {
        measured();
        ran.set_value();
      }))));
      ran.get_future().wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the worker has finished its item
      after = LiveHeap();
    } else {
      std::thread([&] {
        measured();
        after = LiveHeap();
      }).join();
    }
    EXPECT_GT(kept, before + 4000);  // the freed values and the lists were kept until then
    EXPECT_LE(after, before + 256);   // (the thread's registration of its storage's cleanup)
  }
  SCOPED_TRACE("handed over");
  Tools::SThreadPool pool(1, 1);
  auto runItem = [&] {
    std::promise<void> ran;
    ASSERT_TRUE(pool.QueueWorkItem(Tools::SNotifier(new RunOnce([&] { ran.set_value(); }))));
    ran.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the worker has finished its item
  };
  runItem();  // the worker is there before the reading
  long before = 0, handed = 0;
  std::thread([&] {
    before = LiveHeap();
    codeValues();
    SAsnObject::HandThreadStorageOver();
    handed = LiveHeap();
  }).join();
  EXPECT_GT(handed, before + 1000);  // the values' blocks wait for a worker
  runItem();
  EXPECT_LE(LiveHeap(), before + 256);
}
