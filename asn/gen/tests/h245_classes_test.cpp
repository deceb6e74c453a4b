// The generated H.245 classes: every class of the table behaves as a value, the scheme's
// construction, coding and printing rules on chosen classes, and what a peer's unknown parts become.
#include "ClassTableWalk.h"
#include "asn/H245.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> Encode(const SAsnObject& value) {
  SPerStream s;
  value.Encode(s);
  EXPECT_TRUE(s.CompleteEncoding());
  return std::vector<unsigned char>(s.begin(), s.end());
}

std::string Print(const SAsnObject& value, int precision) {
  std::ostringstream out;
  out.precision(precision);
  out.fill(' ');
  value.PrintOn(out);
  return out.str();
}

TEST(H245Classes, EveryClassCopiesComparesPrintsAndCodesBackToItsOwnOctets) {
  size_t count = 0;
  const SAsnClassEntry* table = H245_GetClassTable(count);
  ASSERT_EQ(count, 505u);
  const size_t roundTrips = AsnTest::WalkClassTable(table, count);
  std::cout << roundTrips << " of " << count << " fresh values coded back to their own octets\n";
}

TEST(H245Classes, FreshValuesHoldTheirBoundsAndMandatoryAdditions) {
  H245_TerminalCapabilitySet tcs(16, 0);
  for (unsigned i = 0; i < 4; ++i) EXPECT_FALSE(tcs.SAsnSequence::HasOptionalField(i)) << i;
  EXPECT_EQ(tcs.capabilityTable.GetSize(), 1u);
  EXPECT_EQ(tcs.capabilityTable.GetTag(), 17u);
  EXPECT_EQ(tcs.capabilityDescriptors.GetSize(), 1u);
  EXPECT_EQ(tcs.multiplexCapability.GetTag(), 0u);
  EXPECT_EQ(tcs.multiplexCapability.GetObjectPtr(), nullptr);

  H245_AlternativeCapabilitySet set(16, 0);
  ASSERT_EQ(set.GetSize(), 1u);
  EXPECT_EQ(static_cast<SAsnInteger&>(set[0]).GetValue(), 1u);  // CapabilityTableEntryNumber (1..65535)

  H245_CapabilityDescriptor descriptor(16, 0);
  EXPECT_EQ(descriptor.simultaneousCapabilities.GetTag(), 17u);
  EXPECT_EQ(descriptor.simultaneousCapabilities.GetSize(), 1u);
  EXPECT_FALSE(descriptor.HasOptionalField(H245_CapabilityDescriptor::e_simultaneousCapabilities));
  EXPECT_EQ(typeid(descriptor.simultaneousCapabilities[0]), typeid(H245_AlternativeCapabilitySet));

  H245_CloseLogicalChannel close(16, 0);
  EXPECT_EQ(close.forwardLogicalChannelNumber.GetValue(), 1u);
  EXPECT_TRUE(close.HasOptionalField(H245_CloseLogicalChannel::e_reason));  // reason: an addition without OPTIONAL
  EXPECT_EQ(close.reason.GetTag(), 0u);
  EXPECT_EQ(close.reason.GetObjectPtr(), nullptr);

  H245_ParameterValue value(0, 0);
  value.SetTag(5, 4);
  auto& max = static_cast<SAsnInteger&>(value.GetObject());
  max.SetValue(4294967295u);
  EXPECT_EQ(max.GetValue(), 4294967295u);
  H245_ParameterValue back(0, 0);
  SPerStream in(Encode(value));
  ASSERT_TRUE(back.Decode(in));
  EXPECT_EQ(static_cast<SAsnInteger&>(back.GetObject()).GetValue(), 4294967295u);
}

TEST(H245Classes, MandatoryAdditionTravelsAsOpenTypeAndAReceivedPduKeepsItsOwnOctets) {
  H245_CloseLogicalChannel close(16, 0);
  close.forwardLogicalChannelNumber.SetValue(3);
  close.source.SetTag(1, 4);
  // Extension bit, channel 3 as 16 bits, source lcse, the map's length (1) and bit, then reason
  // unknown as an open type of one octet.
  const std::vector<unsigned char> withReason = Encode(close);
  EXPECT_EQ(withReason, (std::vector<unsigned char>{0x80, 0x00, 0x02, 0x80, 0x80, 0x01, 0x00}))
      << withReason.size();

  // A peer's PDU without additions: the value reports none (not even the constructor's) and is
  // relayed as the octets it came in.
  const std::vector<unsigned char> plain{0x00, 0x00, 0x02, 0x80};
  H245_CloseLogicalChannel received(16, 0);
  SPerStream in(plain);
  ASSERT_TRUE(received.Decode(in));
  EXPECT_EQ(received.forwardLogicalChannelNumber.GetValue(), 3u);
  EXPECT_EQ(received.source.GetTag(), 1u);
  EXPECT_FALSE(received.HasOptionalField(H245_CloseLogicalChannel::e_reason));
  EXPECT_EQ(Encode(received), plain);

  H245_CloseLogicalChannel again(16, 0);
  SPerStream withIn(withReason);
  ASSERT_TRUE(again.Decode(withIn));
  EXPECT_TRUE(again.HasOptionalField(H245_CloseLogicalChannel::e_reason));
  EXPECT_EQ(again.reason.GetTag(), 0u);
  EXPECT_EQ(Encode(again), withReason);
}

TEST(H245Classes, UnknownPartsOfAPeerAreKeptOrRefused) {
  struct Case {
    const char* what;
    std::vector<unsigned char> octets;
    bool decodes;
  } cases[] = {
      // UnicastAddress: extension alternative 7 (beyond nonStandardAddress) with two octets.
      {"unknown extension alternative kept", {0x82, 0x02, 0xAB, 0xCD}, true},
      // UnicastAddress: root index 6 of 5 root alternatives (3 bits).
      {"root index without an alternative", {0x60, 0x00}, false},
      // UnicastAddress: nsap, 2 octets.
      {"known extension alternative", {0x80, 0x03, 0x08, 0xAA, 0xBB}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    H245_UnicastAddress address(0, 0);
    SPerStream in(c.octets);
    EXPECT_EQ(address.Decode(in), c.decodes);
    if (c.decodes) {
      EXPECT_EQ(Encode(address), c.octets);
    }
  }
}

TEST(H245Classes, RequestExtensionsKnownAndBeyond) {
  // request, extension index 11 (communicationModeRequest): an empty extensible SEQUENCE.
  const std::vector<unsigned char> known{0x10, 0x00, 0x01, 0x00};
  H245_MultimediaSystemControlMessage pdu(0, 0);
  SPerStream in(known);
  ASSERT_TRUE(pdu.Decode(in));
  auto& request = static_cast<H245_RequestMessage&>(pdu.GetObject());
  EXPECT_EQ(request.GetTag(), 11u);
  EXPECT_NE(dynamic_cast<H245_CommunicationModeRequest*>(request.GetObjectPtr()), nullptr);
  EXPECT_EQ(Encode(pdu), known);

  // Index 16, beyond the last request this version knows: its octets are kept and sent again.
  const std::vector<unsigned char> beyond{0x10, 0xA0, 0x02, 0xAB, 0xCD};
  H245_MultimediaSystemControlMessage later(0, 0);
  SPerStream laterIn(beyond);
  ASSERT_TRUE(later.Decode(laterIn));
  EXPECT_EQ(static_cast<H245_RequestMessage&>(later.GetObject()).GetTag(), 16u);
  EXPECT_EQ(Encode(later), beyond);
}

TEST(H245Classes, CapabilitySetsUpToTheirBoundDecode) {
  // 200 table entries and 200 descriptors: above the old fixed cap of 128, within SIZE (1..256).
  H245_TerminalCapabilitySet tcs(16, 0);
  tcs.protocolIdentifier = "0.0.8.245.0.12";
  tcs.IncludeOptionalField(H245_TerminalCapabilitySet::e_capabilityTable);
  tcs.IncludeOptionalField(H245_TerminalCapabilitySet::e_capabilityDescriptors);
  tcs.capabilityTable.SetSize(200);
  tcs.capabilityDescriptors.SetSize(200);
  for (unsigned i = 0; i < 200; ++i) {
    static_cast<H245_CapabilityTableEntry&>(tcs.capabilityTable[i]).capabilityTableEntryNumber.SetValue(i + 1);
    static_cast<H245_CapabilityDescriptor&>(tcs.capabilityDescriptors[i]).capabilityDescriptorNumber.SetValue(i);
  }
  const std::vector<unsigned char> octets = Encode(tcs);
  H245_TerminalCapabilitySet back(16, 0);
  SPerStream in(octets);
  ASSERT_TRUE(back.Decode(in)) << in.GetErrorReason();
  EXPECT_EQ(back.capabilityTable.GetSize(), 200u);
  EXPECT_EQ(back.capabilityDescriptors.GetSize(), 200u);
  EXPECT_EQ(Encode(back), octets);
}

TEST(H245Classes, CompareLooksOnlyAtOctetStrings) {
  H245_MasterSlaveDetermination a(16, 0), b(16, 0);
  a.statusDeterminationNumber.SetValue(1);
  b.statusDeterminationNumber.SetValue(2);
  EXPECT_EQ(a.Compare(b), 0);

  H245_NonStandardParameter p(16, 0), q(16, 0);
  p.data = std::vector<unsigned char>{1, 2};
  q.data = std::vector<unsigned char>{1, 3};
  EXPECT_NE(p.Compare(q), 0);
  q.data = std::vector<unsigned char>{1, 2};
  EXPECT_EQ(p.Compare(q), 0);
}

TEST(H245Classes, DefinedTypeKeepsItsOwnClassAndTheBaseFields) {
  H245_GenericInformation info(16, 0);
  info.messageIdentifier.SetTag(0, 4);
  static_cast<SAsnObjectId&>(info.messageIdentifier.GetObject()) = "0.0.8.245.1.2";
  info.IncludeOptionalField(H245_GenericMessage::e_subMessageIdentifier);
  info.subMessageIdentifier.SetValue(9);
  std::unique_ptr<Tools::SObject> copy(info.Clone());
  EXPECT_EQ(typeid(*copy), typeid(H245_GenericInformation));
  H245_GenericInformation back(16, 0);
  SPerStream in(Encode(info));
  ASSERT_TRUE(back.Decode(in));
  EXPECT_EQ(back.subMessageIdentifier.GetValue(), 9u);
  EXPECT_EQ(Encode(back), Encode(info));
}

TEST(H245Classes, PrintsFollowTheTraceLayout) {
  H245_MasterSlaveDeterminationAck ack(16, 0);
  ack.decision.SetTag(0, 4);
  EXPECT_EQ(Print(ack, 0), "{\n~  decision = master <<null>>\n~}");

  // A CHOICE member without a value; nested SEQUENCE two columns deeper.
  H245_TerminalCapabilitySetReject reject(16, 0);
  reject.sequenceNumber.SetValue(4);
  EXPECT_EQ(Print(reject, 2),
            "{\n~    sequenceNumber = 4\n~    cause = unspecified (0)\n~  }");

  H245_TerminalCapabilitySet tcs(16, 0);
  EXPECT_EQ(Print(tcs, 2), "{\n~    sequenceNumber = 0\n~    protocolIdentifier = \n~  }");
  tcs.IncludeOptionalField(H245_TerminalCapabilitySet::e_multiplexCapability);
  EXPECT_EQ(Print(tcs, 2),
            "{\n~    sequenceNumber = 0\n~    protocolIdentifier = \n~    multiplexCapability = nonStandard (0)\n~  }");

  // An addition present from construction prints after the root fields.
  H245_CloseLogicalChannel close(16, 0);
  close.source.SetTag(0, 4);
  EXPECT_EQ(Print(close, 0),
            "{\n~  forwardLogicalChannelNumber = 1\n~  source = user <<null>>\n"
            "~  reason = unknown (0)\n~}");

  H245_NonStandardIdentifier id(0, 0);
  id.SetTag(1, 4);
  auto& h221 = static_cast<H245_NonStandardIdentifier_h221NonStandard&>(id.GetObject());
  h221.t35CountryCode.SetValue(181);
  EXPECT_EQ(Print(id, 2),
            "h221NonStandard {\n~    t35CountryCode = 181\n~    t35Extension = 0\n"
            "~    manufacturerCode = 0\n~  }");
}

}  // namespace
