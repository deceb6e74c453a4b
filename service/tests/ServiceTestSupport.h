// Shared by the service host's tests: the test's own state root, files in it, and a runner for the
// server program with captured output.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "velklib/Home.h"

extern char** environ;

namespace svctest {

namespace fs = std::filesystem;

inline std::string ProgramFolder() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string path = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  return path.substr(0, path.find_last_of('/'));
}

// $TARVO_HOME of this test process: a folder the test program made for itself at its start.
inline std::string Home() {
  return Tools::Plat::HomeFolder();
}

// A fresh folder below the home, named after the running test.
inline std::string TestFolder() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name)
    if (c == '/') c = '_';
  std::string folder = Home() + "/t/" + name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

inline std::string WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The server program of this build: ../bin/tarvosrv from the test program's folder.
inline std::string ServerProgram() { return ProgramFolder() + "/../bin/tarvosrv"; }

// A started program with its output in files.
class SProgram {
public:
  // Starts `program` with the arguments; `env` replaces or adds variables (an empty value removes
  // one).
  SProgram(const std::string& program, const std::vector<std::string>& arguments,
           const std::map<std::string, std::string>& env, const std::string& outputFolder)
      : outPath(outputFolder + "/stdout.txt"), errPath(outputFolder + "/stderr.txt") {
    std::map<std::string, std::string> variables;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      size_t eq = entry.find('=');
      if (eq != std::string::npos) variables[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
      if (value.empty())
        variables.erase(name);
      else
        variables[name] = value;
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : variables) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~SProgram() {
    if (pid > 0 && !ended) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  bool Started() const { return pid > 0; }
  void Signal(int signal) const { ::kill(pid, signal); }

  // The exit code; -1 when it did not end within the limit (it is killed then) or ended by a signal.
  int Wait(int seconds = 60) {
    if (pid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ended = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ended = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Out() const { return ReadFile(outPath); }
  std::string Err() const { return ReadFile(errPath); }

private:
  std::string outPath, errPath;
  pid_t pid = -1;
  bool ended = false;
};

// Runs the program to its end.
struct SRunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};
inline SRunResult Run(const std::string& program, const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& env, const std::string& outputFolder) {
  SProgram p(program, arguments, env, outputFolder);
  SRunResult r;
  r.exitCode = p.Wait();
  r.out = p.Out();
  r.err = p.Err();
  return r;
}

// The receiving end of a service manager's notification socket: an abstract socket (no file, so no
// limit of the path's length), named "@" + a name unique to this process.
class SNotifySocket {
public:
  SNotifySocket() {
    static int counter = 0;
    path = "@tarvo-notify-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, path.data() + 1, path.size() - 1);
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~SNotifySocket() {
    if (fd >= 0) ::close(fd);
  }
  bool IsBound() const { return bound; }
  const std::string& Path() const { return path; }

  // The next message, empty when none came within the limit; 0 seconds takes only what is there.
  std::string Receive(int seconds = 60) {
    timeval limit{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, seconds == 0 ? MSG_DONTWAIT : 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  // Messages until one contains `text` (included); stops early at an empty receive.
  std::vector<std::string> ReceiveUntil(const std::string& text, int seconds = 60) {
    std::vector<std::string> messages;
    for (;;) {
      std::string m = Receive(seconds);
      if (m.empty()) break;
      messages.push_back(m);
      if (m.find(text) != std::string::npos) break;
    }
    return messages;
  }

private:
  std::string path;
  int fd = -1;
  bool bound = false;
};

}  // namespace svctest
