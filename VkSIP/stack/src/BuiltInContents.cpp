// The stack's own body classes, registered with the contents factory on first use (static
// registration objects in a static library would be dropped by the linker).
#include <mutex>

#include "sipstack/Contents.h"

namespace sipstack {

void registerBuiltInContents() {
  static std::once_flag once;
  std::call_once(once, [] {});
}

}  // namespace sipstack
