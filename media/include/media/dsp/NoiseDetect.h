// Noise detector of the line echo canceller's non-linear processor: compares the block's mean
// sample-to-sample change with its minimum over the last 256 blocks.
#pragma once

#include <cstdint>

namespace Media {

struct NoiseDetector {
  int state;  // 0 noise-like, 1 active
  uint32_t count;
  int32_t lastSample;
  uint32_t minimum;
  uint32_t lastBlock;
  int ringIndex;
  uint32_t recent[4];
  uint32_t averages[256];
  int averageIndex;
};

void NoiseDetectReset(NoiseDetector* d);
int NoiseDetect(NoiseDetector* d, const int32_t* samples, int n);

}  // namespace Media
