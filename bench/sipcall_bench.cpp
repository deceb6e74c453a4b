// The SIP call leg.
// Events: a connected leg takes events one after the other on the benchmark's thread, each queued,
// dispatched from the pool's queue, looked up in the transition table and acted on: an event the
// table gives no action in that state, and an UPDATE answered 200 with its session-timer headers.
// Memory: live heap of 1,000 connected calls (leg, dialog, kept 2xx and INVITE, the control side's
// fake call and hub), then after every leg took ten re-INVITEs that put nothing on hold.
// Timer skew: 10,000 legs with their state, dialling and session timers armed to fall due evenly over
// a window (2 s: 15,000 expiries a second; 20 s: 1,500) on the real clock; how late each leg handles
// each expiry (housekeeping thread, then the leg's queue on the pool).
// Calls per second: SIPp callers through the test host, bridged to a SIPp callee (INVITE, 180, 200,
// ACK, BYE on both legs), at offered rates.
#include <benchmark/benchmark.h>

#include "BenchMain.h"
#include "CountingAllocator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "CallHost.h"
#include "CallTestSupport.h"
#include "VkSIP/VkSIPCallEvents.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "velklib/Trace.h"

namespace {

using calltest::Request;
using VkSIP::VkSIPCall;

// The call tests' fixture (endpoint that keeps what it sends, control side, a user's phone) without
// the test framework running it.
class Calls : public calltest::CallFixture {
public:
  Calls() { SetUp(); }
  ~Calls() override { TearDown(); }
  void TestBody() override {}

  // A connected incoming call of its own Call-ID and tags.
  VkSIPCall* Connected(int n) {
    Request invite;
    invite.callId = "bench-" + std::to_string(n) + "@192.0.2.10";
    invite.fromTag = "f" + std::to_string(n);
    return IncomingConnected(invite);
  }
  // An in-dialog request of the caller of call `n`.
  static Request InDialog(VkSIPCall& leg, int n, const std::string& method, uint32_t cseq) {
    Request r;
    r.method = method;
    r.callId = leg.GetCallId();
    r.fromTag = "f" + std::to_string(n);
    r.toTag = std::string(leg.GetLocalTag());
    r.cseq = cseq;
    r.branch = "z9hG4bK-" + method + "-" + std::to_string(n) + "-" + std::to_string(cseq);
    return r;
  }
};

// Manual dispatch: the benchmark's thread runs what the legs queue, timers fire only when told.
struct ManualRun {
  ManualRun() {
    Tools::SThreadPool::SetManualDispatch(true);
    calltest::Process()->GetTimerList().SetManualProcessing(true);
  }
  ~ManualRun() {
    calltest::Process()->GetTimerList().SetManualProcessing(false);
    Tools::SThreadPool::SetManualDispatch(false);
  }
};

void BM_EventsThroughOneLeg(benchmark::State& state) {
  ManualRun manual;
  Calls calls;
  calls.endpoint->keepSent = false;
  VkSIPCall* leg = calls.Connected(1);
  if (!leg || calls.StateOf(leg->GetCallId()) != VkSIP::CallState::Connected) {
    state.SkipWithError("no connected leg");
    return;
  }
  const bool update = state.range(0) == 1;
  // The UPDATE is parsed once and its holder shared by every event: the parse is the receive path's.
  const std::string text = Calls::InDialog(*leg, 1, "UPDATE", 2).Text();
  sipstack::SipMessage::ParseResult parsed = sipstack::SipMessage::make(text);
  auto* holder = new VkSIP::VkSIPMessage(parsed.message.release());
  VK_INCREF(holder);
  constexpr int kBatch = 1000;
  const size_t sentBefore = calls.endpoint->sentCount;
  int64_t events = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (update)
        leg->QueueEvent(new VkSIP::VkSIPCallSipMsgEvent(VkSIP::CallEvt::Update, "evtUpdate", holder));
      else
        leg->QueueEvent(new VkSIP::VkSIPCallEvent(VkSIP::CallEvt::Rsp1xx, "evt1xx"));
      Tools::SThreadPool::RunQueuedItems();
    }
    events += kBatch;
  }
  state.SetItemsProcessed(events);
  state.SetLabel(update ? "UPDATE answered 200" : "event without action");
  if (update && calls.endpoint->sentCount - sentBefore != static_cast<size_t>(events))
    state.SkipWithError("not every UPDATE was answered");
  VK_DECREF(holder);
}
BENCHMARK(BM_EventsThroughOneLeg)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_MemoryPerLeg(benchmark::State& state) {
  constexpr int kLegs = 1000, kReInvites = 10;
  for (auto _ : state) {
    ManualRun manual;
    Calls calls;
    calls.endpoint->keepSent = false;
    const int64_t before = TarvoBench::LiveBytes();
    std::vector<VkSIPCall*> legs;
    for (int n = 0; n < kLegs; ++n) legs.push_back(calls.Connected(n));
    for (calltest::FakeHub* hub : calls.tcl.hubs) hub->Take();
    const int64_t connected = TarvoBench::LiveBytes();
    const std::string sdp = calltest::Sdp();
    for (int round = 0; round < kReInvites; ++round) {
      for (int n = 0; n < kLegs; ++n) {
        if (!legs[n]) continue;
        Request reInvite = Calls::InDialog(*legs[n], n, "INVITE", static_cast<uint32_t>(2 + round));
        reInvite.body = sdp;
        calls.endpoint->Receive(reInvite.Text());
      }
    }
    for (calltest::FakeHub* hub : calls.tcl.hubs) hub->Take();
    const int64_t after = TarvoBench::LiveBytes();
    int live = 0;
    for (VkSIPCall* leg : legs)
      if (leg && calls.StateOf(leg->GetCallId()) == VkSIP::CallState::Connected) ++live;
    state.counters["connected"] = live;
    state.counters["bytes_per_call"] = static_cast<double>(connected - before) / kLegs;
    state.counters["bytes_per_call_after_reinvites"] = static_cast<double>(after - before) / kLegs;
    state.counters["leg_object_bytes"] = sizeof(VkSIPCall);
  }
}
BENCHMARK(BM_MemoryPerLeg)->Iterations(1)->Unit(benchmark::kMillisecond);

// A leg that only notes, for each timer, how late its expiry reached the leg's queue.
class TimedLeg : public VkSIPCall {
public:
  TimedLeg(VkSIP::VkSIPEndpoint* endpoint, int n, VkTCL::SDevice* device, std::vector<int64_t>& lateness,
           std::atomic<int>& handled)
      : VkSIPCall(endpoint, "timed-" + std::to_string(n), device, n, VkSIP::CallState::Idle),
        lateness(lateness),
        handled(handled) {}
  void Arm(int64_t state, int64_t dialing, int64_t session) {
    const int64_t now = Tools::STimeInterval::Now().GetMilliseconds();
    due[0] = now + state;
    due[1] = now + dialing;
    due[2] = now + session;
    calltest::VkSIPCallProbe::StartTimers(*this, state, dialing, session);
  }
  void OnProcessEvent(Tools::SEvent* event) override {
    const int64_t now = Tools::STimeInterval::Now().GetMilliseconds();
    int slot = -1;
    if (event->id == VkSIP::CallEvt::FsmTimeout) slot = 0;
    if (event->id == VkSIP::CallEvt::DialingTimeout) slot = 1;
    if (event->id == VkSIP::CallEvt::SessionTimeout) slot = 2;
    if (slot < 0) return;
    lateness[static_cast<size_t>(handled.fetch_add(1))] = now - due[slot];
  }

private:
  std::vector<int64_t>& lateness;
  std::atomic<int>& handled;
  int64_t due[3] = {0, 0, 0};
};

int64_t Percentile(std::vector<int64_t> values, double p) {
  if (values.empty()) return 0;
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

void BM_TimerSkew(benchmark::State& state) {
  const int legs = static_cast<int>(state.range(0));
  const int64_t window = state.range(1);
  for (auto _ : state) {
    std::vector<int64_t> lateness(static_cast<size_t>(legs) * 3);
    std::atomic<int> handled{0};
    std::vector<TimedLeg*> all;
    {
      ManualRun manual;  // the fixture's endpoint is made and dropped with manual dispatch
      Calls calls;
      for (int n = 0; n < legs; ++n) {
        auto* leg = new TimedLeg(calls.endpoint.get(), n, calls.device, lateness, handled);
        VK_INCREF(leg);
        all.push_back(leg);
      }
      // Real clock, real housekeeping thread, real pool from here on.
      calltest::Process()->GetTimerList().SetManualProcessing(false);
      Tools::SThreadPool::SetManualDispatch(false);
      // The expiries fall evenly over the window, a second from now.
      const int64_t expiries = static_cast<int64_t>(legs) * 3;
      auto dueIn = [&](int n, int k) { return 1000 + (static_cast<int64_t>(n) * 3 + k) * window / expiries; };
      for (int n = 0; n < legs; ++n) all[static_cast<size_t>(n)]->Arm(dueIn(n, 0), dueIn(n, 1), dueIn(n, 2));
      ThreadTest::WaitUntil([&] { return handled.load() == legs * 3; }, static_cast<int>(window / 1000) + 60);
      for (TimedLeg* leg : all) {
        leg->PrepareForDestruction(true, true);
        VK_DECREF(leg);
      }
      Tools::SThreadPool::SetManualDispatch(true);
      calltest::Process()->GetTimerList().SetManualProcessing(true);
    }
    lateness.resize(static_cast<size_t>(handled.load()));
    state.counters["expiries"] = static_cast<double>(lateness.size());
    state.counters["late_p50_ms"] = static_cast<double>(Percentile(lateness, 0.50));
    state.counters["late_p99_ms"] = static_cast<double>(Percentile(lateness, 0.99));
    state.counters["late_max_ms"] = static_cast<double>(Percentile(lateness, 1.0));
  }
}
BENCHMARK(BM_TimerSkew)->Args({1000, 2000})->Args({10000, 2000})->Args({10000, 20000})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string Scenario(const std::string& file) { return std::string(TARVO_BENCH_SIPP_DIR) + "/" + file; }

// The number after "<label>" in the first line of SIPp's final screen that has it.
long SippCounter(const std::string& output, const std::string& label) {
  const size_t at = output.rfind(label);
  if (at == std::string::npos) return -1;
  const size_t bar = output.find('|', output.find('|', at) + 1);
  return bar == std::string::npos ? -1 : std::strtol(output.c_str() + bar + 1, nullptr, 10);
}

void BM_CallsThroughHost(benchmark::State& state) {
  if (siptest::CommandOutput("command -v sipp").empty()) {
    state.SkipWithError("sipp is not installed");
    return;
  }
  const long rate = state.range(0);
  const long total = rate * 10;
  for (auto _ : state) {
    callhost::Host host(callhost::Host::Bridge);
    if (host.Start() == 0) {
      state.SkipWithError("the host did not start");
      return;
    }
    const int calleePort = siptest::FreePort();
    host.bridgeTo = host.Callee(calleePort);
    // A call whose message was lost fails after 10 s instead of holding SIPp to its time limit.
    const std::string common =
        " -i 127.0.0.1 -m " + std::to_string(total) + " -recv_timeout 10000 -nostdin -trace_err -trace_calldebug";
    // SIPp's messages of failed calls stay in the home folder for a look afterwards.
    const std::string errors = std::string(std::getenv("TARVO_HOME") ? std::getenv("TARVO_HOME") : "/tmp") +
                               "/sipcall_bench_" + std::to_string(rate);
    auto callee = std::async(std::launch::async, [&] {
      return siptest::CommandOutput("timeout 150 sipp -sf " + Scenario("uas_answer_wait_bye.xml") + " -p " +
                                    std::to_string(calleePort) + common + " -error_file " + errors +
                                    "_callee.log -trace_msg -message_file " + errors + "_callee_msgs.log 2>&1");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // until the callee listens
    const auto start = std::chrono::steady_clock::now();
    const std::string caller = siptest::CommandOutput(
        "timeout 120 sipp -sf " + std::string(TARVO_CALL_SIPP_DIR) + "/uac_basic.xml -s 201 -p " +
        std::to_string(siptest::FreePort()) + " -r " + std::to_string(rate) + " -l " + std::to_string(rate * 2) +
        " 127.0.0.1:" + std::to_string(host.port) + common + " -error_file " + errors + "_caller.log -trace_msg -message_file " + errors + "_caller_msgs.log 2>&1");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    callee.wait();  // a callee still waiting for calls that never came ends at its time limit
    const long ok = SippCounter(caller, "Successful call");
    const long failed = SippCounter(caller, "Failed call");
    state.SetIterationTime(seconds);
    state.counters["offered_cps"] = static_cast<double>(rate);
    state.counters["calls"] = static_cast<double>(total);
    state.counters["successful"] = static_cast<double>(ok);
    state.counters["failed"] = static_cast<double>(failed);
    // Each caller holds its call 300 ms: the run lasts at least that beyond the last call's start.
    state.counters["completed_cps"] = ok > 0 ? static_cast<double>(ok) / seconds : 0.0;
  }
}
BENCHMARK(BM_CallsThroughHost)->Arg(50)->Arg(100)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  ThreadTest::PrepareSettingsFolder();
  calltest::SetText("LocalIpAddress", "127.0.0.1", "General");
  calltest::Process() = new ThreadTest::TestProcess();
  auto* pool = new Tools::SThreadPool(1, 3);  // keeps the pools' manager for the whole run
  // No trace lines: the unexpected re-INVITEs would each write one at error level.
  for (unsigned m : {VkSIP::VkSIPTraceModule(), VkSIP::SIPTraceModule(),
                     Tools::TraceRegisterModule("VelkLib   ", Tools::TraceError)})
    Tools::TraceSetModuleLevel(0, m);
  static std::ofstream traceFile;
  if (std::getenv("SIPCALL_TRACE")) {
    traceFile.open(std::getenv("SIPCALL_TRACE"));
    Tools::TraceSetStream(&traceFile);
    Tools::TraceSetModuleLevel(Tools::TraceInfo, VkSIP::VkSIPTraceModule());
    Tools::TraceSetModuleLevel(Tools::TraceInfo, VkSIP::SIPTraceModule());
  }
  const int result = TarvoBench::RunBenchmarks(argc, argv);
  delete pool;
  delete calltest::Process();
  return result;
}
