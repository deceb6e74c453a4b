#include "media/dsp/ToneDetect.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Media {

namespace {

constexpr int kWindow = 81;
constexpr uint32_t kStep = 1127428915u;      // 2100 Hz in a 32-bit turn at 8000 Hz
constexpr uint32_t kStepBehind = 959656755u;
constexpr uint32_t kStepAhead = 1295201075u;

struct Coefficients {
  int16_t cosine[kWindow];
  int16_t sine[kWindow];
  int16_t sineQ14[1024];
  Coefficients() {
    const double pi = std::acos(-1.0);
    for (int k = 0; k < kWindow; ++k) {
      // A raised taper from 194 at both ends to 535 in the middle; phase 0 at the middle sample.
      const double taper = 194.0 + 341.0 * std::sin(pi * k / (kWindow - 1));
      const double angle = 2.0 * pi * 2100.0 / 8000.0 * (k - kWindow / 2);
      cosine[k] = static_cast<int16_t>(std::lround(taper * std::cos(angle)));
      sine[k] = static_cast<int16_t>(std::lround(taper * std::sin(angle)));
    }
    for (int i = 0; i < 1024; ++i) sineQ14[i] = static_cast<int16_t>(std::lround(16384.0 * std::sin(2.0 * pi * i / 1024)));
  }
};

const Coefficients& Coef() {
  static const Coefficients c;
  return c;
}

int Magnitude(int x, int y) {
  const int ax = std::abs(x), ay = std::abs(y);
  return std::max(ax, ay) + std::min(ax, ay) / 2;
}

}  // namespace

void ToneDetectReset(ToneDetector* d) {
  std::memset(d, 0, sizeof *d);
  d->readIndex = (256 - kWindow) & 255;
  d->nextStep = kStep;
  Coef();
}

int ToneDetect(ToneDetector* d, const int16_t* samples, int n) {
  const Coefficients& c = Coef();
  int result = ToneNone;
  for (int i = 0; i < n; ++i) {
    d->ring[d->writeIndex] = samples[i];
    d->writeIndex = (d->writeIndex + 1) & 255;
    d->readIndex = (d->readIndex + 1) & 255;
    ++d->samples;
    // The window's samples are the newest 81; the one entering now is correlated at its position.
    const int x = samples[i];
    d->sumCos += x * c.cosine[d->windowPos];
    d->sumSin += x * c.sine[d->windowPos];
    d->phase += d->nextStep;
    d->nextStep = kStep;
    if (++d->windowPos < kWindow) continue;

    const int a = d->sumCos / 16384;
    const int b = -(d->sumSin / 16384);
    const int idx = static_cast<int>(((d->phase >> 21) + 1) >> 1) & 1023;
    const int s = c.sineQ14[idx];
    const int co = c.sineQ14[(idx + 256) & 1023];
    const int o = static_cast<int>((int64_t(b) * s + int64_t(a) * co) / 16384);
    const int r = static_cast<int>((int64_t(a) * s - int64_t(b) * co) / 16384);
    const int t = Magnitude(r, o);
    // Without an earlier window there is no change to measure.
    const int change = d->havePair ? Magnitude(r - d->lastR, o - d->lastO) : 0;

    if (d->state == 0) {
      d->history = d->history * 2 + ((t > 500 && change < 100) ? 1u : 0u);
      if ((d->history & 0x1F) == 0x1F) {
        d->state = 1;
        d->history = 1431655765u;
        result = ToneFound;
      }
    } else if (t > 399) {
      // Keep the demodulated vector on the r axis: nudge the phase by the quadrant it drifted to.
      d->nextStep = ((r >= 0) == (o >= 0)) ? kStepAhead : kStepBehind;
      d->history = d->history * 2 + ((r < 0 && d->lastR < 0) ? 1u : 0u);
      if ((d->history & 0xF) == 0xE || d->history == 1) {
        const uint32_t distance = d->samples - d->lastReversal;
        if (distance >= 3201 && distance <= 3999) result = TonePhaseReversal;
        d->lastReversal = d->samples;
      }
    } else {
      d->state = 0;
      d->history = 0;
    }
    d->lastR = r;
    d->lastO = o;
    d->havePair = 1;
    d->sumCos = 0;
    d->sumSin = 0;
    d->windowPos = 0;
  }
  return result;
}

}  // namespace Media
