#include "media/dsp/NoiseDetect.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace Media {

void NoiseDetectReset(NoiseDetector* d) {
  std::memset(d, 0, sizeof *d);
  d->minimum = UINT32_MAX;
  std::fill(std::begin(d->averages), std::end(d->averages), UINT32_MAX);
}

int NoiseDetect(NoiseDetector* d, const int32_t* samples, int n) {
  if (n <= 0) return d->state;
  uint64_t sum = 0;
  int64_t last = d->lastSample;
  for (int i = 0; i < n; ++i) {
    const int64_t diff = int64_t(samples[i]) - last;
    sum += static_cast<uint64_t>(diff < 0 ? -diff : diff);
    last = samples[i];
  }
  d->lastSample = static_cast<int32_t>(last);
  const uint32_t b = static_cast<uint32_t>(std::max<uint64_t>(std::min<uint64_t>(sum / n, UINT32_MAX), 10));
  if (d->count++ == 0) std::fill(std::begin(d->recent), std::end(d->recent), b);
  d->lastBlock = b;
  d->recent[d->ringIndex] = b;
  d->ringIndex = (d->ringIndex + 1) & 3;
  const uint32_t average =
      static_cast<uint32_t>((uint64_t(d->recent[0]) + d->recent[1] + d->recent[2] + d->recent[3]) / 4);
  const uint32_t leaving = d->averages[d->averageIndex];
  d->averages[d->averageIndex] = average;
  d->averageIndex = (d->averageIndex + 1) & 255;
  if (average < d->minimum) {
    d->minimum = average;
  } else if (leaving == d->minimum) {
    d->minimum = *std::min_element(std::begin(d->averages), std::end(d->averages));
  }
  if (uint64_t(d->minimum) * 4 < b) {
    d->state = 1;
  } else if (b < uint64_t(d->minimum) * 2) {
    d->state = 0;
  }
  return d->state;
}

}  // namespace Media
