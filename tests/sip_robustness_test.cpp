// The running server against what real networks bring: malformed and corrupted messages, phones that
// vanish or die in a call, and a phone that floods it with new calls. After each the server must
// still serve, every call leg it created must have ended, and the sanitizers must have nothing to say.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <thread>

#include "PhoneTestSupport.h"
#include "RobustnessSupport.h"
#include "ServerTestSupport.h"

namespace {

using namespace e2e;
using namespace servertest;

const fs::path kTorture = fs::path(TARVO_TEST_SOURCE_DIR) / "sip_torture";

class SipRobustnessE2E : public RunningServer {
public:
  void SetUp() override {
    RunningServer::SetUp();
    phones = home / "phones";
    fs::create_directories(phones);
  }

  // A number in the server's "Options" before it starts.
  void SetOption(const std::string& name, uint32_t value) {
    const fs::path file = home / "option.reg";
    std::ofstream(file) << "Windows Registry Editor Version 5.00\n\n[" << kKey << "Options]\n\"" << name << "\"=dword:" << std::hex
                        << std::setw(8) << std::setfill('0') << value << "\n";
    ASSERT_EQ(RunTool(kBin + "/tarvo-settings import " + file.string() + " >/dev/null"), 0);
  }

  // A phone of `user` registered from `sipPort` (0: a free one), ready to play scenarios from there.
  std::unique_ptr<SippPhone> Registered(const SUser& user, int sipPort = 0) {
    if (sipPort == 0) sipPort = FreePort();
    EXPECT_EQ(RegisterPhone(phones, port, user.name, user.password, sipPort), 0) << user.name << "\n" << Trace();
    registered[user.name] = sipPort;
    return std::make_unique<SippPhone>(phones, port);
  }
  SippPhone::SOptions Plays(const SUser& user, const std::string& scenario, std::map<std::string, std::string> keys = {},
                            std::map<std::string, std::string> fill = {}) {
    SippPhone::SOptions o;
    o.user = user.name;
    o.password = user.password;
    o.sipPort = registered[user.name];
    o.scenario = scenario;
    o.keys = std::move(keys);
    o.fill = std::move(fill);
    return o;
  }

  // alice calls bob, they talk for a second and alice hangs up: the server still switches calls.
  void ExpectACallCompletes() {
    auto bob = Registered(kBob);
    auto alice = Registered(kAlice);
    RtpListener atAlice, atBob;
    bob->Start(Plays(kBob, "uas_answer.xml", {{"rtpport", std::to_string(atBob.Port())}}));
    EXPECT_EQ(alice->Run(Plays(kAlice, "uac_talk.xml", {{"callee", kBob.number}, {"rtpport", std::to_string(atAlice.Port())}},
                               {{"TALK_MS", "1000"}})),
              0)
        << alice->Report() << Trace();
    EXPECT_EQ(bob->Wait(), 0) << bob->Report();
  }

  // Every call leg the SIP endpoint took into its list has left it again.
  bool WaitForLegsToEnd(int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (OpenLegs() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  long OpenLegs() {
    const std::string trace = Trace();
    return static_cast<long>(CountOf(trace, "() Added call '")) - static_cast<long>(CountOf(trace, "() Erased Call with Call-ID '"));
  }

  // An OPTIONS from a socket of the test's own gets its 200.
  bool AnswersOptions() {
    SipSocket socket;
    const std::string p = std::to_string(socket.Port());
    const std::string options = "OPTIONS sip:127.0.0.1:" + std::to_string(port) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + p +
                                ";branch=z9hG4bKlive" + p + "\r\nFrom: <sip:probe@127.0.0.1>;tag=live\r\nTo: <sip:127.0.0.1:" +
                                std::to_string(port) + ">\r\nCall-ID: live-" + p +
                                "@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    for (int attempt = 0; attempt < 5; ++attempt) {
      socket.Send(options, port);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (std::chrono::steady_clock::now() < end)
        if (std::optional<std::string> answer = socket.Receive(200))
          if (Header(*answer, "Call-ID") == "live-" + p + "@127.0.0.1" && StatusOf(*answer) == 200) return true;
    }
    return false;
  }

  // Ends the server as its service manager would and returns what it wrote on standard error, where
  // the sanitizers report, the leak checker last of all.
  std::string StopServer() {
    kill(server, SIGTERM);
    EXPECT_EQ(WaitExit(server, std::chrono::seconds(30)), 0) << "the server did not end cleanly";
    server = -1;
    return ReadFile(home / "stderr.txt");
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
  bool WaitForCdrLines(size_t count, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (CdrLines().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  fs::path phones;
  std::map<std::string, int> registered;  // user -> the SIP port it registered from
};

// A torture message as it goes on the wire: CRLF line ends, and Via sent-by hosts replaced by the
// test's socket (keeping whatever the RFC broke behind them), so that answers reach the test and not
// the RFC's example hosts or somebody's port 5060.
std::string OnTheWire(const std::string& text, int replyPort) {
  std::string wire;
  std::istringstream in(text);
  std::string line;
  static const std::regex via(R"(^(Via:\s*SIP/[0-9.]+/)(UDP|TCP)\s+[^;,\s]+)", std::regex::icase);
  while (std::getline(in, line)) wire += std::regex_replace(line, via, "$1UDP 127.0.0.1:" + std::to_string(replyPort)) + "\r\n";
  return wire;
}

TEST_F(SipRobustnessE2E, InvalidAndCorruptedMessagesLeaveTheServerServing) {
  StartServer();
  ASSERT_TRUE(AnswersOptions()) << Trace();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the start's own threads have ended
  const SFootprint before = FootprintOf(server);
  // The RFC's invalid messages, each by UDP and on a TCP connection of its own (where a
  // Content-Length beyond the end leaves the server waiting for bytes that never come).
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kTorture))
    if (entry.path().extension() == ".sip") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 19u) << kTorture;
  SipSocket socket;
  std::string answers;
  for (const fs::path& file : files) {
    const std::string wire = OnTheWire(ReadFile(file), socket.Port());
    const bool response = wire.rfind("SIP/2.0 ", 0) == 0;
    std::vector<std::string> got = {SendOverTcp(wire, port, 300)};
    socket.Send(wire, port);
    while (std::optional<std::string> answer = socket.Receive(300)) got.push_back(*answer);
    for (const std::string& answer : got) {
      if (answer.empty()) continue;
      const std::string line = answer.substr(0, answer.find('\r'));
      answers += file.stem().string() + ": " + line + "\n";
      // A broken request never starts anything, and nobody answers a response.
      EXPECT_FALSE(response) << file.filename() << " answered with " << line;
      EXPECT_GE(StatusOf(answer), 400) << file.filename() << " answered with " << line;
    }
    ASSERT_TRUE(Alive(server)) << "after " << file.filename() << "\n" << answers;
  }

  // sipsak's random mode sends an OPTIONS, then copies with more and more characters trashed, until
  // the server stops answering one; parallel runs give a few hundred.
  const std::string uri = "sip:202@127.0.0.1:" + std::to_string(port);
  std::vector<pid_t> runs;
  for (int i = 0; i < 12; ++i)
    runs.push_back(Spawn({"/usr/bin/sipsak", "-R", "-s", uri, "-H", "127.0.0.1"}, "/dev/null", "/dev/null"));
  for (pid_t run : runs) EXPECT_NE(WaitExit(run, std::chrono::seconds(60)), -1) << "sipsak did not end";
  ASSERT_TRUE(Alive(server)) << ReadFile(home / "stderr.txt");

  // The requests that make calls and bindings, corrupted the same way: bytes overwritten, cut off or
  // doubled, from a fixed seed so that a failure can be replayed.
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
  const std::string via = "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(socket.Port()) + ";rport;branch=z9hG4bKrnd";
  const std::vector<std::string> seeds = {
      "INVITE sip:202@tarvo.local SIP/2.0\r\n" + via + "1\r\nFrom: \"Alice\" <sip:alice@tarvo.local>;tag=r1\r\n"
      "To: <sip:202@tarvo.local>\r\nCall-ID: rnd-invite@127.0.0.1\r\nCSeq: 1 INVITE\r\nContact: <sip:alice@127.0.0.1:" +
          std::to_string(socket.Port()) + ">\r\nMax-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: " +
          std::to_string(sdp.size()) + "\r\n\r\n" + sdp,
      "REGISTER sip:tarvo.local SIP/2.0\r\n" + via + "2\r\nFrom: <sip:alice@tarvo.local>;tag=r2\r\nTo: <sip:alice@tarvo.local>\r\n"
      "Call-ID: rnd-register@127.0.0.1\r\nCSeq: 1 REGISTER\r\nContact: <sip:alice@127.0.0.1:9>;expires=60\r\n"
      "Authorization: Digest username=\"alice\", realm=\"tarvo.local\", nonce=\"0a1b\", uri=\"sip:tarvo.local\", "
      "response=\"00112233445566778899aabbccddeeff\"\r\nContent-Length: 0\r\n\r\n",
      "BYE sip:alice@127.0.0.1 SIP/2.0\r\n" + via + "3\r\nFrom: <sip:alice@tarvo.local>;tag=r3\r\nTo: <sip:202@tarvo.local>;tag=x\r\n"
      "Call-ID: rnd-invite@127.0.0.1\r\nCSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n"};
  std::mt19937 random(4475);
  for (int i = 0; i < 1500; ++i) {
    std::string message = seeds[static_cast<size_t>(i) % seeds.size()];
    const int changes = 1 + static_cast<int>(random() % 8);
    for (int c = 0; c < changes && !message.empty(); ++c) {
      const size_t at = random() % message.size();
      switch (random() % 4) {
        case 0: message[at] = static_cast<char>(random() % 256); break;
        case 1: message.resize(at); break;
        case 2: message.insert(at, message.substr(at, random() % 64)); break;
        default: message[at] = ":;<>\"\r\n @,="[random() % 12]; break;
      }
    }
    socket.Send(message, port);
    while (socket.Receive(0)) {
    }
    if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(Alive(server)) << ReadFile(home / "stderr.txt");
  // What the fuzzing made (threads, memory) goes again.
  SFootprint after;
  EXPECT_TRUE(BackToBaseline(server, before, 120, after))
      << "before " << before.Describe() << ", two minutes after the fuzzing " << after.Describe();
  std::cout << "footprint before " << before.Describe() << ", after the fuzzing " << after.Describe() << std::endl;

  EXPECT_TRUE(AnswersOptions()) << answers << Trace();
  ExpectACallCompletes();
  // The corrupted INVITEs that made calls end with them (a call's answer waits up to 32 s for an ACK
  // that a corrupted request never sends).
  EXPECT_TRUE(WaitForLegsToEnd(45)) << OpenLegs() << " legs open\n" << answers;
  const std::string errors = StopServer();
  EXPECT_EQ(SanitizerReport(errors), "") << answers;
}


TEST_F(SipRobustnessE2E, APhoneThatRegisteredAndVanishedFailsItsCallsCleanly) {
  // the call's state machine and the script, to tell which of the two 10 s time-outs ended the call
  traces = {{"SrvPBXCtl", 6}, {"SrvScript", 4}};
  StartServer();
  // bob's SIPp ends once registered: his binding stays, but his phone answers nothing any more. A
  // socket that never answers keeps his contact's port, so that no other program that takes a free
  // port meanwhile answers in his place.
  Registered(kBob);
  const SipSocket vanished(registered["bob"]);
  ASSERT_EQ(vanished.Port(), registered["bob"]);
  auto alice = Registered(kAlice);
  // The INVITE to bob's contact is never answered; his leg gives up and the demo script ends the
  // call as one nobody answered. The phone's limit only bounds a server that never answers: the
  // give-up itself takes the INVITE's 32 s.
  EXPECT_EQ(alice->Run(Plays(kAlice, "uac_refused.xml", {{"callee", kBob.number}, {"rtpport", "4000"}}, {{"STATUS", "504"}}), 120), 0)
      << alice->Report() << Trace();
  bool invited = false;
  while (std::optional<std::string> datagram = vanished.Receive(0)) invited = invited || datagram->rfind("INVITE sip:", 0) == 0;
  EXPECT_TRUE(invited) << "the server never tried bob's contact\n" << Trace();
  ASSERT_TRUE(WaitForCdrLines(1, 60)) << Trace();
  const std::string record = CdrLines().at(0);
  EXPECT_NE(record.find("\"201\""), std::string::npos) << record;
  EXPECT_EQ(record.find("connected"), std::string::npos) << record;
  EXPECT_TRUE(WaitForLegsToEnd(60)) << OpenLegs() << " legs open\n" << Trace();
  EXPECT_TRUE(AnswersOptions());
  EXPECT_EQ(SanitizerReport(StopServer()), "");
}

// 800 new calls from one registered phone: 300 at 100 a second to bring the server to its working
// size (the pool grown, its threads' buffers and its caches filled), then 500 measured, sent as one
// burst (2,000 a second) against a thread pool of 8 workers and room for 16 calls in set-up: whatever
// the machine's pace, the burst arrives faster than calls end, so the server must refuse part of it.
// The calls go to a user who is not registered, so each one the server takes runs the routing script
// and ends at once. The leak checker at the server's exit finds memory lost; what the server has
// allocated once the calls and their transactions have ended finds memory held. The resident size
// cannot: the allocators keep freed memory for reuse (the sanitizer's never gives it back), so it grows
// with the first floods whether anything is held or not.
TEST_F(SipRobustnessE2E, AFloodOfNewCallsIsRefusedWhileThePoolIsFullAndLeavesNothingBehind) {
  constexpr int kWarmUp = 300, kMeasured = 500, kWarmUpPerSecond = 100, kBurstPerSecond = 2000;
  // Every answer of the flood is acknowledged; the server's transaction then lingers for T4 (5 s)
  // to absorb copies of the ACK.
  constexpr auto kTransactionsEnd = std::chrono::seconds(6);
  // A call that stayed behind (its leg, its state machine, its script host) holds several KiB: a
  // few hundred of them exceed this. The store's page cache, which grows with the calls it records,
  // stays far below it.
  constexpr long kHeldBound = 1 << 20;
  SetOption("MaxWorkerThreads", 8);
  SetOption("MaxCallsInSetup", 16);
  // Memory the sanitizer holds back from reuse (a quarantine of 256 MiB by default) would slow the
  // server down; a small one keeps use-after-free checks on.
  setenv("ASAN_OPTIONS", "quarantine_size_mb=8", 1);
  StartServer();
  unsetenv("ASAN_OPTIONS");
  Registered(kAlice);
  SipSocket phone(registered["alice"]);
  InviteFlood warmUp(phone, port, kAlice.name, "203", "w" + std::to_string(getpid()), kAlice.password);
  const InviteFlood::SResult first = warmUp.Run(kWarmUp, kWarmUpPerSecond, std::chrono::seconds(40));
  // The last ACK went when Run returned: the transactions end T4 after it, while the legs end.
  auto transactionsEnd = std::chrono::steady_clock::now() + kTransactionsEnd;
  EXPECT_EQ(first.unanswered, 0) << first.Describe();
  ASSERT_TRUE(WaitForLegsToEnd(60)) << OpenLegs() << " legs open";
  std::this_thread::sleep_until(transactionsEnd);
  const long heapBefore = LiveHeapBytes(server), residentBefore = RssKiB(server);
  ASSERT_GT(heapBefore, 0) << "gdb could not read the server's heap";

  InviteFlood flood(phone, port, kAlice.name, "203", "f" + std::to_string(getpid()), kAlice.password);
  const InviteFlood::SResult result = flood.Run(kMeasured, kBurstPerSecond, std::chrono::seconds(60));
  transactionsEnd = std::chrono::steady_clock::now() + kTransactionsEnd;
  EXPECT_EQ(result.unanswered, 0) << result.Describe();
  ASSERT_GT(result.finals.count(503), 0u) << result.Describe();
  // Refused at the door as they arrive ("SIPOverloadRetryAfter", 5 s), or by the endpoint while its
  // pool is full ("Server busy", 30 to 39 s): always with a time to come back.
  for (size_t i = 0; i < result.retryAfter.size(); ++i) {
    EXPECT_GE(result.retryAfter[i], 1);
    EXPECT_LT(result.retryAfter[i], 40);
    if (!result.retryComments[i].empty()) {
      EXPECT_EQ(result.retryComments[i], "(Server busy)");
    }
  }
  // The calls that were taken ended as calls to someone who is not there: none was answered.
  for (const auto& [code, n] : result.finals) EXPECT_GE(code, 400) << result.Describe();
  ASSERT_TRUE(WaitForLegsToEnd(60)) << OpenLegs() << " legs open";
  std::this_thread::sleep_until(transactionsEnd);
  long heapAfter = LiveHeapBytes(server);
  // On a loaded machine the server's timers run late and some transactions may still linger: what
  // is held for good is still there after another T4, what lingered is not.
  for (int wait = 0; wait < 3 && heapAfter - heapBefore >= kHeldBound; ++wait) {
    std::this_thread::sleep_for(kTransactionsEnd);
    heapAfter = LiveHeapBytes(server);
  }
  const long residentAfter = RssKiB(server);
  std::cout << "flood: " << result.Describe() << "; allocated " << heapBefore / 1024 << " KiB after the first " << kWarmUp
            << " calls, " << heapAfter / 1024 << " KiB after the other " << kMeasured << " (resident " << residentBefore / 1024
            << " MiB, then " << residentAfter / 1024 << " MiB)" << std::endl;
  EXPECT_LT(heapAfter - heapBefore, kHeldBound) << result.Describe();
  EXPECT_TRUE(AnswersOptions());
  EXPECT_EQ(SanitizerReport(StopServer()), "") << result.Describe();
}


// bob's phone dies in a call. alice hangs up; the server answers her and sends bob a BYE that nobody
// answers, so that its transaction times out after 64 x T1 = 32 s: this test runs for most of a
// minute. Then every leg has ended and the call is recorded as connected.
TEST_F(SipRobustnessE2E, APhoneKilledInACallLetsTheOtherHangUpAndTheCallIsRecorded) {
  StartServer();
  auto bob = Registered(kBob);
  auto alice = Registered(kAlice);
  RtpListener atAlice, atBob;
  bob->Start(Plays(kBob, "uas_answer.xml", {{"rtpport", std::to_string(atBob.Port())}}));
  alice->Start(Plays(kAlice, "uac_talk.xml", {{"callee", kBob.number}, {"rtpport", std::to_string(atAlice.Port())}},
                     {{"TALK_MS", "3000"}}));
  bool connected = false;
  for (int i = 0; i < 200 && !connected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    connected = bob->Messages().find("ACK sip:") != std::string::npos;
  }
  ASSERT_TRUE(connected) << bob->Report() << Trace();
  bob->Kill();
  const auto hungUp = std::chrono::steady_clock::now();
  EXPECT_EQ(alice->Wait(), 0) << alice->Report() << Trace();
  EXPECT_LT(std::chrono::steady_clock::now() - hungUp, std::chrono::seconds(10)) << "alice waited for the dead phone";

  ASSERT_TRUE(WaitForLegsToEnd(20)) << OpenLegs() << " legs open\n" << Trace();
  ASSERT_TRUE(WaitForCdrLines(1, 20)) << Trace();
  // bob's leg, the second the server made, ended with its BYE; the BYE's time-out comes back to
  // an endpoint that has no call for it any more.
  const std::string trace = Trace();
  const std::string added = "() Added call '";
  const size_t second = trace.find(added, trace.find(added) + 1);
  ASSERT_NE(second, std::string::npos) << trace;
  const std::string bobLeg = trace.substr(second + added.size(), trace.find('\'', second + added.size()) - second - added.size());
  EXPECT_NE(trace.find("SEND SIP BYE sip:bob@"), std::string::npos) << trace;
  EXPECT_TRUE(WaitForTrace("() No call object found for response messsage with Call-ID '" + bobLeg + "'", 45)) << Trace();

  const std::string record = CdrLines().at(0);
  EXPECT_NE(record.find("\"201\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"202\""), std::string::npos) << record;
  EXPECT_NE(record.find("connected"), std::string::npos) << record;
  EXPECT_TRUE(AnswersOptions());
  EXPECT_EQ(SanitizerReport(StopServer()), "");
}

// bob's phone played by the test: the server's INVITEs are taken with 100 Trying and held until the
// test answers them all; a CANCEL ends its INVITE with 487 as a phone's would.
class HoldingPhone {
public:
  HoldingPhone(int port, int serverPort) : socket_(port), serverPort_(serverPort) {}
  // Takes what arrives for `milliseconds`; a repeated INVITE gets its 100 again.
  void Serve(int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
      std::optional<std::string> message = socket_.Receive(20);
      if (!message) continue;
      std::lock_guard<std::mutex> guard(lock_);
      if (message->rfind("INVITE ", 0) == 0) {
        held_.emplace(Header(*message, "Call-ID"), *message);
        Answer(*message, "100 Trying");
      } else if (message->rfind("CANCEL ", 0) == 0) {
        Answer(*message, "200 OK");
        auto invite = held_.find(Header(*message, "Call-ID"));
        if (invite != held_.end()) Answer(invite->second, "487 Request Terminated");
      }
    }
  }
  void AnswerAll(const std::string& status) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [id, invite] : held_) Answer(invite, status);
  }
  size_t Held() {
    std::lock_guard<std::mutex> guard(lock_);
    return held_.size();
  }

private:
  void Answer(const std::string& invite, const std::string& status) {
    std::string to = Header(invite, "To");
    if (status.rfind("100 ", 0) != 0) to += ";tag=bob" + std::to_string(std::hash<std::string>{}(Header(invite, "Call-ID")) % 100000);
    socket_.Send("SIP/2.0 " + status + "\r\nVia: " + Header(invite, "Via") + "\r\nFrom: " + Header(invite, "From") +
                     "\r\nTo: " + to + "\r\nCall-ID: " + Header(invite, "Call-ID") + "\r\nCSeq: " + Header(invite, "CSeq") +
                     "\r\nContent-Length: 0\r\n\r\n",
                 serverPort_);
  }

  SipSocket socket_;
  int serverPort_;
  std::mutex lock_;
  std::map<std::string, std::string> held_;  // Call-ID -> the INVITE
};

// With room for three calls in set-up, a burst of 30 new calls to a phone that takes its time: three
// reach the phone, the others are refused at once with 503 and a Retry-After, nothing of theirs is
// made, and the three complete when the phone answers. A second burst is still coming in when the
// server is told to stop: it stops cleanly with no leg left.
class SipOverloadE2E : public SipRobustnessE2E {
public:
  SipOverloadE2E() { options.emplace_back("MaxCallsInSetup", 3); }
};

TEST_F(SipOverloadE2E, CallsBeyondTheLimitAreRefusedAtOnceWhileAdmittedOnesCompleteAndAStopUnderLoadLeavesNoLeg) {
  constexpr int kBurst = 30;
  StartServer();
  Registered(kBob);
  HoldingPhone bob(registered["bob"], port);
  Registered(kAlice);
  SipSocket alice(registered["alice"]);
  const long threadsBefore = ThreadsOf(server);

  InviteFlood::SResult result;
  std::thread calling([&] {
    InviteFlood flood(alice, port, kAlice.name, kBob.number, "o" + std::to_string(getpid()), kAlice.password);
    result = flood.Run(kBurst, 300, std::chrono::seconds(60));
  });
  long threadsMost = 0;
  for (int i = 0; i < 30; ++i) {
    bob.Serve(100);
    threadsMost = std::max(threadsMost, ThreadsOf(server));
  }
  const size_t admitted = bob.Held();
  bob.AnswerAll("486 Busy Here");
  for (int i = 0; i < 20; ++i) bob.Serve(100);
  calling.join();

  EXPECT_GE(admitted, 1u) << result.Describe();
  EXPECT_LE(admitted, 3u) << result.Describe();
  EXPECT_EQ(result.unanswered, 0) << result.Describe();
  const int refused = result.finals.count(503) ? result.finals.at(503) : 0;
  EXPECT_EQ(refused, kBurst - static_cast<int>(admitted)) << result.Describe();
  // Refused as soon as they arrive ("SIPOverloadRetryAfter", 5 s), or, when the door closed meanwhile,
  // by the endpoint ("Server busy", 30 to 39 s): always with a time to come back.
  ASSERT_EQ(result.retryAfter.size(), static_cast<size_t>(refused));
  for (int seconds : result.retryAfter) EXPECT_GE(seconds, 1);
  // The admitted calls end with the phone's answer, none with a time-out.
  EXPECT_EQ(result.finals.count(486) ? static_cast<size_t>(result.finals.at(486)) : 0u, admitted) << result.Describe();
  EXPECT_LE(threadsMost, threadsBefore + 40) << "threads before: " << threadsBefore;
  const std::string trace = Trace();
  EXPECT_EQ(CountOf(trace, "() Added call '"), 2 * admitted) << "a leg for the caller and one for the phone of each";
  ASSERT_TRUE(WaitForLegsToEnd(60)) << OpenLegs() << " legs open";

  // The stop while a burst comes in and three calls wait for the phone.
  std::thread stopping([&] {
    InviteFlood flood(alice, port, kAlice.name, kBob.number, "s" + std::to_string(getpid()), kAlice.password);
    flood.Run(200, 200, std::chrono::seconds(3));
  });
  for (int i = 0; i < 10; ++i) bob.Serve(100);
  EXPECT_GT(bob.Held(), admitted) << "the places of the first calls were given back";
  std::thread phone([&] { bob.Serve(8000); });
  const auto stopAt = std::chrono::steady_clock::now();
  kill(server, SIGTERM);
  const int code = WaitExit(server, std::chrono::seconds(20));
  const auto took = std::chrono::steady_clock::now() - stopAt;
  server = -1;
  stopping.join();
  phone.join();
  EXPECT_EQ(code, 0) << "stopped within 20 s";
  std::cout << "burst: " << result.Describe() << "; " << admitted << " admitted; threads " << threadsBefore << ", at most "
            << threadsMost << "; stopped under load in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << std::endl;
  EXPECT_EQ(Trace().find("call legs still alive"), std::string::npos);
  EXPECT_EQ(SanitizerReport(ReadFile(home / "stderr.txt")), "");
}

}  // namespace
