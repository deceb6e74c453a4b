// Fixtures of the play-buffer tests: WAV files written byte by byte (any header, truncated or
// lying), speech made by espeak-ng and converted by sox, and a reader that plays a buffer out.
#pragma once

#include "media/audioproc/PlayFileAudioBuffer.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace ProcTest {

inline void Put16(std::string& s, uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }
inline void Put32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

// A WAV file of `data` bytes; `claimed` overrides the data chunk's size field.
inline void WriteWav(const std::string& path, uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                     const std::string& data, int64_t claimed = -1) {
  std::string s = "RIFF";
  Put32(s, uint32_t(36 + data.size()));
  s += "WAVEfmt ";
  Put32(s, 16);
  Put16(s, tag);
  Put16(s, channels);
  Put32(s, rate);
  Put32(s, rate * channels * bits / 8);
  Put16(s, uint16_t(channels * bits / 8));
  Put16(s, bits);
  s += "data";
  Put32(s, claimed >= 0 ? uint32_t(claimed) : uint32_t(data.size()));
  s += data;
  std::ofstream(path, std::ios::binary) << s;
}

inline std::string Pcm(const std::vector<int16_t>& samples) {
  return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
}

inline std::vector<int16_t> ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<int16_t> out;
  int16_t s;
  while (in.read(reinterpret_cast<char*>(&s), 2)) out.push_back(s);
  return out;
}

inline bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Plays reader `id` until the end is announced (or `maxFrames`), collecting the samples given.
inline std::vector<int16_t> PlayOut(Media::SBaseAudioBuffer& b, int id, int maxFrames = 100000,
                                    int* silentFrames = nullptr) {
  std::vector<int16_t> out;
  for (int f = 0; f < maxFrames; ++f) {
    const uint8_t *first = nullptr, *second = nullptr;
    int n1 = 0, n2 = 0, action = 0;
    Media::SSoundDescription sound;
    if (!b.ReadLock(id, &first, &n1, &second, &n2, &sound, &action)) break;
    auto* p1 = reinterpret_cast<const int16_t*>(first);
    auto* p2 = reinterpret_cast<const int16_t*>(second);
    if (p1) out.insert(out.end(), p1, p1 + n1);
    if (p2) out.insert(out.end(), p2, p2 + n2);
    if (!p1 && silentFrames) ++*silentFrames;
    b.ReadUnlock(id);
    if (sound.Has(Media::SSoundDescription::LastData)) break;
  }
  return out;
}

}  // namespace ProcTest
