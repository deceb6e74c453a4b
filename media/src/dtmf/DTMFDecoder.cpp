#include "media/dtmf/DTMFDecoder.h"

#include "codecs/G711.h"
#include "media/MediaTrace.h"
#include "media/dtmf/DTMFEncoder.h"

#include "velklib/Trace.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace Media {

namespace {

// Full turn = 65536. The key filters see pair sums (4000 per second); the single-tone filters see
// differences of pair sums (2000 per second), where 1100 Hz folds to 900 Hz and 2100 Hz to 100 Hz.
constexpr uint16_t kIncrements[10] = {11419, 12615, 13959, 15417, 19808, 21889, 24199, 26755, 29491, 3276};
constexpr int kLowGroup[4] = {3, 2, 1, 0};
constexpr int kHighGroup[4] = {7, 6, 5, 4};
constexpr int kSingleTones[2] = {9, 8};

struct Tables {
  int8_t sine[256];
  int8_t cosine[256];
  int16_t expand[256];  // bit-reversed A-law code -> linear / 8
  Tables() {
    const double pi = std::acos(-1.0);
    for (int i = 0; i < 256; ++i) {
      sine[i] = static_cast<int8_t>(127.0 * std::sin(2.0 * pi * i / 256));    // toward zero
      cosine[i] = static_cast<int8_t>(127.0 * std::cos(2.0 * pi * i / 256));
      expand[i] = static_cast<int16_t>(Codecs::ALawRevToLinear(static_cast<uint8_t>(i)) / 8);
    }
  }
};

const Tables& GetTables() {
  static const Tables tables;
  return tables;
}

}  // namespace

SDTMFDecoder::SDTMFDecoder(uint32_t owner) : ownerId(owner) {
  DtmfTraceModule();
  GetTables();
  Reset();
}

void SDTMFDecoder::Reset() {
  for (int i = 0; i < kFilters; ++i) filters[i] = ToneFilter{kIncrements[i], 0, 0, 0, 0};
  blockIndex = 0;
  energy = highEnergy = 0;
  run = 0;
  lastChar = 0;
  silenceSeen = true;
}

std::string SDTMFDecoder::Decode(const int16_t* samples, size_t count) {
  result.clear();
  if (!samples) return result;
  // The store holds one slice; a longer call is taken slice by slice (an even size, so the pairs of
  // one call stay the pairs of its slices).
  for (size_t done = 0; done < count; done += kStore) DecodeSlice(samples + done, std::min<size_t>(kStore, count - done));
  if (!result.empty()) {
    VK_TRACE(Tools::TraceInfo, DtmfTraceModule(), this, ownerId, "SDTMFDecoder::Decode",
             "Got 16bit PCM DTMF s=" << result);
  }
  return result;
}

void SDTMFDecoder::DecodeSlice(const int16_t* samples, size_t count) {
  for (size_t i = 0; i < count; ++i) store[i] = Codecs::LinearToALawRevTbl(samples[i]);
  const int16_t* expand = GetTables().expand;
  for (size_t i = 0; i + 1 < count; i += 2) {
    const int32_t a = expand[store[i]], b = expand[store[i + 1]];
    highEnergy += std::abs(a - b);
    const int32_t x = a + b;
    block[blockIndex++] = x;
    energy += std::abs(x);
    if (blockIndex == kBlock) EndBlock();
  }
}

void SDTMFDecoder::EndBlock() {
  blockIndex = 0;
  Judge(Classify());
  energy = highEnergy = 0;
  for (auto& f : filters) f.phase = 0, f.sineSum = f.cosineSum = f.magnitude = 0;
}

void SDTMFDecoder::Evaluate(ToneFilter& f, const int32_t* values, int count) {
  const Tables& t = GetTables();
  for (int i = 0; i < count; ++i) {
    f.sineSum += values[i] * t.sine[f.phase >> 8];
    f.cosineSum += values[i] * t.cosine[f.phase >> 8];
    f.phase = static_cast<uint16_t>(f.phase + f.increment);
  }
  f.magnitude = std::abs(f.sineSum) + std::abs(f.cosineSum);
}

int SDTMFDecoder::Group(const int* order, int n, const int32_t* values, int count, bool dtmf) {
  int winner = -1;
  int64_t sum = 0;
  for (int k = 0; k < n; ++k) {
    ToneFilter& f = filters[order[k]];
    Evaluate(f, values, count);
    sum += f.magnitude;
    if (winner < 0 || f.magnitude > filters[winner].magnitude) winner = order[k];
  }
  const int64_t best = filters[winner].magnitude;
  if (dtmf) {
    if (best >= sum / 8 + sum / 2 && sum >= 400000 && best >= 16 * int64_t(energy)) return winner;
  } else if (best >= 32 * int64_t(energy)) {
    return winner;
  }
  return -1;
}

char SDTMFDecoder::Classify() {
  if (energy >= 30000 && energy >= highEnergy) {
    const int row = Group(kLowGroup, 4, block, kBlock, true);
    if (row >= 0) {
      const int column = Group(kHighGroup, 4, block, kBlock, true);
      if (column >= 0) return silenceSeen && !TonesCarryTheBlock(row, column) ? kRejected : DtmfKeyAt(row, column - 4);
    }
  }
  if (energy >= 40000) {
    int32_t differences[kBlock / 2];
    for (int m = 0; m < kBlock / 2; ++m) differences[m] = block[2 * m] - block[2 * m + 1];
    const int tone = Group(kSingleTones, 2, differences, kBlock / 2, false);
    if (tone == 8) return 'X';
    if (tone == 9) return 'Y';
  }
  return 0;
}

// Voiced speech and music can hold two strong harmonics that dominate their groups; what a key has and
// they lack is that its two tones carry nearly all the power. Partly silent blocks (a key's first and
// last) count only their values above the quiet level, so the share does not depend on where the tone
// begins within the block.
bool SDTMFDecoder::TonesCarryTheBlock(int row, int column) const {
  constexpr int32_t kQuiet = 64;  // a pair sum; about -42 dBFS per sample
  int64_t power = 0, active = 0;
  for (int k = 0; k < kBlock; ++k) {
    power += int64_t(block[k]) * block[k];
    active += std::abs(block[k]) > kQuiet;
  }
  // A tone of amplitude a over n values correlates to sqrt(S^2 + C^2) = 127 a n / 2 and has the power
  // a^2 n / 2: the tones' share is 2 (S^2 + C^2) / (127^2 n power); it must reach 3/4.
  int64_t tones = 0;
  for (int k : {row, column}) {
    tones += int64_t(filters[k].sineSum) * filters[k].sineSum + int64_t(filters[k].cosineSum) * filters[k].cosineSum;
  }
  return active > 0 && 8 * tones >= 3 * 127 * 127 * active * power;
}

void SDTMFDecoder::Judge(char c) {
  if (c != lastChar) {
    lastChar = c;
    run = 0;
    if (c == 0) silenceSeen = true;
    return;  // the first block of a new character never counts
  }
  if (c == kRejected) return;  // neither silence nor a character
  if (c == 0) {
    silenceSeen = true;
    run = 0;
    return;
  }
  run = std::min(run + 1, 255);
  const bool single = c == 'X' || c == 'Y';
  bool accept;
  if (silenceSeen) {
    accept = run == (single ? 10 : 1);
    if (accept) {
      run = std::min(run + 1, 255);
      silenceSeen = false;
    }
  } else {
    accept = !single && run == 2;
  }
  if (accept) result += c;
}

}  // namespace Media
