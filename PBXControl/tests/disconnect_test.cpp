// The teardown of a trunk call as a table: who hangs up, with which result and whether late, in
// which phase; what the call does next, what the caller hears and which result the record keeps.
#include <gtest/gtest.h>

#include <functional>

#include "CallFixture.h"

using namespace PBXCtl;
using PbxTest::LoggingCall;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment);

const std::wstring kExternal = L"0891234567";

class DisconnectTest : public PbxTest::CallFixture {};

TEST_F(DisconnectTest, TrunkLegHangsUp) {
  struct Case {
    const char* name;
    bool ringFirst;
    std::function<void(LoggingCall& gateway, SPBXCall& gatewayLeg)> act;
    int state;                // after the gateway's disconnect
    size_t placed;            // outgoing legs placed by then
    const char* callerHears;  // the caller's last signal, "" for none
    const char* reason;       // in the record, once the call has ended
  };
  const Case cases[] = {
      {"a notification leg's disconnect is absorbed", true,
       [](LoggingCall& gw, SPBXCall& leg) {
         leg.callType = VkTCL::CallTypes::Notification;
         gw.Disconnect(VkTCL::ResultCallDisconnected);
         PbxTest::runUntilIdle();
         leg.callType = VkTCL::CallTypes::Normal;
       },
       28, 1, "SignalAlerting", "OriginatorDisconnected"},
      {"an unreachable trunk is retried on the next routing entry", false,
       [](LoggingCall& gw, SPBXCall&) { gw.Disconnect(VkTCL::ResultUnreachable); }, 12, 2, "",
       "OriginatorDisconnected"},
      {"a busy trunk is not retried", false, [](LoggingCall& gw, SPBXCall&) { gw.Disconnect(VkTCL::ResultBusy); },
       kStateDisconnected, 1, "SignalDisconnect 2", "Busy"},
      {"busy stays the result when the caller hangs up later", true,
       [](LoggingCall& gw, SPBXCall&) { gw.Disconnect(VkTCL::ResultBusy, true); }, 58, 1, "SignalDisconnect 2 late",
       "Busy"},
      {"a caller that cannot release late is disconnected at once", true,
       [](LoggingCall& gw, SPBXCall&) { gw.Disconnect(VkTCL::ResultBusy, true); }, kStateDisconnected, 1,
       "SignalDisconnect 2", "Busy"},
      {"a failure gives way to the caller's hang-up", true,
       [](LoggingCall& gw, SPBXCall&) { gw.Disconnect(VkTCL::ResultFailure, true); }, 58, 1, "SignalDisconnect 1 late",
       "OriginatorDisconnected"},
  };
  PbxTest::CountingDevice* alice = Phone(1);
  PbxTest::CountingDevice* gateway = Gateway(1);
  PbxTest::CountingDevice* second = Gateway(2);
  PbxTest::FakeGatekeeper::Route route(VkTCL::ResolveResults::Success, gateway, kExternal);
  route.retryDevice = second;
  h.gk.routes[kExternal] = route;
  h.phones.armOutgoing = [](LoggingCall& leg) {
    leg.ringAfterMs = 10;
    leg.confirmLateDisconnect = true;
  };
  size_t rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.phones.outgoing.clear();
    capture.Clear();
    LoggingCall* a = h.phones.PlaceCall(alice);
    a->refuseLateDisconnect = std::string(c.name).find("cannot release late") != std::string::npos;
    a->MediaInfo(0, &a->media, false);
    Dial(a, kExternal);
    if (c.ringFirst) PbxTest::advance(10);
    ASSERT_EQ(h.phones.outgoing.size(), 1u);
    LoggingCall* gw = h.phones.outgoing[0];
    auto* leg = dynamic_cast<SPBXCall*>(gw->GetTclCall());
    ASSERT_NE(leg, nullptr);
    const int timers = Hub()->GetFSM()->RunningTimers();
    c.act(*gw, *leg);
    PbxTest::runUntilIdle();
    EXPECT_EQ(State(), c.state);
    EXPECT_EQ(h.phones.outgoing.size(), c.placed);
    EXPECT_EQ(a->log.empty() ? "" : a->log.back(), c.callerHears);
    if (c.placed == 2) {
      EXPECT_TRUE(capture.Contains("() 4th: call attempt on trunk failed -> retry with next matching routing entry"));
      EXPECT_TRUE(Hub()->GetFSM()->RunningTimers() & TimerConnectTo);  // restarted for the new leg
    }
    if (c.state == 28) {
      EXPECT_TRUE(capture.Contains("ignore disconnect from 'CallNotification' call!"));
      EXPECT_EQ(Hub()->GetFSM()->RunningTimers(), timers);
      EXPECT_EQ(Hub()->GetNumCalls(), 2u);
    }
    if (State() != kStateDisconnected) a->Disconnect(VkTCL::ResultCallDisconnected);
    PbxTest::runUntilIdle();
    EXPECT_EQ(State(), kStateDisconnected);
    auto cdrs = Cdrs();
    ASSERT_EQ(cdrs.size(), ++rows);
    EXPECT_EQ(cdrs.back()["DisconnectReason"], c.reason);
    EXPECT_EQ(h.EndReport(), "");
  }
}

}  // namespace
