// The receive and transmit cycles of an endpoint's audio processing.
#include "media/audioproc/AudioProcessing.h"

#include "media/BaseAudioBuffer.h"
#include "media/dsp/Plc.h"
#include "media/dsp/Vad.h"
#include "media/dtmf/DTMFDecoder.h"
#include "media/dtmf/DTMFEncoder.h"
#include "media/echo/EchoSuppressor.h"
#include "media/engine/EngineTrace.h"
#include "media/engine/MediaChannel.h"
#include "media/engine/MediaEndpoint.h"
#include "media/engine/MediaWorker.h"

#include "velklib/Config.h"
#include "velklib/LockGuard.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

namespace Media {

namespace {
std::atomic<unsigned> g_module{0};
std::atomic<unsigned> g_waveModule{0};

// The pauses that keep a free-running caller from spinning; a media worker never sleeps.
void SleepMs(int ms) { PauseOffWorker(ms); }

std::string Hex(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return text;
}

// Copies `n` samples and fills the rest of the frame with zeros.
void CopyFill(int16_t* frame, int frameSamples, const int16_t* source, int n) {
  n = std::min(n, frameSamples);
  std::memcpy(frame, source, size_t(n) * 2);
  std::fill(frame + n, frame + frameSamples, int16_t(0));
}
}  // namespace

unsigned ProcessingTraceModule() {
  unsigned m = g_module.load(std::memory_order_relaxed);
  if (m == 0) {
    m = Tools::TraceRegisterModule("MSAP      ", Tools::TraceError);
    g_module.store(m, std::memory_order_relaxed);
  }
  return m;
}

unsigned ProcessingWaveTraceModule() {
  unsigned m = g_waveModule.load(std::memory_order_relaxed);
  if (m == 0) {
    m = Tools::TraceRegisterModule("MsApWav   ", Tools::TraceError);
    g_waveModule.store(m, std::memory_order_relaxed);
  }
  return m;
}

#define AP_TRACE(level, name, message) \
  VK_TRACE(level, ProcessingTraceModule(), this, endpoint->GetTraceValue(), name, message)

SAudioProcessing::SOptions SAudioProcessing::SOptions::FromSettings() {
  SOptions o;
  Tools::SConfig machine("Options", Tools::SConfig::SourceMachine);
  Tools::SConfig user("Options", Tools::SConfig::SourceUser);
  auto number = [&](const char* name, int def) {
    const int v = machine.GetNumValue(name, def);
    return v == def ? user.GetNumValue(name, def) : v;
  };
  o.agcSilenceLevel = number("AGCSilenceLevel", 800);
  o.agcLevel = number("AgcLevel", 15);
  o.disablePlc = machine.GetBool("DisablePLC", false);
  o.disableAgc = machine.GetBool("DisableAgc", false);
  o.disableEs = machine.GetBool("DisableES", false);
  return o;
}

SAudioProcessing::SAudioProcessing(SMediaEndpoint* owner) : SAudioProcessing(owner, SOptions::FromSettings()) {}

SAudioProcessing::SAudioProcessing(SMediaEndpoint* owner, const SOptions& o) : endpoint(owner), options(o) {
  DcRemoveInit(&rxDc, 12);
  DcRemoveInit(&txDc, 12);
  NoiseInit(&noise);
  AgcInit(&agc, options.agcLevel);
  HangoverInit(&silenceHangover, 4000);
  HangoverInit(&agcHangover, 400);
  LevelMeterInit(&levelMeter);
  {
    static const char* const kName = "SAudioProcessing::SAudioProcessing";
    const bool member = endpoint->IsConferenceMember();
    AP_TRACE(Tools::TraceInfo, kName,
             "Setting AGCSilenceLevel to: " << options.agcSilenceLevel << " - IsConferenceMember=" << member);
    AP_TRACE(Tools::TraceInfo, kName, "Disable PLC = " << options.disablePlc);
    AP_TRACE(Tools::TraceInfo, kName,
             "Setting AgcLevel to: " << options.agcLevel << " - IsConferenceMember=" << member);
    AP_TRACE(Tools::TraceInfo, kName, "Disable AGC = " << options.disableAgc);
    AP_TRACE(Tools::TraceInfo, kName, "Disable ES = " << options.disableEs);
  }
  dtmfDecoder = std::make_unique<SDTMFDecoder>(endpoint->GetId());
  recorder = std::make_unique<SAudioRecorder>(endpoint->GetId());
  const int type = endpoint->GetKind();
  // Built in this order so that the trace file numbers say which processing wrote them; only the
  // line canceller of wave and ISDN endpoints uses the last three.
  rxTrace = std::make_unique<SProcessingWaveTrace>("ApRx", endpoint->GetId(), endpoint, type);
  txTrace = std::make_unique<SProcessingWaveTrace>("ApTx", endpoint->GetId(), endpoint, type);
  lecTestSignal = std::make_unique<SProcessingWaveTrace>("LecTestMode.wav", endpoint->GetId(), endpoint, type,
                                                         false, false);
  lecRxTrace = std::make_unique<SProcessingWaveTrace>("LecRx", endpoint->GetId(), endpoint, type);
  lecTxTrace = std::make_unique<SProcessingWaveTrace>("LecTx", endpoint->GetId(), endpoint, type);
  CheckTraceInfo(endpoint->GetCallingNumber(), endpoint->GetCalledNumber(), endpoint->GetIpAddress());
  if (type == kEchoEndpointWave || type == kEchoEndpointIsdn)
    echo = std::make_unique<SEchoCancellation>(static_cast<IEchoEndpoint&>(*this),
                                               static_cast<ILecWaveTrace*>(this), options.disablePlc);
}

SAudioProcessing::~SAudioProcessing() {
  if (recorder && recorder->HasData()) recorder->CompressAndMove();
}

bool SAudioProcessing::CheckTraceInfo(const std::string& calling, const std::string& called, const std::string& ip) {
  static const char* const kName = "SAudioProcessing::CheckTraceInfo";
  Tools::SConfig tracing("Tracing", Tools::SConfig::SourceMachine);
  const std::string value = tracing.GetString("MsWavTrace", std::string());
  if (value.empty()) return false;
  SProcessingWaveTrace::SSelection wanted;
  const bool selected = SProcessingWaveTrace::SelectsConnection(value, calling, called, ip, &wanted);
  AP_TRACE(Tools::TraceInfo, kName,
           "Checking for: CallingNo=" << calling << " CalledNo=" << called << " IpAddress=" << ip
                                      << " SetLecTestMode=" << wanted.lecTestMode << " SetLecTrace=" << wanted.lecTrace
                                      << " SetApTrace=" << wanted.apTrace << " MsWavTrace=" << value);
  if (!selected) return false;
  AP_TRACE(Tools::TraceInfo, kName, "Part=" << wanted.part << wanted.detail);
  // Only turned on here; the processing acts on its own traces, the canceller follows "MsLecWav".
  if (wanted.apTrace) apTrace = true;
  return true;
}

// ---- ILecWaveTrace --------------------------------------------------------------------------------

void SAudioProcessing::WriteRx(const int16_t* before, const int16_t* after, int n) {
  lecRxTrace->KeepBefore(before, n);
  lecRxTrace->WritePairs(after, n);
}

void SAudioProcessing::WriteTx(const int16_t* before, const int16_t* after, int n) {
  lecTxTrace->KeepBefore(before, n);
  lecTxTrace->WritePairs(after, n);
}

bool SAudioProcessing::ReadTestSignal(int16_t* frame, int n) { return lecTestSignal->Read(frame, n); }

// ---- IEchoEndpoint --------------------------------------------------------------------------------

int SAudioProcessing::Type() const { return endpoint->GetKind(); }
uint32_t SAudioProcessing::Id() const { return endpoint->GetId(); }
int SAudioProcessing::EchoMode() const { return endpoint->ProcessingSettings().echoMode; }
void SAudioProcessing::SetEchoMode(int mode) { endpoint->SetEchoMode(mode); }
std::string SAudioProcessing::Label() const { return endpoint->GetDescription(); }

// ---- small pieces ---------------------------------------------------------------------------------

void SAudioProcessing::Unlock(Tools::SLockGuard<Tools::SMutex>& held) {
  held.Unlock();
  if (linkChangePending.load()) SleepMs(1);
}

bool SAudioProcessing::FindInput(SBaseAudioBuffer* buffer) const {
  return std::find(inputs.begin(), inputs.end(), buffer) != inputs.end();
}

int SAudioProcessing::ReaderOf(SBaseAudioBuffer* buffer) const {
  auto it = readers.find(buffer->GetId());
  return it == readers.end() ? -1 : it->second;
}

int SAudioProcessing::FrameSamples() const {
  int samples = 160;
  SMediaChannel* channel = endpoint->GetTransmitterChannel();
  if (!channel) channel = endpoint->GetReceiverChannel();
  if (channel && channel->GetFormat()) samples = channel->GetFormat()->GetSamplesPerFrame();
  return std::clamp(samples, 1, kMaxFrame);
}

void SAudioProcessing::FillNoAudio(int16_t* frame, int count, bool trace) {
  const auto& s = endpoint->ProcessingSettings();
  if (s.comfortNoise == 1) {
    NoiseFill(&noise, frame, count, s.noiseShift, 0);
    if (trace) AP_TRACE(Tools::TraceInfo3, "SAudioProcessing::TransmitOnce", "Comfort Noise inserted " << Label());
  } else {
    std::fill(frame, frame + count, int16_t(0));
  }
}

std::string SAudioProcessing::DecodeDtmfFor(int direction, const int16_t* frame, int count) {
  bool wanted = false;
  {
    Tools::SWaitAndSignal guard(endpoint->FilterLock());
    for (const auto& f : endpoint->Filters())
      if (f.kind == SMediaEndpoint::FilterDtmf && f.direction == direction) wanted = true;
  }
  return wanted ? dtmfDecoder->Decode(frame, size_t(count)) : std::string();
}

void SAudioProcessing::Activate() {
  Tools::SWaitAndSignal guard(processingLock);
  active = true;
}

void SAudioProcessing::Deactivate() {
  Tools::SWaitAndSignal guard(processingLock);
  active = false;
}

bool SAudioProcessing::InSilence() {
  Tools::SWaitAndSignal guard(processingLock);
  return silenceState;
}
int SAudioProcessing::InputCount() {
  Tools::SWaitAndSignal guard(processingLock);
  return int(inputs.size());
}
bool SAudioProcessing::HasPlc() {
  Tools::SWaitAndSignal guard(processingLock);
  return plc != nullptr || (echo && echo->Concealment());
}
bool SAudioProcessing::HasSuppressor() {
  Tools::SWaitAndSignal guard(processingLock);
  return suppressor != nullptr;
}
int SAudioProcessing::AgcGain() {
  Tools::SWaitAndSignal guard(processingLock);
  return agc.gain;
}
void SAudioProcessing::GainRange(int* minimum, int* maximum) {
  Tools::SWaitAndSignal guard(processingLock);
  *minimum = minGain;
  *maximum = maxGain;
}
SBaseAudioBuffer* SAudioProcessing::Output() {
  Tools::SWaitAndSignal guard(processingLock);
  return output;
}

// ---- receive --------------------------------------------------------------------------------------

bool SAudioProcessing::ReceiveOnce(const int16_t* samples, int count, uint32_t timestamp,
                                   const SSoundDescription& description) {
  static const char* const kName = "SAudioProcessing::ReceiveOnce";
  Tools::SLockGuard held(processingLock);
  if (Tools::TraceTest(Tools::TraceInfo, ProcessingWaveTraceModule())) apTrace = true;
  GapDiagnostics(rxGaps, "ReceiveOnce");
  SSoundDescription kind(description.Get());
  if (!active || !output || !frameBuffer || count < 0 || count > frameCapacity) {
    if (active && (count < 0 || count > frameCapacity))
      AP_TRACE(Tools::TraceError, kName, "Frame of " << count << " samples refused " << Label());
    held.Unlock();
    SleepMs(1);
    return false;
  }
  auto& settings = endpoint->ProcessingSettings();
  int16_t* frame = frameBuffer.get();
  if (kind.IsSilence() || !samples)
    std::fill(frame, frame + count, int16_t(0));
  else if (settings.echoMode == 5)
    DcRemove(&rxDc, samples, frame, count);
  else
    std::memcpy(frame, samples, size_t(count) * 2);

  if (apTrace) rxTrace->KeepBefore(frame, count);
  bool cancelled = false;
  if (echo) cancelled = echo->ReceiveCancel(frame, count);
  if (!cancelled && suppressor) {
    ESsetMode(suppressor.get(), settings.echoMode == 5 ? 1 : 0);
    const int result = ESpassRx(suppressor.get(), frame, count);
    if (result != 0) lastSuppressorResult = result;
  }
  if (echo) echo->ReceiveNetworkReference(frame, count);

  // The notifiers below run in this cycle: a link change they make knows it (InOwnCycle).
  receiveThread = std::this_thread::get_id();
  if (!kind.IsSilence() && silenceVad) {
    const bool speech = Hangover(&silenceHangover, count, VadProcess(silenceVad.get(), frame, count) != 0);
    if (!speech) {
      kind.Set(SSoundDescription::RealSilence);
    } else if (silenceState) {
      silentSamples = 0;
      silenceState = false;
      endpoint->NotifySignaller(false);
      endpoint->ResetSilenceFilters(SMediaEndpoint::DirReceiver);
    }
  }
  if (kind.IsSilence() && !silenceState) {
    silentSamples += count;
    if (silentSamples > 4000) {
      silentSamples = 0;
      silenceState = true;
      endpoint->NotifySignaller(true);
    }
  }
  endpoint->EvaluateFilters(SMediaEndpoint::DirReceiver, count, kind.IsSilence(),
                            DecodeDtmfFor(SMediaEndpoint::DirReceiver, frame, count));
  receiveThread = std::thread::id();
  if (!output || !frameBuffer) return false;  // a notifier took the output away
  if (settings.levelMeter == 1) LevelMeterUpdate(&levelMeter, frame, count, kind.IsSilence());
  if (settings.agcMode == 2 && agcVad && !options.disableAgc) ReceiveAgc(frame, count);
  if (settings.zeroCrossing == 1 && samples) ZeroCrossings(samples, count);
  if (apTrace) rxTrace->WritePairs(frame, count);

  uint8_t* location = nullptr;
  if (!output->WriteLock(&location, timestamp, kind, 0, count * 2)) {
    held.Unlock();
    SleepMs(1);
    return false;
  }
  if (location) std::memcpy(location, frame, size_t(std::min(count, output->GetFormat().GetSamplesPerFrame())) * 2);
  output->WriteUnlock();
  Unlock(held);
  return true;
}

void SAudioProcessing::ReceiveAgc(int16_t* frame, int count) {
  const bool speech = Hangover(&agcHangover, count, VadProcess(agcVad.get(), frame, count) != 0);
  const int g0 = agc.gain;
  if (g0 > maxGain) {
    agc.gain = maxGain;
  } else if (g0 < minGain) {
    uint32_t sum = 0;
    for (int t = 1; t < 187; ++t) {
      sum += gainHistogram[t];
      if (t >= minGain / 16) break;
      if (sum > uint32_t(3200 / t)) {
        minGain = 16 * t;
        maxGain = 32 * t;
        AP_TRACE(Tools::TraceInfo3, "SAudioProcessing::ReceiveOnce",
                 "New range of gains: Min=" << minGain << " Max=" << maxGain);
        break;
      }
    }
  }
  AgcProcess(&agc, frame, count, 800, speech);
  if (speech && agc.gain < 3000 && agc.gain >= 0) ++gainHistogram[agc.gain / 16];
  if (agc.gain != g0 || int(speech) != lastSpeech)
    AP_TRACE(Tools::TraceInfo3, "SAudioProcessing::ReceiveOnce",
             "ConfAGC: V=" << int(speech) << " Gn=" << agc.gain << " Min=" << minGain << " Max=" << maxGain);
  lastSpeech = speech;
}

void SAudioProcessing::ZeroCrossings(const int16_t* samples, int count) {
  if (count <= 0) return;
  auto& s = endpoint->ProcessingSettings();
  auto opposite = [](int a, int b) { return (a < 0 && b > 0) || (a > 0 && b < 0); };
  if (s.zcLastSample != 0 || samples[0] != 0) {
    ++s.zcBoundaryPairs;
    if (opposite(s.zcLastSample, samples[0])) ++s.zcBoundaryCrossings;
  }
  for (int i = 1; i < count; ++i) {
    ++s.zcPairs;
    if (opposite(samples[i - 1], samples[i])) ++s.zcCrossings;
  }
  s.zcLastSample = samples[count - 1];
}

void SAudioProcessing::GapDiagnostics(SGapStats& g, const char* side) {
  if (!Tools::TraceTest(Tools::TraceInfo3, ProcessingTraceModule())) return;
  const uint32_t now = Tools::GetMilliseconds();
  ++g.calls;
  if (g.calls < 100) {
    g.ring[g.calls % 9] = now;
    for (int i = 0; i < 9; ++i) {
      const uint32_t a = g.ring[i], b = g.ring[(i + 1) % 9];
      if (a && b && b > a && b - a > g.maximum) g.maximum = b - a;
    }
  } else if (g.calls == 100) {
    if (g.maximum >= 120) {
      g.calls = 50;
      g.maximum = 0;
    } else {
      g.accepted = (g.last ? now - g.last : 0) + 30;
      g.accepted = std::max(g.accepted, g.maximum + 30);
      AP_TRACE(Tools::TraceInfo3, "SAudioProcessing::GapDiagnostics",
               side << " -> Searching for gaps bigger than " << g.accepted << " milliseconds ");
    }
  } else if (g.last && now - g.last > g.accepted) {
    AP_TRACE(Tools::TraceInfo3, "SAudioProcessing::GapDiagnostics",
             "!### didn't call " << side << " for " << (now - g.last) << " milliseconds, accepted gaps=" << g.accepted
                                 << " " << Label());
  }
  g.last = now;
}

// ---- transmit -------------------------------------------------------------------------------------

bool SAudioProcessing::LeaveTransmit(Tools::SLockGuard<Tools::SMutex>& held, int sleepMs) {
  transmitBusy = false;
  transmitThread = std::thread::id();
  held.Unlock();
  if (sleepMs > 0) SleepMs(sleepMs);
  return false;
}

bool SAudioProcessing::TransmitOnce(int16_t* out, int* outCount, SSoundDescription* description, bool wait) {
  const int samples = FrameSamples();
  const int frameMs = std::max(1, samples / 8);
  Tools::SLockGuard held(processingLock);
  if (Tools::TraceTest(Tools::TraceInfo, ProcessingWaveTraceModule())) apTrace = true;
  GapDiagnostics(txGaps, "TransmitOnce");
  *outCount = 0;
  SSoundDescription outKind(SSoundDescription::ZeroSilence);
  if (description) description->Set(SSoundDescription::ZeroSilence);
  transmitBusy = true;
  transmitThread = std::this_thread::get_id();
  if (!active) return LeaveTransmit(held, 1);

  SBaseAudioBuffer* signalling = nullptr;
  if (wait && WaitsForInput()) {
    signalling = SignallingInput();
    if (!signalling) return LeaveTransmit(held, frameMs);
    const int reader = ReaderOf(signalling);
    const int timeout = waitTimeout;
    held.Unlock();
    // The buffer stays: RemoveBuffer waits while this cycle is busy.
    if (!signalling->WaitForNewData(reader, timeout)) {
      waitTimeout = frameMs;
      transmitBusy = false;
      transmitThread = std::thread::id();
      SleepMs(1);
      return false;
    }
    waitTimeout = frameMs * 3 / 2;
    held.Lock();
    if (!active) return LeaveTransmit(held, 1);
  }

  // Rounds again while an input deleted silence, to catch up with it.
  bool lost = false;
  int rounds = 0;
  while (MixInputs(out, samples, outKind, lost) == DeleteSilence && ++rounds < 16) {
  }
  FinishFrame(out, samples, outKind);
  if (signalling && FindInput(signalling)) signalling->AckNewData(ReaderOf(signalling));
  *outCount = samples;
  if (description) description->Set(outKind.Get());
  transmitBusy = false;
  transmitThread = std::thread::id();
  Unlock(held);
  return true;
}

// One round of the transmit mix under the processing lock: the inputs read and mixed into `out`,
// then concealed, levelled and echo-processed; answers the last input's action. `lost` stays set
// once an input lost a frame.
int SAudioProcessing::MixInputs(int16_t* out, int samples, SSoundDescription& outKind, bool& lost) {
  static const char* const kName = "SAudioProcessing::TransmitOnce";
  const auto& settings = endpoint->ProcessingSettings();
  const bool member = settings.conferenceMember;
  bool noAudio = false;
  int lastAction = PlayData;
  outKind.Set(SSoundDescription::ZeroSilence);
  const bool lastValid = member && lastTaken && FindInput(lastTaken);
  noAudio = !inputs.empty();
  if (inputs.empty()) std::fill(out, out + samples, int16_t(0));
  int taken = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    SBaseAudioBuffer* b = inputs[i];
    const int reader = ReaderOf(b);
    int gain = 100;
    if (b->GetEndpoint() && b->GetEndpoint()->GetEndpointType() == SMediaEndpoint::PlayFile) {
      const auto* owner = dynamic_cast<const SMediaEndpoint*>(b->GetEndpoint());
      gain = b->GetReaderVolume(reader) * (owner ? owner->GetPlaybackLevel() : 100) / 100;
      if (gain != 100) gain = gain * 1024 / 100;
    }
    const uint8_t* first = nullptr;
    const uint8_t* second = nullptr;
    int firstLength = 0, secondLength = 0, action = PlayData;
    SSoundDescription sourceKind;
    bool locked = b->ReadLock(reader, &first, &firstLength, &second, &secondLength, &sourceKind, &action);
    for (int again = 0; locked && action == DeleteSilence && inputs.size() >= 2 && again < 16; ++again) {
      b->ReadUnlock(reader);
      locked = b->ReadLock(reader, &first, &firstLength, &second, &secondLength, &sourceKind, &action);
    }
    lastAction = action;
    if (action == InsertNoise && (!member || b == lastTaken)) lost = true;
    const int n1 = first ? std::max(0, firstLength) : 0;  // lengths in samples
    if (n1 > 0) {
      const int16_t* source = reinterpret_cast<const int16_t*>(first);
      int n = std::min(n1, samples);
      const int n2 = second ? std::max(0, secondLength) : 0;
      if (gain != 100 || (n2 > 0 && n < samples)) {
        std::memcpy(mixScratch, first, size_t(n) * 2);
        const int extra = std::min(n2, samples - n);
        if (extra > 0) std::memcpy(mixScratch + n, second, size_t(extra) * 2);
        n += extra;
        std::fill(mixScratch + n, mixScratch + samples, int16_t(0));
        if (gain != 100) ScaleSamples(mixScratch, samples, gain);
        source = mixScratch;
        n = samples;
      }
      bool used = false;
      if (!member) {
        noAudio = false;
        if (taken == 0 || (outKind.IsSilence() && !sourceKind.Has(SSoundDescription::ZeroSilence))) {
          CopyFill(out, samples, source, n);
          taken = 1;
          used = true;
        } else if (!sourceKind.IsSilence()) {
          MixAdd(out, source, n);
          used = true;
        }
      } else if ((!lastValid && taken == 0 && !sourceKind.Has(SSoundDescription::ZeroSilence)) ||
                 (b == lastTaken && outKind.IsSilence()) || !sourceKind.IsSilence() ||
                 (taken == 0 && i + 1 == inputs.size())) {
        noAudio = false;
        if (taken > 0)
          MixAdd(out, source, n);
        else
          CopyFill(out, samples, source, n);
        lastTaken = b;
        ++taken;
        used = true;
      }
      if (used && outKind.IsSilence() && !sourceKind.IsSilence()) outKind.Set(SSoundDescription::NoSilence);
    }
    if (locked) b->ReadUnlock(reader);
  }
  if (member && lost && outKind.IsSilence()) noAudio = true;
  if (noAudio) std::fill(out, out + samples, int16_t(0));
  if (apTrace) txTrace->KeepBefore(out, samples);

  if (echo) echo->TransmitTestSignal(out, samples);
  PlcState* concealment = plc ? plc.get() : (echo ? echo->Concealment() : nullptr);
  if (concealment) {
    if (noAudio && lost) {
      AP_TRACE(Tools::TraceInfo3, kName, "Packet interpolated " << Label());
      PlcProcess(concealment, out, samples, true);
    } else {
      if (noAudio) FillNoAudio(out, samples, true);
      PlcProcess(concealment, out, samples, false);
    }
  } else if (noAudio) {
    FillNoAudio(out, samples, false);
  }
  if (settings.agcMode == 1 && agcVad) {
    const bool speech = Hangover(&agcHangover, samples, VadProcess(agcVad.get(), out, samples) != 0);
    if (!options.disableAgc) AgcProcess(&agc, out, samples, 800, speech);
  }
  const int level = settings.playbackLevel.load(std::memory_order_relaxed);
  if (level != 100) ScaleSamples(out, samples, level * 1024 / 100);
  if (echo) echo->TransmitNetwork(out, samples);
  return lastAction;
}

// The mixed frame's DTMF tones, echo reference and filters, under the processing lock.
void SAudioProcessing::FinishFrame(int16_t* out, int samples, SSoundDescription& outKind) {
  static const char* const kName = "SAudioProcessing::TransmitOnce";

  if (!currentJob && !dtmfQueue.empty()) {
    currentJob = std::move(dtmfQueue.front());
    dtmfQueue.pop_front();
    if (!currentJob->InitJob(endpoint->GetId())) currentJob->length = 0;
    AP_TRACE(Tools::TraceInfo3, kName,
             "Start playing DtmfString=" << currentJob->digits << " ToneDuration=" << currentJob->toneMs
                                         << " GapDuration=" << currentJob->gapMs << " Volume=" << currentJob->volume
                                         << " JobId=" << currentJob->jobId);
  }
  if (currentJob && currentJob->pcm) {
    const int n = std::min(samples, currentJob->length - currentJob->position);
    if (n > 0) {
      std::memcpy(out, currentJob->pcm.get() + currentJob->position, size_t(n) * 2);
      outKind.Set(SSoundDescription::NoSilence);
      currentJob->position += n;
    }
  }
  if (echo) {
    echo->TransmitReference(out, samples);
  } else if (suppressor) {
    DcRemove(&txDc, out, out, samples);
    ESpassTx(suppressor.get(), out, samples);
  }
  endpoint->EvaluateFilters(SMediaEndpoint::DirTransmitter, samples, outKind.IsSilence(),
                            DecodeDtmfFor(SMediaEndpoint::DirTransmitter, out, samples));
  if (apTrace) txTrace->WritePairs(out, samples);
  if (currentJob && currentJob->position >= currentJob->length) {
    AP_TRACE(Tools::TraceInfo3, kName,
             "Playing DtmfString=" << currentJob->digits << " done. ToneDuration=" << currentJob->toneMs
                                   << " GapDuration=" << currentJob->gapMs << " Volume=" << currentJob->volume
                                   << " JobId=" << currentJob->jobId);
    if (currentJob->finished) currentJob->finished.Notify(int(endpoint->GetId()), int(currentJob->jobId));
    currentJob.reset();
  }
}

bool SAudioProcessing::WaitsForInput() const {
  const int type = endpoint->GetKind();
  return type == SMediaEndpoint::Rtp || type == SMediaEndpoint::RecordFile;
}

SBaseAudioBuffer* SAudioProcessing::SignallingInput() const {
  const IAudioBufferEndpoint* preferred = endpoint->GetSignaller();
  if (preferred)
    for (SBaseAudioBuffer* b : inputs)
      if (b->GetEndpoint() == preferred) return b;
  for (SBaseAudioBuffer* b : inputs)
    if (b->GetEndpoint() && SMediaEndpoint::IsSignallingKind(b->GetEndpoint()->GetEndpointType())) return b;
  return inputs.empty() ? nullptr : inputs.front();
}

int SAudioProcessing::TransmitClocking() {
  Tools::SWaitAndSignal guard(processingLock);
  if (!WaitsForInput()) return ClockByPeriod;
  SBaseAudioBuffer* input = SignallingInput();
  if (!input) return ClockNone;
  return input->SignalsReader(ReaderOf(input)) ? ClockByInput : ClockByPeriod;
}

// ---- DTMF jobs ------------------------------------------------------------------------------------

bool SAudioProcessing::SPlayDtmfJob::InitJob(uint32_t endpointId) {
  SDTMFEncoder encoder(endpointId);
  size_t need = 0;
  encoder.GenerateDigits(nullptr, &need, digits, toneMs, gapMs, volume);
  pcm.reset(new (std::nothrow) int16_t[need ? need : 1]());
  position = 0;
  length = 0;
  if (!pcm) return false;
  VK_TRACE(Tools::TraceInfo3, ProcessingTraceModule(), this, 0, "SPlayDtmfJob::InitJob",
           "DTMF InitJob: ReqBufSize=" << need << " pPcmBuffer=" << Hex(pcm.get()));
  size_t count = need;
  const bool ok = need == 0 || encoder.GenerateDigits(pcm.get(), &count, digits, toneMs, gapMs, volume);
  length = ok ? int(count) : 0;
  return ok;
}

void SAudioProcessing::QueueDtmfJob(const std::string& digits, uint16_t toneMs, uint16_t gapMs, uint16_t volume,
                                    uint32_t jobId, const Tools::SNotifier& finished) {
  auto job = std::make_unique<SPlayDtmfJob>();
  job->digits = digits;
  job->toneMs = toneMs;
  job->gapMs = gapMs;
  job->volume = volume;
  job->jobId = jobId;
  job->finished = finished;
  Tools::SWaitAndSignal guard(processingLock);
  dtmfQueue.push_back(std::move(job));
}

}  // namespace Media
