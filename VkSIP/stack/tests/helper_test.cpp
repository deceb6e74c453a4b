// Responses, CANCEL, digests and nonces.
#include <gtest/gtest.h>

#include <set>

#include "TortureMessages.h"
#include "sipstack/Helper.h"

using namespace sipstack;
using sipstack::test::wire;

namespace {

const char* kInvite =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\n"
    "Via: SIP/2.0/UDP ss1.atlanta.example.com:5060;branch=z9hG4bK2d4790.1;received=192.0.2.111\n"
    "Via: SIP/2.0/UDP client.atlanta.example.com:5060;branch=z9hG4bK74bf9;received=192.0.2.101\n"
    "Max-Forwards: 69\n"
    "Record-Route: <sip:ss1.atlanta.example.com;lr>\n"
    "Route: <sip:ss2.biloxi.example.com;lr>\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=9fxced76sl\n"
    "To: Bob <sip:bob@biloxi.example.com>\n"
    "Call-ID: 3848276298220188511@atlanta.example.com\n"
    "CSeq: 1 INVITE\n"
    "Timestamp: 54\n"
    "Contact: <sip:alice@client.atlanta.example.com;transport=tcp>\n"
    "Content-Length: 0\n"
    "\n";

SipMessage invite() {
  auto r = SipMessage::make(wire(kInvite));
  EXPECT_TRUE(r.valid) << r.error;
  return *r.message;
}

}  // namespace

TEST(MakeResponse, CopiesTheTransactionHeadersAndTagsTheTo) {
  SipMessage request = invite();
  for (int code : {100, 180, 200, 486}) {
    SCOPED_TRACE(code);
    auto response = Helper::makeResponse(request, code);
    ASSERT_TRUE(response->isResponse());
    EXPECT_EQ(response->header(h_StatusLine).responseCode(), code);
    ASSERT_EQ(response->header(h_Vias).size(), 2u);
    EXPECT_EQ(response->header(h_Vias).front().branch(), "z9hG4bK2d4790.1");
    EXPECT_EQ(response->header(h_Vias).back().param(p_received), "192.0.2.101");
    EXPECT_EQ(response->header(h_From).param(p_tag), "9fxced76sl");
    EXPECT_EQ(response->header(h_CallId).value(), "3848276298220188511@atlanta.example.com");
    EXPECT_EQ(response->header(h_CSeq).sequence(), 1u);
    EXPECT_EQ(response->header(h_CSeq).method(), INVITE);
    EXPECT_EQ(response->header(h_To).exists(p_tag), code != 100);
    EXPECT_EQ(response->exists(h_RecordRoutes), code == 180 || code == 200);
    EXPECT_EQ(response->exists(h_Timestamp), code == 100);
    EXPECT_FALSE(response->exists(h_Contacts));
    EXPECT_FALSE(response->exists(h_Routes));
    // The wire form reads back.
    EXPECT_TRUE(SipMessage::make(response->encode()).valid);
  }
}

TEST(MakeResponse, KeepsAnExistingToTagAndTheGivenReason) {
  SipMessage request = invite();
  request.header(h_To).param(p_tag) = "abc";
  auto response = Helper::makeResponse(request, 488, "Codec mismatch");
  EXPECT_EQ(response->header(h_To).param(p_tag), "abc");
  EXPECT_EQ(response->header(h_StatusLine).reason(), "Codec mismatch");
}

TEST(MakeResponse, ReasonPhrases) {
  const std::pair<int, const char*> cases[] = {
      {100, "Trying"}, {180, "Ringing"}, {200, "OK"}, {202, "Accepted"}, {302, "Moved Temporarily"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {422, "Session Interval Too Small"},
      {423, "Interval Too Brief"}, {428, "Use Identity Header"}, {429, "Provide Referrer Identity"},
      {481, "Call/Transaction Does Not Exist"}, {486, "Busy Here"}, {487, "Request Terminated"},
      {488, "Not Acceptable Here"}, {489, "UNKNOWN"}, {491, "Request Pending"},
      {494, "Security Agreement Required"}, {500, "Server Internal Error"}, {503, "Service Unavailable"},
      {505, "Version Not Supported"}, {603, "Decline"}, {699, "UNKNOWN"}, {0, "UNKNOWN"}};
  for (auto& [code, phrase] : cases) EXPECT_EQ(Helper::getResponseCodeReason(code), phrase) << code;
  EXPECT_EQ(Helper::makeResponse(invite(), 429)->header(h_StatusLine).reason(), "Provide Referrer Identity");
}

TEST(MakeResponse, AnswersARequestMissingHeaders) {
  // A 400 to a broken request still goes out with what could be read.
  auto r = SipMessage::make(wire("OPTIONS sip:a@b SIP/2.0\n"
                                 "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKx\n"
                                 "CSeq: 1 OPTIONS\n"
                                 "\n"));
  ASSERT_FALSE(r.valid);
  ASSERT_TRUE(r.canAnswer());
  auto response = Helper::makeResponse(*r.message, 400, r.error);
  EXPECT_EQ(response->header(h_Vias).front().branch(), "z9hG4bKx");
  EXPECT_FALSE(response->exists(h_From));
  EXPECT_NE(response->encode().find("SIP/2.0 400 "), std::string::npos);
}

TEST(MakeCancel, MatchesTheStoredInvite) {
  // The INVITE as the server builds it: the branch is set when it is built, so a stored copy
  // carries it.
  auto invite = Helper::makeRequest(NameAddr("<sip:bob@biloxi.example.com>"),
                                    NameAddr("Alice <sip:alice@atlanta.example.com>"), INVITE);
  invite->header(h_Routes).push_back(NameAddr("<sip:proxy.example.com;lr>"));
  invite->header(h_CSeq).sequence() = 77;
  invite->header(h_Vias).front().sentHost() = "client.atlanta.example.com";  // the transport's part
  SipMessage stored(*invite);

  auto cancel = Helper::makeCancel(stored);
  EXPECT_EQ(cancel->method(), CANCEL);
  EXPECT_EQ(cancel->header(h_RequestLine).uri(), invite->header(h_RequestLine).uri());
  ASSERT_EQ(cancel->header(h_Vias).size(), 1u);
  EXPECT_TRUE(cancel->header(h_Vias).front().branch().prefix("z9hG4bK"));
  EXPECT_EQ(cancel->header(h_Vias).front().branch(), invite->header(h_Vias).front().branch());
  EXPECT_EQ(cancel->header(h_CSeq).sequence(), 77u);
  EXPECT_EQ(cancel->header(h_CSeq).method(), CANCEL);
  EXPECT_EQ(cancel->header(h_CallId).value(), invite->header(h_CallId).value());
  EXPECT_EQ(cancel->header(h_From).param(p_tag), invite->header(h_From).param(p_tag));
  EXPECT_FALSE(cancel->header(h_To).exists(p_tag));
  EXPECT_EQ(cancel->header(h_Routes).size(), 1u);
  EXPECT_EQ(cancel->header(h_MaxForwards).value(), 70u);
  auto reread = SipMessage::make(cancel->encode());
  EXPECT_TRUE(reread.valid) << reread.error << "\n" << cancel->encode();
}

TEST(CopyHeaders, AnswersAndCancelsLikeTheWholeMessageWithoutItsBulk) {
  SipMessage whole = invite();
  whole.header(h_To).param(p_tag) = "b0b";  // else each response draws a tag of its own
  whole.setBody(Data("v=0\r\no=- 1 1 IN IP4 192.0.2.101\r\n"));
  auto part = whole.copyHeaders({Headers::Via, Headers::Route, Headers::RecordRoute, Headers::From, Headers::To,
                                 Headers::CallID, Headers::CSeq, Headers::Timestamp});
  for (int code : {100, 180, 200, 487})
    EXPECT_EQ(Helper::makeResponse(*part, code)->encode(), Helper::makeResponse(whole, code)->encode()) << code;
  EXPECT_EQ(Helper::makeCancel(*part)->encode(), Helper::makeCancel(whole)->encode());
  EXPECT_EQ(part->getSource(), whole.getSource());
  EXPECT_FALSE(part->exists(h_Contacts));
  EXPECT_FALSE(part->exists(h_MaxForwards));
  EXPECT_TRUE(part->getBody().empty());
  EXPECT_FALSE(whole.getReceivedWire().empty());
  EXPECT_TRUE(part->getReceivedWire().empty());
}

// Callers keep a header's values by reference while they add and remove other headers (the slots
// of a message lie in one block, which moves as it grows).
TEST(HeaderValues, StayWhereTheyAreWhileOtherHeadersComeAndGo) {
  SipMessage m = invite();
  ParserContainer<Via>& vias = m.header(h_Vias);
  NameAddr& from = m.header(h_From);
  for (int i = 0; i < 40; ++i) m.addHeader("X-Filler-" + std::to_string(i), "value " + std::to_string(i));
  m.remove(h_MaxForwards);
  m.header(h_Subject).value() = "moved";
  vias.push_back(Via("SIP/2.0/UDP 192.0.2.7:5070;branch=z9hG4bKadded"));
  from.param(p_tag) = "kept";
  const std::string text = m.encode();
  EXPECT_NE(text.find("branch=z9hG4bKadded"), std::string::npos) << text;
  EXPECT_NE(text.find(";tag=kept"), std::string::npos) << text;
  EXPECT_NE(text.find("X-Filler-39: value 39\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Max-Forwards"), std::string::npos) << text;
}

TEST(Digest, ResponseMatchesDigestsComputedElsewhere) {
  // RFC 2617 3.5, with qop.
  EXPECT_EQ(Helper::makeResponseMD5("Mufasa", "Circle Of Life", "testrealm@host.com", "GET", "/dir/index.html",
                                    "dcd98b7102dd2f0e8b11d0f600bfb0c093", "auth", "0a4f113b", "00000001"),
            "6629fae49393a05397450978507c4ef1");
  // Without qop (python hashlib).
  EXPECT_EQ(Helper::makeResponseMD5("bob", "zanzibar", "biloxi.com", "REGISTER", "sip:biloxi.com",
                                    "ea9c8e88df84f1cec4341ae6cbe5a359"),
            "58c14ec1b0947be7fe39298e218542aa");
}

TEST(Nonce, ChecksOriginAndAge) {
  Data nonce = Helper::makeNonce("biloxi.com", 1000);
  uint64_t age = 0;
  EXPECT_TRUE(Helper::isNonceValid(nonce, "biloxi.com", 1030, &age));
  EXPECT_EQ(age, 30u);
  EXPECT_FALSE(Helper::isNonceValid(nonce, "atlanta.com", 1030));  // other realm
  EXPECT_FALSE(Helper::isNonceValid(nonce, "biloxi.com", 999));    // from the future
  Data forged = nonce;
  forged[3] = forged[3] == '0' ? '1' : '0';  // another time stamp under the same MAC
  EXPECT_FALSE(Helper::isNonceValid(forged, "biloxi.com", 5000));
  EXPECT_FALSE(Helper::isNonceValid("", "biloxi.com", 5000));
  EXPECT_FALSE(Helper::isNonceValid(nonce.substr(0, 40), "biloxi.com", 5000));
  EXPECT_NE(Helper::makeNonce("biloxi.com", 1000), Helper::makeNonce("biloxi.com", 1001));
}

TEST(Identifiers, AreRandomHexOfTheAskedLength) {
  std::set<Data> seen;
  for (int i = 0; i < 100; ++i) {
    Data hex = Helper::getRandomHex(8);
    ASSERT_EQ(hex.size(), 16u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(hex);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_TRUE(Helper::computeUniqueBranch().prefix("z9hG4bK"));
  EXPECT_NE(Helper::computeCallId(), Helper::computeCallId());
  EXPECT_EQ(Helper::computeTag(4).size(), 8u);
}
