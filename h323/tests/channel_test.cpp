// Logical channels, their codecs and RTP sessions with media pass-through: what the channels write
// into OpenLogicalChannel and its Ack, what they take from the peer's, what they refuse, bandwidth and
// clean-up.
#include "H323TestSupport.h"

#include "asn/H245.h"
#include "h323/H323Capability.h"
#include "h323/H323Channel.h"
#include "h323/H323Codec.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Transport.h"
#include "h323/RTP.h"

#include <gtest/gtest.h>

#include <memory>

using namespace H323Test;

namespace {

// A real connection with test hooks: the media addresses are fixed so the tests can compare exact
// text, the Ack callback's answer can be switched, and closed channels are counted.
class ChannelConnection : public H323Connection {
public:
  explicit ChannelConnection(H323EndPoint& endpoint) : H323Connection(endpoint, 7, "ip:localhost/7") {
    // Data goes on 40000 and control on 40001. Tests that read back what a channel wrote expect
    // exactly these two values, so changing them here means changing the expected strings too.
    SetSourceMediaTSAP(Tools::SIpAddress(Tools::SInAddr(10, 1, 2, 3), 40000),
                       Tools::SIpAddress(Tools::SInAddr(10, 1, 2, 3), 40001));
  }
  // The returned value decides the outcome of the channel's OnReceivedAckPDU: with acceptAck
  // false, an otherwise complete Ack is refused.
  bool OnRecvLogChAck(H323Channel&, const H245_OpenLogicalChannelAck&) override {
    ++acks;
    return acceptAck;
  }
  // Called once per channel however often that channel is cleaned up; the clean-up test relies on
  // this count.
  void OnChannelClosed(H323Channel&) override { ++closed; }
  using H323Connection::fastStartChannels;

  int acks = 0;
  int closed = 0;
  bool acceptAck = true;
};

class TestDataChannel : public H323DataChannel {
public:
  using H323DataChannel::H323DataChannel;
  void Receive() override {}
  void Transmit() override {}
};

// A data capability that opens plain data channels.
class TestDataCapability : public H323DataCapability {
public:
  TestDataCapability() : H323DataCapability(144) {}
  unsigned GetSubType() const override { return 12; }
  // Hands back a raw pointer that the caller must own; the fixture's Make puts it straight into a
  // unique_ptr.
  H323Channel* CreateChannel(H323Connection& connection, int direction, unsigned sessionID,
                             const H245_H2250LogicalChannelParameters*) const override {
    return new TestDataChannel(connection, *this, static_cast<H323Channel::Directions>(direction), sessionID);
  }
  using H323DataCapability::OnReceivedPDU;
  using H323DataCapability::OnSendingPDU;
  // Declaring any overload of this name in the class hides the base's others, so the
  // using-declarations above are needed to keep the remaining overloads callable on this type.
  bool OnSendingPDU(H245_DataMode&) const override { return true; }
  bool OnSendingPDU(H245_DataApplicationCapability& pdu) const override {
    // Setting the tag creates the object of the chosen alternative, so it must come before
    // GetObject. The nested protocol choice needs its own tag as well, because the message is
    // later encoded in PER.
    pdu.application.SetTag(H245_DataApplicationCapability_application::e_t38fax, AsnDefaultTagClass);
    auto& t38 = dynamic_cast<H245_DataApplicationCapability_application_t38fax&>(pdu.application.GetObject());
    t38.t38FaxProtocol.SetTag(H245_DataProtocolCapability::e_udp, AsnDefaultTagClass);
    return true;
  }
  bool OnReceivedPDU(const H245_DataApplicationCapability&) override { return true; }
};

class ChannelTest : public H323Traced {
protected:
  // Order matters: the connection is built from the endpoint, so the endpoint must be declared
  // first, and it is then also destroyed last. Channels are locals of the test bodies and so go
  // before both.
  H323EndPoint endpoint;
  ChannelConnection connection{endpoint};
  H323_G711Capability alaw{H323_G711Capability::ALaw, H323_G711Capability::At64k, 20, 20};

  // Creates a channel on the fixture's connection, with no H.225.0 parameters from a peer. A test
  // that needs another connection has to call CreateChannel itself.
  std::unique_ptr<H323Channel> Make(const H323Capability& capability, int direction, unsigned session = 1) {
    return std::unique_ptr<H323Channel>(capability.CreateChannel(connection, direction, session, nullptr));
  }
};

// Writes 192.168.0.last:port. In the multicast form only the chosen alternative differs and the
// octets stay the same, so a test can check that the address is read just like the unicast one.
void SetIp(H245_TransportAddress& address, unsigned char last, unsigned port, bool multicast = false) {
  if (!multicast) {
    H323SetH245Address(address, Tools::SInAddr(192, 168, 0, last), static_cast<unsigned short>(port));
    return;
  }
  address.SetTag(H245_TransportAddress::e_multicastAddress, AsnDefaultTagClass);
  auto& group = dynamic_cast<H245_MulticastAddress&>(address.GetObject());
  group.SetTag(H245_MulticastAddress::e_iPAddress, AsnDefaultTagClass);
  auto& ip = dynamic_cast<H245_MulticastAddress_iPAddress&>(group.GetObject());
  ip.network.SetValue({192, 168, 0, last});
  ip.tsapIdentifier.SetValue(port);
}

// A peer's OpenLogicalChannel for a channel it transmits: forward H.225.0 parameters.
H245_OpenLogicalChannel PeerOpen(unsigned session, bool withMedia, bool withControl, bool multicastControl = false) {
  H245_OpenLogicalChannel olc(0, 0);
  // Channels that receive this message are expected to take over number 5 and mark it as coming
  // from the remote side.
  olc.forwardLogicalChannelNumber.SetValue(5);
  // The tag must be set before the cast below: it creates the H.225.0 parameter object, and a
  // reference dynamic_cast to a type that isn't there throws std::bad_cast.
  olc.forwardLogicalChannelParameters.multiplexParameters.SetTag(
      H245_OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters::e_h2250LogicalChannelParameters,
      AsnDefaultTagClass);
  auto& param = dynamic_cast<H245_H2250LogicalChannelParameters&>(
      olc.forwardLogicalChannelParameters.multiplexParameters.GetObject());
  param.sessionID.SetValue(session);
  // An optional field needs both steps, the value and IncludeOptionalField. Without the second the
  // receiver would see the field as absent, which is how the cases lacking an address are made.
  if (withMedia) {
    SetIp(param.mediaChannel, 7, 6000);
    param.IncludeOptionalField(H245_H2250LogicalChannelParameters::e_mediaChannel);
  }
  if (withControl) {
    SetIp(param.mediaControlChannel, 7, 6001, multicastControl);
    param.IncludeOptionalField(H245_H2250LogicalChannelParameters::e_mediaControlChannel);
  }
  return olc;
}

H245_OpenLogicalChannelAck PeerAck(int session, bool withMedia, bool withControl) {
  H245_OpenLogicalChannelAck ack(0, 0);
  ack.IncludeOptionalField(H245_OpenLogicalChannelAck::e_forwardMultiplexAckParameters);
  ack.forwardMultiplexAckParameters.SetTag(
      H245_OpenLogicalChannelAck_forwardMultiplexAckParameters::e_h2250LogicalChannelAckParameters, AsnDefaultTagClass);
  auto& param = dynamic_cast<H245_H2250LogicalChannelAckParameters&>(ack.forwardMultiplexAckParameters.GetObject());
  // A negative session, as in PeerAck(-1, true, true), leaves the field out altogether, which is a
  // different case from a wrong session number.
  if (session >= 0) {
    param.sessionID.SetValue(unsigned(session));
    param.IncludeOptionalField(H245_H2250LogicalChannelAckParameters::e_sessionID);
  }
  if (withMedia) {
    SetIp(param.mediaChannel, 9, 7000);
    param.IncludeOptionalField(H245_H2250LogicalChannelAckParameters::e_mediaChannel);
  }
  if (withControl) {
    SetIp(param.mediaControlChannel, 9, 7001);
    param.IncludeOptionalField(H245_H2250LogicalChannelAckParameters::e_mediaControlChannel);
  }
  return ack;
}

// The result refers into the message, so it is valid only while that message lives and isn't
// assigned to. It throws std::bad_cast if the forward parameters aren't H.225.0 ones.
const H245_H2250LogicalChannelParameters& ForwardParams(const H245_OpenLogicalChannel& olc) {
  return dynamic_cast<const H245_H2250LogicalChannelParameters&>(
      olc.forwardLogicalChannelParameters.multiplexParameters.GetObject());
}

std::string AddressText(const H245_TransportAddress& address) {
  const auto& ip = dynamic_cast<const H245_UnicastAddress_iPAddress&>(
      dynamic_cast<const H245_UnicastAddress&>(address.GetObject()).GetObject());
  const auto& n = ip.network.GetValue();
  return std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]) + "." +
         std::to_string(n[3]) + ":" + std::to_string(ip.tsapIdentifier.GetValue());
}

}  // namespace

TEST(ChannelNumberTest, OrderPrintAndIncrement) {
  // 65535 is the highest 16-bit number, and the increment restarts at 100 instead of running over
  // to 0, which H.245 reserves for its own control channel.
  H323ChannelNumber last(65535, false);
  ++last;
  EXPECT_EQ(last.GetNumber(), 100u);
  H323ChannelNumber next(101, false);
  ++next;
  EXPECT_EQ(next.GetNumber(), 102u);

  // The side that opened the channel outranks the number: a local 65535 still sorts before a
  // remote 5. Numbers alone can't identify a channel, since both sides may use the same one.
  EXPECT_LT(H323ChannelNumber(65535, false).Compare(H323ChannelNumber(5, true)), 0);
  EXPECT_GT(H323ChannelNumber(5, true).Compare(H323ChannelNumber(65535, false)), 0);
  EXPECT_EQ(H323ChannelNumber(5, true).Compare(H323ChannelNumber(5, true)), 0);
  std::ostringstream text;
  text << H323ChannelNumber(101, false) << ' ' << H323ChannelNumber(7, true);
  EXPECT_EQ(text.str(), "Tx-101 Rx-7");
  // A local number is hashed with 65536 added, so 3 becomes 65539, while a remote 3 stays 3. As
  // numbers end at 65535, the two ranges can't meet.
  EXPECT_EQ(H323ChannelNumber(3, false).HashFunction(), 65539u);
  EXPECT_EQ(H323ChannelNumber(3, true).HashFunction(), 3u);
}

TEST(StackCodecTest, SizesBandwidthAndDeadbands) {
  struct Case {
    const char* name;
    std::unique_ptr<H323FramedAudioCodec> codec;
    int type;
    unsigned frameSize, bytesPerFrame, bandwidth, signalDeadband, silenceDeadband, payloadType;
  };
  // Bandwidth is in units of 100 bit/s: 160 bytes per 20 ms is 64000 bit/s, hence 640, and 24
  // bytes per 30 ms is 6400 bit/s, hence 64. Deadbands are whole frames: 3 of 20 ms or 2 of 30 ms
  // both make 60 ms, while 500 ms is 25 frames of 20 ms or, rounded up from 16.7, 17 of 30 ms.
  Case cases[] = {
      {"A-law 160", std::make_unique<H323_ALawCodec>(0, false, 160), G711a, 20, 160, 640, 3, 25, 8},
      {"mu-law 240", std::make_unique<H323_muLawCodec>(1, false, 240), G711u, 30, 240, 640, 2, 17, 0},
      {"G.723.1", std::make_unique<H323_G7231Codec>(0), G723, 30, 24, 64, 2, 17, 96},
      {"G.729", std::make_unique<H323_G729Codec>(1), G729, 20, 20, 80, 3, 25, 96},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.codec->GetCodecType(), c.type) << c.name;
    EXPECT_EQ(c.codec->GetFrameSize(), c.frameSize) << c.name;
    EXPECT_EQ(c.codec->GetBytesPerFrame(), c.bytesPerFrame) << c.name;
    EXPECT_EQ(c.codec->GetBandwidth(), c.bandwidth) << c.name;
    EXPECT_EQ(c.codec->GetSignalDeadband(), c.signalDeadband) << c.name;
    EXPECT_EQ(c.codec->GetSilenceDeadband(), c.silenceDeadband) << c.name;
    EXPECT_EQ(unsigned(c.codec->GetPayloadType()), c.payloadType) << c.name;
  }
  // G.723.1 and G.729 carry their sizes only: coding fails.
  unsigned char frame[24] = {};
  // The buffer holds a full frame for either codec, 24 bytes for G.723.1 and 20 for G.729, so a
  // short buffer can't be the cause of the failure.
  unsigned length = 24;
  EXPECT_FALSE(cases[2].codec->EncodeFrame(frame, length));
  EXPECT_FALSE(cases[3].codec->DecodeFrame(frame, 20));
}

TEST(StackCodecTest, SilenceDetectionFollowsTheDeadbands) {
  H323_muLawCodec codec(0, false, 160);
  std::vector<int16_t> loud(160, 2000), quiet(160, 10);
  // Silent until the signal outlasts the signal deadband of 3 frames.
  int frames = 0;
  while (codec.DetectSilence(loud.data(), 160)) ++frames;
  // Three loud frames are still reported as silence; the fourth call returns false and ends the
  // loop without being counted.
  EXPECT_EQ(frames, 3);
  // Talking until quiet outlasts the silence deadband of 25 frames.
  frames = 0;
  while (!codec.DetectSilence(quiet.data(), 160)) ++frames;
  // This run starts from the talking state the first loop left behind, so the two loops can't be
  // swapped. The 26th quiet frame is the first reported as silent.
  EXPECT_EQ(frames, 25);
  // The codec is in its silent state here, yet with threshold 0 the very next quiet frame counts
  // as talking, with no deadband to wait out.
  codec.SetSilenceThreshold(0);
  EXPECT_FALSE(codec.DetectSilence(quiet.data(), 160));
}

TEST(RtpFrameTest, HeaderFields) {
  RTP_DataFrame frame(160);
  // The size covers the 12-byte RTP header plus the 160 bytes of payload.
  EXPECT_EQ(frame.GetSize(), 172);
  EXPECT_EQ(frame[0], 0x80);
  frame.SetMarker(true);
  frame.SetPayloadType(8);
  // Marker and payload type share this byte: 0x80 for the marker plus 8 for A-law. Setting the
  // type after the marker must keep the marker bit.
  EXPECT_EQ(frame[1], 0x88);
  frame.SetSequenceNumber(0x1234);
  frame.SetTimestamp(0xdeadbeef);
  frame.SetSyncSource(0x01020304);
  // Multi-byte fields are in network byte order, and writing them leaves the first two bytes as
  // they were.
  EXPECT_EQ(Hex(frame.GetPointer(), 12), "80 88 12 34 de ad be ef 01 02 03 04");
  frame.SetPayloadSize(100);
  EXPECT_EQ(frame.GetSize(), 172);  // never shrinks
  frame.SetPayloadSize(400);
  // 400 bytes of payload plus the 12-byte header. The frame had room for only 160, so it grows
  // here, whereas the request for 100 left it alone.
  EXPECT_EQ(frame.GetSize(), 412);
}

TEST_F(ChannelTest, ClassesAnswerAsTheirTableSays) {
  TestDataCapability data;
  auto tx = Make(alaw, H323Channel::IsTransmitter);
  auto rx = Make(alaw, H323Channel::IsReceiver);
  auto dataRx = Make(data, H323Channel::IsReceiver, 3);
  // Stops the test before a null channel would be dereferenced below.
  ASSERT_TRUE(tx && rx && dataRx);
  EXPECT_EQ(tx->GetDirection(), H323Channel::IsTransmitter);
  EXPECT_EQ(rx->GetDirection(), H323Channel::IsReceiver);
  EXPECT_EQ(tx->GetSessionID(), 1u);
  EXPECT_EQ(dataRx->GetSessionID(), 3u);
  EXPECT_EQ(tx->GetCodecType(), G711a);
  EXPECT_EQ(rx->GetFrameSize(), 20u);
  EXPECT_EQ(dataRx->GetCodecType(), 0);
  EXPECT_EQ(dataRx->GetFrameSize(), 0u);
  // One session shared by both audio channels; with pass-through nothing runs.
  EXPECT_EQ(&dynamic_cast<H323_RTPChannel&>(*tx).GetRTPSession(), &dynamic_cast<H323_RTPChannel&>(*rx).GetRTPSession());
  EXPECT_EQ(connection.FindSession(1)->GetUseCount(), 2);
  EXPECT_TRUE(tx->Start());
  EXPECT_FALSE(tx->IsRunning());
  // Destroying a channel gives up its one use of the session. The receiver still holds the other,
  // so the session must remain.
  tx.reset();
  EXPECT_EQ(connection.FindSession(1)->GetUseCount(), 1);
}

// Fast-start proposals the peer did not take leave no RTP session behind once the answer is handled;
// a session a channel still uses stays, with that channel on it.
TEST_F(ChannelTest, SessionsOfProposalsNotTakenGoWithThem) {
  H323_G711Capability ulaw{H323_G711Capability::muLaw, H323_G711Capability::At64k, 20, 20};
  // Both rounds run on the same connection, so the second also depends on the first having left no
  // session or proposal behind.
  for (bool audioInUse : {false, true}) {
    SCOPED_TRACE(audioInUse ? "an audio channel stays" : "nothing taken");
    // Made before the proposals, this channel is the first user of session 1 and isn't in the
    // fast-start list, so it must survive the deletion.
    std::unique_ptr<H323Channel> opened = audioInUse ? Make(alaw, H323Channel::IsReceiver) : nullptr;
    // Four proposals for session 1, two capabilities in two directions. With the audio channel in
    // place that session then has five users.
    for (const H323Capability* capability : {static_cast<const H323Capability*>(&alaw), static_cast<const H323Capability*>(&ulaw)})
      for (int direction : {H323Channel::IsTransmitter, H323Channel::IsReceiver})
        connection.fastStartChannels.push_back(capability->CreateChannel(connection, direction, 1, nullptr));
    // Session 2 is used by this proposal alone, so it must vanish in both rounds.
    connection.fastStartChannels.push_back(alaw.CreateChannel(connection, H323Channel::IsReceiver, 2, nullptr));
    ASSERT_NE(connection.FindSession(1), nullptr);
    ASSERT_NE(connection.FindSession(2), nullptr);
    // The call also frees the channels behind the raw pointers pushed above, so the test must not
    // delete them or use them afterwards.
    EXPECT_TRUE(connection.DeleteUnusedFastStartCh());
    EXPECT_TRUE(connection.fastStartChannels.empty());
    EXPECT_EQ(connection.FindSession(2), nullptr);
    if (!audioInUse) {
      EXPECT_EQ(connection.FindSession(1), nullptr);
      continue;
    }
    ASSERT_NE(connection.FindSession(1), nullptr);
    // Of the five uses only that of the opened channel is left, which shows that each deleted
    // proposal gave back its own.
    EXPECT_EQ(connection.FindSession(1)->GetUseCount(), 1);
    EXPECT_EQ(&dynamic_cast<H323_RTPChannel&>(*opened).GetRTPSession(), connection.FindSession(1));
    opened.reset();  // its release finds the session still there
    // Releasing the last use brings the count to 0 but doesn't remove the session; it is still
    // found on the connection.
    EXPECT_EQ(connection.FindSession(1)->GetUseCount(), 0);
  }
}

TEST_F(ChannelTest, OpenLogicalChannelAndAckCarryTheConnectionsAddresses) {
  auto tx = Make(alaw, H323Channel::IsTransmitter);
  auto rx = Make(alaw, H323Channel::IsReceiver);
  // The numbers have to be set before OnSendingPDU, which copies them into the message.
  tx->SetNumber(H323ChannelNumber(101, false));
  rx->SetNumber(H323ChannelNumber(102, false));

  // The data type is the caller's to write, from the capability.
  H245_OpenLogicalChannel txOpen(0, 0), rxOpen(0, 0);
  ASSERT_TRUE(alaw.OnSendingPDU(txOpen.forwardLogicalChannelParameters.dataType));
  ASSERT_TRUE(alaw.OnSendingPDU(rxOpen.forwardLogicalChannelParameters.dataType));
  ASSERT_TRUE(tx->OnSendingPDU(txOpen));
  ASSERT_TRUE(rx->OnSendingPDU(rxOpen));
  // Encoding and decoding shows that the message is complete enough for the wire, and the checks
  // below then read what a peer would get.
  txOpen = PerRoundTrip(txOpen);
  rxOpen = PerRoundTrip(rxOpen);
  EXPECT_EQ(txOpen.forwardLogicalChannelNumber.GetValue(), 101);
  // These references are taken only after the round trip, because assigning the decoded message
  // may replace the object they point into.
  const auto& txParam = ForwardParams(txOpen);
  const auto& rxParam = ForwardParams(rxOpen);
  for (const auto* param : {&txParam, &rxParam}) {
    EXPECT_EQ(param->sessionID.GetValue(), 1);
    ASSERT_TRUE(param->HasOptionalField(H245_H2250LogicalChannelParameters::e_mediaGuaranteedDelivery) &&
                param->HasOptionalField(H245_H2250LogicalChannelParameters::e_silenceSuppression));
    EXPECT_FALSE(param->mediaGuaranteedDelivery.GetValue());
    EXPECT_FALSE(param->silenceSuppression.GetValue());
    ASSERT_TRUE(param->HasOptionalField(H245_H2250LogicalChannelParameters::e_mediaControlChannel));
    EXPECT_EQ(AddressText(param->mediaControlChannel), "10.1.2.3:40001");
  }
  EXPECT_FALSE(txParam.HasOptionalField(
      H245_H2250LogicalChannelParameters::e_mediaChannel));  // a transmitter names only its control address
  // The receiving side is where the media must go, so this message names the data address as well.
  ASSERT_TRUE(rxParam.HasOptionalField(H245_H2250LogicalChannelParameters::e_mediaChannel));
  EXPECT_EQ(AddressText(rxParam.mediaChannel), "10.1.2.3:40000");

  // A reverse proposal is written into the reverse parameters.
  H245_OpenLogicalChannel reverse(0, 0);
  // The presence of this field, set before the call, makes the channel write to the reverse side.
  // The forward parameters must then stay untouched, as checked below.
  reverse.IncludeOptionalField(H245_OpenLogicalChannel::e_reverseLogicalChannelParameters);
  ASSERT_TRUE(rx->OnSendingPDU(reverse));
  EXPECT_EQ(
      reverse.reverseLogicalChannelParameters.multiplexParameters.GetTag(),
      H245_OpenLogicalChannel_reverseLogicalChannelParameters_multiplexParameters::e_h2250LogicalChannelParameters);
  EXPECT_FALSE(
      reverse.forwardLogicalChannelParameters.multiplexParameters.GetTag() ==
      H245_OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters::e_h2250LogicalChannelParameters);

  H245_OpenLogicalChannelAck ack(0, 0);
  rx->OnSendOpenAck(PeerOpen(1, true, true), ack);
  ack = PerRoundTrip(ack);
  ASSERT_TRUE(ack.HasOptionalField(H245_OpenLogicalChannelAck::e_forwardMultiplexAckParameters));
  const auto& ackParam =
      dynamic_cast<const H245_H2250LogicalChannelAckParameters&>(ack.forwardMultiplexAckParameters.GetObject());
  ASSERT_TRUE(ackParam.HasOptionalField(H245_H2250LogicalChannelAckParameters::e_sessionID) &&
              ackParam.HasOptionalField(H245_H2250LogicalChannelAckParameters::e_mediaChannel) &&
              ackParam.HasOptionalField(H245_H2250LogicalChannelAckParameters::e_mediaControlChannel));
  EXPECT_EQ(ackParam.sessionID.GetValue(), 1);
  EXPECT_EQ(AddressText(ackParam.mediaChannel), "10.1.2.3:40000");
  EXPECT_EQ(AddressText(ackParam.mediaControlChannel), "10.1.2.3:40001");
}

TEST_F(ChannelTest, ReceivedOpenLogicalChannelEdgeCases) {
  TestDataCapability data;
  struct Case {
    const char* name;
    bool dataChannel;
    H245_OpenLogicalChannel pdu;
    bool accepted;
    // Compared after every call. Accepted messages must leave the starting value 99 in place,
    // which also sets an untouched cause apart from a refusal with cause 0.
    unsigned cause;
    const char* media;    // the remote media address afterwards
    const char* control;  // the remote media control address afterwards
  };
  H245_OpenLogicalChannel h223 = PeerOpen(1, true, true);
  // Choosing another alternative replaces the H.225.0 parameters built by PeerOpen; the channel
  // number stays.
  h223.forwardLogicalChannelParameters.multiplexParameters.SetTag(
      H245_OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters::e_h223LogicalChannelParameters,
      AsnDefaultTagClass);
  Case cases[] = {
      {"both addresses", false, PeerOpen(1, true, true), true, 99, "192.168.0.7:6000", "192.168.0.7:6001"},
      {"control only", false, PeerOpen(1, false, true), true, 99, "192.168.0.7:0", "192.168.0.7:6001"},
      {"multicast control taken as unicast", false, PeerOpen(1, false, true, true), true, 99, "192.168.0.7:0",
       "192.168.0.7:6001"},
      {"no control", false, PeerOpen(1, true, false), false, 0, nullptr, nullptr},
      {"session 2 on audio", false, PeerOpen(2, true, true), false, 9, nullptr, nullptr},
      {"not H.225.0", false, h223, false, 1, nullptr, nullptr},
      {"data channel, session 2 traced only", true, PeerOpen(2, true, true), true, 99, "192.168.0.7:6000",
       "192.168.0.7:6001"},
  };
  for (Case& c : cases) {
    // The data channel is on session 3, so a message for session 2 is a mismatch here too, but
    // unlike on the audio channel it doesn't lead to a refusal.
    auto channel = c.dataChannel ? Make(data, H323Channel::IsReceiver, 3) : Make(alaw, H323Channel::IsReceiver);
    unsigned cause = 99;
    EXPECT_EQ(channel->OnReceivedPDU(c.pdu, cause), c.accepted) << c.name;
    EXPECT_EQ(cause, c.cause) << c.name;
    // The number is taken from the message even when the channel then refuses it, so this check
    // applies to every case.
    EXPECT_EQ(channel->GetNumber().GetNumber(), 5u) << c.name;
    EXPECT_TRUE(channel->GetNumber().IsFromRemote()) << c.name;
    // Refused cases have no expected addresses, and a null pointer must not reach the string
    // comparisons below.
    if (c.media == nullptr) continue;
    EXPECT_EQ(channel->GetMediaAddress().AsString(), c.media) << c.name;
    EXPECT_EQ(channel->GetMediaControlAddress().AsString(), c.control) << c.name;
  }
  EXPECT_TRUE(trace.Contains("Open for invalid session: 2"));
  EXPECT_TRUE(trace.Contains("OLC has invalid session id 2 instead of 3"));
  EXPECT_TRUE(trace.Contains("Multicast address found but handling it as unicast address!"));
}

TEST_F(ChannelTest, ReceivedAckEdgeCases) {
  struct Case {
    const char* name;
    H245_OpenLogicalChannelAck pdu;
    bool connectionAccepts;
    bool accepted;
  };
  H245_OpenLogicalChannelAck bare(0, 0);
  // A session that is wrong or missing is tolerated and only traced, whereas both addresses are
  // required: without them the transmitter wouldn't know where to send.
  Case cases[] = {
      {"complete", PeerAck(1, true, true), true, true},
      {"wrong session still taken", PeerAck(3, true, true), true, true},
      {"no session still taken", PeerAck(-1, true, true), true, true},
      {"connection refuses", PeerAck(1, true, true), false, false},
      {"no media channel", PeerAck(1, false, true), true, false},
      {"no control channel", PeerAck(1, true, false), true, false},
      {"no multiplex parameters", bare, true, false},
  };
  for (Case& c : cases) {
    auto channel = Make(alaw, H323Channel::IsTransmitter);
    // The connection is shared by all cases, so the switch is set anew each time; otherwise the
    // refusing case would affect those after it.
    connection.acceptAck = c.connectionAccepts;
    EXPECT_EQ(channel->OnReceivedAckPDU(c.pdu), c.accepted) << c.name;
    if (!c.accepted) continue;
    EXPECT_EQ(channel->GetMediaAddress().AsString() + ' ' + channel->GetMediaControlAddress().AsString(),
              "192.168.0.9:7000 192.168.0.9:7001")
        << c.name;
  }
  EXPECT_TRUE(trace.Contains("Ack for invalid session: 3"));
  EXPECT_TRUE(trace.Contains("No session specified"));
  EXPECT_TRUE(trace.Contains("No forwardMultiplexAckParameters"));
}

TEST_F(ChannelTest, DataChannelForms) {
  TestDataCapability data;
  auto bidirectional = Make(data, H323Channel::IsReceiver, 3);
  bidirectional->SetNumber(H323ChannelNumber(110, false));
  H245_OpenLogicalChannel olc(0, 0);
  // Only the forward data type is filled in here. The channel has to supply the reverse one
  // itself, which is checked further down.
  ASSERT_TRUE(data.OnSendingPDU(olc.forwardLogicalChannelParameters.dataType));
  ASSERT_TRUE(bidirectional->OnSendingPDU(olc));
  olc = PerRoundTrip(olc);
  EXPECT_EQ(ForwardParams(olc).sessionID.GetValue(), 3);
  EXPECT_FALSE(ForwardParams(olc).HasOptionalField(H245_H2250LogicalChannelParameters::e_mediaChannel));
  ASSERT_TRUE(olc.HasOptionalField(H245_OpenLogicalChannel::e_reverseLogicalChannelParameters));
  const auto& reverse = dynamic_cast<const H245_H2250LogicalChannelParameters&>(
      olc.reverseLogicalChannelParameters.multiplexParameters.GetObject());
  // The data address appears only in the reverse parameters, while the forward ones carry just the
  // session and no media channel.
  EXPECT_EQ(AddressText(reverse.mediaChannel), "10.1.2.3:40000");
  EXPECT_EQ(olc.reverseLogicalChannelParameters.dataType.GetTag(), H245_DataType::e_data);

  // Its Ack answers with reverse parameters; a unidirectional one's with forward Ack parameters.
  H245_OpenLogicalChannelAck ack(0, 0);
  bidirectional->OnSendOpenAck(olc, ack);
  ack = PerRoundTrip(ack);
  EXPECT_TRUE(ack.HasOptionalField(H245_OpenLogicalChannelAck::e_reverseLogicalChannelParameters));
  EXPECT_FALSE(ack.HasOptionalField(H245_OpenLogicalChannelAck::e_forwardMultiplexAckParameters));
  // The refused Ack comes first on purpose of order: the same channel must still accept a proper
  // one afterwards.
  EXPECT_FALSE(bidirectional->OnReceivedAckPDU(PeerAck(3, true, true)));  // no reverse parameters
  EXPECT_TRUE(bidirectional->OnReceivedAckPDU(ack));
  EXPECT_EQ(bidirectional->GetMediaAddress().AsString(), "10.1.2.3:40000");
}

TEST_F(ChannelTest, BandwidthIsReservedAndGivenBack) {
  // Must be set before the connection below is built. The fixture's own connection already exists
  // by now, so a second one is needed to start with 1000.
  endpoint.initialBandwidth = 1000;
  ChannelConnection small(endpoint);
  // Both channels are declared after the connection they refer to, so they are destroyed before
  // it.
  auto first = std::unique_ptr<H323Channel>(alaw.CreateChannel(small, H323Channel::IsTransmitter, 1, nullptr));
  auto second = std::unique_ptr<H323Channel>(alaw.CreateChannel(small, H323Channel::IsReceiver, 1, nullptr));
  EXPECT_TRUE(first->Open());
  EXPECT_EQ(first->GetBandwidthUsed(), 640u);
  EXPECT_EQ(small.GetBandwidthAvailable(), 360u);
  // The first channel took 640 of the 1000, and the remaining 360 is less than the 640 this one
  // needs.
  EXPECT_FALSE(second->Open());
  EXPECT_TRUE(trace.Contains("Available bandwidth exceeded"));
  // Destroying the channel returns its 640, so the same second channel that was just refused can
  // now open.
  first.reset();
  EXPECT_EQ(small.GetBandwidthAvailable(), 1000u);
  EXPECT_TRUE(second->Open());
}

TEST_F(ChannelTest, CleanUpRunsOnceAndClosesTheSessionWithItsSecondChannel) {
  auto tx = Make(alaw, H323Channel::IsTransmitter);
  auto rx = Make(alaw, H323Channel::IsReceiver);
  // The session belongs to the connection and not to the channel, so the reference can be used
  // through both clean-ups.
  RTP_UDP& session = dynamic_cast<H323_RTPChannel&>(*tx).GetRTPSession();
  // Media pass through: the session holds no sockets at all (the media-mode tests close them).
  EXPECT_FALSE(session.AreSocketsOpen());
  EXPECT_EQ(session.GetLocalDataPort(), 0);
  rx->CleanUpOnTermination();
  // The repeated call must change nothing: the closed count and the wake-up count below both stay
  // at 1.
  rx->CleanUpOnTermination();
  EXPECT_EQ(connection.closed, 1);
  EXPECT_EQ(session.GetWakeUpsSent(), 1u);
  // Each direction shuts down its own half: the receiver's clean-up ends reading, the
  // transmitter's ends writing.
  EXPECT_TRUE(session.IsReadShutdown());
  EXPECT_FALSE(session.IsWriteShutdown());  // the transmitter still uses it
  tx->CleanUpOnTermination();
  EXPECT_EQ(connection.closed, 2);
  EXPECT_TRUE(session.IsWriteShutdown());
  EXPECT_TRUE(rx->IsTerminating());
}

TEST_F(ChannelTest, FlowControlAndCommandsReachTheCodec) {
  auto tx = Make(alaw, H323Channel::IsTransmitter);
  // This has to come before GetCodec, which creates the codec on first use; after that the request
  // goes to the codec.
  tx->OnFlowControl(320);  // no codec made yet: the channel traces
  EXPECT_TRUE(trace.Contains("H323Channel::OnFlowControl"));
  ASSERT_NE(tx->GetCodec(), nullptr);
  tx->OnFlowControl(640);
  H245_MiscellaneousCommand_type command(0, 0);
  command.SetTag(H245_MiscellaneousCommand_type::e_zeroDelay, AsnDefaultTagClass);
  tx->OnMiscellaneousCmnd(command);
  // The last argument is signed, and -1 must appear unchanged in the trace text.
  tx->OnJitterIndication(40, 2, -1);
  EXPECT_TRUE(trace.Contains("(jitter=40, skippedFrameCount=2, additionalBuffer=-1)"));
}

TEST_F(ChannelTest, SessionInfoForTheGatekeeper) {
  auto tx = Make(alaw, H323Channel::IsTransmitter);
  RTP_UDP& session = dynamic_cast<H323_RTPChannel&>(*tx).GetRTPSession();
  H225_RTPSession info(0, 0);
  session.OnSendingRTPSessionInfo(info);
  EXPECT_EQ(info.sessionId.GetValue(), 1);
  // The cast compares the identifier as 32 unsigned bits, so a value with its top bit set still
  // matches.
  EXPECT_EQ(uint32_t(info.ssrc.GetValue()), session.GetSyncSource());
}
