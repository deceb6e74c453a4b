// The media conference: membership, links in each direction, endpoints in several conferences, the
// clock endpoint, and link changes while frames flow.
#include "media/engine/EngineTrace.h"

#include "EngineDoubles.h"
#include "ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

using namespace EngineTest;
using Media::SMediaConference;
using Media::SMediaEndpoint;

namespace {

ThreadTest::TestProcess* g_process = nullptr;
const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(g_process, [] { Tools::TraceInit(); }));

class ConferenceTest : public ThreadTest::ModuleTraceTest {
protected:
  ConferenceTest() : ModuleTraceTest(Media::ControlTraceModule) {}
};

std::vector<SMediaEndpoint*> Sources(SMediaEndpoint& e) {
  Tools::SWaitAndSignal guard(e.SourceListMutex());
  return e.SourceList();
}

TEST_F(ConferenceTest, MembershipAndItsRefusals) {
  SMediaConference conference(0);
  SMediaConference other(0);
  EXPECT_EQ(other.GetId(), conference.GetId() + 1);
  TestEndpoint a, b;
  EXPECT_FALSE(conference.LinkEndpoints(&a, &b, 1));
  EXPECT_TRUE(capture.Contains("Forgot to AddEndpoint before LinkEndpoints!  rSource=(SRtpEndpoint"));
  EXPECT_FALSE(conference.AddEndpoint(nullptr, false));
  EXPECT_TRUE(capture.Contains("rEndpoint seems to be invalid! (0x00000000)"));
  EXPECT_TRUE(conference.AddEndpoint(&a, false));
  EXPECT_FALSE(conference.AddEndpoint(&a, false));  // once only
  EXPECT_EQ(conference.MemberCount(), 1u);
  EXPECT_TRUE(capture.Contains("was already in conference="));
  EXPECT_FALSE(conference.LinkEndpoints(&a, &b, 1));
  EXPECT_TRUE(capture.Contains("rDest=(SRtpEndpoint"));
  EXPECT_FALSE(conference.LinkEndpoints(&a, nullptr, 1));
  EXPECT_FALSE(conference.RemoveEndpoint(&b));
  EXPECT_TRUE(capture.Contains("is NOT a member of conference="));
  EXPECT_FALSE(conference.UnlinkEndpoints(&a, &b, 0));
  EXPECT_TRUE(conference.AddEndpoint(&b, false));
  EXPECT_TRUE(conference.LinkEndpoints(&a, &b, 7));  // no such direction: nothing changes
  EXPECT_TRUE(Sources(a).empty());
  EXPECT_TRUE(Sources(b).empty());
  EXPECT_FALSE(conference.CheckForIsdnT38Connection(&a, &b, true));
  EXPECT_TRUE(conference.RemoveEndpoint(&a));
  EXPECT_TRUE(conference.RemoveEndpoint(&b));
  EXPECT_EQ(conference.MemberCount(), 0u);
  EXPECT_TRUE(a.ConferenceSet().empty());
}

TEST_F(ConferenceTest, LinksByDirection) {
  struct { int direction; bool aHearsB, bHearsA; } table[] = {{0, true, true}, {1, false, true}, {2, true, false}};
  for (auto row : table) {
    SMediaConference conference(0);
    TestEndpoint a, b;
    a.MakeChannel(SMediaEndpoint::DirTransmitter);
    b.MakeChannel(SMediaEndpoint::DirTransmitter);
    conference.AddEndpoint(&a, false);
    conference.AddEndpoint(&b, false);
    ASSERT_TRUE(conference.LinkEndpoints(&a, &b, row.direction));
    ASSERT_TRUE(conference.LinkEndpoints(&a, &b, row.direction));  // twice: one entry
    EXPECT_EQ(Sources(a), row.aHearsB ? std::vector<SMediaEndpoint*>{&b} : std::vector<SMediaEndpoint*>{});
    EXPECT_EQ(Sources(b), row.bHearsA ? std::vector<SMediaEndpoint*>{&a} : std::vector<SMediaEndpoint*>{});
    // Hearing means the other's buffer is an input of the listener's processing.
    EXPECT_EQ(a.stand->HasInput(b.buffer.get()), row.aHearsB);
    EXPECT_EQ(b.stand->HasInput(a.buffer.get()), row.bHearsA);
    ASSERT_TRUE(conference.UnlinkEndpoints(&a, &b, 0));
    EXPECT_TRUE(Sources(a).empty());
    EXPECT_TRUE(Sources(b).empty());
    EXPECT_EQ(a.stand->InputCount() + b.stand->InputCount(), 0u);
    conference.RemoveEndpoint(&a);
    conference.RemoveEndpoint(&b);
  }
}

TEST_F(ConferenceTest, AutomaticLinkAndASharedSourceInTwoConferences) {
  // The hold-music arrangement: one play endpoint in each listener's own conference.
  TestEndpoint play(SMediaEndpoint::PlayFile, SMediaEndpoint::RoleSource);
  TestEndpoint first, second;
  first.MakeChannel(SMediaEndpoint::DirTransmitter);
  second.MakeChannel(SMediaEndpoint::DirTransmitter);
  SMediaConference one(0), two(0);
  one.AddEndpoint(&play, true);
  one.AddEndpoint(&first, true);
  two.AddEndpoint(&play, true);
  two.AddEndpoint(&second, true);
  EXPECT_EQ(play.ConferenceSet().size(), 2u);
  EXPECT_EQ(Sources(first), std::vector<SMediaEndpoint*>{&play});
  EXPECT_EQ(Sources(play), (std::vector<SMediaEndpoint*>{&first, &second}));
  EXPECT_TRUE(first.stand->HasInput(play.buffer.get()));
  EXPECT_TRUE(second.stand->HasInput(play.buffer.get()));
  EXPECT_EQ(play.stand->InputCount(), 0u);  // a source only: it mixes nothing

  // Leaving the first conference keeps the second's links.
  EXPECT_TRUE(one.RemoveEndpoint(&play));
  EXPECT_EQ(Sources(play), std::vector<SMediaEndpoint*>{&second});
  EXPECT_TRUE(Sources(first).empty());
  EXPECT_FALSE(first.stand->HasInput(play.buffer.get()));
  EXPECT_TRUE(second.stand->HasInput(play.buffer.get()));
  EXPECT_EQ(play.ConferenceSet(), std::set<uint32_t>{two.GetId()});
  std::ostringstream printed;
  two.PrintOn(printed);
  EXPECT_NE(printed.str().find("SourceEndpoints (Id of endpoints): " + std::to_string(second.GetId()) + " "),
            std::string::npos);
  two.RemoveEndpoint(&play);
  two.RemoveEndpoint(&second);
  one.RemoveEndpoint(&first);
}

// A clock of kind 7 for the tests: a receiver that delivers silent frames every 20 ms.
struct TestClock : TestEndpoint {
  TestClock(int trace) : TestEndpoint(SMediaEndpoint::DummySignalling, SMediaEndpoint::RoleSource, trace) { ++alive; }
  ~TestClock() override { --alive; }
  static inline std::atomic<int> alive{0};
};

TEST_F(ConferenceTest, ClockEndpoint) {
  SMediaConference::RegisterClockEndpoint({});
  {
    SMediaConference conference(0);
    EXPECT_FALSE(conference.StartDummySignalling());
    EXPECT_FALSE(conference.StartDummySignalling());
    EXPECT_EQ(capture.Count("the clock endpoint is not registered"), 1u);
    EXPECT_TRUE(conference.StopDummySignalling());
  }
  SMediaConference::SClockEndpointMaker maker;
  maker.create = [](int trace) -> SMediaEndpoint* { return new TestClock(trace); };
  maker.createChannel = [](SMediaEndpoint* clock, const Media::SAudioDataFormat&, int direction) {
    TestChannel* c = static_cast<TestClock*>(clock)->MakeChannel(direction, 0);
    return c != nullptr;
  };
  SMediaConference::RegisterClockEndpoint(maker);
  {
    SMediaConference conference(5);
    TestEndpoint caller;
    caller.MakeChannel(SMediaEndpoint::DirTransmitter);
    ASSERT_TRUE(conference.StartDummySignalling());
    ASSERT_TRUE(conference.StartDummySignalling());
    EXPECT_EQ(TestClock::alive.load(), 1);
    SMediaEndpoint* clock = conference.GetClockEndpoint();
    ASSERT_NE(clock, nullptr);
    EXPECT_TRUE(clock->IsActive());
    EXPECT_TRUE(clock->GetReceiverChannel()->IsRunning());
    conference.AddEndpoint(&caller, true);  // hears the clock
    EXPECT_TRUE(caller.HasSignallingSource());
    EXPECT_TRUE(ThreadTest::WaitUntil([&] { return static_cast<TestClock*>(clock)->stand->received.load() > 2; }));
    conference.RemoveEndpoint(&caller);
  }  // the destructor stops and deletes the clock
  EXPECT_EQ(TestClock::alive.load(), 0);
  SMediaConference::RegisterClockEndpoint({});
}

TEST_F(ConferenceTest, FramesFlowAndLinksChangeUnderLoad) {
  // Four talkers, each with a receiver feeding its buffer and a transmitter mixing what it hears.
  constexpr int kTalkers = 4;
  std::vector<std::unique_ptr<TestEndpoint>> talkers;
  SMediaConference conference(0);
  for (int i = 0; i < kTalkers; ++i) {
    talkers.push_back(std::make_unique<TestEndpoint>());
    TestEndpoint& t = *talkers.back();
    t.MakeChannel(SMediaEndpoint::DirReceiver, int16_t(100 * (i + 1)))->pace = 2;
    t.MakeChannel(SMediaEndpoint::DirTransmitter)->pace = 2;
    conference.AddEndpoint(&t, false);
    ASSERT_TRUE(t.Activate());
    ASSERT_TRUE(t.StartChannel(SMediaEndpoint::DirBoth));
  }
  // Talker 0 hears talker 1: its mix carries 200.
  ASSERT_TRUE(conference.LinkEndpoints(talkers[1].get(), talkers[0].get(), 1));
  auto* tx0 = static_cast<TestChannel*>(talkers[0]->GetTransmitterChannel());
  EXPECT_TRUE(ThreadTest::WaitUntil([&] { return tx0->lastSample.load() == 200; }));

  std::mt19937 random(7);
  for (int step = 0; step < 300; ++step) {
    SMediaEndpoint* s = talkers[random() % kTalkers].get();
    SMediaEndpoint* d = talkers[random() % kTalkers].get();
    const int direction = static_cast<int>(random() % 3);
    if (random() % 2)
      conference.LinkEndpoints(s, d, direction);
    else
      conference.UnlinkEndpoints(s, d, direction);
    if (step % 50 == 0) {  // a member leaves and comes back with automatic links
      conference.RemoveEndpoint(s);
      conference.AddEndpoint(s, true);
    }
  }
  // Every member's stand-in has carried frames both ways; on a loaded machine the 300 changes can be
  // over before a member's first frame, so its frames are waited for.
  for (auto& t : talkers) {
    EXPECT_TRUE(ThreadTest::WaitUntil([&] { return t->stand->received.load() > 0; }));
    EXPECT_TRUE(ThreadTest::WaitUntil([&] { return t->stand->transmitted.load() > 0; }));
  }
  for (auto& t : talkers) t->StopChannel(SMediaEndpoint::DirBoth);
  for (auto& t : talkers) conference.RemoveEndpoint(t.get());
  for (auto& t : talkers) EXPECT_EQ(t->stand->InputCount(), 0u);
}

}  // namespace
