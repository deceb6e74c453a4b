// The registry of component hooks and the opaque references of the start-up context.
#include <gtest/gtest.h>

#include <string>

#include "seam/StartupSeam.h"

namespace {

using Srv::SComponentGroup;

TEST(StartupSeam, RegistrationReplacesClearsAndIgnoresInvalidGroups) {
  const SComponentGroup g = SComponentGroup::Voicemail;
  EXPECT_FALSE(Srv::IsComponentPresent(g));
  EXPECT_FALSE(Srv::GetComponentHooks(g).create);

  int which = 0;
  Srv::SComponentHooks first, second;
  first.create = [&](Srv::SStartupContext&) { which = 1; return S_OK; };
  second.create = [&](Srv::SStartupContext&) { which = 2; return S_OK; };
  Srv::RegisterComponent(g, first);
  Srv::SStartupContext context;
  { Srv::SComponentRegistration registration(g, second); }
  ASSERT_TRUE(Srv::IsComponentPresent(g));
  EXPECT_EQ(Srv::GetComponentHooks(g).create(context), S_OK);
  EXPECT_EQ(which, 2) << "the last registration wins";

  // A group with one hook of any kind is present; clearing removes every hook.
  for (int kind = 0; kind < 2; ++kind) {
    Srv::SComponentHooks one;
    if (kind == 0) one.describe = [] { return std::wstring(L"x"); };
    else one.initialise = [](Srv::SStartupContext&) { return S_OK; };
    Srv::RegisterComponent(g, one);
    EXPECT_TRUE(Srv::IsComponentPresent(g)) << kind;
    Srv::UnregisterComponent(g);
    EXPECT_FALSE(Srv::IsComponentPresent(g)) << kind;
  }

  for (SComponentGroup bad : {SComponentGroup::Count, static_cast<SComponentGroup>(-1), static_cast<SComponentGroup>(99)}) {
    Srv::SComponentHooks releaseOnly;
    releaseOnly.release = [] {};
    Srv::RegisterComponent(bad, releaseOnly);
    EXPECT_FALSE(Srv::IsComponentPresent(bad));
    EXPECT_STREQ(Srv::ComponentName(bad), "unknown component");
  }
}

struct Store {
  int value = 7;
};
struct OtherStore {
  int value = 9;
};

TEST(StartupSeam, OpaqueReferenceGivesItsObjectOnlyAsItsOwnType) {
  Store store;
  Srv::SOpaqueRef ref(&store);
  EXPECT_FALSE(ref.IsEmpty());
  EXPECT_EQ(ref.Get<Store>(), &store);
  EXPECT_EQ(ref.Get<OtherStore>(), nullptr);

  const Srv::SOpaqueRef empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.Get<Store>(), nullptr);
  EXPECT_TRUE(Srv::SOpaqueRef(static_cast<Store*>(nullptr)).IsEmpty());
}

}  // namespace
