// The watchdog service: it listens on the two pipes of the watchdog link, registers clients and
// gives them ids, keeps one check timer per watched object, sends "CHK" when it runs out and takes a
// client whose answer does not come within the object's answer time-out, or says ":0", for dead.
// A dead client is logged and sent SIGABRT (by the process id the kernel reported for its
// connection), or only logged in log-only mode.
//
// One thread runs everything: Run() polls the listeners, the connections and the timers until
// Stop() is called or a stop descriptor becomes readable.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace WatchDogD {

struct SServiceOptions {
  std::wstring baseName = L"TarvoWatchDog";  // "BaseName": the pipes <base>PipeIn and <base>PipeOut
  int checkInterval = 60000;                 // "CheckInterval" (ms): 0 keeps the client's, -1 no checks
  bool logOnly = false;                      // "LogOnly": dead clients are logged, not signalled
  uid_t serverUser = static_cast<uid_t>(-1); // "ServerUser": the only user served; -1 this process's
  int traceLevel = 4;                        // "TraceLevel" of the trace module "WatchDogD "
};

// The settings of the section "Options" in the machine hive. False, with the problem, for a value
// that is not usable; the other values are still taken.
bool LoadOptions(SServiceOptions& options, std::string& problem);

// The command line over the settings: 0 run, 1 help was written (exit 0), 2 bad usage (written to
// `err`).
int ParseCommandLine(int argc, char** argv, SServiceOptions& options, std::ostream& out, std::ostream& err);
const char* UsageText();

// Error codes of the service's "ERR" answers.
enum : int {
  ErrorAlreadyRegistered = 2,
  ErrorBadArgument = 3,
  ErrorNotRegistered = 4,
  ErrorUnknownObject = 5,
  ErrorProcessMismatch = 6
};

class SService {
public:
  using Clock = std::chrono::steady_clock;

  explicit SService(const SServiceOptions& options);
  SService(const SService&) = delete;
  SService& operator=(const SService&) = delete;
  ~SService();

  // Creates the two listening sockets; false with the reason.
  bool Open(std::string& error);
  // Also ends Run when it becomes readable (a signalfd, for example).
  void AddStopDescriptor(int fd) { stopDescriptor = fd; }
  // Serves until stopped; 0, or 1 when the service was not open.
  int Run();
  // From any thread.
  void Stop();

  struct ClientInfo {
    int id = 0;
    std::wstring name;
    pid_t pid = 0;
    std::vector<int> objects;
  };
  std::vector<ClientInfo> GetClients();
  int GetDeadCount();
  const SServiceOptions& GetOptions() const { return options; }

private:
  struct Connection {
    int fd = -1;
    bool inbound = false;  // the client writes here ("In")
    pid_t pid = 0;
    uid_t uid = 0;
    uint64_t order = 0;    // accept order, for pairing
    int clientId = 0;
  };
  struct WatchedObject {
    int id = 0;
    int answerTimeout = 0;
    int clientInterval = 0;
    std::wstring description;
    bool checking = false;
    bool scheduled = false;
    Clock::time_point due;
  };
  struct Client {
    int id = 0;
    std::wstring name;
    pid_t pid = 0;
    int pidfd = -1;
    uint64_t startTime = 0;
    int inFd = -1;
    int outFd = -1;
    int nextObjectId = 1;
    std::map<int, WatchedObject> objects;
  };

  void AcceptAll(int listener, bool inbound);
  void ReadFrom(int fd);
  void CloseConnection(int fd, const char* why);
  void HandleMessage(Connection& connection, const std::wstring& text);
  void HandleRegister(Connection& connection, int id, const std::vector<std::wstring>& fields);
  void HandleDisconnect(Client& client, const std::vector<std::wstring>& fields);
  void HandleAdd(Client& client, const std::vector<std::wstring>& fields);
  void HandleChange(Client& client, const std::vector<std::wstring>& fields);
  void HandleDelete(Client& client, const std::vector<std::wstring>& fields);
  void HandleCheckAnswer(Client& client, bool ok, const std::vector<std::wstring>& fields);
  Connection* FindOutbound(pid_t pid);
  bool Send(int fd, const std::wstring& text);
  void Schedule(WatchedObject& object);
  int EffectiveInterval(const WatchedObject& object) const;
  // Fires the due checks and time-outs; the milliseconds until the next one (-1: none).
  int RunTimers();
  void DeclareDead(int clientId, const std::string& reason);
  bool SignalClient(const Client& client);
  void RemoveClient(int clientId, bool closeConnections);
  unsigned Module();

  SServiceOptions options;
  int inListener = -1;
  int outListener = -1;
  std::string inPath;
  std::string outPath;
  ino_t inInode = 0;
  ino_t outInode = 0;
  int wakeFd = -1;
  int stopDescriptor = -1;
  std::atomic<bool> stopRequested{false};
  std::map<int, Connection> connections;
  std::map<int, Client> clients;
  int nextClientId = 1;
  uint64_t nextOrder = 1;
  int deadCount = 0;
  std::mutex lock;  // the tables, against the accessors of other threads
};

}  // namespace WatchDogD
