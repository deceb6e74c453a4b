#include "media/dsp/Plc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <random>
#include <vector>

#ifdef TARVO_HAVE_SPANDSP
#include <spandsp/telephony.h>
#include <spandsp/plc.h>
#endif

using namespace Media;

namespace {

// Eight harmonics of 125 Hz (a 64-sample period, inside the pitch search range), falling in level.
std::vector<int16_t> Harmonic(int samples) {
  std::vector<int16_t> out(samples);
  const double pi = std::acos(-1.0);
  for (int i = 0; i < samples; ++i) {
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += 8000.0 / h * std::sin(2 * pi * 125.0 * h * i / 8000.0 + h);
    out[i] = static_cast<int16_t>(std::lround(v * 0.8));
  }
  return out;
}

// Seeded random losses of whole 20 ms blocks.
std::vector<bool> Losses(int blocks, double rate, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<bool> lost(blocks);
  for (int b = 4; b < blocks; ++b) lost[b] = u(rng) < rate;  // the first blocks fill the history
  return lost;
}

double Snr(const std::vector<int16_t>& ref, const std::vector<int16_t>& got, int delay) {
  double signal = 0, noise = 0;
  for (size_t i = 400; i + delay < got.size(); ++i) {
    signal += double(ref[i]) * ref[i];
    const double e = double(got[i + delay]) - ref[i];
    noise += e * e;
  }
  return 10 * std::log10(signal / std::max(noise, 1.0));
}

constexpr int kBlock = 160;

}  // namespace

#ifdef TARVO_HAVE_SPANDSP
// The child process of the reference run: computes the reference's SNR before any test starts.
const bool g_referenceChild = [] {
  if (!std::getenv("TARVO_PLC_REFERENCE_CHILD")) return false;
  const int blocks = 8000 * 20 / kBlock;
  const auto clean = Harmonic(blocks * kBlock);
  const auto lost = Losses(blocks, 0.05, 7);
  auto reference = clean;
  plc_state_t* ref = plc_init(nullptr);
  for (int b = 0; b < blocks; ++b) {
    int16_t* r = reference.data() + b * kBlock;
    if (lost[b]) {
      plc_fillin(ref, r, kBlock);
    } else {
      plc_rx(ref, r, kBlock);
    }
  }
  plc_free(ref);
  double best = -1e9;
  for (int delay = 0; delay <= 40; ++delay) best = std::max(best, Snr(clean, reference, delay));
  std::printf("reference-snr %.2f\n", best);
  std::fflush(stdout);
  _exit(0);
}();
#endif

TEST(Plc, BlockLengthsMustBeMultiplesOf80) {
  PlcState s;
  EXPECT_EQ(PlcReset(&s, 0, 100), 1);
  EXPECT_EQ(PlcReset(&s, 0, 0), 1);
  EXPECT_EQ(PlcReset(&s, 0, 160), 0);
  std::vector<int16_t> block(240, 1000);
  EXPECT_EQ(PlcProcess(&s, block.data(), 79, false), 1);
  EXPECT_EQ(block[0], 1000);  // refused blocks are left alone
  EXPECT_EQ(PlcProcess(&s, block.data(), 79, true), 1);
  EXPECT_EQ(PlcProcess(&s, block.data(), 0, true), 0);
  EXPECT_EQ(PlcProcess(&s, block.data(), 240, false), 0);
  EXPECT_EQ(s.blockLength, 240);
}

TEST(Plc, GoodAudioIsDelayedBy30Samples) {
  PlcState s;
  PlcReset(&s, 0, kBlock);
  const auto in = Harmonic(kBlock * 4);
  auto out = in;
  for (int b = 0; b < 4; ++b) PlcProcess(&s, out.data() + b * kBlock, kBlock, false);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(out[i], 0);
  for (size_t i = 30; i < out.size(); ++i) ASSERT_EQ(out[i], in[i - 30]) << i;
}

TEST(Plc, SixLostFramesEndInSilenceAndTheFirstContinuesThePitch) {
  PlcState s;
  PlcReset(&s, 0, 80);
  auto in = Harmonic(80 * 10);
  for (int f = 0; f < 6; ++f) PlcProcess(&s, in.data() + f * 80, 80, false);
  std::vector<int16_t> lost(80 * 6, 1234);
  for (int f = 0; f < 6; ++f) PlcProcess(&s, lost.data() + f * 80, 80, true);
  double first = 0, fifth = 0;
  for (int i = 0; i < 80; ++i) {
    first += std::abs(lost[i]);
    fifth += std::abs(lost[4 * 80 + i]);
  }
  // The sixth frame is silent; its output still begins with the fifth's last 30 samples (the delay).
  for (int i = 30; i < 80; ++i) EXPECT_EQ(lost[5 * 80 + i], 0) << i;
  for (int i = 0; i < 30; ++i) EXPECT_LT(std::abs(lost[5 * 80 + i]), 2000) << i;
  EXPECT_GT(first, 80 * 1000.0);
  EXPECT_LT(fifth, first * 0.6);  // faded to 0.4 .. 0.2
}

TEST(Plc, ConcealsAHarmonicSignalWellAboveZeroFill) {
  const int blocks = 8000 * 20 / kBlock;  // 20 s
  const auto clean = Harmonic(blocks * kBlock);
  const auto lost = Losses(blocks, 0.05, 7);

  auto zeroFilled = clean;
  auto concealed = clean;
  PlcState s;
  PlcReset(&s, 0, kBlock);
  for (int b = 0; b < blocks; ++b) {
    int16_t* z = zeroFilled.data() + b * kBlock;
    int16_t* c = concealed.data() + b * kBlock;
    if (lost[b]) std::fill(z, z + kBlock, 0);
    PlcProcess(&s, c, kBlock, lost[b]);
  }
  const double zeroSnr = Snr(clean, zeroFilled, 0);
  const double ourSnr = Snr(clean, concealed, 30);
  std::printf("PLC SNR: zero-fill %.1f dB, ours %.1f dB (+%.1f)\n", zeroSnr, ourSnr, ourSnr - zeroSnr);
  EXPECT_GE(ourSnr, zeroSnr + 8.0);

#ifdef TARVO_HAVE_SPANDSP
  // The reference library copies overlapping ranges inside itself, which the address sanitizer stops;
  // so it runs in a child of this program with that one check off.
  const std::string command = "ASAN_OPTIONS=replace_intrin=0 TARVO_PLC_REFERENCE_CHILD=1 /proc/" +
                              std::to_string(getpid()) + "/exe 2>&1";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  char line[256];
  double reference = -1000;
  while (std::fgets(line, sizeof line, child)) std::sscanf(line, "reference-snr %lf", &reference);
  pclose(child);
  ASSERT_GT(reference, -1000) << "the reference concealment did not run";
  std::printf("PLC SNR: reference %.1f dB (+%.1f)\n", reference, reference - zeroSnr);
#else
  ADD_FAILURE() << "the reference concealment is missing: install libspandsp-dev (scripts/setup.sh) and configure again";
#endif
}

