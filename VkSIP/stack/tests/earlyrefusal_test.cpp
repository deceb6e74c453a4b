// New calls refused where datagrams are read: which messages the scan settles itself and which go on
// to the full parse, the 503 it writes (read back by the parser), the same verdict for every copy of
// an INVITE, and on the wire: the refusal comes while the stack loop does not run, its ACK never
// reaches the application, and an admitted call's copies are not refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "EarlyRefusal.h"
#include "ExpiringTable.h"
#include "StackTestHost.h"
#include "sipstack/SipMessage.h"

using namespace sipstack;
using namespace StackTest;

namespace {

sockaddr_in Source(int port) { return Peer::address(port); }

std::string Invite(const std::string& to = "<sip:5001@pbx>", const std::string& extra = "",
                   const std::string& via = "SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKa1;rport") {
  return "INVITE sip:5001@pbx SIP/2.0\r\nVia: " + via + "\r\nFrom: <sip:4001@pbx>;tag=f1\r\nTo: " + to +
         "\r\nCall-ID: c1@host\r\nCSeq: 1 INVITE\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

struct Screened {
  EarlyRefusal::Verdict verdict;
  std::string answer;
  sockaddr_in to{};
};

Screened Screen(EarlyRefusal& screen, const std::string& message, int64_t now = 1000, int sourcePort = 5999) {
  Screened s;
  Tools::SAdmission::STicket place;
  s.verdict = screen.screen(message, Source(sourcePort), now, s.answer, s.to, place);
  return s;
}

std::string ToTagOf(const std::string& answer) {
  const size_t at = answer.find(";tag=sr");
  return at == std::string::npos ? std::string() : answer.substr(at + 5, 18);
}

}  // namespace

TEST(EarlyRefusal, SettlesRefusalsAndTheirAcksAndPassesEverythingElse) {
  using V = EarlyRefusal::Verdict;
  struct Case {
    const char* what;
    std::string message;
    bool open;
    V expected;
  };
  const std::string compact =
      "INVITE sip:5001@pbx SIP/2.0\r\nv: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKc\r\nf: <sip:a@pbx>;tag=1\r\n"
      "t: <sip:5001@pbx>\r\ni: c2@host\r\nCSeq: 1 INVITE\r\nl: 0\r\n\r\n";
  const std::vector<Case> cases = {
      {"a new INVITE while the door is closed", Invite(), false, V::Answer},
      {"the same with compact header names", compact, false, V::Answer},
      {"a tag within the display name is none", Invite("\"x;tag=1\" <sip:5001@pbx>"), false, V::Answer},
      {"a tag within the URI is none", Invite("<sip:5001@pbx;tag=1>"), false, V::Answer},
      {"a new INVITE while the door is open", Invite(), true, V::Pass},
      {"an INVITE within a dialog", Invite("<sip:5001@pbx>;tag=abc"), false, V::Pass},
      {"an INVITE within a dialog, bare URI", Invite("sip:5001@pbx ; tag = abc"), false, V::Pass},
      {"a folded header line", Invite("<sip:5001@pbx>", "Subject: a\r\n b\r\n"), false, V::Pass},
      {"To twice", Invite("<sip:5001@pbx>", "To: <sip:5002@pbx>\r\n"), false, V::Pass},
      {"no Call-ID",
       "INVITE sip:5001@pbx SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKb\r\nFrom: <sip:a@pbx>;tag=1\r\n"
       "To: <sip:5001@pbx>\r\nCSeq: 1 INVITE\r\n\r\n",
       false, V::Pass},
      {"a Via of another transport", Invite("<sip:5001@pbx>", "", "SIP/2.0/TCP 127.0.0.1:5070;branch=z9hG4bKt"), false,
       V::Pass},
      {"an unclosed URI", Invite("<sip:5001@pbx"), false, V::Pass},
      {"no end of the headers", Invite().substr(0, Invite().size() - 2), false, V::Pass},
      {"not SIP/2.0", "INVITE sip:5001@pbx SIP/3.0\r\n" + Invite().substr(Invite().find('\n') + 1), false, V::Pass},
      {"a method in small letters", "invite" + Invite().substr(6), false, V::Pass},
      {"a REGISTER", "REGISTER" + Invite().substr(6), false, V::Pass},
      {"a response", "SIP/2.0 200 OK\r\n" + Invite().substr(Invite().find('\n') + 1), false, V::Pass},
      {"the ACK of a refusal made here", "ACK" + Invite("<sip:5001@pbx>;tag=sr0123456789abcdef").substr(6), false,
       V::Drop},
      {"the ACK of another answer", "ACK" + Invite("<sip:5001@pbx>;tag=0123abcd").substr(6), false, V::Pass},
      {"an ACK with a tag like a refusal's but longer",
       "ACK" + Invite("<sip:5001@pbx>;tag=sr0123456789abcdef0").substr(6), false, V::Pass},
      {"an ACK without a tag", "ACK" + Invite().substr(6), false, V::Pass},
  };
  for (const Case& c : cases) {
    bool open = c.open;
    EarlyRefusal screen([&](Tools::SAdmission::STicket&, unsigned&, const sockaddr_in&) { return open; }, 5, nullptr);
    EXPECT_EQ(Screen(screen, c.message).verdict, c.expected) << c.what;
  }
}

TEST(EarlyRefusal, TheRefusalIsA503WithRetryAfterThatGoesWhereTheViaSays) {
  struct Case {
    const char* what;
    std::string via;
    int port;  // where the answer goes
    const char* topVia;
  };
  const std::vector<Case> cases = {
      {"rport: the source's port", "SIP/2.0/UDP 10.1.1.1:5070;branch=z9hG4bKa1;rport", 5999,
       "SIP/2.0/UDP 10.1.1.1:5070;branch=z9hG4bKa1;rport=5999;received=127.0.0.1"},
      {"no rport: the sent-by port", "SIP/2.0/UDP 10.1.1.1:5070;received=1.2.3.4;branch=z9hG4bKa1", 5070,
       "SIP/2.0/UDP 10.1.1.1:5070;branch=z9hG4bKa1;received=127.0.0.1"},
      {"no port: 5060", "SIP/2.0/UDP phone.example;branch=z9hG4bKa1", 5060,
       "SIP/2.0/UDP phone.example;branch=z9hG4bKa1;received=127.0.0.1"},
  };
  for (const Case& c : cases) {
    EarlyRefusal screen([](Tools::SAdmission::STicket&, unsigned&, const sockaddr_in&) { return false; }, 7, nullptr);
    const Screened s =
        Screen(screen, Invite("\"Bob\" <sip:5001@pbx>", "", c.via + ", SIP/2.0/UDP proxy:5060;branch=z9hG4bKp\r\n"
                                                                   "Via: SIP/2.0/UDP first:5060;branch=z9hG4bKf"));
    ASSERT_EQ(s.verdict, EarlyRefusal::Verdict::Answer) << c.what;
    EXPECT_EQ(ntohs(s.to.sin_port), c.port) << c.what;
    EXPECT_EQ(s.to.sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << c.what;
    SipMessage::ParseResult parsed = SipMessage::make(s.answer, false);
    ASSERT_TRUE(parsed.valid && parsed.message) << c.what << ": " << parsed.error << "\n" << s.answer;
    SipMessage& m = *parsed.message;
    EXPECT_EQ(m.header(h_StatusLine).statusCode(), 503) << c.what;
    EXPECT_EQ(m.header(h_RetryAfter).value(), 7u) << c.what;
    const std::string expected = std::string("Via: ") + c.topVia + ", SIP/2.0/UDP proxy:5060;branch=z9hG4bKp\r\n"
                                 "Via: SIP/2.0/UDP first:5060;branch=z9hG4bKf\r\n";
    EXPECT_NE(s.answer.find(expected), std::string::npos) << c.what << "\n" << s.answer;
    ASSERT_EQ(m.header(h_Vias).size(), 3u) << c.what;
    EXPECT_EQ(m.header(h_CallId).value(), "c1@host");
    EXPECT_EQ(m.header(h_CSeq).sequence(), 1u);
    EXPECT_EQ(m.header(h_From).param(p_tag), "f1");
    EXPECT_EQ(m.header(h_To).displayName(), "Bob");
    EXPECT_TRUE(EarlyRefusal::isRefusalTag(std::string(m.header(h_To).param(p_tag)))) << s.answer;
  }
}

// Copies of an INVITE keep its first verdict for as long as copies may come, whatever the door says
// meanwhile; a refusal is counted once; the tables are bounded.
TEST(EarlyRefusal, CopiesOfAnInviteGetTheSameVerdict) {
  bool open = false;
  std::atomic<uint64_t> refusals{0};
  EarlyRefusal screen([&](Tools::SAdmission::STicket&, unsigned&, const sockaddr_in&) { return open; }, 5, &refusals, 32000, 2);
  const std::string refused = Invite();
  const Screened first = Screen(screen, refused, 1000);
  ASSERT_EQ(first.verdict, EarlyRefusal::Verdict::Answer);
  open = true;
  const Screened copy = Screen(screen, refused, 1500);
  ASSERT_EQ(copy.verdict, EarlyRefusal::Verdict::Answer) << "a copy of a refused INVITE let through";
  EXPECT_EQ(copy.answer, first.answer) << "a copy answered differently";
  EXPECT_EQ(refusals.load(), 1u);
  EXPECT_EQ(Screen(screen, refused, 1000 + 32001).verdict, EarlyRefusal::Verdict::Pass) << "remembered too long";
  // The same INVITE from another source is another INVITE.
  EXPECT_EQ(Screen(screen, refused, 1500, 6000).verdict, EarlyRefusal::Verdict::Pass);

  // Let through while open, copies let through while closed: the call may have been admitted.
  open = true;
  const std::string admitted = Invite("<sip:5001@pbx>", "", "SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKadm");
  EXPECT_EQ(Screen(screen, admitted, 2000).verdict, EarlyRefusal::Verdict::Pass);
  open = false;
  EXPECT_EQ(Screen(screen, admitted, 2500).verdict, EarlyRefusal::Verdict::Pass) << "an admitted call's copy refused";

  // The ACK of the refusal, as the client writes it (the To of the answer).
  const std::string ack = "ACK" + Invite("<sip:5001@pbx>;tag=" + ToTagOf(first.answer)).substr(6);
  EXPECT_EQ(Screen(screen, ack, 1600).verdict, EarlyRefusal::Verdict::Drop) << ack;

  // At the bound of two the oldest goes first: three more let through, the first one's copy is new.
  open = true;
  for (const char* branch : {"z9hG4bKb1", "z9hG4bKb2", "z9hG4bKb3"})
    ASSERT_EQ(Screen(screen, Invite("<sip:5001@pbx>", "", std::string("SIP/2.0/UDP h:5070;branch=") + branch), 3000).verdict,
              EarlyRefusal::Verdict::Pass);
  open = false;
  EXPECT_EQ(Screen(screen, Invite("<sip:5001@pbx>", "", "SIP/2.0/UDP h:5070;branch=z9hG4bKb1"), 3100).verdict,
            EarlyRefusal::Verdict::Answer);
  EXPECT_EQ(Screen(screen, Invite("<sip:5001@pbx>", "", "SIP/2.0/UDP h:5070;branch=z9hG4bKb3"), 3100).verdict,
            EarlyRefusal::Verdict::Pass);
}

// What a flood left is forgotten by the sweep alone, with no INVITE after it, and the table gives back
// the buckets the peak made.
TEST(EarlyRefusal, TheSweepForgetsAFloodAndGivesBackItsBuckets) {
  std::atomic<uint64_t> refusals{0};
  EarlyRefusal screen([](Tools::SAdmission::STicket&, unsigned&, const sockaddr_in&) { return false; }, 5, &refusals, 32000);
  for (int i = 0; i < 5000; ++i)
    Screen(screen, Invite("<sip:5001@pbx>", "", "SIP/2.0/UDP h:5070;branch=z9hG4bKf" + std::to_string(i)), 1000 + i);
  ASSERT_EQ(screen.remembered(), 5000u);
  screen.sweep(1000 + 32000 + 2499);
  EXPECT_EQ(screen.remembered(), 2500u);
  screen.sweep(1000 + 32000 + 5000);
  EXPECT_EQ(screen.remembered(), 0u);

  ExpiringTable<bool, uint64_t> table;
  for (uint64_t i = 0; i < 100000; ++i) table.put(i, true, 1000 + static_cast<int64_t>(i / 1000));
  const size_t peak = table.bucketCount();
  ASSERT_GE(peak, 100000u);
  table.sweep(1000 + 49);  // half gone: the buckets stay for what is left
  EXPECT_EQ(table.size(), 50000u);
  EXPECT_EQ(table.bucketCount(), peak);
  table.sweep(1000 + 98);  // a thousand left
  EXPECT_EQ(table.size(), 1000u);
  EXPECT_LT(table.bucketCount(), peak / 8);
  EXPECT_NE(table.find(99999, 1000), nullptr) << "an entry lost when the buckets went";
  EXPECT_EQ(table.find(98999, 1000 + 98), nullptr);
  table.put(7, true, 2000);
  EXPECT_NE(table.find(7, 1500), nullptr);
  table.sweep(3000);
  EXPECT_EQ(table.size(), 0u);
}

// On the wire, with the stack's reader thread: the refusal goes out while the loop is not pumped,
// nothing of it reaches the loop or the application, and a call let through is not refused later.
TEST(EarlyRefusal, OnTheWireTheLoopNeverSeesARefusedCall) {
  std::atomic<bool> open{false};
  SipStack::Options o;
  o.overloadRetryAfterS = 9;
  o.admitsNewCall = [&] { return open.load(); };
  SipStack stack(o);
  const int port = stack.addTransport(UDP, 0, V4, nullptr, StunDisabled, "127.0.0.1")->port();
  stack.processOnce(1);  // the reader thread starts with the loop's first pass
  Peer peer;

  peer.send(port, Request("INVITE", peer.port, "z9hG4bKwire1", "wire1@test"));
  const std::string answer = peer.recv(5000);
  ASSERT_EQ(StatusOf(answer), 503) << answer;
  EXPECT_NE(answer.find("Retry-After: 9\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find(";rport=" + std::to_string(peer.port)), std::string::npos) << answer;
  // The client's copy and its ACK.
  peer.send(port, Request("INVITE", peer.port, "z9hG4bKwire1", "wire1@test"));
  EXPECT_EQ(peer.recv(5000), answer);
  std::string ack = Request("ACK", peer.port, "z9hG4bKwire1", "wire1@test");
  ack.replace(ack.find("To: <sip:host@127.0.0.1>"), 24, "To: <sip:host@127.0.0.1>;tag=" + ToTagOf(answer));
  peer.send(port, ack);

  // A call let through; then, with the door closed, its copy goes to its transaction.
  open = true;
  const std::string admitted = Request("INVITE", peer.port, "z9hG4bKwire2", "wire2@test");
  peer.send(port, admitted);
  ASSERT_TRUE(PumpUntil(stack, [&] { return stack.hasMessage(); }));
  std::unique_ptr<SipMessage> invite(stack.receive());
  ASSERT_NE(invite, nullptr);
  EXPECT_EQ(invite->header(h_CallId).value(), "wire2@test") << "the refused INVITE or its ACK reached the application";
  open = false;
  peer.send(port, admitted);
  PumpUntil(stack, [] { return false; }, 300);
  EXPECT_EQ(peer.recv(200), "") << "the admitted call's copy was answered";
  EXPECT_FALSE(stack.hasMessage()) << "a copy or the refusal's ACK reached the application";
  EXPECT_EQ(stack.transactionCount(), 1u);
  EXPECT_EQ(stack.overloadRefusals(), 1u);
}

// At the process's door one host's new calls take no more than its share of the places: past it
// its next INVITE is refused where it is read, while another host's call still gets in.
TEST(EarlyRefusal, OneHostsInvitesTakeNoMoreThanItsShareOfTheDoor) {
  SipStack stack{SipStack::Options{}};
  const int port = stack.addTransport(UDP, 0, V4, nullptr, StunDisabled, "127.0.0.1")->port();
  stack.processOnce(1);
  Peer flood;
  const int share = Tools::SAdmission::Process().Share();
  std::vector<std::unique_ptr<SipMessage>> held;  // each with its place at the door
  for (int i = 0; i < share; ++i) {
    flood.send(port, Request("INVITE", flood.port, "z9hG4bKshare" + std::to_string(i), "share" + std::to_string(i)));
    ASSERT_TRUE(PumpUntil(stack, [&] { return stack.hasMessage(); })) << i;
    held.emplace_back(stack.receive());
    ASSERT_TRUE(held.back()->hasAdmission()) << i;
  }
  flood.send(port, Request("INVITE", flood.port, "z9hG4bKshareX", "shareX"));
  EXPECT_EQ(StatusOf(flood.recv(5000)), 503);

  const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from = Peer::address(0);
  from.sin_addr.s_addr = htonl(0x7f000002);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  socklen_t length = sizeof from;
  ::getsockname(other, reinterpret_cast<sockaddr*>(&from), &length);
  const std::string invite = Request("INVITE", ntohs(from.sin_port), "z9hG4bKother", "other@test");
  const sockaddr_in to = Peer::address(port);
  ::sendto(other, invite.data(), invite.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ASSERT_TRUE(PumpUntil(stack, [&] { return stack.hasMessage(); })) << "the other host's call was refused";
  std::unique_ptr<SipMessage> admitted(stack.receive());
  EXPECT_EQ(admitted->header(h_CallId).value(), "other@test");
  ::close(other);
}

// The application's own refusal (its workers too busy, a bound of its own) comes where the INVITE is
// read, with the application's Retry-After, and is written to the socket at once: it leaves while the
// sender thread is held, as the loop holds it through each pass.
TEST(EarlyRefusal, TheApplicationsOwnRefusalComesWhereTheInviteIsRead) {
  std::atomic<unsigned> refusing{31};
  std::atomic<int> asked{0};
  SipStack::Options o;
  o.overloadRetryAfterS = 9;
  o.admitsNewCall = [] { return true; };
  o.refusesNewCall = [&] {
    ++asked;
    return refusing.load();
  };
  SipStack stack(o);
  Transport* transport = stack.addTransport(UDP, 0, V4, nullptr, StunDisabled, "127.0.0.1");
  const int port = transport->port();
  stack.processOnce(1);
  Peer peer;

  transport->holdSends(true);
  peer.send(port, Request("INVITE", peer.port, "z9hG4bKapp1", "app1@test"));
  const std::string answer = peer.recv(5000);
  ASSERT_EQ(StatusOf(answer), 503) << "no refusal while the sender was held";
  EXPECT_NE(answer.find("Retry-After: 31\r\n"), std::string::npos) << answer;
  // A copy keeps the first refusal's Retry-After, and the application is not asked again.
  refusing = 44;
  peer.send(port, Request("INVITE", peer.port, "z9hG4bKapp1", "app1@test"));
  EXPECT_EQ(peer.recv(5000), answer);
  EXPECT_EQ(asked.load(), 1);
  transport->holdSends(false);

  refusing = 0;
  peer.send(port, Request("INVITE", peer.port, "z9hG4bKapp2", "app2@test"));
  ASSERT_TRUE(PumpUntil(stack, [&] { return stack.hasMessage(); }));
  std::unique_ptr<SipMessage> invite(stack.receive());
  ASSERT_NE(invite, nullptr);
  EXPECT_EQ(invite->header(h_CallId).value(), "app2@test") << "the refused INVITE reached the application";
  EXPECT_EQ(stack.overloadRefusals(), 1u);
}

// With the process's door, a call let through takes its place where it was read: the place travels
// with the INVITE to the application and is given back with the message when nothing takes it over.
TEST(EarlyRefusal, ANewCallTakesItsPlaceAtTheDoorWhereItIsRead) {
  SipStack stack;
  const int port = stack.addTransport(UDP, 0, V4, nullptr, StunDisabled, "127.0.0.1")->port();
  stack.processOnce(1);
  Peer peer;
  Tools::SAdmission& door = Tools::SAdmission::Process();
  const int before = door.InSetup();
  peer.send(port, Request("INVITE", peer.port, "z9hG4bKplace", "place@test"));
  ASSERT_TRUE(PumpUntil(stack, [&] { return stack.hasMessage(); }));
  std::unique_ptr<SipMessage> invite(stack.receive());
  ASSERT_NE(invite, nullptr);
  EXPECT_TRUE(invite->hasAdmission());
  EXPECT_EQ(door.InSetup(), before + 1);
  const SipMessage copy(*invite);
  EXPECT_FALSE(copy.hasAdmission()) << "a copy holds the same place twice";
  invite.reset();
  EXPECT_EQ(door.InSetup(), before) << "the place of a call nobody took was kept";
}
