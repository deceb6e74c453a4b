// A demo store at the default place under this program's $TARVO_HOME, settings without the poller
// thread, the thread pool run by hand, the trace captured, and a count of the store's calls by name.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "cds/Admin.h"
#include "config/CDSManager.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"
#include "velklib/Home.h"
#include "velklib/ThreadPool.h"

#include "ThreadTestSupport.h"
#include "velklib/Trace.h"

namespace cachetest {

using namespace SConfigStore;
using namespace SConfigStore::STarvoServer;

inline void SetOption(const std::wstring& name, uint32_t value) {
  Tools::SConfig cfg(Tools::SConfig::SourceRegistry);
  ASSERT_TRUE(Tools::Plat::SetValue(Tools::Plat::Hive::User, cfg.GetSectionKey(), Tools::Plat::MakeDwordValue(name, value)));
}

class CacheTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A store of its own per test (tests of one program may run at the same time); the key is the
    // default one under $TARVO_HOME, as the cache finds it. The settings are the program's own, under
    // its $TARVO_HOME, emptied for each test: the environment is not changed while the process's
    // threads (house-keeping, pool) may read it.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string folder = Admin::TarvoHome() + "/t/" + info->test_suite_name() + "." + info->name();
    std::filesystem::remove_all(folder);
    // A settings read of another thread may make the folder's write count file again while it is
    // being emptied; the removal is then tried again.
    for (int attempt = 0;; ++attempt) {
      std::error_code error;
      std::filesystem::remove_all(Tools::Plat::SettingsFolder(), error);
      if (!error) break;
      ASSERT_LT(attempt, 100) << error.message();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Tools::TraceInit();
    trace.Attach();
    SetOption(L"DBPollingInterval", 0);
    SetOption(L"NumServerFacades", 2);
    paths = Admin::StorePaths{folder + "/store.db", Admin::DefaultPaths().key};
    url = L"file:" + SConfigStore::FromUtf8(paths.database);
    Admin::CreateStore(paths);
    Admin::LoadSeed(paths, Admin::DemoSeed(), "demo.sql");
    Tools::SThreadPool::SetManualDispatch(true);
  }

  void TearDown() override {
    Tools::SThreadPool::RunQueuedItems();
    cache.reset();
    Tools::SThreadPool::RunQueuedItems();
    trace.Detach();
  }

  // Initialize, optionally InitDatabase, then count every store call from here on.
  CDS::SCDSManager& Start(bool activate = true) {
    cache.reset();
    cache = std::make_unique<CDS::SCDSManager>();
    cache->Initialize(url);
    if (activate) cache->InitDatabase();
    cache->GetLibManager().SetStoreCallHook([this](std::string_view op) {
      std::lock_guard<std::mutex> g(callMutex);
      ++calls[std::string(op)];
      auto it = failures.find(std::string(op));
      if (it != failures.end() && it->second > 0) {
        --it->second;
        throw CMSDBConcurrencyException(L"changed meanwhile");
      }
    });
    return *cache;
  }

  int Calls(const std::string& op) {
    std::lock_guard<std::mutex> g(callMutex);
    return calls[op];
  }
  int AllCalls() {
    std::lock_guard<std::mutex> g(callMutex);
    int n = 0;
    for (auto& [k, v] : calls) n += v;
    return n;
  }
  void FailNext(const std::string& op, int times) {
    std::lock_guard<std::mutex> g(callMutex);
    failures[op] = times;
  }
  void ResetCalls() {
    std::lock_guard<std::mutex> g(callMutex);
    calls.clear();
  }

  void ExecOther(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(paths.database.c_str(), &db), SQLITE_OK);
    // the store's background writer may hold the database for one batch
    sqlite3_busy_timeout(db, 10000);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
  }

  void TraceLevel(int level) { Tools::TraceSetModuleLevel(level, CDS::TraceModule()); }
  std::string Trace() { return trace.Text(); }

  Tools::SThreadPool pool;  // outlives the cache, so items queued at its end are still run
  // Written by the process's threads while the test reads it.
  ThreadTest::TraceCapture trace;
  Admin::StorePaths paths;
  std::wstring url;
  std::unique_ptr<CDS::SCDSManager> cache;
  std::mutex callMutex;
  std::map<std::string, int> calls;
  std::map<std::string, int> failures;
};

}  // namespace cachetest
