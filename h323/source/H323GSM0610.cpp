/*
 * Offers GSM 06.10 full-rate speech to H.323: the capability half announces it in H.245 and reads
 * the remote side's offer, the codec half converts single frames. CreateCodec links the two. Each
 * codec object owns one GSM state from construction to destruction, and both frame methods work on
 * that state and the base class's sample buffer.
 */
#include "h323/H323GSM0610.h"

#include "h323/H323Module.h"

#include "asn/H245.h"
#include "codecs/Gsm.h"
#include "velklib/Trace.h"

H323_GSM0610Capability::H323_GSM0610Capability() : H323AudioCapability(7 * 33, 4 * 33) { frameSize = 33; }

void H323_GSM0610Capability::PrintOn(std::ostream& out) const {
  out << "GSM Full Rate (06.10) ";
  H323Capability::PrintOn(out);
}

H323Codec* H323_GSM0610Capability::CreateCodec(int direction) const { return new H323_GSM0610Codec(direction); }

bool H323_GSM0610Capability::OnSendingPDU(H245_AudioCapability& pdu, unsigned packetSize) const {
  pdu.SetTag(H245_AudioCapability::e_gsmFullRate, AsnDefaultTagClass);
  // The tag has to be set first, since it selects the body that GetObject returns. A body of
  // another type would make this reference cast throw std::bad_cast.
  auto& gsm = dynamic_cast<H245_GSMAudioCapability&>(pdu.GetObject());
  gsm.audioUnitSize.SetValue(packetSize);
  gsm.comfortNoise = false;
  gsm.scrambled = false;
  return true;
}

bool H323_GSM0610Capability::OnReceivedPDU(const H245_AudioCapability& pdu, unsigned& packetSize) {
  const auto* gsm = pdu.GetTag() == H245_AudioCapability::e_gsmFullRate
                        ? dynamic_cast<const H245_GSMAudioCapability*>(pdu.GetObjectPtr())
                        : nullptr;
  if (gsm == nullptr) return false;
  packetSize = unsigned(gsm->audioUnitSize.GetValue());
  // A remote size of 0 is raised to 1, so callers get at least one.
  if (packetSize == 0) packetSize = 1;
  return true;
}

H323_GSM0610Codec::H323_GSM0610Codec(int direction)
    : H323FramedAudioCodec(direction, Codecs::GsmFrameSamples, Codecs::GsmFrameBytes),
      gsm(Codecs::GsmAllocFrameState()) {
  payloadType = 3;
  VK_TRACE(Tools::TraceInfo, H323TraceCodec(), this, 0, "H323_GSM0610Codec::H323_GSM0610Codec",
           "() GSM " << (direction == Decoder ? "de" : "en") << "coder created");
}

H323_GSM0610Codec::~H323_GSM0610Codec() { Codecs::CodecFreeState(gsm); }

bool H323_GSM0610Codec::EncodeFrame(unsigned char* buffer, unsigned&) {
  Codecs::GsmEncodeFrame(gsm, Samples(), buffer);
  return true;
}

bool H323_GSM0610Codec::DecodeFrame(const unsigned char* buffer, unsigned) {
  Codecs::GsmDecodeFrame(gsm, buffer, Samples());
  return true;
}
