// The peer's call-signalling messages of a leg: the dispatch (tunnelling flag, supplementary
// services), and what Call Proceeding, Alerting, Progress, Connect, Information, Notify, Facility
// (advice of charge) and Release Complete make the control layer do.
#include "asn/AOC.h"
#include "asn/H4501.h"
#include "asn/PerStream.h"
#include "h323/H245NegLogicalChannel.h"
#include "h323/H245Negotiator.h"
#include "h323/H323Channel.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Module.h"
#include "h323/H323Transport.h"
#include "h323/H450xDispatcher.h"
#include "h323/VelkH225NonStandardData.h"
#include "h323integration/SH323BaseCall.h"
#include "h323integration/SH323Connection.h"
#include "h323integration/SH323PeerQuirks.h"
#include "SH323ConnTrace.h"
#include "VkTCL/Device.h"
#include "VkTCL/InfoMessage.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/TraceUtil.h"

#include <exception>
#include <iomanip>
#include <sstream>

namespace {

constexpr unsigned ProgressInbandAvailable = 8;

std::string MediaText(const VkTCL::SMediaChannelInfo& info) {
  std::wostringstream text;
  text << info;
  return Tools::ToNarrowString(text.str());
}

template <class Body>
Body* BodyOf(H323SignalPDU& pdu) {
  return dynamic_cast<Body*>(pdu.h323_uu_pdu.h323_message_body.GetObjectPtr());
}

}  // namespace

// Peers whose Alerting asks us to hold back late disconnects.
bool SH323Connection::IsLateDisconnectPreventingPeer(const H225_VendorIdentifier& vendor) {
  return SH323PeerQuirks::FindVendor(vendor) == SH323PeerQuirks::Vendor::TESystemsXCAPI;
}

// The first alias of the list that is not an h323-ID, with the indicators that came with it, as the
// leg's own address.
void SH323Connection::TakePresentedAlias(const H225_ArrayOf_AliasAddress& aliases, bool hasPresentation,
                                         const H225_PresentationIndicator& presentation, bool hasScreening,
                                         const H225_ScreeningIndicator& screening, VkTCL::SAddressParams& address) {
  for (size_t i = 0; i < aliases.GetSize(); ++i) {
    const auto& alias = static_cast<const H225_AliasAddress&>(aliases[i]);
    if (alias.GetTag() == H225_AliasAddress::e_h323_ID) continue;
    const std::wstring name = address.GetName();
    endpoint.MapAliasToAddress(alias, address);
    if (address.GetName().empty()) address.SetName(name);
    if (hasPresentation) {
      // The control layer numbers restricted (1) and not available (2) as the alternatives do.
      const unsigned tag = presentation.GetTag();
      const bool hidden = tag == H225_PresentationIndicator::e_presentationRestricted ||
                          tag == H225_PresentationIndicator::e_addressNotAvailable;
      address.SetPresInd(hidden ? int(tag) : 0);
    }
    if (hasScreening) {
      const unsigned value = screening.GetValue();
      address.SetScrInd(value >= 1 && value <= 3 ? int(value) : 0);
    }
    return;
  }
}

bool SH323Connection::CheckReceivePrologue(const char* function, const char* skipText) {
  SH323BaseCall* call = m_BaseCall;
  Tools::SRefMutex** slot = GetRefMutexSlot();
  if (call == nullptr || slot == nullptr || *slot == nullptr) {
    CONN_TRACE(Tools::TraceDebug, function, skipText);
    return false;
  }
  return true;
}

void SH323Connection::ReadProgressIndicator(const H323SignalPDU& pdu, const char* function) {
  Q931::ProgressIndicator progress;
  if (!pdu.GetQ931().GetProgressIndicator(progress)) return;
  progressIndicator = progress;
  CONN_TRACE(Tools::TraceInfo, function, " Found progress indicator: " << Q931::ProgressDescriptionToString(progress));
}

// The peer plays in-band tones: the control layer hears of them with the far side's media, unless the
// codec is not known yet or (when asked to look) a fax switch follows. False when the control layer
// refuses.
bool SH323Connection::AnnounceInbandTones(const char* function, bool unlessFaxSwitch) {
  const std::string media = MediaText(m_MediaChannelInfoB);
  if (unlessFaxSwitch && IsDoingT38StreamSwitch) {
    CONN_TRACE(Tools::TraceInfo, function, " Not sending VkTCL TonesAvailable(" << media << ") because T.38 will be done!");
    return true;
  }
  if (m_MediaChannelInfoB.codec == VkTCL::CodecType::Undefined) {
    CONN_TRACE(Tools::TraceInfo, function, " Not sending VkTCL TonesAvailable(" << media << ") because codec is undefined!");
    return true;
  }
  CONN_TRACE(Tools::TraceInfo, function, " SEND VkTCL TonesAvailable(" << media << ")");
  const int result = m_BaseCall.load()->TonesAvailable(&m_MediaChannelInfoB);
  if (result == 0) return true;
  CONN_TRACE(Tools::TraceError, function, " Error at TonesAvailable: " << SH323BaseCall::ResultToString(result));
  return false;
}

bool SH323Connection::HandleVkH225NonStandardData(H323SignalPDU& pdu, VelkH225NonStandardData& data) {
  if (!pdu.h323_uu_pdu.HasOptionalField(H225_H323_UU_PDU::e_nonStandardData)) return true;
  H225_H221NonStandard own(0, AsnUniversal);
  H323Connection::GetEndPoint().SetH221NonStandardInfo(own);
  std::vector<unsigned char> octets;
  if (!H323AcceptNonStandardParameter(pdu.h323_uu_pdu.nonStandardData, own, octets, SH323TraceModule(), this,
                                      "SH323Connection::HandleVkH225NonStandardData") ||
      octets.empty())
    return true;
  return data.HdlH225NSData(octets);
}

bool SH323Connection::HandleSignalPDU(H323SignalPDU& pdu) {
  static const char* const kName = "SH323Connection::HandleSignalPDU";
  const unsigned type = pdu.GetQ931().GetMessageType();
  VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, GetCallReference(), kName,
           "() Handling PDU: " << Q931::GetMessageTypeName(type) << " callRef=" << GetCallReference());
  switch (type) {
    case Q931::SetupAckMsg: case Q931::NotifyMsg: case Q931::StatusEnquiryMsg: case Q931::InformationMsg:
    case Q931::StatusMsg:
      break;
    default:
      // Each message that carries the flag sets it: a later one may switch tunnelling back on.
      SetH245Tunnelling(pdu.h323_uu_pdu.HasOptionalField(H225_H323_UU_PDU::e_h245Tunneling) &&
                        pdu.h323_uu_pdu.h245Tunneling.GetValue());
  }
  if (IsH245Tunnelling()) PeekTunnelledEvents(pdu);
  if (pdu.h323_uu_pdu.HasOptionalField(H225_H323_UU_PDU::e_h4501SupplementaryService)) {
    CONN_TRACE(Tools::TraceInfo, kName, "() Handling H.450 PDU!");
    H450xDispatcher* dispatcher = GetH450Dispatcher();
    if (dispatcher == nullptr || !dispatcher->HandlePDU(pdu)) return false;
    // The second decode is for the trace only.
    if (Tools::TraceTest(Tools::TraceInfo2, SH323TraceModule())) {
      try {
        for (size_t i = 0; i < pdu.h323_uu_pdu.h4501SupplementaryService.GetSize(); ++i) {
          const auto& octets =
              static_cast<const SAsnOctetString&>(pdu.h323_uu_pdu.h4501SupplementaryService[i]).GetValue();
          SPerStream stream(octets);
          H4501_SupplementaryService apdu(16, AsnUniversal);
          if (apdu.Decode(stream)) {
            std::ostringstream text;
            text << std::setprecision(2) << apdu;
            CONN_TRACE(Tools::TraceInfo2, kName, "() Received supplementary service PDU:\n" << text.str());
          } else {
            CONN_TRACE(Tools::TraceWarning, kName, "() Invalid supplementary service PDU decode!");
          }
        }
      } catch (const std::exception&) {
        CONN_TRACE(Tools::TraceFatal, kName, "() ### Exception in ASN decode of H.450 thrown! ###");
        return false;
      }
    }
  }
  if (!DispatchSignalPDU(pdu)) return false;
  // The server's Setup handler takes over the tunnelled H.245 of a Setup itself.
  if (!(type == Q931::SetupMsg && endpoint.GetServiceType() == SH323Endpoint::ServiceServer))
    HandleTunnelPDU(pdu, nullptr);
  return true;
}

bool SH323Connection::OnRecvCallProc(H323SignalPDU& pdu) {
  static const char* const kName = "SH323Connection::OnRecvCallProc";
  if (m_bDisconnectFromVkTCL) {
    CONN_TRACE(Tools::TraceInfo, kName, " Call already received 'Disconnect' from upper layer -> wait for 'Alerting'!");
    return true;
  }
  if (!CheckReceivePrologue(kName, " Skip received H.225 Call Proceeding because base call or mutex not initialised."))
    return false;
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  CONN_TRACE(Tools::TraceInfo, kName, " RECV H.225 Call Proceeding");
  TakeDisplayName(pdu);
  m_DialNumberQueue.clear();
  m_bQueueDialDigits = false;
  m_bPeerAnswered = true;
  ReadProgressIndicator(pdu, kName);
  CONN_TRACE(Tools::TraceInfo, kName, " SEND VkTCL CallProceeding()");
  VkTCL::SAddressParams empty;
  const int result = m_BaseCall.load()->CallProceeding(&empty);
  if (result != 0) {
    CONN_TRACE(Tools::TraceError, kName, " Error at CallProceeding! Error: " << SH323BaseCall::ResultToString(result));
    return false;
  }
  auto* body = BodyOf<H225_CallProceeding_UUIE>(pdu);
  if (body != nullptr && body->HasOptionalField(H225_CallProceeding_UUIE::e_fastStart))
    HandleFastStartAcknowledge(body->fastStart);
  if (body != nullptr && body->HasOptionalField(H225_CallProceeding_UUIE::e_h245Address))
    return StartCtrlChannel(body->h245Address);
  return true;
}

bool SH323Connection::OnRecvAlerting(H323SignalPDU& pdu) {
  static const char* const kName = "SH323Connection::OnRecvAlerting";
  if (m_bDisconnectFromVkTCL) {
    CONN_TRACE(Tools::TraceInfo, kName, " Call already received 'Disconnect' from upper layer -> clear call!");
    CnnctionCleanup(VkTCL::ResultCallCanceled);
    ClearCall(LocalTermination);
    SetConnectionState(NoConnectionActive);
    return false;
  }
  if (!CheckReceivePrologue(kName, " Skip received H.225 Alerting msg because base call or mutex not initialised."))
    return false;
  SH323BaseCall* call = m_BaseCall;
  m_bAlertingReceived = true;
  TakeDisplayName(pdu);
  const bool onServer = endpoint.GetServiceType() == SH323Endpoint::ServiceServer;
  auto* body = BodyOf<H225_Alerting_UUIE>(pdu);
  if (onServer && body != nullptr && body->destinationInfo.HasOptionalField(H225_EndpointType::e_vendor) &&
      IsLateDisconnectPreventingPeer(body->destinationInfo.vendor)) {
    CONN_TRACE(Tools::TraceInfo, kName, " Alert from TE-Systems XCAPI -> prevent late disconnect!");
    m_bPreventLateDisconnect = true;
  }
  if (body != nullptr && body->HasOptionalField(H225_Alerting_UUIE::e_fastStart))
    HandleFastStartAcknowledge(body->fastStart);
  Q931::ProgressIndicator progress;
  if (pdu.GetQ931().GetProgressIndicator(progress)) {
    ReadProgressIndicator(pdu, kName);
    if (onServer && progress.description == ProgressInbandAvailable) {
      Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
      if (!AnnounceInbandTones(kName, true)) return false;
    }
  }
  CONN_TRACE(Tools::TraceDebug, kName,
             " connectionState: " << ToString(GetConnectionState()) << ", fastStartState: " << ToString(fastStartState.load())
                                  << ", pass through mode: " << call->PassThroughMode
                                  << ", h245Tunneling: " << IsH245Tunnelling() << ", earlyH245: " << m_bEarlyH245
                                  << ", controlChannel: " << static_cast<const void*>(controlChannel)
                                  << ", controlChannel is open: "
                                  << (controlChannel != nullptr && controlChannel->IsOpen()));
  if (call->PassThroughMode || !IsH245Tunnelling()) {
    if (body != nullptr && body->HasOptionalField(H225_Alerting_UUIE::e_h245Address)) {
      bool start = true;
      {
        Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
        if (call->PassThroughMode && !call->IsIncoming) {
          if (auto peer = Tools::SRef<SH323BaseCall>::Adopt(call->GetPeerBaseCall(), VK_HERE)) {
            auto peerConnection = Tools::SRef<SH323Connection>::Adopt(peer->GetConnection(), VK_HERE);
            if (!peer->UsesFastStart && peerConnection && !peerConnection->m_bEarlyH245) {
              CONN_TRACE(Tools::TraceInfo, kName,
                         " Pass through mode and peer base call is doing slow start"
                             << " and no early H.245: Not starting early H.245!");
              start = false;
            }
          }
        }
      }
      if (start && !StartCtrlChannel(body->h245Address)) return false;
    }
  } else {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    if (m_bEarlyH245 && controlChannel != nullptr && !controlChannel->IsOpen()) {
      CONN_TRACE(Tools::TraceInfo, kName,
                 " Peer did not accept 'Early H.245' channel because of H.245 tunneling -> close it.");
      RetireEarlyH245();
    }
    CONN_TRACE(Tools::TraceInfo, kName,
               " Doing H.245 tunneling and no pass through mode: Starting capability exchange procedure.");
    if (capabilityExchangeProcedure != nullptr) capabilityExchangeProcedure->Start();
    CONN_TRACE(Tools::TraceInfo, kName,
               " Doing H.245 tunneling and no pass through mode: Starting master slave determination procedure.");
    if (masterSlaveProcedure != nullptr) masterSlaveProcedure->Start();
  }
  return OnAlerting(pdu, remoteDisplayName);
}

bool SH323Connection::OnAlerting(H323SignalPDU& pdu, const std::string& name) {
  static const char* const kName = "SH323Connection::OnAlerting";
  if (!CheckReceivePrologue(kName, " Skip received H.225 Alert msg because base call or mutex not initialised."))
    return false;
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  SH323BaseCall* call = m_BaseCall;
  CONN_TRACE(Tools::TraceInfo, kName, " RECV H.225 Alerting from \"" << name << "\"");
  m_DialNumberQueue.clear();
  m_bQueueDialDigits = false;
  m_bPeerAnswered = true;
  VkTCL::SAddressParams address;
  if (!name.empty()) address.SetName(Tools::ToWideString(name));
  auto* body = BodyOf<H225_Alerting_UUIE>(pdu);
  if (pdu.GetQ931().HasIE(Q931::UserUserIE) && body != nullptr &&
      body->HasOptionalField(H225_Alerting_UUIE::e_alertingAddress) && body->alertingAddress.GetSize() > 0) {
    TakePresentedAlias(body->alertingAddress, body->HasOptionalField(H225_Alerting_UUIE::e_presentationIndicator),
                       body->presentationIndicator, body->HasOptionalField(H225_Alerting_UUIE::e_screeningIndicator),
                       body->screeningIndicator, address);
    call->SetOwnAddress(&address);
  }
  CONN_TRACE(Tools::TraceInfo, kName, " SEND VkTCL Alerting(" << address << ", " << 0 << ")");
  int entityType = 0, entityId = 0;
  if (VkTCL::SDevice* device = call->GetDevice()) device->GetEntity(entityType, entityId);
  const int result = call->Alerting(&address, 0, entityId, VkTCL::EntityType(entityType));
  if (result == 0) return true;
  CONN_TRACE(Tools::TraceError, kName, " Error at Alerting: " << SH323BaseCall::ResultToString(result));
  CnnctionCleanup(VkTCL::ResultFailure);
  return false;
}

bool SH323Connection::OnRecvProgress(H323SignalPDU& pdu) {
  static const char* const kName = "SH323Connection::OnRecvProgress";
  if (!CheckReceivePrologue(kName, " Skip received H.225 Progress msg because base call or mutex not initialised."))
    return false;
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  SH323BaseCall* call = m_BaseCall;
  CONN_TRACE(Tools::TraceInfo, kName, " RECV H.225 Progress");
  auto* body = BodyOf<H225_Progress_UUIE>(pdu);
  if (body != nullptr && body->HasOptionalField(H225_Progress_UUIE::e_fastStart)) {
    CONN_TRACE(Tools::TraceInfo, kName, " Progress has fast start entries");
    HandleFastStartAcknowledge(body->fastStart);
  }
  ReadProgressIndicator(pdu, kName);
  unsigned cause = 0;
  if (pdu.GetQ931().GetCause(cause)) {
    SetQ931Cause(cause);
    CONN_TRACE(Tools::TraceInfo, kName, " Found Cause: '" << Q931::CauseToString(cause) << "' (" << cause << ")");
    VkTCL::CallResult result = VkTCL::ResultCallDisconnected;
    MapQ931Cause(cause, result);
    // The peer may still play its in-band announcement: a late disconnect.
    const int answer = call->Disconnect(result, true, 0);
    if (answer == 7) return true;
    if (answer != 0) {
      CONN_TRACE(Tools::TraceError, kName, " Error at Disconnect: " << SH323BaseCall::ResultToString(answer));
      return false;
    }
  } else {
    Q931::ProgressIndicator progress;
    if (pdu.GetQ931().GetProgressIndicator(progress) && progress.description == ProgressInbandAvailable) {
      if (!AnnounceInbandTones(kName, false)) return false;
    }
  }
  if (body != nullptr && body->HasOptionalField(H225_Progress_UUIE::e_h245Address))
    return StartCtrlChannel(body->h245Address);
  return true;
}

bool SH323Connection::OnRecvSigConnect(H323SignalPDU& pdu) {
  static const char* const kName = "SH323Connection::OnRecvSigConnect";
  if (!CheckReceivePrologue(kName, " Skip received H.225 Connect msg because base call or mutex not initialised."))
    return false;
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  SH323BaseCall* call = m_BaseCall;
  CONN_TRACE(Tools::TraceInfo, kName, " RECV H.225 Connect");
  ReadProgressIndicator(pdu, kName);
  m_DialNumberQueue.clear();
  m_bQueueDialDigits = false;
  m_bPeerAnswered = true;
  if (endpoint.GetServiceType() != SH323Endpoint::ServiceServer) {
    VelkH225NonStandardData data(SH323TraceModule());
    data.SetTraceId(GetCallReference());
    if (!HandleVkH225NonStandardData(pdu, data)) {
      CONN_TRACE(Tools::TraceError, kName, " Error in HandleVkH225NonStandardData!");
      return false;
    }
    VkTCL::SDevice* device = call->GetDevice();
    if (device == nullptr) {
      CONN_TRACE(Tools::TraceError, kName, " Cannot set fax type because no device available!");
      return false;
    }
    device->SetNSCallType(data.callType);
  }
  if (GetConnectionState() == ShuttingDownConnection) return false;
  if (GetConnectionState() != EstablishedConnection) SetConnectionState(HasExecutedSignalConnect);

  remoteDisplayName = pdu.GetQ931().GetDisplayName();
  VkTCL::SAddressParams own;
  call->GetOwnAddress(own);
  const std::wstring display = Tools::ToWideString(remoteDisplayName);
  if (!display.empty() && display != own.GetName()) {
    own.SetName(display);
    CONN_TRACE(Tools::TraceInfo, kName, " Connected Name: " << remoteDisplayName);
  }
  auto* body = BodyOf<H225_Connect_UUIE>(pdu);
  if (body != nullptr && body->HasOptionalField(H225_Connect_UUIE::e_connectedAddress) &&
      body->connectedAddress.GetSize() > 0)
    TakePresentedAlias(body->connectedAddress, body->HasOptionalField(H225_Connect_UUIE::e_presentationIndicator),
                       body->presentationIndicator, body->HasOptionalField(H225_Connect_UUIE::e_screeningIndicator),
                       body->screeningIndicator, own);
  call->SetOwnAddress(&own);

  if (body != nullptr && body->HasOptionalField(H225_Connect_UUIE::e_fastStart))
    HandleFastStartAcknowledge(body->fastStart);
  H245NegLogicalChannels* channels = GetLogicalChannels();
  CONN_TRACE(Tools::TraceInfo, kName,
             " connectionState: " << ToString(GetConnectionState()) << ", fastStartState: "
                                  << ToString(fastStartState.load()) << ", fastStartChannels: "
                                  << fastStartChannels.size()
                                  << ", logicalChannels: " << (channels != nullptr ? channels->GetSize() : 0));
  if (!OnOutgoingCall(pdu)) {
    ClearCall(NoAcceptTermination);
    return false;
  }
  if (signallingChannel != nullptr) signallingChannel->SetReadTimeout(2147483647);

  const bool hasH245Address = body != nullptr && body->HasOptionalField(H225_Connect_UUIE::e_h245Address);
  if (hasH245Address && !IsBadEarlyH245Cl(*body) && !StartCtrlChannel(body->h245Address) &&
      fastStartState != FastStartAcknowledged)
    return false;
  if (fastStartState != FastStartAcknowledged) {
    fastStartState = FastStartDisabled;
    for (H323Channel* channel : fastStartChannels) {
      if (channels == nullptr || !channels->RemoveChannel(*channel)) delete channel;
    }
    fastStartChannels.clear();
    call->UsesFastStart = false;
    if (hasH245Address) return StartCtrlChannel(body->h245Address);
    if (GetConnectionState() != EstablishedConnection && masterSlaveProcedure != nullptr &&
        masterSlaveProcedure->IsDetermined() && capabilityExchangeProcedure != nullptr &&
        capabilityExchangeProcedure->HasSentCapabilities() && capabilityExchangeProcedure->HasReceivedCapabilities()) {
      CONN_TRACE(Tools::TraceInfo, kName, " Starting logical channels ...");
      if (!OnCtrlChannelOpen()) return false;
      SetConnectionState(EstablishedConnection);
    }
    return true;
  }
  fastStartState = FastStartDisabled;
  SetConnectionState(EstablishedConnection);
  connectTime = Tools::STime();
  endpoint.OnConnectionEstab(*this, GetCallToken());
  return true;
}

bool SH323Connection::OnReceivedInformation(H323SignalPDU& pdu) {
  static const char* const kName = "SH323Connection::OnReceivedInformation";
  if (!CheckReceivePrologue(kName, " Skip received H.225 INFORMATION msg because base call or mutex not initialised."))
    return false;
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  CONN_TRACE(Tools::TraceInfo, kName, " RECV H.225 Information");
  if (GetConnectionState() == ShuttingDownConnection) {
    CONN_TRACE(Tools::TraceWarning, kName, " Connection shutdown - Ignoring received H.225 Information!");
    return true;
  }
  remoteDisplayName = pdu.GetQ931().GetDisplayName();
  VkTCL::SAddressParams address;
  std::string digits;
  unsigned plan = 0, type = 0;
  if (pdu.GetQ931().GetCalledPartyNumber(digits, &plan, &type)) {
    CONN_TRACE(Tools::TraceInfo, kName,
               " Called party number: " << digits << " (Type of number: " << type << ", numbering plan: " << plan
                                        << ")");
    endpoint.MapPartyNumberToAddress(address, digits, int(plan), int(type << 4), -1, -1);
  } else {
    digits = pdu.GetQ931().GetKeypad();
    if (digits.empty()) {
      CONN_TRACE(Tools::TraceWarning, kName, " Neither called party number nor keypad facility IE in H.225 Information!");
      CONN_TRACE(Tools::TraceWarning, kName, " Ignoring received H.225 Information.");
      return true;
    }
    CONN_TRACE(Tools::TraceInfo, kName, " Called party number in keypad facility: \"" << digits << "\"");
    if (digits.back() == '\0') {
      digits.pop_back();
      CONN_TRACE(Tools::TraceInfo, kName, " Removed null termination in keypad facility: \"" << digits << "\"");
    }
    address.SetAddress(Tools::ToWideString(digits));
  }
  if (!digits.empty() && H323EndPoint::IsDialableDigits(digits)) {
    CONN_TRACE(Tools::TraceInfo, kName, " SEND VkTCL Dial(" << digits << ")");
    const int result = m_BaseCall.load()->Dial(&address);
    if (result == 0) return true;
    CONN_TRACE(Tools::TraceError, kName, " Error at Dial! Error: " << SH323BaseCall::ResultToString(result));
    return false;
  }
  CONN_TRACE(Tools::TraceWarning, kName, " Called party number \"" << digits << "\" is not a E.164 number!");
  CONN_TRACE(Tools::TraceWarning, kName, " Not dialing this number!");
  return true;
}

bool SH323Connection::OnReceivedNotify(H323SignalPDU& pdu) {
  static const char* const kName = "SH323Connection::OnReceivedNotify";
  if (!CheckReceivePrologue(kName, " Skip received H.225 Notify msg because base call or mutex not initialised."))
    return false;
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  SH323BaseCall* call = m_BaseCall;
  CONN_TRACE(Tools::TraceInfo, kName, " RECV H.225 Notify");
  unsigned description = 0;
  if (!pdu.GetQ931().GetNotificationIndicator(description)) return true;
  CONN_TRACE(Tools::TraceInfo, kName, " Found notification indicator: " << Q931::NotificationToString(description));
  VkTCL::SDevice* device = call->GetDevice();
  VkTCL::SBaseInfoMessage* message = nullptr;
  const char* sentText = nullptr;
  const Tools::SIpAddress none(0u);
  switch (description) {
    case 120: case 121:
      message = new VkTCL::SMediaSwitchInfoMessage(device, L"", none, L"", none, description == 120 ? 0 : 1);
      sentText = " SEND VkTCL InfoMessage for early tones action";
      break;
    case 122: case 123: case 124:
      message = new VkTCL::SRecordingInfoMessage(device, L"", none, L"", none,
                                                 description == 123   ? VkTCL::SRecordingInfoMessage::RecordOn
                                                 : description == 122 ? VkTCL::SRecordingInfoMessage::RecordOff
                                                                      : VkTCL::SRecordingInfoMessage::RecordAbort);
      sentText = " SEND VkTCL InfoMessage for recording action";
      break;
    case 126: case 127:
      message = new VkTCL::SDTMFInfoMessage(device, L"", none, L"", none,
                                            description == 127 ? VkTCL::SDTMFInfoMessage::DetectionOn
                                                               : VkTCL::SDTMFInfoMessage::DetectionOff);
      sentText = " SEND VkTCL InfoMessage for DTMF action";
      break;
    default:
      return true;
  }
  Tools::SRef<VkTCL::SBaseInfoMessage> messageRef(message, VK_HERE);  // ours for the call
  const int result = call->InfoMessage(message);
  messageRef.Reset(VK_HERE);
  if (result != 0) {
    CONN_TRACE(Tools::TraceError, kName, " Error at InfoMessage: " << SH323BaseCall::ResultToString(result));
    return false;
  }
  CONN_TRACE(Tools::TraceInfo, kName, sentText);
  return true;
}

bool SH323Connection::OnRecvFacility(H323SignalPDU& pdu) {
  static const char* const kName = "SH323Connection::OnRecvFacility";
  if (!CheckReceivePrologue(kName, " Skip received H.225 Facility msg because base call or mutex not initialised."))
    return false;
  {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    CONN_TRACE(Tools::TraceInfo, kName, " RECV H.225 Facility");
    Tools::SByteArray facility;
    if (pdu.GetQ931().GetFacility(facility) && facility.GetSize() > 0) {
      const std::vector<unsigned char> octets(facility.GetPointer(), facility.GetPointer() + facility.GetSize());
      std::ostringstream dump;
      Tools::PrintHexDump(dump, octets);
      CONN_TRACE(Tools::TraceDebug, kName, " Found facility information element:\n" << dump.str());
      SH323BaseCall* call = m_BaseCall;
      if (call == nullptr) {
        CONN_TRACE(Tools::TraceError, kName, " Base call pointer is invalid!");
      } else {
        SAOC aoc(GetCallReference());
        std::wstring currency;
        int32_t amount = 0;
        double multiplier = 0.0;
        bool total = false;
        if (aoc.DecodeAOC(octets, currency, amount, multiplier, total)) {
          CONN_TRACE(Tools::TraceInfo, kName,
                     " SEND VkTCL ChargingInfo (" << Tools::ToNarrowString(currency) << ", " << amount << ", "
                                                  << multiplier << ")");
          const int result = call->ChargingInfo(currency, unsigned(amount), multiplier);
          if (result != 0 && result != 7)
            CONN_TRACE(Tools::TraceError, kName, " Error sending ChargingInfo: " << SH323BaseCall::ResultToString(result));
        }
      }
    }
  }
  return H323Connection::OnRecvFacility(pdu);
}

bool SH323Connection::OnRelComplete(H323SignalPDU& pdu) {
  static const char* const kName = "SH323Connection::OnRelComplete";
  if (!CheckReceivePrologue(kName, " Skip received H.225 ReleaseComp msg because base call or mutex not initialised."))
    return false;
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  SH323BaseCall* call = m_BaseCall;
  CONN_TRACE(Tools::TraceInfo, kName, " RECV H.225 Release Complete");
  if (m_bVkTCLDisconnectSent || m_bDisconnectFromVkTCL || m_bDelayedBlindTransfer) {
    CONN_TRACE(Tools::TraceDebug, kName, " Not sending VkTCL Disconnect.");
    return true;
  }
  VkTCL::CallResult result = VkTCL::ResultCallDisconnected;
  unsigned cause = 0;
  auto* body = BodyOf<H225_ReleaseComplete_UUIE>(pdu);
  if (pdu.GetQ931().GetCause(cause)) {
    CONN_TRACE(Tools::TraceInfo, kName, " Release Complete cause: '" << Q931::CauseToString(cause) << "' (" << cause << ")");
    MapQ931Cause(cause, result);
  } else if (body != nullptr && body->HasOptionalField(H225_ReleaseComplete_UUIE::e_reason)) {
    CONN_TRACE(Tools::TraceInfo, kName, " Release Complete reason: " << body->reason.GetTagName());
    MapRelCompleteReason(body->reason, result);
  } else if (call->IsRelCompWorkaround) {
    // A peer that releases without cause and reason could not be reached.
    result = VkTCL::ResultUnreachable;
  }
  m_bVkTCLDisconnectSent = true;
  CONN_TRACE(Tools::TraceInfo, kName, " SEND VkTCL Disconnect(" << VkTCL::CallResultName(result) << ")");
  const int answer = call->Disconnect(result, false, 0);
  call->Detach();  // the leg lets the connection and its peer go
  if (answer == 0 || answer == 7) return true;
  CONN_TRACE(Tools::TraceError, kName, " Error at Disconnect: " << SH323BaseCall::ResultToString(answer));
  return false;
}
