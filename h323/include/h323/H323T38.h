// T.38 fax relay as an H.245 data application over UDP or TCP, with its fax profile parameters and
// the data channels it opens.
#pragma once

#include "h323/H323Capability.h"
#include "h323/H323Channel.h"

#include <cstdint>

class H245_DataProtocolCapability;
class H245_T38FaxProfile;

class H323_T38CapParams : public Tools::SObject {
public:
  // version | rate management | bit rate | ... | UDP error correction, as H.245 names them.
  void PrintOn(std::ostream& out) const override;

  int32_t version = 0;
  int32_t rateManagement = 1;  // 0 localTCF, 1 transferredTCF
  uint32_t maxBitRate = 144;   // in 100 bit/s
  bool fillBitRemoval = false;
  bool transcodingJBIG = false;
  bool transcodingMMR = false;
  uint32_t udpMaxBuffer = 200;
  uint32_t udpMaxDatagram = 72;
  int32_t udpErrorCorrection = 1;  // 0 FEC, 1 redundancy
};

class H323_T38Capability : public H323DataCapability {
public:
  enum T38Mode { e_UDP = 0, e_TCPuni = 1, e_TCPbi = 2 };

  explicit H323_T38Capability(T38Mode mode);
  ~H323_T38Capability() override;

  int Compare(const Tools::SObject& other) const override;
  void PrintOn(std::ostream& out) const override;
  Tools::SObject* Clone() const override;
  unsigned GetSubType() const override { return 12; }
  bool IsBidirectional() const override { return mode == e_TCPbi; }
  H323Channel* CreateChannel(H323Connection& connection, int direction, unsigned sessionID,
                             const H245_H2250LogicalChannelParameters* params) const override;
  H323Codec* CreateCodec(int direction) const override;
  using H323DataCapability::OnReceivedPDU;
  using H323DataCapability::OnSendingPDU;
  bool OnSendingPDU(H245_DataMode& pdu) const override;
  bool OnSendingPDU(H245_DataApplicationCapability& pdu) const override;
  bool OnReceivedPDU(const H245_DataApplicationCapability& pdu) override;
  // "T.38-" and the mode's name.
  virtual std::string GetModeName() const;
  virtual bool OnSendingPDU(H245_DataProtocolCapability& protocol, H245_T38FaxProfile& profile) const;

  T38Mode GetMode() const { return mode; }
  H323_T38CapParams& GetParameters() { return parameters; }
  const H323_T38CapParams& GetParameters() const { return parameters; }
  static const char* ModeName(int mode);

protected:
  T38Mode mode;
  H323_T38CapParams parameters;
};

class H323_T38Channel : public H323DataChannel {
public:
  H323_T38Channel(H323Connection& connection, const H323Capability& capability, Directions direction,
                  unsigned sessionID, H323_T38Capability::T38Mode mode);
  ~H323_T38Channel() override;

  // The fax data does not pass through the stack.
  void Receive() override;
  void Transmit() override;
  int GetCodecType() const override { return 6; }
  bool OnSendingPDU(H245_OpenLogicalChannel& openPDU) const override;
  bool OnReceivedPDU(const H245_OpenLogicalChannel& pdu, unsigned& errorCode) override;
  void CleanUpOnTermination() override;

  bool UsesTcp() const { return usesTcp; }

protected:
  bool usesTcp;
};
