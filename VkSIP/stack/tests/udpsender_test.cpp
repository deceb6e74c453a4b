// A UDP transport's sender thread: datagrams leave in the order they were handed over, however small
// its queue, and one that cannot be sent is reported to the sink on the loop's side without holding
// up the others.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <string>
#include <vector>

#include "StackTestHost.h"
#include "sipstack/FdSet.h"
#include "sipstack/UdpTransport.h"

using namespace sipstack;
using namespace StackTest;

namespace {

struct RecordingSink : TransportSink {
  std::vector<uint64_t> failed;
  std::atomic<int> wakes{0};
  void onReceived(Transport&, std::string&&, const sockaddr_in&) override {}
  void onSendFailed(uint64_t token) override { failed.push_back(token); }
  void wakeLoop() override { ++wakes; }
};

// Room for every datagram a test sends before it reads one.
void WidenReceiveBuffer(Peer& peer) {
  int buffer = 1 << 20;
  ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

TEST(UdpSender, DatagramsLeaveInOrderThroughAQueueOfTwo) {
  Peer peer;
  WidenReceiveBuffer(peer);
  RecordingSink sink;
  {
    UdpTransport transport("127.0.0.1", 0, nullptr, 2);
    transport.setSink(&sink);
    transport.startSending();
    for (int i = 0; i < 100; ++i) transport.send(Loopback(peer.port), "datagram " + std::to_string(i), i + 1);
  }  // the transport goes: what it still held is sent first
  for (int i = 0; i < 100; ++i) ASSERT_EQ(peer.recv(), "datagram " + std::to_string(i));
  EXPECT_TRUE(sink.failed.empty());
}

// While the loop holds its sends the sender is not woken for each datagram: the release wakes it,
// and a full queue is drained at once rather than holding the loop forever.
TEST(UdpSender, HeldSendsLeaveAtTheReleaseAndAFullQueueStillDrains) {
  Peer peer;
  WidenReceiveBuffer(peer);
  RecordingSink sink;
  UdpTransport transport("127.0.0.1", 0, nullptr, 2);
  transport.setSink(&sink);
  transport.startSending();
  // Once the sender has sent something it waits for work: only the release can wake it then.
  transport.send(Loopback(peer.port), "first", 1);
  ASSERT_EQ(peer.recv(), "first");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  transport.holdSends(true);
  transport.send(Loopback(peer.port), "held", 1);
  transport.holdSends(false);
  EXPECT_EQ(peer.recv(), "held");
  transport.holdSends(true);
  for (int i = 0; i < 100; ++i) transport.send(Loopback(peer.port), "datagram " + std::to_string(i), i + 2);
  transport.holdSends(false);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(peer.recv(), "datagram " + std::to_string(i));
  EXPECT_TRUE(sink.failed.empty());
}

TEST(UdpSender, AFailedDatagramIsReportedOnTheLoopAndTheNextOnesStillGo) {
  Peer peer;
  RecordingSink sink;
  UdpTransport transport("127.0.0.1", 0, nullptr, 8);
  transport.setSink(&sink);
  transport.startSending();
  sockaddr_in broadcast = Loopback(peer.port);
  broadcast.sin_addr.s_addr = htonl(INADDR_BROADCAST);  // refused without SO_BROADCAST
  transport.send(Loopback(peer.port), "first", 1);
  transport.send(broadcast, "refused", 2);
  transport.send(Loopback(peer.port), "second", 3);
  EXPECT_EQ(peer.recv(), "first");
  EXPECT_EQ(peer.recv(), "second");
  for (int i = 0; i < 200 && sink.wakes.load() == 0; ++i) ::poll(nullptr, 0, 10);
  EXPECT_GT(sink.wakes.load(), 0);
  EXPECT_EQ(transport.timeTillNextProcessMS(), 0);
  EXPECT_TRUE(sink.failed.empty());  // reported only on the loop's side
  FdSet none;
  transport.process(none);
  EXPECT_EQ(sink.failed, std::vector<uint64_t>{2});
  EXPECT_EQ(transport.timeTillNextProcessMS(), -1);
  EXPECT_EQ(transport.pendingSends(), 0u);
}
