// Sound-file fixtures of the media control and tool tests: a private folder in the test's home, raw
// samples made into WAV files by sox, and whole-file reads.
#pragma once

#include "velklib/Home.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace EngineTest {

inline std::string FilesFolder() {
  const std::string folder = Tools::Plat::HomeFolder() + "/engine-files";
  std::filesystem::create_directories(folder);
  return folder;
}

inline std::string FilePath(const std::string& name) { return FilesFolder() + "/" + name; }

// Runs sox with `arguments`; the test fails with a message when it is missing or refuses.
inline bool Sox(const std::string& arguments) {
  const int status = std::system(("sox " + arguments + " 2>&1").c_str());
  EXPECT_EQ(status, 0) << "sox " << arguments << " (sox is a test dependency: scripts/setup.sh installs it)";
  return status == 0;
}

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const void* data, size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// A WAV file made by sox from 16-bit samples, written with the given channels, rate and encoding.
inline std::string WavFromSamples(const std::string& name, const std::vector<int16_t>& samples,
                                  const std::string& outputOptions = "-e signed -b 16") {
  const std::string raw = FilePath(name + ".raw");
  WriteAll(raw, samples.data(), samples.size() * 2);
  const std::string wav = FilePath(name);
  Sox("-t raw -r 8000 -e signed -b 16 -c 1 " + raw + " " + outputOptions + " " + wav);
  std::filesystem::remove(raw);
  return wav;
}

// The 16-bit samples of a PCM WAV file (sox decodes it to raw).
inline std::vector<int16_t> SamplesOf(const std::string& wav) {
  const std::string raw = wav + ".dec.raw";
  Sox(wav + " -t raw -e signed -b 16 -c 1 " + raw);
  const std::vector<uint8_t> bytes = ReadAll(raw);
  std::filesystem::remove(raw);
  std::vector<int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

}  // namespace EngineTest
