#include "media/echo/Tde.h"

#include <gtest/gtest.h>

#include <vector>

#include "EchoSim.h"

using namespace Media;

namespace {
// Runs the estimator over far speech and its echo in 160-sample cycles until a detection; returns
// the first delay found (-1 none) and the samples it took.
std::pair<int, int> FirstDetection(TdeInstance* t, int delay, double erl, double seconds) {
  const auto& far = EchoSim::FarSpeech();
  const auto echo = EchoSim::Echo(far, EchoSim::MakePath(delay, erl));
  const auto noise = EchoSim::Noise(far.size(), -60);
  std::vector<int16_t> near(160);
  for (size_t at = 0; at + 160 <= size_t(seconds * 8000); at += 160) {
    for (int i = 0; i < 160; ++i) near[i] = EchoSim::Clip(echo[at + i] + noise[at + i]);
    TdeFeedReference(t, &far[at], 160);
    if (TdeProcess(t, near.data(), 160)) return {t->lastDelay, int(at + 160)};
  }
  return {-1, 0};
}
}  // namespace

TEST(Tde, FindsTheBulkDelayOfSpeechEcho) {
  ASSERT_FALSE(EchoSim::FarSpeech().empty()) << "espeak-ng and sox make the test speech";
  struct { int delay; double erl; } cases[] = {{160, 6}, {400, 10}, {800, 20}, {1600, 10}, {4000, 6}};
  for (const auto& c : cases) {
    auto t = std::make_unique<TdeInstance>();
    TdeReset(t.get(), 1);
    const auto [found, after] = FirstDetection(t.get(), c.delay, c.erl, 6);
    EXPECT_NEAR(found, c.delay, 16) << c.delay << " ms/8 at ERL " << c.erl;
    EXPECT_GT(after, 0);
  }
}

TEST(Tde, UncorrelatedSignalsGiveNoDetection) {
  auto t = std::make_unique<TdeInstance>();
  TdeReset(t.get(), 1);
  const auto& far = EchoSim::FarSpeech();
  const auto noise = EchoSim::Noise(far.size(), -30, 11);
  for (size_t at = 0; at + 160 <= 8000 * 6; at += 160) {
    TdeFeedReference(t.get(), &far[at], 160);
    EXPECT_EQ(TdeProcess(t.get(), &noise[at], 160), 0) << at;
  }
}

TEST(Tde, RangeLimits) {
  auto t = std::make_unique<TdeInstance>();
  TdeReset(t.get(), 1);
  EXPECT_EQ(t->rangeMin, 0);
  EXPECT_EQ(t->rangeMax, 512);
  TdeRetrain(t.get(), 0, 4096);
  EXPECT_EQ(t->rangeMax, 257);  // positions 0 to 256
  TdeRetrain(t.get(), 0, 1000);
  EXPECT_EQ(t->rangeMax, 161);
  TdeSetRange(100, 200, t.get());  // minimum beyond the maximum: full range
  EXPECT_EQ(t->rangeMin, 0);
  EXPECT_EQ(t->rangeMax, 512);
  TdeSetRange(300, -5, t.get());
  EXPECT_EQ(t->rangeMin, 0);
  EXPECT_EQ(t->rangeMax, 301);
}

TEST(Tde, DelayFoundWithARangeOffsetAndOddBlocks) {
  auto t = std::make_unique<TdeInstance>();
  TdeReset(t.get(), 1);
  TdeRetrain(t.get(), 1600, 8000);
  const auto& far = EchoSim::FarSpeech();
  const auto echo = EchoSim::Echo(far, EchoSim::MakePath(2400, 6));
  std::vector<int16_t> near(echo.size());
  for (size_t i = 0; i < near.size(); ++i) near[i] = EchoSim::Clip(echo[i]);
  int found = -1;
  // Blocks of 37 samples, the reference fed first as the owners do.
  for (size_t at = 0; at + 37 <= 8000 * 6 && found < 0; at += 37) {
    TdeFeedReference(t.get(), &far[at], 37);
    if (TdeProcess(t.get(), &near[at], 37)) found = t->lastDelay;
  }
  EXPECT_NEAR(found, 2400, 16);
}
