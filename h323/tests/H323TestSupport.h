// Shared pieces of the stack's tests: the stack's trace modules registered and captured, and octet
// strings written as hexadecimal text.
#pragma once

#include "ThreadTestSupport.h"
#include "TiedFork.h"
#include "asn/PerStream.h"
#include "h323/H323Module.h"
#include "velklib/Array.h"
#include "velklib/Address.h"
#include "velklib/Thread.h"
#include "velklib/Trace.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace H323Test {

using Octets = std::vector<unsigned char>;

// Threads of the process, less those parked for the next body of a reusable thread object.
inline int BusyThreadCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count - int(Tools::SThread::GetParkedThreadCount());
}

// "01 2a ..." of octets, and octets of such text (blanks ignored).
inline std::string Hex(const unsigned char* data, size_t length) {
  std::string text;
  char cell[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(cell, sizeof cell, i ? " %02x" : "%02x", data[i]);
    text += cell;
  }
  return text;
}
inline std::string Hex(const Octets& octets) { return Hex(octets.data(), octets.size()); }
inline std::string Hex(const Tools::SByteArray& bytes) {
  return Hex(bytes.GetPointer(), size_t(bytes.GetSize()));
}

inline Octets FromHex(const std::string& text) {
  Octets octets;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) octets.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return octets;
}

inline Tools::SByteArray Bytes(const Octets& octets) {
  Tools::SByteArray bytes(int(octets.size()));
  for (size_t i = 0; i < octets.size(); ++i) bytes[int(i)] = octets[i];
  return bytes;
}

inline Octets ToOctets(const Tools::SByteArray& bytes) {
  return Octets(bytes.GetPointer(), bytes.GetPointer() + bytes.GetSize());
}

// A capture of Ethernet frames, one TCP segment each from 127.1.2.3 to 127.1.2.4 on `port`, carrying
// each payload in a TPKT frame: the analyser reads port 1720 as call signalling. Each segment has a
// source port of its own, so each is a stream of its own.
inline std::string WriteTpktCapture(const std::string& name, const std::vector<Octets>& payloads,
                                    unsigned port = 1720) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream out(path, std::ios::binary);
  auto le32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto le16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  le32(0xa1b2c3d4), le16(2), le16(4), le32(0), le32(0), le32(65535), le32(1);
  unsigned sourcePort = 40000;
  for (const Octets& payload : payloads) {
    Octets frame(14, 0);
    frame[12] = 0x08;
    auto be16 = [&](unsigned v) {
      frame.push_back(static_cast<unsigned char>(v >> 8));
      frame.push_back(static_cast<unsigned char>(v));
    };
    const unsigned tpkt = unsigned(payload.size()) + 4;
    const unsigned ipLength = 20 + 20 + tpkt;
    frame.insert(frame.end(), {0x45, 0});
    be16(ipLength);
    frame.insert(frame.end(), {0, 0, 0, 0, 64, 6, 0, 0, 127, 1, 2, 3, 127, 1, 2, 4});
    be16(sourcePort++);
    be16(port);
    frame.insert(frame.end(), {0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x18, 0xff, 0xff, 0, 0, 0, 0});
    frame.insert(frame.end(), {3, 0});
    be16(tpkt);
    frame.insert(frame.end(), payload.begin(), payload.end());
    le32(0), le32(0), le32(uint32_t(frame.size())), le32(uint32_t(frame.size()));
    out.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
  }
  return path;
}

// tshark reads each direction of a TCP connection in sequence order. On the loopback, segments that
// threads on different cores send can reach the capture in another order, and tshark would take the
// earlier one for a retransmission and leave its messages undissected.
inline constexpr char kTsharkStreamOrder[] = " -o tcp.reassemble_out_of_order:TRUE";

// With $TARVO_H323_CAPTURES naming a folder, a capture checked clean is kept there under `name`.
inline void KeepCapture(const std::string& pcap, const std::string& name) {
  const char* folder = std::getenv("TARVO_H323_CAPTURES");
  if (!folder || !*folder) return;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  std::filesystem::copy_file(pcap, std::filesystem::path(folder) / name,
                             std::filesystem::copy_options::overwrite_existing, error);
}

// A plain client socket connected to address:port (from `from` when given); -1 on failure.
inline int Connect(const Tools::SInAddr& address, unsigned short port, const Tools::SInAddr* from = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = from->Get();
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = address.Get();
  remote.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TCP port of `address` where nothing listens, held (bound, never listening) while the object
// lives: a connection to it is refused even on a host where a server listens on the wildcard
// address, as a PBX's H.323 side does on 1720.
class ClosedPort {
public:
  explicit ClosedPort(const Tools::SInAddr& address) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address.Get();
    socklen_t length = sizeof local;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
      port = ntohs(local.sin_port);
  }
  ~ClosedPort() {
    if (fd >= 0) ::close(fd);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  unsigned short port = 0;

private:
  int fd;
};

// True once the peer closed the connection (end of stream or reset), without waiting.
inline bool PeerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  unsigned char buffer[64];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The payload of the next TPKT frame from a plain socket within the time; empty when none came or the
// peer closed.
inline Octets ReadTpkt(int fd, int milliseconds) {
  Octets buffer;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (buffer.size() >= 4) {
      const size_t length = size_t(buffer[2]) << 8 | buffer[3];
      if (length >= 4 && buffer.size() >= length) return Octets(buffer.begin() + 4, buffer.begin() + long(length));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return {};
    // One frame at a time: what follows it stays in the socket.
    const size_t wanted = buffer.size() < 4 ? 4 - buffer.size() : (size_t(buffer[2]) << 8 | buffer[3]) - buffer.size();
    unsigned char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, std::max<size_t>(wanted, 1)), 0);
    if (n <= 0) return {};
    buffer.insert(buffer.end(), chunk, chunk + n);
  }
}

// True once the condition holds, looked at every 10 ms for at most `seconds`.
inline bool WaitUntil(const std::function<bool()>& condition, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// A dumpcap process capturing the loopback with `filter` into `pcap`, once its file has begun and the
// filter settled; -1 when it did not start.
inline pid_t StartLoopbackCapture(const std::string& pcap, const std::string& filter) {
  std::filesystem::remove(pcap);
  // Ends with a test process that dies (a crash, a sanitizer's halt): left running, it would hold the
  // test's output open and CTest would wait for its time-out.
  const pid_t capture = TestSupport::ForkTiedToTest();
  if (capture == 0) {
    ::execlp("dumpcap", "dumpcap", "-q", "-i", "lo", "-f", filter.c_str(), "-w", pcap.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (capture < 0) return -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (std::error_code error; !(std::filesystem::file_size(pcap, error) > 0 && !error);) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(capture, SIGTERM);
      ::waitpid(capture, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The file header comes as the capture starts; a moment more lets the filter settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return capture;
}

// Ends the capture a moment after the last packets.
inline void StopCapture(pid_t capture) {
  if (capture <= 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(capture, SIGTERM);
  ::waitpid(capture, nullptr, 0);
}

// A live capture of the loopback interface (dumpcap) with a capture filter, into a file of this
// process; Stop ends it once what was sent has been seen.
class LoopbackCapture {
public:
  LoopbackCapture(const std::string& name, const std::string& filter)
      : path(::testing::TempDir() + std::to_string(::getpid()) + "_" + name) {
    pid = StartLoopbackCapture(path, filter);
    started = pid > 0;
  }
  ~LoopbackCapture() {
    Stop();
    std::filesystem::remove(path);
  }
  void Stop() {
    StopCapture(pid);
    pid = -1;
  }

  std::string path;
  bool started = false;

private:
  pid_t pid = -1;
};

// An ASN.1 value encoded with aligned PER and decoded again, so what was written is well formed.
template <class Pdu>
Pdu PerRoundTrip(const Pdu& pdu) {
  SPerStream out;
  pdu.Encode(out);
  EXPECT_TRUE(out.CompleteEncoding());
  SPerStream in(std::vector<unsigned char>(out.begin(), out.end()));
  Pdu back(0, 0);
  EXPECT_TRUE(back.Decode(in));
  return back;
}

// The stack's modules at the highest level, their lines collected.
class H323Traced : public ::testing::Test {
protected:
  void SetUp() override {
    Tools::TraceInit();
    H323Module* module = CreateH323Module(1);
    for (unsigned handle : {module->h225, module->ras, module->h245, module->stack})
      Tools::TraceSetModuleLevel(Tools::TraceDebug3, handle);
    trace.Attach();
  }
  void TearDown() override { trace.Detach(); }

  ThreadTest::TraceCapture trace;
};

}  // namespace H323Test
