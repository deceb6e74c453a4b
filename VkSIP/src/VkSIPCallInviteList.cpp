// The leg's copies of the INVITEs of its open INVITE transactions, by CSeq: the last one is the one
// the leg answers; superseded ones are answered 484 (received) or cancelled (sent).
#include "VkSIPCallInternal.h"
#include "sipstack/Helper.h"

namespace VkSIP {

namespace {

// Keeps the leg's open INVITEs in a map from CSeq to message, so that the last entry has the
// highest CSeq. AddInvite files them; they leave singly when answered or cancelled, or together
// when the list is cleared. inviteListMutex guards the map, and since methods holding it call
// others that lock it again, it must allow repeated locking by one thread. The operations that
// send run inside Cancelling, which turns an exception into false. KeepCommonCodecs stands apart
// and only filters codec lists.
constexpr const char* kEmpty = "() List of invite messages is empty!";

// What the leg reads of a kept INVITE once its dialog is confirmed: the headers of a response to it
// (a 2xx with its session-timer answer) and of a CANCEL of it, the parties and the remote target.
std::unique_ptr<sipstack::SipMessage> DialogPart(const sipstack::SipMessage& invite) {
  using H = sipstack::Headers::Type;
  // Via and CSeq must stay in this set: ForgetAnsweredInvites reads the branch of the first Via,
  // and GetLastInvite refuses an entry without a CSeq.
  return invite.copyHeaders({H::Via, H::Route, H::RecordRoute, H::From, H::To, H::CallID, H::CSeq, H::Contact,
                             H::Timestamp, H::Allow, H::Supported, H::Require, H::SessionExpires, H::MinSE});
}

}  // namespace

// Null as the second argument makes the list store its own copy, so the caller keeps its message.
bool VkSIPCall::AddInvite(const sipstack::SipMessage& invite) { return AddInvite(invite, nullptr); }

bool VkSIPCall::AddInvite(std::unique_ptr<sipstack::SipMessage> invite) {
  if (!invite) return false;
  // The reference names the message and not the pointer, so it remains valid while the ownership
  // moves on.
  const sipstack::SipMessage& view = *invite;
  return AddInvite(view, std::move(invite));
}

// `owned`: `invite` itself when the caller gave it away, else null (it is copied).
bool VkSIPCall::AddInvite(const sipstack::SipMessage& invite, std::unique_ptr<sipstack::SipMessage> owned) {
  static constexpr const char* kName = "VkSIPCall::AddInvite";
  // The CSeq is the key of the map, so a message without one cannot be filed.
  if (!invite.exists(sipstack::h_CSeq)) {
    CALL_TRACE(Tools::TraceError, kName,
               "() No CSeq header found in SIP INVITE message - cannot add SIP INVITE message to list of invite messages!");
    return false;
  }
  const uint32_t number = invite.header(sipstack::h_CSeq).sequence();
  Tools::SWaitAndSignal lock(inviteListMutex);
  // A new INVITE ends the record that ForgetAnsweredInvites made of the answered one.
  answeredInvite.kept = false;
  // In a confirmed dialog only the newest INVITE is held: with 1 and 2 in the list, adding 3
  // leaves just 3. `invite` must not itself be an entry of the list, because it is read again
  // after this removal.
  if (dialogConfirmed) {
    CALL_TRACE(Tools::TraceInfo3, kName, "() Clear list of invite messages before adding new SIP INVITE message...");
    ClearInvitesList();
  }
  // emplace does nothing when the key exists, so the old entry has to go first or it would stay in
  // place of the new message.
  if (inviteList.count(number)) {
    CALL_TRACE(Tools::TraceWarning, kName,
               "() SIP INVITE message with CSeq '" << number
                                                   << "' is already in list of invite messages - delete the old one!");
    EraseInvite(number);
  }
  // Within a confirmed dialog the body and the other headers are not read again.
  inviteList.emplace(number, dialogConfirmed ? DialogPart(invite)
                             : owned         ? std::move(owned)
                                             : std::make_unique<sipstack::SipMessage>(invite));
  CALL_TRACE(Tools::TraceInfo3, kName, "() Added SIP INVITE message with CSeq '" << number << "' to list of invite messages");
  PrintInvites();
  return true;
}

// The returned message belongs to the list and lives only until its entry is removed or replaced.
// The mutex is released on return, so a caller that uses the message must hold inviteListMutex
// around both, as Send484ToLastInvite does. When null is returned, `cseq` is unchanged.
const sipstack::SipMessage* VkSIPCall::GetLastInvite(uint32_t& cseq) {
  static constexpr const char* kName = "VkSIPCall::GetLastInvite";
  CALL_TRACE(Tools::TraceInfo3, kName, "() Search for last SIP INVITE message with highest CSeq in list of invite messages...");
  Tools::SWaitAndSignal lock(inviteListMutex);
  if (inviteList.empty()) {
    CALL_TRACE(Tools::TraceError, kName, kEmpty);
    return nullptr;
  }
  PrintInvites();
  // The map is sorted by CSeq, so of 101 and 102 this is 102, whichever was added first.
  const auto& last = *inviteList.rbegin();
  if (!last.second) {
    CALL_TRACE(Tools::TraceError, kName, "() Invalid pointer to last SIP INVITE message!");
    return nullptr;
  }
  if (!last.second->exists(sipstack::h_CSeq)) {
    CALL_TRACE(Tools::TraceError, kName, "() No CSeq header found in last SIP INVITE message!");
    return nullptr;
  }
  cseq = last.second->header(sipstack::h_CSeq).sequence();
  CALL_TRACE(Tools::TraceInfo3, kName, "() Found last SIP INVITE message with CSeq '" << cseq << "' in list of invite messages.");
  return last.second.get();
}

const sipstack::SipMessage* VkSIPCall::GetLastInvite() {
  uint32_t scratch = 0;
  return GetLastInvite(scratch);
}

// Removes the entry without telling the other side. The message is destroyed with it, so a pointer
// to it from GetLastInvite must not be used afterwards. False when no entry has this number.
bool VkSIPCall::EraseInvite(uint32_t cseq) {
  static constexpr const char* kName = "VkSIPCall::EraseInvite";
  CALL_TRACE(Tools::TraceInfo3, kName, "() Search for SIP INVITE message with CSeq '" << cseq << "' in list of invite messages...");
  Tools::SWaitAndSignal lock(inviteListMutex);
  if (inviteList.empty()) {
    CALL_TRACE(Tools::TraceError, kName, kEmpty);
    return false;
  }
  PrintInvites();
  auto it = inviteList.find(cseq);
  if (it == inviteList.end()) {
    CALL_TRACE(Tools::TraceInfo, kName,
               "() Could not find SIP INVITE message with CSeq '" << cseq << "' in list of invite messages!");
    return false;
  }
  inviteList.erase(it);
  CALL_TRACE(Tools::TraceInfo3, kName, "() Deleted SIP INVITE message with CSeq '" << cseq << "' from list of invite messages");
  return true;
}

// Sends a CANCEL for one entry and removes it. The caller must hold inviteListMutex and pass an
// iterator to an existing entry with a message. `it` moves on to the next entry, which lets the
// loops below run without an increment. The entry goes even if the CANCEL could not be made or
// sent, so it is not tried again.
void VkSIPCall::CancelEntry(std::map<uint32_t, std::unique_ptr<sipstack::SipMessage>>::iterator& it) {
  static constexpr const char* kName = "VkSIPCall::CancelEntry";
  // Copied because the last trace needs the number after the entry is gone.
  const uint32_t number = it->first;
  CALL_TRACE(Tools::TraceInfo3, kName,
             "() INVITE: CSeq: '" << number << "', pointer: " << static_cast<const void*>(it->second.get()));
  std::unique_ptr<sipstack::SipMessage> cancel = sipstack::Helper::makeCancel(*it->second);
  if (!cancel) {
    CALL_TRACE(Tools::TraceError, kName, "() Could not make new SIP CANCEL request!");
  } else if (endpoint->SendSipMessage(*cancel)) {
    CALL_TRACE(Tools::TraceInfo, kName, "() SEND SIP CANCEL");
  } else {
    CALL_TRACE(Tools::TraceError, kName, "() Error sending SIP message!");
  }
  it = inviteList.erase(it);
  CALL_TRACE(Tools::TraceInfo3, kName, "() Deleted SIP INVITE message with CSeq '" << number << "' from list of invite messages");
}

namespace {

// The list operations that send: an exception leaves the entries handled so far handled.
template <class Fn>
bool Cancelling(VkSIPCall* leg, const char* name, Fn&& fn) {
  // The callers take their lock inside `fn`, so the unwinding has released it before a handler
  // traces.
  try {
    return fn();
  } catch (const Tools::SStructuredException& e) {
    VK_TRACE(Tools::TraceFatal, VkSIPTraceModule(), leg, leg->VkTCL::SBaseCall::GetConnectionId(), name,
             "() ###### " << e.GetDescription() << " ######\n at " << e.GetAddress());
  } catch (...) {
    VK_TRACE(Tools::TraceError, VkSIPTraceModule(), leg, leg->VkTCL::SBaseCall::GetConnectionId(), name,
             "() ##### Unknown exception (e.g. from SIP stack) thrown #####");
  }
  return false;
}

}  // namespace

bool VkSIPCall::CancelLastInvite() {
  return Cancelling(this, "VkSIPCall::CancelLastInvite", [&] {
    Tools::SWaitAndSignal lock(inviteListMutex);
    uint32_t number = 0;
    if (!GetLastInvite(number)) {
      CALL_TRACE(Tools::TraceError, "VkSIPCall::CancelLastInvite", "() Cannot get last SIP INVITE message!");
      return false;
    }
    // The entry is sure to be found: AddInvite took the key from the same CSeq header, and the
    // lock has been held since the lookup.
    auto it = inviteList.find(number);
    CancelEntry(it);
    return true;
  });
}

bool VkSIPCall::CancelAllInvites() {
  return Cancelling(this, "VkSIPCall::CancelAllInvites", [&] {
    Tools::SWaitAndSignal lock(inviteListMutex);
    // Having nothing to cancel counts as success. Nor does true below prove that the CANCELs went
    // out, since CancelEntry only traces a failed send.
    if (inviteList.empty()) {
      CALL_TRACE(Tools::TraceInfo3, "VkSIPCall::CancelAllInvites",
                 "() List of invite messages is empty -> no need to send CANCEL requests");
      return true;
    }
    for (auto it = inviteList.begin(); it != inviteList.end();) CancelEntry(it);
    return true;
  });
}

bool VkSIPCall::CancelOnlyPrevInvites() {
  return Cancelling(this, "VkSIPCall::CancelOnlyPrevInvites", [&] {
    Tools::SWaitAndSignal lock(inviteListMutex);
    PrintInvites();
    // This also protects the loop below: with an empty map, std::next would step past the end.
    if (inviteList.size() < 2) {
      CALL_TRACE(Tools::TraceInfo3, "VkSIPCall::CancelOnlyPrevInvites",
                 "() List of invite messages is empty or has only one element (the last INVITE) -> no need to send "
                 "CANCEL requests");
      return true;
    }
    // Stops before the last entry: of 1, 2 and 3, the first two are cancelled and 3 stays.
    for (auto it = inviteList.begin(); std::next(it) != inviteList.end();) CancelEntry(it);
    return true;
  });
}

// Spares the INVITE with the given number: with 2 given and 1, 2 and 3 listed, 1 and 3 are
// cancelled. If no entry matches, all of them are.
bool VkSIPCall::CancelInvWithDiffCSeq(uint32_t cseq) {
  return Cancelling(this, "VkSIPCall::CancelInvWithDiffCSeq", [&] {
    Tools::SWaitAndSignal lock(inviteListMutex);
    if (inviteList.empty()) {
      CALL_TRACE(Tools::TraceInfo3, "VkSIPCall::CancelInvWithDiffCSeq",
                 "() List of invite messages is empty -> no need to send CANCEL requests");
      return true;
    }
    for (auto it = inviteList.begin(); it != inviteList.end();) {
      if (it->first == cseq) {
        CALL_TRACE(Tools::TraceInfo3, "VkSIPCall::CancelInvWithDiffCSeq",
                   "() CSeq " << cseq << " matches CSeq of received SIP message - do not send CANCEL for this INVITE");
        ++it;
        continue;
      }
      CancelEntry(it);
    }
    return true;
  });
}

// Drops the entries without sending a CANCEL or a response for them.
void VkSIPCall::ClearInvitesList() {
  Tools::SWaitAndSignal lock(inviteListMutex);
  CALL_TRACE(Tools::TraceInfo3, "VkSIPCall::ClearInvitesList", "() Clear list of SIP INVITE messages...");
  for (const auto& [number, message] : inviteList)
    CALL_TRACE(Tools::TraceInfo3, "VkSIPCall::ClearInvitesList", "() Delete SIP INVITE message with CSeq '" << number << "'");
  inviteList.clear();
}

// Replaces the kept INVITEs by a small record of the last one, its CSeq and the branch of its
// first Via. If that INVITE has no Via, the list stays whole and the record is not marked as kept.
void VkSIPCall::ForgetAnsweredInvites() {
  Tools::SWaitAndSignal lock(inviteListMutex);
  if (inviteList.empty()) return;
  const sipstack::SipMessage* last = inviteList.rbegin()->second.get();
  answeredInvite.cseq = inviteList.rbegin()->first;
  if (!last || !last->exists(sipstack::h_Vias) || last->header(sipstack::h_Vias).empty()) return;
  // Copied out while the message still exists, since the list may be cleared below.
  answeredInvite.branch = last->header(sipstack::h_Vias).front().branch();
  answeredInvite.kept = true;
  if (t38Simulation) {
    // The T.38 switch answers the INVITE once more when the T.38 media arrives.
    for (auto& [number, message] : inviteList)
      if (message) message = DialogPart(*message);
    return;
  }
  inviteList.clear();
}

void VkSIPCall::PrintInvites() {
  // Checked before locking, so that a call costs little when this trace level is off.
  if (Tools::TraceGetModuleLevel(VkSIPTraceModule()) < Tools::TraceInfo3) return;
  Tools::SWaitAndSignal lock(inviteListMutex);
  if (inviteList.empty()) {
    CALL_TRACE(Tools::TraceInfo3, "VkSIPCall::PrintInvites", "() List of invite messages is empty");
    return;
  }
  for (const auto& [number, message] : inviteList)
    CALL_TRACE(Tools::TraceInfo3, "VkSIPCall::PrintInvites",
               "() INVITE: CSeq: '" << number << "', pointer: " << static_cast<const void*>(message.get()));
}

bool VkSIPCall::Send484ToLastInvite() {
  return Cancelling(this, "VkSIPCall::Send484ToLastInvite", [&] {
    Tools::SWaitAndSignal lock(inviteListMutex);
    uint32_t number = 0;
    const sipstack::SipMessage* last = GetLastInvite(number);
    if (!last) {
      CALL_TRACE(Tools::TraceError, "VkSIPCall::Send484ToLastInvite", "() Cannot get last SIP INVITE message!");
      return false;
    }
    // The response is made from the stored request, so the entry can only go afterwards. If
    // sending fails, it stays in the list and can still be answered or cancelled.
    if (!SendSipResponse(*last, 484, "")) {
      CALL_TRACE(Tools::TraceError, "VkSIPCall::Send484ToLastInvite",
                 "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(484) << " response!");
      return false;
    }
    return EraseInvite(number);
  });
}

// `result` must be a different object from both inputs: it is overwritten first, and channels are
// removed from it while `offered` is being walked. `reference` decides by codec alone, and the
// remaining channels come from `offered`. With G711u and T38 offered and G711a and T38 as
// reference, only T38 remains.
VkTCL::SMediaChannelInfoList& VkSIPCall::KeepCommonCodecs(VkTCL::SMediaChannelInfoList& result,
                                                          const VkTCL::SMediaChannelInfoList& reference,
                                                          const VkTCL::SMediaChannelInfoList& offered) {
  result = offered;
  for (const VkTCL::SMediaChannelInfo& channel : offered.GetChannels()) {
    VkTCL::SMediaChannelInfo found;
    if (!reference.Find(channel.codec, found)) result.RemoveChannel(channel.codec);
  }
  return result;
}

}  // namespace VkSIP
