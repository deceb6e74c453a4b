// A master and a standby in one process on the loopback address, with short intervals: they
// authenticate and settle with one active server, the standby takes over when the master goes silent
// or away, the administrator's demand swaps the roles, a version conflict stops the standby, and
// peers without the pair's key or with broken messages are closed without touching the pair.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <thread>
#include <tuple>
#include <vector>

#include "FreePort.h"
#include "ThreadTestSupport.h"
#include "velklib/Trace.h"
#include "standby/KeepAliveThread.h"

namespace Standby {
namespace {

using namespace std::chrono_literals;
using ThreadTest::FreePort;
using ThreadTest::Loopback;

SPairKey Key(uint8_t seed) {
  SPairKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class Pair : public ::testing::Test {
protected:
  void Build(uint64_t masterVersion = MakeVersion(6, 20, 0, 73), uint64_t standbyVersion = MakeVersion(6, 20, 0, 74),
             unsigned checkTimeMs = 0, const std::string& masterName = "mss", uint8_t standbyKey = 1) {
    Tools::TraceInit();
    Tools::TraceSetModuleLevel(Tools::TraceInfo2, KeepAliveTraceModule());
    capture.Attach();
    SKeepAliveSettings s;
    s.intervalMs = 50;
    s.timeoutFactor = 4;
    s.checkTimeMs = checkTimeMs;  // 0: a silent peer is taken over at once
    standbyPort = static_cast<unsigned short>(FreePort());
    s.listenPort = standbyPort;
    standby = std::make_unique<SKeepAliveHandlerServerBackup>(standbyVersion, s, "sby");
    masterPort = static_cast<unsigned short>(FreePort());
    s.listenPort = masterPort;
    s.standbyServer = "127.0.0.1";
    s.remotePort = standbyPort;
    master = std::make_unique<SKeepAliveHandlerServerPrimary>(masterVersion, s, masterName);
    standbyThread = std::make_unique<SKeepAliveThreadBackup>(*standby, Key(standbyKey));
    masterThread = std::make_unique<SKeepAliveThreadPrimary>(*master, Key(1));
    standbyThread->Start();
    // The master tries again only after 15 s: it starts once the standby listens.
    ASSERT_TRUE(capture.WaitFor("[SSS] Listening on port", 1, 5));
    masterThread->Start();
  }
  void TearDown() override {
    if (masterThread) masterThread->StopSync();
    if (standbyThread) standbyThread->StopSync();
    capture.Detach();
    if (HasFailure()) std::cerr << capture.Text();
  }
  uint32_t State(SKeepAliveHandlerServer& h) { return h.GetState(); }
  bool Authenticated(SKeepAliveHandlerServer& h) {
    std::lock_guard<std::recursive_mutex> g(h.Lock());
    return h.authenticated;
  }
  bool Settled() {
    return State(*master) == StateActive && State(*standby) == StateFallback && Authenticated(*master) &&
           Authenticated(*standby);
  }

  ThreadTest::TraceCapture capture;
  unsigned short standbyPort = 0;
  unsigned short masterPort = 0;
  std::unique_ptr<SKeepAliveHandlerServerBackup> standby;
  std::unique_ptr<SKeepAliveHandlerServerPrimary> master;
  std::unique_ptr<SKeepAliveThreadBackup> standbyThread;
  std::unique_ptr<SKeepAliveThreadPrimary> masterThread;
};

TEST_F(Pair, SettlesWithTheMasterActiveAndTheStandbyTakesOverWhenTheMasterGoes) {
  Build();
  ASSERT_TRUE(WaitFor([&] { return Settled(); })) << GetServerStateName(State(*master)) << " / "
                                                   << GetServerStateName(State(*standby));
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::recursive_mutex> g(standby->Lock());
    return standby->masterName == "mss";
  }));
  EXPECT_FALSE(standby->StateChangeEvent().Wait(Tools::STimeInterval(0))) << "the standby stayed passive";
  // What the administration reads of each side of the settled pair.
  for (SKeepAliveHandlerServer* h : {static_cast<SKeepAliveHandlerServer*>(master.get()),
                                     static_cast<SKeepAliveHandlerServer*>(standby.get())}) {
    SClStandbyStates* r = nullptr;
    ASSERT_EQ(h->GetStates(&r), S_OK);
    EXPECT_EQ(std::make_tuple(r->isMaster, r->active, r->connected, r->authenticated),
              std::make_tuple(h->IsMaster() ? 1u : 0u, h->IsMaster() ? 1u : 0u, 1u, 1u));
    EXPECT_EQ(std::vector<int>(r->peerAddress, r->peerAddress + 4), (std::vector<int>{127, 0, 0, 1}));
    EXPECT_EQ(std::wstring(r->peerName), h->IsMaster() ? L"127.0.0.1" : L"mss");
    EXPECT_LE(std::abs(static_cast<int64_t>(r->lastHeard) - static_cast<int64_t>(std::time(nullptr))), 2);
    FreeStandbyStates(r, r->clientCount);
    int32_t active = -1, type = -1, connected = -1;
    h->GetServerStateAndType(&active, &type, &connected);
    EXPECT_EQ(std::make_tuple(active, type, connected), std::make_tuple(h->IsMaster() ? 1 : 0, h->IsMaster() ? 1 : 2, 1));
  }
  EXPECT_TRUE(capture.Contains("[MSS] Changing server's state to ACTIVE."));
  EXPECT_FALSE(capture.Contains("[SSS] Changing server's state to ACTIVE."));
  masterThread->StopSync();
  EXPECT_TRUE(WaitFor([&] { return State(*standby) == StateActive; }));
  EXPECT_TRUE(standby->StateChangeEvent().Wait(Tools::STimeInterval(0)));
  EXPECT_EQ(State(*master), StateFallback);
}

TEST_F(Pair, ASilentMasterIsTakenOverAndTheStandbyYieldsWhenItSpeaksAgain) {
  Build();
  ASSERT_TRUE(WaitFor([&] { return Settled(); }));
  {
    // Holding the master's lock stops its thread behind its next wait, as a stopped process would.
    std::lock_guard<std::recursive_mutex> silent(master->Lock());
    EXPECT_TRUE(WaitFor([&] { return State(*standby) == StateActive; }));
    // Its connection stays open, but a master not heard within the time-out is not connected.
    SClStandbyStates* r = nullptr;
    ASSERT_EQ(standby->GetStates(&r), S_OK);
    EXPECT_EQ(r->connected, 0u);
    EXPECT_NE(r->lastHeard, 0u);
    FreeStandbyStates(r, r->clientCount);
    int32_t connected = -1;
    standby->GetServerStateAndType(nullptr, nullptr, &connected);
    EXPECT_EQ(connected, 0);
  }
  EXPECT_TRUE(WaitFor([&] { return State(*standby) == StateFallback && State(*master) == StateActive; }))
      << GetServerStateName(State(*master)) << " / " << GetServerStateName(State(*standby));
}

// With checking on, the standby pings the silent master's host where its keep-alive connection came
// from (the host name the master reports does not resolve here); it answers, so the standby waits for
// the check time before it takes over.
TEST_F(Pair, TheStandbyChecksTheSilentMastersHostBeforeItTakesOver) {
  const int probe = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  const int raw = probe < 0 ? ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP) : -1;
  if (probe < 0 && raw < 0) GTEST_SKIP() << "this account may open no ICMP socket (net.ipv4.ping_group_range)";
  ::close(probe >= 0 ? probe : raw);
  Build(MakeVersion(6, 20, 0, 73), MakeVersion(6, 20, 0, 74), 1500, "mss.invalid");
  ASSERT_TRUE(WaitFor([&] { return Settled(); }));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::recursive_mutex> g(standby->Lock());
    return standby->masterName == "mss.invalid";
  }));
  std::chrono::steady_clock::time_point checking, active;
  {
    std::lock_guard<std::recursive_mutex> silent(master->Lock());
    EXPECT_TRUE(WaitFor([&] { return State(*standby) == StateChecking; }));
    checking = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitFor([&] { return State(*standby) == StateActive; }, 10000ms));
    active = std::chrono::steady_clock::now();
  }
  EXPECT_TRUE(capture.Contains("[SSS] Pinging '127.0.0.1' started.")) << capture.Text();
  EXPECT_TRUE(capture.Contains("[SSS] Pinging stopped."));
  EXPECT_FALSE(capture.Contains("Immediate switchover."));
  EXPECT_GE(active - checking, 1000ms) << "the answering host kept the standby checking";
}

TEST_F(Pair, TheAdministratorsDemandHandsOverToTheStandby) {
  Build();
  ASSERT_TRUE(WaitFor([&] { return Settled(); }));
  master->demand = 1;
  EXPECT_TRUE(WaitFor([&] { return State(*standby) == StateActive && State(*master) == StateFallback; }))
      << GetServerStateName(State(*master)) << " / " << GetServerStateName(State(*standby));
  master->demand = 2;
  EXPECT_TRUE(WaitFor([&] { return State(*master) == StateActive && State(*standby) == StateFallback; }));
  ASSERT_TRUE(WaitFor([&] { return Settled(); }));
  // Two demands before the master's next pass: only the last one is carried out.
  const size_t passiveBefore = capture.Count("[MSS] Changing server's state to PASSIVE on administrator's demand.");
  const size_t activeBefore = capture.Count("[MSS] Changing server's state to ACTIVE on administrator's demand.");
  {
    std::lock_guard<std::recursive_mutex> paused(master->Lock());
    master->demand = 1;
    master->demand = 2;
  }
  EXPECT_TRUE(capture.WaitFor("[MSS] Changing server's state to ACTIVE on administrator's demand.", activeBefore + 1, 3));
  EXPECT_EQ(capture.Count("[MSS] Changing server's state to PASSIVE on administrator's demand."), passiveBefore);
  EXPECT_EQ(State(*master), StateActive);
  EXPECT_EQ(State(*standby), StateFallback);
}

// Restarted at once, the standby listens although its former connection waits in TIME-WAIT on the
// port; a port held by another program is tried again until it is free, the thread staying up.
TEST_F(Pair, ARestartedStandbyListensAgainAndAPortInUseIsRetried) {
  Build();
  ASSERT_TRUE(WaitFor([&] { return Settled(); }));
  standbyThread->StopSync();  // the standby closes first: its side of the connection waits in TIME-WAIT
  size_t listening = capture.Count("[SSS] Listening on port");
  standbyThread = std::make_unique<SKeepAliveThreadBackup>(*standby, Key(1));
  standbyThread->Start();
  EXPECT_TRUE(capture.WaitFor("[SSS] Listening on port", listening + 1, 5)) << capture.Text();
  EXPECT_FALSE(capture.Contains("failed with"));

  standbyThread->StopSync();
  masterThread->StopSync();
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in any = Loopback(standbyPort);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(holder, 1), 0);
  listening = capture.Count("[SSS] Listening on port");
  standbyThread = std::make_unique<SKeepAliveThreadBackup>(*standby, Key(1));
  standbyThread->Start();
  const std::string failed = "[SSS] Listen on port " + std::to_string(standbyPort) + " failed with ";
  EXPECT_TRUE(capture.WaitFor(failed, 2, 10)) << capture.Text();
  EXPECT_TRUE(standbyThread->Running());
  EXPECT_EQ(State(*standby), StateFallback) << "a standby that cannot listen does not take over";
  ::close(holder);
  EXPECT_TRUE(capture.WaitFor("[SSS] Listening on port", listening + 1, 10)) << capture.Text();
  // (traced right after the line above, which the wait may have seen alone)
  EXPECT_TRUE(capture.WaitFor("[SSS] Keep alive handling listens again.", 1, 5)) << capture.Text();
}

// Servers with different keys: both name the mismatch. What the master says under another key is
// no sign of life, so the standby's time-out runs as for a silent master: once its start's grace
// for the master's first connection has passed, it takes over within the time-out (4 x 50 ms), the
// master's refused attempts notwithstanding, and its record never shows the master connected.
TEST_F(Pair, MismatchedKeysAreNoSignOfLife) {
  const auto start = std::chrono::steady_clock::now();
  Build(MakeVersion(6, 20, 0, 73), MakeVersion(6, 20, 0, 74), 0, "mss", 2);
  EXPECT_TRUE(WaitFor([&] { return State(*master) == StateActive; }));
  EXPECT_TRUE(capture.WaitFor("[SSS] pair key mismatch with 127.0.0.1.", 1, 5)) << capture.Text();
  EXPECT_TRUE(capture.WaitFor("[MSS] pair key mismatch with 127.0.0.1 ", 1, 5)) << capture.Text();
  SClStandbyStates* r = nullptr;
  ASSERT_EQ(standby->GetStates(&r), S_OK);
  EXPECT_EQ(std::make_tuple(r->connected, r->authenticated, r->lastHeard), std::make_tuple(0u, 0u, 0u));
  FreeStandbyStates(r, r->clientCount);
  masterThread->StopSync();  // killed
  // The grace a standby gives the master's first connection (15 s), the time-out and a second.
  EXPECT_TRUE(WaitFor([&] { return State(*standby) == StateActive; }, 17s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 16500ms);
}

TEST_F(Pair, AVersionConflictStopsTheStandby) {
  Build(MakeVersion(6, 20, 0, 73), MakeVersion(6, 21, 0, 73));
  EXPECT_TRUE(WaitFor([&] { return !standbyThread->Running(); }));
  EXPECT_EQ(State(*standby), StateFallback);
  EXPECT_TRUE(WaitFor([&] { return State(*master) == StateActive; }));
}

// A raw connection to a keep-alive port, from 127.0.0.1 or the loopback address given.
struct Raw {
  int fd = -1;
  explicit Raw(unsigned short port, const char* from = nullptr) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in to = Loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Raw() {
    if (fd >= 0) ::close(fd);
  }
  void Send(const Bytes& b) { ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
  // True when the other end closed the connection within the limit.
  bool Closed(std::chrono::milliseconds limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }
};

TEST_F(Pair, StrangersAreClosedAndThePairStaysAsItWas) {
  Build();
  ASSERT_TRUE(WaitFor([&] { return Settled(); }));
  Raw half(standbyPort);  // half a message, then nothing
  half.Send({3, 0, 0, 80, 0, 0});

  SKeepAliveMsgServer claim;
  claim.fromMaster = true;
  claim.state = StateFallbackDem;  // would hand the service to the standby
  claim.version = MakeVersion(6, 20, 0, 1);
  claim.challenge = CreateChallenge("evil");
  claim.hostName = "evil";
  struct Case {
    const char* what;
    Bytes message;
  } cases[] = {
      {"a server message under another key",
       [&] {
         Bytes b = *BuildServerMsg(claim);
         SealServerMsg(b, 1, InitialKey(Key(9)));
         return b;
       }()},
      {"a server message without a seal", *BuildServerMsg(claim)},
      {"sender type 0", [] { Bytes b(8, 0); b[0] = 3; b[3] = 8; return b; }()},
      {"sender type 9", [] { Bytes b(8, 0); b[0] = 3; b[3] = 8; b[7] = 9; return b; }()},
      {"shorter than the header says framing allows", [] { Bytes b(8, 0); b[0] = 3; b[3] = 4; return b; }()},
  };
  for (const Case& c : cases) {
    Raw r(standbyPort);
    ASSERT_GE(r.fd, 0);
    r.Send(c.message);
    EXPECT_TRUE(r.Closed(2000ms)) << c.what;
  }
  EXPECT_TRUE(half.Closed(std::chrono::milliseconds(SKeepAliveThread::kUnknownPeerTimeoutMs + 1500)));
  EXPECT_TRUE(Settled());
  std::lock_guard<std::recursive_mutex> g(standby->Lock());
  EXPECT_EQ(standby->masterName, "mss");
}

// Silent connections from many addresses fill the standby's places for unknown peers, and more come
// from the master's own address: a restarted master still gets in at once and the pair settles with
// one active server. Each source's refusals are one line.
TEST_F(Pair, SilentConnectionsKeepNoRestartedMasterOut) {
  Build();
  ASSERT_TRUE(WaitFor([&] { return Settled(); }));
  std::vector<std::unique_ptr<Raw>> silent;
  auto open = [&](const std::string& from, size_t count) {
    for (size_t i = 0; i < count; ++i) silent.push_back(std::make_unique<Raw>(standbyPort, from.c_str()));
  };
  open("127.0.1.1", SKeepAliveThread::kMaxUnknownPerAddress + 2);
  ASSERT_TRUE(capture.WaitFor("Too many connections from one address wait for their first message; 127.0.1.1:", 1, 5))
      << capture.Text();
  for (size_t i = 2; i < SKeepAliveThread::kMaxUnknownPeers + 2; ++i) open("127.0.1." + std::to_string(i), 1);
  open("127.0.0.1", SKeepAliveThread::kMaxUnknownPerAddress + 4);
  ASSERT_TRUE(capture.WaitFor("A newer connection from the peer server's address takes the place of 127.0.0.1:", 1, 5))
      << capture.Text();
  masterThread->StopSync();
  masterThread = std::make_unique<SKeepAliveThreadPrimary>(*master, Key(1));
  masterThread->Start();
  const auto restarted = std::chrono::steady_clock::now();
  // The two meet again before the silent ones time out: one of them serves (the standby, which took
  // over while the master was away, or the master).
  auto oneActive = [&] {
    return (State(*master) == StateActive) != (State(*standby) == StateActive) && Authenticated(*master) &&
           Authenticated(*standby);
  };
  EXPECT_TRUE(WaitFor(oneActive, std::chrono::milliseconds(SKeepAliveThread::kUnknownPeerTimeoutMs - 1000)))
      << GetServerStateName(State(*master)) << " / " << GetServerStateName(State(*standby)) << "\n" << capture.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - restarted, std::chrono::milliseconds(SKeepAliveThread::kUnknownPeerTimeoutMs));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(oneActive()) << GetServerStateName(State(*master)) << " / " << GetServerStateName(State(*standby));
  EXPECT_EQ(capture.Count("A newer connection from the peer server's address takes the place of 127.0.0.1:"), 1u)
      << capture.Text();
  // The silent ones are closed at their deadline; each source has one line in all.
  EXPECT_TRUE(silent.front()->Closed(std::chrono::milliseconds(SKeepAliveThread::kUnknownPeerTimeoutMs + 1500)));
  EXPECT_TRUE(capture.WaitFor("Unknown peer 127.0.1.2:", 1, 5)) << capture.Text();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(capture.Count("127.0.1.1:"), 1u) << capture.Text();
  EXPECT_EQ(capture.Count("Unknown peer 127.0.1.2:"), 1u) << capture.Text();
}

// A stranger's server message cut at every field (its length saying so), and the same message cut
// short of its length: each connection is closed, each source's failures are one line, below fatal,
// and the pair stays as it was.
TEST_F(Pair, KeepAliveMessagesCutInEveryFieldAreClosedAndSummed) {
  Build();
  ASSERT_TRUE(WaitFor([&] { return Settled(); }));
  SKeepAliveMsgServer claim;
  claim.fromMaster = true;
  claim.state = StateFallbackDem;
  claim.version = MakeVersion(6, 20, 0, 1);
  claim.challenge = CreateChallenge("evil");
  claim.response.assign(kResponseSize, 7);
  claim.hostName = "evil";
  Bytes whole = *BuildServerMsg(claim);
  SealServerMsg(whole, 1, InitialKey(Key(9)));
  // Field starts of the fixed part (4 bytes each), then the challenge, the response and the name.
  std::vector<size_t> cuts;
  for (size_t at = 2; at < kServerFixed; at += 2) cuts.push_back(at);
  for (size_t at : {kServerFixed + 1, kServerFixed + claim.challenge.size(),
                    kServerFixed + claim.challenge.size() + kResponseSize + 2, whole.size() - 1})
    cuts.push_back(at);
  std::vector<std::unique_ptr<Raw>> relabelled, short_;
  for (size_t cut : cuts) {
    Bytes b(whole.begin(), whole.begin() + static_cast<long>(cut));
    if (cut >= 4) {
      b[2] = static_cast<uint8_t>(cut >> 8);
      b[3] = static_cast<uint8_t>(cut);
    }
    relabelled.push_back(std::make_unique<Raw>(standbyPort, "127.0.2.1"));
    relabelled.back()->Send(b);
    short_.push_back(std::make_unique<Raw>(standbyPort, "127.0.2.2"));
    short_.back()->Send(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
  }
  for (size_t i = 0; i < cuts.size(); ++i) {
    EXPECT_TRUE(relabelled[i]->Closed(std::chrono::milliseconds(SKeepAliveThread::kUnknownPeerTimeoutMs + 2000)))
        << "cut at " << cuts[i];
    EXPECT_TRUE(short_[i]->Closed(std::chrono::milliseconds(SKeepAliveThread::kUnknownPeerTimeoutMs + 2000)))
        << "short at " << cuts[i];
  }
  std::this_thread::sleep_for(300ms);
  const std::string text = capture.Text();
  EXPECT_EQ(capture.Count("127.0.2.1"), 1u) << text;
  EXPECT_EQ(capture.Count("127.0.2.2"), 1u) << text;
  EXPECT_EQ(text.find("*Fat"), std::string::npos) << text;
  EXPECT_TRUE(Settled());
  EXPECT_EQ(State(*standby), StateFallback);
}

// A companion instance: sends its keep-alive and reads the server's answer.
struct Companion : Raw {
  SKeepAliveMsgClient me;
  Companion(unsigned short port, const std::string& instance, const std::string& group, const char* from = nullptr)
      : Raw(port, from) {
    me = {PeerGateway, false, 0, 200, instance, group};
  }
  // The server's answer: whether it counts this instance active (offset 16); -1 without an answer.
  int Tell() {
    Send(BuildClientMsg(me));
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 44 || MessageLength(buf) != static_cast<size_t>(n)) return -1;
    me.active = GetU32(buf + 16) != 0;  // a well-behaved instance follows the server
    return static_cast<int>(GetU32(buf + 16));
  }
};

TEST_F(Pair, TheActiveServerChoosesOneInstanceOfACompanionGroup) {
  Build();
  ASSERT_TRUE(WaitFor([&] { return Settled(); }));
  Companion first(masterPort, "gw-a", "gw"), second(masterPort, "gw", "gw");
  EXPECT_EQ(first.Tell(), 1) << capture.Text();
  EXPECT_EQ(second.Tell(), 0) << "an active instance is kept";
  EXPECT_EQ(first.Tell(), 1);
  // The active instance falls silent for more than twice its interval: the other one takes over.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(second.Tell(), 1) << capture.Text();
  EXPECT_TRUE(capture.Contains("[MSS] Client Gateway/gw-a:"));
  EXPECT_TRUE(capture.Contains(" did not send keep-alive msg in time."));
  // The passive server reports the instances' own states and itself as passive (offset 12).
  Companion atStandby(standbyPort, "gw-b", "gw");
  atStandby.me.active = true;
  EXPECT_EQ(atStandby.Tell(), 1) << "a passive server takes over the client's own report";
}

// Companion connections are capped per address and in all; the refused ones are closed and traced
// together, and the admitted ones go on being served.
TEST_F(Pair, CompanionConnectionsAreCappedPerAddressAndInAll) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < SKeepAliveThread::kMaxClients * 2 + 100) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, SKeepAliveThread::kMaxClients * 2 + 100);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < SKeepAliveThread::kMaxClients * 2 + 100) GTEST_SKIP() << "too few file descriptors";
  Build();
  ASSERT_TRUE(WaitFor([&] { return Settled(); }));
  std::vector<std::unique_ptr<Companion>> admitted;
  auto fill = [&](const char* from, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      admitted.push_back(std::make_unique<Companion>(masterPort, "gw-" + std::to_string(admitted.size()), "gw", from));
      ASSERT_GE(admitted.back()->Tell(), 0) << from << " #" << i;
    }
  };
  fill("127.0.0.1", SKeepAliveThread::kMaxClientsPerAddress);
  Companion overAddress(masterPort, "gw-x", "gw", "127.0.0.1");
  EXPECT_EQ(overAddress.Tell(), -1) << "one more from a full address";
  EXPECT_TRUE(capture.WaitFor("companion connection(s) refused, the last from 127.0.0.1:", 1, 5)) << capture.Text();
  // Other addresses up to the total.
  int address = 2;
  while (admitted.size() < SKeepAliveThread::kMaxClients) {
    const std::string from = "127.0.0." + std::to_string(address++);
    fill(from.c_str(), std::min(SKeepAliveThread::kMaxClientsPerAddress, SKeepAliveThread::kMaxClients - admitted.size()));
    if (HasFatalFailure()) return;
  }
  const std::string fresh = "127.0.0." + std::to_string(address);
  Companion overAll(masterPort, "gw-y", "gw", fresh.c_str());
  EXPECT_EQ(overAll.Tell(), -1) << "one more from a fresh address beyond the total";
  EXPECT_TRUE(capture.WaitFor("the last from " + fresh + ":", 1, 5));
  EXPECT_GE(admitted.front()->Tell(), 0) << "the admitted ones are served";
  EXPECT_TRUE(Settled());
}

}  // namespace
}  // namespace Standby
