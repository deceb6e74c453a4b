// An IEnumVARIANT over a fixed list of values: what a collection's _NewEnum hands out.
#pragma once

#include <vector>

#include "com/Dispatch.h"
#include "com/Variant.h"

namespace Com {

// The enumerator walks its own copy of the values; clones share that copy. E_POINTER for a null
// output, E_OUTOFMEMORY.
HRESULT CreateEnumVariant(std::vector<SComVariant> values, IEnumVARIANT** out);

}  // namespace Com
