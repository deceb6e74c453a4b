// The control layer's forward signals on an H.323 leg: further digits (H.245 user input, H.225.0
// Information or the dial queue), Call Proceeding and Alerting with the fast-start answer, the
// Connect in its forms (plain, with our H.245 address, with fast start) and what a Connect from the
// control layer means on an established call (activate after hold, transfer, T.38 switch), and the
// connect of an outgoing leg reported up.
#include "asn/AsnSequence.h"
#include "h323/H245NegLogicalChannel.h"
#include "h323/H245NegRequestMode.h"
#include "h323/H245Negotiator.h"
#include "h323/H323Channel.h"
#include "h323/H323EndPoint.h"
#include "h323/H323PDU.h"
#include "h323/H323Transport.h"
#include "h323/H450Services.h"
#include "h323/VelkH225NonStandardData.h"
#include "h323integration/SH323BaseCall.h"
#include "h323/H323Capability.h"
#include "h323integration/SH323Connection.h"
#include "SH323ConnText.h"
#include "SH323ConnTrace.h"
#include "velklib/Ref.h"
#include "VkTCL/Device.h"
#include "velklib/String.h"

#include <sstream>

namespace {

// AttachConnectedName looks for this text at position 0 of a name and then keeps what follows the
// first ")". The constant therefore has to contain a closing bracket. "(call routing)Sales" has
// its bracket at index 13, so the text from index 14 on is kept and the peer gets "()Sales".
constexpr const char* kCallRoutingPrefix = "(call routing)";

// Looks at the codec alone. An info that passes may still have no address or port, which is why
// ReRouteOutgoingLeg tests those separately.
bool HasCodec(const VkTCL::SMediaChannelInfo& info) { return info.codec != VkTCL::CodecType::Undefined; }

// Grows the list by one and returns the new last element, still to be filled in by the caller.
// AddPartyAddress empties the list first, so its message carries exactly one alias.
H225_AliasAddress& Append(H225_ArrayOf_AliasAddress& list) {
  list.SetSize(list.GetSize() + 1);
  return static_cast<H225_AliasAddress&>(list[list.GetSize() - 1]);
}

}  // namespace

// ---- Shared pieces ---------------------------------------------------------------------------------------

bool SH323Connection::SendTraced(const char* function, H323SignalPDU& pdu, const char* sending, const char* failure) {
  CONN_TRACE(Tools::TraceInfo, function, sending);
  // The write decides the result: admission is closed after a successful write, and a failed one
  // leaves it open and is traced with the caller's failure text.
  if (WriteSignalPDU(pdu)) {
    // Ringing or answered: the set-up is no longer the server's work.
    const auto* body = pdu.h323_uu_pdu.h323_message_body.GetObjectPtr();
    // The dynamic type of the message body selects the case, so Call Proceeding and Information
    // leave the admission as it is. A null body pointer casts to null and counts as neither.
    if (dynamic_cast<const H225_Alerting_UUIE*>(body) != nullptr || dynamic_cast<const H225_Connect_UUIE*>(body) != nullptr)
      admission.Done();
    return true;
  }
  CONN_TRACE(Tools::TraceError, function, failure);
  return false;
}

// Lets the signal handlers share one null check. The error is traced here under the caller's name,
// so a handler that gets null just returns false.
SH323BaseCall* SH323Connection::LegOrError(const char* function, const char* errorText) {
  SH323BaseCall* call = m_BaseCall;
  if (call == nullptr) CONN_TRACE(Tools::TraceError, function, errorText);
  return call;
}

void SH323Connection::TraceSignalState(const char* function) {
  // The channel list may not exist yet; it is then traced as zero channels.
  size_t logical = logicalChannels != nullptr ? logicalChannels->GetSize() : 0;
  CONN_TRACE(Tools::TraceInfo3, function,
             " local media info list: " << m_LocalMediaInfoList << ", m_MediaChannelInfoA: "
                                        << SH323Text::InfoText(m_MediaChannelInfoA)
                                        << ", m_MediaChannelInfoB: " << SH323Text::InfoText(m_MediaChannelInfoB));
  CONN_TRACE(Tools::TraceInfo3, function,
             " connectionState: " << ToString(GetConnectionState()) << ", fastStartState: "
                                  << ToString(GetFastStartState()) << ", fastStartChannels: "
                                  << fastStartChannels.size() << ", logicalChannels: " << logical
                                  << ", hold state: " << ToString(SH323HoldState(m_HoldState)));
}

// Picks from the offered fast start channels those whose codec equals the answer's, encodes them
// into the message's list and returns how many went in. With G.711 A-law and G.729 offered in two
// channels per codec and G.729 as the answer, the result is 2. On 0 the optional fastStart field
// has to stay out of the message, so callers include it after checking the count.
size_t SH323Connection::AnswerFastStart(const char* function, const VkTCL::SMediaChannelInfo& answer,
                                        H225_ArrayOf_SAsnOctetString& fastStart, bool connect) {
  size_t added = 0;
  for (size_t index = 0; index < fastStartChannels.size(); ++index) {
    H323Channel* channel = fastStartChannels[index];
    if (channel == nullptr) {
      CONN_TRACE(Tools::TraceError, function, " Invalid pointer to fast start channel " << index);
      continue;
    }
    CONN_TRACE(Tools::TraceInfo3, function, " fast start channel " << index << ": " << SH323Text::ChannelText(*channel));
    VkTCL::CodecType codec = VkTCL::CodecType::Undefined;
    // Channel and answer use different codec numbering, the stack's and the control layer's. The
    // comparison below needs the mapped value; a codec without a mapping drops this channel but
    // not the rest of the offer.
    if (!MapCodecType(channel->GetCodecType(), codec)) {
      CONN_TRACE(Tools::TraceError, function,
                 " Mapping of codec " << SH323Text::H323CodecName(channel->GetCodecType()) << " for fast start channel "
                                      << index << " failed!");
      continue;
    }
    if (codec != answer.codec) continue;
    CONN_TRACE(Tools::TraceInfo, function, " Building fast start channel " << index);
    // A channel that cannot be encoded is left uncounted and is not added to the logical channels,
    // so the count matches what the message really carries.
    if (!BuildFastStrtList(*channel, fastStart, H323Channel::IsTransmitter)) continue;
    ++added;
    // A Connect settles the choice, so a matching channel becomes a logical channel here. Call
    // Proceeding and Alerting pass false: the offer stays untouched and the later Connect can go
    // through the same channels again.
    if (connect && logicalChannels != nullptr) logicalChannels->AddChannel(*channel);
  }
  // Runs after the loop because the loop walks fastStartChannels by index. It also runs when
  // nothing matched, so a Connect without a match still clears out the unused offer.
  if (connect) DeleteUnusedFastStartCh();
  return added;
}

// Serves both Alerting and Connect. Their bodies are different classes with their own field
// numbers, so the caller passes the three members, the body as a plain sequence and the matching
// field numbers. These must belong together: a field set without its number being included is not
// part of the encoded message.
void SH323Connection::AddPartyAddress(const char* function, const char* what, bool redirected,
                                      H225_ArrayOf_AliasAddress& aliases, H225_PresentationIndicator& presentation,
                                      H225_ScreeningIndicator& screening, SAsnSequence& body, unsigned aliasesField,
                                      unsigned presentationField, unsigned screeningField) {
  SH323BaseCall* call = m_BaseCall;
  if (call == nullptr) return;
  VkTCL::SAddressParams address;
  // After a redirection the party that rings or answers is not the one first called, so the
  // redirection address replaces the peer address.
  if (redirected) call->GetRedirAddress(address);
  else call->GetPeerAddress(address);
  CONN_TRACE(Tools::TraceInfo, function,
             " " << what << " address '" << address << "' (suppress=" << (address.IsPresRestricted() ? "YES" : "no")
                 << ")");
  // Without an address all three optional fields stay out; presentation and screening would have
  // nothing to describe.
  if (address.GetAddress().empty()) return;
  body.IncludeOptionalField(aliasesField);
  aliases.SetSize(0);
  endpoint.MapAddressToAlias(address, Append(aliases));
  body.IncludeOptionalField(presentationField);
  // A restricted address does not end the method; the restriction travels as the indicator next to
  // the alias. Presentation 1 gives presentationRestricted, and 0 or 5 gives presentationAllowed.
  // Screening 2 stays 2, while 7 becomes 0.
  presentation.SetTag(SH323Text::PresentationTag(address.GetPresInd()), AsnDefaultTagClass);
  body.IncludeOptionalField(screeningField);
  screening.SetValue(SH323Text::ScreeningValue(address.GetScrInd()));
}

// Returns the name it put into the Q.931 part, or an empty string if it added none.
// SendAnsweringConnect passes that result on to AttachConnectedName, so a restricted name stays
// out of the H.450 service as well.
std::string SH323Connection::AddDisplayName(const char* function, H323SignalPDU& pdu) {
  SH323BaseCall* call = m_BaseCall;
  if (call == nullptr) return std::string();
  VkTCL::SAddressParams peer;
  call->GetPeerAddress(peer);
  if (peer.IsPresRestricted() || peer.GetName().empty()) return std::string();
  const std::string name = Tools::ToNarrowString(peer.GetName());
  pdu.GetQ931().SetDisplayName(name);
  CONN_TRACE(Tools::TraceInfo, function, " Display name: " << name);
  return name;
}

// True means the message may go out, including the cases where there was nothing to add. False is
// returned when building the data failed, and the callers then give up the Connect.
bool SH323Connection::AddOwnNSData(const char* function, H323SignalPDU& pdu) {
  SH323BaseCall* call = m_BaseCall;
  if (!endpoint.IsRunningOnServer() || call == nullptr || call->GetDevice() == nullptr) return true;
  const int callType = call->GetDevice()->GetNSCallType();
  // Call types 0 to 2 are announced to the peer; from 3 upwards the message goes out without this
  // data.
  if (callType >= 3) return true;
  VelkH225NonStandardData data(SH323TraceModule());
  data.SetTraceId(GetCallReference());
  data.bodyKind = VelkH225NonStandardData::BodyCallInfo;
  data.callType = callType;
  if (BuildVkH225NSDt(pdu, data)) return true;
  CONN_TRACE(Tools::TraceError, function, " Error in BuildVkH225NonStandardData!");
  return false;
}

void SH323Connection::AttachConnectedName(const char* function, H323SignalPDU& pdu, std::string name) {
  H4508Handler* handler = GetH4508Handler();
  if (handler == nullptr) {
    CONN_TRACE(Tools::TraceWarning, function, " h.450.8 handler pointer is invalid!");
    return;
  }
  // An empty name is the normal result for a restricted or unnamed party and passes silently,
  // whereas a missing handler is traced as a warning.
  if (name.empty()) return;
  // A routing script's marker is not shown to the peer.
  if (name.rfind(kCallRoutingPrefix, 0) == 0) name = "()" + name.substr(name.find(')') + 1);
  handler->AttachToConnect(pdu, name);
}

// Tells whether the media in this signal differs from what an earlier media signal stored for side
// B. That matters only in a narrow window: on the server, on an incoming leg, after the first
// media info was handled and before our Connect went out. The signal argument serves the trace
// text alone.
bool SH323Connection::AnsweringMediaChanged(const char* function, const VkTCL::SMediaChannelInfo& info,
                                            const char* signal) {
  SH323BaseCall* call = m_BaseCall;
  if (!endpoint.IsRunningOnServer() || call == nullptr || !call->IsIncoming || H225ConnectSent ||
      !HandledFirstSignalMediaInfo)
    return false;
  CONN_TRACE(Tools::TraceInfo, function,
             " Checking media infos of VkTCL SignalMediaInfo and " << signal << " for differences ...");
  // Compare returns 0 for equal infos, so the repeated announcement of known media causes no new
  // negotiation.
  if (m_MediaChannelInfoB.Compare(info) == 0) {
    CONN_TRACE(Tools::TraceInfo, function, " No differences found.");
    return false;
  }
  CONN_TRACE(Tools::TraceInfo, function, " Found differences:");
  CONN_TRACE(Tools::TraceInfo, function, " Stored media channel info B:   " << SH323Text::InfoText(m_MediaChannelInfoB));
  CONN_TRACE(Tools::TraceInfo, function, " Received media channel info B: " << SH323Text::InfoText(info));
  return true;
}

bool SH323Connection::ReRouteWithEmptyTCS(const char* function, bool fastStartToo) {
  SH323BaseCall* call = m_BaseCall;
  // With fast start the channels are settled in the H.225.0 messages, so the empty set is held
  // back. ReRouteOutgoingLeg overrides this with fastStartToo because its call is already
  // established.
  if (!fastStartToo && call != nullptr && call->UsesFastStart) {
    CONN_TRACE(Tools::TraceInfo, function, " Not sending H.245 empty TerminalCapabilitySet because doing fast start.");
    return false;
  }
  bool peerChannels = false;
  const size_t count = logicalChannels != nullptr ? logicalChannels->GetSize() : 0;
  CONN_TRACE(Tools::TraceInfo3, function, " logicalChannels: " << count);
  for (size_t index = 0; index < count; ++index) {
    H323Channel* channel = logicalChannels->GetChannelAt(index);
    if (channel == nullptr) continue;
    CONN_TRACE(Tools::TraceInfo3, function, " logical channel " << index << ": " << SH323Text::ChannelText(*channel));
    // A receiving channel here is one the peer transmits on. One of these is enough; our own
    // transmit channels alone give the peer nothing to close.
    if (channel->GetDirection() == H323Channel::IsReceiver) peerChannels = true;
  }
  if (!peerChannels) {
    CONN_TRACE(Tools::TraceInfo, function,
               " Not sending empty TerminalCapabilitySet because no logical channels on peer side.");
    return false;
  }
  if (!SendEmptyCapSetForHold(function)) return false;
  // The flags change only after a successful send. A set transfer flag would make
  // ConnectEstablishedCall treat the next SignalConnect on an active hold as a transfer instead of
  // an activate.
  m_bIsTransfer = false;
  m_bHoldTimedOut = false;
  return true;
}

// Gives two answers. The return value says whether this method dealt with the signal; result then
// holds the outcome for the control layer. On false, result is untouched and the caller ignores
// the signal.
bool SH323Connection::ReRouteOutgoingLeg(const char* function, const VkTCL::SMediaChannelInfo& info, bool& result) {
  SH323BaseCall* call = m_BaseCall;
  // Moving the media makes sense only on an established outgoing leg without a hold in progress,
  // and with a complete new target: codec, address and port. A hold has its own handling in
  // ConnectEstablishedCall.
  if (!endpoint.IsRunningOnServer() || call == nullptr || call->IsIncoming || call->PassThroughMode ||
      GetConnectionState() != EstablishedConnection || m_HoldState != NoHold || !HasCodec(info) ||
      !info.address.GetAddress().IsSet() || info.address.GetPort() == 0)
    return false;
  VkTCL::SMediaChannelInfo local;
  const VkTCL::SMediaChannelInfoList list = m_LocalMediaInfoList;
  // The entry with the same codec is the one to compare. If address and RTCP port both match, the
  // peer already sends to the right place. A stored RTCP port of 5001 against a received 5005
  // counts as a change, and so does a codec missing from the list.
  if (list.FindCodec(info.codec, local) && local.address == info.address && local.rtcpPort == info.rtcpPort)
    return false;
  CONN_TRACE(Tools::TraceInfo, function, " Media of the other side changed after the peer answered:");
  CONN_TRACE(Tools::TraceInfo, function, " Local media channel info list: " << list);
  CONN_TRACE(Tools::TraceInfo, function, " Received media channel info:   " << SH323Text::InfoText(info));
  // Our own record is updated before the peer is asked to move, and also when the peer cannot be
  // moved for lack of a capability exchange.
  result = TakeAnsweringMedia(function, info);
  if (!result) return true;
  // Without H.245 from the peer its channels cannot be moved.
  if (!GetH245Progress().tcsReceived) {
    CONN_TRACE(Tools::TraceWarning, function, " No H.245 capability exchange with the peer -> its channels stay.");
    return true;
  }
  // Remembers whether an empty set really went out. If the peer has no transmitting channel the
  // flag stays false, yet the signal still counts as handled with success.
  m_bOutgoingReRoute = ReRouteWithEmptyTCS(function, true);
  return true;
}

bool SH323Connection::TakeAnsweringMedia(const char* function, const VkTCL::SMediaChannelInfo& info) {
  // The list comes first because it can fail. The side's info is overwritten after that, so a
  // failure leaves the old info in place.
  if (!SetNewLocalMedChInfo(info)) {
    CONN_TRACE(Tools::TraceError, function,
               " Cannot set new media channel info list to media info " << SH323Text::InfoText(info));
    return false;
  }
  SH323BaseCall* call = m_BaseCall;
  (call != nullptr && call->IsIncoming ? m_MediaChannelInfoB : m_MediaChannelInfoA) = info;
  return true;
}

// ---- Call Proceeding and Alerting --------------------------------------------------------------------------

bool SH323Connection::HdlSgnlCallProc(VkTCL::SAddressParams*, bool) {
  static const char* const kName = "SH323Connection::HdlSgnlCallProc";
  SH323BaseCall* call = LegOrError(kName, " Base call pointer is invalid!");
  if (call == nullptr) return false;
  // Call Proceeding must not follow Alerting, and a blind transfer in progress suppresses it too.
  // Skipping it counts as success, since the control layer has nothing to repeat.
  if (m_bCallProceedingSent || m_bAlertingSent || m_bDelayedBlindTransfer) {
    CONN_TRACE(Tools::TraceInfo, kName,
               " CallProceeding or Alerting already sent -> not sending H.225 CallProceeding again!");
    return true;
  }
  H323SignalPDU pdu;
  // The body is a reference into pdu, so fields set through it later are part of what SendTraced
  // writes.
  H225_CallProceeding_UUIE& body = pdu.BuildCallProceeding(*this, GetCallReference(), GetCallIdentifier());
  TraceSignalState(kName);
  if (!fastStartChannels.empty() && HasCodec(m_MediaChannelInfoB) && AnsweredFastStart) {
    // If no offered channel matches, the message still goes out, just without the fastStart field.
    if (AnswerFastStart(kName, m_MediaChannelInfoB, body.fastStart, false) > 0)
      body.IncludeOptionalField(H225_CallProceeding_UUIE::e_fastStart);
  } else if (call->IsDelayedDisconnect || call->IsRelCompWorkaround) {
    // m_bCallProceedingSent stays false here, so a later call, once the media is known, can still
    // send the message.
    CONN_TRACE(Tools::TraceInfo, kName,
               " NO fast start information yet -> delay CallProceeding until receiving fast start information...");
    return true;
  }
  if (!SendTraced(kName, pdu, " SEND H.225 Call Proceeding", " Sending H.225 CallProceeding failed!"))
    return false;
  // Set after the successful write, so a failed attempt does not block the next one.
  m_bCallProceedingSent = true;
  return true;
}

bool SH323Connection::HdlSgnlAlerting(VkTCL::SAddressParams* address, bool redirected) {
  static const char* const kName = "SH323Connection::HdlSgnlAlerting";
  SH323BaseCall* call = LegOrError(kName, " Base call pointer is invalid!");
  if (call == nullptr) return false;
  // These checks can replace or suppress the Alerting on the server. Their order counts: a pending
  // blind transfer ends the handling before the device is searched or the redirection flags are
  // changed.
  if (endpoint.IsRunningOnServer()) {
    if (m_bDelayedBlindTransfer) {
      CONN_TRACE(Tools::TraceInfo, kName, " Blind call transfer in progress. Not sending H.225 Alerting!");
      return true;
    }
    if (call->IsDelayedDisconnect && progressIndicator.present) {
      // Without a second call on the device the caller gets Call Proceeding with the media instead.
      VkTCL::SDevice* device = call->GetDevice();
      // The search result is needed only as yes or no. The temporary reference takes it over and
      // gives it up at the end of the statement. Without a device there is nothing to search, and
      // the answer is no.
      const bool secondCall =
          device != nullptr &&
          Tools::SRef<SH323Connection>::Adopt(endpoint.SearchSecCallOnDevice(GetCallToken(), device), VK_HERE);
      if (!secondCall) {
        // Has to be set before the call, because HdlSgnlCallProc adds the fast start answer only
        // when this flag is true.
        AnsweredFastStart = true;
        return HdlSgnlCallProc(address, redirected);
      }
    }
    // A second Alerting means the call moved on to another party. The peer hears nothing new, but
    // the redirection is noted. Clearing the media flag makes AnsweringMediaChanged report no
    // change until a media signal has been handled again.
    if (m_bAlertingSent) {
      m_bDelayedRedirection = true;
      HandledFirstSignalMediaInfo = false;
      CONN_TRACE(Tools::TraceInfo, kName,
                 " Received another VkTCL SignalAlerting. Not sending H.225 Alerting again!");
      return true;
    }
  }
  TraceSignalState(kName);
  // Media goes into Alerting when there is an offer, side B's codec is known and the answer is
  // released. The release is AnsweredFastStart or, for a peer needing the workaround, a present
  // progress indicator that promises audio before the answer.
  const bool withFastStart =
      !fastStartChannels.empty() && HasCodec(m_MediaChannelInfoB) &&
      (AnsweredFastStart || (call->IsRelCompWorkaround && progressIndicator.present));
  if (withFastStart) CONN_TRACE(Tools::TraceInfo, kName, " We will add fast start channels to Alerting.");

  // Such a peer takes a progress indicator without media as the end of the call.
  Q931::ProgressIndicator progress = progressIndicator;
  // The change is made to the local copy, so the member keeps the indicator for later use.
  if (call->IsRelCompWorkaround && progress.present && !withFastStart) progress.present = false;
  H323SignalPDU pdu;
  H225_Alerting_UUIE& body = pdu.BuildAlerting(*this, GetCallReference(), GetCallIdentifier(), progress);
  if (withFastStart && AnswerFastStart(kName, m_MediaChannelInfoB, body.fastStart, false) > 0)
    body.IncludeOptionalField(H225_Alerting_UUIE::e_fastStart);
  AddPartyAddress(kName, "alerting", redirected, body.alertingAddress, body.presentationIndicator,
                  body.screeningIndicator, body, H225_Alerting_UUIE::e_alertingAddress,
                  H225_Alerting_UUIE::e_presentationIndicator, H225_Alerting_UUIE::e_screeningIndicator);
  // For these peers the name travels in the H.450 service as well. The address stands in for a
  // missing name; a null or restricted address leaves the name empty, and AttachConnectedName then
  // adds nothing.
  if (call->IsRelCompWorkaround) {
    std::string name;
    if (address != nullptr && !address->IsPresRestricted())
      name = Tools::ToNarrowString(address->GetName().empty() ? address->GetAddress() : address->GetName());
    AttachConnectedName(kName, pdu, name);
  }
  if (!SendTraced(kName, pdu, " SEND H.225 Alerting", " Sending H.225 Alerting failed!")) return false;
  m_bAlertingSent = true;
  return true;
}

// ---- Connect --------------------------------------------------------------------------------------------

bool SH323Connection::SendH225Connect(bool redirected) {
  static const char* const kName = "SH323Connection::SendH225Connect";
  SH323BaseCall* call = LegOrError(kName, " Base call pointer is zero!");
  if (call == nullptr) return false;
  // Several paths lead here, so a repeated request has to be harmless: it reports success and
  // sends nothing.
  if (H225ConnectSent) {
    CONN_TRACE(Tools::TraceInfo, kName, " H.225 Connect already sent, not sending another one!");
    return true;
  }
  if (endpoint.IsRunningOnServer() && m_bDelayedBlindTransfer) {
    CONN_TRACE(Tools::TraceInfo, kName, " working on delayed 'blind' call transfer...");
    return true;
  }
  // The listener has to run before the port is read below. With tunnelling, H.245 travels inside
  // the signalling messages and no listener is started here.
  if (!IsH245Tunnelling() && !StartH245()) {
    CONN_TRACE(Tools::TraceError, kName, " Error at StartH245!");
    return false;
  }
  const unsigned short port = GetH245ListenPort();
  const bool fastStart = call->UsesFastStart;
  H323SignalPDU pdu;
  // Chooses the Connect without fast start. Port 0 leads here if a control channel already exists,
  // or if a slow start call tunnels; a port other than 0 leads here for slow start. So port 2000
  // without fast start sends a Connect with our H.245 address, while port 2000 with fast start
  // goes on to the fast start form below.
  if ((port == 0 && (controlChannel != nullptr || (!fastStart && IsH245Tunnelling()))) || (port != 0 && !fastStart)) {
    if (port == 0)
      pdu.BuildConnect(*this, GetCallReference(), GetCallIdentifier(), GetConferenceIdentifier());
    else
      pdu.BuildConnectWithH245(*this, GetCallReference(), GetCallIdentifier(), GetConferenceIdentifier(),
                               GetH245ListenAddress(), port);
    // Has to happen before the write, and a failure stops the Connect while H225ConnectSent is
    // still false.
    if (!AddOwnNSData(kName, pdu)) return false;
    AddDisplayName(kName, pdu);
    if (!SendTraced(kName, pdu, " SEND H.225 Connect", " Sending H.225 Connect failed!")) return false;
    H225ConnectSent = true;
    // A call that is already established must not fall back to the earlier state. Slow start goes
    // no further than HasExecutedSignalConnect here, as its media channels are still to be
    // negotiated.
    if (GetConnectionState() != EstablishedConnection) SetConnectionState(HasExecutedSignalConnect);
    return true;
  }
  // Slow start gets here with port 0, no control channel and no tunnelling. No Connect is sent and
  // H225ConnectSent stays false.
  if (!fastStart) return true;

  H225_Connect_UUIE& body = pdu.BuildConnectWithH245(*this, GetCallReference(), GetCallIdentifier(),
                                                     GetConferenceIdentifier(), GetH245ListenAddress(), port);
  if (!AddOwnNSData(kName, pdu)) return false;
  AddDisplayName(kName, pdu);
  const VkTCL::SMediaChannelInfo& answer = call->IsIncoming ? m_MediaChannelInfoB : m_MediaChannelInfoA;
  CONN_TRACE(Tools::TraceInfo, kName,
             " Having " << fastStartChannels.size() << " fast start channels. Use only the matching ones...");
  if (AnswerFastStart(kName, answer, body.fastStart, true) > 0)
    body.IncludeOptionalField(H225_Connect_UUIE::e_fastStart);
  AddPartyAddress(kName, "connected", redirected, body.connectedAddress, body.presentationIndicator,
                  body.screeningIndicator, body, H225_Connect_UUIE::e_connectedAddress,
                  H225_Connect_UUIE::e_presentationIndicator, H225_Connect_UUIE::e_screeningIndicator);
  // Without an accepted channel the peer would have no media from this message, so the Connect is
  // dropped before the state changes.
  if (body.fastStart.GetSize() == 0) {
    CONN_TRACE(Tools::TraceError, kName, " Sending H.225 Connect failed (no fast start channels)!");
    return false;
  }
  // With fast start the accepted channels travel in the Connect itself, so the call is established
  // at this point instead of after an H.245 exchange.
  SetConnectionState(EstablishedConnection);
  connectTime = Tools::STime();
  endpoint.OnConnectionEstab(*this, GetCallToken());
  if (!SendTraced(kName, pdu, " SEND H.225 Connect", " Sending H.225 Connect failed!")) return false;
  H225ConnectSent = true;
  return true;
}

// Reports the peer's answer upwards with side B's media. It applies to outgoing legs only: on an
// incoming leg the Connect comes down from the control layer through HdlSgnlConnect.
bool SH323Connection::SndVkTclConnect() {
  static const char* const kName = "SH323Connection::SndVkTclConnect";
  SH323BaseCall* call = LegOrError(kName, " Base call pointer is zero!");
  if (call == nullptr) return false;
  if (call->IsIncoming) {
    CONN_TRACE(Tools::TraceError, kName, " Error: We should not send a Connect if we are an incoming call!");
    return false;
  }
  if (!HasCodec(m_MediaChannelInfoB)) {
    CONN_TRACE(Tools::TraceError, kName, " Codec for B not found!");
    return false;
  }
  // Changes the stored info in place, so it must come before the Connect, which hands over that
  // same object.
  StampTelephoneEvents(m_MediaChannelInfoB);
  CONN_TRACE(Tools::TraceInfo, kName, " SEND VkTCL Connect(" << SH323Text::InfoText(m_MediaChannelInfoB) << ")");
  const int result = call->Connect(&m_MediaChannelInfoB);
  if (result == 0) return true;
  CONN_TRACE(Tools::TraceError, kName, " Error at Connect: " << SH323BaseCall::ResultToString(unsigned(result)));
  return false;
}

// Sorts a Connect from the control layer by what the call is doing. The order is part of the
// logic: a delayed transfer first, then changed media, calls off the server, pass-through, an
// established call, an outgoing leg, and finally the answer to an incoming call. Each stage relies
// on the earlier ones having let the signal through.
bool SH323Connection::HdlSgnlConnect(VkTCL::SMediaChannelInfo* channel, bool redirected) {
  static const char* const kName = "SH323Connection::HdlSgnlConnect";
  SH323BaseCall* call = LegOrError(kName, " Base call pointer is zero!");
  if (call == nullptr) return false;
  if (channel == nullptr) {
    CONN_TRACE(Tools::TraceError, kName, " Media channel info pointer is invalid!");
    return false;
  }
  // Works on a copy, so the values stay the same through the steps below even if the caller's
  // object changes.
  const VkTCL::SMediaChannelInfo info = *channel;

  if (m_bDelayedBlindTransfer && m_DelayedTransferConn != nullptr) return ConnectDelayedTransfer(*call);

  CONN_TRACE(Tools::TraceInfo3, kName,
             " H225ConnectSent = " << H225ConnectSent << ", HandledFirstSignalMediaInfo = " << HandledFirstSignalMediaInfo
                                   << ", state=" << ToString(GetConnectionState())
                                   << ", hold state: " << ToString(SH323HoldState(m_HoldState))
                                   << ", m_bOLCFirst=" << m_bOLCFirst << ", m_bMediaInfoFirst=" << m_bMediaInfoFirst
                                   << ", m_bIsTransfer=" << m_bIsTransfer);
  m_bPreventUIIForwarding = false;
  const bool onServer = endpoint.IsRunningOnServer();

  // Must run before HandledFirstSignalMediaInfo is cleared below, as the comparison depends on
  // that flag.
  if (AnsweringMediaChanged(kName, info, "SignalConnect")) {
    if (!TakeAnsweringMedia(kName, info)) return false;
    // Not sending the empty set is no error, for example with fast start, so the handling goes on
    // whatever the result.
    ReRouteWithEmptyTCS(kName);
  }
  HandledFirstSignalMediaInfo = false;

  if (!onServer) return ConnectOffServer(info, redirected);
  if (call->PassThroughMode) return ConnectInPassThrough(*call, redirected);

  CONN_TRACE(Tools::TraceInfo, kName, " Connection state = " << ToString(GetConnectionState()));
  // An empty result means no hold state claimed the signal; the handling then goes on as for an
  // outgoing or incoming leg.
  if (GetConnectionState() == EstablishedConnection) {
    if (const std::optional<bool> result = ConnectEstablishedCall(info)) return *result;
  }

  if (!call->IsIncoming) return ConnectOutgoingLeg(*call, info);

  if (m_bSignalConnectHandled) {
    CONN_TRACE(Tools::TraceInfo, kName, " already connected, ignoring received VkTCL SignalConnect.");
    return true;
  }
  // Set before the Connect is attempted, so later SignalConnects on this incoming leg are ignored
  // whatever the outcome.
  m_bSignalConnectHandled = true;

  if (m_bEarlyH245) return ConnectWithEarlyH245(info, redirected);
  return SendAnsweringConnect(*call, info, redirected);
}

// Completes a blind transfer that was waiting for the new party to answer: this leg's call is
// joined to that of the transferred connection instead of sending a Connect. The timer is stopped
// first because the awaited event has arrived.
bool SH323Connection::ConnectDelayedTransfer(SH323BaseCall& call) {
  static const char* const kName = "SH323Connection::HdlSgnlConnect";
  StopDelayedTransferTimer();
  auto partner = Tools::SRef<SH323Connection>::Adopt(GetTransferredConnection(), VK_HERE);
  // Both references are held until the method returns, so partner and leg stay alive during
  // Transfer. A non-null leg also proves the partner non-null, which the trace below relies on.
  auto partnerCall = Tools::SRef<SH323BaseCall>::Adopt(partner ? partner->GetBaseCall() : nullptr, VK_HERE);
  if (!partnerCall) {
    CONN_TRACE(Tools::TraceError, kName, " invalid base call!");
    return false;
  }
  CONN_TRACE(Tools::TraceInfo, kName,
             " Delayed'CallTransfer' requested, transferingC=" << GetCallToken()
                                                              << " transferredToC=" << partner->GetCallToken());
  const int result = call.Transfer(partnerCall.Get());
  if (result == 0) return true;
  CONN_TRACE(Tools::TraceError, kName, " Error at Transfer: " << SH323BaseCall::ResultToString(unsigned(result)));
  return false;
}

bool SH323Connection::ConnectOffServer(const VkTCL::SMediaChannelInfo& info, bool redirected) {
  static const char* const kName = "SH323Connection::HdlSgnlConnect";
  const int service = endpoint.GetServiceType();
  // A gateway or link manager may connect before the codec is known. Storing that info would
  // replace the known media with an undefined codec, so it is skipped and the Connect goes out all
  // the same.
  if ((service == SH323Endpoint::ServiceGateway || service == SH323Endpoint::ServiceLinkManager) && !HasCodec(info)) {
    CONN_TRACE(Tools::TraceInfo, kName, " No codec in VkTCL SignalConnect -> seems to be slow start without early H.245!");
  } else if (!TakeAnsweringMedia(kName, info)) {
    return false;
  }
  if (SendH225Connect(redirected)) return true;
  CONN_TRACE(Tools::TraceError, kName, " Could not send H.225 Connect!");
  return false;
}

bool SH323Connection::ConnectInPassThrough(SH323BaseCall& call, bool redirected) {
  static const char* const kName = "SH323Connection::HdlSgnlConnect";
  // In pass-through the signal causes a Connect only on an incoming leg with early H.245.
  // Otherwise it is accepted without effect. The media info is not taken over in either case.
  if (!call.IsIncoming || !m_bEarlyH245) {
    CONN_TRACE(Tools::TraceInfo, kName, " Ignoring received VkTCL SignalConnect.");
    return true;
  }
  CONN_TRACE(Tools::TraceInfo, kName, " Pass through mode and early H.245: Sending H.225 Connect.");
  if (SendH225Connect(redirected)) return true;
  CONN_TRACE(Tools::TraceError, kName, " Could not send H.225 Connect!");
  return false;
}

// A value means the signal was handled and is the result for the control layer; nullopt leaves it
// to the caller. With NoHold no branch applies, so an outgoing leg continues in
// ConnectOutgoingLeg.
std::optional<bool> SH323Connection::ConnectEstablishedCall(const VkTCL::SMediaChannelInfo& info) {
  static const char* const kName = "SH323Connection::HdlSgnlConnect";
  if (m_HoldState == OnHoldActive && !m_bIsTransfer) {
    CONN_TRACE(Tools::TraceInfo, kName, " Received VkTCL SignalConnect - handle it as ACTIVATE.");
    // OpenNewLogicCh receives no media info, so the new values have to be stored before it is
    // called.
    if (!TakeAnsweringMedia(kName, info)) return false;
    if (!CloseTxLogicChs()) {
      CONN_TRACE(Tools::TraceError, kName, " Error in closing Tx logical channels!");
      return false;
    }
    // Both directions count as open from before the hold. They are reset so that the call is
    // complete again only after each has been opened anew.
    m_bDirectionAtoBDone = m_bDirectionBtoADone = false;
    if (!OpenNewLogicCh(false)) {
      CONN_TRACE(Tools::TraceError, kName, " Error in opening new logical channel!");
      return false;
    }
    // Reached after every step has succeeded; on a failure the hold state stays OnHoldActive.
    m_HoldState = StartedActivateActive;
    return true;
  }
  if (m_HoldState == OnHoldActive) {
    CONN_TRACE(Tools::TraceInfo, kName, " Received VkTCL SignalConnect - handle it as TRANSFER.");
    // Used up here, so a later SignalConnect during a hold is an activate again.
    m_bIsTransfer = false;
    if (!TakeAnsweringMedia(kName, info)) return false;
    // The peer was paused by an empty capability set. The full set allows it to open channels
    // again, and the state then waits for its OpenLogicalChannel.
    if (!SendFullCapSetAgain(kName)) return false;
    m_HoldState = WaitOLCActive;
    return true;
  }
  if (m_HoldState == StartedRmtActPassive && !m_bIsTransfer) {
    CONN_TRACE(Tools::TraceInfo, kName, " Received VkTCL SignalConnect - handle it as ACTIVATE for H.450.4");
    if (!TakeAnsweringMedia(kName, info)) return false;
    m_bDirectionAtoBDone = m_bDirectionBtoADone = false;
    // The peer's channel requests were kept while our media was unknown. They are replayed after
    // the new media is stored and before our own channel is opened.
    ReplayKeptOLCs(kName);
    m_bOLCFirst = false;
    if (OpenNewLogicCh(false)) return true;
    CONN_TRACE(Tools::TraceError, kName, " Error in opening new logical channel!");
    return false;
  }
  // The transfer branch above sets this state. A further Connect must not restart the exchange, so
  // it is dropped with success.
  if (m_HoldState == WaitOLCActive) {
    CONN_TRACE(Tools::TraceWarning, kName, " Ignoring received VkTCL SignalConnect because ACTIVATE is not yet finished!");
    return true;
  }
  return std::nullopt;
}

bool SH323Connection::ConnectOutgoingLeg(SH323BaseCall& call, const VkTCL::SMediaChannelInfo& info) {
  static const char* const kName = "SH323Connection::HdlSgnlConnect";
  // Kept channel requests come first: the peer is waiting for their answers, and this info is what
  // was lacking to give them.
  if (m_bOLCWaitsForOtherSide) return AnswerOLCsKeptForOtherSide(kName, info);
  // Everything but an expected switch to T.38 ends in this branch: either the changed media is
  // passed on to the peer or the signal is ignored with success.
  if (info.codec != VkTCL::CodecType::T38 || !m_bReopenT38Later) {
    bool result = true;
    if (ReRouteOutgoingLeg(kName, info, result)) return result;
    CONN_TRACE(Tools::TraceInfo, kName, " ignoring received VkTCL SignalConnect.");
    return true;
  }
  VkTCL::SDevice* device = call.GetDevice();
  if (device == nullptr) {
    CONN_TRACE(Tools::TraceError, kName, " Invalid device pointer!");
    return false;
  }
  const int deviceType = device->GetDeviceType();
  if (deviceType == VkTCL::DeviceType::Gateway || deviceType == VkTCL::DeviceType::Link) {
    CONN_TRACE(Tools::TraceInfo, kName, " T.38: Make peer closing/reopening logical channel...");
    // Gateways and links are made to close and reopen their channels: an empty capability set
    // pauses them, and the hold state SentEmptyTCSActive carries the exchange on under the hold
    // timer.
    IsDoingT38StreamSwitch = true;
    H245NegTerminalCapabilitySet* exchange = GetCapabilityExchange();
    if (exchange == nullptr) {
      CONN_TRACE(Tools::TraceError, kName, " Could not send empty TerminalCapabilitySet!");
      return false;
    }
    exchange->SendEmptyTCS();
    StartHoldTimer();
    if (!SetNewLocalMedChInfo(info)) return false;
    m_HoldState = SentEmptyTCSActive;
    m_bHoldTimedOut = false;
    return true;
  }
  const bool stored = HasKeptOLCs();
  // Other devices may have asked for the T.38 channel first. If that request is still kept, it can
  // be answered now that our T.38 media is known, without pausing the peer. The media is stored
  // before the replay for that reason.
  if (IsDoingT38StreamSwitch && GetConnectionState() == EstablishedConnection && m_bOLCFirst && stored) {
    CONN_TRACE(Tools::TraceInfo, kName, " Sending OLCAck for stored T.38 OLC ...");
    if (!SetNewLocalMedChInfo(info)) return false;
    ReplayKeptOLCs(kName);
    m_bOLCFirst = false;
    return true;
  }
  CONN_TRACE(Tools::TraceInfo, kName,
             " Peer device is not a gateway or link -> ignoring received VkTCL SignalConnect for T.38.");
  return true;
}

// Takes the lock just for the test, so the answer is a snapshot that may be outdated once the
// method returns.
bool SH323Connection::HasKeptOLCs() {
  std::lock_guard<std::recursive_mutex> section(m_OLCPduLock);
  return !m_OLCPduVector.empty();
}

bool SH323Connection::ConnectWithEarlyH245(const VkTCL::SMediaChannelInfo& info, bool redirected) {
  static const char* const kName = "SH323Connection::HdlSgnlConnect";
  SendH225Connect(redirected);
  // An ordinary call is finished after the Connect, since its media is negotiated over the early
  // H.245 channel. The rest is for a switch to fax.
  if (!IsDoingT38StreamSwitch) return true;
  if (!SetNewLocalMedChInfo(info)) return false;
  // The mode request must name something the peer can do, so the T.38 entry comes from its
  // capabilities, not from ours.
  const H323Capability* t38 = GetRemoteCapabilities().FindCapability6(H323Capability::Data);
  if (t38 == nullptr) {
    CONN_TRACE(Tools::TraceError, kName, " Could not found T.38 capability!");
    return false;
  }
  if (H245NegRequestMode* requestMode = GetRequestMode()) {
    CONN_TRACE(Tools::TraceInfo, kName, " Sending RequestMode for T.38 ...");
    // A request that could not be started is traced but does not fail the call, which is already
    // answered.
    if (!requestMode->StartRequest(*t38)) CONN_TRACE(Tools::TraceError, kName, " Could not send RequestMode for T.38!");
  }
  return true;
}

bool SH323Connection::SendAnsweringConnect(SH323BaseCall& call, const VkTCL::SMediaChannelInfo& info,
                                           bool redirected) {
  static const char* const kName = "SH323Connection::HdlSgnlConnect";
  CONN_TRACE(Tools::TraceInfo, kName, " Handling received VkTCL SignalConnect now.");
  if (!SetNewLocalMedChInfo(info)) return false;
  m_MediaChannelInfoB = info;
  H323SignalPDU pdu;
  if (!IsH245Tunnelling()) {
    CONN_TRACE(Tools::TraceInfo, kName, " No H.245 tunneling -> starting H.245!");
    // Must precede the building of the Connect, which reads the listening address and port.
    if (!StartH245()) {
      CONN_TRACE(Tools::TraceError, kName, " Error at StartH245!");
      return false;
    }
  }
  H225_Connect_UUIE& body = pdu.BuildConnectWithH245(*this, GetCallReference(), GetCallIdentifier(),
                                                     GetConferenceIdentifier(), GetH245ListenAddress(),
                                                     GetH245ListenPort());
  // Kept for the H.450 service below, so both places carry the same name, or none when it is
  // restricted.
  const std::string display = AddDisplayName(kName, pdu);
  if (!AddOwnNSData(kName, pdu)) return false;
  if (call.IsRelCompWorkaround) AttachConnectedName(kName, pdu, display);
  SetConnectionState(HasExecutedSignalConnect);
  AddPartyAddress(kName, "connected", redirected, body.connectedAddress, body.presentationIndicator,
                  body.screeningIndicator, body, H225_Connect_UUIE::e_connectedAddress,
                  H225_Connect_UUIE::e_presentationIndicator, H225_Connect_UUIE::e_screeningIndicator);

  // Slow start: nothing was offered, so fast start is switched off and the channels follow through
  // H.245.
  if (fastStartChannels.empty()) {
    CONN_TRACE(Tools::TraceInfo, kName, " No active fast start channels!");
    SetFastStartState(FastStartDisabled);
    if (IsH245Tunnelling()) {
      // Our capability set travels inside this Connect.
      CONN_TRACE(Tools::TraceInfo, kName, " H.245 tunneling is on.");
      if (H245NegTerminalCapabilitySet* exchange = GetCapabilityExchange()) {
        // While this pointer is set, the capability set written by Start goes into this Connect
        // instead of a message of its own. It has to be cleared again right after, because pdu is
        // a local object that ends with this method.
        SetPendingTunnelPDU(&pdu);
        exchange->Start();
        SetPendingTunnelPDU(nullptr);
      }
    }
    if (!SendTraced(kName, pdu, " SEND H.225 Connect", " Sending H.225 Connect failed!")) return false;
    H225ConnectSent = true;
    return true;
  }

  // An offer without a matching codec ends the attempt before the call is marked as established.
  if (AnswerFastStart(kName, info, body.fastStart, true) == 0) {
    CONN_TRACE(Tools::TraceError, kName, " Fast start error!");
    return false;
  }
  body.IncludeOptionalField(H225_Connect_UUIE::e_fastStart);
  // A caller without a capability set of its own learns the other side's telephone events from ours,
  // in this Connect; its own set, the answer, tells whether it takes events too.
  const bool eventsToAnnounce = GetLocalCapabilities().FindCapability6(H323Capability::TelephonyEvent, -1) != nullptr;
  H245NegTerminalCapabilitySet* exchange = GetCapabilityExchange();
  // Idle means our capability set has not been sent yet. In another state the exchange is already
  // running or done, and starting it here would repeat it.
  if (eventsToAnnounce && IsH245Tunnelling() && exchange != nullptr &&
      exchange->GetState() == H245NegTerminalCapabilitySet::Idle) {
    CONN_TRACE(Tools::TraceInfo, kName, " Telephone events to announce -> capability set in the fast start Connect.");
    SetPendingTunnelPDU(&pdu);
    exchange->Start();
    SetPendingTunnelPDU(nullptr);
  }
  // The accepted fast start channels make the call complete with this message, so the state skips
  // HasExecutedSignalConnect and the connect time starts here.
  SetConnectionState(EstablishedConnection);
  connectTime = Tools::STime();
  endpoint.OnConnectionEstab(*this, GetCallToken());
  CONN_TRACE(Tools::TraceInfo, kName, " SEND H.225 Connect");
  H225ConnectSent = true;
  return WriteSignalPDU(pdu);
}

// ---- Further digits --------------------------------------------------------------------------------------

bool SH323Connection::HdlSignalDial(VkTCL::SAddressParams* number) {
  static const char* const kName = "SH323Connection::HdlSignalDial";
  SH323BaseCall* call = LegOrError(kName, " Base call pointer is zero!");
  if (call == nullptr) return false;
  // A null number is treated as no digits; the rest runs with an empty string.
  const std::wstring digits = number != nullptr ? number->GetAddress() : std::wstring();
  const std::string narrow = Tools::ToNarrowString(digits);
  const CallStates state = GetConnectionState();
  // Once the call is answered, digits are tones for the other end and go as H.245 user input.
  // Before that they extend the dialled number. An established state alone is not enough on an
  // outgoing leg: the peer must also have answered.
  if (call->IsIncoming || state == HasExecutedSignalConnect || state == TransmitterSidePaused ||
      (state == EstablishedConnection && m_bPeerAnswered)) {
    CONN_TRACE(Tools::TraceInfo, kName, " Sending H.245 UserInputIndication(" << narrow << ")");
    SendUserInputString(narrow);
    return true;
  }
  VkTCL::SAddressParams own;
  call->GetOwnAddress(own);
  // The leg's own address collects the complete number, so "12" followed by "34" gives "1234".
  // This happens before the choice below and also when the digits are then neither sent nor
  // queued.
  own.SetAddress(own.GetAddress() + digits);
  call->SetOwnAddress(&own);
  if (m_bOverlapSending) {
    H323SignalPDU information;
    // Carries just the new digits, since in overlap sending the peer adds them to those it already
    // has.
    information.BuildInformation(GetCallReference(), HadAnsweredCall(), narrow, GetCallIdentifier());
    if (!SendTraced(kName, information, " SEND H.225 Information", " Sending H.225 Information failed!")) return false;
  } else if (m_bQueueDialDigits) {
    // The peer cannot take further digits yet, so they are appended in the order of dialling.
    m_DialNumberQueue += digits;
    CONN_TRACE(Tools::TraceInfo, kName,
               " Adding '" << narrow << "' to dial number queue (" << Tools::ToNarrowString(m_DialNumberQueue) << ")");
  } else {
    CONN_TRACE(Tools::TraceWarning, kName, " Not in overlapped sending state - Not sending H.225 Information!");
    CONN_TRACE(Tools::TraceWarning, kName, " Ignoring SignalDial!");
  }
  return true;
}
