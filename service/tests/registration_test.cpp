// The entry point's switches, the COM server's registration records, the service's unit file, and the
// firewall and DCOM set-up switch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ServiceTestSupport.h"
#include "com/Registration.h"
#include "service/ComSecurity.h"
#include "service/EntryPoint.h"
#include "service/ProgramInfo.h"
#include "service/ServiceControl.h"
#include "service/ServiceModule.h"
#include "velklib/Hive.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace {

namespace Plat = Tools::Plat;
using Srv::Switch;

// Puts a fixed program path in front as argv[0], because CommandText leaves the first argument
// out. The list is taken by value, so the insertion does not change the table row of the caller.
Switch Scan(std::vector<const char*> args) {
  args.insert(args.begin(), "/opt/tarvo/bin/tarvosrv");
  return Srv::ScanSwitches(Srv::CommandText(static_cast<int>(args.size()), args.data()));
}

// A switch starts with '-' or '/', its case is ignored, and its name must run to the very end of
// the joined arguments. In "my-dir/-UnregServer" the scan tries "-dir/-UnregServer", then
// "/-UnregServer", and only the third marker gives a name that matches.
TEST(Switches, ScanTable) {
  const struct {
    std::vector<const char*> args;
    Switch expected;
  } cases[] = {
      {{"-RegServer"}, Switch::RegServer},
      {{"/regserver"}, Switch::RegServer},
      {{"-REGSERVER"}, Switch::RegServer},
      {{"-UnregServer"}, Switch::UnregServer},
      {{"/unregcomserver"}, Switch::UnregComServer},
      {{"-Service"}, Switch::Service},
      {{"-comservice"}, Switch::ComService},
      {{"/XPSP2Config"}, Switch::XPSP2Config},
      {{"-standbykey"}, Switch::StandbyKey},
      {{}, Switch::None},
      {{"setup"}, Switch::None},
      {{"-RegServer", "now"}, Switch::None},   // the switch must end the command line
      {{"-RegServerX"}, Switch::None},
      {{"-Reg Server"}, Switch::None},
      {{"setup", "-Service"}, Switch::Service},
      {{"--RegServer"}, Switch::RegServer},   // the scan goes on after a marker that did not match
      {{"my-dir/-UnregServer"}, Switch::UnregServer},
      {{"-x", "/Service"}, Switch::Service},
  };
  for (const auto& c : cases) {
    std::string text;
    // The joined text is only the failure message, so that a wrong row can be told from the
    // others.
    for (const char* a : c.args) text += std::string(a) + " ";
    EXPECT_EQ(Scan(c.args), c.expected) << text;
  }
}

// The scan also looks at markers inside a word, so a program path with a dash or slash could pass
// for a switch. CommandText prevents that by dropping argv[0].
TEST(Switches, ProgramPathIsNeverScanned) {
  // The path ends in a complete switch name, and an argument count of 1 leaves nothing else to
  // scan.
  const char* pathOnly[] = {"/srv/-RegServer"};
  EXPECT_EQ(Srv::ScanSwitches(Srv::CommandText(1, pathOnly)), Switch::None);
  const char* withDash[] = {"/opt/my-tools/tarvo-srv", "-Service"};
  // Neither dash of the path, in "my-tools" or "tarvo-srv", reaches the text: it is exactly the
  // second argument.
  EXPECT_EQ(Srv::CommandText(2, withDash), "-Service");
  EXPECT_EQ(Srv::ScanSwitches(Srv::CommandText(2, withDash)), Switch::Service);
}

// SwitchProblems returns one text for each problem and an empty list when the arguments are
// acceptable. An argument that starts with '/' but is no known switch, such as /var/lib/x, is
// taken as a path and not reported, while an unknown name after '-' is.
TEST(Switches, ProblemsRefuseUnknownLateAndDoubledSwitches) {
  const struct {
    std::vector<const char*> args;
    // The last row shows that one command line can give two problems: '-RegServer' is not the last
    // argument, and there is more than one switch. Both must come in this order.
    std::vector<const char*> problems;  // each a part of one problem text, in order
  } cases[] = {
      {{"-RegServer"}, {}},
      {{"--regserver"}, {}},
      {{"setup", "/var/lib/x"}, {}},
      {{"-Foo", "setup", "/var/lib/x"}, {"unknown switch '-Foo'"}},
      {{"-Frob"}, {"unknown switch '-Frob'"}},
      {{"/RegServer", "now"}, {"switch '/RegServer' must be the last argument"}},
      {{"-RegServer", "-Service"},
       {"switch '-RegServer' must be the last argument", "one switch at a time, not '-RegServer', '-Service'"}},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"tarvosrv"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::vector<std::string> got = Srv::SwitchProblems(static_cast<int>(argv.size()), argv.data());
    // The assertion ends the test on a different count, because the loop below uses the index of
    // one list for the other. The modulo keeps the message in range: with arguments it names
    // argv[1], and with the program name alone 1 % 1 is 0.
    ASSERT_EQ(got.size(), c.problems.size()) << argv[1 % argv.size()];
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(c.problems[i]), std::string::npos) << got[i];
  }
}

// ---- registration --------------------------------------------------------------------------------

std::wstring ClassesText(const std::wstring& key, const std::wstring& name = std::wstring()) {
  // Reads one value of the Classes hive as text. A value that cannot be read gives an empty text,
  // so a test that must tell a missing value from an empty one calls GetValue or KeyExists itself.
  Plat::RegValue value;
  std::wstring text;
  if (Plat::GetValue(Plat::Hive::Classes, key, name, value)) Plat::GetValueText(value, text);
  return text;
}

// Gives each test a unit folder and settings of its own through two environment variables, so that
// registering and installing never touch those of the machine.
class Registration : public ::testing::Test {
protected:
  void SetUp() override {
    folder = svctest::TestFolder();
    units = folder + "/units";
    // The folder has to exist before a test installs the service: with a missing one,
    // RegisterServer fails with "Couldn't open service manager".
    svctest::fs::create_directories(units);
    ::setenv("TARVO_UNIT_DIR", units.c_str(), 1);
    // Hives of this test alone, also when all tests run in one process.
    ::setenv("TARVO_SETTINGS_DIR", (folder + "/settings").c_str(), 1);
    // Comes after the variables are set, so that the module works on this test's folders from its
    // first call on.
    module.Init(nullptr, Srv::IdsServiceName, Srv::IdsDisplayName, Srv::IdsDescription, Srv::LibId, Srv::ObjectMap());
  }
  void TearDown() override {
    ::unsetenv("TARVO_UNIT_DIR");
    ::unsetenv("TARVO_SETTINGS_DIR");
  }

  std::string UnitFile() const { return units + "/TarvoSrv.service"; }
  bool UnitExists() const { return svctest::fs::exists(UnitFile()); }

  std::string folder, units;
  CServiceModule module;
};

// With the second argument false, RegisterServer writes the COM records only. The ids are written
// out here and not taken from the Srv constants, so that an accidental change of an id, which
// would cut off existing clients, fails the test.
TEST_F(Registration, RegServerWritesAppIdAndClassesAndUnregServerRemovesThem) {
  ASSERT_EQ(module.RegisterServer(true, false, false), S_OK);

  const std::wstring appKey = L"AppID\\{f8e5529d-4c00-11d3-80bc-00105a653379}";
  EXPECT_EQ(ClassesText(appKey), L"TarvoSrv");
  // The entry under the program's file name leads back to the AppID, so it must name the same id
  // as appKey.
  EXPECT_EQ(ClassesText(L"AppID\\TarvoSrv.exe", L"AppID"), L"{f8e5529d-4c00-11d3-80bc-00105a653379}");
  EXPECT_EQ(ClassesText(appKey, L"LocalService"), L"");  // a plain COM server
  const struct {
    const wchar_t* name;
    const wchar_t* clsid;
  } classes[] = {{L"SClPhone", L"{f8e55293-4c00-11d3-80bc-00105a653379}"},
                 {L"SClPBX", L"{f8e55292-4c00-11d3-80bc-00105a653379}"},
                 {L"PBXConfig", L"{f8e5546f-4c00-11d3-80bc-00105a653379}"}};
  // Follows the records as COM does: TarvoSrv.SClPBX names the class id and, through CurVer, the
  // versioned TarvoSrv.SClPBX.1, which must lead to the same class id. The CLSID key then names
  // the program to start, the AppID and the type library.
  for (const auto& c : classes) {
    const std::wstring progId = std::wstring(L"TarvoSrv.") + c.name;
    EXPECT_EQ(ClassesText(progId + L"\\CLSID"), c.clsid);
    EXPECT_EQ(ClassesText(progId + L"\\CurVer"), progId + L".1");
    EXPECT_EQ(ClassesText(progId + L".1\\CLSID"), c.clsid);
    const std::wstring key = std::wstring(L"CLSID\\") + c.clsid;
    EXPECT_EQ(ClassesText(key), std::wstring(c.name) + L" Class");
    EXPECT_EQ(ClassesText(key + L"\\LocalServer32"), CServiceModule::GetModulePath());
    EXPECT_EQ(ClassesText(key, L"AppID"), L"{f8e5529d-4c00-11d3-80bc-00105a653379}");
    EXPECT_EQ(ClassesText(key + L"\\TypeLib"), L"{f8e5546e-4c00-11d3-80bc-00105a653379}");
  }
  // The fixture's unit folder is usable, so a unit file here could only come from the
  // registration.
  EXPECT_FALSE(UnitExists());

  ASSERT_EQ(module.UnregisterServer(false), S_OK);
  // One key of each kind is looked up: the AppID, the file name entry, a program id and a class
  // id.
  EXPECT_FALSE(Plat::KeyExists(Plat::Hive::Classes, appKey));
  EXPECT_FALSE(Plat::KeyExists(Plat::Hive::Classes, L"AppID\\TarvoSrv.exe"));
  EXPECT_FALSE(Plat::KeyExists(Plat::Hive::Classes, L"TarvoSrv.SClPBX"));
  EXPECT_FALSE(Plat::KeyExists(Plat::Hive::Classes, L"CLSID\\{f8e5546f-4c00-11d3-80bc-00105a653379}"));
  EXPECT_TRUE(Plat::KeyExists(Plat::Hive::Classes, L"CLSID"));  // the shared root stays
}

// Covers the change between the two modes: registering as a service installs the unit files, and
// registering as a plain COM server afterwards has to take them away again.
TEST_F(Registration, ServiceInstallsAndRegServerUninstalls) {
  // A unit file is already there, so RegisterServer must replace it and not fail on it or leave
  // it. The old text has none of the lines checked below.
  svctest::WriteFile(UnitFile(), "# an older installation\n");
  ASSERT_EQ(module.RegisterServer(true, true, false), S_OK);
  const std::wstring appKey = Com::AppIdKeyPath(Srv::AppId);
  EXPECT_EQ(ClassesText(appKey, L"LocalService"), L"TarvoSrv");
  // The parameter is a switch that ScanSwitches knows, so a start through COM makes the program
  // run as a service.
  EXPECT_EQ(ClassesText(appKey, L"ServiceParameters"), L"-Service");

  // The old service was removed and installed again.
  const std::string unit = svctest::ReadFile(UnitFile());
  // With Type=notify the service manager takes the service as started only when it has sent
  // READY=1, which the service module does in its running report.
  EXPECT_NE(unit.find("Type=notify"), std::string::npos) << unit;
  EXPECT_NE(unit.find("ExecStart=" + Tools::ToNarrowString(CServiceModule::GetModulePath())), std::string::npos) << unit;
  EXPECT_NE(unit.find("Description=IP PBX Server"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Environment=TARVO_HOME=" + svctest::Home()), std::string::npos) << unit;
  // The line end belongs to the searched text: without it "User=tarvo" would also match a longer
  // account name.
  EXPECT_NE(unit.find("User=tarvo\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("ReadWritePaths=" + svctest::Home() + "\n"), std::string::npos) << unit;
  std::wstring display;
  // The display name must come back from the file as it was given, because the firewall and DCOM
  // set-up reads it from the installed unit.
  EXPECT_TRUE(Srv::Plat::ReadUnitDisplayName(UnitFile(), display));
  EXPECT_EQ(display, L"IP PBX Server");
  // Its watchdog beside it, required by the server's unit.
  const std::string watchDog = svctest::ReadFile(units + "/TarvoWatchDog.service");
  EXPECT_NE(unit.find("Requires=TarvoWatchDog.service\n"), std::string::npos) << unit;
  EXPECT_NE(watchDog.find("/tarvo-watchdogd\n"), std::string::npos) << watchDog;

  // "RegServer" makes it a plain COM server again: no LocalService, no unit.
  ASSERT_EQ(module.RegisterServer(true, false, false), S_OK);
  EXPECT_FALSE(UnitExists());
  EXPECT_FALSE(svctest::fs::exists(units + "/TarvoWatchDog.service"));
  // Read directly and not through ClassesText, which would give the same empty text for a value
  // that is still there but empty.
  Plat::RegValue value;
  EXPECT_FALSE(Plat::GetValue(Plat::Hive::Classes, appKey, L"LocalService", value));
}

// The last argument of both calls limits them to the COM records. RegisterServer(true, true, true)
// still writes LocalService, but creates no unit file.
TEST_F(Registration, ComServiceAndUnregComServerLeaveTheUnitAlone) {
  ASSERT_EQ(module.RegisterServer(true, true, true), S_OK);
  EXPECT_EQ(ClassesText(Com::AppIdKeyPath(Srv::AppId), L"LocalService"), L"TarvoSrv");
  EXPECT_FALSE(UnitExists());

  // Install writes the unit file by itself, which gives UnregisterServer(true) something to leave
  // alone.
  ASSERT_TRUE(module.Install());
  ASSERT_EQ(module.UnregisterServer(true), S_OK);
  EXPECT_TRUE(UnitExists());
  EXPECT_FALSE(Plat::KeyExists(Plat::Hive::Classes, Com::AppIdKeyPath(Srv::AppId)));
  // The COM records are already gone at this point. Unregistering again must still succeed and now
  // remove the unit file.
  ASSERT_EQ(module.UnregisterServer(false), S_OK);
  EXPECT_FALSE(UnitExists());
}

// A failed installation has to show in the result and on stderr, yet must not undo or prevent the
// COM registration.
TEST_F(Registration, UnusableUnitFolderIsAClearFailure) {
  const struct {
    const char* what;
    std::string unitFolder;
    bool makeUnitFolder;  // a folder where the unit file belongs
    const char* message;
  } cases[] = {
      {"missing folder", folder + "/none", false, "Couldn't open service manager"},
      {"a file, not a folder", svctest::WriteFile(folder + "/plain", "x"), false, "Couldn't open service manager"},
      {"unit file cannot be written", units, true, "Couldn't create service"},
  };
  for (const auto& c : cases) {
    ::setenv("TARVO_UNIT_DIR", c.unitFolder.c_str(), 1);
    // A folder with the name of the unit file makes the write fail for every account. Taking away
    // write permission would not stop a test that runs as root.
    if (c.makeUnitFolder) svctest::fs::create_directories(c.unitFolder + "/TarvoSrv.service");
    ::testing::internal::CaptureStderr();
    const HRESULT hr = module.RegisterServer(true, true, false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(FAILED(hr)) << c.what;
    // The message must start with the service name, so that it can be recognised among the output
    // of other programs.
    EXPECT_NE(err.find(std::string("TarvoSrv: ") + c.message), std::string::npos) << c.what << ": " << err;
    // The COM part is registered all the same.
    EXPECT_EQ(ClassesText(L"TarvoSrv.SClPBX\\CLSID"), L"{f8e55292-4c00-11d3-80bc-00105a653379}") << c.what;
  }
}

// The service manager expands '%' and '$' itself, so both are doubled. A word with a space or a
// quote is put in double quotes, and quotes and backslashes inside it get a backslash: /opt/a"b\c
// becomes "/opt/a\"b\\c".
TEST(UnitFile, WordsAreQuotedForTheServiceManager) {
  const struct {
    const char* word;
    const char* quoted;
  } cases[] = {
      {"/opt/tarvo/bin/tarvosrv", "/opt/tarvo/bin/tarvosrv"},
      {"/opt/my tarvo/tarvosrv", "\"/opt/my tarvo/tarvosrv\""},
      {"/opt/100%/tarvosrv", "/opt/100%%/tarvosrv"},
      {"/opt/$HOME/x", "/opt/$$HOME/x"},
      {"/opt/a\"b\\c", "\"/opt/a\\\"b\\\\c\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Srv::Plat::QuoteUnitWord(c.word), c.quoted) << c.word;

  Srv::Plat::SUnitFile unit;
  // A line break in the name would end the Description line and start a new one in the unit file,
  // so it has to become a space.
  unit.displayName = L"IP 100% PBX\nServer";
  unit.executable = "/opt/x";
  // The quotes go around the whole assignment, name and value, and not around the value alone.
  unit.environment.emplace_back("TARVO_HOME", "/srv/tarvo home");
  const std::string text = Srv::Plat::MakeUnitFile(unit);
  EXPECT_NE(text.find("Description=IP 100%% PBX Server\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Environment=\"TARVO_HOME=/srv/tarvo home\"\n"), std::string::npos) << text;
  // Writes the text to a file and reads the name back: "100%%" must turn into "100%" again, while
  // the line break stays a space.
  const std::string path = svctest::WriteFile(svctest::TestFolder() + "/x.service", text);
  std::wstring display;
  ASSERT_TRUE(Srv::Plat::ReadUnitDisplayName(path, display));
  EXPECT_EQ(display, L"IP 100% PBX Server");
}

// ---- "XPSP2Config" --------------------------------------------------------------------------------

class XPSP2Config : public Registration {
protected:
  // Starts from a plain COM registration without a unit file. A test that needs the installed
  // service calls Install itself.
  void SetUp() override {
    Registration::SetUp();
    Tools::TraceInit();
    // The tests read the outcome of ConfigureForXPSP2 from this stream, as its result alone does
    // not tell which part failed.
    Tools::TraceSetStream(&trace);
    module.SetResourceCataloguePath(Tools::ToWideString(TARVO_SERVICE_RES_FILE));
    ASSERT_EQ(module.RegisterServer(true, false, false), S_OK);
  }
  void TearDown() override {
    // The stream is a member of the fixture, so tracing must let go of it before the fixture is
    // destroyed.
    Tools::TraceSetStream(nullptr);
    Registration::TearDown();
  }
  std::ostringstream trace;
};

// The display name is read from the installed unit. SetUp made none, so the set-up ends with
// result 1, and the process object it worked with must be gone.
TEST_F(XPSP2Config, NeedsTheInstalledService) {
  EXPECT_EQ(module.ConfigureForXPSP2(), 1);
  EXPECT_NE(trace.str().find("() Could not get service display name: 1060"), std::string::npos) << trace.str();
  EXPECT_EQ(module.GetProcessObject(), nullptr);
}

TEST_F(XPSP2Config, FirewallFailureAloneStillSucceeds) {
  ASSERT_TRUE(module.Install());
  // The administrators' group that the launch permission names.
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, L"Software\\Tarvo\\General\\CurrentVersion\\Options",
                             Plat::MakeStringValue(L"AdminGroupSID", L"S-1-22-2-3000")));
  const int result = module.ConfigureForXPSP2();
  EXPECT_EQ(result, 0) << trace.str();
  // Result 0 alone would not show whether the DCOM part ran, so the trace must be free of its
  // error and the launch permission must be stored.
  EXPECT_EQ(trace.str().find("Could not configure DCOM security"), std::string::npos) << trace.str();
  Plat::RegValue launch;
  EXPECT_TRUE(Plat::GetValue(Plat::Hive::Classes, Com::AppIdKeyPath(Srv::AppId), L"LaunchPermission", launch));
}

// Counterpart of the test above: the service is installed here too, but without the group's SID
// the DCOM part fails, and that failure decides the result.
TEST_F(XPSP2Config, DcomFailureFails) {
  ASSERT_TRUE(module.Install());
  // No "AdminGroupSID" (the registration wrote its default): the launch permission cannot be built.
  ASSERT_TRUE(Plat::DeleteValue(Plat::Hive::Machine, L"Software\\Tarvo\\General\\CurrentVersion\\Options", L"AdminGroupSID"));
  EXPECT_EQ(module.ConfigureForXPSP2(), 1);
  EXPECT_NE(trace.str().find("() Could not configure DCOM security: "), std::string::npos) << trace.str();
}

}  // namespace
