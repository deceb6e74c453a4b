#include "media/echo/Aec.h"

#include "media/dsp/EcLevels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace Media {

namespace {

using Complex = std::complex<float>;
constexpr int kFft = 32;
constexpr int kHop = 16;
constexpr int kBlockFrames = 10;
constexpr float kStep = 0.5f;
constexpr double kDivergence = 6000000000.0;

// Any instance running Tx or Rx; two overlapping calls only cost a trace line.
std::atomic<bool> g_entered{false};

struct Tables {
  float window[kAecWindow];
  float synthesisScale = 1;
  int reversed[kFft];
  Complex twiddle[kFft / 2];
  Tables() {
    // Windowed-sinc low pass at half the channel spacing, Kaiser window.
    const double centre = (kAecWindow - 1) / 2.0, cutoff = M_PI / kFft, beta = 9;
    auto i0 = [](double x) {
      double sum = 1, term = 1;
      for (int k = 1; k < 30; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
      }
      return sum;
    };
    double total = 0;
    for (int n = 0; n < kAecWindow; ++n) {
      const double t = n - centre, r = t / centre;
      const double sinc = t == 0 ? cutoff / M_PI : std::sin(cutoff * t) / (M_PI * t);
      window[n] = static_cast<float>(sinc * i0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / i0(beta));
      total += window[n];
    }
    for (float& w : window) w = static_cast<float>(w / total);
    for (int i = 0; i < kFft; ++i) {
      int r = 0;
      for (int b = 0; b < 5; ++b)
        if (i & (1 << b)) r |= 1 << (4 - b);
      reversed[i] = r;
    }
    for (int k = 0; k < kFft / 2; ++k) twiddle[k] = std::polar(1.0f, float(-2 * M_PI * k / kFft));
  }
};

void Fft(const Tables& t, Complex* x, bool inverse) {
  for (int i = 0; i < kFft; ++i)
    if (i < t.reversed[i]) std::swap(x[i], x[t.reversed[i]]);
  for (int size = 2; size <= kFft; size *= 2) {
    const int half = size / 2, stride = kFft / size;
    for (int start = 0; start < kFft; start += size)
      for (int k = 0; k < half; ++k) {
        const Complex w = inverse ? std::conj(t.twiddle[k * stride]) : t.twiddle[k * stride];
        const Complex a = x[start + k], b = x[start + k + half] * w;
        x[start + k] = a + b;
        x[start + k + half] = a - b;
      }
  }
}

void AnalyseWith(const Tables& t, AecBankState* bank, const float* samples, Complex* bands) {
  for (int i = 0; i < kHop; ++i) {
    bank->write = bank->write == 0 ? kAecWindow - 1 : bank->write - 1;
    bank->line[bank->write] = bank->line[bank->write + kAecWindow] = samples[i];
  }
  const float* x = bank->line + bank->write;  // x[n]: n samples back
  Complex u[kFft];
  for (int m = 0; m < kFft; ++m) {
    float sum = 0;
    for (int n = m; n < kAecWindow; n += kFft) sum += t.window[n] * x[n];
    u[m] = sum;
  }
  Fft(t, u, false);
  for (int b = 0; b < kAecBands; ++b) bands[b] = u[b + 1];
}

void SynthesiseWith(const Tables& t, float scale, AecBankState* bank, const Complex* bands, float* samples) {
  Complex z[kFft] = {};
  for (int b = 0; b < kAecBands; ++b) {
    z[b + 1] = bands[b];
    z[kFft - 1 - b] = std::conj(bands[b]);
  }
  Fft(t, z, true);
  // line[n] collects the output due n samples back from the newest frame; the oldest 16 are whole.
  float* acc = bank->line;
  for (int n = 0; n < kAecWindow; ++n) acc[n] += t.window[n] * z[n % kFft].real() * scale;
  for (int i = 0; i < kHop; ++i) samples[i] = acc[kAecWindow - 1 - i];
  std::memmove(acc + kHop, acc, sizeof(float) * (kAecWindow - kHop));
  std::memset(acc, 0, sizeof(float) * kHop);
}

Tables& SharedTables() {
  static Tables* tables = [] {
    static Tables t;
    // Analysis then synthesis of a sine, measured once: the gain the synthesis must undo.
    AecBankState a{}, s{};
    double in = 0, out = 0;
    float x[kHop], y[kHop];
    Complex bands[kAecBands];
    for (int frame = 0; frame < 300; ++frame) {
      for (int i = 0; i < kHop; ++i) x[i] = float(8000 * std::sin(2 * M_PI * 1000 / 8000.0 * (frame * kHop + i)));
      AnalyseWith(t, &a, x, bands);
      SynthesiseWith(t, 1.0f, &s, bands, y);
      if (frame < 60) continue;
      for (int i = 0; i < kHop; ++i) {
        in += double(x[i]) * x[i];
        out += double(y[i]) * y[i];
      }
    }
    t.synthesisScale = out > 0 ? float(std::sqrt(in / out)) : 1.0f;
    return &t;
  }();
  return *tables;
}

// Slot of an absolute reference frame: frames are stored backwards so that a window of older
// frames reads forwards.
int Slot(int64_t frame) { return int(((-frame) % kAecRing + kAecRing) % kAecRing); }

int Lag(const LmsState* lms) { return lms->delayFrames - kBlockFrames; }

void RecomputePower(LmsState* lms, int64_t newestFrame) {
  const int base = Slot(newestFrame - Lag(lms));
  for (int b = 0; b < kAecBands; ++b) {
    double sum = 0;
    for (int l = 0; l < lms->lengthFrames; ++l) sum += lms->power[b][base + l];
    lms->powerSum[b] = sum;
    lms->powerHeld[b] = sum;
    lms->reciprocal[b] = sum > 100 ? 1.0 / sum : 0.0;
  }
}

// The outputs of both filters for the frames of one LmsProcess call, one pair per thread that runs the
// canceller, made on its first use: as static thread storage they would be cleared at the start of
// every thread of the process (9.4 KiB).
struct LmsScratch {
  Complex out1[kBlockFrames * 4][kAecBands];
  Complex out2[kBlockFrames * 4][kAecBands];
};
LmsScratch& Scratch() {
  static thread_local std::unique_ptr<LmsScratch> scratch;
  if (!scratch) scratch = std::make_unique<LmsScratch>();
  return *scratch;
}

}  // namespace

void AecAnalyse(AecBankState* bank, const float* samples, std::complex<float>* bands) {
  AnalyseWith(SharedTables(), bank, samples, bands);
}

void AecSynthesise(AecBankState* bank, const std::complex<float>* bands, float* samples) {
  const Tables& t = SharedTables();
  SynthesiseWith(t, t.synthesisScale, bank, bands, samples);
}

void LmsReset(LmsState* lms, int echoDelay, int echoLength, uint32_t traceId) {
  std::memset(static_cast<void*>(lms), 0, sizeof *lms);
  lms->traceId = traceId;
  EcTrace2(lms, traceId, "LMS Reset. echoDelay, echoLength: ", echoDelay, echoLength);
  lms->echoDelay = echoDelay;
  lms->delayFrames = std::max(kBlockFrames, ((echoDelay - 480) / 16) / 10 * 10);
  const int q = (echoLength / 16) / 10;
  lms->lengthFrames = q < 6 ? 60 : q > 14 ? kAecMaxLength : 10 * q;
  lms->delayFrames = std::min(lms->delayFrames, kAecRing - 10 - lms->lengthFrames);
}

void LmsSetDelay(LmsState* lms, int delay) {
  lms->echoDelay = delay;
  const int frames = ((delay + kBlockFrames * kHop - 480) / kHop) / 10 * 10;
  lms->delayFrames = std::clamp(frames, kBlockFrames, kAecRing - 10 - lms->lengthFrames);
  RecomputePower(lms, lms->framesPushed - 1 + lms->balance);
  std::memset(static_cast<void*>(lms->adapting), 0, sizeof lms->adapting);
  std::memset(lms->errorEnergy, 0, sizeof lms->errorEnergy);
}

void LmsPushReference(LmsState* lms, const std::complex<float> (*bands)[kAecBands], int frames) {
  for (int f = 0; f < frames; ++f) {
    const int slot = Slot(lms->framesPushed);
    for (int b = 0; b < kAecBands; ++b) {
      lms->history[b][slot] = lms->history[b][slot + kAecRing] = bands[f][b];
      lms->power[b][slot] = lms->power[b][slot + kAecRing] = std::norm(bands[f][b]);
    }
    ++lms->framesPushed;
  }
  lms->balance -= frames;
  if (lms->balance < -kBlockFrames * 4 && lms->synced) {
    EcTrace(lms, lms->traceId, "LMS. Posibly loss sync. There were too little RX blocks");
    lms->synced = false;
  }
}

void LmsProcess(LmsState* lms, std::complex<float> (*bands)[kAecBands], int frames) {
  if (lms->framesPushed == 0) return;
  const int64_t firstFrame = lms->framesPushed + lms->balance;  // the received frame in step with it
  if (!lms->synced) {
    EcTrace1(lms, lms->traceId, "LMS.  Initial sync. sam: ", int(lms->samples));
    lms->synced = true;
    lms->delayFound = true;
    RecomputePower(lms, firstFrame - 1);
  }
  lms->balance += frames;
  lms->samples += frames * kHop;
  lms->reportCounter += frames * kHop;
  double e1[kAecBands] = {}, e2[kAecBands] = {}, ein[kAecBands] = {};
  LmsScratch& scratch = Scratch();
  Complex(&out1)[kBlockFrames * 4][kAecBands] = scratch.out1;
  Complex(&out2)[kBlockFrames * 4][kAecBands] = scratch.out2;
  frames = std::min(frames, kBlockFrames * 4);
  const int length = lms->lengthFrames, lag = Lag(lms);
  for (int b = 0; b < kAecBands; ++b) {
    if (lms->powerHeld[b] > 100) {
      lms->powerHeld[b] *= 0.97;
      lms->reciprocal[b] = 1.0 / lms->powerHeld[b];
    }
  }
  for (int f = 0; f < frames; ++f) {
    const int64_t frame = firstFrame + f;
    const int base = Slot(frame - lag);
    const int entering = base, leaving = Slot(frame - lag - length);
    for (int b = 0; b < kAecBands; ++b) {
      lms->powerSum[b] = std::max(0.0, lms->powerSum[b] + lms->power[b][entering] - lms->power[b][leaving]);
      if (lms->powerSum[b] > lms->powerHeld[b]) {
        lms->powerHeld[b] = lms->powerSum[b];
        lms->reciprocal[b] = lms->powerHeld[b] > 100 ? 1.0 / lms->powerHeld[b] : 0.0;
      }
      const Complex y = bands[f][b];
      ein[b] += std::norm(y);
      if (!lms->delayFound || lms->powerHeld[b] <= 1) {
        out1[f][b] = out2[f][b] = y;
        e1[b] += std::norm(y);
        e2[b] += std::norm(y);
        continue;
      }
      const Complex* x = &lms->history[b][base];
      Complex* w1 = lms->adapting[b];
      const Complex* w2 = lms->kept[b];
      Complex p1 = 0, p2 = 0;
      for (int l = 0; l < length; ++l) {
        p1 += w1[l] * x[l];
        p2 += w2[l] * x[l];
      }
      const Complex r1 = y - p1, r2 = y - p2;
      out1[f][b] = r1;
      out2[f][b] = r2;
      e1[b] += std::norm(r1);
      e2[b] += std::norm(r2);
      if (lms->powerHeld[b] > 100 && lms->errorEnergy[b] <= kDivergence) {
        const Complex g = r1 * float(kStep * lms->reciprocal[b]);
        for (int l = 0; l < length; ++l) w1[l] += g * std::conj(x[l]);
      }
      lms->errorEnergy[b] = e1[b];
    }
  }
  double sumIn = 0, sumBest = 0, sum1 = 0, sum2 = 0;
  for (int b = 0; b < kAecBands; ++b) {
    const bool first = e1[b] < e2[b] && e1[b] < ein[b];
    const bool second = !first && e2[b] < ein[b];
    for (int f = 0; f < frames; ++f) bands[f][b] = first ? out1[f][b] : second ? out2[f][b] : bands[f][b];
    if (e1[b] < e2[b] / 2 && e1[b] < ein[b] / 4) {
      std::memcpy(static_cast<void*>(lms->kept[b]), lms->adapting[b], sizeof(Complex) * size_t(length));
    } else if (e1[b] > kDivergence) {
      std::memset(static_cast<void*>(lms->adapting[b]), 0, sizeof lms->adapting[b]);
    }
    lms->errorEnergy[b] = 0;
    sumIn += ein[b];
    sum1 += e1[b];
    sum2 += e2[b];
  }
  sumBest = std::min(sum1, sum2);
  auto clampU = [](double v) { return uint32_t(std::clamp(v, 1.0, 4294967295.0)); };
  const int64_t erle = (int64_t(EcLog2(clampU(sumIn)) - EcLog2(clampU(sumBest))) * 49321 + 4194304) >> 23;
  lms->maxErle = std::max(lms->maxErle, int(erle));
  if (lms->reportCounter >= 24000) {
    EcTrace2(lms, lms->traceId, "LMS.  sam, maxERLE3s: ", int(lms->samples), lms->maxErle);
    lms->maxErle = 0;
  }
}

void AecReset(AecInstance* aec, int initialDelay, int echoLength, uint32_t traceId) {
  g_entered.store(false, std::memory_order_relaxed);
  aec->traceId = traceId;
  EcTrace2(aec, traceId, "AEC Reset. initialEchoDelay, echoLength: ", initialDelay, echoLength);
  aec->txSeen = aec->rxSeen = false;
  aec->rxSamples = 0;
  std::memset(&aec->referenceBank, 0, sizeof aec->referenceBank);
  std::memset(&aec->receivedBank, 0, sizeof aec->receivedBank);
  std::memset(&aec->synthesisBank, 0, sizeof aec->synthesisBank);
  LmsReset(&aec->lms, initialDelay, echoLength, traceId);
  TdeReset(&aec->tde, traceId);
  TdeQuiet(&aec->tde);
  aec->lastDelay = -1;
}

namespace {
bool Enter(AecInstance* aec) {
  if (g_entered.exchange(true, std::memory_order_acq_rel)) EcTrace(aec, aec->traceId, "AEC. DOUBLE_ENTRANCE");
  return true;
}
void Leave() { g_entered.store(false, std::memory_order_release); }
}  // namespace

void AecProcessTx(AecInstance* aec, const int16_t* samples, int n) {
  if (!aec || !samples || n <= 0) return;
  Enter(aec);
  TdeFeedReference(&aec->tde, samples, n);
  aec->txSeen = true;
  Complex bands[kBlockFrames][kAecBands];
  float x[kHop];
  int frames = 0;
  for (int at = 0; at + kHop <= n; at += kHop) {
    for (int i = 0; i < kHop; ++i) x[i] = samples[at + i];
    AecAnalyse(&aec->referenceBank, x, bands[frames]);
    if (++frames == kBlockFrames) {
      LmsPushReference(&aec->lms, bands, frames);
      frames = 0;
    }
  }
  if (frames) LmsPushReference(&aec->lms, bands, frames);
  Leave();
}

void AecProcessRx(AecInstance* aec, int16_t* samples, int n) {
  if (!aec || !samples || n <= 0) return;
  Enter(aec);
  aec->rxSeen = true;
  if (!aec->txSeen) {
    Leave();
    return;
  }
  if (TdeProcess(&aec->tde, samples, n) != 0) {
    const int delay = aec->tde.lastDelay;
    aec->tde.mode = 0;
    if (std::abs(delay - aec->lms.echoDelay) > 50) {
      EcTrace2(aec, aec->traceId, "AEC. New delay. cnt,delay: ", int(aec->lms.samples), delay);
      LmsSetDelay(&aec->lms, delay);
      aec->lms.newDelay = true;
      aec->lastDelay = delay;
    }
  }
  if (aec->lms.reportCounter >= 24000)
    EcTrace2(aec, aec->traceId, "LMS. FOR LAST 3 s TDE delay, TDE delayWi: ", aec->tde.lastDelay,
             aec->tde.lastDelay - 16 * aec->tde.vectorCount);
  Complex bands[kBlockFrames][kAecBands];
  float x[kHop];
  for (int at = 0; at + kHop <= n; at += kHop * kBlockFrames) {
    const int frames = std::min(kBlockFrames, (n - at) / kHop);
    for (int f = 0; f < frames; ++f) {
      for (int i = 0; i < kHop; ++i) x[i] = samples[at + f * kHop + i];
      AecAnalyse(&aec->receivedBank, x, bands[f]);
    }
    LmsProcess(&aec->lms, bands, frames);
    if (aec->lms.reportCounter >= 24000) aec->lms.reportCounter = 0;
    for (int f = 0; f < frames; ++f) {
      AecSynthesise(&aec->synthesisBank, bands[f], x);
      for (int i = 0; i < kHop; ++i)
        samples[at + f * kHop + i] = static_cast<int16_t>(std::lround(std::clamp(x[i], -32767.0f, 32767.0f)));
    }
  }
  aec->rxSamples += n;
  Leave();
}

}  // namespace Media
