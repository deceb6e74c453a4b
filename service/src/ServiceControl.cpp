/*
 * Connects the server to systemd: control signals become codes for a handler, state messages go to
 * the service manager, and unit files are written, read back and managed through systemctl.
 * BlockControlSignals has to run before other threads exist, because threads inherit the mask and
 * an unblocked SIGTERM would end the process instead of reaching the signalfd. SControlDispatcher
 * then waits in its own thread on that signalfd and on an eventfd, which Stop uses to end the
 * wait. MakeUnitFile doubles '%' in the texts it writes, and ReadUnitDisplayName undoes this for
 * the display name.
 */
#include "service/ServiceControl.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "velklib/ServiceManager.h"
#include "velklib/String.h"

#ifdef TARVO_HAVE_SYSTEMD
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#endif

extern char** environ;

namespace Srv::Plat {

namespace {

constexpr char kDefaultUnitFolder[] = "/etc/systemd/system";

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// One line of a unit file: no line breaks, '%' taken literally.
std::string UnitText(const std::wstring& text) {
  std::string out;
  for (char c : Tools::ToNarrowString(text)) {
    if (c == '\n' || c == '\r') c = ' ';
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// An empty word needs quotes too, or it would vanish from the line. With command set, '$' is
// doubled as well, since systemd expands variables in ExecStart but not in Environment. The word a
// b$c thus becomes "a b$$c" in a command and "a b$c" elsewhere.
std::string QuoteWord(const std::string& word, bool command) {
  bool plain = !word.empty();
  for (char c : word)
    if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\' || c == ';' || c == '\n' || c == '\r') plain = false;
  std::string out;
  if (!plain) out += '"';
  for (char c : word) {
    if (c == '\n' || c == '\r') c = ' ';
    if (c == '%') out += '%';
    if (command && c == '$') out += '$';
    if (!plain && (c == '\\' || c == '"')) out += '\\';
    out += c;
  }
  if (!plain) out += '"';
  return out;
}

// Compares whole path components: /home and /home/x are below /home, /homes is not. The folder
// must come without a trailing slash, because the character after the prefix is tested for one.
bool IsBelow(const std::string& path, const std::string& folder) {
  return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

// The server as an unprivileged account: it binds the SIP and H.323 ports below 1024 and writes only
// below its home.
std::string SandboxLines(const SUnitFile& unit) {
  std::string text = "User=" + QuoteWord(unit.user, false) + "\n";
  std::string capabilities;
  for (const std::string& capability : unit.capabilities) capabilities += (capabilities.empty() ? "" : " ") + capability;
  if (!capabilities.empty()) text += "AmbientCapabilities=" + capabilities + "\n";
  // Written even with an empty list: an empty assignment takes every capability away, while a
  // missing line would keep systemd's default set.
  text += "CapabilityBoundingSet=" + capabilities + "\n";
  // The media threads and the RAS reader run at nice -10, above the calls' threads: without
  // CAP_SYS_NICE the account may lower a thread's nice value only as far as this limit lets it.
  text += "LimitNICE=-10\n";
  text += "NoNewPrivileges=yes\n";
  text += "UMask=0077\n";
  text += "ProtectSystem=strict\n";
  // ProtectSystem=strict makes the file system read-only, so each folder the server writes to has
  // to be opened again here.
  for (const std::string& folder : unit.writableFolders) text += "ReadWritePaths=" + QuoteWord(folder, false) + "\n";
  // A home (or the program) below the users' folders keeps them readable; the rest stay hidden.
  bool usersFolders = false;
  for (const char* users : {"/home", "/root", "/run/user"}) {
    usersFolders = usersFolders || IsBelow(unit.executable, users);
    for (const std::string& folder : unit.writableFolders) usersFolders = usersFolders || IsBelow(folder, users);
  }
  text += usersFolders ? "ProtectHome=read-only\n" : "ProtectHome=yes\n";
  text += "PrivateTmp=yes\n";
  text += "PrivateMounts=yes\n";
  // Sound devices stay reachable for the sound channel; no other device is.
  text += "DevicePolicy=closed\n";
  text += "DeviceAllow=char-alsa rw\n";
  text += "ProtectKernelTunables=yes\n";
  text += "ProtectKernelModules=yes\n";
  text += "ProtectKernelLogs=yes\n";
  text += "ProtectControlGroups=yes\n";
  text += "ProtectClock=yes\n";
  text += "ProtectHostname=yes\n";
  text += "ProtectProc=invisible\n";
  // Netlink: the interface and route tables.
  text += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
  text += "RestrictNamespaces=yes\n";
  text += "RestrictRealtime=yes\n";
  text += "RestrictSUIDSGID=yes\n";
  text += "LockPersonality=yes\n";
  text += "RemoveIPC=yes\n";
  text += "SystemCallArchitectures=native\n";
  // ptrace: the memory dump's core writer attaches to the server.
  text += "SystemCallFilter=@system-service ptrace\n";
  // The order of the two filter lines matters: the first makes this an allow list, and the '~'
  // then takes a group out of what it allowed.
  text += "SystemCallFilter=~@privileged\n";
  // A refused call returns an error to the server instead of killing it.
  text += "SystemCallErrorNumber=EPERM\n";
  return text;
}

}  // namespace

bool NotifyAvailable() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket && *socket;
}

bool Notify(const std::string& message) { return Tools::Plat::NotifyServiceManager(message); }

// Tells a machine shutdown from a stop of this unit alone, as SIGTERM arrives in both cases. If
// the bus cannot be asked, or the build has no systemd support, the answer is false and the signal
// counts as an ordinary stop.
bool SystemIsStopping() {
#ifdef TARVO_HAVE_SYSTEMD
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char* state = nullptr;
  bool stopping = false;
  if (sd_bus_get_property_string(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                 "org.freedesktop.systemd1.Manager", "SystemState", &error, &state) >= 0 &&
      state) {
    stopping = std::strcmp(state, "stopping") == 0;
  }
  std::free(state);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return stopping;
#else
  return false;
#endif
}

void BlockControlSignals() {
  sigset_t set = ControlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SControlDispatcher::~SControlDispatcher() { Stop(); }

// A second call while the thread runs returns true and keeps the first handler. On failure no
// descriptor stays open.
bool SControlDispatcher::Start(Handler newHandler) {
  if (thread.joinable()) return true;
  sigset_t set = ControlSignals();
  // Non-blocking, so that the read loop in Main ends once the pending signals are drained instead
  // of hanging there and missing the wake-up.
  signalFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) return false;
  wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    // close may overwrite errno; the caller should see why eventfd failed.
    int saved = errno;
    ::close(signalFd);
    signalFd = -1;
    errno = saved;
    return false;
  }
  // The handler and both descriptors must be in place before the thread starts, since Main reads
  // them without a lock.
  handler = std::move(newHandler);
  thread = std::thread([this] { Main(); });
  return true;
}

// The thread is joined before the descriptors close, or Main could poll a number that another file
// has already taken over. Repeated calls, and calls without a Start, find -1 and do nothing. The
// handler must not call this, because it runs in the very thread being joined.
void SControlDispatcher::Stop() {
  if (thread.joinable()) {
    uint64_t one = 1;
    ssize_t written = ::write(wakeFd, &one, sizeof one);
    (void)written;
    thread.join();
  }
  if (signalFd >= 0) ::close(signalFd);
  if (wakeFd >= 0) ::close(wakeFd);
  signalFd = wakeFd = -1;
}

void SControlDispatcher::Main() {
  // The thread inherits its creator's mask; make sure it never takes the signals itself.
  BlockControlSignals();
  for (;;) {
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the signals: once Stop has written to the eventfd, a signal that is still
    // pending is no longer delivered.
    if (fds[1].revents) return;
    signalfd_siginfo info{};
    while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      uint32_t control = 1;  // stop
      // The bus is asked for SIGTERM only; SIGINT is a plain stop in every case.
      if (info.ssi_signo == SIGTERM && SystemIsStopping()) control = 5;  // shutdown
      if (handler) handler(control);
    }
  }
}

std::string UnitFolder() {
  const char* folder = std::getenv("TARVO_UNIT_DIR");
  if (folder && *folder) return folder;
  return kDefaultUnitFolder;
}

bool UnitFolderIsTheSystems() {
  const char* folder = std::getenv("TARVO_UNIT_DIR");
  return !folder || !*folder;
}

// A folder set through TARVO_UNIT_DIR is not systemd's, so the answer is then false without a look
// at the system. Otherwise the directory under /run shows that systemd is the running init.
bool SystemdManagesUnitFolder() {
  if (!UnitFolderIsTheSystems()) return false;
  struct stat st {};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

const wchar_t WatchDogServiceName[] = L"TarvoWatchDog";
const char WatchDogProgramName[] = "tarvo-watchdogd";

std::string UnitFilePath(const std::wstring& serviceName) {
  std::string folder = UnitFolder();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder + Tools::ToNarrowString(serviceName) + ".service";
}

std::string QuoteUnitWord(const std::string& word) { return QuoteWord(word, true); }

std::string MakeUnitFile(const SUnitFile& unit) {
  std::string text;
  if (!unit.description.empty()) text += "# " + UnitText(unit.description) + "\n";
  text += "[Unit]\n";
  text += "Description=" + UnitText(unit.displayName) + "\n";
  std::string after = "network-online.target";
  for (const std::string& required : unit.requiredUnits) {
    text += "Requires=" + required + "\n";
    // Requires alone sets no order: without the After entry both units would start at the same
    // time. One required unit a.service gives After=network-online.target a.service.
    after += " " + required;
  }
  text += "After=" + after + "\n";
  text += "Wants=network-online.target\n\n";
  text += "[Service]\n";
  // systemd treats the unit as started only after READY=1, which CServiceModule sends with its
  // running state.
  text += "Type=notify\n";
  text += "ExecStart=" + QuoteWord(unit.executable, true) + "\n";
  // Name and value are quoted as one word, so that a value with blanks stays a single assignment.
  for (const auto& [name, value] : unit.environment) text += "Environment=" + QuoteWord(name + "=" + value, false) + "\n";
  // The watchdog ends a hung server with SIGABRT and relies on a restart.
  text += "Restart=on-failure\n";
  // Every TCP phone holds a descriptor, and so do calls' media and the store: systemd's default
  // soft limit of 1024 is too few.
  text += "LimitNOFILE=65536\n";
  if (!unit.user.empty()) text += SandboxLines(unit);
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

// Takes the first Description line inside [Unit]; one in another section is passed over. When it
// returns false, displayName is unchanged.
bool ReadUnitDisplayName(const std::string& path, std::wstring& displayName) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  std::string section;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      section = line;
      continue;
    }
    if (section == "[Unit]" && line.compare(0, 12, "Description=") == 0) {
      std::string value;
      const std::string raw = line.substr(12);
      for (size_t i = 0; i < raw.size(); ++i) {
        // Skips the first '%' of a pair, so 50%% reads as 50%; a single '%' is kept.
        if (raw[i] == '%' && i + 1 < raw.size() && raw[i + 1] == '%') ++i;
        value += raw[i];
      }
      displayName = Tools::ToWideString(value);
      return true;
    }
  }
  return false;
}

int RunSystemctl(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{"systemctl"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return RunProgram(command);
}

// Looks the program up in PATH and starts it without a shell, so arguments need no quoting. Blocks
// until it ends and returns its exit status; -1 stands for an empty command, a failed start or an
// end by a signal.
int RunProgram(const std::vector<std::string>& command) {
  if (command.empty()) return -1;
  std::vector<std::string> words = command;
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A signal may interrupt the wait; giving up then would lose the exit status and leave the child
  // unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace Srv::Plat
