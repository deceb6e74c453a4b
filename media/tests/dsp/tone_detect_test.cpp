#include "media/dsp/ToneDetect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace Media;

namespace {

// A 2100 Hz tone whose phase turns by 180 degrees every `spacing` samples (0: never).
std::vector<int16_t> AnswerTone(int samples, int spacing, double amplitude = 4000.0) {
  std::vector<int16_t> out(samples);
  const double pi = std::acos(-1.0);
  for (int i = 0; i < samples; ++i) {
    const int flips = spacing > 0 ? i / spacing : 0;
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * pi * 2100.0 * i / 8000.0 + 0.3 + pi * flips)));
  }
  return out;
}

struct Detections {
  int foundAt = -1;
  std::vector<int> reversalsAt;
};

Detections Feed(const std::vector<int16_t>& signal, int chunk = 20) {
  ToneDetector d;
  ToneDetectReset(&d);
  Detections run;
  for (size_t i = 0; i < signal.size(); i += chunk) {
    const int n = static_cast<int>(std::min<size_t>(chunk, signal.size() - i));
    const int r = ToneDetect(&d, signal.data() + i, n);
    if (r == ToneFound && run.foundAt < 0) run.foundAt = static_cast<int>(i) + n;
    if (r == TonePhaseReversal) run.reversalsAt.push_back(static_cast<int>(i) + n);
  }
  return run;
}

}  // namespace

TEST(ToneDetect, SteadyToneFoundAfterFiveWindows) {
  const Detections run = Feed(AnswerTone(2000, 0), 1);
  EXPECT_EQ(run.foundAt, 405);
  EXPECT_TRUE(run.reversalsAt.empty());
}

TEST(ToneDetect, QuietToneAndOtherFrequenciesAreNotFound) {
  EXPECT_EQ(Feed(AnswerTone(4000, 0, 300.0)).foundAt, -1);
  std::vector<int16_t> tone1800(4000);
  for (int i = 0; i < 4000; ++i) tone1800[i] = static_cast<int16_t>(8000 * std::sin(2 * std::acos(-1.0) * 1800.0 * i / 8000.0));
  EXPECT_EQ(Feed(tone1800).foundAt, -1);
}

TEST(ToneDetect, PhaseReversalsCountOnlyAtTheirSpacing) {
  const Detections answer = Feed(AnswerTone(8000 * 4, 3600));
  EXPECT_GE(answer.foundAt, 0);
  EXPECT_GE(answer.reversalsAt.size(), 3u);
  const Detections tooClose = Feed(AnswerTone(8000 * 4, 3000));
  EXPECT_GE(tooClose.foundAt, 0);
  EXPECT_TRUE(tooClose.reversalsAt.empty());
}
