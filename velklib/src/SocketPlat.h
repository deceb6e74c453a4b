// Platform helpers of the socket sources.
#pragma once

#include <poll.h>
#include <cstddef>

namespace Tools::Plat {

// Stores the Winsock code of errno as the calling thread's last system error.
void SetLastErrorFromErrno();
// poll() that goes on after interruptions until the time-out (-1: no limit) is used up.
int Poll(pollfd* fds, size_t count, int timeoutMs);
// One descriptor; a descriptor that is not open gives -1 with errno EBADF.
int PollOne(int fd, short events, int timeoutMs);

}  // namespace Tools::Plat
