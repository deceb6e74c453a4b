// The endpoint's connection table: tokens, counted references, clearing through the cleaner and the
// thread pool, the first end reason kept, and the parts that wait for later subsystems.
#include "H323TestSupport.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Listener.h"
#include "h323/H323PDU.h"
#include "h323/H323SignalWatcher.h"
#include "h323/Q931.h"
#include "CommandRun.h"

#include <csignal>
#include <filesystem>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include "h323/H323Transport.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace {

using H323Test::H323Traced;

// One counter for each stage of a call's end. They are atomic because clean-up and deletion run on
// the endpoint's own threads while the test thread reads them. The tests declare this object
// before the endpoint, so it is still there when the endpoint's destructor ends the remaining
// calls and counts them here.
struct Events {
  std::atomic<int> cleanUps{0}, deletes{0}, destroyed{0}, cleared{0};
};

// Counts what the endpoint does to a connection. It holds the counters by reference, and its
// destructor writes to them, so they have to outlive the last reference to the connection and not
// just the endpoint.
class TestConnection : public H323Connection {
public:
  TestConnection(H323EndPoint& endpoint, unsigned callReference, const std::string& token, Tools::SRefMutex* mutex,
                 Events& events)
      : H323Connection(endpoint, callReference, token, mutex), events(events) {}
  // This moves when the object itself goes, which can be later than Delete: whoever still holds a
  // counted reference keeps it at its old value.
  ~TestConnection() override { ++events.destroyed; }
  // The base clean-up runs first, so a test that sees the count rise knows that the base part has
  // finished.
  void CleanUpOnTermination() override {
    H323Connection::CleanUpOnTermination();
    ++events.cleanUps;
  }
  // Replaces the base version and only counts, so it marks the moment the endpoint asks for
  // deletion without saying that the object is gone.
  void Delete() override { ++events.deletes; }

private:
  Events& events;
};

// Makes counting connections in place of the real ones. The base class calls CreateConnection when
// a token is not in its table, and a null result stands for a refused call.
class TestEndPoint : public H323EndPoint {
public:
  explicit TestEndPoint(Events& events) : events(events) { clearRoundInterval = Tools::STimeInterval(20); }
  H323Connection* CreateConnection(unsigned callReference, const std::string& token, unsigned,
                                   Tools::SRefMutex* mutex) override {
    // A refused call has to leave no entry behind; the first test checks this through the
    // unchanged connection count.
    if (refuse) return nullptr;
    return new TestConnection(*this, callReference, token, mutex, events);
  }
  void OnConnectnCleared(H323Connection&, const std::string&) override { ++events.cleared; }

  Events& events;
  // A plain bool is enough here, since the test sets it on the same thread that then calls
  // GetConnection.
  bool refuse = false;
};

// Polls every 2 ms for up to 20 seconds and returns as soon as the condition holds, so a generous
// limit costs time only on failure. The condition is tried before the deadline is looked at, hence
// at least once. It may run many times, so it has to bear repetition.
bool Eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class EndPointTest : public H323Traced {};

// The token is built from the transport and the call reference: an unconnected transport and
// reference 4711 give "ip:localhost/4711". Asking again with the same pair must return the same
// object, while another reference gets another object with a mutex of its own.
TEST_F(EndPointTest, GetConnectionFindsOrMakesByTokenWithItsOwnCallMutex) {
  Events events;
  TestEndPoint endpoint(events);
  H323TransportTCP transport(&endpoint);
  // The pointer from GetConnection is used without a matching DecRef, unlike the one from
  // FindConnection, which the tests have to give back.
  H323Connection* first = endpoint.GetConnection(transport, 4711, false);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetCallToken(), "ip:localhost/4711");
  EXPECT_EQ(endpoint.BuildCallToken(transport, 4711, false), "ip:localhost/4711");
  EXPECT_EQ(endpoint.GetConnection(transport, 4711, false), first);
  EXPECT_EQ(endpoint.GetConnectionCount(), 1u);
  EXPECT_NE(first->PeekRefMutex(), nullptr);
  EXPECT_TRUE(trace.Contains("() Created new connection: ip:localhost/4711"));

  H323Connection* second = endpoint.GetConnection(transport, 4712, false);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_NE(second->PeekRefMutex(), first->PeekRefMutex());

  // Reference 9 is not in the table yet, so this request needs a new connection and runs into the
  // refusal. The count stays at the 2 made before.
  endpoint.refuse = true;
  EXPECT_EQ(endpoint.GetConnection(transport, 9, false), nullptr);
  EXPECT_EQ(endpoint.GetConnectionCount(), 2u);
}

TEST_F(EndPointTest, ClearCallDeletesOnAPoolThreadAndKeepsTheFirstEndReason) {
  Events events;
  TestEndPoint endpoint(events);
  H323TransportTCP transport(&endpoint);
  EXPECT_FALSE(endpoint.ClearCall("ip:localhost/1", H323Connection::RemoteTermination));

  H323Connection* connection = endpoint.GetConnection(transport, 1, false);
  ASSERT_NE(connection, nullptr);
  // Set before the clear, so the RemoteTermination handed to ClearCall comes second and must not
  // replace it.
  connection->SetCallEndReason(H323Connection::AnswerDeniedTermination);
  // A found reference keeps the object alive past its deletion.
  H323Connection* held = endpoint.FindConnection("ip:localhost/1");
  ASSERT_EQ(held, connection);
  EXPECT_TRUE(endpoint.ClearCall("ip:localhost/1", H323Connection::RemoteTermination));
  // The first clear takes the token out of the table before it returns, so a second one finds
  // nothing, and so do both lookups below, however far the cleaner has come.
  EXPECT_FALSE(endpoint.ClearCall("ip:localhost/1", H323Connection::RemoteTermination));
  EXPECT_EQ(endpoint.FindConnection("ip:localhost/1"), nullptr);
  EXPECT_EQ(endpoint.FindConnectionWithLock("ip:localhost/1"), nullptr);
  // Both halves are needed: the counter shows that Delete was called, and the pending count shows
  // that the endpoint has no deletion under way any more. Only then do the checks on references
  // below give a steady answer.
  ASSERT_TRUE(Eventually([&] { return events.deletes == 1 && endpoint.GetPendingDeletions() == 0; }));
  EXPECT_EQ(events.cleanUps, 1);
  EXPECT_EQ(events.cleared, 1);
  EXPECT_EQ(events.destroyed, 0);
  EXPECT_EQ(held->GetCallEndReason(), H323Connection::AnswerDeniedTermination);
  EXPECT_EQ(held->GetConnectionState(), H323Connection::ShuttingDownConnection);
  // This is the last reference, so the object is destroyed inside this call and the counter can be
  // checked at once, without polling.
  held->DecRef(__FILE__, __LINE__);
  EXPECT_EQ(events.destroyed, 1);
  EXPECT_TRUE(trace.Contains("() Deleting connection 'ip:localhost/1' from active list."));
  EXPECT_TRUE(trace.Contains("() Cleaning connection: ip:localhost/1"));
}

// Three delayed clears of 300, 20 and 200 ms share one endpoint. Call 2 must go first although it
// was queued after call 1, call 3 is cleared by hand before its time, and call 1 must stay until
// its 300 ms are over.
TEST_F(EndPointTest, ClearCallAfterLeavesTheCallInTheTableUntilItsTimeAndKeepsTheFirstEndReason) {
  Events events;
  TestEndPoint endpoint(events);
  H323TransportTCP transport(&endpoint);
  EXPECT_FALSE(endpoint.ClearCallAfter("ip:localhost/1", H323Connection::RemoteTermination, Tools::STimeInterval(10)));

  H323Connection* late = endpoint.GetConnection(transport, 1, false);
  H323Connection* early = endpoint.GetConnection(transport, 2, false);
  H323Connection* overtaken = endpoint.GetConnection(transport, 3, false);
  ASSERT_TRUE(late != nullptr && early != nullptr && overtaken != nullptr);
  // Taken before the first delayed clear is queued, so the time measured from here can't be
  // shorter than the time the endpoint really waited.
  const auto asked = std::chrono::steady_clock::now();
  // The longest delay goes in first, so the cleaner has to shorten its wait when the 20 ms one
  // arrives. If it slept out the first delay, call 2 would be late.
  EXPECT_TRUE(endpoint.ClearCallAfter("ip:localhost/1", H323Connection::RemoteTermination, Tools::STimeInterval(300)));
  EXPECT_TRUE(endpoint.ClearCallAfter("ip:localhost/2", H323Connection::NoAnswerTermination, Tools::STimeInterval(20)));
  EXPECT_TRUE(endpoint.ClearCallAfter("ip:localhost/3", H323Connection::RemoteTermination, Tools::STimeInterval(200)));
  // Cleared meanwhile by another path: that reason stays and the delayed clear finds nothing.
  EXPECT_TRUE(endpoint.ClearCall("ip:localhost/3", H323Connection::LocalTermination));
  // Keeps call 1 alive past its deletion, so that its end reason can still be read at the end of
  // the test.
  H323Connection* held = endpoint.FindConnection("ip:localhost/1");
  ASSERT_EQ(held, late);
  // The two deletions are those of call 2, after its delay, and call 3, cleared directly. Call 1
  // is normally still in the table now.
  ASSERT_TRUE(Eventually([&] { return events.deletes == 2; }));
  // A loaded machine may get here after the 300 ms: the call may then be gone, but not before its time.
  // The timers' clock may read a few milliseconds behind this one.
  constexpr auto kSlack = std::chrono::milliseconds(10);
  H323Connection* still = endpoint.FindConnection("ip:localhost/1");
  if (still == nullptr) {
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300) - kSlack) << "cleared early";
  } else {
    EXPECT_EQ(still, late);
    // Each successful lookup adds a reference. Without this DecRef the object would outlive the
    // test's other reference.
    still->DecRef(__FILE__, __LINE__);
  }
  ASSERT_TRUE(Eventually([&] { return events.deletes == 3 && endpoint.GetPendingDeletions() == 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300) - kSlack);
  EXPECT_EQ(endpoint.GetConnectionCount(), 0u);
  EXPECT_EQ(held->GetCallEndReason(), H323Connection::RemoteTermination);
  held->DecRef(__FILE__, __LINE__);
  // Call 3's delayed clear fell due at 200 ms, before call 1's at 300 ms, so it has had its turn
  // by now. A count of 1 shows that it did not take the call out a second time.
  EXPECT_EQ(trace.Count("() Deleting connection 'ip:localhost/3' from active list."), 1u);
}

// ReleaseConnection normally clears a call that is still in the table with LocalTermination. With
// a delayed clear queued it must leave time and reason to that clear, and drop no more than the
// reference handed in.
TEST_F(EndPointTest, ReleasingACallWhoseDelayedClearIsPendingLeavesItToThatClearAndDropsTheReference) {
  Events events;
  TestEndPoint endpoint(events);
  H323TransportTCP transport(&endpoint);
  H323Connection* connection = endpoint.GetConnection(transport, 8, false);
  ASSERT_NE(connection, nullptr);
  // The releasing holder's reference (a transfer partner's) and the test's own.
  connection->IncRef(__FILE__, __LINE__);
  connection->IncRef(__FILE__, __LINE__);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(endpoint.ClearCallAfter("ip:localhost/8", H323Connection::NoAnswerTermination, Tools::STimeInterval(150)));
  EXPECT_TRUE(endpoint.ReleaseConnection(connection));
  ASSERT_TRUE(Eventually([&] { return events.deletes == 1 && endpoint.GetPendingDeletions() == 0; }));
  // (less the few milliseconds by which the timers' clock may read behind this one)
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(140));
  EXPECT_EQ(connection->GetCallEndReason(), H323Connection::NoAnswerTermination);
  // The other references are dropped on other threads, so the count is polled until just the
  // test's own is left.
  ASSERT_TRUE(Eventually([&] { return connection->GetRefCount() == 1; }));
  connection->DecRef(__FILE__, __LINE__);
  EXPECT_EQ(events.destroyed, 1);
}

// The delay of 60000 ms is far longer than the test should take, so the endpoint's destructor has
// to end the call itself and not wait for the queued time. The counters live outside the inner
// block because they are read after the endpoint has gone.
TEST_F(EndPointTest, AnEndpointGoesWithADelayedClearStillPending) {
  Events events;
  {
    TestEndPoint endpoint(events);
    H323TransportTCP transport(&endpoint);
    ASSERT_NE(endpoint.GetConnection(transport, 7, false), nullptr);
    EXPECT_TRUE(endpoint.ClearCallAfter("ip:localhost/7", H323Connection::RemoteTermination, Tools::STimeInterval(60000)));
    // Queuing it woke the cleaner to work out its wait, not for a clean-up pass of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(trace.Contains("is doing clean up"));
  }
  EXPECT_EQ(events.cleanUps, 1);
  EXPECT_EQ(events.destroyed, 1);
}

// Also covers the empty table, where ClearAllCalls has nothing to do and says so in the trace.
TEST_F(EndPointTest, ClearAllCallsWaitsForTheDeletionsAndKeepsReasonsAlreadySet) {
  Events events;
  TestEndPoint endpoint(events);
  H323TransportTCP transport(&endpoint);
  endpoint.ClearAllCalls(H323Connection::LocalTermination);
  EXPECT_TRUE(trace.Contains("() NO connections to clear"));

  H323Connection* first = endpoint.GetConnection(transport, 1, false);
  H323Connection* second = endpoint.GetConnection(transport, 2, false);
  ASSERT_TRUE(first && second);
  Tools::SRefMutex* firstMutex = first->PeekRefMutex();
  // Both connections get an extra reference, as their end reasons are read after the endpoint has
  // deleted them.
  first->IncRef(__FILE__, __LINE__);
  second->IncRef(__FILE__, __LINE__);
  // The first is cleared with its own reason before everything is; the reason given later is not taken.
  firstMutex->Wait();
  EXPECT_TRUE(endpoint.ClearCall("ip:localhost/1", H323Connection::NoAnswerTermination));
  endpoint.ClearAllCalls(H323Connection::GatekeeperForcedTermination);
  firstMutex->Signal();
  // Two calls were made, but ClearCall has already taken the first out of the table, so
  // ClearAllCalls finds just the second. The table must be empty as soon as it returns, hence no
  // polling for the count.
  EXPECT_TRUE(trace.Contains("() Clean up 1 connections"));
  EXPECT_EQ(endpoint.GetConnectionCount(), 0u);
  ASSERT_TRUE(Eventually([&] { return events.deletes == 2 && endpoint.GetPendingDeletions() == 0; }));
  EXPECT_EQ(first->GetCallEndReason(), H323Connection::NoAnswerTermination);
  EXPECT_EQ(second->GetCallEndReason(), H323Connection::GatekeeperForcedTermination);
  first->DecRef(__FILE__, __LINE__);
  second->DecRef(__FILE__, __LINE__);
  EXPECT_EQ(events.destroyed, 2);
}

// FindConnectionWithLock hands the connection out with its call mutex held, and the caller has to
// end that with Unlock. The second half follows ReleaseConnection through its three cases: call in
// the table, call already out of it, and null.
TEST_F(EndPointTest, FindConnectionWithLockHoldsTheCallMutexAndReleaseConnectionDropsAReference) {
  Events events;
  TestEndPoint endpoint(events);
  H323TransportTCP transport(&endpoint);
  H323Connection* connection = endpoint.GetConnection(transport, 77, false);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(endpoint.FindConnectionWithLock(""), nullptr);
  H323Connection* locked = endpoint.FindConnectionWithLock("ip:localhost/77");
  ASSERT_EQ(locked, connection);
  Tools::SRefMutex* mutex = connection->PeekRefMutex();
  // Tries the mutex from a fresh thread, because an attempt by the thread that holds it would say
  // nothing about others. The launch policy forces a real thread, and get waits for its answer. A
  // successful try is undone at once, so the probe leaves the mutex as it found it.
  auto freeElsewhere = [mutex] {
    return std::async(std::launch::async, [mutex] {
      if (!mutex->try_lock()) return false;
      mutex->unlock();
      return true;
    }).get();
  };
  EXPECT_FALSE(freeElsewhere());
  locked->Unlock();
  EXPECT_TRUE(freeElsewhere());

  // Out of the table, a released connection only loses the reference handed in.
  connection->IncRef(__FILE__, __LINE__);
  connection->IncRef(__FILE__, __LINE__);
  EXPECT_TRUE(endpoint.ReleaseConnection(connection));  // still in the table: cleared
  ASSERT_TRUE(Eventually([&] { return events.deletes == 1 && endpoint.GetPendingDeletions() == 0; }));
  // ClearCall was never called here, so this reason is the one ReleaseConnection gives to a call
  // it finds in the table.
  EXPECT_EQ(connection->GetCallEndReason(), H323Connection::LocalTermination);
  EXPECT_TRUE(endpoint.ReleaseConnection(connection));
  ASSERT_TRUE(Eventually([&] { return connection->GetRefCount() == 1; }));
  EXPECT_FALSE(endpoint.ReleaseConnection(nullptr));
  connection->DecRef(__FILE__, __LINE__);
  EXPECT_EQ(events.destroyed, 1);
}

// No clear is asked for: the endpoint's destructor has to end both calls and give up the last
// references before it returns, as the counts are checked without waiting.
TEST_F(EndPointTest, DestroyingTheEndpointClearsItsCalls) {
  Events events;
  {
    TestEndPoint endpoint(events);
    H323TransportTCP transport(&endpoint);
    ASSERT_NE(endpoint.GetConnection(transport, 5, false), nullptr);
    ASSERT_NE(endpoint.GetConnection(transport, 6, false), nullptr);
  }
  EXPECT_EQ(events.cleanUps, 2);
  EXPECT_EQ(events.destroyed, 2);
}

// Empty text counts as dialable, as it holds no character outside the digits, star and hash.
// Letters, a plus sign and a space each make the whole text undialable.
TEST_F(EndPointTest, DialableDigitsTerminalTypesAndAbsentGatekeeper) {
  struct Case {
    const char* text;
    bool dialable;
  };
  for (const Case& c : {Case{"", true}, Case{"0123456789*#", true}, Case{"12a", false}, Case{"+49", false},
                        Case{"1 2", false}})
    EXPECT_EQ(H323EndPoint::IsDialableDigits(c.text), c.dialable) << c.text;

  Events events;
  TestEndPoint endpoint(events);
  EXPECT_TRUE(endpoint.IsTerminal());
  // The role follows from the number alone: 60 turns the same endpoint from a terminal into a
  // gateway, with no other setting touched.
  endpoint.terminalType = 60;
  EXPECT_TRUE(endpoint.IsGateway());
  EXPECT_FALSE(endpoint.IsTerminal());
  EXPECT_EQ(endpoint.GetGatekeeper(), nullptr);
  // Setting a gatekeeper reports failure, yet removing one succeeds although none is there, so
  // callers can remove without asking first.
  EXPECT_FALSE(endpoint.SetGatekeeper("127.0.0.1", "gk", Tools::SInAddr(), false, 0, 0));
  EXPECT_TRUE(endpoint.RemoveMainGatekeeper(0));
  EXPECT_TRUE(endpoint.RemoveFallbackGatekeeper(0));
}

}  // namespace

namespace {

// Two endpoints on their own loopback addresses: one places calls, the other answers on the standard
// call-signalling port.
struct CallEvents {
  // Guards the list of messages, which signalling threads fill while the test thread searches it.
  // The other members are atomic and do without it, so a side that just ends its call never waits
  // on this lock.
  std::mutex lock;
  std::vector<std::string> received;  // "<side> <message>"
  // These stay at -1 until the side's clean-up stores its reason, so a check made too early fails
  // on a value the test did not expect.
  std::atomic<int> endReasonA{-1}, endReasonB{-1};
  std::atomic<int> cleanUps{0};
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock);
    received.push_back(line);
  }
  // Compares whole lines: "A Status" does not match a recorded "A Status fromDest".
  bool Has(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock);
    return std::find(received.begin(), received.end(), line) != received.end();
  }
};

// Records each message with its side before passing it to the base class. A test that sees a line
// therefore knows that the message arrived, not that the base has finished with it. The answer is
// copied in at construction, so it has to be chosen on the endpoint before the call comes in.
class CallConnection : public H323Connection {
public:
  CallConnection(H323EndPoint& endpoint, unsigned callReference, const std::string& token, Tools::SRefMutex* mutex,
                 CallEvents& events, char side, AnswerCallResponse answer)
      : H323Connection(endpoint, callReference, token, mutex), events(events), side(side), answer(answer) {}
  bool OnRecvCallProc(H323SignalPDU& pdu) override {
    events.Add(std::string(1, side) + " CallProceeding");
    return H323Connection::OnRecvCallProc(pdu);
  }
  // Alerting and Connect are taken here without the base class; returning true lets the call go
  // on.
  bool OnAlerting(H323SignalPDU&, const std::string&) override {
    events.Add(std::string(1, side) + " Alerting");
    return true;
  }
  bool OnOutgoingCall(H323SignalPDU&) override {
    events.Add(std::string(1, side) + " Connect");
    return true;
  }
  bool OnRelComplete(H323SignalPDU& pdu) override {
    events.Add(std::string(1, side) + " ReleaseComplete");
    return H323Connection::OnRelComplete(pdu);
  }
  // The given response alone decides whether the call is taken, refused or left pending.
  AnswerCallResponse OnAnswerCall(const std::string&, H323SignalPDU&, H323SignalPDU&) override { return answer; }
  bool OnReceivedSetupAck(H323SignalPDU& pdu) override {
    events.Add(std::string(1, side) + " SetupAcknowledge");
    return H323Connection::OnReceivedSetupAck(pdu);
  }
  bool OnReceivedInformation(H323SignalPDU& pdu) override {
    // Starts empty, so a message without a called number is recorded with nothing after the word
    // Information.
    std::string digits;
    pdu.GetQ931().GetCalledPartyNumber(digits);
    events.Add(std::string(1, side) + " Information " + digits);
    return H323Connection::OnReceivedInformation(pdu);
  }
  bool OnReceivedStatus(H323SignalPDU& pdu) override {
    // The suffix comes from the direction flag of the Q.931 message, which lets a test tell a
    // reply by the called side from a message sent by the caller.
    events.Add(std::string(1, side) + " Status" + (pdu.GetQ931().IsFromDestination() ? " fromDest" : ""));
    return H323Connection::OnReceivedStatus(pdu);
  }
  // The reason is stored before the count rises. A test that waits for two clean-ups can then read
  // both end reasons without further waiting.
  void CleanUpOnTermination() override {
    (side == 'A' ? events.endReasonA : events.endReasonB) = GetCallEndReason();
    H323Connection::CleanUpOnTermination();
    ++events.cleanUps;
  }

private:
  CallEvents& events;
  char side;
  AnswerCallResponse answer;
};

// Hands its current settings to each connection it makes.
class CallEndPoint : public H323EndPoint {
public:
  CallEndPoint(CallEvents& events, char side) : events(events), side(side) {}
  // Deletions on pool threads call our overrides: they end before this object goes.
  ~CallEndPoint() override { ClearAllCalls(H323Connection::LocalTermination); }
  H323Connection* CreateConnection(unsigned callReference, const std::string& token, unsigned,
                                   Tools::SRefMutex* mutex) override {
    auto* connection = new CallConnection(*this, callReference, token, mutex, events, side, answer);
    // Set before the connection is handed back, so it is in place before any signalling is sent or
    // read on it.
    connection->SetH245Tunnelling(tunnelling);
    return connection;
  }
  CallEvents& events;
  char side;
  // This and the tunnelling flag are read when a connection is made, so a change affects later
  // calls and leaves existing ones alone.
  H323Connection::AnswerCallResponse answer = H323Connection::AnswerCallNow;
  bool tunnelling = true;
};

// An answering endpoint listening on a free port of its address and a calling one; the listener
// closes before either endpoint goes. (Not on the standard port: a server on the same host may hold
// it on every address.)
struct TwoEndpoints {
  // Members are destroyed in reverse order, so the order here matters: the listener goes first,
  // then the endpoints, whose destructors still report into these events.
  CallEvents events;
  CallEndPoint answerer{events, 'B'};
  CallEndPoint caller{events, 'A'};
  std::unique_ptr<H323ListenerTCP> listener;

  bool Listen(const Tools::SInAddr& address) {
    // Port 0 lets the system choose a free port. The endpoint gets a plain pointer, while
    // ownership stays with this struct.
    listener = std::make_unique<H323ListenerTCP>(&answerer, address, 0);
    return answerer.StartListener(listener.get());
  }
  // The address the listener opened, as a call names it.
  std::string Target(const Tools::SInAddr& address) const {
    return "ip:" + address.AsString() + ":" + std::to_string(listener->GetListenerPort());
  }
  // Listens on 127.61.161.<host> and calls it from the next address; the caller's token, empty when
  // the listener did not open.
  std::string Call(unsigned char host) {
    if (!Listen(Tools::SInAddr(127, 61, 161, host))) return std::string();
    return caller.MakeCall(Target(Tools::SInAddr(127, 61, 161, host)), Tools::SInAddr(127, 61, 161, host + 1));
  }
  ~TwoEndpoints() {
    // Runs before the members are destroyed, so no new call can come in while the endpoints end
    // theirs. The pointer is null when a test never called Listen.
    if (listener) listener->Close();
  }
};

Tools::SInAddr CallLoopback(unsigned char host) { return Tools::SInAddr(127, 61, 161, host); }

// Gives a snapshot of the state and drops the reference that the lookup added. A token no longer
// in the table reads as NoConnectionActive, so callers need no null check.
H323Connection::CallStates StateOf(H323EndPoint& endpoint, const std::string& token) {
  H323Connection* connection = endpoint.FindConnection(token);
  if (connection == nullptr) return H323Connection::NoConnectionActive;
  const H323Connection::CallStates state = connection->GetConnectionState();
  connection->DecRef(__FILE__, __LINE__);
  return state;
}

TEST_F(EndPointTest, TwoEndpointsPlaceAnswerAndClearCalls) {
  TwoEndpoints call;
  CallEvents& events = call.events;
  CallEndPoint& answerer = call.answerer;
  CallEndPoint& caller = call.caller;

  const std::string token = call.Call(1);
  // Searching backwards from position 0 makes this a test for the prefix. It also catches the
  // empty token that Call returns when the listener did not open.
  ASSERT_EQ(token.rfind("ip:localhost/", 0), 0u) << token;
  // Connect comes last in the exchange, so once it is recorded the two earlier messages can be
  // checked without waiting.
  ASSERT_TRUE(Eventually([&] { return events.Has("A Connect"); }));
  EXPECT_TRUE(events.Has("A CallProceeding"));
  EXPECT_TRUE(events.Has("A Alerting"));
  EXPECT_EQ(StateOf(caller, token), H323Connection::HasExecutedSignalConnect);
  ASSERT_TRUE(Eventually([&] { return answerer.GetConnectionCount() == 1; }));

  // The caller hangs up: its Release Complete ends the answerer's call as refused (no media yet).
  EXPECT_TRUE(caller.ClearCall(token, H323Connection::LocalTermination));
  ASSERT_TRUE(Eventually([&] { return events.cleanUps == 2 && answerer.GetConnectionCount() == 0; }));
  EXPECT_TRUE(events.Has("B ReleaseComplete"));
  EXPECT_EQ(events.endReasonA, H323Connection::LocalTermination);
  EXPECT_EQ(events.endReasonB, H323Connection::RefusalTermination);
}

// Connected legs that go quiet hand their signalling to the endpoint's watcher and their threads
// end; a message wakes the leg on a new thread (again and again), and either side's hang-up still ends
// both.
TEST_F(EndPointTest, QuietConnectedLegsWaitWithoutThreadsAndWakeForMessages) {
  for (const bool callerHangsUp : {true, false}) {
    SCOPED_TRACE(callerHangsUp ? "the caller hangs up" : "the answerer hangs up");
    TwoEndpoints call;
    CallEvents& events = call.events;
    for (H323EndPoint* endpoint : {static_cast<H323EndPoint*>(&call.caller), static_cast<H323EndPoint*>(&call.answerer)})
      endpoint->quietSignallingAfter = Tools::STimeInterval(30);
    // The two passes use separate address pairs, 21 with 22 and 23 with 24, so the second does not
    // meet sockets left over from the first.
    const std::string token = call.Call(callerHangsUp ? 21 : 23);
    ASSERT_FALSE(token.empty());
    ASSERT_TRUE(Eventually([&] { return events.Has("A Connect") && call.answerer.GetConnectionCount() == 1; }));
    const auto bothQuiet = [&] {
      return call.caller.GetQuietSignallingCount() == 1 && call.answerer.GetQuietSignallingCount() == 1;
    };
    ASSERT_TRUE(Eventually(bothQuiet));
    EXPECT_EQ(StateOf(call.caller, token), H323Connection::HasExecutedSignalConnect);

    // A Status Enquiry wakes the answerer's leg; its Status wakes the caller's. Both go quiet again.
    H323Connection* connection = call.caller.FindConnection(token);
    ASSERT_NE(connection, nullptr);
    const unsigned ref = connection->GetCallReference();
    // A bare Q.931 message: protocol discriminator, a call reference length of 2, the reference
    // with its high byte first, and the message type. Reference 0x1234 gives 08 02 12 34 before
    // the type. The top bit of the reference is clear, which marks a message from the side that
    // placed the call.
    const H323Test::Octets enquiry = {0x08, 0x02, static_cast<unsigned char>(ref >> 8),
                                      static_cast<unsigned char>(ref), Q931::StatusEnquiryMsg};
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      {
        // Emptying the list makes the second round wait for a new Status and not find the one from
        // the first. The inner block frees the lock before the enquiry is sent, as the signalling
        // threads need it to record.
        std::lock_guard<std::mutex> guard(events.lock);
        events.received.clear();
      }
      EXPECT_TRUE(connection->GetSignalChannel()->WritePDU(H323Test::Bytes(enquiry)));
      ASSERT_TRUE(Eventually([&] { return events.Has("A Status fromDest"); }));
      ASSERT_TRUE(Eventually(bothQuiet));
    }
    // The test's reference goes before the hang-up, so it does not keep the caller's connection
    // alive during the clearing.
    connection->DecRef(__FILE__, __LINE__);

    if (callerHangsUp) {
      EXPECT_TRUE(call.caller.ClearCall(token, H323Connection::LocalTermination));
    } else {
      // The token belongs to the caller's table, so the answerer ends its single call by clearing
      // everything it has.
      call.answerer.ClearAllCalls(H323Connection::LocalTermination);
    }
    ASSERT_TRUE(Eventually([&] { return events.cleanUps == 2 && call.answerer.GetConnectionCount() == 0; }));
    EXPECT_TRUE(events.Has(callerHangsUp ? "B ReleaseComplete" : "A ReleaseComplete"));
    EXPECT_EQ(callerHangsUp ? events.endReasonA : events.endReasonB, H323Connection::LocalTermination);
    EXPECT_EQ(call.caller.GetQuietSignallingCount() + call.answerer.GetQuietSignallingCount(), 0u);
  }
}

// Many quiet legs woken at once (their peer hung up on all of them) read their signalling a few at a
// time, not on a thread each.
TEST_F(EndPointTest, QuietLegsWokenTogetherReadThroughABoundedSetOfReaders) {
  constexpr int kCalls = 12;
  TwoEndpoints call;
  CallEvents& events = call.events;
  for (H323EndPoint* endpoint : {static_cast<H323EndPoint*>(&call.caller), static_cast<H323EndPoint*>(&call.answerer)})
    endpoint->quietSignallingAfter = Tools::STimeInterval(30);
  call.answerer.quietReaderLimit = 2;
  // Listens once and places every call to that port; the Call helper would replace the listener
  // each time.
  ASSERT_TRUE(call.Listen(CallLoopback(25)));
  for (int i = 0; i < kCalls; ++i)
    ASSERT_FALSE(call.caller.MakeCall(call.Target(CallLoopback(25)), CallLoopback(26)).empty());
  ASSERT_TRUE(Eventually([&] {
    return call.answerer.GetQuietSignallingCount() == size_t(kCalls) && call.caller.GetQuietSignallingCount() == size_t(kCalls);
  }));
  {
    // The answerer's legs stop in their Release Complete on the events' lock: they pile up as readers
    // unless the readers are bounded.
    std::unique_lock<std::mutex> hold(events.lock);
    // Clearing runs on its own thread so that this one can watch the readers pile up and let go of
    // the lock afterwards.
    std::thread clearer([&] { call.caller.ClearAllCalls(H323Connection::LocalTermination); });
    // The 12 clean-ups awaited here are the callers', since the answering legs are stuck behind
    // the lock. By then every leg has had its hang-up sent, and two readers are at work.
    ASSERT_TRUE(Eventually([&] { return events.cleanUps >= kCalls && call.answerer.GetQuietReaderPeak() >= 2; }));
    // Gives a third reader time to show up, which would raise the peak above the limit of 2
    // checked below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Has to come before the join: the stuck legs can't finish until the lock is free.
    hold.unlock();
    clearer.join();
  }
  EXPECT_EQ(call.answerer.GetQuietReaderPeak(), 2);
  ASSERT_TRUE(Eventually([&] { return events.cleanUps == 2 * kCalls && call.answerer.GetConnectionCount() == 0; }));
  EXPECT_EQ(call.answerer.GetQuietSignallingCount(), 0u);
}

// A watcher that could not be made (no descriptors left) is made again once they are back, so that
// later quiet legs still give their threads up.
TEST_F(EndPointTest, AWatcherThatCouldNotBeMadeIsMadeAgain) {
  const int spare = ::dup(0);
  ASSERT_GE(spare, 0);
  std::vector<int> taken;
  // Copies one descriptor until the process has none left, and keeps the copies so they can be
  // closed again.
  for (int fd = ::dup(spare); fd >= 0; fd = ::dup(spare)) taken.push_back(fd);
  // Read straight after the failed dup, before another call can change errno. It tells the
  // descriptor limit from other failures.
  const bool exhausted = errno == EMFILE;
  auto watcher = std::make_unique<H323SignalWatcher>();
  // The result is kept and checked after the descriptors are closed. An assertion that ended the
  // test here would leave the rest of the process without descriptors.
  const bool watchingWithout = watcher->Watch();
  for (int fd : taken) ::close(fd);
  ::close(spare);
  ASSERT_TRUE(exhausted);
  EXPECT_FALSE(watchingWithout);
  // The same watcher object is asked again, and each poll is a new attempt to make what failed
  // before.
  EXPECT_TRUE(Eventually([&] { return watcher->Watch(); }));
}

TEST_F(EndPointTest, WithoutTunnellingH245RunsOnTheConnectionTheConnectNames) {
  TwoEndpoints call;
  CallEvents& events = call.events;
  CallEndPoint& answerer = call.answerer;
  CallEndPoint& caller = call.caller;
  // Both flags have to be set before the call is placed, because CreateConnection copies them into
  // each connection.
  answerer.tunnelling = false;
  caller.tunnelling = false;
  const std::string token = call.Call(13);
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(Eventually([&] { return events.Has("A Connect"); }));
  // The caller connects its H.245 channel after taking the Connect.
  ASSERT_TRUE(trace.WaitFor("() TCP Accept for H.245 ok, port: "));

  H323Connection* calling = caller.FindConnection(token);
  ASSERT_NE(calling, nullptr);
  // This pointer belongs to the connection, so it is used only while the reference from
  // FindConnection is held.
  H323TransportTCP* outgoing = calling->GetSeparateControlChannel();
  ASSERT_NE(outgoing, nullptr);
  EXPECT_TRUE(outgoing->IsOpen());
  EXPECT_EQ(outgoing->GetRemoteIp(), CallLoopback(13));
  // The Connect named the answerer's H.245 listener, which accepted the caller.
  EXPECT_TRUE(trace.Contains("() TCP Listen for H245 on 127.61.161.13:" + std::to_string(outgoing->GetRemotePort())));
  calling->DecRef(__FILE__, __LINE__);

  EXPECT_TRUE(caller.ClearCall(token, H323Connection::LocalTermination));
  ASSERT_TRUE(Eventually([&] { return events.cleanUps == 2; }));
  // The caller sends Release Complete and then closes its H.245 connection; the answerer reads the
  // two on different threads, and whichever comes first names the end: the Release Complete, or the
  // H.245 connection closed under a call still up.
  EXPECT_TRUE(events.endReasonB == H323Connection::RefusalTermination ||
              events.endReasonB == H323Connection::AbnormalTermination)
      << events.endReasonB;
}

// With overlap sending on both sides, the answerer replies to the Setup with Setup Acknowledge in
// place of Call Proceeding. The test then sends further messages on the one connected call and
// checks that none of them ends it.
TEST_F(EndPointTest, OverlapSendingStatusEnquiryAndARepeatedSetup) {
  TwoEndpoints call;
  CallEvents& events = call.events;
  CallEndPoint& answerer = call.answerer;
  CallEndPoint& caller = call.caller;
  answerer.overlapOption = true;
  caller.overlapOption = true;
  const std::string token = call.Call(11);
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(Eventually([&] { return events.Has("A Connect"); }));
  EXPECT_TRUE(events.Has("A SetupAcknowledge"));
  EXPECT_FALSE(events.Has("A CallProceeding"));

  H323Connection* connection = caller.FindConnection(token);
  ASSERT_NE(connection, nullptr);
  H323SignalPDU information;
  information.BuildInformation(connection->GetCallReference(), false, "4711", connection->GetCallIdentifier());
  EXPECT_TRUE(connection->WriteSignalPDU(information));
  ASSERT_TRUE(Eventually([&] { return events.Has("B Information 4711"); }));

  // A Progress leaves its indicator and cause with the call.
  H323SignalPDU progress;
  progress.BuildProgress(*connection, Q931::ProgressIndicator{true, 0, 8}, 16);
  EXPECT_TRUE(connection->WriteSignalPDU(progress));
  // The answerer reads the Progress on its own thread, so the trace is awaited. The value 16 is
  // the cause given to BuildProgress above.
  ASSERT_TRUE(trace.WaitFor("() Found CauseIE, cause: 16"));
  EXPECT_TRUE(trace.Contains("() Found progress indicator: "));

  // The enquiry goes from the calling side; the Status comes back from the destination.
  const unsigned ref = connection->GetCallReference();
  const H323Test::Octets enquiry = {0x08, 0x02, static_cast<unsigned char>(ref >> 8), static_cast<unsigned char>(ref),
                                    Q931::StatusEnquiryMsg};
  EXPECT_TRUE(connection->GetSignalChannel()->WritePDU(H323Test::Bytes(enquiry)));
  ASSERT_TRUE(Eventually([&] { return events.Has("A Status fromDest"); }));

  // A second Setup with the call's reference leaves the answered call as it is.
  H323SignalPDU again;
  again.BuildSetup(*connection, connection->GetCallReference(), "1", "2", "", false, false, false, false);
  EXPECT_TRUE(connection->WriteSignalPDU(again));
  ASSERT_TRUE(trace.WaitFor("() Ignoring a further Setup for callRef="));
  // The repeated Setup must neither add a second call for the same reference nor end the first,
  // hence one connection and no clean-up so far.
  EXPECT_EQ(answerer.GetConnectionCount(), 1u);
  EXPECT_EQ(events.cleanUps, 0);
  connection->DecRef(__FILE__, __LINE__);

  EXPECT_TRUE(caller.ClearCall(token, H323Connection::LocalTermination));
  ASSERT_TRUE(Eventually([&] { return events.cleanUps == 2; }));
}

// Each block sets up its own endpoints and events, so reasons and counts start afresh for every
// way a call can fail.
TEST_F(EndPointTest, EndReasonsOfRefusedAndFailedCalls) {
  {
    TwoEndpoints call;
    CallEvents& events = call.events;
    CallEndPoint& answerer = call.answerer;
    answerer.answer = H323Connection::AnswerCallDenied;
    ASSERT_FALSE(call.Call(3).empty());
    ASSERT_TRUE(Eventually([&] { return events.cleanUps == 2; }));
    EXPECT_EQ(events.endReasonB, H323Connection::AnswerDeniedTermination);
    EXPECT_EQ(events.endReasonA, H323Connection::RefusalTermination);
    EXPECT_TRUE(events.Has("A Alerting"));
    EXPECT_FALSE(events.Has("A Connect"));
  }
  {
    // Nobody listens: the transport connect fails.
    CallEvents events;
    CallEndPoint caller(events, 'A');
    // Stays alive for the whole block, so the port it names is kept for the call that must fail.
    const H323Test::ClosedPort closed(Tools::SInAddr(127, 61, 161, 5));
    ASSERT_NE(closed.port, 0);
    // MakeCall returns a token even though the call can't get through: the connect happens later
    // on another thread, and its failure shows in the end reason.
    ASSERT_FALSE(caller.MakeCall("ip:127.61.161.5:" + std::to_string(closed.port), CallLoopback(6)).empty());
    // One clean-up is enough here, as there is no answering side.
    ASSERT_TRUE(Eventually([&] { return events.cleanUps == 1; }));
    EXPECT_EQ(events.endReasonA, H323Connection::ConnectFailTermination);
  }
  {
    // The answerer's signalling read times out before a Connect comes.
    TwoEndpoints call;
    CallEvents& events = call.events;
    CallEndPoint& answerer = call.answerer;
    CallEndPoint& caller = call.caller;
    // The answerer neither accepts nor refuses, so no Connect is sent and the caller's 300 ms run
    // out.
    answerer.answer = H323Connection::AnswerCallPending;
    caller.callSetupTimeout = Tools::STimeInterval(300);
    ASSERT_FALSE(call.Call(7).empty());
    ASSERT_TRUE(Eventually([&] { return events.cleanUps == 2; }));
    EXPECT_EQ(events.endReasonA, H323Connection::NoAnswerTermination);
    // The timed-out side closes its signalling channel without a Release Complete.
    EXPECT_EQ(events.endReasonB, H323Connection::AbnormalTermination);
  }
  {
    // A Release Complete while the answer is pending aborts the call.
    TwoEndpoints call;
    CallEvents& events = call.events;
    CallEndPoint& answerer = call.answerer;
    CallEndPoint& caller = call.caller;
    answerer.answer = H323Connection::AnswerCallPending;
    const std::string token = call.Call(9);
    ASSERT_FALSE(token.empty());
    // Waiting for Alerting makes sure the answerer has taken the Setup and is holding its answer
    // back when the Release Complete arrives.
    ASSERT_TRUE(Eventually([&] { return events.Has("A Alerting"); }));
    EXPECT_TRUE(caller.ClearCall(token, H323Connection::LocalTermination));
    ASSERT_TRUE(Eventually([&] { return events.cleanUps == 2; }));
    // The same hang-up gives RefusalTermination once the call is connected, as the first
    // two-endpoint test shows; here the pending answer makes it an abort.
    EXPECT_EQ(events.endReasonB, H323Connection::CallAbortTermination);
  }
}

// A call without tunnelling, captured live on the loopback: every frame dissects clean, the Q.931
// messages come in the order of the call, and all carry one call identifier.
TEST_F(EndPointTest, ACallCapturedOnTheLoopbackDissectsClean) {
  ASSERT_EQ(TestSupport::RunCommand("command -v dumpcap").code, 0) << "dumpcap is missing";
  // The process number in the name keeps test runs that go on at the same time from writing to one
  // file.
  const std::string pcap = ::testing::TempDir() + std::to_string(::getpid()) + "_h323_call.pcapng";
  // This test has the 127.61.162 network to itself among the tests here, so calls on 127.61.161
  // stay out of the capture.
  const pid_t capture = H323Test::StartLoopbackCapture(pcap, "net 127.61.162.0/24");
  const bool started = capture > 0;
  {
    TwoEndpoints call;
    CallEvents& events = call.events;
    CallEndPoint& answerer = call.answerer;
    CallEndPoint& caller = call.caller;
    answerer.tunnelling = false;
    EXPECT_TRUE(started && call.Listen(Tools::SInAddr(127, 61, 162, 1)));
    caller.tunnelling = false;
    const std::string token = caller.MakeCall(call.Target(Tools::SInAddr(127, 61, 162, 1)), Tools::SInAddr(127, 61, 162, 2));
    // The steps of the call use expectations that don't end the test, so StopCapture is still
    // reached when one of them fails.
    EXPECT_TRUE(Eventually([&] { return events.Has("A Connect"); }));
    EXPECT_TRUE(trace.WaitFor("() TCP Accept for H.245 ok, port: "));
    EXPECT_TRUE(caller.ClearCall(token, H323Connection::LocalTermination));
    EXPECT_TRUE(Eventually([&] { return events.cleanUps == 2; }));
  }
  // Comes after the inner block, so the endpoints are gone and the closing of their connections
  // has been captured too. The check that follows then gives up before a capture of a failed call
  // is examined.
  H323Test::StopCapture(capture);
  ASSERT_FALSE(HasFailure());

  const auto frames = TestSupport::RunCommand("(tshark -r " + pcap + H323Test::kTsharkStreamOrder +
                                              " -T fields -e _ws.malformed -e _ws.expert.severity 2>/dev/null)");
  ASSERT_EQ(frames.code, 0) << frames.output;
  std::istringstream lines(frames.output);
  size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // The first column, up to the tab, names the malformed part and is empty for a frame that
    // dissects well.
    EXPECT_EQ(line.substr(0, line.find('\t')), "") << "malformed: " << line;
    EXPECT_EQ(line.find("8388608"), std::string::npos) << line;
  }
  // Guards against an empty capture, which would pass the loop above without checking a single
  // frame.
  EXPECT_GT(count, 10u);
  const auto q931 = TestSupport::RunCommand("(tshark -r " + pcap + H323Test::kTsharkStreamOrder +
                                            " -Y q931 -T fields -E aggregator=, -e q931.message_type -e h225.guid "
                                            "-e _ws.malformed 2>/dev/null)");
  ASSERT_EQ(q931.code, 0) << q931.output;
  std::vector<std::string> types;
  std::set<std::string> guids;
  std::istringstream rows(q931.output);
  for (std::string row; std::getline(rows, row);) {
    std::vector<std::string> cells;
    std::istringstream split(row);
    for (std::string cell; std::getline(split, cell, '\t');) cells.push_back(cell);
    // Splitting drops an empty last cell: a row that ends in a tab after the identifier gives two
    // cells. Padding to three keeps the reads of each column within bounds.
    cells.resize(3);
    EXPECT_TRUE(cells[2].empty()) << "malformed: " << row;
    std::istringstream values(cells[0]);
    // One frame can hold several messages, whose types tshark joins with commas, so they are split
    // again to get one entry per message in order.
    for (std::string value; std::getline(values, value, ',');) types.push_back(value);
    std::istringstream ids(cells[1]);
    for (std::string id; std::getline(ids, id, ',');) guids.insert(id);
  }
  // In Q.931 these are Setup, Call Proceeding, Alerting, Connect and Release Complete. Comparing
  // the whole list catches a missing, repeated or misplaced message.
  EXPECT_EQ(types, (std::vector<std::string>{"0x05", "0x02", "0x01", "0x07", "0x5a"})) << q931.output;
  // The set drops repeats, so a size of 1 means that every identifier found is the same and that
  // there was at least one.
  EXPECT_EQ(guids.size(), 1u) << q931.output;

  // The Connect names the answerer's H.245 listener.
  const std::string listening = "() TCP Listen for H245 on 127.61.162.1:";
  const std::string text = trace.Text();
  const size_t at = text.find(listening);
  ASSERT_NE(at, std::string::npos);
  // Takes the digits that follow the address: a trace line ending in ":40123" gives "40123". The
  // length is the position of the first other character less the start.
  const std::string port = text.substr(at + listening.size(), text.find_first_not_of("0123456789", at + listening.size()) -
                                                               (at + listening.size()));
  const auto h245 = TestSupport::RunCommand("(tshark -r " + pcap + H323Test::kTsharkStreamOrder +
                                            " -Y 'q931.message_type==0x07' -T fields -e h225.h245Ip -e h225.h245IpPort"
                                            " 2>/dev/null)");
  // The Connect must carry this same address and port in a single output line, so a second Connect
  // would fail here as well.
  EXPECT_EQ(h245.output, "127.61.162.1\t" + port + "\n");
  const auto counter = TestSupport::RunCommand("(tshark -r " + pcap + H323Test::kTsharkStreamOrder + " -q -z h225,counter 2>/dev/null)");
  for (const char* line : {"setup                     |1 |", "callProceeding            |1 |",
                           "alerting                  |1 |", "connect                   |1 |",
                           "releaseComplete           |1 |"})
    EXPECT_NE(counter.output.find(line), std::string::npos) << line << "\n" << counter.output;
  // A capture is kept just when every check has passed; the temporary file is removed either way
  // once the test gets this far.
  if (!HasFailure()) H323Test::KeepCapture(pcap, "h323_call.pcapng");
  std::filesystem::remove(pcap);
}

}  // namespace
