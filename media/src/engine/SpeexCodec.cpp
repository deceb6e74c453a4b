#include "media/engine/SpeexCodec.h"

#include "media/engine/EngineTrace.h"

#include "codecs/Speex.h"
#include "velklib/Trace.h"

#include <algorithm>
#include <cstring>

namespace Media {

SSpeexCodec::SSpeexCodec(int directionValue, int qualityValue, int complexityValue)
    : SFramedAudioCodec(directionValue, 160, 0),
      quality(std::clamp(qualityValue, 0, 10)),
      complexity(complexityValue == -1 ? -1 : std::clamp(complexityValue, 1, 10)) {
  payloadType = 121;
  int frameSize = 0;
  if (Encodes()) {
    encoder = Codecs::SpeexEncoderCreate(quality, complexity);
    frameSize = Codecs::SpeexEncoderFrameSize(encoder);
  }
  if (Decodes()) {
    decoder = Codecs::SpeexDecoderCreate();
    frameSize = Codecs::SpeexDecoderFrameSize(decoder);
  }
  SFramedAudioCodec::SetSamplesPerFrame(160, Codecs::SpeexBytesPerFrame(quality));
  VK_TRACE(Tools::TraceInfo, CodecTraceModule(), this, 0, "SSpeexCodec::SSpeexCodec",
           "Speex: " << (directionValue == Encoder ? "Enc" : directionValue == Decoder ? "Dec" : "C")
                     << "oder created, Quality=" << quality << ", Complexity=" << complexity
                     << ", FrameSize=" << frameSize << ", SamplesPerFrame=" << 160
                     << ", BytesPerFrame=" << bytesPerFrame);
}

SSpeexCodec::~SSpeexCodec() {
  Codecs::CodecFreeState(encoder);
  Codecs::CodecFreeState(decoder);
}

int SSpeexCodec::GetCodedFrameSize() const { return bytesPerFrame; }

bool SSpeexCodec::EncodeFrame(const int16_t* samples, uint8_t* out) {
  if (!encoder || !samples || !out) return false;
  // The engine may write up to a full frame's worth; the caller's buffer holds bytesPerFrame.
  uint8_t coded[Codecs::SpeexMaxFrameBytes];
  const int written = Codecs::SpeexEncode(encoder, samples, coded, Codecs::SpeexMaxFrameBytes);
  if (written != bytesPerFrame && warnings < 10) {
    ++warnings;
    VK_TRACE(Tools::TraceWarning, CodecTraceModule(), this, 0, "SSpeexCodec::EncodeFrame",
             "Encode: Length(" << written << ") != BytesPerFrame(" << bytesPerFrame << ")");
  }
  const int copied = std::clamp(written, 0, bytesPerFrame);
  std::memcpy(out, coded, static_cast<size_t>(copied));
  std::memset(out + copied, 0, static_cast<size_t>(bytesPerFrame - copied));
  return true;
}

bool SSpeexCodec::DecodeFrame(const uint8_t* bytes, int16_t* out) {
  return decoder && bytes && out && Codecs::SpeexDecode(decoder, bytes, bytesPerFrame, out) == 1;
}

}  // namespace Media
