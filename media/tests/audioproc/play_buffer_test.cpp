// The whole-file play buffer: codings and rates against sox, play semantics (repetitions, gaps,
// offsets, pause, joining readers, the end notification) and files it must refuse.
#include "media/MediaTrace.h"
#include "media/dsp/Resample.h"

#include "../engine/EngineDoubles.h"
#include "PlayFixtures.h"
#include "ProcTestSupport.h"
#include "ThreadTestSupport.h"

#include "velklib/Utf8.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using namespace ProcTest;
using Media::SPlayFileAudioBuffer;

namespace {

ThreadTest::TestProcess* g_process = nullptr;
const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(g_process, [] { Tools::TraceInit(); }));

class PlayBufferTest : public ThreadTest::ModuleTraceTest {
protected:
  PlayBufferTest() : ModuleTraceTest(Media::AudioBufferTraceModule) {}
  void SetUp() override {
    ModuleTraceTest::SetUp();
    dir = std::filesystem::temp_directory_path() / ("tarvo_play_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    ModuleTraceTest::TearDown();
  }
  std::string Path(const std::string& name) { return (dir / name).string(); }
  std::filesystem::path dir;
};

// A buffer over `path`, loaded and with one reader; nullptr when loading failed.
struct Loaded {
  Loaded(const std::string& path, Media::IAudioBufferEndpoint* owner = nullptr, int repeat = 0, int gap = 0,
         int offset = 0, bool fromStart = true)
      : buffer(owner, Tools::Utf8ToWide(path)) {
    buffer.SetPlayParameters(repeat, gap, offset, fromStart);
    ok = buffer.AttachWriter(Media::SAudioDataFormat());
    if (ok) reader = buffer.AttachReader(nullptr, Media::SAudioDataFormat(), nullptr, false);
  }
  SPlayFileAudioBuffer buffer;
  bool ok = false;
  int reader = 0;
};

std::vector<int16_t> Ramp(int n) {
  std::vector<int16_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[size_t(i)] = int16_t(200 + i);
  return v;
}

TEST_F(PlayBufferTest, CodingsAndRatesMatchSox) {
  const std::string base = Path("base.wav");
  ASSERT_TRUE(Shell("espeak-ng -v en-us -s 170 -w " + Path("say.wav") + " \"Please hold the line, your call is important\""))
      << "espeak-ng makes the test speech";
  ASSERT_TRUE(Shell("sox " + Path("say.wav") + " -r 8000 -c 1 -b 16 -e signed " + base));
  ASSERT_TRUE(Shell("sox " + base + " -t raw " + Path("base.raw")));
  const std::vector<int16_t> pcm = ReadRaw(Path("base.raw"));
  ASSERT_GT(pcm.size(), 8000u);

  struct Row {
    const char* name;
    const char* sox;       // conversion of base.wav
    const char* decode;    // how sox decodes it (empty: compared otherwise)
    int tolerance;         // in 1/64 of the reference's magnitude, at least 8; 0 = equal
  } rows[] = {
      {"ulaw.wav", "-e u-law", "-e signed -b 16", 0},
      {"gsm.wav", "-e gsm-full-rate", "-e signed -b 16", 0},
      {"alaw.wav", "-e a-law", "-e signed -b 16", 2},
  };
  for (const Row& row : rows) {
    const std::string file = Path(row.name);
    ASSERT_TRUE(Shell(std::string("sox ") + base + " " + row.sox + " " + file)) << row.name;
    ASSERT_TRUE(Shell("sox " + file + " " + row.decode + " -t raw " + Path("ref.raw"))) << row.name;
    const std::vector<int16_t> ref = ReadRaw(Path("ref.raw"));
    Loaded l(file);
    ASSERT_TRUE(l.ok) << row.name;
    const std::vector<int16_t> got = PlayOut(l.buffer, l.reader);
    ASSERT_GE(got.size() + 320, ref.size()) << row.name;  // a trailing partial block stays silent
    size_t bad = 0;
    for (size_t i = 0; i < std::min(got.size(), ref.size()) && i < ref.size() / 80 * 80; ++i) {
      // Half an A-law step: 8 in the two lowest segments, then |x| / 32.
      const int limit = row.tolerance ? std::max(8, std::abs(ref[i]) * row.tolerance / 64) : 0;
      if (std::abs(got[i] - ref[i]) > limit && bad++ < 5)
        ADD_FAILURE() << row.name << " at " << i << ": " << got[i] << " against " << ref[i];
    }
    EXPECT_EQ(bad, 0u) << row.name;
  }

  // 16 and 22.05 kHz: the resamplers on the file's PCM.
  for (int rate : {16000, 22050}) {
    const std::string file = Path("r" + std::to_string(rate) + ".wav");
    ASSERT_TRUE(Shell("sox " + Path("say.wav") + " -r " + std::to_string(rate) + " -c 1 -b 16 -e signed " + file));
    ASSERT_TRUE(Shell("sox " + file + " -t raw " + Path("hi.raw")));
    std::vector<int16_t> hi = ReadRaw(Path("hi.raw"));
    std::vector<int16_t> expected(hi.size() / 2 + 64);
    int n = 0;
    if (rate == 16000) {
      Media::Resample16To8State s;
      Media::Resample16To8Init(&s);
      n = Media::Resample16To8(&s, expected.data(), hi.data(), int(hi.size()));
    } else {
      Media::Resample22To8State s;
      Media::Resample22To8Init(&s);
      n = Media::Resample22To8(&s, expected.data(), hi.data(), int(hi.size()));
    }
    expected.resize(size_t(n));
    Loaded l(file);
    ASSERT_TRUE(l.ok) << rate;
    EXPECT_EQ(PlayOut(l.buffer, l.reader), expected) << rate;
  }

  // Stereo: the saturated sum of left and right.
  std::vector<int16_t> left = Ramp(1600), right(1600, 32000);
  std::string frames;
  for (size_t i = 0; i < left.size(); ++i) frames += Pcm({left[i], right[i]});
  WriteWav(Path("stereo.wav"), 1, 2, 8000, 16, frames);
  Loaded stereo(Path("stereo.wav"));
  ASSERT_TRUE(stereo.ok);
  const std::vector<int16_t> sum = PlayOut(stereo.buffer, stereo.reader);
  ASSERT_EQ(sum.size(), 1600u);
  EXPECT_EQ(sum[0], 32200 > 32767 ? 32767 : 32200);
  EXPECT_EQ(sum[1000], 32767);
}

TEST_F(PlayBufferTest, RepetitionsGapsAndOffsets) {
  WriteWav(Path("ramp.wav"), 1, 1, 8000, 16, Pcm(Ramp(800)));  // five frames
  struct Row {
    int repeat, gapMs, offsetMs;
    bool fromStart;
    size_t samples;
    int16_t firstSample;
  } rows[] = {
      {0, 0, 0, true, 800, 200},
      {2, 20, 0, true, 3 * 800 + 2 * 160, 200},  // the gap between plays only
      {0, 0, 50, false, 400, 200 + 400},          // 50 ms back from the end
      {0, 0, 50, true, 400, 200 + 400},
  };
  for (const Row& row : rows) {
    Loaded l(Path("ramp.wav"), nullptr, row.repeat, row.gapMs, row.offsetMs, row.fromStart);
    ASSERT_TRUE(l.ok);
    int silent = 0;
    const std::vector<int16_t> got = PlayOut(l.buffer, l.reader, 100, &silent);
    ASSERT_EQ(got.size(), row.samples) << row.repeat << "/" << row.gapMs << "/" << row.offsetMs;
    EXPECT_EQ(got[0], row.firstSample);
    if (row.repeat == 2) {
      EXPECT_EQ(got[800], 0);        // gap
      EXPECT_EQ(got[960], 200);      // second play
      EXPECT_EQ(got.back(), 200 + 799);
    }
    // After the end: silence only.
    const uint8_t *a, *b;
    int n1 = 0, n2 = 0, action = 0;
    Media::SSoundDescription d;
    EXPECT_TRUE(l.buffer.ReadLock(l.reader, &a, &n1, &b, &n2, &d, &action));
    EXPECT_EQ(action, Media::InsertSilence);
    EXPECT_EQ(n1, 0);
  }
}

TEST_F(PlayBufferTest, PauseJoinAndEndNotification) {
  WriteWav(Path("ramp.wav"), 1, 1, 8000, 16, Pcm(Ramp(1600)));
  ProcEndpoint owner(SMediaEndpoint::PlayFile);
  int ends = 0;
  owner.AddPlaybackFilter(EngineTest::Notifier([&](const auto&, auto*) { ++ends; }), false);
  Loaded l(Path("ramp.wav"), &owner);
  ASSERT_TRUE(l.ok);
  const uint8_t *a, *b;
  int n1 = 0, n2 = 0, action = 0;
  Media::SSoundDescription d;
  ASSERT_TRUE(l.buffer.ReadLock(l.reader, &a, &n1, &b, &n2, &d, &action));
  EXPECT_EQ(reinterpret_cast<const int16_t*>(a)[0], 200);
  l.buffer.PausePlay();
  ASSERT_TRUE(l.buffer.ReadLock(l.reader, &a, &n1, &b, &n2, &d, &action));
  EXPECT_EQ(n1, 0);
  EXPECT_EQ(d.Get(), Media::SSoundDescription::ZeroSilence);
  l.buffer.ContinuePlay();
  const int second = l.buffer.AttachReader(nullptr, Media::SAudioDataFormat(), nullptr, false);
  ASSERT_TRUE(l.buffer.ReadLock(second, &a, &n1, &b, &n2, &d, &action));
  EXPECT_EQ(reinterpret_cast<const int16_t*>(a)[0], 200 + 160);  // joins where the first one is
  ASSERT_TRUE(l.buffer.ReadLock(l.reader, &a, &n1, &b, &n2, &d, &action));
  EXPECT_EQ(reinterpret_cast<const int16_t*>(a)[0], 200 + 160);  // the pause did not move it
  PlayOut(l.buffer, l.reader);
  PlayOut(l.buffer, second);
  EXPECT_EQ(ends, 1);
  EXPECT_TRUE(l.buffer.DetachReader(second));
  EXPECT_TRUE(l.buffer.DetachReader(l.reader));
  EXPECT_FALSE(l.buffer.DetachReader(l.reader));
  EXPECT_FALSE(l.buffer.SetReaderVolume(50, 99));
  EXPECT_EQ(l.buffer.GetReaderVolume(99), 100);
  uint8_t* w = nullptr;
  EXPECT_FALSE(l.buffer.WriteLock(&w, 0, d, 0, 0));
}

TEST_F(PlayBufferTest, RefusedFiles) {
  const std::string speech = Pcm(Ramp(800));
  struct Row {
    const char* name;
    uint16_t tag, channels;
    uint32_t rate;
    uint16_t bits;
    int64_t claimed;
    bool loads;
    const char* trace;
  } rows[] = {
      {"tag55.wav", 0x55, 1, 8000, 16, -1, false, "Unsupported media format: 0x0055"},
      {"r11025.wav", 1, 1, 11025, 16, -1, false, "unsupported samplingrate: 11025 Hz"},
      {"pcm8.wav", 1, 1, 8000, 8, -1, false, "Unsupported media format: 0x0001"},
      {"long.wav", 1, 1, 8000, 16, 1 << 30, false, "Could not open playfile: "},
      {"empty.wav", 1, 1, 8000, 16, 0, true, "Using file="},
  };
  for (const Row& row : rows) {
    capture.Clear();
    WriteWav(Path(row.name), row.tag, row.channels, row.rate, row.bits, row.claimed == 0 ? "" : speech, row.claimed);
    Loaded l(Path(row.name));
    EXPECT_EQ(l.ok, row.loads) << row.name;
    EXPECT_TRUE(capture.Contains(row.trace)) << row.name << ": " << capture.Text();
    const uint8_t *a, *b;
    int n1 = 0, n2 = 0, action = 0;
    Media::SSoundDescription d;
    l.buffer.ReadLock(1, &a, &n1, &b, &n2, &d, &action);
    EXPECT_EQ(n1, 0) << row.name;
  }
  // Missing: three tries 100 ms apart.
  capture.Clear();
  const auto start = std::chrono::steady_clock::now();
  Loaded missing(Path("absent.wav"));
  EXPECT_FALSE(missing.ok);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
  EXPECT_EQ(capture.Count("Could not open playfile: "), 3u);
  // Truncated inside the header.
  std::ofstream(Path("cut.wav"), std::ios::binary) << "RIFF\x10\0\0\0WAVEfmt ";
  Loaded cut(Path("cut.wav"));
  EXPECT_FALSE(cut.ok);
}

}  // namespace
