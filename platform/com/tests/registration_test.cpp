#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "com/Module.h"
#include "com/Registration.h"
#include "velklib/Hive.h"

namespace {

namespace Plat = Tools::Plat;

constexpr GUID kAppId = Com::GuidLiteral("{F8E5529D-4C00-11D3-80BC-00105A653379}");
constexpr CLSID kClass = Com::GuidLiteral("{F8E55292-4C00-11D3-80BC-00105A653379}");
constexpr GUID kLib = Com::GuidLiteral("{F8E5546E-4C00-11D3-80BC-00105A653379}");

std::wstring Text(const std::wstring& key, const std::wstring& name = std::wstring()) {
  Plat::RegValue value;
  if (!Plat::GetValue(Plat::Hive::Classes, key, name, value)) return L"<missing>";
  std::wstring text;
  if (value.type != Plat::RegSz || !Plat::GetValueText(value, text)) return L"<not a string>";
  return text;
}

bool Exists(const std::wstring& key) { return Plat::KeyExists(Plat::Hive::Classes, key); }

class Registration : public ::testing::Test {
protected:
  void SetUp() override { std::remove(Plat::HiveFilePath(Plat::Hive::Classes).c_str()); }

  Com::SClassRecord Record() {
    Com::SClassRecord record;
    record.clsid = kClass;
    record.progIdPrefix = L"Server";
    record.className = L"SClThing";
    record.serverPath = L"/opt/server/bin/server";
    record.typeLib = kLib;
    record.appId = kAppId;
    return record;
  }
};

TEST_F(Registration, ClassRecordWritesProgIdsAndClsidKey) {
  ASSERT_EQ(Com::RegisterClassRecord(Record()), S_OK);
  const std::wstring clsid = L"{f8e55292-4c00-11d3-80bc-00105a653379}";
  const std::wstring key = L"CLSID\\" + clsid;
  struct Case {
    std::wstring key, name, text;
  } cases[] = {
      {L"Server.SClThing.1", L"", L"SClThing Class"},
      {L"Server.SClThing.1\\CLSID", L"", clsid},
      {L"Server.SClThing", L"", L"SClThing Class"},
      {L"Server.SClThing\\CLSID", L"", clsid},
      {L"Server.SClThing\\CurVer", L"", L"Server.SClThing.1"},
      {key, L"", L"SClThing Class"},
      {key, L"AppID", L"{f8e5529d-4c00-11d3-80bc-00105a653379}"},
      {key + L"\\ProgID", L"", L"Server.SClThing.1"},
      {key + L"\\VersionIndependentProgID", L"", L"Server.SClThing"},
      {key + L"\\LocalServer32", L"", L"/opt/server/bin/server"},
      {key + L"\\TypeLib", L"", L"{f8e5546e-4c00-11d3-80bc-00105a653379}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.key, c.name), c.text) << Plat::WideToUtf8(c.key + L" " + c.name);

  // A record without server path, type library or AppID writes none of them.
  Com::SClassRecord bare = Record();
  bare.serverPath.clear();
  bare.typeLib = GUID_NULL;
  bare.appId = GUID_NULL;
  ASSERT_EQ(Com::RegisterClassRecord(bare), S_OK);
  EXPECT_FALSE(Exists(key + L"\\LocalServer32")) << "registration replaced the old key";
  EXPECT_FALSE(Exists(key + L"\\TypeLib"));
  EXPECT_EQ(Text(key, L"AppID"), L"<missing>");
}

TEST_F(Registration, UnregisterRemovesOnlyTheRecordsOwnKeys) {
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Classes, L"CLSID\\{00000000-1111-2222-3333-444444444444}",
                             Plat::MakeStringValue(L"", L"someone else")));
  ASSERT_EQ(Com::RegisterClassRecord(Record()), S_OK);
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Classes, L"Server.SClThing\\Extra", Plat::MakeStringValue(L"", L"x")));

  EXPECT_EQ(Com::UnregisterClassRecord(Record()), S_OK);
  EXPECT_FALSE(Exists(L"Server.SClThing.1"));
  EXPECT_FALSE(Exists(L"Server.SClThing"));
  EXPECT_FALSE(Exists(L"CLSID\\{f8e55292-4c00-11d3-80bc-00105a653379}"));
  EXPECT_TRUE(Exists(L"CLSID"));
  EXPECT_EQ(Text(L"CLSID\\{00000000-1111-2222-3333-444444444444}"), L"someone else");
  EXPECT_EQ(Com::UnregisterClassRecord(Record()), S_OK) << "removing what is gone is no failure";
}

TEST_F(Registration, AppIdRecordAndValues) {
  Com::SAppIdRecord record{kAppId, L"Server", L"Server.exe"};
  EXPECT_EQ(Com::OpenAppIdKey(kAppId), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(Com::RegisterAppId(record), S_OK);
  EXPECT_EQ(Com::OpenAppIdKey(kAppId), ERROR_SUCCESS);
  EXPECT_EQ(Text(L"AppID\\{f8e5529d-4c00-11d3-80bc-00105a653379}"), L"Server");
  EXPECT_EQ(Text(L"AppID\\Server.exe", L"AppID"), L"{f8e5529d-4c00-11d3-80bc-00105a653379}");

  ASSERT_EQ(Com::WriteAppIdString(kAppId, L"LocalService", L"Server"), S_OK);
  std::wstring value;
  EXPECT_TRUE(Com::ReadAppIdString(kAppId, L"localservice", value));
  EXPECT_EQ(value, L"Server");
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Classes, Com::AppIdKeyPath(kAppId), Plat::MakeDwordValue(L"Number", 5)));
  EXPECT_FALSE(Com::ReadAppIdString(kAppId, L"Number", value)) << "only string values count";

  EXPECT_EQ(Com::DeleteAppIdValue(kAppId, L"LocalService"), S_OK);
  EXPECT_EQ(Com::DeleteAppIdValue(kAppId, L"LocalService"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(Com::ReadAppIdString(kAppId, L"LocalService", value));

  // Registering again starts the AppID key afresh.
  ASSERT_EQ(Com::WriteAppIdString(kAppId, L"LocalService", L"Server"), S_OK);
  ASSERT_EQ(Com::RegisterAppId(record), S_OK);
  EXPECT_FALSE(Com::ReadAppIdString(kAppId, L"LocalService", value));

  EXPECT_EQ(Com::UnregisterAppId(record), S_OK);
  EXPECT_EQ(Com::OpenAppIdKey(kAppId), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(Exists(L"AppID\\Server.exe"));
  EXPECT_TRUE(Exists(L"AppID"));
}

TEST_F(Registration, ModuleRegistersItsWholeObjectMap) {
  Com::SComModule module;
  const CLSID second = Com::GuidLiteral("{F8E55293-4C00-11D3-80BC-00105A653379}");
  module.Init({{second, L"SClPhone", nullptr}, {kClass, L"SClPBX", nullptr}}, kLib, L"Server", kAppId);
  ASSERT_EQ(module.RegisterServer(L"/srv/bin/server"), S_OK);
  EXPECT_EQ(Text(L"CLSID\\{f8e55293-4c00-11d3-80bc-00105a653379}\\ProgID"), L"Server.SClPhone.1");
  EXPECT_EQ(Text(L"Server.SClPBX\\CurVer"), L"Server.SClPBX.1");
  EXPECT_EQ(Text(L"CLSID\\{f8e55292-4c00-11d3-80bc-00105a653379}\\LocalServer32"), L"/srv/bin/server");
  ASSERT_EQ(module.UnregisterServer(), S_OK);
  EXPECT_FALSE(Exists(L"Server.SClPhone"));
  EXPECT_FALSE(Exists(L"CLSID\\{f8e55292-4c00-11d3-80bc-00105a653379}"));
}

TEST_F(Registration, UnwritableHiveGivesTheErrorAsResult) {
  // A hive file that is no ".reg" file is never replaced.
  std::filesystem::create_directories(Plat::SettingsFolder());
  FILE* file = std::fopen(Plat::HiveFilePath(Plat::Hive::Classes).c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("this is not a registry file\n", file);
  std::fclose(file);
  HRESULT hr = Com::RegisterClassRecord(Record());
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(hr & 0xFFFF0000, static_cast<HRESULT>(0x80070000u));
}

}  // namespace
