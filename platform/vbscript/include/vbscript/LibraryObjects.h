// The objects of the library that CreateObject makes: "Scripting.Dictionary" and "VBScript.RegExp"
// (names in any case). Each object keeps a copy of its creator's runtime context (the locale at
// creation) for the conversions its members make.
#pragma once

#include <string_view>

#include "vbscript/Variant.h"

namespace Vbs {

class SRuntimeContext;

// The new object of a ProgID, or null when the library has no object of that name.
SObjectRef CreateLibraryObject(std::wstring_view progId, const SRuntimeContext& ctx);

}  // namespace Vbs
