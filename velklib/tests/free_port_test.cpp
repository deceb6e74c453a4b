// The ports test programs hand their servers: two programs running at once never get the same one.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <vector>

#include "FreePort.h"

namespace {

// Two processes take 450 ports each, more than a block holds, at the same time: none is handed to
// both, a port in use (the first one, kept bound) is not handed out again, and every port lies below
// the kernel's ephemeral range.
TEST(FreePort, TwoProcessesTakingPortsAtOnceNeverShareOne) {
  constexpr int kEach = 450;
  struct Child {
    pid_t pid = -1;
    int ports = -1;    // the child's ports, read here
    int release = -1;  // closed here when both are done: the child ends
  } children[2];
  for (Child& child : children) {
    int ports[2], release[2];
    ASSERT_EQ(::pipe(ports), 0);
    ASSERT_EQ(::pipe(release), 0);
    child.pid = ::fork();
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
      ::close(ports[0]);
      ::close(release[1]);
      int kept = -1;
      for (int i = 0; i < kEach; ++i) {
        const int port = ThreadTest::FreePort();
        if (i == 0) {
          kept = ::socket(AF_INET, SOCK_STREAM, 0);
          const sockaddr_in a = ThreadTest::Loopback(port);
          if (::bind(kept, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) _exit(2);
        }
        if (::write(ports[1], &port, sizeof port) != sizeof port) _exit(3);
      }
      ::close(ports[1]);
      char end;
      (void)!::read(release[0], &end, 1);  // the block stays held until the other child is done
      ::close(kept);
      _exit(0);
    }
    ::close(ports[1]);
    ::close(release[0]);
    child.ports = ports[0];
    child.release = release[1];
  }
  std::vector<int> got[2];
  for (int c = 0; c < 2; ++c) {
    int port;
    while (::read(children[c].ports, &port, sizeof port) == sizeof port) got[c].push_back(port);
    ::close(children[c].ports);
  }
  for (Child& child : children) ::close(child.release);  // the second child holds the first's too
  for (Child& child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  int ephemeralLow = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
  std::set<int> sets[2];
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(got[c].size(), size_t(kEach));
    EXPECT_EQ(std::count(got[c].begin(), got[c].end(), got[c][0]), 1) << "the port kept bound came again";
    for (int port : got[c]) {
      EXPECT_GT(port, 1024);
      EXPECT_LT(port, ephemeralLow);
    }
    sets[c].insert(got[c].begin(), got[c].end());
  }
  std::vector<int> shared;
  std::set_intersection(sets[0].begin(), sets[0].end(), sets[1].begin(), sets[1].end(), std::back_inserter(shared));
  EXPECT_TRUE(shared.empty()) << shared.size() << " ports handed to both, the first " << shared.front();
}

}  // namespace
