#include "PBXControl/PhoneCallHandler.h"

#include "PBXControl/CtlFsm.h"
#include "velklib/Trace.h"

namespace PBXCtl {

SPhoneCallHandler::SPhoneCallHandler(bool suppressInternal, unsigned long id)
    : suppressInternalNumbers(suppressInternal), traceId(id) {
  connection = reinterpret_cast<void*>(id);
}

SPhoneCallHandler::~SPhoneCallHandler() = default;

void SPhoneCallHandler::FinishPhoneCalls(int) {}

int SPhoneCallHandler::AddRedialListItm(int userId, const VkTCL::SAddressParams& dialled) {
  if (userId == 0 || dialled.IsEmpty() || redialWritten || redialSuppression == 1) return 1;
  redialWritten = true;
  return 0;
}

}  // namespace PBXCtl
