/*
 * Cancels echo with an adaptive filter whose centre window and up to two side windows share one
 * coefficient store, and steers that filter through search, fine, adapt and soft retrain states. A
 * block of reference must be pushed before the step is computed and the filter run, because both
 * read back over the whole block. The windows' magnitudes, the peak and the relative change
 * derived from the coefficients then drive the control and check routines, which move windows,
 * keep snapshots, fall back to the best one or restart the estimator. Moving a window leaves
 * coefficients in place, since store and history positions move together.
 */
#include "media/echo/Lec.h"

#include "media/dsp/EcLevels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Media {

namespace {

void Trace(LecInstance* lec, const char* text) { EcTrace1(lec, lec->traceId, text, lec->sam); }

// Zero gives -1 because __builtin_clz is undefined for it; LecFilterRenormalise relies on this to
// leave an all-zero filter alone.
int FloorLog2(uint32_t v) { return v ? 31 - __builtin_clz(v) : -1; }

// Window placement by echo delay c: the read lag of the reference ring and the centre window's
// store position and history offset, so that it covers the delays c - 64 to c + tail - 1.
void Place(LecInstance* lec, int c) {
  // From c = 64 on, extraDelay + historyOffset equals c - 64: c = 150 gives 0 + 86, c = 300 gives
  // 98 + 138 = 236. The difference storeStart - historyOffset is 0 or 16, and PlaceSides uses the
  // same difference in the same range of c, so a store position stands for one delay whichever
  // window holds it.
  LecFilterState& f = lec->filter;
  if (c < 64) {
    lec->extraDelay = 0;
    f.storeStart = 0;
    f.historyOffset = 0;
  } else if (c < 128) {
    lec->extraDelay = c - 64;
    f.storeStart = 16;
    f.historyOffset = 0;
  } else if (c <= 201) {
    lec->extraDelay = 0;
    f.storeStart = c - 64;
    f.historyOffset = c - 64;
  } else {
    lec->extraDelay = c - 202;
    f.storeStart = 154;
    f.historyOffset = 138;
  }
}

// The side windows by echo delay c: 64 taps each over the delays c - 202 to c - 139 and c + 170 to
// c + 233 from c = 128 on, below that a single right tap; without double echo cancellation both are absent.
void PlaceSides(LecInstance* lec, int c) {
  LecFilterState& f = lec->filter;
  // An absent window keeps one tap as a placeholder; Spans goes by the present flag and leaves it
  // out.
  f.side[0] = f.side[1] = LecWindow{0, 0, 1, false, 0};
  if (!(lec->flags & LecDoubleEcho)) return;
  if (c < 64) {
    f.side[1] = LecWindow{c + 170, c + 170, 1, true, 0};
  } else if (c < 128) {
    f.side[1] = LecWindow{250, 234, 1, true, 0};
  } else if (c <= 201) {
    // In this range the clamp puts the left window at 0, so it ends at 63, while the centre starts
    // at c - 64, which is at least 64.
    f.side[0] = LecWindow{std::max(c - 202, 0), std::max(c - 202, 0), 64, true, 0};
    f.side[1] = LecWindow{c + 170, c + 170, 64, true, 0};
  } else {
    // The history offsets add to the extraDelay of c - 202 set by Place: for c = 300 the sides
    // begin at delays 98 + 0 and 98 + 372 = 470, which is c + 170.
    f.side[0] = LecWindow{16, 0, 64, true, 0};
    f.side[1] = LecWindow{388, 372, 64, true, 0};
  }
}

// The 16-bit coefficients are not kept because they are the high halves of acc. The level is the
// one last computed by LecFilterChange, and a shift of zero or more marks the snapshot as filled.
void Store(const LecFilterState& f, LecSnapshot* s, int suplev, int sam) {
  s->shift = f.shift;
  s->suplev = suplev;
  s->level = f.level;
  s->sam = sam;
  std::memcpy(s->acc, f.acc, sizeof s->acc);
}

}  // namespace

void LecRetrainEstimator(LecInstance* lec) {
  // With reduceTime the search is confined to 1024 either side of the present delay: a delay of
  // 500 gives the range 0 to 1524.
  if (lec->reduceTime) TdeRetrain(&lec->tde, std::max(0, lec->echoDelay - 1024), lec->echoDelay + 1024);
  else TdeRetrain(&lec->tde, 0, 0);
}

// Clears history, power and coefficients but carries the window placement across the memset, so
// Place has to come before this call. The side magnitudes restart at zero because they described
// the old coefficients.
void LecFilterInit(LecFilterState* f, int taps) {
  const int storeStart = f->storeStart, historyOffset = f->historyOffset;
  const LecWindow side[2] = {f->side[0], f->side[1]};
  std::memset(f, 0, sizeof *f);
  f->taps = std::clamp(taps, 1, kLecStore);
  // Keeps the window's end inside the store; the history offset is not moved along with it.
  f->storeStart = std::min(storeStart, kLecStore - f->taps);
  f->historyOffset = historyOffset;
  for (int i = 0; i < 2; ++i) {
    f->side[i] = side[i];
    f->side[i].magnitude = 0;
  }
  // The history holds halved samples, so a coefficient c stands for a gain of c / 2^(shift + 1):
  // at shift 13, 8192 means one half.
  f->shift = 13;
  f->stepOffset = 5;
  f->peak = -1;
  f->reciprocal = 1024 / f->taps;
}

namespace {

// The windows that take part: the centre first, then the present side windows.
struct Span {
  int store, history, taps, side;  // side -1: the centre
};

// Callers depend on index 0 being the centre and go through the side member to find which side
// window an entry belongs to, as the left one may be absent. The array needs room for three
// entries.
int Spans(const LecFilterState& f, Span* out) {
  int n = 0;
  out[n++] = {f.storeStart, f.historyOffset, f.taps, -1};
  for (int i = 0; i < 2; ++i)
    if (f.side[i].present) out[n++] = {f.side[i].storeStart, f.side[i].historyOffset, f.side[i].taps, i};
  return n;
}

// Rounds towards zero, so positive and negative echo estimates are treated alike: -5 shifted by 1
// gives -2, where a plain shift gives -3. The shift must not be negative.
int64_t ShiftToZero(int64_t sum, int s) { return sum >= 0 ? sum >> s : -((-sum) >> s); }

}  // namespace

// Returns the reciprocal of the taps in use, scaled by 65536, not their number: a centre of 128
// taps and two sides of 64 make 256 and give 256; the centre alone gives 512.
int LecFilterCount(const LecFilterState* f) {
  Span w[3];
  const int n = Spans(*f, w);
  int taps = 0;
  for (int i = 0; i < n; ++i) taps += w[i].taps;
  return 65536 / std::max(taps, 1);
}

void LecFilterPush(LecFilterState* f, const int32_t* reference, int k, bool farSilent) {
  for (int i = 0; i < k; ++i) {
    const int32_t r = std::clamp(reference[i], -32767, 32767);
    // The ring is filled downwards, so a larger index is an older sample and a window's tap j lies
    // j samples further back. The mask requires kLecHistory to be a power of two.
    f->historyWrite = (f->historyWrite - 1) & (kLecHistory - 1);
    // Halving keeps samples within 15 bits, so a product with a 16-bit coefficient stays below
    // 2^30 in LecFilterRun.
    const int16_t h = static_cast<int16_t>(r >> 1);
    // The second copy lets a window starting anywhere in the ring be read straight on without
    // wrapping each index.
    f->history[f->historyWrite] = f->history[f->historyWrite + kLecHistory] = h;
    // A running mean of the squared reference with a time constant of 64 samples; a steady 8000
    // settles near 64,000,000. It stays below 2^31, which leaves the top bit free.
    f->runningPower = f->runningPower + uint32_t(r * r) / 64 - f->runningPower / 64;
    // The top bit marks samples taken while the far end was not silent; LecFilterStep counts these
    // marks for its gate.
    const uint32_t p = (f->runningPower & 0x7FFFFFFFu) | (farSilent ? 0 : 0x80000000u);
    f->power[f->historyWrite] = f->power[f->historyWrite + kLecHistory] = p;
  }
}

void LecFilterStep(LecFilterState* f, int k) {
  Span w[3];
  const int n = Spans(*f, w);
  uint32_t all = 0;
  int marked = 0, count = 0;
  for (int s = 0; s < n; ++s) {
    // Over a block of k samples a window slides over taps + k - 1 history positions, so these are
    // the ones LecFilterRun will read.
    const int from = f->historyWrite + w[s].history, positions = w[s].taps + k - 1;
    count += positions;
    for (int j = 0; j < positions; ++j) {
      const uint32_t p = f->power[(from + j) & (2 * kLecHistory - 1)];
      // Only the highest set bit matters below, and the OR of all powers has the same highest bit
      // as their maximum.
      all |= p & 0x7FFFFFFFu;
      if (p & 0x80000000u) ++marked;
    }
  }
  // Normalises the update by the reference power: a louder reference gives a larger right shift
  // and so a smaller correction. With offset 5, power near 2^20 and shift 13 the step is 5 + 20 -
  // 13 - 15 = -3, which LecFilterRun applies as a left shift. The | 1 keeps the logarithm at zero
  // or above.
  f->step = f->stepOffset + FloorLog2(std::max(all, f->powerFloor) | 1) - f->shift - 15;
  // Opens when more than three quarters of the positions were not silent: one window of 128 taps
  // with k = 40 has 167 positions and needs at least 127 marks.
  f->gateOpen = marked > count - count / 4;
}

// Uses the step from LecFilterStep and the block already in the history. All windows adapt on the
// one error left after their summed estimates, so they share the echo between them instead of each
// modelling it whole.
void LecFilterRun(LecFilterState* f, const int32_t* input, int32_t* error, int k, bool adapt, bool reduceTime) {
  Span w[3];
  const int n = Spans(*f, w);
  const int e = f->step, every = reduceTime ? 4 : 2;
  for (int i = 0; i < k; ++i) {
    const int16_t* h[3];
    int64_t sums[3] = {0, 0, 0}, total = 0;
    for (int s = 0; s < n; ++s) {
      // The whole block is already pushed, so its oldest sample lies k - 1 entries behind the
      // write position; sample 0 starts there and the last sample starts at the newest entry.
      h[s] = f->history + ((f->historyWrite + (k - 1 - i) + w[s].history) & (kLecHistory - 1));
      const int16_t* c = f->c16 + w[s].store;
      for (int j = 0; j < w[s].taps; ++j) sums[s] += int32_t(c[j]) * h[s][j];
      total += sums[s];
    }
    const int64_t err = std::clamp<int64_t>(input[i] - ShiftToZero(total, f->shift), -(1 << 20), 1 << 20);
    error[i] = static_cast<int32_t>(err);
    // The partial errors show what a side window would leave if it worked alone. An absent side
    // passes the input unchanged, that is, it removes nothing.
    f->partial[0][i] = f->partial[1][i] = input[i];
    for (int s = 1; s < n; ++s)
      f->partial[w[s].side][i] = static_cast<int32_t>(
          std::clamp<int64_t>(input[i] - ShiftToZero(sums[s], f->shift), -(1 << 20), 1 << 20));
    // Adapts on every second sample, or every fourth with reduceTime. The error of this sample is
    // already written, so an update acts from the next sample on.
    if (!adapt || i % every != 0) continue;
    for (int s = 0; s < n; ++s) {
      const int taps = w[s].taps;
      const int16_t* x = h[s];
      int16_t* c = f->c16 + w[s].store;
      int32_t* acc = f->acc + w[s].store;
      int32_t limit = 0;
      if (reduceTime) {
        int64_t magnitude = 0;
        for (int j = 0; j < taps; ++j) magnitude += std::abs(x[j]);
        // The mean magnitude of the window, for 64 taps the sum times 16 / 1024. Taps at or below
        // it are skipped, which puts the work where the reference is strong.
        limit = static_cast<int32_t>(magnitude * (1024 / taps) / 1024);
      }
      for (int j = 0; j < taps; ++j) {
        if (reduceTime && std::abs(x[j]) <= limit) continue;
        const int64_t delta = e >= 0 ? (err * x[j]) >> e : (err << -e) * x[j];
        // Saturates, as wrapping would flip the coefficient's sign. The low 16 bits collect
        // corrections too small to show in the 16-bit coefficient at once.
        acc[j] = static_cast<int32_t>(std::clamp<int64_t>(acc[j] + delta, INT32_MIN + 1, INT32_MAX));
        c[j] = static_cast<int16_t>(acc[j] >> 16);
      }
    }
  }
}

// Keeps the largest coefficient of all windows at 4096 to 8191 where it can, changing scale and
// shift together so the echo estimate stays the same. It moves by one bit per call: 32767 needs
// two calls to reach 8191. The step contains the shift, so LecFilterStep has to run again before
// the next adaptation.
void LecFilterRenormalise(LecFilterState* f) {
  Span w[3];
  const int n = Spans(*f, w);
  int largest = 0, centre = 0;
  f->peak = 0;
  for (int s = 0; s < n; ++s) {
    const int16_t* c = f->c16 + w[s].store;
    for (int j = 0; j < w[s].taps; ++j) {
      const int m = std::abs(int(c[j]));
      largest = std::max(largest, m);
      // The peak is sought in the centre only and counted from that window's start; the first of
      // equal coefficients wins and an all-zero centre gives 0.
      if (s == 0 && m > centre) {
        centre = m;
        f->peak = j;
      }
    }
  }
  // 11 means 2048 to 4095 and is doubled, 13 and above means 8192 or more and is halved, 12 is
  // left alone. The gap keeps the scale from flipping back and forth.
  const int log = FloorLog2(uint32_t(largest));
  // Coefficients outside the windows are zero, so the whole store scales alike.
  if (log == 11 && f->shift < 24) {
    for (int j = 0; j < kLecStore; ++j) {
      f->acc[j] *= 2;
      f->c16[j] = static_cast<int16_t>(f->acc[j] >> 16);
    }
    ++f->shift;
  } else if (log >= 13 && f->shift > 0) {
    for (int j = 0; j < kLecStore; ++j) {
      f->acc[j] /= 2;
      f->c16[j] = static_cast<int16_t>(f->acc[j] >> 16);
    }
    --f->shift;
  }
}

// Refreshes the window magnitudes and the level, then sets change to the relative difference from
// the snapshot, where 65536 stands for 100 percent. The thresholds 500, 3000 and 10000 in LecCheck
// are thus about 0.8, 4.6 and 15 percent.
void LecFilterChange(LecFilterState* f, const LecSnapshot& latest) {
  Span w[3];
  const int n = Spans(*f, w);
  int64_t sum = 0;
  for (int s = 0; s < n; ++s) {
    int64_t window = 0;
    for (int j = 0; j < w[s].taps; ++j) window += std::abs(int64_t(f->acc[w[s].store + j])) >> 16;
    (s == 0 ? f->magnitude : f->side[w[s].side].magnitude) = window;
    sum += window;
  }
  const int64_t perTap = LecFilterCount(f);
  const int64_t level = (sum * perTap) >> std::max(f->shift, 0);
  f->level = static_cast<int32_t>(std::min<int64_t>(level, INT32_MAX));
  // A negative shift marks an empty snapshot. 20000 lies above every threshold in LecCheck, so a
  // filter with nothing to compare to counts as not settled. The level and magnitudes are already
  // updated at this point.
  if (f->shift < 0 || latest.shift < 0 || (level == 0 && latest.level == 0)) {
    f->change = 20000;
    return;
  }
  // The two sets may have different scales, so the finer one is shifted down to the coarser before
  // they are subtracted.
  const int b = std::min(f->shift, latest.shift);
  int64_t g = 0;
  for (int s = 0; s < n; ++s)
    for (int j = w[s].store; j < w[s].store + w[s].taps; ++j)
      g += std::abs((int64_t(f->acc[j]) >> (f->shift - b)) - (int64_t(latest.acc[j]) >> (latest.shift - b))) >> 16;
  int64_t r = g * perTap;
  // With 128 taps, both shifts 13, a coefficient sum of 8192 and a difference of 82, the level is
  // 512 and r is 82 * 512 = 41984; divided by 2 and shifted by 5 this gives 656, or 1 percent.
  // Below a level of 256 the division is left out, which also avoids dividing by zero.
  if (level >= 256) r /= level >> 8;
  r = b > 8 ? r >> (b - 8) : r << (8 - b);
  f->change = static_cast<int>(std::min<int64_t>(r, INT32_MAX));
}

// Rebuilds the 16-bit coefficients from the accumulators so both agree. Window placement, level,
// change and step are left as they are; the last three describe the previous coefficients until
// they are computed again.
void LecFilterLoad(LecFilterState* f, const LecSnapshot& s) {
  f->shift = s.shift;
  std::memcpy(f->acc, s.acc, sizeof f->acc);
  for (int i = 0; i < kLecStore; ++i) f->c16[i] = static_cast<int16_t>(f->acc[i] >> 16);
}

namespace {

bool Overlaps(int a, int aTaps, int b, int bTaps) { return a < b + bTaps && b < a + aTaps; }

// Tests a place before a window moves there; self is the window being moved, with -1 for the
// centre, so that its own old extent does not count as an obstacle.
bool Fits(const LecFilterState& f, int storeStart, int historyOffset, int taps, int self = -1) {
  // The 40 spare history entries are for the block: its oldest sample reads up to k - 1 entries
  // further back, and without the margin a window could run on into the newest samples.
  if (storeStart < 0 || historyOffset < 0 || storeStart + taps > kLecStore || historyOffset + taps + 40 > kLecHistory)
    return false;
  // Between the other windows.
  if (self != -1 && Overlaps(storeStart, taps, f.storeStart, f.taps)) return false;
  for (int i = 0; i < 2; ++i)
    if (i != self && f.side[i].present && Overlaps(storeStart, taps, f.side[i].storeStart, f.side[i].taps)) return false;
  return true;
}

// Clears the coefficients of the store outside the windows.
void ClearOutside(LecFilterState* f) {
  Span w[3];
  const int n = Spans(*f, w);
  // LecFilterRenormalise scales the whole store and needs zeros outside the windows. A coefficient
  // left behind would also come back into use when a window later moves over it.
  for (int i = 0; i < kLecStore; ++i) {
    bool inside = false;
    for (int s = 0; s < n; ++s) inside = inside || (i >= w[s].store && i < w[s].store + w[s].taps);
    if (inside) continue;
    f->acc[i] = 0;
    f->c16[i] = 0;
  }
}

// The store position of the largest coefficient of [from, from + taps), -1 when all are zero.
int PeakOf(const LecFilterState& f, int from, int taps) {
  int at = -1, largest = 0;
  for (int j = from; j < from + taps; ++j)
    if (std::abs(int(f.c16[j])) > largest) {
      largest = std::abs(int(f.c16[j]));
      at = j;
    }
  return at;
}

}  // namespace

// Moves both positions by the same d, so the kept coefficients go on meeting the same delays; only
// those that drop out at the edge are lost. The peak is not corrected here, the caller has to do
// it.
bool LecWindowShift(LecFilterState* f, int d) {
  if (!Fits(*f, f->storeStart + d, f->historyOffset + d, f->taps)) return false;
  f->storeStart += d;
  f->historyOffset += d;
  ClearOutside(f);
  return true;
}

// Resizes the centre and moves it so that its peak lands at index at. With peak 40 and at 16 the
// window moves by 24 and the peak becomes 16, the coefficient itself staying where it is in the
// store.
void LecWindowLocalise(LecFilterState* f, int taps, int at) {
  taps = std::clamp(taps, 1, kLecStore);
  int d = std::clamp(std::max(f->peak, 0) - at, -65, 65);
  // As far towards the wanted place as the store and the history allow.
  while (d != 0 && !Fits(*f, f->storeStart + d, f->historyOffset + d, taps)) d += d > 0 ? -1 : 1;
  // Even the unmoved window may not fit with the new size; then nothing is changed.
  if (!Fits(*f, f->storeStart + d, f->historyOffset + d, taps)) return;
  f->storeStart += d;
  f->historyOffset += d;
  f->taps = taps;
  f->reciprocal = 1024 / taps;
  f->peak = std::max(f->peak, 0) - d;
  ClearOutside(f);
}

// Nudges the centre so that the peak drifts towards a quarter of the window. It returns false,
// with nothing changed, when the peak is over half a window off or the place is taken.
bool LecCentreAdjust(LecFilterState* f, int* shift) {
  const int r = f->peak - f->taps / 4;
  if (std::abs(r) > f->taps / 2) return false;
  // Equals r >> 1 limited to -6 to 3, so a large offset is worked off over several calls: with 64
  // taps and a peak at 20, r is 4, the window moves by 2 and the peak becomes 18.
  const int d = r >= 8 ? 3 : r < -12 ? -6 : r >> 1;
  if (!LecWindowShift(f, d)) return false;
  f->peak -= d;
  *shift = d;
  return true;
}

// Resizes a side window around its largest coefficient, aiming for the peak at a quarter of it. It
// fails without any change when the window is absent, all zero or has no room.
bool LecWindowPlaceSide(LecFilterState* f, int side, int taps) {
  LecWindow& w = f->side[side];
  const int peak = w.present ? PeakOf(*f, w.storeStart, w.taps) : -1;
  if (peak < 0) return false;
  // Kept constant so that each coefficient still meets the delay it was adapted for.
  const int lag = w.storeStart - w.historyOffset;
  int from = std::max(peak - taps / 4, 0);
  if (!Fits(*f, from, from - lag, taps, side)) {
    // Slide towards the peak's side of the other windows as far as they allow.
    int best = -1;
    // Tries growing distances in both directions, nearest first, and accepts only places that
    // still contain the peak.
    for (int d = 1; d < taps && best < 0; ++d) {
      if (from + d <= peak && Fits(*f, from + d, from + d - lag, taps, side)) best = from + d;
      else if (from - d >= 0 && peak < from - d + taps && Fits(*f, from - d, from - d - lag, taps, side)) best = from - d;
    }
    if (best < 0) return false;
    from = best;
  }
  w.storeStart = from;
  w.historyOffset = from - lag;
  w.taps = taps;
  ClearOutside(f);
  return true;
}

// Makes room for the centre when LecCentreAdjust is blocked. A side window that does not fit at
// its new place stays put.
void LecSideFollow(LecFilterState* f, int shift) {
  const int d = std::clamp(shift, -6, 6);
  for (int i = 0; i < 2; ++i) {
    LecWindow& w = f->side[i];
    // Only the window the centre moves towards; the other keeps its echo.
    const bool ahead = d > 0 ? w.storeStart > f->storeStart : w.storeStart < f->storeStart;
    if (!w.present || !ahead || !Fits(*f, w.storeStart + d, w.historyOffset + d, w.taps, i)) continue;
    w.storeStart += d;
    w.historyOffset += d;
  }
  ClearOutside(f);
}

void LecWindowDropSide(LecFilterState* f, int side) {
  f->side[side] = LecWindow{0, 0, 1, false, 0};
  ClearOutside(f);
}

// Makes a side window the centre by swapping descriptions only; no coefficient moves. The old
// centre goes into the opposite slot and overwrites it, so that side must have been dropped
// before.
void LecWindowExchange(LecFilterState* f, int side) {
  const LecWindow centre{f->storeStart, f->historyOffset, f->taps, true, f->magnitude};
  LecWindow& w = f->side[side];
  f->storeStart = w.storeStart;
  f->historyOffset = w.historyOffset;
  f->taps = w.taps;
  f->magnitude = w.magnitude;
  const int peak = PeakOf(*f, f->storeStart, f->taps);
  f->peak = peak < 0 ? 0 : peak - f->storeStart;
  f->side[side] = LecWindow{0, 0, 1, false, 0};
  f->side[1 - side] = centre;
  // The new centre is settled first; the old one then shrinks to 32 taps around its peak in the
  // room left, or is dropped.
  LecWindowLocalise(f, 64, 16);
  if (!LecWindowPlaceSide(f, 1 - side, 32)) LecWindowDropSide(f, 1 - side);
}

// Decides whether a second echo exists and on which side. Phase 0 waits for suppression above 4,
// phase 1 collects evidence, phase 2 keeps one side and watches it, and phase 5 is final until
// LecStart. The magnitudes come from LecFilterChange.
void LecDoubleEchoStep(LecInstance* lec, int k, int suplev, int adapted, int inputLevel) {
  LecFilterState& f = lec->filter;
  const uint32_t id = lec->traceId;
  int& left = lec->decLeft;
  int& right = lec->decRight;
  auto sum = [&](int side) { return f.side[side].present ? f.side[side].magnitude : 0; };
  // An absent side reports the input level, so it adds nothing to the evidence below.
  auto level = [&](int side) { return f.side[side].present ? lec->partialLevel[side] : inputLevel; };
  switch (lec->decPhase) {
    case 0:
      if (suplev > 4) lec->decPhase = 1;
      return;
    case 1:
      break;
    case 2: {
      const int side = f.side[1].present ? 1 : 0;
      if (!f.side[side].present) return;
      // The count restarts whenever the side window recovers, so only more than 400 samples in a
      // row below a sixteenth of the centre drop it.
      lec->decSamples = sum(side) < f.magnitude / 16 ? lec->decSamples + k : 0;
      if (lec->decSamples > 400) {
        EcTrace3(lec, id, "Lec. Switch to NO_DECT mode. sam,L/R,C: ", lec->sam, int(sum(side)), int(f.magnitude));
        LecWindowDropSide(&f, 0);
        LecWindowDropSide(&f, 1);
        LecWindowLocalise(&f, 64, 16);
        lec->decPhase = 5;
      }
      return;
    }
    default:
      return;
  }
  if (suplev > 2) {
    // Adds up the level reduction that each side window achieves alone.
    left += inputLevel - level(0);
    right += inputLevel - level(1);
    lec->decSamples += k;
  }
  if (adapted == 2) {
    // The magnitudes cast a vote of 90 only where the level evidence agrees: with left 10, right
    // 30 and a strong right window, right becomes 120.
    const int64_t c = f.magnitude, l = sum(0), r = sum(1);
    if (r > c / 2 && r > 3 * l && right > 0 && left < right / 2) {
      EcTrace2(lec, id, "Lec. Decision DECT (right) mode. sam,Suplev: ", lec->sam, suplev);
      right += 90;
    } else if (l > c / 2 && l > 3 * r && left > 0 && right < left / 2) {
      EcTrace2(lec, id, "Lec. Decision DECT (left) mode. sam,Suplev: ", lec->sam, suplev);
      left += 90;
    } else if (l < c / 2 && r < c / 2 && left < 2 && right < 2) {
      EcTrace2(lec, id, "Lec. Decision NO_DECT mode. sam,Suplev: ", lec->sam, suplev);
      left -= 90;
      right -= 90;
    }
    // Beyond 90 the evidence is enough, and 8001 passes the waiting time below so that the
    // decision falls in this same call.
    if (std::abs(left) > 90 || std::abs(right) > 90) lec->decSamples = 8001;
  }
  if (lec->decSamples <= 8000 && lec->txSpeechSamples <= 12000) return;
  int chosen;
  if (right > 50 && left < right / 2) {
    EcTrace3(lec, id, "Lec. Switch to DECT (right) mode. sam,L,R: ", lec->sam, left, right);
    chosen = 1;
  } else if (left > 50 && right < left / 2) {
    EcTrace3(lec, id, "Lec. Switch to DECT (left) mode. sam,L,R: ", lec->sam, left, right);
    chosen = 0;
  } else {
    EcTrace3(lec, id, "Lec. Switch to NO_DECT mode. sam,L,R: ", lec->sam, left, right);
    lec->flags &= ~LecDoubleEcho;
    LecWindowDropSide(&f, 0);
    LecWindowDropSide(&f, 1);
    lec->decPhase = 5;
    return;
  }
  // Besides freeing the store, this makes level(1 - chosen) equal to inputLevel, which the
  // comparison below builds on.
  LecWindowDropSide(&f, 1 - chosen);
  const bool isRight = chosen == 1;
  if (f.magnitude >= sum(chosen)) {
    LecWindowPlaceSide(&f, chosen, 32);
    EcTrace2(lec, id, isRight ? "Lec. Move and localise Lec's R coefficients. sam,cent: "
                              : "Lec. Move and localise Lec's L coefficients. sam,cent: ", lec->sam, f.peak);
  } else {
    // With the other side gone this is twice the reduction by the chosen side minus the total
    // suppression. Input 50, side level 44 and suppression 8 give 12 - 8 = 4, and the side becomes
    // the centre. Both tests mean the same for integers.
    const int v = 3 * inputLevel - suplev - 2 * level(chosen) - level(1 - chosen);
    if (isRight ? v >= 4 : v > 3) {
      LecWindowExchange(&f, chosen);
      EcTrace2(lec, id, isRight ? "Lec. Move and localise Lec's R->C coefficients. sam,cent: "
                                : "Lec. Move and localise Lec's L->C coefficients. sam,cent: ", lec->sam, f.peak);
    } else {
      LecWindowPlaceSide(&f, chosen, 48);
      LecWindowLocalise(&f, 48, 12);
      EcTrace2(lec, id, isRight ? "Lec. Move and localise Lec's R coefficients (equivalent). sam,cent: "
                                : "Lec. Move and localise Lec's L coefficients (equivalent). sam,cent: ", lec->sam, f.peak);
    }
  }
  // The windows have just been placed, so LecControl must count stability anew and must not
  // localise the centre a second time.
  lec->convergedCount = lec->samePeakCount = 0;
  lec->lastPeak = f.peak;
  lec->moveAllowed = false;
  lec->decPhase = 2;
  lec->decSamples = 0;
}

// Resets everything learned about the echo and either starts a search, for a negative predelay, or
// places the filter at the known delay and adapts. Statistics and options survive.
void LecStart(int rxMode, int txMode, bool nlp, LecInstance* lec, int tailSamples, int predelay, int rxDuration,
              int txDuration, bool doubleEcho) {
  lec->tail = tailSamples;
  lec->rxToneMode = rxMode;
  lec->txToneMode = txMode;
  lec->rxSearchDuration = rxDuration;
  lec->txSearchDuration = txDuration;
  lec->nlpRequested = nlp;
  lec->doubleEcho = doubleEcho;
  LecInputFilterReset(&lec->rxFilter);
  LecInputFilterReset(&lec->txFilter);
  std::memset(lec->suplevRing, 0, sizeof lec->suplevRing);
  lec->suplevSum = lec->suplevIndex = 0;
  // A shift of -1 marks a snapshot as empty; its coefficients need no clearing.
  for (auto& s : lec->snapshots) s.shift = -1;
  lec->best.shift = lec->parked.shift = -1;
  lec->txSinceConfig = lec->rxSinceConfig = 0;
  lec->txSpeechSamples = 0;
  lec->reportCounter = 0;
  lec->quality = lec->inputLevel = lec->outputLevel = -80;
  lec->highestQuality = -1;
  lec->lastInput = lec->lastReference = lec->lastOutput = 0;
  lec->noiseEnergy = 0;
  lec->snapshotIndex = 0;
  lec->adaptedHistory = 0;
  lec->convergedCount = lec->samePeakCount = 0;
  lec->moveAllowed = true;
  lec->lastPeak = 0;
  lec->echoLevel = 0;
  lec->divergence = lec->checkCounter = lec->debounce = lec->compareRun = 0;
  lec->decPhase = lec->decLeft = lec->decRight = lec->decSamples = 0;
  lec->nlpGain = 4096;

  lec->flags = 0;
  if (rxMode & 2) {
    lec->flags |= LecRxTone;
    ToneDetectReset(&lec->rxTone);
  }
  if (txMode & 2) {
    lec->flags |= LecTxTone;
    ToneDetectReset(&lec->txTone);
  }
  if (nlp) lec->flags |= LecNlpRequested;
  // Has to come before LecFilterInit, which carries the side windows over.
  lec->filter.side[0] = lec->filter.side[1] = LecWindow{0, 0, 1, false, 0};
  LecFilterInit(&lec->filter, tailSamples + 64);
  if (predelay < 0) {
    if (lec->reduceTime) TdeRetrain(&lec->tde, 0, 4096);
    else TdeRetrain(&lec->tde, 0, 0);
    lec->flags |= LecBandFilter | LecSearchMode;
    lec->echoDelay = -1;
    lec->state = LecSearch;
    return;
  }
  if (nlp) lec->flags |= LecNlpOn;
  if (doubleEcho) lec->flags |= LecDoubleEcho;
  // Place sets the position that the second LecFilterInit then limits to the store; the sides
  // follow last.
  Place(lec, predelay);
  LecFilterInit(&lec->filter, tailSamples + 64);
  PlaceSides(lec, predelay);
  lec->echoDelay = predelay;
  lec->stats.maxDelay = std::max(lec->stats.maxDelay, predelay);
  lec->flags |= 0x19f;
  lec->state = LecAdapt;
}

// Takes a delay estimate a with weight w. A first estimate starts the filter at once, and unless
// it is already fine, later ones confirm or correct it in the fine state.
void LecEchoDetected(int a, int w, LecInstance* lec, bool fine) {
  const LecOptions& o = lec->options;
  auto start = [&](int delay) {
    LecStart(lec->rxToneMode, lec->txToneMode, lec->nlpRequested, lec, o.tail ? o.tail * 8 : 64, delay,
             lec->rxSearchDuration, lec->txSearchDuration, lec->doubleEcho);
  };
  const uint32_t id = lec->traceId;
  switch (lec->state) {
    case LecSearch:
      if (lec->echoDelay < 0 && lec->noEchoYet) LecSaveStatDelay(lec, a);
      EcTrace3(lec, id, "Lec. Echo detected. delay,sp_cnt,sam: ", a, lec->txSpeechSamples, lec->sam);
      // LecStart sets the state to LecAdapt and clears the speech count, so the trace comes before
      // it and the change to LecFine after it.
      start(a);
      lec->noEchoYet = false;
      if (fine) lec->tde.mode = 2;
      else lec->state = LecFine;
      lec->averageDelay = a;
      lec->cumulativeWeight = 0;
      return;
    case LecFine: {
      const int d = std::abs(a - lec->echoDelay);
      int delay = a;
      if (d < 48) {
        // Estimates close to the present delay add up their weights: with w = 30 the third one
        // brings 90, above 64, and the running average is accepted without a fine estimate.
        lec->cumulativeWeight += w;
        lec->averageDelay = (a + lec->averageDelay) / 2;
      }
      if (d >= 48 || lec->cumulativeWeight <= 64) {
        if (!fine) {
          EcTrace3(lec, id, "Lec. Echo detected. delay,sp_cnt,sam: ", a, lec->txSpeechSamples, lec->sam);
          EcTrace2(lec, id, "                 avgDelay,delay_diff: ", lec->averageDelay, d);
          return;
        }
      } else {
        EcTrace2(lec, id, "Lec. Echo detected (cumulative) cumDelayWeight,lastWeight: ", lec->cumulativeWeight, w);
        delay = lec->averageDelay;
      }
      EcTrace3(lec, id, "Lec. Echo detected (fine mode). delay,sp_cnt,sam: ", delay, lec->txSpeechSamples, lec->sam);
      EcTrace1(lec, id, "                                      delay_diff: ", d);
      lec->tde.mode = 2;
      lec->state = LecAdapt;
      // A difference of up to 48 is still inside the window's reach, so the adapted coefficients
      // are kept; only a larger one restarts the filter.
      if (d > 48) start(delay);
      return;
    }
    case LecSoftRetrain: {
      const int d = std::abs(a - lec->echoDelay);
      EcTrace3(lec, id, "Lec. Soft retrain failed - new delay found. delay.sp_cnt.sam: ", a, lec->txSpeechSamples, lec->sam);
      EcTrace1(lec, id, "                                                  delay_diff: ", d);
      // Finding nearly the same delay again means the filter had been in the right place, so the
      // retrain counts as wrong.
      if (d < 17) ++lec->stats.wrongRetrains;
      else ++lec->stats.correctRetrains;
      start(a);
      if (!fine) lec->state = LecFine;
      return;
    }
    default:
      return;
  }
}

// Runs once per block and steers windows, snapshots and retraining. Returns 16 when it stores the
// first best snapshot, otherwise 0.
int LecControl(LecInstance* lec, int k, int suplev, bool farSilent, int echoEstimateLevel, int adapted, int inputLevel) {
  const uint32_t id = lec->traceId;
  int saved = 0;
  // Happens once, guarded by fastAborted: after 4000 speech samples without success the estimator
  // goes on with the arguments used without reduceTime.
  auto fastAbort = [&] {
    if (lec->reduceTime && lec->txSpeechSamples > 4000 && !lec->fastAborted) {
      Trace(lec, "Lec. Abort Fast_Mode of TDE. sam: ");
      TdeRetrain(&lec->tde, 0, 0);
      lec->fastAborted = true;
    }
  };
  auto ring = [&] {
    // Keeps the sum of the last eight suppression values by exchanging the oldest for the new one,
    // so ring and sum have to be cleared together.
    lec->suplevSum += suplev - lec->suplevRing[lec->suplevIndex];
    lec->suplevRing[lec->suplevIndex] = suplev;
    lec->suplevIndex = (lec->suplevIndex + 1) & 7;
  };
  switch (lec->state) {
    case LecSearch:
      fastAbort();
      lec->debounce = 0;
      return 0;
    case LecSoftRetrain:
      if (suplev > 0) lec->flags |= LecFarSilence;
      else lec->flags &= ~LecFarSilence;
      fastAbort();
      ring();
      // The old filter suppresses again, by 6 at once or by more than 6 on average over eight
      // blocks, so it stays and the estimator's search is given up.
      if (lec->suplevSum >= 50 || suplev >= 6) {
        Trace(lec, "Lec. Abort soft retrain. sam: ");
        ++lec->stats.abortedRetrains;
        lec->flags |= LecFarSilence | LecAdaptAllowed;
        if (lec->nlpRequested) lec->flags |= LecNlpOn;
        lec->tde.mode = 2;
        lec->state = LecAdapt;
        lec->reportCounter = 0;
      }
      lec->debounce = 0;
      return 0;
    case LecFine:
      if (suplev > 12) {
        EcTrace2(lec, id, "Lec. Tde (fine mode) is switched OFF. sam,tx_sp_sam: ", lec->sam, lec->txSpeechSamples);
        lec->tde.mode = 2;
        lec->state = LecAdapt;
      }
      break;
    case LecAdapt:
      break;
    default:
      return 0;
  }

  LecFilterState& f = lec->filter;
  if (lec->flags & LecDoubleEcho) LecDoubleEchoStep(lec, k, suplev, adapted, inputLevel);
  if (adapted) {
    // Counts adapted blocks in a row with suppression of at least 3; a block without adaptation
    // resets it further down.
    lec->convergedCount = suplev >= 3 ? lec->convergedCount + 1 : 0;
    lec->samePeakCount = f.peak == lec->lastPeak ? lec->samePeakCount + 1 : 0;
    lec->lastPeak = f.peak;
    if (lec->moveAllowed && suplev > 4 && lec->convergedCount > 3 && lec->samePeakCount > 3) {
      EcTrace3(lec, id, "Lec. Move and localise Lec's coefficients. sam,from,to: ", lec->sam, f.peak, 16);
      LecWindowLocalise(&f, 64, 16);
      lec->lastPeak = f.peak;
      lec->moveAllowed = false;
    } else if (lec->moveAllowed && lec->convergedCount > 3 && lec->samePeakCount > 99 && (f.peak < 7 || f.peak > 100)) {
      // Reached only with suppression 3 or 4, since more would have localised the window above;
      // the peak then sits steadily near an edge of the window.
      EcTrace2(lec, id, "Lec. Stable but wrong center. cent, sam: ", f.peak, lec->sam);
      LecRetrain(lec);
      return 0;
    } else if (!lec->moveAllowed && suplev > 2 && lec->samePeakCount > 9 && adapted == 2 &&
               std::abs(f.peak - f.taps / 4) > 2 &&
               // An echo shorter than the window's lead sits before the quarter at the store's start:
               // that is where it belongs, not a reason to search again and again.
               !(f.peak < f.taps / 4 && (f.storeStart == 0 || f.historyOffset == 0))) {
      int shift = 0;
      bool moved = LecCentreAdjust(&f, &shift);
      if (!moved && lec->decPhase == 2) {
        // The side window in the way makes room, then the centre moves.
        const int r = f.peak - f.taps / 4;
        LecSideFollow(&f, r >= 8 ? 3 : r < -12 ? -6 : r >> 1);
        moved = LecCentreAdjust(&f, &shift);
      }
      if (!moved) {
        EcTrace3(lec, id, "Lec. Stable but wrong center. sam,cent,Suplev: ", lec->sam, f.peak, suplev);
        LecRetrain(lec);
        return 0;
      }
      EcTrace3(lec, id, "Lec. Adjusting wrong center. sam,cent,Suplev: ", lec->sam, f.peak, suplev);
      lec->lastPeak = f.peak;
    }
  } else {
    lec->convergedCount = 0;
  }
  if (lec->debounce > 0) {
    --lec->debounce;
    if (lec->debounce == 0 || farSilent || suplev > 3) {
      EcTrace3(lec, id, "Lec. DTdebounce mode is switched OFF. sam,tx_sp_sam,suplev: ", lec->sam, lec->txSpeechSamples, suplev);
      lec->flags |= LecAdaptAllowed;
      lec->debounce = 0;
      // The block that ends the debounce counts as adapted, and the history starts anew so that
      // older bits do not count towards the checks on it.
      adapted = 1;
      lec->adaptedHistory = 0;
    }
  }
  if (farSilent) {
    lec->adaptedHistory = 0;
  } else {
    lec->adaptedHistory = (lec->adaptedHistory << 1) | uint32_t(adapted ? 1 : 0);
    if (adapted) {
      lec->snapshotIndex = (lec->snapshotIndex + 1) % 3;
      Store(f, &lec->snapshots[lec->snapshotIndex], suplev, lec->sam);
      // In the ring of three, index + 2 is the snapshot before the current one and index + 1 the
      // oldest, the next to be overwritten.
      const LecSnapshot& previous = lec->snapshots[(lec->snapshotIndex + 2) % 3];
      const LecSnapshot& oldest = lec->snapshots[(lec->snapshotIndex + 1) % 3];
      if (lec->best.shift < 0) {
        if (oldest.shift >= 0 && previous.shift >= 0 && oldest.suplev > 3 && oldest.suplev < previous.suplev &&
            previous.suplev < suplev && (lec->adaptedHistory & 7) == 7) {
          // After three rising values such as 4, 6 and 9 the middle filter is kept, as its
          // successor has confirmed the trend.
          lec->best = previous;
          saved = 16;
        }
      }
    }
    ring();
    // Below -79 the last eight blocks average about -10 or worse, so the filter adds echo instead
    // of removing it.
    if (lec->suplevSum < -79 && (lec->flags & LecSoftRetrainAllowed) && lec->txSpeechSamples > 8000) {
      Trace(lec, "Lec. Try soft retrain. sam: ");
      LecRetrainEstimator(lec);
      // Without a best filter there is nothing to fall back on, so filtering stops and a full
      // search begins; otherwise the filter goes on while the estimator looks for a new delay.
      if (lec->best.shift < 0) {
        lec->flags &= ~(LecFarSilence | LecFilterRuns | LecAdaptAllowed);
        lec->state = LecSearch;
      } else {
        std::memset(lec->suplevRing, 0, sizeof lec->suplevRing);
        lec->suplevSum = 0;
        lec->state = LecSoftRetrain;
        lec->txSpeechSamples = 0;
        lec->reportCounter = 0;
      }
    }
  }
  if (lec->reportCounter >= 24000) {
    int first = 0, second = 0;
    const int16_t* c = f.c16 + f.storeStart;
    for (int j = 1; j < f.taps; ++j) {
      if (std::abs(c[j]) > std::abs(c[first])) {
        second = first;
        first = j;
      } else if (j != first && std::abs(c[j]) > std::abs(c[second])) {
        second = j;
      }
    }
    EcTrace3(lec, id, "Lec. sam, cent.fact: ", lec->sam, first, second);
    EcTrace3(lec, id, "     quality [dB], inp.lev [dB], out.lev [dB]: ", lec->quality, lec->inputLevel, lec->outputLevel);
    lec->quality = lec->inputLevel = lec->outputLevel = -80;
    // With 64 taps and the peak at the wanted quarter, 16, the distance from the middle is exactly
    // 16 and is not counted.
    if (std::abs(first - f.taps / 2) > f.taps / 4) ++lec->stats.wrongCentre;
    lec->reportCounter = 0;
  }
  (void)echoEstimateLevel;
  return saved;
}

// Judges the filter after LecFilterChange has set change and level. Results 1, 3 and 4 mean that
// the best filter was loaded, 32 that the coefficients were cut to a quarter; 0 and 2 leave them
// alone.
int LecCheck(int suplev, LecInstance* lec, int k) {
  LecFilterState& f = lec->filter;
  const int r = f.change;
  int result = 0;
  if (lec->best.shift >= 0) {
    const LecSnapshot& best = lec->best;
    if (best.level < f.level / 8) {
      result = 3;  // grown far beyond the best: diverging or adapting on double talk
    } else if (suplev >= 4 || suplev >= best.suplev / 4 || lec->txSpeechSamples <= 3000) {
      // Two adapted blocks in a row are needed for a verdict, otherwise the change says little
      // about the filter.
      if ((lec->adaptedHistory & 3) != 3) result = 0;
      else if (suplev < 6 || r >= 3000) result = lec->checkCounter >= 0 && suplev > 0 && r <= 9999 ? 2 : 0;
      else if (lec->checkCounter > 1 || r < 500) {
        // A filter clearly below the best one's suppression is one that double talk has bent, even
        // when it has settled again: it is tried, not kept.
        if (suplev >= best.suplev - 3) Store(f, &lec->best, suplev, lec->sam);
        result = 2;
      } else {
        result = lec->checkCounter == 0 ? 2 : 4;
      }
    } else {
      // Suppression below 4 and below a quarter of the best one's, after enough speech: with a
      // best of 20, a value of 3 ends up here.
      result = 1;
    }
    if (result == 1 || result == 3 || result == 4) {
      // The present filter is parked first, because the load overwrites it.
      Store(f, &lec->parked, suplev, lec->sam);
      LecFilterLoad(&f, best);
    }
  } else {
    const LecSnapshot& latest = lec->snapshots[lec->snapshotIndex];
    // Adds up negative suppression weighted by time; any positive value clears it. At -6 and k =
    // 40 each call adds -240, and the 18th reaches -4320.
    lec->divergence = suplev > 0 ? 0 : lec->divergence + suplev * k;
    if (lec->divergence < -4319) {
      // Keeping a quarter makes the next cut come sooner if the filter still diverges: from -1080
      // it takes 14 such calls.
      lec->divergence /= 4;
      if (latest.shift >= 0) LecFilterLoad(&f, latest);
      for (int i = 0; i < kLecStore; ++i) {
        f.acc[i] /= 4;
        f.c16[i] = static_cast<int16_t>(f.acc[i] >> 16);
      }
      result = 32;
    } else if (lec->checkCounter == 0 && suplev >= 0 && r < 10000) {
      result = 2;
    } else if (suplev <= 4 || (latest.shift >= 0 && suplev <= latest.suplev)) {
      result = 0;
    } else if (r >= 500 && (r >= 3000 || lec->checkCounter <= 1)) {
      result = 0;
    } else {
      // Becomes the first best filter: suppression above 4, better than the latest snapshot, and
      // little change.
      Store(f, &lec->best, suplev, lec->sam);
    }
  }
  if (lec->checkCounter > 0) --lec->checkCounter;
  return result;
}

// True at once when ea is below half of eb, otherwise only after ea has been smaller for 240
// samples in a row, the sixth call with k = 40.
bool LecCompare(LecInstance* lec, uint32_t ea, uint32_t eb, int k) {
  lec->compareRun = ea < eb ? lec->compareRun + k : 0;
  return ea < eb && (ea < eb / 2 || lec->compareRun >= 240);
}

void LecNlp(LecInstance* lec, int32_t* output, int k, uint32_t ein, uint32_t eout, bool decide, bool forcePass) {
  // These buffers limit k to 40.
  int16_t low[40], noise[40];
  for (int i = 0; i < k; ++i) low[i] = static_cast<int16_t>(output[i]);
  // Fed before the output is changed, so the comfort noise never learns from its own noise.
  CnFeed(&lec->comfort, low, k);
  // The noise share is taken off both energies; the floor of at least 1 keeps the logarithms
  // defined in silence.
  const uint32_t n = lec->noiseEnergy / 64, floor = std::max<uint32_t>(n / 4, 1);
  const uint32_t in = ein > n ? std::max(ein - n, floor) : floor;
  const uint32_t out = eout > n ? std::max(eout - n, floor) : floor;
  const int g = EcLog2(in) - EcLog2(out);
  const int32_t target = (!decide || forcePass || g < 513 || g > 8805) ? 4096 : 0;
  int32_t& l = lec->nlpGain;
  // Halves the distance to twice the target each call: passing settles at 8192, while suppression
  // goes 8192, 4096, 2048, 1024, 512.
  l = l - l / 2 + target;
  // Close enough to full gain that the output is left untouched.
  if (l > 7169) return;
  CnGenerate(&lec->comfort, noise, k);
  if (l < 1024) {
    for (int i = 0; i < k; ++i) output[i] = noise[i];
    return;
  }
  int32_t w;
  // The output weight is l / 2 of 4096. Both noise formulas meet near l = 4096 at 3584: half the
  // output plus 0.875 of the noise, whose squares add up to about 1, so the power holds when the
  // two are unrelated.
  if (l > 4097) {
    const int32_t m = 4096 - l / 2;
    w = 2 * m - m / 4;
  } else {
    w = 4096 - l / 8;
  }
  for (int i = 0; i < k; ++i) output[i] = (w * noise[i] + (l / 2) * output[i]) >> 12;
}

}  // namespace Media
