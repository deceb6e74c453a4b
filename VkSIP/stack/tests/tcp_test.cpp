// SIP over TCP: framing by Content-Length across and within segments, one connection for both
// directions, and the limits that protect the loop from a large or slow peer.
#include <gtest/gtest.h>

#include "StackTestHost.h"

using namespace sipstack;
using namespace StackTest;

namespace {

SipStack::Options SmallLimits() {
  SipStack::Options o;
  o.tcp.maxMessage = 4096;
  o.tcp.stallTimeoutMs = 300;
  o.tcp.idleTimeoutMs = 1500;
  o.tcp.maxConnectionsPerPeer = 3;
  return o;
}

std::string TcpOptions(int peerPort, const std::string& id) {
  return Request("OPTIONS", peerPort, "z9hG4bK" + id, id + "@tcp", 1, "TCP");
}

// Reads until `count` responses arrived (or nothing more comes) and gives their status codes.
std::vector<int> ReadResponses(Peer& peer, size_t count) {
  std::string all;
  std::vector<int> codes;
  while (codes.size() < count) {
    std::string more = peer.recv(1500);
    if (more.empty()) break;
    all += more;
    codes.clear();
    for (size_t p = all.find("SIP/2.0 "); p != std::string::npos; p = all.find("SIP/2.0 ", p + 1))
      if (p == 0 || all.compare(p - 2, 2, "\r\n") == 0) codes.push_back(std::atoi(all.c_str() + p + 8));
  }
  return codes;
}

// A stack with small TCP limits, listening on UDP and TCP.
class Tcp : public ::testing::Test {
protected:
  Tcp() : host(SmallLimits()) {
    host.addUdp();
    port = host.addTcp();
  }
  StackHost host;
  int port = 0;
};

}  // namespace

TEST_F(Tcp, MessageSplitOverSegmentsIsAnsweredOnTheSameConnection) {
  host.start(AnswerOptions);
  Peer peer(true);
  ASSERT_TRUE(peer.connect(port));
  std::string request = TcpOptions(peer.port, "split");
  for (size_t i = 0; i < request.size(); i += 37) {
    peer.send(port, request.substr(i, 37));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ReadResponses(peer, 1), std::vector<int>{200});
}

TEST_F(Tcp, TwoMessagesInOneSegmentBothAnswered) {
  host.start(AnswerOptions);
  Peer peer(true);
  ASSERT_TRUE(peer.connect(port));
  std::string body = "v=0\r\n";
  std::string withBody = Request("OPTIONS", peer.port, "z9hG4bKtwo1", "two1@tcp", 1, "TCP", ";rport", body);
  peer.send(port, withBody + "\r\n\r\n" + TcpOptions(peer.port, "two2"));
  EXPECT_EQ(ReadResponses(peer, 2), (std::vector<int>{200, 200}));
  EXPECT_TRUE(host.waitReceived(2));
}

TEST_F(Tcp, OversizedMessageClosesTheConnection) {
  host.start(AnswerOptions);
  Peer peer(true);
  ASSERT_TRUE(peer.connect(port));
  std::string big = Request("OPTIONS", peer.port, "z9hG4bKbig", "big@tcp", 1, "TCP", ";rport", std::string(5000, 'b'));
  peer.send(port, big);
  EXPECT_TRUE(peer.waitClosed(2000));
  EXPECT_EQ(host.receivedCount(), 0u);
}

TEST_F(Tcp, StalledPeerIsTimedOut) {
  host.start(AnswerOptions);
  Peer peer(true);
  ASSERT_TRUE(peer.connect(port));
  std::string request = TcpOptions(peer.port, "stall");
  peer.send(port, request.substr(0, request.size() / 2));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(peer.waitClosed(2000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
  EXPECT_EQ(host.receivedCount(), 0u);
}

TEST_F(Tcp, ConnectionsPerPeerAreCapped) {
  host.start(AnswerOptions);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(std::make_unique<Peer>(true));
    ASSERT_TRUE(peers.back()->connect(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_TRUE(peers[3]->waitClosed(1000)) << "a fourth connection from one address was kept";
  peers[0]->send(port, TcpOptions(peers[0]->port, "cap0"));
  EXPECT_EQ(ReadResponses(*peers[0], 1), std::vector<int>{200});
}

TEST_F(Tcp, RequestsToAPeerReuseItsConnection) {
  host.start(nullptr);
  Peer peer(true);
  ASSERT_TRUE(peer.connect(port));
  // The peer's first request opens the connection; the stack's own request then comes back over it.
  peer.send(port, TcpOptions(peer.port, "hello"));
  ASSERT_TRUE(host.waitReceived(1));
  SipMessage m = OutgoingRequest("OPTIONS", "127.0.0.1", peer.port, "z9hG4bKback");
  m.header(h_RequestLine).uri().param(p_transport) = "tcp";
  host.stack.send(m);
  std::string got = peer.recv();
  EXPECT_EQ(got.compare(0, 8, "OPTIONS "), 0) << got;
}

TEST_F(Tcp, IdleConnectionIsClosed) {
  host.start(AnswerOptions);
  Peer peer(true);
  ASSERT_TRUE(peer.connect(port));
  peer.send(port, TcpOptions(peer.port, "idle"));
  EXPECT_EQ(ReadResponses(peer, 1), std::vector<int>{200});
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(peer.waitClosed(4000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}
