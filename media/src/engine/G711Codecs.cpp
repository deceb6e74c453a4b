#include "media/engine/G711Codecs.h"

#include "media/engine/EngineTrace.h"

#include "codecs/G711.h"
#include "velklib/Trace.h"

namespace Media {

SG711ALawCodec::SG711ALawCodec(int directionValue, int rateFlag, int samples)
    : SStreamedAudioCodec(directionValue, samples, 8), is56k(rateFlag == 1) {
  payloadType = 8;
  VK_TRACE(Tools::TraceInfo, CodecTraceModule(), this, 0, "SG711ALawCodec::SG711ALawCodec",
           "Codec\tG711 ALaw " << (directionValue != Encoder ? "de" : "en") << "coder created for at "
                               << (is56k ? "56k" : "64k") << ", " << samples << "ms frames");
}

uint8_t SG711ALawCodec::EncodeSample(int16_t sample) { return Codecs::LinearToALaw(sample); }
int16_t SG711ALawCodec::DecodeSample(uint8_t code) { return static_cast<int16_t>(Codecs::ALawToLinear(code)); }

SG711muLawCodec::SG711muLawCodec(int directionValue, int rateFlag, int samples)
    : SStreamedAudioCodec(directionValue, samples, 8), is56k(rateFlag == 1) {
  payloadType = 0;
  VK_TRACE(Tools::TraceInfo, CodecTraceModule(), this, 0, "SG711muLawCodec::SG711muLawCodec",
           "Codec\tG711 uLaw codec created at " << (is56k ? "56k" : "64k") << ", frame of " << samples << "ms");
}

uint8_t SG711muLawCodec::EncodeSample(int16_t sample) { return Codecs::LinearToULawTbl(sample); }
int16_t SG711muLawCodec::DecodeSample(uint8_t code) { return static_cast<int16_t>(Codecs::ULawToLinearTbl(code)); }

}  // namespace Media
