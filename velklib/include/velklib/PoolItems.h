// Items queued on the process's thread pool since the process started, by every handle: a measure of
// the process's work that costs nothing to keep; and the items waiting now.
#pragma once

#include <cstdint>

namespace Tools {

uint64_t PoolItemsQueued();
// Items waiting for a worker of the pool now (none while the pool's manual dispatch is on).
int PoolItemsWaiting();

}  // namespace Tools
