// tarvo-media: the media DSP from the command line.
#include "DtmfCommands.h"
#include "EngineCommands.h"
#include "velklib/File.h"
#include "CodecCommands.h"
#include "CompressCommands.h"
#include "EchoCommands.h"
#include "JitterSim.h"
#include "ProcCommands.h"
#include "RtpCommands.h"

#include "codecs/G711.h"
#include "media/dsp/Plc.h"
#include "media/dsp/Resample.h"

#include "velklib/String.h"
#include "velklib/WaveFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kUsageError = 2;

// The usage on standard error with exit code 2, or, when asked for (--help), on standard output
// with exit code 0.
int Usage(const char* problem = nullptr, bool asked = false) {
  if (problem) std::fprintf(stderr, "tarvo-media: %s\n", problem);
  std::fprintf(asked ? stdout : stderr,
               "usage: tarvo-media g711 alaw|ulaw encode|decode IN OUT\n"
               "       tarvo-media resample IN.wav OUT.raw\n"
               "       tarvo-media plc --loss PCT --seed N IN.raw OUT.raw\n"
               "       tarvo-media jitter-sim --seed N --minutes M --jitter MS --loss PCT --reorder PCT\n"
               "       tarvo-media dtmf-detect IN.wav | dtmf-gen DIGITS OUT.wav [--tone MS --pause MS --volume PCT]\n"
               "       tarvo-media info FILE.wav | transcode SRC.wav DST.wav alaw|ulaw|gsm | adjust FILE.wav\n"
               "       tarvo-media codec g729|g723|gsm encode|decode IN OUT [--rate 0|1] [--erase N,M]\n"
               "       tarvo-media echo-sim --delay MS --erl DB [--canceller es|lec|aec]\n"
               "       tarvo-media render FILE.wav OUT.raw [--cached BYTES] [--repeat N --gap MS --offset MS]\n"
               "       tarvo-media play FILE HOST:PORT [--seconds N] | record FILE --port P --seconds N [--codec pcm|ulaw|gsm] [--rtp ulaw|alaw]\n"
               "       tarvo-media compress FILE.wav [CODEC-ID] | decompress FILE\n"
               "Raw files hold 16-bit little-endian mono samples (G.711 codes: one byte each).\n");
  return asked ? 0 : kUsageError;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "tarvo-media: %s\n", message.c_str());
  return 1;
}

bool ReadBytes(const std::string& path, std::vector<uint8_t>& bytes) {
  std::string content, error;
  if (!Tools::ReadRegularFile(path, content, error)) return false;
  bytes.assign(content.begin(), content.end());
  return true;
}

bool WriteBytes(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

std::vector<int16_t> Samples(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Whole-text numbers only: "5x" or "" is a usage error, not 5 or 0.
bool Number(const char* text, double min, double max, double* value) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (!text[0] || *end || !(v >= min && v <= max)) return false;
  *value = v;
  return true;
}

int G711(int argc, char** argv) {
  if (argc != 6) return Usage("g711 takes a law, a direction and two files");
  const std::string law = argv[2], direction = argv[3];
  if ((law != "alaw" && law != "ulaw") || (direction != "encode" && direction != "decode")) {
    return Usage("g711: law is alaw or ulaw, direction encode or decode");
  }
  std::vector<uint8_t> in;
  if (!ReadBytes(argv[4], in)) return Fail(std::string("cannot read ") + argv[4]);
  const bool alaw = law == "alaw";
  if (direction == "encode") {
    if (in.size() % 2) std::fprintf(stderr, "tarvo-media: odd byte count, the last byte is ignored\n");
    const auto samples = Samples(in);
    std::vector<uint8_t> codes(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      codes[i] = alaw ? Codecs::LinearToALaw(samples[i]) : Codecs::LinearToULawTbl(samples[i]);
    }
    if (!WriteBytes(argv[5], codes.data(), codes.size())) return Fail(std::string("cannot write ") + argv[5]);
  } else {
    std::vector<int16_t> samples(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      samples[i] = static_cast<int16_t>(alaw ? Codecs::ALawToLinear(in[i]) : Codecs::ULawToLinearTbl(in[i]));
    }
    if (!WriteBytes(argv[5], samples.data(), samples.size() * 2)) return Fail(std::string("cannot write ") + argv[5]);
  }
  return 0;
}

int Resample(int argc, char** argv) {
  if (argc != 4) return Usage("resample takes a WAV file and an output file");
  Tools::SWaveFile file;
  Tools::SWaveFormat format;
  unsigned size = 0;
  if (!file.OpenRead(Tools::ToWideString(argv[2]), format, &size, nullptr)) {
    return Fail(std::string("cannot read the WAV file ") + argv[2]);
  }
  if (format.GetFormatTag() != Tools::SWaveFormat::TagPcm || format.GetChannels() != 1 || format.GetBitsPerSample() != 16) {
    return Fail("only 16-bit mono PCM files are converted");
  }
  std::vector<int16_t> samples(size / 2);
  if (!samples.empty() && !file.Read(reinterpret_cast<unsigned char*>(samples.data()), static_cast<int>(samples.size() * 2))) {
    return Fail(std::string("cannot read the samples of ") + argv[2]);
  }
  const unsigned rate = format.GetSamplesPerSec();
  int n = static_cast<int>(samples.size());
  if (rate == 16000) {
    Media::Resample16To8State s;
    Media::Resample16To8Init(&s);
    n = Media::Resample16To8(&s, samples.data(), samples.data(), n);
  } else if (rate == 22000 || rate == 22050) {
    Media::Resample22To8State s;
    Media::Resample22To8Init(&s);
    n = Media::Resample22To8(&s, samples.data(), samples.data(), n);
  } else if (rate != 8000) {
    return Fail("sample rate " + std::to_string(rate) + " Hz: only 8000, 16000, 22000 and 22050 Hz are converted");
  }
  if (!WriteBytes(argv[3], samples.data(), size_t(n) * 2)) return Fail(std::string("cannot write ") + argv[3]);
  return 0;
}

int Plc(int argc, char** argv) {
  double loss = -1, seed = -1;
  std::vector<const char*> files;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--loss" && i + 1 < argc) {
      if (!Number(argv[++i], 0, 100, &loss)) return Usage("--loss takes a percentage 0..100");
    } else if (a == "--seed" && i + 1 < argc) {
      if (!Number(argv[++i], 0, 4294967295.0, &seed)) return Usage("--seed takes a whole number");
    } else if (a.rfind("--", 0) == 0) {
      return Usage(("unknown option " + a).c_str());
    } else {
      files.push_back(argv[i]);
    }
  }
  if (loss < 0 || seed < 0 || files.size() != 2) return Usage("plc needs --loss, --seed, an input and an output file");
  std::vector<uint8_t> in;
  if (!ReadBytes(files[0], in)) return Fail(std::string("cannot read ") + files[0]);
  auto samples = Samples(in);
  constexpr int kBlock = 160;  // 20 ms, two concealment frames
  samples.resize((samples.size() + kBlock - 1) / kBlock * kBlock, 0);
  Media::PlcState state;
  Media::PlcReset(&state, 0, kBlock);
  std::mt19937 rng(static_cast<uint32_t>(seed));
  std::uniform_real_distribution<double> percent(0, 100);
  int lost = 0;
  for (size_t b = 0; b < samples.size(); b += kBlock) {
    const bool isLost = percent(rng) < loss;
    lost += isLost;
    Media::PlcProcess(&state, samples.data() + b, kBlock, isLost);
  }
  if (!WriteBytes(files[1], samples.data(), samples.size() * 2)) return Fail(std::string("cannot write ") + files[1]);
  std::printf("plc: %d of %zu blocks lost\n", lost, samples.size() / kBlock);
  return 0;
}

int JitterSim(int argc, char** argv) {
  MediaTool::JitterSimOptions o;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage(("option " + a + " needs a value").c_str());
    double v = 0;
    const char* value = argv[++i];
    if (a == "--seed" && Number(value, 0, 4294967295.0, &v)) {
      o.seed = static_cast<uint32_t>(v);
    } else if (a == "--minutes" && Number(value, 0.01, 24 * 60, &v)) {
      o.minutes = v;
    } else if (a == "--jitter" && Number(value, 0, 10000, &v)) {
      o.jitterMs = static_cast<int>(v);
    } else if (a == "--loss" && Number(value, 0, 100, &v)) {
      o.lossPercent = v;
    } else if (a == "--reorder" && Number(value, 0, 100, &v)) {
      o.reorderPercent = v;
    } else {
      return Usage(("bad option or value: " + a + " " + value).c_str());
    }
  }
  const MediaTool::JitterSimResult r = MediaTool::RunJitterSim(o);
  std::printf("%s\n", MediaTool::FormatJitterSim(r).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") return Usage(nullptr, true);
  if (command == "g711") return G711(argc, argv);
  if (command == "resample") return Resample(argc, argv);
  if (command == "plc") return Plc(argc, argv);
  if (command == "jitter-sim") return JitterSim(argc, argv);
  if (command == "dtmf-detect" || command == "dtmf-gen") return (command == "dtmf-gen" ? MediaTool::DtmfGen : MediaTool::DtmfDetect)(argc, argv);
  if (MediaTool::IsEngineCommand(command)) return MediaTool::EngineCommand(argc, argv);
  if (command == "codec") return MediaTool::CodecCommand(argc, argv);
  if (command == "echo-sim") return MediaTool::EchoSimCommand(argc, argv);
  if (command == "render") return MediaTool::RenderCommand(argc, argv);
  if (command == "play" || command == "record") return (command == "play" ? MediaTool::PlayCommand : MediaTool::RecordCommand)(argc, argv);
  if (command == "compress" || command == "decompress") return (command == "compress" ? MediaTool::CompressCommand : MediaTool::DecompressCommand)(argc, argv);
  return Usage(("unknown command " + command).c_str());
}
