// The receive gain control: quiet and loud talkers reach the target level, the gain rests during
// pauses, and the learned gain range is traced.
#include "EchoSim.h"
#include "ProcTestSupport.h"
#include "ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace ProcTest;

namespace {

ThreadTest::TestProcess* g_process = nullptr;
const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(g_process, [] { Tools::TraceInit(); }));

class AgcTest : public ThreadTest::ModuleTraceTest {
protected:
  AgcTest() : ModuleTraceTest(Media::ProcessingTraceModule) {}
};

double FramePower(const int16_t* s, int n) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += double(s[i]) * s[i];
  return sum / n;
}
double Dbfs(double power) { return 10 * std::log10(std::max(power, 1e-9) / (32767.0 * 32767.0)); }

// A frame counts as speech when it stands within 25 dB of the loudest frames.
std::vector<bool> SpeechFrames(const std::vector<int16_t>& pcm) {
  std::vector<double> p;
  for (size_t at = 0; at + 160 <= pcm.size(); at += 160) p.push_back(FramePower(&pcm[at], 160));
  const double peak = *std::max_element(p.begin(), p.end());
  std::vector<bool> speech;
  for (double v : p) speech.push_back(v > peak / 316);
  return speech;
}

TEST_F(AgcTest, TalkersConvergeToTheTarget) {
  std::vector<int16_t> voice = EchoSim::Speech("en-us",
      "The quick brown fox jumps over the lazy dog. Please call me back at the office tomorrow morning.", 5);
  ASSERT_FALSE(voice.empty()) << "espeak-ng and sox make the test speech";
  voice.resize(voice.size() + 8000, 0);  // a second of pause at the end
  const std::vector<bool> speech = SpeechFrames(voice);
  double active = 0;
  int activeFrames = 0;
  for (size_t f = 0; f < speech.size(); ++f)
    if (speech[f]) active += FramePower(&voice[f * 160], 160), ++activeFrames;
  const double voiceDb = Dbfs(active / activeFrames);

  for (double talkerDb : {-35.0, -5.0}) {
    std::vector<int16_t> in(voice);
    const double scale = std::pow(10, (talkerDb - voiceDb) / 20);
    for (auto& s : in) s = int16_t(std::clamp(std::lround(s * scale), -32767L, 32767L));
    ScriptBuffer out(nullptr);
    // At the default "AGCSilenceLevel" of 800 the speech detector hears only the loudest syllables of
    // a -35 dBFS talker (mean deviation under 800); a quiet line is configured lower.
    Media::SAudioProcessing::SOptions options;
    options.agcSilenceLevel = 200;
    ProcEndpoint ep(SMediaEndpoint::Rtp, false, options);
    ep.ProcessingSettings().agcMode = 2;
    ASSERT_TRUE(ep.Add(&out, 1));
    ep.proc->Activate();
    int speechSeen = 0;
    double late = 0;
    int lateFrames = 0;
    for (size_t f = 0; f < speech.size(); ++f) {
      const int gainBefore = ep.proc->AgcGain();
      ASSERT_TRUE(ep.proc->ReceiveOnce(&in[f * 160], 160, uint32_t(f * 20), SSoundDescription::NoSilence));
      if (f >= speech.size() - 45) {
        EXPECT_EQ(ep.proc->AgcGain(), gainBefore) << f;  // the pause, after the hangover
        continue;
      }
      if (!speech[f]) continue;
      if (++speechSeen > 100) late += FramePower(out.frame, 160), ++lateFrames;  // after 2 s of speech
    }
    ASSERT_GT(lateFrames, 20);
    EXPECT_NEAR(Dbfs(late / lateFrames), -15, 1.5) << "talker at " << talkerDb << " dBFS";
  }
  EXPECT_TRUE(capture.Contains("ConfAGC: V="));
  EXPECT_TRUE(capture.Contains("New range of gains: Min="));
}

}  // namespace
