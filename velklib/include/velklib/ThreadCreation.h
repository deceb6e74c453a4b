// What is known of threads the system refused to make. An SThread object whose thread could not be
// made (HasThread() false after its constructor) is never deleted by the housekeeping, whatever
// deletion mode it asked for: its creator deletes it.
#pragma once

#include <cstdint>

namespace Tools {

// True when a thread of this process could not be made in the last `milliseconds` (the process's
// threads, memory mappings or memory ran out): a sign to take on no new work for a while.
bool ThreadCreationFailedWithin(int64_t milliseconds);

// Tests: the next `count` thread creations (below 0: all until the next call) fail as if the system
// had refused them, parked threads not taken either; 0 ends that and forgets the last failure.
void FailThreadCreationsForTest(int count);

}  // namespace Tools
