// Two SIP phones (SIPp) register with digest at the running server and call each other through the
// demo routing script: the call's signalling, the media that flows between the phones themselves,
// the refusals a caller can meet, and the call detail records the calls leave.
#include <gtest/gtest.h>

#include "PhoneTestSupport.h"
#include "ServerTestSupport.h"

namespace {

using namespace e2e;
using namespace servertest;

class SipCallE2E : public RunningServer {
public:
  void SetUp() override {
    traces = {{"SrvScript", 4}, {"SrvService", 6}};
    RunningServer::SetUp();
    phones = home / "phones";
    StartServer();
  }

  // A phone of `user` registered from a port of its own, ready to play `scenario` from there.
  std::unique_ptr<SippPhone> Registered(const SUser& user, const std::string& address = "127.0.0.1") {
    const int sipPort = FreePort();
    EXPECT_EQ(RegisterPhone(phones, port, user.name, user.password, sipPort, address), 0) << user.name << "\n" << Trace();
    auto phone = std::make_unique<SippPhone>(phones, port);
    options[user.name] = SippPhone::SOptions{};
    options[user.name].user = user.name;
    options[user.name].password = user.password;
    options[user.name].sipPort = sipPort;
    options[user.name].address = address;
    return phone;
  }
  SippPhone::SOptions Plays(const SUser& user, const std::string& scenario,
                            std::map<std::string, std::string> keys = {}, std::map<std::string, std::string> fill = {}) {
    SippPhone::SOptions o = options[user.name];
    o.scenario = scenario;
    o.keys = std::move(keys);
    o.fill = std::move(fill);
    return o;
  }

  fs::path CdrFile() const { return home / "cdr" / "TarvoCDR0.txt"; }
  // The CSV file's lines of calls (behind its "Version: " line and its header).
  std::vector<std::string> CdrLines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(CdrFile()));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("\"CallId\"", 0) != 0 && line.rfind("Version: ", 0) != 0 && !line.empty()) lines.push_back(line);
    return lines;
  }
  bool WaitForCdrLines(size_t count, int seconds = 20) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (CdrLines().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The comma-separated fields of one CSV line, quotes removed.
  static std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (char c : line) {
      if (c == '"') quoted = !quoted;
      else if (c == ',' && !quoted) fields.push_back(std::exchange(field, {}));
      else if (c != '\r') field += c;
    }
    fields.push_back(field);
    return fields;
  }

  fs::path phones;
  std::map<std::string, SippPhone::SOptions> options;
};

// Field positions of the CSV header.
enum { kOrigination = 1, kCalled = 3, kConnectDate = 13, kConnectTime = 14, kEndDate = 15, kEndTime = 16, kState = 19 };

TEST_F(SipCallE2E, TwoPhonesTalkThroughTheDemoScriptAndTheCallIsRecordedInTheFileThenTheDatabase) {
  // The start says where phones reach the server (the run command's ready line repeats it).
  EXPECT_TRUE(WaitForTrace("() listening: SIP on UDP and TCP 127.0.0.1:" + std::to_string(port) + "\n")) << Trace();
  auto bob = Registered(kBob);
  auto alice = Registered(kAlice);

  // Each phone's SDP names a port of the test's: what arrives there is what the other phone sent.
  RtpListener atAlice, atBob;
  bob->Start(Plays(kBob, "uas_answer.xml", {{"rtpport", std::to_string(atBob.Port())}}));
  const int aliceCode = alice->Run(Plays(kAlice, "uac_call.xml", {{"callee", kBob.number}, {"rtpport", std::to_string(atAlice.Port())}}));
  ASSERT_EQ(aliceCode, 0) << alice->Report() << Trace();
  ASSERT_EQ(bob->Wait(), 0) << bob->Report();

  EXPECT_NE(Trace().find("() Script loading took "), std::string::npos) << Trace();
  EXPECT_EQ(alice->StartLines(), (std::vector<std::string>{"INVITE sip:202@tarvo.local SIP/2.0",
                                                           "SIP/2.0 407 Proxy Authentication Required",
                                                           "ACK sip:202@tarvo.local SIP/2.0",
                                                           "INVITE sip:202@tarvo.local SIP/2.0", "SIP/2.0 100 Trying",
                                                           "SIP/2.0 180 Ringing", "SIP/2.0 200 OK", "ACK sip:127.0.0.1:" + std::to_string(port) + " SIP/2.0",
                                                           "BYE sip:127.0.0.1:" + std::to_string(port) + " SIP/2.0", "SIP/2.0 200 OK"}));
  // bob heard the BYE, and the media went from phone to phone: 3 s of 20 ms packets each way.
  const std::vector<std::string> bobLines = bob->StartLines();
  ASSERT_FALSE(bobLines.empty());
  EXPECT_EQ(bobLines.front().rfind("INVITE sip:bob@127.0.0.1:", 0), 0u);
  EXPECT_EQ(bobLines[bobLines.size() - 2].rfind("BYE ", 0), 0u) << bob->Report();
  EXPECT_GE(atBob.From(alice->MediaPort()), 100) << atBob.Describe();
  EXPECT_GE(atAlice.From(bob->MediaPort()), 100) << atAlice.Describe();

  ASSERT_TRUE(WaitForCdrLines(1)) << ReadFile(CdrFile()) << Trace();
  const std::string csv = ReadFile(CdrFile());
  EXPECT_EQ(csv.rfind("Version: ", 0), 0u) << csv;
  EXPECT_NE(csv.find("\n\"CallId\",\"OriginationNumber\","), std::string::npos) << csv;
  const std::vector<std::string> call = Fields(CdrLines().at(0));
  ASSERT_GT(call.size(), size_t{kState});
  EXPECT_EQ(call[kOrigination], "201");
  EXPECT_EQ(call[kCalled], "202");
  EXPECT_FALSE(call[kConnectDate].empty());
  EXPECT_FALSE(call[kConnectTime].empty());
  EXPECT_FALSE(call[kEndTime].empty());
  EXPECT_EQ(call[kState], "connected");

  // The switch to the CDR database reaches the running server through its configuration changes.
  const fs::path db = home / "cdrdb" / "cdr.sqlite";
  ASSERT_EQ(RunTool(kBin + "/tarvo-cds cdrdb-init " + db.string() + " >/dev/null"), 0);
  ASSERT_EQ(RunTool(kBin + "/tarvo-cds set-global CDRDBConn sqlite:" + db.string() + " >/dev/null"), 0);
  ASSERT_EQ(RunTool(kBin + "/tarvo-cds set-global LogCDRMode 2 >/dev/null"), 0);
  ASSERT_TRUE(WaitForTrace("() CDR config changed", 30)) << Trace();

  bob->Start(Plays(kBob, "uas_answer.xml", {{"rtpport", std::to_string(atBob.Port())}}));
  ASSERT_EQ(alice->Run(Plays(kAlice, "uac_call.xml", {{"callee", kBob.number}, {"rtpport", std::to_string(atAlice.Port())}})), 0)
      << alice->Report();
  ASSERT_EQ(bob->Wait(), 0) << bob->Report();
  std::string rows;
  for (int i = 0; i < 200 && rows != "1|201|202\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rows = CommandOutput("sqlite3 " + db.string() + " 'select count(*), min(OriginationNumber), min(CalledNumber) from TarvoCDR' 2>&1");
  }
  EXPECT_EQ(rows, "1|201|202\n") << Trace();
  EXPECT_EQ(CdrLines().size(), 1u) << "the file keeps only the first call";
}

// The authenticated REGISTER a phone sent, as SIPp logged it.
std::string AuthenticatedRegister(const std::string& log) {
  const size_t auth = log.find("\nAuthorization: Digest ");
  if (auth == std::string::npos) return "";
  const size_t start = log.rfind("REGISTER sip:", auth);
  const size_t end = log.find("\r\n\r\n", auth);
  return log.substr(start, end + 4 - start);
}

// A user the administrator added without naming a location gets the store's default one: his phone
// registers, he calls and is called through the demo script as the demo's users are.
TEST_F(SipCallE2E, AUserAddedWithoutALocationCallsAndIsCalled) {
  const SUser frank{"frank", "frank-pw", "206"};
  ASSERT_EQ(RunTool("echo frank-pw | " + kBin + "/tarvo-cds add-user frank --sip-user frank --sip-password - --number 206 >/dev/null"), 0);
  auto frankPhone = Registered(frank);
  auto bob = Registered(kBob);
  for (const auto& [caller, callee] : {std::pair{frank, kBob}, std::pair{kBob, frank}}) {
    SCOPED_TRACE(caller.name + " calls " + callee.name);
    SippPhone& callerPhone = caller.name == "frank" ? *frankPhone : *bob;
    SippPhone& calleePhone = caller.name == "frank" ? *bob : *frankPhone;
    RtpListener atCaller, atCallee;
    calleePhone.Start(Plays(callee, "uas_answer.xml", {{"rtpport", std::to_string(atCallee.Port())}}));
    const int code = callerPhone.Run(
        Plays(caller, "uac_call.xml", {{"callee", callee.number}, {"rtpport", std::to_string(atCaller.Port())}}));
    ASSERT_EQ(code, 0) << callerPhone.Report() << Trace();
    ASSERT_EQ(calleePhone.Wait(), 0) << calleePhone.Report();
  }
  EXPECT_EQ(Trace().find("user has no location."), std::string::npos) << Trace();
}

// A replayed digest answer must not register anybody: whoever captured alice's REGISTER could
// otherwise take her calls. And a call that claims to come from alice but does not come from her
// registered phone's address is not hers to pay for.
TEST_F(SipCallE2E, AReplayedDigestAnswerIsRefusedAndAForeignSourceIsNotChargedToTheUser) {
  SippPhone registering(phones, port);
  SippPhone::SOptions o;
  o.scenario = "register.xml";
  o.user = kAlice.name;
  o.password = kAlice.password;
  ASSERT_EQ(registering.Run(o, 20), 0) << registering.Report();
  std::string replay = AuthenticatedRegister(registering.Messages());
  ASSERT_FALSE(replay.empty()) << registering.Messages();

  // The same request from another port of this host (the digest does not cover Via or Contact) in a
  // transaction of its own (a new branch: the same one would only be a retransmission); sent twice,
  // so that the second one meets the challenge the first one drew.
  const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{}, server{};
  local.sin_family = server.sin_family = AF_INET;
  local.sin_addr.s_addr = server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length);
  server.sin_port = htons(static_cast<uint16_t>(port));
  const std::string from = "127.0.0.1:" + std::to_string(registering.SipPort());
  const std::string to = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  for (size_t at = replay.find(from); at != std::string::npos; at = replay.find(from, at + to.size())) replay.replace(at, from.size(), to);
  std::vector<std::string> finals;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string request = replay;
    const std::string branch = "branch=z9hG4bK";
    request.insert(request.find(branch) + branch.size(), "-replay" + std::to_string(attempt));
    ::sendto(sock, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    for (;;) {
      pollfd p{sock, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
      const std::string answer(buffer, n > 0 ? static_cast<size_t>(n) : 0);
      if (answer.rfind("SIP/2.0 100 ", 0) == 0) continue;
      finals.push_back(answer.substr(0, answer.find("\r\n")));
      break;
    }
  }
  ::close(sock);
  ASSERT_EQ(finals.size(), 2u);
  for (const std::string& status : finals) EXPECT_EQ(status.rfind("SIP/2.0 401 ", 0), 0u) << status;

  // alice's phone registered at 127.0.0.1; an INVITE in her name from 127.0.0.2 reaches nobody.
  auto bob = Registered(kBob);
  auto impostor = std::make_unique<SippPhone>(phones, port);
  SippPhone::SOptions call = Plays(kBob, "uac_refused.xml", {{"callee", kBob.number}, {"rtpport", "4000"}}, {{"STATUS", "404"}});
  call.user = kAlice.name;
  call.password = "";
  call.sipPort = 0;
  call.address = "127.0.0.2";
  EXPECT_EQ(impostor->Run(call), 0) << impostor->Report();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (const std::string& line : CdrLines()) EXPECT_NE(Fields(line)[kOrigination], "201") << line;
}

// The ways a call can fail before it is answered, each as the caller and the callee see it.
// A user in a call whose second calls are off ("SecondCallEnabled" 0): a second caller hears busy at
// once (486), where with second calls on (the default) the user's phone rings as call waiting and the
// caller hears ringing until the script gives up (NoAnswer below).
class SipSecondCallE2E : public SipCallE2E {
public:
  void SetUp() override {
    traces = {{"SrvScript", 4}, {"SrvService", 6}};
    RunningServer::SetUp();
    phones = home / "phones";
    ASSERT_EQ(RunTool(kBin + "/tarvo-cds set-user bob SecondCallEnabled 0 >/dev/null"), 0);
    ASSERT_EQ(RunTool("echo frank-pw | " + kBin + "/tarvo-cds add-user frank --sip-user frank --sip-password - --number 206 >/dev/null"), 0);
    StartServer();
  }
};

TEST_F(SipSecondCallE2E, ASecondCallToAUserInACallIsBusyWhenHisSecondCallsAreOff) {
  const SUser frank{"frank", "frank-pw", "206"};
  auto bob = Registered(kBob);
  auto alice = Registered(kAlice);
  auto frankPhone = Registered(frank);
  RtpListener atAlice, atBob;
  bob->Start(Plays(kBob, "uas_answer.xml", {{"rtpport", std::to_string(atBob.Port())}}));
  alice->Start(Plays(kAlice, "uac_call.xml", {{"callee", kBob.number}, {"rtpport", std::to_string(atAlice.Port())}}));
  // Once alice talks to bob (her 200 OK; the call lasts 3 s more), frank calls bob.
  bool talking = false;
  for (int i = 0; i < 100 && !talking; ++i) {
    talking = alice->Messages().find("SIP/2.0 200 OK") != std::string::npos;
    if (!talking) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(talking) << alice->Report() << Trace();
  const int code = frankPhone->Run(Plays(frank, "uac_refused.xml", {{"callee", kBob.number}, {"rtpport", "4000"}}, {{"STATUS", "486"}}), 30);
  EXPECT_EQ(code, 0) << frankPhone->Report() << Trace();
  EXPECT_EQ(alice->Wait(), 0) << alice->Report();
  EXPECT_EQ(bob->Wait(), 0) << bob->Report();
}

struct SRefusal {
  const char* name;
  const char* callee;          // the scenario bob plays, "" when his phone is not involved
  const char* calleeStatus;    // what bob answers with uas_refuse.xml
  const char* calleeReason;
  const char* number;          // what alice dials
  const char* callerScenario;  // uac_refused.xml or uac_cancel.xml
  const char* callerStatus;    // the final answer alice must get
  const char* recordedCalled;  // the record's called number, also of a number that resolves to nobody
};
void PrintTo(const SRefusal& c, std::ostream* out) { *out << c.name; }

class SipRefusalE2E : public SipCallE2E, public ::testing::WithParamInterface<SRefusal> {};

TEST_P(SipRefusalE2E, TheCallerGetsTheRightAnswerAndTheCallLeavesARecordWithoutConnectTime) {
  const SRefusal& c = GetParam();
  auto bob = Registered(kBob);
  auto alice = Registered(kAlice);
  RtpListener atAlice;
  if (*c.callee) bob->Start(Plays(kBob, c.callee, {}, {{"STATUS", c.calleeStatus}, {"REASON", c.calleeReason}}));
  const int code = alice->Run(Plays(kAlice, c.callerScenario, {{"callee", c.number}, {"rtpport", std::to_string(atAlice.Port())}},
                                    {{"STATUS", c.callerStatus}}),
                              60);
  EXPECT_EQ(code, 0) << alice->Report() << Trace();
  if (*c.callee) {
    EXPECT_EQ(bob->Wait(), 0) << bob->Report();
  }
  ASSERT_TRUE(WaitForCdrLines(1)) << ReadFile(CdrFile());
  const std::vector<std::string> call = Fields(CdrLines().at(0));
  ASSERT_GT(call.size(), size_t{kState});
  EXPECT_EQ(call[kOrigination], "201");
  EXPECT_EQ(call[kCalled], c.recordedCalled);
  EXPECT_EQ(call[kConnectDate], "");
  EXPECT_EQ(call[kConnectTime], "");
  EXPECT_FALSE(call[kEndTime].empty());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SipRefusalE2E,
    ::testing::Values(SRefusal{"Busy", "uas_refuse.xml", "486", "Busy Here", "202", "uac_refused.xml", "486", "202"},
                      SRefusal{"UnknownNumber", "", "", "", "299", "uac_refused.xml", "404", "299"},
                      // The callee's phone hears the CANCEL (uas_ring.xml waits for it).
                      SRefusal{"CancelledWhileRinging", "uas_ring.xml", "", "", "202", "uac_cancel.xml", "", "202"},
                      // The demo script lets the callee ring for 20 s before it gives up: the one long case.
                      SRefusal{"NoAnswer", "uas_ring.xml", "", "", "202", "uac_refused.xml", "504", "202"}),
    [](const ::testing::TestParamInfo<SRefusal>& info) { return std::string(info.param.name); });

}  // namespace
