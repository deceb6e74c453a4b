/*
 * Runs the Srv functions for security descriptors, account names and product information against
 * real settings hives, which are cleared before each test. A test puts a value into the machine
 * hive, calls the function and compares the HRESULT, the object handed back and the captured trace
 * text. The trace matters because different causes can share one HRESULT. Descriptors obtained
 * from the two getters belong to the caller and go back through FreeSecurityDescriptor. The
 * product information component is registered outside the fixture, so its test revokes it itself.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "ComSecurityTestSupport.h"
#include "com/AccessCheck.h"
#include "com/Accounts.h"
#include "service/ComSecurity.h"
#include "velklib/Config.h"

namespace {

namespace Plat = Tools::Plat;
using Com::SSecurityDescriptor;
using Com::SSid;

// The local settings' "Options" key, where "sd" and "asd" live.
std::wstring OptionsKey() {
  // Asking SConfig for the key makes raw writes land where config.GetBinary reads.
  Tools::SConfig config(Tools::SConfig::SourceMachine);
  return config.GetSectionKey();
}

// Writes the bytes unchecked. StoreSecurityDescriptor refuses an invalid descriptor, so malformed
// blobs can get into the hive only this way. A failing ASSERT in this helper ends the helper, not
// the test that called it.
void StoreRaw(const std::string& name, const std::vector<uint8_t>& bytes) {
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, OptionsKey(),
                             Plat::MakeBinaryValue(Plat::Utf8ToWide(name), bytes.data(), bytes.size())));
}

// Stores the text as it is, so tests can also put something here that is no SID.
void SetAdminGroupSid(const std::wstring& text) {
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, Srv::AdminOptionsKey(), Plat::MakeStringValue(L"AdminGroupSID", text)));
}

// Values left by another test would change results, for instance a stored "sd" would hide the
// default, so the hives are cleared before each test. The trace is captured anew for each one.
class ComSecurity : public ::testing::Test {
protected:
  void SetUp() override { SecurityTest::ClearHives(); }
  SecurityTest::TraceCapture trace;
};

TEST_F(ComSecurity, WithoutStoredDescriptorTheDefaultAdmitsNoAnonymousCaller) {
  Com::SSecurityDescriptor* sd = nullptr;
  ASSERT_EQ(Srv::GetSecurityDescriptor(&sd), S_OK);
  ASSERT_NE(sd, nullptr);
  // Owner and group are the effective ids of the running process, so they are computed here
  // instead of being written down.
  EXPECT_EQ(sd->owner, SSid::UnixUser(geteuid()));
  EXPECT_EQ(sd->group, SSid::UnixGroup(getegid()));
  ASSERT_TRUE(sd->HasDacl());
  std::vector<std::string> sids;
  for (const Com::SAce& ace : sd->GetDacl()) sids.push_back(ace.sid.ToString());
  // Order counts in this comparison: authenticated users, administrators, then the user the
  // process runs as.
  EXPECT_EQ(sids, (std::vector<std::string>{"S-1-5-11", "S-1-5-32-544", SSid::UnixUser(geteuid()).ToString()}));
  // An identity with nothing set matches none of the three entries and is therefore turned away.
  Com::SCallerIdentity anonymous;
  EXPECT_FALSE(Com::AccessCheck(*sd, anonymous, Com::COM_RIGHTS_EXECUTE));
  EXPECT_TRUE(trace.Has("missing security descriptor, using default")) << trace.Text();
  EXPECT_TRUE(Srv::FreeSecurityDescriptor(sd));
}

TEST_F(ComSecurity, StoredDescriptorIsUsedAndBadOnesAreRefused) {
  SSecurityDescriptor stored;
  stored.owner = SSid::UnixUser(1000);
  stored.AddAllowed(SSid::UnixGroup(3000), 7);
  ASSERT_TRUE(Srv::StoreSecurityDescriptor(&stored, "sd"));

  Com::SSecurityDescriptor* sd = nullptr;
  ASSERT_EQ(Srv::GetSecurityDescriptor(&sd), S_OK);
  // The whole descriptor is compared, so owner, group and entries have to survive the way through
  // the hive.
  EXPECT_EQ(*sd, stored);
  EXPECT_FALSE(trace.Has("missing security descriptor"));
  Srv::FreeSecurityDescriptor(sd);

  std::vector<uint8_t> good = stored.Serialize();
  // Each variant differs from the good blob in one respect: two bytes missing at the end, or
  // another version in byte 4 with the length unchanged.
  std::vector<uint8_t> truncated(good.begin(), good.end() - 2);
  std::vector<uint8_t> wrongVersion = good;
  wrongVersion[4] = 9;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {{"empty", {}}, {"truncated", truncated}, {"wrong version", wrongVersion}, {"text", {'a', 'b', 'c'}}};
  for (const Case& c : cases) {
    // Without this the lines of the previous case would still be found and the checks below would
    // pass on them.
    trace.Clear();
    StoreRaw("sd", c.bytes);
    // A refused descriptor is no error for the caller: the call returns S_OK with the default, and
    // the refusal shows in the trace alone.
    ASSERT_EQ(Srv::GetSecurityDescriptor(&sd), S_OK) << c.what;
    EXPECT_EQ(*sd, Com::DefaultAccessDescriptor()) << c.what;
    EXPECT_TRUE(trace.Has("() stored security descriptor \"sd\" refused: ")) << c.what << "\n" << trace.Text();
    EXPECT_TRUE(trace.Has("missing security descriptor, using default")) << c.what;
    Srv::FreeSecurityDescriptor(sd);
  }
}

TEST_F(ComSecurity, AdminDescriptorListsGroupAdministratorsAndNetworkService) {
  SetAdminGroupSid(L"S-1-22-2-3000");
  Com::SSecurityDescriptor* sd = nullptr;
  ASSERT_EQ(Srv::GetAdminSecurityDescriptor(&sd), S_OK);
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->owner, Com::SidBuiltinAdministrators());
  EXPECT_EQ(sd->group, Com::SidBuiltinAdministrators());
  // An ASSERT, since the loop below indexes three entries.
  ASSERT_EQ(sd->GetDacl().size(), 3u);
  // The group from AdminGroupSID comes first; S-1-22-2-3000 is the text form of UnixGroup(3000).
  const SSid expected[] = {SSid::UnixGroup(3000), Com::SidBuiltinAdministrators(), Com::SidNetworkService()};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sd->GetDacl()[i].sid, expected[i]) << i;
    EXPECT_EQ(sd->GetDacl()[i].mask, 1u) << i;
    EXPECT_EQ(sd->GetDacl()[i].type, Com::AceTypeAllowed) << i;
  }
  // A member of the group passes the administrator check, another user does not.
  Com::SCallerIdentity member, other;
  member.uid = 1000;
  member.gid = 100;
  member.groups = {3000};
  member.authenticated = true;
  // A copy without the group 3000 and otherwise equal, still authenticated with gid 100. The
  // refusal can therefore come from the missing membership alone.
  other = member;
  other.groups.clear();
  EXPECT_TRUE(Com::AccessCheck(*sd, member, Com::COM_RIGHTS_EXECUTE));
  EXPECT_FALSE(Com::AccessCheck(*sd, other, Com::COM_RIGHTS_EXECUTE));
  Srv::FreeSecurityDescriptor(sd);
}

TEST_F(ComSecurity, AdminDescriptorFailures) {
  const std::string key = Plat::WideToUtf8(Srv::AdminOptionsKey());
  // Starts as a pointer that is neither null nor valid, to show that the function sets it to null
  // when it fails. It is never dereferenced.
  Com::SSecurityDescriptor* sd = reinterpret_cast<Com::SSecurityDescriptor*>(1);
  EXPECT_EQ(Srv::GetAdminSecurityDescriptor(&sd), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(sd, nullptr);
  EXPECT_TRUE(trace.Has("() Could not open HKLM\\" + key + "for reading")) << trace.Text();

  // Another value makes the key exist, so now reading the value fails instead of opening the key.
  // Both give the same HRESULT and can be told apart by the trace text.
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, Srv::AdminOptionsKey(), Plat::MakeDwordValue(L"Other", 1)));
  EXPECT_EQ(Srv::GetAdminSecurityDescriptor(&sd), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(trace.Has("() Could not read HKLM\\" + key + "\\AdminGroupSID for reading")) << trace.Text();

  struct Case {
    // The last row is a SID text of 52 characters. It fails while being read, with ERROR_MORE_DATA
    // and the trace for reading, before anyone checks whether it is a valid SID.
    std::wstring value;
    HRESULT hr;
    const char* traced;
  } cases[] = {
      {L"Administrators of the world", HRESULT_FROM_WIN32(ERROR_INVALID_SID),
       "() AdminGroupSID Administrators of the world invalid: The security ID structure is invalid."},
      {L"", HRESULT_FROM_WIN32(ERROR_INVALID_SID), "() AdminGroupSID  invalid: "},
      {L"S-1-5-21-1111111111-2222222222-3333333333-4444444444", HRESULT_FROM_WIN32(ERROR_MORE_DATA), "for reading"},
  };
  for (const Case& c : cases) {
    trace.Clear();
    SetAdminGroupSid(c.value);
    EXPECT_EQ(Srv::GetAdminSecurityDescriptor(&sd), c.hr) << Plat::WideToUtf8(c.value);
    EXPECT_EQ(sd, nullptr);
    EXPECT_TRUE(trace.Has(c.traced)) << trace.Text();
  }
}

TEST_F(ComSecurity, StoreAndFree) {
  EXPECT_FALSE(Srv::StoreSecurityDescriptor(nullptr, "asd"));
  SSecurityDescriptor invalid;
  // A default SSid in an entry makes the whole descriptor invalid, so it is not stored.
  invalid.AddAllowed(SSid(), 1);
  EXPECT_FALSE(Srv::StoreSecurityDescriptor(&invalid, "asd"));
  // The object is a local variable, so it must not be released; the function checks validity first
  // and returns false.
  EXPECT_FALSE(Srv::FreeSecurityDescriptor(&invalid)) << "an invalid descriptor is left alone";
  EXPECT_FALSE(Srv::FreeSecurityDescriptor(nullptr));

  SSecurityDescriptor sd;
  sd.AddDenied(Com::SidAnonymous(), 1);
  ASSERT_TRUE(Srv::StoreSecurityDescriptor(&sd, "asd"));
  Tools::SConfig config(Tools::SConfig::SourceMachine);
  std::vector<uint8_t> blob(256);
  // The size goes in as the buffer's capacity, 256, and comes back as the number of bytes read.
  // The blob is cut to it before parsing, so that unused buffer bytes are not taken for content.
  unsigned size = static_cast<unsigned>(blob.size());
  ASSERT_TRUE(config.GetBinary("asd", blob.data(), &size));
  blob.resize(size);
  SSecurityDescriptor back;
  ASSERT_TRUE(SSecurityDescriptor::Parse(blob, back));
  EXPECT_EQ(back, sd);
}

TEST_F(ComSecurity, AccountNamesOfSids) {
  // Accounts of the machine itself are given as host\name, so the expected text for uid 0 depends
  // on where the test runs.
  const std::wstring host = Com::LocalComputerName();
  struct Case {
    // The two failures differ in kind: uid 4000000000 is a well-formed SID without an account,
    // while the last row cannot be parsed at all.
    std::wstring sid;
    HRESULT hr;
    std::wstring account;
  } cases[] = {
      {L"S-1-1-0", S_OK, L"Everyone"},
      {L"S-1-5-32-544", S_OK, L"BUILTIN\\Administrators"},
      {L"S-1-22-1-0", S_OK, host + L"\\root"},
      {L"S-1-22-1-4000000000", HRESULT_FROM_WIN32(ERROR_NONE_MAPPED), L"unchanged"},
      {L"not a sid", HRESULT_FROM_WIN32(ERROR_INVALID_SID), L"unchanged"},
  };
  for (const Case& c : cases) {
    // Preset so that a write on failure shows: the account must be left untouched unless the
    // lookup succeeds.
    std::wstring account = L"unchanged";
    EXPECT_EQ(Srv::LookupAccountBySidString(L"", c.sid, account), c.hr) << Plat::WideToUtf8(c.sid);
    EXPECT_EQ(account, c.account) << Plat::WideToUtf8(c.sid);
  }
}

TEST_F(ComSecurity, ProductInformationFromTheComponent) {
  Srv::SProductInformation record;
  record.fields[0] = L"before";
  // Makes sure no component is registered, so the first call fails with 0x80040154, class not
  // registered.
  Srv::RevokeProductInformationComponent();
  Srv::GetAndTraceProductInformation(record, trace.Module());
  EXPECT_EQ(record.ProductName(), L"before") << "the record stays as it was";
  EXPECT_TRUE(trace.Has("() could not read product info, err: 0x80040154")) << trace.Text();

  Srv::SProductInformation installed;
  // Field i holds the text f and i + 1, so the accessors can be checked by position: Language
  // gives f15 and is fields[14], Patches gives f18 and is fields[17].
  for (size_t i = 0; i < installed.fields.size(); ++i) installed.fields[i] = L"f" + std::to_wstring(i + 1);
  installed.fields[4].clear();  // install location: the program's folder
  ASSERT_EQ(Srv::RegisterProductInformationComponent(L"{CODE}", installed), S_OK);

  trace.Clear();
  Srv::GetAndTraceProductInformation(record, trace.Module());
  EXPECT_EQ(record.ProductName(), L"f1");
  EXPECT_EQ(record.Language(), L"f15");
  EXPECT_EQ(record.Patches(), L"f18");
  EXPECT_FALSE(record.InstallLocation().empty());
  // The location left out above is filled in with a folder that ends in a slash.
  EXPECT_EQ(record.InstallLocation().back(), L'/');
  const std::string text = trace.Text();
  for (const char* line : {"ProductName:     f1", "ProductVersion:  f2", "PackageCode:     f17", "Language:        f15",
                           "InstallSource:   f6", "InstallDate:     f7", "Patches:         f18"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_LT(text.find("ProductName:"), text.find("Patches:"));

  // Another product's code is not answered.
  Tools::SConfig config(Tools::SConfig::SourceMachine);
  // The component was registered for {CODE}; with another code in the settings the query finds
  // nothing and the record keeps its old content.
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, config.GetSectionKey(), Plat::MakeStringValue(L"ProductCode", L"{OTHER}")));
  trace.Clear();
  record.fields[0] = L"kept";
  Srv::GetAndTraceProductInformation(record, 0);
  EXPECT_EQ(record.ProductName(), L"kept");
  // The registration outlives the fixture, so it is taken back here.
  Srv::RevokeProductInformationComponent();
}

}  // namespace
