// A program a test starts ends with the test, however the test ends.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "TiedFork.h"

namespace {

// Whether an orphan handed to this process (its subreaper) still runs; reaped once it ended.
bool Running(pid_t pid, int& status) { return ::waitpid(pid, &status, WNOHANG) == 0; }

// A "test" process starts a long sleep the way a test starts its server, hands its pid over and dies
// without cleaning up (as a crash would): the sleep is ended. A program started from another thread
// of the test is not tied (the thread may end first) and lives on.
TEST(TiedFork, AChildOfTheMainThreadEndsWithTheTestAndOneOfAnotherThreadDoesNot) {
  // The test's orphans come here rather than to init, to be waited for.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    auto start = [] {
      const pid_t child = TestSupport::ForkTiedToTest();
      if (child == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      return child;
    };
    pid_t started[2] = {start(), -1};
    std::thread([&] { started[1] = start(); }).join();
    if (::write(pids[1], started, sizeof started) != sizeof started) ::_exit(2);
    ::_exit(0);
  }
  ::close(pids[1]);
  pid_t started[2] = {-1, -1};
  ASSERT_EQ(::read(pids[0], started, sizeof started), ssize_t(sizeof started));
  ::close(pids[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(test, &status, 0), test);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int tied = 0, untied = 0;
  while (Running(started[0], tied) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(WIFSIGNALED(tied) && WTERMSIG(tied) == SIGTERM) << "the main thread's child outlived its test";
  EXPECT_TRUE(Running(started[1], untied)) << "another thread's child was tied to the thread";
  ::kill(started[1], SIGKILL);
  ::waitpid(started[1], &untied, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
