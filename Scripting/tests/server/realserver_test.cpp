// The script host under the real script server of a call (on the script server's fake call hub, with
// virtual time): a script that ignores the hang-up is ended after the shutdown time and its engine
// thread ends; a script with a syntax error does not start.
#include <gtest/gtest.h>

#include "ScriptFixture.h"
#include "ScriptingTestSupport.h"

namespace {

using namespace PBXCtl;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment);

class RealServer : public ::testing::Test {
protected:
  void SetUp() override {
    capture.Attach();
    Tools::TraceSetModuleLevel(Tools::TraceInfo3, Scripting::ScriptModule());
    Tools::TraceSetModuleLevel(Tools::TraceInfo3, Scripting::ScriptApiModule());
    ThreadTest::SetMachineNumber("Options", "MaxScriptShutdownTimeout", 1);
    SetScriptManager(world.manager.get());
    hub = std::make_unique<ScriptTest::FakeCallHub>();
    hub->orig = caller.leg;
  }
  void TearDown() override {
    hub.reset();
    SetScriptManager(nullptr);
    capture.Detach();
  }

  ThreadTest::TraceCapture capture;
  PbxTest::ServiceFakes services;
  PbxTest::Party caller;
  ScriptTest::ScriptWorld world;
  std::unique_ptr<ScriptTest::FakeCallHub> hub;
};

TEST_F(RealServer, AScriptThatIgnoresTheHangUpIsEndedAfterTheShutdownTime) {
  ScriptTest::EventLogCapture events;
  world.Put(L"callrouting.vbs", "' ScriptVersion: 1\nSub main\n  Do\n  Loop\nEnd Sub\n");
  ASSERT_EQ(hub->Start(1, L"alice"), 0);
  SPBXCtlScriptPeerTerminateEvt gone(caller.leg);
  gone.result = VkTCL::ResultCallDisconnected;
  EXPECT_TRUE(hub->ProcessFSM(gone));
  PbxTest::advance(999);
  EXPECT_FALSE(capture.Contains("script hung will will be terminated!"));
  PbxTest::advance(1);
  EXPECT_TRUE(capture.Contains("(alice) script hung will will be terminated!"));
  ASSERT_EQ(events.records.size(), 1u);
  EXPECT_EQ(events.records[0].eventId, 0x8102100Eu);
  EXPECT_TRUE(capture.WaitFor("() stopped script engine", 1, 20)) << "the engine thread ended";
  EXPECT_FALSE(capture.Contains("SetScriptError")) << "an ended script is no error";
}

TEST_F(RealServer, AScriptWithASyntaxErrorDoesNotStart) {
  world.Put(L"callrouting.vbs", "' ScriptVersion: 1\nSub main\n  If x Then\nEnd Sub\n");
  EXPECT_EQ(hub->Start(1, L"alice"), 1);
  EXPECT_FALSE(hub->HasHub());
  EXPECT_TRUE(capture.Contains("() script parsing failed:\nCode:   "));
  EXPECT_TRUE(capture.Contains("Source code:\n"));
  EXPECT_TRUE(capture.Contains("script host init failed, 1"));
  EXPECT_TRUE(capture.WaitFor("() stopped script engine", 1, 20));
}

}  // namespace
