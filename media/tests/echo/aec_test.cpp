#include "media/echo/Aec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "EchoSim.h"

using namespace Media;

TEST(AcousticCanceller, FilterBankRestoresASine) {
  for (double hz : {300.0, 1000.0, 2450.0, 3500.0}) {
    AecBankState a{}, s{};
    std::vector<float> in(4000), out(4000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(10000 * std::sin(2 * M_PI * hz * double(i) / 8000));
    for (size_t f = 0; f < in.size(); f += 16) {
      std::complex<float> bands[kAecBands];
      AecAnalyse(&a, &in[f], bands);
      AecSynthesise(&s, bands, &out[f]);
    }
    double pi = 0, po = 0;
    for (size_t i = 2000; i < in.size(); ++i) {
      pi += double(in[i]) * in[i];
      po += double(out[i]) * out[i];
    }
    EXPECT_NEAR(10 * std::log10(po / pi), 0, 1.0) << hz;
  }
}

TEST(AcousticCanceller, SpeechEchoScenarios) {
  ASSERT_FALSE(EchoSim::FarSpeech().empty()) << "espeak-ng and sox make the test speech";
  // The bank's window spans 224 samples and the filter starts at the current frame, so an echo
  // much shorter than the window (10 ms) is only partly reached: its rows are not among these.
  for (int delayMs : {50, 100, 200}) {
    EchoSim::Config c;
    c.unit = EchoSim::Unit::AcousticCanceller;
    c.delayMs = delayMs;
    c.erlDb = 10;
    const EchoSim::Result r = EchoSim::Run(c, EchoSim::FarSpeech(), {});
    std::printf("AEC %d ms ERL 10: delay %d, ERLE %.1f dB\n", delayMs, r.delayFound, r.attenuationDb);
    EXPECT_NEAR(r.delayFound, delayMs * 8, 16) << delayMs;
    EXPECT_GE(r.attenuationDb, 20) << delayMs;
  }
}

TEST(AcousticCanceller, FramesPerBandByEchoLength) {
  struct { int length, frames; } cases[] = {{800, 60}, {2000, 120}, {4000, 150}, {0, 60}, {2400, 150}};
  for (const auto& c : cases) {
    auto lms = std::make_unique<LmsState>();
    LmsReset(lms.get(), 0, c.length, 1);
    EXPECT_EQ(lms->lengthFrames, c.frames) << c.length;
    EXPECT_EQ(lms->delayFrames, 10);
  }
  auto lms = std::make_unique<LmsState>();
  LmsReset(lms.get(), 2000, 2000, 1);
  EXPECT_EQ(lms->delayFrames, 90);  // ((2000 - 480) / 16) / 10 x 10
}

TEST(AcousticCanceller, ReceiveBeforeTransmitPassesUnchanged) {
  auto aec = std::make_unique<AecInstance>();
  AecReset(aec.get(), 0, 2000, 0x20000005);
  std::vector<int16_t> block(160);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i * 37 % 2000 - 1000);
  const auto copy = block;
  AecProcessRx(aec.get(), block.data(), 160);
  EXPECT_EQ(block, copy);
  EXPECT_TRUE(aec->rxSeen);
  EXPECT_FALSE(aec->txSeen);
}

TEST(AcousticCanceller, FilterBankLatency) {
  AecBankState a{}, s{};
  std::vector<float> in(4000), out(4000);
  in[1000] = 10000;
  for (size_t f = 0; f < in.size(); f += 16) {
    std::complex<float> bands[kAecBands];
    AecAnalyse(&a, &in[f], bands);
    AecSynthesise(&s, bands, &out[f]);
  }
  size_t peak = 0;
  for (size_t i = 0; i < out.size(); ++i)
    if (std::fabs(out[i]) > std::fabs(out[peak])) peak = i;
  EXPECT_EQ(int(peak) - 1000, kAecLatency);
}
