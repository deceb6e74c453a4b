// What an outgoing subscription does with one NOTIFY: read the body into resource users or a
// message-waiting count, tell the link, act on the server's own headers, and answer 200.
#include "VkSIP/VkSIPActSubscr.h"
#include "VkSIP/VkSIPConstants.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPExtHeader.h"
#include "VkSIP/VkSIPLink.h"
#include "VkSIP/VkSIPResourceUserData.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkTCL/InfoMessage.h"
#include "sipstack/DialogInfo.h"
#include "sipstack/Helper.h"
#include "sipstack/MessageWaitingContents.h"
#include "sipstack/Pidf.h"
#include "sipstack/XPidf.h"
#include "velklib/Exception.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace VkSIP {

#define A_TRACE(level, name, text) VK_TRACE(level, VkSIPSubTraceModule(), this, 0, name, text)

namespace {

// The address of record of an entry's URI, widened character by character (escapes stay).
std::wstring EntryUri(const sipstack::Uri& uri) {
  sipstack::Data aor = uri.user().empty() ? uri.host().lowercase() : uri.user() + "@" + uri.host().lowercase();
  if (uri.port() > 0) aor.append(":").append(std::to_string(uri.port()));
  return std::wstring(aor.begin(), aor.end());
}

std::wstring EntryUriOfText(const sipstack::Data& text) {
  try {
    return EntryUri(sipstack::Uri(text));
  } catch (const sipstack::BaseException&) {
    return std::wstring(text.begin(), text.end());
  }
}

std::string StatusName(int status) { return Tools::ToNarrowString(VkTCL::UserStatusName(status)); }

}  // namespace

unsigned VkSIPActSubscr::HandleNotify(Tools::SEvent* event, std::string& subscriptionState) {
  static constexpr const char* kName = "VkSIPActSubscr::HandleNotify";
  try {
    VkSIPMessage* holder = MessageOf(event, kName);
    if (!holder) return 1;
    sipstack::SipMessage& notify = *holder->GetSipMessage();
    const bool hasFrom = notify.exists(sipstack::h_From);
    const std::wstring fromUri = hasFrom ? EntryUri(notify.header(sipstack::h_From).uri()) : std::wstring();

    VkTCL::SResourceUserList presence;
    bool presenceRead = false;
    if (resourceListMode) {
      ResourceUserDataMap users;
      if (!endpoint->GetMultipartRelContent(notify, users)) {
        A_TRACE(Tools::TraceError, kName, "() Unable to get multipart related content from SIP message!");
        return 1;
      }
      for (const auto& [key, data] : users)
        presence.emplace_back(EntryUri(data.Resource.uri), static_cast<uint32_t>(data.UserId),
                              static_cast<VkTCL::UserStatus>(data.Status));
      presenceRead = true;
    } else if (VkSIPEndpoint::HasPidfContent(notify)) {
      presenceRead = ReadPidf(notify, hasFrom, fromUri, presence);
    } else if (VkSIPEndpoint::HasXPidfContent(notify)) {
      presenceRead = ReadXPidf(notify, hasFrom, fromUri, presence);
    } else if (VkSIPEndpoint::HasDialogContent(notify)) {
      presenceRead = ReadDialogInfo(notify, hasFrom, fromUri, presence);
    } else if (VkSIPEndpoint::HasMWIContent(notify)) {
      if (!PassMwi(notify, hasFrom, fromUri)) return 1;
    }
    if (presenceRead && !PassPresence(presence)) return 1;
    if (eventPackage == EventPackageTarvo && !ActOnServerHeaders(notify)) return 1;
    if (!Send200Ok(notify)) {
      A_TRACE(Tools::TraceError, kName, "() Could not send SIP 200 OK response!");
      return 1;
    }
    if (notify.exists(sipstack::h_SubscriptionState)) subscriptionState = notify.header(sipstack::h_SubscriptionState).toData();
    return 0;
  } catch (const Tools::SStructuredException& e) {
    A_TRACE(Tools::TraceFatal, kName, "() ###### " << e.GetDescription() << " ######");
  } catch (...) {
    A_TRACE(Tools::TraceError, kName, "() ##### Unknown exception (e.g. from SIP stack) thrown #####");
  }
  return 1;
}

bool VkSIPActSubscr::ReadPidf(const sipstack::SipMessage& notify, bool hasFrom, const std::wstring& fromUri,
                              VkTCL::SResourceUserList& presence) {
  static constexpr const char* kName = "VkSIPActSubscr::HandleNotify";
  sipstack::Pidf body;
  if (!endpoint->GetPidfContent(notify, body)) return false;
  for (const sipstack::Pidf::Tuple& tuple : body.tuples()) {
    const std::wstring uri = hasFrom ? fromUri : EntryUriOfText(tuple.contact);
    A_TRACE(Tools::TraceInfo3, kName, "() PIDF URI: " << Tools::ToNarrowString(uri));
    int status;
    if (!tuple.userstatus.empty()) {
      status = VkTCL::UserStatus::Unavailable;
      for (int s : {2, 1, 3, 4})
        if (tuple.userstatus == StatusName(s)) status = s;
      if (status == VkTCL::UserStatus::LoggedOn) UnsubIfCallbOnBus();
      A_TRACE(Tools::TraceInfo3, kName, "() PIDF status: " << StatusName(status));
    } else {
      status = tuple.status ? VkTCL::UserStatus::LoggedOn : VkTCL::UserStatus::LoggedOff;
      A_TRACE(Tools::TraceInfo3, kName, (tuple.status ? "() PIDF status: Logged on" : "() PIDF status: Logged off"));
    }
    const uint32_t id = tuple.userid.empty() ? 0 : static_cast<uint32_t>(tuple.userid.convertUnsignedLong());
    presence.emplace_back(uri, id, static_cast<VkTCL::UserStatus>(status));
  }
  return true;
}

bool VkSIPActSubscr::ReadXPidf(const sipstack::SipMessage& notify, bool hasFrom, const std::wstring& fromUri,
                               VkTCL::SResourceUserList& presence) {
  static constexpr const char* kName = "VkSIPActSubscr::HandleNotify";
  sipstack::XPidf body;
  if (!endpoint->GetXPidfContent(notify, body)) return false;
  for (const sipstack::XPidf::Atom& atom : body.atoms())
    for (const sipstack::XPidf::Address& address : atom.addresses) {
      const std::wstring uri = hasFrom ? fromUri : EntryUri(address.uri);
      A_TRACE(Tools::TraceInfo3, kName, "() XPIDF URI: " << Tools::ToNarrowString(uri));
      int status = VkTCL::UserStatus::Unavailable;
      if (address.status == "open") {
        status = VkTCL::UserStatus::LoggedOn;
        A_TRACE(Tools::TraceInfo3, kName, "() XPIDF status: open -> Logged on");
      } else if (address.status == "inuse") {
        status = VkTCL::UserStatus::Active;
        A_TRACE(Tools::TraceInfo3, kName, "() XPIDF status: inuse -> Active");
      } else if (address.status == "inactive") {
        status = VkTCL::UserStatus::LoggedOn;
        A_TRACE(Tools::TraceInfo3, kName, "() XPIDF status: inactive -> Logged On");
      } else if (address.status == "closed") {
        status = VkTCL::UserStatus::LoggedOff;
        A_TRACE(Tools::TraceInfo3, kName, "() XPIDF status: closed -> Logged off");
      } else {
        A_TRACE(Tools::TraceInfo3, kName, "() XPIDF status: " << address.status << " -> Unavailable");
      }
      presence.emplace_back(uri, 0, static_cast<VkTCL::UserStatus>(status));
    }
  return true;
}

bool VkSIPActSubscr::ReadDialogInfo(const sipstack::SipMessage& notify, bool hasFrom, const std::wstring& fromUri,
                                    VkTCL::SResourceUserList& presence) {
  static constexpr const char* kName = "VkSIPActSubscr::HandleNotify";
  sipstack::DialogInfo body;
  if (!endpoint->GetDialogContent(notify, body)) return false;
  const std::wstring uri = hasFrom ? fromUri : EntryUri(body.entity());
  A_TRACE(Tools::TraceInfo3, kName, "() Dialog URI: " << Tools::ToNarrowString(uri));
  sipstack::Data state;
  int status = VkTCL::UserStatus::LoggedOn;
  if (body.GetFirstDialogState(&state)) {
    if (state == "trying" || state == "proceeding" || state == "confirmed") status = VkTCL::UserStatus::Active;
    else if (state == "early") status = VkTCL::UserStatus::Alerting;
    else if (state == "terminated") status = VkTCL::UserStatus::LoggedOn;
    else status = VkTCL::UserStatus::Unavailable;
    A_TRACE(Tools::TraceInfo3, kName, "() Dialog status: " << state << " -> " << StatusName(status));
  }
  presence.emplace_back(uri, 0, static_cast<VkTCL::UserStatus>(status));
  return true;
}

bool VkSIPActSubscr::PassMwi(const sipstack::SipMessage& notify, bool hasFrom, const std::wstring& fromUri) {
  static constexpr const char* kName = "VkSIPActSubscr::HandleNotify";
  sipstack::MessageWaitingContents body;
  if (!endpoint->GetMWIContent(notify, body)) return true;  // nothing to pass on
  A_TRACE(Tools::TraceInfo3, kName, "() New MWI content:");
  endpoint->PrintMWIContent(body);
  std::wstring uri = fromUri;
  if (!hasFrom && !body.account().empty()) uri = EntryUri(body.account());
  A_TRACE(Tools::TraceInfo3, kName, "() MWI URI: " << Tools::ToNarrowString(uri));
  int32_t count = 0;
  if (body.hasMessages()) {
    if (body.exists(sipstack::MessageWaitingContents::Voice)) {
      const auto& voice = body.header(sipstack::MessageWaitingContents::Voice);
      count = static_cast<int32_t>(voice.newCount + (voice.hasUrgent ? voice.urgentNewCount : 0));
    } else {
      count = 1;
    }
  }
  if (!link) {
    A_TRACE(Tools::TraceError, kName, "() Invalid pointer to base device!");
    return false;
  }
  A_TRACE(Tools::TraceInfo, kName, "() SEND VkTCL OnNotifyMWI(mwiUriList)");
  link->OnNotifyMWI(VkTCL::SMwiList{VkTCL::SMwiEntry(uri, count)});
  return true;
}

bool VkSIPActSubscr::PassPresence(const VkTCL::SResourceUserList& presence) {
  static constexpr const char* kName = "VkSIPActSubscr::HandleNotify";
  if (!link) {
    A_TRACE(Tools::TraceError, kName, "() Invalid pointer to base device!");
    return false;
  }
  A_TRACE(Tools::TraceInfo, kName, "() SEND VkTCL OnNotifyPresence(presenceUriList)");
  link->OnNotifyPresence(presence);
  Tools::SWaitAndSignal guard(resourceLock);
  for (const VkTCL::SResourceUserEntry& entry : presence)
    for (VkTCL::SResourceUserEntry& own : resourceUsers) {
      if (own.uri != entry.uri) continue;
      own.status = entry.status;
      if (entry.userId != 0) own.userId = entry.userId;
      break;
    }
  return true;
}

bool VkSIPActSubscr::ActOnServerHeaders(sipstack::SipMessage& notify) {
  static constexpr const char* kName = "VkSIPActSubscr::HandleNotify";
  VkSIPExtHeader ext(notify);
  const VkSIPExtHeader::VkSIPExtHeaderField change = ext.GetExtHeaderField(ExtHeader::UserDataChange);
  if (change.Exists()) {
    const uint32_t changeId = static_cast<uint32_t>(change.GetIntValue());
    A_TRACE(Tools::TraceInfo3, kName, "() Message includes change ID: " << changeId);
    if (!link) {
      A_TRACE(Tools::TraceError, kName, "() Invalid pointer to base device!");
      return false;
    }
    auto* info = new (std::nothrow) VkTCL::SDataChangedInfoMessage(link);
    if (!info) return false;
    Tools::SRef<VkTCL::SDataChangedInfoMessage> infoRef(info, VK_HERE);
    info->SetChangeId(changeId);
    A_TRACE(Tools::TraceInfo, kName, "() SEND VkTCL InfoMessage UserDataChanged: " << *info);
    const int result = link->InfoMessage(info);
    infoRef.Reset(VK_HERE);
    if (result != 0) {
      A_TRACE(Tools::TraceError, kName, "() Error at VkTCL InfoMessage! Error: " << result);
      return false;
    }
  }
  const VkSIPExtHeader::VkSIPExtHeaderField logoff = ext.GetExtHeaderField(ExtHeader::UserLogoff);
  if (logoff.Exists()) {
    const int value = logoff.GetIntValue();
    A_TRACE(Tools::TraceInfo3, kName, "() Message includes user logoff: " << value);
    if (value != 0) {
      if (!link) {
        A_TRACE(Tools::TraceError, kName, "() Invalid pointer to base device!");
        return false;
      }
      A_TRACE(Tools::TraceInfo, kName, "() SEND VkTCL OnUnregisterLink(ActiveUnregister)");
      link->OnUnregisterLink(1);
    }
  }
  return true;
}

bool VkSIPActSubscr::Send200Ok(const sipstack::SipMessage& notify) {
  static constexpr const char* kName = "VkSIPActSubscr::Send200Ok";
  std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(notify, 200);
  if (!response) {
    A_TRACE(Tools::TraceError, kName, "() Could not make new SIP response!");
    return false;
  }
  response->remove(sipstack::h_Contacts);
  sipstack::Uri contact;
  contact.scheme() = "sip";
  contact.host() = localAddress.AddressAsString();
  contact.port() = localAddress.GetPort();
  response->header(sipstack::h_Contacts).push_back(sipstack::NameAddr(contact));
  response->header(sipstack::h_Allows).push_back(endpoint->GetAllowToken());
  response->header(sipstack::h_UserAgent).value() = endpoint->GetUserAgent();
  response->header(sipstack::h_Event) = sipstack::Token(eventPackage);
  if (!endpoint->SendSipMessage(*response)) {
    A_TRACE(Tools::TraceError, kName, "() Error sending SIP message!");
    return false;
  }
  A_TRACE(Tools::TraceInfo, kName, "() SEND SIP 200 OK");
  return true;
}

void VkSIPActSubscr::UnsubIfCallbOnBus() {
  if (!callbackOnBusy) return;
  A_TRACE(Tools::TraceInfo, "VkSIPActSubscr::UnsubIfCallbOnBus",
          "() It's a callback on busy request and user status is 'Logged On' - generate unsubscribe event...");
  if (!QueueEvent(new VkSIPActSubscrUnsubscribeEvent(false)))
    A_TRACE(Tools::TraceError, "VkSIPActSubscr::UnsubIfCallbOnBus", "() Error adding event to event queue of subscription object!");
}

}  // namespace VkSIP
