/*
 * Drives the client side of the watchdog state machine step by step and checks its states, the
 * messages it writes and its trace lines. Events go in either directly through ProcessFSM or
 * through QueueEvent, whose drain runs when the test empties the thread pool by hand. The machine
 * writes into one end of a socket pair and the test reads the other. The test also plays the
 * acknowledgements, which are the request's own event type with a null pipe. The message splitter,
 * the number parser and the name tables are tested first, without a machine.
 */
#include "velklib/WatchDogFSM.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ThreadTestSupport.h"
#include "velklib/NamedPipe.h"
#include "velklib/WatchDog.h"

using namespace Tools;
using namespace ThreadTest;

namespace {

TestProcess* g_process = nullptr;

// This runs during static initialisation, so the environment is registered before the tests start.
// GoogleTest owns the object from then on and deletes it.
const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(g_process));

// The splitter enforces no field count: four or six fields come back as they are. Since empty
// fields vanish, "5::CHK:9:0:0" and "5:CHK:9:0:0" cannot be told apart afterwards.
TEST(WatchDogMessage, FieldsSplitAtEveryColonAndEmptyFieldsDrop) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> fields;
  };
  const Case cases[] = {
      {L"5:CHK:9:0:0", {L"5", L"CHK", L"9", L"0", L"0"}},
      {L"5::CHK:9:0:0", {L"5", L"CHK", L"9", L"0", L"0"}},
      {L":5:CHK:9:0:0:", {L"5", L"CHK", L"9", L"0", L"0"}},
      {L"5:CHK:9:0", {L"5", L"CHK", L"9", L"0"}},
      {L"5:CHK:9:0:0:0", {L"5", L"CHK", L"9", L"0", L"0", L"0"}},
      {L"", {}},
      {L":::", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitWatchDogMessage(c.line), c.fields) << ToNarrowString(c.line);
}

// The whole text has to be the number, so a leading blank or trailing letters refuse it.
// 2147483648 is one past INT_MAX and is refused rather than wrapped.
TEST(WatchDogMessage, NumbersAreSigned32BitDecimals) {
  struct Case {
    const wchar_t* text;
    bool valid;
    int value;
  };
  const Case cases[] = {{L"17", true, 17},        {L"-1", true, -1},       {L"0", true, 0},
                        {L"2147483647", true, INT_MAX}, {L"2147483648", false, 0}, {L"12x", false, 0},
                        {L" 1", false, 0},        {L"", false, 0},         {L"CHK", false, 0}};
  for (const Case& c : cases) {
    int value = 0;
    EXPECT_EQ(ParseWatchDogNumber(c.text, value), c.valid) << ToNarrowString(c.text);
    // The output is compared just for accepted texts; what a refused one leaves in it is not part
    // of the check.
    if (c.valid) {
      EXPECT_EQ(value, c.value);
    }
  }
}

// Event names fill 22 characters and state names 23, the length of the longest of each, so trace
// columns line up. Ids outside the tables get a padded placeholder; state 8 still has a name of
// its own, 9 does not.
TEST(WatchDogNames, EventsAndStatesPrintPadded) {
  EXPECT_EQ(SWatchDogFSM::GetEventName(0), "ClientConnect         ");
  EXPECT_EQ(SWatchDogFSM::GetEventName(6), "ServerUnregisterClient");
  EXPECT_EQ(SWatchDogFSM::GetEventName(10), "ServerClientChange    ");
  EXPECT_EQ(SWatchDogFSM::GetEventName(11), "<unknown evt>         ");
  EXPECT_EQ(SWatchDogFSM::GetEventName(-1), "<unknown evt>         ");
  EXPECT_EQ(SWatchDogFSM::GetStateName(0), "Idle                   ");
  EXPECT_EQ(SWatchDogFSM::GetStateName(7), "ClientWaitDisconnectACK");
  EXPECT_EQ(SWatchDogFSM::GetStateName(8), "Undefined              ");
  EXPECT_EQ(SWatchDogFSM::GetStateName(9), "<unknown state>        ");
}

// A machine with a pipe whose other end the test reads; transitions run on the test's thread.
class WatchDogFSMTest : public ::testing::Test {
protected:
  void SetUp() override {
    level = TraceGetModuleLevel(WatchDogTraceModule());
    // Several tests assert on trace lines, so the module's level is raised here; the old one is
    // kept for TearDown.
    TraceSetModuleLevel(TraceInfo3, WatchDogTraceModule());
    capture.Attach();
    // With manual dispatch, queued work waits until a test calls RunQueuedItems, which makes the
    // order of events and the item counts repeatable.
    SThreadPool::SetManualDispatch(true);
    int ends[2];
    // SOCK_SEQPACKET keeps message boundaries, so one receive returns one whole message even when
    // two were written back to back.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    pipe = std::make_unique<SNamedPipe>(ends[0], SNamedPipe::WriteOnly);
    peer = ends[1];
    fsm = new SWatchDogFSM();
  }
  void TearDown() override {
    // Deleting null does nothing, which covers the test whose machine has already deleted itself.
    // Work still queued is then run while dispatch is manual.
    delete fsm;
    SThreadPool::RunQueuedItems();
    SThreadPool::SetManualDispatch(false);
    capture.Detach();
    TraceSetModuleLevel(level, WatchDogTraceModule());
    if (peer >= 0) ::close(peer);
  }

  // The next message written to the pipe, or "<none>".
  std::wstring Written() {
    unsigned char buffer[600];
    bool truncated = false;
    // MSG_DONTWAIT makes an empty pipe return at once, so a test can assert that nothing was
    // written without hanging.
    long length = Plat::ReceivePipeMessage(peer, buffer, sizeof buffer, truncated, MSG_DONTWAIT);
    if (length <= 0) return L"<none>";
    std::wstring text;
    EXPECT_EQ(Plat::DecodePipeMessage(buffer, static_cast<size_t>(length), truncated, text),
              Plat::PipeMessageProblem::None);
    return text;
  }

  // ProcessFSM leaves the event to its caller, so it is freed here. Events given to QueueEvent are
  // not freed by the tests.
  bool Run(SWatchDogEvt* event) {
    std::unique_ptr<SWatchDogEvt> owned(event);
    return fsm->ProcessFSM(event);
  }

  // Walks from Idle to ClientIdle through an acknowledged registration.
  void Register() {
    // The event with a pipe is the request and makes the machine write; the one with a null pipe
    // and true is the positive acknowledgement. The wait of zero length checks that the caller has
    // already been signalled, without blocking.
    ASSERT_TRUE(Run(new SClientConnectEvt(pipe.get(), false, L"TarvoSrv", 4711, 0, &done)));
    ASSERT_EQ(Written(), L"0:RCL:TarvoSrv:4711:0");
    ASSERT_TRUE(Run(new SClientConnectEvt(nullptr, true, L"", 0, 0, &done)));
    ASSERT_TRUE(done.Wait(STimeInterval(0)));
    ASSERT_EQ(fsm->GetState(), WatchDogClientIdle);
  }

  // The names come padded from the tables, so the expected text holds their trailing blanks too.
  static std::string Ignored(int event, int state) {
    return "() *** Event " + SWatchDogFSM::GetEventName(event) + " in State " + SWatchDogFSM::GetStateName(state) +
           " ignored!!! ***";
  }

  // The fixed numbers reappear in the written lines: Change gives "17:CHG:2:91000:90000", while
  // Add leaves out the 2 and appends the name. The result matters for an acknowledgement, where
  // the pipe is null.
  SClientChangeEvt* Change(int kind, SNamedPipe* through, bool result = false) {
    return new SClientChangeEvt(through, result, kind, 17, 2, 91000, 90000, L"TarvoSrv", &done);
  }

  TraceCapture capture;
  int level = 0;
  std::unique_ptr<SNamedPipe> pipe;
  int peer = -1;
  // A raw pointer, because the machine can delete itself on a destruct event; the test must then
  // clear it.
  SWatchDogFSM* fsm = nullptr;
  // Events carry its address, so it has to outlive the machine. As a member it lasts until after
  // TearDown.
  SSyncPoint done;
};

TEST_F(WatchDogFSMTest, ClientWalksThroughItsStatesAndWritesEachRequest) {
  EXPECT_EQ(fsm->GetState(), WatchDogIdle);
  Register();
  EXPECT_TRUE(capture.Contains("() Idle                   \tClientConnect         \tResult: 1\tNewSt: "
                               "ClientWaitConnectACK   "))
      << capture.Text();

  struct Step {
    int kind;
    const wchar_t* line;
  };
  // Delete sends zeros in place of the two times: "17:DEL:2:0:0".
  const Step steps[] = {{SClientChangeEvt::Add, L"17:ADD:91000:90000:TarvoSrv"},
                        {SClientChangeEvt::Change, L"17:CHG:2:91000:90000"},
                        {SClientChangeEvt::Delete, L"17:DEL:2:0:0"}};
  for (const Step& step : steps) {
    EXPECT_TRUE(Run(Change(step.kind, pipe.get())));
    EXPECT_EQ(Written(), step.line);
    EXPECT_EQ(fsm->GetState(), WatchDogClientWaitChangeACK);
    EXPECT_TRUE(Run(Change(step.kind, nullptr, true)));
    EXPECT_TRUE(done.Wait(STimeInterval(0)));
    EXPECT_EQ(fsm->GetState(), WatchDogClientIdle);
  }

  // A second request while one waits is written too, and the machine no longer waits.
  EXPECT_TRUE(Run(Change(SClientChangeEvt::Add, pipe.get())));
  EXPECT_TRUE(Run(Change(SClientChangeEvt::Change, pipe.get())));
  EXPECT_EQ(Written(), L"17:ADD:91000:90000:TarvoSrv");
  EXPECT_EQ(Written(), L"17:CHG:2:91000:90000");
  EXPECT_EQ(fsm->GetState(), WatchDogClientIdle);

  EXPECT_TRUE(Run(new SClientDisconnectEvt(pipe.get(), false, 17, 4711, &done)));
  EXPECT_EQ(Written(), L"17:DCL:4711:0:0");
  EXPECT_EQ(fsm->GetState(), WatchDogClientWaitDisconnectACK);
  // The acknowledgement carries zeros instead of 17 and 4711 and still completes the request.
  EXPECT_TRUE(Run(new SClientDisconnectEvt(nullptr, true, 0, 0, &done)));
  EXPECT_TRUE(done.Wait(STimeInterval(0)));
  EXPECT_EQ(fsm->GetState(), WatchDogIdle);
}

TEST_F(WatchDogFSMTest, RefusalsAndFailedWritesEndTheRequestWithoutWaiting) {
  // A refused registration signals the caller and returns to Idle.
  EXPECT_TRUE(Run(new SClientConnectEvt(pipe.get(), false, L"Srv", 1, 0, &done)));
  EXPECT_EQ(Written(), L"0:RCL:Srv:1:0");
  EXPECT_TRUE(Run(new SClientConnectEvt(nullptr, false, L"", 0, 0, &done)));
  EXPECT_TRUE(done.Wait(STimeInterval(0)));
  EXPECT_EQ(fsm->GetState(), WatchDogIdle);

  // A name that would break the message apart is not written.
  EXPECT_TRUE(Run(new SClientConnectEvt(pipe.get(), false, L"a:b", 1, 0, &done)));
  // As no message went out, no acknowledgement can come, so the machine must not stay in a waiting
  // state.
  EXPECT_EQ(fsm->GetState(), WatchDogIdle);
  EXPECT_EQ(Written(), L"<none>");
  EXPECT_TRUE(capture.Contains("() field [a:b] is empty or holds ':', message not sent")) << capture.Text();

  Register();
  // An unknown kind writes nothing and keeps ClientIdle.
  EXPECT_TRUE(Run(Change(7, pipe.get())));
  EXPECT_EQ(Written(), L"<none>");
  EXPECT_EQ(fsm->GetState(), WatchDogClientIdle);

  // With the other end gone the write fails; the timer's acknowledgement then finds ClientIdle,
  // signals the caller and keeps the state.
  ::close(peer);
  // Keeps TearDown from closing the descriptor a second time.
  peer = -1;
  EXPECT_TRUE(Run(Change(SClientChangeEvt::Add, pipe.get())));
  EXPECT_EQ(fsm->GetState(), WatchDogClientIdle);
  EXPECT_TRUE(Run(Change(SClientChangeEvt::Add, nullptr, false)));
  EXPECT_TRUE(done.Wait(STimeInterval(0)));
  EXPECT_EQ(fsm->GetState(), WatchDogClientIdle);
}

TEST_F(WatchDogFSMTest, OneCheckAtATimeAndItsAnswers) {
  Register();
  SWatchDog client;  // not connected: its check of object 0 only queues an answer nobody takes
  EXPECT_TRUE(Run(new SClientCheckEvt(pipe.get(), 17, 0, &client)));
  EXPECT_EQ(fsm->GetState(), WatchDogClientChecking);

  // A second check while one runs is ignored and answers nothing.
  EXPECT_TRUE(Run(new SClientCheckEvt(pipe.get(), 17, 0, &client)));
  EXPECT_EQ(fsm->GetState(), WatchDogClientChecking);
  EXPECT_TRUE(capture.Contains(Ignored(WatchDogClientCheck, WatchDogClientChecking)))
      << capture.Text();
  // So is a request.
  EXPECT_TRUE(Run(Change(SClientChangeEvt::Add, pipe.get())));
  EXPECT_EQ(fsm->GetState(), WatchDogClientChecking);
  EXPECT_EQ(Written(), L"<none>");
  EXPECT_EQ(SThreadPool::RunQueuedItems(), 1);  // the one check

  // An answer without a pipe is no answer.
  EXPECT_TRUE(Run(new SClientIsAliveEvt(nullptr, true, 1, 17, 2, 0)));
  EXPECT_EQ(fsm->GetState(), WatchDogClientChecking);

  struct Answer {
    bool accepted;
    int alive;
    int object;
    int error;
    const wchar_t* line;
  };
  // Only an alive value of exactly 1 is sent as 1; the 7 goes out as 0. A refused check sends ERR
  // and puts the error, here 5, where the alive value would stand.
  const Answer answers[] = {{true, 1, 2, 0, L"17:OK:CHK:2:1"},
                            {true, 0, 2, 0, L"17:OK:CHK:2:0"},
                            {true, 7, 2, 0, L"17:OK:CHK:2:0"},
                            {false, 0, 4, 5, L"17:ERR:CHK:4:5"}};
  for (const Answer& a : answers) {
    // In the first pass the check started above is still running. Later passes find ClientIdle
    // after the previous answer and need a new check.
    if (fsm->GetState() != WatchDogClientChecking) {
      ASSERT_TRUE(Run(new SClientCheckEvt(pipe.get(), 17, 0, &client)));
      EXPECT_EQ(SThreadPool::RunQueuedItems(), 1);
    }
    EXPECT_TRUE(Run(new SClientIsAliveEvt(pipe.get(), a.accepted, a.alive, 17, a.object, a.error)));
    EXPECT_EQ(Written(), a.line);
    EXPECT_EQ(fsm->GetState(), WatchDogClientIdle);
  }
}

TEST_F(WatchDogFSMTest, CellsOfTheServiceEndAndUnknownEventsDoNothing) {
  for (int id : {5, 6, 7, 8, 9, 10, 11, 12, -1}) {
    // False means the cell did nothing, whereas the ignored client event below returns true and
    // leaves a trace line.
    SWatchDogEvt event(id, pipe.get());
    EXPECT_FALSE(fsm->ProcessFSM(&event)) << id;
    EXPECT_EQ(fsm->GetState(), WatchDogIdle);
  }
  // Client events that Idle has no use for are ignored with a trace line.
  EXPECT_TRUE(Run(new SClientIsAliveEvt(pipe.get(), true, 1, 17, 2, 0)));
  EXPECT_EQ(fsm->GetState(), WatchDogIdle);
  EXPECT_EQ(Written(), L"<none>");
  EXPECT_TRUE(capture.Contains(Ignored(WatchDogClientIsAlive, WatchDogIdle)));
}

TEST_F(WatchDogFSMTest, QueuedEventsDrainInOrderOnThePool) {
  fsm->QueueEvent(new SClientConnectEvt(pipe.get(), false, L"Srv", 1, 0, &done));
  fsm->QueueEvent(new SClientConnectEvt(nullptr, true, L"", 0, 0, &done));
  fsm->QueueEvent(Change(SClientChangeEvt::Add, pipe.get()));
  // The first event schedules the drain and the next two join its queue, so one pool item handles
  // all three.
  EXPECT_EQ(capture.Count("Thread successfully enqueued"), 1u) << capture.Text();
  EXPECT_TRUE(capture.Contains("EventQueueLength=3"));
  EXPECT_EQ(SThreadPool::RunQueuedItems(), 1);
  EXPECT_EQ(Written(), L"0:RCL:Srv:1:0");
  EXPECT_EQ(Written(), L"17:ADD:91000:90000:TarvoSrv");
  EXPECT_EQ(fsm->GetState(), WatchDogClientWaitChangeACK);

  // Once drained, the next event schedules a new drain.
  fsm->QueueEvent(Change(SClientChangeEvt::Add, nullptr, true));
  EXPECT_EQ(capture.Count("Thread successfully enqueued"), 2u);
  EXPECT_EQ(SThreadPool::RunQueuedItems(), 1);
  EXPECT_EQ(fsm->GetState(), WatchDogClientIdle);
}

// Queued events are treated differently from those passed straight to ProcessFSM: there a second
// check is ignored, here an event that comes at the wrong time is held back and run later.
TEST_F(WatchDogFSMTest, RequestsAndChecksThatMeetEachOtherWaitTheirTurn) {
  fsm->QueueEvent(new SClientConnectEvt(pipe.get(), false, L"Srv", 1, 0, &done));
  fsm->QueueEvent(new SClientConnectEvt(nullptr, true, L"", 0, 0, &done));
  SThreadPool::RunQueuedItems();
  ASSERT_EQ(Written(), L"0:RCL:Srv:1:0");
  ASSERT_EQ(fsm->GetState(), WatchDogClientIdle);
  SWatchDog client;  // not connected: its checks queue answers nobody takes

  // A check that meets an outstanding request runs once the request is acknowledged.
  fsm->QueueEvent(Change(SClientChangeEvt::Add, pipe.get()));
  fsm->QueueEvent(new SClientCheckEvt(pipe.get(), 17, 0, &client));
  EXPECT_EQ(SThreadPool::RunQueuedItems(), 1);
  EXPECT_EQ(Written(), L"17:ADD:91000:90000:TarvoSrv");
  EXPECT_EQ(fsm->GetState(), WatchDogClientWaitChangeACK);
  EXPECT_TRUE(capture.Contains("() " + SWatchDogFSM::GetEventName(WatchDogClientCheck) + " waits for the end of " +
                               SWatchDogFSM::GetStateName(WatchDogClientWaitChangeACK)))
      << capture.Text();
  fsm->QueueEvent(Change(SClientChangeEvt::Add, nullptr, true));
  // This drain handles the acknowledgement and then the check held back, which is why the machine
  // ends in ClientChecking.
  SThreadPool::RunQueuedItems(1);
  EXPECT_EQ(fsm->GetState(), WatchDogClientChecking);

  // A request that meets the running check is written once the answer is.
  fsm->QueueEvent(Change(SClientChangeEvt::Change, pipe.get()));
  fsm->QueueEvent(new SClientIsAliveEvt(pipe.get(), true, 1, 17, 2, 0));
  // Running an item can queue another, so the loop goes on until a pass finds nothing. The request
  // was queued before the answer, yet the answer is written first.
  while (SThreadPool::RunQueuedItems() > 0) {
  }
  EXPECT_EQ(Written(), L"17:OK:CHK:2:1");
  EXPECT_EQ(Written(), L"17:CHG:2:91000:90000");
  EXPECT_EQ(fsm->GetState(), WatchDogClientWaitChangeACK);
}

TEST_F(WatchDogFSMTest, DestructEventEndsTheMachineAndDropsWhatFollows) {
  SSyncPoint ended;
  // The machine is gone after the drain and its state can no longer be asked, so this signal shows
  // that it ended.
  fsm->SetEndSignal(&ended);
  fsm->QueueEvent(new SDestructFSMEvt());
  fsm->QueueEvent(new SClientConnectEvt(pipe.get(), false, L"Srv", 1, 0, &done));
  // Cleared before the drain so that TearDown does not delete the machine again.
  fsm = nullptr;  // it deletes itself
  EXPECT_EQ(SThreadPool::RunQueuedItems(), 1);
  EXPECT_TRUE(ended.Wait(STimeInterval(0)));
  EXPECT_EQ(Written(), L"<none>");
}

}  // namespace
