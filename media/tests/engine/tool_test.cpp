// tarvo-media's file operations from the outside, checked by sox.
#include "CommandRun.h"
#include "SoundFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <sys/wait.h>

using namespace EngineTest;

namespace {

using Outcome = TestSupport::CommandOutcome;

Outcome Run(const std::string& command) { return TestSupport::RunCommand(command); }

Outcome Tool(const std::string& arguments) { return Run(std::string(TARVO_MEDIA_TOOL) + " " + arguments); }

// A number that sox's "stat" effect reports, e.g. "Rough   frequency:" or "Length (seconds):".
double SoxStat(const std::string& file, const std::string& label) {
  const Outcome o = Run("sox " + file + " -n stat");
  EXPECT_EQ(o.code, 0) << o.output;
  const size_t at = o.output.find(label);
  if (at == std::string::npos) return NAN;
  return std::stod(o.output.substr(o.output.find(':', at) + 1));
}

// A 2 s 1 kHz tone at half scale, made by sox.
std::string Tone(const std::string& name) {
  const std::string tone = FilePath(name);
  Sox("-n -r 8000 -c 1 -e signed -b 16 " + tone + " synth 2 sine 1000 vol 0.5");
  return tone;
}

TEST(EngineTool, InfoAndAdjust) {
  const std::string tone = Tone("tool-tone.wav");
  Outcome info = Tool("info " + tone);
  EXPECT_EQ(info.code, 0);
  EXPECT_EQ(info.output, "tag=1 channels=1 rate=8000 bits=16 bytes=32000 duration=2000 ms\n");
  // The samples above 70 of a 1 kHz tone at half scale average 16384 * (4 * 0.7071 + 2) / 6, so the
  // gain is 2100 over that and the RMS level follows.
  EXPECT_EQ(Tool("adjust " + tone).code, 0);
  const double gain = 2100.0 / std::floor(16384 * (4 * std::sqrt(0.5) + 2) / 6);
  EXPECT_NEAR(SoxStat(tone, "RMS     amplitude"), 0.5 * std::sqrt(0.5) * gain, 0.001);
}

TEST(EngineTool, GsmOutputDecodesInSox) {
  const std::string tone = Tone("tool-tone-gsm.wav");
  const std::string gsm = FilePath("tool-gsm.wav");
  ASSERT_EQ(Tool("transcode " + tone + " " + gsm + " gsm").code, 0);
  const std::string decoded = FilePath("tool-gsm-dec.wav");
  ASSERT_TRUE(Sox(gsm + " -e signed -b 16 " + decoded));
  EXPECT_NEAR(SoxStat(decoded, "Length (seconds)"), 2.0, 0.04);
  EXPECT_NEAR(SoxStat(decoded, "Rough   frequency"), 1000, 50);
}

TEST(EngineTool, G711OutputsMatchTheSource) {
  const std::string tone = Tone("tool-tone-g711.wav");
  // mu-law: the decoded level within 1 % of the source's, and no more error than sox's own coder.
  const std::string ulaw = FilePath("tool-ulaw.wav");
  ASSERT_EQ(Tool("transcode " + tone + " " + ulaw + " ulaw").code, 0);
  const std::string soxUlaw = FilePath("tool-sox-ulaw.wav");
  ASSERT_TRUE(Sox(tone + " -e u-law " + soxUlaw));
  const auto source = SamplesOf(tone);
  const auto ours = SamplesOf(ulaw);
  const auto theirs = SamplesOf(soxUlaw);
  ASSERT_EQ(ours.size(), source.size());
  ASSERT_EQ(theirs.size(), source.size());
  double errorOurs = 0, errorTheirs = 0, energy = 0, energyOurs = 0;
  for (size_t i = 0; i < source.size(); ++i) {
    errorOurs += (ours[i] - source[i]) * double(ours[i] - source[i]);
    errorTheirs += (theirs[i] - source[i]) * double(theirs[i] - source[i]);
    energy += double(source[i]) * source[i];
    energyOurs += double(ours[i]) * ours[i];
  }
  EXPECT_NEAR(std::sqrt(energyOurs / energy), 1.0, 0.01);
  EXPECT_LE(errorOurs, errorTheirs * 1.05);

  const std::string alaw = FilePath("tool-alaw.wav");
  ASSERT_EQ(Tool("transcode " + tone + " " + alaw + " alaw").code, 0);
  EXPECT_EQ(SamplesOf(alaw).size(), source.size());
}

TEST(EngineTool, ResultCodesAreExitCodes) {
  const std::string stereo = FilePath("tool-stereo.wav");
  ASSERT_TRUE(Sox("-n -r 8000 -c 2 -e signed -b 16 " + stereo + " synth 0.1 sine 500"));
  EXPECT_EQ(Tool("adjust " + stereo).code, 2);
  EXPECT_EQ(Tool("info " + FilePath("nothing.wav")).code, 1);
  EXPECT_EQ(Tool("transcode " + FilePath("nothing.wav") + " " + FilePath("x.wav") + " ulaw").code, 1);
  EXPECT_EQ(Tool("transcode a b g729").code, 2);  // usage
}

}  // namespace
