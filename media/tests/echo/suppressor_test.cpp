#include "media/echo/EchoSuppressor.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "EchoSim.h"
#include "media/MediaTrace.h"
#include "velklib/Trace.h"

using namespace Media;

TEST(EchoSuppressor, SpeechEchoScenarios) {
  ASSERT_FALSE(EchoSim::FarSpeech().empty()) << "espeak-ng and sox make the test speech";
  ASSERT_FALSE(EchoSim::NearSpeech().empty());
  // Six of the twelve delay and ERL combinations keep the program short; every delay and every ERL
  // appears at least once.
  struct { int delayMs; double erl; } rows[] = {{20, 6}, {20, 20}, {50, 10}, {100, 6}, {100, 20}, {200, 10}};
  for (const auto& row : rows) {
    const int delayMs = row.delayMs;
    const double erl = row.erl;
    EchoSim::Config c;
    c.delayMs = delayMs;
    c.erlDb = erl;
    const EchoSim::Result r = EchoSim::Run(c, EchoSim::FarSpeech(), EchoSim::NearSpeech());
    const std::string where = std::to_string(delayMs) + " ms, ERL " + std::to_string(int(erl)) + " dB";
    std::printf("%s: delay %d confirmed after %d ms, attenuation %.1f dB, double-talk loss %.1f dB over %d frames, noise %.1f dB\n",
                where.c_str(), r.delayFound, r.confirmedAfterMs, r.attenuationDb, r.doubleTalkLossDb, r.doubleTalkFrames, r.comfortNoiseDb);
    EXPECT_GE(r.confirmedAfterMs, 0) << where;
    EXPECT_LE(r.confirmedAfterMs, 3000) << where;
    EXPECT_NEAR(r.delayFound, delayMs * 8, 16) << where;
    // At ERL 20 the echo stands only about 20 dB above the -60 dBFS background, and the output
    // of a suppressed frame is comfort noise at that background: the attenuation a listener can
    // get is bounded by that distance.
    EXPECT_GE(r.attenuationDb, erl >= 20 ? 17 : 20) << where;
    // The gate halves its loss factor at every quick break-in (J equal to its floor), so the near
    // voice loses up to about 3 dB, a little more at a short bulk delay where break-ins come fastest.
    EXPECT_LE(r.doubleTalkLossDb, delayMs < 50 ? 4 : 3.5) << where;
    EXPECT_NEAR(r.comfortNoiseDb, 0, 3) << where;
  }
}

namespace {
struct Es {
  std::unique_ptr<ESInstance> es = std::make_unique<ESInstance>();
  explicit Es(int mode) { ESinit(es.get(), 0x40000007, 160, mode); }
  ESInstance* operator->() { return es.get(); }
  ESInstance* get() { return es.get(); }
};
}  // namespace

TEST(EchoSuppressor, ModeFlags) {
  Es es(EsModeOn | EsModeOnWhenConfirmed | EsModeOffWhenGone);
  EXPECT_TRUE(es->active);
  EXPECT_TRUE(es->switchOnWhenConfirmed);
  EXPECT_TRUE(es->switchOffWhenGone);
  EXPECT_EQ(es->status, EsSwitchedOn);
  EXPECT_EQ(ESsetMode(es.get(), EsModeOff), 1);  // clears the three flags, keeps the status
  EXPECT_FALSE(es->active || es->switchOnWhenConfirmed || es->switchOffWhenGone);
  EXPECT_EQ(es->status, EsSwitchedOn);
  ESsetMode(es.get(), 0);
  EXPECT_EQ(es->status, EsSwitchedOff);
}

TEST(EchoSuppressor, ReceiveBeforeAnyReferenceChangesNothing) {
  Es es(EsModeOn);
  std::vector<int16_t> block(160, 1000);
  EXPECT_EQ(ESpassRx(es.get(), block.data(), 160), 0);
  EXPECT_EQ(block, std::vector<int16_t>(160, 1000));
  EXPECT_FALSE(es->synced);
  // The first call after a reference synchronises and reports the current mode.
  std::vector<int16_t> tx(160, 0);
  ESpassTx(es.get(), tx.data(), 160);
  EXPECT_EQ(ESpassRx(es.get(), block.data(), 160), EsSwitchedOn);
  EXPECT_TRUE(es->synced);
  EXPECT_EQ(ESpassRx(es.get(), block.data(), 0), 0);
  EXPECT_EQ(ESpassRx(es.get(), nullptr, 160), 0);
}

TEST(EchoSuppressor, SwitchesOnWhenConfirmedAndOffWhenTheEchoIsGone) {
  ASSERT_FALSE(EchoSim::FarSpeech().empty());
  std::ostringstream sink;
  Tools::TraceInit();
  Tools::TraceSetStream(&sink);
  ASSERT_NE(EchoTraceModule(), 0u);
  Tools::TraceSetModuleLevel(4, EchoTraceModule());
  Es es(EsModeOnWhenConfirmed | EsModeOffWhenGone);
  const auto& far = EchoSim::FarSpeech();
  const auto echo = EchoSim::Echo(far, EchoSim::MakePath(400, 10));
  int events = 0, confirmedAt = -1, goneAt = -1;
  std::vector<int16_t> tx(160), rx(160);
  for (size_t at = 0; at + 160 <= far.size(); at += 160) {
    std::copy(&far[at], &far[at + 160], tx.begin());
    // The echo path breaks after 5 s: the far end keeps talking, nothing comes back.
    for (int i = 0; i < 160; ++i) rx[size_t(i)] = at < 40000 ? EchoSim::Clip(echo[at + size_t(i)]) : 0;
    ESpassTx(es.get(), tx.data(), 160);
    const int f = ESpassRx(es.get(), rx.data(), 160);
    events |= f;
    if ((f & EsEchoConfirmed) && confirmedAt < 0) confirmedAt = int(at);
    if ((f & EsEchoDisappeared) && goneAt < 0) goneAt = int(at);
  }
  EXPECT_EQ(events & (EsEchoConfirmed | EsSwitchedOn | EsEchoDisappeared | EsSwitchedOff),
            EsEchoConfirmed | EsSwitchedOn | EsEchoDisappeared | EsSwitchedOff);
  EXPECT_GE(confirmedAt, 0);
  EXPECT_GT(goneAt, 40000);  // 16000 samples of far speech without a detection
  EXPECT_FALSE(es->active);
  EXPECT_EQ(es->status & (EsEchoConfirmed | EsEchoDisappeared), EsEchoDisappeared);
  Tools::TraceSetModuleLevel(2, EchoTraceModule());
  Tools::TraceSetStream(nullptr);
  // The lines of the echo module carry the name "EC"; the confirmation is told once.
  const std::string trace = sink.str();
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = trace.find(text); at != std::string::npos; at = trace.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("ES. Initial sync.           sam: "), 1u) << trace;
  EXPECT_EQ(count("ES. Echo is confirmed.     sam: "), 1u);
  EXPECT_EQ(count("ES. Echo disappears.        sam: "), 1u);
  EXPECT_EQ(count("ES. Echo Suppressor is ON.  sam: "), 1u);
  EXPECT_GE(count("EC"), 4u);
}

TEST(EchoSuppressor, OddBlocksAndPilingReferenceNeverBreakIt) {
  Es es(EsModeOn);
  const auto noise = EchoSim::Noise(20000, -20);
  std::vector<int16_t> tx(noise.begin(), noise.begin() + 10000), rx(noise.begin() + 10000, noise.end());
  ESpassTx(es.get(), tx.data(), 160);
  ESpassRx(es.get(), rx.data(), 160);
  ASSERT_TRUE(es->synced);
  // 10000 samples of reference without a received block: more than the ring holds.
  ESpassTx(es.get(), tx.data(), int(tx.size()));
  EXPECT_FALSE(es->synced);
  ESpassRx(es.get(), rx.data(), 20);  // synchronises anew
  EXPECT_TRUE(es->synced);
  for (int n : {1, 7, 20, 33, 160, 161}) {
    std::vector<int16_t> b(noise.begin(), noise.begin() + n);
    ESpassTx(es.get(), b.data(), n);
    ESpassRx(es.get(), b.data(), n);
  }
  EXPECT_GE(es->delay, es->smallestDelay);
  EXPECT_LE(es->delay, kEsRing - es->smallestDelay);
}
