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
