// The client call in process: calls a client places (CreateCall's object announced to a PBX that
// accepts every request, its media offered, a number dialled and the acknowledgement delivered to the
// client's sink, hung up and the end delivered), and the call layer's signals of one call (alerting,
// connect, disconnect) delivered as events to the call's sink.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "BenchMain.h"
#include "COM/ClCall.h"
#include "COM/ClEndpoint.h"
#include "TclFakes.h"
#include "VkTCL/TclCall.h"
#include "VkTCL/TclCallHub.h"
#include "velklib/ThreadPool.h"

namespace {

// A PBX that accepts every request of its legs; a leg that hangs up leaves its hub.
class AcceptingHub : public VkTCL::STclCallHub {
public:
  explicit AcceptingHub(VkTCL::STclCall* first) : STclCallHub(first) {}
  int OnDial(VkTCL::STclCall*, VkTCL::SAddressParams*) override { return 0; }
  int OnMediaInfo(VkTCL::STclCall*, int, VkTCL::SMediaChannelInfoList*, bool) override { return 0; }
  int OnDisconnect(VkTCL::STclCall* call, VkTCL::CallResult, bool, unsigned) override { return OnRemoveCall(call); }
};

class BenchPbx : public VkTCL::STclEndpoint {
public:
  int IncomingCall(VkTCL::SBaseCall* call) override {
    auto* leg = new VkTCL::STclCall(call, 0, 0);
    auto* hub = new AcceptingHub(leg);
    // The hub lives while its legs hold it.
    (void)hub;
    return 0;
  }
};

class NoLoadEndpoint : public SClEndpoint {
protected:
  int PoolUsage() override { return 0; }
};

// A sink that counts the events it receives.
class CountingSink : public Com::SComObjectNoLock<ICl7Event> {
public:
  HRESULT OnEvent(const SClEventRecord*) override {
    std::lock_guard<std::mutex> guard(lock);
    ++count;
    changed.notify_all();
    return S_OK;
  }
  void WaitFor(long n) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return count >= n; });
  }
  long Count() {
    std::lock_guard<std::mutex> guard(lock);
    return count;
  }

private:
  std::mutex lock;
  std::condition_variable changed;
  long count = 0;
};

struct World {
  World() {
    endpoint.SetTclEndpoint(&pbx);
    ClientCom::SetClientEndpoint(&endpoint);
    device = new TclTest::FakeDevice(VkTCL::DeviceType::PCClient);
    VK_INCREF(device);
  }
  BenchPbx pbx;
  NoLoadEndpoint endpoint;
  TclTest::FakeDevice* device;
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

const SClAudioAddress kAudio{0x0100007F, 40000, 40001};
const SClMediaInfo kCodecs[] = {{SClG711a, 20}, {SClG711u, 20}};

// A placed call with its own sink.
Com::SComPtr<IClCall> PlacedCall(CountingSink* sink) {
  World& world = TheWorld();
  Com::SComPtr<SClCall> call = ClientCom::CreateSClCall();
  call->SetDevice(world.device);
  uintptr_t context = 0;
  call->StartIncomingCall(&context);
  uint32_t cookie = 0;
  call->SetEventInterface(ICl7Event::Iid, static_cast<ICl7Event*>(sink), &cookie);
  return Com::SComPtr<IClCall>(static_cast<IClCall*>(call.Get()));
}

void BM_PlacedCallCycle(benchmark::State& state) {
  Com::SComPtr<CountingSink> sink = Com::MakeObject<CountingSink>();
  const std::wstring number = L"202";
  long expected = 0;
  for (auto _ : state) {
    Com::SComPtr<IClCall> call = PlacedCall(sink.Get());
    call->SetAudioAddress(kAudio, 2, kCodecs);
    call->Dial(&number, 0);
    call->Disconnect();
    expected += 2;  // CallDialAck, CallDisconnected
    sink->WaitFor(expected);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlacedCallCycle)->UseRealTime();

void BM_SignalsToTheClient(benchmark::State& state) {
  Com::SComPtr<CountingSink> sink = Com::MakeObject<CountingSink>();
  Com::SComPtr<IClCall> call = PlacedCall(sink.Get());
  SClCall* leg = dynamic_cast<SClCall*>(call.Get());
  VkTCL::SAddressParams alerted(L"202", true);
  VkTCL::SMediaChannelInfo channel(Tools::SIpAddress(0x0200007Fu, 50000), 50001, VkTCL::CodecType::G711u, 20);
  long expected = 0;
  for (auto _ : state) {
    leg->SignalAlerting(&alerted, 0, 0, 0, false);
    leg->SignalConnect(&channel, false, false, nullptr);
    leg->SignalDisconnect(VkTCL::ResultCallDisconnected, false, 0);
    expected += 3;
    sink->WaitFor(expected);
  }
  state.SetItemsProcessed(state.iterations() * 3);
  call->Disconnect();
}
BENCHMARK(BM_SignalsToTheClient)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  TarvoBench::UseOwnHome("client_call_bench");
  return TarvoBench::RunBenchmarks(argc, argv);
}
