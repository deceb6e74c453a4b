#include "media/dsp/GainHelpers.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Media;

TEST(GainHelpers, MixAndScaleSaturateSymmetrically) {
  struct { int16_t a, b, sum; } mix[] = {{20000, 20000, 32767}, {-20000, -20000, -32767}, {-32768, 0, -32767}, {100, -50, 50}};
  for (const auto& c : mix) {
    int16_t d = c.a;
    EXPECT_EQ(MixAdd(&d, &c.b, 1), 0);
    EXPECT_EQ(d, c.sum) << c.a << "+" << c.b;
  }
  struct { int16_t x; int gain; int16_t y; } scale[] = {
      {20000, 1024, 20000}, {-32767, 1024, -32767}, {20000, 2048, 32767}, {-20000, 2048, -32767}, {1000, 512, 500}};
  for (const auto& c : scale) {
    int16_t v = c.x;
    ScaleSamples(&v, 1, c.gain);
    EXPECT_EQ(v, c.y) << c.x << "*" << c.gain;
  }
}

TEST(GainHelpers, DcRemoveTakesOutAnOffset) {
  DcFilterState s;
  DcRemoveInit(&s, 12);
  std::vector<int16_t> in(40000, 1000), out(40000);
  DcRemove(&s, in.data(), out.data(), 40000);
  EXPECT_EQ(out[0], 1000);
  EXPECT_LE(std::abs(out.back()), 1);
  std::vector<int16_t> full(100, -32768);
  DcRemove(&s, full.data(), full.data(), 100);  // in place, saturated
  EXPECT_GE(full[0], -32767);
}

TEST(GainHelpers, AgcMovesOnlyOnSpeechAndHasAFloor) {
  AgcState s;
  AgcInit(&s, 15);
  std::vector<int16_t> loud(800, 30000);
  AgcProcess(&s, loud.data(), 800, 800, false);
  EXPECT_EQ(s.gain, 256);
  EXPECT_EQ(loud[0], 30000);

  // Loud speech against a very low target lowers the gain step by step down to the floor of 6.
  AgcInit(&s, 90);
  for (int i = 0; i < 400; ++i) {
    std::vector<int16_t> frame(160, 30000);
    AgcProcess(&s, frame.data(), 160, 800, true);
  }
  EXPECT_EQ(s.gain, 6);

  AgcState seven{1 << 30, 7, 800, 90 * 256};
  int16_t x = 30000;
  AgcProcess(&seven, &x, 1, 800, true);  // 7 * 215 / 256 = 5, held at 6
  EXPECT_EQ(seven.gain, 6);
}

// Minutes of full-scale input with a huge gain: saturated output, no overflow.
TEST(GainHelpers, AgcWithFullScaleInputForMinutes) {
  AgcState s;
  AgcInit(&s, 90);
  s.gain = 1 << 24;
  std::vector<int16_t> frame(160);
  for (int f = 0; f < 3 * 60 * 50; ++f) {
    for (int i = 0; i < 160; ++i) frame[i] = static_cast<int16_t>(i % 2 ? -32768 : 32767);
    AgcProcess(&s, frame.data(), 160, 800, true);
    ASSERT_GE(frame[1], -32767);
    ASSERT_LE(frame[0], 32767);
  }
  EXPECT_GE(s.gain, 6);
  AgcState quiet;
  AgcInit(&quiet, 15);
  for (int f = 0; f < 500; ++f) {
    std::vector<int16_t> soft(160, 100);
    AgcProcess(&quiet, soft.data(), 160, 800, true);
  }
  EXPECT_GT(quiet.gain, 256);  // quiet speech is raised
}

TEST(GainHelpers, HangoverHoldsForItsLimit) {
  HangoverCounter h;
  HangoverInit(&h, 400);
  EXPECT_TRUE(Hangover(&h, 160, true));
  EXPECT_TRUE(Hangover(&h, 240, false));
  EXPECT_TRUE(Hangover(&h, 160, false));  // 400 silent samples: still within
  EXPECT_FALSE(Hangover(&h, 1, false));
  HangoverInit(&h, 400);
  EXPECT_TRUE(Hangover(&h, 400, false));
  EXPECT_FALSE(Hangover(&h, 1, false));
  EXPECT_TRUE(Hangover(&h, 160, true));
  for (int i = 0; i < 1000000; ++i) Hangover(&h, 160000, false);  // no overflow over hours
  EXPECT_FALSE(Hangover(&h, 160, false));
}

TEST(GainHelpers, NoiseAndLevelMeter) {
  NoiseState n;
  NoiseInit(&n);
  int16_t raw;
  NoiseFill(&n, &raw, 1, 0, 0);
  EXPECT_EQ(raw, 259);
  std::vector<int16_t> noise(1000);
  NoiseFill(&n, noise.data(), 1000, 11, 0);
  for (int16_t v : noise) ASSERT_LE(std::abs(v), 16);

  LevelMeter m;
  LevelMeterInit(&m);
  std::vector<int16_t> frame = {100, -300, 200, 0};
  LevelMeterUpdate(&m, frame.data(), 4, true);
  EXPECT_EQ(m.frames, 0);
  LevelMeterUpdate(&m, frame.data(), 4, false);
  EXPECT_EQ(m.frames, 1);
  EXPECT_EQ(m.sumOfMeans, 150);
  EXPECT_EQ(m.lastPeak, 300);
  EXPECT_EQ(m.highestPeak, 300);
}
