// Frames through endpoints with the real audio processing, linked by conferences: two talkers mixed
// for a listener, a recorder woken by its clock source and not by its other input, a stream whose
// frame size changes while it is heard, and a file played into a conference at reader volume.
#include "../audioproc/PlayFixtures.h"
#include "EngineDoubles.h"
#include "ThreadTestSupport.h"

#include "media/AudioBuffer.h"
#include "media/audioproc/AudioProcessing.h"
#include "media/audioproc/PlayFileAudioBuffer.h"

#include "velklib/Utf8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <vector>

using EngineTest::TestChannel;
using Media::SAudioDataFormat;
using Media::SMediaConference;
using Media::SMediaEndpoint;
using Media::SSoundDescription;

namespace {

ThreadTest::TestProcess* g_process = nullptr;
const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(g_process, [] { Tools::TraceInit(); }));

// An endpoint kind of the tests with the real processing and its own output buffer (a jitter buffer
// unless given one); its channels are doubles that never run, the test calls the frame operations
// as the channel threads would.
class FlowEndpoint : public SMediaEndpoint {
public:
  using MakeOutput = std::function<Media::SBaseAudioBuffer*(SMediaEndpoint*)>;
  FlowEndpoint(int kind, int role, const MakeOutput& makeOutput = {}) : SMediaEndpoint(role, kind, 0) {
    auto p = std::make_unique<Media::SAudioProcessing>(this, Media::SAudioProcessing::SOptions());
    proc = p.get();
    SetProcessing(std::move(p));
    if (IsMediaSource()) {
      if (makeOutput)
        buffer.reset(makeOutput(this));
      else
        buffer = std::make_unique<Media::SAudioBuffer>(this, 11, 0, 0, false);
      SetOutputBuffer(buffer.get());
      proc->AddBuffer(buffer.get(), 0, true, SAudioDataFormat());
    }
    if (IsMediaSink()) SetTransmitterChannel(new TestChannel(this, DirTransmitter));
    Activate();
  }
  ~FlowEndpoint() override {
    Deactivate();
    DeleteChannel(DirBoth);
    if (buffer) proc->RemoveBuffer(buffer.get());
    SetProcessing(nullptr);
  }
  bool Receive(const std::vector<int16_t>& frame, uint32_t ts) {
    return ReceiveFrame(frame.data(), int(frame.size()), ts, SSoundDescription::NoSilence);
  }
  // The next frame of the mix that carries signal, within `tries` frames.
  std::vector<int16_t> NextHeard(int tries = 12) {
    for (int i = 0; i < tries; ++i) {
      std::vector<int16_t> frame(160);
      int count = 0;
      SSoundDescription d;
      if (TransmitFrame(frame.data(), &count, &d, false) && count == 160 && d.Has(SSoundDescription::NoSilence))
        return frame;
    }
    return {};
  }
  Media::SAudioProcessing* proc = nullptr;
  std::unique_ptr<Media::SBaseAudioBuffer> buffer;
};

std::vector<int16_t> Tone(int samples, double amplitude, int offset = 0) {
  std::vector<int16_t> s(size_t(samples), 0);
  for (int i = 0; i < samples; ++i) s[size_t(i)] = int16_t(amplitude * std::sin(2 * M_PI * 1000 * (i + offset) / 8000));
  return s;
}

class EndpointFlowTest : public ::testing::Test {
protected:
  SMediaConference conference{0};
};

TEST_F(EndpointFlowTest, TwoTalkersMixForTheListenerWithSaturation) {
  FlowEndpoint a(SMediaEndpoint::Rtp, SMediaEndpoint::RoleSourceAndSink);
  FlowEndpoint b(SMediaEndpoint::Rtp, SMediaEndpoint::RoleSourceAndSink);
  FlowEndpoint listener(SMediaEndpoint::Rtp, SMediaEndpoint::RoleSourceAndSink);
  for (auto* e : {&a, &b, &listener}) ASSERT_TRUE(conference.AddEndpoint(e, false));
  ASSERT_TRUE(conference.LinkEndpoints(&a, &listener, 1));
  ASSERT_TRUE(conference.LinkEndpoints(&b, &listener, 1));
  EXPECT_FALSE(a.HasSource(&listener));  // direction 1: only the listener hears

  const std::vector<int16_t> tone = Tone(160, 20000);  // 20 whole periods: every frame alike
  for (uint32_t ts = 0; ts < 200; ts += 20) {
    ASSERT_TRUE(a.Receive(tone, ts));
    ASSERT_TRUE(b.Receive(tone, ts));
  }
  const std::vector<int16_t> heard = listener.NextHeard();
  ASSERT_EQ(heard.size(), 160u);
  for (int i = 0; i < 160; ++i) ASSERT_EQ(heard[size_t(i)], std::clamp(2 * tone[size_t(i)], -32767, 32767)) << i;

  ASSERT_TRUE(conference.UnlinkEndpoints(&b, &listener, 0));
  for (uint32_t ts = 200; ts < 400; ts += 20) ASSERT_TRUE(a.Receive(tone, ts));
  EXPECT_EQ(listener.NextHeard(), tone);  // one talker left: heard unchanged
  for (auto* e : {&a, &b, &listener}) conference.RemoveEndpoint(e);
}

// A record-file endpoint waits for its clock source's frames, not for those of its other input.
TEST_F(EndpointFlowTest, RecorderIsWokenByItsClockSource) {
  FlowEndpoint clock(SMediaEndpoint::DummySignalling, SMediaEndpoint::RoleSource);
  FlowEndpoint talker(SMediaEndpoint::Rtp, SMediaEndpoint::RoleSourceAndSink);
  FlowEndpoint recorder(SMediaEndpoint::RecordFile, SMediaEndpoint::RoleSink);
  for (auto* e : {&clock, &talker, &recorder}) ASSERT_TRUE(conference.AddEndpoint(e, false));
  ASSERT_TRUE(conference.LinkEndpoints(&talker, &recorder, 1));
  ASSERT_TRUE(conference.LinkEndpoints(&clock, &recorder, 1));
  ASSERT_TRUE(recorder.SetSignaller(&clock));
  EXPECT_FALSE(clock.SetSignaller(nullptr));  // a clock is clocked by nobody

  auto transmit = [&] {
    return std::async(std::launch::async, [&] {
      int16_t frame[160];
      int count = 0;
      SSoundDescription d;
      return recorder.TransmitFrame(frame, &count, &d, true) && count == 160;
    });
  };
  const std::vector<int16_t> tone = Tone(160, 8000), silence(160, 0);
  auto waiting = transmit();
  ASSERT_TRUE(talker.Receive(tone, 0));  // the talker's frame wakes nobody
  EXPECT_FALSE(waiting.get());
  waiting = transmit();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(clock.Receive(silence, 0));
  EXPECT_TRUE(waiting.get());

  EXPECT_TRUE(recorder.SetSignaller(nullptr));
  for (auto* e : {&clock, &talker, &recorder}) conference.RemoveEndpoint(e);
}

// The stream changes from 20 ms to 30 ms frames while a listener hears it in 20 ms frames.
TEST_F(EndpointFlowTest, ReceiveFormatChangeKeepsTheStreamHeard) {
  FlowEndpoint talker(SMediaEndpoint::Rtp, SMediaEndpoint::RoleSourceAndSink);
  FlowEndpoint listener(SMediaEndpoint::Rtp, SMediaEndpoint::RoleSourceAndSink);
  for (auto* e : {&talker, &listener}) ASSERT_TRUE(conference.AddEndpoint(e, false));
  ASSERT_TRUE(conference.LinkEndpoints(&talker, &listener, 1));
  for (uint32_t ts = 0; ts < 200; ts += 20) ASSERT_TRUE(talker.Receive(Tone(160, 6000), ts));
  EXPECT_EQ(listener.NextHeard(), Tone(160, 6000));

  talker.ChangeReceiveFormat(SAudioDataFormat(240, SAudioDataFormat::Linear, 8000, 16));
  EXPECT_TRUE(talker.IsActive());
  EXPECT_TRUE(talker.proc->Output() == talker.buffer.get());
  // 30 ms frames of a louder tone whose phase runs on across frames, so a 20 ms frame read anywhere
  // in it is a piece of the same tone.
  for (int f = 0; f < 12; ++f) ASSERT_TRUE(talker.Receive(Tone(240, 9000, f * 240), 300 + uint32_t(f) * 30)) << f;
  std::vector<int16_t> heard;
  for (int tries = 0; tries < 24 && heard.empty(); ++tries) {
    heard = listener.NextHeard(1);
    if (!heard.empty() && heard == Tone(160, 6000)) heard.clear();  // still the 20 ms frames
  }
  ASSERT_EQ(heard.size(), 160u);
  const std::vector<int16_t> period = Tone(8, 9000);  // 1 kHz: 8 samples
  int phase = -1;
  for (int p = 0; p < 8 && phase < 0; ++p)
    if (heard[0] == period[size_t(p)] && heard[1] == period[size_t((p + 1) % 8)]) phase = p;
  ASSERT_GE(phase, 0) << heard[0] << " " << heard[1];
  for (int i = 0; i < 160; ++i) ASSERT_EQ(heard[size_t(i)], period[size_t((phase + i) % 8)]) << i;
  for (auto* e : {&talker, &listener}) conference.RemoveEndpoint(e);
}

// A file's play-file buffer is a play endpoint's output: linked into a conference, the listener hears
// the file at the volume it set for that source, and the end of the file reaches the play filter.
TEST_F(EndpointFlowTest, FilePlaysIntoTheConferenceAtReaderVolume) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("tarvo_flow_" + std::to_string(::getpid()) + ".wav")).string();
  const std::vector<int16_t> file = Tone(800, 12000);
  ProcTest::WriteWav(path, 1, 1, 8000, 16, ProcTest::Pcm(file));
  std::atomic<int> ended{0};
  {
    FlowEndpoint player(SMediaEndpoint::PlayFile, SMediaEndpoint::RoleSource, [&](SMediaEndpoint* owner) {
      auto* b = new Media::SPlayFileAudioBuffer(owner, Tools::Utf8ToWide(path));
      b->SetPlayParameters(0, 0, 0, 1);  // play once
      return b;
    });
    player.AddPlaybackFilter(EngineTest::Notifier([&](const auto&, auto*) { ++ended; }), false);
    FlowEndpoint listener(SMediaEndpoint::Rtp, SMediaEndpoint::RoleSourceAndSink);
    for (auto* e : {&player, &listener}) ASSERT_TRUE(conference.AddEndpoint(e, false));
    ASSERT_TRUE(conference.LinkEndpoints(&player, &listener, 1));
    ASSERT_TRUE(listener.SetInputVolume(50, &player));
    std::vector<int16_t> heard;
    for (int f = 0; f < 5; ++f) {  // the last frame reaches the end: no signal by its kind, but heard
      int16_t frame[160];
      int count = 0;
      SSoundDescription d;
      ASSERT_TRUE(listener.TransmitFrame(frame, &count, &d, false));
      ASSERT_EQ(count, 160);
      heard.insert(heard.end(), frame, frame + 160);
    }
    for (size_t i = 0; i < heard.size(); ++i) ASSERT_NEAR(heard[i], file[i] / 2, 1) << i;
    EXPECT_EQ(ended.load(), 1);
    EXPECT_TRUE(listener.NextHeard(2).empty());  // played once
    for (auto* e : {&player, &listener}) conference.RemoveEndpoint(e);
  }
  std::filesystem::remove(path);
}

}  // namespace
