// Logical channels: one direction (for data, one or two) of one media stream of a call, as opened
// with OpenLogicalChannel or fast start. A channel reserves its codec's bandwidth, writes the media
// and media-control addresses into OpenLogicalChannel and its Ack, takes the peer's from the PDUs it
// receives and, when the stack carries media itself, runs the media between codec and RTP session.
#pragma once

#include "velklib/Address.h"
#include "velklib/Object.h"
#include "velklib/Thread.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class H245_MiscellaneousCommand_type;
class H245_MiscellaneousIndication_type;
class H245_OpenLogicalChannel;
class H245_OpenLogicalChannelAck;
class H245_TransportAddress;
class H323Capability;
class H323Codec;
class H323Connection;
class H323EndPoint;
class H323LogicalChannelThread;
class RTP_DataFrame;
class RTP_JitterBuffer;
class RTP_UDP;

class H323ChannelNumber : public Tools::SObject {
public:
  H323ChannelNumber() = default;
  H323ChannelNumber(unsigned number, bool fromRemote) : number(number), fromRemote(fromRemote) {}

  // Local numbers sort before remote ones.
  int Compare(const Tools::SObject& other) const override;
  // "Rx-<n>" for a remote number, "Tx-<n>" for a local one.
  void PrintOn(std::ostream& out) const override;
  Tools::SObject* Clone() const override { return new H323ChannelNumber(*this); }
  unsigned HashFunction() const override { return fromRemote ? number : number + 65536; }

  bool operator==(const H323ChannelNumber& other) const {
    return number == other.number && fromRemote == other.fromRemote;
  }
  bool operator<(const H323ChannelNumber& other) const { return Compare(other) < 0; }
  // The next local number: above 65535 it starts again at 100.
  H323ChannelNumber& operator++();

  unsigned GetNumber() const { return number; }
  bool IsFromRemote() const { return fromRemote; }

private:
  unsigned number = 0;
  bool fromRemote = false;
};

class H323Channel : public Tools::SConnectionObject {
public:
  enum Directions { IsBidirectional = 0, IsTransmitter = 1, IsReceiver = 2 };

  H323Channel(H323Connection& connection, const H323Capability& capability);
  ~H323Channel() override;

  virtual Directions GetDirection() const = 0;
  virtual unsigned GetSessionID() const { return 0; }
  // Reserves the codec's bandwidth; true without a codec.
  virtual bool Open();
  virtual bool Start() = 0;
  // Runs once: the connection is told, the codec closed, the media threads waited for.
  virtual void CleanUpOnTermination();
  virtual void Receive() = 0;
  virtual void Transmit() = 0;
  virtual bool OnSendingPDU(H245_OpenLogicalChannel& openPDU) const = 0;
  virtual void OnSendOpenAck(const H245_OpenLogicalChannel& openPDU, H245_OpenLogicalChannelAck& ack) const;
  // `errorCode` is the OpenLogicalChannelReject cause on failure.
  virtual bool OnReceivedPDU(const H245_OpenLogicalChannel& pdu, unsigned& errorCode);
  virtual bool OnReceivedAckPDU(const H245_OpenLogicalChannelAck& pdu);
  virtual void OnFlowControl(long bitRateRestriction);
  virtual void OnMiscellaneousCmnd(const H245_MiscellaneousCommand_type& type);
  virtual void OnMiscellaneousInd(const H245_MiscellaneousIndication_type& type);
  virtual void OnJitterIndication(unsigned jitter, int skippedFrameCount, int additionalBuffer);
  virtual int GetCodecType() const { return 0; }
  virtual unsigned GetFrameSize() const { return 0; }
  virtual Tools::SIpAddress GetMediaAddress() const;

  Tools::SIpAddress GetMediaControlAddress() const;
  // The codec, made by the capability on first use (null when it makes none).
  H323Codec* GetCodec() const;
  bool SetBandwidthUsed(unsigned bandwidth);
  unsigned GetBandwidthUsed() const { return bandwidthUsed; }
  // True while the channel's media runs (its own thread, or its turns on the shared media thread);
  // never with media pass-through.
  virtual bool IsRunning() const;
  bool IsTerminating() const { return terminating; }

  const H323ChannelNumber& GetNumber() const { return number; }
  void SetNumber(const H323ChannelNumber& value) { number = value; }
  H323Connection& GetConnection() const { return connection; }
  const H323Capability& GetCapability() const { return capability; }
  const std::string& GetTraceToken() const { return traceToken; }

protected:
  // The peer's address from an H.245 address into the remote address and `port`.
  bool ExtractTransport(const H245_TransportAddress& pdu, unsigned short& port, unsigned& errorCode);
  void ReleaseBandwidth();

  std::string traceToken;
  H323EndPoint& endpoint;
  H323Connection& connection;
  const H323Capability& capability;
  H323ChannelNumber number;
  mutable H323Codec* codec = nullptr;
  H323LogicalChannelThread* receiveThread = nullptr;
  H323LogicalChannelThread* transmitThread = nullptr;
  std::atomic<bool> terminating{false};
  Tools::SInAddr remoteMediaAddress{127, 0, 0, 1};
  unsigned short remoteMediaPort = 0;
  unsigned short remoteMediaControlPort = 0;
  unsigned bandwidthUsed = 0;
};

class H323UnidirectionalChannel : public H323Channel {
public:
  H323UnidirectionalChannel(H323Connection& connection, const H323Capability& capability, Directions direction);

  Directions GetDirection() const override { return receiver ? IsReceiver : IsTransmitter; }
  // Starts the media thread; with media pass-through nothing runs.
  bool Start() override;

protected:
  bool receiver;
};

class H323_RTPChannel : public H323UnidirectionalChannel {
public:
  H323_RTPChannel(H323Connection& connection, const H323Capability& capability, Directions direction,
                  RTP_UDP& rtp);
  ~H323_RTPChannel() override;

  unsigned GetSessionID() const override;
  void CleanUpOnTermination() override;
  void Receive() override;
  void Transmit() override;
  bool OnSendingPDU(H245_OpenLogicalChannel& openPDU) const override;
  void OnSendOpenAck(const H245_OpenLogicalChannel& openPDU, H245_OpenLogicalChannelAck& ack) const override;
  bool OnReceivedPDU(const H245_OpenLogicalChannel& pdu, unsigned& errorCode) override;
  bool OnReceivedAckPDU(const H245_OpenLogicalChannelAck& pdu) override;
  int GetCodecType() const override;
  unsigned GetFrameSize() const override;
  Tools::SIpAddress GetMediaAddress() const override;
  bool IsRunning() const override;

  RTP_UDP& GetRTPSession() const { return rtpSession; }
  // Sends the key `event` (0-15) as RFC 4733 telephone events of `payloadType` lasting `durationMs`,
  // in place of the audio of that time; events queue behind each other. False on a receiver.
  bool SendTelephoneEvent(unsigned event, unsigned payloadType, unsigned durationMs);

protected:
  // Opens the codec's audio path and tells the connection the channel starts; false ends the loop.
  bool OpenAudioPath(const char* loopName);
  // Writes `length` octets to the codec in pieces; false closes the channel.
  void WriteWhole(const unsigned char* payload, unsigned length);

  RTP_UDP& rtpSession;

private:
  // An audio channel's media once its audio path is open, on the shared media thread: the
  // transmitter's frames at its frame times, the receiver's packets into its jitter buffer. Made on
  // the channel's thread, which ends then; taken off and deleted by the clean-up, before the
  // session's sockets close.
  class PacedTransmitter;
  class PolledReceiver;
  // A received packet of the codec's payload type goes into the jitter buffer (a talk burst's start
  // marked); another is traced and left.
  void BufferPacket(H323Codec& codec, RTP_JitterBuffer& jitter, RTP_DataFrame& frame);
  // Called by the transmitter's turn that failed: the channel is closed from a thread of its own.
  void OnTransmitFailed();
  // Takes the channel's media off the shared threads and waits for its closing thread.
  void StopSharedMedia();

  struct STelephoneEvent {
    unsigned event, payloadType, durationMs;
  };
  // The next queued event for the transmitter; false when there is none.
  bool TakeTelephoneEvent(STelephoneEvent& next);

  std::mutex eventLock;
  std::deque<STelephoneEvent> pendingEvents;
  std::unique_ptr<PacedTransmitter> pacedTransmitter;
  std::unique_ptr<RTP_JitterBuffer> jitterBuffer;
  std::unique_ptr<PolledReceiver> polledReceiver;
  std::atomic<bool> sharedMediaRuns{false};
  std::thread closer;
};

class H323DataChannel : public H323UnidirectionalChannel {
public:
  H323DataChannel(H323Connection& connection, const H323Capability& capability, Directions direction,
                  unsigned sessionID);

  unsigned GetSessionID() const override { return sessionID; }
  void CleanUpOnTermination() override;
  bool OnSendingPDU(H245_OpenLogicalChannel& openPDU) const override;
  void OnSendOpenAck(const H245_OpenLogicalChannel& openPDU, H245_OpenLogicalChannelAck& ack) const override;
  bool OnReceivedPDU(const H245_OpenLogicalChannel& pdu, unsigned& errorCode) override;
  bool OnReceivedAckPDU(const H245_OpenLogicalChannelAck& pdu) override;
  // Writes an explicit address and port into `pdu`.
  void SetUpH245Address(H245_TransportAddress& pdu, const Tools::SIpAddress& address) const;

  bool IsUnidirectional() const { return unidirectional; }

protected:
  // The connection's data address, traced.
  Tools::SIpAddress LocalDataAddress() const;

  unsigned sessionID;
  bool unidirectional = false;
};

// The media thread of a started channel: runs its receive or its transmit loop.
class H323LogicalChannelThread : public Tools::SThread {
public:
  H323LogicalChannelThread(H323EndPoint& endpoint, H323Channel& channel, bool receiver);
  void Main() override;

private:
  H323Channel& channel;
  bool receiver;
};
