// The registry's look-ups over the demo store's logins, and the gatekeeper's start-up group.
#include "GkFixture.h"
#include "seam/StartupSeam.h"

namespace gktest {
namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new GkEnvironment);

class RegistryTest : public GkTest {};

TEST_F(RegistryTest, AliasesAddressesAndEntitiesFindTheirDevices) {
  StartGk();
  int type = 0, id = 0;
  SDeviceImpl* carol = Register(DeviceType::H323Client, "10.0.0.3");
  ASSERT_EQ(carol->RegisterAlias(L"carol.h323", type, id), 0) << Trace();
  EXPECT_EQ(id, 3);
  SDeviceImpl* bob = Register(DeviceType::Phone, "10.0.0.3");
  ASSERT_EQ(bob->RegisterUserMAC(L"00-0B-82-12-34-56", id), 0) << Trace();
  EXPECT_EQ(id, 2);
  EXPECT_EQ(bob->GetLoginIdentity(), L"00-0B-82-12-34-56");

  VkTCL::SDeviceSet h323;
  EXPECT_EQ(gk->ResolveH323Alias(L"CAROL.H323", &h323, 0), 0);
  EXPECT_EQ(h323, VkTCL::SDeviceSet{carol});
  VkTCL::SDeviceSet others;
  EXPECT_EQ(gk->GetDevicesForAlias(L"CAROL.H323", &others, 0), 0);
  EXPECT_TRUE(others.empty()) << "H.323 kinds are left to the H.323 look-up";
  EXPECT_EQ(gk->GetDevicesForAlias(L"BOB", &others, 0), 0);
  EXPECT_EQ(others, VkTCL::SDeviceSet{bob}) << "bob's SIP user id is an alias of his phone";
  for (VkTCL::SDevice* d : h323) VK_DECREF(d);
  for (VkTCL::SDevice* d : others) VK_DECREF(d);

  VkTCL::SDevice* first = nullptr;
  EXPECT_TRUE(gk->IsDevWithIPLoggedIn(DeviceType::Phone, Tools::SIpAddress("10.0.0.3"), &first));
  EXPECT_EQ(first, bob);
  VK_DECREF(first);
  EXPECT_FALSE(gk->IsDevWithIPLoggedIn(DeviceType::Gateway, Tools::SIpAddress("10.0.0.3"), &first));

  VkTCL::SDeviceSet located;
  EXPECT_EQ(gk->GetDevicesForLocation(1, &located), 0);
  EXPECT_EQ(located.size(), 2u);
  for (VkTCL::SDevice* d : located) VK_DECREF(d);
  VkTCL::SDeviceSet none;
  EXPECT_EQ(gk->GetDevicesForUserId(4, &none, true, true), 1) << "dave has no device";
  EXPECT_EQ(gk->GetDevicesForUserId(0, &none, true, true), 3);

  // The same user again from the same address on a phone: the old phone is logged off.
  SDeviceImpl* again = Register(DeviceType::Phone, "10.0.0.3");
  ASSERT_EQ(again->RegisterUserMAC(L"00-0B-82-12-34-56", id), 0);
  EXPECT_FALSE(bob->IsRegistered());
  EXPECT_NE(Trace().find("already registered from the same ipaddress (10.0.0.3)"), std::string::npos);
}

TEST_F(RegistryTest, StoredLoginIdsAreResetAndFailedResetsRetriedAHundredTimes) {
  ExecOther("UPDATE Users SET LoginID = '{11111111-2222-3333-4444-555555555555}', SIPAuthMode = 0 WHERE UserID = 1;");
  StartGk();
  int type = 0, id = 0;
  SDeviceImpl* client = Register(DeviceType::SIPClient);
  ASSERT_EQ(client->RegisterSIP(L"11111111-2222-3333-4444-555555555555", type, id), 0) << Trace();
  EXPECT_EQ(id, 1);
  EXPECT_EQ(gk->GetLoginIdListSize(), 1u);

  FailNext("ResetLoginID", 1000);
  gk->RemAbandonedLoginIDs(Tools::STimeInterval(60000));
  EXPECT_EQ(gk->GetLoginIdListSize(), 0u);
  EXPECT_NE(Trace().find("() Exception, try again next time"), std::string::npos);
  int runs = 0;
  while (Trace().find("() gave up resetting expired login IDs, already tried 100 times.") == std::string::npos &&
         runs < 200) {
    gk->RemAbandonedLoginIDs(Tools::STimeInterval(60000));
    ++runs;
  }
  EXPECT_EQ(runs, 101) << "100 failed retries, then the list is dropped";
  FailNext("ResetLoginID", 0);
}

TEST_F(RegistryTest, LoggedInFollowsTheUsersLoginDeviceTypes) {
  ExecOther("UPDATE Users SET LoginDeviceType = 16 WHERE UserID = 1;");  // SIP clients only
  StartGk();
  int id = 0;
  SDeviceImpl* phone = Register(DeviceType::Phone, "10.0.0.1");
  ASSERT_EQ(phone->RegisterUserPIN(L"4711", L"4711", id), 0);
  EXPECT_FALSE(gk->IsUserLoggedIn(1, nullptr, false)) << "a phone does not count for this user";
  EXPECT_TRUE(gk->IsUserLoggedIn(1, nullptr, true));
  SDeviceImpl* conference = Register(DeviceType::Conference, "10.0.0.2");
  ASSERT_EQ(conference->RegisterUserPIN(L"4711", L"4711", id), 0);
  VkTCL::SDevice* first = nullptr;
  EXPECT_TRUE(gk->IsUserLoggedIn(1, &first, false)) << "a conference always counts";
  EXPECT_EQ(first, phone) << "the user's first device, not the one that counted";
  VK_DECREF(first);
  // bob keeps the default 1: the global setting (62) decides, and it counts phones.
  SDeviceImpl* bobs = Register(DeviceType::Phone, "10.0.0.3");
  ASSERT_EQ(bobs->RegisterUserPIN(L"4712", L"4712", id), 0);
  EXPECT_TRUE(gk->IsUserLoggedIn(2, nullptr, false));
}

TEST_F(RegistryTest, StartupGroupCreatesDescribesAndReleasesTheGatekeeper) {
  Start();
  ASSERT_TRUE(Srv::IsComponentPresent(Srv::SComponentGroup::Gatekeeper));
  Srv::SComponentHooks hooks = Srv::GetComponentHooks(Srv::SComponentGroup::Gatekeeper);
  Srv::SStartupContext context;
  ASSERT_EQ(hooks.create(context), S_OK);
  ASSERT_NE(GetGatekeeper(), nullptr);
  EXPECT_EQ(hooks.describe(), L"tarvo.local");
  hooks.enable(context);
  EXPECT_TRUE(GetGatekeeper()->LoginsEnabled(0));
  EXPECT_TRUE(GetGatekeeper()->CallsEnabled(0));
  hooks.stop(false);
  EXPECT_FALSE(GetGatekeeper()->LoginsEnabled(0));
  hooks.shutdown();
  hooks.release();
  EXPECT_EQ(GetGatekeeper(), nullptr);
}

}  // namespace
}  // namespace gktest
