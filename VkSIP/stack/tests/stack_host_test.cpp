// The stack as a test host sees it: requests answered over loopback (also by sipsak), the source of
// each message, RFC 3581 received/rport, bad input refused without harm, and many senders at once.
#include <gtest/gtest.h>

#include <cstdlib>

#include "StackTestHost.h"
#include "sipstack/MessageDecorator.h"
#include "sipstack/TransportSelector.h"

using namespace sipstack;
using namespace StackTest;

namespace {

bool HaveProgram(const char* name) {
  std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace

TEST(StackHost, SipsakOptionsAreAnswered) {
  if (!HaveProgram("sipsak")) GTEST_SKIP() << "sipsak not installed";
  StackHost host;
  int port = host.addUdp();
  host.start(AnswerOptions);
  std::string command = "timeout 8 sipsak -s sip:probe@127.0.0.1:" + std::to_string(port) + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_GE(host.receivedCount(), 1u);
}

TEST(StackHost, ReceiveGivesSourceTupleAndReceivedRport) {
  StackHost host;
  int port = host.addUdp();
  std::unique_ptr<SipMessage> got;
  std::mutex lock;
  host.start([&](SipStack& stack, std::unique_ptr<SipMessage> m) {
    AnswerOptions(stack, std::unique_ptr<SipMessage>(m->clone()));
    std::lock_guard<std::mutex> guard(lock);
    got = std::move(m);
  });
  Peer peer;
  // The Via names another address: the response must still come back to where the request came from.
  std::string request = Request("OPTIONS", peer.port, "z9hG4bKsrc1", "src1@test");
  request.replace(request.find("127.0.0.1:" + std::to_string(peer.port)), 10 + std::to_string(peer.port).size(),
                  "192.0.2.44:5099");
  peer.send(port, request);
  std::string answer = peer.recv();
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  EXPECT_NE(answer.find("received=127.0.0.1"), std::string::npos) << answer;
  EXPECT_NE(answer.find("rport=" + std::to_string(peer.port)), std::string::npos) << answer;
  ASSERT_TRUE(host.waitReceived(1));
  std::lock_guard<std::mutex> guard(lock);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->getSource().presentationFormat(), "127.0.0.1");
  EXPECT_EQ(got->getSource().getPort(), peer.port);
  EXPECT_EQ(got->getSource().getType(), UDP);
  const Via& via = got->header(h_Vias).front();
  EXPECT_EQ(via.param(p_received), "127.0.0.1");
  EXPECT_EQ(via.param(p_rport), std::to_string(peer.port));
}

// Each datagram: the answer expected (0: none) and whether the application may see it.
TEST(StackHost, BadDatagramsAreRefusedOrDroppedAndTheHostGoesOn) {
  StackHost host;
  int port = host.addUdp();
  host.start(AnswerOptions);
  Peer peer;
  auto good = [&](const std::string& b) { return Request("OPTIONS", peer.port, b, b + "@test"); };
  std::string noCallId = good("z9hG4bKnocid");
  noCallId.erase(noCallId.find("Call-ID:"), noCallId.find("\r\n", noCallId.find("Call-ID:")) + 2 - noCallId.find("Call-ID:"));
  std::string noVia = good("z9hG4bKnovia");
  noVia.erase(noVia.find("Via:"), noVia.find("\r\n", noVia.find("Via:")) + 2 - noVia.find("Via:"));
  std::string twoCseq = good("z9hG4bK2cseq");
  twoCseq.insert(twoCseq.find("Contact:"), "CSeq: 2 OPTIONS\r\n");
  std::string bigCseq = good("z9hG4bKbigcseq");
  bigCseq.replace(bigCseq.find("CSeq: 1"), 7, "CSeq: 4294967296");
  std::string negativeLength = good("z9hG4bKneg");
  negativeLength.replace(negativeLength.find("Content-Length: 0"), 17, "Content-Length: -5");
  std::string longLength = good("z9hG4bKlong");
  longLength.replace(longLength.find("Content-Length: 0"), 17, "Content-Length: 1000000000000");
  std::string shortBody = good("z9hG4bKshort");
  shortBody.replace(shortBody.find("Content-Length: 0"), 17, "Content-Length: 40");
  shortBody += "only part";
  std::string nul = good("z9hG4bKnul");
  nul[nul.find("Max-Forwards") + 3] = '\0';
  std::string manyVias = good("z9hG4bKvias");
  {
    std::string extra;
    for (int i = 0; i < 5000; ++i) extra += "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKx" + std::to_string(i) + "\r\n";
    manyVias.insert(manyVias.find("Max-Forwards"), extra.substr(0, 60000));
  }
  std::string longLine = good("z9hG4bKline");
  longLine.insert(longLine.find("Contact:"), "Subject: " + std::string(60000, 'a') + "\r\n");
  std::string stunResponse(20, '\0');
  stunResponse[0] = 0x01;
  stunResponse[1] = 0x01;

  struct Case {
    const char* name;
    std::string datagram;
    bool may400;
  } cases[] = {
      {"empty", std::string(), false},
      {"keep-alive", "\r\n\r\n", false},
      {"8192 bytes of noise", std::string(8192, 'x'), false},
      {"65507 bytes of noise", std::string(65507, 'y'), false},
      {"NUL byte", nul, true},
      {"Content-Length negative", negativeLength, true},
      {"Content-Length beyond the body", shortBody, true},
      {"Content-Length 10^12", longLength, true},
      {"no Call-ID", noCallId, true},
      {"no Via", noVia, false},
      {"two CSeq", twoCseq, true},
      {"CSeq 2^32", bigCseq, true},
      {"5000 Vias", manyVias, true},
      {"a 60 KiB header line", longLine, true},
      {"STUN answer nobody asked for", stunResponse, false},
  };
  for (auto& c : cases) {
    peer.send(port, c.datagram);
    std::string answer = peer.recv(300);
    if (!answer.empty()) {
      EXPECT_TRUE(c.may400) << c.name << ": " << answer.substr(0, 200);
      EXPECT_EQ(StatusOf(answer), 400) << c.name;
    }
  }
  EXPECT_EQ(host.receivedCount(), 0u) << "a refused message reached the application";
  // A readable request without Call-ID is answered, not dropped.
  peer.send(port, noCallId);
  EXPECT_EQ(StatusOf(peer.recv(1000)), 400);
  peer.send(port, good("z9hG4bKafter"));
  EXPECT_EQ(StatusOf(peer.recv()), 200);
}

TEST(StackHost, StunBindingRequestIsAnsweredWithTheSourceAddress) {
  StackHost host;
  int port = host.addUdp();
  host.start(AnswerOptions);
  Peer peer;
  std::string request(20, '\0');
  request[1] = 0x01;
  const unsigned char cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 4; ++i) request[4 + i] = static_cast<char>(cookie[i]);
  for (int i = 8; i < 20; ++i) request[i] = static_cast<char>(i);
  peer.send(port, request);
  std::string answer = peer.recv();
  ASSERT_GE(answer.size(), 32u);
  EXPECT_EQ(static_cast<unsigned char>(answer[0]), 0x01);
  EXPECT_EQ(static_cast<unsigned char>(answer[1]), 0x01);
  EXPECT_EQ(answer.substr(4, 16), request.substr(4, 16));
  // MAPPED-ADDRESS: the peer's port and 127.0.0.1.
  EXPECT_EQ((static_cast<unsigned char>(answer[26]) << 8) | static_cast<unsigned char>(answer[27]), peer.port);
  EXPECT_EQ(static_cast<unsigned char>(answer[28]), 127);
  EXPECT_EQ(host.receivedCount(), 0u);
}

TEST(StackHost, EightThreadsSendingAtOnceLoseNoMessage) {
  StackHost server;
  int serverPort = server.addUdp();
  server.start(AnswerOptions);
  StackHost client;
  client.addUdp();
  client.start(nullptr);
  constexpr int Threads = 8, PerThread = 40;
  std::vector<std::thread> senders;
  for (int t = 0; t < Threads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < PerThread; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        SipMessage m = SipMessage::parse(Request("OPTIONS", 1, "z9hG4bKmt" + id, "mt" + id + "@test"));
        // The stack fills in its own address and port.
        m.header(h_Vias).front().sentHost().clear();
        m.header(h_RequestLine).uri().port() = serverPort;
        client.stack.send(m);
      }
    });
  for (auto& s : senders) s.join();
  ASSERT_TRUE(client.waitReceived(Threads * PerThread, 8000));
  auto texts = client.receivedTexts();
  int ok = 0;
  for (auto& t : texts) ok += StatusOf(t) == 200;
  EXPECT_EQ(ok, Threads * PerThread);
  EXPECT_EQ(server.receivedCount(), static_cast<size_t>(Threads * PerThread));
}

TEST(StackHost, RequestToAnUnresolvableHostGets503) {
  SipStack::Options options;
  options.nameServers = {"127.0.0.1:9"};  // nothing listens: every query fails at once
  options.dnsTimeoutMs = 200;
  options.dnsTries = 1;
  StackHost client(options);
  client.addUdp();
  client.start(nullptr);
  client.stack.send(OutgoingRequest("OPTIONS", "no-such-host.invalid", 0, "z9hG4bKnxdomain"));
  ASSERT_TRUE(client.waitReceived(1, 5000));
  EXPECT_EQ(StatusOf(client.receivedTexts().front()), 503);
}

TEST(StackHost, TransportThatCannotBeOpenedThrows) {
  StackHost first;
  int port = first.addTcp();
  SipStack second;
  EXPECT_THROW(second.addTransport(TCP, port, V4, nullptr, StunDisabled, "127.0.0.1"), Transport::Exception);
  EXPECT_THROW(second.addTransport(UDP, 0, V4, nullptr, StunDisabled, "not-an-address"), Transport::Exception);
}

namespace {

// Rewrites the Contact host of what leaves and notes where it went.
class ContactRewriter : public MessageDecorator {
public:
  void decorateMessage(SipMessage& message, const Tuple&, const Tuple& destination) override {
    if (message.exists(h_Contacts) && !message.header(h_Contacts).empty())
      message.header(h_Contacts).front().uri().host() = "203.0.113.5";
    seenPort = destination.getPort();
  }
  std::atomic<int> seenPort{0};
};

}  // namespace

TEST(StackHost, OutboundDecoratorRunsOnTheCopyThatLeaves) {
  StackHost host;
  host.addUdp();
  host.start(nullptr);
  Peer peer;
  auto decorator = std::make_shared<ContactRewriter>();
  SipMessage m = OutgoingRequest("OPTIONS", "127.0.0.1", peer.port, "z9hG4bKdeco");
  m.addOutboundDecorator(decorator);
  host.stack.send(m);
  std::string got = peer.recv();
  EXPECT_NE(got.find("Contact: <sip:peer@203.0.113.5:"), std::string::npos) << got;
  EXPECT_EQ(decorator->seenPort.load(), peer.port);
  // Retransmissions repeat the decorated text unchanged.
  EXPECT_EQ(peer.recv(), got);
}
