#include "media/echo/EchoCancellation.h"

#include "media/dsp/Plc.h"
#include "media/echo/Aec.h"
#include "media/echo/EchoSuppressor.h"
#include "media/echo/Lec.h"
#include "velklib/Config.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace Media {

namespace {

const char* const kSection = "Options";
constexpr int kDefaultMaxChannels = 30;
constexpr int kDefaultSwitchOffLevel = 45;
constexpr uint32_t kEvaluationFrames = 1800;

std::atomic<int> g_maxChannels{-1};
std::atomic<int> g_switchOffLevel{0};
std::mutex g_channelsLock;
int g_activeChannels = 0;

unsigned Module(std::atomic<unsigned>& slot, const char* name) {
  unsigned m = slot.load(std::memory_order_relaxed);
  if (m == 0) {
    m = Tools::TraceRegisterModule(name, Tools::TraceError);
    slot.store(m, std::memory_order_relaxed);
  }
  return m;
}
std::atomic<unsigned> g_msap{0}, g_msctrl{0}, g_lecWav{0};
unsigned ProcessingModule() { return Module(g_msap, "MSAP      "); }
unsigned ControlModule() { return Module(g_msctrl, "MSCtrl    "); }
unsigned LecWaveModule() { return Module(g_lecWav, "MsLecWav  "); }

#define ECHO_TRACE(level, module, message) \
  VK_TRACE(level, module, this, endpoint.Id(), "SAudioProcessing", message)

// A number is read machine-wide and, when it equals its default there, again for the current user.
int ReadNumber(const char* name, int def) {
  Tools::SConfig machine(kSection, Tools::SConfig::SourceMachine);
  const int value = machine.GetNumValue(name, def);
  if (value != def) return value;
  Tools::SConfig user(kSection, Tools::SConfig::SourceUser);
  return user.GetNumValue(name, def);
}

bool ReadBool(const char* name, bool def) {
  Tools::SConfig machine(kSection, Tools::SConfig::SourceMachine);
  return machine.GetBool(name, def);
}

int ModuleLevel(unsigned module) { return module ? Tools::TraceGetModuleLevel(module) : 0; }

void* Allocate(std::size_t size) { return std::malloc(size); }
void Release(void* p) { std::free(p); }

}  // namespace

bool LoadLecStats(uint8_t* data, int length) {
  if (!data || length <= 0) return false;
  Tools::SConfig options(kSection, Tools::SConfig::SourceRegistry);
  unsigned size = static_cast<unsigned>(length);
  return options.GetBinary("LecStats", data, &size) && size == static_cast<unsigned>(length);
}

bool SaveLecStats(const uint8_t* data, int length) {
  if (!data || length <= 0) return false;
  // The statistic belongs to the machine, whoever runs the server.
  Tools::SConfig options(kSection, Tools::SConfig::SourceMachine);
  return options.SetBinary("LecStats", data, length);
}

int SEchoCancellation::ActiveChannels() {
  std::lock_guard<std::mutex> guard(g_channelsLock);
  return g_activeChannels;
}
int SEchoCancellation::MaxActiveChannels() { return g_maxChannels.load(); }
int SEchoCancellation::SwitchOffEchoLevel() { return g_switchOffLevel.load(); }
void SEchoCancellation::ForgetSettings() {
  g_maxChannels.store(-1);
  g_switchOffLevel.store(0);
}

SEchoCancellation::SEchoCancellation(IEchoEndpoint& ep, ILecWaveTrace* waveTrace, bool disablePlc)
    : endpoint(ep), trace(waveTrace) {
  const int type = endpoint.Type();
  endpoint.lecStartTime = endpoint.lecSwitchOffTime = 0;
  endpoint.lecSwitchedOff = false;
  if (type != kEchoEndpointWave && type != kEchoEndpointIsdn) return;

  if (g_maxChannels.load() < 0) {
    g_maxChannels.store(ReadNumber("LecMaxActiveChannels", kDefaultMaxChannels));
    ECHO_TRACE(4, ProcessingModule(), "Setting max. active channels to: " << g_maxChannels.load());
  }
  if (g_switchOffLevel.load() == 0) {
    g_switchOffLevel.store(ReadNumber("LecSwitchOffEchoLevel", kDefaultSwitchOffLevel));
    ECHO_TRACE(4, ProcessingModule(), "Setting LecSwitchOffEchoLevel to: -" << g_switchOffLevel.load());
  }
  const uint32_t id = endpoint.Id();
  if (type == kEchoEndpointWave) {
    aec = std::make_unique<AecInstance>();
    AecReset(aec.get(), 0, 2000, id | 0x20000000u);
    es = std::make_unique<ESInstance>();
    ESinit(es.get(), id | 0x40000000u, 160, 0);
  }
  const bool useNetwork = ReadBool("UseESNetworkDirection", type == kEchoEndpointWave);
  if (useNetwork) {
    network = std::make_unique<ESInstance>();
    ESinit(network.get(), id | 0x80000000u, 160, 12);
    qaMode = ReadBool("ESNetworkDirectionQAMode", false);
    // The Scroll Lock and Num Lock indicators of QA mode need a keyboard this server has not got.
    static std::atomic<bool> told{false};
    if (qaMode && !told.exchange(true))
      ECHO_TRACE(4, ProcessingModule(), "QA mode: no lock-key indicators on this system, EP=" << endpoint.Label());
    ECHO_TRACE(4, ProcessingModule(), "Initialized ES to search for echo in network direction, QAMode="
                                          << qaMode << " EP=" << endpoint.Label());
  } else {
    ECHO_TRACE(4, ProcessingModule(), "Switched off ES in network direction via registry, QAMode=" << qaMode
                                          << " EP=" << endpoint.Label());
  }
  DcRemoveInit(&rxDc, 8);
  DcRemoveInit(&txDc, 8);

  if (!disablePlc) {
    plc = std::make_unique<PlcState>();
    if (PlcReset(plc.get(), 0, 160) != 0) {
      ECHO_TRACE(2, ProcessingModule(), "PLC Reset failed!!!");
      plc.reset();
    }
  }
  lec = LecCreate(&Allocate, &Release, &LoadLecStats, &SaveLecStats, 0, 0, 0);
  if (!lec) {
    ECHO_TRACE(2, ProcessingModule(), "could not allocate memory for lec !!!");
  } else {
    LecReset(lec, id | 0x10000000u);
    int active;
    {
      std::lock_guard<std::mutex> guard(g_channelsLock);
      active = ++g_activeChannels;
    }
    LecOptions o{};
    o.func = 1;
    const int mode = endpoint.EchoMode();
    o.flags = mode == 3 ? 15 : 9;
    o.tail = 0;
    o.predelay = 0;
    o.rx2100SearchDur = 120;
    o.tx2100SearchDur = 120;
    o.txBypass = mode == 4 ? 15 : 0;
    o.decModeEnable = static_cast<uint16_t>(ReadNumber("LecDoubleEchoCancelation", 1));
    o.reduceTimeConsumption = static_cast<uint16_t>(ReadNumber("LecReduceTimeConsumption", 0));
    char address[16];
    std::snprintf(address, sizeof address, "0x%08x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(lec)));
    ECHO_TRACE(4, ProcessingModule(), "Init Lec with Options = " << o.flags << " TxOptions = " << o.txBypass
                                          << ", LecActiveChannels=" << active << ", LecMaxActiveChannels="
                                          << g_maxChannels.load() << ", DoubleEchoCancelation=" << o.decModeEnable
                                          << ", ReduceTimeConsumption=" << o.reduceTimeConsumption
                                          << ", LecChan=" << address);
    LecResult result{};
    LecConfig(lec, &o, &result);
    if (result.reason != 0) ECHO_TRACE(2, ProcessingModule(), "Init of LEC failed, reason= " << result.reason);
  }
  lecTrace = ModuleLevel(LecWaveModule()) >= 4;
  lecTestMode = ModuleLevel(LecWaveModule()) >= 5;
}

SEchoCancellation::~SEchoCancellation() {
  if (lec) {
    if (endpoint.Type() == kEchoEndpointIsdn) {
      ECHO_TRACE(4, ControlModule(), "Max. echo found for this connection: " << biggestEcho);
      if (!endpoint.lecSwitchedOff) endpoint.lecSwitchOffTime = Tools::GetMilliseconds();
      const int64_t span = int64_t(endpoint.lecSwitchOffTime) - int64_t(endpoint.lecStartTime);
      endpoint.ReportLecInfo(endpoint.lecSwitchedOff, static_cast<uint32_t>(std::llabs(span) / 1000));
    }
    LecDelete(lec);
    int active;
    {
      std::lock_guard<std::mutex> guard(g_channelsLock);
      active = --g_activeChannels;
    }
    ECHO_TRACE(4, ProcessingModule(), "Decremented LecActiveChannels=" << active
                                          << " LecMaxActiveChannels=" << g_maxChannels.load());
  }
}

bool SEchoCancellation::ReceiveCancel(int16_t* frame, int n) {
  if (!frame || n <= 0) return false;
  const int mode = endpoint.EchoMode();
  if (mode == 1 && aec) {
    AecProcessRx(aec.get(), frame, n);
    return true;
  }
  if (mode >= 2 && mode <= 4 && lec) {
    const uint32_t t0 = Tools::GetMilliseconds();
    const bool tracing = lecTrace && trace && trace->Enabled() && lec->referenceReceived > 0;
    std::vector<int16_t> before;
    if (tracing) before.assign(frame, frame + n);
    const int r = LecProcessRx(lec, frame, n);
    if (mode == 3 && (r == 1 || r == 2) && endpoint.Type() == kEchoEndpointIsdn) endpoint.ToneNotification(r);
    const uint32_t now = Tools::GetMilliseconds();
    if (endpoint.lecStartTime == 0) endpoint.lecStartTime = now;
    if (now - t0 > 70)
      ECHO_TRACE(4, ControlModule(), "!### Needed " << (now - t0) << " milliseconds for LEC calculation " << endpoint.Label());
    if (tracing) trace->WriteRx(before.data(), frame, n);
    return true;
  }
  return false;
}

void SEchoCancellation::ReceiveNetworkReference(int16_t* frame, int n) {
  if (!network || !frame || n <= 0) return;
  if (int64_t(n) * 4 >= int64_t(referenceCount) - int64_t(processedCount)) {
    const int mode = endpoint.EchoMode();
    if (mode < 2 || mode > 5) DcRemove(&rxDc, frame, frame, n);
    ESpassTx(network.get(), frame, n);
    referenceCount += uint32_t(n);
  } else {
    ECHO_TRACE(6, ProcessingModule(), "Skipping ESpassTx (TxSamples=" << referenceCount << " RxSamples=" << processedCount
                                          << ") " << endpoint.Label());
  }
}

void SEchoCancellation::TransmitNetwork(int16_t* frame, int n) {
  if (!network || !frame || n <= 0) return;
  DcRemove(&txDc, frame, frame, n);
  const int f = ESpassRx(network.get(), frame, n);
  if (f != 0) lastNetworkResult = f;
  if (f & EsEchoConfirmed) ECHO_TRACE(6, ProcessingModule(), "ESNetwork: Echo found");
  else if (f & EsEchoDisappeared) ECHO_TRACE(6, ProcessingModule(), "ESNetwork: Echo disappeared");
  if (f & EsSwitchedOn) ECHO_TRACE(6, ProcessingModule(), "ESNetwork: EchoSuppressor is on");
  else if (f & EsSwitchedOff) ECHO_TRACE(6, ProcessingModule(), "ESNetwork: EchoSuppressor is off");
  processedCount += uint32_t(n);
  if (int64_t(n) * 2 < int64_t(processedCount) - int64_t(referenceCount)) {
    ECHO_TRACE(6, ProcessingModule(), "Calling ESpassTx (silence insertion) RxSamples=" << processedCount
                                          << " TxSamples=" << referenceCount << " " << endpoint.Label());
    std::vector<int16_t> silence(size_t(n), 0);
    ESpassTx(network.get(), silence.data(), n);
    referenceCount += uint32_t(n);
  }
}

bool SEchoCancellation::TransmitTestSignal(int16_t* frame, int n) {
  if (!lecTestMode || endpoint.Type() != kEchoEndpointIsdn || !trace || !frame || n <= 0) return false;
  return trace->ReadTestSignal(frame, n);
}

bool SEchoCancellation::TransmitReference(int16_t* frame, int n) {
  if (!frame || n <= 0) return false;
  if (!lecTrace && ModuleLevel(LecWaveModule()) >= 4) lecTrace = true;
  const int mode = endpoint.EchoMode();
  if (mode == 1 && aec) {
    AecProcessTx(aec.get(), frame, n);
    return true;
  }
  if (mode >= 2 && mode <= 4 && lec) {
    const bool tracing = lecTrace && trace && trace->Enabled() && lec->referenceReceived > 0;
    const int r = LecProcessTx(lec, frame, n);
    if (mode == 4 && (r == 1 || r == 2) && endpoint.Type() == kEchoEndpointIsdn) endpoint.ToneNotification(r);
    if (tracing) trace->WriteTx(frame, frame, n);
    SwitchOffEvaluation();
    return true;
  }
  return false;
}

void SEchoCancellation::SwitchOffEvaluation() {
  int level = 0;
  LecGetStatus(lec, &level);
  if (level != 0 && (biggestEcho == 0 || biggestEcho > level)) biggestEcho = level;
  if (frameCounter++ < kEvaluationFrames) return;
  frameCounter = 0;
  const int max = g_maxChannels.load(), switchOff = g_switchOffLevel.load();
  const int active = ActiveChannels();
  if (active < max) return;
  ECHO_TRACE(6, ControlModule(), "Lec: biggest echo till now: -" << biggestEcho << " dB "
                                     << " echo level to switch off LEC: -" << switchOff << " dB");
  if (switchOff != 0 && (biggestEcho == 0 || biggestEcho >= switchOff)) {
    endpoint.SetEchoMode(0);
    ECHO_TRACE(4, ControlModule(), "Lec: no big echo found, switching off lec."
                                       << " LecActiveChannels=" << active << " LecMaxActiveChannels=" << max
                                       << " biggest echo till now: -" << biggestEcho
                                       << " dB echo level to switch off LEC: -" << switchOff << " dB");
    endpoint.lecSwitchedOff = true;
    endpoint.lecSwitchOffTime = Tools::GetMilliseconds();
  }
}

}  // namespace Media
