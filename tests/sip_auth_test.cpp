// What the running server asks of a phone before it takes its calls, subscriptions and registrations,
// as a stranger on the phone's own host or elsewhere meets it: calls and subscriptions of a
// registered phone are challenged (407) and refused without the password, whatever the credentials
// look like; subscriptions of every package meet the same bounds; a SUBSCRIBE's Contact must be its
// sender; a REGISTER tells nobody which names exist, nor how many challenges the server made; and a
// guesser cannot lock a user out of the address his phone used before a restart.
#include <gtest/gtest.h>

#include <set>

#include "PhoneTestSupport.h"
#include "RobustnessSupport.h"
#include "ServerTestSupport.h"

namespace {

using namespace e2e;
using namespace servertest;

// One phone: a UDP socket on a loopback address that sends requests as `user`.
class RawPhone {
public:
  RawPhone(std::string user, std::string address = "127.0.0.1")
      : user(std::move(user)), address(std::move(address)), socket(0, this->address.c_str()) {}

  std::string Contact() const { return "<sip:" + user + "@" + address + ":" + std::to_string(socket.Port()) + ">"; }
  // A request from this phone; `extra` are further header lines, each ending in CRLF.
  std::string Request(const std::string& method, const std::string& uri, const std::string& to, const std::string& callId,
                      int cseq, const std::string& extra = "", const std::string& body = "") const {
    return method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + address + ":" + std::to_string(socket.Port()) +
           ";branch=z9hG4bK" + callId + "-" + std::to_string(cseq) + "\r\nFrom: <sip:" + user +
           "@tarvo.local>;tag=" + user + "-tag\r\nTo: " + to + "\r\nCall-ID: " + callId + "\r\nCSeq: " +
           std::to_string(cseq) + " " + method + "\r\nMax-Forwards: 70\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // The next final response with this Call-ID, or "". Requests of the server on the way are left.
  std::string Final(const std::string& callId, int milliseconds = 5000) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end)
      if (std::optional<std::string> m = socket.Receive(50))
        if (StatusOf(*m) >= 200 && Header(*m, "Call-ID") == callId) return *m;
    return "";
  }
  std::string Register(int server, const std::string& callId, int cseq, const std::string& authorization = "") const {
    socket.Send(Request("REGISTER", "sip:tarvo.local", "<sip:" + user + "@tarvo.local>", callId, cseq,
                        "Contact: " + Contact() + "\r\nExpires: 300\r\n" +
                            (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n")),
                server);
    return Final(callId);
  }
  // REGISTER with digest; the final answer to the answered one.
  std::string RegisterWith(int server, const std::string& password) const {
    const std::string callId = user + "-reg-" + address + "-" + std::to_string(socket.Port());
    const std::string challenge = Register(server, callId, 1);
    if (StatusOf(challenge) != 401) return challenge;
    return Register(server, callId, 2,
                    Credentials(Header(challenge, "WWW-Authenticate"), user, password, "REGISTER", "sip:tarvo.local"));
  }

  std::string user, address;
  SipSocket socket;
};

const std::string kSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";

std::string Invite(const RawPhone& from, const std::string& callId, int cseq, const std::string& extra = "") {
  return from.Request("INVITE", "sip:202@tarvo.local", "<sip:202@tarvo.local>", callId, cseq,
                      "Contact: " + from.Contact() + "\r\n" + extra + "Content-Type: application/sdp\r\n", kSdp);
}

std::string Subscribe(const RawPhone& from, const std::string& callId, int cseq, const std::string& event,
                      const std::string& extra = "", const std::string& contact = "", const std::string& target = "202") {
  return from.Request("SUBSCRIBE", "sip:" + target + "@tarvo.local", "<sip:" + target + "@tarvo.local>", callId, cseq,
                      "Contact: " + (contact.empty() ? from.Contact() : contact) + "\r\nEvent: " + event +
                          "\r\nExpires: 300\r\n" + extra);
}

// Sends `request` (an INVITE, SUBSCRIBE or MESSAGE without credentials, CSeq 1) and acknowledges
// its answer when it is one to an INVITE; the final answer.
std::string SendFirst(const RawPhone& phone, int server, const std::string& request) {
  const std::string callId = Header(request, "Call-ID");
  phone.socket.Send(request, server);
  const std::string answer = phone.Final(callId);
  if (request.rfind("INVITE ", 0) == 0 && StatusOf(answer) >= 300)
    phone.socket.Send(phone.Request("ACK", "sip:202@tarvo.local", Header(answer, "To"), callId,
                                    std::stoi(Header(request, "CSeq"))),
                      server);
  return answer;
}

class SipAuthE2E : public RunningServer {
protected:
  void Registered(const RawPhone& phone, const std::string& password) {
    const std::string answer = phone.RegisterWith(port, password);
    ASSERT_EQ(StatusOf(answer), 200) << answer << Trace();
  }
};

// From another port of the host alice's phone registered from, an INVITE and a SUBSCRIBE in her name
// are challenged, and refused with a wrong password; with hers the SUBSCRIBE is taken, and the same
// nonce with the next count takes another one without a challenge.
TEST_F(SipAuthE2E, AStrangerOnAPhonesHostIsChallengedAndRefusedWithoutThePassword) {
  StartServer();
  RawPhone alice("alice"), bob("bob");
  Registered(alice, kAlice.password);
  Registered(bob, kBob.password);
  RawPhone stranger("alice");  // same host, a port that never registered
  const std::string uri = "sip:202@tarvo.local";

  for (const std::string method : {"INVITE", "SUBSCRIBE"}) {
    SCOPED_TRACE(method);
    auto make = [&](const std::string& callId, int cseq, const std::string& extra) {
      return method == "INVITE" ? Invite(stranger, callId, cseq, extra) : Subscribe(stranger, callId, cseq, "presence", extra);
    };
    const std::string challenge = SendFirst(stranger, port, make(method + "-1", 1, ""));
    ASSERT_EQ(StatusOf(challenge), 407) << challenge << Trace();
    const std::string proxy = Header(challenge, "Proxy-Authenticate");
    EXPECT_EQ(proxy.rfind("Digest ", 0), 0u) << proxy;
    EXPECT_EQ(ParamOf(proxy, "qop"), "auth") << proxy;
    // A guess: challenged afresh, never let through.
    const std::string guessed = SendFirst(
        stranger, port,
        make(method + "-1", 2, "Proxy-Authorization: " + Credentials(proxy, "alice", "guessed", method, uri) + "\r\n"));
    EXPECT_EQ(StatusOf(guessed), 407) << guessed;
    EXPECT_NE(ParamOf(Header(guessed, "Proxy-Authenticate"), "nonce"), ParamOf(proxy, "nonce"));
  }
  EXPECT_FALSE(bob.socket.Receive(500)) << "a request reached bob's phone";

  // alice's own phone with her password: one challenge, then the nonce's next count goes through.
  const std::string challenge = SendFirst(alice, port, Subscribe(alice, "alice-sub-1", 1, "presence"));
  ASSERT_EQ(StatusOf(challenge), 407) << challenge;
  const std::string proxy = Header(challenge, "Proxy-Authenticate");
  for (unsigned nc = 1; nc <= 2; ++nc) {
    const std::string callId = "alice-sub-" + std::to_string(nc);
    const std::string granted = SendFirst(
        alice, port,
        Subscribe(alice, callId, 2, "presence",
                  "Proxy-Authorization: " + Credentials(proxy, "alice", kAlice.password, "SUBSCRIBE", uri, nc) + "\r\n"));
    EXPECT_EQ(StatusOf(granted) / 100, 2) << nc << "\n" << granted << Trace();
  }
}

// Credentials of every odd shape on INVITE and SUBSCRIBE: a 4xx each, and the server serves on.
TEST_F(SipAuthE2E, MalformedCredentialsGetA4xxAndChangeNothing) {
  StartServer();
  RawPhone alice("alice");
  Registered(alice, kAlice.password);
  const std::string proxy =
      Header(SendFirst(alice, port, Subscribe(alice, "probe", 1, "presence")), "Proxy-Authenticate");
  ASSERT_FALSE(proxy.empty()) << Trace();
  const std::string good = Credentials(proxy, "alice", kAlice.password, "SUBSCRIBE", "sip:202@tarvo.local");
  auto without = [&](const std::string& name) {
    std::string c = good;
    const size_t at = c.find(" " + name + "=");
    const size_t end = c.find(',', at);
    return c.erase(at, (end == std::string::npos ? c.size() : end + 1) - at);
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no username", without("username")},
      {"no realm", without("realm")},
      {"no nonce", without("nonce")},
      {"no uri", without("uri")},
      {"no response", without("response")},
      {"no cnonce", without("cnonce")},
      {"no nc", without("nc")},
      {"bare scheme", "Digest"},
      {"other scheme", "Basic YWxpY2U6YWxpY2UtZGVtby1wdw=="},
      {"repeated username", good + ", username=\"bob\""},
      {"repeated response", good + ", response=\"00000000000000000000000000000000\""},
      {"oversized nonce", "Digest username=\"alice\", realm=\"" + ParamOf(proxy, "realm") + "\", nonce=\"" +
                              std::string(6000, 'a') + "\", uri=\"sip:202@tarvo.local\", response=\"" +
                              std::string(32, '0') + "\""},
      {"oversized username", "Digest username=\"" + std::string(6000, 'u') + "\", realm=\"" + ParamOf(proxy, "realm") +
                                 "\", nonce=\"" + ParamOf(proxy, "nonce") +
                                 "\", uri=\"sip:202@tarvo.local\", response=\"" + std::string(32, '0') + "\""},
      {"unterminated quote", "Digest username=\"alice, realm=x"},
  };
  int n = 0;
  for (const auto& [name, credentials] : cases)
    for (const std::string method : {"INVITE", "SUBSCRIBE"}) {
      SCOPED_TRACE(name + " on " + method);
      const std::string callId = "odd-" + std::to_string(++n);
      const std::string extra = "Proxy-Authorization: " + credentials + "\r\n";
      const std::string answer =
          SendFirst(alice, port, method == "INVITE" ? Invite(alice, callId, 1, extra) : Subscribe(alice, callId, 1, "presence", extra));
      EXPECT_EQ(StatusOf(answer) / 100, 4) << answer;
    }
  // Nothing was taken, and the phone still gets on with its password.
  EXPECT_EQ(CountOf(Trace(), "() SEND VkTCL IncomingCall("), 0u);
  const std::string retry = SendFirst(alice, port, Subscribe(alice, "after", 1, "presence"));
  ASSERT_EQ(StatusOf(retry), 407) << retry;
  const std::string granted = SendFirst(
      alice, port,
      Subscribe(alice, "after", 2, "presence",
                "Proxy-Authorization: " +
                    Credentials(Header(retry, "Proxy-Authenticate"), "alice", kAlice.password, "SUBSCRIBE", "sip:202@tarvo.local") +
                    "\r\n"));
  EXPECT_EQ(StatusOf(granted) / 100, 2) << granted << Trace();
}

class SipAuthBoundsE2E : public SipAuthE2E {
public:
  void SetUp() override {
    options = {{"SIPMaxSubscriptions", 300}};
    SipAuthE2E::SetUp();
  }
};

// 1,000 "x-tarvo" subscriptions of one device: no more are granted than its bound of any package
// (200), so that the server's bound of all subscriptions leaves room for another user's.
TEST_F(SipAuthBoundsE2E, OneDevicesTarvoSubscriptionsMeetTheBoundsOfEveryPackage) {
  StartServer();
  RawPhone alice("alice"), bob("bob");
  Registered(alice, kAlice.password);
  Registered(bob, kBob.password);
  const std::string uri = "sip:202@tarvo.local";
  const std::string proxy = Header(SendFirst(alice, port, Subscribe(alice, "x-0", 1, "x-tarvo")), "Proxy-Authenticate");
  ASSERT_FALSE(proxy.empty()) << Trace();
  int granted = 0, refused = 0;
  for (unsigned i = 1; i <= 1000; ++i) {
    const std::string callId = "x-" + std::to_string(i);
    alice.socket.Send(Subscribe(alice, callId, 1, "x-tarvo",
                                "Proxy-Authorization: " + Credentials(proxy, "alice", kAlice.password, "SUBSCRIBE", uri, i) +
                                    "\r\n"),
                      port);
    const int status = StatusOf(alice.Final(callId));
    granted += status / 100 == 2;
    refused += status == 503;
  }
  EXPECT_LE(granted, 200) << Trace().substr(0, 4000);
  EXPECT_GT(granted, 0);
  EXPECT_EQ(granted + refused, 1000);

  const std::string challenge = SendFirst(bob, port, Subscribe(bob, "bob-presence", 1, "presence", "", "", "201"));
  ASSERT_EQ(StatusOf(challenge), 407) << challenge;
  const std::string answer = SendFirst(
      bob, port,
      Subscribe(bob, "bob-presence", 2, "presence",
                "Proxy-Authorization: " + Credentials(Header(challenge, "Proxy-Authenticate"), "bob", kBob.password,
                                                      "SUBSCRIBE", "sip:201@tarvo.local") +
                    "\r\n",
                "", "201"));
  EXPECT_EQ(StatusOf(answer) / 100, 2) << answer;
}

// A SUBSCRIBE's Contact must name its sender: "localhost" from a phone at 127.0.0.2, another
// address, names that do not resolve or cannot be names; each refused with 400 and no NOTIFY sent.
TEST_F(SipAuthE2E, ASubscribeWhoseContactIsNotItsSenderIsRefused) {
  StartServer();
  RawPhone alice("alice", "127.0.0.2");
  Registered(alice, kAlice.password);
  const std::string uri = "sip:202@tarvo.local";
  const std::string proxy = Header(SendFirst(alice, port, Subscribe(alice, "c-0", 1, "presence")), "Proxy-Authenticate");
  ASSERT_FALSE(proxy.empty()) << Trace();
  const std::string silent = std::to_string(FreePort());
  const std::vector<std::string> contacts = {
      "<sip:alice@localhost:" + silent + ">", "<sip:alice@127.0.0.1:" + silent + ">",
      "<sip:alice@no-such-host.invalid:" + silent + ">", "<sip:alice@tarvo-unknown-name:" + silent + ">",
      "<sip:alice@" + std::string(300, 'a') + ":" + silent + ">", "<sip:alice@bad_name.example:" + silent + ">"};
  unsigned nc = 0;
  for (const std::string& contact : contacts) {
    SCOPED_TRACE(contact.substr(0, 80));
    const std::string callId = "c-" + std::to_string(++nc);
    const std::string answer = SendFirst(
        alice, port,
        Subscribe(alice, callId, 1, "presence",
                  "Proxy-Authorization: " + Credentials(proxy, "alice", kAlice.password, "SUBSCRIBE", uri, nc) + "\r\n",
                  contact));
    EXPECT_EQ(StatusOf(answer), 400) << answer;
  }
  EXPECT_EQ(CountOf(Trace(), "() SEND SIP NOTIFY"), 0u);
  // Its own address is taken.
  const std::string own = SendFirst(
      alice, port,
      Subscribe(alice, "c-own", 1, "presence",
                "Proxy-Authorization: " + Credentials(proxy, "alice", kAlice.password, "SUBSCRIBE", uri, ++nc) + "\r\n"));
  EXPECT_EQ(StatusOf(own) / 100, 2) << own << Trace();
}

// A NOTIFY to a port that reads nothing goes unanswered: that subscription ends, and for a while no
// new one is taken that would send there; the phone's own port still subscribes.
TEST_F(SipAuthE2E, ATargetThatNeverAnswersGetsNoNewSubscriptions) {
  StartServer();
  RawPhone alice("alice", "127.0.0.2");
  Registered(alice, kAlice.password);
  const SipSocket silent(0, "127.0.0.2");  // bound, never read
  const std::string contact = "<sip:alice@127.0.0.2:" + std::to_string(silent.Port()) + ">";
  const std::string uri = "sip:202@tarvo.local";
  const std::string proxy = Header(SendFirst(alice, port, Subscribe(alice, "s-0", 1, "presence")), "Proxy-Authenticate");
  ASSERT_FALSE(proxy.empty()) << Trace();
  auto subscribe = [&](const std::string& callId, unsigned nc, const std::string& to) {
    return StatusOf(SendFirst(
        alice, port,
        Subscribe(alice, callId, 1, "presence",
                  "Proxy-Authorization: " + Credentials(proxy, "alice", kAlice.password, "SUBSCRIBE", uri, nc) + "\r\n",
                  to)));
  };
  ASSERT_EQ(subscribe("s-1", 1, contact) / 100, 2) << Trace();
  // The NOTIFY's transaction gives up after 64 T1 (32 s).
  ASSERT_TRUE(WaitForTrace("() NOTIFY timed out (408)", 60)) << Trace();
  EXPECT_EQ(subscribe("s-2", 2, contact), 480);
  EXPECT_EQ(subscribe("s-3", 3, "") / 100, 2) << Trace();
}

// The answers to a REGISTER of a known and of an unknown name are alike but for the nonce (and what
// echoes the request), and so are those to a wrong answer; two challenges 37 apart differ in
// nothing that counts them; the User-Agent names the product without its version.
TEST_F(SipAuthE2E, ARegisterTellsNoOneWhichNamesExistNorHowManyChallengesWereMade) {
  StartServer();
  RawPhone known("alice"), unknown("nosuchuser");
  // The answer's headers, less those that echo the request, and the nonce taken out.
  auto shape = [](const std::string& answer) {
    std::set<std::string> lines;
    std::istringstream in(answer.substr(0, answer.find("\r\n\r\n")));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string name = line.substr(0, line.find(':'));
      if (name == "Via" || name == "From" || name == "To" || name == "Call-ID" || name == "CSeq") continue;
      const size_t nonce = line.find("nonce=\"");
      if (nonce != std::string::npos) line.erase(nonce + 7, line.find('"', nonce + 7) - nonce - 7);
      lines.insert(line);
    }
    return lines;
  };
  const std::string toKnown = known.Register(port, "k-1", 1), toUnknown = unknown.Register(port, "u-1", 1);
  ASSERT_EQ(StatusOf(toKnown), 401) << toKnown;
  EXPECT_EQ(shape(toKnown), shape(toUnknown)) << toKnown << "\n" << toUnknown;
  EXPECT_EQ(Header(toKnown, "User-Agent"), "TarvoSrv-tarvosrv") << toKnown;
  const std::string wrongKnown = known.Register(
      port, "k-1", 2, Credentials(Header(toKnown, "WWW-Authenticate"), "alice", "wrong", "REGISTER", "sip:tarvo.local"));
  const std::string wrongUnknown = unknown.Register(
      port, "u-1", 2, Credentials(Header(toUnknown, "WWW-Authenticate"), "nosuchuser", "wrong", "REGISTER", "sip:tarvo.local"));
  ASSERT_EQ(StatusOf(wrongKnown), 401) << wrongKnown;
  EXPECT_EQ(shape(wrongKnown), shape(wrongUnknown)) << wrongKnown << "\n" << wrongUnknown;

  auto last = [](const std::string& answer) {
    const std::string nonce = ParamOf(Header(answer, "WWW-Authenticate"), "nonce");
    return std::stoull(nonce.substr(nonce.rfind('.') + 1), nullptr, 16);
  };
  const uint64_t first = last(known.Register(port, "n-0", 1));
  for (int i = 1; i < 37; ++i) known.Register(port, "n-" + std::to_string(i), 1);
  const uint64_t thirtySeventh = last(known.Register(port, "n-37", 1));
  EXPECT_NE(thirtySeventh - first, 37u);
  EXPECT_NE(first - thirtySeventh, 37u);
}

// Twenty wrong answers from twenty other addresses after a restart lock alice out everywhere but
// at the address her phone answered right from before it: her phone registers there on.
TEST_F(SipAuthE2E, AfterARestartGuessersElsewhereLeaveThePhoneRegisteringAtItsAddress) {
  StartServer();
  RawPhone phone("alice", "127.0.0.2");
  Registered(phone, kAlice.password);
  Stop(server, std::chrono::seconds(20));
  server = -1;
  fs::rename(home / "trace.txt", home / "trace-before-restart.txt");
  StartServer();
  for (int i = 0; i < 20; ++i) {
    RawPhone guesser("alice", "127.0.0." + std::to_string(10 + i));
    const std::string answer = guesser.RegisterWith(port, "guess-" + std::to_string(i));
    EXPECT_TRUE(StatusOf(answer) == 401 || StatusOf(answer) == 403) << answer;
  }
  // The user-wide lock-out runs now: another address is refused, the phone's own is not.
  RawPhone late("alice", "127.0.0.40");
  EXPECT_EQ(StatusOf(late.RegisterWith(port, kAlice.password)), 403) << Trace();
  const std::string own = phone.RegisterWith(port, kAlice.password);
  EXPECT_EQ(StatusOf(own), 200) << own << Trace();
}

}  // namespace

namespace {

class SipAuthVersionE2E : public SipAuthE2E {
public:
  void SetUp() override {
    options = {{"SIPUserAgentVersion", 1}};
    SipAuthE2E::SetUp();
  }
};

// Where the setting asks for it, the User-Agent names the build's version after the product.
TEST_F(SipAuthVersionE2E, TheVersionGoesOutOnlyWhereTheSettingAsks) {
  StartServer();
  RawPhone phone("alice");
  const std::string challenge = phone.Register(port, "v-1", 1);
  const std::string agent = Header(challenge, "User-Agent");
  EXPECT_EQ(agent.rfind("TarvoSrv-tarvosrv/", 0), 0u) << challenge;
  EXPECT_GT(agent.size(), std::string("TarvoSrv-tarvosrv/").size()) << challenge;
}

}  // namespace
