// The connection's call signalling: the reading loop of the signalling transport, the dispatch of
// received messages, answering an incoming Setup and placing a call.
#include "h323/H245NegLogicalChannel.h"
#include "h323/H245Negotiator.h"
#include "h323/H323Channel.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323FastStart.h"
#include "h323/H323Listener.h"
#include "h323/H323Module.h"
#include "h323/H323PDU.h"
#include "h323/H323Transport.h"
#include "velklib/HeapCache.h"
#include "velklib/Ref.h"
#include "velklib/StackRelease.h"
#include "velklib/Trace.h"
#include "velklib/TraceUtil.h"

#include "asn/PerStream.h"

#include <exception>
#include <memory>
#include <vector>

namespace {


// False when there is no module, so KeepFastStartChannels then drops channels that are not
// running.
bool MediaPassThrough() {
  const H323Module* module = GetH323Module();
  return module != nullptr && module->mediaPassThrough != 0;
}

std::vector<unsigned char> GuidOf(const SAsnOctetString& guid) { return guid.GetValue(); }

}  // namespace

// The result tells whether the call took the transport, not whether the message was handled well.
// It is false while the transport is still the caller's, and true once the connection has it, even
// if the first message then made the call end.
bool H323Connection::HandleFirstSignalPDU(H323TransportTCP& transport, H225TransportThread& thread,
                                          std::unique_ptr<H323SignalPDU>& pdu) {
  H323EndPoint* endpoint = transport.GetEndPoint();
  if (endpoint == nullptr) return false;
  H323Connection* listed = endpoint->GetConnection(transport, pdu->GetQ931().GetCallReference(), true);
  if (listed == nullptr) return false;
  // Held while the signalling runs: the call may be cleared and leave the table meanwhile.
  Tools::SRef<H323Connection> connection(listed, VK_HERE);
  connection->AttachSignalChannel(&transport);
  // AttachSignalChannel has no result and leaves an open channel in place, so comparing the
  // pointers is how to learn whether this transport went in.
  if (connection->GetSignalChannel() != &transport) {
    // The call already has its signalling connection: this one is not taken.
    VK_TRACE(Tools::TraceError, H323TraceH225(), connection.Get(), 0, "H323Connection::HandleFirstSignalPDU",
             "() Call " << connection->GetCallToken() << " already has a signalling channel");
    connection.Reset(VK_HERE);
    return false;
  }
  // The transport is the connection's now; its closing joins and deletes this thread.
  thread.SetAutoDelete(Tools::SThread::OwnerDeletes);
  // The endpoint lists the call and the call owns its signalling: the endpoint's teardown clears it.
  thread.HandOverDone();
  // Ownership is settled before this point because handling the first message can already clear
  // the call, and for a Setup it can last until the application answers.
  if (connection->HandleSignalPDU(*pdu)) {
    pdu.reset();  // the first message is handled: it need not wait for the call's end
    connection->HandleSigChannel();
  } else {
    VK_TRACE(Tools::TraceInfo, H323TraceH225(), connection.Get(), 0, "H323Connection::HandleFirstSignalPDU",
             "() Signal channel stopped on first PDU.");
    connection->ClearCall(AbnormalTermination);
  }
  // The last use of the call here: from now on this thread holds no reference, so nothing after it
  // may touch the connection.
  connection.Reset(VK_HERE);
  return true;
}

// Takes the transport only if there is no channel or the present one is closed; the closed one is
// deleted, as the connection owns it. With an open channel the call does nothing.
void H323Connection::AttachSignalChannel(H323TransportTCP* transport) {
  if (signallingChannel != nullptr && signallingChannel->IsOpen()) return;
  delete signallingChannel;
  signallingChannel = transport;
}

// Stamps the tunnelling flag as it stands at the moment of writing, so once HandleSignalPDU has
// cleared it, later messages tell the remote side too. False means that nothing was sent or that
// the write failed.
bool H323Connection::WriteSignalPDU(H323SignalPDU& pdu) {
  if (signallingChannel == nullptr || !signallingChannel->IsOpen()) return false;
  pdu.h323_uu_pdu.IncludeOptionalField(H225_H323_UU_PDU::e_h245Tunneling);
  pdu.h323_uu_pdu.h245Tunneling.SetValue(h245Tunnelling.load());
  return pdu.Write(*signallingChannel);
}

// A message without a display name keeps the name learned earlier, since most messages need not
// repeat it.
void H323Connection::TakeDisplayName(const H323SignalPDU& pdu) {
  const std::string name = pdu.GetQ931().GetDisplayName();
  if (!name.empty()) remoteDisplayName = name;
}

// The last indicator received stays in force; a message without one changes nothing.
// OnRecvSigSetup hands the stored value to BuildAlerting.
void H323Connection::TakeProgressIndicator(const H323SignalPDU& pdu) {
  Q931::ProgressIndicator progress;
  if (!pdu.GetQ931().GetProgressIndicator(progress)) return;
  VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::TakeProgressIndicator",
           "() Found progress indicator: " << Q931::ProgressDescriptionToString(progress));
  progressIndicator = progress;
}

// The response is stored before the signal, because the thread woken in OnRecvSigSetup reads it at
// once. In the other order it could wake and still find AnswerCallPending.
void H323Connection::AnsweringCall(AnswerCallResponse response) {
  answerResponse = response;
  answerSync.Signal();
}

// Reads and handles messages one after another until the channel closes, a read or a handler
// fails, or the quiet leg is handed to the endpoint's watcher. The first two kinds of failure
// clear the call; the handover leaves it running.
void H323Connection::HandleSigChannel() {
  VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::HandleSigChannel",
           "() Reading PDUs: callRef=" << GetCallReference());
  // Set once the leg went quiet and this thread gave back what its messages left behind; cleared by
  // the next message.
  bool settled = false;
  while (signallingChannel != nullptr && signallingChannel->IsOpen()) {
    // The thread is the call's own and waits for the next message, mostly for the call's length: the
    // storage it kept for values of the messages so far goes back, through the pool's workers (a call
    // has such a thread on each leg; a Setup's values alone are 7 KB).
    OnSignalPDUsHandled();
    SAsnObject::HandThreadStorageOver();
    // Settling is tried once for each quiet spell. After Settled the loop goes straight to the
    // read; after Busy the flag stays false, so the next round tries again.
    if (!settled) {
      const QuietLeg quiet = SettleWhenQuiet();
      if (quiet == QuietLeg::HandedOver) {
        // The watcher starts a thread for the next message; this one must not touch the call again.
        VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::HandleSigChannel",
                 "() Signal channel quiet, waiting without a thread: callRef=" << GetCallReference());
        return;
      }
      settled = quiet == QuietLeg::Settled;
    }
    // The message is made once its octets are in, on the heap: the frames this thread waits in stay
    // resident for the call's length and hold no message object (3 KB) that way.
    std::unique_ptr<H323SignalPDU> pdu;
    {
      // The inner scope frees the raw octets before the message is handled, which for a Setup can
      // take as long as the application needs to answer.
      Tools::SByteArray octets;
      if (signallingChannel->ReadPDU(octets)) {
        pdu = std::make_unique<H323SignalPDU>();
        // A message that does not decode is dropped here and then ends the call in the same way as
        // a failed read.
        if (!pdu->ProcessReadData(octets)) pdu.reset();
      }
    }
    if (pdu == nullptr) {
      // SendSignalSetup puts the call set-up time-out on reads and OnRecvSigConnect lifts it
      // again. A read that times out under it therefore means that no Connect came in time, hence
      // the no-answer reason.
      ClearCall(signallingChannel->GetErrorCode(Tools::ChannelSlotRead) == Tools::ChannelTimeout
                    ? NoAnswerTermination
                    : AbnormalTermination);
      signallingChannel->Close();
      break;
    }
    settled = false;
    // A Release Complete ends up here as well, although it was handled: DispatchSignalPDU returns
    // false for it after calling ClearCall with a reason of its own.
    if (!HandleSignalPDU(*pdu)) {
      ClearCall(AbnormalTermination);
      break;
    }
  }
  VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::HandleSigChannel",
           "() Signal channel closed.");
}

// Busy means read now and try again later, Settled means this thread waits on with its memory
// given back, and HandedOver means the caller must return without touching the call.
H323Connection::QuietLeg H323Connection::SettleWhenQuiet() {
  // Only while reads wait without a time-out (the wait below must not stretch one). The call's state is
  // not asked: an incoming leg's Connect goes out from another thread while this one waits.
  if (signallingChannel->GetReadTimeout().GetMilliseconds() < Tools::ChannelInfiniteTimeout) return QuietLeg::Busy;
  // A message that arrives within the quiet period is read by the present thread, so a leg in the
  // middle of its set-up is not parked between two messages.
  if (signallingChannel->WaitReadable(endpoint.quietSignallingAfter)) return QuietLeg::Busy;
  // Quiet: the leg is likely to wait for the rest of the call. The endpoint's watcher waits for its
  // next message instead of this thread, whose stack and allocator cache go with it.
  if (endpoint.ParkQuietSignalling(*signallingChannel, *this)) return QuietLeg::HandedOver;
  // This thread waits on: what the set-up left in its allocator cache (strings, encoded messages, the
  // call's routing) would stay allocated that long, and so would the stack pages its deepest work
  // touched below the wait's frames.
  if (!Tools::HandHeapCacheOver()) return QuietLeg::Busy;  // another thread's just now: after the next wait
  Tools::ReleaseUnusedStack();
  return QuietLeg::Settled;
}

// Updates the tunnelling flag, dispatches the message and only then handles the H.245 it may
// carry. If the dispatch fails, the tunnelled part is left alone and the caller ends the call.
bool H323Connection::HandleSignalPDU(H323SignalPDU& pdu) {
  const unsigned type = pdu.GetQ931().GetMessageType();
  VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::HandleSignalPDU",
           "() Handling PDU: " << Q931::GetMessageTypeName(type) << " callRef=" << GetCallReference());
  switch (type) {
    // These types say nothing about tunnelling, so a Status without the field leaves the flag as
    // it is. With the other types a missing or false field switches tunnelling off: an Alerting
    // without it is enough. This method never switches it on.
    case Q931::SetupAckMsg: case Q931::NotifyMsg: case Q931::StatusEnquiryMsg: case Q931::InformationMsg:
    case Q931::StatusMsg:
      break;
    default:
      if (!pdu.h323_uu_pdu.HasOptionalField(H225_H323_UU_PDU::e_h245Tunneling) ||
          !pdu.h323_uu_pdu.h245Tunneling.GetValue())
        h245Tunnelling = false;
  }
  if (!DispatchSignalPDU(pdu)) return false;
  HandleTunnelPDU(pdu, nullptr);
  return true;
}

// False from here stops the reading loop. A handler that merely has nothing to do must therefore
// return true.
bool H323Connection::DispatchSignalPDU(H323SignalPDU& pdu) {
  bool handled = true;
  switch (pdu.GetQ931().GetMessageType()) {
    case Q931::AlertingMsg: handled = OnRecvAlerting(pdu); break;
    case Q931::CallProceedingMsg: handled = OnRecvCallProc(pdu); break;
    case Q931::ProgressMsg: handled = OnRecvProgress(pdu); break;
    case Q931::SetupMsg:
      if (HadAnsweredCall()) {
        // A call answers one Setup; a repeated one must not restart it with new identifiers.
        VK_TRACE(Tools::TraceWarning, H323TraceH225(), this, 0, "H323Connection::HandleSignalPDU",
                 "() Ignoring a further Setup for callRef=" << GetCallReference());
        // Leaving with handled still true keeps the call going; the repeated Setup is dropped
        // without an answer.
        break;
      }
      handled = OnRecvSigSetup(pdu);
      break;
    case Q931::ConnectMsg: handled = OnRecvSigConnect(pdu); break;
    case Q931::SetupAckMsg: handled = OnReceivedSetupAck(pdu); break;
    case Q931::FacilityMsg: handled = OnRecvFacility(pdu); break;
    case Q931::NotifyMsg: handled = OnReceivedNotify(pdu); break;
    case Q931::StatusEnquiryMsg: handled = OnReceivedStatusEnquiry(pdu); break;
    case Q931::InformationMsg: handled = OnReceivedInformation(pdu); break;
    case Q931::StatusMsg: handled = OnReceivedStatus(pdu); break;
    case Q931::ReleaseCompleteMsg: {
      // The call reference is released: clearing sends no Release Complete back.
      releaseCompleteReceived = true;
      OnReceivedReleaseComplete(pdu);
      // The reason depends on how far the call got: established or paused gives RemoteTermination,
      // an incoming call the application has not yet answered gives CallAbortTermination, and the
      // rest give RefusalTermination.
      const CallStates state = GetConnectionState();
      ClearCall(state == EstablishedConnection || state == TransmitterSidePaused ? RemoteTermination
                : GetAnswerResponse() == AnswerCallPending                         ? CallAbortTermination
                                                                                    : RefusalTermination);
      return false;
    }
    default: handled = OnUnknownSigPDU(pdu); break;
  }
  return handled;
}

// Runs the whole answering side on the signalling thread: first reply, caller's name, gatekeeper
// admission, fast start, Alerting, the wait for the application, and then the Connect or a
// separate H.245 connection. False at any step makes the caller clear the call, in addition to a
// ClearCall made here with a more exact reason.
bool H323Connection::OnRecvSigSetup(H323SignalPDU& pdu) {
  auto* setup = dynamic_cast<H225_Setup_UUIE*>(pdu.h323_uu_pdu.h323_message_body.GetObjectPtr());
  if (setup == nullptr) return false;
  SetIncomingCall(true);
  // The identifiers are stored before any reply is built, because Call Proceeding, Alerting and
  // Connect all repeat the call identifier.
  if (setup->HasOptionalField(H225_Setup_UUIE::e_callIdentifier)) SetCallIdentifier(GuidOf(setup->callIdentifier.guid));
  SetConferenceIdentifier(setup->conferenceID.GetValue());

  H323SignalPDU answer;
  // Overlap sending needs the endpoint's option, the caller's consent and a Setup without the
  // Sending Complete element, which would mark the number as whole. In the other cases the answer
  // is Call Proceeding.
  const bool overlap = GetEndPoint().overlapOption && setup->HasOptionalField(H225_Setup_UUIE::e_canOverlapSend) &&
                       setup->canOverlapSend.GetValue() && !pdu.GetQ931().HasIE(Q931::SendingCompleteIE);
  if (overlap) {
    VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::OnRecvSigSetup",
             "() Sending setup acknowledge PDU");
    answer.BuildSetupAcknowledge(GetCallReference());
  } else {
    VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::OnRecvSigSetup",
             "() Sending call proceeding PDU");
    answer.BuildCallProceeding(*this, GetCallReference(), GetCallIdentifier());
  }
  // This first reply goes out before the gatekeeper and the application are asked, so the caller
  // does not wait for either to hear something.
  if (!WriteSignalPDU(answer)) return false;

  if (setup->HasOptionalField(H225_Setup_UUIE::e_sourceAddress) && setup->sourceAddress.GetSize() > 0) {
    auto alias = [&](size_t i) {
      return H323GetAliasAddressString(static_cast<const H225_AliasAddress&>(setup->sourceAddress[i]));
    };
    const size_t count = setup->sourceAddress.GetSize();
    // The first alias is the name and the others follow in brackets: aliases A, B and C give "A
    // (B, C)", a single A stays "A".
    std::string name = alias(0);
    if (count > 1) {
      name += " (";
      for (size_t i = 1; i < count; ++i) name += (i > 1 ? ", " : "") + alias(i);
      name += ")";
    }
    remoteDisplayName = name;
  } else {
    // Without source aliases the Q.931 display name serves, and if that is empty too, the remote
    // address.
    remoteDisplayName = pdu.GetQ931().GetDisplayName();
    if (remoteDisplayName.empty() && signallingChannel != nullptr)
      remoteDisplayName = signallingChannel->GetRemoteAddress();
  }

  // Without a gatekeeper the block is skipped and the call goes on. The reference is dropped right
  // after the request, so the gatekeeper is not held for the rest of the set-up.
  if (auto gatekeeper = Tools::SRef<H323Gatekeeper>::Adopt(GetEndPoint().GetGatekeeper(), VK_HERE)) {
    const bool admitted = gatekeeper->AdmissionRequest(*this);
    gatekeeper.Reset(VK_HERE);
    gatekeeperAdmitted = admitted;
    if (!admitted) {
      ClearCall(GatekeeperForcedTermination);
      return false;
    }
  }

  // Placed after the admission so that no channels are created for a call the gatekeeper refuses.
  if (setup->HasOptionalField(H225_Setup_UUIE::e_fastStart) && !TakeFastStartProposals(setup->fastStart)) return false;

  H323SignalPDU alerting;
  alerting.BuildAlerting(*this, GetCallReference(), GetCallIdentifier(), progressIndicator);
  // The Alerting is already built and goes in by reference, so whatever the hook changes in it is
  // still sent.
  if (!AcceptIncomingCall(pdu, alerting)) {
    ClearCall(NoAcceptTermination);
    VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H323Connection::OnRecvSigSetup",
             "() Application not accepting calls");
    return false;
  }
  VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::OnRecvSigSetup",
           "() Incoming call accepted - sending Alerting PDU");
  // Has to come before the write: anything added to the Alerting afterwards would not reach the
  // caller.
  HandleTunnelPDU(pdu, &alerting);
  if (!WriteSignalPDU(alerting)) return false;

  H323SignalPDU connect;
  connect.BuildConnect(*this, GetCallReference(), GetCallIdentifier(), GetConferenceIdentifier());
  // The Connect is built before the application is asked, which lets the hook alter it before it
  // is sent.
  answerResponse = OnAnswerCall(remoteDisplayName, pdu, connect);
  VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::OnRecvSigSetup",
           "() Answer call response: " << int(GetAnswerResponse()));
  // This is also the thread that reads the signalling, so it cannot simply sleep until the
  // application decides. It waits up to 500 ms for AnsweringCall, then looks once for a message,
  // so that a caller who hangs up is noticed within about half a second.
  while (GetAnswerResponse() == AnswerCallPending) {
    if (answerSync.Wait(Tools::STimeInterval(500))) break;
    if (signallingChannel == nullptr) return false;
    const Tools::STimeInterval saved = signallingChannel->GetReadTimeout();
    // A zero time-out makes the read a mere poll. The saved value is put back before the message
    // is handled, so handlers and later reads see the usual time-out.
    signallingChannel->SetReadTimeout(0);
    H323SignalPDU polled;
    const bool read = polled.Read(*signallingChannel);
    const int error = signallingChannel->GetErrorCode(Tools::ChannelSlotRead);
    signallingChannel->SetReadTimeout(saved);
    if (read && !HandleSignalPDU(polled)) return false;
    // A time-out only says that no message was waiting; other read errors end the set-up.
    if (!read && error != Tools::ChannelTimeout) return false;
    // The call may have been shut down from elsewhere during the wait, while the response is still
    // pending.
    if (GetConnectionState() == ShuttingDownConnection) return false;
  }
  if (GetAnswerResponse() == AnswerCallDenied) {
    VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::OnRecvSigSetup",
             "() Application has declined to answer incoming call");
    ClearCall(AnswerDeniedTermination);
    return false;
  }
  // FastStartResponse is set only if at least one proposal became a channel, so local channels are
  // selected here just for a usable offer.
  if (fastStartState == FastStartResponse) OnSelectLogChan(true);
  KeepFastStartChannels();
  // Tested before the state is set, because HasExecutedSignalConnect would otherwise overwrite a
  // shutdown that began meanwhile.
  if (GetConnectionState() == ShuttingDownConnection) return false;
  SetConnectionState(HasExecutedSignalConnect);
  // The list can be empty here even though the caller offered fast start, when no proposal was
  // usable or no channel was running. The call then goes on with H.245 below.
  if (!fastStartChannels.empty()) {
    VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::OnRecvSigSetup",
             "() Accepting fastStart for " << fastStartChannels.size() << " channels");
    auto* body = static_cast<H225_Connect_UUIE*>(connect.h323_uu_pdu.h323_message_body.GetObjectPtr());
    body->IncludeOptionalField(H225_Connect_UUIE::e_fastStart);
    // The answer is built with IsTransmitter, where the offer in OfferFastStart uses IsReceiver.
    for (H323Channel* channel : fastStartChannels)
      BuildFastStrtList(*channel, body->fastStart, H323Channel::IsTransmitter);
    // This drops the pointers, not the channels, which KeepFastStartChannels has added to the
    // negotiator if there is one.
    fastStartChannels.clear();
    // The optional field is already marked present, so an empty list would announce fast start
    // without a channel; the answer is given up instead.
    if (body->fastStart.GetSize() == 0) {
      VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H323Connection::OnRecvSigSetup", "() Fast start error!");
      return false;
    }
    SetConnectionState(EstablishedConnection);
    connectTime = Tools::STime();
    GetEndPoint().OnConnectionEstab(*this, GetCallToken());
    return WriteSignalPDU(connect);
  }
  fastStartState = FastStartDisabled;
  if (!h245Tunnelling) {
    // H.245 on a connection of its own: the Connect that goes out carries our listener's address.
    if (signallingChannel == nullptr) return false;
    controlChannel = static_cast<H323TransportTCP*>(signallingChannel->CreateCtrlChan(*this));
    return controlChannel != nullptr;
  }
  // While it is set, the pending message is there to take the H.245 that the steps below produce.
  // It points to a local object, so it is reset before this method returns, and before the Connect
  // is written.
  SetPendingTunnelPDU(&connect);
  if (capabilityExchangeProcedure != nullptr) capabilityExchangeProcedure->Start();
  HandleTunnelPDU(pdu, &connect);
  SetPendingTunnelPDU(nullptr);
  return WriteSignalPDU(connect);
}

// Turns each proposal in the Setup into a channel. A proposal that yields no channel is passed
// over; only a decoding failure makes the result false.
bool H323Connection::TakeFastStartProposals(const H225_ArrayOf_SAsnOctetString& fastStart) {
  remoteCapabilities.RemoveAll();
  VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::OnRecvSigSetup", "() Fast start detected");
  const bool decoded = ForEachFastStartProposal(fastStart, [this](const H245_OpenLogicalChannel& open) {
    VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::OnRecvSigSetup",
             "() Fast start open:" << Tools::TraceNewLine << open);
    unsigned cause = 0;
    H323Channel* channel = CreateLogicChan(open, cause);
    if (channel == nullptr) return;
    // A channel we transmit on gets a number from our own negotiator; other channels keep what
    // CreateLogicChan gave them.
    if (channel->GetDirection() == H323Channel::IsTransmitter && logicalChannels != nullptr)
      channel->SetNumber(logicalChannels->GetNextChannelNumber());
    fastStartChannels.push_back(channel);
  });
  if (!decoded) {
    VK_TRACE(Tools::TraceFatal, H323TraceH225(), this, 0, "H323Connection::OnRecvSigSetup",
             "() ### Exception in ASN decode of Setup fast start entries thrown! ###");
    return false;
  }
  // Of three proposals with one usable, one channel is listed and the state becomes
  // FastStartResponse. With none usable the state stays unchanged and the call still goes on.
  if (!fastStartChannels.empty()) fastStartState = FastStartResponse;
  return true;
}

// Sorts the fast start list: channels worth keeping go to the negotiator and into a new list,
// which replaces the old one at the end, so no deleted pointer stays in the member.
void H323Connection::KeepFastStartChannels() {
  std::vector<H323Channel*> kept;
  for (H323Channel* channel : fastStartChannels) {
    if (channel == nullptr) {
      VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H323Connection::OnRecvSigSetup",
               "() skipped invalid logical channel!");
      continue;
    }
    // With media pass-through a channel is kept even if it is not running; otherwise one that did
    // not start is deleted before the negotiator learns of it.
    if (!MediaPassThrough() && !channel->IsRunning()) {
      delete channel;
      continue;
    }
    if (logicalChannels != nullptr) logicalChannels->AddChannel(*channel);
    kept.push_back(channel);
  }
  fastStartChannels.swap(kept);
}

// Keeps the name and the progress indicator and otherwise lets the call go on.
bool H323Connection::OnReceivedSetupAck(H323SignalPDU& pdu) {
  TakeDisplayName(pdu);
  TakeProgressIndicator(pdu);
  VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H323Connection::OnReceivedSetupAck",
           "() H323Connection::OnReceivedSetupAck not implemented!");
  return true;
}

bool H323Connection::OnReceivedInformation(H323SignalPDU& pdu) {
  TakeDisplayName(pdu);
  VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H323Connection::OnReceivedInformation",
           "() H323Connection::OnReceivedInformation not implemented!");
  return true;
}

bool H323Connection::OnRecvCallProc(H323SignalPDU& pdu) {
  TakeDisplayName(pdu);
  TakeProgressIndicator(pdu);
  auto* body = dynamic_cast<H225_CallProceeding_UUIE*>(pdu.h323_uu_pdu.h323_message_body.GetObjectPtr());
  if (body != nullptr && body->HasOptionalField(H225_CallProceeding_UUIE::e_fastStart))
    HandleFastStartAcknowledge(body->fastStart);
  if (body != nullptr && body->HasOptionalField(H225_CallProceeding_UUIE::e_h245Address))
    return StartCtrlChannel(body->h245Address);
  return true;
}

// The control channel is tried before the OnAlerting hook runs, so the hook is not called for an
// Alerting that ends the call.
bool H323Connection::OnRecvAlerting(H323SignalPDU& pdu) {
  TakeDisplayName(pdu);
  TakeProgressIndicator(pdu);
  if (pdu.GetQ931().HasIE(Q931::SignalIE))
    VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::OnRecvAlerting",
             "() Found signal info element: " << Q931::SignalToString(pdu.GetQ931().GetSignalInfo()));
  auto* body = dynamic_cast<H225_Alerting_UUIE*>(pdu.h323_uu_pdu.h323_message_body.GetObjectPtr());
  if (body != nullptr && body->HasOptionalField(H225_Alerting_UUIE::e_fastStart))
    HandleFastStartAcknowledge(body->fastStart);
  if (body != nullptr && body->HasOptionalField(H225_Alerting_UUIE::e_h245Address) &&
      !StartCtrlChannel(body->h245Address))
    return false;
  return OnAlerting(pdu, remoteDisplayName);
}

// Finishes an outgoing call in one of two ways. With fast start acknowledged the call is
// established at once; without it the call depends on H.245, tunnelled or on its own connection,
// and may stay in HasExecutedSignalConnect when this returns true.
bool H323Connection::OnRecvSigConnect(H323SignalPDU& pdu) {
  // A Connect that crosses with our own clearing must not move the state back from shutting down.
  if (GetConnectionState() == ShuttingDownConnection) return false;
  SetConnectionState(HasExecutedSignalConnect);
  TakeDisplayName(pdu);
  TakeProgressIndicator(pdu);
  if (!OnOutgoingCall(pdu)) {
    ClearCall(NoAcceptTermination);
    return false;
  }
  // The set-up time-out has done its work once the remote side answers. Without this a long quiet
  // call would end as unanswered, and SettleWhenQuiet would go on reporting Busy.
  if (signallingChannel != nullptr) signallingChannel->SetReadTimeout(Tools::ChannelInfiniteTimeout);
  auto* body = dynamic_cast<H225_Connect_UUIE*>(pdu.h323_uu_pdu.h323_message_body.GetObjectPtr());
  if (body != nullptr && body->HasOptionalField(H225_Connect_UUIE::e_fastStart))
    HandleFastStartAcknowledge(body->fastStart);
  bool controlStarted = true;
  if (body != nullptr && body->HasOptionalField(H225_Connect_UUIE::e_h245Address))
    controlStarted = StartCtrlChannel(body->h245Address);
  // The acknowledgement need not come with the Connect: Call Proceeding, Alerting, Progress and
  // Facility pass their fastStart on in the same way.
  if (fastStartState != FastStartAcknowledged) {
    // A control channel that failed to start ends the call only on this path; with fast start
    // acknowledged the call goes on without it.
    if (!controlStarted) return false;
    fastStartState = FastStartDisabled;
    // Read before the clean-up below, which removes the proposals the answer depends on.
    const bool hadProposals = !fastStartChannels.empty();
    DeleteUnusedFastStartCh();
    // With neither tunnelling nor a control channel there is no path left for H.245, so the call
    // cannot get any media channels.
    if (!h245Tunnelling && controlChannel == nullptr) {
      VK_TRACE(Tools::TraceWarning, H323TraceH225(), this, 0, "H323Connection::OnRecvSigConnect",
               "() No H245 address in remote PDU");
      return false;
    }
    // SendSignalSetup does not start the control negotiation when it has channels to propose. As
    // the remote side did not take them up, the capability exchange starts now.
    if (hadProposals) return capabilityExchangeProcedure == nullptr || capabilityExchangeProcedure->Start();
    // With tunnelling the negotiation may be complete by the time the Connect arrives. The call is
    // then established here; otherwise it waits in its present state.
    if (masterSlaveProcedure != nullptr && masterSlaveProcedure->IsDetermined() &&
        capabilityExchangeProcedure->HasSentCapabilities() && capabilityExchangeProcedure->HasReceivedCapabilities()) {
      if (!OpenCtrlChannelOnce()) return false;
      SetConnectionState(EstablishedConnection);
    }
    return true;
  }
  fastStartState = FastStartDisabled;
  SetConnectionState(EstablishedConnection);
  connectTime = Tools::STime();
  GetEndPoint().OnConnectionEstab(*this, GetCallToken());
  return true;
}

// The cause is stored only if the message has one, so an earlier cause survives a Progress without
// it.
bool H323Connection::OnRecvProgress(H323SignalPDU& pdu) {
  TakeProgressIndicator(pdu);
  unsigned cause = 0;
  if (pdu.GetQ931().GetCause(cause)) {
    VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::OnRecvProgress",
             "() Found CauseIE, cause: " << cause);
    q931Cause = cause;
  }
  auto* body = dynamic_cast<H225_Progress_UUIE*>(pdu.h323_uu_pdu.h323_message_body.GetObjectPtr());
  if (body != nullptr && body->HasOptionalField(H225_Progress_UUIE::e_fastStart))
    HandleFastStartAcknowledge(body->fastStart);
  if (body != nullptr && body->HasOptionalField(H225_Progress_UUIE::e_h245Address))
    return StartCtrlChannel(body->h245Address);
  return true;
}

bool H323Connection::OnReceivedNotify(H323SignalPDU&) {
  VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::OnReceivedNotify", "() Received Notify PDU");
  return true;
}

bool H323Connection::OnRecvFacility(H323SignalPDU& pdu) {
  // A Facility without a body is still a success, since HandleSignalPDU goes on to the tunnelled
  // H.245 only after a true result.
  if (pdu.GetBodyIndex() == H323SignalPDU::EmptyBody) return true;
  auto* body = dynamic_cast<H225_Facility_UUIE*>(pdu.h323_uu_pdu.h323_message_body.GetObjectPtr());
  if (body != nullptr && body->HasOptionalField(H225_Facility_UUIE::e_fastStart))
    HandleFastStartAcknowledge(body->fastStart);
  if (body != nullptr && body->HasOptionalField(H225_Facility_UUIE::e_h245Address))
    return StartCtrlChannel(body->h245Address);
  return true;
}

// Only traced: a Status changes neither the call's state nor its stored cause.
bool H323Connection::OnReceivedStatus(H323SignalPDU& pdu) {
  unsigned cause = 0;
  if (pdu.GetQ931().GetCause(cause))
    VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::OnReceivedStatus",
             "() Received Status PDU, cause: " << cause);
  else
    VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::OnReceivedStatus", "() Received Status PDU");
  return true;
}

// The direction flag is turned round for the reply: an enquiry marked as from the destination gets
// a Status that is not. It is written straight to the channel, so the tunnelling field
// WriteSignalPDU adds is not set.
bool H323Connection::OnReceivedStatusEnquiry(H323SignalPDU& pdu) {
  if (signallingChannel == nullptr) return false;
  H323SignalPDU status;
  status.BuildStatus(GetCallReference(), !pdu.GetQ931().IsFromDestination());
  return status.Write(*signallingChannel);
}

void H323Connection::OnReceivedReleaseComplete(H323SignalPDU& pdu) { OnRelComplete(pdu); }

// Returning true keeps the call alive when a message type is not known here.
bool H323Connection::OnUnknownSigPDU(H323SignalPDU& pdu) {
  VK_TRACE(Tools::TraceWarning, H323TraceH225(), this, 0, "H323Connection::OnUnknownSigPDU",
           "() Unknown signalling PDU: " << Q931::GetMessageTypeName(pdu.GetQ931().GetMessageType()));
  return true;
}

bool H323Connection::AcceptIncomingCall(H323SignalPDU&, H323SignalPDU&) { return true; }

// Answering at once skips the wait in OnRecvSigSetup. A result of AnswerCallPending would make it
// wait for AnsweringCall, and AnswerCallDenied would clear the call.
H323Connection::AnswerCallResponse H323Connection::OnAnswerCall(const std::string& callerName, H323SignalPDU&,
                                                                H323SignalPDU&) {
  VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::OnAnswerCall",
           "() OnAnswerCall from \"" << callerName << "\"");
  return AnswerCallNow;
}

// Places the call on an existing signalling channel object: admission, transport connection,
// addresses, fast start offer, tunnelled H.245 and at last the Setup itself. It returns once the
// Setup is written; the remote side's answers arrive through HandleSignalPDU.
bool H323Connection::SendSignalSetup(const std::string& destination) {
  SetConnectionState(AwaitingGatekeeperAdmission);
  SetIncomingCall(false);
  remoteDisplayName = destination;
  H323EndPoint& ep = GetEndPoint();
  H323SignalPDU pdu;
  // The reference points into pdu, so fields filled in below become part of the message sent. The
  // fourthName is preferred and firstName stands in when it is empty; a destination that is not
  // dialable digits is passed as an empty string.
  H225_Setup_UUIE& setup =
      pdu.BuildSetup(*this, GetCallReference(), ep.fourthName.empty() ? ep.firstName : ep.fourthName, ep.secondName,
                     H323EndPoint::IsDialableDigits(destination) ? destination : std::string(), ep.overlapOption,
                     false, false, false);
  // Taken from the built Setup before the admission request, which is given this connection and
  // may read them.
  SetCallIdentifier(GuidOf(setup.callIdentifier.guid));
  SetConferenceIdentifier(setup.conferenceID.GetValue());
  if (!AdmitOutgoingCall()) return false;

  SetConnectionState(AwaitingTransportConnect);
  if (signallingChannel == nullptr || !signallingChannel->Connect()) {
    // The state is set after ClearCall, so a failed connection attempt ends in NoConnectionActive.
    ClearCall(ConnectFailTermination);
    SetConnectionState(NoConnectionActive);
    return false;
  }
  VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::SendSignalSetup", "() Sending Setup PDU");
  SetConnectionState(AwaitingSignalConnect);
  setup.IncludeOptionalField(H225_Setup_UUIE::e_sourceCallSignalAddress);
  // The addresses are filled in only once the transport is connected, since an outgoing connection
  // may not have its local port before that. The flag is true for the source address and false for
  // the destination.
  signallingChannel->SetUpTransportPDU(setup.sourceCallSignalAddress, true);
  setup.IncludeOptionalField(H225_Setup_UUIE::e_destCallSignalAddress);
  signallingChannel->SetUpTransportPDU(setup.destCallSignalAddress, false);
  OfferFastStart(setup);
  // The last chance to change or stop the Setup: false returns before anything has been written.
  if (!OnSendSignalSetup(pdu)) return false;
  // The state goes back, but the proposed channels stay in the list. OnRecvSigConnect looks at
  // that list to learn whether an offer was made.
  fastStartState = FastStartDisabled;
  if (h245Tunnelling) {
    SetPendingTunnelPDU(&pdu);
    // With channels on offer the negotiation is held back, as an acknowledged fast start makes it
    // unnecessary for establishing the call; without them it starts inside the Setup.
    const bool started = !fastStartChannels.empty() || StartControlNeg();
    // Reset before the early return too, because pdu is local and the member must not outlive it.
    SetPendingTunnelPDU(nullptr);
    if (!started) return false;
  }
  if (!WriteSignalPDU(pdu)) return false;
  // From here the remote side has this long between messages; a read that runs out makes
  // HandleSigChannel clear the call as unanswered.
  signallingChannel->SetReadTimeout(ep.callSetupTimeout);
  return true;
}

// The gatekeeper's admission of an outgoing call, and the route it names; true without a gatekeeper.
bool H323Connection::AdmitOutgoingCall() {
  auto gatekeeper = Tools::SRef<H323Gatekeeper>::Adopt(GetEndPoint().GetGatekeeper(), VK_HERE);
  if (!gatekeeper) return true;
  std::string route;
  const bool admitted = gatekeeper->AdmissionRequest(*this, route);
  gatekeeper.Reset(VK_HERE);
  gatekeeperAdmitted = admitted;
  if (!admitted) {
    VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H323Connection::SendSignalSetup",
             "() Gatekeeper refused admission.");
    return false;
  }
  // An empty route keeps the address the channel already has. A route that cannot be set counts as
  // a failed admission, even though gatekeeperAdmitted stays true.
  if (!route.empty() && (signallingChannel == nullptr || !signallingChannel->SetRemoteAddress(route))) {
    VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "H323Connection::SendSignalSetup",
             "() Invalid gatekeeper route address: \"" << route << "\"");
    SetConnectionState(AwaitingTransportConnect);
    return false;
  }
  return true;
}

// Proposes the fast start channels the local side selects in the Setup.
void H323Connection::OfferFastStart(H225_Setup_UUIE& setup) {
  VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::SendSignalSetup",
           "() Check for Fast start by local endpoint");
  fastStartState = FastStartInitiate;
  // Older proposals are removed first, so the list holds only what OnSelectLogChan picks for this
  // Setup.
  DeleteUnusedFastStartCh();
  OnSelectLogChan(true);
  if (fastStartChannels.empty()) return;
  VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::SendSignalSetup",
           "() Fast start begun by local endpoint");
  for (H323Channel* channel : fastStartChannels) BuildFastStrtList(*channel, setup.fastStart, H323Channel::IsReceiver);
  // The field is marked present only if some channel produced an entry, so the Setup does not
  // carry an empty fast start list.
  if (setup.fastStart.GetSize() > 0) setup.IncludeOptionalField(H225_Setup_UUIE::e_fastStart);
}

// The default lets each Setup go out unchanged; false would make SendSignalSetup stop before
// writing it.
bool H323Connection::OnSendSignalSetup(H323SignalPDU&) { return true; }

bool H323Connection::OnAlerting(H323SignalPDU&, const std::string&) {
  VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::OnAlerting", "() Received alerting PDU.");
  return true;
}

// A false result from this hook makes OnRecvSigConnect clear the call with NoAcceptTermination.
bool H323Connection::OnOutgoingCall(H323SignalPDU&) {
  VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::OnOutgoingCall", "() Received connect PDU.");
  return true;
}

bool H323Connection::OnSendReleaseComplete(H323SignalPDU&) { return true; }

// Only reports the cause, if there is one. The reason for ending the call is chosen in
// DispatchSignalPDU from the call's state, not from this cause.
bool H323Connection::OnRelComplete(H323SignalPDU& pdu) {
  unsigned cause = 0;
  if (pdu.GetQ931().GetCause(cause))
    VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::OnRelComplete",
             "() Received ReleaseComplete with Q.931 cause: '" << Q931::CauseToString(cause) << "' (" << cause
                                                               << ")");
  else
    VK_TRACE(Tools::TraceInfo, H323TraceH225(), this, 0, "H323Connection::OnRelComplete",
             "() Received ReleaseComplete.");
  return true;
}
