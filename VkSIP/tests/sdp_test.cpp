// SDP offers and answers: the worked bodies line for line, the parser's edge cases, a body built and
// parsed back, and our messages in a capture that the network analyser reads without complaint.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>

#include "SipTestSupport.h"
#include "sipstack/Helper.h"
#include "sipstack/SdpContents.h"

namespace {

using namespace siptest;
using VkSIP::VkSIPEndpoint;
using VkTCL::SMediaChannelInfo;
using VkTCL::SMediaChannelInfoList;
namespace Codec = VkTCL::CodecTypes;

// Drives an endpoint in both directions between media channel lists and SDP text. Channel and List
// build the input, CreateSDPContent or CreateSDPContentFromMediaInfo fills a body, and Text masks
// the clock values so that whole bodies can be compared. For the way back, Parse wraps SDP text in
// an INVITE and hands it to GetSDPContent, which fills a channel list and a hold value. Trace and
// the options outlive a single endpoint, so tests clear them before relying on them. The last test
// encodes whole messages into a capture file and searches tshark's dissection of it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// The RTCP port is derived as port + 1, so the defaults give RTP on 40000 and RTCP on 40001. A
// dtmf of -1 stands for a channel without telephone events, and T.38 channels pass it together
// with a ptime of 0.
SMediaChannelInfo Channel(int codec, uint16_t port = 40000, uint32_t ptime = 20, int dtmf = 101,
                          const char* address = "192.168.1.10") {
  Tools::SInAddr in;
  in.FromString(address, true);
  return SMediaChannelInfo(Tools::SIpAddress(in, port), static_cast<uint16_t>(port + 1), codec, ptime, dtmf);
}

// The order given here matters: the builder writes payload types in list order, so G711a before
// G711u becomes "8 0" in the m= line.
SMediaChannelInfoList List(std::initializer_list<SMediaChannelInfo> channels) {
  SMediaChannelInfoList list;
  for (const auto& c : channels) list.Add(c);
  return list;
}

// The body's text with the origin's session id and version written as T (they are the clock).
std::string Text(const sipstack::SdpContents& body) {
  std::string text = body.getBodyData();
  const size_t o = text.find("o=- ");
  // A body without the expected origin comes back unmasked, so the comparison fails and shows the
  // real text.
  if (o == std::string::npos) return text;
  // a is the start of the session id, b the space after it and c the space after the version. For
  // "o=- 17 17 IN IP4 h" both numbers lie between a and c, and the tail pasted back after "T T"
  // begins with the space before IN.
  const size_t a = o + 4, b = text.find(' ', a), c = text.find(' ', b + 1);
  // Masking would hide a difference between the two numbers, so they are compared first.
  EXPECT_EQ(text.substr(a, b - a), text.substr(b + 1, c - b - 1)) << "session id and version differ";
  return text.substr(0, a) + "T T" + text.substr(c);
}

// The last line gets its CRLF too, as SDP ends every line that way; an expected body therefore
// matches only if the built one ends in CRLF.
std::string Lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

class SdpTest : public ::testing::Test {
protected:
  // A message left by an earlier test would otherwise satisfy a Contains check in this one.
  void SetUp() override { Trace().Clear(); }
  // Takes the s= line from a body the endpoint builds itself, so the expected texts do not depend
  // on the session name. The tests thus check where the line stands, not what it says.
  std::string sessionLine() {
    sipstack::SdpContents body;
    EXPECT_TRUE(endpoint.CreateSDPContentFromMediaInfo(Channel(Codec::G711a), body, 0));
    return "s=" + body.session().name();
  }
  // An INVITE carrying `sdp`; the parser's view of it.
  bool Parse(const std::string& sdp, SMediaChannelInfoList& list, VkSIP::SdpHoldType& hold,
             const std::string& type = "application/sdp") {
    // Content-Length is computed from the SDP, so an empty string makes a well-formed message with
    // length 0. Callers empty the list before they reuse it, and preset hold when they need to see
    // whether it was written.
    const std::string text = "INVITE sip:a@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a@h>;tag=1\r\n"
                             "To: <sip:b@h>\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\nContent-Type: " +
                             type + "\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    return endpoint.GetSDPContent(sipstack::SipMessage::parse(text), list, hold);
  }
  // Used without Initialise, so the tests on it see the behaviour without any option set. Tests
  // that need codec conversion or T.38 mapping create an endpoint of their own.
  VkSIPEndpoint endpoint;
};

TEST_F(SdpTest, WorkedBodiesLineForLine) {
  const std::string s = sessionLine();
  struct Case {
    const char* name;
    SMediaChannelInfoList list;
    VkSIP::SdpHoldType hold;
    std::string expected;
  };
  // The fax channel has its own port, 40002, which must show up in the m=image line.
  SMediaChannelInfo t38 = Channel(Codec::T38, 40002, 0, -1);
  // The table pins how the hold value and the channels shape a body. Hold 0 writes no direction
  // line, 1 writes a=sendrecv, 2 only zeroes the connection address, and 7 zeroes it and adds
  // a=sendonly; the origin keeps the real address throughout. Channels on one address and port
  // share an m= line, and two codecs there leave out a=ptime. In the last case the channels have
  // different addresses, yet one session c= line is enough because hold 2 turns both into 0.0.0.0.
  const Case cases[] = {
      {"plain offer", List({Channel(Codec::G711a), Channel(Codec::G711u)}), 0,
       Lines({"v=0", "o=- T T IN IP4 192.168.1.10", s, "c=IN IP4 192.168.1.10", "t=0 0", "m=audio 40000 RTP/AVP 8 0 101",
              "a=rtpmap:8 PCMA/8000", "a=rtpmap:0 PCMU/8000", "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-15"})},
      {"one codec", List({Channel(Codec::G711a)}), 0,
       Lines({"v=0", "o=- T T IN IP4 192.168.1.10", s, "c=IN IP4 192.168.1.10", "t=0 0", "m=audio 40000 RTP/AVP 8 101",
              "a=ptime:20", "a=rtpmap:8 PCMA/8000", "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-15"})},
      {"hold zero IP/sendonly", List({Channel(Codec::G711a), Channel(Codec::G711u)}), 7,
       Lines({"v=0", "o=- T T IN IP4 192.168.1.10", s, "c=IN IP4 0.0.0.0", "t=0 0", "m=audio 40000 RTP/AVP 8 0 101",
              "a=rtpmap:8 PCMA/8000", "a=rtpmap:0 PCMU/8000", "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-15",
              "a=sendonly"})},
      {"T.38 switch", List({t38}), 0,
       Lines({"v=0", "o=- T T IN IP4 192.168.1.10", s, "c=IN IP4 192.168.1.10", "t=0 0", "m=image 40002 udptl t38",
              "a=T38FaxVersion:0", "a=T38FaxRateManagement:transferredTCF", "a=T38MaxBitRate:14400",
              "a=T38FaxFillBitRemoval:0", "a=T38FaxTranscodingJBIG:0", "a=T38FaxTranscodingMMR:0",
              "a=T38FaxMaxBuffer:200", "a=T38FaxMaxDatagram:72", "a=T38FaxUdpEC:t38UDPRedundancy"})},
      {"two ports, ptime 0", List({Channel(Codec::G729, 40000, 0, -1), Channel(Codec::G711u, 40010, 30, -1)}), 1,
       Lines({"v=0", "o=- T T IN IP4 192.168.1.10", s, "c=IN IP4 192.168.1.10", "t=0 0", "m=audio 40000 RTP/AVP 18",
              "a=rtpmap:18 G729/8000", "a=ptime:0", "a=fmtp:18 annexb=no", "a=sendrecv", "m=audio 40010 RTP/AVP 0",
              "a=rtpmap:0 PCMU/8000", "a=ptime:30", "a=sendrecv"})},
      {"audio and T.38 apart", List({Channel(Codec::G711u, 40000, 20, -1), Channel(Codec::T38, 5000, 0, -1, "10.0.0.2")}), 2,
       Lines({"v=0", "o=- T T IN IP4 192.168.1.10", s, "c=IN IP4 0.0.0.0", "t=0 0", "m=audio 40000 RTP/AVP 0",
              "a=ptime:20", "a=rtpmap:0 PCMU/8000", "m=image 5000 udptl t38", "a=T38FaxVersion:0",
              "a=T38FaxRateManagement:transferredTCF", "a=T38MaxBitRate:14400", "a=T38FaxFillBitRemoval:0",
              "a=T38FaxTranscodingJBIG:0", "a=T38FaxTranscodingMMR:0", "a=T38FaxMaxBuffer:200",
              "a=T38FaxMaxDatagram:72", "a=T38FaxUdpEC:t38UDPRedundancy"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sipstack::SdpContents body;
    // A failed build ends the whole test, since there is no body to compare; a wrong text below
    // only fails its own case and lets the rest run.
    ASSERT_TRUE(endpoint.CreateSDPContent(c.list, body, c.hold));
    EXPECT_EQ(Text(body), c.expected);
  }
}

// One body object serves all the steps, which also shows that a build replaces the earlier content
// instead of adding to it.
TEST_F(SdpTest, BuilderEdgeCases) {
  sipstack::SdpContents body;
  EXPECT_FALSE(endpoint.CreateSDPContent(SMediaChannelInfoList(), body, 0));
  EXPECT_TRUE(Trace().Contains("() Media channel info list is empty!"));
  // The list is not empty here, but its only codec has no SDP mapping. The builder refuses it with
  // a different message from the one for an empty list.
  EXPECT_FALSE(endpoint.CreateSDPContent(List({Channel(Codec::GSMFullRate)}), body, 0));
  EXPECT_TRUE(Trace().Contains("() Could not map any codec to SDP!"));
  // Neither refused build may leave a media line behind in the body.
  EXPECT_TRUE(body.session().media().empty());

  // Different DTMF payload types on one address and port: two lines.
  ASSERT_TRUE(endpoint.CreateSDPContent(List({Channel(Codec::G711a, 40000, 20, 101), Channel(Codec::G711u, 40000, 20, 96)}),
                                        body, 0));
  EXPECT_EQ(body.session().media().size(), 2u);
  // An audio channel at A and a T.38 one at B: no session c= line, each line its own.
  ASSERT_TRUE(endpoint.CreateSDPContent(List({Channel(Codec::G711a), Channel(Codec::T38, 5000, 0, -1, "10.0.0.2")}), body, 5));
  const std::string apart = body.getBodyData();
  // In the session part c= is directly followed by t=, so this pattern would only match a
  // session-level address. The next check finds the same address under its own m= line instead.
  EXPECT_EQ(apart.find("\r\nc=IN IP4 192.168.1.10\r\nt="), std::string::npos) << apart;
  EXPECT_NE(apart.find("m=audio 40000 RTP/AVP 8 101\r\nc=IN IP4 192.168.1.10\r\n"), std::string::npos) << apart;
  EXPECT_NE(apart.find("c=IN IP4 10.0.0.2"), std::string::npos);

  // Only 96 to 127, the dynamic payload range, yields telephone-event lines. With 95 or 128 the
  // build still succeeds and simply leaves the events out. The body still holds events from the
  // step before when 95 is tried, so leftovers would show.
  for (const auto& [dtmf, lines] : {std::pair{95, false}, {96, true}, {127, true}, {128, false}}) {
    ASSERT_TRUE(endpoint.CreateSDPContentFromMediaInfo(Channel(Codec::G711a, 40000, 20, dtmf), body, 0));
    EXPECT_EQ(body.getBodyData().find("telephone-event") != std::string::npos, lines) << dtmf;
  }
  for (VkSIP::SdpHoldType hold = 0; hold <= 9; ++hold) {
    ASSERT_TRUE(endpoint.CreateSDPContentFromMediaInfo(Channel(Codec::G711a), body, hold));
    const std::string text = body.getBodyData();
    // Holds 2, 6, 7 and 8 zero the address. 9 also makes this flag true, but the check below adds
    // hold <= 8, so the first unknown value is expected to build a body with the real address.
    const bool zero = hold == 2 || hold >= 6;
    EXPECT_EQ(text.find("c=IN IP4 0.0.0.0") != std::string::npos, zero && hold <= 8) << hold;
    EXPECT_NE(text.find("o=- "), std::string::npos);
  }
  EXPECT_EQ(VkSIPEndpoint::GetSdpHoldTypeName(7), "SDP hold zero IP/sendonly");
  EXPECT_EQ(VkSIPEndpoint::GetSdpHoldTypeName(9), "Unknown SDP hold type");

  // The conversion mode offers G.729 as G.723.
  ClearOptions();
  RecordingEndpoint converting;
  VkTCL::SBaseEndpoint::SInitialiseParam param;
  param.serviceType = 2;
  param.codecConversion = 1;
  ASSERT_TRUE(converting.Initialise(&param));
  ASSERT_TRUE(converting.CreateSDPContentFromMediaInfo(Channel(Codec::G729, 40000, 20, -1), body, 0));
  // The CRLF right after 4 proves that the line carries neither 18 nor an event payload type.
  EXPECT_NE(body.getBodyData().find("m=audio 40000 RTP/AVP 4\r\n"), std::string::npos);
  EXPECT_NE(body.getBodyData().find("a=rtpmap:4 G723/8000"), std::string::npos);
  // The annexb parameter belongs to G.729 and must disappear along with it. The channel has no
  // DTMF, so no event fmtp line can appear here either.
  EXPECT_EQ(body.getBodyData().find("fmtp"), std::string::npos);
  EXPECT_TRUE(Trace().Contains("() Using internal conversion G.729 <-> G.723"));
  converting.CleanUp();
}

TEST_F(SdpTest, T38ParameterMapping) {
  ClearOptions();
  SetNumber("UseT38ParameterMapping", 1);
  // With the mapping option on, the channel's t38 fields decide what is written and a TCP offer
  // can be read. The fixture's own endpoint refuses such an offer, as the "image over TCP" case
  // shows.
  RecordingEndpoint mapping;
  VkTCL::SBaseEndpoint::SInitialiseParam param;
  param.serviceType = 2;
  ASSERT_TRUE(mapping.Initialise(&param));
  SMediaChannelInfo t38 = Channel(Codec::T38, 5000, 0, -1);
  // Transport 1 is written as tcp, and the buffer attribute that the udptl body carries is then
  // left out.
  t38.t38.Transport = 1;
  sipstack::SdpContents body;
  ASSERT_TRUE(mapping.CreateSDPContentFromMediaInfo(t38, body, 0));
  EXPECT_NE(body.getBodyData().find("m=image 5000 tcp t38"), std::string::npos);
  EXPECT_EQ(body.getBodyData().find("T38FaxMaxBuffer"), std::string::npos);
  // 3 has no protocol name, so the build fails instead of falling back to another transport.
  t38.t38.Transport = 3;
  EXPECT_FALSE(mapping.CreateSDPContentFromMediaInfo(t38, body, 0));
  EXPECT_TRUE(Trace().Contains("() Unknown T.38 transport protocol: 3"));

  SMediaChannelInfoList list;
  VkSIP::SdpHoldType hold = 9;
  const std::string image = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\nm=image 5000 tcp t38\r\n"
                            "a=T38FaxRateManagement:localTCF\r\na=T38MaxBitRate:9600\r\na=T38FaxUdpEC:t38UDPFEC\r\n";
  ASSERT_TRUE(mapping.GetSDPContent(sipstack::SipMessage::parse(
                                        "INVITE sip:a@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nCall-ID: c\r\n"
                                        "CSeq: 1 INVITE\r\nFrom: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\nContent-Type: "
                                        "application/sdp\r\nContent-Length: " +
                                        std::to_string(image.size()) + "\r\n\r\n" + image),
                                    list, hold));
  ASSERT_EQ(list.Size(), 1u);
  EXPECT_EQ(list[0].t38.Transport, 1);
  EXPECT_EQ(list[0].t38.RateMgmt, 0);
  // The bit rate is kept in units of 100 bit/s, so a=T38MaxBitRate:9600 is read as 96.
  EXPECT_EQ(list[0].t38.MaxBitRate, 96u);
  EXPECT_EQ(list[0].t38.UDPErrCorr, 0);
  mapping.CleanUp();
  // The options are not tied to the endpoint, so they are cleared again for the tests that follow.
  ClearOptions();
}

TEST_F(SdpTest, ParserEdgeCases) {
  // Stops before the connection line so that each case can choose its own session address, or
  // none.
  const std::string head = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\n";
  struct Case {
    const char* name;
    std::string sdp;
    bool ok;
    size_t channels;
    int hold;  // -1: not written
    const char* trace;
  };
  // One unusable m= line does not spoil an offer: with an IPv6 address in the second line the
  // first still gives its channel. Parsing fails once no channel is left, as with port 0, video or
  // payload 97. A zero address means hold only at session level, so the same address under m=
  // leaves hold at 0. An IPv6 origin or session address fails before hold is written. In "two
  // codecs" the 101 is the event type, so three formats give two channels.
  const Case cases[] = {
      {"two codecs", head + "c=IN IP4 10.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 8 0 101\r\na=rtpmap:101 telephone-event/8000\r\na=ptime:30\r\n",
       true, 2, 0, nullptr},
      {"zero address sendonly", head + "c=IN IP4 0.0.0.0\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\na=sendonly\r\n", true, 1, 7, nullptr},
      {"zero address", head + "c=IN IP4 0.0.0.0\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n", true, 1, 2, nullptr},
      {"zero in m=", head + "c=IN IP4 10.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\n", true, 1, 0, nullptr},
      {"port 0", head + "c=IN IP4 10.0.0.1\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\n", false, 0, 0, "because port is 0!"},
      {"no m=", head + "c=IN IP4 10.0.0.1\r\nt=0 0\r\n", false, 0, 0, "() No media information (m=) found in SDP content!"},
      {"IPv6 origin", "v=0\r\no=- 1 1 IN IP6 ::1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n", false, 0, -1,
       "() Until now IPv6 address not supported!"},
      {"IPv6 session c=", head + "c=IN IP6 ::1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n", false, 0, -1, nullptr},
      {"IPv6 in one m=", head + "c=IN IP4 10.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\nc=IN IP6 ::1\r\nm=audio 4002 RTP/AVP 8\r\n",
       true, 1, 0, "() SDP: session 'c=': Until now IPv6 address not supported!"},
      {"non-numeric format", head + "c=IN IP4 10.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP abc\r\n", true, 1, 0, nullptr},
      {"unknown payload", head + "c=IN IP4 10.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 97\r\n", false, 0, 0,
       "() Codec for payload type 97 not supported."},
      {"no session c=", head + "t=0 0\r\nm=audio 4000 RTP/AVP 0\r\n", true, 1, 0, "() SDP: No session c= address!"},
      {"image without mapping", head + "c=IN IP4 10.0.0.1\r\nt=0 0\r\nm=image 5000 udptl t38\r\n", true, 1, 0, nullptr},
      {"image over TCP", head + "c=IN IP4 10.0.0.1\r\nt=0 0\r\nm=image 5000 tcp t38\r\n", false, 0, 0,
       "() T.38 using TCP not supported!"},
      {"video", head + "c=IN IP4 10.0.0.1\r\nt=0 0\r\nm=video 5000 RTP/AVP 31\r\n", false, 0, 0,
       "() Found SDP non audio media information 'video' -> no mapping!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trace().Clear();
    SMediaChannelInfoList list;
    // 99 is a value no case expects from the parser, so an output that was never written can be
    // told from hold 0.
    VkSIP::SdpHoldType hold = 99;
    EXPECT_EQ(Parse(c.sdp, list, hold), c.ok);
    EXPECT_EQ(list.Size(), c.channels);
    EXPECT_EQ(hold, c.hold < 0 ? 99u : static_cast<unsigned>(c.hold));
    if (c.trace) {
      EXPECT_TRUE(Trace().Contains(c.trace));
    }
  }

  SMediaChannelInfoList list;
  VkSIP::SdpHoldType hold = 0;
  // The table compares only counts, so its first case is parsed again to look at the channels
  // themselves.
  ASSERT_TRUE(Parse(cases[0].sdp, list, hold));
  EXPECT_EQ(list[0].codec, Codec::G711a);
  EXPECT_EQ(list[1].codec, Codec::G711u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(list[i].packetTime, 30u);
    // The offer names no RTCP port, so it is taken as the RTP port plus one, here 4000 + 1.
    EXPECT_EQ(list[i].rtcpPort, 4001);
    EXPECT_EQ(list[i].eventPayloadType, 101);
  }
  // 10 and 240 are taken over, while 0, 5 and 300 fall back to 20. The second format, G.723.1,
  // stays at 30 whatever the line says, so with a=ptime:240 the two channels end up with 240 and
  // 30.
  for (const auto& [ptime, expected] : {std::pair{"5", 20u}, {"300", 20u}, {"0", 20u}, {"10", 10u}, {"240", 240u}}) {
    list.Clear();
    ASSERT_TRUE(Parse(head + "c=IN IP4 10.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0 4\r\na=ptime:" + ptime + "\r\n", list, hold));
    EXPECT_EQ(list[0].packetTime, expected) << ptime;
    EXPECT_EQ(list[1].codec, Codec::G7231);
    EXPECT_EQ(list[1].packetTime, 30u) << "comp keeps its own";
  }
  list.Clear();
  EXPECT_FALSE(Parse("", list, hold, "application/sdp"));
  // The content type alone decides here: text/plain is turned away even though the body starts
  // like SDP.
  EXPECT_FALSE(Parse(head, list, hold, "text/plain"));
  EXPECT_TRUE(Trace().Contains("() No SIP SDP content type present!"));
  list.Clear();
  ASSERT_TRUE(Parse(head + "c=IN IP4 10.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0 96 130\r\na=rtpmap:96 telephone-event/8000\r\n"
                           "a=rtpmap:130 telephone-event/8000\r\n",
                    list, hold));
  // 130 is outside the dynamic range, so it neither becomes a channel nor displaces 96 as the
  // event type.
  EXPECT_EQ(list.Size(), 1u);
  EXPECT_EQ(list[0].eventPayloadType, 96);

  // A large offer: 300 payload types in 60 KB are read without harm.
  std::string big = head + "c=IN IP4 10.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP";
  // The modulo keeps the numbers within 0 to 127, so the 300 entries run through that range twice
  // and then from 0 to 43. The line is therefore long and full of duplicates.
  for (int pt = 0; pt < 300; ++pt) big += " " + std::to_string(pt % 128);
  big += "\r\n";
  while (big.size() < 60000) big += "a=x-filler:" + std::string(100, 'y') + "\r\n";
  list.Clear();
  EXPECT_TRUE(Parse(big, list, hold));
  EXPECT_GT(list.Size(), 0u);
}

TEST_F(SdpTest, BuiltBodiesParseBackToTheirChannels) {
  // The first list shares one address and port and so goes into one m= line; the second needs two
  // lines with an address each.
  const SMediaChannelInfoList lists[] = {
      List({Channel(Codec::G711a), Channel(Codec::G711u), Channel(Codec::G729)}),
      List({Channel(Codec::G711u, 40000, 30, -1), Channel(Codec::G729, 40010, 20, -1, "10.0.0.3")}),
  };
  for (const SMediaChannelInfoList& list : lists) {
    for (VkSIP::SdpHoldType hold : {0u, 3u, 4u, 5u}) {
      sipstack::SdpContents body;
      ASSERT_TRUE(endpoint.CreateSDPContent(list, body, hold));
      SMediaChannelInfoList back;
      VkSIP::SdpHoldType parsedHold = 99;
      ASSERT_TRUE(Parse(body.getBodyData(), back, parsedHold));
      EXPECT_EQ(parsedHold, hold);
      // The sizes must agree before the loop indexes both lists, and the order must survive as
      // well, since entries are compared by position.
      ASSERT_EQ(back.Size(), list.Size());
      for (size_t i = 0; i < list.Size(); ++i) {
        EXPECT_EQ(back[i].codec, list[i].codec);
        EXPECT_EQ(back[i].address, list[i].address);
        // The second list has -1 here, so a missing event type must come back as -1 and not as a
        // default.
        EXPECT_EQ(back[i].eventPayloadType, list[i].eventPayloadType);
      }
    }
  }
}

// A classic capture file of UDP datagrams between 127.0.0.1 ports.
void WritePcap(const std::string& path, const std::vector<std::string>& datagrams) {
  std::ofstream out(path, std::ios::binary);
  // The file and record headers are written in the machine's own byte order, which a reader
  // recognises from the magic number. The packet bytes below are always big-endian and are
  // therefore set one by one.
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  u32(0xa1b2c3d4);
  u16(2);
  u16(4);
  u32(0);
  u32(0);
  u32(65535);
  u32(101);  // raw IP
  // Fixed start time, one second more per datagram, so the capture does not depend on the clock.
  uint32_t second = 1700000000;
  for (const std::string& d : datagrams) {
    // 20 bytes of IPv4 header and 8 of UDP. What is not set below stays zero, including the UDP
    // checksum, where zero means "not computed" under IPv4.
    std::string packet(28, '\0');
    // The length field has 16 bits, so a datagram must not exceed 65507 bytes.
    const uint16_t total = static_cast<uint16_t>(28 + d.size());
    packet[0] = 0x45;
    packet[2] = static_cast<char>(total >> 8);
    packet[3] = static_cast<char>(total & 0xFF);
    packet[8] = 64;
    packet[9] = 17;
    const unsigned char addr[4] = {127, 0, 0, 1};
    std::memcpy(&packet[12], addr, 4);
    std::memcpy(&packet[16], addr, 4);
    // Sums the header as ten 16-bit words, so every other field must be in place and the checksum
    // bytes still zero. For a 100-byte datagram the total is 128 and the sum 0x18393; folding the
    // carry gives 0x8394, and its complement 0x7C6B is stored.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
      sum += (static_cast<unsigned char>(packet[i]) << 8) | static_cast<unsigned char>(packet[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t check = static_cast<uint16_t>(~sum);
    packet[10] = static_cast<char>(check >> 8);
    packet[11] = static_cast<char>(check & 0xFF);
    const uint16_t udpLength = static_cast<uint16_t>(8 + d.size());
    // 5060 is 0x13C4, stored as 0x13 and 0xC4. It is the standard SIP port, by which the analyser
    // picks its SIP dissector.
    packet[20] = static_cast<char>(5060 >> 8);
    packet[21] = static_cast<char>(5060 & 0xFF);
    packet[22] = static_cast<char>(5060 >> 8);
    packet[23] = static_cast<char>(5060 & 0xFF);
    packet[24] = static_cast<char>(udpLength >> 8);
    packet[25] = static_cast<char>(udpLength & 0xFF);
    packet += d;
    u32(second++);
    u32(0);
    // Captured and original length are equal, which tells the reader that nothing was cut off.
    u32(static_cast<uint32_t>(packet.size()));
    u32(static_cast<uint32_t>(packet.size()));
    out.write(packet.data(), static_cast<std::streamsize>(packet.size()));
  }
}

TEST_F(SdpTest, OurMessagesReadCleanlyInTheNetworkAnalyser) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  std::vector<std::string> datagrams;
  sipstack::NameAddr target, from;
  target.uri() = sipstack::Uri("sip:200@127.0.0.1:5060");
  from.uri() = sipstack::Uri("sip:100@127.0.0.1:5060");
  auto invite = sipstack::Helper::makeRequest(target, from, sipstack::INVITE);
  // The request never passes through a transport here, so the Via address is filled in by hand
  // before encoding.
  invite->header(sipstack::h_Vias).front().sentHost() = "127.0.0.1";
  invite->header(sipstack::h_Vias).front().sentPort() = 5060;
  sipstack::NameAddr contact;
  contact.uri() = sipstack::Uri("sip:100@127.0.0.1:5060");
  invite->header(sipstack::h_Contacts).push_back(contact);
  invite->header(sipstack::h_UserAgent).value() = endpoint.GetUserAgent();
  sipstack::SdpContents body;
  ASSERT_TRUE(endpoint.CreateSDPContent(List({Channel(Codec::G711a), Channel(Codec::G711u), Channel(Codec::G729)}), body, 0));
  invite->setContents(&body);
  datagrams.push_back(invite->encode());
  for (int code : {200, 405, 489}) {
    auto response = sipstack::Helper::makeResponse(*invite, code);
    response->header(sipstack::h_Allows).push_back(endpoint.GetAllowToken());
    response->header(sipstack::h_UserAgent).value() = endpoint.GetUserAgent();
    // A 489 answer has to list the event packages that are supported.
    if (code == 489) response->header(sipstack::h_AllowEvents).push_back(endpoint.GetAllowEventsToken());
    if (code == 200) {
      sipstack::SdpContents answer;
      ASSERT_TRUE(endpoint.CreateSDPContent(List({Channel(Codec::T38, 40002, 0, -1)}), answer, 7));
      response->setContents(&answer);
    }
    datagrams.push_back(response->encode());
  }
  const std::string path = ::testing::TempDir() + "sip27_messages.pcap";
  WritePcap(path, datagrams);
  // One run of the analyser (it takes seconds to start): the whole dissection, fields included.
  const std::string dissection = CommandOutput("tshark -r " + path + " -V 2>/dev/null");
  // This check also guards the "not found" checks further down, which an empty dissection would
  // pass.
  EXPECT_NE(dissection.find("Method: INVITE"), std::string::npos) << dissection;
  EXPECT_NE(dissection.find("Status-Code: 489"), std::string::npos) << dissection;
  EXPECT_NE(dissection.find("Media Description, name and address (m): audio 40000 RTP/AVP 8 0 18 101"),
            std::string::npos)
      << dissection;
  EXPECT_NE(dissection.find("(m): image 40002 udptl t38"), std::string::npos);
  EXPECT_EQ(dissection.find("Malformed"), std::string::npos) << dissection;
  // Only entries of warning severity count; the analyser's milder notes do not fail the test.
  EXPECT_EQ(dissection.find("Expert Info (Warning"), std::string::npos) << dissection;
  std::remove(path.c_str());
}

}  // namespace
