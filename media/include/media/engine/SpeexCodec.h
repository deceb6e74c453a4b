// Speex narrowband (payload type 121): 160 samples per frame, bytes by quality.
#pragma once

#include "media/engine/Codec.h"

namespace Codecs {
struct SpeexEncoderState;
struct SpeexDecoderState;
}

namespace Media {

class SSpeexCodec : public SFramedAudioCodec {
public:
  // quality is limited to 0..10; complexity -1 keeps the encoder's default, others are limited to 1..10.
  SSpeexCodec(int direction, int quality, int complexity);
  ~SSpeexCodec() override;
  SSpeexCodec(const SSpeexCodec&) = delete;
  SSpeexCodec& operator=(const SSpeexCodec&) = delete;

  int GetCodedFrameSize() const override;
  bool EncodeFrame(const int16_t* samples, uint8_t* out) override;
  bool DecodeFrame(const uint8_t* bytes, int16_t* out) override;

  int GetQuality() const { return quality; }
  int GetComplexity() const { return complexity; }

private:
  Codecs::SpeexEncoderState* encoder = nullptr;
  Codecs::SpeexDecoderState* decoder = nullptr;
  int quality;
  int complexity;
  int warnings = 0;
};

}  // namespace Media
