#include "ChannelPlat.h"
#include "velklib/DirMonitor.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <new>

#include "velklib/Exception.h"
#include "velklib/String.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"

namespace Tools {

namespace {

unsigned DirModule() { return Plat::IoTraceModule(); }

// The inotify events that stand for the filter's kinds of change.
uint32_t MaskOf(unsigned filter) {
  uint32_t mask = 0;
  if (filter & (SDirChangeMonitor::NotifyFileName | SDirChangeMonitor::NotifyDirName))
    mask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  if (filter & (SDirChangeMonitor::NotifyAttributes | SDirChangeMonitor::NotifySecurity)) mask |= IN_ATTRIB;
  if (filter & (SDirChangeMonitor::NotifySize | SDirChangeMonitor::NotifyLastWrite)) mask |= IN_MODIFY | IN_CLOSE_WRITE;
  if (filter & SDirChangeMonitor::NotifyLastAccess) mask |= IN_ACCESS;
  if (filter & SDirChangeMonitor::NotifyCreation) mask |= IN_CREATE | IN_MOVED_TO;
  return mask;
}

// Whether one event is of a kind the filter asked for.
bool Wanted(unsigned filter, uint32_t mask) {
  bool isDir = (mask & IN_ISDIR) != 0;
  if (mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) {
    if (filter & (isDir ? SDirChangeMonitor::NotifyDirName : SDirChangeMonitor::NotifyFileName)) return true;
    if ((filter & SDirChangeMonitor::NotifyCreation) && (mask & (IN_CREATE | IN_MOVED_TO))) return true;
  }
  if ((mask & IN_ATTRIB) && (filter & (SDirChangeMonitor::NotifyAttributes | SDirChangeMonitor::NotifySecurity)))
    return true;
  if ((mask & (IN_MODIFY | IN_CLOSE_WRITE)) &&
      (filter & (SDirChangeMonitor::NotifySize | SDirChangeMonitor::NotifyLastWrite)))
    return true;
  if ((mask & IN_ACCESS) && (filter & SDirChangeMonitor::NotifyLastAccess)) return true;
  return false;
}

// The watches of one monitor thread: the folder and, for a subtree, every folder below it.
class Watches {
public:
  Watches(int fd, uint32_t mask, bool subtree) : fd(fd), mask(mask), subtree(subtree) {}

  int Add(const std::string& path, bool root) {
    uint32_t m = mask | IN_ONLYDIR | IN_DONT_FOLLOW;
    if (subtree) m |= IN_CREATE | IN_MOVED_TO;  // to follow new subfolders
    if (root) m |= IN_DELETE_SELF | IN_MOVE_SELF;
    int wd = inotify_add_watch(fd, path.c_str(), m);
    if (wd < 0) return -1;
    paths[wd] = path;
    if (subtree) AddBelow(path);
    return wd;
  }

  void AddBelow(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      std::string child = path + "/" + e->d_name;
      struct stat st;
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Add(child, false);
    }
    closedir(d);
  }

  void Forget(int wd) { paths.erase(wd); }
  const std::string* PathOf(int wd) const {
    auto it = paths.find(wd);
    return it == paths.end() ? nullptr : &it->second;
  }

private:
  int fd;
  uint32_t mask;
  bool subtree;
  std::map<int, std::string> paths;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------

SDirChangeMonitorThread::SDirChangeMonitorThread(const SNotifier& work, SDirChangeMonitor::Request* request)
    : SThread(20000, DeleteWhenEnded, PriorityNormal), work(work), request(request) {}

SDirChangeMonitorThread::~SDirChangeMonitorThread() { delete request; }

void SDirChangeMonitorThread::Main() {
  if (auto* item = dynamic_cast<SDirChangeMonitor::FileChangeWorkItem_SNotifier*>(work.GetObject()))
    item->Run(request);
}

// ---------------------------------------------------------------------------------------------------

SDirChangeMonitor::SDirChangeMonitor() {
  wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  VK_TRACE(TraceInfo3, DirModule(), this, 0, "SDirChangeMonitor::SDirChangeMonitor", "()");
}

SDirChangeMonitor::~SDirChangeMonitor() {
  StopMonitoring();
  WaitForThreadEnd();
  if (wakeFd >= 0) close(wakeFd);
  VK_TRACE(TraceInfo3, DirModule(), this, 0, "SDirChangeMonitor::~SDirChangeMonitor", "()");
}

bool SDirChangeMonitor::IsMonitoring() {
  SWaitAndSignal guard(lock);
  return monitoring;
}

bool SDirChangeMonitor::MonitorChanges(unsigned filter, bool subtree) {
  VK_TRACE(TraceInfo3, DirModule(), this, 0, "SDirChangeMonitor::MonitorChanges", "()");
  if (directory.empty()) {
    VK_TRACE(TraceError, DirModule(), this, 0, "SDirChangeMonitor::MonitorChanges", "() no directory specified.");
    return false;
  }
  if (wakeFd < 0) {
    VK_TRACE(TraceError, DirModule(), this, 0, "SDirChangeMonitor::MonitorChanges",
             "() could not create monitor thread. Cannot monitor changes");
    return false;
  }
  auto* request = new (std::nothrow) Request;
  if (request == nullptr) {
    VK_TRACE(TraceError, DirModule(), this, 0, "SDirChangeMonitor::MonitorChanges",
             "() out of memory. Cannot monitor changes");
    return false;
  }
  request->filter = filter;
  request->subtree = subtree;

  {
    SWaitAndSignal guard(lock);
    if (monitoring) {
      VK_TRACE(TraceError, DirModule(), this, 0, "SDirChangeMonitor::MonitorChanges",
               "() already monitoring " << ToNarrowString(directory));
      delete request;
      return false;
    }
  }
  // A watch that ended by itself may still be on its way out of this object.
  WaitForThreadEnd();

  SWaitAndSignal guard(lock);
  // One watch at a time: a second thread would share the stop signals of the first.
  if (threadActive) {
    VK_TRACE(TraceError, DirModule(), this, 0, "SDirChangeMonitor::MonitorChanges",
             "() already monitoring " << ToNarrowString(directory));
    delete request;
    return false;
  }
  stopRequest.Reset();
  stopped.Reset();
  uint64_t drain;
  while (read(wakeFd, &drain, sizeof drain) > 0) {
  }
  SDirChangeMonitorThread* thread = nullptr;
  try {
    thread = new SDirChangeMonitorThread(SNotifier(new FileChangeWorkItem_SNotifier(this)), request);
  } catch (...) {
    thread = nullptr;
  }
  if (thread == nullptr || !thread->HasThread()) {
    VK_TRACE(TraceError, DirModule(), this, 0, "SDirChangeMonitor::MonitorChanges",
             "() could not create monitor thread. Cannot monitor changes");
    // The thread object owns the request; one whose thread could not be made is ours to delete.
    if (thread == nullptr)
      delete request;
    else
      delete thread;
    monitoring = false;
    return false;
  }
  monitoring = true;
  threadActive = true;
  thread->Resume();
  return true;
}

bool SDirChangeMonitor::StopMonitoring() {
  {
    SWaitAndSignal guard(lock);
    if (!monitoring) return false;
    stopRequest.Signal();
    uint64_t one = 1;
    if (write(wakeFd, &one, sizeof one) < 0) {
      // The counter is full, so a wake-up is pending anyway.
    }
  }
  WaitForThreadEnd();
  return true;
}

void SDirChangeMonitor::WaitForThreadEnd() {
  bool active;
  {
    SWaitAndSignal guard(lock);
    active = threadActive;
  }
  if (!active) return;
  stopped.Wait();
  // The thread signals under the lock: once the lock is ours again, it has left this object.
  SWaitAndSignal guard(lock);
}

void SDirChangeMonitor::EndLoop() {
  SWaitAndSignal guard(lock);
  monitoring = false;
  threadActive = false;
  stopped.Signal();
}

void SDirChangeMonitor::OnFileChanged(bool changed) {
  if (!notifier) return;
  try {
    // The notifier is bound to its receiver; no pointer fits the first value, so it carries 0.
    notifier.Notify(0, changed ? 1 : 0);
  } catch (const SAccessViolation& e) {
    VK_TRACE(TraceFatal, DirModule(), this, 0, "SDirChangeMonitor::OnFileChanged",
             "###### exception thrown " << e.GetDescription() << "######\n"
                                        << (e.GetAccessKind() == 1 ? " read/write" : " read") << "access to: "
                                        << e.GetAccessAddress() << "\nthrown from: " << e.GetAddress());
  } catch (const SStructuredException& e) {
    VK_TRACE(TraceFatal, DirModule(), this, 0, "SDirChangeMonitor::OnFileChanged",
             "###### exception thrown " << e.GetDescription() << "######\nthrown from " << e.GetAddress());
  } catch (...) {
    VK_TRACE(TraceError, DirModule(), nullptr, 0, "SDirChangeMonitor::OnFileChanged",
             "###### exception thrown ######");
  }
}

void SDirChangeMonitor::MonitorLoop(const Request* request) {
  if (request == nullptr) {
    EndLoop();
    return;
  }
  std::string path = ToNarrowString(directory);
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  Watches watches(fd, MaskOf(request->filter), request->subtree);
  int root = fd >= 0 && !path.empty() ? watches.Add(path, true) : -1;
  if (root < 0) {
    int e = errno;
    VK_TRACE(TraceError, DirModule(), this, 0, "SDirChangeMonitor::MonitorLoop",
             "() cannot watch " << path << ": " << strerror(e));
    if (fd >= 0) close(fd);
    {
      SWaitAndSignal guard(lock);
      monitoring = false;
    }
    OnFileChanged(false);
    EndLoop();
    return;
  }

  bool gone = false;
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      VK_TRACE(TraceError, DirModule(), this, 0, "SDirChangeMonitor::MonitorLoop",
               "() waiting for changes failed: " << strerror(errno));
      break;
    }
    if (fds[1].revents != 0 && stopRequest.Wait(STimeInterval(0))) break;
    if (fds[1].revents != 0) {
      uint64_t drain;
      while (read(wakeFd, &drain, sizeof drain) > 0) {
      }
    }
    if (fds[0].revents == 0) continue;

    bool changed = false;
    for (;;) {
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      for (char* p = buffer; p < buffer + got;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          changed = true;
          continue;
        }
        if (ev->wd == root && (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))) {
          gone = true;
          continue;
        }
        if (ev->mask & IN_IGNORED) {
          watches.Forget(ev->wd);
          continue;
        }
        if (request->subtree && (ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && ev->len > 0) {
          if (const std::string* parent = watches.PathOf(ev->wd)) watches.Add(*parent + "/" + ev->name, false);
        }
        if (Wanted(request->filter, ev->mask)) changed = true;
      }
    }
    if (changed) OnFileChanged(true);
    if (gone) {
      VK_TRACE(TraceError, DirModule(), this, 0, "SDirChangeMonitor::MonitorLoop",
               "() " << path << " was removed or moved away, monitoring ended");
      {
        SWaitAndSignal guard(lock);
        monitoring = false;
      }
      OnFileChanged(false);
      break;
    }
  }
  close(fd);
  EndLoop();
}

}  // namespace Tools
