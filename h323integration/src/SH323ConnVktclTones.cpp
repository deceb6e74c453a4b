// In-band tones of the other side are available: the caller gets an H.225.0 Progress (in-band
// information available) with the fast-start channels of the other side's codec, so that it hears
// them before the Connect; on hold it gets an H.450.4 hold notification instead.
#include "h323/H245NegLogicalChannel.h"
#include "h323/H323Channel.h"
#include "h323/H323PDU.h"
#include "h323/H450Services.h"
#include "h323integration/SH323BaseCall.h"
#include "h323integration/SH323Connection.h"
#include "SH323ConnText.h"
#include "SH323ConnTrace.h"
#include "VkTCL/Device.h"
#include "VkTCL/SettingNames.h"
#include "velklib/Config.h"
#include "velklib/String.h"

namespace {

constexpr unsigned Progress_fastStart = 4;
constexpr unsigned ProgressLocation = 1;
constexpr unsigned ProgressInbandAvailable = 8;

}  // namespace

// False comes back when the leg is missing, when the argument is not a media channel info, when
// the media cannot be taken over or when a message cannot be written. Having nothing to send is
// not a failure and gives true.
bool SH323Connection::HdlSgnlTnsAvail(Tools::SObject* tones) {
  static const char* const kName = "SH323Connection::HdlSgnlTnsAvail";
  SH323BaseCall* call = LegOrError(kName, " Invalid base call pointer!");
  if (call == nullptr) return false;
  const auto* channel = dynamic_cast<const VkTCL::SMediaChannelInfo*>(tones);
  if (channel == nullptr) {
    CONN_TRACE(Tools::TraceError, kName, " Invalid media channel info pointer!");
    return false;
  }
  const VkTCL::SMediaChannelInfo info = *channel;

  // With several channel openings still running, the signal only settles the codec and no Progress
  // goes out. The flag stays set until m_OLCMap is empty, so a further signal takes this branch
  // again. A failed closing is traced, yet the signal still counts as handled.
  if (m_bSendingMultipleOLCs) {
    // The other side chose its codec: only that channel of ours stays.
    if (!CloseMultipleLogicChs(info))
      CONN_TRACE(Tools::TraceError, kName, " Error closing multiple logical channels!");
    else if (m_OLCMap.IsEmpty())
      m_bSendingMultipleOLCs = false;
    return true;
  }

  bool sendProgress = false;
  // The indicator is stored in the member before HdlSgnlCallProc runs, so it is already in place
  // when the Call Proceeding is handled. If that message went out earlier, sendProgress stays
  // false and control runs on to the hold check at the end.
  if (call->IsDelayedDisconnect) {
    progressIndicator.present = true;
    progressIndicator.location = ProgressLocation;
    progressIndicator.description = ProgressInbandAvailable;
    HandledFirstSignalMediaInfo = false;
    if (!TakeAnsweringMedia(kName, info)) return false;
    if (!m_bCallProceedingSent) return HdlSgnlCallProc(nullptr, false);
    CONN_TRACE(Tools::TraceInfo, kName, " Not sending Progress to IP dect call!");
  } else if (H225ConnectSent || H225ConnectReceived) {
    CONN_TRACE(Tools::TraceInfo, kName,
               " Not sending Progress because Connect was already " << (H225ConnectSent ? "sent." : "received."));
  } else if (call->IsRelCompWorkaround && m_HoldState == OnHoldActive && !m_bIsTransfer) {
    // Only a peer with IsRelCompWorkaround set gets here. For another peer on hold the Progress is
    // sent, and the function returns before the hold notification.
    CONN_TRACE(Tools::TraceInfo3, kName, " Call is on hold: sending H.450.4 hold notification instead of Progress.");
  } else {
    sendProgress = true;
  }

  if (sendProgress) {
    CONN_TRACE(Tools::TraceInfo3, kName,
               " local media info list: " << m_LocalMediaInfoList << ", m_MediaChannelInfoA: "
                                          << SH323Text::InfoText(m_MediaChannelInfoA)
                                          << ", m_MediaChannelInfoB: " << SH323Text::InfoText(m_MediaChannelInfoB));
    // The local media must accept the new codec before anything is sent; if it does not, no
    // Progress leaves.
    if (!SetNewLocalMedChInfo(info)) {
      CONN_TRACE(Tools::TraceError, kName,
                 " Cannot set new media channel info list to media info " << SH323Text::InfoText(info));
      return false;
    }
    CONN_TRACE(Tools::TraceInfo, kName,
               " connectionState: " << ToString(GetConnectionState()) << ", fastStartState: "
                                    << ToString(GetFastStartState()) << ", fastStartChannels: "
                                    << fastStartChannels.size() << ", logicalChannels: "
                                    << (logicalChannels != nullptr ? logicalChannels->GetSize() : 0));
    // Tested before the assignment below overwrites the stored info. On a change, an outgoing leg
    // ends up with the new info in both B and A, while an incoming one has it in B alone.
    if (AnsweringMediaChanged(kName, info, "SignalTonesAvailable")) {
      m_MediaChannelInfoB = info;
      ReRouteWithEmptyTCS(kName);
    }
    HandledFirstSignalMediaInfo = false;
    (call->IsIncoming ? m_MediaChannelInfoB : m_MediaChannelInfoA) = info;
    TraceSignalState(kName);

    bool withFastStart = true;
    if (call->IsRelCompWorkaround) {
      CONN_TRACE(Tools::TraceInfo3, kName, " Fast start channels always go into the Progress for this peer.");
    } else {
      int entityType = VkTCL::EntityType::Unknown, entityId = 0;
      VkTCL::SDevice* device = call->GetDevice();
      // The order of the tests matters: GetEntity fills in entityType, which is compared only
      // after the lookup returned 0. With no device or a failed lookup the fast-start channels
      // stay in the Progress.
      if (device != nullptr && device->GetEntity(entityType, entityId) == 0 && entityType == VkTCL::EntityType::Client) {
        Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
        // For a client device a missing setting counts as No and keeps the channels out. Case does
        // not matter: "yes" becomes "YES" and lets them in.
        const std::string setting =
            options.GetStringWithDefault(VkTCL::Setting::H323::H323SendFastStartInProgress, "No");
        if (Tools::ToUpper(setting) != "YES") {
          CONN_TRACE(Tools::TraceInfo3, kName, " Not sending fast start channels in H.225 Progress message.");
          withFastStart = false;
        }
      }
    }

    progressIndicator.present = true;
    progressIndicator.location = ProgressLocation;
    progressIndicator.description = ProgressInbandAvailable;
    H323SignalPDU pdu;
    H225_Progress_UUIE& body = pdu.BuildProgress(*this, progressIndicator, 0);
    // Without stored fast-start channels, or with an undefined codec, the Progress carries the
    // indicator alone and AnsweredFastStart is left as it was.
    if (withFastStart && !fastStartChannels.empty() && info.codec != VkTCL::CodecType::Undefined) {
      CONN_TRACE(Tools::TraceInfo, kName,
                 " Having " << fastStartChannels.size() << " fast start channels. Use only the matching ones...");
      // The optional field has to be marked as present, otherwise the encoder leaves the list out.
      // The body refers into pdu, so what AnswerFastStart fills in is sent with it.
      body.IncludeOptionalField(Progress_fastStart);
      AnswerFastStart(kName, info, body.fastStart, false);
      AnsweredFastStart = true;
    }
    CONN_TRACE(Tools::TraceInfo, kName, " SEND H.225 Progress");
    // After a failed write the connection is cleaned up right here, so false can mean that it is
    // already being torn down.
    if (!WriteSignalPDU(pdu)) {
      CnnctionCleanup(VkTCL::ResultFailure);
      return false;
    }
    return true;
  }

  // Reached only when no Progress was sent: delayed disconnect with the Call Proceeding already
  // out, Connect already exchanged, or the held peer above. A transfer gets no notification even
  // in OnHoldActive.
  if (m_HoldState == OnHoldActive && !m_bIsTransfer) {
    if (H4504Handler* handler = GetH4504Handler()) handler->HoldCall(true);
  }
  return true;
}
