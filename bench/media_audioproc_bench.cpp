// The audio processing per 20 ms frame: TransmitOnce mixing 1, 2 and 8 inputs with and without
// gain control, concealment (a conference member) and a DTMF filter; ReceiveOnce with and without
// the receive gain control. Each reports the allocations per frame in steady state (after a warm-up
// of 200 frames), counted by the program's counting allocator.
#include "media/AudioBuffer.h"
#include "media/audioproc/AudioProcessing.h"
#include "media/engine/MediaEndpoint.h"

#include "BenchMain.h"
#include "CountingAllocator.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using Media::SMediaEndpoint;
using Media::SSoundDescription;

// Frames of speech-like noise, handed out again and again.
class LoopBuffer : public Media::SBaseAudioBuffer {
public:
  explicit LoopBuffer(Media::IAudioBufferEndpoint* owner) : SBaseAudioBuffer(owner, 11) {
    for (int i = 0; i < 160; ++i) frame[i] = int16_t(3000 * std::sin(i * 0.3) + (i * 7919 % 400));
  }
  bool ReadLock(int, const uint8_t** first, int* firstLength, const uint8_t** second, int* secondLength,
                SSoundDescription* sound, int* action) override {
    *first = reinterpret_cast<const uint8_t*>(frame);
    *firstLength = 160;
    *second = nullptr;
    *secondLength = 0;
    sound->Set(SSoundDescription::NoSilence);
    *action = Media::PlayData;
    return true;
  }
  bool ReadUnlock(int) override { return true; }
  int AttachReader(Tools::SSyncPointAck*, const Media::SAudioDataFormat&, Media::IAudioBufferEndpoint*, bool) override {
    return next++;
  }
  bool DetachReader(int) override { return true; }
  bool AttachWriter(const Media::SAudioDataFormat&) override { return true; }
  bool DetachWriter() override { return true; }
  bool WriteLock(uint8_t** location, uint32_t, const SSoundDescription&, int, int) override {
    *location = reinterpret_cast<uint8_t*>(sink);
    return true;
  }
  bool WriteUnlock() override { return true; }
  int16_t frame[160];
  int16_t sink[960];
  int next = 1;
};

class Quiet : public Tools::SNotifierFunction {
public:
  Quiet() : SNotifierFunction(nullptr) {}
  void Notify(int, int) override {}
};

class BenchEndpoint : public SMediaEndpoint {
public:
  BenchEndpoint(bool member, int agc) : SMediaEndpoint(RoleSourceAndSink, Rtp, 0) {
    ProcessingSettings().conferenceMember = member;
    ProcessingSettings().agcMode = agc;
    Media::SAudioProcessing::SOptions o;
    auto p = std::make_unique<Media::SAudioProcessing>(this, o);
    proc = p.get();
    SetProcessing(std::move(p));
  }
  ~BenchEndpoint() override { SetProcessing(nullptr); }
  Media::SAudioProcessing* proc;
};

void TransmitOnce(benchmark::State& state) {
  const int inputs = int(state.range(0));
  const bool member = state.range(1) != 0;  // brings the suppressor and the concealment
  const int agc = state.range(2) ? 1 : 0;
  BenchEndpoint ep(member, agc);
  LoopBuffer out(nullptr);
  std::vector<std::unique_ptr<LoopBuffer>> sources;
  ep.proc->AddBuffer(&out, 0, 1, Media::SAudioDataFormat());
  for (int i = 0; i < inputs; ++i) {
    sources.push_back(std::make_unique<LoopBuffer>(nullptr));
    ep.proc->AddBuffer(sources.back().get(), 0, 0, Media::SAudioDataFormat());
  }
  if (state.range(3)) ep.AddDtmfFilter("#", Tools::SNotifier(new Quiet), SMediaEndpoint::DirTransmitter, false);
  ep.proc->Activate();
  int16_t frame[160];
  auto once = [&] {
    int count = 0;
    SSoundDescription d;
    ep.proc->TransmitOnce(frame, &count, &d, false);
    benchmark::DoNotOptimize(frame);
  };
  for (int i = 0; i < 200; ++i) once();
  const uint64_t before = TarvoBench::Allocations();
  for (auto _ : state) once();
  state.counters["allocs/frame"] = double(TarvoBench::Allocations() - before) / double(state.iterations());
  for (auto& s : sources) ep.proc->RemoveBuffer(s.get());
  ep.proc->RemoveBuffer(&out);
}
BENCHMARK(TransmitOnce)
    ->ArgNames({"inputs", "member", "agc", "dtmf"})
    ->Args({1, 0, 0, 0})->Args({2, 0, 0, 0})->Args({8, 0, 0, 0})
    ->Args({1, 1, 0, 0})->Args({2, 1, 1, 0})->Args({8, 1, 1, 0})->Args({2, 1, 1, 1});

void ReceiveOnce(benchmark::State& state) {
  BenchEndpoint ep(state.range(0) != 0, state.range(1) ? 2 : 0);
  LoopBuffer out(nullptr);
  ep.proc->AddBuffer(&out, 0, 1, Media::SAudioDataFormat());
  if (state.range(2)) ep.AddDtmfFilter("#", Tools::SNotifier(new Quiet), SMediaEndpoint::DirReceiver, false);
  ep.proc->Activate();
  uint32_t ts = 0;
  auto once = [&] {
    ep.proc->ReceiveOnce(out.frame, 160, ts += 20, SSoundDescription::NoSilence);
    benchmark::DoNotOptimize(out.sink);
  };
  for (int i = 0; i < 200; ++i) once();
  const uint64_t before = TarvoBench::Allocations();
  for (auto _ : state) once();
  state.counters["allocs/frame"] = double(TarvoBench::Allocations() - before) / double(state.iterations());
  ep.proc->RemoveBuffer(&out);
}
BENCHMARK(ReceiveOnce)->ArgNames({"member", "agc", "dtmf"})->Args({0, 0, 0})->Args({1, 0, 0})->Args({1, 1, 0})->Args({1, 1, 1});

}  // namespace

int main(int argc, char** argv) { return TarvoBench::RunBenchmarks(argc, argv); }
