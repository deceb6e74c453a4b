#include "media/dsp/EcLevels.h"
#include "media/dsp/LecInputFilter.h"
#include "media/dsp/NoiseDetect.h"
#include "media/dsp/Vad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace Media;

TEST(EcLevels, PowerAndEnergyLevels) {
  struct { uint32_t energy; int db; } cases[] = {{1u << 30, 0}, {1u << 20, -30}, {0, -91}, {0xFFFFFFFFu, 0}};
  for (const auto& c : cases) EXPECT_EQ(EcEnergyToDb(c.energy), c.db) << c.energy;
  EXPECT_EQ(EcPowerToDb(0), 0);
  EXPECT_EQ(EcPowerToDb(9), 2560);            // exact below 256: 10 * log10(10)
  EXPECT_EQ(EcPowerToDb(256), EcPowerToDb(319));  // one 64-wide bin
  EXPECT_LT(EcPowerToDb(319), EcPowerToDb(320));
  EXPECT_EQ(EcPowerToDb(0x80000000u), 32767);
  EXPECT_EQ(EcLog2(1), 0);
  EXPECT_EQ(EcLog2(256), 4096);
  EXPECT_EQ(EcLog2(65536), 8192);
}

namespace {
// A block alternating +v and -v (mean 0), so its measure is length x v.
std::vector<int16_t> Alternating(int length, int v) {
  std::vector<int16_t> b(length);
  for (int i = 0; i < length; ++i) b[i] = static_cast<int16_t>(i % 2 ? -v : v);
  return b;
}
}  // namespace

TEST(Vad, SilenceUpToThreeTimesTheFloor) {
  VadState s;
  VadInit(&s, 40, 1);
  EXPECT_EQ(VadFrame(&s, Alternating(40, 10).data()), 0u);  // sets the floor to 400
  EXPECT_EQ(s.floor, 400u);
  EXPECT_EQ(VadFrame(&s, Alternating(40, 30).data()), 0u);  // exactly 3 x floor
  auto justAbove = Alternating(40, 30);
  justAbove[0] = 31;
  EXPECT_EQ(VadFrame(&s, justAbove.data()), 1201u);
  // Below length x level it is silence whatever the floor.
  VadState quiet;
  VadInit(&quiet, 40, 100);
  VadFrame(&quiet, Alternating(40, 1).data());
  EXPECT_EQ(VadFrame(&quiet, Alternating(40, 99).data()), 0u);
  EXPECT_GT(VadFrame(&quiet, Alternating(40, 101).data()), 0u);
}

TEST(Vad, ProcessAnyLengthAgreesWithTheFloorRule) {
  VadState s;
  VadInit(&s, 160, 300);
  const auto quiet = Alternating(400, 5);
  EXPECT_EQ(VadProcess(&s, quiet.data(), 400), 0u);
  const auto loud = Alternating(100, 4000);
  EXPECT_GT(VadProcess(&s, loud.data(), 100), 0u);
  EXPECT_EQ(VadProcess(&s, loud.data(), 0), 0u);
}

TEST(Vad, DcStepIsNotSpeech) {
  VadState s;
  VadInit(&s, 160, 300);
  std::vector<int16_t> low(160, 0), high(160, 8000);
  for (int i = 0; i < 5; ++i) VadFrame(&s, low.data());
  VadFrame(&s, high.data());
  EXPECT_EQ(VadFrame(&s, high.data()), 0u);
}

TEST(LecInputFilter, ExtremeInputStaysDefinedAndResetClears) {
  LecInputFilter f;
  LecInputFilterReset(&f);
  std::vector<int16_t> in(4000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = (i / 3) % 2 ? -32768 : 32767;
  std::vector<int32_t> out(in.size());
  LecInputFilterRun(&f, in.data(), out.data(), static_cast<int>(in.size()));
  LecInputFilterReset(&f);
  EXPECT_EQ(f.a | f.b | f.c | f.d | f.e, 0);
  // Silence in, silence out.
  std::vector<int16_t> zeros(80, 0);
  LecInputFilterRun(&f, zeros.data(), out.data(), 80);
  for (int i = 0; i < 80; ++i) EXPECT_EQ(out[i], 0);
}

TEST(NoiseDetect, SteadyNoiseThenABurst) {
  NoiseDetector d;
  NoiseDetectReset(&d);
  std::vector<int32_t> block(40);
  uint32_t seed = 1;
  auto fill = [&](int amplitude) {
    for (auto& x : block) {
      seed = seed * 1103515245u + 12345u;
      x = static_cast<int32_t>((seed >> 16) % (2 * amplitude + 1)) - amplitude;
    }
  };
  for (int i = 0; i < 50; ++i) {
    fill(200);
    EXPECT_EQ(NoiseDetect(&d, block.data(), 40), 0) << i;
  }
  int state = 0;
  for (int i = 0; i < 4; ++i) {
    fill(8000);
    state = NoiseDetect(&d, block.data(), 40);
  }
  EXPECT_EQ(state, 1);
}
