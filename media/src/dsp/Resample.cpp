#include "media/dsp/Resample.h"

#include <cstring>

namespace Media {

namespace {

constexpr int kTaps = 31;

const int16_t kTaps16[32] = {-299, 100,   557, 55,  -614,  14,  885,  -22,  -1270, 28,  1920,
                             -47,  -3397, 29,  10414, 16376, 10414, 29, -3397, -47, 1920, 28,
                             -1270, -22,  885, 14,  -614,  55,  557,  100,  -299,  0};

const int32_t kTaps22[4][32] = {
    {-42,   288,  941,   1293,  681,   -683,  -1536, -704,  1366,  2496, 783,
     -2926, -4799, -1002, 8436,  18594, 22972, 18594, 8436,  -1002, -4799, -2926,
     783,   2496, 1366,  -704,  -1536, -683,  681,   1293,  941,   288},
    {-15,   434,  1091,  1245,  376,   -1005, -1506, -238,  1839,  2363, -69,
     -3749, -4471, 948,  11176, 20443, 22682, 16364, 5749,  -2574, -4752, -1986,
     1495,  2437, 831,   -1086, -1454, -324,  942,   1282,  764,   131},
    {42,    595,  1209,  1128,  35,    -1270, -1356, 285,   2208,  2027, -1012,
     -4382, -3733, 3223, 13856, 21826, 21826, 13856, 3223,  -3733, -4382, -1012,
     2027,  2208, 285,   -1356, -1270, 35,    1128,  1209,  595,   42},
    {131,   764,  1282,  942,   -324,  -1454, -1086, 831,   2437,  1495, -1986,
     -4752, -2574, 5749, 16364, 22682, 20443, 11176, 948,   -4471, -3749, -69,
     2363,  1839, -238,  -1506, -1005, 376,   1245,  1091,  434,   -15},
};

// The filters' gain at DC exceeds 1, so loud input must saturate instead of wrapping into clicks.
inline int16_t Saturate(int64_t v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

// Taps 1..31 against the newest sample and the 30 before it.
template <typename Tap>
int64_t Convolve(const Tap* taps, const int16_t* newestFirst) {
  int64_t sum = 0;
  for (int k = 1; k <= kTaps; ++k) sum += int64_t(taps[k]) * newestFirst[k - 1];
  return sum;
}

}  // namespace

void Resample16To8Init(Resample16To8State* s) {
  std::memset(s, 0, sizeof *s);
  s->needed = 2;
}

int Resample16To8(Resample16To8State* s, int16_t* out, const int16_t* in, int n) {
  int produced = 0;
  for (int i = 0; i < n; ++i) {
    s->index = (s->index - 1) & 31;
    s->ring[s->index] = s->ring[s->index + 32] = in[i];
    if (--s->needed > 0) continue;
    out[produced++] = Saturate(Convolve(kTaps16, s->ring + s->index) >> 15);
    s->needed = 2;
  }
  return produced;
}

void Resample22To8Init(Resample22To8State* s) {
  std::memset(s, 0, sizeof *s);
  s->needed = 1;
}

int Resample22To8(Resample22To8State* s, int16_t* out, const int16_t* in, int n) {
  int produced = 0;
  for (int i = 0; i < n; ++i) {
    s->index = (s->index - 1) & 63;
    s->ring[s->index] = s->ring[s->index + 64] = in[i];
    if (--s->needed > 0) continue;
    out[produced++] = Saturate(Convolve(kTaps22[s->phase], s->ring + s->index) >> 16);
    s->needed = (s->phase + 11) >> 2;
    s->phase = (s->phase + 11) & 3;
  }
  return produced;
}

}  // namespace Media
