// The service's own account: made by the install step when missing, given the home folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ServiceTestSupport.h"
#include "service/FileLimit.h"
#include "service/ServiceAccount.h"
#include "service/ServiceControl.h"

namespace {

using Srv::Plat::SServiceAccount;

// An account database of one optional account and a recorder of the commands run.
struct FakeSystem {
  bool exists = false;
  // False plays a useradd that reports success although the account still does not exist
  // afterwards.
  bool useraddMakesIt = true;
  // Returned as the result of the command; -1 plays a command that could not be started at all.
  int useraddExit = 0;
  // Must not be 0: files made by root already belong to 0, and the ownership checks below would
  // pass without any change.
  uid_t uid = 65534;
  gid_t gid = 65534;
  std::vector<std::vector<std::string>> commands;

  // Both callbacks work on this object, so it must outlive the account it returns. A change of
  // exists takes effect at the next lookup.
  SServiceAccount Account() {
    return SServiceAccount(
        [this](const std::vector<std::string>& command) {
          // Recorded before the outcome is decided, so that failed runs are counted too.
          commands.push_back(command);
          if (useraddExit == 0 && useraddMakesIt) exists = true;
          return useraddExit;
        },
        [this](const std::string& name, uid_t& u, gid_t& g) {
          // Only the service's own account name is found, and a failed lookup leaves both ids
          // untouched.
          if (!exists || name != Srv::Plat::ServiceAccountName) return false;
          u = uid;
          g = gid;
          return true;
        });
  }
};

// Ensure looks the account up, runs useradd when it is missing, and then looks again. The last row
// needs that second look: exit code 0 is no proof that the account is there.
TEST(ServiceAccount, MadeOnlyWhenMissing) {
  const struct {
    const char* what;
    bool exists;
    int useraddExit;
    bool useraddMakesIt;
    bool ok;
    const char* error;
  } cases[] = {
      {"present", true, 0, true, true, ""},
      {"missing, made", false, 0, true, true, ""},
      {"useradd fails", false, 9, true, false, "useradd failed with exit code 9"},
      {"useradd not found", false, -1, true, false, "useradd could not be run"},
      {"still missing after useradd", false, 0, false, false, "missing after useradd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSystem system;
    system.exists = c.exists;
    system.useraddExit = c.useraddExit;
    system.useraddMakesIt = c.useraddMakesIt;
    std::string error;
    EXPECT_EQ(system.Account().Ensure("/var/lib/pbx", error), c.ok);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // An account that exists must be left as it is, so no command may run.
    if (c.exists) {
      EXPECT_TRUE(system.commands.empty());
      continue;
    }
    // One run, also when it failed: there is no second attempt.
    ASSERT_EQ(system.commands.size(), 1u);
    // The command is a list of separate arguments, so "Tarvo server" is one item and needs no
    // quotes. The home folder is only recorded for the account: --no-create-home leaves making it
    // to GiveFolders.
    const std::vector<std::string> expected = {"useradd",          "--system", "--user-group", "--home-dir",
                                               "/var/lib/pbx",     "--no-create-home", "--shell",
                                               "/usr/sbin/nologin", "--comment", "Tarvo server", "tarvo"};
    EXPECT_EQ(system.commands[0], expected);
  }
}

// A home folder set to / or /etc by mistake would otherwise change the owner of a folder the whole
// system depends on.
TEST(ServiceAccount, SystemFoldersAreNeverGivenAway) {
  FakeSystem system;
  system.exists = true;
  struct stat before {};
  for (const char* folder : {"/", "/var", "/var/lib", "/etc", "/usr", "/root"}) {
    // These are the real folders of the machine. Owner and mode are compared before and after,
    // because an error that comes only after a change would be too late.
    ASSERT_EQ(::stat(folder, &before), 0) << folder;
    std::string error;
    EXPECT_FALSE(system.Account().GiveFolders({folder}, error)) << folder;
    EXPECT_NE(error.find("system folder"), std::string::npos) << error;
    struct stat after {};
    ASSERT_EQ(::stat(folder, &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid) << folder;
    EXPECT_EQ(after.st_mode, before.st_mode) << folder;
  }
  // Without the account there is nobody to give the folders to.
  system.exists = false;
  std::string error;
  // The same call with a harmless folder fails too, with a text of its own, so the two reasons can
  // be told apart.
  EXPECT_FALSE(system.Account().GiveFolders({svctest::TestFolder()}, error));
  EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
}

TEST(ServiceAccount, TheHomeTreeChangesOwnerButNotWhatLinksPointTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives files to another account";
  const std::string folder = svctest::TestFolder();
  const std::string home = folder + "/home";
  const std::string outside = svctest::WriteFile(folder + "/outside", "not the service's");
  svctest::fs::create_directories(home + "/settings");
  svctest::WriteFile(home + "/settings/machine.reg", "x");
  // A change of owner that followed this link would give the service a file outside its home.
  svctest::fs::create_symlink(outside, home + "/link");
  // Neither this folder nor its parent exists yet, so GiveFolders must also create what is
  // missing.
  const std::string settingsElsewhere = folder + "/settings-elsewhere/new";

  FakeSystem system;
  system.exists = true;
  std::string error;
  ASSERT_TRUE(system.Account().GiveFolders({home, settingsElsewhere}, error)) << error;
  for (const std::string& path : {home, home + "/settings", home + "/settings/machine.reg", settingsElsewhere}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, system.uid) << path;
    EXPECT_EQ(st.st_gid, system.gid) << path;
  }
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  // The mask leaves only the permission bits. 0700 keeps every other account out of the home
  // folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  // The test runs as root and made this file, so owner 0 means that the link was not followed.
  EXPECT_EQ(st.st_uid, 0u);
  // The test's own cleanup must not trip over the foreign owner.
  svctest::fs::remove_all(folder);
}

// The sandbox depends on the user: without one the unit has neither User= nor ProtectSystem= nor
// LimitNICE=.
TEST(UnitFile, TheServiceRunsUnprivilegedInASandbox) {
  const struct {
    const char* what;
    std::string user;
    std::string executable;
    // Each folder gets its own ReadWritePaths line, since ProtectSystem=strict makes the rest
    // read-only. ProtectHome=yes would hide /home and /root altogether, so the unit takes
    // read-only as soon as a writable folder or the program itself lies there, as in the last two
    // rows.
    std::vector<std::string> writable;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"as root", "", "/usr/sbin/tarvosrv", {}, {"ExecStart=/usr/sbin/tarvosrv\n", "LimitNOFILE=65536\n"}, {"User=", "ProtectSystem=", "LimitNICE="}},
      {"installed", "tarvo", "/usr/sbin/tarvosrv", {"/var/lib/tarvo"},
       {"User=tarvo\n", "AmbientCapabilities=CAP_NET_BIND_SERVICE\n", "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n",
        "LimitNICE=-10\n", "NoNewPrivileges=yes\n", "UMask=0077\n", "ProtectSystem=strict\n", "ReadWritePaths=/var/lib/tarvo\n",
        "ProtectHome=yes\n", "Restart=on-failure\n"},
       {"ProtectHome=read-only"}},
      {"home in a user's folder", "tarvo", "/usr/sbin/tarvosrv", {"/home/op/pbx home", "/srv/settings"},
       {"ReadWritePaths=\"/home/op/pbx home\"\n", "ReadWritePaths=/srv/settings\n", "ProtectHome=read-only\n"},
       {"ProtectHome=yes"}},
      {"program in a user's folder", "tarvo", "/root/build/tarvosrv", {"/var/lib/tarvo"}, {"ProtectHome=read-only\n"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Srv::Plat::SUnitFile unit;
    unit.displayName = L"IP PBX Server";
    unit.executable = c.executable;
    unit.user = c.user;
    unit.writableFolders = c.writable;
    unit.capabilities = {"CAP_NET_BIND_SERVICE"};  // the server's ports below 1024
    const std::string text = Srv::Plat::MakeUnitFile(unit);
    for (const std::string& line : c.present) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The entries without a value, such as "User=", rule out the setting with whatever value.
    for (const std::string& line : c.absent) EXPECT_EQ(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace

TEST(FileLimit, TheSoftLimitRisesToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The test first needs a soft limit below the hard one. With a hard limit of 512 or less there
  // would be nothing left to raise.
  if (saved.rlim_max <= 512) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low = saved;
  // Only the soft limit is lowered, because a process without privileges cannot raise its hard
  // limit again.
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const rlim_t raised = Srv::RaiseOpenFileLimit();
  // The new limits are read and the old ones put back before the checks, so that later tests in
  // this process run with their usual limit.
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(raised, saved.rlim_max);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
}
