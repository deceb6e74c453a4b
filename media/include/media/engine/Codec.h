// The codec wrappers' common family: one interface to every speech codec of the server's own media
// endpoints and audio files. A wrapper knows its RTP payload type, its frame size in samples and
// bytes, and which directions it serves, and converts between 16-bit linear samples at 8000 Hz and
// coded bytes one frame at a time. The arithmetic is the engines' of the codecs library.
//
// A wrapper is used by one channel thread at a time and holds no lock; encoder and decoder states
// are separate, so the two directions of one wrapper may run on two threads when each is serialised.
#pragma once

#include "velklib/Object.h"

#include <cstdint>

namespace Media {

class SMediaEndpoint;

class SCodec : public Tools::SObject {
public:
  enum Direction : int { Encoder = 0, Decoder = 1, Both = 2 };

  explicit SCodec(int direction);

  virtual bool Open(SMediaEndpoint* endpoint);
  virtual void Close();
  // One frame (framed codecs) or `count` samples (G.711) into `out`; false with *outBytes 0 when the
  // wrapper does not encode, the count is wrong or the engine failed.
  virtual bool EncodeBuffer(const int16_t* samples, int count, uint8_t* out, int* outBytes) = 0;
  // One frame from the start of `bytes` (framed codecs) or `length` bytes (G.711) into `out`.
  virtual bool DecodeBuffer(const uint8_t* bytes, int length, int16_t* out, int* outSamples) = 0;

  int GetCodecDirection() const { return direction; }
  int GetPayloadType() const { return payloadType; }
  bool Encodes() const { return direction != Decoder; }
  bool Decodes() const { return direction != Encoder; }

protected:
  int direction;
  int payloadType = 96;
};

class SAudioCodec : public SCodec {
public:
  SAudioCodec(int direction, int samplesPerFrame);

  virtual void SetSamplesPerFrame(int n);
  virtual int GetCodedFrameSize() const;
  virtual int GetFrameSamples() const;
  virtual int GetBytesPerFrame() const = 0;
  virtual int GetTimestampIncrement() const;
  virtual int GetSamplesPerMs() const;
  // Hundreds of bits per second.
  virtual int GetBitRate() const = 0;
  virtual bool IsFramed() const;
  // Whether the wrapper converts audio at all (every wrapper of this system does).
  virtual bool CanConvert() const;
  // Extra delay in samples the codec adds (none of this system's does).
  virtual int GetExtraDelay() const;

protected:
  int samplesPerFrame;
};

class SFramedAudioCodec : public SAudioCodec {
public:
  SFramedAudioCodec(int direction, int samplesPerFrame, int bytesPerFrame);

  bool EncodeBuffer(const int16_t* samples, int count, uint8_t* out, int* outBytes) override;
  bool DecodeBuffer(const uint8_t* bytes, int length, int16_t* out, int* outSamples) override;
  void SetSamplesPerFrame(int n) override;
  int GetBytesPerFrame() const override;
  int GetBitRate() const override;
  virtual void SetSamplesPerFrame(int samples, int bytes);
  virtual bool EncodeFrame(const int16_t* samples, uint8_t* out) = 0;
  virtual bool DecodeFrame(const uint8_t* bytes, int16_t* out) = 0;

protected:
  int bytesPerFrame;
};

// A codec that codes every sample on its own (G.711).
class SStreamedAudioCodec : public SFramedAudioCodec {
public:
  SStreamedAudioCodec(int direction, int samplesPerFrame, int bitsPerSample);

  bool EncodeBuffer(const int16_t* samples, int count, uint8_t* out, int* outBytes) override;
  bool DecodeBuffer(const uint8_t* bytes, int length, int16_t* out, int* outSamples) override;
  void SetSamplesPerFrame(int n) override;
  using SFramedAudioCodec::SetSamplesPerFrame;
  bool IsFramed() const override;
  bool EncodeFrame(const int16_t* samples, uint8_t* out) override;
  bool DecodeFrame(const uint8_t* bytes, int16_t* out) override;
  virtual uint8_t EncodeSample(int16_t sample) = 0;
  virtual int16_t DecodeSample(uint8_t code) = 0;

protected:
  int bitsPerSample;
};

}  // namespace Media
