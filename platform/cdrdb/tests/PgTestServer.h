// A PostgreSQL server of the test's own: initdb and pg_ctl from /usr/lib/postgresql/<version>/bin, data
// and Unix socket in a fresh folder under /tmp, no TCP, password authentication, gone after Remove().
// As root (initdb refuses root) the server programs run as the account "postgres", which gets the
// folder. Without gtest, so that benchmarks start one the same way.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace cdrdbtest {

class PgTestServer {
public:
  PgTestServer() = default;
  PgTestServer(const PgTestServer&) = delete;
  PgTestServer& operator=(const PgTestServer&) = delete;
  ~PgTestServer() { Remove(); }

  // Makes the cluster and starts the server. False with `why`; `missing` says that the programs or
  // (as root) the account are not there, as opposed to a failure of theirs.
  bool Start(std::string& why, bool& missing, bool durable = false) {
    missing = false;
    bin = FindBin();
    if (bin.empty()) {
      missing = true;
      why = "no PostgreSQL server programs in /usr/lib/postgresql/<version>/bin (package postgresql)";
      return false;
    }
    if (::geteuid() == 0) {
      const passwd* account = ::getpwnam("postgres");
      if (!account) {
        missing = true;
        why = "running as root and there is no account \"postgres\" to run the server as";
        return false;
      }
      runUid = account->pw_uid;
      runGid = account->pw_gid;
      runAs = {Runuser(), "-u", "postgres", "--"};
    }
    char pattern[] = "/tmp/tarvo-pg-XXXXXX";
    if (!::mkdtemp(pattern)) {
      why = "mkdtemp failed";
      return false;
    }
    folder = pattern;
    password = RandomHex(16);
    {
      std::ofstream out(folder + "/pw");
      out << password << "\n";
    }
    if (runAs.size()) {
      if (::chown(folder.c_str(), runUid, runGid) != 0 || ::chown((folder + "/pw").c_str(), runUid, runGid) != 0) {
        why = "cannot give " + folder + " to the account postgres";
        return false;
      }
    }
    if (Server({bin + "/initdb", "-D", folder + "/data", "-U", user, "--pwfile=" + folder + "/pw", "-A",
                "scram-sha-256", "-E", "UTF8", "--locale=C", "-N"},
               why) != 0) {
      why = "initdb failed: " + why;
      return false;
    }
    {
      // No TCP port: parallel test programs each have their own socket folder.
      std::ofstream conf(folder + "/data/postgresql.auto.conf", std::ios::app);
      conf << "listen_addresses = ''\nunix_socket_directories = '" << folder << "'\n";
      if (!durable) conf << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
    }
    return Resume(why);
  }

  // Stops the running server (fast shutdown: clients are disconnected) and starts it again.
  bool Halt(std::string& why) {
    if (!running) return true;
    running = false;
    return Server({bin + "/pg_ctl", "-D", folder + "/data", "-m", "fast", "-w", "-t", "30", "stop"}, why) == 0;
  }
  // Ends the server as a crash would (immediate shutdown: no checkpoint); Resume starts it again,
  // through crash recovery.
  bool Crash(std::string& why) {
    if (!running) return true;
    running = false;
    return Server({bin + "/pg_ctl", "-D", folder + "/data", "-m", "immediate", "-w", "-t", "30", "stop"}, why) == 0;
  }
  bool Resume(std::string& why) {
    if (Server({bin + "/pg_ctl", "-D", folder + "/data", "-l", folder + "/server.log", "-w", "-t", "30", "start"},
               why) != 0) {
      why = "pg_ctl start failed: " + why + "\n" + ReadAll(folder + "/server.log");
      return false;
    }
    running = true;
    return true;
  }

  // Leaves the server running when this object ends (another process stops it through Adopt).
  void Keep() { kept = true; }

  // Takes over a server that another process started in `serverFolder` (its Keep), so that Remove
  // stops it. False with `why` when the programs or the account are not there.
  bool Adopt(const std::string& serverFolder, std::string& why) {
    bin = FindBin();
    if (bin.empty()) {
      why = "no PostgreSQL server programs";
      return false;
    }
    if (::geteuid() == 0) {
      const passwd* account = ::getpwnam("postgres");
      if (!account) {
        why = "no account \"postgres\"";
        return false;
      }
      runAs = {Runuser(), "-u", "postgres", "--"};
    }
    folder = serverFolder;
    password = ReadAll(folder + "/pw");
    while (!password.empty() && password.back() == '\n') password.pop_back();
    running = true;
    return true;
  }

  // Stops the server and removes its folder.
  void Remove() {
    if (folder.empty() || kept) return;
    std::string ignored;
    Halt(ignored);
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    folder.clear();
  }

  const std::string& Folder() const { return folder; }
  const std::string& Password() const { return password; }
  const std::string& Bin() const { return bin; }
  // The connection URI of the database "postgres" with `secret` as password (the right one unless given).
  std::string Uri(const std::string& secret = {}) const {
    return "postgresql://" + user + ":" + (secret.empty() ? password : secret) + "@/postgres?host=" + folder;
  }

  // Runs psql as this process's user on one statement (-c) or a file (-f); unaligned, tuples only,
  // fields separated by '|'. The exit code; `out` receives standard output and error.
  int Psql(const std::string& flag, const std::string& what, std::string& out) const {
    return Run({bin + "/psql", "-X", "-q", "-A", "-t", "-F", "|", "-v", "ON_ERROR_STOP=1", "-d", Uri(), flag, what},
               out);
  }

  // Runs a program (argv[0] a path) with standard output and error into `out`; its exit code, or -1.
  int Run(const std::vector<std::string>& argv, std::string& out) const {
    const std::string log = (folder.empty() ? std::string("/tmp") : folder) + "/run." + std::to_string(::getpid()) + ".log";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      const int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) ::dup2(null, 0);
      if (!folder.empty() && ::chdir(folder.c_str()) != 0) _exit(126);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    out = ReadAll(log);
    ::unlink(log.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  // A server program, as the account postgres when this process is root.
  int Server(const std::vector<std::string>& argv, std::string& out) const {
    std::vector<std::string> full = runAs;
    full.insert(full.end(), argv.begin(), argv.end());
    return Run(full, out);
  }

  static std::string FindBin() {
    std::vector<std::string> found;
    if (DIR* d = ::opendir("/usr/lib/postgresql")) {
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        const std::string dir = "/usr/lib/postgresql/" + name + "/bin";
        if (name[0] != '.' && ::access((dir + "/initdb").c_str(), X_OK) == 0 &&
            ::access((dir + "/pg_ctl").c_str(), X_OK) == 0 && ::access((dir + "/psql").c_str(), X_OK) == 0)
          found.push_back(name);
      }
      ::closedir(d);
    }
    if (found.empty()) return {};
    // The newest version: numeric order ("9.6" < "15").
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
      return std::atof(a.c_str()) < std::atof(b.c_str());
    });
    return "/usr/lib/postgresql/" + found.back() + "/bin";
  }

  static std::string Runuser() {
    for (const char* path : {"/usr/sbin/runuser", "/sbin/runuser", "/usr/bin/runuser"})
      if (::access(path, X_OK) == 0) return path;
    return "runuser";
  }

  static std::string RandomHex(int bytes) {
    std::random_device random;
    std::string out;
    for (int i = 0; i < bytes; ++i) {
      char text[3];
      std::snprintf(text, sizeof text, "%02x", static_cast<unsigned>(random() & 0xFF));
      out += text;
    }
    return out;
  }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string bin;
  std::string folder;
  std::string password;
  std::string user = "tarvo";
  std::vector<std::string> runAs;
  uid_t runUid = 0;
  gid_t runGid = 0;
  bool running = false;
  bool kept = false;
};

}  // namespace cdrdbtest
