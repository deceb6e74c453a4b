#include "media/dsp/GainHelpers.h"

#include "media/dsp/EcLevels.h"

#include <algorithm>
#include <cstdlib>

namespace Media {

namespace {
inline int16_t Saturate(int64_t v) {
  if (v > 32767) return 32767;
  if (v < -32767) return -32767;
  return static_cast<int16_t>(v);
}
constexpr uint32_t kFullScalePower = 1073676289u;  // 32767 squared
}  // namespace

void DcRemoveInit(DcFilterState* s, int shift) {
  s->accumulator = 0;
  s->shift = shift < 0 ? 0 : (shift > 30 ? 30 : shift);
}

void DcRemove(DcFilterState* s, const int16_t* source, int16_t* destination, int count) {
  int64_t acc = s->accumulator;
  for (int i = 0; i < count; ++i) {
    const int x = source[i];
    acc = acc - (acc >> s->shift) + x;
    destination[i] = Saturate(x - (acc >> s->shift));
  }
  s->accumulator = static_cast<int32_t>(acc);
}

int MixAdd(int16_t* destination, const int16_t* source, int count) {
  for (int i = 0; i < count; ++i) destination[i] = Saturate(int32_t(destination[i]) + source[i]);
  return 0;
}

void AgcInit(AgcState* s, int level) {
  s->energy = 0;
  s->gain = 256;
  s->counter = 0;
  // A level from the settings far outside any sensible range must not overflow the target.
  s->target = static_cast<int32_t>(std::clamp<int64_t>(int64_t(level) * 256, -(1 << 24), 1 << 24));
}

void AgcProcess(AgcState* s, int16_t* samples, int count, int period, bool speech) {
  for (int i = 0; i < count; ++i) {
    // 64-bit product: a large gain times a full-scale sample must saturate, never overflow.
    const int16_t y = Saturate((int64_t(samples[i]) * s->gain) >> 8);
    samples[i] = y;
    if (!speech) continue;
    s->energy = static_cast<int32_t>(s->energy + ((int64_t(y) * y - s->energy) >> 9));
    if (s->counter >= period) {
      s->counter = 0;
      const int64_t d = int64_t(s->target) + EcPowerToDb(static_cast<uint32_t>(s->energy)) - EcPowerToDb(kFullScalePower);
      if (d > 358) {
        s->gain = static_cast<int32_t>((int64_t(s->gain) * 215) >> 8);
      } else if (d < -358) {
        s->gain = static_cast<int32_t>(std::min<int64_t>((int64_t(s->gain) * 304) >> 8, INT32_MAX));
      }
      if (s->gain <= 6) s->gain = 6;
    }
    ++s->counter;
  }
}

void NoiseInit(NoiseState* s) { s->value = 0; }

void NoiseFill(NoiseState* s, int16_t* samples, int count, int shift, int amplitude) {
  int32_t v = s->value;
  const int sh = shift < 0 ? 0 : (shift > 15 ? 15 : shift);
  for (int i = 0; i < count; ++i) {
    v = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v) * 521u + 259u));
    if (amplitude != 0) {
      samples[i] = static_cast<int16_t>((int64_t(v) * amplitude) >> 16);
    } else {
      samples[i] = static_cast<int16_t>(v < 0 ? -((-v) >> sh) : v >> sh);
    }
  }
  s->value = v;
}

void HangoverInit(HangoverCounter* h, int limit) {
  h->silentSamples = 0;
  h->limit = limit;
}

bool Hangover(HangoverCounter* h, int count, bool active) {
  if (active) {
    h->silentSamples = 0;
    return true;
  }
  // Counted no further than one past the limit, so hours of silence never overflow the counter.
  int64_t silent = int64_t(h->silentSamples) + (count > 0 ? count : 0);
  const int64_t cap = std::min<int64_t>(int64_t(h->limit) + 1, INT32_MAX);
  if (silent > cap) silent = cap;
  h->silentSamples = static_cast<int32_t>(silent);
  return h->silentSamples <= h->limit;
}

void ScaleSamples(int16_t* samples, int count, int gain) {
  for (int i = 0; i < count; ++i) samples[i] = Saturate((int64_t(samples[i]) * gain) >> 10);
}

void LevelMeterInit(LevelMeter* m) { *m = LevelMeter{0, 0, 0, 0}; }

void LevelMeterUpdate(LevelMeter* m, const int16_t* samples, int count, bool silent) {
  if (silent || count <= 0) return;
  int64_t sum = 0;
  int32_t peak = 0;
  for (int i = 0; i < count; ++i) {
    const int32_t a = std::abs(int32_t(samples[i]));
    sum += a;
    if (a > peak) peak = a;
  }
  if (m->sumOfMeans < 2000000000) {
    ++m->frames;
    m->sumOfMeans += static_cast<int32_t>(sum / count);
  }
  if (m->highestPeak < peak) m->highestPeak = peak;
  m->lastPeak = peak;
}

}  // namespace Media
