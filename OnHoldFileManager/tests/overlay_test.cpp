// Announcements over hold music: the music heard at the master level while the announcement plays and
// for the delay after it, then ramped back in 100 ms steps (without holding up other timers); the
// end notifications; replacement, removal and a missing file; the play parameters.
#include "HoldFixture.h"

#include "velklib/Timer.h"

#include <gtest/gtest.h>

HOLD_TEST_PROCESS()

namespace {

using namespace HoldTest;
using VkTCL::SMediaChannelInfo;
using VkTCL::STclCall;

constexpr double kMusicHz = 400, kAnnouncementHz = 1000;

// The overlay-finished notifier's calls: the played flag and when.
class EndWatch {
public:
  void OnEnd(int connection, int played) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back({connection, played, Clock::now()});
  }
  Tools::SNotifier Notifier() { return Tools::SNotifier(new OnEnd_SNotifier(this)); }
  VK_NOTIFIER(EndWatch, OnEnd);

  struct Call {
    int connection;
    int played;
    Clock::time_point when;
  };
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
  }
  bool WaitFor(size_t count, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Calls().size() < count) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

private:
  std::mutex lock;
  std::vector<Call> calls;
};

// One packet's share of a frequency, relative to `full`.
double Share(const Receiver::Packet& p, double hz, double full) {
  std::vector<int16_t> pcm;
  for (size_t i = 12; i < p.bytes.size(); ++i) pcm.push_back(int16_t(Codecs::ULawToLinear(p.bytes[i])));
  return pcm.empty() ? 0 : Amplitude(pcm.data(), pcm.size(), hz) / full;
}

double Db(double ratio) { return 20 * std::log10(std::max(ratio, 1e-6)); }

class OverlayTest : public HoldTest::HoldTest {
protected:
  void SetUp() override {
    HoldTest::HoldTest::SetUp();
    id = AddFile(MakeWav("music.wav", Tone(2000, kMusicHz, 8000)));
    announcement = Tools::ToWideString(MakeWav("announce.wav", Tone(600, kAnnouncementHz, 8000)));
  }
  void Hold(STclCall& leg, Receiver& phone) {
    SMediaChannelInfo local;
    ASSERT_EQ(manager->PlayHoldFile(id, &leg, phone.Offer(), local, false), 0);
    ASSERT_TRUE(phone.WaitFor(10));
  }
  int id = 0;
  std::wstring announcement;
};

// A test timer of 100 ms on the housekeeping thread beside the ramp: how late each expiry came.
class TickWatch {
public:
  TickWatch() {
    timer.SetUseThreadPool(false);
    timer.SetNotifier(Tools::SNotifier(new OnTick_SNotifier(this)));
    last = Clock::now();
    timer.StartPeriodic(Tools::STimeInterval(100));
  }
  ~TickWatch() { timer.Stop(true); }
  void OnTick() {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> guard(lock);
    lateness.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count() - 100);
    last = now;
  }
  VK_NOTIFIER(TickWatch, OnTick);
  // The share of expiries more than `ms` late.
  double LateShare(long ms) {
    std::lock_guard<std::mutex> guard(lock);
    if (lateness.empty()) return 1;
    return double(std::count_if(lateness.begin(), lateness.end(), [&](long l) { return l > ms; })) / lateness.size();
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return lateness.size();
  }

private:
  Tools::STimer timer;
  std::mutex lock;
  Clock::time_point last;
  std::vector<long> lateness;
};

// The packets that arrived between `from` and `to` after `at`, and the share of them that passes `test`.
// A loaded machine now and then delays a frame into silence, so the tests ask for nearly all of them.
struct Window {
  template <class Test>
  static double Share(const std::vector<Receiver::Packet>& packets, Clock::time_point at, int from, int to, Test test,
                      int* count = nullptr) {
    int in = 0, passed = 0;
    for (const auto& p : packets) {
      if (p.when < at + std::chrono::milliseconds(from) || p.when >= at + std::chrono::milliseconds(to)) continue;
      ++in;
      if (test(p)) ++passed;
    }
    if (count) *count = in;
    return in ? double(passed) / in : 0;
  }
  template <class Test>
  static double All(const std::vector<Receiver::Packet>& packets, Test test) {
    return packets.empty() ? 0 : Share(packets, packets.front().when, 0, 0x7FFFFFFF, test);
  }
};

TEST_F(OverlayTest, MusicDipsWhileTheAnnouncementPlaysAndRampsBackInSteps) {
  Receiver phone, equal;
  STclCall leg(nullptr, 0, 101), other(nullptr, 0, 102);
  Hold(leg, phone);
  Hold(other, equal);
  const double full = Share(phone.Packets().back(), kMusicHz, 1.0);
  ASSERT_GT(full, 7000);
  EndWatch end, endEqual;
  TickWatch ticks;
  const Clock::time_point added = Clock::now();
  ASSERT_EQ(manager->AddOverlaySrc(announcement, 0, 0, 0, 0, &leg, 20, 100), 0);
  // The master level equal to the normal one: nothing changes now, the restore dips from 0.
  ASSERT_EQ(manager->AddOverlaySrc(announcement, 0, 0, 0, 0, &other, 100, 100), 0);
  ASSERT_EQ(manager->SetOvlayFinNotif(&leg, end.Notifier()), 0);
  ASSERT_EQ(manager->SetOvlayFinNotif(&other, endEqual.Notifier()), 0);
  EXPECT_TRUE(capture.Contains("() change master volume from 100 to 20"));
  ASSERT_TRUE(end.WaitFor(1, 3000));
  ASSERT_TRUE(endEqual.WaitFor(1, 3000));
  const Clock::time_point ended = end.Calls().front().when, endedEqual = endEqual.Calls().front().when;
  EXPECT_EQ(end.Calls().front().played, 1);
  EXPECT_EQ(end.Calls().front().connection, 101);
  EXPECT_NEAR(std::chrono::duration_cast<std::chrono::milliseconds>(ended - added).count(), 600, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000 + 1600 + 500));
  EXPECT_LE(ticks.LateShare(10), 0.1) << "the ramp holds up no other timer (" << ticks.Count() << " expiries)";

  const auto packets = phone.Packets();
  auto music = [&](const Receiver::Packet& p) { return Share(p, kMusicHz, full); };
  auto near = [&](double ratio, double db) { return [&, ratio, db](const Receiver::Packet& p) {
    return std::abs(Db(music(p)) - Db(ratio)) <= db; }; };
  int count = 0;
  EXPECT_GE(Window::Share(packets, added, 100, 500,
                          [&](const Receiver::Packet& p) { return std::abs(Share(p, kAnnouncementHz, full) - 1) < 0.1; },
                          &count),
            0.9)
      << "the announcement at its level";
  EXPECT_GT(count, 15);
  // -14 dB is 20 %: while it plays and for the 2 s after.
  const int loweredMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(ended - added).count()) + 1900;
  EXPECT_GE(Window::Share(packets, added, 100, loweredMs, near(0.2, 1), &count), 0.9);
  EXPECT_GT(count, 100);
  // The ramp: 20 %, then 5 % more every 100 ms, 100 % after 1.6 s; halfway it is 60 %.
  const Clock::time_point rampStart = ended + std::chrono::milliseconds(2000);
  EXPECT_GE(Window::Share(packets, rampStart, 760, 840, near(0.6, 1.5), &count), 0.75);
  EXPECT_GE(count, 3);
  double previous = 0;
  int falls = 0;
  Window::Share(packets, rampStart, 0, 1700, [&](const Receiver::Packet& p) {
    const double now = music(p);
    if (now > 0.1 && now < previous - 0.03) ++falls;
    if (now > 0.1) previous = now;
    return true;
  });
  EXPECT_EQ(falls, 0) << "the ramp only rises";
  EXPECT_GE(Window::Share(packets, rampStart, 1800, 100000, near(1.0, 1), &count), 0.9) << "back at full";
  EXPECT_GT(count, 10);

  const auto equalPackets = equal.Packets();
  const int playedMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(endedEqual - added).count());
  EXPECT_GE(Window::Share(equalPackets, added, 100, playedMs + 1900, near(1.0, 1)), 0.9)
      << "master level 100: no dip while it plays";
  EXPECT_GE(Window::Share(equalPackets, endedEqual + std::chrono::milliseconds(2000), 20, 80,
                          [&](const Receiver::Packet& p) { return music(p) < 0.1; }),
            0.6)
      << "the restore starts at 0";
  manager->StopHoldFile(&leg);
  manager->StopHoldFile(&other);
  EXPECT_EQ(end.Calls().size(), 1u) << "one call per registration";
}

TEST_F(OverlayTest, TakenAwayBeforeItsEndNotifiesNotPlayed) {
  const std::wstring longOne = Tools::ToWideString(MakeWav("long.wav", Tone(5000, kAnnouncementHz, 8000)));
  enum Way { Remove, Stop, Suspend };
  for (const Way way : {Remove, Stop, Suspend}) {
    SCOPED_TRACE(way);
    Receiver phone;
    STclCall leg(nullptr, 0, 103);
    Hold(leg, phone);
    EndWatch end;
    ASSERT_EQ(manager->AddOverlaySrc(longOne, 0, 0, 0, 0, &leg, 20, 100), 0);
    ASSERT_EQ(manager->SetOvlayFinNotif(&leg, end.Notifier()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    switch (way) {
      case Remove:
        EXPECT_EQ(manager->RemoveOverlaySrc(&leg), 0);
        EXPECT_TRUE(capture.Contains(") removed overlay"));
        break;
      case Stop: manager->StopHoldFile(&leg); break;
      case Suspend: manager->SuspendHoldFile(&leg); break;
    }
    ASSERT_EQ(end.Calls().size(), 1u);
    EXPECT_EQ(end.Calls().front().played, 0);
    manager->StopHoldFile(&leg);
    EXPECT_EQ(end.Calls().size(), 1u);
  }
}

TEST_F(OverlayTest, RefusedAnnouncements) {
  Receiver phone;
  STclCall held(nullptr, 0, 104), notHeld(nullptr, 0, 105);
  Hold(held, phone);
  capture.Clear();
  EXPECT_EQ(manager->AddOverlaySrc(announcement, 0, 0, 0, 0, &notHeld, 20, 100), 1);
  EXPECT_EQ(manager->RemoveOverlaySrc(&notHeld), 1);
  EXPECT_EQ(manager->SetOvlayFinNotif(&notHeld, Tools::SNotifier()), 1);
  EXPECT_EQ(capture.Text().find("SOnHoldFileMgr::"), std::string::npos) << "not on hold: no trace";

  const std::string missing = (Folder() / "missing.wav").string();
  EXPECT_EQ(manager->AddOverlaySrc(Tools::ToWideString(missing), 0, 0, 0, 0, &held, 20, 100), 1);
  EXPECT_TRUE(capture.Contains("(" + missing + ") add overlay hold file -> err= Failure"));
  EXPECT_FALSE(capture.Contains("change master volume"));
  phone.Clear();
  ASSERT_TRUE(phone.WaitFor(10));
  EXPECT_GE(Window::All(phone.Packets(), [](const Receiver::Packet& p) { return std::abs(Db(Share(p, kMusicHz, 8000))) <= 1; }),
            0.8)
      << "the music stays at its level";
  manager->StopHoldFile(&held);
}

TEST_F(OverlayTest, ASecondAnnouncementReplacesTheFirstSilently) {
  Receiver phone;
  STclCall leg(nullptr, 0, 106);
  Hold(leg, phone);
  EndWatch end;
  const std::wstring longOne = Tools::ToWideString(MakeWav("long.wav", Tone(5000, kAnnouncementHz, 8000)));
  const std::wstring second = Tools::ToWideString(MakeWav("second.wav", Tone(400, 2000, 8000)));
  ASSERT_EQ(manager->AddOverlaySrc(longOne, 0, 0, 0, 0, &leg, 20, 100), 0);
  ASSERT_EQ(manager->SetOvlayFinNotif(&leg, end.Notifier()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(manager->AddOverlaySrc(second, 0, 0, 0, 1, &leg, 50, 100), 0);
  EXPECT_TRUE(end.Calls().empty()) << "replaced without a call";
  phone.Clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  bool heardSecond = false;
  for (const auto& p : phone.Packets()) {
    EXPECT_LT(Share(p, kAnnouncementHz, 8000), 0.05) << "the first announcement is gone";
    heardSecond = heardSecond || Share(p, 2000, 8000) > 0.9;
  }
  EXPECT_TRUE(heardSecond);
  ASSERT_TRUE(end.WaitFor(1, 2000)) << "the notifier stays for the new announcement";
  EXPECT_EQ(end.Calls().front().played, 1);
  // The new delay (1 + 2 s) and the new level: still lowered to 50 % 2.5 s after the end.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  phone.Clear();
  ASSERT_TRUE(phone.WaitFor(10));
  EXPECT_GE(Window::All(phone.Packets(), [](const Receiver::Packet& p) { return std::abs(Db(Share(p, kMusicHz, 8000)) - Db(0.5)) <= 1; }),
            0.8);
  manager->StopHoldFile(&leg);
}

TEST_F(OverlayTest, RemovalDuringTheDelayKeepsTheMusicLowered) {
  Receiver phone;
  STclCall leg(nullptr, 0, 107);
  Hold(leg, phone);
  EndWatch end;
  ASSERT_EQ(manager->AddOverlaySrc(announcement, 0, 0, 0, 0, &leg, 20, 100), 0);
  ASSERT_EQ(manager->SetOvlayFinNotif(&leg, end.Notifier()), 0);
  ASSERT_TRUE(end.WaitFor(1, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(manager->RemoveOverlaySrc(&leg), 0);
  EXPECT_EQ(end.Calls().size(), 1u) << "already told";
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // past the delay and the ramp
  phone.Clear();
  ASSERT_TRUE(phone.WaitFor(5));
  EXPECT_GE(Window::All(phone.Packets(), [](const Receiver::Packet& p) { return std::abs(Db(Share(p, kMusicHz, 8000)) + 14) <= 1; }),
            0.9);
  manager->StopHoldFile(&leg);
}

// Repetitions, the pause between plays and the start offset reach the announcement's play channel:
// each announcement of one second ends when they say.
TEST_F(OverlayTest, PlayParametersSetWhenTheAnnouncementEnds) {
  struct Case {
    int fileMs, start, repetitions, pause, endsAfterMs;
  };
  const Case cases[] = {{1000, 0, 0, 0, 1000}, {1000, 0, 1, 1, 3000}, {3000, 2, 0, 0, 1000}};
  std::vector<std::unique_ptr<Receiver>> phones;
  std::vector<std::unique_ptr<STclCall>> legs;
  std::vector<std::unique_ptr<EndWatch>> ends;
  std::vector<Clock::time_point> starts;
  for (const Case& c : cases) {
    phones.push_back(std::make_unique<Receiver>());
    legs.push_back(std::make_unique<STclCall>(nullptr, 0, 110 + int(legs.size())));
    ends.push_back(std::make_unique<EndWatch>());
    Hold(*legs.back(), *phones.back());
    const std::wstring file =
        Tools::ToWideString(MakeWav("a" + std::to_string(legs.size()) + ".wav", Tone(c.fileMs, kAnnouncementHz, 8000)));
    starts.push_back(Clock::now());
    ASSERT_EQ(manager->AddOverlaySrc(file, c.start, c.repetitions, c.pause, 0, legs.back().get(), 20, 100), 0);
    ASSERT_EQ(manager->SetOvlayFinNotif(legs.back().get(), ends.back()->Notifier()), 0);
  }
  for (size_t i = 0; i < ends.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ends[i]->WaitFor(1, 5000));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ends[i]->Calls().front().when - starts[i]).count();
    EXPECT_NEAR(took, cases[i].endsAfterMs, 300);
  }
  for (auto& leg : legs) manager->StopHoldFile(leg.get());
}

}  // namespace
