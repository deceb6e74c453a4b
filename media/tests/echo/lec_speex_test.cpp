// The echo cancellers beside a widely used one on identical signals: ERLE of ours and of speexdsp's
// canceller for the same scenarios (no non-linear processing on either side).
#include <gtest/gtest.h>
#include <speex/speex_echo.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "EchoSim.h"

namespace {

// The scenario of EchoSim::Run for the cancellers, through speexdsp's canceller.
double SpeexErle(const EchoSim::Config& c, const std::vector<int16_t>& far) {
  const size_t total = std::min(far.size(), size_t(c.doubleTalkFrom * 8000)) / 160 * 160;
  std::vector<int16_t> x(far.begin(), far.begin() + long(total));
  const double gain = std::pow(10, c.farGainDb / 20);
  for (int16_t& s : x) s = EchoSim::Clip(s * gain);
  const auto echo = EchoSim::Echo(x, EchoSim::MakePath(c.delayMs * 8, c.erlDb, c.echoTaps));
  const auto noise = EchoSim::Noise(total, c.noiseDbfs);
  SpeexEchoState* st = speex_echo_state_init(160, 2048);
  int rate = 8000;
  speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  std::vector<int16_t> mic(160), out(160);
  double in = 0, residual = 0;
  for (size_t at = 0; at < total; at += 160) {
    for (int i = 0; i < 160; ++i) mic[size_t(i)] = EchoSim::Clip(echo[at + size_t(i)] + noise[at + size_t(i)]);
    speex_echo_cancellation(st, mic.data(), &x[at], out.data());
    if (at < 3 * 8000) continue;
    for (int i = 0; i < 160; ++i) {
      in += echo[at + size_t(i)] * echo[at + size_t(i)];
      const double r = out[size_t(i)] - noise[at + size_t(i)];
      residual += r * r;
    }
  }
  speex_echo_state_destroy(st);
  return EchoSim::Db(in / std::max(residual, 1.0));
}

}  // namespace

TEST(CancellerAnchor, ErleBesideSpeexdsp) {
  ASSERT_FALSE(EchoSim::FarSpeech().empty()) << "espeak-ng and sox make the test speech";
  // Two rows keep the program short: the shortest and the longest delay, over the -60 dBFS background
  // and over a nearly silent one.
  struct { int delayMs; double noiseDbfs; } rows[] = {{10, -60}, {200, -90}};
  for (const auto& row : rows) {
    const int delayMs = row.delayMs;
    EchoSim::Config c;
    c.delayMs = delayMs;
    c.erlDb = 10;
    c.noiseDbfs = row.noiseDbfs;
    const double speex = SpeexErle(c, EchoSim::FarSpeech());
    c.unit = EchoSim::Unit::LineCanceller;
    const EchoSim::Result lec = EchoSim::Run(c, EchoSim::FarSpeech(), {});
    c.unit = EchoSim::Unit::AcousticCanceller;
    const EchoSim::Result aec = EchoSim::Run(c, EchoSim::FarSpeech(), {});
    std::printf("%3d ms ERL 10, noise %.0f dBFS: ERLE speexdsp %.1f dB, line canceller %.1f dB, acoustic canceller %.1f dB\n",
                delayMs, row.noiseDbfs, speex, lec.attenuationDb, aec.attenuationDb);
    EXPECT_GT(speex, 10) << "the anchor itself cancels";
    EXPECT_GE(lec.attenuationDb, 25) << delayMs;
  }
}
