// The links of the audio processing: double adds, double outputs, refused arguments, the choice of
// the input that wakes a record-file endpoint, and link changes while both cycles run.
#include "../engine/EngineDoubles.h"
#include "ProcTestSupport.h"
#include "ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace ProcTest;
using EngineTest::Notifier;

namespace {

ThreadTest::TestProcess* g_process = nullptr;
const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(g_process, [] { Tools::TraceInit(); }));

class LinksTest : public ThreadTest::ModuleTraceTest {
protected:
  LinksTest() : ModuleTraceTest(Media::ProcessingTraceModule) {}
};

TEST_F(LinksTest, DoubleAddsAndRefusals) {
  Owner owner(SMediaEndpoint::Rtp);
  ScriptBuffer in(&owner), out1(nullptr), out2(nullptr), stranger(&owner);
  ProcEndpoint ep(SMediaEndpoint::Rtp);
  const Media::SAudioDataFormat format;

  EXPECT_TRUE(ep.Add(&in));
  EXPECT_TRUE(ep.Add(&in));
  EXPECT_TRUE(capture.Contains(" already done (additional call is ok)"));
  EXPECT_EQ(in.attached, 1);
  EXPECT_EQ(ep.proc->InputCount(), 1);

  EXPECT_TRUE(ep.Add(&out1, 1));
  EXPECT_TRUE(ep.Add(&out2, 1));
  EXPECT_TRUE(capture.Contains(" AddBuffer: Writer already exists"));
  EXPECT_TRUE(out1.writer);
  EXPECT_FALSE(out2.writer);
  EXPECT_EQ(ep.proc->Output(), &out1);

  EXPECT_FALSE(ep.proc->AddBuffer(nullptr, 0, 0, format));
  EXPECT_TRUE(capture.Contains(" Tried to add NULL-buffer with AddBuffer"));
  EXPECT_FALSE(ep.proc->AddBuffer(&stranger, 0, 2, format));  // no such role
  EXPECT_TRUE(ep.proc->AddBuffer(&stranger, 1, 0, format));   // reserved argument: nothing done
  EXPECT_EQ(stranger.attached, 0);
  EXPECT_FALSE(ep.proc->RemoveBuffer(&stranger));
  EXPECT_FALSE(ep.proc->RemoveBuffer(nullptr));
  EXPECT_FALSE(ep.proc->SetInputVolume(50, &stranger));
  EXPECT_TRUE(capture.Contains("Buffer is not a input buffer"));
  EXPECT_FALSE(ep.proc->SetInputVolume(50, nullptr));
  EXPECT_FALSE(ep.proc->SelectSignaller(true));  // RTP endpoints choose no signaller
  EXPECT_FALSE(ep.proc->ResetSignaller(true));

  EXPECT_TRUE(ep.proc->RemoveBuffer(&in));
  EXPECT_EQ(ep.proc->InputCount(), 0);
  EXPECT_TRUE(in.signals.empty());
  EXPECT_FALSE(ep.proc->RemoveBuffer(&in));
}

TEST_F(LinksTest, RecordFileFollowsItsPreferredSignaller) {
  Owner wave(SMediaEndpoint::Wave), rtp(SMediaEndpoint::Rtp);
  ProcEndpoint clock(SMediaEndpoint::DummySignalling);
  ScriptBuffer fromWave(&wave), fromClock(&clock), fromRtp(&rtp);
  ProcEndpoint rec(SMediaEndpoint::RecordFile);
  Tools::SSyncPointAck* own = &rec.NewDataSyncPoint();

  ASSERT_TRUE(rec.Add(&fromRtp));
  EXPECT_EQ(fromRtp.SignalOf(), own);  // the only input
  ASSERT_TRUE(rec.Add(&fromWave));
  EXPECT_EQ(fromWave.SignalOf(), own);  // a clock-driven source before the first
  EXPECT_EQ(fromRtp.SignalOf(), nullptr);
  ASSERT_TRUE(rec.Add(&fromClock));
  ASSERT_TRUE(rec.SetSignaller(&clock));
  EXPECT_EQ(fromClock.SignalOf(), own);
  EXPECT_EQ(fromWave.SignalOf(), nullptr);
  EXPECT_EQ(fromRtp.SignalOf(), nullptr);

  ASSERT_TRUE(rec.proc->RemoveBuffer(&fromClock));
  EXPECT_EQ(fromWave.SignalOf(), own);
  ASSERT_TRUE(rec.proc->RemoveBuffer(&fromWave));
  EXPECT_EQ(fromRtp.SignalOf(), own);
  EXPECT_TRUE(rec.proc->ResetSignaller(true));
  EXPECT_EQ(fromRtp.SignalOf(), nullptr);
}

// A transmit-side filter whose notifier unlinks the source it heard, on the transmit thread itself.
TEST_F(LinksTest, NotifierOfTheTransmitCycleMayUnlink) {
  Owner owner(SMediaEndpoint::Rtp);
  ScriptBuffer in(&owner, 0, SSoundDescription::ZeroSilence);
  ProcEndpoint ep(SMediaEndpoint::Rtp);
  ASSERT_TRUE(ep.Add(&in));
  bool removed = false;
  ep.AddSilenceFilter(20, Notifier([&](const auto&, auto*) { removed = ep.proc->RemoveBuffer(&in); }),
                      SMediaEndpoint::DirTransmitter, false);
  ep.proc->Activate();
  int16_t frame[160];
  int count = 0;
  SSoundDescription d;
  EXPECT_TRUE(ep.proc->TransmitOnce(frame, &count, &d, false));
  EXPECT_TRUE(removed);
  EXPECT_EQ(ep.proc->InputCount(), 0);
}

// Links come and go while the source receives and the listener transmits; no buffer may go while a
// transmit cycle reads it (the sanitizers watch), and nothing may deadlock.
TEST_F(LinksTest, LinkChangesDuringFrameFlow) {
  Tools::TraceSetModuleLevel(Tools::TraceError, Media::ProcessingTraceModule());
  ProcEndpoint source(SMediaEndpoint::PlayFile);
  ProcEndpoint listener(SMediaEndpoint::Rtp);
  ASSERT_TRUE(source.Add(source.buffer.get(), 1));
  source.proc->Activate();
  listener.proc->Activate();
  std::atomic<bool> stop{false};
  std::atomic<int> received{0}, transmitted{0};
  std::thread rx([&] {
    int16_t frame[160];
    std::fill(frame, frame + 160, int16_t(3000));
    for (uint32_t ts = 0; !stop; ts += 20) {
      if (source.proc->ReceiveOnce(frame, 160, ts, SSoundDescription::NoSilence)) ++received;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread tx([&] {
    int16_t frame[160];
    while (!stop) {
      int count = 0;
      SSoundDescription d;
      if (listener.proc->TransmitOnce(frame, &count, &d, false)) ++transmitted;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const Media::SAudioDataFormat format;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(listener.proc->AddBuffer(source.buffer.get(), 0, 0, format));
    if (i % 3 == 0) listener.proc->SetInputVolume(50, source.buffer.get());
    ASSERT_TRUE(listener.proc->RemoveBuffer(source.buffer.get()));
    if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  rx.join();
  tx.join();
  EXPECT_GT(received.load(), 0);
  EXPECT_GT(transmitted.load(), 0);
  EXPECT_EQ(listener.proc->InputCount(), 0);
}

}  // namespace
