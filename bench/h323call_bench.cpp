// The H.323 call leg.
// Signal: SignalDial of the call layer on a connected leg, through the connection's handler to a
// UserInputIndication tunnelled in a Facility, encoded and handed to a transport that only counts it
// (sipcall_bench's events are the yardstick).
// Calls: the server's H.323 endpoint in this process (RAS and call signalling on free ports, the
// gatekeeper core over the demo store, the PBX endpoint and its call hubs), with two test phones
// registered at it: carol.h323 calls dave's number 204 with fast start and tunnelled H.245, dave
// answers at once; the phones carry no media (channels passed through, as in the server).
//   Calls per second: batches of 100 calls placed at once, connected, hung up by the caller.
//   Live heap per connected call: 1,000 calls connected through the server (both legs, their
//   connections and base calls, the stack's objects, the hub), less the same phones' 1,000 calls placed
//   straight to each other (the phones' own share).
#include <benchmark/benchmark.h>

#include "BenchMain.h"
#include "CountingAllocator.h"
#include "GkBenchStore.h"
#include "H323TestPhone.h"
#include "TclFakes.h"
#include "Gatekeeper/CdrManager.h"
#include "PBXControl/PBXEndpoint.h"
#include "PBXControl/PhoneCallHandler.h"
#include "seam/Services.h"
#include "PBXControl/script/ScriptManagerItf.h"
#include "Scripting/ScriptFileCache.h"
#include "Scripting/ScriptManager.h"
#include "PbxBenchWorld.h"
#include "h323/H323Capability.h"
#include "h323/H323Transport.h"
#include "h323integration/SH323BaseCall.h"
#include "h323integration/SH323Connection.h"
#include "h323integration/SH323Endpoint.h"
#include "h323integration/SH323GkServer.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"
#include "velklib/Process.h"
#include "velklib/String.h"
#include "velklib/ThreadPool.h"
#include "velklib/Trace.h"

#include <atomic>
#include <cstdio>
#include <sstream>
#include <functional>
#include <mutex>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using H323IntegrationTest::H323TestPhone;

class BenchProcess : public Tools::SProcess {
public:
  BenchProcess() : SProcess("VelkLib", "h323call_bench", 1, 0) {}
  void Main() override {}
};

// ---- a signal through one connected leg ----------------------------------------------------------------

// The signalling channel of the benchmark's leg: every message is counted, none written.
class CountingTransport : public H323TransportTCP {
public:
  explicit CountingTransport(H323EndPoint* endpoint) : H323TransportTCP(endpoint) {}
  bool IsOpen() const override { return true; }
  bool WritePDU(const Tools::SByteArray& pdu) override {
    ++written;
    octets += pdu.GetSize();
    return true;
  }
  int64_t written = 0, octets = 0;
};

void BM_SignalDialThroughOneLeg(benchmark::State& state) {
  SH323Endpoint endpoint;
  endpoint.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::ALaw, 0, 20, 20));
  endpoint.SetCapability(0, 1, new H323_UserInputCapability(4));
  auto* device = new TclTest::FakeDevice(VkTCL::DeviceType::H323Client);
  device->IncRef(__FILE__, __LINE__);
  auto* call = new SH323BaseCall(device, 40);
  call->IncRef(__FILE__, __LINE__);
  call->IsIncoming = true;
  auto* mutex = new Tools::SRefMutex(nullptr, __FILE__, __LINE__);
  auto* connection = new SH323Connection(endpoint, 1, "ip:localhost/1", mutex);
  mutex->DecRef(__FILE__, __LINE__);
  connection->IncRef(__FILE__, __LINE__);
  connection->Init();
  call->SetConnection(connection);
  connection->SetBaseCall(call);
  auto* transport = new CountingTransport(&endpoint);
  connection->AttachSignalChannel(transport);
  connection->SetCallIdentifier(std::vector<unsigned char>(16, 0x11));
  connection->SetConferenceIdentifier(std::vector<unsigned char>(16, 0x22));
  connection->SetH245Tunnelling(true);
  connection->m_bPeerAnswered = true;
  connection->SetConnectionState(H323Connection::EstablishedConnection);

  VkTCL::SAddressParams digit;
  digit.SetAddress(L"5");
  int64_t signals = 0;
  for (auto _ : state) {
    if (call->SignalDial(&digit) != 0) {
      state.SkipWithError("SignalDial failed");
      break;
    }
    ++signals;
  }
  state.SetItemsProcessed(signals);
  if (transport->written != signals) state.SkipWithError("not every signal reached the wire");
  state.counters["octets_per_message"] = signals ? double(transport->octets) / double(signals) : 0.0;

  call->SetPeerBaseCall(nullptr);
  call->Detach();
  call->DecRef(__FILE__, __LINE__);
  connection->SetBaseCall(nullptr);
  connection->Delete();
  connection->DecRef(__FILE__, __LINE__);
  device->DecRef(__FILE__, __LINE__);
}
BENCHMARK(BM_SignalDialThroughOneLeg)->Unit(benchmark::kMicrosecond);

// ---- calls through the server ---------------------------------------------------------------------------

// A phone's events counted: calls connected, calls released, and the ids of the connected ones.
struct PhoneEvents {
  std::atomic<int> connected{0}, released{0}, abnormal{0};
  std::mutex lock;
  std::vector<int> ids;

  void Attach(H323TestPhone& phone) {
    phone.SetEventListener([this](const std::string& line) {
      if (line.rfind("connected ", 0) == 0) {
        std::lock_guard<std::mutex> guard(lock);
        ids.push_back(std::atoi(line.c_str() + 10));
        ++connected;
      } else if (line.rfind("released ", 0) == 0) {
        if (line.find("cause=16") == std::string::npos) ++abnormal;
        ++released;
      }
    });
  }
  std::vector<int> Take() {
    std::lock_guard<std::mutex> guard(lock);
    return std::exchange(ids, {});
  }
};

bool WaitFor(const std::function<bool()>& done, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Pairs of phones share the calls, so that no phone's RAS requests (ARQ, DRQ, one at a time) queue up.
constexpr int kPairs = 20;

// The demo store with users bench01 .. bench40 beside its own: H.323 aliases "bench<nn>.h323" and the
// numbers 7001 .. 7040; the first twenty call the other twenty.
std::string Seed() {
  std::ostringstream seed;
  seed << SConfigStore::Admin::DemoSeed() << "\n"
       << "INSERT INTO Users (UserID, Name, ShortName, DisplayName, SIPUserID, SIPUserName, SIPPassword, H323Alias,"
          " LocationID, SIPAuthMode, CallPermission) VALUES\n";
  for (int i = 1; i <= 2 * kPairs; ++i) {
    char row[256];
    std::snprintf(row, sizeof row, "(%d, 'bench%02d', 'bench%02d', 'Bench %02d', 'bench%02d', 'bench%02d', 'pw-%02d', 'bench%02d.h323', 1, 2, 3)%s\n",
                  2000 + i, i, i, i, i, i, i, i, i < 2 * kPairs ? "," : ";");
    seed << row;
  }
  seed << "INSERT INTO InternalNumbers (Number, UserID, Position) VALUES\n";
  for (int i = 1; i <= 2 * kPairs; ++i) seed << "('" << 7000 + i << "', " << 2000 + i << ", 0)" << (i < 2 * kPairs ? "," : ";") << "\n";
  return seed.str();
}

std::string Alias(int i) {
  char alias[32];
  std::snprintf(alias, sizeof alias, "bench%02d.h323", i);
  return alias;
}

// A caller, its callee and what the callee is called by; the caller's events counted.
struct Pair {
  std::unique_ptr<H323TestPhone> caller, callee;
  std::string target;
  PhoneEvents events;
};

struct Server {
  BenchGk::Store store;
  VkGk::SCDRManagerImpl cdrs{L"bench"};
  PbxBench::NullStore phoneCalls;
  Scripting::SScriptManager* scripts = nullptr;
  Scripting::SScriptFCache* scriptFiles = nullptr;
  PBXCtl::SPBXEndpoint* pbx = nullptr;
  SH323Endpoint* h323 = nullptr;
  std::vector<std::unique_ptr<Pair>> through;   // registered, calling numbers through the server
  std::vector<std::unique_ptr<Pair>> straight;  // unregistered, calling each other's address

  static std::string Folder() {
    const std::string folder = BenchGk::FreshFolder("h323call-bench");
    Tools::Plat::SetValue(Tools::Plat::Hive::Machine,
                          Tools::SConfig("General", Tools::SConfig::SourceRegistry).GetSectionKey(),
                          Tools::Plat::MakeStringValue(L"LocalIpAddress", L"127.0.0.1"));
    for (const wchar_t* port : {L"H323CallSignalingPort", L"H323RasPort", L"H323RasMulticastPort"})
      Tools::Plat::SetValue(Tools::Plat::Hive::Machine,
                            Tools::SConfig("Options", Tools::SConfig::SourceRegistry).GetSectionKey(),
                            Tools::Plat::MakeDwordValue(port, uint32_t(TarvoBench::FreeUdpPort())));
    return folder;
  }

  Server() : store(Folder(), Seed()) {
    PBXCtl::SetPhoneCallStore(&phoneCalls);
    PBXCtl::PBXServices().gatekeeper = store.gk;
    PBXCtl::PBXServices().configCache = store.cache.get();
    cdrs.Init(nullptr, 0, -1);  // records made and committed, no file written
    PBXCtl::PBXServices().cdrManager = &cdrs;
    // The users' routing scripts run as in the server.
    scripts = Scripting::SScriptManager::Create();
    if (scripts == nullptr || scripts->Initialize(L"", 0) != 0) std::abort();
    scriptFiles = new Scripting::SScriptFCache(scripts);
    if (scriptFiles->Initialize() != 0) std::abort();
    Scripting::SScriptFCache::SetInstance(scriptFiles);
    PBXCtl::SetScriptManager(scripts);
    pbx = new PBXCtl::SPBXEndpoint();
    pbx->IncRef(__FILE__, __LINE__);
    h323 = new SH323Endpoint();
    SetH323Endpoint(h323);
    for (int type : {VkTCL::DeviceTypes::H323Client, VkTCL::DeviceTypes::Gateway, VkTCL::DeviceTypes::Link})
      pbx->RegisterBaseEndpoint(type, h323);
    SH323InitialiseParam param;
    param.serviceType = SH323Endpoint::ServiceServer;
    param.versionText = L"6.20.0.73";
    if (!h323->Initialise(&param)) std::abort();
    h323->GetGkServer()->SetGatekeeperCore(store.gk);
    if (!h323->Enable()) std::abort();
    const std::string ras = "ip:127.0.0.1:" + std::to_string(h323->GetRasPort());
    for (int i = 0; i < kPairs; ++i) {
      const auto at = [i](int net) { return Tools::SInAddr(127, 2, static_cast<unsigned char>(net), static_cast<unsigned char>(i + 1)); };
      auto pair = std::make_unique<Pair>();
      pair->caller = std::make_unique<H323TestPhone>(Alias(i + 1), at(0));
      pair->callee = std::make_unique<H323TestPhone>(Alias(kPairs + i + 1), at(1));
      pair->target = std::to_string(7000 + kPairs + i + 1);
      if (!pair->caller->Listen() || !pair->callee->Listen() || !pair->caller->Register(ras) ||
          !pair->callee->Register(ras))
        std::abort();
      pair->events.Attach(*pair->caller);
      through.push_back(std::move(pair));
      pair = std::make_unique<Pair>();
      pair->caller = std::make_unique<H323TestPhone>("left.h323", at(2));
      pair->callee = std::make_unique<H323TestPhone>("right.h323", at(3));
      if (!pair->caller->Listen() || !pair->callee->Listen()) std::abort();
      pair->target = "ip:127.2.3." + std::to_string(i + 1) + ":" + std::to_string(pair->callee->SignallingPort());
      pair->events.Attach(*pair->caller);
      straight.push_back(std::move(pair));
    }
  }
  ~Server() {
    for (auto* set : {&through, &straight})
      for (auto& pair : *set) pair->caller->SetEventListener(nullptr);
    for (auto& pair : through) {
      pair->caller->Unregister();
      pair->callee->Unregister();
    }
    through.clear();
    straight.clear();
    h323->CleanUp();
    SetH323Endpoint(nullptr);
    delete h323;
    pbx->DecRef(__FILE__, __LINE__);
    PBXCtl::SetScriptManager(nullptr);
    scriptFiles->Clear();
    Scripting::SScriptFCache::SetInstance(nullptr);
    delete scriptFiles;
    delete scripts;
  }

  static int Count(std::vector<std::unique_ptr<Pair>>& set, std::atomic<int> PhoneEvents::*counter) {
    int n = 0;
    for (auto& pair : set) n += (pair->events.*counter).load();
    return n;
  }
  // `n` calls spread over the pairs, placed at once (100 at a time: the phones ask admission for each)
  // and connected; false when one did not connect in time.
  static bool Connect(std::vector<std::unique_ptr<Pair>>& set, int n) {
    const int before = Count(set, &PhoneEvents::connected);
    for (int i = 0; i < n; ++i) {
      Pair& pair = *set[size_t(i) % set.size()];
      if (pair.caller->Call(pair.target, H323TestPhone::CallMode::FastStart) == 0) return false;
      if ((i + 1) % 100 == 0 && !WaitFor([&] { return Count(set, &PhoneEvents::connected) - before >= i + 1; }))
        return false;
    }
    return WaitFor([&] { return Count(set, &PhoneEvents::connected) - before >= n; });
  }
  // The callers hang every connected call up, 100 at a time; both sides and the server let go of them.
  bool HangUp(std::vector<std::unique_ptr<Pair>>& set) {
    const int before = Count(set, &PhoneEvents::released);
    std::vector<std::pair<H323TestPhone*, int>> calls;
    for (auto& pair : set)
      for (int id : pair->events.Take()) calls.emplace_back(pair->caller.get(), id);
    for (size_t i = 0; i < calls.size(); ++i) {
      calls[i].first->Hangup(calls[i].second);
      if ((i + 1) % 100 == 0 && !WaitFor([&] { return Count(set, &PhoneEvents::released) - before >= int(i + 1); }))
        return false;
    }
    return WaitFor([&] {
      if (Count(set, &PhoneEvents::released) - before < int(calls.size()) || h323->GetConnectionCount() != 0 ||
          pbx->HubCount() != 0)
        return false;
      for (auto& pair : set)
        if (pair->caller->GetConnectionCount() != 0 || pair->callee->GetConnectionCount() != 0) return false;
      return true;
    });
  }
};

Server& S() { return TarvoBench::SharedFixture<Server>::Get(); }

void BM_CallsThroughTheServer(benchmark::State& state) {
  Server& s = S();
  const int batch = int(state.range(0));
  int64_t calls = 0;
  for (auto _ : state) {
    if (!Server::Connect(s.through, batch) || !s.HangUp(s.through)) {
      state.SkipWithError("calls did not connect or end in time");
      break;
    }
    calls += batch;
  }
  state.SetItemsProcessed(calls);
  state.counters["abnormal_releases"] = double(Server::Count(s.through, &PhoneEvents::abnormal));
}
BENCHMARK(BM_CallsThroughTheServer)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Live heap of 1,000 connected calls through the server and of 1,000 straight between phones.
void BM_HeapPerConnectedCall(benchmark::State& state) {
  constexpr int kCalls = 1000;
  Server& s = S();
  for (auto _ : state) {
    // A round of each first: thread-local buffers and the server's first-call caches are filled.
    if (!Server::Connect(s.through, 100) || !s.HangUp(s.through) || !Server::Connect(s.straight, 100) ||
        !s.HangUp(s.straight)) {
      state.SkipWithError("warm-up calls failed");
      break;
    }
    double perCall[2] = {0, 0};
    for (int round = 0; round < 2; ++round) {
      auto& set = round == 0 ? s.through : s.straight;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // ended call threads let go
      const int64_t before = TarvoBench::LiveBytes();
      if (!Server::Connect(set, kCalls)) {
        state.SkipWithError("calls did not connect");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      perCall[round] = double(TarvoBench::LiveBytes() - before) / kCalls;
      if (!s.HangUp(set)) {
        state.SkipWithError("calls did not end");
        return;
      }
    }
    state.counters["bytes_per_call_through_server"] = perCall[0];
    state.counters["bytes_per_call_phones_only"] = perCall[1];
    state.counters["bytes_per_call_server"] = perCall[0] - perCall[1];
    state.counters["connection_object_bytes"] = sizeof(SH323Connection);
    state.counters["base_call_object_bytes"] = sizeof(SH323BaseCall);
  }
}
BENCHMARK(BM_HeapPerConnectedCall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  BenchProcess process;
  Tools::SThreadPool pool(1, 2);
  InitH323TraceModules();
  const int status = TarvoBench::RunBenchmarks(argc, argv);
  TarvoBench::SharedFixture<Server>::End();
  ExitH323TraceModules();
  return status;
}
