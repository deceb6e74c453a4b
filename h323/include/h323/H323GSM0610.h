// GSM 06.10 full rate: the audio capability and its codec, in the 33-octet frames RTP carries.
#pragma once

#include "h323/H323Capability.h"
#include "h323/H323Codec.h"

namespace Codecs {
struct GsmCoderState;
}

// Frames counted in octets: 7 frames of 33 octets received, 4 sent.
class H323_GSM0610Capability : public H323AudioCapability {
public:
  H323_GSM0610Capability();
  void PrintOn(std::ostream& out) const override;
  Tools::SObject* Clone() const override { return new H323_GSM0610Capability(*this); }
  unsigned GetSubType() const override { return 17; }
  H323Codec* CreateCodec(int direction) const override;
  using H323AudioCapability::OnReceivedPDU;
  using H323AudioCapability::OnSendingPDU;
  bool OnSendingPDU(H245_AudioCapability& pdu, unsigned packetSize) const override;
  bool OnReceivedPDU(const H245_AudioCapability& pdu, unsigned& packetSize) override;
};

class H323_GSM0610Codec : public H323FramedAudioCodec {
public:
  explicit H323_GSM0610Codec(int direction);
  ~H323_GSM0610Codec() override;
  H323_GSM0610Codec(const H323_GSM0610Codec&) = delete;
  H323_GSM0610Codec& operator=(const H323_GSM0610Codec&) = delete;

  int GetCodecType() const override { return GSM_FullRate; }
  // The frame size the integration layer reads for GSM.
  unsigned GetFrameSize() const override { return 65; }
  bool EncodeFrame(unsigned char* buffer, unsigned& length) override;
  bool DecodeFrame(const unsigned char* buffer, unsigned length) override;

private:
  Codecs::GsmCoderState* gsm;
};
