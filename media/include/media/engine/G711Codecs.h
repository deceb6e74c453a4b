// G.711 A-law (payload type 8) and mu-law (payload type 0): one byte per sample, any frame size; the
// only wrappers whose frame size changes after creation (the RTP receiver follows the peer's packets).
#pragma once

#include "media/engine/Codec.h"

namespace Media {

class SG711ALawCodec : public SStreamedAudioCodec {
public:
  // rateFlag 1 marks a 56 kbit/s line; it is only printed.
  SG711ALawCodec(int direction, int rateFlag, int samplesPerFrame);
  uint8_t EncodeSample(int16_t sample) override;
  int16_t DecodeSample(uint8_t code) override;

private:
  bool is56k;
};

class SG711muLawCodec : public SStreamedAudioCodec {
public:
  SG711muLawCodec(int direction, int rateFlag, int samplesPerFrame);
  uint8_t EncodeSample(int16_t sample) override;
  int16_t DecodeSample(uint8_t code) override;

private:
  bool is56k;
};

}  // namespace Media
