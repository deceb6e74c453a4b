// The real server with its SIP endpoint on 127.0.0.1: it answers sipsak's OPTIONS with its
// capabilities, refuses the methods it does not serve, and does not start when its port is taken.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "ServerTestSupport.h"

namespace {

using namespace e2e;
using namespace servertest;
using siptest::HeaderOf;
using siptest::StatusLine;

class ServerSip : public RunningServer {};

TEST_F(ServerSip, AnswersOptionsAndRefusesMethodsItDoesNotServe) {
  StartServer();

  const std::string answer = siptest::CommandOutput("sipsak -vv -s sip:x@127.0.0.1:" + std::to_string(port) + " 2>&1");
  const std::string reply = answer.substr(answer.find("SIP/2.0 200 OK") == std::string::npos ? 0 : answer.find("SIP/2.0 200 OK"));
  EXPECT_EQ(reply.rfind("SIP/2.0 200 OK", 0), 0u) << answer;
  EXPECT_NE(reply.find("Accept: application/sdp"), std::string::npos) << answer;
  EXPECT_NE(reply.find("Allow: REGISTER, INVITE, ACK, CANCEL, BYE, NOTIFY, REFER, OPTIONS, INFO, SUBSCRIBE, UPDATE"),
            std::string::npos)
      << answer;
  EXPECT_NE(reply.find("User-Agent: TarvoSrv-tarvosrv/6.20.0.73"), std::string::npos) << answer;

  siptest::UdpPeer peer;
  for (const char* method : {"PUBLISH", "PRACK", "SERVICE"}) {
    peer.Send(port, peer.Request(method, port));
    const std::string refused = peer.Receive(5000);
    EXPECT_EQ(StatusLine(refused), "SIP/2.0 405 Method Not Allowed") << method;
    EXPECT_FALSE(HeaderOf(refused, "Allow").empty()) << method;
  }
}

TEST_F(ServerSip, ATakenPortEndsTheStartUp) {
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  server = Spawn({kBin + "/tarvosrv"}, (home / "stderr.txt").string());
  EXPECT_EQ(WaitExit(server, std::chrono::seconds(60)), 1) << Trace();
  server = -1;
  ::close(holder);
  const std::string trace = Trace();
  EXPECT_NE(trace.find("() Could not add UDP transport for remote SIP endpoint!"), std::string::npos) << trace;
  EXPECT_NE(trace.find("() Could not initialize SIP protocol"), std::string::npos) << trace;
}

}  // namespace
