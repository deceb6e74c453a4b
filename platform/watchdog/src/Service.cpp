#include "watchdogd/Service.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "velklib/NamedPipe.h"
#include "velklib/String.h"
#include "velklib/Trace.h"
#include "velklib/WatchDogFSM.h"

namespace WatchDogD {

using namespace Tools;

namespace {

std::string Narrow(const std::wstring& text) { return ToNarrowString(text); }

std::wstring Num(long long value) { return std::to_wstring(value); }

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

int PidfdSendSignal(int pidfd, int signal) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// The start time of a process (field 22 of /proc/<pid>/stat), which tells a process from a later
// one that got the same id; 0 when unknown.
uint64_t ReadStartTime(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return 0;
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return 0;
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

ino_t InodeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

}  // namespace

SService::SService(const SServiceOptions& options) : options(options) {
  if (this->options.serverUser == static_cast<uid_t>(-1)) this->options.serverUser = ::geteuid();
}

SService::~SService() {
  for (auto& [id, client] : clients)
    if (client.pidfd >= 0) ::close(client.pidfd);
  clients.clear();
  for (auto& [fd, connection] : connections) ::close(fd);
  connections.clear();
  if (inListener >= 0) {
    ::close(inListener);
    if (InodeOf(inPath) == inInode) ::unlink(inPath.c_str());
  }
  if (outListener >= 0) {
    ::close(outListener);
    if (InodeOf(outPath) == outInode) ::unlink(outPath.c_str());
  }
  if (wakeFd >= 0) ::close(wakeFd);
}

unsigned SService::Module() {
  static std::atomic<unsigned> module{0};
  unsigned m = module.load();
  if (m == 0 && TraceIsOn()) {
    m = TraceRegisterModule("WatchDogD ", options.traceLevel);
    if (m != 0) TraceSetModuleLevel(options.traceLevel, m);
    module.store(m);
  }
  return m;
}

bool SService::Open(std::string& error) {
  static const char* const kName = "SService::Open";
  if (inListener >= 0) return true;
  wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  const std::wstring inName = options.baseName + L"PipeIn";
  const std::wstring outName = options.baseName + L"PipeOut";
  if (!Plat::IsValidPipeName(inName) || !Plat::IsValidPipeName(outName)) {
    error = "the base name <" + Narrow(options.baseName) + "> is no file name";
    return false;
  }
  auto describe = [](const std::string& path) {
    if (errno == EADDRINUSE) return path + ": another watchdog service serves it";
    if (errno == EEXIST) return path + ": exists and is no socket";
    return path + ": " + std::strerror(errno);
  };
  inPath = Plat::PipePath(inName);
  outPath = Plat::PipePath(outName);
  inListener = Plat::ListenPipe(inName);
  if (inListener < 0) {
    error = describe(inPath);
    return false;
  }
  inInode = InodeOf(inPath);
  outListener = Plat::ListenPipe(outName);
  if (outListener < 0) {
    error = describe(outPath);
    ::close(inListener);
    inListener = -1;
    if (InodeOf(inPath) == inInode) ::unlink(inPath.c_str());
    return false;
  }
  outInode = InodeOf(outPath);
  VK_TRACE(TraceInfo, Module(), this, 0, kName,
           "() serving " << inPath << " and " << outPath << ", user " << options.serverUser << ", check interval "
                         << options.checkInterval << (options.logOnly ? ", log-only" : ""));
  return true;
}

void SService::Stop() {
  stopRequested.store(true);
  if (wakeFd >= 0) {
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd, &one, sizeof one);
    (void)ignored;
  }
}

std::vector<SService::ClientInfo> SService::GetClients() {
  std::lock_guard<std::mutex> guard(lock);
  std::vector<ClientInfo> result;
  for (const auto& [id, client] : clients) {
    ClientInfo info;
    info.id = id;
    info.name = client.name;
    info.pid = client.pid;
    for (const auto& [objectId, object] : client.objects) info.objects.push_back(objectId);
    result.push_back(std::move(info));
  }
  return result;
}

int SService::GetDeadCount() {
  std::lock_guard<std::mutex> guard(lock);
  return deadCount;
}

int SService::Run() {
  static const char* const kName = "SService::Run";
  if (inListener < 0 || outListener < 0) return 1;
  std::vector<pollfd> fds;
  std::unique_lock<std::mutex> guard(lock);
  while (!stopRequested.load()) {
    int timeout = RunTimers();
    fds.clear();
    fds.push_back({wakeFd, POLLIN, 0});
    fds.push_back({stopDescriptor, POLLIN, 0});  // a negative descriptor is skipped by poll
    fds.push_back({inListener, POLLIN, 0});
    fds.push_back({outListener, POLLIN, 0});
    for (const auto& [fd, connection] : connections) fds.push_back({fd, POLLIN, 0});

    guard.unlock();
    int ready = ::poll(fds.data(), fds.size(), timeout);
    int pollError = errno;
    guard.lock();
    if (ready < 0) {
      if (pollError == EINTR) continue;
      VK_TRACE(TraceFatal, Module(), this, 0, kName, "() poll failed: " << std::strerror(pollError));
      break;
    }
    if (fds[0].revents) {
      uint64_t count = 0;
      ssize_t ignored = ::read(wakeFd, &count, sizeof count);
      (void)ignored;
    }
    if (fds[1].revents) {
      VK_TRACE(TraceInfo, Module(), this, 0, kName, "() stop requested");
      break;
    }
    // Connections first come in, so that a registration finds its process's reading connection.
    if (fds[2].revents) AcceptAll(inListener, true);
    if (fds[3].revents) AcceptAll(outListener, false);
    for (size_t i = 4; i < fds.size(); ++i)
      if (fds[i].revents && connections.count(fds[i].fd)) ReadFrom(fds[i].fd);
  }
  VK_TRACE(TraceInfo, Module(), this, 0, kName, "() stopping with " << clients.size() << " clients");
  return 0;
}

void SService::AcceptAll(int listener, bool inbound) {
  static const char* const kName = "SService::AcceptAll";
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        VK_TRACE(TraceError, Module(), this, 0, kName, "() accept failed: " << std::strerror(errno));
      return;
    }
    Connection connection;
    connection.fd = fd;
    connection.inbound = inbound;
    gid_t gid = 0;
    if (!Plat::PeerCredentials(fd, connection.pid, connection.uid, gid)) {
      VK_TRACE(TraceError, Module(), this, 0, kName, "() peer of a connection unknown, refused");
      ::close(fd);
      continue;
    }
    if (connection.uid != options.serverUser) {
      VK_TRACE(TraceError, Module(), this, 0, kName,
               "() connection from uid " << connection.uid << " (pid " << connection.pid << ") refused: only uid "
                                         << options.serverUser << " is served");
      ::close(fd);
      continue;
    }
    connection.order = nextOrder++;
    connections[fd] = connection;
    VK_TRACE(TraceInfo3, Module(), this, 0, kName,
             "() " << (inbound ? "writing" : "reading") << " connection from pid " << connection.pid);
  }
}

void SService::ReadFrom(int fd) {
  static const char* const kName = "SService::ReadFrom";
  Connection& connection = connections[fd];
  unsigned char buffer[SNamedPipe::BufferSize];
  bool truncated = false;
  long length = Plat::ReceivePipeMessage(fd, buffer, sizeof buffer, truncated, MSG_DONTWAIT);
  if (length < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    CloseConnection(fd, "lost its connection");
    return;
  }
  if (length == 0) {
    CloseConnection(fd, "closed its connection");
    return;
  }
  if (!connection.inbound) {
    VK_TRACE(TraceError, Module(), this, connection.clientId, kName,
             "() data on the reading connection of pid " << connection.pid << " dropped");
    return;
  }
  std::wstring text;
  Plat::PipeMessageProblem problem = Plat::DecodePipeMessage(buffer, static_cast<size_t>(length), truncated, text);
  if (problem != Plat::PipeMessageProblem::None) {
    VK_TRACE(TraceError, Module(), this, connection.clientId, kName,
             "() message from pid " << connection.pid << " refused: " << Plat::DescribePipeMessageProblem(problem)
                                    << ", " << length << (truncated ? "+" : "") << " bytes");
    return;
  }
  HandleMessage(connection, text);
}

void SService::CloseConnection(int fd, const char* why) {
  static const char* const kName = "SService::CloseConnection";
  auto it = connections.find(fd);
  if (it == connections.end()) return;
  const int clientId = it->second.clientId;
  const pid_t pid = it->second.pid;
  ::close(fd);
  connections.erase(it);
  auto client = clients.find(clientId);
  if (client == clients.end()) {
    VK_TRACE(TraceInfo3, Module(), this, 0, kName, "() pid " << pid << " " << why);
    return;
  }
  bool checking = false;
  for (const auto& [objectId, object] : client->second.objects) checking = checking || object.checking;
  VK_TRACE(TraceError, Module(), this, clientId, kName,
           "() client " << clientId << " " << Narrow(client->second.name) << " (pid " << pid << ") " << why
                        << (checking ? " during a check" : "") << ", unregistered");
  RemoveClient(clientId, true);
}

void SService::RemoveClient(int clientId, bool closeConnections) {
  auto it = clients.find(clientId);
  if (it == clients.end()) return;
  Client& client = it->second;
  for (int fd : {client.inFd, client.outFd}) {
    auto connection = connections.find(fd);
    if (connection == connections.end() || connection->second.clientId != clientId) continue;
    if (closeConnections) {
      ::close(fd);
      connections.erase(connection);
    } else {
      connection->second.clientId = 0;
    }
  }
  if (client.pidfd >= 0) ::close(client.pidfd);
  clients.erase(it);
}

SService::Connection* SService::FindOutbound(pid_t pid) {
  // The client connects its reading end before it writes the registration, so that connection is
  // at least waiting in the listener's queue by now.
  AcceptAll(outListener, false);
  Connection* found = nullptr;
  for (auto& [fd, connection] : connections) {
    if (connection.inbound || connection.clientId != 0 || connection.pid != pid) continue;
    if (!found || connection.order < found->order) found = &connection;
  }
  return found;
}

bool SService::Send(int fd, const std::wstring& text) {
  static const char* const kName = "SService::Send";
  std::string bytes;
  if (!Plat::EncodePipeMessage(text, bytes)) {
    VK_TRACE(TraceError, Module(), this, 0, kName, "() <" << Narrow(text) << "> is no message");
    return false;
  }
  if (!Plat::SendPipeMessage(fd, bytes, MSG_DONTWAIT)) {
    VK_TRACE(TraceError, Module(), this, 0, kName,
             "() sending <" << Narrow(text) << "> failed: " << std::strerror(errno));
    return false;
  }
  VK_TRACE(TraceInfo3, Module(), this, 0, kName, "() sent <" << Narrow(text) << ">");
  return true;
}

void SService::HandleMessage(Connection& connection, const std::wstring& text) {
  static const char* const kName = "SService::HandleMessage";
  VK_TRACE(TraceInfo3, Module(), this, connection.clientId, kName,
           "() msg <" << Narrow(text) << "> from pid " << connection.pid);
  std::vector<std::wstring> fields = SplitWatchDogMessage(text);
  int id = 0;
  if (fields.size() != 5 || !ParseWatchDogNumber(fields[0], id)) {
    VK_TRACE(TraceError, Module(), this, connection.clientId, kName,
             "() message from pid " << connection.pid << " refused: " << fields.size() << " fields or no client id <"
                                    << Narrow(text) << ">");
    return;
  }
  const std::wstring& command = fields[1];
  if (command == L"RCL") {
    HandleRegister(connection, id, fields);
    return;
  }
  auto found = clients.find(connection.clientId);
  if (found == clients.end()) {
    VK_TRACE(TraceError, Module(), this, 0, kName,
             "() message from unregistered pid " << connection.pid << " refused: <" << Narrow(text) << ">");
    return;
  }
  Client& client = found->second;
  const bool request = command == L"DCL" || command == L"ADD" || command == L"CHG" || command == L"DEL";
  if (id != client.id) {
    VK_TRACE(TraceError, Module(), this, client.id, kName,
             "() message with client id " << id << " on the connection of client " << client.id << " refused: <"
                                          << Narrow(text) << ">");
    if (request) {
      const std::wstring argument = command == L"DCL" ? Num(client.id) : std::wstring(L"0");
      Send(client.outFd, Num(client.id) + L":ERR:" + command + L":" + argument + L":" + Num(ErrorNotRegistered));
    }
    return;
  }
  if (command == L"DCL")
    HandleDisconnect(client, fields);
  else if (command == L"ADD")
    HandleAdd(client, fields);
  else if (command == L"CHG")
    HandleChange(client, fields);
  else if (command == L"DEL")
    HandleDelete(client, fields);
  else if (command == L"OK" || command == L"ERR")
    HandleCheckAnswer(client, command == L"OK", fields);
  else
    VK_TRACE(TraceError, Module(), this, client.id, kName,
             "() unknown command from client " << client.id << " refused: <" << Narrow(text) << ">");
}

void SService::HandleRegister(Connection& connection, int id, const std::vector<std::wstring>& fields) {
  static const char* const kName = "SService::HandleRegister";
  const std::wstring& name = fields[2];
  if (connection.clientId != 0) {
    VK_TRACE(TraceError, Module(), this, connection.clientId, kName,
             "() second registration on the connection of client " << connection.clientId << " refused");
    auto client = clients.find(connection.clientId);
    if (client != clients.end())
      Send(client->second.outFd, L"0:ERR:RCL:0:" + Num(ErrorAlreadyRegistered));
    return;
  }
  Connection* outbound = FindOutbound(connection.pid);
  if (!outbound) {
    VK_TRACE(TraceError, Module(), this, 0, kName,
             "() registration from pid " << connection.pid << " refused: no reading connection of that process");
    return;
  }
  if (id != 0) {
    VK_TRACE(TraceError, Module(), this, 0, kName,
             "() registration from pid " << connection.pid << " under client id " << id << " refused");
    Send(outbound->fd, L"0:ERR:RCL:0:" + Num(clients.count(id) ? ErrorAlreadyRegistered : ErrorBadArgument));
    return;
  }
  int claimed = 0;
  if (!ParseWatchDogNumber(fields[3], claimed)) {
    VK_TRACE(TraceError, Module(), this, 0, kName,
             "() registration from pid " << connection.pid << " refused: no process id <" << Narrow(fields[3]) << ">");
    Send(outbound->fd, L"0:ERR:RCL:0:" + Num(ErrorBadArgument));
    return;
  }
  // Only the id the kernel reported for the connection is ever signalled.
  if (claimed != connection.pid) {
    VK_TRACE(TraceError, Module(), this, 0, kName,
             "() registration of " << Narrow(name) << " refused: it claims pid " << claimed
                                   << ", its connection is from pid " << connection.pid);
    Send(outbound->fd, L"0:ERR:RCL:0:" + Num(ErrorProcessMismatch));
    return;
  }

  while (clients.count(nextClientId) || nextClientId <= 0) nextClientId = nextClientId >= INT_MAX ? 1 : nextClientId + 1;
  Client client;
  client.id = nextClientId;
  nextClientId = nextClientId >= INT_MAX ? 1 : nextClientId + 1;
  client.name = name;
  client.pid = connection.pid;
  client.pidfd = PidfdOpen(connection.pid);
  client.startTime = ReadStartTime(connection.pid);
  client.inFd = connection.fd;
  client.outFd = outbound->fd;
  connection.clientId = client.id;
  outbound->clientId = client.id;
  const int clientId = client.id;
  const int outFd = client.outFd;
  clients[clientId] = std::move(client);
  VK_TRACE(TraceInfo, Module(), this, clientId, kName,
           "() client " << clientId << " " << Narrow(name) << " registered, pid " << connection.pid);
  Send(outFd, L"0:OK:RCL:" + Num(clientId) + L":0");
}

void SService::HandleDisconnect(Client& client, const std::vector<std::wstring>& fields) {
  static const char* const kName = "SService::HandleDisconnect";
  int pid = 0;
  const int clientId = client.id;
  if (!ParseWatchDogNumber(fields[2], pid) || pid != client.pid) {
    VK_TRACE(TraceError, Module(), this, clientId, kName,
             "() unregistration of client " << clientId << " refused: pid <" << Narrow(fields[2]) << ">, expected "
                                            << client.pid);
    Send(client.outFd, Num(clientId) + L":ERR:DCL:" + Num(clientId) + L":" + Num(ErrorProcessMismatch));
    return;
  }
  Send(client.outFd, Num(clientId) + L":OK:DCL:" + Num(clientId) + L":0");
  VK_TRACE(TraceInfo, Module(), this, clientId, kName,
           "() client " << clientId << " " << Narrow(client.name) << " unregistered");
  RemoveClient(clientId, false);
}

void SService::HandleAdd(Client& client, const std::vector<std::wstring>& fields) {
  static const char* const kName = "SService::HandleAdd";
  int answerTimeout = 0;
  int interval = 0;
  if (!ParseWatchDogNumber(fields[2], answerTimeout) || !ParseWatchDogNumber(fields[3], interval) ||
      answerTimeout <= 0 || interval < 0) {
    VK_TRACE(TraceError, Module(), this, client.id, kName,
             "() object of client " << client.id << " refused: answer time-out <" << Narrow(fields[2])
                                    << ">, interval <" << Narrow(fields[3]) << ">");
    Send(client.outFd, Num(client.id) + L":ERR:ADD:0:" + Num(ErrorBadArgument));
    return;
  }
  WatchedObject object;
  object.id = client.nextObjectId++;
  object.answerTimeout = answerTimeout;
  object.clientInterval = interval;
  object.description = fields[4];
  Schedule(object);
  const int objectId = object.id;
  client.objects[objectId] = std::move(object);
  VK_TRACE(TraceInfo, Module(), this, client.id, kName,
           "() client " << client.id << " object " << objectId << " <" << Narrow(fields[4]) << ">, answer time-out "
                        << answerTimeout << ", check interval " << EffectiveInterval(client.objects[objectId]));
  Send(client.outFd, Num(client.id) + L":OK:ADD:" + Num(objectId) + L":0");
}

void SService::HandleChange(Client& client, const std::vector<std::wstring>& fields) {
  static const char* const kName = "SService::HandleChange";
  int objectId = 0;
  int answerTimeout = 0;
  int interval = 0;
  bool numbers = ParseWatchDogNumber(fields[2], objectId) && ParseWatchDogNumber(fields[3], answerTimeout) &&
                 ParseWatchDogNumber(fields[4], interval);
  auto found = client.objects.find(objectId);
  if (numbers && found == client.objects.end()) {
    VK_TRACE(TraceError, Module(), this, client.id, kName,
             "() change of unknown object " << objectId << " of client " << client.id << " refused");
    Send(client.outFd, Num(client.id) + L":ERR:CHG:" + Num(objectId) + L":" + Num(ErrorUnknownObject));
    return;
  }
  if (!numbers || answerTimeout <= 0 || interval < 0) {
    VK_TRACE(TraceError, Module(), this, client.id, kName,
             "() change of object " << Narrow(fields[2]) << " of client " << client.id << " refused: answer time-out <"
                                    << Narrow(fields[3]) << ">, interval <" << Narrow(fields[4]) << ">");
    Send(client.outFd, Num(client.id) + L":ERR:CHG:" + Num(objectId) + L":" + Num(ErrorBadArgument));
    return;
  }
  WatchedObject& object = found->second;
  object.answerTimeout = answerTimeout;
  object.clientInterval = interval;
  if (!object.checking) Schedule(object);
  VK_TRACE(TraceInfo, Module(), this, client.id, kName,
           "() client " << client.id << " object " << objectId << ": answer time-out " << answerTimeout
                        << ", check interval " << EffectiveInterval(object));
  Send(client.outFd, Num(client.id) + L":OK:CHG:" + Num(objectId) + L":0");
}

void SService::HandleDelete(Client& client, const std::vector<std::wstring>& fields) {
  static const char* const kName = "SService::HandleDelete";
  int objectId = 0;
  if (!ParseWatchDogNumber(fields[2], objectId) || client.objects.erase(objectId) == 0) {
    VK_TRACE(TraceError, Module(), this, client.id, kName,
             "() deletion of unknown object <" << Narrow(fields[2]) << "> of client " << client.id << " refused");
    Send(client.outFd, Num(client.id) + L":ERR:DEL:" + Num(objectId) + L":" + Num(ErrorUnknownObject));
    return;
  }
  VK_TRACE(TraceInfo, Module(), this, client.id, kName, "() client " << client.id << " object " << objectId << " deleted");
  Send(client.outFd, Num(client.id) + L":OK:DEL:" + Num(objectId) + L":0");
}

void SService::HandleCheckAnswer(Client& client, bool ok, const std::vector<std::wstring>& fields) {
  static const char* const kName = "SService::HandleCheckAnswer";
  int objectId = 0;
  int value = 0;
  if (fields[2] != L"CHK" || !ParseWatchDogNumber(fields[3], objectId) || !ParseWatchDogNumber(fields[4], value)) {
    VK_TRACE(TraceError, Module(), this, client.id, kName,
             "() unknown answer of client " << client.id << " refused: " << (ok ? "OK:" : "ERR:") << Narrow(fields[2])
                                            << ":" << Narrow(fields[3]) << ":" << Narrow(fields[4]));
    return;
  }
  auto found = client.objects.find(objectId);
  if (found == client.objects.end() || !found->second.checking) {
    VK_TRACE(TraceError, Module(), this, client.id, kName,
             "() answer of client " << client.id << " for object " << objectId << ", which is not being checked, dropped");
    return;
  }
  WatchedObject& object = found->second;
  if (!ok) {
    VK_TRACE(TraceError, Module(), this, client.id, kName,
             "() client " << client.id << " refused the check of object " << objectId << " with error " << value);
    object.checking = false;
    Schedule(object);
    return;
  }
  if (value != 1) {
    DeclareDead(client.id, "check of object " + std::to_string(objectId) + " answered " + std::to_string(value));
    return;
  }
  object.checking = false;
  Schedule(object);
  VK_TRACE(TraceInfo3, Module(), this, client.id, kName, "() client " << client.id << " object " << objectId << " alive");
}

int SService::EffectiveInterval(const WatchedObject& object) const {
  if (options.checkInterval < 0) return -1;
  if (options.checkInterval == 0) return object.clientInterval;
  return options.checkInterval;
}

void SService::Schedule(WatchedObject& object) {
  int interval = EffectiveInterval(object);
  object.scheduled = interval > 0;
  if (object.scheduled) object.due = Clock::now() + std::chrono::milliseconds(interval);
}

int SService::RunTimers() {
  static const char* const kName = "SService::RunTimers";
  const Clock::time_point now = Clock::now();
  long long next = -1;
  auto consider = [&](Clock::time_point when) {
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
    if (ms < 0) ms = 0;
    if (next < 0 || ms < next) next = ms;
  };
  std::vector<std::pair<int, std::string>> dead;
  for (auto& [clientId, client] : clients) {
    for (auto& [objectId, object] : client.objects) {
      if (object.checking) {
        if (now >= object.due) {
          dead.emplace_back(clientId, "check of object " + std::to_string(objectId) + " not answered within " +
                                          std::to_string(object.answerTimeout) + " ms");
          break;
        }
        consider(object.due);
      } else if (object.scheduled) {
        if (now >= object.due) {
          VK_TRACE(TraceInfo2, Module(), this, clientId, kName, "() checking client " << clientId << " object " << objectId);
          Send(client.outFd, Num(clientId) + L":CHK:" + Num(objectId) + L":0:0");
          // An unsent check runs out like an unanswered one.
          object.checking = true;
          object.due = now + std::chrono::milliseconds(object.answerTimeout);
        }
        consider(object.due);
      }
    }
  }
  for (const auto& [clientId, reason] : dead) DeclareDead(clientId, reason);
  if (!dead.empty()) return 0;  // the tables changed: compute again
  return next > INT_MAX ? INT_MAX : static_cast<int>(next);
}

void SService::DeclareDead(int clientId, const std::string& reason) {
  static const char* const kName = "SService::DeclareDead";
  auto found = clients.find(clientId);
  if (found == clients.end()) return;
  const Client& client = found->second;
  ++deadCount;
  VK_TRACE(TraceFatal, Module(), this, clientId, kName,
           "() client " << clientId << " " << Narrow(client.name) << " (pid " << client.pid << ") is dead: " << reason);
  if (options.logOnly) {
    VK_TRACE(TraceFatal, Module(), this, clientId, kName, "() log-only mode: pid " << client.pid << " not signalled");
  } else if (SignalClient(client)) {
    VK_TRACE(TraceFatal, Module(), this, clientId, kName, "() SIGABRT sent to pid " << client.pid);
  } else {
    VK_TRACE(TraceFatal, Module(), this, clientId, kName,
             "() SIGABRT to pid " << client.pid << " failed: " << std::strerror(errno));
  }
  RemoveClient(clientId, true);
}

bool SService::SignalClient(const Client& client) {
  if (client.pidfd >= 0) return PidfdSendSignal(client.pidfd, SIGABRT) == 0;
  // Without a process descriptor the id is signalled only while it still names the process that
  // registered.
  if (client.startTime == 0 || ReadStartTime(client.pid) != client.startTime) {
    errno = ESRCH;
    return false;
  }
  return ::kill(client.pid, SIGABRT) == 0;
}

}  // namespace WatchDogD
