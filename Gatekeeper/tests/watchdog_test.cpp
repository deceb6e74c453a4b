// The gatekeeper's lock is the mutex the watchdog watches: held past its time-out, the real watchdog
// service (log-only) takes the server for dead.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Gatekeeper/GatekeeperImpl.h"
#include "ThreadTestSupport.h"
#include "WatchDogPeer.h"
#include "velklib/String.h"
#include "velklib/WatchDog.h"

namespace {

using namespace Tools;
using namespace WatchDogTest;

ThreadTest::TestProcess* g_process = nullptr;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(
    g_process, [] { ThreadTest::SetMachineNumber("Options", "WatchDogAckTimeout", 2000); }));

TEST(GatekeeperWatchdog, HoldingTheLockPastItsTimeoutMakesTheServerDead) {
  const std::string base = "GkWd" + std::to_string(::getpid()) + "_";
  const std::string folder = TestFolder(base);
  auto service = std::make_unique<ServiceProcess>(
      folder, ServiceSettings(base, 100, true));
  ASSERT_TRUE(service->Started()) << ServiceProcess::Program();
  ASSERT_TRUE(service->WaitReady()) << service->Log();

  VkGk::SGatekeeperImpl* gk = VkGk::SGatekeeperImpl::CreateGatekeeper();
  ASSERT_NE(gk, nullptr);
  auto* link = new SWatchDog();
  ASSERT_EQ(link->Connect(ToWideString(base), L"TarvoSrv"), 0) << service->Log();
  // The start-up registers the gatekeeper's mutex under the process name and "SGatekeeper", with
  // "GkMutexTimeout": a short one here.
  ASSERT_EQ(link->RegisterMutex(ToWideString(VkGk::GatekeeperMutexName), 400, L""), 0);
  EXPECT_TRUE(service->WaitForLog("() client 1 object 1 alive")) << service->Log();

  std::promise<void> holding;
  ThreadTest::Latch release;
  std::thread hung([&] {
    VkGk::SGatekeeperImpl::SGkLock lock(*gk, __FILE__, __LINE__);
    holding.set_value();
    release.Wait();
  });
  holding.get_future().wait();
  const std::string pid = std::to_string(::getpid());
  EXPECT_TRUE(service->WaitForLog("() client 1 TarvoSrv (pid " + pid + ") is dead: check of object 1 "))
      << service->Log();
  EXPECT_TRUE(service->WaitForLog("() log-only mode: pid " + pid + " not signalled"));
  release.Open();
  hung.join();

  delete link;
  EXPECT_EQ(service->Stop() >> 8, 0);
  VK_DECREF(gk);
  std::error_code ignored;
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(folder, ignored);
}

}  // namespace
