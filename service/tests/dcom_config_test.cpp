/*
 * Checks how SXPSP2Cfg grants DCOM rights: CfgDCOMSecurity writes the server's LaunchPermission in
 * the classes hive, and ChkMachineActLim completes MachineLaunchRestriction in the machine hive.
 * Tests store descriptors as binary values, run one of the two calls and read the result back as
 * short texts, so that order and masks can be compared at once. SetUp gives the state in which
 * configuring succeeds, a registered AppID and an AdminGroupSID, and the failure cases each spoil
 * one condition.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "ComSecurityTestSupport.h"
#include "com/AccessCheck.h"
#include "com/SecurityDescriptor.h"
#include "service/ComSecurity.h"
#include "service/Firewall.h"

namespace {

namespace Plat = Tools::Plat;
using Com::SSecurityDescriptor;
using Com::SSid;

const std::wstring kAppId = L"{f8e5529d-4c00-11d3-80bc-00105a653379}";

// Goes through the hive directly, so a descriptor can stand under whatever value name the code
// under test reads.
void PutDescriptor(Plat::Hive hive, const std::wstring& key, const std::wstring& name, const SSecurityDescriptor& sd) {
  std::vector<uint8_t> blob = sd.Serialize();
  ASSERT_TRUE(Plat::SetValue(hive, key, Plat::MakeBinaryValue(name, blob.data(), blob.size())));
}

// False when the value is missing, is not binary or does not parse. The type and data are looked
// at only after GetValue has succeeded.
bool GetDescriptor(Plat::Hive hive, const std::wstring& key, const std::wstring& name, SSecurityDescriptor& sd) {
  Plat::RegValue value;
  return Plat::GetValue(hive, key, name, value) && value.type == Plat::RegBinary && SSecurityDescriptor::Parse(value.data, sd);
}

// "type:sid:mask" for each entry.
std::vector<std::string> Entries(const SSecurityDescriptor& sd) {
  // The mask is written in decimal, so 0x19 shows as 25, and an entry that is not of the allowed
  // type is shown as D. The order of the list is kept.
  std::vector<std::string> out;
  for (const Com::SAce& ace : sd.GetDacl())
    out.push_back(std::string(ace.type == Com::AceTypeAllowed ? "A:" : "D:") + ace.sid.ToString() + ":" +
                  std::to_string(ace.mask));
  return out;
}

// Used to notice a write: saving the hive puts a new file in place of the old one, so the inode
// changes even if the content is the same. Gives 0 when there is no file.
ino_t MachineHiveInode() {
  struct stat info {};
  return stat(Plat::HiveFilePath(Plat::Hive::Machine).c_str(), &info) == 0 ? info.st_ino : 0;
}

class DcomConfig : public ::testing::Test {
protected:
  // Also called by hand from the failure test, so it has to build the whole state from nothing.
  void SetUp() override {
    SecurityTest::ClearHives();
    ASSERT_TRUE(Plat::SetValue(Plat::Hive::Classes, L"AppID\\" + kAppId, Plat::MakeStringValue(L"", L"TarvoSrv")));
    ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, Srv::AdminOptionsKey(),
                               Plat::MakeStringValue(L"AdminGroupSID", L"S-1-22-2-3000")));
  }
  SecurityTest::TraceCapture trace;
  // Must be declared after the trace, since members are initialized in this order and it takes the
  // module from there.
  Srv::SXPSP2Cfg config{trace.Module()};
};

TEST_F(DcomConfig, LaunchPermissionFromTheDefaultPlusAdminGroupAndAuthenticatedUsers) {
  SSecurityDescriptor defaults;
  // Given fewer rights than the result shows, so that the raise by the call can be seen.
  defaults.AddAllowed(Com::SidBuiltinAdministrators(), 1);
  defaults.AddAllowed(Com::SidLocalSystem(), 7);
  PutDescriptor(Plat::Hive::Machine, Srv::OleKey, L"DefaultLaunchPermission", defaults);

  ASSERT_EQ(config.CfgDCOMSecurity(kAppId, true, true), S_OK) << trace.Text();
  SSecurityDescriptor launch;
  ASSERT_TRUE(GetDescriptor(Plat::Hive::Classes, L"AppID\\" + kAppId, L"LaunchPermission", launch));
  // The administrators' entry is raised from 1 to 31 where it stands, the one of S-1-5-18 keeps
  // its 7, and the group and authenticated users are appended with 25, which is 1 + 8 + 16.
  EXPECT_EQ(Entries(launch), (std::vector<std::string>{"A:S-1-5-32-544:31", "A:S-1-5-18:7", "A:S-1-22-2-3000:25",
                                                       "A:S-1-5-11:25"}));
  EXPECT_TRUE(trace.Has("() added DCOM activation permission for AdminGroupSID and authenticated users")) << trace.Text();
  EXPECT_TRUE(trace.Has("() checked and set machine wide DCOM activation permissions"));

  // Local activation only, for the group alone; without a stored default the runtime's own is taken.
  ASSERT_TRUE(Plat::DeleteValue(Plat::Hive::Machine, Srv::OleKey, L"DefaultLaunchPermission"));
  ASSERT_EQ(config.CfgDCOMSecurity(kAppId, false, false), S_OK);
  ASSERT_TRUE(GetDescriptor(Plat::Hive::Classes, L"AppID\\" + kAppId, L"LaunchPermission", launch));
  // The permission is built again from the default and not added to the one from the first call,
  // so S-1-5-11 is gone. The group gets 9, which is 1 + 8, without the 16 of the first call.
  EXPECT_EQ(Entries(launch), (std::vector<std::string>{"A:S-1-5-32-544:31", "A:S-1-5-18:31", "A:S-1-22-2-3000:9"}));
}

TEST_F(DcomConfig, FailuresWriteNothing) {
  struct Case {
    const char* what;
    // Takes away or spoils one thing after SetUp has built the full state.
    std::function<void()> prepare;
    HRESULT hr;
    const char* traced;
  } cases[] = {
      {"no AdminGroupSID", [] { Plat::DeleteValue(Plat::Hive::Machine, Srv::AdminOptionsKey(), L"AdminGroupSID"); },
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "\\AdminGroupSID for reading"},
      {"no Options key", [] { Plat::DeleteKey(Plat::Hive::Machine, Srv::AdminOptionsKey()); },
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "CurrentVersion\\Optionsfor reading"},
      {"AdminGroupSID not a SID",
       [] {
         Plat::SetValue(Plat::Hive::Machine, Srv::AdminOptionsKey(), Plat::MakeStringValue(L"AdminGroupSID", L"admins"));
       },
       HRESULT_FROM_WIN32(ERROR_INVALID_SID), "() AdminGroupSID admins invalid: "},
      {"server not registered", [] { Plat::DeleteKey(Plat::Hive::Classes, L"AppID\\" + kAppId); },
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "() could not open HKCR\\AppID\\{f8e5529d-4c00-11d3-80bc-00105a653379} for writing."},
      {"malformed default",
       [] {
         // A default that exists but cannot be parsed is an error, unlike a missing one, which is
         // replaced by the runtime's own.
         const uint8_t junk[] = {'T', 'v', 'S', 'D', 1, 0};
         Plat::SetValue(Plat::Hive::Machine, Srv::OleKey, Plat::MakeBinaryValue(L"DefaultLaunchPermission", junk, sizeof junk));
       },
       HRESULT_FROM_WIN32(ERROR_INVALID_SECURITY_DESCR), "() Default LaunchPermission SD invalid: "},
  };
  for (const Case& c : cases) {
    // Each case changes the hives, so the full state is built again first; otherwise the damage of
    // one case would decide the result of the next.
    SetUp();
    trace.Clear();
    c.prepare();
    EXPECT_EQ(config.CfgDCOMSecurity(kAppId, true, true), c.hr) << c.what;
    EXPECT_TRUE(trace.Has(c.traced)) << c.what << "\n" << trace.Text();
    Plat::RegValue value;
    // Both values must be absent, so a failure in any step must not leave the server's permission
    // or the machine limit half configured.
    EXPECT_FALSE(Plat::GetValue(Plat::Hive::Classes, L"AppID\\" + kAppId, L"LaunchPermission", value)) << c.what;
    EXPECT_FALSE(Plat::GetValue(Plat::Hive::Machine, Srv::OleKey, L"MachineLaunchRestriction", value)) << c.what;
  }
}

TEST_F(DcomConfig, MachineLaunchRestrictionForAuthenticatedUsers) {
  const SSid au = Com::SidAuthenticatedUsers(), ba = Com::SidBuiltinAdministrators();
  struct Case {
    const char* what;
    // In an entry the first number is the type, 0 for allowed and 1 for denied, and the third is
    // the mask.
    std::vector<Com::SAce> dacl;
    // Whether the hive is expected to be saved. A limit that already grants enough is left alone,
    // while removing a denied entry counts as a change even if the allowed one beside it is
    // complete.
    bool written;
    // In the execute only row the mask 1 becomes 25 in the same entry. With two denied entries of
    // masks 1 and 2 the second is removed, the first stays, and a new allowed entry with 25 is
    // appended.
    std::vector<std::string> after;
  } cases[] = {
      {"full rights already", {{0, 0, 0x1F, au}}, false, {"A:S-1-5-11:31"}},
      {"execute only gains activation", {{0, 0, 1, ba}, {0, 0, 1, au}}, true, {"A:S-1-5-32-544:1", "A:S-1-5-11:25"}},
      {"denied entry removed", {{1, 0, 0x1F, au}, {0, 0, 0x19, au}}, true, {"A:S-1-5-11:25"}},
      {"none gets one", {{0, 0, 31, ba}}, true, {"A:S-1-5-32-544:31", "A:S-1-5-11:25"}},
      {"only the last denied entry goes", {{1, 0, 1, au}, {1, 0, 2, au}}, true, {"D:S-1-5-11:1", "A:S-1-5-11:25"}},
      {"empty list", {}, true, {"A:S-1-5-11:25"}},
  };
  for (const Case& c : cases) {
    SSecurityDescriptor sd;
    sd.SetDacl(c.dacl);
    PutDescriptor(Plat::Hive::Machine, Srv::OleKey, L"MachineLaunchRestriction", sd);
    // Taken after the descriptor is stored, because that write changes the inode as well.
    const ino_t before = MachineHiveInode();
    ASSERT_EQ(config.ChkMachineActLim(), S_OK) << c.what;
    EXPECT_EQ(MachineHiveInode() != before, c.written) << c.what;
    SSecurityDescriptor after;
    ASSERT_TRUE(GetDescriptor(Plat::Hive::Machine, Srv::OleKey, L"MachineLaunchRestriction", after)) << c.what;
    EXPECT_EQ(Entries(after), c.after) << c.what;
  }

  // Without a stored limit the runtime's default is completed and written.
  ASSERT_TRUE(Plat::DeleteValue(Plat::Hive::Machine, Srv::OleKey, L"MachineLaunchRestriction"));
  ASSERT_EQ(config.ChkMachineActLim(), S_OK);
  SSecurityDescriptor after;
  ASSERT_TRUE(GetDescriptor(Plat::Hive::Machine, Srv::OleKey, L"MachineLaunchRestriction", after));
  // The two default entries already have 31 and stay as they are; the one for authenticated users
  // is appended.
  EXPECT_EQ(Entries(after), (std::vector<std::string>{"A:S-1-5-32-544:31", "A:S-1-5-18:31", "A:S-1-5-11:25"}));

  const uint8_t junk[] = {1, 2, 3};
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, Srv::OleKey, Plat::MakeBinaryValue(L"MachineLaunchRestriction", junk, 3)));
  // A stored limit that cannot be parsed gives an error; the runtime's default is taken only when
  // no value is there.
  EXPECT_EQ(config.ChkMachineActLim(), HRESULT_FROM_WIN32(ERROR_INVALID_SECURITY_DESCR));
  EXPECT_TRUE(trace.Has("() Default MachineLaunchRestrictionsSD invalid: "));
}

}  // namespace
