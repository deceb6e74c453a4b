#include "media/engine/G729Codec.h"

#include "codecs/G729A.h"

namespace Media {

namespace {
Codecs::G729ACoderState* MakeState() {
  Codecs::G729ACoderState* state = Codecs::G729AAllocState();
  if (state) Codecs::G729ACoderInit(state);
  return state;
}
}  // namespace

SG729Codec::SG729Codec(int directionValue) : SFramedAudioCodec(directionValue, 80, 10) {
  payloadType = 18;
  if (Encodes()) encoder = MakeState();
  if (Decodes()) decoder = MakeState();
}

SG729Codec::~SG729Codec() {
  Codecs::CodecFreeState(encoder);
  Codecs::CodecFreeState(decoder);
}

int SG729Codec::GetCodedFrameSize() const { return 10; }

bool SG729Codec::EncodeFrame(const int16_t* samples, uint8_t* out) {
  return encoder && samples && out && Codecs::G729AEncode(encoder, samples, out) != 0;
}

bool SG729Codec::DecodeFrame(const uint8_t* bytes, int16_t* out) {
  return decoder && bytes && out && Codecs::G729ADecode(decoder, bytes, out, 0) != 0;
}

}  // namespace Media
