/*
 * Exercises a port manager that hands out pairs of neighbouring UDP ports, RTP and then RTCP, as
 * bound sockets. FreeRange supplies ports for the tests that check port numbers or run
 * concurrently. These follow the search position and the in-use marks through allocation and
 * release, first alone, then against a port held by a child process, then from eight threads at
 * once. The last test checks when the QoS probe runs.
 */
#include "velklib/RtpPort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <mutex>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Tools;

namespace {

const SInAddr Loopback(127, 0, 0, 1);

// The first port of `count` consecutive loopback UDP ports that are free right now, searched below
// the system's range of ephemeral ports. CTest runs these tests in parallel processes, so each starts
// its search at a place of its own.
unsigned short FreeRange(int count) {
  // Gives one of 30 places, 100 ports apart. Process 12345 has remainder 15, so it starts at 29000
  // + 1500 = 30500 and wraps back to 29000 after 31900.
  const int offset = (::getpid() % 30) * 100;
  for (int i = 0; i < 30; ++i) {
    const int start = 29000 + (offset + i * 100) % 3000;
    bool free = true;
    for (int p = start; p < start + count && free; ++p) {
      SUDPSocket probe;
      // The probe goes away at the end of each round and gives its port back, so the manager can
      // bind it later.
      free = probe.Listen(Loopback, 5, static_cast<unsigned short>(p), true);
    }
    if (free) return static_cast<unsigned short>(start);
  }
  // No range was found; the callers assert against 0.
  return 0;
}

TEST(PortManager, PairsInOrderAndWrapping) {
  unsigned short first = FreeRange(6);
  ASSERT_NE(first, 0);
  // Both ends belong to the range, so this is six ports or three pairs.
  SPortMgr mgr(first, first + 5, 0, 0, false, false, Loopback);
  EXPECT_EQ(mgr.GetUdpPortCount(), 6);
  EXPECT_FALSE(mgr.GetUseQos());

  SUDPSocket r1, c1, r2, c2, r3, c3, r4, c4;
  ASSERT_TRUE(mgr.AllocPort(r1, c1));
  EXPECT_EQ(r1.GetLocalPort(), first);
  EXPECT_EQ(c1.GetLocalPort(), first + 1);
  EXPECT_EQ(mgr.GetNextUdpPort(), first + 2);
  SInAddr bound;
  ASSERT_TRUE(r1.GetLocalAddress(bound));
  EXPECT_EQ(bound, Loopback);
  ASSERT_TRUE(mgr.AllocPort(r2, c2));
  ASSERT_TRUE(mgr.AllocPort(r3, c3));
  EXPECT_EQ(r3.GetLocalPort(), first + 4);
  EXPECT_EQ(mgr.GetNextUdpPort(), first);  // after the last pair the search starts over
  EXPECT_FALSE(mgr.AllocPort(r4, c4));     // all pairs in use

  mgr.ReleasePort(r2, c2);
  EXPECT_FALSE(r2.IsOpen());
  EXPECT_FALSE(mgr.IsUdpPortInUse(first + 2));
  ASSERT_TRUE(mgr.AllocPort(r4, c4));
  // The search starts at the first pair, finds it still in use and moves on to the one just
  // released.
  EXPECT_EQ(r4.GetLocalPort(), first + 2);

  // Two single releases free the pair just as one joint release does.
  mgr.ReleasePort(r1);
  mgr.ReleasePort(c1);
  mgr.ReleasePort(c1);  // already closed: traced, harmless
  EXPECT_FALSE(mgr.IsUdpPortInUse(first));
  SUDPSocket outside;
  // Only records a number; the socket is never bound to it.
  outside.SetLocalPort(40000);
  mgr.ReleasePort(outside);  // out of range: traced, harmless
  ASSERT_TRUE(mgr.AllocPort(r1, c1));
  // The search stood at the third pair, which is still in use, and wrapped around to the first.
  EXPECT_EQ(r1.GetLocalPort(), first);
}

TEST(PortManager, EmptyAndInvalidRanges) {
  // A start of 0, a start at 1000 and a range whose end lies before its start all leave the
  // manager without ports, and allocation then fails.
  for (auto range : {std::pair<int, int>{0, 100}, std::pair<int, int>{1000, 1100}, std::pair<int, int>{30010, 30000}}) {
    SPortMgr mgr(static_cast<unsigned short>(range.first), static_cast<unsigned short>(range.second), 0, 0, false,
                 false, Loopback);
    EXPECT_EQ(mgr.GetUdpPortCount(), 0);
    SUDPSocket a, b;
    EXPECT_FALSE(mgr.AllocPort(a, b));
  }
}

TEST(PortManager, SkipsAPairThatAnotherProcessHolds) {
  unsigned short first = FreeRange(6);
  ASSERT_NE(first, 0);
  // The first pipe tells the parent that the port is bound, the second keeps the child waiting.
  int ready[2];
  int quit[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(quit), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Holds the RTCP port of the first pair until told to go, or until the parent is gone (it holds
    // the only write end then), so a failed assertion never leaves it behind.
    ::close(quit[1]);
    ::close(ready[0]);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(first + 1));
    a.sin_addr.s_addr = Loopback.Get();
    // The result goes through the pipe, because a failed assertion in the child would not reach
    // the parent's test results.
    char ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(quit[0], &c, 1);
    ::_exit(0);
  }
  char ok = 0;
  // Without this wait the manager could bind the port before the child does.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  {
    SPortMgr mgr(first, first + 5, 0, 0, false, false, Loopback);
    SUDPSocket rtp, rtcp;
    ASSERT_TRUE(mgr.AllocPort(rtp, rtcp));
    // One busy port rules out the whole pair. The RTP port of that pair must not stay marked as
    // used, which the check below confirms.
    EXPECT_EQ(rtp.GetLocalPort(), first + 2);
    EXPECT_EQ(rtcp.GetLocalPort(), first + 3);
    EXPECT_FALSE(mgr.IsUdpPortInUse(first));
  }
  (void)!::write(quit[1], "q", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], quit[0], quit[1]}) ::close(fd);
}

TEST(PortManager, NeverHandsOutAPortTwiceUnderConcurrentUse) {
  unsigned short first = FreeRange(40);
  ASSERT_NE(first, 0);
  SPortMgr mgr(first, first + 39, 0, 0, false, false, Loopback);
  // Guards the test's own set of ports, which is kept apart from the manager's marks.
  std::mutex held;
  std::set<unsigned short> inUse;
  std::atomic<int> duplicates{0};
  std::atomic<int> allocations{0};
  auto worker = [&] {
    for (int i = 0; i < 200; ++i) {
      SUDPSocket rtp, rtcp;
      if (!mgr.AllocPort(rtp, rtcp)) continue;
      ++allocations;
      {
        std::lock_guard<std::mutex> g(held);
        for (unsigned short p : {rtp.GetLocalPort(), rtcp.GetLocalPort()})
          if (!inUse.insert(p).second) ++duplicates;
      }
      std::this_thread::yield();
      {
        // The ports leave the set before they are released. The other way round, another thread
        // could be given a port that is still listed and count a false duplicate.
        std::lock_guard<std::mutex> g(held);
        inUse.erase(rtp.GetLocalPort());
        inUse.erase(rtcp.GetLocalPort());
      }
      mgr.ReleasePort(rtp, rtcp);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  EXPECT_EQ(duplicates.load(), 0);
  // Eight threads hold at most one pair each and the range has 20, so no allocation may fail.
  EXPECT_EQ(allocations.load(), 8 * 200);
  for (int p = first; p <= first + 39; ++p) EXPECT_FALSE(mgr.IsUdpPortInUse(static_cast<unsigned short>(p)));
}

TEST(PortManager, QosProbe) {
  // With QoS switched off, the request to probe at construction has no effect, and a later InitQos
  // reports false too.
  SPortMgr never(30100, 30199, 0, 0, false, true, Loopback);
  EXPECT_FALSE(never.GetUseQos());
  EXPECT_FALSE(never.InitQos());

  SPortMgr probed(30100, 30199, 0, 0, true, true, Loopback);
  EXPECT_TRUE(probed.IsQosProbed());
  EXPECT_TRUE(probed.GetUseQos());

  // Here the probe is put off until the first AllocPort. Whether that call gets ports does not
  // matter, so its result is ignored.
  SPortMgr later(30100, 30199, 0, 0, true, false, Loopback);
  EXPECT_FALSE(later.IsQosProbed());
  SUDPSocket a, b;
  later.AllocPort(a, b);
  EXPECT_TRUE(later.IsQosProbed());
  EXPECT_TRUE(later.GetUseQos());
}

}  // namespace
