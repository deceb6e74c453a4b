// 200 recordings at once: each record-file endpoint gets 15 s of audio (one cache) as fast as its
// channel takes it, so all 200 saver threads write their 240 KB cache at about the same moment, then
// the closing saves follow. Reports the save latency (p50, p99, max) and the memory a recording holds.
#include "media/engine/MediaChannel.h"
#include "media/files/RecordFileChannel.h"
#include "media/files/RecordFileEndpoint.h"

#include "BenchMain.h"

#include "velklib/String.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Media::SAudioDataFormat;
using Media::SMediaEndpoint;
using Clock = std::chrono::steady_clock;

std::mutex g_lock;
std::vector<double> g_saveMs;

// A channel that notes how long each save takes.
class TimedChannel : public Media::SRecordFileChannel {
public:
  using SRecordFileChannel::SRecordFileChannel;
  bool SaveCacheBuffer(int number, int size, bool close) override {
    const auto start = Clock::now();
    const bool ok = SRecordFileChannel::SaveCacheBuffer(number, size, close);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::lock_guard<std::mutex> g(g_lock);
    g_saveMs.push_back(ms);
    return ok;
  }
};

// A recorder whose mix is a tone, handed out as fast as the channel asks.
class Recorder : public Media::SRecordFileEndpoint {
public:
  Recorder(const std::string& path, int frames)
      : SRecordFileEndpoint(Tools::ToWideString(path), SAudioDataFormat(160, SAudioDataFormat::Linear, 8000, 16), false, 0),
        left(frames) {}
  ~Recorder() override { StopChannel(DirTransmitter); }
  bool Create() {
    SetTransmitterChannel(new TimedChannel(this, GetRecordingFormat(), GetFileName(), false, 0, false, "", 15));
    return true;
  }
  bool TransmitFrame(int16_t* buffer, int* count, Media::SSoundDescription*, bool) override {
    if (left.load() <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return false;
    }
    for (int i = 0; i < 160; ++i) buffer[i] = int16_t((i * 997) & 0x3fff);
    *count = 160;
    left.fetch_sub(1);
    return true;
  }
  std::atomic<int> left;
};

long RssKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1)))];
}

void SimultaneousRecordings(benchmark::State& state) {
  const int count = int(state.range(0));
  char folderName[48];
  std::snprintf(folderName, sizeof folderName, "tarvo_rec_bench_%d", int(::getpid()));
  const auto folder = std::filesystem::temp_directory_path() / folderName;
  std::filesystem::create_directories(folder);
  double rssPerRecording = 0, wallMs = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> g(g_lock);
      g_saveMs.clear();
    }
    const long before = RssKb();
    std::vector<std::unique_ptr<Recorder>> recorders;
    // 751 frames fill one cache: one full save each, then a small closing save.
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "r%d.wav", i);
      recorders.push_back(std::make_unique<Recorder>((folder / name).string(), 760));
      recorders.back()->Create();
    }
    const auto start = Clock::now();
    for (auto& r : recorders) r->StartChannel(SMediaEndpoint::DirTransmitter);
    for (auto& r : recorders)
      while (r->left.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rssPerRecording = double(RssKb() - before) / count;
    for (auto& r : recorders) r->StopChannel(SMediaEndpoint::DirTransmitter);
    wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    recorders.clear();
  }
  std::vector<double> saves;
  {
    std::lock_guard<std::mutex> g(g_lock);
    saves = g_saveMs;
  }
  state.counters["save_p50_ms"] = Percentile(saves, 0.5);
  state.counters["save_p99_ms"] = Percentile(saves, 0.99);
  state.counters["save_max_ms"] = Percentile(saves, 1.0);
  state.counters["saves"] = double(saves.size());
  state.counters["rss_kb_per_recording"] = rssPerRecording;
  state.counters["wall_ms"] = wallMs;
  std::filesystem::remove_all(folder);
}

BENCHMARK(SimultaneousRecordings)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return TarvoBench::RunBenchmarks(argc, argv); }
