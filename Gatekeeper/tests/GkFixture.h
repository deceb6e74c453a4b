// A gatekeeper over a demo store of its own: timers and the pool run by hand on a clock that moves
// only when told, the event log caught by a sink, the traces captured.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "CacheFixture.h"
#include "Gatekeeper/DeviceImpl.h"
#include "Gatekeeper/GatekeeperImpl.h"
#include "Gatekeeper/GkServices.h"
#include "ThreadTestSupport.h"
#include "velklib/EventLog.h"
#include "velklib/Process.h"

namespace gktest {

using namespace VkGk;
using VkTCL::DeviceType;

inline ThreadTest::TestProcess*& Process() {
  static ThreadTest::TestProcess* process = nullptr;
  return process;
}

class GkEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    Process() = new ThreadTest::TestProcess();
    ThreadTest::ManualTicks::Install();
    Process()->GetTimerList().SetManualProcessing(true);
  }
  void TearDown() override {
    delete Process();
    Process() = nullptr;
  }
};

class GkTest : public cachetest::CacheTest {
protected:
  void SetUp() override {
    CacheTest::SetUp();
    Tools::SetEventLogSink([this](const Tools::SEventLogRecord& record) {
      std::lock_guard<std::mutex> guard(eventMutex);
      events.push_back(record);
    });
  }
  // Start the cache and the gatekeeper; settings and store changes go before.
  void StartGk(bool enable = true) {
    Start();
    gk = SGatekeeperImpl::CreateGatekeeper();
    ASSERT_NE(gk, nullptr);
    for (unsigned module : {SGatekeeperImpl::TraceGk(), SGatekeeperImpl::TraceAdr(), SGatekeeperImpl::TraceLock()})
      Tools::TraceSetModuleLevel(Tools::TraceInfo3, module);
    ASSERT_EQ(gk->Init(), 0);
    if (enable) {
      gk->EnableLogins(1);
      gk->EnableCalls(1);
    }
  }
  void TearDown() override {
    for (SDeviceImpl* device : held) {
      gk->ReleaseDevice(device);
      EXPECT_EQ(device->GetRefCount(), 1) << "references left on a released device";
      VK_DECREF(device);
    }
    if (gk) {
      gk->Shutdown();
      EXPECT_EQ(gk->GetRefCount(), 1);
      VK_DECREF(gk);
    }
    Tools::SetEventLogSink({});
    CacheTest::TearDown();
  }

  SDeviceImpl* Register(int type, const char* ip = "10.0.0.5", bool cti = false) {
    VkTCL::SDevice* device = nullptr;
    EXPECT_EQ(gk->RegisterDevice(type, Tools::SIpAddress(ip), &device, cti), 0);
    auto* impl = static_cast<SDeviceImpl*>(device);
    if (impl) held.push_back(impl);
    return impl;
  }
  // Changes a user through the store's entry, before the cache read it.
  template <class Change>
  void ChangeUser(int id, Change change) {
    if (!cache) Start();
    SConfigStore::STarvoServer::CMUserEntry user = cache->GetUsrEntryForUpd(id, true);
    change(user);
    user.Update();
  }
  std::vector<Tools::SEventLogRecord> Events() {
    std::lock_guard<std::mutex> guard(eventMutex);
    return events;
  }
  // Runs `work` on a thread of its own while another thread holds the gatekeeper's lock: its result,
  // or nothing when it did not finish within 30 s (it waited for the lock).
  std::optional<bool> RunWhileTheGatekeeperIsLocked(std::function<bool()> work) {
    std::promise<void> holding;
    ThreadTest::Latch release;
    std::thread holder([&] {
      SGatekeeperImpl::SGkLock lock(*gk, __FILE__, __LINE__);
      holding.set_value();
      release.Wait();
    });
    holding.get_future().wait();
    auto running = std::async(std::launch::async, std::move(work));
    const bool finished = running.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.Open();
    holder.join();
    if (!finished) return std::nullopt;
    return running.get();
  }
  void RunTimers() {
    Tools::STimeInterval next;
    Process()->GetTimerList().Process(next);
    Tools::SThreadPool::RunQueuedItems();
  }

  SGatekeeperImpl* gk = nullptr;
  std::vector<SDeviceImpl*> held;
  std::mutex eventMutex;
  std::vector<Tools::SEventLogRecord> events;
};

}  // namespace gktest
