// The coding and framing of an audio stream, endpoint, buffer or file, copied by value. This holds the
// fields the audio buffer reads; the media engine adds the codec parameters and the T.38 fields.
#pragma once

#include "velklib/Object.h"

namespace Media {

class SAudioDataFormat : public Tools::SObject {
public:
  enum Coding : int {
    Linear = 0, ALaw = 1, ULaw = 2, Gsm610 = 3, LowBndw = 4, G729a = 5, T38 = 6, Speex = 7, UserDefC = 8
  };

  SAudioDataFormat() : SAudioDataFormat(160, Linear, 8000, 16) {}
  SAudioDataFormat(int samplesPerFrame, int coding, int sampleRate, int bitsPerSample);

  // Sets the format as (coding, samples, rate, bits) and derives the frame length and bytes per
  // frame: at least 40 samples; A-law and mu-law 8 bits; GSM 06.10 0 bits and 65 bytes; G.723.1 240
  // samples in 24 bytes; G.729 Annex A at least 80 samples, 10 bytes per 80; Speex 160 samples.
  void SetFormat(int coding, int samplesPerFrame, int sampleRate, int bitsPerSample);

  int GetCoding() const { return coding; }
  int GetSamplesPerFrame() const { return samplesPerFrame; }
  int GetSampleRate() const { return sampleRate; }
  int GetBitsPerSample() const { return bitsPerSample; }
  int GetBytesPerFrame() const { return bytesPerFrame; }
  int GetFrameLength() const { return frameLength; }  // ms
  int GetSpeexQuality() const { return speexQuality; }

  static const char* CodingName(int coding);
  void PrintOn(std::ostream& out) const override;

private:
  int sampleRate = 8000;
  int bitsPerSample = 16;
  int coding = Linear;
  int frameLength = 20;
  int samplesPerFrame = 160;
  int bytesPerFrame = 320;
  int speexQuality = 4;
};

}  // namespace Media
