// G.729 Annex A (payload type 18): 80 samples in 10 bytes.
#pragma once

#include "media/engine/Codec.h"

namespace Codecs {
struct G729ACoderState;
}

namespace Media {

class SG729Codec : public SFramedAudioCodec {
public:
  explicit SG729Codec(int direction);
  ~SG729Codec() override;
  SG729Codec(const SG729Codec&) = delete;
  SG729Codec& operator=(const SG729Codec&) = delete;

  int GetCodedFrameSize() const override;
  bool EncodeFrame(const int16_t* samples, uint8_t* out) override;
  bool DecodeFrame(const uint8_t* bytes, int16_t* out) override;

private:
  Codecs::G729ACoderState* encoder = nullptr;
  Codecs::G729ACoderState* decoder = nullptr;
};

}  // namespace Media
