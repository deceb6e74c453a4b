#include "velklib/Home.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace Tools::Plat {

namespace {

constexpr char kDefaultHome[] = "/var/lib/tarvo";

// A folder named by the environment, or empty when the variable is unset or empty.
std::string FolderFromEnvironment(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value || !*value) return std::string();
  std::string path = value;
  // A process may change its current folder later; the home must not move with it.
  if (path[0] != '/') {
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size())) path = std::string(cwd.c_str()) + "/" + path;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string BelowHome(const std::string& name) {
  const std::string home = HomeFolder();
  return home == "/" ? home + name : home + "/" + name;
}

std::string ErrnoText(const std::string& path, int error) { return path + ": " + std::strerror(error); }

// The pid the holder wrote into the lock file; 0 while it has not written it yet or the text is none.
pid_t ReadHolder(int fd) {
  char text[32] = {};
  ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  long pid = std::strtol(text, &end, 10);
  return end != text && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

std::string HomeFolder() {
  std::string home = FolderFromEnvironment("TARVO_HOME");
  return home.empty() ? std::string(kDefaultHome) : home;
}

std::string SettingsFolder() {
  std::string settings = FolderFromEnvironment("TARVO_SETTINGS_DIR");
  return settings.empty() ? BelowHome("settings") : settings;
}

std::string RunFolder() { return BelowHome("run"); }
std::string TraceFolder() { return BelowHome("trace"); }
std::string TempFolder() { return BelowHome("tmp"); }
std::string DataFolder(const std::string& name) { return BelowHome(name); }

bool MakePrivateFolders(const std::string& folder, mode_t mode) {
  if (folder.empty()) {
    errno = ENOENT;
    return false;
  }
  for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    const std::string part = folder.substr(0, end);
    // A folder that exists counts, whatever mkdir says (a read-only parent gives EROFS, say).
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      const int error = errno;
      struct stat st {};
      if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = error;
        return false;
      }
    }
    if (end == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

// ---- instance lock ------------------------------------------------------------------------------

SHomeLock::~SHomeLock() { Release(); }

void SHomeLock::Release() {
  if (fd < 0) return;
  ::close(fd);  // closing the only descriptor of the open file ends the flock
  fd = -1;
}

bool SHomeLock::Acquire(const std::string& program, std::string& error) {
  Release();
  holder = 0;
  error.clear();
  // The run folder is reached by the group too: the watchdog's sockets live there.
  const std::string folder = RunFolder();
  if (!MakePrivateFolders(HomeFolder()) || !MakePrivateFolders(folder, 0750)) {
    error = ErrnoText(folder, errno);
    return false;
  }
  const std::string path = folder + "/" + program + ".lock";
  int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (file < 0) {
    error = ErrnoText(path, errno);
    return false;
  }
  if (::flock(file, LOCK_EX | LOCK_NB) != 0) {
    const int lockError = errno;
    if (lockError != EWOULDBLOCK) {
      error = ErrnoText(path, lockError);
      ::close(file);
      return false;
    }
    // The holder writes its pid right after taking the lock; give it a moment to do so.
    for (int attempt = 0; attempt < 50 && holder == 0; ++attempt) {
      holder = ReadHolder(file);
      if (holder == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(file);
    error = "another " + program + " runs on the home " + HomeFolder() + " (" + path + " is held by " +
            (holder > 0 ? "pid " + std::to_string(holder) : std::string("an unknown process")) + ")";
    return false;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  errno = EIO;  // a short write sets none
  if (::ftruncate(file, 0) != 0 || ::pwrite(file, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    error = ErrnoText(path, errno);
    ::close(file);
    return false;
  }
  fd = file;
  return true;
}

}  // namespace Tools::Plat
