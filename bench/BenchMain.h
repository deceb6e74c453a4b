// The benchmark programs' shared entry: runs the registered benchmarks with a console reporter that
// leaves out the benchmark library's own build-type warning (see BenchMain.cpp); and a free UDP port
// of loopback for the programs that start a server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace TarvoBench {

int RunBenchmarks(int argc, char** argv);

// A folder of the benchmark's own in the build tree, beside the programs: <build>/bench-home/<name>.
// Run state (stores, their keys, settings) never lands in the working folder, whichever it is.
std::string BenchFolder(const std::string& name);
// Sets $TARVO_HOME to BenchFolder(name) when it is not set.
void UseOwnHome(const std::string& name);

inline int FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A benchmark program's shared fixture: made at its first use, ended by End() at the end of main,
// while the program's process object (thread pool, timers, trace) still stands. A function-local
// static would end after that object, on a torn-down process.
template <class T>
class SharedFixture {
 public:
  static T& Get() {
    if (!Slot()) Slot() = std::make_unique<T>();
    return *Slot();
  }
  static void End() { Slot().reset(); }

 private:
  static std::unique_ptr<T>& Slot() {
    static std::unique_ptr<T> fixture;
    return fixture;
  }
};

}  // namespace TarvoBench
