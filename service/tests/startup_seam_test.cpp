// The real start-up, stop and teardown run in this process against recording hooks, a real watchdog
// service and a demo store.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServiceTestSupport.h"
#include "seam/StartupSeam.h"
#include "service/EntryPoint.h"
#include "service/ProgramInfo.h"
#include "service/ServiceModule.h"
#include "service/Startup.h"
#include "velklib/EventLog.h"
#include "velklib/Hive.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace {

namespace fs = std::filesystem;
namespace Plat = Tools::Plat;
using Srv::SComponentGroup;

const wchar_t kSettingsKey[] = L"SOFTWARE\\Tarvo\\TarvoSrv\\CurrentVersion\\";

// Every group but the media engine (it has no create step) and, unless asked for, standby (it needs
// a configured role).
void RegisterAll(class Recorder& recorder, bool standby = false);

pid_t Spawn(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Records every hook call; each create makes one reference that release must give back once.
class Recorder {
public:
  void Register(SComponentGroup g) {
    const std::string name = Srv::ComponentName(g);
    Srv::SComponentHooks hooks;
    hooks.create = [this, g, name](Srv::SStartupContext& context) {
      EXPECT_NE(context.watchDog, nullptr) << name;
      EXPECT_FALSE(context.configStore.IsEmpty()) << name;
      EXPECT_NE(context.host, nullptr) << name;
      Add("create " + name);
      std::lock_guard<std::mutex> guard(lock);
      ++references[g];
      return S_OK;
    };
    hooks.initialise = [this, name](Srv::SStartupContext&) {
      Add("initialise " + name);
      return S_OK;
    };
    hooks.enable = [this, name](Srv::SStartupContext&) { Add("enable " + name); };
    hooks.stop = [this, name](bool shutdown) { Add("stop " + name + (shutdown ? " (shutdown)" : "")); };
    hooks.shutdown = [this, name] { Add("shutdown " + name); };
    hooks.release = [this, g, name] {
      Add("release " + name);
      std::lock_guard<std::mutex> guard(lock);
      --references[g];
    };
    hooks.describe = [] { return std::wstring(L"realm.test"); };
    Srv::RegisterComponent(g, std::move(hooks));
  }
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(call);
  }
  // The calls that start with `prefix`, in order.
  std::vector<std::string> Calls(const std::string& prefix) {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> out;
    for (const std::string& c : calls)
      if (c.rfind(prefix, 0) == 0) out.push_back(c.substr(prefix.size()));
    return out;
  }

  std::mutex lock;
  std::vector<std::string> calls;
  std::map<SComponentGroup, int> references;
};

void RegisterAll(Recorder& recorder, bool standby) {
  for (int i = 0; i < static_cast<int>(SComponentGroup::Count); ++i) {
    const auto g = static_cast<SComponentGroup>(i);
    if (g != SComponentGroup::MediaEngine && (standby || g != SComponentGroup::Standby)) recorder.Register(g);
  }
}

class StartupRun : public ::testing::Test {
protected:
  void SetUp() override {
    svctest::Home();
    bin = svctest::ProgramFolder() + "/../bin";
    for (const char* tool : {"tarvo-watchdogd", "tarvo-cds"})
      ASSERT_TRUE(fs::exists(bin + "/" + tool)) << tool << " is built with the whole project";
    // One store per process: the tests of a process share its home folder.
    static bool storeMade = false;
    if (!storeMade) {
      ASSERT_EQ(std::system((bin + "/tarvo-cds init --demo >/dev/null").c_str()), 0);
      storeMade = true;
    }
    StartWatchdog();
  }
  void TearDown() override {
    StopWatchdog();
    Tools::SetEventLogSink(nullptr);
    Tools::TraceSetStream(nullptr);
    for (int i = 0; i < static_cast<int>(SComponentGroup::Count); ++i)
      Srv::UnregisterComponent(static_cast<SComponentGroup>(i));
  }

  // The watchdog service the start-up connects to.
  void StartWatchdog() {
    const fs::path pipe = fs::path(svctest::Home()) / "run" / "TarvoWatchDogPipeIn";
    watchdog = Spawn({bin + "/tarvo-watchdogd", "--log-only"});
    for (int i = 0; i < 400 && !fs::exists(pipe); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(pipe));
  }
  void StopWatchdog() {
    if (watchdog <= 0) return;
    kill(watchdog, SIGTERM);
    int status = 0;
    waitpid(watchdog, &status, 0);
    watchdog = -1;
  }

  // The module with its process object and trace modules, the service's trace lines up to level 6
  // and the event-log records.
  void PrepareModule(CServiceModule& module) {
    ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, std::wstring(kSettingsKey) + L"Tracing",
                               Plat::MakeDwordValue(L"SrvService", 6)));
    Tools::TraceInit();
    Tools::TraceSetStream(&trace);
    Tools::SetEventLogSink([this](const Tools::SEventLogRecord& r) {
      std::lock_guard<std::mutex> guard(eventLock);
      events.push_back(r);
    });
    module.Init(nullptr, Srv::IdsServiceName, Srv::IdsDisplayName, Srv::IdsDescription, Srv::LibId, Srv::ObjectMap());
    module.SetResourceCataloguePath(Tools::ToWideString(TARVO_SERVICE_RES_FILE));
    std::wstring fileName, version;
    ASSERT_TRUE(module.InitVelkLibProc(fileName, version));
  }
  void SetOption(const wchar_t* name, const wchar_t* value) {
    ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, std::wstring(kSettingsKey) + L"Options",
                               Plat::MakeStringValue(name, value)));
  }
  std::vector<Tools::SEventLogRecord> Events() {
    std::lock_guard<std::mutex> guard(eventLock);
    return events;
  }
  void ClearCaptures() {
    trace.str("");
    std::lock_guard<std::mutex> guard(eventLock);
    events.clear();
  }

  std::string bin;
  pid_t watchdog = -1;
  std::ostringstream trace;
  std::mutex eventLock;
  std::vector<Tools::SEventLogRecord> events;
};

TEST_F(StartupRun, StepsStopAndTeardownKeepTheirOrderAndReleaseEachReferenceOnce) {
  Recorder recorder;
  RegisterAll(recorder);

  CServiceModule module;
  module.Init(nullptr, Srv::IdsServiceName, Srv::IdsDisplayName, Srv::IdsDescription, Srv::LibId, Srv::ObjectMap());
  Srv::SStartup& startup = Srv::SStartup::Instance();
  ASSERT_TRUE(startup.RunSequence(module));

  // Both protocol endpoints exist before the COM side and the PBX endpoint; they are initialised once
  // the PBX endpoint is there, SIP only after the operation mode.
  const std::vector<std::string> created = {
      "audio-file compressor", "gatekeeper", "CDR manager", "on-hold file manager", "LCR configuration",
      "bandwidth container", "H.323 endpoint", "SIP endpoint", "COM client endpoint", "configuration manager",
      "PBX endpoint", "mail manager", "voice-call endpoint", "scripting"};
  EXPECT_EQ(recorder.Calls("create "), created);
  EXPECT_EQ(recorder.Calls("initialise "),
            (std::vector<std::string>{"COM client endpoint", "H.323 endpoint", "CDR manager", "SIP endpoint"}));
  // The standalone server enables the gatekeeper and both protocol endpoints.
  EXPECT_EQ(recorder.Calls("enable "), (std::vector<std::string>{"gatekeeper", "H.323 endpoint", "SIP endpoint"}));
  // The operation mode comes between the H.323 and the SIP initialisation, CDR writing after it.
  std::vector<std::string> sequence;
  for (const std::string& call : recorder.Calls(""))
    if (call.rfind("initialise ", 0) == 0 || call.rfind("enable ", 0) == 0) sequence.push_back(call);
  EXPECT_EQ(sequence, (std::vector<std::string>{"initialise COM client endpoint", "initialise H.323 endpoint",
                                                "enable gatekeeper",
                                                "enable H.323 endpoint", "enable SIP endpoint",
                                                "initialise CDR manager", "initialise SIP endpoint"}));
  EXPECT_TRUE(recorder.Calls("release ").empty());

  startup.Stop(module, true);
  EXPECT_EQ(recorder.Calls("stop "),
            (std::vector<std::string>{"gatekeeper (shutdown)", "COM client endpoint (shutdown)",
                                      "H.323 endpoint (shutdown)", "SIP endpoint (shutdown)"}));

  startup.TearDown(module);
  EXPECT_EQ(recorder.Calls("shutdown "), (std::vector<std::string>{"gatekeeper", "audio-file compressor"}));
  const std::vector<std::string> released = {
      "scripting", "voice-call endpoint", "mail manager", "on-hold file manager", "configuration manager",
      "COM client endpoint", "H.323 endpoint", "SIP endpoint", "PBX endpoint", "LCR configuration",
      "bandwidth container", "CDR manager", "gatekeeper", "audio-file compressor"};
  EXPECT_EQ(recorder.Calls("release "), released);
  // The gatekeeper is shut down first and released after the CDR manager that writes its calls.
  std::vector<std::string> all;
  {
    std::lock_guard<std::mutex> guard(recorder.lock);
    all = recorder.calls;
  }
  auto at = [&](const std::string& call) { return std::find(all.begin(), all.end(), call) - all.begin(); };
  EXPECT_LT(at("shutdown gatekeeper"), at("release scripting"));
  EXPECT_EQ(at("shutdown audio-file compressor") + 1, at("release audio-file compressor"));
  for (const auto& [group, count] : recorder.references) EXPECT_EQ(count, 0) << Srv::ComponentName(group);
  EXPECT_EQ(recorder.references.size(), created.size());

  // A second teardown finds nothing left to release.
  const size_t before = recorder.Calls("").size();
  startup.TearDown(module);
  EXPECT_EQ(recorder.Calls("").size(), before);
}

// A failing step ends the start-up with its own trace line and event; the gatekeeper's event carries
// one empty insertion string, the protocols' events say what failed, the others carry none.
TEST_F(StartupRun, FailingStepsTraceAndReportTheirOwnEvent) {
  struct Case {
    SComponentGroup group;
    bool secondPhase;  // fails in initialise rather than in create
    HRESULT result;
    const char* trace;
    unsigned event;
    std::vector<std::wstring> strings;
  };
  const Case cases[] = {
      {SComponentGroup::AudioCompressor, false, E_OUTOFMEMORY, "() couldn't create SAudiofileCompressor", 0, {}},
      {SComponentGroup::AudioCompressor, false, E_FAIL, "() couldn't initialize SAudiofileCompressor", 0, {}},
      {SComponentGroup::Gatekeeper, false, E_FAIL, "() Gatekeeper initialize failed.", 0xC1020206u, {L""}},
      {SComponentGroup::CdrManager, false, E_FAIL, "() initializing failed, 80004005", 0xC1020207u, {}},
      {SComponentGroup::H323, true, E_FAIL, "() Could not initialize H.323 protocol", 0xC1020204u,
       {L"Could not initialize H.323 protocol"}},
      {SComponentGroup::Scripting, false, E_FAIL, "() Could not initialize scripting", 0xC1020209u, {}},
      {SComponentGroup::Sip, true, E_FAIL, "() Could not initialize SIP protocol", 0xC1020211u,
       {L"Could not initialize SIP protocol"}},
  };
  CServiceModule module;
  ASSERT_NO_FATAL_FAILURE(PrepareModule(module));
  Srv::SStartup& startup = Srv::SStartup::Instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(Srv::ComponentName(c.group));
    Recorder recorder;
    RegisterAll(recorder);
    Srv::SComponentHooks hooks = Srv::GetComponentHooks(c.group);
    const HRESULT result = c.result;
    (c.secondPhase ? hooks.initialise : hooks.create) = [result](Srv::SStartupContext&) { return result; };
    Srv::RegisterComponent(c.group, std::move(hooks));
    ClearCaptures();

    EXPECT_FALSE(startup.RunSequence(module));
    EXPECT_NE(trace.str().find(c.trace), std::string::npos) << trace.str();
    std::vector<Tools::SEventLogRecord> written = Events();
    if (c.event == 0) {
      EXPECT_TRUE(written.empty());
    } else {
      ASSERT_EQ(written.size(), 1u);
      EXPECT_EQ(written[0].eventId, c.event);
      EXPECT_EQ(written[0].strings, c.strings);
    }
    startup.TearDown(module);
  }
}

// The standby role traces the file version in sixteen digits and leaves logins, calls and the
// endpoints to the fallback handler.
TEST_F(StartupRun, StandbyRoleTracesTheWholeFileVersionAndEnablesNothing) {
  Recorder recorder;
  RegisterAll(recorder, true);
  CServiceModule module;
  ASSERT_NO_FATAL_FAILURE(PrepareModule(module));
  ASSERT_NO_FATAL_FAILURE(SetOption(L"StandbyType", L"standby"));
  Srv::SStartup& startup = Srv::SStartup::Instance();
  const bool started = startup.RunSequence(module);
  SetOption(L"StandbyType", L"");
  ASSERT_TRUE(started) << trace.str();

  EXPECT_NE(trace.str().find("() ### initialize standby handling (file version 0006001400000049)"), std::string::npos)
      << trace.str();
  EXPECT_EQ(startup.Context().fileVersion, 0x0006001400000049u);
  // What the components learn of the host through the seam.
  const Srv::IServiceHost* host = startup.Context().host;
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->ProgramFileName(), module.GetProgramFileName());
  EXPECT_EQ(host->FileVersionText(), module.GetFileVersionText());
  EXPECT_EQ(host->TraceModule(), module.GetTraceModule());
  EXPECT_FALSE(host->IsStopPending());
  EXPECT_TRUE(recorder.Calls("enable ").empty());
  EXPECT_EQ(recorder.Calls("initialise "),
            (std::vector<std::string>{"COM client endpoint", "H.323 endpoint", "CDR manager", "SIP endpoint"}));
  startup.TearDown(module);
}

}  // namespace
