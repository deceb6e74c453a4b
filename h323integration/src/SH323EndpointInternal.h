// What the endpoint's sources share: their trace line and the giving back of a counted reference.
#pragma once

#include "h323integration/SH323Endpoint.h"
#include "velklib/Trace.h"

#define EP_TRACE(level, name, text) VK_TRACE(level, SH323TraceModule(), this, 0, name, text)

namespace SH323Internal {

// Gives back a counted reference and forgets the pointer.
template <class T>
void Drop(T*& object) {
  if (object) {
    object->DecRef(__FILE__, __LINE__);
    object = nullptr;
  }
}

}  // namespace SH323Internal
