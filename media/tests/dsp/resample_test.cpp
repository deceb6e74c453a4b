#include "media/dsp/Resample.h"

#include "velklib/String.h"
#include "velklib/WaveFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace Media;

namespace {

// Indices (1-based) of the inputs after which an output appeared, fed one by one.
template <typename State, typename Fn>
std::vector<int> OutputsAfter(State* s, Fn fn, int inputs) {
  std::vector<int> at;
  for (int i = 1; i <= inputs; ++i) {
    int16_t in = 100, out = 0;
    if (fn(s, &out, &in, 1) == 1) at.push_back(i);
  }
  return at;
}

}  // namespace

TEST(Resample, OutputCountsAndPhaseCycle) {
  Resample16To8State s16;
  Resample16To8Init(&s16);
  EXPECT_EQ(OutputsAfter(&s16, Resample16To8, 5), (std::vector<int>{2, 4}));
  EXPECT_EQ(OutputsAfter(&s16, Resample16To8, 1), (std::vector<int>{1}));

  Resample22To8State s22;
  Resample22To8Init(&s22);
  EXPECT_EQ(OutputsAfter(&s22, Resample22To8, 11), (std::vector<int>{1, 3, 6, 9}));
  EXPECT_EQ(s22.phase, 0);
  EXPECT_EQ(OutputsAfter(&s22, Resample22To8, 1), (std::vector<int>{1}));

  // Whole blocks, in place, and empty calls.
  std::vector<int16_t> block(1100, 7);
  Resample22To8Init(&s22);
  EXPECT_EQ(Resample22To8(&s22, block.data(), block.data(), 1100), 400);
  EXPECT_EQ(Resample22To8(&s22, block.data(), block.data(), 0), 0);
  Resample16To8Init(&s16);
  EXPECT_EQ(Resample16To8(&s16, block.data(), block.data(), 320), 160);
  EXPECT_EQ(Resample16To8(&s16, nullptr, nullptr, 0), 0);
}

// The filters gain more than 1 at DC: a full-scale square wave must saturate, not wrap.
TEST(Resample, FullScaleSquareWaveNeverWraps) {
  std::vector<int16_t> in(22050);
  for (size_t i = 0; i < in.size(); ++i) in[i] = (i / 200) % 2 ? -32768 : 32767;
  std::vector<int16_t> out(in.size());
  Resample16To8State s16;
  Resample16To8Init(&s16);
  Resample22To8State s22;
  Resample22To8Init(&s22);
  const int n16 = Resample16To8(&s16, out.data(), in.data(), static_cast<int>(in.size()));
  // Deep inside each half period every output has the half period's sign and is near full scale.
  for (int k = 0; k < n16; ++k) {
    const int i = 2 * k + 1;  // the input after which output k appeared
    if (i % 200 < 40 || i % 200 > 190) continue;
    const bool high = (i / 200) % 2 == 0;
    ASSERT_TRUE(high ? out[k] > 30000 : out[k] < -30000) << k << " " << out[k];
  }
  const int n22 = Resample22To8(&s22, out.data(), in.data(), static_cast<int>(in.size()));
  EXPECT_EQ(n22, 8019);
  for (int k = 0; k < n22; ++k) {
    const int i = (k * 11) / 4;
    if (i % 200 < 60 || i % 200 > 180) continue;
    const bool high = (i / 200) % 2 == 0;
    ASSERT_TRUE(high ? out[k] > 30000 : out[k] < -30000) << k << " " << out[k];
  }
}

namespace {

std::string Temp(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("tarvo-resample-" + std::to_string(getpid()) + "-" + name)).string();
}

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::vector<int16_t> ReadWave(const std::string& path, unsigned* rate) {
  Tools::SWaveFile f;
  Tools::SWaveFormat format;
  unsigned size = 0;
  std::vector<int16_t> samples;
  if (!f.OpenRead(Tools::ToWideString(path), format, &size, nullptr)) return samples;
  *rate = format.GetSamplesPerSec();
  samples.resize(size / 2);
  f.Read(reinterpret_cast<unsigned char*>(samples.data()), static_cast<int>(samples.size() * 2));
  return samples;
}

std::vector<int16_t> ReadRaw(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// SNR of `ours` against `ref` at the best lag within +-40 samples.
double BestSnr(const std::vector<int16_t>& ref, const std::vector<int16_t>& ours) {
  double best = -1000;
  for (int lag = -40; lag <= 40; ++lag) {
    double signal = 0, noise = 0;
    for (size_t i = 100; i + 100 < ref.size(); ++i) {
      const long j = long(i) + lag;
      if (j < 0 || j >= long(ours.size())) continue;
      signal += double(ref[i]) * ref[i];
      const double e = double(ours[j]) - ref[i];
      noise += e * e;
    }
    best = std::max(best, 10 * std::log10(signal / std::max(noise, 1.0)));
  }
  return best;
}

}  // namespace

// Speech made at test time, resampled here and by the reference tool; the SNR is kept as a floor.
// Two things of this design the reference is told about: 22050 Hz is converted as if it were 22000 Hz
// (a 0.23 % faster playback), and the outputs sit at odd half-band positions, so the reference's input
// is padded by the samples that make the two grids meet at a whole-sample lag.
TEST(Resample, SpeechAgainstTheReferenceResampler) {
  ASSERT_TRUE(Shell("command -v espeak-ng")) << "espeak-ng is missing: install it (scripts/setup.sh)";
  ASSERT_TRUE(Shell("command -v sox")) << "sox is missing: install it (scripts/setup.sh)";
  const std::string speech = Temp("speech.wav");
  ASSERT_TRUE(Shell("espeak-ng -w " + speech +
                  " 'The quick brown fox jumps over the lazy dog. Please leave a message after the tone.'"));
  struct Case {
    const char* name;
    int rate;
    const char* referenceInput;  // sox input options
    const char* pad;
    double floorDb;
  } cases[] = {{"16000", 16000, "", "1s", 30.0}, {"22050", 22050, "-r 22000 ", "4s", 24.5}};
  for (const auto& c : cases) {
    const std::string source = Temp(std::string(c.name) + ".wav");
    const std::string reference = Temp(std::string(c.name) + ".raw");
    ASSERT_TRUE(Shell("sox " + speech + " -r " + std::to_string(c.rate) + " -b 16 -c 1 " + source));
    ASSERT_TRUE(Shell("sox " + std::string(c.referenceInput) + source + " -r 8000 -t raw -e signed -b 16 -c 1 " +
                      reference + " pad " + c.pad));
    unsigned rate = 0;
    auto samples = ReadWave(source, &rate);
    ASSERT_EQ(rate, unsigned(c.rate));
    ASSERT_GT(samples.size(), 8000u);
    std::vector<int16_t> ours(samples.size());
    int n;
    if (c.rate == 16000) {
      Resample16To8State s;
      Resample16To8Init(&s);
      n = Resample16To8(&s, ours.data(), samples.data(), static_cast<int>(samples.size()));
    } else {
      Resample22To8State s;
      Resample22To8Init(&s);
      n = Resample22To8(&s, ours.data(), samples.data(), static_cast<int>(samples.size()));
    }
    ours.resize(n);
    const double snr = BestSnr(ReadRaw(reference), ours);
    std::printf("resample %s Hz: SNR against the reference %.1f dB (floor %.1f)\n", c.name, snr, c.floorDb);
    EXPECT_GE(snr, c.floorDb) << c.name;
    std::filesystem::remove(source);
    std::filesystem::remove(reference);
  }
  std::filesystem::remove(speech);
}
