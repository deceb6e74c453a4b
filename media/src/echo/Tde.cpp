/*
 * Estimates the delay between a reference and a search signal by correlating coarse band codes.
 * Both signals become vectors of 16 samples with a 2-bit code per band, and the reference codes
 * stay in a ring of kTdePositions vectors. TdeProcess compares each search vector with the
 * reference at the delay positions in range and counts agreement in byte counters; a pair counts
 * only if its reference vector has been fed and is still held. At segment ends, once four are
 * done, Analyse finds each band's peak and lets the bands vote. TdeReset must run first.
 */
#include "media/echo/Tde.h"

#include "media/dsp/EcLevels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

namespace Media {

namespace {

// A pair of codes adds 1 when either is small, 2 when the signs agree and 0 when they differ, so
// unrelated signals average 1 per vector. The largest sum, 8 * kTdeSegment, must stay within 255
// or a counter would carry into the next band.
constexpr int kExpected = 4 * kTdeSegment;  // a counter's value without correlation
constexpr int kMaxCallVectors = 64;

// Eight 2-bit band results to eight byte increments (band i to byte i), without a table.
inline uint64_t Spread(uint32_t fields) {
  uint64_t x = fields & 0xFFFFu;
  x = (x | (x << 24)) & 0x000000FF000000FFull;
  x = (x | (x << 12)) & 0x000F000F000F000Full;
  x = (x | (x << 6)) & 0x0303030303030303ull;
  return x;
}

int VoteWeight(int ratio) {
  if (ratio <= 0) return 0;
  if (ratio == 1) return 5;
  if (ratio <= 11) return 6;
  if (ratio <= 27) return 10;
  if (ratio <= 39) return 15;
  return 30;
}

int Counter(const uint64_t (*sum)[2], int position, int band) {
  return int((sum[position][band >> 3] >> (8 * (band & 7))) & 0xFF);
}

void ClearStore(TdeInstance* t) {
  std::memset(t->segments, 0, sizeof t->segments);
  t->phase = 0;
  t->segmentVectors = 0;
  t->segmentsDone = 0;
  for (int p = 0; p < 4; ++p) {
    t->low[p] = 0;
    t->high[p] = kTdePositions;
  }
}

// Work arrays of Analyse, one set per thread that analyses, made on its first use: as static thread
// storage they would be cleared at the start of every thread of the process (10 KiB each).
struct AnalyseScratch {
  uint64_t sum[kTdePositions][2];
  int chunkMax[kTdePositions / 8 + 1];
  int histogram[kTdePositions];
};
// Instances analysed on one thread share this set, so its contents are valid only within one call
// of Analyse.
AnalyseScratch& Scratch() {
  static thread_local std::unique_ptr<AnalyseScratch> scratch;
  if (!scratch) scratch = std::make_unique<AnalyseScratch>();
  return *scratch;
}

// A segment ended: correlate over the last four, vote and decide.
int Analyse(TdeInstance* t) {
  // Only positions that took part in all four segments can be compared with kExpected; one that
  // missed vectors would look like a negative correlation.
  int lo = 0, hi = t->rangeMax - t->rangeMin;
  for (int p = 0; p < 4; ++p) {
    lo = std::max(lo, t->low[p]);
    hi = std::min(hi, t->high[p]);
  }
  const int usable = hi - lo;
  if (usable < 8) return 0;
  AnalyseScratch& scratch = Scratch();
  uint64_t(&sum)[kTdePositions][2] = scratch.sum;
  for (int j = lo; j < hi; ++j)
    for (int w = 0; w < 2; ++w)
      sum[j][w] = t->segments[0][j][w] + t->segments[1][j][w] + t->segments[2][j][w] + t->segments[3][j][w];

  int peakValue[kSubbands], peakPosition[kSubbands], ratio[kSubbands];
  int64_t largestTotal = 0;
  const int chunks = (usable + 7) / 8;
  int(&chunkMax)[kTdePositions / 8 + 1] = scratch.chunkMax;
  for (int b = 0; b < kSubbands; ++b) {
    int positive = 0, peakChunk = 0;
    int64_t total = 0;
    peakValue[b] = -1;
    peakPosition[b] = lo;
    for (int c = 0; c < chunks; ++c) {
      int best = -1, bestAt = lo + 8 * c;
      for (int j = lo + 8 * c; j < std::min(hi, lo + 8 * c + 8); ++j) {
        // Distance counts in both directions, so an echo with inverted sign is found as well.
        const int d = std::abs(Counter(sum, j, b) - kExpected);
        total += d;
        if (d > best) {
          best = d;
          bestAt = j;
        }
      }
      chunkMax[c] = best;
      if (best > 0) ++positive;
      if (best > peakValue[b]) {
        peakValue[b] = best;
        peakPosition[b] = bestAt;
        peakChunk = c;
      }
    }
    largestTotal = std::max(largestTotal, total);
    ratio[b] = 0;
    // Needing 16 chunks with some deviation means a band can vote only with at least 121 usable
    // positions.
    if (positive >= 16 && peakValue[b] >= 8) {
      const int offset = (peakPosition[b] - lo) % 8;
      // A peak spills into nearby positions, so the chunks around it are not rivals. Offset 1
      // leaves out one chunk on each side as well as its own; offset 7 leaves out its own and the
      // two after.
      const int exclFrom = peakChunk - (offset < 6 ? 1 : 0);
      const int exclTo = peakChunk + (offset < 3 ? 1 : 2);
      int other = 0;
      for (int c = 0; c < std::min(chunks, positive); ++c)
        if (c < exclFrom || c > exclTo) other = std::max(other, chunkMax[c]);
      const int diff = EcLog2(uint32_t(peakValue[b])) - EcLog2(uint32_t(other));
      ratio[b] = diff >= 1024 ? 63 : std::max(0, diff / 16);
    }
  }
  // A mean distance above 10 in one band is enough, such as a total over 2000 for 200 positions.
  if (largestTotal > 10 * int64_t(usable)) t->busy = true;

  int(&histogram)[kTdePositions] = scratch.histogram;
  std::fill(histogram + lo, histogram + hi, 0);
  for (int b = 0; b < kSubbands; ++b) {
    if (ratio[b] <= 0) continue;
    const int weight = peakValue[b] >= 15 ? VoteWeight(ratio[b]) : 5;
    // Each band also votes for the two positions before its peak, so bin a gathers peaks at a, a +
    // 1 and a + 2. Peaks at 40, 41 and 42 all meet in bin 40.
    for (int k = 0; k < 3; ++k)
      if (peakPosition[b] - k >= lo) histogram[peakPosition[b] - k] += weight;
  }
  int w = 0, a = lo;
  // The strict comparison keeps the shortest delay on a tie.
  for (int j = lo; j < hi; ++j)
    if (histogram[j] > w) {
      w = histogram[j];
      a = j;
    }
  // A weight of 64 or more passes in any mode, 30 to 63 only in mode 0.
  if (!(w > 63 || (t->mode == 0 && w > 29))) return 0;

  int counts[3] = {0, 0, 0};
  for (int b = 0; b < kSubbands; ++b)
    if (ratio[b] > 0 && peakPosition[b] >= a && peakPosition[b] <= a + 2) ++counts[peakPosition[b] - a];
  const int voters = counts[0] + counts[1] + counts[2];
  if (voters == 0) return 0;
  // Mean of the winning peaks, in samples. With a = 40 and counts 1, 2, 1 it is (640 + 1312 + 672)
  // / 4 = 656, plus the offset of rangeMin.
  const int delay = (16 * a * counts[0] + 16 * (a + 1) * counts[1] + 16 * (a + 2) * counts[2]) / voters +
                    16 * t->rangeMin;
  if (!t->quiet) {
    EcTrace2(t, t->traceId, "Tde. done! sam, weight: ", t->sam, w);
    for (int b = 0; b < kSubbands; ++b)
      if (ratio[b] > 0 && peakPosition[b] >= a && peakPosition[b] <= a + 2)
        EcTrace4(t, t->traceId, "          chan,peak,weight,del: ", b, peakValue[b], ratio[b], 16 * peakPosition[b]);
    EcTrace1(t, t->traceId, "           decision: ", delay);
  }
  // Mode 2 ends the search. Without singleShot the first decision leads to mode 1 and a later
  // strong one to mode 2; with it, a weak decision leaves the mode alone and a strong one stops at
  // once.
  if (!t->singleShot) ++t->mode;
  else if (w > 63) t->mode = 2;
  if (t->lastDelay >= 0 && std::abs(delay - t->lastDelay) < 100) ++t->consecutive;
  else t->consecutive = 0;
  t->weight = w;
  t->lastDelay = delay;
  return w < 64 ? 1 : 3;
}

}  // namespace

// The ring has ringMask + 1 words, two per vector. That size must be a power of two because the
// index wraps by masking, and the ring must outlive q.
void TdeQuantiserInit(uint32_t* ring, TdeQuantiser* q, int ringMask) {
  std::memset(q, 0, sizeof *q);
  SubbandInit(&q->bank, SubbandShortPrototype());
  q->ring = ring;
  q->ringMask = ringMask;
  // Every code starts "small": no sign, no vote.
  for (int i = 0; i <= ringMask; i += 2) {
    ring[i] = 0;
    ring[i + 1] = 0xFFFFFFFFu;
  }
}

// Returns the vectors written and keeps a remainder under 16 samples in buffer. It stops at
// kMaxCallVectors without telling how many samples were left, so callers must pass chunks that
// stay below that.
int TdeQuantise(int n, TdeQuantiser* q, const int16_t* samples) {
  int32_t vectors[(kMaxCallVectors + 2) * kSubbands];
  int produced = 0;
  while (n > 0 && produced < kMaxCallVectors) {
    const int take = std::min(n, 16 - q->fill);
    std::memcpy(q->buffer + q->fill, samples, sizeof(int16_t) * take);
    q->fill += take;
    samples += take;
    n -= take;
    if (q->fill == 16) {
      SubbandAnalyse(&q->bank, q->buffer, vectors + produced * kSubbands, 16);
      ++produced;
      q->fill = 0;
    }
  }
  if (produced == 0) return 0;
  int32_t sum[kSubbands] = {};
  for (int v = 0; v < produced; ++v)
    for (int b = 0; b < kSubbands; ++b) {
      int32_t& x = vectors[v * kSubbands + b];
      x >>= 6;
      sum[b] += std::abs(x);
    }
  for (int b = 0; b < kSubbands; ++b) {
    // Short calls borrow the previous call's sums for a steadier mean: 3 vectors summing to 300
    // after 5 summing to 900 give 1200 / 8 = 150.
    q->threshold[b] = produced < 6 ? (sum[b] + q->previousSum[b]) / (produced + q->previousVectors)
                                   : sum[b] / produced;
    q->previousSum[b] = sum[b];
  }
  q->previousVectors = produced;
  for (int v = 0; v < produced; ++v) {
    uint32_t w0 = 0, w1 = 0;
    for (int b = 0; b < kSubbands; ++b) {
      const int32_t x = vectors[v * kSubbands + b], t = q->threshold[b];
      // Negative is 3, positive is 1, and small sets both bits in w1. Equality counts as small, so
      // a zero sample value casts no vote even when the threshold is 0.
      if (x < -t) w0 |= 3u << (2 * b);
      else if (x > t) w0 |= 1u << (2 * b);
      else w1 |= 3u << (2 * b);
    }
    q->ring[q->ringIndex] = w0;
    q->ring[q->ringIndex + 1] = w1;
    q->ringIndex = (q->ringIndex + 2) & q->ringMask;
  }
  return produced;
}

// Only params survive. The flags set by TdeQuiet are cleared, so it must be called after this.
void TdeReset(TdeInstance* t, uint32_t traceId) {
  const int params[3] = {t->params[0], t->params[1], t->params[2]};
  std::memset(t, 0, sizeof *t);
  std::memcpy(t->params, params, sizeof params);
  t->traceId = traceId;
  EcTrace(t, traceId, "Tde. Reset.");
  t->lastDelay = -1;
  TdeQuantiserInit(t->referenceRing, &t->reference, 2 * kTdePositions - 1);
  std::fill(std::begin(t->referenceSmall), std::end(t->referenceSmall), 0xFFFFFFFFu);
  // 128 words hold 64 vectors, the most one TdeQuantise call makes, so none is overwritten before
  // TdeProcess reads it.
  TdeQuantiserInit(t->searchRing, &t->search, 127);
  TdeSetRange(0, 0, t);
}

void TdeQuiet(TdeInstance* t) { t->singleShot = t->quiet = t->third = true; }

void TdeSetParams(TdeInstance* t, int a, int b, int c) {
  t->params[0] = a;
  t->params[1] = b;
  t->params[2] = c;
}

// Takes samples, where TdeSetRange takes positions of 16 samples and has the maximum first.
void TdeRetrain(TdeInstance* t, int minimum, int maximum) {
  EcTrace3(t, t->traceId, "Tde. Retrain. sam, min_del, max_del: ", t->sam, minimum / 16, maximum / 16);
  TdeSetRange(maximum / 16, minimum / 16, t);
}

void TdeSetRange(int maximum, int minimum, TdeInstance* t) {
  if (maximum <= 0 || minimum >= maximum) {
    maximum = kTdePositions;
    minimum = 0;
  }
  if (minimum < 0) minimum = 0;
  t->rangeMin = minimum;
  // rangeMax is exclusive, and short ranges are widened: maximum 100 gives 161, while 200 gives
  // 201.
  t->rangeMax = maximum < 159 ? 161 : std::min(maximum + 1, kTdePositions);
  if (t->rangeMin >= t->rangeMax) t->rangeMin = 0;
  // The search restarts, but the rings and both vector counts stay, so the two streams keep their
  // alignment.
  t->mode = 0;
  t->vectorCount = 0;
  t->sam = 0;
  ClearStore(t);
}

void TdeFeedReference(TdeInstance* t, const int16_t* samples, int n) {
  while (n > 0) {
    // 1008 samples plus at most 15 held back make no more than 63 vectors, so TdeQuantise uses up
    // the whole chunk.
    const int chunk = std::min(n, 16 * kMaxCallVectors - 16);
    const int vectors = TdeQuantise(chunk, &t->reference, samples);
    for (int v = 0; v < vectors; ++v) {
      // referenceVectors must advance in step with the quantiser's ringIndex, and TdeReset zeroes
      // both. Storing each code twice, kTdePositions apart, lets TdeProcess read backwards without
      // wrapping.
      const int slot = int(t->referenceVectors & (kTdePositions - 1));
      t->referenceSigns[slot] = t->referenceSigns[slot + kTdePositions] = t->referenceRing[2 * slot];
      t->referenceSmall[slot] = t->referenceSmall[slot + kTdePositions] = t->referenceRing[2 * slot + 1];
      ++t->referenceVectors;
    }
    samples += chunk;
    n -= chunk;
  }
}

int TdeProcess(TdeInstance* t, const int16_t* samples, int n) {
  t->busy = false;
  int result = 0;
  while (n > 0) {
    const int chunk = std::min(n, 16 * kMaxCallVectors - 16);
    // Only the counters advance now. searchFill carries the remainder, so chunks of 20 and 12
    // samples count one vector each.
    if (t->mode == 2) {
      const int vectors = (t->searchFill + chunk) / 16;
      t->searchFill = (t->searchFill + chunk) % 16;
      t->searchVectors += vectors;
      t->sam += 16 * vectors;
      samples += chunk;
      n -= chunk;
      continue;
    }
    const int start = t->search.ringIndex;
    const int vectors = TdeQuantise(chunk, &t->search, samples);
    samples += chunk;
    n -= chunk;
    const int positions = t->rangeMax - t->rangeMin;
    for (int v = 0; v < vectors; ++v) {
      const uint32_t c0 = t->searchRing[(start + 2 * v) & 127], c1 = t->searchRing[(start + 2 * v + 1) & 127];
      const int64_t s = t->searchVectors++;
      t->sam += 16;
      if (t->mode == 2) continue;  // stopped by a strong detection earlier in this call
      // Position p = rangeMin + j pairs this vector with reference vector s - p, which must be in
      // the ring: 0 <= s - p < referenceVectors and referenceVectors - (s - p) <= 512.
      const int64_t lowP = s - t->referenceVectors + 1;
      const int64_t lowRing = s + kTdePositions - t->referenceVectors;  // p <= this keeps it in the ring
      // With 1000 reference vectors, s = 990 and the full range from 0, lowP is -9 and lowRing
      // 502, so lo is 0 and hi 503.
      int lo = static_cast<int>(std::clamp<int64_t>(lowP - t->rangeMin, 0, positions));
      int hi = static_cast<int>(std::clamp<int64_t>(std::min<int64_t>(s, lowRing) - t->rangeMin + 1, 0, positions));
      if (hi < lo) hi = lo;
      // Positions in increasing order read the reference ring backwards from this vector's start.
      uint64_t(*seg)[2] = t->segments[t->phase];
      // Lies between kTdePositions and 2 * kTdePositions - 1, so start - j stays inside the
      // doubled arrays. It hides the outer start, which indexes the search ring.
      const int start = int((s - t->rangeMin) & (kTdePositions - 1)) + kTdePositions;
      const uint32_t* signs = t->referenceSigns + start;
      const uint32_t* small = t->referenceSmall + start;
      for (int j = lo; j < hi; ++j) {
        // In each field a small code on either side gives 3 ^ 2 = 1, equal signs 0 ^ 2 = 2 and
        // opposite signs 2 ^ 2 = 0.
        const uint32_t res = (small[-j] | c1 | (c0 ^ signs[-j])) ^ 0xAAAAAAAAu;
        seg[j][0] += Spread(res & 0xFFFF);
        seg[j][1] += Spread(res >> 16);
      }
      t->low[t->phase] = std::max(t->low[t->phase], lo);
      t->high[t->phase] = std::min(t->high[t->phase], hi);
      ++t->vectorCount;
      if (++t->segmentVectors < kTdeSegment) continue;
      t->segmentVectors = 0;
      // Analyse must run before the phase moves on, because the oldest of the four segments is
      // then cleared for reuse.
      if (++t->segmentsDone >= 4) result = std::max(result, Analyse(t));
      t->phase = (t->phase + 1) & 3;
      std::memset(t->segments[t->phase], 0, sizeof t->segments[t->phase]);
      t->low[t->phase] = 0;
      t->high[t->phase] = kTdePositions;
    }
  }
  return result;
}

}  // namespace Media
