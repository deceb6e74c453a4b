#include "velklib/Home.h"
#include "velklib/Sound.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "velklib/Registry.h"

using Tools::SSoundChannel;

namespace {

class SoundTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = Tools::Plat::HomeFolder() + "/sound";
    std::filesystem::create_directories(dir);
  }

  // Waits (at most 10 s) until the file holds `size` bytes; its bytes.
  static std::vector<unsigned char> WaitForFile(const std::string& path, size_t size) {
    for (int i = 0; i < 1000; ++i) {
      struct stat st;
      if (stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= size) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir;
};

TEST_F(SoundTest, WaitTimeoutFollowsTheRingSize) {
  SSoundChannel channel;
  EXPECT_EQ(1000u, channel.GetWaitTimeout());
  ASSERT_TRUE(channel.SetBuffers(1600, 4));
  EXPECT_EQ(8000u, channel.GetWaitTimeout());
  ASSERT_TRUE(channel.SetBuffers(320, 10));
  EXPECT_EQ(4000u, channel.GetWaitTimeout());
}

TEST_F(SoundTest, UnknownDevicesAndFormatsAreRefused) {
  auto players = SSoundChannel::GetDeviceNames(SSoundChannel::Player);
  ASSERT_FALSE(players.empty()) << "the sound system lists at least its null device";
  struct Case {
    std::string device;
    int direction;
    unsigned bits;
    int osError;
  } cases[] = {
      {"#" + std::to_string(players.size()), SSoundChannel::Player, 16, Tools::WaveErrBadDeviceId},
      {"#", SSoundChannel::Player, 16, Tools::WaveErrBadDeviceId},
      {"#x1", SSoundChannel::Player, 16, Tools::WaveErrBadDeviceId},
      {"#99999999999999999999", SSoundChannel::Player, 16, Tools::WaveErrBadDeviceId},
      {"no such device", SSoundChannel::Player, 16, Tools::WaveErrBadDeviceId},
      {"null", 2, 16, Tools::WaveErrBadDeviceId},
      {"null", SSoundChannel::Player, 12, Tools::WaveErrBadFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    SSoundChannel channel;
    EXPECT_FALSE(channel.Open(c.device, c.direction, 1, 8000, c.bits));
    EXPECT_EQ(Tools::ChannelNotOpen, channel.GetErrorCode(Tools::ChannelSlotGeneral));
    EXPECT_EQ(c.osError, channel.GetOsError(Tools::ChannelSlotGeneral));
    EXPECT_FALSE(channel.GetErrorText().empty());
    EXPECT_FALSE(channel.IsOpen());
    EXPECT_FALSE(channel.Close());
  }
  SSoundChannel channel;
  char byte = 0;
  EXPECT_FALSE(channel.Write(&byte, 1));
  EXPECT_EQ(Tools::ChannelMiscellaneous, channel.GetErrorCode(Tools::ChannelSlotGeneral));
  EXPECT_EQ(8, channel.GetOsError(Tools::ChannelSlotGeneral));
  EXPECT_FALSE(channel.Read(&byte, 1));
  ASSERT_TRUE(channel.Open("#0", SSoundChannel::Player, 1, 8000, 16));
  EXPECT_EQ(players[0], channel.GetName());
  EXPECT_FALSE(channel.Write(&byte, 1)) << "no buffers yet";
  EXPECT_EQ(8, channel.GetOsError(Tools::ChannelSlotGeneral));
}

TEST_F(SoundTest, PlayedBytesReachTheFileDeviceWholeAndInOrder) {
  struct Case {
    unsigned bufferLength, bufferCount;
    std::vector<int> writes;
  } cases[] = {
      {1600, 4, {5000}},                      // four buffers of 1600, 1600, 1600 and 200 bytes
      {320, 3, {2, 318, 1000, 4000, 6, 64000}},  // the ring wraps many times
  };
  int round = 0;
  for (const auto& c : cases) {
    std::string path = dir + "/played-" + std::to_string(round++) + ".raw";
    unlink(path.c_str());
    size_t total = 0;
    for (int n : c.writes) total += static_cast<size_t>(n);
    std::vector<unsigned char> audio(total);
    for (size_t i = 0; i < total; ++i) audio[i] = static_cast<unsigned char>(i * 31 + i / 256);

    SSoundChannel channel;
    ASSERT_TRUE(channel.Open("file:FILE=" + path + ",FORMAT=raw", SSoundChannel::Player, 1, 8000, 16))
        << channel.GetErrorText();
    EXPECT_TRUE(channel.IsOpen());
    ASSERT_TRUE(channel.SetBuffers(c.bufferLength, c.bufferCount));
    size_t at = 0;
    for (int n : c.writes) {
      ASSERT_TRUE(channel.Write(audio.data() + at, n)) << channel.GetErrorText();
      EXPECT_EQ(n, channel.GetLastWriteCount());
      at += static_cast<size_t>(n);
    }
    // Close drops the buffers the device has not taken yet, and the file device writes what it took
    // only as it drains at the close: a ring's worth of silence behind the audio makes every audio
    // buffer pass to the device first (a buffer is refilled only once the device is done with it).
    const size_t ringBytes = size_t{c.bufferLength} * c.bufferCount;
    std::vector<unsigned char> silence(ringBytes, 0);
    for (size_t sent = 0; sent < ringBytes; sent += c.bufferLength)
      ASSERT_TRUE(channel.Write(silence.data() + sent, static_cast<int>(c.bufferLength)));
    EXPECT_TRUE(channel.Close());
    EXPECT_FALSE(channel.IsOpen());
    auto written = WaitForFile(path, total);
    ASSERT_GE(written.size(), total);
    ASSERT_LE(written.size(), total + ringBytes);
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), written.begin()));
    EXPECT_TRUE(std::all_of(written.begin() + static_cast<long>(total), written.end(), [](unsigned char b) { return b == 0; }));
  }
}

TEST_F(SoundTest, RecordingDeliversWholeBuffersInTurn) {
  SSoundChannel channel(SSoundChannel::Recorder);
  ASSERT_TRUE(channel.Open("null", SSoundChannel::Recorder, 1, 8000, 16)) << channel.GetErrorText();
  ASSERT_TRUE(channel.SetBuffers(320, 4));
  EXPECT_TRUE(channel.IsBufferReady()) << "before recording starts";
  EXPECT_FALSE(channel.WaitForBuffer());
  std::vector<unsigned char> got;
  unsigned char chunk[100];
  while (got.size() < 320 * 6) {
    ASSERT_TRUE(channel.Read(chunk, sizeof chunk)) << channel.GetErrorText();
    ASSERT_GT(channel.GetLastReadCount(), 0);
    ASSERT_LE(channel.GetLastReadCount(), 100);
    got.insert(got.end(), chunk, chunk + channel.GetLastReadCount());
  }
  // Reads never cross a buffer: 100, 100, 100, 20 per buffer of 320.
  EXPECT_EQ(320u * 6, got.size());
  EXPECT_TRUE(channel.Abort());
  EXPECT_TRUE(channel.IsBufferReady());
  ASSERT_TRUE(channel.Read(chunk, sizeof chunk)) << "recording starts again after an abort";
  EXPECT_TRUE(channel.Close());
}

TEST_F(SoundTest, PreferredDeviceComesFromTheUserSettingsWhenItExists) {
  auto players = SSoundChannel::GetDeviceNames(SSoundChannel::Player);
  ASSERT_FALSE(players.empty());
  const std::string key = "HKEY_CURRENT_USER\\Software\\Microsoft\\Multimedia\\Sound Mapper";
  {
    Tools::SRegistryKey k(key, Tools::SRegistryKey::AccessCreate);
    ASSERT_TRUE(k.IsOpen());
    std::string upper = players.back();
    for (auto& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    ASSERT_TRUE(k.WriteBinary("Playback", upper.data(), static_cast<unsigned>(upper.size())));
    ASSERT_TRUE(k.WriteBinary("Record", "no such device", 14));
  }
  EXPECT_EQ(players.back(), SSoundChannel::GetPreferredDevice(SSoundChannel::Player));
  auto recorders = SSoundChannel::GetDeviceNames(SSoundChannel::Recorder);
  EXPECT_EQ(recorders.empty() ? std::string() : recorders.front(),
            SSoundChannel::GetPreferredDevice(SSoundChannel::Recorder));
}

}  // namespace
