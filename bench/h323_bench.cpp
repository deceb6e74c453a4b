// The H.323 stack's call-signalling messages: a received Setup (Q.931 with the H.225.0 user
// information, sourceAddress and three fast-start proposals) and a Connect, each decoded as the
// signalling reader does (Q.931, then the user information from its User-User element) and encoded
// again as the writer does (the user information to aligned PER, then the Q.931 octets). Compare with
// sipstack_bench's INVITE with SDP read and written.
// Then calls between two stack endpoints on loopback addresses of their own (the answerer listens on
// the standard port of 127.61.200.1): set-ups to Connect and their clearing per second, and the
// threads and resident memory a connected call keeps on both sides together.
// Last, the stack carrying media itself: G.711 calls between two endpoints, each call a transmitting
// and a receiving channel on each side with their RTP sessions, media threads and jitter buffers; the
// process's CPU per stream while they run.
#include "BenchMain.h"
#include "BenchSystem.h"
#include "H225Pdus.h"
#include "H323MediaSupport.h"
#include "asn/PerStream.h"
#include "h323/H245NegLogicalChannel.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Listener.h"
#include "h323/H323Module.h"
#include "h323/H323PDU.h"
#include "h323/H323Transport.h"
#include "velklib/Thread.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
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
    body.IncludeOptionalField(H225_Setup_UUIE::e_sourceAddress);
    H225Test::AddDigits(body.sourceAddress, "4711");
    H225Test::AddName(body.sourceAddress, "Alice");
    body.IncludeOptionalField(H225_Setup_UUIE::e_fastStart);
    H225Test::SetFastStart(body.fastStart);
  } else {
    auto& body = pdu.BuildConnectWithH245(connection, 0x1234, connection.GetCallIdentifier(),
                                          connection.GetConferenceIdentifier(), Tools::SInAddr(192, 0, 2, 7), 30000);
    body.IncludeOptionalField(H225_Connect_UUIE::e_fastStart);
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

template <class EndPoint>
struct CallPairOf {
  EndPoint answerer;
  EndPoint caller;
  std::unique_ptr<H323ListenerTCP> listener;

  CallPairOf() {
    answerer.clearRoundInterval = caller.clearRoundInterval = Tools::STimeInterval(20);
    listener = std::make_unique<H323ListenerTCP>(&answerer, Tools::SInAddr(127, 61, 200, 1),
                                                 H323TransportTCP::DefaultSignallingPort);
  }
  ~CallPairOf() {
    caller.ClearAllCalls(H323Connection::LocalTermination);
    answerer.ClearAllCalls(H323Connection::LocalTermination);
    listener->Close();
  }
  bool Listening() { return answerer.StartListener(listener.get()); }

  // Places `count` calls and waits until every one is connected (by default: the Connect is in);
  // false after 30 s.
  bool Connect(std::vector<std::string>& tokens, size_t count,
               const std::function<bool(H323Connection&)>& connected = [](H323Connection& connection) {
                 return connection.GetConnectionState() == H323Connection::HasExecutedSignalConnect;
               }) {
    for (size_t i = 0; i < count; ++i) {
      tokens.push_back(caller.MakeCall("ip:127.61.200.1:1720", Tools::SInAddr(127, 61, 200, 2)));
      if (tokens.back().empty()) return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (size_t i = 0; i < tokens.size();) {
      H323Connection* connection = caller.FindConnection(tokens[i]);
      const bool done = connection && connected(*connection);
      if (connection) connection->DecRef(__FILE__, __LINE__);
      if (done) {
        ++i;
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
using CallPair = CallPairOf<CallEndPoint>;

// The whole process's CPU time since construction (all its threads), in seconds.
struct ProcessCpu {
  rusage start{};
  ProcessCpu() { getrusage(RUSAGE_SELF, &start); }
  double Seconds() const {
    rusage now{};
    getrusage(RUSAGE_SELF, &now);
    return TarvoBench::CpuSeconds(now) - TarvoBench::CpuSeconds(start);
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
  const ProcessCpu cpu;
  for (auto _ : state) {
    if (!pair.Connect(tokens, batch) || !pair.Clear(tokens)) {
      state.SkipWithError("calls did not connect or clear in time");
      return;
    }
  }
  state.counters["calls/s"] = benchmark::Counter(double(state.iterations() * batch), benchmark::Counter::kIsRate);
  state.counters["process CPU ms/call"] = cpu.Seconds() * 1000.0 / double(state.iterations() * batch);
}
BENCHMARK(BM_CallSetUpAndClear)->Arg(1)->Arg(50)->UseRealTime()->Unit(benchmark::kMillisecond);

// Threads of the process less those parked for the next call's thread body.
int BusyThreadCount() { return TarvoBench::ThreadCount() - int(Tools::SThread::GetParkedThreadCount()); }

// Threads and resident memory of `range(0)` connected calls (both sides), per call.
void BM_ConnectedCallsHeld(benchmark::State& state) {
  CallPair pair;
  if (!pair.Listening()) {
    state.SkipWithError("the listener did not open (port 1720 needs root or CAP_NET_BIND_SERVICE)");
    return;
  }
  const size_t calls = size_t(state.range(0));
  std::vector<std::string> tokens;
  const int threadsIdle = BusyThreadCount();
  // a first round, so that pools, caches and the allocator's arenas are warm
  if (!pair.Connect(tokens, calls) || !pair.Clear(tokens)) {
    state.SkipWithError("calls did not connect or clear in time");
    return;
  }
  // The first round's call threads end after their connections are deleted; counted before they
  // are gone, they would stand against the new calls' threads.
  const int threadsAfterClear = BusyThreadCount();
  // Waited for until the count is back where it started or has not fallen for 200 ms (10 s at most).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int last = threadsAfterClear, still = 0; last > threadsIdle && still < 200 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int now = BusyThreadCount();
    still = now < last ? 0 : still + 1;
    last = now;
  }
  state.counters["threads left/call"] = double(threadsAfterClear - threadsIdle) / double(calls);
  state.counters["parked threads"] = double(Tools::SThread::GetParkedThreadCount());
  double threads = 0, kib = 0;
  for (auto _ : state) {
    const int threadsBefore = BusyThreadCount();
    const double rssBefore = TarvoBench::ResidentMb();
    if (!pair.Connect(tokens, calls)) {
      state.SkipWithError("calls did not connect in time");
      return;
    }
    threads = double(BusyThreadCount() - threadsBefore) / double(calls);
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

// Calls that negotiate media as the server's do (media passed through, the addresses given by the
// upper layer): with fast start, answered with one audio channel each way, or with H.245 tunnelled
// in the signalling messages (master/slave, both capability sets, an OpenLogicalChannel each way and
// its Ack).
class MediaCallConnection : public H323Connection {
public:
  MediaCallConnection(H323EndPoint& endpoint, unsigned callReference, const std::string& token, Tools::SRefMutex* mutex,
                      bool fastStart)
      : H323Connection(endpoint, callReference, token, mutex), fastStart(fastStart) {}
  void SlctFastStartChn(unsigned sessionID) override {
    if (fastStart) H323Connection::SlctFastStartChn(sessionID);
  }
  void OnSelectLogChan(bool withData) override {
    if (GetFastStartState() != FastStartResponse) return H323Connection::OnSelectLogChan(withData);
    H323Test::KeepFirstProposals(fastStartChannels);
  }

private:
  bool fastStart;
};

class MediaCallEndPoint : public H323EndPoint {
public:
  MediaCallEndPoint() { H323Test::SetCallCapabilities(*this); }
  H323Connection* CreateConnection(unsigned callReference, const std::string& token, unsigned,
                                   Tools::SRefMutex* mutex) override {
    auto* connection = new MediaCallConnection(*this, callReference, token, mutex, fastStart);
    connection->SetSourceMediaTSAP(Tools::SIpAddress(Tools::SInAddr(10, 9, 8, 7), 30000),
                                   Tools::SIpAddress(Tools::SInAddr(10, 9, 8, 7), 30001));
    if (!connection->Init()) {
      delete connection;
      return nullptr;
    }
    return connection;
  }
  bool fastStart = false;
};

// Established, with an audio channel each way whose opening was acknowledged.
bool MediaFlows(H323Connection& connection) {
  if (connection.GetConnectionState() != H323Connection::EstablishedConnection) return false;
  H245NegLogicalChannels* table = connection.GetLogicalChannels();
  bool sends = false, receives = false;
  for (size_t i = 0; table != nullptr && i < table->GetSize(); ++i) {
    H323Channel* channel = table->GetChannelAt(i);
    if (channel == nullptr || channel->GetSessionID() != 1) continue;
    H245NegLogicalChannel* negotiator =
        table->FindChannel(channel->GetNumber().GetNumber(), channel->GetNumber().IsFromRemote());
    if (negotiator == nullptr || negotiator->GetState() != H245NegLogicalChannel::Established) continue;
    (channel->GetNumber().IsFromRemote() ? receives : sends) = true;
  }
  return sends && receives;
}

// Set-up with media negotiated (range(0): 0 fast start, 1 tunnelled H.245) and clearing,
// range(1) calls in flight at a time.
void BM_MediaCallSetUpAndClear(benchmark::State& state) {
  const bool ownModule = GetH323Module() == nullptr;
  if (ownModule) CreateH323Module(1);
  {
    CallPairOf<MediaCallEndPoint> pair;
    pair.caller.fastStart = state.range(0) == 0;
    if (!pair.Listening()) {
      state.SkipWithError("the listener did not open (port 1720 needs root or CAP_NET_BIND_SERVICE)");
    } else {
      const size_t batch = size_t(state.range(1));
      std::vector<std::string> tokens;
      const ProcessCpu cpu;
      for (auto _ : state) {
        if (!pair.Connect(tokens, batch, MediaFlows) || !pair.Clear(tokens)) {
          state.SkipWithError("calls did not connect or clear in time");
          break;
        }
      }
      state.counters["calls/s"] = benchmark::Counter(double(state.iterations() * batch), benchmark::Counter::kIsRate);
      state.counters["process CPU ms/call"] = cpu.Seconds() * 1000.0 / double(state.iterations() * batch);
      state.SetLabel(state.range(0) == 0 ? "fast start" : "tunnelled H.245");
    }
  }
  if (ownModule) DeleteH323Module();
}
BENCHMARK(BM_MediaCallSetUpAndClear)
    ->Args({0, 1})->Args({0, 50})->Args({1, 1})->Args({1, 50})
    ->UseRealTime()->Unit(benchmark::kMillisecond);

// One H.245 message encoded to aligned PER and decoded again.
void EncodeDecode(const H323ControlPDU& pdu, benchmark::State& state) {
  SPerStream out;
  pdu.Encode(out);
  out.CompleteEncoding();
  SPerStream in(std::vector<unsigned char>(out.begin(), out.end()));
  H323ControlPDU back;
  if (!back.Decode(in)) state.SkipWithError("decode failed");
}

// The capability set the calls above send (range(0) 0), and an OpenLogicalChannel for G.711 with its
// Ack as a channel pair makes them (range(0) 1): encoded and decoded per second.
void BM_ControlEncodeDecode(benchmark::State& state) {
  const bool ownModule = GetH323Module() == nullptr;
  if (ownModule) CreateH323Module(1);
  {
    MediaCallEndPoint endpoint;
    auto a = H323Test::MakeConnection(endpoint, Tools::SInAddr(127, 0, 0, 1), "A");
    auto b = H323Test::MakeConnection(endpoint, Tools::SInAddr(127, 0, 0, 1), "B");
    a->SetSourceMediaTSAP(Tools::SIpAddress(Tools::SInAddr(10, 1, 1, 1), 30000),
                          Tools::SIpAddress(Tools::SInAddr(10, 1, 1, 1), 30001));
    b->SetSourceMediaTSAP(Tools::SIpAddress(Tools::SInAddr(10, 2, 2, 2), 40000),
                          Tools::SIpAddress(Tools::SInAddr(10, 2, 2, 2), 40001));
    H323ControlPDU first, second;
    if (state.range(0) == 0) {
      first.BuildTerminalCapabilitySet(*a, 1);
    } else {
      H323_G711Capability capability(H323_G711Capability::ALaw, 0, 20, 20);
      std::unique_ptr<H323Channel> tx(capability.CreateChannel(*a, H323Channel::IsTransmitter, 1, nullptr));
      std::unique_ptr<H323Channel> rx(capability.CreateChannel(*b, H323Channel::IsReceiver, 1, nullptr));
      H245_OpenLogicalChannel& open = first.BuildOpenLogicalChannel(101);
      unsigned cause = 0;
      if (!tx || !rx || !capability.OnSendingPDU(open.forwardLogicalChannelParameters.dataType) ||
          !tx->OnSendingPDU(open) || !rx->OnReceivedPDU(open, cause)) {
        state.SkipWithError("the channels did not make their OpenLogicalChannel");
      } else {
        rx->OnSendOpenAck(open, second.BuildOpenLogicalChannelAck(101));
      }
    }
    for (auto _ : state) {
      EncodeDecode(first, state);
      if (state.range(0) == 1) EncodeDecode(second, state);
    }
    SPerStream out;
    first.Encode(out);
    out.CompleteEncoding();
    state.counters["octets"] = double(std::vector<unsigned char>(out.begin(), out.end()).size());
    state.counters["exchanges/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(state.range(0) == 0 ? "TerminalCapabilitySet" : "OpenLogicalChannel and its Ack");
  }
  if (ownModule) DeleteH323Module();
}
BENCHMARK(BM_ControlEncodeDecode)->Arg(0)->Arg(1);

// `range(0)` G.711 calls (20 ms, mu-law) carried by the stack: two streams a call. The module is made
// without media pass-through for this run only; the signalling benchmarks above make no channels.
void BM_StackMediaCalls(benchmark::State& state) {
  if (GetH323Module() != nullptr) {
    state.SkipWithError("the stack's module exists already; its media mode is fixed");
    return;
  }
  CreateH323Module(0);
  const size_t calls = size_t(state.range(0));
  {
    H323Test::MediaEndPoint sideA(42000, 999, false), sideB(42000, 999, false);
    const Tools::SInAddr addressA(127, 63, 1, 1), addressB(127, 63, 1, 2);
    H323_G711Capability capability(H323_G711Capability::muLaw, H323_G711Capability::At64k, 20, 20);
    std::vector<std::unique_ptr<H323Connection>> connections;
    std::vector<std::unique_ptr<H323Channel>> channels;
    bool ready = true;
    for (size_t i = 0; i < calls && ready; ++i) {
      auto a = H323Test::MakeConnection(sideA, addressA, "A" + std::to_string(i));
      auto b = H323Test::MakeConnection(sideB, addressB, "B" + std::to_string(i));
      std::unique_ptr<H323Channel> txA(capability.CreateChannel(*a, H323Channel::IsTransmitter, 1, nullptr));
      std::unique_ptr<H323Channel> rxA(capability.CreateChannel(*a, H323Channel::IsReceiver, 1, nullptr));
      std::unique_ptr<H323Channel> txB(capability.CreateChannel(*b, H323Channel::IsTransmitter, 1, nullptr));
      std::unique_ptr<H323Channel> rxB(capability.CreateChannel(*b, H323Channel::IsReceiver, 1, nullptr));
      ready = txA && rxA && txB && rxB && H323Test::OpenChannelPair(*txA, *rxB, 101) &&
              H323Test::OpenChannelPair(*txB, *rxA, 102);
      for (auto* channel : {&rxA, &rxB, &txA, &txB}) {
        if (ready) ready = (*channel)->Open() && (*channel)->Start();
        if (*channel) channels.push_back(std::move(*channel));
      }
      connections.push_back(std::move(a));
      connections.push_back(std::move(b));
    }
    if (!ready) state.SkipWithError("the channels did not open (ports 42000-42999 of 127.63.1.1 and .2 taken?)");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // jitter buffers fill, threads settle
    double cpuPerStream = 0;
    const int threads = TarvoBench::ThreadCount();
    for (auto _ : state) {
      if (!ready) break;
      rusage before{}, after{};
      getrusage(RUSAGE_SELF, &before);
      const auto start = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(3));
      getrusage(RUSAGE_SELF, &after);
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      cpuPerStream = (TarvoBench::CpuSeconds(after) - TarvoBench::CpuSeconds(before)) / wall / double(2 * calls);
    }
    for (auto& channel : channels) channel->CleanUpOnTermination();
    channels.clear();
    state.counters["CPU ms/s per stream"] = cpuPerStream * 1000.0;
    state.counters["CPU ms/s per call"] = cpuPerStream * 2000.0;
    state.counters["threads"] = threads;
  }
  DeleteH323Module();
}
BENCHMARK(BM_StackMediaCalls)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return TarvoBench::RunBenchmarks(argc, argv); }
