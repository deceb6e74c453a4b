// Status-indication registrations of a user's device: by user ids, by numbers, by a resource list,
// their deregistration and the counter of registered ids, and one-time registrations by address.
#include "GkFixture.h"
#include "VkTCL/StatusIndReqEntry.h"

namespace gktest {
namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new GkEnvironment);

constexpr int kAlice = 1, kBob = 2, kCarol = 3;
using Pairs = std::vector<VkTCL::SUserStatusPair>;

class StatusRegistrationTest : public GkTest {
protected:
  void SetUp() override {
    GkTest::SetUp();
    Tools::TraceSetModuleLevel(Tools::TraceInfo3, SGatekeeperImpl::TraceStatInd());
    ExecOther("UPDATE Users SET SIPAuthMode = 0;");
    // alice has a second number.
    ExecOther("INSERT INTO InternalNumbers (Number, UserID, Position) VALUES ('211', 1, 1);");
  }
  SDeviceImpl* LogOn(const wchar_t* sipUser, const char* ip) {
    SDeviceImpl* device = Register(DeviceType::SIPClient, ip);
    int type = 0, id = 0;
    EXPECT_EQ(device->RegisterSIP(sipUser, type, id), 0) << Trace();
    return device;
  }
  uint32_t Registered() {
    std::atomic<uint32_t>* counter = GlobalPerfCounter(24);
    return counter ? counter->load() : 0xDEAD;
  }
};

TEST_F(StatusRegistrationTest, IdsAreRegisteredAndAnsweredAsTheUserMaySeeThem) {
  StartGk();
  LogOn(L"alice", "10.0.0.1");
  SDeviceImpl* bob = LogOn(L"bob", "10.0.0.2");
  std::set<int> ids{kAlice, kCarol, 4};
  Pairs answer;
  EXPECT_EQ(gk->RegStatusIndReqForIDs(bob, &ids, &answer), 0);
  EXPECT_EQ(answer, (Pairs{{kAlice, 2}, {kCarol, 0}, {4, 0}})) << "bob sees alice only";
  EXPECT_EQ(bob->GetStatusIndications(), ids) << "all are registered";
  EXPECT_EQ(Registered(), 3u);

  std::set<int> again{kAlice, kBob};
  EXPECT_EQ(gk->DeRegStatIndReq(bob, &again), 0);
  EXPECT_EQ(Registered(), 1u) << "by the number of ids given, registered or not";
  EXPECT_EQ(bob->GetStatusIndications(), (std::set<int>{kCarol, 4}));
  std::set<int> none;
  EXPECT_EQ(gk->DeRegStatIndReq(bob, &none), 3);
  EXPECT_EQ(gk->DeRegStatIndReq(nullptr, &again), 3);
  EXPECT_EQ(Registered(), 1u);

  // Only a device logged on for a user registers.
  SDeviceImpl* bare = Register(DeviceType::SIPClient, "10.0.0.9");
  EXPECT_EQ(gk->RegStatusIndReqForIDs(bare, &ids, &answer), 3);
  EXPECT_EQ(bare->RegStatusIndReqForIDs(&ids, &answer), VkTCL::RegisterResult::InvalidArg);

  // A store failure is reported; the ids added before it stay registered.
  std::set<int> more{kBob, 7};
  cache->GetUsrID(kBob, false).Update(false);  // his relations are read again, and that fails
  FailNext("GetSignalSenders", 1);
  Pairs failed;
  EXPECT_EQ(gk->RegStatusIndReqForIDs(bob, &more, &failed), 1) << Trace();
  EXPECT_EQ(bob->GetStatusIndications().count(7), 1u);
}

TEST_F(StatusRegistrationTest, NumbersAnswerOnePairEach) {
  StartGk();
  LogOn(L"alice", "10.0.0.1");
  SDeviceImpl* bob = LogOn(L"bob", "10.0.0.2");
  std::vector<std::wstring> numbers{L"201", L"999", L"203"};
  Pairs answer;
  EXPECT_EQ(gk->RegStatusIndReqForNum(bob, &numbers, &answer), 0) << Trace();
  EXPECT_EQ(answer, (Pairs{{kAlice, 2}, {0, 0}, {kCarol, 0}}));
  EXPECT_NE(Trace().find("() unknown number 999"), std::string::npos);

  std::vector<std::wstring> both{L"201", L"211"};
  EXPECT_EQ(gk->RegStatusIndReqForNum(bob, &both, &answer), 0);
  EXPECT_EQ(answer, (Pairs{{kAlice, 2}, {kAlice, 2}})) << "two numbers of one user";

  SDeviceImpl* bare = Register(DeviceType::SIPClient, "10.0.0.9");
  EXPECT_EQ(gk->RegStatusIndReqForNum(bare, &numbers, &answer), 3);
  EXPECT_EQ(answer, (Pairs{{0, 0}, {0, 0}, {0, 0}})) << "filled before the refusal";
  FailNext("GetMatchingNumberOwners", 1);
  EXPECT_EQ(gk->RegStatusIndReqForNum(bob, &numbers, &answer), 1);
}

TEST_F(StatusRegistrationTest, AResourceListIsReResolvedWhereUserAndNumberDisagree) {
  StartGk();
  LogOn(L"alice", "10.0.0.1");
  SDeviceImpl* bob = LogOn(L"bob", "10.0.0.2");
  std::list<SStatusIndReqEntry> entries{
      {L"211", kAlice, 0},  // alice's own number: kept
      {L"201", kCarol, 0},  // carol does not own 201: resolved by number to alice
      {L"999", 0, 4},       // nobody's: keeps user id 0 and its status
      {L"203", 0, 0},       // carol's, whom bob may not see
  };
  EXPECT_EQ(gk->RegStatusIndReqRegCont(bob, &entries), 0) << Trace();
  std::vector<std::pair<int, int>> got;
  for (const SStatusIndReqEntry& e : entries) got.emplace_back(e.userId, e.status);
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{kAlice, 2}, {kAlice, 2}, {0, 4}, {kCarol, 0}}));
  EXPECT_NE(Trace().find("() number 201 needs to be resolved (given user does not have it)"), std::string::npos);
  EXPECT_EQ(Registered(), 2u) << "alice and carol";
  EXPECT_EQ(gk->RegStatusIndReqRegCont(Register(DeviceType::SIPClient, "10.0.0.9"), &entries), 3);
}

TEST_F(StatusRegistrationTest, OneTimeRegistrationsByAddress) {
  StartGk();
  VkTCL::SResolveAddressParams* probe = gk->CreateResolveAddrParams(0, nullptr, __FILE__, __LINE__);
  if (!probe) {
    SDeviceImpl* bob = LogOn(L"bob", "10.0.0.2");
    int user = -1;
    EXPECT_EQ(gk->RegTempStatusIndReq(bob, L"204", &user, 0), 1) << "no resolution in this build";
    GTEST_SKIP() << "address resolution is not part of this build";
  }
  VK_DECREF(probe);
  ExecOther("UPDATE Port SET SIPAuthMode = 0 WHERE PortID = 1;");
  SDeviceImpl* bob = LogOn(L"bob", "10.0.0.2");
  // dave has no device: the registration is for him all the same.
  int user = -1;
  EXPECT_EQ(gk->RegTempStatusIndReq(bob, L"204", &user, 0), 0) << Trace();
  EXPECT_EQ(user, 4);
  EXPECT_EQ(bob->GetTempStatusIndications().count(4), 1u);
  // An outside number resolves to the trunk: no user.
  SDeviceImpl* trunk = Register(DeviceType::SIPClient, "10.0.0.9");
  int type = 0, id = 0;
  ASSERT_EQ(trunk->RegisterSIP(L"tarvo-trunk", type, id), 0);
  user = -1;
  EXPECT_EQ(gk->RegTempStatusIndReq(bob, L"0301234567", &user, 0), 0) << Trace();
  EXPECT_EQ(user, 0);
}

}  // namespace
}  // namespace gktest
