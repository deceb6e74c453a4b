// For tests: after `skip` more state allocations of the engines in this library succeed, the next one
// fails as if memory were exhausted; -1 lets all succeed. Each library object a state holds counts.
#pragma once

namespace Codecs {

void CodecFailAllocationAfter(int skip);

}  // namespace Codecs
