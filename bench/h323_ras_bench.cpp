// The gatekeeper RAS server with 10,000 registered endpoints on loopback addresses of its own
// (127.65.x.y): lightweight RRQs answered by RCF per second, sent by 16 sources (one address each,
// since one address gets at most 1,000 datagrams a second handled) with up to 32 in flight each;
// lookups of an endpoint by alias, by signalling address and by identifier with 100 and 10,000
// endpoints; the live heap per registered endpoint (counting allocator); and a flood of 50,000
// datagrams from one source in 10 s: how many were dropped, the heap at its peak and the time to the
// first answer once it is over.
#include "BenchMain.h"
#include "CountingAllocator.h"
#include "h323/H323EndPoint.h"
#include "h323/H323GkServer.h"
#include "h323/H323PDU.h"
#include "h323/H323RemoteEndpoint.h"
#include "h323/H323Transport.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Sources = 16;

Tools::SInAddr SourceIp(int source) { return Tools::SInAddr(127, 65, 1, static_cast<unsigned char>(10 + source)); }

// Registers the first alias of each RRQ, as the upper layer does.
class Server : public H323GkServer {
public:
  using H323GkServer::H323GkServer;
  int OnRegisterRemoteEp(const Tools::SIpAddress&, H323GkAliases& aliases, Tools::SRefCnt*&, int, int,
                         const std::wstring&, int) override {
    if (!aliases.rrqH323Aliases.empty()) aliases.regH323Alias = aliases.rrqH323Aliases.front();
    aliases.regE164Aliases = aliases.rrqE164Aliases;
    return 0;
  }
  bool OnKeepAliveRegister(H323RemoteEndpoint&) override { return true; }
  bool OnReleaseRemoteEp(const Tools::SIpAddress&, H323GkAliases&, Tools::SRefCnt*&, int) override { return true; }
};

// The endpoint of index i registers from source i % Sources, signalling port 2000 + i / Sources.
struct Registered {
  H323EndPoint endpoint;
  std::unique_ptr<Server> server;
  std::vector<std::string> identifiers;

  explicit Registered(int count) {
    server = std::make_unique<Server>(&endpoint, Tools::SIpAddress(Tools::SInAddr(127, 65, 1, 1), 0),
                                            Tools::SIpAddress(Tools::SInAddr(127, 65, 1, 1), 0), true);
    H323RegisteredEPList& list = server->GetRegisteredEndpoints();
    for (int i = 0; i < count; ++i) {
      const Tools::SIpAddress at(SourceIp(i % Sources), static_cast<unsigned short>(2000 + i / Sources));
      auto* remote = new H323RemoteEndpoint(server.get(), Tools::SIpAddress(SourceIp(i % Sources), 1719),
                                            "ip:" + at.AddressAsString() + ":" + std::to_string(at.GetPort()),
                                            "ip:" + at.AddressAsString() + ":1719", {}, {"user" + std::to_string(i)},
                                            3600, 50, L"", 83, false, false, 0);
      remote->IncRef(__FILE__, __LINE__);
      list.Insert(at, remote);
      identifiers.push_back(remote->endpointIdentifier);
      remote->DecRef(__FILE__, __LINE__);
    }
  }
  std::string Address() const {
    return "ip:127.65.1.1:" + std::to_string(server->GetUnicastTransport()->GetLocalPort());
  }
};

void BM_LightweightRrqToRcf(benchmark::State& state) {
  Registered registered(10000);
  if (!registered.server->StartRasChannels()) {
    state.SkipWithError("RAS socket");
    return;
  }
  const std::string to = registered.Address();
  int64_t answered = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<int64_t> total{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < Sources; ++s)
      threads.emplace_back([&, s] {
        H323TransportUDP udp(&registered.endpoint, SourceIp(s), 0, false);
        udp.SetRemoteAddress(to);
        udp.Connect();
        const auto end = Clock::now() + std::chrono::seconds(3);
        for (int i = s; Clock::now() < end;) {
          for (int k = 0; k < 32; ++k, i = (i + Sources) % 10000) {
            H323RasPDU pdu;
            auto& rrq = pdu.BuildRegistrationRequest(unsigned(i % 60000 + 1));
            rrq.callSignalAddress.SetSize(1);
            H323SetTransportAddress(static_cast<H225_TransportAddress&>(rrq.callSignalAddress[0]), SourceIp(s),
                                    static_cast<unsigned short>(2000 + i / Sources));
            rrq.rasAddress.SetSize(1);
            H323SetTransportAddress(static_cast<H225_TransportAddress&>(rrq.rasAddress[0]), SourceIp(s),
                                    udp.GetLocalPort());
            registered.endpoint.SetEndpointTypeInfo(rrq.terminalType, "");
            registered.endpoint.SetVendorIdentifierInfo(rrq.endpointVendor);
            rrq.IncludeOptionalField(H225_RegistrationRequest::e_timeToLive);
            rrq.timeToLive.SetValue(3600);
            rrq.IncludeOptionalField(H225_RegistrationRequest::e_keepAlive);
            rrq.keepAlive.SetValue(true);
            rrq.IncludeOptionalField(H225_RegistrationRequest::e_endpointIdentifier);
            rrq.endpointIdentifier.SetValue(registered.identifiers[size_t(i)]);
            pdu.Write(udp);
          }
          udp.SetReadTimeout(500);
          for (int k = 0; k < 32; ++k) {
            H323RasPDU reply;
            if (reply.Read(udp) != H323RasPDU::ReadOk) break;
            if (reply.GetTag() == 4) ++total;
          }
        }
      });
    for (auto& thread : threads) thread.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    answered += total;
  }
  state.counters["rcf_per_second"] = double(answered) / seconds;
  state.counters["dropped"] = double(registered.server->GetDroppedCount());
}
BENCHMARK(BM_LightweightRrqToRcf)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Lookup(benchmark::State& state) {
  const int count = int(state.range(0));
  Registered registered(count);
  H323RegisteredEPList& list = registered.server->GetRegisteredEndpoints();
  std::vector<std::string> aliases;
  std::vector<Tools::SIpAddress> addresses;
  for (int k = 0; k < count; ++k) {
    aliases.push_back("USER" + std::to_string(k));
    addresses.emplace_back(SourceIp(k % Sources), static_cast<unsigned short>(2000 + k / Sources));
  }
  int i = 0;
  for (auto _ : state) {
    H323RemoteEndpoint* found = nullptr;
    const Tools::SIpAddress& at = addresses[size_t(i)];
    switch (state.range(1)) {
      case 0: found = list.FindEpByAlias(aliases[size_t(i)], at, true, true); break;
      case 1: found = list.FindEpByTsap(at); break;
      default: found = list.FindEpByEpId(registered.identifiers[size_t(i)]); break;
    }
    if (found == nullptr) state.SkipWithError("not found");
    else found->DecRef(__FILE__, __LINE__);
    i = (i + 7) % count;
  }
  static const char* const names[] = {"alias", "address", "identifier"};
  state.SetLabel(names[state.range(1)]);
}
BENCHMARK(BM_Lookup)->ArgsProduct({{100, 10000}, {0, 1, 2}});

void BM_MemoryPerEndpoint(benchmark::State& state) {
  for (auto _ : state) {
    H323EndPoint endpoint;
    Server server(&endpoint, Tools::SIpAddress(Tools::SInAddr(127, 65, 1, 1), 0),
                  Tools::SIpAddress(Tools::SInAddr(127, 65, 1, 1), 0), true);
    const int64_t before = TarvoBench::LiveBytes();
    H323RegisteredEPList& list = server.GetRegisteredEndpoints();
    for (int i = 0; i < 10000; ++i) {
      const Tools::SIpAddress at(SourceIp(i % Sources), static_cast<unsigned short>(2000 + i / Sources));
      auto* remote = new H323RemoteEndpoint(&server, at, "ip:" + at.AddressAsString() + ":" + std::to_string(at.GetPort()),
                                            "ip:" + at.AddressAsString() + ":1719", {"4711"}, {"user" + std::to_string(i)},
                                            3600, 50, L"", 83, false, false, 0);
      remote->IncRef(__FILE__, __LINE__);
      list.Insert(at, remote);
      remote->DecRef(__FILE__, __LINE__);
    }
    state.counters["bytes_per_endpoint"] = double(TarvoBench::LiveBytes() - before) / 10000;
    server.UnregisterAllEndpoints();
  }
}
BENCHMARK(BM_MemoryPerEndpoint)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Flood(benchmark::State& state) {
  for (auto _ : state) {
    H323EndPoint endpoint;
    H323GkServer server(&endpoint, Tools::SIpAddress(Tools::SInAddr(127, 65, 1, 1), 0),
                        Tools::SIpAddress(Tools::SInAddr(127, 65, 1, 1), 0), true);
    server.StartRasChannels();
    const std::string to = "ip:127.65.1.1:" + std::to_string(server.GetUnicastTransport()->GetLocalPort());
    H323TransportUDP flooder(&endpoint, SourceIp(0), 0, false);
    flooder.SetRemoteAddress(to);
    flooder.Connect();
    H323RasPDU grq;
    H323SetTransportAddress(grq.BuildGatekeeperRequest(1).rasAddress, Tools::SInAddr(127, 65, 1, 99), 1719);
    std::vector<unsigned char> octets;
    grq.PrepareWriteData(octets);
    Tools::SByteArray bytes(int(octets.size()));
    std::copy(octets.begin(), octets.end(), bytes.GetPointer());
    const int64_t before = TarvoBench::LiveBytes();
    int64_t peak = 0;
    const auto start = Clock::now();
    for (int i = 0; i < 50000; ++i) {
      flooder.WritePDU(bytes);
      if (i % 100 == 0) {
        peak = std::max(peak, TarvoBench::LiveBytes() - before);
        std::this_thread::sleep_until(start + std::chrono::microseconds(200) * i);
      }
    }
    // Then another source asks and waits for its answer.
    H323TransportUDP asker(&endpoint, SourceIp(1), 0, false);
    asker.SetRemoteAddress(to);
    asker.Connect();
    H323RasPDU ask;
    H323SetTransportAddress(ask.BuildGatekeeperRequest(2).rasAddress, SourceIp(1), asker.GetLocalPort());
    const auto asked = Clock::now();
    asker.SetReadTimeout(100);
    double answerMs = -1;
    for (int tries = 0; tries < 100 && answerMs < 0; ++tries) {
      ask.Write(asker);
      H323RasPDU reply;
      if (reply.Read(asker) == H323RasPDU::ReadOk && reply.GetTag() == 1)
        answerMs = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    }
    state.counters["dropped"] = double(server.GetDroppedCount());
    state.counters["peak_heap_kb"] = double(peak) / 1024;
    state.counters["first_answer_ms"] = answerMs;
  }
}
BENCHMARK(BM_Flood)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return TarvoBench::RunBenchmarks(argc, argv); }
