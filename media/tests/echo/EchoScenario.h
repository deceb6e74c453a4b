// Synthetic echo scenarios of the echo tests: far-end speech made by espeak-ng at 8000 Hz, an echo
// path of a bulk delay and a decaying 64-tap response scaled to an echo return loss, background
// noise and optional near-end speech.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace EchoTest {

// Speech of one voice, at least `seconds` long (the text repeats), as 16-bit samples at 8000 Hz.
// Empty when espeak-ng or sox is missing; the tests then fail with a message.
inline std::vector<int16_t> Speech(const std::string& voice, double seconds, const std::string& text) {
  const std::string raw = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/echo_speech_" +
                          std::to_string(::getpid()) + "_" + voice + ".raw";
  const std::string command = "espeak-ng -v " + voice + " -s 170 --stdout \"" + text +
                              "\" 2>/dev/null | sox -q -t wav - -r 8000 -c 1 -b 16 -e signed -t raw " + raw +
                              " 2>/dev/null";
  std::vector<int16_t> once;
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(raw, std::ios::binary);
    int16_t s;
    while (in.read(reinterpret_cast<char*>(&s), 2)) once.push_back(s);
  }
  std::remove(raw.c_str());
  std::vector<int16_t> out;
  if (once.empty()) return out;
  while (out.size() < size_t(seconds * 8000)) out.insert(out.end(), once.begin(), once.end());
  out.resize(size_t(seconds * 8000));
  return out;
}

inline const std::vector<int16_t>& FarSpeech() {
  static const std::vector<int16_t> s = Speech(
      "en-us", 12, "The quick brown fox jumps over the lazy dog. Please call me back at the office tomorrow "
                   "morning, before the meeting starts. We will talk about the new telephone system.");
  return s;
}

inline const std::vector<int16_t>& NearSpeech() {
  static const std::vector<int16_t> s = Speech(
      "en-gb-scotland", 12, "Hello there, I can hear you quite well now. Seven, eight, nine, ten. "
                            "How is the weather where you are today, is it raining again?");
  return s;
}

inline double Power(const int16_t* x, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; ++i) e += double(x[i]) * x[i];
  return n ? e / double(n) : 0;
}
inline double Db(double ratio) { return 10 * std::log10(ratio > 1e-12 ? ratio : 1e-12); }

struct EchoPath {
  int delay;  // samples
  std::vector<double> taps;
};

// 64 taps decaying by e per 12 taps with alternating sign pattern, whose energy is -erl dB.
inline EchoPath MakePath(int delaySamples, double erlDb, int taps = 64) {
  EchoPath p{delaySamples, std::vector<double>(taps)};
  std::mt19937 rng(7);
  std::normal_distribution<double> g(0, 1);
  double energy = 0;
  for (int k = 0; k < taps; ++k) {
    p.taps[k] = std::exp(-k / 12.0) * (k == 0 ? 1.0 : g(rng) * 0.6);
    energy += p.taps[k] * p.taps[k];
  }
  const double scale = std::pow(10, -erlDb / 20) / std::sqrt(energy);
  for (double& t : p.taps) t *= scale;
  return p;
}

// The echo of far (with far[i] = 0 before the start) through the path.
inline std::vector<double> Echo(const std::vector<int16_t>& far, const EchoPath& path) {
  std::vector<double> e(far.size(), 0.0);
  for (size_t i = 0; i < far.size(); ++i) {
    double s = 0;
    for (size_t k = 0; k < path.taps.size(); ++k) {
      const long j = long(i) - path.delay - long(k);
      if (j >= 0) s += path.taps[k] * far[size_t(j)];
    }
    e[i] = s;
  }
  return e;
}

inline std::vector<int16_t> Noise(size_t n, double dbfs, unsigned seed = 3) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0, 32767 * std::pow(10, dbfs / 20));
  std::vector<int16_t> out(n);
  for (auto& s : out) s = static_cast<int16_t>(std::lround(g(rng)));
  return out;
}

inline int16_t Clip(double v) { return static_cast<int16_t>(std::lround(std::fmax(-32767, std::fmin(32767, v)))); }

}  // namespace EchoTest
