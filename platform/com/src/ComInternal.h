// Shared inside the COM runtime only.
#pragma once

#include "com/Unknown.h"

namespace Com::Detail {

// The instance creator of the process's one global interface table.
HRESULT CreateGlobalInterfaceTable(IUnknown* outer, REFIID iid, void** out);

}  // namespace Com::Detail

#include "com/Variant.h"

namespace Com::Detail {

// The value a by-reference variant points at, sharing (not copying) what it owns; a value that is
// not by reference is given as it is.
HRESULT Dereference(const VARIANT* source, VARIANT* out);
// Clears `dest` and moves `value` in; when `dest` cannot be cleared, `value` is cleared instead.
HRESULT Replace(VARIANT* dest, VARIANT& value);

}  // namespace Com::Detail
