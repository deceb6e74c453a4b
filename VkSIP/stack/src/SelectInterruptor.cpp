#include "sipstack/SelectInterruptor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sipstack/FdSet.h"

namespace sipstack {

SelectInterruptor::SelectInterruptor() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

SelectInterruptor::~SelectInterruptor() {
  if (fd >= 0) ::close(fd);
}

void SelectInterruptor::interrupt() {
  // The work was queued before this exchange. Either it finds the flag clear and writes, or the loop
  // has not cleared it since the last write and will look at its queues after clearing it.
  if (signalled.exchange(true)) return;
  uint64_t one = 1;
  // A full counter (EAGAIN) already means "wake up"; nothing else can fail on a valid eventfd.
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

void SelectInterruptor::buildFdSet(FdSet& fdset) {
  signalled.store(false);
  fdset.setRead(fd);
}

void SelectInterruptor::process(const FdSet& fdset) {
  if (!fdset.readyToRead(fd)) return;
  uint64_t value = 0;
  ssize_t n = ::read(fd, &value, sizeof value);
  (void)n;
}

}  // namespace sipstack
