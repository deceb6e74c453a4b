// Packet-loss concealment after ITU-T G.711 Appendix I: a lost 10 ms frame is replaced by a
// pitch-period continuation of the last good audio, faded out over the following frames and silent
// from the sixth. Good audio passes through delayed by 30 samples (the cross-fade overlap).
#pragma once

#include <cstdint>

namespace Media {

constexpr int kPlcFrame = 80;
constexpr int kPlcHistory = 390;
constexpr int kPlcOverlapMax = 30;

struct PlcState {
  int erasedCount;
  int overlap;
  int offset;
  int pitch;
  int pitchLength;
  int pitchStart;   // index into pitchBuffer
  int pitchEnd;     // index into pitchBuffer (one past the end)
  float pitchBuffer[kPlcHistory];
  float lastQuarter[kPlcOverlapMax];
  int16_t history[kPlcHistory];
  int blockLength;
  int reserved;
};

// 1 when the block length is not a multiple of 80, else 0.
int PlcReset(PlcState* s, int reserved, int blockLength);
// Treats the block as n / 80 frames in order: lost frames are overwritten with concealment, good ones
// pass into the history. 1 when n is not a multiple of 80 (nothing is touched), else 0.
int PlcProcess(PlcState* s, int16_t* samples, int n, bool lost);

}  // namespace Media
