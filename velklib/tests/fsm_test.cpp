/*
 * Drives one small state machine through two routes and compares what its callbacks logged with
 * what the library traced. The table test puts a fresh machine into a chosen state and calls
 * OnProcessEvent directly, so the outcome can be read as soon as the call returns. The queue test
 * sends events through the thread pool under manual dispatch and ends with the event that deletes
 * the machine. Both rely on the fixture's capture being attached while the machine runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "ThreadTestSupport.h"
#include "velklib/Fsm.h"

using namespace Tools;
using namespace ThreadTest;

namespace {

TestProcess* g_process = nullptr;

// Runs during static initialization, since gtest wants environments added before the tests start;
// gtest then owns the object.
const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(g_process));

// The values are row numbers of Machine::table, so a new state needs its row at the same position.
// NumStates is the first value that is no state, and the table uses it on purpose as a bad target.
enum State : unsigned { Idle, Busy, Unnamed, NumStates };
// The values are column numbers within a row. NumEvents, 4, has no column: the queue test sends it
// as the delete request.
enum Event : int { Start, Poke, Bad, Throw, NumEvents };

// The function static registers the module on the first call, and later machines get the same id.
unsigned TestModule() {
  static const unsigned module = TraceRegisterModule("FsmTest", TraceInfo3);
  return module;
}

// A small machine whose table holds one of each case: a transition, a self-transition, a missing
// action, a result outside the record, a next state outside the table and a throwing action.
class Machine : public SFsm<Machine, NumStates, NumEvents> {
public:
  explicit Machine(std::atomic<bool>* deleted = nullptr)
      : SFsm(TestModule(), 0x1234, table, Idle), deleted(deleted) {}
  // The flag lives outside the machine, because the test reads it after the machine is gone.
  ~Machine() override {
    if (deleted) *deleted = true;
  }

  void EnterIdle(bool changed) { log.push_back(std::string("enter Idle ") + (changed ? "changed" : "same")); }
  void LeaveIdle() { log.push_back("leave Idle"); }
  void EnterBusy(bool changed) { log.push_back(std::string("enter Busy ") + (changed ? "changed" : "same")); }
  void LeaveBusy() { log.push_back("leave Busy"); }
  // An action's return value picks the next state from its table entry: 0 takes the first one
  // listed.
  unsigned OnStart(SEvent*) { return Record("start", 0); }
  unsigned OnPoke(SEvent*) { return Record("poke", 0); }
  // Its entry lists two next states, so 2 is one past the last valid index.
  unsigned OnBad(SEvent*) { return Record("bad", 2); }
  unsigned OnThrow(SEvent*) {
    log.push_back("throw");
    throw std::runtime_error("action failed");
  }

  // Overridden to record the call. The cases expect it for finished transitions and for events
  // without one, but not after a bad result, a bad next state or an exception.
  void OnTransition(const char* from, const char* event, const char* to, unsigned result) override {
    transitions.push_back(std::string(from) + ">" + event + ">" + to + ":" + std::to_string(result));
  }
  // Sets the state without running a leave or enter function, so a case can begin anywhere with an
  // empty log.
  void SetState(unsigned s) { state = s; }

  std::vector<std::string> log;
  std::vector<std::string> transitions;

private:
  unsigned Record(const char* what, unsigned result) {
    log.push_back(what);
    return result;
  }
  static const StateRecord table[NumStates];
  std::atomic<bool>* deleted;
};

// Rows follow State and columns follow Event. An entry holds the number of next states, the states
// themselves and the action; an empty entry means the event is not handled there. Busy with Bad
// runs OnPoke, whose 0 selects Unnamed, the row with neither a name nor enter and leave functions.
const Machine::StateRecord Machine::table[NumStates] = {
    {"Idle",
     &Machine::EnterIdle,
     &Machine::LeaveIdle,
     {
         {1, {Busy}, &Machine::OnStart},
         {},  // Poke: not handled in Idle
         {2, {Idle, Busy}, &Machine::OnBad},
         {1, {Idle}, &Machine::OnThrow},
     }},
    {"Busy",
     &Machine::EnterBusy,
     &Machine::LeaveBusy,
     {
         {1, {NumStates}, &Machine::OnStart},  // a next state outside the table
         {1, {Busy}, &Machine::OnPoke},
         {1, {Unnamed}, &Machine::OnPoke},
         {},
     }},
    {nullptr,
     nullptr,
     nullptr,
     {
         {1, {Idle}, &Machine::OnStart},
         {},
         {},
         {},
     }},
};

class FsmTest : public ::testing::Test {
protected:
  void SetUp() override { capture.Attach(); }
  void TearDown() override { capture.Detach(); }
  TraceCapture capture;
};

}  // namespace

TEST_F(FsmTest, TableCasesGiveTheirTransitionsCallsAndTraces) {
  struct Case {
    const char* what;
    unsigned from;
    int event;
    const char* eventName;
    unsigned to;
    std::vector<std::string> calls;
    std::string trace;
    std::string transition;  // empty: OnTransition not called
  };
  // In the bad result case the machine leaves Idle and runs the action, gets 2 where only 0 and 1
  // are valid, and stays in Idle without entering it again. The ids 9 and -1 lie outside columns 0
  // to 3 and must end as "No transition" instead of being used as an index.
  const std::vector<Case> cases = {
      {"transition", Idle, Start, "Start", Busy, {"leave Idle", "start", "enter Busy changed"},
       "() Idle\tStart\tResult: 0\tNewSt: Busy", "Idle>Start>Busy:0"},
      {"self-transition", Busy, Poke, "Poke", Busy, {"leave Busy", "poke", "enter Busy same"},
       "() Busy\tPoke\tResult: 0\tNewSt: Busy", "Busy>Poke>Busy:0"},
      {"no transition", Idle, Poke, "Poke", Idle, {}, "() Idle\tPoke\tNo transition", "Idle>Poke>Idle:0"},
      {"bad result index", Idle, Bad, "Bad", Idle, {"leave Idle", "bad"},
       "() Idle\tBad\tResult of action funtion does not match with state table:2", ""},
      {"invalid next state", Busy, Start, "Start", Busy, {"leave Busy", "start"},
       "() Busy\tStart\tstate table contains invalid states:0", ""},
      {"throwing action", Idle, Throw, "Throw", Idle, {"leave Idle", "throw"},
       "() action function: Idle\tThrow\tResult: 0 ### exception thrown, ###", ""},
      {"into a state without name or entry", Busy, Bad, nullptr, Unnamed, {"leave Busy", "poke"},
       "() Busy\tUnknownEvent\tNo entry function", "Busy>UnknownEvent>:0"},
      {"out of a state without leave", Unnamed, Start, "Start", Idle, {"start", "enter Idle changed"},
       "() \tStart\tNo leave function", ">Start>Idle:0"},
      {"event id beyond the table", Idle, 9, "Stray", Idle, {}, "() Idle\tStray\tNo transition", "Idle>Stray>Idle:0"},
      {"negative event id", Busy, -1, "Stray", Busy, {}, "() Busy\tStray\tNo transition", "Busy>Stray>Busy:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine;
    machine.SetState(c.from);
    // Emptied for each case, or a line traced by an earlier one could satisfy the Contains checks
    // below.
    capture.Clear();
    SEvent event(c.event, c.eventName);
    machine.OnProcessEvent(&event);
    EXPECT_EQ(machine.GetCurrentState(), c.to);
    EXPECT_EQ(machine.log, c.calls);
    EXPECT_TRUE(capture.Contains(c.trace)) << capture.Text();
    EXPECT_TRUE(capture.Contains("00001234 SFsm::OnProcessEvent")) << capture.Text();
    if (c.transition.empty())
      EXPECT_TRUE(machine.transitions.empty());
    else
      EXPECT_EQ(machine.transitions, std::vector<std::string>{c.transition});
  }
}

TEST_F(FsmTest, QueuedEventsRunInOrderAndTheDeleteRequestEndsTheMachine) {
  // From here queued work waits until RunQueuedItems is called, which makes the order of the steps
  // predictable.
  SThreadPool::SetManualDispatch(true);
  std::atomic<bool> deleted{false};
  auto* machine = new Machine(&deleted);
  EXPECT_STREQ(machine->GetCurrentStateName(), "Idle");
  // Points into the machine, so it may be read only until the delete request has run.
  std::vector<std::string>* log = &machine->log;
  machine->QueueEvent(new SEvent(Start, "Start"));
  machine->QueueEvent(new SEvent(Poke, "Poke"));
  machine->QueueEvent(new SEvent(Bad, "Bad"));
  // Three events but one item: the machine takes a single place in the pool's queue and works off
  // its waiting events in one go.
  EXPECT_EQ(SThreadPool::RunQueuedItems(), 1);
  // Start leads from Idle to Busy, Poke stays in Busy and Bad goes on to Unnamed, whose null name
  // reads as an empty string.
  EXPECT_STREQ(machine->GetCurrentStateName(), "");
  EXPECT_EQ(*log, (std::vector<std::string>{"leave Idle", "start", "enter Busy changed", "leave Busy", "poke",
                                             "enter Busy same", "leave Busy", "poke"}));

  machine->QueueEvent(new SEvent(NumEvents, "Delete"));
  // Queued behind the delete request. From the next run on the machine must not be touched; only
  // the flag and the trace are looked at.
  machine->QueueEvent(new SEvent(Start, "Start"));
  EXPECT_EQ(SThreadPool::RunQueuedItems(), 1);
  // The setting is shared by the whole process, so it is put back for the tests that follow.
  SThreadPool::SetManualDispatch(false);
  EXPECT_TRUE(deleted.load());
  EXPECT_TRUE(capture.Contains("SFsm::~SFsm"));
}
