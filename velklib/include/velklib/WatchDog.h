// The server's link to the watchdog service: connects to the service's two pipes, registers the
// process as a client, announces its watched named mutexes as one watched object and answers the
// service's checks by taking every watched mutex within its time-out. A component that hangs while
// it holds its mutex thus makes the check fail, and the service takes the process for dead.
//
// Requests (Connect, RegisterMutex, SetAutomaticTimeout, Disconnect) come from one thread at a time:
// they share one done point, one result code and one acknowledgement timer. Each waits at most the
// acknowledgement time-out plus one second.
//
// Local settings, section "Options": "WatchDogAckTimeout" (ms, default 10000) and
// "WatchDogServiceUser", a user (name or uid) the service may run as besides root and this
// process's own user.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velklib/Lock.h"
#include "velklib/Thread.h"
#include "velklib/ThreadPool.h"
#include "velklib/Timer.h"

namespace Tools {

class SNamedPipe;
class SWatchDogEvt;
class SWatchDogFSM;

class SWatchDog : public SThread {
public:
  // Result codes of the requests.
  enum : int {
    ResultDone = 0,
    ResultRefused = 1,
    ResultPipeFailed = 2,
    ResultNoStateMachine = 3,
    ResultAlreadyRegistered = 5,
    ResultNotConnected = 7,
    ResultAlreadyConnected = 9,
    ResultNoAck = 10
  };

  SWatchDog();
  ~SWatchDog() override;

  int Connect(const std::wstring& baseName, const std::wstring& clientName);
  int RegisterMutex(const std::wstring& name, int timeout, const std::wstring& description);
  int SetAutomaticTimeout();
  int Disconnect();
  // Queues the check of the watched mutexes on the thread pool; false when the pool refused it.
  bool ScheduleCheck(int clientId, int objectId);

  // The reader loop.
  void Main() override;

  virtual void CheckRegisteredObject(int objectId);
  virtual void OnACKTimeout();
  virtual void OnConnectTimeout();
  virtual void OnDisconnectTimeout();

  class CheckRegisteredObject_SNotifier : public SNotifierFunction {
  public:
    explicit CheckRegisteredObject_SNotifier(SWatchDog* client) : SNotifierFunction(client) {}
    // The pool passes the item's context, the object id, as the second value.
    void Notify(int, int objectId) override { static_cast<SWatchDog*>(target)->CheckRegisteredObject(objectId); }
  };
  VK_NOTIFIER(SWatchDog, OnACKTimeout);
  VK_NOTIFIER(SWatchDog, OnConnectTimeout);
  VK_NOTIFIER(SWatchDog, OnDisconnectTimeout);

  int GetClientId();
  int GetObjectId();
  int GetAnswerTimeout();
  int GetLargestTimeout();
  int GetAckTimeout() const { return ackTimeout; }
  const std::wstring& GetClientName() const { return clientName; }
  size_t GetMutexCount();
  // The state of the link's state machine, -1 without one.
  int GetFSMState();
  bool IsRunning();

private:
  struct Entry {
    std::wstring name;
    std::shared_ptr<SMutex> mutex;
    int timeout = 0;
    std::wstring description;
  };

  // Hands an event to the state machine; deletes it when there is none.
  void Queue(SWatchDogEvt* event);
  // Starts the acknowledgement timer with `notifier`, queues `request` and waits for its end; the
  // result code.
  int WaitForAck(SWatchDogEvt* request, SNotifierFunction* notifier);
  void OnTimeout(int eventId);
  // The reader's handling of the line it read (lastLine), outside the state lock.
  void HandleLine();
  // An OK or ERR answer of the service to the request that waits for it.
  void HandleAnswer(const std::vector<std::wstring>& fields, int ownId);
  // Stops the reader, releases the pipes and ends the state machine.
  void ShutDownLink();
  void ClearEntries();

  bool running = false;
  SWatchDogFSM* fsm = nullptr;
  int answerTimeout = 1000;
  bool automaticTimeout = true;
  SNamedPipe* inboundPipe = nullptr;
  SNamedPipe* outboundPipe = nullptr;
  SMutex stateLock;
  std::wstring lastLine;
  int clientId = 0;
  int objectId = 0;
  int largestTimeout = 1000;
  std::wstring clientName;
  SSyncPoint donePoint;
  int resultCode = 0;
  std::map<std::wstring, std::unique_ptr<Entry>> watchedMutexes;
  int ackTimeout = 10000;
  STimer ackTimer;

  SCriticalSection mapLock;  // the map is read by checks on pool threads
  SThreadPool threadPool;
  SSyncPoint fsmEnded;
  bool threadStarted = false;
  // Checks queued or running; the object waits for them before it goes.
  std::mutex checkLock;
  std::condition_variable checkDone;
  int pendingChecks = 0;
  std::atomic<bool> stopping{false};
};

}  // namespace Tools
