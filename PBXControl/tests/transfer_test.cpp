// Transfer between two calls of one user: the second call's party moves into the first call, the
// second call ends, both parties are asked for new media and joined with the call's codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "CallFixture.h"
#include "Gatekeeper/Bandwidth.h"
#include "PBXControl/Events.h"

using namespace PBXCtl;
using PbxTest::LoggingCall;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment);

constexpr int kConnected = 35, kTransferWaitMediaInfos = 51;

// alice (user 1) has called bob and carol, two trunk destinations, who both answered.
class TransferTest : public PbxTest::CallFixture {
protected:
  void SetUp() override {
    CallFixture::SetUp();
    PBXCtl::SPBXBwLtdCont::AllocateSingleton();
    alice = Phone(1);
    bobGw = Gateway(1);
    carolGw = Gateway(2);
    h.gk.routes[L"0891"] = {VkTCL::ResolveResults::Success, bobGw, L"0891"};
    h.gk.routes[L"0892"] = {VkTCL::ResolveResults::Success, carolGw, L"0892"};
    h.phones.armOutgoing = [](LoggingCall& leg) {
      leg.answerAfterMs = 100;
      leg.answerMediaInfoReq = true;
    };
    toBob = Call(alice, L"0891");
    PbxTest::advance(100);
    bob = h.phones.outgoing.back();
    toCarol = Call(alice, L"0892");
    PbxTest::advance(100);
    carol = h.phones.outgoing.back();
    ASSERT_NE(bob, carol);
    ASSERT_EQ(endpoint->HubCount(), 2u) << capture.Text();
    bob->log.clear();  // only what the transfer does counts
    carol->log.clear();
  }
  void TearDown() override {
    for (LoggingCall* leg : {toBob, toCarol, bob, carol})
      if (leg && endpoint->HubCount() > 0) {
        leg->Disconnect(VkTCL::ResultCallDisconnected);
        PbxTest::runUntilIdle();
      }
    PbxTest::runUntilIdle();
    EXPECT_EQ(endpoint->HubCount(), 0u);
    EXPECT_EQ(h.EndReport(), "") << capture.Text();
    CallFixture::TearDown();
  }
  // The state of the hub that holds `leg`.
  int StateOf(LoggingCall* leg) {
    auto* hub = leg && leg->GetTclCall() ? dynamic_cast<SPBXCallHub*>(leg->GetTclCall()->GetCallHub()) : nullptr;
    return hub && hub->GetFSM() ? hub->GetFSM()->GetState() : kStateDisconnected;
  }

  PbxTest::CountingDevice* bobGw = nullptr;
  PbxTest::CountingDevice* carolGw = nullptr;
  LoggingCall* toBob = nullptr;
  LoggingCall* toCarol = nullptr;
  LoggingCall* bob = nullptr;
  LoggingCall* carol = nullptr;
};

TEST_F(TransferTest, AttendedTransferJoinsTheTwoPartiesAndEndsTheSecondCall) {
  ASSERT_EQ(toBob->Transfer(toCarol), 0);
  PbxTest::runUntilIdle();
  EXPECT_EQ(endpoint->HubCount(), 1u) << capture.Text();
  EXPECT_TRUE(Has(toBob->log, "SignalDisconnect 9")) << capture.Text();
  EXPECT_TRUE(Has(toCarol->log, "SignalDisconnect 9"));
  EXPECT_TRUE(Has(bob->log, "SignalMediaInfoReq"));
  EXPECT_TRUE(Has(carol->log, "SignalMediaInfoReq"));
  EXPECT_TRUE(Has(bob->log, "SignalConnect")) << capture.Text();
  EXPECT_TRUE(Has(carol->log, "SignalConnect"));
  EXPECT_EQ(StateOf(bob), kConnected);
  EXPECT_EQ(StateOf(carol), kConnected);
  // bob and carol are now the two legs of one hub: one hanging up ends the other.
  bob->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  EXPECT_TRUE(std::any_of(carol->log.begin(), carol->log.end(),
                          [](const std::string& l) { return l.rfind("SignalDisconnect", 0) == 0; }))
      << capture.Text();
}

TEST_F(TransferTest, PartiesThatDoNotAnswerTheMediaRequestLeaveTheCallWaiting) {
  bob->answerMediaInfoReq = carol->answerMediaInfoReq = false;
  ASSERT_EQ(toBob->Transfer(toCarol), 0);
  PbxTest::runUntilIdle();
  EXPECT_EQ(StateOf(bob), kTransferWaitMediaInfos) << capture.Text();
  EXPECT_FALSE(Has(bob->log, "SignalConnect"));
  // A party holding while the transfer waits is refused; the transfer goes on waiting.
  bob->Hold(0);
  PbxTest::runUntilIdle();
  EXPECT_TRUE(Has(bob->log, "SignalHoldAck 1")) << capture.Text();
  EXPECT_EQ(StateOf(bob), kTransferWaitMediaInfos);
  EXPECT_TRUE(h.services.holdMusic.log.empty());
}

TEST_F(TransferTest, TransferGivesUpWhenTheOtherCallStaysLocked) {
  // Another thread holds the second call (as an opposite transfer would): the transfer must not
  // wait for ever.
  auto* other = dynamic_cast<SPBXCallHub*>(toCarol->GetTclCall()->GetCallHub());
  ASSERT_NE(other, nullptr);
  std::mutex m;
  std::condition_variable cv;
  bool locked = false, release = false;
  std::thread holder([&] {
    Tools::SRefMutexLock lock(*other, __FILE__, __LINE__);
    std::unique_lock<std::mutex> l(m);
    locked = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return locked; });
  }
  toBob->Transfer(toCarol);
  PbxTest::runUntilIdle();
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  holder.join();
  PbxTest::runUntilIdle();
  EXPECT_NE(capture.Text().find("() could NOT get other call hub mutex -> discard transfer!"), std::string::npos);
  EXPECT_FALSE(Has(carol->log, "SignalMediaInfoReq"));
  // The call of the transfer ends; the other one is left as it was.
  EXPECT_EQ(endpoint->HubCount(), 1u) << capture.Text();
  EXPECT_FALSE(Has(carol->log, "SignalDisconnect 9"));
}

TEST_F(TransferTest, TransferOtherCallRefusesItsOwnHubAndBadArguments) {
  auto* hub = dynamic_cast<SPBXCallHub*>(toBob->GetTclCall()->GetCallHub());
  ASSERT_NE(hub, nullptr);
  VkTCL::STclCall* moved = nullptr;
  {
    Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
    EXPECT_EQ(hub->TransferOtherCall(hub, toBob->GetTclCall(), &moved), 1);
    EXPECT_EQ(hub->TransferOtherCall(hub, nullptr, &moved), 3);
    EXPECT_EQ(hub->TransferOtherCall(hub, toBob->GetTclCall(), nullptr), 3);
  }
  EXPECT_EQ(moved, nullptr);
  EXPECT_EQ(endpoint->HubCount(), 2u);
}

}  // namespace
