// fork() for a program a test starts (a server, a phone, a mail sink). When the test's main thread
// forks, the child is sent SIGTERM as soon as the test process ends, however it ends: a crash, a
// sanitizer's abort, a kill from outside. No server then outlives its test holding ports and files.
// A child forked by another thread is left as plain fork() leaves it: the signal follows the thread
// that forked, which may end long before the test does.
#pragma once

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

namespace TestSupport {

inline pid_t ForkTiedToTest() {
  const pid_t test = ::getpid();
  const bool mainThread = ::gettid() == test;
  const pid_t pid = ::fork();
  if (pid == 0 && mainThread) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != test) ::_exit(126);  // the test ended before the signal was asked for
  }
  return pid;
}

}  // namespace TestSupport
