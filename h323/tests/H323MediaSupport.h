// A memory audio channel for the stack's codecs: reads give a continuous tone, writes are kept; and
// the correlation of received samples with that tone.
#pragma once

#include "velklib/Channel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

namespace H323Test {

class ToneChannel : public Tools::SChannel {
public:
  explicit ToneChannel(double frequency = 1000.0, double amplitude = 8000.0)
      : frequency(frequency), amplitude(amplitude) {}

  static int16_t ToneSample(double frequency, double amplitude, uint64_t index) {
    return static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * frequency * double(index) / 8000.0)));
  }

  bool Read(void* buffer, int length) override {
    if (closed) return false;
    auto* samples = static_cast<int16_t*>(buffer);
    const int count = length / 2;
    for (int i = 0; i < count; ++i) samples[i] = ToneSample(frequency, amplitude, produced++);
    lastReadCount = count * 2;
    return true;
  }
  bool Write(const void* data, int length) override {
    if (closed) return false;
    const auto* samples = static_cast<const int16_t*>(data);
    std::lock_guard<std::mutex> guard(lock);
    received.insert(received.end(), samples, samples + length / 2);
    lastWriteCount = length;
    return true;
  }
  bool Close() override {
    closed = true;
    return true;
  }
  bool IsOpen() const override { return !closed; }

  std::vector<int16_t> Received() {
    std::lock_guard<std::mutex> guard(lock);
    return received;
  }
  size_t ReceivedCount() {
    std::lock_guard<std::mutex> guard(lock);
    return received.size();
  }

private:
  double frequency, amplitude;
  std::atomic<bool> closed{false};
  uint64_t produced = 0;
  std::mutex lock;
  std::vector<int16_t> received;
};

// The best normalised correlation of `samples[from, from + length)` with the tone at any phase.
inline double ToneCorrelation(const std::vector<int16_t>& samples, size_t from, size_t length,
                              double frequency = 1000.0) {
  if (samples.size() < from + length || length == 0) return 0;
  double best = 0;
  const int period = int(8000.0 / frequency);
  for (int shift = 0; shift < period; ++shift) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < length; ++i) {
      const double x = samples[from + i];
      const double y = std::sin(2 * M_PI * frequency * double(i + size_t(shift)) / 8000.0);
      xy += x * y, xx += x * x, yy += y * y;
    }
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  return best;
}

}  // namespace H323Test
