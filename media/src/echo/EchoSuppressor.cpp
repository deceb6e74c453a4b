/*
 * Suppresses echo by switching and scaling the signals instead of subtracting an estimate.
 * ESpassTx follows the level of the outgoing reference, writes it into two rings and applies the
 * transmit gain. ESpassRx reads the rings back one lag later, runs the Gate state machine on each
 * received sample and applies the receive gain plus comfort noise. The two share the loss factors
 * and the sample balance in ESInstance, so both streams must go through the same instance. ESinit
 * comes first, and received samples stay unchanged until a reference block has been seen.
 */
#include "media/echo/EchoSuppressor.h"

#include "media/dsp/EcLevels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Media {

namespace {

constexpr int kMask = kEsRing - 1;
// Gains and loss factors have 16 fractional bits: 0x10000 is 1.0, and kLossMax is sixteen times
// that.
constexpr int32_t kUnity = 0x10000;
constexpr int32_t kLossMax = 1048576;
constexpr int kEnvelopeThreshold = 120;  // G
// States 1, 3 and 5 are left only after this many consecutive samples agree, so one stray peak
// does not flip the gate.
constexpr int kRun = 16;
constexpr int32_t kLevelFactorStart = 29274;
constexpr int32_t kFollowerStart = 29976576;

enum : int { GainOne, GainZero, GainAdaptive, GainFloor };

int32_t FloorGain(const ESInstance* es) { return es->floorL > 16383 ? 16384 : es->floorL; }

// Adaptive receive factor: full gain while the received level is no louder than the reference
// envelope predicts, else a loss by the normalised reference level.
int32_t AdaptiveRxGain(const ESInstance* es, int32_t c, int32_t g2) {
  // The division by 32 and the shift by 13 make the left side a quarter of rxSlow times the
  // ceiling: with ceilingM at 65536 and rxSlow at 400 it is 400 * 2048 >> 13 = 100, so a c of 100
  // or more gives full gain.
  if ((int64_t(es->rxSlow) * (es->ceilingM / 32) >> 13) <= c) return kUnity;
  const int64_t v = int64_t(es->ceilingM / 1024) * g2 / 32;
  return static_cast<int32_t>(std::clamp<int64_t>(v, 2 * int64_t(g2), kUnity));
}

int32_t GainValue(const ESInstance* es, int kind, int32_t adaptive) {
  switch (kind) {
    case GainZero: return 0;
    case GainAdaptive: return adaptive;
    case GainFloor: return FloorGain(es);
    default: return kUnity;
  }
}

// Restarts the loss estimate from s, held at 2048 or more. floorL can only fall here. ceilingM
// follows s upwards at once but drops by at most a quarter: from 65536, s = 60000 sets it to
// 60000, while s = 32768 leaves it at 49152.
void Reseed(ESInstance* es, int32_t s) {
  s = std::max<int32_t>(s, 2048);
  es->floorL = std::min(es->floorL, s);
  es->lossJ = s;
  const int32_t m = es->ceilingM;
  if (s > m || (s >= m - m / 4 && s <= m)) es->ceilingM = s;
  else es->ceilingM = m - m / 4;
}

int16_t Saturate(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32767, 32767)); }

void Trace(ESInstance* es, const char* text) { EcTrace1(es, es->traceId, text, es->sam); }

// One received sample through the gate: chooses the gains and the comfort-noise mask.
void Gate(ESInstance* es, int32_t c, int32_t g2) {
  // These levels still belong to the previous received sample, because ESpassRx calls Gate before
  // it updates them.
  const int32_t o = es->rxFast, t = es->rxSlow;
  // Together with the shift by 11, perJ multiplies by lossJ / 65536: at unity it is 2048, and o *
  // 2048 >> 11 is o again. The loss factor therefore acts as reference level over echo level, and
  // a received level above what it explains is taken for near-end speech.
  const int32_t perJ = es->lossJ / 32;
  switch (es->state) {
    // States 0, 2 and 4 last one sample. They load gains, noise mask and run counters, then pass
    // to 1, 3 and 5, which do the watching.
    case 0:
      // counter advances only in state 1; states 0 and 2 zero it and state 4 sets it to 1000. An
      // entry from state 5 therefore skips the reseed, while one from state 3 with lossJ on its
      // floor halves the loss.
      if (!(es->counter >= 1000 || es->lossJ != es->floorL))
        Reseed(es, es->counter < 500 ? es->lossJ / 2 : es->lossJ - es->lossJ / 32);
      es->state = 1;
      es->txGainKind = GainAdaptive;
      if (es->rxGainKind != GainOne) {
        if (es->lossJ < kUnity) es->txGainKind = GainFloor;
        es->rxGainKind = GainAdaptive;
      }
      es->noiseMask = 0;
      es->runEcho = es->runSilent = es->runDoubleTalk = kRun;
      es->doubleTalkCount = 64;
      es->counter = 0;
      es->hold = es->holdTime + es->delay;
      es->peakShift = 8;
      return;
    case 1: {
      if (c > kEnvelopeThreshold) {
        es->runSilent = kRun;
        // Scaling c by g2 makes this stricter than the plain c used in states 3 and 5: with the
        // loss at unity, c = 4000 and g2 = 16384, o must stay below 1000 to count as echo alone.
        const bool echoOnly = ((int64_t(o) * perJ) >> 11) < ((int64_t(c) * g2) >> 16);
        if (echoOnly) {
          if (--es->runEcho <= 0) es->state = 2;
        } else {
          es->runEcho = kRun;
          if (es->hold > 1 && --es->hold == 1) {
            if (!es->tde.busy) es->txGainKind = GainAdaptive;
            es->rxGainKind = GainOne;
          }
          if (es->doubleTalkCount > 0 && --es->doubleTalkCount == 0) es->peakShift = 9;
        }
      } else {
        es->runEcho = kRun;
        if (--es->runSilent <= 0) es->state = 4;
      }
      // With little activity or few detections it takes 513 samples of t below c, counted from
      // zero, to lower the loss by 1/64, and floorL holds it. Once both are high, 65 are enough
      // and the floor moves down as well.
      if (es->activity <= 2000 || es->detections < 4) {
        if (t < c && --es->hysteresis < -512) {
          es->lossJ = std::max(es->lossJ - es->lossJ / 64, es->floorL);
          es->hysteresis = 0;
        }
      } else if (t < c && --es->hysteresis < -64) {
        const int32_t step = (es->activity > 8000 && es->detections > 4) ? es->lossJ / 16 : es->lossJ / 32;
        es->lossJ = std::max<int32_t>(es->lossJ - step, 2048);
        es->floorL = std::min(es->floorL, es->lossJ);
        es->hysteresis = 0;
        ++es->detections;
        if (es->lossJ < es->ceilingM) es->ceilingM = std::max(es->lossJ, es->ceilingM - es->ceilingM / 4);
      }
      ++es->counter;
      es->activity += (16000 - es->activity) / 2048 + 1;
      return;
    }
    case 2:
      if (es->detections >= 5) {
        Reseed(es, es->lossJ / 2);
        es->detections = 4;
      } else if (es->counter < 1000 && es->lossJ == es->floorL) {
        Reseed(es, es->lossJ - es->lossJ / 32);
      }
      es->state = 3;
      es->txGainKind = GainOne;
      es->rxGainKind = GainZero;
      // Comfort noise fills every suppressed stretch: without it a loud echo (a loss factor at or
      // below unity) would leave the background dropping out to digital silence.
      es->noiseMask = 0xFFFFFFFFu;
      es->runEcho = es->runSilent = es->runDoubleTalk = kRun;
      es->counter = 0;
      return;
    case 3:
      if (c <= kEnvelopeThreshold) {
        es->runDoubleTalk = kRun;
        if (--es->runSilent <= 0) es->state = 4;
      } else {
        es->runSilent = kRun;
        if (c < ((int64_t(o) * perJ) >> 11)) {
          if (--es->runDoubleTalk <= 0) es->state = 0;
        } else {
          es->runDoubleTalk = kRun;
        }
      }
      // The shift by 9 gives four times the level that the loss explains. Hits lower lossJ, misses
      // raise it, and hysteresis collects the difference, so short deviations in either direction
      // cancel out.
      if (c < ((int64_t(t) * perJ) >> 9)) {
        es->activity = std::max(0, es->activity - es->activity / 32 - 1);
        if (--es->hysteresis < -512) {
          const int32_t lowered = es->lossJ - es->lossJ / 32;
          if (lowered < es->floorL) {
            es->lossJ = es->floorL;
            if (es->tde.busy) es->floorL = std::max<int32_t>(es->floorL - es->floorL / 256, 2048);
          } else {
            es->lossJ = lowered;
          }
          es->hysteresis = 0;
          if (es->lossJ < es->ceilingM) es->ceilingM = std::max(es->ceilingM - es->ceilingM / 256, es->floorL);
        }
      } else {
        ++es->hysteresis;
        es->activity = 0;
        if (es->hysteresis > 512) {
          es->lossJ += es->lossJ / 32;
          es->floorL += es->floorL / 256;
          es->floorL = std::min(es->floorL, kUnity);
          es->lossJ = std::clamp(es->lossJ, es->floorL, kLossMax);
          es->highestFloor = std::max(es->highestFloor, es->floorL);
          es->hysteresis = 256;
          if (es->ceilingM < es->lossJ) {
            es->ceilingM = std::min(es->ceilingM + es->ceilingM / 16, kLossMax);
            es->hysteresis = 0;
          }
        }
      }
      return;
    case 4:
      if (es->counter < 1000 && es->lossJ == es->floorL) Reseed(es, es->lossJ - es->lossJ / 32);
      es->state = 5;
      es->hold = es->holdTime + es->delay;
      es->txGainKind = GainFloor;
      es->rxGainKind = es->rxGainKind == GainZero ? GainAdaptive : GainOne;
      es->noiseMask = 0;
      es->runEcho = es->runSilent = es->runDoubleTalk = kRun;
      es->counter = 1000;
      return;
    default:  // 5: far end silent
      if (c > kEnvelopeThreshold) {
        if (c < ((int64_t(o) * perJ) >> 11)) {
          es->runEcho = kRun;
          if (--es->runDoubleTalk <= 0) es->state = 0;
        } else {
          es->runDoubleTalk = kRun;
          if (--es->runEcho <= 0) es->state = 2;
        }
      } else {
        es->runEcho = es->runDoubleTalk = kRun;
        es->activity = std::max(0, es->activity - es->activity / 512 - 1);
        // Only a loss above unity leaks back, by 1/64 per 512 quiet samples and no further than
        // unity; a lower one is kept through the silence.
        if (es->lossJ > kUnity && --es->adaptation <= 0) {
          es->lossJ = std::max(es->lossJ - es->lossJ / 64, kUnity);
          es->adaptation = 512;
        }
      }
      if (es->hold > 1 && --es->hold == 1) es->rxGainKind = GainOne;
      return;
  }
}

}  // namespace

// A nonzero flag leaves everything as it is. Equal loss factors at the start satisfy the rule that
// floorL is not above lossJ or ceilingM, and a counter of 1000 keeps the first pass through state
// 4 from reseeding.
void ESresetGains(ESInstance* es, int flag) {
  if (flag != 0) return;
  for (int& t : es->threshold) t = kEnvelopeThreshold;
  es->levelFactor = kLevelFactorStart;
  es->minimumFollower = kFollowerStart;
  es->lossJ = es->floorL = es->ceilingM = es->highestFloor = kUnity;
  es->adaptiveTxGain = kUnity;
  es->txGainKind = es->rxGainKind = GainOne;
  es->slowShift = 10;
  es->peakShift = 8;
  es->counter = 1000;
  es->hysteresis = 0;
  es->adaptation = 512;
}

void ESinit(ESInstance* es, uint32_t traceId, int initialDelay, int modeFlags) {
  std::memset(es, 0, sizeof *es);
  es->traceId = traceId;
  es->initialDelay = es->delay = es->currentDelay = es->candidate = initialDelay;
  es->readIndex = initialDelay & kMask;
  es->state = 4;
  es->holdTime = 2000;
  es->runEcho = es->runSilent = es->runDoubleTalk = kRun;
  ESresetGains(es, 0);
  ESsetMode(es, modeFlags);
  TdeReset(&es->tde, traceId);
  TdeQuiet(&es->tde);
  CnReset(&es->noise);
  // A position at the end of the buffer forces CnGenerate before the first noise sample is used.
  es->noisePosition = 256;
  VadInit(&es->speech, 160, 300);
}

int ESsetMode(ESInstance* es, int flags) {
  es->active = es->switchOnWhenConfirmed = es->switchOffWhenGone = false;
  if (flags & EsModeOff) {
    Trace(es, "ES. Echo Suppressor is OFF. sam: ");
    return 1;
  }
  if (flags & EsModeOn) {
    if (!(es->status & EsSwitchedOn)) Trace(es, "ES. Echo Suppressor is ON.  sam: ");
    es->active = true;
    es->status = (es->status & ~(EsEchoDisappeared | EsSwitchedOff)) | EsSwitchedOn;
  } else {
    if (!(es->status & EsSwitchedOff)) Trace(es, "ES. Echo Suppressor is OFF. sam: ");
    es->status = (es->status & ~(EsEchoConfirmed | EsSwitchedOn)) | EsSwitchedOff;
  }
  es->switchOnWhenConfirmed = (flags & EsModeOnWhenConfirmed) != 0;
  es->switchOffWhenGone = (flags & EsModeOffWhenGone) != 0;
  es->txSpeech = 0;
  return 1;
}

// balance is received minus sent samples, so the lag in the ring grows when the reference runs
// ahead. With delay 1000 and balance -160 it is 1000 + 160 - 300 = 860, provided the clamp allows
// it.
void ESsetDelay(int delay, ESInstance* es) {
  es->candidate = es->currentDelay = delay;
  // The envelope is read 300 samples ahead of the echo so that the gate closes before it arrives.
  const int lag = std::clamp(delay - es->balance - 300, es->smallestDelay, kEsRing - es->smallestDelay);
  es->delay = lag;
  es->delayCountdown = lag;
  // The ring is written downwards, so adding lag to the write index reaches an entry that is lag
  // samples older.
  es->readIndex = (es->writeIndex + lag) & kMask;
  EcTrace2(es, es->traceId, "ES. New delay.        sam,delay: ", es->sam, delay);
}

void ESpassTx(ESInstance* es, int16_t* samples, int n) {
  if (!samples || n <= 0) return;
  es->delayCountdown += n;
  es->balance -= n;
  es->referenceSeen = true;
  // delayCountdown is the distance between writer and reader. Beyond kEsRing, levels not yet read
  // have been overwritten, so the next received block has to sync again.
  if (es->delayCountdown > kEsRing) {
    if (es->synced) Trace(es, "ES. Posibly loss sync. There were too little RX blocks");
    es->synced = false;
  }
  if (VadProcess(&es->speech, samples, n) != 0) es->txSpeech += n;
  // The estimator works on the reference as it arrives, before any gain.
  TdeFeedReference(&es->tde, samples, n);

  const int32_t perM = es->ceilingM / 32;
  for (int i = 0; i < n; ++i) {
    const int32_t x = samples[i];
    const int32_t ax = x ^ (x >> 31);
    // A leaky sum that settles at 16 times the level; the factor 64 and the shift by 10 bring it
    // back. A steady 1000 gives 16000, then 1024000, then a = 1000.
    es->txEnvelope += ax - es->txEnvelope / 16;
    const int32_t u = 64 * es->txEnvelope;
    es->txPeak = u > es->txPeak ? u : es->txPeak - (es->txPeak >> es->slowShift);
    const int32_t a = es->txPeak >> 10;
    es->writeIndex = (es->writeIndex - 1) & kMask;
    es->envelopeRing[es->writeIndex] = static_cast<uint16_t>(std::min(a, 65535));

    // The factor grows by 1/256 per silent sample up to its start value and falls under loud
    // input, roughly with the inverse square root of the level: a steady ax of 1000 settles near
    // 16580. The ring receives a slowly rising minimum, so short gaps in speech do not lift it.
    const int64_t f = es->levelFactor;
    const int64_t v = f * ((ax * f) >> 16);
    const int64_t w = (((65536 - (v >> 6)) >> 8) + 65536) * f;
    if (w < es->minimumFollower) es->minimumFollower = static_cast<int32_t>(std::max<int64_t>(w, 0));
    else es->minimumFollower += es->minimumFollower >> 10;
    es->levelRing[es->writeIndex] = static_cast<uint16_t>(std::min(es->minimumFollower >> 16, 65535));
    es->levelFactor = static_cast<int32_t>(std::clamp<int64_t>((w + 32768) >> 16, 0, kLevelFactorStart));

    const int32_t b = static_cast<int32_t>((int64_t(es->rxSlow) * perM) >> 13);
    int32_t& g = es->adaptiveTxGain;
    if (b < a) {
      // Steps of 1/16 steer g so that g * a matches b. floorL is applied last and wins even when
      // low lies above it.
      if (b < ((int64_t(g) * a) >> 16)) g -= g / 16;
      else g += g / 16;
      const int32_t low = static_cast<int32_t>((int64_t(perM) * es->levelFactor) >> 11);
      g = std::min(std::max(g, low), es->floorL);
    } else {
      g = es->floorL;
    }
    if (es->floorL < es->highestFloor && (es->sam + i) % 513 == 0) {
      if (a < b) es->floorL = std::min(es->floorL + es->floorL / 32, es->highestFloor);
      else es->highestFloor = std::max(es->highestFloor - es->highestFloor / 32, es->floorL);
    }
    if (es->active) {
      const int32_t gain = GainValue(es, es->txGainKind, g);
      if (gain != kUnity) samples[i] = Saturate(static_cast<int32_t>((int64_t(x) * gain) >> 16));
    }
  }
  // floorL may have risen in the loop, so the other two are lifted to keep it the lowest.
  es->lossJ = std::max(es->lossJ, es->floorL);
  es->ceilingM = std::max(es->ceilingM, es->floorL);
}

int ESpassRx(ESInstance* es, int16_t* samples, int n) {
  if (!samples || n <= 0) return 0;
  // The noise model is fed before any gain, or it would learn from the suppressor's own output.
  CnFeed(&es->noise, samples, n);
  if (!es->referenceSeen) return 0;
  int flags = 0;
  if (!es->synced) {
    Trace(es, "ES. Initial sync.           sam: ");
    es->synced = true;
    es->smallestDelay = n;
    ESsetDelay(es->balance + es->initialDelay + n, es);
    es->txSpeech = 0;
    flags |= es->active ? EsSwitchedOn : EsSwitchedOff;
  }
  es->holdCountdown -= n;
  if (es->holdCountdown <= 0 || es->activity <= 0) {
    es->holdCountdown = 0;
    es->detections = 0;
  }

  if (TdeProcess(&es->tde, samples, n) != 0) {
    const int g = es->tde.lastDelay;
    es->tde.mode = 0;
    es->txSpeech = 0;
    // A hit within 100 samples backs the current delay; any other has to gather support of its
    // own. With 800 current, hits of 1200, 1250 and 1180 all count for the candidate 1200, and the
    // sixth such hit moves the delay there.
    if (std::abs(g - es->currentDelay) <= 100) {
      if (es->candidate != es->currentDelay) es->confirmations = 0;
      es->candidate = es->currentDelay;
      es->holdTime = 300;
    } else if (std::abs(g - es->candidate) > 100) {
      es->candidate = g;
      es->confirmations = 0;
    }
    ++es->confirmations;
    es->holdCountdown = 1024;
    es->detections = std::min(es->detections + 1, 4);
    if (es->confirmations == 6) {
      es->holdTime = 300;
      ESsetDelay(es->candidate, es);
      if (!(es->status & EsEchoConfirmed)) {
        Trace(es, "ES. Echo is confirmed.     sam: ");
        if (!es->active && es->switchOnWhenConfirmed) {
          es->active = true;
          es->status = (es->status & ~EsSwitchedOff) | EsSwitchedOn;
          Trace(es, "ES. Echo Suppressor is ON.  sam: ");
          flags |= EsSwitchedOn;
        }
        es->status = (es->status & ~EsEchoDisappeared) | EsEchoConfirmed;
        flags |= EsEchoConfirmed;
      }
    }
  }
  // Every delay hit clears txSpeech, so this fires after more than 16000 samples of reference
  // speech without one. The status bit then keeps the event from being reported again with each
  // block.
  if (!(es->status & EsEchoDisappeared) && es->txSpeech > 16000) {
    Trace(es, "ES. Echo disappears.        sam: ");
    if (es->active && es->switchOffWhenGone) {
      es->active = false;
      es->status = (es->status & ~EsSwitchedOn) | EsSwitchedOff;
      Trace(es, "ES. Echo Suppressor is OFF. sam: ");
      flags |= EsSwitchedOff;
    }
    es->status = (es->status & ~EsEchoConfirmed) | EsEchoDisappeared;
    flags |= EsEchoDisappeared;
  }

  es->balance += n;
  es->delayCountdown -= n;
  // A negative distance means the reader would pass the writer. At -20 the read index goes back 20
  // samples and delay grows by 20.
  if (es->delayCountdown < 0) {
    es->delay -= es->delayCountdown;
    es->readIndex = (es->readIndex - es->delayCountdown) & kMask;
    es->delayCountdown = 0;
    EcTrace2(es, es->traceId, "ES. Echo delay estimation was too low. sam,delay: ", es->sam, es->delay);
  }
  // While the estimator is busy in state 1 the reference is muted, and each received block takes
  // another 1/16 off the floor, down to 2048.
  if (es->tde.busy && es->state == 1) {
    es->lossJ = es->floorL = std::max<int32_t>(es->floorL - es->floorL / 16, 2048);
    es->hold = es->holdTime + es->delay;
    es->txGainKind = GainZero;
    es->ceilingM = std::min(es->ceilingM, kUnity);
  }

  // The gate works on copies of the loss factors; an inactive suppressor only watches.
  const int32_t savedJ = es->lossJ, savedL = es->floorL, savedM = es->ceilingM, savedH = es->highestFloor;
  for (int i = 0; i < n; ++i) {
    const int32_t c = es->envelopeRing[es->readIndex], g2 = es->levelRing[es->readIndex];
    es->readIndex = (es->readIndex - 1) & kMask;
    Gate(es, c, g2);
    const int32_t y = samples[i];
    es->rxEnvelope += (y ^ (y >> 31)) - es->rxEnvelope / 16;
    const int32_t fNew = 64 * es->rxEnvelope;
    es->rxFastPeak = fNew > es->rxFastPeak ? fNew : es->rxFastPeak - (es->rxFastPeak >> es->peakShift);
    const int32_t slowDecayed = es->rxSlowPeak - (es->rxSlowPeak >> es->slowShift);
    es->rxSlowPeak = std::max(fNew, slowDecayed);
    es->rxFast = es->rxFastPeak >> 10;
    es->rxSlow = es->rxSlowPeak >> 10;
    if (!es->active) continue;
    int32_t out = static_cast<int32_t>((int64_t(y) * GainValue(es, es->rxGainKind, AdaptiveRxGain(es, c, g2))) >> 16);
    if (es->noiseMask) {
      if (es->noisePosition >= 256) {
        CnGenerate(&es->noise, es->noiseBuffer, 256);
        es->noisePosition = 0;
      }
      out += es->noiseBuffer[es->noisePosition++];
    }
    samples[i] = Saturate(out);
  }
  if (!es->active) {
    es->floorL = savedL;
    es->highestFloor = savedH;
    es->lossJ = std::max(savedJ, savedL);
    es->ceilingM = std::max(savedM, savedL);
  }
  es->sam += n;
  return flags;
}

}  // namespace Media
