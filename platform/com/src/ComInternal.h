// Shared inside the COM runtime only.
#pragma once

#include "com/Unknown.h"

namespace Com::Detail {

// The instance creator of the process's one global interface table.
HRESULT CreateGlobalInterfaceTable(IUnknown* outer, REFIID iid, void** out);

}  // namespace Com::Detail
