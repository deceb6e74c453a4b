// The engines' trace module and the allocation seam their tests use to simulate exhausted memory.
#pragma once

namespace Codecs {

// "MSCodec", registered on first use (and again later while tracing was off).
unsigned CodecTraceModule();

// False when an allocation of an engine state must fail (the tests' simulated exhaustion).
bool CodecAllocationAllowed();

}  // namespace Codecs
