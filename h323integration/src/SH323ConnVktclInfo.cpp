// The control layer's further signals on an H.323 leg: the hold it accepted, advice of charge, info
// messages (DTMF tones as H.245 user input; media-switch, recording and DTMF-detection actions as our
// own Notify codes), its disconnect (late disconnect with in-band information, delayed for peers that
// need it, a pending blind transfer cancelled), and the one report of a leg's end to the control layer.
#include "asn/AOC.h"
#include "h323/H245NegLogicalChannel.h"
#include "h323/H245Negotiator.h"
#include "h323/H323Channel.h"
#include "h323/H323EndPoint.h"
#include "h323/H323PDU.h"
#include "h323integration/SH323BaseCall.h"
#include "h323integration/SH323Connection.h"
#include "SH323ConnText.h"
#include "SH323ConnTrace.h"
#include "velklib/Ref.h"
#include "VkTCL/Device.h"
#include "VkTCL/InfoMessage.h"
#include "velklib/String.h"

#include <algorithm>
#include <climits>

namespace {


// Q.931 progress: in-band information now available, from the private network of the local user.
constexpr unsigned ProgressLocation = 1;
constexpr unsigned ProgressInbandAvailable = 8;

// Our own notification descriptions.
constexpr unsigned NotifyMediaStart = 120, NotifyMediaStop = 121, NotifyRecordStop = 122, NotifyRecordStart = 123,
                   NotifyRecordAbort = 124, NotifyRecordFile = 125, NotifyDtmfStop = 126, NotifyDtmfStart = 127;

// The recording's file name as the PDU's one GenericData: identifier 0 with one parameter 0 whose
// content is the name as unicode.
void AddRecordingFileName(H323SignalPDU& pdu, const std::wstring& fileName) {
  pdu.h323_uu_pdu.IncludeOptionalField(H225_H323_UU_PDU::e_genericData);
  pdu.h323_uu_pdu.genericData.SetSize(1);
  auto& data = static_cast<H225_GenericData&>(pdu.h323_uu_pdu.genericData[0]);
  data.id.SetTag(H225_GenericIdentifier::e_standard, AsnDefaultTagClass);
  data.id.GetAsInteger().SetValue(0);
  data.IncludeOptionalField(H225_GenericData::e_parameters);
  data.parameters.SetSize(1);
  auto& parameter = static_cast<H225_EnumeratedParameter&>(data.parameters[0]);
  parameter.id.SetTag(H225_GenericIdentifier::e_standard, AsnDefaultTagClass);
  parameter.id.GetAsInteger().SetValue(0);
  parameter.IncludeOptionalField(H225_EnumeratedParameter::e_content);
  parameter.content.SetTag(H225_Content::e_unicode, AsnDefaultTagClass);
  parameter.content.GetAsBmpString().SetValue(fileName);
}

}  // namespace

// ---- The end of the leg reported up ---------------------------------------------------------------------

void SH323Connection::CnnctionCleanup(VkTCL::CallResult result) {
  static const char* const kName = "SH323Connection::CnnctionCleanup";
  admission.Done();
  if (!HasCallMutex()) return;
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  if (m_bVkTCLDisconnectSent || m_bDisconnectFromVkTCL || m_bDelayedBlindTransfer) {
    CONN_TRACE(Tools::TraceInfo3, kName, " Not sending VkTCL Disconnect.");
    return;
  }
  auto call = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
  if (!call) return;
  m_bVkTCLDisconnectSent = true;
  CONN_TRACE(Tools::TraceInfo, kName, " SEND VkTCL Disconnect(" << VkTCL::CallResultName(result) << ")");
  const int answer = call->Disconnect(result, false, 0);
  if (answer != 0 && answer != 7)
    CONN_TRACE(Tools::TraceError, kName, " Error at Disconnect: " << SH323BaseCall::ResultToString(unsigned(answer)));
  call->Detach();
}

// ---- Hold accepted, charging ---------------------------------------------------------------------------

bool SH323Connection::HdlSgnlHoldAck() {
  static const char* const kName = "SH323Connection::HdlSgnlHoldAck";
  if (LegOrError(kName, " Base call pointer is invalid!") == nullptr) return false;
  if (!SendEmptyCapSetForHold(kName)) return false;
  m_HoldState = StartedRmtHoldPassive;
  SetConnectionState(EstablishedConnection);
  return true;
}

bool SH323Connection::HdlSgnlChargInfo(const std::wstring& currency, unsigned units, double amount) {
  static const char* const kName = "SH323Connection::HdlSgnlChargInfo";
  if (LegOrError(kName, " Base call pointer is invalid!") == nullptr) return false;
  const int32_t operation = currency.empty() ? SAOC::AocdChargingUnits : SAOC::AocdCurrency;
  SAOC aoc(GetCallReference());
  std::vector<unsigned char> facility;
  // Units beyond the encoder's range are refused by it like any other argument it cannot carry.
  const int32_t count = units > unsigned(INT32_MAX) ? -1 : int32_t(units);
  if (!aoc.EncodeAOC(facility, operation, currency, count, amount)) {
    CONN_TRACE(Tools::TraceError, kName,
               " Cannot encode advice of charge (" << Tools::ToNarrowString(currency) << ", " << units << ", " << amount
                                                   << ") -> not sending H.225 Facility!");
    return false;
  }
  H323SignalPDU pdu;
  Tools::SByteArray octets(int(facility.size()));
  std::copy(facility.begin(), facility.end(), octets.GetPointer());
  pdu.BuildFacilityWithIE(*this, true, octets);
  CONN_TRACE(Tools::TraceInfo, kName, " SEND H.225 Facility");
  return WriteSignalPDU(pdu);
}

// ---- Info messages ------------------------------------------------------------------------------------

unsigned SH323Connection::NotifyDescription(const VkTCL::SBaseInfoMessage& message, std::wstring& fileName) {
  if (const auto* media = dynamic_cast<const VkTCL::SMediaSwitchInfoMessage*>(&message)) {
    switch (media->GetAction()) {
      case 0: return NotifyMediaStart;
      case 1: return NotifyMediaStop;
      default: return 0;
    }
  }
  if (const auto* recording = dynamic_cast<const VkTCL::SRecordingInfoMessage*>(&message)) {
    switch (recording->GetAction()) {
      case VkTCL::SRecordingInfoMessage::RecordOn: fileName = recording->GetFileName(); return NotifyRecordStart;
      case VkTCL::SRecordingInfoMessage::RecordOff: return NotifyRecordStop;
      case VkTCL::SRecordingInfoMessage::RecordAbort: return NotifyRecordAbort;
      case 3: fileName = recording->GetFileName(); return NotifyRecordFile;
      default: return 0;
    }
  }
  if (const auto* dtmf = dynamic_cast<const VkTCL::SDTMFInfoMessage*>(&message)) {
    switch (dtmf->GetAction()) {
      case VkTCL::SDTMFInfoMessage::DetectionOn: return NotifyDtmfStart;
      case VkTCL::SDTMFInfoMessage::DetectionOff: return NotifyDtmfStop;
      default: return 0;
    }
  }
  return 0;
}

bool SH323Connection::HdlSignalInfoMsg(VkTCL::SBaseInfoMessage* message) {
  static const char* const kName = "SH323Connection::HdlSignalInfoMsg";
  SH323BaseCall* call = m_BaseCall;
  if (call == nullptr || message == nullptr) {
    CONN_TRACE(Tools::TraceError, kName, " Base call pointer OR info message is invalid!");
    return false;
  }
  if (call->GetDevice() == nullptr) {
    CONN_TRACE(Tools::TraceError, kName, " Device pointer is invalid!");
    return false;
  }
  const auto* dtmf = dynamic_cast<const VkTCL::SDTMFInfoMessage*>(message);
  if (dtmf != nullptr && dtmf->GetAction() != VkTCL::SDTMFInfoMessage::DetectionOn &&
      dtmf->GetAction() != VkTCL::SDTMFInfoMessage::DetectionOff) {
    const char tone = char(dtmf->GetTone());
    CONN_TRACE(Tools::TraceInfo, kName, " SEND H.245 UUI (" << tone << ", duration=" << dtmf->GetDuration() << ")");
    SendUserInputTone(tone, unsigned(dtmf->GetDuration()), unsigned(dtmf->GetRtpLcn()),
                      unsigned(dtmf->GetRtpTimestamp()));
    return true;
  }
  std::wstring fileName;
  const unsigned description = NotifyDescription(*message, fileName);
  if (description == 0) {
    CONN_TRACE(Tools::TraceError, kName, " Info message not supported: " << *message);
    return false;
  }
  H323SignalPDU pdu;
  pdu.BuildNotify(*this, description, GetCallIdentifier());
  if (!fileName.empty()) AddRecordingFileName(pdu, fileName);
  CONN_TRACE(Tools::TraceInfo, kName, " SEND H.225 Notify (" << description << ")");
  return WriteSignalPDU(pdu);
}

// ---- Disconnect --------------------------------------------------------------------------------------

bool SH323Connection::HdlSgnlDisc(VkTCL::CallResult result, bool lateDisconnect, unsigned externalCause) {
  static const char* const kName = "SH323Connection::HdlSgnlDisc";
  SH323BaseCall* call = LegOrError(kName, " Invalid base call pointer!");
  if (call == nullptr) return false;
  StopDelayedTransferTimer();
  if (SH323Connection* partner = GetTransferredConnection()) {
    // The blind transfer waiting for this leg's answer is called off.
    partner->StopDelayedTransferTimer();
    partner->SetTransferredConnection(nullptr);
    partner->CnnctionCleanup(VkTCL::ResultCallCanceled);
    partner->ClearCall(LocalTermination);
    partner->SetBaseCall(nullptr);
    SetTransferredConnection(nullptr);
    // The reference GetTransferredConnection gave goes with it: the endpoint releases it.
    H323Connection::GetEndPoint().ReleaseConnection(partner);
    if (lateDisconnect) {
      call->Disconnect(result, false, externalCause);
      lateDisconnect = false;
    }
  }

  int entityType = VkTCL::EntityType::Unknown, entityId = 0;
  if (VkTCL::SDevice* device = call->GetDevice())
    if (device->GetEntity(entityType, entityId) != 0) entityType = VkTCL::EntityType::Unknown;

  if (lateDisconnect && entityType == VkTCL::EntityType::Trunk) {
    progressIndicator.present = true;
    progressIndicator.location = ProgressLocation;
    progressIndicator.description = ProgressInbandAvailable;
    H323SignalPDU pdu;
    pdu.BuildProgress(*this, progressIndicator, GetQ931Cause());
    CONN_TRACE(Tools::TraceInfo, kName, " SEND H.225 Progress");
    if (WriteSignalPDU(pdu)) return true;
    CnnctionCleanup(VkTCL::ResultFailure);
    return false;
  }

  if (lateDisconnect && GetConnectionState() == ShuttingDownConnection) {
    m_bDisconnectFromVkTCL = true;
    call->Disconnect(result, false, externalCause);
    call->Detach();
    return true;
  }

  if (lateDisconnect && !m_bPreventLateDisconnect) {
    const size_t logical = logicalChannels != nullptr ? logicalChannels->GetSize() : 0;
    CONN_TRACE(Tools::TraceInfo3, kName,
               " fastStartChannels: " << fastStartChannels.size() << ", logicalChannels: " << logical
                                      << ", fastStartState: " << ToString(GetFastStartState())
                                      << ", earlyH245: " << m_bEarlyH245 << ", A->B: " << m_bDirectionAtoBDone
                                      << ", B->A: " << m_bDirectionBtoADone
                                      << ", progress indicator: " << progressIndicator.present
                                      << ", m_MediaChannelInfoA: " << SH323Text::InfoText(m_MediaChannelInfoA)
                                      << ", m_MediaChannelInfoB: " << SH323Text::InfoText(m_MediaChannelInfoB));
    const FastStartStates fastStart = GetFastStartState();
    const bool mediaFlows =
        (fastStart == FastStartDisabled && m_bEarlyH245 && m_bDirectionAtoBDone && m_bDirectionBtoADone) ||
        (fastStart == FastStartResponse &&
         (!m_LocalMediaInfoList.Empty() || m_MediaChannelInfoA.codec != VkTCL::CodecType::Undefined) &&
         m_MediaChannelInfoB.codec != VkTCL::CodecType::Undefined && progressIndicator.present);
    if (endpoint.IsRunningOnServer() && mediaFlows) {
      CONN_TRACE(Tools::TraceInfo, kName, " Late disconnect could be done, still waiting for next disconnect!");
      if (!AnsweredFastStart && GetConnectionState() < EstablishedConnection &&
          (call->IsDelayedDisconnect || call->IsRelCompWorkaround)) {
        // The caller gets the media of the announcement with a Call Proceeding.
        AnsweredFastStart = true;
        HdlSgnlCallProc(nullptr, false);
      }
      return true;
    }
    m_bDisconnectFromVkTCL = true;
    const int answer = call->Disconnect(result, false, externalCause);
    if (answer != 0 && answer != 7)
      CONN_TRACE(Tools::TraceError, kName, " Error at Disconnect: " << SH323BaseCall::ResultToString(unsigned(answer)));
    return true;
  }

  if (!call->IsIncoming && !m_bAlertingReceived && call->IsDelayedDisconnect) {
    CONN_TRACE(Tools::TraceInfo, kName, " Delay disconnect until receiving 'Alert' from peer call...");
    m_bDisconnectFromVkTCL = true;
    return true;
  }

  // Set before the clearing: whatever the release makes other threads report, it is not sent back.
  m_bDisconnectFromVkTCL = true;
  const bool cleared = ClearCall(LocalTermination);
  if (!cleared) CONN_TRACE(Tools::TraceInfo3, kName, " ClearCall failed (already cleared)!");
  call->Detach();
  if (!cleared) SetBaseCall(nullptr);
  return true;
}
