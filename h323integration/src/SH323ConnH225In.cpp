// The Setup of an incoming H.323 call: the first answer (Setup Acknowledge or Call Proceeding), the
// caller's fast-start proposals, the calling device found through its admission at our gatekeeper
// server (server) or the foreign gatekeeper's admission (gateway, link manager), the leg announced to
// the control layer with its parties and media, and the dialled number.
#include "VkTCL/BaseCall.h"
#include "VkTCL/Device.h"
#include "VkTCL/Gatekeeper.h"
#include "asn/H225.h"
#include "asn/H245.h"
#include "asn/PerStream.h"
#include "config/CDSManager.h"
#include "h323/H245NegLogicalChannel.h"
#include "h323/H323Capability.h"
#include "h323/H323Channel.h"
#include "h323/H323FastStart.h"
#include "h323/H323Codec.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Gatekeeper.h"
#include "h323/H323Module.h"
#include "h323/H323Transport.h"
#include "h323/H323TransportAddr.h"
#include "h323/VelkH225NonStandardData.h"
#include "h323integration/SH323BaseCall.h"
#include "h323integration/SH323Connection.h"
#include "h323integration/SH323GkServer.h"
#include "h323integration/SH323PeerQuirks.h"
#include "SH323ConnText.h"
#include "SH323ConnTrace.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/TraceUtil.h"

#include <exception>
#include <iomanip>
#include <iterator>
#include <memory>
#include <sstream>

namespace {

// Q.931 causes of the calls refused here.
constexpr unsigned Cause_NoChannelAvailable = 34;
// Goes out with the reason gatewayResources, both when the endpoint takes no new calls and when
// the admission is refused. In the table of MapQ931Cause the same value leads to
// ResultNetworkCongestion.
constexpr unsigned Cause_SwitchingEquipmentCongestion = 42;

// Writes two digits per octet, for example 0a and ff as "0aff". The cast is needed because an
// unsigned char would be printed as a character, and setw is repeated because it holds for one
// output only.
std::string Hex(const std::vector<unsigned char>& octets) {
  std::ostringstream out;
  out << std::hex << std::setfill('0');
  for (unsigned char octet : octets) out << std::setw(2) << unsigned(octet);
  return out.str();
}

std::string IpText(const Tools::SIpAddress& address) { return address.GetAddress().AsString(); }
std::string IpPortText(const Tools::SIpAddress& address) {
  return address.AddressAsString() + ":" + std::to_string(address.GetPort());
}

std::string ListText(const VkTCL::SMediaChannelInfoList& list) {
  std::ostringstream out;
  VkTCL::WriteMCIList(out, list);
  return out.str();
}

const char* YesNo(bool flag) { return flag ? "YES" : "no"; }

// The first alias of the list that is not an h323-ID, or null.
const H225_AliasAddress* FirstNumberAlias(const H225_ArrayOf_AliasAddress& aliases) {
  // Takes the first alias in list order whose tag is not h323-ID. With an h323-ID in front and
  // dialled digits behind it, the digits are returned. The pointer refers into the list, so it is
  // valid as long as the Setup is.
  for (size_t i = 0; i < aliases.GetSize(); ++i) {
    const auto& alias = static_cast<const H225_AliasAddress&>(aliases[i]);
    if (alias.GetTag() != H225_AliasAddress::e_h323_ID) return &alias;
  }
  return nullptr;
}

}  // namespace

// Lines written before the leg exists carry the side letter in their text.
#define SETUP_TRACE(level, message) VK_TRACE((level), SH323TraceModule(), this, GetCallReference(), kName, message)

// ---- Where the caller is looked up ---------------------------------------------------------------------

VkTCL::SGatekeeper* SH323Connection::GetGatekeeperCore() const {
  // Our own gatekeeper server's core goes before the process-wide one. The result can be null, and
  // both callers below check for it.
  if (SH323GkServer* server = endpoint.GetGkServer()) return server->GetGatekeeperCore();
  return VkTCL::ProcessGatekeeper();
}

bool SH323Connection::HasGkServer() const { return endpoint.GetGkServer() != nullptr; }

// Without a server the result is the empty string, the same answer that IdentifyCaller treats as a
// caller it cannot resolve.
std::string SH323Connection::FindAliasByCallId(const std::vector<unsigned char>& identifier,
                                               const std::vector<std::string>& numbers,
                                               const Tools::SIpAddress& source) {
  SH323GkServer* server = endpoint.GetGkServer();
  return server != nullptr ? server->FindAliasByCallId(identifier, numbers, &source) : std::string();
}

bool SH323Connection::FindDDiscEPByH323Alias(const std::string& alias, const Tools::SIpAddress& source) {
  SH323GkServer* server = endpoint.GetGkServer();
  return server != nullptr && server->FindDDiscEPByH323Alias(alias, source);
}

// Throws when there is no configuration store. CheckFaxUser catches this and carries on with fax
// type 0, the value that also stands for a user without an entry in that field.
int SH323Connection::ReadUserFaxType(int userId) {
  CDS::SCDSManager* store = CDS::GetCDSManager();
  if (store == nullptr) throw std::runtime_error("no configuration store");
  const SConfigStore::STarvoServer::CMUserEntry user = store->GetUsrID(userId, false);
  return user.get_IsFaxTypeNull() ? 0 : user.get_FaxType();
}

// Takes over the devices' references: gives back all but the chosen one's, which goes to the caller.
VkTCL::SDevice* SH323Connection::PickCallingDevice(const std::vector<VkTCL::SDevice*>& devices,
                                                   const Tools::SIpAddress& source, const std::string& alias,
                                                   bool anyAddress) {
  // SETUP_TRACE picks up a local kName, so each method using it must define one. The helpers of
  // the Setup use the handler's name, which keeps their lines together in the trace.
  static const char* const kName = "SH323Connection::OnRecvSigSetup";
  VkTCL::SDevice* chosen = nullptr;
  for (VkTCL::SDevice* device : devices) {
    const Tools::SIpAddress& registered = device->GetIPAddress();
    bool match;
    // Several devices under one alias can be told apart only by address and port together. With a
    // single device the address is enough, and even that is waived when anyAddress is set. The
    // size is that of the whole input, so it does not shrink as devices are rejected.
    if (devices.size() > 1) {
      match = registered.GetAddress() == source.GetAddress() && registered.GetPort() == source.GetPort();
      if (match)
        SETUP_TRACE(Tools::TraceInfo, "A Found matching device for H.323 client (" << IpPortText(registered) << ") with alias \""
                                                                                   << alias << "\" at gatekeeper.");
      else
        SETUP_TRACE(Tools::TraceInfo, "A Found wrong device with different IP and/or port for H.323 client ("
                                          << IpText(source) << ") with alias \"" << alias << "\" at gatekeeper.");
    } else {
      // A caller that registered from another address is known by its alias alone.
      match = registered.GetAddress() == source.GetAddress() || anyAddress;
      if (!match)
        SETUP_TRACE(Tools::TraceInfo, "A Found wrong device with different IP for H.323 client ("
                                          << IpText(source) << ") with alias \"" << alias << "\" at gatekeeper.");
    }
    // A rejected device's reference is given back here, because the caller detached it and no
    // longer tracks it.
    if (!match) {
      device->DecRef(__FILE__, __LINE__);
      continue;
    }
    // If a second device matches as well, the later one wins and the earlier one's reference is
    // given back, so exactly one reference leaves the method.
    if (chosen != nullptr) chosen->DecRef(__FILE__, __LINE__);
    chosen = device;
  }
  // Null when nothing matched, also for an empty list; by then all references have been given
  // back.
  return chosen;
}

// ---- The Setup ------------------------------------------------------------------------------------------

void SH323Connection::ReleaseAtOnce(unsigned reasonTag, unsigned cause, const char* reasonText) {
  // Refuses a call before a leg exists, so the control layer hears nothing of it. The reason goes
  // into the H.225 part and the cause into the Q.931 part of the same message; reasonText is for
  // the trace alone.
  static const char* const kName = "SH323Connection::OnRecvSigSetup";
  H225_ReleaseCompleteReason reason(SAsnChoice::NoIndex, AsnUniversal);
  reason.SetTag(reasonTag, AsnDefaultTagClass);
  H323SignalPDU release;
  release.BuildReleaseComplete(*this, reason, cause);
  SETUP_TRACE(Tools::TraceInfo, " SEND H.225 ReleaseComplete callReference reason=" << reasonText);
  WriteSignalPDU(release);
  // The call is released: clearing the connection sends no second Release Complete.
  m_bCleared = true;
  // Gives up the place at the door now, without waiting for the connection to be destroyed.
  admission.Done();
}

// Works in a fixed order: refuse what can be refused cheaply, send the first answer, read the
// fast-start proposals, find the caller, create and announce the leg, then hand over parties,
// media and number. False means that the call is not taken. The early refusals return without
// CnnctionCleanup, while every failure after the admission runs it, in this method or, for a
// foreign call, in AdmitForeignCall.
bool SH323Connection::OnRecvSigSetup(H323SignalPDU& pdu) {
  static const char* const kName = "SH323Connection::OnRecvSigSetup";
  // The body is a choice, so the cast yields null when the message holds another alternative or
  // none at all.
  auto* setup = dynamic_cast<H225_Setup_UUIE*>(pdu.h323_uu_pdu.h323_message_body.GetObjectPtr());
  if (setup == nullptr) {
    SETUP_TRACE(Tools::TraceError, "A Setup without Setup-UUIE -> reject call!");
    return false;
  }
  const bool onServer = endpoint.GetServiceType() == SH323Endpoint::ServiceServer;
  const Q931& q931 = pdu.GetQ931();

  // The call's identity; everything we send carries the destination side's call reference flag.
  SETUP_TRACE(Tools::TraceInfo, "A RECV H.225 Setup");
  SetIncomingCall(true);
  // The call identifier is optional. IdentifyCaller falls back to the conference identifier, which
  // is why both are stored this early.
  if (setup->HasOptionalField(H225_Setup_UUIE::e_callIdentifier))
    SetCallIdentifier(setup->callIdentifier.guid.GetValue());
  SetConferenceIdentifier(setup->conferenceID.GetValue());

  // Calls we do not take at all: no leg, nothing to clean up.
  if (setup->conferenceGoal.GetTag() == H225_Setup_UUIE_conferenceGoal::e_callIndependentSupplementaryService) {
    SETUP_TRACE(Tools::TraceInfo,
                "A Rejecting received Setup including 'conferenceGoal = callIndependentSupplementaryService'");
    return false;
  }
  // Tested before the admission, so a call beyond the limit takes no place at the door. Without a
  // gatekeeper core there is no limit to test.
  if (VkTCL::SGatekeeper* core = GetGatekeeperCore(); core != nullptr && core->CallLimitExceeded()) {
    SETUP_TRACE(Tools::TraceInfo, "CallLimitExceeded - reject call");
    ReleaseAtOnce(H225_ReleaseCompleteReason::e_adaptiveBusy, Cause_NoChannelAvailable, "busy");
    return false;
  }
  // The endpoint's own verdict also comes before the admission; why is filled for the trace.
  if (std::string why; !endpoint.TakesNewCalls(why)) {
    SETUP_TRACE(Tools::TraceWarning, "Server overloaded (" << why << ") - reject call");
    ReleaseAtOnce(H225_ReleaseCompleteReason::e_gatewayResources, Cause_SwitchingEquipmentCongestion, "congestion");
    return false;
  }
  // A call admitted by our gatekeeper ahead of its Setup takes the place kept for it; any other is
  // judged at the door (it must not take a place kept for another). The place is the calling host's,
  // which holds no more than its share of the door.
  const Tools::SAdmission::SKey caller =
      GetSignallingChannel() != nullptr ? Tools::SAdmission::HostKey(GetSignallingChannel()->GetRemoteIp().Get())
                                        : Tools::SAdmission::kNoKey;
  // The place is assigned to the member, so it outlives this handler and stays taken for the call.
  // The condition then tests the member: an empty one means refused, with the ground in overload.
  if (std::string overload;
      !(admission = Tools::SAdmission::AdmitNewCall(overload, endpoint.SetupAdmittedAhead(*setup), caller))) {
    SETUP_TRACE(Tools::TraceInfo, "Server overloaded (" << overload << ") - reject call");
    ReleaseAtOnce(H225_ReleaseCompleteReason::e_gatewayResources, Cause_SwitchingEquipmentCongestion, "congestion");
    return false;
  }

  // The first answer, and the callers we work around.
  bool relCompWorkaround = false;
  // Both workaround flags can become true only on the overlap path of the server below; for any
  // other Setup they stay false.
  bool innovaphoneIP21 = false;
  // Three things must hold: the caller includes the field, its value is true, and no Sending
  // Complete element is present. That element says that the number is already whole, so it
  // overrules the offer to send more digits.
  const bool overlap = setup->HasOptionalField(H225_Setup_UUIE::e_canOverlapSend) && setup->canOverlapSend.GetValue() &&
                       !q931.HasIE(Q931::SendingCompleteIE);
  if (overlap) {
    // The answers are made on the heap: the signalling thread waits for the call's length above this
    // frame, and the stack pages a set-up touched stay resident all that time.
    const auto ack = std::make_unique<H323SignalPDU>();
    ack->BuildSetupAcknowledge(GetCallReference());
    SETUP_TRACE(Tools::TraceInfo, "A SEND H.225 Setup Acknowledge");
    // The admission is held by now, so a failed write goes through CnnctionCleanup and not through
    // a bare return.
    if (!WriteSignalPDU(*ack)) {
      CnnctionCleanup(VkTCL::ResultFailure);
      return false;
    }
    // Read again by DialSetupNumber: it marks the number as incomplete, or lets the Dial wait when
    // there is no number yet.
    m_bOverlapSending = true;
    if (onServer && setup->sourceInfo.HasOptionalField(H225_EndpointType::e_vendor)) {
      const H225_VendorIdentifier& vendor = setup->sourceInfo.vendor;
      // The vendor field is optional and was checked above. Each known vendor switches on one
      // behaviour for this connection; an unknown one leaves all flags as they are.
      switch (SH323PeerQuirks::FindVendor(vendor)) {
        case SH323PeerQuirks::Vendor::Innovaphone:
          // Has a second use in IdentifyCaller: only with this flag is the caller looked up for
          // delayed disconnect.
          m_bPreventUIIForwarding = true;
          SETUP_TRACE(Tools::TraceInfo,
                      "A Setup from innovaphone -> prevent forwarding UII messages until Connect is received!");
          if (vendor.HasOptionalField(H225_VendorIdentifier::e_productId) &&
              SH323PeerQuirks::IsInnovaphoneIP21(vendor.productId.GetValue())) {
            innovaphoneIP21 = true;
            SETUP_TRACE(Tools::TraceInfo, "A Setup from innovaphone IP21");
          }
          break;
        case SH323PeerQuirks::Vendor::TESystemsXCAPI:
          m_bPreventLateDisconnect = true;
          SETUP_TRACE(Tools::TraceInfo, "A Setup from TE-Systems XCAPI -> prevent late disconnect!");
          break;
        case SH323PeerQuirks::Vendor::AscomIPBS1:
          // Later passed to PickCallingDevice as anyAddress, so a single device is accepted on its
          // alias even if its address differs, and copied to the leg, where DialSetupNumber reads
          // it.
          relCompWorkaround = true;
          SETUP_TRACE(Tools::TraceInfo, "A Setup from Ascom IPBS1 -> use delayed disconnect!");
          break;
        case SH323PeerQuirks::Vendor::Unknown:
          break;
      }
    }
  } else if (!onServer && !m_bCallProceedingSent) {
    // Sent by gateway and link manager for a Setup without overlap sending. The server sends no
    // first answer at this point.
    const auto proceeding = std::make_unique<H323SignalPDU>();
    proceeding->BuildCallProceeding(*this, GetCallReference(), GetCallIdentifier());
    SETUP_TRACE(Tools::TraceInfo, "A SEND H.225 Call Proceeding");
    if (!WriteSignalPDU(*proceeding)) {
      CnnctionCleanup(VkTCL::ResultFailure);
      return false;
    }
    // Set only after a successful write; the condition above reads it so that the message goes out
    // once.
    m_bCallProceedingSent = true;
  }

  // The caller's fast-start proposals.
  const bool hasFastStart = setup->HasOptionalField(H225_Setup_UUIE::e_fastStart);
  if (hasFastStart && endpoint.UseFastStart())
    SETUP_TRACE(Tools::TraceInfo, "A Setup has fast start entries");
  else if (hasFastStart)
    SETUP_TRACE(Tools::TraceInfo, "A Setup has fast start entries but fast start is disabled!");
  else
    SETUP_TRACE(Tools::TraceInfo, "A Setup has no fast start entries");
  // A caller that IsBadFastStrtCl picks out keeps its proposals unread and goes on as slow start.
  // A false from TakeSetupFastStart means undecodable proposals, not merely unacceptable ones, and
  // ends the call.
  if (hasFastStart && endpoint.UseFastStart() && !IsBadFastStrtCl(setup->sourceInfo) &&
      !TakeSetupFastStart(setup->fastStart)) {
    CnnctionCleanup(VkTCL::ResultFailure);
    return false;
  }

  // Where the caller calls from.
  Tools::SIpAddress source(Tools::SInAddr(0, 0, 0, 0), 0);
  bool sourceTaken = false;
  if (!setup->HasOptionalField(H225_Setup_UUIE::e_sourceCallSignalAddress)) {
    SETUP_TRACE(Tools::TraceInfo, "A Setup has no sourceCallSignalAddress!");
  } else if (setup->sourceCallSignalAddress.GetTag() != H225_TransportAddress::e_ipAddress) {
    SETUP_TRACE(Tools::TraceWarning,
                "A No IP Address parameter in TransportAddress structureof sourceCallSignalAddress in Setup!");
  } else {
    Tools::SInAddr ip(0, 0, 0, 0);
    unsigned short port = 0;
    // An address that is present but not set counts as absent, so the fallback to the signalling
    // channel below still applies.
    if (H323TransportAddr(setup->sourceCallSignalAddress).GetIpAndPort(ip, port) && ip.IsSet()) {
      source = Tools::SIpAddress(ip, port);
      sourceTaken = true;
      SETUP_TRACE(Tools::TraceInfo, "A Found sourceCallSignalAddress in Setup: " << IpPortText(source));
    }
  }
  // The channel's remote address is taken with port 0, as its port says nothing about where the
  // caller listens. IdentifyCaller and AdmitForeignCall both work with this source.
  if (!sourceTaken && GetSignallingChannel() != nullptr)
    source = Tools::SIpAddress(GetSignallingChannel()->GetRemoteIp(), 0);

  // Our own non-standard data, the caller's display.
  VelkH225NonStandardData nonStandard(SH323TraceModule());
  if (!HandleVkH225NonStandardData(pdu, nonStandard)) {
    SETUP_TRACE(Tools::TraceError, "A Error in HandleVkH225NonStandardData!");
    CnnctionCleanup(VkTCL::ResultFailure);
    return false;
  }
  remoteDisplayName = q931.GetDisplayName();

  // Who calls.
  VkTCL::SDevice* device = nullptr;
  // Stays false for gateway and link manager; only IdentifyCaller can set it.
  bool delayedDisconnect = false;
  if (onServer) {
    if (!IdentifyCaller(*setup, source, relCompWorkaround, device, delayedDisconnect)) {
      CnnctionCleanup(VkTCL::ResultFailure);
      return false;
    }
  } else if (!AdmitForeignCall(*setup, source)) {
    // No cleanup here: AdmitForeignCall has already done it before returning false. The device
    // stays null on this path, so the leg is created without one.
    return false;
  }
  // Ours goes when the handler ends; the leg takes its own.
  auto deviceReference = Tools::SRef<VkTCL::SDevice>::Adopt(device, VK_HERE);

  // The leg, announced before its parties, media and number.
  auto* created = new SH323BaseCall(device, int(GetCallReference()));
  SETUP_TRACE(Tools::TraceInfo, "A Created new SH323BaseCall (" << static_cast<void*>(created) << ").");
  created->IsIncoming = true;
  created->SetConnection(this);
  // The connection has to know the leg before IncomingCall, since that call and the steps after it
  // reach the leg through GetBaseCall.
  SetBaseCall(created);
  // GetBaseCall hands out a reference, which is adopted here and given back when the handler ends.
  // It keeps the leg alive through the steps below even if the connection lets go of it meanwhile.
  auto call = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
  // Both flags must be on the leg before it is announced; AnnounceCallingParty and DialSetupNumber
  // read them later.
  created->IsDelayedDisconnect = delayedDisconnect;
  created->IsRelCompWorkaround = relCompWorkaround;
  CONN_TRACE(Tools::TraceInfo, kName,
             " SEND VkTCL IncomingCall(" << static_cast<void*>(created) << ") IsDelayedDisconnect="
                                         << YesNo(delayedDisconnect) << ", IsRelCompWorkaround=" << YesNo(relCompWorkaround));
  // The qualified name selects the base class's version directly and bypasses any override in the
  // endpoint. Zero means success.
  if (const int result = endpoint.VkTCL::SBaseEndpoint::IncomingCall(created); result != 0) {
    CONN_TRACE(Tools::TraceError, kName, " Error at IncomingCall! Error: " << SH323BaseCall::ResultToString(unsigned(result)));
    CnnctionCleanup(VkTCL::ResultFailure);
    return false;
  }

  // Parties, fax user, media, number.
  if (!AnnounceCallingParty(*setup, q931, *call) || (onServer && !CheckFaxUser(*call)) ||
      !AnnounceSetupMedia(*setup, onServer, innovaphoneIP21, *call) ||
      !DialSetupNumber(*setup, q931, *call)) {
    // The four steps run left to right and the first false skips the rest. CheckFaxUser has to
    // come before the media step, because it may turn fast start off and sets the T.38 switch flag
    // that AnnounceSetupMedia reads. It is left out unless we are the server, as other legs have
    // no device.
    CnnctionCleanup(VkTCL::ResultFailure);
    return false;
  }

  // Where the call stands.
  CONN_TRACE(Tools::TraceInfo, kName,
             " connectionState: " << ToString(GetConnectionState()) << ", fastStartState: " << ToString(GetFastStartState())
                                  << ", fastStartChannels: " << fastStartChannels.size() << ", logicalChannels: "
                                  << (GetLogicalChannels() != nullptr ? GetLogicalChannels()->GetSize() : 0)
                                  << ", h245Tunneling: " << int(IsH245Tunnelling()));
  if (fastStartChannels.empty()) CONN_TRACE(Tools::TraceInfo, kName, " No active fast start channels!");
  return true;
}

// Turns the proposals into channels in fastStartChannels. Finding none acceptable is no failure:
// the state stays as it was, the result is true and AnnounceSetupMedia takes the slow-start way.
bool SH323Connection::TakeSetupFastStart(const H225_ArrayOf_SAsnOctetString& fastStart) {
  static const char* const kName = "SH323Connection::OnRecvSigSetup";
  remoteCapabilities.RemoveAll();
  H245NegLogicalChannels* channels = GetLogicalChannels();
  // The lambda returns nothing, so it cannot end the run; a proposal that is not taken is just
  // left out of the list.
  const bool decoded = ForEachFastStartProposal(fastStart, [&](const H245_OpenLogicalChannel& open) {
    if (Tools::TraceTest(Tools::TraceInfo2, SH323TraceModule()))
      SETUP_TRACE(Tools::TraceInfo2, "A Fast start open:" << Tools::TraceNewLine << open);
    unsigned cause = 0;
    H323Channel* channel = CreateLogicChan(open, cause);
    if (channel == nullptr) {
      // The reject causes of an opening (H.245 OpenLogicalChannelReject) that CreateLogicChan gives.
      static const char* const kCauses[] = {"unspecified", "unsuitable reverse parameters", "data type not supported",
                                            "data type not available (no media session)", "unknown data type", "", "",
                                            "insufficient bandwidth", "", "invalid session"};
      // In fast start, a proposal with reverse parameters is for a channel from us to the caller,
      // and its codec is described there; the forward part describes the caller's own channel.
      const auto& dataType = open.HasOptionalField(H245_OpenLogicalChannel::e_reverseLogicalChannelParameters)
                                 ? open.reverseLogicalChannelParameters.dataType
                                 : open.forwardLogicalChannelParameters.dataType;
      // The bound covers causes 0 to 9: cause 2 is traced as "data type not supported", cause 10
      // or above as "other".
      SETUP_TRACE(Tools::TraceInfo, "A Not taking fast start proposal " << open.forwardLogicalChannelNumber.GetValue()
                                        << " (" << dataType.GetTagName() << "): "
                                        << (cause < std::size(kCauses) ? kCauses[cause] : "other") << " (cause "
                                        << cause << ")");
      return;
    }
    // We transmit on this channel, so it needs a number of our own choosing. A receiving channel
    // is left with the number it has.
    if (channel->GetDirection() == H323Channel::IsTransmitter && channels != nullptr)
      channel->SetNumber(channels->GetNextChannelNumber());
    SETUP_TRACE(Tools::TraceInfo, "A Adding channel " << channel->GetNumber() << ", " << channel->GetCapability()
                                                      << " to fast start channel list!");
    fastStartChannels.push_back(channel);
  });
  // Only a decoding error ends the call. Channels from proposals decoded before it are still in
  // the list when the caller cleans up.
  if (!decoded) {
    VK_TRACE(Tools::TraceFatal, H323TraceH225(), this, GetCallReference(), kName,
             "() ### Exception in ASN decode of Setup fast start entries thrown! ###");
    return false;
  }
  if (fastStartChannels.empty()) {
    SETUP_TRACE(Tools::TraceInfo, "A Cannot accept fast start channels.");
  } else {
    SETUP_TRACE(Tools::TraceInfo, "A Accepted " << fastStartChannels.size() << " fast start channels.");
    // This state is what later steers CheckFaxUser and AnnounceSetupMedia, so it is set only when
    // at least one channel was accepted.
    fastStartState = FastStartResponse;
  }
  return true;
}

bool SH323Connection::IdentifyCaller(const H225_Setup_UUIE& setup, const Tools::SIpAddress& source,
                                     bool relCompWorkaround, VkTCL::SDevice*& device, bool& delayedDisconnect) {
  static const char* const kName = "SH323Connection::OnRecvSigSetup";
  std::vector<unsigned char> identifier = GetCallIdentifier();
  // The conference identifier stands in when the call identifier is missing or the endpoint is set
  // not to use it. If both are empty, there is no key left to find the admission by.
  if (identifier.empty() || !H323Connection::GetEndPoint().useCallIdentifier) identifier = GetConferenceIdentifier();
  if (identifier.empty()) {
    SETUP_TRACE(Tools::TraceError, "A Cannot find neither call identifier nor conference identifier and therefore "
                                   "cannot resolve client at gatekeeper -> cleanup call!");
    return false;
  }
  if (!HasGkServer()) {
    SETUP_TRACE(Tools::TraceError,
                "A No valid H.323 Gatekeeper server -> cannot resolve client at gatekeeper -> cleanup call!");
    return false;
  }
  std::vector<std::string> numbers;
  if (setup.HasOptionalField(H225_Setup_UUIE::e_sourceAddress))
    for (size_t i = 0; i < setup.sourceAddress.GetSize(); ++i) {
      const auto& alias = static_cast<const H225_AliasAddress&>(setup.sourceAddress[i]);
      // Only dialled digits are collected as numbers for the lookup; an h323-ID of the caller is
      // passed over.
      if (alias.GetTag() != H225_AliasAddress::e_dialedDigits) continue;
      numbers.push_back(H323GetAliasAddressString(alias));
      SETUP_TRACE(Tools::TraceInfo3, "A Found E.164 sourceAddress alias: '" << numbers.back() << "'");
    }
  if (!setup.HasOptionalField(H225_Setup_UUIE::e_sourceAddress) || setup.sourceAddress.GetSize() == 0)
    SETUP_TRACE(Tools::TraceInfo, "A No sourceAddress found in Setup!");
  const std::string ip = IpText(source);
  // The alias comes from the admission that the caller made at our gatekeeper before the Setup.
  // Without it the device cannot be resolved, so an empty answer refuses the call.
  const std::string alias = FindAliasByCallId(identifier, numbers, source);
  if (alias.empty()) {
    SETUP_TRACE(Tools::TraceWarning, "A Cannot find H.323 alias for identifier '"
                                         << Hex(identifier) << "' in Setup of remote H.323 client " << ip
                                         << " and therefore cannot resolve client at gatekeeper -> cleanup call!");
    return false;
  }
  // The lookup is made only for callers whose vendor set the flag; for others delayedDisconnect
  // keeps the false it came in with.
  if (m_bPreventUIIForwarding) delayedDisconnect = FindDDiscEPByH323Alias(alias, source);

  SETUP_TRACE(Tools::TraceInfo,
              "A Trying to resolve calling H.323 Client (" << ip << ") with alias \"" << alias << "\" at gatekeeper...");
  VkTCL::SGatekeeper* core = GetGatekeeperCore();
  VkTCL::SDeviceSet resolved;
  const int result =
      core != nullptr ? core->ResolveH323Alias(Tools::ToWideString(alias), &resolved, 0) : int(VkTCL::TclFailed);
  std::vector<Tools::SRef<VkTCL::SDevice>> held;  // the resolution's references
  for (VkTCL::SDevice* found : resolved) held.push_back(Tools::SRef<VkTCL::SDevice>::Adopt(found, VK_HERE));
  // A missing core ends here too: its result is TclFailed and the set stays empty. An empty set is
  // refused even if the call itself reported success.
  if (result != 0 || resolved.empty()) {
    std::ostringstream name;
    VkTCL::WriteResolveResult(name, result);
    SETUP_TRACE(Tools::TraceError, "A Cannot resolve H.323 client (" << ip << ") with alias \"" << alias
                                                                     << "\" at gatekeeper! Error: " << name.str()
                                                                     << ", #devices: " << resolved.size());
    held.clear();
    H225_ReleaseCompleteReason reason(SAsnChoice::NoIndex, AsnUniversal);
    // Stored on the connection before the false is returned, so the reason is in place when the
    // caller runs CnnctionCleanup.
    reason.SetTag(H225_ReleaseCompleteReason::e_noPermission, AsnDefaultTagClass);
    SetReleaseCompleteReason(reason);
    return false;
  }
  std::vector<VkTCL::SDevice*> kept;
  // Only device types that can be the origin of an H.323 call are kept. Detach moves the reference
  // out of held, so the clear below gives back the others' references alone.
  for (Tools::SRef<VkTCL::SDevice>& found : held) {
    const int type = found->GetDeviceType();
    if (type == VkTCL::DeviceType::H323Client || type == VkTCL::DeviceType::Gateway ||
        type == VkTCL::DeviceType::Link || type == VkTCL::DeviceType::RemoteLink)
      kept.push_back(found.Detach());
  }
  held.clear();
  SETUP_TRACE(Tools::TraceInfo,
              "A Found " << kept.size() << " device(s) with alias \"" << alias << "\" using H.323 at gatekeeper.");
  // Takes over the references in kept and returns at most one, which passes through the device
  // parameter to OnRecvSigSetup and is adopted there.
  device = PickCallingDevice(kept, source, alias, relCompWorkaround);
  if (device == nullptr) {
    SETUP_TRACE(Tools::TraceError, "A Cannot get H.323 device!");
    return false;
  }
  SETUP_TRACE(Tools::TraceInfo,
              "A Calling H.323 client (" << ip << ") with alias \"" << alias << "\" accepted by gatekeeper.");
  return true;
}

// For gateway and link manager: notes the destination alias, then asks the foreign gatekeeper. On
// refusal it cleans up and clears the call itself, so the caller must only return.
bool SH323Connection::AdmitForeignCall(const H225_Setup_UUIE& setup, const Tools::SIpAddress& source) {
  static const char* const kName = "SH323Connection::OnRecvSigSetup";
  const bool link = endpoint.GetServiceType() == SH323Endpoint::ServiceLinkManager;
  SETUP_TRACE(Tools::TraceInfo,
              "A Incoming H.323 call from IP (" << IpText(source) << ") at " << (link ? "link..." : "gateway..."));
  if (setup.HasOptionalField(H225_Setup_UUIE::e_destinationAddress)) {
    for (size_t i = 0; i < setup.destinationAddress.GetSize(); ++i) {
      const auto& alias = static_cast<const H225_AliasAddress&>(setup.destinationAddress[i]);
      // The loop does not stop at a match, so with several h323-IDs the last one is kept.
      if (alias.GetTag() != H225_AliasAddress::e_h323_ID) continue;
      m_DestAlias = H323GetAliasAddressString(alias);
      SETUP_TRACE(Tools::TraceInfo, "A Found H.323 alias as destination address (h323-ID) in Setup: " << m_DestAlias);
    }
    // Second choice, for the link manager only: dialled digits are used if no h323-ID was found.
    // The loop condition tests m_DestAlias, so it ends as soon as one is filled.
    for (size_t i = 0; link && m_DestAlias.empty() && i < setup.destinationAddress.GetSize(); ++i) {
      const auto& alias = static_cast<const H225_AliasAddress&>(setup.destinationAddress[i]);
      if (alias.GetTag() != H225_AliasAddress::e_dialedDigits) continue;
      m_DestAlias = H323GetAliasAddressString(alias);
      SETUP_TRACE(Tools::TraceInfo, " A Found H.323 alias as destination address (e164) in Setup: " << m_DestAlias);
    }
  }
  auto gatekeeper = Tools::SRef<H323Gatekeeper>::Adopt(H323Connection::GetEndPoint().GetGatekeeper(), VK_HERE);
  // Without a gatekeeper there is no one to ask, and the call goes on.
  if (!gatekeeper) return true;
  const bool admitted = gatekeeper->AdmissionRequest(*this);
  if (!admitted) {
    CnnctionCleanup(VkTCL::ResultFailure);
    ClearCall(GatekeeperForcedTermination);
  }
  return admitted;
}

// Fills in the caller's number and name, and the redirecting party if there is one. The aliases of
// the Setup go first and the Q.931 element is the fallback. It has no failing path: a caller
// without a number is announced with an empty address.
bool SH323Connection::AnnounceCallingParty(const H225_Setup_UUIE& setup, const Q931& q931, SH323BaseCall& call) {
  static const char* const kName = "SH323Connection::OnRecvSigSetup";
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VkTCL::SAddressParams calling;
  // The optional indicators are passed together with flags for their presence, because a field
  // that is absent holds no value from the caller.
  TakePresentedAlias(setup.sourceAddress, setup.HasOptionalField(H225_Setup_UUIE::e_presentationIndicator),
                     setup.presentationIndicator, setup.HasOptionalField(H225_Setup_UUIE::e_screeningIndicator),
                     setup.screeningIndicator, calling);
  std::string digits;
  unsigned plan = 0, type = 0, presentation = 0, screening = 0;
  if (calling.IsEmpty() && q931.GetCallingPartyNumber(digits, &plan, &type, &presentation, &screening)) {
    CONN_TRACE(Tools::TraceInfo, kName,
               " Calling party numberIE: " << digits << " (Type of number: " << type << ", numbering plan: " << plan
                                           << ", presentation: " << presentation << ")");
    // The shifts put the values back where Q.931 has them in the octet: type of number 2 becomes
    // 32, presentation 1 becomes 32 as well. Plan and screening sit in the lowest bits and need no
    // shift.
    endpoint.MapPartyNumberToAddress(calling, digits, int(plan), int(type << 4), int(presentation << 5),
                                     int(screening));
  }
  const std::string display = q931.GetDisplayName();
  // A display that only repeats the number is no name; a caller with delayed disconnect sends none.
  if (!display.empty() && Tools::ToWideString(display) != calling.GetAddress() && !call.IsDelayedDisconnect)
    calling.SetName(Tools::ToWideString(display));
  call.SetOwnAddress(&calling);
  CONN_TRACE(Tools::TraceInfo, kName,
             " Set own number to '" << Tools::ToNarrowString(calling.GetAddress()) << "', name='"
                                    << Tools::ToNarrowString(calling.GetName())
                                    << "' (suppress=" << (calling.IsPresRestricted() ? "yes" : "no") << ")");

  if (setup.HasOptionalField(H225_Setup_UUIE::e_additionalSourceAddresses) &&
      setup.additionalSourceAddresses.GetSize() > 0) {
    VkTCL::SAddressParams redirecting;
    // The first additional address is the redirecting number; the second, if it is an h323-ID,
    // supplies the name. Further entries are ignored.
    const auto& first = static_cast<const H225_ExtendedAliasAddress&>(setup.additionalSourceAddresses[0]);
    endpoint.MapAliasToAddress(first.address, redirecting);
    if (setup.additionalSourceAddresses.GetSize() >= 2) {
      const auto& second = static_cast<const H225_ExtendedAliasAddress&>(setup.additionalSourceAddresses[1]);
      if (second.address.GetTag() == H225_AliasAddress::e_h323_ID)
        redirecting.SetName(Tools::ToWideString(H323GetAliasAddressString(second.address)));
    }
    call.SetRedirAddress(redirecting);
    CONN_TRACE(Tools::TraceInfo, kName,
               " Set redirecting number to '" << Tools::ToNarrowString(redirecting.GetAddress())
                                              << "', redirecting name '" << Tools::ToNarrowString(redirecting.GetName())
                                              << "'");
  }
  return true;
}

// Finds out whether the caller is a fax user and, if so, prepares the connection for the simulated
// T.38 switch. False is reserved for a leg without device or entity; a user that cannot be read
// does not stop the call.
bool SH323Connection::CheckFaxUser(SH323BaseCall& call) {
  static const char* const kName = "SH323Connection::OnRecvSigSetup";
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VkTCL::SDevice* device = call.GetDevice();
  if (device == nullptr) {
    CONN_TRACE(Tools::TraceError, kName, " Invalid device pointer!");
    return false;
  }
  // Gateways and links have no single user behind them, so there is no fax type to read.
  if (device->GetDeviceType() != VkTCL::DeviceType::H323Client) return true;
  int kind = 0, id = 0;
  if (device->GetEntity(kind, id) != 0) {
    CONN_TRACE(Tools::TraceError, kName, " no registered device available!!");
    return false;
  }
  int faxType = 0;
  // Any other kind of entity, or an id of 0, keeps fax type 0 and leaves the connection unchanged.
  if (kind == VkTCL::EntityType::Client && id != 0) {
    try {
      faxType = ReadUserFaxType(id);
    } catch (const std::exception& error) {
      CONN_TRACE(Tools::TraceWarning, kName, " failed to retrieve user from CDS: " << error.what());
      faxType = 0;
    }
  }
  if (faxType != 2) return true;
  CONN_TRACE(Tools::TraceInfo, kName,
             " Doing simulation of T.38 stream switching similar to H.323 Annex D chapter D.5 and no H.245 tunneling.");
  IsDoingT38StreamSwitch = true;
  SetH245Tunnelling(false);
  if (fastStartState == FastStartResponse) {
    bool t38 = false;
    // One T.38 channel among the proposals is enough to keep fast start.
    for (const H323Channel* channel : fastStartChannels) t38 = t38 || channel->GetCodecType() == T38;
    if (!t38) {
      CONN_TRACE(Tools::TraceInfo, kName, " No T.38 fast start channel found -> prevent doing fast start!");
      // With the state changed, AnnounceSetupMedia no longer maps the channel list but goes the
      // slow-start way. The channels already created are of no use then and are deleted.
      fastStartState = FastStartDisabled;
      DeleteUnusedFastStartCh();
    }
  }
  return true;
}

// With fast start the accepted channels are announced as media and the method is finished.
// Otherwise the server takes the device's default media, and the H.245 control channel may be
// started early from the address in the Setup.
bool SH323Connection::AnnounceSetupMedia(const H225_Setup_UUIE& setup, bool onServer, bool innovaphoneIP21,
                                         SH323BaseCall& call) {
  static const char* const kName = "SH323Connection::OnRecvSigSetup";
  if (fastStartState == FastStartResponse) {
    call.UsesFastStart = true;
    if (Tools::TraceTest(Tools::TraceInfo3, SH323TraceModule()))
      for (const H323Channel* channel : fastStartChannels)
        CONN_TRACE(Tools::TraceInfo3, kName, " Fast start channel " << SH323Text::ChannelText(*channel));
    VkTCL::SMediaChannelInfoList list;
    if (!MapLogicalChannelList(fastStartChannels, list)) {
      CONN_TRACE(Tools::TraceError, kName, " Cannot map fast start list to media channel info list!");
      return false;
    }
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    // Done on the finished list and before MediaInfo, so that the control layer receives the
    // completed entries.
    StampTelephoneEvents(list);
    CONN_TRACE(Tools::TraceInfo, kName, " SEND MediaInfo(" << ListText(list) << ", true)");
    if (const int result = call.MediaInfo(VkTCL::ResultSuccess, &list, true); result != 0) {
      CONN_TRACE(Tools::TraceError, kName, " Error at MediaInfo: " << SH323BaseCall::ResultToString(unsigned(result)));
      return false;
    }
    // An H.245 address of the Setup is not used with fast start.
    return true;
  }

  call.UsesFastStart = false;
  if (onServer) {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    VkTCL::SDevice* device = call.GetDevice();
    if (device == nullptr) {
      CONN_TRACE(Tools::TraceError, kName, " Invalid device pointer!");
      return false;
    }
    // No proposals are available in slow start, so the media the device supports stand in for
    // them. A gateway or link leg has no device and skips this block.
    const VkTCL::SMediaChannelInfoList list = device->GetSupportedMIList();
    if (const int result = call.SetMCIList(list); result != 0) {
      CONN_TRACE(Tools::TraceError, kName,
                 " Could not set own media infos: " << ListText(list)
                                                    << ". Error: " << SH323BaseCall::ResultToString(unsigned(result)));
      return false;
    }
    CONN_TRACE(Tools::TraceInfo, kName, " Slow start: Set own media infos to default of device: " << ListText(list));
    // OpenNewLogicCh later takes its codec from the first entry of this list.
    m_LocalMediaInfoList = list;
    // Works on the member and not on the local copy; the local one is kept for the trace.
    if (!MapCap(m_LocalMediaInfoList)) {
      CONN_TRACE(Tools::TraceError, kName,
                 " Cannot map media info list \"" << ListText(list) << "\" to H.323 capabilities -> Cleanup connection!");
      return false;
    }
  }
  // Without an address, or with early H.245 turned off, there is nothing more to do, and that
  // counts as success.
  if (!setup.HasOptionalField(H225_Setup_UUIE::e_h245Address) || !endpoint.UseEarlyH245()) return true;
  m_bEarlyH245 = true;
  // The server leaves the start for later, with one exception: an IP21 caller whose user has the
  // T.38 switch, for which the channel is started at once. Gateway and link manager start it here
  // in any case.
  if (onServer && !(innovaphoneIP21 && IsDoingT38StreamSwitch)) {
    CONN_TRACE(Tools::TraceInfo, kName, " Found H.245 address in Setup. H.245 control channel will be started later.");
    return true;
  }
  CONN_TRACE(Tools::TraceInfo, kName,
             (onServer ? " IP21: Found H.245 address in Setup. Now trying to start H.245 control channel."
                       : " Found H.245 address in Setup. Now trying to start H.245 control channel."));
  // The connection lock of the server block has been released by its scope, so it is not held by
  // this method during the start.
  if (StartCtrlChannel(setup.h245Address)) return true;
  CONN_TRACE(Tools::TraceError, kName, " Cannot start H.245 control channel!");
  return false;
}

// Hands the dialled number to the control layer, from the first alias that is no h323-ID or else
// from the Q.931 element. In overlap sending without a number it dials nothing and still returns
// true.
bool SH323Connection::DialSetupNumber(const H225_Setup_UUIE& setup, const Q931& q931, SH323BaseCall& call) {
  static const char* const kName = "SH323Connection::OnRecvSigSetup";
  VkTCL::SAddressParams called;
  if (setup.HasOptionalField(H225_Setup_UUIE::e_destinationAddress))
    if (const H225_AliasAddress* alias = FirstNumberAlias(setup.destinationAddress))
      endpoint.MapAliasToAddress(*alias, called);
  std::string digits;
  unsigned plan = 0, type = 0;
  if (called.IsEmpty() && q931.GetCalledPartyNumber(digits, &plan, &type)) {
    CONN_TRACE(Tools::TraceInfo, kName,
               " Called party numberIE: '" << digits << "' (Type of number: " << type << ", numbering plan: " << plan);
    // The type is shifted as for the calling number. The called party element of Q.931 has no
    // presentation or screening, hence no values from the message for the last two arguments.
    endpoint.MapPartyNumberToAddress(called, digits, int(plan), int(type << 4), -1, -1);
  }
  // A leg with one of the two workaround flags is dialled even with an empty address, as is a call
  // without overlap sending.
  if (called.IsEmpty() && m_bOverlapSending && !call.IsRelCompWorkaround && !call.IsDelayedDisconnect) {
    // The number follows in Information messages.
    CONN_TRACE(Tools::TraceInfo, kName, " Not sending VkTCL Dial(). No destination found (overlapped sending=true).");
    return true;
  }
  CONN_TRACE(Tools::TraceInfo, kName,
             " SEND VkTCL Dial(" << Tools::ToNarrowString(called.GetAddress())
                                 << ", sendingComplete=" << (m_bOverlapSending ? "false" : "true") << ")");
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  // In overlap sending the digits so far may be only the beginning, so the address is marked as
  // incomplete; otherwise it is final. It must be set before Dial, which receives this address.
  called.SetComplete(!m_bOverlapSending);
  if (const int result = call.Dial(&called); result != 0) {
    CONN_TRACE(Tools::TraceError, kName, " Error at Dial! Error: " << SH323BaseCall::ResultToString(unsigned(result)));
    return false;
  }
  return true;
}
