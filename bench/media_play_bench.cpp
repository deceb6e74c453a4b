// The play-file buffers of announcements and hold music: how long loading one stripe takes against
// how long it plays (hold-music cache 50000), the memory of a buffer and of each further player, and
// a reader paced in real time over a minute. Input files are made by sox at the start.
#include "BenchMain.h"
#include "CountingAllocator.h"

#include "media/AudioDataFormat.h"
#include "media/audioproc/CachePlayFileAudioBuffer.h"
#include "media/audioproc/PlayFileAudioBuffer.h"

#include "velklib/Home.h"
#include "velklib/Utf8.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kCache = 50000;

// A minute of a speech-like signal in the file kinds hold music comes in; empty when sox failed.
std::string HoldFile(int kind) {
  static const char* const kNames[] = {"pcm8k", "alaw", "gsm", "pcm16k"};
  static const char* const kOptions[] = {"-r 8000 -e signed -b 16", "-r 8000 -e a-law", "-r 8000 -e gsm-full-rate",
                                         "-r 16000 -e signed -b 16"};
  const std::string folder = Tools::Plat::TempFolder();
  Tools::Plat::MakePrivateFolders(folder);
  const std::string path = folder + "/bench-hold-" + kNames[kind] + ".wav";
  const std::string command = std::string("sox -n -c 1 ") + kOptions[kind] + " '" + path +
                              "' synth 60 sine 300-900 sine 1330 remix 1,2 gain -6 2>/dev/null";
  return std::system(command.c_str()) == 0 ? path : std::string();
}
const char* const kKinds[] = {"PCM 8 kHz", "A-law", "GSM 06.10", "PCM 16 kHz"};

// Plays one frame of a reader; false at the end of the play.
bool PlayFrame(Media::SBaseAudioBuffer& b, int id) {
  const uint8_t *first = nullptr, *second = nullptr;
  int n1 = 0, n2 = 0, action = 0;
  Media::SSoundDescription sound;
  if (!b.ReadLock(id, &first, &n1, &second, &n2, &sound, &action)) return false;
  benchmark::DoNotOptimize(first);
  b.ReadUnlock(id);
  return !sound.Has(Media::SSoundDescription::LastData);
}

// One stripe loaded (read, decoded, resampled) and freed, as the loader thread does ahead of a reader.
void BM_StripeLoad(benchmark::State& state) {
  const std::string path = HoldFile(int(state.range(0)));
  if (path.empty()) return state.SkipWithError("sox could not make the input file");
  Media::SCachePlayFileAudioBuffer b(nullptr, Tools::Utf8ToWide(path), kCache);
  b.SetPlayParameters(0, 0, 0, 1);
  if (!b.AttachWriter(Media::SAudioDataFormat())) return state.SkipWithError("file refused");
  const int stripes = b.StripeCount();
  int i = 0;
  for (auto _ : state) {
    b.LoadStripe(99, i);
    b.FreeStripe(99, i);
    i = (i + 1) % (stripes - 1);  // the last stripe is a short rest
  }
  const double playMs = b.StripeSize() / 16.0;  // 8 kHz 16-bit: 16 bytes per ms
  state.counters["stripe_play_ms"] = playMs;
  state.counters["load_per_play"] = benchmark::Counter(playMs / 1000.0, benchmark::Counter::kIsIterationInvariantRate |
                                                                            benchmark::Counter::kInvert);
  state.SetLabel(std::string(kKinds[state.range(0)]) + ", stripe of " + std::to_string(b.StripeSize()) + " bytes");
  b.DetachWriter();
  std::remove(path.c_str());
}
BENCHMARK(BM_StripeLoad)->ArgName("file")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// Memory of a hold-music buffer for a minute of PCM and of every further player: `players` readers
// attach (each joins the first one's position) and play 100 frames. Counted by the program's
// allocator: bytes still held, so the loader's stripes count, freed ones do not.
void BM_MemoryPerPlayer(benchmark::State& state) {
  const bool cached = state.range(0) != 0;
  const int players = int(state.range(1));
  const std::string path = HoldFile(0);
  if (path.empty()) return state.SkipWithError("sox could not make the input file");
  for (auto _ : state) {
    const int64_t start = TarvoBench::LiveBytes();
    std::unique_ptr<Media::SBaseAudioBuffer> b;
    if (cached)
      b = std::make_unique<Media::SCachePlayFileAudioBuffer>(nullptr, Tools::Utf8ToWide(path), kCache);
    else
      b = std::make_unique<Media::SPlayFileAudioBuffer>(nullptr, Tools::Utf8ToWide(path));
    b->SetPlayParameters(1000, 0, 0, 1);
    b->AttachWriter(Media::SAudioDataFormat());
    const int id0 = b->AttachReader(nullptr, Media::SAudioDataFormat(), nullptr, false);
    for (int f = 0; f < 100; ++f) PlayFrame(*b, id0);
    const int64_t one = TarvoBench::LiveBytes();
    std::vector<int> ids;
    for (int p = 1; p < players; ++p) ids.push_back(b->AttachReader(nullptr, Media::SAudioDataFormat(), nullptr, false));
    for (int f = 0; f < 100; ++f)
      for (int id : ids) PlayFrame(*b, id);
    const int64_t all = TarvoBench::LiveBytes();
    state.counters["buffer_kB"] = double(one - start) / 1024;
    state.counters["per_player_B"] = players > 1 ? double(all - one) / (players - 1) : 0;
    for (int id : ids) b->DetachReader(id);
    b->DetachReader(id0);
    b->DetachWriter();
  }
  state.SetLabel(std::string(cached ? "striped, cache 50000" : "whole file") + ", 60 s PCM");
  std::remove(path.c_str());
}
BENCHMARK(BM_MemoryPerPlayer)
    ->ArgNames({"cached", "players"})
    ->Args({0, 1})->Args({0, 100})->Args({1, 1})->Args({1, 100})
    ->Iterations(1)->Unit(benchmark::kMillisecond);

// One reader paced by WaitForNewData for 60 s (3000 frames of 20 ms) on the monotonic clock: the mean
// frame time, the worst lateness of a frame against the ideal grid and the 99th percentile of the
// frame-to-frame interval.
void BM_Pacing60s(benchmark::State& state) {
  const std::string path = HoldFile(0);
  if (path.empty()) return state.SkipWithError("sox could not make the input file");
  Media::SPlayFileAudioBuffer b(nullptr, Tools::Utf8ToWide(path));
  b.SetPlayParameters(1000, 0, 0, 1);
  b.AttachWriter(Media::SAudioDataFormat());
  const int id = b.AttachReader(nullptr, Media::SAudioDataFormat(), nullptr, false);
  const int frames = 3000;
  for (auto _ : state) {
    std::vector<double> at;
    at.reserve(frames + 1);
    const auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; ++f) {
      b.WaitForNewData(id, 30);
      PlayFrame(b, id);
      at.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::vector<double> gaps;
    double worstLate = 0;
    for (size_t f = 0; f < at.size(); ++f) {
      worstLate = std::max(worstLate, at[f] - 20.0 * double(f + 1));
      if (f > 0) gaps.push_back(at[f] - at[f - 1]);
    }
    std::sort(gaps.begin(), gaps.end());
    state.counters["ms_per_frame"] = at.back() / frames;
    state.counters["worst_late_ms"] = worstLate;
    state.counters["p99_gap_ms"] = gaps[gaps.size() * 99 / 100];
    state.counters["max_gap_ms"] = gaps.back();
  }
  b.DetachReader(id);
  std::remove(path.c_str());
}
BENCHMARK(BM_Pacing60s)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return TarvoBench::RunBenchmarks(argc, argv); }
