#include "velklib/WatchDogFSM.h"

#include <cxxabi.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "velklib/Exception.h"
#include "velklib/LockGuard.h"
#include "velklib/NamedPipe.h"
#include "velklib/String.h"
#include "velklib/Trace.h"
#include "velklib/WatchDog.h"

namespace Tools {

unsigned WatchDogTraceModule() {
  // Registration before the trace is on yields 0, so try again until it gives an index.
  static std::atomic<unsigned> module{0};
  unsigned m = module.load(std::memory_order_relaxed);
  if (m == 0 && TraceIsOn()) {
    m = TraceRegisterModule("WatchDog  ", TraceError);
    module.store(m, std::memory_order_relaxed);
  }
  return m;
}

std::vector<std::wstring> SplitWatchDogMessage(const std::wstring& line) {
  std::vector<std::wstring> fields;
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find(L':', start);
    if (end == std::wstring::npos) end = line.size();
    if (end > start) fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

bool ParseWatchDogNumber(const std::wstring& field, int& value) {
  if (field.empty()) return false;
  errno = 0;
  wchar_t* end = nullptr;
  long long number = std::wcstoll(field.c_str(), &end, 10);
  if (errno != 0 || !end || *end != L'\0' || end == field.c_str()) return false;
  // wcstoll accepts leading blanks; a field of the protocol has none.
  if (field[0] != L'-' && field[0] != L'+' && (field[0] < L'0' || field[0] > L'9')) return false;
  if (number < INT_MIN || number > INT_MAX) return false;
  value = static_cast<int>(number);
  return true;
}

bool IsValidWatchDogField(const std::wstring& text) {
  return !text.empty() && text.find(L':') == std::wstring::npos;
}

namespace {

constexpr size_t kEventNameWidth = 22;
constexpr size_t kStateNameWidth = 23;

const char* const kEventNames[] = {"ClientConnect",      "ClientDisconnect",      "ClientCheck",
                                   "ClientChange",       "ClientIsAlive",         "ServerRegisterClient",
                                   "ServerUnregisterClient", "ServerTimeout",      "ServerCheckTimeout",
                                   "ServerClientIsAlive", "ServerClientChange"};

const char* const kStateNames[] = {"Idle",           "ServerIdle",          "ServerWaiting",
                                   "ClientIdle",     "ClientChecking",      "ClientWaitChangeACK",
                                   "ClientWaitConnectACK", "ClientWaitDisconnectACK", "Undefined"};

std::string Padded(const char* text, size_t width) {
  std::string result(text);
  if (result.size() < width) result.append(width - result.size(), ' ');
  return result;
}

using F = SWatchDogFSM;
constexpr F::Cell kNone{WatchDogIdle, WatchDogIdle, nullptr};

// A row where every client event is ignored (state kept), before the cells that the state uses.
#define VK_WD_IGNORE(s) {s, s, &F::ActionOnFSMError}
#define VK_WD_SERVER_COLUMNS kNone, kNone, kNone, kNone, kNone, kNone

}  // namespace

// Rows are states 0 to 7, columns event ids 0 to 10.
const SWatchDogFSM::Cell SWatchDogFSM::transitions[NumStates][NumEvents] = {
    // Idle
    {{WatchDogClientWaitConnectACK, WatchDogIdle, &F::ActionOnClientConnect}, VK_WD_IGNORE(WatchDogIdle),
     VK_WD_IGNORE(WatchDogIdle), VK_WD_IGNORE(WatchDogIdle), VK_WD_IGNORE(WatchDogIdle), VK_WD_SERVER_COLUMNS},
    // ServerIdle and ServerWaiting belong to the service end.
    {kNone, kNone, kNone, kNone, kNone, VK_WD_SERVER_COLUMNS},
    {kNone, kNone, kNone, kNone, kNone, VK_WD_SERVER_COLUMNS},
    // ClientIdle
    {VK_WD_IGNORE(WatchDogClientIdle),
     {WatchDogClientWaitDisconnectACK, WatchDogClientIdle, &F::ActionOnClientDisconnect},
     {WatchDogClientChecking, WatchDogClientIdle, &F::ActionOnClientCheck},
     {WatchDogClientWaitChangeACK, WatchDogClientIdle, &F::ActionOnClientChange},
     VK_WD_IGNORE(WatchDogClientIdle), VK_WD_SERVER_COLUMNS},
    // ClientChecking
    {VK_WD_IGNORE(WatchDogClientChecking), VK_WD_IGNORE(WatchDogClientChecking),
     VK_WD_IGNORE(WatchDogClientChecking), VK_WD_IGNORE(WatchDogClientChecking),
     {WatchDogClientIdle, WatchDogClientChecking, &F::ActionOnClientIsAlive}, VK_WD_SERVER_COLUMNS},
    // ClientWaitChangeACK
    {VK_WD_IGNORE(WatchDogClientWaitChangeACK), VK_WD_IGNORE(WatchDogClientWaitChangeACK),
     VK_WD_IGNORE(WatchDogClientWaitChangeACK),
     {WatchDogClientIdle, WatchDogClientIdle, &F::ActionOnClientChange},
     VK_WD_IGNORE(WatchDogClientWaitChangeACK), VK_WD_SERVER_COLUMNS},
    // ClientWaitConnectACK
    {{WatchDogClientIdle, WatchDogIdle, &F::ActionOnClientConnect}, VK_WD_IGNORE(WatchDogClientWaitConnectACK),
     VK_WD_IGNORE(WatchDogClientWaitConnectACK), VK_WD_IGNORE(WatchDogClientWaitConnectACK),
     VK_WD_IGNORE(WatchDogClientWaitConnectACK), VK_WD_SERVER_COLUMNS},
    // ClientWaitDisconnectACK
    {VK_WD_IGNORE(WatchDogClientWaitDisconnectACK),
     {WatchDogIdle, WatchDogIdle, &F::ActionOnClientDisconnect},
     VK_WD_IGNORE(WatchDogClientWaitDisconnectACK), VK_WD_IGNORE(WatchDogClientWaitDisconnectACK),
     VK_WD_IGNORE(WatchDogClientWaitDisconnectACK), VK_WD_SERVER_COLUMNS},
};

#undef VK_WD_IGNORE
#undef VK_WD_SERVER_COLUMNS

SWatchDogFSM::SWatchDogFSM() = default;

SWatchDogFSM::~SWatchDogFSM() {
  for (SWatchDogEvt* event : events) delete event;
  events.clear();
  for (SWatchDogEvt* event : waiting) delete event;
  waiting.clear();
  if (endSignal) endSignal->Signal();
}

std::string SWatchDogFSM::GetEventName(int eventId) {
  if (eventId >= 0 && eventId < NumEvents) return Padded(kEventNames[eventId], kEventNameWidth);
  return Padded("<unknown evt>", kEventNameWidth);
}

std::string SWatchDogFSM::GetStateName(int state) {
  if (state >= 0 && state <= WatchDogUndefined) return Padded(kStateNames[state], kStateNameWidth);
  return Padded("<unknown state>", kStateNameWidth);
}

bool SWatchDogFSM::QueueEvent(SWatchDogEvt* event) {
  static const char* const kName = "SWatchDogFSM::QueueEvent";
  SWaitAndSignal guard(queueLock);
  events.push_back(event);
  if (!drainScheduled) {
    if (threadPool.QueueWorkItem(SNotifier(new ProcessFSM_SNotifier(this)), nullptr, 2)) {
      VK_TRACE(TraceInfo, WatchDogTraceModule(), this, 0, kName, "Thread successfully enqueued");
      drainScheduled = true;
    } else {
      VK_TRACE(TraceError, WatchDogTraceModule(), this, 0, kName, "Could not enqueue thread !");
    }
  } else {
    VK_TRACE(TraceInfo, WatchDogTraceModule(), this, 0, kName, "EventQueueLength=" << events.size());
  }
  return true;
}

bool SWatchDogFSM::MustWait(const SWatchDogEvt* event) const {
  const int current = state.load(std::memory_order_relaxed);
  const int id = event->eventId;
  // A request met by a running check would be dropped and its caller left to its time-out.
  if (current == WatchDogClientChecking && event->pipe &&
      (id == WatchDogClientConnect || id == WatchDogClientDisconnect || id == WatchDogClientChange))
    return true;
  // A check met by an outstanding request would go unanswered, and the service would take the
  // process for dead.
  return id == WatchDogClientCheck && (current == WatchDogClientWaitChangeACK ||
                                       current == WatchDogClientWaitConnectACK ||
                                       current == WatchDogClientWaitDisconnectACK);
}

void SWatchDogFSM::ProcessFSM() {
  static const char* const kName = "SWatchDogFSM::ProcessFSM";
  SLockGuard guard(queueLock);
  while (!events.empty()) {
    SWatchDogEvt* event = events.front();
    events.pop_front();
    if (!event) continue;
    if (event->eventId == WatchDogDestructFSM) {
      std::deque<SWatchDogEvt*> rest = TakeAllEvents();
      // The lock is part of this object: it must be free before the object goes.
      guard.Unlock();
      for (SWatchDogEvt* left : rest) delete left;
      delete event;
      delete this;
      return;
    }
    guard.Unlock();
    if (MustWait(event)) {
      VK_TRACE(TraceInfo, WatchDogTraceModule(), this, 0, kName,
               "() " << GetEventName(event->eventId) << " waits for the end of " << GetStateName(state.load()));
      guard.Lock();
      waiting.push_back(event);
      continue;
    }
    ProcessFSM(event);
    delete event;
    guard.Lock();
    ResumeWaiting();
  }
  drainScheduled = false;
}

std::deque<SWatchDogEvt*> SWatchDogFSM::TakeAllEvents() {
  std::deque<SWatchDogEvt*> all;
  all.swap(events);
  all.insert(all.end(), waiting.begin(), waiting.end());
  waiting.clear();
  return all;
}

void SWatchDogFSM::ResumeWaiting() {
  // Back in ClientIdle, the events that waited come first, in their order.
  if (!waiting.empty() && state.load(std::memory_order_relaxed) == WatchDogClientIdle) {
    events.insert(events.begin(), waiting.begin(), waiting.end());
    waiting.clear();
  }
}

bool SWatchDogFSM::ProcessFSM(SWatchDogEvt* event) {
  static const char* const kName = "SWatchDogFSM::ProcessFSM";
  if (!event) return false;
  const int current = state.load(std::memory_order_relaxed);
  // The state only ever takes the values of the table's cells.
  VK_CHECK(current >= 0 && current < NumStates);
  if (current < 0 || current >= NumStates || event->eventId < 0 || event->eventId >= NumEvents) return false;
  const Cell& cell = transitions[current][event->eventId];
  if (!cell.action) return false;

  int next = cell.nextOnFalse;
  try {
    bool result = (this->*cell.action)(event);
    next = result ? cell.nextOnTrue : cell.nextOnFalse;
    VK_TRACE(TraceInfo3, WatchDogTraceModule(), this, 0, kName,
             "() " << GetStateName(current) << "\t" << GetEventName(event->eventId) << "\t"
                   << "Result: " << (result ? 1 : 0) << "\t" << "NewSt: " << GetStateName(next));
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const SStructuredException& e) {
    VK_TRACE(TraceFatal, WatchDogTraceModule(), this, 0, kName,
             "() " << GetStateName(current) << "\t" << GetEventName(event->eventId) << "\t"
                   << "NewSt: " << GetStateName(next) << " ### " << e.GetDescription() << " ###");
  } catch (...) {
    VK_TRACE(TraceFatal, WatchDogTraceModule(), this, 0, kName,
             "() " << GetStateName(current) << "\t" << GetEventName(event->eventId) << "\t"
                   << "NewSt: " << GetStateName(next) << "\t" << "Result: false ### exception thrown, ###");
  }
  state.store(next, std::memory_order_release);
  return true;
}

bool SWatchDogFSM::Write(SWatchDogEvt* event) { return event->pipe->WriteLine(outputLine) == 0; }

bool SWatchDogFSM::CheckField(const std::wstring& text) {
  if (IsValidWatchDogField(text)) return true;
  VK_TRACE(TraceError, WatchDogTraceModule(), this, 0, "SWatchDogFSM::CheckField",
           "() field [" << ToNarrowString(text) << "] is empty or holds ':', message not sent");
  return false;
}

bool SWatchDogFSM::ActionOnClientConnect(SWatchDogEvt* event) {
  auto* e = static_cast<SClientConnectEvt*>(event);
  if (!e->pipe) {
    if (e->donePoint) e->donePoint->Signal();
    return e->result;
  }
  if (!CheckField(e->clientName)) return false;
  outputLine = L"0:RCL:" + e->clientName + L":" + std::to_wstring(e->processId) + L":" + std::to_wstring(e->reserved);
  return Write(e);
}

bool SWatchDogFSM::ActionOnClientDisconnect(SWatchDogEvt* event) {
  auto* e = static_cast<SClientDisconnectEvt*>(event);
  if (!e->pipe) {
    if (e->donePoint) e->donePoint->Signal();
    return e->result;
  }
  outputLine = std::to_wstring(e->clientId) + L":DCL:" + std::to_wstring(e->processId) + L":0:0";
  return Write(e);
}

bool SWatchDogFSM::ActionOnClientChange(SWatchDogEvt* event) {
  auto* e = static_cast<SClientChangeEvt*>(event);
  if (!e->pipe) {
    if (e->donePoint) e->donePoint->Signal();
    return e->result;
  }
  const std::wstring client = std::to_wstring(e->clientId);
  switch (e->kind) {
    case SClientChangeEvt::Add:
      if (!CheckField(e->description)) return false;
      outputLine = client + L":ADD:" + std::to_wstring(e->answerTimeout) + L":" + std::to_wstring(e->checkInterval) +
                   L":" + e->description;
      break;
    case SClientChangeEvt::Delete:
      outputLine = client + L":DEL:" + std::to_wstring(e->objectId) + L":0:0";
      break;
    case SClientChangeEvt::Change:
      outputLine = client + L":CHG:" + std::to_wstring(e->objectId) + L":" + std::to_wstring(e->answerTimeout) + L":" +
                   std::to_wstring(e->checkInterval);
      break;
    default:
      return false;
  }
  return Write(e);
}

bool SWatchDogFSM::ActionOnClientCheck(SWatchDogEvt* event) {
  auto* e = static_cast<SClientCheckEvt*>(event);
  if (!e->client) return false;
  return e->client->ScheduleCheck(e->clientId, e->objectId);
}

bool SWatchDogFSM::ActionOnClientIsAlive(SWatchDogEvt* event) {
  auto* e = static_cast<SClientIsAliveEvt*>(event);
  if (!e->pipe) return false;
  const std::wstring head = std::to_wstring(e->clientId);
  if (e->accepted)
    outputLine = head + L":OK:CHK:" + std::to_wstring(e->objectId) + L":" + (e->alive == 1 ? L"1" : L"0");
  else
    outputLine = head + L":ERR:CHK:" + std::to_wstring(e->objectId) + L":" + std::to_wstring(e->errorCode);
  return Write(e);
}

bool SWatchDogFSM::ActionOnFSMError(SWatchDogEvt* event) {
  VK_TRACE(TraceError, WatchDogTraceModule(), this, 0, "SWatchDogFSM::ActionOnFSMError",
           "() *** Event " << GetEventName(event->eventId) << " in State " << GetStateName(state.load())
                           << " ignored!!! ***");
  return true;
}

}  // namespace Tools
