// The start-up seam: the registry of component hooks, and the real start-up, stop and teardown run
// in this process against recording hooks, a real watchdog service and a demo store.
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
#include <string>
#include <thread>
#include <vector>

#include "ServiceTestSupport.h"
#include "service/EntryPoint.h"
#include "service/ProgramInfo.h"
#include "service/ServiceModule.h"
#include "service/Startup.h"
#include "service/StartupSeam.h"

namespace {

namespace fs = std::filesystem;
using Srv::SComponentGroup;

TEST(StartupSeam, RegistrationReplacesClearsAndIgnoresInvalidGroups) {
  const SComponentGroup g = SComponentGroup::Voicemail;
  EXPECT_FALSE(Srv::IsComponentPresent(g));
  EXPECT_FALSE(Srv::GetComponentHooks(g).create);

  int which = 0;
  Srv::SComponentHooks first, second;
  first.create = [&](Srv::SStartupContext&) { which = 1; return S_OK; };
  second.create = [&](Srv::SStartupContext&) { which = 2; return S_OK; };
  Srv::RegisterComponent(g, first);
  Srv::SStartupContext context;
  { Srv::SComponentRegistration registration(g, second); }
  ASSERT_TRUE(Srv::IsComponentPresent(g));
  EXPECT_EQ(Srv::GetComponentHooks(g).create(context), S_OK);
  EXPECT_EQ(which, 2) << "the last registration wins";

  // A group with only a describe hook is present; clearing removes every hook.
  Srv::SComponentHooks describeOnly;
  describeOnly.describe = [] { return std::wstring(L"x"); };
  Srv::RegisterComponent(g, describeOnly);
  EXPECT_TRUE(Srv::IsComponentPresent(g));
  Srv::UnregisterComponent(g);
  EXPECT_FALSE(Srv::IsComponentPresent(g));

  for (SComponentGroup bad : {SComponentGroup::Count, static_cast<SComponentGroup>(-1), static_cast<SComponentGroup>(99)}) {
    Srv::SComponentHooks releaseOnly;
    releaseOnly.release = [] {};
    Srv::RegisterComponent(bad, releaseOnly);
    EXPECT_FALSE(Srv::IsComponentPresent(bad));
    EXPECT_STREQ(Srv::ComponentName(bad), "unknown component");
  }
  EXPECT_STREQ(Srv::ComponentName(SComponentGroup::Sip), "SIP endpoint");
}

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
      EXPECT_NE(context.cds, nullptr) << name;
      Add("create " + name);
      std::lock_guard<std::mutex> guard(lock);
      ++references[g];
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

class StartupRun : public ::testing::Test {
protected:
  void SetUp() override {
    svctest::Home();
    bin = svctest::ProgramFolder() + "/../bin";
    for (const char* tool : {"tarvo-watchdogd", "tarvo-cds"})
      ASSERT_TRUE(fs::exists(bin + "/" + tool)) << tool << " is built with the whole project";
    ASSERT_EQ(std::system((bin + "/tarvo-cds init --demo >/dev/null").c_str()), 0);
    const fs::path pipe = fs::path(svctest::Home()) / "run" / "TarvoWatchDogPipeIn";
    watchdog = Spawn({bin + "/tarvo-watchdogd", "--log-only"});
    for (int i = 0; i < 400 && !fs::exists(pipe); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(pipe));
  }
  void TearDown() override {
    if (watchdog > 0) {
      kill(watchdog, SIGTERM);
      int status = 0;
      waitpid(watchdog, &status, 0);
    }
  }

  std::string bin;
  pid_t watchdog = -1;
};

TEST_F(StartupRun, StepsStopAndTeardownKeepTheirOrderAndReleaseEachReferenceOnce) {
  Recorder recorder;
  for (int i = 0; i < static_cast<int>(SComponentGroup::Count); ++i) {
    const auto g = static_cast<SComponentGroup>(i);
    // The media engine has no create step and standby needs a configured role: both stay absent.
    if (g != SComponentGroup::MediaEngine && g != SComponentGroup::Standby) recorder.Register(g);
  }

  CServiceModule module;
  module.Init(nullptr, Srv::IdsServiceName, Srv::IdsDisplayName, Srv::IdsDescription, Srv::LibId, Srv::ObjectMap());
  Srv::SStartup& startup = Srv::SStartup::Instance();
  ASSERT_TRUE(startup.RunSequence(module));

  const std::vector<std::string> created = {
      "audio-file compressor", "gatekeeper", "CDR manager", "on-hold file manager", "LCR configuration",
      "bandwidth container", "COM client endpoint", "configuration manager", "PBX endpoint", "H.323 endpoint",
      "mail manager", "voice-call endpoint", "scripting", "SIP endpoint"};
  EXPECT_EQ(recorder.Calls("create "), created);
  // The standalone server enables the gatekeeper and H.323 before SIP exists, then CDR writing.
  EXPECT_EQ(recorder.Calls("enable "), (std::vector<std::string>{"gatekeeper", "H.323 endpoint", "CDR manager"}));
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
  for (int i = 0; i < static_cast<int>(SComponentGroup::Count); ++i)
    Srv::UnregisterComponent(static_cast<SComponentGroup>(i));
}

}  // namespace
