// The real server with its SIP endpoint on 127.0.0.1: it answers sipsak's OPTIONS with its
// capabilities, refuses the methods it does not serve, and does not start when its port is taken.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "E2ESupport.h"
#include "SipTestSupport.h"
#include "velklib/Home.h"

namespace {

using namespace e2e;
using siptest::HeaderOf;
using siptest::StatusLine;

const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvo\\TarvoSrv\\CurrentVersion\\";

class ServerSip : public ::testing::Test {
public:
  void SetUp() override {
    static const fs::path base = Tools::Plat::HomeFolder();
    home = base / ("sip-" + std::to_string(getpid()) + "-" + std::to_string(++runs));
    fs::remove_all(home);
    fs::create_directories(home / "settings");
    setenv("TARVO_HOME", home.c_str(), 1);
    setenv("TARVO_SETTINGS_DIR", (home / "settings").c_str(), 1);
    port = siptest::FreePort();
    const fs::path settings = home / "settings.reg";
    std::ofstream(settings) << "Windows Registry Editor Version 5.00\n\n[" << kKey << "Tracing]\n\"LogFile\"=\""
                            << (home / "trace.txt").string()
                            << "\"\n\"SrvService\"=dword:00000004\n\"SingleTraceFile\"=dword:00000001\n\"VkSIP\"=dword:00000004\n\n["
                            << kKey << "Options]\n\"DBPollingInterval\"=dword:00000001\n\"SIPListenerPort\"=dword:"
                            << std::hex << std::setw(8) << std::setfill('0') << port << std::dec << "\n\n[" << kKey
                            << "General]\n\"LocalIpAddress\"=\"127.0.0.1\"\n";
    ASSERT_EQ(RunTool(kBin + "/tarvo-settings import " + settings.string() + " >/dev/null"), 0);
    ASSERT_EQ(RunTool(kBin + "/tarvo-cds init --demo >/dev/null"), 0);
    ASSERT_EQ(RunTool(kBin + "/tarvosrv -RegServer >/dev/null"), 0);
    watchdog = Spawn({kBin + "/tarvo-watchdogd", "--log-only"});
    for (int i = 0; i < 600 && !fs::exists(home / "run" / "TarvoWatchDogPipeIn"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  void TearDown() override {
    if (server > 0) {
      kill(server, SIGTERM);
      WaitExit(server, std::chrono::seconds(20));
    }
    if (watchdog > 0) {
      kill(watchdog, SIGTERM);
      WaitExit(watchdog, std::chrono::seconds(10));
    }
  }
  std::string Trace() { return ReadFile(home / "trace.txt"); }
  bool WaitForTrace(const std::string& text, int seconds = 60) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (Trace().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static inline int runs = 0;
  fs::path home;
  int port = 0;
  pid_t server = -1;
  pid_t watchdog = -1;
};

TEST_F(ServerSip, AnswersOptionsAndRefusesMethodsItDoesNotServe) {
  server = Spawn({kBin + "/tarvosrv"}, (home / "stderr.txt").string());
  ASSERT_TRUE(WaitForTrace("() SIP endpoint initialization finished.")) << Trace();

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
