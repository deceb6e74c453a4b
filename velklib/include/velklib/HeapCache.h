// The C library keeps a cache of small freed blocks for each thread (up to seven of each size below
// about 1 KiB), used only by that thread's later allocations. A thread that then waits for long (a
// call's signalling thread waits for the call's next message for the call's whole length) keeps its
// cache's blocks allocated all that time.
#pragma once

#include <cstddef>

namespace Tools {

// Empties the calling thread's cache of small blocks: seven blocks of each of its sizes go to a list
// (some 230 KB), and what the thread before handed over there is given back first, on this thread,
// so that only the last hand-over's blocks wait. Not given back on a thread that goes on running (a
// pool worker): that thread's cache would keep seven of every size. Costs some 1,800 allocations and
// frees; for a thread that is going to wait long, not after every message. False, with nothing done,
// while another thread hands over (the caller may try again later). Does nothing where the allocator
// keeps no such cache (sanitizer builds).
bool HandHeapCacheOver();

// Gives the blocks waiting in the list back to the allocator; the number given back.
size_t FreeHandedHeapBlocks();

}  // namespace Tools
