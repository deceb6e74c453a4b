// The echo module per 20 ms frame: the echo suppressor with its delay estimator (every RTP conference
// member runs one), the delay estimator alone, the line canceller and the acoustic canceller, each on
// a speech-like far end (noise bursts with pauses) and its echo at 50 ms and 10 dB ERL. The counter
// channels_per_core is the number of such streams one core keeps up with.
#include "BenchMain.h"

#include "media/echo/Aec.h"
#include "media/echo/EchoSuppressor.h"
#include "media/echo/Lec.h"
#include "media/echo/Tde.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int kFrame = 160;
constexpr int kFrames = 500;  // 10 s, then the signals repeat

struct Signals {
  std::vector<int16_t> far, near;
  Signals() : far(kFrame * kFrames), near(kFrame * kFrames) {
    std::mt19937 rng(1);
    std::normal_distribution<double> g(0, 1);
    double low = 0;
    for (size_t i = 0; i < far.size(); ++i) {
      // Syllables of 200 ms with a pause of 100 ms after every third, low-passed noise.
      const size_t syllable = i / 1600;
      const double envelope = (syllable % 4 == 3) ? 0 : std::sin(M_PI * double(i % 1600) / 1600);
      low = 0.7 * low + 0.3 * g(rng);
      far[i] = static_cast<int16_t>(4000 * envelope * low);
    }
    const int delay = 400;
    for (size_t i = 0; i < near.size(); ++i) {
      double echo = 0;
      for (int k = 0; k < 64; ++k) {
        const long j = long(i) - delay - k;
        if (j >= 0) echo += 0.3 * std::exp(-k / 12.0) * (k % 2 ? -0.5 : 1) * far[size_t(j)];
      }
      near[i] = static_cast<int16_t>(std::lround(echo + 30 * g(rng)));
    }
  }
};

const Signals& Shared() {
  static const Signals s;
  return s;
}

void ChannelsPerCore(benchmark::State& state) {
  state.counters["channels_per_core"] = benchmark::Counter(double(state.iterations()) * 0.020, benchmark::Counter::kIsRate);
}

void BM_EchoSuppressorFrame(benchmark::State& state) {
  const Signals& s = Shared();
  auto es = std::make_unique<Media::ESInstance>();
  Media::ESinit(es.get(), 0x40000001, 160, Media::EsModeOn);
  int16_t tx[kFrame], rx[kFrame];
  size_t frame = 0;
  for (auto _ : state) {
    const size_t at = (frame++ % kFrames) * kFrame;
    std::copy(&s.far[at], &s.far[at] + kFrame, tx);
    std::copy(&s.near[at], &s.near[at] + kFrame, rx);
    Media::ESpassTx(es.get(), tx, kFrame);
    benchmark::DoNotOptimize(Media::ESpassRx(es.get(), rx, kFrame));
  }
  ChannelsPerCore(state);
}
BENCHMARK(BM_EchoSuppressorFrame);

void BM_DelayEstimatorFrame(benchmark::State& state) {
  const Signals& s = Shared();
  auto tde = std::make_unique<Media::TdeInstance>();
  Media::TdeReset(tde.get(), 1);
  size_t frame = 0;
  for (auto _ : state) {
    const size_t at = (frame++ % kFrames) * kFrame;
    Media::TdeFeedReference(tde.get(), &s.far[at], kFrame);
    benchmark::DoNotOptimize(Media::TdeProcess(tde.get(), &s.near[at], kFrame));
    tde->mode = 0;
  }
  ChannelsPerCore(state);
}
BENCHMARK(BM_DelayEstimatorFrame);

void BM_LineCancellerFrame(benchmark::State& state) {
  const Signals& s = Shared();
  Media::LecInstance* lec = Media::LecCreate(&std::malloc, &std::free, nullptr, nullptr, 0, 0, 0);
  Media::LecReset(lec, 0x10000001);
  Media::LecOptions o{};
  o.func = 1;
  o.flags = 9;
  Media::LecResult r{};
  Media::LecConfig(lec, &o, &r);
  int16_t tx[kFrame], rx[kFrame];
  size_t frame = 0;
  for (auto _ : state) {
    const size_t at = (frame++ % kFrames) * kFrame;
    std::copy(&s.far[at], &s.far[at] + kFrame, tx);
    std::copy(&s.near[at], &s.near[at] + kFrame, rx);
    Media::LecProcessTx(lec, tx, kFrame);
    benchmark::DoNotOptimize(Media::LecProcessRx(lec, rx, kFrame));
  }
  state.counters["state"] = lec->state;
  Media::LecDelete(lec);
  ChannelsPerCore(state);
}
BENCHMARK(BM_LineCancellerFrame);

void BM_AcousticCancellerFrame(benchmark::State& state) {
  const Signals& s = Shared();
  auto aec = std::make_unique<Media::AecInstance>();
  Media::AecReset(aec.get(), 0, 2000, 0x20000001);
  int16_t tx[kFrame], rx[kFrame];
  size_t frame = 0;
  for (auto _ : state) {
    const size_t at = (frame++ % kFrames) * kFrame;
    std::copy(&s.far[at], &s.far[at] + kFrame, tx);
    std::copy(&s.near[at], &s.near[at] + kFrame, rx);
    Media::AecProcessTx(aec.get(), tx, kFrame);
    Media::AecProcessRx(aec.get(), rx, kFrame);
    benchmark::DoNotOptimize(rx[0]);
  }
  ChannelsPerCore(state);
}
BENCHMARK(BM_AcousticCancellerFrame);

}  // namespace

int main(int argc, char** argv) { return TarvoBench::RunBenchmarks(argc, argv); }
