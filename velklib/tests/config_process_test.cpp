// Local settings of a program with a process object: its names and version choose the keys.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "velklib/Config.h"
#include "velklib/Hive.h"
#include "velklib/Process.h"
#include "velklib/Registry.h"
#include "velklib/Trace.h"

namespace {

namespace Plat = Tools::Plat;
using Tools::SConfig;

// The names and the version numbers 1 and 5 given here come back in kCurrent and kVersioned below;
// change them together. Main() is empty because the tests need only the object to exist, not to
// run.
class SettingsProcess : public Tools::SProcess {
public:
  SettingsProcess() : SProcess("Tarvo", "SettingsTest", 1, 5, ReleaseCode, 0, 2, true) {}
  void Main() override {}
};

class ProcessEnvironment : public ::testing::Environment {
public:
  // GoogleTest calls this before the first test and TearDown() after the last, so one process
  // object serves all tests of this program.
  void SetUp() override { process = new SettingsProcess(); }
  void TearDown() override {
    delete process;
    process = nullptr;
  }
  SettingsProcess* process = nullptr;
};
// The initializer runs before main(), so the environment is registered before the tests start.
// GoogleTest owns the object and deletes it; nothing here may.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);

const std::wstring kCurrent = L"SOFTWARE\\Tarvo\\SettingsTest\\CurrentVersion\\Options";
const std::wstring kVersioned = L"SOFTWARE\\Tarvo\\SettingsTest\\1.5\\Options";

TEST(ProcessSettings, KeysComeFromTheProcessNamesAndVersion) {
  EXPECT_EQ(SConfig(SConfig::SourceMachine).GetKeyPath(), L"SOFTWARE\\Tarvo\\SettingsTest\\CurrentVersion\\");
  Plat::DeleteKey(Plat::Hive::Machine, L"SOFTWARE\\Tarvo\\SettingsTest\\1.5");  // left by an earlier run

  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, kCurrent, Plat::MakeStringValue(L"A", L"current")));
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, kCurrent, Plat::MakeStringValue(L"B", L"only current")));
  // The same object serves all reads below, so the choice between the two keys has to be made when
  // a value is read, not when the object is built.
  SConfig config(SConfig::SourceMachine);
  EXPECT_EQ(config.GetString("A"), "current");

  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, kVersioned, Plat::MakeStringValue(L"A", L"versioned")));
  EXPECT_EQ(config.GetString("A"), "versioned") << "the running version's key goes first";
  // B exists only under CurrentVersion. As soon as the 1.5 key exists it alone is read, so B comes
  // back empty until that key is deleted again.
  EXPECT_EQ(config.GetString("B"), "") << "one key is opened, the other is not merged in";

  ASSERT_TRUE(Plat::DeleteKey(Plat::Hive::Machine, L"SOFTWARE\\Tarvo\\SettingsTest\\1.5"));
  EXPECT_EQ(config.GetString("A"), "current");
}

TEST(ProcessSettings, MachineWideProcessCreatesKeysInTheMachineHive) {
  // The path names no hive, so the process decides where the key is made.
  Tools::SRegistryKey created("SOFTWARE\\Tarvo\\Created", Tools::SRegistryKey::AccessCreate);
  ASSERT_TRUE(created.IsOpen());
  EXPECT_TRUE(Plat::KeyExists(Plat::Hive::Machine, L"SOFTWARE\\Tarvo\\Created"));
  EXPECT_FALSE(Plat::KeyExists(Plat::Hive::User, L"SOFTWARE\\Tarvo\\Created"));
}

TEST(ProcessSettings, NotificationOnAnotherSourceWarnsAndWatchesTheMachineHive) {
  const std::wstring watched = L"SOFTWARE\\Tarvo\\SettingsTest\\CurrentVersion\\Watched";
  Plat::DeleteKey(Plat::Hive::Machine, watched);  // left by an earlier run
  ASSERT_TRUE(Plat::CreateKey(Plat::Hive::Machine, watched));
  ASSERT_TRUE(Tools::TraceIsOn());
  unsigned module = Tools::TraceRegisterModule("VelkLib   ", Tools::TraceError);
  const int level = Tools::TraceGetModuleLevel(module);
  // The module must let warnings through, or the text looked for below would not reach the stream.
  // The old level is put back afterwards for later tests.
  Tools::TraceSetModuleLevel(Tools::TraceWarning, module);
  std::ostringstream trace;
  Tools::TraceSetStream(&trace);

  SConfig config("Watched", SConfig::SourceRegistry);
  EXPECT_TRUE(config.EnableNotification(""));
  // The stream is a local variable, so tracing must let go of it before the test ends.
  Tools::TraceSetStream(nullptr);
  Tools::TraceSetModuleLevel(level, module);
  EXPECT_NE(trace.str().find("SConfig::EnableNotification"), std::string::npos) << trace.str();
  EXPECT_NE(trace.str().find("Invalid config source for EnableNotification(). Using 'LocalMachine'."),
            std::string::npos)
      << trace.str();

  // The write comes after EnableNotification(), so the wait below can be ended only by a change in
  // the machine hive, although the object reads both hives.
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, watched, Plat::MakeDwordValue(L"Level", 4)));
  EXPECT_TRUE(config.WaitNotification(30000));
}

}  // namespace
