#include "CodecCommands.h"

#include "codecs/G7231.h"
#include "codecs/G729A.h"
#include "codecs/Gsm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace MediaTool {

namespace {

constexpr int kUsageError = 2;

int Usage(const std::string& problem) {
  std::fprintf(stderr,
               "tarvo-media: %s\n"
               "usage: tarvo-media codec g729|g723|gsm encode|decode IN OUT [--rate 0|1] [--erase N,M]\n"
               "  IN/OUT: raw 16-bit little-endian 8000 Hz mono samples, or a bare frame stream (10-byte\n"
               "  G.729 frames, G.723.1 frames of the length their type bits give, 65-byte GSM blocks).\n"
               "  --rate (g723 encode): 0 asks for 6.3 kbit/s, 1 for 5.3 kbit/s.\n"
               "  --erase (g729/g723 decode): frame numbers, counted from 0, decoded as lost.\n",
               problem.c_str());
  return kUsageError;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "tarvo-media: %s\n", message.c_str());
  return 1;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// "3,7,12": whole non-negative numbers only.
bool FrameList(const char* text, std::set<long>& frames) {
  const char* p = text;
  while (*p) {
    char* end = nullptr;
    if (*p < '0' || *p > '9') return false;
    const long n = std::strtol(p, &end, 10);
    if (end == p || n < 0) return false;
    frames.insert(n);
    p = end;
    if (*p == ',') {
      if (!*++p) return false;
    } else if (*p) {
      return false;
    }
  }
  return !frames.empty();
}

// Samples of the input, the last frame padded with silence.
std::vector<int16_t> Samples(const std::vector<uint8_t>& bytes, size_t frame) {
  if (bytes.size() % 2) std::fprintf(stderr, "tarvo-media: odd byte count, the last byte is ignored\n");
  std::vector<int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  if (samples.size() % frame) {
    std::fprintf(stderr, "tarvo-media: the last frame is padded with %zu zero samples\n", frame - samples.size() % frame);
    samples.resize((samples.size() + frame - 1) / frame * frame, 0);
  }
  return samples;
}

void Append(std::vector<uint8_t>& out, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (size) out.insert(out.end(), p, p + size);
}

template <typename State>
struct Freer {
  void operator()(State* s) const { Codecs::CodecFreeState(s); }
};
template <typename State>
using Owned = std::unique_ptr<State, Freer<State>>;

int G729(bool encode, const std::vector<uint8_t>& in, std::vector<uint8_t>& out, const std::set<long>& erase) {
  Owned<Codecs::G729ACoderState> state(Codecs::G729AAllocState());
  if (!state) return Fail("no memory for the coder");
  Codecs::G729ACoderInit(state.get());
  if (encode) {
    const auto samples = Samples(in, Codecs::G729AFrameSamples);
    uint8_t frame[Codecs::G729AFrameBytes];
    for (size_t i = 0; i < samples.size(); i += Codecs::G729AFrameSamples) {
      if (!Codecs::G729AEncode(state.get(), &samples[i], frame)) return Fail("the encoder failed");
      Append(out, frame, sizeof frame);
    }
  } else {
    if (in.size() % Codecs::G729AFrameBytes) {
      std::fprintf(stderr, "tarvo-media: %zu bytes after the last whole frame are ignored\n", in.size() % Codecs::G729AFrameBytes);
    }
    int16_t samples[Codecs::G729AFrameSamples];
    for (size_t i = 0; i + Codecs::G729AFrameBytes <= in.size(); i += Codecs::G729AFrameBytes) {
      const int16_t erased = erase.count(long(i / Codecs::G729AFrameBytes)) ? 1 : 0;
      if (!Codecs::G729ADecode(state.get(), &in[i], samples, erased)) return Fail("the decoder failed");
      Append(out, samples, sizeof samples);
    }
  }
  return 0;
}

int G723(bool encode, const std::vector<uint8_t>& in, std::vector<uint8_t>& out, int rate, const std::set<long>& erase) {
  Owned<Codecs::G7231CoderState> state(Codecs::G7231AllocState());
  if (!state) return Fail("no memory for the coder");
  Codecs::G7231CoderInit(state.get(), 1, 1, 0, 0);
  if (encode) {
    const auto samples = Samples(in, Codecs::G7231FrameSamples);
    uint8_t frame[Codecs::G7231FrameBytes];
    for (size_t i = 0; i < samples.size(); i += Codecs::G7231FrameSamples) {
      if (!Codecs::G7231Encode(state.get(), &samples[i], frame, rate)) return Fail("the encoder failed");
      Append(out, frame, size_t(Codecs::G7231TypeBytes(frame[0] & 3)));
    }
  } else {
    int16_t samples[Codecs::G7231FrameSamples];
    long index = 0;
    for (size_t i = 0; i < in.size(); ++index) {
      const size_t length = size_t(Codecs::G7231TypeBytes(in[i] & 3));
      if (i + length > in.size()) {
        std::fprintf(stderr, "tarvo-media: the last frame is cut short; %zu bytes are ignored\n", in.size() - i);
        break;
      }
      Codecs::G7231DecodeBytes(state.get(), samples, &in[i], int(length), erase.count(index) ? 1 : 0);
      Append(out, samples, sizeof samples);
      i += length;
    }
  }
  return 0;
}

int Gsm(bool encode, const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  Owned<Codecs::GsmCoderState> state(Codecs::GsmAllocState());
  if (!state) return Fail("no memory for the coder");
  if (encode) {
    const auto samples = Samples(in, Codecs::GsmBlockSamples);
    uint8_t block[Codecs::GsmBlockBytes];
    for (size_t i = 0; i < samples.size(); i += Codecs::GsmBlockSamples) {
      Codecs::GsmEncode(state.get(), &samples[i], block);
      Append(out, block, sizeof block);
    }
  } else {
    if (in.size() % Codecs::GsmBlockBytes) {
      std::fprintf(stderr, "tarvo-media: %zu bytes after the last whole block are ignored\n", in.size() % Codecs::GsmBlockBytes);
    }
    int16_t samples[Codecs::GsmBlockSamples];
    for (size_t i = 0; i + Codecs::GsmBlockBytes <= in.size(); i += Codecs::GsmBlockBytes) {
      Codecs::GsmDecode(state.get(), &in[i], samples);
      Append(out, samples, sizeof samples);
    }
  }
  return 0;
}

}  // namespace

int CodecCommand(int argc, char** argv) {
  std::vector<std::string> args;
  int rate = -1;
  std::set<long> erase;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rate" || a == "--erase") {
      if (i + 1 >= argc) return Usage("option " + a + " needs a value");
      const std::string v = argv[++i];
      if (a == "--rate") {
        if (v != "0" && v != "1") return Usage("--rate is 0 or 1");
        rate = v[0] - '0';
      } else if (!FrameList(v.c_str(), erase)) {
        return Usage("--erase takes frame numbers like 3,7,12");
      }
    } else if (a.rfind("--", 0) == 0) {
      return Usage("unknown option " + a);
    } else {
      args.push_back(a);
    }
  }
  if (args.size() != 4) return Usage("codec takes a codec, a direction and two files");
  const std::string& codec = args[0];
  const std::string& direction = args[1];
  if (codec != "g729" && codec != "g723" && codec != "gsm") return Usage("codec is g729, g723 or gsm");
  if (direction != "encode" && direction != "decode") return Usage("direction is encode or decode");
  const bool encode = direction == "encode";
  if (rate >= 0 && (codec != "g723" || !encode)) return Usage("--rate applies to g723 encode");
  if (!erase.empty() && (codec == "gsm" || encode)) return Usage("--erase applies to g729 and g723 decode");

  std::vector<uint8_t> in, out;
  if (!ReadFile(args[2], in)) return Fail("cannot read " + args[2]);
  int rc = 0;
  if (codec == "g729") {
    rc = G729(encode, in, out, erase);
  } else if (codec == "g723") {
    rc = G723(encode, in, out, rate < 0 ? 0 : rate, erase);
  } else {
    rc = Gsm(encode, in, out);
  }
  if (rc != 0) return rc;
  if (!WriteFile(args[3], out)) return Fail("cannot write " + args[3]);
  return 0;
}

}  // namespace MediaTool
