// The unprivileged account the installed service runs as. Installing the service makes the account
// when it is missing (a system account with its own group, no login) and hands it the home folder,
// which the installer (root) may have filled with files of its own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace Srv::Plat {

extern const char ServiceAccountName[];  // "tarvo"

class SServiceAccount {
public:
  // Runs a command (the program first, found on PATH) and waits: its exit code, -1 when it could
  // not be run.
  using CommandRunner = std::function<int(const std::vector<std::string>& command)>;
  // The account's uid and primary gid; false when there is no such account.
  using AccountLookup = std::function<bool(const std::string& name, uid_t& uid, gid_t& gid)>;

  SServiceAccount();
  SServiceAccount(CommandRunner runner, AccountLookup lookup);

  // Makes the account when it is missing, with `home` as its home folder. False with `error` set
  // when it is missing and cannot be made.
  bool Ensure(const std::string& home, std::string& error);

  // Makes every folder (mode 0700) and hands each tree to the account: the owner of every file and
  // folder in it becomes the account, symbolic links are not followed and other file systems are
  // not entered. A system folder ("/", "/var", "/home", a user's home ...) is refused untouched.
  bool GiveFolders(const std::vector<std::string>& folders, std::string& error);

  static bool LookUpAccount(const std::string& name, uid_t& uid, gid_t& gid);

private:
  CommandRunner runner;
  AccountLookup lookup;
};

}  // namespace Srv::Plat
