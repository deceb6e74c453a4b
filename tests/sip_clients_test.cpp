// Clients the running server must tell apart, and take as they are: two devices whose requests
// carry no branch or the same one, RFC 2543 devices without branch or tags, a REGISTER whose digest
// answer was made for another URI, and display names that need escaping, through real softphones.
#include <gtest/gtest.h>

#include "../VkSIP/stack/tests/TortureMessages.h"
#include "BaresipSupport.h"
#include "PhoneTestSupport.h"
#include "RobustnessSupport.h"
#include "ServerTestSupport.h"

namespace {

using namespace e2e;
using namespace servertest;

class SipClientsE2E : public RunningServer {};

// An OPTIONS from `socket` to the server: its Via names the socket; `branch` "" writes none.
std::string Options(const SipSocket& socket, int server, const std::string& branch) {
  const std::string target = "sip:127.0.0.1:" + std::to_string(server);
  return "OPTIONS " + target + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(socket.Port()) +
         (branch.empty() ? "" : ";branch=" + branch) +
         "\r\nFrom: <sip:probe@127.0.0.1>;tag=same\r\nTo: <" + target +
         ">\r\nCall-ID: same-call@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// The next message on `socket` that is a final response, or "".
std::string FinalAnswer(const SipSocket& socket, int milliseconds = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < end)
    if (std::optional<std::string> answer = socket.Receive(100))
      if (StatusOf(*answer) >= 200) return *answer;
  return "";
}

// RFC 3261 17.2.3: two clients whose OPTIONS carry no branch, then the bare magic cookie (RFC 4475
// 3.2.1), sent at once and alike but for the client's own address in the Via: each gets its own 200
// at its own address; before, the second was taken for the first one's retransmission.
TEST_F(SipClientsE2E, TwoClientsWithoutABranchOrWithTheSameOneEachGetTheirOwnAnswer) {
  StartServer();
  for (const std::string branch : {"", "z9hG4bK"}) {
    SCOPED_TRACE("branch '" + branch + "'");
    SipSocket one, two;
    one.Send(Options(one, port, branch), port);
    two.Send(Options(two, port, branch), port);
    const std::string toOne = FinalAnswer(one), toTwo = FinalAnswer(two);
    EXPECT_EQ(StatusOf(toOne), 200) << toOne << Trace();
    EXPECT_EQ(StatusOf(toTwo), 200) << toTwo;
    EXPECT_NE(Header(toOne, "Via").find(":" + std::to_string(one.Port())), std::string::npos) << toOne;
    EXPECT_NE(Header(toTwo, "Via").find(":" + std::to_string(two.Port())), std::string::npos) << toTwo;
  }
}

// RFC 4475 3.4.1 (inv2543) from two clients at once, each with its own address in the Via: both
// reach the call layer, which answers each (it knows no such device). Each client's ACK of that
// answer, without branch and with the answer's To tag, ends its transaction and goes no further.
TEST_F(SipClientsE2E, TwoRFC2543InvitesBothReachTheCallLayer) {
  StartServer();
  // The RFC's INVITE, its Via naming the client that sends it.
  auto inv2543 = [](const SipSocket& from) {
    std::string text = sipstack::test::wire(sipstack::test::kInv2543);
    return text.replace(text.find("iftgw.example.com"), 17, "127.0.0.1:" + std::to_string(from.Port()));
  };
  SipSocket one, two;
  one.Send(inv2543(one), port);
  two.Send(inv2543(two), port);
  const std::string toOne = FinalAnswer(one), toTwo = FinalAnswer(two);
  ASSERT_GE(StatusOf(toOne), 300) << toOne << Trace();
  ASSERT_GE(StatusOf(toTwo), 300) << toTwo;
  EXPECT_EQ(CountOf(Trace(), "() Received SIP INVITE but could not find SIP device"), 2u) << Trace();
  for (auto [socket, answer] : {std::pair<SipSocket*, const std::string*>{&one, &toOne}, {&two, &toTwo}}) {
    std::string ack = inv2543(*socket);
    ack = ack.substr(0, ack.find("Content-Type"));
    ack.replace(0, 6, "ACK");
    ack.replace(ack.find("56 INVITE"), 9, "56 ACK");
    ack.replace(ack.find("\r\nTo: "), std::string::npos, "");
    ack += "\r\nTo: " + Header(*answer, "To") + "\r\nCall-ID: inv2543.1717@ift.client.example.com\r\nCSeq: 56 ACK\r\n"
           "Content-Length: 0\r\n\r\n";
    socket->Send(ack, port);
  }
  // Acknowledged, the answers are not repeated (the first repeat would come after T1, 500 ms).
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  while (one.Receive(0) || two.Receive(0)) {
  }
  EXPECT_FALSE(one.Receive(2000)) << "the answer is still repeated after its ACK";
  EXPECT_EQ(CountOf(Trace(), "() No call object found for non-INVITE"), 0u) << "an ACK reached the call layer";
}

// RFC 2617 3.2.2.5: a digest answer made for another URI than the REGISTER's is refused with 400,
// even when it is right for that URI; the same user then registers with a proper one.
TEST_F(SipClientsE2E, ADigestAnswerForAnotherUriIsRefused) {
  StartServer();
  SipSocket phone;
  const std::string contact = "<sip:alice@127.0.0.1:" + std::to_string(phone.Port()) + ">";
  auto reg = [&](int cseq, const std::string& authorization, const std::string& callId) {
    return "REGISTER sip:tarvo.local SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(phone.Port()) +
           ";branch=z9hG4bK" + callId.substr(0, callId.find('@')) + std::to_string(cseq) + "\r\nFrom: <sip:alice@tarvo.local>;tag=r\r\n"
           "To: <sip:alice@tarvo.local>\r\nCall-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) +
           " REGISTER\r\nContact: " + contact + "\r\nExpires: 60\r\nMax-Forwards: 70\r\n" +
           (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") + "Content-Length: 0\r\n\r\n";
  };
  auto answer = [&](const std::string& challenge, const std::string& uri) {
    auto param = [&](const std::string& name) {
      const size_t at = challenge.find(name + "=\"") + name.size() + 2;
      return challenge.substr(at, challenge.find('"', at) - at);
    };
    auto md5 = [](const std::string& text) {
      std::string out = CommandOutput("printf '%s' '" + text + "' | md5sum");
      return out.substr(0, 32);
    };
    const std::string realm = param("realm"), nonce = param("nonce");
    const std::string response =
        md5(md5("alice:" + realm + ":" + kAlice.password) + ":" + nonce + ":" + md5("REGISTER:" + uri));
    return "Digest username=\"alice\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri +
           "\", response=\"" + response + "\", algorithm=MD5";
  };
  phone.Send(reg(1, "", "other-uri@127.0.0.1"), port);
  const std::string first = FinalAnswer(phone);
  ASSERT_EQ(StatusOf(first), 401) << first;
  phone.Send(reg(2, answer(Header(first, "WWW-Authenticate"), "sip:elsewhere.test"), "other-uri@127.0.0.1"), port);
  const std::string refused = FinalAnswer(phone);
  EXPECT_EQ(StatusOf(refused), 400) << refused;
  EXPECT_NE(Header(refused, "Warning").find("Digest uri differs from the Request-URI"), std::string::npos) << refused;
  EXPECT_TRUE(WaitForTrace("differs from the Request-URI", 5)) << Trace();

  phone.Send(reg(1, "", "own-uri@127.0.0.1"), port);
  const std::string again = FinalAnswer(phone);
  ASSERT_EQ(StatusOf(again), 401) << again;
  phone.Send(reg(2, answer(Header(again, "WWW-Authenticate"), "sip:tarvo.local"), "own-uri@127.0.0.1"), port);
  const std::string ok = FinalAnswer(phone);
  EXPECT_EQ(StatusOf(ok), 200) << ok << Trace();
}

}  // namespace

namespace {

class SipNamesE2E : public RunningServer {
public:
  void SetUp() override {
    if (Which("baresip").empty() || Which("sox").empty()) GTEST_SKIP() << "baresip and sox are needed";
    RunningServer::SetUp();
  }
};

// A quoted string's content with its backslash escapes resolved.
std::string Unquoted(const std::string& content) {
  std::string out;
  for (size_t i = 0; i < content.size(); ++i) out += content[i] == '\\' && i + 1 < content.size() ? content[++i] : content[i];
  return out;
}

// The display name of a From value as written between its quotes ("" without quotes).
std::string QuotedName(const std::string& from) {
  if (from.empty() || from[0] != '"') return "";
  size_t end = 1;
  while (end < from.size() && from[end] != '"') end += from[end] == '\\' ? 2 : 1;
  return from.substr(1, end - 1);
}

// Display names that need escaping pass one escaping layer each way: a phone's name reaches the
// server's call layer as the phone wrote it, and the server writes a user's name (the caller's user
// name in the store here) so that the called phone reads what was stored.
TEST_F(SipNamesE2E, DisplayNamesArriveAsTheyWereSent) {
  StartServer();
  Baresip bob(home / "bob", "127.0.0.15", port, "bob", "bob-demo-pw");
  bob.EnableCalls();
  bob.Start(90);
  ASSERT_TRUE(bob.WaitFor("[1 binding]", 15)) << bob.Output() << Trace();
  std::string user = "alice";
  int n = 0;
  for (const std::string name : {"O\"Brien", "a\\b", "M\xc3\xbcller, Hans", "\xe5\xb1\xb1\xe7\x94\xb0 \xe5\xa4\xaa\xe9\x83\x8e"}) {
    SCOPED_TRACE(name);
    // The caller's user is renamed to the name (the store takes it from a file: no shell quoting). The
    // server reads the store every second (DBPollingInterval): the call waits for two of its reads.
    const fs::path file = home / "name.txt";
    std::ofstream(file) << name;
    ASSERT_EQ(RunTool(kBin + "/tarvo-cds set-user '" + user + "' Name \"$(cat " + file.string() + ")\" >/dev/null"), 0);
    const auto renamed = std::chrono::steady_clock::now();
    user = name;
    // The caller's phone shows the same name; its account line wants the quoted form.
    std::string quoted;
    for (char c : name) quoted += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    const fs::path folder = home / ("alice" + std::to_string(++n));
    Baresip alice(folder, "127.0.0.14", port, "alice", "alice-demo-pw");
    std::ofstream(folder / "accounts") << "\"" << quoted << "\" <sip:alice@127.0.0.1:" << port << ">;auth_pass=alice-demo-pw\n";
    alice.EnableCalls();
    alice.Start(30);
    ASSERT_TRUE(alice.WaitFor("[1 binding]", 15)) << alice.Output();
    std::this_thread::sleep_until(renamed + std::chrono::milliseconds(2200));
    const size_t mark = bob.EventMark();
    ASSERT_TRUE(alice.Command("dial", kBob.number).ok);
    const std::optional<Baresip::SEvent> incoming = bob.WaitForEvent("CALL_INCOMING", mark);
    ASSERT_TRUE(incoming) << bob.EventTypes() << alice.Output();
    // Read by the server as the phone wrote it.
    EXPECT_TRUE(WaitForTrace("() Display name: '" + name + "'", 5)) << Trace();
    // Written by the server with one escaping layer, read by the called phone as stored.
    ASSERT_FALSE(bob.Received("INVITE").empty());
    const std::string from = Header(bob.Received("INVITE").back(), "From");
    EXPECT_EQ(QuotedName(from), quoted) << from;
    // baresip reports the quoted string as written, its escapes unresolved.
    EXPECT_EQ(Unquoted(JsonMember(incoming->json, "peerdisplayname").value_or("")), name) << incoming->json;
    alice.Command("hangup");
    EXPECT_TRUE(bob.WaitForEvent("CALL_CLOSED", mark)) << bob.EventTypes();
    alice.Stop();
  }
}

}  // namespace
