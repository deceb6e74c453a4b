#include "media/echo/Lec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "EchoSim.h"
#include "media/MediaTrace.h"
#include "velklib/Trace.h"

using namespace Media;

TEST(LineCanceller, SpeechEchoScenarios) {
  ASSERT_FALSE(EchoSim::FarSpeech().empty()) << "espeak-ng and sox make the test speech";
  for (int delayMs : {10, 50, 200}) {
    EchoSim::Config c;
    c.unit = EchoSim::Unit::LineCanceller;
    c.delayMs = delayMs;
    c.erlDb = 10;
    c.doubleTalkFrom = 6;
    const EchoSim::Result r = EchoSim::Run(c, EchoSim::FarSpeech(), {});
    std::printf("LEC %d ms ERL 10: delay %d found after %d ms, ERLE %.1f dB\n", delayMs, r.delayFound, r.confirmedAfterMs,
                r.attenuationDb);
    EXPECT_NEAR(r.delayFound, delayMs * 8, 16) << delayMs;
    EXPECT_GE(r.attenuationDb, 25) << delayMs;
  }
}

namespace {
struct Lec {
  LecInstance* lec;
  Lec() : lec(LecCreate(&std::malloc, &std::free, nullptr, nullptr, 0, 0, 0)) { LecReset(lec, 0x10000003); }
  ~Lec() { LecDelete(lec); }
  LecInstance* operator->() { return lec; }
};

LecOptions Start(uint16_t flags, uint16_t tail, uint16_t predelay) {
  LecOptions o{};
  o.func = 1;
  o.flags = flags;
  o.tail = tail;
  o.predelay = predelay;
  return o;
}
}  // namespace

TEST(LineCanceller, Options) {
  Lec l;
  LecOptions o{};
  LecResult r{};
  EXPECT_EQ(LecConfig(l.lec, &o, &r), 1);  // func 0: the limits
  EXPECT_EQ(r.reason, 0);
  EXPECT_EQ(r.limits[0], 15);
  EXPECT_EQ(r.limits[1], 16);
  EXPECT_EQ(r.limits[2], 1024);
  EXPECT_EQ(r.limits[3], 3);
  struct { uint16_t flags, tail, predelay; int accepted; } cases[] = {
      {0, 17, 0, 0}, {0, 16, 1025, 0}, {8, 16, 1025, 1}, {0, 16, 1024, 1}, {8, 0, 0, 1}};
  for (const auto& c : cases) {
    Lec fresh;
    o = Start(c.flags, c.tail, c.predelay);
    EXPECT_EQ(LecConfig(fresh.lec, &o, &r), c.accepted) << c.tail << " " << c.predelay;
    EXPECT_EQ(r.reason, c.accepted ? 0 : kLecRejected);
    EXPECT_EQ(fresh->state, c.accepted ? (c.flags & 8 ? LecSearch : LecAdapt) : LecOff);
  }
  o = Start(0, 0, 10);  // tail 0: the default 64 samples, a centre window of 128 taps
  LecConfig(l.lec, &o, &r);
  EXPECT_EQ(l->filter.taps, 128);
  EXPECT_EQ(l->echoDelay, 80);
  o.func = 2;
  EXPECT_EQ(LecConfig(l.lec, &o, &r), 1);
  EXPECT_EQ(l->state, LecOff);
}

TEST(LineCanceller, PlacementByDelay) {
  // Side windows (with double echo cancellation): left and right store position, history offset and taps;
  // taps 0 = absent.
  struct { int c, extra, store, offset, lStore, lOffset, lTaps, rStore, rOffset, rTaps; } cases[] = {
      {30, 0, 0, 0, 0, 0, 0, 200, 200, 1},
      {100, 36, 16, 0, 0, 0, 0, 250, 234, 1},
      {150, 0, 86, 86, 0, 0, 64, 320, 320, 64},
      {400, 198, 154, 138, 16, 0, 64, 388, 372, 64}};
  for (const auto& c : cases) {
    for (bool doubleEcho : {false, true}) {
      Lec l;
      LecStart(0, 0, false, l.lec, 64, c.c, 0, 0, doubleEcho);
      EXPECT_EQ(l->extraDelay, c.extra) << c.c;
      EXPECT_EQ(l->filter.storeStart, c.store) << c.c;
      EXPECT_EQ(l->filter.historyOffset, c.offset) << c.c;
      EXPECT_EQ(l->state, LecAdapt);
      EXPECT_EQ(l->flags & 0x19f, 0x19fu);
      EXPECT_EQ((l->flags & LecDoubleEcho) != 0, doubleEcho);
      const LecWindow& left = l->filter.side[0];
      const LecWindow& right = l->filter.side[1];
      EXPECT_EQ(left.present, doubleEcho && c.lTaps > 0) << c.c;
      EXPECT_EQ(right.present, doubleEcho) << c.c;
      if (!doubleEcho) {
        EXPECT_EQ(left.taps + right.taps + left.storeStart + right.storeStart, 2) << c.c;
        continue;
      }
      if (c.lTaps > 0) {
        EXPECT_EQ(left.storeStart, c.lStore) << c.c;
        EXPECT_EQ(left.historyOffset, c.lOffset) << c.c;
        EXPECT_EQ(left.taps, c.lTaps) << c.c;
      }
      EXPECT_EQ(right.storeStart, c.rStore) << c.c;
      EXPECT_EQ(right.historyOffset, c.rOffset) << c.c;
      EXPECT_EQ(right.taps, c.rTaps) << c.c;
    }
  }
}

TEST(LineCanceller, ReceiveBeforeReferenceAndOddBlocks) {
  Lec l;
  LecOptions o = Start(9, 0, 0);
  LecResult r{};
  LecConfig(l.lec, &o, &r);
  std::vector<int16_t> block(160, 1234);
  EXPECT_EQ(LecProcessRx(l.lec, block.data(), 160), 3);
  EXPECT_EQ(block, std::vector<int16_t>(160, 1234));
  EXPECT_EQ(l->sam, 0);
  const auto noise = EchoSim::Noise(4000, -20);
  for (int n : {20, 1, 39, 41, 160, 333}) {
    std::vector<int16_t> b(noise.begin(), noise.begin() + n);
    EXPECT_EQ(LecProcessTx(l.lec, b.data(), n), 3);
    EXPECT_EQ(LecProcessRx(l.lec, b.data(), n), 3);
  }
  EXPECT_EQ(l->sam, 20 + 1 + 39 + 41 + 160 + 333);
}

TEST(LineCanceller, AnswerToneSwitchesItOff) {
  struct { bool receive; int mode; bool reversed; int expected; } cases[] = {
      {true, 3, false, 1}, {true, 2, false, 0}, {true, 2, true, 2}, {false, 3, false, 1}, {true, 0, false, 0}};
  for (const auto& c : cases) {
    Lec l;
    LecOptions o = Start(static_cast<uint16_t>(8 | (c.receive ? c.mode << 1 : 0)), 0, 0);
    o.txBypass = static_cast<uint16_t>(c.receive ? 0 : c.mode);
    LecResult r{};
    LecConfig(l.lec, &o, &r);
    // 2100 Hz, its phase reversed every 450 ms when asked.
    std::vector<int16_t> tone(8000 * 2), quiet(160, 0);
    double phase = 0;
    for (size_t i = 0; i < tone.size(); ++i) {
      if (c.reversed && i > 0 && i % 3600 == 0) phase += M_PI;
      tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 2100 * double(i) / 8000 + phase));
    }
    int seen = 0, results = 0;
    for (size_t at = 0; at + 160 <= tone.size(); at += 160) {
      std::vector<int16_t> tx(c.receive ? quiet : std::vector<int16_t>(&tone[at], &tone[at + 160]));
      std::vector<int16_t> rx(c.receive ? std::vector<int16_t>(&tone[at], &tone[at + 160]) : quiet);
      const int a = LecProcessTx(l.lec, tx.data(), 160), b = LecProcessRx(l.lec, rx.data(), 160);
      for (int v : {a, b})
        if (v != 3) {
          seen = v;
          ++results;
        }
    }
    EXPECT_EQ(seen, c.expected) << c.receive << " " << c.mode << " " << c.reversed;
    EXPECT_EQ(results, c.expected ? 1 : 0);
    if (c.expected) {
      EXPECT_EQ(l->state, LecOff);
    }
  }
}

namespace {
uint8_t g_stored[100];
bool g_loadOk = true;
int g_saves = 0;
bool LoadStat(uint8_t* data, int length) {
  if (!g_loadOk || length != 100) return false;
  std::memcpy(data, g_stored, 100);
  return true;
}
bool SaveStat(const uint8_t* data, int length) {
  std::memcpy(g_stored, data, size_t(length));
  ++g_saves;
  return true;
}
}  // namespace

TEST(LineCanceller, DelayStatisticLoadHalveSave) {
  auto make = [] {
    LecInstance* lec = LecCreate(&std::malloc, &std::free, &LoadStat, &SaveStat, 0, 0, 0);
    LecReset(lec, 1);
    return std::unique_ptr<LecInstance, void (*)(LecInstance*)>(lec, &LecDelete);
  };
  std::memset(g_stored, 0, 100);
  EXPECT_EQ(make()->storedDelay, 0);  // all zeros: bin 0
  g_stored[5] = 251;
  g_stored[7] = 251;  // ties: the lowest bin
  g_stored[9] = 40;
  auto lec = make();
  EXPECT_EQ(lec->storedDelay, 400);
  EXPECT_EQ(lec->delayStat[5], 125);  // halved
  EXPECT_EQ(lec->delayStat[9], 20);
  g_stored[5] = 200;
  g_stored[7] = 0;
  EXPECT_EQ(make()->storedDelay, 400);
  EXPECT_EQ(make()->delayStat[5], 200);  // not above 250: kept
  g_loadOk = false;
  EXPECT_EQ(make()->storedDelay, 250);
  g_loadOk = true;
  std::memset(g_stored, 0, 100);
  lec = make();
  struct { int delay, bin; } saves[] = {{-30, 0}, {8000, 99}, {119, 1}, {120, 2}};
  for (const auto& s : saves) {
    const int before = g_saves;
    LecSaveStatDelay(lec.get(), s.delay);
    EXPECT_EQ(g_saves, before + 1);
    EXPECT_EQ(g_stored[s.bin], 1) << s.delay;
  }
}

TEST(LineCanceller, CoefficientRenormalisation) {
  auto f = std::make_unique<LecFilterState>();
  std::memset(f.get(), 0, sizeof *f);
  LecFilterInit(f.get(), 128);
  struct { int32_t largest; int shift; int32_t after; } cases[] = {{1500, 13, 1500}, {3000, 14, 6000}, {9000, 12, 4500}};
  for (const auto& c : cases) {
    LecFilterInit(f.get(), 128);
    f->acc[5] = c.largest << 16;
    f->c16[5] = static_cast<int16_t>(c.largest);
    LecFilterRenormalise(f.get());
    EXPECT_EQ(f->shift, c.shift) << c.largest;
    EXPECT_EQ(f->c16[5], c.after) << c.largest;
    EXPECT_EQ(f->peak, 5);
  }
}

namespace {
// A filter of one non-zero tap at window position peak, the window at store and history position 100.
std::unique_ptr<LecFilterState> OneTap(int taps, int peak, int at = 100) {
  auto f = std::make_unique<LecFilterState>();
  std::memset(f.get(), 0, sizeof *f);
  f->storeStart = f->historyOffset = at;
  LecFilterInit(f.get(), taps);
  f->acc[at + peak] = 3000 << 16;
  f->c16[at + peak] = 3000;
  f->peak = peak;
  return f;
}
}  // namespace

TEST(LineCanceller, CentreAdjustAndLocalise) {
  // The centre moves towards a quarter of the window in bounded steps; the coefficients keep their delays.
  struct { int peak, at; bool moves; int shift; } adjust[] = {
      {25, 100, true, 3}, {3, 100, true, -6}, {13, 100, true, -2}, {23, 100, true, 3}, {6, 100, true, -5},
      {49, 100, false, 0},  // further than half the window: not a centre to adjust
      {0, 2, false, 0},     // would leave the store
  };
  for (const auto& c : adjust) {
    auto f = OneTap(64, c.peak, c.at);
    int shift = 0;
    EXPECT_EQ(LecCentreAdjust(f.get(), &shift), c.moves) << c.peak;
    if (!c.moves) continue;
    EXPECT_EQ(shift, c.shift) << c.peak;
    EXPECT_EQ(f->storeStart, c.at + c.shift);
    EXPECT_EQ(f->historyOffset, c.at + c.shift);
    EXPECT_EQ(f->peak, c.peak - c.shift);
    EXPECT_EQ(f->c16[f->storeStart + f->peak], 3000);
  }
  // The side window a centre move heads for makes room by up to 6 taps; the other keeps its place.
  {
    auto f = OneTap(64, 25);
    f->side[0] = LecWindow{30, 30, 64, true, 0};
    f->side[1] = LecWindow{300, 300, 32, true, 0};
    LecSideFollow(f.get(), 3);
    EXPECT_EQ(f->side[0].storeStart, 30);
    EXPECT_EQ(f->side[1].storeStart, 303);
    LecSideFollow(f.get(), 9);
    EXPECT_EQ(f->side[1].storeStart, 309);
    EXPECT_EQ(f->side[1].historyOffset, 309);
    LecSideFollow(f.get(), -9);
    EXPECT_EQ(f->side[0].storeStart, 24);
    EXPECT_EQ(f->side[1].storeStart, 309);
    LecSideFollow(f.get(), -9);
    EXPECT_EQ(f->side[0].storeStart, 18);
  }
  // Localising a 128-tap window to 64 taps with the peak at tap 16, the move bounded by 65 taps and the store.
  struct { int peak, at, start, peakAfter; } localise[] = {{40, 100, 124, 16}, {120, 100, 165, 55}, {4, 100, 88, 16}, {4, 0, 0, 4}};
  for (const auto& c : localise) {
    auto f = OneTap(128, c.peak, c.at);
    f->acc[c.at + 127] = 1 << 16;  // beyond the new window: cleared
    LecWindowLocalise(f.get(), 64, 16);
    EXPECT_EQ(f->taps, 64);
    EXPECT_EQ(f->reciprocal, 16);
    EXPECT_EQ(f->storeStart, c.start) << c.peak;
    EXPECT_EQ(f->peak, c.peakAfter) << c.peak;
    EXPECT_EQ(f->c16[f->storeStart + f->peak], 3000);
    EXPECT_EQ(f->acc[c.at + 127], c.at + 127 < c.start + 64 ? 1 << 16 : 0) << c.peak;
  }
}

TEST(LineCanceller, ChangeFigure) {
  auto f = OneTap(128, 10);
  f->shift = 13;
  LecSnapshot s{};
  s.shift = -1;
  LecFilterChange(f.get(), s);
  EXPECT_EQ(f->change, 20000);  // nothing to compare with
  EXPECT_EQ(f->magnitude, 3000);
  EXPECT_EQ(f->level, 3000 * 512 >> 13);
  s.shift = 13;
  s.level = f->level;
  std::memcpy(s.acc, f->acc, sizeof s.acc);
  LecFilterChange(f.get(), s);
  EXPECT_EQ(f->change, 0);
  // The same coefficients at one exponent more are the same filter.
  s.shift = 14;
  s.acc[110] *= 2;
  LecFilterChange(f.get(), s);
  EXPECT_EQ(f->change, 0);
  // A tenth of the coefficient changed: the change per tap scaled by the exponent; a level of 256 and
  // more divides it.
  s.shift = 13;
  s.acc[110] = 2700 << 16;
  LecFilterChange(f.get(), s);
  EXPECT_EQ(f->change, 300 * 512 >> 5);
  f->acc[110] *= 4;
  s.acc[110] = 10800 << 16;
  LecFilterChange(f.get(), s);
  EXPECT_EQ(f->level, 750);
  EXPECT_EQ(f->change, 1200 * 512 / (750 >> 8) >> 5);
}

TEST(LineCanceller, ChecksKeepTheBestFilter) {
  Lec l;
  LecOptions o = Start(0, 0, 10);
  LecResult r{};
  ASSERT_EQ(LecConfig(l.lec, &o, &r), 1);
  LecFilterState& f = l->filter;
  auto fill = [&](int32_t value) {
    for (int j = 0; j < f.taps; ++j) {
      f.acc[f.storeStart + j] = value << 16;
      f.c16[f.storeStart + j] = static_cast<int16_t>(value);
    }
  };
  auto keepBest = [&](int32_t value, int suplev) {
    fill(value);
    LecFilterChange(&f, l->best);
    l->best.shift = f.shift;
    l->best.suplev = suplev;
    l->best.level = f.level;
    std::memcpy(l->best.acc, f.acc, sizeof f.acc);
  };
  struct { int32_t best, current; int bestSuplev, suplev, speech, history, counter, change, result; bool bestLoaded; } cases[] = {
      {100, 1000, 20, 10, 9000, 3, 0, 100, 3, true},  // grown beyond eight times the best: divergence
      {100, 100, 20, 2, 9000, 3, 0, 100, 1, true},    // far below the best with the far end well heard: double talk
      {100, 100, 20, 2, 2000, 3, 0, 100, 2, false},   // early in the call: tried again with the adapted filter
      {100, 100, 20, 10, 9000, 1, 0, 100, 0, false},  // the sub-block before did not adapt
      {100, 100, 12, 10, 9000, 3, 2, 100, 2, false},  // converged and counted good: becomes the best
      {100, 100, 20, 10, 9000, 3, 2, 100, 2, false},  // the same, clearly below the best: tried, not kept
      {100, 100, 20, 10, 9000, 3, 1, 1000, 4, true},  // good but still changing: compared with the best
  };
  for (const auto& c : cases) {
    keepBest(c.best, c.bestSuplev);
    fill(c.current);
    LecFilterChange(&f, l->best);
    f.change = c.change;
    l->txSpeechSamples = c.speech;
    l->adaptedHistory = uint32_t(c.history);
    l->checkCounter = c.counter;
    EXPECT_EQ(LecCheck(c.suplev, l.lec, 40), c.result) << c.current << " " << c.suplev;
    EXPECT_EQ(f.c16[f.storeStart], c.bestLoaded ? c.best : c.current) << c.result;
    if (c.result == 2 && c.counter > 1) {
      EXPECT_EQ(l->best.suplev, c.bestSuplev < c.suplev + 3 ? c.suplev : c.bestSuplev) << c.bestSuplev;
    }
  }
  // Without a best filter a lasting negative suppression loads the latest snapshot quartered.
  l->best.shift = -1;
  l->checkCounter = 3;
  fill(4000);
  int result = 0;
  for (int i = 0; i < 20 && result == 0; ++i) result = LecCheck(-10, l.lec, 40);
  EXPECT_EQ(result, 32);
  EXPECT_EQ(f.c16[f.storeStart], 1000);
}

TEST(LineCanceller, SecondEchoInTheSideWindow) {
  // A second echo outside the centre window: double echo cancellation finds it in the side window on
  // its side, keeps that window and drops the other; without it the second echo stays.
  ASSERT_FALSE(EchoSim::FarSpeech().empty());
  std::vector<int16_t> far = EchoSim::FarSpeech();
  far.resize(std::min<size_t>(far.size(), 8 * 8000));
  for (int16_t& s : far) s = static_cast<int16_t>(s / 2);
  const auto noise = EchoSim::Noise(far.size(), -60);
  // The left case decides early, before the centre is localised, and cancels less so far.
  struct { int predelayMs, first, second, side; const char* text; double least; } cases[] = {
      {25, 200, 390, 1, "Lec. Switch to DECT (right) mode.", 18}, {50, 400, 210, 0, "Lec. Switch to DECT (left) mode.", 8}};
  for (const auto& c : cases) {
    const auto first = EchoSim::Echo(far, EchoSim::MakePath(c.first, 10));
    const auto second = EchoSim::Echo(far, EchoSim::MakePath(c.second, 12, 32));
    std::ostringstream sink;
    Tools::TraceInit();
    Tools::TraceSetStream(&sink);
    Tools::TraceSetModuleLevel(4, EchoTraceModule());
    double erle[2] = {0, 0};
    for (uint16_t dec : {1, 0}) {
      Lec l;
      LecOptions o = Start(0, 0, uint16_t(c.predelayMs));
      o.decModeEnable = dec;
      LecResult r{};
      ASSERT_EQ(LecConfig(l.lec, &o, &r), 1);
      double in = 0, out = 0;
      std::vector<int16_t> tx(160), rx(160);
      for (size_t at = 0; at + 160 <= far.size(); at += 160) {
        std::copy(&far[at], &far[at + 160], tx.begin());
        for (int i = 0; i < 160; ++i)
          rx[size_t(i)] = EchoSim::Clip(first[at + size_t(i)] + second[at + size_t(i)] + noise[at + size_t(i)]);
        const double p = EchoSim::Power(rx.data(), 160);
        LecProcessTx(l.lec, tx.data(), 160);
        LecProcessRx(l.lec, rx.data(), 160);
        if (at >= 5 * 8000) {
          in += p;
          out += EchoSim::Power(rx.data(), 160);
        }
      }
      erle[dec] = EchoSim::Db(in / out);
      if (dec) {
        EXPECT_TRUE(l->filter.side[c.side].present) << c.second;
        EXPECT_FALSE(l->filter.side[1 - c.side].present) << c.second;
      }
    }
    Tools::TraceSetModuleLevel(2, EchoTraceModule());
    Tools::TraceSetStream(nullptr);
    std::printf("second echo at %d: ERLE %.1f dB with double echo cancellation, %.1f dB without\n", c.second, erle[1],
                erle[0]);
    EXPECT_GE(erle[1], c.least) << c.second;
    EXPECT_LT(erle[0], 15) << c.second;
    EXPECT_NE(sink.str().find(c.text), std::string::npos) << c.second;
  }
}

TEST(LineCanceller, DoubleTalkLeavesTheFilterGood) {
  // Two seconds of a loud near-end talker over the echo: the checks keep the converged filter, so the
  // echo is cancelled as well afterwards as without the double talk.
  ASSERT_FALSE(EchoSim::FarSpeech().empty());
  ASSERT_FALSE(EchoSim::NearSpeech().empty());
  std::vector<int16_t> far = EchoSim::FarSpeech();
  far.resize(std::min<size_t>(far.size(), 8 * 8000));
  for (int16_t& s : far) s = static_cast<int16_t>(s / 2);
  const auto echo = EchoSim::Echo(far, EchoSim::MakePath(400, 10));
  const auto noise = EchoSim::Noise(far.size(), -60);
  const auto& near = EchoSim::NearSpeech();
  double erle[2] = {0, 0};
  for (int doubleTalk : {0, 1}) {
    Lec l;
    LecOptions o = Start(0, 0, 50);
    LecResult r{};
    ASSERT_EQ(LecConfig(l.lec, &o, &r), 1);
    double in = 0, out = 0;
    std::vector<int16_t> tx(160), rx(160);
    for (size_t at = 0; at + 160 <= far.size(); at += 160) {
      std::copy(&far[at], &far[at + 160], tx.begin());
      for (int i = 0; i < 160; ++i) {
        const size_t n = at + size_t(i);
        const double talker = doubleTalk && n >= 24000 && n < 40000 && n - 24000 < near.size() ? near[n - 24000] : 0.0;
        rx[size_t(i)] = EchoSim::Clip(echo[n] + noise[n] + talker);
      }
      const double p = EchoSim::Power(rx.data(), 160);
      LecProcessTx(l.lec, tx.data(), 160);
      LecProcessRx(l.lec, rx.data(), 160);
      if (at >= 6 * 8000) {
        in += p;
        out += EchoSim::Power(rx.data(), 160);
      }
    }
    erle[doubleTalk] = EchoSim::Db(in / out);
  }
  std::printf("echo after 6 s: ERLE %.1f dB without, %.1f dB after double talk\n", erle[0], erle[1]);
  EXPECT_GE(erle[0], 18);
  EXPECT_GE(erle[1], erle[0] - 3);
}
