// How media negotiation goes on after the Setup: the peer's fast-start answer (and later answers to an
// acknowledged fast start), the separate H.245 channel to an address the peer presents, and the
// terminal adapters whose fast start or early H.245 must be avoided.
#include "asn/H225.h"
#include "asn/H245.h"
#include "asn/PerStream.h"
#include "h323/H245NegLogicalChannel.h"
#include "h323/H323Capability.h"
#include "h323/H323Channel.h"
#include "h323/H323FastStart.h"
#include "h323/H323Module.h"
#include "h323/H323Transport.h"
#include "h323integration/SH323BaseCall.h"
#include "h323integration/SH323Connection.h"
#include "h323integration/SH323PeerQuirks.h"
#include "SH323ConnText.h"
#include "SH323ConnTrace.h"
#include "velklib/TraceUtil.h"

#include <exception>

namespace {


// The listed product of the endpoint type's vendor (null when it is none of them) and the listed
// version it reports (null when it reports none of them).
struct ProductMatch {
  const SH323PeerQuirks::BadProduct* product = nullptr;
  const char* version = nullptr;
};

// There are three outcomes: both pointers null for an unlisted or missing product, the product
// alone for an unlisted version, and both set for a full match. Callers act on the version and use
// the product alone for tracing.
ProductMatch MatchBadProduct(const H225_EndpointType& info) {
  ProductMatch match;
  if (!info.HasOptionalField(H225_EndpointType::e_vendor) ||
      !info.vendor.HasOptionalField(H225_VendorIdentifier::e_productId))
    return match;
  match.product = SH323PeerQuirks::FindBadProduct(info.vendor.productId.GetValue());
  // The version is looked up within the matched product, so the same version text under another
  // product does not count.
  if (match.product != nullptr && info.vendor.HasOptionalField(H225_VendorIdentifier::e_versionId))
    match.version = SH323PeerQuirks::FindBadVersion(*match.product, info.vendor.versionId.GetValue());
  return match;
}

}  // namespace

// ---- Peer quirks -----------------------------------------------------------------------------------------

bool SH323Connection::IsBadFastStrtCl(const H225_EndpointType& sourceInfo) {
  static const char* const kName = "SH323Connection::IsBadFastStrtCl";
  // The quirk lists apply on the server; other service types treat every peer as able to use fast
  // start.
  if (endpoint.GetServiceType() != SH323Endpoint::ServiceServer) return false;
  // No leg exists yet: the side letter is part of the text.
  const ProductMatch match = MatchBadProduct(sourceInfo);
  if (match.product != nullptr) {
    VK_TRACE(Tools::TraceInfo3, SH323TraceModule(), this, GetCallReference(), kName,
             "A Setup received from " << match.product->name);
    // A listed product alone is not enough: fast start is prevented only if the reported version
    // is listed too.
    if (match.version != nullptr) {
      VK_TRACE(Tools::TraceInfo, SH323TraceModule(), this, GetCallReference(), kName,
               "A Setup from " << match.product->name << " (" << match.version << ") -> prevent using fast start!");
      return true;
    }
  }
  VK_TRACE(Tools::TraceInfo3, SH323TraceModule(), this, GetCallReference(), kName,
           "A It is NOT a 'prevent using fast start' client!");
  return false;
}

// Tells whether the peer that sent this Connect is one whose presented H.245 address must not be
// used. OnOutgoingCall keeps the early channel when the answer is true.
bool SH323Connection::IsBadEarlyH245Cl(const H225_Connect_UUIE& connect) {
  static const char* const kName = "SH323Connection::IsBadEarlyH245Cl";
  if (endpoint.GetServiceType() != SH323Endpoint::ServiceServer) return false;
  // The flag is set when the Setup is sent with early H.245 and cleared by RetireEarlyH245, so
  // after a retirement the answer is false whatever the product.
  if (!m_bEarlyH245) {
    CONN_TRACE(Tools::TraceInfo3, kName, " It is not early H.245!");
    return false;
  }
  const ProductMatch match = MatchBadProduct(connect.destinationInfo);
  if (match.product != nullptr) {
    CONN_TRACE(Tools::TraceInfo3, kName, " Connect received from " << match.product->name);
    if (match.version != nullptr) {
      CONN_TRACE(Tools::TraceInfo, kName,
                 match.product->connectVerdict << match.product->name << " (" << match.version
                                               << ") -> prevent using presented h245Address!");
      return true;
    }
  }
  CONN_TRACE(Tools::TraceInfo3, kName, " It is NOT a 'prevent using presented H.245 address' client!");
  return false;
}

// ---- The separate H.245 channel ----------------------------------------------------------------------------

bool SH323Connection::StartCtrlChannel(const H225_TransportAddress& h245Address) {
  static const char* const kName = "SH323Connection::StartCtrlChannel";
  // Returns true when H.245 has a way to run, which need not be a new connection: an open channel
  // or the tunnel will do. Address types other than ipAddress are refused first, before anything
  // is closed.
  if (h245Address.GetTag() != H225_TransportAddress::e_ipAddress) {
    CONN_TRACE(Tools::TraceError, kName, " Connect of H245 failed: Unsupported transport");
    return false;
  }
  if (m_BaseCall == nullptr) {
    CONN_TRACE(Tools::TraceError, kName, " Base call pointer is zero!");
    return false;
  }
  // This must come before the test for an existing channel, since retiring sets controlChannel to
  // null and so lets the connect below go ahead.
  if (controlChannel != nullptr && !controlChannel->IsOpen()) {
    // Our early channel the peer never took: the address it presents now replaces it.
    CONN_TRACE(Tools::TraceInfo, kName,
               " Peer did not accept 'Early H.245' channel" << " -> close it and connect to h245Address found in message.");
    RetireEarlyH245();
  }
  // A channel that is already open is kept and the presented address is not used.
  if (controlChannel != nullptr) return true;
  CONN_TRACE(Tools::TraceInfo, kName, " H.245 Tunneling: " << int(IsH245Tunnelling()));
  // With tunnelling the H.245 messages run inside the signalling channel, so no second connection
  // is made.
  if (IsH245Tunnelling()) return true;
  if (H323Connection::StartCtrlChannel(h245Address)) return true;
  CONN_TRACE(Tools::TraceError, kName, " Connect of H245 failed: " << H323TransportAddressText(h245Address));
  return false;
}

// ---- Fast-start answers -------------------------------------------------------------------------------------

bool SH323Connection::HandleFastStartAcknowledge(const H225_ArrayOf_SAsnOctetString& fastStart) {
  static const char* const kName = "SH323Connection::HandleFastStartAcknowledge";
  // A first answer goes to the base class, which handles the proposals; a later one is applied to
  // the logical channels that exist already. Both paths then map the transmitting channel into the
  // media information for side B.
  H245NegLogicalChannels* channels = GetLogicalChannels();
  if (channels == nullptr) {
    CONN_TRACE(Tools::TraceError, kName, " Invalid pointer to logical channels map!");
    return false;
  }
  // Tested once, so that the channel texts are not built when this trace level is off.
  const bool listing = Tools::TraceTest(Tools::TraceInfo3, SH323TraceModule());
  auto list = [&](const char* label) {
    if (!listing) return;
    for (size_t i = 0; i < channels->GetSize(); ++i)
      if (H323Channel* channel = channels->GetChannelAt(i))
        CONN_TRACE(Tools::TraceInfo3, kName, label << i << ": " << SH323Text::ChannelText(*channel));
  };

  // No proposals are left open and the state is acknowledged, so the answer can't select channels
  // any more and can only update those in use.
  if (fastStartChannels.empty() && fastStartState == FastStartAcknowledged) {
    // A further answer after an acknowledged one: the peer may move its media.
    CONN_TRACE(Tools::TraceInfo, kName, " Check fast start channels again!");
    list(" old logical channel ");
    const bool decoded = ForEachFastStartProposal(fastStart, [&](const H245_OpenLogicalChannel& open) {
      if (Tools::TraceTest(Tools::TraceInfo2, H323TraceH225()))
        VK_TRACE(Tools::TraceInfo2, H323TraceH225(), this, GetCallReference(), kName,
                 "() Fast start open:" << Tools::TraceNewLine << open);
      // The entries are read from the caller's side: reverse parameters describe media we receive,
      // and an entry without them describes media we send.
      const bool reverse = open.HasOptionalField(H245_OpenLogicalChannel::e_reverseLogicalChannelParameters);
      const H323Capability* capability = GetLocalCapabilities().FindCapability4(
          reverse ? open.reverseLogicalChannelParameters.dataType : open.forwardLogicalChannelParameters.dataType);
      // Leaves just this entry, as do the other returns in the lambda; an entry with an unknown
      // capability does not fail the answer.
      if (capability == nullptr) return;
      const int wanted = reverse ? H323Channel::IsReceiver : H323Channel::IsTransmitter;
      for (size_t n = 0; n < channels->GetSize(); ++n) {
        H323Channel* channel = channels->GetChannelAt(n);
        // Compare gives 0 for equal capabilities. Channel slots can be null and are skipped.
        if (channel == nullptr || channel->GetCapability().Compare(*capability) != 0) continue;
        // A receiving entry needs a receiving channel of the same capability; a bidirectional
        // capability is accepted on a channel of either direction.
        if (channel->GetDirection() != wanted && !capability->IsBidirectional()) continue;
        unsigned cause = 0;
        // The channel takes the changed parameters from the entry. If it refuses, the error is
        // traced and the remaining entries are still handled.
        if (!channel->OnReceivedPDU(open, cause))
          VK_TRACE(Tools::TraceError, H323TraceH225(), this, GetCallReference(), kName,
                   "() Fast start channel open error: " << cause);
        // The first matching channel takes the entry, so one entry can't change two channels.
        return;
      }
    });
    if (!decoded) {
      VK_TRACE(Tools::TraceFatal, H323TraceH225(), this, GetCallReference(), kName,
               "() ### Exception in ASN decode of fast start entries thrown! ###");
      return false;
    }
    list(" new logical channel ");
  } else if (!H323Connection::HandleFastStartAcknowledge(fastStart)) {
    CONN_TRACE(Tools::TraceError, kName, " Error at H323Connection::HandleFastStartAcknowledge!");
    return false;
  }

  CONN_TRACE(Tools::TraceInfo, kName,
             " connectionState: " << ToString(GetConnectionState()) << ", fastStartState: " << ToString(GetFastStartState())
                                  << ", fastStartChannels: " << fastStartChannels.size()
                                  << ", logicalChannels: " << channels->GetSize());
  // Side B's media is described by one transmitting channel. With a receiver, a transmitter and a
  // second transmitter in the map, the first transmitter is mapped and the second ends the method.
  bool mapped = false;
  for (size_t i = 0; i < channels->GetSize(); ++i) {
    H323Channel* channel = channels->GetChannelAt(i);
    if (channel == nullptr) continue;
    if (listing) CONN_TRACE(Tools::TraceInfo3, kName, " logical channel " << i << ": " << SH323Text::ChannelText(*channel));
    if (channel->GetDirection() != H323Channel::IsTransmitter) continue;
    if (mapped) {
      // Leaves the leg's fast-start flag as it was.
      CONN_TRACE(Tools::TraceError, kName, " Already mapped media info of logical channel!");
      return true;
    }
    // A failed mapping leaves the marker false, so a later transmitting channel still gets its
    // chance.
    if (MapLogicalChannel(*channel, m_MediaChannelInfoB)) {
      CONN_TRACE(Tools::TraceInfo, kName, " Media info B: " << SH323Text::InfoText(m_MediaChannelInfoB));
      mapped = true;
    } else {
      CONN_TRACE(Tools::TraceError, kName, " Cannot map media info of logical channel!");
    }
  }
  // Reached also when no channel could be mapped, which is why OnOutgoingCall checks the codec for
  // side B and does not rely on this flag.
  if (SH323BaseCall* call = m_BaseCall) call->UsesFastStart = true;
  return true;
}
