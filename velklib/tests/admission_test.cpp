// The server's door: new calls against the calls in set-up and the work waiting for the pool, the
// limit following the wait of the pool's work items and the calls' routing, the script engines and the
// stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velklib/Admission.h"

namespace {

using Tools::SAdmission;

SAdmission::SSettings Cap(int cap) {
  SAdmission::SSettings s;
  s.maxInSetup = cap;
  s.targetDelayMs = 100;
  s.intervalMs = 100;
  return s;
}

// Runs `intervals` whole intervals in which the shortest wait was `waitedMs`; the clock after them.
int64_t Waits(SAdmission& door, int64_t now, int intervals, int64_t waitedMs) {
  for (int i = 0; i < intervals; ++i, now += 100) {
    door.NoteQueueDelay(now, waitedMs);
    door.NoteQueueDelay(now + 50, waitedMs + 20);
  }
  std::string why;
  door.AdmitRegistration(now, 0, why);  // ends the last one
  return now;
}

TEST(Admission, CallsInSetUpAndWaitingWorkShareTheLimitAndTicketsGiveTheirPlaceBackOnce) {
  SAdmission door(Cap(5));
  std::string why;
  std::vector<SAdmission::STicket> tickets;
  for (int i = 0; i < 3; ++i) {
    tickets.push_back(door.AdmitCall(0, 0, why));
    ASSERT_TRUE(tickets.back()) << i;
  }
  // Three in set-up and two items waiting fill the five places.
  SAdmission::STicket refused = door.AdmitCall(0, 2, why);
  EXPECT_FALSE(refused);
  EXPECT_NE(why.find("3 calls in set-up and 2 work items waiting reached 5"), std::string::npos) << why;
  EXPECT_FALSE(door.AdmitRegistration(0, 2, why));
  EXPECT_TRUE(door.AdmitRegistration(0, 1, why)) << "a registration takes no place";
  EXPECT_EQ(door.InSetup(), 3);
  EXPECT_EQ(door.Refused(), 2);

  // A ticket moved into its leg still holds one place; done twice, or done and dropped, it gives
  // back one.
  SAdmission::STicket held = std::move(tickets[0]);
  EXPECT_FALSE(tickets[0]);
  EXPECT_EQ(door.InSetup(), 3);
  held.Done();
  held.Done();
  tickets.clear();
  EXPECT_EQ(door.InSetup(), 0);
  { SAdmission::STicket dropped = door.AdmitCall(0, 0, why); }
  EXPECT_EQ(door.InSetup(), 0);
  SAdmission::STicket replaced = door.AdmitCall(0, 0, why);
  replaced = door.AdmitCall(0, 0, why);
  EXPECT_EQ(door.InSetup(), 1) << "the place of a ticket that is replaced goes back";
}

TEST(Admission, TheLimitShrinksWhileWorkWaitsLongerThanTheTargetAndGrowsBackWhenItDoesNot) {
  SAdmission door(Cap(100));
  std::string why;
  ASSERT_EQ(door.Limit(), 100);
  int64_t now = Waits(door, 0, 1, 5);
  EXPECT_EQ(door.Limit(), 100) << "never above the cap";

  // A single quick item in an interval is enough: the shortest wait counts, not the longest.
  door.NoteQueueDelay(now, 400);
  door.NoteQueueDelay(now + 10, 20);
  now = Waits(door, now + 100, 0, 400);
  EXPECT_EQ(door.Limit(), 100);

  now = Waits(door, now, 1, 150);
  EXPECT_EQ(door.Limit(), 75) << "a quarter less after an interval late";
  now = Waits(door, now, 30, 500);
  EXPECT_EQ(door.Limit(), SAdmission::kFloor) << "down to the floor, never below";
  EXPECT_TRUE(door.AdmitCall(now, SAdmission::kFloor - 1, why));
  EXPECT_FALSE(door.AdmitCall(now, SAdmission::kFloor, why)) << why;

  now = Waits(door, now, 1, 10);
  EXPECT_EQ(door.Limit(), SAdmission::kFloor + SAdmission::kFloor / 8) << "an eighth more after a quick interval";
  now = Waits(door, now, 100, 10);
  EXPECT_EQ(door.Limit(), 100);

  // Work that waits all through an interval while none is taken is late as well.
  EXPECT_TRUE(door.AdmitCall(now + 150, 3, why));
  EXPECT_EQ(door.Limit(), 75);

  // So are the SIP thread's messages, and calls whose routing took long, whatever the pool's work
  // meets: the quickest of the interval counts.
  const struct {
    const char* what;
    void (SAdmission::*note)(int64_t, int64_t);
  } kSignals[] = {{"received messages", &SAdmission::NoteReceiveDelay}, {"routing", &SAdmission::NoteRoutingDelay}};
  for (const auto& signal : kSignals) {
    now = Waits(door, now + 200, 100, 10);
    ASSERT_EQ(door.Limit(), 100) << signal.what;
    (door.*signal.note)(now, 300);
    (door.*signal.note)(now + 10, 150);
    now = Waits(door, now, 1, 10);
    EXPECT_EQ(door.Limit(), 75) << signal.what << " late while the pool's work was quick";
    (door.*signal.note)(now, 900);
    (door.*signal.note)(now + 10, 20);
    now = Waits(door, now, 1, 10);
    EXPECT_EQ(door.Limit(), 84) << signal.what << ": one quick in the interval is enough";
  }
}

// Calls on their way to the door count against the limit as calls in set-up do, but unlike work
// waiting for the pool they say nothing about the pool's delay: however long they stay, the limit holds.
TEST(Admission, CallsOnTheirWayCountAgainstTheLimitWithoutLoweringIt) {
  SAdmission door(Cap(40));
  std::string why;
  SAdmission::STicket first = door.AdmitCall(0, 0, why);
  EXPECT_TRUE(door.WouldAdmitCall(0, 0, 38));
  EXPECT_FALSE(door.WouldAdmitCall(0, 0, 39));
  EXPECT_FALSE(door.WouldAdmitCall(0, 1, 38)) << "work waiting for the pool counts as well";
  for (int64_t now = 100; now <= 2000; now += 100) EXPECT_TRUE(door.WouldAdmitCall(now, 0, 38)) << now;
  EXPECT_EQ(door.Limit(), 40);
}

// A call admitted ahead of its set-up holds a promise: it counts against the limit until its set-up
// takes it, which is then admitted whatever the limit, or until it lapses.
TEST(Admission, PromisesCountAgainstTheLimitUntilTheirSetUpsTakeThemOrTheyLapse) {
  SAdmission door(Cap(4));
  std::string why;
  EXPECT_TRUE(door.PromiseIfOpen(0, 0));
  EXPECT_TRUE(door.PromiseIfOpen(10, 0));
  EXPECT_EQ(door.Promised(10), 2);
  SAdmission::STicket first = door.AdmitCall(20, 0, why);
  ASSERT_TRUE(first);
  EXPECT_FALSE(door.WouldAdmitCall(20, 1)) << "one in set-up, two promised and one item waiting fill the four";
  SAdmission::STicket other = door.AdmitCall(20, 1, why);
  EXPECT_FALSE(other);
  EXPECT_NE(why.find("1 calls in set-up, 2 admitted ahead and 1 work items waiting reached 4"), std::string::npos) << why;
  // The promised set-ups come while work waits: each takes its promise and its place.
  SAdmission::STicket promised1 = door.AdmitCall(30, 3, why, true), promised2 = door.AdmitCall(30, 3, why, true);
  EXPECT_TRUE(promised1);
  EXPECT_TRUE(promised2);
  EXPECT_EQ(door.InSetup(), 3);
  EXPECT_EQ(door.Promised(30), 0);
  EXPECT_FALSE(door.AdmitCall(30, 1, why, true)) << "no promise left: the limit holds";
  // Requests judged one after the other each take their promise only while the door is open: the
  // last place goes to the first of them.
  EXPECT_TRUE(door.PromiseIfOpen(30, 0));
  EXPECT_FALSE(door.PromiseIfOpen(30, 0)) << "three in set-up and one promised fill the four";
  EXPECT_EQ(door.Promised(30), 1);
  // A promise whose set-up never comes lapses; one given back goes at once.
  first.Done();
  promised1.Done();
  promised2.Done();
  EXPECT_TRUE(door.PromiseIfOpen(100, 0));
  EXPECT_TRUE(door.PromiseIfOpen(100, 0));
  door.Withdraw();
  EXPECT_EQ(door.Promised(100), 2) << "the one of 30 and one of 100";
  EXPECT_EQ(door.Promised(100 + SAdmission::kPromiseMs - 1), 1);
  EXPECT_EQ(door.Promised(100 + SAdmission::kPromiseMs), 0);
  // While the server stops, a promise admits nothing.
  EXPECT_TRUE(door.PromiseIfOpen(5000, 0));
  door.SetClosed(true);
  EXPECT_FALSE(door.AdmitCall(5000, 0, why, true));
}

// One source's calls in set-up and admissions ahead together stop at its share (a quarter of the
// limit) while another's still get in; a promise taken by a set-up is its own source's first, and
// what a source gives back or lets lapse is free for it again.
TEST(Admission, OneSourceHoldsNoMoreThanItsShareOfThePlaces) {
  SAdmission door(Cap(40));
  const SAdmission::SKey flood = SAdmission::HostKey(0x0100007f), other = SAdmission::HostKey(0x0200007f);
  std::string why;
  ASSERT_EQ(door.Share(), 10);
  std::vector<SAdmission::STicket> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(door.AdmitCall(0, 0, why, false, flood));
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(door.PromiseIfOpen(0, 0, flood)) << i;
  EXPECT_EQ(door.Held(flood), 10);
  EXPECT_FALSE(door.PromiseIfOpen(0, 0, flood));
  EXPECT_FALSE(door.WouldAdmitCall(0, 0, 0, flood));
  EXPECT_FALSE(door.AdmitCall(0, 0, why, false, flood));
  EXPECT_NE(why.find("its source holds 10 of the 40 places"), std::string::npos) << why;
  EXPECT_TRUE(door.WouldAdmitCall(0, 0, 0, other)) << "30 places are left for everyone else";
  EXPECT_TRUE(door.PromiseIfOpen(0, 0, other));
  EXPECT_TRUE(door.AdmitCall(0, 0, why, false)) << "a call of nobody in particular";

  // The other source's Setup takes its own promise, not one of the flood's.
  SAdmission::STicket promised = door.AdmitCall(10, 0, why, true, other);
  ASSERT_TRUE(promised);
  EXPECT_EQ(door.Held(other), 1);
  EXPECT_EQ(door.Held(flood), 10);
  EXPECT_EQ(door.Promised(10), 6);
  // Given back, ended or lapsed, the flood's places are its own again.
  door.Withdraw(flood);
  EXPECT_EQ(door.Held(flood), 9);
  EXPECT_TRUE(door.PromiseIfOpen(10, 0, flood));
  calls.clear();
  EXPECT_EQ(door.Held(flood), 6);
  EXPECT_EQ(door.Promised(SAdmission::kPromiseMs + 10), 0);
  EXPECT_EQ(door.Held(flood), 0);
  promised.Done();
  EXPECT_EQ(door.Held(other), 0);
  EXPECT_EQ(door.InSetup(), 0);
  // The share never falls below kMinShare, however small the limit.
  SAdmission small(Cap(8));
  for (int i = 0; i < SAdmission::kMinShare; ++i) EXPECT_TRUE(small.PromiseIfOpen(0, 0, flood)) << i;
  EXPECT_FALSE(small.PromiseIfOpen(0, 0, flood));
}

TEST(Admission, AnIdleSpellRestoresTheLimitStepByStepAndASmallCapIsItsOwnFloor) {
  SAdmission door(Cap(100));
  std::string why;
  int64_t now = Waits(door, 0, 30, 500);
  ASSERT_EQ(door.Limit(), SAdmission::kFloor);
  // An hour without work: the next interval counts once, not 36,000 times.
  now += 3600 * 1000;
  EXPECT_TRUE(door.AdmitCall(now, 0, why));
  EXPECT_EQ(door.Limit(), SAdmission::kFloor + SAdmission::kFloor / 8);

  SAdmission small(Cap(2));
  Waits(small, 0, 10, 500);
  EXPECT_EQ(small.Limit(), 2);
  SAdmission::STicket a = small.AdmitCall(0, 0, why), b = small.AdmitCall(0, 0, why), c = small.AdmitCall(0, 0, why);
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_FALSE(c);
}

TEST(Admission, BusyScriptEnginesAStopAndAnOpenDoor) {
  std::string why;
  SAdmission door(Cap(10));
  door.SetEngines(8, 8);
  EXPECT_FALSE(door.AdmitCall(0, 0, why));
  EXPECT_NE(why.find("script engines"), std::string::npos) << why;
  EXPECT_TRUE(door.AdmitRegistration(0, 0, why)) << "a registration runs no script";
  door.SetEngines(7, 8);
  EXPECT_TRUE(door.AdmitCall(0, 0, why));

  door.SetClosed(true);
  EXPECT_FALSE(door.AdmitCall(0, 0, why));
  EXPECT_EQ(why, "the server is stopping");
  EXPECT_FALSE(door.AdmitRegistration(0, 0, why));
  door.SetClosed(false);
  EXPECT_TRUE(door.AdmitRegistration(0, 0, why));

  // No cap: nothing is counted against a limit.
  SAdmission open(Cap(0));
  std::vector<SAdmission::STicket> tickets;
  for (int i = 0; i < 50; ++i) tickets.push_back(open.AdmitCall(i, 1000, why));
  for (const auto& t : tickets) EXPECT_TRUE(t);
}

}  // namespace
