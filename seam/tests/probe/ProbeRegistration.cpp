// Nothing refers to this file: its registration reaches the registry only when the library is linked
// whole.
#include "seam/StartupSeam.h"

namespace {

Srv::SComponentHooks ProbeHooks() {
  Srv::SComponentHooks hooks;
  hooks.describe = [] { return std::wstring(L"probe linked whole"); };
  return hooks;
}

Srv::SComponentRegistration registration(Srv::SComponentGroup::Standby, ProbeHooks());

}  // namespace
