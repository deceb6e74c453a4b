// Call detail records: committing a record to the CDR text file (per second and the 99th percentile),
// the 99th percentile of logins on another thread meanwhile (both take the gatekeeper lock), and the
// memory a record copy takes in the database writer's queue.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "GkBenchStore.h"
#include "Gatekeeper/CdrManager.h"
#include "Gatekeeper/DeviceImpl.h"
#include "Gatekeeper/GatekeeperImpl.h"
#include "cds/Admin.h"
#include "config/CDSManager.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"
#include "velklib/Process.h"

namespace {

constexpr int kUsers = 200;

class BenchProcess : public Tools::SProcess {
public:
  BenchProcess() : SProcess("VelkLib", "cdr_bench", 1, 0) {}
  void Main() override {}
};

double P99Microseconds(std::vector<int64_t>& nanoseconds) {
  if (nanoseconds.empty()) return 0;
  std::sort(nanoseconds.begin(), nanoseconds.end());
  return static_cast<double>(nanoseconds[nanoseconds.size() * 99 / 100]) / 1000.0;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Seed(const std::string& folder) {
  std::filesystem::create_directories(folder + "/cdr");
  std::ostringstream seed;
  seed << BenchGk::BaseSeed(", LogCDRMode = 1, CDRFileFolder = '" + folder + "/cdr/TarvoCDR.txt', MaxCDRFileSize = 0");
  BenchGk::AddUsers(seed, 1, kUsers);
  return seed.str();
}

struct Fixture : BenchGk::Store {
  VkGk::SCDRManagerImpl* manager = nullptr;

  Fixture() : Fixture(BenchGk::FreshFolder("cdr-bench")) {}
  explicit Fixture(const std::string& folder) : Store(folder, Seed(folder)) {
    manager = new VkGk::SCDRManagerImpl(L"Tarvo bench", gk);
  }
};

Fixture& F() { return TarvoBench::SharedFixture<Fixture>::Get(); }

// One call leg as the call hub fills it, committed.
void CommitOne(VkGk::SCDRManagerImpl* manager, int user) {
  VkGk::SCDR* cdr = nullptr;
  manager->CreateCDR(VkTCL::EntityTypes::Client, user, &cdr, 0, nullptr);
  VK_INCREF(cdr);
  cdr->SetOrigNumber(L"2" + std::to_wstring(user));
  cdr->SetOrigName(L"User " + std::to_wstring(user));
  cdr->SetCalledNumber(L"004930123456");
  cdr->SetDestNumber(L"004930123456");
  cdr->SetDestIdAndEntityType(1, VkTCL::EntityTypes::Trunk);
  const Tools::STime now;
  cdr->SetStartTime(now);
  cdr->SetConnectTime(now);
  cdr->SetState(VkGk::CDRStateConnected);
  cdr->SetEndTime(now);
  cdr->SetDisconnectReason(0);
  manager->CommitCDR(cdr, false);
  VK_DECREF(cdr);
}

void BM_WriteCDR(benchmark::State& state) {
  Fixture& f = F();
  std::vector<int64_t> times;
  int user = 0;
  for (auto _ : state) {
    const int64_t start = Now();
    CommitOne(f.manager, user++ % kUsers + 1);
    times.push_back(Now() - start);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["p99_us"] = P99Microseconds(times);
}
BENCHMARK(BM_WriteCDR)->Unit(benchmark::kMicrosecond);

// Logins (register, log on by SIP name, release) on a second thread while CDRs are written.
void BM_LoginsWhileWritingCDRs(benchmark::State& state) {
  Fixture& f = F();
  std::atomic<bool> stop{false};
  std::vector<int64_t> logins;
  std::thread login([&] {
    for (int i = 0; !stop.load(); ++i) {
      const int user = i % kUsers + 1;
      const int64_t start = Now();
      VkTCL::SDevice* device = nullptr;
      f.gk->RegisterDevice(VkTCL::DeviceType::SIPClient,
                           Tools::SIpAddress(10, 1, static_cast<unsigned char>(user >> 8),
                                             static_cast<unsigned char>(user), 5060),
                           &device, false);
      int type = 0, id = 0;
      static_cast<VkGk::SDeviceImpl*>(device)->RegisterSIP(L"sip" + std::to_wstring(user), type, id);
      logins.push_back(Now() - start);
      f.gk->ReleaseDevice(device);
      VK_DECREF(device);
    }
  });
  std::vector<int64_t> writes;
  int user = 0;
  for (auto _ : state) {
    const int64_t start = Now();
    CommitOne(f.manager, user++ % kUsers + 1);
    writes.push_back(Now() - start);
  }
  stop = true;
  login.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["write_p99_us"] = P99Microseconds(writes);
  state.counters["login_p99_us"] = P99Microseconds(logins);
  state.counters["logins"] = static_cast<double>(logins.size());
}
BENCHMARK(BM_LoginsWhileWritingCDRs)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What one queued record costs the database writer's queue: a full copy of the record.
void BM_BytesPerQueuedCDR(benchmark::State& state) {
  Fixture& f = F();
  constexpr int kCopies = 10000;
  VkGk::SCDR* cdr = nullptr;
  f.manager->CreateCDR(VkTCL::EntityTypes::Client, 1, &cdr, 0, nullptr);
  VK_INCREF(cdr);
  cdr->SetOrigNumber(L"201");
  cdr->SetOrigName(L"User 1");
  cdr->SetCalledNumber(L"004930123456");
  cdr->SetDestNumber(L"004930123456");
  cdr->SetStartTime(Tools::STime());
  for (auto _ : state) {
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    std::vector<std::unique_ptr<VkGk::SCDR>> queue;
    queue.reserve(kCopies);
    for (int i = 0; i < kCopies; ++i) queue.push_back(std::make_unique<VkGk::SCDR>(*cdr));
    const size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_cdr"] = static_cast<double>(after - before) / kCopies;
  }
  f.manager->DeleteCDR(cdr);
  VK_DECREF(cdr);
}
BENCHMARK(BM_BytesPerQueuedCDR)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  BenchProcess process;
  const int status = TarvoBench::RunBenchmarks(argc, argv);
  TarvoBench::SharedFixture<Fixture>::End();
  return status;
}
