#include "codecs/CodecTesting.h"
#include "codecs/G7231.h"

#include "CodecFuzzBodies.h"
#include "CodecTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

using namespace Codecs;
using namespace CodecTest;

namespace {

constexpr int N = G7231FrameSamples;
constexpr int B = G7231FrameBytes;

struct Coder {
  G7231CoderState* s = G7231AllocState();
  explicit Coder(int hpfilter = 1, int postfilter = 1, int vad = 0, int quality = 0) {
    G7231CoderInit(s, hpfilter, postfilter, vad, quality);
  }
  ~Coder() { CodecFreeState(s); }
  std::vector<int16_t> Decode(const uint8_t* frame, int length, int erased = 0) {
    std::vector<int16_t> out(N, 0x7777);  // every sample must be written
    EXPECT_EQ(G7231DecodeBytes(s, out.data(), frame, length, erased), 1);
    return out;
  }
};

std::vector<int16_t> Frames(std::vector<int16_t> s) {
  s.resize(s.size() / N * N);
  return s;
}

// Frames as they leave the engine: each with its type's meaningful length.
std::vector<uint8_t> Encode(const std::vector<int16_t>& samples, Coder& c, int rate) {
  std::vector<uint8_t> stream;
  for (size_t f = 0; f < samples.size() / N; ++f) {
    uint8_t frame[B];
    EXPECT_EQ(G7231Encode(c.s, &samples[f * N], frame, rate), 1);
    stream.insert(stream.end(), frame, frame + G7231TypeBytes(frame[0] & 3));
  }
  return stream;
}

std::vector<int16_t> DecodeStream(const std::vector<uint8_t>& stream, Coder& c) {
  std::vector<int16_t> out;
  for (size_t i = 0; i < stream.size();) {
    const int length = G7231TypeBytes(stream[i] & 3);
    const auto frame = c.Decode(&stream[i], length);
    out.insert(out.end(), frame.begin(), frame.end());
    i += size_t(length);
  }
  return out;
}

// `speechFrames` of encoded speech, decoded by `c` (a decoder then in the middle of a talk spurt).
std::vector<uint8_t> Talk(Coder& c, size_t speechFrames) {
  static std::vector<uint8_t> stream;
  if (stream.empty()) {
    Coder e;
    stream = Encode(Frames(Speech()), e, 0);
  }
  EXPECT_GE(stream.size(), speechFrames * B);
  for (size_t f = 0; f < speechFrames; ++f) c.Decode(&stream[f * B], B);
  return std::vector<uint8_t>(stream.begin(), stream.begin() + std::ptrdiff_t(speechFrames * B));
}

uint8_t SidFrame[B], Untransmitted[B] = {G7231Untransmitted};
const bool kSid = [] {
  G7231Params p;
  p.type = G7231Sid;
  p.lsp = 0x2A5C13;
  p.sidGain = 24;
  return G7231Pack(p, SidFrame) == 4;
}();

}  // namespace

TEST(G7231Packing, FieldsOnTheirBits) {
  struct Case {
    const char* name;
    G7231Params params;
    int bytes;
    std::vector<std::pair<int, uint8_t>> set;  // byte index and value; all other bytes zero
  };
  auto with = [](int type, auto change) {
    G7231Params p;
    p.type = type;
    change(p);
    return p;
  };
  const Case cases[] = {
      {"untransmitted", with(3, [](G7231Params&) {}), 1, {{0, 0x03}}},
      {"sid gain", with(2, [](G7231Params& p) { p.sidGain = 0x3F; }), 4, {{0, 0x02}, {3, 0xFC}}},
      {"sid lsp", with(2, [](G7231Params& p) { p.lsp = 0xFFFFFF; }), 4, {{0, 0xFE}, {1, 0xFF}, {2, 0xFF}, {3, 0x03}}},
      {"first lag code", with(0, [](G7231Params& p) { p.lag[0] = 127; }), 24, {{3, 0xFC}, {4, 0x01}}},
      {"last gain", with(0, [](G7231Params& p) { p.gain[3] = 0xFFF; }), 24, {{10, 0xFF}, {11, 0x0F}}},
      {"6.3 last sign", with(0, [](G7231Params& p) { p.sign[3] = 0x1F; }), 24, {{23, 0xF8}}},
      {"5.3 last sign", with(1, [](G7231Params& p) { p.sign[3] = 0xF; }), 20, {{0, 0x01}, {19, 0xF0}}},
      {"5.3 first position", with(1, [](G7231Params& p) { p.pos[0] = 0xFFF; }), 20, {{0, 0x01}, {12, 0xFF}, {13, 0x0F}}},
  };
  for (const auto& c : cases) {
    uint8_t frame[B], expected[B] = {};
    std::memset(frame, 0xEE, B);
    for (auto [i, v] : c.set) expected[i] = v;
    EXPECT_EQ(G7231Pack(c.params, frame), c.bytes) << c.name;
    EXPECT_EQ(0, std::memcmp(frame, expected, B)) << c.name;
    uint8_t again[B];
    G7231Pack(G7231Unpack(frame), again);
    EXPECT_EQ(0, std::memcmp(frame, again, B)) << c.name;
  }
  // Random frames of every type come back as their meaningful bytes, the rest zero.
  std::mt19937 rng(5);
  for (int i = 0; i < 2000; ++i) {
    uint8_t frame[B], again[B];
    for (auto& b : frame) b = uint8_t(rng());
    const int bytes = G7231TypeBytes(frame[0] & 3);
    ASSERT_EQ(G7231Pack(G7231Unpack(frame), again), bytes);
    const int meaningfulBits = std::vector<int>{192, 160, 32, 2}[frame[0] & 3];
    for (int bit = 0; bit < B * 8; ++bit) {
      const int want = bit < meaningfulBits ? (frame[bit / 8] >> (bit % 8)) & 1 : 0;
      ASSERT_EQ((again[bit / 8] >> (bit % 8)) & 1, want) << "type " << (frame[0] & 3) << " bit " << bit;
    }
  }
}

TEST(G7231Packing, BadFrameRule) {
  struct Case {
    int type, lag0, lag2, gain;
    bool invalid;
  } cases[] = {
      {0, 123, 0, 0, false},       {0, 124, 0, 0, true},       {0, 0, 127, 0, true},
      {1, 124, 50, 0, true},       {0, 39, 50, 84 * 24 + 23, false},  // lag 57: 85 entries
      {0, 39, 50, 85 * 24, true},  {0, 39, 50, 0x800 + 84 * 24, false},  // the train bit is not a gain
      {0, 40, 50, 85 * 24, false}, {0, 40, 50, 169 * 24 + 23, false}, {0, 40, 50, 170 * 24, true},
      {1, 10, 50, 85 * 24, false},  // 5.3 kbit/s: 170 entries at any lag
      {2, 127, 127, 4095, false},  // silence frames have no lags
  };
  for (const auto& c : cases) {
    G7231Params p;
    p.type = c.type;
    p.lag[0] = uint16_t(c.lag0);
    p.lag[2] = uint16_t(c.lag2);
    p.gain[1] = uint16_t(c.gain);
    EXPECT_EQ(G7231FrameInvalid(p), c.invalid) << c.type << " " << c.lag0 << " " << c.lag2 << " " << c.gain;
  }
}

// A reference encoder's stream decodes here as in the reference's own decoder.
TEST(G7231, ReferenceStreamDecodesAsTheReferenceDecodesIt) {
  ASSERT_TRUE(Shell("command -v ffmpeg")) << "ffmpeg is missing: install it (scripts/setup.sh)";
  const std::string raw = Temp("in.raw"), coded = Temp("ref.g723"), decoded = Temp("ref.raw");
  WriteSamples(raw, Frames(Speech()));
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f s16le -ar 8000 -ac 1 -i " + raw + " -c:a g723_1 -b:a 6300 -f g723_1 " + coded));
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f g723_1 -i " + coded + " -f s16le -ar 8000 -ac 1 " + decoded));
  Coder c;
  const auto ours = DecodeStream(ReadBytes(coded), c);
  const auto theirs = ReadSamples(decoded);
  ASSERT_EQ(ours.size(), theirs.size());
  if (ours == theirs) {
    std::printf("G.723.1: the reference stream decodes here identically to the reference decoder (%zu frames)\n",
                ours.size() / N);
  } else {
    const double snr = SnrDb(theirs, ours);
    std::printf("G.723.1: the reference stream decodes here at %.1f dB SNR against the reference decoder\n", snr);
    EXPECT_GE(snr, 30.0);
  }
  for (const auto& f : {raw, coded, decoded}) std::filesystem::remove(f);
}

// Whatever rate and silence switch are asked for, every frame is a 24-byte 6.3 kbit/s frame, and
// the reference decoder reads the stream without complaint.
TEST(G7231, OurStreamDecodesInTheReferenceDecoder) {
  ASSERT_TRUE(Shell("command -v ffmpeg")) << "ffmpeg is missing: install it (scripts/setup.sh)";
  auto speech = Frames(Speech());
  speech.resize(std::min<size_t>(speech.size(), 100 * N));
  struct Case {
    int rate, vad;
  } cases[] = {{0, 0}, {1, 0}, {1, 1}, {-1, 0}};  // -1: the rate changes with every frame
  for (const auto& c : cases) {
    Coder e(1, 1, c.vad, 0);
    std::vector<uint8_t> stream;
    for (size_t f = 0; f < speech.size() / N; ++f) {
      uint8_t frame[B];
      ASSERT_EQ(G7231Encode(e.s, &speech[f * N], frame, c.rate < 0 ? int(f % 2) : c.rate), 1);
      ASSERT_EQ(frame[0] & 3, G7231Active63) << "frame " << f;
      ASSERT_FALSE(G7231FrameInvalid(G7231Unpack(frame)));
      stream.insert(stream.end(), frame, frame + G7231TypeBytes(frame[0] & 3));
    }
    ASSERT_EQ(stream.size(), speech.size() / N * B);
    const std::string coded = Temp("ours.g723"), decoded = Temp("ours.raw"), errors = Temp("errors.txt");
    WriteBytes(coded, stream.data(), stream.size());
    ASSERT_TRUE(Shell("ffmpeg -v error -y -f g723_1 -i " + coded + " -f s16le -ar 8000 -ac 1 " + decoded + " 2>" + errors));
    EXPECT_TRUE(ReadBytes(errors).empty()) << std::string(ReadBytes(errors).begin(), ReadBytes(errors).end());
    const auto theirs = ReadSamples(decoded);
    Coder d;
    const auto ours = DecodeStream(stream, d);
    EXPECT_EQ(theirs, ours) << "rate " << c.rate;
    std::printf("G.723.1 rate %d vad %d: %zu frames, all of 24 bytes with type bits 0, read by the reference decoder\n",
                c.rate, c.vad, stream.size() / B);
    for (const auto& f : {coded, decoded, errors}) std::filesystem::remove(f);
  }
}

// A peer's silence: a SID frame and untransmitted frames after it decode to comfort noise.
TEST(G7231, SilenceFramesDecodeToComfortNoise) {
  ASSERT_TRUE(kSid);
  Coder c;
  Talk(c, 60);
  std::vector<double> levels;
  levels.push_back(Rms(c.Decode(SidFrame, 4).data(), N));
  for (int f = 0; f < 6; ++f) levels.push_back(Rms(c.Decode(Untransmitted, 1).data(), N));
  for (double l : levels) {
    EXPECT_GT(l, 5.0) << "noise, not silence";
    EXPECT_LT(l, 3000.0);
  }
  EXPECT_GT(levels.back(), levels[1] / 4) << "the noise goes on";
}

// A lag code of 124..127 marks a frame lost: after speech it is concealed like an erased frame,
// after silence it continues the comfort noise like an untransmitted frame.
TEST(G7231, OutOfRangeLagCodeIsALostFrame) {
  for (int code = 124; code <= 127; ++code) {
    Coder a, b;
    const auto speech = Talk(a, 40);
    Talk(b, 40);
    G7231Params p = G7231Unpack(&speech[39 * B]);
    p.lag[0] = uint16_t(code);
    uint8_t bad[B];
    G7231Pack(p, bad);
    EXPECT_EQ(a.Decode(bad, B), b.Decode(&speech[39 * B], B, 1)) << "after speech, code " << code;
    EXPECT_GT(Rms(a.Decode(bad, B).data(), N), 1.0);

    Coder x, y;
    Talk(x, 40);
    Talk(y, 40);
    x.Decode(SidFrame, 4);
    y.Decode(SidFrame, 4);
    EXPECT_EQ(x.Decode(bad, B), y.Decode(Untransmitted, 1)) << "after silence, code " << code;
  }
}

TEST(G7231, LostSpeechIsSilentFromTheThirdFrameUntilAGoodOne) {
  Coder c;
  const auto speech = Talk(c, 50);
  std::vector<double> levels;
  for (int f = 0; f < 4; ++f) levels.push_back(Rms(c.Decode(nullptr, 0, 1).data(), N));
  EXPECT_GT(levels[0], 1.0);
  EXPECT_GT(levels[1], 1.0);
  EXPECT_EQ(levels[2], 0.0);
  EXPECT_EQ(levels[3], 0.0);
  EXPECT_GT(Rms(c.Decode(&speech[45 * B], B).data(), N), 1.0) << "a good frame";
  EXPECT_GT(Rms(c.Decode(nullptr, 0, 1).data(), N), 1.0) << "the count starts again";
  EXPECT_EQ(c.s->lostRun, 1);
}

TEST(G7231, PostfilterOffDiffersAndNeverWraps) {
  const auto speech = Frames(Speech());
  Coder e;
  const auto stream = Encode(speech, e, 0);
  Coder on(1, 1), off(1, 0);
  EXPECT_NE(DecodeStream(stream, on), DecodeStream(stream, off));
  // A full-scale 200 Hz tone: its steepest step is about 5200; a wrapped sample would jump by 65536.
  std::vector<int16_t> tone(N * 40);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = Clip(32767 * std::sin(2 * M_PI * 200 * double(i) / 8000));
  Coder e2, loud(1, 0);
  const auto out = DecodeStream(Encode(tone, e2, 0), loud);
  int steepest = 0;
  for (size_t i = 1; i < out.size(); ++i) steepest = std::max(steepest, std::abs(out[i] - out[i - 1]));
  EXPECT_LT(steepest, 30000);
  EXPECT_GT(*std::max_element(out.begin(), out.end()), 20000) << "the tone comes through loud";
}

TEST(G7231, InitialisationClampsQualityAndSetsTheSwitches) {
  struct Case {
    int quality, stored;
  } cases[] = {{-5, 0}, {0, 0}, {1, 1}, {2, 2}, {7, 2}};
  const auto speech = Frames(Speech());
  std::vector<uint8_t> first;
  for (const auto& c : cases) {
    Coder e(1, 1, 0, c.quality);
    EXPECT_EQ(e.s->quality, c.stored);
    EXPECT_EQ(e.s->searchBudget, 120);
    const auto stream = Encode(std::vector<int16_t>(speech.begin(), speech.begin() + 30 * N), e, 0);
    if (first.empty()) first = stream;
    EXPECT_EQ(stream, first) << "every level codes with the library's full search";
  }
  Coder s(5, -1, 9, 0);
  EXPECT_EQ(s.s->hpfilter, 1);
  EXPECT_EQ(s.s->postfilter, 1);
  EXPECT_EQ(s.s->vad, 1);
}

// With the high-pass filter off the input is halved toward zero (-3 becomes -1) before coding.
TEST(G7231, HighPassFilterOffHalvesTheInput) {
  std::mt19937 rng(9);
  std::vector<int16_t> input(N * 20), halved(N * 20);
  for (size_t i = 0; i < input.size(); ++i) {
    input[i] = int16_t(int(rng() % 20001) - 10000);
    if (i < 4) input[i] = int16_t(std::vector<int>{-3, 3, -1, 1}[i]);
    halved[i] = int16_t(input[i] / 2);
  }
  EXPECT_EQ(halved[0], -1);
  Coder off(0, 1), on(1, 1);
  EXPECT_EQ(Encode(input, off, 0), Encode(halved, on, 0));
}

// A frame whose length does not fit its type, or no frame at all, is concealed as a lost frame; the
// form without a length reads only the type's meaningful bytes.
TEST(G7231, FramesOfTheWrongLengthAreConcealed) {
  struct Case {
    int type, length;
  } cases[] = {{0, 20}, {0, 23}, {1, 24}, {2, 24}, {2, 1}, {3, 4}, {0, 0}};
  for (const auto& c : cases) {
    Coder a, b;
    const auto speech = Talk(a, 30);
    Talk(b, 30);
    uint8_t frame[B];
    std::memcpy(frame, &speech[29 * B], B);
    frame[0] = uint8_t((frame[0] & ~3) | c.type);
    EXPECT_EQ(a.Decode(frame, c.length), b.Decode(frame, B, 1)) << c.type << "/" << c.length;
  }
  for (int type = 0; type < 4; ++type) {
    Coder c;
    Talk(c, 10);
    auto exact = std::make_unique<uint8_t[]>(size_t(G7231TypeBytes(type)));  // the sanitizer sees any over-read
    std::memcpy(exact.get(), type == 2 ? SidFrame : Untransmitted, size_t(G7231TypeBytes(type)));
    exact[0] = uint8_t((exact[0] & ~3) | type);
    int16_t out[N];
    EXPECT_EQ(G7231Decode(c.s, out, exact.get(), 0), 1);
  }
}

TEST(G7231, AllocationFailureMakesTheRecordReportFailure) {
  // The record, its frame and packet, the encoder and the decoder context.
  for (int skip = 0; skip < 5; ++skip) {
    CodecFailAllocationAfter(skip);
    EXPECT_EQ(G7231AllocState(), nullptr) << skip;
  }
  CodecFailAllocationAfter(-1);
  Coder c;
  int16_t samples[N] = {};
  uint8_t frame[B];
  ASSERT_EQ(G7231Encode(c.s, samples, frame, 0), 1);
  CodecFailAllocationAfter(0);
  G7231CoderInit(c.s, 1, 1, 0, 0);
  CodecFailAllocationAfter(-1);
  std::memset(frame, 0x55, B);
  EXPECT_EQ(G7231Encode(c.s, samples, frame, 0), 0);
  EXPECT_EQ(std::count(frame, frame + B, 0), B);
  for (int16_t& v : samples) v = 0x7777;
  EXPECT_EQ(G7231Decode(c.s, samples, frame, 0), 0);
  EXPECT_EQ(std::count(samples, samples + N, 0), N);
  G7231CoderInit(c.s, 1, 1, 0, 0);
  EXPECT_EQ(G7231Encode(c.s, samples, frame, 0), 1);
  CodecFreeState(static_cast<G7231CoderState*>(nullptr));
}

// Arbitrary 24-byte frames, lengths and erasure flags: the randomized form of the fuzz target, under
// the sanitizers of the test build.
TEST(G7231, RandomInputDecodesSafely) {
  std::mt19937 rng(13);
  Coder c;
  int16_t out[N];
  uint8_t frame[B];
  for (int f = 0; f < 1500; ++f) {
    for (auto& b : frame) b = uint8_t(rng());
    ASSERT_EQ(G7231Decode(c.s, out, frame, int(rng() % 8 == 0)), 1);
  }
  std::vector<uint8_t> input;
  for (int i = 0; i < 40; ++i) {
    input.resize(rng() % 600);
    for (auto& b : input) b = uint8_t(rng());
    CodecFuzz::G7231DecodeInput(input.data(), input.size());
  }
}

// Full scale and DC for many frames (a reduced count; the bench runs 10^6).
TEST(G7231, FullScaleAndDcInput) {
  Coder enc, dec;
  int16_t in[N], out[N];
  uint8_t frame[B];
  for (int f = 0; f < 1500; ++f) {
    for (int i = 0; i < N; ++i) in[i] = f % 3 == 0 ? 32767 : f % 3 == 1 ? -32768 : ((i / 4) % 2 ? 32767 : -32768);
    ASSERT_EQ(G7231Encode(enc.s, in, frame, f % 2), 1);
    ASSERT_FALSE(G7231FrameInvalid(G7231Unpack(frame)));
    ASSERT_EQ(G7231Decode(dec.s, out, frame, 0), 1);
  }
  EXPECT_EQ(dec.s->rejectedFrames, 0u);
}
