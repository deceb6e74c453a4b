// A 16-band integer filter bank (cosine-modulated, decimation 16) and the comfort-noise unit built on
// it: the noise floor of a signal is measured per band and matching noise is synthesised.
#pragma once

#include <cstdint>

namespace Media {

constexpr int kSubbands = 16;

struct SubbandPrototype {
  int groups;               // prototype length = 128 x groups
  int offset;
  int length;               // delay-line length (the prototype length)
  const int32_t* coefficients;  // the whole prototype, Q15, DC gain 1
};

// The delay-estimator bank (length 128) and the comfort-noise bank (length 384).
const SubbandPrototype& SubbandShortPrototype();
const SubbandPrototype& SubbandLongPrototype();

struct SubbandBank {
  int position;       // write position in the doubled line
  int groups;
  int offset;
  int length;
  const int32_t* coefficients;
  const int32_t* analysisCos;   // 16 x 32, Q13
  const int32_t* synthesisCos;  // 32 x 16, Q13
  int32_t synthesisScale;       // Q16 gain that makes analysis then synthesis unity
  int precision;                // extra fraction bits of the band values (0: 16-bit full scale)
  int32_t line[2 * 384];        // each sample twice, length apart
};

void SubbandInit(SubbandBank* bank, const SubbandPrototype& prototype, int precision = 0);
// Every 16 samples give one vector of 16 band values (16-bit full scale: a band-centre sine of
// amplitude A gives band values of about A); returns the vectors written.
int SubbandAnalyse(SubbandBank* bank, const int16_t* samples, int32_t* vectors, int count);
// Every vector of 16 band values gives 16 samples.
void SubbandSynthesise(SubbandBank* bank, const int32_t* vectors, int16_t* samples, int count);
// The folded prototype products to bands and back (32 folded values, 16 bands).
void SubbandTransform(const SubbandBank* bank, const int64_t* folded, int32_t* bands);
void SubbandInverse(const SubbandBank* bank, const int32_t* bands, int64_t* unfolded);

struct CnState {
  int startup;          // samples before the floors are followed
  uint32_t random;
  int32_t level[kSubbands];
  int32_t windowMin[kSubbands];
  int32_t floor[kSubbands];
  int32_t slots[kSubbands][4];
  uint32_t fell;        // bands whose floor fell
  int vectors;          // vectors of the current window
  int slot;
  SubbandBank analysis;
  SubbandBank synthesis;
  int16_t in[16];
  int inFill;
  int16_t out[16];
  int outFill;          // samples still waiting in out
  int32_t lastAnalysis;
  int32_t lastSynthesis;
};

void CnReset(CnState* s);
// Buffers to multiples of 16 and measures the noise floor.
void CnFeed(CnState* s, const int16_t* samples, int n);
// n samples of comfort noise matching the measured floor.
void CnGenerate(CnState* s, int16_t* out, int n);
// The workers of the two above, on a multiple of 16 samples.
void CnAnalyse(CnState* s, const int16_t* samples, int n);
void CnSynthesise(CnState* s, int16_t* out, int n);

}  // namespace Media
