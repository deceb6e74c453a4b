// The echo handling that the audio processing of a wave-device endpoint (type 3) or an ISDN endpoint
// (type 6) carries: a line echo canceller for both, for type 3 also an acoustic canceller and an
// echo suppressor, and by setting a second suppressor working in the network direction. The audio
// processing calls the per-frame steps from its receive and transmit cycles under its processing lock;
// a process-wide count of line cancellers against "LecMaxActiveChannels" lets the transmit cycle
// switch the canceller off for connections that show no significant echo. Other endpoint types get
// nothing from here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "media/dsp/GainHelpers.h"

namespace Media {

struct AecInstance;
struct PlcState;
struct ESInstance;
struct LecInstance;

enum : int { kEchoEndpointWave = 3, kEchoEndpointIsdn = 6 };

// What the echo steps read and change of their endpoint.
class IEchoEndpoint {
public:
  virtual ~IEchoEndpoint() = default;
  virtual int Type() const = 0;
  virtual uint32_t Id() const = 0;
  // 0 none, 1 acoustic canceller, 2 to 4 line canceller, 5 echo suppressor.
  virtual int EchoMode() const = 0;
  virtual void SetEchoMode(int mode) = 0;
  // The endpoint label of trace lines.
  virtual std::string Label() const = 0;
  // An ISDN endpoint learns of a 2100 Hz tone (1) or a phase-reversed one (2) that switched the
  // canceller off.
  virtual void ToneNotification(int result) {}
  // The connection's canceller figures go to the media control when it ends.
  virtual void ReportLecInfo(bool switchedOff, uint32_t seconds) {}
  // The endpoint's canceller start and switch-off times (milliseconds) and switched-off flag.
  uint32_t lecStartTime = 0;
  uint32_t lecSwitchOffTime = 0;
  bool lecSwitchedOff = false;
};

// The processing wave traces of the line canceller: "LecRx" and "LecTx" (stereo, before and after)
// and the test signal "LecTestMode.wav". The defaults trace nothing (a canceller without traces).
class ILecWaveTrace {
public:
  virtual ~ILecWaveTrace() = default;
  virtual bool Enabled() const { return false; }
  virtual void WriteRx(const int16_t* before, const int16_t* after, int n) {}
  virtual void WriteTx(const int16_t* before, const int16_t* after, int n) {}
  // Fills the frame with the next samples of the test signal; false without one.
  virtual bool ReadTestSignal(int16_t* frame, int n) { return false; }
};

class SEchoCancellation {
public:
  // Builds what the endpoint's type calls for; `trace` may be null (traces off).
  SEchoCancellation(IEchoEndpoint& endpoint, ILecWaveTrace* trace = nullptr, bool disablePlc = false);
  ~SEchoCancellation();
  SEchoCancellation(const SEchoCancellation&) = delete;
  SEchoCancellation& operator=(const SEchoCancellation&) = delete;

  // Receive cycle: the cancellers by echo mode on the working frame (true when one of them ran, else
  // the audio processing does its own step), then the network-direction reference.
  bool ReceiveCancel(int16_t* frame, int n);
  void ReceiveNetworkReference(int16_t* frame, int n);
  // Transmit cycle: the network-direction suppressor on the frame after the playback scaling.
  void TransmitNetwork(int16_t* frame, int n);
  // Transmit cycle on an ISDN endpoint in canceller test mode: the frame becomes the test signal.
  bool TransmitTestSignal(int16_t* frame, int n);
  // Transmit cycle: the echo reference (true when a canceller took it) and the switch-off evaluation.
  bool TransmitReference(int16_t* frame, int n);

  bool HasLineCanceller() const { return lec != nullptr; }
  bool HasAcousticCanceller() const { return aec != nullptr; }
  bool HasSuppressor() const { return es != nullptr; }
  bool HasNetworkSuppressor() const { return network != nullptr; }
  // The packet-loss concealment of these endpoint types, null with "DisablePLC".
  PlcState* Concealment() const { return plc.get(); }
  LecInstance* LineCanceller() const { return lec; }
  int BiggestEcho() const { return biggestEcho; }
  int LastNetworkResult() const { return lastNetworkResult; }

  // Process-wide figures.
  static int ActiveChannels();
  static int MaxActiveChannels();
  static int SwitchOffEchoLevel();
  // Forgets the process-wide settings read so far (tests change the settings between cases).
  static void ForgetSettings();

private:
  void SwitchOffEvaluation();

  IEchoEndpoint& endpoint;
  ILecWaveTrace* trace;
  LecInstance* lec = nullptr;
  std::unique_ptr<AecInstance> aec;
  std::unique_ptr<ESInstance> es;
  std::unique_ptr<ESInstance> network;
  std::unique_ptr<PlcState> plc;
  DcFilterState rxDc{}, txDc{};
  bool qaMode = false;
  int lastNetworkResult = 0;
  uint32_t referenceCount = 0, processedCount = 0;
  uint32_t frameCounter = 0;
  int biggestEcho = 0;
  bool lecTrace = false, lecTestMode = false;
};

// The 100-byte delay statistic of the line canceller, the local setting "LecStats" of "Options".
bool LoadLecStats(uint8_t* data, int length);
bool SaveLecStats(const uint8_t* data, int length);

}  // namespace Media
