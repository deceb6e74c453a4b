#include "media/AudioDataFormat.h"

#include <algorithm>
#include <ostream>

namespace Media {

SAudioDataFormat::SAudioDataFormat(int samples, int codingValue, int rate, int bits) {
  SetFormat(codingValue, samples, rate, bits);
}

void SAudioDataFormat::SetFormat(int codingValue, int samples, int rate, int bits) {
  static const int kSpeexBytes[9] = {6, 10, 15, 20, 20, 28, 28, 38, 38};
  coding = codingValue;
  sampleRate = rate;
  bitsPerSample = bits;
  samplesPerFrame = std::max(samples, 40);
  switch (coding) {
    case ALaw:
    case ULaw:
      bitsPerSample = 8;
      bytesPerFrame = samplesPerFrame;
      break;
    case Gsm610:
      bitsPerSample = 0;
      bytesPerFrame = 65;
      break;
    case LowBndw:
      samplesPerFrame = 240;
      bytesPerFrame = 24;
      break;
    case G729a:
      samplesPerFrame = std::max(samplesPerFrame, 80);
      bytesPerFrame = samplesPerFrame / 80 * 10;
      break;
    case Speex:
      samplesPerFrame = 160;
      bytesPerFrame = kSpeexBytes[std::clamp(speexQuality, 0, 8)];
      break;
    default:
      bytesPerFrame = samplesPerFrame * std::max(bitsPerSample / 8, 0);
      break;
  }
  frameLength = samplesPerFrame / 8;
}

const char* SAudioDataFormat::CodingName(int c) {
  static const char* const kNames[] = {"Linear", "aLaw", "uLaw", "Gsm610", "LowBndw", "G729a", "T.38", "Speex", "UserDefC"};
  return c >= 0 && c <= 8 ? kNames[c] : "Unkown";
}

void SAudioDataFormat::PrintOn(std::ostream& out) const {
  out << CodingName(coding) << ',' << sampleRate << ",bits:" << bitsPerSample << ',' << frameLength
      << "ms,smpls:" << samplesPerFrame << ",bytes:" << bytesPerFrame;
}

}  // namespace Media
