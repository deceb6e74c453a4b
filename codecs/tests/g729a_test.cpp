#include "codecs/CodecTesting.h"
#include "codecs/G729A.h"

#include "CodecFuzzBodies.h"
#include "CodecTestSupport.h"

extern "C" {
#include <bcg729/encoder.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

using namespace Codecs;
using namespace CodecTest;

namespace {

constexpr int N = G729AFrameSamples;
constexpr int B = G729AFrameBytes;

struct Coder {
  G729ACoderState* s = G729AAllocState();
  Coder() { G729ACoderInit(s); }
  ~Coder() { CodecFreeState(s); }
};

std::vector<uint8_t> Encode(const std::vector<int16_t>& samples) {
  Coder c;
  std::vector<uint8_t> bits(samples.size() / N * B);
  for (size_t f = 0; f < samples.size() / N; ++f) EXPECT_EQ(G729AEncode(c.s, &samples[f * N], &bits[f * B]), 1);
  return bits;
}

std::vector<int16_t> Decode(const std::vector<uint8_t>& bits) {
  Coder c;
  std::vector<int16_t> out(bits.size() / B * N);
  for (size_t f = 0; f < bits.size() / B; ++f) EXPECT_EQ(G729ADecode(c.s, &bits[f * B], &out[f * N], 0), 1);
  return out;
}

std::vector<int16_t> Frames(std::vector<int16_t> s) {
  s.resize(s.size() / N * N);
  return s;
}

}  // namespace

// Each parameter alone at its largest value lands on its own bits, most significant first.
TEST(G729APacking, EachParameterOnItsBits) {
  struct Case {
    uint16_t G729AParams::*field;
    uint16_t value;
    uint8_t bytes[B];
  } cases[] = {
      {&G729AParams::l0l1, 0xFF, {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {&G729AParams::l2l3, 0x3FF, {0, 0xFF, 0xC0, 0, 0, 0, 0, 0, 0, 0}},
      {&G729AParams::p1, 0xFF, {0, 0, 0x3F, 0xC0, 0, 0, 0, 0, 0, 0}},
      {&G729AParams::p0, 1, {0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0}},
      {&G729AParams::c1, 0x1FFF, {0, 0, 0, 0x1F, 0xFF, 0, 0, 0, 0, 0}},
      {&G729AParams::s1, 0xF, {0, 0, 0, 0, 0, 0xF0, 0, 0, 0, 0}},
      {&G729AParams::gagb1, 0x7F, {0, 0, 0, 0, 0, 0x0F, 0xE0, 0, 0, 0}},
      {&G729AParams::p2, 0x1F, {0, 0, 0, 0, 0, 0, 0x1F, 0, 0, 0}},
      {&G729AParams::c2, 0x1FFF, {0, 0, 0, 0, 0, 0, 0, 0xFF, 0xF8, 0}},
      {&G729AParams::s2, 0xF, {0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0x80}},
      {&G729AParams::gagb2, 0x7F, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F}},
  };
  for (const auto& c : cases) {
    G729AParams p;
    p.*c.field = c.value;
    uint8_t frame[B];
    G729APack(p, frame);
    EXPECT_EQ(0, std::memcmp(frame, c.bytes, B)) << "value " << c.value;
    const G729AParams back = G729AUnpack(frame);
    EXPECT_EQ(back.*c.field, c.value);
  }
  // Random bytes survive unpacking and packing again: the 11 parameters cover all 80 bits.
  std::mt19937 rng(3);
  for (int i = 0; i < 1000; ++i) {
    uint8_t frame[B], again[B];
    for (auto& b : frame) b = uint8_t(rng());
    G729APack(G729AUnpack(frame), again);
    ASSERT_EQ(0, std::memcmp(frame, again, B));
  }
}

TEST(G729APacking, ParityOfP1) {
  G729AParams p;
  p.p1 = 0b10000000;  // six high bits 100000: one set bit, so P0 0 gives odd parity
  EXPECT_TRUE(G729AParityOk(p));
  p.p0 = 1;
  EXPECT_FALSE(G729AParityOk(p));
  p.p1 = 0b00000011;  // the two low bits do not count
  EXPECT_TRUE(G729AParityOk(p));
}

// Speech and the synthetic inputs: our frames are the library's own, frame by frame, and every one
// survives our unpacking and packing.
TEST(G729A, FramesEqualTheLibraryRunDirectly) {
  std::vector<Signal> inputs = SyntheticSignals(4000);
  inputs.insert(inputs.begin(), Signal{"speech", Frames(Speech())});
  ASSERT_GT(inputs[0].samples.size(), size_t(100 * N));
  for (const auto& in : inputs) {
    Coder ours;
    bcg729EncoderChannelContextStruct* direct = initBcg729EncoderChannel(0);
    ASSERT_NE(direct, nullptr);
    for (size_t f = 0; f < in.samples.size() / N; ++f) {
      uint8_t a[B], b[B], again[B];
      uint8_t length = 0;
      ASSERT_EQ(G729AEncode(ours.s, &in.samples[f * N], a), 1);
      bcg729Encoder(direct, &in.samples[f * N], b, &length);
      ASSERT_EQ(length, B);
      ASSERT_EQ(0, std::memcmp(a, b, B)) << in.name << " frame " << f;
      G729APack(G729AUnpack(a), again);
      ASSERT_EQ(0, std::memcmp(a, again, B)) << in.name << " frame " << f;
      if (in.name == "speech" && f >= 50 && f < 53) {
        const G729AParams p = G729AUnpack(a);
        std::printf("speech frame %zu: L0L1 %u L2L3 %u P1 %u P0 %u C1 %u S1 %u GA1GB1 %u P2 %u C2 %u S2 %u GA2GB2 %u\n", f,
                    p.l0l1, p.l2l3, p.p1, p.p0, p.c1, p.s1, p.gagb1, p.p2, p.c2, p.s2, p.gagb2);
      }
    }
    closeBcg729EncoderChannel(direct);
  }
}

// Another decoder of the recommendation reads our stream and hears what ours hears.
TEST(G729A, IndependentDecoderAgrees) {
  ASSERT_TRUE(Shell("command -v ffmpeg")) << "ffmpeg is missing: install it (scripts/setup.sh)";
  const auto speech = Frames(Speech());
  const auto bits = Encode(speech);
  const std::string stream = Temp("ours.bit"), decoded = Temp("ff.raw");
  WriteBytes(stream, bits.data(), bits.size());
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f g729 -i " + stream + " -f s16le -ar 8000 -ac 1 " + decoded));
  const auto theirs = ReadSamples(decoded);
  const auto ours = Decode(bits);
  ASSERT_EQ(theirs.size(), ours.size());
  const double snr = SnrDb(ours, theirs);
  std::printf("G.729 Annex A: independent decoder against ours: %.1f dB SNR over %zu frames\n", snr, bits.size() / B);
  EXPECT_GE(snr, 18.0);
  std::filesystem::remove(stream);
  std::filesystem::remove(decoded);
}

TEST(G729A, ZeroInputGivesNearZeroOutput) {
  Coder enc, dec;
  const int16_t zero[N] = {};
  int16_t out[N];
  uint8_t frame[B];
  for (int f = 0; f < 20; ++f) {
    ASSERT_EQ(G729AEncode(enc.s, zero, frame), 1);
    ASSERT_EQ(G729ADecode(dec.s, frame, out, 0), 1);
    for (int16_t v : out) ASSERT_LE(std::abs(v), 8) << "frame " << f;
  }
}

// With the erasure flag the input is ignored: any bytes give the same concealment, which continues
// the speech before it and fades.
TEST(G729A, ErasureConcealsThePreviousFramesAndDecays) {
  const auto speech = Frames(Speech());
  const auto bits = Encode(speech);
  size_t start = 0;  // a loud voiced stretch to lose
  for (size_t f = 40; f + 1 < bits.size() / B && !start; ++f) {
    if (Rms(&speech[f * N], N) > 3000) start = f + 1;
  }
  ASSERT_NE(start, 0u);
  Coder a, b;
  int16_t out[N], other[N];
  double lastGood = 0;
  for (size_t f = 0; f < start; ++f) {
    G729ADecode(a.s, &bits[f * B], out, 0);
    G729ADecode(b.s, &bits[f * B], other, 0);
    lastGood = Rms(out, N);
  }
  uint8_t junk[B];
  std::memset(junk, 0xA5, B);
  std::vector<double> levels;
  for (int f = 0; f < 30; ++f) {
    G729ADecode(a.s, &bits[(start + size_t(f)) * B], out, 1);
    G729ADecode(b.s, junk, other, 1);
    ASSERT_EQ(0, std::memcmp(out, other, sizeof out)) << "erased frame " << f;
    levels.push_back(Rms(out, N));
  }
  EXPECT_GT(levels[0], lastGood / 8) << "the first concealed frame continues the speech";
  EXPECT_LT(levels.back(), levels[0] / 4) << "the concealment fades";
}

// A P0 bit that contradicts P1 takes the parity-error path: the frame decodes differently, without a
// burst of energy.
TEST(G729A, ParityErrorDecodesWithoutABurst) {
  const auto speech = Frames(Speech());
  auto bits = Encode(speech);
  const auto clean = Decode(bits);
  int flipped = 0;
  for (size_t f = 30; f < bits.size() / B; f += 25) {
    bits[f * B + 3] ^= 0x20;  // P0
    ++flipped;
  }
  const auto hurt = Decode(bits);
  int differing = 0;
  for (size_t f = 30; f < bits.size() / B; f += 25) {
    differing += std::memcmp(&clean[f * N], &hurt[f * N], N * 2) != 0;
    double around = 0;
    for (size_t g = f - 3; g <= std::min(f + 3, bits.size() / B - 1); ++g) around = std::max(around, Rms(&clean[g * N], N));
    for (size_t g = f; g <= std::min(f + 3, bits.size() / B - 1); ++g) {
      EXPECT_LE(Rms(&hurt[g * N], N), 1.5 * around + 200) << "frame " << g;
    }
  }
  EXPECT_GT(differing, flipped / 2);
}

// Input that is not one whole frame: an empty packet, a noise frame's two bytes, a cut frame are
// concealed like a lost frame; a longer one decodes its first ten bytes.
TEST(G729A, DecoderInputOfOtherLengths) {
  const auto speech = Frames(Speech());
  auto bits = Encode(speech);
  bits.resize(80 * B);
  std::vector<uint8_t> longFrame(bits.end() - B, bits.end());
  longFrame.insert(longFrame.end(), {0x12, 0x34});
  for (int length : {0, 2, 9, 12}) {
    Coder ours, reference;
    int16_t a[N], b[N];
    for (size_t f = 0; f + 1 < 80; ++f) {
      G729ADecode(ours.s, &bits[f * B], a, 0);
      G729ADecode(reference.s, &bits[f * B], b, 0);
    }
    const uint8_t* input = length == 12 ? longFrame.data() : &bits[79 * B];
    for (int16_t& v : a) v = 0x7777;  // every sample must be written
    ASSERT_EQ(G729ADecodeBytes(ours.s, input, length, a, 0), 1);
    G729ADecode(reference.s, &bits[79 * B], b, length == 12 ? 0 : 1);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a)) << length << " bytes";
  }
  Coder c;
  int16_t out[N];
  EXPECT_EQ(G729ADecodeBytes(c.s, nullptr, 10, out, 0), 1);
  EXPECT_EQ(G729ADecodeBytes(c.s, bits.data(), -4, out, 0), 1);
}

TEST(G729A, AllocationFailureMakesTheRecordReportFailure) {
  // The record itself, then the encoder channel, then the decoder channel.
  for (int skip = 0; skip < 3; ++skip) {
    CodecFailAllocationAfter(skip);
    EXPECT_EQ(G729AAllocState(), nullptr) << skip;
  }
  CodecFailAllocationAfter(-1);
  Coder c;
  int16_t samples[N] = {};
  uint8_t frame[B];
  ASSERT_EQ(G729AEncode(c.s, samples, frame), 1);
  CodecFailAllocationAfter(0);  // a fresh start after coding needs new channels
  G729ACoderInit(c.s);
  CodecFailAllocationAfter(-1);
  std::memset(frame, 0x55, B);
  EXPECT_EQ(G729AEncode(c.s, samples, frame), 0);
  EXPECT_EQ(std::count(frame, frame + B, 0), B);
  for (int16_t& v : samples) v = 0x7777;
  EXPECT_EQ(G729ADecode(c.s, frame, samples, 0), 0);
  EXPECT_EQ(std::count(samples, samples + N, 0), N);
  G729ACoderInit(c.s);  // memory again: the record works again
  EXPECT_EQ(G729AEncode(c.s, samples, frame), 1);
  CodecFreeState(static_cast<G729ACoderState*>(nullptr));
  CodecFreeState(nullptr);
}

// Arbitrary bytes, lengths and erasure flags: the randomized form of the fuzz target (the compiler of
// the build has no fuzzing engine), under the sanitizers of the test build.
TEST(G729A, RandomInputDecodesSafely) {
  std::mt19937 rng(11);
  Coder c;
  int16_t out[N];
  uint8_t frame[B];
  for (int f = 0; f < 3000; ++f) {
    for (auto& b : frame) b = uint8_t(rng());
    ASSERT_EQ(G729ADecode(c.s, frame, out, int16_t(rng() % 8 == 0)), 1);
  }
  std::vector<uint8_t> input;
  for (int i = 0; i < 100; ++i) {
    input.resize(rng() % 800);
    for (auto& b : input) b = uint8_t(rng());
    CodecFuzz::G729ADecodeInput(input.data(), input.size());
  }
}

// Full scale and DC for many frames (a reduced count; the bench runs 10^6): every frame stays a
// whole speech frame and the decoder keeps up without wrapping.
TEST(G729A, FullScaleAndDcInput) {
  Coder enc, dec;
  int16_t in[N], out[N];
  uint8_t frame[B];
  for (int f = 0; f < 6000; ++f) {
    for (int i = 0; i < N; ++i) in[i] = f % 3 == 0 ? 32767 : f % 3 == 1 ? -32768 : ((i / 4) % 2 ? 32767 : -32768);
    ASSERT_EQ(G729AEncode(enc.s, in, frame), 1);
    ASSERT_EQ(G729ADecode(dec.s, frame, out, 0), 1);
  }
  EXPECT_EQ(enc.s->rejectedFrames, 0u);
}
