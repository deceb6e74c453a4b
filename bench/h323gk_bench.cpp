// The H.323 gatekeeper's devices: a registration storm of 5,000 H.323 phones through the gatekeeper
// server's registration hook into the gatekeeper core (device, login by H.323 alias, the user's numbers
// read from the store, the codec filter), their renewals, the memory per phone, and the look-up of the
// alias of a device among 10,000 when a call to it is placed. gk_bench's SIP figures are the yardstick.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "BenchMain.h"
#include "GkBenchStore.h"
#include "h323integration/SH323Endpoint.h"
#include "h323integration/SH323GkServer.h"
#include "velklib/Process.h"

namespace {

constexpr int kPhones = 5000;
constexpr int kLookupDevices = 10000;

class BenchProcess : public Tools::SProcess {
public:
  BenchProcess() : SProcess("VelkLib", "h323gk_bench", 1, 0) {}
  void Main() override {}
};

// Users 1..10,000 with the H.323 alias "h<n>.h323" and the internal number "<n + 100000>".
std::string Seed() {
  std::ostringstream seed;
  seed << BenchGk::BaseSeed();
  BenchGk::AddUsers(seed, 1, kLookupDevices);
  seed << "UPDATE Users SET H323Alias = 'h' || UserID || '.h323';\n"
          "INSERT INTO InternalNumbers (Number, UserID, Position) SELECT UserID + 100000, UserID, 0 FROM Users;\n";
  return seed.str();
}

struct Fixture : BenchGk::Store {
  SH323Endpoint endpoint;
  std::unique_ptr<SH323GkServer> server;

  Fixture() : Store(BenchGk::FreshFolder("h323gk-bench"), Seed()) {
    server = std::make_unique<SH323GkServer>(&endpoint, Tools::SIpAddress(Tools::SInAddr(127, 0, 0, 1), 0),
                                             Tools::SIpAddress(Tools::SInAddr(127, 0, 0, 1), 0), true);
    server->SetGatekeeperCore(gk);
  }
};

Fixture& F() { return TarvoBench::SharedFixture<Fixture>::Get(); }

Tools::SIpAddress PhoneAddress(int i) {
  return Tools::SIpAddress(10, static_cast<unsigned char>(i >> 16), static_cast<unsigned char>(i >> 8),
                           static_cast<unsigned char>(i), 1720);
}

// One registered phone as the registered-endpoint list keeps it: its alias set and its handle.
struct Phone {
  H323GkAliases aliases;
  Tools::SRefCnt* handle = nullptr;
};

// The phones as the RAS server hands them over: their aliases from their RRQs, no handle yet.
std::vector<std::unique_ptr<Phone>> Phones(int count) {
  std::vector<std::unique_ptr<Phone>> phones;
  phones.reserve(count);
  for (int i = 1; i <= count; ++i) {
    auto phone = std::make_unique<Phone>();
    std::string alias = std::to_string(i);
    alias.insert(0, 1, 'h');
    alias.append(".h323");
    phone->aliases.rrqH323Aliases = {alias};
    phone->aliases.regE164Aliases.reserve(1);
    phones.push_back(std::move(phone));
  }
  return phones;
}

void Register(SH323GkServer& server, std::vector<std::unique_ptr<Phone>>& phones) {
  int i = 0;
  for (auto& phone : phones)
    if (server.OnRegisterRemoteEp(PhoneAddress(++i), phone->aliases, phone->handle, 50, 0x03, L"bench phone", 0) != 0)
      std::abort();
}

std::vector<std::unique_ptr<Phone>> RegisterAll(SH323GkServer& server, int count) {
  std::vector<std::unique_ptr<Phone>> phones = Phones(count);
  Register(server, phones);
  return phones;
}

void ReleaseAll(SH323GkServer& server, std::vector<std::unique_ptr<Phone>>& phones) {
  int i = 0;
  for (auto& phone : phones) {
    server.OnReleaseRemoteEp(PhoneAddress(++i), phone->aliases, phone->handle, 50);
    phone->handle->DecRef(__FILE__, __LINE__);
  }
  phones.clear();
}

void BM_H323RegistrationStorm(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<Phone>> phones = Phones(kPhones);
    state.ResumeTiming();
    Register(*f.server, phones);
    state.PauseTiming();
    ReleaseAll(*f.server, phones);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPhones);
}
BENCHMARK(BM_H323RegistrationStorm)->Unit(benchmark::kMillisecond)->Iterations(2);

// A renewal of a known endpoint: its devices are told they were registered again.
void BM_H323ReRegistrationStorm(benchmark::State& state) {
  Fixture& f = F();
  std::vector<std::unique_ptr<Phone>> phones = RegisterAll(*f.server, kPhones);
  for (auto _ : state) {
    int i = 0;
    for (auto& phone : phones)
      benchmark::DoNotOptimize(
          f.server->OnRegisterRemoteEp(PhoneAddress(++i), phone->aliases, phone->handle, 50, 0x03, L"bench phone", 0));
  }
  state.SetItemsProcessed(state.iterations() * kPhones);
  ReleaseAll(*f.server, phones);
}
BENCHMARK(BM_H323ReRegistrationStorm)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_H323MemoryPerPhone(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    std::vector<std::unique_ptr<Phone>> phones = Phones(kPhones);
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    Register(*f.server, phones);
    const size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_phone"] = static_cast<double>(after - before) / kPhones;
    ReleaseAll(*f.server, phones);
  }
}
BENCHMARK(BM_H323MemoryPerPhone)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_GetH323AliasByDev(benchmark::State& state) {
  Fixture& f = F();
  std::vector<std::unique_ptr<Phone>> phones = RegisterAll(*f.server, kLookupDevices);
  std::vector<VkTCL::SDevice*> devices;
  for (auto& phone : phones)
    for (VkTCL::SDevice* device : static_cast<SH323GkServer::GkDeviceHandler*>(phone->handle)->GetDevices())
      devices.push_back(device);
  std::minstd_rand pick(7);
  for (auto _ : state) benchmark::DoNotOptimize(f.server->GetH323AliasByDev(devices[pick() % devices.size()]));
  ReleaseAll(*f.server, phones);
}
BENCHMARK(BM_GetH323AliasByDev);

}  // namespace

int main(int argc, char** argv) {
  BenchProcess process;
  const int status = TarvoBench::RunBenchmarks(argc, argv);
  // The gatekeeper server and its endpoint end before the process object, the store's cache last.
  TarvoBench::SharedFixture<Fixture>::End();
  return status;
}
