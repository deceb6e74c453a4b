// Address resolution: 1,000 users with 10,000 numbers and 5,000 logged-on devices (a user may log on
// four, so 4,000 user devices and 1,000 of the trunk), a parallel group of 10 and the trunk behind "0". Resolutions per second with their median and 99th percentile, and
// the 99th percentile of the gatekeeper lock's hold time, for an internal user (warm cache), the
// group and a trunk call whose routing search runs every time, on 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <vector>

#include "BenchMain.h"
#include "GkBenchStore.h"
#include "Gatekeeper/DeviceImpl.h"
#include "Gatekeeper/GatekeeperImpl.h"
#include "Gatekeeper/ResolveAddressParamsImpl.h"
#include "cds/Admin.h"
#include "config/CDSManager.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"
#include "velklib/Process.h"

namespace {

constexpr int kUsers = 1000;
constexpr int kDevicesPerUser = 4;
constexpr int kTrunkDevices = 1000;
constexpr int kNumbersPerUser = 10;

class BenchProcess : public Tools::SProcess {
public:
  BenchProcess() : SProcess("VelkLib", "gk_resolve_bench", 1, 0) {}
  void Main() override {}
};

// The n-th number of user u: "5", the user in four digits, one digit; all of one length, so that no
// number begins another.
std::wstring Number(int user, int n) {
  wchar_t text[16];
  swprintf(text, 16, L"5%04d%d", user, n);
  return text;
}

std::vector<int64_t> holds;  // the lock's hold times (ns), recorded under the lock itself
// Resolution times (ns), one slot per thread; the loop's closing barrier makes them complete.
std::vector<int64_t> latencies[8];
void RecordHold(int64_t nanoseconds) { holds.push_back(nanoseconds); }

double Percentile(std::vector<int64_t>& values, int percent) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return static_cast<double>(values[values.size() * static_cast<size_t>(percent) / 100]) / 1000.0;
}

std::string Seed(const std::string& /*folder*/) {
  std::ostringstream seed;
  seed << BenchGk::BaseSeed();
  for (int u = 1; u <= kUsers; ++u) {
    seed << "INSERT INTO Users (UserID, Name, SIPUserID, SIPAuthMode, LocationID) VALUES (" << u << ", 'user" << u
         << "', 'sip" << u << "', 0, 1);\n";
    for (int n = 0; n < kNumbersPerUser; ++n)
      seed << "INSERT INTO InternalNumbers (Number, UserID, Position) VALUES ('"
           << SConfigStore::ToUtf8(Number(u, n)) << "', " << u << ", " << n << ");\n";
  }
  seed << "INSERT INTO Groups (GroupID, Name, InternalName, CallingType, CallingTimeout) VALUES (1, 'G', 'g', 0, "
          "20000);\nINSERT INTO InternalNumbers (Number, GroupID, Position) VALUES ('900', 1, 0);\n";
  for (int m = 1; m <= 10; ++m)
    seed << "INSERT INTO GroupMembers (GroupID, UserID, Position) VALUES (1, " << 100 + m << ", " << m << ");\n";
  seed << "INSERT INTO Port (PortID, Name, Enabled, PortBundleType, SIPAuthMode, SIPUserID, LocationID, MaxCalls,"
          " MaxOutgoingCalls) VALUES (1, 'trunk', 1, 4, 0, 'trunk', 1, 100000, 100000);\n"
          "INSERT INTO TrunkGroups (TrunkGroupID, Name) VALUES (1, 'PSTN');\n"
          "INSERT INTO TrunkGroupPorts (TrunkGroupID, PortID, Position) VALUES (1, 1, 0);\n"
          "INSERT INTO RoutingRecords (TrunkGroupID, NumberFilter, MatchType, Prefix, PublicAccessPrefix,"
          " PortAccessPrefix, PermissionLevel, Position) VALUES (1, '0', 3, '', '0', '0', 0, 0);\n";
  return seed.str();
}

struct Fixture : BenchGk::Store {
  std::vector<VkGk::SDeviceImpl*> callers;

  Fixture() : Fixture(BenchGk::FreshFolder("gk-resolve-bench")) {}
  explicit Fixture(const std::string& folder) : Store(folder, Seed(folder)) {
    int address = 1;
    const auto logOn = [&](const std::wstring& name) {
      VkTCL::SDevice* device = nullptr;
      gk->RegisterDevice(VkTCL::DeviceType::SIPClient,
                         Tools::SIpAddress(10, static_cast<unsigned char>(address >> 16),
                                           static_cast<unsigned char>(address >> 8),
                                           static_cast<unsigned char>(address), 5060),
                         &device, false);
      ++address;
      int type = 0, id = 0;
      if (static_cast<VkGk::SDeviceImpl*>(device)->RegisterSIP(name, type, id) != 0) {
        std::fprintf(stderr, "no login for device %d\n", address);
        std::abort();
      }
      return static_cast<VkGk::SDeviceImpl*>(device);
    };
    for (int u = 1; u <= kUsers; ++u)
      for (int d = 0; d < kDevicesPerUser; ++d) {
        VkGk::SDeviceImpl* device = logOn(L"sip" + std::to_wstring(u));
        if (d == 0 && u <= 8) callers.push_back(device);
      }
    for (int d = 0; d < kTrunkDevices; ++d) logOn(L"trunk");
  }
};

Fixture& F() { return TarvoBench::SharedFixture<Fixture>::Get(); }

// One resolution from the thread's caller to `called`, with a record of its own each time (as each
// new call has), so the routing search runs for trunk calls.
void Resolve(benchmark::State& state, const std::wstring& called) {
  Fixture& f = F();
  std::vector<int64_t>& own = latencies[state.thread_index()];
  own.clear();
  if (state.thread_index() == 0) {
    holds.clear();
    VkGk::SGatekeeperImpl::SetLockHoldObserver(RecordHold);
  }
  VkGk::SDeviceImpl* caller = f.callers[static_cast<size_t>(state.thread_index()) % f.callers.size()];
  const VkTCL::SMediaChannelInfoList offer(true, true, false);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto* record =
        static_cast<VkGk::SResolveAddressParamsImpl*>(f.gk->CreateResolveAddrParams(1, nullptr, __FILE__, __LINE__));
    record->SetCallingDevice(caller);
    record->SetDialingDevice(caller);
    record->SetCalledAddress(VkTCL::SAddressParams(called, true));
    record->SetOrigMediaInfo(offer);
    const int result = f.gk->ResolveAddress(record, nullptr);
    if (result != 0 && result != 12) state.SkipWithError("resolution failed");
    VK_DECREF(record);
    own.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0) return;
  VkGk::SGatekeeperImpl::SetLockHoldObserver(nullptr);
  std::vector<int64_t> all;
  for (int t = 0; t < state.threads(); ++t) all.insert(all.end(), latencies[t].begin(), latencies[t].end());
  state.counters["p50_us"] = Percentile(all, 50);
  state.counters["p99_us"] = Percentile(all, 99);
  state.counters["lock_p99_us"] = Percentile(holds, 99);
}

void BM_InternalUser(benchmark::State& state) { Resolve(state, Number(500, 3)); }
void BM_Group(benchmark::State& state) { Resolve(state, L"900"); }
void BM_TrunkWithRoutingSearch(benchmark::State& state) { Resolve(state, L"0711123456"); }
BENCHMARK(BM_InternalUser)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Group)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrunkWithRoutingSearch)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  BenchProcess process;
  const int status = TarvoBench::RunBenchmarks(argc, argv);
  TarvoBench::SharedFixture<Fixture>::End();
  return status;
}
