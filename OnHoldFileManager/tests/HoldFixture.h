// Helpers of the hold-music tests: the process object (timers, thread pool), sound files made here, a
// port range of this test program's own, held legs, and a loopback RTP receiver that keeps every
// packet with its arrival time and decodes G.711 mu-law.
#pragma once

#include "OnHoldFileManager/OnHoldFileManager.h"

#include "ThreadTestSupport.h"

#include "VkTCL/MediaInfo.h"
#include "VkTCL/TclCall.h"
#include "codecs/G711.h"

#include "velklib/RtpPort.h"
#include "velklib/String.h"
#include "velklib/ThreadPool.h"
#include "velklib/WaveFile.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace HoldTest {

using Clock = std::chrono::steady_clock;

// A folder of the running test, removed with the program's home when the tests pass.
inline std::filesystem::path Folder() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto folder = std::filesystem::temp_directory_path() / ("tarvo-hold-" + std::to_string(::getpid())) /
                (std::string(info->test_suite_name()) + "." + info->name());
  std::filesystem::create_directories(folder);
  return folder;
}

inline bool WriteWav(const std::string& path, const std::vector<int16_t>& samples) {
  Tools::SWaveFormat format;
  format.SetPcm(1, 8000, 16);
  Tools::SWaveFile file;
  if (!file.Create(Tools::ToWideString(path), format, unsigned(samples.size() * 2))) return false;
  if (!samples.empty() && !file.Write(reinterpret_cast<const unsigned char*>(samples.data()), int(samples.size() * 2)))
    return false;
  return file.FinishWrite(0);
}

inline std::vector<int16_t> Tone(int ms, double hz, double amplitude) {
  std::vector<int16_t> s(size_t(ms) * 8);
  for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(amplitude * std::sin(2 * M_PI * hz * double(i) / 8000));
  return s;
}

// A rising sweep: no stretch of it looks like another, so a received piece finds its place in it.
inline std::vector<int16_t> Sweep(int ms, double fromHz, double toHz, double amplitude) {
  std::vector<int16_t> s(size_t(ms) * 8);
  const double seconds = ms / 1000.0;
  for (size_t i = 0; i < s.size(); ++i) {
    const double t = double(i) / 8000;
    const double phase = 2 * M_PI * (fromHz * t + (toHz - fromHz) * t * t / (2 * seconds));
    s[i] = int16_t(amplitude * std::sin(phase));
  }
  return s;
}

inline std::string MakeWav(const std::string& name, const std::vector<int16_t>& samples) {
  const std::string path = (Folder() / name).string();
  EXPECT_TRUE(WriteWav(path, samples)) << path;
  return path;
}

// The port range of this program: 100 pairs somewhere above 20000, by process id, so that programs
// running at the same time rarely meet (the manager skips ports in use anyway).
inline unsigned short RangeStart() { return static_cast<unsigned short>(20000 + (::getpid() % 400) * 100); }

inline std::unique_ptr<Tools::SPortMgr> MakePortManager(int pairs = 50, bool qos = false) {
  const unsigned short first = RangeStart();
  return std::make_unique<Tools::SPortMgr>(first, static_cast<unsigned short>(first + 2 * pairs - 1), first,
                                           static_cast<unsigned short>(first + 2 * pairs - 1), qos, false,
                                           Tools::SInAddr(127, 0, 0, 1));
}

// What the held party offers: its RTP address (RTCP on the next port), codec and packetization.
inline VkTCL::SMediaChannelInfo Remote(unsigned short port, int codec = VkTCL::CodecType::G711u, uint32_t ptime = 20,
                                       const Tools::SInAddr& address = Tools::SInAddr(127, 0, 0, 1)) {
  return VkTCL::SMediaChannelInfo(Tools::SIpAddress(address, port), static_cast<uint16_t>(port ? port + 1 : 0),
                                  codec, ptime);
}

// A held party: a UDP socket on loopback that keeps every datagram with its arrival time.
class Receiver {
public:
  struct Packet {
    Clock::time_point when;
    std::vector<uint8_t> bytes;
    int PayloadType() const { return bytes.size() > 1 ? bytes[1] & 0x7F : -1; }
    uint16_t Sequence() const { return uint16_t(bytes[2] << 8 | bytes[3]); }
    uint32_t Timestamp() const { return uint32_t(bytes[4]) << 24 | uint32_t(bytes[5]) << 16 | bytes[6] << 8 | bytes[7]; }
    size_t PayloadSize() const { return bytes.size() > 12 ? bytes.size() - 12 : 0; }
  };

  Receiver() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    thread = std::thread([this] { Run(); });
  }
  ~Receiver() {
    stop = true;
    thread.join();
    ::close(fd);
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  VkTCL::SMediaChannelInfo Offer(int codec = VkTCL::CodecType::G711u, uint32_t ptime = 20) const {
    return Remote(port, codec, ptime);
  }
  std::vector<Packet> Packets() {
    std::lock_guard<std::mutex> guard(lock);
    return packets;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return packets.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock);
    packets.clear();
  }
  bool WaitFor(size_t count, int ms = 5000) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Count() < count) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The mu-law payloads of the packets received so far, decoded, in arrival order.
  std::vector<int16_t> Decoded() {
    std::vector<int16_t> pcm;
    for (const Packet& p : Packets())
      for (size_t i = 12; i < p.bytes.size(); ++i) pcm.push_back(int16_t(Codecs::ULawToLinear(p.bytes[i])));
    return pcm;
  }

  unsigned short port = 0;

private:
  void Run() {
    std::vector<uint8_t> buffer(2048);
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> guard(lock);
      packets.push_back({Clock::now(), std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
    }
  }

  int fd = -1;
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::vector<Packet> packets;
  std::thread thread;
};

// The source as a mu-law stream carries it: what a perfect receiver decodes.
inline std::vector<int16_t> MuLawRoundTrip(const std::vector<int16_t>& source) {
  std::vector<int16_t> out(source.size());
  for (size_t i = 0; i < source.size(); ++i) out[i] = int16_t(Codecs::ULawToLinear(Codecs::LinearToULaw(source[i])));
  return out;
}

// Where `piece` lies in the endlessly repeated `source`: the offset with the highest correlation.
inline size_t FindOffset(const std::vector<int16_t>& source, const std::vector<int16_t>& piece, size_t length) {
  size_t best = 0;
  double bestValue = -1e300;
  for (size_t offset = 0; offset < source.size(); ++offset) {
    double sum = 0;
    for (size_t i = 0; i < length && i < piece.size(); ++i) sum += double(piece[i]) * source[(offset + i) % source.size()];
    if (sum > bestValue) {
      bestValue = sum;
      best = offset;
    }
  }
  return best;
}

// Signal-to-noise ratio of `heard` against the repeated `source` from `offset` on, in dB.
inline double Snr(const std::vector<int16_t>& source, const std::vector<int16_t>& heard, size_t offset) {
  double signal = 0, noise = 0;
  for (size_t i = 0; i < heard.size(); ++i) {
    const double want = source[(offset + i) % source.size()];
    signal += want * want;
    noise += (heard[i] - want) * (heard[i] - want);
  }
  return noise == 0 ? 200.0 : 10 * std::log10(signal / noise);
}

// The received audio against the repeated `source`, frame by frame (160 samples), from where it first
// carries signal: each frame is aligned on its own near where the previous one lay, so that a frame a
// loaded machine lost or filled with silence costs that frame only. The share of frames whose SNR is
// at least `minDb`; 0 when fewer than `minFrames` frames were heard.
inline double FramesAtSnr(const std::vector<int16_t>& source, const std::vector<int16_t>& heard, double minDb,
                          size_t minFrames = 40) {
  size_t start = 0;
  while (start < heard.size() && std::abs(heard[start]) < 500) ++start;
  start += 160;
  if (heard.size() < start + 160 * minFrames) return 0;
  const long length = long(source.size());
  long expected = long(FindOffset(source, std::vector<int16_t>(heard.begin() + long(start), heard.end()), 1200));
  size_t good = 0, frames = 0;
  for (size_t at = start; at + 160 <= heard.size(); at += 160, ++frames) {
    const std::vector<int16_t> frame(heard.begin() + long(at), heard.begin() + long(at + 160));
    long best = expected;
    double bestSnr = Snr(source, frame, size_t(expected));
    // Only a frame that does not follow on from the previous one is looked for around it.
    for (long shift = -480; shift <= 480 && bestSnr < minDb; shift += 1) {
      const long offset = ((expected + shift) % length + length) % length;
      const double snr = Snr(source, frame, size_t(offset));
      if (snr > bestSnr) {
        bestSnr = snr;
        best = offset;
      }
    }
    if (bestSnr >= minDb) ++good;
    expected = (best + 160) % length;
  }
  return double(good) / double(frames);
}

// The amplitude of one frequency in a block (Goertzel), as the peak amplitude of a sine.
inline double Amplitude(const int16_t* samples, size_t count, double hz) {
  const double w = 2 * M_PI * hz / 8000, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < count; ++i) {
    const double s0 = samples[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / double(count);
}

// The test program's process object, made before the first test.
struct ProcessHolder {
  static ThreadTest::TestProcess*& Slot() {
    static ThreadTest::TestProcess* process = nullptr;
    return process;
  }
};

// A test with the manager's trace captured at level 6 and a manager over this program's port range.
class HoldTest : public ThreadTest::ModuleTraceTest {
protected:
  HoldTest() : ModuleTraceTest(OnHoldFileMgr::HoldMusicTraceModule) {}
  void SetUp() override {
    ModuleTraceTest::SetUp();
    ports = MakePortManager(pairs, qos);
    manager = std::make_unique<OnHoldFileMgr::SOnHoldFileManager>(ports.get());
    // The manager's destructor silences its module: every test starts at level 6 again.
    Tools::TraceSetModuleLevel(Tools::TraceInfo3, OnHoldFileMgr::HoldMusicTraceModule());
  }
  void TearDown() override {
    manager.reset();
    // The manager's callback queue deletes itself on a pool thread; the last test's must be gone
    // before the process object (and its pool) goes.
    ThreadTest::WaitUntil(
        [] {
          const auto pool = Tools::SThreadPool::GetSnapshot();
          return pool.busyWorkers == 0 && pool.queuedItems == 0;
        },
        5);
    ports.reset();
    ModuleTraceTest::TearDown();
  }
  int AddFile(const std::string& path) {
    int id = 0;
    EXPECT_EQ(manager->AddOnHoldFile(Tools::ToWideString(path), id), 0) << path;
    return id;
  }
  bool PortInUse(const VkTCL::SMediaChannelInfo& own) { return ports->IsUdpPortInUse(own.address.GetPort()); }

  int pairs = 50;
  bool qos = false;
  std::unique_ptr<Tools::SPortMgr> ports;
  std::unique_ptr<OnHoldFileMgr::SOnHoldFileManager> manager;
};

}  // namespace HoldTest

// One process object per test program.
#define HOLD_TEST_PROCESS()                                                                                  \
  namespace {                                                                                                \
  const auto* const g_holdEnvironment = ::testing::AddGlobalTestEnvironment(                                \
      new ThreadTest::ProcessEnvironment(HoldTest::ProcessHolder::Slot(), [] { Tools::TraceInit(); }));       \
  }

namespace HoldTest {

// The command's standard output; its exit status into *status.
inline std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  // Error output joins the rest unless the command sends it elsewhere itself.
  const bool ownErrors = command.find("2>") != std::string::npos;
  FILE* pipe = ::popen((ownErrors ? command : command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int rc = ::pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

inline bool Have(const char* program) { return Shell(std::string("command -v ") + program + " >/dev/null; echo $?") == "0\n"; }

// A pcap file of what a receiver got (raw IPv4 link type, loopback addresses), for tshark: every
// datagram with its arrival time, after a first record at `start` that marks the moment of interest.
inline void WritePcap(const std::string& path, Clock::time_point start, unsigned short toPort,
                      const std::vector<Receiver::Packet>& packets) {
  std::ofstream out(path, std::ios::binary);
  const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  uint16_t id = 1;
  auto add = [&](Clock::time_point when, const std::vector<uint8_t>& payload) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(when - start).count() + 1000000;
    std::vector<uint8_t> p(28 + payload.size(), 0);
    auto be16 = [&](size_t at, uint16_t v) {
      p[at] = uint8_t(v >> 8);
      p[at + 1] = uint8_t(v);
    };
    p[0] = 0x45;
    be16(2, uint16_t(p.size()));
    be16(4, id++);
    p[8] = 64;
    p[9] = 17;
    const uint8_t loop[4] = {127, 0, 0, 1};
    std::copy(loop, loop + 4, &p[12]);
    std::copy(loop, loop + 4, &p[16]);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    be16(10, uint16_t(~sum));
    be16(20, 9);  // the marker's and the packets' source port do not matter
    be16(22, toPort);
    be16(24, uint16_t(8 + payload.size()));
    std::copy(payload.begin(), payload.end(), p.begin() + 28);
    const uint32_t record[4] = {uint32_t(us / 1000000), uint32_t(us % 1000000), uint32_t(p.size()), uint32_t(p.size())};
    out.write(reinterpret_cast<const char*>(record), sizeof record);
    out.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
  };
  add(start, std::vector<uint8_t>{'s', 't', 'a', 'r', 't'});
  for (const auto& packet : packets) add(packet.when, packet.bytes);
}

}  // namespace HoldTest
