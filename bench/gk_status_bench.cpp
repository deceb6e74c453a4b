// Status targets: the devices that hear of one user's status change, for 10, 100 and 1,000 receivers,
// each receiver a user whose one logged-on device registered for that user's status.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

#include "BenchMain.h"
#include "GkBenchStore.h"
#include "Gatekeeper/DeviceImpl.h"
#include "Gatekeeper/GatekeeperImpl.h"
#include "cds/Admin.h"
#include "config/CDSManager.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"
#include "velklib/Process.h"

namespace {

constexpr int kReceivers = 1000;
// The senders whose receivers are the first 10, 100 and 1,000 users.
constexpr int kSenders[3] = {kReceivers + 1, kReceivers + 2, kReceivers + 3};
constexpr int kCounts[3] = {10, 100, 1000};

class BenchProcess : public Tools::SProcess {
public:
  BenchProcess() : SProcess("VelkLib", "gk_status_bench", 1, 0) {}
  void Main() override {}
};

std::string Seed(const std::string& /*folder*/) {
  std::ostringstream seed;
  seed << BenchGk::BaseSeed();
  BenchGk::AddUsers(seed, 1, kReceivers + 3);
  for (int s = 0; s < 3; ++s)
    for (int r = 1; r <= kCounts[s]; ++r)
      seed << "INSERT INTO SignalRelations (SenderUserID, ReceiverUserID, SignalType) VALUES (" << kSenders[s]
           << ", " << r << ", 1);\n";
  return seed.str();
}

struct Fixture : BenchGk::Store {
  Fixture() : Fixture(BenchGk::FreshFolder("gk-status-bench")) {}
  explicit Fixture(const std::string& folder) : Store(folder, Seed(folder)) {
    std::set<int> watched{kSenders[0], kSenders[1], kSenders[2]};
    for (int u = 1; u <= kReceivers; ++u) {
      VkTCL::SDevice* device = nullptr;
      gk->RegisterDevice(VkTCL::DeviceType::SIPClient,
                         Tools::SIpAddress(10, 0, static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u), 5060),
                         &device, false);
      int type = 0, id = 0;
      auto* impl = static_cast<VkGk::SDeviceImpl*>(device);
      std::vector<VkTCL::SUserStatusPair> answer;
      if (impl->RegisterSIP(L"sip" + std::to_wstring(u), type, id) != 0 ||
          gk->RegStatusIndReqForIDs(impl, &watched, &answer) != 0) {
        std::fprintf(stderr, "no login or registration for user %d\n", u);
        std::abort();
      }
    }
  }
};

Fixture& F() { return TarvoBench::SharedFixture<Fixture>::Get(); }

void BM_GetStatusTargets(benchmark::State& state) {
  Fixture& f = F();
  const int which = static_cast<int>(state.range(0));
  for (auto _ : state) {
    VkTCL::SDeviceSet targets, removed;
    if (f.gk->GetStatusTargets(kSenders[which], &targets, &removed, true, false, 0) != 0 ||
        targets.size() != static_cast<size_t>(kCounts[which]))
      state.SkipWithError("wrong targets");
    for (VkTCL::SDevice* device : targets) VK_DECREF(device);
  }
  state.SetLabel(std::to_string(kCounts[which]) + " receivers");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetStatusTargets)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  BenchProcess process;
  const int status = TarvoBench::RunBenchmarks(argc, argv);
  TarvoBench::SharedFixture<Fixture>::End();
  return status;
}
