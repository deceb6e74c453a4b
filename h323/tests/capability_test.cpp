// Capabilities and capability tables: numbering, descriptors, the H.245 forms of each codec, a peer's
// table read from our own TerminalCapabilitySet, merging and the mode-element mapping.
#include "h323/H323Capabilities.h"
#include "h323/H323Codec.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"

#include "asn/H245.h"
#include "asn/PerStream.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Setting the tag makes the object of the chosen alternative, which the caller then fills in
// place. The cast is to a reference, so an index whose alternative is not a T throws std::bad_cast
// instead of giving a null to write through. Calls nest for a choice within a choice. The object
// belongs to the choice, so the reference must not outlive it.
template <class T>
T& Select(SAsnChoice& choice, unsigned index) {
  choice.SetTag(index, AsnDefaultTagClass);
  return dynamic_cast<T&>(choice.GetObject());
}

// The number in angle brackets at the end of a printed capability is its capability number, so a
// comparison of this text checks the numbering as well as the codec.
std::string Text(const Tools::SObject& object) {
  std::ostringstream out;
  out << object;
  return out.str();
}

// A capability with the given number, added so that the table keeps that number.
H323Capability* Numbered(H323Capability* cap, unsigned number) {
  cap->SetCapabilityNumber(number);
  return cap;
}

// The configured table of an endpoint: audio in preference order in alternative set 0, user input
// in alternative set 1 of one descriptor.
void FillEndpointTable(H323Capabilities& caps) {
  // The first two arguments of SetCapability are the descriptor and the alternative set. The
  // entries get the numbers 1 to 6 in the order of these calls, and later tests pick them by
  // position (G.729 is entry 2 and number 3), so a capability put in between would shift their
  // expectations.
  caps.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::ALaw, H323_G711Capability::At64k, 20, 20));
  caps.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw, H323_G711Capability::At64k, 20, 20));
  caps.SetCapability(0, 0, new H323_G729Capability);
  caps.SetCapability(0, 0, new H323_G729ACapability);
  caps.SetCapability(0, 0, new H323_G7231Capability);
  caps.SetCapability(0, 1, new H323_UserInputCapability(4));
}

// Encodes and decodes the set through aligned PER, as it crosses the wire.
void ThroughTheWire(const H245_TerminalCapabilitySet& out, H245_TerminalCapabilitySet& in) {
  // CompleteEncoding has to run before the octets are copied into the decoder. The result comes
  // back through `in` because the ASSERT macros can only be used in a function returning void.
  SPerStream encoder;
  out.Encode(encoder);
  ASSERT_TRUE(encoder.CompleteEncoding());
  SPerStream decoder(std::vector<unsigned char>(encoder.begin(), encoder.end()));
  ASSERT_TRUE(in.Decode(decoder)) << decoder.GetErrorReason();
}

// Checks what each capability reports about itself, the codecs it makes, what a clone keeps, and
// the ordering that Compare gives.
TEST(Capability, PrintedNamesTypesAndFrames) {
  struct Case {
    std::unique_ptr<H323Capability> cap;
    const char* text;
    int mainType;
    unsigned subType, rx, tx, frameSize, session;
  };
  // G.711 is built from law, rate, receive ms and transmit ms. Its frames are samples at 8 per ms,
  // so 20 and 30 ms give rx 160 and tx 240, and the frame size follows the transmit side. Its sub
  // type is 1 + 2 * law + rate: law 1 with rate 0 gives 3. A plain array is used because an
  // initializer list would have to copy the unique_ptrs.
  Case cases[] = {
      {std::make_unique<H323_G711Capability>(0, 0, 20, 30), "G.711 A-Law 64k <1>", 0, 1, 160, 240, 240, 1},
      {std::make_unique<H323_G711Capability>(0, 1, 20, 20), "G.711 A-Law 56k <1>", 0, 2, 160, 160, 160, 1},
      {std::make_unique<H323_G711Capability>(1, 0, 10, 20), "G.711 u-Law 64k <1>", 0, 3, 80, 160, 160, 1},
      {std::make_unique<H323_G711Capability>(1, 1, 20, 20), "G.711 u-Law 56k <1>", 0, 4, 160, 160, 160, 1},
      {std::make_unique<H323_G7231Capability>(), "G.723.1 <1>", 0, 8, 1, 1, 24, 1},
      {std::make_unique<H323_G729Capability>(), "G.729 <1>", 0, 10, 160, 160, 160, 1},
      {std::make_unique<H323_G729ACapability>(), "G.729A <1>", 0, 11, 160, 160, 160, 1},
      {std::make_unique<H323_UserInputCapability>(4), "UserInput dtmf <1>", 3, 4, 0, 0, 0, 0},
      {std::make_unique<H323_UserInputCapability>(1), "UserInput basicString <1>", 3, 1, 0, 0, 0, 0},
      {std::make_unique<H323_UserInputCapability>(9), "UserInput SubType(9) <1>", 3, 9, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Text(*c.cap), c.text);
    EXPECT_EQ(int(c.cap->GetMainType()), c.mainType);
    EXPECT_EQ(c.cap->GetSubType(), c.subType);
    EXPECT_EQ(c.cap->GetRxFrames(), c.rx);
    EXPECT_EQ(c.cap->GetTxFrames(), c.tx);
    EXPECT_EQ(c.cap->GetFrameSize(), c.frameSize);
    EXPECT_EQ(c.cap->GetSessionID(), c.session);
    // Audio capabilities make their codec; G.711's decoder takes the receive frames, its encoder the
    // transmit frames.
    std::unique_ptr<H323Codec> encoder(c.cap->CreateCodec(0)), decoder(c.cap->CreateCodec(1));
    // Argument 0 makes the encoder and 1 the decoder, and the test owns both. User input has no
    // codec, so a null is expected exactly where the main type is not 0.
    ASSERT_EQ(encoder != nullptr, c.mainType == 0);
    // The main type must be looked at too: the user input rows with sub types 4 and 1 would pass
    // the first half of the condition, and their codec pointers are null.
    if (c.subType <= 4 && c.mainType == 0) {
      EXPECT_EQ(encoder->GetSamplesPerFrame(), c.tx);
      EXPECT_EQ(decoder->GetSamplesPerFrame(), c.rx);
    }
  }
  // Clones: G.711 keeps law and rate but goes back to 20 ms; the others start afresh.
  H323_G711Capability g711(1, 1, 40, 60);
  // The number is not cloned: 7 here, but the copy prints <1>. The 60 ms of transmit time would be
  // 480 frames, and the copy is back at 160.
  g711.SetCapabilityNumber(7);
  std::unique_ptr<H323Capability> copy(g711.CloneCapability());
  EXPECT_EQ(Text(*copy), "G.711 u-Law 56k <1>");
  EXPECT_EQ(copy->GetTxFrames(), 160u);
  H323_G729Capability g729;
  g729.SetFrames(320);
  std::unique_ptr<H323Capability> fresh(g729.CloneCapability());
  EXPECT_EQ(fresh->GetRxFrames(), 160u);
  // Compare: main type first, then sub type.
  H323_UserInputCapability dtmf(4);
  // G.729 has sub type 10 and this G.711 sub type 4, both of main type 0, so the sub type decides.
  // In the last comparison dtmf is greater although its sub type 4 is below 10, because its main
  // type 3 is above 0.
  EXPECT_EQ(g729.Compare(g711), 1);
  EXPECT_EQ(g711.Compare(g729), -1);
  EXPECT_EQ(g729.Compare(*fresh), 0);
  EXPECT_EQ(dtmf.Compare(g729), 1);
}

TEST(Capability, NumbersOfAddAndCopy) {
  H323Capabilities caps;
  // A number of 0 is not kept: the entry becomes 1. The next two capabilities are made with number
  // 1 like any new one, find it taken and become 2 and 3.
  caps.Add(Numbered(new H323_G729Capability, 0));
  caps.Add(new H323_G729ACapability);
  // The table holds the object itself and not a copy, so the number given by Add can be read
  // through this pointer.
  H323Capability* third = new H323_G7231Capability;
  caps.Add(third);
  ASSERT_EQ(caps.GetSize(), 3u);
  EXPECT_EQ(caps[0].GetCapabilityNumber(), 1u);
  EXPECT_EQ(caps[1].GetCapabilityNumber(), 2u);
  EXPECT_EQ(third->GetCapabilityNumber(), 3u);
  // The same object twice: one entry, its number unchanged.
  caps.Add(third);
  EXPECT_EQ(caps.GetSize(), 3u);
  EXPECT_EQ(third->GetCapabilityNumber(), 3u);
  // A null is ignored by both calls. SetCapability does not even grow the descriptors for it, and
  // Add alone never touches them, so the set is still empty.
  caps.Add(nullptr);
  caps.SetCapability(0, 0, nullptr);
  EXPECT_EQ(caps.GetSize(), 3u);
  EXPECT_TRUE(caps.GetSet().empty());

  // Numbers 1, 2 and 4: Add takes 3; Copy starts from the copied number.
  H323Capabilities gap;
  gap.Add(new H323_G729Capability);
  gap.Add(new H323_G729ACapability);
  gap.Add(new H323_G7231Capability);
  // The number is changed after the Add, which had given 3. That leaves 3 free between the taken
  // numbers 2 and 4.
  gap[2].SetCapabilityNumber(4);
  H323Capabilities other;
  other.Add(new H323_UserInputCapability(4));
  EXPECT_EQ(gap.NextFreeNumber(1), 3u);
  // A search from 0 also ends at 3, so 0 is never handed out as a free number.
  EXPECT_EQ(gap.NextFreeNumber(0), 3u);
  // This copy must be made before `added` goes into `gap` below, since that takes the free number
  // 3 which the first Copy here expects to find.
  H323Capabilities copyInto(gap);
  H323_UserInputCapability two(1), seven(5);
  two.SetCapabilityNumber(2);
  seven.SetCapabilityNumber(7);
  // Copy puts a clone into the table and returns it, so the originals can live on the stack.
  // Number 2 is taken, and the search goes up to 3; number 7 is free and is kept, though 5 and 6
  // stay unused.
  EXPECT_EQ(copyInto.Copy(two)->GetCapabilityNumber(), 3u);
  EXPECT_EQ(copyInto.Copy(seven)->GetCapabilityNumber(), 7u);
  H323Capability* added = new H323_UserInputCapability(2);
  gap.Add(added);
  EXPECT_EQ(added->GetCapabilityNumber(), 3u);
}

TEST(Capability, DescriptorsGrowAndBuildPdu) {
  H323Capabilities caps;
  H323Capability* cap = new H323_G729Capability;
  // Indexes beyond the end make the set grow: descriptor 2 brings the empty descriptors 0 and 1
  // with it, and alternative set 1 brings an empty set 0.
  caps.SetCapability(2, 1, cap);
  ASSERT_EQ(caps.GetSet().size(), 3u);
  EXPECT_TRUE(caps.GetSet()[0].empty());
  EXPECT_TRUE(caps.GetSet()[1].empty());
  ASSERT_EQ(caps.GetSet()[2].size(), 2u);
  EXPECT_TRUE(caps.GetSet()[2][0].empty());
  ASSERT_EQ(caps.GetSet()[2][1].size(), 1u);
  EXPECT_EQ(caps.GetSet()[2][1][0], cap);
  // Set again into another alternative set: one table entry, two references.
  caps.SetCapability(0, 0, cap);
  EXPECT_EQ(caps.GetSize(), 1u);

  H245_TerminalCapabilitySet pdu(16, 0);
  caps.BuildPDU(pdu);
  ASSERT_TRUE(pdu.HasOptionalField(H245_TerminalCapabilitySet::e_capabilityTable));
  ASSERT_EQ(pdu.capabilityTable.GetSize(), 1u);
  ASSERT_TRUE(pdu.HasOptionalField(H245_TerminalCapabilitySet::e_capabilityDescriptors));
  ASSERT_EQ(pdu.capabilityDescriptors.GetSize(), 3u);
  // Descriptors are numbered from 1 in the PDU but indexed from 0 in the set. The empty ones are
  // written too, with their list of simultaneous capabilities present but of length 0, so the
  // positions stay aligned.
  for (unsigned d = 0; d < 3; ++d) {
    const auto& descriptor = static_cast<const H245_CapabilityDescriptor&>(pdu.capabilityDescriptors[d]);
    EXPECT_EQ(descriptor.capabilityDescriptorNumber.GetValue(), d + 1);
    EXPECT_TRUE(descriptor.HasOptionalField(H245_CapabilityDescriptor::e_simultaneousCapabilities));
  }
  const auto& second = static_cast<const H245_CapabilityDescriptor&>(pdu.capabilityDescriptors[1]);
  EXPECT_EQ(second.simultaneousCapabilities.GetSize(), 0u);
  const auto& third = static_cast<const H245_CapabilityDescriptor&>(pdu.capabilityDescriptors[2]);
  ASSERT_EQ(third.simultaneousCapabilities.GetSize(), 2u);
  // Alternative set 0 is empty and still takes a place, which is why the entry is found at index
  // 1. What is written there is the capability's number in the table, here 1, not its index.
  const auto& set = static_cast<const SAsnArray&>(third.simultaneousCapabilities[1]);
  ASSERT_EQ(set.GetSize(), 1u);
  EXPECT_EQ(static_cast<const SAsnInteger&>(set[0]).GetValue(), 1u);
}

TEST(Capability, RemoteTableFromOurOwnTerminalCapabilitySet) {
  H323Capabilities local;
  FillEndpointTable(local);
  H245_TerminalCapabilitySet out(16, 0);
  // BuildPDU writes the table and the descriptors; the sequence number and protocol identifier are
  // filled in by the test, because this set is really encoded, unlike the one in the descriptor
  // test.
  out.sequenceNumber.SetValue(1);
  out.protocolIdentifier = "0.0.8.245.0.3";
  local.BuildPDU(out);

  // Octets as a peer's terminal reads them.
  const auto& g711 = static_cast<const H245_CapabilityTableEntry&>(out.capabilityTable[0]);
  EXPECT_EQ(g711.capability.GetTag(), H245_Capability::e_receiveAudioCapability);
  const auto& audio = static_cast<const H245_AudioCapability&>(g711.capability.GetObject());
  EXPECT_EQ(audio.GetTag(), H245_AudioCapability::e_g711Alaw64k);
  // The unit depends on the codec. G.711 writes milliseconds, 20 for 160 samples; G.729 writes
  // frames of 10 ms, so its 160 samples appear below as 2; G.723.1 writes its single frame in a
  // structure of its own.
  EXPECT_EQ(audio.GetAsInteger().GetValue(), 20u);
  const auto& g729 = static_cast<const H245_AudioCapability&>(
      static_cast<const H245_CapabilityTableEntry&>(out.capabilityTable[2]).capability.GetObject());
  EXPECT_EQ(g729.GetAsInteger().GetValue(), 2u);
  const auto& g7231 = dynamic_cast<const H245_AudioCapability_g7231&>(
      static_cast<const H245_AudioCapability&>(
          static_cast<const H245_CapabilityTableEntry&>(out.capabilityTable[4]).capability.GetObject())
          .GetObject());
  EXPECT_EQ(g7231.maxAl_sduAudioFrames.GetValue(), 1u);
  EXPECT_FALSE(g7231.silenceSuppression.GetValue());
  const auto& input = static_cast<const H245_CapabilityTableEntry&>(out.capabilityTable[5]);
  EXPECT_EQ(input.capability.GetTag(), H245_Capability::e_receiveUserInputCapability);
  EXPECT_EQ(static_cast<const SAsnChoice&>(input.capability.GetObject()).GetTag(), H245_UserInputCapability::e_dtmf);

  H245_TerminalCapabilitySet in(16, 0);
  ThroughTheWire(out, in);
  // The peer's table knows only what we know: drop G.729 from the local side.
  H323Capabilities partial;
  // The 30 ms would be 240 frames, but the entry in the peer's table reads 160 both ways, because
  // a cloned G.711 capability starts again at 20 ms. The order and alternative sets here differ
  // from the peer's on purpose, to show whose layout wins.
  partial.SetCapability(0, 0, new H323_G711Capability(0, 0, 30, 30));
  partial.SetCapability(0, 0, new H323_G7231Capability);
  partial.SetCapability(0, 1, new H323_UserInputCapability(4));
  partial.SetCapability(0, 1, new H323_G729ACapability);
  // The owner is only compared as an address here, so a plain int will do.
  int owner = 0;
  H323Capabilities remote(partial, in, &owner);
  EXPECT_EQ(remote.GetOwner(), &owner);
  // Of the peer's numbers 1 to 6, u-Law (2) and G.729 (3) have no counterpart in `partial`. The
  // other four keep the peer's numbers and order, so G.729A comes before G.723.1 although
  // `partial` lists them the other way round.
  ASSERT_EQ(remote.GetSize(), 4u);
  EXPECT_EQ(Text(remote), "     G.711 A-Law 64k <1>      G.729A <4>      G.723.1 <5>      UserInput dtmf <6> ");
  // Received frames lower the transmit frames of the copy, never the receive frames.
  EXPECT_EQ(remote[0].GetTxFrames(), 160u);
  EXPECT_EQ(remote[0].GetRxFrames(), 160u);
  EXPECT_EQ(remote[0].GetCapabilityDirection(), H323Capability::Receive);
  // Descriptor 0 keeps the peer's layout, less the numbers we lack.
  ASSERT_EQ(remote.GetSet().size(), 1u);
  ASSERT_EQ(remote.GetSet()[0].size(), 2u);
  ASSERT_EQ(remote.GetSet()[0][0].size(), 3u);
  EXPECT_EQ(remote.GetSet()[0][0][0]->GetCapabilityNumber(), 1u);
  EXPECT_EQ(remote.GetSet()[0][0][1]->GetCapabilityNumber(), 4u);
  EXPECT_EQ(remote.GetSet()[0][0][2]->GetCapabilityNumber(), 5u);
  ASSERT_EQ(remote.GetSet()[0][1].size(), 1u);
  // Descriptor entries point at the table's own objects, so the pointers must be equal and not
  // only the capabilities alike.
  EXPECT_EQ(remote.GetSet()[0][1][0], &remote[3]);

  // The same set read against a connection's local table gives every entry back.
  H323EndPoint endpoint;
  H323Connection connection(endpoint, 7, "ip:127.61.20.1:1720/7");
  // The assignment gives the connection copies of its own. The constructor below then takes both
  // the known capabilities and the owner from the connection.
  connection.GetLocalCapabilities() = local;
  H323Capabilities all(connection, in);
  EXPECT_EQ(all.GetOwner(), &connection);
  ASSERT_EQ(all.GetSize(), local.GetSize());
  for (size_t i = 0; i < all.GetSize(); ++i) {
    EXPECT_EQ(all[i].Compare(local[i]), 0);
    EXPECT_EQ(all[i].GetCapabilityNumber(), local[i].GetCapabilityNumber());
    EXPECT_EQ(all[i].GetTxFrames(), local[i].GetTxFrames());
  }
}

TEST(Capability, ReceivedAudioCapabilities) {
  // A G.711 capability of `ms` in alternative `kind`.
  auto g711 = [](unsigned kind, unsigned audio, unsigned ms) {
    auto pdu = std::make_unique<H245_Capability>(0, 0);
    // The outer Select picks the direction (4 receive, 5 transmit, 6 both), the inner one the
    // codec within it.
    Select<SAsnInteger>(Select<H245_AudioCapability>(*pdu, kind), audio).SetValue(ms);
    return pdu;
  };
  struct Case {
    const char* what;
    unsigned kind, audio, ms;
    bool accepted;
    unsigned tx;
  } cases[] = {
      {"shorter packets lower the transmit frames", 4, 1, 10, true, 80},
      {"longer packets leave them", 4, 1, 30, true, 160},
      {"receive and transmit is read too", 6, 3, 10, true, 80},
      {"transmitAudioCapability is refused", 5, 1, 10, false, 160},
      {"another codec's alternative is refused", 4, 10, 1, false, 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    H323_G711Capability cap(0, 0, 20, 20);
    // Each row starts from a fresh capability, as reading changes it. The transmit frames become
    // the smaller of the two: 10 ms is 80 and replaces 160, while 30 ms is 240 and does not. The
    // PDU made by the lambda lives until the end of this statement, long enough for the call.
    EXPECT_EQ(cap.OnReceivedPDU(*g711(c.kind, c.audio, c.ms)), c.accepted);
    EXPECT_EQ(cap.GetTxFrames(), c.tx);
    EXPECT_EQ(cap.GetRxFrames(), 160u);
  }
  // Reading sets law and rate from the alternative.
  H323_G711Capability cap(0, 0, 20, 20);
  ASSERT_TRUE(cap.OnReceivedPDU(*g711(4, 4, 20)));
  EXPECT_EQ(cap.GetSubType(), 4u);

  // transmitAudioCapability is refused by every audio capability; a data type sets receive frames.
  std::vector<std::unique_ptr<H323Capability>> all;
  all.push_back(std::make_unique<H323_G711Capability>(1, 0, 20, 20));
  all.push_back(std::make_unique<H323_G7231Capability>());
  all.push_back(std::make_unique<H323_G729Capability>());
  all.push_back(std::make_unique<H323_G729ACapability>());
  for (auto& c : all) {
    SCOPED_TRACE(Text(*c));
    H245_Capability sent(0, 0);
    ASSERT_TRUE(c->OnSendingPDU(sent));
    H245_Capability transmit(0, 0);
    transmit.SetTag(H245_Capability::e_transmitAudioCapability, AsnDefaultTagClass);
    // The body is the one the capability itself wrote in its accepted form, so the refusal can
    // only come from the direction.
    dynamic_cast<H245_AudioCapability&>(transmit.GetObject()) =
        dynamic_cast<const H245_AudioCapability&>(sent.GetObject());
    EXPECT_FALSE(c->OnReceivedPDU(transmit));
    // The direction is stored even though the PDU was refused, and the refusal does not stop the
    // next PDU from being accepted.
    EXPECT_EQ(c->GetCapabilityDirection(), H323Capability::Transmit);
    EXPECT_TRUE(c->OnReceivedPDU(sent));

    std::unique_ptr<H323Capability> twin(c->CloneCapability());
    // Sub type 8 is G.723.1, which counts frames and not samples, hence 3 in place of 320. The
    // clone is changed so that `c` keeps its default, and the value seen after the read can only
    // come from the data type.
    twin->SetFrames(twin->GetSubType() == 8 ? 3 : 320);
    H245_DataType type(0, 0);
    ASSERT_TRUE(twin->OnSendingPDU(type));
    EXPECT_EQ(type.GetTag(), H245_DataType::e_audioData);
    EXPECT_TRUE(c->OnReceivedPDU(type));
    // G.723.1 always writes one frame per packet.
    EXPECT_EQ(c->GetRxFrames(), c->GetSubType() == 8 ? 1u : 320u);
    H245_DataType video(0, 0);
    video.SetTag(H245_DataType::e_videoData, AsnDefaultTagClass);
    EXPECT_FALSE(c->OnReceivedPDU(video));
  }
}

TEST(Capability, UserInputForms) {
  H323_UserInputCapability dtmf(4);
  H245_Capability pdu(0, 0);
  ASSERT_TRUE(dtmf.OnSendingPDU(pdu));
  EXPECT_EQ(pdu.GetTag(), H245_Capability::e_receiveUserInputCapability);
  // It starts as basicString (1), so the 4 read below must come from the PDU.
  H323_UserInputCapability read(1);
  EXPECT_TRUE(read.OnReceivedPDU(pdu));
  EXPECT_EQ(read.GetSubType(), 4u);
  H245_Capability transmit(0, 0);
  Select<H245_UserInputCapability>(transmit, H245_Capability::e_transmitUserInputCapability)
      .SetTag(H245_UserInputCapability::e_hookflash, AsnDefaultTagClass);
  EXPECT_FALSE(read.OnReceivedPDU(transmit));
  H245_DataType type(0, 0);
  H245_ModeElement mode(16, 0);
  // User input has neither a data type nor a mode element, so both writers and the data type
  // reader answer false.
  EXPECT_FALSE(dtmf.OnSendingPDU(type));
  EXPECT_FALSE(dtmf.OnSendingPDU(mode));
  EXPECT_FALSE(read.OnReceivedPDU(type));
}

TEST(Capability, MergeAcceptsOnlyWhatWeKnow) {
  H323Capabilities local;
  local.SetCapability(0, 0, new H323_G729Capability);
  H323Capabilities remote;
  H245_TerminalCapabilitySet pdu(16, 0);
  {
    // The peer's table ends with this block; the PDU keeps what it needs and can be read
    // afterwards.
    H323Capabilities peer;
    peer.SetCapability(0, 0, new H323_G7231Capability);
    peer.BuildPDU(pdu);
  }
  H323Capabilities onlyUnknown(local, pdu, nullptr);
  EXPECT_EQ(onlyUnknown.GetSize(), 0u);
  // Nothing was recognised, and merging that into an empty table fails. The same merge succeeds
  // below once the table has an entry, so the result does not tell whether anything was added.
  EXPECT_FALSE(remote.Merge(onlyUnknown));
  // Into a table that is not empty the same set is accepted.
  remote.Add(new H323_G711Capability(0, 0, 20, 20));
  EXPECT_TRUE(remote.Merge(onlyUnknown));

  // A peer capability whose number is taken here gets another; its descriptor entry follows it.
  H323Capabilities target;
  target.Add(new H323_G711Capability(0, 0, 20, 20));  // number 1
  H323Capabilities peer;
  peer.SetCapability(0, 0, new H323_G729Capability);     // number 1 there
  peer.SetCapability(0, 0, new H323_G711Capability(0, 0, 20, 20));
  // The peer's G.729 has number 1, which is taken here, so it is added as 2. The peer's G.711
  // matches the entry already present and adds none. The peer's descriptor order (G.729, G.711) is
  // kept, so it now points at entry 1 and then entry 0.
  ASSERT_TRUE(target.Merge(peer));
  ASSERT_EQ(target.GetSize(), 2u);
  EXPECT_EQ(Text(target[1]), "G.729 <2>");
  ASSERT_EQ(target.GetSet().size(), 1u);
  ASSERT_EQ(target.GetSet()[0][0].size(), 2u);
  EXPECT_EQ(target.GetSet()[0][0][0], &target[1]);
  EXPECT_EQ(target.GetSet()[0][0][1], &target[0]);
  // Merging again adds nothing to the table and never shrinks the set.
  ASSERT_TRUE(target.Merge(H323Capabilities()));
  EXPECT_EQ(target.GetSize(), 2u);
  EXPECT_EQ(target.GetSet()[0][0].size(), 2u);
}

// The receive capability for RTP telephone events crosses the wire with its payload type and event
// list, and a peer's is kept even where our own table has none; an event list without a key is no
// such capability (the payload type's range is the ASN.1 type's own).
TEST(Capability, TelephoneEventsCrossTheWireAndAreKeptWithoutACounterpart) {
  H323Capabilities local;
  FillEndpointTable(local);
  local.SetCapability(0, 2, new H323_TelephonyEventCapability(100));
  H245_TerminalCapabilitySet out(16, 0);
  out.sequenceNumber.SetValue(1);
  out.protocolIdentifier = "0.0.8.245.0.3";
  local.BuildPDU(out);
  // FillEndpointTable made six entries, so the telephone events are at index 6 with number 7. That
  // number is expected again in the peer's table.
  const auto& entry = static_cast<const H245_CapabilityTableEntry&>(out.capabilityTable[6]);
  EXPECT_EQ(entry.capability.GetTag(), H245_Capability::e_receiveRTPAudioTelephonyEventCapability);

  H245_TerminalCapabilitySet in(16, 0);
  ThroughTheWire(out, in);
  H323Capabilities withoutEvents;
  FillEndpointTable(withoutEvents);
  H323Capabilities remote(withoutEvents, in, nullptr);
  const auto* events = dynamic_cast<const H323_TelephonyEventCapability*>(
      remote.FindCapability6(H323Capability::TelephonyEvent, -1));
  ASSERT_NE(events, nullptr) << Text(remote);
  EXPECT_EQ(events->GetPayloadType(), 100u);
  // This is the event list a capability gets when it is built with a payload type alone.
  EXPECT_EQ(events->GetEvents(), "0-15");
  EXPECT_EQ(events->GetCapabilityNumber(), 7u);
  // User input is still found as such, not as the events.
  ASSERT_NE(remote.FindCapability6(H323Capability::UserInput, -1), nullptr);
  // A sub type of -1 does not restrict the search: it finds dtmf, whose sub type is 4.
  EXPECT_EQ(remote.FindCapability6(H323Capability::UserInput, -1)->GetSubType(), 4u);

  struct Case {
    unsigned payloadType;
    const char* events;
    bool taken;
  } cases[] = {{96, "0-15", true}, {127, "0-9,11", true}, {101, "5", true}, {101, "16-20", false}, {101, "", false},
               {101, "x", false}};
  // Single events and comma-separated ranges are read. The list 16-20 is well formed but refused,
  // since it has none of the key events 0 to 15.
  for (const Case& c : cases) {
    H245_Capability pdu(0, AsnDefaultTagClass);
    auto& value =
        Select<H245_AudioTelephonyEventCapability>(pdu, H245_Capability::e_receiveRTPAudioTelephonyEventCapability);
    value.dynamicRTPPayloadType.SetValue(c.payloadType);
    value.audioTelephoneEvent.SetString(c.events);
    H323_TelephonyEventCapability received;
    EXPECT_EQ(received.OnReceivedPDU(pdu), c.taken) << c.payloadType << " " << c.events;
    if (c.taken) {
      EXPECT_EQ(received.GetPayloadType(), c.payloadType);
    }
  }
  // Both ends of a range belong to it: 3 is held and 4 is not, 68 lies within 66-70, and 71 is
  // just past it.
  H323_TelephonyEventCapability list(101, "0-3,11,66-70");
  for (const auto& [event, held] : std::vector<std::pair<unsigned, bool>>{{0, true}, {3, true}, {4, false}, {11, true},
                                                                         {68, true}, {71, false}})
    EXPECT_EQ(list.HasEvent(event), held) << event;
}

TEST(Capability, AssignmentKeepsSharedReferences) {
  H323Capabilities source;
  H323Capability* g729 = new H323_G729Capability;
  source.SetCapability(0, 0, g729);
  source.SetCapability(0, 1, g729);
  source.SetCapability(1, 0, new H323_UserInputCapability(4));
  H323Capabilities copy;
  // This entry is there to be replaced: after the assignment the size is 2, not 3.
  copy.Add(new H323_G7231Capability);
  copy = source;
  ASSERT_EQ(copy.GetSize(), 2u);
  EXPECT_NE(&copy[0], g729);
  ASSERT_EQ(copy.GetSet().size(), 2u);
  // The two references to one capability in the source must both lead to the one copy. Pointers
  // left as they were would lead into the source's table and dangle once it is gone.
  EXPECT_EQ(copy.GetSet()[0][0][0], &copy[0]);
  EXPECT_EQ(copy.GetSet()[0][1][0], &copy[0]);
  EXPECT_EQ(copy.GetSet()[1][0][0], &copy[1]);
  // A set cleared without deleting leaves its capabilities to their owner.
  H323Capabilities borrowed;
  // The capability still belongs to `source`. It has to be taken out again without deletion before
  // `borrowed` ends, or both tables would delete it.
  borrowed.Add(g729);
  borrowed.RemoveAllWithoutDel();
  EXPECT_EQ(borrowed.GetSize(), 0u);
  EXPECT_EQ(Text(*g729), "G.729 <1>");
}

TEST(Capability, ModeElementsMapToAudioModes) {
  H323Capabilities caps;
  FillEndpointTable(caps);
  struct Case {
    unsigned index;   // table entry
    unsigned mode;    // AudioMode alternative written
  } cases[] = {{0, 1}, {1, 3}, {2, 9}, {3, 10}, {4, 11}};
  // The audio mode numbers do not follow the sub types: G.729 goes from 10 to 9, G.729A from 11 to
  // 10, and G.723.1 from 8 to 11.
  for (const Case& c : cases) {
    SCOPED_TRACE(Text(caps[c.index]));
    H245_ModeElement element(16, 0);
    ASSERT_TRUE(caps[c.index].OnSendingPDU(element));
    EXPECT_EQ(element.type.GetTag(), H245_ModeElementType::e_audioMode);
    EXPECT_EQ(static_cast<const SAsnChoice&>(element.type.GetObject()).GetTag(), c.mode);
    // Written and read back through the wire, the element finds the capability that wrote it.
    SPerStream encoder;
    element.Encode(encoder);
    ASSERT_TRUE(encoder.CompleteEncoding());
    SPerStream decoder(std::vector<unsigned char>(encoder.begin(), encoder.end()));
    H245_ModeElement back(16, 0);
    ASSERT_TRUE(back.Decode(decoder)) << decoder.GetErrorReason();
    EXPECT_EQ(caps.FindCapability5(back), &caps[c.index]);
  }
  // g728 (audio capability 9) is AudioMode 8; a sub type beyond the table writes nothing.
  EXPECT_EQ(H323AudioCapability::AudioModeOfSubType(9), 8);
  EXPECT_EQ(H323AudioCapability::SubTypeOfAudioMode(8), 9);
  EXPECT_EQ(H323AudioCapability::AudioModeOfSubType(17), 17);
  EXPECT_EQ(H323AudioCapability::AudioModeOfSubType(22), -1);

  // Finders by H.245 capability and data type; unmapped alternatives find nothing.
  H245_Capability cap(0, 0);
  // The direction plays no part in this search: a transmit capability finds the entry, though
  // OnReceivedPDU of an audio capability refuses one.
  Select<SAsnInteger>(Select<H245_AudioCapability>(cap, H245_Capability::e_transmitAudioCapability),
                      H245_AudioCapability::e_g729AnnexA)
      .SetValue(2);
  EXPECT_EQ(caps.FindCapability3(cap), &caps[3]);
  H245_Capability input(0, 0);
  Select<H245_UserInputCapability>(input, H245_Capability::e_receiveAndTransmitUserInputCapability)
      .SetTag(H245_UserInputCapability::e_dtmf, AsnDefaultTagClass);
  EXPECT_EQ(caps.FindCapability3(input), &caps[5]);
  H245_Capability conference(0, 0);
  conference.SetTag(H245_Capability::e_conferenceCapability, AsnDefaultTagClass);
  EXPECT_EQ(caps.FindCapability3(conference), nullptr);
  H245_DataType type(0, 0);
  Select<SAsnInteger>(Select<H245_AudioCapability>(type, H245_DataType::e_audioData),
                      H245_AudioCapability::e_g711Ulaw64k)
      .SetValue(20);
  EXPECT_EQ(caps.FindCapability4(type), &caps[1]);
  // With the main type alone the first entry of that type is found, here the most preferred audio
  // format.
  EXPECT_EQ(caps.FindCapability6(H323Capability::Audio), &caps[0]);
  EXPECT_EQ(caps.FindCapability6(H323Capability::Video), nullptr);
  // This finder goes by capability number, not by position, so 6 is the entry at index 5.
  EXPECT_EQ(caps.FindCapability1(6), &caps[5]);
  EXPECT_EQ(caps.FindCapability1(7), nullptr);
}

}  // namespace

namespace {

// A fax data application over UDP, the least a data capability's subclass writes and reads.
class FaxData : public H323DataCapability {
public:
  // The argument is the maximum bit rate, which the test below finds again as 144 in the PDUs.
  FaxData() : H323DataCapability(144) {}
  Tools::SObject* Clone() const override { return new FaxData(*this); }
  unsigned GetSubType() const override { return 12; }
  H323Channel* CreateChannel(H323Connection&, int, unsigned, const H245_H2250LogicalChannelParameters*) const override {
    return nullptr;
  }
  using H323DataCapability::OnReceivedPDU;
  using H323DataCapability::OnSendingPDU;
  // The overrides write only the application; the bit rate comes from the base class. An override
  // hides the base's overloads of the same name, so the using-declarations above are needed to
  // call those for whole capabilities and data types on a FaxData.
  bool OnSendingPDU(H245_DataMode& pdu) const override {
    Select<H245_DataMode_application_t38fax>(pdu.application, H245_DataMode_application::e_t38fax)
        .t38FaxProtocol.SetTag(H245_DataProtocolCapability::e_udp, AsnDefaultTagClass);
    return true;
  }
  bool OnSendingPDU(H245_DataApplicationCapability& pdu) const override {
    Select<H245_DataApplicationCapability_application_t38fax>(pdu.application,
                                                              H245_DataApplicationCapability_application::e_t38fax)
        .t38FaxProtocol.SetTag(H245_DataProtocolCapability::e_udp, AsnDefaultTagClass);
    return true;
  }
  // Only the kind of application is judged here. The direction and bit rate are read by the base
  // class's overload for a whole capability.
  bool OnReceivedPDU(const H245_DataApplicationCapability& pdu) override {
    return pdu.application.GetTag() == H245_DataApplicationCapability_application::e_t38fax;
  }
};

TEST(Capability, DataCapabilityForms) {
  H323Capabilities caps;
  caps.Add(new H323_G729Capability);
  caps.Add(new FaxData);
  const H323Capability& fax = caps[1];
  EXPECT_EQ(fax.GetSessionID(), 3u);
  // Fax data has no codec, so the null is the proper answer.
  EXPECT_EQ(fax.CreateCodec(0), nullptr);

  H245_Capability cap(0, 0);
  ASSERT_TRUE(fax.OnSendingPDU(cap));
  EXPECT_EQ(cap.GetTag(), H245_Capability::e_receiveAndTransmitDataApplicationCapability);
  EXPECT_EQ(dynamic_cast<const H245_DataApplicationCapability&>(cap.GetObject()).maxBitRate.GetValue(), 144u);
  EXPECT_EQ(caps.FindCapability3(cap), &fax);
  H245_DataType type(0, 0);
  ASSERT_TRUE(fax.OnSendingPDU(type));
  EXPECT_EQ(type.GetTag(), H245_DataType::e_data);
  EXPECT_EQ(caps.FindCapability4(type), &fax);
  H245_ModeElement mode(16, 0);
  ASSERT_TRUE(fax.OnSendingPDU(mode));
  EXPECT_EQ(mode.type.GetTag(), H245_ModeElementType::e_dataMode);
  EXPECT_EQ(dynamic_cast<const H245_DataMode&>(mode.type.GetObject()).bitRate.GetValue(), 144u);
  EXPECT_EQ(caps.FindCapability5(mode), &fax);

  // Received: receive (7) and receiveAndTransmit (9) are read with their bit rate; transmit (8) is
  // refused, though its direction is taken.
  struct Case {
    unsigned kind;
    bool accepted;
    H323Capability::CapabilityDirection direction;
  } cases[] = {{7, true, H323Capability::Receive},
               {9, true, H323Capability::ReceiveAndTransmit},
               {8, false, H323Capability::Transmit}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    H245_Capability received(0, 0);
    auto& data = Select<H245_DataApplicationCapability>(received, c.kind);
    // The rate differs from the default of 144, so the check below can tell a rate that was read
    // from one left alone: a refused PDU must leave 144.
    data.maxBitRate.SetValue(96);
    Select<H245_DataApplicationCapability_application_t38fax>(data.application,
                                                              H245_DataApplicationCapability_application::e_t38fax);
    FaxData remote;
    EXPECT_EQ(remote.OnReceivedPDU(received), c.accepted);
    EXPECT_EQ(remote.GetCapabilityDirection(), c.direction);
    EXPECT_EQ(remote.GetMaxBitRate(), c.accepted ? 96u : 144u);
  }
  FaxData remote;
  // The data type is the one `fax` wrote above, so this reads back the class's own form; the audio
  // one after it must be refused by its tag.
  EXPECT_TRUE(remote.OnReceivedPDU(type));
  H245_DataType audio(0, 0);
  audio.SetTag(H245_DataType::e_audioData, AsnDefaultTagClass);
  EXPECT_FALSE(remote.OnReceivedPDU(audio));
}

}  // namespace
