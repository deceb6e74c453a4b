// A master/standby pair as it runs on two machines: two servers in two network namespaces joined by a
// veth pair (10.99.0.1 and 10.99.0.2), each with its own host name, home, watchdog and settings, on one
// PostgreSQL store. SIPp registers inside the namespaces, the server object is asked over each
// server's COM socket, and the keep-alive link is captured and decoded from the message tables.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "PgTestFixture.h"
#include "PhoneTestSupport.h"
#include "ServerTestSupport.h"

namespace {

using namespace e2e;
using namespace servertest;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Short time-outs: a silent peer is noticed after 2 x 1000 ms, and checking its host is off.
constexpr int kTimeoutFactor = 2;
constexpr int kIntervalMs = 1000;
constexpr int kCheckSecs = 0;

int Sh(const std::string& command) { return RunTool(command + " >/dev/null 2>&1"); }

// Runs `body` on a thread inside the network namespace `ns`: what it forks lives there.
void InNamespace(const std::string& ns, const std::function<void()>& body) {
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (entered) body();
    else ADD_FAILURE() << "cannot enter the network namespace " << ns;
  });
  t.join();
}

struct SNode {
  std::string ns;
  std::string host;     // the namespace's host name
  std::string address;  // on the pair's link
  fs::path home;
  int sipPort = 0;
  pid_t server = -1;
  pid_t watchdog = -1;

  std::string Env() const {
    return "TARVO_HOME=" + home.string() + " TARVO_SETTINGS_DIR=" + (home / "settings").string() + " ";
  }
  std::string Trace() const { return ReadFile(home / "trace.txt"); }
  bool WaitForTrace(const std::string& text, int seconds, size_t from = 0) const {
    for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
      if (Trace().find(text, from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Forks `argv` in the node's namespace with a UTS namespace of its own named `host`, on its home.
  pid_t Start(const std::vector<std::string>& argv, const std::string& errorFile) const {
    std::vector<std::string> env = {"TARVO_HOME=" + home.string(), "TARVO_SETTINGS_DIR=" + (home / "settings").string(),
                                    "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = -1;
    InNamespace(ns, [&] {
      pid = fork();
      if (pid == 0) {
        if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(host.c_str(), host.size()) != 0) _exit(126);
        const int fd = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) ::dup2(fd, 2);
        ::execve(args[0], args.data(), envp.data());
        _exit(127);
      }
    });
    return pid;
  }
};

class StandbyPair : public ::testing::Test {
public:
  static void SetUpTestSuite() {
    if (::geteuid() == 0) cdrdbtest::PgSuite::Start();
  }
  static void TearDownTestSuite() { cdrdbtest::PgSuite::Stop(); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the standby pair tests make network namespaces: they need root";
    CDRDB_REQUIRE_PG();
    tag = std::to_string(::getpid()) + "-" + std::to_string(++runs);
    a.ns = "tva-" + tag, a.host = "mss-" + tag, a.address = "10.99.0.1";
    b.ns = "tvb-" + tag, b.host = "sss-" + tag, b.address = "10.99.0.2";
    linkA = "tva" + std::to_string(::getpid() % 100000) + "x" + std::to_string(runs);
    linkB = "tvb" + std::to_string(::getpid() % 100000) + "x" + std::to_string(runs);
    // The pair's link.
    ASSERT_EQ(Sh("ip netns add " + a.ns), 0);
    namespaces.push_back(a.ns);
    ASSERT_EQ(Sh("ip netns add " + b.ns), 0);
    namespaces.push_back(b.ns);
    ASSERT_EQ(Sh("ip link add " + linkA + " netns " + a.ns + " type veth peer name " + linkB + " netns " + b.ns), 0);
    for (const auto& [node, link] : {std::pair{&a, linkA}, std::pair{&b, linkB}}) {
      ASSERT_EQ(Sh("ip -n " + node->ns + " addr add " + node->address + "/24 dev " + link), 0);
      ASSERT_EQ(Sh("ip -n " + node->ns + " link set " + link + " up"), 0);
      ASSERT_EQ(Sh("ip -n " + node->ns + " link set lo up"), 0);
    }
    keepAlivePort = FreePort();

    // Both homes on one database; the first makes the store, the second is its copy.
    // Read before the template's home is made: making it points TARVO_HOME there.
    static const fs::path base = Tools::Plat::HomeFolder();
    a.home = base / ("pair-" + tag + "-a");
    b.home = base / ("pair-" + tag + "-b");
    for (const fs::path& h : {a.home, b.home}) fs::remove_all(h);
    fs::copy(TemplateHome(), a.home, fs::copy_options::recursive);
    const std::string database = "pair_" + std::to_string(runs) + "_" + std::to_string(::getpid());
    std::string out;
    ASSERT_EQ(Pg().Psql("-c", "CREATE DATABASE " + database, out), 0) << out;
    const fs::path passfile = a.home / "cds" / "pgpass";
    std::ofstream(passfile) << "*:*:*:tarvo:" << Pg().Password() << "\n";
    fs::permissions(passfile, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    const std::string store = "postgresql://tarvo@/" + database + "?host=" + Pg().Folder() + "&passfile=";
    // The same key file on both servers, as the set-up copies it.
    const fs::path key = a.home / "settings" / "standby.key";
    std::ofstream(key) << "3f9a4c0d8e7b6a5f4e3d2c1b0a99887766554433221100ffeeddccbbaa998877" << "\n";
    ::chmod(key.c_str(), 0600);
    ASSERT_EQ(Import(a, {{"ConfigStoreConnection", "\"" + store + passfile.string() + "\""}}), 0);
    ASSERT_EQ(RunTool(a.Env() + kBin + "/tarvo-cds init --demo >/dev/null"), 0);
    fs::copy(a.home, b.home, fs::copy_options::recursive);
    const fs::path passfileB = b.home / "cds" / "pgpass";
    ASSERT_EQ(Import(b, {{"ConfigStoreConnection", "\"" + store + passfileB.string() + "\""}}), 0);
    ASSERT_EQ(Import(a, {{"StandbyType", "\"MASTER\""}, {"StandbyServer", "\"" + b.address + "\""}}), 0);
    ASSERT_EQ(Import(b, {{"StandbyType", "\"STANDBY\""}}), 0);
  }

  void TearDown() override {
    for (pid_t* pid : {&capture, &a.server, &b.server}) {
      if (*pid > 0) ::kill(*pid, SIGCONT);
      Stop(*pid, std::chrono::seconds(20));
    }
    Stop(a.watchdog, std::chrono::seconds(10));
    Stop(b.watchdog, std::chrono::seconds(10));
    for (const std::string& ns : namespaces) Sh("ip netns delete " + ns);
    if (!HasFailure())
      for (const fs::path& h : {a.home, b.home})
        if (!h.empty()) fs::remove_all(h);
  }

  static cdrdbtest::PgTestServer& Pg() { return cdrdbtest::PgSuite::Server(); }

  // The node's settings: its address on the pair's link as the one its listeners bind, as on a host
  // of its own; traces into its home, its own SIP port, short keep-alive time-outs, and `more` (values
  // as they stand in a .reg file).
  int Import(SNode& node, const std::vector<std::pair<std::string, std::string>>& more) {
    if (!node.sipPort) node.sipPort = FreePort();
    const fs::path file = node.home / "pair-settings.reg";
    std::ofstream out(file);
    char dword[16];
    auto d = [&](int v) {
      std::snprintf(dword, sizeof dword, "dword:%08x", v);
      return std::string(dword);
    };
    out << "Windows Registry Editor Version 5.00\n\n[" << kKey << "General]\n\"LocalIpAddress\"=\"" << node.address
        << "\"\n\n[" << kKey << "Tracing]\n\"LogFile\"=\""
        << (node.home / "trace.txt").string() << "\"\n\"SingleTraceFile\"=" << d(1) << "\n\"SrvService\"=" << d(4)
        << "\n\"SrvKpAlive\"=" << d(5) << "\n\"VkSIP\"=" << d(4) << "\n\"VkSIPReg\"=" << d(4) << "\n\n[" << kKey
        << "Options]\n\"DBPollingInterval\"=" << d(1) << "\n\"SIPListenerPort\"=" << d(node.sipPort)
        << "\n\"NoH323\"=" << d(1)
        << "\n\"StandbyPort\"=" << d(keepAlivePort) << "\n\"StandbyRemotePort\"=" << d(keepAlivePort)
        << "\n\"StandbyTimeoutFactor\"=" << d(kTimeoutFactor) << "\n\"StandbyCheckTimeSecs\"=" << d(kCheckSecs) << "\n";
    for (const auto& [name, value] : more) out << "\"" << name << "\"=" << value << "\n";
    out.close();
    return RunTool(node.Env() + kBin + "/tarvo-settings import " + file.string() + " >/dev/null");
  }

  void Launch(SNode& node) {
    node.watchdog = node.Start({kBin + "/tarvo-watchdogd", "--log-only"}, (node.home / "watchdog.txt").string());
    for (int i = 0; i < 600 && !fs::exists(node.home / "run" / "TarvoWatchDogPipeIn"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    node.server = node.Start({kBin + "/tarvosrv"}, (node.home / "stderr.txt").string());
  }
  void WaitUntilUp(const SNode& node, size_t from = 0) {
    ASSERT_TRUE(node.WaitForTrace("() SIP endpoint initialization finished.", 90, from)) << node.Trace();
    for (int i = 0; i < 300 && !fs::exists(node.home / "run" / "com.sock"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Both servers at once (a master that finds no standby yet serves alone until it does); settled:
  // the master active, the standby passive, connected and authenticated.
  void StartPair() {
    Launch(b);
    Launch(a);
    WaitUntilUp(b);
    WaitUntilUp(a);
    ASSERT_TRUE(WaitForRoles(1, 0)) << Describe();
    ASSERT_TRUE(a.WaitForTrace("[MSS] Changing server's state to ACTIVE.", 10)) << a.Trace();
  }

  // The node's server killed as a crash would end it.
  void Crash(SNode& node) {
    ASSERT_EQ(::kill(node.server, SIGKILL), 0);
    WaitExit(node.server, std::chrono::seconds(20));
    node.server = -1;
  }

  // The server object's standby view of the node.
  Json Wire(const SNode& node, const std::vector<std::string>& args) {
    std::string command = std::string(TARVO_PYTHON) + " " + TARVO_STANDBY_WIRE + " " + TARVO_CLIENT_DIR + " " +
                          (node.home / "run" / "com.sock").string();
    for (const std::string& arg : args) command += " " + arg;
    const std::string out = CommandOutput(command + " 2>&1");
    Json j = Json::parse(out, nullptr, false);
    return j.is_discarded() ? Json{{"error", out}} : j;
  }
  Json State(const SNode& node) { return Wire(node, {"state"}); }

  // Both servers connected and authenticated, the master's and the standby's serving as given.
  bool WaitForRoles(int masterActive, int standbyActive, int seconds = 60) {
    for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
      const Json sa = State(a), sb = State(b);
      auto settled = [](const Json& s, int active) {
        return s.value("active", -1) == active && s.value("connected", 0) == 1 && s.contains("states") &&
               s["states"].is_object() && s["states"].value("authenticated", 0u) == 1u;
      };
      if (settled(sa, masterActive) && settled(sb, standbyActive)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  std::string Describe() {
    return "\n--- master: " + State(a).dump() + "\n--- standby: " + State(b).dump() + "\n--- master trace:\n" +
           a.Trace() + "\n--- standby trace:\n" + b.Trace();
  }

  // SIPp's REGISTER of alice inside the node's namespace: its exit code.
  int Register(const SNode& node) {
    int code = -1;
    InNamespace(node.ns, [&] {
      code = RegisterPhone(node.home / "phones", node.sipPort, kAlice.name, kAlice.password, FreePort(), node.address,
                           node.address);
    });
    return code;
  }
  // The node is active when its REGISTER succeeds; it may take a moment after the state change.
  bool RegistersWithin(const SNode& node, int seconds) {
    for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
      if (Register(node) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
  }

  // A tool of the standby tests' folder, run in the namespace.
  std::string KaPeer(const std::string& ns, const std::string& args) {
    std::string out;
    InNamespace(ns, [&] { out = CommandOutput(std::string(TARVO_PYTHON) + " " + TARVO_KA_PEER + " " + args + " 2>&1"); });
    return out;
  }

  static inline int runs = 0;
  std::string tag, linkA, linkB;
  std::vector<std::string> namespaces;
  SNode a, b;
  int keepAlivePort = 0;
  pid_t capture = -1;
};

std::vector<Json> JsonLines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) lines.push_back(j);
  }
  return lines;
}

// The settled pair: only the master registers phones; a companion group gets one active instance; a
// stranger without the key changes nothing; the administrator's demand hands over to the standby.
// The whole keep-alive link is captured and every field of every message checked.
TEST_F(StandbyPair, SettledPairCompanionsStrangerAndAdministratorsDemand) {
  // A third namespace reaches the standby's address through a link of its own.
  const std::string c = "tvc-" + tag, linkC = "tvc" + std::to_string(::getpid() % 100000) + "x" + std::to_string(runs),
                    linkBC = "tvd" + std::to_string(::getpid() % 100000) + "x" + std::to_string(runs);
  ASSERT_EQ(Sh("ip netns add " + c), 0);
  namespaces.push_back(c);
  ASSERT_EQ(Sh("ip link add " + linkC + " netns " + c + " type veth peer name " + linkBC + " netns " + b.ns), 0);
  ASSERT_EQ(Sh("ip -n " + b.ns + " addr add 10.99.1.1/24 dev " + linkBC + " && ip -n " + b.ns + " link set " + linkBC + " up"), 0);
  ASSERT_EQ(Sh("ip -n " + c + " addr add 10.99.1.2/24 dev " + linkC + " && ip -n " + c + " link set " + linkC + " up"), 0);
  ASSERT_EQ(Sh("ip -n " + c + " route add " + b.address + "/32 via 10.99.1.1"), 0);

  const fs::path pcap = b.home / "keepalive.pcap";
  InNamespace(b.ns, [&] { capture = Spawn({"/usr/bin/tcpdump", "-i", linkB, "-U", "-w", pcap.string(), "tcp"},
                                          (b.home / "tcpdump.txt").string()); });
  for (int i = 0; i < 100 && ReadFile(b.home / "tcpdump.txt").find("listening on") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  StartPair();
  ASSERT_NE(a.Trace().find("[MSS] Changing server's state to ACTIVE."), std::string::npos);
  EXPECT_NE(b.Trace().find("[SSS] Starting in state PASSIVE."), std::string::npos) << b.Trace();
  EXPECT_EQ(b.Trace().find("[SSS] Changing server's state to ACTIVE."), std::string::npos);
  EXPECT_EQ(Register(a), 0) << a.Trace();
  EXPECT_NE(Register(b), 0);
  EXPECT_NE(b.Trace().find("() Server is in passive standby mode -> send 503 response!"), std::string::npos);

  // The status record as the administration reads it, once the pair is connected again should a
  // loaded machine have let a keep-alive go missing meanwhile.
  ASSERT_TRUE(WaitForRoles(1, 0)) << Describe();
  const Json sa = State(a), sb = State(b);
  EXPECT_EQ(sa["type"], 1);
  EXPECT_EQ(sb["type"], 2);
  EXPECT_EQ(sa["states"]["isMaster"], 1u);
  EXPECT_EQ(sa["states"]["peerName"], b.address);
  EXPECT_EQ(sa["states"]["peerPort"], static_cast<unsigned>(keepAlivePort));
  EXPECT_EQ(sa["states"]["peerAddress"], Json::array({b.address}));
  EXPECT_EQ(sb["states"]["isMaster"], 0u);
  EXPECT_EQ(sb["states"]["peerName"], a.host);
  EXPECT_EQ(sb["states"]["peerPort"], static_cast<unsigned>(keepAlivePort));
  EXPECT_EQ(sb["states"]["listenPort"], static_cast<unsigned>(keepAlivePort));
  EXPECT_EQ(sb["states"]["activeSince"], 0u);
  EXPECT_GT(sa["states"]["activeSince"].get<unsigned>(), 0u);

  // Two instances of one group at the master: it makes one of them the active one.
  const std::string companions =
      KaPeer(b.ns, "client " + a.address + " " + std::to_string(keepAlivePort) + " grp 4 inst-1 inst-2");
  Json last = Json::parse(companions, nullptr, false);
  ASSERT_TRUE(last.is_object() && last["inst-1"].is_object() && last["inst-2"].is_object()) << companions;
  EXPECT_EQ(last["inst-1"]["client_active"].get<int>() + last["inst-2"]["client_active"].get<int>(), 1) << companions;

  // A stranger that says "Server" without the key: closed, and the pair goes on as it was.
  const std::string before = b.Trace();
  Json stranger = Json::parse(KaPeer(c, "intruder " + b.address + " " + std::to_string(keepAlivePort)), nullptr, false);
  ASSERT_TRUE(stranger.is_object()) << stranger;
  EXPECT_EQ(stranger["closed"], true) << stranger;
  EXPECT_TRUE(WaitForRoles(1, 0, 20)) << Describe();
  EXPECT_EQ(b.Trace().find("Changing server's state", before.size()), std::string::npos) << b.Trace();

  // The administrator's demand on the master: FALLBACK_DEM, the standby active, the master passive.
  const size_t masterMark = a.Trace().size(), standbyMark = b.Trace().size();
  EXPECT_EQ(Wire(b, {"demand", "0"})["hr"], static_cast<int32_t>(0x80004021u)) << "a standby takes no demands";
  EXPECT_EQ(Wire(a, {"demand", "0"})["hr"], 0);
  ASSERT_TRUE(a.WaitForTrace("Changing server's state to PASSIVE on administrator's demand.", 20, masterMark)) << a.Trace();
  ASSERT_TRUE(b.WaitForTrace("[SSS] Changing server's state to ACTIVE.", 20, standbyMark)) << b.Trace();
  ASSERT_TRUE(a.WaitForTrace("[MSS] Changing server's state to PASSIVE.", 20, masterMark)) << a.Trace();
  EXPECT_TRUE(WaitForRoles(0, 1)) << Describe();
  EXPECT_NE(a.Trace().find("Administrator changes server's state to PASSIVE."), std::string::npos);
  EXPECT_TRUE(RegistersWithin(b, 20)) << b.Trace();
  EXPECT_NE(Register(a), 0);

  // The capture: every message of the three layouts, field by field. The master tells its new state
  // with its next keep-alive: the capture ends once that is in (tcpdump writes every packet at once).
  const auto lastMasterState = [&] {
    std::string last;
    for (const Json& m : JsonLines(CommandOutput(std::string(TARVO_PYTHON) + " " + TARVO_KA_PEER + " capture " + pcap.string())))
      if (m.is_object() && m.value("kind", "") == "server" && m.value("stream", "").rfind(a.address + ":", 0) == 0) last = m.value("state", "");
    return last;
  };
  for (int i = 0; i < 40 && lastMasterState() != "FALLBACK"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ::kill(capture, SIGINT);
  WaitExit(capture, std::chrono::seconds(10));
  capture = -1;
  const std::string decoded = CommandOutput(std::string(TARVO_PYTHON) + " " + TARVO_KA_PEER + " capture " + pcap.string());
  const std::string masterStream = a.address + ":";
  std::map<std::string, std::vector<Json>> byStream;
  for (const Json& m : JsonLines(decoded)) {
    ASSERT_FALSE(m.contains("error")) << m.dump() << "\n" << decoded;
    byStream[m["stream"]].push_back(m);
  }
  std::map<std::string, int> kinds;
  std::vector<std::string> masterStates, standbyStates;
  for (const auto& [stream, messages] : byStream) {
    uint64_t sequence = 0;
    bool first = true;
    for (const Json& m : messages) {
      const std::string kind = m["kind"];
      ++kinds[kind];
      if (kind == "server") {
        const bool fromMaster = stream.rfind(masterStream, 0) == 0;
        const SNode& sender = fromMaster ? a : b;
        EXPECT_EQ(m["sender"], "Server");
        EXPECT_EQ(m["master"], fromMaster ? 1 : 0);
        const std::string state = m["state"];
        EXPECT_TRUE(state == "FALLBACK" || state == "ACTIVE" || state == "FALLBACK_DEM") << m;
        EXPECT_TRUE(fromMaster || state != "FALLBACK_DEM") << m;
        (fromMaster ? masterStates : standbyStates).push_back(state);
        if (state == "FALLBACK") {
          EXPECT_EQ(m["seconds_active"], 0) << m;
        }
        EXPECT_EQ(m["version"], messages.front()["version"]);
        EXPECT_EQ(m["listen_port"], keepAlivePort);
        EXPECT_EQ(m["host"], sender.host);
        EXPECT_EQ(m["host_len"], sender.host.size());
        EXPECT_EQ(m["reserved44"], 0);
        EXPECT_TRUE(m["response_len"] == 0 || m["response_len"] == 20) << m;
        EXPECT_TRUE(m["challenge_len"] == 0 || m["challenge_len"].get<size_t>() >= 32) << m;
        EXPECT_EQ(m["mac_len"], 32);
        if (!first) {
          EXPECT_EQ(m["sequence"].get<uint64_t>(), sequence + 1) << m;
        }
        sequence = m["sequence"].get<uint64_t>();
        first = false;
      } else if (kind == "toclient") {
        EXPECT_EQ(m["sender"], "Server");
        EXPECT_EQ(m["from_standby"], 0);
        EXPECT_EQ(m["server_active"], 1);
        EXPECT_TRUE(m["client_active"] == 0 || m["client_active"] == 1) << m;
        EXPECT_EQ(m["upper"], 0);
        EXPECT_EQ(m["start_scan"], 0);
        EXPECT_EQ(m["port"], keepAlivePort);
        EXPECT_EQ(m["master"], a.host);
        EXPECT_EQ(m["master_len"], a.host.size());
        EXPECT_EQ(m["standby"], b.address);
        EXPECT_EQ(m["standby_len"], b.address.size());
        EXPECT_EQ(m["count_field"], 0);
        EXPECT_EQ(m["phone_managers"], Json::array());
      } else {
        EXPECT_EQ(m["sender"], "PhoneMgr");
        EXPECT_EQ(m["active"], 0);
        EXPECT_EQ(m["affinity"], 0);
        EXPECT_EQ(m["interval"], 500);
        EXPECT_TRUE(m["instance"] == "inst-1" || m["instance"] == "inst-2") << m;
        EXPECT_EQ(m["group"], "grp");
      }
    }
  }
  EXPECT_GT(kinds["server"], 4) << decoded;
  EXPECT_GT(kinds["toclient"], 2) << decoded;
  EXPECT_GT(kinds["client"], 2) << decoded;
  // The authentication exchange opens the master's stream; the hand-over shows in the states sent.
  ASSERT_FALSE(masterStates.empty());
  ASSERT_FALSE(standbyStates.empty());
  EXPECT_NE(std::find(masterStates.begin(), masterStates.end(), "FALLBACK_DEM"), masterStates.end()) << decoded;
  EXPECT_EQ(masterStates.back(), "FALLBACK") << decoded;
  EXPECT_EQ(standbyStates.back(), "ACTIVE") << decoded;

  // The administrator's demand for ACTIVE: the master serves again, the standby gives way.
  const size_t backMark = a.Trace().size();
  EXPECT_EQ(Wire(a, {"demand", "1"})["hr"], 0);
  ASSERT_TRUE(a.WaitForTrace("Changing server's state to ACTIVE on administrator's demand.", 20, backMark)) << a.Trace();
  EXPECT_TRUE(WaitForRoles(1, 0)) << Describe();
  EXPECT_NE(a.Trace().find("Administrator changes server's state to ACTIVE.", backMark), std::string::npos);
  EXPECT_TRUE(RegistersWithin(a, 20)) << a.Trace();
  EXPECT_NE(Register(b), 0);
}

// The master stopped: the standby takes over within the time-outs; the master resumed stays active,
// since the standby gives way as soon as the master reports ACTIVE. Then the link cut: the standby
// takes over; restored, the pair settles with one active server.
TEST_F(StandbyPair, TheMasterStoppedAndResumedThenTheLinkCutAndRestored) {
  StartPair();
  const size_t standbyMark = b.Trace().size(), masterMark = a.Trace().size();
  const auto stopped = Clock::now();
  ASSERT_EQ(::kill(a.server, SIGSTOP), 0);
  ASSERT_TRUE(b.WaitForTrace("[SSS] Changing server's state to ACTIVE.", 30, standbyMark)) << b.Trace();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count();
  // The time-outs and one second, with two more for a loaded machine.
  const long limit = kTimeoutFactor * kIntervalMs + kCheckSecs * 1000 + 1000;
  std::cout << "[ figures  ] standby active " << took << " ms after the master stopped (limit " << limit << " ms)\n";
  EXPECT_LE(took, limit + 2000) << b.Trace();
  EXPECT_TRUE(RegistersWithin(b, 20)) << b.Trace();
  // The standby reports ACTIVE from its first keep-alive after it serves: two intervals let the
  // stopped master's socket hold one.
  EXPECT_EQ(State(b).value("active", -1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kIntervalMs + 500));

  ASSERT_EQ(::kill(a.server, SIGCONT), 0);
  ASSERT_TRUE(b.WaitForTrace("[SSS] Changing server's state to PASSIVE.", 30, standbyMark)) << b.Trace();
  EXPECT_TRUE(WaitForRoles(1, 0)) << Describe();
  EXPECT_NE(a.Trace().find("[MSS] Resolving state collision.", masterMark), std::string::npos) << a.Trace();
  EXPECT_EQ(a.Trace().find("[MSS] Changing server's state to PASSIVE.", masterMark), std::string::npos);
  EXPECT_TRUE(RegistersWithin(a, 20)) << a.Trace();

  const size_t linkMark = b.Trace().size();
  ASSERT_EQ(Sh("ip -n " + a.ns + " link set " + linkA + " down"), 0);
  ASSERT_TRUE(b.WaitForTrace("[SSS] Changing server's state to ACTIVE.", 30, linkMark)) << b.Trace();
  EXPECT_TRUE(RegistersWithin(b, 20)) << b.Trace();
  EXPECT_EQ(Register(a), 0) << "the master, alone, goes on serving";

  ASSERT_EQ(Sh("ip -n " + a.ns + " link set " + linkA + " up"), 0);
  EXPECT_TRUE(b.WaitForTrace("[SSS] Changing server's state to PASSIVE.", 60, linkMark)) << b.Trace();
  EXPECT_TRUE(WaitForRoles(1, 0)) << Describe();
}

// The standby stopped and started again at once: its side of the pair's connection waits in
// TIME-WAIT on the keep-alive port, and it listens all the same; the master connects again, and when
// the master dies the standby takes over.
TEST_F(StandbyPair, ARestartedStandbyKeepsItsKeepAliveAndTakesOverWhenTheMasterDies) {
  StartPair();
  Stop(b.server, std::chrono::seconds(20));
  const size_t mark = b.Trace().size();
  b.server = b.Start({kBin + "/tarvosrv"}, (b.home / "stderr.txt").string());
  WaitUntilUp(b, mark);
  ASSERT_TRUE(b.WaitForTrace("[SSS] Listening on port " + std::to_string(keepAlivePort) + ".", 20, mark)) << b.Trace();
  EXPECT_EQ(b.Trace().find("failed with", mark), std::string::npos) << b.Trace().substr(mark);
  // The master tries again every 15 s.
  ASSERT_TRUE(WaitForRoles(1, 0, 60)) << Describe();
  Crash(a);
  ASSERT_TRUE(b.WaitForTrace("[SSS] Changing server's state to ACTIVE.", 30, mark)) << b.Trace();
  EXPECT_TRUE(RegistersWithin(b, 20)) << b.Trace();
}

// The store down and then the master dead: the standby takes over but cannot read its configuration;
// it serves nothing, says so on the wire and in its trace, and serves as soon as the store is back.
TEST_F(StandbyPair, ATakeoverWhileTheStoreIsDownServesOnceTheStoreReturns) {
  StartPair();
  std::string why;
  ASSERT_TRUE(Pg().Halt(why)) << why;
  const size_t mark = b.Trace().size();
  Crash(a);
  ASSERT_TRUE(b.WaitForTrace("[SSS] Changing server's state to ACTIVE.", 30, mark)) << b.Trace();
  ASSERT_TRUE(b.WaitForTrace("Server is ACTIVE but does not serve: reading the configuration failed", 60, mark))
      << b.Trace();
  const Json meanwhile = State(b);
  EXPECT_EQ(meanwhile.value("active", -1), 0) << meanwhile.dump();
  EXPECT_EQ(meanwhile["states"].value("takingOver", 0u), 1u) << meanwhile.dump();
  EXPECT_NE(Register(b), 0) << "nothing is served without the configuration";
  const auto back = Clock::now();
  ASSERT_TRUE(Pg().Resume(why)) << why;
  ASSERT_TRUE(b.WaitForTrace("Server serves now", 60, mark)) << b.Trace();
  std::cout << "[ figures  ] serving "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count()
            << " ms after the store returned\n";
  EXPECT_TRUE(RegistersWithin(b, 20)) << b.Trace();
  const Json serving = State(b);
  EXPECT_EQ(serving.value("active", -1), 1) << serving.dump();
  EXPECT_EQ(serving["states"].value("takingOver", 1u), 0u) << serving.dump();
}

// A standby with another key than the master's: both traces name the mismatch. What the master says
// under another key is no sign of life, so a killed master is taken over as a silent one is: at the
// latest once the standby's start-up grace (15 s), the time-out and a second have passed, never held
// off by the master's refused attempts; the standby's record never shows the master connected.
TEST_F(StandbyPair, MismatchedKeysAreNoSignOfLife) {
  const fs::path key = b.home / "settings" / "standby.key";
  std::ofstream(key) << "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff" << "\n";
  ::chmod(key.c_str(), 0600);
  Launch(b);
  ASSERT_TRUE(b.WaitForTrace("[SSS] Keep alive handling is up.", 90)) << b.Trace();
  const auto started = Clock::now();
  Launch(a);
  WaitUntilUp(b);
  WaitUntilUp(a);
  ASSERT_TRUE(a.WaitForTrace("[MSS] Changing server's state to ACTIVE.", 30)) << a.Trace();
  EXPECT_TRUE(a.WaitForTrace("[MSS] pair key mismatch with " + b.address, 30)) << a.Trace();
  EXPECT_TRUE(b.WaitForTrace("[SSS] pair key mismatch with " + a.address + ".", 30)) << b.Trace();
  const Json before = State(b);
  EXPECT_EQ(before["states"].value("connected", 1u), 0u) << before.dump();
  EXPECT_EQ(before["states"].value("lastHeard", 1u), 0u) << before.dump();
  Crash(a);
  const auto killed = Clock::now();
  ASSERT_TRUE(b.WaitForTrace("[SSS] Changing server's state to ACTIVE.", 60)) << b.Trace();
  const long limit = kTimeoutFactor * kIntervalMs + kCheckSecs * 1000 + 1000;
  const auto graceEnd = started + std::chrono::seconds(15);
  const auto from = graceEnd > killed ? graceEnd : killed;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
  std::cout << "[ figures  ] standby active " << took << " ms after the master was killed or its grace ended (limit "
            << limit << " ms)\n";
  EXPECT_LE(took, limit + 2000) << b.Trace();
  EXPECT_TRUE(RegistersWithin(b, 20)) << b.Trace();
}

// The master's host name resolves nowhere but on the master: the standby's check of the silent master
// pings the address its keep-alive connection came from, and waits for the check time.
TEST_F(StandbyPair, TheCheckPingsTheMastersAddressThoughItsNameDoesNotResolve) {
  ASSERT_EQ(Import(b, {{"StandbyType", "\"STANDBY\""}, {"StandbyCheckTimeSecs", "dword:0000000f"}}), 0);
  StartPair();
  const size_t mark = b.Trace().size();
  ASSERT_EQ(::kill(a.server, SIGSTOP), 0);
  ASSERT_TRUE(b.WaitForTrace("[SSS] Pinging '" + a.address + "' started.", 30, mark)) << b.Trace();
  const auto checking = Clock::now();
  ASSERT_TRUE(b.WaitForTrace("[SSS] Changing server's state to ACTIVE.", 60, mark)) << b.Trace();
  EXPECT_GE(Clock::now() - checking, std::chrono::seconds(12)) << "the answering host kept the standby waiting";
  EXPECT_EQ(b.Trace().find("Immediate switchover", mark), std::string::npos) << b.Trace();
  ASSERT_EQ(::kill(a.server, SIGCONT), 0);
}

}  // namespace
