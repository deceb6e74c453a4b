#include "media/dtmf/DTMFEncoder.h"

#include "media/MediaTrace.h"

#include "velklib/Trace.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace Media {

namespace {

constexpr int kRows[4] = {697, 770, 852, 941};
constexpr int kColumns[4] = {1209, 1336, 1477, 1633};
constexpr char kKeys[4][5] = {"123A", "456B", "789C", "*0#D"};
constexpr double kToneAmplitude = 8191.75;
constexpr int kSineBits = 11;  // 2048 entries, indexed by the top bits of a 32-bit phase

// Built once, on first use; read-only afterwards (a static local's initialisation is the lock).
const double* SineTable() {
  static const struct Table {
    double v[1 << kSineBits];
    Table() {
      for (int i = 0; i < (1 << kSineBits); ++i) v[i] = std::sin(i * 6.2831852 / (1 << kSineBits));
    }
  } table;
  return table.v;
}

uint16_t Limited(uint16_t ms, uint32_t owner, const char* what) {
  if (ms <= SDTMFEncoder::MaxDurationMs) return ms;
  VK_TRACE(Tools::TraceWarning, DtmfTraceModule(), nullptr, owner, "SDTMFEncoder::GenerateDigits",
           what << " of " << ms << " ms cut to " << int(SDTMFEncoder::MaxDurationMs) << " ms");
  return SDTMFEncoder::MaxDurationMs;
}

}  // namespace

bool DtmfKeyTones(char digit, int* lowHz, int* highHz) {
  const char key = static_cast<char>(std::toupper(static_cast<unsigned char>(digit)));
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      if (key != 0 && kKeys[r][c] == key) {
        *lowHz = kRows[r];
        *highHz = kColumns[c];
        return true;
      }
    }
  }
  return false;
}

char DtmfKeyAt(int row, int column) { return kKeys[row & 3][column & 3]; }

bool SDTMFEncoder::GenerateDigits(int16_t* buffer, size_t* count, const std::string& digits, uint16_t toneMs,
                                  uint16_t pauseMs, uint16_t volume) {
  if (!count) return false;
  toneMs = Limited(toneMs, ownerId, "tone");
  pauseMs = Limited(pauseMs, ownerId, "pause");
  const size_t needed = (size_t(toneMs) + pauseMs) * digits.size() * 8;
  if (!buffer || *count < needed) {
    *count = needed;
    return false;
  }
  size_t written = 0;
  for (char digit : digits) {
    written += GenerateDigit(digit, buffer + written, toneMs, volume);
    const size_t pause = size_t(pauseMs) * 8;
    std::memset(buffer + written, 0, pause * sizeof(int16_t));
    written += pause;
  }
  *count = written;
  return true;
}

size_t SDTMFEncoder::GenerateDigit(char digit, int16_t* buffer, uint16_t toneMs, uint16_t volume) {
  int low = 0, high = 0;
  if (!DtmfKeyTones(digit, &low, &high)) return 0;
  return GenerateDualTone(low, high, buffer, toneMs, volume);
}

size_t SDTMFEncoder::GenerateDualTone(double lowHz, double highHz, int16_t* buffer, uint16_t ms, uint16_t volume) {
  const double* sine = SineTable();
  // A phase step of a 32-bit turn; any frequency folds into it (and a non-number gives silence).
  const auto increment = [](double hz) {
    double step = std::fmod(std::round(hz * 4294967296.0 / 8000.0), 4294967296.0);
    if (!std::isfinite(step)) return 0u;
    if (step < 0) step += 4294967296.0;
    return static_cast<uint32_t>(step);
  };
  const uint32_t inc1 = increment(lowHz), inc2 = increment(highHz);
  uint32_t phase1 = 0, phase2 = 0;
  const size_t n = size_t(ms) * 8;
  const double scale = volume / 100.0;
  for (size_t i = 0; i < n; ++i) {
    const double t = (sine[phase1 >> (32 - kSineBits)] + sine[phase2 >> (32 - kSineBits)]) * kToneAmplitude;
    double sample = std::clamp(std::round(t), -32768.0, 32767.0);
    if (volume != 100) sample = std::trunc(std::clamp(scale * sample, -32767.0, 32767.0));
    buffer[i] = static_cast<int16_t>(sample);
    phase1 += inc1;
    phase2 += inc2;
  }
  return n;
}

}  // namespace Media
