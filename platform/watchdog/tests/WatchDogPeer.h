// Test helpers of the watchdog service: a peer that speaks the wire format over the two sockets,
// and the service program started as a child process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velklib/Home.h"
#include "velklib/NamedPipe.h"
#include "velklib/String.h"

extern char** environ;

namespace WatchDogTest {

// One client's two connections: it writes to <base>PipeIn and reads <base>PipeOut.
class RawPeer {
public:
  explicit RawPeer(const std::wstring& base) {
    in = Tools::Plat::ConnectPipeSocket(Tools::Plat::PipePath(base + L"PipeIn"));
    out = Tools::Plat::ConnectPipeSocket(Tools::Plat::PipePath(base + L"PipeOut"));
  }
  ~RawPeer() { Close(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool Connected() const { return in >= 0 && out >= 0; }
  void Close() {
    for (int* fd : {&in, &out})
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
  }

  bool Send(const std::wstring& text) {
    std::string bytes;
    return Tools::Plat::EncodePipeMessage(text, bytes) && SendRaw(bytes);
  }
  bool SendRaw(const std::string& bytes) { return Tools::Plat::SendPipeMessage(in, bytes); }

  // The next message from the service; "<closed>" when it closed the connection, "<none>" after the
  // limit.
  std::wstring Receive(int milliseconds = 20000) {
    pollfd entry{out, POLLIN, 0};
    if (::poll(&entry, 1, milliseconds) != 1) return L"<none>";
    unsigned char buffer[600];
    bool truncated = false;
    long length = Tools::Plat::ReceivePipeMessage(out, buffer, sizeof buffer, truncated, MSG_DONTWAIT);
    if (length == 0) return L"<closed>";
    if (length < 0) return errno == ECONNRESET ? L"<closed>" : L"<none>";
    std::wstring text;
    if (Tools::Plat::DecodePipeMessage(buffer, static_cast<size_t>(length), truncated, text) !=
        Tools::Plat::PipeMessageProblem::None)
      return L"<bad>";
    return text;
  }

  // Registers under `name`; the client id, or 0.
  int Register(const std::wstring& name) {
    if (!Send(L"0:RCL:" + name + L":" + std::to_wstring(::getpid()) + L":0")) return 0;
    std::wstring answer = Receive();
    const std::wstring head = L"0:OK:RCL:";
    if (answer.compare(0, head.size(), head) != 0) return 0;
    return std::stoi(answer.substr(head.size()));
  }

private:
  int in = -1;
  int out = -1;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Waits until `condition` holds; false after the limit.
template <class Condition>
bool Eventually(Condition condition, int seconds = 20) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The folder of the test's own files: $TARVO_HOME/<name>, emptied.
inline std::string TestFolder(const std::string& name) {
  std::string folder = Tools::Plat::HomeFolder() + "/" + name;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::filesystem::create_directories(folder, ignored);
  return folder;
}

// The Options lines of a watchdog service that traces at level 6 under the pipe base name `base`.
inline std::vector<std::string> ServiceSettings(const std::string& base, unsigned checkInterval, bool logOnly) {
  auto dword = [](unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "dword:%08x", value);
    return std::string(text);
  };
  return {"\"CheckInterval\"=" + dword(checkInterval), "\"LogOnly\"=" + dword(logOnly ? 1 : 0),
          "\"BaseName\"=\"" + base + "\"", "\"TraceLevel\"=" + dword(6)};
}

// The program tarvo-watchdogd, started with its own settings folder and its trace lines in a file.
class ServiceProcess {
public:
  // `settings` are value lines of the section Options, e.g. "\"CheckInterval\"=dword:00000064".
  ServiceProcess(const std::string& folder, const std::vector<std::string>& settings,
                 const std::vector<std::string>& arguments = {})
      : folder(folder), log(folder + "/service.log") {
    std::filesystem::create_directories(folder + "/settings");
    std::ofstream hive(folder + "/settings/machine.reg");
    hive << "Windows Registry Editor Version 5.00\n\n"
         << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvo\\TarvoWatchDog\\CurrentVersion\\Options]\n";
    for (const std::string& line : settings) hive << line << "\n";
    hive.close();

    std::vector<std::string> args{Program()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("TARVO_SETTINGS_DIR=", 0) != 0) env.emplace_back(*e);
    env.push_back("TARVO_SETTINGS_DIR=" + folder + "/settings");
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServiceProcess() {
    if (pid > 0) Stop();
  }

  // <build>/bin/tarvo-watchdogd, beside the folder of the test programs.
  static std::string Program() {
    std::error_code ignored;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ignored);
    return (self.parent_path().parent_path() / "bin" / "tarvo-watchdogd").string();
  }

  bool Started() const { return pid > 0; }
  pid_t Pid() const { return pid; }
  std::string Log() const { return ReadFile(log); }
  bool LogContains(const std::string& text) const { return Log().find(text) != std::string::npos; }
  bool WaitForLog(const std::string& text, int seconds = 20) const {
    return Eventually([&] { return LogContains(text) || Exited(); }, seconds) && LogContains(text);
  }
  bool WaitReady() const { return WaitForLog("() serving "); }

  bool Exited() const {
    if (status >= 0) return true;
    int s = 0;
    if (::waitpid(pid, &s, WNOHANG) == pid) status = s;
    return status >= 0;
  }
  // SIGTERM, then the exit status (-1 when it did not end in time).
  int Stop() {
    if (pid <= 0) return -1;
    if (!Exited()) ::kill(pid, SIGTERM);
    if (!Eventually([&] { return Exited(); })) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
      return -1;
    }
    pid = -1;
    return status;
  }

private:
  std::string folder;
  std::string log;
  pid_t pid = -1;
  mutable int status = -1;
};

}  // namespace WatchDogTest
