#include <gtest/gtest.h>

#include "sipstack/Helper.h"
#include "sipstack/SipMessage.h"

using namespace sipstack;

TEST(Smoke, ParseEncode) {
  const char* text =
      "INVITE sip:bob@biloxi.com SIP/2.0\r\n"
      "Via: SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bK776asdhds\r\n"
      "Max-Forwards: 70\r\n"
      "To: Bob <sip:bob@biloxi.com>\r\n"
      "From: Alice <sip:alice@atlanta.com>;tag=1928301774\r\n"
      "Call-ID: a84b4c76e66710@pc33.atlanta.com\r\n"
      "CSeq: 314159 INVITE\r\n"
      "Contact: <sip:alice@pc33.atlanta.com>\r\n"
      "X-Foo: bar, baz\r\n"
      "o: presence\r\n"
      "Content-Type: application/sdp\r\n"
      "Content-Length: 4\r\n\r\nv=0\n";
  auto r = SipMessage::make(text);
  ASSERT_TRUE(r.valid) << r.error;
  std::cout << r.message->encode() << "\n---\n";
  auto resp = Helper::makeResponse(*r.message, 180);
  std::cout << resp->encode() << "\n";
}
