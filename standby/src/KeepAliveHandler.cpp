#include "standby/KeepAliveHandler.h"

#include <ctime>

#include "velklib/Config.h"
#include "velklib/EventLog.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"

namespace Standby {

namespace {

std::atomic<unsigned> g_module{0};

constexpr unsigned kEventActive = 0x41022208;
constexpr unsigned kEventPassive = 0x41022209;
constexpr unsigned kEventPeerLost = 0x8102101A;
constexpr uint32_t kPeerLostRepeat = 120001;  // ms between two reports of lost peers

}  // namespace

void WriteEvent(unsigned id, unsigned short type, const std::vector<std::string>& strings) {
  try {
    Tools::SEventLog log;
    log.NewEvent(id, type, 1);
    for (const auto& s : strings) log.AddString(std::wstring(s.begin(), s.end()));
    log.Report();
  } catch (...) {
    // The event log is not essential to the switch-over.
  }
}

unsigned KeepAliveTraceModule() { return Tools::TraceModuleOnce(g_module, "SrvKpAlive", Tools::TraceWarning); }

// ---- settings --------------------------------------------------------------------------------------

unsigned SKeepAliveSettings::CheckTimeFromSetting(int seconds) {
  unsigned value = static_cast<unsigned>(seconds);
  if (value == 0xFFFFFFFFu) return 120000;
  if (value < 15) return 0;
  return value > 0xFFFFFFFFu / 1000 ? 0xFFFFFFFFu : value * 1000;
}

unsigned SKeepAliveSettings::TimeoutFactorFromSetting(int factor) { return factor < 2 ? 10 : unsigned(factor); }

SKeepAliveSettings SKeepAliveSettings::Read(unsigned short port, const std::string& standbyName,
                                            unsigned short standbyPort) {
  Tools::SConfig options("Options", Tools::SConfig::SourceMachine);
  SKeepAliveSettings s;
  auto portOf = [&](const char* name, unsigned short given) -> unsigned short {
    if (given) return given;
    int read = options.GetNumValue(name, 65010);
    return read <= 0 || read > 65535 ? 65010 : static_cast<unsigned short>(read);
  };
  s.listenPort = portOf("StandbyPort", port);
  s.timeoutFactor = TimeoutFactorFromSetting(options.GetNumValue("StandbyTimeoutFactor", 10));
  s.checkTimeMs = CheckTimeFromSetting(options.GetNumValue("StandbyCheckTimeSecs", -1));
  s.standbyServer = standbyName.empty() ? options.GetStringWithDefault("StandbyServer", "") : standbyName;
  s.remotePort = portOf("StandbyRemotePort", standbyPort);
  return s;
}

// ---- the handler -------------------------------------------------------------------------------------

SKeepAliveHandlerServer::SKeepAliveHandlerServer(uint64_t programVersion, SKeepAliveSettings s)
    : settings(std::move(s)), version(programVersion) {
  const unsigned module = KeepAliveTraceModule();
  VK_TRACE(Tools::TraceInfo, module, this, 0, "SKAHdlSrv::SKAHdlSrv",
           "() Keep alive: msg interval is " << settings.intervalMs << " ms, timeout is " << settings.timeoutFactor
                                             << " msg intervals.");
  VK_TRACE(Tools::TraceInfo, module, this, 0, "SKAHdlSrv::SKAHdlSrv",
           "() Keep alive: check interval is " << settings.checkTimeMs << " ms.");
  VK_TRACE(Tools::TraceInfo, module, this, 0, "SKAHdlSrv::SKAHdlSrv",
           "() Using listening port " << settings.listenPort << " for keep alive.");
}

void SKeepAliveHandlerServer::Trace(int level, const char* function, const std::string& text) const {
  VK_TRACE(level, KeepAliveTraceModule(), this, 0, function, "() " << Tag() << " " << text);
}

bool SKeepAliveHandlerServer::IsActiveState() const {
  uint32_t s = state.load();
  return s == StateActive || s == StateFallbackDem;
}

uint32_t SKeepAliveHandlerServer::ReportedState() const {
  const uint32_t s = state.load();
  return s == StateActive && !IsServing() ? StateFallback : s;
}

void SKeepAliveHandlerServer::HeardFromPeer(uint32_t tick) {
  SetLastReceive(tick);
  heardTick = tick ? tick : 1;
  heardAt = static_cast<int64_t>(std::time(nullptr));
}

bool SKeepAliveHandlerServer::HeardWithinTimeout(uint32_t now) const {
  return heardTick && now - heardTick <= settings.timeoutFactor * settings.intervalMs;
}

unsigned SKeepAliveHandlerServer::GetSecondsActive() const {
  if (!activeSince) return 0;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  return now > activeSince ? static_cast<unsigned>(now - activeSince) : 0;
}

void SKeepAliveHandlerServer::SetState(uint32_t newState) {
  switch (newState) {
    case StateFallback:
      activeSince = 0;
      Trace(Tools::TraceInfo, "SKAHdlSrv::SetState", "Changing server's state to PASSIVE.");
      WriteEvent(kEventPassive, Tools::EventLogInformationType);
      break;
    case StateActive:
      activeSince = static_cast<int64_t>(std::time(nullptr));
      Trace(Tools::TraceInfo, "SKAHdlSrv::SetState", "Changing server's state to ACTIVE.");
      WriteEvent(kEventActive, Tools::EventLogInformationType);
      break;
    case StateChecking:
      Trace(Tools::TraceInfo2, "SKAHdlSrv::SetState", "Changing server's state to CHECKING.");
      if (!checkStarted) {
        uint32_t now = Tools::GetTickCount32();
        checkStarted = now ? now : 1;
      }
      break;
    default:
      break;
  }
  state = newState;
}

void SKeepAliveHandlerServer::ReportPeerLost() {
  if (peerLostReported) return;
  peerLostReported = true;
  uint32_t now = Tools::GetTickCount32();
  if (lastPeerLostReport && now - lastPeerLostReport < kPeerLostRepeat) return;
  WriteEvent(kEventPeerLost, Tools::EventLogWarningType);
  lastPeerLostReport = now ? now : 1;
  peerDown.Signal();
}

void SKeepAliveHandlerServer::StartPeerServerChecking() {
  const char* fn = "SKAHdlSrv::StartPeerServerChecking";
  if (!pinger) {
    Trace(Tools::TraceError, fn, "No ping object. Immediate switchover.");
    HandleEvent(EvCheckError);
    return;
  }
  if (settings.checkTimeMs == 0) {
    Trace(Tools::TraceInfo2, fn,
          "Checking turned off by configuration (registry key 'StandbyCheckTimeSecs'). Immediate switchover.");
    HandleEvent(EvCheckTimeout);
    return;
  }
  // The address the peer's keep-alive connection came from: the host name it reports of itself
  // need not resolve here.
  const std::string name = checkAddress ? DottedAddress(checkAddress) : PeerName();
  if (name.empty()) {
    Trace(Tools::TraceError, fn, "Could not start pinging. No peer name. Immediate switchover.");
    HandleEvent(EvCheckError);
    return;
  }
  if (pinger->Start(name, settings.checkTimeMs)) {
    Trace(Tools::TraceInfo2, fn, "Pinging '" + name + "' started.");
  } else {
    Trace(Tools::TraceError, fn, "Could not start pinging '" + name + "'. Immediate switchover.");
    HandleEvent(EvCheckError);
  }
}

void SKeepAliveHandlerServer::StopPeerServerChecking() {
  if (pinger) {
    pinger->Stop();
    Trace(Tools::TraceInfo2, "SKAHdlSrv::StopPeerServerChecking", "Pinging stopped.");
  }
  checkStarted = 0;
}

void SKeepAliveHandlerServer::PollPeerServerChecking() {
  if (!pinger || !checkStarted) return;
  if (Tools::GetTickCount32() - checkStarted >= settings.checkTimeMs) {
    StopPeerServerChecking();
    HandleEvent(EvCheckTimeout);
    return;
  }
  int status = pinger->GetStatus();
  if (status == -3) {
    StopPeerServerChecking();
  } else if (status == -1 || status == -2) {
    StopPeerServerChecking();
    HandleEvent(EvCheckError);
  }
}

// ---- master ------------------------------------------------------------------------------------------

SKeepAliveHandlerServerPrimary::SKeepAliveHandlerServerPrimary(uint64_t programVersion, SKeepAliveSettings s,
                                                               std::string ownHostName)
    : SKeepAliveHandlerServer(programVersion, std::move(s)) {
  Trace(Tools::TraceInfo3, "SKAHdlSrvPrim::SKAHdlSrvPrim",
        "CTOR, listen port " + std::to_string(settings.listenPort) + ", SSS '" + settings.standbyServer +
            "', SSS-port " + std::to_string(settings.remotePort) + ".");
  standbyName = settings.standbyServer;
  peerPort = settings.remotePort;
  masterName = std::move(ownHostName);
  Trace(Tools::TraceInfo, "SKAHdlSrvPrim::SKAHdlSrvPrim", "hostname is '" + masterName + "'.");
  Trace(Tools::TraceInfo, "SKAHdlSrvPrim::SKAHdlSrvPrim",
        "Using '" + standbyName + "' port " + std::to_string(peerPort) + " as standby server.");
}

void SKeepAliveHandlerServerPrimary::HandleEvent(uint32_t event) {
  const char* fn = "SKAHdlSrvPrim::HandleEvent";
  const uint32_t current = state.load();
  Trace(Tools::TraceInfo2, fn, "is in state " + GetServerStateName(current) + ", received " + GetEventName(event) + ".");
  auto toActive = [&] {
    SetState(StateActive);
    CheckClientStatesHook();
    Notify();
  };
  auto lost = [&] {
    ReportPeerLost();
    SetState(StateChecking);
    StartPeerServerChecking();
  };
  switch (current) {
    case StateFallback:
      if (event == EvPeerActive) {
        ClearPeerLost();
      } else if (event == EvPeerFallback) {
        ClearPeerLost();
        toActive();
      } else if (event == EvAdminActive) {
        toActive();
      } else if (event == EvTimeout || event == EvConnectionLost) {
        lost();
      }
      break;
    case StateActive:
      if (event == EvPeerActive) {
        ClearPeerLost();
        if (!peerReportedActive) {
          Trace(Tools::TraceInfo, fn, "Resolving state collision.");
          scanRequest = true;
        }
      } else if (event == EvPeerFallback) {
        ClearPeerLost();
      } else if (event == EvAdminFallback) {
        SetState(StateFallbackDem);
      } else if (event == EvTimeout || event == EvConnectionLost) {
        ReportPeerLost();
      }
      break;
    case StateFallbackDem:
      if (event == EvPeerActive) {
        ClearPeerLost();
        SetState(StateFallback);
        CheckClientStatesHook();
        Notify();
      } else if (event == EvPeerFallback) {
        ClearPeerLost();
      } else if (event == EvAdminActive) {
        SetState(StateActive);
      } else if (event == EvTimeout || event == EvConnectionLost) {
        lost();
      }
      break;
    case StateChecking:
      if (event == EvPeerActive) {
        ClearPeerLost();
        state = StateFallback;
        Trace(Tools::TraceInfo2, fn, "Changing server's state back to FALLBACK.");
        StopPeerServerChecking();
      } else if (event == EvPeerFallback) {
        ClearPeerLost();
        StopPeerServerChecking();
        SetState(StateFallbackDem);
        Notify();
      } else if (event == EvAdminActive || event == EvCheckError || event == EvCheckTimeout) {
        StopPeerServerChecking();
        toActive();
      }
      break;
    default:
      break;
  }
}

// ---- standby -----------------------------------------------------------------------------------------

SKeepAliveHandlerServerBackup::SKeepAliveHandlerServerBackup(uint64_t programVersion, SKeepAliveSettings s,
                                                             std::string ownHostName)
    : SKeepAliveHandlerServer(programVersion, std::move(s)) {
  Trace(Tools::TraceInfo3, "SKAHdlSrvBackup::SKAHdlSrvBackup", "CTOR, listen port " + std::to_string(settings.listenPort) + ".");
  standbyName = std::move(ownHostName);
  Trace(Tools::TraceInfo, "SKAHdlSrvBackup::SKAHdlSrvBackup", "hostname is '" + standbyName + "'.");
}

void SKeepAliveHandlerServerBackup::HandleEvent(uint32_t event) {
  const char* fn = "SKAHdlSrvBackup::HandleEvent";
  const uint32_t current = state.load();
  Trace(Tools::TraceInfo2, fn, "is in state " + GetServerStateName(current) + ", received " + GetEventName(event) + ".");
  switch (current) {
    case StateFallback:
      if (event == EvPeerActive || event == EvPeerFallback) {
        ClearPeerLost();
      } else if (event == EvPeerFallbackDem) {
        ClearPeerLost();
        SetState(StateActive);
        CheckClientStatesHook();
        Notify();
      } else if (event == EvTimeout || event == EvConnectionLost) {
        ReportPeerLost();
        SetState(StateChecking);
        StartPeerServerChecking();
      }
      break;
    case StateActive:
      if (event == EvPeerActive) {
        ClearPeerLost();
        SetState(StateFallback);
        Notify();
      } else if (event == EvPeerFallback || event == EvPeerFallbackDem) {
        ClearPeerLost();
      } else if (event == EvTimeout || event == EvConnectionLost) {
        ReportPeerLost();
      }
      break;
    case StateChecking:
      if (event == EvPeerActive || event == EvPeerFallback) {
        state = StateFallback;
        ClearPeerLost();
        Trace(Tools::TraceInfo2, fn, "Changing server's state back to FALLBACK.");
        StopPeerServerChecking();
      } else if (event == EvPeerFallbackDem) {
        ClearPeerLost();
        SetState(StateActive);
        CheckClientStatesHook();
        Notify();
        StopPeerServerChecking();
      } else if (event == EvCheckError || event == EvCheckTimeout) {
        StopPeerServerChecking();
        SetState(StateActive);
        CheckClientStatesHook();
        Notify();
      }
      break;
    default:
      break;
  }
}

}  // namespace Standby
