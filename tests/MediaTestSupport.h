// Media for the end-to-end tests of what the server itself sends and records: test media made with
// sox and espeak-ng, an RTP capture that keeps every packet, G.711 µ-law payloads turned into samples
// by sox, and the measures the tests judge them by (aligned correlation, dominant frequency).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "E2ESupport.h"

namespace e2e {

// 16-bit samples of a file sox can read, at 8000 Hz mono ("" on failure).
inline std::vector<int16_t> Samples(const fs::path& file, const std::string& inputType = {}) {
  const fs::path raw = file.string() + ".s16";
  const std::string type = inputType.empty() ? "" : "-t " + inputType + " -r 8000 -c 1 ";
  if (RunTool("sox " + type + file.string() + " -t raw -e signed -b 16 -r 8000 -c 1 " + raw.string() + " 2>/dev/null") != 0)
    return {};
  const std::string bytes = ReadFile(raw);
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// The normalised cross-correlation of heard[i] with sent[i + shift] over their overlap (0 when the
// overlap is shorter than `minOverlap`).
inline double CorrelationAt(const std::vector<int16_t>& sent, const std::vector<int16_t>& heard, long shift, size_t minOverlap) {
  const long from = std::max<long>(0, -shift);
  const long to = std::min<long>(static_cast<long>(heard.size()), static_cast<long>(sent.size()) - shift);
  if (to - from < static_cast<long>(minOverlap)) return 0;
  double xy = 0, xx = 0, yy = 0;
  for (long i = from; i < to; ++i) {
    const double x = heard[static_cast<size_t>(i)], y = sent[static_cast<size_t>(i + shift)];
    xy += x * y;
    xx += x * x;
    yy += y * y;
  }
  return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
}

// The best normalised cross-correlation of `heard` with `sent` over the shifts from `minShift` to
// `maxShift` samples (heard[i] against sent[i + shift]), over an overlap of at least `minOverlap`
// samples: the shift is found on both signals averaged over 8 samples, then refined at the full rate.
inline double BestCorrelation(const std::vector<int16_t>& sent, const std::vector<int16_t>& heard, long minShift,
                              long maxShift, size_t minOverlap) {
  auto decimate = [](const std::vector<int16_t>& x) {
    std::vector<int16_t> out(x.size() / 8);
    for (size_t i = 0; i < out.size(); ++i) {
      int sum = 0;
      for (size_t k = 0; k < 8; ++k) sum += x[8 * i + k];
      out[i] = static_cast<int16_t>(sum / 8);
    }
    return out;
  };
  const std::vector<int16_t> coarseSent = decimate(sent), coarseHeard = decimate(heard);
  long bestShift = 0;
  double best = -1;
  for (long shift = minShift / 8; shift <= maxShift / 8; ++shift) {
    const double c = CorrelationAt(coarseSent, coarseHeard, shift, minOverlap / 8);
    if (c > best) best = c, bestShift = shift;
  }
  best = 0;
  for (long shift = 8 * bestShift - 16; shift <= 8 * bestShift + 16; ++shift)
    best = std::max(best, CorrelationAt(sent, heard, shift, minOverlap));
  return best;
}

// The best correlation over the shifts of up to `maxShift` samples either way.
inline double AlignedCorrelation(const std::vector<int16_t>& sent, const std::vector<int16_t>& heard, size_t maxShift,
                                 size_t minOverlap = 8000) {
  return BestCorrelation(sent, heard, -static_cast<long>(maxShift), static_cast<long>(maxShift), minOverlap);
}

// The median, over the heard signal's windows of `window` samples, of each window's best correlation
// with `sent`, wherever in `sent` it lies. A frame dropped or played twice on a loaded machine shifts
// all that follows it; aligned a window at a time, only the window with the slip scores low.
inline double MedianWindowCorrelation(const std::vector<int16_t>& sent, const std::vector<int16_t>& heard,
                                      size_t window = 8000) {
  std::vector<double> scores;
  for (size_t at = 0; at + window <= heard.size() && window <= sent.size(); at += window) {
    const std::vector<int16_t> part(heard.begin() + static_cast<long>(at), heard.begin() + static_cast<long>(at + window));
    scores.push_back(BestCorrelation(sent, part, 0, static_cast<long>(sent.size() - window), window));
  }
  if (scores.empty()) return 0;
  std::sort(scores.begin(), scores.end());
  return scores[scores.size() / 2];
}

// The frequency (Hz, in 1 Hz steps between `low` and `high`) with the most energy in the samples.
inline int DominantFrequency(const std::vector<int16_t>& samples, int low = 200, int high = 3500) {
  int best = 0;
  double bestPower = -1;
  for (int f = low; f <= high; ++f) {
    // Goertzel
    const double w = 2 * std::numbers::pi * f / 8000.0, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (int16_t x : samples) {
      const double s0 = x + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    if (power > bestPower) bestPower = power, best = f;
  }
  return best;
}

// The root mean square of the samples.
inline double Rms(const std::vector<int16_t>& samples, size_t from = 0, size_t count = SIZE_MAX) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = from; i < samples.size() && n < count; ++i, ++n) sum += double(samples[i]) * samples[i];
  return n ? std::sqrt(sum / n) : 0;
}

// A UDP socket on a free loopback port that keeps every datagram with its source port and arrival.
class RtpCapture {
public:
  struct SPacket {
    int sourcePort;
    std::chrono::steady_clock::time_point at;
    std::string data;
    int PayloadType() const { return data.size() >= 2 ? static_cast<uint8_t>(data[1]) & 0x7f : -1; }
    uint16_t Sequence() const { return data.size() >= 4 ? uint16_t(uint8_t(data[2]) << 8 | uint8_t(data[3])) : 0; }
    // The payload behind the fixed header, its CSRC list and an extension.
    std::string Payload() const {
      if (data.size() < 12) return {};
      size_t at = 12 + 4 * (static_cast<uint8_t>(data[0]) & 0x0f);
      if ((data[0] & 0x10) && data.size() >= at + 4)
        at += 4 + 4 * (size_t(uint8_t(data[at + 2]) << 8 | uint8_t(data[at + 3])));
      size_t end = data.size();
      if ((data[0] & 0x20) && end > at) end -= std::min<size_t>(uint8_t(data.back()), end - at);
      return at <= end ? data.substr(at, end - at) : std::string();
    }
  };
  using SFilter = std::function<bool(const SPacket&)>;

  RtpCapture() {
    fd_ = OpenLoopbackUdp(port_);
    thread_ = std::thread([this] { Receive(); });
  }
  ~RtpCapture() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

  std::vector<SPacket> Packets(const SFilter& filter = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<SPacket> out;
    for (const SPacket& p : packets_)
      if (!filter || filter(p)) out.push_back(p);
    return out;
  }
  int Count(const SFilter& filter = {}) const { return static_cast<int>(Packets(filter).size()); }
  // Waits until `count` packets passed the filter, at most `seconds`.
  bool WaitFor(int count, const SFilter& filter, int seconds) const {
    for (int i = 0; i < seconds * 20; ++i) {
      if (Count(filter) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Count(filter) >= count;
  }
  std::string Describe() const {
    std::lock_guard lock(mutex_);
    std::map<std::pair<int, int>, int> counts;
    for (const SPacket& p : packets_) ++counts[{p.sourcePort, p.PayloadType()}];
    std::string text;
    for (const auto& [key, count] : counts)
      text += std::to_string(count) + " from port " + std::to_string(key.first) + " (PT " + std::to_string(key.second) + "); ";
    return text.empty() ? "nothing" : text;
  }
  // The µ-law payloads (PT 0) of the packets that pass the filter, in sequence order, decoded by sox.
  std::vector<int16_t> DecodedPcmu(const fs::path& file, const SFilter& filter = {}) const {
    std::vector<SPacket> packets = Packets([&](const SPacket& p) { return p.PayloadType() == 0 && (!filter || filter(p)); });
    std::stable_sort(packets.begin(), packets.end(), [&](const SPacket& a, const SPacket& b) {
      return static_cast<int16_t>(a.Sequence() - packets.front().Sequence()) <
             static_cast<int16_t>(b.Sequence() - packets.front().Sequence());
    });
    std::ofstream out(file, std::ios::binary);
    for (const SPacket& p : packets) out << p.Payload();
    out.close();
    return Samples(file, "ul");
  }

private:
  void Receive() {
    char buffer[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 12) continue;
      std::lock_guard lock(mutex_);
      packets_.push_back({ntohs(from.sin_port), std::chrono::steady_clock::now(), std::string(buffer, static_cast<size_t>(n))});
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<SPacket> packets_;
  std::thread thread_;
};

// RFC 2833 telephone events for `digits` as a pcap file (Ethernet, IPv4, UDP) that SIPp's
// play_pcap_audio sends from its media port: per digit 6 packets 20 ms apart (the first with the
// marker), the last three ending the event, 100 ms between digits. A digit in `typeOf` goes on the
// payload type given there instead.
inline void WriteDtmfPcap(const fs::path& file, const std::string& digits, int payloadType,
                          const std::map<char, int>& typeOf = {}) {
  auto put32 = [](std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [](std::string& s, uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); };
  auto be16 = [](std::string& s, uint16_t v) { s += char(v >> 8), s += char(v & 0xff); };
  auto be32 = [&](std::string& s, uint32_t v) { be16(s, uint16_t(v >> 16)), be16(s, uint16_t(v)); };
  std::string out;
  put32(out, 0xa1b2c3d4);
  put16(out, 2);
  put16(out, 4);
  put32(out, 0);
  put32(out, 0);
  put32(out, 65535);
  put32(out, 1);  // Ethernet
  uint16_t sequence = 1000;
  uint32_t timestamp = 8000, microseconds = 0;
  for (char digit : digits) {
    const std::string keys = "0123456789*#ABCD";
    const uint8_t event = static_cast<uint8_t>(keys.find(digit));
    for (int i = 0; i < 6; ++i) {
      const bool end = i >= 3;
      std::string rtp;
      rtp += char(0x80);
      const auto other = typeOf.find(digit);
      rtp += char((i == 0 ? 0x80 : 0) | (other != typeOf.end() ? other->second : payloadType));
      be16(rtp, sequence++);
      be32(rtp, timestamp);
      be32(rtp, 0x2833abcd);
      rtp += char(event);
      rtp += char((end ? 0x80 : 0) | 10);  // volume -10 dBm0
      be16(rtp, static_cast<uint16_t>(std::min(i, 3) * 160 + 160));
      std::string udp;
      be16(udp, 40000), be16(udp, 40002), be16(udp, static_cast<uint16_t>(8 + rtp.size())), be16(udp, 0);
      udp += rtp;
      std::string ip;
      ip += char(0x45), ip += char(0);
      be16(ip, static_cast<uint16_t>(20 + udp.size()));
      be16(ip, 0), be16(ip, 0);
      ip += char(64), ip += char(17);
      be16(ip, 0);
      be32(ip, 0x7f000001), be32(ip, 0x7f000001);
      std::string frame(12, '\0');
      be16(frame, 0x0800);
      frame += ip + udp;
      put32(out, microseconds / 1000000);
      put32(out, microseconds % 1000000);
      put32(out, static_cast<uint32_t>(frame.size()));
      put32(out, static_cast<uint32_t>(frame.size()));
      out += frame;
      microseconds += 20000;
    }
    microseconds += 100000;
    timestamp += 8000 / 10 * 3;
  }
  std::ofstream(file, std::ios::binary) << out;
}

// Watches a folder for files the server makes and deletes again within a call: each file whose name
// starts with `prefix` and ends with `suffix` is hard-linked into `keep` the moment it is closed
// after writing or moved there, so its content outlives the server's clean-up. Also lists the
// renames seen in the folder ("old -> new").
class FileCatcher {
public:
  FileCatcher(const fs::path& folder, const fs::path& keep, std::string prefix, std::string suffix)
      : folder_(folder), keep_(keep), prefix_(std::move(prefix)), suffix_(std::move(suffix)) {
    fs::create_directories(keep_);
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(fd_, folder_.c_str(), IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO);
    thread_ = std::thread([this] { Watch(); });
  }
  ~FileCatcher() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::vector<fs::path> Caught() const {
    std::lock_guard lock(mutex_);
    return caught_;
  }
  std::vector<std::string> Renames() const {
    std::lock_guard lock(mutex_);
    return renames_;
  }
  bool WaitFor(size_t count, int seconds) const {
    for (int i = 0; i < seconds * 20 && Caught().size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Caught().size() >= count;
  }

private:
  void Watch() {
    alignas(inotify_event) char buffer[8192];
    std::map<uint32_t, std::string> movedFrom;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string name = event->len ? event->name : "";
        if (event->mask & IN_MOVED_FROM) movedFrom[event->cookie] = name;
        if (event->mask & IN_MOVED_TO) {
          std::lock_guard lock(mutex_);
          renames_.push_back(movedFrom[event->cookie] + " -> " + name);
        }
        if (!(event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) || name.rfind(prefix_, 0) != 0 || name.size() < suffix_.size() ||
            name.compare(name.size() - suffix_.size(), suffix_.size(), suffix_) != 0)
          continue;
        const fs::path target = keep_ / name;
        if (::link((folder_ / name).c_str(), target.c_str()) == 0) {
          std::lock_guard lock(mutex_);
          caught_.push_back(target);
        }
      }
    }
  }

  fs::path folder_, keep_;
  std::string prefix_, suffix_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<fs::path> caught_;
  std::vector<std::string> renames_;
  std::thread thread_;
};

}  // namespace e2e
