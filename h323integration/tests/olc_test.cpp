// The peer's OpenLogicalChannel and the acknowledgements of our channels: the side's media taken
// from them, the directions they open, what they refuse, and when the control layer is asked.
#include "H245TestMessages.h"
#include "LegTestSupport.h"

#include "h323/H245NegLogicalChannel.h"

using namespace ConnTest;
namespace Codec = VkTCL::CodecTypes;

namespace {

using OlcTest = LegFixture;

// Each row is tried twice on its own leg: first HandleOLC alone, to see what it stores for the
// side, then OnOpenLogChan, to see what the stack gets back and whether the call survives.
TEST_F(OlcTest, ThePeersChannelGivesTheSidesCodecFrameSizeAndRtcpPortOrIsRefused) {
  struct Case {
    const char* name;
    bool incoming;
    H323ControlPDU olc;
    bool accepted;
    // Refused rows expect a codec and frame size too. Both are stored before the media control
    // address is looked at, so a refusal leaves the side partly filled, with just the RTCP port
    // still 0.
    int codec;
    // The frame size is in milliseconds, while the message counts in the codec's own units. G.729
    // frames last 10 ms, so its row sends 2 and expects 20; the G.711 row sends 30 and expects 30.
    unsigned frameSize, rtcpPort;
    const char* trace;
  };
  // The T.38 row pairs a multicast control address with an accepted result. A data type that is
  // not audio ends the examination before the media control channel matters, whereas the same
  // address refuses the G.711 row.
  const Case cases[] = {
      {"G.711 mu-law on A", true, OpenLogicalChannel(1, H245_AudioCapability::e_g711Ulaw64k, 30, OlcControl::Unicast, 5003), true, Codec::G711u, 30, 5003,
       " RTCP port A (direction A->B): 5003"},
      {"G.729 on B", false, OpenLogicalChannel(1, H245_AudioCapability::e_g729, 2, OlcControl::Unicast), true, Codec::G729, 20, 5001,
       " RTCP port B (direction B->A): 5001"},
      {"T.38 without media bookkeeping", true, OpenLogicalChannel(1, kT38Data, 0, OlcControl::Multicast), true, Codec::Undefined,
       0, 0, " Data type in forwardLogicalChannelParameters of OpenLogicalChannel is not audio!"},
      {"multicast media control", true, OpenLogicalChannel(1, H245_AudioCapability::e_g711Ulaw64k, 20, OlcControl::Multicast), false, Codec::G711u, 20, 0,
       " No unicastAddress parameter in TransportAddress structure of mediaControlChannel of OLC."},
      {"no media control", false, OpenLogicalChannel(1, H245_AudioCapability::e_g711Ulaw64k, 20, OlcControl::Missing), false, Codec::G711u, 20, 0,
       " No mediaControlChannel parameter in H2250LogicalChannelParameters structure of OLC."},
      {"not H.225.0 multiplexed", true, OpenLogicalChannel(1, H245_AudioCapability::e_g711Ulaw64k, 20, OlcControl::NoH2250), false, Codec::G711u, 20, 0,
       " No h2250LogicalChannelParameters in multiplexParameters of forwardLogicalChannelParameters of OLC."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace.Clear();
    // A new leg for each row starts with both directions closed and no recorded clean-ups, so the
    // counts below belong to this row alone. True gives side A, false side B.
    RecordingConnection* connection = Leg(c.incoming);
    EXPECT_EQ(connection->HandleOLC(OlcOf(c.olc)), c.accepted);
    EXPECT_TRUE(trace.Contains(c.trace)) << trace.Text();
    const VkTCL::SMediaChannelInfo& side = c.incoming ? connection->m_MediaChannelInfoA : connection->m_MediaChannelInfoB;
    EXPECT_EQ(side.codec, c.codec);
    EXPECT_EQ(side.packetTime, c.frameSize);
    EXPECT_EQ(side.rtcpPort, c.rtcpPort);
    EXPECT_FALSE(connection->m_bDirectionAtoBDone || connection->m_bDirectionBtoADone) << "only pass-through sets them";

    // Through the stack: a refused channel clears the call, an accepted one opens its direction.
    H323ControlPDU reply;
    // The acknowledgement is a reference into reply, so reply has to outlive the call that
    // receives it.
    H245_OpenLogicalChannelAck& ack = reply.BuildOpenLogicalChannelAck(1);
    unsigned cause = 0;
    EXPECT_EQ(connection->OnOpenLogChan(OlcOf(c.olc), ack, cause), c.accepted);
    EXPECT_EQ(connection->cleanups.size(), c.accepted ? 0u : 1u);
    // The leg is detached by the clean-up: the peer's call is cleared here.
    EXPECT_EQ(connection->clearReasons.size(), c.accepted ? 0u : 1u);
    // The peer's channel on side A carries media from A to B, and on side B from B to A. A refused
    // channel must leave that flag down, or a later channel would seem to complete the pair.
    EXPECT_EQ(c.incoming ? connection->m_bDirectionAtoBDone : connection->m_bDirectionBtoADone, c.accepted);
  }
}

// MediaInfo goes up from side A when both directions are open and neither a hold nor a pause
// stands in the way. The order of the parts matters: the trace is not cleared between them, so the
// two that expect no MediaInfo must run before the one that sends it.
TEST_F(OlcTest, BothDirectionsOpenAskTheControlLayerOnlyOutsideAHold) {
  // Side A: the second direction completes; without a leg behind it the control layer refuses.
  RecordingConnection* held = Leg(true);
  // The peer's channel opens A to B itself; presetting the opposite flag makes it the second
  // direction, the one that could trigger a MediaInfo.
  held->m_bDirectionBtoADone = true;
  held->m_HoldState = OnHoldPassive;
  H323ControlPDU reply;
  H245_OpenLogicalChannelAck& ack = reply.BuildOpenLogicalChannelAck(1);
  unsigned cause = 0;
  EXPECT_TRUE(held->OnOpenLogChan(OlcOf(OpenLogicalChannel(1, H245_AudioCapability::e_g711Ulaw64k, 20, OlcControl::Unicast)), ack, cause));
  EXPECT_FALSE(trace.Contains("SEND VkTCL MediaInfo")) << "no MediaInfo while on hold";

  // The peer that held reopens the channel our empty set closed: its retrieve told the media already.
  RecordingConnection* reopening = Leg(true);
  reopening->m_bDirectionBtoADone = true;
  reopening->m_bPausedPeer = true;
  EXPECT_TRUE(reopening->OnOpenLogChan(OlcOf(OpenLogicalChannel(1, H245_AudioCapability::e_g711Ulaw64k, 20, OlcControl::Unicast)), ack, cause));
  EXPECT_FALSE(trace.Contains("SEND VkTCL MediaInfo")) << "no MediaInfo after the pause";
  // The pause mark is used up by the reopened channel, so it holds back one MediaInfo and not
  // those of later channels.
  EXPECT_FALSE(reopening->m_bPausedPeer);

  RecordingConnection* live = Leg(true);
  live->m_bDirectionBtoADone = true;
  EXPECT_FALSE(live->OnOpenLogChan(OlcOf(OpenLogicalChannel(1, H245_AudioCapability::e_g711Ulaw64k, 20, OlcControl::Unicast)), ack, cause));
  EXPECT_TRUE(trace.Contains(" SEND VkTCL MediaInfo(ResultSuccess, ")) << trace.Text();
  EXPECT_TRUE(trace.Contains(" Could not send MediaInfo! Error: "));
  // A channel with unusable parameters cleans up the call, as the first test shows. Here the
  // parameters are good and just the MediaInfo failed, so false goes back to the stack with no
  // clean-up.
  EXPECT_TRUE(live->cleanups.empty()) << "the channel is refused, the call stays";

  // Side B with both directions but no H.225 Connect yet: nothing goes up.
  RecordingConnection* b = Leg(false);
  b->m_bDirectionAtoBDone = true;
  trace.Clear();
  EXPECT_TRUE(b->OnOpenLogChan(OlcOf(OpenLogicalChannel(1, H245_AudioCapability::e_g711Ulaw64k, 20, OlcControl::Unicast)), ack, cause));
  EXPECT_FALSE(trace.Contains("SndVkTclConnect") || trace.Contains("VkTCL Connect"));
  // A retrieve waiting for the peer's new channel ends with it.
  b->m_HoldState = WaitOLCActive;
  // Both directions are already open from the call before, so it is the arrival of this further
  // channel, number 2, that moves the state from WaitOLCActive to NoHold.
  EXPECT_TRUE(b->OnOpenLogChan(OlcOf(OpenLogicalChannel(2, H245_AudioCapability::e_g711Ulaw64k, 20, OlcControl::Unicast)), ack, cause));
  EXPECT_EQ(b->m_HoldState, NoHold);
}

// The return value and the filled structure have to be read separately. Without a mediaChannel the
// result is true though nothing was stored, and without a mediaControlChannel it is false though
// the media address was already written.
TEST_F(OlcTest, AnAcknowledgementsAddressesAreReadOrRefused) {
  struct Case {
    AckAddresses addresses;
    bool ok;
    Tools::SIpAddress address;
    unsigned rtcpPort;
    const char* trace;
  };
  const Tools::SIpAddress none = VkTCL::EmptyMediaAddress();
  const Case cases[] = {
      {AckAddresses::Both, true, Tools::SIpAddress(10, 0, 0, 9, 7000), 7001, " Media control channel port: 7001"},
      {AckAddresses::NoMedia, true, none, 0, " No mediaChannel parameter in H2250LogicalChannelAckParameters structure -> ignoring OLCAck."},
      {AckAddresses::NoControl, false, Tools::SIpAddress(10, 0, 0, 9, 7000), 0,
       " No mediaControlChannel parameter in H2250LogicalChannelAckParameters structure."},
      {AckAddresses::MulticastMedia, false, none, 0, " No unicastAddress parameter in TransportAddress structure."},
      {AckAddresses::NoParameters, false, none, 0, " OpenLogicalChannelAck has no forwardMultiplexAckParameters!"},
  };
  RecordingConnection* connection = Leg(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    trace.Clear();
    // A fresh structure for each row keeps an address or port read from the previous
    // acknowledgement from passing as this one's result.
    VkTCL::SMediaChannelInfo info;
    EXPECT_EQ(connection->GetOLCAckInfo(AckOf(OpenLogicalChannelAck(101, c.addresses)), info), c.ok);
    EXPECT_TRUE(trace.Contains(c.trace)) << trace.Text();
    EXPECT_EQ(info.address, c.address);
    EXPECT_EQ(info.rtcpPort, c.rtcpPort);
  }
}

// An acknowledgement answers a channel we opened towards the peer, so the directions are the
// reverse of those for the peer's own channel: side A opens B to A, side B opens A to B.
TEST_F(OlcTest, AnAcknowledgementOpensOurDirectionWithTheChannelsMedia) {
  // Side A, our G.711 channel of 30 ms while the control layer chose 20 ms: 20 ms is kept.
  RecordingConnection* a = Leg(true);
  H323_G711Capability capability(H323_G711Capability::muLaw, 0, 20, 20);
  auto* channel = new FakeChannel(*a, capability, H323Channel::IsTransmitter, 2, 30);
  // The number must be set before AddChannel, which files the channel under it; the
  // acknowledgement for 101 is matched by that key. False marks the number as given by our end,
  // not the peer.
  channel->SetNumber(H323ChannelNumber(101, false));
  // The channel list takes ownership of the channel, which is why it is created with new and not
  // deleted here.
  a->GetLogicalChannels()->AddChannel(*channel);
  a->m_MediaChannelInfoA.packetTime = 20;
  EXPECT_TRUE(a->HandleOLCAck(AckOf(OpenLogicalChannelAck(101, AckAddresses::Both))));
  EXPECT_TRUE(a->m_bDirectionBtoADone);
  EXPECT_FALSE(a->m_bDirectionAtoBDone);
  EXPECT_EQ(a->m_MediaChannelInfoA.codec, Codec::G711u);
  EXPECT_EQ(a->m_MediaChannelInfoA.packetTime, 20u);
  EXPECT_EQ(a->m_MediaChannelInfoA.address, Tools::SIpAddress(10, 0, 0, 5, 4000)) << "the channel's media address";
  EXPECT_EQ(a->m_MediaChannelInfoA.rtcpPort, 4001);

  // Side B, a channel the stack no longer knows: the direction opens and the stored media is used.
  RecordingConnection* b = Leg(false);
  b->m_bDirectionBtoADone = true;
  b->m_MediaChannelInfoB = VkTCL::SMediaChannelInfo(Tools::SIpAddress(10, 0, 0, 1, 6000), 6001, Codec::G729, 20);
  // Number 155 was never added to the channel list, so the lookup fails. That is not an error for
  // the call: the result stays true, and codec and frame size keep the values stored above.
  EXPECT_TRUE(b->HandleOLCAck(AckOf(OpenLogicalChannelAck(155, AckAddresses::Both))));
  EXPECT_TRUE(trace.Contains(" Could not find logical channel 155"));
  EXPECT_TRUE(b->m_bDirectionAtoBDone);
  EXPECT_EQ(b->m_MediaChannelInfoB.codec, Codec::G729);
  EXPECT_EQ(b->m_MediaChannelInfoB.packetTime, 20u);

  // Pass-through: the acknowledgement's own addresses; one without mediaChannel still counts.
  RecordingConnection* passing = Leg(false);
  // Calls are counted from zero in the order the legs were made: a is 0, b is 1, passing is 2.
  // Another leg created earlier in this test would shift the index.
  CallOf(2)->PassThroughMode = true;
  EXPECT_TRUE(passing->HandleOLCAck(AckOf(OpenLogicalChannelAck(101, AckAddresses::NoMedia))));
  EXPECT_TRUE(passing->m_bDirectionAtoBDone);
  // The result follows GetOLCAckInfo: a missing mediaChannel counts as success there, missing
  // parameters do not.
  EXPECT_FALSE(passing->HandleOLCAck(AckOf(OpenLogicalChannelAck(102, AckAddresses::NoParameters))));
  EXPECT_TRUE(trace.Contains(" Error getting media info from OLCAck in pass through mode!"));
}

TEST_F(OlcTest, TheLastAnswerOfMultipleChannelsOrARefusedMediaInfoDecides) {
  // Multiple channels to a trunk: nothing goes up until every entry is answered.
  RecordingConnection* trunk = Leg(true);
  trunk->m_bSendingMultipleOLCs = true;
  trunk->m_HoldState = SendNewOLCActive;
  ASSERT_TRUE(trunk->m_OLCMap.AddChannel(H323ChannelNumber(101, false), Codec::G711a, 20));
  ASSERT_TRUE(trunk->m_OLCMap.AddChannel(H323ChannelNumber(102, false), Codec::G729, 20));
  // The answers arrive in the opposite order to the entries. The codec is looked up by channel
  // number, so 102 yields G.729, and the list is filled in order of arrival, which puts it at
  // index 0.
  EXPECT_TRUE(trunk->HandleOLCAck(AckOf(OpenLogicalChannelAck(102, AckAddresses::Both))));
  EXPECT_EQ(trunk->m_RemoteMediaInfoList.Size(), 1u);
  EXPECT_EQ(trunk->m_RemoteMediaInfoList[0].codec, Codec::G729);
  EXPECT_EQ(trunk->m_HoldState, SendNewOLCActive);
  EXPECT_FALSE(trace.Contains("SEND VkTCL MediaInfo"));
  // The last answer sends the list; without a leg behind the call the control layer refuses it and
  // the call is cleaned up.
  H323_G711Capability capability(H323_G711Capability::ALaw, 0, 20, 20);
  FakeChannel channel(*trunk, capability, H323Channel::IsTransmitter, 1, 20);
  // OnRecvLogChAck is used for the last answer because it is the step that turns a failed
  // HandleOLCAck into a clean-up; the direct call above would just return false.
  EXPECT_FALSE(trunk->OnRecvLogChAck(channel, AckOf(OpenLogicalChannelAck(101, AckAddresses::Both))));
  EXPECT_TRUE(trace.Contains(" SEND VkTCL MediaInfo(ResultSuccess, ")) << trace.Text();
  EXPECT_TRUE(trace.Contains(" Error at HandleOpenLogicalChannelAck!"));
  // Comparing whole vectors also proves that the call is cleaned up and cleared exactly once.
  EXPECT_EQ(trunk->cleanups, std::vector<VkTCL::CallResult>{VkTCL::ResultFailure});
  EXPECT_EQ(trunk->clearReasons, std::vector<H323Connection::CallEndReason>{H323Connection::AbnormalTermination});
}

// These legs have a hub attached, so the MediaInfo is accepted and the hold state can move on; in
// the tests without one the same request fails.
TEST_F(OlcTest, AcknowledgementsOfANewChannelCompleteAHoldOrARetrieve) {
  struct Case {
    SH323HoldState before, after;
    std::vector<std::string> written;  // H.245 sent on the acknowledgement
  };
  const Case cases[] = {
      {SendNewOLCActive, OnHoldActive, {}},
      {StartedActivateActive, WaitOLCActive, {"TerminalCapabilitySet", "MasterSlaveDetermination"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToString(c.before));
    RecordingConnection* connection = Leg(true);
    // The index of the leg just created is the last one, so the hub must be attached before
    // another leg is made.
    TclTest::FakeHub& hub = AttachHub(calls.size() - 1);
    connection->m_HoldState = c.before;
    connection->m_MediaChannelInfoA.codec = Codec::G711u;
    H323_G711Capability capability(H323_G711Capability::muLaw, 0, 20, 20);
    auto* channel = new FakeChannel(*connection, capability, H323Channel::IsTransmitter, 2, 20);
    channel->SetNumber(H323ChannelNumber(101, false));
    connection->GetLogicalChannels()->AddChannel(*channel);
    ASSERT_TRUE(connection->HandleOLCAck(AckOf(OpenLogicalChannelAck(101, AckAddresses::Both))));
    EXPECT_EQ(hub.requests, 1) << "one MediaInfo";
    EXPECT_EQ(connection->m_HoldState, c.after);
    std::vector<std::string> written;
    for (const H323ControlPDU& pdu : connection->written) written.push_back(SH323Connection::H245MessageName(pdu));
    // The order counts as well as the content: a retrieve sends the capability set first and then
    // the master/slave determination, while completing a hold sends nothing.
    EXPECT_EQ(written, c.written);
  }

  // Multiple channels to a trunk: one MediaInfo with every answer once the last one came in.
  RecordingConnection* trunk = Leg(true);
  TclTest::FakeHub& hub = AttachHub(calls.size() - 1);
  trunk->m_bSendingMultipleOLCs = true;
  trunk->m_HoldState = SendNewOLCActive;
  ASSERT_TRUE(trunk->m_OLCMap.AddChannel(H323ChannelNumber(101, false), Codec::G711a, 20));
  ASSERT_TRUE(trunk->m_OLCMap.AddChannel(H323ChannelNumber(102, false), Codec::G729, 20));
  ASSERT_TRUE(trunk->HandleOLCAck(AckOf(OpenLogicalChannelAck(102, AckAddresses::Both))));
  // One of two entries is still open after the answer for 102, so the count stays 0; the answer
  // for 101 empties the map and raises it to 1.
  EXPECT_EQ(hub.requests, 0);
  ASSERT_TRUE(trunk->HandleOLCAck(AckOf(OpenLogicalChannelAck(101, AckAddresses::Both))));
  EXPECT_EQ(hub.requests, 1);
  EXPECT_EQ(trunk->m_HoldState, OnHoldActive);
  // The collected answers are dropped once sent, so a later round of channels does not report them
  // again.
  EXPECT_TRUE(trunk->m_RemoteMediaInfoList.Empty());
  EXPECT_TRUE(trace.Contains(" SEND VkTCL MediaInfo(ResultSuccess, ")) << trace.Text();
}

}  // namespace
