// Small helpers that every part of the telephony control layer shares: the test of a peer pointer, the
// layer's trace module and the connection id that call objects carry in their connection pointer.
#pragma once

#include <cstdint>

namespace VkTCL {

// Another thread may have released a peer object; the call model tests every peer pointer before it
// calls into it. Lifetime itself is kept by the reference counts and the shared call mutex, so the
// test only has to reject a missing peer.
inline bool IsReadable(const void* object) { return object != nullptr; }

// The layer's trace module "VkTCL     " (default level 2), registered on first use. 0 while tracing
// is off.
unsigned TclTraceModule();

// Connection ids travel in the untyped pointer of Tools::SConnectionObject.
inline unsigned long ConnectionIdOf(const void* connection) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(connection));
}
inline void* ConnectionPointerOf(unsigned long id) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(id));
}

// The result codes of the call-model operations.
inline constexpr int TclOk = 0;
inline constexpr int TclFailed = 1;      // failed, or the peer object is gone
inline constexpr int TclNotImpl = 2;     // the handler or Signal operation is not supplied by the subclass
inline constexpr int TclInvalidArg = 3;  // invalid argument or already set
inline constexpr int TclNoMutex = 5;     // the call mutex cannot be created
inline constexpr int TclTornDown = 7;    // the device-side call is torn down

}  // namespace VkTCL
