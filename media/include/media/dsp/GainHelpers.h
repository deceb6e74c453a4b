// Fixed-point helpers the audio processing applies to 16-bit frames: DC removal, saturated mixing,
// gain control, comfort noise, a speech hangover counter, linear scaling and a level meter. Sample
// results saturate to -32767 ... 32767.
#pragma once

#include <cstdint>

namespace Media {

struct DcFilterState {
  int32_t accumulator;
  int32_t shift;
};
void DcRemoveInit(DcFilterState* s, int shift);
void DcRemove(DcFilterState* s, const int16_t* source, int16_t* destination, int count);

int MixAdd(int16_t* destination, const int16_t* source, int count);

struct AgcState {
  int32_t energy;   // mean square of the output
  int32_t gain;     // 1/256, 256 = unity
  int32_t counter;
  int32_t target;   // 1/256 dB below full scale
};
void AgcInit(AgcState* s, int level);
void AgcProcess(AgcState* s, int16_t* samples, int count, int period, bool speech);

struct NoiseState {
  int32_t value;
};
void NoiseInit(NoiseState* s);
void NoiseFill(NoiseState* s, int16_t* samples, int count, int shift, int amplitude);

struct HangoverCounter {
  int32_t silentSamples;
  int32_t limit;
};
void HangoverInit(HangoverCounter* h, int limit);
bool Hangover(HangoverCounter* h, int count, bool active);

// gain in 1/1024, 1024 = unity.
void ScaleSamples(int16_t* samples, int count, int gain);

struct LevelMeter {
  int32_t lastPeak;
  int32_t highestPeak;
  int32_t sumOfMeans;
  int32_t frames;
};
void LevelMeterInit(LevelMeter* m);
void LevelMeterUpdate(LevelMeter* m, const int16_t* samples, int count, bool silent);

}  // namespace Media
