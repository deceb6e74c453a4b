/*
 * Runs the STUN client socket against a scripted server on loopback addresses, and once against a
 * real server program if one is installed. Each test fills a Script, starts a FakeServer with it
 * and points a client at the server's primary port; the server's worker thread then answers,
 * distorts or drops requests as scripted. Which answers arrive, and what addresses they report,
 * decides the NAT type the client must find. That type is stored for the whole process, so the
 * fixture resets it before each test.
 */
#include "velklib/Stun.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "ThreadTestSupport.h"

using Tools::SInAddr;
using Tools::SSTUNMessage;
using Tools::SSTUNSocket;

namespace {

// The refresh timer needs the process object's timer list.
ThreadTest::TestProcess* g_process = nullptr;

// Initialising this constant is what registers the environment before the tests run; the variable
// itself is not used again. The test framework takes ownership of the object.
const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(g_process));

// Port 0 lets the system choose a free port, which PortOf then reports. Returns -1 if the address
// or port cannot be bound.
int BindUdp(const char* ip, unsigned short port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

unsigned short PortOf(int fd) {
  // Zeroed beforehand, so a descriptor that is not valid yields port 0 rather than garbage.
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// A scripted RFC 3489 server on 127.0.0.2 (primary) and 127.0.0.3 (other address). Its sockets:
// primary address and port, primary address with the other port, other address with the other port.
class FakeServer {
public:
  // The values index the per-test arrays in Script, so order and count must match them.
  enum Test { TestI, TestII, TestIAtOther, TestIII };

  struct Script {
    bool answer[4] = {true, true, true, true};
    // Mapped address and port reported per test; port 0: the request's real source.
    uint32_t mappedAddress[4] = {0, 0, 0, 0};
    unsigned short mappedPort[4] = {0, 0, 0, 0};
    bool mappedAttribute = true;
    bool changedAttribute = true;
    bool flipTransactionId = false;    // every answer carries a wrong id
    bool answerFromElsewhere = false;  // every answer leaves from a socket that was not asked
    // Sent once, ahead of the reply to the first request, and even if that request is then left
    // unanswered.
    std::vector<std::vector<unsigned char>> junkFirst;  // datagrams sent before the first answer
  };

  explicit FakeServer(const Script& script) : script(script) {
    // The second and third sockets need the same port number on two addresses. The system picks it
    // for the first address only, and it may be taken on the other, so the whole set is closed and
    // tried again up to 20 times.
    for (int tries = 0; tries < 20 && fds[2] < 0; ++tries) {
      for (int& fd : fds)
        if (fd >= 0) close(fd), fd = -1;
      fds[0] = BindUdp("127.0.0.2", 0);
      fds[1] = BindUdp("127.0.0.2", 0);
      if (fds[1] >= 0) fds[2] = BindUdp("127.0.0.3", PortOf(fds[1]));
    }
    stray = BindUdp("127.0.0.2", 0);
    // Started last, since the worker uses the sockets without locking.
    worker = std::thread([this] { Run(); });
  }
  ~FakeServer() {
    // The worker is joined before the sockets are closed, so it cannot poll a descriptor that is
    // gone or already reused.
    stop = true;
    worker.join();
    for (int fd : fds)
      if (fd >= 0) close(fd);
    close(stray);
  }

  bool Ready() const { return fds[2] >= 0 && stray >= 0; }
  unsigned short Port() const { return PortOf(fds[0]); }
  // Written by the worker and read by the test thread, hence atomic. It counts requests that get
  // no answer too.
  std::atomic<int> requests{0};

private:
  void Run() {
    while (!stop) {
      pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {fds[2], POLLIN, 0}};
      // The 20 ms limit lets the loop notice the stop flag when no request arrives.
      if (poll(p, 3, 20) <= 0) continue;
      for (int i = 0; i < 3; ++i)
        if (p[i].revents & POLLIN) Answer(i);
    }
  }

  void Answer(int at) {
    unsigned char in[1500];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fds[at], in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // 20 header bytes plus one 8-byte attribute. The change flags are read at the fixed offset 27,
    // so requests are expected to carry CHANGE-REQUEST first.
    if (n < 28) return;
    ++requests;
    unsigned flags = in[20 + 7];
    int test = at == 2 ? TestIAtOther : flags == 6 ? TestII : flags == 2 ? TestIII : TestI;
    // The reply leaves from where the flags ask: 6 from the other address and port, 2 from the
    // primary address with the other port, anything else from the socket that was asked.
    int replyFd = flags == 6 ? fds[2] : flags == 2 ? fds[1] : fds[at];
    if (script.answerFromElsewhere) replyFd = stray;
    auto send = [&](const std::vector<unsigned char>& d) {
      sendto(replyFd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    };
    for (const auto& junk : script.junkFirst) send(junk);
    // Emptied so that the client's next attempt gets a real answer first.
    script.junkFirst.clear();
    if (!script.answer[test]) return;

    std::vector<unsigned char> out(20);
    out[0] = 0x01;
    out[1] = 0x01;
    memcpy(out.data() + 4, in + 4, 16);
    // One changed byte is enough to make the id differ from the request's.
    if (script.flipTransactionId) out[19] ^= 0xFF;
    auto address = [&](int type, uint32_t addr, unsigned short port) {
      // Attribute header, a zero byte, family 1 and the port in network order; the address is
      // already in that order and is copied as it is.
      unsigned char a[12] = {0, static_cast<unsigned char>(type), 0, 8, 0, 1,
                             static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port)};
      memcpy(a + 8, &addr, 4);
      out.insert(out.end(), a, a + 12);
    };
    if (script.mappedAttribute) {
      bool real = script.mappedPort[test] == 0;
      address(1, real ? from.sin_addr.s_addr : script.mappedAddress[test],
              real ? ntohs(from.sin_port) : script.mappedPort[test]);
    }
    // Names the third socket: its port equals that of the second by construction.
    if (script.changedAttribute) address(5, inet_addr("127.0.0.3"), PortOf(fds[1]));
    // Two attributes make at most 24 bytes, so the low length byte is enough and the high one
    // stays 0.
    out[3] = static_cast<unsigned char>(out.size() - 20);
    send(out);
  }

  Script script;
  int fds[3] = {-1, -1, -1};
  int stray = -1;
  std::atomic<bool> stop{false};
  std::thread worker;
};

class StunTest : public ::testing::Test {
protected:
  // A type left by an earlier test would otherwise be reused instead of being discovered.
  void SetUp() override { SSTUNSocket::SetStoredNatType(SSTUNSocket::NatUndetermined); }

  // A socket on 127.0.0.1 with a short wait per attempt, asking the server.
  static void Prepare(SSTUNSocket& s, unsigned short serverPort) {
    ASSERT_TRUE(s.Listen(SInAddr(127, 0, 0, 1), 0, 0, true));
    s.SetReadTimeout(150);
    s.SetStunServer(SInAddr(127, 0, 0, 2), serverPort);
  }
};

TEST_F(StunTest, NatTypesFollowTheTestSequence) {
  const uint32_t natAddress = inet_addr("10.9.8.7");
  struct Case {
    const char* what;
    std::function<void(FakeServer::Script&)> script;
    int type;
  } cases[] = {
      {"own address, test II answered", [](auto&) {}, SSTUNSocket::NatOpenInternet},
      {"own address, test II unanswered", [](auto& s) { s.answer[FakeServer::TestII] = false; },
       SSTUNSocket::NatSymmetricFirewall},
      {"mapped elsewhere, test II answered",
       [&](auto& s) {
         // All four tests report one mapping, so each case below changes only the answer or port
         // that matters to it.
         for (int t = 0; t < 4; ++t) s.mappedAddress[t] = natAddress, s.mappedPort[t] = 40000;
       },
       SSTUNSocket::NatFullCone},
      {"same mapping at the other address, test III answered",
       [&](auto& s) {
         for (int t = 0; t < 4; ++t) s.mappedAddress[t] = natAddress, s.mappedPort[t] = 40000;
         s.answer[FakeServer::TestII] = false;
       },
       SSTUNSocket::NatRestrictedCone},
      {"same mapping at the other address, test III unanswered",
       [&](auto& s) {
         for (int t = 0; t < 4; ++t) s.mappedAddress[t] = natAddress, s.mappedPort[t] = 40000;
         s.answer[FakeServer::TestII] = s.answer[FakeServer::TestIII] = false;
       },
       SSTUNSocket::NatPortRestrictedCone},
      {"another mapping at the other address",
       [&](auto& s) {
         for (int t = 0; t < 4; ++t) s.mappedAddress[t] = natAddress, s.mappedPort[t] = 40000;
         // Port 40001 instead of 40000 at the other address: the mapping depends on the
         // destination, which marks a symmetric NAT.
         s.mappedPort[FakeServer::TestIAtOther] = 40001;
         s.answer[FakeServer::TestII] = false;
       },
       SSTUNSocket::NatSymmetric},
      {"other address silent",
       [&](auto& s) {
         for (int t = 0; t < 4; ++t) s.mappedAddress[t] = natAddress, s.mappedPort[t] = 40000;
         s.answer[FakeServer::TestII] = s.answer[FakeServer::TestIAtOther] = false;
       },
       SSTUNSocket::NatPartlyBlocked},
      {"no answer at all", [](auto& s) { s.answer[FakeServer::TestI] = false; }, SSTUNSocket::NatUdpBlocked},
      {"answer without MAPPED-ADDRESS", [](auto& s) { s.mappedAttribute = false; }, SSTUNSocket::NatUndetermined},
      {"answer without CHANGED-ADDRESS", [](auto& s) { s.changedAttribute = false; }, SSTUNSocket::NatUndetermined},
      {"answers with a wrong transaction id", [](auto& s) { s.flipTransactionId = true; }, SSTUNSocket::NatUdpBlocked},
      {"answers from a socket that was not asked", [](auto& s) { s.answerFromElsewhere = true; },
       SSTUNSocket::NatUdpBlocked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer::Script script;
    c.script(script);
    FakeServer server(script);
    ASSERT_TRUE(server.Ready());
    SSTUNSocket s;
    Prepare(s, server.Port());
    EXPECT_EQ(c.type, s.DiscoverNatType());
    EXPECT_EQ(c.type, SSTUNSocket::GetStoredNatType());
    EXPECT_EQ(c.type, s.GetNatType(false)) << "a stored type is reused";
  }
}

TEST_F(StunTest, JunkDatagramsAreRetriedOrRefused) {
  // The claimed length and the real size are separate, so they can disagree. Below four bytes
  // there is no room for the fields and none are written.
  auto header = [](int length, int size) {
    std::vector<unsigned char> d(static_cast<size_t>(size), 0);
    if (size >= 4) {
      d[0] = 0x01, d[1] = 0x01;
      d[2] = static_cast<unsigned char>(length >> 8), d[3] = static_cast<unsigned char>(length);
    }
    return d;
  };
  const std::vector<std::vector<unsigned char>> junk = {
      {},                   // 0 bytes
      header(0, 19),        // shorter than a header
      header(12, 20),       // claims attributes that are not there
      header(0xFFFF, 1000),  // claims far more than a datagram holds
  };
  for (size_t i = 0; i < junk.size(); ++i) {
    SCOPED_TRACE(i);
    FakeServer::Script script;
    script.junkFirst = {junk[i]};
    FakeServer server(script);
    ASSERT_TRUE(server.Ready());
    SSTUNSocket s;
    Prepare(s, server.Port());
    EXPECT_TRUE(s.DiscoverExternalAddress(false)) << "the next attempt gets the real answer";
  }
  // Nothing but junk: every attempt fails.
  FakeServer::Script script;
  // The real answer is switched off, while the first request still draws all four junk datagrams.
  script.answer[FakeServer::TestI] = false;
  script.junkFirst = junk;
  FakeServer server(script);
  ASSERT_TRUE(server.Ready());
  SSTUNSocket s;
  Prepare(s, server.Port());
  EXPECT_FALSE(s.DiscoverExternalAddress(false));
  SInAddr a;
  // Starts at 1 to show that a failed call resets the port to 0.
  unsigned short p = 1;
  EXPECT_FALSE(s.GetExternalAddress(a, p));
  EXPECT_FALSE(a.IsSet());
  EXPECT_EQ(0, p);
}

TEST_F(StunTest, ExternalAddressIsLearntOnceAndTheRefreshTimerRunsBehindNats) {
  FakeServer::Script script;
  for (int t = 0; t < 4; ++t) script.mappedAddress[t] = inet_addr("10.9.8.7"), script.mappedPort[t] = 40000;
  FakeServer server(script);
  ASSERT_TRUE(server.Ready());
  SSTUNSocket s;
  Prepare(s, server.Port());
  SInAddr a;
  unsigned short p = 0;
  ASSERT_TRUE(s.GetExternalAddress(a, p));
  EXPECT_EQ("10.9.8.7", a.AsString());
  EXPECT_EQ(40000, p);
  EXPECT_EQ(SSTUNSocket::NatFullCone, SSTUNSocket::GetStoredNatType());
  EXPECT_TRUE(s.IsRefreshTimerRunning());
  // Remembers the request count: the next lookup must leave it unchanged, while the forced
  // discovery after it must raise it.
  int asked = server.requests;
  ASSERT_TRUE(s.GetExternalAddress(a, p));
  EXPECT_EQ(asked, server.requests.load()) << "a known address is not asked for again";
  ASSERT_TRUE(s.DiscoverExternalAddress(true));
  EXPECT_GT(server.requests.load(), asked);
}

TEST_F(StunTest, ServerTextAndInvalidServers) {
  SSTUNSocket s;
  EXPECT_EQ("", s.GetStunServer());
  EXPECT_FALSE(s.DiscoverExternalAddress(false));
  EXPECT_EQ(SSTUNSocket::NatUndetermined, s.DiscoverNatType());
  s.SetStunServer(SInAddr(127, 0, 0, 1), 3478);
  EXPECT_EQ("", s.GetStunServer());
  EXPECT_EQ(SSTUNSocket::NatUndetermined, s.DiscoverNatType());
  // Port 3478 is the standard STUN port and is left out of the text; 3479 has to be shown.
  s.SetStunServer(SInAddr(192, 0, 2, 10), 3478);
  EXPECT_EQ("192.0.2.10", s.GetStunServer());
  s.SetStunServer(SInAddr(192, 0, 2, 10), 3479);
  EXPECT_EQ("192.0.2.10:3479", s.GetStunServer());
  s.SetStunServer(SInAddr(192, 0, 2, 10), 0);
  EXPECT_EQ("192.0.2.10", s.GetStunServer());
  EXPECT_FALSE(s.DiscoverExternalAddress(false)) << "port 0 is no server";
}

TEST_F(StunTest, RefreshListCountsUses) {
  SSTUNSocket s;
  const SInAddr peer(127, 0, 0, 1);
  // Port 0 and an empty address are both refused, and nothing is listed for them.
  EXPECT_FALSE(s.AddDestForRefresh(L"127.0.0.1", 0));
  EXPECT_EQ(0, s.GetRefreshCount(peer, 0));
  EXPECT_FALSE(s.AddDestForRefresh(L"", 5060));
  EXPECT_TRUE(s.AddDestForRefresh(L"127.0.0.1", 5060));
  EXPECT_TRUE(s.AddDestForRefresh(L"127.0.0.1", 5060));
  EXPECT_TRUE(s.AddDestForRefresh(L"127.0.0.1", 5061));
  // Uses are counted per address and port: 5060 was added twice, and 5061 keeps its own count of
  // one.
  EXPECT_EQ(2, s.GetRefreshCount(peer, 5060));
  EXPECT_TRUE(s.RemoveDestForRefresh(L"127.0.0.1", 5060));
  EXPECT_EQ(1, s.GetRefreshCount(peer, 5060)) << "still listed after one removal";
  EXPECT_TRUE(s.RemoveDestForRefresh(L"127.0.0.1", 5060));
  EXPECT_EQ(0, s.GetRefreshCount(peer, 5060));
  EXPECT_TRUE(s.RemoveDestForRefresh(L"127.0.0.1", 5060)) << "an unlisted destination is only traced";
  EXPECT_EQ(1, s.GetRefreshCount(peer, 5061));
}

TEST_F(StunTest, RealServerOnLoopbackSeesTheOpenCase) {
  const char* stund = "/usr/sbin/stund";
  if (access(stund, X_OK) != 0) GTEST_SKIP() << "the STUN server package is not installed";
  // Two free ports on both loopback addresses.
  unsigned short port = 0;
  for (int tries = 0; tries < 20 && port == 0; ++tries) {
    int probe = BindUdp("127.0.0.2", 0);
    unsigned short p = PortOf(probe);
    close(probe);
    // Port 0 means the probe failed, and 65535 has no successor for the server's second port.
    if (p == 0 || p == 65535) continue;
    int fds[4] = {BindUdp("127.0.0.2", p), BindUdp("127.0.0.2", static_cast<unsigned short>(p + 1)),
                  BindUdp("127.0.0.3", p), BindUdp("127.0.0.3", static_cast<unsigned short>(p + 1))};
    bool free = true;
    // Closes whatever was bound even after a failure, which also frees the ports for the server.
    for (int fd : fds) {
      if (fd < 0) free = false;
      else close(fd);
    }
    if (free) port = p;
  }
  ASSERT_NE(0, port);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string p1 = std::to_string(port), p2 = std::to_string(port + 1);
    // The child leaves through _exit, so it neither runs the test program's exit handlers nor
    // flushes its copied output buffers.
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
    execl(stund, stund, "-h", "127.0.0.2", "-a", "127.0.0.3", "-p", p1.c_str(), "-o", p2.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Stops and reaps the server however the test ends, including a failed ASSERT that returns
  // early.
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } reap{pid};

  SSTUNSocket s;
  Prepare(s, port);
  bool up = false;
  // The child needs time to bind its sockets, so failed attempts are repeated up to 20 times.
  for (int i = 0; i < 20 && !up; ++i) up = s.DiscoverExternalAddress(true);  // until the server listens
  ASSERT_TRUE(up);
  // Clears any type stored so far, so the next result has to come from the server's answers.
  SSTUNSocket::SetStoredNatType(SSTUNSocket::NatUndetermined);
  EXPECT_EQ(SSTUNSocket::NatOpenInternet, s.GetNatType(true));

  SInAddr external, own;
  unsigned short externalPort = 0, ownPort = 0;
  ASSERT_TRUE(s.GetExternalAddress(external, externalPort));
  ASSERT_TRUE(s.GetLocalAddress(own, ownPort));
  // Without a NAT, the address and port the server saw are the socket's own.
  EXPECT_EQ(own, external);
  EXPECT_EQ(ownPort, externalPort);
  EXPECT_FALSE(s.IsRefreshTimerRunning()) << "no NAT binding to keep open";
}

}  // namespace
