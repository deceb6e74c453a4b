#include "watchdogd/Service.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "ThreadTestSupport.h"
#include "WatchDogPeer.h"

using namespace WatchDogD;
using namespace WatchDogTest;
using ThreadTest::TraceCapture;

namespace {

ThreadTest::TestProcess* g_process = nullptr;

const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(g_process));

const std::wstring kPid = std::to_wstring(::getpid());

// The service on a thread of the test, in log-only mode unless a test says otherwise.
class ServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    capture.Attach();
    options.baseName = Tools::ToWideString("WdSvc" + std::to_string(::getpid()) + "_");
    options.logOnly = true;
    options.traceLevel = Tools::TraceInfo3;
  }
  void TearDown() override {
    if (service) {
      service->Stop();
      if (runner.joinable()) runner.join();
      service.reset();
    }
    capture.Detach();
  }
  void Start() {
    service = std::make_unique<SService>(options);
    std::string error;
    ASSERT_TRUE(service->Open(error)) << error;
    runner = std::thread([this] { service->Run(); });
  }
  // A registered peer with one watched object: the answer time-out and its own check interval.
  std::unique_ptr<RawPeer> Watched(int answerTimeout, int interval, int& clientId) {
    auto peer = std::make_unique<RawPeer>(options.baseName);
    EXPECT_TRUE(peer->Connected());
    clientId = peer->Register(L"Peer");
    EXPECT_GT(clientId, 0);
    const std::wstring id = std::to_wstring(clientId);
    EXPECT_TRUE(peer->Send(id + L":ADD:" + std::to_wstring(answerTimeout) + L":" + std::to_wstring(interval) + L":Peer"));
    EXPECT_EQ(peer->Receive(), id + L":OK:ADD:1:0");
    return peer;
  }

  TraceCapture capture;
  SServiceOptions options;
  std::unique_ptr<SService> service;
  std::thread runner;
};

TEST_F(ServiceTest, RegistersChecksAndUnregistersAClient) {
  options.checkInterval = 30;  // replaces the client's hour
  Start();
  RawPeer peer(options.baseName);
  ASSERT_TRUE(peer.Connected());
  ASSERT_TRUE(peer.Send(L"0:RCL:TarvoSrv:" + kPid + L":0"));
  EXPECT_EQ(peer.Receive(), L"0:OK:RCL:1:0");
  ASSERT_TRUE(peer.Send(L"1:ADD:5000:3600000:TarvoSrv"));
  EXPECT_EQ(peer.Receive(), L"1:OK:ADD:1:0");
  auto clients = service->GetClients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].name, L"TarvoSrv");
  EXPECT_EQ(clients[0].pid, ::getpid());
  EXPECT_EQ(clients[0].objects, std::vector<int>{1});

  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(peer.Receive(), L"1:CHK:1:0:0");
    ASSERT_TRUE(peer.Send(L"1:OK:CHK:1:1"));
  }
  ASSERT_TRUE(peer.Send(L"1:CHG:1:6000:120000"));
  // A check may cross the change; the answer to the change comes all the same.
  std::wstring answer = peer.Receive();
  if (answer == L"1:CHK:1:0:0") {
    ASSERT_TRUE(peer.Send(L"1:OK:CHK:1:1"));
    answer = peer.Receive();
  }
  EXPECT_EQ(answer, L"1:OK:CHG:1:0");
  ASSERT_TRUE(peer.Send(L"1:DEL:1:0:0"));
  for (answer = peer.Receive(); answer == L"1:CHK:1:0:0"; answer = peer.Receive()) {
    ASSERT_TRUE(peer.Send(L"1:OK:CHK:1:1"));
  }
  EXPECT_EQ(answer, L"1:OK:DEL:1:0");
  ASSERT_TRUE(peer.Send(L"1:DCL:" + kPid + L":0:0"));
  EXPECT_EQ(peer.Receive(), L"1:OK:DCL:1:0");
  EXPECT_TRUE(service->GetClients().empty());
  EXPECT_EQ(service->GetDeadCount(), 0);

  // The same connections may register again and get a new id.
  EXPECT_EQ(peer.Register(L"TarvoSrv"), 2);
}

TEST_F(ServiceTest, CheckIntervalSettingDecidesWhichIntervalCounts) {
  struct Case {
    int setting;
    int clientInterval;
    bool checked;
  };
  const Case cases[] = {{0, 20, true}, {0, 0, false}, {-1, 20, false}, {20, 0, true}};
  for (const Case& c : cases) {
    options.checkInterval = c.setting;
    Start();
    int id = 0;
    auto peer = Watched(5000, c.clientInterval, id);
    // Without checks nothing arrives within many intervals.
    EXPECT_EQ(peer->Receive(c.checked ? 20000 : 300), c.checked ? L"1:CHK:1:0:0" : L"<none>")
        << c.setting << " " << c.clientInterval;
    peer.reset();
    service->Stop();
    runner.join();
    service.reset();
  }
}

TEST_F(ServiceTest, UnansweredOrFailedCheckMakesTheClientDead) {
  struct Case {
    const wchar_t* answer;  // null: none
    int answerTimeout;
    const char* reason;
  };
  const Case cases[] = {{nullptr, 100, "is dead: check of object 1 not answered within 100 ms"},
                        {L":OK:CHK:1:0", 20000, "is dead: check of object 1 answered 0"},
                        {L":OK:CHK:1:7", 20000, "is dead: check of object 1 answered 7"}};
  options.checkInterval = 20;
  Start();
  int dead = 0;
  for (const Case& c : cases) {
    int id = 0;
    auto peer = Watched(c.answerTimeout, 0, id);
    const std::wstring head = std::to_wstring(id);
    EXPECT_EQ(peer->Receive(), head + L":CHK:1:0:0");
    if (c.answer) {
      ASSERT_TRUE(peer->Send(head + c.answer));
    }
    // The dead client is unregistered and its connections closed.
    EXPECT_EQ(peer->Receive(), L"<closed>");
    EXPECT_TRUE(capture.WaitFor(c.reason)) << capture.Text();
    EXPECT_EQ(service->GetDeadCount(), ++dead);
    EXPECT_TRUE(service->GetClients().empty());
  }
  EXPECT_EQ(capture.Count("() log-only mode: pid " + std::to_string(::getpid()) + " not signalled"), 3u);
}

TEST_F(ServiceTest, BadInputIsTracedAndRefused) {
  options.checkInterval = -1;
  Start();
  RawPeer peer(options.baseName);
  ASSERT_TRUE(peer.Connected());

  // Before registration nothing but a registration counts.
  ASSERT_TRUE(peer.Send(L"1:ADD:1000:1000:x"));
  ASSERT_TRUE(peer.Send(L"0:RCL:Srv:1:0"));                // claims another process
  EXPECT_EQ(peer.Receive(), L"0:ERR:RCL:0:6");
  ASSERT_TRUE(peer.Send(L"5:RCL:Srv:" + kPid + L":0"));    // names an id
  EXPECT_EQ(peer.Receive(), L"0:ERR:RCL:0:3");
  ASSERT_TRUE(peer.Send(L"0:RCL:Srv:pid:0"));
  EXPECT_EQ(peer.Receive(), L"0:ERR:RCL:0:3");
  const int id = peer.Register(L"Srv");
  ASSERT_EQ(id, 1);

  struct Case {
    const char* what;
    std::string bytes;         // sent as they are when `text` is empty
    const wchar_t* text;
    const wchar_t* answer;     // null: none
    const char* trace;
  };
  const Case cases[] = {
      {"garbage", std::string("\x01\x02\x03", 3), nullptr, nullptr, "no terminating NUL, 3 bytes"},
      {"500 bytes without NUL", std::string(500, 'A'), nullptr, nullptr, "no terminating NUL, 500 bytes"},
      {"longer than a message", std::string(800, '\0'), nullptr, nullptr, "longer than 500 bytes"},
      {"lone surrogate", std::string("\x00\xDC\x00\x00", 4), nullptr, nullptr, "no UTF-16 text"},
      {"four fields", "", L"1:ADD:1000:1000", nullptr, "refused: 4 fields"},
      {"unknown command", "", L"1:FOO:0:0:0", nullptr, "() unknown command from client 1 refused"},
      {"foreign client id", "", L"7:ADD:1000:1000:x", L"1:ERR:ADD:0:4", "message with client id 7"},
      {"second registration", "", L"0:RCL:Srv:0:0", L"0:ERR:RCL:0:2", "() second registration"},
      {"bad time-out", "", L"1:ADD:0:1000:x", L"1:ERR:ADD:0:3", "object of client 1 refused"},
      {"bad interval", "", L"1:ADD:10:x:x", L"1:ERR:ADD:0:3", "interval <x>"},
      {"change of an unknown object", "", L"1:CHG:9:10:10", L"1:ERR:CHG:9:5", "change of unknown object 9"},
      {"deletion of an unknown object", "", L"1:DEL:9:0:0", L"1:ERR:DEL:9:5", "deletion of unknown object <9>"},
      {"unregistration of another pid", "", L"1:DCL:1:0:0", L"1:ERR:DCL:1:6", "unregistration of client 1 refused"},
      {"answer without check", "", L"1:OK:CHK:1:1", nullptr, "which is not being checked"},
      {"unknown answer", "", L"1:OK:RCL:1:1", nullptr, "() unknown answer of client 1"},
  };
  for (const Case& c : cases) {
    capture.Clear();
    if (c.text) {
      ASSERT_TRUE(peer.Send(c.text)) << c.what;
    } else {
      ASSERT_TRUE(peer.SendRaw(c.bytes)) << c.what;
    }
    if (c.answer) {
      EXPECT_EQ(peer.Receive(), c.answer) << c.what;
    }
    EXPECT_TRUE(capture.WaitFor(c.trace)) << c.what << "\n" << capture.Text();
  }
  // Still serving.
  ASSERT_TRUE(peer.Send(L"1:ADD:1000:1000:Srv"));
  EXPECT_EQ(peer.Receive(), L"1:OK:ADD:1:0");
  EXPECT_EQ(service->GetDeadCount(), 0);
}

TEST_F(ServiceTest, ClientThatVanishesMidCheckIsUnregistered) {
  options.checkInterval = 20;
  Start();
  int id = 0;
  auto peer = Watched(60000, 0, id);
  EXPECT_EQ(peer->Receive(), L"1:CHK:1:0:0");
  peer.reset();
  EXPECT_TRUE(capture.WaitFor("() client 1 Peer (pid " + std::to_string(::getpid()) +
                              ") closed its connection during a check, unregistered"))
      << capture.Text();
  EXPECT_TRUE(Eventually([&] { return service->GetClients().empty(); }));
  EXPECT_EQ(service->GetDeadCount(), 0);
}

TEST_F(ServiceTest, OnlyTheServerUserIsServed) {
  options.serverUser = ::geteuid() + 1;
  Start();
  RawPeer peer(options.baseName);
  ASSERT_TRUE(peer.Connected());  // accepted by the kernel, then closed by the service
  EXPECT_EQ(peer.Receive(), L"<closed>");
  EXPECT_TRUE(capture.WaitFor("refused: only uid " + std::to_string(::geteuid() + 1) + " is served"));
}

TEST_F(ServiceTest, SecondServiceOnTheSameNamesDoesNotStart) {
  Start();
  SService second(options);
  std::string error;
  EXPECT_FALSE(second.Open(error));
  EXPECT_NE(error.find("another watchdog service serves it"), std::string::npos) << error;
  // The first one still serves.
  RawPeer peer(options.baseName);
  EXPECT_EQ(peer.Register(L"Srv"), 1);
}

TEST(ServiceOptions, CommandLineOverridesTheSettings) {
  struct Case {
    std::vector<std::string> args;
    int result;
  };
  SServiceOptions options;
  std::ostringstream out, err;
  std::vector<std::string> args{"tarvo-watchdogd", "--log-only", "-c", "250", "--base-name=Other",
                                "--server-user", "0", "-t", "6"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  EXPECT_EQ(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), options, out, err), 0) << err.str();
  EXPECT_TRUE(options.logOnly);
  EXPECT_EQ(options.checkInterval, 250);
  EXPECT_EQ(options.baseName, L"Other");
  EXPECT_EQ(options.serverUser, 0u);
  EXPECT_EQ(options.traceLevel, 6);

  const Case cases[] = {{{"tarvo-watchdogd", "--help"}, 1},
                        {{"tarvo-watchdogd", "-c", "soon"}, 2},
                        {{"tarvo-watchdogd", "--base-name=../x"}, 2},
                        {{"tarvo-watchdogd", "--server-user", "no-such-user-here"}, 2},
                        {{"tarvo-watchdogd", "--bogus"}, 2},
                        {{"tarvo-watchdogd", "-c"}, 2},
                        {{"tarvo-watchdogd", "extra"}, 2}};
  for (const Case& c : cases) {
    std::vector<std::string> copy = c.args;
    std::vector<char*> v;
    for (auto& a : copy) v.push_back(a.data());
    SServiceOptions o;
    std::ostringstream o1, o2;
    EXPECT_EQ(ParseCommandLine(static_cast<int>(v.size()), v.data(), o, o1, o2), c.result) << c.args.back();
  }
}

}  // namespace
