// The test harness itself: the fake script server and the registry fakes behave as the call-flow
// tests rely on.
#include <gtest/gtest.h>

#include "FsmDoubles.h"
#include "PbxTestClock.h"
#include "ServiceFakes.h"

using namespace PBXCtl;
using PbxTest::HubDouble;
using PbxTest::ScriptedFsm;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment);

TEST(Harness, ScriptServerRecordsRequestsAndAnswers) {
  HubDouble hub;
  PbxTest::FakeScriptServer script;
  auto* fsm = new ScriptedFsm(&hub);
  fsm->Result(ActionId::ActionOnDial, 1);  // Idle --Dial--> Resolved: the script owns the call
  fsm->QueueEvent(new SPBXCtlDialEvt(nullptr), true);
  // The busy query answers the script synchronously, as the real action does.
  fsm->Script(ActionId::ActionOnScrIsUserBusy, [&](SPBXCtlEvt&) {
    SPBXCtlScriptIsBusyDoneEvt done(nullptr);
    done.result = VkTCL::ResultBusy;
    return script.ProcessFSM(done) ? 0 : 1;
  });
  script.Request(*fsm, new SPBXCtlScriptIsBusyReqEvt(nullptr));
  script.accept = false;
  script.Request(*fsm, new SPBXCtlScriptIsBusyReqEvt(nullptr));
  PbxTest::runUntilIdle();
  EXPECT_EQ(script.requests, (std::vector<int>{EvScrIsBusy, EvScrIsBusy}));
  ASSERT_EQ(script.fed.size(), 2u);
  EXPECT_EQ(script.fed[0].id, EvScrIsBusyDone);
  EXPECT_EQ(fsm->GetState(), 4);
  SPBXCtlDialEvt notScript(nullptr);
  EXPECT_FALSE(script.ProcessFSM(notScript));  // ids below 22 are refused
  fsm->Stop();
  EXPECT_EQ(PbxTest::EndCheck({&hub}), "hub 1234 not deleted\n");
}

TEST(Harness, RegistryFakesInstallAndReset) {
  {
    PbxTest::ServiceFakes fakes;
    auto& s = PBXServices();
    ASSERT_NE(s.holdMusic, nullptr);
    VkTCL::SMediaChannelInfo in, out;
    EXPECT_EQ(s.holdMusic->PlayHoldFile(0, nullptr, in, out, false), 0);
    s.holdMusic->StopHoldFile(nullptr);
    EXPECT_EQ(fakes.holdMusic.log, (std::vector<std::string>{"play 0", "stop"}));
    EXPECT_TRUE(fakes.holdMusic.listeners.empty());

    std::unique_ptr<SVoxMailItf> mail(s.mail->CreateVoxMail());
    mail->AddRecipient("a@example.org");
    EXPECT_TRUE(mail->Send());
    EXPECT_EQ(fakes.mail.sent.size(), 1u);
    fakes.mail.smtp = false;
    EXPECT_EQ(s.mail->CreateVoxMail(), nullptr);

    std::wstring path, mime;
    EXPECT_EQ(s.compressor->CompressFile(L"m.wav", L"", L"", L"", L"", 0, path, mime), 1);
    EXPECT_EQ(s.compressor->CompressFile(L"m.wav", L"", L"", L"", L"", 3, path, mime), 0);
    EXPECT_EQ(path, L"m.wav.mp3");
    EXPECT_EQ(s.alertTone->DefaultAlertToneFile(), L"alert.wav");
  }
  EXPECT_EQ(PBXServices().holdMusic, nullptr);
  EXPECT_EQ(PBXServices().mail, nullptr);
}

}  // namespace

#include "FakeGatekeeper.h"
#include "TclFakes.h"

namespace {

TEST(Harness, GatekeeperResolvesFromItsTableIntoTheRealBlock) {
  PbxTest::FakeGatekeeper gk;
  auto* phone = new TclTest::FakeDevice(VkTCL::DeviceType::SIPClient);
  VK_INCREF(phone);
  gk.routes[L"100"] = {VkTCL::ResolveResults::Success, phone, L"100"};
  gk.routes[L"200"] = {VkTCL::ResolveResults::UserUnregistered, nullptr, L""};

  VkTCL::SResolveAddressParams* params = gk.CreateResolveAddrParams(7, nullptr, __FILE__, __LINE__);
  params->SetCalledAddress(VkTCL::SAddressParams(L"100", true));
  EXPECT_EQ(gk.ResolveAddress(params, nullptr), VkTCL::ResolveResults::Success);
  ASSERT_EQ(params->GetRslvdDevs().size(), 1u);
  EXPECT_EQ(params->GetRslvdDevs()[0].GetDevice(), phone);
  VkTCL::SResolveAddressParams* copy = gk.CreateResolveAddrParams(7, params, __FILE__, __LINE__);
  EXPECT_EQ(copy->GetRslvdDevs().size(), 1u);
  copy->SetCalledAddress(VkTCL::SAddressParams(L"200", true));
  EXPECT_EQ(gk.ResolveAddress(copy, nullptr), VkTCL::ResolveResults::UserUnregistered);
  copy->SetCalledAddress(VkTCL::SAddressParams(L"999", true));
  EXPECT_EQ(gk.ResolveAddress(copy, nullptr), VkTCL::ResolveResults::NoResolution);
  VK_DECREF(copy);
  VK_DECREF(params);

  auto* leg = reinterpret_cast<VkTCL::STclCall*>(0x10);  // the books only compare leg pointers
  gk.SetActiveCallForUserId(5, leg, phone, true, false, 0);
  EXPECT_TRUE(gk.HasUserIdActiveCalls(5, nullptr, 0));
  gk.RemoveActiveCallForUserId(5, leg, phone, false, 0);
  EXPECT_FALSE(gk.HasUserIdActiveCalls(5, nullptr, 0));
  EXPECT_TRUE(gk.activeCalls.empty());
  VK_DECREF(phone);
}

}  // namespace

#include "FakeLegs.h"

namespace {

TEST(Harness, LegsLogTheirSignalsAndRingOnVirtualTime) {
  auto* device = new TclTest::FakeDevice();
  VK_INCREF(device);
  auto* call = new PbxTest::LoggingCall(device);
  VK_INCREF(call);
  call->ringAfterMs = 100;
  call->answerAfterMs = 300;
  call->answerMediaInfoReq = true;
  call->confirmLateDisconnect = true;
  VkTCL::SMediaChannelInfoList media(true, false, false);
  call->StartCall(1, VkTCL::CallType{}, &media);
  call->SignalMediaInfoReq(nullptr);
  VkTCL::SAddressParams digits(L"5", false);
  call->SignalDial(&digits);
  PbxTest::advance(99);
  EXPECT_EQ(call->rang, 0);
  PbxTest::advance(1);
  EXPECT_EQ(call->rang, 1);
  EXPECT_EQ(call->answered, 0);
  PbxTest::advance(200);
  EXPECT_EQ(call->answered, 1);
  call->SignalDisconnect(VkTCL::ResultCallDisconnected, true, 0);
  EXPECT_EQ(call->log, (std::vector<std::string>{"StartCall", "SignalMediaInfoReq", "SignalDial 5",
                                                  "SignalDisconnect 20 late"}));
  VK_DECREF(call);
  VK_DECREF(device);
}

}  // namespace
