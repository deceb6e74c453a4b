// The SIP torture messages of RFC 4475: the valid ones parse, keep their header values through
// encode and parse again; the invalid ones are refused with the status the RFC expects.
#include <gtest/gtest.h>

#include <functional>

#include "TortureMessages.h"
#include "sipstack/SipMessage.h"

using namespace sipstack;
using sipstack::test::wire;

namespace {

struct ValidCase {
  const char* name;
  const char* text;
  std::function<void(SipMessage&)> check;
};

const ValidCase kValid[] = {
    {"wsinv",
     "INVITE sip:vivekg@chair-dnrc.example.com;unknownparam SIP/2.0\n"
     "TO :\n"
     " sip:vivekg@chair-dnrc.example.com ;   tag    = 1918181833n\n"
     "from   : \"J Rosenberg \\\\\\\"\"       <sip:jdrosen@example.com>\n"
     "  ;\n"
     "  tag = 98asjd8\n"
     "MaX-fOrWaRdS: 0068\n"
     "Call-ID: wsinv.ndaksdj@192.0.2.1\n"
     "Content-Length   : %LEN%\n"
     "cseq: 0009\n"
     "  INVITE\n"
     "Via  : SIP  /   2.0\n"
     " /UDP\n"
     "    192.0.2.2;branch=390skdjuw\n"
     "s :\n"
     "NewFangledHeader:   newfangled value\n"
     " continued newfangled value\n"
     "UnknownHeaderWithUnusualValue: ;;,,;;,;\n"
     "Content-Type: application/sdp\n"
     "Route:\n"
     " <sip:services.example.com;lr;unknownwith=value;unknown-no-value>\n"
     "v:  SIP  / 2.0  / TCP     spindle.example.com   ;\n"
     "  branch  =   z9hG4bK9ikj8  ,\n"
     " SIP  /    2.0   / UDP  192.168.255.111   ; branch=\n"
     " z9hG4bK30239\n"
     "m:\"Quoted string \\\"\\\"\" <sip:jdrosen@example.com> ; newparam =\n"
     "      newvalue ;\n"
     "  secondparam ; q = 0.33\n"
     "\n"
     "v=0\n"
     "o=mhandley 29739 7272939 IN IP4 192.0.2.3\n"
     "s=-\n"
     "c=IN IP4 192.0.2.4\n"
     "t=0 0\n"
     "m=audio 49217 RTP/AVP 0 12\n"
     "m=video 3227 RTP/AVP 31\n"
     "a=rtpmap:31 LPC\n",
     [](SipMessage& m) {
       EXPECT_EQ(m.header(h_To).param(p_tag), "1918181833n");
       EXPECT_EQ(m.header(h_From).displayName(), "J Rosenberg \\\"");
       EXPECT_EQ(m.header(h_From).param(p_tag), "98asjd8");
       EXPECT_EQ(m.header(h_MaxForwards).value(), 68u);
       EXPECT_EQ(m.header(h_CSeq).sequence(), 9u);
       EXPECT_EQ(m.header(h_CSeq).method(), INVITE);
       ASSERT_EQ(m.header(h_Vias).size(), 3u);
       EXPECT_EQ(m.header(h_Vias).front().branch(), "390skdjuw");
       EXPECT_EQ(m.header(h_Vias)[1].transport(), "TCP");
       EXPECT_EQ(m.header(h_Vias)[1].sentHost(), "spindle.example.com");
       EXPECT_EQ(m.header(h_Vias)[2].branch(), "z9hG4bK30239");
       EXPECT_EQ(m.header(h_Contacts).front().displayName(), "Quoted string \"\"");
       EXPECT_EQ(m.header(h_Contacts).front().param("newparam"), "newvalue");
       EXPECT_TRUE(m.header(h_Contacts).front().exists("secondparam"));
       EXPECT_EQ(m.header(h_Contacts).front().param(p_q), "0.33");
       EXPECT_TRUE(m.header(h_Routes).front().uri().exists(p_lr));
       EXPECT_EQ(m.header(ExtensionHeader("NewFangledHeader")).front().value(),
                 "newfangled value continued newfangled value");
       EXPECT_EQ(m.header(ExtensionHeader("UnknownHeaderWithUnusualValue")).front().value(), ";;,,;;,;");
       EXPECT_EQ(m.header(h_ContentType).subType(), "sdp");
     }},
    {"intmeth",
     // The RFC's To display name also holds a NUL as a quoted pair; NUL bytes in the header block are
     // refused here by design (see the bad-input tests), so this copy leaves that one out.
     "!interesting-Method0123456789_*+`.%indeed'~ "
     "sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*:&it+has=1,weird!*pas$wo~d_too.(doesn't-it)@example.com "
     "SIP/2.0\n"
     "Via: SIP/2.0/TCP host1.example.com;branch=z9hG4bK-.!%66*_+`'~\n"
     "To: \"BEL:\\\x07 DEL:\\\x7f\" <sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*@example.com>\n"
     "From: token1~` token2'+_ token3*%!.- <sip:mundane@example.com>;fromParam''~+*_!.-%="
     "\"\xd1\x80\xd0\xb0\xd0\xb1\xd0\xbe\xd1\x82\xd0\xb0\xd1\x8e\xd1\x89\xd0\xb8\xd0\xb9\";tag=_token~1'+`*%!-.\n"
     "Call-ID: intmeth.word%ZK-!.*_+'@word`~)(><:\\/\"][?}{\n"
     "CSeq: 139122385 !interesting-Method0123456789_*+`.%indeed'~\n"
     "Max-Forwards: 255\n"
     "extensionHeader-!.%*+_`'~: \xef\xbb\xbf\xe5\xa4\xa7\xe5\x81\x9c\xe9\x9b\xbb\n"
     "Content-Length: 0\n"
     "\n",
     [](SipMessage& m) {
       EXPECT_EQ(m.methodStr(), "!interesting-Method0123456789_*+`.%indeed'~");
       auto& uri = m.header(h_RequestLine).uri();
       EXPECT_EQ(uri.user(), "1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*");
       EXPECT_EQ(uri.password(), "&it+has=1,weird!*pas$wo~d_too.(doesn't-it)");
       EXPECT_EQ(uri.host(), "example.com");
       EXPECT_EQ(m.header(h_To).displayName(), "BEL:\x07 DEL:\x7f");
       EXPECT_EQ(m.header(h_From).displayName(), "token1~` token2'+_ token3*%!.-");
       EXPECT_EQ(m.header(h_From).param(p_tag), "_token~1'+`*%!-.");
       EXPECT_EQ(m.header(h_CallId).value(), "intmeth.word%ZK-!.*_+'@word`~)(><:\\/\"][?}{");
       EXPECT_EQ(m.header(h_Vias).front().branch(), "z9hG4bK-.!%66*_+`'~");
       EXPECT_EQ(m.header(ExtensionHeader("extensionHeader-!.%*+_`'~")).front().value(),
                 "\xef\xbb\xbf\xe5\xa4\xa7\xe5\x81\x9c\xe9\x9b\xbb");
     }},
    {"esc01",
     "INVITE sip:sips%3Auser%40example.com@example.net SIP/2.0\n"
     "To: sip:%75se%72@example.com\n"
     "From: <sip:I%20have%20spaces@example.net>;tag=938\n"
     "Max-Forwards: 87\n"
     "i: esc01.239409asdfakjkn23onasd0-3234\n"
     "CSeq: 234234 INVITE\n"
     "Via: SIP/2.0/UDP host5.example.net;branch=z9hG4bKkdjuw\n"
     "C: application/sdp\n"
     "Contact:\n"
     "  <sip:cal%6Cer@host5.example.net;%6C%72;n%61me=v%61lue%25%34%31>\n"
     "Content-Length: %LEN%\n"
     "\n"
     "v=0\n"
     "o=mhandley 29739 7272939 IN IP4 192.0.2.1\n"
     "s=-\n"
     "c=IN IP4 192.0.2.1\n"
     "t=0 0\n"
     "m=audio 49217 RTP/AVP 0 12\n"
     "m=video 3227 RTP/AVP 31\n"
     "a=rtpmap:31 LPC\n",
     [](SipMessage& m) {
       EXPECT_EQ(m.header(h_RequestLine).uri().user().unescaped(), "sips:user@example.com");
       EXPECT_EQ(m.header(h_RequestLine).uri().host(), "example.net");
       EXPECT_EQ(m.header(h_To).uri().user().unescaped(), "user");
       EXPECT_EQ(m.header(h_From).uri().user().unescaped(), "I have spaces");
       EXPECT_EQ(m.header(h_CallId).value(), "esc01.239409asdfakjkn23onasd0-3234");
       EXPECT_EQ(m.header(h_Contacts).front().uri().user().unescaped(), "caller");
     }},
    {"escnull",
     "REGISTER sip:example.com SIP/2.0\n"
     "To: sip:null-%00-null@example.com\n"
     "From: sip:null-%00-null@example.com;tag=839923423\n"
     "Max-Forwards: 70\n"
     "Call-ID: escnull.39203ndfvkjdasfkq3w4otrq0adsfdfnavd\n"
     "CSeq: 14398234 REGISTER\n"
     "Via: SIP/2.0/UDP host5.example.com;branch=z9hG4bKkdjuw\n"
     "Contact: <sip:%00@host5.example.com>\n"
     "Contact: <sip:%00%00@host5.example.com>\n"
     "L:0\n"
     "\n",
     [](SipMessage& m) {
       EXPECT_EQ(m.header(h_To).uri().user().unescaped(), std::string("null-\0-null", 11));
       EXPECT_EQ(m.header(h_Contacts).size(), 2u);
     }},
    {"esc02",
     "RE%47IST%45R sip:registrar.example.com SIP/2.0\n"
     "To: \"%Z%45\" <sip:resource@example.com>\n"
     "From: \"%Z%45\" <sip:resource@example.com>;tag=f232jadfj23\n"
     "Call-ID: esc02.asdfnqwo34rq23i34jrjasdcnl23nrlknsdf\n"
     "Via: SIP/2.0/TCP host.example.com;rport;branch=z9hG4bK209%fzsnel234\n"
     "CSeq: 29344 RE%47IST%45R\n"
     "Max-Forwards: 70\n"
     "Contact: <sip:alias1@host1.example.com>\n"
     "C%6Fntact: <sip:alias2@host2.example.com>\n"
     "Contact: <sip:alias3@host3.example.com>\n"
     "l: 0\n"
     "\n",
     [](SipMessage& m) {
       EXPECT_EQ(m.method(), UNKNOWN);
       EXPECT_EQ(m.methodStr(), "RE%47IST%45R");
       EXPECT_EQ(m.header(h_To).displayName(), "%Z%45");
       EXPECT_EQ(m.header(h_Vias).front().branch(), "z9hG4bK209%fzsnel234");
       EXPECT_TRUE(m.header(h_Vias).front().exists(p_rport));
       EXPECT_EQ(m.header(h_Contacts).size(), 2u);  // "C%6Fntact" is an extension header
       EXPECT_TRUE(m.exists(ExtensionHeader("C%6Fntact")));
     }},
    {"lwsdisp",
     "OPTIONS sip:user@example.com SIP/2.0\n"
     "To: sip:user@example.com\n"
     "From: caller<sip:caller@example.com>;tag=323\n"
     "Max-Forwards: 70\n"
     "Call-ID: lwsdisp.1234abcd@funky.example.com\n"
     "CSeq: 60 OPTIONS\n"
     "Via: SIP/2.0/UDP funky.example.com;branch=z9hG4bKkdjuw\n"
     "l: 0\n"
     "\n",
     [](SipMessage& m) {
       EXPECT_EQ(m.header(h_From).displayName(), "caller");
       EXPECT_EQ(m.header(h_From).uri().user(), "caller");
     }},
    {"semiuri",
     "OPTIONS sip:user;par=u%40example.net@example.com SIP/2.0\n"
     "To: sip:j_user@example.com\n"
     "From: sip:caller@example.org;tag=33242\n"
     "Max-Forwards: 3\n"
     "Call-ID: semiuri.0ha0isndaksdj\n"
     "CSeq: 8 OPTIONS\n"
     "Accept: application/sdp, application/pkcs7-mime,\n"
     "        multipart/mixed, multipart/signed,\n"
     "        message/sip, message/sipfrag\n"
     "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKkdjuw\n"
     "l: 0\n"
     "\n",
     [](SipMessage& m) {
       EXPECT_EQ(m.header(h_RequestLine).uri().user(), "user;par=u%40example.net");
       EXPECT_EQ(m.header(h_RequestLine).uri().host(), "example.com");
       EXPECT_EQ(m.header(h_Accepts).size(), 6u);
       EXPECT_EQ(m.header(h_Accepts).back().subType(), "sipfrag");
     }},
    {"transports",
     "OPTIONS sip:user@example.com SIP/2.0\n"
     "To: sip:user@example.com\n"
     "From: <sip:caller@example.com>;tag=323\n"
     "Max-Forwards: 70\n"
     "Call-ID:  transports.kijh4akdnaqjkwendsasfdj\n"
     "Accept: application/sdp\n"
     "CSeq: 60 OPTIONS\n"
     "Via: SIP/2.0/UDP t1.example.com;branch=z9hG4bKkdjuw\n"
     "Via: SIP/2.0/SCTP t2.example.com;branch=z9hG4bKklasjdhf\n"
     "Via: SIP/2.0/TLS t3.example.com;branch=z9hG4bK2980unddj\n"
     "Via: SIP/2.0/UNKNOWN t4.example.com;branch=z9hG4bKasd0f3en\n"
     "Via: SIP/2.0/TCP t5.example.com;branch=z9hG4bK0a9idfnee\n"
     "l: 0\n"
     "\n",
     [](SipMessage& m) {
       ASSERT_EQ(m.header(h_Vias).size(), 5u);
       EXPECT_EQ(m.header(h_Vias)[1].transport(), "SCTP");
       EXPECT_EQ(m.header(h_Vias)[3].transport(), "UNKNOWN");
       EXPECT_EQ(m.header(h_CallId).value(), "transports.kijh4akdnaqjkwendsasfdj");
     }},
    {"noreason",
     "SIP/2.0 100 \n"
     "Via: SIP/2.0/UDP 192.0.2.105;branch=z9hG4bK2398ndaoe\n"
     "Call-ID: noreason.asndj203insdf99223ndf\n"
     "CSeq: 35 INVITE\n"
     "From: <sip:user@example.com>;tag=39ansfi3\n"
     "To: <sip:user@example.edu>;tag=902jndnke3\n"
     "Content-Length: 0\n"
     "Contact: <sip:user@host105.example.com>\n"
     "\n",
     [](SipMessage& m) {
       EXPECT_TRUE(m.isResponse());
       EXPECT_EQ(m.header(h_StatusLine).responseCode(), 100);
       EXPECT_EQ(m.header(h_StatusLine).reason(), "");
       EXPECT_EQ(m.method(), INVITE);
     }},
    {"unreason",
     "SIP/2.0 200 = 2**3 * 5**2 \xD0\xBD\xD0\xBE \xD1\x81\xD1\x82\xD0\xBE \xD0\xB4\xD0\xB5\xD0\xB2\xD1\x8F\xD0\xBD"
     "\xD0\xBE\xD1\x81\xD1\x82\xD0\xBE \xD0\xB4\xD0\xB5\xD0\xB2\xD1\x8F\xD1\x82\xD1\x8C - \xD0\xBF\xD1\x80\xD0\xBE"
     "\xD1\x81\xD1\x82\xD0\xBE\xD0\xB5\n"
     "Via: SIP/2.0/UDP 192.0.2.198;branch=z9hG4bK1324923\n"
     "Call-ID: unreason.1234ksdfak3j2erwedfsASdf\n"
     "CSeq: 35 INVITE\n"
     "From: sip:user@example.com;tag=11141343\n"
     "To: sip:user@example.edu;tag=2229\n"
     "Content-Length: %LEN%\n"
     "Content-Type: application/sdp\n"
     "Contact: <sip:user@host198.example.com>\n"
     "\n"
     "v=0\n"
     "o=mhandley 29739 7272939 IN IP4 192.0.2.198\n"
     "s=-\n"
     "c=IN IP4 192.0.2.198\n"
     "t=0 0\n"
     "m=audio 49217 RTP/AVP 0 12\n"
     "m=video 3227 RTP/AVP 31\n"
     "a=rtpmap:31 LPC\n",
     [](SipMessage& m) {
       EXPECT_EQ(m.header(h_StatusLine).responseCode(), 200);
       EXPECT_TRUE(m.header(h_StatusLine).reason().prefix("= 2**3 * 5**2 "));
     }},
    {"cparam01",
     "REGISTER sip:example.com SIP/2.0\n"
     "Via: SIP/2.0/UDP saturn.example.com:5060;branch=z9hG4bKkdjuw\n"
     "Max-Forwards: 70\n"
     "From: sip:watson@example.com;tag=DkfVgjkrtMwaerKKpe\n"
     "To: sip:watson@example.com\n"
     "Call-ID: cparam01.70710@saturn.example.com\n"
     "CSeq: 2 REGISTER\n"
     "Contact: sip:+19725552222@gw1.example.net;unknownparam\n"
     "l: 0\n"
     "\n",
     [](SipMessage& m) {
       auto& c = m.header(h_Contacts).front();
       EXPECT_TRUE(c.exists("unknownparam"));
       EXPECT_FALSE(c.uri().exists("unknownparam"));
       EXPECT_EQ(m.header(h_Vias).front().sentPort(), 5060);
     }},
    {"cparam02",
     "REGISTER sip:example.com SIP/2.0\n"
     "Via: SIP/2.0/UDP saturn.example.com:5060;branch=z9hG4bKkdjuw\n"
     "Max-Forwards: 70\n"
     "From: sip:watson@example.com;tag=838293\n"
     "To: sip:watson@example.com\n"
     "Call-ID: cparam02.70710@saturn.example.com\n"
     "CSeq: 3 REGISTER\n"
     "Contact: <sip:+19725552222@gw1.example.net;unknownparam>\n"
     "l: 0\n"
     "\n",
     [](SipMessage& m) {
       auto& c = m.header(h_Contacts).front();
       EXPECT_FALSE(c.exists("unknownparam"));
       EXPECT_TRUE(c.uri().exists("unknownparam"));
     }},
    {"unkscm",
     "OPTIONS nobodyKnowsThisScheme:totallyopaquecontent SIP/2.0\n"
     "To: sip:user@example.com\n"
     "From: sip:caller@example.net;tag=384\n"
     "Max-Forwards: 3\n"
     "Call-ID: unkscm.nasdfasser0q239nwsdfasdkl34\n"
     "CSeq: 3923423 OPTIONS\n"
     "Via: SIP/2.0/TCP host9.example.com;branch=z9hG4bKkdjuw39234\n"
     "Content-Length: 0\n"
     "\n",
     [](SipMessage& m) { EXPECT_EQ(m.header(h_RequestLine).uri().scheme(), "nobodyknowsthisscheme"); }},
    {"novelsc",
     "OPTIONS soap.beep://192.0.2.103:3002 SIP/2.0\n"
     "To: sip:user@example.com\n"
     "From: sip:caller@example.net;tag=384\n"
     "Max-Forwards: 3\n"
     "Call-ID: novelsc.asdfasser0q239nwsdfasdkl34\n"
     "CSeq: 3923423 OPTIONS\n"
     "Via: SIP/2.0/TCP host9.example.com;branch=z9hG4bKkdjuw39234\n"
     "Content-Length: 0\n"
     "\n",
     [](SipMessage& m) {
       EXPECT_EQ(m.header(h_RequestLine).uri().scheme(), "soap.beep");
       EXPECT_EQ(m.header(h_RequestLine).uri().opaque(), "//192.0.2.103:3002");
     }},
    {"zeromf",
     "OPTIONS sip:user@example.com SIP/2.0\n"
     "To: sip:user@example.com\n"
     "From: sip:caller@example.net;tag=3ghsd41\n"
     "Call-ID: zeromf.jfasdlfnm2o2l43r5u0asdfas\n"
     "CSeq: 39234321 OPTIONS\n"
     "Via: SIP/2.0/UDP host1.example.com;branch=z9hG4bKkdjuw2349i\n"
     "Max-Forwards: 0\n"
     "Content-Length: 0\n"
     "\n",
     [](SipMessage& m) { EXPECT_EQ(m.header(h_MaxForwards).value(), 0u); }},
    {"regaut01",
     "REGISTER sip:example.com SIP/2.0\n"
     "To: sip:j.user@example.com\n"
     "From: sip:j.user@example.com;tag=87321hj23128\n"
     "Max-Forwards: 8\n"
     "Call-ID: regaut01.0ha0isndaksdj\n"
     "CSeq: 9338 REGISTER\n"
     "Via: SIP/2.0/TCP 192.0.2.253;branch=z9hG4bKkdjuw\n"
     "Authorization: NoOneKnowsThisScheme opaque-data=here\n"
     "Content-Length:0\n"
     "\n",
     [](SipMessage& m) {
       auto& a = m.header(h_Authorizations).front();
       EXPECT_EQ(a.scheme(), "NoOneKnowsThisScheme");
       EXPECT_EQ(a.param("opaque-data"), "here");
     }},
    {"bext01",
     "OPTIONS sip:user@example.com SIP/2.0\n"
     "To: sip:j_user@example.com\n"
     "From: sip:caller@example.net;tag=242etr\n"
     "Max-Forwards: 6\n"
     "Call-ID: bext01.0ha0isndaksdj\n"
     "Require: nothingSupportedHere\n"
     "CSeq: 8 OPTIONS\n"
     "Via: SIP/2.0/TLS fold-and-staple.example.com;branch=z9hG4bKkdjuw\n"
     "Content-Length: 0\n"
     "\n",
     [](SipMessage& m) { EXPECT_EQ(m.header(h_Requires).front().value(), "nothingSupportedHere"); }},
    {"dblreq",
     "REGISTER sip:example.com SIP/2.0\n"
     "To: sip:j.user@example.com\n"
     "From: sip:j.user@example.com;tag=43251j3j324\n"
     "Max-Forwards: 8\n"
     "I: dblreq.0ha0isndaksdj99sdfafnl3lk233412\n"
     "Contact: sip:j.user@host.example.com\n"
     "CSeq: 8 REGISTER\n"
     "Via: SIP/2.0/UDP 192.0.2.125;branch=z9hG4bKkdjuw23492\n"
     "Content-Length: 0\n"
     "\n"
     "INVITE sip:joe@example.com SIP/2.0\n"
     "t: sip:joe@example.com\n"
     "From: sip:caller@example.net;tag=141334\n"
     "Max-Forwards: 8\n"
     "Call-ID: dblreq.0ha0isnda977644900765@192.0.2.15\n"
     "CSeq: 8 INVITE\n"
     "Via: SIP/2.0/UDP 192.0.2.15;branch=z9hG4bKkdjuw380234\n"
     "Content-Length: 0\n",
     [](SipMessage& m) {
       // Over a datagram the bytes after Content-Length are not part of the message.
       EXPECT_EQ(m.method(), REGISTER);
       EXPECT_TRUE(m.getBody().empty());
     }},
};

struct InvalidCase {
  const char* name;
  const char* text;
  int code;
};

const InvalidCase kInvalid[] = {
    {"badinv01",
     "INVITE sip:user@example.com SIP/2.0\n"
     "To: sip:j.user@example.com\n"
     "From: sip:caller@example.net;tag=134161461246\n"
     "Max-Forwards: 7\n"
     "Call-ID: badinv01.0ha0isndaksdjasdf3234nas\n"
     "CSeq: 8 INVITE\n"
     "Via: SIP/2.0/UDP 192.0.2.15;;,;,,\n"
     "Contact: \"Joe\" <sip:joe@example.org>;;;;\n"
     "Content-Length: 0\n"
     "Content-Type: application/sdp\n"
     "\n",
     400},
    {"clerr",
     "INVITE sip:user@example.com SIP/2.0\n"
     "Max-Forwards: 80\n"
     "To: sip:j.user@example.com\n"
     "From: sip:caller@example.net;tag=93942939o2\n"
     "Contact: <sip:caller@hungry.example.net>\n"
     "Call-ID: clerr.0ha0isndaksdjweiafasdk3\n"
     "CSeq: 8 INVITE\n"
     "Via: SIP/2.0/UDP host5.example.com;branch=z9hG4bK-39234-23523\n"
     "Content-Type: application/sdp\n"
     "Content-Length: 9999\n"
     "\n"
     "v=0\n"
     "o=mhandley 29739 7272939 IN IP4 192.0.2.155\n"
     "s=-\n"
     "c=IN IP4 192.0.2.155\n"
     "t=0 0\n"
     "m=audio 49217 RTP/AVP 0 12\n",
     400},
    {"ncl",
     "INVITE sip:user@example.com SIP/2.0\n"
     "Max-Forwards: 254\n"
     "To: sip:j.user@example.com\n"
     "From: sip:caller@example.net;tag=32394234\n"
     "Call-ID: ncl.0ha0isndaksdj2193423r542w35\n"
     "CSeq: 0 INVITE\n"
     "Via: SIP/2.0/UDP 192.0.2.53;branch=z9hG4bKkdjuw\n"
     "Contact: <sip:caller@example53.example.net>\n"
     "Content-Type: application/sdp\n"
     "Content-Length: -999\n"
     "\n"
     "v=0\n",
     400},
    {"scalar02",
     "REGISTER sip:example.com SIP/2.0\n"
     "Via: SIP/2.0/TCP host129.example.com;branch=z9hG4bK342sdfoi3\n"
     "To: <sip:user@example.com>\n"
     "From: <sip:user@example.com>;tag=239232jh3\n"
     "CSeq: 36893488147419103232 REGISTER\n"
     "Call-ID: scalar02.23o0pd9vanlq3wnrlnewofjas9ui32\n"
     "Max-Forwards: 300\n"
     "Expires: 1000000000000000000000000000000000000000\n"
     "Contact: <sip:user@host129.example.com>\n"
     "  ;expires=280297596632815\n"
     "Content-Length: 0\n"
     "\n",
     400},
    {"quotbal",
     "INVITE sip:user@example.com SIP/2.0\n"
     "To: \"Mr. J. User <sip:j.user@example.com>\n"
     "From: sip:caller@example.net;tag=93334\n"
     "Max-Forwards: 10\n"
     "Call-ID: quotbal.aksdj\n"
     "Contact: <sip:caller@host59.example.net>\n"
     "CSeq: 8 INVITE\n"
     "Via: SIP/2.0/UDP 192.0.2.59:5050;branch=z9hG4bKkdjuw39234\n"
     "Content-Length: 0\n"
     "\n",
     400},
    {"ltgtruri",
     "INVITE <sip:user@example.com> SIP/2.0\n"
     "To: sip:user@example.com\n"
     "From: sip:caller@example.net;tag=39291\n"
     "Max-Forwards: 23\n"
     "Call-ID: ltgtruri.1@192.0.2.5\n"
     "CSeq: 1 INVITE\n"
     "Via: SIP/2.0/UDP 192.0.2.5\n"
     "Contact: <sip:caller@host5.example.net>\n"
     "Content-Length: 0\n"
     "\n",
     400},
    {"lwsruri",
     "INVITE sip:user@example.com; lr SIP/2.0\n"
     "To: sip:user@example.com;tag=3xfe-9921883-z9f\n"
     "From: sip:caller@example.net;tag=231413434\n"
     "Max-Forwards: 5\n"
     "Call-ID: lwsruri.asdfasdoeoi2323-asdfwrn23-asd834rk423\n"
     "CSeq: 2130706432 INVITE\n"
     "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKkdjuw2395\n"
     "Contact: <sip:caller@host1.example.net>\n"
     "Content-Length: 0\n"
     "\n",
     400},
    {"lwsstart",
     "INVITE  sip:user@example.com  SIP/2.0\n"
     "Max-Forwards: 8\n"
     "To: sip:user@example.com\n"
     "From: sip:caller@example.net;tag=8814\n"
     "Call-ID: lwsstart.dfknq234oi243099adsdfnawe3@example.com\n"
     "CSeq: 1893884 INVITE\n"
     "Via: SIP/2.0/UDP host1.example.com;branch=z9hG4bKkdjuw3923\n"
     "Contact: <sip:caller@host1.example.net>\n"
     "Content-Length: 0\n"
     "\n",
     400},
    {"escruri",
     "INVITE sip:user@example.com?Route=%3Csip:example.com%3E SIP/2.0\n"
     "To: sip:user@example.com\n"
     "From: sip:caller@example.net;tag=341518\n"
     "Max-Forwards: 7\n"
     "Contact: <sip:caller@host39923.example.net>\n"
     "Call-ID: escruri.23940-asdfhj-aje3br-234q098w-fawerh2q-h4n5\n"
     "CSeq: 39234 INVITE\n"
     "Via: SIP/2.0/UDP host-of-the-hour.example.com;branch=z9hG4bKkdjuw\n"
     "Content-Length: 0\n"
     "\n",
     400},
    {"baddate",
     "INVITE sip:user@example.com SIP/2.0\n"
     "To: sip:user@example.com\n"
     "From: sip:caller@example.net;tag=2234923\n"
     "Max-Forwards: 70\n"
     "Call-ID: baddate.239423mnsadf3j23lj42--sedfnm234\n"
     "CSeq: 1392934 INVITE\n"
     "Via: SIP/2.0/UDP host.example.com;branch=z9hG4bKkdjuw\n"
     "Date: Fri, 01 Jan 2010 16:00:00 EST\n"
     "Contact: <sip:caller@host5.example.net>\n"
     "Content-Length: 0\n"
     "\n",
     400},
    {"regbadct",
     "REGISTER sip:example.com SIP/2.0\n"
     "To: sip:user@example.com\n"
     "From: sip:user@example.com;tag=998332\n"
     "Max-Forwards: 70\n"
     "Call-ID: regbadct.k345asrl3fdbv@10.0.0.1\n"
     "CSeq: 1 REGISTER\n"
     "Via: SIP/2.0/UDP 135.180.130.133:5060;branch=z9hG4bKkdjuw\n"
     "Contact: sip:user@example.com?Route=%3Csip:sip.example.com%3E\n"
     "l: 0\n"
     "\n",
     400},
    {"badaspec",
     "OPTIONS sip:user@example.org SIP/2.0\n"
     "Via: SIP/2.0/UDP host4.example.com:5060;branch=z9hG4bKkdju43234\n"
     "Max-Forwards: 70\n"
     "From: \"Bell, Alexander\" <sip:a.g.bell@example.com>;tag=433423\n"
     "To: \"Watson, Thomas\" < sip:t.watson@example.org >\n"
     "Call-ID: badaspec.sdf0234n2nds0a099u23h3hnnw009cdkne3\n"
     "Accept: application/sdp\n"
     "CSeq: 3923239 OPTIONS\n"
     "l: 0\n"
     "\n",
     400},
    {"baddn",
     "OPTIONS sip:t.watson@example.org SIP/2.0\n"
     "Via:     SIP/2.0/UDP c.example.com:5060;branch=z9hG4bKkdjuw\n"
     "Max-Forwards:      70\n"
     "From:    Bell, Alexander <sip:a.g.bell@example.com>;tag=43\n"
     "To:      Watson, Thomas <sip:t.watson@example.org>\n"
     "Call-ID: baddn.31415@c.example.com\n"
     "Accept: application/sdp\n"
     "CSeq:    3923239 OPTIONS\n"
     "l: 0\n"
     "\n",
     400},
    {"badvers",
     "OPTIONS sip:t.watson@example.org SIP/7.0\n"
     "Via:     SIP/7.0/UDP c.example.com;branch=z9hG4bKkdjuw\n"
     "Max-Forwards:     70\n"
     "From:    A. Bell <sip:a.g.bell@example.com>;tag=qweoiqpe\n"
     "To:      T. Watson <sip:t.watson@example.org>\n"
     "Call-ID: badvers.31417@c.example.com\n"
     "CSeq:    1 OPTIONS\n"
     "l: 0\n"
     "\n",
     505},
    {"mismatch01",
     "OPTIONS sip:user@example.com SIP/2.0\n"
     "To: sip:j.user@example.com\n"
     "From: sip:caller@example.net;tag=34525\n"
     "Max-Forwards: 6\n"
     "Call-ID: mismatch01.dj0234sxdfl3\n"
     "CSeq: 8 INVITE\n"
     "Via: SIP/2.0/UDP host.example.com;branch=z9hG4bKkdjuw\n"
     "l: 0\n"
     "\n",
     400},
    {"mismatch02",
     "NEWMETHOD sip:user@example.com SIP/2.0\n"
     "To: sip:j.user@example.com\n"
     "From: sip:caller@example.net;tag=34525\n"
     "Max-Forwards: 6\n"
     "Call-ID: mismatch02.dj0234sxdfl3\n"
     "CSeq: 8 INVITE\n"
     "Contact: <sip:caller@host.example.net>\n"
     "Via: SIP/2.0/UDP host.example.net;branch=z9hG4bKkdjuw\n"
     "Content-Type: application/sdp\n"
     "l: 0\n"
     "\n",
     400},
    {"bigcode",
     "SIP/2.0 4294967301 better not break the receiver\n"
     "Via: SIP/2.0/UDP 192.0.2.105;branch=z9hG4bK2398ndaoe\n"
     "Call-ID: bigcode.asdof3uj203asdnf3429uasdhfas3ehjasdfas9i\n"
     "CSeq: 353494 INVITE\n"
     "From: <sip:user@example.com>;tag=39ansfi3\n"
     "To: <sip:user@example.edu>;tag=902jndnke3\n"
     "Content-Length: 0\n"
     "Contact: <sip:user@host105.example.com>\n"
     "\n",
     400},
    {"insuf",
     "INVITE sip:user@example.com SIP/2.0\n"
     "CSeq: 193942 INVITE\n"
     "Via: SIP/2.0/UDP 192.0.2.95;branch=z9hG4bKkdj.insuf\n"
     "Content-Type: application/sdp\n"
     "l: 0\n"
     "\n",
     400},
    {"multi01",
     "INVITE sip:user@company.com SIP/2.0\n"
     "Contact: <sip:caller@host25.example.net>\n"
     "Via: SIP/2.0/UDP 192.0.2.25;branch=z9hG4bKkdjuw\n"
     "Max-Forwards: 70\n"
     "CSeq: 5 INVITE\n"
     "Call-ID: multi01.98asdh@192.0.2.1\n"
     "CSeq: 59 INVITE\n"
     "Call-ID: multi01.98asdh@192.0.2.2\n"
     "From: sip:caller@example.com;tag=3413415\n"
     "To: sip:user@example.com\n"
     "To: sip:other@example.net\n"
     "From: sip:caller@example.net;tag=2923420123\n"
     "Content-Type: application/sdp\n"
     "l: 0\n"
     "\n",
     400},
    {"mcl01",
     "OPTIONS sip:user@example.com SIP/2.0\n"
     "Via: SIP/2.0/UDP host5.example.net;branch=z9hG4bK293423\n"
     "To: sip:user@example.com\n"
     "From: sip:other@example.net;tag=3923942\n"
     "Call-ID: mcl01.fhn2323orihawfdoa3o4r52o3irsdf\n"
     "CSeq: 15932 OPTIONS\n"
     "Content-Length: 13\n"
     "Max-Forwards: 60\n"
     "Content-Length: 5\n"
     "Content-Type: text/plain\n"
     "\n"
     "There's no way to know how many octets are supposed to be here.\n",
     400},
};

class TortureValid : public ::testing::TestWithParam<ValidCase> {};
class TortureInvalid : public ::testing::TestWithParam<InvalidCase> {};

}  // namespace

TEST_P(TortureValid, ParsesAndKeepsValuesThroughEncoding) {
  const ValidCase& c = GetParam();
  auto first = SipMessage::make(wire(c.text));
  ASSERT_TRUE(first.valid) << first.error;
  c.check(*first.message);

  // The encoding reads back to the same values and encodes to the same bytes.
  Data encoded = first.message->encode();
  auto second = SipMessage::make(encoded);
  ASSERT_TRUE(second.valid) << second.error << "\n" << encoded;
  c.check(*second.message);
  EXPECT_EQ(second.message->encode(), encoded);
  EXPECT_EQ(second.message->getBody(), first.message->getBody());
}

TEST_P(TortureInvalid, IsRefused) {
  const InvalidCase& c = GetParam();
  auto result = SipMessage::make(wire(c.text));
  EXPECT_FALSE(result.valid);
  EXPECT_FALSE(result.error.empty());
  EXPECT_EQ(result.errorCode, c.code) << result.error;
}

INSTANTIATE_TEST_SUITE_P(Rfc4475, TortureValid, ::testing::ValuesIn(kValid),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Rfc4475, TortureInvalid, ::testing::ValuesIn(kInvalid),
                         [](const auto& info) { return std::string(info.param.name); });
