// Logins over a store of our own: the PIN login that the store's shell sees, and a table of the
// login rules.
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "GkFixture.h"

namespace gktest {
namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new GkEnvironment);

using UserEntry = SConfigStore::STarvoServer::CMUserEntry;

std::string Shell(const std::string& database, const std::string& sql) {
  const std::string command = "sqlite3 '" + database + "' \"" + sql + "\"";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
  }
  return output;
}

struct LoginCase;

class LoginTest : public GkTest {
public:
  // Each case runs against a fresh store; the devices of a case are released by the fixture.
  void Run(const std::vector<LoginCase>& cases);
  using GkTest::ChangeUser;
  using GkTest::ExecOther;
  using GkTest::gk;
  using GkTest::Register;
};

TEST_F(LoginTest, PinLoginOfAliceIsAStoreRowWithSealedIdentityUntilTheDeviceGoes) {
  StartGk();
  SDeviceImpl* phone = Register(DeviceType::Phone);
  int userId = 0;
  ASSERT_EQ(phone->RegisterUserPIN(L"4711", L"4711", userId), 0) << Trace();
  EXPECT_EQ(userId, 1);
  EXPECT_TRUE(phone->IsRegistered());
  EXPECT_EQ(phone->GetEntityName(), L"alice");

  // Another program sees the table of current devices once the store's background writer has run.
  auto shellOnceWritten = [&](const std::string& sql, const std::string& unwanted) {
    std::string out = Shell(paths.database, sql);
    for (int i = 0; i < 200 && out == unwanted; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      out = Shell(paths.database, sql);
    }
    return out;
  };
  const std::string rows = shellOnceWritten("SELECT UserID, IPAddress, LoginIdentity FROM CurrentUserDevices", "");
  EXPECT_EQ(rows.substr(0, 11), "1|10.0.0.5|") << rows;
  EXPECT_EQ(rows.find("4711"), std::string::npos) << "the PIN is stored in clear: " << rows;
  EXPECT_GT(rows.size(), 12u);

  VkTCL::SDevice* found = nullptr;
  EXPECT_TRUE(gk->IsUserLoggedIn(1, &found, false));
  EXPECT_EQ(found, phone);
  VK_DECREF(found);

  EXPECT_EQ(gk->ReleaseDevice(phone), 0);
  EXPECT_EQ(shellOnceWritten("SELECT COUNT(*) FROM CurrentUserDevices", "1\n"), "0\n");
  EXPECT_EQ(gk->ReleaseDevice(phone), 7) << "a second release finds nothing";
  EXPECT_FALSE(gk->IsUserLoggedIn(1, nullptr, true));
}

struct LoginCase {
  const char* name;
  std::function<void(LoginTest&)> prepare;  // store and settings, before the start
  std::function<int(LoginTest&, std::string& detail)> login;
  int expected;
};

int PinLogin(LoginTest& t, const wchar_t* pin, int type = DeviceType::Phone, const char* ip = "10.0.0.5") {
  int id = 0;
  return t.Register(type, ip)->RegisterUserPIN(pin, pin, id);
}

void LoginTest::Run(const std::vector<LoginCase>& cases) {
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    held.clear();
    gk = nullptr;
    events.clear();
    SetUp();
    if (c.prepare) c.prepare(*this);
    StartGk();
    std::string detail;
    EXPECT_EQ(c.login(*this, detail), c.expected) << Trace();
    EXPECT_EQ(detail, "");
  }
}

// Logins of users by PIN, MAC, Windows account, and the checks every user login passes.
TEST_F(LoginTest, UserLoginRules) {
  Run({
      {"PIN in another letter case",
       [](LoginTest& t) { t.ChangeUser(2, [](UserEntry& u) { u.set_ZanduPin(L"Ab12"); }); },
       [](LoginTest& t, std::string&) { return PinLogin(t, L"aB12"); }, 5},
      {"locked user by MAC without AutoLogin",
       [](LoginTest& t) {
         t.ChangeUser(2, [](UserEntry& u) {
           u.set_AutoLoginPhone(L"00-0e-08-ab-cd-ef");
           u.set_Locked(true);
           u.set_AutoLogin(false);
         });
       },
       [](LoginTest& t, std::string&) {
         int id = 0;
         return t.Register(DeviceType::Phone)->RegisterUserMAC(L"00-0e-08-ab-cd-ef", id);
       },
       5},
      {"SID of two users, no client name",
       [](LoginTest& t) { t.ExecOther("INSERT INTO UserNTAccounts (Account, UserID) VALUES ('S-1-22-1-1000', 2);"); },
       [](LoginTest& t, std::string& detail) {
         int id = 0;
         std::vector<std::wstring> names;
         const int r = t.Register(DeviceType::PCClient)->RegisterUserSID(L"S-1-22-1-1000", L"", names, id);
         if (names != std::vector<std::wstring>{L"alice", L"bob"}) detail = "candidates differ";
         return r;
       },
       4},
      {"SID of two users, the second's name in capitals",
       [](LoginTest& t) { t.ExecOther("INSERT INTO UserNTAccounts (Account, UserID) VALUES ('S-1-22-1-1000', 2);"); },
       [](LoginTest& t, std::string& detail) {
         int id = 0;
         std::vector<std::wstring> names;
         const int r = t.Register(DeviceType::PCClient)->RegisterUserSID(L"S-1-22-1-1000", L"BOB", names, id);
         if (id != 2) detail = "not bob: " + std::to_string(id);
         return r;
       },
       0},
      {"fifth device of a user",
       nullptr,
       [](LoginTest& t, std::string& detail) {
         for (int i = 0; i < 4; ++i) {
           const std::string ip = "10.0.1." + std::to_string(i + 1);
           if (PinLogin(t, L"4711", DeviceType::SIPClient, ip.c_str()) != 0) detail = "device " + std::to_string(i);
         }
         return PinLogin(t, L"4711", DeviceType::SIPClient, "10.0.1.9");
       },
       6},
      {"fifth device when one device and the new one are QZ470",
       nullptr,
       [](LoginTest& t, std::string& detail) {
         for (int i = 0; i < 4; ++i) {
           SDeviceImpl* d = t.Register(DeviceType::SIPClient, ("10.0.2." + std::to_string(i + 1)).c_str());
           if (i == 0) d->SetVersion(L"QZ470");
           int id = 0;
           if (d->RegisterUserPIN(L"4711", L"4711", id) != 0) detail = "device " + std::to_string(i);
         }
         SDeviceImpl* fifth = t.Register(DeviceType::SIPClient, "10.0.2.9");
         fifth->SetVersion(L"qz470");
         int id = 0;
         return fifth->RegisterUserPIN(L"4711", L"4711", id);
       },
       0},
      {"client 6.9.0.0 against minimum 6.10",
       [](LoginTest&) {
         Tools::SConfig options(Tools::SConfig::SourceRegistry);
         Tools::Plat::SetValue(Tools::Plat::Hive::User, options.GetSectionKey(),
                               Tools::Plat::MakeStringValue(L"MinimumClientVersion", L"6.10"));
       },
       [](LoginTest& t, std::string&) {
         SDeviceImpl* client = t.Register(DeviceType::PCClient);
         client->SetVersion(L"Velkit!;6.9.0.0;");
         int id = 0;
         return client->RegisterUserPIN(L"4711", L"4711", id);
       },
       7},
  });
}

// SIP logins: authentication, trunks, login ids.
TEST_F(LoginTest, SipLoginRules) {
  Run({
      {"SIPAuthMode 2 follows the global mode 1",
       nullptr,
       [](LoginTest& t, std::string&) {
         int type = 0, id = 0;
         return t.Register(DeviceType::SIPClient)->RegisterSIP(L"alice", type, id);
       },
       9},
      {"the digest-authenticated SIP login completes",
       nullptr,
       [](LoginTest& t, std::string& detail) {
         int type = 0, id = 0;
         SDeviceImpl* d = t.Register(DeviceType::SIPClient);
         if (d->RegisterSIP(L"alice", type, id) != 9) detail = "no challenge";
         int pendingType = 0, pendingId = 0;
         if (d->GetPendingAuth(pendingType, pendingId) != 0 || pendingId != 1) detail = "nothing pending";
         const int r = d->AuthSucceeded();
         if (!d->IsRegistered() || d->GetPendingAuth(pendingType, pendingId) == 0) detail = "not logged on";
         return r;
       },
       0},
      {"SIPAuthMode 2 with global mode 0",
       [](LoginTest& t) { t.ExecOther("UPDATE GlobalConfig SET SIPAuthMode = 0;"); },
       [](LoginTest& t, std::string&) {
         int type = 0, id = 0;
         return t.Register(DeviceType::SIPClient)->RegisterSIP(L"alice", type, id);
       },
       0},
      {"trunk with bundle type 32 becomes a SIP gateway",
       [](LoginTest& t) { t.ExecOther("UPDATE Port SET PortBundleType = 32, SIPAuthMode = 0 WHERE PortID = 1;"); },
       [](LoginTest& t, std::string& detail) {
         int type = 0, id = 0;
         SDeviceImpl* d = t.Register(DeviceType::SIPClient);
         const int r = d->RegisterSIP(L"tarvo-trunk", type, id);
         if (d->GetDeviceType() != DeviceType::SIPGateway || type != 2 || id != 1) detail = "not the gateway";
         return r;
       },
       0},
      {"login id from another IP",
       nullptr,
       [](LoginTest& t, std::string& detail) {
         int id = 0;
         std::wstring loginId;
         std::vector<std::wstring> names;
         SDeviceImpl* client = t.Register(DeviceType::PCClient, "10.0.0.7");
         if (client->AuthUserSID(L"S-1-22-1-1000", L"alice", names, loginId, id) != 0) detail = "no login id";
         int type = 0;
         return t.Register(DeviceType::SIPClient, "10.0.0.8")->RegisterSIP(loginId, type, id);
       },
       5},
      {"login id from the same IP takes the login over",
       [](LoginTest& t) { t.ChangeUser(1, [](UserEntry& u) { u.set_SIPAuthMode(0); }); },
       [](LoginTest& t, std::string& detail) {
         int id = 0;
         std::wstring loginId;
         std::vector<std::wstring> names;
         SDeviceImpl* client = t.Register(DeviceType::PCClient, "10.0.0.7");
         client->AuthUserSID(L"S-1-22-1-1000", L"alice", names, loginId, id);
         int type = 0;
         SDeviceImpl* sip = t.Register(DeviceType::SIPClient, "10.0.0.7");
         const int r = sip->RegisterSIP(loginId, type, id);
         if (sip->GetDeviceType() != DeviceType::PCClient || id != 1 || t.gk->GetNumIncomplRegs() != 0)
           detail = "no takeover";
         return r;
       },
       0},
      {"MEM device of a user without mobile extension",
       nullptr,
       [](LoginTest& t, std::string&) {
         SDeviceImpl* d = t.Register(DeviceType::SIPClient);
         d->SetUserAgent(L"MEM Line Manager 2.1");
         int id = 0;
         return d->RegisterUserPIN(L"4711", L"4711", id);
       },
       5},
  });
}

TEST_F(LoginTest, RefusedLoginsReachTheEventLog) {
  ChangeUser(3, [](UserEntry& u) { u.set_Locked(true); });
  StartGk();
  int id = 0, type = 0;
  SDeviceImpl* phone = Register(DeviceType::Phone);
  EXPECT_EQ(phone->RegisterUserPIN(L"0000", L"0000", id), 5);
  SDeviceImpl* h323 = Register(DeviceType::H323Client, "10.0.0.6");
  EXPECT_EQ(h323->RegisterAlias(L"carol-unknown", type, id), 5);
  SDeviceImpl* sip = Register(DeviceType::SIPClient, "10.0.0.9");
  EXPECT_EQ(sip->RegisterSIP(L"carol", type, id), 7) << "a locked user";

  const auto records = Events();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].eventId, 0xC1023010u);
  EXPECT_EQ(records[0].type, 16);
  EXPECT_EQ(records[0].category, 1);
  ASSERT_EQ(records[0].strings.size(), 5u);
  EXPECT_EQ(records[0].strings[2], L"10.0.0.5 (Phone)");
  EXPECT_EQ(records[0].strings[3], L"xxx") << "a refused PIN is not written";
  EXPECT_EQ(records[2].eventId, 0xC1023013u);
  ASSERT_EQ(records[2].strings.size(), 4u);
  EXPECT_EQ(records[2].strings[0], L"carol");

  // The device limit: 0xC1023011 with four strings.
  gk->LogLoginFailure(6, nullptr, 1, 1, L"", L"");
  gk->LogLoginFailure(1, nullptr, 0, 0, L"", L"x");
  const auto more = Events();
  ASSERT_EQ(more.size(), 5u);
  EXPECT_EQ(more[3].eventId, 0xC1023011u);
  EXPECT_EQ(more[3].strings, (std::vector<std::wstring>{L"alice", L"", L"", L""}));
  EXPECT_EQ(more[4].strings.back(), L"Failure");
}

// A flood of logins with names nobody has writes one event per source address, not one per login.
TEST_F(LoginTest, UnknownNamesWriteOneEventPerAddress) {
  StartGk();
  int id = 0, type = 0;
  for (const char* address : {"10.0.0.6", "10.0.0.6", "10.0.0.6", "10.0.0.8", "10.0.0.6"}) {
    SDeviceImpl* d = Register(DeviceType::H323Client, address);
    EXPECT_EQ(d->RegisterAlias(L"nobody-here", type, id), 5);
  }
  const auto records = Events();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].strings[2], L"10.0.0.6 (H323Client)");
  EXPECT_EQ(records[1].strings[2].rfind(L"10.0.0.8", 0), 0u);
}

// A SIP login is judged before any device is made for it: a user who must authenticate is named for
// the challenge, a name nobody has and a locked user are refused as RegisterSIP refuses them, with
// the same event (one a minute per address for unknown names), and a login ID is left to RegisterSIP.
TEST_F(LoginTest, ASipLoginIsJudgedBeforeAnyDevice) {
  ChangeUser(3, [](UserEntry& u) { u.set_Locked(true); });
  StartGk();
  const Tools::SIpAddress from("10.0.0.9");
  int type = -1, id = -1;
  EXPECT_EQ(gk->CheckSIPLogin(L"alice", DeviceType::SIPClient, L"", from, type, id), 9);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(id, 1);
  EXPECT_TRUE(Events().empty());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(gk->CheckSIPLogin(L"nobody-here", DeviceType::SIPClient, L"", from, type, id), 5);
    EXPECT_EQ(id, 0);
  }
  EXPECT_EQ(gk->CheckSIPLogin(L"carol", DeviceType::SIPClient, L"", from, type, id), 7) << "a locked user";
  EXPECT_EQ(gk->CheckSIPLogin(L"{8E1F0D52-4B3A-4C2E-9A11-3F0E2D1C0B9A}", DeviceType::SIPClient, L"", from, type, id),
            0);
  const auto records = Events();
  ASSERT_EQ(records.size(), 2u);
  ASSERT_EQ(records[0].strings.size(), 5u);
  EXPECT_EQ(records[0].strings[0], L"nobody-here");
  EXPECT_EQ(records[0].strings[2], L"10.0.0.9 (SIPClient)");
  EXPECT_EQ(records[1].eventId, 0xC1023013u);
  EXPECT_EQ(records[1].strings[0], L"carol");
  EXPECT_EQ(gk->GetNumIncomplRegs(), 0);
}

TEST_F(LoginTest, BadInputGivesClearResults) {
  StartGk();
  int id = 0, type = 0;
  SDeviceImpl* d = Register(DeviceType::H323Client);
  EXPECT_EQ(d->RegisterUserPIN(L"", L"", id), 3);
  EXPECT_EQ(d->RegisterUserMAC(L"", id), 3);
  EXPECT_EQ(d->RegisterAlias(L"", type, id), 3);
  EXPECT_EQ(d->RegisterSIP(L"", type, id), 3);
  EXPECT_EQ(d->RegisterAlias(L"{12345678-1234-1234-1234-123456789ABC}", type, id), 1);
  EXPECT_EQ(d->RegisterAlias(L"12345678-1234-1234-1234-123456789abcd", type, id), 5) << "passed on, not found";
  EXPECT_EQ(gk->RegisterDevice(DeviceType::Phone, Tools::SIpAddress("10.0.0.1"), nullptr, false), 3);
  gk->EnableLogins(256);
  EXPECT_FALSE(gk->LoginsEnabled(0));
  EXPECT_EQ(gk->RegisterDevice(DeviceType::Phone, Tools::SIpAddress("10.0.0.1"), nullptr, false), 3);
  VkTCL::SDevice* none = nullptr;
  EXPECT_EQ(gk->RegisterDevice(DeviceType::Phone, Tools::SIpAddress("10.0.0.1"), &none, false), 20);
  EXPECT_EQ(none, nullptr);
  gk->EnableLogins(1);
  VkTCL::SDeviceSet found;
  EXPECT_EQ(gk->ResolveH323Alias(L"a|b", &found, 0), 3);
  EXPECT_NE(Trace().find("() invalid parameter, alias=a|b"), std::string::npos);
}

TEST_F(LoginTest, StoreFailureInsideTheLoginKeepsTheRecord) {
  StartGk();
  SDeviceImpl* phone = Register(DeviceType::Phone);
  FailNext("AddCurrentUserDevice", 1);
  int id = 0;
  EXPECT_EQ(phone->RegisterUserPIN(L"4711", L"4711", id), 0) << Trace();
  EXPECT_NE(Trace().find("() failed,  CMSBaseException: changed meanwhile"), std::string::npos) << Trace();
  EXPECT_TRUE(phone->GetDeviceGuid().IsZero());
  EXPECT_TRUE(gk->IsUserLoggedIn(1, nullptr, true));
  EXPECT_EQ(gk->ReleaseDevice(phone), 0);
  EXPECT_FALSE(gk->IsUserLoggedIn(1, nullptr, true));
}

}  // namespace
}  // namespace gktest

namespace gktest {

// A phone still logged on when the server stops: the gatekeeper's shut-down gives back every
// reference its tables hold, so the device ends with its last holder instead of outliving the server.
TEST_F(LoginTest, ShutDownGivesBackTheTablesReferencesOfALoggedOnDevice) {
  StartGk();
  VkTCL::SDevice* device = nullptr;
  ASSERT_EQ(gk->RegisterDevice(DeviceType::SIPClient, Tools::SIpAddress("10.0.0.9"), &device, false), 0);
  auto* impl = static_cast<SDeviceImpl*>(device);
  int type = 0, id = 0;
  ASSERT_EQ(impl->RegisterSIP(L"alice", type, id), 9);
  ASSERT_EQ(impl->AuthSucceeded(), 0);
  ASSERT_TRUE(impl->IsRegistered());
  gk->Shutdown();
  EXPECT_EQ(impl->GetRefCount(), 1) << "only the caller's reference is left";
  VK_DECREF(impl);
}

}  // namespace gktest
