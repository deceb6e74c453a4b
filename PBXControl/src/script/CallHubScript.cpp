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
#include "velklib/Utf8.h"

namespace PBXCtl {

VkTCL::STclCall* SPBXCallHub::ScrVoiceCallLeg() { return FindVoiceCallLeg(); }

int SPBXCallHub::ScrMachineState() { return fsm ? fsm->GetState() : -1; }

bool SPBXCallHub::ScrOriginatorDisconnected() { return fsm && fsm->originatorDisconnected; }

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
  VK_INCREF(message);
  firstCall.call->SignalInfoMessage(message);
  VK_DECREF(message);
}

VkTCL::SDevice* SPBXCallHub::ScrFirstResolvedDevice() {
  if (!resolvedDevices.empty()) return resolvedDevices.front();
  if (resolveParams && !resolveParams->GetRslvdDevs().empty()) return resolveParams->GetRslvdDevs().front().GetDevice();
  return nullptr;
}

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

SPBXPhoneCall* SPBXCallHub::ScrPhoneCall(int userId) {
  SPBXPhoneCall* entry = nullptr;
  if (phoneCallHandler && phoneCallHandler->GetPhoneCallId(userId, &entry) == 0) return entry;
  return nullptr;
}

int SPBXCallHub::ScrUpdatePhoneCall(int userId, const VkTCL::SAddressParams& address, bool nameOnly) {
  return phoneCallHandler ? phoneCallHandler->UpdatePhoneCall(userId, address, nameOnly) : 1;
}

void SPBXCallHub::ScrDelPhoneCalls(int userId) {
  if (phoneCallHandler) phoneCallHandler->DelPhoneCalls(userId, true);
}

void SPBXCallHub::ScrInfoMessage(VkTCL::SBaseInfoMessage* message) {
  SPBXEndpoint* ep = endpoint ? endpoint : GetPBXEndpoint();
  if (ep) ep->InfoMessage(message);
}

namespace {

void AddAddresses(const std::wstring& list, const std::function<void(const std::string&)>& add) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    std::wstring one = list.substr(start, end - start);
    start = end + 1;
    const size_t first = one.find_first_not_of(L" \t");
    if (first == std::wstring::npos) continue;
    one = one.substr(first, one.find_last_not_of(L" \t") - first + 1);
    add(Tools::WideToUtf8(one));
  }
}

}  // namespace

// The mail of a script, handed to mail delivery. This is the one place that sends it: the hub's
// general mail sending takes its place once it exists.
bool SPBXCallHub::ScrSendEMail(const SScriptMail& mail) {
  SMailManagerItf* manager = PBXServices().mail;
  if (!manager) return false;
  std::wstring sender = mail.sender;
  if (sender.empty()) {
    if (CDS::SCDSManager* store = PBXServices().configCache) {
      try {
        SConfigStore::CMGlobalConfigEntry global = store->GetGlbCfg(false);
        if (!global.get_IsVoiceMailSenderAddressNull()) sender = global.get_VoiceMailSenderAddress();
      } catch (const SConfigStore::CMException&) {
      }
    }
  }
  if (sender.empty()) return false;
  std::unique_ptr<SVoxMailItf> out(manager->CreateVoxMail());
  if (!out) return false;
  out->SetSender(Tools::WideToUtf8(sender));
  if (!mail.replyTo.empty()) out->SetReplyTo(Tools::WideToUtf8(mail.replyTo));
  AddAddresses(mail.recipients, [&](const std::string& a) { out->AddRecipient(a); });
  AddAddresses(mail.cc, [&](const std::string& a) { out->AddCc(a); });
  AddAddresses(mail.bcc, [&](const std::string& a) { out->AddBcc(a); });
  out->SetDate(mail.time.Format("wwwe, dd MMME yyyy hh:mm:ss z"));
  out->SetSubject(Tools::WideToUtf8(mail.subject));
  out->SetText(Tools::WideToUtf8(mail.body));
  if (mail.attachmentAvailable && !mail.attachmentFile.empty()) {
    const size_t slash = mail.attachmentFile.find_last_of(L"\\/");
    const std::wstring fileName = slash == std::wstring::npos ? mail.attachmentFile : mail.attachmentFile.substr(slash + 1);
    out->AddAttachment(mail.attachmentMimeType.empty() ? "audio/wav" : Tools::WideToUtf8(mail.attachmentMimeType),
                       Tools::WideToUtf8(mail.attachmentFile), Tools::WideToUtf8(fileName));
  }
  if (mail.voicemail)
    out->SetVoicemailData(mail.callerNumber, mail.callerName, Tools::Utf8ToWide(mail.time.Format("yyyy-MM-dd hh:mm:ss")),
                          static_cast<int>(mail.length.GetMilliseconds() / 1000));
  out->SetCallId(GetCallId());
  return out->Send();
}

}  // namespace PBXCtl
