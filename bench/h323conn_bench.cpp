// The H.323 connection's media mapping: a control-layer list of four codecs (G.711 A-law and mu-law,
// G.729, T.38) made the capability set the connection announces, plus the two channels a peer opened
// (an A-law transmitter and a bidirectional T.38 receiver) mapped back to the control layer's media
// descriptions, as one call's media set-up does them. Tracing is off, as in the running server.
#include "BenchMain.h"
#include "FakeChannel.h"
#include "h323/H323Capability.h"
#include "h323/H323T38.h"
#include "h323integration/SH323Connection.h"
#include "h323integration/SH323Endpoint.h"

#include <benchmark/benchmark.h>

namespace {

void BM_MapCapAndChannelList(benchmark::State& state) {
  InitH323TraceModules();
  SH323Endpoint endpoint;
  endpoint.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::ALaw, 0, 20, 20));
  endpoint.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw, 0, 20, 20));
  endpoint.SetCapability(0, 0, new H323_G729Capability);
  endpoint.SetCapability(0, 0, new H323_T38Capability(H323_T38Capability::e_TCPbi));
  endpoint.SetCapability(0, 1, new H323_UserInputCapability(4));
  auto* mutex = new Tools::SRefMutex(nullptr, __FILE__, __LINE__);
  auto* connection = new SH323Connection(endpoint, 1, "ip:localhost/1", mutex);
  mutex->DecRef(__FILE__, __LINE__);
  connection->IncRef(__FILE__, __LINE__);
  connection->Init();
  connection->SetIncomingCall(true);

  VkTCL::SMediaChannelInfoList offer;
  const int codecs[] = {VkTCL::CodecType::G711a, VkTCL::CodecType::G711u, VkTCL::CodecType::G729,
                        VkTCL::CodecType::T38};
  uint16_t port = 5000;
  for (int codec : codecs) {
    offer.Add(VkTCL::SMediaChannelInfo(Tools::SIpAddress(192, 168, 1, 9, port), uint16_t(port + 1), codec,
                                       codec == VkTCL::CodecType::T38 ? 0 : 20));
    port += 2;
  }
  H323_G711Capability aLaw(H323_G711Capability::ALaw, 0, 20, 20);
  H323_T38Capability fax(H323_T38Capability::e_TCPbi);
  ConnTest::FakeChannel send(*connection, aLaw, H323Channel::IsTransmitter, 1, 20);
  ConnTest::FakeChannel receive(*connection, fax, H323Channel::IsReceiver, 6, 0);
  const std::vector<H323Channel*> channels = {&send, &receive};

  for (auto _ : state) {
    const bool mapped = connection->MapCap(offer);
    VkTCL::SMediaChannelInfoList media;
    connection->MapLogicalChannelList(channels, media);
    benchmark::DoNotOptimize(mapped);
    benchmark::DoNotOptimize(media.Size());
  }
  connection->Delete();
  connection->DecRef(__FILE__, __LINE__);
  ExitH323TraceModules();
}
BENCHMARK(BM_MapCapAndChannelList)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return TarvoBench::RunBenchmarks(argc, argv); }
