// Echo delay estimator: finds by how many samples a signal (the search side) lags a reference that
// contains its source, by correlating the signs of 16 sub-band signals over every candidate delay up
// to 8192 samples and voting over the bands.
#pragma once

#include <cstdint>

#include "media/echo/Subband.h"

namespace Media {

constexpr int kTdePositions = 512;  // candidate delays, in vectors of 16 samples
constexpr int kTdeSegment = 31;     // search vectors per segment; four segments are correlated

struct TdeQuantiser {
  SubbandBank bank;
  int16_t buffer[32];
  int fill;
  int32_t sum[kSubbands];
  int32_t previousSum[kSubbands];
  int previousVectors;
  int32_t threshold[kSubbands];
  uint32_t* ring;   // two words per vector
  int ringMask;     // in words
  int ringIndex;    // next word to write
};

void TdeQuantiserInit(uint32_t* ring, TdeQuantiser* q, int ringMask);
// Quantises n samples; returns the vectors coded into the ring.
int TdeQuantise(int n, TdeQuantiser* q, const int16_t* samples);

struct TdeInstance {
  uint32_t traceId;
  int mode;  // 0 searching, 1 refining, 2 stopped
  bool singleShot, quiet, third;
  int sam;
  int vectorCount;  // search vectors since the range was set
  bool busy;
  int lastDelay;
  int weight;
  int consecutive;
  int rangeMin, rangeMax;  // vectors; rangeMax is one past the last position
  int params[3];
  int64_t referenceVectors;  // since the reset
  int64_t searchVectors;
  TdeQuantiser reference;
  uint32_t referenceRing[2 * kTdePositions];
  // The reference codes again, word by word and each vector twice, so that a run of positions reads
  // one contiguous stretch.
  uint32_t referenceSigns[2 * kTdePositions];
  uint32_t referenceSmall[2 * kTdePositions];
  TdeQuantiser search;
  uint32_t searchRing[128];
  int searchFill;  // samples the stopped search side owes the next vector
  // Correlation store: per segment, position and band an 8-bit counter, packed eight bands a word.
  uint64_t segments[4][kTdePositions][2];
  int phase;
  int segmentVectors;
  int segmentsDone;
  int low[4], high[4];  // usable positions of each segment
};

void TdeReset(TdeInstance* t, uint32_t traceId);
void TdeQuiet(TdeInstance* t);
void TdeSetParams(TdeInstance* t, int a, int b, int c);
void TdeRetrain(TdeInstance* t, int minimum, int maximum);
void TdeSetRange(int maximum, int minimum, TdeInstance* t);
void TdeFeedReference(TdeInstance* t, const int16_t* samples, int n);
// 0 nothing, 1 weak detection, 3 strong detection; the delay and weight are then in lastDelay and
// weight and the owner sets the mode (0 to go on, 2 to stop).
int TdeProcess(TdeInstance* t, const int16_t* samples, int n);

}  // namespace Media
