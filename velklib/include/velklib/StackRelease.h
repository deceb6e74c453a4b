// Gives the calling thread's stack pages below its current frame back to the system. A thread that
// waits long after deep work (a call's signalling thread holds through the call's set-up, then waits
// for the call's next message for the call's length) otherwise keeps every stack page the set-up
// touched resident. The pages come back zeroed, by a page fault each, when the thread goes deep again.
// The main thread and a thread whose stack bounds are not known keep theirs.
#pragma once

#include <cstddef>

namespace Tools {

// Returns the size of the range given back, resident or not (0 when none was).
size_t ReleaseUnusedStack();

}  // namespace Tools
