// The home a test program makes for itself, seen from inside; test_home_test.sh checks from outside
// what a run leaves behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "velklib/Hive.h"

namespace fs = std::filesystem;
namespace Plat = Tools::Plat;

namespace {

std::string Home() {
  const char* home = std::getenv("TARVO_HOME");
  return home ? home : "";
}

}  // namespace

TEST(TestHome, IsAFreshFolderWhereSettingsLand) {
  ASSERT_FALSE(Home().empty());
  // The script hands the program a home it must not use, as a user's environment would.
  if (const char* given = std::getenv("TARVO_TEST_GIVEN_HOME")) {
    EXPECT_NE(Home(), given);
  }
  EXPECT_EQ(std::getenv("TARVO_SETTINGS_DIR"), nullptr);
  ASSERT_TRUE(fs::is_directory(Home()));
  EXPECT_TRUE(fs::is_empty(Home()));

  fs::create_directories(Plat::SettingsFolder());
  ASSERT_TRUE(Plat::SetValue(Plat::Hive::Machine, L"SOFTWARE\\Tarvo\\HomeTest", Plat::MakeDwordValue(L"Written", 1)));
  const std::string hive = Plat::HiveFilePath(Plat::Hive::Machine);
  EXPECT_EQ(hive.rfind(Home() + "/", 0), 0u) << hive;
  EXPECT_TRUE(fs::exists(hive));
}

// Run by the script only: a failed run keeps its home for a look.
TEST(TestHome, DISABLED_FailsAndKeepsItsHome) {
  std::ofstream(Home() + "/left-for-a-look") << "x";
  FAIL() << "meant to fail";
}
