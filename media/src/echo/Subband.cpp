/*
 * Splits blocks of 16 samples into kSubbands band values, rebuilds samples from them, and
 * generates comfort noise on top of that. Two prototype filters and their cosine tables are built
 * on first use and shared by the banks. Analysis filters, folds to 32 values and transforms;
 * synthesis transforms back and overlap-adds. A bank serves one direction, because its line holds
 * past input in analysis and pending output in synthesis. For noise, CnReset comes first, CnFeed
 * tracks a floor for each band, and CnGenerate shapes random values with it.
 */
#include "media/echo/Subband.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace Media {

namespace {

constexpr int kFold = 32;  // the modulation changes sign every 32 taps

// Sums the power series (x/2)^2k / (k!)^2, making each term from the one before. For x up to 8,
// the largest beta used here, 29 terms are enough for a double.
double BesselI0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 30; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

// Windowed-sinc low pass at the band edge (pi / 32), Kaiser window, DC gain 1 in Q15.
void DesignPrototype(int length, double beta, int32_t* out) {
  std::vector<double> h(length);
  double sum = 0;
  const double centre = (length - 1) / 2.0, cutoff = M_PI / 32.0 * 1.06;
  for (int n = 0; n < length; ++n) {
    const double t = n - centre;
    const double sinc = t == 0 ? cutoff / M_PI : std::sin(cutoff * t) / (M_PI * t);
    const double r = t / centre;
    // The max keeps rounding at the window's ends from making the root's argument negative, which
    // would give NaN.
    h[n] = sinc * BesselI0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / BesselI0(beta);
    sum += h[n];
  }
  for (int n = 0; n < length; ++n) out[n] = static_cast<int32_t>(std::lround(h[n] / sum * 32768.0));
}

struct Tables;
void InitWith(SubbandBank* bank, const SubbandPrototype& prototype, const Tables& t);

// The prototypes point at arrays inside the same object, so a copied Tables would still refer to
// the first one.
struct Tables {
  int32_t shortCoefficients[128];
  int32_t longCoefficients[384];
  // Per prototype length: 2cos(pi/16 (k + 1/2)(j - (N - 1)/2) +- theta_k), Q13.
  int32_t shortAnalysis[kSubbands * kFold], shortSynthesis[kFold * kSubbands];
  int32_t longAnalysis[kSubbands * kFold], longSynthesis[kFold * kSubbands];
  int32_t shortScale = 65536, longScale = 65536;
  SubbandPrototype shortPrototype{1, 0, 128, shortCoefficients};
  SubbandPrototype longPrototype{3, 0, 384, longCoefficients};

  static void Modulation(int length, int32_t* analysis, int32_t* synthesis) {
    for (int k = 0; k < kSubbands; ++k) {
      const double theta = (k % 2 ? -1 : 1) * M_PI / 4;
      for (int j = 0; j < kFold; ++j) {
        const double a = M_PI / kSubbands * (k + 0.5) * (j - (length - 1) / 2.0);
        analysis[k * kFold + j] = static_cast<int32_t>(std::lround(2 * std::cos(a + theta) * 8192));
        synthesis[j * kSubbands + k] = static_cast<int32_t>(std::lround(2 * std::cos(a - theta) * 8192));
      }
    }
  }

  // Analysis then synthesis of a sine, measured once: the gain the synthesis must undo.
  int32_t Calibrate(const SubbandPrototype& p) const {
    SubbandBank a, s;
    // Takes the tables from *this: SharedTables() is still initialising when this runs, and
    // calling it here would re-enter that initialiser.
    InitWith(&a, p, *this);
    InitWith(&s, p, *this);
    s.synthesisScale = 65536;
    double in = 0, out = 0;
    int16_t x[16], y[16];
    int32_t v[kSubbands];
    for (int block = 0; block < 256; ++block) {
      for (int i = 0; i < 16; ++i) x[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 1000 / 8000.0 * (block * 16 + i))));
      SubbandAnalyse(&a, x, v, 16);
      SubbandSynthesise(&s, v, y, 1);
      // The first 64 blocks, 1024 samples, are left out while the filters fill; the longest has
      // 384 taps.
      if (block < 64) continue;
      for (int i = 0; i < 16; ++i) {
        in += double(x[i]) * x[i];
        out += double(y[i]) * y[i];
      }
    }
    // Energy grows with the square of the amplitude, hence the root: output at half the input's
    // amplitude gives in / out = 4 and a Q16 scale of 131072. The filter delay does not matter
    // because only energies are compared.
    return out > 0 ? static_cast<int32_t>(std::lround(65536.0 * std::sqrt(in / out))) : 65536;
  }

  Tables() {
    DesignPrototype(128, 5.0, shortCoefficients);
    DesignPrototype(384, 8.0, longCoefficients);
    Modulation(128, shortAnalysis, shortSynthesis);
    Modulation(384, longAnalysis, longSynthesis);
  }
};

// Built on the first call; other threads wait until the initialiser is done. The constructor must
// have filled the tables before Calibrate runs, because it filters a signal through them.
Tables& SharedTables() {
  static Tables* tables = [] {
    static Tables t;
    t.shortScale = t.Calibrate(t.shortPrototype);
    t.longScale = t.Calibrate(t.longPrototype);
    return &t;
  }();
  return *tables;
}

int32_t Saturate16(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, -32767, 32767)); }

}  // namespace

const SubbandPrototype& SubbandShortPrototype() { return SharedTables().shortPrototype; }
const SubbandPrototype& SubbandLongPrototype() { return SharedTables().longPrototype; }

namespace {
// Clears the whole bank, history and precision included, then borrows coefficients and tables by
// pointer. Length 384 picks the long tables, any other length the short ones.
void InitWith(SubbandBank* bank, const SubbandPrototype& prototype, const Tables& t) {
  std::memset(bank, 0, sizeof *bank);
  bank->groups = prototype.groups;
  bank->offset = prototype.offset;
  bank->length = prototype.length;
  bank->coefficients = prototype.coefficients;
  const bool isLong = prototype.length == 384;
  bank->analysisCos = isLong ? t.longAnalysis : t.shortAnalysis;
  bank->synthesisCos = isLong ? t.longSynthesis : t.shortSynthesis;
  bank->synthesisScale = isLong ? t.longScale : t.shortScale;
}
}  // namespace

void SubbandInit(SubbandBank* bank, const SubbandPrototype& prototype, int precision) {
  InitWith(bank, prototype, SharedTables());
  bank->precision = precision;
}

void SubbandTransform(const SubbandBank* bank, const int64_t* folded, int32_t* bands) {
  if (bank->precision == 0) {
    // At sample scale a sum over the 32 folded values stays below 2^29 (the prototype's absolute sum
    // is below 1.4 and 2cos below 2^13 in Q12), so 32-bit products do.
    int32_t f[kFold];
    for (int j = 0; j < kFold; ++j) f[j] = static_cast<int32_t>(folded[j] >> 15);
    for (int k = 0; k < kSubbands; ++k) {
      const int32_t* c = bank->analysisCos + k * kFold;
      int32_t sum = 0;
      for (int j = 0; j < kFold; ++j) sum += f[j] * (c[j] >> 1);
      bands[k] = sum >> 12;
    }
    return;
  }
  // Products carry 15 + 13 fraction bits, and precision of them are kept. With precision 6 the
  // shift is 22, so one unit at sample scale becomes 64.
  for (int k = 0; k < kSubbands; ++k) {
    const int32_t* c = bank->analysisCos + k * kFold;
    int64_t sum = 0;
    for (int j = 0; j < kFold; ++j) sum += folded[j] * c[j];
    bands[k] = static_cast<int32_t>(sum >> (28 - bank->precision));  // Q15 prototype, Q13 modulation
  }
}

// The result keeps the Q13 factor and the bands' precision bits; SubbandSynthesise shifts both
// out.
void SubbandInverse(const SubbandBank* bank, const int32_t* bands, int64_t* unfolded) {
  for (int j = 0; j < kFold; ++j) {
    const int32_t* c = bank->synthesisCos + j * kSubbands;
    int64_t sum = 0;
    for (int k = 0; k < kSubbands; ++k) sum += int64_t(bands[k]) * c[k];
    unfolded[j] = sum;
  }
}

// Returns the number of vectors made from whole blocks. A count of 40 makes 2 and ignores the last
// 8 samples, so the caller must hold back remainders.
int SubbandAnalyse(SubbandBank* bank, const int16_t* samples, int32_t* vectors, int count) {
  const int n = bank->length;
  int produced = 0;
  for (int start = 0; start + 16 <= count; start += 16) {
    for (int i = 0; i < 16; ++i) {
      bank->position = bank->position == 0 ? n - 1 : bank->position - 1;
      // Each sample is stored twice, n apart, so the newest n can be read as one run from position
      // without wrapping. The line needs room for 2 * n values.
      bank->line[bank->position] = bank->line[bank->position + n] = samples[start + i];
    }
    // line[position + d] is the sample d steps back.
    const int32_t* x = bank->line + bank->position;
    int64_t folded[kFold];
    // Moving 32 taps on adds (2k + 1) pi to the cosine's angle, which flips its sign in every
    // band. The taps can therefore be folded into 32 sums, with odd groups subtracted, before any
    // band is computed.
    for (int j = 0; j < kFold; ++j) {
      int64_t sum = 0;
      for (int m = 0; j + kFold * m < n; ++m) {
        const int64_t p = int64_t(bank->coefficients[j + kFold * m]) * x[j + kFold * m];
        sum += (m & 1) ? -p : p;
      }
      folded[j] = sum;
    }
    SubbandTransform(bank, folded, vectors + produced * kSubbands);
    ++produced;
  }
  return produced;
}

void SubbandSynthesise(SubbandBank* bank, const int32_t* vectors, int16_t* samples, int count) {
  const int n = bank->length;
  int32_t* acc = bank->line;  // pending output, acc[d] due d samples from now
  for (int v = 0; v < count; ++v) {
    int64_t unfolded[kFold];
    SubbandInverse(bank, vectors + v * kSubbands, unfolded);
    for (int j = 0; j < kFold; ++j) {
      const int64_t u = (unfolded[j] >> (13 + bank->precision)) * bank->synthesisScale >> 16;
      for (int m = 0; j + kFold * m < n; ++m) {
        const int64_t p = (u * bank->coefficients[j + kFold * m]) >> 15;
        acc[j + kFold * m] += static_cast<int32_t>((m & 1) ? -p : p);
      }
    }
    // Clipping waits until here, since overlapping contributions in acc may pass the 16-bit range
    // and cancel again.
    for (int i = 0; i < 16; ++i) samples[v * 16 + i] = static_cast<int16_t>(Saturate16(acc[i]));
    // The areas overlap, hence memmove. The 16 places freed at the end must be zeroed, or the next
    // vector would add to stale output.
    std::memmove(acc, acc + 16, sizeof(int32_t) * (n - 16));
    std::memset(acc + n - 16, 0, sizeof(int32_t) * 16);
  }
}

// ---- comfort noise ----

namespace {
constexpr int kCnStartup = 200;
// 375 vectors are 6000 samples, 0.75 s at 8 kHz; the four slots together span 3 s.
constexpr int kCnWindowVectors = 375;
constexpr int32_t kLargest = INT32_MAX;
constexpr int16_t kAmplitudes[32] = {1,  3,  5,  7,  9,  11, 14, 16, 18, 20, 22, 25, 27, 29, 32,  34,
                                     37, 40, 42, 45, 48, 52, 55, 59, 63, 67, 72, 78, 84, 93, 105, 128};
// Brings the table's spread (RMS about 56) and the floor (a low percentile of the smoothed band
// magnitude) back to the measured background power.
constexpr int kCnGain = 89;  // Q8
// Quiet backgrounds (-60 dBFS) give band values of a few units: the noise unit works 64 times finer.
constexpr int kCnPrecision = 6;

// Zero maps to zero, so the state must start non-zero or the noise would stay constant.
uint32_t StepRandom(uint32_t s) {
  const uint32_t bit = ((s >> 1) ^ (s >> 24) ^ (s >> 9) ^ s) & 1u;
  return (s << 1) | bit;
}
}  // namespace

void CnReset(CnState* s) {
  std::memset(s, 0, sizeof *s);
  s->startup = kCnStartup;
  s->random = 10;
  // kLargest means nothing measured yet: a real level replaces it, and CnSynthesise reads it as
  // silence.
  for (int b = 0; b < kSubbands; ++b) {
    s->windowMin[b] = kLargest;
    s->floor[b] = kLargest;
    for (int k = 0; k < 4; ++k) s->slots[b][k] = kLargest;
  }
  SubbandInit(&s->analysis, SubbandLongPrototype(), kCnPrecision);
  SubbandInit(&s->synthesis, SubbandLongPrototype(), kCnPrecision);
}

void CnAnalyse(CnState* s, const int16_t* samples, int n) {
  int32_t v[kSubbands];
  for (int start = 0; start + 16 <= n; start += 16) {
    SubbandAnalyse(&s->analysis, samples + start, v, 16);
    // Band 0 holds the hum and DC of a line: its difference is what is heard.
    const int32_t d = v[0] / 2, diff = d - s->lastAnalysis;
    s->lastAnalysis = d;
    v[0] = diff + diff / 4;
    const bool following = s->startup <= 0;
    // 200 falls by 16 per vector, so 13 vectors pass before the floor is followed. The level is
    // smoothed meanwhile; otherwise the floor would catch its climb from zero.
    if (!following) s->startup -= 16;
    for (int b = 0; b < kSubbands; ++b) {
      // The division truncates towards zero, so a difference under 8 units leaves the level
      // unchanged.
      s->level[b] += (std::abs(v[b]) - s->level[b]) / 8;
      if (!following) continue;
      const int32_t level = s->level[b];
      if (level < s->windowMin[b]) s->windowMin[b] = level;
      if (level < s->floor[b]) {
        s->floor[b] = level;
        s->fell |= 1u << b;
      }
    }
    if (!following) continue;
    if (++s->vectors >= kCnWindowVectors) {
      s->vectors = 0;
      for (int b = 0; b < kSubbands; ++b) {
        const int32_t replaced = s->slots[b][s->slot];
        s->slots[b][s->slot] = s->windowMin[b];
        // The floor drops at once but rises only here, when the window that set it leaves the
        // ring. With slots 40, 55, 60, 70 and a new minimum of 50 replacing 40, it goes from 40 to
        // 50.
        if (s->floor[b] == replaced && s->windowMin[b] > s->floor[b]) {
          int32_t lowest = s->slots[b][0];
          for (int k = 1; k < 4; ++k) lowest = std::min(lowest, s->slots[b][k]);
          if (lowest < replaced) s->fell |= 1u << b;
          s->floor[b] = lowest;
        }
        s->windowMin[b] = kLargest;
      }
      s->slot = (s->slot + 1) % 4;
    }
  }
}

void CnSynthesise(CnState* s, int16_t* out, int n) {
  int32_t v[kSubbands];
  for (int start = 0; start + 16 <= n; start += 16) {
    for (int b = 0; b < kSubbands; ++b) {
      const uint32_t previous = s->random;
      // Two steps push the old bit 30 out of the word, so the sign shares no bit with the five
      // that pick the amplitude.
      s->random = StepRandom(StepRandom(s->random));
      int32_t amplitude = kAmplitudes[s->random >> 27];
      if (previous & (1u << 30)) amplitude = -amplitude;
      const int32_t floor = s->floor[b] == kLargest ? 0 : s->floor[b];
      // A floor of 640 gives 10 + 40 = 50; times amplitude 55 that is 2750, and times 89 / 256 it
      // is 956.
      v[b] = static_cast<int32_t>((int64_t((((4 * floor) >> 8) + ((4 * floor) >> 6)) * amplitude) * kCnGain) >> 8);
    }
    // Undoes the band-0 emphasis of the analysis (a leaky sum of the differences).
    s->lastSynthesis = s->lastSynthesis - s->lastSynthesis / 32 + (v[0] * 4) / 5;
    v[0] = 2 * s->lastSynthesis;
    SubbandSynthesise(&s->synthesis, v, out + start, 1);
  }
}

// Accepts any call size. Two calls of 20 samples analyse 16 directly and keep 4, then complete a
// block with 12 and keep 8.
void CnFeed(CnState* s, const int16_t* samples, int n) {
  while (n > 0) {
    if (s->inFill == 0 && n >= 16) {
      const int whole = n & ~15;
      CnAnalyse(s, samples, whole);
      samples += whole;
      n -= whole;
      continue;
    }
    const int take = std::min(n, 16 - s->inFill);
    std::memcpy(s->in + s->inFill, samples, sizeof(int16_t) * take);
    s->inFill += take;
    samples += take;
    n -= take;
    if (s->inFill == 16) {
      CnAnalyse(s, s->in, 16);
      s->inFill = 0;
    }
  }
}

void CnGenerate(CnState* s, int16_t* out, int n) {
  while (n > 0) {
    if (s->outFill == 0) {
      if (n >= 16) {
        const int whole = n & ~15;
        CnSynthesise(s, out, whole);
        out += whole;
        n -= whole;
        continue;
      }
      CnSynthesise(s, s->out, 16);
      s->outFill = 16;
    }
    const int take = std::min(n, s->outFill);
    // outFill counts the unread samples at the end of the block. After a first request for 10, 6
    // remain and the next copy starts at index 10.
    std::memcpy(out, s->out + (16 - s->outFill), sizeof(int16_t) * take);
    s->outFill -= take;
    out += take;
    n -= take;
  }
}

}  // namespace Media
