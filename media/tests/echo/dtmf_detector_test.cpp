// The in-band detector against tones of the encoder: timing against the 30 ms blocks, levels, the
// single tones, and calls of any length.
#include "media/dtmf/DTMFDecoder.h"
#include "media/dtmf/DTMFEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace Media;

namespace {

constexpr int kBlockSamples = 240;

// Appends by push_back only: GCC 12 at -O2 takes the ranged inserts and copies of a vector that may be
// empty for a memmove from null.
struct Signal {
  std::vector<int16_t> s;
  Signal& Silence(int ms) { return Samples(ms * 8); }
  Signal& Samples(int n) {
    for (int i = 0; i < n; ++i) s.push_back(0);
    return *this;
  }
  Signal& Key(char key, int ms, int volume = 100) {
    std::vector<int16_t> tone(size_t(ms) * 8);
    SDTMFEncoder encoder;
    EXPECT_EQ(encoder.GenerateDigit(key, tone.data(), uint16_t(ms), uint16_t(volume)), tone.size());
    for (int16_t v : tone) s.push_back(v);
    return *this;
  }
  Signal& Sine(double hz, int ms, double amplitude) {
    for (int i = 0; i < ms * 8; ++i) s.push_back(int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * i / 8000))));
    return *this;
  }
};

// Fed in frames of 160 samples, as an endpoint's receive cycle does.
std::string Detect(const std::vector<int16_t>& s, size_t frame = 160) {
  SDTMFDecoder decoder(7);
  std::string digits;
  for (size_t i = 0; i < s.size(); i += frame) digits += decoder.Decode(s.data() + i, std::min(frame, s.size() - i));
  return digits;
}

}  // namespace

// Every position of the tone against the blocks, in steps of 8 samples (1 ms).
TEST(DtmfDetector, KeyReportedOnceAtEveryBlockOffset) {
  struct Case {
    int toneMs;
    int volume;
    const char* expected;
  } cases[] = {{50, 100, "1"}, {100, 100, "1"}, {400, 100, "1"}, {100, 20, "1"}, {100, 15, ""}};
  for (const auto& c : cases) {
    for (int offset = 0; offset < kBlockSamples; offset += 8) {
      Signal sig;
      sig.Silence(100).Samples(offset).Key('1', c.toneMs, c.volume).Silence(200);
      EXPECT_EQ(Detect(sig.s), c.expected) << c.toneMs << " ms at volume " << c.volume << ", offset " << offset;
    }
  }
}

TEST(DtmfDetector, KeysInARow) {
  struct Case {
    const char* name;
    std::vector<int16_t> s;
    const char* expected;
  };
  std::vector<Case> cases;
  for (int offset = 0; offset < kBlockSamples; offset += 24) {
    cases.push_back({"2 after 1 without a pause", std::move(Signal().Silence(60).Samples(offset).Key('1', 100).Key('2', 80).Silence(100).s), "12"});
    cases.push_back({"same key after 50 ms", std::move(Signal().Silence(60).Samples(offset).Key('5', 60).Silence(50).Key('5', 60).Silence(100).s), "55"});
    cases.push_back({"held key", std::move(Signal().Samples(offset).Key('#', 2000).Silence(100).s), "#"});
  }
  // All sixteen keys at 80/80 ms, in one order and another.
  Signal all, reverse;
  const std::string keys = "147*2580369#ABCD";
  for (char k : keys) all.Key(k, 80).Silence(80);
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) reverse.Key(*k, 80).Silence(80);
  cases.push_back({"sixteen keys", std::move(all.s), "147*2580369#ABCD"});
  cases.push_back({"sixteen keys reversed", std::move(reverse.s), "DCBA#9630852*741"});
  for (const auto& c : cases) EXPECT_EQ(Detect(c.s), c.expected) << c.name;
}

TEST(DtmfDetector, SingleTonesAfterAPauseOnly) {
  struct Case {
    double hz;
    int ms;
    const char* expected;
  } cases[] = {{1100, 330, "X"}, {1100, 250, ""}, {2100, 330, "Y"}, {2100, 250, ""}, {1100, 3000, "X"}};
  for (const auto& c : cases) {
    for (int offset = 0; offset < kBlockSamples; offset += 16) {
      Signal sig;
      sig.Silence(100).Samples(offset).Sine(c.hz, c.ms, 8000).Silence(200);
      EXPECT_EQ(Detect(sig.s), c.expected) << c.hz << " Hz for " << c.ms << " ms at offset " << offset;
    }
  }
  // Straight after a key the tone never counts.
  for (double hz : {1100.0, 2100.0}) {
    Signal sig;
    sig.Silence(60).Key('3', 100).Sine(hz, 600, 8000).Silence(100);
    EXPECT_EQ(Detect(sig.s), "3") << hz;
  }
}

// Strong energy at the top of the band (sample pairs that differ a lot) vetoes a key however clean.
TEST(DtmfDetector, HighBandEnergyVetoesAKey) {
  Signal sig, masked;
  sig.Silence(60).Key('8', 200, 50).Silence(60);
  masked.Silence(60).Key('8', 200, 50).Silence(60);
  for (size_t i = 0; i < masked.s.size(); ++i) masked.s[i] = int16_t(masked.s[i] + ((i & 1) ? 6000 : -6000));
  EXPECT_EQ(Detect(sig.s), "8");
  EXPECT_EQ(Detect(masked.s), "");
}

// One call of any length gives what frames of 160, odd slices of 7 and 1024 give.
TEST(DtmfDetector, CallsOfAnyLength) {
  Signal sig;
  for (char k : std::string("147*2580369#ABCD")) sig.Key(k, 90).Silence(70);
  ASSERT_GT(sig.s.size(), 10000u);
  SDTMFDecoder whole;
  EXPECT_EQ(whole.Decode(sig.s.data(), sig.s.size()), "147*2580369#ABCD");
  EXPECT_EQ(Detect(sig.s, 1024), "147*2580369#ABCD");
  EXPECT_EQ(Detect(sig.s, 1030), "147*2580369#ABCD");
  EXPECT_EQ(Detect(sig.s, 20), "147*2580369#ABCD");

  SDTMFDecoder decoder;
  EXPECT_EQ(decoder.Decode(nullptr, 100), "");
  EXPECT_EQ(decoder.Decode(sig.s.data(), 0), "");
}

TEST(DtmfEncoder, SizesAndLevels) {
  SDTMFEncoder encoder;
  size_t count = 0;
  EXPECT_FALSE(encoder.GenerateDigits(nullptr, &count, "123", 100, 50, 100));
  EXPECT_EQ(count, 3600u);
  std::vector<int16_t> buffer(3600, 1);
  count = 3599;
  EXPECT_FALSE(encoder.GenerateDigits(buffer.data(), &count, "123", 100, 50, 100));
  EXPECT_EQ(count, 3600u);
  ASSERT_TRUE(encoder.GenerateDigits(buffer.data(), &count, "123", 100, 50, 100));
  EXPECT_EQ(count, 3600u);
  for (int d = 0; d < 3; ++d) {
    int loud = 0;
    for (int i = 0; i < 800; ++i) loud += std::abs(buffer[d * 1200 + i]) > 1000;
    EXPECT_GT(loud, 500) << d;
    for (int i = 800; i < 1200; ++i) ASSERT_EQ(buffer[d * 1200 + i], 0) << d << " " << i;
  }

  // A character without a key gives only its pause: fewer samples than the query promised.
  count = 3600;
  ASSERT_TRUE(encoder.GenerateDigits(buffer.data(), &count, "1x3", 100, 50, 100));
  EXPECT_EQ(count, 2800u);
  EXPECT_EQ(encoder.GenerateDigit('x', buffer.data(), 100, 100), 0u);
  EXPECT_EQ(encoder.GenerateDigit('a', buffer.data(), 10, 100), 80u);

  // The first samples of key 1 (697 + 1209 Hz), by hand: sin(0) + sin(0) = 0, then the rounded sum.
  std::vector<int16_t> full(800), half(800), tenth(800);
  encoder.GenerateDigit('1', full.data(), 100, 100);
  encoder.GenerateDigit('1', half.data(), 100, 50);
  encoder.GenerateDigit('1', tenth.data(), 100, 10);
  EXPECT_EQ(full[0], 0);
  const double table = 6.2831852 / 2048;
  const uint32_t inc1 = uint32_t(std::lround(697 * 4294967296.0 / 8000)), inc2 = uint32_t(std::lround(1209 * 4294967296.0 / 8000));
  EXPECT_EQ(full[1], std::lround((std::sin((inc1 >> 21) * table) + std::sin((inc2 >> 21) * table)) * 8191.75));
  int peak = 0;
  for (int i = 0; i < 800; ++i) {
    EXPECT_EQ(half[i], int(0.5 * full[i])) << i;  // toward zero
    EXPECT_EQ(tenth[i], int(0.1 * full[i])) << i;
    peak = std::max(peak, std::abs(int(full[i])));
  }
  EXPECT_GT(peak, 16000);
  EXPECT_LE(peak, 16384);

  // Durations are cut to 8191 ms, so one tone stays below 65536 samples.
  count = 0;
  encoder.GenerateDigits(nullptr, &count, "1", 60000, 9000, 100);
  EXPECT_EQ(count, (8191u + 8191u) * 8);
}
