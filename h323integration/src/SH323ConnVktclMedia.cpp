// The control layer's media signals for an H.323 leg: a media request (tell the control layer our
// media, or move it to a new media channel: hold, transfer, re-route), the other side's media
// description (our capability set, the peer's channels kept during early H.245 or a hold replayed)
// and in-band tones of the other side (an H.225.0 Progress with the matching fast start channels,
// or an H.450.4 hold notification). What they start on H.245 goes on in the channel handlers.
#include "asn/H225.h"
#include "asn/H245.h"
#include "h323/H245Negotiator.h"
#include "h323/H245NegLogicalChannel.h"
#include "h323/H323Channel.h"
#include "h323/H450Services.h"
#include "h323integration/SH323BaseCall.h"
#include "h323integration/SH323Connection.h"
#include "h323integration/SH323Endpoint.h"
#include "VkTCL/Device.h"
#include "VkTCL/SettingNames.h"
#include "velklib/Config.h"
#include "velklib/String.h"
#include "SH323ConnText.h"
#include "SH323ConnTrace.h"
#include "velklib/Ref.h"

using SH323Text::ChannelText;
using SH323Text::InfoText;

namespace {

// Q.931 progress: "in-band information or an appropriate pattern is now available", private network
// serving the local user.
constexpr unsigned ProgressLocation = 1;
constexpr unsigned ProgressInbandAvailable = 8;

// A kept request's OpenLogicalChannel; null for any other message.
const H245_OpenLogicalChannel* KeptOLC(const H323ControlPDU& pdu) {
  if (pdu.GetTag() != H245_MultimediaSystemControlMessage::e_request) return nullptr;
  const auto* request = dynamic_cast<const SAsnChoice*>(pdu.GetObjectPtr());
  return request == nullptr ? nullptr : dynamic_cast<const H245_OpenLogicalChannel*>(request->GetObjectPtr());
}

// The media channel a signal carries; an empty one for none.
VkTCL::SMediaChannelInfo ChannelOf(const Tools::SObject* object) {
  const auto* channel = dynamic_cast<const VkTCL::SMediaChannelInfo*>(object);
  return channel != nullptr ? *channel : VkTCL::SMediaChannelInfo();
}

}  // namespace

// ---- Shared steps ----------------------------------------------------------------------------------------

VkTCL::SMediaChannelInfo& SH323Connection::OtherSideMedia(const SH323BaseCall& call) {
  return call.IsIncoming ? m_MediaChannelInfoB : m_MediaChannelInfoA;
}

void SH323Connection::ReplayKeptOLCs(const char* function) {
  std::lock_guard<std::recursive_mutex> section(m_OLCPduLock);
  // Taken out first: what the stack's procedure does with a request may reach the vector again.
  std::vector<H323ControlPDU> kept;
  kept.swap(m_OLCPduVector);
  H245NegLogicalChannels* channels = GetLogicalChannels();
  for (const H323ControlPDU& pdu : kept) {
    const H245_OpenLogicalChannel* olc = KeptOLC(pdu);
    if (olc == nullptr || channels == nullptr || !channels->HandleOpen(*olc))
      CONN_TRACE(Tools::TraceError, function, " Could not handle OpenLogicalChannel!");
  }
  CONN_TRACE(Tools::TraceInfo3, function, " Clearing OLC PDU vector (size=" << kept.size() << ").");
}

bool SH323Connection::SendEmptyCapSetForHold(const char* function) {
  H245NegTerminalCapabilitySet* tcs = GetCapabilityExchange();
  if (tcs == nullptr) {
    CONN_TRACE(Tools::TraceError, function, " Could not send empty TerminalCapabilitySet!");
    return false;
  }
  CONN_TRACE(Tools::TraceInfo, function,
             " SEND H.245 empty TerminalCapabilitySet to make peer side closing its logical channels.");
  tcs->SendEmptyTCS();
  StartHoldTimer();
  m_HoldState = SentEmptyTCSActive;
  return true;
}

void SH323Connection::PausePeerWhileItHolds(const char* function) {
  H245NegLogicalChannels* channels = GetLogicalChannels();
  H245NegTerminalCapabilitySet* tcs = GetCapabilityExchange();
  if (channels == nullptr || tcs == nullptr) return;
  bool peerSends = false;
  for (size_t index = 0; index < channels->GetSize() && !peerSends; ++index) {
    const H323Channel* channel = channels->GetChannelAt(index);
    peerSends = channel != nullptr && channel->GetDirection() == H323Channel::IsReceiver;
  }
  if (!peerSends) return;
  CONN_TRACE(Tools::TraceInfo, function,
             " SEND H.245 empty TerminalCapabilitySet to make peer side closing its logical channels.");
  tcs->SendEmptyTCS();
  m_bPausedPeer = true;
}

bool SH323Connection::SendFullCapSetAgain(const char* function) {
  H245NegTerminalCapabilitySet* tcs = GetCapabilityExchange();
  if (tcs == nullptr) {
    CONN_TRACE(Tools::TraceError, function, " Could not send TerminalCapabilitySet!");
    return false;
  }
  CONN_TRACE(Tools::TraceInfo, function,
             " SEND H.245 new full TerminalCapabilitySet to make peer side open its logical channel.");
  tcs->Reset();
  tcs->Start();
  H245NegMasterSlaveDetermination* msd = GetMasterSlaveDetermination();
  if (msd == nullptr) {
    CONN_TRACE(Tools::TraceError, function, " Could not start MasterSlaveDetermination!");
    return false;
  }
  CONN_TRACE(Tools::TraceInfo, function, " Starting MasterSlaveDetermination on activate.");
  msd->Start();
  return true;
}

bool SH323Connection::AnswerMediaInfo(const char* function, const VkTCL::SMediaChannelInfoList& list) {
  auto ref = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
  if (!ref) return false;
  CONN_TRACE(Tools::TraceInfo, function, " SEND MediaInfo(ResultSuccess, " << list << ", true)");
  VkTCL::SMediaChannelInfoList copy = list;
  StampTelephoneEvents(copy);
  const int result = ref->MediaInfo(VkTCL::ResultSuccess, &copy, true);
  if (result != 0) {
    CONN_TRACE(Tools::TraceError, function, " Error at MediaInfo: " << SH323BaseCall::ResultToString(unsigned(result)));
    return false;
  }
  return true;
}

// ---- Media request -----------------------------------------------------------------------------------------

bool SH323Connection::HdlSgnlMedInfRq(Tools::SObject* request) {
  static const char* const kName = "SH323Connection::HdlSgnlMedInfRq";
  auto clearCall = [this] {
    m_bMultipleOLCsRequested = false;
    ClearCall(LocalTermination);
    return false;
  };
  auto ref = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
  SH323BaseCall* call = ref.Get();
  if (call == nullptr) {
    CONN_TRACE(Tools::TraceError, kName, " Base call pointer is invalid!");
    return clearCall();
  }
  const VkTCL::SMediaChannelInfo info = ChannelOf(request);
  CONN_TRACE(Tools::TraceInfo, kName,
             " HandleSignalMediaInfoReq(): state=" << ToString(GetConnectionState()) << ", hold state: "
                                                   << ToString(SH323HoldState(m_HoldState)) << ", m_bOLCFirst="
                                                   << m_bOLCFirst << ", m_bMediaInfoFirst=" << m_bMediaInfoFirst
                                                   << ", fastStart=" << call->UsesFastStart << ", connectRecv="
                                                   << H225ConnectReceived
                                                   << ", Direction A->B done=" << m_bDirectionAtoBDone);

  if (info.codec != VkTCL::CodecType::Undefined) {
    // Move the media to the given channel (transfer, re-route).
    m_bMultipleOLCsRequested = false;
    m_bSendingMultipleOLCs = false;
    m_OLCMap.Clear();
    if (!SetNewLocalMedChInfo(info)) {
      CONN_TRACE(Tools::TraceError, kName, " Cannot set new media channel info list to media info " << InfoText(info));
      return clearCall();
    }
    if (GetConnectionState() != NoConnectionActive) m_bIsTransfer = true;
  } else {
    // Our media asked for: towards a trunk our new channels are one per codec of the endpoint.
    m_bMultipleOLCsRequested = true;
    m_OLCMap.Clear();
  }

  const CallStates state = GetConnectionState();
  if (call->PassThroughMode && call->IsIncoming && m_HoldState == NoHold && m_bDirectionAtoBDone) {
    // A delayed redirection: from now on this leg carries its own H.245.
    CONN_TRACE(Tools::TraceInfo, kName,
               " Receiving SignalMediaInfoRequest in pass through mode."
               " It seems to be e.g. delayed redirection, therefore disable pass through mode!");
    call->SetPeerBaseCall(nullptr);
    call->PassThroughMode = false;
    {
      std::lock_guard<std::recursive_mutex> section(m_OLCPduLock);
      std::vector<H323ControlPDU> kept;
      kept.swap(m_OLCPduVector);
      H245NegLogicalChannels* channels = GetLogicalChannels();
      for (const H323ControlPDU& pdu : kept) {
        const H245_OpenLogicalChannel* olc = KeptOLC(pdu);
        if (olc == nullptr || channels == nullptr) continue;
        unsigned cause = 0;
        if (H323Channel* channel = CreateLogicChan(*olc, cause)) channels->AddChannel(*channel);
      }
      CONN_TRACE(Tools::TraceInfo3, kName, " Clearing OLC PDU vector (size=" << kept.size() << ").");
    }
    if (!SendEmptyCapSetForHold(kName)) return clearCall();
    m_bHoldTimedOut = false;
    m_bRedirectedAfterPassThrough = true;
    SetConnectionState(EstablishedConnection);
    VkTCL::SMediaChannelInfoList list;
    list.Add(m_MediaChannelInfoA);
    if (!AnswerMediaInfo(kName, list)) return clearCall();
    return true;
  }

  if ((state == NoConnectionActive || state == HasExecutedSignalConnect || state == EstablishedConnection) &&
      m_HoldState == NoHold) {
    H245NegLogicalChannels* channels = GetLogicalChannels();
    if (channels == nullptr) {
      CONN_TRACE(Tools::TraceError, kName, " Invalid pointer to logical channels map!");
      return clearCall();
    }
    if (channels->GetSize() == 0) {
      // Nothing to move: the media in place is the answer.
      CONN_TRACE(Tools::TraceInfo, kName, " No logical channels open. Checking fast start channels.");
      VkTCL::SMediaChannelInfoList list;
      if (!GetFastStartChannels().empty()) {
        if (!MapLogicalChannelList(GetFastStartChannels(), list)) {
          CONN_TRACE(Tools::TraceError, kName, " Cannot map fast start list to media channel info list!");
          return clearCall();
        }
      } else {
        list = m_LocalMediaInfoList;
        if (list.Empty()) {
          CONN_TRACE(Tools::TraceError, kName,
                     " No logical channels, no fast start channels open and no local media infos! Could not send "
                     "MediaInfo!");
          return clearCall();
        }
        CONN_TRACE(Tools::TraceInfo, kName, " No logical channels and no fast start channels open! Using local media infos!");
      }
      if (!AnswerMediaInfo(kName, list)) return clearCall();
      m_bMultipleOLCsRequested = false;
      return true;
    }
    // The peer closes its channels first; the answer follows from the acknowledgements of ours.
    if (m_bRedirectedAfterPassThrough) {
      CONN_TRACE(Tools::TraceError, kName, " Could not hold the call because it is redirection after pass through mode!");
      return clearCall();
    }
    if (!SendEmptyCapSetForHold(kName)) return clearCall();
    return true;
  }

  if (state == EstablishedConnection && (m_HoldState == OnHoldActive || m_HoldState == SendNewOLCActive)) {
    // The channels were moved once already: ours are reopened towards the new media at once.
    if (!CloseTxLogicChs()) {
      CONN_TRACE(Tools::TraceError, kName, " Error in closing Tx logical channels!");
      return clearCall();
    }
    m_bDirectionAtoBDone = false;
    m_bDirectionBtoADone = false;
    if (!OpenNewLogicCh(m_bMultipleOLCsRequested)) {
      CONN_TRACE(Tools::TraceError, kName, " Error in opening new logical channel!");
      return clearCall();
    }
    m_HoldState = SendNewOLCActive;
    return true;
  }

  CONN_TRACE(Tools::TraceWarning, kName,
             " Could not handle SignalMediaInfoReq in state '" << ToString(state) << "'/'"
                                                               << ToString(SH323HoldState(m_HoldState))
                                                               << "', ignoring it!");
  return true;
}

// ---- Media description -------------------------------------------------------------------------------------

bool SH323Connection::HdlSgnlMediaInf(VkTCL::SMediaChannelInfoList* list, bool) {
  static const char* const kName = "SH323Connection::HdlSgnlMediaInf";
  auto ref = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
  SH323BaseCall* call = ref.Get();
  if (call == nullptr) {
    CONN_TRACE(Tools::TraceError, kName, " Base call pointer is invalid!");
    return false;
  }
  if (list == nullptr) {
    CONN_TRACE(Tools::TraceError, kName, " Media info list pointer is invalid!");
    return false;
  }
  m_LocalMediaInfoList = *list;
  if (!call->PassThroughMode && !MapCap(*list)) {
    CONN_TRACE(Tools::TraceError, kName, " Cannot map media info list " << *list << " to H.323 capabilities!");
    return false;
  }
  const bool onServer = endpoint.GetServiceType() == SH323Endpoint::ServiceServer;
  CONN_TRACE(Tools::TraceInfo3, kName,
             " H225ConnectSent = " << H225ConnectSent << ", HandledFirstSignalMediaInfo = " << HandledFirstSignalMediaInfo
                                   << ", state=" << ToString(GetConnectionState()) << ", hold state: "
                                   << ToString(SH323HoldState(m_HoldState)) << ", m_bOLCFirst=" << m_bOLCFirst
                                   << ", m_bMediaInfoFirst=" << m_bMediaInfoFirst << " local media info list: "
                                   << m_LocalMediaInfoList << ", m_MediaChannelInfoA: " << InfoText(m_MediaChannelInfoA)
                                   << ", m_MediaChannelInfoB: " << InfoText(m_MediaChannelInfoB));

  if (onServer && call->IsIncoming && !H225ConnectSent) {
    if (HandledFirstSignalMediaInfo) {
      CONN_TRACE(Tools::TraceInfo, kName, " Ignoring second VkTCL SignalMediaInfo!");
      return true;
    }
    if (GetConnectionState() == EstablishedConnection && m_HoldState == SendNewOLCActive) {
      // The new media is known: the peer opens its channels towards it.
      CONN_TRACE(Tools::TraceInfo, kName, " Received VkTCL SignalMediaInfo - handle it to reopen logical channels.");
      if (!SendFullCapSetAgain(kName)) return false;
      m_HoldState = WaitOLCActive;
      m_bDelayedRedirection = false;
      return true;
    }
  }

  if (call->IsIncoming && !call->PassThroughMode && m_bEarlyH245) {
    // The peer's channels of early H.245 waited for this description.
    {
      std::lock_guard<std::recursive_mutex> section(m_OLCPduLock);
      CONN_TRACE(Tools::TraceInfo3, kName, " m_bOLCFirst=" << m_bOLCFirst << ", m_bMediaInfoFirst=" << m_bMediaInfoFirst);
      if (m_bOLCFirst) {
        HandlingMultipleOLCs = true;
        ReplayKeptOLCs(kName);
        m_bOLCFirst = false;
        m_bMediaInfoFirst = true;
        if (m_HoldState == StartedRmtActPassive && !OpenNewLogicCh(false)) {
          CONN_TRACE(Tools::TraceError, kName, " Error in opening new logical channel!");
          return false;
        }
      } else {
        m_bMediaInfoFirst = true;
      }
    }
    H245NegMasterSlaveDetermination* msd = GetMasterSlaveDetermination();
    H245NegTerminalCapabilitySet* tcs = GetCapabilityExchange();
    if (GetConnectionState() == NoConnectionActive && msd != nullptr && msd->IsDetermined() && tcs != nullptr &&
        tcs->HasSentCapabilities() && tcs->HasReceivedCapabilities()) {
      if (!OnCtrlChannelOpen()) {
        CONN_TRACE(Tools::TraceError, kName, " Error at OnControlChannelOpen()!");
        return false;
      }
      SetConnectionState(EstablishedConnection);
    }
  }

  if (!onServer) {
    CONN_TRACE(Tools::TraceInfo, kName,
               " HandleSignalMediaInfo(): state=" << ToString(GetConnectionState()) << ", hold state: "
                                                  << ToString(SH323HoldState(m_HoldState)) << ", m_bOLCFirst="
                                                  << m_bOLCFirst << ", m_bMediaInfoFirst=" << m_bMediaInfoFirst);
  }
  // The held party's media arrives after the peer that held by its empty capability set has sent its
  // full set again: the hold is done and the peer's retrieve goes up now, or with the acknowledgement
  // of our channel towards it when that has not come yet.
  if (onServer && m_HoldState == StartedHoldPassive && GetConnectionState() != TransmitterSidePaused) {
    {
      std::lock_guard<std::recursive_mutex> section(m_OLCPduLock);
      if (m_bOLCFirst) {
        HandlingMultipleOLCs = true;
        ReplayKeptOLCs(kName);
        m_bOLCFirst = false;
      }
      m_bMediaInfoFirst = true;
    }
    m_HoldState = OnHoldPassive;
    if (!m_bResumedBeforeHeld) return true;
    m_bResumedBeforeHeld = false;
    VkTCL::SMediaChannelInfo info = call->IsIncoming ? m_MediaChannelInfoA : m_MediaChannelInfoB;
    return ActivateHeldCall(kName, call, info);
  }
  // The peer holds the call: its new channels waited for the media they go to. On the server this is
  // the held party's media once the control layer has held it, and it completes the peer's hold: the
  // peer's next full capability set opens our channel again, whose acknowledgement retrieves the call.
  if (GetConnectionState() == TransmitterSidePaused && (!onServer || m_HoldState == StartedHoldPassive)) {
    std::lock_guard<std::recursive_mutex> section(m_OLCPduLock);
    if (m_HoldState == StartedHoldPassive) {
      CONN_TRACE(Tools::TraceInfo3, kName, " m_bOLCFirst=" << m_bOLCFirst << ", m_bMediaInfoFirst=" << m_bMediaInfoFirst);
      const bool openedWhileHolding = m_bOLCFirst;
      if (m_bOLCFirst) {
        HandlingMultipleOLCs = true;
        ReplayKeptOLCs(kName);
        m_bOLCFirst = false;
        m_HoldState = OnHoldPassive;
      }
      m_bMediaInfoFirst = true;
      if (onServer) {
        m_HoldState = OnHoldPassive;
        CONN_TRACE(Tools::TraceInfo, kName, " Peer holds the call: media of the held party received.");
        // The other party hears the hold music now, and nothing of a phone that goes on sending on
        // the call's channel; one that opened channels while holding means to be heard.
        if (!openedWhileHolding) PausePeerWhileItHolds(kName);
      }
    } else if (m_HoldState == StartedActivatePassive) {
      CONN_TRACE(Tools::TraceInfo3, kName, " m_bOLCFirst=" << m_bOLCFirst << ", m_bMediaInfoFirst=" << m_bMediaInfoFirst);
      if (!m_bOLCFirst) {
        CONN_TRACE(Tools::TraceError, kName, " We have received SignalMediaInfo(B') before OpenLogicalChannel message!");
        return false;
      }
      ReplayKeptOLCs(kName);
      m_bOLCFirst = false;
      m_bMediaInfoFirst = true;
    }
  }

  if (onServer && call->IsIncoming && !H225ConnectSent && !HandledFirstSignalMediaInfo) {
    CONN_TRACE(Tools::TraceInfo, kName, " Handled first VkTCL SignalMediaInfo!");
    HandledFirstSignalMediaInfo = true;
  }
  return true;
}

// ---- Tones available ---------------------------------------------------------------------------------------

// The peer held by us was given a channel from the other party's media; the hold music comes from
// the media server instead, and a peer that takes RTP only from the source its channel names would
// not hear it: our transmit channel is opened again from the music's address.
void SH323Connection::MoveHeldChannelToTones(const VkTCL::SMediaChannelInfo& tones) {
  static const char* const kName = "SH323Connection::HdlSgnlTnsAvail";
  if (tones.codec == VkTCL::CodecType::Undefined || GetConnectionState() != EstablishedConnection) return;
  VkTCL::SMediaChannelInfo current;
  if (m_LocalMediaInfoList.FindByCodec(tones.codec, current) && current.Compare(tones) == 0) return;
  CONN_TRACE(Tools::TraceInfo, kName, " Held peer: opening own transmit channel again from " << InfoText(tones));
  if (!SetNewLocalMedChInfo(tones)) {
    CONN_TRACE(Tools::TraceError, kName, " Cannot set new media channel info list to media info " << InfoText(tones));
    return;
  }
  if (!CloseTxLogicChs()) {
    CONN_TRACE(Tools::TraceError, kName, " Error in closing Tx logical channels!");
    return;
  }
  // Still OnHoldActive: the acknowledgement tells the control layer nothing new.
  if (!OpenNewLogicCh(false)) CONN_TRACE(Tools::TraceError, kName, " Error in opening new logical channel!");
}

bool SH323Connection::HdlSgnlTnsAvail(Tools::SObject* tones) {
  static const char* const kName = "SH323Connection::HdlSgnlTnsAvail";
  // What goes wrong here is traced only: the call goes on without the tones.
  auto ref = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
  SH323BaseCall* call = ref.Get();
  if (call == nullptr) {
    CONN_TRACE(Tools::TraceError, kName, " Invalid base call pointer!");
    return true;
  }
  const VkTCL::SMediaChannelInfo info = ChannelOf(tones);

  if (m_bSendingMultipleOLCs) {
    // Our channels towards a trunk: only the one of the chosen codec stays.
    if (!CloseMultipleLogicChs(info)) CONN_TRACE(Tools::TraceError, kName, " Error closing multiple logical channels!");
    else if (m_OLCMap.IsEmpty()) m_bSendingMultipleOLCs = false;
    return true;
  }

  auto setProgress = [this] {
    progressIndicator.present = true;
    progressIndicator.location = ProgressLocation;
    progressIndicator.description = ProgressInbandAvailable;
  };
  auto holdNotification = [this] {
    if (m_HoldState != OnHoldActive || m_bIsTransfer) return;
    if (H4504Handler* h4504 = GetH4504Handler()) h4504->HoldCall(true);
    else CONN_TRACE(Tools::TraceError, kName, " Invalid pointer to H.450.4 handler!");
  };

  if (call->IsDelayedDisconnect) {
    setProgress();
    HandledFirstSignalMediaInfo = false;
    if (!SetNewLocalMedChInfo(info)) {
      CONN_TRACE(Tools::TraceError, kName, " Cannot set new media channel info list to media info " << InfoText(info));
      return true;
    }
    OtherSideMedia(*call) = info;
    if (!m_bCallProceedingSent) {
      // The Call Proceeding carries the fast start answer and the progress.
      VkTCL::SAddressParams none;
      HdlSgnlCallProc(&none, false);
      return true;
    }
    CONN_TRACE(Tools::TraceInfo, kName, " Not sending Progress to IP dect call!");
    holdNotification();
    return true;
  }
  // A Connect with fast start answers is not held back, so it leaves no flag: the call state tells.
  if (H225ConnectSent || H225ConnectReceived || IsConnected()) {
    const bool sent = H225ConnectSent || (!H225ConnectReceived && call->IsIncoming);
    CONN_TRACE(Tools::TraceInfo, kName, " Not sending Progress because Connect was already " << (sent ? "sent." : "received."));
    if (m_HoldState == OnHoldActive && !m_bIsTransfer) MoveHeldChannelToTones(info);
    holdNotification();
    return true;
  }
  if (call->IsRelCompWorkaround && m_HoldState == OnHoldActive && !m_bIsTransfer) {
    CONN_TRACE(Tools::TraceInfo3, kName, " Not sending Progress: sending H.450.4 hold notification instead.");
    holdNotification();
    return true;
  }

  CONN_TRACE(Tools::TraceInfo3, kName,
             " local media info list: " << m_LocalMediaInfoList << ", m_MediaChannelInfoA: "
                                        << InfoText(m_MediaChannelInfoA)
                                        << ", m_MediaChannelInfoB: " << InfoText(m_MediaChannelInfoB));
  if (!SetNewLocalMedChInfo(info)) {
    CONN_TRACE(Tools::TraceError, kName, " Cannot set new media channel info list to media info " << InfoText(info));
    return true;
  }
  H245NegLogicalChannels* channels = GetLogicalChannels();
  const size_t logicalCount = channels != nullptr ? channels->GetSize() : 0;
  CONN_TRACE(Tools::TraceInfo, kName,
             " connectionState: " << ToString(GetConnectionState()) << ", fastStartState: "
                                  << ToString(GetFastStartState()) << ", fastStartChannels: "
                                  << GetFastStartChannels().size() << ", logicalChannels: " << logicalCount);

  if (endpoint.GetServiceType() == SH323Endpoint::ServiceServer && call->IsIncoming && !H225ConnectSent &&
      HandledFirstSignalMediaInfo) {
    // The tones come from another media than the first description named (a re-route before the
    // Connect): the peer's channels must move.
    CONN_TRACE(Tools::TraceInfo, kName,
               " Checking media infos of VkTCL SignalMediaInfo and SignalTonesAvailable for differences ...");
    if (m_MediaChannelInfoB.Compare(info) == 0) {
      CONN_TRACE(Tools::TraceInfo, kName, " No differences found.");
    } else {
      CONN_TRACE(Tools::TraceInfo, kName, " Found differences:");
      CONN_TRACE(Tools::TraceInfo, kName, " Stored media channel info B:   " << InfoText(m_MediaChannelInfoB));
      CONN_TRACE(Tools::TraceInfo, kName, " Received media channel info B: " << InfoText(info));
      m_MediaChannelInfoB = info;
      if (call->UsesFastStart) {
        CONN_TRACE(Tools::TraceInfo, kName, " Not sending H.245 empty TerminalCapabilitySet because doing fast start.");
      } else {
        CONN_TRACE(Tools::TraceInfo3, kName, " logicalChannels: " << logicalCount);
        bool peerChannel = false;
        for (size_t i = 0; i < logicalCount; ++i) {
          H323Channel* channel = channels->GetChannelAt(i);
          if (channel == nullptr) continue;
          CONN_TRACE(Tools::TraceInfo3, kName, " logical channel " << i << ": " << ChannelText(*channel));
          if (channel->GetNumber().IsFromRemote()) peerChannel = true;
        }
        if (!peerChannel) {
          CONN_TRACE(Tools::TraceInfo, kName,
                     " Not sending empty TerminalCapabilitySet because no logical channels on peer side.");
        } else if (SendEmptyCapSetForHold(kName)) {
          m_bIsTransfer = false;
          m_bHoldTimedOut = false;
        }
      }
    }
  }
  HandledFirstSignalMediaInfo = false;
  OtherSideMedia(*call) = info;
  CONN_TRACE(Tools::TraceInfo3, kName,
             " local media info list: " << m_LocalMediaInfoList << ", m_MediaChannelInfoA: "
                                        << InfoText(m_MediaChannelInfoA)
                                        << ", m_MediaChannelInfoB: " << InfoText(m_MediaChannelInfoB));

  // A user's phone gets fast start in a Progress only when the setting asks for it.
  bool fastStartWanted = true;
  if (call->IsRelCompWorkaround) {
    CONN_TRACE(Tools::TraceInfo3, kName, " Sending fast start channels in H.225 Progress message (peer workaround).");
  } else {
    int entityType = VkTCL::EntityType::Unknown, entityId = 0;
    VkTCL::SDevice* device = call->GetDevice();
    if (device != nullptr && device->GetEntity(entityType, entityId) == 0 &&
        entityType == VkTCL::EntityType::Client &&
        Tools::ToUpper(Tools::SConfig("Options", Tools::SConfig::SourceRegistry)
                           .GetStringWithDefault(VkTCL::Setting::H323::H323SendFastStartInProgress, "No")) != "YES") {
      CONN_TRACE(Tools::TraceInfo3, kName, " Not sending fast start channels in H.225 Progress message.");
      fastStartWanted = false;
    }
  }

  setProgress();
  H323SignalPDU progress;
  H225_Progress_UUIE& body = progress.BuildProgress(*this, progressIndicator, 0);
  const std::vector<H323Channel*>& fastStart = GetFastStartChannels();
  if (fastStartWanted && !fastStart.empty() && info.codec != VkTCL::CodecType::Undefined) {
    CONN_TRACE(Tools::TraceInfo, kName, " Having " << fastStart.size() << " fast start channels. Use only the matching ones...");
    body.IncludeOptionalField(H225_Progress_UUIE::e_fastStart);
    for (size_t i = 0; i < fastStart.size(); ++i) {
      const H323Channel* channel = fastStart[i];
      if (channel == nullptr) {
        CONN_TRACE(Tools::TraceError, kName, " Invalid pointer to fast start channel " << i);
        continue;
      }
      CONN_TRACE(Tools::TraceInfo3, kName, " fast start channel " << i << ": " << ChannelText(*channel));
      VkTCL::CodecType codec = VkTCL::CodecType::Undefined;
      if (!MapCodecType(channel->GetCodecType(), codec)) {
        CONN_TRACE(Tools::TraceError, kName,
                   " Mapping of codec " << SH323Text::H323CodecName(channel->GetCodecType()) << " for fast start channel "
                                        << i << " failed!");
        continue;
      }
      if (codec != info.codec) continue;
      CONN_TRACE(Tools::TraceInfo, kName, " Building fast start channel " << i);
      BuildFastStrtList(*channel, body.fastStart, H323Channel::IsTransmitter);
    }
    AnsweredFastStart = true;
  }
  CONN_TRACE(Tools::TraceInfo, kName, " SEND H.225 Progress");
  if (!WriteSignalPDU(progress)) CnnctionCleanup(VkTCL::ResultFailure);
  return true;
}
