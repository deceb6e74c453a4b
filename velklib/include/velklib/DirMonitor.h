// Watches one folder (optionally with its subfolders) for changes of the kinds a filter selects and
// calls a notifier once per batch of changes, on a monitor thread of its own (inotify underneath).
#pragma once

#include <string>

#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/Thread.h"

namespace Tools {

class SDirChangeMonitor : public SObject {
public:
  // Filter bits, as the change-notification filter of the original platform defines them.
  enum : unsigned {
    NotifyFileName = 0x001,    // files created, deleted or renamed
    NotifyDirName = 0x002,     // folders created, deleted or renamed
    NotifyAttributes = 0x004,
    NotifySize = 0x008,
    NotifyLastWrite = 0x010,
    NotifyLastAccess = 0x020,
    NotifyCreation = 0x040,
    NotifySecurity = 0x100
  };

  // What the monitor thread is handed; owned by the thread.
  struct Request {
    unsigned filter = 0;
    bool subtree = false;
  };

  // Runs MonitorLoop of its monitor for the request that the monitor thread carries.
  class FileChangeWorkItem_SNotifier : public SNotifierFunction {
  public:
    explicit FileChangeWorkItem_SNotifier(SDirChangeMonitor* monitor) : SNotifierFunction(monitor) {}
    void Notify(int, int) override {}
    void Run(const Request* request) { static_cast<SDirChangeMonitor*>(target)->MonitorLoop(request); }
  };

  SDirChangeMonitor();
  SDirChangeMonitor(const SDirChangeMonitor&) = delete;
  SDirChangeMonitor& operator=(const SDirChangeMonitor&) = delete;
  ~SDirChangeMonitor() override;

  // The folder to watch; set before MonitorChanges.
  void SetDirectory(const std::wstring& folder) { directory = folder; }
  const std::wstring& GetDirectory() const { return directory; }
  // Called on every batch of changes as Notify(0, 1); Notify(0, 0) when the watch could not be set up
  // or ended because the folder went away.
  void SetNotifier(const SNotifier& changeNotifier) { notifier = changeNotifier; }

  // Starts the monitor thread. False with an empty folder name, while a watch is still running, or
  // when no thread can be created.
  bool MonitorChanges(unsigned filter, bool subtree);
  // Ends the watch and waits until the monitor thread has left it. False when not monitoring. Must
  // not be called from inside the notifier.
  bool StopMonitoring();
  bool IsMonitoring();

  virtual void OnFileChanged(bool changed);
  virtual void MonitorLoop(const Request* request);

private:
  // Waits until no monitor thread touches this object any more.
  void WaitForThreadEnd();
  void EndLoop();

  std::wstring directory;
  SMutex lock;
  SNotifier notifier;
  SSyncPoint stopRequest;
  SSyncPoint stopped;
  bool monitoring = false;
  bool threadActive = false;  // a monitor thread may still use this object
  int wakeFd = -1;            // makes the monitor thread look at stopRequest
};

class SDirChangeMonitorThread : public SThread {
public:
  SDirChangeMonitorThread(const SNotifier& work, SDirChangeMonitor::Request* request);
  ~SDirChangeMonitorThread() override;
  void Main() override;

private:
  SNotifier work;
  SDirChangeMonitor::Request* request;
};

}  // namespace Tools
