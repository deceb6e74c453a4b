// The descriptors one pass of the stack loop waits on, with poll(): descriptors above 1024 work and the
// set grows with the number of connections.
#pragma once

#include <poll.h>

#include <cstddef>

#include <unordered_map>
#include <vector>

namespace sipstack {

class FdSet {
public:
  void setRead(int fd) { add(fd, POLLIN); }
  void setWrite(int fd) { add(fd, POLLOUT); }
  void setExcept(int fd) { add(fd, POLLPRI); }

  // After selectMilliSeconds: readiness of a descriptor; a hang-up or error counts as readable so that
  // the owner reads and sees the failure.
  bool readyToRead(int fd) const { return revents(fd) & (POLLIN | POLLHUP | POLLERR | POLLNVAL); }
  bool readyToWrite(int fd) const { return revents(fd) & (POLLOUT | POLLERR); }
  bool hasException(int fd) const { return revents(fd) & POLLPRI; }

  // Waits at most `ms` milliseconds (negative: no limit); the number of ready descriptors, 0 on
  // time-out, -1 on error (an interrupted wait counts as a time-out).
  int selectMilliSeconds(long ms);
  int select(long ms) { return selectMilliSeconds(ms); }

  bool empty() const { return fds.empty(); }
  std::size_t size() const { return fds.size(); }
  void reset() {
    fds.clear();
    index.clear();
  }

private:
  void add(int fd, short events);
  short revents(int fd) const;

  std::vector<pollfd> fds;
  std::unordered_map<int, std::size_t> index;
};

}  // namespace sipstack
