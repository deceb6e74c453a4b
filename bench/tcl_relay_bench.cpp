// Cost of one signal through the call model: a request of a device-side leg relayed through its
// control-side leg into the hub's handler, which answers with a command back down to the device side.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include "VkTCL/BaseCall.h"
#include "VkTCL/Endpoint.h"
#include "VkTCL/TclCall.h"
#include "VkTCL/TclCallHub.h"

namespace {

using namespace VkTCL;

class BenchCall : public SBaseCall {
public:
  BenchCall() : SBaseCall(nullptr, 0) {}
  int StartCall(int, CallType, SMediaChannelInfoList*) override { return 0; }
  int SignalDial(SAddressParams*) override {
    ++signals;
    return 0;
  }
  long signals = 0;
};

// Echoes every dialled number back to the leg that sent it.
class EchoHub : public STclCallHub {
public:
  explicit EchoHub(STclCall* first) : STclCallHub(first) {}
  int OnDial(STclCall* call, SAddressParams* number) override { return call->SignalDial(number); }
};

class BenchEndpoint : public SBaseEndpoint {
public:
  int InitThread() override { return 0; }
  int ExitThread() override { return 0; }
};

class EchoPbx : public STclEndpoint {
public:
  int IncomingCall(SBaseCall* call) override {
    hub = new EchoHub(new STclCall(call, 0, 0));
    VK_INCREF(hub);
    return 0;
  }
  EchoHub* hub = nullptr;
};

void BM_RelayToHubAndBack(benchmark::State& state) {
  EchoPbx pbx;
  BenchEndpoint protocol;
  pbx.RegisterBaseEndpoint(DeviceType::SIPClient, &protocol);
  auto* call = new BenchCall;
  VK_INCREF(call);
  protocol.IncomingCall(call);

  // A number that is already complete keeps the called address from growing during the run.
  SAddressParams number(L"1", true);
  for (auto _ : state) benchmark::DoNotOptimize(call->Dial(&number));
  state.SetItemsProcessed(call->signals);

  pbx.hub->RemoveAllCalls();
  VK_DECREF(pbx.hub);
  VK_DECREF(call);
}
BENCHMARK(BM_RelayToHubAndBack);

}  // namespace

int main(int argc, char** argv) { return TarvoBench::RunBenchmarks(argc, argv); }
