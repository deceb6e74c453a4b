// The real server with its SIP endpoint on 127.0.0.1: it answers sipsak's OPTIONS with its
// capabilities, refuses the methods it does not serve, and does not start when its port is taken;
// its calls: a malformed INVITE is refused, a registered phone's call rings and can be cancelled.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <algorithm>
#include <vector>
#include <sys/socket.h>

#include "ServerTestSupport.h"
#include "SipTestSupport.h"

namespace {

using namespace e2e;
using namespace servertest;
using siptest::HeaderOf;
using siptest::StatusLine;

// A phone on a UDP port of its own that registers as `user` and answers digest challenges.
class Phone : public siptest::UdpPeer {
public:
  explicit Phone(std::string user, std::string password) : user(std::move(user)), password(std::move(password)) {}

  // The port is the one the UdpPeer base holds, so requests the server sends to this Contact
  // arrive at the socket the test reads from; bob's INVITE comes in this way.
  std::string Contact() const { return "<sip:" + user + "@127.0.0.1:" + std::to_string(port) + ">"; }
  // The header block is left open, without Content-Length and the closing blank line: each caller
  // appends its own headers and ends the message. The From tag depends on the user alone, so
  // INVITE, ACK and CANCEL of one call agree in it, while CSeq number, branch and To are the
  // caller's to match.
  std::string Headers(const std::string& method, const std::string& uri, const std::string& callId, int cseq,
                      const std::string& branch, const std::string& to) const {
    return method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) + ";branch=" + branch +
           "\r\nFrom: <sip:" + user + "@tarvo.local>;tag=" + user + "tag\r\nTo: " + to + "\r\nCall-ID: " + callId +
           "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContact: " + Contact() +
           "\r\nMax-Forwards: 70\r\n";
  }
  // REGISTER, and once more with credentials when challenged; the final status line.
  std::string Register(int server) {
    // The digest covers the request URI, so this one string has to serve both the request line and
    // DigestAnswer.
    const std::string uri = "sip:tarvo.local";
    const std::string to = "<sip:" + user + "@tarvo.local>";
    Send(server, Headers("REGISTER", uri, user + "-reg", 1, "z9hG4bK-r1" + user, to) +
                     "Expires: 300\r\nContent-Length: 0\r\n\r\n");
    std::string answer = ReceiveFinal();
    if (StatusLine(answer).find(" 401 ") == std::string::npos) return StatusLine(answer);
    // The second try keeps the Call-ID but takes CSeq 2 and another branch, which makes it a new
    // transaction; with the old branch the server could take it for a retransmission of the first.
    Send(server, Headers("REGISTER", uri, user + "-reg", 2, "z9hG4bK-r2" + user, to) + "Authorization: " +
                     siptest::DigestAnswer(HeaderOf(answer, "WWW-Authenticate"), user, password, uri) +
                     "\r\nExpires: 300\r\nContent-Length: 0\r\n\r\n");
    return StatusLine(ReceiveFinal());
  }
  // The next message that is not a 100.
  std::string ReceiveFinal(int ms = 5000) {
    // Each Receive gets the full `ms`, so a 100 starts the wait anew. An empty message ends the
    // loop, and provisional answers other than 100 are returned too: the call test gets its 180
    // from here.
    for (;;) {
      std::string m = Receive(ms);
      if (m.empty() || m.rfind("SIP/2.0 100 ", 0) != 0) return m;
    }
  }
  std::string user, password;
};

class ServerSip : public RunningServer {};

TEST_F(ServerSip, AnswersOptionsAndRefusesMethodsItDoesNotServe) {
  StartServer();

  const std::string answer = siptest::CommandOutput("sipsak -vv -s sip:x@127.0.0.1:" + std::to_string(port) + " 2>&1");
  // Cuts off what sipsak prints before the reply. When the status line is absent the cut starts at
  // 0, because substr with npos would throw; the next check then fails and shows the whole output.
  const std::string reply = answer.substr(answer.find("SIP/2.0 200 OK") == std::string::npos ? 0 : answer.find("SIP/2.0 200 OK"));
  EXPECT_EQ(reply.rfind("SIP/2.0 200 OK", 0), 0u) << answer;
  EXPECT_NE(reply.find("Accept: application/sdp"), std::string::npos) << answer;
  EXPECT_NE(reply.find("Allow: REGISTER, INVITE, ACK, CANCEL, BYE, NOTIFY, REFER, OPTIONS, INFO, SUBSCRIBE, UPDATE"),
            std::string::npos)
      << answer;
  // The product, not the build: its version only where a setting asks for it.
  EXPECT_NE(reply.find("User-Agent: TarvoSrv-tarvosrv\r\n"), std::string::npos) << answer;

  siptest::UdpPeer peer;
  for (const char* method : {"PUBLISH", "PRACK", "SERVICE"}) {
    peer.Send(port, peer.Request(method, port));
    const std::string refused = peer.Receive(5000);
    EXPECT_EQ(StatusLine(refused), "SIP/2.0 405 Method Not Allowed") << method;
    EXPECT_FALSE(HeaderOf(refused, "Allow").empty()) << method;
  }
}

TEST_F(ServerSip, ATakenPortEndsTheStartUp) {
  // The port is bound before the server starts and held until it has exited, so the server's own
  // bind must fail.
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  server = Spawn({kBin + "/tarvosrv"}, (home / "stderr.txt").string());
  EXPECT_EQ(WaitExit(server, std::chrono::seconds(60)), 1) << Trace();
  server = -1;
  ::close(holder);
  const std::string trace = Trace();
  EXPECT_NE(trace.find("() Could not add UDP transport for remote SIP endpoint!"), std::string::npos) << trace;
  EXPECT_NE(trace.find("() Could not initialize SIP protocol"), std::string::npos) << trace;
}

TEST_F(ServerSip, AnInviteWithoutFromIsRefused400) {
  StartServer();
  siptest::UdpPeer phone;
  std::string invite = phone.Request("INVITE", port, "Contact: <sip:x@127.0.0.1:" + std::to_string(phone.port) + ">\r\n");
  const size_t from = invite.find("From: ");
  // Erases from the start of the line up to and including its CRLF: with the header at 100 and its
  // CRLF at 130, 130 + 2 - 100 = 32 characters go, and no blank line is left that would end the
  // headers early.
  invite.erase(from, invite.find("\r\n", from) + 2 - from);
  phone.Send(port, invite);
  EXPECT_EQ(StatusLine(phone.Receive(5000)).substr(0, 12), "SIP/2.0 400 ");
}

TEST_F(ServerSip, ARegisteredPhonesCallRingsAndACancelGets200And487) {
  StartServer();
  Phone alice("alice", "alice-demo-pw"), bob("bob", "bob-demo-pw");
  ASSERT_NE(alice.Register(port).find(" 200 "), std::string::npos) << Trace();
  ASSERT_NE(bob.Register(port).find(" 200 "), std::string::npos) << Trace();
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
  const std::string uri = "sip:202@127.0.0.1:" + std::to_string(port);
  const std::string callee = "<sip:202@tarvo.local;user=phone>";
  const std::string body = "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  // The call is challenged first, and goes on with alice's password.
  alice.Send(port, alice.Headers("INVITE", uri, "alice-call", 1, "z9hG4bK-inv0", callee) + body);
  const std::string challenge = alice.ReceiveFinal(5000);
  ASSERT_EQ(StatusLine(challenge).substr(0, 12), "SIP/2.0 407 ") << challenge;
  // The ACK of a refusal belongs to the INVITE's transaction: same branch and CSeq number 1, and
  // the To of the 407 with the server's tag.
  alice.Send(port, alice.Headers("ACK", uri, "alice-call", 1, "z9hG4bK-inv0", HeaderOf(challenge, "To")) +
                       "Content-Length: 0\r\n\r\n");
  alice.Send(port, alice.Headers("INVITE", uri, "alice-call", 2, "z9hG4bK-inv", callee) + "Proxy-Authorization: " +
                       siptest::DigestAnswer(HeaderOf(challenge, "Proxy-Authenticate"), "alice", alice.password, uri, 1,
                                             "INVITE") +
                       "\r\n" + body);
  EXPECT_EQ(StatusLine(alice.Receive(5000)).substr(0, 12), "SIP/2.0 100 ");
  // bob's phone rings.
  const std::string ring = bob.Receive(10000);
  ASSERT_EQ(ring.rfind("INVITE ", 0), 0u) << ring;
  const std::string via = HeaderOf(ring, "Via"), from = HeaderOf(ring, "From"), to = HeaderOf(ring, "To");
  const std::string callId = HeaderOf(ring, "Call-ID"), cseq = HeaderOf(ring, "CSeq");
  // The answer repeats the Via, From, Call-ID and CSeq bob received, by which the server finds its
  // INVITE; bob adds only his tag to the To.
  bob.Send(port, "SIP/2.0 180 Ringing\r\nVia: " + via + "\r\nFrom: " + from + "\r\nTo: " + to +
                     ";tag=bobring\r\nCall-ID: " + callId + "\r\nCSeq: " + cseq + "\r\nContact: " + bob.Contact() +
                     "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(StatusLine(alice.ReceiveFinal(10000)).substr(0, 12), "SIP/2.0 180 ");
  // A CANCEL finds its INVITE by the branch and CSeq number, so both repeat the second INVITE's,
  // z9hG4bK-inv and 2.
  alice.Send(port, alice.Headers("CANCEL", uri, "alice-call", 2, "z9hG4bK-inv", callee) +
                       "Content-Length: 0\r\n\r\n");
  std::vector<std::string> answers;
  for (int i = 0; i < 2; ++i) answers.push_back(StatusLine(alice.ReceiveFinal(5000)).substr(0, 12));
  // The 200 answers the CANCEL and the 487 the INVITE; they may arrive in either order, so they
  // are sorted before the comparison.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"SIP/2.0 200 ", "SIP/2.0 487 "}));
  // The ringing phone hears the CANCEL.
  EXPECT_EQ(bob.Receive(10000).rfind("CANCEL ", 0), 0u);
}

}  // namespace
