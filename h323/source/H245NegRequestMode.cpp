// Request mode and round-trip delay negotiators.
#include "h323/H245NegRequestMode.h"

#include "h323/H323Capabilities.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Module.h"
#include "h323/H323PDU.h"
#include "velklib/Trace.h"

H245NegRequestMode::H245NegRequestMode(H323EndPoint& endpoint, H323Connection& connection)
    : H245Negotiator(endpoint, connection) {
  VK_TRACE(Tools::TraceInfo3, H323TraceH245(), TraceId(), 0, "H245NegReqMode::H245NegReqMode",
           "(ep=" << static_cast<const void*>(&endpoint) << ", conn=" << static_cast<const void*>(&connection)
                  << ")");
}

// One request runs at a time: while awaitingResponse is set, this returns false and sends nothing.
// A true result means that the request was written, not that the peer agreed. The outcome comes
// later through HandleAck, HandleReject or HandleTimeout, which clear the flag.
bool H245NegRequestMode::StartRequest(const H323Capability& capability) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegRequestMode::StartRequest",
           "() Started request mode: outSeq=" << outSeq << AwaitingText());
  if (awaitingResponse) return false;
  // Numbers stay within 0 to 255, so 255 is followed by 0. The fresh number is what makes a late
  // answer to an earlier request fail the comparison in HandleAck and HandleReject.
  outSeq = (outSeq + 1) % 256;
  Arm(endpoint.logicalChannelTimeout);
  awaitingResponse = true;
  const H323Capability* local = owner->GetLocalCapabilities().FindCapability2(capability);
  if (local == nullptr) {
    // Nothing goes out: the time-out ends the request.
    VK_TRACE(Tools::TraceError, H323TraceH245(), TraceId(), 0, "H245NegRequestMode::StartRequest",
             "() Could not find local capability!");
    return false;
  }
  H323ControlPDU pdu;
  H245_RequestMode& request = pdu.BuildRequestMode(unsigned(outSeq));
  // The request carries a single description with a single element, so the peer has just one mode
  // to accept or refuse.
  request.requestedModes.SetSize(1);
  auto& description = static_cast<H245_ModeDescription&>(request.requestedModes[0]);
  description.SetSize(1);
  local->OnSendingPDU(static_cast<H245_ModeElement&>(description[0]));
  return Write(pdu);
}

bool H245NegRequestMode::HandleRequest(const H245_RequestMode& pdu) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  inSeq = int(pdu.sequenceNumber.GetValue());
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegRequestMode::HandleRequest",
           "() Received request mode: inSeq=" << inSeq << AwaitingText());
  // Both answers are prepared before the connection is asked, because OnRequestModeChange gets
  // both and may fill in details. Just one of them is then written.
  H323ControlPDU ackPdu, rejectPdu;
  H245_RequestModeAck& ack =
      ackPdu.BuildRequestModeAck(unsigned(inSeq), H245_RequestModeAck_response::e_willTransmitMostPreferredMode);
  H245_RequestModeReject& reject =
      rejectPdu.BuildRequestModeReject(unsigned(inSeq), H245_RequestModeReject_cause::e_modeUnavailable);
  int selected = 0;
  if (!owner->OnRequestModeChange(pdu, ack, reject, selected)) return Write(rejectPdu);
  // selected is an index into requestedModes, where 0 is the peer's first choice. With three modes
  // offered and selected at 2, the ack is retagged as less preferred and requestedModes[2] goes to
  // OnModeChanged below.
  if (selected != 0)
    ack.response.SetTag(H245_RequestModeAck_response::e_willTransmitLessPreferredMode, AsnDefaultTagClass);
  // The ack goes out before the mode changes; if it can't be written, OnModeChanged isn't called
  // and the current mode stays.
  if (!Write(ackPdu)) return false;
  if (selected >= 0 && size_t(selected) < pdu.requestedModes.GetSize())
    owner->OnModeChanged(static_cast<const H245_ModeDescription&>(pdu.requestedModes[size_t(selected)]));
  return true;
}

bool H245NegRequestMode::HandleAck(const H245_RequestModeAck& pdu) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegRequestMode::HandleAck",
           "() Received ack on request mode: outSeq=" << outSeq << AwaitingText());
  // An answer counts only while a request is open and its number matches. With outSeq at 7, an ack
  // for 6 is dropped and the timer runs on. Dropping it still returns true.
  if (awaitingResponse && int(pdu.sequenceNumber.GetValue()) == outSeq) {
    awaitingResponse = false;
    Disarm("H245NegRequestMode::HandleAck");
    owner->OnAcceptModeChange(pdu);
  }
  return true;
}

bool H245NegRequestMode::HandleReject(const H245_RequestModeReject& pdu) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegRequestMode::HandleReject",
           "() Received reject on request mode: outSeq=" << outSeq << AwaitingText());
  if (awaitingResponse && int(pdu.sequenceNumber.GetValue()) == outSeq) {
    awaitingResponse = false;
    Disarm("H245NegRequestMode::HandleReject");
    // The reject is passed on so that the connection can see the cause; HandleTimeout calls the
    // same method with nullptr, so a null pointer there means that no answer came.
    owner->OnRefusedModeChange(&pdu);
  }
  return true;
}

bool H245NegRequestMode::HandleRelease(const H245_RequestModeRelease&) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegRequestMode::HandleRelease",
           "() Received release on request mode: inSeq=" << inSeq << AwaitingText());
  return true;
}

void H245NegRequestMode::HandleTimeout() {
  {
    // The lock lives in an inner block because ReleaseTimerReference may drop the last reference
    // and destroy this object; the lock must be gone by then.
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegRequestMode::HandleTimeout",
             "() Timeout on request mode: outSeq=" << outSeq << AwaitingText());
    if (awaitingResponse) {
      awaitingResponse = false;
      H323ControlPDU release;
      release.BuildIndication(H245_IndicationMessage::e_requestModeRelease);
      Write(release);
      owner->OnRefusedModeChange(nullptr);
    }
    ReportError(ModeRequest, "Timeout");
  }
  ReleaseTimerReference();
}

// ---- Round-trip delay -------------------------------------------------------------------------------

H245NegRoundTripDelay::H245NegRoundTripDelay(H323EndPoint& endpoint, H323Connection& connection)
    : H245Negotiator(endpoint, connection) {
  VK_TRACE(Tools::TraceInfo3, H323TraceH245(), TraceId(), 0, "H245NegRTD::H245NegRTD",
           "(ep=" << static_cast<const void*>(&endpoint) << ", conn=" << static_cast<const void*>(&connection)
                  << ")");
}

bool H245NegRoundTripDelay::HandleReq(const H245_RoundTripDelayRequest& pdu) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegRoundTripDelay::HandleReq",
           "() Started round trip delay: seq=" << sequenceNumber << AwaitingText());
  H323ControlPDU response;
  // The reply echoes the number from the peer's request. Our own sequenceNumber belongs to
  // requests going the other way and is just traced here.
  response.BuildRoundTripDelayResponse(unsigned(pdu.sequenceNumber.GetValue()));
  return Write(response);
}

bool H245NegRoundTripDelay::HdlRespons(const H245_RoundTripDelayResponse& pdu) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegRoundTripDelay::HdlRespons",
           "() Started round trip delay: seq=" << sequenceNumber << AwaitingText());
  // Only the response to the open request is timed. Clearing the flag makes a repeated response
  // fall through, so it can't overwrite roundTripTime with a longer value.
  if (awaitingResponse && unsigned(pdu.sequenceNumber.GetValue()) == sequenceNumber) {
    awaitingResponse = false;
    roundTripTime = Tools::STimeInterval::Now() - tripStartTime;
  }
  return true;
}
