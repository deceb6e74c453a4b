// Shared helpers of the thread, timer, pool, queue and state-machine tests: the one process object
// of a test program, a trace sink that tests can wait on, a tick clock that only moves when told,
// and local settings written before the process starts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <errno.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "velklib/Hive.h"
#include "velklib/Process.h"
#include "velklib/ThreadPool.h"
#include "velklib/String.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"

namespace ThreadTest {

class TestProcess : public Tools::SProcess {
public:
  TestProcess() : SProcess("VelkLib", program_invocation_short_name, 1, 0) {}
  void Main() override {}
};

// The one process object of a test program: built before the first test, deleted after the last.
class ProcessEnvironment : public ::testing::Environment {
public:
  // `before` runs first, e.g. to write settings the process object reads when it is made.
  explicit ProcessEnvironment(TestProcess*& slot, std::function<void()> before = {})
      : slot(slot), before(std::move(before)) {}
  void SetUp() override {
    if (before) before();
    slot = new TestProcess();
  }
  void TearDown() override {
    delete slot;
    slot = nullptr;
  }

private:
  TestProcess*& slot;
  std::function<void()> before;
};

// Settings live under the key the process object's names give.
inline std::wstring OptionsKey(const char* section = "Options") {
  return Tools::ToWideString(std::string("SOFTWARE\\VelkLib\\") + program_invocation_short_name +
                             "\\CurrentVersion\\" + section);
}

inline void PrepareSettingsFolder() {
  std::error_code ignored;
  std::filesystem::create_directories(Tools::Plat::SettingsFolder(), ignored);
}

// Settings of earlier runs of the same program are dropped.
inline void DeleteMachineKey(const char* section) {
  PrepareSettingsFolder();
  Tools::Plat::DeleteKey(Tools::Plat::Hive::Machine, OptionsKey(section));
}

inline void CreateMachineKey(const char* section) {
  PrepareSettingsFolder();
  Tools::Plat::CreateKey(Tools::Plat::Hive::Machine, OptionsKey(section));
}

inline void SetMachineNumber(const char* section, const char* name, uint32_t value) {
  PrepareSettingsFolder();
  Tools::Plat::SetValue(Tools::Plat::Hive::Machine, OptionsKey(section),
                        Tools::Plat::MakeDwordValue(Tools::ToWideString(name), value));
}

inline void SetMachineString(const char* section, const char* name, const std::string& value) {
  PrepareSettingsFolder();
  Tools::Plat::SetValue(Tools::Plat::Hive::Machine, OptionsKey(section),
                        Tools::Plat::MakeStringValue(Tools::ToWideString(name), Tools::ToWideString(value)));
}

// A tick counter that moves only when a test advances it.
struct ManualTicks {
  static std::atomic<uint32_t>& Value() {
    static std::atomic<uint32_t> ticks{1000};
    return ticks;
  }
  static uint32_t Read() { return Value().load(); }
  static void Install() { Tools::SetTickSource(&Read); }
  static void Advance(uint32_t ms) { Value().fetch_add(ms); }
};

// Collects finished trace lines; tests wait for a text to appear.
class TraceCapture : public std::streambuf {
public:
  TraceCapture() : stream(this) {}
  ~TraceCapture() override { Detach(); }

  void Attach() { Tools::TraceSetStream(&stream); }
  void Detach() { Tools::TraceSetStream(nullptr); }

  std::string Text() {
    std::lock_guard<std::mutex> guard(lock);
    return text;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock);
    text.clear();
  }
  bool Contains(const std::string& part) { return Text().find(part) != std::string::npos; }
  size_t Count(const std::string& part) {
    std::string all = Text();
    size_t n = 0;
    for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + part.size())) ++n;
    return n;
  }
  // Waits until `part` occurs at least `times` times; generous limits keep slow machines green.
  bool WaitFor(const std::string& part, size_t times = 1, int seconds = 20) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(seconds), [&] {
      size_t n = 0;
      for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
      return n >= times;
    });
  }

protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      char ch = static_cast<char>(c);
      xsputn(&ch, 1);
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      std::lock_guard<std::mutex> guard(lock);
      text.append(s, static_cast<size_t>(n));
    }
    changed.notify_all();
    return n;
  }

private:
  std::mutex lock;
  std::condition_variable changed;
  std::string text;
  std::ostream stream;
};

// Waits until `condition` holds; false after the limit.
template <class Condition>
bool WaitUntil(Condition condition, int seconds = 20) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A gate that blocked work items wait on.
class Latch {
public:
  void Open() {
    {
      std::lock_guard<std::mutex> guard(lock);
      open = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> guard(lock);
    cv.wait(guard, [&] { return open; });
  }

private:
  std::mutex lock;
  std::condition_variable cv;
  bool open = false;
};

// A test that raises one trace module to level 6 and captures the lines, restoring both after.
class ModuleTraceTest : public ::testing::Test {
protected:
  explicit ModuleTraceTest(unsigned (*module)()) : traceModule(module) {}
  void SetUp() override {
    level = Tools::TraceGetModuleLevel(traceModule());
    Tools::TraceSetModuleLevel(Tools::TraceInfo3, traceModule());
    capture.Attach();
  }
  void TearDown() override {
    capture.Detach();
    Tools::TraceSetModuleLevel(level, traceModule());
  }
  unsigned (*traceModule)();
  TraceCapture capture;
  int level = 0;
};

// A work item that runs a function.
class Job {
public:
  explicit Job(std::function<void()> body) : body(std::move(body)) {}
  void Run() { body(); }
  Tools::SNotifier Notifier() { return Tools::SNotifier(new Run_SNotifier(this)); }
  VK_NOTIFIER(Job, Run);

private:
  std::function<void()> body;
};

// With manual timers and a manually dispatched pool: runs queued pool items and due timers of
// `process` until neither has anything left.
inline void RunUntilIdle(TestProcess& process, const char* caller = "RunUntilIdle") {
  for (int guard = 0; guard < 100000; ++guard) {
    Tools::STimeInterval next;
    process.GetTimerList().Process(next);
    if (Tools::SThreadPool::RunQueuedItems() == 0) {
      process.GetTimerList().Process(next);
      if (Tools::SThreadPool::RunQueuedItems() == 0) return;
    }
  }
  ADD_FAILURE() << caller << ": work keeps queuing itself";
}

}  // namespace ThreadTest
