// The configuration manager over a demo store: the SIP realm as the store's global configuration
// changes (written by the real tool, heard by polling), the realm's fallbacks, the entity
// configurations of users and trunks, and its place in the start-up.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "CacheFixture.h"
#include "Gatekeeper/ConfigManagerImpl.h"
#include "Gatekeeper/GatekeeperImpl.h"
#include "Gatekeeper/GkServices.h"
#include "VkTCL/Endpoint.h"
#include "seam/StartupSeam.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"

namespace gktest {
namespace {

using VkGk::SConfigManagerImpl;

// The service host as the realm's fallbacks ask it for the machine's names.
class FakeHost : public Srv::IServiceHost {
public:
  FakeHost(std::wstring domain, std::wstring computer) : domain(std::move(domain)), computer(std::move(computer)) {}
  bool IsStopPending() const override { return false; }
  bool IsStopping() const override { return false; }
  std::wstring ProgramFileName() const override { return L"tarvosrv"; }
  std::wstring FileVersionText() const override { return L"0.1"; }
  unsigned TraceModule() const override { return 0; }
  void GetDomainDNSName(std::wstring& name) const override {
    if (!domain.empty()) name = domain;
  }
  void GetComputerName(std::wstring& name) const override {
    if (!computer.empty()) name = computer;
  }

private:
  std::wstring domain, computer;
};

void SetOptionText(const std::wstring& name, const std::wstring& value) {
  Tools::SConfig options(Tools::SConfig::SourceRegistry);
  ASSERT_TRUE(Tools::Plat::SetValue(Tools::Plat::Hive::User, options.GetSectionKey(),
                                    Tools::Plat::MakeStringValue(name, value)));
}

std::wstring Realm(SConfigManagerImpl& manager) {
  std::wstring realm;
  EXPECT_EQ(manager.GetSIPRealm(realm), 0);
  return realm;
}

class ConfigManagerTest : public cachetest::CacheTest {
protected:
  void SetUp() override {
    CacheTest::SetUp();
    Tools::TraceSetModuleLevel(Tools::TraceDebug3, VkGk::SGatekeeperImpl::TraceGk());
  }
  void TearDown() override {
    VkGk::SetConfigManager(nullptr);
    CacheTest::TearDown();
  }

  // The tool on this test's store, as an administrator runs it; its exit status.
  int Tool(const std::string& args) {
    std::string cmd = std::string(TARVO_CDS_TOOL) + " --db '" + paths.database + "' --key '" + paths.key + "' " +
                      args + " >/dev/null 2>&1";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(ConfigManagerTest, RealmFollowsGlobalConfigChangesAndKeepsItWhenCleared) {
  CDS::SCDSManager& cds = Start();
  SConfigManagerImpl manager;
  VkGk::SetConfigManager(&manager);
  EXPECT_EQ(Realm(manager), L"tarvo.local");

  // The public address is read with the global configuration.
  ExecOther("UPDATE GlobalConfigItems SET Value = '192.0.2.7' WHERE Name = 'PublicServerIPAddress'");
  ASSERT_EQ(Tool("set-global DefaultSIPRealm corp.example"), 0);
  EXPECT_EQ(Realm(manager), L"tarvo.local");  // not before the change is heard
  cds.GetLibManager().PollDBDataChanges();
  EXPECT_EQ(Realm(manager), L"corp.example");
  std::wstring address;
  EXPECT_EQ(manager.GetPublicServerIPAddress(address), 0);
  EXPECT_EQ(address, L"192.0.2.7");
  EXPECT_NE(Trace().find("() DefaultSIPRealm=corp.example"), std::string::npos);

  ASSERT_EQ(Tool("set-global DefaultSIPRealm --null"), 0);
  cds.GetLibManager().PollDBDataChanges();
  EXPECT_EQ(Realm(manager), L"corp.example");

  // A manager that is no longer the program's hears nothing.
  VkGk::SetConfigManager(nullptr);
  ASSERT_EQ(Tool("set-global DefaultSIPRealm other.example"), 0);
  cds.GetLibManager().PollDBDataChanges();
  EXPECT_EQ(Realm(manager), L"corp.example");
}

// Without a realm in the store: the "SIPRealm" setting, else the domain, else the computer name. The
// process keeps the first one found, so each case runs in a process of its own (no store cache is
// started in this test, so the fork leaves nothing shared behind).
TEST_F(ConfigManagerTest, RealmFallsBackToSettingDomainAndComputerName) {
  struct Case {
    const wchar_t* setting;
    const wchar_t* domain;
    const wchar_t* computer;
    const wchar_t* expected;
  } const cases[] = {
      {L"realm.example", L"corp.example", L"pc7", L"realm.example"},
      {L"", L"corp.example", L"pc7", L"corp.example"},
      {L"", L"", L"pc7", L"pc7"},
      {L"", L"", L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "expected " << SConfigStore::ToUtf8(c.expected));
    EXPECT_EXIT(
        {
          SetOptionText(L"SIPRealm", c.setting);
          FakeHost host(c.domain, c.computer);
          VkGk::SetServiceHost(&host);
          SConfigManagerImpl manager;
          std::wstring realm = Realm(manager);
          // Nothing found yet is asked for again.
          host = FakeHost(L"", L"late");
          std::wstring again = Realm(manager);
          std::wstring late = *c.expected ? c.expected : L"late";
          if (realm != c.expected || again != late) {
            std::fprintf(stderr, "realm '%s', then '%s'\n", SConfigStore::ToUtf8(realm).c_str(),
                         SConfigStore::ToUtf8(again).c_str());
            std::_Exit(1);
          }
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
  }
}

TEST_F(ConfigManagerTest, EntityConfigurationsOfUsersAndTrunks) {
  ExecOther("UPDATE Port SET CodecT38 = 1 WHERE PortID = 1; UPDATE Users SET CodecT38 = 1, NewVoicemail = 3 "
            "WHERE UserID = 1");
  Start();
  SConfigManagerImpl manager;
  VkTCL::STclEndpoint endpoint;

  VkTCL::SEntityConfig sentinel;
  VkTCL::SEntityConfig* config = &sentinel;  // cleared by every answer
  EXPECT_EQ(manager.GetEntityConfig(1, 1, &config), 1);
  EXPECT_EQ(config, nullptr);
  EXPECT_EQ(manager.GetEntityConfig(1, 1, nullptr), 1);

  manager.SetTclEndpoint(&endpoint);
  EXPECT_EQ(endpoint.GetConfigManager(), &manager);

  struct Expected {
    int type, id, result;
    const wchar_t *sipUserId = L"", *sipUsername = L"", *sipPassword = L"", *name = L"", *tarvoPassword = L"";
    bool t38 = false, loginAllowed = false;
    int voicemail = 0;
    std::vector<std::wstring> numbers = {};
  } const cases[] = {
      {1, 1, 0, L"alice", L"alice", L"alice-demo-pw", L"alice", L"alice-login-pw", true, true, 3, {L"201"}},
      {1, 3, 0, L"carol", L"carol", L"carol-demo-pw", L"carol", L"", false, true, 0, {L"203"}},
      // A trunk: its SIP credentials and nothing else, not even its T.38 flag.
      {2, 1, 0, L"tarvo-trunk", L"tarvo-trunk", L"trunk-demo-pw", L"", L"", false, false, 0, {}},
      {3, 1, 0, L"", L"", L"", L"", L"", false, false, 0, {}},
      {1, 999, 1, L"", L"", L"", L"", L"", false, false, 0, {}},  // the store knows no such user
      {2, 999, 1, L"", L"", L"", L"", L"", false, false, 0, {}},
  };
  for (const Expected& e : cases) {
    SCOPED_TRACE(testing::Message() << "type " << e.type << " id " << e.id);
    config = nullptr;
    ASSERT_EQ(manager.GetEntityConfig(e.type, e.id, &config), e.result);
    if (e.result != 0) {
      EXPECT_EQ(config, nullptr);
      continue;
    }
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->GetRefCount(), 2);  // the caller's and the manager's, which shares it
    EXPECT_EQ(config->GetSIPUserID(), e.sipUserId);
    EXPECT_EQ(config->GetSIPUsername(), e.sipUsername);
    EXPECT_EQ(config->GetSIPPassword(), e.sipPassword);
    EXPECT_EQ(config->GetName(), e.name);
    EXPECT_EQ(config->GetTarvoPassword(), e.tarvoPassword);
    EXPECT_EQ(config->GetCodecT38(), e.t38);
    EXPECT_EQ(config->GetTarvoLoginAllowed(), e.loginAllowed);
    EXPECT_EQ(config->GetNewVoicemail(), e.voicemail);
    EXPECT_EQ(config->GetInternalNumbers(), e.numbers);
    VK_DECREF(config);
  }

  ASSERT_EQ(manager.GetEntityConfig(1, 1, &config), 0);
  EXPECT_EQ(config->Print(), L" CodecT38=true SIPUserID=alice SIPUsername=alice SIPPassword=xxx");
  VK_DECREF(config);
  for (const char* secret : {"alice-demo-pw", "alice-login-pw", "trunk-demo-pw"})
    EXPECT_EQ(Trace().find(secret), std::string::npos) << secret;
  manager.SetTclEndpoint(nullptr);
  EXPECT_EQ(endpoint.GetConfigManager(), nullptr);
}

// The calls of one user each keep its configuration: while the store gives the same values they
// share one object; once a value changed the next caller gets a new one, and what a caller holds
// stays as it was. The manager keeps nothing once the callers let go, and a caller may let go after
// the manager is gone.
TEST_F(ConfigManagerTest, OneEntitysCallersShareItsConfigurationWhileTheStoreKeepsIt) {
  CDS::SCDSManager& cds = Start();
  SConfigManagerImpl manager;
  VkTCL::STclEndpoint endpoint;
  manager.SetTclEndpoint(&endpoint);
  VkTCL::SEntityConfig *first = nullptr, *second = nullptr, *trunk = nullptr, *changed = nullptr;
  ASSERT_EQ(manager.GetEntityConfig(1, 1, &first), 0);
  ASSERT_EQ(manager.GetEntityConfig(1, 1, &second), 0);
  EXPECT_EQ(first, second);
  ASSERT_EQ(manager.GetEntityConfig(2, 1, &trunk), 0);  // trunk 1 is another entity than user 1
  EXPECT_NE(trunk, first);
  EXPECT_EQ(trunk->GetSIPUserID(), L"tarvo-trunk");

  ExecOther("UPDATE Users SET Name = 'Alice Changed' WHERE UserID = 1");
  cds.GetLibManager().PollDBDataChanges();
  ASSERT_EQ(manager.GetEntityConfig(1, 1, &changed), 0);
  EXPECT_NE(changed, first);
  EXPECT_EQ(changed->GetName(), L"Alice Changed");
  EXPECT_EQ(first->GetName(), L"alice");
  EXPECT_EQ(first->GetRefCount(), 2);  // both callers: the manager shares the new one now
  EXPECT_EQ(manager.SharedConfigurations(), 2u);

  for (VkTCL::SEntityConfig* config : {first, second, trunk}) VK_DECREF(config);
  EXPECT_EQ(manager.SharedConfigurations(), 1u);  // the changed one, still held
  VkTCL::SEntityConfig* again = nullptr;
  ASSERT_EQ(manager.GetEntityConfig(1, 1, &again), 0);
  EXPECT_EQ(again, changed);
  VK_DECREF(changed);
  EXPECT_EQ(manager.SharedConfigurations(), 1u);
  VK_DECREF(again);
  EXPECT_EQ(manager.SharedConfigurations(), 0u) << "a configuration nobody holds kept";

  VkTCL::SEntityConfig* outliving = nullptr;
  {
    SConfigManagerImpl shortLived;
    shortLived.SetTclEndpoint(&endpoint);
    ASSERT_EQ(shortLived.GetEntityConfig(1, 1, &outliving), 0);
    shortLived.SetTclEndpoint(nullptr);
  }
  EXPECT_EQ(outliving->GetName(), L"Alice Changed");
  VK_DECREF(outliving);
  manager.SetTclEndpoint(nullptr);
}

// Callers of one entity taking and letting go of its configuration at once, from several threads:
// every one gets a whole configuration, and the table is empty when they are done.
TEST_F(ConfigManagerTest, ConcurrentCallersLeaveNothingShared) {
  Start();
  SConfigManagerImpl manager;
  VkTCL::STclEndpoint endpoint;
  manager.SetTclEndpoint(&endpoint);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        VkTCL::SEntityConfig* config = nullptr;
        if (manager.GetEntityConfig(1, 1 + i % 2, &config) != 0 || config == nullptr) {
          ++wrong;
          continue;
        }
        if (config->GetSIPUserID() != (i % 2 == 0 ? L"alice" : L"bob")) ++wrong;
        VK_DECREF(config);
      }
    });
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(manager.SharedConfigurations(), 0u);
  manager.SetTclEndpoint(nullptr);
}

// A SIP link reads its settings from its trunk's record: the realm names registrar and proxy (with
// a port when it carries one); a user's configuration fills nothing.
TEST_F(ConfigManagerTest, TrunkSIPSettingsForALink) {
  Start();
  SConfigManagerImpl manager;
  VkTCL::STclEndpoint endpoint;
  manager.SetTclEndpoint(&endpoint);
  struct Case {
    int type, id;
    bool filled;
    const wchar_t *user, *password, *host;
    int registrarPort, proxyPort;
  } const cases[] = {
      {2, 3, true, L"tarvo-link", L"link-demo-pw", L"127.0.0.1", 5070, 5070},
      {2, 1, true, L"tarvo-trunk", L"trunk-demo-pw", L"sip.example.net", 0, 5060},
      {1, 1, false, L"", L"", L"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " id " << c.id);
    VkTCL::SEntityConfig* config = nullptr;
    ASSERT_EQ(manager.GetEntityConfig(c.type, c.id, &config), 0);
    VkTCL::SSIPSettings settings;
    EXPECT_EQ(config->GetSIPSettings(settings), c.filled);
    EXPECT_EQ(settings.linkUserId, c.user);
    EXPECT_EQ(settings.authUserName, c.user);
    EXPECT_EQ(settings.authPassword, c.password);
    EXPECT_EQ(settings.sipDomain, c.host);
    EXPECT_EQ(settings.registrarHost, c.host);
    EXPECT_EQ(settings.registrarPort, c.registrarPort);
    EXPECT_EQ(settings.proxyHost, c.host);
    EXPECT_EQ(settings.proxyPort, c.proxyPort);
    EXPECT_EQ(settings.expiry, 0) << "the SIP endpoint's default";
    VK_DECREF(config);
  }
  manager.SetTclEndpoint(nullptr);
}

// A store that fails while the configuration is filled: 1, and the half-filled configuration is
// released (the sanitizer build reports it otherwise).
TEST_F(ConfigManagerTest, StoreFailureGivesOneAndReleasesTheConfiguration) {
  CDS::SCDSManager& cds = Start();
  SConfigManagerImpl manager;
  VkTCL::STclEndpoint endpoint;
  manager.SetTclEndpoint(&endpoint);
  cds.GetLibManager().SetStoreCallHook([](std::string_view) { throw SConfigStore::CMException(L"store gone"); });
  VkTCL::SEntityConfig* config = nullptr;
  EXPECT_EQ(manager.GetEntityConfig(2, 1, &config), 1);  // the trunk is not cached yet
  EXPECT_EQ(config, nullptr);
  EXPECT_NE(Trace().find("SCfgMgr::GetEntityConfig"), std::string::npos);

  // A failing store keeps the realm of the last reading.
  manager.Reload();
  EXPECT_EQ(Realm(manager), L"tarvo.local");
  cds.GetLibManager().SetStoreCallHook(nullptr);
  manager.SetTclEndpoint(nullptr);
}

// The start-up makes one manager, the PBX endpoint links itself to it, and the teardown unlinks and
// deletes it.
TEST_F(ConfigManagerTest, StartupGroupMakesOneManagerAndTeardownReleasesIt) {
  Start();
  ASSERT_TRUE(Srv::IsComponentPresent(Srv::SComponentGroup::ConfigManager));
  Srv::SComponentHooks hooks = Srv::GetComponentHooks(Srv::SComponentGroup::ConfigManager);
  ASSERT_TRUE(hooks.create && hooks.release);
  Srv::SStartupContext context;
  ASSERT_EQ(hooks.create(context), S_OK);
  SConfigManagerImpl* manager = VkGk::GetConfigManager();
  ASSERT_NE(manager, nullptr);
  ASSERT_EQ(hooks.create(context), S_OK);
  EXPECT_EQ(VkGk::GetConfigManager(), manager);

  VkTCL::STclEndpoint endpoint;
  endpoint.SetConfigManager(manager);
  EXPECT_EQ(manager->GetTclEndpoint(), &endpoint);
  hooks.release();
  EXPECT_EQ(VkGk::GetConfigManager(), nullptr);
  EXPECT_EQ(endpoint.GetConfigManager(), nullptr);
}

}  // namespace
}  // namespace gktest
