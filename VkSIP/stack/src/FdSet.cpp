#include "sipstack/FdSet.h"

#include <cerrno>

namespace sipstack {

void FdSet::add(int fd, short events) {
  if (fd < 0) return;
  auto it = index.find(fd);
  if (it != index.end()) {
    fds[it->second].events |= events;
    return;
  }
  index.emplace(fd, fds.size());
  fds.push_back(pollfd{fd, events, 0});
}

short FdSet::revents(int fd) const {
  auto it = index.find(fd);
  return it == index.end() ? 0 : fds[it->second].revents;
}

int FdSet::selectMilliSeconds(long ms) {
  for (auto& p : fds) p.revents = 0;
  int timeout = ms < 0 ? -1 : (ms > 0x7fffffffL ? 0x7fffffff : static_cast<int>(ms));
  int n = ::poll(fds.data(), fds.size(), timeout);
  if (n < 0 && errno == EINTR) return 0;
  return n;
}

}  // namespace sipstack
