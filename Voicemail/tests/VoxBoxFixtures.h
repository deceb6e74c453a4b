// What the media-box tests share: the process object (real timers and pool), a port manager over a
// free range of this machine's ports, the box's trace, an owner that records the box's notifications,
// and sound files with the measurements that compare them.
#pragma once

#include "Voicemail/VoicemailTrace.h"
#include "Voicemail/VoxBox.h"
#include "Voicemail/VoxCall.h"

#include "ThreadTestSupport.h"

#include "codecs/G711.h"
#include "media/engine/MediaControl.h"
#include "media/rtp/RtpChannel.h"
#include "media/rtp/RtpEndpoint.h"
#include "media/rtp/RtpUdp.h"

#include "velklib/RtpPort.h"
#include "velklib/File.h"
#include "velklib/String.h"
#include "velklib/ThreadPool.h"
#include "velklib/WaveFile.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace VoxTest {

inline ThreadTest::TestProcess*& Process() {
  static ThreadTest::TestProcess* process = nullptr;
  return process;
}

// The process object, a media control (recordings are levelled by it) and the trace of the box.
class BoxEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    ThreadTest::PrepareSettingsFolder();
    // The peers are on loopback: the box's sockets are bound to any address, not to the machine's
    // preferred one (from which nothing reaches 127.0.0.1).
    ThreadTest::SetMachineString("General", "LocalIpAddress", "127.0.0.1");
    Process() = new ThreadTest::TestProcess();
    control = std::make_unique<Media::SMediaControl>();
    Tools::TraceInit();
    Tools::TraceSetModuleLevel(Tools::TraceInfo3, Voicemail::TraceModule());
  }
  void TearDown() override {
    control.reset();
    delete Process();
    Process() = nullptr;
  }

private:
  std::unique_ptr<Media::SMediaControl> control;
  // The process's pool outlives every box, also one whose last reference a work item gives back.
  Tools::SThreadPool pool{1, 3};
};

// A port manager over `pairs` free port pairs of this machine (several engineers' tests run at once),
// handed to the RTP sessions for the life of the object.
class PortRange {
public:
  explicit PortRange(int pairs) {
    for (int attempt = 0; attempt < 200 && !manager; ++attempt) {
      const unsigned short even = static_cast<unsigned short>(20000 + 2 * ((::getpid() * 97 + attempt * 211) % 19000));
      if (even + 2 * pairs > 60000) continue;
      if (!AllFree(even, static_cast<unsigned short>(even + 2 * pairs - 1))) continue;
      manager = std::make_unique<Tools::SPortMgr>(even, static_cast<unsigned short>(even + 2 * pairs - 1), even,
                                                  static_cast<unsigned short>(even + 2 * pairs - 1), false, false,
                                                  Tools::SInAddr(0, 0, 0, 0));
    }
    if (manager) Media::SRtpUdp::SetPortManager(manager.get());
  }
  // A box whose last reference a timer or work item dropped may still be giving its ports back: the
  // manager goes once they are all free again (or after 5 s).
  ~PortRange() {
    for (int i = 0; manager && i < 500 && FreePorts() < manager->GetLastUdpPort() - manager->GetFirstUdpPort() + 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Media::SRtpUdp::SetPortManager(nullptr);
  }

  Tools::SPortMgr& Manager() { return *manager; }
  int FreePorts() const {
    int free = 0;
    for (int port = manager->GetFirstUdpPort(); port <= manager->GetLastUdpPort(); ++port)
      if (!manager->IsUdpPortInUse(static_cast<unsigned short>(port))) ++free;
    return free;
  }

  // The free ports once `expected` are free again, or after 5 s: a box whose holder went may still be
  // running its last queued event, which holds a reference until it ends.
  int FreePortsOnceBack(int expected) const {
    for (int i = 0; i < 500 && FreePorts() != expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return FreePorts();
  }

  static bool AllFree(unsigned short first, unsigned short last) {
    std::vector<int> sockets;
    bool free = true;
    for (int port = first; port <= last && free; ++port) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      sockets.push_back(fd);
    }
    for (int fd : sockets) ::close(fd);
    return free;
  }

private:
  std::unique_ptr<Tools::SPortMgr> manager;
};

// The box's notifications as its owner receives them.
class Owner {
public:
  struct Event {
    int value;
    std::chrono::steady_clock::time_point at;
  };

  class Function : public Voicemail::VoxBox::SActionNotifierFunction {
  public:
    explicit Function(Owner* owner) : SActionNotifierFunction(owner) {}
    void OnVoxBoxAction(Voicemail::VoxBox* box, int value) override { static_cast<Owner*>(target)->Add(box, value); }
  };

  Tools::SNotifier Notifier() { return Tools::SNotifier(new Function(this)); }

  void Add(Voicemail::VoxBox* box, int value) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back({value, std::chrono::steady_clock::now()});
    if (box && value == Voicemail::VoxBox::DtmfDetected) digits += Tools::ToNarrowString(box->GetLastDTMF());
    changed.notify_all();
  }
  // Waits up to `ms` for the `count`-th notification; its value, or -1.
  int WaitFor(size_t count, int ms) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return events.size() >= count; });
    return events.size() >= count ? events[count - 1].value : -1;
  }
  std::vector<int> Values() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<int> values;
    for (const Event& e : events) values.push_back(e.value);
    return values;
  }
  std::string Digits() {
    std::lock_guard<std::mutex> guard(lock);
    return digits;
  }

private:
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Event> events;
  std::string digits;
};

// A box with its first reference, released at the end of the scope.
struct BoxHolder {
  explicit BoxHolder(void* traceId = reinterpret_cast<void*>(0x39)) {
    box = factory.CreateVoxBox(nullptr, traceId);
  }
  ~BoxHolder() {
    if (box) box->DecRef(__FILE__, __LINE__);
  }
  Voicemail::VoxBox* operator->() const { return box; }
  Voicemail::VoxCall factory;
  Voicemail::VoxBox* box = nullptr;
};

inline VkTCL::SMediaChannelInfo Channel(int codec, unsigned short port = 0, int packetTime = 20, int events = -1,
                                        Tools::SInAddr address = Tools::SInAddr(127, 0, 0, 1)) {
  return VkTCL::SMediaChannelInfo(Tools::SIpAddress(address, port), port ? static_cast<uint16_t>(port + 1) : 0,
                                  codec, static_cast<uint32_t>(packetTime), events);
}

// The packets the box's receiver of `family` has taken so far (-1 without a receiver).
inline int PacketsReceived(Voicemail::VoxBox* box, int family) {
  Media::SRtpEndpoint* endpoint = box->GetRtpEndpoint(family);
  auto* receiver = endpoint ? dynamic_cast<Media::SRtpChannel*>(endpoint->GetReceiverChannel()) : nullptr;
  return receiver && receiver->GetSession() ? static_cast<int>(receiver->GetSession()->GetPacketsReceived()) : -1;
}

// Waits (30 s at most: a sending program starts slowly on a loaded machine) until the box's receiver
// of `family` has taken `count` packets (the caller talks already when a recording starts, as on a
// real call).
inline bool WaitForPackets(Voicemail::VoxBox* box, int family, int count) {
  for (int i = 0; i < 3000; ++i) {
    const int received = PacketsReceived(box, family);
    if (received < 0) return false;
    if (received >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// ---- programs --------------------------------------------------------------------------------------

inline std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  const int rc = ::pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

inline bool Have(const char* program) {
  return Shell(std::string("command -v ") + program + " >/dev/null; echo $?") == "0\n";
}

// A folder of this test's own below the temporary folder.
inline std::filesystem::path Folder(const std::string& name) {
  auto folder = std::filesystem::temp_directory_path() / ("tarvo-voxbox-" + std::to_string(::getpid())) / name;
  std::filesystem::create_directories(folder);
  return folder;
}

// ---- sound -----------------------------------------------------------------------------------------

// The 16-bit samples of a mono PCM WAV file; empty when it is not one.
inline std::vector<int16_t> ReadPcm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string id(bytes.data() + at, 4);
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (id == "data") {
      const size_t n = std::min<size_t>(size, bytes.size() - at - 8) / 2;
      if (n == 0) return {};
      std::vector<int16_t> samples(n);
      std::memcpy(samples.data(), bytes.data() + at + 8, n * 2);
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

// Speech of about `seconds` (espeak-ng), 8000 Hz mono 16 bit, and its G.711 mu-law round trip.
inline bool MakeSpeech(const std::string& path, double seconds) {
  const std::string raw = path + ".espeak.wav";
  std::string text;
  while (text.size() < seconds * 14)
    text += "the voice mail box records what the caller says and plays the announcement back. ";
  Shell("espeak-ng -s 160 -w '" + raw + "' \"" + text + "\"");
  int status = 0;
  Shell("sox '" + raw + "' -r 8000 -c 1 -b 16 '" + path + "' trim 0 " + std::to_string(seconds) + " norm -3", &status);
  return status == 0 && std::filesystem::exists(path);
}

inline std::vector<int16_t> MuLawRoundTrip(const std::vector<int16_t>& in) {
  std::vector<int16_t> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = static_cast<int16_t>(Codecs::ULawToLinear(Codecs::LinearToULaw(in[i])));
  return out;
}

struct Alignment {
  int lag = 0;              // > 0: `got` starts that many samples late; < 0: it starts inside the reference
  double correlation = 0;   // normalised
  double snrDb = -100;      // after the best gain
  double gain = 0;
  size_t overlap = 0;
};

// The normalised correlation of `got` against `reference` at one lag (every `step`-th sample of the
// overlap, at most `length` samples of the reference); fills `out` at full resolution (step 1).
inline double CorrelationAt(const std::vector<int16_t>& reference, const std::vector<int16_t>& got, int lag,
                            size_t length, size_t step, Alignment* out = nullptr) {
  const size_t r0 = lag < 0 ? size_t(-lag) : 0, g0 = lag > 0 ? size_t(lag) : 0;
  if (r0 >= length || g0 >= got.size()) return -2;
  const size_t n = std::min(length - r0, got.size() - g0);
  if (n < 800) return -2;
  double xy = 0, xx = 0, yy = 0;
  for (size_t i = 0; i < n; i += step) {
    const double x = reference[r0 + i], y = got[g0 + i];
    xy += x * y;
    xx += x * x;
    yy += y * y;
  }
  if (xx <= 0 || yy <= 0) return -2;
  const double score = xy / std::sqrt(xx * yy);
  if (out) {
    out->lag = lag;
    out->correlation = score;
    out->gain = xy / xx;
    out->overlap = n;
    double noise = 0;
    for (size_t i = 0; i < n; ++i) {
      const double e = got[g0 + i] - out->gain * reference[r0 + i];
      noise += e * e;
    }
    out->snrDb = noise > 0 ? 10 * std::log10(out->gain * out->gain * xx / noise) : 200;
  }
  return score;
}

// Aligns `got` to `reference` over lags -maxLag ... maxLag by normalised cross-correlation over the
// whole overlap (a coarse pass, then every lag near the best), fits the gain by least squares and
// measures what is left.
inline Alignment Align(const std::vector<int16_t>& reference, const std::vector<int16_t>& got, int maxLag,
                       size_t length = 0) {
  if (length == 0 || length > reference.size()) length = reference.size();
  int coarse = 0;
  double best = -2;
  for (int lag = -maxLag; lag <= maxLag; lag += 2) {
    const double score = CorrelationAt(reference, got, lag, length, 4);
    if (score > best) best = score, coarse = lag;
  }
  Alignment result;
  best = -2;
  for (int lag = coarse - 8; lag <= coarse + 8; ++lag) {
    const double score = CorrelationAt(reference, got, lag, length, 1);
    if (score > best) {
      best = score;
      CorrelationAt(reference, got, lag, length, 1, &result);
    }
  }
  return result;
}

// Scores `got` against `reference` piece by piece: each `piece`-sample stretch of `got` that carries
// sound is aligned on its own within `slack` samples of `whole` (the take's alignment over all of
// it), and the pieces' best correlations are averaged, weighted by their energy. A packet that came
// late on a busy machine shifts the rest of a take against the source; this measure still judges
// what was heard, where one alignment over the whole take scores the shifted part as noise. Silent
// pieces (under a hundredth of the loudest piece's energy) count for nothing.
inline double PiecewiseCorrelation(const std::vector<int16_t>& reference, const std::vector<int16_t>& got,
                                   const Alignment& whole, size_t piece = 4000, int slack = 800) {
  struct Piece {
    size_t start;
    double energy;
  };
  std::vector<Piece> pieces;
  double loudest = 0;
  for (size_t start = 0; start + piece <= got.size(); start += piece) {
    double energy = 0;
    for (size_t i = start; i < start + piece; ++i) energy += double(got[i]) * got[i];
    pieces.push_back({start, energy});
    loudest = std::max(loudest, energy);
  }
  double weighted = 0, weights = 0;
  for (const Piece& p : pieces) {
    if (loudest <= 0 || p.energy < loudest / 100) continue;
    double yy = 0;  // over the samples the correlation reads
    for (size_t i = 0; i < piece; i += 2) yy += double(got[p.start + i]) * got[p.start + i];
    double best = -1;
    for (int lag = whole.lag - slack; lag <= whole.lag + slack; ++lag) {
      // got[p.start + i] against reference[p.start - lag + i]
      const long r0 = long(p.start) - lag;
      if (r0 < 0 || size_t(r0) + piece > reference.size()) continue;
      double xy = 0, xx = 0;
      for (size_t i = 0; i < piece; i += 2) {
        const double x = reference[size_t(r0) + i], y = got[p.start + i];
        xy += x * y;
        xx += x * x;
      }
      if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
    }
    weighted += best * p.energy;
    weights += p.energy;
  }
  return weights > 0 ? weighted / weights : -1;
}

}  // namespace VoxTest
