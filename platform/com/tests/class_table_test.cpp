#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "com/ClassTable.h"
#include "com/Module.h"
#include "com/Registration.h"
#include "com/Unknown.h"
#include "velklib/Hive.h"

namespace {

struct IFoo : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{11111111-0000-0000-0000-000000000001}");
  virtual int Foo() = 0;
};
struct IBar : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{11111111-0000-0000-0000-000000000002}");
  virtual int Bar() = 0;
};
constexpr IID kOtherIid = Com::GuidLiteral("{11111111-0000-0000-0000-0000000000FF}");
constexpr CLSID kFooClass = Com::GuidLiteral("{22222222-0000-0000-0000-000000000001}");

int g_live = 0;

class SFooBar : public Com::SComObject<IFoo, IBar> {
public:
  SFooBar() { ++g_live; }
  ~SFooBar() override { --g_live; }
  int Foo() override { return 1; }
  int Bar() override { return 2; }
};

TEST(ComObject, QueryInterfaceCountsAndKeepsOneIdentity) {
  {
    Com::SComPtr<SFooBar> object = Com::MakeObject<SFooBar>();
    ASSERT_TRUE(object);
    EXPECT_EQ(object->GetRefCount(), 1u);

    Com::SComPtr<IFoo> foo;
    Com::SComPtr<IBar> bar;
    ASSERT_EQ(object.As(foo), S_OK);
    ASSERT_EQ(foo.As(bar), S_OK);
    EXPECT_EQ(bar->Bar(), 2);
    EXPECT_EQ(object->GetRefCount(), 3u);

    Com::SComPtr<IUnknown> fromFoo, fromBar;
    ASSERT_EQ(foo.As(fromFoo), S_OK);
    ASSERT_EQ(bar.As(fromBar), S_OK);
    EXPECT_EQ(fromFoo.Get(), fromBar.Get());

    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(foo->QueryInterface(kOtherIid, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(foo->QueryInterface(IFoo::Iid, nullptr), E_POINTER);
    EXPECT_EQ(g_live, 1);
  }
  EXPECT_EQ(g_live, 0);
}

class ClassTable : public ::testing::Test {
protected:
  void SetUp() override { std::remove(Tools::Plat::HiveFilePath(Tools::Plat::Hive::Classes).c_str()); }
};

TEST_F(ClassTable, RegisteredClassObjectsServeActivationsUntilRevoked) {
  Com::SComPtr<Com::SClassFactory> factory = Com::MakeObject<Com::SClassFactory>(&Com::CreateObjectInstance<SFooBar>);
  uint32_t cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kFooClass, factory->GetUnknown(), CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie),
            S_OK);
  EXPECT_NE(cookie, 0u);

  Com::SComPtr<IFoo> foo;
  EXPECT_EQ(CoCreateInstance(kFooClass, nullptr, CLSCTX_ALL, IFoo::Iid, foo.PutVoid()), REGDB_E_CLASSNOTREG)
      << "suspended until resumed";
  ASSERT_EQ(CoResumeClassObjects(), S_OK);
  ASSERT_EQ(CoCreateInstance(kFooClass, nullptr, CLSCTX_ALL, IFoo::Iid, foo.PutVoid()), S_OK);
  EXPECT_EQ(foo->Foo(), 1);
  EXPECT_EQ(CoCreateInstance(kFooClass, nullptr, CLSCTX_ALL, kOtherIid, foo.PutVoid()), E_NOINTERFACE);
  EXPECT_FALSE(foo);
  EXPECT_EQ(CoCreateInstance(kFooClass, factory->GetUnknown(), CLSCTX_ALL, IFoo::Iid, foo.PutVoid()),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(CoCreateInstance(kFooClass, nullptr, CLSCTX_REMOTE_SERVER, IFoo::Iid, foo.PutVoid()), REGDB_E_CLASSNOTREG);

  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
  EXPECT_EQ(CoCreateInstance(kFooClass, nullptr, CLSCTX_ALL, IFoo::Iid, foo.PutVoid()), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(factory->GetRefCount(), 1u) << "the table gave its reference back";
  EXPECT_EQ(g_live, 0);
}

TEST_F(ClassTable, SingleUseClassObjectServesOnce) {
  Com::SComPtr<Com::SClassFactory> factory = Com::MakeObject<Com::SClassFactory>(&Com::CreateObjectInstance<SFooBar>);
  uint32_t cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kFooClass, factory->GetUnknown(), CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &cookie), S_OK);
  Com::SComPtr<IFoo> first, second;
  EXPECT_EQ(CoCreateInstance(kFooClass, nullptr, CLSCTX_LOCAL_SERVER, IFoo::Iid, first.PutVoid()), S_OK);
  EXPECT_EQ(CoCreateInstance(kFooClass, nullptr, CLSCTX_LOCAL_SERVER, IFoo::Iid, second.PutVoid()), REGDB_E_CLASSNOTREG);
  CoRevokeClassObject(cookie);
}

TEST_F(ClassTable, InprocClassesAndProgIds) {
  const CLSID inproc = Com::GuidLiteral("{22222222-0000-0000-0000-000000000002}");
  ASSERT_EQ(Com::RegisterInprocClass(inproc, L"Test.Inproc", &Com::CreateObjectInstance<SFooBar>), S_OK);
  EXPECT_EQ(Com::RegisterInprocClass(inproc, L"Test.Inproc", nullptr), E_INVALIDARG);

  CLSID found = GUID_NULL;
  EXPECT_EQ(CLSIDFromProgID(L"test.INPROC", &found), S_OK);
  EXPECT_EQ(found, inproc);
  std::wstring progId;
  EXPECT_EQ(ProgIDFromCLSID(inproc, progId), S_OK);
  EXPECT_EQ(progId, L"Test.Inproc");

  Com::SComPtr<IBar> bar;
  EXPECT_EQ(CoCreateInstance(inproc, nullptr, CLSCTX_LOCAL_SERVER, IBar::Iid, bar.PutVoid()), REGDB_E_CLASSNOTREG);
  ASSERT_EQ(CoCreateInstance(inproc, nullptr, CLSCTX_INPROC_SERVER, IBar::Iid, bar.PutVoid()), S_OK);
  EXPECT_EQ(bar->Bar(), 2);

  EXPECT_TRUE(Com::RevokeInprocClass(inproc));
  EXPECT_EQ(CLSIDFromProgID(L"Test.Inproc", &found), CO_E_CLASSSTRING);
  EXPECT_EQ(ProgIDFromCLSID(inproc, progId), REGDB_E_CLASSNOTREG);
}

TEST_F(ClassTable, ProgIdsFromTheClassesHive) {
  Com::SClassRecord record;
  record.clsid = kFooClass;
  record.progIdPrefix = L"Test";
  record.className = L"SFoo";
  ASSERT_EQ(Com::RegisterClassRecord(record), S_OK);

  struct Case {
    const wchar_t* progId;
    HRESULT hr;
  } cases[] = {{L"Test.SFoo.1", S_OK}, {L"Test.SFoo", S_OK}, {L"test.sfoo", S_OK}, {L"Test.SFoo.2", CO_E_CLASSSTRING},
               {L"Test.SFoo\\CLSID", CO_E_CLASSSTRING}, {L"", CO_E_CLASSSTRING}};
  for (const Case& c : cases) {
    CLSID found = GUID_NULL;
    EXPECT_EQ(CLSIDFromProgID(c.progId, &found), c.hr) << Tools::Plat::WideToUtf8(c.progId);
    if (c.hr == S_OK) {
      EXPECT_EQ(found, kFooClass);
    }
  }
  // A version-independent ProgID without its own CLSID follows CurVer.
  ASSERT_TRUE(Tools::Plat::DeleteKey(Tools::Plat::Hive::Classes, L"Test.SFoo\\CLSID"));
  CLSID found = GUID_NULL;
  EXPECT_EQ(CLSIDFromProgID(L"Test.SFoo", &found), S_OK);
  EXPECT_EQ(found, kFooClass);

  std::wstring progId;
  EXPECT_EQ(ProgIDFromCLSID(kFooClass, progId), S_OK);
  EXPECT_EQ(progId, L"Test.SFoo.1");
  EXPECT_EQ(CLSIDFromProgID(nullptr, &found), E_INVALIDARG);
}

TEST(Apartment, NestedEntriesAndModeChanges) {
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
  }).join();
}

class SCountingModule : public Com::SComModule {
public:
  long Unlock() override {
    long left = SComModule::Unlock();
    if (left == 0) ++reachedZero;
    return left;
  }
  int reachedZero = 0;
};

TEST_F(ClassTable, ModuleClassObjectsAndLockCount) {
  SCountingModule module;
  ASSERT_EQ(Com::SComModule::Current(), &module);
  module.Init({{kFooClass, L"SFoo", &Com::CreateObjectInstance<SFooBar>}}, GUID_NULL, L"Test", GUID_NULL);
  ASSERT_EQ(module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE), S_OK);

  Com::SComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(kFooClass, CLSCTX_LOCAL_SERVER, nullptr, IClassFactory::Iid, factory.PutVoid()), S_OK);
  EXPECT_EQ(module.GetLockCount(), 0) << "class objects do not hold the module";
  {
    Com::SComPtr<IFoo> a, b;
    ASSERT_EQ(factory->CreateInstance(nullptr, IFoo::Iid, a.PutVoid()), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IFoo::Iid, b.PutVoid()), S_OK);
    EXPECT_EQ(module.GetLockCount(), 2);
    factory->LockServer(true);
    EXPECT_EQ(module.GetLockCount(), 3);
    factory->LockServer(false);
  }
  EXPECT_EQ(module.GetLockCount(), 0);
  EXPECT_EQ(module.reachedZero, 1) << "only when the last object went";

  module.Term();
  EXPECT_EQ(CoGetClassObject(kFooClass, CLSCTX_LOCAL_SERVER, nullptr, IClassFactory::Iid, factory.PutVoid()),
            REGDB_E_CLASSNOTREG);
}

}  // namespace
