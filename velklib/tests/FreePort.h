// A loopback port for tests that start servers: parallel tests and other engineers' runs on the same
// machine must not meet on a fixed port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace ThreadTest {

// Whether `port` can be bound on every address for both UDP and TCP at this moment.
inline bool PortFreeEverywhere(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool free = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(t);
  ::close(u);
  return free;
}

// An exclusive flock on one of `count` files of `folder` (created for every user's runs), the one
// `nameOf(i)` names for the first i from `from` on (round) whose lock is free; when every one is
// held, it waits for the lock of `from`. The descriptor stays open for the process's life (-1 when
// no file could be opened) and `index` says which file it is.
inline int LockOneOf(const char* folder, int count, int from, const std::function<std::string(int)>& nameOf, int& index) {
  if (::mkdir(folder, 01777) == 0) ::chmod(folder, 01777);
  // flock needs no write access: another user's file serves as well.
  const auto openFile = [&](int i) {
    return ::open((std::string(folder) + "/" + nameOf(i)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  };
  for (int tried = 0; tried < count; ++tried) {
    const int i = (from + tried) % count;
    const int file = openFile(i);
    if (file < 0) continue;
    if (::flock(file, LOCK_EX | LOCK_NB) == 0) {
      index = i;
      return file;
    }
    ::close(file);
  }
  index = from;
  const int file = openFile(from);
  while (file >= 0 && ::flock(file, LOCK_EX) != 0 && errno == EINTR) {
  }
  return file;
}

// The third octet (1 to 250) of a loopback network 127.<second>.<octet>.0/24 that this process holds
// for its life, among every test process that asks here: the suites of one program that ctest runs
// side by side, other programs on the same range, other checkouts. Chosen from the process id, as
// the port blocks below are; an octet made from the process id alone was now and then another
// running suite's as well, which then met its addresses, and its packets in a capture.
inline unsigned char LoopbackNet(unsigned char second) {
  static std::mutex lock;
  static std::map<unsigned char, int> held;  // second octet -> octet; the locks are never given back
  std::lock_guard<std::mutex> guard(lock);
  if (auto found = held.find(second); found != held.end()) return static_cast<unsigned char>(found->second);
  int index = 0;
  LockOneOf("/tmp/tarvo-test-nets", 250, static_cast<int>(::getpid() % 250),
            [second](int i) { return "127." + std::to_string(second) + "." + std::to_string(i + 1); }, index);
  held[second] = index + 1;
  return static_cast<unsigned char>(index + 1);
}

// The ports of a test process: a block of kSize consecutive ports that it holds, for its lifetime, by
// an exclusive flock on the block's file in kFolder, so that no other process that takes its ports
// here is handed one of them. Probing a port and closing it again left a window in which a test
// program running beside it probed the same one; a port of a held block is asked for by this
// process only. The blocks lie below the kernel's ephemeral range, where no socket bound to port 0
// and no outgoing connection is given one. Ports are handed out in turn, round the block again
// once it is used up; one in use at the moment (a server of an earlier test still running) is
// skipped. A child made by fork takes a block of its own at its first port.
class PortBlock {
public:
  static constexpr int kSize = 100;
  static constexpr int kFirst = 20000;
  static constexpr const char* kFolder = "/tmp/tarvo-test-ports";

  static PortBlock& Own() {
    static PortBlock* block = new PortBlock;
    return *block;
  }

  // A port free on every address at the moment of asking; 0 when the whole block is in use.
  int Next() { return Take(1); }

  // The first of `count` consecutive ports, the first even, all free at the moment of asking; 0 when
  // the block has no such run.
  int Take(int count) {
    std::lock_guard<std::mutex> guard(lock);
    if (owner != ::getpid()) Acquire();
    const int step = count > 1 ? 2 : 1;
    const int start = count > 1 ? (cursor + 1) & ~1 : cursor;
    for (int tried = 0; tried < kSize; tried += step) {
      const int offset = (start + tried) % kSize;
      if (offset + count > kSize) continue;
      bool free = true;
      for (int i = 0; free && i < count; ++i) free = PortFreeEverywhere(first + offset + i);
      if (!free) continue;
      cursor = (offset + count) % kSize;
      return first + offset;
    }
    return 0;
  }

private:
  // Never destroyed: the lock goes when the process ends and the kernel closes the file.
  PortBlock() = default;

  // The first port of the kernel's ephemeral range.
  static int EphemeralLow() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return in >> low && low > 0 ? low : 32768;
  }

  // Locks a free block: from one chosen by the process id, so that parallel processes seldom try
  // the same files; waits for that one when every block is held.
  void Acquire() {
    if (fd >= 0) ::close(fd);  // inherited from the parent, whose block stays its own
    const int blocks = std::max((EphemeralLow() - kFirst) / kSize, 1);
    int block = 0;
    fd = LockOneOf(kFolder, blocks, static_cast<int>(::getpid()) % blocks,
                   [](int i) { return std::to_string(kFirst + i * kSize); }, block);
    first = kFirst + block * kSize;
    owner = ::getpid();
    cursor = 0;
  }

  std::mutex lock;
  pid_t owner = 0;
  int fd = -1;
  int first = kFirst;
  int cursor = 0;
};

// A port of this process's block, free for both UDP and TCP on every address at the moment of asking
// (0 when none is).
inline int FreePort() { return PortBlock::Own().Next(); }

// The first of `count` consecutive ports of this process's block, even and free at the moment of
// asking (peers that bind the ports above their media port for RTCP and video).
inline int FreePortRun(int count) { return PortBlock::Own().Take(count); }

// The address of 127.0.0.1 at `port`.
inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Whether something is bound to `port` of 127.0.0.1 for UDP (or TCP): a peer started in the
// background has opened its socket once it is.
inline bool PortTaken(int port, bool tcp = false) {
  const int s = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  const sockaddr_in a = Loopback(port);
  const bool taken = ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0;
  ::close(s);
  return taken;
}

// True once a UDP socket is bound to `port` (read from the kernel's table, so that looking does not
// take the port from the program about to bind it).
inline bool UdpPortBound(unsigned short port) {
  std::ifstream table("/proc/net/udp");
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
  }
  return false;
}

// Waits (up to `seconds`) for a program just started to bind `port`: on a loaded machine a peer
// addressed before it is up loses what was sent to it.
inline bool WaitUntilUdpBound(unsigned short port, int seconds = 30) {
  for (int i = 0; i < seconds * 100 && !UdpPortBound(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return UdpPortBound(port);
}

}  // namespace ThreadTest
