#include "Voicemail/VoxCall.h"

#include "Voicemail/VoicemailTrace.h"
#include "Voicemail/VoxBox.h"

#include <new>

namespace Voicemail {

VoxCall::VoxCall() : traceModule(TraceModule()) {}

VoxCall::~VoxCall() = default;

VoxBox* VoxCall::CreateVoxBox(Tools::SRefMutex* callMutex, void* traceId) {
  if (traceModule == 0) traceModule = TraceModule();
  VoxBox* box = new (std::nothrow) VoxBox(callMutex, traceModule, traceId);
  if (box) box->IncRef(__FILE__, __LINE__);
  return box;
}

}  // namespace Voicemail
