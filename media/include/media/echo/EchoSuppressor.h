// Echo suppressor: follows the level of a reference signal, expects its echo in the processed signal
// after the delay that its delay estimator found, and while the processed signal is no louder than
// that echo lowers its gain and fills in comfort noise; in double talk it lets the signal through.
// Integer arithmetic only; one instance per direction of one endpoint, used under its owner's lock.
#pragma once

#include <cstdint>

#include "media/dsp/Vad.h"
#include "media/echo/Subband.h"
#include "media/echo/Tde.h"

namespace Media {

constexpr int kEsRing = 8192;

// ESpassRx event flags and status bits.
enum : int { EsEchoConfirmed = 1, EsEchoDisappeared = 2, EsSwitchedOn = 4, EsSwitchedOff = 8 };
// ESsetMode flags.
enum : int { EsModeOn = 1, EsModeOff = 2, EsModeOnWhenConfirmed = 4, EsModeOffWhenGone = 8 };

struct ESInstance {
  uint32_t traceId;
  int sam;
  bool active, switchOnWhenConfirmed, switchOffWhenGone;
  int status;
  bool referenceSeen, synced;
  int balance;        // received minus transmitted samples
  int smallestDelay;
  int currentDelay;   // the echo delay found (samples between reference and echo)
  int delay;          // lag of the read index behind the write index
  int delayCountdown;
  int initialDelay;
  int candidate, confirmations;
  int holdTime, holdCountdown, detections;
  int txSpeech;
  uint16_t envelopeRing[kEsRing];
  uint16_t levelRing[kEsRing];
  int writeIndex, readIndex;
  // Gate.
  int state;
  int runEcho, runSilent, runDoubleTalk;  // 16-sample debounces
  int doubleTalkCount;                    // 64 samples of double talk slow the peak decay
  int hold;                               // K
  int counter;
  int hysteresis;
  int adaptation;
  int activity;                           // D
  int32_t lossJ, floorL, ceilingM, highestFloor;
  int txGainKind, rxGainKind;
  uint32_t noiseMask;
  int threshold[4];
  // Reference side.
  int32_t txEnvelope, txPeak, levelFactor, minimumFollower, adaptiveTxGain;
  // Received side.
  int32_t rxEnvelope, rxSlowPeak, rxFastPeak, rxFast, rxSlow;
  int peakShift, slowShift;
  VadState speech;
  TdeInstance tde;
  CnState noise;
  int16_t noiseBuffer[256];
  int noisePosition;
};

void ESinit(ESInstance* es, uint32_t traceId, int initialDelay, int modeFlags);
void ESresetGains(ESInstance* es, int flag);
int ESsetMode(ESInstance* es, int flags);
void ESsetDelay(int delay, ESInstance* es);
// The reference block; scaled in place by the transmit gain while active.
void ESpassTx(ESInstance* es, int16_t* samples, int n);
// The block to clean, in place; returns event flags.
int ESpassRx(ESInstance* es, int16_t* samples, int n);

}  // namespace Media
