// T.38 fax capabilities in H.245 (the transports they match, the profile they write and read) and
// GSM 06.10 full rate: its capability and its codec against libgsm called directly.
#include "H323MediaSupport.h"
#include "H323TestSupport.h"

#include "asn/H245.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323GSM0610.h"
#include "h323/H323T38.h"

#include <gsm.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

using namespace H323Test;

namespace {

// Goes through the type's stream operator, so comparing the returned string tests what operator<<
// prints.
template <class T>
std::string Text(const T& object) {
  std::ostringstream out;
  out << object;
  return out.str();
}

// The capability as a peer sends it, encoded and decoded again.
H245_Capability Sent(const H323Capability& capability) {
  // The capability's OnSendingPDU sets the real choice in this empty PDU. EXPECT is used because
  // googletest's ASSERT macros need a function returning void, so the round trip runs even after a
  // failure.
  H245_Capability pdu(0, 0);
  EXPECT_TRUE(capability.OnSendingPDU(pdu));
  return PerRoundTrip(pdu);
}

// The cast is to a reference, so a PDU holding another choice throws std::bad_cast and fails the
// test. The result refers into pdu, which must outlive it.
const H245_DataApplicationCapability& DataOf(const H245_Capability& pdu) {
  return dynamic_cast<const H245_DataApplicationCapability&>(pdu.GetObject());
}

// Checks both levels of choice on the way: DataOf demands a data application, and the cast here
// demands that it is T.38 fax.
const H245_DataApplicationCapability_application_t38fax& FaxOf(const H245_Capability& pdu) {
  return dynamic_cast<const H245_DataApplicationCapability_application_t38fax&>(DataOf(pdu).application.GetObject());
}

}  // namespace

TEST(T38CapabilityTest, DefaultUdpCapabilityWritesItsProfile) {
  H323_T38Capability udp(H323_T38Capability::e_UDP);
  const H245_Capability pdu = Sent(udp);
  // H.245 counts this rate in units of 100 bit/s, so 144 is 14,400 bit/s.
  EXPECT_EQ(DataOf(pdu).maxBitRate.GetValue(), 144);
  EXPECT_EQ(DataOf(pdu).application.GetTag(), H245_DataApplicationCapability_application::e_t38fax);
  const auto& fax = FaxOf(pdu);
  EXPECT_EQ(fax.t38FaxProtocol.GetTag(), H245_DataProtocolCapability::e_udp);
  const auto& profile = fax.t38FaxProfile;
  // Fatal, because the checks below read these optional fields, and their values mean nothing when
  // the fields are absent.
  ASSERT_TRUE(profile.HasOptionalField(H245_T38FaxProfile::e_version) &&
              profile.HasOptionalField(H245_T38FaxProfile::e_t38FaxRateManagement) &&
              profile.HasOptionalField(H245_T38FaxProfile::e_t38FaxUdpOptions));
  EXPECT_EQ(profile.version.GetValue(), 0);
  EXPECT_EQ(profile.t38FaxRateManagement.GetTag(), H245_T38FaxRateManagement::e_transferredTCF);
  EXPECT_FALSE(profile.HasOptionalField(H245_T38FaxProfile::e_t38FaxTcpOptions));
  EXPECT_EQ(profile.t38FaxUdpOptions.t38FaxMaxBuffer.GetValue(), 200);
  EXPECT_EQ(profile.t38FaxUdpOptions.t38FaxMaxDatagram.GetValue(), 72);
  EXPECT_EQ(profile.t38FaxUdpOptions.t38FaxUdpEC.GetTag(), H245_T38FaxUdpOptions_t38FaxUdpEC::e_t38UDPRedundancy);
  EXPECT_FALSE(profile.fillBitRemoval.GetValue());

  // The parameters' values, not the defaults of the data capability, are what is written; version,
  // fill bit removal and the transcodings stay off.
  H323_T38Capability tcp(H323_T38Capability::e_TCPbi);
  tcp.GetParameters().maxBitRate = 96;
  tcp.GetParameters().version = 3;
  tcp.GetParameters().fillBitRemoval = true;
  const H245_Capability tcpPdu = Sent(tcp);
  // 96 was set through GetParameters() above and the default is 144, so this shows that the rate
  // is taken from the parameters.
  EXPECT_EQ(DataOf(tcpPdu).maxBitRate.GetValue(), 96);
  EXPECT_EQ(FaxOf(tcpPdu).t38FaxProtocol.GetTag(), H245_DataProtocolCapability::e_tcp);
  EXPECT_EQ(FaxOf(tcpPdu).t38FaxProfile.version.GetValue(), 0);
  EXPECT_FALSE(FaxOf(tcpPdu).t38FaxProfile.fillBitRemoval.GetValue());
  // The protocol tag says just tcp. Whether the mode is TCPuni or TCPbi travels in this flag of
  // the TCP options.
  EXPECT_TRUE(FaxOf(tcpPdu).t38FaxProfile.t38FaxTcpOptions.t38TCPBidirectionalMode.GetValue());

  // A mode element for RequestMode carries the same profile.
  H245_ModeElement mode(0, 0);
  ASSERT_TRUE(udp.OnSendingPDU(mode));
  const auto& dataMode = dynamic_cast<const H245_DataMode&>(mode.type.GetObject());
  // Still 144: the 96 set above belongs to the tcp object, and each capability has parameters of
  // its own.
  EXPECT_EQ(dataMode.bitRate.GetValue(), 144);
  EXPECT_EQ(dataMode.application.GetTag(), H245_DataMode_application::e_t38fax);
}

// Each case lets one capability write a PDU, may strip options from it as another peer would leave
// them out, and gives it to a fresh capability of the local mode. Both the answer and the
// parameters taken over are checked.
TEST(T38CapabilityTest, ReceivedCapabilityMatchesOnlyItsOwnTransport) {
  using T38 = H323_T38Capability;
  struct Case {
    const char* name;
    T38::T38Mode remote;  // what the peer offers
    bool dropTcpOptions;  // tcp without t38FaxTcpOptions
    // The same for udp, without t38FaxUdpOptions.
    bool dropUdpOptions;
    T38::T38Mode local;
    // What OnReceivedPDU must return; the parameters are compared for accepted cases alone.
    bool accepted;
  };
  const Case cases[] = {
      {"uni against uni", T38::e_TCPuni, false, false, T38::e_TCPuni, true},
      {"uni against bi", T38::e_TCPuni, false, false, T38::e_TCPbi, false},
      {"bi against bi", T38::e_TCPbi, false, false, T38::e_TCPbi, true},
      {"bi against uni", T38::e_TCPbi, false, false, T38::e_TCPuni, false},
      {"tcp without options counts as uni", T38::e_TCPuni, true, false, T38::e_TCPuni, true},
      {"tcp without options against bi", T38::e_TCPuni, true, false, T38::e_TCPbi, false},
      {"udp against udp", T38::e_UDP, false, false, T38::e_UDP, true},
      {"udp against tcp", T38::e_UDP, false, false, T38::e_TCPuni, false},
      {"tcp against udp", T38::e_TCPbi, false, false, T38::e_UDP, false},
      {"udp without options", T38::e_UDP, false, true, T38::e_UDP, true},
  };
  for (const Case& c : cases) {
    T38 remote(c.remote);
    // These four values differ from the defaults (200, 72, 1 and 144), so a value taken from the
    // PDU can be told from one left as it was.
    remote.GetParameters().udpMaxBuffer = 500;
    remote.GetParameters().udpMaxDatagram = 300;
    remote.GetParameters().udpErrorCorrection = 0;
    remote.GetParameters().maxBitRate = 96;
    H245_Capability pdu = Sent(remote);
    // FaxOf returns a const reference, so the casts are repeated here to get a profile that can be
    // changed.
    auto& profile = dynamic_cast<H245_DataApplicationCapability_application_t38fax&>(
                        dynamic_cast<H245_DataApplicationCapability&>(pdu.GetObject()).application.GetObject())
                        .t38FaxProfile;
    if (c.dropTcpOptions) profile.RemoveOptionalField(H245_T38FaxProfile::e_t38FaxTcpOptions);
    if (c.dropUdpOptions) profile.RemoveOptionalField(H245_T38FaxProfile::e_t38FaxUdpOptions);
    // Made anew for each case, so its parameters start from the defaults and nothing is left from
    // the case before.
    T38 local(c.local);
    EXPECT_EQ(local.OnReceivedPDU(pdu), c.accepted) << c.name;
    if (!c.accepted) continue;
    // The bit rate lies outside the fax profile, so it is taken even when the options were
    // dropped.
    EXPECT_EQ(local.GetParameters().maxBitRate, 96u) << c.name;
    if (c.local != T38::e_UDP) continue;
    // Without UDP options the local buffer, datagram and error correction stay.
    EXPECT_EQ(local.GetParameters().udpMaxBuffer, c.dropUdpOptions ? 200u : 500u) << c.name;
    EXPECT_EQ(local.GetParameters().udpMaxDatagram, c.dropUdpOptions ? 72u : 300u) << c.name;
    // 1 is redundancy, the local default, and 0 is FEC, which the remote side set.
    EXPECT_EQ(local.GetParameters().udpErrorCorrection, c.dropUdpOptions ? 1 : 0) << c.name;
  }

  // Not T.38 at all, and a protocol that is neither UDP nor TCP.
  H323_T38Capability local(T38::e_UDP);
  H245_Capability pdu = Sent(local);
  auto& data = dynamic_cast<H245_DataApplicationCapability&>(pdu.GetObject());
  dynamic_cast<H245_DataApplicationCapability_application_t38fax&>(data.application.GetObject())
      .t38FaxProtocol.SetTag(H245_DataProtocolCapability::e_transparent, AsnDefaultTagClass);
  EXPECT_FALSE(local.OnReceivedPDU(pdu));
  // Now the choice one level higher is wrong: the application is no longer fax, so there is no
  // T.38 profile to look at, and the answer must be false here too.
  data.application.SetTag(H245_DataApplicationCapability_application::e_t120, AsnDefaultTagClass);
  EXPECT_FALSE(local.OnReceivedPDU(pdu));
}

TEST(T38CapabilityTest, PrintedFormsCloneAndCompare) {
  H323_T38Capability bi(H323_T38Capability::e_TCPbi);
  bi.SetCapabilityNumber(4);
  // The text is made of the mode's name and, in angle brackets, the capability number set above.
  EXPECT_EQ(Text(bi), "T.38-TCPbi <4>");
  EXPECT_EQ(Text(H323_T38CapParams()),
            "v=0|RateMgmt=transferredTCF|MaxBitRate=144|FillBitRemoval=0|TranscodJBIG=0|TranscodMMR=0"
            "|UDPMaxBufSize=200|UDPMaxDatagrSize=72|UDPErrCorr=Redundancy");
  H323_T38CapParams odd;
  // A value without a name must still print, as UNKNOWN.
  odd.rateManagement = 7;
  odd.udpErrorCorrection = 0;
  EXPECT_NE(Text(odd).find("RateMgmt=UNKNOWN"), std::string::npos);
  EXPECT_NE(Text(odd).find("UDPErrCorr=FEC"), std::string::npos);

  // Changed before cloning: a clone that merely constructed the same mode again would show the
  // default 200.
  bi.GetParameters().udpMaxBuffer = 999;
  // The caller owns the clone, hence the unique_ptr.
  std::unique_ptr<H323Capability> copy(bi.CloneCapability());
  auto& t38 = dynamic_cast<H323_T38Capability&>(*copy);
  EXPECT_EQ(t38.GetMode(), H323_T38Capability::e_TCPbi);
  EXPECT_EQ(t38.GetParameters().udpMaxBuffer, 999u);
  EXPECT_EQ(t38.GetCapabilityNumber(), 4u);
  EXPECT_EQ(bi.Compare(t38), 0);
  // Compare orders by mode as well: UDP sorts before TCPbi.
  EXPECT_LT(H323_T38Capability(H323_T38Capability::e_UDP).Compare(bi), 0);
  EXPECT_TRUE(bi.IsBidirectional());
  EXPECT_FALSE(H323_T38Capability(H323_T38Capability::e_TCPuni).IsBidirectional());
  // Session 3 is H.245's default data session, after audio (1) and video (2).
  EXPECT_EQ(bi.GetSessionID(), 3u);
  EXPECT_EQ(bi.CreateCodec(0), nullptr);
}

TEST(T38CapabilityTest, ChannelsCarryNoMedia) {
  CreateH323Module(1);
  H323EndPoint endpoint;
  H323Connection connection(endpoint, 3, "ip:localhost/3");
  for (auto mode : {H323_T38Capability::e_UDP, H323_T38Capability::e_TCPuni, H323_T38Capability::e_TCPbi}) {
    H323_T38Capability capability(mode);
    // The channel is destroyed at the end of each pass, before the connection and the endpoint it
    // was made for.
    std::unique_ptr<H323Channel> channel(capability.CreateChannel(connection, H323Channel::IsReceiver, 3, nullptr));
    auto& t38 = dynamic_cast<H323_T38Channel&>(*channel);
    EXPECT_EQ(t38.GetCodecType(), 6);
    EXPECT_EQ(t38.UsesTcp(), mode != H323_T38Capability::e_UDP);
    // UDP and TCPuni count as unidirectional, TCPbi does not; with the check above, the three
    // modes give three different pairs of answers.
    EXPECT_EQ(t38.IsUnidirectional(), mode != H323_T38Capability::e_TCPbi);
    t38.Receive();  // both return at once
    t38.Transmit();
    t38.CleanUpOnTermination();
    // The second call checks that cleaning up can be repeated without harm.
    t38.CleanUpOnTermination();
    EXPECT_TRUE(t38.IsTerminating());
  }
}

TEST(GsmCapabilityTest, FramesInOctetsBothWays) {
  H323_GSM0610Capability gsm;
  EXPECT_EQ(Text(gsm), "GSM Full Rate (06.10) <1>");
  // Sizes are in octets, not frames: 231 is 7 frames of 33 octets, and the 132 for sending is 4
  // frames.
  EXPECT_EQ(gsm.GetRxFrames(), 231u);
  EXPECT_EQ(gsm.GetTxFrames(), 132u);
  EXPECT_EQ(gsm.GetFrameSize(), 33u);
  const H245_Capability pdu = Sent(gsm);
  ASSERT_EQ(pdu.GetTag(), H245_Capability::e_receiveAudioCapability);
  const auto& audio = dynamic_cast<const H245_AudioCapability&>(pdu.GetObject());
  ASSERT_EQ(audio.GetTag(), H245_AudioCapability::e_gsmFullRate);
  const auto& unit = dynamic_cast<const H245_GSMAudioCapability&>(audio.GetObject());
  // The capability announces what we can receive, hence 231; the data type written below carries
  // the size we send, 132.
  EXPECT_EQ(unit.audioUnitSize.GetValue(), 231);
  EXPECT_FALSE(unit.comfortNoise.GetValue());
  H245_DataType dataType(0, 0);
  ASSERT_TRUE(gsm.OnSendingPDU(dataType));
  EXPECT_EQ(dynamic_cast<const H245_GSMAudioCapability&>(
                dynamic_cast<const H245_AudioCapability&>(dataType.GetObject()).GetObject())
                .audioUnitSize.GetValue(),
            132);

  // A peer's size is taken; 0 counts as 1; another codec is refused.
  struct Case {
    unsigned tag, size;
    bool accepted;
    // The size expected back in octets; for a refused capability it is not looked at.
    unsigned frames;
  } cases[] = {{17, 99, true, 99}, {17, 0, true, 1}, {18, 33, false, 0}};
  for (const Case& c : cases) {
    H245_AudioCapability peer(0, 0);
    peer.SetTag(c.tag, AsnDefaultTagClass);
    // This cast succeeds for tag 18 too, as both choices hold the same type. The refusal of 18
    // must therefore come from the tag, since its size of 33 is a valid one.
    dynamic_cast<H245_GSMAudioCapability&>(peer.GetObject()).audioUnitSize.SetValue(c.size);
    H323_GSM0610Capability local;
    unsigned frames = 0;
    EXPECT_EQ(local.OnReceivedPDU(peer, frames), c.accepted) << c.size;
    if (c.accepted) {
      EXPECT_EQ(frames, c.frames);
    }
  }
  std::unique_ptr<H323Capability> copy(gsm.CloneCapability());
  EXPECT_EQ(copy->GetRxFrames(), 231u);
}

// Crosses our codec with libgsm in both directions, so an error that our encoder and decoder share
// cannot cancel itself out, as it could if they were tested against each other.
TEST(GsmCodecTest, ToneSurvivesOurCodecAndLibgsmBothWays) {
  CreateH323Module(1);
  H323_GSM0610Codec encoder(H323Codec::Encoder);
  H323_GSM0610Codec decoder(H323Codec::Decoder);
  EXPECT_EQ(encoder.GetCodecType(), GSM_FullRate);
  EXPECT_EQ(encoder.GetFrameSize(), 65u);
  EXPECT_EQ(encoder.GetBytesPerFrame(), 33u);
  EXPECT_EQ(encoder.GetSamplesPerFrame(), 160u);
  EXPECT_EQ(encoder.GetPayloadType(), 3);
  // In units of 100 bit/s: 33 octets are 264 bits for each 160 samples, which last 20 ms at 8,000
  // Hz, so 13,200 bit/s.
  EXPECT_EQ(encoder.GetBandwidth(), 132u);
  auto* tone = new ToneChannel;
  // The pointer is kept because the decoded samples are read back from this channel after the
  // loop.
  auto* sink = new ToneChannel;
  encoder.AttachChannel(tone, true);
  decoder.AttachChannel(sink, true);
  encoder.SetSilenceThreshold(0);

  gsm reference = gsm_create();
  std::vector<int16_t> viaLibgsm, viaOurs;
  constexpr int Frames = 50;
  for (int f = 0; f < Frames; ++f) {
    // Ours encodes; libgsm decodes.
    unsigned char frame[33];
    unsigned length = 0;
    ASSERT_TRUE(encoder.Read(frame, length));
    ASSERT_EQ(length, 33u);
    EXPECT_EQ(frame[0] >> 4, 0xd);  // the GSM frame's signature nibble
    gsm_signal samples[160];
    // gsm_decode returns 0 on success and refuses a frame whose signature is wrong.
    ASSERT_EQ(gsm_decode(reference, frame, samples), 0);
    viaLibgsm.insert(viaLibgsm.end(), samples, samples + 160);
    // libgsm encodes; ours decodes.
    gsm_signal input[160];
    // The sample index runs on across frames, so the tone's phase does not jump at their edges:
    // frame 2, sample 5 is sample 325.
    for (int i = 0; i < 160; ++i) input[i] = ToneChannel::ToneSample(1000, 8000, uint64_t(f) * 160 + unsigned(i));
    gsm_byte encoded[33];
    gsm_encode(reference, input, encoded);
    unsigned written = 0;
    ASSERT_TRUE(decoder.Write(encoded, 33, written));
    EXPECT_EQ(written, 33u);
  }
  gsm_destroy(reference);
  viaOurs = sink->Received();
  // 50 frames of 160 samples make 8,000, one second of sound: each Write must have played exactly
  // one whole frame.
  ASSERT_EQ(viaOurs.size(), size_t(Frames) * 160);
  // Past the coder's start-up, both carry the tone.
  EXPECT_GT(ToneCorrelation(viaLibgsm, 1600, 4800), 0.95);
  // GSM is lossy, so the samples cannot be compared for equality; correlation with the tone is
  // measured instead.
  EXPECT_GT(ToneCorrelation(viaOurs, 1600, 4800), 0.95);

  // A short frame is refused; an empty write plays nothing and succeeds.
  unsigned written = 7;
  EXPECT_FALSE(decoder.Write(reinterpret_cast<const unsigned char*>("abc"), 3, written));
  EXPECT_TRUE(decoder.Write(nullptr, 0, written));
  // It started at 7, so 0 shows that the count was set and not just left alone.
  EXPECT_EQ(written, 0u);
  // Direction mistakes.
  unsigned char frame[33];
  unsigned length = 0;
  EXPECT_FALSE(decoder.Read(frame, length));
  // The length is that of a whole frame, so the refusal comes from the direction and not from the
  // size.
  EXPECT_FALSE(encoder.Write(frame, 33, written));
}
