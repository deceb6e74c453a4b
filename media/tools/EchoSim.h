// Echo scenarios for the echo suppressor and the cancellers: far-end speech through an echo path of a
// bulk delay and a decaying 64-tap response at an echo return loss, background noise, and near-end
// speech for a double-talk stretch. Used by `tarvo-media echo-sim` and by the echo tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace EchoSim {

enum class Unit { Suppressor, LineCanceller, AcousticCanceller };

struct Config {
  int delayMs = 50;
  double erlDb = 10;
  Unit unit = Unit::Suppressor;
  double noiseDbfs = -60;
  bool nlp = false;       // cancellers: non-linear processing (off for ERLE figures)
  double seconds = 10;    // far single talk until doubleTalkFrom, then double talk to the end
  double doubleTalkFrom = 6;
  int echoTaps = 64;
  // The far end's speech reaches the server 6 dB below the near end's talker: a suppressor lets
  // double talk through only where the near voice stands above the far reference.
  double farGainDb = -6;
};

struct Result {
  int delayFound = -1;          // samples, -1 none
  int confirmedAfterMs = -1;    // suppressor: "Echo is confirmed"; cancellers: first placement
  double attenuationDb = 0;     // suppressor: single-talk echo frames in over out; cancellers: ERLE
  double doubleTalkLossDb = 0;  // near-end speech frames in double talk, in over out
  double comfortNoiseDb = 0;    // suppressed single-talk output against the background noise
  int doubleTalkFrames = 0;     // frames the double-talk loss was measured on
};

// Speech of one espeak-ng voice at 8000 Hz, repeated to the length; empty when espeak-ng or sox
// fails.
std::vector<int16_t> Speech(const std::string& voice, const std::string& text, double seconds);
// The two voices of the scenarios (made once per process).
const std::vector<int16_t>& FarSpeech();
const std::vector<int16_t>& NearSpeech();

struct Path {
  int delay;
  std::vector<double> taps;
};
Path MakePath(int delaySamples, double erlDb, int taps = 64);
std::vector<double> Echo(const std::vector<int16_t>& far, const Path& path);
std::vector<int16_t> Noise(size_t n, double dbfs, unsigned seed = 3);
double Power(const int16_t* x, size_t n);
double Db(double ratio);
int16_t Clip(double v);

// Runs the scenario over the given far and near speech (near may be empty: no double talk).
Result Run(const Config& config, const std::vector<int16_t>& far, const std::vector<int16_t>& near);

}  // namespace EchoSim
