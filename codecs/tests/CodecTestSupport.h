// Signals, files and reference tools for the codec tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace CodecTest {

inline std::string Temp(const std::string& name) {
  // The process id keeps test programs running side by side apart; within one process the same
  // name gives the same path.
  return (std::filesystem::temp_directory_path() / ("tarvo-codecs-" + std::to_string(getpid()) + "-" + name)).string();
}

// True only for exit status 0. The redirection is appended to the text, so in a chain of commands
// it covers just the last one.
inline bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  // A file that cannot be opened yields an empty vector, not an error.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const void* data, size_t size) {
  std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(size));
}

inline std::vector<int16_t> ReadSamples(const std::string& path) {
  const auto bytes = ReadBytes(path);
  // An odd last byte is dropped: five bytes give two samples. Samples are taken in the byte order
  // of the machine.
  std::vector<int16_t> s(bytes.size() / 2);
  if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

inline void WriteSamples(const std::string& path, const std::vector<int16_t>& s) { WriteBytes(path, s.data(), s.size() * 2); }

inline double Rms(const int16_t* s, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; ++i) e += double(s[i]) * s[i];
  // An empty input gives 0 instead of a division by zero.
  return n ? std::sqrt(e / double(n)) : 0;
}

// SNR of `test` against `reference` over their common length, in dB.
inline double SnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& test) {
  const size_t n = std::min(reference.size(), test.size());
  double signal = 0, noise = 0;
  for (size_t i = 0; i < n; ++i) {
    signal += double(reference[i]) * reference[i];
    noise += (double(reference[i]) - test[i]) * (double(reference[i]) - test[i]);
  }
  // Identical signals, and an empty common part, give 200 dB instead of a division by zero. A
  // reference of 1000 against 990 gives 1000000 / 100, so 40 dB. A silent reference with any noise
  // gives minus infinity.
  return noise == 0 ? 200.0 : 10 * std::log10(signal / noise);
}

// Limits before rounding, so the result always fits in 16 bits.
inline int16_t Clip(double v) { return int16_t(std::lround(std::max(-32768.0, std::min(32767.0, v)))); }

// The synthetic inputs: silence, DC, white noise from -60 to 0 dBFS, 50..3400 Hz sweeps and full-scale
// square waves, each `samples` long, with a name for messages.
struct Signal {
  std::string name;
  std::vector<int16_t> samples;
};

inline std::vector<Signal> SyntheticSignals(size_t samples) {
  std::vector<Signal> out;
  out.push_back({"silence", std::vector<int16_t>(samples, 0)});
  out.push_back({"dc+12000", std::vector<int16_t>(samples, 12000)});
  out.push_back({"dc-32768", std::vector<int16_t>(samples, -32768)});
  // The fixed seed makes the generator produce the same sequence in every run, so a failing test
  // can be repeated.
  std::mt19937 rng(7);
  for (int db : {-60, -40, -20, -6, 0}) {
    std::uniform_real_distribution<double> u(-1, 1);
    // The level sets the peak, not the RMS: -20 dB gives 3276.7.
    const double peak = 32767 * std::pow(10, db / 20.0);
    Signal s{"noise" + std::to_string(db) + "dBFS", {}};
    for (size_t i = 0; i < samples; ++i) s.samples.push_back(Clip(peak * u(rng)));
    out.push_back(std::move(s));
  }
  for (double amplitude : {3000.0, 32767.0}) {
    Signal s{"sweep" + std::to_string(int(amplitude)), {}};
    double phase = 0;
    for (size_t i = 0; i < samples; ++i) {
      const double f = 50 + (3400 - 50) * double(i) / double(samples);
      // The phase is summed step by step because the frequency changes with each sample;
      // multiplying the current frequency by the time would sweep too fast. Halfway through, f is
      // 1725 Hz.
      phase += 2 * M_PI * f / 8000;
      s.samples.push_back(Clip(amplitude * std::sin(phase)));
    }
    out.push_back(std::move(s));
  }
  for (int period : {16, 80}) {
    Signal s{"square" + std::to_string(period), {}};
    // Each half period holds one level: period 16 means eight samples high and eight low, 500 Hz
    // at 8 kHz; period 80 gives 100 Hz.
    for (size_t i = 0; i < samples; ++i) s.samples.push_back((i / (period / 2)) % 2 ? -32768 : 32767);
    out.push_back(std::move(s));
  }
  return out;
}

// Speech made at test time: 8 kHz 16-bit mono, a few seconds. Empty (with a failure) when a tool is missing.
inline std::vector<int16_t> Speech() {
  static std::vector<int16_t> cached;
  // Only a successful result is kept, so after a failure the next call tries again and reports
  // again.
  if (!cached.empty()) return cached;
  if (!Shell("command -v espeak-ng") || !Shell("command -v sox")) {
    // The failure does not end the calling test, so callers must cope with an empty vector.
    ADD_FAILURE() << "espeak-ng or sox is missing: install them (scripts/setup.sh)";
    return {};
  }
  const std::string wav = Temp("speech.wav"), raw = Temp("speech.raw");
  // The synthesiser chooses its own sample rate, so sox converts the result to the raw 8 kHz mono
  // form that ReadSamples expects.
  if (!Shell("espeak-ng -w " + wav +
             " 'The quick brown fox jumps over the lazy dog. Please leave a message after the tone. "
             "Seven hundred and twenty three.'") ||
      !Shell("sox " + wav + " -r 8000 -e signed -b 16 -c 1 -t raw " + raw)) {
    ADD_FAILURE() << "espeak-ng or sox failed";
    return {};
  }
  cached = ReadSamples(raw);
  std::filesystem::remove(wav);
  std::filesystem::remove(raw);
  return cached;
}

}  // namespace CodecTest
