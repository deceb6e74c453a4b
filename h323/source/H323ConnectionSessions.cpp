// The connection's RTP session table, its bandwidth account and the hooks its logical channels call.
#include "h323/H245NegLogicalChannel.h"
#include "h323/H323Channel.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Module.h"
#include "h323/RTP.h"

#include "asn/H245.h"
#include "velklib/Trace.h"

// Keeps the call's RTP sessions by number behind a recursive lock, accounts for its bandwidth in
// an atomic counter, and forwards channel events to the endpoint or the logical channel
// negotiator. UseSession either counts one more use of a listed session or makes and lists a new
// one, and ReleaseSession gives a use back. A plain lookup leaves the use count alone. The
// bandwidth account needs no lock, because its check and its subtraction succeed or fail as one
// step.
RTP_UDP* H323Connection::FindSession(unsigned sessionID) {
  std::lock_guard<std::recursive_mutex> lock(sessionLock);
  auto found = rtpSessions.find(sessionID);
  if (found == rtpSessions.end()) return nullptr;
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "H323Connection::FindSession",
           "() Found existing session " << sessionID);
  return found->second;
}

RTP_UDP* H323Connection::UseSession(unsigned sessionID, const H245_TransportAddress& mediaAddress) {
  std::lock_guard<std::recursive_mutex> lock(sessionLock);
  auto found = rtpSessions.find(sessionID);
  if (found != rtpSessions.end()) {
    VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "H323Connection::UseSession",
             "() Found existing session " << sessionID);
    found->second->IncrementUse();
    return found->second;
  }
  // The tag is tested before the cast, and a null result covers both a multicast address and an
  // empty choice. A session already in the table is returned above without looking at mediaAddress
  // at all.
  const auto* unicast = mediaAddress.GetTag() == H245_TransportAddress::e_unicastAddress
                            ? dynamic_cast<const H245_UnicastAddress*>(mediaAddress.GetObjectPtr())
                            : nullptr;
  if (unicast == nullptr || unicast->GetTag() != H245_UnicastAddress::e_iPAddress) return nullptr;  // IPv4 unicast only
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "H323Connection::UseSession", "() Creating session " << sessionID);
  auto* session = new RTP_UDP(*this, sessionID, endpoint.rtpBasePort, endpoint.rtpLastPort);
  session->SetAcceptAnySource(endpoint.rtpAcceptAnySource);
  const auto* module = GetH323Module();
  // An unbound session is refused only when a module exists and does not pass media through. The
  // check comes before the table is written, so a refused session leaves no entry behind.
  if (module != nullptr && module->mediaPassThrough == 0 && !session->IsBound()) {
    delete session;
    return nullptr;
  }
  rtpSessions[sessionID] = session;
  return session;
}

void H323Connection::ReleaseSession(unsigned sessionID) {
  std::lock_guard<std::recursive_mutex> lock(sessionLock);
  auto found = rtpSessions.find(sessionID);
  if (found == rtpSessions.end()) return;
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "H323Connection::ReleaseSession",
           "() Releasing session " << sessionID);
  found->second->DecrementUse();
}

// With release set the amount goes back unconditionally; otherwise it is taken only if enough is
// left.
bool H323Connection::UseBandwidth(unsigned bandwidth, bool release) {
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323Connection::UseBandwidth",
           "() Bandwidth request: " << (release ? "+" : "-") << bandwidth);
  if (release) {
    bandwidthAvailable += bandwidth;
    return true;
  }
  // A failed exchange reloads available, so the limit is tested again against the newest value.
  // With 1000 left, a request for 640 leaves 360; a second one for 640 is refused and the 360
  // stay.
  unsigned available = bandwidthAvailable.load();
  do {
    if (available < bandwidth) {
      VK_TRACE(Tools::TraceError, H323TraceStack(), this, 0, "H323Connection::UseBandwidth",
               "() Available bandwidth exceeded");
      return false;
    }
  } while (!bandwidthAvailable.compare_exchange_weak(available, available - bandwidth));
  return true;
}

Tools::SIpAddress H323Connection::GetSourceMediaTSAP(int) const { return mediaTSAP; }
Tools::SIpAddress H323Connection::GetSourceMediaCtrlTSAP(int) const { return mediaCtrlTSAP; }

void H323Connection::SetSourceMediaTSAP(const Tools::SIpAddress& media, const Tools::SIpAddress& control) {
  mediaTSAP = media;
  mediaCtrlTSAP = control;
}

bool H323Connection::OnRecvLogChAck(H323Channel&, const H245_OpenLogicalChannelAck&) { return true; }

bool H323Connection::OnChannelStart(H323Channel& channel) { return endpoint.OnStartChannel(*this, channel); }

bool H323Connection::OpenAudioChannel(bool isEncoding, unsigned bufferSize, H323Codec* codec) {
  return endpoint.OpenAudioChannel(*this, isEncoding, bufferSize, codec);
}

// Without a negotiator there is nothing to close and the result is false; fromRemote tells the
// receiving channel numbers from the transmitting ones.
bool H323Connection::CloseLogicalChannel(unsigned number, bool fromRemote) {
  if (logicalChannels == nullptr) {
    VK_TRACE(Tools::TraceWarning, H323TraceStack(), this, 0, "H323Connection::CloseLogicalChannel",
             "() No logical channel negotiator to close " << (fromRemote ? "Rx-" : "Tx-") << number);
    return false;
  }
  return logicalChannels->Close(number, fromRemote);
}

void H323Connection::OnChannelClosed(H323Channel& channel) { endpoint.OnChannelClosed(*this, channel); }
