// The worker thread that releases devices waiting for a SIP registration with their login id once
// the SIP side gave that registration up, and that lets the gatekeeper drop abandoned login ids
// after every wait.
#pragma once

#include <list>
#include <string>

#include "velklib/Lock.h"
#include "velklib/Thread.h"
#include "velklib/Time.h"

namespace VkGk {

class SGatekeeperImpl;

class SSIPReqAborter : public Tools::SThread {
public:
  explicit SSIPReqAborter(SGatekeeperImpl* gatekeeper);
  ~SSIPReqAborter() override;

  // True when queued; false once the aborter is stopping.
  bool Queue(const std::wstring& loginId);
  void Main() override;
  // Sets the stop flag, wakes the thread and waits until its loop has ended (at once when it never
  // started).
  void Stop();

  void SetTraceModule(unsigned module) { traceModule = module; }
  void SetWaitInterval(const Tools::STimeInterval& interval) { waitInterval = interval; }
  Tools::STimeInterval GetWaitInterval() const { return waitInterval; }
  // Starts the thread once.
  void Start();
  bool IsStarted() const { return started; }

private:
  SGatekeeperImpl* gatekeeper;
  std::list<std::wstring> queue;
  Tools::SSyncPoint workEvent;
  Tools::SSyncPoint doneEvent;
  Tools::SMutex queueLock;
  bool stopFlag = false;
  unsigned traceModule = 0;
  Tools::STimeInterval waitInterval{60000};
  bool started = false;
  bool stopped = false;
};

}  // namespace VkGk
