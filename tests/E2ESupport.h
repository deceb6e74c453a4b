// Starting the real programs from <build>/bin as a user does, and reading what they leave behind.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FreePort.h"
#include "TiedFork.h"

namespace e2e {

namespace fs = std::filesystem;

inline const std::string kBin = TARVO_BIN_DIR;

using ThreadTest::FreePort;

inline int RunTool(const std::string& command) { return std::system(command.c_str()); }

// What a shell command writes on its standard output.
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// In a child after fork: becomes the program, or ends with 127.
[[noreturn]] inline void Exec(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// `outFile`/`errorFile`, when given, receive the program's standard output and error.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& errorFile = {},
                   const std::string& outFile = {}) {
  pid_t pid = TestSupport::ForkTiedToTest();
  if (pid == 0) {
    for (const auto& [file, target] : {std::pair{errorFile, 2}, std::pair{outFile, 1}}) {
      if (file.empty()) continue;
      const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) dup2(fd, target);
    }
    Exec(argv);
  }
  return pid;
}

// Starts the program in a session of its own whose controlling terminal, in the foreground, is its
// standard error; `terminal` receives the other side of it (-1 when no terminal could be had).
inline pid_t SpawnOnTerminal(const std::vector<std::string>& argv, int& terminal) {
  terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) return -1;
  const std::string side = ptsname(terminal);
  pid_t pid = TestSupport::ForkTiedToTest();
  if (pid == 0) {
    setsid();
    const int fd = open(side.c_str(), O_RDWR);  // a session leader's first terminal becomes its own
    if (fd < 0) _exit(126);
    dup2(fd, 2);
    Exec(argv);
  }
  return pid;
}

// Reads the terminal until `text` has come or the limit passed; what came.
inline std::string ReadTerminalUntil(int terminal, const std::string& text, std::chrono::seconds limit) {
  std::string all;
  auto end = std::chrono::steady_clock::now() + limit;
  while (all.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{terminal, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  return all;
}

// The exit code, or -1 when the process did not end within the limit (it is then killed).
inline int WaitExit(pid_t pid, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// Asks the program to stop (SIGTERM) and waits for its end; killed when the limit passes.
inline void Stop(pid_t& pid, std::chrono::seconds limit) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  WaitExit(pid, limit);
  pid = -1;
}

struct SRun {
  int exitCode;
  std::string out;
  std::string err;
};

// Runs the program to its end; its output goes through files in `folder`.
inline SRun Run(const std::vector<std::string>& argv, const fs::path& folder,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
  const fs::path out = folder / "stdout.txt", err = folder / "stderr.txt";
  const int code = WaitExit(Spawn(argv, err.string(), out.string()), limit);
  return {code, ReadFile(out), ReadFile(err)};
}

}  // namespace e2e

namespace e2e {

// The first of `count` consecutive ports of this process's block, even and free at the moment of
// asking: SIPp binds its media port and the ones above it (RTCP, video) as well.
inline int FreePortRun(int count = 4) { return ThreadTest::FreePortRun(count); }

// A UDP socket bound to `port` on every address, so that no other program can have the port while
// it is open (a server's port range used up); -1 when the port cannot be bound.
inline int HoldUdpPort(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace e2e

namespace e2e {

// A UDP socket bound to a free loopback port; `port` receives the port.
inline int OpenLoopbackUdp(int& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  port = ntohs(a.sin_port);
  return fd;
}

// The messages of a SIPp message log or a baresip SIP trace that begin with `start`.
inline std::vector<std::string> Messages(const std::string& log, const std::string& start) {
  std::vector<std::string> found;
  for (size_t at = log.find(start); at != std::string::npos; at = log.find(start, at + 1)) {
    if (at > 0 && log[at - 1] != '\n') continue;
    size_t end = log.find("\n-----", at);  // SIPp's separator
    for (const char* baresip : {"\nUDP ", "\nTCP "}) end = std::min(end, log.find(baresip, at));
    found.push_back(log.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  return found;
}

// How often `what` occurs in `text`.
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The call lines of a CSV call-detail file (behind its "Version: " line and its header), split into
// fields without their quotes.
inline std::vector<std::vector<std::string>> CdrRecords(const fs::path& file) {
  std::vector<std::vector<std::string>> records;
  std::istringstream in(ReadFile(file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.rfind("\"CallId\"", 0) == 0 || line.rfind("Version: ", 0) == 0) continue;
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (char c : line) {
      if (c == '"') quoted = !quoted;
      else if (c == ',' && !quoted) fields.emplace_back();
      else if (c != '\r') fields.back() += c;
    }
    records.push_back(std::move(fields));
  }
  return records;
}

}  // namespace e2e
