// Transfer between two calls of one user: the second call's party moves into the first call, the
// second call ends, both parties are asked for new media and joined with the call's codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>

#include "CallFixture.h"
#include "Gatekeeper/Bandwidth.h"
#include "PBXControl/Events.h"
#include "velklib/ThreadPool.h"

using namespace PBXCtl;
using PbxTest::LoggingCall;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment);

constexpr int kConnected = 35, kTransferWaitMediaInfos = 51, kTransferWaitMediaInfoB = 53;

// alice's two calls, to bob and to carol; each test ends what is left and checks the books.
class TwoCallsTest : public PbxTest::CallFixture {
protected:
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

  LoggingCall* toBob = nullptr;
  LoggingCall* toCarol = nullptr;
  LoggingCall* bob = nullptr;
  LoggingCall* carol = nullptr;
};

// alice (user 1) has called bob and carol, two trunk destinations, who both answered.
class TransferTest : public TwoCallsTest {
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
  PbxTest::CountingDevice* bobGw = nullptr;
  PbxTest::CountingDevice* carolGw = nullptr;
};

// The media each party answers the transfer's request with: its own address, G.711 mu-law.
VkTCL::SMediaChannelInfoList MediaAt(unsigned char host, unsigned short port) {
  VkTCL::SMediaChannelInfoList list;
  list.Add(VkTCL::SMediaChannelInfo(Tools::SIpAddress(10, 0, 0, host, port), port + 1, VkTCL::CodecTypes::G711u));
  return list;
}

TEST_F(TransferTest, AttendedTransferJoinsTheTwoPartiesAndEndsTheSecondCall) {
  bob->media = MediaAt(2, 4000);
  carol->media = MediaAt(3, 5000);
  ASSERT_EQ(toBob->Transfer(toCarol), 0);
  PbxTest::runUntilIdle();
  EXPECT_EQ(endpoint->HubCount(), 1u) << capture.Text();
  EXPECT_TRUE(Has(toBob->log, "SignalDisconnect 9")) << capture.Text();
  EXPECT_TRUE(Has(toCarol->log, "SignalDisconnect 9"));
  EXPECT_TRUE(Has(bob->log, "SignalMediaInfoReq"));
  EXPECT_TRUE(Has(carol->log, "SignalMediaInfoReq"));
  // Each is connected with the other's media: the one channel of the call's codec.
  ASSERT_TRUE(Has(bob->log, "SignalConnect")) << capture.Text();
  ASSERT_TRUE(Has(carol->log, "SignalConnect"));
  EXPECT_EQ(bob->connectedWith.Compare(carol->media[0]), 0) << bob->connectedWith;
  EXPECT_EQ(carol->connectedWith.Compare(bob->media[0]), 0) << carol->connectedWith;
  EXPECT_EQ(StateOf(bob), kConnected);
  EXPECT_EQ(StateOf(carol), kConnected);
  // bob and carol are now the two legs of one hub: one hanging up ends the other.
  bob->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  EXPECT_TRUE(std::any_of(carol->log.begin(), carol->log.end(),
                          [](const std::string& l) { return l.rfind("SignalDisconnect", 0) == 0; }))
      << capture.Text();

  // The records: alice's two calls, closed as transferred, and the transfer record of the joined call
  // bob to carol, made by alice, pointing to both.
  std::map<std::string, PbxTest::PbxBackends::CdrRow> byId;
  for (auto& row : Cdrs()) byId[row["CallId"]] = row;
  ASSERT_EQ(byId.size(), 3u) << capture.Text();
  ASSERT_EQ(byId.count("3"), 1u);
  for (const char* joined : {"1", "2"}) {
    SCOPED_TRACE(joined);
    EXPECT_EQ(byId[joined]["DisconnectReason"], "CallTransferred");
    EXPECT_EQ(byId[joined]["TransferredToCallId"], "3");
    EXPECT_FALSE(byId[joined]["TransferDate"].empty());
  }
  PbxTest::PbxBackends::CdrRow& transfer = byId["3"];
  EXPECT_EQ(transfer["TransferredCallId1"], "1");
  EXPECT_EQ(transfer["TransferredCallId2"], "2");
  EXPECT_EQ(transfer["TransferredByName"], "alice");
  // alice made both calls: the transfer record runs from the first call's destination (bob's trunk)
  // to the second's (carol's trunk, dialled as 0892).
  EXPECT_EQ(transfer["OriginationDevice"], "provider");
  EXPECT_EQ(transfer["DestinationDevice"], "provider2");
  EXPECT_EQ(transfer["CalledNumber"], "0892");
  EXPECT_EQ(transfer["DisconnectReason"], "CallDisconnected") << capture.Text();
  // How the record was made, as the traces tell it: the records themselves, one a line.
  for (const char* line : {"(TransferrerId 1,num , no) Current CDRs: \n\"1\",", "() EntityAId 1, EntityBId 2",
                           "()C  OrigID1 1, DestID1 1", "() OrigID1 1, CalledID1 0, DestID1 1",
                           "() OrigID2 1, CalledID2 0, DestID2 2", "() match orig B to transferrer",
                           "() done, current CDRs: \n\"1\","})
    EXPECT_TRUE(capture.Contains(line)) << line;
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

// The codec of the joined call: G.711 when both sides have either variant, else the compressed
// codec, else T.38; with none in common the transferring call ends.
struct CodecCase {
  const char* name;
  VkTCL::SMediaChannelInfoList bob, carol;
  const char* trace;
  bool joined;
};

VkTCL::SMediaChannelInfoList ALawOnly() {
  VkTCL::SMediaChannelInfoList list;
  list.Add(VkTCL::SMediaChannelInfo(Tools::SIpAddress(), 0, VkTCL::CodecTypes::G711a));
  return list;
}

class TransferCodecTest : public TransferTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(TransferCodecTest, TransferChoosesTheCodecBothPartiesSupport) {
  const CodecCase& c = GetParam();
  bobGw->media = c.bob;
  carolGw->media = c.carol;
  ASSERT_EQ(toBob->Transfer(toCarol), 0);
  PbxTest::runUntilIdle();
  EXPECT_TRUE(capture.Contains(c.trace)) << capture.Text();
  if (c.joined) {
    EXPECT_EQ(StateOf(bob), kConnected) << capture.Text();
    auto* hub = dynamic_cast<SPBXCallHub*>(bob->GetTclCall()->GetCallHub());
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(hub->hubMediaInfo.codec, VkTCL::CodecTypes::G711u);
  } else {
    // Only the call of the transfer ends; carol's call is left as it was.
    EXPECT_TRUE(std::any_of(bob->log.begin(), bob->log.end(),
                            [](const std::string& l) { return l.rfind("SignalDisconnect", 0) == 0; }))
        << capture.Text();
    EXPECT_EQ(endpoint->HubCount(), 1u);
    EXPECT_FALSE(Has(carol->log, "SignalMediaInfoReq"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, TransferCodecTest,
    ::testing::Values(CodecCase{"MuLawAndCompressedAgainstALaw", VkTCL::SMediaChannelInfoList(true, true, false), ALawOnly(),
                                "() use G.711 for transfer", true},
                      CodecCase{"CompressedAgainstT38", VkTCL::SMediaChannelInfoList(false, true, false),
                                VkTCL::SMediaChannelInfoList(false, false, true),
                                "() found NOT matching codec -> fail transfer and disconnect call!", false}),
    [](const ::testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.name); });

// carol hung up before alice's transfer ran: her call is gone, the transfer is discarded and
// alice's call with bob is ended.
TEST_F(TransferTest, TransferToACallThatEndedMeanwhileIsDiscarded) {
  carol->Disconnect(VkTCL::ResultCallDisconnected);
  toBob->Transfer(toCarol);
  PbxTest::runUntilIdle();
  EXPECT_TRUE(capture.Contains("discard transfer!")) << capture.Text();
  EXPECT_EQ(endpoint->HubCount(), 0u);
  EXPECT_FALSE(Has(bob->log, "SignalMediaInfoReq"));
  EXPECT_TRUE(std::any_of(bob->log.begin(), bob->log.end(),
                          [](const std::string& l) { return l.rfind("SignalDisconnect", 0) == 0; }));
}

// alice transfers each call to the other at the same moment: both Transfer events are queued before
// either call's events run. The first to run joins bob and carol (its call survives, the other ends);
// the opposite one belongs to a call that is gone and changes nothing.
TEST_F(TransferTest, OppositeTransfersAtOnceJoinThePartiesOnce) {
  ASSERT_EQ(toBob->Transfer(toCarol), 0);
  const int opposite = toCarol->Transfer(toBob);
  PbxTest::runUntilIdle();
  EXPECT_EQ(opposite, 0);
  EXPECT_EQ(endpoint->HubCount(), 1u) << capture.Text();
  EXPECT_EQ(Count(toBob->log, "SignalDisconnect 9"), 1) << capture.Text();
  EXPECT_EQ(Count(toCarol->log, "SignalDisconnect 9"), 1);
  EXPECT_EQ(Count(bob->log, "SignalConnect"), 1) << capture.Text();
  EXPECT_EQ(Count(carol->log, "SignalConnect"), 1);
  EXPECT_EQ(StateOf(bob), kConnected);
  EXPECT_EQ(bob->GetTclCall()->GetCallHub(), carol->GetTclCall()->GetCallHub()) << "one call of the two";
  EXPECT_FALSE(capture.Contains("discard transfer!")) << capture.Text();
  // The hub that took the first transfer went on; nothing of the second ran.
  EXPECT_EQ(capture.Count("--Transfer--> start processing"), 1u) << capture.Text();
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

// A transfer while the second call is still ringing (blind transfer), asked on either call: bob, moved
// in, becomes the caller of carol, whom nothing may connect or ask for media before she answers; then
// both are asked for their media and joined with each other's.
struct SBlindCase {
  bool carolOnTrunk;
  bool askedOnRingingCall;  // else on the call with bob
};
std::ostream& operator<<(std::ostream& out, const SBlindCase& c) {
  return out << (c.carolOnTrunk ? "trunk" : "phone") << (c.askedOnRingingCall ? "/ringing" : "/connected");
}

class BlindTransferTest : public TwoCallsTest, public ::testing::WithParamInterface<SBlindCase> {
protected:
  void Run(bool carolOnTrunk, bool askedOnRingingCall) {
    PBXCtl::SPBXBwLtdCont::AllocateSingleton();
    alice = Phone(1);
    PbxTest::CountingDevice* bobPhone = Phone(2);
    PbxTest::CountingDevice* carolDevice = carolOnTrunk ? Gateway(1) : Phone(3);
    // The users are reached as one-member groups, whose calls ring the phone without a routing script.
    auto direct = [&](PbxTest::CountingDevice* device, const wchar_t* number, int group) {
      PbxTest::FakeGatekeeper::Route route{VkTCL::ResolveResults::Success, device, number};
      if (device->entityType_ == VkTCL::EntityTypes::Client) {
        route = {VkTCL::ResolveResults::SuccessGroup, nullptr, number};
        route.members = {device};
        route.groupId = group;
        route.ringAll = true;
      }
      h.gk.routes[number] = route;
    };
    direct(bobPhone, L"201", 7);
    direct(carolDevice, L"202", 8);
    h.phones.armOutgoing = [](LoggingCall& leg) { leg.answerAfterMs = 100; };
    toBob = Call(alice, L"201");
    PbxTest::advance(100);
    ASSERT_EQ(h.phones.outgoing.size(), 1u) << capture.Text();
    bob = h.phones.outgoing.back();
    h.phones.armOutgoing = [](LoggingCall& leg) { leg.ringAfterMs = 100; };
    toCarol = Call(alice, L"202");
    PbxTest::advance(100);
    carol = h.phones.outgoing.back();
    ASSERT_EQ(carol->rang, 1);
    bob->log.clear();
    carol->log.clear();
    for (auto [leg, host] : {std::pair{bob, 2}, std::pair{carol, 3}}) {
      leg->answerMediaInfoReq = true;
      leg->media = MediaAt(static_cast<unsigned char>(host), static_cast<unsigned short>(1000 * host));
    }
    ASSERT_EQ(askedOnRingingCall ? toCarol->Transfer(toBob) : toBob->Transfer(toCarol), 0);
    PbxTest::runUntilIdle();
  }
};

TEST_P(BlindTransferTest, TheRingingPartyIsJoinedWhenItAnswers) {
  Run(GetParam().carolOnTrunk, GetParam().askedOnRingingCall);
  EXPECT_EQ(endpoint->HubCount(), 1u) << capture.Text();
  EXPECT_TRUE(Has(toBob->log, "SignalDisconnect 9"));
  EXPECT_TRUE(Has(toCarol->log, "SignalDisconnect 9"));
  EXPECT_TRUE(Has(bob->log, "SignalMediaInfoReq")) << capture.Text();
  EXPECT_FALSE(Has(bob->log, "SignalConnect"));
  // Still ringing, carol is left alone.
  for (const char* order : {"SignalConnect", "SignalMediaInfoReq"}) EXPECT_FALSE(Has(carol->log, order)) << order;
  EXPECT_EQ(StateOf(bob), kTransferWaitMediaInfoB);

  carol->OnAnswer();
  PbxTest::runUntilIdle();
  EXPECT_TRUE(Has(carol->log, "SignalMediaInfoReq")) << capture.Text();
  ASSERT_TRUE(Has(bob->log, "SignalConnect")) << capture.Text();
  ASSERT_TRUE(Has(carol->log, "SignalConnect"));
  EXPECT_EQ(bob->connectedWith.Compare(carol->media[0]), 0) << bob->connectedWith;
  EXPECT_EQ(carol->connectedWith.Compare(bob->media[0]), 0) << carol->connectedWith;
  EXPECT_EQ(StateOf(carol), kConnected);
  EXPECT_FALSE(capture.Contains("unexpected event")) << capture.Text();
}

INSTANTIATE_TEST_SUITE_P(CarolOnPhoneOrTrunk, BlindTransferTest,
                         ::testing::Values(SBlindCase{false, true}, SBlindCase{true, true}, SBlindCase{false, false},
                                           SBlindCase{true, false}));

}  // namespace
