// Fixed-ratio converters of 16-bit mono audio to 8000 Hz: from 16000 Hz (2:1) and from 22000 or
// 22050 Hz (11:4, both treated alike). The state carries over between calls; out may equal in (the
// output never overtakes the input). Each call returns the number of samples written.
#pragma once

#include <cstdint>

namespace Media {

struct Resample16To8State {
  int index;
  int needed;
  int16_t ring[64];  // 32 samples stored twice, so 31 in a row are always contiguous
};

struct Resample22To8State {
  int index;
  int needed;
  int phase;
  int16_t ring[128];  // 64 samples stored twice
};

void Resample16To8Init(Resample16To8State* s);
int Resample16To8(Resample16To8State* s, int16_t* out, const int16_t* in, int n);

void Resample22To8Init(Resample22To8State* s);
int Resample22To8(Resample22To8State* s, int16_t* out, const int16_t* in, int n);

}  // namespace Media
