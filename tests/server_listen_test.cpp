// Where the running server listens: with "LocalIpAddress" set, every socket it listens on is bound to
// that address (the RAS multicast socket to its group, the standby keep-alive port of a server of a
// pair too), none to every address; an address this host does not have stops the start with a trace
// line naming it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <sstream>

#include "ServerTestSupport.h"

namespace {

using namespace e2e;
using namespace servertest;

class ServerListen : public RunningServer {
public:
  void SetLocalAddress(const std::string& address) {
    ASSERT_EQ(RunTool(kBin + "/tarvo-settings set '" + kKey + "General' LocalIpAddress '\"" + address + "\"'"), 0);
  }
  // The server as the standby of a pair, its keep-alive port at `keepAlivePort`, with the pair's key.
  void MakeStandby(int keepAlivePort) {
    char dword[16];
    std::snprintf(dword, sizeof dword, "dword:%08x", keepAlivePort);
    ASSERT_EQ(RunTool(kBin + "/tarvo-settings set '" + kKey + "Options' StandbyType '\"STANDBY\"'"), 0);
    ASSERT_EQ(RunTool(kBin + "/tarvo-settings set '" + kKey + "Options' StandbyPort " + dword), 0);
    const fs::path key = home / "settings" / "standby.key";
    std::ofstream(key) << std::string(64, 'a') << "\n";
    ::chmod(key.c_str(), 0600);
  }
  // The local addresses of the TCP and UDP sockets `pid` listens on, as `ss` shows them.
  static std::vector<std::string> ListeningAddresses(pid_t pid) {
    std::vector<std::string> found;
    FILE* pipe = ::popen("ss -H -lntup 2>/dev/null", "r");
    if (!pipe) return found;
    std::array<char, 4096> line{};
    const std::string owner = "pid=" + std::to_string(pid) + ",";
    while (std::fgets(line.data(), line.size(), pipe)) {
      const std::string text(line.data());
      if (text.find(owner) == std::string::npos) continue;
      std::istringstream fields(text);
      std::string netid, state, recvQ, sendQ, local;
      fields >> netid >> state >> recvQ >> sendQ >> local;
      found.push_back(netid + " " + local);
    }
    ::pclose(pipe);
    return found;
  }
};

TEST_F(ServerListen, EveryListenerIsBoundToTheConfiguredAddress) {
  if (RunTool("ss -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "ss is needed";
  SetLocalAddress("127.0.0.1");
  const int keepAlivePort = FreePort();
  MakeStandby(keepAlivePort);
  StartServer();
  // SIP is up; H.323's signalling and RAS listeners and the keep-alive port follow.
  std::vector<std::string> listening;
  std::string all;
  for (int i = 0; i < 300; ++i) {
    listening = ListeningAddresses(server);
    all.clear();
    for (const std::string& l : listening) all += l + "\n";
    if (all.find(":" + std::to_string(h323Port) + "\n") != std::string::npos &&
        all.find(":" + std::to_string(rasPort) + "\n") != std::string::npos &&
        all.find(":" + std::to_string(keepAlivePort) + "\n") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(listening.size(), 4u) << all;
  for (const std::string& l : listening) {
    const std::string local = l.substr(l.find(' ') + 1);
    EXPECT_TRUE(local.rfind("127.0.0.1:", 0) == 0 || local.rfind("224.0.1.41:", 0) == 0) << l << "\n" << all;
  }
  EXPECT_NE(all.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << all;
  EXPECT_NE(all.find("127.0.0.1:" + std::to_string(h323Port)), std::string::npos) << all;
  EXPECT_NE(all.find("127.0.0.1:" + std::to_string(rasPort)), std::string::npos) << all;
  EXPECT_NE(all.find("tcp 127.0.0.1:" + std::to_string(keepAlivePort)), std::string::npos) << all;
}

TEST_F(ServerListen, AnAddressTheHostDoesNotHaveStopsTheStartNamingIt) {
  SetLocalAddress("192.0.2.77");
  server = Spawn({kBin + "/tarvosrv"}, (home / "stderr.txt").string());
  const int code = WaitExit(server, std::chrono::seconds(90));
  server = -1;
  EXPECT_NE(code, 0) << Trace();
  EXPECT_NE(Trace().find("\"LocalIpAddress\" 192.0.2.77 is not an address of this host"), std::string::npos) << Trace();
  // The server's own line on standard error says why, not only that a protocol did not start.
  const std::string errors = ReadFile(home / "stderr.txt");
  EXPECT_NE(errors.find("on \"LocalIpAddress\" 192.0.2.77: not an address of this host"), std::string::npos) << errors;
}

}  // namespace
