/*
 * An event holds one counted reference on its leg for its whole lifetime, if it has a leg.
 */
#include "PBXControl/Events.h"

namespace PBXCtl {

SPBXCtlEvt::SPBXCtlEvt(int id, VkTCL::STclCall* leg) : id(id), leg(leg) {
  if (leg) leg->IncRef(__FILE__, __LINE__);
}

SPBXCtlEvt::~SPBXCtlEvt() {
  if (leg) leg->DecRef(__FILE__, __LINE__);
}

}  // namespace PBXCtl
