// The outgoing H.323 call of a leg: the Setup built from the control layer's parties (numbers,
// display, aliases, presentation, our non-standard data, fast start proposals, early and tunnelled
// H.245), the admission at a foreign gatekeeper and the connect of the signalling transport; the
// peer's Setup Acknowledge (queued digits sent in one Information) and its Connect.
#include "h323/H245Negotiator.h"
#include "h323/H323Channel.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Gatekeeper.h"
#include "h323/H323Transport.h"
#include "h323/H450Services.h"
#include "h323/VelkH225NonStandardData.h"
#include "h323integration/SH323BaseCall.h"
#include "h323integration/SH323Connection.h"
#include "h323integration/SH323GkServer.h"
#include "SH323ConnText.h"
#include "SH323ConnTrace.h"
#include "VkTCL/BaseDevice.h"
#include "VkTCL/Device.h"
#include "velklib/Ref.h"
#include "velklib/String.h"

#include <memory>
#include <utility>

namespace {

using SH323Text::PresentationTag;
using SH323Text::ScreeningValue;

// The tag is set first because it selects the alternative of the ASN.1 choice; the string accessor
// on the next line then works on that alternative.
void SetH323Id(const std::string& text, H225_AliasAddress& alias) {
  alias.SetTag(H225_AliasAddress::e_h323_ID, AsnDefaultTagClass);
  alias.GetAsBmpString().SetValue(text);
}

// Grows the list by one and hands back the new last entry: an empty list goes to size 1 and entry
// 0 is returned. The entry stays in the list whatever the caller does with it, so callers test for
// an empty alias or address before they call.
H225_AliasAddress& Append(H225_ArrayOf_AliasAddress& list) {
  list.SetSize(list.GetSize() + 1);
  return static_cast<H225_AliasAddress&>(list[list.GetSize() - 1]);
}

// Special addresses are kept out of the calling number and the destination address below; the
// called number makes an exception for gateway devices.
bool IsSpecial(const VkTCL::SAddressParams& address) {
  return address.GetAddressType() == VkTCL::AddressType::Special;
}

}  // namespace

// The data is encoded before the PDU is touched, so a failure returns with the optional field
// still absent.
bool SH323Connection::BuildVkH225NSDt(H323SignalPDU& pdu, VelkH225NonStandardData& data) {
  std::vector<unsigned char> octets;
  if (!data.BuildH225NSData(octets)) return false;
  // The endpoint fills in the H.221 identifier that goes with the octets and tells the receiver
  // whose format they are in.
  H225_H221NonStandard own(0, AsnUniversal);
  H323Connection::GetEndPoint().SetH221NonStandardInfo(own);
  pdu.h323_uu_pdu.IncludeOptionalField(H225_H323_UU_PDU::e_nonStandardData);
  H323SetNonStandardParameter(pdu.h323_uu_pdu.nonStandardData, own, octets);
  return true;
}

// Runs the four steps of an outgoing call in a fixed order and ends at the first one that fails.
// The steps take the connection's lock themselves, so none is held here across the admission or
// the blocking connect. The string argument is ignored.
bool SH323Connection::SendSignalSetup(const std::string&) {
  static const char* const kName = "SH323Connection::SendSignalSetup";
  SH323BaseCall* call = m_BaseCall;
  // The steps below lock on this connection, so both the slot and the mutex it points to must
  // exist before the first of them runs.
  Tools::SRefMutex** slot = GetRefMutexSlot();
  if (call == nullptr || slot == nullptr || *slot == nullptr) {
    CONN_TRACE(Tools::TraceDebug, kName, " NOT sending H.225 Setup msg because base call or mutex not initialised.");
    return false;
  }
  VkTCL::SDevice* device = call->GetDevice();
  if (device == nullptr) {
    CONN_TRACE(Tools::TraceDebug, kName, " NOT sending H.225 Setup msg because device not initialised.");
    return false;
  }
  // On the heap: this thread then waits for the call's length in the frames above this one, and the
  // stack pages a set-up touched stay resident all that time.
  const auto setupPDU = std::make_unique<H323SignalPDU>();
  // Building comes first because it sets the state the admission runs in and the identifiers of
  // the call. What depends on a connected transport, such as the signalling addresses, is added to
  // the same PDU by the last step.
  if (!BuildOutgoingSetup(*setupPDU, *call, *device)) return false;
  if (!AdmitOutgoingCall()) return false;
  if (!ConnectSignalling(*device)) return false;
  return SendSetupOnChannel(*setupPDU, *call);
}

// The parties of an outgoing Setup as the leg names them, and the aliases the call goes under.
struct SH323Connection::SetupParties {
  // The own address is read for the trace; the other three decide what the Setup shows.
  VkTCL::SAddressParams calling, redirecting, own, called;
  std::wstring display;
  // Asks BuildSetup to restrict the calling number; it stays true only while the endpoint uses
  // octet 3a.
  bool suppress = false;
  // Puts the redirecting party in the caller's place for number, display name, source address and
  // indicators.
  bool preferRedirecting = false;
  // Either may stay empty, and an empty alias adds no entry to the Setup. For a link manager the
  // destination alias is not set.
  std::string sourceAlias, destinationAlias;
};

// Holds the lock over the whole build. The order matters: the alias step may still replace the
// display name read before it, and the body is then built from the final name.
bool SH323Connection::BuildOutgoingSetup(H323SignalPDU& pdu, SH323BaseCall& call, VkTCL::SDevice& device) {
  static const char* const kName = "SH323Connection::SendSignalSetup";
  const int serviceType = endpoint.GetServiceType();
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  SetupParties parties;
  ReadSetupParties(call, parties);
  ChooseSetupAliases(call, device, parties);
  H225_Setup_UUIE& setup = BuildSetupBody(pdu, call, device, parties);
  AddSetupAddresses(setup, parties);

  // The call type travels in our non-standard data for servers and gateways, and just for values
  // below 3: with 2 the data is added, with 3 the Setup goes out without it. An encoding failure
  // gives up the whole Setup.
  if (serviceType == SH323Endpoint::ServiceServer || serviceType == SH323Endpoint::ServiceGateway) {
    const int callType = device.GetNSCallType();
    if (callType < 3) {
      VelkH225NonStandardData data(SH323TraceModule());
      data.SetTraceId(GetCallReference());
      data.bodyKind = VelkH225NonStandardData::BodyCallInfo;
      data.callType = callType;
      if (!BuildVkH225NSDt(pdu, data)) {
        CONN_TRACE(Tools::TraceError, kName, " Error in BuildVkH225NonStandardData!");
        return false;
      }
    }
  }
  // The connection takes over the identifiers from the finished Setup, so that later messages name
  // the same call; OnReceivedSetupAck puts the call identifier into its Information.
  SetCallIdentifier(setup.callIdentifier.guid.GetValue());
  SetConferenceIdentifier(setup.conferenceID.GetValue());
  return true;
}

// Collects the parties from the base call and settles whether the caller's number is suppressed.
// It runs under the lock taken by BuildOutgoingSetup.
void SH323Connection::ReadSetupParties(SH323BaseCall& call, SetupParties& parties) {
  static const char* const kName = "SH323Connection::SendSignalSetup";
  const bool onServer = endpoint.GetServiceType() == SH323Endpoint::ServiceServer;
  call.GetPeerAddress(parties.calling);
  call.GetRedirAddress(parties.redirecting);

  // A SIP caller's URI whose user part is digits is presented as that number.
  if (onServer) {
    // The loop goes over pointers so that a change reaches the parties themselves. A user part
    // 4711 replaces the address, while a user part such as alice, or a URI that can't be split,
    // leaves it unchanged.
    for (VkTCL::SAddressParams* party : {&parties.calling, &parties.redirecting}) {
      if (party->GetAddressType() != VkTCL::AddressType::URI) continue;
      std::wstring user;
      if (!endpoint.GetUserPartFromSipUri(party->GetAddress(), user))
        CONN_TRACE(Tools::TraceWarning, kName,
                   "() Could not get user part out of SIP URI '" << Tools::ToNarrowString(party->GetAddress()) << "'");
      else if (H323EndPoint::IsDialableDigits(Tools::ToNarrowString(user)))
        party->SetAddress(user);
    }
  }

  // A restricted caller's name is not copied, so the display stays empty here. Restricting the
  // number needs octet 3a; without it the flag goes back to false, though the name is still left
  // out.
  parties.suppress = parties.calling.IsPresRestricted();
  if (!parties.suppress) {
    parties.display = parties.calling.GetName();
  } else if (!endpoint.UseOctet3a()) {
    CONN_TRACE(Tools::TraceWarning, kName, " Cannot suppress calling party number because octet 3a is disabled!");
    parties.suppress = false;
  }
  call.GetOwnAddress(parties.own);
  call.GetCalledAddress(parties.called);
  remoteDisplayName = Tools::ToNarrowString(parties.called.GetName());
  parties.preferRedirecting = call.IsPreferRedirFrom();
}

// Sets the aliases by service type. The server calls the device's alias and names the caller by
// display text; a gateway uses the device's alias on both sides; a link manager takes the link's
// name as source. For other service types both aliases and m_DestAlias stay as they were.
void SH323Connection::ChooseSetupAliases(SH323BaseCall& call, VkTCL::SDevice& device, SetupParties& parties) {
  static const char* const kName = "SH323Connection::SendSignalSetup";
  const int serviceType = endpoint.GetServiceType();
  if (serviceType == SH323Endpoint::ServiceServer || serviceType == SH323Endpoint::ServiceGateway) {
    // A switch to T.38 towards an H.323 client has to negotiate on a separate H.245 channel.
    // Tunnelling is turned off here because SendSetupOnChannel asks for it later, when it decides
    // whether to start the procedures inside the Setup.
    if (IsDoingT38StreamSwitch && device.GetDeviceType() == VkTCL::DeviceType::H323Client) {
      m_bPreventT38FastStart = true;
      SetH245Tunnelling(false);
      CONN_TRACE(Tools::TraceDebug, kName, " Set flags to prevent fast start and tunneling for outgoing T.38 calls.");
    }
    // Must come before the source alias is set, since the server derives that alias from the
    // display text. With caller Ann, redirecting party Desk and the redirecting party preferred,
    // both display and alias become Desk.
    if (parties.preferRedirecting && !parties.redirecting.GetName().empty())
      parties.display = parties.redirecting.GetName();
    // An empty alias is traced but does not stop the call: the Setup then goes by the called
    // address alone.
    if (call.m_DestAlias.empty())
      CONN_TRACE(Tools::TraceError, kName, "() No H.323 alias found in base calls device!");
    // Kept in the member as well, because the failure paths of admission and connect use it to
    // name the registration they act on.
    m_DestAlias = Tools::ToNarrowString(call.m_DestAlias);
    parties.destinationAlias = m_DestAlias;
    CONN_TRACE(Tools::TraceInfo, kName, " use H.323 alias '" << m_DestAlias << "'");
    parties.sourceAlias =
        serviceType == SH323Endpoint::ServiceGateway ? m_DestAlias : Tools::ToNarrowString(parties.display);
  } else if (serviceType == SH323Endpoint::ServiceLinkManager) {
    // If the device is no SBaseDevice the cast yields null and the link name is empty, so no
    // h323-ID is added as source.
    const auto* link = dynamic_cast<const VkTCL::SBaseDevice*>(&device);
    m_DestAlias = link != nullptr ? Tools::ToNarrowString(link->GetLinkName()) : std::string();
    parties.sourceAlias = m_DestAlias;
    CONN_TRACE(Tools::TraceInfo, kName, " Source H.323 alias of link '" << m_DestAlias << "'");
  }
}

// Returns a reference into the PDU, valid as long as the PDU lives. State and call direction are
// set before BuildSetup, which is given this connection to read from.
H225_Setup_UUIE& SH323Connection::BuildSetupBody(H323SignalPDU& pdu, SH323BaseCall& call, VkTCL::SDevice& device,
                                                const SetupParties& parties) {
  static const char* const kName = "SH323Connection::SendSignalSetup";
  // The presented caller: the redirecting party when the call prefers it.
  const VkTCL::SAddressParams& presented = parties.preferRedirecting ? parties.redirecting : parties.calling;
  // The private plan is passed on just with the workaround flag set; without it a caller with a
  // private number is sent like one of another plan.
  const bool privatePlan =
      call.IsRelCompWorkaround && presented.GetNumPlan() == VkTCL::NumberingPlan::Private;
  // Set even where no gatekeeper is used; the admission step then returns at once and
  // ConnectSignalling moves the state on.
  SetConnectionState(AwaitingGatekeeperAdmission);
  SetIncomingCall(false);

  std::string callingNumber;
  // A special address or a URI has no digits for the calling number, so the field is left empty
  // and the caller is described by display and source address.
  if (!IsSpecial(presented) && presented.GetAddressType() != VkTCL::AddressType::URI)
    callingNumber = Tools::ToNarrowString(presented.GetAddress());
  const std::string displayText = Tools::ToNarrowString(parties.display);
  CONN_TRACE(Tools::TraceInfo, kName,
             " Calling party number '" << callingNumber << "' (suppress=" << parties.suppress
                                       << ", plan=" << privatePlan << ") , Display info: "
                                       << (displayText.empty() ? "<empty>" : displayText));
  CONN_TRACE(Tools::TraceInfo, kName, " Own address '" << parties.own << "'");
  CONN_TRACE(Tools::TraceInfo, kName, " Remote party name: " << remoteDisplayName);
  std::string calledNumber;
  // A special called address is normally dropped from the number, but a gateway device gets it as
  // it stands.
  if (!IsSpecial(parties.called) || device.GetDeviceType() == VkTCL::DeviceType::Gateway)
    calledNumber = Tools::ToNarrowString(parties.called.GetAddress());
  CONN_TRACE(Tools::TraceInfo, kName, " Called party number: " << calledNumber);

  // The flag goes to BuildSetup twice, once negated and once plain: a complete number gives false
  // and true, an incomplete one true and false. Digits that are dialled later can follow after the
  // Setup Acknowledge.
  const bool complete = parties.called.GetComplete();
  H225_Setup_UUIE& setup = pdu.BuildSetup(*this, GetCallReference(), callingNumber, calledNumber, displayText, !complete,
                                          parties.suppress, complete, privatePlan);
  // The H.450.8 name information is attached to the built PDU, so this has to follow BuildSetup. A
  // missing handler or an empty display leaves the name out and does not fail the Setup.
  if (call.IsRelCompWorkaround) {
    if (GetH4508Handler() == nullptr)
      CONN_TRACE(Tools::TraceWarning, kName, " h.450.8 handler pointer is invalid!");
    else if (!displayText.empty())
      GetH4508Handler()->AttachToSetup(pdu, displayText);
  }
  return setup;
}

// Adds the address lists and indicators to a Setup that BuildSetupBody has already filled. Each
// optional field is included before its content is set, as a field not marked as included would
// not be encoded.
void SH323Connection::AddSetupAddresses(H225_Setup_UUIE& setup, const SetupParties& parties) {
  // sourceAddress: our source alias as h323-ID, then the caller.
  setup.IncludeOptionalField(H225_Setup_UUIE::e_sourceAddress);
  if (!parties.sourceAlias.empty()) SetH323Id(parties.sourceAlias, Append(setup.sourceAddress));
  if (!parties.calling.IsEmpty()) {
    // The redirecting party takes the caller's place if it is preferred, not empty and not
    // special; otherwise the calling party is used. With calling 100, redirecting 200 and the
    // preference set, the entry is 200.
    const bool byRedirecting =
        parties.preferRedirecting && !parties.redirecting.IsEmpty() && !IsSpecial(parties.redirecting);
    const VkTCL::SAddressParams& caller = byRedirecting ? parties.redirecting : parties.calling;
    endpoint.MapAddressToAlias(caller, Append(setup.sourceAddress));
  }

  const VkTCL::SAddressParams& indicated =
      parties.preferRedirecting && !parties.redirecting.IsEmpty() ? parties.redirecting : parties.calling;
  // These indicators describe the preferred party, whose number BuildSetupBody has put into the
  // calling number.
  setup.IncludeOptionalField(H225_Setup_UUIE::e_presentationIndicator);
  setup.presentationIndicator.SetTag(PresentationTag(indicated.GetPresInd()), AsnDefaultTagClass);
  setup.IncludeOptionalField(H225_Setup_UUIE::e_screeningIndicator);
  setup.screeningIndicator.SetValue(ScreeningValue(indicated.GetScrInd()));

  // The alias goes in before the called address. With an empty or special address the alias stands
  // alone, and with no alias either the field is left out.
  if (!parties.called.IsEmpty() && !IsSpecial(parties.called)) {
    setup.IncludeOptionalField(H225_Setup_UUIE::e_destinationAddress);
    if (!parties.destinationAlias.empty())
      H323SetAliasAddress(parties.destinationAlias, Append(setup.destinationAddress));
    endpoint.MapAddressToAlias(parties.called, Append(setup.destinationAddress));
  } else if (!parties.destinationAlias.empty()) {
    setup.IncludeOptionalField(H225_Setup_UUIE::e_destinationAddress);
    H323SetAliasAddress(parties.destinationAlias, Append(setup.destinationAddress));
  }

  // The other party goes along when both can be shown.
  if (!parties.redirecting.IsEmpty() && !parties.redirecting.IsPresRestricted() && !parties.calling.IsEmpty() &&
      !parties.calling.IsPresRestricted() && !IsSpecial(parties.calling)) {
    // This is the party not preferred above: with calling 100 and redirecting 200 it is 100 if the
    // redirecting party is preferred, otherwise 200.
    const VkTCL::SAddressParams& other = parties.preferRedirecting ? parties.calling : parties.redirecting;
    setup.IncludeOptionalField(H225_Setup_UUIE::e_additionalSourceAddresses);
    // The list gets its final size before references to entries are taken. Entry 0 holds the
    // number with its indicators; entry 1 exists only when there is a name, which the last
    // condition tests again before using it.
    setup.additionalSourceAddresses.SetSize(other.GetName().empty() ? 1 : 2);
    auto& first = static_cast<H225_ExtendedAliasAddress&>(setup.additionalSourceAddresses[0]);
    first.IncludeOptionalField(H225_ExtendedAliasAddress::e_presentationIndicator);
    first.presentationIndicator.SetTag(PresentationTag(other.GetPresInd()), AsnDefaultTagClass);
    first.IncludeOptionalField(H225_ExtendedAliasAddress::e_screeningIndicator);
    first.screeningIndicator.SetValue(ScreeningValue(other.GetScrInd()));
    // The tag creates the digit string that the next line casts to, so the two can't be swapped.
    first.address.SetTag(H225_AliasAddress::e_dialedDigits, AsnDefaultTagClass);
    static_cast<SAsnConstrainedString&>(first.address.GetObject()).SetString(Tools::ToNarrowString(other.GetAddress()));
    if (!other.GetName().empty())
      SetH323Id(Tools::ToNarrowString(other.GetName()),
                static_cast<H225_ExtendedAliasAddress&>(setup.additionalSourceAddresses[1]).address);
  }
}

// Without a gatekeeper the call counts as admitted. The method takes no lock, so the request can
// wait for the gatekeeper's answer while a shutdown is requested; ConnectSignalling checks for
// that afterwards.
bool SH323Connection::AdmitOutgoingCall() {
  static const char* const kName = "SH323Connection::SendSignalSetup";
  auto gatekeeper = Tools::SRef<H323Gatekeeper>::Adopt(H323Connection::GetEndPoint().GetGatekeeper(), VK_HERE);
  if (!gatekeeper) return true;
  const int serviceType = endpoint.GetServiceType();
  std::string route;
  const bool admitted = gatekeeper->AdmissionRequest(*this, route);
  // A refusal ends the call here, with the cleanup reporting the party as unreachable. For a
  // gateway the refusal may come from a lost registration, so its alias is checked again.
  if (!admitted) {
    CONN_TRACE(Tools::TraceError, kName, " Gatekeeper refused admission.");
    CnnctionCleanup(VkTCL::ResultUnreachable);
    ClearCall(ConnectFailTermination);
    SetConnectionState(NoConnectionActive);
    if (serviceType == SH323Endpoint::ServiceGateway) {
      CONN_TRACE(Tools::TraceInfo, kName, "() Force registration check of '" << m_DestAlias << "'");
      gatekeeper->RegClientAgain(m_DestAlias, false, false);
    }
    return false;
  }
  // A route from the gatekeeper replaces the address the channel will connect to, so it must be
  // set before the connect. An empty route keeps the present address.
  if (!route.empty() && (signallingChannel == nullptr || !signallingChannel->SetRemoteAddress(route))) {
    CONN_TRACE(Tools::TraceError, kName, " Invalid gatekeeper route address: \"" << route << "\"");
    SetConnectionState(AwaitingTransportConnect);
    return false;
  }
  return true;
}

// Takes the lock for the state changes before and after the connect, but not for the connect
// itself. That leaves two moments at which a shutdown can slip in, and both are checked.
bool SH323Connection::ConnectSignalling(VkTCL::SDevice& device) {
  static const char* const kName = "SH323Connection::SendSignalSetup";
  {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    // The shutdown may have been requested during the admission; overwriting the state here would
    // lose it.
    if (GetConnectionState() == ShuttingDownConnection) {
      CONN_TRACE(Tools::TraceWarning, kName, " connection shutdown requested while Setup -> clear connection!");
      return false;
    }
    SetConnectionState(AwaitingTransportConnect);
  }

  // The connect blocks: the call mutex stays free meanwhile.
  const bool connected = signallingChannel != nullptr && signallingChannel->Connect();
  if (!connected) {
    {
      Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
      // A shutdown that arrived during the connect keeps its state, and the cleanup below is
      // skipped.
      if (GetConnectionState() == ShuttingDownConnection) return false;
      SetConnectionState(NoConnectionActive);
    }
    // Runs after the lock's block has ended, so the cleanup and the clearing of the call don't
    // start with this method's lock held.
    CnnctionCleanup(VkTCL::ResultUnreachable);
    ClearCall(ConnectFailTermination);
    // On the server a terminal that can't be reached may have left a stale registration behind.
    // Alias and IP address together name the one to drop.
    if (endpoint.IsRunningOnServer() && endpoint.GetGkServer() != nullptr) {
      CONN_TRACE(Tools::TraceError, kName,
                 " Could not connect H.323 terminal with alias '" << m_DestAlias << "' -> force unregistration!");
      endpoint.GetGkServer()->UnregisterEndpointsByAlias(m_DestAlias, device.GetIPAddress());
    }
    return false;
  }
  return true;
}

// Finishes the Setup with what needs a connected channel and writes it, holding the lock to the
// end. On false nothing has been sent, unless the write itself failed.
bool SH323Connection::SendSetupOnChannel(H323SignalPDU& pdu, SH323BaseCall& call) {
  static const char* const kName = "SH323Connection::SendSignalSetup";
  const bool onServer = endpoint.GetServiceType() == SH323Endpoint::ServiceServer;
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  // The lock was free between ConnectSignalling and this point, so the shutdown is checked once
  // more before the state moves on.
  if (GetConnectionState() == ShuttingDownConnection) return false;
  SetConnectionState(AwaitingSignalConnect);
  // The cast relies on BuildSetupBody having put a Setup into this PDU.
  auto& setup = static_cast<H225_Setup_UUIE&>(pdu.h323_uu_pdu.h323_message_body.GetObject());
  setup.IncludeOptionalField(H225_Setup_UUIE::e_sourceCallSignalAddress);
  // True asks for our end of the connection and false for the peer's. Both are filled in here
  // because the local address is settled by the connect.
  signallingChannel->SetUpTransportPDU(setup.sourceCallSignalAddress, true);
  setup.IncludeOptionalField(H225_Setup_UUIE::e_destCallSignalAddress);
  signallingChannel->SetUpTransportPDU(setup.destCallSignalAddress, false);

  // The listener must run before its address and port can go into the Setup. If it can't be
  // started the Setup goes out without an H.245 address and the call continues.
  if (endpoint.UseEarlyH245()) {
    if (StartH245()) {
      setup.IncludeOptionalField(H225_Setup_UUIE::e_h245Address);
      H323SetTransportAddress(setup.h245Address, GetH245ListenAddress(), GetH245ListenPort());
    } else {
      CONN_TRACE(Tools::TraceError, kName, " Error at StartH245!");
    }
    m_bEarlyH245 = true;
  }

  // Fast start proposes where the peer sends its media: without the other side's media address
  // (a caller without fast start) there is nothing to propose, and the channels follow the Connect.
  if (onServer && !m_LocalMediaInfoList.IsValid()) {
    CONN_TRACE(Tools::TraceInfo, kName, " No media address of the other side yet -> Setup without fast start.");
  } else {
    // The state and the removal of unused channels precede the selection, so that the loop offers
    // the channels chosen for this Setup. If no proposal results, the optional field is left out.
    fastStartState = FastStartInitiate;
    DeleteUnusedFastStartCh();
    OnSelectLogChan(true);
    for (H323Channel* channel : fastStartChannels)
      BuildFastStrtList(*channel, setup.fastStart, H323Channel::IsReceiver);
    if (setup.fastStart.GetSize() > 0) setup.IncludeOptionalField(H225_Setup_UUIE::e_fastStart);
  }

  if (!OnSendSignalSetup(pdu)) return false;
  // The proposals are complete, so the state goes back until the peer answers. The channels stay
  // in fastStartChannels, where the test below and the answer handling look for them.
  fastStartState = FastStartDisabled;
  call.UsesFastStart = false;

  if (IsH245Tunnelling()) {
    // While the PDU is set as pending, the H.245 messages of the procedures can travel inside this
    // Setup. They are started only without fast start channels and outside pass through mode.
    SetPendingTunnelPDU(&pdu);
    if (call.PassThroughMode) {
      CONN_TRACE(Tools::TraceInfo, kName,
                 " Pass through mode: Not starting capability exchange and master slave determination procedures.");
    } else if (fastStartChannels.empty()) {
      CONN_TRACE(Tools::TraceInfo, kName, " No pass through mode: Starting capability exchange procedure.");
      if (capabilityExchangeProcedure != nullptr) capabilityExchangeProcedure->Start();
      CONN_TRACE(Tools::TraceInfo, kName, " No pass through mode: Starting master slave determination procedure.");
      if (masterSlaveProcedure != nullptr) masterSlaveProcedure->Start();
    }
    // The PDU belongs to SendSignalSetup and is destroyed when that returns, so the pointer must
    // not outlast this block.
    SetPendingTunnelPDU(nullptr);
  }

  CONN_TRACE(Tools::TraceInfo, kName, " SEND H.225 Setup");
  if (!WriteSignalPDU(pdu)) return false;
  // From here the channel waits for the peer's answer, for which the set-up timeout applies.
  signallingChannel->SetReadTimeout(H323Connection::GetEndPoint().callSetupTimeout);
  return true;
}

// Moves the call into overlap sending. Digits queued so far leave in one message: 12 and then 34
// in the queue go out as 1234. An empty queue sends nothing.
bool SH323Connection::OnReceivedSetupAck(H323SignalPDU& pdu) {
  static const char* const kName = "SH323Connection::OnReceivedSetupAck";
  Tools::SRefMutex** slot = GetRefMutexSlot();
  if (slot == nullptr || *slot == nullptr) {
    CONN_TRACE(Tools::TraceDebug, kName, " Mutex not initialised.");
    return false;
  }
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  CONN_TRACE(Tools::TraceInfo, kName, " RECV H.225 Setup Acknowledge");
  TakeDisplayName(pdu);
  Q931::ProgressIndicator progress;
  // The stored indicator is replaced only when the message carries one.
  if (pdu.GetQ931().GetProgressIndicator(progress)) {
    progressIndicator = progress;
    CONN_TRACE(Tools::TraceInfo, kName, " Found progress indicator: " << Q931::ProgressDescriptionToString(progress));
  }
  m_bOverlapSending = true;
  if (!m_DialNumberQueue.empty()) {
    // The digits the control layer dialled meanwhile go out together.
    const std::string digits = Tools::ToNarrowString(m_DialNumberQueue);
    m_DialNumberQueue.clear();
    CONN_TRACE(Tools::TraceInfo, kName, " SEND H.225 Information");
    H323SignalPDU information;
    information.BuildInformation(GetCallReference(), false, digits, GetCallIdentifier());
    if (!WriteSignalPDU(information)) {
      CONN_TRACE(Tools::TraceError, kName, " Sending H.225 Information failed!");
      return false;
    }
  }
  // Queueing ends only after the queued digits have been written, so that later digits can't
  // overtake them.
  m_bQueueDialDigits = false;
  return true;
}

// Takes the early channel out of use without waiting for its thread. The object is parked and
// deleted later by OnSignalPDUsHandled, since its thread may still be inside the accept. Without a
// control channel nothing happens.
void SH323Connection::RetireEarlyH245() {
  if (controlChannel == nullptr) return;
  // There is room for one parked channel, so an earlier one is waited for and deleted before its
  // pointer is overwritten.
  if (m_RetiredEarlyH245 != nullptr) {
    m_RetiredEarlyH245->CloseAndWait();
    delete m_RetiredEarlyH245;
  }
  // Closed on purpose: its thread's ended accept must not clear the call.
  controlChannel->abortAccept = true;
  // Close ends the pending accept, which is why the flag has to be set before it.
  controlChannel->Close();
  m_RetiredEarlyH245 = controlChannel;
  // With the pointer null, StartCtrlChannel can open a new channel; the cleared flag makes
  // IsBadEarlyH245Cl answer false from now on.
  controlChannel = nullptr;
  m_bEarlyH245 = false;
}

void SH323Connection::OnSignalPDUsHandled() {
  // Only the signalling thread retires a transport, while it handles a message.
  H323Transport* retired = std::exchange(m_RetiredEarlyH245, nullptr);
  if (retired == nullptr) return;
  CONN_TRACE(Tools::TraceInfo3, "SH323Connection::OnSignalPDUsHandled", " Releasing the retired 'Early H.245' channel.");
  // The wait comes before the delete because the channel's thread still uses the object until it
  // ends.
  retired->CloseAndWait();
  delete retired;
}

// Handles the peer's Connect in two ways. With fast start entries the VkTCL Connect goes out at
// once or after a short wait for capabilities; without them it goes out if the media is already
// known, and otherwise the Connect is just recorded.
bool SH323Connection::OnOutgoingCall(H323SignalPDU& pdu) {
  static const char* const kName = "SH323Connection::OnOutgoingCall";
  SH323BaseCall* call = m_BaseCall;
  if (call == nullptr) {
    CONN_TRACE(Tools::TraceError, kName, " Base call pointer is zero!");
    return false;
  }
  CONN_TRACE(Tools::TraceInfo, kName, " RemotePartyName: " << remoteDisplayName);
  // A listener that is not open was never taken by the peer. With tunnelling in effect it has no
  // further use.
  if (IsH245Tunnelling() && controlChannel != nullptr && !controlChannel->IsOpen()) {
    CONN_TRACE(Tools::TraceInfo, kName,
               " Peer did not accept 'Early H.245' channel because of H.245 tunneling -> close it.");
    RetireEarlyH245();
  }
  // The cast gives null for another message body, which is then treated like a Connect without
  // fast start.
  auto* connect = dynamic_cast<H225_Connect_UUIE*>(pdu.h323_uu_pdu.h323_message_body.GetObjectPtr());
  if (connect != nullptr && connect->HasOptionalField(H225_Connect_UUIE::e_fastStart)) {
    CONN_TRACE(Tools::TraceInfo, kName, " Connect has fast start entries");
    // The caller's answer names the phone's telephone events: with H.245 tunnelled its capability
    // set follows the Connect at once, and the connect waits for it a little.
    bool eventsOffered = false;
    // RTP keeps 96 to 127 for dynamic payload types: an event type of 101 counts as offered, 0
    // does not.
    for (const VkTCL::SMediaChannelInfo& channel : m_LocalMediaInfoList.GetChannels())
      eventsOffered = eventsOffered || (channel.eventPayloadType >= 96 && channel.eventPayloadType <= 127);
    H245NegTerminalCapabilitySet* tcs = GetCapabilityExchange();
    // The wait needs all four conditions. If the capability set has already arrived, or can't
    // arrive through the tunnel, the Connect is sent without delay.
    if (eventsOffered && IsH245Tunnelling() && tcs != nullptr && !tcs->HasReceivedCapabilities()) {
      CONN_TRACE(Tools::TraceInfo, kName, " Waiting for the peer's capability set before the VkTCL Connect.");
      m_bConnectWaitsForEvents = true;
      // Taken before the timer is started, so that the connection can't go away before the timer's
      // run has finished with it.
      IncRef(__FILE__, __LINE__);  // the run's reference
      m_EventsTimer = EventsWaitMs;
    } else if (!SndVkTclConnect()) {
      CONN_TRACE(Tools::TraceError, kName, " Sending VkTCL Connect failed.");
      CnnctionCleanup(VkTCL::ResultFailure);
      return false;
    }
    // The early channel is retired unless the peer is a listed product and version; for those it
    // stays in place.
    if (controlChannel != nullptr && !controlChannel->IsOpen() && !IsBadEarlyH245Cl(*connect)) {
      CONN_TRACE(Tools::TraceInfo, kName, " Peer did not accept 'Early H.245' channel because of fastStart -> close it.");
      RetireEarlyH245();
    }
    // Without a tunnel or an address from the peer there is no way to an H.245 channel, so we
    // listen and announce our address in a Facility. If listening fails, the call goes on with the
    // fast start media alone.
    if (!IsH245Tunnelling() && !connect->HasOptionalField(H225_Connect_UUIE::e_h245Address)) {
      if (!StartH245()) {
        CONN_TRACE(Tools::TraceError, kName, " Error at StartH245!");
      } else {
        H323SignalPDU facility;
        facility.BuildFacility(*this, false);
        auto& body = static_cast<H225_Facility_UUIE&>(facility.h323_uu_pdu.h323_message_body.GetObject());
        body.reason.SetTag(H225_FacilityReason::e_startH245, AsnDefaultTagClass);
        body.IncludeOptionalField(H225_Facility_UUIE::e_h245Address);
        H323SetTransportAddress(body.h245Address, GetH245ListenAddress(), GetH245ListenPort());
        CONN_TRACE(Tools::TraceInfo, kName, " SEND H.225 Facility (reason: startH245)");
        if (!WriteSignalPDU(facility)) return false;
      }
    }
    call->UsesFastStart = true;
    return true;
  }
  CONN_TRACE(Tools::TraceInfo, kName,
             " Directions: A->B: " << int(m_bDirectionAtoBDone) << " B->A: " << int(m_bDirectionBtoADone));
  // Fast start was answered before the Connect and HandleFastStartAcknowledge has mapped the
  // peer's media. A defined codec shows that the mapping succeeded, so nothing more has to be
  // awaited.
  if (fastStartState == FastStartAcknowledged && m_MediaChannelInfoB.codec != VkTCL::CodecType::Undefined) {
    CONN_TRACE(Tools::TraceInfo, kName,
               " No fast start channels in Connect but fast start already acknowledged => send H.225 Connect");
    if (!SndVkTclConnect()) {
      CONN_TRACE(Tools::TraceError, kName, " Sending VkTCL Connect failed.");
      return false;
    }
  } else if (m_bDirectionAtoBDone && m_bDirectionBtoADone && !IsDoingT38StreamSwitch) {
    // Both directions are set up through H.245, so the media is complete. During a T.38 switch the
    // Connect is not sent from here.
    if (!SndVkTclConnect()) {
      CONN_TRACE(Tools::TraceError, kName, " Sending VkTCL Connect failed.");
      return false;
    }
  }
  // Reached without fast start entries, also when no VkTCL Connect has been sent yet; the flag
  // then records that the peer has already answered.
  H225ConnectReceived = true;
  return true;
}
