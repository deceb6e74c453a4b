#include "media/engine/Codec.h"

#include "media/engine/EngineTrace.h"

#include "velklib/Trace.h"

namespace Media {

SCodec::SCodec(int directionValue) : direction(directionValue) {}

bool SCodec::Open(SMediaEndpoint*) { return true; }

void SCodec::Close() {}

// ---- SAudioCodec --------------------------------------------------------------------------------

SAudioCodec::SAudioCodec(int directionValue, int samples) : SCodec(directionValue), samplesPerFrame(samples) {}

void SAudioCodec::SetSamplesPerFrame(int n) {
  samplesPerFrame = n;
  VK_TRACE(Tools::TraceInfo, CodecTraceModule(), this, 0, "SAudioCodec::SetSamplesPerFrame", "SamplesPerFrame=" << n);
}

int SAudioCodec::GetCodedFrameSize() const { return samplesPerFrame; }
int SAudioCodec::GetFrameSamples() const { return samplesPerFrame; }
int SAudioCodec::GetTimestampIncrement() const { return samplesPerFrame; }
int SAudioCodec::GetSamplesPerMs() const { return 8; }
bool SAudioCodec::IsFramed() const { return true; }
bool SAudioCodec::CanConvert() const { return true; }
int SAudioCodec::GetExtraDelay() const { return 0; }

// ---- SFramedAudioCodec --------------------------------------------------------------------------

SFramedAudioCodec::SFramedAudioCodec(int directionValue, int samples, int bytes)
    : SAudioCodec(directionValue, samples), bytesPerFrame(bytes) {}

bool SFramedAudioCodec::EncodeBuffer(const int16_t* samples, int count, uint8_t* out, int* outBytes) {
  if (outBytes) *outBytes = 0;
  if (!Encodes() || count != samplesPerFrame || !samples || !out) return false;
  const bool ok = EncodeFrame(samples, out);
  if (ok && outBytes) *outBytes = bytesPerFrame;
  return ok;
}

bool SFramedAudioCodec::DecodeBuffer(const uint8_t* bytes, int length, int16_t* out, int* outSamples) {
  if (outSamples) *outSamples = 0;
  if (!Decodes()) return false;
  if (length == 0) return true;
  if (!bytes || !out || length < 0) return false;
  if (payloadType == 4) {
    if (length != 4 && length != 20 && length != 24) {
      VK_TRACE(Tools::TraceWarning, CodecTraceModule(), this, 0, "SFramedAudioCodec::DecodeBuffer",
               "Strange source length for G.723.1 codec: " << length);
      return false;
    }
  } else if (length < bytesPerFrame) {
    VK_TRACE(Tools::TraceWarning, CodecTraceModule(), this, 0, "SFramedAudioCodec::DecodeBuffer",
             "SourceLength(" << length << ") < bytesPerFrame(" << bytesPerFrame << ") (codec)");
    return false;
  }
  const bool ok = DecodeFrame(bytes, out);
  if (ok && outSamples) *outSamples = samplesPerFrame;
  return ok;
}

void SFramedAudioCodec::SetSamplesPerFrame(int n) { SAudioCodec::SetSamplesPerFrame(n); }

void SFramedAudioCodec::SetSamplesPerFrame(int samples, int bytes) {
  samplesPerFrame = samples;
  bytesPerFrame = bytes;
  VK_TRACE(Tools::TraceInfo, CodecTraceModule(), this, 0, "SFramedAudioCodec::SetSamplesPerFrame",
           "SamplesPerFrame=" << samples << " BytesPerFrame=" << bytes);
}

int SFramedAudioCodec::GetBytesPerFrame() const { return bytesPerFrame; }

int SFramedAudioCodec::GetBitRate() const {
  return samplesPerFrame > 0 ? 8 * bytesPerFrame * 80 / samplesPerFrame : 0;
}

// ---- SStreamedAudioCodec ------------------------------------------------------------------------

SStreamedAudioCodec::SStreamedAudioCodec(int directionValue, int samples, int bits)
    : SFramedAudioCodec(directionValue, samples, (samples * bits + 7) / 8), bitsPerSample(bits) {}

bool SStreamedAudioCodec::EncodeBuffer(const int16_t* samples, int count, uint8_t* out, int* outBytes) {
  if (outBytes) *outBytes = 0;
  if (!Encodes() || bitsPerSample != 8 || count < 0 || (count > 0 && (!samples || !out))) return false;
  for (int i = 0; i < count; ++i) out[i] = EncodeSample(samples[i]);
  if (outBytes) *outBytes = count;
  return true;
}

bool SStreamedAudioCodec::DecodeBuffer(const uint8_t* bytes, int length, int16_t* out, int* outSamples) {
  if (outSamples) *outSamples = 0;
  if (!Decodes() || bitsPerSample != 8 || length < 0 || (length > 0 && (!bytes || !out))) return false;
  for (int i = 0; i < length; ++i) out[i] = DecodeSample(bytes[i]);
  if (outSamples) *outSamples = length;
  return true;
}

void SStreamedAudioCodec::SetSamplesPerFrame(int n) {
  SFramedAudioCodec::SetSamplesPerFrame(n, (n * bitsPerSample + 7) / 8);
  VK_TRACE(Tools::TraceInfo, CodecTraceModule(), this, 0, "SStreamedAudioCodec::SetSamplesPerFrame",
           "SamplesPerFrame=" << n);
}

bool SStreamedAudioCodec::IsFramed() const { return false; }

bool SStreamedAudioCodec::EncodeFrame(const int16_t* samples, uint8_t* out) {
  if (!Encodes() || !samples || !out) return false;
  for (int i = 0; i < samplesPerFrame; ++i) out[i] = EncodeSample(samples[i]);
  return true;
}

bool SStreamedAudioCodec::DecodeFrame(const uint8_t* bytes, int16_t* out) {
  if (!Decodes() || !bytes || !out) return false;
  for (int i = 0; i < samplesPerFrame; ++i) out[i] = DecodeSample(bytes[i]);
  return true;
}

}  // namespace Media
