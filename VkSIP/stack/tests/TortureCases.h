#pragma once
// The SIP torture messages of RFC 4475, all 49 of them as the RFC gives them, each with what a parse
// of it must show (the valid ones) or the status it is refused with (the invalid ones: 0 where no
// answer can be sent). Where the RFC writes a repeat, the text is built with Repeat().
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "TortureMessages.h"
#include "sipstack/Contents.h"
#include "sipstack/MultipartMixedContents.h"
#include "sipstack/SipMessage.h"

namespace sipstack::test {

using namespace std::string_literals;


inline std::string Repeat(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// The SDP body most of the RFC's INVITEs carry, for the host address `ip`.
inline std::string Sdp(const std::string& ip, const std::string& time = "0 0") {
  return "v=0\no=mhandley 29739 7272939 IN IP4 " + ip + "\ns=-\nc=IN IP4 " + ip + "\nt=" + time +
         "\nm=audio 49217 RTP/AVP 0 12\nm=video 3227 RTP/AVP 31\na=rtpmap:31 LPC\n";
}

// 3.1.1.7: header values of unusual length.
inline std::string Longreq() {
  return wire(
      "INVITE sip:user@example.com SIP/2.0\n"
      "To: \"I have a user name of " + Repeat("extreme", 10) + " proportion\"<sip:user@example.com:6000;"
      "unknownparam1=very" + Repeat("long", 20) + "value;longparam" + Repeat("name", 25) + "=shortvalue;very" +
      Repeat("long", 25) + "ParameterNameWithNoValue>\n"
      "F: sip:" + Repeat("amazinglylongcallername", 5) + "@example.net;tag=12" + Repeat("982", 50) +
      "424;unknownheaderparam" + Repeat("name", 20) + "=unknowheaderparam" + Repeat("value", 15) +
      ";unknownValueless" + Repeat("paramname", 10) + "\n"
      "Call-ID: longreq.one" + Repeat("really", 20) + "longcallid\n"
      "CSeq: 3882340 INVITE\n"
      "Unknown-" + Repeat("Long", 20) + "-Name: unknown-" + Repeat("long", 20) + "-value; unknown-" +
      Repeat("long", 20) + "-parameter-name = unknown-" + Repeat("long", 20) + "-parameter-value\n"
      "Via: SIP/2.0/TCP sip33.example.com\n"
      "v: SIP/2.0/TCP sip32.example.com\n"
      "V: SIP/2.0/TCP sip31.example.com\n"
      "Via: SIP/2.0/TCP sip30.example.com\n"
      "ViA: SIP/2.0/TCP sip29.example.com\n"
      "VIa: SIP/2.0/TCP sip28.example.com\n"
      "VIA: SIP/2.0/TCP sip27.example.com\n"
      "via: SIP/2.0/TCP sip26.example.com\n"
      "viA: SIP/2.0/TCP sip25.example.com\n"
      "vIa: SIP/2.0/TCP sip24.example.com\n"
      "vIA: SIP/2.0/TCP sip23.example.com\n"
      "V :  SIP/2.0/TCP sip22.example.com\n"
      "v :  SIP/2.0/TCP sip21.example.com\n"
      "V  : SIP/2.0/TCP sip20.example.com\n"
      "v  : SIP/2.0/TCP sip19.example.com\n"
      "Via : SIP/2.0/TCP sip18.example.com\n"
      "Via  : SIP/2.0/TCP sip17.example.com\n"
      "Via: SIP/2.0/TCP sip16.example.com\n"
      "Via: SIP/2.0/TCP sip15.example.com\n"
      "Via: SIP/2.0/TCP sip14.example.com\n"
      "Via: SIP/2.0/TCP sip13.example.com\n"
      "Via: SIP/2.0/TCP sip12.example.com\n"
      "Via: SIP/2.0/TCP sip11.example.com\n"
      "Via: SIP/2.0/TCP sip10.example.com\n"
      "Via: SIP/2.0/TCP sip9.example.com\n"
      "Via: SIP/2.0/TCP sip8.example.com\n"
      "Via: SIP/2.0/TCP sip7.example.com\n"
      "Via: SIP/2.0/TCP sip6.example.com\n"
      "Via: SIP/2.0/TCP sip5.example.com\n"
      "Via: SIP/2.0/TCP sip4.example.com\n"
      "Via: SIP/2.0/TCP sip3.example.com\n"
      "Via: SIP/2.0/TCP sip2.example.com\n"
      "Via: SIP/2.0/TCP sip1.example.com\n"
      "Via: SIP/2.0/TCP host.example.com;received=192.0.2.5;branch=very" + Repeat("long", 50) + "branchvalue\n"
      "Max-Forwards: 70\n"
      "Contact: <sip:" + Repeat("amazinglylongcallername", 5) + "@host5.example.net>\n"
      "Content-Type: application/sdp\n"
      "l: 150\n"
      "\n" + Sdp("192.0.2.1"));
}

// 3.1.1.11: a multipart body whose second part is binary (it holds NUL, CR and LF bytes).
inline const char kSignature[] =
    "\x30\x82\x01\x52\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02\xA0\x82\x01\x43\x30\x82\x01\x3F\x02"
    "\x01\x01\x31\x09\x30\x07\x06\x05\x2B\x0E\x03\x02\x1A\x30\x0B\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01"
    "\x07\x01\x31\x82\x01\x20\x30\x82\x01\x1C\x02\x01\x01\x30\x7C\x30\x70\x31\x0B\x30\x09\x06\x03\x55"
    "\x04\x06\x13\x02\x55\x53\x31\x13\x30\x11\x06\x03\x55\x04\x08\x13\x0A\x43\x61\x6C\x69\x66\x6F\x72"
    "\x6E\x69\x61\x31\x11\x30\x0F\x06\x03\x55\x04\x07\x13\x08\x53\x61\x6E\x20\x4A\x6F\x73\x65\x31\x0E"
    "\x30\x0C\x06\x03\x55\x04\x0A\x13\x05\x73\x69\x70\x69\x74\x31\x29\x30\x27\x06\x03\x55\x04\x0B\x13"
    "\x20\x53\x69\x70\x69\x74\x20\x54\x65\x73\x74\x20\x43\x65\x72\x74\x69\x66\x69\x63\x61\x74\x65\x20"
    "\x41\x75\x74\x68\x6F\x72\x69\x74\x79\x02\x08\x01\x95\x00\x71\x02\x33\x01\x13\x30\x07\x06\x05\x2B"
    "\x0E\x03\x02\x1A\x30\x0D\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01\x05\x00\x04\x81\x80\x8E\xF4"
    "\x66\xF9\x48\xF0\x52\x2D\xD2\xE5\x97\x8E\x9D\x95\xAA\xE9\xF2\xFE\x15\xA0\x66\x59\x71\x62\x92\xE8"
    "\xDA\x2A\xA8\xD8\x35\x0A\x68\xCE\xFF\xAE\x3C\xBD\x2B\xFF\x16\x75\xDD\xD5\x64\x8E\x59\x3D\xD6\x47"
    "\x28\xF2\x62\x20\xF7\xE9\x41\x74\x9E\x33\x0D\x9A\x15\xED\xAB\xDB\x93\xD1\x0C\x42\x10\x2E\x7B\x72"
    "\x89\xD2\x9C\xC0\xC9\xAE\x2E\xFB\xC7\xC0\xCF\xF9\x17\x2F\x3B\x02\x7E\x4F\xC0\x27\xE1\x54\x6D\xE4"
    "\xB6\xAA\x3A\xBB\x3E\x66\xCC\xCB\x5D\xD6\xC6\x4B\x83\x83\x14\x9C\xB8\xE6\xFF\x18\x2D\x94\x4F\xE5"
    "\x7B\x65\xBC\x99\xD0\x05";

inline std::string Mpart01() {
  return wire("MESSAGE sip:kumiko@example.org SIP/2.0\n"
              "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-d87543-4dade06d0bdb11ee-1--d87543-;rport\n"
              "Max-Forwards: 70\n"
              "Route: <sip:127.0.0.1:5080>\n"
              "Identity: r5mwreLuyDRYBi/0TiPwEsY3rEVsk/G2WxhgTV1PF7hHuLIK0YWVKZhKv9Mj8UeXqkMVbnVq37CD+813gvYjcBUaZngQmXc9"
              "WNZSDNGCzA+fWl9MEUHWIZo1CeJebdY/XlgKeTa0Olvq0rt70Q5jiSfbqMJmQFteeivUhkMWYUA=\n"
              "Contact: <sip:fluffy@127.0.0.1:5070>\n"
              "To: <sip:kumiko@example.org>\n"
              "From: <sip:fluffy@example.com>;tag=2fb0dcc9\n"
              "Call-ID: 3d9485ad0c49859b@Zmx1ZmZ5LW1hYy0xNi5sb2NhbA..\n"
              "CSeq: 1 MESSAGE\n"
              "Content-Transfer-Encoding: binary\n"
              "Content-Type: multipart/mixed;boundary=7a9cbec02ceef655\n"
              "Date: Sat, 15 Oct 2005 04:44:56 GMT\n"
              "User-Agent: SIPimp.org/0.2.5 (curses)\n"
              "Content-Length: 553\n"
              "\n"
              "--7a9cbec02ceef655\n"
              "Content-Type: text/plain\n"
              "Content-Transfer-Encoding: binary\n"
              "\n"
              "Hello\n"
              "--7a9cbec02ceef655\n"
              "Content-Type: application/octet-stream\n"
              "Content-Transfer-Encoding: binary\n"
              "\n") +
         std::string(kSignature, sizeof kSignature - 1) + wire("\n--7a9cbec02ceef655--\n");
}

struct ValidCase {
  const char* name;
  std::string wire;
  std::function<void(SipMessage&)> check;
};

inline const ValidCase kValid[] = {
    // 3.1.1.1
    {"wsinv",
     wire("INVITE sip:vivekg@chair-dnrc.example.com;unknownparam SIP/2.0\n"
          "TO :\n"
          " sip:vivekg@chair-dnrc.example.com ;   tag    = 1918181833n\n"
          "from   : \"J Rosenberg \\\\\\\"\"       <sip:jdrosen@example.com>\n"
          "  ;\n"
          "  tag = 98asjd8\n"
          "MaX-fOrWaRdS: 0068\n"
          "Call-ID: wsinv.ndaksdj@192.0.2.1\n"
          "Content-Length   : 150\n"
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
          "a=rtpmap:31 LPC\n"),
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
       EXPECT_EQ(m.getBody().size(), 150u);
     }},
    // 3.1.1.2: the To display name holds BEL, NUL and DEL as quoted pairs.
    {"intmeth",
     wire("!interesting-Method0123456789_*+`.%indeed'~ "
          "sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*:&it+has=1,weird!*pas$wo~d_too.(doesn't-it)@example.com "
          "SIP/2.0\n"
          "Via: SIP/2.0/TCP host1.example.com;branch=z9hG4bK-.!%66*_+`'~\n"
          "To: \"BEL:\\\x07 NUL:\\\x00 DEL:\\\x7f\" <sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*@example.com>\n"
          "From: token1~` token2'+_ token3*%!.- <sip:mundane@example.com>;fromParam''~+*_!.-%="
          "\"\xd1\x80\xd0\xb0\xd0\xb1\xd0\xbe\xd1\x82\xd0\xb0\xd1\x8e\xd1\x89\xd0\xb8\xd0\xb9\";tag=_token~1'+`*%!-.\n"
          "Call-ID: intmeth.word%ZK-!.*_+'@word`~)(><:\\/\"][?}{\n"
          "CSeq: 139122385 !interesting-Method0123456789_*+`.%indeed'~\n"
          "Max-Forwards: 255\n"
          "extensionHeader-!.%*+_`'~:\xef\xbb\xbf\xe5\xa4\xa7\xe5\x81\x9c\xe9\x9b\xbb\n"
          "Content-Length: 0\n"
          "\n"s),
     [](SipMessage& m) {
       EXPECT_EQ(m.methodStr(), "!interesting-Method0123456789_*+`.%indeed'~");
       auto& uri = m.header(h_RequestLine).uri();
       EXPECT_EQ(uri.user(), "1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*");
       EXPECT_EQ(uri.password(), "&it+has=1,weird!*pas$wo~d_too.(doesn't-it)");
       EXPECT_EQ(uri.host(), "example.com");
       EXPECT_EQ(m.header(h_To).displayName(), "BEL:\x07 NUL:\x00 DEL:\x7f"s);
       EXPECT_EQ(m.header(h_From).displayName(), "token1~` token2'+_ token3*%!.-");
       EXPECT_EQ(m.header(h_From).param(p_tag), "_token~1'+`*%!-.");
       EXPECT_EQ(m.header(h_CallId).value(), "intmeth.word%ZK-!.*_+'@word`~)(><:\\/\"][?}{");
       EXPECT_EQ(m.header(h_Vias).front().branch(), "z9hG4bK-.!%66*_+`'~");
       EXPECT_EQ(m.header(ExtensionHeader("extensionHeader-!.%*+_`'~")).front().value(),
                 "\xef\xbb\xbf\xe5\xa4\xa7\xe5\x81\x9c\xe9\x9b\xbb");
     }},
    // 3.1.1.3
    {"esc01",
     wire("INVITE sip:sips%3Auser%40example.com@example.net SIP/2.0\n"
          "To: sip:%75se%72@example.com\n"
          "From: <sip:I%20have%20spaces@example.net>;tag=938\n"
          "Max-Forwards: 87\n"
          "i: esc01.239409asdfakjkn23onasd0-3234\n"
          "CSeq: 234234 INVITE\n"
          "Via: SIP/2.0/UDP host5.example.net;branch=z9hG4bKkdjuw\n"
          "C: application/sdp\n"
          "Contact:\n"
          "  <sip:cal%6Cer@host5.example.net;%6C%72;n%61me=v%61lue%25%34%31>\n"
          "Content-Length: 150\n"
          "\n" + Sdp("192.0.2.1")),
     [](SipMessage& m) {
       EXPECT_EQ(m.header(h_RequestLine).uri().user().unescaped(), "sips:user@example.com");
       EXPECT_EQ(m.header(h_RequestLine).uri().host(), "example.net");
       EXPECT_EQ(m.header(h_To).uri().user().unescaped(), "user");
       EXPECT_EQ(m.header(h_From).uri().user().unescaped(), "I have spaces");
       EXPECT_EQ(m.header(h_CallId).value(), "esc01.239409asdfakjkn23onasd0-3234");
       EXPECT_EQ(m.header(h_Contacts).front().uri().user().unescaped(), "caller");
     }},
    // 3.1.1.4
    {"escnull",
     wire("REGISTER sip:example.com SIP/2.0\n"
          "To: sip:null-%00-null@example.com\n"
          "From: sip:null-%00-null@example.com;tag=839923423\n"
          "Max-Forwards: 70\n"
          "Call-ID: escnull.39203ndfvkjdasfkq3w4otrq0adsfdfnavd\n"
          "CSeq: 14398234 REGISTER\n"
          "Via: SIP/2.0/UDP host5.example.com;branch=z9hG4bKkdjuw\n"
          "Contact: <sip:%00@host5.example.com>\n"
          "Contact: <sip:%00%00@host5.example.com>\n"
          "L:0\n"
          "\n"),
     [](SipMessage& m) {
       EXPECT_EQ(m.header(h_To).uri().user().unescaped(), std::string("null-\0-null", 11));
       EXPECT_EQ(m.header(h_Contacts).size(), 2u);
     }},
    // 3.1.1.5
    {"esc02",
     wire("RE%47IST%45R sip:registrar.example.com SIP/2.0\n"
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
          "\n"),
     [](SipMessage& m) {
       EXPECT_EQ(m.method(), UNKNOWN);
       EXPECT_EQ(m.methodStr(), "RE%47IST%45R");
       EXPECT_EQ(m.header(h_To).displayName(), "%Z%45");
       EXPECT_EQ(m.header(h_Vias).front().branch(), "z9hG4bK209%fzsnel234");
       EXPECT_TRUE(m.header(h_Vias).front().exists(p_rport));
       EXPECT_EQ(m.header(h_Contacts).size(), 2u);  // "C%6Fntact" is an extension header
       EXPECT_TRUE(m.exists(ExtensionHeader("C%6Fntact")));
     }},
    // 3.1.1.6
    {"lwsdisp",
     wire("OPTIONS sip:user@example.com SIP/2.0\n"
          "To: sip:user@example.com\n"
          "From: caller<sip:caller@example.com>;tag=323\n"
          "Max-Forwards: 70\n"
          "Call-ID: lwsdisp.1234abcd@funky.example.com\n"
          "CSeq: 60 OPTIONS\n"
          "Via: SIP/2.0/UDP funky.example.com;branch=z9hG4bKkdjuw\n"
          "l: 0\n"
          "\n"),
     [](SipMessage& m) {
       EXPECT_EQ(m.header(h_From).displayName(), "caller");
       EXPECT_EQ(m.header(h_From).uri().user(), "caller");
     }},
    // 3.1.1.7
    {"longreq", Longreq(),
     [](SipMessage& m) {
       EXPECT_EQ(m.header(h_To).displayName(), "I have a user name of " + Repeat("extreme", 10) + " proportion");
       EXPECT_EQ(m.header(h_To).uri().port(), 6000);
       EXPECT_EQ(m.header(h_To).uri().param("longparam" + Repeat("name", 25)), "shortvalue");
       EXPECT_TRUE(m.header(h_To).uri().exists("very" + Repeat("long", 25) + "ParameterNameWithNoValue"));
       EXPECT_EQ(m.header(h_From).param(p_tag), "12" + Repeat("982", 50) + "424");
       EXPECT_EQ(m.header(h_CallId).value(), "longreq.one" + Repeat("really", 20) + "longcallid");
       ASSERT_EQ(m.header(h_Vias).size(), 34u);
       EXPECT_EQ(m.header(h_Vias).front().sentHost(), "sip33.example.com");
       EXPECT_EQ(m.header(h_Vias).back().branch(), "very" + Repeat("long", 50) + "branchvalue");
       EXPECT_EQ(m.header(ExtensionHeader("Unknown-" + Repeat("Long", 20) + "-Name")).front().value(),
                 "unknown-" + Repeat("long", 20) + "-value; unknown-" + Repeat("long", 20) + "-parameter-name = unknown-" +
                     Repeat("long", 20) + "-parameter-value");
       EXPECT_EQ(m.getBody().size(), 150u);
     }},
    // 3.1.1.8: over a datagram the bytes after Content-Length are not part of the message.
    {"dblreq",
     wire("REGISTER sip:example.com SIP/2.0\n"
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
          "Content-Type: application/sdp\n"
          "Content-Length: 150\n"
          "\n" + Sdp("192.0.2.15")),
     [](SipMessage& m) {
       EXPECT_EQ(m.method(), REGISTER);
       EXPECT_TRUE(m.getBody().empty());
     }},
    // 3.1.1.9
    {"semiuri",
     wire("OPTIONS sip:user;par=u%40example.net@example.com SIP/2.0\n"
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
          "\n"),
     [](SipMessage& m) {
       EXPECT_EQ(m.header(h_RequestLine).uri().user(), "user;par=u%40example.net");
       EXPECT_EQ(m.header(h_RequestLine).uri().host(), "example.com");
       EXPECT_EQ(m.header(h_Accepts).size(), 6u);
       EXPECT_EQ(m.header(h_Accepts).back().subType(), "sipfrag");
     }},
    // 3.1.1.10
    {"transports",
     wire("OPTIONS sip:user@example.com SIP/2.0\n"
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
          "\n"),
     [](SipMessage& m) {
       ASSERT_EQ(m.header(h_Vias).size(), 5u);
       EXPECT_EQ(m.header(h_Vias)[1].transport(), "SCTP");
       EXPECT_EQ(m.header(h_Vias)[3].transport(), "UNKNOWN");
       EXPECT_EQ(m.header(h_CallId).value(), "transports.kijh4akdnaqjkwendsasfdj");
     }},
    // 3.1.1.11
    {"mpart01", Mpart01(),
     [](SipMessage& m) {
       EXPECT_EQ(m.getBody().size(), 553u);
       const auto* mixed = dynamic_cast<const MultipartMixedContents*>(m.getContents());
       ASSERT_NE(mixed, nullptr);
       ASSERT_EQ(mixed->parts().size(), 2u);
       EXPECT_EQ(mixed->parts()[0]->getBodyData(), "Hello");
       EXPECT_EQ(mixed->parts()[1]->getBodyData(), std::string(kSignature, sizeof kSignature - 1));
       EXPECT_EQ(m.header(ExtensionHeader("Identity")).front().value().size(), 172u);
     }},
    // 3.1.1.12
    {"unreason",
     wire("SIP/2.0 200 = 2**3 * 5**2 \xD0\xBD\xD0\xBE \xD1\x81\xD1\x82\xD0\xBE \xD0\xB4\xD0\xB5\xD0\xB2\xD1\x8F\xD0\xBD"
          "\xD0\xBE\xD1\x81\xD1\x82\xD0\xBE \xD0\xB4\xD0\xB5\xD0\xB2\xD1\x8F\xD1\x82\xD1\x8C - \xD0\xBF\xD1\x80\xD0\xBE"
          "\xD1\x81\xD1\x82\xD0\xBE\xD0\xB5\n"
          "Via: SIP/2.0/UDP 192.0.2.198;branch=z9hG4bK1324923\n"
          "Call-ID: unreason.1234ksdfak3j2erwedfsASdf\n"
          "CSeq: 35 INVITE\n"
          "From: sip:user@example.com;tag=11141343\n"
          "To: sip:user@example.edu;tag=2229\n"
          "Content-Length: 154\n"
          "Content-Type: application/sdp\n"
          "Contact: <sip:user@host198.example.com>\n"
          "\n" + Sdp("192.0.2.198")),
     [](SipMessage& m) {
       EXPECT_EQ(m.header(h_StatusLine).responseCode(), 200);
       EXPECT_TRUE(m.header(h_StatusLine).reason().prefix("= 2**3 * 5**2 "));
     }},
    // 3.1.1.13
    {"noreason",
     wire("SIP/2.0 100 \n"
          "Via: SIP/2.0/UDP 192.0.2.105;branch=z9hG4bK2398ndaoe\n"
          "Call-ID: noreason.asndj203insdf99223ndf\n"
          "CSeq: 35 INVITE\n"
          "From: <sip:user@example.com>;tag=39ansfi3\n"
          "To: <sip:user@example.edu>;tag=902jndnke3\n"
          "Content-Length: 0\n"
          "Contact: <sip:user@host105.example.com>\n"
          "\n"),
     [](SipMessage& m) {
       EXPECT_TRUE(m.isResponse());
       EXPECT_EQ(m.header(h_StatusLine).responseCode(), 100);
       EXPECT_EQ(m.header(h_StatusLine).reason(), "");
       EXPECT_EQ(m.method(), INVITE);
     }},
    // 3.2.1: the bare magic cookie; the transaction layer matches such a request as RFC 2543's.
    {"badbranch",
     wire("OPTIONS sip:user@example.com SIP/2.0\n"
          "To: sip:user@example.com\n"
          "From: sip:caller@example.org;tag=33242\n"
          "Max-Forwards: 3\n"
          "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK\n"
          "Accept: application/sdp\n"
          "Call-ID: badbranch.sadonfo23i420jv0as0derf3j3n\n"
          "CSeq: 8 OPTIONS\n"
          "l: 0\n"
          "\n"),
     [](SipMessage& m) { EXPECT_EQ(m.header(h_Vias).front().branch(), "z9hG4bK"); }},
    // 3.3.2
    {"unkscm",
     wire("OPTIONS nobodyKnowsThisScheme:totallyopaquecontent SIP/2.0\n"
          "To: sip:user@example.com\n"
          "From: sip:caller@example.net;tag=384\n"
          "Max-Forwards: 3\n"
          "Call-ID: unkscm.nasdfasser0q239nwsdfasdkl34\n"
          "CSeq: 3923423 OPTIONS\n"
          "Via: SIP/2.0/TCP host9.example.com;branch=z9hG4bKkdjuw39234\n"
          "Content-Length: 0\n"
          "\n"),
     [](SipMessage& m) { EXPECT_EQ(m.header(h_RequestLine).uri().scheme(), "nobodyknowsthisscheme"); }},
    // 3.3.3
    {"novelsc",
     wire("OPTIONS soap.beep://192.0.2.103:3002 SIP/2.0\n"
          "To: sip:user@example.com\n"
          "From: sip:caller@example.net;tag=384\n"
          "Max-Forwards: 3\n"
          "Call-ID: novelsc.asdfasser0q239nwsdfasdkl34\n"
          "CSeq: 3923423 OPTIONS\n"
          "Via: SIP/2.0/TCP host9.example.com;branch=z9hG4bKkdjuw39234\n"
          "Content-Length: 0\n"
          "\n"),
     [](SipMessage& m) {
       EXPECT_EQ(m.header(h_RequestLine).uri().scheme(), "soap.beep");
       EXPECT_EQ(m.header(h_RequestLine).uri().opaque(), "//192.0.2.103:3002");
     }},
    // 3.3.4: URIs of unknown schemes in To, From and Contact; what to answer is the registrar's.
    {"unksm2",
     wire("REGISTER sip:example.com SIP/2.0\n"
          "To: isbn:2983792873\n"
          "From: <http://www.example.com>;tag=3234233\n"
          "Call-ID: unksm2.daksdj@hyphenated-host.example.com\n"
          "CSeq: 234902 REGISTER\n"
          "Max-Forwards: 70\n"
          "Via: SIP/2.0/UDP 192.0.2.21:5060;branch=z9hG4bKkdjuw\n"
          "Contact: <name:John_Smith>\n"
          "l: 0\n"
          "\n"),
     [](SipMessage& m) {
       EXPECT_EQ(m.header(h_To).uri().scheme(), "isbn");
       EXPECT_EQ(m.header(h_From).uri().scheme(), "http");
       EXPECT_EQ(m.header(h_Contacts).front().uri().scheme(), "name");
     }},
    // 3.3.5
    {"bext01",
     wire("OPTIONS sip:user@example.com SIP/2.0\n"
          "To: sip:j_user@example.com\n"
          "From: sip:caller@example.net;tag=242etr\n"
          "Max-Forwards: 6\n"
          "Call-ID: bext01.0ha0isndaksdj\n"
          "Require: nothingSupportsThis, nothingSupportsThisEither\n"
          "Proxy-Require: noProxiesSupportThis, norDoAnyProxiesSupportThis\n"
          "CSeq: 8 OPTIONS\n"
          "Via: SIP/2.0/TLS fold-and-staple.example.com;branch=z9hG4bKkdjuw\n"
          "Content-Length: 0\n"
          "\n"),
     [](SipMessage& m) {
       ASSERT_EQ(m.header(h_Requires).size(), 2u);
       EXPECT_EQ(m.header(h_Requires).back().value(), "nothingSupportsThisEither");
       EXPECT_EQ(m.header(h_ProxyRequires).front().value(), "noProxiesSupportThis");
     }},
    // 3.3.6: a body of a type nobody knows; the application answers 415.
    {"invut",
     wire("INVITE sip:user@example.com SIP/2.0\n"
          "Contact: <sip:caller@host5.example.net>\n"
          "To: sip:j.user@example.com\n"
          "From: sip:caller@example.net;tag=8392034\n"
          "Max-Forwards: 70\n"
          "Call-ID: invut.0ha0isndaksdjadsfij34n23d\n"
          "CSeq: 235448 INVITE\n"
          "Via: SIP/2.0/UDP somehost.example.com;branch=z9hG4bKkdjuw\n"
          "Content-Type: application/unknownformat\n"
          "Content-Length: 40\n"
          "\n"
          "<audio>\n"
          " <pcmu port=\"443\"/>\n"
          "</audio>\n"),
     [](SipMessage& m) {
       EXPECT_EQ(m.header(h_ContentType).subType(), "unknownformat");
       EXPECT_EQ(m.getBody().size(), 40u);
     }},
    // 3.3.7
    {"regaut01",
     wire("REGISTER sip:example.com SIP/2.0\n"
          "To: sip:j.user@example.com\n"
          "From: sip:j.user@example.com;tag=87321hj23128\n"
          "Max-Forwards: 8\n"
          "Call-ID: regaut01.0ha0isndaksdj\n"
          "CSeq: 9338 REGISTER\n"
          "Via: SIP/2.0/TCP 192.0.2.253;branch=z9hG4bKkdjuw\n"
          "Authorization: NoOneKnowsThisScheme opaque-data=here\n"
          "Content-Length:0\n"
          "\n"),
     [](SipMessage& m) {
       auto& a = m.header(h_Authorizations).front();
       EXPECT_EQ(a.scheme(), "NoOneKnowsThisScheme");
       EXPECT_EQ(a.param("opaque-data"), "here");
     }},
    // 3.3.10: a second Via sent to the broadcast address; the response is handled as any other.
    {"bcast",
     wire("SIP/2.0 200 OK\n"
          "Via: SIP/2.0/UDP 192.0.2.198;branch=z9hG4bK1324923\n"
          "Via: SIP/2.0/UDP 255.255.255.255;branch=z9hG4bK1saber23\n"
          "Call-ID: bcast.0384840201234ksdfak3j2erwedfsASdf\n"
          "CSeq: 35 INVITE\n"
          "From: sip:user@example.com;tag=11141343\n"
          "To: sip:user@example.edu;tag=2229\n"
          "Content-Length: 154\n"
          "Content-Type: application/sdp\n"
          "Contact: <sip:user@host28.example.com>\n"
          "\n" + Sdp("192.0.2.198")),
     [](SipMessage& m) {
       ASSERT_EQ(m.header(h_Vias).size(), 2u);
       EXPECT_EQ(m.header(h_Vias)[1].sentHost(), "255.255.255.255");
     }},
    // 3.3.11
    {"zeromf",
     wire("OPTIONS sip:user@example.com SIP/2.0\n"
          "To: sip:user@example.com\n"
          "From: sip:caller@example.net;tag=3ghsd41\n"
          "Call-ID: zeromf.jfasdlfnm2o2l43r5u0asdfas\n"
          "CSeq: 39234321 OPTIONS\n"
          "Via: SIP/2.0/UDP host1.example.com;branch=z9hG4bKkdjuw2349i\n"
          "Max-Forwards: 0\n"
          "Content-Length: 0\n"
          "\n"),
     [](SipMessage& m) { EXPECT_EQ(m.header(h_MaxForwards).value(), 0u); }},
    // 3.3.12
    {"cparam01",
     wire("REGISTER sip:example.com SIP/2.0\n"
          "Via: SIP/2.0/UDP saturn.example.com:5060;branch=z9hG4bKkdjuw\n"
          "Max-Forwards: 70\n"
          "From: sip:watson@example.com;tag=DkfVgjkrtMwaerKKpe\n"
          "To: sip:watson@example.com\n"
          "Call-ID: cparam01.70710@saturn.example.com\n"
          "CSeq: 2 REGISTER\n"
          "Contact: sip:+19725552222@gw1.example.net;unknownparam\n"
          "l: 0\n"
          "\n"),
     [](SipMessage& m) {
       auto& c = m.header(h_Contacts).front();
       EXPECT_TRUE(c.exists("unknownparam"));
       EXPECT_FALSE(c.uri().exists("unknownparam"));
       EXPECT_EQ(m.header(h_Vias).front().sentPort(), 5060);
     }},
    // 3.3.13
    {"cparam02",
     wire("REGISTER sip:example.com SIP/2.0\n"
          "Via: SIP/2.0/UDP saturn.example.com:5060;branch=z9hG4bKkdjuw\n"
          "Max-Forwards: 70\n"
          "From: sip:watson@example.com;tag=838293\n"
          "To: sip:watson@example.com\n"
          "Call-ID: cparam02.70710@saturn.example.com\n"
          "CSeq: 3 REGISTER\n"
          "Contact: <sip:+19725552222@gw1.example.net;unknownparam>\n"
          "l: 0\n"
          "\n"),
     [](SipMessage& m) {
       auto& c = m.header(h_Contacts).front();
       EXPECT_FALSE(c.exists("unknownparam"));
       EXPECT_TRUE(c.uri().exists("unknownparam"));
     }},
    // 3.3.14: the registrar keeps the Contact's escaped header as it is.
    {"regescrt",
     wire("REGISTER sip:example.com SIP/2.0\n"
          "To: sip:user@example.com\n"
          "From: sip:user@example.com;tag=8\n"
          "Max-Forwards: 70\n"
          "Call-ID: regescrt.k345asrl3fdbv@192.0.2.1\n"
          "CSeq: 14398234 REGISTER\n"
          "Via: SIP/2.0/UDP host5.example.com;branch=z9hG4bKkdjuw\n"
          "M: <sip:user@example.com?Route=%3Csip:sip.example.com%3E>\n"
          "L:0\n"
          "\n"),
     [](SipMessage& m) { EXPECT_EQ(m.header(h_Contacts).front().uri().embedded(), "Route=%3Csip:sip.example.com%3E"); }},
    // 3.3.15: an Accept without SDP; the application answers 406.
    {"sdp01",
     wire("INVITE sip:user@example.com SIP/2.0\n"
          "To: sip:j_user@example.com\n"
          "Contact: <sip:caller@host15.example.net>\n"
          "From: sip:caller@example.net;tag=234\n"
          "Max-Forwards: 5\n"
          "Call-ID: sdp01.ndaksdj9342dasdd\n"
          "Accept: text/nobodyKnowsThis\n"
          "CSeq: 8 INVITE\n"
          "Via: SIP/2.0/UDP 192.0.2.15;branch=z9hG4bKkdjuw\n"
          "Content-Length: 152\n"
          "Content-Type: application/sdp\n"
          "\n" + Sdp("192.0.2.15")),
     [](SipMessage& m) { EXPECT_EQ(m.header(h_Accepts).front().subType(), "nobodyKnowsThis"); }},
    // 3.4.1: RFC 2543 syntax: no branch, no From tag, no Max-Forwards, no Content-Length.
    {"inv2543", wire(sipstack::test::kInv2543),
     [](SipMessage& m) {
       EXPECT_FALSE(m.header(h_Vias).front().hasBranch());
       EXPECT_FALSE(m.header(h_From).exists(p_tag));
       EXPECT_FALSE(m.exists(h_MaxForwards));
       EXPECT_EQ(m.header(h_RecordRoutes).front().uri().param(p_maddr), "ss1.example.com");
       EXPECT_EQ(m.getBody().size(), 105u);  // the rest of the datagram
     }},
};

struct InvalidCase {
  const char* name;
  std::string wire;
  int code;  // the answer; 0 for a response, which is dropped unanswered
};

inline const InvalidCase kInvalid[] = {
    // 3.1.2.1
    {"badinv01",
     wire("INVITE sip:user@example.com SIP/2.0\n"
          "To: sip:j.user@example.com\n"
          "From: sip:caller@example.net;tag=134161461246\n"
          "Max-Forwards: 7\n"
          "Call-ID: badinv01.0ha0isndaksdjasdf3234nas\n"
          "CSeq: 8 INVITE\n"
          "Via: SIP/2.0/UDP 192.0.2.15;;,;,,\n"
          "Contact: \"Joe\" <sip:joe@example.org>;;;;\n"
          "Content-Length: 152\n"
          "Content-Type: application/sdp\n"
          "\n" + Sdp("192.0.2.15")),
     400},
    // 3.1.2.2
    {"clerr",
     wire("INVITE sip:user@example.com SIP/2.0\n"
          "Max-Forwards: 80\n"
          "To: sip:j.user@example.com\n"
          "From: sip:caller@example.net;tag=93942939o2\n"
          "Contact: <sip:caller@hungry.example.net>\n"
          "Call-ID: clerr.0ha0isndaksdjweiafasdk3\n"
          "CSeq: 8 INVITE\n"
          "Via: SIP/2.0/UDP host5.example.com;branch=z9hG4bK-39234-23523\n"
          "Content-Type: application/sdp\n"
          "Content-Length: 9999\n"
          "\n" + Sdp("192.0.2.155")),
     400},
    // 3.1.2.3
    {"ncl",
     wire("INVITE sip:user@example.com SIP/2.0\n"
          "Max-Forwards: 254\n"
          "To: sip:j.user@example.com\n"
          "From: sip:caller@example.net;tag=32394234\n"
          "Call-ID: ncl.0ha0isndaksdj2193423r542w35\n"
          "CSeq: 0 INVITE\n"
          "Via: SIP/2.0/UDP 192.0.2.53;branch=z9hG4bKkdjuw\n"
          "Contact: <sip:caller@example53.example.net>\n"
          "Content-Type: application/sdp\n"
          "Content-Length: -999\n"
          "\n" + Sdp("192.0.2.53")),
     400},
    // 3.1.2.4
    {"scalar02",
     wire("REGISTER sip:example.com SIP/2.0\n"
          "Via: SIP/2.0/TCP host129.example.com;branch=z9hG4bK342sdfoi3\n"
          "To: <sip:user@example.com>\n"
          "From: <sip:user@example.com>;tag=239232jh3\n"
          "CSeq: 36893488147419103232 REGISTER\n"
          "Call-ID: scalar02.23o0pd9vanlq3wnrlnewofjas9ui32\n"
          "Max-Forwards: 300\n"
          "Expires: 1" + Repeat("0", 40) + "\n"
          "Contact: <sip:user@host129.example.com>\n"
          "  ;expires=280297596632815\n"
          "Content-Length: 0\n"
          "\n"),
     400},
    // 3.1.2.5: a response nobody answers; it is dropped.
    {"scalarlg",
     wire("SIP/2.0 503 Service Unavailable\n"
          "Via: SIP/2.0/TCP host129.example.com;branch=z9hG4bKzzxdiwo34sw;received=192.0.2.129\n"
          "To: <sip:user@example.com>\n"
          "From: <sip:other@example.net>;tag=2easdjfejw\n"
          "CSeq: 9292394834772304023312 OPTIONS\n"
          "Call-ID: scalarlg.noase0of0234hn2qofoaf0232aewf2394r\n"
          "Retry-After: 949302838503028349304023988\n"
          "Warning: 1812 overture \"In Progress\"\n"
          "Content-Length: 0\n"
          "\n"),
     0},
    // 3.1.2.6
    {"quotbal",
     wire("INVITE sip:user@example.com SIP/2.0\n"
          "To: \"Mr. J. User <sip:j.user@example.com>\n"
          "From: sip:caller@example.net;tag=93334\n"
          "Max-Forwards: 10\n"
          "Call-ID: quotbal.aksdj\n"
          "Contact: <sip:caller@host59.example.net>\n"
          "CSeq: 8 INVITE\n"
          "Via: SIP/2.0/UDP 192.0.2.59:5050;branch=z9hG4bKkdjuw39234\n"
          "Content-Type: application/sdp\n"
          "Content-Length: 152\n"
          "\n" + Sdp("192.0.2.15")),
     400},
    // 3.1.2.7
    {"ltgtruri",
     wire("INVITE <sip:user@example.com> SIP/2.0\n"
          "To: sip:user@example.com\n"
          "From: sip:caller@example.net;tag=39291\n"
          "Max-Forwards: 23\n"
          "Call-ID: ltgtruri.1@192.0.2.5\n"
          "CSeq: 1 INVITE\n"
          "Via: SIP/2.0/UDP 192.0.2.5\n"
          "Contact: <sip:caller@host5.example.net>\n"
          "Content-Type: application/sdp\n"
          "Content-Length: 159\n"
          "\n" + Sdp("192.0.2.5", "3149328700 0")),
     400},
    // 3.1.2.8
    {"lwsruri",
     wire("INVITE sip:user@example.com; lr SIP/2.0\n"
          "To: sip:user@example.com;tag=3xfe-9921883-z9f\n"
          "From: sip:caller@example.net;tag=231413434\n"
          "Max-Forwards: 5\n"
          "Call-ID: lwsruri.asdfasdoeoi2323-asdfwrn23-asd834rk423\n"
          "CSeq: 2130706432 INVITE\n"
          "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKkdjuw2395\n"
          "Contact: <sip:caller@host1.example.net>\n"
          "Content-Type: application/sdp\n"
          "Content-Length: 159\n"
          "\n" + Sdp("192.0.2.1", "3149328700 0")),
     400},
    // 3.1.2.9
    {"lwsstart",
     wire("INVITE  sip:user@example.com  SIP/2.0\n"
          "Max-Forwards: 8\n"
          "To: sip:user@example.com\n"
          "From: sip:caller@example.net;tag=8814\n"
          "Call-ID: lwsstart.dfknq234oi243099adsdfnawe3@example.com\n"
          "CSeq: 1893884 INVITE\n"
          "Via: SIP/2.0/UDP host1.example.com;branch=z9hG4bKkdjuw3923\n"
          "Contact: <sip:caller@host1.example.net>\n"
          "Content-Type: application/sdp\n"
          "Content-Length: 150\n"
          "\n" + Sdp("192.0.2.1")),
     400},
    // 3.1.2.10: two blanks after the version.
    {"trws",
     wire("OPTIONS sip:remote-target@example.com SIP/2.0  \n"
          "Via: SIP/2.0/TCP host1.examle.com;branch=z9hG4bK299342093\n"
          "To: <sip:remote-target@example.com>\n"
          "From: <sip:local-resource@example.com>;tag=329429089\n"
          "Call-ID: trws.oicu34958239neffasdhr2345r\n"
          "Accept: application/sdp\n"
          "CSeq: 238923 OPTIONS\n"
          "Max-Forwards: 70\n"
          "Content-Length: 0\n"
          "\n"),
     400},
    // 3.1.2.11
    {"escruri",
     wire("INVITE sip:user@example.com?Route=%3Csip:example.com%3E SIP/2.0\n"
          "To: sip:user@example.com\n"
          "From: sip:caller@example.net;tag=341518\n"
          "Max-Forwards: 7\n"
          "Contact: <sip:caller@host39923.example.net>\n"
          "Call-ID: escruri.23940-asdfhj-aje3br-234q098w-fawerh2q-h4n5\n"
          "CSeq: 149209342 INVITE\n"
          "Via: SIP/2.0/UDP host-of-the-hour.example.com;branch=z9hG4bKkdjuw\n"
          "Content-Type: application/sdp\n"
          "Content-Length: 150\n"
          "\n" + Sdp("192.0.2.1")),
     400},
    // 3.1.2.12
    {"baddate",
     wire("INVITE sip:user@example.com SIP/2.0\n"
          "To: sip:user@example.com\n"
          "From: sip:caller@example.net;tag=2234923\n"
          "Max-Forwards: 70\n"
          "Call-ID: baddate.239423mnsadf3j23lj42--sedfnm234\n"
          "CSeq: 1392934 INVITE\n"
          "Via: SIP/2.0/UDP host.example.com;branch=z9hG4bKkdjuw\n"
          "Date: Fri, 01 Jan 2010 16:00:00 EST\n"
          "Contact: <sip:caller@host5.example.net>\n"
          "Content-Type: application/sdp\n"
          "Content-Length: 150\n"
          "\n" + Sdp("192.0.2.5")),
     400},
    // 3.1.2.13
    {"regbadct",
     wire("REGISTER sip:example.com SIP/2.0\n"
          "To: sip:user@example.com\n"
          "From: sip:user@example.com;tag=998332\n"
          "Max-Forwards: 70\n"
          "Call-ID: regbadct.k345asrl3fdbv@10.0.0.1\n"
          "CSeq: 1 REGISTER\n"
          "Via: SIP/2.0/UDP 135.180.130.133:5060;branch=z9hG4bKkdjuw\n"
          "Contact: sip:user@example.com?Route=%3Csip:sip.example.com%3E\n"
          "l: 0\n"
          "\n"),
     400},
    // 3.1.2.14
    {"badaspec",
     wire("OPTIONS sip:user@example.org SIP/2.0\n"
          "Via: SIP/2.0/UDP host4.example.com:5060;branch=z9hG4bKkdju43234\n"
          "Max-Forwards: 70\n"
          "From: \"Bell, Alexander\" <sip:a.g.bell@example.com>;tag=433423\n"
          "To: \"Watson, Thomas\" < sip:t.watson@example.org >\n"
          "Call-ID: badaspec.sdf0234n2nds0a099u23h3hnnw009cdkne3\n"
          "Accept: application/sdp\n"
          "CSeq: 3923239 OPTIONS\n"
          "l: 0\n"
          "\n"),
     400},
    // 3.1.2.15
    {"baddn",
     wire("OPTIONS sip:t.watson@example.org SIP/2.0\n"
          "Via:     SIP/2.0/UDP c.example.com:5060;branch=z9hG4bKkdjuw\n"
          "Max-Forwards:      70\n"
          "From:    Bell, Alexander <sip:a.g.bell@example.com>;tag=43\n"
          "To:      Watson, Thomas <sip:t.watson@example.org>\n"
          "Call-ID: baddn.31415@c.example.com\n"
          "Accept: application/sdp\n"
          "CSeq:    3923239 OPTIONS\n"
          "l: 0\n"
          "\n"),
     400},
    // 3.1.2.16
    {"badvers",
     wire("OPTIONS sip:t.watson@example.org SIP/7.0\n"
          "Via:     SIP/7.0/UDP c.example.com;branch=z9hG4bKkdjuw\n"
          "Max-Forwards:     70\n"
          "From:    A. Bell <sip:a.g.bell@example.com>;tag=qweoiqpe\n"
          "To:      T. Watson <sip:t.watson@example.org>\n"
          "Call-ID: badvers.31417@c.example.com\n"
          "CSeq:    1 OPTIONS\n"
          "l: 0\n"
          "\n"),
     505},
    // 3.1.2.17
    {"mismatch01",
     wire("OPTIONS sip:user@example.com SIP/2.0\n"
          "To: sip:j.user@example.com\n"
          "From: sip:caller@example.net;tag=34525\n"
          "Max-Forwards: 6\n"
          "Call-ID: mismatch01.dj0234sxdfl3\n"
          "CSeq: 8 INVITE\n"
          "Via: SIP/2.0/UDP host.example.com;branch=z9hG4bKkdjuw\n"
          "l: 0\n"
          "\n"),
     400},
    // 3.1.2.18
    {"mismatch02",
     wire("NEWMETHOD sip:user@example.com SIP/2.0\n"
          "To: sip:j.user@example.com\n"
          "From: sip:caller@example.net;tag=34525\n"
          "Max-Forwards: 6\n"
          "Call-ID: mismatch02.dj0234sxdfl3\n"
          "CSeq: 8 INVITE\n"
          "Contact: <sip:caller@host.example.net>\n"
          "Via: SIP/2.0/UDP host.example.net;branch=z9hG4bKkdjuw\n"
          "Content-Type: application/sdp\n"
          "l: 138\n"
          "\n"
          "v=0\n"
          "o=mhandley 29739 7272939 IN IP4 192.0.2.1\n"
          "c=IN IP4 192.0.2.1\n"
          "m=audio 49217 RTP/AVP 0 12\n"
          "m=video 3227 RTP/AVP 31\n"
          "a=rtpmap:31 LPC\n"),
     400},
    // 3.1.2.19: a response nobody answers; it is dropped.
    {"bigcode",
     wire("SIP/2.0 4294967301 better not break the receiver\n"
          "Via: SIP/2.0/UDP 192.0.2.105;branch=z9hG4bK2398ndaoe\n"
          "Call-ID: bigcode.asdof3uj203asdnf3429uasdhfas3ehjasdfas9i\n"
          "CSeq: 353494 INVITE\n"
          "From: <sip:user@example.com>;tag=39ansfi3\n"
          "To: <sip:user@example.edu>;tag=902jndnke3\n"
          "Content-Length: 0\n"
          "Contact: <sip:user@host105.example.com>\n"
          "\n"),
     0},
    // 3.3.1
    {"insuf",
     wire("INVITE sip:user@example.com SIP/2.0\n"
          "CSeq: 193942 INVITE\n"
          "Via: SIP/2.0/UDP 192.0.2.95;branch=z9hG4bKkdj.insuf\n"
          "Content-Type: application/sdp\n"
          "l: 152\n"
          "\n" + Sdp("192.0.2.95")),
     400},
    // 3.3.8
    {"multi01",
     wire("INVITE sip:user@company.com SIP/2.0\n"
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
          "l: 154\n"
          "Contact: <sip:caller@host36.example.net>\n"
          "Max-Forwards: 5\n"
          "\n" + Sdp("192.0.2.25")),
     400},
    // 3.3.9
    {"mcl01",
     wire("OPTIONS sip:user@example.com SIP/2.0\n"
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
          "There's no way to know how many octets are supposed to be here.\n"),
     400},
};

}  // namespace sipstack::test
