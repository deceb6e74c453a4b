// Transactions on the wire, with a short T1 so that whole timer runs fit in a test: retransmission
// intervals and time-outs, ACK of failures, every 2xx to the application, absorbed retransmissions,
// CANCEL, stray responses and transport failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>

#include "StackTestHost.h"
#include "TortureMessages.h"

using namespace sipstack;
using namespace StackTest;
using Clock = std::chrono::steady_clock;

namespace {

SipStack::Options ShortTimers() {
  SipStack::Options o;
  o.t1Ms = 50;
  o.t2Ms = 200;
  o.t4Ms = 250;
  return o;
}

// A request from the stack's application towards the peer.
SipMessage Outgoing(const std::string& method, int peerPort, const std::string& branch) {
  return OutgoingRequest(method, "127.0.0.1", peerPort, branch);
}

std::string Answer(const std::string& request, int code, const std::string& reason, const std::string& toTag = "tt") {
  SipMessage req = SipMessage::parse(request);
  auto r = Helper::makeResponse(req, code, reason);
  if (!toTag.empty()) r->header(h_To).param(p_tag) = toTag;
  return r->encode();
}

std::string MethodOf(const std::string& text) { return text.substr(0, text.find(' ')); }

// The next message that is not a retransmitted INVITE (with a 50 ms T1 a loaded machine sees some).
std::string RecvSkippingInvites(Peer& peer) {
  std::string got = peer.recv();
  while (MethodOf(got) == "INVITE") got = peer.recv();
  return got;
}

}  // namespace

TEST(Transactions, NonInviteRetransmitsAtT1DoublingToT2And408At64T1) {
  StackHost host(ShortTimers());
  host.addUdp();
  host.start(nullptr);
  Peer peer;
  auto start = Clock::now();
  host.stack.send(Outgoing("OPTIONS", peer.port, "z9hG4bKnict"));
  std::vector<long> arrivals;
  while (Clock::now() - start < std::chrono::milliseconds(3000)) {
    std::string got = peer.recv(100);
    if (!got.empty()) {
      EXPECT_NE(got.find("branch=z9hG4bKnict"), std::string::npos);
      arrivals.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    }
  }
  ASSERT_GE(arrivals.size(), 8u);
  // Sent at 0, 50, 150, 350 ms, then every T2 (200 ms) until 64*T1: some 17 sends. Without the cap
  // the gaps would go on doubling (7 sends). Single gaps jitter on a loaded machine, so the test looks
  // at the count, the median of the late gaps and the growth of the early ones.
  std::vector<long> gaps;
  for (size_t i = 1; i < arrivals.size(); ++i) gaps.push_back(arrivals[i] - arrivals[i - 1]);
  EXPECT_GE(arrivals.size(), 13u);
  EXPECT_LE(arrivals.size(), 19u);
  std::vector<long> late(gaps.begin() + 3, gaps.end());
  std::sort(late.begin(), late.end());
  EXPECT_GE(late[late.size() / 2], 150);
  EXPECT_LE(late[late.size() / 2], 260);
  EXPECT_LT(gaps[0] + gaps[1], gaps[2] + gaps[3]);
  ASSERT_TRUE(host.waitReceived(1, 2000));
  long ended = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  EXPECT_GE(ended, 64 * 50 - 100);
  auto texts = host.receivedTexts();
  EXPECT_EQ(StatusOf(texts.front()), 408);
  EXPECT_NE(texts.front().find("z9hG4bKnict@out"), std::string::npos) << "the 408 names the transaction's Call-ID";
  EXPECT_NE(texts.front().find("CSeq: 1 OPTIONS"), std::string::npos);
}

TEST(Transactions, InviteClientAcksAFailureAndDeliversItOnce) {
  StackHost host(ShortTimers());
  host.addUdp();
  host.start(nullptr);
  Peer peer;
  host.stack.send(Outgoing("INVITE", peer.port, "z9hG4bKict486"));
  std::string invite = peer.recv();
  ASSERT_EQ(MethodOf(invite), "INVITE");
  std::string busy = Answer(invite, 486, "Busy Here");
  // The 486 goes to the stack's port, read from the INVITE's Via.
  SipMessage inv = SipMessage::parse(invite);
  int stackPort = inv.header(h_Vias).front().sentPort();
  peer.send(stackPort, busy);
  std::string ack = RecvSkippingInvites(peer);
  EXPECT_EQ(MethodOf(ack), "ACK") << ack;
  EXPECT_NE(ack.find("branch=z9hG4bKict486"), std::string::npos);
  // A repeated 486 is acknowledged again but not handed up twice.
  peer.send(stackPort, busy);
  EXPECT_EQ(MethodOf(RecvSkippingInvites(peer)), "ACK");
  ASSERT_TRUE(host.waitReceived(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(host.receivedCount(), 1u);
  EXPECT_EQ(StatusOf(host.receivedTexts().front()), 486);
}

TEST(Transactions, EveryTwoHundredToAnInviteReachesTheApplication) {
  StackHost host(ShortTimers());
  host.addUdp();
  host.start(nullptr);
  Peer peer;
  host.stack.send(Outgoing("INVITE", peer.port, "z9hG4bKict200"));
  std::string invite = peer.recv();
  ASSERT_EQ(MethodOf(invite), "INVITE");
  int stackPort = SipMessage::parse(invite).header(h_Vias).front().sentPort();
  std::string ok = Answer(invite, 200, "OK");
  for (int i = 0; i < 3; ++i) peer.send(stackPort, ok);
  ASSERT_TRUE(host.waitReceived(3));
  for (auto& t : host.receivedTexts()) EXPECT_EQ(StatusOf(t), 200);
  // The ACK of a 2xx is the application's: the stack sends none (INVITE retransmissions sent before
  // the 200 arrived may still be on their way).
  for (std::string more = peer.recv(200); !more.empty(); more = peer.recv(200)) EXPECT_NE(MethodOf(more), "ACK");
}

TEST(Transactions, ServerInviteRepeatsItsLastResponseAndAbsorbsTheFailureAck) {
  StackHost host(ShortTimers());
  int port = host.addUdp();
  host.start([](SipStack& stack, std::unique_ptr<SipMessage> m) {
    if (m->isRequest() && m->method() == INVITE) stack.send(*Helper::makeResponse(*m, 486));
  });
  Peer peer;
  std::string invite = Request("INVITE", peer.port, "z9hG4bKist486", "ist486@test");
  peer.send(port, invite);
  EXPECT_EQ(StatusOf(peer.recv()), 486);
  peer.send(port, invite);  // retransmission
  EXPECT_EQ(StatusOf(peer.recv()), 486);
  std::string ack = Request("ACK", peer.port, "z9hG4bKist486", "ist486@test");
  peer.send(port, ack);
  // A peer acknowledges every copy of the 486 it gets: the ACKs after the first meet the
  // transaction confirmed, and they are not the application's either.
  peer.send(port, ack);
  peer.send(port, ack);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(host.receivedCount(), 1u) << "the retransmitted INVITE or an ACK of the 486 reached the application";
  EXPECT_EQ(MethodOf(host.receivedTexts().front()), "INVITE");
}

TEST(Transactions, AfterATwoHundredInviteRetransmissionsAreAbsorbedAndEveryAckDelivered) {
  StackHost host(ShortTimers());
  int port = host.addUdp();
  host.start([](SipStack& stack, std::unique_ptr<SipMessage> m) {
    if (m->isRequest() && m->method() == INVITE) stack.send(*Helper::makeResponse(*m, 200));
  });
  Peer peer;
  std::string invite = Request("INVITE", peer.port, "z9hG4bKist200", "ist200@test");
  peer.send(port, invite);
  std::string ok = peer.recv();
  EXPECT_EQ(StatusOf(ok), 200);
  peer.send(port, invite);
  EXPECT_TRUE(peer.recv(300).empty()) << "the server transaction repeated a 2xx";
  std::string ack = Request("ACK", peer.port, "z9hG4bKack2xx", "ist200@test");
  peer.send(port, ack);
  peer.send(port, ack);
  ASSERT_TRUE(host.waitReceived(3));
  auto texts = host.receivedTexts();
  EXPECT_EQ(MethodOf(texts[0]), "INVITE");
  EXPECT_EQ(MethodOf(texts[1]), "ACK");
  EXPECT_EQ(MethodOf(texts[2]), "ACK");
  // The application repeats its 2xx itself: it goes out by the Via without a transaction.
  SipMessage again = SipMessage::parse(ok);
  host.stack.send(again);
  EXPECT_EQ(StatusOf(peer.recv()), 200);
}

// A 2xx to INVITE goes out alike whether the application hands over a copy, the message itself, or
// the 2xx it keeps as text: first through the server transaction (which then absorbs the INVITE's
// copies), then, the transaction ended, statelessly by the Via.
TEST(Transactions, TwoHundredsGoOutAlikeHoweverTheyAreHandedOver) {
  using Hand = std::function<void(SipStack&, const SipMessage&)>;
  const std::pair<const char*, Hand> ways[] = {
      {"a copy", [](SipStack& stack, const SipMessage& m) { stack.send(m); }},
      {"the message itself", [](SipStack& stack, const SipMessage& m) { stack.send(std::make_unique<SipMessage>(m)); }},
      {"as kept", [](SipStack& stack, const SipMessage& m) { stack.sendKept(m); }},
  };
  for (const auto& [what, hand] : ways) {
    SCOPED_TRACE(what);
    StackHost host(ShortTimers());
    int port = host.addUdp();
    std::unique_ptr<SipMessage> ok;
    std::mutex okLock;
    host.start([&](SipStack& stack, std::unique_ptr<SipMessage> m) {
      if (!m->isRequest() || m->method() != INVITE) return;
      auto answer = Helper::makeResponse(*m, 200);
      answer->header(h_To).param(p_tag) = "answered";
      hand(stack, *answer);
      std::lock_guard<std::mutex> guard(okLock);
      ok = std::move(answer);
    });
    Peer peer;
    const std::string invite = Request("INVITE", peer.port, "z9hG4bKhanded", "handed@test");
    peer.send(port, invite);
    const std::string first = peer.recv();
    ASSERT_EQ(StatusOf(first), 200);
    peer.send(port, invite);
    EXPECT_TRUE(peer.recv(300).empty()) << "the INVITE's copy was answered again";
    ASSERT_TRUE(host.waitReceived(1));
    std::unique_ptr<SipMessage> again;
    {
      std::lock_guard<std::mutex> guard(okLock);
      ASSERT_TRUE(ok);
      again = std::make_unique<SipMessage>(*ok);
    }
    hand(host.stack, *again);
    EXPECT_EQ(peer.recv(), first);
  }
}

// Answers to the stack's own requests, each handed up once and in order: every copy of a 2xx to INVITE
// reaches the application and the first ends the transaction; a final answer to any other request
// ends it, its copies absorbed; once an INVITE is answered provisionally it is not sent again; a
// failure to INVITE is acknowledged, each copy of it again.
TEST(Transactions, ClientTransactionsHandUpTheirAnswersInOrderAndEnd) {
  struct Case {
    const char* method;
    std::vector<int> answers;   // from the peer in order; the last is final and is then sent again
    std::vector<int> handedUp;  // what reaches the application, the final's copy included
    bool acked;                 // the final and its copy are acknowledged
    size_t left;                // transactions still open at the end
  };
  const Case cases[] = {
      {"INVITE", {200}, {200, 200}, false, 0},
      {"INVITE", {100, 180, 183, 200}, {100, 180, 183, 200, 200}, false, 0},
      {"INVITE", {180, 180, 486}, {180, 180, 486}, true, 1},  // it waits out Timer D for the 486's copies
      {"OPTIONS", {200}, {200}, false, 0},
      {"BYE", {100, 100, 481}, {100, 100, 481}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " answered " + std::to_string(c.answers.front()) + ".." +
                 std::to_string(c.answers.back()));
    StackHost host(ShortTimers());
    host.addUdp();
    host.start(nullptr);
    Peer peer;
    host.stack.send(Outgoing(c.method, peer.port, "z9hG4bKclient"));
    const std::string request = peer.recv();
    ASSERT_EQ(MethodOf(request), c.method);
    const int stackPort = SipMessage::parse(request).header(h_Vias).front().sentPort();
    auto recvSkippingRequests = [&] {
      std::string got = peer.recv();
      while (MethodOf(got) == c.method) got = peer.recv();
      return got;
    };
    const int final = c.answers.back();
    for (size_t i = 0; i + 1 < c.answers.size(); ++i) {
      peer.send(stackPort, Answer(request, c.answers[i], "Progress"));
      ASSERT_TRUE(host.waitReceived(i + 1));
    }
    if (c.answers.size() > 1 && std::string(c.method) == "INVITE") {
      // Copies sent before the first provisional answer arrived may still come; then none.
      while (!peer.recv(2 * 50).empty()) {
      }
      EXPECT_EQ(peer.recv(6 * 50), "") << "the INVITE went again after a provisional answer";
    }
    const std::string answer = Answer(request, final, "Final");
    peer.send(stackPort, answer);
    if (c.acked) {
      EXPECT_EQ(MethodOf(recvSkippingRequests()), "ACK");
    }
    ASSERT_TRUE(host.waitReceived(c.answers.size()));
    peer.send(stackPort, answer);
    if (c.acked) {
      EXPECT_EQ(MethodOf(recvSkippingRequests()), "ACK");
    }
    ASSERT_TRUE(host.waitReceived(c.handedUp.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<int> statuses;
    for (auto& text : host.receivedTexts()) statuses.push_back(StatusOf(text));
    EXPECT_EQ(statuses, c.handedUp);
    // Ended: nothing more goes out (request copies sent before the final arrived aside).
    for (std::string more = peer.recv(6 * 50); !more.empty(); more = peer.recv(6 * 50))
      EXPECT_EQ(MethodOf(more), c.method) << more;
    host.stop();
    EXPECT_EQ(host.stack.transactionCount(), c.left);
  }
}

// A server INVITE transaction answers each copy of its INVITE with its latest answer: nothing before
// the first, the latest provisional one while it proceeds, the failure until its ACK; after a 2xx
// the copies are absorbed and the transaction is gone.
TEST(Transactions, ServerInviteAnswersCopiesWithItsLatestAnswer) {
  struct Case {
    const char* what;
    std::vector<int> answers;  // from the application in order
    size_t left;               // transactions still open at the end
  };
  const Case cases[] = {
      {"answered at once", {200}, 0},
      {"proceeding, ringing, answered", {100, 180, 183, 200}, 0},
      {"ringing, refused", {180, 486}, 1},  // waits for its ACK
      {"refused at once", {603}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StackHost host(ShortTimers());
    const int port = host.addUdp();
    std::mutex lock;
    std::unique_ptr<SipMessage> held;
    host.start([&](SipStack&, std::unique_ptr<SipMessage> m) {
      std::lock_guard<std::mutex> guard(lock);
      held = std::move(m);
    });
    Peer peer;
    const std::string invite = Request("INVITE", peer.port, "z9hG4bKistcopies", "istcopies@test");
    peer.send(port, invite);
    ASSERT_TRUE(host.waitReceived(1));
    peer.send(port, invite);
    EXPECT_EQ(peer.recv(300), "") << "a copy was answered before the first answer";
    std::unique_ptr<SipMessage> request;
    {
      std::lock_guard<std::mutex> guard(lock);
      request = std::move(held);
    }
    ASSERT_TRUE(request);
    for (int code : c.answers) {
      SCOPED_TRACE(code);
      host.stack.send(*Helper::makeResponse(*request, code));
      const std::string sent = peer.recv();
      ASSERT_EQ(StatusOf(sent), code);
      peer.send(port, invite);
      if (code >= 200 && code < 300) {
        EXPECT_EQ(peer.recv(300), "") << "a copy after the 2xx was answered";
      } else {
        // A failure also goes again on Timer G: every copy is the same text.
        EXPECT_EQ(peer.recv(), sent);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(host.receivedCount(), 1u) << "a copy of the INVITE reached the application";
    host.stop();
    EXPECT_EQ(host.stack.transactionCount(), c.left);
  }
}

TEST(Transactions, NonInviteServerRepeatsTheLastResponse) {
  StackHost host(ShortTimers());
  int port = host.addUdp();
  host.start(AnswerOptions);
  Peer peer;
  std::string options = Request("OPTIONS", peer.port, "z9hG4bKnist", "nist@test");
  peer.send(port, options);
  std::string first = peer.recv();
  peer.send(port, options);
  std::string second = peer.recv();
  EXPECT_EQ(StatusOf(first), 200);
  EXPECT_EQ(first, second);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host.receivedCount(), 1u);
}

// Answered from another thread, as the application's workers do: a copy before any answer is
// absorbed, a copy after a provisional answer gets that one, after the final answer the final one.
TEST(Transactions, NonInviteServerAnswersCopiesWithItsLatestResponse) {
  StackHost host(ShortTimers());
  int port = host.addUdp();
  std::mutex lock;
  std::unique_ptr<SipMessage> held;
  host.start([&](SipStack&, std::unique_ptr<SipMessage> m) {
    std::lock_guard<std::mutex> guard(lock);
    held = std::move(m);
  });
  Peer peer;
  std::string publish = Request("PUBLISH", peer.port, "z9hG4bKheld", "held@test");
  peer.send(port, publish);
  ASSERT_TRUE(host.waitReceived(1));
  peer.send(port, publish);
  EXPECT_EQ(peer.recv(300), "") << "nothing to repeat before the first answer";
  std::unique_ptr<SipMessage> request;
  {
    std::lock_guard<std::mutex> guard(lock);
    request = std::move(held);
  }
  ASSERT_TRUE(request);
  host.stack.send(*Helper::makeResponse(*request, 183));
  const std::string provisional = peer.recv();
  EXPECT_EQ(StatusOf(provisional), 183);
  peer.send(port, publish);
  EXPECT_EQ(peer.recv(), provisional);
  host.stack.send(*Helper::makeResponse(*request, 202));
  const std::string final = peer.recv();
  EXPECT_EQ(StatusOf(final), 202);
  EXPECT_NE(final.find("branch=z9hG4bKheld"), std::string::npos);
  peer.send(port, publish);
  EXPECT_EQ(peer.recv(), final);
  host.stack.send(*Helper::makeResponse(*request, 500));
  EXPECT_EQ(peer.recv(300), "") << "a second final answer has no transaction left";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(host.receivedCount(), 1u);
  host.stop();
  EXPECT_EQ(host.stack.transactionCount(), 0u);
}

TEST(Transactions, CancelIsItsOwnTransactionWithTheInvitesBranch) {
  StackHost host(ShortTimers());
  host.addUdp();
  host.start(nullptr);
  Peer peer;
  SipMessage invite = Outgoing("INVITE", peer.port, "z9hG4bKcxl");
  host.stack.send(invite);
  std::string sent = peer.recv();
  ASSERT_EQ(MethodOf(sent), "INVITE");
  int stackPort = SipMessage::parse(sent).header(h_Vias).front().sentPort();
  peer.send(stackPort, Answer(sent, 180, "Ringing"));
  ASSERT_TRUE(host.waitReceived(1));
  host.stack.send(*Helper::makeCancel(SipMessage::parse(sent)));
  std::string cancel = RecvSkippingInvites(peer);
  ASSERT_EQ(MethodOf(cancel), "CANCEL") << cancel;
  EXPECT_NE(cancel.find("branch=z9hG4bKcxl"), std::string::npos);
  peer.send(stackPort, Answer(cancel, 200, "OK"));
  peer.send(stackPort, Answer(sent, 487, "Request Terminated"));
  std::string ack = RecvSkippingInvites(peer);
  while (MethodOf(ack) == "CANCEL") ack = RecvSkippingInvites(peer);
  EXPECT_EQ(MethodOf(ack), "ACK");
  ASSERT_TRUE(host.waitReceived(3));
  auto texts = host.receivedTexts();
  EXPECT_EQ(StatusOf(texts[1]) + StatusOf(texts[2]), 200 + 487);
}

TEST(Transactions, StrayResponsesAreDroppedButAStrayInviteTwoHundredIsDelivered) {
  StackHost host(ShortTimers());
  int port = host.addUdp();
  host.start(nullptr);
  Peer peer;
  std::string options = Request("OPTIONS", 1, "z9hG4bKstray1", "stray1@test");
  peer.send(port, Answer(options, 200, "OK"));
  std::string invite = Request("INVITE", 1, "z9hG4bKstray2", "stray2@test");
  peer.send(port, Answer(invite, 200, "OK"));
  ASSERT_TRUE(host.waitReceived(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(host.receivedCount(), 1u);
  EXPECT_NE(host.receivedTexts().front().find("stray2@test"), std::string::npos);
}

TEST(Transactions, TransportFailureGives503WithTheTransactionsCallIdAndCSeq) {
  StackHost host(ShortTimers());
  host.addUdp();
  host.addTcp();
  host.start(nullptr);
  int closedPort;
  {
    Peer listener(true);  // a port that is certainly closed once the socket is gone
    closedPort = listener.port;
  }
  SipMessage m = Outgoing("OPTIONS", closedPort, "z9hG4bKtcpfail");
  m.header(h_RequestLine).uri().param(p_transport) = "tcp";
  m.header(h_CSeq).sequence() = 7;
  host.stack.send(m);
  ASSERT_TRUE(host.waitReceived(1, 3000));
  std::string answer = host.receivedTexts().front();
  EXPECT_EQ(StatusOf(answer), 503) << answer;
  EXPECT_NE(answer.find("z9hG4bKtcpfail@out"), std::string::npos);
  EXPECT_NE(answer.find("CSeq: 7 OPTIONS"), std::string::npos);
}

TEST(Transactions, SippUacRetransmissionsAreAbsorbed) {
  if (std::system("command -v sipp >/dev/null 2>&1") != 0) GTEST_SKIP() << "sipp not installed";
  StackHost host;  // RFC timers: SIPp retransmits at 500 ms and 1.5 s while the answer is held back
  int port = host.addUdp();
  std::vector<std::thread> answerers;  // touched by the loop thread only, joined after it stopped
  std::atomic<int> invites{0};
  host.start([&](SipStack& stack, std::unique_ptr<SipMessage> m) {
    if (!m->isRequest()) return;
    if (m->method() == INVITE) {
      ++invites;
      answerers.emplace_back([&stack, copy = std::shared_ptr<SipMessage>(m.release())] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1700));
        auto ok = Helper::makeResponse(*copy, 200);
        ok->header(h_Contacts).push_back(NameAddr(copy->header(h_RequestLine).uri()));
        stack.send(*ok);
      });
    } else if (m->method() == BYE) {
      stack.send(*Helper::makeResponse(*m, 200));
    }
  });
  std::string command = "cd \"$TARVO_TEST_HOME\" 2>/dev/null; timeout 9 sipp -sn uac -m 1 -i 127.0.0.1 -p 0 -nostdin "
                        "-timeout 8s -timeout_error 127.0.0.1:" + std::to_string(port) + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  host.stop();
  for (auto& t : answerers) t.join();
  EXPECT_EQ(invites.load(), 1) << "a retransmitted INVITE reached the application";
}

// RFC 3261 17.2.3: requests from two clients never share a server transaction, whether they carry
// no branch (RFC 2543), the bare magic cookie, the same branch, or even the same whole Via; each
// client's retransmission still meets its own transaction.
TEST(Transactions, TwoClientsWithTheSameOrNoBranchEachGetTheirOwnAnswer) {
  struct Case {
    const char* what;
    std::string branch;  // empty: no branch parameter
    bool sameVia;        // both Vias name the same sent-by (clients behind one address)
  };
  const Case cases[] = {
      {"no branch", "", false},
      {"the bare magic cookie", "z9hG4bK", false},
      {"the same branch", "z9hG4bKsame", false},
      {"the same branch and sent-by", "z9hG4bKsame", true},
      {"no branch and the same Via", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StackHost host(ShortTimers());
    int port = host.addUdp();
    host.start(AnswerOptions);
    Peer one, two;
    auto options = [&](Peer& from) {
      int viaPort = c.sameVia ? 5999 : from.port;
      std::string text = Request("OPTIONS", viaPort, c.branch, "same-call@test");
      if (c.branch.empty()) text.replace(text.find(";branch="), 8, "");  // ";branch=" with an empty value gone
      return text;
    };
    const std::string fromOne = options(one), fromTwo = options(two);
    one.send(port, fromOne);
    two.send(port, fromTwo);
    // Each answer reaches its own sender (by rport, where the Vias are the same).
    std::string answerOne = one.recv(), answerTwo = two.recv();
    EXPECT_EQ(StatusOf(answerOne), 200) << answerOne;
    EXPECT_EQ(StatusOf(answerTwo), 200) << answerTwo;
    ASSERT_TRUE(host.waitReceived(2)) << "a request was taken for the other client's retransmission";
    // A retransmission is answered again and not handed up.
    one.send(port, fromOne);
    EXPECT_EQ(StatusOf(one.recv()), 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(host.receivedCount(), 2u);
    EXPECT_TRUE(two.recv(100).empty()) << "client two got client one's answer";
  }
}

// RFC 2543 INVITEs (RFC 4475 inv2543): each client's reaches the application; a failure's ACK,
// carrying the failure's To tag and no branch, ends its transaction and goes no further, and a
// CANCEL without a branch finds the INVITE it names.
TEST(Transactions, RFC2543InvitesAreMatchedWithoutABranch) {
  StackHost host(ShortTimers());
  int port = host.addUdp();
  host.start([](SipStack& stack, std::unique_ptr<SipMessage> m) {
    if (!m->isRequest()) return;
    if (m->method() == INVITE && m->header(h_CallId).value() == "fail@2543") stack.send(*Helper::makeResponse(*m, 486));
    if (m->method() == INVITE && m->header(h_CallId).value() != "fail@2543") stack.send(*Helper::makeResponse(*m, 180));
    if (m->method() == CANCEL) stack.send(*Helper::makeResponse(*m, 200));
  });
  const std::string inv2543 = sipstack::test::wire(sipstack::test::kInv2543);
  // The RFC's INVITE from a client, its Via naming the client (the answers go there).
  auto from = [](const Peer& peer, std::string text) {
    return text.replace(text.find("iftgw.example.com"), 17, "127.0.0.1:" + std::to_string(peer.port));
  };
  // The same INVITE from two clients: two calls, each answered at its sender.
  Peer one, two;
  one.send(port, from(one, inv2543));
  two.send(port, from(two, inv2543));
  EXPECT_EQ(StatusOf(one.recv()), 180);
  EXPECT_EQ(StatusOf(two.recv()), 180);
  ASSERT_TRUE(host.waitReceived(2));
  // One of them cancels: the CANCEL carries the INVITE's fields and no branch.
  std::string cancel = from(one, inv2543.substr(0, inv2543.find("Content-Type")));
  cancel.replace(0, 6, "CANCEL");
  cancel.replace(cancel.find("56 INVITE"), 9, "56 CANCEL");
  one.send(port, cancel + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(StatusOf(one.recv()), 200);
  ASSERT_TRUE(host.waitReceived(3));
  EXPECT_EQ(MethodOf(host.receivedTexts()[2]), "CANCEL");

  // A failure and its ACK.
  Peer three;
  std::string failing = from(three, inv2543);
  failing.replace(failing.find("inv2543.1717@ift.client.example.com"), 35, "fail@2543");
  three.send(port, failing);
  std::string busy = three.recv();
  ASSERT_EQ(StatusOf(busy), 486) << busy;
  three.send(port, failing);  // retransmission: the 486 again
  EXPECT_EQ(StatusOf(three.recv()), 486);
  const SipMessage answer = SipMessage::parse(busy);
  std::string ack = failing.substr(0, failing.find("Content-Type"));
  ack.replace(0, 6, "ACK");
  ack.replace(ack.find("56 INVITE"), 9, "56 ACK");
  ack.replace(ack.find("user=phone\r\nCall-ID"), 10, "user=phone;tag=" + std::string(answer.header(h_To).param(p_tag)));
  three.send(port, ack + "Content-Length: 0\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(host.receivedCount(), 4u) << "the retransmitted INVITE or the failure's ACK reached the application";
  // Repeats sent before the ACK arrived (T1 is 50 ms; a slow machine takes longer than that to
  // answer) are fair; none may follow it.
  while (!three.recv(0).empty()) {
  }
  EXPECT_TRUE(three.recv(300).empty()) << "the 486 is still repeated after its ACK";
}

// Two requests of the application with the same branch are two transactions: the second gets a
// branch of its own, and each answer reaches the application.
TEST(Transactions, TheApplicationsRequestsNeverShareAClientTransaction) {
  StackHost host(ShortTimers());
  host.addUdp();
  host.start(nullptr);
  Peer peer;
  SipMessage first = Outgoing("OPTIONS", peer.port, "z9hG4bKtwice");
  SipMessage second = first;
  second.header(h_CSeq).sequence() = 2;
  host.stack.send(first);
  host.stack.send(second);
  std::string a = peer.recv(), b = peer.recv();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  const SipMessage ma = SipMessage::parse(a), mb = SipMessage::parse(b);
  EXPECT_NE(ma.header(h_Vias).front().branch(), mb.header(h_Vias).front().branch());
  int stackPort = ma.header(h_Vias).front().sentPort();
  peer.send(stackPort, Answer(a, 200, "OK"));
  peer.send(stackPort, Answer(b, 200, "OK"));
  ASSERT_TRUE(host.waitReceived(2));
  auto texts = host.receivedTexts();
  EXPECT_NE(texts[0].find("CSeq: "), std::string::npos);
  EXPECT_NE(texts[0], texts[1]);
}

// A `received` the sender wrote itself never chooses where the answer goes: without rport and with
// the Via naming the real sender, answers (of a transaction, and stateless ones to bad requests)
// reach the packet's source only, and carry that source as `received`.
TEST(Transactions, AnswersGoToTheSourceWhateverReceivedTheSenderWrote) {
  const std::pair<const char*, bool> cases[] = {{"an OPTIONS", false}, {"a request with a bad Call-ID", true}};
  for (const auto& [what, broken] : cases) {
    SCOPED_TRACE(what);
    StackHost host(ShortTimers());
    int port = host.addUdp();
    host.start(AnswerOptions);
    Peer peer;
    // A socket at the address the sender names, same port: it must hear nothing.
    int decoy = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = Peer::address(peer.port);
    at.sin_addr.s_addr = htonl(0x7F00004D);  // 127.0.0.77
    ASSERT_EQ(::bind(decoy, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // A space makes the Call-ID unreadable: the stack answers 400 itself.
    std::string text = Request("OPTIONS", peer.port, "z9hG4bKrefl", broken ? "refl @test" : "refl@test", 1, "UDP",
                               ";received=127.0.0.77");
    peer.send(port, text);
    const std::string answer = peer.recv();
    EXPECT_EQ(StatusOf(answer), broken ? 400 : 200) << answer;
    EXPECT_NE(answer.find(";received=127.0.0.1"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("127.0.0.77"), std::string::npos) << answer;
    pollfd p{decoy, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 200), 0) << "an answer went to the address the sender wrote";
    ::close(decoy);
  }
}

// While the application's queue is full, new requests are answered 503 with Retry-After at once and
// leave nothing behind; once the application caught up, requests are taken again.
TEST(Transactions, AFullApplicationQueueAnswers503Statelessly) {
  SipStack::Options o = ShortTimers();
  o.maxQueuedToApplication = 3;
  o.overloadRetryAfterS = 7;
  SipStack stack(o);
  const int port = stack.addTransport(UDP, 0, V4, nullptr, StunDisabled, "127.0.0.1")->port();
  Peer peer;
  for (int i = 0; i < 5; ++i) peer.send(port, Request("OPTIONS", peer.port, "z9hG4bKq" + std::to_string(i), "q@test"));
  ASSERT_TRUE(PumpUntil(stack, [&] { return stack.overloadRefusals() == 2; }));
  for (int i = 0; i < 2; ++i) {
    const std::string answer = peer.recv(1000);
    EXPECT_EQ(StatusOf(answer), 503) << answer;
    EXPECT_NE(answer.find("Retry-After: 7"), std::string::npos) << answer;
  }
  EXPECT_EQ(stack.overloadRefusals(), 2u);
  EXPECT_EQ(stack.transactionCount(), 3u) << "the refused requests left a transaction behind";
  // INVITE 2xx without a transaction (nothing bounds how many a peer makes up) are dropped too.
  for (int i = 0; i < 4; ++i)
    peer.send(port, Answer(Request("INVITE", 1, "z9hG4bKforged" + std::to_string(i), "forged@test"), 200, "OK"));
  EXPECT_TRUE(PumpUntil(stack, [&] { return stack.overloadRefusals() >= 6; }));
  EXPECT_EQ(stack.overloadRefusals(), 6u);
  for (int i = 0; i < 3; ++i) delete stack.receive();
  EXPECT_EQ(stack.receive(), nullptr) << "a made-up 2xx was queued past the bound";
  peer.send(port, Request("OPTIONS", peer.port, "z9hG4bKlater", "q@test", 2));
  PumpUntil(stack, [&] { return stack.hasMessage(); });
  std::unique_ptr<SipMessage> later(stack.receive());
  EXPECT_NE(later, nullptr) << "a request after the queue drained";
}

// Open server transactions are bounded per source address and in all: past a bound a new request is
// answered 503 statelessly; a bound of one source leaves the others served.
TEST(Transactions, OpenServerTransactionsAreBoundedPerSourceAndInAll) {
  const struct {
    const char* what;
    size_t total, perSource;
    bool otherSourceServed;
  } cases[] = {{"per source", 100, 3, true}, {"in all", 3, 100, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SipStack::Options o = ShortTimers();
    o.maxServerTransactions = c.total;
    o.maxServerTransactionsPerSource = c.perSource;
    SipStack stack(o);
    const int port = stack.addTransport(UDP, 0, V4, nullptr, StunDisabled, "127.0.0.1")->port();
    auto pump = [&](auto done) {
      PumpUntil(stack, done);
      while (SipMessage* m = stack.receive()) delete m;  // taken, never answered: the transactions stay open
    };
    Peer peer;
    for (int i = 0; i < 5; ++i) peer.send(port, Request("OPTIONS", peer.port, "z9hG4bKo" + std::to_string(i), "o@test"));
    pump([&] { return stack.overloadRefusals() == 2 && stack.transactionCount() == 3; });
    for (int i = 0; i < 2; ++i) EXPECT_EQ(StatusOf(peer.recv(1000)), 503);
    EXPECT_EQ(stack.transactionCount(), 3u);
    // Another sender, at 127.0.0.2.
    int other = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = Peer::address(0);
    at.sin_addr.s_addr = htonl(0x7F000002);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t n = sizeof at;
    ::getsockname(other, reinterpret_cast<sockaddr*>(&at), &n);
    std::string text = Request("OPTIONS", ntohs(at.sin_port), "z9hG4bKother", "other@test");
    text.replace(text.find("Via: SIP/2.0/UDP 127.0.0.1"), 26, "Via: SIP/2.0/UDP 127.0.0.2");
    const sockaddr_in to = Peer::address(port);
    ::sendto(other, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pump([&] { return c.otherSourceServed ? stack.transactionCount() == 4 : stack.overloadRefusals() == 3; });
    EXPECT_EQ(stack.transactionCount(), c.otherSourceServed ? 4u : 3u);
    char buffer[4096];
    pollfd p{other, POLLIN, 0};
    const bool answered = ::poll(&p, 1, 300) > 0 && ::recv(other, buffer, sizeof buffer, 0) > 0;
    EXPECT_EQ(answered, !c.otherSourceServed) << "only a refused request is answered here (with 503)";
    ::close(other);
  }
}

// Requests the application never answers do not hold their transactions (and the overload bounds)
// for ever: a non-INVITE ends once its client has given up (64*T1), an INVITE after its own limit.
TEST(Transactions, UnansweredServerTransactionsEndAndFreeTheirSourcesBound) {
  SipStack::Options o = ShortTimers();
  o.t1Ms = 10;
  o.maxUnansweredInviteMs = 500;
  o.maxServerTransactionsPerSource = 2;
  SipStack stack(o);
  const int port = stack.addTransport(UDP, 0, V4, nullptr, StunDisabled, "127.0.0.1")->port();
  auto pump = [&](int ms, std::function<bool()> done = [] { return false; }) {
    for (auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end && !done();) {
      stack.processOnce(10);
      while (SipMessage* m = stack.receive()) delete m;  // taken, never answered
    }
  };
  Peer peer;
  peer.send(port, Request("OPTIONS", peer.port, "z9hG4bKun1", "un1@test"));
  peer.send(port, Request("INVITE", peer.port, "z9hG4bKun2", "un2@test"));
  peer.send(port, Request("OPTIONS", peer.port, "z9hG4bKun3", "un3@test"));
  pump(5000, [&] { return stack.overloadRefusals() == 1; });
  EXPECT_EQ(StatusOf(peer.recv(1000)), 503);
  EXPECT_EQ(stack.transactionCount(), 2u);
  pump(2200);
  EXPECT_EQ(stack.transactionCount(), 0u) << "unanswered transactions are still open";
  peer.send(port, Request("OPTIONS", peer.port, "z9hG4bKun4", "un4@test"));
  pump(5000, [&] { return stack.transactionCount() == 1; });
  EXPECT_EQ(stack.transactionCount(), 1u) << "the source is still held at its bound";
  EXPECT_EQ(peer.recv(200), "") << "answered 503 after the unanswered ones ended";
}

// Under overload a CANCEL of a running INVITE still reaches the application: it ends work.
TEST(Transactions, ACancelOfARunningInviteIsNotRefusedForOverload) {
  const struct {
    const char* what;
    size_t queue, perSource;
  } cases[] = {{"application queue full", 1, 100}, {"source at its bound", 100, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SipStack::Options o = ShortTimers();
    o.maxQueuedToApplication = c.queue;
    o.maxServerTransactionsPerSource = c.perSource;
    SipStack stack(o);
    const int port = stack.addTransport(UDP, 0, V4, nullptr, StunDisabled, "127.0.0.1")->port();
    Peer peer;
    peer.send(port, Request("INVITE", peer.port, "z9hG4bKcx", "cx@test"));
    ASSERT_TRUE(PumpUntil(stack, [&] { return stack.transactionCount() == 1; }));
    peer.send(port, Request("CANCEL", peer.port, "z9hG4bKcx", "cx@test"));
    PumpUntil(stack, [&] { return stack.transactionCount() == 2 || stack.overloadRefusals() > 0; });
    EXPECT_EQ(StatusOf(peer.recv(300)), 0) << "the CANCEL was answered by the stack";
    std::unique_ptr<SipMessage> invite(stack.receive()), cancel(stack.receive());
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->method(), CANCEL);
  }
}

// The answered transactions kept for copies of their requests have a bound: past it the oldest
// goes, so a copy of its request reaches the application again while a newer one's is still
// answered from the table.
TEST(Transactions, AnsweredTransactionsKeptForCopiesAreBounded) {
  SipStack::Options o = ShortTimers();
  o.t1Ms = 500;  // the kept answers outlive the test
  o.maxCompletedTransactions = 3;
  StackHost host(o);
  const int port = host.addUdp();
  host.start(AnswerOptions);
  Peer peer;
  std::vector<std::string> requests;
  for (int i = 0; i < 5; ++i) {
    requests.push_back(Request("OPTIONS", peer.port, "z9hG4bKkept" + std::to_string(i), "kept" + std::to_string(i) + "@test"));
    peer.send(port, requests.back());
    ASSERT_EQ(StatusOf(peer.recv()), 200);
  }
  ASSERT_TRUE(host.waitReceived(5));
  peer.send(port, requests.back());
  EXPECT_EQ(StatusOf(peer.recv()), 200);
  peer.send(port, requests.front());
  EXPECT_EQ(StatusOf(peer.recv()), 200);
  ASSERT_TRUE(host.waitReceived(6));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<std::string> seen = host.receivedTexts();
  ASSERT_EQ(seen.size(), 6u) << "the newest copy was absorbed, the oldest taken as new";
  EXPECT_NE(seen.back().find("kept0@test"), std::string::npos);
  host.stop();
  EXPECT_EQ(host.stack.completedServerCount(), 3u);
}
