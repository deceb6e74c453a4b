#include "media/dsp/Plc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Media {

namespace {

constexpr int kPitchMin = 40;
constexpr int kPitchMax = 120;
constexpr int kPitchDiff = kPitchMax - kPitchMin;
constexpr int kDecimation = 2;
constexpr int kCorrLength = 160;
constexpr int kCorrBufferLength = kCorrLength + kPitchMax;
constexpr float kCorrMinPower = 250.0f;
constexpr int kOverlapIncrement = 32;
constexpr float kAttenuation = 0.2f;
constexpr float kAttenuationStep = kAttenuation / kPlcFrame;

int16_t ToSample(float v) {
  if (v > 32767.0f) return 32767;
  if (v < -32768.0f) return -32768;
  return static_cast<int16_t>(v);
}

// Normalised correlation of the last kCorrLength samples with the stretch starting at `from`,
// every `step`-th sample.
float Correlation(const float* r, const float* l, int step, float energy) {
  float corr = 0.0f;
  for (int i = 0; i < kCorrLength; i += step) corr += r[i] * l[i];
  return corr / std::sqrt(std::max(energy, kCorrMinPower));
}

int FindPitch(const PlcState* s) {
  const float* end = s->pitchBuffer + s->pitchEnd;
  const float* l = end - kCorrLength;
  const float* r = end - kCorrBufferLength;

  // Coarse search over every second lag of the decimated signal.
  float energy = 0.0f;
  for (int i = 0; i < kCorrLength; i += kDecimation) energy += r[i] * r[i];
  float best = Correlation(r, l, kDecimation, energy);
  int bestMatch = 0;
  const float* rp = r;
  for (int j = kDecimation; j <= kPitchDiff; j += kDecimation) {
    energy -= rp[0] * rp[0];
    energy += rp[kCorrLength] * rp[kCorrLength];
    rp += kDecimation;
    const float corr = Correlation(rp, l, kDecimation, energy);
    if (corr >= best) {
      best = corr;
      bestMatch = j;
    }
  }

  // Fine search around the coarse match at full rate.
  int j = std::max(bestMatch - (kDecimation - 1), 0);
  const int k = std::min(bestMatch + (kDecimation - 1), kPitchDiff);
  rp = r + j;
  energy = 0.0f;
  for (int i = 0; i < kCorrLength; ++i) energy += rp[i] * rp[i];
  best = Correlation(rp, l, 1, energy);
  bestMatch = j;
  for (++j; j <= k; ++j) {
    energy -= rp[0] * rp[0];
    energy += rp[kCorrLength] * rp[kCorrLength];
    ++rp;
    const float corr = Correlation(rp, l, 1, energy);
    if (corr > best) {
      best = corr;
      bestMatch = j;
    }
  }
  return kPitchMax - bestMatch;
}

void OverlapAdd(const float* l, const float* r, float* out, int count) {
  const float incr = 1.0f / count;
  float lw = 1.0f - incr, rw = incr;
  for (int i = 0; i < count; ++i) {
    out[i] = std::clamp(lw * l[i] + rw * r[i], -32768.0f, 32767.0f);
    lw -= incr;
    rw += incr;
  }
}

void OverlapAddSamples(const int16_t* l, const int16_t* r, int16_t* out, int count) {
  const float incr = 1.0f / count;
  float lw = 1.0f - incr, rw = incr;
  for (int i = 0; i < count; ++i) {
    out[i] = ToSample(lw * l[i] + rw * r[i]);
    lw -= incr;
    rw += incr;
  }
}

// Next `count` samples of the repeated pitch periods.
void ConcealmentSpeech(PlcState* s, int16_t* out, int count) {
  while (count > 0) {
    const int n = std::min(s->pitchLength - s->offset, count);
    const float* from = s->pitchBuffer + s->pitchStart + s->offset;
    for (int i = 0; i < n; ++i) out[i] = ToSample(from[i]);
    s->offset += n;
    if (s->offset == s->pitchLength) s->offset = 0;
    out += n;
    count -= n;
  }
}

void Attenuate(const PlcState* s, int16_t* out) {
  float g = 1.0f - (s->erasedCount - 1) * kAttenuation;
  for (int i = 0; i < kPlcFrame; ++i) {
    out[i] = ToSample(out[i] * std::max(g, 0.0f));
    g -= kAttenuationStep;
  }
}

// The frame enters the history; what leaves it is the frame of 30 samples earlier.
void SaveSpeech(PlcState* s, int16_t* frame) {
  std::memmove(s->history, s->history + kPlcFrame, (kPlcHistory - kPlcFrame) * sizeof(int16_t));
  std::memcpy(s->history + kPlcHistory - kPlcFrame, frame, kPlcFrame * sizeof(int16_t));
  std::memcpy(frame, s->history + kPlcHistory - kPlcFrame - kPlcOverlapMax, kPlcFrame * sizeof(int16_t));
}

void ConcealFrame(PlcState* s, int16_t* out) {
  if (s->erasedCount == 0) {
    for (int i = 0; i < kPlcHistory; ++i) s->pitchBuffer[i] = s->history[i];
    s->pitch = FindPitch(s);
    s->overlap = s->pitch >> 2;
    std::memcpy(s->lastQuarter, s->pitchBuffer + s->pitchEnd - s->overlap, s->overlap * sizeof(float));
    s->offset = 0;
    s->pitchLength = s->pitch;
    s->pitchStart = s->pitchEnd - s->pitchLength;
    OverlapAdd(s->lastQuarter, s->pitchBuffer + s->pitchStart - s->overlap,
               s->pitchBuffer + s->pitchEnd - s->overlap, s->overlap);
    ConcealmentSpeech(s, out, kPlcFrame);
  } else if (s->erasedCount == 1 || s->erasedCount == 2) {
    int16_t tail[kPlcOverlapMax];
    const int savedOffset = s->offset;
    ConcealmentSpeech(s, tail, s->overlap);
    s->offset = savedOffset;
    while (s->offset > s->pitch) s->offset -= s->pitch;
    s->pitchLength += s->pitch;
    s->pitchStart = s->pitchEnd - s->pitchLength;
    OverlapAdd(s->lastQuarter, s->pitchBuffer + s->pitchStart - s->overlap,
               s->pitchBuffer + s->pitchEnd - s->overlap, s->overlap);
    ConcealmentSpeech(s, out, kPlcFrame);
    OverlapAddSamples(tail, out, out, s->overlap);
    Attenuate(s, out);
  } else if (s->erasedCount > 4) {
    std::memset(out, 0, kPlcFrame * sizeof(int16_t));
  } else {
    ConcealmentSpeech(s, out, kPlcFrame);
    Attenuate(s, out);
  }
  ++s->erasedCount;
  SaveSpeech(s, out);
}

void AddToHistory(PlcState* s, int16_t* frame) {
  if (s->erasedCount > 0) {
    int16_t concealed[kPlcFrame];
    const int length = std::min(s->overlap + (s->erasedCount - 1) * kOverlapIncrement, kPlcFrame);
    ConcealmentSpeech(s, concealed, length);
    // Fade the concealment out into the good frame, attenuated as the last lost frame was.
    const float incr = 1.0f / length;
    const float gain = std::max(1.0f - (s->erasedCount - 1) * kAttenuation, 0.0f);
    const float gainStep = incr * gain;
    float lw = (1.0f - incr) * gain, rw = incr;
    for (int i = 0; i < length; ++i) {
      frame[i] = ToSample(lw * concealed[i] + rw * frame[i]);
      lw -= gainStep;
      rw += incr;
    }
    s->erasedCount = 0;
  }
  SaveSpeech(s, frame);
}

}  // namespace

int PlcReset(PlcState* s, int reserved, int blockLength) {
  if (blockLength <= 0 || blockLength % kPlcFrame != 0) return 1;
  std::memset(s, 0, sizeof *s);
  s->reserved = reserved;
  s->blockLength = blockLength;
  s->pitchEnd = kPlcHistory;
  return 0;
}

int PlcProcess(PlcState* s, int16_t* samples, int n, bool lost) {
  if (n < 0 || n % kPlcFrame != 0) return 1;
  if (n != 0 && n != s->blockLength) s->blockLength = n;
  for (int f = 0; f < n; f += kPlcFrame) {
    if (lost) {
      ConcealFrame(s, samples + f);
    } else {
      AddToHistory(s, samples + f);
    }
  }
  return 0;
}

}  // namespace Media
