// Shared pieces of the endpoint tests: the process object with the layer's trace lines captured, the
// program's own settings written per case, a store of the test's own with the gatekeeper core over it,
// and a RAS peer that speaks to a running gatekeeper server.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FreePort.h"
#include "Gatekeeper/GatekeeperImpl.h"
#include "ThreadTestSupport.h"
#include "cds/Admin.h"
#include "config/CDSManager.h"
#include "h323/H323Module.h"
#include "h323/H323PDU.h"
#include "h323/H323Transport.h"
#include "h323integration/SH323Endpoint.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace h323itest {

inline ThreadTest::TraceCapture& Capture() {
  static ThreadTest::TraceCapture capture;
  return capture;
}

inline std::wstring SectionKey(const char* section) {
  return Tools::SConfig(section, Tools::SConfig::SourceRegistry).GetSectionKey();
}

inline void SetText(const std::string& name, const std::string& value, const char* section = "Options") {
  ThreadTest::PrepareSettingsFolder();
  ASSERT_TRUE(Tools::Plat::SetValue(Tools::Plat::Hive::Machine, SectionKey(section),
                                    Tools::Plat::MakeStringValue(Tools::ToWideString(name), Tools::ToWideString(value))));
}

inline void SetNumber(const std::string& name, uint32_t value, const char* section = "Options") {
  ThreadTest::PrepareSettingsFolder();
  ASSERT_TRUE(Tools::Plat::SetValue(Tools::Plat::Hive::Machine, SectionKey(section),
                                    Tools::Plat::MakeDwordValue(Tools::ToWideString(name), value)));
}

// A hive per case: the program's own settings emptied, "T38Mode" of "General" removed.
inline void ClearSettings() {
  ThreadTest::PrepareSettingsFolder();
  Tools::Plat::DeleteKey(Tools::Plat::Hive::Machine, SectionKey("Options"));
  Tools::Plat::DeleteValue(Tools::Plat::Hive::Machine, SectionKey("General"), L"T38Mode");
}

// The process object, the layer's and the stack's trace modules at their highest level, captured, and
// 127.0.0.1 as the host's preferred address.
class Environment : public ::testing::Environment {
public:
  void SetUp() override {
    ThreadTest::PrepareSettingsFolder();
    SetText("LocalIpAddress", "127.0.0.1", "General");
    process = new ThreadTest::TestProcess();
    Tools::TraceInit();
    Capture().Attach();
    InitH323TraceModules();
    Tools::TraceSetModuleLevel(Tools::TraceDebug3, SH323TraceModule());
    Tools::TraceSetModuleLevel(Tools::TraceDebug3, H323TraceGk());
  }
  void TearDown() override {
    ExitH323TraceModules();
    Capture().Detach();
    delete process;
    process = nullptr;
  }

private:
  ThreadTest::TestProcess* process = nullptr;
};

// A store made from `seed` in a folder of this program, its cache, and the process's gatekeeper core
// with logins and calls on.
struct GkStore {
  std::unique_ptr<CDS::SCDSManager> cache;
  VkGk::SGatekeeperImpl* gk = nullptr;

  GkStore(const std::string& name, const std::string& seed) {
    const std::string folder = SConfigStore::Admin::TarvoHome() + "/" + name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    SConfigStore::Admin::StorePaths paths{folder + "/store.db", SConfigStore::Admin::DefaultPaths().key};
    SConfigStore::Admin::CreateStore(paths);
    SConfigStore::Admin::LoadSeed(paths, seed, "test.sql");
    SetNumber("DBPollingInterval", 0);
    cache = std::make_unique<CDS::SCDSManager>();
    cache->Initialize(L"file:" + SConfigStore::FromUtf8(paths.database));
    cache->InitDatabase();
    gk = VkGk::SGatekeeperImpl::CreateGatekeeper();
    gk->Init();
    gk->EnableLogins(1);
    gk->EnableCalls(1);
  }
};

// A RAS peer on 127.0.0.1 at a port of its own.
class RasPeer {
public:
  explicit RasPeer(H323EndPoint* endpoint) : udp(endpoint, Tools::SInAddr(127, 0, 0, 1), 0, false) {}

  bool Send(const H323RasPDU& pdu, const std::string& to) {
    return udp.SetRemoteAddress(H323TransportAddr(to)) && udp.Connect() && pdu.Write(udp) == H323RasPDU::WriteOk;
  }
  // The next message of the kind within the time, others skipped.
  bool ReceiveKind(H323RasPDU& pdu, unsigned tag, int milliseconds = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      udp.SetReadTimeout(int(std::max<long>(left, 1)));
      if (pdu.Read(udp) == H323RasPDU::ReadOk && pdu.GetObjectPtr() != nullptr && pdu.GetTag() == tag) return true;
    }
    return false;
  }
  const Tools::SInAddr& Ip() const { return udp.GetLocalIp(); }
  unsigned short Port() const { return udp.GetLocalPort(); }

  H323TransportUDP udp;
};

// RAS message kinds.
constexpr unsigned GRQ = H225_RasMessage::e_gatekeeperRequest, GCF = H225_RasMessage::e_gatekeeperConfirm,
                   RRQ = H225_RasMessage::e_registrationRequest, RCF = H225_RasMessage::e_registrationConfirm,
                   RRJ = H225_RasMessage::e_registrationReject, URQ = H225_RasMessage::e_unregistrationRequest,
                   UCF = H225_RasMessage::e_unregistrationConfirm;

struct RrqSpec {
  std::vector<std::string> aliases;
  int ttl = -1;  // -1: none
  bool keepAlive = false;
  std::string identifier;
  unsigned short callSignalPort = 1720;
};

inline H323RasPDU BuildRrq(H323EndPoint& endpoint, RasPeer& peer, const RrqSpec& spec, unsigned seq) {
  H323RasPDU pdu;
  auto& rrq = pdu.BuildRegistrationRequest(seq);
  rrq.callSignalAddress.SetSize(1);
  H323SetTransportAddress(static_cast<H225_TransportAddress&>(rrq.callSignalAddress[0]), peer.Ip(), spec.callSignalPort);
  rrq.rasAddress.SetSize(1);
  H323SetTransportAddress(static_cast<H225_TransportAddress&>(rrq.rasAddress[0]), peer.Ip(), peer.Port());
  endpoint.SetEndpointTypeInfo(rrq.terminalType, "");
  endpoint.H323EndPoint::SetVendorIdentifierInfo(rrq.endpointVendor);
  if (!spec.aliases.empty()) {
    rrq.IncludeOptionalField(H225_RegistrationRequest::e_terminalAlias);
    rrq.terminalAlias.SetSize(spec.aliases.size());
    for (size_t i = 0; i < spec.aliases.size(); ++i)
      H323SetAliasAddress(spec.aliases[i], static_cast<H225_AliasAddress&>(rrq.terminalAlias[i]));
  }
  if (spec.ttl >= 0) {
    rrq.IncludeOptionalField(H225_RegistrationRequest::e_timeToLive);
    rrq.timeToLive.SetValue(unsigned(spec.ttl));
  }
  if (spec.keepAlive) {
    rrq.IncludeOptionalField(H225_RegistrationRequest::e_keepAlive);
    rrq.keepAlive.SetValue(true);
  }
  if (!spec.identifier.empty()) {
    rrq.IncludeOptionalField(H225_RegistrationRequest::e_endpointIdentifier);
    rrq.endpointIdentifier.SetValue(spec.identifier);
  }
  return pdu;
}

// An unregistration of the endpoint of `identifier` whose call-signalling address is the peer's at `port`.
inline H323RasPDU BuildUrq(RasPeer& peer, const std::string& identifier, unsigned short port, unsigned seq) {
  H323RasPDU pdu;
  auto& urq = pdu.BuildUnregistrationRequest(seq);
  urq.IncludeOptionalField(H225_UnregistrationRequest::e_endpointIdentifier);
  urq.endpointIdentifier.SetValue(identifier);
  urq.callSignalAddress.SetSize(1);
  H323SetTransportAddress(static_cast<H225_TransportAddress&>(urq.callSignalAddress[0]), peer.Ip(), port);
  return pdu;
}

template <class T>
const T& As(const H323RasPDU& pdu) {
  return static_cast<const T&>(pdu.GetObject());
}

}  // namespace h323itest
