// The service module: service control and status reports through the service manager's notification
// socket, the controls, the event-log entries, the process object, the run frame and the message loop.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "com/GlobalInterfaceTable.h"
#include "service/EntryPoint.h"
#include "service/ProcessObjects.h"
#include "service/ProgramInfo.h"
#include "service/ServiceModule.h"
#include "service_base/ResourceTexts.h"
#include "ServiceTestSupport.h"
#include "velklib/EventLog.h"
#include "velklib/Hive.h"
#include "velklib/Resource.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace {

namespace Plat = Tools::Plat;

// Ends in a backslash, so the tests append the last key, "Tracing" or "Options", directly.
const wchar_t kSettingsKey[] = L"SOFTWARE\\Tarvo\\TarvoSrv\\CurrentVersion\\";

// Collects event-log records and trace lines; the notification socket stands in for the service manager.
class ModuleTest : public ::testing::Test {
protected:
  void SetUp() override {
    folder = svctest::TestFolder();
    Tools::TraceInit();
    Tools::TraceSetStream(&trace);
    // Records can come from other threads, for example from a control handler, so the list is
    // guarded by a lock.
    Tools::SetEventLogSink([this](const Tools::SEventLogRecord& r) {
      std::lock_guard<std::mutex> guard(eventLock);
      events.push_back(r);
    });
  }
  void TearDown() override {
    // Both the sink and the stream refer to members of the fixture and must be detached before it
    // is destroyed.
    Tools::SetEventLogSink(nullptr);
    Tools::TraceSetStream(nullptr);
    ::unsetenv("NOTIFY_SOCKET");
  }

  void InitModule(CServiceModule& module) {
    module.Init(nullptr, Srv::IdsServiceName, Srv::IdsDisplayName, Srv::IdsDescription, Srv::LibId, Srv::ObjectMap());
  }

  // Call this before the module registers, since the module finds the socket through the
  // environment. The caller must keep the returned object for as long as it wants to receive
  // reports.
  std::unique_ptr<svctest::SNotifySocket> ServiceManager() {
    auto socket = std::make_unique<svctest::SNotifySocket>();
    EXPECT_TRUE(socket->IsBound());
    ::setenv("NOTIFY_SOCKET", socket->Path().c_str(), 1);
    return socket;
  }

  std::vector<Tools::SEventLogRecord> Events() {
    // Returns a copy made under the lock, so the caller can go through it while more records
    // arrive.
    std::lock_guard<std::mutex> guard(eventLock);
    return events;
  }
  // Gives the first record with this id, or null when there is none. The pointer leads into the
  // list, so use it only while no more records are added.
  const Tools::SEventLogRecord* FindEvent(uint32_t id) {
    std::lock_guard<std::mutex> guard(eventLock);
    for (const auto& r : events)
      if (r.eventId == id) return &r;
    return nullptr;
  }

  std::string folder;
  std::ostringstream trace;
  std::mutex eventLock;
  std::vector<Tools::SEventLogRecord> events;
};

// ServiceMain with start parameters and a catalogue that is missing, so that the run ends at once.
TEST_F(ModuleTest, ServiceMainTakesTheSetupParameterAndStopsWithoutCatalogue) {
  // Setup mode needs exactly one parameter after the service name, and it must begin with "setup"
  // in upper or lower case. "SETUP-now" counts, "set" is too short, and "setup" followed by "x" is
  // one parameter too many.
  const struct {
    std::vector<const wchar_t*> args;
    bool setup;
  } cases[] = {
      {{L"TarvoSrv", L"setup"}, true},
      {{L"TarvoSrv", L"SETUP-now"}, true},
      {{L"TarvoSrv", L"set"}, false},
      {{L"TarvoSrv", L"setup", L"x"}, false},
      {{L"TarvoSrv"}, false},
      {{L"TarvoSrv", L"install"}, false},
  };
  for (const auto& c : cases) {
    auto manager = ServiceManager();
    CServiceModule module;
    InitModule(module);
    module.SetResourceCataloguePath(Tools::ToWideString(folder + "/none/tarvosrvRes.txt"));
    std::vector<const wchar_t*> argv = c.args;
    // The array ends in a null pointer as argv does, and the count passed below leaves it out.
    argv.push_back(nullptr);
    module.ServiceMain(static_cast<int>(c.args.size()), argv.data());
    EXPECT_EQ(module.IsSetupMode(), c.setup) << Tools::ToNarrowString(c.args.back());

    // Sent before ServiceMain returned: all of them are waiting in the socket.
    std::vector<std::string> reports;
    for (std::string m = manager->Receive(0); !m.empty(); m = manager->Receive(0)) reports.push_back(m);
    // The first report is not compared. The second must be the start, and whatever follows must be
    // the stop with its exit code, so at least three are needed.
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports[1], "STATUS=Start pending (check point 0)");
    for (size_t i = 2; i < reports.size(); ++i) EXPECT_EQ(reports[i], "STATUS=Stopped (exit code 2)");
    EXPECT_EQ(module.GetCurrentState(), SERVICE_STOPPED);
    EXPECT_EQ(module.GetStatus().dwWin32ExitCode, 2u);
  }
  // Each failed start wrote the resource event, and none wrote the stop event.
  size_t resourceEvents = 0;
  // The records of all rows are together here, because the fixture's list is not emptied between
  // them.
  for (const auto& r : Events()) {
    EXPECT_NE(r.eventId, EVENT_SERVICE_STOPPED);
    if (r.eventId != EVENT_RESOURCE_LIBRARY) continue;
    ++resourceEvents;
    EXPECT_EQ(r.type, Tools::EventLogErrorType);
    EXPECT_EQ(r.category, 1);
    EXPECT_EQ(r.source, L"TarvoSrv");
    // The event names the file without its folder.
    EXPECT_EQ(r.strings, std::vector<std::wstring>{L"tarvosrvRes.txt"});
  }
  // Exactly one for each failed start: equal counts rule out a missing record as well as a doubled
  // one.
  EXPECT_EQ(resourceEvents, std::size(cases));
}

// Without a notification socket the module cannot register with the service manager. ServiceMain
// then writes its event and returns before anything is built.
TEST_F(ModuleTest, ServiceMainWithoutServiceManagerWritesItsEvent) {
  ::unsetenv("NOTIFY_SOCKET");
  CServiceModule module;
  InitModule(module);
  const wchar_t* argv[] = {L"TarvoSrv", nullptr};
  module.ServiceMain(1, argv);
  const Tools::SEventLogRecord* r = FindEvent(EVENT_HANDLER_NOT_REGISTERED);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type, Tools::EventLogErrorType);
  EXPECT_EQ(r->strings, std::vector<std::wstring>{L""});
  EXPECT_EQ(module.GetProcessObject(), nullptr);  // the run never started
}

// A whole service life: start, controls, shutdown, teardown, with the reports in order.
TEST_F(ModuleTest, LifeOfAService) {
  auto manager = ServiceManager();
  CServiceModule module;
  InitModule(module);
  module.SetResourceCataloguePath(Tools::ToWideString(TARVO_SERVICE_RES_FILE));

  // Filled from the thread of ServiceMain and from the one that sends the controls, so each entry
  // is added under callLock.
  std::vector<std::string> calls;
  std::mutex callLock;
  auto record = [&](const std::string& what) {
    std::lock_guard<std::mutex> guard(callLock);
    calls.push_back(what);
  };
  std::thread controls;
  SServiceHooks hooks;
  // Each hook also records whether the module is stopping at that moment, so the list shows both
  // the order and the state.
  hooks.prepare = [&](CServiceModule& m) { record(m.IsStopping() ? "prepare stopping" : "prepare"); };
  hooks.startUp = [&](CServiceModule& m) {
    record("startUp");
    // ServiceMain keeps the test's thread busy until the service ends, so the controls have to
    // come from another one.
    controls = std::thread([&m, &manager, &record] {
      // Wait for the running report, then send what the service manager may send.
      for (std::string r = manager->Receive(30); !r.empty() && r.find("READY=1") == std::string::npos;
           r = manager->Receive(30)) {
      }
      record(m.IsStopping() ? "running stopping" : "running");
      m.Handler(SERVICE_CONTROL_PAUSE);
      m.Handler(SERVICE_CONTROL_CONTINUE);
      m.Handler(SERVICE_CONTROL_INTERROGATE);
      // A control the module does not know. It must leave the service running and only write the
      // warning checked below.
      m.Handler(200);
      // Has to be the last control, as it ends the run.
      m.Handler(SERVICE_CONTROL_SHUTDOWN);
    });
    // Tells the module that the start-up is done. The hook does it at once, since it builds
    // nothing.
    CServiceModule::GetInitEvent()->Signal();
  };
  hooks.stop = [&](CServiceModule& m, bool shutdown) {
    record(std::string("stop") + (shutdown ? " shutdown" : "") + (m.IsStopping() ? " stopping" : ""));
  };
  hooks.tearDown = [&](CServiceModule&) { record("tearDown"); };
  module.SetHooks(hooks);

  const wchar_t* argv[] = {L"TarvoSrv", nullptr};
  module.ServiceMain(1, argv);
  // The thread uses the manager, the module and the recorder by reference, so it must end before
  // they go out of scope.
  controls.join();

  // "stop shutdown stopping" holds two facts: the hook was told that it is a shutdown, and the
  // module already counted as stopping when the hook ran.
  EXPECT_EQ(calls, (std::vector<std::string>{"prepare", "startUp", "running", "stop shutdown stopping", "tearDown"}));
  EXPECT_TRUE(module.IsShutdown());
  EXPECT_EQ(module.GetCurrentState(), SERVICE_STOPPED);
  EXPECT_EQ(module.GetProcessObject(), nullptr);

  // What the service manager saw after the running report: pause, continue and interrogate report
  // nothing; the shutdown reports stop pending twice, then stopped.
  std::vector<std::string> after;
  // The controls thread has read everything up to the running report, so only later reports are
  // left in the socket.
  for (std::string m = manager->Receive(0); !m.empty(); m = manager->Receive(0)) after.push_back(m);
  // The check point rises from 1 to 2, which shows progress. The timeouts are in microseconds,
  // here 5 and then 10 seconds.
  EXPECT_EQ(after, (std::vector<std::string>{
                       "STOPPING=1\nSTATUS=Stop pending (check point 1)\nEXTEND_TIMEOUT_USEC=5000000",
                       "STOPPING=1\nSTATUS=Stop pending (check point 2)\nEXTEND_TIMEOUT_USEC=10000000",
                       "STATUS=Stopped"}));

  const Tools::SEventLogRecord* running = FindEvent(EVENT_SERVICE_RUNNING);
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->type, Tools::EventLogInformationType);
  // Asserted first, because the next two lines read the entries at index 3 and 4.
  ASSERT_EQ(running->strings.size(), 5u);
  EXPECT_EQ(running->strings[3], L"tarvosrv");
  EXPECT_EQ(running->strings[4], L"6.20.0.73");
  const Tools::SEventLogRecord* unknown = FindEvent(EVENT_UNKNOWN_CONTROL);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->type, Tools::EventLogWarningType);
  EXPECT_EQ(unknown->source, L"TarvoSrv");
  EXPECT_EQ(unknown->strings, std::vector<std::wstring>{L""});
  const Tools::SEventLogRecord* stopped = FindEvent(EVENT_SERVICE_STOPPED);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->strings, std::vector<std::wstring>{L""});

  const std::string text = trace.str();
  EXPECT_NE(text.find("() ++++++++++ Server is starting ++++++++++"), std::string::npos) << text;
}

// Outside service mode the module must not talk to a service manager, even if a notification
// socket is offered.
TEST_F(ModuleTest, PlainProcessReportsNothingAndEndsWithItsLastClient) {
  auto manager = ServiceManager();
  CServiceModule module;
  InitModule(module);
  module.SetServiceMode(false);

  module.SetServiceStatus(SERVICE_RUNNING, 0, 0);
  module.SetServiceStatus(SERVICE_STOP_PENDING, 1, 5000);
  // Neither status call changed anything: the state is still the initial stopped one. IsStopping
  // is false all the same, since the state does not count for a plain process.
  EXPECT_EQ(module.GetCurrentState(), SERVICE_STOPPED);
  EXPECT_FALSE(module.IsStopping());
  EXPECT_EQ(manager->Receive(0), "");

  ::testing::internal::CaptureStdout();
  // A plain process prints the formatted text on stdout, and no record goes to the event log.
  module.LogEvent(EVENT_UNKNOWN_CONTROL, Tools::EventLogWarningType, 1, L"control %d", 200);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "control 200\n");
  EXPECT_TRUE(Events().empty());

  uint32_t message = 0;
  // The locks are counted: two locks and one unlock leave one client, and only the unlock that
  // brings the count to zero posts WM_QUIT.
  module.Lock();
  module.Lock();
  module.Unlock();
  EXPECT_FALSE(module.PeekThreadMessage(message));
  module.Unlock();
  // The peek also takes the message out of the queue. Otherwise the last check of this test would
  // find it again.
  ASSERT_TRUE(module.PeekThreadMessage(message));
  EXPECT_EQ(message, WM_QUIT);

  // A service keeps running when its last client leaves.
  module.SetServiceMode(true);
  module.Lock();
  module.Unlock();
  EXPECT_FALSE(module.PeekThreadMessage(message));
}

TEST_F(ModuleTest, IsStoppingByState) {
  auto manager = ServiceManager();
  CServiceModule module;
  InitModule(module);
  module.SetResourceCataloguePath(Tools::ToWideString(folder + "/none.txt"));
  const wchar_t* argv[] = {L"TarvoSrv", nullptr};
  module.ServiceMain(1, argv);  // registers with the service manager, then stops: no catalogue
  // In service mode, paused and stopped count as stopping just as stop pending does; only start
  // pending and running do not.
  const struct {
    uint32_t state;
    bool stopping;
  } cases[] = {{SERVICE_START_PENDING, false}, {SERVICE_RUNNING, false}, {SERVICE_STOP_PENDING, true},
               {SERVICE_STOPPED, true},        {SERVICE_PAUSED, true}};
  for (const auto& c : cases) {
    module.SetServiceStatus(c.state, 0, 0);
    EXPECT_EQ(module.IsStopping(), c.stopping) << c.state;
  }
  // The last state set was paused, which counted as stopping a moment ago. Leaving service mode
  // alone turns the answer to false.
  module.SetServiceMode(false);
  EXPECT_FALSE(module.IsStopping());
}

TEST_F(ModuleTest, CheckPointNeverFallsAndWaitHintHoldsForOneReport) {
  auto manager = ServiceManager();
  CServiceModule module;
  InitModule(module);
  module.SetResourceCataloguePath(Tools::ToWideString(folder + "/none.txt"));
  const wchar_t* argv[] = {L"TarvoSrv", nullptr};
  module.ServiceMain(1, argv);
  // Empties the socket of the reports of the failed start, so that the next two received belong to
  // the calls below.
  while (!manager->Receive(0).empty()) {
  }
  // The hint is given in milliseconds and reported in microseconds: 30000 becomes 30000000. The
  // second call asks for check point 1, but 3 was already reported and stays, and its hint of 0
  // leaves out the EXTEND_TIMEOUT_USEC line.
  module.SetServiceStatus(SERVICE_START_PENDING, 3, 30000);
  module.SetServiceStatus(SERVICE_START_PENDING, 1, 0);
  EXPECT_EQ(manager->Receive(0), "STATUS=Start pending (check point 3)\nEXTEND_TIMEOUT_USEC=30000000");
  EXPECT_EQ(manager->Receive(0), "STATUS=Start pending (check point 3)");
  EXPECT_EQ(module.GetStatus().dwCheckPoint, 3u);
  EXPECT_EQ(module.GetStatus().dwWaitHint, 0u);
}

TEST_F(ModuleTest, InitVelkLibProcBuildsTheProcessObject) {
  // The priority setting of this program, and a trace level that shows the priority lines.
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, std::wstring(kSettingsKey) + L"Tracing",
                             Plat::MakeDwordValue(L"SrvService", 6)));
  // Values out of range are ignored with a trace line and do not make the start fail. The setting
  // is stored unsigned, so -1 is written as 0xFFFFFFFF and must appear as -1 again in the message.
  const struct {
    int value;
    std::string line;
  } cases[] = {{7, "() Invalid ProcessPrioClass ignored: 7"}, {-1, "() Invalid ProcessPrioClass ignored: -1"},
               {2, "() ProcessPrioClass set to: 2"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, std::wstring(kSettingsKey) + L"Options",
                               Plat::MakeDwordValue(L"DefaultProcessPriorityClass", static_cast<uint32_t>(c.value))));
    // Emptied for each row, so that a line of an earlier row cannot satisfy the checks.
    trace.str("");
    CServiceModule module;
    InitModule(module);
    module.SetServiceMode(false);
    module.SetResourceCataloguePath(Tools::ToWideString(TARVO_SERVICE_RES_FILE));
    std::wstring fileName, version;
    ASSERT_TRUE(module.InitVelkLibProc(fileName, version));
    EXPECT_EQ(fileName, L"tarvosrv");
    EXPECT_EQ(version, L"6.20.0.73");

    SVelkSrv* process = module.GetProcessObject();
    ASSERT_NE(process, nullptr);
    // The process object is also the one global instance of the library, so both ways to it must
    // give the same pointer.
    EXPECT_EQ(Tools::SProcess::Instance(), process);
    EXPECT_EQ(process->GetName(), "TarvoSrv");
    EXPECT_EQ(process->GetCompanyName(), Tools::GetResourceString(101));
    EXPECT_EQ(process->GetMajorVersion(), 6);
    EXPECT_EQ(process->GetMinorVersion(), 200);
    EXPECT_EQ(process->GetBuildNumber(), 73);
    EXPECT_FALSE(Srv::Res::DataShareName.empty());
    EXPECT_EQ(Tools::TraceGetModuleName(module.GetTraceModule()), "SrvService");
    // The space at the end belongs to the name: both module names are ten characters long.
    EXPECT_EQ(Tools::TraceGetModuleName(module.GetComApiTraceModule()), "SrvCOMApi ");

    const std::string text = trace.str();
    // The start message is a single trace entry of several lines, in which each further line
    // begins with '~'.
    EXPECT_NE(text.find("() ++++++++++ Server is starting ++++++++++\n~tarvosrv\n~6.20.0.73\n~6.20 (#73)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("~OS: "), std::string::npos) << text;
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    // Must clear the global instance too, because the next row builds a process object of its own.
    module.DeleteProcessObject();
    EXPECT_EQ(Tools::SProcess::Instance(), nullptr);
  }
}

TEST_F(ModuleTest, RunWithoutUsableCatalogueStopsAtOnce) {
  // The file is readable and well formed, but its version 6.10.12 is not the 6.20.73 that this
  // program expects.
  const std::string wrongVersion =
      svctest::WriteFile(folder + "/oldRes.txt", "ResourceVersion=6.10.12\n101=Tarvo\n");
  const struct {
    std::string path;
    // The two failures have different codes, so a missing catalogue can be told from one of
    // another version.
    uint32_t exitCode;
    const char* says;
  } cases[] = {{folder + "/none/tarvosrvRes.txt", 2, "cannot be opened"},
               {wrongVersion, 13, "is not the one of this program version"}};
  for (const auto& c : cases) {
    CServiceModule module;
    InitModule(module);
    module.SetServiceMode(false);
    module.SetResourceCataloguePath(Tools::ToWideString(c.path));
    ::testing::internal::CaptureStderr();
    module.Run();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The message must name the full path, so that the user can see which file was tried.
    EXPECT_NE(err.find(c.path), std::string::npos) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(module.GetStatus().dwWin32ExitCode, c.exitCode);
    // The catalogue is checked first, so a failure must leave no process object behind.
    EXPECT_EQ(module.GetProcessObject(), nullptr);
  }
  EXPECT_NE(FindEvent(EVENT_RESOURCE_LIBRARY), nullptr);
}

// A stop that arrives while the start-up still runs is kept, and the teardown waits for the start-up.
TEST_F(ModuleTest, StopDuringStartUpTearsDownAfterTheStartUp) {
  // Sets the trace level at which the stop line checked at the end is written.
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, std::wstring(kSettingsKey) + L"Tracing",
                             Plat::MakeDwordValue(L"SrvService", 4)));
  CServiceModule module;
  InitModule(module);
  module.SetServiceMode(false);
  module.SetResourceCataloguePath(Tools::ToWideString(TARVO_SERVICE_RES_FILE));

  // Written in the start-up thread and read by the teardown hook in another one, hence atomic.
  std::atomic<bool> startUpLeft{false};
  std::atomic<bool> tornDownAfterStartUp{false};
  std::thread startUp;
  SServiceHooks hooks;
  hooks.startUp = [&](CServiceModule& m) {
    // Plays a start-up that runs in the background. It holds the init mutex throughout and posts
    // the stop before it signals the event, so the stop arrives while the start-up is still going
    // on.
    startUp = std::thread([&m, &startUpLeft] {
      CServiceModule::GetInitMutex()->Wait();
      m.Stop(false);
      CServiceModule::GetInitEvent()->Signal();
      // Still building for a moment: the teardown must not begin before the mutex is free.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Set while the mutex is still held. A teardown that waits for the mutex sees true, and one
      // that does not wait runs within the 50 milliseconds and sees false.
      startUpLeft = true;
      CServiceModule::GetInitMutex()->Signal();
    });
  };
  hooks.tearDown = [&](CServiceModule&) { tornDownAfterStartUp = startUpLeft.load(); };
  module.SetHooks(hooks);

  // Runs in a thread of its own, so that a lost stop ends in a failure after 60 seconds and not in
  // a test that hangs.
  auto run = std::async(std::launch::async, [&module] { module.Run(); });
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Ends the message loop by hand, because the wait below would otherwise never return.
    module.PostThreadMessage(0, WM_QUIT);
    ADD_FAILURE() << "the posted stop was lost";
  }
  run.wait();
  startUp.join();
  EXPECT_TRUE(tornDownAfterStartUp);
  const std::string text = trace.str();
  EXPECT_NE(text.find("() ---------- Stop signal received ----------"), std::string::npos) << text;
}

TEST_F(ModuleTest, VersionNumbers) {
  CServiceModule module;
  uint64_t version = 0;
  ASSERT_TRUE(module.GetFileVersion(version));
  // Four numbers of 16 bits each, the highest first: 0x0006, 0x0014, 0x0000 and 0x0049 are 6, 20,
  // 0 and 73, the same as in the text 6.20.0.73.
  EXPECT_EQ(version, 0x0006001400000049ull);
  std::wstring name, fileVersion, legal, resource;
  module.GetVersionInfo(name, fileVersion, legal, resource);
  EXPECT_EQ(name, L"tarvosrv");
  EXPECT_EQ(fileVersion, L"6.20.0.73");
  EXPECT_FALSE(legal.empty());
  // The resource version leaves out the third number, and has the same form as the ResourceVersion
  // line of a catalogue.
  EXPECT_EQ(resource, L"6.20.73");
}

// SIGTERM and SIGINT reach the handler as controls, in a child process of its own (the signals are
// blocked there before any thread exists).
TEST(ControlDispatcher, SignalsBecomeControls) {
  for (int signal : {SIGTERM, SIGINT}) {
    // Carries two messages from the child to the parent: one byte when it is ready for the signal,
    // then the control it received.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit. A return would let it go on with the parent's remaining
    // tests, and exit would run handlers and write out buffers copied from the parent.
    if (child == 0) {
      ::close(pipeFds[0]);
      // Threads take over the signal mask of the thread that starts them. Blocking first keeps the
      // signal pending for the dispatcher, where it would otherwise end the process.
      Srv::Plat::BlockControlSignals();
      std::promise<uint32_t> got;
      Srv::Plat::SControlDispatcher dispatcher;
      // A promise takes its value only once, and a second set_value would throw. The exchange lets
      // only the first control through.
      std::atomic<bool> first{true};
      if (!dispatcher.Start([&](uint32_t control) {
            if (first.exchange(false)) got.set_value(control);
          }))
        ::_exit(2);
      // Sent only after the dispatcher has started. A signal sent before the child had blocked it
      // would end the child.
      const char ready = 'R';
      if (::write(pipeFds[1], &ready, 1) != 1) ::_exit(3);
      const uint32_t control = got.get_future().get();
      dispatcher.Stop();
      ::_exit(::write(pipeFds[1], &control, sizeof control) == sizeof control ? 0 : 4);
    }
    ::close(pipeFds[1]);
    char ready = 0;
    // The parent has closed its own write end, so if the child dies early this read returns 0 and
    // does not wait forever.
    ASSERT_EQ(::read(pipeFds[0], &ready, 1), 1);
    ::kill(child, signal);
    uint32_t control = 0;
    EXPECT_EQ(::read(pipeFds[0], &control, sizeof control), static_cast<ssize_t>(sizeof control));
    EXPECT_EQ(control, SERVICE_CONTROL_STOP) << signal;
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code tells which step failed in the child: 2 the start of the dispatcher, 3 the
    // ready byte, 4 the control.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(pipeFds[0]);
  }
}

// A process status keeps only the low 8 bits, so a failure such as 256 would look like 0.
// ProcessExitStatus takes the low byte and turns 0 into 1 if the code itself is not 0: 1060 is 4 *
// 256 + 36 and gives 36, 0x80004005 gives 5, and 0x80040200 gives 1.
TEST(ExitStatus, FailuresNeverBecomeSuccess) {
  const struct {
    long code;
    int status;
  } cases[] = {{0, 0}, {2, 2}, {long(int32_t(0x80004005)), 5}, {long(int32_t(0x80070002)), 2},
               {long(int32_t(0x80040200)), 1}, {256, 1}, {1060, 36}};
  for (const auto& c : cases) EXPECT_EQ(ProcessExitStatus(c.code), c.status) << c.code;
}

// Each successful call adds a reference that its caller has to release, although the pointer is
// the same one every time.
TEST(GlobalInterfaceTable, OneTableEveryCallerItsOwnReference) {
  IGlobalInterfaceTable* first = nullptr;
  IGlobalInterfaceTable* second = nullptr;
  ASSERT_EQ(GetGlobalInterfaceTable(&first), S_OK);
  ASSERT_EQ(GetGlobalInterfaceTable(&second), S_OK);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  // The process keeps its own reference: both callers may let go.
  first->Release();
  second->Release();
  IGlobalInterfaceTable* third = nullptr;
  ASSERT_EQ(GetGlobalInterfaceTable(&third), S_OK);
  // The table outlived the release of both callers, so it was not destroyed and built again in
  // between.
  EXPECT_EQ(third, first);
  third->Release();
  // A null target is refused with an error code and must not be written to.
  EXPECT_EQ(GetGlobalInterfaceTable(nullptr), E_POINTER);
}

}  // namespace
