// The H.323 stack's call-signalling messages: a received Setup (Q.931 with the H.225.0 user
// information, sourceAddress and three fast-start proposals) and a Connect, each decoded as the
// signalling reader does (Q.931, then the user information from its User-User element) and encoded
// again as the writer does (the user information to aligned PER, then the Q.931 octets). Compare with
// sipstack_bench's INVITE with SDP read and written.
// Then calls between two stack endpoints on loopback addresses of their own (the answerer listens on
// the standard port of 127.61.200.1): set-ups to Connect and their clearing per second, and the
// threads and resident memory a connected call keeps on both sides together.
#include "BenchMain.h"
#include "BenchSystem.h"
#include "H225Pdus.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Listener.h"
#include "h323/H323PDU.h"
#include "h323/H323Transport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

Tools::SByteArray Message(bool setup) {
  H323EndPoint endpoint;
  H323Connection connection(endpoint, 0x1234, "ip:localhost/4660");
  H323SignalPDU pdu;
  if (setup) {
    auto& body = pdu.BuildSetup(connection, 0x1234, "4711", "0815", "Alice", false, false, true, false);
    body.IncludeOptionalField(1);
    H225Test::AddDigits(body.sourceAddress, "4711");
    H225Test::AddName(body.sourceAddress, "Alice");
    body.IncludeOptionalField(13);
    H225Test::SetFastStart(body.fastStart);
  } else {
    auto& body = pdu.BuildConnectWithH245(connection, 0x1234, connection.GetCallIdentifier(),
                                          connection.GetConferenceIdentifier(), Tools::SInAddr(192, 0, 2, 7), 30000);
    body.IncludeOptionalField(5);
    H225Test::SetFastStart(body.fastStart);
  }
  Tools::SByteArray octets;
  pdu.PrepareWriteData(octets);
  return octets;
}

void BM_SignalDecodeEncode(benchmark::State& state) {
  const Tools::SByteArray received = Message(state.range(0) == 0);
  for (auto _ : state) {
    H323SignalPDU pdu;
    if (!pdu.ProcessReadData(received)) state.SkipWithError("decode failed");
    pdu.GetQ931().RemoveIE(Q931::UserUserIE);  // encoded afresh, as a built message is
    Tools::SByteArray sent;
    pdu.PrepareWriteData(sent);
    benchmark::DoNotOptimize(sent.GetPointer());
  }
  state.SetLabel(state.range(0) == 0 ? "Setup with fast start" : "Connect with fast start");
  state.counters["octets"] = double(received.GetSize());
}
BENCHMARK(BM_SignalDecodeEncode)->Arg(0)->Arg(1);

// An endpoint whose calls are plain stack connections, answered at once.
class CallEndPoint : public H323EndPoint {
public:
  H323Connection* CreateConnection(unsigned callReference, const std::string& token, unsigned,
                                   Tools::SRefMutex* mutex) override {
    return new H323Connection(*this, callReference, token, mutex);
  }
};

struct CallPair {
  CallEndPoint answerer;
  CallEndPoint caller;
  std::unique_ptr<H323ListenerTCP> listener;

  CallPair() {
    answerer.clearRoundInterval = caller.clearRoundInterval = Tools::STimeInterval(20);
    listener = std::make_unique<H323ListenerTCP>(&answerer, Tools::SInAddr(127, 61, 200, 1),
                                                 H323TransportTCP::DefaultSignallingPort);
  }
  ~CallPair() {
    caller.ClearAllCalls(H323Connection::LocalTermination);
    answerer.ClearAllCalls(H323Connection::LocalTermination);
    listener->Close();
  }
  bool Listening() { return answerer.StartListener(listener.get()); }

  // Places `count` calls and waits until every one is connected; false after 30 s.
  bool Connect(std::vector<std::string>& tokens, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      tokens.push_back(caller.MakeCall("ip:127.61.200.1:1720", Tools::SInAddr(127, 61, 200, 2)));
      if (tokens.back().empty()) return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (size_t done = 0; done < tokens.size();) {
      H323Connection* connection = caller.FindConnection(tokens[done]);
      const bool connected = connection && connection->GetConnectionState() == H323Connection::HasExecutedSignalConnect;
      if (connection) connection->DecRef(__FILE__, __LINE__);
      if (connected) {
        ++done;
      } else if (std::chrono::steady_clock::now() > until) {
        return false;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    return true;
  }
  // Clears the calls and waits until both sides have let go of them; false after 30 s.
  bool Clear(std::vector<std::string>& tokens) {
    for (const std::string& token : tokens) caller.ClearCall(token, H323Connection::LocalTermination);
    tokens.clear();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (caller.GetConnectionCount() + answerer.GetConnectionCount() + size_t(caller.GetPendingDeletions()) +
               size_t(answerer.GetPendingDeletions()) > 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
  }
};

// Set-up to Connect and clearing with Release Complete, `range(0)` calls in flight at a time.
void BM_CallSetUpAndClear(benchmark::State& state) {
  CallPair pair;
  if (!pair.Listening()) {
    state.SkipWithError("the listener did not open (port 1720 needs root or CAP_NET_BIND_SERVICE)");
    return;
  }
  const size_t batch = size_t(state.range(0));
  std::vector<std::string> tokens;
  for (auto _ : state) {
    if (!pair.Connect(tokens, batch) || !pair.Clear(tokens)) {
      state.SkipWithError("calls did not connect or clear in time");
      return;
    }
  }
  state.counters["calls/s"] = benchmark::Counter(double(state.iterations() * batch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CallSetUpAndClear)->Arg(1)->Arg(50)->UseRealTime()->Unit(benchmark::kMillisecond);

// Threads and resident memory of `range(0)` connected calls (both sides), per call.
void BM_ConnectedCallsHeld(benchmark::State& state) {
  CallPair pair;
  if (!pair.Listening()) {
    state.SkipWithError("the listener did not open (port 1720 needs root or CAP_NET_BIND_SERVICE)");
    return;
  }
  const size_t calls = size_t(state.range(0));
  std::vector<std::string> tokens;
  const int threadsIdle = TarvoBench::ThreadCount();
  // a first round, so that pools, caches and the allocator's arenas are warm
  if (!pair.Connect(tokens, calls) || !pair.Clear(tokens)) {
    state.SkipWithError("calls did not connect or clear in time");
    return;
  }
  // The first round's call threads end after their connections are deleted; counted before they
  // are gone, they would stand against the new calls' threads.
  const int threadsAfterClear = TarvoBench::ThreadCount();
  // Waited for until the count is back where it started or has not fallen for 200 ms (10 s at most).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int last = threadsAfterClear, still = 0; last > threadsIdle && still < 200 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int now = TarvoBench::ThreadCount();
    still = now < last ? 0 : still + 1;
    last = now;
  }
  state.counters["threads left/call"] = double(threadsAfterClear - threadsIdle) / double(calls);
  double threads = 0, kib = 0;
  for (auto _ : state) {
    const int threadsBefore = TarvoBench::ThreadCount();
    const double rssBefore = TarvoBench::ResidentMb();
    if (!pair.Connect(tokens, calls)) {
      state.SkipWithError("calls did not connect in time");
      return;
    }
    threads = double(TarvoBench::ThreadCount() - threadsBefore) / double(calls);
    kib = (TarvoBench::ResidentMb() - rssBefore) * 1024.0 / double(calls);
    if (!pair.Clear(tokens)) {
      state.SkipWithError("calls did not clear in time");
      return;
    }
  }
  state.counters["threads/call"] = threads;
  state.counters["KiB/call"] = kib;
}
BENCHMARK(BM_ConnectedCallsHeld)->Arg(100)->Arg(500)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return TarvoBench::RunBenchmarks(argc, argv); }
