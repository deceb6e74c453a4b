// H.245 octets a peer may send that no valid terminal builds: capability tables that promise more
// entries than follow, capabilities of later versions, element lists and generic parameters nested
// far beyond any real message. Each decode ends (decoded or refused) on a small stack.
#include "asn/H245.h"

#include "AsnTestTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using AsnTest::EncodePer;

TEST(H245BadInput, CapabilityTablesOfLaterVersionsAndLyingCounts) {
  // Two entries: number 0x1235 holding oneOfCapabilities (index 28, the last this version knows)
  // and number 2 without a capability.
  H245_TerminalCapabilitySet tcs(16, 0);
  tcs.sequenceNumber.SetValue(5);
  tcs.protocolIdentifier = "0.0.8.245.0.12";
  tcs.IncludeOptionalField(H245_TerminalCapabilitySet::e_capabilityTable);
  tcs.capabilityTable.SetSize(2);
  auto& first = static_cast<H245_CapabilityTableEntry&>(tcs.capabilityTable[0]);
  first.capabilityTableEntryNumber.SetValue(0x1235);
  first.IncludeOptionalField(H245_CapabilityTableEntry::e_capability);
  first.capability.SetTag(28, 4);
  static_cast<H245_CapabilityTableEntry&>(tcs.capabilityTable[1]).capabilityTableEntryNumber.SetValue(2);
  const std::vector<unsigned char> octets = EncodePer(tcs);
  // Preamble, sequence number, the identifier's length and 6 octets, then the table's count less one.
  ASSERT_EQ(octets[9], 0x01);
  // The entry number (0x1234 above its lower bound, aligned) and the capability's extension bit with
  // its index above the root (16) follow each other once.
  const std::vector<unsigned char> marker{0x12, 0x34, 0x90};
  const auto at = std::search(octets.begin(), octets.end(), marker.begin(), marker.end());
  ASSERT_NE(at, octets.end());
  const size_t index = size_t(at - octets.begin()) + 2;

  struct Case {
    const char* what;
    size_t position;
    unsigned char octet;
    bool decodes;
    unsigned tag;  // of the first entry's capability
  } cases[] = {
      {"the last known capability", index, 0x90, true, 28},
      {"a capability beyond index 28 kept as its octets", index, 0x91, true, 29},
      {"a capability far beyond the known ones", index, 0xBF, true, 75},
      {"count 3, two entries follow", 9, 0x02, false, 0},
      {"count 256, two entries follow", 9, 0xFF, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> input = octets;
    input[c.position] = c.octet;
    H245_TerminalCapabilitySet back(16, 0);
    SPerStream in(input);
    ASSERT_EQ(back.Decode(in), c.decodes) << in.GetErrorReason();
    if (!c.decodes) continue;
    ASSERT_EQ(back.capabilityTable.GetSize(), 2u);
    const auto& entry = static_cast<H245_CapabilityTableEntry&>(back.capabilityTable[0]);
    EXPECT_EQ(entry.capabilityTableEntryNumber.GetValue(), 0x1235u);
    EXPECT_EQ(entry.capability.GetTag(), c.tag);
    EXPECT_EQ(static_cast<H245_CapabilityTableEntry&>(back.capabilityTable[1]).capabilityTableEntryNumber.GetValue(), 2u);
    EXPECT_EQ(EncodePer(back), input);
  }
}

// A multiplexEntrySend whose one element nests `depth` sub-element lists of two: the inner list
// first, then a channel element repeated once; each list repeats until the closing flag. Written bit by bit, since a value
// that deep would need as deep an encoder.
std::vector<unsigned char> NestedMultiplexEntrySend(unsigned depth) {
  SPerStream s;
  s.WriteBits(0, 1 + 2);  // MultimediaSystemControlMessage: root, request
  s.WriteBits(6, 1 + 4);  // RequestMessage: root, multiplexEntrySend
  s.WriteBit(false);      // MultiplexEntrySend: no additions
  s.ByteAlign(true);
  s.WriteBits(1, 8);  // sequenceNumber
  s.WriteBits(0, 4);  // one descriptor
  s.WriteBit(true);   // elementList present
  s.WriteBits(0, 4);  // multiplexTableEntryNumber 1
  s.ByteAlign(true);
  s.WriteBits(0, 8);  // one element
  auto channelElement = [&s](unsigned channel) {
    s.WriteBit(false);  // logicalChannelNumber
    s.ByteAlign(true);
    s.WriteBits(channel, 16);
  };
  auto finiteRepeat = [&s] {
    s.WriteBit(false);  // finite
    s.ByteAlign(true);
    s.WriteBits(0, 16);  // 1
  };
  for (unsigned level = 0; level < depth; ++level) {
    s.WriteBit(true);   // subElementList
    s.WriteBits(0, 8);  // of two elements
  }
  channelElement(1);
  finiteRepeat();
  for (unsigned level = 0; level < depth; ++level) {
    channelElement(2);
    finiteRepeat();
    s.WriteBit(true);  // the enclosing element's: untilClosingFlag
  }
  EXPECT_TRUE(s.CompleteEncoding());
  return std::vector<unsigned char>(s.begin(), s.end());
}

TEST(H245BadInput, ElementListsNestedThousandsDeepAreRefusedOnASmallStack) {
  // A real table entry nests a few levels: it decodes and keeps its octets.
  const std::vector<unsigned char> shallow = NestedMultiplexEntrySend(5);
  H245_MultimediaSystemControlMessage pdu(0, 0);
  SPerStream in(shallow);
  ASSERT_TRUE(pdu.Decode(in)) << in.GetErrorReason();
  EXPECT_EQ(EncodePer(pdu), shallow);

  // 8,000 levels in one TPKT frame, read from the wire and decoded on 256 KiB of stack.
  const std::vector<unsigned char> deep = NestedMultiplexEntrySend(8000);
  EXPECT_EQ(deep.size(), 57013u);
  AsnTest::MemoryChannel wire;
  SPerStream frame(deep);
  ASSERT_TRUE(frame.Write(wire));
  AsnTest::MemoryChannel peer(wire.output, 1400);
  bool decoded = true;
  std::string reason;
  ASSERT_TRUE(AsnTest::OnSmallStack([&] {
    SPerStream received;
    if (!received.Read(peer)) {
      reason = "frame not read";
      return;
    }
    H245_MultimediaSystemControlMessage value(0, 0);
    decoded = value.Decode(received);
    reason = received.GetErrorReason();
  }));
  EXPECT_FALSE(decoded);
  EXPECT_EQ(reason, "values nested more than 64 deep");
}

TEST(H245BadInput, GenericParametersNestedBeyondTheLimitAreRefused) {
  // messageContent: each parameter's value a list holding one further parameter.
  auto nested = [](int depth) {
    H245_GenericMessage message(16, 0);
    message.messageIdentifier.SetTag(0, 4);
    static_cast<SAsnObjectId&>(message.messageIdentifier.GetObject()) = "0.0.8.245.1.1";
    message.IncludeOptionalField(H245_GenericMessage::e_messageContent);
    SAsnArray* list = &message.messageContent;
    for (int i = 0; i < depth; ++i) {
      list->SetSize(1);
      auto& parameter = static_cast<H245_GenericParameter&>((*list)[0]);
      parameter.parameterIdentifier.SetTag(0, 4);
      parameter.parameterValue.SetTag(7, 4);
      list = static_cast<SAsnArray*>(parameter.parameterValue.GetObjectPtr());
    }
    list->SetSize(1);
    auto& last = static_cast<H245_GenericParameter&>((*list)[0]);
    last.parameterIdentifier.SetTag(0, 4);
    last.parameterValue.SetTag(0, 4);
    return EncodePer(message);
  };
  const std::vector<unsigned char> shallow = nested(5), deep = nested(80);
  bool shallowDecoded = false, deepDecoded = true;
  std::vector<unsigned char> shallowAgain;
  std::string reason;
  ASSERT_TRUE(AsnTest::OnSmallStack([&] {
    H245_GenericMessage back(16, 0);
    SPerStream in(shallow);
    shallowDecoded = back.Decode(in);
    SPerStream out;
    back.Encode(out);
    out.CompleteEncoding();
    shallowAgain.assign(out.begin(), out.end());

    H245_GenericMessage refused(16, 0);
    SPerStream deepIn(deep);
    deepDecoded = refused.Decode(deepIn);
    reason = deepIn.GetErrorReason();
  }));
  EXPECT_TRUE(shallowDecoded);
  EXPECT_EQ(shallowAgain, shallow);
  EXPECT_FALSE(deepDecoded);
  EXPECT_EQ(reason, "values nested more than 64 deep");
}

}  // namespace
