// The call hub as its script server sees it: the operations of the script server's narrow hub
// interface that need more than a field.
#include <memory>

#include "Gatekeeper/Cdr.h"
#include "PBXControl/CallHub.h"
#include "PBXControl/CtlFsm.h"
#include "PBXControl/PBXCall.h"
#include "PBXControl/PBXEndpoint.h"
#include "PBXControl/PhoneCallHandler.h"
#include "VkTCL/InfoMessage.h"
#include "config/CDSManager.h"
#include "velklib/Ref.h"
#include "velklib/Utf8.h"

namespace PBXCtl {

// The transfer actions put the result of this same lookup into an adopting holder; here the bare
// pointer goes to the caller.
VkTCL::STclCall* SPBXCallHub::ScrVoiceCallLeg() { return FindVoiceCallLeg(); }

// Without a state machine the result is -1, which StateName maps to null and not to a state.
int SPBXCallHub::ScrMachineState() { return fsm ? fsm->GetState() : -1; }

bool SPBXCallHub::ScrOriginatorDisconnected() { return fsm && fsm->originatorDisconnected; }

// Pairs with ScrMachineDecRef; both do nothing when the hub has no state machine.
void SPBXCallHub::ScrMachineIncRef() {
  if (fsm) fsm->IncRef(__FILE__, __LINE__);
}

void SPBXCallHub::ScrMachineDecRef() {
  if (fsm) fsm->DecRef(__FILE__, __LINE__);
}

void SPBXCallHub::ScrStopDTMFDetection() {
  if (!firstCall.call) return;
  auto* message = new VkTCL::SDTMFInfoMessage(firstCall.call->GetDevice(), L"", Tools::SIpAddress(0u), L"",
                                              Tools::SIpAddress(0u), 0);
  // The reference holds the message while it is signalled and lets go on return, so no explicit
  // delete is needed.
  Tools::SRef<VkTCL::SDTMFInfoMessage> messageRef(message, VK_HERE);
  firstCall.call->SignalInfoMessage(message);
}

// Devices already resolved on the hub win over those in the resolve parameters; null means neither
// list has an entry.
VkTCL::SDevice* SPBXCallHub::ScrFirstResolvedDevice() {
  if (!resolvedDevices.empty()) return resolvedDevices.front();
  if (resolveParams && !resolveParams->GetRslvdDevs().empty()) return resolveParams->GetRslvdDevs().front().GetDevice();
  return nullptr;
}

// On false, `out` is left untouched, so the caller must test the result before reading it.
bool SPBXCallHub::ScrFindCDR(bool skipTransfer, SScriptCDRView& out) {
  auto it = FindCDR(skipTransfer);
  if (it == cdrs.end() || !*it) return false;
  const VkGk::SCDR& cdr = **it;
  out.origDevice = cdr.GetOrigDevice();
  out.origNumber = cdr.GetOrigNumber();
  out.origName = cdr.GetOrigName();
  out.destNumber = cdr.GetDestNumber(false);
  out.destName = cdr.GetDestName();
  out.state = static_cast<int>(cdr.GetState());
  return true;
}

// The entry counts only if the handler reports 0; a failed lookup or a missing handler gives null.
SPBXPhoneCall* SPBXCallHub::ScrPhoneCall(int userId) {
  SPBXPhoneCall* entry = nullptr;
  if (phoneCallHandler && phoneCallHandler->GetPhoneCallId(userId, &entry) == 0) return entry;
  return nullptr;
}

// A hub without a phone call handler reports 1, the same as a failure.
int SPBXCallHub::ScrUpdatePhoneCall(int userId, const VkTCL::SAddressParams& address, bool nameOnly) {
  return phoneCallHandler ? phoneCallHandler->UpdatePhoneCall(userId, address, nameOnly) : 1;
}

void SPBXCallHub::ScrDelPhoneCalls(int userId) {
  if (phoneCallHandler) phoneCallHandler->DelPhoneCalls(userId, true);
}

void SPBXCallHub::ScrInfoMessage(VkTCL::SBaseInfoMessage* message) {
  // The hub's own endpoint is preferred and the lookup is only a fallback, whose result is not
  // stored. With neither, the message is not delivered.
  SPBXEndpoint* ep = endpoint ? endpoint : GetPBXEndpoint();
  if (ep) ep->InfoMessage(message);
}

// The mail of a script goes out through the hub's general mail sending.
bool SPBXCallHub::ScrSendEMail(const SScriptMail& mail) {
  return SendEMail(mail.sender, mail.recipients, mail.replyTo, mail.cc, mail.bcc, mail.subject, mail.body,
                   mail.attachmentFile, mail.attachmentMimeType, mail.attachmentAvailable, mail.voicemail,
                   mail.callerName, mail.callerNumber, mail.time, mail.length, mail.callRecording);
}

}  // namespace PBXCtl
