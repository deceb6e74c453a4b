// The generated H.225.0 and H.235 classes: every class of both tables behaves as a value, the
// construction rules of the messages, the H.235 codings, and what a version 1 peer's messages become.
#include "ClassTableWalk.h"
#include "asn/H225.h"
#include "asn/H235.h"
#include "asn/H4501.h"
#include "asn/X880.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using AsnTest::EncodePer;
using Octets = std::vector<unsigned char>;

// Tells only whether the decode succeeded. The stream ends with the call and takes its error
// reason with it, so a test that looks at the reason makes its own SPerStream. Octets left unread
// are not reported either; a caller that cares encodes the value again and compares.
template <class T>
bool DecodeInto(T& value, const Octets& octets) {
  SPerStream in(octets);
  return value.Decode(in);
}

TEST(H225Classes, EveryClassCopiesComparesPrintsAndCodesBackToItsOwnOctets) {
  struct Module {
    const char* name;
    const SAsnClassEntry* (*table)(size_t&);
    // The exact size of each table: a class added to or dropped from the generated tables fails
    // the test until this number follows.
    size_t classes;
  } modules[] = {{"H225", H225_GetClassTable, 239}, {"H235", H235_GetClassTable, 26}};
  for (const Module& m : modules) {
    SCOPED_TRACE(m.name);
    size_t count = 0;
    const SAsnClassEntry* table = m.table(count);
    // An assertion leaves the whole test, so a wrong count for the first module also keeps the
    // second from being walked.
    ASSERT_EQ(count, m.classes);
    // The number returned is only printed, not compared with the count, so a failure has to be
    // raised inside the walk itself.
    const size_t roundTrips = AsnTest::WalkClassTable(table, count);
    std::cout << m.name << ": " << roundTrips << " of " << count << " fresh values coded back to their own octets\n";
  }
}

TEST(H225Classes, FreshMessagesCarryTheAdditionsDeclaredWithoutOptional) {
  H225_Setup_UUIE setup(16, 0);
  // The cast names SAsnObjectId's own assignment from text, which the assignment operator of a
  // class derived from it would hide.
  static_cast<SAsnObjectId&>(setup.protocolIdentifier) = "0.0.8.2250.0.4";
  // Round brackets matter: Octets(16, 1) is sixteen octets of value 1, while braces would give the
  // two octets 16 and 1.
  setup.conferenceID.SetValue(Octets(16, 1));
  setup.callIdentifier.guid.SetValue(Octets(16, 2));
  const auto mandatory = {H225_Setup_UUIE::e_callIdentifier, H225_Setup_UUIE::e_mediaWaitForConnect,
                          H225_Setup_UUIE::e_canOverlapSend, H225_Setup_UUIE::e_multipleCalls,
                          H225_Setup_UUIE::e_maintainConnection};
  // Goes through all 34 indices and not just the five listed, so an optional field that starts out
  // present by mistake is caught as well. A plain number is asked of the SAsnSequence base; the
  // enumerators further down are asked of the class itself.
  for (unsigned i = 0; i < 34; ++i) {
    const bool expected = std::find(mandatory.begin(), mandatory.end(), i) != mandatory.end();
    EXPECT_EQ(setup.SAsnSequence::HasOptionalField(i), expected) << i;
  }
  EXPECT_EQ(EncodePer(setup)[0] & 0x80, 0x80);  // the extension bit
  H225_Status_UUIE status(16, 0);
  static_cast<SAsnObjectId&>(status.protocolIdentifier) = "0.0.8.2250.0.4";
  status.callIdentifier.guid.SetValue(Octets(16, 2));
  // The call identifier is filled here as in the setup, yet the bit stays 0: in this message it
  // belongs to the root, and no addition is present. The bit follows the fields that are present,
  // not the values set.
  EXPECT_EQ(EncodePer(status)[0] & 0x80, 0x00);

  H225_H323_UU_PDU pdu(16, 0);
  EXPECT_TRUE(pdu.HasOptionalField(H225_H323_UU_PDU::e_h245Tunneling));
  H225_Facility_UUIE facility(16, 0);
  for (auto field : {H225_Facility_UUIE::e_callIdentifier, H225_Facility_UUIE::e_multipleCalls,
                     H225_Facility_UUIE::e_maintainConnection})
    EXPECT_TRUE(facility.HasOptionalField(field)) << field;

  H235_PwdCertToken pwd(16, 0);
  H235_ClearToken clear(16, 0);
  // Both classes share the indices of H235_ClearToken. The plain token starts with none of the ten
  // fields, the derived one with the two its constraint demands, so code that fills a derived
  // token need not include them first.
  for (unsigned i = 0; i < 10; ++i) {
    const bool stamped = i == H235_ClearToken::e_timeStamp || i == H235_ClearToken::e_generalID;
    EXPECT_EQ(pwd.SAsnSequence::HasOptionalField(i), stamped) << i;
    EXPECT_FALSE(clear.SAsnSequence::HasOptionalField(i)) << i;
  }
  H225_FastStartToken fast(16, 0);
  for (unsigned i = 0; i < 10; ++i)
    EXPECT_EQ(fast.SAsnSequence::HasOptionalField(i),
              i == H235_ClearToken::e_timeStamp || i == H235_ClearToken::e_dhkey || i == H235_ClearToken::e_generalID)
        << i;
  // The signed wrapper must build its content as the derived token, not as a plain
  // H235_ClearToken, or these two fields would start absent.
  H235_SIGNED<H235_PwdCertToken> signedPwd(16, 0);
  EXPECT_TRUE(signedPwd.toBeSigned.HasOptionalField(H235_ClearToken::e_generalID));
  EXPECT_TRUE(signedPwd.toBeSigned.HasOptionalField(H235_ClearToken::e_timeStamp));

  // The eight capability classes of one shape carry supportedPrefixes as an empty list: extension
  // bit, no nonStandardData, a map of two additions with the second set, and the empty list as an
  // open type of one octet. The three others include nothing.
  const Octets caps{0x80, 0xA0, 0x01, 0x00};
  // Bit by bit: 1 for the extension, 0 for nonStandardData, 0000001 for a map of two additions
  // (the count less one), then 01 for the map. That is 1000 0000 101, padded to 0x80 0xA0. The
  // open type follows with length 0x01 and content 0x00, a list of no entries.
  EXPECT_EQ(EncodePer(H225_H310Caps(16, 0)), caps);
  EXPECT_EQ(EncodePer(H225_H320Caps(16, 0)), caps);
  EXPECT_EQ(EncodePer(H225_H321Caps(16, 0)), caps);
  EXPECT_EQ(EncodePer(H225_H322Caps(16, 0)), caps);
  EXPECT_EQ(EncodePer(H225_H323Caps(16, 0)), caps);
  EXPECT_EQ(EncodePer(H225_H324Caps(16, 0)), caps);
  EXPECT_EQ(EncodePer(H225_VoiceCaps(16, 0)), caps);
  EXPECT_EQ(EncodePer(H225_T120OnlyCaps(16, 0)), caps);
  H225_SIPCaps sip(16, 0);
  for (unsigned i = 0; i < 3; ++i) EXPECT_FALSE(sip.SAsnSequence::HasOptionalField(i));
}

// A version 1 peer sends the messages without their additions: they decode with the additions
// absent (not present with zeros) and go out again as the octets that came in.
TEST(H225Classes, AVersionOnePeersMessagesKeepTheirAdditionsAbsent) {
  H225_H323_UserInformation sent(16, 0);
  auto& body = sent.h323_uu_pdu.h323_message_body;
  // The alternative is selected before its object is fetched, because the cast below is unchecked
  // and relies on a setup being there.
  body.SetTag(0, 4);
  auto& setup = static_cast<H225_Setup_UUIE&>(body.GetObject());
  static_cast<SAsnObjectId&>(setup.protocolIdentifier) = "0.0.8.2250.0.1";
  setup.conferenceID.SetValue(Octets(16, 0x11));
  setup.conferenceGoal.SetTag(0, 4);
  setup.callType.SetTag(0, 4);
  const auto additions = {H225_Setup_UUIE::e_callIdentifier, H225_Setup_UUIE::e_mediaWaitForConnect,
                          H225_Setup_UUIE::e_canOverlapSend, H225_Setup_UUIE::e_multipleCalls,
                          H225_Setup_UUIE::e_maintainConnection};
  // A fresh setup carries these five, so they have to be taken out by hand to get the message an
  // older peer would send; the same holds for h245Tunneling in the enclosing PDU.
  for (auto field : additions) setup.RemoveOptionalField(field);
  sent.h323_uu_pdu.RemoveOptionalField(H225_H323_UU_PDU::e_h245Tunneling);
  const Octets octets = EncodePer(sent);

  H225_H323_UserInformation received(16, 0);
  // Must stop on failure: the cast that follows takes the received body to be a setup without
  // checking.
  ASSERT_TRUE(DecodeInto(received, octets));
  auto& got = static_cast<H225_Setup_UUIE&>(received.h323_uu_pdu.h323_message_body.GetObject());
  for (auto field : additions) EXPECT_FALSE(got.HasOptionalField(field)) << field;
  EXPECT_FALSE(received.h323_uu_pdu.HasOptionalField(H225_H323_UU_PDU::e_h245Tunneling));
  // Equal octets show more than equal values would: a field decoded as present with a zero value
  // would set its bit in the additions map and lengthen the message.
  EXPECT_EQ(EncodePer(received), octets);

  // Alerting and Connect likewise.
  for (unsigned index : {2u, 3u}) {
    SCOPED_TRACE(index);
    H225_H323_UU_PDU pdu(16, 0);
    pdu.RemoveOptionalField(H225_H323_UU_PDU::e_h245Tunneling);
    pdu.h323_message_body.SetTag(index, 4);
    // Held as the common base so that the removal by number below serves both message classes.
    auto& message = static_cast<SAsnSequence&>(pdu.h323_message_body.GetObject());
    // Index 2 is Connect and 3 is Alerting. Only Connect has a conference identifier to fill here.
    if (index == 2) {
      static_cast<SAsnObjectId&>(static_cast<H225_Connect_UUIE&>(message).protocolIdentifier) = "0.0.8.2250.0.1";
      static_cast<H225_Connect_UUIE&>(message).conferenceID.SetValue(Octets(16, 3));
    } else {
      static_cast<SAsnObjectId&>(static_cast<H225_Alerting_UUIE&>(message).protocolIdentifier) = "0.0.8.2250.0.1";
    }
    // These fields have the same numbers in both classes. One left in would set the extension bit,
    // and the octets would no longer be those of a version 1 peer.
    for (unsigned i : {1u, 6u, 7u}) message.RemoveOptionalField(i);
    const Octets plain = EncodePer(pdu);
    H225_H323_UU_PDU back(16, 0);
    ASSERT_TRUE(DecodeInto(back, plain));
    auto& m = static_cast<SAsnSequence&>(back.h323_message_body.GetObject());
    for (unsigned i : {1u, 6u, 7u}) EXPECT_FALSE(m.HasOptionalField(i)) << i;
    EXPECT_EQ(EncodePer(back), plain);
  }
}

TEST(H225Classes, ChoiceSelectionsOfTheCatalogue) {
  H225_ReleaseCompleteReason reason(0, 0);
  struct Case {
    unsigned index;
    // A reference is enough, since the objects typeid yields live until the program ends.
    const std::type_info& type;
  } cases[] = {{0, typeid(SAsnNull)},  {12, typeid(SAsnNull)}, {17, typeid(H225_NonStandardParameter)},
               {18, typeid(H225_ConferenceIdentifier)}, {23, typeid(H225_SecurityErrors)},
               {24, typeid(SAsnNull)}};
  for (const Case& c : cases) {
    reason.SetTag(c.index, 4);
    // Checked first because typeid of a dereferenced null pointer throws std::bad_typeid.
    ASSERT_NE(reason.GetObjectPtr(), nullptr) << c.index;
    EXPECT_EQ(typeid(*reason.GetObjectPtr()), c.type) << c.index;
  }
  // The alternative is a choice itself and starts with nothing selected: its tag is still the 23
  // it stands under and it has no object. It needs a SetTag of its own before its content can be
  // used.
  reason.SetTag(23, 4);
  auto& error = static_cast<H225_SecurityErrors&>(reason.GetObject());
  EXPECT_EQ(error.GetTag(), 23u);
  EXPECT_EQ(error.GetObjectPtr(), nullptr);

  struct None {
    SAsnChoice* choice;
    unsigned index;
  };
  H225_CryptoH323Token token(0, 0);
  H225_SecurityErrors errors(0, 0);
  H225_SecurityErrors2 errors2(0, 0);
  H225_SecurityServiceMode mode(0, 0);
  H225_EncryptIntAlg alg(0, 0);
  H225_IntegrityMechanism integrity(0, 0);
  H225_CallType callType(0, 0);
  H225_RasMessage ras(0, 0);
  // Each index here is taken by SetTag but leaves no object behind, so code that selects by number
  // has to test GetObjectPtr before using the content. For ras, 33 comes right after 32, which
  // does have an object, as the next check shows.
  for (const None& n : {None{&token, 8}, None{&errors, 16}, None{&errors2, 6}, None{&mode, 3}, None{&alg, 2},
                        None{&integrity, 4}, None{&callType, 4}, None{&ras, 33}}) {
    n.choice->SetTag(n.index, 4);
    EXPECT_EQ(n.choice->GetObjectPtr(), nullptr) << typeid(*n.choice).name() << " " << n.index;
  }
  ras.SetTag(32, 4);
  // The cast to a reference throws std::bad_cast on any other type, which fails the test.
  auto& sequence = dynamic_cast<H225_ArrayOf_AdmissionConfirm&>(ras.GetObject());
  EXPECT_EQ(sequence.GetSize(), 0u);

  token.SetTag(6, 4);
  EXPECT_EQ(typeid(token.GetObject()), typeid(H235_SIGNED<H225_FastStartToken>));
  // Clone hands over ownership. The copy must hold an object of its own; a shared one would be
  // changed, or destroyed, through either token.
  std::unique_ptr<Tools::SObject> copy(token.Clone());
  EXPECT_NE(&static_cast<H225_CryptoH323Token&>(*copy).GetObject(), &token.GetObject());
}

TEST(H225Classes, SecurityTypesCodeAsTheStandardSays) {
  H235_TimeStamp stamp(2, 0);
  // Zero is below the lower bound of 1 and is raised to it rather than refused.
  stamp.SetValue(0);
  EXPECT_EQ(stamp.GetValue(), 1u);
  struct Case {
    unsigned value;
    // The value is coded as its distance from 1, after two bits holding the octet count less one.
    // 256 gives 255, one octet: bits 00, padding, 0xFF. 4294967295 gives 0xFFFFFFFE, four octets:
    // bits 11, hence 0xC0.
    Octets octets;
  } stamps[] = {{256, {0x00, 0xFF}}, {4294967295u, {0xC0, 0xFF, 0xFF, 0xFF, 0xFE}}};
  for (const Case& c : stamps) {
    stamp.SetValue(c.value);
    EXPECT_EQ(stamp.GetValue(), c.value);
    EXPECT_EQ(EncodePer(stamp), c.octets) << c.value;
    H235_TimeStamp back(2, 0);
    // Decodes the octets written by hand, not the encoder's output, so a mistake made alike in
    // both directions would still show.
    ASSERT_TRUE(DecodeInto(back, c.octets));
    EXPECT_EQ(back.GetValue(), c.value);
  }

  H235_AuthenticationMechanism mechanism(0, 0);
  mechanism.SetTag(2, 4);
  EXPECT_EQ(EncodePer(mechanism), Octets{0x20});  // pwdHash: extension bit 0, index 010
  mechanism.SetTag(7, 4);                         // authenticationBES, an addition
  static_cast<SAsnChoice&>(mechanism.GetObject()).SetTag(0, 4);
  // 0x80 is the extension bit and a small number 0, the first addition, so index 7 follows seven
  // root alternatives. Then an open type of length 0x01 whose content 0x00 selects the inner
  // alternative 0.
  const Octets bes{0x80, 0x01, 0x00};
  EXPECT_EQ(EncodePer(mechanism), bes);
  H235_AuthenticationMechanism mechanismBack(0, 0);
  ASSERT_TRUE(DecodeInto(mechanismBack, bes));
  EXPECT_EQ(mechanismBack.GetTag(), 7u);
  EXPECT_NE(dynamic_cast<H235_AuthenticationBES*>(mechanismBack.GetObjectPtr()), nullptr);

  // sendersID without eckasdhkey: extension bit, eight absent root components, the OID, then the
  // additions map (length 1, bits 01) and sendersID "A" as an open type.
  H235_ClearToken token(16, 0);
  token.tokenOID = "1.2";
  token.IncludeOptionalField(H235_ClearToken::e_sendersID);
  token.sendersID.SetValue(std::string("A"));
  // The OID 1.2 is one octet, 1 * 40 + 2 = 42 = 0x2A, after its length. The map's 0000001 and 01
  // make nine bits and so spill into a second octet, 0x02 0x80. The open type holds three octets:
  // the character count, then "A" in two octets.
  const Octets withSender{0x80, 0x00, 0x01, 0x2A, 0x02, 0x80, 0x03, 0x00, 0x00, 0x41};
  EXPECT_EQ(EncodePer(token), withSender);
  H235_ClearToken tokenBack(16, 0);
  ASSERT_TRUE(DecodeInto(tokenBack, withSender));
  EXPECT_TRUE(tokenBack.HasOptionalField(H235_ClearToken::e_sendersID));
  EXPECT_FALSE(tokenBack.HasOptionalField(H235_ClearToken::e_eckasdhkey));
  EXPECT_EQ(EncodePer(tokenBack), withSender);

  // The DH and elliptic-curve bit strings keep their bounds.
  H235_DHset dh(16, 0);
  EXPECT_EQ(dh.halfkey.GetUpperBound(), 2048);
  H235_ECKASDH_eckasdhp prime(16, 0);
  EXPECT_EQ(prime.public_key.GetUpperBound(), 511);

  // SIGNED compares toBeSigned first (an object identifier compares by class only, octet strings
  // by value), then the algorithm.
  H235_SIGNED<H235_ClearToken> a(16, 0), b(16, 0);
  // Both need the challenge present, so that its octets are what decides the comparison.
  for (auto* s : {&a, &b}) s->toBeSigned.IncludeOptionalField(H235_ClearToken::e_challenge);
  a.toBeSigned.challenge.SetValue(Octets(8, 1));
  b.toBeSigned.challenge.SetValue(Octets(8, 2));
  EXPECT_LT(a.Compare(b), 0);
  EXPECT_NE(b.Compare(a), 0);
  b.toBeSigned.challenge.SetValue(Octets(8, 1));
  EXPECT_EQ(a.Compare(b), 0);
}

}  // namespace

namespace {

// What any host may send: the decode budget and the element bounds hold.
TEST(H225Classes, HostileMessagesAreBoundedByTheDecodeBudget) {
  // A registration listing 11,000 empty alternate endpoints: 11 bits each on the wire, far more in
  // memory.
  H225_RasMessage ras(0, 0);
  ras.SetTag(3, 4);
  auto& rrq = static_cast<H225_RegistrationRequest&>(ras.GetObject());
  static_cast<SAsnObjectId&>(rrq.protocolIdentifier) = "0.0.8.2250.0.5";
  rrq.IncludeOptionalField(H225_RegistrationRequest::e_alternateEndpoints);
  // 11,000 times 11 bits is 121,000 bits, about 15,125 octets, which is why the size limit below
  // can be 20,000.
  rrq.alternateEndpoints.SetSize(11000);
  const Octets big = EncodePer(ras);
  EXPECT_LT(big.size(), 20000u);
  H225_RasMessage received(0, 0);
  SPerStream in(big);
  EXPECT_FALSE(received.Decode(in));
  // Looks for the unit in the reason to make sure the memory budget refused the message and not
  // some other decoding error.
  EXPECT_NE(std::string(in.GetErrorReason()).find("MiB"), std::string::npos) << in.GetErrorReason();

  // An H.450.1 APDU with 10,000 operations: decoded within the budget or refused, never a fault.
  H4501_SupplementaryService apdu(16, 0);
  apdu.serviceApdu.SetTag(0, 4);
  auto& list = static_cast<H4501_ArrayOf_ROS&>(apdu.serviceApdu.GetObject());
  list.SetSize(10000);
  // Each element, and the problem inside it, is a choice that needs a selection before the list
  // can be encoded.
  for (size_t i = 0; i < list.GetSize(); ++i) {
    auto& ros = static_cast<X880_ROS&>(list[i]);
    ros.SetTag(3, 4);  // reject: invoke id and problem
    static_cast<X880_Reject&>(ros.GetObject()).problem.SetTag(0, 4);
  }
  const Octets many = EncodePer(apdu);
  H4501_SupplementaryService back(16, 0);
  SPerStream manyIn(many);
  // Both outcomes pass. Only a successful decode has something left to compare.
  if (back.Decode(manyIn)) {
    EXPECT_EQ(EncodePer(back), many);
  }
}

}  // namespace

namespace {

TEST(H225Classes, FreshMessagesPrintTheirPresentComponents) {
  H225_H323_UU_PDU pdu(16, 0);
  const std::string printed = AsnTest::PrintValue(pdu, 0);
  std::vector<std::string> lines;
  // Splits at line ends and keeps the last piece even when no newline closes it. For "a\nb" the
  // pieces start at 0 and 2; the next start, 4, is past the size 3 and ends the loop. Text that
  // does end in a newline gives one empty piece more.
  for (size_t at = 0, next; at <= printed.size(); at = next + 1) {
    next = printed.find('\n', at);
    if (next == std::string::npos) next = printed.size();
    lines.push_back(printed.substr(at, next - at));
  }
  ASSERT_GE(lines.size(), 3u) << printed;
  // The two lines are adjacent, so nothing is printed for optional fields that are absent in
  // between. It also shows that a fresh body already has setup selected.
  EXPECT_EQ(lines[1], "~  h323_message_body = setup (0)") << printed;
  EXPECT_EQ(lines[2], "~  h245Tunneling = false") << printed;

  H225_Setup_UUIE setup(16, 0);
  const std::string fields = AsnTest::PrintValue(setup, 0);
  size_t last = 0;
  for (const char* label : {"protocolIdentifier = ", "sourceInfo = ", "activeMC = ", "conferenceID = ",
                            "conferenceGoal = ", "callType = ", "callIdentifier = ", "mediaWaitForConnect = ",
                            "canOverlapSend = ", "multipleCalls = ", "maintainConnection = "}) {
    // Finds the first place each label occurs; the places must strictly grow, so the fields print
    // in the order of this list. The first is compared with 0 and therefore has to stand after
    // some leading text.
    const size_t at = fields.find(label);
    ASSERT_NE(at, std::string::npos) << label << "\n" << fields;
    EXPECT_GT(at, last) << label;
    last = at;
  }
  for (const char* absent : {"h245Address = ", "fastStart = ", "hopCount = ", "sourceAddress = "})
    EXPECT_EQ(fields.find(absent), std::string::npos) << absent;

  H225_ReleaseComplete_UUIE release(16, 0);
  release.IncludeOptionalField(H225_ReleaseComplete_UUIE::e_reason);
  release.reason.SetTag(11, 4);
  EXPECT_NE(AsnTest::PrintValue(release, 0).find("reason = undefinedReason <<null>>"), std::string::npos)
      << AsnTest::PrintValue(release, 0);
}

}  // namespace
