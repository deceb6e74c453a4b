// Runs a shell command for a test and keeps what it printed (standard error joined) and its exit code.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace TestSupport {

struct CommandOutcome {
  int code = -1;  // -1: the command could not start or ended by a signal
  std::string output;
};

inline CommandOutcome RunCommand(const std::string& command) {
  CommandOutcome o;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return o;
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) o.output.append(buffer, n);
  const int status = ::pclose(p);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

}  // namespace TestSupport
