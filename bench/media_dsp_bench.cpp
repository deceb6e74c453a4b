// The media DSP per 20 ms frame: G.711 by table and computed, the resamplers, concealment of a lost
// frame, the jitter buffer's lock latency with 8 readers and the delay the level adaptation settles on
// in the jitter simulation. A counting allocator shows that no frame allocates.
#include "BenchMain.h"

#include "JitterSim.h"
#include "codecs/G711.h"
#include "media/AudioBuffer.h"
#include "media/AudioBufferEndpoint.h"
#include "media/dsp/GainHelpers.h"
#include "media/dsp/Plc.h"
#include "media/dsp/Resample.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

// The counting allocator: every allocation of the program is counted. Its operator delete frees what its
// operator new took from malloc, which the compiler cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kFrame = 160;

std::vector<int16_t> Speechlike(int n) {
  std::vector<int16_t> v(n);
  for (int i = 0; i < n; ++i) {
    v[i] = static_cast<int16_t>(6000 * std::sin(i * 0.07) + 3000 * std::sin(i * 0.31) + 1000 * std::sin(i * 1.3));
  }
  return v;
}

// Allocations per iteration of the loop just run.
void CountAllocations(benchmark::State& state, long before) {
  state.counters["allocs_per_frame"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

void BM_G711(benchmark::State& state) {
  const auto in = Speechlike(kFrame);
  uint8_t codes[kFrame];
  int16_t out[kFrame];
  const int form = static_cast<int>(state.range(0));
  const long before = g_allocations.load();
  for (auto _ : state) {
    switch (form) {
      case 0:
        for (int i = 0; i < kFrame; ++i) codes[i] = Codecs::LinearToULawTbl(in[i]);
        for (int i = 0; i < kFrame; ++i) out[i] = static_cast<int16_t>(Codecs::ULawToLinearTbl(codes[i]));
        break;
      case 1:
        for (int i = 0; i < kFrame; ++i) codes[i] = Codecs::LinearToULaw(in[i]);
        for (int i = 0; i < kFrame; ++i) out[i] = static_cast<int16_t>(Codecs::ULawToLinear(codes[i]));
        break;
      default:
        for (int i = 0; i < kFrame; ++i) codes[i] = Codecs::LinearToALaw(in[i]);
        for (int i = 0; i < kFrame; ++i) out[i] = static_cast<int16_t>(Codecs::ALawToLinear(codes[i]));
        break;
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  CountAllocations(state, before);
  state.SetLabel(form == 0 ? "mu-law table, encode+decode 160" : form == 1 ? "mu-law computed" : "A-law computed");
}
BENCHMARK(BM_G711)->Arg(0)->Arg(1)->Arg(2);

void BM_Resample(benchmark::State& state) {
  const bool from16 = state.range(0) == 16000;
  const int n = from16 ? 320 : 441;  // 20 ms of input
  const auto in = Speechlike(n);
  int16_t out[kFrame + 8];
  Media::Resample16To8State s16;
  Media::Resample22To8State s22;
  Media::Resample16To8Init(&s16);
  Media::Resample22To8Init(&s22);
  const long before = g_allocations.load();
  for (auto _ : state) {
    const int produced = from16 ? Media::Resample16To8(&s16, out, in.data(), n) : Media::Resample22To8(&s22, out, in.data(), n);
    benchmark::DoNotOptimize(produced);
    benchmark::DoNotOptimize(out);
  }
  CountAllocations(state, before);
  state.SetLabel(from16 ? "16000 Hz, 20 ms" : "22050 Hz, 20 ms");
}
BENCHMARK(BM_Resample)->Arg(16000)->Arg(22050);

// One 10 ms frame concealed right after good audio (the pitch search), and a good frame after it.
void BM_PlcLostFrame(benchmark::State& state) {
  const auto speech = Speechlike(8000);
  Media::PlcState s;
  Media::PlcReset(&s, 0, 80);
  int16_t frame[80];
  size_t at = 0;
  const long before = g_allocations.load();
  for (auto _ : state) {
    std::copy(speech.begin() + at, speech.begin() + at + 80, frame);
    at = (at + 80) % (speech.size() - 80);
    Media::PlcProcess(&s, frame, 80, false);
    Media::PlcProcess(&s, frame, 80, true);
    benchmark::DoNotOptimize(frame);
  }
  CountAllocations(state, before);
  state.SetLabel("one good and one lost 10 ms frame");
}
BENCHMARK(BM_PlcLostFrame);

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// A writer at one frame per 200 us and 8 reader threads on one buffer; latency of WriteLock..Unlock
// and ReadLock..Unlock (lock waits included).
void BM_JitterBufferLocks(benchmark::State& state) {
  constexpr int kReaders = 8;
  constexpr int kFrames = 5000;
  MediaTool::PlainEndpoint rtp(Media::IAudioBufferEndpoint::Rtp);
  MediaTool::PlainEndpoint clock(Media::IAudioBufferEndpoint::DummySignalling);
  std::vector<double> writes, reads[kReaders];
  writes.reserve(kFrames);
  for (auto& r : reads) r.reserve(kFrames * 2);
  long allocations = 0;
  for (auto _ : state) {
    Media::SAudioBuffer buffer(&rtp, 11, 0, 0, false);
    int ids[kReaders];
    for (int& id : ids) id = buffer.AttachReader(nullptr, Media::SAudioDataFormat(), &clock, false);
    buffer.AttachWriter(Media::SAudioDataFormat());
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&, r] {
        while (!done.load(std::memory_order_relaxed)) {
          const uint8_t* first;
          const uint8_t* second;
          int l1, l2, action;
          Media::SSoundDescription sound;
          const auto t0 = std::chrono::steady_clock::now();
          if (buffer.ReadLock(ids[r], &first, &l1, &second, &l2, &sound, &action)) buffer.ReadUnlock(ids[r]);
          const auto t1 = std::chrono::steady_clock::now();
          if (reads[r].size() < reads[r].capacity()) reads[r].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    const long before = g_allocations.load();
    uint32_t ts = 1000;
    for (int f = 0; f < kFrames; ++f, ts += 20) {
      const auto t0 = std::chrono::steady_clock::now();
      uint8_t* location = nullptr;
      if (buffer.WriteLock(&location, ts, Media::SSoundDescription::NoSilence, 0, 0)) {
        std::fill(location, location + 320, uint8_t(f));
        buffer.WriteUnlock();
      }
      writes.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    allocations += g_allocations.load() - before;
    done = true;
    for (auto& t : threads) t.join();
  }
  std::vector<double> allReads;
  for (auto& r : reads) allReads.insert(allReads.end(), r.begin(), r.end());
  state.counters["write_p50_us"] = Percentile(writes, 0.50);
  state.counters["write_p99_us"] = Percentile(writes, 0.99);
  state.counters["read_p50_us"] = Percentile(allReads, 0.50);
  state.counters["read_p99_us"] = Percentile(allReads, 0.99);
  state.counters["allocs_per_frame"] = static_cast<double>(allocations) / kFrames / static_cast<double>(state.iterations());
}
BENCHMARK(BM_JitterBufferLocks)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The delay the buffer settles on: the mean fill level seen by the reader over a simulated call.
void BM_JitterSimDelay(benchmark::State& state) {
  MediaTool::JitterSimOptions o;
  o.seed = 1;
  o.minutes = 10;
  o.jitterMs = static_cast<int>(state.range(0));
  o.lossPercent = 2;
  o.reorderPercent = 1;
  MediaTool::JitterSimResult r;
  for (auto _ : state) r = MediaTool::RunJitterSim(o);
  state.counters["mean_fill_ms"] = r.meanFillMs;
  state.counters["underruns"] = r.underruns;
  state.counters["level0"] = r.level0;
  state.counters["level1"] = r.level1;
}
BENCHMARK(BM_JitterSimDelay)->Arg(0)->Arg(20)->Arg(40)->Arg(80)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return TarvoBench::RunBenchmarks(argc, argv); }
