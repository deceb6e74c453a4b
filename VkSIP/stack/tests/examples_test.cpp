// Call flows of RFC 3261 section 24 and RFC 3665 read, encoded and read again with every value kept.
#include <gtest/gtest.h>

#include <functional>

#include "TortureMessages.h"
#include "sipstack/SipMessage.h"

using namespace sipstack;
using sipstack::test::wire;

namespace {

struct Example {
  const char* name;
  const char* text;
  std::function<void(SipMessage&)> check;
};

const Example kExamples[] = {
    {"rfc3261_register",
     "REGISTER sip:registrar.biloxi.com SIP/2.0\n"
     "Via: SIP/2.0/UDP bobspc.biloxi.com:5060;branch=z9hG4bKnashds7\n"
     "Max-Forwards: 70\n"
     "To: Bob <sip:bob@biloxi.com>\n"
     "From: Bob <sip:bob@biloxi.com>;tag=456248\n"
     "Call-ID: 843817637684230@998sdasdh09\n"
     "CSeq: 1826 REGISTER\n"
     "Contact: <sip:bob@192.0.2.4>\n"
     "Expires: 7200\n"
     "Content-Length: 0\n"
     "\n",
     [](SipMessage& m) {
       EXPECT_EQ(m.method(), REGISTER);
       EXPECT_EQ(m.header(h_Expires).value(), 7200u);
       EXPECT_EQ(m.header(h_Contacts).front().uri().host(), "192.0.2.4");
       EXPECT_EQ(m.header(h_To).displayName(), "Bob");
     }},
    {"rfc3261_register_ok",
     "SIP/2.0 200 OK\n"
     "Via: SIP/2.0/UDP bobspc.biloxi.com:5060;branch=z9hG4bKnashds7\n"
     " ;received=192.0.2.4\n"
     "To: Bob <sip:bob@biloxi.com>;tag=2493k59kd\n"
     "From: Bob <sip:bob@biloxi.com>;tag=456248\n"
     "Call-ID: 843817637684230@998sdasdh09\n"
     "CSeq: 1826 REGISTER\n"
     "Contact: <sip:bob@192.0.2.4>\n"
     "Expires: 7200\n"
     "Content-Length: 0\n"
     "\n",
     [](SipMessage& m) {
       EXPECT_EQ(m.method(), REGISTER);
       EXPECT_EQ(m.header(h_Vias).front().param(p_received), "192.0.2.4");
       EXPECT_EQ(m.header(h_To).param(p_tag), "2493k59kd");
     }},
    {"rfc3261_invite",
     "INVITE sip:bob@biloxi.com SIP/2.0\n"
     "Via: SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bKnashds8\n"
     "Max-Forwards: 70\n"
     "To: Bob <sip:bob@biloxi.com>\n"
     "From: Alice <sip:alice@atlanta.com>;tag=1928301774\n"
     "Call-ID: a84b4c76e66710\n"
     "CSeq: 314159 INVITE\n"
     "Contact: <sip:alice@pc33.atlanta.com>\n"
     "Content-Type: application/sdp\n"
     "Content-Length: %LEN%\n"
     "\n"
     "v=0\n"
     "o=alice 2890844526 2890844526 IN IP4 pc33.atlanta.com\n"
     "s=-\n"
     "c=IN IP4 pc33.atlanta.com\n"
     "t=0 0\n"
     "m=audio 49172 RTP/AVP 0\n"
     "a=rtpmap:0 PCMU/8000\n",
     [](SipMessage& m) {
       EXPECT_EQ(m.header(h_CallId).value(), "a84b4c76e66710");
       EXPECT_EQ(m.header(h_ContentType).type(), "application");
       EXPECT_TRUE(m.getBody().prefix("v=0\r\n"));
     }},
    {"rfc3261_trying",
     "SIP/2.0 100 Trying\n"
     "Via: SIP/2.0/UDP bigbox3.site3.atlanta.com;branch=z9hG4bK77ef4c2312983.1\n"
     " ;received=192.0.2.2\n"
     "Via: SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bKnashds8\n"
     " ;received=192.0.2.1\n"
     "To: Bob <sip:bob@biloxi.com>\n"
     "From: Alice <sip:alice@atlanta.com>;tag=1928301774\n"
     "Call-ID: a84b4c76e66710\n"
     "CSeq: 314159 INVITE\n"
     "Content-Length: 0\n"
     "\n",
     [](SipMessage& m) {
       ASSERT_EQ(m.header(h_Vias).size(), 2u);
       EXPECT_EQ(m.header(h_Vias).back().param(p_received), "192.0.2.1");
     }},
    {"rfc3261_bye",
     "BYE sip:alice@pc33.atlanta.com SIP/2.0\n"
     "Via: SIP/2.0/UDP 192.0.2.4;branch=z9hG4bKnashds10\n"
     "Max-Forwards: 70\n"
     "From: Bob <sip:bob@biloxi.com>;tag=a6c85cf\n"
     "To: Alice <sip:alice@atlanta.com>;tag=1928301774\n"
     "Call-ID: a84b4c76e66710\n"
     "CSeq: 231 BYE\n"
     "Content-Length: 0\n"
     "\n",
     [](SipMessage& m) { EXPECT_EQ(m.header(h_CSeq).sequence(), 231u); }},
    {"rfc3665_register_challenge",
     "SIP/2.0 401 Unauthorized\n"
     "Via: SIP/2.0/TLS client.biloxi.example.com:5061;branch=z9hG4bKnashds7\n"
     " ;received=192.0.2.201\n"
     "From: Bob <sips:bob@biloxi.example.com>;tag=a73kszlfl\n"
     "To: Bob <sips:bob@biloxi.example.com>;tag=1410948204\n"
     "Call-ID: 1j9FpLxk3uxtm8tn@biloxi.example.com\n"
     "CSeq: 1 REGISTER\n"
     "WWW-Authenticate: Digest realm=\"atlanta.example.com\", qop=\"auth\",\n"
     " nonce=\"ea9c8e88df84f1cec4341ae6cbe5a359\",\n"
     " opaque=\"\", stale=FALSE, algorithm=MD5\n"
     "Content-Length: 0\n"
     "\n",
     [](SipMessage& m) {
       auto& a = m.header(h_WWWAuthenticates).front();
       EXPECT_EQ(a.scheme(), "Digest");
       EXPECT_EQ(a.param("realm"), "atlanta.example.com");
       EXPECT_EQ(a.param("nonce"), "ea9c8e88df84f1cec4341ae6cbe5a359");
       EXPECT_TRUE(a.exists("opaque"));
       EXPECT_EQ(a.param("opaque"), "");
       EXPECT_EQ(a.param("stale"), "FALSE");
       EXPECT_EQ(a.param("algorithm"), "MD5");
       EXPECT_EQ(m.header(h_To).uri().scheme(), "sips");
     }},
    {"rfc3665_register_credentials",
     "REGISTER sips:ss2.biloxi.example.com SIP/2.0\n"
     "Via: SIP/2.0/TLS client.biloxi.example.com:5061;branch=z9hG4bKnashd92\n"
     "Max-Forwards: 70\n"
     "From: Bob <sips:bob@biloxi.example.com>;tag=ja743ks76zlflH\n"
     "To: Bob <sips:bob@biloxi.example.com>\n"
     "Call-ID: 1j9FpLxk3uxtm8tn@biloxi.example.com\n"
     "CSeq: 2 REGISTER\n"
     "Contact: <sips:bob@client.biloxi.example.com>\n"
     "Authorization: Digest username=\"bob\", realm=\"atlanta.example.com\",\n"
     " nonce=\"ea9c8e88df84f1cec4341ae6cbe5a359\", opaque=\"\",\n"
     " uri=\"sips:ss2.biloxi.example.com\",\n"
     " response=\"dfe56131d1958046689d83306477ecc\"\n"
     "Content-Length: 0\n"
     "\n",
     [](SipMessage& m) {
       auto& a = m.header(h_Authorizations).front();
       EXPECT_EQ(a.param("username"), "bob");
       EXPECT_EQ(a.param("uri"), "sips:ss2.biloxi.example.com");
       EXPECT_EQ(a.param("response"), "dfe56131d1958046689d83306477ecc");
     }},
    {"rfc3665_invite_ok",
     "SIP/2.0 200 OK\n"
     "Via: SIP/2.0/TCP ss1.atlanta.example.com:5060;branch=z9hG4bK2d4790.1\n"
     " ;received=192.0.2.111\n"
     "Via: SIP/2.0/TCP client.atlanta.example.com:5060;branch=z9hG4bK74bf9\n"
     " ;received=192.0.2.101\n"
     "Record-Route: <sip:ss2.biloxi.example.com;lr>,\n"
     " <sip:ss1.atlanta.example.com;lr>\n"
     "From: Alice <sip:alice@atlanta.example.com>;tag=9fxced76sl\n"
     "To: Bob <sip:bob@biloxi.example.com>;tag=314159\n"
     "Call-ID: 3848276298220188511@atlanta.example.com\n"
     "CSeq: 2 INVITE\n"
     "Contact: <sip:bob@client.biloxi.example.com;transport=tcp>\n"
     "Content-Type: application/sdp\n"
     "Content-Length: %LEN%\n"
     "\n"
     "v=0\n"
     "o=bob 2890844527 2890844527 IN IP4 client.biloxi.example.com\n"
     "s=-\n"
     "c=IN IP4 192.0.2.201\n"
     "t=0 0\n"
     "m=audio 3456 RTP/AVP 0\n"
     "a=rtpmap:0 PCMU/8000\n",
     [](SipMessage& m) {
       ASSERT_EQ(m.header(h_RecordRoutes).size(), 2u);
       EXPECT_EQ(m.header(h_RecordRoutes).front().uri().host(), "ss2.biloxi.example.com");
       EXPECT_TRUE(m.header(h_RecordRoutes).back().uri().exists(p_lr));
       EXPECT_EQ(m.header(h_Contacts).front().uri().param(p_transport), "tcp");
     }},
    {"rfc3665_ack",
     "ACK sip:bob@client.biloxi.example.com SIP/2.0\n"
     "Via: SIP/2.0/TCP client.atlanta.example.com:5060;branch=z9hG4bK74b76\n"
     "Max-Forwards: 70\n"
     "Route: <sip:ss1.atlanta.example.com;lr>,\n"
     " <sip:ss2.biloxi.example.com;lr>\n"
     "From: Alice <sip:alice@atlanta.example.com>;tag=9fxced76sl\n"
     "To: Bob <sip:bob@biloxi.example.com>;tag=314159\n"
     "Call-ID: 3848276298220188511@atlanta.example.com\n"
     "CSeq: 2 ACK\n"
     "Content-Length: 0\n"
     "\n",
     [](SipMessage& m) {
       EXPECT_EQ(m.method(), ACK);
       EXPECT_EQ(m.header(h_Routes).size(), 2u);
     }},
};

class Examples : public ::testing::TestWithParam<Example> {};

}  // namespace

TEST_P(Examples, RoundTrip) {
  const Example& e = GetParam();
  auto first = SipMessage::make(wire(e.text));
  ASSERT_TRUE(first.valid) << first.error;
  e.check(*first.message);
  Data encoded = first.message->encode();
  auto second = SipMessage::make(encoded);
  ASSERT_TRUE(second.valid) << second.error << "\n" << encoded;
  e.check(*second.message);
  EXPECT_EQ(second.message->headerNames(), first.message->headerNames());
  EXPECT_EQ(second.message->encode(), encoded);
  // A copy encodes the same.
  SipMessage copy(*second.message);
  EXPECT_EQ(copy.encode(), encoded);
}

INSTANTIATE_TEST_SUITE_P(Rfc, Examples, ::testing::ValuesIn(kExamples),
                         [](const auto& info) { return std::string(info.param.name); });
