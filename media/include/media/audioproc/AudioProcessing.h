// The signal path of one media endpoint. The receive cycle takes what the endpoint's receiver
// delivers (decoded RTP, samples read from a file), removes DC, runs the echo suppressor, tracks the
// silence state, runs the receive gain control and writes the frame into the endpoint's output
// buffer. The transmit cycle mixes the output buffers of the endpoint's sources into one frame and
// conceals lost packets, adds comfort noise, controls gain, applies the playback level, plays queued
// DTMF strings and feeds the echo suppressor's reference. Both evaluate the endpoint's filters.
//
// Locks: the link lock before the processing lock; the endpoint's filter lock inside the processing
// lock. Link changes never remove a buffer while a transmit cycle reads it.
#pragma once

#include "media/dsp/GainHelpers.h"
#include "media/audioproc/AudioRecorder.h"
#include "media/audioproc/ProcessingWaveTrace.h"
#include "media/echo/EchoCancellation.h"
#include "media/engine/AudioProcessingItf.h"

#include "velklib/Lock.h"
#include "velklib/LockGuard.h"
#include "velklib/Object.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Media {

class SBaseAudioBuffer;
class SDTMFDecoder;
class SMediaEndpoint;
struct ESInstance;
struct PlcState;
struct VadState;

class SAudioProcessing : public Tools::SObject, public IAudioProcessing, private IEchoEndpoint, private ILecWaveTrace {
public:
  // The "Options" settings the processing reads once, at construction.
  struct SOptions {
    int agcSilenceLevel = 800;
    int agcLevel = 15;
    bool disablePlc = false;
    bool disableAgc = false;
    bool disableEs = false;
    // Machine scope first; a number equal to its default is read again from the user's scope.
    static SOptions FromSettings();
  };

  // One DTMF string waiting to be played on the transmit side.
  struct SPlayDtmfJob {
    std::string digits;
    uint16_t toneMs = 0, gapMs = 0, volume = 0;
    uint32_t jobId = 0;
    // Called with (endpoint id, job id) once the string has been played.
    Tools::SNotifier finished;
    std::unique_ptr<int16_t[]> pcm;
    int length = 0;
    int position = 0;
    bool InitJob(uint32_t endpointId);
  };

  enum Role : int { RoleInput = 0, RoleOutput = 1 };
  static constexpr int kMaxFrame = 960;  // samples: the mix scratch; longer frames are refused

  explicit SAudioProcessing(SMediaEndpoint* endpoint);
  SAudioProcessing(SMediaEndpoint* endpoint, const SOptions& options);
  ~SAudioProcessing() override;
  SAudioProcessing(const SAudioProcessing&) = delete;
  SAudioProcessing& operator=(const SAudioProcessing&) = delete;

  void Activate() override;
  void Deactivate() override;
  // role 1: the endpoint's output buffer; 0: an input the mix reads; other roles are refused.
  // reserved must be 0 (another value is accepted and ignored).
  bool AddBuffer(SBaseAudioBuffer* buffer, int reserved, int role, const SAudioDataFormat& format);
  bool AddBuffer(SBaseAudioBuffer* buffer, int reserved, bool writer, const SAudioDataFormat& format) override {
    return AddBuffer(buffer, reserved, writer ? int(RoleOutput) : int(RoleInput), format);
  }
  bool RemoveBuffer(SBaseAudioBuffer* buffer) override;
  bool SetInputVolume(int volume, SBaseAudioBuffer* buffer) override;
  // Record-file endpoints only: which input wakes the transmit cycle (the preferred signaller's, a
  // clock-driven source's, or the first). lock false: the caller holds the link and processing locks.
  bool SelectSignaller(bool lock);
  bool ResetSignaller(bool lock);
  bool UseClockSource(bool lock) override { return SelectSignaller(lock); }
  bool ClearClockSource() override { return ResetSignaller(true); }
  int TransmitClocking() override;

  bool ReceiveOnce(const int16_t* samples, int count, uint32_t timestamp,
                   const SSoundDescription& description) override;
  bool TransmitOnce(int16_t* samples, int* count, SSoundDescription* description, bool wait) override;

  // Appends a DTMF string to the transmit side's queue (played in order, after what is queued).
  void QueueDtmfJob(const std::string& digits, uint16_t toneMs, uint16_t gapMs, uint16_t volume, uint32_t jobId,
                    const Tools::SNotifier& finished = Tools::SNotifier());

  // True when the "MsWavTrace" setting selects this connection (its calling or called number or its
  // address); switches the wave traces on for it when the setting names "ap".
  bool CheckTraceInfo(const std::string& calling, const std::string& called, const std::string& ip);
  const SProcessingWaveTrace& ReceiveTrace() const { return *rxTrace; }
  const SProcessingWaveTrace& TransmitTrace() const { return *txTrace; }
  const SProcessingWaveTrace& LecReceiveTrace() const { return *lecRxTrace; }
  const SProcessingWaveTrace& LecTransmitTrace() const { return *lecTxTrace; }
  bool HasLineCanceller() const { return echo && echo->HasLineCanceller(); }

  // ---- state for diagnostics and tests (read under the processing lock) ---------------------------
  bool InSilence();
  int InputCount();
  bool HasPlc();
  bool HasSuppressor();
  int AgcGain();
  void GainRange(int* minimum, int* maximum);
  SBaseAudioBuffer* Output();

private:
  struct SGapStats {
    uint32_t last = 0;
    uint32_t ring[9] = {};
    uint32_t calls = 0;
    uint32_t maximum = 0;
    uint32_t accepted = 0;
  };

  // IEchoEndpoint, for the echo steps of wave and ISDN endpoints.
  int Type() const override;
  uint32_t Id() const override;
  int EchoMode() const override;
  void SetEchoMode(int mode) override;
  std::string Label() const override;

  // ILecWaveTrace: the line canceller's input and output and its test signal.
  bool Enabled() const override { return true; }
  void WriteRx(const int16_t* before, const int16_t* after, int n) override;
  void WriteTx(const int16_t* before, const int16_t* after, int n) override;
  bool ReadTestSignal(int16_t* frame, int n) override;

  // Gives the processing lock back and lets a waiting link change in.
  void Unlock(Tools::SLockGuard<Tools::SMutex>& held);
  // Ends a transmit cycle that produced no frame: gives the lock back and sleeps `sleepMs`.
  bool LeaveTransmit(Tools::SLockGuard<Tools::SMutex>& held, int sleepMs);
  int MixInputs(int16_t* out, int samples, SSoundDescription& outKind, bool& lost);
  void FinishFrame(int16_t* out, int samples, SSoundDescription& outKind);
  void ReleaseDetectors();
  bool FindInput(SBaseAudioBuffer* buffer) const;
  int ReaderOf(SBaseAudioBuffer* buffer) const;
  // The calling thread runs one of this processing's cycles (a filter notifier of it).
  bool InOwnCycle() const;
  // RTP and record-file endpoints wait for an input when asked to.
  bool WaitsForInput() const;
  // The input a waiting transmit cycle waits for: the preferred signaller's, else a clock-driven
  // source's, else the first; null without inputs (under the processing lock).
  SBaseAudioBuffer* SignallingInput() const;
  void ReceiveAgc(int16_t* frame, int count);
  void ZeroCrossings(const int16_t* samples, int count);
  void GapDiagnostics(SGapStats& stats, const char* side);
  std::string DecodeDtmfFor(int direction, const int16_t* frame, int count);
  int FrameSamples() const;
  void FillNoAudio(int16_t* frame, int count, bool trace);

  SMediaEndpoint* endpoint;
  SOptions options;
  std::deque<std::unique_ptr<SPlayDtmfJob>> dtmfQueue;
  std::unique_ptr<SPlayDtmfJob> currentJob;
  Tools::SMutex processingLock;
  std::atomic<bool> transmitBusy{false};
  std::atomic<std::thread::id> transmitThread{};  // the thread inside TransmitOnce
  std::atomic<std::thread::id> receiveThread{};   // the thread inside ReceiveOnce
  std::atomic<bool> linkChangePending{false};
  Tools::SMutex linkLock;
  SBaseAudioBuffer* output = nullptr;
  std::vector<SBaseAudioBuffer*> inputs;
  SBaseAudioBuffer* lastTaken = nullptr;
  std::unordered_map<uint32_t, int> readers;
  DcFilterState rxDc{}, txDc{};
  std::unique_ptr<ESInstance> suppressor;
  int lastSuppressorResult = 0;
  NoiseState noise{};
  AgcState agc{};
  std::unique_ptr<VadState> silenceVad;
  HangoverCounter silenceHangover{};
  std::unique_ptr<VadState> agcVad;
  HangoverCounter agcHangover{};
  LevelMeter levelMeter{};
  std::unique_ptr<PlcState> plc;
  std::unique_ptr<SDTMFDecoder> dtmfDecoder;
  std::unique_ptr<int16_t[]> frameBuffer;
  int frameCapacity = 0;
  int waitTimeout = 30;
  std::atomic<bool> active{false};
  SGapStats rxGaps, txGaps;
  bool silenceState = false;
  int silentSamples = 0;
  int minGain = 3000, maxGain = 3000;
  uint32_t gainHistogram[188] = {};
  int lastSpeech = 0;
  int16_t mixScratch[kMaxFrame] = {};
  std::unique_ptr<SEchoCancellation> echo;
  bool apTrace = false;
  std::unique_ptr<SProcessingWaveTrace> rxTrace, txTrace;
  std::unique_ptr<SProcessingWaveTrace> lecTestSignal, lecRxTrace, lecTxTrace;
  // The recording tap is off in this system: the recorder is kept for a later owner and finished
  // with the processing.
  std::unique_ptr<SAudioRecorder> recorder;
};

// The audio processing's trace module, "MSAP", and that of its wave traces, "MsApWav".
unsigned ProcessingTraceModule();
unsigned ProcessingWaveTraceModule();

}  // namespace Media
