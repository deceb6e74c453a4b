// A UDP transport's reader thread: what a peer sends reaches the loop parsed and in order, however
// small the queue (a full queue leaves datagrams in the socket, none is lost), and what is not for the
// stack (keep-alives, STUN, datagrams too long) stays on the reader's side.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "StackTestHost.h"
#include "UdpReceiver.h"
#include "sipstack/FdSet.h"
#include "sipstack/UdpTransport.h"

using namespace sipstack;
using namespace StackTest;

namespace {

struct ParsedSink : TransportSink {
  std::vector<std::string> callIds;  // of valid messages, as the loop got them
  std::vector<std::string> invalid;  // errors of messages that did not pass validation
  std::atomic<int> wakes{0};
  int raw = 0;                       // messages that came the loop's own way
  void onReceived(Transport&, std::string&&, const sockaddr_in&) override { ++raw; }
  void onParsed(Transport&, SipMessage::ParseResult&& parsed, const sockaddr_in& from) override {
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    if (parsed.valid)
      callIds.push_back(parsed.message->header(h_CallId).value());
    else
      invalid.push_back(parsed.error);
  }
  void onSendFailed(uint64_t) override {}
  void wakeLoop() override { ++wakes; }
};

std::string Options(int i) {
  return "OPTIONS sip:host SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK" + std::to_string(i) +
         "\r\nFrom: <sip:a@host>;tag=1\r\nTo: <sip:b@host>\r\nCall-ID: call-" + std::to_string(i) +
         "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// Runs the loop's side until `done` or about five seconds passed.
template <typename Done>
void RunLoop(UdpTransport& transport, Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
    FdSet fdset;
    transport.buildFdSet(fdset);
    fdset.selectMilliSeconds(transport.timeTillNextProcessMS() == 0 ? 0 : 5);
    transport.process(fdset);
  }
}

// A non-blocking UDP socket bound to a free loopback port (its address in `a`); -1 when that failed.
int BoundSocket(sockaddr_in& a) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  a = Peer::address(0);
  socklen_t length = sizeof a;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    return s;
  if (s >= 0) ::close(s);
  return -1;
}

// A transport with a sender and a reader whose queue holds `queue` messages; the loop's first pass
// has started the reader.
std::unique_ptr<UdpTransport> Reading(ParsedSink& sink, size_t queue) {
  auto transport = std::make_unique<UdpTransport>("127.0.0.1", 0, nullptr, 8, queue);
  transport->setSink(&sink);
  transport->startSending();
  FdSet first;
  transport->buildFdSet(first);
  return transport;
}

}  // namespace

TEST(UdpReceiver, MessagesReachTheLoopParsedAndInOrderThroughAQueueOfTwo) {
  ParsedSink sink;
  std::unique_ptr<UdpTransport> reading = Reading(sink, 2);
  UdpTransport& transport = *reading;
  Peer peer;
  // Well within the socket's default buffer, which holds them while the queue is full.
  const int count = 60;
  for (int i = 0; i < count; ++i) {
    if (i == 15) peer.send(transport.port(), "\r\n\r\n");
    if (i == 30) peer.send(transport.port(), std::string(UdpTransport::MaxDatagram + 1, 'x'));
    if (i == 45) peer.send(transport.port(), "NOT SIP AT ALL\r\n\r\n");
    peer.send(transport.port(), Options(i));
  }
  RunLoop(transport, [&] { return sink.callIds.size() + sink.invalid.size() >= count + 1; });
  ASSERT_EQ(sink.callIds.size(), size_t(count));
  for (int i = 0; i < count; ++i) EXPECT_EQ(sink.callIds[i], "call-" + std::to_string(i));
  EXPECT_EQ(sink.invalid.size(), 1u);  // the garbage, for the stack to judge; keep-alive and giant dropped
  EXPECT_EQ(sink.raw, 0);
  EXPECT_GT(sink.wakes.load(), 0);
}

TEST(UdpReceiver, ABurstFarBeyondTheSystemsDefaultBufferIsNotLostWhileTheLoopLags) {
  long cap = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
  if (cap < UdpTransport::ReceiveBufferBytes) GTEST_SKIP() << "net.core.rmem_max is " << cap;
  ParsedSink sink;
  std::unique_ptr<UdpTransport> reading = Reading(sink, 64);
  UdpTransport& transport = *reading;
  Peer peer;
  // About 1.3 MB of requests at once while the loop takes none: six times the default buffer.
  const int count = 4000;
  for (int i = 0; i < count; ++i) peer.send(transport.port(), Options(i));
  for (int pass = 0; pass < 3 && sink.callIds.size() < size_t(count); ++pass)
    RunLoop(transport, [&] { return sink.callIds.size() >= size_t(count); });
  ASSERT_EQ(sink.callIds.size(), size_t(count));
  EXPECT_EQ(sink.callIds.back(), "call-" + std::to_string(count - 1));
}

TEST(UdpReceiver, AStunBindingRequestIsAnsweredByTheReader) {
  ParsedSink sink;
  std::unique_ptr<UdpTransport> reading = Reading(sink, 8);
  UdpTransport& transport = *reading;
  Peer peer;
  std::string request(20, '\0');
  request[1] = 0x01;  // binding request, no attributes
  const char cookie[4] = {0x21, 0x12, static_cast<char>(0xA4), 0x42};
  request.replace(4, 4, cookie, 4);
  for (int i = 8; i < 20; ++i) request[i] = static_cast<char>(i);
  peer.send(transport.port(), request);
  const std::string answer = peer.recv();  // no loop pass needed
  ASSERT_EQ(answer.size(), 44u);
  EXPECT_EQ(static_cast<unsigned char>(answer[0]), 0x01);
  EXPECT_EQ(static_cast<unsigned char>(answer[1]), 0x01);
  EXPECT_EQ(answer.substr(8, 12), request.substr(8, 12));
  EXPECT_TRUE(sink.callIds.empty());
}

TEST(UdpReceiver, WithoutASenderTheLoopReadsItself) {
  ParsedSink sink;
  UdpTransport transport("127.0.0.1", 0, nullptr, 0, 8);
  transport.setSink(&sink);
  Peer peer;
  peer.send(transport.port(), Options(1));
  RunLoop(transport, [&] { return sink.raw > 0; });
  EXPECT_EQ(sink.raw, 1);
  EXPECT_TRUE(sink.callIds.empty());
}

// The idle call comes about once a second whether the socket is quiet or never quiet: what the reader
// remembers for a while (the early refusal's INVITEs) is forgotten in time either way.
TEST(UdpReceiver, TheIdleCallComesWhileQuietAndUnderSteadyTraffic) {
  sockaddr_in a{};
  const int s = BoundSocket(a);
  ASSERT_GE(s, 0);
  std::atomic<int> idles{0}, read{0};
  {
    UdpReceiver receiver(
        s, 8, 65535,
        [&](const char*, int, const sockaddr_in&, UdpReceiver::Received&) {
          ++read;
          return false;
        },
        nullptr, [&] { ++idles; });
    const auto waitFor = [&](int wanted) {
      for (int i = 0; i < 400 && idles.load() < wanted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return idles.load();
    };
    EXPECT_GE(waitFor(1), 1) << "no idle call on a quiet socket";
    // A datagram every 50 ms: the wait for datagrams never times out.
    Peer peer;
    const int before = idles.load();
    for (int i = 0; i < 400 && idles.load() < before + 2; ++i) {
      peer.send(ntohs(a.sin_port), Options(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(idles.load(), before + 2) << "no idle call under steady traffic";
    EXPECT_GT(read.load(), 0);
  }
  ::close(s);
}

// The reader runs above the threads that carry calls where the process may raise a thread's priority,
// and at the process's own where it may not (an account without the right).
TEST(UdpReceiver, TheReaderRunsAboveTheCallsThreadsWhereAllowed) {
  int own = 0;
  bool allowed = false;
  std::thread probe([&] {
    errno = 0;
    own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    allowed = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), UdpReceiver::ReaderNice) == 0;
  });
  probe.join();
  sockaddr_in a{};
  const int s = BoundSocket(a);
  ASSERT_GE(s, 0);
  std::atomic<int> nice{1000};
  {
    UdpReceiver receiver(
        s, 8, 65535,
        [&](const char*, int, const sockaddr_in&, UdpReceiver::Received&) {
          nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
          return false;
        },
        nullptr);
    Peer peer;
    for (int i = 0; i < 100 && nice.load() == 1000; ++i) {
      peer.send(ntohs(a.sin_port), Options(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ::close(s);
  EXPECT_EQ(nice.load(), allowed ? UdpReceiver::ReaderNice : own);
}
