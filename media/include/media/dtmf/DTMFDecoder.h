// In-band DTMF detection on 16-bit linear audio at 8000 samples per second: the sixteen keys and the
// two single tones 1100 Hz ('X') and 2100 Hz ('Y'). The audio is companded to A-law and expanded
// again, folded into sums of sample pairs and judged in blocks of 30 ms by ten integer correlators.
// A key that follows a pause must also carry most of its blocks' power, which keeps voices and music
// from being taken for keys.
#pragma once

#include "velklib/Object.h"

#include <cstdint>
#include <string>

namespace Media {

class SDTMFDecoder : public Tools::SObject {
public:
  explicit SDTMFDecoder(uint32_t ownerId = 0);

  // The characters recognised in these samples. The state carries over between calls, so a block may
  // span calls; any count is taken, in slices the sample store holds.
  std::string Decode(const int16_t* samples, size_t count);

private:
  enum : int { kFilters = 10, kBlock = 120, kStore = 1024 };
  // A block whose tones pass the group tests but carry too little of its power.
  static constexpr char kRejected = '?';
  struct ToneFilter {
    uint16_t increment;
    uint16_t phase;
    int32_t sineSum;
    int32_t cosineSum;
    int32_t magnitude;
  };

  void Reset();
  void DecodeSlice(const int16_t* samples, size_t count);
  void EndBlock();
  char Classify();
  // The index of the winning filter among `order`, or -1 when it does not dominate.
  int Group(const int* order, int n, const int32_t* values, int count, bool dtmf);
  void Evaluate(ToneFilter& f, const int32_t* values, int count);
  bool TonesCarryTheBlock(int row, int column) const;
  void Judge(char c);

  ToneFilter filters[kFilters];
  int32_t block[kBlock];
  int blockIndex = 0;
  int32_t energy = 0;
  int32_t highEnergy = 0;
  char lastChar = 0;
  int run = 0;
  bool silenceSeen = true;
  std::string result;
  uint8_t store[kStore];
  uint32_t ownerId;
};

}  // namespace Media
