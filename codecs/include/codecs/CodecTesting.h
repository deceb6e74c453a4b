// For tests: the next `count` state allocations of the engines in this library fail as if memory
// were exhausted (0 ends it). Each library object an engine state holds counts as one allocation.
#pragma once

namespace Codecs {

void CodecFailAllocations(int count);

}  // namespace Codecs
