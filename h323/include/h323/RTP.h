// The RTP sessions of a call (one per session id, shared by the transmitting and the receiving channel
// of that session) and their packet buffers. With media pass-through the session only writes the
// media addresses the connection names into OpenLogicalChannel and its Ack; otherwise it binds its own
// socket pair, sends and receives RTP, checks each packet's sender, counts packets and sends RTCP
// sender reports.
#pragma once

#include "velklib/Address.h"
#include "velklib/Array.h"
#include "velklib/Object.h"
#include "velklib/Socket.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class H225_RTPSession;
class H245_H2250LogicalChannelAckParameters;
class H245_H2250LogicalChannelParameters;
class H245_TransportAddress;
class H323Connection;

// One RTP packet: the 12-octet fixed header, the CSRC list and the payload.
class RTP_DataFrame : public Tools::SSimpleArray<unsigned char> {
public:
  enum { MinHeaderSize = 12 };

  explicit RTP_DataFrame(int payloadSize = 2048);

  int GetVersion() const { return data[0] >> 6; }
  bool GetExtension() const { return (data[0] & 0x10) != 0; }
  int GetContribSrcCount() const { return data[0] & 0x0f; }
  bool GetMarker() const { return (data[1] & 0x80) != 0; }
  void SetMarker(bool marker);
  int GetPayloadType() const { return data[1] & 0x7f; }
  // Keeps the marker bit.
  void SetPayloadType(int type);
  uint16_t GetSequenceNumber() const;
  void SetSequenceNumber(uint16_t number);
  uint32_t GetTimestamp() const;
  void SetTimestamp(uint32_t timestamp);
  uint32_t GetSyncSource() const;
  void SetSyncSource(uint32_t ssrc);

  int GetHeaderSize() const { return MinHeaderSize + 4 * GetContribSrcCount(); }
  int GetPayloadSize() const { return payloadSize; }
  // Grows the array to header + size when it is smaller; never shrinks it.
  void SetPayloadSize(int size);
  unsigned char* GetPayloadPtr() { return data + GetHeaderSize(); }
  const unsigned char* GetPayloadPtr() const { return data + GetHeaderSize(); }

private:
  int payloadSize;
};

// One RTCP packet: octet 1 the packet type, octets 2-3 the length in words minus one.
class RTP_ControlFrame : public Tools::SSimpleArray<unsigned char> {
public:
  enum PayloadTypes { SenderReport = 200, ReceiverReport = 201, SourceDescription = 202, Goodbye = 203,
                      ApplDefined = 204 };

  explicit RTP_ControlFrame(int size = 2048);

  int GetPayloadType() const { return data[1]; }
  void SetPayloadType(int type) { data[1] = static_cast<unsigned char>(type); }
  int GetCount() const { return data[0] & 0x1f; }
  unsigned GetLengthField() const { return unsigned(data[2]) << 8 | data[3]; }
  void SetLengthField(unsigned words);
};

class RTP_Session : public Tools::SObject {
public:
  // What OnSendData and OnReceiveData decide.
  enum SendReceiveStatus { ProcessData = 0, AbortTransport = 2, DropData = 1 };

  RTP_Session(H323Connection& connection, unsigned sessionID);
  ~RTP_Session() override;

  // Blocks until a data packet is accepted; false once reading is shut down or on an error.
  virtual bool ReadData(RTP_DataFrame& frame) = 0;
  virtual bool WriteData(RTP_DataFrame& frame) = 0;
  virtual bool WriteControl(RTP_ControlFrame& frame) = 0;
  // Shuts one direction down; the sockets close once both are.
  virtual void Close(bool reading) = 0;
  virtual bool OnSendingPDU(H245_H2250LogicalChannelParameters& param, bool receiver, int codecType) = 0;
  virtual void OnSendingAckPDU(H245_H2250LogicalChannelAckParameters& param, int codecType) = 0;
  virtual bool OnReceivedPDU(const H245_H2250LogicalChannelParameters& param, unsigned& cause) = 0;
  virtual bool OnReceivedAckPDU(const H245_H2250LogicalChannelAckParameters& param) = 0;
  virtual void OnSendingRTPSessionInfo(H225_RTPSession& info) const;
  virtual SendReceiveStatus OnSendData(RTP_DataFrame& frame);
  virtual SendReceiveStatus OnReceiveData(RTP_DataFrame& frame);
  virtual SendReceiveStatus OnReceiveControl(RTP_ControlFrame& frame, int size);
  virtual void OnRxSenderReport(uint32_t ssrc, const unsigned char* blocks, int count);
  virtual void OnRxReceiverReport(uint32_t ssrc, const unsigned char* blocks, int count);
  virtual void OnRxSourceDescriptio(const std::string& description);
  virtual void OnRxGoodbye(const unsigned char* sources, int count, const std::string& reason);
  virtual void OnRxApplDefined(const std::string& name, int subtype, uint32_t ssrc, const unsigned char* data,
                               int size);
  virtual Tools::SIpAddress GetRemoteDataAddress() const;
  virtual Tools::SIpAddress GetRemoteControlAddress() const;

  unsigned GetSessionID() const { return sessionID; }
  // Counted by the connection's UseSession and ReleaseSession.
  int IncrementUse() { return ++useCount; }
  int DecrementUse() { return --useCount; }
  int GetUseCount() const { return useCount; }
  uint32_t GetSyncSource() const { return syncSource; }
  unsigned GetSenderReportInterval() const { return senderReportInterval; }
  void SetSenderReportInterval(unsigned packets) { senderReportInterval = packets ? packets : 1; }
  uint32_t GetPacketsSent() const { return packetsSent; }
  uint32_t GetOctetsSent() const { return octetsSent; }
  uint32_t GetPacketsReceived() const { return packetsReceived; }
  uint32_t GetOctetsReceived() const { return octetsReceived; }
  uint32_t GetPacketsLost() const { return packetsLost; }
  uint32_t GetSenderReportsSent() const { return senderReportsSent; }

protected:
  H323Connection& connection;
  uint8_t sessionID;
  std::atomic<int> useCount{1};
  std::atomic<bool> shutdownRead{false};
  std::atomic<bool> shutdownWrite{false};
  uint32_t syncSource;
  unsigned senderReportInterval = 250;
  uint16_t lastSentSequenceNumber;
  uint16_t expectedSequenceNumber = 0;
  uint32_t receivedSyncSource = 0;  // of the stream whose sequence numbers are followed
  std::atomic<uint32_t> packetsSent{0};
  std::atomic<uint32_t> octetsSent{0};
  std::atomic<uint32_t> packetsReceived{0};
  std::atomic<uint32_t> octetsReceived{0};
  std::atomic<uint32_t> packetsLost{0};
  std::atomic<uint32_t> senderReportsSent{0};
};

class RTP_UDP : public RTP_Session {
public:
  // With media pass-through the session has no sockets; otherwise the data socket takes the first even
  // port from `basePort` whose next port the control socket can take too, searching up to `lastPort`.
  RTP_UDP(H323Connection& connection, unsigned sessionID, unsigned short basePort,
          unsigned short lastPort = 65535);
  ~RTP_UDP() override;

  bool ReadData(RTP_DataFrame& frame) override;
  bool WriteData(RTP_DataFrame& frame) override;
  bool WriteControl(RTP_ControlFrame& frame) override;
  // Shuts one direction down and wakes its reader; the sockets close once both directions are closed.
  void Close(bool reading) override;
  // Only shuts the direction down and wakes its reader. A channel does so before it waits for its
  // thread, and closes the direction once the thread is gone: a socket is never closed under a thread
  // still sending or waiting on it.
  void ShutDown(bool reading);
  // A new channel in a direction that an earlier channel closed (the peer moved its media, a hold):
  // the direction runs again, and sockets closed with both directions are bound again to the ports
  // the session announced. False when they cannot be.
  bool Reopen(bool reading);
  bool OnSendingPDU(H245_H2250LogicalChannelParameters& param, bool receiver, int codecType) override;
  void OnSendingAckPDU(H245_H2250LogicalChannelAckParameters& param, int codecType) override;
  bool OnReceivedPDU(const H245_H2250LogicalChannelParameters& param, unsigned& cause) override;
  bool OnReceivedAckPDU(const H245_H2250LogicalChannelAckParameters& param) override;
  Tools::SIpAddress GetRemoteDataAddress() const override;
  Tools::SIpAddress GetRemoteControlAddress() const override;

  // False when own media was asked for and no port pair could be bound.
  bool IsBound() const { return bound; }
  unsigned short GetLocalDataPort() const { return sockets ? sockets->data.GetPort() : 0; }
  unsigned short GetLocalControlPort() const { return sockets ? sockets->control.GetPort() : 0; }
  const Tools::SInAddr& GetLocalAddress() const { return localAddress; }
  bool IsReadShutdown() const { return shutdownRead; }
  bool IsWriteShutdown() const { return shutdownWrite; }
  bool AreSocketsOpen() const { return sockets && (sockets->data.IsOpen() || sockets->control.IsOpen()); }
  // Wake-up datagrams sent by closing the reading direction.
  unsigned GetWakeUpsSent() const { return wakeUpsSent; }
  void SetRemoteAddress(const Tools::SInAddr& address, unsigned short dataPort, unsigned short controlPort);
  // Where the last accepted data packet came from; port 0 before the first one.
  Tools::SIpAddress GetLastDataSender() const;
  // Takes data and control packets from any address, as a peer of symmetric RTP does (a phone that
  // announces one address and sends from another); otherwise only the remote address's packets are taken.
  void SetAcceptAnySource(bool any) { acceptAnySource = any; }
  // For a reader that waits for the sockets itself: -1 while closed.
  int GetDataHandle() const { return sockets ? sockets->data.GetHandle() : -1; }
  int GetControlHandle() const { return sockets ? sockets->control.GetHandle() : -1; }
  // One datagram of a socket found readable, as ReadData takes it: `accepted` when a data packet
  // went into `frame`. False once reading is shut down or on an error.
  bool ReadReadable(bool control, RTP_DataFrame& frame, bool& accepted);

protected:
  // The session's own form of the address extraction; `cause` gets the reject cause on failure.
  bool ExtractTransport(const H245_TransportAddress& pdu, unsigned short& port, unsigned& cause);
  bool ReadDataPDU(RTP_DataFrame& frame, bool& accepted);
  bool ReadControlPDU();

  Tools::SInAddr remoteAddress{127, 0, 0, 1};
  bool acceptAnySource = false;
  unsigned short remoteDataPort = 0;
  unsigned short remoteControlPort = 0;
  struct Sockets {
    Tools::SUDPSocket data;
    Tools::SUDPSocket control;
  };
  // Only a session carrying media itself has them: with pass-through the RTP goes between the peers.
  std::unique_ptr<Sockets> sockets;
  Tools::SInAddr localAddress{0, 0, 0, 0};
  bool passThrough;
  bool bound = false;
  // Closed directions: no thread of theirs uses the sockets any more.
  std::atomic<bool> closedRead{false};
  std::atomic<bool> closedWrite{false};
  unsigned short boundDataPort = 0, boundControlPort = 0;
  // Closing the sockets with the last direction and binding them again with the first are one step each.
  std::mutex socketsLock;
  unsigned wakeUpsSent = 0;
  mutable std::recursive_mutex senderLock;
  Tools::SIpAddress lastDataSender{Tools::SInAddr(0, 0, 0, 0), 0};
};
