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
#include "PBXControl/Services.h"
#include "PbxBenchWorld.h"
#include "h323/H323Capability.h"
#include "h323/H323Transport.h"
#include "h323integration/SH323BaseCall.h"
#include "h323integration/SH323Connection.h"
#include "h323integration/SH323Endpoint.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"
#include "velklib/Process.h"
#include "velklib/String.h"
#include "velklib/ThreadPool.h"
#include "velklib/Trace.h"

#include <atomic>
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

struct Server {
  BenchGk::Store store;
  VkGk::SCDRManagerImpl cdrs{L"bench"};
  PbxBench::NullStore phoneCalls;
  PBXCtl::SPBXEndpoint* pbx = nullptr;
  SH323Endpoint* h323 = nullptr;
  std::unique_ptr<H323TestPhone> carol, dave;  // registered at the server
  std::unique_ptr<H323TestPhone> left, right;  // calling each other straight
  PhoneEvents carolEvents, leftEvents;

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

  Server() : store(Folder(), SConfigStore::Admin::DemoSeed()) {
    PBXCtl::SetPhoneCallStore(&phoneCalls);
    PBXCtl::PBXServices().gatekeeper = store.gk;
    PBXCtl::PBXServices().configCache = store.cache.get();
    cdrs.Init(nullptr, 0, -1);  // records made and committed, no file written
    PBXCtl::PBXServices().cdrManager = &cdrs;
    pbx = new PBXCtl::SPBXEndpoint();
    pbx->IncRef(__FILE__, __LINE__);
    h323 = new SH323Endpoint();
    for (int type : {VkTCL::DeviceTypes::H323Client, VkTCL::DeviceTypes::Gateway, VkTCL::DeviceTypes::Link})
      pbx->RegisterBaseEndpoint(type, h323);
    SH323InitialiseParam param;
    param.serviceType = SH323Endpoint::ServiceServer;
    param.versionText = L"6.20.0.73";
    if (!h323->Initialise(&param) || !h323->Enable()) std::abort();
    const std::string ras = "ip:127.0.0.1:" + std::to_string(h323->GetRasPort());
    carol = std::make_unique<H323TestPhone>("carol.h323", Tools::SInAddr(127, 0, 0, 3));
    dave = std::make_unique<H323TestPhone>("dave.h323", Tools::SInAddr(127, 0, 0, 4));
    left = std::make_unique<H323TestPhone>("left.h323", Tools::SInAddr(127, 0, 0, 5));
    right = std::make_unique<H323TestPhone>("right.h323", Tools::SInAddr(127, 0, 0, 6));
    for (H323TestPhone* phone : {carol.get(), dave.get(), left.get(), right.get()})
      if (!phone->Listen()) std::abort();
    if (!carol->Register(ras) || !dave->Register(ras)) std::abort();
    carolEvents.Attach(*carol);
    leftEvents.Attach(*left);
  }
  ~Server() {
    for (H323TestPhone* phone : {carol.get(), left.get()}) phone->SetEventListener(nullptr);
    carol->Unregister();
    dave->Unregister();
    carol.reset();
    dave.reset();
    left.reset();
    right.reset();
    h323->CleanUp();
    delete h323;
    pbx->DecRef(__FILE__, __LINE__);
  }

  std::string Straight() const { return "ip:127.0.0.6:" + std::to_string(right->SignallingPort()); }

  // `n` calls of `caller` placed at once and connected; false when one did not connect in time.
  static bool Connect(H323TestPhone& caller, PhoneEvents& events, const std::string& to, int n) {
    const int before = events.connected;
    for (int i = 0; i < n; ++i)
      if (caller.Call(to, H323TestPhone::CallMode::FastStart) == 0) return false;
    return WaitFor([&] { return events.connected - before >= n; });
  }
  // The caller hangs every connected call up; both sides and the server let go of them.
  bool HangUp(H323TestPhone& caller, PhoneEvents& events) {
    const std::vector<int> ids = events.Take();
    const int before = events.released;
    for (int id : ids) caller.Hangup(id);
    return WaitFor([&] {
      return events.released - before >= int(ids.size()) && h323->GetConnectionCount() == 0 && pbx->HubCount() == 0 &&
             carol->GetConnectionCount() == 0 && dave->GetConnectionCount() == 0 && left->GetConnectionCount() == 0 &&
             right->GetConnectionCount() == 0;
    });
  }
};

Server& S() { return TarvoBench::SharedFixture<Server>::Get(); }

void BM_CallsThroughTheServer(benchmark::State& state) {
  Server& s = S();
  const int batch = int(state.range(0));
  int64_t calls = 0;
  for (auto _ : state) {
    if (!Server::Connect(*s.carol, s.carolEvents, "204", batch) || !s.HangUp(*s.carol, s.carolEvents)) {
      state.SkipWithError("calls did not connect or end in time");
      break;
    }
    calls += batch;
  }
  state.SetItemsProcessed(calls);
  state.counters["abnormal_releases"] = double(s.carolEvents.abnormal.load());
}
BENCHMARK(BM_CallsThroughTheServer)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Live heap of 1,000 connected calls through the server and of 1,000 straight between two phones.
void BM_HeapPerConnectedCall(benchmark::State& state) {
  constexpr int kCalls = 1000;
  Server& s = S();
  for (auto _ : state) {
    // A round of each first: thread-local buffers and the server's first-call caches are filled.
    if (!Server::Connect(*s.carol, s.carolEvents, "204", 50) || !s.HangUp(*s.carol, s.carolEvents) ||
        !Server::Connect(*s.left, s.leftEvents, s.Straight(), 50) || !s.HangUp(*s.left, s.leftEvents)) {
      state.SkipWithError("warm-up calls failed");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // ended call threads let go
    int64_t before = TarvoBench::LiveBytes();
    if (!Server::Connect(*s.carol, s.carolEvents, "204", kCalls)) {
      state.SkipWithError("calls through the server did not connect");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double through = double(TarvoBench::LiveBytes() - before) / kCalls;
    if (!s.HangUp(*s.carol, s.carolEvents)) {
      state.SkipWithError("calls through the server did not end");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    before = TarvoBench::LiveBytes();
    if (!Server::Connect(*s.left, s.leftEvents, s.Straight(), kCalls)) {
      state.SkipWithError("straight calls did not connect");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double straight = double(TarvoBench::LiveBytes() - before) / kCalls;
    if (!s.HangUp(*s.left, s.leftEvents)) {
      state.SkipWithError("straight calls did not end");
      break;
    }
    state.counters["bytes_per_call_through_server"] = through;
    state.counters["bytes_per_call_phones_only"] = straight;
    state.counters["bytes_per_call_server"] = through - straight;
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
