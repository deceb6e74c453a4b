#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "com/AccessCheck.h"
#include "com/Accounts.h"
#include "velklib/Hive.h"

namespace {

using Com::SCallerIdentity;
using Com::SSecurityDescriptor;
using Com::SSid;

SCallerIdentity Caller(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}, bool authenticated = true) {
  SCallerIdentity c;
  c.uid = uid;
  c.gid = gid;
  c.groups = std::move(groups);
  c.authenticated = authenticated;
  return c;
}

class AccessChecks : public ::testing::Test {
protected:
  void SetUp() override {
    saved = Com::GetIdentityPolicy();
    Com::SIdentityPolicy policy;
    policy.serviceUid = 999;
    policy.hasAdminGroup = true;
    policy.adminGroup = 2000;
    Com::SetIdentityPolicy(policy);
  }
  void TearDown() override { Com::SetIdentityPolicy(saved); }
  Com::SIdentityPolicy saved;
};

TEST_F(AccessChecks, Table) {
  const SCallerIdentity alice = Caller(1000, 1000, {27, 2000});  // in the configured admin group
  const SCallerIdentity bob = Caller(1001, 1001);
  const SCallerIdentity carol = Caller(1002, 3000);  // primary group is the descriptor's group
  const SCallerIdentity root = Caller(0, 0);
  const SCallerIdentity service = Caller(999, 999);
  const SCallerIdentity anonymous = Caller(1000, 1000, {}, false);

  SSecurityDescriptor admin;  // the shape of the administrators' descriptor
  admin.AddAllowed(SSid::UnixGroup(3000), 1);
  admin.AddAllowed(Com::SidBuiltinAdministrators(), 1);
  admin.AddAllowed(Com::SidNetworkService(), 1);

  SSecurityDescriptor denyListedLast;
  denyListedLast.AddAllowed(Com::SidAuthenticatedUsers(), 1);
  denyListedLast.AddDenied(SSid::UnixUser(1001), 1);

  SSecurityDescriptor denyGroupFirst;
  denyGroupFirst.AddDenied(SSid::UnixGroup(2000), 1);
  denyGroupFirst.AddAllowed(Com::SidEveryone(), 1);

  SSecurityDescriptor noDacl;
  SSecurityDescriptor emptyDacl;
  emptyDacl.SetDacl({});

  SSecurityDescriptor inheritOnly;
  inheritOnly.AddAllowed(Com::SidAuthenticatedUsers(), 1, Com::AceFlagInheritOnly);

  SSecurityDescriptor genericAll, genericRead, executeOnly, allExecute;
  genericAll.AddAllowed(Com::SidAuthenticatedUsers(), Com::GENERIC_ALL);
  genericRead.AddAllowed(Com::SidAuthenticatedUsers(), Com::GENERIC_READ | Com::GENERIC_WRITE);
  executeOnly.AddAllowed(SSid::UnixUser(1000), 1);
  allExecute.AddAllowed(SSid::UnixUser(1000), 7);

  SSecurityDescriptor systemOnly;
  systemOnly.AddAllowed(Com::SidLocalSystem(), 1);

  struct Case {
    const char* what;
    const SSecurityDescriptor& sd;
    const SCallerIdentity& caller;
    uint32_t desired;
    bool granted;
  } cases[] = {
      {"admin group by its own SID", admin, carol, 1, true},
      {"configured admin group as Administrators", admin, alice, 1, true},
      {"root as Administrators", admin, root, 1, true},
      {"service account as Network Service", admin, service, 1, true},
      {"plain user", admin, bob, 1, false},
      {"anonymous", admin, anonymous, 1, false},
      {"deny wins though listed after the allow", denyListedLast, bob, 1, false},
      {"others keep the allow", denyListedLast, alice, 1, true},
      {"deny by supplementary group", denyGroupFirst, alice, 1, false},
      {"Everyone admits the rest", denyGroupFirst, bob, 1, true},
      {"Everyone admits anonymous", denyGroupFirst, anonymous, 1, true},
      {"no DACL admits authenticated callers", noDacl, bob, 1, true},
      {"no DACL never admits anonymous ones", noDacl, anonymous, 1, false},
      {"empty DACL admits nobody", emptyDacl, root, 1, false},
      {"inherit-only entries do not count", inheritOnly, alice, 1, false},
      {"generic all maps to execute", genericAll, bob, 1, true},
      {"generic read and write map to nothing", genericRead, bob, 1, false},
      {"generic execute desired", executeOnly, alice, Com::GENERIC_EXECUTE, true},
      {"all desired rights needed", executeOnly, alice, 3, false},
      {"all desired rights present", allExecute, alice, 3, true},
      {"nothing desired grants nothing", allExecute, alice, 0, false},
      {"root is Local System", systemOnly, root, 1, true},
      {"a user is not Local System", systemOnly, alice, 1, false},
  };
  for (const Case& c : cases) {
    uint32_t granted = 0xDEAD;
    EXPECT_EQ(Com::AccessCheck(c.sd, c.caller, c.desired, Com::ComGenericMapping, &granted), c.granted) << c.what;
    EXPECT_EQ(Com::CheckAccessHr(c.sd, c.caller, c.desired), c.granted ? S_OK : E_ACCESSDENIED) << c.what;
    if (c.granted) {
      EXPECT_EQ(granted, Com::MapGenericMask(c.desired, Com::ComGenericMapping)) << c.what;
    }
  }
}

TEST_F(AccessChecks, CallerSids) {
  auto sids = Com::CallerSids(Caller(999, 50, {51}), Com::GetIdentityPolicy());
  std::vector<std::string> texts;
  for (const SSid& sid : sids) texts.push_back(sid.ToString());
  EXPECT_EQ(texts, (std::vector<std::string>{"S-1-22-1-999", "S-1-22-2-50", "S-1-22-2-51", "S-1-1-0", "S-1-5-11",
                                             "S-1-5-19", "S-1-5-20"}));
  sids = Com::CallerSids(Caller(0, 0, {}, false), Com::GetIdentityPolicy());
  ASSERT_EQ(sids.size(), 2u) << "an unauthenticated caller is nobody in particular";
  EXPECT_EQ(sids[0], Com::SidEveryone());
  EXPECT_EQ(sids[1], Com::SidAnonymous());
}

TEST_F(AccessChecks, DefaultDescriptorNeverAdmitsEveryone) {
  SSecurityDescriptor sd = Com::DefaultAccessDescriptor();
  EXPECT_EQ(sd.owner, SSid::UnixUser(geteuid()));
  EXPECT_EQ(sd.group, SSid::UnixGroup(getegid()));
  ASSERT_TRUE(sd.HasDacl());
  for (const Com::SAce& ace : sd.GetDacl()) EXPECT_NE(ace.sid, Com::SidEveryone());
  EXPECT_FALSE(Com::AccessCheck(sd, Caller(1000, 1000, {}, false), Com::COM_RIGHTS_EXECUTE));
  EXPECT_TRUE(Com::AccessCheck(sd, Caller(1000, 1000), Com::COM_RIGHTS_EXECUTE));
  EXPECT_TRUE(Com::AccessCheck(sd, Caller(999, 999), Com::COM_RIGHTS_EXECUTE | Com::COM_RIGHTS_EXECUTE_REMOTE));
}

TEST(ProcessSecurity, CallAccessFollowsTheDescriptorSetOnce) {
  const SCallerIdentity alice = Caller(1000, 1000);
  EXPECT_EQ(Com::CheckCallAccess(alice), S_OK) << "default: authenticated callers";
  EXPECT_EQ(Com::CheckCallAccess(Caller(1000, 1000, {}, false)), E_ACCESSDENIED);

  SSecurityDescriptor onlyBob;
  onlyBob.AddAllowed(SSid::UnixUser(1001), Com::COM_RIGHTS_EXECUTE);
  ASSERT_EQ(CoInitializeSecurity(&onlyBob, RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_IMP_LEVEL_IMPERSONATE, EOAC_NONE), S_OK);
  EXPECT_EQ(Com::CheckCallAccess(alice), E_ACCESSDENIED);
  EXPECT_EQ(Com::CheckCallAccess(Caller(1001, 1001)), S_OK);
  EXPECT_EQ(CoInitializeSecurity(nullptr, RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_IMP_LEVEL_IMPERSONATE, EOAC_NONE),
            RPC_E_TOO_LATE);
  EXPECT_EQ(Com::GetProcessAccessDescriptor(), onlyBob);
}

TEST(CallContext, ImpersonationOnlyInsideACall) {
  SCallerIdentity out;
  EXPECT_EQ(CoImpersonateClient(), RPC_E_CALL_COMPLETE);
  EXPECT_EQ(CoRevertToSelf(), RPC_E_CALL_COMPLETE);
  EXPECT_EQ(Com::GetThreadIdentity(out), ERROR_NO_TOKEN);
  {
    Com::SCallContext call(Caller(1000, 1000));
    EXPECT_EQ(Com::GetThreadIdentity(out), ERROR_NO_TOKEN) << "not impersonating yet";
    ASSERT_EQ(CoImpersonateClient(), S_OK);
    ASSERT_EQ(Com::GetThreadIdentity(out), ERROR_SUCCESS);
    EXPECT_EQ(out.uid, 1000u);
    {
      Com::SCallContext nested(Caller(1001, 1001));
      ASSERT_EQ(CoImpersonateClient(), S_OK);
      ASSERT_EQ(Com::GetThreadIdentity(out), ERROR_SUCCESS);
      EXPECT_EQ(out.uid, 1001u);
    }
    ASSERT_EQ(Com::GetThreadIdentity(out), ERROR_SUCCESS);
    EXPECT_EQ(out.uid, 1000u) << "the outer call is back";
    EXPECT_EQ(CoRevertToSelf(), S_OK);
    EXPECT_EQ(Com::GetThreadIdentity(out), ERROR_NO_TOKEN);
  }
  EXPECT_EQ(CoImpersonateClient(), RPC_E_CALL_COMPLETE);
}

TEST(Accounts, SidsToNamesAndBack) {
  const std::wstring host = Com::LocalComputerName();
  ASSERT_FALSE(host.empty());
  struct Case {
    SSid sid;
    long result;
    const wchar_t* name;
    std::wstring domain;
    Com::SidNameUse use;
  } cases[] = {
      {SSid::UnixUser(0), ERROR_SUCCESS, L"root", host, Com::SidTypeUser},
      {SSid::UnixGroup(0), ERROR_SUCCESS, L"root", host, Com::SidTypeGroup},
      {Com::SidBuiltinAdministrators(), ERROR_SUCCESS, L"Administrators", L"BUILTIN", Com::SidTypeAlias},
      {Com::SidEveryone(), ERROR_SUCCESS, L"Everyone", L"", Com::SidTypeWellKnownGroup},
      {Com::SidNetworkService(), ERROR_SUCCESS, L"NETWORK SERVICE", L"NT AUTHORITY", Com::SidTypeWellKnownGroup},
      {SSid::UnixUser(4000000000u), ERROR_NONE_MAPPED, L"", L"", Com::SidTypeUser},
      {SSid(5, {21, 1, 2, 3, 1001}), ERROR_NONE_MAPPED, L"", L"", Com::SidTypeUser},
  };
  for (const Case& c : cases) {
    std::wstring name = L"unchanged", domain = L"unchanged";
    Com::SidNameUse use = Com::SidTypeDomain;
    EXPECT_EQ(Com::LookupAccountSid(L"", c.sid, name, domain, &use), c.result) << c.sid.ToString();
    if (c.result != ERROR_SUCCESS) {
      EXPECT_EQ(name, L"unchanged");
      continue;
    }
    EXPECT_EQ(name, c.name) << c.sid.ToString();
    EXPECT_EQ(domain, c.domain) << c.sid.ToString();
    EXPECT_EQ(use, c.use) << c.sid.ToString();
  }
  std::wstring name, domain;
  EXPECT_EQ(Com::LookupAccountSid(L"other-host.invalid", SSid::UnixUser(0), name, domain), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(Com::LookupAccountSid(L"LOCALHOST", SSid::UnixUser(0), name, domain), ERROR_SUCCESS);

  struct NameCase {
    std::wstring account;
    long result;
    std::string sid;
  } names[] = {
      {L"root", ERROR_SUCCESS, "S-1-22-1-0"},
      {host + L"\\root", ERROR_SUCCESS, "S-1-22-1-0"},
      {L"BUILTIN\\Administrators", ERROR_SUCCESS, "S-1-5-32-544"},
      {L"everyone", ERROR_SUCCESS, "S-1-1-0"},
      {L"NT AUTHORITY\\Everyone", ERROR_NONE_MAPPED, ""},
      {L"SOMEDOMAIN\\root", ERROR_NONE_MAPPED, ""},
      {L"a\\b\\c", ERROR_NONE_MAPPED, ""},
      {L"no-such-user-here", ERROR_NONE_MAPPED, ""},
      {L"", ERROR_NONE_MAPPED, ""},
  };
  for (const NameCase& c : names) {
    SSid sid;
    EXPECT_EQ(Com::LookupAccountName(L"", c.account, sid, domain), c.result) << Tools::Plat::WideToUtf8(c.account);
    if (c.result == ERROR_SUCCESS) {
      EXPECT_EQ(sid.ToString(), c.sid);
    }
  }
}

TEST(Accounts, IdentityOfUser) {
  SCallerIdentity root;
  ASSERT_TRUE(Com::IdentityOfUser(0, true, root));
  EXPECT_EQ(root.uid, 0u);
  EXPECT_EQ(root.gid, 0u);
  EXPECT_TRUE(root.authenticated);
  SCallerIdentity none;
  EXPECT_FALSE(Com::IdentityOfUser(4000000000u, true, none));
  const SCallerIdentity self = Com::ProcessIdentity();
  EXPECT_EQ(self.uid, geteuid());
  EXPECT_TRUE(self.authenticated);
}

}  // namespace
