/*
 * Cancels echo by subtracting an adaptive filter's estimate from the received signal, in
 * sub-blocks of up to 40 samples. LecProcessTx stores the reference in a ring. LecProcessRx looks
 * for the echo delay and for a disabling tone, then SubBlock filters, checks the result against
 * stored filters and writes either the cancelled or the plain signal. An instance goes through
 * LecCreate, LecReset and LecConfig before audio, and through LecDelete at the end. Both
 * directions share the ring, the delay estimator and the state; in LecOff samples pass unchanged.
 */
#include "media/echo/Lec.h"

#include "media/dsp/EcLevels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Media {

namespace {

constexpr int kSubBlock = 40;
constexpr int kDefaultStoredDelay = 250;

void Trace(LecInstance* lec, const char* text) { EcTrace1(lec, lec->traceId, text, lec->sam); }

int16_t Saturate(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32767, 32767)); }

// Σx² scaled to a per-sample power, in two halves so that 40 full-scale samples fit 32 bits.
uint32_t Energy(const int32_t* x, int k, uint32_t scale) {
  uint32_t high = 0, low = 0;
  for (int i = 0; i < k; ++i) {
    // 46340 is the largest value whose square, 2147395600, still fits a signed 32-bit integer.
    const int32_t v = std::clamp(x[i], -46340, 46340);
    const uint32_t sq = uint32_t(v * v);
    high += sq / 1024;
    low += sq % 1024;
  }
  // For 40 samples of 1000 each square splits into 976 * 1024 + 576, so high is 39040 and low
  // 23040. With scale 25 the result is 976000 + 562 = 976562, a little under 1000000 because 25
  // replaces 25.6.
  return high * scale + low * scale / 1024;
}

// 2100 Hz handling of one stream; returns 1 or 2 when it switched the canceller off.
int ToneStep(LecInstance* lec, bool receive, const int16_t* samples, int n) {
  const uint32_t bit = receive ? LecRxTone : LecTxTone;
  if (!(lec->flags & bit)) return 0;
  const int count = receive ? lec->rxSinceConfig : lec->txSinceConfig;
  const int duration = receive ? lec->rxSearchDuration : lec->txSearchDuration;
  // A duration of 0 searches without limit. The count already includes the present block, so the
  // block that reaches the limit is not examined any more.
  if (duration > 0 && count >= duration) {
    (receive ? lec->rxToneMode : lec->txToneMode) = 0;
    lec->flags &= ~bit;
    EcTrace2(lec, lec->traceId,
             receive ? "Lec. 2100 tone detection is switched off. RxHsCnt2, sam: "
                     : "Lec. 2100 tone detection is switched off in the Tx. TxHsCnt, sam: ",
             count, lec->sam);
    return 0;
  }
  const int mode = receive ? lec->rxToneMode : lec->txToneMode;
  const int found = ToneDetect(receive ? &lec->rxTone : &lec->txTone, samples, n);
  // In mode 3 a plain tone is enough to switch off, while mode 2 waits for a phase reversal.
  if (found == ToneFound && mode == 3) {
    Trace(lec, receive ? "Lec. 2100Hz tone detected. Lec switched off. sam: "
                       : "Lec. 2100Hz tone detected on tx stream. Lec switched off. sam: ");
    LecSwitchOff(lec);
    return 1;
  }
  if (found == TonePhaseReversal && mode == 2) {
    Trace(lec, receive ? "Lec. phase reversed 2100Hz tone detected. Lec switched off sam: "
                       : "Lec. phase reversed 2100Hz tone detected on tx stream. Lec switched off sam: ");
    LecSwitchOff(lec);
    return 2;
  }
  return 0;
}

void ResetStatistics(LecInstance* lec) {
  std::memset(&lec->stats, 0, sizeof lec->stats);
  // Both maxima start below the values they are to collect, so the first real one replaces them.
  lec->stats.maxDelay = -1;
  lec->stats.maxSuppression = -100;
}

// A count of zero comes with a sum of zero, so dividing by 1 prints 0 instead of trapping.
int Average(int64_t sum, int count) { return static_cast<int>(sum / (count == 0 ? 1 : count)); }

void PrintStatistics(LecInstance* lec) {
  const LecStats& s = lec->stats;
  const uint32_t id = lec->traceId;
  EcTrace(lec, id, "Lec. ___statistic_of_session___");
  EcTrace3(lec, id, "Lec.      1.Connection time. Sec, frames, trc_frames:", lec->sam / 8000, lec->subBlocks, lec->sam / 24000);
  EcTrace1(lec, id, "Lec.      2.MaxDelay:", s.maxDelay);
  EcTrace3(lec, id, "Lec.      3.Frames statistic. Recovered, repeated, protected:", s.restoredFrames, s.repeatedFrames,
           s.protectedFrames);
  EcTrace3(lec, id, "Lec.      3.Retrains statistic. Correct, wrong, aborted:", s.correctRetrains, s.wrongRetrains,
           s.abortedRetrains);
  EcTrace3(lec, id, "Lec.      4.Adaptation statistic. Sup.lev, echo.lev, noise.lev:", Average(s.sumSuppression, s.adaptFrames),
           Average(s.sumEchoLevel, s.adaptFrames), Average(s.sumNoiseLevel, s.noiseFrames));
  // Nothing accumulates an echo rate; the line keeps its place for readers of old traces.
  EcTrace3(lec, id, "Lec.                              Max.sup, echo rate, wrong center:", s.maxSuppression, 0, s.wrongCentre);
  EcTrace(lec, id, "Lec. ___end_of_statistic_______");
}

}  // namespace

LecInstance* LecCreate(LecAlloc alloc, LecFree free, LecLoadStat load, LecSaveStat save, int a, int b, int c) {
  if (!alloc) return nullptr;
  auto* lec = static_cast<LecInstance*>(alloc(sizeof(LecInstance)));
  if (!lec) return nullptr;
  // Zeroing does not make the instance ready: LecReset gives levels, filters and detectors their
  // starting values and uses the load function stored here.
  std::memset(lec, 0, sizeof *lec);
  lec->freeFunction = free;
  lec->loadStat = load;
  lec->saveStat = save;
  lec->reserved[0] = a;
  lec->reserved[1] = b;
  lec->reserved[2] = c;
  TdeSetParams(&lec->tde, a, b, c);
  return lec;
}

void LecReset(LecInstance* lec, uint32_t traceId) {
  if (!lec) return;
  // Everything but the caller's functions and integers starts over.
  const LecFree freeFunction = lec->freeFunction;
  const LecLoadStat load = lec->loadStat;
  const LecSaveStat save = lec->saveStat;
  const int reserved[3] = {lec->reserved[0], lec->reserved[1], lec->reserved[2]};
  // This also wipes delayStat and the pointer LecDelete needs, hence the copies above. The
  // histogram is read again at the very end, once loadStat and traceId are back in place.
  std::memset(lec, 0, sizeof *lec);
  lec->freeFunction = freeFunction;
  lec->loadStat = load;
  lec->saveStat = save;
  std::memcpy(lec->reserved, reserved, sizeof reserved);
  lec->traceId = traceId;
  EcTrace1(lec, traceId, "Lec. Reset. [version: v.1.10 (base=44(7),___), 02.11.2005] MMX: ", 0);
  lec->state = LecOff;
  lec->quality = lec->inputLevel = lec->outputLevel = -80;
  lec->highestQuality = -1;
  lec->echoDelay = -1;
  lec->noEchoYet = true;
  lec->storedDelay = kDefaultStoredDelay;
  ResetStatistics(lec);
  LecFilterInit(&lec->filter, 186);
  TdeSetParams(&lec->tde, reserved[0], reserved[1], reserved[2]);
  TdeReset(&lec->tde, traceId);
  LecInputFilterReset(&lec->rxFilter);
  LecInputFilterReset(&lec->txFilter);
  VadInit(&lec->referenceSpeech, 40, 300);
  NoiseDetectReset(&lec->noise);
  ToneDetectReset(&lec->rxTone);
  ToneDetectReset(&lec->txTone);
  // A shift of -1 marks a snapshot as empty; SubBlock tests best.shift >= 0 before it relies on
  // the best filter.
  for (auto& s : lec->snapshots) s.shift = -1;
  lec->best.shift = lec->parked.shift = -1;
  lec->nlpGain = 4096;
  CnReset(&lec->comfort);
  LecLoadStatDelay(lec);
}

int LecConfig(LecInstance* lec, const LecOptions* o, LecResult* result) {
  if (!lec || !o || !result) return 0;
  const uint32_t id = lec->traceId;
  Trace(lec, "Lec. Config. sam:");
  EcTrace3(lec, id, "     func, tail, predelay: ", o->func, o->tail, o->predelay);
  EcTrace3(lec, id, "     non-linear processing, bypass, adaptive pre-delay: ", o->flags & 1, (o->flags >> 1) & 3,
           (o->flags >> 3) & 1);
  EcTrace3(lec, id, "     tx_bypass, rx_2100_search_dur, tx_2100_search_dur: ", o->txBypass, o->rx2100SearchDur,
           o->tx2100SearchDur);
  EcTrace2(lec, id, "     DEC mode enable, ReduceTimeConsumption: ", o->decModeEnable, o->reduceTimeConsumption);
  result->func = o->func;
  switch (o->func) {
    case 0:
      result->reason = 0;
      result->limits[0] = 15;
      result->limits[1] = 16;
      result->limits[2] = 1024;
      result->limits[3] = 3;
      return 1;
    case 1: {
      const bool adaptive = (o->flags & 8) != 0;
      // These bounds equal limits[1] and limits[2] as reported for func 0. Options are stored only
      // after the test, so a rejected request leaves the running configuration as it was.
      if (o->tail > 16 || (!adaptive && o->predelay > 1024)) {
        result->reason = kLecRejected;
        return 0;
      }
      lec->reduceTime = o->reduceTimeConsumption != 0;
      result->reason = 0;
      lec->options = *o;
      // The factors 8 and 8000 turn milliseconds and seconds into samples at 8000 a second: a tail
      // of 16 becomes 128, and a tail of 0 selects 64. A predelay of -1 stands for the adaptive
      // choice made by flag bit 3.
      LecStart((o->flags >> 1) & 3, o->txBypass & 3, (o->flags & 1) != 0, lec, o->tail ? o->tail * 8 : 64,
               adaptive ? -1 : o->predelay * 8, o->rx2100SearchDur * 8000, o->tx2100SearchDur * 8000, o->decModeEnable != 0);
      return 1;
    }
    case 2:
      result->reason = 0;
      LecSwitchOff(lec);
      return 1;
    default:
      return 1;
  }
}

// Options, flags and ring survive, so LecRetrain can start again from the stored options. Until
// then the processing calls return early.
void LecSwitchOff(LecInstance* lec) {
  lec->state = LecOff;
  TdeReset(&lec->tde, lec->traceId);
}

// Starts again with the stored options but passes -1 as the predelay, as an adaptive configuration
// does, even after one with a fixed predelay.
void LecRetrain(LecInstance* lec) {
  Trace(lec, "Lec. Retrain. sam: ");
  const LecOptions& o = lec->options;
  LecStart((o.flags >> 1) & 3, o.txBypass & 3, (o.flags & 1) != 0, lec, o.tail ? o.tail * 8 : 64, -1,
           o.rx2100SearchDur * 8000, o.tx2100SearchDur * 8000, o.decModeEnable != 0);
}

// The histogram has one bin per 80 samples, and the fullest one gives storedDelay: bin 3 means
// 240. On a tie the shorter delay wins, since only a larger count replaces the best.
void LecLoadStatDelay(LecInstance* lec) {
  uint8_t data[kLecStatBins];
  if (!lec->loadStat || !lec->loadStat(data, kLecStatBins)) {
    lec->storedDelay = kDefaultStoredDelay;
    EcTrace2(lec, lec->traceId, "Lec. StatDelay NOT loaded from registry - set to default. Val,sam: ", kDefaultStoredDelay,
             lec->sam);
    return;
  }
  std::memcpy(lec->delayStat, data, kLecStatBins);
  int best = 0;
  for (int b = 1; b < kLecStatBins; ++b)
    if (data[b] > data[best]) best = b;
  lec->storedDelay = best * 80;
  // Halving leaves room below 255, where LecSaveStatDelay stops counting. Without it several bins
  // could fill up and no longer be told apart.
  if (data[best] > 250)
    for (uint8_t& v : lec->delayStat) v = static_cast<uint8_t>(v >> 1);
  EcTrace2(lec, lec->traceId, "Lec. StatDelay loaded from registry. Val,sam: ", lec->storedDelay, lec->sam);
}

void LecSaveStatDelay(LecInstance* lec, int delay) {
  // Adding 40 rounds to the nearest bin: 250 gives 290 / 80 = 3, and 290 gives 330 / 80 = 4.
  // Delays past the end fall into the last bin, negative ones into bin 0.
  const int bin = std::clamp((delay + 40) / 80, 0, kLecStatBins - 1);
  if (lec->delayStat[bin] < 255) ++lec->delayStat[bin];
  if (!lec->saveStat || !lec->saveStat(lec->delayStat, kLecStatBins))
    EcTrace2(lec, lec->traceId, "Lec. StatDelay cans NOT be saved to registry. Saved,sam: ", 0, lec->sam);
}

// Returns 3 normally, also for unusable arguments, and 1 or 2 when a tone has just switched the
// canceller off; that block is then not stored.
int LecProcessTx(LecInstance* lec, const int16_t* samples, int n) {
  if (!lec || !samples || n <= 0) return 3;
  lec->txSinceConfig += n;
  // Counted even while off, because LecProcessRx does nothing before some reference has arrived.
  lec->referenceReceived += n;
  if (lec->state == LecOff) return 3;
  if (const int r = ToneStep(lec, false, samples, n)) return r;
  // The estimator gets the samples as they came, while the ring holds them after the optional band
  // filter, matching what SubBlock does to the received side.
  TdeFeedReference(&lec->tde, samples, n);
  int32_t filtered[kSubBlock];
  for (int at = 0; at < n; at += kSubBlock) {
    const int k = std::min(kSubBlock, n - at);
    if (lec->flags & LecBandFilter) {
      LecInputFilterRun(&lec->txFilter, samples + at, filtered, k);
    } else {
      for (int i = 0; i < k; ++i) filtered[i] = samples[at + i];
    }
    for (int i = 0; i < k; ++i) {
      lec->ring[lec->ringWrite] = filtered[i];
      lec->ringWrite = (lec->ringWrite + 1) & (kLecRing - 1);
    }
  }
  return 3;
}

namespace {

// Keeps the loudest echo estimate since the last LecGetStatus as a positive number, with 0 for
// none: estimates of -30, -25 and -40 leave 30, then 25, then 25 again.
void UpdateEchoLevel(LecInstance* lec, int suplev, int echoEstimateLevel) {
  if ((lec->state == LecAdapt || lec->state == LecFine) && suplev > 3 && lec->txSpeechSamples > 2000 &&
      echoEstimateLevel < -10 && (lec->echoLevel == 0 || -echoEstimateLevel < lec->echoLevel))
    lec->echoLevel = -echoEstimateLevel;
}

// One sub-block of k received samples.
void SubBlock(LecInstance* lec, int16_t* samples, int k) {
  // Energy has already divided by 1024, so the scale has to be 1024 / k; a last sub-block of 10
  // samples gets 102.
  const uint32_t scale = k == kSubBlock ? 25 : uint32_t(1024 / k);
  lec->sam += k;
  lec->reportCounter += k;
  ++lec->subBlocks;

  int32_t work[kSubBlock], copy[kSubBlock], reference[kSubBlock], error[kSubBlock];
  if (lec->flags & LecBandFilter) {
    LecInputFilterRun(&lec->rxFilter, samples, work, k);
  } else {
    for (int i = 0; i < k; ++i) work[i] = samples[i];
  }
  // The fallback output is taken after the band filter but before pre-emphasis, so it can be
  // written out without de-emphasis.
  std::memcpy(copy, work, sizeof(int32_t) * size_t(k));
  int16_t reference16[kSubBlock];
  const int readStart = (lec->aligned - lec->extraDelay) & (kLecRing - 1);
  for (int i = 0; i < k; ++i) {
    reference[i] = lec->ring[(readStart + i) & (kLecRing - 1)];
    reference16[i] = Saturate(reference[i]);
  }
  lec->aligned = (lec->aligned + k) & (kLecRing - 1);
  const bool speech = VadProcess(&lec->referenceSpeech, reference16, k) != 0;
  if (speech) lec->txSpeechSamples += k;
  const bool farSilent = (lec->flags & LecFarSilence) && !speech;

  const uint32_t ein = Energy(work, k, scale);
  if (lec->flags & LecEmphasis) {
    // Each sample loses 15/16 of its predecessor, and the loop after the non-linear stage adds
    // that back: 1600, 1600 from rest becomes 1600, 100 and returns as 1600, 100 + 1500 = 1600.
    // The last values must persist between sub-blocks, or each boundary would click.
    for (int i = 0; i < k; ++i) {
      const int32_t x = work[i];
      work[i] = x - (15 * lec->lastInput) / 16;
      lec->lastInput = x;
      const int32_t r = reference[i];
      reference[i] = r - (15 * lec->lastReference) / 16;
      lec->lastReference = r;
    }
  }

  int adapted = 0;
  uint32_t estimateEnergy = 0;
  if (lec->flags & LecFilterRuns) {
    LecFilterPush(&lec->filter, reference, k, farSilent);
    // Quiet far-end speech over near-end noise would otherwise take steps scaled to its own small
    // power and fill the filter with that noise: the step is bounded by sixteen times the noise power.
    lec->filter.powerFloor = static_cast<uint32_t>(std::min<uint64_t>(16ull * lec->noiseEnergy, 0x7FFFFFFFu));
    LecFilterStep(&lec->filter, k);
    const bool adapt = (lec->flags & LecAdaptAllowed) && lec->filter.gateOpen;
    LecFilterRun(&lec->filter, work, error, k, adapt, lec->reduceTime);
    if (adapt) {
      LecFilterRenormalise(&lec->filter);
      adapted = 1;
    }
    // The partial errors against the input as the filter saw it (after pre-emphasis), told on the
    // scale of the input level.
    const int filterInput = EcEnergyToDb(Energy(work, k, scale));
    for (int side = 0; side < 2; ++side)
      lec->partialLevel[side] = EcEnergyToDb(Energy(lec->filter.partial[side], k, scale)) - filterInput + EcEnergyToDb(ein);
    int32_t estimate[kSubBlock];
    // Input minus residual is what the filter subtracted, that is, its echo estimate.
    for (int i = 0; i < k; ++i) estimate[i] = work[i] - error[i];
    estimateEnergy = Energy(estimate, k, scale);
  } else {
    std::memcpy(error, work, sizeof(int32_t) * size_t(k));
  }
  uint32_t eout = Energy(error, k, scale);
  int inLevel = EcEnergyToDb(ein), outLevel = EcEnergyToDb(eout);
  int suplev = inLevel - outLevel;

  // The checks guard a good filter against double talk and divergence: the sub-block may be computed
  // again with the best filter (or with the adapted one) and the better output kept.
  int check = 0;
  if (adapted && (lec->state == LecAdapt || lec->state == LecFine) && lec->debounce == 0) {
    LecFilterState& f = lec->filter;
    LecFilterChange(&f, lec->snapshots[lec->snapshotIndex]);
    const int bestSam = lec->best.shift >= 0 ? lec->best.sam : -1;
    check = LecCheck(suplev, lec, k);
    // Bit 32 only forces the pass further down and asks for no second run. The rerun is made
    // without adaptation, so it does not train the filter twice on the same samples.
    if (check != 0 && !(check & 32)) {
      ++lec->stats.repeatedFrames;
      int32_t rerun[kSubBlock];
      LecFilterRun(&f, work, rerun, k, false, false);
      const uint32_t ea = eout, eb = Energy(rerun, k, scale);
      const int rerunLevel = EcEnergyToDb(eb);
      bool takeRerun = true;
      switch (check) {
        case 4:
          // The first output is kept and the parked filter returns to work. If it left less energy
          // than the rerun, it also becomes the best filter.
          LecFilterLoad(&f, lec->parked);
          if (ea < eb) lec->best = lec->parked;
          takeRerun = false;
          break;
        case 1:
          if (LecCompare(lec, ea, eb, k)) {
            LecFilterLoad(&f, lec->parked);
            takeRerun = false;
          }
          break;
        case 3:
          lec->flags &= ~LecAdaptAllowed;
          // Adaptation stops in both cases. If the rerun is still quieter than the input, the
          // filter is kept for a debounce of 200; otherwise it adds energy, and the delay search
          // starts over in the soft retrain state with its speech count and suppression history
          // cleared.
          if (eb < ein) {
            lec->debounce = 200;
          } else {
            EcTrace1(lec, lec->traceId, "Lec. Try soft retrain with immediate switching adaptation off. sam: ", lec->sam);
            LecRetrainEstimator(lec);
            lec->state = LecSoftRetrain;
            lec->txSpeechSamples = 0;
            lec->reportCounter = 0;
            std::memset(lec->suplevRing, 0, sizeof lec->suplevRing);
            lec->suplevSum = 0;
          }
          break;
        default:  // 2: the adapted filter tried again on the same samples
          if (inLevel >= rerunLevel) {
            if (eb < ea) {
              lec->checkCounter += outLevel - rerunLevel + 1;
              adapted = 2;
            } else {
              lec->checkCounter = -1;
            }
          }
          takeRerun = ea >= eb;
          break;
      }
      if (takeRerun) {
        std::memcpy(error, rerun, sizeof(int32_t) * size_t(k));
        eout = eb;
        outLevel = rerunLevel;
        suplev = inLevel - outLevel;
        if (check & 1) adapted = 0;
      }
    }
    // A best.sam that equals sam only after the checks shows that the best filter was renewed in
    // this sub-block.
    if (lec->best.shift >= 0 && lec->best.sam == lec->sam && bestSam != lec->sam) adapted = 2;
  }
  const bool forcePass = (check & 1) || (check & 32);

  // The controller sees a falling suppression at once and a rising one smoothed.
  lec->effectiveQ -= lec->effectiveQ / 4;
  int effective = suplev;
  // A suppression of zero or more is passed on as it is. Negative values go into a sum that loses
  // a quarter per sub-block, so a lasting -4 runs through -4, -7 and -10 and settles at -16, far
  // worse than a single bad sub-block.
  if (suplev < 0) {
    lec->effectiveQ += suplev;
    effective = lec->effectiveQ;
  }
  if (effective > lec->quality) {
    lec->quality = effective;
    lec->inputLevel = inLevel;
    lec->outputLevel = outLevel;
    lec->highestQuality = std::max(lec->highestQuality, effective);
  }
  const int echoEstimateLevel = estimateEnergy ? EcEnergyToDb(estimateEnergy) : -91;
  const int saved = LecControl(lec, k, effective, farSilent, echoEstimateLevel, adapted, inLevel);
  UpdateEchoLevel(lec, suplev, echoEstimateLevel);

  if (farSilent) {
    NoiseDetect(&lec->noise, error, k);
    // A leaky sum that settles near 64 times the residual power; sub-blocks with far-end speech or
    // another detector state leave it alone.
    if (lec->noise.state == 0) lec->noiseEnergy += eout - lec->noiseEnergy / 64;
  }
  if (lec->flags & (LecNlpOn | LecNlpRequested))
    LecNlp(lec, error, k, ein, eout, !(farSilent && lec->noise.state == 0) , forcePass || lec->debounce > 0 || !(lec->flags & LecNlpOn));
  if (lec->flags & LecEmphasis) {
    for (int i = 0; i < k; ++i) {
      error[i] = error[i] + (15 * lec->lastOutput) / 16;
      lec->lastOutput = error[i];
    }
  }

  if ((lec->flags & LecStatistics) && lec->echoDelay >= 0) {
    LecStats& s = lec->stats;
    s.maxSuppression = std::max(s.maxSuppression, lec->highestQuality);
    if (!farSilent && adapted) {
      ++s.adaptFrames;
      s.sumSuppression += inLevel - outLevel;
      s.sumEchoLevel += outLevel;
    } else if (farSilent && lec->noise.state == 0) {
      ++s.noiseFrames;
      s.sumNoiseLevel += outLevel;
    }
  }

  // One bit per sub-block, newest lowest, remembers over eight sub-blocks whether the output had
  // no more energy than the input.
  lec->outputChoice = static_cast<uint8_t>((lec->outputChoice << 1) | (ein >= eout ? 1 : 0));
  const int agree = __builtin_popcount(lec->outputChoice);
  // The cancelled signal is used only with a best filter, a nonzero check counter or a nonzero
  // answer from LecControl. A suppression above 3 dB then suffices at once; a smaller one needs no
  // added energy now and in at least six of the last eight sub-blocks, which stops rapid switching
  // between the two signals.
  if ((lec->best.shift >= 0 || lec->checkCounter != 0 || saved) && (suplev > 3 || (ein >= eout && agree > 5))) {
    for (int i = 0; i < k; ++i) samples[i] = Saturate(error[i]);
  } else {
    for (int i = 0; i < k; ++i) samples[i] = Saturate(copy[i]);
    if (lec->echoDelay >= 0) {
      ++lec->stats.restoredFrames;
      if (suplev < -5) ++lec->stats.protectedFrames;
    }
  }
}

}  // namespace

int LecProcessRx(LecInstance* lec, int16_t* samples, int n) {
  if (!lec || !samples || n <= 0) return 3;
  if (lec->referenceReceived == 0) return 3;
  if (lec->state == LecOff) {
    // sam goes on counting received samples while the canceller is off, so positions in the trace
    // stay comparable.
    lec->sam += n;
    return 3;
  }
  lec->rxSinceConfig += n;
  // The block in which the tone is found leaves unprocessed, and since SubBlock is skipped, sam
  // has to be advanced here.
  if (const int r = ToneStep(lec, true, samples, n)) {
    lec->sam += n;
    return r;
  }
  if (const int found = TdeProcess(&lec->tde, samples, n)) {
    const bool fine = (found & 2) != 0;
    lec->tde.mode = 0;
    LecEchoDetected(lec->tde.lastDelay, lec->tde.weight, lec, fine);
  }
  for (int at = 0; at < n; at += kSubBlock) SubBlock(lec, samples + at, std::min(kSubBlock, n - at));
  return 3;
}

int LecGetStatus(LecInstance* lec, int* echoLevel) {
  if (!lec) return 0;
  int status = 0;
  if (lec->stats.correctRetrains > 2) status |= 1;
  if (lec->noEchoYet) status |= 2;
  if (lec->state == LecAdapt && lec->txSpeechSamples > 9 && lec->highestQuality <= 4) status |= 4;
  if (echoLevel) *echoLevel = lec->echoLevel;
  // Reading restarts the search for the loudest echo, so a second call without new audio reports
  // 0. This happens even when the caller passes no pointer for the level.
  lec->echoLevel = 0;
  return status;
}

void LecDelete(LecInstance* lec) {
  if (!lec) return;
  // The statistics live inside the instance and must be printed before it is released. Without a
  // free function the memory stays with the caller.
  if (lec->flags & LecStatistics) PrintStatistics(lec);
  if (lec->freeFunction) lec->freeFunction(lec);
}

}  // namespace Media
