#include "velklib/WatchDog.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "ThreadTestSupport.h"
#include "velklib/NamedPipe.h"
#include "velklib/WatchDogFSM.h"

using namespace Tools;
using namespace ThreadTest;

namespace {

TestProcess* g_process = nullptr;

class ProcessEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    // One value for every test: test cases of this program may run at the same time on one
    // settings folder.
    SetMachineNumber("Options", "WatchDogAckTimeout", 1000);
    g_process = new TestProcess();
  }
  void TearDown() override {
    delete g_process;
    g_process = nullptr;
  }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);

// The service end of the two pipes, played by the test: it accepts one client and reads and writes
// single messages.
class FakeService {
public:
  explicit FakeService(const std::wstring& base) : base(base) {
    in = Plat::ListenPipe(base + L"PipeIn");
    out = Plat::ListenPipe(base + L"PipeOut");
  }
  ~FakeService() {
    DropClient();
    for (int fd : {in, out})
      if (fd >= 0) ::close(fd);
    ::unlink(Plat::PipePath(base + L"PipeIn").c_str());
    ::unlink(Plat::PipePath(base + L"PipeOut").c_str());
  }
  bool Listening() const { return in >= 0 && out >= 0; }

  bool Accept() {
    clientIn = AcceptOne(in);
    clientOut = AcceptOne(out);
    return clientIn >= 0 && clientOut >= 0;
  }
  // The next message of the client, or "<none>" after the limit.
  std::wstring Receive(int milliseconds = 20000) {
    pollfd entry{clientIn, POLLIN, 0};
    if (::poll(&entry, 1, milliseconds) != 1) return L"<none>";
    unsigned char buffer[600];
    bool truncated = false;
    long length = Plat::ReceivePipeMessage(clientIn, buffer, sizeof buffer, truncated, MSG_DONTWAIT);
    if (length == 0) return L"<closed>";
    if (length < 0) return L"<none>";
    std::wstring text;
    if (Plat::DecodePipeMessage(buffer, static_cast<size_t>(length), truncated, text) != Plat::PipeMessageProblem::None)
      return L"<bad>";
    return text;
  }
  bool Send(const std::wstring& text) {
    std::string bytes;
    return Plat::EncodePipeMessage(text, bytes) && SendRaw(bytes);
  }
  bool SendRaw(const std::string& bytes) { return Plat::SendPipeMessage(clientOut, bytes); }
  void DropClient() {
    for (int* fd : {&clientIn, &clientOut})
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
  }

private:
  static int AcceptOne(int listener) {
    if (listener < 0) return -1;
    pollfd entry{listener, POLLIN, 0};
    if (::poll(&entry, 1, 20000) != 1) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }

  std::wstring base;
  int in = -1;
  int out = -1;
  int clientIn = -1;
  int clientOut = -1;
};

const std::wstring kPid = std::to_wstring(::getpid());

class WatchDogTest : public ::testing::Test {
protected:
  void SetUp() override {
    level = TraceGetModuleLevel(WatchDogTraceModule());
    TraceSetModuleLevel(TraceInfo3, WatchDogTraceModule());
    capture.Attach();
    base = ToWideString("WdTest" + std::to_string(::getpid()) + "_");
    service = std::make_unique<FakeService>(base);
    ASSERT_TRUE(service->Listening());
  }
  void TearDown() override {
    if (client && client->GetFSMState() == WatchDogClientIdle) Unregister();
    auto gone = std::async(std::launch::async, [doomed = client] { delete doomed; });
    client = nullptr;
    Await(gone, "deleting the link");
    service.reset();
    capture.Detach();
    TraceSetModuleLevel(level, WatchDogTraceModule());
  }

  // Connects and registers as client 17.
  void Register(const std::wstring& name = L"TarvoSrv") {
    if (!client) client = new SWatchDog();
    auto result = std::async(std::launch::async, [&] { return client->Connect(base, name); });
    ASSERT_TRUE(service->Accept());
    ASSERT_EQ(service->Receive(), L"0:RCL:" + (name.empty() ? std::wstring(L"<unknown>") : name) + L":" + kPid + L":0");
    ASSERT_TRUE(service->Send(L"0:OK:RCL:17:0"));
    ASSERT_EQ(Await(result, "Connect"), 0);
    ASSERT_EQ(client->GetClientId(), 17);
    // The caller wakes before the machine has taken its new state.
    ASSERT_TRUE(WaitUntil([&] { return client->GetFSMState() == WatchDogClientIdle; }));
  }

  // Disconnects with the service's consent.
  void Unregister() {
    auto bye = Request([&] { return client->Disconnect(); });
    EXPECT_EQ(service->Receive(), L"17:DCL:" + kPid + L":0:0");
    EXPECT_TRUE(service->Send(L"17:OK:DCL:17:0"));
    EXPECT_EQ(Await(bye, "Disconnect"), 0);
  }

  // Runs a request on another thread; the test answers as the service meanwhile.
  std::future<int> Request(std::function<int()> call) { return std::async(std::launch::async, std::move(call)); }
  // A request that needs no answer from the test, bounded all the same.
  int Call(std::function<int()> call, const char* what) {
    auto result = Request(std::move(call));
    return Await(result, what);
  }

  // Every wait of these tests has a limit: a link that hangs fails the test naming the wait, with
  // the link's trace, instead of holding the program until the runner kills it.
  template <class T>
  T Await(std::future<T>& future, const char* what) {
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << what << " did not end within 30 s; trace:\n" << capture.Text();
      // The future would wait for the hung call when it goes: end here, the failure printed.
      std::fflush(nullptr);
      std::_Exit(EXIT_FAILURE);
    }
    return future.get();
  }

  TraceCapture capture;
  int level = 0;
  std::wstring base;
  std::unique_ptr<FakeService> service;
  SWatchDog* client = nullptr;
};

TEST_F(WatchDogTest, NothingWorksWithoutTheService) {
  client = new SWatchDog();
  EXPECT_EQ(client->Connect(L"NoSuchWatchDog", L"Srv"), 2);
  EXPECT_TRUE(capture.Contains("() connecting to outbound pipe failed")) << capture.Text();
  EXPECT_EQ(client->RegisterMutex(L"Mx", 1000, L""), 7);
  EXPECT_EQ(client->RegisterMutex(L"Mx", 0, L""), 1);
  EXPECT_EQ(client->RegisterMutex(L"Mx", -5, L""), 1);
  EXPECT_EQ(client->SetAutomaticTimeout(), 7);
  EXPECT_EQ(client->Disconnect(), 7);
  // A name that cannot travel as one field is refused before anything is opened.
  EXPECT_EQ(client->Connect(base, L"a:b"), 1);
}

TEST_F(WatchDogTest, RegistersAnnouncesMutexesAnswersChecksAndUnregisters) {
  Register(L"");  // an empty name registers as "<unknown>"
  EXPECT_EQ(client->Connect(base, L"again"), 9);

  auto first = Request([&] { return client->RegisterMutex(L"WdTestGatekeeper", 90000, L""); });
  EXPECT_EQ(service->Receive(), L"17:ADD:91000:90000:<unknown>");
  ASSERT_TRUE(service->Send(L"17:OK:ADD:2:0"));
  EXPECT_EQ(Await(first, "RegisterMutex"), 0);
  EXPECT_EQ(client->GetObjectId(), 2);
  EXPECT_EQ(client->GetAnswerTimeout(), 91000);

  EXPECT_EQ(client->RegisterMutex(L"WdTestGatekeeper", 1000, L""), 5);
  EXPECT_TRUE(capture.Contains("() mutex WdTestGatekeeper already regeistered"));

  // An acknowledgement naming another object still succeeds and keeps the stored id.
  auto second = Request([&] { return client->RegisterMutex(L"WdTestScripts", 30000, L"scripts"); });
  EXPECT_EQ(service->Receive(), L"17:CHG:2:91000:90000");
  ASSERT_TRUE(service->Send(L"17:OK:CHG:3:0"));
  EXPECT_EQ(Await(second, "RegisterMutex"), 0);
  EXPECT_EQ(client->GetObjectId(), 2);

  // Checks: a foreign client id is dropped, a foreign object refused, free mutexes answer 1.
  ASSERT_TRUE(service->Send(L"3:CHK:4:0:0"));
  ASSERT_TRUE(service->Send(L"17:CHK:4:0:0"));
  EXPECT_EQ(service->Receive(), L"17:ERR:CHK:4:5");
  EXPECT_TRUE(capture.Contains("() wrong message ID: 3, expected: 17")) << capture.Text();
  ASSERT_TRUE(service->Send(L"17::CHK:2:0:0"));
  EXPECT_EQ(service->Receive(), L"17:OK:CHK:2:1");
  EXPECT_TRUE(capture.Contains("() checking mutex <WdTestGatekeeper>, timeout 90000"));
  EXPECT_TRUE(capture.Contains("() mutex <WdTestScripts> OK"));

  auto bye = Request([&] { return client->Disconnect(); });
  EXPECT_EQ(service->Receive(), L"17:DCL:" + kPid + L":0:0");
  ASSERT_TRUE(service->Send(L"17:OK:DCL:17:0"));
  EXPECT_EQ(Await(bye, "Disconnect"), 0);
  EXPECT_EQ(client->GetClientId(), 0);
  EXPECT_EQ(client->GetFSMState(), -1);
  EXPECT_EQ(client->GetMutexCount(), 0u);
  EXPECT_EQ(service->Receive(), L"<closed>");
  EXPECT_EQ(client->Disconnect(), 7);
}

TEST_F(WatchDogTest, HeldMutexAnswersZeroAfterItsTimeout) {
  Register();
  auto added = Request([&] { return client->RegisterMutex(L"WdTestHeld", 200, L""); });
  EXPECT_EQ(service->Receive(), L"17:ADD:1200:200:TarvoSrv");
  ASSERT_TRUE(service->Send(L"17:OK:ADD:1:0"));
  ASSERT_EQ(Await(added, "RegisterMutex"), 0);

  // A hung component: another thread holds the named mutex.
  Latch release;
  std::promise<void> holding;
  std::thread component([&] {
    SMutex mutex("WdTestHeld");
    mutex.Wait();
    holding.set_value();
    release.Wait();
    mutex.Signal();
  });
  auto held = holding.get_future();
  Await(held, "taking the component's mutex");
  ASSERT_TRUE(service->Send(L"17:CHK:1:0:0"));
  EXPECT_EQ(service->Receive(), L"17:OK:CHK:1:0");
  EXPECT_TRUE(capture.Contains("() wait on mutex <WdTestHeld> failed!")) << capture.Text();
  release.Open();
  component.join();

  ASSERT_TRUE(service->Send(L"17:CHK:1:0:0"));
  EXPECT_EQ(service->Receive(), L"17:OK:CHK:1:1");
}

TEST_F(WatchDogTest, RefusedOrUnansweredRegistrationClosesTheLink) {
  client = new SWatchDog();
  auto refused = Request([&] { return client->Connect(base, L"Srv"); });
  ASSERT_TRUE(service->Accept());
  EXPECT_EQ(service->Receive(), L"0:RCL:Srv:" + kPid + L":0");
  ASSERT_TRUE(service->Send(L"0:ERR:RCL:0:3"));
  EXPECT_EQ(Await(refused, "Connect"), 1);
  EXPECT_TRUE(capture.Contains("() server returned error on register request"));
  EXPECT_EQ(service->Receive(), L"<closed>");
  EXPECT_EQ(client->GetFSMState(), -1);
  service->DropClient();

  // The same object connects again afterwards.
  Register();
  Unregister();
  delete client;
  client = nullptr;
  service->DropClient();

  client = new SWatchDog();
  auto unanswered = Request([&] { return client->Connect(base, L"Srv"); });
  ASSERT_TRUE(service->Accept());
  EXPECT_EQ(service->Receive(), L"0:RCL:Srv:" + kPid + L":0");
  EXPECT_EQ(Await(unanswered, "Connect"), 10);
  EXPECT_EQ(service->Receive(), L"<closed>");
}

TEST_F(WatchDogTest, RefusedUnregistrationKeepsTheMutexesListed) {
  Register();
  auto added = Request([&] { return client->RegisterMutex(L"WdTestKept", 1000, L""); });
  EXPECT_EQ(service->Receive(), L"17:ADD:2000:1000:TarvoSrv");
  ASSERT_TRUE(service->Send(L"17:OK:ADD:1:0"));
  ASSERT_EQ(Await(added, "RegisterMutex"), 0);
  auto refused = Request([&] { return client->Disconnect(); });
  EXPECT_EQ(service->Receive(), L"17:DCL:" + kPid + L":0:0");
  ASSERT_TRUE(service->Send(L"17:ERR:DCL:17:6"));
  EXPECT_EQ(Await(refused, "Disconnect"), 1);
  EXPECT_EQ(client->GetFSMState(), -1);
  EXPECT_EQ(client->GetMutexCount(), 1u);
  EXPECT_EQ(service->Receive(), L"<closed>");
}

TEST_F(WatchDogTest, BadMessagesFromTheServiceAreTracedAndDropped) {
  Register();
  ASSERT_TRUE(service->SendRaw(std::string(500, 'A')));           // no terminator
  ASSERT_TRUE(service->SendRaw(std::string(700, '\0')));          // longer than a message
  ASSERT_TRUE(service->SendRaw(std::string("\x01\xDC\x00", 3)));  // garbage
  ASSERT_TRUE(service->Send(L"17:CHK:9:0"));
  ASSERT_TRUE(service->Send(L"17:CHK:9:0:0:0"));
  ASSERT_TRUE(service->Send(L"17:FOO:1:0:0"));
  ASSERT_TRUE(service->Send(L"17:OK:XYZ:1:0"));
  ASSERT_TRUE(service->Send(L"17:ERR:XYZ:1:0"));
  ASSERT_TRUE(service->Send(L"x:CHK:1:0:0"));
  ASSERT_TRUE(service->Send(L"17:OK:RCL:many:0"));
  // The link still answers afterwards.
  ASSERT_TRUE(service->Send(L"17:CHK:0:0:0"));
  EXPECT_EQ(service->Receive(), L"17:OK:CHK:0:1");
  EXPECT_EQ(capture.Count("() message refused: "), 3u) << capture.Text();
  EXPECT_EQ(capture.Count("() wrong message size "), 2u);
  EXPECT_TRUE(capture.Contains("() got unknown message from server: 17:FOO:1:0:0"));
  EXPECT_TRUE(capture.Contains("() got unknown OK message from server: 17:OK:XYZ:1:0"));
  EXPECT_TRUE(capture.Contains("() got unknown ERR message from server: 17:ERR:XYZ:1:0"));
  EXPECT_EQ(capture.Count("() malformed message from server: "), 2u);
  EXPECT_EQ(client->GetClientId(), 17);
}

TEST_F(WatchDogTest, LostServiceIsNoticedAndLaterRequestsRunOut) {
  Register();
  service->DropClient();
  ASSERT_TRUE(WaitUntil([&] { return !client->IsRunning(); }));
  EXPECT_TRUE(capture.Contains("() error reading from pipe")) << capture.Text();
  EXPECT_EQ(Call([&] { return client->RegisterMutex(L"WdTestLate", 1000, L""); }, "RegisterMutex"), 10);
  EXPECT_EQ(client->GetFSMState(), WatchDogClientIdle);
  EXPECT_EQ(Call([&] { return client->Disconnect(); }, "Disconnect"), 10);
}

TEST_F(WatchDogTest, RequestsAndChecksThatMeetAreBothServed) {
  Register();
  // The service checks before it acknowledges the object: the check is answered all the same.
  auto added = Request([&] { return client->RegisterMutex(L"WdTestBusy", 60000, L""); });
  EXPECT_EQ(service->Receive(), L"17:ADD:61000:60000:TarvoSrv");
  ASSERT_TRUE(service->Send(L"17:CHK:0:0:0"));
  ASSERT_TRUE(capture.WaitFor(" waits for the end of "));
  ASSERT_TRUE(service->Send(L"17:OK:ADD:1:0"));
  EXPECT_EQ(Await(added, "RegisterMutex"), 0);
  EXPECT_EQ(service->Receive(), L"17:ERR:CHK:0:5");  // asked before the object existed

  Latch release;
  std::promise<void> holding;
  std::thread component([&] {
    SMutex mutex("WdTestBusy");
    mutex.Wait();
    holding.set_value();
    release.Wait();
    mutex.Signal();
  });
  auto held = holding.get_future();
  Await(held, "taking the component's mutex");
  ASSERT_TRUE(service->Send(L"17:CHK:1:0:0"));
  ASSERT_TRUE(WaitUntil([&] { return client->GetFSMState() == WatchDogClientChecking; }));
  // A second check while one runs is not answered twice.
  ASSERT_TRUE(service->Send(L"17:CHK:1:0:0"));
  ASSERT_TRUE(capture.WaitFor("Event " + SWatchDogFSM::GetEventName(WatchDogClientCheck) + " in State " +
                              SWatchDogFSM::GetStateName(WatchDogClientChecking)));

  // A request waits for the check's end: here the check outlasts the request's bound.
  EXPECT_EQ(Call([&] { return client->RegisterMutex(L"WdTestOther", 100, L""); }, "RegisterMutex"), 10);
  release.Open();
  component.join();
  EXPECT_EQ(service->Receive(), L"17:OK:CHK:1:1");
  EXPECT_EQ(service->Receive(), L"17:CHG:1:61000:60000");  // written once the check was over
  ASSERT_TRUE(service->Send(L"17:OK:CHG:1:0"));
  ASSERT_TRUE(WaitUntil([&] { return client->GetFSMState() == WatchDogClientIdle; }));
  EXPECT_EQ(service->Receive(300), L"<none>");

  // A short check: the request that met it is served within its bound.
  std::promise<void> holdingAgain;
  Latch releaseAgain;
  std::thread again([&] {
    SMutex mutex("WdTestBusy");
    mutex.Wait();
    holdingAgain.set_value();
    releaseAgain.Wait();
    mutex.Signal();
  });
  auto heldAgain = holdingAgain.get_future();
  Await(heldAgain, "taking the component's mutex");
  ASSERT_TRUE(service->Send(L"17:CHK:1:0:0"));
  ASSERT_TRUE(WaitUntil([&] { return client->GetFSMState() == WatchDogClientChecking; }));
  capture.Clear();
  auto third = Request([&] { return client->RegisterMutex(L"WdTestThird", 100, L""); });
  ASSERT_TRUE(capture.WaitFor(" waits for the end of "));
  releaseAgain.Open();
  again.join();
  EXPECT_EQ(service->Receive(), L"17:OK:CHK:1:1");
  EXPECT_EQ(service->Receive(), L"17:CHG:1:61000:60000");
  ASSERT_TRUE(service->Send(L"17:OK:CHG:1:0"));
  EXPECT_EQ(Await(third, "RegisterMutex"), 0);
}

TEST_F(WatchDogTest, DeletingTheLinkDuringACheckGivesTheCheckUp) {
  Register();
  auto added = Request([&] { return client->RegisterMutex(L"WdTestStuck", 60000, L""); });
  EXPECT_EQ(service->Receive(), L"17:ADD:61000:60000:TarvoSrv");
  ASSERT_TRUE(service->Send(L"17:OK:ADD:1:0"));
  ASSERT_EQ(Await(added, "RegisterMutex"), 0);

  SMutex mutex("WdTestStuck");
  mutex.Wait();
  ASSERT_TRUE(service->Send(L"17:CHK:1:0:0"));
  ASSERT_TRUE(WaitUntil([&] { return client->GetFSMState() == WatchDogClientChecking; }));
  auto gone = std::async(std::launch::async, [&] {
    delete client;
    client = nullptr;
  });
  Await(gone, "deleting the link during a check");  // well before the mutex's 60 s
  mutex.Signal();
  // The state machine was busy with the check: the unregistration was never written.
  EXPECT_EQ(service->Receive(), L"<closed>");
}

}  // namespace
