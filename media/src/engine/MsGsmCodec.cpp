#include "media/engine/MsGsmCodec.h"

#include "media/engine/EngineTrace.h"

#include "codecs/Gsm.h"
#include "velklib/Trace.h"

namespace Media {

SMsGsmCodec::SMsGsmCodec(int directionValue) : SFramedAudioCodec(directionValue, 320, 65) {
  payloadType = 3;
  if (Encodes()) encoder = Codecs::GsmAllocState();
  if (Decodes()) decoder = Codecs::GsmAllocState();
  VK_TRACE(Tools::TraceInfo, CodecTraceModule(), this, 0, "SMsGsmCodec::SMsGsmCodec",
           "Codec\tMsGsm " << (directionValue == Encoder ? "enc" : directionValue == Decoder ? "dec" : "C")
                           << "oder created");
}

SMsGsmCodec::~SMsGsmCodec() {
  Codecs::CodecFreeState(encoder);
  Codecs::CodecFreeState(decoder);
}

bool SMsGsmCodec::EncodeFrame(const int16_t* samples, uint8_t* out) {
  return encoder && samples && out && Codecs::GsmEncode(encoder, samples, out) == 1;
}

bool SMsGsmCodec::DecodeFrame(const uint8_t* bytes, int16_t* out) {
  return decoder && bytes && out && Codecs::GsmDecode(decoder, bytes, out) == 1;
}

}  // namespace Media
