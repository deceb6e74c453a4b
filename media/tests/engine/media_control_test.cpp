// The media control's sound-file operations on files made by sox, and its answers to files that are
// not what they claim.
#include "media/AudioDataFormat.h"
#include "media/engine/EngineTrace.h"
#include "media/engine/MediaControl.h"

#include "SoundFiles.h"

#include "ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <linux/fs.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

using Media::SAudioDataFormat;
using Media::SMediaControl;
using namespace EngineTest;

namespace {

class MediaControlTest : public ThreadTest::ModuleTraceTest {
protected:
  MediaControlTest() : ModuleTraceTest(Media::ControlTraceModule) { Tools::TraceInit(); }
  SMediaControl control;
};

// Alternating signs starting positive: the DC filter with shift 12 passes such a signal unchanged.
std::vector<int16_t> Alternating(std::initializer_list<std::pair<int, int>> runs) {
  std::vector<int16_t> s;
  for (auto [value, count] : runs)
    for (int i = 0; i < count; ++i) s.push_back(static_cast<int16_t>(i % 2 ? -value : value));
  return s;
}

TEST_F(MediaControlTest, AdjustVolumeScalesByAverageAndClamps) {
  // 698 samples of magnitude 100 and 2 of 2000: average 105, gain 20; 2000 * 20 clamps to 32767.
  const std::string loud = WavFromSamples("avg105.wav", Alternating({{2000, 2}, {100, 698}}));
  ASSERT_EQ(control.AdjustVolume(loud), SMediaControl::Done);
  const auto out = SamplesOf(loud);
  ASSERT_EQ(out.size(), 700u);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32767);
  EXPECT_EQ(out[2], 2000);
  EXPECT_EQ(out[3], -2000);
  EXPECT_TRUE(capture.Contains("Volume of file " + loud + " successfully adjusted"));
  EXPECT_FALSE(std::filesystem::exists(loud + "__temp"));

  // Files it leaves alone, byte for byte.
  struct { std::string file; int result; const char* trace; } unchanged[] = {
      {WavFromSamples("avg104.wav", Alternating({{104, 700}})), SMediaControl::Done, "Strange VolumeGain"},
      {WavFromSamples("silence.wav", std::vector<int16_t>(800, 0)), SMediaControl::Done, "No samples bigger than 70"},
      {WavFromSamples("stereo.wav", Alternating({{1000, 800}}), "-c 2 -e signed -b 16"), SMediaControl::UnsupportedVolumeFormat,
       "has unsupported format, Channels=2, BitsPerSample=16, FormatTag=1"},
      {WavFromSamples("8bit.wav", Alternating({{1000, 800}}), "-e unsigned -b 8"), SMediaControl::UnsupportedVolumeFormat,
       "BitsPerSample=8"},
      {FilePath("missing.wav"), SMediaControl::CannotOpenSource, "not found (first open)"},
  };
  for (auto& c : unchanged) {
    const auto before = ReadAll(c.file);
    EXPECT_EQ(control.AdjustVolume(c.file), c.result) << c.file;
    EXPECT_EQ(ReadAll(c.file), before) << c.file;
    EXPECT_TRUE(capture.Contains(c.trace)) << c.trace;
  }
}

TEST_F(MediaControlTest, SoundFileInfo) {
  SMediaControl::SSoundFileInfo info;
  const std::string pcm = WavFromSamples("second.wav", std::vector<int16_t>(8000, 5));
  ASSERT_FALSE(control.GetSoundFileInfo(pcm, &info));
  EXPECT_EQ(info.formatTag, 1);
  EXPECT_EQ(info.dataSize, 16000u);
  EXPECT_EQ(info.durationMs, 1000u);
  const std::string gsm = FilePath("four.wav");
  ASSERT_TRUE(Sox("-n -r 8000 -c 1 -e gsm-full-rate " + gsm + " synth 4 sine 440"));
  ASSERT_FALSE(control.GetSoundFileInfo(gsm, &info));
  EXPECT_EQ(info.formatTag, 0x31);
  EXPECT_EQ(info.dataSize, 6500u);
  EXPECT_EQ(info.durationMs, 4000u);
  EXPECT_TRUE(control.GetSoundFileInfo(FilePath("missing.wav"), &info));
  EXPECT_TRUE(capture.Contains("failed!"));
}

// A 44-byte PCM header with the given fields, followed by `present` data bytes.
std::vector<uint8_t> Header(uint16_t channels, uint32_t rate, uint16_t blockAlign, uint32_t dataClaim, uint32_t present) {
  std::vector<uint8_t> h(44 + present, 0);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&h[at], &v, 4); };
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&h[at], &v, 2); };
  std::memcpy(&h[0], "RIFF", 4);
  put32(4, 36 + present);
  std::memcpy(&h[8], "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);
  put16(22, channels);
  put32(24, rate);
  put32(28, rate * blockAlign);
  put16(32, blockAlign);
  put16(34, 16);
  std::memcpy(&h[36], "data", 4);
  put32(40, dataClaim);
  return h;
}

TEST_F(MediaControlTest, MalformedFilesCannotBeRead) {
  const auto good = Header(1, 8000, 2, 400, 400);
  struct { const char* name; std::vector<uint8_t> bytes; } cases[] = {
      {"zero-rate.wav", Header(1, 0, 2, 400, 400)},
      {"zero-channels.wav", Header(0, 8000, 2, 400, 400)},
      {"zero-block.wav", Header(1, 8000, 0, 400, 400)},
      {"data-past-end.wav", Header(1, 8000, 2, 100000, 400)},
      {"truncated.wav", std::vector<uint8_t>(good.begin(), good.begin() + 30)},
      {"wrong-tag.wav", [] { auto h = Header(1, 8000, 2, 400, 400); std::memcpy(&h[8], "WAVX", 4); return h; }()},
  };
  for (auto& c : cases) {
    const std::string path = FilePath(c.name);
    WriteAll(path, c.bytes.data(), c.bytes.size());
    SMediaControl::SSoundFileInfo info;
    std::string destination;
    EXPECT_TRUE(control.GetSoundFileInfo(path, &info)) << c.name;
    EXPECT_EQ(control.AdjustVolume(path), SMediaControl::CannotOpenSource) << c.name;
    EXPECT_EQ(control.ConvertFileToPCM(path, destination), SMediaControl::CannotOpenSource) << c.name;
    EXPECT_EQ(control.TranscodeFile(path, destination, SAudioDataFormat(160, SAudioDataFormat::ULaw, 8000, 16)),
              SMediaControl::CannotOpenSource) << c.name;
    EXPECT_TRUE(destination.empty());
    EXPECT_EQ(ReadAll(path), c.bytes) << c.name;
  }
}

TEST_F(MediaControlTest, TranscodeAndConvertRoundTrip) {
  std::vector<int16_t> tone(8000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 1000 * double(i) / 8000));
  const std::string source = WavFromSamples("tone.wav", tone);
  std::string destination = FilePath("tone-g729.wav");
  EXPECT_EQ(control.TranscodeFile(source, destination, SAudioDataFormat(160, SAudioDataFormat::G729a, 8000, 16)),
            SMediaControl::UnsupportedDestinationFormat);
  EXPECT_TRUE(capture.Contains("Unsupported destination format: 5"));

  for (int coding : {SAudioDataFormat::ALaw, SAudioDataFormat::ULaw, SAudioDataFormat::Gsm610}) {
    SCOPED_TRACE(SAudioDataFormat::CodingName(coding));
    std::string coded;  // empty: a new file in the private temporary folder
    ASSERT_EQ(control.TranscodeFile(source, coded, SAudioDataFormat(160, coding, 8000, 16)), SMediaControl::Done);
    EXPECT_EQ(coded.rfind(Tools::Plat::TempFolder() + "/TrnsCd", 0), 0u) << coded;
    SMediaControl::SSoundFileInfo info;
    ASSERT_FALSE(control.GetSoundFileInfo(coded, &info));
    EXPECT_EQ(info.durationMs, 1000u);  // 25 blocks of 320 samples
    // Back to PCM in place, then again from a copy into a named file.
    std::string same = coded;
    ASSERT_EQ(control.ConvertFileToPCM(coded, same), SMediaControl::Done);
    const auto decoded = SamplesOf(coded);
    ASSERT_EQ(decoded.size(), 8000u);
    double error = 0, energy = 0;
    for (size_t i = 0; i < decoded.size(); ++i) {
      error += (decoded[i] - tone[i]) * double(decoded[i] - tone[i]);
      energy += double(tone[i]) * tone[i];
    }
    EXPECT_LT(error / energy, coding == SAudioDataFormat::Gsm610 ? 0.2 : 0.01);
    // A PCM source is not what ConvertFileToPCM converts.
    std::string again;
    EXPECT_EQ(control.ConvertFileToPCM(coded, again), SMediaControl::UnsupportedSourceFormat);
    std::filesystem::remove(coded);
  }
  // A non-PCM source is converted first, through an intermediate file that does not stay.
  const std::string alaw = FilePath("tone-alaw.wav");
  ASSERT_TRUE(Sox(source + " -e a-law " + alaw));
  std::string gsm = FilePath("tone-gsm.wav");
  ASSERT_EQ(control.TranscodeFile(alaw, gsm, SAudioDataFormat(160, SAudioDataFormat::Gsm610, 8000, 16)), SMediaControl::Done);
  EXPECT_FALSE(std::filesystem::exists(alaw + "__temp1"));
  EXPECT_EQ(SamplesOf(gsm).size(), 8000u);
}

// The replace step when the folder turns read-only once the temporary file exists: the source keeps
// every byte. Root ignores the mode bits, so the folder is then made immutable as well.
std::string g_lockedFolder;
void LockFolder(const std::string&) {
  ::chmod(g_lockedFolder.c_str(), 0555);
  const int fd = ::open(g_lockedFolder.c_str(), O_RDONLY | O_DIRECTORY);
  int flags = 0;
  if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags |= FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  if (fd >= 0) ::close(fd);
}
void UnlockFolder() {
  const int fd = ::open(g_lockedFolder.c_str(), O_RDONLY | O_DIRECTORY);
  int flags = 0;
  if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  if (fd >= 0) ::close(fd);
  ::chmod(g_lockedFolder.c_str(), 0700);
}

TEST_F(MediaControlTest, FailedReplaceLeavesSourceUntouched) {
  g_lockedFolder = FilePath("locked");
  std::filesystem::create_directories(g_lockedFolder);
  const std::string source = g_lockedFolder + "/voice.wav";
  std::filesystem::copy_file(WavFromSamples("voice-src.wav", Alternating({{1000, 1600}})), source,
                             std::filesystem::copy_options::overwrite_existing);
  const auto before = ReadAll(source);
  for (int operation = 0; operation < 3; ++operation) {
    SMediaControl::SetReplaceHook(LockFolder);
    std::string same = source;
    const int result = operation == 0   ? control.AdjustVolume(source)
                       : operation == 1 ? control.TranscodeFile(source, same, SAudioDataFormat(160, SAudioDataFormat::ULaw, 8000, 16))
                                        : control.ConvertFileToPCM(source, same);
    // Proves the folder really was locked (a probe file cannot be made).
    const bool locked = operation == 2 || ::open((g_lockedFolder + "/probe").c_str(), O_CREAT | O_WRONLY, 0600) < 0;
    SMediaControl::SetReplaceHook(nullptr);
    UnlockFolder();
    ASSERT_TRUE(locked) << "the test could not make its folder read-only";
    // A PCM source is no input of ConvertFileToPCM: refused before anything is written.
    EXPECT_EQ(result, operation == 2 ? SMediaControl::UnsupportedSourceFormat : SMediaControl::CannotReplace) << operation;
    EXPECT_EQ(ReadAll(source), before) << operation;
  }
  EXPECT_TRUE(capture.Contains("cannot rename tempfile"));
}

TEST_F(MediaControlTest, ProcessWideControlStaysALivingInstance) {
  SMediaControl* process = SMediaControl::Instance();
  ASSERT_EQ(process, &control);
  auto* second = new SMediaControl;
  auto* third = new SMediaControl;
  EXPECT_EQ(SMediaControl::Instance(), &control);
  delete second;
  EXPECT_EQ(SMediaControl::Instance(), &control);
  EXPECT_EQ(SMediaControl::CurrentThreadValue(), 30000);
  delete third;
  // Windows-only pieces: no DirectSound.
  EXPECT_FALSE(control.SetUseDirectSound(true));
  EXPECT_FALSE(control.GetUseDirectSound());
  EXPECT_TRUE(control.SetUseDirectSound(false));
  int id = 0;
  EXPECT_FALSE(control.GetSoundDevice("card", 1, &id));
  EXPECT_TRUE(control.SetSoundDevice("card", 1, 7));
  EXPECT_TRUE(control.GetSoundDevice("card", 1, &id));
  EXPECT_EQ(id, 7);
  EXPECT_FALSE(control.GetSoundDevice("card", 2, &id));
  control.AddLecInfo(true, 10);
  control.AddLecInfo(false, 0);
  control.AddLecInfo(true, 20);
  EXPECT_EQ(control.GetLecConnections(), 3u);
  EXPECT_EQ(control.GetLecSwitchedOff(), 2u);
  EXPECT_EQ(control.GetLecAverage(), 15u);
  EXPECT_TRUE(capture.Contains("LecInfo: Connections=3, switched off LEC on 2 connections (66%), average time to switch off LEC: 15 seconds"));
}

TEST(MediaControlLifetime, DestroyingTheFirstHandsOverToTheNext) {
  auto* first = new SMediaControl;
  SMediaControl second;
  EXPECT_EQ(SMediaControl::Instance(), first);
  delete first;
  EXPECT_EQ(SMediaControl::Instance(), &second);
}

}  // namespace
