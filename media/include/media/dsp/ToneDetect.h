// 2100 Hz answer-tone detector with phase-reversal detection (the tone that disables echo
// cancellers), correlating windows of 81 samples against a tapered 2100 Hz reference.
#pragma once

#include <cstdint>

namespace Media {

struct ToneDetector {
  int16_t ring[256];
  int writeIndex;
  int readIndex;       // trails the write index by one window
  uint32_t samples;    // samples seen since the reset
  int windowPos;
  int32_t sumCos;
  int32_t sumSin;
  uint32_t phase;
  uint32_t nextStep;   // phase step of the next sample (re-centred once per window while locked)
  int state;           // 0 searching, 1 locked
  uint32_t history;
  uint32_t lastReversal;
  int lastR;
  int lastO;
  int havePair;
};

enum : int { ToneNone = 0, ToneFound = 1, TonePhaseReversal = 2 };

void ToneDetectReset(ToneDetector* d);
// ToneFound when the tone locks in this call, TonePhaseReversal when a reversal 3201 to 3999
// samples after the previous one was seen, else ToneNone.
int ToneDetect(ToneDetector* d, const int16_t* samples, int n);

}  // namespace Media
