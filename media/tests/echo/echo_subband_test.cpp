#include "media/echo/Subband.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "EchoSim.h"

using namespace Media;

TEST(Subband, AnalysisThenSynthesisRestoresASine) {
  for (double hz : {300.0, 1000.0, 2450.0}) {
    SubbandBank a, s;
    SubbandInit(&a, SubbandLongPrototype());
    SubbandInit(&s, SubbandLongPrototype());
    std::vector<int16_t> in(4000), out(4000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(std::lround(10000 * std::sin(2 * M_PI * hz * i / 8000)));
    for (size_t b = 0; b < in.size(); b += 16) {
      int32_t v[16];
      ASSERT_EQ(SubbandAnalyse(&a, &in[b], v, 16), 1);
      SubbandSynthesise(&s, v, &out[b], 1);
    }
    const double gain = EchoSim::Db(EchoSim::Power(&out[2000], 2000) / EchoSim::Power(&in[2000], 2000));
    EXPECT_NEAR(gain, 0, 1.5) << hz;
  }
}

TEST(Subband, BandCentreSineKeepsItsAmplitudeInItsBand) {
  SubbandBank a;
  SubbandInit(&a, SubbandShortPrototype());
  std::vector<int16_t> in(1600);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(std::lround(20000 * std::sin(2 * M_PI * 1125 * i / 8000)));
  std::vector<int32_t> v(100 * 16);
  ASSERT_EQ(SubbandAnalyse(&a, in.data(), v.data(), 1600), 100);
  int32_t peak = 0, other = 0;
  for (int k = 20; k < 100; ++k) {
    peak = std::max(peak, std::abs(v[k * 16 + 4]));
    other = std::max(other, std::abs(v[k * 16 + 8]));
  }
  EXPECT_NEAR(peak, 20000, 4000);
  EXPECT_LT(other, 500);
}

TEST(ComfortNoise, BuffersToWholeVectors) {
  CnState s;
  CnReset(&s);
  int16_t x[32] = {};
  CnFeed(&s, x, 10);
  EXPECT_EQ(s.inFill, 10);
  CnFeed(&s, x, 22);  // 32 in all: two vectors analysed, nothing left
  EXPECT_EQ(s.inFill, 0);
  int16_t out[5];
  CnGenerate(&s, out, 5);
  EXPECT_EQ(s.outFill, 11);
  CnGenerate(&s, out, 5);
  EXPECT_EQ(s.outFill, 6);
}

TEST(ComfortNoise, MatchesTheBackgroundLevel) {
  for (double dbfs : {-60.0, -45.0, -30.0}) {
    CnState s;
    CnReset(&s);
    const std::vector<int16_t> noise = EchoSim::Noise(8000 * 4, dbfs);
    CnFeed(&s, noise.data(), int(noise.size()));
    std::vector<int16_t> out(16000);
    CnGenerate(&s, out.data(), int(out.size()));
    const double level = EchoSim::Db(EchoSim::Power(out.data(), out.size()) / EchoSim::Power(noise.data(), noise.size()));
    EXPECT_NEAR(level, 0, 3) << dbfs;
  }
}
