#include "media/dsp/Vad.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Media {

namespace {

constexpr uint32_t kEmpty = UINT32_MAX;
constexpr int kWindowMs = 3000;  // at 8 samples per ms, 3000 samples are the window of VadProcess

uint32_t Deviation(const int16_t* x, int n, int mean) {
  uint32_t m = 0;
  for (int i = 0; i < n; ++i) m += static_cast<uint32_t>(std::abs(x[i] - mean));
  return m;
}

// The minima follow a measure below the ceiling down; a completed window hands its minimum on, and
// the floor is searched anew when the window that held it is replaced.
void TrackFloor(VadState* s, uint32_t measure, bool windowTurns) {
  s->windowMin = std::min(s->windowMin, measure);
  s->floor = std::min(s->floor, measure);
  if (!windowTurns) return;
  const uint32_t replaced = s->windowMins[s->windowIndex];
  s->windowMins[s->windowIndex] = s->windowMin;
  s->windowIndex = (s->windowIndex + 1) & 3;
  s->windowMin = measure;
  if (replaced == s->floor && measure > s->floor) {
    s->floor = *std::min_element(s->windowMins, s->windowMins + 4);
  }
}

}  // namespace

void VadInit(VadState* s, int blockLength, int level) {
  std::memset(s, 0, sizeof *s);
  const int a = std::max(blockLength, 1);
  s->blockLength = a;
  s->blocksPerWindow = std::max(kWindowMs / a, 1);
  s->reciprocal = 4096 / a;
  s->silenceLevel = static_cast<uint32_t>(a) * static_cast<uint32_t>(std::max(level, 0));
  s->ceiling = static_cast<uint32_t>(a) * 1000u;
  s->windowMin = s->ceiling;
  s->floor = s->ceiling;
  for (auto& m : s->windowMins) m = kEmpty;
  s->squareShift = 8;
  s->lowBitMask = -1;
}

uint32_t VadFrame(VadState* s, const int16_t* block) {
  const int a = s->blockLength;
  uint32_t measure = Deviation(block, a, s->mean);
  int64_t sum = 0;
  for (int i = 0; i < a; ++i) sum += block[i];
  const int previousMean = s->mean;
  const int previousAbs = s->lastAbsMean;
  const int mean = static_cast<int>(sum * s->reciprocal / 4096);
  const int absMean = std::abs(mean);
  s->mean = mean;
  s->lastAbsMean = absMean;
  // A jump of the mean (a DC step) would count as activity; measure against the new mean instead.
  if (static_cast<int64_t>(measure) * s->reciprocal / 65536 < previousAbs &&
      std::abs(mean - previousMean) > std::min(previousAbs, absMean)) {
    measure = Deviation(block, a, mean);
  }
  s->lastMeasure = measure;
  if (measure < s->ceiling) {
    bool turns = ++s->blockCount >= s->blocksPerWindow;
    if (turns) s->blockCount = 0;
    TrackFloor(s, measure, turns);
    const uint64_t floorFactor = s->squared ? 9 : 3;
    if (measure <= floorFactor * s->floor || measure <= s->silenceLevel) {
      s->result = 0;
      return 0;
    }
  }
  s->result = 1;
  return measure;
}

uint32_t VadProcess(VadState* s, const int16_t* samples, int n) {
  if (n <= 0) return 0;
  const int a = s->blockLength;
  uint64_t total = 0;
  uint32_t smallest = s->ceiling;
  for (int i = 0; i < n;) {
    const int take = std::min(a - s->fill, n - i);
    const uint32_t part = Deviation(samples + i, take, s->mean);
    for (int k = 0; k < take; ++k) s->meanSum += samples[i + k];
    s->partial += part;
    total += part;
    s->fill += take;
    i += take;
    if (s->fill == a) {
      smallest = std::min(smallest, s->partial);
      s->mean = static_cast<int>(s->meanSum * s->reciprocal / 4096);
      s->lastAbsMean = std::abs(s->mean);
      s->meanSum = 0;
      s->partial = 0;
      s->fill = 0;
    }
  }
  s->windowSamples += n;
  const bool turns = s->windowSamples >= kWindowMs;
  if (turns) s->windowSamples %= kWindowMs;
  if (smallest < s->ceiling) TrackFloor(s, smallest, turns);

  const uint64_t scaled = total * static_cast<uint64_t>(a);
  const uint64_t un = static_cast<uint64_t>(n);
  const uint64_t floorFactor = s->squared ? 9 : 3;
  s->lastMeasure = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
  if (scaled < un * s->ceiling && (scaled <= floorFactor * s->floor * un || scaled <= un * s->silenceLevel)) {
    s->result = 0;
    return 0;
  }
  s->result = 1;
  return s->lastMeasure == 0 ? 1 : s->lastMeasure;
}

}  // namespace Media
