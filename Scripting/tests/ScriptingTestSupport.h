// What the script host's tests stand on: one process object (timers fire only when a test moves the
// clock), a demo store with the server's cache over it, a script manager with the signing component
// and a DVN certificate whose private key the tests sign with, trace and event-log capture, and a
// runner that puts a user's script into the store and runs it on a real engine thread against the
// fake script server.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FakeScriptServer.h"
#include "Scripting/Common.h"
#include "Scripting/ScriptFileCache.h"
#include "Scripting/ScriptHost.h"
#include "Scripting/ScriptManager.h"
#include "ThreadTestSupport.h"
#include "cds/Admin.h"
#include "config/CDSManager.h"
#include "scriptsign/Signing.h"
#include "velklib/EventLog.h"
#include "velklib/Home.h"
#include "velklib/ThreadPool.h"
#include "velklib/Timer.h"
#include "velklib/Trace.h"

namespace ScriptTest {

namespace fs = std::filesystem;

inline ThreadTest::TestProcess*& Process() {
  static ThreadTest::TestProcess* process = nullptr;
  return process;
}

class ScriptEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    ThreadTest::PrepareSettingsFolder();
    ThreadTest::DeleteMachineKey("Options");
    ThreadTest::SetMachineNumber("Options", "DBPollingInterval", 0);
    Process() = new ThreadTest::TestProcess();
    ThreadTest::ManualTicks::Install();
    Process()->GetTimerList().SetManualProcessing(true);
    pool = new Tools::SThreadPool(1, 3);
  }
  void TearDown() override {
    delete pool;
    delete Process();
    Process() = nullptr;
  }

private:
  Tools::SThreadPool* pool = nullptr;
};

// Moves the virtual clock and fires the timers that fall due (their notifiers run on the pool).
inline void Advance(uint32_t ms) {
  ThreadTest::ManualTicks::Advance(ms);
  Tools::STimeInterval next;
  Process()->GetTimerList().Process(next);
}

// Event-log records of the test, by id.
class EventCapture {
public:
  EventCapture() {
    Tools::SetEventLogSink([this](const Tools::SEventLogRecord& r) {
      std::lock_guard<std::mutex> guard(lock);
      records.push_back(r);
    });
  }
  ~EventCapture() { Tools::SetEventLogSink({}); }
  std::vector<Tools::SEventLogRecord> Of(unsigned id) {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Tools::SEventLogRecord> out;
    for (const auto& r : records)
      if (r.eventId == id) out.push_back(r);
    return out;
  }

private:
  std::mutex lock;
  std::vector<Tools::SEventLogRecord> records;
};

// The demo store of the test with the server's cache over it, and the script manager.
class ScriptWorld {
public:
  // `seed`: SQL run on the demo store before the server's cache opens it.
  explicit ScriptWorld(bool withCertificate = true, const std::string& seed = "") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    folder = SConfigStore::Admin::TarvoHome() + "/t/" + name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    store = SConfigStore::Admin::StorePaths{folder + "/store.db", SConfigStore::Admin::DefaultPaths().key};
    SConfigStore::Admin::CreateStore(store);
    SConfigStore::Admin::LoadSeed(store, SConfigStore::Admin::DemoSeed(), "demo.sql");
    if (!seed.empty()) SConfigStore::Admin::LoadSeed(store, seed, "test.sql");
    cache = std::make_unique<CDS::SCDSManager>();
    cache->Initialize(L"file:" + SConfigStore::FromUtf8(store.database));
    cache->InitDatabase();

    EXPECT_TRUE(dvnKey.Generate());
    EXPECT_TRUE(pwtKey.Generate());
    if (withCertificate) {
      WriteText(folder + "/dvn.pem", dvnKey.PublicPem());
      WriteText(folder + "/pwt.pem", pwtKey.PublicPem());
      ThreadTest::SetMachineString("Options", Scripting::Setting::ScriptSignCertDVN, folder + "/dvn.pem");
      ThreadTest::SetMachineString("Options", Scripting::Setting::ScriptSignCertPWT, folder + "/pwt.pem");
    }
    manager.reset(Scripting::SScriptManager::Create());
    EXPECT_EQ(manager->Initialize(L"", 0), 0);
    fileCache = std::make_unique<Scripting::SScriptFCache>(manager.get());
    fileCache->Initialize();
    Scripting::SScriptFCache::SetInstance(fileCache.get());
  }
  ~ScriptWorld() {
    Scripting::SScriptFCache::SetInstance(nullptr);
    fileCache.reset();
    manager.reset();
    cache.reset();
    ThreadTest::DeleteMachineKey("Options");
    ThreadTest::SetMachineNumber("Options", "DBPollingInterval", 0);
  }

  static void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  // Stores a file for a user (scope User) or for everybody (SystemDefault with user 0).
  void Put(const std::wstring& name, const std::string& bytes, int userId = 1, int scope = 1) {
    cache->GetLibManager().GetFilesFacade().AddTarvoFile(name, scope, L"CallRoutingScripts", userId, L"",
                                                         std::vector<unsigned char>(bytes.begin(), bytes.end()), true);
  }
  // A text signed with the DVN (or PWT) key, as UTF-8 bytes.
  std::string Signed(const std::wstring& text, bool pwt = false) const {
    const std::wstring content = text.empty() || text.back() == L'\n' ? text : text + L"\n";
    return Tools::WideToUtf8(content + ScriptSign::MakeSignatureBlock(content, L"'", pwt ? pwtKey : dvnKey, L"\n"));
  }

  std::string folder;
  SConfigStore::Admin::StorePaths store;
  std::unique_ptr<CDS::SCDSManager> cache;
  ScriptSign::SKey dvnKey, pwtKey;
  std::unique_ptr<Scripting::SScriptManager> manager;
  std::unique_ptr<Scripting::SScriptFCache> fileCache;
};

// A test of the script host: the trace of the host's modules and the event log captured, and a world
// of its own.
class ScriptHostTest : public ::testing::Test {
protected:
  void SetUp() override {
    capture.Attach();
    for (unsigned module : {Scripting::ScriptApiModule(), Scripting::ScriptModule(), Scripting::ScriptCacheModule()})
      Tools::TraceSetModuleLevel(Tools::TraceInfo3, module);
  }
  void TearDown() override { capture.Detach(); }

  ThreadTest::TraceCapture capture;
  EventCapture events;
  ScriptWorld world;
};

// One script run: the host made by the manager for the fake server, initialised for a user.
class ScriptRun {
public:
  ScriptRun(ScriptWorld& world, FakeScriptServer& server, unsigned long traceId = 7) : world(world), server(server) {
    host = world.manager->CreateScriptHost(&server, traceId);
    server.host = host;
  }
  ~ScriptRun() { End(); }

  // Puts `body` (with the version marker added) as alice's callrouting.vbs and initialises the host.
  PBXCtl::SScriptErr Load(const std::string& body, int userId = 1) {
    world.fileCache->Clear();
    world.Put(L"callrouting.vbs", "' ScriptVersion: 1\n" + body, userId);
    return host->Initialize(userId, L"");
  }
  // Starts the loaded script and waits (bounded) until it reported its end.
  bool StartAndWait() {
    host->StartScript();
    return server.WaitFor("OnScriptFinished");
  }
  // Deletes and releases the host and waits until its engine thread ended.
  void End() {
    if (!host) return;
    PBXCtl::SScriptHostItf* h = host;
    auto* concrete = static_cast<Scripting::SScriptHost*>(h);
    h->Delete(false);
    EXPECT_TRUE(ThreadTest::WaitUntil([&] { return !concrete->IsEngineRunning(); })) << "engine thread still runs";
    server.host = nullptr;
    host = nullptr;
    h->DecRef(__FILE__, __LINE__);
    EXPECT_TRUE(ThreadTest::WaitUntil([&] { return server.refs.load() == 0; })) << "the script server is still held";
  }
  Scripting::SScriptHost& Host() { return *static_cast<Scripting::SScriptHost*>(host); }

  PBXCtl::SScriptHostItf* host = nullptr;

private:
  ScriptWorld& world;
  FakeScriptServer& server;
};

// The values a script reports come back through a request the server logs: R v sets the calling number.
inline const std::string kReport = "Sub R(v)\n  PBXCall.CallingPartyNumber = CStr(v)\nEnd Sub\n";

inline std::vector<std::string> Reports(FakeScriptServer& server) {
  std::vector<std::string> out;
  for (const std::string& call : server.Calls("SetCallingNumReq(")) out.push_back(call.substr(17, call.size() - 18));
  return out;
}

// Runs a script whose main is `mainBody` (R available) to its end and gives what it reported.
inline std::vector<std::string> RunMain(ScriptWorld& world, FakeScriptServer& server, const std::string& mainBody) {
  ScriptRun run(world, server);
  EXPECT_EQ(run.Load(kReport + "Sub main\n" + mainBody + "\nEnd Sub\n"), 0);
  EXPECT_TRUE(run.StartAndWait());
  run.End();
  return Reports(server);
}

}  // namespace ScriptTest
