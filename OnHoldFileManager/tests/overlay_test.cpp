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
  // How late the expiries typically came: the median, which a timer thread held up by a ramp would
  // push to some 100 ms, while a loaded machine's odd delay leaves it alone.
  long MedianLateness() {
    std::lock_guard<std::mutex> guard(lock);
    if (lateness.empty()) return 1000;
    std::vector<long> sorted = lateness;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
  long Worst() {
    std::lock_guard<std::mutex> guard(lock);
    return lateness.empty() ? 0 : *std::max_element(lateness.begin(), lateness.end());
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

// The music's level in the packets from `from` on, in steps of 5 % (what the ramp sets), as runs of
// equal levels: a lone packet between two equal runs, or a lone silent one (a frame a loaded machine
// delayed into silence), is left out.
struct Plateau {
  int level;
  int packets;
};
std::vector<Plateau> Plateaus(const std::vector<Receiver::Packet>& packets, Clock::time_point from, double full) {
  std::vector<int> levels;
  for (const auto& p : packets)
    if (p.when >= from) levels.push_back(int(std::lround(Share(p, kMusicHz, full) * 20)) * 5);
  std::vector<Plateau> runs;
  for (size_t i = 0; i < levels.size(); ++i) {
    const bool lone = i > 0 && i + 1 < levels.size() && levels[i] != levels[i - 1] && levels[i] != levels[i + 1] &&
                      (levels[i - 1] == levels[i + 1] || levels[i] == 0);
    if (lone) continue;
    if (!runs.empty() && runs.back().level == levels[i])
      ++runs.back().packets;
    else
      runs.push_back({levels[i], 1});
  }
  return runs;
}

std::string Print(const std::vector<Plateau>& runs) {
  std::string text;
  for (const Plateau& r : runs) text += std::to_string(r.level) + "x" + std::to_string(r.packets) + " ";
  return text;
}

// From run `at` on, which starts the ramp at `first` %: the levels rise by 5 % a run up to 100 %, each
// run about 100 ms (five packets) long. A loaded machine may stall the frames for the length of a step,
// so a step may go unseen now and then, never a fall.
void ExpectRamp(const std::vector<Plateau>& runs, size_t at, int first) {
  ASSERT_LT(at, runs.size()) << Print(runs);
  EXPECT_LE(runs[at].level, first + 5) << Print(runs);
  std::vector<int> lengths;
  int previous = runs[at].level - 5, steps = 0;
  for (; at < runs.size() && runs[at].level < 100; ++at, ++steps) {
    EXPECT_GT(runs[at].level, previous) << Print(runs);
    EXPECT_LE(runs[at].level, previous + 10) << Print(runs);
    previous = runs[at].level;
    lengths.push_back(runs[at].packets);
  }
  ASSERT_LT(at, runs.size()) << "back at full: " << Print(runs);
  EXPECT_GE(steps, (100 - first) / 5 - 2) << Print(runs);
  std::sort(lengths.begin(), lengths.end());
  EXPECT_NEAR(lengths[lengths.size() / 2], 5, 1) << "100 ms a step: " << Print(runs);
}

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
  ASSERT_TRUE(end.WaitFor(1, 5000));
  ASSERT_TRUE(endEqual.WaitFor(1, 5000));
  EXPECT_EQ(end.Calls().front().played, 1);
  EXPECT_EQ(end.Calls().front().connection, 101);
  // The delay of 2 s, the ramp of 1.6 s, and a little more.
  ASSERT_TRUE(ThreadTest::WaitUntil([&] { return Plateaus(phone.Packets(), added, full).back().level == 100; }, 15));
  ASSERT_TRUE(ThreadTest::WaitUntil([&] { return Plateaus(equal.Packets(), added, full).back().level == 100; }, 15));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(ticks.MedianLateness(), 10) << "the ramp holds up no other timer (worst " << ticks.Worst() << " ms)";

  const auto packets = phone.Packets();
  const Clock::time_point ended = end.Calls().front().when;
  int announced = 0, afterEnd = 0, loweredAfterEnd = 0;
  for (const auto& p : packets) {
    if (p.when < added) continue;
    announced += Share(p, kAnnouncementHz, full) > 0.9;
    // -14 dB is 20 %: the 2 s after the end (less what a late restore step may take).
    if (p.when >= ended && p.when < ended + std::chrono::milliseconds(1900)) {
      ++afterEnd;
      loweredAfterEnd += std::abs(Db(Share(p, kMusicHz, full)) + 14) <= 1;
    }
  }
  EXPECT_NEAR(announced, 30, 3) << "the 600 ms announcement at its own level";
  EXPECT_GE(loweredAfterEnd, afterEnd * 9 / 10) << afterEnd;
  EXPECT_GT(afterEnd, 50);
  // Lowered while it plays and after (the frames mixed before the change aside), then the ramp.
  const std::vector<Plateau> runs = Plateaus(packets, added, full);
  size_t lowered = 0;
  while (lowered < runs.size() && runs[lowered].level != 20) ++lowered;
  ASSERT_LT(lowered, runs.size()) << Print(runs);
  EXPECT_LE(lowered, 1u) << Print(runs);
  EXPECT_GE(runs[lowered].packets, 30 + 90) << Print(runs);
  ExpectRamp(runs, lowered + 1, 25);

  const std::vector<Plateau> equalRuns = Plateaus(equal.Packets(), added, full);
  ASSERT_GE(equalRuns.size(), 2u) << Print(equalRuns);
  EXPECT_EQ(equalRuns[0].level, 100) << "master level 100: no dip while it plays: " << Print(equalRuns);
  EXPECT_GE(equalRuns[0].packets, 30 + 90);
  ExpectRamp(equalRuns, 1, 0);  // the restore starts from the lowered level it never had: 0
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
  // Packets sent before the replacement may still arrive on a loaded machine: from the first packet
  // of the second announcement on, the first one is never heard again.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  bool heardSecond = false;
  for (const auto& p : phone.Packets()) {
    heardSecond = heardSecond || Share(p, 2000, 8000) > 0.9;
    if (heardSecond) {
      EXPECT_LT(Share(p, kAnnouncementHz, 8000), 0.05) << "the first announcement is gone";
    }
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
// counted in the packets that carry it, 50 a second.
TEST_F(OverlayTest, PlayParametersShapeWhatTheHeldPartyHears) {
  struct Case {
    int fileMs, start, repetitions, pause;
    int tonePackets;  // with the announcement
    int gapPackets;   // between its first and its last, without it
  };
  const Case cases[] = {{1000, 0, 0, 0, 50, 0}, {1000, 0, 1, 1, 100, 50}, {3000, 2, 0, 0, 50, 0}};
  std::vector<std::unique_ptr<Receiver>> phones;
  std::vector<std::unique_ptr<STclCall>> legs;
  std::vector<std::unique_ptr<EndWatch>> ends;
  for (const Case& c : cases) {
    phones.push_back(std::make_unique<Receiver>());
    legs.push_back(std::make_unique<STclCall>(nullptr, 0, 110 + int(legs.size())));
    ends.push_back(std::make_unique<EndWatch>());
    Hold(*legs.back(), *phones.back());
    const std::wstring file =
        Tools::ToWideString(MakeWav("a" + std::to_string(legs.size()) + ".wav", Tone(c.fileMs, kAnnouncementHz, 8000)));
    phones.back()->Clear();
    ASSERT_EQ(manager->AddOverlaySrc(file, c.start, c.repetitions, c.pause, 0, legs.back().get(), 20, 100), 0);
    ASSERT_EQ(manager->SetOvlayFinNotif(legs.back().get(), ends.back()->Notifier()), 0);
  }
  for (size_t i = 0; i < ends.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ends[i]->WaitFor(1, 10000));
    EXPECT_EQ(ends[i]->Calls().front().played, 1);
    std::vector<bool> tone;
    for (const auto& p : phones[i]->Packets())
      if (p.when <= ends[i]->Calls().front().when) tone.push_back(Share(p, kAnnouncementHz, 8000) > 0.5);
    const auto first = std::find(tone.begin(), tone.end(), true);
    const auto last = std::find(tone.rbegin(), tone.rend(), true).base();
    ASSERT_TRUE(first < last);
    const long with = std::count(first, last, true), without = std::count(first, last, false);
    EXPECT_NEAR(with, cases[i].tonePackets, 3);
    EXPECT_NEAR(without, cases[i].gapPackets, 3);
  }
  for (auto& leg : legs) manager->StopHoldFile(leg.get());
}

}  // namespace
