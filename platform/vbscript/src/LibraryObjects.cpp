#include "vbscript/LibraryObjects.h"

#include "Dictionary.h"
#include "RegExp.h"
#include "Text.h"

namespace Vbs {

SObjectRef CreateLibraryObject(std::wstring_view progId, const SRuntimeContext& ctx) {
  if (Text::EqualsNoCase(progId, L"Scripting.Dictionary")) return MakeObject<SDictionary>(ctx);
  if (Text::EqualsNoCase(progId, L"VBScript.RegExp")) return MakeObject<SRegExp>(ctx);
  return nullptr;
}

}  // namespace Vbs
