// BER beyond the single vectors: a class written the way the generated BER classes are, CHOICE
// selection by tag, the refusals of the hardened decoder and reading elements from a channel.
#include "AsnTestTypes.h"

#include <gtest/gtest.h>

using namespace AsnTest;

namespace {

// SEQUENCE { amount INTEGER, currency [1] IMPLICIT IA5String, ... } coded component by component.
class ChargeInfo : public SAsnSequence {
public:
  ChargeInfo() : SAsnSequence(16, 0, 0, true, 0), amount(2, 0), currency(1, 2) {}
  Tools::SObject* Clone() const override { return new ChargeInfo(*this); }
  int GetContentLength() const override {
    return amount.GetEncodedLength() + currency.GetEncodedLength() + SAsnSequence::GetContentLength();
  }
  bool Decode(SAsnStream& s) override {
    return DecodePreamble(s) && DecodeKnownExtension(s, 0, amount) && DecodeKnownExtension(s, 1, currency) &&
           DecodeUnknownExtensions(s);
  }
  void Encode(SAsnStream& s) const override {
    EncodePreamble(s);
    EncodeKnownExtension(s, 0, amount);
    EncodeKnownExtension(s, 1, currency);
    EncodeUnknownExtensions(s);
  }

  SAsnInteger amount;
  SAsnIA5String currency;
};

// CHOICE { units INTEGER, [1] IMPLICIT IA5String } selected by the element's tag.
class Amount : public SAsnChoice {
public:
  Amount() : SAsnChoice(0, 0, 2, false, "") {}
  Tools::SObject* Clone() const override { return new Amount(*this); }
  bool CreateAlternative() override {
    if (tag == 2 && tagClass == AsnUniversal)
      choice = new SAsnInteger(2, 0);
    else if (tag == 1 && tagClass == AsnContextSpecific)
      choice = new SAsnIA5String(1, 2);
    else
      return false;
    return true;
  }
};

struct Outcome {
  bool ok;
  size_t offset;
  std::string reason;
};

Outcome Decode(SAsnObject& value, const std::string& hex) {
  const auto octets = FromHex(hex);
  SBerStream s(octets.data(), octets.size());
  const bool ok = value.Decode(s);
  return {ok, s.GetErrorOffset(), s.GetErrorReason()};
}

}  // namespace

TEST(AsnBer, ComponentsOfAWrittenClassAndTheRestKept) {
  ChargeInfo info;
  info.amount.SetValue(1500);
  info.currency.SetValue("EUR");
  const auto octets = EncodeBer(info);
  EXPECT_EQ(ToHex(octets), "30 09 02 02 05 DC 81 03 45 55 52");

  ChargeInfo back;
  ASSERT_TRUE(Decode(back, "30 0B 02 02 05 DC 81 03 45 55 52 05 00").ok);
  EXPECT_EQ(back.amount.GetValue(), 1500u);
  EXPECT_EQ(back.currency.GetValue(), "EUR");
  ASSERT_EQ(back.GetKeptAdditions().size(), 1u);
  EXPECT_EQ(back.GetKeptAdditions()[0]->GetTypeName(), "Null");
  EXPECT_EQ(ToHex(EncodeBer(back)), "30 0B 02 02 05 DC 81 03 45 55 52 05 00");

  const Outcome missing = Decode(back, "30 04 02 02 05 DC");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.reason, "component missing");
  // A component may not reach beyond its SEQUENCE's contents, even where the data go on.
  const Outcome overrun = Decode(back, "30 04 02 02 05 DC 81 03 45 55 52");
  EXPECT_FALSE(overrun.ok);
  EXPECT_EQ(overrun.reason, "component missing");
  const Outcome inner = Decode(back, "30 05 02 05 00 00 00 00 01");
  EXPECT_FALSE(inner.ok);
  EXPECT_EQ(inner.reason, "contents run past the end of the data");
  EXPECT_EQ(Decode(back, "31 00").reason, "unexpected tag");
}

TEST(AsnBer, AChoiceIsSelectedByTheTagThatComes) {
  Amount a;
  ASSERT_TRUE(Decode(a, "02 01 05").ok);
  EXPECT_EQ(a.GetAsInteger().GetValue(), 5u);
  ASSERT_TRUE(Decode(a, "81 02 41 42").ok);
  EXPECT_EQ(a.GetAsIA5String().GetValue(), "AB");
  EXPECT_EQ(ToHex(EncodeBer(a)), "81 02 41 42");
  // A tag that names no alternative: nothing chosen, nothing read.
  const auto octets = FromHex("04 00");
  SBerStream s(octets.data(), octets.size());
  EXPECT_TRUE(a.Decode(s));
  EXPECT_EQ(a.GetObjectPtr(), nullptr);
  EXPECT_EQ(s.GetPosition(), 0u);
}

TEST(AsnBer, AnObjectIdentifierOfFewerThanTwoArcsIsNotEncoded) {
  for (const char* text : {"", "2"}) {
    SCOPED_TRACE(text);
    SAsnObjectId id;
    id.SetValue(text);
    SBerStream s;
    id.Encode(s);
    EXPECT_FALSE(s.CompleteEncoding());
    EXPECT_STREQ(s.GetErrorReason(), "object identifier of fewer than two arcs");
  }
  SAsnObjectId two;
  two.SetValue("2.999");
  EXPECT_EQ(ToHex(EncodeBer(two)), "06 02 88 37");
}

TEST(AsnBer, TheDecoderRefusesWhatItCannotHold) {
  struct Case {
    const char* what;
    std::function<SAsnObject*()> make;
    const char* hex;
    const char* reason;
  };
  const Case cases[] = {
      {"length of 4 octets beyond the data", [] { return new SAsnOctetString(); }, "04 84 FF FF FF FF",
       "contents run past the end of the data"},
      {"length of 5 octets", [] { return new SAsnOctetString(); }, "04 85 01 00 00 00 00", "length above 2^32 - 1"},
      {"long length cut short", [] { return new SAsnOctetString(); }, "04 82 01", "end of data inside a length"},
      {"tag above 2^32 - 1", [] { return new SAsnNull(5, 0); }, "1F 90 80 80 80 00 00", "tag number above 2^32 - 1"},
      {"INTEGER of 5 octets", [] { return new SAsnInteger(); }, "02 05 01 02 03 04 05", "integer of more than 4 octets"},
      {"INTEGER of 2^32 into a signed value", [] { return new SAsnInteger(); }, "02 05 00 FF FF FF FF",
       "integer of more than 4 octets"},
      {"INTEGER without octets", [] { return new SAsnInteger(); }, "02 00", "integer without octets"},
      {"ENUMERATED of 5 octets", [] { return new SAsnEnumeration(10, 0, 9, false, 0u); }, "0A 05 7F FF FF FF FF",
       "integer of more than 4 octets"},
      {"BIT STRING with 8 unused bits", [] { return new SAsnBitString(); }, "03 02 08 00", "malformed bit string"},
      {"BIT STRING without octets", [] { return new SAsnBitString(); }, "03 00", "bit string without octets"},
      {"BMPString of an odd length", [] { return new SAsnBmpString(30, 0); }, "1E 03 00 41 00",
       "BMP string of an odd number of octets"},
      {"OBJECT IDENTIFIER subidentifier above 2^32 - 1", [] { return new SAsnObjectId(); },
       "06 06 2B 90 80 80 80 00", "object identifier subidentifier above 2^32 - 1"},
      {"OBJECT IDENTIFIER that ends inside a subidentifier", [] { return new SAsnObjectId(); }, "06 02 2B 81",
       "object identifier subidentifier runs past its length"},
      {"OBJECT IDENTIFIER without octets", [] { return new SAsnObjectId(); }, "06 00",
       "object identifier without subidentifiers"},
      {"REAL of a reserved form", [] { return new SAsnReal(); }, "09 01 44", "malformed real"},
      {"another element than the value's", [] { return new SAsnBoolean(); }, "02 01 00", "unexpected tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<SAsnObject> value(c.make());
    const Outcome o = Decode(*value, c.hex);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.reason, c.reason);
  }
  // An unsigned value takes 2^32 - 1 behind its zero octet, and encodes it the same way.
  SAsnInteger wide(2, 0);
  wide.SetConstraintBounds(2, 0, -1);
  ASSERT_TRUE(Decode(wide, "02 05 00 FF FF FF FF").ok);
  EXPECT_EQ(wide.GetValue(), 0xFFFFFFFFu);
  EXPECT_EQ(ToHex(EncodeBer(wide)), "02 05 00 FF FF FF FF");
}

TEST(AsnBer, ElementsAndListsComeWholeFromAChannel) {
  std::vector<unsigned char> element = FromHex("30 82 01 04");
  for (int i = 0; i < 65; ++i) {
    const auto item = FromHex("02 02 01 00");
    element.insert(element.end(), item.begin(), item.end());
  }
  element.push_back(0x05);  // the start of the next element stays unread
  MemoryChannel channel(element, 7);
  SBerStream s;
  ASSERT_TRUE(s.Read(channel));
  EXPECT_EQ(s.size(), 264u);
  EXPECT_EQ(channel.Consumed(), 264u);
  ArrayOf<SAsnInteger> list;
  ASSERT_TRUE(list.Decode(s));
  ASSERT_EQ(list.GetSize(), 65u);
  EXPECT_EQ(static_cast<SAsnInteger&>(list[64]).GetValue(), 256u);
  EXPECT_EQ(EncodeBer(list), std::vector<unsigned char>(element.begin(), element.end() - 1));

  MemoryChannel cut(FromHex("04 05 01 02"));
  SBerStream t;
  EXPECT_FALSE(t.Read(cut));
  EXPECT_STREQ(t.GetErrorReason(), "element ends early");
  MemoryChannel huge(FromHex("04 85 01 00 00 00 00"));
  EXPECT_FALSE(t.Read(huge));
  EXPECT_STREQ(t.GetErrorReason(), "length above 2^32 - 1");
}
