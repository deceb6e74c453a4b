// Header value parsers and writers: what they accept, what they refuse, and that what they write
// reads back the same.
#include <gtest/gtest.h>

#include "sipstack/Auth.h"
#include "sipstack/CallId.h"
#include "sipstack/Data.h"
#include "sipstack/Mime.h"
#include "sipstack/NameAddr.h"
#include "sipstack/SimpleCategories.h"
#include "sipstack/Token.h"
#include "sipstack/Via.h"

using namespace sipstack;

TEST(Uri, ReadsAndWrites) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* user;
    const char* host;
    int port;
    const char* encoded;
  };
  const Case cases[] = {
      {"sip:alice@atlanta.com", "sip", "alice", "atlanta.com", 0, "sip:alice@atlanta.com"},
      {"SIP:alice:secret@atlanta.com:5070;transport=tcp;lr", "sip", "alice", "atlanta.com", 5070,
       "sip:alice:secret@atlanta.com:5070;transport=tcp;lr"},
      {"sips:[2001:db8::10]:5061", "sips", "", "2001:db8::10", 5061, "sips:[2001:db8::10]:5061"},
      {"sip:+1-212-555-1212@gw.com;user=phone", "sip", "+1-212-555-1212", "gw.com", 0,
       "sip:+1-212-555-1212@gw.com;user=phone"},
      {"sip:bob@biloxi.com?Replaces=abc%40h%3Bto-tag%3D1", "sip", "bob", "biloxi.com", 0,
       "sip:bob@biloxi.com?Replaces=abc%40h%3Bto-tag%3D1"},
      {"tel:+358-555-1234567;phone-context=example.com", "tel", "+358-555-1234567", "", 0,
       "tel:+358-555-1234567;phone-context=example.com"},
      {"pres:alice@atlanta.com:5060", "pres", "alice", "atlanta.com", 5060, "pres:alice@atlanta.com:5060"},
      {"soap.beep://h:1", "soap.beep", "", "", 0, "soap.beep://h:1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    Uri uri(c.text);
    EXPECT_EQ(uri.scheme(), c.scheme);
    EXPECT_EQ(uri.user(), c.user);
    EXPECT_EQ(uri.host(), c.host);
    EXPECT_EQ(uri.port(), c.port);
    EXPECT_EQ(uri.toData(), c.encoded);
    EXPECT_EQ(Uri(uri.toData()), uri);
    // Copies carry the password, headers and opaque form, and do not share them with the original.
    Uri copy(uri);
    Uri assigned("sip:x:pw@y?h=1");
    assigned = uri;
    EXPECT_EQ(copy.toData(), c.encoded);
    EXPECT_EQ(assigned.toData(), c.encoded);
    copy.password() = "changed";
    assigned.embedded() = "h=2";
    EXPECT_EQ(uri.toData(), c.encoded);
  }
  EXPECT_NE(Uri("sip:a:one@h"), Uri("sip:a:two@h"));
  Uri u("sip:alice@Atlanta.COM:5060;transport=udp");
  EXPECT_EQ(u.getAor(), "alice@Atlanta.COM:5060");
  EXPECT_EQ(u.getAorNoPort(), "alice@Atlanta.COM");
  EXPECT_EQ(u, Uri("sip:alice@atlanta.com:5060;transport=UDP"));
  EXPECT_NE(u, Uri("sip:alice@atlanta.com:5060;transport=tcp"));
  EXPECT_NE(u, Uri("sip:Alice@atlanta.com:5060;transport=udp"));
  // Reading an absent parameter through a non-const URI does not add it.
  Uri plain("sip:a@h;lr");
  EXPECT_EQ(plain.param(p_user), "");
  EXPECT_EQ(plain.param(p_lr), "");
  EXPECT_FALSE(plain.exists(p_user));
  EXPECT_EQ(plain.toData(), "sip:a@h;lr");
  plain.param(p_user) = "phone";
  EXPECT_EQ(plain.toData(), "sip:a@h;lr;user=phone");

  for (const char* bad : {"", "alice@atlanta.com", ":x", "sip:", "sip:alice@", "sip:@h", "sip:h:99999",
                          "sip:h:port", "sip:h;=x", "sip:a b@h", "sip:[::1", "sip:h;a=\"q\"", "tel:12>3", "tel:1\x01"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Uri{bad}, ParseException);
  }
}

TEST(NameAddr, ReadsAndWrites) {
  NameAddr a("\"Alice \\\"A\\\" Liddell\" <sip:alice@atlanta.com;transport=tcp>;tag=12;expires=60");
  EXPECT_EQ(a.displayName(), "Alice \"A\" Liddell");
  EXPECT_EQ(a.uri().param(p_transport), "tcp");
  EXPECT_EQ(a.param(p_tag), "12");
  EXPECT_EQ(a.toData(), "\"Alice \\\"A\\\" Liddell\" <sip:alice@atlanta.com;transport=tcp>;tag=12;expires=60");
  EXPECT_EQ(NameAddr(a.toData()).displayName(), a.displayName());

  NameAddr bare("sip:bob@biloxi.com;tag=x");  // no angle brackets: the parameters belong to the header
  EXPECT_EQ(bare.param(p_tag), "x");
  EXPECT_FALSE(bare.uri().exists(p_tag));
  EXPECT_EQ(bare.toData(), "<sip:bob@biloxi.com>;tag=x");

  EXPECT_TRUE(NameAddr("*").isAllContacts());
  EXPECT_EQ(NameAddr("Bob Smith <sip:bob@h>").displayName(), "Bob Smith");

  for (const char* bad : {"", "\"open <sip:a@h>", "<sip:a@h", "< sip:a@h>", "Bell, A <sip:a@h>",
                          "sip:a@h?Route=x", "<>"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(NameAddr{bad}, ParseException);
  }
}

TEST(Via, ReadsAndWrites) {
  Via v("SIP / 2.0 / tcp client.atlanta.example.com:5060 ;branch=z9hG4bK74bf9;rport;received=192.0.2.1");
  EXPECT_EQ(v.transport(), "TCP");
  EXPECT_EQ(v.sentHost(), "client.atlanta.example.com");
  EXPECT_EQ(v.sentPort(), 5060);
  EXPECT_EQ(v.branch(), "z9hG4bK74bf9");
  EXPECT_TRUE(v.exists(p_rport));
  EXPECT_EQ(v.param(p_rport), "");
  EXPECT_EQ(v.toData(), "SIP/2.0/TCP client.atlanta.example.com:5060;branch=z9hG4bK74bf9;rport;received=192.0.2.1");
  v.param(p_rport) = "5061";
  EXPECT_EQ(Via(v.toData()).param(p_rport), "5061");
  EXPECT_EQ(Via("SIP/2.0/UDP [2001:db8::1]:5060").sentHost(), "2001:db8::1");

  Via fresh;
  EXPECT_EQ(fresh.transport(), "UDP");
  EXPECT_FALSE(fresh.hasBranch());
  for (const char* bad : {"", "SIP/2.0 host", "SIP/2.0/UDP", "SIP/2.0/UDP h:x", "SIP/2.0/UDP h;;", "SIP/2.0/UDP h junk", "SIP/2.0/UDP [x]", "SIP/2.0/UDP []"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Via{bad}, ParseException);
  }
}

TEST(SmallerValues, ReadAndWrite) {
  Auth a = Auth::parse("Digest username=\"bob\", realm=\"biloxi.com\", nonce=\"dcd98b\", uri=\"sip:biloxi.com\", "
                       "response=\"245f2341\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"0a4f113b\"");
  EXPECT_EQ(a.scheme(), "Digest");
  EXPECT_EQ(a.param("username"), "bob");
  EXPECT_EQ(a.param("nc"), "00000001");
  EXPECT_EQ(Auth::parse(a.toData()).toData(), a.toData());
  Auth built;
  built.scheme() = "Digest";
  built.set("realm", "r");
  built.set("nonce", "n");
  built.set("algorithm", "MD5");
  built.set("qop", "auth", true);
  EXPECT_EQ(built.toData(), "Digest realm=\"r\",nonce=\"n\",algorithm=MD5,qop=\"auth\"");
  EXPECT_THROW(Auth::parse("Digest realm"), ParseException);
  EXPECT_THROW(Auth::parse("Digest realm=\"open"), ParseException);

  CallId replaces = CallId::parse("425928@bobster.example.org;to-tag=7743;from-tag=6472");
  EXPECT_EQ(replaces.value(), "425928@bobster.example.org");
  EXPECT_EQ(replaces.param(p_toTag), "7743");
  EXPECT_THROW(CallId::parse("a b"), ParseException);

  Token event = Token::parse("presence;id=1");
  EXPECT_EQ(event.value(), "presence");
  EXPECT_EQ(event.param(p_id), "1");
  EXPECT_EQ(Token("INVITE, ACK, CANCEL").toData(), "INVITE, ACK, CANCEL");
  EXPECT_EQ(Token::parse("<a;b@h>;x=1").value(), "<a;b@h>");

  Mime type = Mime::parse("Multipart/Related;type=\"application/rlmi+xml\";boundary=xyz");
  EXPECT_EQ(type, Mime("multipart", "related"));
  EXPECT_EQ(type.param(p_boundary), "xyz");
  EXPECT_EQ(type.param(p_type), "application/rlmi+xml");
  EXPECT_THROW(Mime::parse("text"), ParseException);

  EXPECT_EQ(CSeqCategory::parse("2147483647 INVITE").sequence(), 2147483647u);
  EXPECT_EQ(CSeqCategory::parse("1 FOO").unknownMethodName(), "FOO");
  EXPECT_THROW(CSeqCategory::parse("2147483648 INVITE"), ParseException);
  EXPECT_THROW(CSeqCategory::parse("1"), ParseException);
  UInt32Category retry = UInt32Category::parse("120 (I'm in a meeting);duration=60");
  EXPECT_EQ(retry.value(), 120u);
  EXPECT_EQ(retry.comment(), "I'm in a meeting");
  EXPECT_EQ(retry.param("duration"), "60");
  EXPECT_THROW(UInt32Category::parse("4294967296"), ParseException);
  EXPECT_THROW(UInt32Category::parse("-1"), ParseException);
}

TEST(DataText, Conversions) {
  const std::pair<const char*, int> ints[] = {{"  42abc", 42}, {"-17", -17}, {"+5", 5}, {"x1", 0}, {"", 0},
                                              {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}};
  for (auto& [text, value] : ints) EXPECT_EQ(Data(text).convertInt(), value) << text;
  EXPECT_EQ(Data("18446744073709551616").convertUInt64(), UINT64_MAX);
  EXPECT_EQ(Data("a b/c").escaped(), "a%20b%2Fc");
  EXPECT_EQ(Data("a b/c").escaped("/"), "a%20b/c");
  EXPECT_EQ(Data("%41%zz%4").unescaped(), "A%zz%4");
  EXPECT_EQ(Data("abc").md5(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(Data("Content-Type").isEqualNoCase("content-type"));
  EXPECT_EQ(Data(" \tx y\t ").trimmed(), "x y");
}
