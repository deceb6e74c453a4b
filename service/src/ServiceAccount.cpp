#include "service/ServiceAccount.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "service/ServiceControl.h"
#include "velklib/Home.h"

namespace Srv::Plat {

const char ServiceAccountName[] = "tarvo";

namespace {

namespace fs = std::filesystem;

std::string ErrnoText(const std::string& path, int error) { return path + ": " + std::strerror(error); }

// Folders whose owner must never change, whatever the home variable says.
bool IsSystemFolder(const std::string& folder) {
  static const char* const kSystem[] = {"/",        "/bin",     "/boot", "/dev",      "/etc",      "/home",
                                        "/lib",     "/lib64",   "/media", "/mnt",     "/opt",      "/proc",
                                        "/root",    "/run",     "/sbin", "/srv",      "/sys",      "/tmp",
                                        "/usr",     "/var",     "/var/lib", "/var/tmp", "/usr/local", "/var/log"};
  for (const char* system : kSystem)
    if (folder == system) return true;
  // Another account's home (an operator's, say) is no place to give away.
  bool found = false;
  ::setpwent();
  while (const passwd* entry = ::getpwent()) {
    if (entry->pw_dir && folder == entry->pw_dir && std::strcmp(entry->pw_name, ServiceAccountName) != 0) {
      found = true;
      break;
    }
  }
  ::endpwent();
  return found;
}

bool GiveTree(const std::string& folder, uid_t uid, gid_t gid, std::string& error) {
  struct stat top {};
  if (::lstat(folder.c_str(), &top) != 0) {
    error = ErrnoText(folder, errno);
    return false;
  }
  if (::lchown(folder.c_str(), uid, gid) != 0 || ::chmod(folder.c_str(), 0700) != 0) {
    error = ErrnoText(folder, errno);
    return false;
  }
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
    if (st.st_dev != top.st_dev) {
      it.disable_recursion_pending();
      continue;
    }
    if (::lchown(path.c_str(), uid, gid) != 0) {
      error = ErrnoText(path, errno);
      return false;
    }
  }
  if (ec) {
    error = folder + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace

SServiceAccount::SServiceAccount() : SServiceAccount(&RunProgram, &LookUpAccount) {}

SServiceAccount::SServiceAccount(CommandRunner runner, AccountLookup lookup)
    : runner(std::move(runner)), lookup(std::move(lookup)) {}

bool SServiceAccount::LookUpAccount(const std::string& name, uid_t& uid, gid_t& gid) {
  std::vector<char> buffer(16384);
  passwd entry {};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  uid = found->pw_uid;
  gid = found->pw_gid;
  return true;
}

bool SServiceAccount::Ensure(const std::string& home, std::string& error) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (lookup(ServiceAccountName, uid, gid)) return true;
  const std::vector<std::string> command = {"useradd",       "--system",           "--user-group",
                                            "--home-dir",    home,                 "--no-create-home",
                                            "--shell",       "/usr/sbin/nologin",  "--comment",
                                            "Tarvo server",  ServiceAccountName};
  const int code = runner(command);
  if (code != 0) {
    error = std::string("account ") + ServiceAccountName + ": useradd " +
            (code < 0 ? std::string("could not be run") : "failed with exit code " + std::to_string(code));
    return false;
  }
  if (!lookup(ServiceAccountName, uid, gid)) {
    error = std::string("account ") + ServiceAccountName + ": missing after useradd";
    return false;
  }
  return true;
}

bool SServiceAccount::GiveFolders(const std::vector<std::string>& folders, std::string& error) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (!lookup(ServiceAccountName, uid, gid)) {
    error = std::string("account ") + ServiceAccountName + " does not exist";
    return false;
  }
  for (const std::string& folder : folders) {
    std::error_code ec;
    std::string real = fs::weakly_canonical(folder, ec).string();
    if (ec || IsSystemFolder(real)) {
      error = folder + ": a system folder is not given to the account " + ServiceAccountName;
      return false;
    }
    if (!Tools::Plat::MakePrivateFolders(folder)) {
      error = ErrnoText(folder, errno);
      return false;
    }
    // Made now, a link on the way resolves for certain.
    real = fs::canonical(folder, ec).string();
    if (ec || IsSystemFolder(real)) {
      error = folder + ": a system folder is not given to the account " + ServiceAccountName;
      return false;
    }
    if (!GiveTree(real, uid, gid, error)) return false;
  }
  return true;
}

}  // namespace Srv::Plat
