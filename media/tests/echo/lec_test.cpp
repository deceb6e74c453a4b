#include "media/echo/Lec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "EchoSim.h"

using namespace Media;

TEST(LineCanceller, SpeechEchoScenarios) {
  ASSERT_FALSE(EchoSim::FarSpeech().empty()) << "espeak-ng and sox make the test speech";
  for (int delayMs : {10, 50, 200}) {
    EchoSim::Config c;
    c.unit = EchoSim::Unit::LineCanceller;
    c.delayMs = delayMs;
    c.erlDb = 10;
    c.doubleTalkFrom = 6;
    const EchoSim::Result r = EchoSim::Run(c, EchoSim::FarSpeech(), {});
    std::printf("LEC %d ms ERL 10: delay %d found after %d ms, ERLE %.1f dB\n", delayMs, r.delayFound, r.confirmedAfterMs,
                r.attenuationDb);
    EXPECT_NEAR(r.delayFound, delayMs * 8, 16) << delayMs;
    EXPECT_GE(r.attenuationDb, 20) << delayMs;
  }
}
