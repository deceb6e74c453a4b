// Items queued on the process's thread pool since the process started, by every handle: a measure of
// the process's work that costs nothing to keep.
#pragma once

#include <cstdint>

namespace Tools {

uint64_t PoolItemsQueued();

}  // namespace Tools
