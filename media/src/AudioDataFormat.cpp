#include "media/AudioDataFormat.h"

#include "media_settings/CompressionCodec.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ostream>

namespace Media {

namespace {

constexpr int kSpeexBytes[9] = {6, 10, 15, 20, 20, 28, 28, 38, 38};

bool Contains(std::string_view name, std::initializer_list<const char*> parts) {
  for (const char* p : parts)
    if (name.find(p) != std::string_view::npos) return true;
  return false;
}

std::string Lowered(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

}  // namespace

SAudioDataFormat::SAudioDataFormat(int samples, int codingValue, int sampleRateValue, int bits) {
  SetFormat(codingValue, samples, sampleRateValue, bits);
}

bool SAudioDataFormat::SetFormat(int codingValue, int samples, int sampleRateValue, int bits) {
  // Only the compressed coding depends on the setting; the others need not read it.
  if (codingValue != G729a) return SetFormat(codingValue, samples, sampleRateValue, bits, std::string_view());
  const std::string configured = VkMedia::GetDefaultCompressionCodec();
  return SetFormat(codingValue, samples, sampleRateValue, bits, configured);
}

bool SAudioDataFormat::SetFormat(int codingValue, int samples, int sampleRateValue, int bits,
                                 std::string_view configuredName) {
  speexComplexity = -1;
  speexQuality = 4;
  // Administrators write codec names in any case ("G729A", "Speex6").
  const std::string lowered = Lowered(configuredName);
  const std::string_view codecName = lowered;
  if (codingValue == G729a && !codecName.empty() && codecName != "none") {
    if (codecName.find("speex") != std::string_view::npos) {
      samples = 160;
      sampleRateValue = 8000;
      if (codecName.size() == 6 && codecName.substr(0, 5) == "speex")
        speexQuality = std::clamp(codecName[5] - '0', 0, 8);
    } else if (Contains(codecName, {"g729", "g729a", "g.729", "g.729a"})) {
      samples = std::max(samples, 40);
    } else if (Contains(codecName, {"comp", "lb", "g723", "g723.1", "g.723", "g.723.1"})) {
      codingValue = LowBndw;
      samples = 240;
      sampleRateValue = 8000;
    } else {
      samples = std::max(samples, 40);
    }
  } else {
    samples = std::max(samples, 40);
  }

  sampleRate = sampleRateValue;
  bitsPerSample = bits;
  coding = codingValue;
  samplesPerFrame = samples;
  bytesPerFrame = samplesPerFrame * (bitsPerSample / 8);
  frameLength = samplesPerFrame / 8;
  framesPerBuffer = bytesPerFrame != 0 ? 16384 / bytesPerFrame : 0;
  highPassFilter = true;
  postFilter = true;
  vad = false;
  quality = 0;
  rate = 1;
  t38 = T38Params();

  switch (coding) {
    case ALaw:
    case ULaw:
      bitsPerSample = 8;
      bytesPerFrame = samplesPerFrame;
      break;
    case Gsm610:
      bitsPerSample = 0;
      bytesPerFrame = 65;
      framesPerBuffer = 252;
      break;
    case LowBndw:
      samplesPerFrame = 240;
      frameLength = 30;
      bytesPerFrame = 24;
      break;
    case G729a:
      samplesPerFrame = std::max(samplesPerFrame, 80);
      frameLength = samplesPerFrame / 8;
      bytesPerFrame = samplesPerFrame / 80 * 10;
      break;
    case Speex:
      samplesPerFrame = 160;
      frameLength = 20;
      bytesPerFrame = kSpeexBytes[std::clamp(speexQuality, 0, 8)];
      break;
    default:
      break;
  }
  nominalCoding = coding;
  nominalFrameLength = frameLength;
  nominalSamples = samplesPerFrame;
  nominalBytes = bytesPerFrame;
  return true;
}

const char* SAudioDataFormat::CodingName(int c) {
  static const char* const kNames[] = {"Linear", "aLaw", "uLaw", "Gsm610", "LowBndw", "G729a", "T.38", "Speex", "UserDefC"};
  return c >= 0 && c <= 8 ? kNames[c] : "Unkown";
}

std::string SAudioDataFormat::CodingText() const {
  if (coding == LowBndw) {
    const std::string configured = VkMedia::GetDefaultCompressionCodec();
    if (!configured.empty() && Lowered(configured) != "none") return configured;
  }
  return CodingName(coding);
}

std::string SAudioDataFormat::Describe() const {
  char text[512];
  const std::string name = CodingText();
  if (coding == T38) {
    const char* tcf = "none";
    if ((t38.tcfFlags & 3) == 3)
      tcf = "TcfLocal TcfTransferred";
    else if (t38.tcfFlags & 1)
      tcf = "TcfLocal";
    else if (t38.tcfFlags & 2)
      tcf = " TcfTransferred";
    std::snprintf(text, sizeof text,
                  "%s,%s,%s,%s,DataWaitTime=%d,V=%d,%s,BitOptions=%d,MaxBitRate=%d,UdpMaxBufferSize=%d,"
                  "UdpMaxDatagramSize=%d,UdpErrCorrection=%d",
                  name.c_str(), t38.isdnToLan ? "Isdn2Lan" : "Lan2Isdn",
                  t38.pcmCoding == 0 ? "ALaw" : t38.pcmCoding == 1 ? "uLaw" : "Pcm16", t38.tcp ? "TCP" : "UDP",
                  t38.dataWaitTime, t38.version, tcf, t38.bitOptions, t38.maxBitRate, t38.udpMaxBufferSize,
                  t38.udpMaxDatagramSize, t38.udpErrorCorrection);
  } else {
    std::snprintf(text, sizeof text,
                  "%s,%d,bits:%d,%dms,smpls:%d,bytes:%d,rate:%d,quality:%d,hpfilter:%d,postfilter:%d,vad:%d,q:%d,c:%d",
                  name.c_str(), sampleRate, bitsPerSample, frameLength, samplesPerFrame, bytesPerFrame, rate, quality,
                  highPassFilter ? 1 : 0, postFilter ? 1 : 0, vad ? 1 : 0, speexQuality, speexComplexity);
  }
  return text;
}

void SAudioDataFormat::PrintOn(std::ostream& out) const { out << Describe(); }

}  // namespace Media
