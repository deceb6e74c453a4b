// The server's watchdog link and an independent peer against the real tarvo-watchdogd.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ThreadTestSupport.h"
#include "WatchDogPeer.h"
#include "velklib/Lock.h"
#include "velklib/WatchDog.h"
#include "velklib/WatchDogFSM.h"

using namespace Tools;
using namespace WatchDogTest;
using ThreadTest::TraceCapture;

namespace {

ThreadTest::TestProcess* g_process = nullptr;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(
    g_process, [] { ThreadTest::SetMachineNumber("Options", "WatchDogAckTimeout", 2000); }));

class LinkTest : public ::testing::Test {
protected:
  void SetUp() override {
    levels[0] = TraceGetModuleLevel(WatchDogTraceModule());
    levels[1] = TraceGetModuleLevel(VelkLib());
    TraceSetModuleLevel(TraceInfo3, WatchDogTraceModule());
    TraceSetModuleLevel(TraceInfo, VelkLib());
    capture.Attach();
    base = "WdLink" + std::to_string(::getpid()) + "_";
    folder = TestFolder(base);
  }
  void TearDown() override {
    delete link;
    link = nullptr;
    if (service) {
      int status = service->Stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << service->Log();
    }
    capture.Detach();
    if (!HasFailure()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
    TraceSetModuleLevel(levels[0], WatchDogTraceModule());
    TraceSetModuleLevel(levels[1], VelkLib());
  }
  static unsigned VelkLib() { return TraceRegisterModule("VelkLib   ", TraceError); }

  void StartService(int checkInterval, bool logOnly) {
    service = std::make_unique<ServiceProcess>(
        folder, ServiceSettings(base, static_cast<unsigned>(checkInterval), logOnly));
    ASSERT_TRUE(service->Started()) << ServiceProcess::Program();
    ASSERT_TRUE(service->WaitReady()) << service->Log();
  }

  // Runs a python3 script with the socket paths as arguments; its standard output.
  std::string RunPeer(const std::string& script, int* status = nullptr) {
    const std::string file = folder + "/peer.py";
    std::ofstream(file) << script;
    const std::string command = "python3 " + file + " " + Plat::PipePath(ToWideString(base + "PipeIn")) + " " +
                                Plat::PipePath(ToWideString(base + "PipeOut")) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    if (!pipe) return output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    int result = ::pclose(pipe);
    if (status) *status = result;
    return output;
  }

  TraceCapture capture;
  int levels[2] = {0, 0};
  std::string base;
  std::string folder;
  std::unique_ptr<ServiceProcess> service;
  SWatchDog* link = nullptr;
};

// The wire format written by hand: UTF-16LE text and a NUL, one datagram per message.
const char* const kPeerFunctions = R"PY(
import os, socket, sys
def connect():
    w = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET); w.connect(sys.argv[1])
    r = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET); r.connect(sys.argv[2])
    r.settimeout(20)
    return w, r
def send(w, text):
    w.send(text.encode('utf-16-le') + b'\x00\x00')
def receive(r):
    data = r.recv(500)
    if not data:
        return '<closed>'
    text = data.decode('utf-16-le')
    return text[:text.index('\x00')]
def expect(r, wanted):
    got = receive(r)
    print(got, flush=True)
    if got != wanted:
        print('MISMATCH wanted ' + wanted, flush=True)
        sys.exit(1)
)PY";

TEST_F(LinkTest, LinkRegistersAnswersChecksAndAHeldMutexMakesItDead) {
  StartService(100, true);
  link = new SWatchDog();
  ASSERT_EQ(link->Connect(ToWideString(base), L"TarvoSrv"), 0) << service->Log();
  EXPECT_EQ(link->GetClientId(), 1);
  const std::wstring gatekeeper = ToWideString(base) + L"SGatekeeper";
  const std::wstring scripts = ToWideString(base) + L"ScriptfileCache";
  ASSERT_EQ(link->RegisterMutex(gatekeeper, 400, L""), 0);
  ASSERT_EQ(link->RegisterMutex(scripts, 300, L""), 0);
  EXPECT_EQ(link->GetObjectId(), 1);
  EXPECT_TRUE(service->WaitForLog("() client 1 object 1 <TarvoSrv>, answer time-out 1400, check interval 100"))
      << service->Log();
  EXPECT_TRUE(service->WaitForLog("() client 1 object 1: answer time-out 1400, check interval 100"));

  // Free mutexes: checks come and are answered ":1".
  EXPECT_TRUE(capture.WaitFor("() data [1:OK:CHK:1:1]", 2)) << capture.Text();
  EXPECT_TRUE(service->WaitForLog("() client 1 object 1 alive"));

  // A component hangs while it holds its mutex: the next check answers ":0" after its time-out.
  SMutex held(ToNarrowString(gatekeeper));
  std::promise<void> holding;
  ThreadTest::Latch release;
  std::thread component([&] {
    held.Wait();
    holding.set_value();
    release.Wait();
    held.Signal();
  });
  holding.get_future().wait();
  EXPECT_TRUE(capture.WaitFor("() data [1:OK:CHK:1:0]")) << capture.Text();
  EXPECT_TRUE(capture.Contains("() wait on mutex <" + ToNarrowString(gatekeeper) + "> failed!"));
  // Normally "answered 0"; on a machine too busy to answer within the extra second, "not answered".
  EXPECT_TRUE(service->WaitForLog("() client 1 TarvoSrv (pid " + std::to_string(::getpid()) +
                                  ") is dead: check of object 1 "))
      << service->Log();
  EXPECT_TRUE(service->WaitForLog("() log-only mode: pid " + std::to_string(::getpid()) + " not signalled"));
  release.Open();
  component.join();

  // The service dropped the dead client: the link notices its pipe break.
  EXPECT_TRUE(Eventually([&] { return !link->IsRunning(); }));
  EXPECT_TRUE(capture.Contains("() error reading from pipe"));
}

TEST_F(LinkTest, StoppedServiceIsNoticedByTheLink) {
  StartService(-1, true);
  link = new SWatchDog();
  ASSERT_EQ(link->Connect(ToWideString(base), L"TarvoSrv"), 0) << service->Log();
  ASSERT_EQ(link->RegisterMutex(ToWideString(base) + L"SPBXEPCHCMutex", 1000, L""), 0);

  int status = service->Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << service->Log();
  service.reset();
  EXPECT_TRUE(Eventually([&] { return !link->IsRunning(); }));
  EXPECT_TRUE(capture.WaitFor("() error reading from pipe")) << capture.Text();
  // Every later request fails to write and runs out; the machine stays in ClientIdle.
  EXPECT_EQ(link->RegisterMutex(ToWideString(base) + L"SPBXEPSIQMutex", 1000, L""), 10);
  EXPECT_EQ(link->GetFSMState(), WatchDogClientIdle);
  EXPECT_EQ(link->Disconnect(), 10);

  // Without the service the link does not come up.
  SWatchDog second;
  EXPECT_EQ(second.Connect(ToWideString(base), L"TarvoSrv"), 2);
}

TEST_F(LinkTest, IndependentPeerExchangesTheSameMessages) {
  StartService(0, true);
  const std::string script = std::string(kPeerFunctions) + R"PY(
w, r = connect()
pid = str(os.getpid())
send(w, '0:RCL:PyPeer:' + pid + ':0'); expect(r, '0:OK:RCL:1:0')
send(w, '1:ADD:5000:50:PyPeer'); expect(r, '1:OK:ADD:1:0')
expect(r, '1:CHK:1:0:0'); send(w, '1:OK:CHK:1:1')
expect(r, '1:CHK:1:0:0'); send(w, '1:OK:CHK:1:1')
send(w, '1:CHG:1:5000:0')
got = receive(r)
while got == '1:CHK:1:0:0':
    send(w, '1:OK:CHK:1:1'); got = receive(r)
print(got, flush=True)
send(w, '0:RCL:PyPeer:' + pid + ':0'); expect(r, '0:ERR:RCL:0:2')
w.send(b'\x01\x02\x03')
w.send(b'A' * 500)
w.send(b'B' * 900)
send(w, '1:FOO:1:0:0')
send(w, '1:CHK:1')
send(w, '9:DEL:1:0:0'); expect(r, '1:ERR:DEL:0:4')
send(w, '1:DEL:1:0:0'); expect(r, '1:OK:DEL:1:0')
send(w, '1:DCL:' + pid + ':0:0'); expect(r, '1:OK:DCL:1:0')
print('done', flush=True)
)PY";
  int status = 0;
  const std::string output = RunPeer(script, &status);
  EXPECT_EQ(status, 0) << output << service->Log();
  EXPECT_EQ(output,
            "0:OK:RCL:1:0\n1:OK:ADD:1:0\n1:CHK:1:0:0\n1:CHK:1:0:0\n1:OK:CHG:1:0\n0:ERR:RCL:0:2\n"
            "1:ERR:DEL:0:4\n1:OK:DEL:1:0\n1:OK:DCL:1:0\ndone\n")
      << service->Log();
  const std::string log = service->Log();
  EXPECT_NE(log.find("no terminating NUL, 3 bytes"), std::string::npos) << log;
  EXPECT_NE(log.find("no terminating NUL, 500 bytes"), std::string::npos);
  EXPECT_NE(log.find("longer than 500 bytes"), std::string::npos);
  EXPECT_NE(log.find("() unknown command from client 1 refused: <1:FOO:1:0:0>"), std::string::npos);
  EXPECT_NE(log.find("refused: 3 fields"), std::string::npos);
}

TEST_F(LinkTest, DeadPeerGetsSigabrtByItsVerifiedProcessId) {
  StartService(50, false);
  // One peer claims to be this test program: refused, never signalled. The other stops answering.
  const std::string script = std::string(kPeerFunctions) + R"PY(
import resource, time
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
w, r = connect()
send(w, '0:RCL:Liar:' + str(os.getppid()) + ':0'); expect(r, '0:ERR:RCL:0:6')
send(w, '0:RCL:Hung:' + str(os.getpid()) + ':0'); expect(r, '0:OK:RCL:1:0')
send(w, '1:ADD:200:0:Hung'); expect(r, '1:OK:ADD:1:0')
expect(r, '1:CHK:1:0:0')
time.sleep(30)
print('still alive', flush=True)
)PY";
  int status = 0;
  const std::string output = RunPeer(script, &status);
  // Killed by the signal, reported directly or by popen's shell as 128 + the signal.
  EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) ||
              (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGABRT))
      << status << "\n" << output;
  EXPECT_EQ(output.find("still alive"), std::string::npos) << output;
  EXPECT_TRUE(service->WaitForLog("() SIGABRT sent to pid ")) << service->Log();
  EXPECT_TRUE(service->LogContains("is dead: check of object 1 not answered within 200 ms"));
}

}  // namespace
