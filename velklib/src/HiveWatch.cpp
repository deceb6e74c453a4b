// Change notification of the hive store: the store's notification thread reports the hive files that
// changed, and the events armed on keys whose content differs after that are signalled.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>

#include "HiveInternal.h"

namespace Tools::Plat {

namespace {

struct Registration {
  const void* owner = nullptr;
  Hive hive = Hive::Machine;
  std::string file;
  std::vector<std::wstring> parts;
  bool subtree = false;
  int event = -1;  // our own duplicate of the caller's descriptor
  std::string snapshot;
};

void Signal(int event) {
  uint64_t one = 1;
  while (::write(event, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

class Watcher {
public:
  bool Arm(const void* owner, Hive hive, const std::wstring& path, bool subtree, int event) {
    std::vector<std::wstring> parts;
    if (event < 0 || !Detail::SplitPath(path, parts)) return false;
    const std::string folder = SettingsFolder();
    const std::string file = folder + "/" + HiveFileName(hive);

    std::lock_guard<std::mutex> guard(lock);
    // The folder is watched before the snapshot is taken, so no change after it goes unseen.
    if (!WatchFolder(folder)) return false;
    Registration reg;
    reg.owner = owner;
    reg.hive = hive;
    reg.file = file;
    reg.parts = std::move(parts);
    reg.subtree = subtree;
    reg.event = ::fcntl(event, F_DUPFD_CLOEXEC, 0);
    if (reg.event < 0) return false;
    reg.snapshot = Detail::SnapshotKey(hive, file, reg.parts, subtree);
    RemoveLocked(owner);
    registrations.push_back(std::move(reg));
    return true;
  }

  void Disarm(const void* owner) {
    std::lock_guard<std::mutex> guard(lock);
    RemoveLocked(owner);
  }

  void Check(const std::string& file) {
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = registrations.begin(); it != registrations.end();) {
      if (it->file == file && Detail::SnapshotKey(it->hive, it->file, it->parts, it->subtree) != it->snapshot) {
        Signal(it->event);  // one-shot, as the caller arms again after each notification
        ::close(it->event);
        it = registrations.erase(it);
      } else {
        ++it;
      }
    }
  }

private:
  void RemoveLocked(const void* owner) {
    for (auto it = registrations.begin(); it != registrations.end();) {
      if (it->owner == owner) {
        ::close(it->event);
        it = registrations.erase(it);
      } else {
        ++it;
      }
    }
  }

  static bool WatchFolder(const std::string& folder) {
    // A folder that does not exist yet is made, as the first write would make it.
    std::string partial;
    for (size_t pos = 0; pos != std::string::npos;) {
      size_t next = folder.find('/', pos + 1);
      partial = folder.substr(0, next);
      pos = next;
      if (!partial.empty() && partial != "/") ::mkdir(partial.c_str(), 0700);
    }
    return Detail::WatchSettingsFolder(folder);
  }

  std::mutex lock;
  std::vector<Registration> registrations;
};

// Never destroyed: the notification thread uses it until the process ends.
Watcher& TheWatcher() {
  static Watcher* watcher = new Watcher;
  return *watcher;
}

}  // namespace

namespace Detail {
void HiveFileChanged(const std::string& file) { TheWatcher().Check(file); }
}  // namespace Detail

int CreateNotifyEvent() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void CloseNotifyEvent(int event) {
  if (event >= 0) ::close(event);
}

bool WaitNotifyEvent(int event, int timeoutMs) {
  if (event < 0) return false;
  pollfd p{event, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  uint64_t count = 0;
  return ::read(event, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

bool ArmNotification(const void* owner, Hive hive, const std::wstring& path, bool subtree, int event) {
  return TheWatcher().Arm(owner, hive, path, subtree, event);
}

void DisarmNotification(const void* owner) { TheWatcher().Disarm(owner); }

}  // namespace Tools::Plat
