// Releasing the coder state records of every engine in this library. Each engine's header declares
// its own CodecFreeState overload; a typed or untyped null is accepted and ignored.
#pragma once

#include <cstddef>

namespace Codecs {

inline void CodecFreeState(std::nullptr_t) {}

}  // namespace Codecs
