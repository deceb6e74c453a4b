// The media engine under call load: N voicemail-like conferences, each an RTP endpoint fed by a
// loopback G.711 20 ms generator, a play-file endpoint playing a greeting to it and the dummy clock,
// mixed and sent back as RTP. Reports CPU per channel and channels per core, the deviation of the
// send intervals from 20 ms (p50/p99), late and lost packets, threads and context switches per
// second. Also the session's per-packet cost of OnReceiveData and OnSendData.
#include "media/AudioDataFormat.h"
#include "media/dtmf/RtpDataFrame.h"
#include "media/engine/MediaConference.h"
#include "media/files/DummySignallingEndpoint.h"
#include "media/files/PlayFileEndpoint.h"
#include "media/files/RecordFileEndpoint.h"
#include "media/rtp/RtpChannel.h"
#include "media/rtp/RtpEndpoint.h"
#include "media/rtp/RtpUdp.h"

#include "velklib/RtpPort.h"
#include "velklib/Socket.h"
#include "velklib/String.h"

#include "BenchMain.h"
#include "BenchSystem.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using TarvoBench::CpuSeconds;
using TarvoBench::ResidentMb;
using TarvoBench::ThreadCount;
using Clock = std::chrono::steady_clock;

// A 10 s greeting: 16-bit 8 kHz mono, a 440 Hz tone.
std::string Greeting() {
  static const std::string path = [] {
    const auto file = std::filesystem::temp_directory_path() / ("tarvo-load-greeting-" + std::to_string(::getpid()) + ".wav");
    std::vector<int16_t> samples(80000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * double(i) / 8000));
    TarvoBench::WriteWav16(file.string(), samples);
    return file.string();
  }();
  return path;
}

int UdpSocket(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  *port = ntohs(a.sin_port);
  return fd;
}

// One voicemail-like conference.
struct Call {
  Media::SMediaConference conference{0};
  Media::SRtpEndpoint rtp{2, false, false, 0};
  Media::SPlayFileEndpoint player;
  explicit Call(const std::string& file) : player(Tools::ToWideString(file), Media::SAudioDataFormat(), 0, 0) {}
  ~Call() {
    rtp.StopChannel(Media::SMediaEndpoint::DirTransmitter);
    rtp.StopChannel(Media::SMediaEndpoint::DirReceiver);
    player.StopChannel(Media::SMediaEndpoint::DirReceiver);
    conference.RemoveEndpoint(&rtp);
    conference.RemoveEndpoint(&player);
    conference.StopDummySignalling();
    rtp.Deactivate();
    player.Deactivate();
  }
};

void ConferenceLoad(benchmark::State& state) {
  const int n = int(state.range(0));
  Media::SDummySignallingEndpoint::RegisterAsConferenceClock();
  // The server's own range: 250 pairs.
  Tools::SPortMgr ports(51000, 51499, 0, 0, false, false, Tools::SInAddr(127, 0, 0, 1));
  Media::SRtpUdp::SetPortManager(&ports);
  uint16_t sinkPort = 0, generatorPort = 0;
  const int sink = UdpSocket(&sinkPort), generator = UdpSocket(&generatorPort);
  const Media::SAudioDataFormat ulaw(160, Media::SAudioDataFormat::ULaw, 8000, 8);
  const Tools::SIpAddress toSink(Tools::SInAddr(127, 0, 0, 1), sinkPort);
  const Tools::SIpAddress local(Tools::SInAddr(127, 0, 0, 1), 0);

  std::vector<std::unique_ptr<Call>> calls;
  std::vector<uint16_t> rtpPorts;
  for (int i = 0; i < n; ++i) {
    auto call = std::make_unique<Call>(Greeting());
    if (!call->rtp.CreateChannel(ulaw, 2, 1, toSink, Tools::SIpAddress(0u), local, 0, 0, {}, {}) ||
        !call->rtp.CreateChannel(ulaw, 1, 1, toSink, Tools::SIpAddress(0u), local, 0, 0, {}, {}) ||
        !call->player.CreateChannel(1000, 0, 0, 1)) {
      state.SkipWithError("cannot create the endpoints (RTP ports 51000-51499 in use?)");
      break;
    }
    call->conference.AddEndpoint(&call->rtp, false);
    call->conference.AddEndpoint(&call->player, false);
    call->conference.StartDummySignalling();
    call->conference.LinkEndpoints(&call->player, &call->rtp, 1);
    call->player.Activate();
    call->rtp.Activate();
    call->player.StartChannel(2);
    call->rtp.StartChannel(2);
    call->rtp.StartChannel(1);
    calls.push_back(std::move(call));
  }
  // Where each session listens: the generator sends there.
  for (auto& call : calls)
    if (auto* channel = dynamic_cast<Media::SRtpChannel*>(call->rtp.GetReceiverChannel()))
      rtpPorts.push_back(channel->GetSession()->GetDataPort());
  rtpPorts.erase(std::remove(rtpPorts.begin(), rtpPorts.end(), 0), rtpPorts.end());

  std::atomic<bool> stop{false};
  // The callers: one 20 ms G.711 packet to every session per tick.
  std::thread callers([&] {
    std::vector<uint8_t> packet(172, 0xFF);
    auto next = Clock::now();
    for (uint32_t tick = 0; !stop.load(); ++tick) {
      Media::SRtpDataFrame frame(160);
      frame.SetSequenceNumber(uint16_t(tick));
      frame.SetTimestamp(tick * 160);
      std::copy(frame.GetPointer(), frame.GetPointer() + 12, packet.begin());
      for (uint16_t port : rtpPorts) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ::sendto(generator, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
  });
  // The far ends: intervals between the packets of each stream.
  struct Stream {
    Clock::time_point last;
    uint16_t sequence = 0;
    bool seen = false;
  };
  std::vector<double> deviations;
  uint64_t late = 0, lost = 0, received = 0;
  std::atomic<bool> measuring{false};
  std::thread far([&] {
    std::unordered_map<uint32_t, Stream> streams;
    std::vector<uint8_t> buffer(2048);
    pollfd p{sink, POLLIN, 0};
    while (!stop.load()) {
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t size = ::recv(sink, buffer.data(), buffer.size(), 0);
      if (size < 12 || buffer[1] == 200) continue;
      const auto now = Clock::now();
      const uint32_t ssrc = uint32_t(buffer[8]) << 24 | uint32_t(buffer[9]) << 16 | uint32_t(buffer[10]) << 8 | buffer[11];
      const uint16_t sequence = uint16_t(buffer[2] << 8 | buffer[3]);
      Stream& s = streams[ssrc];
      if (s.seen && measuring.load()) {
        const double gap = std::chrono::duration<double, std::milli>(now - s.last).count();
        deviations.push_back(std::abs(gap - 20.0));
        late += gap > 40.0;
        lost += uint16_t(sequence - s.sequence - 1) < 1000 ? uint16_t(sequence - s.sequence - 1) : 0;
        ++received;
      }
      s.last = now;
      s.sequence = sequence;
      s.seen = true;
    }
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settle
  for (auto _ : state) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    measuring = true;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    measuring = false;
    ::getrusage(RUSAGE_SELF, &after);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds(after) - CpuSeconds(before);
    const double cores = cpu / wall;
    state.counters["cpu_per_channel_us_per_s"] = cpu / wall / std::max(n, 1) * 1e6;
    state.counters["channels_per_core"] = cores > 0 ? n / cores : 0;
    state.counters["cores"] = cores;
    state.counters["threads"] = ThreadCount();
    state.counters["ctx_switch_per_s"] =
        double((after.ru_nvcsw + after.ru_nivcsw) - (before.ru_nvcsw + before.ru_nivcsw)) / wall;
    state.SetIterationTime(wall);
  }
  stop = true;
  callers.join();
  far.join();
  std::sort(deviations.begin(), deviations.end());
  auto percentile = [&](double p) { return deviations.empty() ? 0.0 : deviations[size_t(p * double(deviations.size() - 1))]; };
  state.counters["dev_p50_ms"] = percentile(0.50);
  state.counters["dev_p99_ms"] = percentile(0.99);
  state.counters["late_pct"] = received ? 100.0 * double(late) / double(received) : 0;
  state.counters["lost_pct"] = received ? 100.0 * double(lost) / double(received + lost) : 0;
  state.counters["streams_sending"] = double(received) / 150.0;  // packets in 3 s / 150 per stream
  calls.clear();
  Media::SRtpUdp::SetPortManager(nullptr);
  ::close(sink);
  ::close(generator);
}
BENCHMARK(ConferenceLoad)->Arg(50)->Arg(125)->Arg(250)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// 200 recordings at once: each a conference of a play-file endpoint, a record-file endpoint (16-bit
// PCM) and the clock, recording 3 s. Memory while they run, and how long each stop takes (it waits
// for the final save of the recording).
void SimultaneousRecordings(benchmark::State& state) {
  const int n = int(state.range(0));
  Media::SDummySignallingEndpoint::RegisterAsConferenceClock();
  const auto folder = std::filesystem::temp_directory_path() / ("tarvo-load-rec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const Media::SAudioDataFormat pcm(160, Media::SAudioDataFormat::Linear, 8000, 16);
  struct Recording {
    Media::SMediaConference conference{0};
    Media::SPlayFileEndpoint player;
    Media::SRecordFileEndpoint recorder;
    Recording(const std::string& in, const std::string& out, const Media::SAudioDataFormat& f)
        : player(Tools::ToWideString(in), f, 0, 0), recorder(Tools::ToWideString(out), f, false, 0) {}
  };
  for (auto _ : state) {
    const double rssBefore = ResidentMb();
    std::vector<std::unique_ptr<Recording>> all;
    for (int i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "r%d.wav", i);
      auto r = std::make_unique<Recording>(Greeting(), (folder / name).string(), pcm);
      r->player.CreateChannel(0, 0, 0, 1);
      r->recorder.CreateChannel(0, false, "");
      r->conference.AddEndpoint(&r->player, false);
      r->conference.AddEndpoint(&r->recorder, false);
      r->conference.StartDummySignalling();
      r->conference.LinkEndpoints(&r->player, &r->recorder, 1);
      r->player.Activate();
      r->recorder.Activate();
      r->player.StartChannel(2);
      r->recorder.StartChannel(1);
      all.push_back(std::move(r));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double rssRunning = ResidentMb();
    std::vector<double> stops;
    for (auto& r : all) {
      const auto start = Clock::now();
      r->recorder.StopChannel(1);
      stops.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      r->player.StopChannel(2);
      r->conference.RemoveEndpoint(&r->recorder);
      r->conference.RemoveEndpoint(&r->player);
      r->conference.StopDummySignalling();
    }
    all.clear();
    std::sort(stops.begin(), stops.end());
    state.counters["stop_p50_ms"] = stops[stops.size() / 2];
    state.counters["stop_p99_ms"] = stops[size_t(0.99 * double(stops.size() - 1))];
    state.counters["rss_per_recording_kb"] = (rssRunning - rssBefore) * 1024.0 / n;
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(SimultaneousRecordings)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond);

// The session's bookkeeping per packet, without the sockets.
struct BenchSession : Media::SRtpUdp {
  BenchSession(Tools::SIPSocket* data, Tools::SIPSocket* control)
      : SRtpUdp(0, 1, data, control, Tools::SIpAddress(Tools::SInAddr(127, 0, 0, 1), 9), Tools::SIpAddress(0u)) {}
  bool WriteControl(const uint8_t*, int) override { return true; }
};

void OnReceiveData(benchmark::State& state) {
  Tools::SUDPSocket data, control;
  BenchSession session(&data, &control);
  Media::SRtpDataFrame frame(160);
  uint16_t sequence = 0;
  for (auto _ : state) {
    frame.SetSequenceNumber(sequence++);
    frame.SetTimestamp(uint32_t(sequence) * 160);
    benchmark::DoNotOptimize(session.OnReceiveData(frame));
  }
}
BENCHMARK(OnReceiveData);

void OnSendData(benchmark::State& state) {
  Tools::SUDPSocket data, control;
  BenchSession session(&data, &control);
  Media::SRtpDataFrame frame(160);
  for (auto _ : state) benchmark::DoNotOptimize(session.OnSendData(frame));  // a report every 250th
}
BENCHMARK(OnSendData);

}  // namespace

int main(int argc, char** argv) { return TarvoBench::RunBenchmarks(argc, argv); }
