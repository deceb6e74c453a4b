// The home folder: the one root of all state of the server and its tools. Every program finds its
// folders here and nowhere else, so that one environment variable moves the whole installation (and
// gives every test a home of its own).
//
//   home      $TARVO_HOME, else /var/lib/tarvo
//   settings  $TARVO_SETTINGS_DIR, else <home>/settings (the hives)
//   run       <home>/run (sockets and the instance locks)
//   trace     <home>/trace
//   tmp       <home>/tmp (the private temporary folder)
//   data      <home>/<name> (the store "cds", the data share, ...)
//
// Paths are absolute (a relative value counts from the current folder) and end without '/'. None of
// these functions creates anything; MakePrivateFolders does, with mode 0700, since every one of these
// folders may hold secrets.
#pragma once

#include <sys/types.h>

#include <string>

namespace Tools::Plat {

std::string HomeFolder();
std::string SettingsFolder();
std::string RunFolder();
std::string TraceFolder();
std::string TempFolder();
// <home>/<name>; `name` is one folder name below the home.
std::string DataFolder(const std::string& name);

// Creates every missing folder of `folder` with `mode` (a file mode of 0700 unless a folder must be
// reached by a group); false with errno set when one cannot be made or a part is no folder.
bool MakePrivateFolders(const std::string& folder, mode_t mode = 0700);

// One running instance of a program per home: an exclusive lock (flock) on run/<program>.lock that
// holds the holder's process id. The lock ends with the process, however it ends; a child process
// does not inherit it.
class SHomeLock {
public:
  SHomeLock() = default;
  SHomeLock(const SHomeLock&) = delete;
  SHomeLock& operator=(const SHomeLock&) = delete;
  ~SHomeLock();

  // Takes the lock of `program` (a file name, e.g. "tarvosrv"). False when another process holds it
  // or the lock file cannot be made; `error` then says which, naming the file and the holder's pid.
  bool Acquire(const std::string& program, std::string& error);
  void Release();
  bool Held() const { return fd >= 0; }
  // The process id written by the holder that refused the last Acquire; 0 when it was not known.
  pid_t Holder() const { return holder; }

private:
  int fd = -1;
  pid_t holder = 0;
};

}  // namespace Tools::Plat
