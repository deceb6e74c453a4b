// dtmf-detect: the keys in a WAV file and when each began; dtmf-gen: keys rendered into a WAV file.
#include "DtmfCommands.h"

#include "codecs/G711.h"
#include "media/dtmf/DTMFDecoder.h"
#include "media/dtmf/DTMFEncoder.h"

#include "velklib/String.h"
#include "velklib/WaveFile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace MediaTool {

namespace {

constexpr int kUsageError = 2;
constexpr size_t kBlock = 240;  // the detector's 30 ms
constexpr size_t kWindow = 40;  // 5 ms steps when looking back for a tone's start

int Problem(int code, const std::string& message) {
  std::fprintf(stderr, "tarvo-media: %s\n", message.c_str());
  return code;
}

// The samples of an 8000 Hz mono file: 16-bit PCM, A-law or mu-law.
bool ReadAudio(const char* path, std::vector<int16_t>& samples, std::string& error) {
  Tools::SWaveFile file;
  Tools::SWaveFormat format;
  unsigned size = 0;
  if (!file.OpenRead(Tools::ToWideString(path), format, &size, nullptr)) {
    error = std::string("cannot read the WAV file ") + path;
    return false;
  }
  const unsigned tag = format.GetFormatTag(), rate = format.GetSamplesPerSec(), bits = format.GetBitsPerSample();
  if (format.GetChannels() != 1 || rate != 8000) {
    error = "only mono files of 8000 Hz are read (tarvo-media resample converts 16000 and 22050 Hz)";
    return false;
  }
  std::vector<unsigned char> bytes(size);
  if (size && !file.Read(bytes.data(), static_cast<int>(size))) {
    error = std::string("cannot read the samples of ") + path;
    return false;
  }
  if ((tag == Tools::SWaveFormat::TagALaw || tag == Tools::SWaveFormat::TagMuLaw) && bits == 8) {
    samples.resize(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
      samples[i] = static_cast<int16_t>(tag == Tools::SWaveFormat::TagALaw ? Codecs::ALawToLinear(bytes[i])
                                                                           : Codecs::ULawToLinearTbl(bytes[i]));
    }
    return true;
  }
  if (tag != Tools::SWaveFormat::TagPcm || bits != 16) {
    error = "only 16-bit PCM, A-law and mu-law files are read";
    return false;
  }
  samples.resize(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return true;
}

double MeanLevel(const std::vector<int16_t>& s, size_t from, size_t count) {
  double sum = 0;
  for (size_t i = from; i < from + count; ++i) sum += std::abs(s[i]);
  return sum / double(count);
}

// The detector reports a key one to eleven blocks after it began: from the end of the reporting block
// go back in 5 ms steps while the level stays near that block's, never before the previous report.
size_t ToneStart(const std::vector<int16_t>& s, size_t reportEnd, size_t floor) {
  const size_t lastBlock = reportEnd - kBlock;
  const double level = MeanLevel(s, lastBlock, kBlock);
  size_t start = lastBlock;
  const size_t limit = std::max(floor, reportEnd > 12 * kBlock ? reportEnd - 12 * kBlock : size_t(0));
  while (start >= limit + kWindow && MeanLevel(s, start - kWindow, kWindow) >= level / 4) start -= kWindow;
  return start;
}

bool Whole(const char* text, long min, long max, long* value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!text[0] || *end || v < min || v > max) return false;
  *value = v;
  return true;
}

}  // namespace

int DtmfDetect(int argc, char** argv) {
  if (argc != 3) return Problem(kUsageError, "dtmf-detect takes one WAV file");
  std::vector<int16_t> samples;
  std::string error;
  if (!ReadAudio(argv[2], samples, error)) return Problem(1, error);
  Media::SDTMFDecoder decoder;
  std::string digits;
  size_t floor = 0;
  // Whole blocks, so that a report falls at a known block end.
  for (size_t at = 0; at < samples.size(); at += kBlock) {
    const size_t n = std::min(kBlock, samples.size() - at);
    for (char c : decoder.Decode(samples.data() + at, n)) {
      const size_t start = ToneStart(samples, at + n, floor);
      std::printf("%c at %zu ms\n", c, start / 8);
      digits += c;
      floor = at + n;
    }
  }
  std::printf("digits: %s\n", digits.c_str());
  return 0;
}

int DtmfGen(int argc, char** argv) {
  long tone = 100, pause = 100, volume = 100;
  std::vector<const char*> args;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    long* target = a == "--tone" ? &tone : a == "--pause" ? &pause : a == "--volume" ? &volume : nullptr;
    if (target) {
      const long min = target == &tone ? 1 : 0, max = target == &volume ? 100 : Media::SDTMFEncoder::MaxDurationMs;
      if (i + 1 >= argc || !Whole(argv[++i], min, max, target)) {
        return Problem(kUsageError, a + " takes a whole number from " + std::to_string(min) + " to " + std::to_string(max));
      }
    } else if (a.rfind("--", 0) == 0) {
      return Problem(kUsageError, "unknown option " + a);
    } else {
      args.push_back(argv[i]);
    }
  }
  if (args.size() != 2) return Problem(kUsageError, "dtmf-gen takes a digit string and an output file");
  const std::string digits = args[0];
  if (digits.empty()) return Problem(kUsageError, "dtmf-gen: no digits");
  for (char c : digits) {
    int low, high;
    if (!Media::DtmfKeyTones(c, &low, &high)) {
      return Problem(kUsageError, std::string("dtmf-gen: '") + c + "' is no key (0-9, A-D, * and #)");
    }
  }
  Media::SDTMFEncoder encoder;
  size_t count = 0;
  encoder.GenerateDigits(nullptr, &count, digits, uint16_t(tone), uint16_t(pause), uint16_t(volume));
  std::vector<int16_t> samples(count);
  if (!encoder.GenerateDigits(samples.data(), &count, digits, uint16_t(tone), uint16_t(pause), uint16_t(volume))) {
    return Problem(1, "dtmf-gen: rendering failed");
  }
  if (count * 2 > 0x7fffff00u) return Problem(1, "dtmf-gen: too much audio for one WAV file");
  Tools::SWaveFormat format;
  format.SetPcm(1, 8000, 16);
  Tools::SWaveFile file;
  const unsigned bytes = static_cast<unsigned>(count * 2);
  if (!file.Create(Tools::ToWideString(args[1]), format, bytes) ||
      !file.Write(reinterpret_cast<const unsigned char*>(samples.data()), static_cast<int>(bytes)) ||
      !file.FinishWrite(static_cast<unsigned>(count))) {
    return Problem(1, std::string("cannot write ") + args[1]);
  }
  std::printf("dtmf-gen: %zu digits, %zu samples\n", digits.size(), count);
  return 0;
}

}  // namespace MediaTool
