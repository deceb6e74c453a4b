// The stack's own body classes, registered with the contents factory on first use (static
// registration objects in a static library would be dropped by the linker).
#include <mutex>

#include "sipstack/DialogInfo.h"
#include "sipstack/MessageWaitingContents.h"
#include "sipstack/MultipartMixedContents.h"
#include "sipstack/Pidf.h"
#include "sipstack/ResourceList.h"
#include "sipstack/Rlmi.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipFrag.h"
#include "sipstack/XPidf.h"

namespace sipstack {

namespace {
template <class T>
void add() {
  Contents::registerFactory(T::getStaticType(), [](const Mime& type, const Data& body) {
    return std::unique_ptr<Contents>(new T(body, type));
  });
}
}  // namespace

void registerBuiltInContents() {
  static std::once_flag once;
  std::call_once(once, [] {
    add<SdpContents>();
    add<MultipartMixedContents>();
    add<MultipartRelatedContents>();
    add<MessageWaitingContents>();
    add<SipFrag>();
    // Presence, resource lists and dialog state: XML bodies of SUBSCRIBE and NOTIFY.
    add<ResourceList>();
    add<Rlmi>();
    add<Pidf>();
    add<XPidf>();
    add<DialogInfo>();
  });
}

}  // namespace sipstack
