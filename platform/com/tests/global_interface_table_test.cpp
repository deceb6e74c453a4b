#include <gtest/gtest.h>

#include <thread>

#include "com/ClassTable.h"
#include "com/GlobalInterfaceTable.h"
#include "com/Unknown.h"

namespace {

struct IFoo : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{33333333-0000-0000-0000-000000000001}");
  virtual int Foo() = 0;
};
struct IBar : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{33333333-0000-0000-0000-000000000002}");
  virtual int Bar() = 0;
};

bool g_destroyed = false;

class SFooBar : public Com::SComObjectNoLock<IFoo, IBar> {
public:
  ~SFooBar() override { g_destroyed = true; }
  int Foo() override { return 7; }
  int Bar() override { return 8; }
};

Com::SComPtr<IGlobalInterfaceTable> Table() {
  Com::SComPtr<IGlobalInterfaceTable> table;
  EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                             table.PutVoid()),
            S_OK);
  return table;
}

TEST(GlobalInterfaceTable, OneTablePerProcess) {
  Com::SComPtr<IGlobalInterfaceTable> a = Table(), b = Table();
  ASSERT_TRUE(a);
  EXPECT_EQ(a.Get(), b.Get());
  Com::SComPtr<IGlobalInterfaceTable> none;
  EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_LOCAL_SERVER, IID_IGlobalInterfaceTable,
                             none.PutVoid()),
            REGDB_E_CLASSNOTREG);
}

TEST(GlobalInterfaceTable, RegisterGetRevoke) {
  Com::SComPtr<IGlobalInterfaceTable> table = Table();
  ASSERT_TRUE(table);
  g_destroyed = false;
  uint32_t cookie = 0;
  {
    Com::SComPtr<SFooBar> object = Com::MakeObject<SFooBar>();
    ASSERT_EQ(table->RegisterInterfaceInGlobal(object->GetUnknown(), IFoo::Iid, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(object->GetRefCount(), 2u);
  }
  EXPECT_FALSE(g_destroyed) << "the table keeps the object alive";

  // Another thread fetches it, for the registered interface and for another one.
  std::thread([&] {
    Com::SComPtr<IFoo> foo;
    ASSERT_EQ(table->GetInterfaceFromGlobal(cookie, IFoo::Iid, foo.PutVoid()), S_OK);
    EXPECT_EQ(foo->Foo(), 7);
    Com::SComPtr<IBar> bar;
    ASSERT_EQ(table->GetInterfaceFromGlobal(cookie, IBar::Iid, bar.PutVoid()), S_OK);
    EXPECT_EQ(bar->Bar(), 8);
  }).join();

  Com::SComPtr<IFoo> held;
  ASSERT_EQ(table->GetInterfaceFromGlobal(cookie, IFoo::Iid, held.PutVoid()), S_OK);
  EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
  EXPECT_FALSE(g_destroyed) << "a fetched reference outlives the revocation";
  held.Reset();
  EXPECT_TRUE(g_destroyed);

  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(table->GetInterfaceFromGlobal(cookie, IFoo::Iid, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG);
  EXPECT_EQ(table->RegisterInterfaceInGlobal(nullptr, IFoo::Iid, &cookie), E_INVALIDARG);
}

TEST(GlobalInterfaceTable, RefusesInterfacesTheObjectLacks) {
  Com::SComPtr<IGlobalInterfaceTable> table = Table();
  Com::SComPtr<SFooBar> object = Com::MakeObject<SFooBar>();
  uint32_t cookie = 123;
  EXPECT_EQ(table->RegisterInterfaceInGlobal(object->GetUnknown(), IGlobalInterfaceTable::Iid, &cookie), E_NOINTERFACE);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(object->GetRefCount(), 1u);

  uint32_t first = 0, second = 0;
  ASSERT_EQ(table->RegisterInterfaceInGlobal(object->GetUnknown(), IFoo::Iid, &first), S_OK);
  ASSERT_EQ(table->RegisterInterfaceInGlobal(object->GetUnknown(), IBar::Iid, &second), S_OK);
  EXPECT_NE(first, second);
  Com::SComPtr<IUnknown> unknown;
  EXPECT_EQ(table->GetInterfaceFromGlobal(second, IGlobalInterfaceTable::Iid, unknown.PutVoid()), E_NOINTERFACE);
  EXPECT_EQ(table->RevokeInterfaceFromGlobal(first), S_OK);
  EXPECT_EQ(table->RevokeInterfaceFromGlobal(second), S_OK);
  EXPECT_EQ(object->GetRefCount(), 1u);
}

}  // namespace

TEST(GlobalInterfaceTable, ServerHelpersClearTheCookieAndGiveOwnReferences) {
  g_destroyed = false;
  uint32_t cookie = 77;
  {
    Com::SComPtr<SFooBar> foo = Com::MakeObject<SFooBar>();
    EXPECT_EQ(CoRegItfInGlb(static_cast<IFoo*>(foo.Get()), IBar::Iid, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
  }
  Com::SComPtr<IBar> bar;
  ASSERT_EQ(CoGetItfFromGlb(cookie, IBar::Iid, bar.PutVoid()), S_OK);
  EXPECT_EQ(bar->Bar(), 8);
  EXPECT_EQ(CoRevItfFromGlb(cookie), S_OK);
  EXPECT_FALSE(g_destroyed) << "the caller still holds its reference";
  bar.Reset();
  EXPECT_TRUE(g_destroyed);
  EXPECT_EQ(CoGetItfFromGlb(cookie, IBar::Iid, bar.PutVoid()), E_INVALIDARG);
  uint32_t refused = 77;
  EXPECT_EQ(CoRegItfInGlb(nullptr, IBar::Iid, &refused), E_INVALIDARG);
  EXPECT_EQ(refused, 0u) << "a refused registration leaves no stale cookie";
}
