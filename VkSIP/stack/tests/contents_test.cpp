// Message bodies: SDP, multipart/related, message summary, sipfrag, octets and the factory.
#include <gtest/gtest.h>

#include "TortureMessages.h"
#include "sipstack/Helper.h"
#include "sipstack/MessageWaitingContents.h"
#include "sipstack/MultipartMixedContents.h"
#include "sipstack/OctetContents.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipFrag.h"

using namespace sipstack;
using sipstack::test::wire;

namespace {

SipMessage notifyWith(const char* type, const std::string& body) {
  std::string text = wire(std::string("NOTIFY sip:bob@192.0.2.4 SIP/2.0\n"
                                      "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKn\n"
                                      "To: <sip:bob@example.com>;tag=1\n"
                                      "From: <sip:alice@example.com>;tag=2\n"
                                      "Call-ID: contents@192.0.2.1\n"
                                      "CSeq: 5 NOTIFY\n"
                                      "Content-Type: ") +
                          type + "\nContent-Length: " + std::to_string(body.size()) + "\n\n") +
                     body;
  auto r = SipMessage::make(text);
  EXPECT_TRUE(r.valid) << r.error;
  return *r.message;
}

// The message sent and read back.
SipMessage overTheWire(const SipMessage& m) {
  auto r = SipMessage::make(m.encode());
  EXPECT_TRUE(r.valid) << r.error;
  return *r.message;
}

const char* kOffer =
    "v=0\r\n"
    "o=jdoe 2890844526 2890842807 IN IP4 10.47.16.5\r\n"
    "s=SDP Seminar\r\n"
    "c=IN IP4 224.2.17.12/127\r\n"
    "t=2873397496 2873404696\r\n"
    "a=recvonly\r\n"
    "m=audio 49170 RTP/AVP 0 18 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:18 G729/8000\r\n"
    "a=fmtp:18 annexb=no\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=ptime:20\r\n"
    "m=image 51372 udptl t38\r\n"
    "c=IN IP4 10.47.16.6\r\n";

}  // namespace

TEST(Sdp, ReadsSessionAndMedia) {
  SipMessage m = notifyWith("application/sdp", kOffer);
  auto* sdp = dynamic_cast<SdpContents*>(m.getContents());
  ASSERT_NE(sdp, nullptr);
  const auto& s = std::as_const(*sdp).session();
  EXPECT_EQ(s.origin().user(), "jdoe");
  EXPECT_EQ(s.origin().getSessionId(), 2890844526u);
  EXPECT_EQ(s.connection().getAddress(), "224.2.17.12");
  EXPECT_EQ(s.connection().ttl(), 127u);
  EXPECT_TRUE(s.exists("recvonly"));
  ASSERT_EQ(s.media().size(), 2u);
  const auto& audio = s.media().front();
  EXPECT_EQ(audio.name(), "audio");
  EXPECT_EQ(audio.port(), 49170u);
  EXPECT_EQ(audio.protocol(), "RTP/AVP");
  EXPECT_EQ(audio.getFormats(), (std::list<Data>{"0", "18", "101"}));
  EXPECT_EQ(audio.getValues("rtpmap").size(), 3u);
  EXPECT_EQ(audio.getValues("ptime").front(), "20");
  // A medium without its own c= line uses the session's.
  EXPECT_EQ(audio.getConnections().front().getAddress(), "224.2.17.12");
  EXPECT_EQ(s.media().back().getConnections().front().getAddress(), "10.47.16.6");
  // Unchanged, the body goes out as it came.
  EXPECT_EQ(m.getBody(), kOffer);
}

TEST(Sdp, BuiltSessionGoesOverTheWire) {
  SdpContents sdp;
  SdpContents::Session session(0, SdpContents::Session::Origin("-", 1000, 1001, SdpContents::IP4, "192.0.2.7"),
                               "Tarvo 1.0");
  session.connection() = SdpContents::Session::Connection(SdpContents::IP4, "0.0.0.0", 0);
  session.addTime(SdpContents::Session::Timing(0, 0));
  SdpContents::Session::Medium audio("audio", 4000, 0, "RTP/AVP");
  audio.addFormat("8");
  audio.addFormat("96");
  audio.addAttribute("rtpmap", "8 PCMA/8000");
  audio.addAttribute("rtpmap", "96 telephone-event/8000");
  audio.addAttribute("fmtp", "96 0-15");
  audio.addAttribute("sendonly");
  session.addMedium(audio);
  sdp.session() = session;

  auto invite = Helper::makeRequest(NameAddr("<sip:bob@example.com>"), NameAddr("<sip:alice@example.com>"), INVITE);
  invite->header(h_Vias).front().sentHost() = "192.0.2.7";
  invite->setContents(&sdp);
  EXPECT_EQ(invite->header(h_ContentType).subType(), "sdp");

  SipMessage received = overTheWire(*invite);
  auto* read = dynamic_cast<SdpContents*>(received.getContents());
  ASSERT_NE(read, nullptr);
  const auto& s = std::as_const(*read).session();
  EXPECT_EQ(s.name(), "Tarvo 1.0");
  EXPECT_EQ(s.connection().getAddress(), "0.0.0.0");
  ASSERT_EQ(s.media().size(), 1u);
  EXPECT_TRUE(s.media().front().exists("sendonly"));
  EXPECT_EQ(s.media().front().getValues("sendonly").front(), "");
  EXPECT_EQ(s.media().front().getValues("fmtp").front(), "96 0-15");
  EXPECT_NE(received.getBody().find("a=sendonly\r\n"), std::string::npos);
}

TEST(Sdp, BrokenBodiesThrow) {
  for (const char* body : {"o=x 1 1 IN IP4 h\r\n", "v=0\r\no=x 1 1 IN IP4\r\n", "v=0\r\no=x 1 1 IN IP4 h\r\nm=audio x RTP/AVP 0\r\n",
                           "v=0\r\no=x 1 1 IN IP4 h\r\nm=audio 70000 RTP/AVP 0\r\n", "v=0\r\nc=IN IP4 h\r\n",
                           "v=0\r\no=x 99999999999999999999999 1 IN IP4 h\r\n", "v=0\r\no=x 1 1 IN IP4 h\r\nbad\r\n"}) {
    SCOPED_TRACE(body);
    SipMessage m = notifyWith("application/sdp", body);
    EXPECT_THROW(m.getContents(), ParseException);
  }
}

TEST(Multipart, RelatedPartsKeepTypesAndPartHeaders) {
  MultipartRelatedContents related;
  related.getType().param(p_type) = "\"application/rlmi+xml\"";
  OctetContents rlmi("<list/>", Mime("application", "rlmi+xml"));
  rlmi.header(h_ContentID) = Token("<nXYxAE@pres.example.com>");
  rlmi.header(h_ContentTransferEncoding) = StringCategory("binary");
  related.addPart(rlmi);
  // The part is read as PIDF now, so the text that looks like a boundary sits inside the element.
  OctetContents pidf("<presence>\r\n--not-a-boundary\r\n</presence>", Mime("application", "pidf+xml"));
  pidf.header(h_ContentID) = Token("<bUZBsM@pres.example.com>");
  related.addPart(pidf);

  auto notify = Helper::makeRequest(NameAddr("<sip:bob@example.com>"), NameAddr("<sip:alice@example.com>"), NOTIFY);
  notify->header(h_Vias).front().sentHost() = "192.0.2.7";
  notify->setContents(&related);
  SipMessage received = overTheWire(*notify);
  EXPECT_EQ(received.header(h_ContentType).subType(), "related");
  auto* read = dynamic_cast<MultipartRelatedContents*>(received.getContents());
  ASSERT_NE(read, nullptr);
  const auto& parts = std::as_const(*read).parts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]->getType().subType(), "rlmi+xml");
  EXPECT_EQ(parts[0]->header(h_ContentID).value(), "<nXYxAE@pres.example.com>");
  EXPECT_EQ(parts[0]->header(h_ContentTransferEncoding).value(), "binary");
  EXPECT_EQ(parts[0]->getBodyData(), "<list/>");
  EXPECT_FALSE(parts[1]->exists(h_ContentTransferEncoding));
  EXPECT_EQ(parts[1]->getBodyData(), "<presence>\r\n--not-a-boundary\r\n</presence>");
  // Copies are deep.
  MultipartRelatedContents copy(*read);
  EXPECT_NE(copy.parts()[0].get(), parts[0].get());
}

TEST(Multipart, BrokenBodiesThrow) {
  for (const char* body : {"no boundary here", "--b\r\nContent-Type: text/plain\r\n\r\nunterminated",
                           "--b\r\nContent-Type text/plain\r\n\r\nx\r\n--b--\r\n"}) {
    SCOPED_TRACE(body);
    SipMessage m = notifyWith("multipart/related;boundary=b", body);
    EXPECT_THROW(m.getContents(), ParseException);
  }
  SipMessage noBoundary = notifyWith("multipart/mixed", "--b\r\n\r\nx\r\n--b--\r\n");
  EXPECT_THROW(noBoundary.getContents(), ParseException);
}

TEST(MessageSummary, ReadsAndWritesCounts) {
  SipMessage m = notifyWith("application/simple-message-summary",
                            "Messages-Waiting: yes\r\n"
                            "Message-Account: sip:alice@vmail.example.com\r\n"
                            "Voice-Message: 2/8 (0/2)\r\n"
                            "Fax-Message: 1/0\r\n"
                            "X-Custom: kept\r\n");
  auto* mwi = dynamic_cast<MessageWaitingContents*>(m.getContents());
  ASSERT_NE(mwi, nullptr);
  const auto& c = std::as_const(*mwi);
  EXPECT_TRUE(c.hasMessages());
  EXPECT_EQ(c.account().getAor(), "alice@vmail.example.com");
  EXPECT_EQ(c.header(MessageWaitingContents::Voice).newCount, 2u);
  EXPECT_EQ(c.header(MessageWaitingContents::Voice).oldCount, 8u);
  EXPECT_TRUE(c.header(MessageWaitingContents::Voice).hasUrgent);
  EXPECT_EQ(c.header(MessageWaitingContents::Voice).urgentOldCount, 2u);
  EXPECT_EQ(c.header(MessageWaitingContents::Fax).newCount, 1u);
  EXPECT_FALSE(c.exists(MessageWaitingContents::Text));
  EXPECT_EQ(c.extensions().size(), 1u);

  MessageWaitingContents built;
  built.hasMessages() = true;
  built.account() = Uri("sip:bob@example.com");
  built.header(MessageWaitingContents::Voice).newCount = 3;
  built.header(MessageWaitingContents::Voice).oldCount = 3;
  EXPECT_EQ(built.getBodyData(), "Messages-Waiting: yes\r\nMessage-Account: sip:bob@example.com\r\nVoice-Message: 3/3\r\n");

  for (const char* body : {"Voice-Message: 1/1\r\n", "Messages-Waiting: maybe\r\n",
                           "Messages-Waiting: yes\r\nVoice-Message: 1\r\n", "Messages-Waiting: no\r\nVoice-Message: 1/x\r\n"}) {
    SCOPED_TRACE(body);
    SipMessage bad = notifyWith("application/simple-message-summary", body);
    EXPECT_THROW(bad.getContents(), ParseException);
  }
}

TEST(SipFragBody, StatusLineOnly) {
  SipMessage m = notifyWith("message/sipfrag;version=2.0", "SIP/2.0 180 Ringing\r\n");
  auto* frag = dynamic_cast<SipFrag*>(m.getContents());
  ASSERT_NE(frag, nullptr);
  EXPECT_EQ(std::as_const(*frag).message().header(h_StatusLine).responseCode(), 180);

  SipFrag built;
  built.message().makeResponse(503, Helper::getResponseCodeReason(503));
  EXPECT_EQ(built.getBodyData(), "SIP/2.0 503 Service Unavailable\r\n");

  SipMessage bad = notifyWith("message/sipfrag", "not a start line\r\n");
  EXPECT_THROW(bad.getContents(), ParseException);
}

TEST(ContentsFactory, PicksTheRegisteredClassElseOctets) {
  SipMessage info = notifyWith("application/dtmf-relay", "Signal=5\r\nDuration=160\r\n");
  auto* octets = dynamic_cast<OctetContents*>(info.getContents());
  ASSERT_NE(octets, nullptr);
  EXPECT_EQ(octets->octets(), "Signal=5\r\nDuration=160\r\n");
  EXPECT_EQ(octets->getType().subType(), "dtmf-relay");

  struct Custom : OctetContents {
    Custom(const Data& body, const Mime& type) : OctetContents(body, type) {}
    static const Mime& getStaticType() {
      static const Mime type("application", "x-custom");
      return type;
    }
    Contents* clone() const override { return new Custom(*this); }
  };
  {
    ContentsFactory<Custom> registration;
    SipMessage m = notifyWith("Application/X-Custom", "abc");
    EXPECT_NE(dynamic_cast<Custom*>(m.getContents()), nullptr);
  }
  SipMessage after = notifyWith("application/x-custom", "abc");
  EXPECT_EQ(dynamic_cast<Custom*>(after.getContents()), nullptr);
}

TEST(MessageBody, ContentLengthFollowsTheBody) {
  SipMessage m = notifyWith("text/plain", "hello");
  EXPECT_EQ(m.header(h_ContentLength).value(), 5u);
  m.setBody("hi");
  EXPECT_EQ(m.header(h_ContentLength).value(), 2u);
  SdpContents sdp(kOffer, SdpContents::getStaticType());
  m.setContents(&sdp);
  EXPECT_EQ(m.header(h_ContentLength).value(), std::string(kOffer).size());
  EXPECT_EQ(m.header(h_ContentType).subType(), "sdp");
  m.setContents(nullptr);
  EXPECT_FALSE(m.exists(h_ContentType));
  EXPECT_NE(m.encode().find("Content-Length: 0\r\n\r\n"), std::string::npos);
}
