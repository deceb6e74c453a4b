// The client interface over the wire, server and clients in one process over `client-bench.sock`:
// events delivered to the sinks of one and of 100 logged-on clients (each OnEvent a call of the
// client's sink object, answered before the phone's event object sends the next), logon/logoff cycles
// of one client (the phone created, LogonUser by the connection's account, LogOff, both objects let
// go), and the live heap a logged-on client with its sink costs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "BenchMain.h"
#include "ClientTestSupport.h"
#include "CountingAllocator.h"
#include "COM/ClientTables.h"
#include "com/ClassTable.h"
#include "com/Registration.h"
#include "com/remote/Client.h"
#include "com/remote/Server.h"
#include "velklib/Home.h"

namespace {

using Com::Remote::Json;

const std::string kPhoneIid = Com::GuidToString(IClPhone::Iid);
const std::string kUserIid = Com::GuidToString(IID_IClUser);
const std::string kSinkIid = Com::GuidToString(ICl2Event::Iid);
constexpr uint32_t kUserId = 1;

std::string SocketPath() { return Tools::Plat::RunFolder() + "/client-bench.sock"; }

// What every client's sink received, across all clients of a case.
class Deliveries {
public:
  void Add() {
    std::lock_guard<std::mutex> guard(lock);
    ++count;
    if (count >= target) reached.notify_all();
  }
  // Waits (up to 60 s) until `n` events arrived since the start; false on a time-out.
  bool WaitFor(long n) {
    std::unique_lock<std::mutex> guard(lock);
    target = n;
    return reached.wait_for(guard, std::chrono::seconds(60), [&] { return count >= n; });
  }
  long Count() {
    std::lock_guard<std::mutex> guard(lock);
    return count;
  }

private:
  std::mutex lock;
  std::condition_variable reached;
  long count = 0, target = 0;
};

// The server side: a gatekeeper that knows this process's account as user 1, the client endpoint
// without load readings, the COM server on its socket.
struct World {
  World() {
    gk.accounts[Tools::Utf8ToWide(Com::SSid::UnixUser(Com::ProcessIdentity().uid).ToString())] = kUserId;
    PBXCtl::PBXServices().gatekeeper = &gk;
    ClientCom::SetClientEndpoint(&endpoint);
    ClientCom::RegisterClientTables();
    // The phone's class as the service registers it.
    Com::SClassRecord record;
    record.clsid = ClientCom::ClsidSClPhone;
    record.progIdPrefix = L"TarvoSrv";
    record.className = L"SClPhone";
    Com::RegisterClassRecord(record);
    auto factory = Com::MakeObject<Com::SClassFactory>(&Com::CreateObjectInstance<SClPhone>);
    uint32_t cookie = 0;
    CoRegisterClassObject(ClientCom::ClsidSClPhone, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    Com::Remote::AddConnectionClosedObserver([this](const void* connection) { endpoint.CleanupConnection(connection); });
    Srv::SAdminServices services;
    services.isStopping = [] { return false; };
    Srv::RegisterAdminServices(services);
    Com::Remote::SServerOptions options;
    options.socketPath = SocketPath();
    options.limits.maxObjects = 100000;
    server = std::make_unique<Com::Remote::SComServer>(options);
    std::string error;
    if (!server->Start(error)) std::fprintf(stderr, "client_bench: %s\n", error.c_str());
  }
  ClientTest::ClientGatekeeper gk;
  ClientTest::TestEndpoint endpoint;
  std::unique_ptr<Com::Remote::SComServer> server;
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

Json ObjectOf(const Json& answer, const char* name) {
  const Json& out = answer["result"]["out"];
  return out.contains(name) && out[name].is_object() ? out[name]["obj"] : Json();
}

// One desktop client: its connection, its phone and (once logged on) its user object.
struct Client {
  explicit Client(Deliveries* deliveries) {
    Com::Remote::SClientOptions options;
    options.socketPath = SocketPath();
    std::string error;
    if (!connection.Connect(options, error)) std::fprintf(stderr, "client_bench: %s\n", error.c_str());
    connection.SetRequestHandler([deliveries](const Com::Remote::SMessage&) -> Json {
      if (deliveries) deliveries->Add();
      return {{"hr", 0}, {"out", Json::object()}};
    });
  }
  bool Invoke(const char* method, Json args, Json& answer) {
    if (connection.Call("invoke", {{"obj", phone}, {"iid", kPhoneIid}, {"method", method}, {"args", std::move(args)}},
                        answer) &&
        answer["result"]["hr"] == 0)
      return true;
    std::fprintf(stderr, "client_bench: %s: %s\n", method, answer.dump().c_str());
    return false;
  }
  bool CreatePhone() {
    Json answer;
    if (connection.Call("create", {{"progid", "TarvoSrv.SClPhone"}, {"iid", kPhoneIid}}, answer)) {
      phone = answer["result"]["obj"]["obj"];
      if (!phone.is_null()) return true;
    }
    std::fprintf(stderr, "client_bench: create: %s\n", answer.dump().c_str());
    return false;
  }
  bool Logon() {
    Json answer;
    if (!Invoke("LogonUser", Json::array({"", 0x0100007F, kUserIid, 0}), answer)) return false;
    user = ObjectOf(answer, "ppIClUser");
    return true;
  }
  bool Advise() {
    Json answer;
    return Invoke("SetEventInterface", Json::array({kSinkIid, Json{{"cobj", 1}}}), answer);
  }
  bool Logoff() {
    Json answer;
    return Invoke("LogOff", Json::array({kUserId}), answer);
  }
  void Release(Json& obj) {
    Json answer;
    if (!obj.is_null()) connection.Call("release", {{"obj", obj}}, answer);
    obj = Json();
  }
  void ReleaseAll() {
    Release(user);
    Release(phone);
  }

  Com::Remote::SComClient connection;
  Json phone, user;
};

// Waits until the phone manager holds `count` phones (connections closed are cleaned up on a work item).
bool WaitForPhones(size_t count) {
  return ClientTest::Eventually([&] { return TheWorld().endpoint.PhoneCount() == count; });
}

std::vector<std::unique_ptr<Client>> LoggedOnClients(int n, Deliveries* deliveries) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<Client>(deliveries));
    Client& c = *clients.back();
    if (!c.CreatePhone() || !c.Logon() || !c.Advise()) std::fprintf(stderr, "client_bench: logon %d failed\n", i);
  }
  return clients;
}

// A burst of `state.range(1)` events fired at the client endpoint's phones (every logged-on client)
// and waited for at every sink: the figure is events delivered per second over all clients.
void BM_EventDeliveries(benchmark::State& state) {
  TheWorld();
  const int clients = static_cast<int>(state.range(0)), burst = static_cast<int>(state.range(1));
  Deliveries deliveries;
  auto logged = LoggedOnClients(clients, &deliveries);
  if (!WaitForPhones(static_cast<size_t>(clients))) state.SkipWithError("clients not logged on");
  SClEventRecord record;
  record.type = SClETStatusIndication;
  long expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < burst; ++i) {
      record.words[0] = static_cast<uint32_t>(i);
      TheWorld().endpoint.FireEventToAll(record);
    }
    expected += static_cast<long>(clients) * burst;
    if (!deliveries.WaitFor(expected)) {
      state.SkipWithError("events lost");
      break;
    }
  }
  state.SetItemsProcessed(expected);
  logged.clear();
  WaitForPhones(0);
}
BENCHMARK(BM_EventDeliveries)->Args({1, 1})->Args({1, 100})->Args({100, 10})->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LogonLogoffCycle(benchmark::State& state) {
  TheWorld();
  Client client(nullptr);
  for (auto _ : state) {
    if (!client.CreatePhone() || !client.Logon() || !client.Logoff()) {
      state.SkipWithError("logon cycle failed");
      break;
    }
    client.ReleaseAll();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogonLogoffCycle)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Live heap (both ends in this process) of 100 connections, then of the same clients logged on with a
// sink: the second counter is what a logon adds to a connected client.
void BM_MemoryPerClient(benchmark::State& state) {
  TheWorld();
  constexpr int kClients = 100;
  for (auto _ : state) {
    ClientTest::WaitForIdlePool();
    const int64_t before = TarvoBench::LiveBytes();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(nullptr));
    const int64_t connected = TarvoBench::LiveBytes();
    for (auto& c : clients)
      if (!c->CreatePhone() || !c->Logon() || !c->Advise()) state.SkipWithError("logon failed");
    WaitForPhones(kClients);
    ClientTest::WaitForIdlePool();
    const int64_t loggedOn = TarvoBench::LiveBytes();
    state.counters["bytes_per_client"] = static_cast<double>(loggedOn - before) / kClients;
    state.counters["logon_bytes_per_client"] = static_cast<double>(loggedOn - connected) / kClients;
    state.PauseTiming();
    clients.clear();
    WaitForPhones(0);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MemoryPerClient)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  TarvoBench::UseOwnHome("client_bench");
  Tools::Plat::MakePrivateFolders(Tools::Plat::RunFolder());
  return TarvoBench::RunBenchmarks(argc, argv);
}
