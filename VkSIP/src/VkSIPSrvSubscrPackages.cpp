// The four event packages of a server subscription: what a SUBSCRIBE registers and which NOTIFY it and
// every later change send (presence of one user or a resource list, dialog state, message summary,
// the server's own package).
#include <list>

#include "VkSIP/VkSIPConstants.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPExtHeader.h"
#include "VkSIP/VkSIPSrvSubscr.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkTCL/StatusIndReqEntry.h"
#include "sipstack/DialogInfo.h"
#include "sipstack/MessageWaitingContents.h"
#include "sipstack/MultipartMixedContents.h"
#include "sipstack/Pidf.h"
#include "sipstack/XPidf.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace VkSIP {

#define S_TRACE(level, name, text) VK_TRACE(level, VkSIPSubTraceModule(), this, 0, name, text)

namespace {
constexpr char kActive[] = "active";
constexpr char kTerminated[] = "terminated;reason=timeout";
std::string N(const std::wstring& text) { return Tools::ToNarrowString(text); }
}  // namespace

// ---- NOTIFY senders -------------------------------------------------------------------------------------

bool VkSIPSrvSubscr::SendNotify(const sipstack::Contents* body, const std::string& state, bool multipart,
                                uint32_t changeId, const char* name) {
  std::unique_ptr<sipstack::SipMessage> request = MakeRequest(sipstack::NOTIFY);
  if (!request) {
    S_TRACE(Tools::TraceError, name, "() Could not make SIP request!");
    return false;
  }
  if (body) request->setContents(body);
  request->header(sipstack::h_Event) = sipstack::Token(eventPackage);
  request->header(sipstack::h_SubscriptionState) = sipstack::Token::parse(state);
  if (multipart) {
    request->header(sipstack::h_Requires).push_back(sipstack::Token("eventlist"));
    // type="application/rlmi+xml" (RFC 4662): the value is quoted, so the header is read back whole.
    const sipstack::Data type = request->header(sipstack::h_ContentType).toData();
    request->header(sipstack::h_ContentType) = sipstack::Mime::parse(type + ";type=\"application/rlmi+xml\"");
  }
  if (changeId != 0)
    VkSIPExtHeader(*request).GetExtHeaderField(ExtHeader::UserDataChange).SetValue(std::to_string(changeId));
  if (!endpoint->SendSipMessage(*request)) {
    S_TRACE(Tools::TraceError, name, "() Error sending SIP message!");
    return false;
  }
  S_TRACE(Tools::TraceInfo, name, "() SEND SIP NOTIFY");
  return true;
}

bool VkSIPSrvSubscr::SendNotifyMWI(const sipstack::Contents& body, const std::string& state) {
  return SendNotify(&body, state, false, 0, "VkSIPSrvSubscr::SendNotifyMWI");
}
bool VkSIPSrvSubscr::SendNotifyPresPidf(const sipstack::Contents& body, const std::string& state) {
  return SendNotify(&body, state, false, 0, "VkSIPSrvSubscr::SendNotifyPresPidf");
}
bool VkSIPSrvSubscr::SendNotifyPresXPidf(const sipstack::Contents& body, const std::string& state) {
  return SendNotify(&body, state, false, 0, "VkSIPSrvSubscr::SendNotifyPresXPidf");
}
bool VkSIPSrvSubscr::SendNotifyPresMulRel(const sipstack::Contents& body, const std::string& state) {
  return SendNotify(&body, state, true, 0, "VkSIPSrvSubscr::SendNotifyPresMulRel");
}
bool VkSIPSrvSubscr::SendNotifyDialog(const sipstack::Contents& body, const std::string& state) {
  return SendNotify(&body, state, false, 0, "VkSIPSrvSubscr::SendNotifyDialog");
}
bool VkSIPSrvSubscr::SendNotifyXTarvo(const std::string& state, uint32_t changeId) {
  return SendNotify(nullptr, state, false, changeId, "VkSIPSrvSubscr::SendNotifyXTarvo");
}

// ---- helpers ---------------------------------------------------------------------------------------------

bool VkSIPSrvSubscr::UseXPidf() {
  std::wstring manufacturer;
  return GetManufacturer(manufacturer) && Tools::ToLowerW(manufacturer) == L"polycom";
}

uint32_t VkSIPSrvSubscr::NextRlmiVersion() { return rlmiVersion = rlmiVersion == 0xFFFFFFFFu ? 0 : rlmiVersion + 1; }
uint32_t VkSIPSrvSubscr::NextDialogVersion() {
  return dialogVersion = dialogVersion == 0xFFFFFFFFu ? 0 : dialogVersion + 1;
}

sipstack::Data VkSIPSrvSubscr::ResourceTag() const { return remoteTag.empty() ? localTag : remoteTag; }

bool VkSIPSrvSubscr::QueueTermination(bool userNotFound) {
  if (QueueEvent(new VkSIPSrvSubscrTerminationEvent(userNotFound))) return true;
  S_TRACE(Tools::TraceError, "VkSIPSrvSubscr::QueueTermination", "() Error adding event to event queue of subscription object!");
  return false;
}

bool VkSIPSrvSubscr::SendPresenceBody(const std::string& state, const sipstack::SipMessage* request,
                                      const VkTCL::SUserStatusPair& status) {
  static constexpr const char* kName = "VkSIPSrvSubscr::SendPresenceBody";
  if (UseXPidf()) {
    sipstack::XPidf body;
    if (!endpoint->CreateXPidfContent(body, localParty.uri(), ResourceTag(), status)) {
      S_TRACE(Tools::TraceError, kName, "() Could not create XPIDF content!");
      return false;
    }
    if (SendNotifyPresXPidf(body, state)) return true;
  } else {
    sipstack::Pidf body;
    const bool made = request ? endpoint->CreatePidfContent(body, *request, status)
                              : endpoint->CreatePidfContent(body, localParty.uri(), ResourceTag(), status);
    if (!made) {
      S_TRACE(Tools::TraceError, kName, "() Could not create PIDF content!");
      return false;
    }
    if (SendNotifyPresPidf(body, state)) return true;
  }
  S_TRACE(Tools::TraceError, kName, "() Could not send NOTIFY!");
  return false;
}

bool VkSIPSrvSubscr::SendDialogBody(const std::string& state, const sipstack::SipMessage* request,
                                    const VkTCL::SUserStatusPair& status) {
  static constexpr const char* kName = "VkSIPSrvSubscr::SendDialogBody";
  sipstack::DialogInfo body;
  const bool made = request ? endpoint->CreateDialogContent(body, *request, status, device, NextDialogVersion())
                            : endpoint->CreateDialogContent(body, localParty.uri(), ResourceTag(), status, device,
                                                            NextDialogVersion());
  if (!made) {
    S_TRACE(Tools::TraceError, kName, "() Could not create Dialog content!");
    return false;
  }
  if (SendNotifyDialog(body, state)) return true;
  S_TRACE(Tools::TraceError, kName, "() Could not send NOTIFY!");
  return false;
}

bool VkSIPSrvSubscr::SendMwi(int count, const std::string& state) {
  static constexpr const char* kName = "VkSIPSrvSubscr::SendMwi";
  sipstack::MessageWaitingContents body;
  if (!endpoint->SetMWIContent(static_cast<unsigned>(count > 0 ? count : 0), messageAccountUri, body)) {
    S_TRACE(Tools::TraceError, kName, "() Could not create MWI content!");
    return false;
  }
  if (SendNotifyMWI(body, state)) return true;
  S_TRACE(Tools::TraceError, kName, "() Could not send NOTIFY!");
  return false;
}

// ---- message-summary ---------------------------------------------------------------------------------------

bool VkSIPSrvSubscr::HandleSubscribMWI(const sipstack::SipMessage& request) {
  const int count = GetNewAndUnreadVMail();
  S_TRACE(Tools::TraceInfo3, "VkSIPSrvSubscr::HandleSubscribMWI", "(new and unread voicemails: " << count << ")");
  Tools::SWaitAndSignal guard(voicemailLock);
  voicemailCount = count;
  messageAccountUri = request.header(sipstack::h_RequestLine).uri();
  return SendMwi(count, kActive);
}

bool VkSIPSrvSubscr::HndlSubscrExp0MWI(const sipstack::SipMessage& request) {
  const int count = GetNewAndUnreadVMail();
  S_TRACE(Tools::TraceInfo3, "VkSIPSrvSubscr::HndlSubscrExp0MWI", "(new and unread voicemails: " << count << ")");
  Tools::SWaitAndSignal guard(voicemailLock);
  voicemailCount = count;
  messageAccountUri = request.header(sipstack::h_RequestLine).uri();
  return SendMwi(count, kTerminated);
}

unsigned VkSIPSrvSubscr::ActOnVoicemailStat(Tools::SEvent*) {
  static constexpr const char* kName = "VkSIPSrvSubscr::ActOnVoicemailStat";
  return Guarded(kName, 1, [&]() -> unsigned {
    if (eventPackage != EventPackageMessageSummary) {
      S_TRACE(Tools::TraceInfo, kName, "() Ignoring voicemail status event for event package '" << eventPackage << "'");
      return 0;
    }
    if (!device) {
      S_TRACE(Tools::TraceError, kName, "() Invalid device pointer!");
      return 1;
    }
    const int count = GetNewAndUnreadVMail();
    Tools::SWaitAndSignal guard(voicemailLock);
    if (count == voicemailCount) {
      S_TRACE(Tools::TraceInfo, kName, "() Number of new and unread voicemails didn't change -> do not send NOTIFY message");
      return 0;
    }
    S_TRACE(Tools::TraceInfo, kName, "() Number of new and unread voicemails changed -> send NOTIFY message");
    voicemailCount = count;
    return SendMwi(count, kActive) ? 0 : 1;
  });
}

// ---- presence ----------------------------------------------------------------------------------------------

bool VkSIPSrvSubscr::RegisterWatch(const sipstack::SipMessage& request, bool refresh, bool list, const char* name,
                                   bool& result) {
  if (refresh) {
    S_TRACE(Tools::TraceInfo3, name,
            "() It\u00b4s a keep alive subscription - do not call register status indication function");
    return true;
  }
  if (VkSIPExtHeader(const_cast<sipstack::SipMessage&>(request)).GetExtHeaderField(ExtHeader::CallbackOnBusy).Exists()) {
    callbackOnBusy = true;
    S_TRACE(Tools::TraceInfo, name,
            "() Extension header 'X-TARVOCallbackOnBusy' found - register one time status free indication...");
    if (RegOneTimeStFrInd()) return true;
    S_TRACE(Tools::TraceError, name, "() Error at RegisterOneTimeStatusFreeIndication -> terminate subscription!");
    result = QueueTermination(false);
    return false;
  }
  S_TRACE(Tools::TraceInfo3, name, "() Extension header 'X-TARVOCallbackOnBusy' not found - register status indication...");
  if (list) {
    S_TRACE(Tools::TraceInfo3, name, "() Message contains a presence resource list");
    if (RegStatIndRscList()) return true;
    S_TRACE(Tools::TraceWarning, name, "() RegisterStatusIndicationResourceList failed -> terminate subscription!");
    result = QueueTermination(false);
    return false;
  }
  bool unknown = false;
  if (RegStatusIndicat(unknown)) return true;
  S_TRACE(Tools::TraceWarning, name,
          "() RegisterStatusIndication failed" << (unknown ? " (user not found)" : "") << " -> terminate subscription!");
  result = QueueTermination(unknown);
  return false;
}

bool VkSIPSrvSubscr::HandleSubscrPres(const sipstack::SipMessage& request, bool refresh) {
  bool result = false;
  if (!RegisterWatch(request, refresh, resourceList, "VkSIPSrvSubscr::HandleSubscrPres", result)) return result;
  if (resourceList) return HndlSubPresRscList(kActive);
  return SendPresenceBody(kActive, &request, resourceUserStatus);
}

bool VkSIPSrvSubscr::HndlSubscrExp0Pre(const sipstack::SipMessage& request) {
  static constexpr const char* kName = "VkSIPSrvSubscr::HndlSubscrExp0Pre";
  if (resourceList) {
    S_TRACE(Tools::TraceInfo3, kName, "() Message belongs to a presence resource list");
    if (!DeregStatIndRscList()) S_TRACE(Tools::TraceError, kName, "() Error at DeregisterStatusIndicationResourceList!");
    return HndlSubPresRscList(kTerminated);
  }
  S_TRACE(Tools::TraceInfo3, kName, "() Message belongs to a single subscription");
  if (callbackOnBusy)
    S_TRACE(Tools::TraceInfo, kName,
            "() Message belongs to a callback on busy request -> do not call DeregisterStatusIndication() here");
  else if (!DeregStatusIndic())
    S_TRACE(Tools::TraceError, kName, "() Error at DeregisterStatusIndication!");
  return SendPresenceBody(kTerminated, &request, resourceUserStatus);
}

bool VkSIPSrvSubscr::RegStatIndRscList() {
  static constexpr const char* kName = "VkSIPSrvSubscr::RegStatIndRscList";
  if (!device) {
    S_TRACE(Tools::TraceError, kName, "() Invalid device pointer!");
    return false;
  }
  if (resourceUsers.empty()) {
    S_TRACE(Tools::TraceError, kName, "() Resource user data hash map is empty!");
    return false;
  }
  S_TRACE(Tools::TraceInfo3, kName, "() Number of resource users to be registered: " << resourceUsers.size());
  std::list<SStatusIndReqEntry> entries;
  for (const auto& [key, data] : resourceUsers) entries.push_back(SStatusIndReqEntry{key, data.UserId, data.Status});
  const int result = device->RegisterStatusIndicationRequest(&entries);
  if (result != VkTCL::RegisterResults::Success) {
    S_TRACE(Tools::TraceError, kName, "() Error at RegisterStatusIndicationRequest: " << result);
    return false;
  }
  ResourceUserDataMap kept;
  for (const SStatusIndReqEntry& entry : entries) {
    ResourceUserData* data = resourceUsers.find(entry.number);
    if (entry.userId == 0) {
      S_TRACE(Tools::TraceWarning, kName,
              "() Could not register status indication for SIP resource user ID '"
                  << N(entry.number) << "' because Tarvo user id 0 was returned! Remove element from hash map!");
      continue;
    }
    if (!data) {
      S_TRACE(Tools::TraceError, kName,
              "() Could not find SIP resource user ID '" << N(entry.number) << "' in resource user data hash map!");
      return false;
    }
    data->UserId = entry.userId;
    data->Status = entry.status;
    S_TRACE(Tools::TraceInfo3, kName,
            "() Status registration successful for Tarvo user ID " << entry.userId << ", SIP user ID '" << N(entry.number)
                                                                   << "' (status=" << N(VkTCL::UserStatusName(entry.status))
                                                                   << ")");
    kept.insert(entry.number, *data);
  }
  resourceUsers = kept;
  const size_t m = resourceUsers.size();
  S_TRACE(Tools::TraceInfo, kName,
          "() Status registration successful for " << m << " Tarvo user ID" << (m > 1 ? "s" : "")
                                                   << " of resource user hash map");
  return true;
}

bool VkSIPSrvSubscr::HndlSubPresRscList(const std::string& state) {
  static constexpr const char* kName = "VkSIPSrvSubscr::HndlSubPresRscList";
  const size_t n = resourceUsers.size();
  size_t b = static_cast<size_t>(endpoint->GetMaxSipPresenceNotifyBodies());
  if (b < 1) b = 1;
  const size_t k = (n + b - 1) / b;
  S_TRACE(Tools::TraceInfo, kName,
          "(" << state << ") Number of resource users: " << n << " -> send " << k << " SIP NOTIFY message"
              << (k > 1 ? "s" : "") << " (max. " << b << " presence NOTIFY bodies)");
  const bool xpidf = UseXPidf();
  ResourceUserDataMap batch;
  size_t index = 0;
  for (const auto& [key, data] : resourceUsers) {
    ++index;
    batch.insert(key, data);
    const bool last = index == n;
    if (batch.size() < b && !last) continue;
    std::string sendState = state;
    if (batch.size() == b && !last) {
      S_TRACE(Tools::TraceInfo3, kName, "() Maximum number of presence NOTIFY bodies (" << b << ") reached -> send SIP NOTIFY");
      sendState = kActive;
    } else if (batch.size() == b) {
      S_TRACE(Tools::TraceInfo3, kName,
              "() Maximum number of presence NOTIFY bodies (" << b << ") and end of resource user data hash map (" << n
                                                              << ") reached -> send SIP NOTIFY");
    } else {
      S_TRACE(Tools::TraceInfo3, kName, "() End of resource user data hash map (" << n << ") reached -> send SIP NOTIFY");
    }
    sipstack::MultipartRelatedContents body;
    const bool full = batch.size() == n;
    const bool made = xpidf ? endpoint->CreateXPidfMultRelCont(body, batch, resourceListUri, NextRlmiVersion(), full)
                            : endpoint->CreatePidfMultiRelCont(body, batch, resourceListUri, NextRlmiVersion(), full);
    if (!made) {
      S_TRACE(Tools::TraceError, kName,
              (xpidf ? "() Could not create XPIDF multipart related content!"
                     : "() Could not create PIDF multipart related content!"));
      return false;
    }
    if (!SendNotifyPresMulRel(body, sendState)) {
      S_TRACE(Tools::TraceError, kName, "() Could not send NOTIFY!");
      return false;
    }
    batch.clear();
  }
  return true;
}

bool VkSIPSrvSubscr::HndlSubPresRscList(const std::string& state, const ResourceUserData& entry) {
  static constexpr const char* kName = "VkSIPSrvSubscr::HndlSubPresRscList";
  const bool xpidf = UseXPidf();
  sipstack::MultipartRelatedContents body;
  const bool full = resourceUsers.size() == 1;
  const bool made = xpidf ? endpoint->CreateXPidfMultRelCont(body, entry, resourceListUri, NextRlmiVersion(), full)
                          : endpoint->CreatePidfMultiRelCont(body, entry, resourceListUri, NextRlmiVersion(), full);
  if (!made) {
    S_TRACE(Tools::TraceError, kName,
            (xpidf ? "() Could not create XPIDF multipart related content!"
                   : "() Could not create PIDF multipart related content!"));
    return false;
  }
  if (SendNotifyPresMulRel(body, state)) return true;
  S_TRACE(Tools::TraceError, kName, "() Could not send NOTIFY!");
  return false;
}

unsigned VkSIPSrvSubscr::ActOnUserStatChan(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPSrvSubscr::ActOnUserStatChan";
  return Guarded(kName, 1, [&]() -> unsigned {
    auto* change = dynamic_cast<VkSIPSrvSubscrUserStatusChangeEvent*>(event);
    if (!change) return 1;
    const VkTCL::SUserStatusPair status = change->status;
    S_TRACE(Tools::TraceInfo3, kName, "(status: " << N(VkTCL::UserStatusName(status.second)) << ")");
    if (eventPackage != EventPackagePresence && eventPackage != EventPackageDialog) {
      S_TRACE(Tools::TraceInfo, kName, "() Ignoring user status change event for event package '" << eventPackage << "'");
      return 0;
    }
    if (!resourceList) {
      S_TRACE(Tools::TraceInfo3, kName,
              "() Resource user status change '" << N(VkTCL::UserStatusName(resourceUserStatus.second)) << "' -> '"
                                                 << N(VkTCL::UserStatusName(status.second)) << "'");
      SetResourceUserStatus(status);
    }
    if (eventPackage == EventPackageDialog) return SendDialogBody(kActive, nullptr, status) ? 0 : 1;
    if (resourceList) {
      S_TRACE(Tools::TraceInfo3, kName, "() Original message belongs to a presence resource list");
      if (resourceUsers.empty()) {
        S_TRACE(Tools::TraceError, kName, "() Resource user data hash map is empty!");
        return 1;
      }
      for (auto& [key, data] : resourceUsers) {
        if (static_cast<uint32_t>(data.UserId) != status.first) continue;
        S_TRACE(Tools::TraceInfo3, kName,
                "() Found Tarvo user ID " << status.first << " in resource user data hash map -> SIP user ID is '"
                                         << N(key) << "'");
        if (data.Status == status.second) {
          S_TRACE(Tools::TraceInfo, kName, "() No resource user status change (" << N(VkTCL::UserStatusName(status.second)) << ")");
          return 0;
        }
        data.Status = status.second;
        return HndlSubPresRscList(kActive, data) ? 0 : 1;
      }
      S_TRACE(Tools::TraceInfo, kName,
              "() Tarvo user ID " << status.first
                                  << " not found in resource user data hash map - another (multi-)subscription of this "
                                     "device seems to contain this user ID");
      return 1;
    }
    S_TRACE(Tools::TraceInfo3, kName, "() Original message belongs to a single subscription");
    return SendPresenceBody(kActive, nullptr, status) ? 0 : 1;
  });
}

// ---- dialog ------------------------------------------------------------------------------------------------

bool VkSIPSrvSubscr::HandleSubscDialog(const sipstack::SipMessage& request, bool refresh) {
  bool result = false;
  if (!RegisterWatch(request, refresh, false, "VkSIPSrvSubscr::HandleSubscDialog", result)) return result;
  return SendDialogBody(kActive, &request, resourceUserStatus);
}

bool VkSIPSrvSubscr::HndlSubscrExp0Dia(const sipstack::SipMessage& request) {
  if (!DeregStatusIndic()) S_TRACE(Tools::TraceError, "VkSIPSrvSubscr::HndlSubscrExp0Dia", "() Error at DeregisterStatusIndication!");
  return SendDialogBody(kTerminated, &request, resourceUserStatus);
}

// ---- x-tarvo -----------------------------------------------------------------------------------------------

bool VkSIPSrvSubscr::HndleSubscrXTarvo(const sipstack::SipMessage&) {
  if (SendNotifyXTarvo(kActive, 0)) return true;
  S_TRACE(Tools::TraceError, "VkSIPSrvSubscr::HndleSubscrXTarvo", "() Could not send NOTIFY!");
  return false;
}

bool VkSIPSrvSubscr::HndlSubsExp0XTarvo(const sipstack::SipMessage&) {
  if (SendNotifyXTarvo(kTerminated, 0)) return true;
  S_TRACE(Tools::TraceError, "VkSIPSrvSubscr::HndlSubsExp0XTarvo", "() Could not send NOTIFY!");
  return false;
}

unsigned VkSIPSrvSubscr::ActOnUserDataChan(Tools::SEvent* event) {
  static constexpr const char* kName = "VkSIPSrvSubscr::ActOnUserDataChan";
  return Guarded(kName, 1, [&]() -> unsigned {
    if (eventPackage != EventPackageTarvo) {
      S_TRACE(Tools::TraceInfo, kName, "() Ignoring user data change event for event package '" << eventPackage << "'");
      return 0;
    }
    auto* change = dynamic_cast<VkSIPSrvSubscrUserDataChangeEvent*>(event);
    const uint32_t id = change ? change->changeId : 0;
    S_TRACE(Tools::TraceInfo3, kName, "(change Id: " << id << ")");
    if (SendNotifyXTarvo(kActive, id)) return 0;
    S_TRACE(Tools::TraceError, kName, "() Could not send NOTIFY!");
    return 1;
  });
}

}  // namespace VkSIP
