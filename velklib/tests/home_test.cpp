/*
 * Checks how the program's folders follow from two environment variables, how private folders are
 * made, and how a lock file admits one holder per program and home. The fixture saves both
 * variables, gives each test an empty folder of its own and puts everything back afterwards. Since
 * the variables belong to the whole process, a test can switch homes between two calls by setting
 * them again.
 */
#include "velklib/Home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace Tools::Plat;

// Each test changes the two variables; the process's own home comes back afterwards.
class HomeTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* name : {"TARVO_HOME", "TARVO_SETTINGS_DIR"}) {
      const char* value = std::getenv(name);
      // Copied, as a later setenv may invalidate the pointer from getenv. An unset variable is
      // kept apart from one set to an empty string.
      saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    // Index 0 is TARVO_HOME, the first name in the loop above, so that order matters. The test's
    // name goes into the path, as in home-FoldersAreMadePrivate, which keeps the tests apart.
    base = fs::absolute(saved[0].second.value_or(fs::temp_directory_path().string())) /
           ("home-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an interrupted earlier run may have left.
    fs::remove_all(base);
    fs::create_directories(base);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    fs::remove_all(base);
  }
  // Null removes the variable, while an empty string sets it to empty; the folder cases use both.
  static void Set(const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type bits and keeps the permissions together with the setuid, setgid and
    // sticky bits.
    return st.st_mode & 07777;
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  fs::path base;
};

TEST_F(HomeTest, FoldersFollowTheTwoVariables) {
  const std::string cwd = fs::current_path().string();
  // Empty counts as unset, slashes at the end are dropped, and a relative path is taken from the
  // current folder. Without a settings variable the settings folder lies below the home.
  const struct {
    const char* home;
    const char* settingsDir;
    std::string expectHome;
    std::string expectSettings;
  } cases[] = {
      {nullptr, nullptr, "/var/lib/tarvo", "/var/lib/tarvo/settings"},
      {"", "", "/var/lib/tarvo", "/var/lib/tarvo/settings"},
      {"/srv/pbx", nullptr, "/srv/pbx", "/srv/pbx/settings"},
      {"/srv/pbx//", "/etc/pbx/", "/srv/pbx", "/etc/pbx"},
      {"rel/home", "rel/settings", cwd + "/rel/home", cwd + "/rel/settings"},
      {"/", nullptr, "/", "/settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.home ? c.home : "(unset)") + " / " + (c.settingsDir ? c.settingsDir : "(unset)"));
    Set("TARVO_HOME", c.home);
    Set("TARVO_SETTINGS_DIR", c.settingsDir);
    EXPECT_EQ(HomeFolder(), c.expectHome);
    EXPECT_EQ(SettingsFolder(), c.expectSettings);
    // For the home "/" the prefix is empty, so the expected path is "/run" and not "//run".
    const std::string root = c.expectHome == "/" ? "" : c.expectHome;
    EXPECT_EQ(RunFolder(), root + "/run");
    EXPECT_EQ(TraceFolder(), root + "/trace");
    EXPECT_EQ(TempFolder(), root + "/tmp");
    EXPECT_EQ(DataFolder("cds"), root + "/cds");
  }
}

TEST_F(HomeTest, FoldersAreMadePrivate) {
  const std::string deep = (base / "a" / "b" / "c").string();
  ::umask(0);
  // With the umask at 0 nothing is masked out, so mode 0700 has to come from the call itself. The
  // result is asserted only after the umask has been set again, because a failing ASSERT leaves
  // the test at once.
  const bool made = MakePrivateFolders(deep);
  ::umask(022);
  ASSERT_TRUE(made);
  // Every level that was created counts, not just the deepest.
  for (const std::string& folder : {(base / "a").string(), (base / "a" / "b").string(), deep})
    EXPECT_EQ(ModeOf(folder), 0700u) << folder;

  // A file in the way is no folder.
  std::ofstream((base / "file").string()) << "x";
  // Cleared so that ENOTDIR can only come from the next call.
  errno = 0;
  EXPECT_FALSE(MakePrivateFolders((base / "file").string()));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(MakePrivateFolders((base / "file" / "below").string()));
  EXPECT_FALSE(MakePrivateFolders(""));
}

TEST_F(HomeTest, OneHolderPerProgramAndHome) {
  Set("TARVO_HOME", base.c_str());
  std::string error;
  SHomeLock first;
  ASSERT_TRUE(first.Acquire("prog", error)) << error;
  EXPECT_TRUE(first.Held());
  const std::string lockFile = (base / "run" / "prog.lock").string();
  EXPECT_EQ(ModeOf(lockFile), 0600u);
  // The run folder is open to the group for reading and entering, unlike the 0700 folders above.
  EXPECT_EQ(ModeOf(base.string() + "/run"), 0750u);

  // Another open of the same file is another holder, even in this process.
  SHomeLock second;
  EXPECT_FALSE(second.Acquire("prog", error));
  EXPECT_FALSE(second.Held());
  // The refused lock reports the process that holds the file, which here is the test itself.
  EXPECT_EQ(second.Holder(), ::getpid());
  EXPECT_NE(error.find(lockFile), std::string::npos) << error;
  EXPECT_NE(error.find("pid " + std::to_string(::getpid())), std::string::npos) << error;

  // Another program, or the same program on another home, is not held up.
  SHomeLock other;
  EXPECT_TRUE(other.Acquire("other-prog", error)) << error;
  // The variable is read when a lock is acquired: this one gets a file under the new home, while
  // the first keeps its own.
  Set("TARVO_HOME", (base / "second").c_str());
  SHomeLock elsewhere;
  EXPECT_TRUE(elsewhere.Acquire("prog", error)) << error;
  Set("TARVO_HOME", base.c_str());

  first.Release();
  EXPECT_FALSE(first.Held());
  // An object that was refused can try again, and succeeds once the holder has released.
  EXPECT_TRUE(second.Acquire("prog", error)) << error;
}

TEST_F(HomeTest, LockWithoutARunFolderSaysWhy) {
  // The home is a file: no run folder can be made there.
  std::ofstream((base / "home").string()) << "x";
  Set("TARVO_HOME", (base / "home").c_str());
  std::string error;
  SHomeLock lock;
  EXPECT_FALSE(lock.Acquire("prog", error));
  // Nobody holds the lock, so there is no pid to report; the failure is explained by the path in
  // the error text.
  EXPECT_EQ(lock.Holder(), 0);
  EXPECT_NE(error.find((base / "home").string()), std::string::npos) << error;
}

}  // namespace
