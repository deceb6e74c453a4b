// Real-time pacing of a play-file reader: 20 ms per frame on the monotonic clock (a 3 s run here;
// the minute-long run is the benchmark's).
#include "media/audioproc/PlayFileAudioBuffer.h"

#include "PlayFixtures.h"

#include "velklib/Utf8.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using namespace ProcTest;

namespace {

TEST(Pacing, ReaderKeepsTwentyMillisecondsPerFrame) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("tarvo_pace_" + std::to_string(::getpid()) + ".wav")).string();
  WriteWav(path, 1, 1, 8000, 16, std::string(8000 * 2, '\x10'));
  Media::SPlayFileAudioBuffer b(nullptr, Tools::Utf8ToWide(path));
  b.SetPlayParameters(1000, 0, 0, 1);
  ASSERT_TRUE(b.AttachWriter(Media::SAudioDataFormat()));
  const int id = b.AttachReader(nullptr, Media::SAudioDataFormat(), nullptr, false);
  const int frames = 150;
  const auto start = std::chrono::steady_clock::now();
  for (int f = 0; f < frames; ++f) {
    ASSERT_TRUE(b.WaitForNewData(id, 30));
    PlayOut(b, id, 1);
    // A late frame now and then (a busy machine) is caught up by the next ones.
    if (f == 50) std::this_thread::sleep_for(std::chrono::milliseconds(8));
  }
  const double perFrame =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / frames;
  EXPECT_NEAR(perFrame, 20.0, 2.0);
  EXPECT_FALSE(b.WaitForNewData(99, 30));  // an unknown reader: false after one frame time
  std::filesystem::remove(path);
}

}  // namespace
