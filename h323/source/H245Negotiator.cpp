// The negotiators' common base, master/slave determination and the capability exchange.
#include "h323/H245Negotiator.h"

#include "h323/H323Capabilities.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Module.h"
#include "h323/H323PDU.h"
#include "velklib/Ref.h"
#include "velklib/Trace.h"

#include <cerrno>
#include <random>
#include <sys/random.h>

namespace {

constexpr uint32_t HalfRange = 8388608;  // 2^23: half the range of a determination number

}  // namespace

// ---- H245Negotiator ------------------------------------------------------------------------------------

H245Negotiator::H245Negotiator(H323EndPoint& endpoint, H323Connection& connection)
    : endpoint(endpoint), owner(&connection) {
  this->connection = &connection;
  owner->IncRef(__FILE__, __LINE__);  // held for the negotiator's lifetime; the destructor gives it back
  // Sharing the connection's mutex puts the negotiator and its connection under one lock, so
  // handlers can call into the connection without taking a second mutex in some other order. Adopt
  // takes over the reference that GetRefMutex returned and gives it back when shared goes out of
  // scope.
  if (auto shared = Tools::SRef<Tools::SRefMutex>::Adopt(connection.GetRefMutex(__FILE__, __LINE__), VK_HERE)) {
    SetRefMutex(shared.Get(), __FILE__, __LINE__);
  } else {
    // A connection without a call mutex: the negotiator locks with a mutex of its own.
    auto own = Tools::SRef<Tools::SRefMutex>::Adopt(new Tools::SRefMutex(this, __FILE__, __LINE__), VK_HERE);
    SetRefMutex(own.Get(), __FILE__, __LINE__);
    // This drops the reference from creation. The mutex lives on through the one that SetRefMutex
    // holds, until the destructor sets it to null.
    own.Reset(VK_HERE);
  }
  VK_TRACE(Tools::TraceInfo3, H323TraceH245(), TraceId(), 0, "H245Negotiator::H245Negotiator",
           "(ep=" << static_cast<const void*>(&endpoint) << ", conn=" << static_cast<const void*>(owner) << ")");
}

H245Negotiator::~H245Negotiator() {
  replyTimer.Stop(false);
  VK_TRACE(Tools::TraceInfo3, H323TraceH245(), TraceId(), 0, "H245Negotiator::~H245Negotiator", "()");
  // The mutex is let go before the connection it may have come from, since the DecRef below can be
  // the connection's last.
  SetRefMutex(nullptr, __FILE__, __LINE__);
  owner->DecRef(__FILE__, __LINE__);
}

void H245Negotiator::Delete() {
  Disarm("H245Negotiator::Delete");
  VK_TRACE(Tools::TraceInfo3, H323TraceH245(), TraceId(), 0, "H245Negotiator::Delete", "()");
}

// An override replaces this body completely, so it has to call ReleaseTimerReference itself as its
// last step. Without that call the reference taken in Arm stays, and neither the negotiator nor
// its connection is freed.
void H245Negotiator::HandleTimeout() {
  VK_TRACE(Tools::TraceInfo3, H323TraceH245(), TraceId(), 0, "H245Negotiator::HandleTimeout", "()");
  ReleaseTimerReference();
}

void H245Negotiator::OnReplyTimeout() { HandleTimeout(); }

void H245Negotiator::Arm(const Tools::STimeInterval& interval) {
  // Without the process's timer list the timer never runs: neither its expiry nor Disarm would give
  // a reference back, and the negotiator would keep itself and its connection for good.
  if (Tools::STimerList::Current() == nullptr) return;
  // The running timer's reference: given back by Disarm, or by the time-out (ReleaseTimerReference).
  if (!replyTimer.IsRunning()) IncRef(__FILE__, __LINE__);
  // Arming a timer that already runs sets the new interval but takes no second reference.
  // HdlIncom, for example, may arm and then call Restart, which arms again; one Disarm still
  // balances the count.
  replyTimer = interval;
}

void H245Negotiator::Disarm(const char* function) {
  // When Stop reports that it stopped nothing, the timer was not running or its expiry is already
  // on the way. In the second case the time-out gives the reference back, and a DecRef here would
  // count it twice.
  if (!replyTimer.Stop(false)) return;
  VK_TRACE(Tools::TraceInfo3, H323TraceH245(), TraceId(), 0, function, "() Timer stop ok.");
  // Callers go on using the object after Disarm, setting the state or reporting an error, so they
  // rely on a reference other than the timer's.
  DecRef(__FILE__, __LINE__);
}

void H245Negotiator::ReleaseTimerReference() { DecRef(__FILE__, __LINE__); }

bool H245Negotiator::Write(H323ControlPDU& pdu) { return owner->WriteControlPDU(pdu); }

bool H245Negotiator::ReportError(ErrorSource source, const char* text) {
  return owner->OnCtrlProtError(source, text);
}

// ---- Master/slave determination ---------------------------------------------------------------------

H245NegMasterSlaveDetermination::H245NegMasterSlaveDetermination(H323EndPoint& endpoint, H323Connection& connection)
    : H245Negotiator(endpoint, connection) {
  VK_TRACE(Tools::TraceInfo3, H323TraceH245(), TraceId(), 0, "H245NegMSD::H245NegMSD",
           "(ep=" << static_cast<const void*>(&endpoint) << ", conn=" << static_cast<const void*>(&connection)
                  << ")");
}

const char* H245NegMasterSlaveDetermination::GetStateName(States state) {
  static const char* const names[] = {"Idle", "Outgoing", "Incoming"};
  // The cast to unsigned turns a negative value into a large one, so one comparison catches both
  // ends of the range. The names have to stay in the order of the enum's values.
  return unsigned(state) < std::size(names) ? names[state] : "<unknown>";
}

const char* H245NegMasterSlaveDetermination::GetStatusName(Status status) {
  static const char* const names[] = {"Indeterminate", "DeterminedMaster", "DeterminedSlave"};
  return unsigned(status) < std::size(names) ? names[status] : "<unknown>";
}

uint32_t H245NegMasterSlaveDetermination::DrawDeterminationNumber() {
  uint32_t value = 0;
  ssize_t got;
  do {
    // A signal can interrupt getrandom, which is then tried again. Any other failure or a short
    // read leaves the loop, and random_device supplies the number instead.
    got = getrandom(&value, sizeof value, 0);
  } while (got < 0 && errno == EINTR);
  if (got != ssize_t(sizeof value)) value = std::random_device{}();
  // The mask keeps 24 bits, so the number lies between 0 and 16777215, the range that HalfRange
  // splits in two.
  return value & 0xFFFFFF;
}

// Works out the local side's role. The lower terminal type becomes slave, so the numbers matter
// only when the types are equal. Both ends run the same comparison with the arguments swapped, and
// their results must be opposite.
H245NegMasterSlaveDetermination::Status H245NegMasterSlaveDetermination::Decide(unsigned remoteType,
                                                                                unsigned localType,
                                                                                uint32_t remoteNumber,
                                                                                uint32_t localNumber) {
  if (remoteType < localType) return DeterminedMaster;
  if (remoteType > localType) return DeterminedSlave;
  if (remoteNumber == localNumber) return Indeterminate;
  // The numbers are compared on a circle of 2^24. With remote 10 and local 20 the gap of 10 is
  // below HalfRange, so local is slave; the peer sees remote 20 and local 10 and becomes master.
  // With remote 10 and local 16000000 the gap exceeds HalfRange, which turns the result round:
  // local is master.
  if (remoteNumber < localNumber) return localNumber - remoteNumber > HalfRange ? DeterminedMaster : DeterminedSlave;
  return remoteNumber - localNumber > HalfRange ? DeterminedSlave : DeterminedMaster;
}

bool H245NegMasterSlaveDetermination::Start() {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  // The count includes the first attempt. With masterSlaveRetries at 3, the first tie raises it to
  // 2 and restarts, and the second raises it to 3 and gives up.
  retryCount = 1;
  return Restart();
}

bool H245NegMasterSlaveDetermination::Restart() {
  // HdlIncom, HdlReject and Start call this with the lock already held, so the mutex must let the
  // same thread enter again.
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegMasterSlaveDeterm::Restart",
           "() Starting MasterSlaveDetermination ...");
  // A new number is drawn for each attempt, because sending the old one again could repeat the
  // tie. It is kept in the object, as HdlIncom needs it to judge the peer's message.
  determinationNumber = DrawDeterminationNumber();
  Arm(endpoint.masterSlaveTimeout);
  state = Outgoing;
  H323ControlPDU pdu;
  pdu.BuildMasterSlaveDetermination(unsigned(endpoint.terminalType), determinationNumber);
  return Write(pdu);
}

bool H245NegMasterSlaveDetermination::HdlIncom(const H245_MasterSlaveDetermination& pdu) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegMasterSlaveDeterm::HdlIncom",
           "() Received MasterSlaveDetermination: state=" << GetStateName(state));
  // Incoming means that our ack has gone out and the peer's is awaited. Another determination at
  // this point ends the exchange with an error instead of being decided again.
  if (state == Incoming) {
    Disarm("H245NegMasterSlaveDeterm::HdlIncom");
    state = Idle;
    return ReportError(MasterSlaveDetermination, "Duplicate MasterSlaveDetermination");
  }
  Arm(endpoint.masterSlaveTimeout);
  const Status decision = Decide(unsigned(pdu.terminalType.GetValue()), unsigned(endpoint.terminalType),
                                 uint32_t(pdu.statusDeterminationNumber.GetValue()), determinationNumber);
  if (decision != Indeterminate) {
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegMasterSlaveDeterm::HdlIncom",
             "() MasterSlaveDetermination: local is " << (decision == DeterminedMaster ? "master" : "slave"));
    H323ControlPDU reply;
    // The argument tells whether this side is master. The role is stored now, but the exchange
    // stays open in Incoming until the peer's ack confirms it in HdlAck.
    reply.BuildMasterSlaveDeterminationAck(decision == DeterminedMaster);
    state = Incoming;
    determinationStatus = decision;
    return Write(reply);
  }
  // On a tie with our own request outstanding, this side starts over with a new number. Without
  // one there is nothing to send again, so the peer gets a reject and can draw a new number
  // itself.
  if (state == Outgoing) {
    ++retryCount;
    if (retryCount < endpoint.masterSlaveRetries) return Restart();
    Disarm("H245NegMasterSlaveDeterm::HdlIncom");
    state = Idle;
    return ReportError(MasterSlaveDetermination, "Retries exceeded");
  }
  H323ControlPDU reject;
  reject.BuildMasterSlaveDeterminationReject(H245_MasterSlaveDeterminationReject_cause::e_identicalNumbers);
  return Write(reject);
}

bool H245NegMasterSlaveDetermination::HdlAck(const H245_MasterSlaveDeterminationAck& pdu) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegMasterSlaveDeterm::HdlAck",
           "() Received MasterSlaveDeterminationAck: state=" << GetStateName(state));
  // With no exchange open, a late ack is ignored without an error, and the role settled earlier
  // stays.
  if (state == Idle) return true;
  Arm(endpoint.masterSlaveTimeout);
  // The decision names what the receiving side is.
  const Status newStatus =
      pdu.decision.GetTag() == H245_MasterSlaveDeterminationAck_decision::e_master ? DeterminedMaster : DeterminedSlave;
  // In Outgoing the peer decided first, so its result is taken over and confirmed with an ack of
  // our own. In Incoming we have already sent ours, and no second one may follow.
  if (state == Outgoing) {
    determinationStatus = newStatus;
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegMasterSlaveDeterm::HdlAck",
             "() MasterSlaveDetermination: remote is " << (newStatus == DeterminedSlave ? "master" : "slave"));
    H323ControlPDU reply;
    reply.BuildMasterSlaveDeterminationAck(newStatus == DeterminedMaster);
    if (!Write(reply)) return false;
  }
  Disarm("H245NegMasterSlaveDeterm::HdlAck");
  state = Idle;
  // This can differ only when we came from Incoming, since Outgoing has just copied the value.
  // Example: HdlIncom decided on master, but the peer's ack calls us slave; the two ends disagree
  // and the error is reported.
  if (determinationStatus != newStatus) return ReportError(MasterSlaveDetermination, "Master/Slave mismatch");
  return true;
}

bool H245NegMasterSlaveDetermination::HdlReject(const H245_MasterSlaveDeterminationReject& pdu) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegMasterSlaveDeterm::HdlReject",
           "() Received MasterSlaveDeterminationReject: state=" << GetStateName(state));
  if (state == Idle) return true;
  // A tie found by the peer uses the same retryCount as one found in HdlIncom, so both kinds
  // together are held to one limit.
  if (state == Outgoing && pdu.cause.GetTag() == H245_MasterSlaveDeterminationReject_cause::e_identicalNumbers) {
    ++retryCount;
    if (retryCount < endpoint.masterSlaveRetries) return Restart();
  }
  Disarm("H245NegMasterSlaveDeterm::HdlReject");
  state = Idle;
  return ReportError(MasterSlaveDetermination, "Retries exceeded");
}

bool H245NegMasterSlaveDetermination::HdlRelease(const H245_MasterSlaveDeterminationRelease&) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegMasterSlaveDeterm::HdlRelease",
           "() Received MasterSlaveDeterminationRelease: state=" << GetStateName(state));
  if (state == Idle) return true;
  Disarm("H245NegMasterSlaveDeterm::HdlRelease");
  state = Idle;
  return ReportError(MasterSlaveDetermination, "Aborted");
}

void H245NegMasterSlaveDetermination::HandleTimeout() {
  {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegMasterSlaveDet::HdlTimeout",
             "() Timeout on MasterSlaveDetermination: state=" << GetStateName(state));
    // The release tells the peer to give up on our request. In Incoming the open request is the
    // peer's, so none is sent.
    if (state == Outgoing) {
      H323ControlPDU release;
      release.BuildIndication(H245_IndicationMessage::e_masterSlaveDeterminationRelease);
      Write(release);
    }
    state = Idle;
    ReportError(MasterSlaveDetermination, "Timeout");
  }
  ReleaseTimerReference();
}

// ---- Capability exchange ----------------------------------------------------------------------------

H245NegTerminalCapabilitySet::H245NegTerminalCapabilitySet(H323EndPoint& endpoint, H323Connection& connection)
    : H245Negotiator(endpoint, connection) {
  VK_TRACE(Tools::TraceInfo3, H323TraceH245(), TraceId(), 0, "H245NegTCS::H245NegTCS",
           "(ep=" << static_cast<const void*>(&endpoint) << ", conn=" << static_cast<const void*>(&connection)
                  << ")");
}

const char* H245NegTerminalCapabilitySet::GetStateName(States state) {
  static const char* const names[] = {"Idle", "InProgress", "Sent"};
  return unsigned(state) < std::size(names) ? names[state] : "<unknown>";
}

bool H245NegTerminalCapabilitySet::SendSet(H323ControlPDU& pdu) {
  // The casts unwrap the message: the control message holds a request, and the request holds the
  // capability set. They are unchecked, so pdu must have been filled by one of the capability set
  // builders first. The connection gets to adjust the set just before it is written.
  owner->OnSendCapabilitySet(static_cast<H245_TerminalCapabilitySet&>(static_cast<SAsnChoice&>(pdu.GetObject()).GetObject()));
  return Write(pdu);
}

bool H245NegTerminalCapabilitySet::Start() {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  // A set that is under way or already acknowledged isn't sent again; the call counts as
  // successful. Reset or a matching reject returns the state to Idle and so allows another one.
  if (state == InProgress) {
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegTerminalCapSet::Start",
             "() TerminalCapabilitySet already in progress: outSeq=" << outSeq);
    return true;
  }
  if (state == Sent) {
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegTerminalCapSet::Start",
             "() TerminalCapabilitySet already sent: outSeq=" << outSeq);
    return true;
  }
  outSeq = (outSeq + 1) % 256;
  Arm(endpoint.capabilityExchangeTimeout);
  state = InProgress;
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegTerminalCapSet::Start",
           "() Sending TerminalCapabilitySet: outSeq=" << outSeq);
  H323ControlPDU pdu;
  pdu.BuildTerminalCapabilitySet(*owner, unsigned(outSeq));
  return SendSet(pdu);
}

bool H245NegTerminalCapabilitySet::SendChanged() {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  // In Idle there is no earlier set to replace, and a later Start builds its message from the
  // connection anyway. Otherwise the changed set gets its own number and a new wait for the ack,
  // even if the previous one was already acknowledged.
  if (state == Idle) return true;
  outSeq = (outSeq + 1) % 256;
  Arm(endpoint.capabilityExchangeTimeout);
  state = InProgress;
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegTerminalCapSet::SendChanged",
           "() Sending changed TerminalCapabilitySet: outSeq=" << outSeq);
  H323ControlPDU pdu;
  pdu.BuildTerminalCapabilitySet(*owner, unsigned(outSeq));
  return SendSet(pdu);
}

bool H245NegTerminalCapabilitySet::SendEmptyTCS() {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  // The empty set takes a number from the same counter, but state and timer stay as they are. In
  // Sent, the peer's ack to it therefore changes nothing in HandleAck.
  outSeq = (outSeq + 1) % 256;
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegTerminalCapSet::SendEmptyTCS",
           "() Sending empty TerminalCapabilitySet: outSeq=" << outSeq);
  H323ControlPDU pdu;
  pdu.BuildEmptyTerminalCapabilitySet(unsigned(outSeq));
  return SendSet(pdu);
}

bool H245NegTerminalCapabilitySet::HdlIncom(const H245_TerminalCapabilitySet& pdu) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  const int received = int(pdu.sequenceNumber.GetValue());
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegTerminalCapSet::HdlIncom",
           "() Received TerminalCapabilitySet: state=" << GetStateName(state) << " pduSeq=" << received
                                                       << " inSeq=" << inSeq);
  // A repeated number is taken as the same set sent twice and gets no second answer. After Reset
  // inSeq is -1, which no number on the wire equals, so the next set is accepted whatever its
  // number.
  if (received == inSeq) {
    VK_TRACE(Tools::TraceError, H323TraceH245(), TraceId(), 0, "H245NegTerminalCapSet::HdlIncom",
             "() Already had received TerminalCapabilitySet with sequence number " << received << " - ignoring it!");
    return true;
  }
  inSeq = received;
  // A set without these three fields is the peer's way to pause the media: it can receive nothing
  // for now.
  if (!pdu.HasOptionalField(H245_TerminalCapabilitySet::e_multiplexCapability) &&
      !pdu.HasOptionalField(H245_TerminalCapabilitySet::e_capabilityTable) &&
      !pdu.HasOptionalField(H245_TerminalCapabilitySet::e_capabilityDescriptors)) {
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegTerminalCapSet::HdlIncom",
             "() Received empty TerminalCapabilitySet.");
    H323ControlPDU ack;
    // The ack has to be built before Reset, which puts inSeq back to -1 and would lose the number
    // to confirm. Reset also returns our side to Idle, so that a new exchange can follow.
    ack.BuildTerminalCapabilitySetAck(unsigned(inSeq));
    if (!Write(ack)) return false;
    if (!owner->OnRcvEmptyCapSet()) return false;
    Reset();
    return true;
  }
  receivedCapabilities = true;
  // The peer's entries are matched against our local capabilities, so remote holds what both sides
  // know. It is a local object that is destroyed on return; the connection must copy what it wants
  // to keep.
  H323Capabilities remote(*owner, pdu);
  H323ControlPDU reject;
  reject.BuildTerminalCapabilitySetReject(unsigned(inSeq), 0);  // unspecified
  const H245_MultiplexCapability* multiplex =
      pdu.HasOptionalField(H245_TerminalCapabilitySet::e_multiplexCapability) ? &pdu.multiplexCapability : nullptr;
  // The prepared reject is handed over along with the capabilities, so what the connection changes
  // in it is what goes out on refusal. The multiplex pointer is null when the peer left that field
  // out.
  if (owner->OnReceivedCapSet(remote, multiplex, reject)) {
    H323ControlPDU ack;
    ack.BuildTerminalCapabilitySetAck(unsigned(inSeq));
    return Write(ack);
  }
  VK_TRACE(Tools::TraceError, H323TraceH245(), TraceId(), 0, "H245NegTerminalCapSet::HdlIncom",
           "() No matching capabilities in received TerminalCapabilitySet -> sending TCS Reject and clear call!");
  // The reject is written before the call is cleared, while the control channel can still carry
  // it.
  Write(reject);
  owner->ClearCall(H323Connection::EndedByCapabilityExchange);
  return true;
}

bool H245NegTerminalCapabilitySet::HandleAck(const H245_TerminalCapabilitySetAck& pdu) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  const int received = int(pdu.sequenceNumber.GetValue());
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegTerminalCapSet::HandleAck",
           "() Received TerminalCapabilitySetAck: state=" << GetStateName(state) << " pduSeq=" << received
                                                          << " outSeq=" << outSeq);
  // Only the latest set can be confirmed. If set 5 was followed by a changed set 6, the ack for 5
  // is ignored and the timer keeps waiting for 6.
  if (state == InProgress && received == outSeq) {
    Disarm("H245NegTerminalCapSet::HandleAck");
    state = Sent;
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegTerminalCapSet::HandleAck",
             "() TerminalCapabilitySet sent.");
  }
  return true;
}

bool H245NegTerminalCapabilitySet::HdlReject(const H245_TerminalCapabilitySetReject& pdu, bool report) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  const int received = int(pdu.sequenceNumber.GetValue());
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegTerminalCapSet::HdlReject",
           "() Received TerminalCapabilitySetReject: state=" << GetStateName(state) << " pduSeq=" << received
                                                             << " outSeq=" << outSeq);
  // A reject for an older number is ignored like an old ack. A matching one opens the way for
  // another Start; with report false this happens without telling the connection.
  if (state == InProgress && received == outSeq) {
    state = Idle;
    Disarm("H245NegTerminalCapSet::HdlReject");
    if (report) return ReportError(CapabilityExchange, "Rejected");
  }
  return true;
}

bool H245NegTerminalCapabilitySet::HdlRelease(const H245_TerminalCapabilitySetRelease&) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegTerminalCapSet::HdlRelease",
           "() Received TerminalCapabilityRelease: state=" << GetStateName(state));
  // The release concerns the set that the peer sent us, so the state of our own outgoing set is
  // left alone.
  receivedCapabilities = false;
  return ReportError(CapabilityExchange, "Aborted");
}

void H245NegTerminalCapabilitySet::Reset() {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  // Our sets keep counting over the whole call: a peer that already had number n from us ignores
  // another set numbered n (a hold's empty set after a retrieve, say).
  inSeq = -1;
  // Start would skip sending in the Sent state; Idle makes it send our set anew.
  state = Idle;
  receivedCapabilities = false;
  owner->ResetRemoteCapabilities();
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegTerminalCapSet::Reset",
           "() Reset of capability exchange object done.");
}

void H245NegTerminalCapabilitySet::HandleTimeout() {
  {
    // The lock ends with this block, ahead of the release of a reference that may be the last one.
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegTerminalCapSet::HdlTimeout",
             "() Timeout on TerminalCapabilitySet: state=" << GetStateName(state));
    H323ControlPDU release;
    release.BuildIndication(H245_IndicationMessage::e_terminalCapabilitySetRelease);
    Write(release);
    ReportError(CapabilityExchange, "Timeout");
  }
  ReleaseTimerReference();
}
