// Hold music under load: one hold file played by its shared player to N held parties at once, each
// through its own listener (private conference, clock, RTP endpoint with its own encoder), in G.711
// mu-law or G.729. Reports the CPU per listener, the memory per listener, the deviation of each
// stream's packet intervals from 20 ms (p99 per stream: the median and the worst stream), late and lost
// packets, threads, and the processing's gap diagnostics ("didn't call ... for N milliseconds"), which
// are switched on for the run.
#include "OnHoldFileManager/OnHoldFileManager.h"

#include "VkTCL/MediaInfo.h"
#include "VkTCL/TclCall.h"

#include "velklib/Process.h"
#include "velklib/RtpPort.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

#include "BenchMain.h"
#include "BenchSystem.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace {

using TarvoBench::CpuSeconds;
using TarvoBench::ResidentMb;
using TarvoBench::ThreadCount;
using Clock = std::chrono::steady_clock;

class BenchProcess : public Tools::SProcess {
public:
  BenchProcess() : SProcess("VelkLib", "hold_music_bench", 1, 0) {}
  void Main() override {}
};

// Counts the trace lines of the gap diagnostics and drops the rest.
class GapCounter : public std::streambuf {
public:
  std::atomic<int> gaps{0};
  std::atomic<long> lines{0};

protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) Add(static_cast<char>(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) Add(s[i]);
    return n;
  }

private:
  void Add(char c) {
    std::lock_guard<std::mutex> guard(lock);
    if (c != '\n') {
      line += c;
      return;
    }
    ++lines;
    if (line.find("didn't call") != std::string::npos) ++gaps;
    line.clear();
  }
  std::mutex lock;
  std::string line;
};

// A 10 s sweep, 16-bit 8 kHz mono.
std::string HoldFile() {
  static const std::string path = [] {
    const auto file = std::filesystem::temp_directory_path() / ("tarvo-hold-bench-" + std::to_string(::getpid()) + ".wav");
    std::vector<int16_t> samples(80000);
    for (size_t i = 0; i < samples.size(); ++i) {
      const double t = double(i) / 8000;
      samples[i] = int16_t(8000 * std::sin(2 * M_PI * (200 * t + 140 * t * t)));
    }
    TarvoBench::WriteWav16(file.string(), samples);
    return file.string();
  }();
  return path;
}

void HoldListeners(benchmark::State& state) {
  static BenchProcess* process = new BenchProcess();
  (void)process;
  const int n = int(state.range(0));
  const int codec = int(state.range(1));
  Tools::TraceInit();
  GapCounter counter;
  std::ostream traceStream(&counter);
  Tools::TraceSetStream(&traceStream);
  const unsigned processing = Tools::TraceRegisterModule("MSAP      ", Tools::TraceError);
  Tools::TraceSetModuleLevel(Tools::TraceInfo3, processing);

  // A range of this run's own (two ports a listener and some spare), away from the server's.
  const unsigned short first = static_cast<unsigned short>(30000 + (::getpid() % 50) * 600);
  Tools::SPortMgr ports(first, static_cast<unsigned short>(first + 599), first, static_cast<unsigned short>(first + 599),
                        false, false, Tools::SInAddr(127, 0, 0, 1));
  auto manager = std::make_unique<OnHoldFileMgr::SOnHoldFileManager>(&ports);
  int id = 0;
  if (manager->AddOnHoldFile(Tools::ToWideString(HoldFile()), id) != 0) {
    state.SkipWithError("cannot load the hold file");
    return;
  }
  // Memory from here on is the listeners' (run one variant per process for a fair figure: a second run
  // reuses what the first freed).
  const double rssStart = ResidentMb();
  // The held parties: one socket receives every stream; the sender's port tells them apart.
  const int sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  ::getsockname(sink, reinterpret_cast<sockaddr*>(&a), &length);
  int size = 8 << 20;
  ::setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  const VkTCL::SMediaChannelInfo remote(Tools::SIpAddress(Tools::SInAddr(127, 0, 0, 1), ntohs(a.sin_port)),
                                        static_cast<uint16_t>(ntohs(a.sin_port) + 1), codec, 20);

  struct Stream {
    Clock::time_point last;
    uint16_t sequence = 0;
    bool seen = false;
    std::vector<double> deviations;
  };
  std::map<uint16_t, Stream> streams;
  std::atomic<bool> stop{false}, measuring{false};
  uint64_t late = 0, lost = 0, received = 0;
  std::thread far([&] {
    std::vector<uint8_t> buffer(2048);
    pollfd p{sink, POLLIN, 0};
    while (!stop.load()) {
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t got = ::recvfrom(sink, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (got < 12 || (buffer[1] & 0x7F) >= 72) continue;  // RTCP
      const auto now = Clock::now();
      const uint16_t sequence = uint16_t(buffer[2] << 8 | buffer[3]);
      Stream& s = streams[ntohs(from.sin_port)];
      if (s.seen && measuring.load()) {
        const double gap = std::chrono::duration<double, std::milli>(now - s.last).count();
        s.deviations.push_back(std::abs(gap - 20.0));
        late += gap > 40.0;
        const uint16_t missing = uint16_t(sequence - s.sequence - 1);
        lost += missing < 1000 ? missing : 0;
        ++received;
      }
      s.last = now;
      s.sequence = sequence;
      s.seen = true;
    }
  });

  std::vector<std::unique_ptr<VkTCL::STclCall>> legs;
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    legs.push_back(std::make_unique<VkTCL::STclCall>(nullptr, 0, i + 1));
    VkTCL::SMediaChannelInfo local;
    failed += manager->PlayHoldFile(id, legs.back().get(), remote, local, false) != 0;
  }
  if (failed) state.SkipWithError("not every listener could be made (port range in use?)");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // settle
  const double rssRunning = ResidentMb();
  const int gapsBefore = counter.gaps.load();
  for (auto _ : state) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    measuring = true;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    measuring = false;
    ::getrusage(RUSAGE_SELF, &after);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds(after) - CpuSeconds(before);
    state.counters["cpu_per_listener_pct"] = 100.0 * cpu / wall / std::max(n, 1);
    state.counters["cores"] = cpu / wall;
    state.counters["threads"] = ThreadCount();
    state.SetIterationTime(wall);
  }
  stop = true;
  far.join();
  std::vector<double> p99s;
  for (auto& [port, s] : streams) {
    if (s.deviations.empty()) continue;
    std::sort(s.deviations.begin(), s.deviations.end());
    p99s.push_back(s.deviations[size_t(0.99 * double(s.deviations.size() - 1))]);
  }
  std::sort(p99s.begin(), p99s.end());
  state.counters["streams"] = double(p99s.size());
  state.counters["p99_dev_ms_median_stream"] = p99s.empty() ? 0 : p99s[p99s.size() / 2];
  state.counters["p99_dev_ms_worst_stream"] = p99s.empty() ? 0 : p99s.back();
  state.counters["late_pct"] = received ? 100.0 * double(late) / double(received) : 0;
  state.counters["lost_pct"] = received ? 100.0 * double(lost) / double(received + lost) : 0;
  state.counters["gap_lines"] = counter.gaps.load() - gapsBefore;
  state.counters["trace_lines"] = double(counter.lines.load());
  state.counters["rss_per_listener_kb"] = (rssRunning - rssStart) * 1024.0 / std::max(n, 1);
  for (auto& leg : legs) manager->StopHoldFile(leg.get());
  manager.reset();
  ::close(sink);
  Tools::TraceSetStream(nullptr);
}
BENCHMARK(HoldListeners)
    ->Args({250, VkTCL::CodecType::G711u})
    ->Args({250, VkTCL::CodecType::G729})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return TarvoBench::RunBenchmarks(argc, argv); }
