// A function every worker of the thread pool calls once it has finished an item, before it waits for
// the next one: a library that keeps storage per thread gives it back there. Set once, at start-up.
#pragma once

namespace Tools {

void SetPoolIdleHook(void (*hook)());

}  // namespace Tools
