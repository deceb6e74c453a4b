// Gatekeeper: a registration storm of 5,000 SIP phones (register, log on, current-device record
// written to the store) and their re-registrations, with the 99th percentile of how long the
// gatekeeper lock was held; the call-rate check per call; memory per registered device.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <vector>

#include "BenchMain.h"
#include "GkBenchStore.h"
#include "Gatekeeper/DeviceImpl.h"
#include "Gatekeeper/GatekeeperImpl.h"
#include "cds/Admin.h"
#include "config/CDSManager.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"
#include "velklib/Process.h"
#include "velklib/Trace.h"

namespace {

constexpr int kPhones = 5000;

class BenchProcess : public Tools::SProcess {
public:
  BenchProcess() : SProcess("VelkLib", "gk_bench", 1, 0) {}
  void Main() override {}
};

std::vector<int64_t> holds;
void RecordHold(int64_t nanoseconds) { holds.push_back(nanoseconds); }

double Percentile99Microseconds() {
  if (holds.empty()) return 0;
  std::sort(holds.begin(), holds.end());
  return static_cast<double>(holds[holds.size() * 99 / 100]) / 1000.0;
}

std::string Seed(const std::string& /*folder*/) {
  std::ostringstream seed;
  seed << BenchGk::BaseSeed();
  BenchGk::AddUsers(seed, 1, kPhones);
  return seed.str();
}

struct Fixture : BenchGk::Store {
  Fixture() : Fixture(BenchGk::FreshFolder("gk-bench")) {}
  explicit Fixture(const std::string& folder) : Store(folder, Seed(folder)) {
  }
};

Fixture& F() { return TarvoBench::SharedFixture<Fixture>::Get(); }

Tools::SIpAddress PhoneAddress(int i) {
  return Tools::SIpAddress(10, static_cast<unsigned char>(i >> 16), static_cast<unsigned char>(i >> 8),
                           static_cast<unsigned char>(i), 5060);
}

std::vector<VkGk::SDeviceImpl*> RegisterAll(VkGk::SGatekeeperImpl* gk) {
  std::vector<VkGk::SDeviceImpl*> phones;
  phones.reserve(kPhones);
  for (int i = 1; i <= kPhones; ++i) {
    VkTCL::SDevice* device = nullptr;
    gk->RegisterDevice(VkTCL::DeviceType::SIPClient, PhoneAddress(i), &device, false);
    auto* phone = static_cast<VkGk::SDeviceImpl*>(device);
    int type = 0, id = 0;
    if (phone->RegisterSIP(L"sip" + std::to_wstring(i), type, id) != 0) std::abort();
    phones.push_back(phone);
  }
  return phones;
}

void ReleaseAll(VkGk::SGatekeeperImpl* gk, std::vector<VkGk::SDeviceImpl*>& phones) {
  for (VkGk::SDeviceImpl* phone : phones) {
    gk->ReleaseDevice(phone);
    VK_DECREF(phone);
  }
  phones.clear();
}

void BM_RegistrationStorm(benchmark::State& state) {
  Fixture& f = F();
  holds.clear();
  VkGk::SGatekeeperImpl::SetLockHoldObserver(RecordHold);
  for (auto _ : state) {
    std::vector<VkGk::SDeviceImpl*> phones = RegisterAll(f.gk);
    state.PauseTiming();
    VkGk::SGatekeeperImpl::SetLockHoldObserver(nullptr);
    ReleaseAll(f.gk, phones);
    VkGk::SGatekeeperImpl::SetLockHoldObserver(RecordHold);
    state.ResumeTiming();
  }
  VkGk::SGatekeeperImpl::SetLockHoldObserver(nullptr);
  state.SetItemsProcessed(state.iterations() * kPhones);
  state.counters["lock_hold_p99_us"] = Percentile99Microseconds();
}
BENCHMARK(BM_RegistrationStorm)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ReRegistrationStorm(benchmark::State& state) {
  Fixture& f = F();
  std::vector<VkGk::SDeviceImpl*> phones = RegisterAll(f.gk);
  holds.clear();
  VkGk::SGatekeeperImpl::SetLockHoldObserver(RecordHold);
  for (auto _ : state)
    for (VkGk::SDeviceImpl* phone : phones) benchmark::DoNotOptimize(phone->ReRegistered());
  VkGk::SGatekeeperImpl::SetLockHoldObserver(nullptr);
  state.SetItemsProcessed(state.iterations() * kPhones);
  ReleaseAll(f.gk, phones);
}
BENCHMARK(BM_ReRegistrationStorm)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CallLimitExceeded(benchmark::State& state) {
  Fixture& f = F();
  Tools::SConfig options(Tools::SConfig::SourceRegistry);
  Tools::Plat::SetValue(Tools::Plat::Hive::User, options.GetSectionKey(),
                        Tools::Plat::MakeDwordValue(L"CallLimitInterval", 1));
  for (auto _ : state) benchmark::DoNotOptimize(f.gk->CallLimitExceeded());
}
BENCHMARK(BM_CallLimitExceeded);

void BM_MemoryPerRegisteredDevice(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    std::vector<VkGk::SDeviceImpl*> phones = RegisterAll(f.gk);
    const size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_device"] = static_cast<double>(after - before) / kPhones;
    ReleaseAll(f.gk, phones);
  }
}
BENCHMARK(BM_MemoryPerRegisteredDevice)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  BenchProcess process;
  const int status = TarvoBench::RunBenchmarks(argc, argv);
  TarvoBench::SharedFixture<Fixture>::End();
  return status;
}
