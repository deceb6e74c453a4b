// One direction of an RTP stream between a session and an RTP endpoint. The receiver reads packets,
// checks payload type and size, adapts its frame format to what the remote side really sends, lets
// the DTMF coder take telephone events and hands frames stamped with a media time (ms) to the
// endpoint. The transmitter either runs its own loop that pulls the endpoint's mix, encodes and
// sends it, or, when the endpoint hears a clock-driven source, sends one packet each time the
// endpoint triggers it (transmit-once), where the DTMF coder may turn packets into events.
#pragma once

#include "media/dtmf/DTMFCoder.h"
#include "media/engine/MediaChannel.h"

#include "velklib/Object.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Media {

class SRtpDataFrame;
class SRtpEndpoint;
class SRtpUdp;

class SRtpChannel : public SUnidirectionalChannel {
public:
  SRtpChannel(SRtpEndpoint* endpoint, int direction, const SAudioDataFormat& format, SRtpUdp* session);
  // Stops, gives the session back to the endpoint, finishes the wave traces.
  ~SRtpChannel() override;

  uint32_t GetSessionId() const override;
  bool Start() override;
  // True when it stopped a running channel, false when nothing ran.
  bool Stop() override;
  void Receive() override;
  void Transmit() override;
  bool TransmitOnce() override;
  // Decodes a run of coded frames; a frame size of 0 or a short tail ends the run.
  bool DecodeBuffer(const uint8_t* bytes, int length, int16_t* out, int* outSamples) override;
  // A filter of the coder matched: its notifier gets the collected digits.
  virtual void OnDtmfTone(int ignored, SDTMFCoder::SDTMFFilterInfo* filter);
  virtual void ForwardNotification(int key);

  // Null when the coder refused; the handle for RemoveDtmfFilter.
  SDTMFCoder::SDTMFFilterInfo* AddDtmfFilter(const std::string& digits, const Tools::SNotifier& notifier, int payloadType);
  bool RemoveDtmfFilter(SDTMFCoder::SDTMFFilterInfo* filter);

  SRtpUdp* GetSession() const { return session; }
  bool HasOwnTransmitThread() const { return ownTransmitThread; }
  SDTMFCoder* GetDtmfCoder() const { return dtmfCoder.get(); }
  void PrintOn(std::ostream& out) const override;

private:
  // One encode-and-send pass of the transmitter; false when nothing was sent.
  bool SendPass(SRtpDataFrame& frame, const int16_t* samples, int count, bool throughDtmfCoder);
  std::string Name() const;

  SRtpEndpoint* rtpEndpoint;
  SRtpUdp* session;
  bool ownTransmitThread = true;
  std::vector<int16_t> pcmBuffer;
  std::unique_ptr<SRtpDataFrame> transmitFrame;
  int samplesPerPacket = 0;
  int packetDuration = 0;
  int codecFrameSamples = 0;
  uint32_t timestamp = 0;
  bool marker = false;
  int payloadBytes = 0;
  std::unique_ptr<SDTMFCoder> dtmfCoder;
  // Decoded samples of a sample codec that do not yet fill a frame, from RTP timestamp carryStamp on.
  std::vector<int16_t> carry;
  uint32_t carryStamp = 0;
  Tools::SMutex filterLock;
  std::map<SDTMFCoder::SDTMFFilterInfo*, Tools::SNotifier> filters;
};

}  // namespace Media
