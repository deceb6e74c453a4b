// The state machine's answers to a caller's callback request.
#include "PBXControl/CallHub.h"
#include "PBXControl/CtlFsm.h"
#include "PBXControl/Events.h"
#include "PBXControl/PhoneCallHandler.h"
#include "VkTCL/Device.h"
#include "seam/Services.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace PBXCtl {

#define CB_TRACE(level, name, message) \
  VK_TRACE(level, TraceModule(), this, GetCallId(), "SPBXCtlFSM::" name, message)

namespace {

// Every refusal goes through here, so the requesting leg always gets an answer, with destination
// 0.
void Refuse(VkTCL::STclCall* leg, int type) { leg->SignalCBReqDone(type, VkTCL::ResultFailure, 0); }

}  // namespace

int SPBXCtlFSM::ActionOnWrongCBReq(SPBXCtlEvt& event) {
  VkTCL::STclCall* leg = event.GetLeg();
  if (!leg) return 0;
  CB_TRACE(Tools::TraceInfo3, "ActionOnWrongCBReq", "() callback request not possible in this state");
  Refuse(leg, EventAs<SPBXCtlCallbackRequestEvt>(event).value);
  return 0;
}

// Works out who asks (the user logged in at the leg's device) and who is to be called back, then
// registers the request by its type. Every path returns 0, so the outcome reaches the caller
// through the signal on the leg and not through the state table.
int SPBXCtlFSM::ActionOnCallbackReq(SPBXCtlEvt& event) {
  const int type = EventAs<SPBXCtlCallbackRequestEvt>(event).value;
  VkTCL::STclCall* leg = event.GetLeg();
  auto* hub = dynamic_cast<SPBXCallHub*>(GetHub());
  if (!leg || !hub) return 0;
  VkTCL::SDevice* device = leg->GetDevice();
  int entityType = 0, requester = 0;
  if (device) device->GetLoggedInEntity(entityType, requester);
  if (requester == 0) {
    CB_TRACE(Tools::TraceWarning, "ActionOnCallbackReq", "() CBReq not possible, requesting user not found");
    Refuse(leg, type);
    return 0;
  }
  SScriptInfo info;
  const int first = hub->GetFirstScriptInfo(info);
  // A result of 1 from the script lookup means the hub's own script entity is used instead of the
  // id in info. Either way, 0 stands for no destination.
  const int destination = first == 1 ? hub->scriptEntityId : info.id;
  if (destination == 0) {
    CB_TRACE(Tools::TraceWarning, "ActionOnCallbackReq", "() CBReq not possible, destination user not found");
    Refuse(leg, type);
    return 0;
  }
  if (type == 1) {
    SPhoneCallHandler* handler = hub->GetPhoneCallHandler();
    if (handler && handler->SetCallbackInfo(destination, requester) == 0)
      leg->SignalCBReqDone(type, VkTCL::ResultSuccess, destination);
    else
      Refuse(leg, type);
  } else if (type == 2) {
    VkTCL::SGatekeeper* gk = PBXServices().gatekeeper;
    // Without a gatekeeper the error is set to 1, so the request is refused like a failed
    // registration.
    const int err = gk ? gk->RegTempStatusIndReq(device, destination, GetCallId()) : 1;
    if (err == 0) {
      // The flag is cleared only once the registration has succeeded; a refused request leaves it
      // as it was.
      hub->includeTempStatusOnEnd = false;
      leg->SignalCBReqDone(type, VkTCL::ResultSuccess, destination);
    } else {
      CB_TRACE(Tools::TraceError, "ActionOnCallbackReq",
               "() CBReq not possible, could not register status indication, err: "
                   << Tools::ToNarrowString(VkTCL::ResolveResultName(err)));
      Refuse(leg, type);
    }
  } else {
    // Types other than 1 and 2 are refused, so the leg is not left waiting.
    Refuse(leg, type);
  }
  return 0;
}

}  // namespace PBXCtl
