/*
 * Opens, runs and closes the logical channels of a call, for RTP media and for data. The PDU
 * methods exchange addresses with the peer in the open request and its acknowledgement, and Start
 * then launches a thread that calls Receive or Transmit. For audio that thread normally just
 * registers a reader or a paced transmitter with RTP_MediaClock and ends, so sharedMediaRuns, not
 * the thread, tells whether media is flowing. Closing depends on order: the session is shut down,
 * the thread is awaited, the clock objects are removed and only then are the sockets closed. In
 * pass-through mode no media runs here and the channels merely record the peer's addresses.
 */
#include "h323/H323Channel.h"

#include "h323/H323Capability.h"
#include "h323/H323Codec.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Module.h"
#include "h323/H323Transport.h"
#include "h323/RTP.h"
#include "h323/RTPJitterBuffer.h"
#include "h323/RTPMediaClock.h"

#include "asn/H245.h"
#include "velklib/Trace.h"

#include <algorithm>
#include <memory>
#include <thread>

namespace {

// Without a module the answer is true as well, so no media thread is started in that case.
bool MediaPassThrough() {
  const H323Module* module = GetH323Module();
  return module == nullptr || module->mediaPassThrough != 0;
}

// The chosen alternative as T, null for anything else.
template <class T>
T* ChosenAs(const SAsnChoice& choice, unsigned tag) {
  // The tag is compared before the type, because two alternatives of one choice may share a type
  // and the cast alone could not tell them apart.
  return choice.GetTag() == tag ? dynamic_cast<T*>(choice.GetObjectPtr()) : nullptr;
}

// T has to be the type that belongs to tag, otherwise the reference cast throws std::bad_cast.
template <class T>
T& Select(SAsnChoice& choice, unsigned tag) {
  choice.SetTag(tag, AsnDefaultTagClass);
  return dynamic_cast<T&>(choice.GetObject());
}

// OpenLogicalChannel's multiplex alternatives of the H.225.0 parameters.

// The H.225.0 parameters an OpenLogicalChannel describes its media with: the reverse ones when
// present, else the forward ones; null for another multiplex.
const H245_H2250LogicalChannelParameters* ReceivedParameters(const H245_OpenLogicalChannel& pdu) {
  // The presence of the reverse block decides alone: if it is there with another multiplex, the
  // result is null and the forward block is not tried.
  if (pdu.HasOptionalField(H245_OpenLogicalChannel::e_reverseLogicalChannelParameters))
    return ChosenAs<H245_H2250LogicalChannelParameters>(
        pdu.reverseLogicalChannelParameters.multiplexParameters,
        H245_OpenLogicalChannel_reverseLogicalChannelParameters_multiplexParameters::e_h2250LogicalChannelParameters);
  return ChosenAs<H245_H2250LogicalChannelParameters>(
      pdu.forwardLogicalChannelParameters.multiplexParameters,
      H245_OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters::e_h2250LogicalChannelParameters);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// H323ChannelNumber

int H323ChannelNumber::Compare(const Tools::SObject& other) const {
  // Both sides number their channels independently, so the side is part of the key. The factor
  // 131072 is larger than the highest channel number, 65535, and keeps the groups apart: Tx-65535
  // gives 65535 and Rx-1 gives 131073, so local channels sort before remote ones.
  const auto* that = dynamic_cast<const H323ChannelNumber*>(&other);
  if (that == nullptr) return Tools::SObject::Compare(other);
  const uint64_t a = uint64_t(fromRemote) * 131072 + number;
  const uint64_t b = uint64_t(that->fromRemote) * 131072 + that->number;
  return a < b ? -1 : a > b ? 1 : 0;
}

void H323ChannelNumber::PrintOn(std::ostream& out) const { out << (fromRemote ? "Rx" : "Tx") << '-' << number; }

H323ChannelNumber& H323ChannelNumber::operator++() {
  // After 65535 the count goes on at 100, so the numbers below 100 do not come up again through
  // wrapping.
  if (++number > 65535) number = 100;
  return *this;
}

// ---------------------------------------------------------------------------------------------
// H323Channel

H323Channel::H323Channel(H323Connection& connection, const H323Capability& capability)
    : traceToken(connection.GetCallToken()),
      endpoint(connection.GetEndPoint()),
      connection(connection),
      capability(capability) {
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323Channel::H323Channel", "()");
}

// The threads go before the codec because their loops use it. After CleanUpOnTermination the
// thread pointers are null and deleting them does nothing.
H323Channel::~H323Channel() {
  ReleaseBandwidth();
  delete receiveThread;
  delete transmitThread;
  delete codec;
}

// Resetting the amount makes a second call harmless, so the destructor can call this whether or
// not the bandwidth was returned earlier.
void H323Channel::ReleaseBandwidth() {
  if (bandwidthUsed != 0) connection.UseBandwidth(bandwidthUsed, true);
  bandwidthUsed = 0;
}

// The codec is created on first use and belongs to the channel. The argument is 1 for a receiver
// and 0 otherwise. A capability without a codec returns null, which is not remembered, so the next
// call asks it again.
H323Codec* H323Channel::GetCodec() const {
  if (codec == nullptr) codec = capability.CreateCodec(GetDirection() == IsReceiver ? 1 : 0);
  return codec;
}

// The old share is returned before the new one is requested, so going from 640 to 1280 needs only
// 640 more to be free. If the request is refused the channel holds no bandwidth at all, and
// bandwidthUsed stays 0 to match.
bool H323Channel::SetBandwidthUsed(unsigned bandwidth) {
  ReleaseBandwidth();
  if (!connection.UseBandwidth(bandwidth, false)) return false;
  bandwidthUsed = bandwidth;
  return true;
}

bool H323Channel::Open() {
  H323Codec* own = GetCodec();
  return own == nullptr || SetBandwidthUsed(own->GetBandwidth());
}

// The exchange lets exactly one caller do the work; a later one returns at once, possibly before
// the first has finished. The codec is closed before the threads are awaited but deleted only in
// the destructor, so a loop that is still ending keeps a valid object.
void H323Channel::CleanUpOnTermination() {
  if (terminating.exchange(true)) return;
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323Channel::CleanUpOnTermination",
           "() Cleaning up " << number);
  connection.OnChannelClosed(*this);
  if (codec != nullptr) codec->Close();
  // The loop works on the addresses of the two members so that it can set them to null after
  // deletion; otherwise the destructor would delete the threads a second time.
  for (H323LogicalChannelThread** thread : {&receiveThread, &transmitThread}) {
    if (*thread == nullptr) continue;
    (*thread)->WaitForTermination();
    delete *thread;
    *thread = nullptr;
  }
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Channel::CleanUpOnTermination",
           "() Cleaned up " << number);
}

void H323Channel::OnSendOpenAck(const H245_OpenLogicalChannel&, H245_OpenLogicalChannelAck&) const {}

bool H323Channel::OnReceivedPDU(const H245_OpenLogicalChannel&, unsigned&) { return true; }

bool H323Channel::OnReceivedAckPDU(const H245_OpenLogicalChannelAck&) { return true; }

// Looks at the codec member instead of calling GetCodec, so that a command from the peer does not
// create a codec just to be told about it. Without one the command is only logged. The two
// miscellaneous handlers below follow the same pattern.
void H323Channel::OnFlowControl(long bitRateRestriction) {
  if (H323Codec* own = codec) {
    own->OnFlowControl(bitRateRestriction);
    return;
  }
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Channel::OnFlowControl", "(" << bitRateRestriction << ")");
}

void H323Channel::OnMiscellaneousCmnd(const H245_MiscellaneousCommand_type& type) {
  if (H323Codec* own = codec) {
    own->OnMiscellaneousCommand(type);
    return;
  }
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Channel::OnMiscellaneousCmnd",
           "() chan=" << number << ", type=" << type.GetTagName());
}

void H323Channel::OnMiscellaneousInd(const H245_MiscellaneousIndication_type& type) {
  if (H323Codec* own = codec) {
    own->OnMiscellaneousIndication(type);
    return;
  }
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Channel::OnMiscellaneousInd",
           "() chan=" << number << ", type=" << type.GetTagName());
}

void H323Channel::OnJitterIndication(unsigned jitter, int skippedFrameCount, int additionalBuffer) {
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323Channel::OnJitterIndication",
           "(jitter=" << jitter << ", skippedFrameCount=" << skippedFrameCount
                      << ", additionalBuffer=" << additionalBuffer << ")");
}

Tools::SIpAddress H323Channel::GetMediaAddress() const { return Tools::SIpAddress(remoteMediaAddress, remoteMediaPort); }

Tools::SIpAddress H323Channel::GetMediaControlAddress() const {
  return Tools::SIpAddress(remoteMediaAddress, remoteMediaControlPort);
}

bool H323Channel::IsRunning() const {
  for (H323LogicalChannelThread* thread : {receiveThread, transmitThread})
    if (thread != nullptr && !thread->IsTerminated()) return true;
  return false;
}

// Writes the port to the variable given by the caller but the host to the shared
// remoteMediaAddress, so after two calls the host of the later one stands. On failure errorCode
// becomes 0 and neither is changed; on success errorCode is left alone.
bool H323Channel::ExtractTransport(const H245_TransportAddress& pdu, unsigned short& port, unsigned& errorCode) {
  // A multicast IPv4 address is taken as if it were unicast.
  const H245_UnicastAddress_iPAddress* unicastIp = nullptr;
  const H245_MulticastAddress_iPAddress* multicastIp = nullptr;
  if (const auto* unicast = ChosenAs<H245_UnicastAddress>(pdu, 0)) {
    unicastIp = ChosenAs<H245_UnicastAddress_iPAddress>(*unicast, 0);
    if (unicastIp == nullptr) {
      VK_TRACE(Tools::TraceError, H323TraceStack(), nullptr, 0, "", "UDP\tLogic error, UDP must be IP unicast");
      errorCode = 0;
      return false;
    }
  } else if (const auto* multicast = ChosenAs<H245_MulticastAddress>(pdu, 1)) {
    VK_TRACE(Tools::TraceWarning, H323TraceStack(), this, 0, "H323Channel::ExtractTransport",
             "() Multicast address found but handling it as unicast address!");
    multicastIp = ChosenAs<H245_MulticastAddress_iPAddress>(*multicast, 0);
    if (multicastIp == nullptr) {
      VK_TRACE(Tools::TraceError, H323TraceStack(), this, 0, "H323Channel::ExtractTransport",
               "() Only multicast IP address supported!");
      errorCode = 0;
      return false;
    }
  } else {
    VK_TRACE(Tools::TraceError, H323TraceStack(), this, 0, "H323Channel::ExtractTransport",
             "() Neither unicast nor multicast address tag!");
    errorCode = 0;
    return false;
  }
  // Exactly one of the two pointers is set at this point, since the other paths have returned, so
  // testing unicastIp is enough to pick the right one.
  const auto& octets = unicastIp ? unicastIp->network.GetValue() : multicastIp->network.GetValue();
  remoteMediaAddress = Tools::SInAddr(octets.data(), int(octets.size()));
  port = static_cast<unsigned short>(unicastIp ? unicastIp->tsapIdentifier.GetValue()
                                               : multicastIp->tsapIdentifier.GetValue());
  return true;
}

// ---------------------------------------------------------------------------------------------
// H323UnidirectionalChannel

H323UnidirectionalChannel::H323UnidirectionalChannel(H323Connection& connection, const H323Capability& capability,
                                                     Directions direction)
    : H323Channel(connection, capability), receiver(direction == IsReceiver) {}

// Pass-through reports success without a thread. The pointer stays set after the thread has ended,
// until the clean-up, so a repeated Start does not launch a second one. It is stored before
// Resume, so that IsRunning and the clean-up can find the thread as soon as it runs.
bool H323UnidirectionalChannel::Start() {
  if (MediaPassThrough()) return true;
  H323LogicalChannelThread*& slot = receiver ? receiveThread : transmitThread;
  if (slot != nullptr) return true;
  slot = new H323LogicalChannelThread(endpoint, *this, receiver);
  slot->Resume();
  return true;
}

// ---------------------------------------------------------------------------------------------
// H323LogicalChannelThread

H323LogicalChannelThread::H323LogicalChannelThread(H323EndPoint& endpoint, H323Channel& channel, bool receiver)
    : Tools::SThread(endpoint.threadValues[3], OwnerDeletes, PriorityNormal, ReuseThread), channel(channel), receiver(receiver) {}

// An early end is normal for audio, where Receive and Transmit return once the media clock has
// taken over. The thread object is not deleted here but by the channel that owns it.
void H323LogicalChannelThread::Main() {
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323LogicalChannelThread::Main",
           "() Started thread (H323LogicalChannelThread)");
  if (receiver)
    channel.Receive();
  else
    channel.Transmit();
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323LogicalChannelThread::Main",
           "() Finished thread (H323LogicalChannelThread)");
}

// ---------------------------------------------------------------------------------------------
// H323_RTPChannel::PacedTransmitter

// One frame of the codec a frame time, packed as the capability says: a packet goes out once the next
// frame would not fit, or at the end of a talk burst.
class H323_RTPChannel::PacedTransmitter : public RTP_MediaClock::Task {
public:
  PacedTransmitter(H323_RTPChannel& channel, H323Codec& codec)
      : channel(channel),
        codec(codec),
        packetSize(channel.capability.GetTxFrames()),
        frameBytes(channel.capability.GetFrameSize()),
        rate(codec.GetSamplesPerFrame()),
        frame(int(packetSize)) {
    VK_TRACE(Tools::TraceInfo, H323TraceRtp(), &channel, 0, "H323_RTPChannel::Transmit",
             "() Transmit thread started: rate=" << rate << " time=" << rate / 8 << "ms size=" << packetSize);
  }

  // The terminating flag is tested first so that a channel being closed ends its turns quietly,
  // without asking for another close through OnTransmitFailed. Returning false ends the
  // transmitter's work.
  bool OnFrameTime() override {
    if (channel.terminating) return false;
    if (!(InEvent() ? SendEvent() : SendFrame())) {
      channel.OnTransmitFailed();
      return false;
    }
    // The timestamp advances on each successful frame time, also during silence and keys, so the
    // receiver sees pauses at their true length. With 160 samples a frame, a pause of five frames
    // moves it by 800.
    timestamp += rate;
    return true;
  }

private:
  // Reads one frame behind those already collected. An empty frame means silence: whatever was
  // collected is sent at once instead of waiting for speech to resume, and the next packet with
  // audio gets the marker that announces a new burst.
  bool SendFrame() {
    frame.SetMinSize(frame.GetHeaderSize() + int(fill) + 2048);  // room for the codec's next frame
    unsigned length = 0;
    if (!codec.Read(frame.GetPayloadPtr() + fill, length)) return false;
    if (length == 0) {
      markerPending = true;
      return fill == 0 || Send();
    }
    // The header is written only for the first frame of a packet, because an RTP timestamp belongs
    // to the first sample in the payload.
    if (fill == 0) {
      frame.SetMarker(markerPending);
      frame.SetTimestamp(timestamp);
      frame.SetPayloadType(codec.GetPayloadType());
    }
    fill += length;
    markerPending = false;
    // Waits only while one more frame would still fit. With a packet size and a frame size of 160,
    // the first frame gives 160 >= 320, which is false, so it is sent at once; a packet size of
    // 480 would collect three such frames.
    return packetSize >= fill + frameBytes || Send();
  }
  // The fill level is cleared before writing, so the next frame starts a new packet whatever the
  // outcome. A failed write returns false and ends the transmitter.
  bool Send() {
    frame.SetPayloadSize(int(fill));
    fill = 0;
    return channel.rtpSession.WriteData(frame);
  }

  // A queued key starts at this frame time; audio collected so far is dropped.
  bool InEvent() {
    // A key in progress is finished before the next one is taken from the queue, so keys pressed
    // in quick succession go out one after another.
    if (eventActive) return true;
    if (!channel.TakeTelephoneEvent(event)) return false;
    eventActive = true;
    eventStart = timestamp;
    eventSamples = 0;
    // Starting with a full interval makes the first frame time send a packet immediately instead
    // of 20 ms late.
    sinceEventPacket = kEventPacketSamples;
    eventMarker = true;
    fill = 0;
    return true;
  }
  // One frame time of the key: the codec's frame is read and left, an event packet goes every 20 ms,
  // the last one (end bit set) three times; the audio after it starts a talk burst.
  bool SendEvent() {
    frame.SetMinSize(frame.GetHeaderSize() + 2048);
    unsigned length = 0;
    // The audio is read even though it is thrown away, so that the codec keeps pace and speech
    // after the key is not delayed by what piled up meanwhile.
    if (!codec.Read(frame.GetPayloadPtr(), length)) return false;
    eventSamples += rate;
    sinceEventPacket += rate;
    // Durations are counted in samples, 8 to the millisecond. A key of 100 ms is 800 samples: with
    // frames of 160, single packets go out at 160, 320, 480 and 640, and at 800 the closing packet
    // goes out three times, seven in all.
    const bool end = eventSamples >= event.durationMs * 8;
    if (!end && sinceEventPacket < kEventPacketSamples) return true;
    sinceEventPacket = 0;
    // The last packet is repeated because the peer learns from it that the key was released;
    // losing one or two copies does no harm.
    for (int copy = 0; copy < (end ? 3 : 1); ++copy)
      if (!WriteEvent(end)) return false;
    if (end) {
      eventActive = false;
      markerPending = true;
    }
    return true;
  }
  // Builds the four byte telephone event payload: event number, end bit with volume, and the
  // duration with its high byte first. All packets of one key carry the timestamp of its start
  // while the duration grows, which lets the receiver see them as one key. At the end of an 800
  // sample key the last three bytes are 0x8A, 0x03 and 0x20.
  bool WriteEvent(bool end) {
    RTP_DataFrame packet(4);
    packet.SetPayloadType(int(event.payloadType));
    packet.SetMarker(eventMarker);
    packet.SetTimestamp(eventStart);
    // The marker goes on the first packet of a key only; this also keeps it off the later copies.
    eventMarker = false;
    unsigned char* payload = packet.GetPayloadPtr();
    // The duration field has 16 bits. A key longer than 65535 samples, about 8.2 seconds, keeps
    // reporting that maximum instead of starting again from zero.
    const unsigned duration = std::min(eventSamples, 0xffffu);
    payload[0] = static_cast<unsigned char>(event.event);
    payload[1] = static_cast<unsigned char>((end ? 0x80 : 0) | kEventVolume);
    payload[2] = static_cast<unsigned char>(duration >> 8);
    payload[3] = static_cast<unsigned char>(duration);
    return channel.rtpSession.WriteData(packet);
  }

  static constexpr unsigned kEventPacketSamples = 160;  // 20 ms
  static constexpr unsigned kEventVolume = 10;          // -10 dBm0

  // The channel and the codec are only referenced. Both must outlive this object, which is why
  // StopSharedMedia destroys it before the base class destructor deletes the codec.
  H323_RTPChannel& channel;
  H323Codec& codec;
  const unsigned packetSize;
  const unsigned frameBytes;
  // Samples in one codec frame, not a frequency: 160 stands for 20 ms.
  const unsigned rate;
  RTP_DataFrame frame;
  uint32_t timestamp = 0;
  // True at the start, so the very first audio packet is marked as the beginning of a burst.
  bool markerPending = true;
  // Payload bytes collected for the next packet; zero means that the next frame starts a new one.
  unsigned fill = 0;
  bool eventActive = false;
  bool eventMarker = false;
  STelephoneEvent event{};
  uint32_t eventStart = 0;
  unsigned eventSamples = 0;
  unsigned sinceEventPacket = 0;
};

// ---------------------------------------------------------------------------------------------
// H323_RTPChannel::PolledReceiver

// Each accepted packet of the codec's payload type goes into the jitter buffer.
class H323_RTPChannel::PolledReceiver : public RTP_MediaClock::Reader {
public:
  PolledReceiver(H323_RTPChannel& channel, H323Codec& codec, RTP_JitterBuffer& jitter)
      : channel(channel), codec(codec), jitter(jitter) {}

  // The packet is read directly into a free entry of the jitter buffer, and BufferPacket decides
  // whether it is kept. The control argument passes on which of the two sockets has data.
  bool OnReadable(bool control) override {
    RTP_DataFrame* frame = jitter.GetFreeEntry();
    bool accepted = false;
    if (frame == nullptr || !channel.rtpSession.ReadReadable(control, *frame, accepted)) {
      // Cleared before leaving, so that IsRunning turns false and StopSharedMedia does not log the
      // end of reception a second time.
      channel.sharedMediaRuns = false;
      VK_TRACE(Tools::TraceInfo, H323TraceRtp(), &channel, 0, "H323_RTPChannel::Receive", "() Receive thread ended");
      return false;
    }
    // A successful read without an accepted packet leaves nothing to buffer but is no error, so
    // reading goes on.
    if (accepted) channel.BufferPacket(codec, jitter, *frame);
    return true;
  }

private:
  H323_RTPChannel& channel;
  H323Codec& codec;
  RTP_JitterBuffer& jitter;
};

// ---------------------------------------------------------------------------------------------
// H323_RTPChannel

H323_RTPChannel::H323_RTPChannel(H323Connection& connection, const H323Capability& capability, Directions direction,
                                 RTP_UDP& rtp)
    : H323UnidirectionalChannel(connection, capability, direction), rtpSession(rtp) {
  // The channel replaces one the peer closed in this direction (a hold moved the media).
  rtpSession.Reopen(receiver);
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323_RTPChannel::H323_RTPChannel",
           "() " << (receiver ? "Receiver" : "Transmitter") << " created using session " << GetSessionID());
}

// The shared media has to stop first because its objects use the session and the codec.
// ReleaseSession comes last, since it gives up the session behind rtpSession, which may not be
// used afterwards.
H323_RTPChannel::~H323_RTPChannel() {
  StopSharedMedia();
  connection.ReleaseSession(GetSessionID());
}

unsigned H323_RTPChannel::GetSessionID() const { return rtpSession.GetSessionID(); }

int H323_RTPChannel::GetCodecType() const {
  H323Codec* own = GetCodec();
  return own ? own->GetCodecType() : 0;
}

unsigned H323_RTPChannel::GetFrameSize() const {
  H323Codec* own = GetCodec();
  return own ? own->GetFrameSize() : 0;
}

// In pass-through mode the peer's address is the one taken from its messages; otherwise the
// session knows where the media goes.
Tools::SIpAddress H323_RTPChannel::GetMediaAddress() const {
  return MediaPassThrough() ? H323Channel::GetMediaAddress() : rtpSession.GetRemoteDataAddress();
}

// The flag is only tested here; the base class sets it, and setting it earlier would make the base
// class return without doing its part. ShutDown comes first so that a blocked read can end, as the
// base class then waits for the thread. The shared media follows after that wait, because the
// thread itself may still be creating those objects.
void H323_RTPChannel::CleanUpOnTermination() {
  if (terminating) return;
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323_RTPChannel::CleanUpOnTermination",
           "() Cleaning up RTP " << number);
  rtpSession.ShutDown(receiver);
  H323Channel::CleanUpOnTermination();
  StopSharedMedia();
  // The direction's thread and turns are gone: its sockets may close.
  rtpSession.Close(receiver);
}

// Fills the reverse parameters if the caller has already included that block and the forward ones
// otherwise. The session then writes its own details into the selected structure and decides the
// result.
bool H323_RTPChannel::OnSendingPDU(H245_OpenLogicalChannel& openPDU) const {
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323_RTPChannel::OnSendingPDU", "()");
  openPDU.forwardLogicalChannelNumber.SetValue(number.GetNumber());
  H245_H2250LogicalChannelParameters* param;
  if (openPDU.HasOptionalField(H245_OpenLogicalChannel::e_reverseLogicalChannelParameters)) {
    openPDU.reverseLogicalChannelParameters.IncludeOptionalField(
        H245_OpenLogicalChannel_reverseLogicalChannelParameters::e_multiplexParameters);
    param = &Select<H245_H2250LogicalChannelParameters>(
        openPDU.reverseLogicalChannelParameters.multiplexParameters,
        H245_OpenLogicalChannel_reverseLogicalChannelParameters_multiplexParameters::e_h2250LogicalChannelParameters);
  } else {
    param = &Select<H245_H2250LogicalChannelParameters>(
        openPDU.forwardLogicalChannelParameters.multiplexParameters,
        H245_OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters::e_h2250LogicalChannelParameters);
  }
  return rtpSession.OnSendingPDU(*param, receiver, GetCodecType());
}

void H323_RTPChannel::OnSendOpenAck(const H245_OpenLogicalChannel& openPDU, H245_OpenLogicalChannelAck& ack) const {
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323_RTPChannel::OnSendOpenAck", "()");
  ack.IncludeOptionalField(H245_OpenLogicalChannelAck::e_forwardMultiplexAckParameters);
  auto& param = Select<H245_H2250LogicalChannelAckParameters>(
      ack.forwardMultiplexAckParameters,
      H245_OpenLogicalChannelAck_forwardMultiplexAckParameters::e_h2250LogicalChannelAckParameters);
  if (const auto* forward = ChosenAs<H245_H2250LogicalChannelParameters>(
          openPDU.forwardLogicalChannelParameters.multiplexParameters,
          H245_OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters::
              e_h2250LogicalChannelParameters)) {
    param.sessionID.SetValue(forward->sessionID.GetValue());
    param.IncludeOptionalField(H245_H2250LogicalChannelAckParameters::e_sessionID);
  }
  rtpSession.OnSendingAckPDU(param, GetCodecType());
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323_RTPChannel::OnSendOpenAck",
           "() Sending open logical channel ACK: sessionID=" << param.sessionID.GetValue());
}

// A receiver takes the number chosen by the peer and marks it as remote, so a forward number of
// 101 becomes Rx-101; a transmitter keeps its own number.
bool H323_RTPChannel::OnReceivedPDU(const H245_OpenLogicalChannel& pdu, unsigned& errorCode) {
  if (receiver) number = H323ChannelNumber(unsigned(pdu.forwardLogicalChannelNumber.GetValue()), true);
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323_RTPChannel::OnReceivedPDU", "() channel: " << number);
  const H245_H2250LogicalChannelParameters* param = ReceivedParameters(pdu);
  if (param == nullptr) {
    VK_TRACE(Tools::TraceError, H323TraceStack(), this, 0, "H323_RTPChannel::OnReceivedPDU",
             "() Only H.225.0 multiplex supported");
    errorCode = 1;
    return false;
  }
  // With media of its own the session checks the parameters and learns the addresses. The checks
  // that follow serve pass-through only, where the control address is required and the media
  // address may be absent.
  if (!MediaPassThrough()) return rtpSession.OnReceivedPDU(*param, errorCode);
  if (unsigned(param->sessionID.GetValue()) != GetSessionID()) {
    VK_TRACE(Tools::TraceError, H323TraceStack(), this, 0, "H323_RTPChannel::OnReceivedPDU",
             "() Open for invalid session: " << param->sessionID.GetValue());
    errorCode = 9;
    return false;
  }
  if (!param->HasOptionalField(H245_H2250LogicalChannelParameters::e_mediaControlChannel)) {
    VK_TRACE(Tools::TraceError, H323TraceStack(), this, 0, "H323_RTPChannel::OnReceivedPDU",
             "() No mediaControlChannel specified");
    errorCode = 0;
    return false;
  }
  // The control address is read before the media address, so when both are present the media host
  // is the one left in remoteMediaAddress.
  if (!ExtractTransport(param->mediaControlChannel, remoteMediaControlPort, errorCode)) return false;
  return !param->HasOptionalField(H245_H2250LogicalChannelParameters::e_mediaChannel) ||
         ExtractTransport(param->mediaChannel, remoteMediaPort, errorCode);
}

// The acknowledgement is the answer to an open request from this side. The session handles it when
// media runs here; in pass-through mode both addresses are required and the connection has the
// last word.
bool H323_RTPChannel::OnReceivedAckPDU(const H245_OpenLogicalChannelAck& pdu) {
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323_RTPChannel::OnReceivedAckPDU", "() OLCAck received");
  if (!pdu.HasOptionalField(H245_OpenLogicalChannelAck::e_forwardMultiplexAckParameters)) {
    VK_TRACE(Tools::TraceError, H323TraceStack(), this, 0, "H323_RTPChannel::OnReceivedAckPDU",
             "() No forwardMultiplexAckParameters");
    return false;
  }
  const auto* param = ChosenAs<H245_H2250LogicalChannelAckParameters>(pdu.forwardMultiplexAckParameters, 0);
  if (param == nullptr) {
    VK_TRACE(Tools::TraceError, H323TraceStack(), this, 0, "H323_RTPChannel::OnReceivedAckPDU",
             "() Only H.225.0 multiplex supported");
    return false;
  }
  if (!MediaPassThrough()) {
    if (rtpSession.OnReceivedAckPDU(*param)) return true;
    VK_TRACE(Tools::TraceError, H323TraceStack(), this, 0, "H323_RTPChannel::OnReceivedAckPDU",
             "() Error handling multiplex PDU");
    return false;
  }
  // A missing or different session number is only logged; the addresses that follow decide whether
  // the acknowledgement is usable.
  if (!param->HasOptionalField(H245_H2250LogicalChannelAckParameters::e_sessionID))
    VK_TRACE(Tools::TraceError, H323TraceStack(), this, 0, "H323_RTPChannel::OnReceivedAckPDU", "() No session specified");
  else if (unsigned(param->sessionID.GetValue()) != GetSessionID())
    VK_TRACE(Tools::TraceError, H323TraceStack(), this, 0, "H323_RTPChannel::OnReceivedAckPDU",
             "() Ack for invalid session: " << param->sessionID.GetValue());
  if (!param->HasOptionalField(H245_H2250LogicalChannelAckParameters::e_mediaControlChannel)) {
    VK_TRACE(Tools::TraceError, H323TraceStack(), this, 0, "H323_RTPChannel::OnReceivedAckPDU",
             "() No mediaControlChannel specified");
    return false;
  }
  // ExtractTransport demands an error code, but an acknowledgement is not answered with one, so
  // the value is dropped.
  unsigned cause = 0;
  if (!ExtractTransport(param->mediaControlChannel, remoteMediaControlPort, cause)) return false;
  if (!param->HasOptionalField(H245_H2250LogicalChannelAckParameters::e_mediaChannel)) {
    VK_TRACE(Tools::TraceError, H323TraceStack(), this, 0, "H323_RTPChannel::OnReceivedAckPDU",
             "() No mediaChannel specified");
    return false;
  }
  if (!ExtractTransport(param->mediaChannel, remoteMediaPort, cause)) return false;
  return connection.OnRecvLogChAck(*this, pdu);
}

// The codec must exist, which Receive and Transmit check before they call. It is opened before the
// connection is told of the start, so the connection does not hear of a channel whose codec failed
// to open. The name only serves the log.
bool H323_RTPChannel::OpenAudioPath(const char* loopName) {
  H323Codec* own = GetCodec();
  if (!own->Open(connection)) {
    VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "H323_RTPChannel::OpenAudioPath",
             "() " << loopName << " thread ended (open fail)");
    return false;
  }
  if (!connection.OnChannelStart(*this)) {
    VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "H323_RTPChannel::OpenAudioPath",
             "() " << loopName << " thread ended (OnStartLogicalChannel fail)");
    return false;
  }
  return true;
}

// A codec may take less than it is offered, so the rest is offered again: a packet of 320 bytes
// taken 160 at a time needs two rounds. A write error closes the channel.
void H323_RTPChannel::WriteWhole(const unsigned char* payload, unsigned length) {
  H323Codec* own = GetCodec();
  while (length > 0) {
    unsigned written = 0;
    if (!own->Write(payload, length, written)) {
      connection.CloseLogicalChannel(number.GetNumber(), number.IsFromRemote());
      return;
    }
    if (written == 0) return;  // nothing consumed: the rest of the packet is dropped
    // Guards the subtraction below: length is unsigned, and a codec that reported more than it was
    // given would turn it into a huge value.
    written = std::min(written, length);
    payload += written;
    length -= written;
  }
}

// Audio is handed to the media clock and the thread returns, with packets then arriving through
// PolledReceiver. Other media, and audio sockets the clock cannot watch, are read here in a loop
// until ReadData fails, which is how the loop ends on closing.
void H323_RTPChannel::Receive() {
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "H323_RTPChannel::Receive", "() Receive thread started");
  H323Codec* own = GetCodec();
  if (own == nullptr || !OpenAudioPath("Receive")) return;
  rtpSession.Reopen(true);
  if (own->IsAudio()) {
    jitterBuffer =
        std::make_unique<RTP_JitterBuffer>(*own, endpoint, capability.GetRxFrames(), endpoint.threadValues[3]);
    polledReceiver = std::make_unique<PolledReceiver>(*this, *own, *jitterBuffer);
    // Set before Add because the reader may run and fail immediately; setting it afterwards could
    // overwrite the false that the reader left behind.
    sharedMediaRuns = true;
    if (RTP_MediaClock::Add(*polledReceiver, rtpSession.GetDataHandle(), rtpSession.GetControlHandle(),
                            endpoint.threadValues[3]))
      return;
    // Sockets that cannot be waited for with the others are read here, as they fail.
    sharedMediaRuns = false;
    // The reader goes first since it holds a reference to the jitter buffer.
    polledReceiver.reset();
    jitterBuffer.reset();
    RTP_JitterBuffer jitter(*own, endpoint, capability.GetRxFrames(), endpoint.threadValues[3]);
    RTP_DataFrame* frame = jitter.GetFreeEntry();
    while (rtpSession.ReadData(*frame)) {
      BufferPacket(*own, jitter, *frame);
      frame = jitter.GetFreeEntry();  // the same entry again when the packet was not taken
    }
  } else {
    RTP_DataFrame frame(2048);
    while (rtpSession.ReadData(frame)) {
      // Packets with another payload type are skipped here, without the offer to the connection
      // that BufferPacket makes for audio.
      if (frame.GetPayloadType() == own->GetPayloadType())
        WriteWhole(frame.GetPayloadPtr(), unsigned(frame.GetPayloadSize()));
    }
  }
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "H323_RTPChannel::Receive", "() Receive thread ended");
}

// Sets up the paced transmitter and returns without a loop of its own. From then on the clock
// calls OnFrameTime once per period.
void H323_RTPChannel::Transmit() {
  H323Codec* own = GetCodec();
  if (own == nullptr || !OpenAudioPath("Transmit")) return;
  rtpSession.Reopen(false);
  pacedTransmitter = std::make_unique<PacedTransmitter>(*this, *own);
  sharedMediaRuns = true;
  // The period is the frame length in milliseconds, 160 / 8 = 20 for example. The lower bound of 1
  // keeps a codec that reports fewer than 8 samples from asking for a period of zero.
  RTP_MediaClock::Add(*pacedTransmitter, std::max(1u, own->GetSamplesPerFrame() / 8), endpoint.threadValues[3]);
}

// Runs during the transmitter's own turn, which ends for good right afterwards. That matters
// because assigning to a std::thread that is still joinable terminates the program. If the channel
// is already closing, no further close is requested. The new thread uses this channel, so
// StopSharedMedia joins it before the channel goes away.
void H323_RTPChannel::OnTransmitFailed() {
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "H323_RTPChannel::Transmit", "() Transmit thread ended");
  sharedMediaRuns = false;
  if (terminating) return;
  // Not on the media thread: closing waits for the channel's negotiator, whose holder may be
  // waiting for this channel's turns to end.
  closer = std::thread([this] { connection.CloseLogicalChannel(number.GetNumber(), number.IsFromRemote()); });
}

// Called from the clean-up and again from the destructor; the second call finds nothing left to
// do. The objects are taken off the clock before they are destroyed, so that no turn reaches a
// dead object, and the closer is dealt with after that because a last turn may have started it.
void H323_RTPChannel::StopSharedMedia() {
  const bool ran = pacedTransmitter != nullptr || polledReceiver != nullptr;
  if (pacedTransmitter != nullptr) RTP_MediaClock::Remove(*pacedTransmitter);
  if (polledReceiver != nullptr) RTP_MediaClock::Remove(*polledReceiver);
  if (closer.joinable()) {
    // The closer's own call can lead back here through the clean-up, and a thread cannot join
    // itself.
    if (closer.get_id() == std::this_thread::get_id())
      closer.detach();  // the closing itself cleans the channel up
    else
      closer.join();
  }
  // The old value tells whether media was still flowing, so the end is logged here only if the
  // reader or the transmitter has not already reported it.
  const bool wasRunning = sharedMediaRuns.exchange(false);
  pacedTransmitter.reset();
  polledReceiver.reset();
  jitterBuffer.reset();
  if (!ran || !wasRunning) return;
  if (receiver)
    VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "H323_RTPChannel::Receive", "() Receive thread ended");
  else
    VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "H323_RTPChannel::Transmit", "() Transmit thread ended");
}

// Only queues the key; the transmitter picks it up at a later frame time, so true does not mean
// that it was sent. Receivers, events above 15 and payload types outside 96 to 127 are refused.
// The duration is at least 40 ms: a request for 10 ms becomes 40, or 320 samples.
bool H323_RTPChannel::SendTelephoneEvent(unsigned event, unsigned payloadType, unsigned durationMs) {
  if (receiver || event > 15 || payloadType < 96 || payloadType > 127) return false;
  std::lock_guard<std::mutex> guard(eventLock);
  pendingEvents.push_back({event, payloadType, std::max(durationMs, 40u)});
  return true;
}

// Takes the oldest key first. The lock is needed because keys are queued by callers while the
// transmitter removes them during its turns.
bool H323_RTPChannel::TakeTelephoneEvent(STelephoneEvent& next) {
  std::lock_guard<std::mutex> guard(eventLock);
  if (pendingEvents.empty()) return false;
  next = pendingEvents.front();
  pendingEvents.pop_front();
  return true;
}

// The frame has to be the entry last obtained from GetFreeEntry, because Insert takes no argument
// and files that entry. Returning without Insert leaves it free for the next packet. A packet of a
// foreign payload type is offered to the connection first, and a mismatch is logged only if the
// connection does not take it.
void H323_RTPChannel::BufferPacket(H323Codec& codec, RTP_JitterBuffer& jitter, RTP_DataFrame& frame) {
  if (frame.GetPayloadType() != codec.GetPayloadType()) {
    if (connection.OnForeignRtpPacket(*this, frame)) return;
    VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "H323_RTPChannel::Receive",
             "() Payload type mismatch: " << frame.GetPayloadType() << " != " << codec.GetPayloadType());
    return;
  }
  if (frame.GetMarker()) {
    VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "H323_RTPChannel::Receive",
             "() Received start of talk burst: " << frame.GetTimestamp());
    // The buffer is told of the burst before the packet that begins it is inserted.
    jitter.SetStartOfTalkBurst();
  }
  jitter.Insert();
}

// The flag is needed beside the thread check because the audio threads end as soon as the clock
// has taken over.
bool H323_RTPChannel::IsRunning() const { return sharedMediaRuns || H323Channel::IsRunning(); }

// ---------------------------------------------------------------------------------------------
// H323DataChannel

H323DataChannel::H323DataChannel(H323Connection& connection, const H323Capability& capability, Directions direction,
                                 unsigned sessionID)
    : H323UnidirectionalChannel(connection, capability, direction), sessionID(sessionID) {
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323DataChannel::H323DataChannel", "()");
}

// Tests the flag only to avoid a misleading log line on a second call; the base class sets it and
// does the actual work.
void H323DataChannel::CleanUpOnTermination() {
  if (terminating) return;
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323DataChannel::CleanUpOnTermination",
           "() Cleaning up data channel " << number);
  H323Channel::CleanUpOnTermination();
}

void H323DataChannel::SetUpH245Address(H245_TransportAddress& pdu, const Tools::SIpAddress& address) const {
  H323SetH245Address(pdu, address.GetAddress(), address.GetPort());
}

Tools::SIpAddress H323DataChannel::LocalDataAddress() const {
  const Tools::SIpAddress address = connection.GetSourceMediaTSAP(GetCodecType());
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323DataChannel::LocalDataAddress",
           "() Data TSAP: " << address.AsString());
  return address;
}

// Three cases: if the reverse block is already included, it alone is filled; a unidirectional
// channel fills the forward block alone; a bidirectional one fills both. The reverse part is a
// lambda because the first and the last case share it.
bool H323DataChannel::OnSendingPDU(H245_OpenLogicalChannel& openPDU) const {
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323DataChannel::OnSendingPDU",
           "() OnSendingPDU for channel: " << number);
  openPDU.forwardLogicalChannelNumber.SetValue(number.GetNumber());
  auto reverseParameters = [&]() -> bool {
    openPDU.reverseLogicalChannelParameters.IncludeOptionalField(
        H245_OpenLogicalChannel_reverseLogicalChannelParameters::e_multiplexParameters);
    auto& param = Select<H245_H2250LogicalChannelParameters>(
        openPDU.reverseLogicalChannelParameters.multiplexParameters,
        H245_OpenLogicalChannel_reverseLogicalChannelParameters_multiplexParameters::e_h2250LogicalChannelParameters);
    param.sessionID.SetValue(GetSessionID());
    // Only a receiver states its address here, since it is the side that data will be sent to.
    if (receiver) {
      SetUpH245Address(param.mediaChannel, LocalDataAddress());
      param.IncludeOptionalField(H245_H2250LogicalChannelParameters::e_mediaChannel);
    }
    return capability.OnSendingPDU(openPDU.reverseLogicalChannelParameters.dataType);
  };
  if (openPDU.HasOptionalField(H245_OpenLogicalChannel::e_reverseLogicalChannelParameters)) {
    VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323DataChannel::OnSendingPDU", "() OnSendingPDU reverse");
    return reverseParameters();
  }
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323DataChannel::OnSendingPDU", "() OnSendingPDU forward");
  auto& forward = Select<H245_H2250LogicalChannelParameters>(
      openPDU.forwardLogicalChannelParameters.multiplexParameters,
      H245_OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters::e_h2250LogicalChannelParameters);
  forward.sessionID.SetValue(sessionID);
  if (receiver && unidirectional) {
    SetUpH245Address(forward.mediaChannel, LocalDataAddress());
    forward.IncludeOptionalField(H245_H2250LogicalChannelParameters::e_mediaChannel);
  }
  if (unidirectional) return true;
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), this, 0, "H323DataChannel::OnSendingPDU",
           "() OnSendingPDU reverse (bidirectional)");
  // The block has to be included before it is filled, otherwise the optional part would not be
  // encoded.
  openPDU.IncludeOptionalField(H245_OpenLogicalChannel::e_reverseLogicalChannelParameters);
  return reverseParameters();
}

// Always supplies the local data address, in the forward parameters for a unidirectional channel
// and in the reverse ones for a bidirectional one. OnReceivedAckPDU looks for it in the same
// places, so the two must change together. A session number of 0 counts as none and is not
// written.
void H323DataChannel::OnSendOpenAck(const H245_OpenLogicalChannel&, H245_OpenLogicalChannelAck& ack) const {
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323DataChannel::OnSendOpenAck",
           "() OnSendOpenAck for channel: " << number);
  const Tools::SIpAddress address = LocalDataAddress();
  if (unidirectional) {
    ack.IncludeOptionalField(H245_OpenLogicalChannelAck::e_forwardMultiplexAckParameters);
    auto& param = Select<H245_H2250LogicalChannelAckParameters>(
        ack.forwardMultiplexAckParameters,
        H245_OpenLogicalChannelAck_forwardMultiplexAckParameters::e_h2250LogicalChannelAckParameters);
    if (sessionID != 0) {
      param.sessionID.SetValue(sessionID);
      param.IncludeOptionalField(H245_H2250LogicalChannelAckParameters::e_sessionID);
    }
    SetUpH245Address(param.mediaChannel, address);
    param.IncludeOptionalField(H245_H2250LogicalChannelAckParameters::e_mediaChannel);
    return;
  }
  ack.IncludeOptionalField(H245_OpenLogicalChannelAck::e_reverseLogicalChannelParameters);
  // For a receiver this is the number taken from the peer's request, so both directions share it:
  // a request for channel 101 is answered with reverse channel 101.
  ack.reverseLogicalChannelParameters.reverseLogicalChannelNumber.SetValue(number.GetNumber());
  ack.reverseLogicalChannelParameters.IncludeOptionalField(
      H245_OpenLogicalChannelAck_reverseLogicalChannelParameters::e_multiplexParameters);
  auto& param = Select<H245_H2250LogicalChannelParameters>(
      ack.reverseLogicalChannelParameters.multiplexParameters,
      H245_OpenLogicalChannelAck_reverseLogicalChannelParameters_multiplexParameters::e_h2250LogicalChannelParameters);
  if (sessionID != 0) param.sessionID.SetValue(sessionID);
  SetUpH245Address(param.mediaChannel, address);
  param.IncludeOptionalField(H245_H2250LogicalChannelParameters::e_mediaChannel);
}

// Takes over the peer's number as the RTP channel does, but is more lenient: a different session
// number is only logged, and both addresses may be absent. An address that is present but cannot
// be read still refuses the channel.
bool H323DataChannel::OnReceivedPDU(const H245_OpenLogicalChannel& pdu, unsigned& errorCode) {
  if (receiver) number = H323ChannelNumber(unsigned(pdu.forwardLogicalChannelNumber.GetValue()), true);
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323DataChannel::OnReceivedPDU",
           "() OnReceivedPDU for data channel: " << number);
  const H245_H2250LogicalChannelParameters* param = ReceivedParameters(pdu);
  if (param == nullptr) {
    VK_TRACE(Tools::TraceError, H323TraceStack(), this, 0, "H323DataChannel::OnReceivedPDU",
             "() Only H.225.0 multiplex supported");
    errorCode = 1;
    return false;
  }
  if (unsigned(param->sessionID.GetValue()) != sessionID)
    VK_TRACE(Tools::TraceWarning, H323TraceStack(), this, 0, "H323DataChannel::OnReceivedPDU",
             "() OLC has invalid session id " << param->sessionID.GetValue() << " instead of " << sessionID);
  if (param->HasOptionalField(H245_H2250LogicalChannelParameters::e_mediaChannel) &&
      !ExtractTransport(param->mediaChannel, remoteMediaPort, errorCode))
    return false;
  if (param->HasOptionalField(H245_H2250LogicalChannelParameters::e_mediaControlChannel) &&
      !ExtractTransport(param->mediaControlChannel, remoteMediaControlPort, errorCode))
    return false;
  return true;
}

bool H323DataChannel::OnReceivedAckPDU(const H245_OpenLogicalChannelAck& pdu) {
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H323DataChannel::OnReceivedAckPDU", "()");
  // Logs the reason and returns false, so that each check below fits in a single return statement.
  auto fail = [this](const char* text) {
    VK_TRACE(Tools::TraceError, H323TraceStack(), this, 0, "H323DataChannel::OnReceivedAckPDU", text);
    return false;
  };
  // The two branches find the addresses in different structures and leave pointers into the PDU,
  // so that the steps after them are common to both. The media address is required, while control
  // stays null if the peer gave none.
  const H245_TransportAddress* media = nullptr;
  const H245_TransportAddress* control = nullptr;
  if (unidirectional) {
    VK_TRACE(Tools::TraceError, H323TraceStack(), this, 0, "H323DataChannel::OnReceivedAckPDU",
             "() separateReverseChannels");
    if (!pdu.HasOptionalField(H245_OpenLogicalChannelAck::e_forwardMultiplexAckParameters))
      return fail("() No forwardMultiplexAckParameters");
    const auto* param = ChosenAs<H245_H2250LogicalChannelAckParameters>(pdu.forwardMultiplexAckParameters, 0);
    if (param == nullptr) return fail("() Only H.225.0 multiplex supported");
    if (!param->HasOptionalField(H245_H2250LogicalChannelAckParameters::e_mediaChannel))
      return fail("() No media channel address provided");
    media = &param->mediaChannel;
    if (param->HasOptionalField(H245_H2250LogicalChannelAckParameters::e_mediaControlChannel))
      control = &param->mediaControlChannel;
  } else {
    if (!pdu.HasOptionalField(H245_OpenLogicalChannelAck::e_reverseLogicalChannelParameters))
      return fail("() No reverseLogicalChannelParameters");
    const auto& reverse = pdu.reverseLogicalChannelParameters;
    // The parameters count as absent unless the optional field is present and the H.225.0
    // alternative is chosen. The index 1 here and the 0 in the branch above belong to different
    // choice types and cannot be exchanged.
    const auto* param =
        reverse.HasOptionalField(H245_OpenLogicalChannelAck_reverseLogicalChannelParameters::e_multiplexParameters)
            ? ChosenAs<H245_H2250LogicalChannelParameters>(reverse.multiplexParameters, 1)
            : nullptr;
    if (param == nullptr) return fail("() Only H.225.0 multiplex supported");
    if (!param->HasOptionalField(H245_H2250LogicalChannelParameters::e_mediaChannel))
      return fail("() No media channel address provided");
    media = &param->mediaChannel;
    if (param->HasOptionalField(H245_H2250LogicalChannelParameters::e_mediaControlChannel))
      control = &param->mediaControlChannel;
  }
  unsigned cause = 0;
  if (!ExtractTransport(*media, remoteMediaPort, cause)) return false;
  if (control != nullptr && !ExtractTransport(*control, remoteMediaControlPort, cause)) return false;
  // The connection is asked last, when the peer's addresses are stored and can be read through
  // GetMediaAddress.
  if (!connection.OnRecvLogChAck(*this, pdu)) return false;
  // A reverse block in the answer to a unidirectional request is only logged; the channel is
  // accepted all the same.
  if (unidirectional && pdu.HasOptionalField(H245_OpenLogicalChannelAck::e_reverseLogicalChannelParameters))
    VK_TRACE(Tools::TraceError, H323TraceStack(), this, 0, "H323DataChannel::OnReceivedAckPDU",
             "() reverseLogicalChannelParameters set");
  return true;
}
