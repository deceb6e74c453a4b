// The speech-codec engines per frame: G.729 Annex A (10 ms), G.723.1 (30 ms), GSM in WAV blocks
// (40 ms) and Speex narrowband (20 ms), encode and decode, each next to its library called directly
// so the engine's own cost (packing checks, copies, bad-frame checks) shows as the difference.
// "channels" is how many real-time streams one core codes in that direction. Input: speech-like
// noise bursts, so the searches do real work.
#include "BenchMain.h"

#include "codecs/G7231.h"
#include "codecs/G729A.h"
#include "codecs/Gsm.h"
#include "codecs/Speex.h"

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Ten seconds of a voiced-like signal: a 120 Hz pulse train through a resonance, with noise, in
// 200 ms bursts and pauses.
const std::vector<int16_t>& Input() {
  static const std::vector<int16_t> samples = [] {
    std::vector<int16_t> s(80000);
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0, 300);
    double y1 = 0, y2 = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      const double pulse = i % 67 == 0 ? 20000 : 0;
      const double y = pulse + 1.6 * y1 - 0.9 * y2;
      y2 = y1, y1 = y;
      const double v = ((i / 1600) % 2 ? 0.1 : 1.0) * y * 0.2 + noise(rng);
      s[i] = int16_t(std::max(-32768.0, std::min(32767.0, v)));
    }
    return s;
  }();
  return samples;
}

void Report(benchmark::State& state, double frameSeconds) {
  state.counters["channels"] =
      benchmark::Counter(frameSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

template <int N>
const int16_t* Frame(size_t& at) {
  const auto& in = Input();
  if (at + N > in.size()) at = 0;
  const int16_t* p = &in[at];
  at += N;
  return p;
}

// Frames of the input coded once, for the decoders.
template <typename Encode>
std::vector<std::vector<uint8_t>> Coded(int samples, Encode encode) {
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; at + size_t(samples) <= Input().size(); at += size_t(samples)) frames.push_back(encode(&Input()[at]));
  return frames;
}

void G729AEncodeEngine(benchmark::State& state) {
  auto* s = Codecs::G729AAllocState();
  Codecs::G729ACoderInit(s);
  uint8_t out[10];
  size_t at = 0;
  for (auto _ : state) {
    Codecs::G729AEncode(s, Frame<80>(at), out);
    benchmark::DoNotOptimize(out);
  }
  Report(state, 0.010);
  Codecs::CodecFreeState(s);
}
BENCHMARK(G729AEncodeEngine)->Unit(benchmark::kMicrosecond);

void G729AEncodeLibrary(benchmark::State& state) {
  auto* c = initBcg729EncoderChannel(0);
  uint8_t out[10], length = 0;
  size_t at = 0;
  for (auto _ : state) {
    bcg729Encoder(c, Frame<80>(at), out, &length);
    benchmark::DoNotOptimize(out);
  }
  Report(state, 0.010);
  closeBcg729EncoderChannel(c);
}
BENCHMARK(G729AEncodeLibrary)->Unit(benchmark::kMicrosecond);

const std::vector<std::vector<uint8_t>>& G729AFrames() {
  static const auto frames = [] {
    auto* s = Codecs::G729AAllocState();
    Codecs::G729ACoderInit(s);
    auto f = Coded(80, [&](const int16_t* in) {
      std::vector<uint8_t> out(10);
      Codecs::G729AEncode(s, in, out.data());
      return out;
    });
    Codecs::CodecFreeState(s);
    return f;
  }();
  return frames;
}

void G729ADecodeEngine(benchmark::State& state) {
  const auto& frames = G729AFrames();
  auto* s = Codecs::G729AAllocState();
  Codecs::G729ACoderInit(s);
  int16_t out[80];
  size_t i = 0;
  for (auto _ : state) {
    Codecs::G729ADecode(s, frames[i++ % frames.size()].data(), out, 0);
    benchmark::DoNotOptimize(out);
  }
  Report(state, 0.010);
  Codecs::CodecFreeState(s);
}
BENCHMARK(G729ADecodeEngine)->Unit(benchmark::kMicrosecond);

void G729ADecodeLibrary(benchmark::State& state) {
  const auto& frames = G729AFrames();
  auto* c = initBcg729DecoderChannel();
  int16_t out[80];
  size_t i = 0;
  for (auto _ : state) {
    bcg729Decoder(c, frames[i++ % frames.size()].data(), 10, 0, 0, 0, out);
    benchmark::DoNotOptimize(out);
  }
  Report(state, 0.010);
  closeBcg729DecoderChannel(c);
}
BENCHMARK(G729ADecodeLibrary)->Unit(benchmark::kMicrosecond);

void G7231EncodeEngine(benchmark::State& state) {
  auto* s = Codecs::G7231AllocState();
  Codecs::G7231CoderInit(s, 1, 1, 0, 0);
  uint8_t out[24];
  size_t at = 0;
  for (auto _ : state) {
    Codecs::G7231Encode(s, Frame<240>(at), out, 0);
    benchmark::DoNotOptimize(out);
  }
  Report(state, 0.030);
  Codecs::CodecFreeState(s);
}
BENCHMARK(G7231EncodeEngine)->Unit(benchmark::kMicrosecond);

AVCodecContext* OpenLibrary(bool encoder) {
  const AVCodec* codec = encoder ? avcodec_find_encoder(AV_CODEC_ID_G723_1) : avcodec_find_decoder(AV_CODEC_ID_G723_1);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->sample_rate = 8000;
  c->sample_fmt = AV_SAMPLE_FMT_S16;
  c->bit_rate = 6300;
  av_channel_layout_default(&c->ch_layout, 1);
  avcodec_open2(c, codec, nullptr);
  return c;
}

void G7231EncodeLibrary(benchmark::State& state) {
  AVCodecContext* c = OpenLibrary(true);
  AVFrame* f = av_frame_alloc();
  AVPacket* p = av_packet_alloc();
  size_t at = 0;
  for (auto _ : state) {
    f->nb_samples = 240;
    f->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
    av_frame_get_buffer(f, 0);
    std::memcpy(f->data[0], Frame<240>(at), 480);
    avcodec_send_frame(c, f);
    av_frame_unref(f);
    avcodec_receive_packet(c, p);
    benchmark::DoNotOptimize(p->data);
    av_packet_unref(p);
  }
  Report(state, 0.030);
  av_packet_free(&p);
  av_frame_free(&f);
  avcodec_free_context(&c);
}
BENCHMARK(G7231EncodeLibrary)->Unit(benchmark::kMicrosecond);

const std::vector<std::vector<uint8_t>>& G7231Frames() {
  static const auto frames = [] {
    auto* s = Codecs::G7231AllocState();
    Codecs::G7231CoderInit(s, 1, 1, 0, 0);
    auto f = Coded(240, [&](const int16_t* in) {
      std::vector<uint8_t> out(24 + AV_INPUT_BUFFER_PADDING_SIZE);
      Codecs::G7231Encode(s, in, out.data(), 0);
      return out;
    });
    Codecs::CodecFreeState(s);
    return f;
  }();
  return frames;
}

void G7231DecodeEngine(benchmark::State& state) {
  const auto& frames = G7231Frames();
  auto* s = Codecs::G7231AllocState();
  Codecs::G7231CoderInit(s, 1, 1, 0, 0);
  int16_t out[240];
  size_t i = 0;
  for (auto _ : state) {
    Codecs::G7231Decode(s, out, frames[i++ % frames.size()].data(), 0);
    benchmark::DoNotOptimize(out);
  }
  Report(state, 0.030);
  Codecs::CodecFreeState(s);
}
BENCHMARK(G7231DecodeEngine)->Unit(benchmark::kMicrosecond);

void G7231DecodeLibrary(benchmark::State& state) {
  const auto& frames = G7231Frames();
  AVCodecContext* c = OpenLibrary(false);
  AVFrame* f = av_frame_alloc();
  AVPacket* p = av_packet_alloc();
  size_t i = 0;
  for (auto _ : state) {
    p->data = const_cast<uint8_t*>(frames[i++ % frames.size()].data());
    p->size = 24;
    avcodec_send_packet(c, p);
    avcodec_receive_frame(c, f);
    benchmark::DoNotOptimize(f->data[0]);
    av_frame_unref(f);
  }
  p->data = nullptr;
  p->size = 0;
  Report(state, 0.030);
  av_packet_free(&p);
  av_frame_free(&f);
  avcodec_free_context(&c);
}
BENCHMARK(G7231DecodeLibrary)->Unit(benchmark::kMicrosecond);

void GsmEncode(benchmark::State& state) {
  auto* s = Codecs::GsmAllocState();
  uint8_t out[65];
  size_t at = 0;
  for (auto _ : state) {
    Codecs::GsmEncode(s, Frame<320>(at), out);
    benchmark::DoNotOptimize(out);
  }
  Report(state, 0.040);
  Codecs::CodecFreeState(s);
}
BENCHMARK(GsmEncode)->Unit(benchmark::kMicrosecond);

void GsmDecode(benchmark::State& state) {
  auto* e = Codecs::GsmAllocState();
  const auto frames = Coded(320, [&](const int16_t* in) {
    std::vector<uint8_t> out(65);
    Codecs::GsmEncode(e, in, out.data());
    return out;
  });
  Codecs::CodecFreeState(e);
  auto* s = Codecs::GsmAllocState();
  int16_t out[320];
  size_t i = 0;
  for (auto _ : state) {
    Codecs::GsmDecode(s, frames[i++ % frames.size()].data(), out);
    benchmark::DoNotOptimize(out);
  }
  Report(state, 0.040);
  Codecs::CodecFreeState(s);
}
BENCHMARK(GsmDecode)->Unit(benchmark::kMicrosecond);

// Quality 8 (15 kbit/s), the library's default complexity.
void SpeexEncode(benchmark::State& state) {
  auto* s = Codecs::SpeexEncoderCreate(8, -1);
  uint8_t out[Codecs::SpeexMaxFrameBytes];
  size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Codecs::SpeexEncode(s, Frame<160>(at), out, sizeof out));
  }
  Report(state, 0.020);
  Codecs::CodecFreeState(s);
}
BENCHMARK(SpeexEncode)->Unit(benchmark::kMicrosecond);

void SpeexDecode(benchmark::State& state) {
  auto* e = Codecs::SpeexEncoderCreate(8, -1);
  const auto frames = Coded(160, [&](const int16_t* in) {
    std::vector<uint8_t> out(Codecs::SpeexMaxFrameBytes);
    out.resize(size_t(Codecs::SpeexEncode(e, in, out.data(), int(out.size()))));
    return out;
  });
  Codecs::CodecFreeState(e);
  auto* s = Codecs::SpeexDecoderCreate();
  int16_t out[160];
  size_t i = 0;
  for (auto _ : state) {
    const auto& f = frames[i++ % frames.size()];
    Codecs::SpeexDecode(s, f.data(), int(f.size()), out);
    benchmark::DoNotOptimize(out);
  }
  Report(state, 0.020);
  Codecs::CodecFreeState(s);
}
BENCHMARK(SpeexDecode)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return TarvoBench::RunBenchmarks(argc, argv); }
