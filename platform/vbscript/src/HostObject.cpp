#include "vbscript/HostObject.h"

namespace Vbs {

std::unique_ptr<SHostEnumerator> SHostObject::Enumerate(SHostError& error) {
  error.scode = VbsScode(438);
  return nullptr;
}

std::wstring SHostObject::TypeName() const { return L"Object"; }

}  // namespace Vbs
