// DTMF per 20 ms frame: the in-band detector on speech-like audio and on keys, the RFC 2833 filter on a
// telephone-event packet, a send job rewriting a packet, and the payload scrambler.
#include "BenchMain.h"

#include "media/dtmf/DTMFCoder.h"
#include "media/dtmf/DTMFDecoder.h"
#include "media/dtmf/DTMFEncoder.h"
#include "media/dtmf/RtpDataFrame.h"
#include "media/dtmf/Scrambler.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr int kFrame = 160;

std::vector<int16_t> Speechlike(int n) {
  std::vector<int16_t> v(n);
  for (int i = 0; i < n; ++i) {
    v[i] = static_cast<int16_t>(6000 * std::sin(i * 0.07) + 3000 * std::sin(i * 0.31) + 1000 * std::sin(i * 1.3));
  }
  return v;
}

// Audio that loops through the frames of a 4.8 s signal, one frame per iteration.
void RunDetector(benchmark::State& state, const std::vector<int16_t>& audio) {
  Media::SDTMFDecoder decoder;
  size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(decoder.Decode(audio.data() + at, kFrame));
    at = (at + kFrame) % audio.size();
  }
}

void BM_DetectorSpeechlike(benchmark::State& state) { RunDetector(state, Speechlike(kFrame * 240)); }
BENCHMARK(BM_DetectorSpeechlike);

void BM_DetectorKeys(benchmark::State& state) {
  Media::SDTMFEncoder encoder;
  std::vector<int16_t> audio(kFrame * 240);
  size_t count = audio.size();
  encoder.GenerateDigits(audio.data(), &count, std::string(24, '5'), 100, 100, 100);
  RunDetector(state, audio);
}
BENCHMARK(BM_DetectorKeys);

// The receiving coder with `filters` filters of the packet's payload type, one packet per frame: the
// packets of keys of 8 frames each with 3 end packets.
void BM_Rfc2833Filter(benchmark::State& state) {
  Media::SDTMFCoder coder(1);
  for (int i = 0; i < state.range(0); ++i) coder.AddDtmfFilter(1, "#", nullptr, 101);
  std::vector<Media::SRtpDataFrame> packets;
  for (int key = 0; key < 16; ++key) {
    for (int i = 0; i < 11; ++i) {
      Media::SRtpDataFrame f(4);
      f.SetPayloadType(101);
      f.SetTimestamp(1000u * key);
      uint8_t* p = f.GetPayloadPtr();
      const unsigned duration = 160u * std::min(i, 8);
      p[0] = uint8_t(key);
      p[1] = i >= 8 ? 0x8a : 0x0a;
      p[2] = uint8_t(duration >> 8);
      p[3] = uint8_t(duration);
      packets.push_back(f);
    }
  }
  size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(coder.OnRxRtpDataFrame(&packets[at]));
    at = (at + 1) % packets.size();
  }
  state.SetLabel(std::to_string(state.range(0)) + " filter(s)");
}
BENCHMARK(BM_Rfc2833Filter)->Arg(1)->Arg(4);

// The sending coder rewriting every frame; a new job of 160 digits when one ends (6 frames a digit).
void BM_Rfc2833Job(benchmark::State& state) {
  Media::SDTMFCoder coder(1);
  std::string digits;
  for (int i = 0; i < 10; ++i) digits += "0123456789*#ABCD";
  Media::SRtpDataFrame frame(kFrame);
  uint32_t ts = 0, frames = 0;
  for (auto _ : state) {
    if (frames++ % (6 * 160) == 0) coder.AddDtmfJob(digits, nullptr, 101, 800, 10);
    frame.SetPayloadType(0);
    frame.SetPayloadSize(kFrame);
    frame.SetTimestamp(ts += 160);
    benchmark::DoNotOptimize(coder.OnTxRtpDataFrame(&frame));
  }
}
BENCHMARK(BM_Rfc2833Job);

void BM_Scrambler(benchmark::State& state) {
  std::vector<uint8_t> a(16), b(16);
  for (int i = 0; i < 16; ++i) a[i] = uint8_t(i * 37 + 1), b[i] = uint8_t(i * 91 + 5);
  auto scrambler = Media::SScrambler::Create(100, 3, a, b);
  Media::SRtpDataFrame frame(kFrame);
  uint16_t seq = 0;
  for (auto _ : state) {
    frame.SetSequenceNumber(seq++);
    scrambler->ScrambleOutgoing(frame);
    benchmark::DoNotOptimize(frame.GetPayloadPtr()[0]);
  }
  state.SetLabel("160-byte payload, 16-byte keys");
}
BENCHMARK(BM_Scrambler);

}  // namespace

int main(int argc, char** argv) { return TarvoBench::RunBenchmarks(argc, argv); }
