// The watchdog link's protocol: the messages on the two pipes, the events of the link and the
// table-driven state machine that writes requests and answers and hands acknowledgements back to a
// waiting caller. The machine drains its queue as work items of the process-wide thread pool, one
// event at a time.
//
// Messages are five fields separated by ':': client id, command, three arguments. A reader splits at
// every ':' and drops empty fields.
#pragma once

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/ThreadPool.h"

namespace Tools {

class SNamedPipe;
class SWatchDog;

// The trace module "WatchDog  " of the link (0 until tracing is on).
unsigned WatchDogTraceModule();

// The fields of one message: split at every ':', empty fields dropped.
std::vector<std::wstring> SplitWatchDogMessage(const std::wstring& line);
// A field as a base-10 signed 32-bit number; false for anything else.
bool ParseWatchDogNumber(const std::wstring& field, int& value);
// A text that can travel as one field: not empty and without ':'.
bool IsValidWatchDogField(const std::wstring& text);

// Event ids.
enum : int {
  WatchDogClientConnect = 0,
  WatchDogClientDisconnect = 1,
  WatchDogClientCheck = 2,
  WatchDogClientChange = 3,
  WatchDogClientIsAlive = 4,
  WatchDogServerRegisterClient = 5,
  WatchDogServerUnregisterClient = 6,
  WatchDogServerTimeout = 7,
  WatchDogServerCheckTimeout = 8,
  WatchDogServerClientIsAlive = 9,
  WatchDogServerClientChange = 10,
  WatchDogDestructFSM = 12
};

// States.
enum : int {
  WatchDogIdle = 0,
  WatchDogServerIdle = 1,
  WatchDogServerWaiting = 2,
  WatchDogClientIdle = 3,
  WatchDogClientChecking = 4,
  WatchDogClientWaitChangeACK = 5,
  WatchDogClientWaitConnectACK = 6,
  WatchDogClientWaitDisconnectACK = 7,
  WatchDogUndefined = 8
};

// An event with a pipe is a request that the action writes there; without one it is an
// acknowledgement that ends a waiting request.
class SWatchDogEvt {
public:
  SWatchDogEvt(int eventId, SNamedPipe* pipe) : eventId(eventId), pipe(pipe) {}
  virtual ~SWatchDogEvt() = default;

  int eventId;
  SNamedPipe* pipe;
};

class SClientConnectEvt : public SWatchDogEvt {
public:
  SClientConnectEvt(SNamedPipe* pipe, bool result, const std::wstring& clientName, int processId,
                    int reserved, SSyncPoint* donePoint)
      : SWatchDogEvt(WatchDogClientConnect, pipe), result(result), clientName(clientName),
        processId(processId), reserved(reserved), donePoint(donePoint) {}

  bool result;
  std::wstring clientName;
  int processId;
  int reserved;
  SSyncPoint* donePoint;
};

class SClientDisconnectEvt : public SWatchDogEvt {
public:
  SClientDisconnectEvt(SNamedPipe* pipe, bool result, int clientId, int processId, SSyncPoint* donePoint)
      : SWatchDogEvt(WatchDogClientDisconnect, pipe), result(result), clientId(clientId),
        processId(processId), donePoint(donePoint) {}

  bool result;
  int clientId;
  int processId;
  SSyncPoint* donePoint;
};

class SClientCheckEvt : public SWatchDogEvt {
public:
  SClientCheckEvt(SNamedPipe* pipe, int clientId, int objectId, SWatchDog* client)
      : SWatchDogEvt(WatchDogClientCheck, pipe), result(true), clientId(clientId), objectId(objectId),
        client(client) {}

  bool result;
  int clientId;
  int objectId;
  SWatchDog* client;
};

class SClientChangeEvt : public SWatchDogEvt {
public:
  enum { Add = 0, Delete = 1, Change = 2 };

  SClientChangeEvt(SNamedPipe* pipe, bool result, int kind, int clientId, int objectId, int answerTimeout,
                   int checkInterval, const std::wstring& description, SSyncPoint* donePoint)
      : SWatchDogEvt(WatchDogClientChange, pipe), result(result), kind(kind), clientId(clientId),
        objectId(objectId), answerTimeout(answerTimeout), checkInterval(checkInterval),
        description(description), donePoint(donePoint) {}

  bool result;
  int kind;
  int clientId;
  int objectId;
  int answerTimeout;
  int checkInterval;
  std::wstring description;
  SSyncPoint* donePoint;
};

class SClientIsAliveEvt : public SWatchDogEvt {
public:
  SClientIsAliveEvt(SNamedPipe* pipe, bool accepted, int alive, int clientId, int objectId, int errorCode)
      : SWatchDogEvt(WatchDogClientIsAlive, pipe), accepted(accepted), alive(alive), clientId(clientId),
        objectId(objectId), errorCode(errorCode) {}

  bool accepted;
  int alive;
  int clientId;
  int objectId;
  int errorCode;
};

class SDestructFSMEvt : public SWatchDogEvt {
public:
  SDestructFSMEvt() : SWatchDogEvt(WatchDogDestructFSM, nullptr) {}
};

class SWatchDogFSM : public SObject {
public:
  using Action = bool (SWatchDogFSM::*)(SWatchDogEvt*);
  struct Cell {
    int nextOnTrue;
    int nextOnFalse;
    Action action;
  };
  static constexpr int NumStates = 8;
  static constexpr int NumEvents = 11;

  SWatchDogFSM();
  SWatchDogFSM(const SWatchDogFSM&) = delete;
  SWatchDogFSM& operator=(const SWatchDogFSM&) = delete;
  ~SWatchDogFSM() override;

  // Takes the event and schedules a drain; always true.
  bool QueueEvent(SWatchDogEvt* event);
  // The drain. A destruct event deletes the machine (and everything queued behind it). A request
  // that meets a running check, and a check that meets an outstanding request, wait until the
  // machine is back in ClientIdle instead of being dropped.
  virtual void ProcessFSM();
  // One transition as the table says; false when the cell of the current state and the event has
  // no action.
  bool ProcessFSM(SWatchDogEvt* event);

  int GetState() const { return state.load(std::memory_order_acquire); }
  // Signalled by the destructor, so that the owner knows when the events it referenced are gone.
  void SetEndSignal(SSyncPoint* point) { endSignal = point; }

  // Names padded to 22 (events) and 23 (states) characters.
  static std::string GetEventName(int eventId);
  static std::string GetStateName(int state);

  bool ActionOnClientConnect(SWatchDogEvt* event);
  bool ActionOnClientDisconnect(SWatchDogEvt* event);
  bool ActionOnClientChange(SWatchDogEvt* event);
  bool ActionOnClientCheck(SWatchDogEvt* event);
  bool ActionOnClientIsAlive(SWatchDogEvt* event);
  bool ActionOnFSMError(SWatchDogEvt* event);

  // Runs the drain for a work item of the pool.
  class ProcessFSM_SNotifier : public SNotifierFunction {
  public:
    explicit ProcessFSM_SNotifier(SWatchDogFSM* machine) : SNotifierFunction(machine) {}
    void Notify(int, int) override { static_cast<SWatchDogFSM*>(target)->ProcessFSM(); }
  };

  static const Cell transitions[NumStates][NumEvents];

private:
  // Whether the drain keeps the event back until the machine is in ClientIdle again.
  bool MustWait(const SWatchDogEvt* event) const;
  // Under the queue lock: empties the queue and the kept-back events into the result.
  std::deque<SWatchDogEvt*> TakeAllEvents();
  // Under the queue lock: puts the kept-back events in front again once the machine is in ClientIdle.
  void ResumeWaiting();
  // Writes the output line to the event's pipe; true when written.
  bool Write(SWatchDogEvt* event);
  // Refuses a text field that would break the message apart.
  bool CheckField(const std::wstring& text);

  SCriticalSection queueLock;
  std::deque<SWatchDogEvt*> events;
  std::deque<SWatchDogEvt*> waiting;  // kept back by the drain, owned like the queue
  SThreadPool threadPool;
  bool drainScheduled = false;
  std::atomic<int> state{WatchDogIdle};
  std::wstring outputLine;
  SSyncPoint* endSignal = nullptr;
};

}  // namespace Tools
