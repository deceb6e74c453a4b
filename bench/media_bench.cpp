// The media engine per frame: encode and decode of every codec wrapper (with the real-time factor per
// core: seconds of audio coded per second of processor time), a file transcoded to GSM by the media
// control, the latency from waking a channel thread to its frame work, and an endpoint's TransmitFrame
// mixing 1, 2 and 4 sources through the audio processing.
#include "BenchMain.h"

#include "media/AudioBuffer.h"
#include "media/AudioDataFormat.h"
#include "media/audioproc/AudioProcessing.h"
#include "media/engine/G711Codecs.h"
#include "media/engine/G7231Codec.h"
#include "media/engine/G729Codec.h"
#include "media/engine/MediaChannel.h"
#include "media/engine/MediaControl.h"
#include "media/engine/MediaEndpoint.h"
#include "media/engine/MsGsmCodec.h"
#include "media/engine/SpeexCodec.h"

#include "velklib/Home.h"
#include "velklib/Lock.h"
#include "velklib/WaveFile.h"
#include "velklib/String.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using Media::SCodec;

std::vector<int16_t> Speech(int n) {
  std::vector<int16_t> s(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    s[size_t(i)] = int16_t(6000 * std::sin(2 * M_PI * 220 * i / 8000) + 2500 * std::sin(2 * M_PI * 1330 * i / 8000));
  return s;
}

std::unique_ptr<Media::SFramedAudioCodec> Make(int which) {
  switch (which) {
    case 0: return std::make_unique<Media::SG711ALawCodec>(SCodec::Both, 0, 160);
    case 1: return std::make_unique<Media::SG711muLawCodec>(SCodec::Both, 0, 160);
    case 2: return std::make_unique<Media::SG729Codec>(SCodec::Both);
    case 3: return std::make_unique<Media::SG7231Codec>(SCodec::Both, 1, 1, 0, 0, 1);
    case 4: return std::make_unique<Media::SMsGsmCodec>(SCodec::Both);
    default: return std::make_unique<Media::SSpeexCodec>(SCodec::Both, 4, -1);
  }
}
const char* const kNames[] = {"G711A", "G711u", "G729A", "G7231", "GsmWav49", "SpeexQ4"};

// One codec frame per iteration; the label says how long a frame is.
void BM_Encode(benchmark::State& state) {
  auto codec = Make(int(state.range(0)));
  const int samples = codec->GetFrameSamples();
  const auto in = Speech(samples * 50);
  std::vector<uint8_t> out(512);
  size_t at = 0;
  for (auto _ : state) {
    int bytes = 0;
    codec->EncodeBuffer(in.data() + at, samples, out.data(), &bytes);
    benchmark::DoNotOptimize(out.data());
    at = (at + size_t(samples)) % in.size();
  }
  state.SetLabel(std::string(kNames[state.range(0)]) + " " + std::to_string(samples / 8) + " ms frame");
  state.counters["realtime_x"] = benchmark::Counter(double(state.iterations()) * samples / 8000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Encode)->DenseRange(0, 5);

void BM_Decode(benchmark::State& state) {
  auto codec = Make(int(state.range(0)));
  const int samples = codec->GetFrameSamples();
  const auto in = Speech(samples * 50);
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; at < in.size(); at += size_t(samples)) {
    std::vector<uint8_t> f(512);
    int bytes = 0;
    codec->EncodeBuffer(in.data() + at, samples, f.data(), &bytes);
    f.resize(size_t(bytes));
    frames.push_back(f);
  }
  std::vector<int16_t> out(static_cast<size_t>(samples));
  size_t i = 0;
  for (auto _ : state) {
    int n = 0;
    codec->DecodeBuffer(frames[i].data(), int(frames[i].size()), out.data(), &n);
    benchmark::DoNotOptimize(out.data());
    i = (i + 1) % frames.size();
  }
  state.SetLabel(std::string(kNames[state.range(0)]) + " " + std::to_string(samples / 8) + " ms frame");
  state.counters["realtime_x"] = benchmark::Counter(double(state.iterations()) * samples / 8000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Decode)->DenseRange(0, 5);

// 60 s of 16-bit PCM transcoded to GSM through the media control (compare: sox -e gsm-full-rate).
void BM_TranscodeFileGsm(benchmark::State& state) {
  const std::string folder = Tools::Plat::TempFolder();
  Tools::Plat::MakePrivateFolders(folder);
  const std::string source = folder + "/bench-source.wav";
  {
    Tools::SWaveFormat f;
    f.SetPcm(1, 8000, 16);
    Tools::SWaveFile out;
    out.Create(Tools::ToWideString(source), f, 0);
    const auto samples = Speech(8000 * 60);
    out.Write(reinterpret_cast<const unsigned char*>(samples.data()), int(samples.size() * 2));
    out.FinishWrite(0);
  }
  Media::SMediaControl control;
  for (auto _ : state) {
    std::string destination = folder + "/bench-gsm.wav";
    control.TranscodeFile(source, destination, Media::SAudioDataFormat(160, Media::SAudioDataFormat::Gsm610, 8000, 16));
  }
  state.counters["realtime_x"] = benchmark::Counter(double(state.iterations()) * 60, benchmark::Counter::kIsRate);
  std::remove(source.c_str());
  std::remove((folder + "/bench-gsm.wav").c_str());
}
BENCHMARK(BM_TranscodeFileGsm)->Unit(benchmark::kMillisecond)->UseRealTime();

// A channel whose receive thread waits for a wake-up, does its frame work and answers.
class PingChannel : public Media::SMediaChannel {
public:
  explicit PingChannel(Media::SMediaEndpoint* e) : SMediaChannel(e, 2, Media::SAudioDataFormat()) {}
  ~PingChannel() override { Stop(); }
  int GetDirection() const override { return 2; }
  bool Start() override {
    running = true;
    CreateThread(true);
    return true;
  }
  bool Stop() override {
    running = false;
    go.Signal();
    return SMediaChannel::Stop();
  }
  void Receive() override {
    while (true) {
      go.Wait();
      if (!running) return;
      done.Signal();
    }
  }
  void Transmit() override {}
  Tools::SSyncPoint go, done;
};

class BenchEndpoint : public Media::SMediaEndpoint {
public:
  BenchEndpoint() : SMediaEndpoint(RoleSourceAndSink, Rtp, 0) {}
};

// Round trip: wake the channel thread, it answers; half of it is the wake-up-to-frame latency.
void BM_ChannelThreadWakeUp(benchmark::State& state) {
  BenchEndpoint endpoint;
  PingChannel channel(&endpoint);
  channel.Start();
  for (auto _ : state) {
    channel.go.Signal();
    channel.done.Wait();
  }
  channel.Stop();
  state.SetLabel("round trip: wake the channel thread, it answers");
}
BENCHMARK(BM_ChannelThreadWakeUp)->UseRealTime();

// An RTP-kind endpoint with the real audio processing and a jitter buffer as its output.
class MixEndpoint : public Media::SMediaEndpoint {
public:
  MixEndpoint() : SMediaEndpoint(RoleSourceAndSink, Rtp, 0) {
    auto p = std::make_unique<Media::SAudioProcessing>(this, Media::SAudioProcessing::SOptions());
    proc = p.get();
    SetProcessing(std::move(p));
    buffer = std::make_unique<Media::SAudioBuffer>(this, 11, 0, 0, false);
    SetOutputBuffer(buffer.get());
    proc->AddBuffer(buffer.get(), 0, true, Media::SAudioDataFormat());
    Activate();
  }
  ~MixEndpoint() override {
    Deactivate();
    proc->RemoveBuffer(buffer.get());
    SetProcessing(nullptr);
  }
  Media::SAudioProcessing* proc;
  std::unique_ptr<Media::SAudioBuffer> buffer;
};

// One 20 ms frame of a listener hearing 1, 2 or 4 sources: each source's receive cycle writes its
// frame into its jitter buffer, then the listener's TransmitFrame mixes them. The time is that of
// TransmitFrame alone (measured around the call); "frame_us" is the whole step, the writes included.
void BM_TransmitFrameMix(benchmark::State& state) {
  const int n = int(state.range(0));
  std::vector<std::unique_ptr<MixEndpoint>> sources;
  MixEndpoint listener;
  for (int i = 0; i < n; ++i) {
    sources.push_back(std::make_unique<MixEndpoint>());
    listener.AddSourceBuffers(Media::SAudioDataFormat(), sources.back().get());
  }
  const auto speech = Speech(160 * 50);
  int16_t out[160];
  uint32_t ts = 0;
  size_t at = 0;
  double whole = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (auto& s : sources) s->ReceiveFrame(speech.data() + at, 160, ts, Media::SSoundDescription::NoSilence);
    const auto mixStart = std::chrono::steady_clock::now();
    int count = 0;
    Media::SSoundDescription d;
    listener.TransmitFrame(out, &count, &d, false);
    benchmark::DoNotOptimize(out);
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - mixStart).count());
    whole += std::chrono::duration<double, std::micro>(end - start).count();
    ts += 20;
    at = (at + 160) % speech.size();
  }
  state.counters["frame_us"] = whole / double(std::max<int64_t>(1, state.iterations()));
  for (auto& s : sources) listener.RemoveSourceBuffers(0, s.get());
  state.SetLabel(std::to_string(n) + " source(s), 160 samples");
}
BENCHMARK(BM_TransmitFrameMix)->ArgName("sources")->Arg(1)->Arg(2)->Arg(4)->UseManualTime();

}  // namespace

int main(int argc, char** argv) { return TarvoBench::RunBenchmarks(argc, argv); }
