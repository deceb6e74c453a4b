// Acoustic echo canceller: removes long echoes (a speaker phone's) from received audio in 15 complex
// frequency bands, in floating point. A windowed 32-point FFT filter bank with a hop of 16 samples
// splits the transmitted (reference) and received blocks; per band an adaptive filter predicts the
// echo from the band's reference history starting at the delay its delay estimator found, and the
// corrected bands are joined again. Blocks are 160 samples (20 ms).
#pragma once

#include <complex>
#include <cstdint>

#include "media/echo/Tde.h"

namespace Media {

constexpr int kAecBands = 15;
constexpr int kAecRing = 680;     // reference frames per band
constexpr int kAecMaxLength = 150;
constexpr int kAecWindow = 224;
constexpr int kAecLatency = 208; // samples from the input of the analysis to the output of the synthesis

struct AecBankState {
  float line[2 * kAecWindow];
  int write;
};

struct LmsState {
  uint32_t traceId;
  int echoDelay;
  int delayFrames;    // a multiple of 10, at least 10
  int lengthFrames;   // 60 to 150
  std::complex<float> history[kAecBands][2 * kAecRing];  // each frame twice
  float power[kAecBands][2 * kAecRing];
  int64_t framesPushed;
  int ringWrite;      // next frame slot
  double powerSum[kAecBands];     // over the filter window
  double powerHeld[kAecBands];    // decaying peak of the sum
  double reciprocal[kAecBands];
  std::complex<float> adapting[kAecBands][kAecMaxLength];
  std::complex<float> kept[kAecBands][kAecMaxLength];
  double errorEnergy[kAecBands];  // accumulated e1 energy since the adapting filter was cleared
  int balance;        // frames received minus pushed
  bool synced;
  bool delayFound;
  bool newDelay;
  int64_t samples;
  int reportCounter;
  int maxErle;
};

struct AecInstance {
  uint32_t traceId;
  bool txSeen, rxSeen;
  int64_t rxSamples;
  int lastDelay;
  TdeInstance tde;
  AecBankState referenceBank, receivedBank, synthesisBank;
  LmsState lms;
};

void AecReset(AecInstance* aec, int initialDelay, int echoLength, uint32_t traceId);
void AecProcessTx(AecInstance* aec, const int16_t* samples, int n);
void AecProcessRx(AecInstance* aec, int16_t* samples, int n);

void LmsReset(LmsState* lms, int echoDelay, int echoLength, uint32_t traceId);
void LmsSetDelay(LmsState* lms, int delay);
void LmsPushReference(LmsState* lms, const std::complex<float> (*bands)[kAecBands], int frames);
void LmsProcess(LmsState* lms, std::complex<float> (*bands)[kAecBands], int frames);

// The filter bank: 16 samples to one frame of bands 1 to 15, and back.
void AecAnalyse(AecBankState* bank, const float* samples, std::complex<float>* bands);
void AecSynthesise(AecBankState* bank, const std::complex<float>* bands, float* samples);

}  // namespace Media
