// Media formats a party can receive or send (audio codecs with their packetisation, data
// applications, user input) and how each is written into and read out of the H.245 structures that
// carry formats: a capability table entry, the data type of a logical channel and a mode element.
#pragma once

#include "velklib/Object.h"

#include <ostream>
#include <string>

class H245_AudioCapability;
class H245_AudioMode;
class H245_Capability;
class H245_DataApplicationCapability;
class H245_DataMode;
class H245_DataType;
class H245_H2250LogicalChannelParameters;
class H245_ModeElement;
class H323Channel;
class H323Codec;
class H323Connection;

class H323Capability : public Tools::SConnectionObject {
public:
  enum MainTypes { Audio = 0, Video = 1, Data = 2, UserInput = 3, TelephonyEvent = 4 };
  enum CapabilityDirection { Receive = 1, Transmit = 2, ReceiveAndTransmit = 3, NoDirection = 4 };

  H323Capability();
  H323Capability(const H323Capability& other) = default;
  H323Capability& operator=(const H323Capability& other) = default;
  ~H323Capability() override;

  // Main type, then sub type: -1, 0 or 1.
  int Compare(const Tools::SObject& other) const override;
  // The number between '<' and '>'; concrete classes write their name first.
  void PrintOn(std::ostream& out) const override;

  virtual MainTypes GetMainType() const = 0;
  virtual unsigned GetSubType() const = 0;
  virtual bool IsBidirectional() const { return false; }
  virtual unsigned GetSessionID() const { return 0; }
  virtual unsigned GetTxFrames() const { return 0; }
  virtual void SetTxFrames(unsigned) {}
  virtual unsigned GetRxFrames() const { return 0; }
  virtual unsigned GetFrameSize() const { return 0; }
  virtual void SetFrames(unsigned) {}
  // Direction 1 transmitter, 2 receiver; `params` are the peer's channel parameters or null.
  virtual H323Channel* CreateChannel(H323Connection& connection, int direction, unsigned sessionID,
                                     const H245_H2250LogicalChannelParameters* params) const = 0;
  // Direction 0 encoder, 1 decoder.
  virtual H323Codec* CreateCodec(int direction) const = 0;
  virtual bool OnSendingPDU(H245_ModeElement& pdu) const = 0;
  virtual bool OnSendingPDU(H245_DataType& pdu) const = 0;
  virtual bool OnSendingPDU(H245_Capability& pdu) const = 0;
  virtual bool OnReceivedPDU(const H245_DataType& pdu) = 0;
  virtual bool OnReceivedPDU(const H245_Capability& pdu) = 0;

  // A new capability of the same class (see each class for what it takes over); null for a class
  // that cannot be copied.
  H323Capability* CloneCapability() const;

  unsigned GetCapabilityNumber() const { return capabilityNumber; }
  void SetCapabilityNumber(unsigned number) { capabilityNumber = number; }
  CapabilityDirection GetCapabilityDirection() const { return capabilityDirection; }
  void SetCapabilityDirection(CapabilityDirection direction) { capabilityDirection = direction; }
  // The identity printed in trace headers.
  void* GetOwner() const { return connection; }
  void SetOwner(void* owner) { connection = owner; }

  static const char* GetMainTypeName(int mainType);

protected:
  // The direction that the alternative of a received capability names; 0 and alternatives above 17
  // leave it unchanged.
  void SetDirectionFromPDU(const H245_Capability& pdu);

  unsigned capabilityNumber = 1;
  // Locally built capabilities offer both directions until a received one says otherwise.
  CapabilityDirection capabilityDirection = ReceiveAndTransmit;
};

// Capabilities that open RTP channels.
class H323RealTimeCapability : public H323Capability {
public:
  H323Channel* CreateChannel(H323Connection& connection, int direction, unsigned sessionID,
                             const H245_H2250LogicalChannelParameters* params) const override;
};

class H323AudioCapability : public H323RealTimeCapability {
public:
  // The frame size value starts equal to the transmit frames. Units are the codec's own.
  H323AudioCapability(unsigned rxPacketSize, unsigned txPacketSize);

  MainTypes GetMainType() const override { return Audio; }
  unsigned GetSessionID() const override { return 1; }
  unsigned GetTxFrames() const override { return txFramesInPacket; }
  void SetTxFrames(unsigned frames) override { txFramesInPacket = frames; }
  unsigned GetRxFrames() const override { return rxFramesInPacket; }
  unsigned GetFrameSize() const override { return frameSize; }
  void SetFrames(unsigned frames) override { rxFramesInPacket = txFramesInPacket = frameSize = frames; }
  bool OnSendingPDU(H245_ModeElement& pdu) const override;
  bool OnSendingPDU(H245_DataType& pdu) const override;
  bool OnSendingPDU(H245_Capability& pdu) const override;
  bool OnReceivedPDU(const H245_DataType& pdu) override;
  bool OnReceivedPDU(const H245_Capability& pdu) override;

  virtual bool OnSendingPDU(H245_AudioCapability& pdu, unsigned packetSize) const = 0;
  virtual bool OnSendingPDU(H245_AudioMode& pdu) const;
  virtual bool OnReceivedPDU(const H245_AudioCapability& pdu, unsigned& packetSize) = 0;

  // The AudioMode alternative of an AudioCapability alternative and back; -1 when there is none.
  static int AudioModeOfSubType(unsigned subType);
  static int SubTypeOfAudioMode(unsigned audioMode);

protected:
  unsigned rxFramesInPacket;
  unsigned txFramesInPacket;
  unsigned frameSize;
};

class H323_G711Capability : public H323AudioCapability {
public:
  enum Mode { ALaw = 0, muLaw = 1 };
  enum Speed { At64k = 0, At56k = 1 };

  // Packet times in ms; the frames are kept in samples (8 per ms).
  H323_G711Capability(int law, int rate, unsigned rxPacketTime, unsigned txPacketTime);

  void PrintOn(std::ostream& out) const override;
  // Same law and rate, 20 ms both ways.
  Tools::SObject* Clone() const override;
  unsigned GetSubType() const override;
  H323Codec* CreateCodec(int direction) const override;
  using H323AudioCapability::OnReceivedPDU;
  using H323AudioCapability::OnSendingPDU;
  bool OnSendingPDU(H245_AudioCapability& pdu, unsigned packetSize) const override;
  bool OnReceivedPDU(const H245_AudioCapability& pdu, unsigned& packetSize) override;

  int GetLaw() const { return law; }
  int GetRate() const { return rate; }

protected:
  int law;
  int rate;
};

// G.723.1: frames counted in codec frames of 24 octets.
class H323_G7231Capability : public H323AudioCapability {
public:
  H323_G7231Capability();
  void PrintOn(std::ostream& out) const override;
  Tools::SObject* Clone() const override { return new H323_G7231Capability; }
  unsigned GetSubType() const override { return 8; }
  H323Codec* CreateCodec(int direction) const override;
  using H323AudioCapability::OnReceivedPDU;
  using H323AudioCapability::OnSendingPDU;
  bool OnSendingPDU(H245_AudioCapability& pdu, unsigned packetSize) const override;
  bool OnReceivedPDU(const H245_AudioCapability& pdu, unsigned& packetSize) override;
};

// G.729 and Annex A: frames counted in samples, 80 per 10 ms frame.
class H323_G729Capability : public H323AudioCapability {
public:
  H323_G729Capability();
  void PrintOn(std::ostream& out) const override;
  Tools::SObject* Clone() const override { return new H323_G729Capability; }
  unsigned GetSubType() const override { return 10; }
  H323Codec* CreateCodec(int direction) const override;
  using H323AudioCapability::OnReceivedPDU;
  using H323AudioCapability::OnSendingPDU;
  bool OnSendingPDU(H245_AudioCapability& pdu, unsigned packetSize) const override;
  bool OnReceivedPDU(const H245_AudioCapability& pdu, unsigned& packetSize) override;
};

class H323_G729ACapability : public H323AudioCapability {
public:
  H323_G729ACapability();
  void PrintOn(std::ostream& out) const override;
  Tools::SObject* Clone() const override { return new H323_G729ACapability; }
  unsigned GetSubType() const override { return 11; }
  H323Codec* CreateCodec(int direction) const override;
  using H323AudioCapability::OnReceivedPDU;
  using H323AudioCapability::OnSendingPDU;
  bool OnSendingPDU(H245_AudioCapability& pdu, unsigned packetSize) const override;
  bool OnReceivedPDU(const H245_AudioCapability& pdu, unsigned& packetSize) override;
};

// A data application; the maximum bit rate is in units of 100 bit/s.
class H323DataCapability : public H323Capability {
public:
  explicit H323DataCapability(unsigned maxBitRate);

  MainTypes GetMainType() const override { return Data; }
  unsigned GetSessionID() const override { return 3; }
  H323Codec* CreateCodec(int direction) const override;
  bool OnSendingPDU(H245_ModeElement& pdu) const override;
  bool OnSendingPDU(H245_DataType& pdu) const override;
  bool OnSendingPDU(H245_Capability& pdu) const override;
  bool OnReceivedPDU(const H245_DataType& pdu) override;
  bool OnReceivedPDU(const H245_Capability& pdu) override;

  virtual bool OnSendingPDU(H245_DataMode& pdu) const = 0;
  virtual bool OnSendingPDU(H245_DataApplicationCapability& pdu) const = 0;
  virtual bool OnReceivedPDU(const H245_DataApplicationCapability& pdu) = 0;

  unsigned GetMaxBitRate() const { return maxBitRate; }

protected:
  unsigned maxBitRate;
};

// User input; the subtype is the alternative of H.245 UserInputCapability (basicString 1,
// iA5String 2, generalString 3, dtmf 4, hookflash 5).
class H323_UserInputCapability : public H323Capability {
public:
  explicit H323_UserInputCapability(unsigned subType);

  void PrintOn(std::ostream& out) const override;
  Tools::SObject* Clone() const override { return new H323_UserInputCapability(subType); }
  MainTypes GetMainType() const override { return UserInput; }
  unsigned GetSubType() const override { return subType; }
  H323Channel* CreateChannel(H323Connection& connection, int direction, unsigned sessionID,
                             const H245_H2250LogicalChannelParameters* params) const override;
  H323Codec* CreateCodec(int direction) const override;
  bool OnSendingPDU(H245_ModeElement& pdu) const override;
  bool OnSendingPDU(H245_DataType& pdu) const override;
  bool OnSendingPDU(H245_Capability& pdu) const override;
  bool OnReceivedPDU(const H245_DataType& pdu) override;
  bool OnReceivedPDU(const H245_Capability& pdu) override;

protected:
  unsigned subType;
};

// RTP telephone events (RFC 4733) a party receives in its audio session: the dynamic payload type it
// takes them on and the events it knows ("0-15": the keys 0-9, *, #, A-D). It opens no channel of its
// own; a party that announces it may be sent its keys as events instead of user input indications.
class H323_TelephonyEventCapability : public H323Capability {
public:
  explicit H323_TelephonyEventCapability(unsigned payloadType = 101, const std::string& events = "0-15");

  void PrintOn(std::ostream& out) const override;
  Tools::SObject* Clone() const override { return new H323_TelephonyEventCapability(payloadType, events); }
  MainTypes GetMainType() const override { return TelephonyEvent; }
  unsigned GetSubType() const override { return 0; }
  H323Channel* CreateChannel(H323Connection& connection, int direction, unsigned sessionID,
                             const H245_H2250LogicalChannelParameters* params) const override;
  H323Codec* CreateCodec(int direction) const override;
  bool OnSendingPDU(H245_ModeElement& pdu) const override;
  bool OnSendingPDU(H245_DataType& pdu) const override;
  bool OnSendingPDU(H245_Capability& pdu) const override;
  bool OnReceivedPDU(const H245_DataType& pdu) override;
  // A payload type outside 96..127 or an event list without a key is refused.
  bool OnReceivedPDU(const H245_Capability& pdu) override;

  unsigned GetPayloadType() const { return payloadType; }
  void SetPayloadType(unsigned type) { payloadType = type; }
  const std::string& GetEvents() const { return events; }
  // Whether the event list holds `event` ("0-15,66" style ranges and single numbers).
  bool HasEvent(unsigned event) const;

protected:
  unsigned payloadType;
  std::string events;
};
