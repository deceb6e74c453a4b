// Line echo canceller: removes from the audio received on a trunk-like endpoint the echo of the audio
// transmitted on it. A normalised LMS filter in 16-bit block floating point is placed at the bulk
// delay its delay estimator finds, guarded against double talk and divergence by filter snapshots,
// followed by a non-linear processor with comfort noise. Plain functions over one instance record;
// all arithmetic is 32-bit integer and nothing allocates after creation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/dsp/LecInputFilter.h"
#include "media/dsp/NoiseDetect.h"
#include "media/dsp/ToneDetect.h"
#include "media/dsp/Vad.h"
#include "media/echo/Subband.h"
#include "media/echo/Tde.h"

namespace Media {

using LecAlloc = void* (*)(std::size_t);
using LecFree = void (*)(void*);
// Load and save the 100-byte delay statistic; true on success.
using LecLoadStat = bool (*)(uint8_t* data, int length);
using LecSaveStat = bool (*)(const uint8_t* data, int length);

struct LecOptions {
  uint16_t func;        // 0 limits, 1 start, 2 stop
  uint16_t flags;       // bit 0 non-linear processing, bits 1-2 receive tone mode, bit 3 adaptive pre-delay
  uint16_t tail;        // ms, 0 = default
  uint16_t predelay;    // ms
  uint16_t rx2100SearchDur;  // s
  uint16_t txBypass;    // transmit tone mode in bits 0-1
  uint16_t tx2100SearchDur;  // s
  uint16_t decModeEnable;
  uint16_t reduceTimeConsumption;
};

struct LecResult {
  uint16_t func;
  uint16_t reason;  // 0 accepted, 12305 rejected
  uint16_t limits[4];
};

constexpr uint16_t kLecRejected = 12305;

// Control flags.
enum : uint32_t {
  LecBandFilter = 0x1, LecFarSilence = 0x2, LecFilterRuns = 0x4, LecAdaptAllowed = 0x8, LecStatistics = 0x10,
  LecSearchMode = 0x20, LecEmphasis = 0x80, LecSoftRetrainAllowed = 0x100, LecNlpOn = 0x200,
  LecRxTone = 0x400, LecTxTone = 0x1000, LecDoubleEcho = 0x8000, LecNlpRequested = 0x80000
};

// States.
enum : int { LecOff = 0, LecSearch = 1, LecAdapt = 2, LecFine = 3, LecSoftRetrain = 4 };

constexpr int kLecStore = 558;    // coefficient store
constexpr int kLecHistory = 1024; // reference history (stored twice)
constexpr int kLecRing = 8192;
constexpr int kLecStatBins = 100;

struct LecSnapshot {
  int shift;   // -1: empty
  int suplev;
  int level;
  int sam;
  int32_t acc[kLecStore];
};

// A side window of the filter: a second echo before (left) or after (right) the centre window.
struct LecWindow {
  int storeStart, historyOffset, taps;
  bool present;
  int64_t magnitude;  // sum of |accumulator| >> 16 of the last change figure
};

struct LecFilterState {
  int16_t history[2 * kLecHistory];
  uint32_t power[2 * kLecHistory];  // bit 31: far end was speaking
  int historyWrite;
  uint32_t runningPower;
  int32_t acc[kLecStore];
  int16_t c16[kLecStore];
  int taps;          // centre window
  int storeStart;    // centre window position in the store
  int historyOffset; // centre window offset into the history
  int shift;         // s
  int stepOffset;
  int step;          // E of the current sub-block
  uint32_t powerFloor;  // the step never grows beyond what this reference power allows
  bool gateOpen;
  int peak;
  int reciprocal;    // 1024 / taps
  int32_t level;     // coefficient level of the last change figure
  int change;        // R
  int64_t magnitude; // the centre window's sum of |accumulator| >> 16 of the last change figure
  LecWindow side[2];  // left, right
  int32_t partial[2][40];  // input less the left resp. right window's estimate, per sample
};

struct LecStats {
  int maxDelay;
  int maxSuppression;
  int adaptFrames;
  int64_t sumSuppression, sumEchoLevel;
  int noiseFrames;
  int64_t sumNoiseLevel;
  int correctRetrains, wrongRetrains, abortedRetrains;
  int restoredFrames, repeatedFrames, protectedFrames;
  int wrongCentre;
};

struct LecInstance {
  uint32_t traceId;
  LecFree freeFunction;
  LecLoadStat loadStat;
  LecSaveStat saveStat;
  int reserved[3];
  int rxToneMode, txToneMode;
  int rxSearchDuration, txSearchDuration;  // samples, 0 = no end
  bool nlpRequested, doubleEcho, reduceTime, fastAborted;
  uint32_t flags;
  int state;
  int storedDelay;
  bool noEchoYet;
  int64_t referenceReceived;
  int txSinceConfig, rxSinceConfig;
  int32_t ring[kLecRing];
  int ringWrite;   // samples written (modulo the ring)
  int aligned;     // ring index of the reference in step with the received sample
  int extraDelay;
  int sam;
  int reportCounter;
  int subBlocks;
  int txSpeechSamples;  // tx_sp_sam
  int echoDelay;
  int averageDelay;
  int cumulativeWeight;
  int tail;
  LecOptions options;  // of the last start
  int quality, inputLevel, outputLevel, highestQuality;
  int echoLevel;
  uint32_t noiseEnergy;
  int effectiveQ;
  LecFilterState filter;
  LecSnapshot snapshots[3];
  LecSnapshot best;
  LecSnapshot parked;
  int snapshotIndex;
  // Controller.
  uint32_t adaptedHistory;
  int suplevRing[8];
  int suplevIndex;
  int suplevSum;
  int divergence;
  int checkCounter;
  int compareRun;  // samples the adapted filter has stayed ahead of the restored one
  int debounce;
  int convergedCount, samePeakCount, lastPeak;
  bool moveAllowed;
  // Double echo cancellation: phase 0 waiting, 1 measuring, 2 decided, 5 side windows dropped.
  int decPhase;
  int decLeft, decRight, decSamples;
  int partialLevel[2];  // levels of the left and right partial errors of the sub-block
  // Emphasis states.
  int32_t lastInput, lastReference, lastOutput;
  uint8_t outputChoice;  // ring of the last 8 sub-blocks: Ein >= Eout
  TdeInstance tde;
  LecInputFilter rxFilter, txFilter;
  ToneDetector rxTone, txTone;
  VadState referenceSpeech;
  NoiseDetector noise;
  // Non-linear processor.
  int32_t nlpGain;
  CnState comfort;
  uint8_t delayStat[kLecStatBins];
  LecStats stats;
};

LecInstance* LecCreate(LecAlloc alloc, LecFree free, LecLoadStat load, LecSaveStat save, int a, int b, int c);
void LecReset(LecInstance* lec, uint32_t traceId);
int LecConfig(LecInstance* lec, const LecOptions* options, LecResult* result);
// 3, or 1 / 2 when a 2100 Hz tone (plain / phase-reversed) switched the canceller off.
int LecProcessTx(LecInstance* lec, const int16_t* samples, int n);
int LecProcessRx(LecInstance* lec, int16_t* samples, int n);
int LecGetStatus(LecInstance* lec, int* echoLevel);
void LecDelete(LecInstance* lec);

// Internal steps, shared by the canceller's files.
void LecRetrain(LecInstance* lec);
void LecSwitchOff(LecInstance* lec);
void LecStart(int rxMode, int txMode, bool nlp, LecInstance* lec, int tailSamples, int predelay, int rxDuration,
              int txDuration, bool doubleEcho);
void LecEchoDetected(int delay, int weight, LecInstance* lec, bool fine);
// Searches the delay anew, around the current one when time is to be saved.
void LecRetrainEstimator(LecInstance* lec);
void LecLoadStatDelay(LecInstance* lec);
void LecSaveStatDelay(LecInstance* lec, int delay);
void LecFilterInit(LecFilterState* f, int taps);
void LecFilterPush(LecFilterState* f, const int32_t* reference, int k, bool farSilent);
void LecFilterStep(LecFilterState* f, int k);
// Echo estimate and error over a sub-block; adapts when asked. Returns the echo-estimate energy.
void LecFilterRun(LecFilterState* f, const int32_t* input, int32_t* error, int k, bool adapt, bool reduceTime);
void LecFilterRenormalise(LecFilterState* f);
// Coefficient level and relative change R against the snapshot.
void LecFilterChange(LecFilterState* f, const LecSnapshot& latest);
void LecFilterLoad(LecFilterState* f, const LecSnapshot& s);
// Moves the centre window by d taps over the store, the coefficients keeping their delays; false when
// the move would leave the store or the history.
bool LecWindowShift(LecFilterState* f, int d);
// Narrows the centre window to taps taps with its peak at tap at; coefficients outside are cleared.
void LecWindowLocalise(LecFilterState* f, int taps, int at);
// Moves a settled window towards its peak at a quarter of its width; false when it cannot.
bool LecCentreAdjust(LecFilterState* f, int* shift);
// Re-places a side window with taps taps around its peak; false when it has none or cannot move.
bool LecWindowPlaceSide(LecFilterState* f, int side, int taps);
// The side window a centre move of shift taps heads for makes room, by at most 6 taps.
void LecSideFollow(LecFilterState* f, int shift);
// Drops a side window: one absent tap at the store's start.
void LecWindowDropSide(LecFilterState* f, int side);
// The side window becomes the centre (64 taps, peak at tap 16); the old centre the opposite side window.
void LecWindowExchange(LecFilterState* f, int side);
// 65536 / all taps of the present windows.
int LecFilterCount(const LecFilterState* f);
// The double-echo decisions of one sub-block; see LecControl.
void LecDoubleEchoStep(LecInstance* lec, int k, int suplev, int adapted, int inputLevel);
// Double-talk and divergence checks after an adapted sub-block, and the choice between the adapted
// filter and the restored one (error energies ea and eb); see LecProcessRx.
int LecCheck(int suplev, LecInstance* lec, int k);
bool LecCompare(LecInstance* lec, uint32_t ea, uint32_t eb, int k);
int LecControl(LecInstance* lec, int k, int suplev, bool farSilent, int echoEstimateLevel, int adapted, int inputLevel);
void LecNlp(LecInstance* lec, int32_t* output, int k, uint32_t ein, uint32_t eout, bool decide, bool forcePass);

}  // namespace Media
