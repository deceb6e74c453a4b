// Speech/silence detector of the echo module and the audio processing: a block measure of the
// deviation from the running mean against a floor tracked over four 3-second windows.
#pragma once

#include <cstdint>

namespace Media {

struct VadState {
  int squared;          // 0: absolute differences (the only mode this system uses)
  int mean;
  int64_t meanSum;
  uint32_t partial;
  int lastAbsMean;
  int result;
  uint32_t lastMeasure;
  uint32_t windowMin;   // minimum of the current window
  uint32_t floor;       // overall minimum
  uint32_t windowMins[4];  // UINT32_MAX while empty
  int blockCount;
  int windowIndex;
  int blockLength;
  int fill;
  int blocksPerWindow;
  int reciprocal;       // 4096 / block length
  uint32_t silenceLevel;  // block length x level
  uint32_t ceiling;       // block length x 1000
  int squareShift;
  int lowBitMask;
  int windowSamples;    // samples into the current window (VadProcess)
};

// Block lengths below 1 are taken as 1.
void VadInit(VadState* s, int blockLength, int level);
// One block of blockLength samples: 0 for silence, else the activity measure.
uint32_t VadFrame(VadState* s, const int16_t* block);
// Any number of samples; the same answer over the whole call.
uint32_t VadProcess(VadState* s, const int16_t* samples, int n);

}  // namespace Media
