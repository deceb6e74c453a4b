// The generator on a module holding every construct it takes: what each constructor builds and a
// fully filled value through aligned PER and back; a second module that imports its types; a module
// coded with BER, whose CHOICE types select by tag number.
#include "asn/ConstructsBer.h"
#include "asn/ConstructsUse.h"

#include "AsnTestTypes.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> Encode(const SAsnObject& value) {
  SPerStream s;
  value.Encode(s);
  EXPECT_TRUE(s.CompleteEncoding()) << s.GetErrorReason();
  return std::vector<unsigned char>(s.begin(), s.end());
}

std::string Print(const SAsnObject& value) {
  std::ostringstream out;
  out.precision(0);
  value.PrintOn(out);
  return out.str();
}

TEST(AsnGenConstructs, ConstructorsBuildTagsBoundsAndPresence) {
  Constructs_Record r(16, 0);
  struct Member {
    const char* name;
    const SAsnObject& value;
    unsigned tag;
  } members[] = {
      {"flag", r.flag, 1},     {"mask", r.mask, 3},     {"name", r.name, 30},   {"digits", r.digits, 22},
      {"keys", r.keys, 18},    {"text", r.text, 18},    {"level", r.level, 2},  {"offset", r.offset, 2},
      {"colour", r.colour, 10}, {"id", r.id, 6},        {"blobs", r.blobs, 16}, {"words", r.words, 16},
      {"members", r.members, 17}, {"extra", r.extra, 5}, {"stamp", r.stamp, 2}, {"note", r.note, 22},
      {"flavour", r.flavour, 0},
  };
  for (const Member& m : members) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(m.value.GetTag(), m.tag);
    EXPECT_EQ(m.value.GetTagClass(), 0);
  }
  EXPECT_EQ(r.mask.GetSize(), 32u);             // SIZE (32) sized at once
  EXPECT_EQ(r.members.GetSize(), 1u);           // SET SIZE (1..3): one element
  EXPECT_EQ(r.words.GetSize(), 0u);
  EXPECT_EQ(r.offset.GetSignedValue(), 0);
  EXPECT_EQ(r.stamp.GetValue(), 0u);
  EXPECT_TRUE(r.level.IsExtendable());
  EXPECT_EQ(r.GetOptionalCount(), 3u);
  EXPECT_EQ(r.GetKnownAdditionCount(), 4u);
  // Root optionals 0..2 and "extra" 3 start absent; stamp (4) and flavour (6) are present, note (5)
  // inside the version bracket is optional.
  const bool present[] = {false, false, false, false, true, false, true};
  const SAsnSequence& presence = r;
  for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(presence.HasOptionalField(i), present[i]) << i;

  r.keys.SetValue("12a*3");  // FROM: characters outside the alphabet are dropped
  EXPECT_EQ(r.keys.GetValue(), "123");
  r.digits.SetValue("555,1#");
  EXPECT_EQ(r.digits.GetValue(), "555,1#");

  Constructs_Tagged tagged(16, 0);
  EXPECT_EQ(tagged.first.GetTag(), 0u);
  EXPECT_EQ(tagged.first.GetTagClass(), AsnContextSpecific);
  EXPECT_EQ(tagged.second.GetTag(), 3u);
  EXPECT_EQ(tagged.second.GetTagClass(), AsnContextSpecific);

  Constructs_FullRecord full(16, 0);
  EXPECT_TRUE(full.HasOptionalField(Constructs_Record::e_name));
  EXPECT_TRUE(full.HasOptionalField(Constructs_Record::e_text));
  EXPECT_FALSE(full.HasOptionalField(Constructs_Record::e_members));

  Constructs_NamedList list(16, 0);
  EXPECT_EQ(list.GetSize(), 2u);
  EXPECT_EQ(typeid(list[1]), typeid(Constructs_Record));

  // Inline lists bound themselves; an inline element type is the list's "_subtype".
  Constructs_Grid grid(16, 0);
  EXPECT_EQ(grid.points.GetTag(), 17u);
  ASSERT_EQ(grid.points.GetSize(), 1u);
  EXPECT_EQ(typeid(grid.points[0]), typeid(Constructs_Grid_points_subtype));
  grid.rows.SetSize(1);
  ASSERT_EQ(static_cast<Constructs_Grid_rows_subtype&>(grid.rows[0]).GetSize(), 1u);

  Constructs_Colour colour(10, 0);
  EXPECT_EQ(colour.GetMaxRootValue(), 6u);
  colour.SetValue(7);
  EXPECT_EQ(Print(colour), "violet");
}

TEST(AsnGenConstructs, AFilledValueTravelsAndComesBackWhole) {
  Constructs_Record r(16, 0);
  r.flag = true;
  r.mask.SetBit(3);
  r.IncludeOptionalField(Constructs_Record::e_name);
  r.name = std::string("Zoë");
  r.digits.SetValue("0301#");
  r.keys.SetValue("42");
  r.IncludeOptionalField(Constructs_Record::e_text);
  r.text.SetValue("free text");
  r.level.SetValue(7);
  r.offset.SetValue(unsigned(-5));
  r.colour.SetValue(7);
  r.id = "1.2.840.113549";
  r.blobs.SetSize(2);
  static_cast<SAsnOctetString&>(r.blobs[1]) = std::vector<unsigned char>{0xDE, 0xAD};
  r.words.SetSize(1);
  static_cast<SAsnIA5String&>(r.words[0]).SetValue("word");
  r.IncludeOptionalField(Constructs_Record::e_members);
  r.members.SetSize(3);
  static_cast<SAsnInteger&>(r.members[2]).SetValue(70000);
  r.IncludeOptionalField(Constructs_Record::e_extra);
  r.stamp.SetValue(65535);
  r.IncludeOptionalField(Constructs_Record::e_note);
  r.note.SetValue("9");
  r.flavour.SetTag(2, 4);  // the extension alternative
  static_cast<SAsnBoolean&>(r.flavour.GetObject()) = true;

  const std::vector<unsigned char> octets = Encode(r);
  Constructs_Record back(16, 0);
  SPerStream in(octets);
  ASSERT_TRUE(back.Decode(in)) << in.GetErrorReason() << " at " << in.GetErrorOffset();
  EXPECT_EQ(Print(back), Print(r));
  EXPECT_EQ(Encode(back), octets);
  for (unsigned i = 0; i < 7; ++i)
    EXPECT_EQ(back.SAsnSequence::HasOptionalField(i), r.SAsnSequence::HasOptionalField(i)) << i;
  EXPECT_EQ(back.level.GetValue(), 7u);
  EXPECT_EQ(back.offset.GetSignedValue(), -5);
  EXPECT_EQ(back.members.GetSize(), 3u);

  std::unique_ptr<Tools::SObject> copy(back.Clone());
  EXPECT_EQ(Print(static_cast<SAsnObject&>(*copy)), Print(r));
}

TEST(AsnGenConstructs, EmptySequencesPrintBracesAndCodeTheirPreamble) {
  Constructs_Empty empty(16, 0);
  EXPECT_EQ(Print(empty), "{\n~}");
  EXPECT_EQ(empty.GetContentLength(), 0);
  Constructs_EmptyExtensible extensible(16, 0);
  EXPECT_EQ(Encode(extensible), std::vector<unsigned char>{0x00});
  Constructs_EmptyExtensible back(16, 0);
  SPerStream in(std::vector<unsigned char>{0x00});
  EXPECT_TRUE(back.Decode(in));
}

TEST(AsnGenConstructs, ImportedTypesAreTheOtherModulesClasses) {
  ConstructsUse_Envelope envelope(16, 0);
  EXPECT_EQ(typeid(envelope.record), typeid(Constructs_Record));
  EXPECT_EQ(envelope.digits.GetTag(), 22u);  // the imported IA5String type's own tag
  EXPECT_EQ(envelope.colours.GetSize(), 1u);
  EXPECT_EQ(typeid(envelope.colours[0]), typeid(Constructs_Colour));
  EXPECT_TRUE(
      envelope.full.HasOptionalField(Constructs_Record::e_name));  // the imported derived type switches its fields on
  ConstructsUse_LocalRecord local(16, 0);
  EXPECT_NE(dynamic_cast<Constructs_Record*>(&local), nullptr);
  ConstructsUse_Pick pick(0, 0);
  pick.SetTag(1, 4);
  EXPECT_EQ(typeid(pick.GetObject()), typeid(Constructs_Counter));

  // Filled across both modules, with the imported constraints (Digits' alphabet, a further SIZE).
  auto fill = [](Constructs_Record& r) {  // the strings that need a character, a chosen flavour, an identifier
    r.digits.SetValue("12#");
    r.keys.SetValue("4");
    r.flavour.SetTag(0, 4);
    r.id.SetValue("1.3.6");
  };
  fill(envelope.record);
  envelope.digits.SetValue("7a7");
  EXPECT_EQ(envelope.digits.GetValue(), "77");
  envelope.IncludeOptionalField(ConstructsUse_Envelope::e_count);
  envelope.count.SetValue(100000);
  envelope.colours.SetSize(2);
  static_cast<SAsnEnumeration&>(envelope.colours[1]).SetValue(7);
  envelope.records.SetSize(1);
  fill(static_cast<Constructs_Record&>(envelope.records[0]));
  envelope.IncludeOptionalField(ConstructsUse_Envelope::e_brief);
  envelope.brief.SetValue("1234");
  envelope.IncludeOptionalField(ConstructsUse_Envelope::e_full);
  fill(envelope.full);
  envelope.full.text.SetValue("both");
  envelope.full.name = std::string("B");
  const std::vector<unsigned char> octets = Encode(envelope);
  ConstructsUse_Envelope back(16, 0);
  SPerStream in(octets);
  ASSERT_TRUE(back.Decode(in)) << in.GetErrorReason();
  EXPECT_EQ(Print(back), Print(envelope));
  EXPECT_EQ(Encode(back), octets);
  EXPECT_EQ(back.count.GetValue(), 100000u);
  EXPECT_EQ(back.full.text.GetValue(), "both");

  // Digits (SIZE (1..128)) narrowed to four characters: a fifth does not fit the member.
  envelope.brief.SetValue("12345");
  SPerStream out;
  envelope.Encode(out);
  EXPECT_FALSE(out.CompleteEncoding() && out.size() == octets.size());
}

TEST(AsnGenConstructs, BerChoicesSelectTheFirstAlternativeWithTheTagNumber) {
  struct Case {
    const char* what;
    unsigned tag;
    int tagClass;
    const std::type_info* made;  // nullptr: nothing chosen
  } cases[] = {
      {"INTEGER by its universal tag", 2, 0, &typeid(SAsnInteger)},
      // [2] special comes after units: the class is not compared, the first number wins.
      {"context 2 still picks the first alternative numbered 2", 2, 2, &typeid(SAsnInteger)},
      {"NULL", 5, 0, &typeid(SAsnNull)},
      {"SEQUENCE", 16, 0, &typeid(ConstructsBer_Charge_amount)},
      // Tag 0 tries the untagged CHOICE alternatives: Other has no [0] and is passed over.
      {"nested CHOICE with an alternative for the tag", 0, 2, &typeid(ConstructsBer_Party)},
      {"a number no alternative has", 3, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConstructsBer_Charge charge(0, 0);
    charge.SetTag(c.tag, c.tagClass);
    EXPECT_EQ(charge.GetTag(), c.tag);
    if (!c.made) {
      EXPECT_EQ(charge.GetObjectPtr(), nullptr);
      continue;
    }
    ASSERT_NE(charge.GetObjectPtr(), nullptr);
    EXPECT_EQ(typeid(charge.GetObject()), *c.made);
    EXPECT_EQ(charge.GetObject().GetTag(), c.tag);
    EXPECT_EQ(charge.GetObject().GetTagClass(), c.tagClass);
  }
  ConstructsBer_Other other(0, 0);
  other.SetTag(0, 2);
  EXPECT_EQ(other.GetObjectPtr(), nullptr);

  // Through the BER stream: the received identifier selects, the value comes back whole.
  ConstructsBer_Charge amount(0, 0);
  amount.SetTag(16, 0);
  auto& sum = static_cast<ConstructsBer_Charge_amount&>(amount.GetObject());
  sum.value.SetValue(1250);
  sum.scale.SetValue(2);
  ConstructsBer_Charge party(0, 0);
  party.SetTag(0, 2);
  auto& number = static_cast<ConstructsBer_Party&>(party.GetObject());
  static_cast<SAsnNumericString&>(number.GetObject()).SetValue("4930");
  const std::vector<std::pair<ConstructsBer_Charge*, const char*>> sent = {
      {&amount, "30 07 81 02 04 E2 82 01 02"}, {&party, "80 04 34 39 33 30"}};
  for (const auto& [value, hex] : sent) {
    SCOPED_TRACE(hex);
    SBerStream out;
    value->Encode(out);
    const std::vector<unsigned char> octets(out.begin(), out.end());
    EXPECT_EQ(AsnTest::ToHex(octets), hex);
    ConstructsBer_Charge back(0, 0);
    SBerStream in(octets.data(), octets.size());
    ASSERT_TRUE(back.Decode(in)) << in.GetErrorReason();
    EXPECT_EQ(back.GetTag(), value->GetTag());
    EXPECT_EQ(Print(back), Print(*value));
  }
}

TEST(AsnGenConstructs, ParameterisedTypesAreOneTemplateWithAnInstancePerActualType) {
  Constructs_Sealed sealed(16, 0);
  EXPECT_EQ(typeid(sealed.token), typeid(Constructs_Signed<Constructs_Token>));
  EXPECT_EQ(typeid(sealed.token.toBeSigned), typeid(Constructs_Token));
  EXPECT_EQ(typeid(sealed.empty.toBeSigned), typeid(Constructs_Empty));
  EXPECT_EQ(sealed.token.toBeSigned.GetTag(), 16u);
  sealed.tokens.SetSize(1);
  EXPECT_EQ(typeid(sealed.tokens[0]), typeid(Constructs_Signed<Constructs_Token>));
  Constructs_SignedToken named(16, 0);
  EXPECT_NE(dynamic_cast<Constructs_Signed<Constructs_Token>*>(&named), nullptr);

  // Every instance is in the class table under its name.
  size_t count = 0;
  const SAsnClassEntry* table = Constructs_GetClassTable(count);
  size_t instances = 0;
  for (size_t i = 0; i < count; ++i) instances += std::string(table[i].name).find('<') != std::string::npos;
  EXPECT_EQ(instances, 2u);

  sealed.token.toBeSigned.id.SetValue(42);
  sealed.token.algorithm = "1.2.840.10045.4.3.2";
  sealed.token.IncludeOptionalField(Constructs_Signed<Constructs_Token>::e_signature);
  sealed.token.signature.SetSize(16);
  sealed.token.signature.SetBit(15);
  sealed.IncludeOptionalField(Constructs_Sealed::e_empty);
  sealed.empty.algorithm = "1.3.6";
  sealed.tokens.SetSize(2);
  static_cast<Constructs_Signed<Constructs_Token>&>(sealed.tokens[1]).toBeSigned.id.SetValue(7);
  for (unsigned i = 0; i < 2; ++i)
    static_cast<Constructs_Signed<Constructs_Token>&>(sealed.tokens[i]).algorithm = "1.3.6";
  const std::vector<unsigned char> octets = Encode(sealed);
  Constructs_Sealed back(16, 0);
  SPerStream in(octets);
  ASSERT_TRUE(back.Decode(in)) << in.GetErrorReason();
  EXPECT_EQ(back.token.toBeSigned.id.GetValue(), 42u);
  EXPECT_EQ(static_cast<Constructs_Signed<Constructs_Token>&>(back.tokens[1]).toBeSigned.id.GetValue(), 7u);
  EXPECT_EQ(Print(back), Print(sealed));
  EXPECT_EQ(Encode(back), octets);
  std::unique_ptr<Tools::SObject> copy(back.token.Clone());
  EXPECT_EQ(typeid(*copy), typeid(Constructs_Signed<Constructs_Token>));
  EXPECT_EQ(Print(static_cast<SAsnObject&>(*copy)), Print(sealed.token));
}

}  // namespace
