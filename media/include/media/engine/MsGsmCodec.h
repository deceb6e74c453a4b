// GSM 06.10 in the WAV packing (payload type 3): two 160-sample frames in 65 bytes.
#pragma once

#include "media/engine/Codec.h"

namespace Codecs {
struct GsmCoderState;
}

namespace Media {

class SMsGsmCodec : public SFramedAudioCodec {
public:
  explicit SMsGsmCodec(int direction);
  ~SMsGsmCodec() override;
  SMsGsmCodec(const SMsGsmCodec&) = delete;
  SMsGsmCodec& operator=(const SMsGsmCodec&) = delete;

  bool EncodeFrame(const int16_t* samples, uint8_t* out) override;
  bool DecodeFrame(const uint8_t* bytes, int16_t* out) override;

private:
  Codecs::GsmCoderState* encoder = nullptr;
  Codecs::GsmCoderState* decoder = nullptr;
};

}  // namespace Media
