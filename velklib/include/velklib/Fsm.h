// The table-driven state machine: an event queue whose events are dispatched through a constant
// table of states. Each state record names the state and its entry and leave functions, and for each
// event an action together with the next state for each possible result of the action. Events are
// queued from any thread and dispatched one at a time, in order, on the thread pool, so the table's
// functions of one object never run concurrently.
//
// The owner class T derives from SFsm<T, NStates, NEvents> and writes its table as static data:
//   const SFsm<T, 2, 3>::StateRecord T::table[2] = {
//     {"Idle", &T::EnterIdle, nullptr, {{1, {1}, &T::OnStart}, {}, {}}},
//     {"Busy", nullptr, &T::LeaveBusy, {{}, {2, {0, 1}, &T::OnStop}, {}}},
//   };
#pragma once

#include <atomic>

#include <cstdint>
#include <exception>
#include <ostream>

#include "velklib/Check.h"
#include "velklib/EventQueue.h"
#include "velklib/Exception.h"
#include "velklib/Trace.h"

namespace Tools {

namespace FsmDetail {
// The "FSM" trace module (default level 3), registered on first use.
unsigned DefaultTraceModule();
// Trace of an exception that escaped a table function: `prefix` and the rest of the first line are
// written by the caller's writer; structured exceptions continue on a second line.
void TraceException(unsigned module, const void* object, unsigned long id, void (*writePrefix)(std::ostream&, const void*),
                    const void* context, const std::exception_ptr& error, bool withResult, unsigned result);
}  // namespace FsmDetail

// `ActionResult` is the return type of the table's actions: an unsigned result index, or a signed
// one for tables written with int results (a negative result never matches a record).
template <class T, unsigned NStates, unsigned NEvents, class ActionResult = unsigned>
class SFsm : public SEventQueue {
public:
  static constexpr unsigned MaxResults = 5;

  using EntryFunction = void (T::*)(bool changed);
  using LeaveFunction = void (T::*)();
  using ActionFunction = ActionResult (T::*)(SEvent* event);

  struct Transition {
    unsigned resultCount = 0;
    unsigned next[MaxResults] = {};
    ActionFunction action = nullptr;
  };

  struct StateRecord {
    const char* name = nullptr;
    EntryFunction entry = nullptr;
    LeaveFunction leave = nullptr;
    Transition transitions[NEvents] = {};
  };

  // `traceModule` 0 uses the module "FSM"; `id` is printed as the id of the machine's trace lines.
  // The entry function of the initial state is not called.
  SFsm(unsigned traceModule, unsigned long id, const StateRecord* table, unsigned initialState)
      : SEventQueue(static_cast<int>(NEvents), ModeThreadPool), state(initialState), table(table),
        traceModule(traceModule) {
    VK_CHECK(initialState < NStates);
    connection = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
    if (this->traceModule == 0) this->traceModule = FsmDetail::DefaultTraceModule();
    VK_TRACE(TraceInfo3, this->traceModule, this, GetId(), "SFsm::SFsm", "()");
  }

  ~SFsm() override { VK_TRACE(TraceInfo3, Module(), this, GetId(), "SFsm::~SFsm", "() "); }

  const char* GetCurrentStateName() const {
    const char* name = (table && state < NStates) ? table[state].name : nullptr;
    return name ? name : "";
  }
  unsigned GetCurrentState() const { return state; }
  unsigned long GetId() const { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(connection)); }

  // Called for every dispatched event; empty by default.
  virtual void OnTransition(const char* fromState, const char* event, const char* toState, unsigned result) {}

  void OnProcessEvent(SEvent* event) override {
    static const char* const kName = "SFsm::OnProcessEvent";
    if (!event || !table) return;
    owner = static_cast<T*>(this);
    const unsigned module = Module();
    const char* S = GetCurrentStateName();
    const char* E = event->name ? event->name : "UnknownEvent";

    // An event id outside the table, like a missing action, is no transition.
    const Transition* transition = nullptr;
    if (event->id >= 0 && static_cast<unsigned>(event->id) < NEvents && state < NStates)
      transition = &table[state].transitions[event->id];
    if (!transition || !transition->action) {
      VK_TRACE(TraceInfo, module, this, GetId(), kName, "() " << S << "\t" << E << "\t" << "No transition");
      OnTransition(S, E, S, 0);
      return;
    }

    Frame frame{S, E, nullptr};
    const StateRecord& current = table[state];
    if (current.leave) {
      try {
        (owner->*current.leave)();
      } catch (...) {
        Fail(&WriteLeavePrefix, frame, std::current_exception(), false, 0);
      }
    } else {
      VK_TRACE(TraceInfo3, module, this, GetId(), kName, "() " << S << "\t" << E << "\t" << "No leave function");
    }

    unsigned result = 0;
    try {
      result = static_cast<unsigned>((owner->*transition->action)(event));
    } catch (...) {
      Fail(&WriteActionPrefix, frame, std::current_exception(), true, result);
      return;
    }

    unsigned valid = transition->resultCount < MaxResults ? transition->resultCount : MaxResults;
    if (result >= valid) {
      VK_TRACE(TraceError, module, this, GetId(), kName,
               "() " << S << "\t" << E << "\t" << "Result of action funtion does not match with state table:" << result);
      return;
    }
    unsigned next = transition->next[result];
    if (next > NStates - 1) {
      VK_TRACE(TraceError, module, this, GetId(), kName,
               "() " << S << "\t" << E << "\t" << "state table contains invalid states:" << result);
      return;
    }
    const char* N = table[next].name ? table[next].name : "";
    VK_TRACE(TraceInfo, module, this, GetId(), kName,
             "() " << S << "\t" << E << "\t" << "Result: " << result << "\t" << "NewSt: " << N);
    OnTransition(S, E, N, result);

    bool changed = next != state;
    state = next;
    const StateRecord& entered = table[next];
    if (entered.entry) {
      frame.newState = N;
      try {
        (owner->*entered.entry)(changed);
      } catch (...) {
        Fail(&WriteEntryPrefix, frame, std::current_exception(), false, 0);
      }
    } else {
      VK_TRACE(TraceInfo3, module, this, GetId(), kName, "() " << S << "\t" << E << "\t" << "No entry function");
    }
  }

protected:
  unsigned Module() {
    if (traceModule == 0) traceModule = FsmDetail::DefaultTraceModule();
    return traceModule;
  }

  T* owner = nullptr;
  // Read by signals that run on the caller's thread while the queue's run may change it.
  std::atomic<unsigned> state;
  const StateRecord* table;
  unsigned traceModule;

private:
  struct Frame {
    const char* S;
    const char* E;
    const char* newState;
  };

  static void WriteLeavePrefix(std::ostream& s, const void* context) {
    auto* f = static_cast<const Frame*>(context);
    s << "() leave function: " << f->S << "\t" << f->E;
  }
  static void WriteActionPrefix(std::ostream& s, const void* context) {
    auto* f = static_cast<const Frame*>(context);
    s << "() action function: " << f->S << "\t" << f->E;
  }
  static void WriteEntryPrefix(std::ostream& s, const void* context) {
    auto* f = static_cast<const Frame*>(context);
    s << "() entry function of state " << f->newState << ", transition: " << f->S << "\t" << f->E;
  }

  void Fail(void (*prefix)(std::ostream&, const void*), const Frame& frame, const std::exception_ptr& error,
            bool withResult, unsigned result) {
    FsmDetail::TraceException(Module(), this, GetId(), prefix, &frame, error, withResult, result);
  }
};

}  // namespace Tools
