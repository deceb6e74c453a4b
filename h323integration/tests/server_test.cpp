// The real server's H.323 side, started as a user starts it: the call-signalling listener, the
// capability table and the RAS channels come up; RAS messages built with the stack's classes reach
// its gatekeeper (discovery, registration of carol's phone with her number in the confirm, renewal,
// unregistration, an unknown endpoint), the analyser reads every datagram clean, and SIGTERM ends it
// with its clean-up.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "CommandRun.h"
#include "H323TestSupport.h"
#include "EndpointTestSupport.h"
#include "ServerTestSupport.h"

using namespace h323itest;
using namespace servertest;

namespace {

class H323Server : public RunningServer {
protected:
  void SetUp() override {
    traces = {{"SH323", 4}, {"H323Gk", 4}};
    RunningServer::SetUp();
  }
  std::string Ras() const { return "ip:127.0.0.1:" + std::to_string(rasPort); }
};

// The message kinds the analyser read, one per datagram, with any malformed or error mark.
std::vector<std::string> RasKinds(const std::string& pcap, int port, std::string& output) {
  const auto frames = TestSupport::RunCommand("(tshark -r " + pcap + " -d udp.port==" + std::to_string(port) +
                                              ",h225 -T fields -e h225.RasMessage -e _ws.malformed"
                                              " -e _ws.expert.severity 2>/dev/null)");
  output = frames.output;
  std::vector<std::string> kinds;
  std::istringstream lines(frames.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream split(line);
    std::string kind, rest;
    std::getline(split, kind, '\t');
    std::getline(split, rest);
    kinds.push_back(rest.find_first_not_of('\t') == std::string::npos ? kind : kind + " (" + rest + ")");
  }
  return kinds;
}

TEST_F(H323Server, ListensRegistersCarolRenewsUnregistersAndCleansUp) {
  ASSERT_EQ(TestSupport::RunCommand("command -v dumpcap").code, 0) << "dumpcap is missing";
  StartServer();
  ASSERT_TRUE(WaitForTrace("() Started H.323 RAS channel handlers")) << Trace();
  const std::string started = Trace();
  EXPECT_NE(started.find("() Listening on H.323 call signaling port: " + std::to_string(h323Port)), std::string::npos);
  EXPECT_NE(started.find("() Configured capabilities (in preference order):"), std::string::npos);
  EXPECT_NE(started.find("() H.323 endpoint initialization finished."), std::string::npos);

  // The call-signalling port takes connections.
  {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = ThreadTest::Loopback(h323Port);
    EXPECT_EQ(::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ::close(s);
  }

  H323EndPoint stack;
  RasPeer peer(&stack);
  H323Test::LoopbackCapture capture("server_ras.pcapng", "udp port " + std::to_string(rasPort));
  ASSERT_TRUE(capture.started);
  H323RasPDU reply;
  // Discovery.
  H323RasPDU grq;
  H323SetTransportAddress(grq.BuildGatekeeperRequest(1).rasAddress, peer.Ip(), peer.Port());
  ASSERT_TRUE(peer.Send(grq, Ras()));
  ASSERT_TRUE(peer.ReceiveKind(reply, GCF));
  // Carol's phone registers by its alias; the confirm lists her number.
  ASSERT_TRUE(peer.Send(BuildRrq(stack, peer, {{"carol.h323"}, 60, false, "", 1720}, 2), Ras()));
  ASSERT_TRUE(peer.ReceiveKind(reply, RCF)) << Trace();
  const auto& rcf = As<H225_RegistrationConfirm>(reply);
  const std::string id = rcf.endpointIdentifier.GetAsString();
  std::vector<std::string> listed;
  if (rcf.HasOptionalField(H225_RegistrationConfirm::e_terminalAlias))
    for (size_t i = 0; i < rcf.terminalAlias.GetSize(); ++i)
      listed.push_back(H323GetAliasAddressString(static_cast<const H225_AliasAddress&>(rcf.terminalAlias[i])));
  EXPECT_NE(std::find(listed.begin(), listed.end(), "203"), listed.end()) << ::testing::PrintToString(listed);
  EXPECT_TRUE(WaitForTrace("() Device 127.0.0.1 with H.323 alias 'carol.h323' registered at gatekeeper server."))
      << Trace();
  // A lightweight renewal.
  ASSERT_TRUE(peer.Send(BuildRrq(stack, peer, {{}, 60, true, id, 1720}, 3), Ras()));
  ASSERT_TRUE(peer.ReceiveKind(reply, RCF));
  // The phone leaves; the device goes with it.
  const H323RasPDU urq = BuildUrq(peer, id, 1720, 4);
  ASSERT_TRUE(peer.Send(urq, Ras()));
  ASSERT_TRUE(peer.ReceiveKind(reply, UCF));
  EXPECT_TRUE(WaitForTrace("() Device 127.0.0.1 with alias 'carol.h323' unregistered at gatekeeper server.")) << Trace();
  // An endpoint the server does not know is refused; the server goes on.
  const H323RasPDU unknown = BuildUrq(peer, "nobody", 1720, 5);
  ASSERT_TRUE(peer.Send(unknown, Ras()));
  ASSERT_TRUE(peer.ReceiveKind(reply, 8)) << "URJ";
  ASSERT_TRUE(peer.Send(grq, Ras()));
  ASSERT_TRUE(peer.ReceiveKind(reply, GCF));
  capture.Stop();

  std::string output;
  EXPECT_EQ(RasKinds(capture.path, rasPort, output),
            (std::vector<std::string>{"0", "1", "3", "4", "3", "4", "6", "7", "6", "8", "0", "1"}))
      << output;
  H323Test::KeepCapture(capture.path, "server_ras.pcapng");

  ::kill(server, SIGTERM);
  EXPECT_EQ(WaitExit(server, std::chrono::seconds(20)), 0);
  server = -1;
  EXPECT_NE(Trace().find("() H.323 endpoint clean up finished."), std::string::npos);
}

}  // namespace
