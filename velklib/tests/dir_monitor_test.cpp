#include "velklib/Home.h"
#include "velklib/DirMonitor.h"

#include "ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

using Tools::SDirChangeMonitor;

namespace {

// Monitor threads delete themselves through the process object's housekeeping.
ThreadTest::TestProcess* g_process = nullptr;

const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(g_process));

// Records the notifications and lets the test wait for them without sleeping.
class Receiver {
public:
  VK_NOTIFIER(Receiver, OnChange);

  void OnChange(int, int changed) {
    std::lock_guard<std::mutex> g(m);
    calls.push_back(changed != 0);
    cv.notify_all();
  }

  // Waits (at most `ms`) until a call with `changed` arrived; true when it did.
  bool WaitFor(bool changed, int ms = 10000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
      for (size_t i = seen; i < calls.size(); ++i)
        if (calls[i] == changed) {
          seen = i + 1;
          return true;
        }
      return false;
    });
  }

  size_t Count() {
    std::lock_guard<std::mutex> g(m);
    return calls.size();
  }

  Tools::SNotifier Notifier() { return Tools::SNotifier(new OnChange_SNotifier(this)); }

private:
  std::mutex m;
  std::condition_variable cv;
  std::vector<bool> calls;
  size_t seen = 0;
};

class DirMonitorTest : public ::testing::Test {
protected:
  void SetUp() override {
    base = Tools::Plat::HomeFolder() + "/dirmon-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    ASSERT_TRUE(std::filesystem::create_directories(base));
  }
  void TearDown() override {
    // Ended monitor threads are gone before the next test.
    for (int i = 0; i < 1000 && g_process->GetAutoDeleteCount() > 0; ++i) usleep(10000);
    EXPECT_EQ(0u, g_process->GetAutoDeleteCount());
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }

  static std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }
  static void Touch(const std::string& path) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs("x", f);
    fclose(f);
  }

  std::string base;
};

TEST_F(DirMonitorTest, RefusesAnEmptyFolderAndAnIdleStop) {
  SDirChangeMonitor monitor;
  EXPECT_FALSE(monitor.MonitorChanges(SDirChangeMonitor::NotifyFileName, false));
  EXPECT_FALSE(monitor.IsMonitoring());
  EXPECT_FALSE(monitor.StopMonitoring());
}

TEST_F(DirMonitorTest, ReportsCreatedAndRenamedFilesUntilStopped) {
  Receiver receiver;
  SDirChangeMonitor monitor;
  monitor.SetDirectory(W(base));
  monitor.SetNotifier(receiver.Notifier());
  ASSERT_TRUE(monitor.MonitorChanges(SDirChangeMonitor::NotifyFileName, false));
  EXPECT_TRUE(monitor.IsMonitoring());
  EXPECT_FALSE(monitor.MonitorChanges(SDirChangeMonitor::NotifyFileName, false)) << "one watch at a time";

  // The watch may not be armed yet when the first file appears: create until a report comes.
  bool reported = false;
  for (int i = 0; i < 50 && !reported; ++i) {
    Touch(base + "/created-" + std::to_string(i));
    reported = receiver.WaitFor(true, 200);
  }
  ASSERT_TRUE(reported) << "a created file is reported";

  ASSERT_EQ(0, rename((base + "/created-0").c_str(), (base + "/renamed").c_str()));
  EXPECT_TRUE(receiver.WaitFor(true)) << "a renamed file is reported";

  EXPECT_TRUE(monitor.StopMonitoring());
  EXPECT_FALSE(monitor.IsMonitoring());
  EXPECT_FALSE(monitor.StopMonitoring());

  // A stopped monitor can watch again.
  ASSERT_TRUE(monitor.MonitorChanges(SDirChangeMonitor::NotifyFileName | SDirChangeMonitor::NotifyLastWrite, false));
  reported = false;
  for (int i = 0; i < 50 && !reported; ++i) {
    Touch(base + "/again-" + std::to_string(i));
    reported = receiver.WaitFor(true, 200);
  }
  EXPECT_TRUE(reported);
}

TEST_F(DirMonitorTest, SubtreeCoversExistingAndNewSubfolders) {
  ASSERT_EQ(0, mkdir((base + "/old").c_str(), 0700));
  Receiver receiver;
  SDirChangeMonitor monitor;
  monitor.SetDirectory(W(base));
  monitor.SetNotifier(receiver.Notifier());
  ASSERT_TRUE(monitor.MonitorChanges(SDirChangeMonitor::NotifyFileName | SDirChangeMonitor::NotifyDirName, true));
  bool reported = false;
  for (int i = 0; i < 50 && !reported; ++i) {
    Touch(base + "/old/f" + std::to_string(i));
    reported = receiver.WaitFor(true, 200);
  }
  ASSERT_TRUE(reported) << "a file in an existing subfolder";

  ASSERT_EQ(0, mkdir((base + "/new").c_str(), 0700));
  ASSERT_TRUE(receiver.WaitFor(true)) << "the new subfolder itself";
  reported = false;
  for (int i = 0; i < 50 && !reported; ++i) {
    Touch(base + "/new/f" + std::to_string(i));
    reported = receiver.WaitFor(true, 200);
  }
  EXPECT_TRUE(reported) << "a file in a subfolder made while watching";
}

TEST_F(DirMonitorTest, MissingOrRemovedFolderEndsTheWatchWithFalse) {
  Receiver receiver;
  SDirChangeMonitor monitor;
  monitor.SetNotifier(receiver.Notifier());
  monitor.SetDirectory(W(base + "/does-not-exist"));
  ASSERT_TRUE(monitor.MonitorChanges(SDirChangeMonitor::NotifyFileName, false));
  ASSERT_TRUE(receiver.WaitFor(false));
  EXPECT_EQ(1u, receiver.Count());
  EXPECT_FALSE(monitor.IsMonitoring());
  EXPECT_FALSE(monitor.StopMonitoring());

  // A watched folder deleted while watched.
  std::string doomed = base + "/doomed";
  ASSERT_EQ(0, mkdir(doomed.c_str(), 0700));
  monitor.SetDirectory(W(doomed));
  ASSERT_TRUE(monitor.MonitorChanges(SDirChangeMonitor::NotifyFileName, false));
  bool armed = false;
  for (int i = 0; i < 50 && !armed; ++i) {
    Touch(doomed + "/f" + std::to_string(i));
    armed = receiver.WaitFor(true, 200);
  }
  ASSERT_TRUE(armed);
  std::filesystem::remove_all(doomed);
  ASSERT_TRUE(receiver.WaitFor(false)) << "the end of the watch is reported";
  for (int i = 0; i < 1000 && monitor.IsMonitoring(); ++i) usleep(10000);
  EXPECT_FALSE(monitor.IsMonitoring());
  EXPECT_FALSE(monitor.StopMonitoring());
}

TEST_F(DirMonitorTest, DestroyingAWatchingMonitorStopsIt) {
  Receiver receiver;
  {
    SDirChangeMonitor monitor;
    monitor.SetDirectory(W(base));
    monitor.SetNotifier(receiver.Notifier());
    ASSERT_TRUE(monitor.MonitorChanges(SDirChangeMonitor::NotifyFileName, true));
  }
  Touch(base + "/after");
  SUCCEED();
}

}  // namespace
