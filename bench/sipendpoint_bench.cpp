// The SIP endpoint. Receive path: one received datagram to its routing operation (read and checked
// by the stack, wrapped in the holder, run through the inbound decorator when a public address is
// configured, dispatched by method). OPTIONS: the endpoint on loopback answering a client, per
// second and the 50th and 99th percentile of the response time. User agents: one REGISTER's check
// against the default Nokia patterns (no match: every pattern runs). SDP: an offer of three
// codecs built, and one parsed.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPMessage.h"
#include "VkSIP/VkSIPReceiver.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"
#include "velklib/Process.h"
#include "velklib/String.h"

namespace {

class BenchProcess : public Tools::SProcess {
public:
  BenchProcess() : SProcess("VelkLib", "sipendpoint_bench", 1, 0) {}
  void Main() override {}
};

// Routes INVITEs nowhere: the dispatch itself is measured.
class SinkEndpoint : public VkSIP::VkSIPEndpoint {
public:
  ~SinkEndpoint() override { WaitForReceiverEnd(); }
  bool FwrdReqToCall(VkSIP::VkSIPMessage*, int) override { return true; }
};

const std::string kInvite =
    "INVITE sip:200@192.168.1.10:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 203.0.113.5:5060;branch=z9hG4bK776asdhds\r\n"
    "Max-Forwards: 70\r\nTo: \"Bob\" <sip:200@203.0.113.5>\r\nFrom: \"Alice\" <sip:100@10.0.0.7>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@10.0.0.7\r\nCSeq: 314159 INVITE\r\nContact: <sip:100@10.0.0.7:5060>\r\n"
    "User-Agent: Phone 1.0\r\nContent-Type: application/sdp\r\nContent-Length: 142\r\n\r\n"
    "v=0\r\no=- 2890844526 2890844526 IN IP4 10.0.0.7\r\ns=-\r\nc=IN IP4 203.0.113.5\r\nt=0 0\r\n"
    "m=audio 49172 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\n";

void BM_ReceivePath(benchmark::State& state) {
  SinkEndpoint endpoint;
  VkTCL::SBaseEndpoint::SInitialiseParam param;
  param.serviceType = 1;
  endpoint.Initialise(&param);  // no transports: the receive thread idles
  if (state.range(0)) {
    for (auto* d : {&endpoint.GetInboundDecorator(), &endpoint.GetOutboundDecorator()}) {
      d->SetLocalServerIPAddr(L"192.168.1.10");
      d->SetPublServerIPAddr(L"203.0.113.5");
    }
  }
  VkSIP::VkSIPReceiver* receiver = endpoint.GetReceiver();
  for (auto _ : state) {
    sipstack::SipMessage::ParseResult parsed = sipstack::SipMessage::make(kInvite);
    auto* holder = new VkSIP::VkSIPMessage(parsed.message.release());
    VK_INCREF(holder);
    benchmark::DoNotOptimize(receiver->HandleSipMessage(holder));
    VK_DECREF(holder);
  }
  state.SetLabel(state.range(0) ? "decorator on" : "decorator off");
  endpoint.CleanUp();
}
BENCHMARK(BM_ReceivePath)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A client on loopback: one OPTIONS at a time for the response times, then bursts of `window`
// requests for the answers per second.
void BM_OptionsAnswered(benchmark::State& state) {
  VkSIP::VkSIPEndpoint endpoint;
  const int port = TarvoBench::FreeUdpPort();
  VkTCL::SBaseEndpoint::SInitialiseParam param;
  param.serviceType = 1;
  param.listenerPort = port;
  if (!endpoint.Initialise(&param)) {
    state.SkipWithError("the endpoint did not start");
    return;
  }
  endpoint.Enable();
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
  socklen_t length = sizeof self;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
  timeval wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to = self;
  to.sin_port = htons(static_cast<uint16_t>(port));
  long sequence = 0;
  auto send = [&] {
    const std::string n = std::to_string(++sequence);
    const std::string request = "OPTIONS sip:x@127.0.0.1:" + std::to_string(port) +
                                " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(ntohs(self.sin_port)) +
                                ";branch=z9hG4bK-b" + n + "\r\nFrom: <sip:b@127.0.0.1>;tag=" + n +
                                "\r\nTo: <sip:x@127.0.0.1>\r\nCall-ID: b" + n +
                                "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  char buffer[4096];
  std::vector<double> rtts;
  long answered = 0;
  const long window = state.range(0);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    send();
    if (::recv(fd, buffer, sizeof buffer, 0) > 0)
      rtts.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    for (long i = 0; i < window; ++i) send();
    for (long i = 0; i < window && ::recv(fd, buffer, sizeof buffer, 0) > 0; ++i) ++answered;
  }
  ::close(fd);
  std::sort(rtts.begin(), rtts.end());
  if (!rtts.empty()) {
    state.counters["p50_ms"] = rtts[rtts.size() / 2];
    state.counters["p99_ms"] = rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)];
  }
  state.counters["answered_per_s"] =
      benchmark::Counter(static_cast<double>(answered + static_cast<long>(rtts.size())), benchmark::Counter::kIsRate);
  endpoint.CleanUp();
}
BENCHMARK(BM_OptionsAnswered)->Arg(20)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_UserAgentClassification(benchmark::State& state) {
  VkSIP::VkSIPEndpoint endpoint;
  endpoint.ReadNokiaDeviceUARegEx();
  const std::string agent = "Yealink SIP-T46S 66.86.0.15";
  for (auto _ : state) benchmark::DoNotOptimize(endpoint.IsNokiaDeviceUserAgent(agent));
}
BENCHMARK(BM_UserAgentClassification)->Unit(benchmark::kMicrosecond);

VkTCL::SMediaChannelInfoList Offer() {
  VkTCL::SMediaChannelInfoList list;
  for (int codec : {VkTCL::CodecTypes::G711a, VkTCL::CodecTypes::G711u, VkTCL::CodecTypes::G729})
    list.Add(VkTCL::SMediaChannelInfo(Tools::SIpAddress(Tools::SInAddr(192, 168, 1, 10), 40000), 40001, codec, 20, 101));
  return list;
}

void BM_SdpBuild(benchmark::State& state) {
  VkSIP::VkSIPEndpoint endpoint;
  const VkTCL::SMediaChannelInfoList list = Offer();
  for (auto _ : state) {
    sipstack::SdpContents body;
    endpoint.CreateSDPContent(list, body, 0);
    benchmark::DoNotOptimize(body.getBodyData());
  }
}
BENCHMARK(BM_SdpBuild)->Unit(benchmark::kMicrosecond);

void BM_SdpParse(benchmark::State& state) {
  VkSIP::VkSIPEndpoint endpoint;
  for (auto _ : state) {
    const auto message = sipstack::SipMessage::parse(kInvite);
    VkTCL::SMediaChannelInfoList list;
    VkSIP::SdpHoldType hold = 0;
    benchmark::DoNotOptimize(endpoint.GetSDPContent(message, list, hold));
  }
}
BENCHMARK(BM_SdpParse)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  BenchProcess process;
  // The endpoint needs a preferred address: loopback, in the program's own settings.
  Tools::Plat::SetValue(Tools::Plat::Hive::Machine,
                        Tools::SConfig("General", Tools::SConfig::SourceRegistry).GetSectionKey(),
                        Tools::Plat::MakeStringValue(L"LocalIpAddress", L"127.0.0.1"));
  return TarvoBench::RunBenchmarks(argc, argv);
}
