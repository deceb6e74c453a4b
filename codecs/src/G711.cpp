#include "codecs/G711.h"

#include <atomic>
#include <cstdlib>

namespace Codecs {

namespace {

const int16_t kSegmentEnds[8] = {0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF};

constexpr uint8_t Reverse(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & (1u << i)) r = static_cast<uint8_t>(r | (0x80u >> i));
  }
  return r;
}

struct ReversalTable {
  uint8_t bytes[256];
  constexpr ReversalTable() : bytes() {
    for (int i = 0; i < 256; ++i) bytes[i] = Reverse(static_cast<uint8_t>(i));
  }
};
constexpr ReversalTable kReversed;

// Lookups run on media threads while the exit handler may free the tables, hence the atomics.
std::atomic<uint8_t*> g_aLawRevEncode{nullptr};
std::atomic<uint8_t*> g_uLawEncode{nullptr};
std::atomic<int32_t*> g_uLawDecode{nullptr};

struct TableLifetime {
  TableLifetime() {
    G711BuildTables();
    std::atexit([] { G711FreeTables(); });
  }
};
const TableLifetime g_tables;

}  // namespace

int G711SegmentSearch(int value, const int16_t* ends, int count) {
  for (int i = 0; i < count; ++i) {
    if (value <= ends[i]) return i;
  }
  return count;
}

uint8_t LinearToALaw(int16_t sample) {
  int x = sample;
  int mask = 0xD5;
  if (x < 0) {
    mask = 0x55;
    x = -x;
  }
  const int s = G711SegmentSearch(x, kSegmentEnds, 8);
  if (s >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  const int m = s < 2 ? (x >> 4) & 0xF : (x >> (s + 3)) & 0xF;
  return static_cast<uint8_t>((s * 16 + m) ^ mask);
}

int ALawToLinear(uint8_t code) {
  const int a = code ^ 0x55;
  int t = (a & 0xF) * 16;
  const int s = (a >> 4) & 7;
  if (s >= 1) t += 256;
  if (s >= 2) t <<= (s - 1);
  return (a & 0x80) ? t : -t;
}

uint8_t LinearToULaw(int16_t sample) {
  int x = sample;
  int mask;
  if (x < 0) {
    x = 132 - x;
    mask = 0x7F;
  } else {
    x += 132;
    mask = 0xFF;
  }
  const int s = G711SegmentSearch(x, kSegmentEnds, 8);
  if (s >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  return static_cast<uint8_t>((s * 16 + ((x >> (s + 3)) & 0xF)) ^ mask);
}

int ULawToLinear(uint8_t code) {
  const int u = static_cast<uint8_t>(~code);
  const int t = ((u & 0xF) * 8 + 132) << ((u >> 4) & 7);
  return (u & 0x80) ? 132 - t : t - 132;
}

uint8_t LinearToALawRev(int16_t sample) {
  return kReversed.bytes[LinearToALaw(sample)];
}

int ALawRevToLinear(uint8_t code) {
  return ALawToLinear(kReversed.bytes[code]);
}

int G711BuildTables() {
  bool built = false;
  if (!g_aLawRevEncode.load()) {
    if (auto* t = static_cast<uint8_t*>(std::malloc(65536))) {
      for (int i = 0; i < 65536; ++i) t[i] = LinearToALawRev(static_cast<int16_t>(i - 32768));
      g_aLawRevEncode.store(t);
      built = true;
    }
  }
  if (!g_uLawEncode.load()) {
    if (auto* t = static_cast<uint8_t*>(std::malloc(65536))) {
      for (int i = 0; i < 65536; ++i) t[i] = LinearToULaw(static_cast<int16_t>(i - 32768));
      g_uLawEncode.store(t);
      built = true;
    }
  }
  if (!g_uLawDecode.load()) {
    if (auto* t = static_cast<int32_t*>(std::malloc(256 * sizeof(int32_t)))) {
      for (int i = 0; i < 256; ++i) t[i] = ULawToLinear(static_cast<uint8_t>(i));
      g_uLawDecode.store(t);
      built = true;
    }
  }
  return built ? 0 : -1;
}

int G711FreeTables() {
  std::free(g_aLawRevEncode.exchange(nullptr));
  std::free(g_uLawEncode.exchange(nullptr));
  std::free(g_uLawDecode.exchange(nullptr));
  return 0;
}

uint8_t LinearToULawTbl(int16_t sample) {
  const uint8_t* t = g_uLawEncode.load(std::memory_order_acquire);
  return t ? t[sample + 32768] : LinearToULaw(sample);
}

int ULawToLinearTbl(uint8_t code) {
  const int32_t* t = g_uLawDecode.load(std::memory_order_acquire);
  return t ? t[code] : ULawToLinear(code);
}

uint8_t LinearToALawRevTbl(int16_t sample) {
  const uint8_t* t = g_aLawRevEncode.load(std::memory_order_acquire);
  return t ? t[sample + 32768] : LinearToALawRev(sample);
}

}  // namespace Codecs
