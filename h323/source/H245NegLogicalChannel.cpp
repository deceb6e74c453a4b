// Logical channel negotiators and the connection's table of them.
#include "h323/H245NegLogicalChannel.h"

#include "h323/H323Capabilities.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Module.h"
#include "h323/H323PDU.h"
#include "velklib/Ref.h"
#include "velklib/Trace.h"

#include <iterator>
#include <vector>

// ---- One channel ------------------------------------------------------------------------------------

H245NegLogicalChannel::H245NegLogicalChannel(H323EndPoint& endpoint, H323Connection& connection,
                                             const H323ChannelNumber& number)
    : H245Negotiator(endpoint, connection), channelNumber(number) {
  // Only the number is known here; the channel itself is created later, by Open for our own
  // channels or by HandleOpen for the remote's.
  VK_TRACE(Tools::TraceInfo3, H323TraceH245(), TraceId(), 0, "H245NegLogChan::H245NegLogChan 1",
           "(ep=" << static_cast<const void*>(&endpoint) << ", conn=" << static_cast<const void*>(&connection)
                  << ", chanNum=" << number << ")");
}

// Takes over a channel that exists already, so there is nothing to negotiate and the state begins
// as Established: Close works at once and Open is refused. Ownership passes to the negotiator,
// whose DeleteChannel will delete the channel.
H245NegLogicalChannel::H245NegLogicalChannel(H323EndPoint& endpoint, H323Connection& connection,
                                             H323Channel& existing)
    : H245Negotiator(endpoint, connection), channel(&existing), channelNumber(existing.GetNumber()),
      state(Established) {
  VK_TRACE(Tools::TraceInfo3, H323TraceH245(), TraceId(), 0, "H245NegLogChan::H245NegLogChan 2",
           "(ep=" << static_cast<const void*>(&endpoint) << ", conn=" << static_cast<const void*>(&connection)
                  << ", chan=" << static_cast<const void*>(&existing) << ")");
}

H245NegLogicalChannel::~H245NegLogicalChannel() {
  // Does nothing if Delete has run before, since the pointer is null by then.
  DeleteChannel();
  VK_TRACE(Tools::TraceInfo3, H323TraceH245(), TraceId(), 0, "H245NegLogChan::~H245NegLogChan", "()");
}

const char* H245NegLogicalChannel::GetStateName(States state) {
  // The order must follow the States enumeration, which indexes it. The unsigned comparison also
  // catches negative values.
  static const char* const names[] = {"Released",        "AwaitingEstablishment", "Established",
                                      "AwaitingRelease", "AwatingConfirmation",   "AwaitingResponse"};
  return unsigned(state) < std::size(names) ? names[state] : "<unknown>";
}

// With media pass-through the signalling runs in full but the channels aren't started here.
// Without a module they are started.
bool H245NegLogicalChannel::StartsChannels() {
  const H323Module* module = GetH323Module();
  return module == nullptr || module->mediaPassThrough == 0;
}

// Used when a number is opened again: the old channel is shut down properly before it is deleted.
void H245NegLogicalChannel::DropChannel() {
  if (channel == nullptr) return;
  channel->CleanUpOnTermination();
  DeleteChannel();
}

void H245NegLogicalChannel::DeleteChannel() {
  if (channel == nullptr) return;
  // The connection must forget the pointer before the channel is deleted, or its fast start
  // records would keep pointing at freed memory.
  if (owner != nullptr) owner->ForgetFastStartChannel(channel);
  delete channel;
  channel = nullptr;
}

// Called by the table when an entry goes. Others may still hold references to the negotiator, so
// the channel and the timer are given up now and not left to the destructor.
void H245NegLogicalChannel::Delete() {
  DeleteChannel();
  Disarm("H245NegLogicalChannel::Delete");
  VK_TRACE(Tools::TraceInfo3, H323TraceH245(), TraceId(), 0, "H245NegLogicalChannel::Delete", "()");
}

// The lock covers only the reading of the pointer. The channel still belongs to the negotiator and
// is gone after Delete or a reopening.
H323Channel* H245NegLogicalChannel::GetChannel() {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  return channel;
}

bool H245NegLogicalChannel::Open(const H323Capability& capability, unsigned sessionID) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  // A new opening may start from Released, or from AwaitingRelease, where our close has been sent
  // but not yet acknowledged. In the other states an exchange is running or the channel is in use.
  if (state != Released && state != AwaitingRelease) {
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegLogicalChannel::Open",
             "() Open of channel currently in negotiations: " << channelNumber << " state=" << GetStateName(state));
    return false;
  }
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegLogicalChannel::Open",
           "() Opening channel: " << channelNumber);
  DropChannel();
  state = AwaitingEstablishment;
  H323ControlPDU pdu;
  H245_OpenLogicalChannel& open = pdu.BuildOpenLogicalChannel(channelNumber.GetNumber());
  auto failed = [&](const char* why) {
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegLogicalChannel::Open",
             "() Opening channel: " << channelNumber << why);
    return false;
  };
  // The message is filled in two steps: the capability writes the data type, then the channel,
  // once it exists, has its bandwidth and knows its number, adds its own part. Nothing is sent
  // unless both succeed.
  if (!capability.OnSendingPDU(open.forwardLogicalChannelParameters.dataType))
    return failed(", capability.OnSendingPDU() failed");
  channel = capability.CreateChannel(*owner, H323Channel::IsTransmitter, sessionID, nullptr);
  if (channel == nullptr) return failed(", capability.CreateChannel() failed");
  if (!channel->Open()) return failed(", Insufficient bandwidth");
  channel->SetNumber(channelNumber);
  if (!channel->OnSendingPDU(open)) return failed(", channel->OnSendingPDU() failed");
  // Limits the wait for the answer: HdlOpenAck and HdlReject stop the timer, otherwise
  // HandleTimeout closes the channel.
  Arm(endpoint.logicalChannelTimeout);
  return Write(pdu);
}

// Unlike Open this accepts any state: a second open for the same number drops the present channel
// and negotiates from the beginning.
bool H245NegLogicalChannel::HandleOpen(const H245_OpenLogicalChannel& pdu) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegLogicalChannel::HandleOpen",
           "() Received open channel: " << channelNumber << " state=" << GetStateName(state));
  DropChannel();
  state = AwaitingEstablishment;
  H323ControlPDU reply;
  H245_OpenLogicalChannelAck& ack = reply.BuildOpenLogicalChannelAck(channelNumber.GetNumber());
  unsigned cause = 0;  // unspecified, unless the connection names one
  // Two steps can refuse: the connection's check of the request, and the creation of the channel.
  // Either may name the cause that goes into the reject.
  if (owner->OnOpenLogChan(pdu, ack, cause)) channel = owner->CreateLogicChan(pdu, cause);
  // Told of both outcomes; after a refusal the channel is null.
  owner->OnOLCAfterCreation(channel, channelNumber, cause);
  if (channel != nullptr) {
    const bool bidirectional = channel->GetDirection() == H323Channel::IsBidirectional;
    // A bidirectional channel has to wait for the remote's confirm, and HdlOpenConf starts it. Any
    // other is established with our ack and started right here.
    state = bidirectional ? AwatingConfirmation : Established;
    channel->SetNumber(channelNumber);
    if (!bidirectional && StartsChannels()) channel->Start();
    channel->OnSendOpenAck(pdu, ack);
    return Write(reply);
  }
  // The reply begun as an ack is rebuilt as a reject. Release leaves the state Released, by which
  // the table's HandleOpen recognizes a refused channel and removes its entry.
  reply.BuildOpenLogicalChannelReject(channelNumber.GetNumber(), cause);
  Release();
  return Write(reply);
}

bool H245NegLogicalChannel::HdlOpenAck(const H245_OpenLogicalChannelAck& pdu) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegLogicalChannel::HdlOpenAck",
           "() Received open channel ack: " << channelNumber << " state=" << GetStateName(state));
  if (state == Released) return ReportError(LogicalChannel, "Ack unknown channel");
  // An ack that arrives late, for instance after Close has moved on to AwaitingRelease, must not
  // bring the channel back to Established.
  if (state != AwaitingEstablishment) return true;
  state = Established;
  Disarm("H245NegLogicalChannel::HdlOpenAck");
  // If the channel can't use the remote's answer it is closed again. Close accepts the Established
  // state just set, sends the close message and arms the timer anew.
  if (channel == nullptr || !channel->OnReceivedAckPDU(pdu)) return Close();
  if (channel->GetDirection() == H323Channel::IsBidirectional) {
    // The remote starts its side of a bidirectional channel on this confirm, so a failed write
    // returns before ours is started.
    H323ControlPDU confirm;
    confirm.BuildOpenLogicalChannelConfirm(channelNumber.GetNumber());
    if (!Write(confirm)) return false;
  }
  if (StartsChannels()) channel->Start();
  return true;
}

bool H245NegLogicalChannel::HdlOpenConf(const H245_OpenLogicalChannelConfirm&) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegLogicalChannel::HdlOpenConf",
           "() Received open channel confirm: " << channelNumber << " state=" << GetStateName(state));
  if (state == Released) return ReportError(LogicalChannel, "Confirm unknown channel");
  if (state == AwaitingEstablishment) return ReportError(LogicalChannel, "Confirm established channel");
  // Only the first confirm starts the channel; a repeated one finds it Established and changes
  // nothing.
  if (state == AwatingConfirmation) {
    Disarm("H245NegLogicalChannel::HdlOpenConf");
    state = Established;
    if (channel != nullptr && StartsChannels()) channel->Start();
  }
  return true;
}

bool H245NegLogicalChannel::HdlReject(const H245_OpenLogicalChannelReject&) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegLogicalChannel::HdlReject",
           "() Received open channel reject: " << channelNumber << " state=" << GetStateName(state));
  // A reject also ends a channel in AwaitingRelease, where it crossed our close on the way. When
  // this returns true the table removes the entry.
  switch (state) {
    case Released: return ReportError(LogicalChannel, "Reject unknown channel");
    case AwaitingEstablishment:
    case AwaitingRelease: Release(); return true;
    case Established: Release(); return ReportError(LogicalChannel, "Reject established channel");
    default: return true;
  }
}

// Only the side that opened a channel can close it. For our own number a close is sent and its ack
// awaited; for the remote's number we can only ask, and wait for the ack or reject of that
// request.
bool H245NegLogicalChannel::Close() {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegLogicalChannel::Close",
           "() Closing channel: " << channelNumber << " state=" << GetStateName(state));
  // Other states return true without sending anything, so a second Close while the first is
  // pending neither repeats the message nor restarts the timer.
  if (state != AwaitingEstablishment && state != Established) return true;
  Arm(endpoint.logicalChannelTimeout);
  H323ControlPDU pdu;
  if (channelNumber.IsFromRemote()) {
    pdu.BuildRequestChannelClose(channelNumber.GetNumber(), H245_RequestChannelClose_reason::e_normal);
    state = AwaitingResponse;
  } else {
    pdu.BuildCloseLogicalChannel(channelNumber.GetNumber());
    state = AwaitingRelease;
  }
  return Write(pdu);
}

// Acknowledged in every state, before the release. If the ack can't be written, the channel isn't
// released and the false result keeps the entry in the table.
bool H245NegLogicalChannel::HdlClose(const H245_CloseLogicalChannel&) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegLogicalChannel::HdlClose",
           "() Received close channel: " << channelNumber << " state=" << GetStateName(state));
  H323ControlPDU reply;
  reply.BuildCloseLogicalChannelAck(channelNumber.GetNumber());
  if (!Write(reply)) return false;
  Release();
  return true;
}

bool H245NegLogicalChannel::HdlCloseAck(const H245_CloseLogicalChannelAck&) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegLogicalChannel::HdlCloseAck",
           "() Received close channel ack: " << channelNumber << " state=" << GetStateName(state));
  // An ack without a close of ours: the remote regards the channel as gone, so it is released here
  // too, but reported as an error.
  if (state == Established) {
    Release();
    return ReportError(LogicalChannel, "Close ack open channel");
  }
  if (state == AwaitingRelease) Release();
  return true;
}

bool H245NegLogicalChannel::HdlReqClose(const H245_RequestChannelClose&) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegLogicalChannel::HdlReqClose",
           "() Received request close channel: " << channelNumber << " state=" << GetStateName(state));
  if (state != Established) return true;
  H323ControlPDU reply;
  // The connection may refuse to give up a channel, which then goes on unchanged. Without a
  // channel there is nothing to ask about and the request is granted.
  if (channel == nullptr || owner->OnRequestChannelClose(*channel)) {
    reply.BuildRequestChannelCloseAck(channelNumber.GetNumber());
    Release();
  } else {
    reply.BuildRequestChannelCloseReject(channelNumber.GetNumber());
  }
  return Write(reply);
}

bool H245NegLogicalChannel::HdlReqCloseAck(const H245_RequestChannelCloseAck&) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegLogicalChannel::HdlReqCloseAck",
           "() Received request close ack channel: " << channelNumber << " state=" << GetStateName(state));
  // Counts only while our request is pending; after a timeout or a release the late answer is
  // ignored.
  if (state == AwaitingResponse) Release();
  return true;
}

bool H245NegLogicalChannel::HdlReqCloseRej(const H245_RequestChannelCloseReject&) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegLogicalChannel::HdlReqCloseRej",
           "() Received request close reject channel: " << channelNumber << " state=" << GetStateName(state));
  if (state == AwaitingResponse) {
    // The remote keeps its channel open. The timer must stop, or it would release the channel all
    // the same; back in Established, a later Close can ask again.
    Disarm("H245NegLogicalChannel::HdlReqCloseRej");
    state = Established;
  }
  return true;
}

bool H245NegLogicalChannel::HdlReqCloseRel(const H245_RequestChannelCloseRelease&) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegLogicalChannel::HdlReqCloseRel",
           "() Received request close release channel: " << channelNumber << " state=" << GetStateName(state));
  state = Established;
  return true;
}

// Ends the negotiation but keeps the channel object, cleaned up: GetChannel still returns it until
// Delete or DropChannel deletes it. Callers already hold the lock, so it must allow the same
// thread to enter twice.
void H245NegLogicalChannel::Release() {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  Disarm("H245NegLogicalChannel::Release");
  if (channel != nullptr) channel->CleanUpOnTermination();
  state = Released;
}

void H245NegLogicalChannel::HandleTimeout() {
  {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    VK_TRACE(Tools::TraceInfo, H323TraceH245(), TraceId(), 0, "H245NegLogicalChannel::HdlTimeout",
             "() Timeout on open channel: " << channelNumber << " state=" << GetStateName(state));
    H323ControlPDU pdu;
    // What is sent depends on what was awaited: an unanswered open is closed, an unanswered close
    // request is withdrawn. In AwaitingRelease nothing is sent. In each case the channel is
    // released and the timeout reported.
    if (state == AwaitingEstablishment) {
      pdu.BuildCloseLogicalChannel(channelNumber.GetNumber());
      Write(pdu);
    } else if (state == AwaitingResponse) {
      pdu.BuildRequestChannelCloseRelease(channelNumber.GetNumber());
      Write(pdu);
    }
    Release();
    ReportError(LogicalChannel, "Timeout");
  }
  // Comes last and outside the lock's scope: the timer's reference may be the last one, and the
  // lock must not outlive the object it belongs to.
  ReleaseTimerReference();
}

// ---- The table --------------------------------------------------------------------------------------

H245NegLogicalChannels::H245NegLogicalChannels(H323EndPoint& endpoint, H323Connection& connection)
    : H245Negotiator(endpoint, connection) {
  VK_TRACE(Tools::TraceInfo3, H323TraceH245(), TraceId(), 0, "H245NegLogChans::H245NegLogChans",
           "(ep=" << static_cast<const void*>(&endpoint) << ", conn=" << static_cast<const void*>(&connection)
                  << ")");
}

H245NegLogicalChannels::~H245NegLogicalChannels() {
  Map all;
  {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    // The entries are moved out under the lock, so whoever looks into the table from now on finds
    // it empty while the negotiators are taken down one by one.
    all.swap(channels);
  }
  for (auto& [key, negotiator] : all) {
    negotiator->Delete();
    negotiator->DecRef(__FILE__, __LINE__);
  }
  VK_TRACE(Tools::TraceInfo3, H323TraceH245(), TraceId(), 0, "H245NegLogChans::~H245NegLogChans", "()");
}

// Uses the same counter as Open, so numbers given out here and there don't collide.
H323ChannelNumber H245NegLogicalChannels::GetNextChannelNumber() { return ++lastChannelNumber; }

// Takes no lock; the caller holds it for as long as it uses the iterator, since an insertion or
// removal invalidates it. The key has a direction too: our channel 1 and the remote's channel 1
// are two entries.
H245NegLogicalChannels::Map::iterator H245NegLogicalChannels::Find(const H323ChannelNumber& key) {
  for (auto entry = channels.begin(); entry != channels.end(); ++entry)
    if (entry->key == key) return entry;
  return channels.end();
}

void H245NegLogicalChannels::Insert(const H323ChannelNumber& key, H245NegLogicalChannel* negotiator) {
  // The negotiator gets the table's own mutex. Locks on the two are often nested, and with one
  // mutex two threads can't take them in opposite order.
  if (auto mutex = Tools::SRef<Tools::SRefMutex>::Adopt(GetRefMutex(__FILE__, __LINE__), VK_HERE)) {
    negotiator->SetRefMutex(mutex.Get(), __FILE__, __LINE__);
  }
  negotiator->IncRef(__FILE__, __LINE__);  // the map's, given back where the entry goes
  auto entry = Find(key);
  if (entry != channels.end()) {
    // The old negotiator of the key goes: the map holds one per number and direction. It leaves the
    // entry first, so that nothing its deletion does can reach it through the table.
    H245NegLogicalChannel* old = entry->negotiator;
    entry->negotiator = negotiator;
    old->Delete();
    old->DecRef(__FILE__, __LINE__);
    return;
  }
  if (channels.capacity() == 0) channels.reserve(2);  // a call's two channels
  // Entries of one bucket stay together, a new one ahead of its bucket's others, and a new bucket
  // goes to the front. With A in bucket 1 and B in bucket 2, adding C in bucket 2 gives A, C, B;
  // adding D in bucket 3 then gives D, A, C, B. GetChannelAt, CloseAll and the searches walk in
  // this order.
  const unsigned bucket = key.HashFunction() % WalkBuckets;
  auto place = channels.begin();
  while (place != channels.end() && place->key.HashFunction() % WalkBuckets != bucket) ++place;
  if (place == channels.end()) place = channels.begin();
  channels.insert(place, Entry{key, negotiator});
}

// The negotiator with a reference the caller gives back.
H245NegLogicalChannel* H245NegLogicalChannels::Acquire(const H323ChannelNumber& key) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  auto entry = Find(key);
  if (entry == channels.end()) return nullptr;
  // Counted while the lock is still held; otherwise another thread could erase the entry and free
  // the negotiator between the search and this line.
  entry->negotiator->IncRef(__FILE__, __LINE__);
  return entry->negotiator;
}

void H245NegLogicalChannels::Erase(const H323ChannelNumber& key, H245NegLogicalChannel* negotiator) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  auto entry = Find(key);
  // While a handler ran, Insert may have put another negotiator under the same key. That one must
  // stay, so the entry goes only if it still holds the negotiator meant.
  if (entry == channels.end() || entry->negotiator != negotiator) return;
  channels.erase(entry);
  // Only the map's reference is given back; the caller's own keeps the negotiator alive until it
  // has finished.
  negotiator->Delete();
  negotiator->DecRef(__FILE__, __LINE__);
}

bool H245NegLogicalChannels::Open(const H323Capability& capability, unsigned sessionID, H323ChannelNumber& number) {
  Tools::SRef<H245NegLogicalChannel> negotiator;
  {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    // The number is passed to the caller before the negotiation, so it is set even if the opening
    // then fails.
    number = ++lastChannelNumber;
    auto* made = new (std::nothrow) H245NegLogicalChannel(endpoint, *owner, number);
    if (made == nullptr) return false;
    Insert(number, made);
    // A reference besides the map's, because the negotiation below runs after this lock scope ends
    // and the entry could be removed meanwhile.
    negotiator = Tools::SRef<H245NegLogicalChannel>(made, VK_HERE);
  }
  const bool result = negotiator->Open(capability, sessionID);
  negotiator.Reset(VK_HERE);
  return result;
}

void H245NegLogicalChannels::AddChannel(H323Channel& channel) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  auto* negotiator = new (std::nothrow) H245NegLogicalChannel(endpoint, *owner, channel);
  if (negotiator == nullptr) return;
  // The key comes from the channel, including its direction. A negotiator already stored under it
  // is deleted together with its channel.
  Insert(channel.GetNumber(), negotiator);
}

bool H245NegLogicalChannels::RemoveChannel(H323Channel& channel) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  for (auto entry = channels.begin(); entry != channels.end(); ++entry) {
    // Compared by address, not by number. After a true result the channel has been deleted and the
    // caller's reference must no longer be used.
    if (entry->negotiator->GetChannel() != &channel) continue;
    H245NegLogicalChannel* negotiator = entry->negotiator;
    // Erasing invalidates the iterator, which is why the negotiator was copied out first and the
    // loop ends here.
    channels.erase(entry);
    negotiator->Delete();
    negotiator->DecRef(__FILE__, __LINE__);
    return true;
  }
  return false;
}

// The common path of the incoming messages for a known channel: find the negotiator, hold a
// reference while the handler runs, and remove the entry if the handler returns true and the
// message ends the channel. An unknown number is an error with the given text; with a null text it
// is only traced and counts as handled.
template <class Handler>
bool H245NegLogicalChannels::Dispatch(const H323ChannelNumber& key, const char* unknownText, bool removeOnTrue,
                                      Handler handle) {
  auto negotiator = Tools::SRef<H245NegLogicalChannel>::Adopt(Acquire(key), VK_HERE);
  if (!negotiator) {
    if (unknownText != nullptr) return ReportError(LogicalChannel, unknownText);
    VK_TRACE(Tools::TraceWarning, H323TraceH245(), TraceId(), 0, "H245NegLogicalChannels::HdlClose",
             "() No logical channel found for channel number " << key.GetNumber());
    return true;
  }
  const bool result = handle(*negotiator);
  if (result && removeOnTrue) Erase(key, negotiator.Get());
  negotiator.Reset(VK_HERE);
  return result;
}

bool H245NegLogicalChannels::Close(unsigned number, bool fromRemote) {
  return Dispatch(H323ChannelNumber(number, fromRemote), "Close unknown", false,
                  [](H245NegLogicalChannel& negotiator) { return negotiator.Close(); });
}

void H245NegLogicalChannels::CloseAll() {
  // Works on a list of references, so the table may change while channels close without disturbing
  // the loop or freeing a negotiator in use.
  std::vector<Tools::SRef<H245NegLogicalChannel>> all;
  {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    all.reserve(channels.size());
    for (auto& [key, negotiator] : channels) all.emplace_back(negotiator, VK_HERE);
  }
  for (auto& negotiator : all) {
    if (H323Channel* channel = negotiator->GetChannel()) {
      // Only channels we transmit on are closed by message; the others are just cleaned up
      // locally. The entries themselves stay in the table.
      if (channel->GetDirection() == H323Channel::IsTransmitter) negotiator->Close();
      channel->CleanUpOnTermination();
    }
    negotiator.Reset(VK_HERE);
  }
}

// Doesn't go through Dispatch, because an unknown number is the normal case here: it is the
// remote's next channel and gets a new negotiator. A known number goes to its present negotiator,
// which starts over.
bool H245NegLogicalChannels::HandleOpen(const H245_OpenLogicalChannel& pdu) {
  const H323ChannelNumber key(unsigned(pdu.forwardLogicalChannelNumber.GetValue()), true);
  auto negotiator = Tools::SRef<H245NegLogicalChannel>::Adopt(Acquire(key), VK_HERE);
  if (!negotiator) {
    Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
    auto* made = new (std::nothrow) H245NegLogicalChannel(endpoint, *owner, key);
    if (made == nullptr) return false;
    Insert(key, made);
    negotiator = Tools::SRef<H245NegLogicalChannel>(made, VK_HERE);
  }
  const bool result = negotiator->HandleOpen(pdu);
  // True with the state Released means that the reject was sent, so the entry has no further use.
  if (result && negotiator->GetState() == H245NegLogicalChannel::Released) Erase(key, negotiator.Get());
  negotiator.Reset(VK_HERE);
  return result;
}

bool H245NegLogicalChannels::HandleOpenAck(const H245_OpenLogicalChannelAck& pdu) {
  // The flag in the key says who chose the number. Acks and rejects answer our own open, hence
  // false; a confirm or a close comes from the side that opened the channel, hence true.
  return Dispatch(H323ChannelNumber(unsigned(pdu.forwardLogicalChannelNumber.GetValue()), false), "Ack unknown",
                  false, [&](H245NegLogicalChannel& negotiator) { return negotiator.HdlOpenAck(pdu); });
}

bool H245NegLogicalChannels::HandleOpenConfirm(const H245_OpenLogicalChannelConfirm& pdu) {
  return Dispatch(H323ChannelNumber(unsigned(pdu.forwardLogicalChannelNumber.GetValue()), true), "Confirm unknown",
                  false, [&](H245NegLogicalChannel& negotiator) { return negotiator.HdlOpenConf(pdu); });
}

bool H245NegLogicalChannels::HandleReject(const H245_OpenLogicalChannelReject& pdu) {
  return Dispatch(H323ChannelNumber(unsigned(pdu.forwardLogicalChannelNumber.GetValue()), false), "Reject unknown",
                  true, [&](H245NegLogicalChannel& negotiator) { return negotiator.HdlReject(pdu); });
}

bool H245NegLogicalChannels::HdlClose(const H245_CloseLogicalChannel& pdu) {
  // The null text makes a close for an unknown channel harmless: it is traced as a warning and the
  // result is true, but no ack is sent.
  return Dispatch(H323ChannelNumber(unsigned(pdu.forwardLogicalChannelNumber.GetValue()), true), nullptr, true,
                  [&](H245NegLogicalChannel& negotiator) { return negotiator.HdlClose(pdu); });
}

bool H245NegLogicalChannels::HandleCloseAck(const H245_CloseLogicalChannelAck& pdu) {
  return Dispatch(H323ChannelNumber(unsigned(pdu.forwardLogicalChannelNumber.GetValue()), false),
                  "Close Ack unknown", true,
                  [&](H245NegLogicalChannel& negotiator) { return negotiator.HdlCloseAck(pdu); });
}

bool H245NegLogicalChannels::HandleRequestClose(const H245_RequestChannelClose& pdu) {
  // The remote asks us to close a channel of ours, hence false. The ack and reject of such a
  // request concern a channel of the remote's that we asked about, hence true.
  return Dispatch(H323ChannelNumber(unsigned(pdu.forwardLogicalChannelNumber.GetValue()), false),
                  "Request Close unknown", false,
                  [&](H245NegLogicalChannel& negotiator) { return negotiator.HdlReqClose(pdu); });
}

bool H245NegLogicalChannels::HandleRequestCloseAck(const H245_RequestChannelCloseAck& pdu) {
  return Dispatch(H323ChannelNumber(unsigned(pdu.forwardLogicalChannelNumber.GetValue()), true),
                  "Request Close Ack unknown", false,
                  [&](H245NegLogicalChannel& negotiator) { return negotiator.HdlReqCloseAck(pdu); });
}

bool H245NegLogicalChannels::HandleRequestCloseReject(const H245_RequestChannelCloseReject& pdu) {
  return Dispatch(H323ChannelNumber(unsigned(pdu.forwardLogicalChannelNumber.GetValue()), true),
                  "Request Close Reject unknown", false,
                  [&](H245NegLogicalChannel& negotiator) { return negotiator.HdlReqCloseRej(pdu); });
}

bool H245NegLogicalChannels::HandleRequestCloseRelease(const H245_RequestChannelCloseRelease& pdu) {
  return Dispatch(H323ChannelNumber(unsigned(pdu.forwardLogicalChannelNumber.GetValue()), false),
                  "Request Close Release unknown", false,
                  [&](H245NegLogicalChannel& negotiator) { return negotiator.HdlReqCloseRel(pdu); });
}

// An index is good only while the table doesn't change, since insertions and removals shift the
// entries. Null means either past the end or a negotiator without a channel.
H323Channel* H245NegLogicalChannels::GetChannelAt(size_t index) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  if (index >= channels.size()) return nullptr;
  return channels[index].negotiator->GetChannel();
}

// Unlike Acquire this adds no reference: the pointer is good only as long as the entry stays in
// the table.
H245NegLogicalChannel* H245NegLogicalChannels::FindChannel(unsigned number, bool fromRemote) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  auto entry = Find(H323ChannelNumber(number, fromRemote));
  return entry == channels.end() ? nullptr : entry->negotiator;
}

H323Channel* H245NegLogicalChannels::FindH323Channel(unsigned number, bool fromRemote) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  // The lock is held across both steps, so the negotiator found can't be removed before its
  // channel is read.
  H245NegLogicalChannel* negotiator = FindChannel(number, fromRemote);
  return negotiator == nullptr ? nullptr : negotiator->GetChannel();
}

H323Channel* H245NegLogicalChannels::FindChannelBySession(unsigned sessionID, bool fromRemote) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  // Looks for exactly one direction, so a bidirectional channel is never found here. If several
  // channels fit, the first in table order is returned.
  const auto wanted = fromRemote ? H323Channel::IsReceiver : H323Channel::IsTransmitter;
  for (auto& [key, negotiator] : channels) {
    H323Channel* channel = negotiator->GetChannel();
    if (channel != nullptr && channel->GetSessionID() == sessionID && channel->GetDirection() == wanted)
      return channel;
  }
  return nullptr;
}

bool H245NegLogicalChannels::IsChannelInMap(const H323Channel* channel) {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  for (auto& [key, negotiator] : channels) {
    H323Channel* held = negotiator->GetChannel();
    VK_TRACE(Tools::TraceInfo3, H323TraceStack(), TraceId(), 0, "H245NegLogicalChs::IsChannelInMap",
             "(" << static_cast<const void*>(channel) << ") logical channel: " << static_cast<const void*>(held));
    // The pointer is only compared, never followed, so a caller may ask about a channel that could
    // already be deleted. Null matches a negotiator that has no channel.
    if (held == channel) return true;
  }
  return false;
}

size_t H245NegLogicalChannels::GetSize() {
  Tools::SRefMutexLock lock(*this, __FILE__, __LINE__);
  // Counts negotiators, including those without a channel and those already Released but not yet
  // removed.
  return channels.size();
}
