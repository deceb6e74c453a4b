// DNS through a dnsmasq started by the test on 127.0.0.1: NAPTR/SRV/A steering a request, the raw
// query API, and a silent server that must not hold up anything else.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <random>

#include "FreePort.h"
#include "StackTestHost.h"
#include "sipstack/DnsResolver.h"

extern char** environ;

using namespace sipstack;
using namespace StackTest;

namespace {

// dnsmasq serving example.test: NAPTR to the UDP SRV name, SRV to target.example.test at `sipPort`,
// and `records` (dnsmasq options) beside them.
class Dnsmasq {
public:
  explicit Dnsmasq(int sipPort, const std::vector<std::string>& records = {}) : port(ThreadTest::FreePort()) {
    std::vector<std::string> args = {"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=" + std::to_string(port),
                                     "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                                     "--pid-file=", "--user=",
                                     "--naptr-record=example.test,10,20,s,SIP+D2U,,_sip._udp.example.test",
                                     "--srv-host=_sip._udp.example.test,target.example.test," + std::to_string(sipPort) + ",0,0",
                                     "--host-record=target.example.test,127.0.0.1"};
    args.insert(args.end(), records.begin(), records.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, "dnsmasq", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Ready when it answers.
    for (int i = 0; i < 100 && pid > 0; ++i) {
      if (answers()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Dnsmasq() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool running() const { return pid > 0; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port); }

  int port;

private:
  bool answers() {
    DnsResolver r({server()}, 100, 1);
    bool done = false, ok = false;
    r.query("target.example.test", DnsResolver::TypeA, [&](int status, const std::string&) {
      done = true;
      ok = status == 0;
    });
    for (int i = 0; i < 20 && !done; ++i) {
      FdSet f;
      r.buildFdSet(f);
      f.selectMilliSeconds(20);
      r.process(f);
    }
    return ok;
  }
  pid_t pid = -1;
};

bool HaveDnsmasq() { return std::system("command -v dnsmasq >/dev/null 2>&1") == 0; }

void Drive(DnsResolver& r, const bool& done, int ms = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done && std::chrono::steady_clock::now() < end) {
    FdSet f;
    r.buildFdSet(f);
    long wait = r.timeTillNextProcessMS();
    f.selectMilliSeconds(wait < 0 || wait > 50 ? 50 : wait);
    r.process(f);
  }
}

// failover.test: two SRV targets, first a peer that takes requests and never answers, then a stack
// answering OPTIONS; and a client stack (T1 of 50 ms: Timers B and F at 3.2 s) resolving through it.
struct Failover {
  static std::vector<std::string> Records(int silentPort, int secondPort) {
    return {"--srv-host=_sip._udp.failover.test,first.failover.test," + std::to_string(silentPort) + ",10,0",
            "--srv-host=_sip._udp.failover.test,second.failover.test," + std::to_string(secondPort) + ",20,0",
            "--host-record=first.failover.test,127.0.0.1", "--host-record=second.failover.test,127.0.0.1"};
  }
  static SipStack::Options ClientOptions(const Dnsmasq& dns) {
    SipStack::Options options;
    options.t1Ms = 50;
    options.nameServers = {dns.server()};
    return options;
  }
  Failover() {
    second.start(AnswerOptions);
    client.addUdp();
    client.start(nullptr);
  }
  // A request of the client's to failover.test, straight to its SRV records (no NAPTR).
  static SipMessage To(const std::string& method, const std::string& branch) {
    SipMessage request = OutgoingRequest(method, "failover.test", 0, branch);
    request.header(h_RequestLine).uri().param(p_transport) = "udp";
    return request;
  }

  Peer silent;
  StackHost second;
  int secondPort = second.addUdp();
  Dnsmasq dns{secondPort, Records(silent.port, secondPort)};
  StackHost client{ClientOptions(dns)};
};

}  // namespace

TEST(Dns, NaptrAndSrvSteerARequestToTheSrvTarget) {
  if (!HaveDnsmasq()) GTEST_SKIP() << "dnsmasq not installed";
  StackHost target;
  int targetPort = target.addUdp();
  target.start(AnswerOptions);
  Dnsmasq dns(targetPort);
  ASSERT_TRUE(dns.running());
  SipStack::Options options;
  options.nameServers = {dns.server()};
  StackHost client(options);
  client.addUdp();
  client.start(nullptr);
  client.stack.send(OutgoingRequest("OPTIONS", "example.test", 0, "z9hG4bKsrv"));
  ASSERT_TRUE(client.waitReceived(1, 5000));
  EXPECT_EQ(StatusOf(client.receivedTexts().front()), 200);
  EXPECT_EQ(target.receivedCount(), 1u);
}

TEST(Dns, RawQueriesGiveTheAnswers) {
  if (!HaveDnsmasq()) GTEST_SKIP() << "dnsmasq not installed";
  Dnsmasq dns(5077);
  ASSERT_TRUE(dns.running());
  DnsResolver r({dns.server()});
  std::vector<DnsResolver::Naptr> naptr;
  std::vector<DnsResolver::Srv> srv;
  std::vector<in_addr> a;
  int answered = 0;
  bool done = false;
  r.query("example.test", DnsResolver::TypeNaptr, [&](int status, const std::string& answer) {
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(DnsResolver::parseNaptr(answer, naptr));
    done = ++answered == 3;
  });
  r.query("_sip._udp.example.test", DnsResolver::TypeSrv, [&](int status, const std::string& answer) {
    EXPECT_TRUE(DnsResolver::parseSrv(answer, srv));
    done = ++answered == 3;
  });
  r.query("target.example.test", DnsResolver::TypeA, [&](int status, const std::string& answer) {
    EXPECT_TRUE(DnsResolver::parseA(answer, a));
    done = ++answered == 3;
  });
  Drive(r, done);
  ASSERT_TRUE(done);
  ASSERT_EQ(naptr.size(), 1u);
  EXPECT_EQ(naptr[0].service, "SIP+D2U");
  EXPECT_EQ(naptr[0].replacement, "_sip._udp.example.test");
  ASSERT_EQ(srv.size(), 1u);
  EXPECT_EQ(srv[0].port, 5077);
  EXPECT_EQ(srv[0].target, "target.example.test");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(ntohl(a[0].s_addr), 0x7f000001u);
}

TEST(Dns, SilentServerHoldsUpNothingElseAndEndsIn503) {
  Peer silent;  // takes the queries and never answers
  SipStack::Options options;
  options.nameServers = {"127.0.0.1:" + std::to_string(silent.port)};
  options.dnsTimeoutMs = 1500;
  options.dnsTries = 1;
  StackHost host(options);
  int port = host.addUdp();
  host.start(AnswerOptions);
  host.stack.send(OutgoingRequest("OPTIONS", "silent.test", 0, "z9hG4bKsilent"));
  EXPECT_FALSE(silent.recv(1000).empty()) << "no DNS query was sent";
  Peer peer;
  auto start = std::chrono::steady_clock::now();
  peer.send(port, Request("OPTIONS", peer.port, "z9hG4bKwhile", "while@dns"));
  EXPECT_EQ(StatusOf(peer.recv()), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  if (std::system("command -v sipsak >/dev/null 2>&1") == 0) {
    std::string command = "timeout 3 sipsak -s sip:probe@127.0.0.1:" + std::to_string(port) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  // The request itself ends with a 503 once the resolver gives up.
  auto ended = [&] {
    for (auto& t : host.receivedTexts())
      if (t.find("z9hG4bKsilent@out") != std::string::npos && StatusOf(t) == 503) return true;
    return false;
  };
  for (int i = 0; i < 100 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ended());
}

// RFC 3263 4.3: when the first SRV target does not answer, the request (a new transaction, a new
// branch) goes to the next; the application sees only the answer of the second.
TEST(Dns, ASilentFirstSrvTargetIsLeftForTheNext) {
  if (!HaveDnsmasq()) GTEST_SKIP() << "dnsmasq not installed";
  Failover f;
  ASSERT_TRUE(f.dns.running());
  Peer& silent = f.silent;
  StackHost &second = f.second, &client = f.client;
  client.stack.send(Failover::To("OPTIONS", "z9hG4bKfirst"));
  const std::string atFirst = silent.recv(3000);
  EXPECT_NE(atFirst.find("branch=z9hG4bKfirst"), std::string::npos) << atFirst;
  // Timer F (64 T1 = 3.2 s here) ends the first try.
  ASSERT_TRUE(client.waitReceived(1, 8000));
  auto texts = client.receivedTexts();
  EXPECT_EQ(StatusOf(texts.front()), 200) << texts.front();
  ASSERT_EQ(second.receivedCount(), 1u);
  EXPECT_EQ(second.receivedTexts().front().find("branch=z9hG4bKfirst"), std::string::npos)
      << "the retry must be a transaction of its own";
}

// A cancelled INVITE is not sent to the next target when the first stays silent: the application
// gets its time-out, and no other phone rings.
TEST(Dns, ACancelledInviteIsNotTriedAtTheNextTarget) {
  if (!HaveDnsmasq()) GTEST_SKIP() << "dnsmasq not installed";
  Failover f;
  ASSERT_TRUE(f.dns.running());
  Peer& silent = f.silent;
  StackHost &second = f.second, &client = f.client;
  const SipMessage invite = Failover::To("INVITE", "z9hG4bKcancelled");
  client.stack.send(invite);
  ASSERT_NE(silent.recv(3000).find("INVITE"), std::string::npos);
  client.stack.send(*Helper::makeCancel(invite));
  // Both transactions end without answer (Timers B and F).
  ASSERT_TRUE(client.waitReceived(2, 8000));
  for (const std::string& text : client.receivedTexts()) EXPECT_EQ(StatusOf(text), 408) << text;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(second.receivedCount(), 0u) << "the cancelled INVITE went to the next target";
}

// RFC 2782: within one priority each target is drawn in proportion to its weight; a lower priority
// value always comes first.
TEST(Dns, SrvTargetsOfOnePriorityAreDrawnByWeight) {
  std::mt19937 random(2782);
  auto srv = [](int priority, int weight, const char* target) {
    DnsResolver::Srv s;
    s.priority = priority;
    s.weight = weight;
    s.target = target;
    return s;
  };
  const std::vector<DnsResolver::Srv> records = {srv(20, 10, "backup"), srv(10, 10, "light"), srv(10, 30, "heavy"),
                                                 srv(10, 0, "none")};
  std::map<std::string, int> first;
  const int draws = 4000;
  for (int i = 0; i < draws; ++i) {
    auto order = DnsResolver::orderSrv(records, random);
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order.back().target, "backup");
    ++first[order.front().target];
  }
  // Weights 30 : 10 : 0 of 40 give 3/4, 1/4 and almost never.
  EXPECT_NEAR(first["heavy"], draws * 3 / 4, draws / 20);
  EXPECT_NEAR(first["light"], draws / 4, draws / 20);
  EXPECT_LT(first["none"], draws / 20);
}
