#include "velklib/WatchDog.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "velklib/Config.h"
#include "velklib/Exception.h"
#include "velklib/LockGuard.h"
#include "velklib/NamedPipe.h"
#include "velklib/String.h"
#include "velklib/Trace.h"
#include "velklib/WatchDogFSM.h"

namespace Tools {

namespace {

constexpr int kDefaultAckTimeout = 10000;
// A watched mutex is tried in slices, so that a check can be given up when the link goes.
constexpr int64_t kCheckSliceMs = 200;

std::string Narrow(const std::wstring& text) { return ToNarrowString(text); }

}  // namespace

SWatchDog::SWatchDog() : SThread(8000, OwnerDeletes, PriorityNormal) {
  static const char* const kName = "SWatchDog::SWatchDog";
  SConfig options("Options", SConfig::SourceRegistry);
  ackTimeout = options.GetNumValue("WatchDogAckTimeout", kDefaultAckTimeout);
  if (ackTimeout <= 0) {
    VK_TRACE(TraceError, WatchDogTraceModule(), this, 0, kName,
             "() WatchDogAckTimeout " << ackTimeout << " is no time-out, using " << kDefaultAckTimeout);
    ackTimeout = kDefaultAckTimeout;
  }
  VK_TRACE(TraceInfo3, WatchDogTraceModule(), this, 0, kName, "() WatchDogAckTimeout = " << ackTimeout);

  std::string serviceUser = options.GetStringWithDefault("WatchDogServiceUser", "");
  if (!serviceUser.empty()) {
    uid_t uid = 0;
    if (Plat::LookUpUser(serviceUser, uid))
      Plat::SetPipeServiceUser(uid);
    else
      VK_TRACE(TraceError, WatchDogTraceModule(), this, 0, kName,
               "() WatchDogServiceUser <" << serviceUser << "> names no user");
  }
}

SWatchDog::~SWatchDog() {
  Disconnect();
  {
    std::unique_lock<std::mutex> guard(checkLock);
    stopping.store(true);
    checkDone.wait(guard, [this] { return pendingChecks == 0; });
  }
  ackTimer.Stop(true);
  if (!threadStarted) {
    // Lets the thread through its gate; with running clear the reader returns at once.
    threadStarted = true;
    Resume();
    WaitForTermination();
  }
  ClearEntries();
}

int SWatchDog::GetClientId() {
  SWaitAndSignal guard(stateLock);
  return clientId;
}

int SWatchDog::GetObjectId() {
  SWaitAndSignal guard(stateLock);
  return objectId;
}

int SWatchDog::GetAnswerTimeout() {
  SWaitAndSignal guard(stateLock);
  return answerTimeout;
}

int SWatchDog::GetLargestTimeout() {
  SWaitAndSignal guard(stateLock);
  return largestTimeout;
}

size_t SWatchDog::GetMutexCount() {
  SWaitAndSignal guard(mapLock);
  return watchedMutexes.size();
}

int SWatchDog::GetFSMState() {
  SWaitAndSignal guard(stateLock);
  return fsm ? fsm->GetState() : -1;
}

bool SWatchDog::IsRunning() {
  SWaitAndSignal guard(stateLock);
  return running;
}

void SWatchDog::Queue(SWatchDogEvt* event) {
  {
    SWaitAndSignal guard(stateLock);
    if (fsm) {
      fsm->QueueEvent(event);
      return;
    }
  }
  delete event;
}

int SWatchDog::WaitForAck(SWatchDogEvt* request, SNotifierFunction* notifier) {
  // Armed before the request goes out: an answer quicker than the arming would leave the timer
  // running past its request, to fire into the next one and end it early with no acknowledgement.
  ackTimer.SetNotifier(SNotifier(notifier));
  ackTimer = ackTimeout;
  Queue(request);
  // The timer ends every request; the extra second covers an acknowledgement that the state machine
  // dropped because it was busy with a check.
  bool signalled = donePoint.Wait(STimeInterval(static_cast<int64_t>(ackTimeout) + 1000));
  if (!signalled) {
    ackTimer.Stop(true);
    VK_TRACE(TraceError, WatchDogTraceModule(), this, GetClientId(), "SWatchDog::WaitForAck",
             "() request not acknowledged within " << ackTimeout + 1000 << " ms");
  }
  SWaitAndSignal guard(stateLock);
  if (!signalled) resultCode = ResultNoAck;
  return resultCode;
}

int SWatchDog::Connect(const std::wstring& baseName, const std::wstring& name) {
  static const char* const kName = "SWatchDog::Connect";
  if (inboundPipe || outboundPipe) return ResultAlreadyConnected;
  clientName = name.empty() ? std::wstring(L"<unknown>") : name;
  VK_TRACE(TraceInfo, WatchDogTraceModule(), this, 0, kName, "() connecting to " << Narrow(baseName));
  if (!IsValidWatchDogField(clientName)) {
    VK_TRACE(TraceError, WatchDogTraceModule(), this, 0, kName,
             "() client name <" << Narrow(clientName) << "> holds ':', not registered");
    return ResultRefused;
  }

  SNamedPipe* outbound = nullptr;
  if (SNamedPipe::Connect(baseName + L"Pipe" + L"In", &outbound, SNamedPipe::WriteOnly) != 0 || !outbound) {
    VK_TRACE(TraceError, WatchDogTraceModule(), this, 0, kName, "() connecting to outbound pipe failed");
    inboundPipe = outboundPipe = nullptr;
    return ResultPipeFailed;
  }
  SNamedPipe* inbound = nullptr;
  if (SNamedPipe::Connect(baseName + L"Pipe" + L"Out", &inbound, SNamedPipe::ReadOnly) != 0 || !inbound) {
    VK_TRACE(TraceError, WatchDogTraceModule(), this, 0, kName, "() connecting to inbound pipe failed");
    outbound->Close();
    delete outbound;
    inboundPipe = outboundPipe = nullptr;
    return ResultPipeFailed;
  }

  VK_TRACE(TraceInfo2, WatchDogTraceModule(), this, 0, kName, "() creating state machine");
  SWatchDogFSM* machine = nullptr;
  try {
    machine = new SWatchDogFSM();
  } catch (...) {
    machine = nullptr;
  }
  if (!machine || IsBadReadPtr(machine, sizeof *machine)) {
    VK_TRACE(TraceError, WatchDogTraceModule(), this, 0, kName, "() error creating state machine");
    outbound->Close();
    inbound->Close();
    delete outbound;
    delete inbound;
    inboundPipe = outboundPipe = nullptr;
    return ResultNoStateMachine;
  }
  machine->SetEndSignal(&fsmEnded);

  {
    SWaitAndSignal guard(stateLock);
    fsm = machine;
    inboundPipe = inbound;
    outboundPipe = outbound;
    objectId = 0;
    running = true;
  }
  if (!threadStarted) {
    threadStarted = true;
    Resume();
  } else {
    Restart();  // the reader of an earlier connection has ended
  }

  ackTimer.Stop(true);
  donePoint.Reset();
  VK_TRACE(TraceInfo2, WatchDogTraceModule(), this, 0, kName, "() registering at server");
  VK_TRACE(TraceInfo2, WatchDogTraceModule(), this, 0, kName, "() waiting for register ACK");
  int result = WaitForAck(
      new SClientConnectEvt(outboundPipe, false, clientName, static_cast<int>(::getpid()), 0, &donePoint),
      new OnConnectTimeout_SNotifier(this));
  if (result == ResultDone) {
    VK_TRACE(TraceInfo2, WatchDogTraceModule(), this, GetClientId(), kName, "() registered");
    return ResultDone;
  }
  VK_TRACE(TraceError, WatchDogTraceModule(), this, 0, kName, "() server returned error on register request");
  ShutDownLink();
  return result;
}

void SWatchDog::ShutDownLink() {
  static const char* const kName = "SWatchDog::ShutDownLink";
  {
    SWaitAndSignal guard(stateLock);
    running = false;
  }
  // A shut-down socket ends the reader's pending read at once, and any write still queued fails
  // instead of waiting for a service that does not read.
  if (inboundPipe) inboundPipe->Shutdown();
  if (outboundPipe) outboundPipe->Shutdown();
  if (threadStarted) WaitForTermination();

  SWatchDogFSM* machine = nullptr;
  {
    SWaitAndSignal guard(stateLock);
    machine = fsm;
    fsm = nullptr;
  }
  bool ended = true;
  if (machine) {
    // The machine's queued events point at the pipes: they stay until the machine is gone.
    fsmEnded.Reset();
    machine->QueueEvent(new SDestructFSMEvt());
    ended = fsmEnded.Wait(STimeInterval(static_cast<int64_t>(ackTimeout) + 1000));
  }
  SNamedPipe* inbound = nullptr;
  SNamedPipe* outbound = nullptr;
  {
    SWaitAndSignal guard(stateLock);
    inbound = inboundPipe;
    outbound = outboundPipe;
    inboundPipe = outboundPipe = nullptr;
  }
  if (!ended) {
    VK_TRACE(TraceFatal, WatchDogTraceModule(), this, 0, kName,
             "() state machine did not end, its pipes are left to it");
    return;
  }
  if (inbound) {
    inbound->Close();
    delete inbound;
  }
  if (outbound) {
    outbound->Close();
    delete outbound;
  }
}

void SWatchDog::Main() {
  static const char* const kName = "SWatchDog::Main";
  SLockGuard guard(stateLock);
  while (running) {
    guard.Unlock();
    VK_TRACE(TraceInfo3, WatchDogTraceModule(), this, 0, kName, "() waiting for data");
    if (inboundPipe->ReadLine(lastLine) != 0) {
      VK_TRACE(TraceWarning, WatchDogTraceModule(), this, 0, kName, "() error reading from pipe");
      guard.Lock();
      running = false;
      // Not closed here: the state machine may be writing to it. Later writes fail at once.
      if (outboundPipe) outboundPipe->Shutdown();
      break;
    }
    VK_TRACE(TraceInfo3, WatchDogTraceModule(), this, 0, kName, "() msg <" << Narrow(lastLine) << ">");
    HandleLine();
    guard.Lock();
  }
}

void SWatchDog::HandleLine() {
  static const char* const kName = "SWatchDog::Main";
  std::vector<std::wstring> fields = SplitWatchDogMessage(lastLine);
  int id = 0;
  int ownId = GetClientId();
  if (fields.size() != 5) {
    if (IsRunning())
      VK_TRACE(TraceError, WatchDogTraceModule(), this, ownId, kName, "() wrong message size " << fields.size());
  } else if (!ParseWatchDogNumber(fields[0], id)) {
    VK_TRACE(TraceError, WatchDogTraceModule(), this, ownId, kName,
             "() malformed message from server: " << Narrow(lastLine));
  } else if (ownId != 0 && id != ownId) {
    VK_TRACE(TraceError, WatchDogTraceModule(), this, ownId, kName,
             "() wrong message ID: " << id << ", expected: " << ownId);
  } else if (fields[1] == L"OK" || fields[1] == L"ERR") {
    HandleAnswer(fields, ownId);
  } else if (fields[1] == L"CHK") {
    int checked = 0;
    if (!ParseWatchDogNumber(fields[2], checked)) {
      VK_TRACE(TraceError, WatchDogTraceModule(), this, ownId, kName,
               "() malformed message from server: " << Narrow(lastLine));
    } else {
      Queue(new SClientCheckEvt(outboundPipe, ownId, checked, this));
    }
  } else {
    VK_TRACE(TraceError, WatchDogTraceModule(), this, ownId, kName,
             "() got unknown message from server: " << Narrow(lastLine));
  }
}

void SWatchDog::HandleAnswer(const std::vector<std::wstring>& fields, int ownId) {
  static const char* const kName = "SWatchDog::Main";
  const bool ok = fields[1] == L"OK";
  const std::wstring& command = fields[2];
  const bool known = command == L"RCL" || command == L"DCL" || command == L"ADD" || command == L"CHG" ||
                     command == L"DEL";
  int number = 0;
  if (!ParseWatchDogNumber(fields[3], number) && known) {
    VK_TRACE(TraceError, WatchDogTraceModule(), this, ownId, kName,
             "() malformed message from server: " << Narrow(lastLine));
  } else {
    SWatchDogEvt* ack = nullptr;
    {
      SWaitAndSignal guard(stateLock);
      resultCode = ok ? ResultDone : ResultRefused;
      if (command == L"RCL") {
        clientId = ok ? number : 0;
        ack = new SClientConnectEvt(nullptr, ok, L"", 0, 0, &donePoint);
      } else if (command == L"DCL") {
        if (ok) {
          clientId = 0;
          running = false;
        }
        ack = new SClientDisconnectEvt(nullptr, ok, 0, 0, &donePoint);
      } else if (known) {
        bool result = false;
        if (ok) {
          if (objectId == 0) objectId = number;
          result = number == objectId;
        } else {
          objectId = 0;
        }
        ack = new SClientChangeEvt(nullptr, result, SClientChangeEvt::Add, 0, 0, 0, 0, L"", &donePoint);
      }
    }
    if (ack) {
      ackTimer.Stop(true);
      donePoint.Reset();
      Queue(ack);
    } else {
      VK_TRACE(TraceError, WatchDogTraceModule(), this, ownId, kName,
               (ok ? "() got unknown OK message from server: " : "() got unknown ERR message from server: ")
                   << Narrow(lastLine));
    }
  }
}

int SWatchDog::RegisterMutex(const std::wstring& name, int timeout, const std::wstring& description) {
  static const char* const kName = "SWatchDog::RegisterMutex";
  if (timeout <= 0) return ResultRefused;
  {
    SWaitAndSignal guard(stateLock);
    if (!fsm || !inboundPipe || !outboundPipe) return ResultNotConnected;
  }
  {
    SWaitAndSignal guard(mapLock);
    if (watchedMutexes.count(name) != 0) {
      VK_TRACE(TraceError, WatchDogTraceModule(), this, GetClientId(), kName,
               "() mutex " << Narrow(name) << " already regeistered");
      return ResultAlreadyRegistered;
    }
  }
  ackTimer.Stop(true);
  donePoint.Reset();
  VK_TRACE(TraceInfo, WatchDogTraceModule(), this, GetClientId(), kName,
           "() registering mutex " << Narrow(name) << ", " << timeout);
  auto entry = std::make_unique<Entry>();
  entry->name = name;
  // The same name gives the component's own named mutex.
  entry->mutex = std::make_shared<SMutex>(ToNarrowString(name));
  entry->timeout = timeout;
  entry->description = description;
  {
    SWaitAndSignal guard(mapLock);
    watchedMutexes.emplace(name, std::move(entry));
  }
  if (automaticTimeout) return SetAutomaticTimeout();
  return ResultDone;
}

int SWatchDog::SetAutomaticTimeout() {
  int cid = 0;
  int oid = 0;
  SNamedPipe* pipe = nullptr;
  {
    SWaitAndSignal guard(stateLock);
    if (!fsm || !inboundPipe || !outboundPipe) return ResultNotConnected;
    automaticTimeout = true;
  }
  int largest = 0;
  bool empty = true;
  {
    SWaitAndSignal guard(mapLock);
    empty = watchedMutexes.empty();
    for (const auto& [name, entry] : watchedMutexes) largest = std::max(largest, entry->timeout);
  }
  int answer = 0;
  {
    SWaitAndSignal guard(stateLock);
    largestTimeout = largest;
    answerTimeout = largest + 1000;
    answer = answerTimeout;
    cid = clientId;
    oid = objectId;
    pipe = outboundPipe;
  }
  ackTimer.Stop(true);
  donePoint.Reset();
  int kind = SClientChangeEvt::Change;
  if (oid == 0)
    kind = SClientChangeEvt::Add;
  else if (largest == 0 || empty)
    kind = SClientChangeEvt::Delete;
  return WaitForAck(new SClientChangeEvt(pipe, false, kind, cid, oid, answer, largest, clientName, &donePoint),
                    new OnACKTimeout_SNotifier(this));
}

int SWatchDog::Disconnect() {
  static const char* const kName = "SWatchDog::Disconnect";
  if (!inboundPipe && !outboundPipe) return ResultNotConnected;
  ackTimer.Stop(true);
  donePoint.Reset();
  VK_TRACE(TraceInfo2, WatchDogTraceModule(), this, GetClientId(), kName, "() disconnecting from server");
  int cid = 0;
  SNamedPipe* pipe = nullptr;
  {
    SWaitAndSignal guard(stateLock);
    cid = clientId;
    pipe = outboundPipe;
  }
  VK_TRACE(TraceInfo2, WatchDogTraceModule(), this, cid, kName, "() waiting for disconnect ACK from server");
  int result = WaitForAck(new SClientDisconnectEvt(pipe, false, cid, static_cast<int>(::getpid()), &donePoint),
                          new OnDisconnectTimeout_SNotifier(this));
  if (result == ResultDone) {
    // The action signals before the machine takes its new state.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ackTimeout + 1000);
    while (GetFSMState() > WatchDogIdle && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ShutDownLink();
  if (result != ResultDone) return result;
  ClearEntries();
  return ResultDone;
}

void SWatchDog::ClearEntries() {
  SWaitAndSignal guard(mapLock);
  watchedMutexes.clear();
}

bool SWatchDog::ScheduleCheck(int /*clientId*/, int checkedObject) {
  {
    std::lock_guard<std::mutex> guard(checkLock);
    if (stopping.load()) return false;
    ++pendingChecks;
  }
  bool queued = threadPool.QueueWorkItem(SNotifier(new CheckRegisteredObject_SNotifier(this)),
                                         reinterpret_cast<void*>(static_cast<intptr_t>(checkedObject)), 0);
  if (!queued) {
    std::lock_guard<std::mutex> guard(checkLock);
    --pendingChecks;
    checkDone.notify_all();
  }
  return queued;
}

void SWatchDog::CheckRegisteredObject(int checkedObject) {
  static const char* const kName = "SWatchDog::CheckRegisteredObject";
  struct Done {
    SWatchDog* self;
    ~Done() {
      std::lock_guard<std::mutex> guard(self->checkLock);
      --self->pendingChecks;
      self->checkDone.notify_all();
    }
  } done{this};

  int cid = 0;
  int oid = 0;
  SNamedPipe* pipe = nullptr;
  {
    SWaitAndSignal guard(stateLock);
    cid = clientId;
    oid = objectId;
    pipe = outboundPipe;
  }
  VK_TRACE(TraceInfo3, WatchDogTraceModule(), this, cid, kName, "() checking object " << checkedObject);
  if (checkedObject != oid) {
    VK_TRACE(TraceError, WatchDogTraceModule(), this, cid, kName, "() unknown object " << checkedObject);
    Queue(new SClientIsAliveEvt(pipe, false, 0, cid, checkedObject, 5));
    return;
  }

  std::vector<Entry> entries;
  {
    SWaitAndSignal guard(mapLock);
    for (const auto& [name, entry] : watchedMutexes) entries.push_back(*entry);
  }
  bool allTaken = true;
  for (const Entry& entry : entries) {
    VK_TRACE(TraceInfo3, WatchDogTraceModule(), this, cid, kName,
             "() checking mutex <" << Narrow(entry.name) << ">, timeout " << entry.timeout);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(entry.timeout);
    bool taken = false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int64_t slice = std::clamp<int64_t>(left.count(), 0, kCheckSliceMs);
      if (entry.mutex->Wait(STimeInterval(slice))) {
        taken = true;
        break;
      }
      if (stopping.load()) return;  // the link is going: nobody to answer
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
    if (!taken) {
      VK_TRACE(TraceFatal, WatchDogTraceModule(), this, cid, kName,
               "() wait on mutex <" << Narrow(entry.name) << "> failed!");
      allTaken = false;
      break;
    }
    SLockGuard held(*entry.mutex, std::adopt_lock);
    VK_TRACE(TraceInfo3, WatchDogTraceModule(), this, cid, kName, "() mutex <" << Narrow(entry.name) << "> OK");
  }
  Queue(new SClientIsAliveEvt(pipe, true, allTaken ? 1 : 0, cid, oid, 0));
}

void SWatchDog::OnTimeout(int eventId) {
  SWatchDogEvt* ack = nullptr;
  {
    SWaitAndSignal guard(stateLock);
    resultCode = ResultNoAck;
  }
  switch (eventId) {
    case WatchDogClientConnect:
      ack = new SClientConnectEvt(nullptr, false, L"", 0, 0, &donePoint);
      break;
    case WatchDogClientDisconnect:
      ack = new SClientDisconnectEvt(nullptr, false, 0, 0, &donePoint);
      break;
    default:
      ack = new SClientChangeEvt(nullptr, false, SClientChangeEvt::Add, 0, 0, 0, 0, L"", &donePoint);
      break;
  }
  Queue(ack);
}

void SWatchDog::OnACKTimeout() { OnTimeout(WatchDogClientChange); }
void SWatchDog::OnConnectTimeout() { OnTimeout(WatchDogClientConnect); }
void SWatchDog::OnDisconnectTimeout() { OnTimeout(WatchDogClientDisconnect); }

}  // namespace Tools
