// Helpers of the file-channel and compressor tests: a private folder per test, small WAV files made
// here, and reading a WAV file back.
#pragma once

#include "velklib/String.h"
#include "velklib/WaveFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace FilesTest {

inline std::filesystem::path MakeFolder(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("tarvo_files_" + std::to_string(::getpid())) /
      (std::string(info ? info->name() : "x") + "_" + name);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// A 16-bit mono PCM file of `ms` milliseconds of a sine of `hz` (0: silence) at 8000 Hz.
inline bool WriteTone(const std::string& path, int ms, int hz, int amplitude = 8000) {
  std::vector<int16_t> samples(size_t(ms) * 8);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = hz ? int16_t(amplitude * std::sin(2 * M_PI * hz * double(i) / 8000.0)) : 0;
  Tools::SWaveFormat format;
  format.SetPcm(1, 8000, 16);
  Tools::SWaveFile file;
  if (!file.Create(Tools::ToWideString(path), format, unsigned(samples.size() * 2))) return false;
  if (!samples.empty() && !file.Write(reinterpret_cast<const unsigned char*>(samples.data()), int(samples.size() * 2)))
    return false;
  return file.FinishWrite(0);
}

struct WaveContents {
  bool ok = false;
  unsigned tag = 0, rate = 0, channels = 0, bits = 0;
  std::vector<uint8_t> data;
};

inline WaveContents ReadWave(const std::string& path) {
  WaveContents c;
  Tools::SWaveFile file;
  Tools::SWaveFormat format;
  unsigned size = 0, offset = 0;
  if (!file.OpenRead(Tools::ToWideString(path), format, &size, &offset)) return c;
  c.tag = format.GetFormatTag();
  c.rate = format.GetSamplesPerSec();
  c.channels = format.GetChannels();
  c.bits = format.GetBitsPerSample();
  c.data.resize(size);
  c.ok = size == 0 || file.Read(c.data.data(), int(size));
  return c;
}

inline std::vector<int16_t> Samples(const WaveContents& c) {
  std::vector<int16_t> s(c.data.size() / 2);
  if (!s.empty()) std::memcpy(s.data(), c.data.data(), s.size() * 2);
  return s;
}

}  // namespace FilesTest
