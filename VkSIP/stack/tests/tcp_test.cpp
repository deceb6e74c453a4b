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
  o.tcp.messageTimeoutMs = 1000;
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

// Drives `transport` by the test's own loop for `ms`.
void RunFor(TcpTransport& transport, int ms) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms); std::chrono::steady_clock::now() < end;) {
    FdSet fdset;
    transport.buildFdSet(fdset);
    fdset.selectMilliSeconds(10);
    transport.process(fdset);
  }
}

// A client connected to `transport` from the address `ip` of 127.0.0.0/8 (its own address, own cap).
int ClientAt(const TcpTransport& transport, uint32_t ip) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Peer::address(0);
  a.sin_addr.s_addr = htonl(ip);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const sockaddr_in to = Peer::address(transport.port());
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  return fd;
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

// Progress keeps a message alive however long the stream runs: each write here ends in the middle
// of a message, and the whole run lasts longer than the stall time-out.
TEST_F(Tcp, APeerWhoseWritesEndMidMessageIsServedToTheEnd) {
  host.start(AnswerOptions);
  Peer peer(true);
  ASSERT_TRUE(peer.connect(port));
  constexpr int kCount = 12;
  std::string stream;
  for (int i = 0; i < kCount; ++i) stream += TcpOptions(peer.port, "mid" + std::to_string(i));
  const size_t step = stream.size() / kCount;
  for (size_t at = 0; at < stream.size(); at += step) {
    peer.send(port, stream.substr(at, step + step / 2 > stream.size() - at ? std::string::npos : step));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(ReadResponses(peer, kCount), std::vector<int>(kCount, 200));
}

// A message that trickles in, a few bytes before each stall would strike, is cut off all the same.
TEST_F(Tcp, AMessageThatNeverFinishesIsCutOff) {
  host.start(AnswerOptions);
  Peer peer(true);
  ASSERT_TRUE(peer.connect(port));
  const std::string request = TcpOptions(peer.port, "trickle");
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (size_t at = 0; at + 4 < request.size() && !closed; at += 4) {
    peer.send(port, request.substr(at, 4));
    closed = peer.waitClosed(100);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(host.receivedCount(), 0u);
}

// At an address's cap a new connection is served and the address's oldest idle one makes room.
TEST_F(Tcp, ConnectionsPerPeerAreCapped) {
  host.start(AnswerOptions);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(std::make_unique<Peer>(true));
    ASSERT_TRUE(peers.back()->connect(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_TRUE(peers[0]->waitClosed(5000)) << "the oldest idle connection was kept";
  for (int i : {1, 3}) {
    peers[i]->send(port, TcpOptions(peers[i]->port, "cap" + std::to_string(i)));
    EXPECT_EQ(ReadResponses(*peers[i], 1), std::vector<int>{200}) << "connection " << i;
  }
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

// RFC 5626 4.4.1: a double CRLF between messages is a ping, answered with one CRLF; a peer that pings
// without reading gets no growing queue, and the connection carries messages all the same.
TEST_F(Tcp, KeepAlivePingsAreAnsweredAndCostNothing) {
  host.start(AnswerOptions);
  Peer peer(true);
  ASSERT_TRUE(peer.connect(port));
  peer.send(port, "\r\n");
  peer.send(port, "\r\n");
  EXPECT_EQ(peer.recv(), "\r\n");
  peer.send(port, "\r\n");  // a lone line end is no ping
  EXPECT_EQ(peer.recv(300), "");
  std::string flood;
  for (int i = 0; i < 20000; ++i) flood += "\r\n\r\n";
  for (int i = 0; i < 10; ++i) peer.send(port, flood);
  peer.send(port, TcpOptions(peer.port, "afterpings"));
  std::string answers;
  for (std::string more = peer.recv(); !more.empty(); more = peer.recv(500)) {
    answers += more;
    if (answers.find("SIP/2.0 200") != std::string::npos) break;
  }
  const size_t at = answers.find("SIP/2.0 200");
  ASSERT_NE(at, std::string::npos) << answers.size();
  EXPECT_EQ(answers.find_first_not_of("\r\n"), at) << "only pongs come before the answer";
  EXPECT_LT(at, 2 * 200000u) << "pongs are not queued per ping";
}

// A request over a flow: the connection the peer opened while it is open, else a new one to the
// request's target, over TCP although the target names no transport.
TEST_F(Tcp, RequestsOverAFlowFallBackToTheTarget) {
  host.start(nullptr);
  Peer peer(true);
  ASSERT_TRUE(peer.connect(port));
  peer.send(port, TcpOptions(peer.port, "flow"));
  ASSERT_TRUE(host.waitReceived(1));
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Peer::address(0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t n = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
  const int contactPort = ntohs(a.sin_port);
  const Tuple flow(Data("127.0.0.1"), peer.port, TCP);

  SipMessage first = OutgoingRequest("OPTIONS", "127.0.0.1", contactPort, "z9hG4bKflow1");
  host.stack.sendOverFlow(first, flow);
  std::string got = peer.recv();
  EXPECT_EQ(got.compare(0, 8, "OPTIONS "), 0) << got;
  EXPECT_NE(got.find("SIP/2.0/TCP"), std::string::npos) << got;

  ::close(peer.fd);
  peer.fd = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  SipMessage second = OutgoingRequest("OPTIONS", "127.0.0.1", contactPort, "z9hG4bKflow2");
  host.stack.sendOverFlow(second, flow);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1) << "no connection to the contact";
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  pollfd q{accepted, POLLIN, 0};
  ASSERT_EQ(::poll(&q, 1, 3000), 1);
  char buffer[4096];
  const ssize_t read = ::recv(accepted, buffer, sizeof buffer, 0);
  ASSERT_GT(read, 0);
  const std::string text(buffer, static_cast<size_t>(read));
  EXPECT_EQ(text.compare(0, 8, "OPTIONS "), 0) << text;
  EXPECT_NE(text.find("branch=z9hG4bKflow2"), std::string::npos) << text;
  ::close(accepted);
  ::close(listener);
}

namespace {

// A TCP listener on 127.0.0.1 for the server to connect to.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ::listen(fd, 4);
    socklen_t n = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &n);
  }
  ~Listener() { ::close(fd); }
  bool connected(int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  int fd = -1;
  sockaddr_in at = Peer::address(0);
};

// A peer that pipelines `count` OPTIONS (with a body of `bodyBytes`) on one connection from its own
// thread, reading nothing; its small buffers make the server's answers back up at once.
struct Flooder {
  Flooder(int port, int count, size_t bodyBytes = 0) : peer(true) {
    int small = 4096;
    ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(peer.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    EXPECT_TRUE(peer.connect(port));
    sender = std::thread([this, count, bodyBytes] {
      for (int i = 0; i < count && ok; ++i) {
        const std::string id = "flood" + std::to_string(i);
        const std::string text = bodyBytes == 0 ? TcpOptions(peer.port, id)
                                                : Request("OPTIONS", peer.port, "z9hG4bK" + id, id + "@tcp", 1, "TCP",
                                                          ";rport", std::string(bodyBytes, 'r'));
        for (size_t off = 0; off < text.size();) {
          ssize_t n = ::send(peer.fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
          if (n <= 0) {
            ok = false;  // the server closed the connection
            break;
          }
          off += static_cast<size_t>(n);
        }
        if (ok) ++sent;
      }
    });
  }
  ~Flooder() {
    ::shutdown(peer.fd, SHUT_RDWR);
    if (sender.joinable()) sender.join();
  }
  Peer peer;
  std::atomic<bool> ok{true};
  std::atomic<int> sent{0};
  std::thread sender;
};

}  // namespace

// A peer that sends without reading its answers is read no further once its answers back up: the
// server stops taking its requests (and others are still served) until it reads, then every request
// is answered.
TEST(TcpBackPressure, APeerThatDoesNotReadIsNotReadEither) {
  SipStack::Options o;
  o.tcp.readPauseBytes = 8192;
  o.tcp.maxOutputBytes = 64u << 20;  // the pause alone holds here
  StackHost host(o);
  const int udpPort = host.addUdp();
  const int tcpPort = host.addTcp();
  // Large answers, so that the kernel's buffers (megabytes on loopback) fill after a hundred or so,
  // and large requests, so that a few dozen fill the server's receive buffer: the sender is held
  // back after a few hundred requests, and the server has no more than the rest to answer when the
  // peer reads again (each of them some milliseconds under the sanitizers).
  host.start([](SipStack& stack, std::unique_ptr<SipMessage> m) {
    if (!m->isRequest() || m->method() != OPTIONS) return;
    auto answer = Helper::makeResponse(*m, 200);
    answer->header(h_ContentType) = Mime("text", "plain");
    answer->setBody(std::string(32000, 'x'));
    stack.send(*answer);
  });
  constexpr int kCount = 600;
  Flooder flood(tcpPort, kCount, 2000);
  // What was read before the answers backed up is still handled; then the count stands still (within
  // a few seconds; the bound is for a loaded machine, where the server takes longer to get there).
  size_t before = 0, now = host.receivedCount();
  for (int i = 0; i < 75 && (now != before || now == 0); ++i) {
    before = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    now = host.receivedCount();
  }
  EXPECT_EQ(now, before) << "the server went on reading a peer that reads nothing";
  EXPECT_LT(now, static_cast<size_t>(kCount));
  EXPECT_LT(flood.sent.load(), kCount) << "the sender was never held back";
  Peer other;
  other.send(udpPort, Request("OPTIONS", other.port, "z9hG4bKudp", "udp@flood"));
  EXPECT_EQ(StatusOf(other.recv(10000)), 200) << "another client is served meanwhile";

  // Once it reads, every request is answered: counted as the stream comes, the tail of each chunk
  // kept in case a status line straddles two.
  const std::string status = "SIP/2.0 200 ";
  std::string tail;
  int answered = 0;
  while (answered < kCount) {
    const std::string more = flood.peer.recv(10000);
    if (more.empty()) break;
    std::string window = tail + more;
    for (size_t p = window.find(status); p != std::string::npos; p = window.find(status, p + 1)) ++answered;
    tail = window.substr(window.size() > status.size() ? window.size() - status.size() + 1 : 0);
  }
  EXPECT_EQ(answered, kCount) << "requests were lost once the peer read again";
}

// Past its output bound a connection is closed: a non-reading peer cannot make the server hold
// its answers without limit.
TEST(TcpBackPressure, OutputOverItsBoundClosesTheConnection) {
  SipStack::Options o;
  o.tcp.readPauseBytes = 1u << 30;  // never paused: only the output bound holds
  o.maxQueuedPerConnection = 1u << 20;
  o.tcp.maxOutputBytes = 32768;
  StackHost host(o);
  const int tcpPort = host.addTcp();
  host.start(AnswerOptions);
  Flooder flood(tcpPort, 20000);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (flood.ok && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(flood.ok) << "the connection stayed open";
  EXPECT_LT(flood.sent.load(), 20000);
}

// Out of descriptors, a waiting client keeps the listening socket readable: the loop rests instead of
// spinning on it, and accepts the client once a descriptor is free again.
TEST(TcpDescriptors, WithoutDescriptorsTheLoopRestsAndAcceptsLater) {
  struct OutOfDescriptors : TcpTransport {
    OutOfDescriptors() : TcpTransport("127.0.0.1", 0) {}
    int acceptSocket(sockaddr_in& peer) override {
      ++attempts;
      if (!exhausted) return TcpTransport::acceptSocket(peer);
      errno = EMFILE;
      return -1;
    }
    bool exhausted = true;
    int attempts = 0;
  } transport;
  Peer client(true);
  ASSERT_TRUE(client.connect(transport.port()));
  auto run = [&](int ms) {
    int passes = 0;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
         std::chrono::steady_clock::now() < end; ++passes) {
      FdSet fdset;
      transport.buildFdSet(fdset);
      const long wait = transport.timeTillNextProcessMS();
      fdset.selectMilliSeconds(wait < 0 || wait > 50 ? 50 : wait);
      transport.process(fdset);
    }
    return passes;
  };
  const int passes = run(1000);
  EXPECT_LT(passes, 100) << "the loop spun on the listening socket";
  EXPECT_LE(transport.attempts, 6) << "accept was tried without a rest";
  transport.exhausted = false;
  run(400);
  EXPECT_EQ(transport.connectionCount(), 1u) << "the waiting client was accepted once descriptors were back";
}

// While a connection is paused its message clocks stand still: the loop's wake-up does not count
// them (a paused peer with half a message waiting must not make the loop spin), and once the peer
// takes its answers the connection is read again rather than closed as stalled.
TEST(TcpBackPressure, APausedPeerWithHalfAMessageNeitherSpinsTheLoopNorStallsWhenItReads) {
  TcpTransport::Limits limits;
  limits.stallTimeoutMs = 600;
  limits.messageTimeoutMs = 800;
  limits.readPauseBytes = 8192;
  limits.maxOutputBytes = 64u << 20;
  TcpTransport transport("127.0.0.1", 0, limits);
  // Answers the first message with more than the kernel's buffers hold.
  static constexpr size_t kAnswer = 32u << 20;
  struct Answerer : TransportSink {
    void onReceived(Transport& t, std::string&&, const sockaddr_in& from) override {
      if (++received == 1) t.send(from, std::string(kAnswer, 'x'), 0);
    }
    void onSendFailed(uint64_t) override {}
    std::atomic<int> received{0};
  } sink;
  transport.setSink(&sink);
  Peer peer(true);
  ASSERT_TRUE(peer.connect(transport.port()));
  const std::string second = TcpOptions(peer.port, "second");
  peer.send(transport.port(), TcpOptions(peer.port, "first") + second.substr(0, 40));
  int passes = 0;
  std::atomic<bool> finished{false};
  auto run = [&](int ms) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
         !finished && std::chrono::steady_clock::now() < end; ++passes) {
      FdSet fdset;
      transport.buildFdSet(fdset);
      const long wait = transport.timeTillNextProcessMS();
      fdset.selectMilliSeconds(wait < 0 || wait > 50 ? 50 : wait);
      transport.process(fdset);
    }
  };
  run(200);
  ASSERT_EQ(sink.received, 1);
  passes = 0;
  run(1200);  // past the stall and message time-outs
  EXPECT_LT(passes, 100) << "the loop spun on a paused connection's message clocks";
  EXPECT_EQ(transport.connectionCount(), 1u);

  // The peer takes every answer, then finishes its message a little later.
  size_t taken = 0;
  std::thread loop([&] { run(8000); });
  while (taken < kAnswer) {
    const std::string more = peer.recv(2000);
    if (more.empty()) break;
    taken += more.size();
  }
  EXPECT_EQ(taken, kAnswer);
  peer.send(transport.port(), second.substr(40));
  for (int i = 0; i < 100 && sink.received < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  finished = true;
  loop.join();
  EXPECT_EQ(sink.received, 2) << "the connection was closed as stalled once it was read again";
}

// At the connection caps idle connections make room: a newcomer's own address first, so that no
// other client's connection is closed for it; and for outgoing connections too, so that idle clients
// do not keep the server from reaching a trunk or phone.
TEST(TcpCaps, IdleConnectionsMakeRoomAtTheCapsForTheNewcomersAddressAndForOutgoingOnes) {
  TcpTransport::Limits limits;
  limits.maxConnections = 2;
  limits.maxConnectionsPerPeer = 1;
  TcpTransport transport("127.0.0.1", 0, limits);
  struct Failures : TransportSink {
    void onReceived(Transport&, std::string&&, const sockaddr_in&) override {}
    void onSendFailed(uint64_t) override { ++failed; }
    int failed = 0;
  } sink;
  transport.setSink(&sink);
  auto run = [&](int ms) { RunFor(transport, ms); };
  // A client at 127.0.0.2 (its own address, own cap).
  auto clientAt = [&](uint32_t ip) { return ClientAt(transport, ip); };
  Peer first(true);
  ASSERT_TRUE(first.connect(transport.port()));
  run(100);
  const int second = clientAt(0x7F000002);
  run(100);
  ASSERT_EQ(transport.connectionCount(), 2u);
  const int third = clientAt(0x7F000002);  // the same address as the second
  run(100);
  EXPECT_EQ(transport.connectionCount(), 2u);
  EXPECT_FALSE(first.waitClosed(100)) << "another address's connection was closed for the newcomer";

  // The table is full of idle clients; the server still reaches a peer of its own choosing.
  const int fourth = clientAt(0x7F000003);
  run(100);
  ASSERT_EQ(transport.connectionCount(), 2u);
  Listener trunk;
  transport.send(trunk.at, "OPTIONS", 7);
  run(200);
  EXPECT_EQ(sink.failed, 0) << "no room was made for an outgoing connection";
  EXPECT_TRUE(trunk.connected(0)) << "the server did not connect";
  ::close(second);
  ::close(third);
  ::close(fourth);
}

// The framing reads Content-Length and the size bound as the parser does: what the parser would
// refuse for its length never frames the stream; the connection closes instead of reading on from
// a place it cannot know.
TEST(TcpFraming, ContentLengthAndSizeAreReadAsTheParserReadsThem) {
  auto sized = [](int peerPort, const std::string& id, size_t total) {
    const std::string probe = Request("OPTIONS", peerPort, "z9hG4bK" + id, id + "@tcp", 1, "TCP", ";rport", std::string(60000, 'b'));
    return Request("OPTIONS", peerPort, "z9hG4bK" + id, id + "@tcp", 1, "TCP", ";rport",
                   std::string(60000 + total - probe.size(), 'b'));
  };
  auto replaceLength = [](std::string text, const std::string& with) {
    const size_t at = text.find("Content-Length: 0\r\n");
    return text.replace(at, 19, with);
  };
  const struct {
    const char* what;
    std::function<std::string(int peerPort)> text;
    bool answered;
  } cases[] = {
      {"a message of the parser's bound", [&](int p) { return sized(p, "max", 65535); }, true},
      {"a message one byte over it", [&](int p) { return sized(p, "over", 65536); }, false},
      {"two Content-Length headers",
       [&](int p) { return replaceLength(TcpOptions(p, "two"), "Content-Length: 0\r\nl: 0\r\n"); }, false},
      {"a Content-Length of digits and more",
       [&](int p) { return replaceLength(TcpOptions(p, "more"), "Content-Length: 0x\r\n"); }, false},
  };
  StackHost host;
  const int port = host.addTcp();
  host.start(AnswerOptions);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer(true);
    ASSERT_TRUE(peer.connect(port));
    const std::string text = c.text(peer.port);
    peer.send(port, text);
    if (c.answered) {
      EXPECT_EQ(ReadResponses(peer, 1), std::vector<int>{200});
    } else {
      EXPECT_TRUE(peer.waitClosed(2000)) << "the stream was read on";
    }
  }
}

// Over TCP an answer goes back over its request's connection while that is open, even when the
// transaction has ended (the call leg repeats its 2xx) and the Via has no rport; once the connection
// is gone, to the Via's sent-by port (RFC 3261 18.2.2), not to the port the request came from.
TEST(TcpResponses, AnswersTakeTheRequestsConnectionElseTheViaPort) {
  StackHost host;
  const int port = host.addTcp();
  std::mutex lock;
  std::unique_ptr<SipMessage> options;
  host.start([&](SipStack& stack, std::unique_ptr<SipMessage> m) {
    if (!m->isRequest()) return;
    if (m->method() == INVITE) {
      auto ok = Helper::makeResponse(*m, 200);
      stack.send(*ok);
      stack.send(*ok);  // the call leg's repeat, after the transaction ended
    } else if (m->method() == OPTIONS) {
      std::lock_guard<std::mutex> guard(lock);
      options = std::move(m);
    }
  });
  // Nothing listens at the Via's port of the INVITE: only the open connection reaches the peer.
  Peer caller(true);
  ASSERT_TRUE(caller.connect(port));
  caller.send(port, Request("INVITE", 9, "z9hG4bKleg", "leg@tcp", 1, "TCP", ""));
  EXPECT_EQ(ReadResponses(caller, 2), (std::vector<int>{200, 200}));

  // The OPTIONS names a listening port in its Via; its connection closes before the answer.
  Listener viaPort;
  {
    Peer asker(true);
    ASSERT_TRUE(asker.connect(port));
    asker.send(port, Request("OPTIONS", ntohs(viaPort.at.sin_port), "z9hG4bKgone", "gone@tcp", 1, "TCP", ""));
    ASSERT_TRUE(host.waitReceived(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the stack saw the close
  {
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_NE(options, nullptr);
    host.stack.send(*Helper::makeResponse(*options, 200));
  }
  ASSERT_TRUE(viaPort.connected(2000)) << "the answer did not go to the Via's port";
  Peer back(true);
  ::close(back.fd);
  back.fd = ::accept(viaPort.fd, nullptr, nullptr);
  EXPECT_EQ(ReadResponses(back, 1), std::vector<int>{200});
}

// A connection that carries a live registration is kept however quiet it is, and is not the one
// closed to make room; once released it is idle like any other.
TEST(TcpCaps, AHeldConnectionIsNeitherIdledOutNorEvicted) {
  TcpTransport::Limits limits;
  limits.idleTimeoutMs = 300;
  limits.maxConnectionsPerPeer = 1;
  TcpTransport transport("127.0.0.1", 0, limits);
  auto run = [&](int ms) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
         std::chrono::steady_clock::now() < end;) {
      FdSet fdset;
      transport.buildFdSet(fdset);
      const long wait = transport.timeTillNextProcessMS();
      fdset.selectMilliSeconds(wait < 0 || wait > 20 ? 20 : wait);
      transport.process(fdset);
    }
  };
  Peer phone(true);
  ASSERT_TRUE(phone.connect(transport.port()));
  run(50);
  transport.holdConnection(Peer::address(phone.port), true);
  run(600);
  EXPECT_EQ(transport.connectionCount(), 1u) << "a registered phone's connection was closed as idle";
  Peer other(true);  // the same address, at its cap of one
  ASSERT_TRUE(other.connect(transport.port()));
  run(100);
  EXPECT_FALSE(phone.waitClosed(50)) << "a registered phone's connection made room for another";
  EXPECT_TRUE(other.waitClosed(500)) << "the newcomer is refused instead";
  transport.holdConnection(Peer::address(phone.port), false);
  run(600);
  EXPECT_EQ(transport.connectionCount(), 0u) << "a released connection idles out";
}

// One connection has at most its share of the messages waiting for the application: the rest of
// what it sent waits in the transport (and its socket), so that another peer's request is next in
// line; as the application takes them the connection's messages follow, none lost.
TEST(TcpBackPressure, AConnectionHasItsShareOfTheWayUpAndNoMore) {
  SipStack::Options o;
  o.maxQueuedPerConnection = 4;
  SipStack stack(o);
  const int udpPort = stack.addTransport(UDP, 0, V4, nullptr, StunDisabled, "127.0.0.1")->port();
  const int tcpPort = stack.addTransport(TCP, 0, V4, nullptr, StunDisabled, "127.0.0.1")->port();
  Peer flood(true);
  ASSERT_TRUE(flood.connect(tcpPort));
  std::string burst;
  constexpr int kCount = 20;
  for (int i = 0; i < kCount; ++i) burst += TcpOptions(flood.port, "share" + std::to_string(i));
  ASSERT_EQ(::send(flood.fd, burst.data(), burst.size(), MSG_NOSIGNAL), static_cast<ssize_t>(burst.size()));
  Peer other;
  auto pump = [&] {
    for (int i = 0; i < 10; ++i) stack.processOnce(10);
  };
  pump();
  other.send(udpPort, Request("OPTIONS", other.port, "z9hG4bKshare", "other@share"));
  PumpUntil(stack, [&] { return stack.transactionCount() >= 5; });  // the datagram comes through a reader thread
  std::vector<Data> first;
  while (SipMessage* m = stack.receive()) {
    first.push_back(m->header(h_CallId).value());
    delete m;
  }
  ASSERT_EQ(first.size(), 5u) << "four of the connection's, then the other peer's";
  EXPECT_EQ(first.back(), "other@share");
  int taken = 4;
  for (int round = 0; round < 20 && taken < kCount; ++round) {
    pump();
    while (SipMessage* m = stack.receive()) {
      ++taken;
      delete m;
    }
  }
  EXPECT_EQ(taken, kCount);
}

// Partial requests from many addresses, each begun and left: at the cap the slowest unfinished
// message makes room for a newcomer, and a header section that does not finish in time is cut off,
// so that they cannot keep new clients out.
TEST(TcpCaps, PartialRequestsFromManyAddressesCannotLockNewcomersOut) {
  TcpTransport::Limits limits;
  limits.maxConnections = 3;
  limits.headerTimeoutMs = 1500;
  limits.stallTimeoutMs = limits.messageTimeoutMs = 60000;
  TcpTransport transport("127.0.0.1", 0, limits);
  struct Received : TransportSink {
    void onReceived(Transport&, std::string&&, const sockaddr_in&) override { ++count; }
    void onSendFailed(uint64_t) override {}
    int count = 0;
  } sink;
  transport.setSink(&sink);
  auto run = [&](int ms) { RunFor(transport, ms); };
  auto clientAt = [&](uint32_t ip) { return ClientAt(transport, ip); };
  auto closed = [](int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  };
  const std::string half = "OPTIONS sip:x@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bKhalf\r\n";
  std::vector<int> slow;
  for (uint32_t ip : {0x7F000102u, 0x7F000103u, 0x7F000104u}) {
    slow.push_back(clientAt(ip));
    ASSERT_EQ(::send(slow.back(), half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
    run(50);
  }
  ASSERT_EQ(transport.connectionCount(), 3u);

  const int newcomer = clientAt(0x7F000105);
  run(100);
  const std::string whole = Request("OPTIONS", 5060, "z9hG4bKnew", "new@tcp", 1, "TCP");
  ASSERT_EQ(::send(newcomer, whole.data(), whole.size(), 0), static_cast<ssize_t>(whole.size()));
  run(100);
  EXPECT_EQ(sink.count, 1) << "the newcomer was not served";
  EXPECT_TRUE(closed(slow[0])) << "the oldest unfinished message made room";
  EXPECT_EQ(transport.connectionCount(), 3u);

  run(1700);
  EXPECT_TRUE(closed(slow[1]) && closed(slow[2])) << "header sections past their deadline were kept";
  EXPECT_EQ(transport.connectionCount(), 1u);
  for (int fd : slow) ::close(fd);
  ::close(newcomer);
}
