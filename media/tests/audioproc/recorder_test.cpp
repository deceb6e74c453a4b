// The processing recorder: frame pairing, the empty recording, the mono mixdown, and the names the
// compress-and-move thread picks and gives up on.
#include "media/audioproc/AudioRecorder.h"
#include "media/engine/EngineTrace.h"

#include "PlayFixtures.h"
#include "ThreadTestSupport.h"

#include "velklib/Utf8.h"
#include "velklib/WaveFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using Media::SAudioRecorder;
namespace fs = std::filesystem;

namespace {

ThreadTest::TestProcess* g_process = nullptr;
const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(g_process, [] { Tools::TraceInit(); }));

class RecorderTest : public ThreadTest::ModuleTraceTest {
protected:
  RecorderTest() : ModuleTraceTest(Media::ControlTraceModule) {}
  void SetUp() override {
    ModuleTraceTest::SetUp();
    dir = fs::temp_directory_path() / ("tarvo_rec_" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    fs::remove_all(dir);
    ModuleTraceTest::TearDown();
  }
  std::string Path(const std::string& name) { return (dir / name).string(); }
  static std::vector<int16_t> Data(const std::string& path) {
    Tools::SWaveFile f;
    Tools::SWaveFormat format;
    unsigned size = 0, offset = 0;
    if (!f.OpenRead(Tools::Utf8ToWide(path), format, &size, &offset)) return {};
    std::vector<int16_t> v(size / 2);
    f.Read(reinterpret_cast<unsigned char*>(v.data()), int(size));
    return v;
  }
  static bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  }
  fs::path dir;
};

TEST_F(RecorderTest, PairsFramesAndDropsEmptyRecordings) {
  {
    SAudioRecorder empty(1);
    ASSERT_TRUE(empty.Open(Path("empty.wav"), Path("E"), 0, true));
    EXPECT_TRUE(empty.CompressAndMove());
    EXPECT_FALSE(fs::exists(Path("empty.wav")));
    EXPECT_TRUE(capture.Contains("because of size 0"));
  }
  SAudioRecorder rec(2);
  ASSERT_TRUE(rec.Open(Path("r.wav"), Path("R"), 0, false));
  const int16_t r1[2] = {1, 2}, r2[2] = {3, 4}, t[2] = {5, 6}, odd[3] = {};
  EXPECT_TRUE(rec.ReceiveSide(r1, 2));
  EXPECT_TRUE(rec.ReceiveSide(r2, 2));  // the first goes out with silence
  EXPECT_TRUE(rec.TransmitSide(t, 2));
  EXPECT_TRUE(rec.TransmitSide(t, 2));  // nothing pending: silence on the left
  EXPECT_FALSE(rec.ReceiveSide(odd, 3));
  EXPECT_TRUE(rec.CompressAndMove());
  EXPECT_EQ(Data(Path("r.wav")), (std::vector<int16_t>{1, 0, 2, 0, 3, 5, 4, 6, 0, 5, 0, 6}));
}

TEST_F(RecorderTest, MovesToAFreeNameInMono) {
  ProcTest::WriteWav(Path("X.wav"), 1, 1, 8000, 16, "");
  ProcTest::WriteWav(Path("X-01.wav"), 1, 1, 8000, 16, "");
  {
    SAudioRecorder rec(3);
    ASSERT_TRUE(rec.Open(Path("rec.wav"), Path("X"), 1, true));
    const int16_t loud[2] = {20000, -20000};
    rec.ReceiveSide(loud, 2);
    rec.TransmitSide(loud, 2);
    EXPECT_TRUE(rec.CompressAndMove());
  }
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Path("X-02.wav")) && !fs::exists(Path("rec.wav")); }));
  ASSERT_TRUE(WaitFor([&] { return Data(Path("X-02.wav")).size() == 2; }));
  EXPECT_EQ(Data(Path("X-02.wav")), (std::vector<int16_t>{32767, -32768}));

  for (int n = 1; n <= 49; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "X-%02d.wav", n);
    if (!fs::exists(Path(name))) ProcTest::WriteWav(Path(name), 1, 1, 8000, 16, "");
  }
  {
    SAudioRecorder rec(4);
    ASSERT_TRUE(rec.Open(Path("rec2.wav"), Path("X"), 0, true));
    const int16_t s[2] = {7, 7};
    rec.TransmitSide(s, 2);
    rec.CompressAndMove();
  }
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(Path("rec2.wav")); }));
  EXPECT_TRUE(capture.WaitFor("-> recording aborted"));
}

}  // namespace
