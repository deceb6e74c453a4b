// The administration objects over the demo store: a store of the test's own, the store cache the
// objects find, user objects made as the server object makes them, and the store's view of a user.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "AdminTestSupport.h"
#include "COM/ClUser.h"
#include "cds/Admin.h"
#include "config/CDSManager.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"

namespace AdminTest {

using SConfigStore::FromUtf8;
namespace Admin = SConfigStore::Admin;

// A user attribute record the test owns.
struct SAttr {
  SClUserAttributes* p = nullptr;
  ~SAttr() { AdminCom::FreeUserAttributes(p); }
  SClUserAttributes* operator->() { return p; }
};

// A BSTR's text; "<null>" for none.
inline std::wstring Text(BSTR s) { return s ? std::wstring(s, SysStringLen(s)) : std::wstring(L"<null>"); }

class UserStoreFixture : public AdminFixture {
protected:
  void SetUp() override {
    AdminFixture::SetUp();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder = Admin::TarvoHome() + "/t/" + info->test_suite_name() + "." + info->name();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    setenv("TARVO_SETTINGS_DIR", (folder + "/settings").c_str(), 1);
    Tools::SConfig cfg(Tools::SConfig::SourceRegistry);
    ASSERT_TRUE(Tools::Plat::SetValue(Tools::Plat::Hive::User, cfg.GetSectionKey(),
                                      Tools::Plat::MakeDwordValue(L"DBPollingInterval", 0)));
    store = Admin::StorePaths{folder + "/store.db", Admin::DefaultPaths().key};
    Admin::CreateStore(store);
    Admin::LoadSeed(store, Admin::DemoSeed(), "demo.sql");
    cache = std::make_unique<CDS::SCDSManager>();
    cache->Initialize(L"file:" + FromUtf8(store.database));
    cache->InitDatabase();
  }
  void TearDown() override {
    cache.reset();
    AdminFixture::TearDown();
  }

  Com::SComPtr<IClUser> User(uint32_t id) {
    Com::SComPtr<IClUser> user;
    EXPECT_EQ(AdminCom::CreateSClUser(id, IClUser::Iid, user.PutVoid()), S_OK);
    return user;
  }
  // The user as the store holds it now (read afresh).
  SConfigStore::SUsers::CMUserEntry Stored(int id) {
    SConfigStore::CMLibManager m = cache->GetLibManager();
    SConfigStore::SUsers::CMUserEnum e = m.GetUserEnum();
    e.ExecuteIDFilter(id);
    EXPECT_EQ(e.Count(), 1);
    return e.get_PrimaryCollection().get_Item(0);
  }
  // A record for writing: version 1, nothing valid yet.
  static SClUserAttributes* NewRecord() {
    SClUserAttributes* a = AdminCom::AllocUserAttributes(0);
    a->m_Version = 1;
    a->m_Size = AdminCom::kUserAttributesSize;
    return a;
  }

  std::string folder;
  Admin::StorePaths store;
  std::unique_ptr<CDS::SCDSManager> cache;
};

}  // namespace AdminTest
