// The demo store's SIP trunk "provider" made live with tarvo-cds and pointed at a provider that SIPp
// plays: the running server registers there with digest and refreshes in time, a user's call on the
// trunk route reaches the provider with the user's public number, the provider's call to a public
// number rings the user it names, and a refused or unreachable registration is traced and retried
// while the trunk's counter "Registered" follows.
#include <gtest/gtest.h>

#include "PhoneTestSupport.h"
#include "ServerTestSupport.h"

namespace {

using namespace e2e;
using namespace servertest;

class SipTrunkE2E : public RunningServer {
public:
  void SetUp() override {
    if (CommandOutput("command -v sipp").empty()) GTEST_SKIP() << "sipp is not installed";
    options = {{"SIPLinkRetryMinSeconds", 1}, {"SIPLinkRetryMaxSeconds", 2}};
    traces = {{"SrvGk", 4}, {"SIP", 4}};
    RunningServer::SetUp();
    phones = home / "phones";
    providerPort = FreePort();
  }
  void TearDown() override {
    RunningServer::TearDown();
    const std::string errors = ReadFile(home / "stderr.txt");
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
  }

  // The demo trunk as an operator points it at a provider.
  void PointTrunkAt(const std::string& realm) {
    ASSERT_EQ(RunTool(kBin + "/tarvo-cds set-trunk provider SIPRealm " + realm + " >/dev/null"), 0);
    ASSERT_EQ(RunTool(kBin + "/tarvo-cds set-trunk provider LinkType 11 >/dev/null"), 0);
  }
  void StartProvider(SippPhone& provider, const std::string& scenario, int calls, int expires = 60) {
    e2e::StartProvider(provider, providerPort, scenario, calls, expires);
  }
  bool WaitForRegistered(const std::string& value, int seconds = 20) { return WaitForTrunkRegistered("provider", value, seconds); }
  size_t Count(const std::string& text) { return e2e::Count(Trace(), text); }
  void StopServer() {
    Stop(server, std::chrono::seconds(20));
    server = -1;
  }

  fs::path phones;
  int providerPort = 0;
};

// Registration with digest, the refresh before the granted period ends, and the removal at the stop.
TEST_F(SipTrunkE2E, RegistersWithDigestRefreshesAndUnregistersAtTheStop) {
  PointTrunkAt("127.0.0.1:" + std::to_string(providerPort));
  SippPhone provider(phones, port);
  StartProvider(provider, "provider.xml", 3, 10);
  StartServer();
  ASSERT_TRUE(WaitForRegistered("1")) << provider.Report() << Trace();
  const auto registered = std::chrono::steady_clock::now();

  // A period of 10 s is refreshed after 9: a fresh challenge, answered again.
  for (int i = 0; i < 150 && Messages(provider.Messages(), "REGISTER ").size() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<std::string> registers = Messages(provider.Messages(), "REGISTER ");
  ASSERT_EQ(registers.size(), 4u) << provider.Report();
  const auto refreshed = std::chrono::steady_clock::now() - registered;
  EXPECT_GT(refreshed, std::chrono::seconds(7));
  EXPECT_LT(refreshed, std::chrono::seconds(11));
  EXPECT_NE(registers[1].find("Authorization: Digest "), std::string::npos) << registers[1];
  EXPECT_NE(registers[1].find("username=\"tarvo-trunk\""), std::string::npos) << registers[1];
  EXPECT_NE(registers[0].find("To: <sip:tarvo-trunk@127.0.0.1>"), std::string::npos) << registers[0];
  EXPECT_NE(registers[3].find("Authorization: Digest "), std::string::npos) << registers[3];
  EXPECT_EQ(TrunkRegistered("provider"), "1");

  // The stop unregisters the trunk at its provider before the stack goes.
  StopServer();
  EXPECT_EQ(provider.Wait(20), 0) << provider.Report();
  const std::vector<std::string> all = Messages(provider.Messages(), "REGISTER ");
  ASSERT_EQ(all.size(), 6u) << provider.Report();
  EXPECT_NE(all[5].find("\nExpires: 0"), std::string::npos) << all[5];
}

// alice dials out on the trunk route: the provider's UAS gets the call with her public number; the
// provider calls bob's public number and bob's phone rings.
TEST_F(SipTrunkE2E, CallsLeaveThroughTheTrunkAndReachUsersByTheirPublicNumbers) {
  PointTrunkAt("127.0.0.1:" + std::to_string(providerPort));
  SippPhone provider(phones, port);
  StartProvider(provider, "provider.xml", 3);
  StartServer();
  ASSERT_TRUE(WaitForRegistered("1")) << provider.Report() << Trace();

  const int alicePort = FreePort(), bobPort = FreePort();
  ASSERT_EQ(RegisterPhone(phones, port, kAlice.name, kAlice.password, alicePort), 0) << Trace();
  ASSERT_EQ(RegisterPhone(phones, port, kBob.name, kBob.password, bobPort), 0) << Trace();

  SippPhone alice(phones, port);
  SippPhone::SOptions a;
  a.scenario = "uac_call.xml";
  a.user = kAlice.name;
  a.password = kAlice.password;
  a.sipPort = alicePort;
  a.keys = {{"callee", "00301234567"}, {"rtpport", std::to_string(FreePort())}};
  EXPECT_EQ(alice.Run(a, 40), 0) << alice.Report() << "\n--- provider:\n" << provider.Report() << Trace();
  const std::vector<std::string> invites = Messages(provider.Messages(), "INVITE ");
  ASSERT_EQ(invites.size(), 1u) << provider.Report();
  EXPECT_EQ(invites[0].rfind("INVITE sip:+49301234567@127.0.0.1:" + std::to_string(providerPort) + " SIP/2.0", 0), 0u)
      << invites[0];
  // alice's public number on the trunk (its "+" may come %-escaped).
  const size_t identity = invites[0].find("\nP-Preferred-Identity: ");
  ASSERT_NE(identity, std::string::npos) << invites[0];
  EXPECT_NE(invites[0].find("4989123450201@", identity), std::string::npos) << invites[0];
  EXPECT_NE(invites[0].find("From: "), std::string::npos);
  EXPECT_NE(invites[0].find("tarvo-trunk@"), std::string::npos) << "the trunk's account in From\n" << invites[0];

  SippPhone bob(phones, port);
  SippPhone::SOptions b;
  b.scenario = "uas_ring.xml";
  b.user = kBob.name;
  b.sipPort = bobPort;
  b.keys = {{"rtpport", std::to_string(FreePort())}};
  bob.Start(b);
  SippPhone caller(phones, port);
  SippPhone::SOptions c;
  c.scenario = "provider_call.xml";
  c.user = "pstn";
  c.fill = {{"TARGET", "tarvo-trunk@127.0.0.1:" + std::to_string(port)}, {"TO", "+4989123450202"}, {"FROM", "+4930111222"}};
  c.keys = {{"rtpport", std::to_string(FreePort())}};
  EXPECT_EQ(caller.Run(c, 30), 0) << caller.Report() << "\n--- bob:\n" << bob.Report() << Trace();
  EXPECT_EQ(bob.Wait(20), 0) << bob.Report();
  const std::vector<std::string> rung = Messages(bob.Messages(), "INVITE ");
  ASSERT_EQ(rung.size(), 1u) << bob.Report();
  EXPECT_NE(rung[0].find("4930111222@"), std::string::npos) << "the provider's caller\n" << rung[0];

  StopServer();
  EXPECT_EQ(provider.Wait(20), 0) << provider.Report();
}

// A refusal (403) is traced and the registration is tried again, later each time; the counter
// "Registered" shows 0 until a registration succeeds and then 1.
TEST_F(SipTrunkE2E, RefusedRegistrationIsTracedAndRetried) {
  PointTrunkAt("127.0.0.1:" + std::to_string(providerPort));
  SippPhone refusing(phones, port);
  StartProvider(refusing, "provider_refuse.xml", 2);
  StartServer();
  EXPECT_EQ(refusing.Wait(20), 0) << refusing.Report() << Trace();
  EXPECT_GE(Count("link 'provider' refused: 403 Forbidden (AccessDenied)"), 2u) << Trace();
  EXPECT_TRUE(WaitForTrace("link 'provider' is not registered, next attempt in 2 s", 10)) << Trace();
  EXPECT_EQ(TrunkRegistered("provider"), "0");

  SippPhone provider(phones, port);
  StartProvider(provider, "provider.xml", 2);
  ASSERT_TRUE(WaitForRegistered("1", 15)) << provider.Report() << Trace();
  StopServer();
  EXPECT_EQ(provider.Wait(20), 0) << provider.Report();
}

// A registrar that finds the period too brief and then grants one without saying how long: the 423
// is traced and the next attempt asks for its Min-Expires; the grant (Expires 0, no Contact) is taken
// as that period; the link is registered and goes cleanly at the stop.
TEST_F(SipTrunkE2E, TooBriefAndPeriodlessGrantsAreTracedAndRetried) {
  PointTrunkAt("127.0.0.1:" + std::to_string(providerPort));
  SippPhone provider(phones, port);
  StartProvider(provider, "provider_odd.xml", 1);
  StartServer();
  ASSERT_TRUE(WaitForRegistered("1")) << provider.Report() << Trace();
  EXPECT_EQ(Count("link 'provider' refused: 423 Interval Too Brief"), 1u) << Trace();
  EXPECT_EQ(Count("registrar asks for at least 7200 s"), 1u) << Trace();
  EXPECT_EQ(Count("link 'provider' is not registered, next attempt in 1 s"), 1u) << Trace();
  EXPECT_EQ(Count("no expiry information found. Assume 7200"), 1u) << Trace();
  const std::vector<std::string> registers = Messages(provider.Messages(), "REGISTER ");
  ASSERT_EQ(registers.size(), 2u) << provider.Report();
  EXPECT_NE(registers[1].find("\nExpires: 7200"), std::string::npos) << registers[1];

  StopServer();
  EXPECT_EQ(provider.Wait(20), 0) << provider.Report();
  // The link went with the stop: unregistered, then released (a leak would fail the server's exit).
  const std::string trace = Trace();
  const size_t released = trace.find("() link 'provider' of trunk ");
  ASSERT_NE(released, std::string::npos) << trace;
  const std::string line = trace.substr(released, trace.find('\n', released) - released);
  EXPECT_NE(line.find(" released"), std::string::npos) << line;
}

// A provider that cannot be found: each attempt is traced and retried, the server goes on.
TEST_F(SipTrunkE2E, UnresolvableProviderIsRetried) {
  PointTrunkAt("provider.invalid");
  StartServer();
  // Where the host's name server cannot be reached, each lookup runs into the resolver's time-outs first.
  EXPECT_TRUE(WaitForTrace("link 'provider' is not registered, next attempt in 2 s", 120)) << Trace();
  EXPECT_NE(Trace().find("link 'provider' refused: 503"), std::string::npos) << Trace();
  EXPECT_EQ(TrunkRegistered("provider"), "0");
  const int alicePort = FreePort();
  EXPECT_EQ(RegisterPhone(phones, port, kAlice.name, kAlice.password, alicePort), 0) << "the server goes on\n" << Trace();
}

}  // namespace
